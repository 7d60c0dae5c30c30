// The digits of one call, by whichever of three routes the caller sends
// them: RFC 4733 telephone events, SIP INFO, or tones in its audio. Each key
// press reaches the board once: an event's repeated packets make one digit,
// and an INFO that follows the tone of the same press is not reported again.
// Lives on the SIP thread.
#pragma once

#include "AudioFrame.h"
#include "InbandDigits.h"
#include "LibreHandle.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace TarvikSip {

class CallDigits
{
public:
    // Milliseconds on a steady clock: tmr_jiffies on the SIP thread.
    using Clock = std::function<uint64_t()>;

    // Null when memory runs out.
    static std::unique_ptr<CallDigits> create(std::function<void(char)> onDigit, Clock now = tmr_jiffies);

    CallDigits(const CallDigits &) = delete;
    CallDigits &operator=(const CallDigits &) = delete;

    // The payload of an RFC 4733 packet. A press is reported at its start
    // once however many packets repeat it, or at its end when the start
    // packets were lost.
    void telephoneEvent(struct mbuf *payload);
    // A digit the caller sent in a SIP INFO. From the first one on, the
    // audio is no longer searched for tones; should that search have just
    // found the same digit, it is not reported twice.
    void infoDigit(char digit);
    // A frame of the caller's audio. In-band detection costs a detector's
    // work on every frame: only a call that signals digits no other way
    // (no telephone events agreed, no INFO yet) gets it.
    void listen(const AudioFrame &frame, bool eventsAgreed);

private:
    CallDigits(std::function<void(char)> onDigit, Clock now);

    void toneDigit(char digit);

    std::function<void(char)> onDigit;
    Clock now;
    LibreHandle<struct telev> events;
    InbandDigits tones;
    bool eventStarted = false; // a telephone event's start was reported
    bool infoDigits = false; // the caller sent a digit in an INFO
    char lastTone = 0;
    uint64_t lastToneMs = 0;
};

} // namespace TarvikSip
