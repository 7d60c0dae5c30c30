#include "CallDigits.h"

#include "MediaOffer.h"

namespace TarvikSip {

namespace {

// An INFO digit this soon after the same digit's tone is that press again.
constexpr uint64_t SamePressMs = 1000;

} // namespace

std::unique_ptr<CallDigits> CallDigits::create(std::function<void(char)> onDigit, Clock now)
{
    std::unique_ptr<CallDigits> digits(new CallDigits(std::move(onDigit), std::move(now)));
    if (telev_alloc(out(digits->events), PtimeMs) != 0)
        return nullptr;
    return digits;
}

CallDigits::CallDigits(std::function<void(char)> onDigit, Clock now)
    : onDigit(std::move(onDigit))
    , now(std::move(now))
    , tones([this](char digit) { toneDigit(digit); })
{ }

void CallDigits::telephoneEvent(struct mbuf *payload)
{
    int event = 0;
    bool end = false;
    // telev_recv reports an event's start once and its end once, however
    // many packets repeat them.
    if (telev_recv(events.get(), payload, &event, &end) != 0)
        return;
    const int digit = telev_code2digit(event);
    if (digit < 0)
        return;
    if (!end) {
        onDigit(static_cast<char>(digit));
        eventStarted = true;
    } else {
        // An end without a start: the start packets were lost.
        if (!eventStarted)
            onDigit(static_cast<char>(digit));
        eventStarted = false;
    }
}

void CallDigits::infoDigit(char digit)
{
    const bool firstInfo = !infoDigits;
    infoDigits = true;
    if (firstInfo && digit == lastTone && now() - lastToneMs < SamePressMs)
        return;
    onDigit(digit);
}

void CallDigits::listen(const AudioFrame &frame, bool eventsAgreed)
{
    if (!eventsAgreed && !infoDigits)
        tones.listen(frame);
}

void CallDigits::toneDigit(char digit)
{
    lastTone = digit;
    lastToneMs = now();
    onDigit(digit);
}

} // namespace TarvikSip
