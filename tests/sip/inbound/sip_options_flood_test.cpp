// A flood against the SIP lines from an address in sip.allow, sent by SIPp
// (Debian's sip-tester) with scenarios the test writes: OPTIONS out of any
// dialog, 3,000 a second for 25 s, of which at least 99 % must be answered
// 200; then 10,000 INVITEs to no line, each refused 404 and acknowledged.
// OPTIONS are answered without a server transaction, so that flood leaves
// the heap where it was at once; each refused INVITE keeps its transaction
// until 5 s after its ACK, then the lines give the heap's pages back. The
// resident memory against the build before is a benchmark
// (bench/options_flood.py); here only what holds on any machine: the heap in
// use back where it was (nothing kept per request), and resident memory not
// left at the flood's high water.
#include "SipService.h"
#include "TestPorts.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace TarvikSip;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int OptionsRate = 3000;
constexpr int OptionsSeconds = 25;
constexpr double AnsweredShare = 0.99;
constexpr int InviteRate = 2000;
constexpr int InviteSeconds = 5;
// The heap in use after a flood, against before: what libre's and the
// trace's few caches may keep, and no more. At the end of the OPTIONS flood
// the build before held 50,000 transactions, 300 MB.
constexpr std::size_t HeapSlack = 4 << 20;
// Resident memory after a flood, against before: pages the allocator keeps
// once it has given the rest back. The refused INVITEs' transactions take
// about 40 MB; without the lines' trim 34 MB of it stayed resident.
constexpr long ResidentSlackKb = 16 << 10;
// A refused INVITE's transaction ends 5 s (T4) after its ACK; the lines trim
// the heap 6 s after a flood.
constexpr auto TransactionsGone = std::chrono::seconds(15);
constexpr auto Settled = std::chrono::seconds(8);

class CountingEvents : public SipLineEvents
{
public:
    std::atomic<int> refusals{0};

    Refusal incomingCall(int, TarvikBoard::LineCallId, const std::string &) override
    {
        return {486, "o teste não atende"};
    }
    void ringing(int) override { }
    void callUp(int) override { }
    void digit(int, char) override { }
    void farEndHungUp(int) override { }
    void callFailed(int, const std::string &, const std::string &) override { }
    void refused(const std::string &, const std::string &, int, const std::string &) override { ++refusals; }
    void registrationChanged(const RegistrationStatus &) override { }
    void serverFailed(const RegistrationStatus &, const std::string &, const std::string &,
                      const std::string &) override
    { }
    void commandDropped(const char *, int, TarvikBoard::LineCallId, const std::string &) override { }
};

std::size_t heapInUse()
{
    return mallinfo2().uordblks;
}

long residentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

