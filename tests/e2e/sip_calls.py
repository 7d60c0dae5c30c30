#!/usr/bin/python3
"""Real SIP calls through the real console, checked as the operator sees them.

    sip_calls.py CONSOLE_PID BIN_DIR WORK_DIR

Run by sip_calls_test.sh inside its X server and D-Bus session, with the
console's window up and TARVIK_SIM_SOCKET set. The board has one card of two
SIP lines. Headless baresip callers ring them and the console answers; the
operator puts both lines in a room, enables and disables them, and deletes
the room. Callers that may not reach a line are refused.
"""
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sip"))
import atspi_driver  # noqa: E402
from baresip_caller import Caller, before_end, free_port, free_ports, loudness, make_tone, share_of  # noqa: E402

TIME_STAMP = r"^<[0-9]{2}:[0-9]{2}:[0-9]{2}> - "
TIMEOUT = 30
LINES = 2
TONE_A = 1000
TONE_B = 440
# How long each stretch of audio to be measured lasts, and what is cut off
# each of its edges: the moments that bound it are known to within an AT-SPI
# call and a packet's trip, far less than the margin.
HOLD = 3.0
MARGIN = 0.5


def step(text):
    print(f"--- {text}", flush=True)


def check(condition, problem):
    if not condition:
        raise AssertionError(problem)


class Window:
    """The console's window, driven through AT-SPI as atspi_driver.py does."""

    def __init__(self, pid):
        self.console = atspi_driver.Console(pid, TIMEOUT)

    def press(self, name):
        atspi_driver.press_button(self.console, ["push button", name])

    def type_text(self, name, text):
        atspi_driver.set_text(self.console, ["text", name, text])

    def select_port(self, port):
        atspi_driver.select(self.console, ["list", "lstPortas", str(port)])

    def expect_log(self, pattern):
        """The first log line that matches the pattern after its time stamp."""
        return atspi_driver.wait_line(self.console, ["text", "memStatus", TIME_STAMP + pattern])

    def log_lines(self, text):
        """The log's lines that hold the text, in order."""
        return [line for line in atspi_driver.text(self.console, ["text", "memStatus"]).splitlines() if text in line]


class Board:
    """The simulated board's configuration file and its tarvik-sim client."""

    def __init__(self, bin_dir, work_dir):
        self.sip_port = free_port()
        self.rtp_first = free_ports(2 * LINES)
        self.config_path = os.path.join(work_dir, "tarvik.conf")
        self.sim_path = os.path.join(bin_dir, "tarvik-sim")

    def write_config(self):
        with open(self.config_path, "w") as config:
            config.write("\n".join([
                "cards = 1",
                f"ports_per_card = {LINES}",
                "card.1.type = sip",
                "pickup_delay_ms = 10",
                f"sip.listen = 127.0.0.1:{self.sip_port}",
                f"sip.rtp_ports = {self.rtp_first}-{self.rtp_first + 2 * LINES - 1}",
                "sip.allow = 127.0.0.1/32",
                "sip.codecs = PCMA, PCMU",
                "",
            ]))

    def uri(self, port):
        return f"sip:{port}@127.0.0.1:{self.sip_port}"

    def sim(self, *args):
        return subprocess.run([self.sim_path, *args], check=True, capture_output=True, text=True).stdout


class Timeline:
    """When things happened, by the wall clock."""

    def __init__(self):
        self.moments = {}

    def mark(self, name):
        self.moments[name] = time.monotonic()

    def __getitem__(self, name):
        return self.moments[name]


def heard_between(caller, timeline, first, last, end):
    """What the caller heard from moment first to moment last, less MARGIN at each edge.

    baresip's sndfile writes one file per call as packets are decoded, and the
    board sends one every 20 ms from the answer on, silence included: the file
    keeps step with the wall clock. Its start (the first packet) is not known
    here, but it ends with the call, so the stretch is counted back from the
    end, taken as moment end, just before the call was ended."""
    return before_end(caller.recording(), timeline[end] - timeline[first] - MARGIN,
                      timeline[end] - timeline[last] + MARGIN)


def start_board(window, board):
    step("start the driver on a board of SIP lines")
    board.write_config()
    window.type_text("txtFirmware", board.config_path)
    window.press("Inicializa Tarvik")
    window.expect_log(rf"Canais disponiveis: {LINES}$")


def make_tones(work_dir):
    """hertz -> a WAV of that tone, as the callers play it."""
    tones = {}
    for hertz in (TONE_A, TONE_B):
        tones[hertz] = os.path.join(work_dir, f"tone{hertz}.wav")
        make_tone(tones[hertz], hertz)
    return tones


def start_caller(callers, name, tone, host="127.0.0.1"):
    caller = Caller(name, tone, host)
    callers.append(caller)
    return caller.start()


def call_answered(window, board, caller, port):
    step(f"{caller.name} rings port {port}; the console answers")
    caller.dial(board.uri(port))
    window.expect_log(rf"\(Porta {port}\) - Ring$")
    window.expect_log(rf"\(Porta {port}\) - Atendeu$")
    caller.wait_event("CALL_ESTABLISHED")
    # Answered at the first ring: a second one would only find the line off
    # the hook, and the console's second pickup would fail.
    shown = [line.rsplit(" - ", 1)[1] for line in window.log_lines(f"(Porta {port}) - ")]
    check(shown == ["Ring", "Atendeu"], f"the log shows {shown} for port {port}, expected one ring, answered")


