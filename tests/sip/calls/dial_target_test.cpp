// Where a call out goes: a number through the card's registrar with its
// prefix, a sip:/sips: URI as written; the From user from card.N.caller_id,
// else the registered user, else the port; and every destination that would
// say more than where to go refused with why.
#include "DialTarget.h"

#include <gtest/gtest.h>

using namespace TarvikSip;

namespace {

// Checks how dialTarget turns a destination, the card's dialing settings, an optional registrar
// and a port into a request URI, From identity and transport, or into a refusal. This helper
// builds the registrar the rows share. One table lists accepted destinations with every resulting
// field, the other refused ones with a piece of the reason.
SipUri registrar(Transport transport = Transport::Udp)
{
    SipUri uri;
    uri.user = "4133";
    uri.host = "pbx.example";
    uri.transport = transport;
    // Only a transport marked as given shows in the request URI: the TLS row expects
    // ;transport=tls, the UDP rows no parameter.
    uri.transportGiven = transport != Transport::Udp;
    return uri;
}

struct TargetCase
{
    const char *name;
    const char *destination;
    CardDialing dialing;
    // Empty for a card that doesn't register, which leaves sip: and sips: URIs as the destinations
    // it can call.
    std::optional<SipUri> registrar;
    const char *requestUri;
    const char *fromUser;
    const char *fromDomain;
    bool throughRegistration;
    Transport transport;
};

TEST(DialTarget, GoesWhereTheDestinationSays)
{
    // The prefix goes before the whole number, plus sign included: "0" and "+551133334444" give
    // 0+551133334444. A URI takes no prefix and keeps its spelling, though SIPS and TCP are
    // recognised in capitals. Without a caller id, a URI call still takes the registered user
    // 4133, but with an empty From domain.
    const TargetCase cases[] = {
        {"NumberThroughTheRegistrar", "33334444", {}, registrar(), "sip:33334444@pbx.example", "4133",
         "pbx.example", true, Transport::Udp},
        {"PrefixAndCallerId", "+551133334444", {"0", "1100"}, registrar(), "sip:0+551133334444@pbx.example", "1100",
         "pbx.example", true, Transport::Udp},
        {"HashEscaped", "*21#", {}, registrar(), "sip:*21%23@pbx.example", "4133", "pbx.example", true,
         Transport::Udp},
        {"RegistrarOverTls", "100", {}, registrar(Transport::Tls), "sip:100@pbx.example;transport=tls", "4133",
         "pbx.example", true, Transport::Tls},
        {"UriAsWritten", "sip:sala@10.0.0.9:5070", {"0", ""}, registrar(), "sip:sala@10.0.0.9:5070", "4133", "",
         false, Transport::Udp},
        {"UriWithoutRegistrarNamesThePort", "sip:sala@10.0.0.9", {}, std::nullopt, "sip:sala@10.0.0.9", "3", "",
         false, Transport::Udp},
        {"UriCallerId", "sip:sala@10.0.0.9", {"", "recepcao"}, std::nullopt, "sip:sala@10.0.0.9", "recepcao", "",
         false, Transport::Udp},
        {"UriOverTcp", "sip:sala@10.0.0.9;transport=TCP", {}, std::nullopt, "sip:sala@10.0.0.9;transport=TCP", "3",
         "", false, Transport::Tcp},
        {"SipsIsTls", "SIPS:sala@pbx.example", {}, std::nullopt, "SIPS:sala@pbx.example", "3", "", false,
         Transport::Tls},
    };
    for (const TargetCase &row : cases) {
        const TarvikBoard::Result<DialTarget> target = dialTarget(row.destination, row.dialing, row.registrar, 3);
        // Fatal, because a refused destination has no target for the lines below to read.
        ASSERT_TRUE(target.ok()) << row.name << ": " << target.reason().toStdString();
        EXPECT_EQ(target->requestUri, row.requestUri) << row.name;
        EXPECT_EQ(target->fromUser, row.fromUser) << row.name;
        EXPECT_EQ(target->fromDomain, row.fromDomain) << row.name;
        EXPECT_EQ(target->throughRegistration, row.throughRegistration) << row.name;
        EXPECT_EQ(target->transport, row.transport) << row.name;
    }
}

struct RefusedCase
{
    const char *name;
    // A std::string, since the row that is too long builds its text: 4 + 300 + 2 = 306 bytes, over
    // the limit of 256.
    std::string destination;
    std::optional<SipUri> registrar;
    const char *reason;
};

TEST(DialTarget, RefusesWhatIsNoDestination)
{
    // The rows with headers, a second address or a line end hold text that could pass beyond the
    // URI into the rest of the request. A plus is taken only in front of a number, and not by
    // itself.
    const RefusedCase cases[] = {
        {"Empty", "", registrar(), "de 1 a 256 bytes"},
        {"TooLong", "sip:" + std::string(300, 'a') + "@x", registrar(), "de 1 a 256 bytes"},
        {"Word", "ramal", registrar(), "\"ramal\" não é um número"},
        {"PlusInside", "55+11", registrar(), "não é um número"},
        {"LonePlus", "+", registrar(), "não é um número"},
        {"NumberWithoutRegistrar", "100", std::nullopt, "não se registra"},
        {"OtherScheme", "tel:+551133334444", registrar(), "não é um número"},
        {"NoHost", "sip:", registrar(), "nem uma URI sip: ou sips:"},
        {"Headers", "sip:a@b?Subject=x", registrar(), "caracteres que ela não pode ter"},
        {"SecondAddress", "sip:a@b>,<sip:c@d", registrar(), "caracteres que ela não pode ter"},
        {"Space", "sip:a@b c", registrar(), "caracteres que ela não pode ter"},
        {"LineEnd", "sip:a@b\r\nX: y", registrar(), "caracteres que ela não pode ter"},
        {"Password", "sip:a:segredo@b", registrar(), "não pode levar senha"},
    };
    for (const RefusedCase &row : cases) {
        const TarvikBoard::Result<DialTarget> target = dialTarget(row.destination, {}, row.registrar, 3);
        // The message reads the target only when this fails, which is when there is one.
        ASSERT_FALSE(target.ok()) << row.name << " was taken: " << target->requestUri;
        // The expected text is a fragment, so the full reason may say more around it. It is
        // decoded as UTF-8 for its accented letters.
        EXPECT_TRUE(target.reason().contains(QString::fromUtf8(row.reason)))
            << row.name << ": " << target.reason().toStdString();
    }
}

} // namespace
