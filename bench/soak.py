#!/usr/bin/python3
"""The soak: 20,000 short SIP calls through the real console, and whether its
resident memory stays flat once the window's status log is at its cap.

    soak.py BIN_DIR CONSOLE_BENCH HEAP_PROBE [--quick]

BIN_DIR holds conferencia and tarvik-sim; CONSOLE_BENCH is the console's
benchmarks, whose memory rows give the status log's cost per line;
HEAP_PROBE is bench/HeapProbe.cpp's library, preloaded into the console to
read its heap in use and count its heap blocks.

The console runs as an operator's does: on X (a private Xvfb), with
accessibility on and an AT-SPI bus, in a D-Bus session of its own; its
status log in daily files in the soak's own folder (--log-dir), its window
at the default cap of 10,000 lines. Its board has two cards of SIP lines
(ports 1-60) and one E1 card (61-90), and keeps a call record of every SIP
call (sip.cdr). SIPp calls the SIP lines, at most one call a line, each call
INVITE, ACK, a second of call (the lines send it their audio) and BYE; the
console answers every ring itself and logs three lines a call (Ring,
Atendeu, E1 Fim da Chamada).

The console's resident memory, heap in use and heap blocks in use are read
before the first call and after every 1,000 calls, as soon as the calls of
the thousand are over. The finished SIP transactions of the last 32 s are
still held then, but every reading holds about as many, so they shift the
readings without tilting them; at a few points a second reading 35 s later,
once they have expired, shows it. The figure is the least-squares slope of
resident memory over the readings from 5,000 calls to the last: the window
has reached its cap long before (after about 3,300 calls), so what it
still shows grows with the calls.

The baseline runs in the same process, after the SIP calls: calls on the E1
card, rung and hung up by tarvik-sim, which write the same three lines a
call, each line alone as a SIP call's come, with no SIP at all, into a
window already at its cap. Their slope is what the log and the board's call
trace make of the same lines; the SIP calls' beyond it is theirs. The call
trace (tarvik-sim calls, a line for each PickUp, up to 10,000) is cleared
at the end, and what that frees is its cost a call.

First, the log's cost per line from CONSOLE_BENCH --only memory on the
offscreen platform, on X, and on X with accessibility on; from it and from
the readings, what a full window holds.

Checks: the status files hold every call's three lines, the call records
one answered line a SIP call with how it ended, the window its cap.

Prints Markdown tables and MET or MISSED; exits 1 when the slope is above
TARGET_MB_PER_THOUSAND, or when a call or a check fails. With --quick the
3,000 calls are too few for the board's call trace (its latest 10,000 calls)
to fill, and it grows under both kinds of call: there the target is that the
SIP calls grow at most QUICK_TARGET_RATIO times what the E1 calls do.
"""
import argparse
import collections
import csv
import glob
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
# Each call rings, is answered 50 ms later, then holds for a second:
# about 30 calls at once, half the lines, so that a line is free again long
# before its turn comes back.
HOLD_MS = 1000
CONCURRENT_CALLS = 40
PICKUP_DELAY_MS = 50
# RFC 3261's timer J and timer H keep a finished transaction up to 32 s.
TRANSACTIONS_EXPIRE_S = 35
E1_EVENT_GAP_MS = 20
LINES_PER_CALL = 3
CALL_LINES = ("Ring", "Atendeu", "E1 Fim da Chamada")
# The console's own default (--log-lines).
DEFAULT_WINDOW_LINES = 10000
TIMEOUT_S = 30
# The console's memory rows take about half a minute a platform.
CONSOLE_BENCH_TIMEOUT_S = 600
TARGET_MB_PER_THOUSAND = 0.1
QUICK_TARGET_RATIO = 1.25
MEGABYTE = 1e6


