// Writes the status log's lines into memStatus, and into the log's file when
// it has one. Outside a batch each line is shown at once; inside one, lines
// are collected and shown together when the batch ends, which keeps event
// storms cheap. The window keeps only the newest lines; the file keeps all.
#pragma once

#include "LongTimeFormat.h"
#include "StatusLogOptions.h"

#include <QDateTime>
#include <QStringList>

#include <functional>
#include <memory>

class QPlainTextEdit;
class StatusLogFile;

class StatusLogWriter
{
public:
    using Clock = std::function<QDateTime()>;

    explicit StatusLogWriter(QPlainTextEdit *log);
    ~StatusLogWriter();

    // Keeps the window's lines to the options' count, and the lines on disk
    // when they name a folder.
    void keep(const StatusLogOptions &options);
    // The file's, or null when lines are kept only in the window.
    StatusLogFile *file() const { return logFile.get(); }
    // Lines shown in the window since it opened, those it no longer holds included.
    qint64 linesShown() const { return shownCount; }

    void append(int port, const QString &message);
    void clear();

    // Batches nest; the outermost end appends what was collected.
    void beginBatch();
    void endBatch();
    // Shows what the current batch has collected so far.
    void flush();

    void setTimeFormat(const LongTimeFormat &format);
    void setClock(Clock clock);

    // The line as it is written, without the time lookup.
    static QString line(const QString &time, int port, const QString &message);

private:
    const QString &timeText(const QDateTime &now);
    void show(const QString &text, qsizetype lines);
    void trimWindow();

    QPlainTextEdit *log;
    LongTimeFormat timeFormat;
    Clock clock;
    qint64 cachedSecond = -1;
    QString cachedTimeText;
    QStringList pending;
    int batchDepth = 0;
    qint64 shownCount = 0;
    int windowLines = StatusLogOptions::DefaultWindowLines;
    std::unique_ptr<StatusLogFile> logFile;
};
