/*
 * Turns a configured sip: text into a SipUri, or into a Portuguese reason, and writes a SipUri
 * back as text. parseSipUri takes the text apart in a fixed order: blanks, scheme, password check,
 * parameters, user, then host and port. The first step that fails ends the parse, so a half-filled
 * SipUri is never returned. The host is kept in lower case without brackets and an unwritten port
 * stays 0; hostPort() and portOrDefault() rely on both.
 */
#include "SipUri.h"

#include "AsciiCase.h"
#include "IpNetwork.h"
#include "ShownText.h"
#include "Trimmed.h"
#include "UriRedaction.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace TarvikSip {

namespace {

using TarvikBoard::fail;
using TarvikBoard::quoted;

// RFC 3261's user: unreserved, escapes and the user-unreserved marks.
bool isUserText(std::string_view user)
{
    // unsigned char matters: isalnum is undefined for the negative values a plain char can hold.
    // Neither '@' nor ':' is in the set, so a@b@host, split at its last '@', is refused here.
    return !user.empty() && std::all_of(user.begin(), user.end(), [](unsigned char ch) {
        return std::isalnum(ch) || std::string_view("-_.!~*'()%&=+$,;?/").find(char(ch)) != std::string_view::npos;
    });
}

bool isHostName(std::string_view host)
{
    // An IPv4 address passes as well, being digits and dots; an IPv6 one cannot, for its ':', so
    // bracketed hosts skip this check.
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.')
        return false;
    return std::all_of(host.begin(), host.end(),
                       [](unsigned char ch) { return std::isalnum(ch) || ch == '-' || ch == '.'; });
}

std::optional<Transport> transportOf(std::string_view name)
{
    for (const Transport transport : {Transport::Udp, Transport::Tcp, Transport::Tls}) {
        if (equalsIgnoringCase(name, transportName(transport)))
            return transport;
    }
    return std::nullopt;
}

// ;transport=X is the only parameter we use; ;lr and the like are kept out.
TarvikBoard::Result<std::optional<Transport>> parseParameters(std::string_view parameters, const char *what)
{
    std::optional<Transport> transport;
    while (!parameters.empty()) {
        const std::size_t next = parameters.find(';', 1);
        // A non-empty text starts with ';' on each turn, hence the 1. In ";transport=tcp;lr" the
        // next ';' is at 14, so the 13 characters "transport=tcp" are taken and ";lr" is left. An
        // empty parameter, as in ";;", is refused below.
        const std::string_view parameter = parameters.substr(1, next == std::string_view::npos ? next : next - 1);
        parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next);
        const std::size_t equals = parameter.find('=');
        const std::string_view name = parameter.substr(0, equals);
        if (equalsIgnoringCase(name, "lr"))
            continue;
        if (!equalsIgnoringCase(name, "transport") || equals == std::string_view::npos)
            return fail(QStringLiteral("parâmetro %1 desconhecido em %2 (só ;transport=udp, tcp ou tls)")
                            .arg(quoted(parameter), QLatin1String(what)));
        const std::optional<Transport> named = transportOf(parameter.substr(equals + 1));
        if (!named)
            return fail(QStringLiteral("transporte %1 desconhecido em %2 (use udp, tcp ou tls)")
                            .arg(quoted(parameter.substr(equals + 1)), QLatin1String(what)));
        // A repeated transport is no error: the last one wins.
        transport = *named;
    }
    return transport;
}

} // namespace

const char *transportName(Transport transport)
{
    switch (transport) {
    case Transport::Udp:
        return "udp";
    case Transport::Tcp:
        return "tcp";
    case Transport::Tls:
        return "tls";
    }
    return "udp";
}

uint16_t defaultPort(Transport transport)
{
    return transport == Transport::Tls ? 5061 : 5060;
}

bool SipUri::hostIsIpv6() const
{
    // Host names and IPv4 addresses hold no ':', so one is enough to tell.
    return host.find(':') != std::string::npos;
}

uint16_t SipUri::portOrDefault() const
{
    return port != 0 ? port : defaultPort(transport);
}

std::string SipUri::hostPort() const
{
    // Without brackets the port would run into the address: ::1 with port 5070 becomes [::1]:5070.
    const std::string shownHost = hostIsIpv6() ? "[" + host + "]" : host;
    return port == 0 ? shownHost : shownHost + ":" + std::to_string(port);
}