class Plan(collections.namedtuple("Plan", "sip_calls every slope_from settle_at e1_calls window_lines")):
    """How many calls, read every how many, the slope from which call on,
    where a settled reading is taken too (the last call among them, so that
    the E1 calls begin with the SIP transactions gone), how many E1 calls
    after them, and the window's cap (None: the console's default)."""

    def cap(self):
        return self.window_lines or DEFAULT_WINDOW_LINES


# About 21 minutes: the SIP calls at 25 a second (14), four waits for the
# transactions (2), the E1 calls at 20 a second (4), the memory rows.
FULL = Plan(sip_calls=20000, every=1000, slope_from=5000, settle_at=(5000, 10000, 15000, 20000), e1_calls=5000,
            window_lines=None)
# The window capped at 1,500 lines, so that it is full after 500 calls and
# the slope has its readings from 1,500 to 3,000 calls, once malloc's
# arenas have stopped growing. Settled at the end only: a stretch of 250
# calls is shorter than the transactions last, and the readings after a
# pause would hold fewer of them.
QUICK = Plan(sip_calls=3000, every=250, slope_from=1500, settle_at=(3000,), e1_calls=1000, window_lines=1500)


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
    """The real program on a board of SIP lines and one E1 card, its status
    log's files and its call records in work_dir."""

    def __init__(self, bin_dir, heap_probe, work_dir, window_lines):
        self.bin_dir = bin_dir
        self.heap_probe = heap_probe
        self.work_dir = work_dir
        self.window_lines = window_lines
        self.log_dir = os.path.join(work_dir, "status")
        self.call_records = os.path.join(work_dir, "calls.csv")
        self.sip_port = test_ports.take()
        rtp_ports = 2 * (SIP_LINES + sip_load.SPARE_RTP_PAIRS)
        self.rtp_first = test_ports.take(rtp_ports, even=True)
        self.rtp_last = self.rtp_first + rtp_ports - 1
        # XDG_STATE_HOME too, so that nothing of the console's can reach the user's own state folder.
        self.environment = accessible(dict(os.environ, QT_QPA_PLATFORM="xcb", LC_ALL="C.UTF-8",
                                           XDG_STATE_HOME=os.path.join(work_dir, "state"),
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
                f"sip.cdr = {self.call_records}",
                f"pickup_delay_ms = {PICKUP_DELAY_MS}",
                "",
            ]))
        return path

    def command(self):
        window = [] if self.window_lines is None else ["--log-lines", str(self.window_lines)]
        return [os.path.join(self.bin_dir, "conferencia"), "--log-dir", self.log_dir, *window]

    def start(self):
        """Starts the program and, as an operator would, its driver."""
        probe = os.path.join(self.work_dir, "heap")
        for end in (".ask", ".answer"):
            os.mkfifo(probe + end)
        with open(os.path.join(self.work_dir, "console.log"), "w") as log:
            self.process = subprocess.Popen(
                self.command(), cwd=self.work_dir, stdout=log, stderr=subprocess.STDOUT,
                env=dict(self.environment, LD_PRELOAD=self.heap_probe, HEAP_PROBE_FIFO=probe))
        self.drive("wait-window")
        self.drive("set-text", "text", "Caminho do arquivo de configuração", self.write_config())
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

    def wait_for(self, condition, what, timeout_s=TIMEOUT_S):
        deadline = time.monotonic() + timeout_s
        while not condition(self.state()):
            if time.monotonic() > deadline:
                raise RuntimeError(f"gave up after {timeout_s} s waiting for {what}")
            time.sleep(0.05)

    def wait_idle(self, ports):
        self.wait_for(lambda state: all(state["ports"][port - 1]["line"] == "idle" for port in ports),
                      "the lines to be idle again")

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

    def window_lines_shown(self):
        return self.drive("text", "text", "Log de Status").splitlines()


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
        """count calls; raises unless SIPp completed every one of them and
        the lines are idle again."""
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
        self.console.wait_idle(range(1, SIP_LINES + 1))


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
    console.wait_idle(ports)


