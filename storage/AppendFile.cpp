/*
 * Callers' threads put bytes and tasks on a queue under a mutex, and one writer thread swaps the
 * whole queue out, works through it without the lock, then puts whatever failed back in front.
 * Pending bytes, dropped units and the failure state are shared under that mutex, while the
 * descriptor and its path belong to the writer alone. Before each entry the writer checks that its
 * open file is still the one at the target path. Outcomes reach the event callbacks with the mutex
 * released.
 */
#include "AppendFile.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Storage {

namespace {

QString systemError(int error)
{
    // The GNU strerror_r may return a static string and leave this buffer untouched, so the
    // returned pointer is used.
    char text[256];
    return QString::fromLocal8Bit(strerror_r(error, text, sizeof text));
}

// Creates the missing folders of path, each readable by its owner only: a
// log tells who called and when.
int makeFolders(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // The search starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b" when no slash
    // is left. EEXIST counts as success, so existing folders keep their mode.
    for (qsizetype end = native.indexOf('/', 1);; end = native.indexOf('/', end + 1)) {
        const QByteArray folder = end == -1 ? native : native.left(end);
        if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
            return errno;
        if (end == -1)
            return 0;
    }
}

// Writes all of bytes, or returns the error.
int writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += qsizetype(count);
    }
    return 0;
}

} // namespace

// The thread starts in this initializer, so writer must stay the last member declared: run() uses
// the others at once.
AppendFile::AppendFile(Events events, qsizetype maxPendingBytes)
    : events(std::move(events))
    , maxPendingBytes(maxPendingBytes)
    , writer([this] { run(); })
{ }

AppendFile::~AppendFile()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    writer.join();
}

void AppendFile::append(const Target &target, QByteArray bytes, qint64 units)
{
    {
        const std::lock_guard lock(mutex);
        // pendingBytes still includes the batch being written, as it only falls once bytes are in
        // the file.
        if (pendingBytes + bytes.size() > maxPendingBytes) {
            droppedUnits += units;
            return;
        }
        pendingBytes += bytes.size();
        // Only the last entry can take more bytes, which keeps the order across files and tasks.
        // The merged entry keeps the first append's mode and header, and is written or cut back as
        // one.
        if (!queue.empty() && !queue.back().task && queue.back().target.path == target.path) {
            // The writer has been woken for the queue already.
            queue.back().bytes += bytes;
            queue.back().units += units;
            return;
        }
        queue.push_back(Entry{target, std::move(bytes), units, {}});
    }
    wake.notify_one();
}

void AppendFile::post(std::function<void()> task)
{
    {
        const std::lock_guard lock(mutex);
        queue.push_back(Entry{{}, {}, 0, std::move(task)});
    }
    wake.notify_one();
}

// Must not be called from a task or an event callback: writing stays true until those return, so
// the writer would wait for itself.
void AppendFile::waitWritten()
{
    std::unique_lock lock(mutex);
    const quint64 attemptsBefore = attempts;
    ++waiters;
    wake.notify_one();
    idle.wait(lock, [&] { return (queue.empty() && !writing) || (failing && attempts > attemptsBefore); });
    --waiters;
}

void AppendFile::run()
{
    std::unique_lock lock(mutex);
    for (;;) {
        // During a spell of failures new appends don't cut the pause short; only stopping does.
        if (failing)
            wake.wait_for(lock, RetryInterval, [this] { return stopping; });
        else
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) {
            if (stopping)
                break;
            continue;
        }
        if (!failing)
            wake.wait_for(lock, GatherInterval, [this] { return stopping || waiters > 0; });
        std::deque<Entry> batch;
        batch.swap(queue);
        writing = true;
        lock.unlock();
        const BatchOutcome outcome = writeBatch(batch);
        lock.lock();
        pendingBytes -= outcome.writtenBytes;
        // Moved from the back so the order survives: with B, C left and D newly queued, C then B
        // go in front, giving B, C, D.
        while (!batch.empty()) {
            queue.push_front(std::move(batch.back()));
            batch.pop_back();
        }
        report(outcome, lock);
        ++attempts;
        writing = false;
        idle.notify_all();
        // Without a failure the loop goes on until the queue is empty, so stopping still writes
        // everything queued.
        if (stopping && failing)
            break; // the last attempt
    }
    lock.unlock();
    closeFile();
}

