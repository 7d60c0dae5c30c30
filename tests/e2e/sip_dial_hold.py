#!/usr/bin/python3
"""A call out that the far end holds and resumes, with session timers that
we refresh, checked through the real console.

    sip_dial_hold.py CONSOLE_PID BIN_DIR WORK_DIR

Run by sip_dial_hold_test.sh inside its X server and D-Bus session. Port 1
dials a SIPp callee that answers with Session-Expires: 90;refresher=uac (the
shortest interval the board takes, we the refresher), holds the call with a
re-INVITE (a=sendonly), resumes it (a=sendrecv), waits for our refresh and
hangs up. Our answers, the port's direction on hold and after, our refresh
(a re-INVITE in the call's dialog, before the session expires; it carries no
Session-Expires yet) and the port free at the end are checked from SIPp's
message log, tarvik-sim state and the window's log.
"""
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sip", "interop"))
import sip_calls  # noqa: E402
import test_ports  # noqa: E402
from sip_calls import check, step  # noqa: E402
from sip_dial_out import DATA, WAIT_SECONDS, SippCallee, shown_for  # noqa: E402

PORT = 1
SESSION_SECONDS = 90  # MinSessionSeconds: the shortest interval the board takes
# SIPp runs through the hold (10 s) and our refresh, due half an interval
# after the resume refreshed the session; its whole run gets twice that.
SIPP_TIMEOUT_SECONDS = 180


class HoldBoard(sip_calls.Board):
    def write_config(self):
        super().write_config()
        with open(self.config_path, "a") as config:
            config.write("\n".join([
                # A keep-alive would reach SIPp as a request its scenario does not expect.
                "sip.keepalive = 0",
                # SIPp sends no RTP: the call must not end for silence before the refresh.
                "sip.media_timeout = 0",
                "",
            ]))

    def line_state(self):
        return json.loads(self.sim("state"))["sip"]["lines"][PORT - 1]

    def wait_direction(self, direction):
        """The line's state once our direction is that one, or the time is up."""
        deadline = time.monotonic() + sip_calls.TIMEOUT
        line = self.line_state()
        while line["direction"] != direction and time.monotonic() < deadline:
            time.sleep(0.1)
            line = self.line_state()
        return line


class HoldingCallee(SippCallee):
    """SippCallee on sipp-uas-holds-and-refreshes.xml, with time for the refresh."""

    def __init__(self, work_dir):
        self.sip_port = test_ports.take()
        self.log = os.path.join(work_dir, f"sipp-{self.sip_port}.log")
        arguments = ["sipp", "-sf", os.path.join(DATA, "sipp-uas-holds-and-refreshes.xml"), "-i", "127.0.0.1",
                     "-p", str(self.sip_port), "-mp", str(test_ports.take(4, even=True)), "-m", "1", "-trace_msg",
                     "-message_file", self.log, "-nostdin", "-timeout", f"{SIPP_TIMEOUT_SECONDS}s",
                     "-timeout_error"]
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def finished(self):
        status = self.process.wait(SIPP_TIMEOUT_SECONDS + 30)
        check(status == 0, f"SIPp ended with {status}: a message it expected did not come; see {self.log}")

    def exchanged(self, way):
        """The messages SIPp has "sent" or "received", in order."""
        chunks = re.split(r"^-{10,}.*$", self.messages(), flags=re.MULTILINE)
        found = []
        for chunk in chunks:
            head, _, message = chunk.strip().partition("\n")
            if f"message {way}" in head:
                found.append(message.strip().replace("\r\n", "\n"))
        return found


def header(message, name):
    found = re.search(rf"^{name}:\s*(.*)$", message, re.MULTILINE | re.IGNORECASE)
    return found.group(1).strip() if found else None


def answer_to(callee, cseq):
    """Our 200 OK to the callee's re-INVITE of that CSeq."""
    answers = [message for message in callee.exchanged("received")
               if message.startswith("SIP/2.0 200") and header(message, "CSeq") == f"{cseq} INVITE"]
    check(len(answers) == 1, f"SIPp got {len(answers)} answers 200 to its re-INVITE {cseq}; see {callee.log}")
    return answers[0]


def direction_of(description):
    found = re.findall(r"^a=(sendrecv|sendonly|recvonly|inactive)$", description, re.MULTILINE)
    return found[0] if len(found) == 1 else found


