// Any bytes as a configuration file. Beyond crashes, hangs and leaks, an
// accepted configuration must describe a board that can be built.
#include "BoardConfig.h"
#include "SipBoardConfig.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool describesABoard(const TarvikBoard::BoardConfig &config)
{
    using TarvikBoard::BoardConfig;
    return config.cards >= 1 && config.cards <= BoardConfig::MaxCards && config.portsPerCard >= 1 &&
        config.portsPerCard <= BoardConfig::MaxPortsPerCard && config.pickupDelayMs >= 0 &&
        config.pickupDelayMs <= BoardConfig::MaxPickupDelayMs &&
        config.cardTypes.size() == static_cast<std::size_t>(config.cards);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Raw data, not a copy: a read past the input's end then hits ASan's redzone
    // instead of QByteArray's terminating zero.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    // As a board with SIP lines reads it: their keys are kept for them.
    const TarvikBoard::Result<TarvikBoard::BoardConfig> outcome = TarvikBoard::parseConfig(
        bytes, QStringLiteral("tarvik.conf"), "sip.");
    if (outcome.ok() && !describesABoard(outcome.value()))
        std::abort();
    // The SIP lines judge the keys kept for them (files are not read here).
    if (outcome.ok())
        (void)TarvikSip::checkSipKeys(outcome.value());
    return 0;
}
