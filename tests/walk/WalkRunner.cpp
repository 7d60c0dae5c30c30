/*
 * Drives the real window through a walk: each line is parsed, carried out as synthetic input or
 * sent to the board's socket, and the result is read back and judged. open must succeed before
 * perform, as it makes the window, connects the socket and takes the first state. Each step's end
 * state becomes the next step's start, and boxes, calls and log lines are drained every time so
 * that they count for one action only.
 */
#include "WalkRunner.h"

#include "PortSpinner.h"
#include "SimRegistration.h"
#include "SimSocketPath.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>

namespace {

// Any name but the first three becomes End, so a further key needs its own branch.
Qt::Key keyCode(const QString &name)
{
    if (name == u"Up")
        return Qt::Key_Up;
    if (name == u"Down")
        return Qt::Key_Down;
    return name == u"Home" ? Qt::Key_Home : Qt::Key_End;
}

WalkFailure boardFailure(const QString &detail)
{
    return WalkFailure{QStringLiteral("board reply"), detail};
}

} // namespace

// Keeps a reference to configs, which must outlive the runner.
WalkRunner::WalkRunner(const WalkConfigs &configs)
    : configs(configs)
{
    // Boxes are recorded instead of shown, so no handler waits for an answer.
    setMessageBoxPresenter([this](QWidget *, const MessageBoxRequest &request) { boxes.push_back(request); });
}

WalkRunner::~WalkRunner()
{
    // The window goes first, while its boxes can still be recorded; then the callback holding this
    // object is dropped.
    form.reset();
    setMessageBoxPresenter({});
}

std::optional<WalkFailure> WalkRunner::open()
{
    TarvikSim::registerSimulatedBoard();
    form = std::make_unique<TForm1>();
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        return WalkFailure{QStringLiteral("setup"), QStringLiteral("the window was never shown")};
    const QString connectError = socket.connectTo(TarvikSim::SocketPath::resolve().socketPath);
    if (!connectError.isEmpty())
        return WalkFailure{QStringLiteral("setup"), connectError};
    form->txtFirmware->setText(configs.pathOf(WalkConfigs::mainName));
    // Has no action and an empty earlier state, yet passes through the same checks and fills
    // current for the first perform.
    WalkStep opening;
    return finish(opening);
}

std::optional<WalkFailure> WalkRunner::perform(const QString &line)
{
    const std::optional<WalkAction> action = WalkAction::parse(line);
    if (!action || (action->kind == WalkAction::Kind::Config && configs.pathOf(action->target).isEmpty()))
        return WalkFailure{QStringLiteral("action"), QStringLiteral("not an action: %1").arg(line)};
    WalkStep step;
    step.action = action;
    step.before = current;
    step.boardReply = act(*action);
    // Lets queued events reach the window before it is read. It returns once none are left, or
    // after five seconds.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5000);
    // Counts the log from its first line again. With 12 lines still counted as seen, a log of one
    // new line would yield nothing.
    if (action->isClickOn(u"cmdLimpaLog"))
        logLinesSeen = 0;
    return finish(step);
}

QString WalkRunner::act(const WalkAction &action)
{
    switch (action.kind) {
    case WalkAction::Kind::Click:
        QTest::mouseClick(form->findChild<QPushButton *>(action.target), Qt::LeftButton);
        break;
    case WalkAction::Kind::Key:
        QTest::keyClick(action.target == u"cboRes" ? static_cast<QWidget *>(form->cboRes) : form->txtPorta,
                        keyCode(action.keyName));
        break;
    case WalkAction::Kind::Spin:
        if (action.steps > 0)
            form->UpDown1->stepUp();
        else
            form->UpDown1->stepDown();
        break;
    case WalkAction::Kind::Entry:
        clickEntry(action.row, action.toggle);
        break;
    case WalkAction::Kind::Config:
        form->txtFirmware->setText(configs.pathOf(action.target));
        break;
    case WalkAction::Kind::Board:
        return socket.send(action.target.toUtf8());
    }
    return {};
}

void WalkRunner::clickEntry(int row, bool toggle)
{
    QListWidget *ports = form->lstPortas;
    // A row past the end does nothing, so the action stays valid when shrinking drops those that
    // filled the list.
    if (row >= ports->count())
        return;
    QListWidgetItem *entry = ports->item(row);
    // The rectangle below is relative to the viewport, so the entry must be in view to be hit.
    ports->scrollToItem(entry);
    QTest::mouseClick(ports->viewport(), Qt::LeftButton, toggle ? Qt::ControlModifier : Qt::NoModifier,
                      ports->visualItemRect(entry).center());
}

qsizetype WalkRunner::logLineCount() const
{
    const QTextDocument *log = form->memStatus->document();
    // An empty QTextDocument still has one block.
    return log->isEmpty() ? 0 : log->blockCount();
}

QStringList WalkRunner::newLogLines()
{
    const QTextDocument *log = form->memStatus->document();
    const qsizetype total = logLineCount();
    QStringList written;
    for (qsizetype line = logLinesSeen; line < total; ++line)
        written.append(log->findBlockByNumber(int(line)).text());
    logLinesSeen = total;
    return written;
}

std::optional<WalkFailure> WalkRunner::finish(WalkStep &step)
{
    step.boxes = std::exchange(boxes, {});
    step.logLines = newLogLines();
    const QString callsReply = socket.send("calls", &step.calls);
    if (!callsReply.startsWith(QLatin1String("ok")) || socket.send("calls clear") != u"ok")
        return boardFailure(QStringLiteral("calls: %1").arg(callsReply));
    QStringList stateLines;
    const QString state = socket.send("state", &stateLines);
    // Exactly one line is expected; testing the reply first keeps first() off an empty list.
    if (state != u"ok 1" || !stateLines.first().startsWith(u'{'))
        return boardFailure(QStringLiteral("state: %1").arg(state));
    if (!socket.lostReason().isEmpty())
        return boardFailure(socket.lostReason());
    step.after = readState(*form, QJsonDocument::fromJson(stateLines.first().toUtf8()).object());
    // Set before the check, so state() shows this step even if a promise breaks.
    current = step.after;
    return promises.check(step);
}
