#include "SimControl.h"

#include <cstring>

namespace TarvikSim {

namespace {

void writeText(TarvikLib::TextBuffer &buffer, const QByteArray &text)
{
    buffer.fill('\0');
    std::memcpy(buffer.data(), text.constData(), std::min<std::size_t>(text.size(), buffer.size() - 1));
}

} // namespace

SimControl::SimControl() = default;
SimControl::~SimControl() = default;

TarvikLib::Variant SimControl::invoke(TarvikLib::DispId id, const TarvikLib::VariantList &args)
{
    if (id == TarvikLib::DispId::GetVersion && args.size() == 2) {
        const auto *buffer = std::get_if<TarvikLib::TextBufferRef>(&args[0]);
        const std::int16_t selector = TarvikLib::toInt16(args[1]);
        if (buffer == nullptr || (selector != 0 && selector != 1))
            return std::int16_t(1401);
        writeText(buffer->get(), selector == 0 ? "1.0 (placa simulada, biblioteca)" : "1.0 (placa simulada, controle)");
        return std::int16_t(0);
    }
    return std::int16_t(1104);
}

TarvikLib::Variant SimControl::getProperty(TarvikLib::DispId)
{
    return false;
}

void SimControl::setProperty(TarvikLib::DispId, const TarvikLib::Variant &)
{
}

void SimControl::setEventSink(EventSink newSink)
{
    sink = std::move(newSink);
}

} // namespace TarvikSim
