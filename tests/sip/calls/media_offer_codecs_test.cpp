// Which codec an offer gets, at which payload type, packetisation and Opus
// bandwidth, as sip.codecs orders them; or why none.
#include "LibreHeaders.h"
#include "MediaOffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using TarvikSip::Codec;

namespace {

// Each row is turned into a small SDP offer, its payload types on the m= line and its attributes
// below, and given to checkOffer in an mbuf. The test then compares the codec choice that comes
// back with the row, or just the status and reason when the row expects a refusal. Rows are filled
// by position and lean on the defaults, so a new field belongs at the end and a changed default
// changes what the short rows expect.
struct CodecCase
{
    const char *name;
    // An empty list keeps the default order of SipSettings.
    std::vector<Codec> ours; // sip.codecs
    const char *formats; // the m= line's payload types
    const char *attributes; // its a= lines
    const char *refusal = ""; // text of the 488's reason; empty when accepted
    Codec codec = Codec::Pcma;
    int payloadType = 8;
    // Counted in 20 ms frames: a=ptime:40 gives 2, 60 gives 3, and 30 is rounded down to 1.
    int framesPerPacket = 1;
    int maxPlaybackRate = 48000;
    int eventPayloadType = -1; // telephone-event's, -1 for none
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in place of its raw
// bytes.
void PrintTo(const CodecCase &row, std::ostream *out)
{
    *out << row.name;
}

class OfferCodecTest : public testing::TestWithParam<CodecCase>
{
};

TEST_P(OfferCodecTest, TakesOurFirstCodecTheCallerOffers)
{
    const CodecCase &row = GetParam();
    TarvikSip::SipSettings settings;
    if (!row.ours.empty())
        settings.codecs = row.ours;
    // The attributes follow the m= line, so they belong to the audio stream; each must bring its
    // own line ending.
    const std::string offer = std::string("v=0\r\no=a 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") +
        "m=audio 40000 RTP/AVP " + row.formats + "\r\n" + row.attributes;
    struct mbuf *body = mbuf_alloc(offer.size());
    mbuf_write_str(body, offer.c_str());
    // Writing left the position at the end; without the rewind there would be nothing left to
    // read.
    body->pos = 0;
    struct sa local;
    sa_set_str(&local, "127.0.0.1", 0);

    const TarvikSip::OfferCheck checked = TarvikSip::checkOffer(settings, local, 0, body, "");
    mem_deref(body);
    if (*row.refusal) {
        EXPECT_EQ(checked.refusal.status, 488);
        EXPECT_NE(checked.refusal.reason.find(row.refusal), std::string::npos) << checked.refusal.reason;
        return;
    }
    ASSERT_FALSE(checked.refusal) << checked.refusal.reason;
    const TarvikSip::CodecFormat &format = checked.choice.format;
    // Compared as names, so that a failure prints the codecs as text.
    EXPECT_EQ(codecName(format.codec), std::string(codecName(row.codec)));
    EXPECT_EQ(format.payloadType, row.payloadType);
    EXPECT_EQ(format.framesPerPacket, row.framesPerPacket);
    EXPECT_EQ(format.maxPlaybackRate, row.maxPlaybackRate);
    EXPECT_EQ(checked.choice.eventPayloadType, row.eventPayloadType);
}

constexpr char OpusMap[] = "a=rtpmap:96 opus/48000/2\r\n";
// Key presses at both clocks, as softphones that offer Opus and G.711 send them.
constexpr char EventsAtBothClocks[] = "a=rtpmap:96 opus/48000/2\r\na=rtpmap:100 telephone-event/48000\r\n"
                                      "a=rtpmap:101 telephone-event/8000\r\n";

// With ours {Pcmu, Opus} against "96 8 0" the result is PCMU at 0, though the caller put Opus
// first. Where events come at both clocks, the codec decides: Opus runs at 48000 and takes 100,
// PCMA at 8000 and takes 101. That last row spells out 1 and 48000 only to reach the event field.
INSTANTIATE_TEST_SUITE_P(
    Sip, OfferCodecTest,
    testing::Values(
        CodecCase{"DeskPhoneGetsG722", {}, "9 0 8", "", "", Codec::G722, 9},
        CodecCase{"SoftphoneGetsOpusAtItsType", {}, "96 9 8", OpusMap, "", Codec::Opus, 96},
        CodecCase{"OpusFoundByNameAtAnyType", {}, "120 0", "a=rtpmap:120 OPUS/48000/2\r\n", "", Codec::Opus, 120},
        CodecCase{"OurOrderNotTheCallers", {Codec::Pcmu, Codec::Opus}, "96 8 0", OpusMap, "", Codec::Pcmu, 0},
        CodecCase{"G711Only", {}, "8 0", "", "", Codec::Pcma, 8},
        CodecCase{"OpusAt8kHzIsNoOpus", {}, "96 8", "a=rtpmap:96 opus/8000\r\n", "", Codec::Pcma, 8},
        CodecCase{"CallersPtime", {}, "9", "a=ptime:40\r\n", "", Codec::G722, 9, 2},
        CodecCase{"PtimeOf30IsSentAs20", {}, "8", "a=ptime:30\r\n", "", Codec::Pcma, 8, 1},
        CodecCase{"CallersMaxPlaybackRate",
                  {},
                  "96",
                  "a=rtpmap:96 opus/48000/2\r\na=fmtp:96 maxplaybackrate=8000;useinbandfec=1\r\na=ptime:60\r\n",
                  "",
                  Codec::Opus,
                  96,
                  3,
                  8000},
        CodecCase{"WidebandNotEnabled", {Codec::Pcma}, "96 9", OpusMap, "nenhum codec em comum (aceitos: PCMA)"},
        CodecCase{"OpusKeysAt48kHz", {}, "96 100", "a=rtpmap:96 opus/48000/2\r\na=rtpmap:100 telephone-event/48000\r\n",
                  "", Codec::Opus, 96, 1, 48000, 100},
        CodecCase{"OpusGetsTheKeysAtItsClock", {}, "96 8 100 101", EventsAtBothClocks, "", Codec::Opus, 96, 1, 48000, 100},
        CodecCase{"G711GetsTheKeysAtItsClock", {Codec::Pcma}, "96 8 100 101", EventsAtBothClocks, "", Codec::Pcma, 8, 1,
                  48000, 101}),
    [](const testing::TestParamInfo<CodecCase> &info) { return std::string(info.param.name); });

} // namespace
