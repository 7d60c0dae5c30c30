#!/usr/bin/python3
"""The README's recipes and examples, run as the README gives them.

    readme_recipes_test.py README.md READMEBOARD SIP_ROOM_PEER

A block the test runs carries a marker on the line before its fence, which
the rendered README does not show:

    <!-- readme-test: KIND [NAME] -->

- "board NAME": a board's whole configuration; it must start a board
  (readme_board, the simulated board with its SIP cards).
- "board-part NAME": lines added to board NAME's configuration; the two
  together must start a board.
- "secrets NAME": the secrets file board NAME's configuration names.
- "callers-make", "callers-start", "callers-dial", "callers-keys",
  "callers-hangup", "callers-check": the baresip recipe, run in one shell in
  that order against a board of SIP lines that keeps ports 1 and 2 in one
  room (sip_room_peer, standing for the console with both ports in a room).
- "linphonerc": linphonec's file, for the reader only.
- "kamailio NAME", "dispatcher-list NAME": a Kamailio configuration and its
  dispatcher list, run by tests/sip/interop/sip_dispatcher_test.py with
  boards of SIP lines behind it.

Every ```ini block must carry a marker, so that no board example escapes the
test. Machine addresses, ports and paths are swapped for loopback ports of
the test's own and files in its folder; each swap names text the block must
hold, so a block changed in the README fails here until the swap follows it.
"""
import json
import os
import queue
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sip", "interop"))
import test_ports  # noqa: E402
from room_peer import RoomPeer  # noqa: E402
from sip_message import Message  # noqa: E402

MARKED_BLOCK = re.compile(r"^<!-- readme-test: ([a-z-]+)(?: ([a-z0-9-]+))? -->\n```(\w+)\n(.*?)^```$",
                          re.MULTILINE | re.DOTALL)
RECIPE_ORDER = ["callers-make", "callers-start", "callers-dial", "callers-keys", "callers-hangup", "callers-check"]


def marked_blocks(readme):
    """(kind, name, text) of every marked block, and a failure for any
    ```ini block without a marker."""
    blocks = [(kind, name or "", text) for kind, name, _, text in MARKED_BLOCK.findall(readme)]
    lines = readme.split("\n")
    unmarked = [number + 1 for number, line in enumerate(lines)
                if line == "```ini" and not (number > 0 and lines[number - 1].startswith("<!-- readme-test: "))]
    assert not unmarked, f"README.md: ```ini blocks without a readme-test marker at lines {unmarked}"
    return blocks


def swapped(text, swaps, what):
    """text with each key of swaps replaced where it stands as a whole word;
    every key must be there."""
    for old, new in swaps.items():
        pattern = re.compile(rf"(?<![\w.]){re.escape(old)}(?![\w])")
        assert pattern.search(text), f"{what}: the README's block no longer holds {old!r}; update the swap"
        text = pattern.sub(new, text)
    return text


def port_range(count):
    first = test_ports.take(count, even=True)
    return first, f"{first}-{first + count - 1}"


# ---- the board examples -------------------------------------------------

def test_certificate(folder):
    """A certificate with its key in one PEM (mode 600), as sip.tls_certificate wants."""
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1", "-days", "2"],
                   check=True, capture_output=True)
    both = os.path.join(folder, "board.pem")
    with open(both, "w") as pem:
        pem.write(open(cert).read() + open(key).read())
    os.chmod(both, 0o600)
    return both, cert


def write_private(path, text):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, 0o600)
    return path