def call_out_answered(window, board, callee):
    step(f"port {PORT} dials a SIPp callee that answers with Session-Expires: {SESSION_SECONDS};refresher=uac")
    board.sim("dial", str(PORT), callee.uri())
    said = board.sim("wait", str(PORT), "answered", WAIT_SECONDS)
    check(f"porta {PORT}: atendida" in said, f"tarvik-sim wait said {said!r}")
    window.expect_log(rf"\(Porta {PORT}\) - Atendeu$")


def held_then_resumed(board, callee):
    step("the callee holds the call (a=sendonly): the line stops sending; then it resumes (a=sendrecv)")
    held = board.wait_direction("inactive")
    check(held["direction"] == "inactive" and held["call"] == "em chamada",
          f"port {PORT} while held: {held}; expected direction inactive on a call still up")
    resumed = board.wait_direction("sendrecv")
    check(resumed["direction"] == "sendrecv" and resumed["call"] == "em chamada",
          f"port {PORT} after the resume: {resumed}; expected direction sendrecv on a call still up")
    # The SDP of our answers, as the callee read them.
    on_hold = direction_of(answer_to(callee, 1))
    check(on_hold in ("inactive", "recvonly"), f"our answer to the hold says {on_hold}; expected inactive or "
          f"recvonly; see {callee.log}")
    on_resume = direction_of(answer_to(callee, 2))
    check(on_resume == "sendrecv", f"our answer to the resume says {on_resume}; expected sendrecv; see {callee.log}")


def refreshed_then_hung_up(window, board, callee):
    step("we refresh the session before it expires; the callee hangs up")
    said = board.sim("wait", str(PORT), "ended", str(SIPP_TIMEOUT_SECONDS))
    check(f"porta {PORT}: a chamada terminou" in said, f"tarvik-sim wait said {said!r}")
    callee.finished()
    requests = [message for message in callee.exchanged("received")
                if re.match(r"(INVITE|UPDATE) sip:", message)]
    check(len(requests) == 2, f"SIPp got {len(requests)} INVITEs or UPDATEs, expected ours and our refresh; "
          f"see {callee.log}")
    first, refresh = requests
    method = refresh.split(" ", 1)[0]
    # In the call's dialog, a new transaction of ours (SIPp's scenario took
    # it only before the session would expire).
    same_dialog = all(header(refresh, name) == header(first, name) for name in ("Call-ID", "From")) and \
        ";tag=" in (header(refresh, "To") or "")
    check(same_dialog and int(header(refresh, "CSeq").split()[0]) > int(header(first, "CSeq").split()[0]),
          f"our refresh ({method}) is not a later request of the call's dialog; see {callee.log}")
    # It carries no Session-Expires yet: libre's sipsess_modify takes no
    # headers of ours. What the callee answered still holds for the call.
    check(direction_of(refresh) == "sendrecv", f"our refresh offers {direction_of(refresh)}, expected sendrecv "
          f"after the resume; see {callee.log}")
    window.expect_log(rf"\(Porta {PORT}\) - E1 Fim da Chamada$")
    shown = shown_for(window, PORT)
    check(shown == ["E1 Ocupação", "Atendeu", "E1 Fim da Chamada"],
          f"the log shows {shown} for port {PORT}, expected the seizure, the answer, the end; the hold shows nothing")
    line = board.line_state()
    check(line["call"] == "livre" and json.loads(board.sim("state"))["ports"][PORT - 1]["line"] == "idle",
          f"port {PORT} is not free after the BYE: {line}")
    return method


def main():
    pid, bin_dir, work_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    window, board = sip_calls.Window(pid), HoldBoard(bin_dir, work_dir)
    callee = HoldingCallee(work_dir)
    try:
        sip_calls.start_board(window, board)
        call_out_answered(window, board, callee)
        held_then_resumed(board, callee)
        method = refreshed_then_hung_up(window, board, callee)
        print(f"our refresh was a {method}")
        sip_calls.check_log_clean(window)
    except AssertionError:
        # The work directory goes with the test: what SIPp saw, for the failure's reader.
        callee.stop()
        sys.stderr.write(callee.messages() if os.path.exists(callee.log) else f"SIPp wrote no {callee.log}\n")
        raise
    finally:
        callee.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
