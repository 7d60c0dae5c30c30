/*
 * Turns the SIP keys of a board configuration into SipSettings, or into a reason that points at
 * the faulty line. sipSettings() rejects unknown keys first, then runs four steps over one
 * settings object: single values, card keys, files, and what the settings need of each other. Each
 * step returns an empty string when all is well, and the first problem ends the reading, so a
 * half-filled SipSettings never gets out. Last, the RTP range is checked against the number of SIP
 * ports.
 */
#include "SipBoardConfig.h"

#include "CdrFile.h"
#include "Decimal.h"
#include "GuardedFile.h"
#include "ShownText.h"
#include "SipConfigKeys.h"
#include "TlsFiles.h"
#include "UriRedaction.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace TarvikSip {

using TarvikBoard::BoardConfig;
using TarvikBoard::CardType;
using TarvikBoard::Outcome;
using TarvikBoard::Result;
using TarvikBoard::SettingLine;

namespace {

constexpr char ListenKey[] = "sip.listen";
constexpr char RtpPortsKey[] = "sip.rtp_ports";
constexpr char AllowKey[] = "sip.allow";
constexpr char CodecsKey[] = "sip.codecs";
constexpr char MediaEncryptionKey[] = "sip.media_encryption";
constexpr char OutboundProxyKey[] = "sip.outbound_proxy";
constexpr char SecretsKey[] = "sip.secrets";
constexpr char TlsCertificateKey[] = "sip.tls_certificate";
constexpr char TlsCaKey[] = "sip.tls_ca";
constexpr char MaxConnectionsKey[] = "sip.max_connections";
constexpr char MaxConnectionsPerAddressKey[] = "sip.max_connections_per_address";
constexpr char MaxRequestsPerAddressKey[] = "sip.max_requests_per_address";
constexpr char KeepaliveKey[] = "sip.keepalive";
constexpr char PublicAddressKey[] = "sip.public_address";
constexpr char CdrKey[] = "sip.cdr";
constexpr char ConcealmentKey[] = "sip.concealment";
constexpr char MediaTimeoutKey[] = "sip.media_timeout";
constexpr char HoldTimeoutKey[] = "sip.hold_timeout";
constexpr char DialTimeoutKey[] = "sip.dial_timeout";
// Each suffix begins with its dot, so card.3.xregister does not pass for a register key. A new
// suffix must also be added to the list in sipCardSuffix() and to the branches of
// readRegistrations(), which hand whatever is neither a digest nor a register key to
// readDialing().
constexpr char RegisterSuffix[] = ".register";
constexpr char DigestSuffix[] = ".digest";
constexpr char DialPrefixSuffix[] = ".dial_prefix";
constexpr char CallerIdSuffix[] = ".caller_id";

// The table the manual page is written from says which keys exist.
bool isSipKey(const QByteArray &key)
{
    return TarvikBoard::findConfigKey(sipConfigKeys(), key) != nullptr;
}

std::string_view valueOf(const SettingLine &setting)
{
    // The view borrows the setting's bytes, so it is good only as long as the configuration is.
    return std::string_view(setting.value.constData(), std::size_t(setting.value.size()));
}

// Reads one key with its parser into target; an absent key keeps the default.
template<typename T, typename Parser>
QString readSetting(const BoardConfig &config, const char *key, Parser parse, T &target)
{
    const auto found = config.lineSettings.find(key);
    if (found == config.lineSettings.end())
        return {};
    // T comes from the target, so the parser has to return a Result of exactly the target's type;
    // optional targets need a wrapper around their parser for that.
    const Result<T> parsed = parse(valueOf(found->second));
    if (!parsed)
        return config.lineError(found->second.line, parsed.reason());
    // Written only after a successful parse: a bad value leaves the target as it was.
    target = parsed.value();
    return {};
}

// The suffix of a SIP card's key (card.N.register, card.N.digest); null for
// another key.
const char *sipCardSuffix(const QByteArray &key)
{
    // Looks at the ending alone; whether the key starts with card. and holds a number is for
    // sipCardOf() to check. card.3.register gives .register, card.3.type gives null.
    for (const char *suffix : {RegisterSuffix, DigestSuffix, DialPrefixSuffix, CallerIdSuffix}) {
        if (key.endsWith(suffix))
            return suffix;
    }
    return nullptr;
}

// The card of a SIP card's key, or why the key is not one.
Result<int> sipCardOf(const BoardConfig &config, const QByteArray &key)
{
    const char *suffix = sipCardSuffix(key);
    const qsizetype suffixSize = suffix ? qsizetype(qstrlen(suffix)) : 0;
    // At least one character must stand between card. and the suffix. card.12.register has 16
    // characters, more than 5 + 9, and the slice takes the 2 after the fifth: 12. card.register
    // has only 13, so it is refused before a slice of negative length could be asked for.
    const bool shaped = suffix && key.startsWith("card.") && key.size() > 5 + suffixSize;
    const QByteArray cardText = shaped ? key.sliced(5, key.size() - 5 - suffixSize) : QByteArray();
    // A leading minus is refused before the number is parsed, so card.-1.register is reported as
    // an unknown key and not as a card that does not exist.
    const std::optional<qint64> card =
        shaped && !cardText.startsWith('-') ? TarvikLib::parseDecimal(cardText) : std::nullopt;
    if (!card)
        return TarvikBoard::fail(QStringLiteral("chave desconhecida %1 (use card.N.type, card.N.register, "
                                                "card.N.digest, card.N.dial_prefix ou card.N.caller_id, com N o "
                                                "número da placa)")
                                     .arg(TarvikBoard::quoted(key)));
    if (!config.hasCard(int(*card)))
        return TarvikBoard::fail(QStringLiteral("%1: a placa %2 não existe, cards = %3")
                                     .arg(TarvikBoard::shownText(key), QString::number(*card),
                                          QString::number(config.cards)));
    // Asked only once the card is known to exist, so a card number out of range gets the message
    // about the number of cards instead.
    if (config.typeOfCard(int(*card)) != CardType::Sip)
        return TarvikBoard::fail(QStringLiteral("%1: a placa %2 não é SIP (defina card.%2.type = sip)")
                                     .arg(TarvikBoard::shownText(key), QString::number(*card)));
    return int(*card);
}

// Adds the registration of one card, with the ports it stands for. The caller has already made
// sure that the card exists, is a SIP card and has no earlier register line.
QString readRegistration(const BoardConfig &config, int card, const SettingLine &setting, SipSettings &settings)
{
    const std::string what = "card." + std::to_string(card) + RegisterSuffix;
    Result<SipUri> registrar = parseSipUri(valueOf(setting), what.c_str());
    // A URI without a user parses well but names no account to register, so it is turned into a
    // failure here. The message quotes the value through withoutPassword(), to keep a password
    // typed into the URI out of the error text.
    if (registrar && registrar->user.empty())
        registrar = TarvikBoard::fail(
            QStringLiteral("falta o usuário em %1 = %2 (escreva sip:USUÁRIO@REGISTRADOR)")
                .arg(QString::fromStdString(what), TarvikBoard::quoted(withoutPassword(valueOf(setting)))));
    if (!registrar)
        return config.lineError(setting.line, registrar.reason());
    std::vector<int> ports;
    // Ports are numbered from 1 across all cards: with 4 ports per card, card 3 has ports 9 to 12.
    for (int port = (card - 1) * config.portsPerCard + 1; port <= card * config.portsPerCard; ++port)
        ports.push_back(port);
    // The digest is left unset here; readDigest() fills it in if the card has such a key.
    settings.registrations.push_back({card, *registrar, int(setting.line), ports, std::nullopt});
    return {};
}

// card.N.digest, once card.N.register is read: it says how that registration
// answers.
QString readDigest(const BoardConfig &config, int card, const SettingLine &setting, SipSettings &settings)
{
    const std::string what = "card." + std::to_string(card) + DigestSuffix;
    // Repeated register keys are refused before this runs, so a card has at most one registration
    // to find.
    const auto registration = std::find_if(
        settings.registrations.begin(), settings.registrations.end(),
        [&](const CardRegistration &registration) { return registration.card == card; });
    if (registration == settings.registrations.end())
        return config.lineError(setting.line,
                                QStringLiteral("%1 sem card.%2.register: o digest é o da resposta ao registrador, e "
                                               "esta placa não se registra (defina card.%2.register ou tire %1)")
                                    .arg(QString::fromStdString(what), QString::number(card)));
    const Result<DigestAlgorithm> algorithm = parseDigest(valueOf(setting), what.c_str());
    if (!algorithm)
        return config.lineError(setting.line, algorithm.reason());
    registration->digest = *algorithm;
    return {};
}

// card.N.dial_prefix and card.N.caller_id: how the card's ports dial out.
QString readDialing(const BoardConfig &config, int card, const char *suffix, const SettingLine &setting,
                    SipSettings &settings)
{
    const std::string what = "card." + std::to_string(card) + suffix;
    // Whatever is not the dial prefix is read as the caller ID, so the caller must keep the
    // register and digest suffixes away from here.
    const bool prefix = std::string_view(suffix) == DialPrefixSuffix;
    const Result<std::string> value =
        prefix ? parseDialPrefix(valueOf(setting), what.c_str()) : parseCallerId(valueOf(setting), what.c_str());
    if (!value)
        return config.lineError(setting.line, value.reason());
    // The first of the card's two dialing keys creates the entry and the second adds to it, so
    // they may come in either order, and a key that is absent leaves its default.
    CardDialing &dialing = settings.dialing[card];
    (prefix ? dialing.prefix : dialing.callerId) = *value;
    return {};
}

// Reads all card keys in two passes: registrations and dialing as they come, digests afterwards.
// Stops at the first problem.
QString readRegistrations(const BoardConfig &config, SipSettings &settings)
{
    // In the file's order, so that a repeated card is reported where it repeats.
    std::vector<std::pair<QByteArray, SettingLine>> cardKeys;
    std::copy_if(config.lineSettings.begin(), config.lineSettings.end(), std::back_inserter(cardKeys),
                 [](const auto &entry) { return entry.first.startsWith("card."); });
    std::sort(cardKeys.begin(), cardKeys.end(),
              [](const auto &a, const auto &b) { return a.second.line < b.second.line; });
    // Keyed by the parsed number and the suffix, not by the key's text, so two spellings that
    // parse to the same card count as a repetition. The value is the line of the first one, for
    // the message.
    std::map<std::pair<int, std::string>, qsizetype> seen;
    std::vector<std::pair<int, SettingLine>> digests;
    for (const auto &[key, setting] : cardKeys) {
        const Result<int> card = sipCardOf(config, key);
        if (!card)
            return config.lineError(setting.line, card.reason());
        // Not null here: sipCardOf() has just succeeded, and it fails for a key without one of the
        // suffixes.
        const char *suffix = sipCardSuffix(key);
        if (const auto [first, inserted] = seen.emplace(std::pair(*card, std::string(suffix)), setting.line); !inserted)
            return config.lineError(setting.line,
                                    QStringLiteral("card.%1%2 repetida (já definida na linha %3)")
                                        .arg(*card)
                                        .arg(QLatin1String(suffix))
                                        .arg(first->second));
        // Put off until every register line is read, because a card's digest line may stand above
        // its register line in the file.
        if (std::string_view(suffix) == DigestSuffix)
            digests.emplace_back(*card, setting);
        else if (std::string_view(suffix) != RegisterSuffix) {
            if (const QString problem = readDialing(config, *card, suffix, setting, settings); !problem.isEmpty())
                return problem;
        } else if (const QString problem = readRegistration(config, *card, setting, settings); !problem.isEmpty())
            return problem;
    }
    for (const auto &[card, setting] : digests) {
        if (const QString problem = readDigest(config, card, setting, settings); !problem.isEmpty())
            return problem;
    }
    // Puts the registrations in card order, whatever order the file has them in.
    std::sort(settings.registrations.begin(), settings.registrations.end(),
              [](const CardRegistration &a, const CardRegistration &b) { return a.card < b.card; });
    return {};
}

// Loads the files that the settings name and checks their contents, so that a bad file is reported
// against the line that names it. A key that is absent leaves its setting untouched.
QString readFiles(const BoardConfig &config, SipSettings &settings)
{
    // Both lambdas use at(), which throws for an absent key: call them only after count() has
    // found it.
    const auto lineOf = [&](const char *key) { return config.lineSettings.at(key).line; };
    const auto pathOf = [&](const char *key) { return std::string(valueOf(config.lineSettings.at(key))); };
    if (config.lineSettings.count(SecretsKey)) {
        const Result<SecretBytes> text = readGuardedFile(pathOf(SecretsKey), SecretsKey);
        if (!text)
            return config.lineError(lineOf(SecretsKey), text.reason());
        Result<Passwords> passwords = parseSecrets(text->view(), pathOf(SecretsKey));
        if (!passwords)
            return config.lineError(lineOf(SecretsKey), passwords.reason());
        // Held through a shared pointer to const, so copies of the settings share one password
        // table instead of duplicating it.
        settings.passwords = std::make_shared<const Passwords>(std::move(passwords.value()));
    }
    if (config.lineSettings.count(TlsCertificateKey)) {
        Result<SecretBytes> pem = readGuardedFile(pathOf(TlsCertificateKey), TlsCertificateKey);
        if (!pem)
            return config.lineError(lineOf(TlsCertificateKey), pem.reason());
        // An empty string means that the identity is good. The check comes before the move below,
        // which leaves pem without its contents.
        if (const std::string wrong = checkIdentity(*pem); !wrong.empty())
            return config.lineError(lineOf(TlsCertificateKey),
                                    QStringLiteral("%1 = \"%2\": %3 (um PEM com o certificado e a sua chave privada)")
                                        .arg(QLatin1String(TlsCertificateKey),
                                             QString::fromStdString(pathOf(TlsCertificateKey)),
                                             QString::fromStdString(wrong)));
        settings.tlsIdentity = std::make_shared<const TlsIdentity>(
            TlsIdentity{pathOf(TlsCertificateKey), std::move(pem.value())});
    }
    if (config.lineSettings.count(TlsCaKey)) {
        // Authority certificates are public, unlike the passwords and the private key above, so
        // they are read as a plain file into an ordinary string.
        const Result<std::string> pem = readPlainFile(pathOf(TlsCaKey), TlsCaKey);
        if (!pem)
            return config.lineError(lineOf(TlsCaKey), pem.reason());
        if (const std::string wrong = checkAuthorities(*pem); !wrong.empty())
            return config.lineError(lineOf(TlsCaKey), QStringLiteral("%1 = \"%2\": %3")
                                                          .arg(QLatin1String(TlsCaKey),
                                                               QString::fromStdString(pathOf(TlsCaKey)),
                                                               QString::fromStdString(wrong)));
        settings.tlsAuthorities = *pem;
    }
    return {};
}

// What the settings need of each other: a certificate to listen on TLS, a
// listen address of each transport the registrations use.
QString checkCombination(const BoardConfig &config, SipSettings &settings)
{
    // at() counts on a TLS address having come from a sip.listen line: a built-in default with one
    // would make it throw here.
    if (settings.listensOn(Transport::Tls) && !settings.tlsIdentity)
        return config.lineError(config.lineSettings.at(ListenKey).line,
                                QStringLiteral("sip.listen tem um endereço tls: mas falta sip.tls_certificate (um PEM "
                                               "com o certificado e a chave privada, modo 600)"));
    for (const CardRegistration &registration : settings.registrations) {
        // With an outbound proxy, its transport counts and not the registrar's: a tls registrar
        // behind a udp proxy needs a udp listen address. The example address in the message takes
        // the IP of the first listen address and the default port of the missing transport, so the
        // listen list must not be empty.
        const Transport transport =
            settings.outboundProxy ? settings.outboundProxy->transport : registration.registrar.transport;
        if (!settings.listensOn(transport))
            return config.lineError(
                registration.configLine,
                QStringLiteral("card.%1.register usa %2, mas sip.listen não tem um endereço %3: (acrescente, por "
                               "exemplo, %3:%4)")
                    .arg(QString::number(registration.card), QString::fromLatin1(transportName(transport)).toUpper(),
                         QLatin1String(transportName(transport)),
                         QString::fromStdString(
                             SocketAddress{settings.listen.front().address.ip, defaultPort(transport)}.text())));
    }
    return {};
}

// Reads the keys that stand alone, each with its own parser; those that need a card, a file or
// another setting are left to the other steps.
QString readParsedKeys(const BoardConfig &config, SipSettings &settings)
{
    // Ties a key to parseSipUri() and wraps the result in an optional, as the target's type
    // requires. The inner lambda copies the key's pointer, so it can outlive the call that made
    // it.
    const auto uriOf = [](const char *key) {
        return [key](std::string_view text) -> Result<std::optional<SipUri>> {
            Result<SipUri> uri = parseSipUri(text, key);
            if (!uri)
                return TarvikBoard::fail(uri.reason());
            return std::optional<SipUri>(*uri);
        };
    };
    const auto publicAddressOf = [](std::string_view text) -> Result<std::optional<IpAddress>> {
        Result<IpAddress> address = parsePublicAddress(text);
        if (!address)
            return TarvikBoard::fail(address.reason());
        return std::optional<IpAddress>(*address);
    };
    // One parser serves several keys, so the key in question is passed along with the text.
    const auto connectionLimitOf = [](const char *key) {
        return [key](std::string_view text) { return parseConnectionLimit(text, key); };
    };
    const auto silenceTimeoutOf = [](const char *key) {
        return [key](std::string_view text) { return parseSilenceTimeout(text, key); };
    };
    // The whole list is built before the loop looks at it, so every key is parsed even when the
    // first one fails. With several bad values, the one reported is the first in this list, not
    // the first in the file.
    for (const QString &problem :
         {readSetting(config, ListenKey, parseListen, settings.listen),
          readSetting(config, RtpPortsKey, parseRtpPorts, settings.rtpPorts),
          readSetting(config, AllowKey, parseAllow, settings.allow),
          readSetting(config, CodecsKey, parseCodecs, settings.codecs),
          readSetting(config, MediaEncryptionKey, parseMediaEncryption, settings.mediaEncryption),
          readSetting(config, OutboundProxyKey, uriOf(OutboundProxyKey), settings.outboundProxy),
          readSetting(config, MaxConnectionsKey, connectionLimitOf(MaxConnectionsKey), settings.maxConnections),
          readSetting(config, MaxConnectionsPerAddressKey, connectionLimitOf(MaxConnectionsPerAddressKey),
                      settings.maxConnectionsPerAddress),
          readSetting(config, MaxRequestsPerAddressKey, parseRequestsPerAddress, settings.maxRequestsPerAddress),
          readSetting(config, KeepaliveKey, parseKeepalive, settings.keepaliveSeconds),
          readSetting(config, PublicAddressKey, publicAddressOf, settings.publicAddress),
          readSetting(config, CdrKey, parseCdrPath, settings.cdrPath),
          readSetting(config, ConcealmentKey, parseConcealment, settings.concealment),
          readSetting(config, MediaTimeoutKey, silenceTimeoutOf(MediaTimeoutKey), settings.mediaTimeoutSeconds),
          readSetting(config, HoldTimeoutKey, silenceTimeoutOf(HoldTimeoutKey), settings.holdTimeoutSeconds),
          readSetting(config, DialTimeoutKey, parseDialTimeout, settings.dialTimeoutSeconds)}) {
        if (!problem.isEmpty())
            return problem;
    }
    return {};
}

} // namespace

