"""Real SIP callers for the SIP line tests: headless baresip processes, each in
a folder of its own, driven through ctrl_tcp; and what their recordings hold.

Needs the system Python (/usr/bin/python3) with python3-numpy, baresip-core
and sox. Everything binds to 127.0.0.1, on ports from this process's block
(test_ports).
"""
import glob
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import wave

import numpy

import test_ports

MODULE_PATH = "/usr/lib/baresip/modules"


def make_tone(path, hertz, seconds=60):
    """An 8 kHz mono 16-bit WAV of one sine, as baresip's aufile plays it."""
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed", path,
                    "synth", str(seconds), "sine", str(hertz), "vol", "0.5"], check=True)


def read_samples(path):
    with wave.open(path, "rb") as recording:
        frames = recording.readframes(recording.getnframes())
        rate = recording.getframerate()
        channels = recording.getnchannels()
    samples = numpy.frombuffer(frames, dtype="<i2").astype(numpy.float64)
    return samples[::channels], rate


def _measurable(samples, rate, what):
    if len(samples) < rate // 10:
        raise AssertionError(f"{what} holds {len(samples)} samples: too short to measure")
    return samples


def share_of(samples, rate, hertz, width=20.0):
    """The share of the samples' energy within +-width Hz of hertz, 0..1."""
    spectrum = numpy.abs(numpy.fft.rfft(samples * numpy.hanning(len(samples)))) ** 2
    frequencies = numpy.fft.rfftfreq(len(samples), 1.0 / rate)
    total = spectrum.sum()
    if total == 0:
        return 0.0
    return float(spectrum[numpy.abs(frequencies - hertz) <= width].sum() / total)


def tone_share(path, hertz, width=20.0, skip_seconds=0.5):
    """The share of a recording's energy within +-width Hz of hertz, 0..1.
    The first skip_seconds (call set-up) are left out."""
    samples, rate = read_samples(path)
    return share_of(_measurable(samples[int(skip_seconds * rate):], rate, path), rate, hertz, width)


def before_end(path, earliest, latest):
    """What a recording holds from earliest to latest seconds before its end,
    and its rate."""
    samples, rate = read_samples(path)
    end = len(samples)
    window = samples[max(end - int(earliest * rate), 0):end - int(latest * rate)]
    return _measurable(window, rate, f"{path} from {earliest:.1f} s to {latest:.1f} s before its end"), rate


def loudness(samples):
    """Root mean square, in 16-bit sample units."""
    return float(numpy.sqrt(numpy.mean(samples ** 2)))