def write_script(work_dir, command, ports):
    """A tarvik-sim script of one command a port, far enough apart that the
    console writes each line on its own, as it does a SIP call's."""
    path = os.path.join(work_dir, f"{command}.txt")
    with open(path, "w") as script:
        script.write("".join(f"{command} {port}\nsleep {E1_EVENT_GAP_MS}\n" for port in ports))
    return path


# --- Readings -----------------------------------------------------------------

# What each reading holds, and how a figure of it is shown.
MEASURES = {
    "resident_bytes": lambda value: f"{value / MEGABYTE:.2f} MB",
    "heap_bytes": lambda value: f"{value / MEGABYTE:.2f} MB",
    "small_bytes": lambda value: f"{value / MEGABYTE:.3f} MB",
    "blocks": lambda value: f"{value:,.0f}",
}


class Reading:
    """The console's memory after calls calls of a kind; settled when taken
    TRANSACTIONS_EXPIRE_S after the last of them."""

    def __init__(self, console, calls, settled=False):
        self.calls = calls
        self.settled = settled
        self.resident_bytes = console.resident_bytes()
        self.heap_bytes, self.blocks, self.small_bytes = console.heap()
        self.load = load_average()

    def shown(self):
        return " | ".join(shown(getattr(self, measure)) for measure, shown in MEASURES.items())


def slope_per_thousand(readings, measure):
    """The least-squares slope of measure over the readings, per 1,000 calls."""
    xs = [reading.calls for reading in readings]
    ys = [getattr(reading, measure) for reading in readings]
    mean_x, mean_y = sum(xs) / len(xs), sum(ys) / len(ys)
    spread = sum((x - mean_x) ** 2 for x in xs)
    return sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) / spread * 1000


class Slopes:
    """Every measure's growth per 1,000 calls, under a name."""

    def __init__(self, name, per_thousand):
        self.name = name
        self.per_thousand = per_thousand

    @classmethod
    def over(cls, name, readings):
        return cls(name, {measure: slope_per_thousand(readings, measure) for measure in MEASURES})

    def minus(self, name, other):
        return Slopes(name, {measure: self.per_thousand[measure] - other.per_thousand[measure]
                             for measure in MEASURES})

    def row(self):
        figures = " | ".join(shown(self.per_thousand[measure]) for measure, shown in MEASURES.items())
        return f"| {self.name} | {figures} |"


class TraceCost:
    """What the board's call trace (tarvik-sim calls: a line for each call
    the console made to the board, PickUp once a call, up to 10,000 lines)
    holds at the end: the heap before it is cleared less after."""

    def __init__(self, console, calls, lines_before):
        self.lines = len(console.sim("calls").splitlines())
        self.calls = calls
        # The driver's start leaves lines of its own before the first call.
        self.lines_a_call = (self.lines - lines_before) / calls
        before = Reading(console, calls)
        console.sim("calls", "clear")
        after = Reading(console, calls)
        self.freed = {measure: getattr(before, measure) - getattr(after, measure) for measure in MEASURES}

    def per_thousand_calls(self):
        """As growth per 1,000 calls; its resident memory taken as its heap."""
        per_call = {measure: freed / self.lines * self.lines_a_call * 1000 for measure, freed in self.freed.items()}
        per_call["resident_bytes"] = per_call["heap_bytes"]
        return Slopes(f"the call trace's {self.lines_a_call:.2f} lines a call (cleared at the end)", per_call)


