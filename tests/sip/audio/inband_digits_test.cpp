// In-band digits: each key press of a tone pair reported once, from
// narrowband and from wideband audio alike.
#include "InbandDigits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

using TarvikSip::AudioFrame;
using TarvikSip::InbandDigits;

namespace {

struct TonePair
{
    char digit;
    double low;
    double high;
};

// Holds just the keys the test presses; a new character in a pressed string needs its pair here
// first.
constexpr TonePair Keys[] = {{'1', 697, 1209}, {'5', 770, 1336}, {'9', 852, 1477}, {'#', 941, 1477}, {'0', 941, 1336}};

// Key presses of 100 ms with 100 ms between them, at -10 dBm0 a tone.
std::string heardDigits(int rate, const std::string &pressed)
{
    std::string heard;
    InbandDigits digits([&](char digit) { heard += digit; });
    // Runs on across frames and pauses, so a tone keeps its phase from one frame to the next;
    // restarting it per frame would put jumps into the tone.
    long sample = 0;
    auto play = [&](const TonePair *key, int frames) {
        for (int frame = 0; frame < frames; ++frame) {
            AudioFrame pcm;
            pcm.rate = rate;
            for (int i = 0; i < pcm.size(); ++i, ++sample) {
                // Time follows the rate: sample 160 at 8000 and sample 320 at 16000 both give 0.02
                // s, so the pitch is the same at either rate.
                const double t = double(sample) / rate;
                // Two sines of 5000 peak at 10000 at most, well inside int16_t.
                pcm[i] = key ? int16_t(std::lround(
                                   5000 * (std::sin(2 * M_PI * key->low * t) + std::sin(2 * M_PI * key->high * t))))
                             : 0;
            }
            digits.listen(pcm);
        }
    };
    for (char digit : pressed) {
        // A character missing from Keys would yield the end pointer, which play would then read as
        // a key.
        const TonePair *key = std::find_if(std::begin(Keys), std::end(Keys),
                                           [&](const TonePair &pair) { return pair.digit == digit; });
        play(key, 5);
        play(nullptr, 5);
    }
    return heard;
}

TEST(InbandDigits, EachKeyPressOnceAtEitherRate)
{
    EXPECT_EQ(heardDigits(TarvikSip::NarrowRate, "159#0"), "159#0");
    EXPECT_EQ(heardDigits(TarvikSip::WideRate, "159#0"), "159#0");
}

TEST(InbandDigits, SpeechLikeSingleToneIsNoDigit)
{
    std::string heard;
    InbandDigits digits([&](char digit) { heard += digit; });
    for (int frame = 0; frame < 50; ++frame) {
        // The rate stays at the frame's default, which the 8000.0 below has to match for the tone
        // to be 1209 Hz, the upper half of key 1 without its lower one.
        AudioFrame pcm;
        for (int i = 0; i < pcm.size(); ++i)
            pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 1209 * (frame * pcm.size() + i) / 8000.0));
        digits.listen(pcm);
    }
    EXPECT_EQ(heard, "");
}

} // namespace
