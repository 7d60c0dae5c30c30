"""Kamailio's dispatcher in front of boards of SIP lines, run from the
README's own configuration ("More than one console"), and SIPp callers
that reach the boards through it.

The README's blocks are read by their markers and only what names the
machine is swapped (addresses, ports, paths), each swap naming text the
block must hold: a README changed without its swap fails here rather than
testing something else. Console (a board standing for one console),
Dispatcher (the Kamailio in front) and ProviderCall (a SIPp call, through
the Kamailio or straight to a console) are for any test of several consoles.
Needs kamailio and sipp from Debian.
"""
import os
import re
import socket
import subprocess
import tempfile
import time
import uuid

import test_ports
from room_peer import RoomPeer

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")
MARKED_BLOCK = re.compile(r"^<!-- readme-test: ([a-z-]+)(?: ([a-z0-9-]+))? -->\n```\w+\n(.*?)^```$",
                          re.MULTILINE | re.DOTALL)

# The README's addresses, and what stands for each on loopback: the
# Kamailio, the provider (SIPp callers and their media) and the consoles.
KAMAILIO_HOST = "127.0.0.1"
PROVIDER_HOST = "127.0.0.3"
STRANGER_HOST = "127.0.0.4"
CONSOLE_HOST = "127.0.0.1"


def readme_block(kind, name, readme_path=None):
    """The text of the README's block marked "readme-test: KIND NAME"."""
    with open(readme_path or README, encoding="utf-8") as readme:
        found = [text for marked_kind, marked_name, text in MARKED_BLOCK.findall(readme.read())
                 if (marked_kind, marked_name) == (kind, name)]
    assert len(found) == 1, f"README.md: {len(found)} blocks marked 'readme-test: {kind} {name}', expected one"
    return found[0]


def swapped(text, swaps, what):
    """text with each key of swaps replaced; every key must be in it."""
    for old, new in swaps.items():
        assert old in text, f"{what}: the README's block no longer holds {old!r}; update the swap"
        text = text.replace(old, new)
    return text


def console_allow():
    """The README console's sip.allow, with its addresses swapped for the
    test's: the Kamailio, and the provider's media."""
    console = readme_block("board", "console")
    found = re.search(r"^sip\.allow\s*=\s*([^#\n]*?)\s*(#|$)", console, re.MULTILINE)
    assert found, "README.md: the console's block has no sip.allow"
    return swapped(found.group(1), {"10.1.1.10/32": f"{KAMAILIO_HOST}/32",
                                    "198.51.100.0/24": f"{PROVIDER_HOST}/32"}, "board console's sip.allow")


class Console(RoomPeer):
    """A board of SIP lines (sip_room_peer) standing for one console: its own
    lines, sip.allow as the README's console has it, and what it printed
    kept for reading."""

    def __init__(self, binary, name, ports, options=()):
        self.name = name
        self.sip_port = test_ports.take()
        self.address = f"{CONSOLE_HOST}:{self.sip_port}"
        self.seen = []
        # No media timeout: SIPp's calls send no RTP, and some are held a while.
        super().__init__(binary, self.address, ports, console_allow(), options=("--media-timeout", "0", *options))

    def printed(self):
        """Every line printed so far."""
        self.seen.extend(self.printed_now())
        return self.seen

    def ring_of(self, caller):
        """The port the caller's call rang on here, or None."""
        rung = self._ring_index(caller)
        return None if rung is None else self.seen[rung].split()[1]

    def _ring_index(self, caller):
        for index, line in enumerate(self.printed()):
            words = line.split()
            if len(words) == 3 and words[0] == "ring" and words[2].startswith(f"{caller}@"):
                return index
        return None

    def refusals(self, status):
        return sum(line.startswith(f"refused {status} INVITE") for line in self.printed())

    def wait_up(self, caller, timeout=20):
        """Waits until the caller's call, rung here, is up."""
        deadline = time.monotonic() + timeout
        while True:
            rung = self._ring_index(caller)
            if rung is not None and f"up {self.seen[rung].split()[1]}" in self.seen[rung + 1:]:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"{caller}'s call did not ring and come up on console {self.name} "
                                     f"within {timeout} s")
            time.sleep(0.05)


