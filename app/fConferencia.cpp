/*
 * Builds the console's window in code, ties its buttons and the telephony control's events to
 * handlers run by guard, and decides whether the window or the desktop session may close. The
 * constructor works in a fixed order: log and guard, the groups, the control, then tab order and
 * connections, which use all of these, and last FormCreate, which writes the first lines. Outcomes
 * reach memStatus through LogStatus, which finds the window by the global Form1. A window close
 * asks closeAllowed; so does a session's end when a box may be shown, and otherwise the control is
 * asked directly.
 */
#include "fConferencia.h"

#include "ControlText.h"
#include "HandlerGuard.h"
#include "MessageBoxes.h"
#include "PortSpinner.h"
#include "ReadMeLocation.h"
#include "RoomChoice.h"
#include "RoomPortLists.h"
#include "StatusLogWriter.h"
#include "tarvikLib_TLB.h"

#include <QAbstractButton>
#include <QBitmap>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSessionManager>
#include <QUrl>

#include <functional>
#include <utility>

// Set at the start of the constructor and cleared when that window goes. It owns nothing.
TForm1 *Form1 = nullptr;

namespace {

constexpr int ClientWidth = 453;
constexpr int ClientHeight = 491;
// The log is measured up from the bottom edge: 491 - 134 puts its top at 357, just under
// GroupBox1, which ends at 105 + 250 = 355.
constexpr int StatusLogHeight = 134;
const QString DefaultConfigPath = QStringLiteral("c:\\Arquivos de programas\\Tarvik4");

// Returns the widget with its own type, so that making, naming and placing it fit in one
// expression. The geometry is relative to the widget's parent.
template<typename Widget>
Widget *place(Widget *widget, const char *name, const QRect &geometry)
{
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(geometry);
    return widget;
}

QPushButton *makeButton(QWidget *parent, const char *name, const QString &text, const QRect &geometry)
{
    auto *button = place(new QPushButton(text, parent), name, geometry);
    button->setAutoDefault(false);
    return button;
}

QLabel *makeLabel(QWidget *parent, const char *name, const QString &text, const QRect &geometry)
{
    return place(new QLabel(text, parent), name, geometry);
}

// Screen readers name a control by the label a sighted operator reads beside it.
template<typename Widget>
Widget *namedBy(Widget *widget, const QLabel *label)
{
    // Takes the label's text as it is now; a label changed later needs this call again.
    widget->setAccessibleName(label->text());
    return widget;
}

// Any status but 0 is a failure, and the buffer is then not read.
QString versionLine(const QString &which, short status, const TarvikLib::TextBuffer &buffer)
{
    if (status != 0)
        return QStringLiteral("Versão %1 -> Falha").arg(which);
    // The control's text is joined on after arg() has run, so a "%1" inside it stays as it is.
    return QStringLiteral("Versão %1 -> ").arg(which) + decodeControlText(TarvikLib::bufferText(buffer));
}

} // namespace

TForm1::TForm1(const StatusLogOptions &logOptions, QWidget *parent)
    : QWidget(parent)
{
    // Set before anything else is built, so that code which logs during construction can reach the
    // window once its log exists.
    Form1 = this;
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("->Exemplo de Conferência para placas Orvanel E1"));
    QFont formFont(QStringLiteral("Verdana"));
    formFont.setPointSize(8);
    setFont(formFont);
    resize(ClientWidth, ClientHeight);

    createStatusLog(logOptions);
    createConferenceGroup();
    createStartupGroup();
    createPictureGroup();
    try {
        tarvik1 = place(new Ttarvik(this), "tarvik1", QRect(195, 377, 32, 32));
    } catch (...) {
        // A constructor that throws never runs its destructor, so Form1 must be cleared here or it
        // would point at a destroyed window. The error goes on to the caller.
        Form1 = nullptr;
        throw;
    }
    chainTabOrder();
    connectHandlers();
    // Run inside the guard, so an error while reading the versions ends FormCreate but not the
    // construction of the window.
    guard->run([this] { FormCreate(this); });
}

