#!/usr/bin/python3
"""A network of the test's own in which a board sits behind a NAT and reaches
a SIP provider by its domain name. Needs root, iproute2, nftables, conntrack,
dnsmasq-base, kamailio (with its TLS modules) and baresip-core.

Three network namespaces, named after this process so that runs side by side
never meet, and deleted when it ends, after a failure or a signal too:

    LAN 10.0.0.2/24 ---- 10.0.0.1/24 ROUTER 198.51.100.1/24 ---- PROVIDER 198.51.100.2/24
    (the board)                  masquerade, short mappings          callers; DNS .53,
                                                                     servers .11-.15

- LAN: the board; its default route is the router; /etc/netns/LAN/resolv.conf
  names the provider's DNS (ip netns exec mounts it over /etc/resolv.conf).
- ROUTER: forwards, masquerades on its provider side, and forgets an idle
  mapping after 30 s (UDP and TCP alike), as a home router does.
- PROVIDER: dnsmasq serving the zones (NAPTR, SRV, A; Zone), and one Kamailio
  per server address (ProviderServer): registrar with digest authentication
  and nathelper, record-routing proxy to the registered users. The provider
  never pings through the NAT itself: holding the mapping open is the board's
  job. Registrations live in each server's memory, so a call to the board
  must go through the server it registered at (Provider.server_of).

Only 10.x and TEST-NET addresses, and no link to the host's network. The
namespaces are the test's alone: their ports need no TestPorts block.

    provider_network.py run [--] COMMAND...   COMMAND inside LAN, with the
        network described in $PROVIDER_NETWORK (ProviderNetwork.attached())
    provider_network.py selftest              the harness alone, with baresip
        as the board
"""
import atexit
import contextlib
import ctypes
import glob
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sip", "interop"))
from baresip_caller import Caller, end_process, make_tone  # noqa: E402
from kamailio import Certificates  # noqa: E402

LAN_ADDRESS = "10.0.0.2"
LAN_GATEWAY = "10.0.0.1"
PUBLIC_ADDRESS = "198.51.100.1"  # the router's provider side: where the board seems to be
PROVIDER_LINK = "198.51.100.2"
# Callers share the provider side's own address: baresip sends its RTP from
# an unbound socket, so from the namespace's first address, whatever its SDP
# says, and a NAT passes only what comes from where the SDP said.
CALLER_ADDRESS = PROVIDER_LINK
DNS_ADDRESS = "198.51.100.53"
PROVIDER_NETWORK = "198.51.100.0/24"
SERVER_ADDRESSES = {f"sbc{number}": f"198.51.100.{10 + number}" for number in range(1, 6)}
SIP_PORT = 5060
SIPS_PORT = 5061
# How long the router keeps an idle mapping, UDP or TCP.
MAPPING_SECONDS = 30
DOMAIN = "provider.test"
ENVIRONMENT = "PROVIDER_NETWORK"
# ROUTER's interfaces toward the LAN and the provider; each namespace's own.
LAN_SIDE = "lan0"
WAN_SIDE = "wan0"

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_NAME = re.compile(r"^pnat-([0-9]+)-(lan|router|provider)$")