std::vector<int> sipPorts(const BoardConfig &config)
{
    // Filled in ascending port order.
    std::vector<int> ports;
    for (int port = 1; port <= config.portCount(); ++port) {
        if (config.typeOfPort(port) == CardType::Sip)
            ports.push_back(port);
    }
    return ports;
}

Outcome checkSipKeys(const BoardConfig &config)
{
    // The first in the file, when several are unknown.
    std::optional<std::pair<qsizetype, QByteArray>> unknown;
    for (const auto &[key, setting] : config.lineSettings) {
        // A sip. key must be in the key table, while a card. key is judged by its suffix alone. So
        // card.N.type must not be among the line settings when this runs, or it would be reported
        // as unknown.
        const bool unknownSipKey = key.startsWith(SipKeyPrefix) && !isSipKey(key);
        const bool unknownCardKey = key.startsWith("card.") && !sipCardSuffix(key);
        if ((unknownSipKey || unknownCardKey) && (!unknown || setting.line < unknown->first))
            unknown = {setting.line, key};
    }
    if (!unknown)
        return {};
    // This key has none of the suffixes, so sipCardOf() is certain to fail and its reason can be
    // read without a test.
    if (unknown->second.startsWith("card."))
        return TarvikBoard::fail(config.lineError(unknown->first, sipCardOf(config, unknown->second).reason()));
    QStringList keys;
    for (const TarvikBoard::ConfigKey &known : sipConfigKeys()) {
        // The table may hold keys of other kinds; only those with the sip. prefix are offered as
        // choices.
        if (known.key.startsWith(SipKeyPrefix))
            keys.append(QString::fromUtf8(known.key));
    }
    return TarvikBoard::fail(
        config.lineError(unknown->first,
                         QStringLiteral("chave desconhecida %1 (use %2)")
                             .arg(TarvikBoard::quoted(unknown->second), TarvikBoard::keyChoices(keys))));
}