def board_swaps(name, folder, secrets_blocks):
    """The swaps for board NAME, the addresses its SIP lines listen on (each
    with the OPTIONS answer a loopback sender gets there), and the
    registrations it holds."""
    if name == "sim":
        return {}, []
    sip_port = test_ports.take(2)
    _, rtp = port_range(60)
    if name == "sip":
        return ({"127.0.0.1:5060": f"127.0.0.1:{sip_port}", "10000-10059": rtp},
                [(f"udp:127.0.0.1:{sip_port}", 200)])
    if name == "console":
        # sip.allow is the Kamailio and the provider's media: a loopback sender is a stranger.
        return ({"udp:10.1.1.21:5060": f"udp:127.0.0.1:{sip_port}", "10000-10059": rtp},
                [(f"udp:127.0.0.1:{sip_port}", 403)])
    # A registrar of the test's own port that nobody answers: the start does not wait for it.
    registrar = f"127.0.0.1:{test_ports.take(1)}"
    secrets = write_private(os.path.join(folder, "secrets"),
                            swapped(secrets_blocks["pbx"], {"pbx.example.com": "127.0.0.1"}, "secrets pbx"))
    if name == "pbx":
        pem, ca = test_certificate(folder)
        # sip.allow is the PBX's network: a loopback sender is a stranger.
        return ({"udp:127.0.0.1:5060": f"udp:127.0.0.1:{sip_port}",
                 "tls:192.0.2.20:5061": f"tls:127.0.0.1:{sip_port + 1}",
                 "sip:4830001000@pbx.example.com": f"sip:4830001000@{registrar}",
                 "/etc/tarvik/secrets": secrets, "/etc/tarvik/board.pem": pem, "/etc/tarvik/pbx-ca.pem": ca,
                 "10000-10059": rtp},
                [(f"udp:127.0.0.1:{sip_port}", 403), (f"tls:127.0.0.1:{sip_port + 1}", None)])
    if name == "provider":
        return ({"udp:10.1.1.20:5060, tcp:10.1.1.20:5060": f"udp:127.0.0.1:{sip_port}, tcp:127.0.0.1:{sip_port}",
                 "sip:4830001000@voip.provider.example": f"sip:4830001000@{registrar}",
                 "/etc/tarvik/secrets": secrets, "10000-10059": rtp},
                [(f"udp:127.0.0.1:{sip_port}", 403), (f"tcp:127.0.0.1:{sip_port}", None)])
    raise AssertionError(f"README.md: board {name!r} has no swaps here: add them")


