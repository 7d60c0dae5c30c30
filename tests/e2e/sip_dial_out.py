#!/usr/bin/python3
"""Calls out of a SIP port, checked as the operator sees them.

    sip_dial_out.py CONSOLE_PID BIN_DIR WORK_DIR

Run by sip_dial_out_test.sh inside its X server and D-Bus session. The board
has one card of four SIP lines. tarvik-sim dials a baresip callee from port 1:
the console sees no ring, the seizure, then the answer; a baresip caller rings
port 2, and the two hear each other in a room. SIPp callees on port 3 refuse
with 486 and 404, each ending the attempt with its E1 state, the port free and
the call record's reason; another sends 183 with SDP before its 200 OK; one
rings until sip.dial_timeout gives up, one until tarvik-sim hangs up, both
sent a CANCEL. Port 1 then dials a baresip callee over TLS that takes only
SRTP: our offer carries our key, and the callee and a caller in the room hear
each other; a far end over TLS that redirects it to a Contact over UDP ends
the attempt, and nothing is sent there. SIPp callees that answer without SDP, with a codec we did not
offer, or with a 200 OK after our CANCEL get an ACK and a BYE, and the port
ends free. Card 1 registers at a SIPp registrar: port 4 dials a number
through it, with the card's prefix and caller id, answering its 407.
Destinations the board cannot dial are refused by tarvik-sim itself.
"""
import csv
import hashlib
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sip", "interop"))
import sip_calls  # noqa: E402
import test_ports  # noqa: E402
from baresip_caller import Caller, make_tone, share_of  # noqa: E402
from kamailio import Certificates  # noqa: E402
from sip_calls import HOLD, TONE_A, TONE_B, Timeline, check, heard_between, step  # noqa: E402

DATA = os.path.join(HERE, "..", "sip", "data")
WAIT_SECONDS = "20"
DIAL_TIMEOUT = 5
PASSWORD = "segredo"


