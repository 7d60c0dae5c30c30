// The status log kept on disk: every line the window shows, appended to the
// file of its day (status-AAAA-MM-DD.log), by a writer thread of its own so
// that the window never waits for the disk. Files of days no longer kept are
// removed at start and when the day changes.
#pragma once

#include "AppendFile.h"

#include <QDate>
#include <QObject>
#include <QTimer>

#include <functional>

class StatusLogFile : public QObject
{
    Q_OBJECT

public:
    using Today = std::function<QDate()>;
    // Tells the operator, on the window's thread, what happened to the file.
    using Say = std::function<void(const QString &message)>;

    StatusLogFile(const QString &folder, int keptDays, Today today, Say say, QObject *parent = nullptr);
    // Hands over what is gathered; the writer writes it before it stops.
    ~StatusLogFile() override;

    // Gathers the line; flush hands what was gathered to the writer, so that
    // a batch of lines costs one hand-over.
    void append(const QDate &date, const QString &line);
    void flush();
    QString pathFor(const QDate &date) const;
    // Until what was appended is written, or writing fails.
    void waitWritten();

private:
    Storage::AppendFile::Events writerEvents();
    void sayLater(const QString &message);
    void checkDay(const QDate &today);
    void removeOldFiles(const QDate &today) const;

    const QString folder;
    const int keptDays;
    const Today today;
    const Say say;
    QDate lastDay;
    QDate gatheredDay;
    QString gathered;
    qint64 gatheredLines = 0;
    QTimer dayTimer;
    // Last: its thread calls back into this object until it has stopped.
    Storage::AppendFile writer;
};
