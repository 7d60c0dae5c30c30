// A call's digits by its three routes (RFC 4733 events, SIP INFO, in-band
// tones): each key press reaches the board once, however many packets repeat
// it and whichever second route repeats it; and the tones are searched only
// while no other route carries digits.
#include "CallDigits.h"

#include "LibreHeaders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using TarvikSip::AudioFrame;
using TarvikSip::CallDigits;

namespace {

// Plays scripted key presses into a CallDigits and compares the digits it reports with the
// expected string. A test row is a list of steps, which Caller turns into event payloads, INFO
// digits, PCM frames or jumps of a clock of its own. CallDigits reads that clock through a
// callback, so no test sleeps and timing depends on the steps alone. Reported digits gather in one
// string, in the order they come.
struct Step
{
    enum Kind { Start, End, Info, Tone, Wait } kind;
    int value; // the event's code, the digit, or the milliseconds waited
    int repeats = 1; // packets of an event
};

Step start(int event, int packets = 3)
{
    return {Step::Start, event, packets};
}
Step end(int event, int packets = 3)
{
    return {Step::End, event, packets};
}
Step sipInfo(char digit)
{
    return {Step::Info, digit};
}
// A press of 100 ms and the 100 ms of silence after it.
Step tone(char digit)
{
    return {Step::Tone, digit};
}
Step wait(int ms)
{
    return {Step::Wait, ms};
}

struct TonePair
{
    char digit;
    double low;
    double high;
};

constexpr TonePair Keys[] = {{'1', 697, 1209}, {'5', 770, 1336}, {'9', 852, 1477}};

// An RFC 4733 payload: the event, the end bit with a volume of 10, a duration.
std::vector<uint8_t> eventPayload(int event, bool end, uint16_t duration)
{
    // The duration goes high byte first: 480 is 0x01E0, sent as 1 and 224. With the end bit, the
    // second byte is 0x80 | 10 = 0x8A.
    return {uint8_t(event), uint8_t((end ? 0x80 : 0) | 10), uint8_t(duration >> 8), uint8_t(duration)};
}

class Caller
{
public:
    // Both callbacks capture this, so a Caller must stay where it was built: a moved one would
    // leave them writing to and reading from the old object.
    Caller()
        : digits(CallDigits::create([this](char digit) { heard += digit; }, [this] { return nowMs; }))
    { }

    std::string run(const std::vector<Step> &steps, bool eventsAgreed)
    {
        for (const Step &step : steps)
            play(step, eventsAgreed);
        return heard;
    }

private:
    void play(const Step &step, bool eventsAgreed)
    {
        switch (step.kind) {
        case Step::Start:
        case Step::End:
            // Three packets carry durations 160, 320 and 480, and an End step counts from 160
            // again. The cast to 16 bits holds up to 409 packets (65440); one more would wrap to
            // 64.
            for (int packet = 1; packet <= step.repeats; ++packet)
                sendEvent(step.value, step.kind == Step::End, uint16_t(160 * packet));
            break;
        case Step::Info:
            digits->infoDigit(char(step.value));
            break;
        case Step::Tone:
            // A digit missing from Keys plays no tone, only the silence below, so a new row with
            // another key needs its pair added there first.
            for (const TonePair &key : Keys)
                if (key.digit == step.value)
                    playAudio(&key, 5, eventsAgreed);
            playAudio(nullptr, 5, eventsAgreed);
            break;
        case Step::Wait:
            nowMs += uint64_t(step.value);
            break;
        }
    }

    void sendEvent(int event, bool end, uint16_t duration)
    {
        const std::vector<uint8_t> payload = eventPayload(event, end, duration);
        struct mbuf *packet = mbuf_alloc(payload.size());
        ASSERT_NE(packet, nullptr);
        mbuf_write_mem(packet, payload.data(), payload.size());
        // Writing left the position at the end of the buffer; rewound, the reader finds the
        // payload from its first byte. No RTP header goes along, so repeats must be told from new
        // presses by the payload and the clock.
        packet->pos = 0;
        digits->telephoneEvent(packet);
        mem_deref(packet);
        nowMs += TarvikSip::FrameMs;
    }

