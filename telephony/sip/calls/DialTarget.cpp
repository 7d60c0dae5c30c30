/*
 * Sorts a destination into a URI or a number and builds the DialTarget for it, or returns a
 * failure worded for the operator. A URI is checked for forbidden characters, decoded, and kept as
 * written. A number needs the card's registrar, whose URI it borrows with the user part replaced.
 * Nothing is sent or stored here.
 */
#include "DialTarget.h"

#include "AsciiCase.h"
#include "LibreHeaders.h"
#include "ShownText.h"

#include <algorithm>

namespace TarvikSip {

namespace {

bool isNumber(std::string_view text)
{
    // One leading + is set aside before the digits are checked, so "+" alone fails just as empty
    // text does.
    const std::string_view digits = !text.empty() && text.front() == '+' ? text.substr(1) : text;
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '*' || c == '#';
    });
}

// '#' ends a URI's user part unless escaped.
std::string uriUser(std::string_view number)
{
    // With the escape, "12#" becomes "12%23"; a bare # would cut the user part short and lose the
    // host after it.
    std::string user;
    for (const char c : number)
        user += c == '#' ? std::string("%23") : std::string(1, c);
    return user;
}

QString shown(std::string_view destination)
{
    return TarvikBoard::quoted(QString::fromUtf8(destination.data(), qsizetype(destination.size())));
}

TarvikBoard::Failure notADestination(std::string_view destination)
{
    return TarvikBoard::fail(QStringLiteral("o destino %1 não é um número (dígitos, * e #, com + opcional no início) "
                                            "nem uma URI sip: ou sips: (por exemplo sip:ramal@pabx.exemplo)")
                                 .arg(shown(destination)));
}

// Characters that would close the To header's <...>, start its parameters
// or headers, or quote: the URI would say more than where to go.
bool hasHeaderSyntax(std::string_view uri)
{
    // The cast matters where char is signed: bytes of UTF-8 text above 0x7f would be negative and
    // count as control characters.
    return uri.find_first_of("<>\"?, \t\\") != std::string_view::npos ||
        std::any_of(uri.begin(), uri.end(), [](char c) { return static_cast<unsigned char>(c) < 0x21 || c == 0x7f; });
}

TarvikBoard::Result<DialTarget> uriTarget(std::string_view destination, const CardDialing &dialing,
                                          const std::optional<SipUri> &registrar, int port)
{
    // This comes before decoding because the text itself, not the decoded parts, becomes the
    // request URI.
    if (hasHeaderSyntax(destination))
        return TarvikBoard::fail(QStringLiteral("a URI %1 tem caracteres que ela não pode ter (espaço, aspas, <, >, "
                                                "?, vírgula): escreva só sip:USUÁRIO@DOMÍNIO[:PORTA][;transport=...]")
                                     .arg(shown(destination)));
    // The pl and the parts decoded from it point into destination's own bytes, so they are good
    // only while that text lives.
    const struct pl text = {destination.data(), destination.size()};
    struct uri decoded;
    if (uri_decode(&decoded, &text) != 0 || decoded.host.l == 0)
        return notADestination(destination);
    if (decoded.password.l != 0)
        return TarvikBoard::fail(QStringLiteral("a URI não pode levar senha (sip:USUÁRIO:SENHA@...): a senha da placa "
                                                "vem de sip.secrets"));
    DialTarget target;
    target.requestUri = std::string(destination);
    // The first of these that exists is used: the caller ID, the registered user, the port number.
    // Port 7 with neither gives "7".
    target.fromUser = !dialing.callerId.empty() ? dialing.callerId : registrar ? registrar->user : std::to_string(port);
    struct pl transport;
    // The scheme outranks the parameter: "sips:a@b;transport=tcp" still gives Tls. For sip:, a
    // missing or unrecognised transport ends as Udp.
    const bool secure = pl_strcasecmp(&decoded.scheme, "sips") == 0;
    if (secure)
        target.transport = Transport::Tls;
    else if (msg_param_decode(&decoded.params, "transport", &transport) == 0)
        target.transport = pl_strcasecmp(&transport, "tls") == 0 ? Transport::Tls
            : pl_strcasecmp(&transport, "tcp") == 0              ? Transport::Tcp
                                                                 : Transport::Udp;
    return target;
}

} // namespace

TarvikBoard::Result<DialTarget> dialTarget(std::string_view destination, const CardDialing &dialing,
                                           const std::optional<SipUri> &registrar, int port)
{
    if (destination.empty() || destination.size() > MaxDestinationBytes)
        return TarvikBoard::fail(QStringLiteral("o destino deve ter de 1 a %1 bytes").arg(MaxDestinationBytes));
    // Neither prefix can match the other, as the fourth character differs, and substr just
    // shortens on text below that length.
    if (equalsIgnoringCase(destination.substr(0, 4), "sip:") || equalsIgnoringCase(destination.substr(0, 5), "sips:"))
        return uriTarget(destination, dialing, registrar, port);
    // Checked before the registrar, so that malformed text is reported as such even on a card that
    // does not register.
    if (!isNumber(destination))
        return notADestination(destination);
    if (!registrar)
        return TarvikBoard::fail(QStringLiteral("a placa da porta %1 não se registra: um número só é discado pelo "
                                                "registro da placa (defina card.N.register) ou escreva uma URI sip:")
                                     .arg(port));
    // Starting from a copy keeps the rest of the registrar's URI. With prefix "0", "12#" gives the
    // user "012%23".
    SipUri request = *registrar;
    request.user = uriUser(dialing.prefix + std::string(destination));
    DialTarget target;
    target.requestUri = request.text();
    target.fromUser = !dialing.callerId.empty() ? dialing.callerId : registrar->user;
    target.fromDomain = registrar->hostPort();
    target.throughRegistration = true;
    target.transport = registrar->transport;
    return target;
}

} // namespace TarvikSip
