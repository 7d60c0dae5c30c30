"""sip_room_peer for the Python SIP tests: SIP lines of their own in a
process that answers every call and keeps its lines in one room, with what it
prints read as it comes. Its RTP ports come from the test's port block.
"""
import queue
import re
import subprocess
import threading
import time

import test_ports


class RoomPeer:
    def __init__(self, binary, listen, ports=("1", "2"), allow="127.0.0.0/8", options=()):
        rtp_first = test_ports.take(2 * len(ports), even=True)
        rtp_range = f"{rtp_first}-{rtp_first + 2 * len(ports) - 1}"
        self.process = subprocess.Popen([binary, *options, listen, rtp_range, allow, *ports],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.expect("ready")

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, wanted, timeout=10):
        """The next printed line, which must start with wanted."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the board printed nothing within {timeout} s; expected {wanted!r}")
        if not line.startswith(wanted):
            raise AssertionError(f"the board printed {line!r}; expected {wanted!r}")
        return line

    def wait_for(self, wanted, timeout=10):
        """The first line printed from now on that starts with wanted; those
        before it are passed over."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(deadline - time.monotonic(), 0))
            except queue.Empty:
                raise AssertionError(f"the board printed no {wanted!r} within {timeout} s")
            if line.startswith(wanted):
                return line

    def quiet(self, seconds):
        """Nothing more is printed for that long."""
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            return
        raise AssertionError(f"the board printed {line!r}; expected nothing more")

    def printed_now(self):
        """What it has printed and nobody has read yet."""
        lines = []
        while True:
            try:
                lines.append(self.lines.get_nowait())
            except queue.Empty:
                return lines

    def line_stats(self):
        """Each port's counters from the stats line: {"1": {"codec": "PCMA", ...}}."""
        self.command("stats")
        stats = {}
        # "stats forbidden=0 port1=em chamada,codec=PCMA,... port2=..."
        for port, state, values in re.findall(r"port(\d+)=([^,]*),(.*?)(?= port\d+=|$)", self.expect("stats")):
            stats[port] = dict(value.split("=", 1) for value in values.split(","))
            stats[port]["call"] = state
        return stats

    def counters(self, port):
        """A port's key=value counters from a fresh stats line, whatever
        keys it has; lines printed before it are passed over."""
        self.command("stats")
        return port_counters(self.wait_for("stats "), port)

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def stop(self):
        """Stops the lines; what they print meanwhile is passed over."""
        if self.process.poll() is None:
            self.command("quit")
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(5)
        self.process.stdin.close()
        self.process.stdout.close()


def port_counters(stats_line, port):
    """A port's key=value counters in a stats line: {"codec": "PCMA", ...}."""
    found = re.search(rf" port{port}=(.*?)(?= port\d+=|$)", stats_line)
    if not found:
        raise AssertionError(f"no port {port} in {stats_line!r}")
    return dict(re.findall(r"(\w+)=([^,]*)", found.group(1)))