    // At -10 dBm0 a tone, 20 ms a frame.
    void playAudio(const TonePair *key, int frames, bool eventsAgreed)
    {
        for (int frame = 0; frame < frames; ++frame) {
            AudioFrame pcm;
            // The sample count runs on across frames and steps, so the sines keep their phase
            // where frames meet; starting from 0 in each would put clicks into the tone. Two sines
            // of 5000 peak at 10000 at most, within 16 bits.
            for (int i = 0; i < pcm.size(); ++i, ++sample) {
                const double t = double(sample) / pcm.rate;
                pcm[i] = key ? int16_t(std::lround(
                                   5000 * (std::sin(2 * M_PI * key->low * t) + std::sin(2 * M_PI * key->high * t))))
                             : 0;
            }
            digits->listen(pcm, eventsAgreed);
            nowMs += TarvikSip::FrameMs;
        }
    }

    std::string heard;
    uint64_t nowMs = 1000000;
    long sample = 0;
    // Declared last, so the string and the clock its callbacks use exist before it and outlive it.
    std::unique_ptr<CallDigits> digits;
};

struct DigitsCase
{
    const char *name;
    std::vector<Step> steps;
    bool eventsAgreed;
    const char *heard;
};

class CallDigitsTest : public testing::TestWithParam<DigitsCase>
{
};

TEST_P(CallDigitsTest, EachPressOnce)
{
    Caller caller;
    EXPECT_EQ(caller.run(GetParam().steps, GetParam().eventsAgreed), GetParam().heard);
}

// The two waits lie on either side of the time within which an INFO counts as the tone's own
// press: the tone step takes 200 ms, so the INFO comes 900 ms after the tone began in one row and
// 1200 ms in the other. Row names become test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Routes, CallDigitsTest,
    testing::Values(
        DigitsCase{"EventStartAndEndRepeated", {start(5), end(5)}, true, "5"},
        DigitsCase{"EventEndSentThreeTimesAfterItsStart", {start(5, 1), end(5, 3)}, true, "5"},
        DigitsCase{"KeyHeldLong", {start(1, 100), end(1)}, true, "1"},
        DigitsCase{"TwoKeysInARow", {start(1), end(1), start(11), end(11)}, true, "1#"},
        DigitsCase{"SameKeyTwice", {start(9), end(9), start(9), end(9)}, true, "99"},
        DigitsCase{"NextKeyWhoseEndWasLost", {start(2), start(3), end(3)}, true, "23"},
        DigitsCase{"EndAloneItsStartsLost", {end(7)}, true, "7"},
        DigitsCase{"EventThatIsNoDigit", {start(16), end(16)}, true, ""},
        DigitsCase{"ToneAlone", {tone('5'), tone('9')}, false, "59"},
        DigitsCase{"ToneAndTheInfoOfThatPress", {tone('5'), wait(700), sipInfo('5')}, false, "5"},
        DigitsCase{"ToneAndAnInfoOfTheSameKeyASecondLater", {tone('5'), wait(1000), sipInfo('5')}, false, "55"},
        DigitsCase{"ToneAndAnInfoOfAnotherKey", {tone('5'), sipInfo('9')}, false, "59"},
        DigitsCase{"SecondInfoOfTheSameKeyIsAnotherPress", {tone('5'), sipInfo('5'), sipInfo('5')}, false, "55"},
        DigitsCase{"NoTonesSearchedAfterAnInfo", {sipInfo('1'), tone('5'), sipInfo('9')}, false, "19"},
        DigitsCase{"NoTonesSearchedWithEventsAgreed", {tone('5'), start(5), end(5)}, true, "5"}),
    [](const testing::TestParamInfo<DigitsCase> &row) { return std::string(row.param.name); });

} // namespace