def _run(*command, check=True):
    result = subprocess.run(command, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


@contextlib.contextmanager
def _network_of(path):
    """The calling thread in the network namespace at path, until the block
    ends. What it makes there (sockets, child processes) stays there."""
    with open("/proc/thread-self/ns/net") as home, open(path) as target:
        if _libc.setns(target.fileno(), _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns into {path}")
        try:
            yield
        finally:
            if _libc.setns(home.fileno(), _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back home")


class ProviderNetwork:
    """The three namespaces: build() and remove() them, or attached() to
    those a parent process built. Commands and sockets in any of them by its
    role, "lan", "router" or "provider"."""

    def __init__(self, names, owner=False):
        self.names = names
        self.owner = owner
        self._port_range = None
        self._forwarded = False

    @classmethod
    def fresh(cls):
        pid = os.getpid()
        return cls({role: f"pnat-{pid}-{role}" for role in ("lan", "router", "provider")}, owner=True)

    @classmethod
    def attached(cls):
        """The network that `provider_network.py run` built for this process."""
        description = os.environ.get(ENVIRONMENT)
        if not description:
            raise RuntimeError(f"${ENVIRONMENT} is not set: run this under provider_network.py run")
        return cls(json.loads(description))

    def description(self):
        return json.dumps(self.names)

    # ---- building and removing ----------------------------------------

    def __enter__(self):
        return self.build()

    def __exit__(self, *exception):
        self.remove()

    def build(self):
        _check_prerequisites()
        _forget_dead_runs()
        atexit.register(self.remove)
        _end_on_signals()
        try:
            self._build()
        except BaseException:
            self.remove()
            raise
        return self

    def _build(self):
        lan, router, provider = (self.names[role] for role in ("lan", "router", "provider"))
        for role, name in self.names.items():
            _run("ip", "netns", "add", name)
            # IPv4 alone: no link-local IPv6 either, nothing but the plan's addresses.
            self.run(role, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1")
            _run("ip", "-n", name, "link", "set", "lo", "up")
        # Each link is made inside the router: nothing ever shows in the host's namespace.
        _run("ip", "-n", router, "link", "add", LAN_SIDE, "type", "veth", "peer", "name", "eth0", "netns", lan)
        _run("ip", "-n", router, "link", "add", WAN_SIDE, "type", "veth", "peer", "name", "eth0", "netns", provider)
        _run("ip", "-n", lan, "address", "add", f"{LAN_ADDRESS}/24", "dev", "eth0")
        _run("ip", "-n", router, "address", "add", f"{LAN_GATEWAY}/24", "dev", LAN_SIDE)
        _run("ip", "-n", router, "address", "add", f"{PUBLIC_ADDRESS}/24", "dev", WAN_SIDE)
        # The first is the interface's primary address: what unbound sockets send from.
        for address in [PROVIDER_LINK, DNS_ADDRESS, *SERVER_ADDRESSES.values()]:
            _run("ip", "-n", provider, "address", "add", f"{address}/24", "dev", "eth0")
        for name, device in ((lan, "eth0"), (router, LAN_SIDE), (router, WAN_SIDE), (provider, "eth0")):
            _run("ip", "-n", name, "link", "set", device, "up")
        _run("ip", "-n", lan, "route", "add", "default", "via", LAN_GATEWAY)
        self.run("router", "sysctl", "-qw", "net.ipv4.ip_forward=1")
        self._write_nat()
        # Conntrack's settings exist in the namespace once NAT has loaded it.
        self.run("router", "sysctl", "-qw", f"net.netfilter.nf_conntrack_udp_timeout={MAPPING_SECONDS}",
                 f"net.netfilter.nf_conntrack_udp_timeout_stream={MAPPING_SECONDS}",
                 f"net.netfilter.nf_conntrack_tcp_timeout_established={MAPPING_SECONDS}")
        self.run("provider", "nft", "-f", "-", input=(
            "table inet provider {\n"
            "  set silenced { type ipv4_addr; }\n"
            "  chain input { type filter hook input priority 0; ip daddr @silenced drop; }\n"
            "}\n"))
        os.makedirs(self._etc(), exist_ok=True)
        with open(os.path.join(self._etc(), "resolv.conf"), "w") as resolv:
            resolv.write(f"nameserver {DNS_ADDRESS}\n")

    def _etc(self):
        return os.path.join("/etc/netns", self.names["lan"])

    def remove(self):
        """Ends whatever still runs in the namespaces, deletes them and the
        LAN's resolv.conf. Only the process that built them does."""
        if not self.owner:
            return
        self.owner = False
        names = list(self.names.values())
        _end_processes_in(names)
        for name in names:
            _run("ip", "netns", "del", name, check=False)
        # /etc/netns itself stays: another run may be making its folder there.
        shutil.rmtree(self._etc(), ignore_errors=True)

    # ---- inside the namespaces ------------------------------------------

    def path(self, role):
        return f"/var/run/netns/{self.names[role]}"

    def command(self, role, *command):
        return ["ip", "netns", "exec", self.names[role], *command]

    def run(self, role, *command, check=True, input=None):
        result = subprocess.run(self.command(role, *command), capture_output=True, text=True, input=input)
        if check and result.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} in {role} failed ({result.returncode}): {result.stderr.strip()}")
        return result.stdout

    def popen(self, role, command, **options):
        return subprocess.Popen(self.command(role, *command), **options)

    def entered(self, role):
        """This thread in that namespace for a block (see _network_of)."""
        return _network_of(self.path(role))

    def socket(self, role, kind=socket.SOCK_DGRAM, address=None):
        """A socket of that namespace, bound to address (host, port) if given."""
        with self.entered(role):
            made = socket.socket(socket.AF_INET, kind)
            if address:
                made.bind(address)
        return made

    # ---- the router ---------------------------------------------------

    def flush_mappings(self):
        """The router forgets every mapping at once, as when it restarts."""
        self.run("router", "conntrack", "-F")

    def mappings(self, protocol="udp"):
        """The router's current mappings of that protocol, as conntrack lists them."""
        listed = subprocess.run(self.command("router", "conntrack", "-L", "-p", protocol),
                                capture_output=True, text=True)
        return [line for line in listed.stdout.splitlines() if line.strip()]

    def map_sip_to(self, port_range):
        """New mappings of the board's SIP port get a public port in that
        range ("41000-41999"); None: the same port while it is free. Old
        mappings keep theirs until flushed."""
        self._port_range = port_range
        self._write_nat()

    def forward_statically(self, forwarded, rtp_ports=None):
        """A static forward of the provider side's SIP ports (UDP and TCP
        5060, TCP 5061) and the RTP ports ("30000-30031") to the board, as an
        operator would set up for sip.public_address."""
        self._forwarded = (forwarded, rtp_ports)
        self._write_nat()

    def _write_nat(self):
        forwarded, rtp_ports = self._forwarded or (False, None)
        inbound = []
        if forwarded:
            udp = f"{{ {SIP_PORT}, {rtp_ports} }}" if rtp_ports else str(SIP_PORT)
            inbound = [f'iifname "{WAN_SIDE}" ip daddr {PUBLIC_ADDRESS} udp dport {udp} dnat to {LAN_ADDRESS}',
                       f'iifname "{WAN_SIDE}" ip daddr {PUBLIC_ADDRESS} tcp dport {{ {SIP_PORT}, {SIPS_PORT} }} '
                       f'dnat to {LAN_ADDRESS}']
        outbound = []
        if self._port_range:
            outbound.append(f'oifname "{WAN_SIDE}" ip saddr {LAN_ADDRESS} udp sport {SIP_PORT} '
                            f'masquerade to :{self._port_range}')
        outbound.append(f'oifname "{WAN_SIDE}" masquerade')
        self.run("router", "nft", "-f", "-", input="\n".join([
            "table ip nat {}",
            "delete table ip nat",
            "table ip nat {",
            "  chain inbound {",
            "    type nat hook prerouting priority dstnat; policy accept;",
            *[f"    {rule}" for rule in inbound],
            "  }",
            "  chain outbound {",
            "    type nat hook postrouting priority srcnat; policy accept;",
            *[f"    {rule}" for rule in outbound],
            "  }",
            "}",
            ""]))

    # ---- the provider ---------------------------------------------------

    def silence(self, address, silenced=True):
        """The provider drops whatever comes to address: a server that does
        not answer at all, not even with an ICMP error or a reset."""
        verb = "add" if silenced else "delete"
        self.run("provider", "nft", verb, "element", "inet", "provider", "silenced", f"{{ {address} }}")


def _check_prerequisites():
    if os.geteuid() != 0:
        raise RuntimeError("the provider network needs root (network namespaces, nftables, conntrack): "
                           "run this test as root, as CI does")
    missing = [tool for tool in ("ip", "nft", "conntrack", "dnsmasq", "kamailio", "kamcmd", "baresip")
               if shutil.which(tool) is None]
    if missing:
        raise RuntimeError(f"missing {', '.join(missing)}: run scripts/install-deps test")
    probe = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    if probe.returncode != 0:
        raise RuntimeError(f"ip netns is unavailable here: {probe.stderr.strip()}")


def _forget_dead_runs():
    """Names of namespaces that a run killed outright (SIGKILL) left behind."""
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in listed.splitlines():
        name = line.split()[0] if line.split() else ""
        match = _NAME.match(name)
        if match and not os.path.exists(f"/proc/{match.group(1)}"):
            _run("ip", "netns", "del", name, check=False)
            shutil.rmtree(os.path.join("/etc/netns", name), ignore_errors=True)


def _end_processes_in(names):
    """Every process in the run's own namespaces was started by this run."""
    def pids():
        found = set()
        for name in names:
            listed = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True).stdout
            found |= {int(pid) for pid in listed.split()} - {os.getpid()}
        return found

    for signal_number, grace in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
        remaining = pids()
        for pid in remaining:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal_number)
        deadline = time.monotonic() + grace
        while remaining and time.monotonic() < deadline:
            time.sleep(0.1)
            remaining = pids()
        if not remaining:
            return


def _end_on_signals():
    """A signal unwinds the stack, so that the with blocks and atexit undo
    what they made."""
    def leave(number, _frame):
        raise SystemExit(128 + number)

    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, leave)


