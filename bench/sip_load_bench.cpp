// The board's side of the SIP load run: a board of SIP lines and nothing
// else. It answers every call, keeps its lines in rooms of 30 with every
// member enabled to talk and listen, and measures a steady window once every
// line has a call up. bench/sip_load.py drives it with SIPp callers, whose
// offers choose the codec (G.711, G.722 or Opus).
//
//   sip_load_bench mix|echo LISTEN RTP_PORTS LINES WINDOW_SECONDS [TLS_IDENTITY [MEDIA_ENCRYPTION]]
//
// "echo" is the baseline: the same calls, each line sending its packets
// straight back instead of its room's mix. LISTEN as sip.listen
// ("tls:127.0.0.1:5061"); TLS_IDENTITY a PEM file with the certificate and
// its key, for TLS; MEDIA_ENCRYPTION as sip.media_encryption.
//
// Prints "ready" once listening, "window" when the window starts, then one
// line of key=value results when every call is over (or the wait gives up).
#include "SipService.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using namespace TarvikSip;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RoomSize = 30;
// Calls need a moment after the last ACK to fill their jitter buffers.
constexpr auto SettleTime = std::chrono::seconds(2);
constexpr auto SetUpLimit = std::chrono::seconds(120);
constexpr auto TearDownLimit = std::chrono::seconds(120);

class AnsweringBoard : public SipLineEvents
{
public:
    SipService *lines = nullptr;
    std::atomic<int> callsUp{0};
    std::atomic<int> hangUps{0};
    std::atomic<int> refusals{0};
    std::atomic<int> failures{0};

    Refusal incomingCall(int port, TarvikBoard::LineCallId call, const std::string &) override
    {
        (void)lines->answer(port, call);
        return {};
    }
    void ringing(int) override { }
    void callUp(int) override { ++callsUp; }
    void digit(int, char) override { }
    void farEndHungUp(int) override { ++hangUps; }
    void callFailed(int port, const std::string &, const std::string &reason) override
    {
        ++failures;
        std::fprintf(stderr, "failed %d: %s\n", port, reason.c_str());
    }
    void refused(const std::string &request, const std::string &peer, int status, const std::string &reason) override
    {
        ++refusals;
        std::fprintf(stderr, "refused %d %s from %s (%s)\n", status, request.c_str(), peer.c_str(), reason.c_str());
    }
    void registrationChanged(const RegistrationStatus &) override { }
    void serverFailed(const RegistrationStatus &, const std::string &, const std::string &, const std::string &) override { }
    void commandDropped(const char *command, int port, TarvikBoard::LineCallId, const std::string &reason) override
    {
        std::fprintf(stderr, "dropped %s %d (%s)\n", command, port, reason.c_str());
    }
};

struct Args
{
    bool echo = false;
    SipSettings settings;
    int lineCount = 0;
    int windowSeconds = 0;
};

template<typename T>
T valueOrExit(const TarvikBoard::Result<T> &parsed)
{
    if (!parsed) {
        std::cerr << parsed.reason().toStdString() << std::endl;
        std::exit(2);
    }
    return parsed.value();
}

std::shared_ptr<const TlsIdentity> readIdentity(const std::string &path)
{
    std::ifstream file(path);
    if (!file.is_open()) {
        std::cerr << "cannot read the TLS identity " << path << std::endl;
        std::exit(2);
    }
    std::stringstream pem;
    pem << file.rdbuf();
    return std::make_shared<const TlsIdentity>(TlsIdentity{path, SecretBytes::copyOf(pem.str())});
}

Args parseArgs(int argc, char *argv[])
{
    const std::string mode = argc >= 6 && argc <= 8 ? argv[1] : "";
    if (mode != "mix" && mode != "echo") {
        std::cerr << "usage: sip_load_bench mix|echo LISTEN RTP_PORTS LINES WINDOW_SECONDS [TLS_IDENTITY "
                     "[MEDIA_ENCRYPTION]]"
                  << std::endl;
        std::exit(2);
    }
    Args args;
    args.echo = mode == "echo";
    args.settings.listen = valueOrExit(parseListen(argv[2]));
    args.settings.rtpPorts = valueOrExit(parseRtpPorts(argv[3]));
    // sip.codecs' default: each caller's offer picks the codec its line uses.
    args.settings.echoMedia = args.echo;
    // The callers' audio starts once every call is up, which for the largest
    // runs is most of a minute after the first.
    args.settings.mediaTimeoutSeconds = 0;
    // Every caller signals from 127.0.0.1, and the OPTIONS flood from there
    // too, faster than sip.max_requests_per_address lets one address.
    args.settings.maxRequestsPerAddress = 0;
    args.lineCount = std::atoi(argv[4]);
    args.windowSeconds = std::atoi(argv[5]);
    if (argc >= 7)
        args.settings.tlsIdentity = readIdentity(argv[6]);
    if (argc >= 8)
        args.settings.mediaEncryption = valueOrExit(parseMediaEncryption(argv[7]));
    return args;
}

// Ports 1..30 in room 1, 31..60 in room 2, and so on.
TarvikBoard::RoomMembers roomsOfThirty(int lineCount)
{
    TarvikBoard::RoomMembers rooms;
    for (int port = 1; port <= lineCount; ++port)
        rooms[(port - 1) / RoomSize + 1].push_back({port, TarvikLib::EnableMode::TalkAndListen});
    return rooms;
}

double cpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Seconds the process's threads were ready to run but waited for a CPU: how
// much the other programs on the machine held the board back.
double runQueueSeconds()
{
    uint64_t waitedNs = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream schedstat(task.path() / "schedstat");
        uint64_t runningNs = 0, threadWaitedNs = 0;
        if (schedstat >> runningNs >> threadWaitedNs)
            waitedNs += threadWaitedNs;
    }
    return double(waitedNs) / 1e9;
}

bool waitUntil(const std::function<bool()> &done, Clock::duration limit)
{
    const Clock::time_point giveUp = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

int linesInCall(const SipStats &stats)
{
    int count = 0;
    for (const LineStats &line : stats.lines)
        count += line.state == CallState::Up;
    return count;
}

// Lines in call with their media under SRTP: all of them, or none, as the run meant.
int encryptedLines(const SipStats &stats)
{
    int count = 0;
    for (const LineStats &line : stats.lines)
        count += line.state == CallState::Up && !line.encryption.empty();
    return count;
}

// The smallest lateness, in whole ms, that share of the window's ticks did not exceed.
int latenessPercentile(const std::vector<uint64_t> &before, const std::vector<uint64_t> &after, double share)
{
    uint64_t total = 0;
    for (std::size_t ms = 0; ms < after.size(); ++ms)
        total += after[ms] - before[ms];
    uint64_t counted = 0;
    for (std::size_t ms = 0; ms < after.size(); ++ms) {
        counted += after[ms] - before[ms];
        if (total > 0 && double(counted) >= share * double(total))
            return int(ms);
    }
    return -1;
}

struct Window
{
    double cpuSeconds = 0;
    double runQueueSeconds = 0;
    double wallSeconds = 0;
    int linesInCall = 0;
    int encryptedLines = 0;
    int clockP50 = -1;
    int clockP99 = -1;
    int clockMax = -1;
    uint64_t ticks = 0;
};

Window measureWindow(const SipService &lines, int seconds)
{
    const SipStats before = lines.stats();
    const double cpuBefore = cpuSeconds();
    const double waitedBefore = runQueueSeconds();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpuAfter = cpuSeconds();
    const double waitedAfter = runQueueSeconds();
    const Clock::time_point end = Clock::now();
    const SipStats after = lines.stats();

    Window window;
    window.cpuSeconds = cpuAfter - cpuBefore;
    window.runQueueSeconds = waitedAfter - waitedBefore;
    window.wallSeconds = std::chrono::duration<double>(end - start).count();
    window.linesInCall = std::min(linesInCall(before), linesInCall(after));
    window.encryptedLines = std::min(encryptedLines(before), encryptedLines(after));
    window.clockP50 = latenessPercentile(before.clockLatenessMs, after.clockLatenessMs, 0.50);
    window.clockP99 = latenessPercentile(before.clockLatenessMs, after.clockLatenessMs, 0.99);
    window.clockMax = latenessPercentile(before.clockLatenessMs, after.clockLatenessMs, 1.0);
    for (std::size_t ms = 0; ms < after.clockLatenessMs.size(); ++ms)
        window.ticks += after.clockLatenessMs[ms] - before.clockLatenessMs[ms];
    return window;
}

void printResults(const Window &window, const SipStats &final, const AnsweringBoard &board)
{
    uint64_t received = 0, sent = 0, lost = 0, late = 0, discarded = 0, srtpRejected = 0, underruns = 0;
    for (const LineStats &line : final.lines) {
        received += line.framesReceived;
        sent += line.framesSent;
        lost += line.framesLost;
        late += line.framesLate;
        discarded += line.framesDiscarded;
        srtpRejected += line.srtpRejected;
        underruns += line.underruns;
    }
    std::printf(
        "result cpu_s=%.3f run_queue_s=%.3f wall_s=%.3f lines_in_call=%d encrypted_lines=%d ticks=%llu "
        "clock_p50_ms=%d clock_p99_ms=%d clock_max_ms=%d calls_up=%d hang_ups=%d refused=%d received=%llu sent=%llu "
        "lost=%llu late=%llu discarded=%llu srtp_rejected=%llu underruns=%llu\n",
        window.cpuSeconds, window.runQueueSeconds, window.wallSeconds, window.linesInCall, window.encryptedLines,
        (unsigned long long)window.ticks, window.clockP50, window.clockP99, window.clockMax, board.callsUp.load(),
        board.hangUps.load(), board.refusals.load(), (unsigned long long)received, (unsigned long long)sent,
        (unsigned long long)lost, (unsigned long long)late, (unsigned long long)discarded,
        (unsigned long long)srtpRejected, (unsigned long long)underruns);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    const Args args = parseArgs(argc, argv);
    std::vector<int> ports;
    for (int port = 1; port <= args.lineCount; ++port)
        ports.push_back(port);

    AnsweringBoard board;
    SipService lines(board);
    board.lines = &lines;
    const TarvikBoard::Outcome started = lines.start(args.settings, ports);
    if (!started) {
        std::cerr << started.reason().toStdString() << std::endl;
        return 1;
    }
    (void)lines.setRooms(roomsOfThirty(args.lineCount));
    std::printf("ready\n");
    std::fflush(stdout);

    // Every call up, or refused and counted as such.
    waitUntil([&] { return board.callsUp + board.refusals >= args.lineCount; }, SetUpLimit);
    // The callers' audio starts now: the jitter buffers fill before the window.
    std::printf("calls up\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(SettleTime);
    std::printf("window\n");
    std::fflush(stdout);
    const Window window = measureWindow(lines, args.windowSeconds);
    std::printf("window over\n");
    std::fflush(stdout);
    waitUntil([&] { return board.hangUps >= board.callsUp; }, TearDownLimit);
    printResults(window, lines.stats(), board);
    lines.stop();
    return 0;
}
