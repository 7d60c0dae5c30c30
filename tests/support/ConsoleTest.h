// Fixture for window tests: the real window on a FakeControl, message boxes
// recorded instead of shown, and the log and call trace read back as text.
#pragma once

#include "FakeControl.h"
#include "MessageBoxes.h"
#include "fConferencia.h"

#include <QStringList>

class QComboBox;
class QListWidget;

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ConsoleTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the window; prepare scripts the control before FormCreate runs.
    void createForm(const std::function<void(FakeControl &)> &prepare = {});

    // The log's lines, and the same without their "<time> - " prefix.
    QStringList logLines() const;
    QStringList logMessages() const;

    // The calls made since the last clearCalls, as formatCall shows them.
    QStringList callTrace() const;

    // Forgets the calls made and the lines logged so far.
    void forgetCallsAndLog();
    // The lines logged since forgetCallsAndLog, without their time prefix.
    QStringList newLogMessages() const;

    // Delivers every queued control event.
    static void processEvents();

    // As the operator does: the spinner's arrow keys on the port edit.
    void choosePort(int port);
    // As the operator does: a click on the entry of lstPortas.
    void selectPort(int row);
    // The entry selected in lstPortas, -1 for none.
    int selectedRow() const;

    // "Idle" when only the start button takes clicks, "Started" when only the
    // stop button does, else what each one does.
    QString buttons() const;

    // Where createForm's window keeps its log: no file unless a test names a folder.
    StatusLogOptions logOptions;
    FakeControl *control = nullptr;
    std::unique_ptr<TForm1> form;
    std::vector<MessageBoxRequest> boxes;
    // Runs inside the presenter while a box is "open".
    std::function<void(const MessageBoxRequest &)> whileBoxOpen;

private:
    qsizetype logBefore = 0;
};

// Scripted answers: a 16-bit status, a 32-bit room handle.
FakeControl::Answer status(int value);
FakeControl::Answer roomHandle(int value);

// The texts of a list's or a combo box's items, in order.
QStringList items(const QListWidget *list);
QStringList items(const QComboBox *combo);

// A call as the board's trace shows it: "Name(arg, arg)", "Name := value" for
// a property written and "Name" for one read.
QString formatCall(const FakeControl::Call &call);

// Passes when exactly one box was shown and it is the error box a failed
// handler ends with: the program's title, the stop icon, and a text that
// names `operation` when one is given.
::testing::AssertionResult oneErrorBox(const std::vector<MessageBoxRequest> &boxes, const QString &operation = {});

// A name for a parameterized case from a number, which may be negative.
std::string caseName(int value);

// Shows texts as text when a check on them fails.
void PrintTo(const QString &text, std::ostream *out);
