"""nginx in front of the team server, configured from docs/team-server.md.

The operator guide's "Behind a TLS proxy" section holds the server's command
line and the nginx ``server`` block; ``ProxyDocs`` reads both, and
``ProxyDocs.server_block`` changes only what a test machine needs changed:
the ports and the certificate files.  ``running_nginx`` wraps that block in
an nginx.conf whose files all live in one directory, runs nginx in the
foreground as a child in its own process group and stops it by pid.
``make_tls`` makes a CA and a certificate for the site's name;
``PinnedTransport`` lets an httpx2 client speak to that name at a loopback
address.

Imported by test modules after they have checked that the MCP SDK (which
brings httpx2 and cryptography) is installed.
"""

import contextlib
import datetime
import grp
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import httpx2
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "team-server.md"
SECTION = "## Behind a TLS proxy"


def nginx_command():
    """The nginx binary, or None.  Debian puts it in /usr/sbin, which a user's PATH may lack."""
    found = shutil.which("nginx")
    if found:
        return found
    return "/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None


def _fenced(text, language):
    return re.findall(rf"^```{language}\n(.*?)^```$", text, flags=re.MULTILINE | re.DOTALL)


def _substitute(text, pattern, replacement, what):
    changed, count = re.subn(pattern, replacement, text, flags=re.MULTILINE)
    assert count == 1, f"the guide's nginx block should have exactly one {what}, found {count}"
    return changed


@dataclass
class ProxyDocs:
    """What the guide tells an operator to run."""

    nginx: str  # the server { ... } block
    command: list[str]  # the kelvra-mcp-server command line

    @classmethod
    def read(cls, path=GUIDE):
        text = path.read_text(encoding="utf-8")
        assert text.count(SECTION + "\n") == 1, f"{path.name} has no single {SECTION!r} section"
        section = text.split(SECTION + "\n", 1)[1].split("\n## ", 1)[0]
        blocks = _fenced(section, "nginx")
        assert len(blocks) == 1, f"the proxy section should show one nginx block, it shows {len(blocks)}"
        commands = [
            shlex.split(line)
            for block in _fenced(section, "sh")
            for line in block.splitlines()
            if line.startswith("kelvra-mcp-server ")
        ]
        assert len(commands) == 1, f"the proxy section should show one server command line, it shows {len(commands)}"
        return cls(blocks[0], commands[0])

    def directive(self, name):
        """The arguments of the one ``name`` directive in the block."""
        found = re.findall(rf"^\s*{name}\s+([^;]*);", self.nginx, flags=re.MULTILINE)
        assert len(found) == 1, f"the guide's nginx block should have exactly one {name}, found {found}"
        return found[0].split()

    @property
    def server_name(self):
        (name,) = self.directive("server_name")
        return name

    @property
    def upstream(self):
        (url,) = self.directive("proxy_pass")
        found = re.fullmatch(r"http://([0-9.]+):([0-9]+)/?", url)
        assert found, f"proxy_pass {url}: expected http://ADDRESS:PORT"
        return found[1], int(found[2])

    def server_options(self):
        """The command line's options, as a dict of option -> list of values."""
        assert self.command[0] == "kelvra-mcp-server"
        words = self.command[1:]
        assert len(words) % 2 == 0 and all(w.startswith("--") for w in words[::2]), self.command
        options = {}
        for option, value in zip(words[::2], words[1::2]):
            options.setdefault(option, []).append(value)
        return options

    def server_block(self, *, listen_port, upstream_port, certificate, key):
        block = self.nginx
        block = _substitute(block, r"^(\s*listen\s+)443(\s+ssl\s*;)", rf"\g<1>127.0.0.1:{listen_port}\2", "listen 443 ssl")
        block = _substitute(
            block, r"^(\s*proxy_pass\s+http://[0-9.]+:)[0-9]+", rf"\g<1>{upstream_port}", "proxy_pass"
        )
        block = _substitute(block, r"^(\s*ssl_certificate\s+)[^;]+;", rf'\g<1>"{certificate}";', "ssl_certificate")
        return _substitute(block, r"^(\s*ssl_certificate_key\s+)[^;]+;", rf'\g<1>"{key}";', "ssl_certificate_key")


@dataclass
class SiteTLS:
    ca: Path
    certificate: Path  # the server's certificate followed by the CA's
    key: Path

    def client_context(self):
        """Trusts the test CA and nothing else."""
        return ssl.create_default_context(cafile=str(self.ca))


