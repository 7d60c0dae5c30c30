/*
 * Runs a SipEngine on a thread of its own and carries other threads' calls to it. start() launches
 * the thread and waits until the engine has opened or failed. Commands then become Work closures
 * that go through an mqueue and run one by one on the loop thread. The mutex guards the loop
 * pointer and its stopping flag, and stop() queues the engine's close as the last work before
 * joining.
 */
#include "SipLines.h"

#include "LibreHeaders.h"
#include "SipEngine.h"

#include <sys/resource.h>

#include <future>
#include <thread>

namespace TarvikSip {

namespace {

// File descriptors the SIP thread's loop may watch: two per line, the SIP
// socket, the message queue, and room to spare.
int descriptorsFor(std::size_t lineCount)
{
    // 480 lines give 2 * 480 + 64 = 1024.
    return static_cast<int>(2 * lineCount + 64);
}

// A board of 480 lines needs about a thousand descriptors, the usual soft limit.
void raiseDescriptorLimit(int wanted)
{
    struct rlimit limit;
    // Leaves 256 descriptors for the rest of the process: 480 lines ask for 1024 + 256 = 1280. The
    // raise stops at the hard limit.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= rlim_t(wanted) + 256)
        return;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(wanted) + 256);
    setrlimit(RLIMIT_NOFILE, &limit);
}

void initLibreOnce()
{
    // Shared by the whole process, so several SipLines objects still initialise libre once.
    static std::once_flag once;
    std::call_once(once, [] { libre_init(); });
}

using Work = std::function<void(SipEngine &)>;

} // namespace

const char *callStateText(CallState state)
{
    switch (state) {
    case CallState::Idle:
        return "livre";
    case CallState::Ringing:
        return "chamando";
    case CallState::Answered:
        return "atendendo";
    case CallState::Up:
        return "em chamada";
    }
    // Reached only by a value outside the enum.
    return "?";
}

// Stays at one heap address while the owning pointer moves, since the thread and the queue both
// keep a raw pointer to it.
struct SipLines::Loop
{
    std::thread thread;
    std::thread::id threadId;
    struct mqueue *queue = nullptr; // written by any thread, read by the loop's
    SipEngine *engine = nullptr; // the loop thread's own
    bool stopping = false;

    static void onWork(int, void *data, void *arg)
    {
        // Takes back the ownership that post() released into the queue, so the work is freed once
        // it has run.
        std::unique_ptr<Work> work(static_cast<Work *>(data));
        (*work)(*static_cast<Loop *>(arg)->engine);
    }

    // The thread's whole life: open, report, run, clean up.
    void run(const SipSettings &settings, const std::vector<int> &ports, SipLineEvents &events,
             std::promise<std::string> &opened)
    {
        re_thread_init();
        fd_setsize(descriptorsFor(ports.size()));
        std::string error;
        {
            SipEngine sipEngine(settings, ports, events);
            error = sipEngine.open();
            if (error.empty() && mqueue_alloc(&queue, onWork, this) != 0)
                error = "não foi possível criar a fila de comandos do SIP";
            engine = &sipEngine;
            // Lets start() go on, so the queue and engine must be set before it. After an error
            // re_main is skipped and the same cleanup runs.
            opened.set_value(error);
            if (error.empty())
                re_main(nullptr);
            engine = nullptr;
            queue = static_cast<struct mqueue *>(mem_deref(queue));
        }
        // Comes after the inner scope, so the engine is destroyed while libre's state for this
        // thread still exists.
        re_thread_close();
    }
};

SipLines::SipLines(SipLineEvents &events)
    : events(events)
{ }

SipLines::~SipLines()
{
    stop();
}

TarvikBoard::Outcome SipLines::start(const SipSettings &settings, const std::vector<int> &ports)
{
    std::lock_guard lock(mutex);
    if (loop)
        return TarvikBoard::fail(QStringLiteral("as linhas SIP já estão em funcionamento"));
    const std::string rangeError = checkRtpPortsFor(settings.rtpPorts, static_cast<int>(ports.size()));
    if (!rangeError.empty())
        return TarvikBoard::fail(QString::fromStdString(rangeError));
    initLibreOnce();
    raiseDescriptorLimit(descriptorsFor(ports.size()));

    auto started = std::make_unique<Loop>();
    // Shared with the thread, so the promise outlives set_value() even if start() returns first.
    auto opened = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = opened->get_future();
    Loop *newLoop = started.get();
    started->thread = std::thread(
        [newLoop, settings, ports, this, opened] { newLoop->run(settings, ports, events, *opened); });
    started->threadId = started->thread.get_id();
    const std::string error = result.get();
    if (!error.empty()) {
        started->thread.join();
        return TarvikBoard::fail(QString::fromStdString(error));
    }
    loop = std::move(started);
    return {};
}

void SipLines::stop()
{
    Loop *stopping = nullptr;
    {
        std::lock_guard lock(mutex);
        if (!loop || loop->stopping)
            return;
        // Queued before any later command is refused: the loop runs every
        // earlier one, then this.
        if (!post(*loop, [](SipEngine &engine) { engine.close([] { re_cancel(); }); }))
            return;
        loop->stopping = true;
        stopping = loop.get();
    }
    // Joined without the mutex, since work still running on the loop may need it, as stats() does.
    // The loop pointer stays set meanwhile, so start() is refused until the join is over.
    stopping->thread.join();
    std::lock_guard lock(mutex);
    loop.reset();
}

bool SipLines::running() const
{
    std::lock_guard lock(mutex);
    return loop && !loop->stopping;
}

bool SipLines::post(Work work) const
{
    std::lock_guard lock(mutex);
    return loop && !loop->stopping && post(*loop, std::move(work));
}

bool SipLines::post(Loop &target, Work work)
{
    auto queued = std::make_unique<Work>(std::move(work));
    // On failure the unique_ptr still owns the work and frees it; only a successful push hands it
    // to onWork().
    if (mqueue_push(target.queue, 0, queued.get()) != 0)
        return false;
    queued.release();
    return true;
}

void SipLines::answer(int port)
{
    post([port](SipEngine &engine) { engine.answer(port); });
}

void SipLines::release(int port)
{
    post([port](SipEngine &engine) { engine.release(port); });
}

void SipLines::setRooms(const TarvikBoard::RoomMembers &rooms)
{
    post([rooms](SipEngine &engine) { engine.setRooms(rooms); });
}

SipStats SipLines::stats() const
{
    {
        std::lock_guard lock(mutex);
        // On the loop thread itself, waiting for queued work would block the very thread that must
        // run it, so the engine is asked directly.
        if (loop && std::this_thread::get_id() == loop->threadId)
            return loop->engine->stats();
    }
    auto answer = std::make_shared<std::promise<SipStats>>();
    std::future<SipStats> result = answer->get_future();
    if (!post([answer](SipEngine &engine) { answer->set_value(engine.stats()); }))
        return {};
    return result.get();
}

} // namespace TarvikSip
