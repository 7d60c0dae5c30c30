// A call's media as a caller's packets reach it over loopback, once its
// offer is taken and the call answered: each packet goes where its payload
// type says (a telephone event to the board as the line's digit, comfort
// noise as a pause, what no codec of ours sends or audio while the caller
// holds to the discards), and the guards' discards show on the line.
#include "CallMedia.h"

#include "LibreHeaders.h"
#include "LoopbackPeer.h"
#include "RtpPortPool.h"
#include "SipLineEvents.h"
#include "TestPorts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace TarvikSip;
using TestRtp::Bytes;
using TestRtp::Peer;

namespace {

// Runs one CallMedia over real loopback sockets and checks which counter each received packet ends
// in. The fixture sets up libre and a single port pair, takes a caller's SDP offer through the
// steps of answering, and then sends the row's packets from the caller's socket or a stranger's.
// Libre's loop runs until the line's statistics account for every packet sent, and only then are
// the counters and the board's digits compared.
constexpr int LinePort = 3;
constexpr uint8_t Pcma = 8;
constexpr uint8_t EventType = 101; // telephone-event, as the caller's offer names it
constexpr uint8_t ComfortNoise = 13;
constexpr uint8_t NoCodecOfOurs = 96;

// Records digits and ignores every other event. A digit reported for another port fails the test
// but is still recorded.
class DigitBoard : public SipLineEvents
{
public:
    Refusal incomingCall(int, TarvikBoard::LineCallId, const std::string &) override { return {}; }
    void ringing(int) override { }
    void callUp(int) override { }
    void digit(int port, char digit) override
    {
        EXPECT_EQ(port, LinePort);
        digits += digit;
    }
    void farEndHungUp(int) override { }
    void callFailed(int, const std::string &, const std::string &) override { }
    void refused(const std::string &, const std::string &, int, const std::string &) override { }
    void registrationChanged(const RegistrationStatus &) override { }
    void serverFailed(const RegistrationStatus &, const std::string &, const std::string &,
                      const std::string &) override
    { }
    void commandDropped(const char *, int, TarvikBoard::LineCallId, const std::string &) override { }

    std::string digits;
};

// One packet to send. Unless a row says otherwise it leaves from the caller's own socket, the one
// named in the offer.
struct Sent
{
    uint8_t payloadType;
    Bytes payload;
    bool byStranger = false;
};

// An RFC 4733 payload of event 5: its end bit, a volume of 10, a duration.
Sent event(bool end)
{
    // The second byte is 0x8A with the end bit and 0x0A without; the duration is 160 in both, so
    // only that bit tells an end from a start.
    return {EventType, {5, uint8_t((end ? 0x80 : 0) | 10), 0, 160}};
}

// Counters a row leaves out are still checked, against 0: a packet counted in the wrong place
// fails even where the row doesn't name that place. Designated initializers must follow the order
// of these fields.
struct ReceiveCase
{
    const char *name;
    const char *direction; // the caller's, in its offer
    std::vector<Sent> packets;
    const char *digits = ""; // what the board heard
    uint64_t telephoneEvents = 0;
    uint64_t comfortNoise = 0;
    uint64_t discardedPayload = 0;
    uint64_t discardedHeld = 0;
    uint64_t discardedStranger = 0;
};

// GoogleTest finds this by the argument's namespace and prints a failing row by its name; without
// it the row would show as raw bytes.
void PrintTo(const ReceiveCase &row, std::ostream *out)
{
    *out << row.name;
}

class CallMediaTest : public testing::TestWithParam<ReceiveCase>
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no media is used without
        // libre.
        ASSERT_EQ(libre_init(), 0);
        // One pair in the pool: the one the call binds.
        rtpPort = TestPorts::take(2, TestPorts::Start::Even);
        // With only this pair to hand out, the test knows which port to send to without asking the
        // call.
        pool.emplace(PortRange{rtpPort, uint16_t(rtpPort + 1)});
        context.emplace(LineContext{settings, board, *pool, nullptr, nullptr, nullptr});
        struct sa local;
        sa_set_str(&local, "127.0.0.1", 0);
        media.emplace(LinePort, *context, local, local);
    }
    void TearDown() override
    {
        // The media goes before libre closes, since it was made and run on libre.
        media.reset();
        libre_close();
    }

    // Takes the caller's offer as an INVITE's is taken, and answers the call.
    void answerOffer(const std::string &direction)
    {
        // Type 8 is a static payload type and needs no rtpmap; 101 is dynamic and means
        // telephone-event only through its line. The port is the caller socket's own, so packets
        // from the stranger's port don't match the offer.
        const std::string offer = "v=0\r\no=a 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                  "m=audio " +
            std::to_string(sa_port(&caller.address())) +
            " RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\na=" + direction + "\r\n";
        struct mbuf *body = mbuf_alloc(offer.size());
        ASSERT_NE(body, nullptr);
        mbuf_write_str(body, offer.c_str());
        // Writing moved the position to the end; the check has to read the offer from its start.
        body->pos = 0;
        // The check yields the choice that the SRTP step and apply both work from, and the keys
        // object is handed on to apply. The port is opened before the test sends anything, so
        // datagrams sent before the loop runs wait in the socket.
        const OfferCheck checked = media->check(body, "");
        std::unique_ptr<SrtpSession> keys;
        EXPECT_FALSE(checked.refusal) << checked.refusal.reason;
        EXPECT_FALSE(media->prepareSrtp(checked.choice, keys));
        EXPECT_FALSE(media->open());
        media->apply(body, true, checked.choice, std::move(keys));
        mem_deref(body);
        media->start();
    }

    uint16_t rtpPort = 0;
    SipSettings settings;
    DigitBoard board;
    // Members are destroyed in reverse, so the context goes before the pool, board and settings it
    // was built from.
    std::optional<RtpPortPool> pool;
    std::optional<LineContext> context;
    std::optional<CallMedia> media;
    Peer caller;
    Peer stranger;
};

