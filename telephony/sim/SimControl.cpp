/*
 * Joins the board model, the console's calls and the control socket, and keeps events on one
 * thread. Console calls go straight to dispatch on the caller's thread. Events and delayed actions
 * from the board pass through post to boardContext, an object living on the board's thread, and
 * events end in deliver, which calls the sink. contextMutex guards that route and sinkMutex guards
 * the sink.
 */
#include "SimControl.h"

#include "SimProtocol.h"
#include "SimSocketServer.h"
#include "SimStorm.h"

#include <QDebug>
#include <QTimer>

namespace TarvikSim {

using TarvikLib::DispId;
using TarvikLib::Variant;
using TarvikLib::VariantList;

// These callbacks use the thread and contextMutex, which are constructed after board, so they must
// not run before those members exist.
SimControl::SimControl(const CallLinesFactory &makeCallLines)
    : board([this](DispId id, const VariantList &args) { raiseFromBoard(id, args); },
            [this](int delayMs, std::function<void()> action) { scheduleOnBoard(delayMs, std::move(action)); })
    , dispatch(board)
{
    if (makeCallLines) {
        callLines = makeCallLines(board, [this](const QString &line) { dispatch.note(line); });
        board.attachCallLines(callLines.get());
    }
    startBoardThread();
}

SimControl::~SimControl()
{
    // Comes first, while the members used by work on that thread are still alive.
    stopBoardThread();
}

Variant SimControl::invoke(DispId id, const VariantList &args)
{
    return dispatch.invoke(id, args);
}

Variant SimControl::getProperty(DispId id)
{
    return dispatch.getProperty(id);
}

void SimControl::setProperty(DispId id, const Variant &value)
{
    dispatch.setProperty(id, value);
}

void SimControl::setEventSink(EventSink newSink)
{
    // Declared outside the lock's scope so that the old sink is destroyed after the mutex is
    // released.
    EventSink oldSink;
    {
        const std::lock_guard lock(sinkMutex);
        oldSink = std::exchange(sink, std::move(newSink));
    }
}

QString SimControl::socketPath() const
{
    return listeningPath;
}

void SimControl::startBoardThread()
{
    boardThread.setObjectName(QStringLiteral("tarvik-sim board"));
    auto *context = new QObject;
    context->moveToThread(&boardThread);
    // Deferred deletions still run on the thread after its loop has ended,
    // so the socket is closed where it was opened.
    QObject::connect(&boardThread, &QThread::finished, context, &QObject::deleteLater);
    boardThread.start();
    {
        const std::lock_guard lock(contextMutex);
        boardContext = context;
    }
    // The socket must exist once the control does: wait for it.
    QMetaObject::invokeMethod(
        context,
        [this, context] {
            // Being on the board's thread already, storm events skip post. The protocol is made
            // before the server because the server's callback uses it.
            auto *storm = new SimStorm([this](DispId id, const VariantList &args) { deliver(id, args); }, context);
            protocol = std::make_unique<SimProtocol>(board, dispatch, *storm);
            auto *server = new SimSocketServer([this](QByteArrayView line) { return protocol->reply(line); }, context);
            if (server->listen(SocketPath::resolve()))
                listeningPath = server->socketPath();
            else
                qWarning().noquote() << QStringLiteral("Placa simulada sem soquete de controle: %1. O console funciona "
                                                       "sem ele; tarvik-sim não alcança esta placa.")
                                            .arg(server->errorString());
        },
        Qt::BlockingQueuedConnection);
}

void SimControl::stopBoardThread()
{
    {
        // Clearing the pointer before quit shuts out new posts, so none can reach the context once
        // the finished thread deletes it.
        const std::lock_guard lock(contextMutex);
        boardContext = nullptr;
    }
    boardThread.quit();
    boardThread.wait();
}

void SimControl::raiseFromBoard(DispId id, const VariantList &args)
{
    if (QThread::currentThread() == &boardThread)
        deliver(id, args);
    else
        post([this, id, args](QObject *) { deliver(id, args); });
}

void SimControl::scheduleOnBoard(int delayMs, std::function<void()> action)
{
    post([delayMs, action = std::move(action)](QObject *context) { QTimer::singleShot(delayMs, context, action); });
}

void SimControl::post(std::function<void(QObject *context)> work)
{
    // Held until the work is queued, so that stopBoardThread cannot clear the context in between.
    const std::lock_guard lock(contextMutex);
    if (boardContext == nullptr)
        return;
    QObject *context = boardContext;
    QMetaObject::invokeMethod(
        context, [context, work = std::move(work)] { work(context); }, Qt::QueuedConnection);
}

void SimControl::deliver(DispId id, const VariantList &args)
{
    // Held during the call to the sink, which is why setEventSink waits for a running delivery.
    const std::lock_guard lock(sinkMutex);
    if (sink)
        sink(id, args);
}

} // namespace TarvikSim