def calls_refused(board, busy_caller, stranger):
    step("a missing port, a busy one and a stranger are refused")
    board.sim("calls", "clear")
    refusals = [(busy_caller, 7, 404), (busy_caller, 1, 486), (stranger, 1, 403)]
    for caller, port, status in refusals:
        caller.dial(board.uri(port))
        closed = caller.wait_event("CALL_CLOSED")
        check(str(status) in closed.get("param", ""), f"{caller.name} calling port {port} got {closed}, "
              f"expected {status}")
    traced = [line for line in board.sim("calls").splitlines() if line.startswith("SIP ")]
    expected = [
        f"SIP INVITE 7@127.0.0.1 from {busy_caller.name}@127.0.0.1 = 404 (\"7\" não é uma porta SIP desta placa)",
        f"SIP INVITE 1@127.0.0.1 from {busy_caller.name}@127.0.0.1 = 486 (a porta 1 já tem uma chamada)",
        "SIP INVITE 1@127.0.0.1 from 127.0.0.2 = 403 (127.0.0.2 fora de sip.allow)",
    ]
    check(traced == expected, f"tarvik-sim calls shows the refusals {traced}, expected {expected}")
    counted = json.loads(board.sim("state"))["sip"]["refusals"]
    check(counted == {"403": 1, "404": 1, "486": 1}, f"tarvik-sim state counts the refusals {counted}")


def room_of_both(window, timeline):
    step("a room with ports 1 and 2, both enabled")
    window.press("Cria Recurso (sala) de Conferência")
    handle = window.expect_log(r"Criou sala com handle [0-9]+$").rsplit(" ", 1)[1]
    for port in (1, 2):
        window.press("Inserir >>")
        window.expect_log(rf"Adicionou porta {port} no recurso {handle}$")
    for port in (1, 2):
        window.select_port(port)
        window.press("Habilita Porta")
        window.expect_log(rf"Porta {port} Habilitada$")
    timeline.mark("both enabled")
    return handle


def disable_b(window, timeline):
    step("B is disabled")
    time.sleep(HOLD)
    timeline.mark("disabling")
    window.select_port(2)
    window.press("Desabilita Porta")
    window.expect_log(r"Porta 2 desabilitada$")
    timeline.mark("disabled")


def digits_of_a(window, a):
    step("A sends 159#")
    a.send_digits("159#")
    for digit in "159#":
        window.expect_log(rf"\(Porta 1\) - Digito {re.escape(digit)}$")
    shown = "".join(line[-1] for line in window.log_lines("(Porta 1) - Digito "))
    check(shown == "159#", f"the log shows the digits {shown!r} for port 1, expected '159#' once each")


def a_hangs_up(window, a, timeline):
    step("A hangs up")
    time.sleep(max(timeline["disabled"] + HOLD - time.monotonic(), 0))
    timeline.mark("A hangs up")
    a.hangup()
    window.expect_log(r"\(Porta 1\) - E1 Fim da Chamada$")
    a.wait_event("CALL_CLOSED")


def room_deleted(window, b, handle, timeline):
    step("deleting the room hangs up B")
    timeline.mark("room deleted")
    window.press("Exclui Recurso (sala) de Conferência")
    window.expect_log(rf"Excluiu sala com handle {handle}$")
    b.wait_event("CALL_CLOSED")


def check_tones(a, b, timeline):
    step("each heard the other's tone, not its own; A heard silence once B was disabled")
    a_heard, rate = heard_between(a, timeline, "both enabled", "disabling", "A hangs up")
    b_heard, _ = heard_between(b, timeline, "both enabled", "disabling", "room deleted")
    a_after, _ = heard_between(a, timeline, "disabled", "A hangs up", "A hangs up")
    shares = {
        "A hears B": share_of(a_heard, rate, TONE_B),
        "A hears itself": share_of(a_heard, rate, TONE_A),
        "B hears A": share_of(b_heard, rate, TONE_A),
        "B hears itself": share_of(b_heard, rate, TONE_B),
    }
    check(shares["A hears B"] > 0.9 and shares["B hears A"] > 0.9, f"shares of the other's tone: {shares}")
    check(shares["A hears itself"] < 0.01 and shares["B hears itself"] < 0.01, f"shares of one's own tone: {shares}")
    check(loudness(a_after) < 0.01 * loudness(a_heard),
          f"A heard {loudness(a_after):.0f} RMS after B was disabled, {loudness(a_heard):.0f} before")


def check_log_clean(window):
    errors = window.log_lines("Erro")
    check(not errors, f"the log shows errors: {errors}")


def walk(window, board, callers, work_dir):
    start_board(window, board)
    tones = make_tones(work_dir)
    a = start_caller(callers, "a", tones[TONE_A])
    b = start_caller(callers, "b", tones[TONE_B])
    busy_caller = start_caller(callers, "c", tones[TONE_B])
    stranger = start_caller(callers, "s", tones[TONE_B], host="127.0.0.2")
    call_answered(window, board, a, 1)
    call_answered(window, board, b, 2)
    calls_refused(board, busy_caller, stranger)
    timeline = Timeline()
    handle = room_of_both(window, timeline)
    disable_b(window, timeline)
    digits_of_a(window, a)
    a_hangs_up(window, a, timeline)
    room_deleted(window, b, handle, timeline)
    check_tones(a, b, timeline)
    check_log_clean(window)


def main():
    pid, bin_dir, work_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    callers = []
    try:
        walk(Window(pid), Board(bin_dir, work_dir), callers, work_dir)
    finally:
        for caller in callers:
            caller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
