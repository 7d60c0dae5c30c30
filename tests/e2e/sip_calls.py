#!/usr/bin/python3
"""Real SIP calls through the real console, checked as the operator sees them.

    sip_calls.py CONSOLE_PID BIN_DIR WORK_DIR

Run by sip_calls_test.sh inside its X server and D-Bus session, with the
console's window up and TARVIK_SIM_SOCKET set. The board has one card of four
SIP lines. Headless baresip callers ring them and the console answers; the
operator puts two lines in a room, enables and disables them. Callers that may
not reach a line are refused. Then Linphone's linphonec, a SIP stack of its
own, calls twice: one call sends digits by SIP INFO, the other joins the room,
sends RFC 4733 digits, holds and resumes. Deleting the room ends the last call.
"""
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sip", "interop"))
import atspi_driver  # noqa: E402
import test_ports  # noqa: E402
from baresip_caller import Caller, before_end, loudness, make_tone, read_samples, share_of  # noqa: E402
from linphone_caller import LinphoneCaller  # noqa: E402

TIME_STAMP = r"^<[0-9]{2}:[0-9]{2}:[0-9]{2}> - "
TIMEOUT = 30
LINES = 4
TONE_A = 1000
TONE_B = 440
TONE_L = 2000
# B's call lasts the whole walk; its tone must not run out.
TONE_SECONDS = 120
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

    def room_of_both(self):
        """A new room with ports 1 and 2, both enabled; its handle."""
        self.press("Cria Recurso (sala) de Conferência")
        handle = self.expect_log(r"Criou sala com handle [0-9]+$").rsplit(" ", 1)[1]
        for port in (1, 2):
            self.press("Inserir >>")
            self.expect_log(rf"Adicionou porta {port} no recurso {handle}$")
        for port in (1, 2):
            self.select_port(port)
            self.press("Habilita Porta")
            self.expect_log(rf"Porta {port} Habilitada$")
        return handle

    def type_text(self, name, text):
        atspi_driver.set_text(self.console, ["text", name, text])

    def select_port(self, port):
        atspi_driver.select(self.console, ["list", "Lista", str(port)])

    def log(self):
        return atspi_driver.text(self.console, ["text", "Log de Status"])

    def expect_log(self, pattern, times=1):
        """The times-th log line that matches the pattern after its time stamp."""
        regex = re.compile(TIME_STAMP + pattern)

        def matching_line():
            found = [line for line in self.log().splitlines() if regex.search(line)]
            return found[times - 1] if len(found) >= times else None

        try:
            return atspi_driver.retry(TIMEOUT, matching_line, f"log line {times} matching {pattern!r}")
        except atspi_driver.DriverError as error:
            raise AssertionError(f"{error}\n--- the log ---\n{self.log()}") from None

    def log_lines(self, text):
        """The log's lines that hold the text, in order."""
        return [line for line in self.log().splitlines() if text in line]


class Board:
    """The simulated board's configuration file and its tarvik-sim client."""

    def __init__(self, bin_dir, work_dir):
        self.sip_port = test_ports.take()
        self.rtp_first = test_ports.take(2 * LINES, even=True)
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

    def mark(self, name, moment=None):
        """Now, or the given time.monotonic() moment."""
        self.moments[name] = time.monotonic() if moment is None else moment

    def __getitem__(self, name):
        return self.moments[name]


def heard_between(caller, timeline, first, last, end):
    """What the caller heard from moment first to moment last, less MARGIN at
    each edge, counted back from the end of its recording, taken as moment
    end: just before the caller ended its call.

    baresip's sndfile and linphonec write what they hear as packets are
    decoded, and the board sends one every 20 ms from the answer on, silence
    included: a recording keeps step with the wall clock."""
    return before_end(caller.recording(), timeline[end] - timeline[first] - MARGIN,
                      timeline[end] - timeline[last] + MARGIN)


def heard_from_start(caller, timeline, first, last, start):
    """What the caller heard from moment first to moment last, less MARGIN at
    each edge, counted from the start of its recording, taken as moment start:
    when its call came up (the first packet follows at once).

    For a call the console ends, whose end is known only to within an AT-SPI
    click. linphonec records nothing while it holds the call: a stretch after
    a hold is counted back from the end (heard_between)."""
    samples, rate = read_samples(caller.recording())
    begin = int((timeline[first] - timeline[start] + MARGIN) * rate)
    end = int((timeline[last] - timeline[start] - MARGIN) * rate)
    check(end - begin >= rate // 10 and end <= len(samples),
          f"{caller.recording()} holds {len(samples) / rate:.1f} s: too short for {first} to {last}")
    return samples[begin:end], rate


