// Windows shared by the benchmarks: the console on the simulated board, and
// the bare log and window it is compared with.
#pragma once

#include "StatusLogOptions.h"

#include <QPlainTextEdit>
#include <QStringList>

#include <memory>

class TForm1;

// The log as an operator's console keeps it: a file a day, in a folder of the
// benchmarks' own that goes when they end, and the window's default cap.
StatusLogOptions operatorLog();
std::unique_ptr<TForm1> showConsole(const StatusLogOptions &logOptions = operatorLog());
// Every line the console's log has kept in its file today.
QStringList fileLines(const TForm1 &console);
std::unique_ptr<QPlainTextEdit> showBareLog();
// Lines in a plain-text log, 0 when it is empty.
int lineCount(const QPlainTextEdit &log);
void appendInBatches(QPlainTextEdit &log, const QStringList &lines, int batchSize);
