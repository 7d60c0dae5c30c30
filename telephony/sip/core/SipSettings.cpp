/*
 * Turns the text of the sip.* settings into checked values, and answers questions about the
 * result. A parser gives either a typed value or a failure in Portuguese that quotes the text at
 * fault; a list is taken whole or refused at its first bad item. Numbers go through parsePort,
 * which leaves the range to its caller. A listen address passes from parseListen through
 * parseListenAddress to parseSocketAddress, and the reason for a failure travels back up. The
 * parsers keep no state between calls; checkRtpPortsFor stands apart from them because it also
 * needs the number of lines.
 */
#include "SipSettings.h"

#include "AsciiCase.h"
#include "ShownText.h"
#include "Trimmed.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace TarvikSip {

namespace {

using TarvikBoard::fail;
using TarvikBoard::quoted;

// Ports below 1024 are privileged on Unix systems.
constexpr int MinRtpPort = 1024;

// Digits only: no sign, no spaces, nothing after.
std::optional<long> parsePort(std::string_view text)
{
    // Wider than a port, so that 70000 reaches the caller's range check as 70000. Counts and
    // seconds are read through here too.
    long value = 0;
    const char *end = text.data() + text.size();
    // from_chars takes a minus sign but no plus sign or leading space, which is why only '-' is
    // tested below. "5060x" stops before the end and is refused, as is a number too large for a
    // long; "05060" is read as 5060.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || text.front() == '-' || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

} // namespace

std::string SocketAddress::text() const
{
    // The brackets keep the colons of an IPv6 address apart from the one before the port, as in
    // [::1]:5060.
    const std::string host = ip.v6 ? "[" + ip.text() + "]" : ip.text();
    return host + ":" + std::to_string(port);
}

int PortRange::pairCount() const
{
    // A pair is an even port for RTP and the odd one after it. 10001-10005 starts at 10002 and
    // holds (10005 - 10002 + 1) / 2 = 2 pairs; 10001-10002 holds none, since the partner of 10002
    // lies outside. The sum is an int, so a first port of 65535 gives 65536 and does not wrap.
    const int firstEven = first + first % 2;
    return last > firstEven ? (last - firstEven + 1) / 2 : 0;
}

std::string PortRange::text() const
{
    return std::to_string(first) + "-" + std::to_string(last);
}

bool SipSettings::allows(const IpAddress &peer) const
{
    // One matching network is enough; an empty list allows nobody.
    return std::any_of(allow.begin(), allow.end(), [&](const IpNetwork &network) { return network.contains(peer); });
}

const SecretBytes *SipSettings::passwordOf(const std::string &account) const
{
    // Null means either that no passwords were loaded or that the account has none. Otherwise the
    // pointer leads into the map itself, because a SecretBytes cannot be copied, and it is good
    // only while that entry lives.
    if (!passwords)
        return nullptr;
    const auto found = passwords->find(account);
    return found == passwords->end() ? nullptr : &found->second;
}

bool SipSettings::listensOn(Transport transport) const
{
    return std::any_of(listen.begin(), listen.end(),
                       [&](const ListenAddress &address) { return address.transport == transport; });
}

uint16_t SipSettings::listenPort(Transport transport) const
{
    // The first address listed for the transport wins: with udp ports 5060 and 5070, in that
    // order, the answer is 5060. With none listed the default port comes back, so a caller that
    // must know whether we listen at all asks listensOn.
    for (const ListenAddress &address : listen) {
        if (address.transport == transport)
            return address.address.port;
    }
    return defaultPort(transport);
}

namespace {

TarvikBoard::Result<SocketAddress> parseSocketAddress(std::string_view text)
{
    // The last colon, because an IPv6 host has colons of its own: "[::1]:5060" splits into "[::1]"
    // and "5060".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return fail(QStringLiteral("falta a porta em sip.listen: %1 (escreva [udp:|tcp:|tls:]ENDEREÇO:PORTA, por "
                                   "exemplo 127.0.0.1:5060, tls:192.0.2.20:5061 ou [::1]:5060)")
                        .arg(quoted(text)));
    std::string_view host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    const std::optional<IpAddress> ip = parseIpAddress(host);
    if (!ip || ip->v6 != bracketed)
        return fail(QStringLiteral("endereço inválido em sip.listen: %1 (um IPv4, ou um IPv6 entre colchetes, "
                                   "seguido de :PORTA)")
                        .arg(quoted(text)));
    const std::optional<long> port = parsePort(text.substr(colon + 1));
    // Port 0 would let the system choose one, which no peer could know. The check also makes the
    // cast below lossless.
    if (!port || *port < 1 || *port > 65535)
        return fail(QStringLiteral("porta inválida em sip.listen: %1 (use de 1 a 65535)").arg(quoted(text)));
    return SocketAddress{*ip, static_cast<uint16_t>(*port)};
}

