"""Linphone's console, linphonec, as a real SIP caller for the SIP line tests:
a SIP stack independent of the lines' own. Each caller runs in a folder of its
own, with its own HOME, configuration and ports on 127.0.0.1, driven through a
pseudo-terminal as a person types; what it prints tells where its call is.

Needs the system Python (/usr/bin/python3), linphone-cli and, for the tones
and recordings, what baresip_caller.py needs.
"""
import os
import re
import shutil
import subprocess
import tempfile
import termios
import threading
import time

import test_ports
from baresip_caller import end_process

PROMPT = "linphonec> "
DIGITS = "0123456789*#"

# What linphonec prints as its one call moves on (linphonec.c's call state
# callback). "Media streams established" comes after "connected" and after
# each resume: from then on audio flows.
STREAMS_RUNNING = r"Media streams established with \S+ for call \d+"
PAUSED = r"Call \d+ with \S+ is now paused\."
ENDED = r"Call \d+ with \S+ ended \((?P<reason>[^)]*)\)\."
FAILED = r"Call \d+ with \S+ error\."
CLOSED = f"{ENDED}|{FAILED}"

# The audio codecs linphonec 5.1 offers unless told otherwise.
DEFAULT_CODECS = [("opus", 48000, 2), ("speex", 16000, 1), ("speex", 8000, 1), ("PCMU", 8000, 1),
                  ("PCMA", 8000, 1), ("G729", 8000, 1)]

# baresip_caller.Caller's event names, so that a test may take either kind of
# caller: what to wait for, and what ends the wait as a failure.
EVENTS = {
    "CALL_ESTABLISHED": (STREAMS_RUNNING, CLOSED),
    "CALL_CLOSED": (CLOSED, None),
}


