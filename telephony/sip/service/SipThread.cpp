#include "SipThread.h"

#include "LibreDiagnostics.h"
#include "LibreHeaders.h"
#include "SipMessageText.h"
#include "SipEngine.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace TarvikSip {

namespace {

// The bell rings for each post; the poll only catches a ring that failed,
// and a stop, so it need not be frequent.
constexpr uint64_t PollMs = 100;

// Beyond the lines and the callers' connections: the SIP sockets, the
// message queue, the registrations' connections, lookups, the console's own.
constexpr int DescriptorMargin = 256;
// libre's table costs about 40 bytes a descriptor.
constexpr rlim_t LargestPollTable = 16384;

// One past the highest descriptor the process holds now.
int descriptorsInUse()
{
    int highest = -1;
    if (DIR *descriptors = opendir("/proc/self/fd")) {
        while (const struct dirent *entry = readdir(descriptors))
            highest = std::max(highest, std::atoi(entry->d_name));
        closedir(descriptors);
    }
    return highest + 1;
}

// libre's poll table is indexed by descriptor number and refuses any number
// past its end: a call whose RTP socket got a high number would fail. The
// table reaches past every descriptor the process may hold while the lines
// run: those held now, two per line and the connections callers may hold,
// and the soft limit of open files is raised to allow them.
int pollTableSize(std::size_t lineCount, int maxConnections)
{
    const rlim_t needed = rlim_t(descriptorsInUse()) + 2 * lineCount + rlim_t(maxConnections) + DescriptorMargin;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return int(needed);
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = std::min(limit.rlim_max, needed);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < needed)
        std::fprintf(stderr,
                     "tarvik: o limite de arquivos abertos (ulimit -n) é %llu, e as linhas SIP podem precisar de "
                     "%llu: aumente o limite ou diminua sip.max_connections\n",
                     static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(needed));
    return int(std::max(needed, std::min(limit.rlim_cur, LargestPollTable)));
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
    fd_setsize(pollTableSize(ports.size(), settings.maxConnections));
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