TarvikBoard::Result<ListenAddress> parseListenAddress(std::string_view text)
{
    ListenAddress listen;
    for (const Transport transport : {Transport::Udp, Transport::Tcp, Transport::Tls}) {
        const std::string prefix = std::string(transportName(transport)) + ":";
        // The prefix is matched with its colon and must have something after it. Text without a
        // known prefix is parsed whole and keeps the default transport of ListenAddress.
        if (text.size() > prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix)) {
            listen.transport = transport;
            text.remove_prefix(prefix.size());
            break;
        }
    }
    const TarvikBoard::Result<SocketAddress> address = parseSocketAddress(trimmed(text));
    if (!address)
        return fail(address.reason());
    listen.address = *address;
    return listen;
}

} // namespace

std::string ListenAddress::text() const
{
    return std::string(transportName(transport)) + ":" + address.text();
}

TarvikBoard::Result<std::vector<ListenAddress>> parseListen(std::string_view text)
{
    std::vector<ListenAddress> addresses;
    for (std::string_view item : commaSeparated(text)) {
        // An empty item refuses the list instead of being skipped, so a stray comma is reported.
        if (item.empty())
            return fail(QStringLiteral("endereço vazio em sip.listen = %1 (separe os endereços por vírgulas)")
                            .arg(quoted(trimmed(text))));
        const TarvikBoard::Result<ListenAddress> address = parseListenAddress(item);
        if (!address)
            return fail(address.reason());
        const bool repeated = std::any_of(addresses.begin(), addresses.end(), [&](const ListenAddress &other) {
            return other.address.port == address->address.port && other.address.ip == address->address.ip &&
                (other.transport == Transport::Udp) == (address->transport == Transport::Udp);
        });
        if (repeated)
            return fail(QStringLiteral("endereço repetido em sip.listen: %1 (TCP e TLS não dividem uma porta)")
                            .arg(quoted(item)));
        addresses.push_back(*address);
    }
    return addresses;
}

std::string listenText(const std::vector<ListenAddress> &listen)
{
    std::string text;
    for (const ListenAddress &address : listen)
        text += (text.empty() ? "" : ", ") + address.text();
    return text;
}

std::vector<std::string> dialledNames(const SipSettings &settings)
{
    // One name per registration and then the proxy's, repeats included: two cards at the same
    // registrar give its name twice.
    std::vector<std::string> names;
    for (const CardRegistration &registration : settings.registrations)
        names.push_back(registration.registrar.host);
    if (settings.outboundProxy)
        names.push_back(settings.outboundProxy->host);
    return names;
}

const char *mediaEncryptionName(MediaEncryption encryption)
{
    // There is no default case, so a compiler can warn when an encryption is added without a name.
    // The return after the switch only serves a value outside the enumeration.
    switch (encryption) {
    case MediaEncryption::None:
        return "none";
    case MediaEncryption::Sdes:
        return "sdes";
    case MediaEncryption::SdesRequired:
        return "sdes-required";
    }
    return "none";
}

TarvikBoard::Result<MediaEncryption> parseMediaEncryption(std::string_view text)
{
    // Compared with the names mediaEncryptionName gives, so what is written out can be read back.
    // Letter case counts here, unlike in the codecs and in on or off: "SDES" is refused.
    for (const MediaEncryption encryption :
         {MediaEncryption::None, MediaEncryption::Sdes, MediaEncryption::SdesRequired}) {
        if (trimmed(text) == mediaEncryptionName(encryption))
            return encryption;
    }
    return fail(QStringLiteral("sip.media_encryption = %1 é desconhecido (use none, sdes ou sdes-required)")
                    .arg(quoted(trimmed(text))));
}

