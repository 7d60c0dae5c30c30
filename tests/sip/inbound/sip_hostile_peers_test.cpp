// Peers that attack the SIP lines on loopback: a thousand idle connections,
// handshakes that never end, a body that never arrives, forged INVITEs from
// strangers. Each row attacks, checks the limits hold and a call still gets
// through meanwhile, and waits for the lines to end the attack; then a call
// over UDP and one over TLS are answered and carry RTP both ways, and the
// descriptors, the heap and the RTP ports are back where they were.
//
// The lines listen on 127.0.0.1 and trust 127.0.0.1 and 127.0.1.0/24;
// strangers come from 127.0.2.0/24.
#include "SipEngine.h"
#include "SipService.h"
#include "SipThread.h"
#include "TestIdentity.h"
#include "TestPorts.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace TarvikSip;

namespace {

constexpr int WaitMs = 5000;
// The rows' deadline for a first request, shorter than the lines' own so
// that the table runs quicker.
constexpr uint64_t FirstRequestMs = 2000;
// That deadline, the sweep once a second, and room for a loaded machine.
constexpr int EndedWithinMs = int(FirstRequestMs) + 8000;
constexpr int LinePort = 1;
constexpr int PcmaPayloadType = 8;
constexpr int SamplesPerFrame = 160;
constexpr int RtpPacketsSent = 25;
// Two pairs: a call on each line.
constexpr int RtpPorts = 4;
// Each row's heap may keep this much more than before the rows, in bytes.
constexpr std::size_t HeapSlack = 4 << 20;
// Descriptors the test's own sockets and the lines' may still be closing.
constexpr int DescriptorSlack = 4;

using Clock = std::chrono::steady_clock;

bool waitUntil(const std::function<bool()> &condition, int timeoutMs = WaitMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string randomToken()
{
    uint64_t value = 0;
    RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof value);
    return std::to_string(value);
}

int openDescriptors()
{
    int count = 0;
    if (DIR *descriptors = opendir("/proc/self/fd")) {
        while (const struct dirent *entry = readdir(descriptors))
            count += entry->d_name[0] != '.';
        closedir(descriptors);
    }
    return count - 1; // the directory's own
}

std::size_t heapInUse()
{
    return mallinfo2().uordblks;
}

struct sockaddr_in loopback(const std::string &ip, uint16_t port)
{
    struct sockaddr_in address
    {
    };
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    return address;
}

// A descriptor the test owns.
class Socket
{
public:
    explicit Socket(int fd = -1)
        : fd(fd)
    { }
    Socket(Socket &&other) noexcept
        : fd(std::exchange(other.fd, -1))
    { }
    Socket &operator=(Socket &&other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Socket()
    {
        if (fd >= 0)
            close(fd);
    }
    int get() const { return fd; }
    uint16_t localPort() const
    {
        struct sockaddr_in address
        {
        };
        socklen_t size = sizeof address;
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &size);
        return ntohs(address.sin_port);
    }

private:
    int fd;
};

Socket boundSocket(int type, const std::string &ip)
{
    Socket socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const struct sockaddr_in local = loopback(ip, 0);
    EXPECT_EQ(bind(socket.get(), reinterpret_cast<const struct sockaddr *>(&local), sizeof local), 0)
        << "bind " << ip << ": " << strerror(errno);
    return socket;
}

// A TCP connection from ip, still being made when it returns.
Socket startConnecting(const std::string &ip, uint16_t port)
{
    Socket socket = boundSocket(SOCK_STREAM | SOCK_NONBLOCK, ip);
    const struct sockaddr_in board = loopback("127.0.0.1", port);
    const int result = connect(socket.get(), reinterpret_cast<const struct sockaddr *>(&board), sizeof board);
    EXPECT_TRUE(result == 0 || errno == EINPROGRESS) << strerror(errno);
    return socket;
}

// Waits until every connection is made or refused.
bool allConnected(const std::vector<Socket> &sockets)
{
    std::vector<struct pollfd> pending;
    for (const Socket &socket : sockets)
        pending.push_back({socket.get(), POLLOUT, 0});
    return waitUntil([&] {
        std::erase_if(pending, [](const struct pollfd &entry) { return entry.revents != 0; });
        return pending.empty() || poll(pending.data(), pending.size(), 0) < 0;
    });
}

// The lines have closed or reset the connection: its read side ends. What
// they send before (a TLS server's hello) is read and dropped.
bool endedByTheBoard(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0)
            return true;
        if (got < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

struct Refused
{
    std::string request;
    std::string peer;
    int status = 0;
    std::string reason;
};

class BoardEvents : public SipLineEvents
{
public:
    Refusal incomingCall(int port, TarvikBoard::LineCallId call, const std::string &) override
    {
        const std::lock_guard lock(mutex);
        calls[port] = call;
        return {};
    }
    void ringing(int) override { }
    void callUp(int) override { }
    void digit(int, char) override { }
    void farEndHungUp(int) override { }
    void callFailed(int port, const std::string &, const std::string &reason) override
    {
        ADD_FAILURE() << "the call on port " << port << " failed: " << reason;
    }
    void refused(const std::string &request, const std::string &peer, int status, const std::string &reason) override
    {
        const std::lock_guard lock(mutex);
        refusals.push_back({request, peer, status, reason});
    }
    void registrationChanged(const RegistrationStatus &) override { }
    void serverFailed(const RegistrationStatus &, const std::string &, const std::string &, const std::string &) override { }
    void commandDropped(const char *command, int port, TarvikBoard::LineCallId, const std::string &reason) override
    {
        ADD_FAILURE() << command << " on port " << port << " dropped: " << reason;
    }

    // The call that rang port last.
    TarvikBoard::LineCallId callOf(int port) const
    {
        const std::lock_guard lock(mutex);
        const auto found = calls.find(port);
        return found == calls.end() ? TarvikBoard::LineCallId::None : found->second;
    }

    std::vector<Refused> refusalsFrom(const std::string &peer) const
    {
        const std::lock_guard lock(mutex);
        std::vector<Refused> found;
        std::copy_if(refusals.begin(), refusals.end(), std::back_inserter(found),
                     [&](const Refused &refused) { return refused.peer == peer; });
        return found;
    }

private:
    mutable std::mutex mutex;
    std::vector<Refused> refusals;
    std::map<int, TarvikBoard::LineCallId> calls;
};

struct SipMessage
{
    std::string startLine;
    std::map<std::string, std::string> headers; // names in lower case, the first of each
    std::string body;

    int status() const { return startLine.rfind("SIP/2.0 ", 0) == 0 ? std::atoi(startLine.c_str() + 8) : 0; }
    std::string header(const std::string &name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    std::string cseqMethod() const { return header("cseq").substr(header("cseq").find(' ') + 1); }
};

// One whole message at the front of text, taken off it; nothing while incomplete.
std::optional<SipMessage> takeMessage(std::string &text)
{
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos)
        return std::nullopt;
    SipMessage message;
    std::size_t lineStart = 0;
    while (lineStart < end) {
        const std::size_t lineEnd = text.find("\r\n", lineStart);
        const std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (message.startLine.empty()) {
            message.startLine = line;
            continue;
        }
        const std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char &c : name)
            c = char(std::tolower(c));
        const std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
        message.headers.try_emplace(name, valueStart == std::string::npos ? "" : line.substr(valueStart));
    }
    const std::size_t length = std::size_t(std::atoi(message.header("content-length").c_str()));
    if (text.size() < end + 4 + length)
        return std::nullopt;
    message.body = text.substr(end + 4, length);
    text.erase(0, end + 4 + length);
    return message;
}

// The caller's side of the signalling: datagrams, or a TLS stream.
class SipChannel
{
public:
    virtual ~SipChannel() = default;
    virtual void send(const std::string &message) = 0;
    virtual std::optional<SipMessage> receive(int timeoutMs) = 0;
    virtual std::string transport() const = 0; // as Via names it
    virtual uint16_t localPort() const = 0;
};

class UdpChannel : public SipChannel
{
public:
    UdpChannel(const std::string &ip, uint16_t boardPort)
        : socket(boundSocket(SOCK_DGRAM, ip))
        , board(loopback("127.0.0.1", boardPort))
    { }

