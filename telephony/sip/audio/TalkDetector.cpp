/*
 * Steps the two-threshold talk state with each frame's mean absolute sample level, a null frame
 * counting as level 0.
 */
#include "TalkDetector.h"

#include <cstdlib>

namespace TarvikSip {

int TalkDetector::levelOf(const AudioFrame &frame)
{
    int total = 0;
    for (int i = 0; i < frame.size(); ++i)
        total += std::abs(int(frame[i]));
    return total / frame.size();
}

bool TalkDetector::update(const AudioFrame *frame)
{
    const int level = frame ? levelOf(*frame) : 0;
    if (level >= StartLevel || (isTalking && level >= KeepLevel)) {
        isTalking = true;
        quietFrames = 0;
    } else if (isTalking && ++quietFrames >= HangoverFrames) {
        // Reached on the 25th quiet frame in a row.
        isTalking = false;
    }
    return isTalking;
}

} // namespace TarvikSip
