// What the SIP lines are configured with, and the parsers for the keys of the
// board's configuration file that set it. Each parser takes the text after
// "key =" and gives a value, or what is wrong in Portuguese; the board's
// configuration parser adds the file and the line.
#pragma once

#include "CodecFacts.h"
#include "DigestAlgorithm.h"
#include "GuardedFile.h"
#include "IpNetwork.h"
#include "Result.h"
#include "SecretBytes.h"
#include "SipUri.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TarvikSip {

struct SocketAddress
{
    IpAddress ip;
    uint16_t port = 0;

    // 127.0.0.1:5060, or [::1]:5060 for IPv6.
    std::string text() const;
};

// One address the SIP lines listen on, with its transport.
struct ListenAddress
{
    Transport transport = Transport::Udp;
    SocketAddress address;

    // udp:127.0.0.1:5060
    std::string text() const;
};

// RFC 4568 SDES keys for SRTP: offered and accepted only over TLS.
enum class MediaEncryption {
    None, // plain RTP; an offer with keys is refused
    Sdes, // SRTP when the caller offers keys over TLS, plain RTP otherwise
    SdesRequired, // SRTP or nothing
};

// A SIP card that registers its lines at a registrar, as a trunk does.
struct CardRegistration
{
    int card = 0;
    SipUri registrar; // card.N.register: the account and where it registers
    int configLine = 0; // where the file sets it
    std::vector<int> ports; // the card's, lowest first: calls to the registered user hunt among them
    // card.N.digest: the only algorithm answered for this card, so that
    // nobody on the path can talk it down to a weaker one; none: the
    // strongest offered.
    std::optional<DigestAlgorithm> digest;
};

// How a SIP card's calls out are made: card.N.dial_prefix, card.N.caller_id.
struct CardDialing
{
    std::string prefix; // put before a dialled number
    std::string callerId; // the From user of the card's calls; empty: its registered user, else its port
};

// PEM text of a certificate with its private key, read from a guarded file.
struct TlsIdentity
{
    std::string path;
    SecretBytes pem;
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
    std::vector<ListenAddress> listen{{Transport::Udp, {*parseIpAddress("127.0.0.1"), 5060}}};
    // Enough for the largest board, 16 cards of 30 lines.
    PortRange rtpPorts{10000, 10959};
    std::vector<IpNetwork> allow{*parseIpNetwork("127.0.0.0/8"), *parseIpNetwork("::1/128")};
    // In order of preference.
    std::vector<Codec> codecs{Codec::Opus, Codec::G722, Codec::Pcma, Codec::Pcmu};
    MediaEncryption mediaEncryption = MediaEncryption::None;
    std::vector<CardRegistration> registrations; // by card, in order
    std::optional<SipUri> outboundProxy; // where registrations are sent, when set
    std::map<int, CardDialing> dialing; // by card; a card without its keys dials as written
    // sip.dial_timeout: a call of ours unanswered for this long is given up.
    uint32_t dialTimeoutSeconds = 45;
    // sip.public_address: the address a router forwards to us, for a router
    // with static port forwarding; none: learnt from the registrar's
    // received/rport.
    std::optional<IpAddress> publicAddress;
    // sip.keepalive: seconds between keep-alives to the registrar in use, to
    // hold a router's mapping open and notice a server that went away; 0:
    // none.
    uint32_t keepaliveSeconds = 20;
    // sip.media_timeout: an established call from which neither RTP nor RTCP
    // has come for this long ends, as a caller that went away without a BYE
    // would otherwise hold its line for ever; sip.hold_timeout instead while
    // we do not hear the caller (it holds). 0: never.
    uint32_t mediaTimeoutSeconds = 60;
    uint32_t holdTimeoutSeconds = 3600;
    // How long a server may leave a REGISTER or a keep-alive unanswered
    // before the next server is tried or the link counts as lost: libre has
    // resent a UDP request four times by then. No configuration key sets
    // it.
    uint32_t serverAnswerMs = 8'000;
    // The secrets are shared, not copied, by the copies of the settings.
    // Never shown, logged or traced.
    std::shared_ptr<const Passwords> passwords; // sip.secrets; null without it
    // sip.tls_certificate. Needed only until OpenSSL holds the key: the SIP
    // thread's settings drop it then.
    std::shared_ptr<const TlsIdentity> tlsIdentity;
    // sip.tls_ca: PEM of the authorities that vouch for registrars and
    // proxies; empty, the system's.
    std::string tlsAuthorities;
    // TCP and TLS connections callers may hold open at once: in all, and from
    // one address. A PBX carries all its calls over one or two; a phone
    // holds one.
    int maxConnections = 256;
    int maxConnectionsPerAddress = 32;
    // sip.max_requests_per_address: SIP requests a second (UDP datagrams that
    // are requests) from any one address inside sip.allow; past it they are
    // dropped unread, so that one flooding address cannot take the board from
    // the others. A second's worth may come at once. The largest board (16
    // cards of 30 lines) brought up at once by one PBX takes 480 INVITEs and
    // 480 ACKs, with some resent, and a monitor may probe with thousands of
    // OPTIONS a second, all answered without a transaction; 5,000 such
    // answers cost a few percent of a core. 0: no limit.
    uint32_t maxRequestsPerAddress = 5000;
    // How long such a connection may go without a complete request: the
    // first one, the TLS handshake included, and then between two. No
    // configuration key sets these; tests shorten them.
    uint64_t firstRequestMs = 5'000;
    uint64_t connectionIdleMs = 120'000;
    // sip.cdr: the file every call's record is appended to (CdrFile); empty:
    // none is kept. Read by the board's side, not the SIP thread.
    std::string cdrPath;
    // No configuration key sets this: it is the SIP load benchmark's
    // baseline. Each line sends every audio packet straight back as it
    // arrives, with no jitter buffer, codec or room mixing.
    bool echoMedia = false;
    // Lost audio is made up by each codec's concealment; off, it is silence.
    bool concealment = true;

