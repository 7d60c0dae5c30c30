"""Ports for tests, race-free: each test process holds a block of ports of its
own and hands them out in order.

A port probed free and bound later can be taken in between by a test running
beside it. So the ports from FIRST_PORT up to the kernel's ephemeral range
(which it never hands out unasked) are cut into blocks of BLOCK_PORTS, and a
process claims a block by an exclusive flock on its file in LOCK_FOLDER, held
until the process ends. The C++ tests (tests/support/TestPorts.cpp) claim
blocks the same way, so no two test processes ever share a port, whichever
language they are in and however many runs of the suite go at once.
"""
import errno
import fcntl
import os
import random
import socket
import threading

FIRST_PORT = 20000
BLOCK_PORTS = 200
LOCK_FOLDER = "/tmp/conferencia-test-ports"

_mutex = threading.Lock()
_lock_files = []  # descriptors of the blocks held, open until the process ends
_next = 0  # the next port to hand out in the blocks held
_end = 0  # the end of the blocks held


def lock_file_of(port):
    """The lock file of the block that holds port."""
    first = FIRST_PORT + (port - FIRST_PORT) // BLOCK_PORTS * BLOCK_PORTS
    return os.path.join(LOCK_FOLDER, f"{first}.lock")


def take(count=1, even=False):
    """The first of count consecutive ports for this process alone, on an even
    port when asked (RTP/RTCP pairs)."""
    global _next, _end
    with _mutex:
        while True:
            first = _first_usable(count, even)
            if first is not None:
                _next = first + count
                return first
            _next, _end = _claim_blocks(-(-count // BLOCK_PORTS))


def _first_usable(count, even):
    """The first run of count ports from _next that no other program holds
    (a leftover child of an ended test, a daemon, TCP's TIME_WAIT): they are
    skipped, never handed out."""
    first = _next + (_next % 2 if even else 0)
    while first + count <= _end:
        held = next((port for port in range(first, first + count) if _held_elsewhere(port)), None)
        if held is None:
            return first
        first = held + 1 + ((held + 1) % 2 if even else 0)
    return None


def _held_elsewhere(port):
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        with socket.socket(socket.AF_INET, kind) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                return True
    return False


def _ephemeral_start():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as port_range:
        return int(port_range.read().split()[0])


def _claim_blocks(wanted):
    """Locks wanted adjacent blocks, trying from a random one; returns the
    span of ports they hold."""
    blocks = (_ephemeral_start() - FIRST_PORT) // BLOCK_PORTS
    if blocks < wanted:
        raise RuntimeError(f"the kernel's ephemeral ports start at {_ephemeral_start()}, leaving no {wanted} blocks of "
                           f"{BLOCK_PORTS} test ports from {FIRST_PORT}: raise the first port of "
                           "net.ipv4.ip_local_port_range")
    _make_lock_folder()
    start = random.randrange(blocks)
    for offset in range(blocks):
        first_block = (start + offset) % blocks
        if first_block + wanted > blocks:
            continue
        first = FIRST_PORT + first_block * BLOCK_PORTS
        held = []
        for block in range(wanted):
            descriptor = _lock(first + block * BLOCK_PORTS)
            if descriptor is None:
                break
            held.append(descriptor)
        if len(held) == wanted:
            _lock_files.extend(held)
            return first, first + wanted * BLOCK_PORTS
        for descriptor in held:
            os.close(descriptor)
    raise RuntimeError(f"every block of test ports in {LOCK_FOLDER} is held by other tests: wait for them to end")


def _make_lock_folder():
    """World-writable with the sticky bit, as /tmp is, so that every user's
    tests share it."""
    try:
        os.mkdir(LOCK_FOLDER)
        os.chmod(LOCK_FOLDER, 0o1777)
    except FileExistsError:
        pass


def _lock(first_port):
    """The descriptor of the block's lock file, locked; None when another
    process holds it. Close-on-exec: a program a test starts cannot keep it."""
    path = lock_file_of(first_port)
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    except FileNotFoundError:
        try:
            descriptor = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
            os.fchmod(descriptor, 0o644)
        except FileExistsError:
            return _lock(first_port)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return descriptor
    except OSError as error:
        os.close(descriptor)
        if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return None
        raise
