#!/usr/bin/python3
"""Calls out of a SIP port, checked as the operator sees them.

    sip_dial_out.py CONSOLE_PID BIN_DIR WORK_DIR

Run by sip_dial_out_test.sh inside its X server and D-Bus session. The board
has one card of four SIP lines. tarvik-sim dials a baresip callee from port 1:
the console sees no ring, the seizure, then the answer; a baresip caller rings
port 2, and the two hear each other in a room. SIPp callees on port 3 refuse
with 486 and 404, each ending the attempt with its E1 state, the port free and
the call record's reason; another sends 183 with SDP before its 200 OK.
Destinations the board cannot dial are refused by tarvik-sim itself.
"""
import csv
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sip", "interop"))
import sip_calls  # noqa: E402
import test_ports  # noqa: E402
from baresip_caller import Caller, make_tone, share_of  # noqa: E402
from sip_calls import HOLD, TONE_A, TONE_B, Timeline, check, heard_between, step  # noqa: E402

DATA = os.path.join(HERE, "..", "sip", "data")
WAIT_SECONDS = "20"


class DialBoard(sip_calls.Board):
    """The walk's board, keeping call records."""

    def __init__(self, bin_dir, work_dir):
        super().__init__(bin_dir, work_dir)
        self.cdr_path = os.path.join(work_dir, "calls.csv")

    def write_config(self):
        super().write_config()
        with open(self.config_path, "a") as config:
            config.write(f"sip.cdr = {self.cdr_path}\n")

    def refused(self, *args):
        """tarvik-sim's exit status and what it wrote to standard error."""
        done = subprocess.run([self.sim_path, *args], capture_output=True, text=True)
        return done.returncode, done.stderr

    def port_state(self, port):
        return json.loads(self.sim("state"))["ports"][port - 1]

    def records_out(self, count):
        """The first count records of calls out, once written."""
        deadline = time.monotonic() + sip_calls.TIMEOUT
        while True:
            rows = []
            if os.path.exists(self.cdr_path):
                with open(self.cdr_path, newline="") as records:
                    rows = [row for row in csv.DictReader(records) if row["direcao"] == "saida"]
            if len(rows) >= count:
                return rows[:count]
            check(time.monotonic() < deadline, f"{len(rows)} records of calls out in {self.cdr_path}, expected "
                  f"{count}")
            time.sleep(0.1)


class SippCallee:
    """SIPp answering one INVITE with a scenario of tests/sip/data, its
    [status] written in first."""

    def __init__(self, scenario, work_dir, status=""):
        self.sip_port = test_ports.take()
        self.log = os.path.join(work_dir, f"sipp-{self.sip_port}.log")
        written = os.path.join(work_dir, f"sipp-{self.sip_port}.xml")
        with open(os.path.join(DATA, scenario)) as template, open(written, "w") as copy:
            copy.write(template.read().replace("[status]", status))
        arguments = ["sipp", "-sf", written, "-i", "127.0.0.1", "-p", str(self.sip_port),
                     "-mp", str(test_ports.take(4, even=True)), "-m", "1", "-trace_msg", "-message_file", self.log,
                     "-nostdin", "-timeout", "30s", "-timeout_error"]
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def uri(self):
        return f"sip:callee@127.0.0.1:{self.sip_port}"

    def finished(self):
        status = self.process.wait(30)
        check(status == 0, f"SIPp ended with {status}; see {self.log}")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def shown_for(window, port):
    return [line.rsplit(" - ", 1)[1] for line in window.log_lines(f"(Porta {port}) - ")]


def refused_destinations(board):
    step("destinations the board cannot dial are refused, with why")
    cases = [  # arguments, what the reason says
        (["dial", "1", "ramal-7"], "não é um número"),
        (["dial", "1", "5551234"], "não se registra"),
        (["dial", "1", "sip:x@127.0.0.1?Subject=oi"], "caracteres que ela não pode ter"),
        (["dial", "9", "sip:x@127.0.0.1"], "a porta 9 não existe"),
    ]
    for arguments, reason in cases:
        status, said = board.refused(*arguments)
        check(status == 1 and reason in said, f"tarvik-sim {' '.join(arguments)} gave {status}, {said!r}; "
              f"expected 1 and {reason!r}")
    check(board.port_state(1)["line"] == "idle", "a refused dial left port 1 busy")


def callee_answers(window, board, callee):
    step("port 1 dials the baresip callee, which answers")
    board.sim("dial", "1", f"sip:callee@127.0.0.1:{callee.sip_port}")
    callee.wait_event("CALL_ESTABLISHED")
    came_up = time.monotonic()
    said = board.sim("wait", "1", "answered", WAIT_SECONDS)
    check("porta 1: atendida" in said, f"tarvik-sim wait said {said!r}")
    window.expect_log(r"\(Porta 1\) - Atendeu$")
    shown = shown_for(window, 1)
    check(shown[0] == "E1 Ocupação" and shown[-1] == "Atendeu" and "Ring" not in shown,
          f"the log shows {shown} for port 1, expected the seizure, no ring, then the answer")
    status, said = board.refused("dial", "1", "sip:x@127.0.0.1")
    check(status == 1 and "não está livre" in said, f"a second dial on port 1 gave {status}, {said!r}")
    return came_up


def caller_rings(window, board, caller):
    step("a baresip caller rings port 2; the console answers")
    caller.dial(board.uri(2))
    caller.wait_event("CALL_ESTABLISHED")
    window.expect_log(r"\(Porta 2\) - Atendeu$")