    bool allows(const IpAddress &peer) const;
    // sip.secrets' password of USER@DOMAIN; null when it has none.
    const SecretBytes *passwordOf(const std::string &account) const;
    bool listensOn(Transport transport) const;
    // The port we listen on for a transport: what a router forwards to us.
    uint16_t listenPort(Transport transport) const;
};

// sip.listen = [udp:|tcp:|tls:]ADDRESS:PORT[, ...], with IPv6 in brackets;
// without a transport, UDP.
TarvikBoard::Result<std::vector<ListenAddress>> parseListen(std::string_view text);
// "udp:127.0.0.1:5060, tls:0.0.0.0:5061".
std::string listenText(const std::vector<ListenAddress> &listen);
// The hosts we dial: registrars and the outbound proxy.
std::vector<std::string> dialledNames(const SipSettings &settings);
// sip.media_encryption = none | sdes | sdes-required
TarvikBoard::Result<MediaEncryption> parseMediaEncryption(std::string_view text);
// "none", "sdes", "sdes-required".
const char *mediaEncryptionName(MediaEncryption encryption);
// sip.rtp_ports = FIRST-LAST, at least one even-odd pair from 1024 up.
TarvikBoard::Result<PortRange> parseRtpPorts(std::string_view text);
// sip.allow = NETWORK[, NETWORK...] in CIDR.
TarvikBoard::Result<std::vector<IpNetwork>> parseAllow(std::string_view text);
// sip.concealment = on or off.
TarvikBoard::Result<bool> parseConcealment(std::string_view text);
// sip.codecs = opus, G722, PCMA, PCMU (any of them) in order of preference,
// each at most once.
TarvikBoard::Result<std::vector<Codec>> parseCodecs(std::string_view text);
// sip.max_connections and sip.max_connections_per_address: a count from 1 to
// MaxConnectionLimit; key names the key in the reason.
TarvikBoard::Result<int> parseConnectionLimit(std::string_view text, const char *key);
constexpr int MaxConnectionLimit = 4096;
// sip.max_requests_per_address = REQUESTS a second: 0 for no limit, else
// MinRequestsPerAddress to MaxRequestsPerAddress.
TarvikBoard::Result<uint32_t> parseRequestsPerAddress(std::string_view text);
constexpr uint32_t MinRequestsPerAddress = 20;
constexpr uint32_t MaxRequestsPerAddress = 100000;
// card.N.digest = sha-256 | md5, in any case; key names the key in the reason.
TarvikBoard::Result<DigestAlgorithm> parseDigest(std::string_view text, const char *key);
// sip.keepalive = SECONDS: 0 for none, else MinKeepaliveSeconds to
// MaxKeepaliveSeconds.
TarvikBoard::Result<uint32_t> parseKeepalive(std::string_view text);
constexpr uint32_t MinKeepaliveSeconds = 5;
constexpr uint32_t MaxKeepaliveSeconds = 3600;
// sip.media_timeout and sip.hold_timeout = SECONDS: 0 for none, else
// MinSilenceSeconds to MaxSilenceSeconds; key names the key in the reason.
TarvikBoard::Result<uint32_t> parseSilenceTimeout(std::string_view text, const char *key);
constexpr uint32_t MinSilenceSeconds = 10;
constexpr uint32_t MaxSilenceSeconds = 86400;
// card.N.dial_prefix = DIGITS: 0-9, * and #, with an optional leading +.
TarvikBoard::Result<std::string> parseDialPrefix(std::string_view text, const char *key);
// card.N.caller_id = USER: letters, digits and - _ . ! ~ + (a SIP user that
// needs no escaping).
TarvikBoard::Result<std::string> parseCallerId(std::string_view text, const char *key);
// sip.dial_timeout = SECONDS, MinDialSeconds to MaxDialSeconds.
TarvikBoard::Result<uint32_t> parseDialTimeout(std::string_view text);
constexpr uint32_t MinDialSeconds = 5;
constexpr uint32_t MaxDialSeconds = 600;
// sip.public_address = ADDRESS: IPv4, or IPv6 with or without brackets; no
// port, no wildcard.
TarvikBoard::Result<IpAddress> parsePublicAddress(std::string_view text);

// Empty, or why the RTP range cannot carry a call on every SIP line at once.
std::string checkRtpPortsFor(const PortRange &range, int lineCount);

} // namespace TarvikSip
