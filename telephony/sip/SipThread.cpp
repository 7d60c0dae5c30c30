#include "SipThread.h"

#include "LibreDiagnostics.h"
#include "LibreHeaders.h"
#include "SipAddress.h"
#include "SipEngine.h"

#include <sys/resource.h>

#include <cstdio>

namespace TarvikSip {

namespace {

// The bell rings for each post; the poll only catches a ring that failed,
// and a stop, so it need not be frequent.
constexpr uint64_t PollMs = 100;

// File descriptors the SIP thread's loop may watch: two per line, the SIP
// socket, the message queue, and room to spare.
int descriptorsFor(std::size_t lineCount)
{
    return static_cast<int>(2 * lineCount + 64);
}

// A board of 480 lines needs about a thousand descriptors, the usual soft limit.
void raiseDescriptorLimit(int wanted)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= rlim_t(wanted) + 256)
        return;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(wanted) + 256);
    setrlimit(RLIMIT_NOFILE, &limit);
}

void initLibreOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        libre_init();
        LibreDiagnostics::install();
    });
}

} // namespace

SipThread::~SipThread()
{
    requestStop();
    join();
}

std::string SipThread::start(const SipSettings &settings, const std::vector<int> &ports, SipLineEvents &events)
{
    initLibreOnce();
    raiseDescriptorLimit(descriptorsFor(ports.size()));
    std::promise<std::string> opened;
    std::future<std::string> result = opened.get_future();
    // The settings by reference: this waits until the engine has its own
    // copy, so that the thread keeps no second one of the secrets.
    thread = std::thread([this, &settings, ports, &events, &opened] { run(settings, ports, events, opened); });
    const std::string error = result.get();
    if (!error.empty())
        join();
    return error;
}

TarvikBoard::Outcome SipThread::post(Work work)
{
    const std::lock_guard lock(mutex);
    if (ended)
        return TarvikBoard::fail(QStringLiteral("as linhas SIP pararam: %1").arg(QString::fromStdString(whyEnded)));
    if (stopRequested)
        return TarvikBoard::fail(QStringLiteral("as linhas SIP estão sendo encerradas"));
    pending.push_back(std::move(work));
    // A bell that fails to ring is heard at the next poll.
    if (bell)
        mqueue_push(bell, 0, nullptr);
    return {};
}

void SipThread::requestStop()
{
    const std::lock_guard lock(mutex);
    stopRequested = true;
    if (bell)
        mqueue_push(bell, 0, nullptr);
}

bool SipThread::isCurrent() const
{
    const std::lock_guard lock(mutex);
    return std::this_thread::get_id() == threadId;
}

void SipThread::join()
{
    if (thread.joinable())
        thread.join();
}

std::string SipThread::endedOnItsOwn() const
{
    const std::lock_guard lock(mutex);
    return ended && !stopRequested ? whyEnded : std::string();
}

void SipThread::onBell(int, void *, void *arg)
{
    static_cast<SipThread *>(arg)->drain();
}

void SipThread::onPoll(void *arg)
{
    auto *self = static_cast<SipThread *>(arg);
    tmr_start(&self->pollTimer, PollMs, onPoll, self);
    self->drain();
}

void SipThread::drain()
{
    std::deque<Work> works;
    bool startClose = false;
    {
        const std::lock_guard lock(mutex);
        works.swap(pending);
        startClose = stopRequested && !closing;
        closing = closing || startClose;
    }
    for (Work &work : works)
        work(*runningEngine);
    if (startClose)
        runningEngine->close([] { re_cancel(); });
}

void SipThread::run(const SipSettings &settings, const std::vector<int> &ports, SipLineEvents &events,
                    std::promise<std::string> &opened)
{
    re_thread_init();
    fd_setsize(descriptorsFor(ports.size()));
    {
        SipEngine sipEngine(settings, ports, events);
        std::string error = sipEngine.open();
        struct mqueue *newBell = nullptr;
        if (error.empty() && mqueue_alloc(&newBell, onBell, this) != 0)
            error = "não foi possível criar a fila de comandos do SIP";
        {
            const std::lock_guard lock(mutex);
            bell = newBell;
            runningEngine = &sipEngine;
            threadId = std::this_thread::get_id();
        }
        tmr_init(&pollTimer);
        std::string why;
        const bool started = error.empty();
        // The promise's owner may go once it has the answer.
        opened.set_value(error);
        if (started) {
            tmr_start(&pollTimer, PollMs, onPoll, this);
            const int err = re_main(nullptr);
            if (!closing) {
                why = "o laço do SIP terminou (" + errorText(err) + ")";
                sipEngine.abandonCalls(why);
            }
        }
        tmr_cancel(&pollTimer);
        endRun(why);
    }
    re_thread_close();
}

void SipThread::endRun(const std::string &why)
{
    std::deque<Work> dropped;
    {
        const std::lock_guard lock(mutex);
        bell = static_cast<struct mqueue *>(mem_deref(bell));
        runningEngine = nullptr;
        ended = true;
        whyEnded = why;
        // Their promises break: whoever waits on one is told.
        dropped.swap(pending);
    }
    if (!why.empty())
        std::fprintf(stderr, "tarvik: as linhas SIP pararam: %s\n", why.c_str());
}

} // namespace TarvikSip
