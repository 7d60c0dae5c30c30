// Ports for tests, race-free: each test process holds a block of ports of its
// own and hands them out in order.
//
// A port probed free and bound later can be taken in between by a test
// running beside it. So the ports from FirstPort up to the kernel's ephemeral
// range (which it never hands out unasked) are cut into blocks of BlockPorts,
// and a process claims a block by an exclusive flock on its file in
// LockFolder, held until the process ends. tests/sip/test_ports.py claims
// blocks the same way for the Python tests, so no two test processes ever
// share a port, whichever language they are in and however many runs of the
// suite go at once.
#pragma once

#include <cstdint>
#include <string>

namespace TestPorts {

constexpr int FirstPort = 20000;
constexpr int BlockPorts = 200;
constexpr char LockFolder[] = "/tmp/conferencia-test-ports";

enum class Start { Any, Even };

// The first of count consecutive ports on 127.0.0.1 for this process alone;
// Start::Even for RTP/RTCP pairs. Throws std::runtime_error when every block
// is held.
std::uint16_t take(int count = 1, Start start = Start::Any);

// The lock file of the block that holds port.
std::string lockFileOf(int port);

} // namespace TestPorts
