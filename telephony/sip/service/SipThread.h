// The SIP thread: the only thread that touches libre, with the engine it
// runs and the work other threads hand it.
//
// The work queue is ours, not libre's: it lives as long as anyone holds the
// thread (SipService shares it with the thread itself), so a poster never
// pushes into a freed queue. libre's message queue only rings the bell; a
// ring that fails is caught by a poll every 100 ms, and so is a stop: a
// requested stop cannot be lost. The thread records why it ended.
#pragma once

#include "LibreHeaders.h"
#include "Result.h"
#include "SipSettings.h"

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TarvikSip {

class SipEngine;
class SipLineEvents;

class SipThread
{
public:
    using Work = std::function<void(SipEngine &)>;

    SipThread() = default;
    ~SipThread();

    SipThread(const SipThread &) = delete;
    SipThread &operator=(const SipThread &) = delete;

    // Starts the thread and waits until its engine has opened the lines:
    // empty, or why not (the thread is then joined).
    std::string start(const SipSettings &settings, const std::vector<int> &ports, SipLineEvents &events);
    // Hands work to the thread, in order; fails once a stop is requested or
    // the thread has ended.
    TarvikBoard::Outcome post(Work work);
    // Every earlier work runs, then the engine closes and the thread ends.
    void requestStop();
    void join();

    bool isCurrent() const;
    // Ended without being asked to stop, with why; empty otherwise.
    std::string endedOnItsOwn() const;
    // The engine, for the thread itself only.
    SipEngine *engine() const { return runningEngine; }

private:
    static void onBell(int id, void *data, void *arg);
    static void onPoll(void *arg);

    void run(const SipSettings &settings, const std::vector<int> &ports, SipLineEvents &events,
             std::promise<std::string> &opened);
    // Runs what was posted, then starts the close once a stop is asked for.
    void drain();
    void endRun(const std::string &why);

    std::thread thread;
    std::thread::id threadId;
    SipEngine *runningEngine = nullptr;

    mutable std::mutex mutex;
    std::deque<Work> pending;
    struct mqueue *bell = nullptr; // freed by the thread, under the mutex
    struct tmr pollTimer;
    bool stopRequested = false;
    bool closing = false; // the thread's own: the engine was told to close
    bool ended = false;
    std::string whyEnded;
};

} // namespace TarvikSip
