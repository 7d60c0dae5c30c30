// Appends to files from a thread of its own, so that whoever writes a line
// (the window's thread, the SIP thread) never waits for the disk.
//
// Bytes are written in the order they were given, gathered for GatherInterval
// after the first so that a storm of lines costs a write, not a wake-up, a
// line: a crash loses at most what came in that interval. Each append lands
// whole or not at all: a write that fails is cut back to where it began, kept,
// and tried again every RetryInterval; up to maxPendingBytes wait in memory
// meanwhile, and appends beyond that are dropped and counted.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Storage {

class AppendFile
{
public:
    struct Target
    {
        QString path;
        // For a file this writer creates; the umask still applies.
        mode_t mode = 0600;
        // Written first into a file that is new or empty.
        QByteArray header;
        // Whether missing folders are made (readable by their owner only);
        // otherwise a missing folder is a failure like any other.
        bool makeFolders = false;
    };

    // Called on the writer's thread, before waitWritten returns.
    struct Events
    {
        // Once per spell of failures, with the system's reason.
        std::function<void(const QString &path, const QString &error)> failed;
        // Writing works again after a failure, or after appends were dropped
        // (how many units: for a log, its lost lines).
        std::function<void(const QString &path, qint64 droppedUnits)> resumed;
        // The open file was removed or moved away; a new one was created in its place.
        std::function<void(const QString &path)> recreated;
    };

    static constexpr qsizetype DefaultMaxPendingBytes = 8 << 20;
    static constexpr std::chrono::milliseconds GatherInterval{100};
    static constexpr std::chrono::milliseconds RetryInterval{1000};

    explicit AppendFile(Events events = {}, qsizetype maxPendingBytes = DefaultMaxPendingBytes);
    // Makes one last attempt at what is queued, then stops.
    ~AppendFile();

    AppendFile(const AppendFile &) = delete;
    AppendFile &operator=(const AppendFile &) = delete;

    // units: what bytes hold, in the caller's count (lines, records).
    void append(const Target &target, QByteArray bytes, qint64 units = 1);
    // Runs task on the writer's thread once what is queued before it is written.
    void post(std::function<void()> task);
    // Until everything queued is written, or one more attempt has failed.
    void waitWritten();
    // Units in the files since this writer started.
    qint64 writtenUnits() const { return written; }

private:
    struct Entry
    {
        Target target;
        QByteArray bytes;
        qint64 units = 0;
        std::function<void()> task;
    };

    struct BatchOutcome
    {
        qsizetype writtenBytes = 0;
        int error = 0;
        QString failedPath;
        QString recreatedPath;
    };

    void run();
    void report(const BatchOutcome &outcome, std::unique_lock<std::mutex> &lock);
    // Writes and runs entries in order up to the first failure; what is
    // written leaves batch.
    BatchOutcome writeBatch(std::deque<Entry> &batch);
    int write(const Entry &entry, BatchOutcome &outcome);
    int openFor(const Target &target, BatchOutcome &outcome);
    void closeFile();

    const Events events;
    const qsizetype maxPendingBytes;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Entry> queue;
    qsizetype pendingBytes = 0;
    qint64 droppedUnits = 0;
    bool writing = false;
    quint64 attempts = 0;
    // Someone waits for what is queued: no gathering.
    int waiters = 0;
    bool failing = false;
    // Where the spell of failures is, for its resumption.
    QString failingPath;
    bool stopping = false;
    std::atomic<qint64> written = 0;

    // The writer thread's own.
    int fd = -1;
    QString openPath;

    std::thread writer;
};

} // namespace Storage
