// The call records of a board's SIP lines (sip.cdr): one CSV line a call,
// appended by a writer thread of its own (Storage::AppendFile), so that the
// SIP thread that hands the records over never waits for the disk. A write
// that fails is told once, in the board's call trace, and again when
// writing works again; the calls go on meanwhile, their lines kept in
// memory up to the writer's limit.
#pragma once

#include "AppendFile.h"
#include "CallRecord.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace TarvikSip {

class CdrWriter
{
public:
    // note writes one line to the board's call trace.
    explicit CdrWriter(std::function<void(const QString &)> note);
    // Writes what is still queued.
    ~CdrWriter();

    CdrWriter(const CdrWriter &) = delete;
    CdrWriter &operator=(const CdrWriter &) = delete;

    // Where the records of the run that starts go; empty, none are kept.
    // From the console's thread, while no call can end.
    void setPath(const std::string &path);
    // From the SIP thread; card is the port's, 0 when the call reached no line.
    void write(const CallRecord &record, int card);
    // The file, the lines written to it, and why writing fails while it
    // does; empty while no file is set.
    QJsonObject state() const;

private:
    void failed(const QString &path, const QString &error);
    void resumed(const QString &path, qint64 droppedLines);

    const std::function<void(const QString &)> note;

    mutable std::mutex mutex;
    QString path;
    QString failure; // the system's reason, while writes fail
    qint64 dropped = 0; // lines the writer let go, since the console started

    // Made with the first path, and kept: what the last run queued is still written.
    std::unique_ptr<Storage::AppendFile> file;
};

} // namespace TarvikSip