def make_tls(directory, name):
    """A CA of its own and a certificate for ``name`` that it signed."""
    directory.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.UTC)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "kelvra proxy test CA")])
    ca = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=False, content_commitment=False, key_encipherment=False, data_encipherment=False,
                key_agreement=False, key_cert_sign=True, crl_sign=True, encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    key = ec.generate_private_key(ec.SECP256R1())
    certificate = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False, data_encipherment=False,
                key_agreement=False, key_cert_sign=False, crl_sign=False, encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )
    tls = SiteTLS(directory / "ca.pem", directory / "server.pem", directory / "server.key")
    pem = serialization.Encoding.PEM
    tls.ca.write_bytes(ca.public_bytes(pem))
    tls.certificate.write_bytes(certificate.public_bytes(pem) + ca.public_bytes(pem))
    tls.key.write_bytes(
        key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    )
    tls.key.chmod(0o600)
    return tls


def nginx_conf(directory, server_block):
    """A main nginx.conf around ``server_block``: pid, logs and temporary files in ``directory``."""
    lines = []
    if os.geteuid() == 0:
        # As root the workers would switch to an unprivileged user that may
        # not enter the test's private temporary directory; keep them as we are.
        lines.append(f"user {pwd.getpwuid(os.geteuid()).pw_name} {grp.getgrgid(os.getegid()).gr_name};")
    lines += [
        "daemon off;",
        "worker_processes 1;",
        f'pid "{directory}/nginx.pid";',
        f'error_log "{directory}/error.log" info;',
        "events { worker_connections 64; }",
        "http {",
        f'    access_log "{directory}/access.log";',
        *(f'    {kind}_temp_path "{directory}/{kind}_temp";' for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")),
        f'    include "{directory}/site.conf";',
        "}",
    ]
    (directory / "site.conf").write_text(server_block, encoding="utf-8")
    conf = directory / "nginx.conf"
    conf.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return conf


@dataclass
class Nginx:
    port: int
    directory: Path
    process: subprocess.Popen

    def error_log(self):
        path = self.directory / "error.log"
        return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""


def _stop(process):
    """SIGQUIT (finish the requests in flight), then SIGTERM, then SIGKILL to the group.

    The master waits for its workers before it exits, so only the last step
    has workers of ours left to kill; the group is still ours then, because
    the master (its leader) has not been reaped.
    """
    for sig in (signal.SIGQUIT, signal.SIGTERM):
        if process.poll() is not None:
            return
        process.send_signal(sig)
        try:
            process.wait(timeout=15)
            return
        except subprocess.TimeoutExpired:
            pass
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGKILL)
    process.wait(timeout=30)


@contextlib.contextmanager
def running_nginx(directory, server_block, port, startup_timeout=30):
    """nginx with ``server_block`` listening on 127.0.0.1:``port``, stopped by pid afterwards."""
    directory.mkdir(parents=True, exist_ok=True)
    conf = nginx_conf(directory, server_block)
    command = [nginx_command(), "-e", str(directory / "error.log"), "-p", f"{directory}/", "-c", str(conf)]
    with (directory / "nginx.out").open("wb") as output:
        process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, start_new_session=True
        )
    nginx = Nginx(port, directory, process)
    try:
        deadline = time.monotonic() + startup_timeout
        while True:
            assert process.poll() is None, (
                f"nginx exited with {process.returncode}:\n"
                f"{(directory / 'nginx.out').read_text(errors='replace')}{nginx.error_log()}"
            )
            with socket.socket() as probe:
                probe.settimeout(1)
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    break
            assert time.monotonic() < deadline, f"nginx did not listen on {port}:\n{nginx.error_log()}"
            time.sleep(0.05)
        yield nginx
    finally:
        _stop(process)


class _Pinning:
    """Requests for ``name`` go to ``address`` instead of wherever ``name`` resolves;
    the Host header and the TLS server name (checked against the certificate) stay ``name``."""

    def _pin(self, request):
        if request.url.host != self._name:
            return request
        return httpx2.Request(
            request.method,
            request.url.copy_with(host=self._address),
            headers=request.headers,  # carries Host: name[:port], set from the URL it was made for
            stream=request.stream,
            extensions={**request.extensions, "sni_hostname": self._name},
        )


class PinnedTransport(_Pinning, httpx2.AsyncHTTPTransport):
    def __init__(self, name, address="127.0.0.1", **options):
        super().__init__(**options)
        self._name, self._address = name, address

    async def handle_async_request(self, request):
        return await super().handle_async_request(self._pin(request))


class PinnedSyncTransport(_Pinning, httpx2.HTTPTransport):
    def __init__(self, name, address="127.0.0.1", **options):
        super().__init__(**options)
        self._name, self._address = name, address

    def handle_request(self, request):
        return super().handle_request(self._pin(request))