    void send(const std::string &message) override
    {
        EXPECT_EQ(sendto(socket.get(), message.data(), message.size(), 0,
                         reinterpret_cast<const struct sockaddr *>(&board), sizeof board),
                  ssize_t(message.size()));
    }
    std::optional<SipMessage> receive(int timeoutMs) override
    {
        struct pollfd ready
        {
            socket.get(), POLLIN, 0
        };
        if (poll(&ready, 1, timeoutMs) <= 0)
            return std::nullopt;
        std::string datagram(65536, '\0');
        const ssize_t got = recv(socket.get(), datagram.data(), datagram.size(), 0);
        datagram.resize(std::size_t(std::max<ssize_t>(got, 0)));
        return takeMessage(datagram);
    }
    std::string transport() const override { return "UDP"; }
    uint16_t localPort() const override { return socket.localPort(); }
    int descriptor() const { return socket.get(); }

private:
    Socket socket;
    const struct sockaddr_in board;
};

class TlsChannel : public SipChannel
{
public:
    TlsChannel(const std::string &ip, uint16_t boardPort)
        : socket(boundSocket(SOCK_STREAM, ip))
        , context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free)
        , tls(nullptr, SSL_free)
    {
        const struct sockaddr_in board = loopback("127.0.0.1", boardPort);
        const struct timeval timeout
        {
            WaitMs / 1000, 0
        };
        setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (connect(socket.get(), reinterpret_cast<const struct sockaddr *>(&board), sizeof board) != 0) {
            ADD_FAILURE() << "TLS caller: connect: " << strerror(errno);
            return;
        }
        tls.reset(SSL_new(context.get()));
        SSL_set_fd(tls.get(), socket.get());
        if (SSL_connect(tls.get()) != 1) {
            ADD_FAILURE() << "TLS caller: the handshake failed";
            tls.reset();
        }
    }

