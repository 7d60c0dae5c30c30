#include "SipBoardConfig.h"

namespace TarvikSip {

using TarvikBoard::BoardConfig;
using TarvikBoard::CardType;
using TarvikBoard::Result;
using TarvikBoard::SettingLine;

namespace {

// Reads one key with its parser into target; an absent key keeps the default.
template<typename T, typename Parser>
QString readSetting(const BoardConfig &config, const char *key, Parser parse, T &target)
{
    const auto found = config.sipSettings.find(key);
    if (found == config.sipSettings.end())
        return {};
    const SettingLine &setting = found->second;
    const Result<T> parsed = parse(std::string_view(setting.value.constData(), std::size_t(setting.value.size())));
    if (!parsed)
        return config.lineError(setting.line, parsed.reason());
    target = parsed.value();
    return {};
}

} // namespace

std::vector<int> sipPorts(const BoardConfig &config)
{
    std::vector<int> ports;
    for (int port = 1; port <= config.portCount(); ++port) {
        if (config.typeOfPort(port) == CardType::Sip)
            ports.push_back(port);
    }
    return ports;
}

Result<SipSettings> sipSettings(const BoardConfig &config)
{
    SipSettings settings;
    for (const QString &problem : {readSetting(config, "sip.listen", parseListen, settings.listen),
                                   readSetting(config, "sip.rtp_ports", parseRtpPorts, settings.rtpPorts),
                                   readSetting(config, "sip.allow", parseAllow, settings.allow),
                                   readSetting(config, "sip.codecs", parseCodecs, settings.codecs)}) {
        if (!problem.isEmpty())
            return TarvikBoard::fail(problem);
    }
    const std::string tooFew = checkRtpPortsFor(settings.rtpPorts, int(sipPorts(config).size()));
    if (!tooFew.empty()) {
        const auto rtp = config.sipSettings.find("sip.rtp_ports");
        const QString reason = QString::fromStdString(tooFew);
        return TarvikBoard::fail(rtp != config.sipSettings.end()
                                     ? config.lineError(rtp->second.line, reason)
                                     : QStringLiteral("Configuração inválida em \"%1\": %2; defina sip.rtp_ports.")
                                           .arg(config.sourceFile, reason));
    }
    return settings;
}

} // namespace TarvikSip