def soak(console, plan):
    """The SIP calls, read every plan.every calls and settled at
    plan.settle_at, then the E1 calls; both lists of readings."""
    callers = SipCallers(console, console.work_dir)
    sip = [Reading(console, 0, settled=True)]
    started = time.monotonic()
    for done in range(plan.every, plan.sip_calls + 1, plan.every):
        callers.call(plan.every)
        sip.append(Reading(console, done))
        if done in plan.settle_at:
            time.sleep(TRANSACTIONS_EXPIRE_S)
            sip.append(Reading(console, done, settled=True))
        rate = done / (time.monotonic() - started)
        note(f"{done:,} SIP calls: {sip[-1].resident_bytes / MEGABYTE:.2f} MB resident, "
             f"{sip[-1].heap_bytes / MEGABYTE:.2f} MB heap in {sip[-1].blocks:,} blocks ({rate:.1f} calls/s)")
    e1 = [Reading(console, 0, settled=True)]
    started = time.monotonic()
    for done in range(plan.every, plan.e1_calls + 1, plan.every):
        e1_calls(console, plan.every)
        e1.append(Reading(console, done))
        note(f"{done:,} E1 calls: {e1[-1].resident_bytes / MEGABYTE:.2f} MB resident "
             f"({done / (time.monotonic() - started):.1f} calls/s)")
    return sip, e1


class LogCost(collections.namedtuple("LogCost", "batched alone at_cap kept load")):
    """The console's memory rows on one platform: (console, bare log) bytes
    a line in batches and one at a time; (console, bare log) MB of a window
    at its cap of kept lines, or None from a bench without that row."""


def memory_row(lines, start, unit):
    """The (console, baseline) figures of the row that starts so."""
    for line in lines:
        if line.startswith(start):
            figures = tuple(float(value) for value in re.findall(rf"([0-9.]+) {unit}", line))
            if len(figures) == 2:
                return figures, line
    return None, None


def log_cost_rows(console_bench, quick):
    """The memory rows of the console's benchmarks on each platform, by name."""
    platforms = {
        "offscreen": ([], dict(os.environ, QT_QPA_PLATFORM="offscreen")),
        "xcb": (["-platform", "xcb"], inaccessible(os.environ)),
        "xcb + accessibility": (["-platform", "xcb"], accessible(os.environ)),
    }
    rows = {}
    for name, (arguments, environment) in platforms.items():
        note(f"the log's cost per line on {name}")
        run = subprocess.run([console_bench, "--only", "memory", *(["--quick"] if quick else []), *arguments],
                             env=environment, capture_output=True, text=True, timeout=CONSOLE_BENCH_TIMEOUT_S)
        lines = run.stdout.splitlines()
        batched, _ = memory_row(lines, "| Resident memory per line after", "bytes")
        alone, _ = memory_row(lines, "| Resident memory per line added alone", "bytes")
        at_cap, cap_line = memory_row(lines, "| Resident memory at the cap", "MB")
        if batched is None or alone is None:
            raise RuntimeError(f"the console's memory benchmark on {name} printed:\n{run.stdout}{run.stderr}")
        kept = int(re.search(r"([0-9]+) kept", cap_line).group(1)) if cap_line else None
        rows[name] = LogCost(batched, alone, at_cap, kept, load_average())
    return rows


# --- Checks ---------------------------------------------------------------------

def count_call_lines(log_dir):
    """How often each of a call's lines is in the status files, all of them."""
    counts = dict.fromkeys(CALL_LINES, 0)
    files = sorted(glob.glob(os.path.join(log_dir, "status-*.log")))
    for path in files:
        with open(path, encoding="utf-8") as day:
            for line in day:
                for text in CALL_LINES:
                    if line.endswith(f" - {text}\n"):
                        counts[text] += 1
    return counts, files


def check_status_files(log_dir, calls):
    """Every call's three lines are in the files; the writer's thread may
    still be on the last ones."""
    deadline = time.monotonic() + TIMEOUT_S
    while True:
        counts, files = count_call_lines(log_dir)
        if all(count == calls for count in counts.values()):
            break
        if time.monotonic() > deadline or any(count > calls for count in counts.values()):
            raise RuntimeError(f"the status files hold {counts} for {calls:,} calls")
        time.sleep(0.5)
    names = ", ".join(os.path.basename(path) for path in files)
    return f"the status files ({names}): {', '.join(CALL_LINES)} {calls:,} times each"