    void send(const std::string &message) override
    {
        ASSERT_TRUE(tls) << "TLS caller: no connection";
        EXPECT_EQ(SSL_write(tls.get(), message.data(), int(message.size())), int(message.size()));
    }
    std::optional<SipMessage> receive(int timeoutMs) override
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (tls) {
            if (std::optional<SipMessage> message = takeMessage(received))
                return message;
            struct pollfd ready
            {
                socket.get(), POLLIN, 0
            };
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (SSL_pending(tls.get()) == 0 && (left <= 0 || poll(&ready, 1, int(left)) <= 0))
                return std::nullopt;
            char buffer[4096];
            const int got = SSL_read(tls.get(), buffer, sizeof buffer);
            if (got <= 0)
                return std::nullopt;
            received.append(buffer, std::size_t(got));
        }
        return std::nullopt;
    }
    std::string transport() const override { return "TLS"; }
    // The lines have closed the connection: its read side ends within timeoutMs.
    bool endedByTheBoard(int timeoutMs)
    {
        if (!tls)
            return true;
        struct pollfd ready
        {
            socket.get(), POLLIN, 0
        };
        if (SSL_pending(tls.get()) == 0 && poll(&ready, 1, timeoutMs) <= 0)
            return false;
        char buffer[4096];
        return SSL_read(tls.get(), buffer, sizeof buffer) <= 0;
    }
    uint16_t localPort() const override { return socket.localPort(); }

private:
    Socket socket;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context;
    std::unique_ptr<SSL, decltype(&SSL_free)> tls;
    std::string received;
};

std::string request(const std::string &method, const std::string &uri, const SipChannel &channel,
                    const std::string &dialog, int cseq, const std::string &body = {})
{
    const std::string host = "127.0.0.1:" + std::to_string(channel.localPort());
    const std::string contactParameter = channel.transport() == "TLS" ? ";transport=tls" : "";
    return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/" + channel.transport() + " " + host + ";branch=z9hG4bK" +
        randomToken() + ";rport\r\nMax-Forwards: 70\r\n" + dialog + "CSeq: " + std::to_string(cseq) + " " + method +
        "\r\nContact: <sip:a@" + host + contactParameter + ">\r\n" +
        (body.empty() ? "" : "Content-Type: application/sdp\r\n") + "Content-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
}

