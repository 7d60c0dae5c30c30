#!/usr/bin/python3
"""The soak: thousands of short SIP calls through the real console, and how
its resident memory grows with them.

    soak.py BIN_DIR CONSOLE_BENCH HEAP_PROBE [--quick]

BIN_DIR holds conferencia and tarvik-sim; CONSOLE_BENCH is the console's
benchmarks, whose memory rows give the status log's cost per line;
HEAP_PROBE is bench/HeapProbe.cpp's library, preloaded into the console to
read its heap in use and count its heap blocks.

The console runs as an operator's does: on X (a private Xvfb), with
accessibility on and an AT-SPI bus, in a D-Bus session of its own. Its board
has two cards of SIP lines (ports 1-60) and one E1 card (61-90). SIPp calls
the SIP lines, at most one call a line, each call INVITE, ACK, a second of
call (the lines send it their audio) and BYE; the console answers every ring itself and logs three lines a
call (Ring, Atendeu, E1 Fim da Chamada).

The baseline runs in the same process: as many calls on the E1 card, rung
and hung up by tarvik-sim, which write the same three lines a call, each
line alone as a SIP call's come, with no SIP at all. After a warm-up of a
thousand calls of each kind, stretches of a thousand SIP calls and a
thousand E1 calls take turns, so that both meet a log of the same sizes. The console's
resident memory, heap in use and heap blocks in use are read before and
after each stretch, 35 s after a SIP stretch's last call, once the finished
SIP transactions (kept up to 32 s) are gone. Resident memory is what the
operator sees; it and the heap in use move in steps (malloc keeps freed
space, the log's large arrays double their capacity). The count of blocks,
and the bytes in blocks under 64 KiB, do not. What the SIP calls add beyond
the E1 calls is their own cost: a block a call leaves behind, or a small
array growing with the calls, would show there.

Beside them, the log's cost per line from CONSOLE_BENCH --only memory on the
offscreen platform, on X, and on X with accessibility on: lines appended in
batches of 1,000, and lines appended one at a time as calls bring them.

Prints Markdown tables and exits 1 when a call fails, or when beyond the E1
calls the SIP calls keep more than TARGET_BLOCKS_PER_CALL heap blocks or
TARGET_SMALL_BYTES_PER_CALL bytes in small blocks a call.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sip_load  # noqa: E402
import test_ports  # noqa: E402  (sip_load puts tests/sip on the path)

DRIVER = os.path.join(HERE, "..", "tests", "e2e", "atspi_driver.py")
SIP_CARDS = 2
PORTS_PER_CARD = 30
SIP_LINES = SIP_CARDS * PORTS_PER_CARD
E1_PORTS = range(SIP_LINES + 1, SIP_LINES + PORTS_PER_CARD + 1)
CALLS_PER_SECOND = 25
WARM_UP_CALLS = 1000
# Each call rings, is answered 50 ms later, then holds for a second:
# about 30 calls at once, half the lines, so that a line is free again long
# before its turn comes back.
HOLD_MS = 1000
CONCURRENT_CALLS = 40
PICKUP_DELAY_MS = 50
# RFC 3261's timer J and timer H keep a finished transaction up to 32 s.
TRANSACTIONS_EXPIRE_S = 35
E1_SETTLE_S = 5
E1_EVENT_GAP_MS = 20
LINES_PER_CALL = 3
TIMEOUT_S = 30
# A block kept per call would be 1; Qt's caches move by a few blocks a run.
TARGET_BLOCKS_PER_CALL = 0.1
TARGET_SMALL_BYTES_PER_CALL = 16
MEGABYTE = 1e6


def load_average():
    return os.getloadavg()[0]


def note(text):
    print(f"--- {text} (load average {load_average():.2f})", file=sys.stderr, flush=True)


# --- The operator's desktop: a D-Bus session, an X server, an AT-SPI bus -------

def rerun_in_private_session():
    """Runs this script again inside a D-Bus session of its own, with a private
    runtime folder for the accessibility bus; returns only inside it."""
    if os.environ.get("SOAK_IN_SESSION"):
        return
    runtime = tempfile.mkdtemp(prefix="soak-runtime-")
    try:
        environment = dict(os.environ, SOAK_IN_SESSION="1", XDG_RUNTIME_DIR=runtime)
        status = subprocess.run(["dbus-run-session", "--", sys.executable, *sys.argv], env=environment).returncode
    finally:
        shutil.rmtree(runtime, ignore_errors=True)
    sys.exit(status)


def start_x_server():
    """A private Xvfb, which picks a free display itself and says which."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
                               "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as display_number:
        number = display_number.readline().strip()
    if not number:
        server.kill()
        raise RuntimeError("Xvfb did not start (is the xvfb package installed?)")
    os.environ["DISPLAY"] = f":{number}"
    os.environ.pop("WAYLAND_DISPLAY", None)
    return server


