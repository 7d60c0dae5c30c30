// The SIP stack's UDP socket, reached as sip_transp_add makes it, and its
// receive buffer: as large as asked when the system allows, else a warning
// that names net.core.rmem_max.
#include "LibreHeaders.h"
#include "SipUdpSocket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using namespace TarvikSip;

namespace {

// Each test gets its own libre and SIP stack. gtest runs TearDown even when an assertion stops
// SetUp halfway, so stack starts null and is tested before it is closed.
class LibreStack : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(libre_init(), 0);
        ASSERT_EQ(sip_alloc(&stack, nullptr, 4, 4, 4, "test", nullptr, nullptr), 0);
    }
    void TearDown() override
    {
        if (stack) {
            // Forced, so that closing does not wait for open transactions. The stack has to go
            // before libre_close, which ends the library it runs on.
            sip_close(stack, true);
            mem_deref(stack);
        }
        libre_close();
    }

    struct sa loopback(uint16_t port = 0)
    {
        struct sa address;
        sa_set_str(&address, "127.0.0.1", port);
        return address;
    }

    struct sip *stack = nullptr;
};

// Asks the kernel, not the stack, and gives the port in host byte order; -1 when getsockname
// fails, which no 16-bit port can equal.
int boundPort(int fd)
{
    struct sockaddr_storage address;
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &size) != 0)
        return -1;
    struct sa bound;
    sa_set_sa(&bound, reinterpret_cast<struct sockaddr *>(&address));
    return sa_port(&bound);
}

// Stays 0 when the file can't be opened, which the ASSERT_GT in SmallerThanAskedIsWarnedOf
// catches.
int rmemMax()
{
    std::ifstream file("/proc/sys/net/core/rmem_max");
    int bytes = 0;
    file >> bytes;
    return bytes;
}

} // namespace

TEST_F(LibreStack, TheNewestUdpTransportsSocketIsTheOneBound)
{
    const struct sa local = loopback();
    ASSERT_EQ(sip_transp_add(stack, SIP_TRANSP_UDP, &local), 0);
    // local still holds port 0, as sip_transp_add doesn't write the chosen port back, so the
    // lookup must take port 0 as whichever port was bound.
    struct udp_sock *socket = newestUdpSocket(stack, local);
    ASSERT_NE(socket, nullptr);
    struct sa bound;
    ASSERT_EQ(sip_transp_laddr(stack, &bound, SIP_TRANSP_UDP, &local), 0);
    EXPECT_EQ(boundPort(udp_sock_fd(socket, AF_INET)), sa_port(&bound));
    EXPECT_EQ(newestUdpSocket(stack, bound), socket) << "with the port bound";

    const struct sa second = loopback();
    ASSERT_EQ(sip_transp_add(stack, SIP_TRANSP_UDP, &second), 0);
    struct udp_sock *other = newestUdpSocket(stack, second);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, socket) << "the one just added";
}

TEST_F(LibreStack, NoSocketWhenTheNewestTransportIsNotThatUdpOne)
{
    const struct sa udp = loopback();
    ASSERT_EQ(sip_transp_add(stack, SIP_TRANSP_UDP, &udp), 0);
    struct sa elsewhere;
    sa_set_str(&elsewhere, "127.0.0.2", 0);
    EXPECT_EQ(newestUdpSocket(stack, elsewhere), nullptr) << "another address";
    struct sa bound;
    ASSERT_EQ(sip_transp_laddr(stack, &bound, SIP_TRANSP_UDP, &udp), 0);
    EXPECT_EQ(newestUdpSocket(stack, loopback(uint16_t(sa_port(&bound) + 1))), nullptr) << "another port";
    const struct sa tcp = loopback();
    ASSERT_EQ(sip_transp_add(stack, SIP_TRANSP_TCP, &tcp), 0);
    // The UDP transport is still there, but the lookup must give null and not go back past the
    // newer TCP one.
    EXPECT_EQ(newestUdpSocket(stack, udp), nullptr) << "the newest is TCP";
    EXPECT_EQ(newestUdpSocket(nullptr, udp), nullptr);
}

TEST(ReceiveBuffer, AsLargeAsAskedWhenAllowed)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // Within net.core.rmem_max SO_RCVBUF does; past it only root's force.
    const int wanted = geteuid() == 0 ? 4 << 20 : std::min(4 << 20, rmemMax());
    const ReceiveBuffer buffer = growReceiveBuffer(fd, wanted);
    EXPECT_TRUE(buffer.enough()) << buffer.grantedBytes;
    EXPECT_GE(buffer.grantedBytes, wanted);
    EXPECT_EQ(receiveBufferWarning(buffer, "udp:127.0.0.1:5060"), "");
    // Asked again, a buffer that is large enough is left alone.
    const ReceiveBuffer again = growReceiveBuffer(fd, 64 << 10);
    EXPECT_EQ(again.grantedBytes, buffer.grantedBytes);
    EXPECT_FALSE(again.forced);
    close(fd);
}

// Without root, past net.core.rmem_max: the system keeps it smaller, and the
// warning says what to raise.
TEST(ReceiveBuffer, SmallerThanAskedIsWarnedOf)
{
    // Past the limit whatever it is: with rmem_max at 212992 this asks for 2 * 212992 + 1048576 =
    // 1474560 bytes.
    const int wanted = 2 * rmemMax() + (1 << 20);
    ASSERT_GT(rmemMax(), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // Dropping root can't be undone, so a child does it and the test process keeps its rights for
    // the tests that follow.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeEnds[0]);
        // Group first: once the user is no longer root, setgid would be refused. Exit code 3 tells
        // a failed drop from a wrong result, which is 1.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const ReceiveBuffer buffer = growReceiveBuffer(fd, wanted);
        const std::string warning = receiveBufferWarning(buffer, "udp:10.1.1.20:5060");
        // grantedBytes is counted as the caller asks for it: it must equal rmem_max, not the
        // doubled size Linux reports for SO_RCVBUF.
        const bool right = !buffer.enough() && !buffer.forced && buffer.grantedBytes == rmemMax() &&
            warning.find("udp:10.1.1.20:5060 ficou em " + std::to_string(rmemMax() / 1024) + " KiB") !=
                std::string::npos &&
            warning.find("sysctl -w net.core.rmem_max=" + std::to_string(wanted)) != std::string::npos;
        const ssize_t written = write(pipeEnds[1], warning.data(), warning.size());
        // _exit keeps the child from running the exit handlers and flushing the output buffers it
        // copied from gtest.
        _exit(right && written == ssize_t(warning.size()) ? 0 : 1);
    }
    // While the parent held a write end, read would never see the end of input and the loop below
    // would hang.
    close(pipeEnds[1]);
    std::string warning;
    char chunk[512];
    for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0;)
        warning.append(chunk, std::size_t(got));
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << warning;
}
