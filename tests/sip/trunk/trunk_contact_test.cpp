// The Contact a card registers from behind a router: which answers move it
// to the address the server sees (and over TCP and TLS, which do not), the
// old Contact removed beside the new one until an answer confirms it, a path
// that flips between two addresses not chased, and sip.public_address named
// with nothing learnt.
#include "TrunkContact.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

using namespace TarvikSip;

namespace {

SocketAddress at(const char *address, uint16_t port)
{
    return {*parseIpAddress(address), port};
}

const SocketAddress Local = at("192.168.1.10", 5060);
const SocketAddress Public = at("203.0.113.7", 40000);
const SocketAddress Elsewhere = at("198.51.100.77", 40000);

const std::string LocalContact = "sip:4830001000@192.168.1.10:5060";
const std::string PublicContact = "sip:4830001000@203.0.113.7:40000";

struct AnswerCase
{
    const char *name;
    Transport transport;
    std::optional<SocketAddress> seen; // none: an answer without Via
    std::string next; // our Contact in the REGISTER that follows
    std::string stale; // the one it removes
};

void PrintTo(const AnswerCase &answer, std::ostream *out)
{
    *out << answer.name;
}

class TrunkContactAnswerTest : public testing::TestWithParam<AnswerCase>
{
};

TEST_P(TrunkContactAnswerTest, MovesOnlyWhenTheServerSeesUsElsewhere)
{
    const AnswerCase &answer = GetParam();
    TrunkContact contact("4830001000");
    contact.restart(std::nullopt);
    const std::string first = contact.sentFrom(Local, answer.transport);
    const bool moves = answer.next != first;

    EXPECT_EQ(contact.answered(answer.seen, answer.transport), moves);
    EXPECT_EQ(contact.sentFrom(Local, answer.transport), answer.next);
    EXPECT_EQ(contact.stale(), answer.stale);
    EXPECT_EQ(contact.publicAddress().has_value(), moves);
    EXPECT_EQ(contact.shownAddress(), answer.seen ? answer.seen->text() : "");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TrunkContactAnswerTest,
    testing::Values(AnswerCase{"UdpSeenAtOurContact", Transport::Udp, Local, LocalContact, ""},
                    AnswerCase{"UdpAnotherPort", Transport::Udp, at("192.168.1.10", 40000),
                               "sip:4830001000@192.168.1.10:40000", LocalContact},
                    AnswerCase{"UdpAnotherAddress", Transport::Udp, Public, PublicContact, LocalContact},
                    AnswerCase{"AnotherFamily", Transport::Udp, at("2001:db8::7", 5060),
                               "sip:4830001000@[2001:db8::7]:5060", LocalContact},
                    // The port of a connection is its own, never one to reach us at.
                    AnswerCase{"TcpAnotherPort", Transport::Tcp, at("192.168.1.10", 51234),
                               LocalContact + ";transport=tcp", ""},
                    AnswerCase{"TlsAnotherAddress", Transport::Tls, at("203.0.113.7", 51234),
                               "sip:4830001000@203.0.113.7:51234;transport=tls", LocalContact + ";transport=tls"},
                    AnswerCase{"NoVia", Transport::Udp, std::nullopt, LocalContact, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Registered at our local address over UDP, behind a router at Public.
class TrunkContactTest : public testing::Test
{
protected:
    TrunkContactTest()
    {
        contact.restart(std::nullopt);
        contact.sentFrom(Local, Transport::Udp);
    }

    // The answer that moves the card, and the REGISTER that follows it.
    void moveToPublic()
    {
        ASSERT_TRUE(contact.answered(Public, Transport::Udp));
        ASSERT_EQ(contact.sentFrom(Local, Transport::Udp), PublicContact);
    }

    TrunkContact contact{"4830001000"};
};

// Else every refresh would remove a Contact long gone, beside ours.
TEST_F(TrunkContactTest, TheAnswerToTheMoveLetsTheOldOneGo)
{
    moveToPublic();
    EXPECT_EQ(contact.stale(), LocalContact);
    EXPECT_FALSE(contact.answered(Public, Transport::Udp));
    EXPECT_EQ(contact.sentFrom(Local, Transport::Udp), PublicContact);
    EXPECT_EQ(contact.stale(), "");
    EXPECT_EQ(contact.shownAddress(), Public.text());
}

TEST_F(TrunkContactTest, APathThatFlipsIsTakenAsItIs)
{
    moveToPublic();
    EXPECT_FALSE(contact.answered(Elsewhere, Transport::Udp)) << "the answer to a move moves us no further";
    EXPECT_EQ(contact.sentFrom(Local, Transport::Udp), PublicContact);
    EXPECT_EQ(contact.stale(), "");
    EXPECT_EQ(contact.publicAddress()->text(), Public.text());
    EXPECT_TRUE(contact.answered(Elsewhere, Transport::Udp)) << "a later answer still does";
    EXPECT_EQ(contact.sentFrom(Local, Transport::Udp), "sip:4830001000@198.51.100.77:40000");
    EXPECT_EQ(contact.stale(), PublicContact);
}

// A router that gave the mapping a new port.
TEST_F(TrunkContactTest, AKeepaliveThatSeesAnotherPortMovesUs)
{
    EXPECT_FALSE(contact.seen(Local));
    moveToPublic();
    EXPECT_FALSE(contact.answered(Public, Transport::Udp));
    contact.sentFrom(Local, Transport::Udp);
    EXPECT_FALSE(contact.seen(Public));
    EXPECT_TRUE(contact.seen(at("203.0.113.7", 40001)));
    EXPECT_EQ(contact.sentFrom(Local, Transport::Udp), "sip:4830001000@203.0.113.7:40001");
    EXPECT_EQ(contact.stale(), PublicContact);
}

// Reached from another address of ours, it has nothing to remove either.
TEST_F(TrunkContactTest, ANewServerForgetsWhatTheLastOneSaw)
{
    moveToPublic();
    contact.restart(std::nullopt);
    EXPECT_FALSE(contact.publicAddress().has_value());
    EXPECT_EQ(contact.sentFrom(at("10.0.0.5", 5060), Transport::Udp), "sip:4830001000@10.0.0.5:5060");
    EXPECT_EQ(contact.stale(), "");
}

TEST(TrunkContactForwardedTest, NamesTheForwardedAddressAndLearnsNothing)
{
    const SocketAddress forwarded = at("203.0.113.7", 5060);
    TrunkContact contact("4830001000");
    contact.restart(forwarded);
    EXPECT_EQ(contact.sentFrom(Local, Transport::Udp), "sip:4830001000@203.0.113.7:5060");
    EXPECT_FALSE(contact.answered(Elsewhere, Transport::Udp));
    EXPECT_FALSE(contact.seen(Elsewhere));
    EXPECT_EQ(contact.sentFrom(Local, Transport::Udp), "sip:4830001000@203.0.113.7:5060");
    EXPECT_EQ(contact.stale(), "");
    EXPECT_EQ(contact.shownAddress(), forwarded.text());
}

} // namespace
