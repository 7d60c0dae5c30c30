// libre picks the connection for a request by the peer's address and port
// alone, and checks certificates only on connections it opens. A connection
// to the board's TLS port from the very address and port of a server the
// board registers at over TLS (as a server that reuses its listening port
// opens them) would carry the board's own requests to that server unchecked:
// it is refused at accept. The same peer from any other port is let in.
#include "Board.h"
#include "BoardDispatch.h"
#include "HandSip.h"
#include "SipCallLines.h"
#include "TestIdentity.h"
#include "TestPorts.h"

#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

namespace {

// A TCP socket on 127.0.0.1 that shares its port with others of the test.
int sharedPortSocket(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

bool connectTo(int fd, uint16_t port)
{
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
}

// Whether the board reset the connection within a little while: a reset
// makes it readable with nothing to read.
bool wasReset(int fd)
{
    struct pollfd ready {fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0)
        return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

class TlsServerPort : public testing::Test
{
protected:
    void SetUp() override { board.attachCallLines(lines.get()); }
    void TearDown() override
    {
        board.stopDriver();
        if (server >= 0)
            ::close(server);
    }

    QString trace() const { return dispatch.calls().join('\n'); }

    QTemporaryDir scratch;
    int server = -1;
    TarvikBoard::Board board{{}, {}};
    TarvikBoard::BoardDispatch dispatch{board};
    std::unique_ptr<TarvikBoard::CallLines> lines = TarvikSip::makeSipCallLines(
        board, [this](const QString &line) { dispatch.note(line); });
};

TEST_F(TlsServerPort, AConnectionFromTheServersOwnPortIsRefused)
{
    const uint16_t serverPort = uint16_t(TestPorts::take());
    const uint16_t boardPort = uint16_t(TestPorts::take());
    server = sharedPortSocket(serverPort);
    ASSERT_GE(server, 0) << std::strerror(errno);
    ASSERT_EQ(::listen(server, 4), 0);

    const QString identity = scratch.filePath(QStringLiteral("board.pem"));
    QFile pem(identity);
    ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
    pem.write(QByteArray::fromStdString(makeIdentityPem()));
    pem.close();
    ASSERT_EQ(::chmod(identity.toLocal8Bit().constData(), 0600), 0);
    const QString path = scratch.filePath(QStringLiteral("tarvik.conf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const int rtp = TestPorts::take(2, TestPorts::Start::Even);
    file.write("cards = 1\nports_per_card = 1\ncard.1.type = sip\ncard.1.register = sip:trunk@127.0.0.1:" +
               QByteArray::number(serverPort) + ";transport=tls\nsip.listen = tls:127.0.0.1:" +
               QByteArray::number(boardPort) + "\nsip.tls_certificate = " + identity.toUtf8() +
               "\nsip.rtp_ports = " + QByteArray::number(rtp) + '-' + QByteArray::number(rtp + 1) + '\n');
    file.close();
    board.setConfigPath(path);
    ASSERT_EQ(board.startDriver(), 0);
    // The card dials the server: from then on the board knows it.
    struct pollfd dialled {server, POLLIN, 0};
    ASSERT_EQ(::poll(&dialled, 1, HandSipWaitMs), 1) << "the card never dialled its server";

    const int fromServerPort = sharedPortSocket(serverPort);
    ASSERT_GE(fromServerPort, 0) << std::strerror(errno);
    ASSERT_TRUE(connectTo(fromServerPort, boardPort)) << std::strerror(errno);
    EXPECT_TRUE(wasReset(fromServerPort));
    ::close(fromServerPort);
    EXPECT_TRUE(waitUntil([&] { return trace().contains(QStringLiteral("vem da porta TLS %1").arg(serverPort)); }))
        << trace().toStdString();

    const int fromAnotherPort = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(connectTo(fromAnotherPort, boardPort));
    EXPECT_FALSE(wasReset(fromAnotherPort)) << "a connection from the server's address on another port was refused";
    ::close(fromAnotherPort);
}

} // namespace
