/*
 * Turns the board configuration's sip.* lines into a SipSettings, or into an error that names the
 * line at fault. sipSettings first has checkSipKeys reject unknown keys, then reads the known ones
 * over the defaults, and last checks the RTP range against the number of SIP ports on the board.
 * The first problem found is returned, and no partly filled settings leave the file.
 */
#include "SipBoardConfig.h"

#include "ShownText.h"

#include <algorithm>
#include <iterator>
#include <optional>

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
// Both the unknown-key check and its list of choices read this table. A new key needs an entry
// here and a readSetting call in sipSettings.
constexpr const char *SipKeys[] = {ListenKey, RtpPortsKey, AllowKey, CodecsKey};

bool isSipKey(const QByteArray &key)
{
    return std::find(std::begin(SipKeys), std::end(SipKeys), key) != std::end(SipKeys);
}

// Reads one key with its parser into target; an absent key keeps the default.
template<typename T, typename Parser>
QString readSetting(const BoardConfig &config, const char *key, Parser parse, T &target)
{
    const auto found = config.lineSettings.find(key);
    if (found == config.lineSettings.end())
        return {};
    const SettingLine &setting = found->second;
    const Result<T> parsed = parse(std::string_view(setting.value.constData(), std::size_t(setting.value.size())));
    if (!parsed)
        return config.lineError(setting.line, parsed.reason());
    // Reached only after a successful parse, so a bad value leaves the target as it was. The empty
    // string returned next means no problem.
    target = parsed.value();
    return {};
}

} // namespace

// Port numbers start at 1 and come out in ascending order.
std::vector<int> sipPorts(const BoardConfig &config)
{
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
        if (key.startsWith(SipKeyPrefix) && !isSipKey(key) && (!unknown || setting.line < unknown->first))
            unknown = {setting.line, key};
    }
    if (!unknown)
        return {};
    QStringList keys;
    for (const char *key : SipKeys)
        keys.append(QString::fromLatin1(key));
    return TarvikBoard::fail(
        config.lineError(unknown->first,
                         QStringLiteral("chave desconhecida %1 (use %2)")
                             .arg(TarvikBoard::quoted(unknown->second), TarvikBoard::keyChoices(keys))));
}

Result<SipSettings> sipSettings(const BoardConfig &config)
{
    // Goes first, since a misspelt key would otherwise silently leave its setting at the default.
    if (const Outcome keys = checkSipKeys(config); !keys)
        return TarvikBoard::fail(keys.reason());
    SipSettings settings;
    // The four reads run before the loop body looks at any result; with several bad values, the
    // first in this list is reported, whatever its line.
    for (const QString &problem : {readSetting(config, ListenKey, parseListen, settings.listen),
                                   readSetting(config, RtpPortsKey, parseRtpPorts, settings.rtpPorts),
                                   readSetting(config, AllowKey, parseAllow, settings.allow),
                                   readSetting(config, CodecsKey, parseCodecs, settings.codecs)}) {
        if (!problem.isEmpty())
            return TarvikBoard::fail(problem);
    }
    // Needs the final range, configured or default, so it follows the reads.
    const std::string tooFew = checkRtpPortsFor(settings.rtpPorts, int(sipPorts(config).size()));
    if (!tooFew.empty()) {
        const auto rtp = config.lineSettings.find(RtpPortsKey);
        const QString reason = QString::fromStdString(tooFew);
        // A default range has no line to point at, so the message names the file and the key to
        // define instead.
        return TarvikBoard::fail(rtp != config.lineSettings.end()
                                     ? config.lineError(rtp->second.line, reason)
                                     : QStringLiteral("Configuração inválida em \"%1\": %2; defina %3.")
                                           .arg(config.sourceFile, reason, QLatin1String(RtpPortsKey)));
    }
    return settings;
}

} // namespace TarvikSip