bool waitUntil(const std::function<bool()> &condition, Clock::duration limit)
{
    const Clock::time_point end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

struct SippRun
{
    int exitStatus = -1;
    long successful = -1;
    long failed = -1;
    long retransmissions = -1;
    double seconds = 0;
};

// A column of SIPp's last statistics row (-trace_stat), or -1.
long statColumn(const std::vector<std::string> &header, const std::vector<std::string> &last, const std::string &name)
{
    for (std::size_t index = 0; index < header.size() && index < last.size(); ++index) {
        if (header[index] == name)
            return std::atol(last[index].c_str());
    }
    return -1;
}

std::vector<std::string> fields(const std::string &row)
{
    std::vector<std::string> found;
    std::stringstream stream(row);
    std::string field;
    while (std::getline(stream, field, ';'))
        found.push_back(field);
    return found;
}

class OptionsFlood : public testing::Test
{
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "a flood's rate and the heap's pages mean nothing under a sanitizer's allocator";
#endif
        ASSERT_EQ(std::system("command -v sipp >/dev/null"), 0) << "SIPp (Debian: sip-tester) is not installed";
        char pattern[] = "/tmp/options-flood-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        workDir = pattern;
        boardPort = TestPorts::take();
        const uint16_t rtpFirst = TestPorts::take(2, TestPorts::Start::Even);
        SipSettings settings;
        settings.listen = *parseListen("udp:127.0.0.1:" + std::to_string(boardPort));
        settings.allow = *parseAllow("127.0.0.0/8");
        settings.rtpPorts = {rtpFirst, uint16_t(rtpFirst + 1)};
        const TarvikBoard::Outcome started = lines.start(settings, {1});
        ASSERT_TRUE(started) << started.reason().toStdString();
        // The lines' own first allocations settle before the levels are read.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    void TearDown() override
    {
        lines.stop();
        if (!workDir.empty())
            std::filesystem::remove_all(workDir);
    }

    // scenario: a file of SIPP_SCENARIOS.
    SippRun flood(const char *name, const char *scenario, int rate, int seconds)
    {
        const std::string scenarioPath = std::string(SIPP_SCENARIOS) + "/" + scenario;
        const std::string statPath = workDir + "/" + name + ".csv";
        const std::string command = "cd " + workDir + " && sipp -sf " + scenarioPath +
            " 127.0.0.1:" + std::to_string(boardPort) + " -i 127.0.0.1 -p " + std::to_string(TestPorts::take()) +
            " -t u1 -r " + std::to_string(rate) + " -rp 1000 -m " + std::to_string(rate * seconds) + " -l " +
            std::to_string(rate * 10) + " -nostdin -timeout " + std::to_string(seconds + 40) + "s -trace_stat -stf " +
            statPath + " -fd 1 >/dev/null 2>&1";
        SippRun run;
        const Clock::time_point start = Clock::now();
        const int status = std::system(command.c_str());
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream stats(statPath);
        std::string row, header, last;
        while (std::getline(stats, row)) {
            if (row.find(';') == std::string::npos)
                continue;
            (header.empty() ? header : last) = row;
        }
        const std::vector<std::string> names = fields(header), values = fields(last);
        run.successful = statColumn(names, values, "SuccessfulCall(C)");
        run.failed = statColumn(names, values, "FailedCall(C)");
        run.retransmissions = statColumn(names, values, "Retransmissions(C)");
        std::printf("%s: %d a second for %d s: %ld answered, %ld failed, %ld resent, SIPp took %.1f s (exit %d)\n",
                    name, rate, seconds, run.successful, run.failed, run.retransmissions, run.seconds, run.exitStatus);
        return run;
    }

    void report(const char *when, std::size_t heapBefore, long residentBefore) const
    {
        std::printf("%s: heap in use %+.1f MB, resident %+.1f MB\n", when,
                    (double(heapInUse()) - double(heapBefore)) / (1 << 20),
                    double(residentKb() - residentBefore) / 1024);
    }

    CountingEvents events;
    SipService lines{events};
    std::string workDir;
    uint16_t boardPort = 0;
};

TEST_F(OptionsFlood, IsAnsweredAndLeavesNothing)
{
    const std::size_t heapBefore = heapInUse();
    const long residentBefore = residentKb();

    const SippRun options = flood("options", "sipp-options.xml", OptionsRate, OptionsSeconds);
    const long sent = long(OptionsRate) * OptionsSeconds;
    EXPECT_GE(double(options.successful), AnsweredShare * double(sent))
        << options.successful << " of " << sent << " OPTIONS answered; " << options.failed << " failed";
    report("after the OPTIONS", heapBefore, residentBefore);
    // Nothing kept per OPTIONS: the heap is back at once.
    EXPECT_TRUE(waitUntil([&] { return heapInUse() <= heapBefore + HeapSlack; }, Settled))
        << "heap in use " << heapInUse() << " bytes after the OPTIONS, " << heapBefore << " before";
    EXPECT_TRUE(waitUntil([&] { return residentKb() <= residentBefore + ResidentSlackKb; }, Settled))
        << "resident " << residentKb() << " kB after the OPTIONS, " << residentBefore << " kB before";
    report("a moment later", heapBefore, residentBefore);

    // Refused INVITEs keep their transactions, for the ACK.
    const SippRun invites = flood("invites", "sipp-refused-invite.xml", InviteRate, InviteSeconds);
    const long refused = long(InviteRate) * InviteSeconds;
    EXPECT_GE(double(invites.successful), AnsweredShare * double(refused))
        << invites.successful << " of " << refused << " INVITEs refused and acknowledged";
    report("after the INVITEs", heapBefore, residentBefore);
    EXPECT_TRUE(waitUntil([&] { return heapInUse() <= heapBefore + HeapSlack; }, TransactionsGone))
        << "heap in use " << heapInUse() << " bytes once the INVITEs' transactions ended, " << heapBefore << " before";
    EXPECT_TRUE(waitUntil([&] { return residentKb() <= residentBefore + ResidentSlackKb; }, TransactionsGone))
        << "resident " << residentKb() << " kB once the INVITEs' transactions ended, " << residentBefore
        << " kB before";
    report("once their transactions ended", heapBefore, residentBefore);
}

} // namespace
