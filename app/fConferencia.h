// The console's one window, the top layer: it hosts Ttarvik (telephony/) and
// knows the boards only through it. Buttons and control events each run one
// handler of TForm1, always inside the window's handler guard: an error a
// handler raises ends that handler and shows the error box, and the program
// carries on.
// Handlers are defined beside their subsystem: the window's own here,
// driver start/stop and line events in telephony/, rooms and members in
// conference/. Every outcome goes to memStatus through LogStatus.
#pragma once

#include "StatusLogOptions.h"
#include "TarvikContract.h"

#include <QWidget>

#include <functional>
#include <memory>

class QAbstractButton;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSessionManager;
class HandlerGuard;
class PortSpinner;
class StatusLogWriter;
class Ttarvik;

class TForm1 : public QWidget
{
    Q_OBJECT

public:
    // Throws when the telephony control cannot be created. Without a folder
    // in logOptions the status log is kept only in the window.
    explicit TForm1(const StatusLogOptions &logOptions = {}, QWidget *parent = nullptr);
    ~TForm1() override;

    QPlainTextEdit *memStatus;
    QGroupBox *GroupBox1;
    QLabel *Label1;
    QComboBox *cboRes;
    QLabel *Label2;
    QLineEdit *txtPorta;
    QPushButton *cmdInserir;
    QListWidget *lstPortas;
    QPushButton *cmdRemover;
    QPushButton *cmdHab;
    QPushButton *cmdDesab;
    PortSpinner *UpDown1;
    QLabel *lblLista;
    QListWidget *lstHabilitadas;
    QLabel *Hab;
    QGroupBox *GroupBox5;
    QPushButton *cmdInicializa;
    QPushButton *cmdFinaliza;
    QLineEdit *txtFirmware;
    QLabel *Label3;
    QPushButton *cmdLimpaLog;
    QGroupBox *GroupBox2;
    QPushButton *cmdCriaConf;
    QPushButton *cmdDeleteConf;
    QLabel *Image1;
    QPushButton *cmdLeiaMe;
    Ttarvik *tarvik1;

    void cmdInicializaClick(QObject *Sender);
    void cmdFinalizaClick(QObject *Sender);
    void cmdCriaConfClick(QObject *Sender);
    void cmdDeleteConfClick(QObject *Sender);
    void FormCreate(QObject *Sender);
    void cmdInserirClick(QObject *Sender);
    void cmdRemoverClick(QObject *Sender);
    void cmdHabClick(QObject *Sender);
    void cmdDesabClick(QObject *Sender);
    void tarvik1RingDetected(QObject *ASender, short Port);
    void tarvik1AfterPickup(QObject *ASender, short Port);
    void cboResClick(QObject *Sender);
    void tarvik1DigitDetected(QObject *ASender, short Port, short Digit);
    void FormCloseQuery(QObject *Sender, bool &CanClose);
    void cmdLimpaLogClick(QObject *Sender);
    void cmdLeiaMeClick(QObject *Sender);
    void tarvik1E1StateChange(QObject *ASender, short Port, short State);
    void tarvik1E1Alarm(QObject *ASender, short Card, short E1Id, short AlarmCode, short AlarmData);

    void RefreshPortList();
    void DisableAndHangUpPort(int port);

    StatusLogWriter &statusLog() const { return *logWriter; }

    // The desktop session is ending: refuse while the driver runs.
    void commitSession(QSessionManager &manager);

    void setVisible(bool visible) override;

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void createStartupGroup();
    void createPictureGroup();
    void createConferenceGroup();
    void createStatusLog(const StatusLogOptions &logOptions);
    void chainTabOrder();
    void connectHandlers();
    void connectClick(QAbstractButton *button, void (TForm1::*handler)(QObject *));
    // A control event's handler, run inside the guard.
    template<typename... Args>
    std::function<void(QObject *, Args...)> guarded(void (TForm1::*handler)(QObject *, Args...));
    void centreOnScreen();
    bool closeAllowed();

    std::unique_ptr<StatusLogWriter> logWriter;
    std::unique_ptr<HandlerGuard> guard;
    // The start handler's buffer for the control's error text.
    TarvikLib::TextBuffer errorText{};
    bool centred = false;
};

extern TForm1 *Form1;

// Appends one time-stamped line to memStatus; port 0 or less writes no port part.
void LogStatus(int port, const QString &message);