def start_board(window, board):
    step("start the driver on a board of SIP lines")
    board.write_config()
    window.type_text("Caminho do arquivo de configuração", board.config_path)
    window.press("Inicializa Tarvik")
    window.expect_log(rf"Canais disponiveis: {LINES}$")


def make_tones(work_dir):
    """hertz -> a WAV of that tone, as the callers play it."""
    tones = {}
    for hertz in (TONE_A, TONE_B, TONE_L):
        tones[hertz] = os.path.join(work_dir, f"tone{hertz}.wav")
        make_tone(tones[hertz], hertz, TONE_SECONDS)
    return tones


def start_caller(callers, caller):
    """A baresip or linphonec caller, started; stopped at the end of the walk."""
    callers.append(caller)
    return caller.start()


def call_answered(window, board, caller, port):
    """When the caller's call came up, by time.monotonic()."""
    step(f"{caller.name} rings port {port}; the console answers")
    caller.dial(board.uri(port))
    # The caller first: a refusal shows there at once, with its reason.
    caller.wait_event("CALL_ESTABLISHED")
    came_up = time.monotonic()
    window.expect_log(rf"\(Porta {port}\) - Ring$")
    window.expect_log(rf"\(Porta {port}\) - Atendeu$")
    # Answered at the first ring: a second one would only find the line off
    # the hook, and the console's second pickup would fail.
    shown = [line.rsplit(" - ", 1)[1] for line in window.log_lines(f"(Porta {port}) - ")]
    check(shown == ["Ring", "Atendeu"], f"the log shows {shown} for port {port}, expected one ring, answered")
    return came_up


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
        f"SIP INVITE 7@127.0.0.1 from {busy_caller.name}@127.0.0.1 = 404 "
        "(\"7\" não é uma porta, um número ou um usuário registrado desta placa)",
        f"SIP INVITE 1@127.0.0.1 from {busy_caller.name}@127.0.0.1 = 486 (a porta 1 já tem uma chamada)",
        "SIP INVITE 1@127.0.0.1 from 127.0.0.2 = 403 (127.0.0.2 fora de sip.allow)",
    ]
    check(traced == expected, f"tarvik-sim calls shows the refusals {traced}, expected {expected}")
    counted = json.loads(board.sim("state"))["sip"]["refusals"]
    check(counted == {"403": 1, "404": 1, "486": 1}, f"tarvik-sim state counts the refusals {counted}")


def room_of_both(window, timeline):
    step("a room with ports 1 and 2, both enabled")
    handle = window.room_of_both()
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


def digits_arrive(window, caller, port, digits, how):
    """Distinct digits, so that each one's line is known to be its own."""
    step(f"{caller.name} sends {digits} by {how}")
    caller.send_digits(digits)
    for digit in digits:
        window.expect_log(rf"\(Porta {port}\) - Digito {re.escape(digit)}$")
    shown = "".join(line[-1] for line in window.log_lines(f"(Porta {port}) - Digito "))
    check(shown == digits, f"the log shows the digits {shown!r} for port {port}, expected {digits!r} once each")


def hangs_up(window, caller, port):
    step(f"{caller.name} hangs up")
    caller.hangup()
    window.expect_log(rf"\(Porta {port}\) - E1 Fim da Chamada$")
    caller.wait_event("CALL_CLOSED")


def a_hangs_up(window, a, timeline):
    time.sleep(max(timeline["disabled"] + HOLD - time.monotonic(), 0))
    timeline.mark("A hangs up")
    hangs_up(window, a, 1)


def linphone_joins_b(window, handle, timeline):
    step("port 3 joins the room; ports 3 and 2 enabled")
    # Ports 1 and 2 went in before: "Porta:" now shows 3.
    window.press("Inserir >>")
    window.expect_log(rf"Adicionou porta 3 no recurso {handle}$")
    window.select_port(3)
    window.press("Habilita Porta")
    window.expect_log(r"Porta 3 Habilitada$")
    window.select_port(2)
    window.press("Habilita Porta")
    window.expect_log(r"Porta 2 Habilitada$", times=2)
    timeline.mark("B and L enabled")


