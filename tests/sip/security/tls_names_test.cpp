// Which host name a TLS connection of the board's is checked against: libre
// does not say which server a connection goes to, so there may be only one
// such name, and a configuration that dials two over TLS is refused.
#include "SipTls.h"

#include <gtest/gtest.h>

namespace {

using namespace TarvikSip;

struct Row
{
    const char *name;
    std::vector<const char *> registrars; // card 1, 2...
    const char *outboundProxy; // empty: none
    const char *listen;
    std::vector<std::string> names; // when accepted
    const char *refusal; // what the reason holds, when refused
};

const std::vector<Row> Rows{
    {"OneProviderOverTls", {"sip:a@provider.example;transport=tls"}, "", "udp:127.0.0.1:5060, tls:127.0.0.1:5061",
     {"provider.example"}, ""},
    {"TwoCardsOneName",
     {"sip:a@provider.example;transport=tls", "sip:b@provider.example"},
     "",
     "tls:127.0.0.1:5061",
     {"provider.example"},
     ""},
    {"AnotherNameOverUdpDoesNotCount",
     {"sip:a@provider.example;transport=tls", "sip:b@pbx.example;transport=udp"},
     "",
     "udp:127.0.0.1:5060, tls:127.0.0.1:5061",
     {"provider.example"},
     ""},
    {"NoTransportGivenMayBeTls",
     {"sip:a@provider.example;transport=tls", "sip:b@pbx.example"},
     "",
     "udp:127.0.0.1:5060, tls:127.0.0.1:5061",
     {},
     "dois nomes discados por TLS (provider.example e pbx.example, em card.2.register)"},
    {"APortMeansUdp",
     {"sip:a@p1.example:5060", "sip:b@p2.example:5060", "sip:c@192.0.2.9"},
     "",
     "udp:127.0.0.1:5060, tls:127.0.0.1:5061",
     {},
     ""},
    {"NoTransportGivenWithoutTlsListen", {"sip:b@pbx.example"}, "", "udp:127.0.0.1:5060", {}, ""},
    {"TheProxyIsWhatIsDialled",
     {"sip:a@provider.example;transport=tls", "sip:b@pbx.example;transport=tls"},
     "sip:edge.example;transport=tls",
     "tls:127.0.0.1:5061",
     {"edge.example"},
     ""},
};

class TlsNames : public testing::TestWithParam<Row>
{
};

TEST_P(TlsNames, OneNameOrARefusal)
{
    const Row &row = GetParam();
    SipSettings settings;
    settings.listen = *parseListen(row.listen);
    int card = 0;
    for (const char *registrar : row.registrars)
        settings.registrations.push_back({++card, *parseSipUri(registrar, "card.N.register"), card, {card}, {}});
    if (*row.outboundProxy)
        settings.outboundProxy = *parseSipUri(row.outboundProxy, "sip.outbound_proxy");
    const TarvikBoard::Result<std::vector<std::string>> names = tlsNames(settings);
    if (*row.refusal) {
        ASSERT_FALSE(names);
        EXPECT_TRUE(names.reason().contains(QString::fromUtf8(row.refusal))) << names.reason().toStdString();
        return;
    }
    ASSERT_TRUE(names) << names.reason().toStdString();
    EXPECT_EQ(*names, row.names);
}

INSTANTIATE_TEST_SUITE_P(SipTls, TlsNames, testing::ValuesIn(Rows),
                         [](const testing::TestParamInfo<Row> &info) { return info.param.name; });

} // namespace
