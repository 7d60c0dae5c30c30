"""Loss on purpose for the SIP line tests: the test process moves into a
network namespace of its own, whose loopback only it and what it starts use,
and nftables there drops every nth RTP packet a caller sends. The same
packets go every run, so two runs lose alike; the namespace, and its rules,
end with the process.

Needs root, iproute2 and nftables.
"""
import ctypes
import os
import subprocess

_CLONE_NEWNET = 0x40000000
TABLE = "rtp_loss"


def _run(*command, text_input=None):
    result = subprocess.run(command, input=text_input, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed ({result.returncode}): {result.stderr.strip()}")


def enter_own_network():
    """This process, and what it starts from now on, in a new network
    namespace with its loopback up. Before any thread starts: unshare moves
    the calling thread alone."""
    if os.geteuid() != 0:
        raise RuntimeError("the loss needs root (a network namespace and nftables): run this test as root, as CI does")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare of the network namespace")
    _run("ip", "link", "set", "lo", "up")


def drop_every(nth, source_ports):
    """Drops the 1st, (nth+1)th... RTP packet sent from any of source_ports
    (a caller's RTP ports), each call of this counting apart. RTP only: the
    version bits say 2, where STUN's say 0; RTCP leaves from the odd port."""
    ports = ", ".join(str(port) for port in source_ports)
    _run("nft", "-f", "-", text_input="\n".join([
        f"table ip {TABLE} {{",
        "  chain output {",
        "    type filter hook output priority filter; policy accept;",
        f"    udp sport {{ {ports} }} @th,64,2 2 numgen inc mod {nth} 0 drop",
        "  }",
        "}",
        "",
    ]))


def clear():
    """No more loss."""
    _run("nft", "delete", "table", "ip", TABLE)
