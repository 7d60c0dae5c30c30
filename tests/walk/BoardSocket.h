// A blocking client of the simulated board's control socket, as an operator's
// script would use it: one command out, its whole reply back. The window's
// thread waits for the reply; the board answers on its own thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class BoardSocket
{
public:
    // Long enough for any reply, short enough that a silent board fails the walk instead of hanging it.
    static constexpr int ReplyTimeoutMs = 20000;

    BoardSocket() = default;
    ~BoardSocket() { disconnect(); }
    BoardSocket(const BoardSocket &) = delete;
    BoardSocket &operator=(const BoardSocket &) = delete;

    // Empty when connected, else why not.
    QString connectTo(const QString &path);

    // The reply's first line ("ok", "ok N" or "error: REASON"); the N lines
    // an "ok N" announces go to `lines` when given.
    QString send(const QByteArray &command, QStringList *lines = nullptr);

    // Why the socket failed, once it has: the board's replies from then on are not its own.
    const QString &lostReason() const { return lost; }

private:
    void disconnect();
    bool writeAll(const QByteArray &bytes);
    QString readLine();
    QString fail(const QString &reason);

    int descriptor = -1;
    QByteArray buffered;
    QString lost;
};