def options_answer(port):
    """The status a SIP OPTIONS from loopback gets from port, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.bind(("127.0.0.1", 0))
        sender.settimeout(5)
        own = sender.getsockname()[1]
        request = (f"OPTIONS sip:1@127.0.0.1:{port} SIP/2.0\r\n"
                   f"Via: SIP/2.0/UDP 127.0.0.1:{own};branch=z9hG4bK-readme-{own}\r\n"
                   "Max-Forwards: 70\r\n"
                   f"From: <sip:readme@127.0.0.1>;tag={own}\r\n"
                   "To: <sip:1@127.0.0.1>\r\n"
                   f"Call-ID: readme-{own}@127.0.0.1\r\n"
                   "CSeq: 1 OPTIONS\r\n"
                   "Content-Length: 0\r\n\r\n")
        sender.sendto(request.encode(), ("127.0.0.1", port))
        try:
            return Message(sender.recv(65536).decode(errors="replace")).status()
        except socket.timeout:
            return None


def number_of(key, text):
    found = re.search(rf"^{re.escape(key)}\s*=\s*(\d+)", text, re.MULTILINE)
    return int(found.group(1)) if found else None


def check_board(board_binary, what, text, listens, folder):
    """The configuration starts a board whose ports, SIP listeners and
    registrations are those the text gives, and that stops cleanly."""
    settings = re.sub(r"#.*", "", text)
    outside = re.findall(r"(/etc/\S+|/var/\S+|\b(?!127\.)\d+\.\d+\.\d+\.\d+:\d+)", settings)
    assert not outside, f"{what}: swapped text still names {outside}"
    path = os.path.join(folder, f"{what.replace(' ', '-')}.conf")
    with open(path, "w") as conf:
        conf.write(text)
    board = subprocess.Popen([board_binary, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        first = board.stdout.readline().rstrip("\n")
        assert first.startswith("started "), f"{what}: the board did not start: {first!r}\n{text}"
        state = json.loads(first[len("started "):])
        ports = (number_of("cards", text) or 2) * (number_of("ports_per_card", text) or 30)
        assert len(state["ports"]) == ports, f"{what}: {len(state['ports'])} ports, the README says {ports}"
        registers = len(re.findall(r"^card\.\d+\.register\s*=", text, re.MULTILINE))
        if listens:
            wanted = ", ".join(address for address, _ in listens)
            assert state["sip"]["listen"] == wanted, f"{what}: the lines listen on {state['sip']['listen']}, not {wanted}"
            assert len(state["sip"]["registrations"]) == registers, f"{what}: registrations {state['sip']['registrations']}"
        for address, status in listens:
            if address.startswith("udp:"):
                answer = options_answer(int(address.rsplit(":", 1)[1]))
                assert answer == status, f"{what}: OPTIONS to {address} got {answer}, expected {status}"
        cdr = re.search(r"^sip\.cdr\s*=\s*(\S+)", text, re.MULTILINE)
        if cdr:
            assert state["sip"]["cdr"]["path"] == cdr.group(1), f"{what}: sip.cdr is {state['sip'].get('cdr')}"
        board.stdin.write("quit\n")
        board.stdin.flush()
        assert board.wait(20) == 0, f"{what}: the board did not stop cleanly: {board.stderr.read()}"
    finally:
        if board.poll() is None:
            board.kill()
            board.wait()
    print(f"ok: {what} started a board of {ports} ports"
          + (f", SIP on {', '.join(f'{a} ({s})' if s else a for a, s in listens)}" if listens else ""))


def check_boards(blocks, board_binary, folder):
    wholes = {name: text for kind, name, text in blocks if kind == "board"}
    secrets = {name: text for kind, name, text in blocks if kind == "secrets"}
    parts = [(name, text) for kind, name, text in blocks if kind == "board-part"]
    assert {"sim", "sip"} <= wholes.keys(), f"README.md: boards marked {sorted(wholes)}"
    for name, text in wholes.items():
        swaps, listens = board_swaps(name, folder, secrets)
        check_board(board_binary, f"board {name}", swapped(text, swaps, f"board {name}"), listens, folder)
    for number, (name, part) in enumerate(parts, start=1):
        assert name in wholes, f"README.md: board-part of unknown board {name!r}"
        swaps, listens = board_swaps(name, folder, secrets)
        part = part.replace("/var/log/conferencia/chamadas.csv", os.path.join(folder, "chamadas.csv"))
        check_board(board_binary, f"board {name} with part {number}",
                    swapped(wholes[name], swaps, f"board {name}") + part, listens, folder)


# ---- the baresip recipe -------------------------------------------------

class Shell:
    """One bash that the recipe's blocks run in, one after another, as an
    operator types them into one terminal."""
    END = "@@readme-block-end"

    def __init__(self, folder):
        self.process = subprocess.Popen(["bash"], cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def run(self, block, what, timeout=30):
        self.process.stdin.write(f"{block}\necho \"{self.END} $?\"\n")
        self.process.stdin.flush()
        output, deadline = [], time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(deadline - time.monotonic(), 0))
            except queue.Empty:
                raise AssertionError(f"{what} did not end within {timeout} s; it printed {output}")
            assert line is not None, f"the shell ended during {what}; it printed {output}"
            if line.startswith(self.END):
                status = int(line.split()[1])
                assert status == 0, f"{what} ended with status {status}; it printed {output}"
                return output
            output.append(line)

    def close(self):
        """Ends the callers a failed run left behind (the shell's jobs), then the shell."""
        try:
            self.process.stdin.write("kill $(jobs -p) 2>/dev/null; wait; exit\n")
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        self.process.wait(20)


def wait_until(condition, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out after {timeout} s waiting for {what}"
        time.sleep(0.05)


def listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def recording(folder):
    found = [name for name in os.listdir(folder) if name.endswith("-dec.wav")] if os.path.isdir(folder) else []
    return os.path.join(folder, found[0]) if len(found) == 1 else None


def recorded_seconds(path):
    """Seconds of audio written so far, from the file's size and its format
    chunk (the sizes in the header are written only at the end)."""
    with open(path, "rb") as wav:
        head = wav.read(44)
    if len(head) < 44 or head[12:16] != b"fmt ":
        return 0
    channels, rate, _, _, bits = struct.unpack("<HIIHH", head[22:36])
    return (os.path.getsize(path) - 44) / (rate * channels * bits // 8)


def tone_shares(path, tones):
    """The share of the recording's energy within 20 Hz of each tone."""
    with wave.open(path) as wav:
        rate, channels = wav.getframerate(), wav.getnchannels()
        samples = numpy.frombuffer(wav.readframes(wav.getnframes()), dtype="<i2").astype(float)
    mono = samples.reshape(-1, channels).mean(axis=1)
    spectrum = numpy.abs(numpy.fft.rfft(mono * numpy.hanning(len(mono)))) ** 2
    frequencies = numpy.fft.rfftfreq(len(mono), 1 / rate)
    total = spectrum.sum()
    return {tone: spectrum[numpy.abs(frequencies - tone) <= 20].sum() / total for tone in tones}


def check_callers(blocks, peer_binary, folder):
    recipe = {kind: text for kind, _, text in blocks if kind.startswith("callers-")}
    assert sorted(recipe) == sorted(RECIPE_ORDER), f"README.md: the baresip recipe's blocks are {sorted(recipe)}"
    board_port = test_ports.take(1)
    sip_port = test_ports.take(4)
    control_port = test_ports.take(2)
    rtp1, rtp2 = port_range(20)[1], port_range(20)[1]
    swaps = {"/tmp/caller": os.path.join(folder, "caller"), "5180": str(sip_port), "5182": str(sip_port + 2),
             "4480": str(control_port), "4481": str(control_port + 1), "10360-10379": rtp1, "10380-10399": rtp2,
             "127.0.0.1:5060": f"127.0.0.1:{board_port}"}
    everything = "\n".join(recipe[kind] for kind in RECIPE_ORDER)
    for old in swaps:
        assert old in everything, f"the baresip recipe no longer holds {old!r}; update the swap"

    def run(kind, **options):
        text = recipe[kind]
        for old, new in swaps.items():
            text = re.sub(rf"(?<![\w.]){re.escape(old)}(?![\w])" if old[0].isdigit() else re.escape(old),
                          new.replace("\\", "\\\\"), text)
        return shell.run(text, kind, **options)

    callers = {1: (os.path.join(folder, "caller1"), 1000, 440), 2: (os.path.join(folder, "caller2"), 440, 1000)}
    peer = RoomPeer(peer_binary, f"127.0.0.1:{board_port}")
    shell = Shell(folder)
    try:
        run("callers-make")
        run("callers-start")
        wait_until(lambda: listening(control_port) and listening(control_port + 1), "both callers' ctrl_tcp")
        answers = run("callers-dial")
        assert sum('"ok":true' in line for line in answers) == 2, f"dial answered {answers}"
        seen = {peer.wait_for("up ", timeout=20).split()[1], peer.wait_for("up ", timeout=20).split()[1]}
        assert seen == {"1", "2"}, f"calls up on ports {seen}"
        codecs = {port: counters["codec"] for port, counters in peer.line_stats().items()}
        assert codecs == {"1": "opus", "2": "opus"}, f"the README's table says baresip gets Opus; got {codecs}"
        run("callers-keys")
        digits = [peer.wait_for("digit ").split()[1:] for _ in range(4)]
        assert digits == [["1", "1"], ["1", "2"], ["1", "3"], ["1", "#"]], f"the board heard {digits}"
        for caller, (path, _, _) in callers.items():
            rec = os.path.join(path, "rec")
            wait_until(lambda: recording(rec) and recorded_seconds(recording(rec)) >= 4,
                       f"4 s of what caller {caller} hears")
        run("callers-hangup")
        for _ in range(2):
            peer.wait_for("hangup ")
        shell.run("wait", "the callers quitting (quit)", timeout=20)
        levels = {}
        for line in run("callers-check"):
            found = re.fullmatch(r"caller (\d) heard (\d+) Hz at ([0-9.]+)", line)
            assert found, f"callers-check printed {line!r}"
            levels[(int(found.group(1)), int(found.group(2)))] = float(found.group(3))
        for caller, (path, own, other) in callers.items():
            heard, echo = levels[(caller, other)], levels[(caller, own)]
            # What the README says the check shows.
            assert heard >= 0.2, f"caller {caller} heard the other's {other} Hz at {heard}, the README says about 0.3"
            assert echo < 0.01, f"caller {caller} heard its own {own} Hz at {echo}, the README says below 0.01"
            shares = tone_shares(recording(os.path.join(path, "rec")), (own, other))
            assert shares[other] >= 0.9 and shares[own] <= 0.01, f"caller {caller}'s recording: shares {shares}"
            print(f"ok: caller {caller} heard {other} Hz at {heard} ({shares[other]:.1%} of its energy) "
                  f"and its own {own} Hz at {echo} ({shares[own]:.2%})")
    finally:
        shell.close()
        peer.stop()


def main():
    readme_path, board_binary, peer_binary = sys.argv[1:4]
    with open(readme_path, encoding="utf-8") as readme:
        blocks = marked_blocks(readme.read())
    with tempfile.TemporaryDirectory(prefix="readme-recipes-") as folder:
        check_boards(blocks, board_binary, folder)
        check_callers(blocks, peer_binary, folder)
    print("PASS")


if __name__ == "__main__":
    main()