# ---- DNS ---------------------------------------------------------------

class Zone:
    """The provider's DNS records: rows of NAPTR (domain, order, preference,
    service, replacement), SRV (service name, target, port, priority, weight)
    and A (name, address)."""

    def __init__(self, naptr=(), srv=(), hosts=()):
        self.naptr = list(naptr)
        self.srv = list(srv)
        self.hosts = list(hosts)

    @classmethod
    def of_servers(cls, servers, domain=DOMAIN, transports=("udp", "tcp", "tls")):
        """NAPTR for each transport (UDP first), and SRV records in which the
        servers come in the order given (priorities 10, 20, ...), each with
        its name in the provider's domain and its address."""
        services = {"udp": ("SIP+D2U", "_sip._udp"), "tcp": ("SIP+D2T", "_sip._tcp"),
                    "tls": ("SIPS+D2T", "_sips._tcp")}
        zone = cls()
        for order, transport in enumerate(transports, 1):
            service, prefix = services[transport]
            zone.naptr.append((domain, 10 * order, 10, service, f"{prefix}.{domain}"))
            port = SIPS_PORT if transport == "tls" else SIP_PORT
            for rank, server in enumerate(servers, 1):
                zone.srv.append((f"{prefix}.{domain}", host_name(server), port, 10 * rank, 10))
        zone.hosts = [(host_name(server), SERVER_ADDRESSES[server]) for server in SERVER_ADDRESSES]
        return zone

    def __add__(self, other):
        """Both zones' records; a host both name, once."""
        return Zone(self.naptr + other.naptr, self.srv + other.srv,
                    self.hosts + [host for host in other.hosts if host not in self.hosts])

    def lines(self):
        return ([f"naptr-record={domain},{order},{preference},S,{service},,{replacement}"
                 for domain, order, preference, service, replacement in self.naptr]
                + [f"srv-host={name},{target},{port},{priority},{weight}"
                   for name, target, port, priority, weight in self.srv]
                + [f"host-record={name},{address}" for name, address in self.hosts])


