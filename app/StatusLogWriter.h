// Writes the status log's lines into memStatus. Outside a batch each line is
// appended at once; inside one, lines are collected and appended together
// when the batch ends, which keeps event storms cheap.
#pragma once

#include "LongTimeFormat.h"

#include <QStringList>
#include <QTime>

#include <functional>

class QPlainTextEdit;

class StatusLogWriter
{
public:
    using Clock = std::function<QTime()>;

    explicit StatusLogWriter(QPlainTextEdit *log);

    void append(int port, const QString &message);
    void clear();

    // Batches nest; the outermost end appends what was collected.
    void beginBatch();
    void endBatch();
    // Appends what the current batch has collected so far.
    void flush();

    void setTimeFormat(const LongTimeFormat &format);
    void setClock(Clock clock);

    // The line as it is written, without the time lookup.
    static QString line(const QString &time, int port, const QString &message);

private:
    const QString &timeText();

    QPlainTextEdit *log;
    LongTimeFormat timeFormat;
    Clock clock;
    QTime cachedSecond;
    QString cachedTimeText;
    QStringList pending;
    int batchDepth = 0;
};