def end_process(process, grace=5):
    """Terminates a caller's process, killing it if it does not end in time."""
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Caller:
    """One headless baresip: plays a WAV, records what it hears, dials and
    sends digits on command, and reports call events."""

    def __init__(self, name, tone_path, host="127.0.0.1", account=None, modules=(), settings=()):
        """account: its line in baresip's accounts file, for one that
        registers; modules and settings: more config lines (srtp.so,
        sip_cafile ...)."""
        self.name = name
        self.host = host
        self.account = account or f"<sip:{name}@{host}>;regint=0;answermode=manual;audio_codecs=PCMA,PCMU"
        self.modules = modules
        self.settings = settings
        self.folder = tempfile.mkdtemp(prefix=f"sip-caller-{name}-")
        # baresip listens for SIP over TLS on the port after its SIP port.
        self.sip_port = test_ports.take(2)
        self.control_port = test_ports.take()
        self.rtp_port = test_ports.take(2, even=True)
        self.tone_path = tone_path
        self.process = None
        self.control = None
        self.pending = b""
        self.events = []

    def start(self):
        os.makedirs(os.path.join(self.folder, "rec"))
        with open(os.path.join(self.folder, "config"), "w") as config:
            config.write("\n".join([
                "poll_method epoll",
                f"sip_listen {self.host}:{self.sip_port}",
                f"net_interface {self.host}",
                f"audio_player aubridge,sink{self.name}",
                f"audio_source aufile,{self.tone_path}",
                f"audio_alert aubridge,sink{self.name}",
                f"rtp_ports {self.rtp_port}-{self.rtp_port + 2}",
                f"module_path {MODULE_PATH}",
                "module g711.so",
                "module sndfile.so",
                "module aubridge.so",
                "module aufile.so",
                *[f"module {module}" for module in self.modules],
                *self.settings,
                "module_tmp account.so",
                "module_app menu.so",
                "module_app ctrl_tcp.so",
                f"ctrl_tcp_listen 127.0.0.1:{self.control_port}",
                f"snd_path {os.path.join(self.folder, 'rec')}",
                "",
            ]))
        with open(os.path.join(self.folder, "accounts"), "w") as accounts:
            accounts.write(self.account + "\n")
        self.log = open(os.path.join(self.folder, "baresip.log"), "wb")
        self.process = subprocess.Popen(["baresip", "-f", self.folder], stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while self.control is None:
            try:
                self.control = socket.create_connection(("127.0.0.1", self.control_port), timeout=1)
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError(f"baresip {self.name} did not open its control port; "
                                       f"see {self.folder}/baresip.log")
                time.sleep(0.1)
        return self

    def send(self, command, params=""):
        message = json.dumps({"command": command, "params": params, "token": command}).encode()
        self.control.sendall(b"%d:%s," % (len(message), message))

    def dial(self, uri):
        self.send("dial", uri)

    def send_digits(self, digits, gap=0.4):
        """One key press per digit, gap seconds apart, as a person would."""
        for digit in digits:
            self.send("sndcode", digit)
            time.sleep(gap)

    def hangup(self):
        self.send("hangup")

    def _read_message(self, timeout):
        self.control.settimeout(timeout)
        while True:
            colon = self.pending.find(b":")
            if colon > 0:
                length = int(self.pending[:colon])
                if len(self.pending) >= colon + 1 + length + 1:
                    body = self.pending[colon + 1:colon + 1 + length]
                    self.pending = self.pending[colon + 2 + length:]
                    return json.loads(body)
            chunk = self.control.recv(4096)
            if not chunk:
                raise RuntimeError(f"baresip {self.name} closed its control connection")
            self.pending += chunk

    def wait_event(self, kind, timeout=10):
        """The next event of that type (CALL_ESTABLISHED, CALL_CLOSED...)."""
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event.get("type") == kind:
                    self.events.remove(event)
                    return event
            message = self._next_message(deadline, f"no {kind} within {timeout} s; had {self.events}")
            if message.get("event"):
                self.events.append(message)

    def _response(self, token, deadline):
        """The reply to the command sent with that token; events meanwhile
        are kept for wait_event."""
        while True:
            message = self._next_message(deadline, f"no reply to {token} in time")
            if message.get("event"):
                self.events.append(message)
            elif message.get("token") == token:
                return message

    def _next_message(self, deadline, missing):
        """The next message before the deadline; an AssertionError saying
        what was missing after it."""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"baresip {self.name}: {missing}")
            try:
                return self._read_message(left)
            except socket.timeout:
                continue

    def wait_registered(self, timeout=10):
        """Until its registrar has accepted its registration. It registers
        as it starts, before its control port is open: the event would be
        missed, so its state is asked for."""
        deadline = time.monotonic() + timeout
        while True:
            self.send("reginfo")
            status = re.sub(r"\x1b\[[0-9;]*m", "", self._response("reginfo", deadline).get("data", ""))
            if re.search(r" OK ", status):
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"baresip {self.name} is not registered within {timeout} s: {status!r}; "
                                     f"see {self.folder}/baresip.log")
            time.sleep(0.2)

    def recording(self):
        """What it heard during its last call: the decoder's WAV."""
        heard = sorted(glob.glob(os.path.join(self.folder, "rec", "*-dec.wav")), key=os.path.getmtime)
        if not heard:
            raise AssertionError(f"baresip {self.name} recorded nothing in {self.folder}/rec")
        return heard[-1]

    def stop(self):
        if self.control:
            self.control.close()
        if self.process and self.process.poll() is None:
            end_process(self.process)
        if self.process:
            self.log.close()

    def discard(self):
        shutil.rmtree(self.folder, ignore_errors=True)
