// Whether a member is talking, frame by frame, with hysteresis: a frame
// loud enough makes it a talker at once (no syllable is lost), and it stays
// one until it has been quiet for half a second, so that the pauses between
// words do not flip its stream from its own mix to the room's and back.
#pragma once

#include "AudioFrame.h"

namespace TarvikSip {

class TalkDetector
{
public:
    // Mean absolute sample level that starts a talk spell (about -50 dBov for
    // speech), and the lower one that keeps it going.
    static constexpr int StartLevel = 64;
    static constexpr int KeepLevel = 32;
    static constexpr int HangoverFrames = 25;

    // frame: what the member sent this tick, or null. True while talking.
    bool update(const AudioFrame *frame);
    bool talking() const { return isTalking; }

    static int levelOf(const AudioFrame &frame);

private:
    bool isTalking = false;
    int quietFrames = 0;
};

} // namespace TarvikSip