def both_hear_each_other(window, board, callee, caller, timeline):
    step("ports 1 and 2 in a room: the callee and the caller hear each other")
    window.room_of_both()
    timeline.mark("both enabled")
    time.sleep(HOLD)
    timeline.mark("A hangs up")
    caller.hangup()
    window.expect_log(r"\(Porta 2\) - E1 Fim da Chamada$")
    caller.wait_event("CALL_CLOSED")
    timeline.mark("callee ends")
    board.sim("hangup", "1")
    callee.wait_event("CALL_CLOSED")
    window.expect_log(r"\(Porta 1\) - E1 Fim da Chamada$")
    said = board.sim("wait", "1", "ended", WAIT_SECONDS)
    check("porta 1: a chamada terminou" in said, f"tarvik-sim wait said {said!r}")
    caller_heard, rate = heard_between(caller, timeline, "both enabled", "A hangs up", "A hangs up")
    callee_heard, _ = heard_between(callee, timeline, "both enabled", "A hangs up", "callee ends")
    shares = {
        "the caller hears the callee": share_of(caller_heard, rate, TONE_B),
        "the callee hears the caller": share_of(callee_heard, rate, TONE_A),
        "the caller hears itself": share_of(caller_heard, rate, TONE_A),
        "the callee hears itself": share_of(callee_heard, rate, TONE_B),
    }
    check(shares["the caller hears the callee"] > 0.9 and shares["the callee hears the caller"] > 0.9,
          f"shares of the other's tone: {shares}")
    check(shares["the caller hears itself"] < 0.01 and shares["the callee hears itself"] < 0.01,
          f"shares of one's own tone: {shares}")


def refusals_end_the_attempt(window, board, work_dir, sipp):
    cases = [  # status, how tarvik-sim waits, the E1 state shown, the reason
        ("486", "ended", "E1 Não completada", "o destino está ocupado (486)"),
        ("404", "answered", "E1 Não disponível", "o número não existe (404)"),
    ]
    for attempt, (status, waited, e1_state, reason) in enumerate(cases, start=1):
        step(f"port 3 dials a SIPp callee that answers {status}")
        callee = SippCallee("sipp-uas-refuses.xml", work_dir, status)
        sipp.append(callee)
        board.sim("calls", "clear")
        board.sim("dial", "3", callee.uri())
        outcome, said = board.refused("wait", "3", waited, WAIT_SECONDS)
        check(outcome == (0 if waited == "ended" else 1), f"tarvik-sim wait 3 {waited} gave {outcome}, {said!r}")
        callee.finished()
        window.expect_log(rf"\(Porta 3\) - {e1_state}$")
        window.expect_log(r"\(Porta 3\) - E1 Fim da Chamada$", times=attempt)
        shown = shown_for(window, 3)[-3:]
        check(shown == ["E1 Ocupação", e1_state, "E1 Fim da Chamada"],
              f"the log shows {shown} for port 3, expected the seizure, {e1_state}, the end of the call")
        check(board.port_state(3)["line"] == "idle", f"port 3 is not free after the {status}")
        traced = [line for line in board.sim("calls").splitlines() if line.startswith("SIP port 3 call out ended")]
        check(traced == [f"SIP port 3 call out ended ({reason})"], f"tarvik-sim calls shows {traced}")
        record = board.records_out(attempt + 1)[attempt]
        check(record["status"] == status and record["motivo"] == reason,
              f"the call record says {record['status']} {record['motivo']!r}, expected {status} {reason!r}")


def early_media_then_answer(window, board, work_dir, sipp):
    step("port 3 dials a SIPp callee that sends 183 with SDP, then answers")
    callee = SippCallee("sipp-uas-early-media.xml", work_dir)
    sipp.append(callee)
    before = len(shown_for(window, 3))
    board.sim("dial", "3", callee.uri())
    said = board.sim("wait", "3", "answered", WAIT_SECONDS)
    check("porta 3: atendida" in said, f"tarvik-sim wait said {said!r}")
    window.expect_log(r"\(Porta 3\) - Atendeu$")
    shown = shown_for(window, 3)[before:]
    check(shown == ["E1 Ocupação", "E1 Número Recebido", "Atendeu"],
          f"the log shows {shown} for port 3, expected the seizure, the number received, the answer")
    board.sim("hangup", "3")
    callee.finished()
    check(board.port_state(3)["line"] == "idle", "port 3 is not free after its hang-up")


def walk(window, board, work_dir, callers, sipp):
    sip_calls.start_board(window, board)
    tone_a, tone_b = (os.path.join(work_dir, f"tone{hertz}.wav") for hertz in (TONE_A, TONE_B))
    make_tone(tone_a, TONE_A, 60)
    make_tone(tone_b, TONE_B, 60)
    callee = sip_calls.start_caller(callers, Caller(
        "callee", tone_b, account="<sip:callee@127.0.0.1>;regint=0;answermode=auto;audio_codecs=PCMA,PCMU"))
    caller = sip_calls.start_caller(callers, Caller("a", tone_a))
    timeline = Timeline()
    refused_destinations(board)
    callee_answers(window, board, callee)
    caller_rings(window, board, caller)
    both_hear_each_other(window, board, callee, caller, timeline)
    refusals_end_the_attempt(window, board, work_dir, sipp)
    early_media_then_answer(window, board, work_dir, sipp)
    sip_calls.check_log_clean(window)


def main():
    pid, bin_dir, work_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    callers, sipp = [], []
    try:
        walk(sip_calls.Window(pid), DialBoard(bin_dir, work_dir), work_dir, callers, sipp)
    finally:
        for process in callers + sipp:
            process.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