# The columns the check reads, by the names of the file's header line.
CALL_RECORD_COLUMNS = ("atendimento", "porta", "status", "motivo", "encerrada_por", "direcao")


def read_call_records(path):
    """The records under the file's header line, which must name the columns
    the check reads."""
    with open(path, newline="", encoding="utf-8") as records:
        reader = csv.DictReader(records)
        rows = list(reader)
    missing = [column for column in CALL_RECORD_COLUMNS if column not in (reader.fieldnames or ())]
    if missing:
        raise RuntimeError(f"the call records' header {reader.fieldnames} lacks {missing}")
    return rows


def check_call_records(path, calls):
    """One line a SIP call, each come in and answered (200) on a SIP line and
    hung up by its caller, with why it ended."""
    deadline = time.monotonic() + TIMEOUT_S
    while True:
        records = read_call_records(path) if os.path.exists(path) else []
        if len(records) >= calls or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    if len(records) != calls:
        raise RuntimeError(f"the call records hold {len(records):,} lines for {calls:,} SIP calls")
    wrong = [record for record in records
             if not record["atendimento"] or record["status"] != "200" or record["encerrada_por"] != "chamador"
             or not record["motivo"] or not 1 <= int(record["porta"] or 0) <= SIP_LINES
             or record["direcao"] != "entrada"]
    if wrong:
        raise RuntimeError(f"the call records: {len(wrong):,} of {calls:,} lines not an incoming call answered on a "
                           f"SIP line and ended by its caller, the first {wrong[0]}")
    reasons = collections.Counter(record["motivo"] for record in records)
    return (f"the call records: {calls:,} lines after the header, every call incoming (entrada), answered (200) "
            f"on a SIP line and ended by its caller, "
            f"why in motivo ({', '.join(f'{why!r} {count:,}' for why, count in reasons.items())})")


def check_window(lines, cap):
    """The window holds its cap, the newest lines last."""
    if len(lines) != cap or not lines[-1].endswith(" - E1 Fim da Chamada"):
        raise RuntimeError(f"the window holds {len(lines):,} lines (cap {cap:,}), the last {lines[-1:]!r}")
    return f"the window: {len(lines):,} lines, its cap, the last call's last"


# --- Report ---------------------------------------------------------------------

def print_readings(sip, e1, plan):
    print("| readings | log lines | resident memory | heap in use | of it in blocks under 64 KiB | blocks in use "
          "| load average |")
    print("|---|---|---|---|---|---|---|")
    for reading in sip:
        when = f"{TRANSACTIONS_EXPIRE_S} s later" if reading.settled and reading.calls else "at once"
        name = "before the first call" if reading.calls == 0 else f"{reading.calls:,} SIP calls, {when}"
        print(f"| {name} | {LINES_PER_CALL * reading.calls:,} | {reading.shown()} | {reading.load:.2f} |")
    for reading in e1[1:]:
        print(f"| then {reading.calls:,} E1 calls | {LINES_PER_CALL * (plan.sip_calls + reading.calls):,} "
              f"| {reading.shown()} | {reading.load:.2f} |")


def slopes_of(sip, e1, trace, plan):
    at_once = [reading for reading in sip if reading.calls >= plan.slope_from and not reading.settled]
    settled = [reading for reading in sip if reading.calls >= plan.slope_from and reading.settled]
    span = f"{plan.slope_from:,} to {plan.sip_calls:,}"
    slopes = {}
    # Filling, from the first reading that holds as many transactions as the
    # later ones; none when the window is full by then.
    steady = TRANSACTIONS_EXPIRE_S * CALLS_PER_SECOND
    filling = [reading for reading in sip
               if not reading.settled and reading.calls >= steady and LINES_PER_CALL * reading.calls <= plan.cap()]
    if len(filling) >= 2:
        slopes["filling"] = Slopes.over(f"SIP calls {filling[0].calls:,} to {filling[-1].calls:,}, the window "
                                        "filling", filling)
    slopes["sip"] = Slopes.over(f"SIP calls {span}, read at once (the figure)", at_once)
    if len(settled) >= 2:
        slopes["settled"] = Slopes.over(f"SIP calls {span}, read {TRANSACTIONS_EXPIRE_S} s after the last call",
                                        settled)
    slopes["e1"] = Slopes.over(f"E1 calls 0 to {plan.e1_calls:,} after them (baseline: the same lines, no SIP)", e1)
    slopes["beyond"] = slopes["sip"].minus("SIP calls beyond the same lines' (SIP - E1)", slopes["e1"])
    slopes["trace"] = trace.per_thousand_calls()
    slopes["untraced"] = slopes["sip"].minus("SIP calls less their call trace's lines", slopes["trace"])
    return slopes