Result<SipSettings> sipSettings(const BoardConfig &config)
{
    // Comes first, so a misspelt key is reported before any value is parsed or file opened.
    if (const Outcome keys = checkSipKeys(config); !keys)
        return TarvikBoard::fail(keys.reason());
    SipSettings settings;
    using Step = QString (*)(const BoardConfig &, SipSettings &);
    // checkCombination() has to be last: it needs the listen addresses and proxy of the first
    // step, the registrations of the second and the TLS identity of the third. With the files
    // third, none is opened while a value or card key is still wrong.
    for (const Step step : {readParsedKeys, readRegistrations, readFiles, checkCombination}) {
        if (const QString problem = step(config, settings); !problem.isEmpty())
            return TarvikBoard::fail(problem);
    }
    // Counts the ports of all SIP cards, whether or not the card registers. An empty string means
    // that the range is large enough.
    const std::string tooFew = checkRtpPortsFor(settings.rtpPorts, int(sipPorts(config).size()));
    if (!tooFew.empty()) {
        const auto rtp = config.lineSettings.find(RtpPortsKey);
        const QString reason = QString::fromStdString(tooFew);
        // Without a sip.rtp_ports line, it is the default range that falls short and there is no
        // line to point at, so the message names the configuration file and the key to define.
        return TarvikBoard::fail(rtp != config.lineSettings.end()
                                     ? config.lineError(rtp->second.line, reason)
                                     : QStringLiteral("Configuração inválida em \"%1\": %2; defina %3.")
                                           .arg(config.sourceFile, reason, QLatin1String(RtpPortsKey)));
    }
    return settings;
}

} // namespace TarvikSip
