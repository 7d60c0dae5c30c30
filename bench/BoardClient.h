// Talks to the simulated board's control socket from a thread of its own,
// as the tarvik-sim command would, without waiting for each reply.
#pragma once

#include <QByteArray>
#include <QString>

#include <thread>

class BoardClient
{
public:
    explicit BoardClient(const QString &socketPath);
    ~BoardClient();

    // Sends the commands in the background and reads their replies; true when
    // connected. wait() returns the number of "ok" replies.
    bool start(const QByteArray &commands, int expectedReplies);
    int wait();

private:
    QString socketPath;
    int descriptor = -1;
    std::thread writer;
    std::thread reader;
    int okReplies = 0;
};
