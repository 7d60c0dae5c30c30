/*
 * Opens the console and the bare log it is compared with, returning each only once it is exposed,
 * so that no measurement includes the wait for a first showing.
 */
#include "BenchWindows.h"

#include "fConferencia.h"

#include <QCoreApplication>
#include <QTest>

std::unique_ptr<TForm1> showConsole()
{
    auto window = std::make_unique<TForm1>();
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
    // An empty document still holds one block, so the block count alone would give 1.
    return log.document()->isEmpty() ? 0 : log.document()->blockCount();
}

void appendInBatches(QPlainTextEdit &log, const QStringList &lines, int batchSize)
{
    // mid() cuts the last batch short: 2500 lines by 1000 go in as 1000, 1000 and 500.
    for (qsizetype first = 0; first < lines.size(); first += batchSize) {
        log.appendPlainText(lines.mid(first, batchSize).join(QLatin1Char('\n')));
        QCoreApplication::processEvents();
    }
}