def host_name(server):
    """A server's name in DNS: what its SRV records point at."""
    return f"{server}.{DOMAIN}"


class Dns:
    """dnsmasq in the provider namespace, answering for .test alone with
    the zone it was last given; its TTL is 0, so a new zone shows at once."""

    def __init__(self, network, folder):
        self.network = network
        self.folder = folder
        self.process = None
        self.log_path = os.path.join(folder, "dnsmasq.log")

    def serve(self, zone):
        self.stop()
        config = os.path.join(self.folder, "zone.conf")
        with open(config, "w") as text:
            text.write("\n".join(zone.lines() + [""]))
        self.log = open(self.log_path, "ab")
        self.process = self.network.popen("provider", [
            "dnsmasq", "--keep-in-foreground", f"--conf-file={config}", "--no-resolv", "--no-hosts",
            f"--listen-address={DNS_ADDRESS}", "--bind-interfaces", "--local=/test/", "--local-ttl=0",
            "--user=nobody", "--group=nogroup", f"--pid-file={os.path.join(self.folder, 'dnsmasq.pid')}",
            "--log-queries", "--log-facility=-"], stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not dns_answers(self.network, "provider", DOMAIN, QueryType.NAPTR):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"dnsmasq did not answer; see {self.log_path}")
            time.sleep(0.1)
        return self

    def stop(self):
        if self.process:
            end_process(self.process)
            self.log.close()
            self.process = None

    def queries(self):
        """The names and types asked, as dnsmasq logged them."""
        with open(self.log_path, errors="replace") as log:
            return re.findall(r"query\[(\w+)\] (\S+) from", log.read())