TarvikBoard::Result<PortRange> parseRtpPorts(std::string_view text)
{
    text = trimmed(text);
    const std::size_t dash = text.find('-');
    // Without a dash, substr takes the whole text, so "10000" has a first port and fails on the
    // last. "10000 - 10959" is accepted with its spaces; a second dash ends up in the last port,
    // where parsePort refuses it.
    const std::optional<long> first = parsePort(trimmed(text.substr(0, dash)));
    // Without a dash there is no last port: parsePort refuses the empty text.
    const std::optional<long> last =
        parsePort(dash == std::string_view::npos ? std::string_view() : trimmed(text.substr(dash + 1)));
    if (!first || !last)
        return fail(
            QStringLiteral("sip.rtp_ports = %1 não é PRIMEIRA-ÚLTIMA (por exemplo 10000-10959)").arg(quoted(text)));
    // Done on the long values, before the casts below could turn 70000 into 4464.
    if (*first < MinRtpPort || *last > 65535 || *first > *last)
        return fail(QStringLiteral("sip.rtp_ports = %1 está fora do intervalo de %2 a 65535, ou a primeira porta "
                                   "passa da última")
                        .arg(quoted(text), QString::number(MinRtpPort)));
    const PortRange range{static_cast<uint16_t>(*first), static_cast<uint16_t>(*last)};
    // 10000-10000 and 10001-10002 pass the check above and still have no even port followed by its
    // odd one.
    if (range.pairCount() == 0)
        return fail(QStringLiteral("sip.rtp_ports = %1 não tem um par de portas (uma porta par para RTP e a "
                                   "seguinte para RTCP)")
                        .arg(quoted(text)));
    return range;
}

TarvikBoard::Result<std::vector<IpNetwork>> parseAllow(std::string_view text)
{
    std::vector<IpNetwork> networks;
    for (std::string_view item : commaSeparated(text)) {
        if (item.empty())
            return fail(QStringLiteral("rede vazia em sip.allow = %1 (separe as redes por vírgulas)")
                            .arg(quoted(trimmed(text))));
        const std::optional<IpNetwork> network = parseIpNetwork(item);
        if (!network)
            return fail(QStringLiteral("rede inválida em sip.allow: %1 (escreva ENDEREÇO/PREFIXO, por exemplo "
                                       "192.168.0.0/16)")
                            .arg(quoted(item)));
        // Repeated or overlapping networks are kept as they are: allows needs only one match, so
        // they change nothing.
        networks.push_back(*network);
    }
    return networks;
}

TarvikBoard::Result<bool> parseConcealment(std::string_view text)
{
    const std::string_view value = trimmed(text);
    if (equalsIgnoringCase(value, "on"))
        return true;
    if (equalsIgnoringCase(value, "off"))
        return false;
    return fail(QStringLiteral("sip.concealment = %1: use on (o áudio perdido é disfarçado pelo codec) ou off "
                               "(vira silêncio)")
                    .arg(quoted(value)));
}

namespace {

// "opus, G722, PCMA ou PCMU".
QString knownCodecs()
{
    QString list;
    for (std::size_t i = 0; i < CodecTable.size(); ++i) {
        // With four codecs, the second and third follow a comma and the fourth follows " ou ". The
        // list comes from CodecTable, so a codec added there appears in the message too.
        if (i > 0)
            list += i + 1 == CodecTable.size() ? QStringLiteral(" ou ") : QStringLiteral(", ");
        list += QLatin1String(CodecTable[i].name);
    }
    return list;
}

} // namespace

TarvikBoard::Result<std::vector<Codec>> parseCodecs(std::string_view text)
{
    // The order written is kept, since it is the order of preference.
    std::vector<Codec> codecs;
    for (std::string_view item : commaSeparated(text)) {
        const auto key = std::find_if(CodecTable.begin(), CodecTable.end(),
                                      [&](const CodecFacts &known) { return equalsIgnoringCase(item, known.name); });
        if (key == CodecTable.end())
            return fail(QStringLiteral("codec desconhecido em sip.codecs: %1 (use %2, em ordem de preferência, "
                                       "separados por vírgula)")
                            .arg(quoted(item), knownCodecs()));
        const Codec codec = key->codec;
        // Compared by codec and not by text, so "pcma, PCMA" counts as a repeat.
        if (std::find(codecs.begin(), codecs.end(), codec) != codecs.end())
            return fail(QStringLiteral("codec repetido em sip.codecs: %1").arg(quoted(item)));
        codecs.push_back(codec);
    }
    return codecs;
}

