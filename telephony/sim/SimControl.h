// The simulated board behind the control's dispatch seam: the board core
// with the control socket as its line side.
//
// The console's calls run on its own thread straight into the thread-safe
// board model. The board has a thread of its own, as a real board does: the
// control socket, the pickup timers and storms live there, and every event
// reaches the sink from there, never from the caller's thread.
#pragma once

#include "Board.h"
#include "BoardDispatch.h"
#include "TarvikContract.h"

#include <QThread>

#include <functional>
#include <memory>
#include <mutex>

namespace TarvikSim {

class SimProtocol;

class SimControl final : public TarvikLib::ITarvikDispatch
{
public:
    // Makes the lines that carry real calls for a board; the note writes one
    // line to the board's call trace.
    using CallLinesFactory = std::function<std::unique_ptr<TarvikBoard::CallLines>(
        TarvikBoard::Board &board, std::function<void(const QString &)> note)>;

    // Starts the board's thread and its control socket; a board that gets no
    // socket says why on standard error and works on without one. Without a
    // factory the board's SIP cards take no calls.
    explicit SimControl(const CallLinesFactory &makeCallLines = {});
    // Stops the board's thread and removes its socket.
    ~SimControl() override;

    TarvikLib::Variant invoke(TarvikLib::DispId id, const TarvikLib::VariantList &args) override;
    TarvikLib::Variant getProperty(TarvikLib::DispId id) override;
    void setProperty(TarvikLib::DispId id, const TarvikLib::Variant &value) override;
    // Waits for an event being delivered to the old sink, so that the old
    // sink is never called once this returns; so a sink must not call it.
    void setEventSink(EventSink sink) override;

    // Where the control socket listens; empty when the board has none.
    QString socketPath() const;

private:
    void startBoardThread();
    void stopBoardThread();
    // From any thread: the event goes out on the board's thread.
    void raiseFromBoard(TarvikLib::DispId id, const TarvikLib::VariantList &args);
    void scheduleOnBoard(int delayMs, std::function<void()> action);
    // Posts work to the board's thread; dropped once the thread is stopping.
    void post(std::function<void(QObject *context)> work);
    // On the board's thread.
    void deliver(TarvikLib::DispId id, const TarvikLib::VariantList &args);

    std::mutex sinkMutex;
    EventSink sink;

    TarvikBoard::Board board;
    TarvikBoard::BoardDispatch dispatch;
    QThread boardThread;
    std::mutex contextMutex;
    // Lives on the board's thread; parent of the socket server and the storm.
    QObject *boardContext = nullptr;
    std::unique_ptr<SimProtocol> protocol;
    QString listeningPath;
    // Stopped before the board goes.
    std::unique_ptr<TarvikBoard::CallLines> callLines;
};

} // namespace TarvikSim
