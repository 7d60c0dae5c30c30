/*
 * Holds the working parts of the control's contract: names for operation and event ids,
 * conversions out of a Variant or a text buffer, the DTMF check, and the registry that creates
 * controls by class id. A class must be registered before create is called for it, or create
 * throws. The registry is one shared object and does no locking of its own.
 */
#include "TarvikContract.h"

#include <QByteArray>

#include <algorithm>

namespace TarvikLib {

namespace {

struct NamedId
{
    DispId id;
    const char *name;
};

// One table serves both lookups, so a name and its id always translate back to each other as long
// as neither is repeated. An id missing here has an empty name and cannot be found by name.
constexpr NamedId NamedIds[] = {
    {DispId::StartDriver, "StartDriver"},
    {DispId::StopDriver, "StopDriver"},
    {DispId::PickUp, "PickUp"},
    {DispId::HangUp, "HangUp"},
    {DispId::ConfigPath, "ConfigPath"},
    {DispId::CreateE1Thread, "CreateE1Thread"},
    {DispId::DestroyE1Thread, "DestroyE1Thread"},
    {DispId::SetChannelNumber, "SetChannelNumber"},
    {DispId::CreateConference, "CreateConference"},
    {DispId::DeleteConference, "DeleteConference"},
    {DispId::ConferenceAddPort, "ConferenceAddPort"},
    {DispId::ConferenceRemovePort, "ConferenceRemovePort"},
    {DispId::ConferenceEnablePort, "ConferenceEnablePort"},
    {DispId::ConferenceDisablePort, "ConferenceDisablePort"},
    {DispId::GetPortCount, "GetPortCount"},
    {DispId::GetCardCount, "GetCardCount"},
    {DispId::SetChannelParameter, "SetChannelParameter"},
    {DispId::SetCardOptionA, "SetCardOptionA"},
    {DispId::DriverEnabled, "DriverEnabled"},
    {DispId::SetCardOptionB, "SetCardOptionB"},
    {DispId::GetErrorMessage, "GetErrorMessage"},
    {DispId::GetVersion, "GetVersion"},
    {DispId::OnAfterPickup, "OnAfterPickup"},
    {DispId::OnRingDetected, "OnRingDetected"},
    {DispId::OnDigitDetected, "OnDigitDetected"},
    {DispId::OnE1StateChange, "OnE1StateChange"},
    {DispId::OnE1Alarm, "OnE1Alarm"},
};

} // namespace

QString dispIdName(DispId id)
{
    const auto *found = std::find_if(std::begin(NamedIds), std::end(NamedIds),
                                     [id](const NamedId &entry) { return entry.id == id; });
    return found == std::end(NamedIds) ? QString() : QString::fromLatin1(found->name);
}

bool dispIdFromName(const QString &name, DispId *id)
{
    // The match is exact, upper and lower case included.
    const auto *found = std::find_if(std::begin(NamedIds), std::end(NamedIds),
                                     [&name](const NamedId &entry) { return name == QLatin1String(entry.name); });
    // On failure *id is left as the caller set it.
    if (found == std::end(NamedIds))
        return false;
    *id = found->id;
    return true;
}

QByteArray bufferText(const TextBuffer &buffer)
{
    // Stops at the first zero; a buffer without one gives all its bytes, with no read past the
    // end.
    const auto end = std::find(buffer.begin(), buffer.end(), '\0');
    return QByteArray(buffer.data(), static_cast<qsizetype>(end - buffer.begin()));
}

std::int32_t toInt32(const Variant &value)
{
    if (const auto *v16 = std::get_if<std::int16_t>(&value))
        return *v16;
    if (const auto *v32 = std::get_if<std::int32_t>(&value))
        return *v32;
    if (const auto *flag = std::get_if<bool>(&value))
        return *flag ? 1 : 0;
    // Texts, buffers and empty values count as 0, so a caller cannot tell them from a real 0 by
    // the result.
    return 0;
}

std::int16_t toInt16(const Variant &value)
{
    // Keeps the low 16 bits without a range check: 70000 becomes 4464.
    return static_cast<std::int16_t>(toInt32(value));
}

ControlRegistry &ControlRegistry::instance()
{
    // Built on first use, so code that registers a class during static initialization finds it
    // ready.
    static ControlRegistry registry;
    return registry;
}

void ControlRegistry::registerClass(const QString &classId, Factory factory)
{
    const auto found = std::find_if(factories.begin(), factories.end(),
                                    [&classId](const auto &entry) { return entry.first == classId; });
    // Registering a class id again replaces its factory, so the latest registration wins and the
    // list holds one entry for each id.
    if (found != factories.end())
        found->second = std::move(factory);
    else
        factories.emplace_back(classId, std::move(factory));
}

std::unique_ptr<ITarvikDispatch> ControlRegistry::create(const QString &classId) const
{
    const auto found = std::find_if(factories.begin(), factories.end(),
                                    [&classId](const auto &entry) { return entry.first == classId; });
    // An unknown class is reported by exception, so this branch never returns a null pointer.
    if (found == factories.end())
        throw ControlCallError("Classe não registrada: " + classId.toStdString() +
                               ". O controle de telefonia não está instalado.");
    // The factory runs on every call and the caller owns what it returns.
    return found->second();
}

bool isDtmfDigit(QChar digit)
{
    // The zero character is refused before the search, so the answer for it does not depend on how
    // DtmfDigits ends.
    return digit.unicode() != 0 && QByteArrayView(DtmfDigits).contains(char(digit.toLatin1()));
}

} // namespace TarvikLib
