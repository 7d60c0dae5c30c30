// What reaches a media port and is STUN (a caller's connectivity check)
// rather than RTP or SRTP: told apart by the first two bits and the magic
// cookie, whatever the rest holds.
#include "StunMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A Binding Request as linphonec sends it: type 0x0001, 8 bytes of
// attributes, the cookie and a transaction id.
std::vector<uint8_t> bindingRequest()
{
    std::vector<uint8_t> message{0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42};
    for (uint8_t i = 0; i < 12; ++i)
        message.push_back(uint8_t(0x30 + i));
    const std::vector<uint8_t> software{0x80, 0x22, 0x00, 0x04, 'l', 'i', 'n', 'p'};
    message.insert(message.end(), software.begin(), software.end());
    return message;
}

struct DatagramCase
{
    const char *name;
    std::vector<uint8_t> datagram;
    bool stun;
};

void PrintTo(const DatagramCase &row, std::ostream *out)
{
    *out << row.name;
}

class StunMessageTest : public testing::TestWithParam<DatagramCase>
{
};

TEST_P(StunMessageTest, ToldApartFromRtp)
{
    const DatagramCase &row = GetParam();
    EXPECT_EQ(TarvikSip::isStunMessage(row.datagram.data(), row.datagram.size()), row.stun);
}

std::vector<uint8_t> changed(std::vector<uint8_t> bytes, std::size_t at, uint8_t value)
{
    bytes[at] = value;
    return bytes;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, std::size_t length)
{
    bytes.resize(length);
    return bytes;
}

// An RTP packet whose SSRC's first bytes happen to be the cookie.
std::vector<uint8_t> rtpWithCookieAt4()
{
    std::vector<uint8_t> packet = changed(bindingRequest(), 0, 0x80);
    packet[1] = 8;
    return packet;
}

INSTANTIATE_TEST_SUITE_P(Stun, StunMessageTest,
                         testing::Values(DatagramCase{"BindingRequest", bindingRequest(), true},
                                         DatagramCase{"BindingSuccessResponse", changed(bindingRequest(), 0, 0x01),
                                                      true},
                                         DatagramCase{"HeaderOnly", cut(bindingRequest(), 20), true},
                                         DatagramCase{"ShorterThanAHeader", cut(bindingRequest(), 19), false},
                                         DatagramCase{"NoCookie", changed(bindingRequest(), 7, 0x43), false},
                                         DatagramCase{"RtpVersionBits", rtpWithCookieAt4(), false},
                                         DatagramCase{"FirstBitSet", changed(bindingRequest(), 0, 0x40), false},
                                         DatagramCase{"Empty", {}, false}),
                         [](const testing::TestParamInfo<DatagramCase> &info) { return std::string(info.param.name); });

} // namespace
