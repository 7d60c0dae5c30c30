// One connection to the simulated board's control socket: a command line
// out, its reply back (one line, or "ok N" and N more for the commands that
// answer with lines).
#pragma once

#include <QLocalSocket>
#include <QString>
#include <QStringList>

#include <optional>

class BoardConnection
{
public:
    struct Reply
    {
        bool ok = false;
        // The payload lines of an "ok", or the reason of an "error:".
        QStringList lines;
    };

    // False when nobody listens at the path.
    bool open(const QString &socketPath);
    // Nothing when the board closed the connection or did not answer.
    std::optional<Reply> send(const QString &command);
    QString errorString() const;

private:
    std::optional<QString> readLine();

    QLocalSocket socket;
    QString lastError;
};