class DialBoard(sip_calls.Board):
    """The walk's board, keeping call records, card 1 registered at registrar."""

    def __init__(self, bin_dir, work_dir, registrar):
        super().__init__(bin_dir, work_dir)
        self.cdr_path = os.path.join(work_dir, "calls.csv")
        self.secrets_path = os.path.join(work_dir, "secrets")
        self.registrar = registrar
        self.tls_port = test_ports.take()
        self.certificates = Certificates(work_dir)

    def write_config(self):
        super().write_config()
        # TLS too, for the call out keyed with SRTP; over UDP no key is offered.
        with open(self.config_path) as config:
            written = config.read()
        listen = f"sip.listen = 127.0.0.1:{self.sip_port}"
        with open(self.config_path, "w") as config:
            config.write(written.replace(listen, f"sip.listen = udp:127.0.0.1:{self.sip_port}, "
                                                 f"tls:127.0.0.1:{self.tls_port}"))
        with open(os.open(self.secrets_path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as secrets:
            secrets.write(f"4133@127.0.0.1 = {PASSWORD}\n")
        with open(self.config_path, "a") as config:
            config.write("\n".join([
                f"sip.cdr = {self.cdr_path}",
                f"sip.dial_timeout = {DIAL_TIMEOUT}",
                f"card.1.register = sip:4133@127.0.0.1:{self.registrar.sip_port}",
                "card.1.dial_prefix = 0",
                "card.1.caller_id = 1100",
                f"sip.secrets = {self.secrets_path}",
                # A keep-alive would reach SIPp as a request its scenario does not expect.
                "sip.keepalive = 0",
                f"sip.tls_certificate = {self.certificates.board_pem}",
                f"sip.tls_ca = {self.certificates.ca}",
                "sip.media_encryption = sdes",
                "",
            ]))

    def wait_registered(self):
        deadline = time.monotonic() + sip_calls.TIMEOUT
        while not all(card["registered"] for card in json.loads(self.sim("state"))["sip"]["registrations"]):
            check(time.monotonic() < deadline, f"card 1 is not registered: {self.sim('state')}")
            time.sleep(0.1)

    def refused(self, *args):
        """tarvik-sim's exit status and what it wrote to standard error."""
        done = subprocess.run([self.sim_path, *args], capture_output=True, text=True)
        return done.returncode, done.stderr

    def port_state(self, port):
        return json.loads(self.sim("state"))["ports"][port - 1]

    def record_of(self, called):
        """The record of the call out to that URI, once written."""
        deadline = time.monotonic() + sip_calls.TIMEOUT
        while True:
            rows = []
            if os.path.exists(self.cdr_path):
                with open(self.cdr_path, newline="") as records:
                    rows = [row for row in csv.DictReader(records) if row["numero_chamado"] == called]
            if rows:
                check(len(rows) == 1 and rows[0]["direcao"] == "saida", f"the records of the call to {called}: {rows}")
                return rows[0]
            check(time.monotonic() < deadline, f"no record of the call to {called} in {self.cdr_path}")
            time.sleep(0.1)


class SippCallee:
    """SIPp answering INVITEs with a scenario of tests/sip/data, its [status]
    written in first, and its [contact] as contact(self) gives it (the URI a
    redirecting scenario names)."""

    def __init__(self, scenario, work_dir, status="", calls=1, contact=lambda callee: ""):
        self.sip_port = test_ports.take()
        self.log = os.path.join(work_dir, f"sipp-{self.sip_port}.log")
        written = os.path.join(work_dir, f"sipp-{self.sip_port}.xml")
        with open(os.path.join(DATA, scenario)) as template, open(written, "w") as copy:
            copy.write(template.read().replace("[status]", status).replace("[contact]", contact(self)))
        arguments = ["sipp", "-sf", written, "-i", "127.0.0.1", "-p", str(self.sip_port),
                     "-mp", str(test_ports.take(4, even=True)), "-m", str(calls), "-trace_msg",
                     "-message_file", self.log, "-nostdin", "-timeout", "30s", "-timeout_error"]
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def uri(self):
        return f"sip:callee@127.0.0.1:{self.sip_port}"

    def finished(self):
        status = self.process.wait(30)
        check(status == 0, f"SIPp ended with {status}; see {self.log}")

    def messages(self):
        with open(self.log, errors="replace") as log:
            return log.read()

    def invites(self):
        """The request lines of the INVITEs it got."""
        if not os.path.exists(self.log):
            return []
        return [line for line in self.messages().splitlines() if line.startswith("INVITE ")]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def shown_for(window, port):
    return [line.rsplit(" - ", 1)[1] for line in window.log_lines(f"(Porta {port}) - ")]


def shown_since(window, port, before, expected):
    """What the log shows for the port after its first before lines, once it
    is what is expected or the time is up."""
    deadline = time.monotonic() + sip_calls.TIMEOUT
    while shown_for(window, port)[before:] != expected and time.monotonic() < deadline:
        time.sleep(0.1)
    return shown_for(window, port)[before:]


def refused_destinations(board):
    step("destinations the board cannot dial are refused, with why")
    cases = [  # arguments, what the reason says
        (["dial", "1", "ramal-7"], "não é um número"),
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
        record = board.record_of(callee.uri())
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


def given_up_while_ringing(window, board, work_dir, sipp):
    cases = [  # who gives up, how, the E1 state before the end, the reason in the record
        ("sip.dial_timeout", None, ["E1 Não completada"], f"ninguém atendeu em {DIAL_TIMEOUT} s (sip.dial_timeout)"),
        ("tarvik-sim hangup", "hangup", [], "o console desligou"),
    ]
    for who, command, e1_states, reason in cases:
        step(f"port 3 dials a SIPp callee that only rings, until {who} gives up")
        callee = SippCallee("sipp-uas-rings.xml", work_dir)
        sipp.append(callee)
        before = len(shown_for(window, 3))
        board.sim("dial", "3", callee.uri())
        ringing = shown_since(window, 3, before, ["E1 Ocupação", "E1 Número Recebido"])
        check(ringing == ["E1 Ocupação", "E1 Número Recebido"], f"the log shows {ringing} for port 3 as it rings")
        if command:
            board.sim(command, "3")
        said = board.sim("wait", "3", "ended", WAIT_SECONDS)
        check("porta 3: a chamada terminou" in said, f"tarvik-sim wait said {said!r}")
        callee.finished()
        expected = ["E1 Ocupação", "E1 Número Recebido", *e1_states, "E1 Fim da Chamada"]
        shown = shown_since(window, 3, before, expected)
        check(shown == expected, f"the log shows {shown} for port 3, expected {expected}")
        record = board.record_of(callee.uri())
        check(record["motivo"] == reason, f"the call record says {record['motivo']!r}, expected {reason!r}")


def srtp_callee(work_dir, certificates, tone):
    """A baresip callee that answers at once over TLS, only with SRTP (SDES)."""
    identity = os.path.join(work_dir, "callee-identity.pem")
    with open(certificates.server.certificate) as certificate, open(certificates.server.key) as key:
        with open(os.open(identity, os.O_WRONLY | os.O_CREAT, 0o600), "w") as pem:
            pem.write(certificate.read() + key.read())
    return Caller("srtp", tone, modules=("srtp.so",), settings=(f"sip_certificate {identity}",),
                  account="<sip:srtp@127.0.0.1>;regint=0;answermode=auto;audio_codecs=PCMA,PCMU;mediaenc=srtp-mand")


def keyed_call_out_heard_both_ways(window, board, callee, caller, timeline):
    step("port 1 dials a baresip callee over TLS that takes only SRTP; a caller rings port 2; both hear the other")
    # baresip listens for TLS on the port after its SIP port.
    uri = f"sip:srtp@127.0.0.1:{callee.sip_port + 1};transport=tls"
    before = len(shown_for(window, 1))
    board.sim("dial", "1", uri)
    callee.wait_event("CALL_ESTABLISHED")
    said = board.sim("wait", "1", "answered", WAIT_SECONDS)
    check("porta 1: atendida" in said, f"tarvik-sim wait said {said!r}")
    window.expect_log(r"\(Porta 1\) - Atendeu$", times=2)
    shown = shown_for(window, 1)[before:]
    check(shown[0] == "E1 Ocupação" and shown[-1] == "Atendeu" and "Ring" not in shown,
          f"the log shows {shown} for port 1, expected the seizure, no ring, then the answer")
    caller.dial(board.uri(2))
    caller.wait_event("CALL_ESTABLISHED")
    lines = json.loads(board.sim("state"))["sip"]["lines"]
    check(lines[0]["encryption"] == "AES_CM_128_HMAC_SHA1_80" and lines[1]["encryption"] == "",
          f"port 1's call is not keyed, or port 2's is: {lines[0]}, {lines[1]}")
    check(lines[0]["rooms"] == lines[1]["rooms"] != [], f"ports 1 and 2 are not in one room: {lines[0]}, {lines[1]}")
    timeline.mark("keyed up")
    time.sleep(HOLD)
    timeline.mark("caller ends keyed")
    caller.hangup()
    caller.wait_event("CALL_CLOSED")
    timeline.mark("callee ends keyed")
    board.sim("hangup", "1")
    callee.wait_event("CALL_CLOSED")
    board.sim("wait", "1", "ended", WAIT_SECONDS)
    frames = json.loads(board.sim("state"))["sip"]["lines"][0]["frames"]
    check(frames["srtpRejected"] == 0 and frames["received"] > 100,
          f"port 1 opened too little of what the callee sent: {frames}")
    caller_heard, rate = heard_between(caller, timeline, "keyed up", "caller ends keyed", "caller ends keyed")
    callee_heard, _ = heard_between(callee, timeline, "keyed up", "caller ends keyed", "callee ends keyed")
    shares = {
        "the caller hears the callee": share_of(caller_heard, rate, TONE_B),
        "the callee hears the caller": share_of(callee_heard, rate, TONE_A),
    }
    check(all(share > 0.9 for share in shares.values()), f"shares of the other's tone: {shares}")
    record = board.record_of(uri)
    check(record["criptografia"] == "SRTP AES_CM_128_HMAC_SHA1_80", f"the call record says {record}")


class TlsRedirector:
    """A far end over TLS that answers the first INVITE 302, to a Contact
    over UDP where a socket of the test listens; what reached it is kept."""

    def __init__(self, certificates):
        self.sip_port = test_ports.take()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", test_ports.take()))
        self.udp.setblocking(False)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificates.server.certificate, certificates.server.key)
        listener = socket.create_server(("127.0.0.1", self.sip_port))
        self.listener = context.wrap_socket(listener, server_side=True)
        self.invite = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def uri(self):
        return f"sip:redirected@127.0.0.1:{self.sip_port};transport=tls"

    def _serve(self):
        self.listener.settimeout(30)
        connection, _ = self.listener.accept()
        with connection:
            received = b""
            while b"\r\n\r\n" not in received:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                received += chunk
            self.invite = received.decode(errors="replace")
            kept = [line for line in self.invite.split("\r\n")
                    if re.match(r"(Via|From|Call-ID|CSeq|To):", line, re.IGNORECASE)]
            kept = [line + ";tag=redirect" if line.lower().startswith("to:") else line for line in kept]
            contact = f"Contact: <sip:elsewhere@127.0.0.1:{self.udp.getsockname()[1]};transport=udp>"
            connection.sendall(("\r\n".join(["SIP/2.0 302 Moved Temporarily", *kept, contact,
                                              "Content-Length: 0", "", ""])).encode())
            # Its ACK, until the board closes the connection.
            connection.settimeout(5)
            try:
                while connection.recv(4096):
                    pass
            except OSError:
                pass

    def udp_received(self):
        try:
            return self.udp.recv(65536)
        except BlockingIOError:
            return b""

    def stop(self):
        self.listener.close()
        self.udp.close()


def keyed_offer_not_redirected_in_the_clear(window, board):
    step("port 3 dials over TLS with our key; a 302 to a Contact over UDP ends the attempt, the INVITE not resent")
    redirector = TlsRedirector(board.certificates)
    try:
        before = len(shown_for(window, 3))
        board.sim("calls", "clear")
        board.sim("dial", "3", redirector.uri())
        said = board.sim("wait", "3", "ended", WAIT_SECONDS)
        check("porta 3: a chamada terminou" in said, f"tarvik-sim wait said {said!r}")
        check(redirector.invite is not None and "a=crypto:" in redirector.invite and "RTP/SAVP" in redirector.invite,
              f"the INVITE over TLS offered no key of ours: {redirector.invite!r}")
        reason = "redirecionada (302) para um destino sem TLS: a oferta levaria a chave SRTP; chamada encerrada"
        record = board.record_of(redirector.uri())
        check(record["motivo"] == reason and record["status"] == "302",
              f"the call record says {record['status']} {record['motivo']!r}, expected 302 {reason!r}")
        expected = ["E1 Ocupação", "E1 Não completada", "E1 Fim da Chamada"]
        shown = shown_since(window, 3, before, expected)
        check(shown == expected, f"the log shows {shown} for port 3, expected {expected}")
        check(board.port_state(3)["line"] == "idle", "port 3 is not free after the redirect it did not follow")
        sent = redirector.udp_received()
        check(sent == b"", f"the offer went again over UDP to the 302's Contact: {sent[:200]!r}")
    finally:
        redirector.stop()


def unusable_answers_end_the_call(window, board, work_dir, sipp):
    cases = [  # scenario, what the far end did, the reason in the trace and the record
        ("sipp-uas-answers-without-sdp.xml", "a 200 OK without SDP",
         "o destino atendeu, mas o 200 OK não traz resposta SDP: chamada encerrada com BYE"),
        ("sipp-uas-answers-codec-not-offered.xml", "GSM, which we did not offer",
         "o destino atendeu, mas a resposta SDP não serve: nenhum codec em comum (aceitos: PCMA, PCMU): chamada "
         "encerrada com BYE"),
    ]
    for scenario, answer, reason in cases:
        step(f"port 3 dials a SIPp callee that answers with {answer}: ACK, then BYE")
        callee = SippCallee(scenario, work_dir)
        sipp.append(callee)
        board.sim("calls", "clear")
        before = len(shown_for(window, 3))
        board.sim("dial", "3", callee.uri())
        said = board.sim("wait", "3", "ended", WAIT_SECONDS)
        check("porta 3: a chamada terminou" in said, f"tarvik-sim wait said {said!r}")
        # SIPp ends well only once our ACK and BYE came.
        callee.finished()
        expected = ["E1 Ocupação", "E1 Não completada", "E1 Fim da Chamada"]
        shown = shown_since(window, 3, before, expected)
        check(shown == expected, f"the log shows {shown} for port 3, expected {expected}")
        check(board.port_state(3)["line"] == "idle", f"port 3 is not free after {answer}")
        traced = [line for line in board.sim("calls").splitlines() if line.startswith("SIP port 3 call out ended")]
        check(traced == [f"SIP port 3 call out ended ({reason})"], f"tarvik-sim calls shows {traced}")
        record = board.record_of(callee.uri())
        check(record["status"] == "200" and record["motivo"] == reason,
              f"the call record says {record['status']} {record['motivo']!r}, expected 200 {reason!r}")


def answered_after_cancel(window, board, work_dir, sipp):
    step("port 3 hangs up on a SIPp callee that rings, then answers 200 OK after our CANCEL: ACK, then BYE")
    callee = SippCallee("sipp-uas-answers-after-cancel.xml", work_dir)
    sipp.append(callee)
    before = len(shown_for(window, 3))
    board.sim("dial", "3", callee.uri())
    ringing = shown_since(window, 3, before, ["E1 Ocupação", "E1 Número Recebido"])
    check(ringing == ["E1 Ocupação", "E1 Número Recebido"], f"the log shows {ringing} for port 3 as it rings")
    board.sim("hangup", "3")
    said = board.sim("wait", "3", "ended", WAIT_SECONDS)
    check("porta 3: a chamada terminou" in said, f"tarvik-sim wait said {said!r}")
    # SIPp ends well only once the 200 it sent after the CANCEL got our ACK and BYE.
    callee.finished()
    expected = ["E1 Ocupação", "E1 Número Recebido", "E1 Fim da Chamada"]
    shown = shown_since(window, 3, before, expected)
    check(shown == expected, f"the log shows {shown} for port 3, expected {expected}: the late 200 raised nothing")
    check(board.port_state(3)["line"] == "idle", "port 3 is not free after the 200 that came after the CANCEL")
    record = board.record_of(callee.uri())
    check(record["motivo"] == "o console desligou" and record["status"] == "",
          f"the call record says {record['status']!r} {record['motivo']!r}, expected no status and "
          "'o console desligou'")


def number_through_the_registration(window, board, registrar):
    step("port 4 dials a number through card 1's registration, answering the registrar's 407")
    board.sim("dial", "4", "33334444")
    status, said = board.refused("wait", "4", "answered", WAIT_SECONDS)
    traced = [line for line in board.sim("calls").splitlines() if line.startswith("SIP ")]
    check(status == 0, f"tarvik-sim wait gave {status}, {said!r}; the trace: {traced}; see {registrar.log}")
    window.expect_log(r"\(Porta 4\) - Atendeu$")
    shown = shown_for(window, 4)
    check(shown == ["E1 Ocupação", "Atendeu"], f"the log shows {shown} for port 4")
    board.sim("hangup", "4")
    registrar.finished()
    invites = [block for block in registrar.messages().split("\n\n") if "INVITE sip:" in block]
    check(len(invites) == 2, f"the registrar got {len(invites)} INVITEs; see {registrar.log}")
    expected = [
        f"INVITE sip:033334444@127.0.0.1:{registrar.sip_port} SIP/2.0",  # the prefix before the number
        f"From: <sip:1100@127.0.0.1:{registrar.sip_port}>",  # card.1.caller_id at the registrar's domain
        f"Route: <sip:127.0.0.1:{registrar.sip_port};lr>",  # through the server the card is registered at
    ]
    for line in expected:
        check(all(line in invite for invite in invites), f"an INVITE lacks {line!r}; see {registrar.log}")
    check(PASSWORD not in registrar.messages(), f"the password went out; see {registrar.log}")
    check(digest_answers(invites[1], "4133", PASSWORD), f"the second INVITE does not answer the challenge; see "
          f"{registrar.log}")


def digest_answers(invite, user, password):
    """Whether the INVITE's Proxy-Authorization answers its challenge (MD5, RFC 2617 without qop) for user."""
    found = re.search(r"^Proxy-Authorization: Digest (.*)$", invite, re.MULTILINE)
    fields = dict(re.findall(r'(\w+)="([^"]*)"', found.group(1))) if found else {}
    if fields.get("username") != user:
        return False

    def md5(text):
        return hashlib.md5(text.encode()).hexdigest()

    secret = md5(f"{user}:{fields['realm']}:{password}")
    return fields.get("response") == md5(f"{secret}:{fields['nonce']}:{md5('INVITE:' + fields['uri'])}")


def walk(window, board, work_dir, callers, sipp):
    sip_calls.start_board(window, board)
    board.wait_registered()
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
    keyed_call_out_heard_both_ways(window, board, sip_calls.start_caller(callers, srtp_callee(
        work_dir, board.certificates, tone_b)), caller, timeline)
    refusals_end_the_attempt(window, board, work_dir, sipp)
    early_media_then_answer(window, board, work_dir, sipp)
    given_up_while_ringing(window, board, work_dir, sipp)
    unusable_answers_end_the_call(window, board, work_dir, sipp)
    answered_after_cancel(window, board, work_dir, sipp)
    keyed_offer_not_redirected_in_the_clear(window, board)
    number_through_the_registration(window, board, board.registrar)
    sip_calls.check_log_clean(window)


def main():
    pid, bin_dir, work_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    callers, sipp = [], []
    try:
        sipp.append(SippCallee("sipp-registrar-callee.xml", work_dir, calls=2))
        walk(sip_calls.Window(pid), DialBoard(bin_dir, work_dir, sipp[0]), work_dir, callers, sipp)
    finally:
        for process in callers + sipp:
            process.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
