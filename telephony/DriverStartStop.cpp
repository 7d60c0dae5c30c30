/*
 * Starts and stops the driver from two button handlers and logs each step, with 0 as the port for
 * messages that belong to no single port. A start sets the configuration path, starts the driver,
 * and only then reads the port and card counts that the thread, card and channel loops run on. A
 * stop goes through the ports first and ends the driver last. In both handlers a scope guard
 * settles the two buttons on the way out, by return or by exception.
 */
#include "fConferencia.h"

#include "ControlText.h"
#include "MessageBoxes.h"
#include "tarvikLib_TLB.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>

namespace {

namespace ChannelParameter = TarvikLib::ChannelParameter;
namespace ThreadStatus = TarvikLib::ThreadStatus;

// The national number every channel identifies itself with: area code and eight digits.
const QString ChannelNumber = QStringLiteral("1140041234");

constexpr short CardOptionA = 1;
constexpr short CardOptionB = 2;

struct ChannelSetting
{
    short parameter;
    int value;
};

// The first is set before the channel number, the others after it.
constexpr ChannelSetting LeadingSetting{ChannelParameter::Parameter10, 1};
constexpr ChannelSetting TrailingSettings[] = {
    {ChannelParameter::Parameter7, 4}, {ChannelParameter::Parameter9, 1}, {ChannelParameter::Parameter8, 2}};

// An empty string tells createE1Threads that there is nothing to log; any status outside the
// listed cases gives it.
QString threadStatusMessage(short status)
{
    switch (status) {
    case ThreadStatus::NotStarted:
        return QStringLiteral("O driver não foi iniciado");
    case ThreadStatus::FxoCard:
        return QStringLiteral("Comando enviado para uma placa FXO e não E1");
    case ThreadStatus::InitFailed:
        return QStringLiteral("Falha na inicialização da thread");
    case ThreadStatus::ChannelFailed:
        return QStringLiteral("Erro na criação da estrutura de comunicação da thread");
    case ThreadStatus::AlreadyCreated:
        return QStringLiteral("A thread já havia sido iniciada anteriormente");
    default:
        return {};
    }
}

// Qt keeps override cursors on a stack, so each set needs exactly one restore. A copy would
// restore twice, hence the deleted copy operations.
class WaitCursor
{
public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;
};

// Sets the two buttons however a start or stop handler ends, an error
// included: while the driver may still run, "Finaliza Tarvik" stays the
// operator's way to try the stop again, and "Inicializa Tarvik" is off.
class DriverButtons
{
public:
    DriverButtons(QPushButton *start, QPushButton *stop)
        : start(start)
        , stop(stop)
    { }
    ~DriverButtons() { driverMayRun ? showStarted() : showIdle(); }
    DriverButtons(const DriverButtons &) = delete;
    DriverButtons &operator=(const DriverButtons &) = delete;

    void setDriverMayRun(bool mayRun) { driverMayRun = mayRun; }

    void showStarted()
    {
        stop->setEnabled(true);
        start->setEnabled(false);
    }

    void showIdle()
    {
        start->setEnabled(true);
        stop->setEnabled(false);
    }

private:
    QPushButton *start;
    QPushButton *stop;
    // False until a handler says otherwise, so an exception before StartDriver returns leaves the
    // start button enabled.
    bool driverMayRun = false;
};

// Ports count from 1, and a port that refuses its thread does not keep the next ones from getting
// theirs. The int counter can step past 32767, the largest count a short holds, so the loop still
// ends there.
void createE1Threads(Ttarvik &control)
{
    const short ports = control.GetPortCount();
    for (int port = 1; port <= ports; ++port) {
        const QString message = threadStatusMessage(control.CreateE1Thread(short(port)));
        if (!message.isEmpty())
            LogStatus(port, message);
    }
}

void configureCards(Ttarvik &control)
{
    const short cards = control.GetCardCount();
    for (int card = 1; card <= cards; ++card) {
        control.SetCardOptionA(short(card), CardOptionA);
        control.SetCardOptionB(short(card), CardOptionB);
    }
}

// Each port gets, in this order, Parameter10 = 1, the channel number, then Parameter7 = 4,
// Parameter9 = 1 and Parameter8 = 2.
void configurePorts(Ttarvik &control)
{
    const short ports = control.GetPortCount();
    for (int port = 1; port <= ports; ++port) {
        control.SetChannelParameter(short(port), LeadingSetting.parameter, LeadingSetting.value);
        control.SetChannelNumber(short(port), ChannelNumber);
        for (const ChannelSetting &setting : TrailingSettings)
            control.SetChannelParameter(short(port), setting.parameter, setting.value);
    }
}

} // namespace

void TForm1::cmdInicializaClick(QObject *)
{
    // Declared before the button guard and so destroyed after it: the buttons are settled before
    // the cursor goes back.
    const WaitCursor waitCursor;
    DriverButtons buttons(cmdInicializa, cmdFinaliza);
    tarvik1->setConfigPath(txtFirmware->text());
    const short status = tarvik1->StartDriver();
    // Recorded before any further call, so that an exception after a successful start still leaves
    // the stop button enabled.
    buttons.setDriverMayRun(status == 0);
    tarvik1->GetErrorMessage(status, errorText);
    if (status != 0) {
        LogStatus(0,
                  QStringLiteral("Erro de inicialização . cód: %1 (%2) ")
                      .arg(QString::number(status), decodeControlText(TarvikLib::bufferText(errorText))));
        return;
    }
    LogStatus(0, QStringLiteral("Inicialização da Tarvik OK. "));
    LogStatus(0, QStringLiteral("Placas Detectadas: %1").arg(tarvik1->GetCardCount()));
    LogStatus(0, QStringLiteral("Canais disponiveis: %1").arg(tarvik1->GetPortCount()));
    // Sets the buttons ahead of the setup below; the guard sets the same state once more on
    // return.
    buttons.showStarted();
    // An exception ends the setup where it happened: the remaining ports and cards stay unset, but
    // the driver keeps running and can be stopped.
    try {
        createE1Threads(*tarvik1);
        configureCards(*tarvik1);
        configurePorts(*tarvik1);
    } catch (const std::exception &) {
        showMessageBox(this, QStringLiteral("Except"), QStringLiteral("Erro na Criação das Threads E1"),
                       QMessageBox::NoIcon);
    }
}

void TForm1::cmdFinalizaClick(QObject *)
{
    // Only a successful stop ends the driver: a failed or refused one leaves it possibly running.
    DriverButtons buttons(cmdInicializa, cmdFinaliza);
    // Set before the first call to the control, so an exception in the loop leaves the stop button
    // enabled.
    buttons.setDriverMayRun(true);
    // With a count of 0 the loop is skipped, and the status of StopDriver alone decides the
    // outcome.
    const short ports = tarvik1->GetPortCount();
    for (int port = 1; port <= ports; ++port) {
        tarvik1->HangUp(short(port));
        // A thread that cannot be destroyed is logged, and the loop goes on: the driver is asked
        // to stop in any case.
        if (tarvik1->DestroyE1Thread(short(port)) != 0)
            LogStatus(port, QStringLiteral("Erro ao destruir Thread E1"));
    }
    const bool stopped = tarvik1->StopDriver() == 0;
    LogStatus(0, stopped ? QStringLiteral("Placa Finalizada") : QStringLiteral("Erro ao finalizar placa"));
    buttons.setDriverMayRun(!stopped);
}
