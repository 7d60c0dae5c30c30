// Any bytes as a session on the control socket: its lines, one after the
// other, on a fresh board whose driver is started. Beyond crashes, hangs and
// leaks, every reply must keep the socket's framing: "ok ..." or "error: ..."
// on one line, or "ok N" and exactly N more lines for the commands that list.
#include "SimBoard.h"
#include "SimCommandList.h"
#include "SimProtocol.h"
#include "SimStorm.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

namespace {

using namespace TarvikSim;

bool listsLines(QByteArrayView line)
{
    const ParsedLine parsed = parseCommand(line);
    return parsed.command
        && (std::holds_alternative<Commands::Calls>(*parsed.command)
            || std::holds_alternative<Commands::Help>(*parsed.command));
}

bool isFramed(QByteArrayView line, const QByteArray &reply)
{
    if (!reply.endsWith('\n'))
        return false;
    const qsizetype lineCount = reply.count('\n');
    if (reply.startsWith("error: "))
        return lineCount == 1;
    if (reply != "ok\n" && !reply.startsWith("ok "))
        return false;
    if (!listsLines(line))
        return lineCount == 1;
    bool isNumber = false;
    const qsizetype listed = reply.first(reply.indexOf('\n')).sliced(3).toLongLong(&isNumber);
    return isNumber && lineCount == listed + 1;
}

} // namespace

// The storm's timer needs an event dispatcher on this thread.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "protocol_fuzzer";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto ignoreEvent = [](TarvikLib::DispId, const TarvikLib::VariantList &) {};
    SimBoard board(ignoreEvent, [](int, std::function<void()>) {});
    SimStorm storm(ignoreEvent);
    SimProtocol protocol(board, storm);
    board.invoke(TarvikLib::DispId::StartDriver, {});

    const QByteArrayView session(data, qsizetype(size));
    qsizetype start = 0;
    while (start <= session.size()) {
        qsizetype end = session.indexOf('\n', start);
        if (end < 0)
            end = session.size();
        const QByteArrayView line = session.sliced(start, end - start);
        if (!isFramed(line, protocol.reply(line)))
            std::abort();
        start = end + 1;
    }
    return 0;
}
