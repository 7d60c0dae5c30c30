// A card whose registrar is a domain with three servers, by SRV priority, in
// a network and a DNS of the test's own: run by CTest under `unshare --mount
// --net`, this process has a loopback of its own, where dnsmasq answers on
// port 53 and /etc/resolv.conf (bind-mounted in this mount namespace only)
// names it, as the system's resolver configuration does for the board. The
// servers are written by hand: each answers REGISTER its own way.
//
// What a server's answer does to the attempt (RFC 3263 §4.3): a 503 or
// silence moves on to the next server, any other refusal ends the attempt;
// and a server in use that goes silent hands the card over to the next one
// without the alarm.
#include "Board.h"
#include "BoardDispatch.h"
#include "HandSip.h"
#include "SipCallLines.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Sizes every per-server array below and the DNS records as well. A server is known throughout by
// its index from 0, so the last is 2.
constexpr int ServerCount = 3;
// The name lies under test, the zone that dnsmasq is told below to answer from its own records
// only.
constexpr char Domain[] = "failover.test";
// A keep-alive, then the answer deadline (8 s), with room for a slow build.
constexpr int HandOverWaitMs = 25000;

// Accepts comes first, so it is what a value-initialised array of behaviours holds until a test
// sets its own. TriesThenSilent sends a provisional 100 to each request and never a final answer.
enum class Behaviour { Accepts, Busy, Silent, Forbids, TriesThenSilent };

// Names count from 1 where indexes count from 0: index 0 is sbc1.failover.test.
QByteArray serverName(int index)
{
    return "sbc" + QByteArray::number(index + 1) + '.' + Domain;
}

QByteArray serverAddress(int index)
{
    return "127.0.0." + QByteArray::number(index + 2);
}

// Copies back the headers that tie a reply to its request. A header the request lacks is left out.
// Contact is echoed so that a 200 to a REGISTER shows the binding it accepted. To is written apart
// from the loop because it needs a tag, drawn anew for each reply.
QByteArray answerTo(const SipMessage &request, const QByteArray &statusLine)
{
    QByteArray reply = statusLine + "\r\n";
    for (const char *name : {"Via", "From", "Call-ID", "CSeq", "Contact"}) {
        if (const std::optional<QByteArray> value = request.header(name))
            reply += QByteArray(name) + ": " + *value + "\r\n";
    }
    return reply + "To: " + request.header("To").value_or("") + ";tag=" + randomToken() +
        "\r\nContent-Length: 0\r\n\r\n";
}

