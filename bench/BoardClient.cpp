/*
 * Sends commands over a Unix socket on one thread while another counts the replies, so neither
 * direction holds up the other or the caller. start() connects and launches both threads; wait()
 * joins them before it closes the socket and reads okReplies, which is why that count needs no
 * lock.
 */
#include "BoardClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

BoardClient::BoardClient(const QString &socketPath)
    : socketPath(socketPath)
{ }

BoardClient::~BoardClient()
{
    wait();
}

bool BoardClient::start(const QByteArray &commands, int expectedReplies)
{
    descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = socketPath.toLocal8Bit();
    std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
    if (descriptor < 0 || ::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        return false;
    writer = std::thread([this, commands] {
        qsizetype sent = 0;
        // A write may take only part of the buffer, so each round carries on from what was sent.
        while (sent < commands.size()) {
            const ssize_t written = ::write(descriptor, commands.constData() + sent,
                                            std::size_t(commands.size() - sent));
            if (written <= 0)
                return;
            sent += written;
        }
    });
    reader = std::thread([this, expectedReplies] {
        char chunk[65536];
        QByteArray pending;
        int replies = 0;
        while (replies < expectedReplies) {
            const ssize_t received = ::read(descriptor, chunk, sizeof(chunk));
            if (received <= 0)
                break;
            pending.append(chunk, received);
            qsizetype lineEnd;
            // A read can end inside a line: "ok\nok" counts one reply and keeps the second "ok"
            // until its newline arrives.
            while ((lineEnd = pending.indexOf('\n')) >= 0) {
                if (pending.startsWith("ok"))
                    ++okReplies;
                ++replies;
                pending.remove(0, lineEnd + 1);
            }
        }
    });
    return true;
}

int BoardClient::wait()
{
    // The checks let the destructor call this again after the caller has, or after a failed
    // start().
    if (writer.joinable())
        writer.join();
    if (reader.joinable())
        reader.join();
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
    return okReplies;
}
