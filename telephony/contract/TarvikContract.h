// The telephony control's contract, the bottom layer every other builds on:
// its identity, its dispatch ids, the vocabulary of its events (E1 states,
// alarm codes, thread statuses, digits) and the dispatch seam every backend
// implements (the boards of telephony/board with their line sides, the tests'
// fake control). QtCore only.
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace TarvikLib {

// The type library's own names for the control's identity.
// NOLINTBEGIN(readability-identifier-naming)
inline constexpr char CLASS_Ttarvik[] = "{5E2B7C10-3A94-4D6F-8B21-C0F4A9E3D7B2}";
inline constexpr char IID__Dtarvik[] = "{A7D3E9F1-6C28-4B50-9E74-13B8F2C6A0D5}";
inline constexpr char DIID__DtarvikEvents[] = "{2C9F4A6E-D815-47B3-A0E2-7F6B1D3C9E48}";
// NOLINTEND(readability-identifier-naming)

// Operations and properties live on the dispatch interface, events on the
// events interface; their ids do not overlap, so one enum holds them all.
// Any other event id the control may raise is a valid value of this type.
enum class DispId : std::int32_t {
    StartDriver = 1,
    StopDriver = 2,
    PickUp = 3,
    HangUp = 4,
    ConfigPath = 7,
    CreateE1Thread = 50,
    DestroyE1Thread = 51,
    SetChannelNumber = 53,
    CreateConference = 58,
    DeleteConference = 59,
    ConferenceAddPort = 60,
    ConferenceRemovePort = 61,
    ConferenceEnablePort = 62,
    ConferenceDisablePort = 63,
    GetPortCount = 119,
    GetCardCount = 120,
    SetChannelParameter = 121,
    SetCardOptionA = 153,
    DriverEnabled = 155,
    SetCardOptionB = 168,
    GetErrorMessage = 224,
    GetVersion = 252,

    OnAfterPickup = 901,
    OnRingDetected = 904,
    OnDigitDetected = 909,
    OnE1StateChange = 918,
    OnE1Alarm = 931,
};

// E1 call states that OnE1StateChange reports.
namespace E1State {
inline constexpr std::int16_t Seizure = 0x100B;
inline constexpr std::int16_t NumberReceived = 0x100D;
inline constexpr std::int16_t Unavailable = 0x1011;
inline constexpr std::int16_t Congestion = 0x1013;
// 4116: the far end hung up.
inline constexpr std::int16_t EndOfCall = 0x1014;
inline constexpr std::int16_t NotCompleted = 0x1015;
inline constexpr std::int16_t Category = 0x1017;
} // namespace E1State

// Alarm codes of OnE1Alarm; its data is 1 while the alarm is on.
namespace AlarmCode {
inline constexpr std::int16_t Slip = 0x01;
inline constexpr std::int16_t RemoteAlarm = 0x02;
inline constexpr std::int16_t AlarmIndication = 0x04;
inline constexpr std::int16_t AlarmIndicationChannel16 = 0x08;
inline constexpr std::int16_t LossOfSignal = 0x10;
inline constexpr std::int16_t Reserved = 0x20;
inline constexpr std::int16_t MultiframeSync = 0x40;
inline constexpr std::int16_t FrameSync = 0x80;
} // namespace AlarmCode
inline constexpr std::int16_t AlarmOn = 1;

// Statuses of CreateE1Thread that the console reports.
namespace ThreadStatus {
inline constexpr std::int16_t NotStarted = 1104;
inline constexpr std::int16_t FxoCard = 1110;
inline constexpr std::int16_t InitFailed = 1280;
inline constexpr std::int16_t ChannelFailed = 1282;
inline constexpr std::int16_t AlreadyCreated = 1283;
} // namespace ThreadStatus

// The channel parameters of SetChannelParameter that the console sets. The
// control knows them by number only, and so do we: each name is its number.
namespace ChannelParameter {
inline constexpr std::int16_t Parameter7 = 7;
inline constexpr std::int16_t Parameter8 = 8;
inline constexpr std::int16_t Parameter9 = 9;
inline constexpr std::int16_t Parameter10 = 10;
} // namespace ChannelParameter

// The keys OnDigitDetected reports, as their character codes.
inline constexpr char DtmfDigits[] = "0123456789*#ABCD";
bool isDtmfDigit(QChar digit);

// The control's name for a dispatch id ("ConferenceAddPort"), or an empty
// string for an id it does not name.
QString dispIdName(DispId id);
// The dispatch id of a named operation or property; false when unknown.
bool dispIdFromName(const QString &name, DispId *id);

// GetVersion and GetErrorMessage write single-byte text into a caller-owned
// buffer of this size, zero-terminated when shorter.
inline constexpr std::size_t TextBufferSize = 256;
using TextBuffer = std::array<char, TextBufferSize>;

// The text a control left in a buffer: the bytes before the first zero byte,
// or all of them when there is none.
QByteArray bufferText(const TextBuffer &buffer);

// The buffer travels by reference: a 64-bit address does not fit the 32-bit
// integer the original contract passes it in.
using TextBufferRef = std::reference_wrapper<TextBuffer>;

using Variant = std::variant<std::monostate, std::int16_t, std::int32_t, bool, QString, TextBufferRef>;
using VariantList = std::vector<Variant>;

// The control's integers are 16 bits wide where this is false.
constexpr bool fitsInt16(qint64 value)
{
    return value >= std::numeric_limits<std::int16_t>::min() && value <= std::numeric_limits<std::int16_t>::max();
}

// Any integer-like variant as a 32-bit value; 0 for anything else.
std::int32_t toInt32(const Variant &value);
// Its low 16 bits, as the control's 16-bit integers are read.
std::int16_t toInt16(const Variant &value);

// A call the control refused or could not make: the caller never sees a status.
class ControlCallError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class ITarvikDispatch
{
public:
    // Called by the backend, on any of its threads, once per event raised.
    using EventSink = std::function<void(DispId, const VariantList &)>;

    virtual ~ITarvikDispatch() = default;

    virtual Variant invoke(DispId id, const VariantList &args) = 0;
    virtual Variant getProperty(DispId id) = 0;
    virtual void setProperty(DispId id, const Variant &value) = 0;
    // Replaces the sink; an empty sink drops events. Once this returns, the old
    // sink is never called again, so its owner may go away.
    virtual void setEventSink(EventSink sink) = 0;
};

// Creates backends by class id.
class ControlRegistry
{
public:
    using Factory = std::function<std::unique_ptr<ITarvikDispatch>()>;

    static ControlRegistry &instance();

    void registerClass(const QString &classId, Factory factory);
    // Throws ControlCallError when no backend is registered under the id;
    // whatever the factory throws passes through.
    std::unique_ptr<ITarvikDispatch> create(const QString &classId) const;

private:
    std::vector<std::pair<QString, Factory>> factories;
};

} // namespace TarvikLib