// Tells what the batch's outcome changed, with the lock released for the
// callbacks, which may append.
void AppendFile::report(const BatchOutcome &outcome, std::unique_lock<std::mutex> &lock)
{
    // These compare with the previous batch's state, so they must be worked out before failing is
    // overwritten.
    const bool failedNow = outcome.error != 0 && !failing;
    const bool resumedNow = outcome.error == 0 && (failing || droppedUnits > 0);
    const qint64 dropped = resumedNow ? std::exchange(droppedUnits, 0) : 0;
    const QString resumedPath = failing ? failingPath : openPath;
    failing = outcome.error != 0;
    if (failing)
        failingPath = outcome.failedPath;
    lock.unlock();
    if (!outcome.recreatedPath.isEmpty() && events.recreated)
        events.recreated(outcome.recreatedPath);
    if (failedNow && events.failed)
        events.failed(outcome.failedPath, systemError(outcome.error));
    if (resumedNow && events.resumed)
        events.resumed(resumedPath, dropped);
    lock.lock();
}

AppendFile::BatchOutcome AppendFile::writeBatch(std::deque<Entry> &batch)
{
    // Entries leave the batch as they succeed, so a retry neither writes bytes twice nor reruns a
    // task.
    BatchOutcome outcome;
    while (!batch.empty()) {
        const Entry &entry = batch.front();
        if (entry.task) {
            entry.task();
        } else if (const int error = write(entry, outcome); error != 0) {
            outcome.error = error;
            outcome.failedPath = entry.target.path;
            return outcome;
        }
        batch.pop_front();
    }
    return outcome;
}

int AppendFile::write(const Entry &entry, BatchOutcome &outcome)
{
    if (const int error = openFor(entry.target, outcome); error != 0)
        return error;
    // If 10 of 40 bytes land after offset 1000, the file is cut back to 1000 and the retry writes
    // all 40.
    const off_t before = ::lseek(fd, 0, SEEK_END);
    if (const int error = writeAll(fd, entry.bytes); error != 0) {
        // A line cut short would have the next one glued onto it.
        if (before >= 0)
            (void)::ftruncate(fd, before);
        closeFile();
        return error;
    }
    outcome.writtenBytes += entry.bytes.size();
    written += entry.units;
    return 0;
}

int AppendFile::openFor(const Target &target, BatchOutcome &outcome)
{
    if (fd >= 0 && openPath == target.path) {
        // Device and inode together identify a file, so a different file under the same name is
        // noticed.
        struct stat open {};
        struct stat named {};
        if (::fstat(fd, &open) == 0 && open.st_nlink > 0 &&
            ::stat(QFile::encodeName(target.path).constData(), &named) == 0 && named.st_dev == open.st_dev &&
            named.st_ino == open.st_ino)
            return 0;
        // Removed while open, what is written now would vanish with it; moved
        // away (a log rotation), it would go on in the old file.
        outcome.recreatedPath = target.path;
    }
    closeFile();
    const QByteArray native = QFile::encodeName(target.path);
    const auto open = [&] { return ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, target.mode); };
    int opened = open();
    if (opened < 0 && errno == ENOENT && target.makeFolders) {
        if (const int error = makeFolders(QFileInfo(target.path).path()); error != 0)
            return error;
        opened = open();
    }
    if (opened < 0)
        return errno;
    struct stat status {};
    if (!target.header.isEmpty() && ::fstat(opened, &status) == 0 && status.st_size == 0) {
        if (const int error = writeAll(opened, target.header); error != 0) {
            // A header cut short would be taken for the first record next time.
            (void)::ftruncate(opened, 0);
            ::close(opened);
            return error;
        }
    }
    // Set only once the header is complete, so a failure above leaves no file open and the next
    // attempt starts afresh.
    fd = opened;
    openPath = target.path;
    return 0;
}

void AppendFile::closeFile()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    openPath.clear();
}

} // namespace Storage