def start_accessibility_bus():
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                    "org.a11y.Bus.GetAddress"], check=True, stdout=subprocess.DEVNULL)
    os.environ.pop("NO_AT_BRIDGE", None)


def accessible(environment):
    return dict(environment, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")


def inaccessible(environment):
    return {name: value for name, value in environment.items()
            if name not in ("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QT_ACCESSIBILITY")}


# --- The console and its board --------------------------------------------------

class Console:
    """The real program on a board of SIP lines and one E1 card."""

    def __init__(self, bin_dir, heap_probe, work_dir):
        self.bin_dir = bin_dir
        self.heap_probe = heap_probe
        self.work_dir = work_dir
        self.sip_port = test_ports.take()
        rtp_ports = 2 * (SIP_LINES + sip_load.SPARE_RTP_PAIRS)
        self.rtp_first = test_ports.take(rtp_ports, even=True)
        self.rtp_last = self.rtp_first + rtp_ports - 1
        self.environment = accessible(dict(os.environ, QT_QPA_PLATFORM="xcb", LC_ALL="C.UTF-8",
                                           TARVIK_SIM_SOCKET=os.path.join(work_dir, "board.sock")))
        self.process = None

    def write_config(self):
        path = os.path.join(self.work_dir, "tarvik.conf")
        with open(path, "w") as config:
            config.write("\n".join([
                f"cards = {SIP_CARDS + 1}",
                f"ports_per_card = {PORTS_PER_CARD}",
                *(f"card.{card}.type = sip" for card in range(1, SIP_CARDS + 1)),
                f"sip.listen = {sip_load.BOARD_IP}:{self.sip_port}",
                f"sip.rtp_ports = {self.rtp_first}-{self.rtp_last}",
                "sip.codecs = PCMA",
                f"pickup_delay_ms = {PICKUP_DELAY_MS}",
                "",
            ]))
        return path

    def start(self):
        """Starts the program and, as an operator would, its driver."""
        probe = os.path.join(self.work_dir, "heap")
        for end in (".ask", ".answer"):
            os.mkfifo(probe + end)
        with open(os.path.join(self.work_dir, "console.log"), "w") as log:
            self.process = subprocess.Popen(
                [os.path.join(self.bin_dir, "conferencia")], cwd=self.work_dir, stdout=log, stderr=subprocess.STDOUT,
                env=dict(self.environment, LD_PRELOAD=self.heap_probe, HEAP_PROBE_FIFO=probe))
        self.drive("wait-window")
        self.drive("set-text", "text", "txtFirmware", self.write_config())
        self.drive("press", "push button", "Inicializa Tarvik")
        self.wait_for(self.driver_started, "the driver to start")

    @staticmethod
    def driver_started(state):
        if "startError" in state:
            raise RuntimeError(f"the driver did not start: {state['startError']}")
        return state["driver"] == "on"

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=TIMEOUT_S)

    def drive(self, *args):
        """One AT-SPI command, from a client that is gone once it is done."""
        return subprocess.run(["/usr/bin/python3", DRIVER, "--pid", str(self.process.pid), "--timeout",
                               str(TIMEOUT_S), *args], env=self.environment, check=True, capture_output=True,
                              text=True).stdout

    def sim(self, *args):
        return subprocess.run([os.path.join(self.bin_dir, "tarvik-sim"), *args], env=self.environment, check=True,
                              capture_output=True, text=True).stdout

    def state(self):
        return json.loads(self.sim("state"))

    def wait_for(self, condition, what):
        deadline = time.monotonic() + TIMEOUT_S
        while not condition(self.state()):
            if time.monotonic() > deadline:
                raise RuntimeError(f"gave up after {TIMEOUT_S} s waiting for {what}")
            time.sleep(0.05)

    def resident_bytes(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("the console's VmRSS is missing from /proc")

    def heap(self):
        """What malloc has handed out to the console and not had back: the
        bytes, the blocks, and the bytes in blocks under 64 KiB."""
        probe = os.path.join(self.work_dir, "heap")
        with open(probe + ".ask", "w") as ask:
            ask.write("?")
        # Read up to the probe's close, so that the next reading opens the FIFO anew.
        with open(probe + ".answer") as answer:
            in_use, blocks, small_bytes = (int(value) for value in answer.read().split())
        return in_use, blocks, small_bytes

    def log_lines(self):
        return self.drive("text", "text", "memStatus").splitlines()


# --- Calls --------------------------------------------------------------------

class SipCallers:
    """SIPp, calling the SIP lines in turn."""

    def __init__(self, console, work_dir):
        self.console = console
        self.work_dir = work_dir
        # The calls carry no audio of their own: their SDP names a socket that
        # only takes what the lines send.
        self.media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.media.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.media.bind((sip_load.CALLER_MEDIA_IP, 0))
        self.scenario = os.path.join(work_dir, "uac.xml")
        with open(self.scenario, "w") as out:
            out.write(sip_load.scenario(sip_load.UDP_CLEAR, "[remote_ip]:[remote_port]", self.media.getsockname()[1],
                                        None, HOLD_MS // 1000, line="[field0]"))
        self.lines_file = os.path.join(work_dir, "lines.csv")
        with open(self.lines_file, "w") as lines:
            lines.write("SEQUENTIAL\n" + "".join(f"{port}\n" for port in range(1, SIP_LINES + 1)))
        self.runs = 0

    def call(self, count):
        """count calls; raises unless SIPp completed every one of them."""
        self.runs += 1
        stat_file = os.path.join(self.work_dir, f"stat-{self.runs}.csv")
        error_file = os.path.join(self.work_dir, f"errors-{self.runs}.log")
        sipp = subprocess.run(
            ["sipp", "-sf", self.scenario, f"{sip_load.BOARD_IP}:{self.console.sip_port}", "-i", sip_load.BOARD_IP,
             "-p", str(test_ports.take()), "-t", "u1", "-inf", self.lines_file, "-m", str(count),
             "-l", str(CONCURRENT_CALLS), "-r", str(CALLS_PER_SECOND), "-rp", "1000",
             "-max_socket", str(2 * CONCURRENT_CALLS + 64), "-timeout", f"{count // CALLS_PER_SECOND + 120}s",
             "-nostdin", "-trace_stat", "-stf", stat_file, "-fd", "5", "-trace_err", "-error_file", error_file],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.work_dir)
        succeeded, failed = sip_load.sipp_totals(stat_file)
        if sipp.returncode != 0 or succeeded != count or failed != 0:
            sip_load.show_tail(error_file)
            raise RuntimeError(f"SIPp completed {succeeded} of {count} calls, {failed} failed "
                               f"(exit status {sipp.returncode})")
        refusals = self.console.state()["sip"]["refusals"]
        if refusals:
            raise RuntimeError(f"the board refused calls: {refusals}")


def e1_calls(console, count):
    """count calls on the E1 card, 30 at a time: each rings, is answered and
    hung up, and writes the same three lines as a SIP call, each line alone
    as a SIP call's come."""
    ports = list(E1_PORTS)
    for first in range(0, count, len(ports)):
        batch = ports[:min(len(ports), count - first)]
        console.sim("script", write_script(console.work_dir, "ring", batch))
        console.wait_for(lambda state: all(state["ports"][port - 1]["line"] == "off-hook" for port in batch),
                         "the console to answer the E1 calls")
        # A call hung up before its pickup completes is never reported answered.
        time.sleep(5 * PICKUP_DELAY_MS / 1000)
        console.sim("script", write_script(console.work_dir, "hangup", batch))


def write_script(work_dir, command, ports):
    """A tarvik-sim script of one command a port, far enough apart that the
    console writes each line on its own, as it does a SIP call's."""
    path = os.path.join(work_dir, f"{command}.txt")
    with open(path, "w") as script:
        script.write("".join(f"{command} {port}\nsleep {E1_EVENT_GAP_MS}\n" for port in ports))
    return path


# --- Readings -----------------------------------------------------------------

class Reading:
    def __init__(self, console):
        self.resident_bytes = console.resident_bytes()
        self.heap_bytes, self.blocks, self.small_bytes = console.heap()
        self.load = load_average()


class Stretch:
    """Calls of one kind between two readings of the console's memory, the
    second settle_s after the last call."""

    def __init__(self, console, kind, make_calls, calls, settle_s):
        self.kind = kind
        self.calls = calls
        self.before = Reading(console)
        make_calls(calls)
        time.sleep(settle_s)
        self.after = Reading(console)
        note(f"{calls} {kind} calls: {self.after.resident_bytes / MEGABYTE:.3f} MB resident, "
             f"{self.after.heap_bytes / MEGABYTE:.3f} MB in {self.after.blocks:,} blocks in use, "
             f"{self.after.small_bytes / MEGABYTE:.3f} MB of it in small ones")


def growth_per_thousand(stretches, measure):
    grown = sum(getattr(stretch.after, measure) - getattr(stretch.before, measure) for stretch in stretches)
    return grown / sum(stretch.calls for stretch in stretches) * 1000


def log_cost_rows(console_bench, quick):
    """The memory rows of the console's benchmarks on each platform: name ->
    [(console, baseline) batched, (console, baseline) one at a time, load]."""
    platforms = {
        "offscreen": ([], dict(os.environ, QT_QPA_PLATFORM="offscreen")),
        "xcb": (["-platform", "xcb"], inaccessible(os.environ)),
        "xcb + accessibility": (["-platform", "xcb"], accessible(os.environ)),
    }
    rows = {}
    for name, (arguments, environment) in platforms.items():
        note(f"the log's cost per line on {name}")
        run = subprocess.run([console_bench, "--only", "memory", *(["--quick"] if quick else []), *arguments],
                             env=environment, capture_output=True, text=True)
        figures = [tuple(float(value) for value in re.findall(r"([0-9.]+) bytes", line))
                   for line in run.stdout.splitlines() if line.startswith("| Resident memory per line")]
        if len(figures) != 2 or any(len(pair) != 2 for pair in figures):
            raise RuntimeError(f"the console's memory benchmark on {name} printed:\n{run.stdout}{run.stderr}")
        rows[name] = figures + [load_average()]
    return rows


# --- Report ---------------------------------------------------------------------

# What each reading holds, and how a figure of it is shown.
MEASURES = {
    "resident_bytes": lambda value: f"{value / MEGABYTE:.2f} MB",
    "heap_bytes": lambda value: f"{value / MEGABYTE:.2f} MB",
    "small_bytes": lambda value: f"{value / MEGABYTE:.3f} MB",
    "blocks": lambda value: f"{value:,.0f}",
}


def figures(figure_of):
    return " | ".join(shown(figure_of(measure)) for measure, shown in MEASURES.items())


def calls_row(name, stretches, load=None):
    print(f"| {name} | {figures(lambda measure: growth_per_thousand(stretches, measure))} "
          f"| {'' if load is None else f'{load:.2f}'} |")


def print_calls_table(stretches, calls_per_stretch):
    print("| per 1,000 calls (3,000 log lines) | resident memory | heap in use | of it in blocks under 64 KiB "
          "| blocks in use | load average |")
    print("|---|---|---|---|---|---|")
    for index, stretch in enumerate(stretches):
        first = 2 * WARM_UP_CALLS + index * calls_per_stretch + 1
        calls_row(f"{stretch.kind} calls {first:,} to {first + stretch.calls - 1:,}", [stretch], stretch.after.load)
    sip = [stretch for stretch in stretches if stretch.kind == "SIP"]
    e1 = [stretch for stretch in stretches if stretch.kind == "E1"]
    calls_row("all calls", stretches)
    calls_row("SIP calls, all", sip)
    calls_row("E1 calls, all (baseline: the same lines, no SIP)", e1)
    beyond = figures(lambda measure: growth_per_thousand(sip, measure) - growth_per_thousand(e1, measure))
    print(f"| SIP calls beyond their log lines (SIP - E1) | {beyond} | |")
    ratios = " | ".join(f"{growth_per_thousand(sip, measure) / growth_per_thousand(e1, measure):.2f}"
                        for measure in MEASURES)
    print(f"| SIP / E1 | {ratios} | |")
    resident, heap, small, blocks = (growth_per_thousand(e1, measure) / 1000 / LINES_PER_CALL for measure in MEASURES)
    print(f"| one log line in the console (E1 calls / {LINES_PER_CALL}) | {resident:.0f} B | {heap:.0f} B "
          f"| {small:.0f} B | {blocks:.2f} | |")
    return {measure: (growth_per_thousand(sip, measure) - growth_per_thousand(e1, measure)) / 1000
            for measure in ("small_bytes", "blocks")}


def print_log_cost_table(rows):
    offscreen_batched, offscreen_alone, _ = rows["offscreen"]
    print("| the log's cost per line | in batches of 1,000 | / offscreen | one at a time | / offscreen "
          "| bare log: batches / one at a time | load average |")
    print("|---|---|---|---|---|---|---|")
    for name, (batched, alone, load) in rows.items():
        print(f"| {name} | {batched[0]:.0f} B | {batched[0] / offscreen_batched[0]:.2f} | {alone[0]:.0f} B "
              f"| {alone[0] / offscreen_alone[0]:.2f} | {batched[1]:.0f} B / {alone[1]:.0f} B | {load:.2f} |")


def check_log(lines, calls):
    """The log holds three lines a call."""
    counts = {text: sum(line.endswith(f" - {text}") for line in lines) for text in
              ("Ring", "Atendeu", "E1 Fim da Chamada")}
    if any(count != calls for count in counts.values()):
        raise RuntimeError(f"the log holds {counts} for {calls} calls")
    print(f"The log: {len(lines):,} lines; Ring, Atendeu and E1 Fim da Chamada {calls:,} times each.")


def soak(bin_dir, heap_probe, calls_per_stretch, rounds):
    """The console's memory over stretches of SIP and E1 calls in turn, so
    that both kinds meet a log of the same sizes; its log's lines; and how
    many calls it took in all."""
    with tempfile.TemporaryDirectory(prefix="soak-") as work_dir:
        console = Console(os.path.abspath(bin_dir), os.path.abspath(heap_probe), work_dir)
        try:
            console.start()
            callers = SipCallers(console, work_dir)
            # Calls of both kinds: near its 4,000th line the log frees some 540
            # blocks once, which would count against whichever kind came first.
            note(f"warm-up: {WARM_UP_CALLS} SIP calls, then {WARM_UP_CALLS} E1 calls")
            callers.call(WARM_UP_CALLS)
            e1_calls(console, WARM_UP_CALLS)
            time.sleep(TRANSACTIONS_EXPIRE_S)
            stretches = []
            for _ in range(rounds):
                stretches.append(Stretch(console, "SIP", callers.call, calls_per_stretch, TRANSACTIONS_EXPIRE_S))
                stretches.append(Stretch(console, "E1", lambda count: e1_calls(console, count), calls_per_stretch,
                                         E1_SETTLE_S))
            return stretches, console.log_lines(), 2 * (WARM_UP_CALLS + rounds * calls_per_stretch)
        finally:
            console.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin_dir")
    parser.add_argument("console_bench")
    parser.add_argument("heap_probe")
    parser.add_argument("--quick", action="store_true", help="after the warm-up, 500 calls of each kind")
    args = parser.parse_args()
    rerun_in_private_session()
    sip_load.raise_descriptor_limit()
    calls_per_stretch, rounds = (500, 1) if args.quick else (1000, 2)
    started = time.monotonic()
    x_server = start_x_server()
    try:
        start_accessibility_bus()
        stretches, lines, calls = soak(args.bin_dir, args.heap_probe, calls_per_stretch, rounds)
        rows = log_cost_rows(args.console_bench, args.quick)
    finally:
        x_server.terminate()
    kept = print_calls_table(stretches, calls_per_stretch)
    print()
    print_log_cost_table(rows)
    print()
    check_log(lines, calls)
    met = kept["blocks"] <= TARGET_BLOCKS_PER_CALL and kept["small_bytes"] <= TARGET_SMALL_BYTES_PER_CALL
    print(f"Target: beyond their log lines', SIP calls keep at most {TARGET_BLOCKS_PER_CALL} heap blocks and "
          f"{TARGET_SMALL_BYTES_PER_CALL} B in small blocks a call: " + ("met" if met else "MISSED")
          + f" ({kept['blocks']:.2f} blocks, {kept['small_bytes']:.0f} B). "
          + f"{time.monotonic() - started:.0f} s in all.")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
