#include "fConferencia.h"

#include "ControlText.h"
#include "tarvikLib_TLB.h"

namespace {

// Answers a ring; the value the control expects with every pickup.
constexpr int PickUpValue = 100;

QString e1StateMessage(short state)
{
    switch (state) {
    case 0x100B:
        return QStringLiteral("E1 Ocupação");
    case 0x100D:
        return QStringLiteral("E1 Número Recebido");
    case 0x1011:
        return QStringLiteral("E1 Não disponível");
    case 0x1013:
        return QStringLiteral("E1 Congestionamento");
    case 0x1014:
        return QStringLiteral("E1 Fim da Chamada");
    case 0x1015:
        return QStringLiteral("E1 Não completada");
    case 0x1017:
        return QStringLiteral("E1 Categoria");
    default:
        return {};
    }
}

struct AlarmText
{
    short code;
    const char *name;
};

// Slip (code 1) is reported apart: only when it starts, and with its code.
constexpr AlarmText alarmTexts[] = {
    {0x02, "Alarme remoto"},         {0x04, "Indicação de alarme"}, {0x08, "Indicação de alarme canal 16"},
    {0x10, "Perda de sinal"},        {0x20, "Reservado"},           {0x40, "Sincronismo de multiquadro"},
    {0x80, "Sincronismo de quadro"},
};

QString alarmSuffix(short code, short data)
{
    const bool on = data == 1;
    if (code == 0x01)
        return on ? QStringLiteral(" ->Escorregamento (problema de sincronismo) - %1").arg(code) : QString();
    for (const AlarmText &alarm : alarmTexts) {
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