std::string SipUri::text() const
{
    std::string uri = "sip:" + (user.empty() ? std::string() : user + "@") + hostPort();
    // UDP is left out even when it was written, so transportGiven does not survive a round trip
    // through this text.
    if (transport != Transport::Udp)
        uri += std::string(";transport=") + transportName(transport);
    return uri;
}

std::string SipUri::account() const
{
    // Neither port nor brackets go in, so URIs that differ only in port or transport share one
    // account.
    return user + "@" + host;
}

TarvikBoard::Result<SipUri> parseSipUri(std::string_view text, const char *what)
{
    text = trimmed(text);
    // What a reason quotes: never a password the URI may carry.
    const std::string shown = withoutPassword(text);
    const QString example = QStringLiteral("escreva sip:USUÁRIO@HOST[:PORTA][;transport=udp|tcp|tls]");
    if (!equalsIgnoringCase(text.substr(0, 4), "sip:"))
        return fail(QStringLiteral("%1 = %2 não é um URI sip: (%3)").arg(QLatin1String(what), quoted(shown), example));
    // Before the parameters, which would quote a password holding a ';'.
    if (shown != text)
        return fail(QStringLiteral("%1 = %2 tem uma senha no URI: tire-a daqui (escreva sip:USUÁRIO@HOST) e "
                                   "ponha-a em sip.secrets, numa linha USUÁRIO@HOST = SENHA")
                        .arg(QLatin1String(what), quoted(shown)));
    std::string_view rest = text.substr(4);
    // A user may hold ';', so the search starts at the '@' if there is one: in
    // a;b@host;transport=tcp it finds the ';' at 8, not the one at 1.
    const std::size_t semicolon = rest.find(';', rest.find('@') == std::string_view::npos ? 0 : rest.find('@'));
    const TarvikBoard::Result<std::optional<Transport>> transport =
        parseParameters(semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon), what);
    if (!transport)
        return fail(transport.reason());
    rest = rest.substr(0, semicolon);
    SipUri uri;
    uri.transport = transport->value_or(Transport::Udp);
    // Kept apart from the transport, since UDP by default and UDP by request would otherwise look
    // the same.
    uri.transportGiven = transport->has_value();
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        uri.user = std::string(rest.substr(0, at));
        rest = rest.substr(at + 1);
        if (!isUserText(uri.user))
            return fail(
                QStringLiteral("usuário inválido em %1 = %2 (%3)").arg(QLatin1String(what), quoted(shown), example));
    }
    std::string_view host = rest;
    std::string_view port;
    // For [::1]:5070 the ']' is at 4, giving host ::1 and port 5070. Anything wrong with the
    // brackets empties host, so that the common check below refuses it.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        host = close == std::string_view::npos ? std::string_view() : rest.substr(1, close - 1);
        if (close != std::string_view::npos && close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                host = {};
            port = rest.substr(close + 2);
        }
        if (!parseIpAddress(host) || !parseIpAddress(host)->v6)
            host = {};
    } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        // An IPv6 address without brackets fails either way: ::1 leaves an empty host, and fe80::1
        // leaves ":1" as its port.
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    // The order matters: a host that is not empty proves rest is not either, so front() may be
    // read.
    if (host.empty() || (rest.front() != '[' && !isHostName(host)))
        return fail(QStringLiteral("host inválido em %1 = %2 (%3)").arg(QLatin1String(what), quoted(shown), example));
    uri.host = lowercase(host);
    // A null data() means no port was written; "host:" gives an empty view that is not null, and
    // is refused as a bad port.
    if (port.data() != nullptr) {
        unsigned value = 0;
        const auto [stop, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The stop check refuses trailing text such as 5060x. 70000 fits in unsigned and fails on
        // the range, before the cast could wrap it; 0 is refused because it stands for "no port"
        // in SipUri.
        if (port.empty() || error != std::errc() || stop != port.data() + port.size() || value < 1 || value > 65535)
            return fail(
                QStringLiteral("porta inválida em %1 = %2 (use de 1 a 65535)").arg(QLatin1String(what), quoted(shown)));
        uri.port = static_cast<uint16_t>(value);
    }
    return uri;
}

} // namespace TarvikSip