TForm1::~TForm1()
{
    // Another window may have taken Form1 over since; its pointer is then left alone. The members
    // guard and logWriter go before QWidget deletes the child widgets, so memStatus outlives its
    // writer.
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::createStatusLog(const StatusLogOptions &logOptions)
{
    memStatus = place(new QPlainTextEdit(this), "memStatus",
                      QRect(0, ClientHeight - StatusLogHeight, ClientWidth, StatusLogHeight));
    // No label shows beside the log; it is named as the window's texts call it.
    memStatus->setAccessibleName(QStringLiteral("Log de Status"));
    QFont logFont(QStringLiteral("Verdana"));
    logFont.setPointSize(9);
    memStatus->setFont(logFont);
    // Lines wrap at the window's width, so no horizontal bar is needed. The vertical bar is always
    // on, which keeps the wrapping width from changing when the text outgrows the view.
    memStatus->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    memStatus->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memStatus->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the next control; the log comes first in the tab order and must not hold the
    // focus.
    memStatus->setTabChangesFocus(true);
    QPalette logPalette = memStatus->palette();
    logPalette.setColor(QPalette::Base, logPalette.color(QPalette::HighlightedText));
    memStatus->setPalette(logPalette);
    logWriter = std::make_unique<StatusLogWriter>(memStatus);
    // The limits are set before FormCreate writes the first lines.
    logWriter->keep(logOptions);
    // Made after the writer, which it is given, and before anything that runs a handler.
    guard = std::make_unique<HandlerGuard>(this, *logWriter);
}

void TForm1::createConferenceGroup()
{
    GroupBox1 = place(new QGroupBox(QStringLiteral("Usuários em Conferência"), this), "GroupBox1",
                      QRect(0, 105, 450, 250));
    cmdCriaConf = makeButton(GroupBox1, "cmdCriaConf", QStringLiteral("Cria Recurso (sala) de Conferência"),
                             QRect(5, 21, 216, 31));
    cmdDeleteConf = makeButton(GroupBox1, "cmdDeleteConf", QStringLiteral("Exclui Recurso (sala) de Conferência"),
                               QRect(222, 21, 216, 31));
    Label1 = makeLabel(GroupBox1, "Label1", QStringLiteral("Selecione um Recurso:"), QRect(8, 72, 132, 13));
    cboRes = place(new QComboBox(GroupBox1), "cboRes", QRect(143, 68, 119, 21));
    cboRes->setEditable(false);
    namedBy(cboRes, Label1);
    Label1->setBuddy(cboRes);
    Label2 = makeLabel(GroupBox1, "Label2", QStringLiteral("Porta:"), QRect(8, 112, 35, 13));
    txtPorta = place(new QLineEdit(QStringLiteral("1"), GroupBox1), "txtPorta", QRect(8, 127, 38, 21));
    // The operator cannot type a port here; the field is handed to UpDown1, which stands at its
    // right edge (8 + 38 = 46).
    txtPorta->setReadOnly(true);
    namedBy(txtPorta, Label2);
    UpDown1 = namedBy(place(new PortSpinner(txtPorta, GroupBox1), "UpDown1", QRect(46, 127, 15, 21)), Label2);
    cmdInserir = makeButton(GroupBox1, "cmdInserir", QStringLiteral("&Inserir >>"), QRect(64, 125, 73, 25));
    lblLista = makeLabel(GroupBox1, "lblLista", QStringLiteral("Lista"), QRect(142, 109, 26, 13));
    lstPortas = namedBy(place(new QListWidget(GroupBox1), "lstPortas", QRect(141, 125, 58, 97)), lblLista);
    Hab = makeLabel(GroupBox1, "Hab", QStringLiteral("Hab"), QRect(213, 109, 22, 13));
    // Starts where lstPortas ends, 141 + 58 = 199, so the two lists read as one table.
    lstHabilitadas = namedBy(place(new QListWidget(GroupBox1), "lstHabilitadas", QRect(199, 125, 60, 97)), Hab);
    cmdRemover = makeButton(GroupBox1, "cmdRemover", QStringLiteral("Remove Porta"), QRect(141, 223, 122, 22));
    cmdHab = makeButton(GroupBox1, "cmdHab", QStringLiteral("Habilita Porta"), QRect(264, 125, 100, 25));
    cmdDesab = makeButton(GroupBox1, "cmdDesab", QStringLiteral("Desabilita Porta"), QRect(264, 149, 100, 25));
    cmdLeiaMe = makeButton(GroupBox1, "cmdLeiaMe", QStringLiteral("Leia Me"), QRect(338, 194, 108, 25));
    // Starts from the button's own font, so that only weight and slant differ from the other
    // buttons.
    QFont emphasised = cmdLeiaMe->font();
    emphasised.setBold(true);
    emphasised.setItalic(true);
    cmdLeiaMe->setFont(emphasised);
    cmdLeiaMe->setToolTip(QStringLiteral("Descrição e Procedimentos do Exemplo"));
    cmdLimpaLog = makeButton(GroupBox1, "cmdLimpaLog", QStringLiteral("Limpa Log"), QRect(339, 221, 108, 25));
    cmdLimpaLog->setToolTip(QStringLiteral("Limpa Log de Status"));
}

void TForm1::createStartupGroup()
{
    GroupBox5 = place(new QGroupBox(QStringLiteral("Parâmetros de Inicialização"), this), "GroupBox5",
                      QRect(0, 2, 277, 103));
    cmdInicializa = makeButton(GroupBox5, "cmdInicializa", QStringLiteral("Inicializa Tarvik"), QRect(9, 24, 117, 25));
    cmdInicializa->setToolTip(QStringLiteral("Inicializa a Tarvik"));
    cmdFinaliza = makeButton(GroupBox5, "cmdFinaliza", QStringLiteral("Finaliza Tarvik"), QRect(125, 24, 118, 25));
    cmdFinaliza->setToolTip(QStringLiteral("Finaliza a Tarvik"));
    // No start has been asked for yet, so there is nothing to stop.
    cmdFinaliza->setEnabled(false);
    Label3 = makeLabel(GroupBox5, "Label3", QStringLiteral("Caminho do arquivo de configuração"),
                       QRect(6, 57, 211, 13));
    txtFirmware = place(new QLineEdit(DefaultConfigPath, GroupBox5), "txtFirmware", QRect(5, 73, 268, 21));
    namedBy(txtFirmware, Label3);
    Label3->setBuddy(txtFirmware);
}

void TForm1::createPictureGroup()
{
    GroupBox2 = place(new QGroupBox(this), "GroupBox2", QRect(276, 2, 173, 103));
    // The picture's group has no title to read: it is named by what it shows.
    GroupBox2->setAccessibleName(QStringLiteral("Placa"));
    Image1 = place(new QLabel(GroupBox2), "Image1", QRect(7, 8, 156, 79));
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPixmap picture(QStringLiteral(":/conferencia/Image1.bmp"));
    const QImage image = picture.toImage();
    // A picture that fails to load gives a null image, which has no pixel to read; the label then
    // stays empty.
    if (!image.isNull()) {
        // The bottom left pixel names the background colour. Pixels of that colour are masked out
        // wherever they lie, inside the drawing too.
        const QRgb transparent = image.pixel(0, image.height() - 1);
        picture.setMask(QBitmap::fromImage(image.createMaskFromColor(transparent, Qt::MaskInColor)));
    }
    Image1->setPixmap(picture);
    Image1->setAccessibleName(QStringLiteral("Imagem da placa E1"));
}

void TForm1::chainTabOrder()
{
    QWidget *const chain[] = {memStatus,     cboRes,    txtPorta,      cmdInserir,     lstPortas,   cmdRemover,
                              cmdHab,        cmdDesab,  UpDown1,       lstHabilitadas, cmdLimpaLog, cmdCriaConf,
                              cmdDeleteConf, cmdLeiaMe, cmdInicializa, cmdFinaliza,    txtFirmware};
    // Each call places one widget after the one before it, so the pairs are linked from front to
    // back: 17 widgets take 16 calls.
    for (std::size_t i = 1; i < std::size(chain); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

// The handler gets the button as its sender. With this as the context object, the connection ends
// with the window.
void TForm1::connectClick(QAbstractButton *button, void (TForm1::*handler)(QObject *))
{
    connect(button, &QAbstractButton::clicked, this,
            [this, button, handler] { guard->run([&] { (this->*handler)(button); }); });
}

// Args follows from the handler's signature: tarvik1DigitDetected gives two shorts. The result
// keeps a bare pointer to the window, so it may be called only while the window lives. The inner
// lambda borrows the arguments, which relies on run() calling it before it returns.
template<typename... Args>
std::function<void(QObject *, Args...)> TForm1::guarded(void (TForm1::*handler)(QObject *, Args...))
{
    return [this, handler](QObject *sender, Args... args) { guard->run([&] { (this->*handler)(sender, args...); }); };
}

void TForm1::connectHandlers()
{
    connectClick(cmdLimpaLog, &TForm1::cmdLimpaLogClick);
    connectClick(cmdLeiaMe, &TForm1::cmdLeiaMeClick);
    connectClick(cmdInicializa, &TForm1::cmdInicializaClick);
    connectClick(cmdFinaliza, &TForm1::cmdFinalizaClick);
    connectClick(cmdCriaConf, &TForm1::cmdCriaConfClick);
    connectClick(cmdDeleteConf, &TForm1::cmdDeleteConfClick);
    connectClick(cmdInserir, &TForm1::cmdInserirClick);
    connectClick(cmdRemover, &TForm1::cmdRemoverClick);
    connectClick(cmdHab, &TForm1::cmdHabClick);
    connectClick(cmdDesab, &TForm1::cmdDesabClick);
    auto *roomChoice = new RoomChoice(cboRes);
    // A combo box sends activated even when the item already shown is picked again, so roomChoice
    // is asked first and the handler runs only if it answers true.
    connect(cboRes, &QComboBox::activated, this, [this, roomChoice] {
        if (roomChoice->takeChangedRoom())
            guard->run([this] { cboResClick(cboRes); });
    });

    // Lines written while queued control events are delivered in one go are appended together.
    connect(tarvik1, &Ttarvik::deliveryStarted, this, [this] { logWriter->beginBatch(); });
    // Must match each beginBatch: a batch left open would keep later lines out of the window.
    connect(tarvik1, &Ttarvik::deliveryFinished, this, [this] { logWriter->endBatch(); });
    tarvik1->OnAfterPickup = guarded(&TForm1::tarvik1AfterPickup);
    tarvik1->OnRingDetected = guarded(&TForm1::tarvik1RingDetected);
    tarvik1->OnDigitDetected = guarded(&TForm1::tarvik1DigitDetected);
    tarvik1->OnE1StateChange = guarded(&TForm1::tarvik1E1StateChange);
    tarvik1->OnE1Alarm = guarded(&TForm1::tarvik1E1Alarm);
}

void TForm1::FormCreate(QObject *)
{
    // The member lists live beside the window for the whole program; each
    // window created starts them empty (tests create one window per case).
    RoomPortLists.reset();
    TarvikLib::TextBuffer buffer{};
    short status = tarvik1->GetVersion(buffer, 0);
    LogStatus(0, versionLine(QStringLiteral("DLL"), status, buffer));
    // The buffer is used again; if this call fails, versionLine does not read what the first one
    // left there.
    status = tarvik1->GetVersion(buffer, 1);
    LogStatus(0, versionLine(QStringLiteral("OCX"), status, buffer));
}

// Only ever turns CanClose to false, so the caller must set it to true beforehand.
void TForm1::FormCloseQuery(QObject *, bool &CanClose)
{
    if (!tarvik1->DriverEnabled())
        return;
    showMessageBox(this, QStringLiteral("Aviso"),
                   QStringLiteral("Você deve finalizar o driver antes de fechar a aplicação"), QMessageBox::NoIcon);
    CanClose = false;
}

bool TForm1::closeAllowed()
{
    // A failed query leaves the request refused: closing must never stop a running driver.
    bool canClose = false;
    // The answer is copied out as the last step. If FormCloseQuery throws, that step is skipped
    // and canClose stays false.
    guard->run([this, &canClose] {
        bool allowed = true;
        FormCloseQuery(this, allowed);
        canClose = allowed;
    });
    return canClose;
}

void TForm1::closeEvent(QCloseEvent *event)
{
    if (closeAllowed())
        event->accept();
    else
        event->ignore();
}

void TForm1::commitSession(QSessionManager &manager)
{
    // The warning may be shown only once the session lets the program interact;
    // without that, the ending is refused silently while the driver runs.
    if (!manager.allowsInteraction()) {
        // Stays true if the query throws.
        bool driverMayRun = true;
        try {
            driverMayRun = tarvik1->DriverEnabled();
        } catch (const std::exception &) {
            // Unknown is treated as running: ending the session must not stop the driver.
        }
        if (driverMayRun)
            manager.cancel();
        return;
    }
    const bool allowed = closeAllowed();
    // Permission to interact was granted above and must be given back whatever the answer, once
    // the box is closed.
    manager.release();
    if (!allowed)
        manager.cancel();
}

void TForm1::cmdLimpaLogClick(QObject *)
{
    logWriter->clear();
}

void TForm1::cmdLeiaMeClick(QObject *)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(readMePath()));
}

void TForm1::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Only the log follows the window: at 800 by 600 it lies at y = 466, 800 wide. Qt holds back a
    // hidden window's resize event until it is shown, so the constructor's resize() does not come
    // here before memStatus exists.
    memStatus->setGeometry(0, height() - StatusLogHeight, width(), StatusLogHeight);
}