def print_slopes(slopes):
    print("| growth per 1,000 calls (3,000 log lines), least squares | resident memory | heap in use "
          "| of it in blocks under 64 KiB | blocks in use |")
    print("|---|---|---|---|---|")
    for slope in slopes.values():
        print(slope.row())
    ratios = " | ".join(f"{slopes['sip'].per_thousand[measure] / slopes['e1'].per_thousand[measure]:.2f}"
                        if slopes["e1"].per_thousand[measure] else "" for measure in MEASURES)
    print(f"| SIP / E1 | {ratios} |")


def print_log_cost_table(rows):
    offscreen = rows["offscreen"]
    print("| the log's cost per line | in batches of 1,000 | / offscreen | one at a time | / offscreen "
          "| bare log: batches / one at a time | the window at its cap: console / bare log | load average |")
    print("|---|---|---|---|---|---|---|---|")
    for name, row in rows.items():
        at_cap = f"{row.at_cap[0]:.2f} MB / {row.at_cap[1]:.2f} MB ({row.kept:,} lines)" if row.at_cap else ""
        print(f"| {name} | {row.batched[0]:.0f} B | {row.batched[0] / offscreen.batched[0]:.2f} "
              f"| {row.alone[0]:.0f} B | {row.alone[0] / offscreen.alone[0]:.2f} "
              f"| {row.batched[1]:.0f} B / {row.alone[1]:.0f} B | {at_cap} | {row.load:.2f} |")


def print_window_at_cap(sip, trace, rows, plan):
    """What a full window holds, two ways: the readings, and the log's cost
    per line."""
    cap = plan.cap()
    before = sip[0]
    full = next(reading for reading in sip if reading.settled and LINES_PER_CALL * reading.calls >= cap)
    trace_share = trace.freed["heap_bytes"] / trace.lines * trace.lines_a_call * full.calls
    platform = rows["xcb + accessibility"]
    per_line = platform.alone[0]
    print(f"| the window at its cap, {cap:,} lines | resident memory | heap in use |")
    print("|---|---|---|")
    print(f"| after {full.calls:,} SIP calls ({TRANSACTIONS_EXPIRE_S} s later) - before the first call "
          f"| {(full.resident_bytes - before.resident_bytes) / MEGABYTE:.2f} MB "
          f"| {(full.heap_bytes - before.heap_bytes) / MEGABYTE:.2f} MB |")
    print(f"| the same less the call trace's lines by then | "
          f"| {(full.heap_bytes - before.heap_bytes - trace_share) / MEGABYTE:.2f} MB |")
    print(f"| the log's cost per line, one at a time on xcb + accessibility ({per_line:.0f} B) x {cap:,} "
          f"| {per_line * cap / MEGABYTE:.2f} MB | |")
    if platform.at_cap:
        scale = "" if platform.kept == cap else f" x {cap:,} / {platform.kept:,}"
        print(f"| the console's memory row at the cap on xcb + accessibility ({platform.kept:,} lines kept){scale} "
              f"| {platform.at_cap[0] * cap / platform.kept:.2f} MB | |")


