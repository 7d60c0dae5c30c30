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

    // The calls made since the last clearCalls, as "Name(arg, arg)",
    // "ConfigPath := \"text\"" and "DriverEnabled".
    QStringList callTrace() const;

    // Forgets the calls made and the lines logged so far.
    void forgetCallsAndLog();
    // The lines logged since forgetCallsAndLog, without their time prefix.
    QStringList newLogMessages() const;

    // Delivers every queued control event.
    static void processEvents();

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

QString formatCall(const FakeControl::Call &call);

// Shows texts as text when a check on them fails.
void PrintTo(const QString &text, std::ostream *out);