def linphone_holds_and_resumes(window, linphone, timeline):
    step(f"{linphone.name} holds the call, then resumes it")
    time.sleep(HOLD)
    timeline.mark("L holds")
    linphone.pause()
    timeline.mark("held")
    time.sleep(HOLD)
    timeline.mark("L resumes")
    linphone.resume()
    timeline.mark("resumed")


def linphone_hangs_up(window, linphone, timeline):
    time.sleep(max(timeline["resumed"] + HOLD - time.monotonic(), 0))
    timeline.mark("L hangs up")
    hangs_up(window, linphone, 3)


def room_deleted(window, b, handle):
    step("deleting the room hangs up B")
    window.press("Exclui Recurso (sala) de Conferência")
    window.expect_log(rf"Excluiu sala com handle {handle}$")
    b.wait_event("CALL_CLOSED")


def check_tones(a, b, timeline):
    step("each heard the other's tone, not its own; A heard silence once B was disabled")
    a_heard, rate = heard_between(a, timeline, "both enabled", "disabling", "A hangs up")
    b_heard, _ = heard_from_start(b, timeline, "both enabled", "disabling", "B up")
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


def check_linphone_tones(linphone, b, timeline):
    step("linphonec and B heard each other, not themselves; B heard nothing while linphonec held the call")
    b_before, rate = heard_from_start(b, timeline, "B and L enabled", "L holds", "B up")
    b_held, _ = heard_from_start(b, timeline, "held", "L resumes", "B up")
    b_after, _ = heard_from_start(b, timeline, "resumed", "L hangs up", "B up")
    l_before, _ = heard_from_start(linphone, timeline, "B and L enabled", "L holds", "L up")
    l_after, _ = heard_between(linphone, timeline, "resumed", "L hangs up", "L hangs up")
    heard = [  # what, its samples, the other's tone, one's own
        ("B before the hold", b_before, TONE_L, TONE_B),
        ("B after it", b_after, TONE_L, TONE_B),
        ("L before the hold", l_before, TONE_B, TONE_L),
        ("L after it", l_after, TONE_B, TONE_L),
    ]
    others = {what: share_of(samples, rate, other) for what, samples, other, _ in heard}
    own = {what: share_of(samples, rate, its_own) for what, samples, _, its_own in heard}
    check(all(share > 0.9 for share in others.values()), f"shares of the other's tone: {others}")
    check(all(share < 0.01 for share in own.values()), f"shares of one's own tone: {own}")
    check(loudness(b_held) < 0.01 * loudness(b_before),
          f"B heard {loudness(b_held):.0f} RMS ({share_of(b_held, rate, TONE_L):.0%} of it L's tone) while "
          f"L held the call, {loudness(b_before):.0f} before")


def check_log_clean(window):
    errors = window.log_lines("Erro")
    check(not errors, f"the log shows errors: {errors}")


def walk(window, board, callers, work_dir):
    start_board(window, board)
    tones = make_tones(work_dir)
    a = start_caller(callers, Caller("a", tones[TONE_A]))
    b = start_caller(callers, Caller("b", tones[TONE_B]))
    busy_caller = start_caller(callers, Caller("c", tones[TONE_B]))
    stranger = start_caller(callers, Caller("s", tones[TONE_B], host="127.0.0.2"))
    linphone = start_caller(callers, LinphoneCaller("linphone", tones[TONE_L]))
    informer = start_caller(callers, LinphoneCaller("linphone-info", tones[TONE_L], digits="info"))
    timeline = Timeline()
    call_answered(window, board, a, 1)
    timeline.mark("B up", call_answered(window, board, b, 2))
    calls_refused(board, busy_caller, stranger)
    handle = room_of_both(window, timeline)
    disable_b(window, timeline)
    digits_arrive(window, a, 1, "159#", "RFC 4733")
    a_hangs_up(window, a, timeline)
    call_answered(window, board, informer, 4)
    digits_arrive(window, informer, 4, "80#", "SIP INFO")
    hangs_up(window, informer, 4)
    timeline.mark("L up", call_answered(window, board, linphone, 3))
    digits_arrive(window, linphone, 3, "26*", "RFC 4733")
    linphone_joins_b(window, handle, timeline)
    linphone_holds_and_resumes(window, linphone, timeline)
    linphone_hangs_up(window, linphone, timeline)
    room_deleted(window, b, handle)
    check_tones(a, b, timeline)
    check_linphone_tones(linphone, b, timeline)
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
