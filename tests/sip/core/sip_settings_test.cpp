// The SIP keys of the board's configuration: what each accepts, what it
// refuses and why, and the allow list's networks.
#include "SipSettings.h"

#include <openssl/crypto.h>

#include <gtest/gtest.h>

using namespace TarvikSip;

namespace {

// One line of a key's table: the text after "key =", and either the value it
// gives (as text) or a piece of the error it gives.
struct KeyCase
{
    // Becomes part of the test's name through nameOf, so it may hold only letters, digits and
    // underscores and must be unique within its table.
    const char *name;
    const char *text;
    // Compared with the rendered result, so it shows the normalised form, not the input: " 25 "
    // gives "25". It must be set when error is null, because it is then read as text.
    const char *value;
    // Being non-null is what makes a row expect a refusal. It is searched for inside the reason,
    // so a row can quote just the part it cares about, such as "porta inválida".
    const char *error;
};

// GoogleTest would otherwise number the rows; with this, a failure names its row, as in
// ParsesOrSaysWhy/Loopback.
std::string nameOf(const testing::TestParamInfo<KeyCase> &info)
{
    return info.param.name;
}

// render writes a value as the table does.
template<typename T, typename Render>
void expectOutcome(const KeyCase &keyCase, const TarvikBoard::Result<T> &parsed, Render render)
{
    const std::string reason = parsed.reason().toStdString();
    if (keyCase.error) {
        // A value exists only if the parse succeeded, so render is kept behind ok().
        EXPECT_FALSE(parsed.ok()) << "accepted as " << (parsed.ok() ? render(parsed.value()) : std::string());
        EXPECT_NE(reason.find(keyCase.error), std::string::npos) << reason;
    } else {
        // ASSERT leaves this helper before value() is read from a failed result. It returns only
        // from the helper, not from the calling test, so a caller that loops goes on with its next
        // round.
        ASSERT_TRUE(parsed.ok()) << reason;
        EXPECT_EQ(render(parsed.value()), keyCase.value);
    }
}

// Joins with a bare comma, so {"PCMA", "PCMU"} gives "PCMA,PCMU" and an empty list gives "". The
// separator depends on the text so far, not on the index: an empty first part leaves no comma
// behind it.
std::string joined(const std::vector<std::string> &parts)
{
    std::string text;
    for (const std::string &part : parts)
        text += (text.empty() ? "" : ",") + part;
    return text;
}

// An empty fixture per key keeps the tables apart. GoogleTest runs a TEST_P with all the rows
// instantiated for its fixture, so a shared one would feed these rows to the other keys' parsers
// too.
class ListenKey : public testing::TestWithParam<KeyCase>
{
};

TEST_P(ListenKey, ParsesOrSaysWhy)
{
    // listenText writes the whole list back, so one comparison covers the transports, the
    // addresses, the ports and their order.
    expectOutcome(GetParam(), parseListen(GetParam().text), listenText);
}

// An item without a transport is taken as UDP, and "TLS" comes back in lower case. UDP and TCP may
// share a port, but TCP and TLS on the same address and port count as a repeat, since TLS runs
// over TCP. IPv6 needs brackets because in "::1:5062" the port can't be told from the address. The
// last row puts an escape character in the address and expects it quoted as "?".
INSTANTIATE_TEST_SUITE_P(
    Sip, ListenKey,
    testing::Values(KeyCase{"Loopback", "127.0.0.1:5060", "udp:127.0.0.1:5060", nullptr},
                    KeyCase{"AnyAddress", " 0.0.0.0:5070 ", "udp:0.0.0.0:5070", nullptr},
                    KeyCase{"Ipv6InBrackets", "[::1]:5062", "udp:[::1]:5062", nullptr},
                    KeyCase{"TransportList", "udp:127.0.0.1:5060, TLS:0.0.0.0:5061,tcp:[::1]:5060",
                            "udp:127.0.0.1:5060, tls:0.0.0.0:5061, tcp:[::1]:5060", nullptr},
                    KeyCase{"UdpAndTcpShareAPort", "udp:127.0.0.1:5060, tcp:127.0.0.1:5060",
                            "udp:127.0.0.1:5060, tcp:127.0.0.1:5060", nullptr},
                    KeyCase{"TcpAndTlsOnOnePort", "tcp:127.0.0.1:5060, tls:127.0.0.1:5060", nullptr,
                            "endereço repetido em sip.listen"},
                    KeyCase{"EmptyItem", "127.0.0.1:5060,", nullptr, "endereço vazio em sip.listen"},
                    KeyCase{"UnknownTransport", "sctp:127.0.0.1:5060", nullptr, "endereço inválido em sip.listen"},
                    KeyCase{"Ipv6WithoutBrackets", "::1:5062", nullptr, "endereço inválido em sip.listen"},
                    KeyCase{"NoPort", "127.0.0.1", nullptr, "falta a porta em sip.listen"},
                    KeyCase{"HostName", "localhost:5060", nullptr,
                            "endereço inválido em sip.listen: \"localhost:5060\""},
                    KeyCase{"BadOctet", "127.0.0.300:5060", nullptr, "endereço inválido"},
                    KeyCase{"PortZero", "127.0.0.1:0", nullptr, "porta inválida em sip.listen"},
                    KeyCase{"PortTooBig", "127.0.0.1:65536", nullptr, "porta inválida"},
                    KeyCase{"SignedPort", "127.0.0.1:+5060", nullptr, "porta inválida"},
                    KeyCase{"ControlCharactersQuotedSafely", "\x1b[2J:5060", nullptr, "\"?[2J:5060\""}),
    nameOf);

class RtpPortsKey : public testing::TestWithParam<KeyCase>
{
};

TEST_P(RtpPortsKey, ParsesOrSaysWhy)
{
    // The pair count is rendered beside the range because the accepted text alone would not show
    // how odd edges are counted.
    expectOutcome(GetParam(), parseRtpPorts(GetParam().text),
                  [](const PortRange &range) { return range.text() + " pairs " + std::to_string(range.pairCount()); });
}

// A pair is an even port and the odd one after it, both inside the range. 10000-10959 has 960
// ports, so 480 pairs. In 10001-10006 only 10002-10003 and 10004-10005 fit, so the count is 2.
// 20001-20002 is refused although it has two ports: 20002 would need 20003.
INSTANTIATE_TEST_SUITE_P(
    Sip, RtpPortsKey,
    testing::Values(KeyCase{"LargestBoard", "10000-10959", "10000-10959 pairs 480", nullptr},
                    KeyCase{"OddEdges", "10001 - 10006", "10001-10006 pairs 2", nullptr},
                    KeyCase{"OnePair", "20000-20001", "20000-20001 pairs 1", nullptr},
                    KeyCase{"NoEvenOddPair", "20001-20002", nullptr, "não tem um par de portas"},
                    KeyCase{"Reversed", "20000-10000", nullptr, "a primeira porta passa da última"},
                    KeyCase{"PrivilegedPorts", "80-90", nullptr, "fora do intervalo de 1024 a 65535"},
                    KeyCase{"PastTheLastPort", "65530-65536", nullptr, "fora do intervalo"},
                    KeyCase{"OnePort", "10000", nullptr, "não é PRIMEIRA-ÚLTIMA"},
                    KeyCase{"Words", "low-high", nullptr, "não é PRIMEIRA-ÚLTIMA"}),
    nameOf);

class RegistrarUri : public testing::TestWithParam<KeyCase>
{
};

TEST_P(RegistrarUri, ParsesOrSaysWhy)
{
    // The account and the effective port are rendered after the URI, as they can differ from what
    // it spells out: the port may be a default, and the account leaves out port and parameters.
    expectOutcome(GetParam(), parseSipUri(GetParam().text, "card.1.register"), [](const SipUri &uri) {
        return uri.text() + " account " + uri.account() + " port " + std::to_string(uri.portOrDefault());
    });
}

// The host and the transport come back in lower case. Without a port the default is 5060, or 5061
// with transport=tls. The account drops the port and the IPv6 brackets, so "sip:a@[::1]:5062;lr"
// gives a@::1, and "lr" is accepted but not written back. Other parameters are refused, not
// ignored, and a password in the URI is an error of its own whose reason shows "…" in its place.
INSTANTIATE_TEST_SUITE_P(
    Sip, RegistrarUri,
    testing::Values(
        KeyCase{"Plain", "sip:4830001000@PBX.Example.com",
                "sip:4830001000@pbx.example.com account "
                "4830001000@pbx.example.com port 5060",
                nullptr},
        KeyCase{"TlsWithPort", " sip:a@10.0.0.1:5071;transport=TLS ",
                "sip:a@10.0.0.1:5071;transport=tls account "
                "a@10.0.0.1 port 5071",
                nullptr},
        KeyCase{"TlsDefaultPort", "sip:a@pbx;transport=tls", "sip:a@pbx;transport=tls account a@pbx port 5061",
                nullptr},
        KeyCase{"Ipv6", "sip:a@[::1]:5062;lr", "sip:a@[::1]:5062 account a@::1 port 5062", nullptr},
        KeyCase{"NotSip", "sips:a@pbx", nullptr, "não é um URI sip:"},
        KeyCase{"EmptyHost", "sip:a@", nullptr, "host inválido"},
        KeyCase{"HostWithSpace", "sip:a@pbx example", nullptr, "host inválido"},
        KeyCase{"Ipv6WithoutBrackets", "sip:a@::1", nullptr, "host inválido"},
        KeyCase{"PortZero", "sip:a@pbx:0", nullptr, "porta inválida em card.1.register"},
        KeyCase{"PortWords", "sip:a@pbx:sip", nullptr, "porta inválida"},
        KeyCase{"UnknownTransport", "sip:a@pbx;transport=sctp", nullptr, "transporte \"sctp\" desconhecido"},
        KeyCase{"UnknownParameter", "sip:a@pbx;maddr=10.0.0.1", nullptr, "parâmetro \"maddr=10.0.0.1\" desconhecido"},
        KeyCase{"UserWithSpace", "sip:a b@pbx", nullptr, "usuário inválido"},
        KeyCase{"PasswordInTheUri", "sip:a:s3cr3t@pbx", nullptr,
                "card.1.register = \"sip:a:…@pbx\" tem uma senha no URI: tire-a daqui"}),
    [](const auto &info) { return std::string(info.param.name); });

// Shares KeyCase with the tables above, but only text and error are used: these rows are all
// refusals, and value stays null.
class RegistrarUriWithPassword : public testing::TestWithParam<KeyCase>
{
};

// Whichever fault is found first, the reason quotes the URI without the
// password it carries.
TEST_P(RegistrarUriWithPassword, NeverShowsThePassword)
{
    const TarvikBoard::Result<SipUri> parsed = parseSipUri(GetParam().text, "card.1.register");
    ASSERT_FALSE(parsed.ok());
    const std::string reason = parsed.reason().toStdString();
    // Looks for the literal "s3cr3t", so a new row must carry that text in its password or this
    // check passes without testing anything.
    EXPECT_EQ(reason.find("s3cr3t"), std::string::npos) << reason;
    // Also asks for the masked URI; a reason that left the URI out would pass the check above.
    EXPECT_NE(reason.find(GetParam().error), std::string::npos) << reason;
}

// The password runs to the last '@' before the host: in "sip:a:p@s;s3cr3t@pbx" it is "p@s;s3cr3t",
// and stopping at the first '@' or at ';' would expose its end. The rows with a wrong or absent
// scheme fail before the URI is accepted as SIP, yet must be masked as well. BadPortToo has two
// faults and fixes only the quoted URI, not which fault is named.
INSTANTIATE_TEST_SUITE_P(
    Sip, RegistrarUriWithPassword,
    testing::Values(KeyCase{"Plain", "sip:a:s3cr3t@pbx", nullptr, "\"sip:a:…@pbx\" tem uma senha"},
                    KeyCase{"NotSip", "sips:a:s3cr3t@pbx", nullptr, "\"sips:a:…@pbx\" não é um URI sip:"},
                    KeyCase{"NoScheme", "a:s3cr3t@pbx", nullptr, "\"a:…@pbx\" não é um URI sip:"},
                    // Read as a parameter, the part after ';' would be quoted.
                    KeyCase{"SemicolonAndAt", "sip:a:p@s;s3cr3t@pbx", nullptr, "\"sip:a:…@pbx\""},
                    KeyCase{"BadPortToo", "sip:a:s3cr3t@pbx:99999", nullptr, "\"sip:a:…@pbx:99999\""}),
    nameOf);

class AllowKey : public testing::TestWithParam<KeyCase>
{
};

TEST_P(AllowKey, ParsesOrSaysWhy)
{
    // The networks are written back from their parsed form, so the text shows what will be matched
    // against, not what was typed.
    expectOutcome(GetParam(), parseAllow(GetParam().text), [](const std::vector<IpNetwork> &allowed) {
        std::vector<std::string> networks;
        for (const IpNetwork &network : allowed)
            networks.push_back(network.text());
        return joined(networks);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Sip, AllowKey,
    testing::Values(KeyCase{"Loopbacks", "127.0.0.0/8, ::1/128", "127.0.0.0/8,::1/128", nullptr},
                    KeyCase{"HostBitsCleared", "192.168.1.7/16", "192.168.0.0/16", nullptr},
                    KeyCase{"BlanksAsTheFileTrimsThem", "127.0.0.0/8 ,\v::1/128\f", "127.0.0.0/8,::1/128", nullptr},
                    KeyCase{"BareAddressIsOneHost", "10.1.2.3", "10.1.2.3/32", nullptr},
                    KeyCase{"Everyone", "0.0.0.0/0,::/0", "0.0.0.0/0,::/0", nullptr},
                    KeyCase{"PrefixTooLong", "10.0.0.0/33", nullptr, "rede inválida em sip.allow: \"10.0.0.0/33\""},
                    KeyCase{"NegativePrefix", "10.0.0.0/-1", nullptr, "rede inválida"},
                    KeyCase{"EmptyPrefix", "10.0.0.0/", nullptr, "rede inválida"},
                    KeyCase{"EmptyItem", "10.0.0.0/8,,::1", nullptr, "rede vazia em sip.allow"},
                    KeyCase{"HostName", "example.org/24", nullptr, "rede inválida"}),
    nameOf);

class CodecsKey : public testing::TestWithParam<KeyCase>
{
};

TEST_P(CodecsKey, ParsesOrSaysWhy)
{
    // codecName gives one spelling per codec, so the rows check both that case is ignored and that
    // the order is kept.
    expectOutcome(GetParam(), parseCodecs(GetParam().text), [](const std::vector<Codec> &codecs) {
        std::vector<std::string> names;
        for (Codec codec : codecs)
            names.push_back(codecName(codec));
        return joined(names);
    });
}

// Order is part of the value: "pcmu,pcma" stays PCMU first. Repeats are found regardless of case,
// so "PCMA, pcma" is refused. A trailing comma leaves an empty item, reported here as an unknown
// codec, where sip.listen and sip.allow have a reason of their own for it.
INSTANTIATE_TEST_SUITE_P(Sip, CodecsKey,
                         testing::Values(KeyCase{"BothInOrder", "PCMA, PCMU", "PCMA,PCMU", nullptr},
                                         KeyCase{"Wideband", "OPUS, g722, PCMA", "opus,G722,PCMA", nullptr},
                                         KeyCase{"OrderKept", "pcmu,pcma", "PCMU,PCMA", nullptr},
                                         KeyCase{"OneCodec", "PCMU", "PCMU", nullptr},
                                         KeyCase{"Repeated", "PCMA, pcma", nullptr, "codec repetido em sip.codecs"},
                                         KeyCase{"Unknown", "PCMA, G729", nullptr,
                                                 "codec desconhecido em sip.codecs: \"G729\""},
                                         KeyCase{"EmptyItem", "PCMA,", nullptr, "codec desconhecido"}),
                         nameOf);

class ConnectionLimitKey : public testing::TestWithParam<KeyCase>
{
};

TEST_P(ConnectionLimitKey, ParsesOrSaysWhy)
{
    expectOutcome(GetParam(), parseConnectionLimit(GetParam().text, "sip.max_connections"),
                  [](int count) { return std::to_string(count); });
}

// Accepts 1 to 4096, both ends included. Unlike the keepalive, request and timeout keys below, 0
// does not mean off here and is refused.
INSTANTIATE_TEST_SUITE_P(Sip, ConnectionLimitKey,
                         testing::Values(KeyCase{"Count", " 64 ", "64", nullptr}, KeyCase{"One", "1", "1", nullptr},
                                         KeyCase{"Largest", "4096", "4096", nullptr},
                                         KeyCase{"Zero", "0", nullptr,
                                                 "sip.max_connections = \"0\" não é um número de conexões de 1 a 4096"},
                                         KeyCase{"PastTheLargest", "4097", nullptr, "de 1 a 4096"},
                                         KeyCase{"Negative", "-5", nullptr, "não é um número de conexões"},
                                         KeyCase{"Words", "many", nullptr, "não é um número de conexões"},
                                         KeyCase{"Empty", "", nullptr, "não é um número de conexões"}),
                         nameOf);

class DigestKey : public testing::TestWithParam<KeyCase>
{
};

TEST_P(DigestKey, ParsesOrSaysWhy)
{
    expectOutcome(GetParam(), parseDigest(GetParam().text, "card.2.digest"),
                  [](DigestAlgorithm algorithm) { return std::string(algorithmName(algorithm)); });
}

// Takes exactly one algorithm name, in any case and with blanks around it, and gives the standard
// spelling back. The dash is required, and a list such as "sha-256, md5" is refused instead of the
// first name being picked.
INSTANTIATE_TEST_SUITE_P(Sip, DigestKey,
                         testing::Values(KeyCase{"Sha256", "sha-256", "SHA-256", nullptr},
                                         KeyCase{"AnyCase", " SHA-256 ", "SHA-256", nullptr},
                                         KeyCase{"Md5", "Md5", "MD5", nullptr},
                                         KeyCase{"Unknown", "sha-512", nullptr,
                                                 "card.2.digest = \"sha-512\" é desconhecido (use sha-256 ou md5)"},
                                         KeyCase{"WithoutDash", "sha256", nullptr, "use sha-256 ou md5"},
                                         KeyCase{"Both", "sha-256, md5", nullptr, "use sha-256 ou md5"}),
                         nameOf);

class KeepaliveKey : public testing::TestWithParam<KeyCase>
{
};

TEST_P(KeepaliveKey, ParsesOrSaysWhy)
{
    expectOutcome(GetParam(), parseKeepalive(GetParam().text),
                  [](uint32_t seconds) { return std::to_string(seconds); });
}

// Either 0, which turns it off, or 5 to 3600 seconds, so the gap from 1 to 4 is refused. A unit
// after the number is an error. The twenty-digit row is larger than 64 bits can hold and must be
// refused, not wrapped or cut to some accepted number.
INSTANTIATE_TEST_SUITE_P(
    Sip, KeepaliveKey,
    testing::Values(KeyCase{"Off", "0", "0", nullptr}, KeyCase{"Shortest", "5", "5", nullptr},
                    KeyCase{"Usual", " 25 ", "25", nullptr}, KeyCase{"Longest", "3600", "3600", nullptr},
                    KeyCase{"TooShort", "4", nullptr,
                            "sip.keepalive = \"4\": use 0 para desligar, ou de 5 a 3600 segundos"},
                    KeyCase{"TooLong", "3601", nullptr, "de 5 a 3600 segundos (mais curto só carrega o servidor"},
                    KeyCase{"Negative", "-20", nullptr, "use 0 para desligar"},
                    KeyCase{"WithUnit", "20s", nullptr, "use 0 para desligar"},
                    KeyCase{"Huge", "99999999999999999999", nullptr, "use 0 para desligar"},
                    KeyCase{"Empty", "", nullptr, "use 0 para desligar"}),
    nameOf);

class RequestsPerAddressKey : public testing::TestWithParam<KeyCase>
{
};

TEST_P(RequestsPerAddressKey, ParsesOrSaysWhy)
{
    expectOutcome(GetParam(), parseRequestsPerAddress(GetParam().text),
                  [](uint32_t count) { return std::to_string(count); });
}

// 0 means no limit; otherwise the range is 20 to 100000, and the rows stand on both edges and one
// step outside them: 19 and 20, 100000 and 100001. The count is per second, so "500/min" is
// refused whole, not read as 500.
INSTANTIATE_TEST_SUITE_P(
    Sip, RequestsPerAddressKey,
    testing::Values(KeyCase{"Off", "0", "0", nullptr}, KeyCase{"Least", "20", "20", nullptr},
                    KeyCase{"Usual", " 500 ", "500", nullptr}, KeyCase{"Most", "100000", "100000", nullptr},
                    KeyCase{"TooFew", "19", nullptr,
                            "sip.max_requests_per_address = \"19\": use 0 para não limitar, ou de 20 a 100000 "
                            "pedidos por segundo de um mesmo endereço (menos de 20 cortaria as retransmissões de um "
                            "telefone que chama"},
                    KeyCase{"TooMany", "100001", nullptr, "de 20 a 100000 pedidos por segundo"},
                    KeyCase{"Negative", "-1", nullptr, "use 0 para não limitar"},
                    KeyCase{"PerMinute", "500/min", nullptr, "use 0 para não limitar"},
                    KeyCase{"Huge", "99999999999999999999", nullptr, "use 0 para não limitar"},
                    KeyCase{"Empty", "", nullptr, "use 0 para não limitar"}),
    nameOf);

// Both timeouts take the same values; each reason names its own key.
class SilenceTimeoutKey : public testing::TestWithParam<KeyCase>
{
};

TEST_P(SilenceTimeoutKey, ParsesOrSaysWhy)
{
    for (const char *key : {"sip.media_timeout", "sip.hold_timeout"}) {
        SCOPED_TRACE(key);
        // A copy, because error is pointed at a new text for each key and the parameter itself is
        // const.
        KeyCase keyCase = GetParam();
        // Declared outside the if because keyCase.error points into its buffer, which has to live
        // until expectOutcome returns.
        std::string error;
        if (keyCase.error) {
            // The rows' errors start at " = ", so the key goes in front: for "9" the first round
            // expects sip.media_timeout = "9" and the second sip.hold_timeout = "9". A reason that
            // named the other key would fail.
            error = std::string(key) + keyCase.error;
            keyCase.error = error.c_str();
        }
        expectOutcome(keyCase, parseSilenceTimeout(keyCase.text, key),
                      [](uint32_t seconds) { return std::to_string(seconds); });
    }
}

// Errors here leave out the key, which the test puts in front; a row that included it would never
// match. The values are 0 for off, or 10 to 86400 seconds, with 9 and 86401 just outside. Only
// whole numbers without a unit pass, so "1.5" and "60s" are refused, not rounded or trimmed.
INSTANTIATE_TEST_SUITE_P(
    Sip, SilenceTimeoutKey,
    testing::Values(KeyCase{"Off", " 0 ", "0", nullptr}, KeyCase{"Shortest", "10", "10", nullptr},
                    KeyCase{"Usual", "60", "60", nullptr}, KeyCase{"ADay", "86400", "86400", nullptr},
                    KeyCase{"TooShort", "9", nullptr,
                            " = \"9\": use 0 para desligar, ou de 10 a 86400 segundos (um dia); quem só manda RTCP "
                            "o manda a cada 5 s, e menos de 10 s encerraria sua chamada por um relatório perdido"},
                    KeyCase{"PastADay", "86401", nullptr, " = \"86401\": use 0 para desligar"},
                    KeyCase{"Negative", "-60", nullptr, " = \"-60\": use 0 para desligar"},
                    KeyCase{"WithUnit", "60s", nullptr, " = \"60s\": use 0 para desligar"},
                    KeyCase{"Fraction", "1.5", nullptr, " = \"1.5\": use 0 para desligar"},
                    KeyCase{"Huge", "99999999999999999999", nullptr,
                            " = \"99999999999999999999\": use 0 para desligar"},
                    KeyCase{"Empty", "", nullptr, " = \"\": use 0 para desligar"}),
    nameOf);

class ConcealmentKey : public testing::TestWithParam<KeyCase>
{
};

TEST_P(ConcealmentKey, ParsesOrSaysWhy)
{
    // The flag is written back as on or off, so the rows can hold text like those of the other
    // keys.
    expectOutcome(GetParam(), parseConcealment(GetParam().text),
                  [](bool concealing) { return std::string(concealing ? "on" : "off"); });
}

// Only the two words are accepted, in any case; "yes" is refused instead of being taken as on or
// falling back to off.
INSTANTIATE_TEST_SUITE_P(Sip, ConcealmentKey,
                         testing::Values(KeyCase{"On", " ON ", "on", nullptr}, KeyCase{"Off", "off", "off", nullptr},
                                         KeyCase{"Other", "yes", nullptr,
                                                 "sip.concealment = \"yes\": use on (o áudio perdido"}),
                         nameOf);

class PublicAddressKey : public testing::TestWithParam<KeyCase>
{
};

TEST_P(PublicAddressKey, ParsesOrSaysWhy)
{
    // The family is rendered apart from the text, so an address that prints correctly but has the
    // wrong v6 flag still fails.
    expectOutcome(GetParam(), parsePublicAddress(GetParam().text),
                  [](const IpAddress &address) { return std::string(address.v6 ? "v6 " : "v4 ") + address.text(); });
}

INSTANTIATE_TEST_SUITE_P(
    Sip, PublicAddressKey,
    testing::Values(
        KeyCase{"Ipv4", " 203.0.113.5 ", "v4 203.0.113.5", nullptr},
        KeyCase{"Ipv6", "2001:db8::5", "v6 2001:db8::5", nullptr},
        KeyCase{"Ipv6InBrackets", "[2001:db8::5]", "v6 2001:db8::5", nullptr},
        KeyCase{"Ipv4WithPort", "203.0.113.5:5060", nullptr, "sip.public_address = \"203.0.113.5:5060\" tem porta"},
        KeyCase{"Ipv6WithPort", "[2001:db8::5]:5060", nullptr, "tem porta: escreva só o endereço"},
        KeyCase{"Ipv4InBrackets", "[203.0.113.5]", nullptr, "não é um endereço IP"},
        KeyCase{"AfterTheBrackets", "[2001:db8::5]x", nullptr, "não é um endereço IP"},
        KeyCase{"HostName", "router.example", nullptr,
                "sip.public_address = \"router.example\" não é um endereço IP (escreva o IPv4 ou IPv6"},
        KeyCase{"Network", "203.0.113.0/24", nullptr, "não é um endereço IP"},
        KeyCase{"Empty", "", nullptr, "não é um endereço IP"},
        KeyCase{"Ipv4Wildcard", "0.0.0.0", nullptr, "sip.public_address = \"0.0.0.0\" é um endereço curinga"},
        KeyCase{"Ipv6Wildcard", "::", nullptr, "é um endereço curinga"},
        KeyCase{"MappedWildcard", "::ffff:0.0.0.0", nullptr, "é um endereço curinga"}),
    nameOf);

struct PeerCase
{
    const char *name;
    // Must be a literal IP address; the test stops at its ASSERT if it does not parse.
    const char *peer;
    bool allowed;
};

class AllowList : public testing::TestWithParam<PeerCase>
{
};

// The default list, and a LAN added to it.
TEST_P(AllowList, LetsInOnlyItsNetworks)
{
    SipSettings settings;
    settings.allow.push_back(*parseIpNetwork("192.168.10.0/23"));
    const std::optional<IpAddress> peer = parseIpAddress(GetParam().peer);
    ASSERT_TRUE(peer);
    EXPECT_EQ(settings.allows(*peer), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Sip, AllowList,
    testing::Values(PeerCase{"Loopback", "127.0.0.1", true}, PeerCase{"OtherLoopback", "127.200.3.4", true},
                    PeerCase{"Ipv6Loopback", "::1", true}, PeerCase{"MappedLoopback", "::ffff:127.0.0.1", true},
                    PeerCase{"InsideTheLan", "192.168.11.254", true}, PeerCase{"NextToTheLan", "192.168.12.1", false},
                    PeerCase{"Outside", "8.8.8.8", false}, PeerCase{"MappedOutside", "::ffff:8.8.8.8", false},
                    PeerCase{"Ipv6Outside", "2001:db8::1", false}),
    [](const testing::TestParamInfo<PeerCase> &info) { return std::string(info.param.name); });

// The SIP thread's settings are a copy of the ones read: the passwords are
// not copied with them, so they stay once in secure memory.
TEST(SipSecrets, CopiesOfTheSettingsShareTheOnePassword)
{
    SipSettings settings;
    EXPECT_EQ(settings.passwordOf("1000@pbx.example"), nullptr) << "no sip.secrets, no password";
    Passwords passwords;
    passwords.emplace("1000@pbx.example", SecretBytes::copyOf("s3cr3t-P4ss"));
    // The map is moved in, since its secrets can be moved but not copied. Behind a shared pointer
    // to const, copying the settings copies only the pointer, and no holder can change the
    // passwords under another.
    settings.passwords = std::make_shared<const Passwords>(std::move(passwords));
    const SipSettings copy = settings;
    const SecretBytes *held = copy.passwordOf("1000@pbx.example");
    ASSERT_NE(held, nullptr);
    // Compares addresses, not text: both settings must reach the same object, where a second copy
    // of the password would read the same.
    EXPECT_EQ(held, settings.passwordOf("1000@pbx.example"));
    EXPECT_EQ(held->view(), "s3cr3t-P4ss");
    EXPECT_TRUE(CRYPTO_secure_allocated(held->data()));
    // An account not in the map gives null, the same answer as having no map, so callers have one
    // case to check.
    EXPECT_EQ(copy.passwordOf("1001@pbx.example"), nullptr);
}

TEST(RtpPorts, RangeMustCarryEveryLine)
{
    // 10000-10119 is 120 ports, so 60 pairs, just enough for 60 lines; an empty string means the
    // range will do. Two ports fewer leave 59 pairs, and the reason must give both numbers.
    EXPECT_EQ(checkRtpPortsFor({10000, 10119}, 60), "");
    EXPECT_NE(checkRtpPortsFor({10000, 10117}, 60).find("dá portas para 59 chamadas, mas há 60 linhas SIP"),
              std::string::npos);
}

} // namespace
