/*
 * Turns the text of the sip.* configuration keys into checked values, or into a Portuguese message
 * that quotes the faulty piece. Each parser trims its input, splits it, converts the pieces and
 * returns at the first fault, so a caller gets either a complete value or one error. Nothing here
 * is shared between calls. The remaining functions write values back as text, match a peer against
 * the allowed networks, and compare a parsed port range with the number of lines.
 */
#include "SipSettings.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace TarvikSip {

namespace {

constexpr std::size_t MaxShownChars = 40;
constexpr int MinRtpPort = 1024;

// A piece of the configuration as an error may quote it: bounded, printable ASCII.
std::string shown(std::string_view text)
{
    std::string quoted;
    for (char ch : text.substr(0, MaxShownChars))
        quoted += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
    if (text.size() > MaxShownChars)
        quoted += "...";
    return '"' + quoted + '"';
}

// The result is a view into the caller's text, valid only while that text lives.
std::string_view trimmed(std::string_view text)
{
    const auto isSpace = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Empty pieces are kept, so "a,,b" gives three items and an empty text gives one; the parsers rely
// on this to report a stray comma.
std::vector<std::string_view> commaSeparated(std::string_view text)
{
    std::vector<std::string_view> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // For the last piece comma is npos, and substr clamps the huge count to the end of the
        // text.
        items.push_back(trimmed(text.substr(start, comma - start)));
        if (comma == std::string_view::npos)
            return items;
        start = comma + 1;
    }
}

// Digits only: no sign, no spaces, nothing after.
std::optional<long> parsePort(std::string_view text)
{
    long value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars takes a leading minus, so "-0" would pass as 0 without the test; a number too big
    // for long sets error, and "5060x" stops before end. Callers check the port's range.
    if (text.empty() || text.front() == '-' || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

TarvikBoard::Failure failure(const std::string &error)
{
    return TarvikBoard::fail(QString::fromStdString(error));
}

} // namespace

const char *codecName(Codec codec)
{
    return codec == Codec::Pcma ? "PCMA" : "PCMU";
}

std::string SocketAddress::text() const
{
    const std::string host = ip.v6 ? "[" + ip.text() + "]" : ip.text();
    return host + ":" + std::to_string(port);
}

int PortRange::pairCount() const
{
    // An odd first port is skipped: 10001-10005 starts at 10002 and holds two pairs. In int, 65535
    // rounds up to 65536 without wrapping to 0.
    const int firstEven = first + first % 2;
    return last > firstEven ? (last - firstEven + 1) / 2 : 0;
}

std::string PortRange::text() const
{
    return std::to_string(first) + "-" + std::to_string(last);
}

bool SipSettings::allows(const IpAddress &peer) const
{
    // An empty list allows nobody.
    return std::any_of(allow.begin(), allow.end(), [&](const IpNetwork &network) { return network.contains(peer); });
}

TarvikBoard::Result<SocketAddress> parseListen(std::string_view text)
{
    text = trimmed(text);
    // The last colon, since an IPv6 address has colons of its own.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return failure("falta a porta em sip.listen = " + shown(text) +
                       " (escreva ENDEREÇO:PORTA, por exemplo 127.0.0.1:5060 ou [::1]:5060)");
    std::string_view host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    const std::optional<IpAddress> ip = parseIpAddress(host);
    if (!ip || ip->v6 != bracketed)
        return failure("endereço inválido em sip.listen: " + shown(text) +
                       " (um IPv4, ou um IPv6 entre colchetes, seguido de :PORTA)");
    const std::optional<long> port = parsePort(text.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535)
        return failure("porta inválida em sip.listen: " + shown(text) + " (use de 1 a 65535)");
    return SocketAddress{*ip, static_cast<uint16_t>(*port)};
}

TarvikBoard::Result<PortRange> parseRtpPorts(std::string_view text)
{
    text = trimmed(text);
    const std::size_t dash = text.find('-');
    const std::optional<long> first = parsePort(trimmed(text.substr(0, dash)));
    // Without a dash, dash + 1 would wrap to 0 and "10000" would be read as both ends.
    const std::optional<long> last = dash == std::string_view::npos ? std::nullopt
                                                                    : parsePort(trimmed(text.substr(dash + 1)));
    if (!first || !last)
        return failure("sip.rtp_ports = " + shown(text) + " não é PRIMEIRA-ÚLTIMA (por exemplo 10000-10959)");
    // These three tests together keep both ports within uint16_t for the casts below.
    if (*first < MinRtpPort || *last > 65535 || *first > *last)
        return failure("sip.rtp_ports = " + shown(text) + " está fora do intervalo de " + std::to_string(MinRtpPort) +
                       " a 65535, ou a primeira porta passa da última");
    const PortRange range{static_cast<uint16_t>(*first), static_cast<uint16_t>(*last)};
    // 10001-10002 gets this far, yet its only even port has no odd one after it.
    if (range.pairCount() == 0)
        return failure("sip.rtp_ports = " + shown(text) +
                       " não tem um par de portas (uma porta par para RTP e a seguinte para RTCP)");
    return range;
}

TarvikBoard::Result<std::vector<IpNetwork>> parseAllow(std::string_view text)
{
    std::vector<IpNetwork> networks;
    for (std::string_view item : commaSeparated(text)) {
        if (item.empty())
            return failure("rede vazia em sip.allow = " + shown(trimmed(text)) + " (separe as redes por vírgulas)");
        const std::optional<IpNetwork> network = parseIpNetwork(item);
        if (!network)
            return failure("rede inválida em sip.allow: " + shown(item) +
                           " (escreva ENDEREÇO/PREFIXO, por exemplo 192.168.0.0/16)");
        networks.push_back(*network);
    }
    return networks;
}

TarvikBoard::Result<std::vector<Codec>> parseCodecs(std::string_view text)
{
    std::vector<Codec> codecs;
    for (std::string_view item : commaSeparated(text)) {
        std::string name(item);
        // toupper is undefined for negative values, hence the unsigned char.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::toupper(ch); });
        Codec codec;
        if (name == "PCMA")
            codec = Codec::Pcma;
        else if (name == "PCMU")
            codec = Codec::Pcmu;
        else
            return failure("codec desconhecido em sip.codecs: " + shown(item) +
                           " (use PCMA, PCMU ou os dois, separados por vírgula)");
        // Compares codecs, not spelling, so "pcma, PCMA" is a repeat.
        if (std::find(codecs.begin(), codecs.end(), codec) != codecs.end())
            return failure("codec repetido em sip.codecs: " + shown(item));
        codecs.push_back(codec);
    }
    return codecs;
}

std::string checkRtpPortsFor(const PortRange &range, int lineCount)
{
    if (range.pairCount() >= lineCount)
        return {};
    return "sip.rtp_ports = " + range.text() + " dá portas para " + std::to_string(range.pairCount()) +
        " chamadas, mas há " + std::to_string(lineCount) + " linhas SIP (são duas portas por linha)";
}

} // namespace TarvikSip
