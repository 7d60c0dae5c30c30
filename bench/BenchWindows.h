// Windows shared by the benchmarks: the console on the simulated board, and
// the bare log and window it is compared with.
#pragma once

#include <QPlainTextEdit>
#include <QStringList>

#include <memory>

class TForm1;

std::unique_ptr<TForm1> showConsole();
std::unique_ptr<QPlainTextEdit> showBareLog();
// Lines in a plain-text log, 0 when it is empty.
int lineCount(const QPlainTextEdit &log);
void appendInBatches(QPlainTextEdit &log, const QStringList &lines, int batchSize);
