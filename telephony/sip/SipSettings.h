// What the SIP lines are configured with, and the parsers for the keys of the
// board's configuration file that set it. Each parser takes the text after
// "key =" and gives a value, or what is wrong in Portuguese; the board's
// configuration parser adds the file and the line.
#pragma once

#include "IpNetwork.h"
#include "Result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace TarvikSip {

enum class Codec { Pcma, Pcmu };

// The SDP name: "PCMA" or "PCMU".
const char *codecName(Codec codec);

struct SocketAddress
{
    IpAddress ip;
    uint16_t port = 0;

    // 127.0.0.1:5060, or [::1]:5060 for IPv6.
    std::string text() const;
};

// RTP on the even port of a pair, RTCP on the odd one after it.
struct PortRange
{
    uint16_t first = 0;
    uint16_t last = 0;

    // The even-odd pairs inside the range: the most calls it can carry.
    int pairCount() const;
    std::string text() const;
};

struct SipSettings
{
    SocketAddress listen{*parseIpAddress("127.0.0.1"), 5060};
    // Enough for the largest board, 16 cards of 30 lines.
    PortRange rtpPorts{10000, 10959};
    std::vector<IpNetwork> allow{*parseIpNetwork("127.0.0.0/8"), *parseIpNetwork("::1/128")};
    // In order of preference.
    std::vector<Codec> codecs{Codec::Pcma, Codec::Pcmu};
    // No configuration key sets this: it is the SIP load benchmark's
    // baseline. Each line sends every audio packet straight back as it
    // arrives, with no jitter buffer, codec or room mixing.
    bool echoMedia = false;

    bool allows(const IpAddress &peer) const;
};

// sip.listen = ADDRESS:PORT, with IPv6 in brackets.
TarvikBoard::Result<SocketAddress> parseListen(std::string_view text);
// sip.rtp_ports = FIRST-LAST, at least one even-odd pair from 1024 up.
TarvikBoard::Result<PortRange> parseRtpPorts(std::string_view text);
// sip.allow = NETWORK[, NETWORK...] in CIDR.
TarvikBoard::Result<std::vector<IpNetwork>> parseAllow(std::string_view text);
// sip.codecs = PCMA, PCMU in order of preference, each at most once.
TarvikBoard::Result<std::vector<Codec>> parseCodecs(std::string_view text);

// Empty, or why the RTP range cannot carry a call on every SIP line at once.
std::string checkRtpPortsFor(const PortRange &range, int lineCount);

} // namespace TarvikSip