class QueryType:
    A = 1
    SRV = 33
    NAPTR = 35


def dns_answers(network, role, name, query_type, timeout=0.5):
    """How many answers the provider's DNS gives to a query from that
    namespace; None when it does not answer."""
    query_id = random.randrange(1 << 16)
    question = b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"
    packet = struct.pack("!HHHHHH", query_id, 0x0100, 1, 0, 0, 0) + question + struct.pack("!HH", query_type, 1)
    with network.socket(role) as probe:
        probe.settimeout(timeout)
        probe.sendto(packet, (DNS_ADDRESS, 53))
        try:
            answer = probe.recv(4096)
        except (socket.timeout, ConnectionRefusedError):
            return None
    if len(answer) < 12 or struct.unpack("!H", answer[:2])[0] != query_id:
        return None
    return struct.unpack("!H", answer[6:8])[0]


# ---- the SIP servers ------------------------------------------------------

def _module_path():
    found = glob.glob("/usr/lib/*/kamailio/modules/tls.so")
    if not found:
        raise RuntimeError("Kamailio's tls module is missing: run scripts/install-deps test")
    return os.path.dirname(found[0])


# A registrar that sees its users behind NATs: where a REGISTER came from is
# kept (received) and calls go there; in-dialog requests follow the Route set
# to a Contact fixed in the answer. No media relay, no pings of its own.
_ROUTES = r"""
request_route {
    force_rport();
#!ifdef MAINTENANCE
    sl_send_reply("503", "Maintenance");
    exit;
#!endif
    if (!mf_process_maxfwd_header("10")) {
        sl_send_reply("483", "Too Many Hops");
        exit;
    }
    # A keep-alive to the server itself, whether or not it names the
    # registration's dialog.
    if (is_method("OPTIONS") && uri == myself && $rU == $null) {
        sl_send_reply("200", "OK");
        exit;
    }
    if (has_totag()) {
        if (loose_route()) {
            t_relay();
            exit;
        }
        if (is_method("ACK")) {
            if (t_check_trans()) {
                t_relay();
            }
            exit;
        }
        sl_send_reply("404", "Not here");
        exit;
    }
    if (is_method("CANCEL")) {
        if (t_check_trans()) {
            t_relay();
        }
        exit;
    }
    if (is_method("REGISTER")) {
        if (!auth_check("$fd", "subscriber", "1")) {
            auth_challenge("$fd", "0");
            exit;
        }
        consume_credentials();
        # A private Contact, or a source other than the Via says: keep
        # where the request really came from.
        if (nat_uac_test("19")) {
            fix_nated_register();
        }
        if (!save("location")) {
            sl_reply_error();
        }
        exit;
    }
    record_route();
    if (!lookup("location")) {
        sl_send_reply("404", "Not Found");
        exit;
    }
    t_on_reply("NAT");
    t_relay();
}

onreply_route[NAT] {
    if (nat_uac_test("1")) {
        fix_nated_contact();
    }
}
"""