TEST_P(CallMediaTest, EachPacketGoesWhereItsTypeSays)
{
    const ReceiveCase &row = GetParam();
    answerOffer(row.direction);
    uint16_t sequence = 1;
    // Both sockets send the same SSRC and share one run of sequence numbers, so a stranger's
    // packet differs in its source port, not in its stream.
    for (const Sent &sent : row.packets)
        (sent.byStranger ? stranger : caller)
            .send(rtpPort, TestRtp::packet(sent.payloadType, sequence++, sent.payload));
    // These three counters together must count each packet once. One counted nowhere, or twice,
    // keeps the sum from matching, and the loop then ends at its 5 s limit with the checks below
    // still to run.
    auto handled = [&] {
        const LineStats line = media->stats();
        return line.telephoneEvents + line.comfortNoise + line.framesDiscarded;
    };
    TestRtp::runUntil([&] { return handled() == row.packets.size(); });

    const LineStats line = media->stats();
    EXPECT_EQ(board.digits, row.digits);
    EXPECT_EQ(line.telephoneEvents, row.telephoneEvents);
    EXPECT_EQ(line.comfortNoise, row.comfortNoise);
    EXPECT_EQ(line.discardedPayload, row.discardedPayload);
    EXPECT_EQ(line.discardedHeld, row.discardedHeld);
    EXPECT_EQ(line.discardedStranger, row.discardedStranger);
    // The total must be made up of these three reasons alone; a discard for any other reason shows
    // here.
    EXPECT_EQ(line.framesDiscarded, row.discardedPayload + row.discardedHeld + row.discardedStranger);
}

// PCMA has one byte per sample, so 160 bytes are 20 ms at 8000 Hz.
const Bytes Audio(160, 0xD5);

// In the row of type 96, the second packet holds the very bytes of an event's end, yet counts as a
// discard and gives no digit: the type decides, not the content. The stranger's audio is sent
// before the caller's first packet, so taking whoever speaks first for the caller would fail that
// row.
INSTANTIATE_TEST_SUITE_P(PayloadTypes, CallMediaTest,
                         testing::Values(ReceiveCase{.name = "EventsAreTheLinesDigit",
                                                     .direction = "sendrecv",
                                                     .packets = {event(false), event(false), event(false), event(true),
                                                                 event(true), event(true)},
                                                     .digits = "5",
                                                     .telephoneEvents = 6},
                                         ReceiveCase{.name = "ComfortNoiseIsAPause",
                                                     .direction = "sendrecv",
                                                     .packets = {{ComfortNoise, {40}}},
                                                     .comfortNoise = 1},
                                         ReceiveCase{
                                             .name = "NoCodecOfOursNorTheCallersEvents",
                                             .direction = "sendrecv",
                                             .packets = {{NoCodecOfOurs, Audio}, {NoCodecOfOurs, {5, 0x8a, 0, 160}}},
                                             .discardedPayload = 2},
                                         ReceiveCase{.name = "AudioWhileTheCallerHolds",
                                                     .direction = "sendonly",
                                                     .packets = {{Pcma, Audio}},
                                                     .discardedHeld = 1},
                                         ReceiveCase{.name = "AudioOfACallerThatOnlyListens",
                                                     .direction = "recvonly",
                                                     .packets = {{Pcma, Audio}},
                                                     .discardedHeld = 1},
                                         ReceiveCase{.name = "EventsWhileTheCallerHoldsAreStillDigits",
                                                     .direction = "sendonly",
                                                     .packets = {event(false), event(true)},
                                                     .digits = "5",
                                                     .telephoneEvents = 2},
                                         ReceiveCase{.name = "AStrangersAudioOnTheLine",
                                                     .direction = "sendrecv",
                                                     .packets = {{Pcma, Audio, true}, {ComfortNoise, {40}}},
                                                     .comfortNoise = 1,
                                                     .discardedStranger = 1}),
                         [](const testing::TestParamInfo<ReceiveCase> &row) { return std::string(row.param.name); });

} // namespace
