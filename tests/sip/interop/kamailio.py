"""A real registrar and record-routing proxy for the SIP tests: Kamailio in
the foreground on 127.0.0.1, with digest authentication from text files,
listening on UDP and TLS on ports of its own; and the test's own CA and
certificates, made with openssl.

Needs kamailio, kamailio-tls-modules and openssl from Debian.
"""
import glob
import os
import socket
import subprocess
import tempfile
import time
import uuid

import test_ports


def _module_path():
    found = glob.glob("/usr/lib/*/kamailio/modules/tls.so")
    if not found:
        raise RuntimeError("Kamailio's tls module is missing: install kamailio and kamailio-tls-modules "
                           "(scripts/install-deps test)")
    return os.path.dirname(found[0])


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def _write_private(path, text):
    """A file only its owner may read, as guarded keys and passwords must be."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w") as private:
        private.write(text)
    os.chmod(path, 0o600)


class Certificates:
    """A CA of the test's own and certificates it signed, in one folder:
    server (Kamailio: IP:127.0.0.1 and DNS:localhost), board (the same names,
    its certificate and key in one PEM of mode 0600) and wrong_name (only
    DNS:wrong.example). Each identity has .certificate and .key paths."""

    class Identity:
        def __init__(self, certificate, key):
            self.certificate = certificate
            self.key = key

    def __init__(self, folder):
        self.folder = folder
        self.ca = os.path.join(folder, "ca.pem")
        self._ca_key = os.path.join(folder, "ca.key")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", self._ca_key, "-out", self.ca, "-days", "2", "-subj", "/CN=Test SIP CA")
        self.server = self.issue("server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost")
        self.board = self.issue("board", "127.0.0.1", "IP:127.0.0.1,DNS:localhost")
        self.wrong_name = self.issue("wrong", "wrong.example", "DNS:wrong.example")
        # The board reads its certificate and key from one guarded PEM.
        self.board_pem = os.path.join(folder, "board-identity.pem")
        with open(self.board.certificate) as certificate, open(self.board.key) as key:
            _write_private(self.board_pem, certificate.read() + key.read())

    def issue(self, name, common_name, alt_names):
        """Another certificate of this CA, e.g. a provider's for its domain
        name (alt_names: "DNS:provider.test")."""
        key = os.path.join(self.folder, f"{name}.key")
        request = os.path.join(self.folder, f"{name}.csr")
        certificate = os.path.join(self.folder, f"{name}.pem")
        extensions = os.path.join(self.folder, f"{name}.ext")
        with open(extensions, "w") as text:
            text.write(f"subjectAltName = {alt_names}\n"
                       "basicConstraints = critical, CA:FALSE\n"
                       "keyUsage = critical, digitalSignature, keyEncipherment\n"
                       "extendedKeyUsage = serverAuth, clientAuth\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", request, "-subj", f"/CN={common_name}")
        _openssl("x509", "-req", "-in", request, "-CA", self.ca, "-CAkey", self._ca_key, "-CAcreateserial",
                 "-days", "2", "-out", certificate, "-extfile", extensions)
        os.chmod(key, 0o600)
        return self.Identity(certificate, key)


# The routing: REGISTER with digest authentication against the subscriber
# table; initial requests record-routed to whoever registered the user;
# in-dialog requests along their Route set.
_ROUTES = r"""
request_route {
    if (!mf_process_maxfwd_header("10")) {
        sl_send_reply("483", "Too Many Hops");
        exit;
    }
    if (has_totag()) {
        if (loose_route() || (is_method("ACK") && t_check_trans())) {
            handle_ruri_alias();
            t_relay();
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
        # Calls go back over the connection the registration came on: a
        # caller without a TLS server certificate is still reachable.
        fix_nated_register();
        if (!save("location")) {
            sl_reply_error();
        }
        exit;
    }
    if (is_method("OPTIONS") && $rU == $null) {
        sl_send_reply("200", "OK");
        exit;
    }
    # A Route the caller preloaded (its outbound proxy: us) is spent here.
    remove_hf("Route");
    record_route();
    if (!lookup("location")) {
        sl_send_reply("404", "Not Found");
        exit;
    }
    # In-dialog requests reach each side over the connection its INVITE or
    # answer came on (the alias in its Contact), as with the registrations.
    add_contact_alias();
    t_on_reply("ALIAS");
    t_relay();
}

onreply_route[ALIAS] {
    if (status =~ "^2") {
        add_contact_alias();
    }
}
"""

# With calls authorized: a new INVITE only from a subscriber that answers a
# 407 (the proxy's challenge, as a provider asks a trunk's calls out), its
# credentials spent here, before the routing above sends it on.
_ROUTE_PRELOADED = "    # A Route the caller preloaded"
_CALLS_AUTHORIZED = r"""    if (is_method("INVITE") && !proxy_authorize("$fd", "subscriber")) {
        proxy_challenge("$fd", "0");
        exit;
    }
    consume_credentials();
"""

# Or a 401, as a registrar that is also the callee's domain may ask: the
# same subscriber's credentials, in Authorization rather than
# Proxy-Authorization.
_CALLS_AUTHORIZED_WWW = r"""    if (is_method("INVITE") && !www_authorize("$fd", "subscriber")) {
        www_challenge("$fd", "0");
        exit;
    }
    consume_credentials();
"""

# authorize_calls -> the check put before the routing; True keeps its
# first meaning, the proxy's 407.
_CALL_CHALLENGES = {True: _CALLS_AUTHORIZED, "proxy": _CALLS_AUTHORIZED, "www": _CALLS_AUTHORIZED_WWW}


class Kamailio:
    """One Kamailio: registrar for the given users ({name: password}, all
    in the domain 127.0.0.1), proxy, on UDP and TLS. Its ports stay the same
    across stop() and start(), so that registrations can lapse and come back.
    With authorize_calls, every new INVITE must answer a 407 as a subscriber.
    authorize_calls="www" asks it with a 401 instead ("proxy" is the same as True).
    """

    Domain = "127.0.0.1"

    def __init__(self, users, certificates, identity=None, min_expires=5, max_expires=30, authorize_calls=False):
        self.folder = tempfile.mkdtemp(prefix="kamailio-")
        self.udp_port = test_ports.take()
        self.tls_port = test_ports.take()
        self.certificates = certificates
        identity = identity or certificates.server
        self.process = None
        self.log_path = os.path.join(self.folder, "kamailio.log")
        self.config_path = os.path.join(self.folder, "kamailio.cfg")
        self._write_users(users)
        self._write_tls(identity)
        self._write_config(min_expires, max_expires, authorize_calls)

    def uri(self, user, transport="udp"):
        """The user's address at this registrar, over that transport."""
        if transport == "tls":
            return f"sip:{user}@{self.Domain}:{self.tls_port};transport=tls"
        return f"sip:{user}@{self.Domain}:{self.udp_port}"

    def _write_users(self, users):
        self.db_folder = os.path.join(self.folder, "db")
        os.makedirs(self.db_folder)
        with open(os.path.join(self.db_folder, "version"), "w") as version:
            version.write("table_name(string) table_version(int)\nsubscriber:7\nlocation:9\n")
        rows = [f"{number}:{name}:{self.Domain}:{password}::"
                for number, (name, password) in enumerate(users.items(), 1)]
        with open(os.path.join(self.db_folder, "subscriber"), "w") as subscriber:
            subscriber.write("id(int,auto) username(string) domain(string) password(string) "
                             "ha1(string,null) ha1b(string,null)\n")
            subscriber.write("".join(row + "\n" for row in rows))

    def _write_tls(self, identity):
        self.tls_config_path = os.path.join(self.folder, "tls.cfg")
        with open(self.tls_config_path, "w") as tls:
            tls.write("\n".join([
                "[server:default]",
                "method = TLSv1.2+",
                "verify_certificate = no",
                "require_certificate = no",
                f"certificate = {identity.certificate}",
                f"private_key = {identity.key}",
                "",
                "[client:default]",
                "method = TLSv1.2+",
                "verify_certificate = yes",
                "require_certificate = yes",
                f"ca_list = {self.certificates.ca}",
                "",
            ]))

    def _write_config(self, min_expires, max_expires, authorize_calls=False):
        modules = ["tls", "tm", "sl", "rr", "pv", "maxfwd", "textops", "siputils", "sanity", "usrloc",
                   "registrar", "db_text", "auth", "auth_db", "nathelper"]
        lines = [
            "#!KAMAILIO",
            "debug=2",
            "log_stderror=yes",
            "children=2",
            "tcp_children=2",
            "auto_aliases=no",
            "enable_tls=yes",
            f"listen=udp:127.0.0.1:{self.udp_port}",
            f"listen=tls:127.0.0.1:{self.tls_port}",
            f"mpath=\"{_module_path()}\"",
            *[f"loadmodule \"{module}.so\"" for module in modules],
            f"modparam(\"tls\", \"config\", \"{self.tls_config_path}\")",
            "modparam(\"usrloc\", \"db_mode\", 0)",
            f"modparam(\"registrar\", \"min_expires\", {min_expires})",
            f"modparam(\"registrar\", \"max_expires\", {max_expires})",
            f"modparam(\"registrar\", \"default_expires\", {max_expires})",
            "modparam(\"registrar\", \"received_avp\", \"$avp(received)\")",
            "modparam(\"nathelper\", \"received_avp\", \"$avp(received)\")",
            f"modparam(\"auth_db\", \"db_url\", \"text://{self.db_folder}\")",
            "modparam(\"auth_db\", \"calculate_ha1\", 1)",
            "modparam(\"auth_db\", \"password_column\", \"password\")",
            "modparam(\"auth_db\", \"load_credentials\", \"\")",
            "modparam(\"rr\", \"enable_double_rr\", 1)",
            _ROUTES.replace(_ROUTE_PRELOADED, _CALL_CHALLENGES[authorize_calls] + _ROUTE_PRELOADED)
            if authorize_calls else _ROUTES,
        ]
        with open(self.config_path, "w") as config:
            config.write("\n".join(lines))

    def start(self, timeout=15):
        """Starts it and waits until it answers on UDP and accepts on TLS."""
        self.log = open(self.log_path, "ab")
        self.process = subprocess.Popen(["kamailio", "-f", self.config_path, "-DD", "-E", "-Y", self.folder],
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while not (self._answers_options() and self._accepts_tls()):
            if self.process.poll() is not None:
                raise RuntimeError(f"kamailio exited with status {self.process.returncode}; see {self.log_path}")
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"kamailio did not answer within {timeout} s; see {self.log_path}")
            time.sleep(0.1)
        return self

    def _answers_options(self):
        branch = "z9hG4bK" + uuid.uuid4().hex
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            request = (f"OPTIONS sip:{self.Domain}:{self.udp_port} SIP/2.0\r\n"
                       f"Via: SIP/2.0/UDP 127.0.0.1:{port};branch={branch};rport\r\n"
                       "Max-Forwards: 5\r\n"
                       f"From: <sip:probe@127.0.0.1:{port}>;tag={uuid.uuid4().hex[:8]}\r\n"
                       f"To: <sip:{self.Domain}:{self.udp_port}>\r\n"
                       f"Call-ID: {uuid.uuid4().hex}\r\n"
                       "CSeq: 1 OPTIONS\r\n"
                       "Content-Length: 0\r\n\r\n")
            probe.settimeout(0.3)
            probe.sendto(request.encode(), ("127.0.0.1", self.udp_port))
            try:
                return probe.recv(4096).startswith(b"SIP/2.0 200")
            except (socket.timeout, ConnectionRefusedError):
                return False

    def _accepts_tls(self):
        try:
            with socket.create_connection(("127.0.0.1", self.tls_port), timeout=0.3):
                return True
        except OSError:
            return False

    def stop(self):
        """Stops it and waits until its ports are free again."""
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
        deadline = time.monotonic() + 10
        while not self._ports_free():
            if time.monotonic() > deadline:
                raise RuntimeError(f"kamailio's ports {self.udp_port}/{self.tls_port} are still held after it "
                                   f"stopped; see {self.log_path}")
            time.sleep(0.1)

    def _ports_free(self):
        for kind, port in ((socket.SOCK_DGRAM, self.udp_port), (socket.SOCK_STREAM, self.tls_port)):
            with socket.socket(socket.AF_INET, kind) as probe:
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    probe.bind(("127.0.0.1", port))
                except OSError:
                    return False
        return True

    def log_text(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()
