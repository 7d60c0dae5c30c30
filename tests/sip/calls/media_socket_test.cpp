// A call's media socket over loopback, as a caller and a stranger reach it:
// the caller's packets pass from admit() on, a stranger's (another port of
// the same address) are dropped and counted, STUN is counted apart from
// either, and while the media is encrypted the caller's SRTP is opened, a
// forged or replayed packet dropped, and what we send leaves protected.
#include "MediaSocket.h"

#include "LibreHeaders.h"
#include "LoopbackPeer.h"
#include "RtpPortPool.h"
#include "TestPorts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace TarvikSip;
using TestRtp::Bytes;
using TestRtp::Peer;
using TestRtp::runUntil;

namespace {

// The fixed RTP header's size, so in the packets built here the payload starts at byte 12.
constexpr std::size_t HeaderBytes = 12;
constexpr uint8_t Pcma = 8;

Bytes rtpPacket(uint16_t sequence, const std::string &payload)
{
    return TestRtp::packet(Pcma, sequence, Bytes(payload.begin(), payload.end()));
}

// An empty receiver report.
Bytes rtcpReport()
{
    // Version 2 with no report blocks, then type 201. The length field counts 32-bit words less
    // one, so 1 stands for (1 + 1) * 4 = 8 bytes, the last four being the reporter's SSRC.
    return {0x80, 201, 0x00, 0x01, 0, 0, 0, 0x42};
}

// A Binding Request: type 0x0001, no attributes, the cookie and a transaction id.
Bytes stunRequest()
{
    Bytes message{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    // Fills bytes 8 to 19, the transaction id. The length field stays 0 because STUN does not
    // count its 20-byte header.
    message.resize(20, 0x07);
    return message;
}

MasterKey freshKey()
{
    const std::optional<MasterKey> key = randomMasterKey();
    EXPECT_TRUE(key);
    // A function that returns a value cannot use ASSERT, so a failed generation is recorded above
    // and a default key returned, rather than reading an empty optional.
    return key.value_or(MasterKey{});
}

class MediaSocketTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(libre_init(), 0);
        // The pool holds exactly one pair, RTP on the even port and RTCP on the next, so the
        // socket can only get the port checked below.
        const uint16_t first = TestPorts::take(2, TestPorts::Start::Even);
        pool.emplace(PortRange{first, uint16_t(first + 1)});
        socket.emplace(*pool, counters);
        struct sa local;
        sa_set_str(&local, "127.0.0.1", 0);
        // Captures nothing: the fixture comes back through arg, which is the `this` given to
        // open(). mbuf_buf() and mbuf_get_left() cover the bytes from the packet's position to its
        // end, and the tests compare these with the bare payload, so the position must already be
        // past the RTP header.
        const auto received = [](void *arg, const struct rtp_header &header, struct mbuf *packet) {
            static_cast<MediaSocketTest *>(arg)->passed.emplace_back(reinterpret_cast<const char *>(mbuf_buf(packet)),
                                                                     mbuf_get_left(packet));
            EXPECT_EQ(header.ssrc, TestRtp::CallerSsrc);
        };
        ASSERT_FALSE(socket->open(local, received, this));
        ASSERT_EQ(socket->port(), first);
        // Names the caller's two addresses but lets nothing through yet; each test that wants
        // audio calls admit() itself.
        socket->expectCaller(callerRtp.address(), callerRtcp.address());
    }
    void TearDown() override
    {
        // The socket has to go before libre_close(), while the library is still up. Left to the
        // fixture's destructor, it would outlive it.
        socket.reset();
        libre_close();
    }

    uint16_t rtpPort() const { return socket->port(); }
    uint16_t rtcpPort() const { return uint16_t(socket->port() + 1); }

    // The line encrypts with lineKey; what the caller's session protects it opens.
    std::unique_ptr<SrtpSession> encrypt()
    {
        const MasterKey lineKey = freshKey();
        const MasterKey callerKey = freshKey();
        // The two sessions take the same keys in opposite order: the first key protects what a
        // side sends, the second opens what it receives. The socket keeps the line's session and
        // the test owns the caller's.
        socket->encrypt(SrtpSession::create(SrtpSuite::AesCm128Sha1Tag80, lineKey, callerKey));
        return SrtpSession::create(SrtpSuite::AesCm128Sha1Tag80, callerKey, lineKey);
    }

    LineStats counters;
    std::optional<RtpPortPool> pool;
    std::optional<MediaSocket> socket;
    std::vector<std::string> passed; // the payloads of the RTP packets that passed
    Peer callerRtp;
    Peer callerRtcp;
    Peer stranger;
};

TEST_F(MediaSocketTest, OnlyTheCallersPacketsPassAndStunIsCountedApart)
{
    callerRtp.send(rtpPort(), rtpPacket(1, "too early"));
    // Before admit() even the caller's own packet is counted under discardedStranger.
    runUntil([&] { return counters.discardedStranger == 1; });
    EXPECT_TRUE(passed.empty()) << "a packet passed before the call's audio flows";

    socket->admit();
    stranger.send(rtpPort(), rtpPacket(2, "stranger"));
    stranger.send(rtpPort(), stunRequest());
    callerRtp.send(rtpPort(), stunRequest());
    // Sent last on purpose: datagrams queued on one loopback port are read in order, so once this
    // one has passed, the three before it have been counted too.
    callerRtp.send(rtpPort(), rtpPacket(3, "caller"));
    runUntil([&] { return !passed.empty(); });

    EXPECT_EQ(passed, std::vector<std::string>{"caller"});
    // One is the caller's early packet, the other the stranger's RTP.
    EXPECT_EQ(counters.discardedStranger, 2u);
    EXPECT_EQ(counters.framesDiscarded, 2u);
    EXPECT_EQ(counters.stunRequests, 2u) << "STUN is neither audio nor a stranger's discard";
    EXPECT_NE(socket->heardAt(), 0u);
}