class Dispatcher:
    """The README's Kamailio, dispatching to consoles (["127.0.0.1:PORT",
    ...], in the README's order), probing them every ds_ping_interval."""

    def __init__(self, consoles, readme_path=None):
        self.folder = tempfile.mkdtemp(prefix="kamailio-dispatcher-")
        self.port = test_ports.take()
        self.consoles = list(consoles)
        self.ctl = os.path.join(self.folder, "kamailio_ctl")
        self.list_path = os.path.join(self.folder, "dispatcher.list")
        self.config_path = os.path.join(self.folder, "kamailio.cfg")
        self.log_path = os.path.join(self.folder, "kamailio.log")
        self.process = None
        config = readme_block("kamailio", "consoles", readme_path)
        destinations = readme_block("dispatcher-list", "consoles", readme_path)
        readme_consoles = re.findall(r"^1 sip:(\S+)", destinations, re.MULTILINE)
        assert len(readme_consoles) == len(self.consoles), (
            f"README.md: the dispatcher list names {readme_consoles}; the test runs {len(self.consoles)} consoles")
        with open(self.list_path, "w") as list_file:
            list_file.write(swapped(destinations, dict(zip(readme_consoles, self.consoles)), "dispatcher-list"))
        # The consoles here are sip_room_peer boards: their ports answer to
        # their port numbers, not to a channel number, so the number called
        # goes on unchanged (and the test's numbers are port numbers).
        config = swapped(config, {
            "udp:10.1.1.10:5060": f"udp:{KAMAILIO_HOST}:{self.port}",
            "sip:dispatcher@10.1.1.10": f"sip:dispatcher@{KAMAILIO_HOST}",
            "198.51.100.0/24": f"{PROVIDER_HOST}/32",
            "/etc/kamailio/dispatcher.list": self.list_path,
            "unix:/run/kamailio/kamailio_ctl": f"unix:{self.ctl}",
            "#!define CONSOLE_NUMBER \"1140041234\"": "#!define CONSOLE_NUMBER $rU",
        }, "kamailio consoles")
        with open(self.config_path, "w") as config_file:
            config_file.write("debug=2\nlog_stderror=yes\n" + config)
        self.interval = int(re.search(r'"ds_ping_interval",\s*(\d+)', config).group(1))
        self.threshold = int(re.search(r'"ds_probing_threshold",\s*(\d+)', config).group(1))

    def uri(self, number):
        return f"sip:{number}@{KAMAILIO_HOST}:{self.port}"

    def start(self, timeout=15):
        """Starts it and waits until it answers the provider's OPTIONS."""
        check = subprocess.run(["kamailio", "-c", "-f", self.config_path], capture_output=True, text=True)
        assert check.returncode == 0, f"kamailio refuses the README's configuration:\n{check.stderr[-3000:]}"
        self.log = open(self.log_path, "ab")
        self.process = subprocess.Popen(["kamailio", "-f", self.config_path, "-DD", "-E", "-Y", self.folder],
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while options_status(KAMAILIO_HOST, self.port, PROVIDER_HOST) != 200:
            if self.process.poll() is not None:
                raise RuntimeError(f"kamailio exited with status {self.process.returncode}; see {self.log_path}")
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"kamailio did not answer within {timeout} s; see {self.log_path}")
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.log.close()
        self.process = None

    def states(self):
        """Each console's dispatcher flags, {"127.0.0.1:PORT": "AP"}: A
        active, I inactive, T trying, D disabled, then P while probed."""
        listed = subprocess.run(["kamcmd", "-s", f"unix:{self.ctl}", "dispatcher.list"], capture_output=True,
                                text=True, timeout=10)
        assert listed.returncode == 0, f"kamcmd dispatcher.list failed: {listed.stderr}"
        return dict(re.findall(r"URI: sip:(\S+)\s+FLAGS: (\w+)", listed.stdout))

    def wait_for_state(self, console, wanted, timeout=None):
        """Waits until the console's flags start with wanted ("A" up, "I"
        down); the deadline is generous: many probe intervals."""
        timeout = timeout or 10 * self.interval * self.threshold + 10
        deadline = time.monotonic() + timeout
        while True:
            state = self.states().get(console)
            if state and state.startswith(wanted):
                return state
            if time.monotonic() > deadline:
                raise AssertionError(f"the dispatcher shows console {console} as {state!r} after {timeout} s; "
                                     f"expected {wanted!r}. Log: {self.log_path}")
            time.sleep(0.2)

    def log_text(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()


def options_status(host, port, source, timeout=0.5):
    """The status an OPTIONS without a user, sent from source, gets from
    host:port; None without an answer."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind((source, 0))
        own = probe.getsockname()[1]
        request = (f"OPTIONS sip:{host}:{port} SIP/2.0\r\n"
                   f"Via: SIP/2.0/UDP {source}:{own};branch=z9hG4bK{uuid.uuid4().hex};rport\r\n"
                   "Max-Forwards: 5\r\n"
                   f"From: <sip:probe@{source}:{own}>;tag={uuid.uuid4().hex[:8]}\r\n"
                   f"To: <sip:{host}:{port}>\r\n"
                   f"Call-ID: {uuid.uuid4().hex}\r\n"
                   "CSeq: 1 OPTIONS\r\n"
                   "Content-Length: 0\r\n\r\n")
        probe.settimeout(timeout)
        probe.sendto(request.encode(), (host, port))
        try:
            answer = probe.recv(4096).decode(errors="replace")
        except (socket.timeout, ConnectionRefusedError):
            return None
        found = re.match(r"SIP/2\.0 (\d{3})", answer)
        return int(found.group(1)) if found else None


# A call from the provider: INVITE with an offer, then either a refusal
# (ACKed in the INVITE's transaction) or the answer, ACK, and the console's
# BYE whenever it ends the call. [caller] names the call in the board's
# "ring PORT caller@host".
_SCENARIO = """<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="provider call">
  <send retrans="500">
    <![CDATA[
      INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:[caller]@[local_ip]:[local_port]>;tag=[pid]-[call_number]
      To: <sip:[service]@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:[caller]@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=- 1 1 IN IP[local_ip_type] [media_ip]
      s=-
      c=IN IP[media_ip_type] [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 8
      a=rtpmap:8 PCMA/8000
    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="403" optional="true" next="refused"/>
  <recv response="480" optional="true" next="refused"/>
  <recv response="486" optional="true" next="refused"/>
  <recv response="503" optional="true" next="refused"/>
  <recv response="200" rrs="true"/>
  <send>
    <![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      [routes]
      From: <sip:[caller]@[local_ip]:[local_port]>;tag=[pid]-[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv request="BYE"/>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0
    ]]>
  </send>
  <nop next="end"/>
  <label id="refused"/>
  <send>
    <![CDATA[
      ACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-7]
      From: <sip:[caller]@[local_ip]:[local_port]>;tag=[pid]-[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <label id="end"/>
</scenario>
"""


def invite_statuses(message_log):
    """The final statuses SIPp received for its INVITE, in order, from its
    -trace_msg log (each message after a line of dashes and a "UDP message
    received" or "sent" line)."""
    statuses = []
    for message in re.split(r"^-{20,} .*\n", message_log, flags=re.MULTILINE):
        heading, _, text = message.partition("\n\n")
        status = re.match(r"SIP/2\.0 ([2-6]\d\d) ", text)
        if "received" in heading and status and re.search(r"^CSeq:\s*1 INVITE\s*$", text, re.MULTILINE):
            statuses.append(int(status.group(1)))
    return statuses


class ProviderCall:
    """One SIPp call from host (the provider's, or a stranger's) for number
    at host:port: through the Kamailio, or straight to a console. It ends
    when it is refused or when the console hangs up."""

    def __init__(self, folder, caller, number, port, target_host=KAMAILIO_HOST, host=PROVIDER_HOST):
        self.caller = caller
        scenario = os.path.join(folder, "provider-call.xml")
        if not os.path.exists(scenario):
            with open(scenario, "w") as text:
                text.write(_SCENARIO)
        self.log = os.path.join(folder, f"sipp-{caller}.log")
        media = test_ports.take(4, even=True)
        self.process = subprocess.Popen(
            ["sipp", "-sf", scenario, "-s", str(number), f"{target_host}:{port}", "-i", host,
             "-p", str(test_ports.take()), "-mp", str(media), "-m", "1", "-key", "caller", caller,
             "-trace_msg", "-message_file", self.log, "-nostdin", "-timeout", "60s", "-timeout_error"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def final_status(self, timeout=30):
        """The INVITE's final status, once SIPp has ended."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError(f"SIPp's call {self.caller} did not end within {timeout} s; see {self.log}")
        with open(self.log, errors="replace") as log:
            statuses = invite_statuses(log.read())
        assert statuses, (f"SIPp's call {self.caller} got no final answer (exit {self.process.returncode}); "
                          f"see {self.log}")
        return statuses[-1]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
