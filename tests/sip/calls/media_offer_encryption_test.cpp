// What an offer gets as sip.media_encryption and its path say: SRTP keys
// are taken only over TLS on every hop and only when encryption is on;
// RTP/SAVP needs a key we can use; sdes-required takes nothing else. The
// path is read from the request's Via headers and the transport it came on.
// Our own offer is keyed only over TLS, and its answer must take one of our
// keys.
#include "DecodedSip.h"
#include "LibreHeaders.h"
#include "MediaOffer.h"
#include "TlsPath.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using TarvikSip::MediaEncryption;
using TarvikSip::SrtpSuite;

namespace {

// Five tables check the decisions that lead to a keyed or a plain call, each row being built into
// SDP, a SIP request or plain arguments for one function. checkOffer judges both directions: given
// only the path it weighs a caller's offer, and given our own keys as well it weighs an answer to
// them. The path it takes is text in the form firstClearHop returns, empty when TLS covered each
// hop, so the path table and the offer table meet in that string. Tests share only constants, and
// each builds its own settings and message.
constexpr char Key80[] = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
// The inline key is the same as in Key80; tag and suite differ, and by those the assertions tell
// which line was taken.
constexpr char Key32[] = "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
// A well-formed line whose suite the rows expect to be passed over: alone it counts as no key, and
// ahead of others it does not stop the search.
constexpr char UnknownSuite[] = "a=crypto:3 AES_256_CM_HMAC_SHA1_80 "
                                "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVzWVNfX19zZW1jdGwgKCkgewkyMjA7\r\n";

// Only says whether a clear hop is passed to checkOffer. It is separate from TarvikSip::Transport,
// which the last table uses by its full name.
enum class Transport { Clear, Tls };

// Written as firstClearHop writes it: transport, "de", then address and port. The refusal text in
// Tls repeats it, so the two change together.
constexpr char ClearHop[] = "UDP de 192.0.2.9:5060";

struct OfferCase
{
    // Also the suffix of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char *name;
    MediaEncryption encryption;
    Transport transport;
    const char *profile; // the m= line's
    // A std::string because some rows join several lines; their order is the caller's order of
    // preference.
    std::string keys; // a=crypto lines
    const char *refusal; // text of the 488's reason; empty when accepted
    // Left empty in an accepted row, it means that the call goes ahead with no key taken, even if
    // the offer carried one.
    std::optional<SrtpSuite> suite = std::nullopt; // the caller's key taken, when accepted
    uint32_t tag = 0;
};

// Must stay in the namespace of the row type, where GoogleTest looks it up.
void PrintTo(const OfferCase &row, std::ostream *out)
{
    *out << row.name;
}

class OfferEncryptionTest : public testing::TestWithParam<OfferCase>
{
};

// A refused row is checked for status 488 and a piece of its reason, then ends; an accepted one is
// checked for whether a key was taken, and then which.
TEST_P(OfferEncryptionTest, AcceptsOrRefusesWithTheReason)
{
    const OfferCase &row = GetParam();
    TarvikSip::SipSettings settings;
    settings.mediaEncryption = row.encryption;
    // Payload type 8 is PCMA, which the default codecs accept, so a refusal here comes from the
    // encryption rules or the profile and not from the codecs.
    const std::string offer = std::string("v=0\r\no=a 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") +
        "m=audio 40000 " + row.profile + " 8 101\r\na=rtpmap:101 telephone-event/8000\r\n" + row.keys;
    struct mbuf *body = mbuf_alloc(offer.size());
    mbuf_write_str(body, offer.c_str());
    // checkOffer reads from the current position, which the write left at the end of the text.
    body->pos = 0;
    struct sa local;
    sa_set_str(&local, "127.0.0.1", 0);

    const TarvikSip::OfferCheck checked = TarvikSip::checkOffer(settings, local, 0, body,
                                                                row.transport == Transport::Tls ? "" : ClearHop);
    // Released before the assertions, since a failed ASSERT or a refused row leaves the function
    // early.
    mem_deref(body);
    if (*row.refusal) {
        EXPECT_EQ(checked.refusal.status, 488);
        EXPECT_NE(checked.refusal.reason.find(row.refusal), std::string::npos) << checked.refusal.reason;
        return;
    }
    ASSERT_FALSE(checked.refusal) << checked.refusal.reason;
    // Checked both ways: a key taken where none was expected fails too. It is an ASSERT because
    // the dereferences below need the key to be there when the row names a suite.
    ASSERT_EQ(checked.choice.callerKey.has_value(), row.suite.has_value());
    if (row.suite) {
        EXPECT_EQ(checked.choice.callerKey->suite, *row.suite);
        EXPECT_EQ(checked.choice.callerKey->tag, row.tag);
    }
}

constexpr char Tls[] = "use TLS em todos os trechos (trecho UDP de 192.0.2.9:5060)";
constexpr char Disabled[] = "SRTP não habilitado (sip.media_encryption = none)";
// Expected for a plain offer on either path, and also over TLS when the offer has only suites we
// cannot use.
constexpr char Required[] = "sip.media_encryption = sdes-required exige SRTP";
constexpr char NoUsableKey[] = "a oferta RTP/SAVP não traz chave SRTP utilizável";

// Keys sent over a clear hop are refused in each of the three modes, even where encryption is off
// and the profile is plain. In SdesCallersOrder the lines come as tags 3, 2, 1: the unknown suite
// at 3 is skipped and 2 wins over 1, though 1 has the longer authentication tag. Under Sdes a
// plain profile with no usable key is still accepted as a plain call, while RTP/SAVP in the same
// state is refused.
INSTANTIATE_TEST_SUITE_P(
    Offers, OfferEncryptionTest,
    testing::Values(
        OfferCase{"NonePlain", MediaEncryption::None, Transport::Clear, "RTP/AVP", "", ""},
        OfferCase{"NoneKeysInTheClear", MediaEncryption::None, Transport::Clear, "RTP/AVP", Key80, Tls},
        // A phone that tries SRTP where it can gets a call in the clear.
        OfferCase{"NoneKeysOnPlainProfile", MediaEncryption::None, Transport::Tls, "RTP/AVP", Key80, ""},
        OfferCase{"NoneSecureProfile", MediaEncryption::None, Transport::Tls, "RTP/SAVP", Key80, Disabled},
        OfferCase{"SdesKeysInTheClear", MediaEncryption::Sdes, Transport::Clear, "RTP/SAVP", Key80, Tls},
        OfferCase{"SdesKeysInTheClearOnPlainProfile", MediaEncryption::Sdes, Transport::Clear, "RTP/AVP", Key80, Tls},
        OfferCase{"SdesPlainInTheClear", MediaEncryption::Sdes, Transport::Clear, "RTP/AVP", "", ""},
        OfferCase{"SdesOverTls", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVP", Key80, "",
                  SrtpSuite::AesCm128Sha1Tag80, 1},
        OfferCase{"SdesCallersOrder", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVP",
                  std::string(UnknownSuite) + Key32 + Key80, "", SrtpSuite::AesCm128Sha1Tag32, 2},
        OfferCase{"SdesKeysOnPlainProfileOverTls", MediaEncryption::Sdes, Transport::Tls, "RTP/AVP", Key80, "",
                  SrtpSuite::AesCm128Sha1Tag80, 1},
        OfferCase{"SdesOnlyUnknownSuites", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVP", UnknownSuite,
                  NoUsableKey},
        OfferCase{"SdesSecureProfileWithoutKeys", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVP", "", NoUsableKey},
        OfferCase{"SdesPlainOverTls", MediaEncryption::Sdes, Transport::Tls, "RTP/AVP", UnknownSuite, ""},
        OfferCase{"RequiredPlain", MediaEncryption::SdesRequired, Transport::Tls, "RTP/AVP", "", Required},
        OfferCase{"RequiredOnlyUnknownSuites", MediaEncryption::SdesRequired, Transport::Tls, "RTP/SAVP", UnknownSuite,
                  Required},
        OfferCase{"RequiredPlainInTheClear", MediaEncryption::SdesRequired, Transport::Clear, "RTP/AVP", "", Required},
        OfferCase{"RequiredKeysInTheClear", MediaEncryption::SdesRequired, Transport::Clear, "RTP/SAVP", Key80, Tls},
        OfferCase{"RequiredOverTls", MediaEncryption::SdesRequired, Transport::Tls, "RTP/SAVP", Key32, "",
                  SrtpSuite::AesCm128Sha1Tag32, 2},
        OfferCase{"OtherProfile", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVPF", Key80,
                  "não tem áudio em RTP/AVP nem RTP/SAVP"}),
    [](const testing::TestParamInfo<OfferCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// ---- The path of a request -----------------------------------------------

struct PathCase
{
    const char *name;
    // Stands for the socket the request came in on, and outweighs what the topmost Via claims.
    enum sip_transp arrivedOn;
    // Each header needs its own line ending, because the To header is appended straight after. One
    // header may list several hops, separated by commas.
    const char *vias; // Via header lines, the hop nearest us first
    // For the last hop the address is the message's source; for earlier hops it is the one written
    // in the Via.
    const char *clearHop; // what the reason names; empty: TLS all the way
};

void PrintTo(const PathCase &row, std::ostream *out)
{
    *out << row.name;
}

class RequestPathTest : public testing::TestWithParam<PathCase>
{
};

// Builds a whole INVITE around the Via headers, parses it, and compares the returned text exactly,
// not by a fragment.
TEST_P(RequestPathTest, NamesTheHopNearestUsThatWasNotTls)
{
    const PathCase &row = GetParam();
    const std::string request = std::string("INVITE sip:1@127.0.0.1 SIP/2.0\r\n") + row.vias +
        "To: <sip:1@127.0.0.1>\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nCall-ID: path\r\nCSeq: 1 INVITE\r\n"
        "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    const TarvikSip::LibreHandle<struct sip_msg> msg = decodedSip(request);
    ASSERT_TRUE(msg);
    // The message was parsed from text and never crossed a socket, so its transport and source are
    // filled in by hand.
    msg->tp = row.arrivedOn;
    sa_set_str(&msg->src, "127.0.0.7", 5071);
    EXPECT_EQ(TarvikSip::firstClearHop(msg.get()), row.clearHop);
}

constexpr char TlsProxy[] = "Via: SIP/2.0/TLS 127.0.0.7:5061;branch=z9hG4bK1\r\n";

// In the comma list the first two hops are TLS and the third, TCP, is named. A transport we do not
// know, such as SCTP, counts as clear, and its missing port is left out of the text. A Via that
// cannot be read counts as a clear hop as well, so a broken header cannot pass for TLS.
INSTANTIATE_TEST_SUITE_P(
    Keys, RequestPathTest,
    testing::Values(
        PathCase{
            "TlsAllTheWay", SIP_TRANSP_TLS,
            "Via: SIP/2.0/TLS 127.0.0.7:5061;branch=z9hG4bK1\r\nVia: SIP/2.0/TLS 198.51.100.4:5061;branch=z9hG4bK2\r\n",
            ""},
        // The Via is the sender's word; the socket says how it came.
        PathCase{"LastHopClearThoughItsViaSaysTls", SIP_TRANSP_UDP, TlsProxy, "UDP de 127.0.0.7:5071"},
        PathCase{"LastHopTcp", SIP_TRANSP_TCP, "Via: SIP/2.0/TCP 127.0.0.7:5071;branch=z9hG4bK1\r\n",
                 "TCP de 127.0.0.7:5071"},
        // A proxy that took the call over TLS from a phone that sent it in the clear.
        PathCase{
            "EarlierHopUdp", SIP_TRANSP_TLS,
            "Via: SIP/2.0/TLS 127.0.0.7:5061;branch=z9hG4bK1\r\nVia: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK2\r\n",
            "UDP de 192.0.2.9:5060"},
        PathCase{"EarlierHopInACommaList", SIP_TRANSP_TLS,
                 "Via: SIP/2.0/TLS 127.0.0.7:5061;branch=z9hG4bK1, SIP/2.0/TLS 198.51.100.4;branch=z9hG4bK2, "
                 "SIP/2.0/TCP 192.0.2.9:5080;branch=z9hG4bK3\r\n",
                 "TCP de 192.0.2.9:5080"},
        PathCase{"UnknownTransport", SIP_TRANSP_TLS,
                 "Via: SIP/2.0/TLS 127.0.0.7:5061;branch=z9hG4bK1\r\nVia: SIP/2.0/SCTP 192.0.2.9;branch=z9hG4bK2\r\n",
                 "SCTP de 192.0.2.9"},
        PathCase{"UnreadableVia", SIP_TRANSP_TLS,
                 "Via: SIP/2.0/TLS 127.0.0.7:5061;branch=z9hG4bK1\r\nVia: nonsense\r\n", "Via ilegível"}),
    [](const testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// ---- Where our requests in a dialog go -------------------------------------

struct RouteCase
{
    const char *name;
    // Taken with or without angle brackets; the transport is a parameter of the URI.
    const char *target; // the Record-Route or Contact value
    // The order matters: a target that names no transport goes by the first one listed.
    const char *listen; // sip.listen
    bool tls;
};

void PrintTo(const RouteCase &row, std::ostream *out)
{
    *out << row.name;
}

class DialogRouteTest : public testing::TestWithParam<RouteCase>
{
};

TEST_P(DialogRouteTest, OurKeyGoesOnlyWhereLibreSendsOverTls)
{
    const RouteCase &row = GetParam();
    TarvikSip::SipSettings settings;
    const auto listen = TarvikSip::parseListen(row.listen);
    // An ASSERT, because the value may be read only after a successful parse.
    ASSERT_TRUE(listen.ok());
    settings.listen = listen.value();
    struct pl target;
    // The pl only points into the row's text and copies nothing; the row outlives the call.
    pl_set_str(&target, row.target);
    EXPECT_EQ(TarvikSip::sendsOverTls(target, settings), row.tls);
}

// UDP comes first on purpose, so that a target with no transport parameter is expected to go in
// the clear although TLS is also available.
constexpr char UdpAndTls[] = "udp:127.0.0.1:5060, tls:127.0.0.1:5061";

// The same target without a transport gives false with UdpAndTls and true when TLS is the only
// listener. The unreadable target is tried with TLS alone, where a fallback to the default
// transport would give true; false is expected, so no key goes where the route is unknown.
INSTANTIATE_TEST_SUITE_P(
    Keys, DialogRouteTest,
    testing::Values(RouteCase{"ContactOverTls", "<sip:a@127.0.0.7:5071;transport=tls>", UdpAndTls, true},
                    RouteCase{"TransportInCapitals", "<sip:a@127.0.0.7:5071;transport=TLS>", UdpAndTls, true},
                    RouteCase{"ContactOverUdp", "<sip:a@127.0.0.7:5071;transport=udp>", UdpAndTls, false},
                    RouteCase{"ContactOverTcp", "sip:a@127.0.0.7:5071;transport=tcp", UdpAndTls, false},
                    // libre takes the first transport it has: UDP here.
                    RouteCase{"NoTransportNamed", "<sip:a@127.0.0.7:5071>", UdpAndTls, false},
                    RouteCase{"NoTransportNamedAndOnlyTls", "<sip:a@127.0.0.7:5071>", "tls:127.0.0.1:5061", true},
                    RouteCase{"RecordRouteOverTls", "<sip:127.0.0.8:5061;lr;transport=tls>", UdpAndTls, true},
                    RouteCase{"Unreadable", "<<>>", "tls:127.0.0.1:5061", false}),
    [](const testing::TestParamInfo<RouteCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// ---- The answer to our keyed offer -----------------------------------------

struct AnswerCase
{
    const char *name;
    MediaEncryption encryption;
    Transport transport;
    const char *profile;
    // Several lines may be joined here, and the first usable one decides.
    std::string keys; // the answer's a=crypto lines
    const char *refusal; // empty when taken
    // Accepted rows must set 1 or 2, since the test uses tag - 1 as an index into our keys; the 0
    // is only for refused rows.
    uint32_t tag = 0; // the key of ours it takes
};

void PrintTo(const AnswerCase &row, std::ostream *out)
{
    *out << row.name;
}

class AnswerEncryptionTest : public testing::TestWithParam<AnswerCase>
{
};

// Plays the other side's answer to an offer with two keys, and expects both the tag and the suite
// to match one of them.
TEST_P(AnswerEncryptionTest, TakesOnlyAKeyAtATagAndSuiteWeOffered)
{
    const AnswerCase &row = GetParam();
    TarvikSip::SipSettings settings;
    settings.mediaEncryption = row.encryption;
    // Our offer: tag 1 for the 80-bit tag, tag 2 for the 32-bit one.
    const std::vector<TarvikSip::SdesKey> ours{{1, SrtpSuite::AesCm128Sha1Tag80, {}},
                                               {2, SrtpSuite::AesCm128Sha1Tag32, {}}};
    const std::string answer =
        "v=0\r\no=b 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 " +
        std::string(row.profile) + " 8\r\n" + row.keys;
    struct mbuf *body = mbuf_alloc(answer.size());
    mbuf_write_str(body, answer.c_str());
    body->pos = 0;
    struct sa local;
    sa_set_str(&local, "127.0.0.1", 0);

    // Passing our keys is what makes this an answer: under Sdes a plain reply over TLS is now
    // refused, while a plain offer from a caller is accepted.
    const TarvikSip::OfferCheck checked = TarvikSip::checkOffer(settings, local, 0, body,
                                                                row.transport == Transport::Tls ? "" : ClearHop, ours);
    mem_deref(body);
    if (*row.refusal) {
        EXPECT_EQ(checked.refusal.status, 488);
        EXPECT_NE(checked.refusal.reason.find(row.refusal), std::string::npos) << checked.refusal.reason;
        return;
    }
    ASSERT_FALSE(checked.refusal) << checked.refusal.reason;
    // Required of each accepted row: having offered keys, we have no plain call to fall back to.
    ASSERT_TRUE(checked.choice.callerKey.has_value());
    EXPECT_EQ(checked.choice.callerKey->tag, row.tag);
    // Tag 2, for example, looks up ours[1], the suite with the 32-bit tag.
    EXPECT_EQ(checked.choice.callerKey->suite, ours[row.tag - 1].suite);
}

// The tag repeats the line of our offer being accepted, while the inline key is the answering
// side's own.
constexpr char Answer80[] = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
constexpr char Answer32[] = "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
// Our tag 1 is the 80-bit suite: the same tag with the other suite is no line of ours.
constexpr char SuiteSwapped[] =
    "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
// The suite is one we offered, so only the tag can cause the refusal.
constexpr char TagNotOffered[] =
    "a=crypto:7 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
// Also expected for a suite we do not know, where a caller's offer would be refused for having no
// usable key.
constexpr char NotOurs[] = "a resposta escolheu uma chave SRTP que não oferecemos";
constexpr char Keyless[] = "a resposta não traz chave SRTP, e oferecemos só RTP/SAVP";

// KeyInTheClear answers with a tag and suite that do match ours and is still refused for its path.
// KeylessUnderRequired expects the answer's own reason, not the one a caller's plain offer gets
// under sdes-required.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerEncryptionTest,
    testing::Values(
        AnswerCase{"Takes80", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVP", Answer80, "", 1},
        AnswerCase{"Takes32", MediaEncryption::SdesRequired, Transport::Tls, "RTP/SAVP", Answer32, "", 2},
        AnswerCase{"SuiteSwappedOnOurTag", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVP", SuiteSwapped, NotOurs},
        AnswerCase{"TagNotOffered", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVP", TagNotOffered, NotOurs},
        AnswerCase{"SuiteNotOffered", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVP", UnknownSuite, NotOurs},
        // The first usable key decides: one of ours after a stranger's is not looked for.
        AnswerCase{"StrangerFirst", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVP",
                   std::string(TagNotOffered) + Answer80, NotOurs},
        AnswerCase{"KeylessUnderSdes", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVP", "", Keyless},
        AnswerCase{"PlainUnderSdes", MediaEncryption::Sdes, Transport::Tls, "RTP/AVP", "", Keyless},
        AnswerCase{"KeylessUnderRequired", MediaEncryption::SdesRequired, Transport::Tls, "RTP/SAVP", "", Keyless},
        AnswerCase{"KeyInTheClear", MediaEncryption::Sdes, Transport::Clear, "RTP/SAVP", Answer80, Tls}),
    [](const testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// ---- What our own offer carries --------------------------------------------

struct OurOfferCase
{
    const char *name;
    MediaEncryption encryption;
    // The full name is needed: the plain Transport of this file has neither Udp nor Tcp.
    TarvikSip::Transport firstHop;
    // False with no refusal means the call goes out with a plain offer.
    bool keyed;
    const char *refusal; // empty when the call may go
};

void PrintTo(const OurOfferCase &row, std::ostream *out)
{
    *out << row.name;
}

class OurOfferTest : public testing::TestWithParam<OurOfferCase>
{
};

// Takes no SDP at all: the mode and the first hop's transport alone decide.
TEST_P(OurOfferTest, KeysOnlyOverTls)
{
    const OurOfferCase &row = GetParam();
    const TarvikSip::OurOffer offer = TarvikSip::ourOffer(row.encryption, row.firstHop);
    EXPECT_EQ(offer.keyed, row.keyed);
    // An empty expectation needs its own comparison, because searching for an empty text succeeds
    // in any reason.
    if (*row.refusal)
        EXPECT_NE(offer.refusal.find(row.refusal), std::string::npos) << offer.refusal;
    else
        EXPECT_EQ(offer.refusal, "");
}

using TarvikSip::Transport::Tcp;
using TarvikSip::Transport::Udp;
// The name Tls is already taken here by the expected refusal text, so this value cannot be brought
// in by a using declaration like the other two.
constexpr TarvikSip::Transport OverTls = TarvikSip::Transport::Tls;

// Over UDP or TCP, Sdes quietly drops to a plain offer, while SdesRequired stops the call and
// names the transport it would have used. With None even a TLS hop gets no key.
INSTANTIATE_TEST_SUITE_P(
    Calls, OurOfferTest,
    testing::Values(OurOfferCase{"NoneOverUdp", MediaEncryption::None, Udp, false, ""},
                    OurOfferCase{"NoneOverTls", MediaEncryption::None, OverTls, false, ""},
                    OurOfferCase{"SdesOverUdp", MediaEncryption::Sdes, Udp, false, ""},
                    OurOfferCase{"SdesOverTcp", MediaEncryption::Sdes, Tcp, false, ""},
                    OurOfferCase{"SdesOverTls", MediaEncryption::Sdes, OverTls, true, ""},
                    OurOfferCase{"RequiredOverUdp", MediaEncryption::SdesRequired, Udp, false, "iria por udp"},
                    OurOfferCase{"RequiredOverTcp", MediaEncryption::SdesRequired, Tcp, false, "iria por tcp"},
                    OurOfferCase{"RequiredOverTls", MediaEncryption::SdesRequired, OverTls, true, ""}),
    [](const testing::TestParamInfo<OurOfferCase> &info) { return std::string(info.param.name); });

} // namespace
