// A board's file with SIP cards: which ports are SIP lines, and each sip.*
// setting read into the lines' settings or refused with the file and the line,
// an unknown sip. key as well.
#include "BoardConfig.h"
#include "SipBoardConfig.h"

#include <gtest/gtest.h>

using namespace TarvikSip;
using TarvikBoard::BoardConfig;
using TarvikBoard::Result;

namespace {

// Stands as a label: parseConfig gets the text itself from each test, along with this name. The
// refusal cases then look for the name in the reason, so the path need not exist on the machine
// that runs the tests.
const QString ConfName = QStringLiteral("/etc/tarvik/tarvik.conf");

// For texts that must parse. The helper returns a value, so it can't use ASSERT, which returns
// from a void function. A failed parse is recorded by EXPECT and the calling test goes on with a
// default BoardConfig, so the first failure reported is the one to read.
BoardConfig parsed(const QByteArray &text)
{
    // The prefix makes the board's parser keep the sip. keys for sipSettings instead of refusing
    // them as unknown.
    const Result<BoardConfig> config = TarvikBoard::parseConfig(text, ConfName, SipKeyPrefix);
    EXPECT_TRUE(config.ok()) << config.reason().toStdString();
    return config.ok() ? config.value() : BoardConfig();
}

TEST(SipBoardConfig, SipCardsGiveTheirPortsAndDefaultsStand)
{
    // Ports are numbered across the cards from 1: with two per card, card 1 has ports 1 and 2,
    // card 2 has 3 and 4, card 3 has 5 and 6. Cards 1 and 3 name no type and so are not SIP, which
    // leaves 3 and 4. The upper-case SIP shows that the type is read without regard to case.
    const BoardConfig config = parsed("cards = 3\nports_per_card = 2\ncard.2.type = SIP\n");
    EXPECT_EQ(sipPorts(config), (std::vector<int>{3, 4}));
    const Result<SipSettings> settings = sipSettings(config);
    ASSERT_TRUE(settings.ok()) << settings.reason().toStdString();
    EXPECT_EQ(TarvikSip::listenText(settings->listen), "udp:127.0.0.1:5060");
    // Compared with a default-built SipSettings, so a new default range needs no change here,
    // while the listen address above is pinned as text.
    EXPECT_EQ(settings->rtpPorts.text(), SipSettings().rtpPorts.text());
}

TEST(SipBoardConfig, EveryKeyIsRead)
{
    // Where the next test pins a default, the value here differs from it: keepalive 0 against 20,
    // media timeout 0 against 60, hold timeout 600 against 3600, dial timeout 30 against 45,
    // requests 2000 against 5000. A key that was accepted but not stored would therefore fail
    // here.
    const Result<SipSettings> settings = sipSettings(parsed("card.1.type = sip\n"
                                                            "sip.listen = 127.0.0.1:5094\n"
                                                            "sip.rtp_ports = 20000-20119\n"
                                                            "sip.allow = 10.1.0.0/16\n"
                                                            "sip.codecs = PCMU\n"
                                                            "sip.max_connections = 40\n"
                                                            "sip.max_connections_per_address = 4\n"
                                                            "sip.max_requests_per_address = 2000\n"
                                                            "sip.keepalive = 0\n"
                                                            "sip.public_address = 2001:db8::7\n"
                                                            "sip.media_timeout = 0\n"
                                                            "sip.hold_timeout = 600\n"
                                                            "sip.dial_timeout = 30\n"
                                                            "card.1.dial_prefix = +55\n"
                                                            "card.1.caller_id = 1133334444\n"));
    ASSERT_TRUE(settings.ok()) << settings.reason().toStdString();
    // The file gives no transport, and the address is read as UDP.
    EXPECT_EQ(TarvikSip::listenText(settings->listen), "udp:127.0.0.1:5094");
    EXPECT_EQ(settings->rtpPorts.text(), "20000-20119");
    // Must stop the test when the size is wrong, since the next line indexes the first element.
    ASSERT_EQ(settings->allow.size(), 1u);
    EXPECT_EQ(settings->allow[0].text(), "10.1.0.0/16");
    EXPECT_EQ(settings->codecs, std::vector<Codec>{Codec::Pcmu});
    EXPECT_EQ(settings->maxConnections, 40);
    EXPECT_EQ(settings->maxConnectionsPerAddress, 4);
    EXPECT_EQ(settings->maxRequestsPerAddress, 2000u);
    // Zero is a setting of its own, meaning off. It must arrive as 0 and neither fall back to the
    // default nor be refused by the lower limit of 5 seconds.
    EXPECT_EQ(settings->keepaliveSeconds, 0u);
    ASSERT_TRUE(settings->publicAddress.has_value());
    EXPECT_EQ(settings->publicAddress->text(), "2001:db8::7");
    EXPECT_EQ(settings->mediaTimeoutSeconds, 0u);
    EXPECT_EQ(settings->holdTimeoutSeconds, 600u);
    EXPECT_EQ(settings->dialTimeoutSeconds, 30u);
    // The dialing settings are keyed by card number, not by port or position. The count is
    // asserted first because at() throws for a missing key.
    ASSERT_EQ(settings->dialing.count(1), 1u);
    EXPECT_EQ(settings->dialing.at(1).prefix, "+55");
    EXPECT_EQ(settings->dialing.at(1).callerId, "1133334444");
}

// Each registering card has its own card.N.digest, or none: the strongest
// offered.
TEST(SipBoardConfig, DigestIsReadPerRegisteringCard)
{
    // The register lines come in the order 3, 1, 2, and the digest of card 3 stands before its
    // register line. The results must still be in card order with each digest on its own card, so
    // neither order in the file may matter. The digest names are given in both upper and lower
    // case.
    const Result<SipSettings> settings = sipSettings(parsed("cards = 3\n"
                                                            "card.1.type = sip\ncard.2.type = sip\ncard.3.type = sip\n"
                                                            "card.3.digest = SHA-256\n"
                                                            "card.3.register = sip:300@pbx.example\n"
                                                            "card.1.register = sip:100@pbx.example\n"
                                                            "card.2.register = sip:200@pbx.example\n"
                                                            "card.2.digest = md5\n"));
    ASSERT_TRUE(settings.ok()) << settings.reason().toStdString();
    ASSERT_EQ(settings->registrations.size(), 3u);
    // Index 0 is card 1, which has no digest line, so the choice stays empty instead of being
    // filled with some algorithm.
    EXPECT_EQ(settings->registrations[0].digest, std::nullopt);
    EXPECT_EQ(settings->registrations[1].digest, DigestAlgorithm::Md5);
    EXPECT_EQ(settings->registrations[2].digest, DigestAlgorithm::Sha256);
    // These defaults are pinned as numbers, so changing one in SipSettings means changing it here
    // too.
    EXPECT_EQ(settings->keepaliveSeconds, 20u) << "the default stands";
    EXPECT_EQ(settings->mediaTimeoutSeconds, 60u) << "the default stands";
    EXPECT_EQ(settings->holdTimeoutSeconds, 3600u) << "the default stands";
    EXPECT_EQ(settings->maxRequestsPerAddress, 5000u) << "the default stands";
    EXPECT_EQ(settings->dialTimeoutSeconds, 45u) << "the default stands";
    EXPECT_FALSE(settings->publicAddress.has_value());
}

// One refused text and what its error must say. The two stages of reading share this form, so a
// case does not tell which of them refuses.
struct BadSetting
{
    // Becomes part of the test's name, so it must be unique in the list and hold just letters,
    // digits and underscores.
    const char *name;
    QByteArray text;
    // Counted from 1, blank lines included. For a repeated key it is the later line, and for a
    // setting that lacks a companion, such as a tls: address without a certificate, the line of
    // the setting that needs it.
    int line;
    // A piece of the reason in UTF-8, not the whole message.
    const char *what;
};

class SipBoardConfigRefuses : public testing::TestWithParam<BadSetting>
{
};

TEST_P(SipBoardConfigRefuses, NamingFileAndLine)
{
    const BadSetting &c = GetParam();
    // Calls the parser directly, because parsed() would count a refusal at this stage as a test
    // failure.
    const Result<BoardConfig> config = TarvikBoard::parseConfig(c.text, ConfName, SipKeyPrefix);
    // Either stage may refuse: the board's parser first, and sipSettings when the parser accepts
    // the text. The dereference is reached just when config is ok.
    const QString reason = config.ok() ? sipSettings(*config).reason() : config.reason();
    EXPECT_TRUE(reason.contains(ConfName)) << reason.toStdString();
    EXPECT_TRUE(reason.contains(QStringLiteral("linha %1:").arg(c.line))) << reason.toStdString();
    EXPECT_TRUE(reason.contains(QString::fromUtf8(c.what))) << reason.toStdString();
    // Checked for each case, though it matters where the text holds this password. In
    // "sip:a:p@x;s3cr3t@proxy" the password itself has an @, so masking must run to the last one:
    // stopping at the first would leave "x;s3cr3t@proxy" in the message.
    EXPECT_FALSE(reason.contains(QStringLiteral("s3cr3t"))) << reason.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Files, SipBoardConfigRefuses,
    testing::Values(
        BadSetting{"UnknownSipKey", "card.1.type = sip\nsip.proxy = x\n", 2,
                   "chave desconhecida \"sip.proxy\" (use sip.listen, sip.rtp_ports, sip.allow, sip.codecs, "
                   "sip.media_encryption, sip.outbound_proxy, sip.secrets, sip.tls_certificate, sip.tls_ca, "
                   "sip.max_connections, sip.max_connections_per_address, sip.max_requests_per_address, sip.keepalive, "
                   "sip.public_address, "
                   "sip.cdr, sip.concealment, sip.media_timeout, sip.hold_timeout ou sip.dial_timeout)"},
        BadSetting{"FirstUnknownSipKeyInTheFile", "card.1.type = sip\nsip.zz = 1\nsip.aa = 2\n", 2, "\"sip.zz\""},
        BadSetting{"RepeatedKey", "sip.codecs = PCMA\nsip.codecs = PCMU\n", 2, "repetida"},
        BadSetting{"UnknownCardType", "card.1.type = voip\n", 1, "use e1, fxo ou sip"},
        BadSetting{"BadListen", "card.1.type = sip\n\nsip.listen = localhost\n", 3, "sip.listen"},
        BadSetting{"BadRtpPorts", "card.1.type = sip\nsip.rtp_ports = 9-3\n", 2, "sip.rtp_ports"},
        BadSetting{"BadAllow", "card.1.type = sip\nsip.allow = 10.0.0.0/33\n", 2, "sip.allow"},
        BadSetting{"BadCodec", "card.1.type = sip\nsip.codecs = G729\n", 2, "sip.codecs"},
        BadSetting{"BadMediaEncryption", "card.1.type = sip\nsip.media_encryption = zrtp\n", 2,
                   "use none, sdes ou sdes-required"},
        BadSetting{"BadOutboundProxy", "card.1.type = sip\nsip.outbound_proxy = proxy.example\n", 2,
                   "sip.outbound_proxy"},
        BadSetting{"UnknownCardKey", "card.1.type = sip\ncard.1.number = 5\n", 2,
                   "chave desconhecida \"card.1.number\" (use card.N.type, card.N.register, card.N.digest, "
                   "card.N.dial_prefix ou card.N.caller_id"},
        BadSetting{"BadDialPrefix", "card.1.type = sip\ncard.1.dial_prefix = 0-21\n", 2,
                   "card.1.dial_prefix = \"0-21\": use só dígitos, * e #"},
        BadSetting{"BadCallerId", "card.1.type = sip\ncard.1.caller_id = <sip:x@y>\n", 2,
                   "card.1.caller_id = \"<sip:x@y>\": use letras, dígitos"},
        BadSetting{"DialPrefixOfAnE1Card", "cards = 2\ncard.2.type = sip\ncard.1.dial_prefix = 0\n", 3,
                   "a placa 1 não é SIP"},
        BadSetting{"BadDialTimeout", "card.1.type = sip\nsip.dial_timeout = 2\n", 2,
                   "sip.dial_timeout = \"2\": use de 5 a 600 segundos"},
        BadSetting{"BadKeepalive", "card.1.type = sip\nsip.keepalive = 2\n", 2,
                   "sip.keepalive = \"2\": use 0 para desligar, ou de 5 a 3600 segundos"},
        BadSetting{"BadMediaTimeout", "card.1.type = sip\nsip.media_timeout = 5\n", 2,
                   "sip.media_timeout = \"5\": use 0 para desligar, ou de 10 a 86400 segundos"},
        BadSetting{"BadRequestsPerAddress", "card.1.type = sip\nsip.max_requests_per_address = 5\n", 2,
                   "sip.max_requests_per_address = \"5\": use 0 para não limitar, ou de 20 a 100000 pedidos por "
                   "segundo"},
        BadSetting{"BadHoldTimeout", "card.1.type = sip\n\nsip.hold_timeout = 1h\n", 3,
                   "sip.hold_timeout = \"1h\": use 0 para desligar"},
        BadSetting{"BadPublicAddress", "card.1.type = sip\nsip.public_address = 203.0.113.5:5060\n", 2,
                   "sip.public_address = \"203.0.113.5:5060\" tem porta"},
        BadSetting{"UnknownDigest", "card.1.type = sip\ncard.1.register = sip:a@b\ncard.1.digest = sha-1\n", 3,
                   "card.1.digest = \"sha-1\" é desconhecido (use sha-256 ou md5)"},
        BadSetting{"DigestWithoutRegister",
                   "cards = 2\ncard.2.type = sip\ncard.1.type = sip\n"
                   "card.1.register = sip:a@b\n\ncard.2.digest = sha-256\n",
                   6, "card.2.digest sem card.2.register"},
        BadSetting{"DigestOfAnE1Card", "cards = 2\ncard.2.type = sip\ncard.1.digest = sha-256\n", 3,
                   "a placa 1 não é SIP"},
        BadSetting{"DigestTwice",
                   "card.1.type = sip\ncard.1.register = sip:a@b\ncard.1.digest = md5\n"
                   "card.01.digest = sha-256\n",
                   4, "card.1.digest repetida (já definida na linha 3)"},
        BadSetting{"PasswordInTheRegisterUri", "card.1.type = sip\ncard.1.register = sip:a:s3cr3t@pbx.example\n", 2,
                   "card.1.register = \"sip:a:…@pbx.example\" tem uma senha no URI"},
        BadSetting{"PasswordInTheOutboundProxy", "card.1.type = sip\nsip.outbound_proxy = sip:a:p@x;s3cr3t@proxy\n", 2,
                   "sip.outbound_proxy = \"sip:a:…@proxy\" tem uma senha no URI"},
        BadSetting{"RegisterOfAMissingCard", "card.1.type = sip\ncard.3.register = sip:a@b\n", 2,
                   "a placa 3 não existe"},
        BadSetting{"RegisterOfAnE1Card", "cards = 2\ncard.2.type = sip\ncard.1.register = sip:a@b\n", 3,
                   "a placa 1 não é SIP"},
        BadSetting{"RegisterWithoutUser", "card.1.type = sip\ncard.1.register = sip:pbx.example\n", 2,
                   "falta o usuário"},
        BadSetting{"RegisterOverAnUnknownTransport",
                   "card.1.type = sip\ncard.1.register = sip:a@pbx.example;transport=sctp\n", 2,
                   "transporte \"sctp\" desconhecido"},
        BadSetting{"RegisterTwice", "card.1.type = sip\ncard.1.register = sip:a@b\ncard.01.register = sip:c@d\n", 3,
                   "repetida"},
        BadSetting{"RegisterOverTlsWithoutTlsListen",
                   "card.1.type = sip\ncard.1.register = sip:a@pbx.example;transport=tls\n", 2,
                   "sip.listen não tem um endereço tls: (acrescente, por exemplo, tls:127.0.0.1:5061)"},
        BadSetting{"TlsListenWithoutCertificate", "card.1.type = sip\nsip.listen = tls:127.0.0.1:5061\n", 2,
                   "falta sip.tls_certificate"},
        BadSetting{"MissingSecretsFile", "card.1.type = sip\nsip.secrets = /nonexistent/secrets\n", 2,
                   "não foi possível abrir o arquivo \"/nonexistent/secrets\""},
        BadSetting{"TooFewRtpPorts", "card.1.type = sip\nsip.rtp_ports = 20000-20009\n", 2, "sip.rtp_ports"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