// The network, the resolver configuration and the DNS server, once for the
// whole process.
class FailoverNetwork : public testing::Environment
{
public:
    void SetUp() override
    {
        // The loopback of a new network namespace starts down, and until it is up neither dnsmasq
        // nor the servers can be reached. This therefore comes before everything else.
        ASSERT_TRUE(bringLoopbackUp()) << "run under `unshare --mount --net` as root: " << std::strerror(errno);
        const QString resolvConf = scratch.filePath(QStringLiteral("resolv.conf"));
        QFile file(resolvConf);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("nameserver 127.0.0.1\n");
        file.close();
        // The bind mount covers the existing file without changing it. Its source lies in scratch,
        // a member, so it lasts until TearDown has unmounted it.
        ASSERT_EQ(::mount(resolvConf.toLocal8Bit().constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
            << "cannot bind-mount the test's resolv.conf: " << std::strerror(errno);
        // The system's dnsmasq configuration, upstream servers and hosts file are all shut out, so
        // the answers come only from the records added below.
        std::vector<std::string> arguments{"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                                           "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                                           "--port=53", "--local-ttl=300", "--pid-file=", "--local=/test/"};
        for (int i = 0; i < ServerCount; ++i) {
            // The last two numbers are priority and weight. Priorities run 10, 20, 30, and the
            // lowest is tried first. As no two are equal, weight never decides and the order is
            // the same on every run.
            arguments.push_back("--srv-host=_sip._udp." + std::string(Domain) + "," + serverName(i).toStdString() +
                                ",5060," + std::to_string(10 * (i + 1)) + ",10");
            arguments.push_back("--host-record=" + serverName(i).toStdString() + "," + serverAddress(i).toStdString());
        }
        // These pointers reach into the strings of arguments, so that vector must not change from
        // here until the spawn. The list must end with a null pointer.
        std::vector<char *> argv;
        for (std::string &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // Spawned, not forked: the threads the sanitizers watch see no fork.
        ASSERT_EQ(::posix_spawn(&dns, argv[0], nullptr, nullptr, argv.data(), environ), 0) << "dnsmasq did not start";
        // The port being taken is the sign that dnsmasq is up. Each probe is destroyed at the end
        // of its pass, which frees the port again if it did get it.
        ASSERT_TRUE(waitUntil([] {
            QUdpSocket probe;
            return probe.bind(QHostAddress(QStringLiteral("127.0.0.1")), 53) == false;
        })) << "dnsmasq does not listen";
    }

    void TearDown() override
    {
        // The pid is still 0 if SetUp stopped before the spawn, and kill with pid 0 would signal
        // this whole process group. Waiting for the child after the signal leaves no zombie.
        if (dns > 0) {
            ::kill(dns, SIGTERM);
            ::waitpid(dns, nullptr, 0);
        }
        ::umount("/etc/resolv.conf");
    }

private:
    static bool bringLoopbackUp()
    {
        // The socket carries no traffic: it is only a handle for the interface ioctls.
        const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Zeroed first, so that a copy of at most IFNAMSIZ - 1 characters always leaves the name
        // terminated.
        struct ifreq request {};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        // The present flags are read first and IFF_UP is added to them, so the others are written
        // back as they were. The chain stops at the first call that fails.
        const bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
            (request.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
        if (control >= 0)
            ::close(control);
        return up;
    }

    QTemporaryDir scratch;
    pid_t dns = 0;
};

// One board with one card, and the three servers it may register at. The servers answer only while
// a test is inside serveUntil; between those calls requests just wait in the sockets.
class RegistrationFailover : public testing::Test
{
protected:
    void SetUp() override
    {
        board.attachCallLines(lines.get());
        for (int i = 0; i < ServerCount; ++i) {
            servers[std::size_t(i)] = std::make_unique<QUdpSocket>();
            // A silent server is bound too. Its requests are received and counted but not
            // answered, whereas a closed port could be reported back as unreachable, which is not
            // silence. All can use 5060 because their addresses differ.
            ASSERT_TRUE(servers[std::size_t(i)]->bind(QHostAddress(QString::fromLatin1(serverAddress(i))), 5060));
        }
    }

    // Also runs after a failed assertion, so the driver is stopped before the members it works
    // with are destroyed.
    void TearDown() override { board.stopDriver(); }

    void startDriver()
    {
        const QString path = scratch.filePath(QStringLiteral("tarvik.conf"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The URI gives a domain and no port, which leaves the servers to be found through SRV.
        // Fixed ports do not clash with other tests, since the network namespace is this process's
        // own.
        file.write(QByteArray("cards = 1\nports_per_card = 1\ncard.1.type = sip\ncard.1.register = sip:trunk@") +
                   Domain + ";transport=udp\nsip.listen = 127.0.0.1:5060\nsip.rtp_ports = 20000-20001\n"
                   "sip.keepalive = 5\n");
        file.close();
        board.setConfigPath(path);
        ASSERT_EQ(board.startDriver(), 0);
    }

    // Every request each server got is answered its way; REGISTERs counted.
    void serve()
    {
        for (int i = 0; i < ServerCount; ++i) {
            QUdpSocket &socket = *servers[std::size_t(i)];
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket.receiveDatagram();
                const SipMessage request = SipMessage::parse(datagram.data());
                // Adds 1 for a REGISTER and 0 for any other request. Retransmissions count too, so
                // a total says whether a server was asked, not how many attempts were made.
                registers[std::size_t(i)] += request.startLine.startsWith("REGISTER ");
                const QByteArray status = statusOf(behaviours[std::size_t(i)]);
                if (!status.isEmpty())
                    socket.writeDatagram(datagram.makeReply(answerTo(request, status)));
            }
        }
    }

    // An empty result means that nothing is sent, which is how serve keeps a Silent server quiet.
    static QByteArray statusOf(Behaviour behaviour)
    {
        switch (behaviour) {
        case Behaviour::Accepts:
            return "SIP/2.0 200 OK";
        case Behaviour::Busy:
            return "SIP/2.0 503 Service Unavailable";
        case Behaviour::Forbids:
            return "SIP/2.0 403 Forbidden";
        case Behaviour::TriesThenSilent:
            return "SIP/2.0 100 Trying";
        case Behaviour::Silent:
            break;
        }
        return {};
    }

    // Serving until condition holds, or timeoutMs has passed.
    bool serveUntil(const std::function<bool()> &condition, int timeoutMs)
    {
        // Each pass serves before it checks, so the condition sees the state after the latest
        // requests were answered.
        return waitUntil(
            [&] {
                serve();
                return condition();
            },
            timeoutMs);
    }

    QJsonObject registration() const { return firstRegistration(board.stateJson()); }

    // The flag alone would not tell which server holds the registration; the name must match as
    // well. This is what lets a test wait for a move from one server to another.
    bool registeredAt(int index) const
    {
        const QJsonObject entry = registration();
        return entry[QStringLiteral("registered")].toBool() &&
            entry[QStringLiteral("server")].toObject()[QStringLiteral("name")].toString().toLatin1() ==
            serverName(index);
    }

    QString trace() const { return dispatch.calls().join('\n'); }

    QTemporaryDir scratch;
    std::array<std::unique_ptr<QUdpSocket>, ServerCount> servers;
    std::array<Behaviour, ServerCount> behaviours{};
    std::array<int, ServerCount> registers{};
    TarvikBoard::Board board{{}, {}};
    TarvikBoard::BoardDispatch dispatch{board};
    // Declared after board and dispatch, and so destroyed before them: the call lines are built on
    // the board, and their callback writes to dispatch.
    std::unique_ptr<TarvikBoard::CallLines> lines = TarvikSip::makeSipCallLines(
        board, [this](const QString &line) { dispatch.note(line); });
};

struct AttemptRow
{
    const char *name;
    std::array<Behaviour, ServerCount> behaviours;
    int registeredAt; // -1: the attempt fails
    const char *reason; // of the failure
    std::array<bool, ServerCount> asked; // which servers heard a REGISTER
    std::vector<const char *> traced; // lines the trace holds
};

// GoogleTest finds this by its name and shows the row's name in its messages instead of the bytes
// of the struct.
void PrintTo(const AttemptRow &row, std::ostream *out)
{
    *out << row.name;
}

class AttemptTest : public RegistrationFailover, public testing::WithParamInterface<AttemptRow>
{
};

TEST_P(AttemptTest, TriesTheServersInOrder)
{
    const AttemptRow &row = GetParam();
    behaviours = row.behaviours;
    startDriver();
    // A row that ends in success waits for its own server, so registering at a wrong one runs into
    // the timeout. A row with -1 waits for the first counted failure.
    const auto settled = [&] {
        const QJsonObject entry = registration();
        return row.registeredAt >= 0 ? registeredAt(row.registeredAt) : entry[QStringLiteral("failures")].toInt() > 0;
    };
    ASSERT_TRUE(serveUntil(settled, HandOverWaitMs)) << board.stateJson().toStdString() << '\n' << trace().toStdString();
    if (row.registeredAt < 0) {
        EXPECT_TRUE(registration()[QStringLiteral("reason")].toString().contains(QString::fromUtf8(row.reason)))
            << registration()[QStringLiteral("reason")].toString().toStdString();
    }
    const QJsonObject server = registration()[QStringLiteral("server")].toObject();
    if (row.registeredAt >= 0) {
        EXPECT_EQ(server[QStringLiteral("address")].toString().toLatin1(), serverAddress(row.registeredAt));
        EXPECT_EQ(server[QStringLiteral("port")].toInt(), 5060);
        EXPECT_EQ(server[QStringLiteral("transport")].toString(), QStringLiteral("udp"));
    }
    // Compared both ways: a server that should not be asked must have heard nothing. In
    // ForbiddenEndsTheAttempt the second server would accept, so a REGISTER reaching it would show
    // that the attempt went on past the 403.
    for (int i = 0; i < ServerCount; ++i)
        EXPECT_EQ(registers[std::size_t(i)] > 0, row.asked[std::size_t(i)]) << serverName(i).toStdString();
    // Each text may stand anywhere in the trace; their order is not checked here.
    for (const char *line : row.traced)
        EXPECT_TRUE(trace().contains(QString::fromUtf8(line))) << line << "\nnot in:\n" << trace().toStdString();
}

// In the first row sbc1 is left on its 503, sbc2 only after 8 s of silence, and sbc3 accepts,
// hence index 2. That one silent wait fits well within the 25 s allowed.
INSTANTIATE_TEST_SUITE_P(
    RegistrationFailover, AttemptTest,
    testing::Values(
        AttemptRow{"BusyThenSilentThenAccepted",
                   {Behaviour::Busy, Behaviour::Silent, Behaviour::Accepts},
                   2,
                   "",
                   {true, true, true},
                   {"SIP card 1 server sbc1.failover.test 127.0.0.2:5060 udp failed (o registrador respondeu 503 "
                    "Service Unavailable), trying sbc2.failover.test 127.0.0.3:5060 udp",
                    "SIP card 1 server sbc2.failover.test 127.0.0.3:5060 udp failed (o servidor não respondeu em 8 s), "
                    "trying sbc3.failover.test 127.0.0.4:5060 udp",
                    "SIP card 1 registered as trunk@failover.test at sip:trunk@failover.test (300 s)"}},
        // Over UDP anyone can forge a 100: it does not stop the deadline.
        AttemptRow{"TryingThenSilent",
                   {Behaviour::TriesThenSilent, Behaviour::Accepts, Behaviour::Accepts},
                   1,
                   "",
                   {true, true, false},
                   {"SIP card 1 server sbc1.failover.test 127.0.0.2:5060 udp failed (o servidor não respondeu em 8 s), "
                    "trying sbc2.failover.test 127.0.0.3:5060 udp"}},
        AttemptRow{"ForbiddenEndsTheAttempt",
                   {Behaviour::Forbids, Behaviour::Accepts, Behaviour::Accepts},
                   -1,
                   "o registrador respondeu 403 Forbidden",
                   {true, false, false},
                   {"SIP card 1 not registered as trunk@failover.test"}},
        AttemptRow{"AllBusyRaisesTheAlarm",
                   {Behaviour::Busy, Behaviour::Busy, Behaviour::Busy},
                   -1,
                   "o registrador respondeu 503",
                   {true, true, true},
                   {"trying sbc3.failover.test 127.0.0.4:5060 udp", "SIP card 1 not registered as trunk@failover.test"}}),
    [](const testing::TestParamInfo<AttemptRow> &info) { return info.param.name; });

// The server in use goes silent: its keep-alive goes unanswered, and the card
// registers at the next one with the alarm never raised.
TEST_F(RegistrationFailover, ASilentServerInUseHandsOverWithoutTheAlarm)
{
    behaviours = {Behaviour::Accepts, Behaviour::Accepts, Behaviour::Accepts};
    startDriver();
    ASSERT_TRUE(serveUntil([&] { return registeredAt(0); }, HandSipWaitMs)) << trace().toStdString();
    // Takes effect at the next request, because serve looks the behaviour up each time. The socket
    // stays bound.
    behaviours[0] = Behaviour::Silent;
    // With a keep-alive every 5 s and 8 s for its answer, the move is due after about 13 s, about
    // half of the time allowed.
    ASSERT_TRUE(serveUntil([&] { return registeredAt(1); }, HandOverWaitMs))
        << board.stateJson().toStdString() << '\n' << trace().toStdString();
    EXPECT_TRUE(trace().contains(QStringLiteral("SIP card 1 server sbc1.failover.test 127.0.0.2:5060 udp failed (o "
                                                "servidor não respondeu ao keep-alive em 8 s), trying "
                                                "sbc2.failover.test 127.0.0.3:5060 udp")))
        << trace().toStdString();
    // The trace reaches back to the start of the driver, so an alarm raised at any moment of the
    // test would show.
    EXPECT_FALSE(trace().contains(QStringLiteral("not registered"))) << trace().toStdString();
    // A hand-over that succeeds does not count as a failed registration.
    EXPECT_EQ(registration()[QStringLiteral("failures")].toInt(), 0);
}

// The initialiser registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it.
const testing::Environment *const Network = testing::AddGlobalTestEnvironment(new FailoverNetwork);

} // namespace
