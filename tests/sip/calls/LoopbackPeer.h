// What the media tests of a call share: a caller's UDP socket on loopback,
// its RTP packets, and libre's loop run until what a test waits for has come.
#pragma once

#include "LibreHeaders.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace TestRtp {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t CallerSsrc = 0x42;

// An RTP packet of the caller's stream: version 2, no marker, timestamp 0.
inline Bytes packet(uint8_t payloadType, uint16_t sequence, const Bytes &payload)
{
    const std::array<uint8_t, 12> header{0x80, payloadType, uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0, 0,
                                         0,    0,           0,                      CallerSsrc};
    Bytes datagram(header.size() + payload.size());
    std::copy(payload.begin(), payload.end(), std::copy(header.begin(), header.end(), datagram.begin()));
    return datagram;
}

// A plain UDP socket on 127.0.0.1, at a port the system picks.
class Peer
{
public:
    Peer()
        : descriptor(socket(AF_INET, SOCK_DGRAM, 0))
    {
        struct sockaddr_in address
        {
        };
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(descriptor, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        getsockname(descriptor, reinterpret_cast<struct sockaddr *>(&address), &size);
        sa_set_in(&bound, ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
        const struct timeval patience
        {
            5, 0
        };
        setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }
    ~Peer() { close(descriptor); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    const struct sa &address() const { return bound; }

    void send(uint16_t port, const Bytes &datagram) const
    {
        struct sockaddr_in to
        {
        };
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        EXPECT_EQ(sendto(descriptor, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
                         sizeof to),
                  ssize_t(datagram.size()));
    }

    // The next datagram, or nothing within 5 s.
    std::optional<Bytes> receive() const
    {
        Bytes datagram(2048);
        const ssize_t length = recv(descriptor, datagram.data(), datagram.size(), 0);
        if (length < 0)
            return std::nullopt;
        datagram.resize(std::size_t(length));
        return datagram;
    }

private:
    int descriptor;
    struct sa bound
    {
    };
};

struct Loop
{
    std::function<bool()> done;
    uint64_t deadlineMs;
    struct tmr timer;
};

inline void onLoopCheck(void *arg)
{
    auto *loop = static_cast<Loop *>(arg);
    if (loop->done() || tmr_jiffies() >= loop->deadlineMs)
        re_cancel();
    else
        tmr_start(&loop->timer, 1, onLoopCheck, loop);
}

// Runs libre's loop until done, or for 5 s should it never be: what was
// sent before the packet done waits for has been handled by then.
inline void runUntil(std::function<bool()> done)
{
    Loop loop{std::move(done), tmr_jiffies() + 5000, {}};
    tmr_init(&loop.timer);
    tmr_start(&loop.timer, 0, onLoopCheck, &loop);
    re_main(nullptr);
    tmr_cancel(&loop.timer);
}

} // namespace TestRtp