// The response to method that is final, or a provisional one at least `least`.
std::optional<SipMessage> awaitResponse(SipChannel &channel, const std::string &method, int least = 200)
{
    const auto end = Clock::now() + std::chrono::milliseconds(WaitMs);
    while (Clock::now() < end) {
        const std::optional<SipMessage> message = channel.receive(100);
        if (message && message->status() >= least && message->cseqMethod() == method)
            return message;
    }
    return std::nullopt;
}

std::string sdpMediaPort(const std::string &body)
{
    const std::size_t media = body.find("m=audio ");
    return media == std::string::npos ? std::string() : body.substr(media + 8, body.find(' ', media + 8) - media - 8);
}

std::string rtpPacket(uint16_t sequence)
{
    std::string packet(12 + SamplesPerFrame, char(0xD5));
    packet[0] = char(0x80);
    packet[1] = char(PcmaPayloadType);
    packet[2] = char(sequence >> 8);
    packet[3] = char(sequence & 0xFF);
    const uint32_t timestamp = uint32_t(sequence) * SamplesPerFrame;
    for (int i = 0; i < 4; ++i) {
        packet[4 + i] = char(timestamp >> (24 - 8 * i));
        packet[8 + i] = char(0x5EED0000u >> (24 - 8 * i));
    }
    return packet;
}

// The lines on their own thread, as SipService runs them, with the engine
// within reach of the test.
class Lines
{
public:
    std::string start(const SipSettings &settings) { return thread.start(settings, {1, 2}, events); }
    ~Lines() { thread.requestStop(); }

    template<typename T>
    T ask(std::function<T(SipEngine &)> question)
    {
        auto answer = std::make_shared<std::promise<T>>();
        std::future<T> result = answer->get_future();
        EXPECT_TRUE(thread.post([answer, question](SipEngine &engine) { answer->set_value(question(engine)); }).ok());
        return result.get();
    }
    uint16_t port(Transport transport)
    {
        return ask<uint16_t>([transport](SipEngine &engine) -> uint16_t {
            for (const ListenAddress &listen : engine.listening()) {
                if (listen.transport == transport)
                    return listen.address.port;
            }
            return 0;
        });
    }
    std::size_t connections()
    {
        return ask<std::size_t>([](SipEngine &engine) { return engine.connectionCount(); });
    }
    SipStats stats()
    {
        return ask<SipStats>([](SipEngine &engine) { return engine.stats(); });
    }
    int freeRtpPairs()
    {
        return ask<int>([](SipEngine &engine) { return engine.freeRtpPairs(); });
    }
    bool allIdle()
    {
        const SipStats now = stats();
        return std::all_of(now.lines.begin(), now.lines.end(),
                           [](const LineStats &line) { return line.state == CallState::Idle; });
    }
    void answer(int port)
    {
        const TarvikBoard::LineCallId call = events.callOf(port);
        EXPECT_TRUE(thread.post([port, call](SipEngine &engine) { engine.answer(port, call); }).ok());
    }

    BoardEvents events;

private:
    SipThread thread;
};