class LinphoneCaller:
    """One linphonec that plays a WAV as its microphone, records what it
    hears, calls, sends digits (0-9, * and #), holds and resumes on command.

    digits is "rfc4733" (telephone events in RTP) or "info" (SIP INFO,
    application/dtmf-relay). With tls_ca (the authority's PEM) it speaks SIP
    over TLS only and calls only with SRTP keys (SDES), as a phone set to
    mandatory encryption does; its calls must then dial ";transport=tls".

    codecs, when given, are the only audio codecs it offers, in that order:
    (mime, rate, channels) as linphonec names them, ("opus", 48000, 2)."""

    def __init__(self, name, tone_path, digits="rfc4733", host="127.0.0.1", tls_ca=None, codecs=()):
        if digits not in ("rfc4733", "info"):
            raise ValueError(f"digits must be 'rfc4733' or 'info', not {digits!r}")
        self.name = name
        self.host = host
        self.digits = digits
        self.tls_ca = tls_ca
        self.codecs = codecs
        self.tone_path = tone_path
        self.folder = tempfile.mkdtemp(prefix=f"sip-linphone-{name}-")
        self.home = os.path.join(self.folder, "home")
        self.sip_port = test_ports.take()
        self.rtp_port = test_ports.take(2, even=True)
        self.process = None
        self.terminal = None
        self.reader = None
        self.lines = []
        self.next_line = 0
        self.changed = threading.Condition()
        self.transcript = None

    def _write_config(self):
        rc_path = os.path.join(self.folder, "linphonerc")
        with open(rc_path, "w") as rc:
            rc.write("\n".join([
                "[sip]",
                f"sip_port={0 if self.tls_ca else self.sip_port}",
                "sip_tcp_port=0",
                f"sip_tls_port={self.sip_port if self.tls_ca else 0}",
                *self._encryption_settings(),
                f"bind_address={self.host}",
                # Without these it takes the machine's own name and address
                # for its From and its SDP.
                f"contact=sip:{self.name}@{self.host}",
                "guess_hostname=0",
                # It turns IPv6 on at first start unless told the switch is
                # done, and then offers its IPv6 address as the media address.
                "use_ipv6=0",
                "ipv6_migration_done=1",
                f"use_rfc2833={int(self.digits == 'rfc4733')}",
                f"use_info={int(self.digits == 'info')}",
                "[rtp]",
                f"audio_rtp_port={self.rtp_port}",
                # Binds RTP here and offers this address in the SDP.
                f"bind_address={self.host}",
                "[sound]",
                "echocancellation=0",
                *self._codec_sections(),
                "",
            ]))
        return rc_path

    def _codec_sections(self):
        if not self.codecs:
            return []
        # linphonec adds the codecs its file does not name after those it
        # names, enabled: those it offers by default are named, disabled.
        offered = [(codec, 1) for codec in self.codecs]
        unwanted = [(codec, 0) for codec in DEFAULT_CODECS if codec not in self.codecs]
        sections = []
        for index, ((mime, rate, channels), enabled) in enumerate(offered + unwanted):
            sections += [f"[audio_codec_{index}]", f"mime={mime}", f"rate={rate}", f"channels={channels}",
                         f"enabled={enabled}"]
        return sections

    def _encryption_settings(self):
        if not self.tls_ca:
            return []
        # The board's certificate names it by its address (IP:127.0.0.1),
        # which linphonec 5.1's TLS never matches ("CN-mismatch"): it is told
        # not to verify the certificate. The test's own TLS is not the point.
        return ["media_encryption=srtp", "media_encryption_mandatory=1", f"root_ca={self.tls_ca}",
                "verify_server_certs=0"]

    def start(self):
        # Without its data folder it waits at start-up for ever.
        os.makedirs(os.path.join(self.home, ".local", "share", "linphone"))
        rc_path = self._write_config()
        self.transcript = open(os.path.join(self.folder, "linphonec.out"), "w")
        # readline needs a terminal; TERM=dumb keeps its escape sequences out.
        environment = dict(os.environ, HOME=self.home, TERM="dumb")
        self.terminal, device = os.openpty()
        # readline echoes what it reads; the terminal's own echo would repeat
        # whatever is typed before readline starts.
        attributes = termios.tcgetattr(device)
        attributes[3] &= ~termios.ECHO
        termios.tcsetattr(device, termios.TCSANOW, attributes)
        try:
            self.process = subprocess.Popen(
                ["linphonec", "-c", rc_path, "-d", "6", "-l", os.path.join(self.folder, "linphone.log")],
                stdin=device, stdout=device, stderr=device, env=environment, start_new_session=True)
        finally:
            os.close(device)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.command("soundcard use files")
        self.expect("Using wav files instead of soundcard", what="its answer to 'soundcard use files'")
        self.command(f"play {self.tone_path}")
        self.command(f"record {self.recording_path()}")
        return self

    def _read(self):
        pending = ""
        while True:
            try:
                chunk = os.read(self.terminal, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                break
            text = chunk.decode(errors="replace").replace("\r", "")
            self.transcript.write(text)
            self.transcript.flush()
            # What happens during a call is printed after the prompt, on its line.
            pending = (pending + text).replace(PROMPT, "\n")
            *complete, pending = pending.split("\n")
            with self.changed:
                self.lines.extend(line for line in complete if line)
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def command(self, text):
        os.write(self.terminal, (text + "\n").encode())

    def expect(self, pattern, timeout=10, what=None, failure=None):
        """The match of the first line printed since the last one matched
        that matches the pattern; fails on one that matches failure first."""
        wanted = re.compile(pattern)
        failing = re.compile(failure) if failure else None
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                while self.next_line < len(self.lines):
                    line = self.lines[self.next_line]
                    self.next_line += 1
                    if line is None:
                        self._fail(f"exited (status {self.process.wait()}) before printing {what or pattern!r}")
                    if failing and failing.search(line):
                        self._fail(f"printed {line!r} while waiting for {what or pattern!r}")
                    found = wanted.search(line)
                    if found:
                        return found
                left = deadline - time.monotonic()
                if left <= 0:
                    self._fail(f"printed no {what or pattern!r} within {timeout} s")
                self.changed.wait(left)

    def _fail(self, problem):
        refusals = self._refusals()
        answer = f" (the last SIP answer it got: {refusals[-1]})" if refusals else ""
        # The folder may go with the test's own: its last words go with the error.
        printed = [line for line in self.lines[-5:] if line]
        raise AssertionError(f"linphonec {self.name} {problem}{answer}; its last lines: {printed}; "
                             f"see {self.folder}/linphonec.out and its SIP messages in linphone.log")

    def _refusals(self):
        """The status lines of the failure answers in its SIP log, in order."""
        try:
            with open(os.path.join(self.folder, "linphone.log"), errors="replace") as log:
                return [line.strip() for line in log if re.match(r"SIP/2\.0 [3-6][0-9][0-9] ", line)]
        except OSError:
            return []

    def dial(self, uri):
        self.command(f"call {uri}")

    def wait_event(self, kind, timeout=10):
        """The next CALL_ESTABLISHED (media flowing) or CALL_CLOSED (ended or
        failed); its param is the line linphonec printed."""
        pattern, failure = EVENTS[kind]
        printed = self.expect(pattern, timeout, kind, failure)
        return {"type": kind, "param": printed.group(0)}

    def send_digits(self, digits, gap=1.2):
        """One key press per digit, gap seconds apart. linphonec sleeps a
        second after each digit with its SIP stack stopped; a hold asked for
        before a SIP INFO digit's answer is read finds that transaction still
        open, and linphonec never sends it."""
        for digit in digits:
            if digit not in DIGITS:
                raise ValueError(f"linphonec sends only {DIGITS}, not {digit!r}")
            self.command(digit)
            time.sleep(gap)

    def pause(self):
        """Puts the call on hold: a re-INVITE offering sendonly. Unless the
        answer is inactive, linphonec goes on sending its WAV, as music on hold."""
        self.command("pause")
        self.expect(PAUSED, what="the call paused", failure=CLOSED)

    def resume(self):
        self.command("resume")
        self.expect(STREAMS_RUNNING, what="the call's media streams running again", failure=CLOSED)

    def hangup(self):
        self.command("terminate")

    def recording_path(self):
        return os.path.join(self.folder, "heard.wav")

    def recording(self):
        """What it heard: its calls' audio, one after the other, without the
        stretches it held (it records nothing while paused)."""
        path = self.recording_path()
        if not os.path.exists(path):
            raise AssertionError(f"linphonec {self.name} recorded nothing in {path}")
        return path

    def stop(self):
        if self.process and self.process.poll() is None:
            self.command("quit")
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                end_process(self.process)
        if self.reader:
            self.reader.join(5)
        if self.terminal is not None:
            os.close(self.terminal)
            self.terminal = None
        if self.transcript:
            self.transcript.close()

    def discard(self):
        shutil.rmtree(self.folder, ignore_errors=True)