TarvikBoard::Result<int> parseConnectionLimit(std::string_view text, const char *key)
{
    // parsePort serves as the reader of plain whole numbers here. The key is passed in only to
    // name the setting in the message.
    const std::optional<long> count = parsePort(trimmed(text));
    if (!count || *count < 1 || *count > MaxConnectionLimit)
        return fail(QStringLiteral("%1 = %2 não é um número de conexões de 1 a %3")
                        .arg(QLatin1String(key), quoted(trimmed(text)), QString::number(MaxConnectionLimit)));
    return int(*count);
}

TarvikBoard::Result<uint32_t> parseRequestsPerAddress(std::string_view text)
{
    const std::optional<long> count = parsePort(trimmed(text));
    // 0 stands apart from the range and means no limit. A number between 0 and the minimum is
    // refused, not raised to it, so the operator learns that the value does not hold.
    if (count && (*count == 0 || (*count >= MinRequestsPerAddress && *count <= MaxRequestsPerAddress)))
        return uint32_t(*count);
    return fail(QStringLiteral("sip.max_requests_per_address = %1: use 0 para não limitar, ou de %2 a %3 pedidos por "
                               "segundo de um mesmo endereço (menos de %2 cortaria as retransmissões de um telefone "
                               "que chama; um PBX com todas as linhas em uso não passa de algumas centenas)")
                    .arg(quoted(trimmed(text)), QString::number(MinRequestsPerAddress),
                         QString::number(MaxRequestsPerAddress)));
}

TarvikBoard::Result<DigestAlgorithm> parseDigest(std::string_view text, const char *key)
{
    // The accepted spellings are those of algorithmName, in any letter case.
    for (const DigestAlgorithm algorithm : {DigestAlgorithm::Sha256, DigestAlgorithm::Md5}) {
        if (equalsIgnoringCase(trimmed(text), algorithmName(algorithm)))
            return algorithm;
    }
    return fail(
        QStringLiteral("%1 = %2 é desconhecido (use sha-256 ou md5)").arg(QLatin1String(key), quoted(trimmed(text))));
}

TarvikBoard::Result<uint32_t> parseKeepalive(std::string_view text)
{
    const std::optional<long> seconds = parsePort(trimmed(text));
    // The same shape as the request limit: 0 turns the keepalive off, and anything else must lie
    // within the bounds, both included.
    if (seconds && (*seconds == 0 || (*seconds >= MinKeepaliveSeconds && *seconds <= MaxKeepaliveSeconds)))
        return uint32_t(*seconds);
    return fail(
        QStringLiteral("sip.keepalive = %1: use 0 para desligar, ou de %2 a %3 segundos (mais curto só "
                       "carrega o servidor; mais longo que uma hora não segura o mapeamento de um roteador "
                       "nem nota a tempo um servidor que caiu)")
            .arg(quoted(trimmed(text)), QString::number(MinKeepaliveSeconds), QString::number(MaxKeepaliveSeconds)));
}

TarvikBoard::Result<uint32_t> parseSilenceTimeout(std::string_view text, const char *key)
{
    const std::optional<long> seconds = parsePort(trimmed(text));
    // 0 passes through as "never time out", so whoever uses the value must test for it before
    // comparing it with elapsed seconds.
    if (seconds && (*seconds == 0 || (*seconds >= MinSilenceSeconds && *seconds <= MaxSilenceSeconds)))
        return uint32_t(*seconds);
    return fail(QStringLiteral("%1 = %2: use 0 para desligar, ou de %3 a %4 segundos (um dia); quem só manda RTCP "
                               "o manda a cada 5 s, e menos de %3 s encerraria sua chamada por um relatório perdido")
                    .arg(QLatin1String(key), quoted(trimmed(text)), QString::number(MinSilenceSeconds),
                         QString::number(MaxSilenceSeconds)));
}

namespace {

bool isDialDigit(char c)
{
    return (c >= '0' && c <= '9') || c == '*' || c == '#';
}

bool isCallerIdChar(char c)
{
    // The cast matters: isalnum is undefined for a negative char, which a byte of an accented
    // letter is where char is signed. The signs listed may all stand unescaped in the user part of
    // a SIP URI.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_.!~+").find(c) != std::string_view::npos;
}

} // namespace

