/*
 * Answers incoming rings and turns the control's line and alarm events into log entries. A ring is
 * picked up at once, and success is logged only when the control reports the pickup in an event of
 * its own. State and alarm codes go through lookup functions whose empty result means that nothing
 * is logged. Alarms belong to a card, so they are logged under port 0 with the card number in the
 * text.
 */
#include "fConferencia.h"

#include "ControlText.h"
#include "tarvikLib_TLB.h"

namespace {

namespace AlarmCode = TarvikLib::AlarmCode;
namespace E1State = TarvikLib::E1State;

// Answers a ring; the value the control expects with every pickup.
constexpr int PickUpValue = 100;

// The empty default keeps states without a text out of the log.
QString e1StateMessage(short state)
{
    switch (state) {
    case E1State::Seizure:
        return QStringLiteral("E1 Ocupação");
    case E1State::NumberReceived:
        return QStringLiteral("E1 Número Recebido");
    case E1State::Unavailable:
        return QStringLiteral("E1 Não disponível");
    case E1State::Congestion:
        return QStringLiteral("E1 Congestionamento");
    case E1State::EndOfCall:
        return QStringLiteral("E1 Fim da Chamada");
    case E1State::NotCompleted:
        return QStringLiteral("E1 Não completada");
    case E1State::Category:
        return QStringLiteral("E1 Categoria");
    default:
        return {};
    }
}

// The names are UTF-8 bytes and have to pass through QString::fromUtf8, or their accents would be
// lost.
struct AlarmText
{
    short code;
    const char *name;
};

// Slip (code 1) is reported apart: only when it starts, and with its code.
constexpr AlarmText AlarmTexts[] = {
    {AlarmCode::RemoteAlarm, "Alarme remoto"},
    {AlarmCode::AlarmIndication, "Indicação de alarme"},
    {AlarmCode::AlarmIndicationChannel16, "Indicação de alarme canal 16"},
    {AlarmCode::LossOfSignal, "Perda de sinal"},
    {AlarmCode::Reserved, "Reservado"},
    {AlarmCode::MultiframeSync, "Sincronismo de multiquadro"},
    {AlarmCode::FrameSync, "Sincronismo de quadro"},
};

// For loss of signal on card 2, data equal to AlarmOn ends in the entry "Placa 2 ->Perda de sinal
// ON", and any other data in OFF. A slip that ends and a code missing from the table both give an
// empty string.
QString alarmSuffix(short code, short data)
{
    const bool on = data == TarvikLib::AlarmOn;
    if (code == AlarmCode::Slip)
        return on ? QStringLiteral(" ->Escorregamento (problema de sincronismo) - %1").arg(code) : QString();
    for (const AlarmText &alarm : AlarmTexts) {
        if (alarm.code == code)
            return QStringLiteral(" ->%1 %2")
                .arg(QString::fromUtf8(alarm.name), on ? QStringLiteral("ON") : QStringLiteral("OFF"));
    }
    return {};
}

} // namespace

void TForm1::tarvik1RingDetected(QObject *, short Port)
{
    LogStatus(Port, QStringLiteral("Ring"));
    if (tarvik1->PickUp(Port, PickUpValue) != 0)
        LogStatus(Port, QStringLiteral("Erro ao atender"));
}

void TForm1::tarvik1AfterPickup(QObject *, short Port)
{
    LogStatus(Port, QStringLiteral("Atendeu"));
}

void TForm1::tarvik1DigitDetected(QObject *, short Port, short Digit)
{
    // Only the low byte is the character: 0x0131 is cut to 0x31, the digit 1.
    LogStatus(Port, QStringLiteral("Digito ") + decodeControlChar(static_cast<unsigned char>(Digit & 0xFF)));
}

void TForm1::tarvik1E1StateChange(QObject *, short Port, short State)
{
    const QString message = e1StateMessage(State);
    if (!message.isEmpty())
        LogStatus(Port, message);
}

void TForm1::tarvik1E1Alarm(QObject *, short Card, short, short AlarmCode, short AlarmData)
{
    const QString suffix = alarmSuffix(AlarmCode, AlarmData);
    if (!suffix.isEmpty())
        LogStatus(0, QStringLiteral("Placa %1").arg(Card) + suffix);
}
