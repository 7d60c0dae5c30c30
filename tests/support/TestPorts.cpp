/*
 * Hands out ports from blocks that this process has locked. take asks firstUsable for a run of
 * free ports in the blocks held and, when none fits, lets claimBlocks lock more and tries again.
 * The state is one HeldPorts, guarded by its mutex in take; next only moves forward within the
 * blocks held, so a port is not given out twice.
 */
#include "TestPorts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

namespace TestPorts {
namespace {

struct HeldPorts
{
    std::mutex mutex;
    std::vector<int> lockFiles; // descriptors of the blocks held, open until the process ends
    int next = 0; // the next port to hand out in the blocks held
    int end = 0; // the end of the blocks held
};

HeldPorts &heldPorts()
{
    static HeldPorts held;
    return held;
}

bool boundElsewhere(int port, int kind)
{
    const int probe = socket(AF_INET, kind | SOCK_CLOEXEC, 0);
    if (probe < 0)
        throw std::runtime_error(std::string("no socket to check a test port: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    // Without SO_REUSEADDR a port in TIME_WAIT fails to bind as well. Whatever the reason, a
    // failed bind counts as held.
    const bool bound = bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0;
    close(probe);
    return bound;
}

// A port that another program holds (a leftover child of an ended test, a
// daemon, TCP's TIME_WAIT) is skipped, never handed out.
bool heldElsewhere(int port)
{
    return boundElsewhere(port, SOCK_DGRAM) || boundElsewhere(port, SOCK_STREAM);
}

int alignedUp(int port, Start start)
{
    // 20001 becomes 20002 for Even, while 20000 stays.
    return start == Start::Even ? port + port % 2 : port;
}

std::optional<int> firstUsable(const HeldPorts &held, int count, Start start)
{
    // Before the first claim next and end are both 0, so no run fits and take goes on to claim a
    // block.
    for (int first = alignedUp(held.next, start); first + count <= held.end;) {
        int port = first;
        while (port < first + count && !heldElsewhere(port))
            ++port;
        if (port == first + count)
            return first;
        // No run across the held port can work, so the search resumes behind it: with 20002 held,
        // at 20003, or at 20004 for Even.
        first = alignedUp(port + 1, start);
    }
    return std::nullopt;
}

int ephemeralStart()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0;
    if (!(range >> first))
        throw std::runtime_error("cannot read /proc/sys/net/ipv4/ip_local_port_range");
    return first;
}

// World-writable with the sticky bit, as /tmp is, so that every user's tests share it.
void makeLockFolder()
{
    // The umask can strip bits from mkdir's mode, so chmod sets them again, but only for a folder
    // just created here: another user's could not be changed. Other failures surface when
    // lockBlock opens its file.
    if (mkdir(LockFolder, 01777) == 0)
        chmod(LockFolder, 01777);
}

// The block's lock file, locked; -1 when another process holds it.
// Close-on-exec: a program a test starts cannot keep it.
int lockBlock(int firstPort)
{
    const std::string path = lockFileOf(firstPort);
    // Opened without O_CREAT first: reading is enough for flock, and Linux can refuse O_CREAT on
    // another user's file in a sticky folder.
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file < 0 && errno == ENOENT) {
        file = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        // Another process created the file between the two opens, so start again and open theirs.
        if (file < 0 && errno == EEXIST)
            return lockBlock(firstPort);
        if (file >= 0)
            fchmod(file, 0644);
    }
    if (file < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    // flock belongs to the open file, not the process, so a block this process already holds is
    // refused here too and cannot be claimed twice.
    if (flock(file, LOCK_EX | LOCK_NB) == 0)
        return file;
    // Saved because close may overwrite errno.
    const int error = errno;
    close(file);
    if (error == EWOULDBLOCK)
        return -1;
    throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
}

// Locks wanted adjacent blocks, trying from a random one.
void claimBlocks(HeldPorts &held, int wanted)
{
    // With ephemeral ports from 32768, 12768 / 200 gives 63 blocks; the remainder is left unused.
    const int blocks = (ephemeralStart() - FirstPort) / BlockPorts;
    if (blocks < wanted)
        throw std::runtime_error("the kernel's ephemeral ports leave no " + std::to_string(wanted) + " blocks of " +
                                 std::to_string(BlockPorts) + " test ports from " + std::to_string(FirstPort) +
                                 ": raise the first port of net.ipv4.ip_local_port_range");
    makeLockFolder();
    std::random_device randomSource;
    const int start = std::uniform_int_distribution<int>(0, blocks - 1)(randomSource);
    for (int offset = 0; offset < blocks; ++offset) {
        const int firstBlock = (start + offset) % blocks;
        // A run must not wrap around: of 63 blocks, number 62 cannot start a run of two.
        if (firstBlock + wanted > blocks)
            continue;
        const int first = FirstPort + firstBlock * BlockPorts;
        std::vector<int> locked;
        for (int block = 0; block < wanted; ++block) {
            const int file = lockBlock(first + block * BlockPorts);
            if (file < 0)
                break;
            locked.push_back(file);
        }
        if (int(locked.size()) == wanted) {
            held.lockFiles.insert(held.lockFiles.end(), locked.begin(), locked.end());
            // Ports left over in earlier blocks are given up, though their locks stay held.
            held.next = first;
            held.end = first + wanted * BlockPorts;
            return;
        }
        // An incomplete run is released, so that other processes can claim its blocks.
        for (const int file : locked)
            close(file);
    }
    throw std::runtime_error(std::string("every block of test ports in ") + LockFolder +
                             " is held by other tests: wait for them to end");
}

} // namespace

std::uint16_t take(int count, Start start)
{
    HeldPorts &held = heldPorts();
    const std::lock_guard lock(held.mutex);
    for (;;) {
        if (const std::optional<int> first = firstUsable(held, count, start)) {
            held.next = *first + count;
            return std::uint16_t(*first);
        }
        // Rounds up: 200 ports need one block, 201 need two. Blocks start at even ports, so Even
        // costs nothing extra. The loop ends at the latest when claimBlocks finds no block and
        // throws.
        claimBlocks(held, (count + BlockPorts - 1) / BlockPorts);
    }
}

std::string lockFileOf(int port)
{
    // The division drops the offset within the block: 20345 gives 20200.
    const int first = FirstPort + (port - FirstPort) / BlockPorts * BlockPorts;
    return std::string(LockFolder) + "/" + std::to_string(first) + ".lock";
}

} // namespace TestPorts