// A whole call over channel: rung, answered, RTP both ways, held quiet
// for heldFor, hung up.
void call(Lines &lines, SipChannel &channel, uint16_t boardPort,
          std::chrono::milliseconds heldFor = std::chrono::milliseconds(0))
{
    SCOPED_TRACE("a call over " + channel.transport());
    Socket media = boundSocket(SOCK_DGRAM, "127.0.0.1");
    const std::string body = "v=0\r\no=a 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
        std::to_string(media.localPort()) + " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
    const std::string uri = "sip:" + std::to_string(LinePort) + "@127.0.0.1:" + std::to_string(boardPort);
    std::string dialog = "From: <sip:a@127.0.0.1>;tag=" + randomToken() +
        "\r\nTo: <sip:1@127.0.0.1>\r\nCall-ID: " + randomToken() + "@127.0.0.1\r\n";
    channel.send(request("INVITE", uri, channel, dialog, 1, body));
    const std::optional<SipMessage> ringing = awaitResponse(channel, "INVITE", 180);
    ASSERT_TRUE(ringing) << "no answer to the INVITE";
    ASSERT_EQ(ringing->status(), 180) << ringing->startLine;
    lines.answer(LinePort);
    const std::optional<SipMessage> ok = awaitResponse(channel, "INVITE");
    ASSERT_TRUE(ok && ok->status() == 200) << (ok ? ok->startLine : "no final answer");
    const std::string contact = ok->header("contact");
    const std::string target = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
    dialog.replace(dialog.find("To: "), dialog.find("\r\nCall-ID") - dialog.find("To: "), "To: " + ok->header("to"));
    channel.send(request("ACK", target, channel, dialog, 1));

    const struct sockaddr_in line = loopback("127.0.0.1", uint16_t(std::stoi(sdpMediaPort(ok->body))));
    int heard = 0;
    for (uint16_t sequence = 1; sequence <= RtpPacketsSent; ++sequence) {
        const std::string packet = rtpPacket(sequence);
        sendto(media.get(), packet.data(), packet.size(), 0, reinterpret_cast<const struct sockaddr *>(&line),
               sizeof line);
        struct pollfd ready
        {
            media.get(), POLLIN, 0
        };
        while (poll(&ready, 1, 20) > 0) {
            char buffer[2048];
            heard += recv(media.get(), buffer, sizeof buffer, 0) > 12;
        }
    }
    EXPECT_GT(heard, RtpPacketsSent / 2) << "RTP from the line";
    EXPECT_GT(lines.stats().lines[LinePort - 1].framesReceived, uint64_t(RtpPacketsSent / 2)) << "RTP to the line";
    std::this_thread::sleep_for(heldFor);

    channel.send(request("BYE", target, channel, dialog, 2));
    const std::optional<SipMessage> bye = awaitResponse(channel, "BYE");
    EXPECT_TRUE(bye && bye->status() == 200) << (bye ? bye->startLine : "no answer to the BYE");
    EXPECT_TRUE(waitUntil([&] { return lines.allIdle(); })) << "the line stays busy";
}

// The first flight of a TLS client, as a stalling or slow peer sends it.
std::string clientHello()
{
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), SSL_free);
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set_bio(tls.get(), in, out);
    SSL_connect(tls.get());
    char *data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    return std::string(data, std::size_t(size));
}

enum class Attack {
    IdleTcp, // connects and sends nothing
    IdleTls,
    SlowHandshake, // a TLS hello a byte at a time
    HalfHandshake, // a TLS hello, then nothing
    TrickledBody, // a request that announces 100 MB and sends it slowly
    ForgedInvites, // UDP INVITEs from outside sip.allow
};

struct HostileRow
{
    const char *name;
    Attack attack;
    int count; // connections, or INVITEs
    const char *network; // 127.0.1 is trusted, 127.0.2 is not
    int firstHost;
    int addresses; // spread over this many hosts from firstHost
};

std::string hostileAddress(const HostileRow &row, int index)
{
    return std::string(row.network) + "." + std::to_string(row.firstHost + index % row.addresses);
}

bool trusted(const HostileRow &row)
{
    return std::string(row.network) == "127.0.1";
}

class HostilePeers : public testing::TestWithParam<HostileRow>
{
protected:
    static void SetUpTestSuite()
    {
        // The attacks and the lines share this process's descriptors.
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        std::signal(SIGPIPE, SIG_IGN);

        SipSettings settings;
        settings.listen = *parseListen("udp:127.0.0.1:1, tcp:127.0.0.1:2, tls:127.0.0.1:3");
        for (ListenAddress &listen : settings.listen)
            listen.address.port = 0;
        settings.allow = *parseAllow("127.0.0.1/32, 127.0.1.0/24");
        const uint16_t rtpFirst = TestPorts::take(RtpPorts, TestPorts::Start::Even);
        settings.rtpPorts = {rtpFirst, uint16_t(rtpFirst + RtpPorts - 1)};
        settings.tlsIdentity = std::make_shared<const TlsIdentity>(
            TlsIdentity{"board.pem", SecretBytes::copyOf(makeIdentityPem())});
        settings.firstRequestMs = FirstRequestMs;
        lines = std::make_unique<Lines>();
        startError = lines->start(settings);
        if (!startError.empty())
            return;
        udpPort = lines->port(Transport::Udp);
        tcpPort = lines->port(Transport::Tcp);
        tlsPort = lines->port(Transport::Tls);
        limits = settings;
        // A first call of each kind settles what the lines keep for good.
        callBothWays();
        rtpPairs = lines->freeRtpPairs();
        descriptors = openDescriptors();
        heap = heapInUse();
    }