TarvikBoard::Result<std::string> parseDialPrefix(std::string_view text, const char *key)
{
    text = trimmed(text);
    // The plus sign is set aside only for the check, and the prefix returned keeps it: "+55" is
    // checked as "55". A plus sign further on is refused.
    const std::string_view digits = !text.empty() && text.front() == '+' ? text.substr(1) : text;
    // all_of is true of an empty range, so without the first test an empty setting or a lone "+"
    // would pass.
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), isDialDigit))
        return std::string(text);
    return fail(QStringLiteral("%1 = %2: use só dígitos, * e #, com um + opcional no início (por exemplo 0 ou +55)")
                    .arg(QLatin1String(key), quoted(text)));
}

TarvikBoard::Result<std::string> parseCallerId(std::string_view text, const char *key)
{
    text = trimmed(text);
    // As with the prefix, the empty text has to be refused by its own test.
    if (!text.empty() && std::all_of(text.begin(), text.end(), isCallerIdChar))
        return std::string(text);
    return fail(QStringLiteral("%1 = %2: use letras, dígitos e - _ . ! ~ + (o usuário SIP do From das chamadas "
                               "feitas, por exemplo 1133334444)")
                    .arg(QLatin1String(key), quoted(text)));
}

TarvikBoard::Result<uint32_t> parseDialTimeout(std::string_view text)
{
    const std::optional<long> seconds = parsePort(trimmed(text));
    // Unlike the timeouts above, 0 gets no meaning of its own here; only the range counts.
    if (seconds && *seconds >= MinDialSeconds && *seconds <= MaxDialSeconds)
        return uint32_t(*seconds);
    return fail(QStringLiteral("sip.dial_timeout = %1: use de %2 a %3 segundos sem atendimento antes de desistir")
                    .arg(quoted(trimmed(text)), QString::number(MinDialSeconds), QString::number(MaxDialSeconds)));
}

TarvikBoard::Result<IpAddress> parsePublicAddress(std::string_view text)
{
    text = trimmed(text);
    std::string_view host = text;
    std::string_view after; // what follows the address: a port, or junk
    const bool bracketed = !text.empty() && text.front() == '[';
    // "[2001:db8::1]:5060" gives the host "2001:db8::1" and ":5060" after it. Without a closing
    // bracket both are left empty, and the empty host fails to parse.
    if (bracketed) {
        const std::size_t close = text.find(']');
        host = close == std::string_view::npos ? std::string_view() : text.substr(1, close - 1);
        after = close == std::string_view::npos ? std::string_view() : text.substr(close + 1);
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos && colon == text.rfind(':')) {
        // One colon: IPv4:PORT, never IPv6.
        host = text.substr(0, colon);
        after = text.substr(colon);
    }
    const std::optional<IpAddress> ip = parseIpAddress(host);
    // Refuses an IPv4 address in brackets, and junk after a closing bracket, as in "[::1]x". What
    // begins with a colon goes on to the message about ports.
    if (!ip || (bracketed && !ip->v6) || (!after.empty() && after.front() != ':'))
        return fail(QStringLiteral("sip.public_address = %1 não é um endereço IP (escreva o IPv4 ou IPv6 em que os "
                                   "servidores nos alcançam, por exemplo 203.0.113.5)")
                        .arg(quoted(text)));
    // Anything after the colon counts as a port, even nothing: the aim is to tell the operator
    // that only the address belongs here.
    if (!after.empty())
        return fail(QStringLiteral("sip.public_address = %1 tem porta: escreva só o endereço (as portas são as de "
                                   "sip.listen e sip.rtp_ports, que o roteador encaminha como estão)")
                        .arg(quoted(text)));
    const IpAddress unmapped = ip->unmapped();
    if (std::all_of(unmapped.bytes.begin(), unmapped.bytes.end(), [](uint8_t byte) { return byte == 0; }))
        return fail(QStringLiteral("sip.public_address = %1 é um endereço curinga: escreva o endereço em que os "
                                   "servidores nos alcançam, não o de escutar em todos")
                        .arg(quoted(text)));
    return *ip;
}

std::string checkRtpPortsFor(const PortRange &range, int lineCount)
{
    // An empty answer means there are enough ports. 10000-10009 holds five pairs, which serves
    // five lines; with six the text names both numbers.
    if (range.pairCount() >= lineCount)
        return {};
    return "sip.rtp_ports = " + range.text() + " dá portas para " + std::to_string(range.pairCount()) +
        " chamadas, mas há " + std::to_string(lineCount) + " linhas SIP (são duas portas por linha)";
}

} // namespace TarvikSip