void TForm1::setVisible(bool visible)
{
    // Placed before the first show, so that the window appears where it belongs.
    if (visible && !centred)
        centreOnScreen();
    QWidget::setVisible(visible);
}

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The frame is known only now; with a window manager it changes the outer size.
    if (!centred) {
        // Set here and not in setVisible, so that the first show centres twice, without and with
        // the frame, and later shows leave the window where the operator put it.
        centred = true;
        centreOnScreen();
    }
}

void TForm1::centreOnScreen()
{
    const QScreen *target = screen();
    if (target == nullptr)
        return;
    const QRect available = target->availableGeometry();
    // What the frame adds around the contents; nothing as long as the frame is unknown.
    const QSize frameExtra = frameGeometry().size() - geometry().size();
    const QSize outer = size() + frameExtra;
    // move() places the outer frame. On a free area of 1920 by 1040 at 0,0, with a frame adding 2
    // by 30, the outer size is 455 by 521 and the window goes to 732,259.
    move(available.x() + (available.width() - outer.width()) / 2,
         available.y() + (available.height() - outer.height()) / 2);
}

// Form1 is not checked, so a window with its log built must exist. During a delivery of control
// events the line waits for the batch to end.
void LogStatus(int port, const QString &message)
{
    Form1->statusLog().append(port, message);
}