    static void TearDownTestSuite() { lines.reset(); }

    void SetUp() override { ASSERT_EQ(startError, ""); }

    static void callBothWays()
    {
        UdpChannel udp("127.0.0.1", udpPort);
        call(*lines, udp, udpPort);
        TlsChannel tls("127.0.0.1", tlsPort);
        call(*lines, tls, tlsPort);
    }

    // The most connections the row's addresses may hold at once.
    static std::size_t admissible(const HostileRow &row)
    {
        if (!trusted(row))
            return 0;
        return std::min<std::size_t>(std::size_t(limits.maxConnections),
                                     std::size_t(row.addresses * limits.maxConnectionsPerAddress));
    }

    static std::unique_ptr<Lines> lines;
    static std::string startError;
    static SipSettings limits;
    static uint16_t udpPort;
    static uint16_t tcpPort;
    static uint16_t tlsPort;
    static int rtpPairs;
    static int descriptors;
    static std::size_t heap;
};

std::unique_ptr<Lines> HostilePeers::lines;
std::string HostilePeers::startError;
SipSettings HostilePeers::limits;
uint16_t HostilePeers::udpPort = 0;
uint16_t HostilePeers::tcpPort = 0;
uint16_t HostilePeers::tlsPort = 0;
int HostilePeers::rtpPairs = 0;
int HostilePeers::descriptors = 0;
std::size_t HostilePeers::heap = 0;

// Opens the row's connections, and feeds each what the row sends at every
// turn until the lines end them all.
class ConnectionAttack
{
public:
    ConnectionAttack(const HostileRow &row, uint16_t port)
        : row(row)
    {
        for (int i = 0; i < row.count; ++i)
            sockets.push_back(startConnecting(hostileAddress(row, i), port));
        EXPECT_TRUE(allConnected(sockets)) << "the connections are not all made or refused";
        sent.assign(sockets.size(), 0);
        if (row.attack == Attack::HalfHandshake || row.attack == Attack::TrickledBody)
            feed();
    }

    // Sends the next piece on every connection still open.
    void feed()
    {
        static const std::string hello = clientHello();
        static const std::string trickled = "INVITE sip:1@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.1.1:5060;"
                                            "branch=z9hG4bK1\r\nContent-Type: application/sdp\r\nContent-Length: "
                                            "104857600\r\n\r\n" +
            std::string(100'000, 'v');
        const std::string *stream = row.attack == Attack::TrickledBody                   ? &trickled
            : row.attack == Attack::SlowHandshake || row.attack == Attack::HalfHandshake ? &hello
                                                                                         : nullptr;
        if (!stream)
            return;
        const std::size_t piece = row.attack == Attack::HalfHandshake ? stream->size()
            : row.attack == Attack::TrickledBody && sent[0] == 0      ? stream->find("\r\n\r\n") + 4
            : row.attack == Attack::TrickledBody                      ? 100
                                                                      : 1;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (sent[i] >= stream->size())
                continue;
            const std::size_t size = std::min(piece, stream->size() - sent[i]);
            const ssize_t written = send(sockets[i].get(), stream->data() + sent[i], size, MSG_NOSIGNAL);
            sent[i] += written > 0 ? std::size_t(written) : 0;
        }
    }