class ProviderServer:
    """One Kamailio on one address of the provider, on UDP and TCP 5060 and
    TLS 5061, serving every domain of users; or, in maintenance, answering
    503 to everything. Stopped and started again on the same address."""

    def __init__(self, network, name, users, identity, ca, folder, expires=(60, 300)):
        self.network = network
        self.name = name
        self.address = SERVER_ADDRESSES[name]
        self.folder = os.path.join(folder, name)
        os.makedirs(self.folder)
        self.identity = identity
        self.ca = ca
        self.expires = expires
        self.process = None
        self.log_path = os.path.join(self.folder, "kamailio.log")
        self.control = os.path.join(self.folder, "ctl")
        self._write_users(users)

    def _write_users(self, users):
        """users: {"name@domain": password}."""
        self.db_folder = os.path.join(self.folder, "db")
        os.makedirs(self.db_folder)
        with open(os.path.join(self.db_folder, "version"), "w") as version:
            version.write("table_name(string) table_version(int)\nsubscriber:7\nlocation:9\n")
        with open(os.path.join(self.db_folder, "subscriber"), "w") as subscriber:
            subscriber.write("id(int,auto) username(string) domain(string) password(string) "
                             "ha1(string,null) ha1b(string,null)\n")
            for number, (account, password) in enumerate(users.items(), 1):
                user, domain = account.split("@")
                subscriber.write(f"{number}:{user}:{domain}:{password}::\n")
        self.domains = sorted({account.split("@")[1] for account in users})

    def _write_config(self, maintenance):
        tls_config = os.path.join(self.folder, "tls.cfg")
        with open(tls_config, "w") as tls:
            tls.write("\n".join([
                "[server:default]", "method = TLSv1.2+", "verify_certificate = no", "require_certificate = no",
                f"certificate = {self.identity.certificate}", f"private_key = {self.identity.key}", "",
                "[client:default]", "method = TLSv1.2+", "verify_certificate = yes", "require_certificate = yes",
                f"ca_list = {self.ca}", ""]))
        modules = ["tls", "tm", "sl", "rr", "pv", "maxfwd", "textops", "siputils", "sanity", "usrloc",
                   "registrar", "db_text", "auth", "auth_db", "nathelper", "ctl"]
        minimum, maximum = self.expires
        lines = [
            "#!KAMAILIO",
            *(["#!define MAINTENANCE"] if maintenance else []),
            "debug=2", "log_stderror=yes", "children=2", "tcp_children=2", "auto_aliases=no", "enable_tls=yes",
            *[f"alias=\"{domain}\"" for domain in self.domains],
            f"listen=udp:{self.address}:{SIP_PORT}", f"listen=tcp:{self.address}:{SIP_PORT}",
            f"listen=tls:{self.address}:{SIPS_PORT}",
            f"mpath=\"{_module_path()}\"",
            *[f"loadmodule \"{module}.so\"" for module in modules],
            f"modparam(\"tls\", \"config\", \"{tls_config}\")",
            f"modparam(\"ctl\", \"binrpc\", \"unix:{self.control}\")",
            # A call the board cannot get gives up soon, not after 30 s.
            "modparam(\"tm\", \"fr_timer\", 5000)",
            "modparam(\"usrloc\", \"db_mode\", 0)",
            f"modparam(\"registrar\", \"min_expires\", {minimum})",
            f"modparam(\"registrar\", \"max_expires\", {maximum})",
            f"modparam(\"registrar\", \"default_expires\", {maximum})",
            "modparam(\"registrar\", \"received_avp\", \"$avp(RECEIVED)\")",
            "modparam(\"nathelper\", \"received_avp\", \"$avp(RECEIVED)\")",
            f"modparam(\"auth_db\", \"db_url\", \"text://{self.db_folder}\")",
            "modparam(\"auth_db\", \"calculate_ha1\", 1)",
            "modparam(\"auth_db\", \"password_column\", \"password\")",
            "modparam(\"auth_db\", \"load_credentials\", \"\")",
            _ROUTES,
        ]
        config = os.path.join(self.folder, "kamailio.cfg")
        with open(config, "w") as text:
            text.write("\n".join(lines))
        return config

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    def start(self, maintenance=False, timeout=15):
        """Starts it and waits until it answers OPTIONS (200, or 503 in
        maintenance) and accepts on TCP and TLS."""
        self.stop()
        config = self._write_config(maintenance)
        self.log = open(self.log_path, "ab")
        self.process = self.network.popen("provider", ["kamailio", "-f", config, "-DD", "-E", "-m", "32", "-M", "8",
                                                       "-Y", self.folder],
                                          stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        expected = b"SIP/2.0 503" if maintenance else b"SIP/2.0 200"
        deadline = time.monotonic() + timeout
        while not (self._answers(expected) and all(self._accepts(port) for port in (SIP_PORT, SIPS_PORT))):
            if self.process.poll() is not None:
                raise RuntimeError(f"kamailio {self.name} exited with status {self.process.returncode}; "
                                   f"see {self.log_path}")
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"kamailio {self.name} did not answer within {timeout} s; see {self.log_path}")
            time.sleep(0.1)
        return self

    def _answers(self, expected):
        with self.network.socket("provider", address=(PROVIDER_LINK, 0)) as probe:
            port = probe.getsockname()[1]
            request = (f"OPTIONS sip:{self.address} SIP/2.0\r\n"
                       f"Via: SIP/2.0/UDP {PROVIDER_LINK}:{port};branch=z9hG4bK{uuid.uuid4().hex};rport\r\n"
                       "Max-Forwards: 5\r\n"
                       f"From: <sip:probe@{PROVIDER_LINK}>;tag={uuid.uuid4().hex[:8]}\r\n"
                       f"To: <sip:{self.address}>\r\n"
                       f"Call-ID: {uuid.uuid4().hex}\r\n"
                       "CSeq: 1 OPTIONS\r\n"
                       "Content-Length: 0\r\n\r\n")
            probe.settimeout(0.3)
            probe.sendto(request.encode(), (self.address, SIP_PORT))
            try:
                return probe.recv(4096).startswith(expected)
            except (socket.timeout, ConnectionRefusedError):
                return False

    def _accepts(self, port):
        with self.network.socket("provider", socket.SOCK_STREAM) as probe:
            probe.settimeout(0.3)
            try:
                probe.connect((self.address, port))
                return True
            except OSError:
                return False

    def stop(self):
        if self.process:
            end_process(self.process, grace=10)
            self.log.close()
            self.process = None

    def contacts(self, user):
        """Where user is registered here: [{"address": Contact, "received":
        where the REGISTER came from, or ""}]; [] when not registered or
        the server is stopped."""
        if not self.running:
            return []
        listed = subprocess.run(["kamcmd", "-s", f"unix:{self.control}", "ul.lookup", "location", user],
                                capture_output=True, text=True)
        if listed.returncode != 0:
            return []
        contacts = []
        for line in listed.stdout.splitlines():
            field, _, value = line.strip().partition(": ")
            if field == "Address":
                contacts.append({"address": value, "received": ""})
            elif field == "Received" and contacts and value != "[not set]":
                contacts[-1]["received"] = value
        return contacts

    def log_text(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()


class Provider:
    """The provider's DNS and servers, and the CA whose certificate for the
    provider's domain every server shows over TLS (not for the servers' own
    names: a board checks the name it was given)."""

    def __init__(self, network, folder, users, servers=tuple(SERVER_ADDRESSES), expires=(60, 300)):
        self.network = network
        self.folder = folder
        self.certificates = Certificates(folder)
        domains = sorted({account.split("@")[1] for account in users})
        self.identity = self.certificates.issue("provider", DOMAIN, ",".join(f"DNS:{domain}" for domain in domains))
        self.dns = Dns(network, folder)
        self.servers = {name: ProviderServer(network, name, users, self.identity, self.certificates.ca, folder,
                                             expires) for name in servers}

    def server_of(self, user):
        """The running server that user is registered at, or None."""
        found = [server for server in self.servers.values() if server.contacts(user)]
        if len(found) > 1:
            raise AssertionError(f"{user} is registered at {[server.name for server in found]} at once")
        return found[0] if found else None

    def stop(self):
        for server in self.servers.values():
            server.stop()
        self.dns.stop()


class NamespacedCaller(Caller):
    """A baresip in one of the network's namespaces; its control connection
    is made there too, on that namespace's loopback."""

    def __init__(self, network, role, name, tone_path, host, **options):
        super().__init__(name, tone_path, host=host, **options)
        self.network = network
        self.role = role

    def start(self):
        with self.network.entered(self.role):
            return super().start()


# ---- the command line ---------------------------------------------------

def run(command):
    """COMMAND inside LAN (with its resolv.conf), the network described to
    it; the network goes when it ends."""
    with ProviderNetwork.fresh() as network:
        environment = dict(os.environ, **{ENVIRONMENT: network.description()})
        child = subprocess.Popen(network.command("lan", *command), env=environment)
        try:
            return child.wait()
        finally:
            if child.poll() is None:
                end_process(child, grace=10)


SELFTEST_USERS = {f"trunk@{DOMAIN}": "Tr0nco-s3creto-9"}


def selftest():
    """Without the console: a baresip in the LAN registers through the NAT
    at the server its domain's SRV records put first, and a caller on the
    provider's side reaches it there; once the mapping is forgotten it no
    longer does, which is why a board behind a NAT needs keep-alives."""
    callers = []
    with ProviderNetwork.fresh() as network:
        folder = tempfile.mkdtemp(prefix="provider-network-")
        provider = None
        try:
            tone = os.path.join(folder, "tone.wav")
            make_tone(tone, 1000, 20)
            provider = Provider(network, folder, SELFTEST_USERS, servers=("sbc1", "sbc2"))
            provider.dns.serve(Zone.of_servers(["sbc2", "sbc1"], transports=("udp",)))
            for server in provider.servers.values():
                server.start()
            answers = dns_answers(network, "lan", f"_sip._udp.{DOMAIN}", QueryType.SRV)
            _expect(answers == 2, f"the LAN gets {answers} SRV answers for _sip._udp.{DOMAIN} through the NAT")
            # What a program started with ip netns exec, as the console is, resolves.
            resolved = network.run("lan", "getent", "ahostsv4", host_name("sbc1"), check=False).split()
            _expect(resolved[:1] == [SERVER_ADDRESSES["sbc1"]],
                    f"in the LAN, {host_name('sbc1')} resolves to {resolved[:1]}: its resolv.conf is not in place")
            user, password = next(iter(SELFTEST_USERS.items()))
            # Started by setns, not ip netns exec: it is told the DNS server itself.
            board = NamespacedCaller(network, "lan", "board", tone, LAN_ADDRESS, account=(
                f"<sip:{user}>;auth_pass={password};regint=300;answermode=auto;audio_codecs=PCMA"),
                settings=(f"dns_server {DNS_ADDRESS}:53",))
            caller = NamespacedCaller(network, "provider", "caller", tone, CALLER_ADDRESS)
            callers += [board, caller]
            caller.start()
            board.start().wait_registered()
            sbc2 = provider.servers["sbc2"]
            contacts = sbc2.contacts("trunk")
            _expect(provider.server_of("trunk") is sbc2 and contacts and
                    contacts[0]["received"] == f"sip:{PUBLIC_ADDRESS}:{board.sip_port}",
                    f"baresip is registered at {provider.server_of('trunk')}, sbc2's contacts: {contacts}; "
                    f"expected sbc2 (first by SRV), seeing it at the router's {PUBLIC_ADDRESS}")
            print(f"--- registered through the NAT: {contacts[0]}", flush=True)

            caller.dial(f"sip:trunk@{sbc2.address}")
            caller.wait_event("CALL_ESTABLISHED")
            caller.hangup()
            caller.wait_event("CALL_CLOSED")
            print("--- a call from the provider's side reached it", flush=True)

            forgotten = time.monotonic() + MAPPING_SECONDS + 5
            while network.mappings() and time.monotonic() < forgotten:
                time.sleep(1)
            _expect(not network.mappings(), f"the router still has {network.mappings()} after {MAPPING_SECONDS} s")
            caller.dial(f"sip:trunk@{sbc2.address}")
            closed = caller.wait_event("CALL_CLOSED", timeout=15)
            _expect("408" in closed.get("param", ""), f"a call after the mapping went got {closed}, expected 408")
            print(f"--- after {MAPPING_SECONDS} s idle the router forgot it: {closed.get('param')}", flush=True)
        finally:
            for started in callers:
                started.stop()
                started.discard()
            if provider:
                provider.stop()
            shutil.rmtree(folder, ignore_errors=True)
    print("PASS")
    return 0


def _expect(condition, problem):
    if not condition:
        raise AssertionError(problem)


def main(arguments):
    if arguments[:1] == ["run"]:
        command = arguments[1:]
        if command[:1] == ["--"]:
            command = command[1:]
        if not command:
            sys.exit("usage: provider_network.py run [--] COMMAND...")
        return run(command)
    if arguments == ["selftest"]:
        return selftest()
    sys.exit("usage: provider_network.py run [--] COMMAND... | selftest")


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except RuntimeError as error:
        sys.exit(f"FAIL: {error}")
