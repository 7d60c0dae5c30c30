/*
 * Puts the real window on a scripted control and turns its state into plain values a test can
 * compare. SetUp diverts message boxes into a list, createForm registers a factory that builds the
 * fake and then constructs the window, and the other fixture helpers send the window keys and
 * clicks or read its log, selection and buttons. The control pointer is set when the factory runs,
 * so those helpers need createForm first.
 */
#include "ConsoleTest.h"

#include "CallTrace.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

QString formatCall(const FakeControl::Call &call)
{
    const QString name = TarvikBoard::operationName(call.id);
    switch (call.access) {
    case FakeControl::Access::Get:
        return name;
    case FakeControl::Access::Set:
        // A write is recorded by setProperty with its one value, so index 0 exists.
        return name + QStringLiteral(" := ") + TarvikBoard::formatValue(call.args.at(0));
    case FakeControl::Access::Invoke:
        break;
    }
    return TarvikBoard::formatCall(call.id, call.args);
}

::testing::AssertionResult oneErrorBox(const std::vector<MessageBoxRequest> &boxes, const QString &operation)
{
    if (boxes.size() != 1)
        return ::testing::AssertionFailure() << boxes.size() << " boxes shown instead of one";
    const MessageBoxRequest &box = boxes.front();
    if (box.caption != QGuiApplication::applicationDisplayName() || box.icon != QMessageBox::Critical)
        return ::testing::AssertionFailure() << "not the error box: [" << box.caption.toStdString() << "] "
                                             << box.text.toStdString() << " with icon " << box.icon;
    // An empty operation is contained in any text, so the default argument accepts whatever the
    // error box says.
    if (!box.text.contains(operation))
        return ::testing::AssertionFailure()
            << "the error box does not name " << operation.toStdString() << ": " << box.text.toStdString();
    return ::testing::AssertionSuccess();
}

std::string caseName(int value)
{
    // Test names in googletest take no minus sign, so -3 becomes "minus3".
    return value < 0 ? "minus" + std::to_string(-value) : std::to_string(value);
}

void ConsoleTest::SetUp()
{
    setMessageBoxPresenter([this](QWidget *, const MessageBoxRequest &request) {
        // Recorded before the hook runs, so the hook finds its own box in boxes.
        boxes.push_back(request);
        if (whileBoxOpen)
            whileBoxOpen(request);
    });
}

void ConsoleTest::TearDown()
{
    // The window goes first, so a box it shows while closing is still recorded. The presenter
    // holds this and must be replaced before the fixture ends.
    form.reset();
    setMessageBoxPresenter({});
}

void ConsoleTest::createForm(const std::function<void(FakeControl &)> &prepare)
{
    // prepare is captured by value because the registered factory can run after createForm has
    // returned.
    TarvikLib::ControlRegistry::instance().registerClass(QString::fromLatin1(TarvikLib::CLASS_Ttarvik),
                                                         [this, prepare] {
                                                             auto fake = std::make_unique<FakeControl>();
                                                             if (prepare)
                                                                 prepare(*fake);
                                                             // Only a borrowed pointer is kept; ownership passes
                                                             // to whoever called the factory.
                                                             control = fake.get();
                                                             return fake;
                                                         });
    form = std::make_unique<TForm1>(logOptions);
}

QStringList ConsoleTest::logLines() const
{
    const QString text = form->memStatus->toPlainText();
    // Splitting an empty text would give one empty line instead of none.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QStringList ConsoleTest::logMessages() const
{
    QStringList messages;
    for (const QString &line : logLines()) {
        const qsizetype end = line.indexOf(QLatin1String("> - "));
        messages.append(end < 0 ? line : line.mid(end + 4));
    }
    return messages;
}

QStringList ConsoleTest::callTrace() const
{
    QStringList trace;
    for (const auto &call : control->calls())
        trace.append(formatCall(call));
    return trace;
}

void ConsoleTest::forgetCallsAndLog()
{
    control->clearCalls();
    // A position, not a clear: newLogMessages is right only while no lines leave the front of the
    // log, as they do once the window's line limit is reached.
    logBefore = logMessages().size();
}

QStringList ConsoleTest::newLogMessages() const
{
    return logMessages().mid(logBefore);
}

FakeControl::Answer status(int value)
{
    // The null text tells invoke to leave the caller's buffers alone.
    return {std::int16_t(value), {}};
}

FakeControl::Answer roomHandle(int value)
{
    return {std::int32_t(value), {}};
}

QStringList items(const QListWidget *list)
{
    QStringList texts;
    for (int row = 0; row < list->count(); ++row)
        texts.append(list->item(row)->text());
    return texts;
}

QStringList items(const QComboBox *combo)
{
    QStringList texts;
    for (int index = 0; index < combo->count(); ++index)
        texts.append(combo->itemText(index));
    return texts;
}

void ConsoleTest::processEvents()
{
    // Delivery works in slices and posts itself again while events wait.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5000);
}

void ConsoleTest::choosePort(int port)
{
    QLineEdit *edit = form->txtPorta;
    // Bounded: should the keys stop moving the port, the check below fails instead of the loop hanging.
    for (int step = 0; step < 120 && edit->text().toInt() != port; ++step)
        QTest::keyClick(edit, edit->text().toInt() < port ? Qt::Key_Up : Qt::Key_Down);
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(edit->text(), QString::number(port));
}

void ConsoleTest::selectPort(int row)
{
    QListWidget *ports = form->lstPortas;
    // Item rectangles are in viewport coordinates, and the viewport is what receives the mouse.
    QTest::mouseClick(ports->viewport(), Qt::LeftButton, {}, ports->visualItemRect(ports->item(row)).center());
    ASSERT_EQ(selectedRow(), row);
}

int ConsoleTest::selectedRow() const
{
    const QList<QListWidgetItem *> selected = form->lstPortas->selectedItems();
    return selected.isEmpty() ? -1 : form->lstPortas->row(selected.first());
}

QString ConsoleTest::buttons() const
{
    const bool start = form->cmdInicializa->isEnabled();
    const bool stop = form->cmdFinaliza->isEnabled();
    if (start && !stop)
        return QStringLiteral("Idle");
    if (!start && stop)
        return QStringLiteral("Started");
    return QStringLiteral("Inicializa %1, Finaliza %2").arg(start ? u"on" : u"off", stop ? u"on" : u"off");
}

// googletest finds this by argument-dependent lookup, so it must stay in QString's namespace, the
// global one.
void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
