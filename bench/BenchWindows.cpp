/*
 * Opens the windows that the benchmarks measure and reads back what their logs hold. A window that
 * never appears or a file that cannot be read ends the run through qFatal, so no figure comes from
 * it.
 */
#include "BenchWindows.h"

#include "StatusLogFile.h"
#include "StatusLogWriter.h"
#include "fConferencia.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

StatusLogOptions operatorLog()
{
    // Static, so that all calls share one folder.
    static QTemporaryDir folder;
    return {folder.path(), StatusLogOptions::DefaultKeptDays, StatusLogOptions::DefaultWindowLines};
}

QStringList fileLines(const TForm1 &console)
{
    StatusLogFile *const file = console.statusLog().file();
    // Without this wait the newest lines could be missing. The console must keep a file, or the
    // pointer is null.
    file->waitWritten();
    QFile today(file->pathFor(QDate::currentDate()));
    if (!today.open(QIODevice::ReadOnly))
        qFatal("The status log's file %s cannot be read", qPrintable(today.fileName()));
    QStringList lines = QString::fromUtf8(today.readAll()).split(QLatin1Char('\n'));
    // The text ends in a line break, so "a\nb\n" splits into three parts, the last one empty.
    lines.removeLast();
    return lines;
}

std::unique_ptr<TForm1> showConsole(const StatusLogOptions &logOptions)
{
    auto window = std::make_unique<TForm1>(logOptions);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qFatal("The console window was never exposed");
    return window;
}

std::unique_ptr<QPlainTextEdit> showBareLog()
{
    auto log = std::make_unique<QPlainTextEdit>();
    QFont logFont(QStringLiteral("Verdana"));
    logFont.setPointSize(9);
    log->setFont(logFont);
    log->resize(453, 134);
    log->show();
    if (!QTest::qWaitForWindowExposed(log.get()))
        qFatal("The bare log was never exposed");
    return log;
}

int lineCount(const QPlainTextEdit &log)
{
    // An empty document still has one block.
    return log.document()->isEmpty() ? 0 : log.document()->blockCount();
}

void appendInBatches(QPlainTextEdit &log, const QStringList &lines, int batchSize)
{
    // batchSize must be above 0. Ten lines by 4 go in as 4, 4 and 2.
    for (qsizetype first = 0; first < lines.size(); first += batchSize) {
        log.appendPlainText(lines.mid(first, batchSize).join(QLatin1Char('\n')));
        QCoreApplication::processEvents();
    }
}