def print_trace(trace):
    figures = " | ".join(shown(trace.freed[measure]) for measure, shown in MEASURES.items()
                         if measure != "resident_bytes")
    print("| the board's call trace at the end | lines | heap in use | of it in blocks under 64 KiB | blocks in use "
          "| heap a line |")
    print("|---|---|---|---|---|---|")
    print(f"| freed by tarvik-sim calls clear | {trace.lines:,} | {figures} "
          f"| {trace.freed['heap_bytes'] / trace.lines:.0f} B |")


def checked(check, *args):
    """What check found, in words, or what it missed, as a failure."""
    try:
        return check(*args), None
    except RuntimeError as failure:
        return None, str(failure)


def run(args, plan):
    """The soak and its checks: the readings, the call trace's cost, what
    the checks found and what they missed."""
    with tempfile.TemporaryDirectory(prefix="soak-") as work_dir:
        console = Console(os.path.abspath(args.bin_dir), os.path.abspath(args.heap_probe), work_dir,
                          plan.window_lines)
        try:
            console.start()
            trace_lines = len(console.sim("calls").splitlines())
            sip, e1 = soak(console, plan)
            calls = plan.sip_calls + plan.e1_calls
            checks = [checked(check_status_files, console.log_dir, calls),
                      checked(check_call_records, console.call_records, plan.sip_calls),
                      checked(check_window, console.window_lines_shown(), plan.cap())]
            trace = TraceCost(console, calls, trace_lines)
        finally:
            console.stop()
    return sip, e1, trace, checks


def report(sip, e1, trace, rows, plan):
    """The tables; the slope of resident memory, MB per 1,000 calls."""
    print_readings(sip, e1, plan)
    print()
    slopes = slopes_of(sip, e1, trace, plan)
    print_slopes(slopes)
    print()
    print_trace(trace)
    print()
    print_window_at_cap(sip, trace, rows, plan)
    print()
    print_log_cost_table(rows)
    print()
    return tuple(slopes[kind].per_thousand["resident_bytes"] / MEGABYTE for kind in ("sip", "e1"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin_dir")
    parser.add_argument("console_bench")
    parser.add_argument("heap_probe")
    parser.add_argument("--quick", action="store_true",
                        help=f"{QUICK.sip_calls:,} SIP and {QUICK.e1_calls:,} E1 calls, the window capped at "
                             f"{QUICK.window_lines:,} lines")
    args = parser.parse_args()
    rerun_in_private_session()
    sip_load.raise_descriptor_limit()
    plan = QUICK if args.quick else FULL
    started = time.monotonic()
    x_server = start_x_server()
    try:
        start_accessibility_bus()
        try:
            # First, so that nothing the soak leaves on the X server can change them.
            rows = log_cost_rows(args.console_bench, args.quick)
            sip, e1, trace, checks = run(args, plan)
        except (RuntimeError, subprocess.CalledProcessError, subprocess.TimeoutExpired) as failure:
            print(f"Target MISSED: {failure} ({time.monotonic() - started:.0f} s in all)")
            return 1
    finally:
        x_server.terminate()
    slope, baseline = report(sip, e1, trace, rows, plan)
    found = [words for words, _ in checks if words]
    missed = [failure for _, failure in checks if failure]
    print("Checked: " + "; ".join(found) + "." if found else "Checked: nothing held.")
    for failure in missed:
        print(f"Check MISSED: {failure}.")
    if args.quick:
        met = slope <= QUICK_TARGET_RATIO * max(baseline, 0.0) and not missed
        target = f"at most {QUICK_TARGET_RATIO} times the E1 calls' growth"
    else:
        met = slope <= TARGET_MB_PER_THOUSAND and not missed
        target = f"at most {TARGET_MB_PER_THOUSAND} MB"
    print(f"Target: resident memory grows {target} per 1,000 SIP calls after the first "
          f"{plan.slope_from:,}, and every check holds: {'MET' if met else 'MISSED'} ({slope:.3f} MB; the E1 calls' "
          f"{baseline:.3f} MB). {time.monotonic() - started:.0f} s in all.")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
