// The simulated board, SIP cards included, started from one configuration
// file as "Inicializa Tarvik" starts it, for the README's examples:
//   readme_board FILE
// prints "started STATE" (the board's state, one line of JSON) or
// "refused STATUS REASON" and exits 1. Then reads commands from stdin:
// "state" prints the state again, "quit" (or end of input) stops the driver.
#include "Board.h"
#include "ControlText.h"
#include "SipCallLines.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

namespace {

void printLine(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::cerr << "usage: readme_board FILE\n";
        return 2;
    }
    TarvikBoard::Board board({}, [&app](int delayMs, std::function<void()> action) {
        QMetaObject::invokeMethod(
            &app, [&app, delayMs, action = std::move(action)] { QTimer::singleShot(delayMs, &app, action); },
            Qt::QueuedConnection);
    });
    const auto lines = TarvikSip::makeSipCallLines(board, [](const QString &) {});
    board.attachCallLines(lines.get());
    board.setConfigPath(QString::fromLocal8Bit(argv[1]));
    const std::int16_t status = board.startDriver();
    if (status != 0) {
        TarvikLib::TextBuffer reason{};
        board.getErrorMessage(status, reason);
        printLine("refused " + QByteArray::number(status) + " " + decodeControlText(TarvikLib::bufferText(reason)).toUtf8());
        return 1;
    }
    printLine("started " + board.stateJson());

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        std::string command;
        if (!std::getline(std::cin, command) || command == "quit") {
            input.setEnabled(false);
            board.stopDriver();
            app.quit();
        } else if (command == "state") {
            printLine(board.stateJson());
        }
    });
    return app.exec();
}