    // Waits until the lines have ended every connection, feeding them meanwhile.
    bool allEnded()
    {
        std::vector<bool> ended(sockets.size(), false);
        const auto end = Clock::now() + std::chrono::milliseconds(EndedWithinMs);
        while (Clock::now() < end) {
            bool all = true;
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                ended[i] = ended[i] || endedByTheBoard(sockets[i].get());
                all = all && ended[i];
            }
            if (all)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            feed();
        }
        return false;
    }

    // The bytes sent on the connection that got the most through.
    std::size_t mostSent() const { return sent.empty() ? 0 : *std::max_element(sent.begin(), sent.end()); }

private:
    const HostileRow &row;
    std::vector<Socket> sockets;
    std::vector<std::size_t> sent;
};

TEST_P(HostilePeers, TheLinesEndTheAttackAndCallsGoOn)
{
    const HostileRow &row = GetParam();
    const uint64_t forbiddenBefore = lines->stats().forbiddenRequests;
    const uint64_t unansweredBefore = lines->stats().forbiddenUnanswered;
    if (row.attack == Attack::ForgedInvites) {
        std::vector<std::unique_ptr<UdpChannel>> forgers;
        for (int i = 0; i < row.addresses; ++i)
            forgers.push_back(std::make_unique<UdpChannel>(hostileAddress(row, i), udpPort));
        for (int i = 0; i < row.count; ++i) {
            UdpChannel &forger = *forgers[std::size_t(i % row.addresses)];
            const std::string dialog = "From: <sip:x@127.0.0.1>;tag=" + randomToken() +
                "\r\nTo: <sip:1@127.0.0.1>\r\nCall-ID: " + randomToken() + "\r\n";
            forger.send(request("INVITE", "sip:1@127.0.0.1", forger, dialog, 1, "v=0\r\n"));
        }
        // libre's server transaction would resend its answer at 0.5, 1.5 and 3.5 s.
        int answers = 0;
        const auto end = Clock::now() + std::chrono::milliseconds(4000);
        while (Clock::now() < end) {
            for (const auto &forger : forgers) {
                while (const std::optional<SipMessage> answer = forger->receive(0)) {
                    ++answers;
                    EXPECT_EQ(answer->status(), 403) << answer->startLine;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Sent at once: one 403 an address a second, the rest dropped unread.
        EXPECT_EQ(answers, std::min(row.count, row.addresses)) << "one 403 for each forging address, and no more";
        EXPECT_EQ(lines->stats().forbiddenRequests - forbiddenBefore, uint64_t(row.count));
        EXPECT_EQ(lines->stats().forbiddenUnanswered - unansweredBefore,
                  uint64_t(row.count - std::min(row.count, row.addresses)));
    } else {
        // The last calls' connections, which libre holds while their transactions end.
        const std::size_t held = lines->connections();
        ConnectionAttack attack(
            row, row.attack == Attack::IdleTcp || row.attack == Attack::TrickledBody ? tcpPort : tlsPort);
        EXPECT_LE(lines->connections(), held + admissible(row));
        {
            UdpChannel caller("127.0.0.1", udpPort);
            call(*lines, caller, udpPort);
        }
        EXPECT_LE(lines->connections(), held + admissible(row));
        EXPECT_TRUE(attack.allEnded()) << "connections the lines left open";
        if (row.attack == Attack::TrickledBody) {
            EXPECT_LT(attack.mostSent(), std::size_t(64 * 1024)) << "ended by the deadline, not by libre's buffer";
        }
    }
    for (int host = 0; host < row.addresses; ++host) {
        const std::string address = hostileAddress(row, host);
        const std::vector<Refused> refusals = lines->events.refusalsFrom(address);
        EXPECT_LE(refusals.size(), 1u) << address << " traced more than once in a minute";
        if (!trusted(row)) {
            ASSERT_EQ(refusals.size(), 1u) << address;
            EXPECT_EQ(refusals[0].status, 403);
            EXPECT_EQ(refusals[0].reason, address + " fora de sip.allow");
        } else if (row.addresses == 1 && row.count > limits.maxConnectionsPerAddress) {
            ASSERT_EQ(refusals.size(), 1u) << address;
            EXPECT_EQ(refusals[0].status, 503);
            EXPECT_NE(refusals[0].reason.find("sip.max_connections_per_address"), std::string::npos)
                << refusals[0].reason;
        }
    }

    EXPECT_TRUE(waitUntil([] { return lines->connections() == 0; }, EndedWithinMs));
    EXPECT_TRUE(waitUntil([] { return openDescriptors() <= descriptors + DescriptorSlack; }))
        << openDescriptors() << " descriptors open, " << descriptors << " before the attacks";
    callBothWays();
    EXPECT_LE(heapInUse(), heap + HeapSlack) << "heap in use, " << heap << " bytes before the attacks";
    EXPECT_EQ(lines->freeRtpPairs(), rtpPairs) << "RTP port pairs lost";
    EXPECT_TRUE(lines->allIdle());
}

// With the deadlines shortened: a connection that went quiet after its
// request ends, and one a call came over stays as long as the call, however
// quiet.
TEST(ConnectionDeadlines, AQuietConnectionEndsButACallsStays)
{
    SipSettings settings;
    settings.listen = *parseListen("tls:127.0.0.1:1");
    settings.listen[0].address.port = 0;
    settings.allow = *parseAllow("127.0.0.1/32");
    const uint16_t rtpFirst = TestPorts::take(RtpPorts, TestPorts::Start::Even);
    settings.rtpPorts = {rtpFirst, uint16_t(rtpFirst + RtpPorts - 1)};
    settings.tlsIdentity = std::make_shared<const TlsIdentity>(
        TlsIdentity{"board.pem", SecretBytes::copyOf(makeIdentityPem())});
    settings.firstRequestMs = 1000;
    settings.connectionIdleMs = 1500;
    Lines lines;
    ASSERT_EQ(lines.start(settings), "");
    const uint16_t port = lines.port(Transport::Tls);

    TlsChannel quiet("127.0.0.1", port);
    quiet.send(request("OPTIONS", "sip:1@127.0.0.1", quiet,
                       "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:1@127.0.0.1>\r\nCall-ID: " + randomToken() + "\r\n",
                       1));
    const std::optional<SipMessage> alive = awaitResponse(quiet, "OPTIONS");
    ASSERT_TRUE(alive && alive->status() == 200) << (alive ? alive->startLine : "no answer to OPTIONS");
    {
        TlsChannel caller("127.0.0.1", port);
        call(lines, caller, port, std::chrono::milliseconds(3 * settings.connectionIdleMs));
    }
    EXPECT_TRUE(quiet.endedByTheBoard(WaitMs)) << "a quiet connection left open";
}

INSTANTIATE_TEST_SUITE_P(
    Sip, HostilePeers,
    testing::Values(HostileRow{"IdleTcpFromAStranger", Attack::IdleTcp, 1000, "127.0.2", 1, 1},
                    HostileRow{"IdleTcpFromOneAddress", Attack::IdleTcp, 1000, "127.0.1", 1, 1},
                    HostileRow{"IdleTcpFromManyAddresses", Attack::IdleTcp, 1000, "127.0.1", 10, 50},
                    HostileRow{"IdleTlsFromStrangers", Attack::IdleTls, 300, "127.0.2", 10, 30},
                    HostileRow{"IdleTlsFromOneAddress", Attack::IdleTls, 300, "127.0.1", 100, 1},
                    HostileRow{"IdleTlsFromManyAddresses", Attack::IdleTls, 300, "127.0.1", 110, 30},
                    HostileRow{"SlowTlsHandshakes", Attack::SlowHandshake, 20, "127.0.1", 150, 5},
                    HostileRow{"HalfFinishedTlsHandshakes", Attack::HalfHandshake, 50, "127.0.1", 160, 5},
                    HostileRow{"HundredMegabyteBodyTrickled", Attack::TrickledBody, 3, "127.0.1", 170, 1},
                    HostileRow{"ForgedInvitesFromStrangers", Attack::ForgedInvites, 60, "127.0.2", 100, 20}),
    [](const testing::TestParamInfo<HostileRow> &info) { return std::string(info.param.name); });

} // namespace