TEST_F(MediaSocketTest, TheCallersRtcpShowsItIsThereAndAStrangersDoesNot)
{
    socket->admit();
    stranger.send(rtcpPort(), rtcpReport());
    // The right host is not enough: RTCP must come from the RTCP address given to expectCaller(),
    // so this report and the stranger's make the two discards awaited below.
    callerRtp.send(rtcpPort(), rtcpReport()); // from the caller's RTP port
    callerRtcp.send(rtcpPort(), stunRequest());
    runUntil([&] { return counters.discardedStranger == 2 && counters.stunRequests == 1; });
    EXPECT_EQ(socket->heardAt(), 0u) << "a stranger's RTCP or STUN counted as the caller heard";

    // The same report as before, now from the expected port, so the source alone makes the
    // difference to heardAt().
    callerRtcp.send(rtcpPort(), rtcpReport());
    runUntil([&] { return socket->heardAt() != 0; });
    EXPECT_NE(socket->heardAt(), 0u);
    EXPECT_EQ(counters.discardedStranger, 2u);
    EXPECT_TRUE(passed.empty()) << "RTCP reached the RTP handler";
}

TEST_F(MediaSocketTest, TheCallersSrtpIsOpenedForgedAndReplayedPacketsDropped)
{
    const std::unique_ptr<SrtpSession> caller = encrypt();
    ASSERT_TRUE(caller && socket->encryption());
    socket->admit();
    auto protect = [&](Bytes packet) {
        // protect() works in place and needs spare room behind the packet for its trailer, but is
        // given the length without that room. For "first" that is 12 + 5 = 17 bytes, which grow to
        // 27 with this suite's 10-byte tag; the resize after it cuts off the unused rest.
        packet.resize(packet.size() + SrtpSession::MaxTrailerBytes);
        const std::optional<std::size_t> length = caller->protect(packet.data(),
                                                                  packet.size() - SrtpSession::MaxTrailerBytes);
        EXPECT_TRUE(length);
        packet.resize(length.value_or(0));
        return packet;
    };
    const Bytes first = protect(rtpPacket(1, "first"));
    Bytes forged = protect(rtpPacket(2, "forged"));
    // Flips one bit of the encrypted payload. The header still reads as the caller's RTP, so only
    // the authentication tag can give the packet away.
    forged[HeaderBytes] ^= 1;

    // The stranger sends the genuine packet before the caller does. If it were opened, sequence 1
    // would be marked as seen and the caller's own copy below refused as a replay.
    stranger.send(rtpPort(), first);
    callerRtp.send(rtpPort(), forged);
    callerRtp.send(rtpPort(), first);
    callerRtp.send(rtpPort(), first);
    callerRtp.send(rtpPort(), protect(rtpPacket(3, "second")));
    runUntil([&] { return passed.size() == 2; });

    EXPECT_EQ(passed, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(counters.discardedStranger, 1u) << "a stranger's packet is dropped before it is opened";
    EXPECT_EQ(counters.srtpRejected, 2u) << "the forged packet and the replayed one";
    // One stranger's packet plus the two SRTP refusals: each drop is counted here as well as under
    // its cause.
    EXPECT_EQ(counters.framesDiscarded, 3u);
}

TEST_F(MediaSocketTest, WhatWeSendLeavesProtectedAndTheRouterMappingEmpty)
{
    const std::unique_ptr<SrtpSession> caller = encrypt();
    ASSERT_TRUE(caller);
    socket->openRouterMapping(callerRtp.address(), callerRtcp.address());
    // Both mapping datagrams carry no bytes, even with encryption on. Reading them here also
    // leaves the audio as the next thing callerRtp receives.
    EXPECT_EQ(callerRtp.receive(), Bytes{});
    EXPECT_EQ(callerRtcp.receive(), Bytes{});

    const std::string payload = "our audio";
    struct mbuf *packet = mbuf_alloc(HeaderBytes + payload.size());
    ASSERT_NE(packet, nullptr);
    // Leaves 12 bytes free in front for the RTP header. Writing the 9-byte payload moves the
    // position on to 21, so it is set back to 12, where send() expects the payload to start.
    packet->pos = packet->end = HeaderBytes;
    mbuf_write_str(packet, payload.c_str());
    packet->pos = HeaderBytes;
    EXPECT_EQ(socket->send(callerRtp.address(), true, Pcma, 160, packet), 0);
    // send() does not take over the packet; the test still holds its reference and must drop it.
    mem_deref(packet);

    std::optional<Bytes> received = callerRtp.receive();
    ASSERT_TRUE(received);
    const std::string sent(received->begin() + HeaderBytes, received->end());
    EXPECT_EQ(sent.find(payload), std::string::npos) << "our audio left in the clear";
    // Opens the packet in place and returns the length without the trailer, so the payload ends at
    // *opened and not at the end of the received bytes.
    const std::optional<std::size_t> opened = caller->unprotect(received->data(), received->size());
    ASSERT_TRUE(opened) << "the caller cannot open what we sent";
    EXPECT_EQ(std::string(received->begin() + HeaderBytes, received->begin() + std::ptrdiff_t(*opened)), payload);
}

} // namespace
