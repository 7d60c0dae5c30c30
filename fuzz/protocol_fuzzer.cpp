// Any bytes as a session on the control socket: its lines, one after the
// other, on a fresh board whose driver is started. Beyond crashes, hangs and
// leaks, every reply must keep the socket's framing: "ok" or "error: ..." on
// one line, or "ok N" and exactly N more lines.
#include "Board.h"
#include "BoardDispatch.h"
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

bool isFramed(const QByteArray &reply)
{
    if (!reply.endsWith('\n'))
        return false;
    const qsizetype lineCount = reply.count('\n');
    if (reply.startsWith("error: ") || reply == "ok\n")
        return lineCount == 1;
    if (!reply.startsWith("ok "))
        return false;
    bool isNumber = false;
    const qsizetype announced = reply.first(reply.indexOf('\n')).sliced(3).toLongLong(&isNumber);
    return isNumber && announced >= 0 && lineCount == announced + 1;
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
    TarvikBoard::Board board(ignoreEvent, [](int, std::function<void()>) {});
    TarvikBoard::BoardDispatch dispatch(board);
    SimStorm storm(ignoreEvent);
    SimProtocol protocol(board, dispatch, storm);
    board.startDriver();

    const QByteArrayView session(data, qsizetype(size));
    qsizetype start = 0;
    while (start <= session.size()) {
        qsizetype end = session.indexOf('\n', start);
        if (end < 0)
            end = session.size();
        const QByteArrayView line = session.sliced(start, end - start);
        if (!isFramed(protocol.reply(line)))
            std::abort();
        start = end + 1;
    }
    return 0;
}
