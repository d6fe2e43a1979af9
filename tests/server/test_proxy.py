"""kelvra-mcp-server behind nginx over TLS, configured as docs/team-server.md tells an operator.

The nginx server block and the server's options come from the guide's
"Behind a TLS proxy" section; only the ports and the certificate differ.
Clients reach the site by its name, mcp.example.com, at a loopback address:
the Host header and the TLS server name are the name, and the client trusts
the test's own CA only.
"""

import asyncio
import json
import os
import re
from dataclasses import dataclass

import pytest

pytest.importorskip("mcp", reason='the MCP SDK is not installed (the mcp extra: pip install ".[mcp]")')
pytest.importorskip("cryptography", reason="cryptography (installed with the MCP SDK) makes the test certificates")

from proxy_support import (  # noqa: E402
    PinnedSyncTransport,
    PinnedTransport,
    ProxyDocs,
    make_tls,
    nginx_command,
    running_nginx,
)

if nginx_command() is None:
    pytest.skip("nginx is not installed (apt-get install nginx)", allow_module_level=True)

import httpx2  # noqa: E402
from server_support import INITIALIZE, key_like, mcp_session, running_server, sdk_client_error, wait_for_lines  # noqa: E402

from kelvra.mcp.front import UNAUTHORIZED_MESSAGE  # noqa: E402
from kelvra.mcp.server import free_port  # noqa: E402

SPOOFED = "203.0.113.7"  # an X-Forwarded-For the client writes itself


@dataclass
class Site:
    server: object  # server_support.Server
    nginx: object  # proxy_support.Nginx
    name: str
    tls: object  # proxy_support.SiteTLS

    @property
    def url(self):
        return f"https://{self.name}:{self.nginx.port}/mcp"

    def transport(self, client_address="127.0.0.1"):
        return PinnedTransport(self.name, verify=self.tls.client_context(), local_address=client_address)

    def request(self, method, path, **options):
        transport = PinnedSyncTransport(self.name, verify=self.tls.client_context())
        with httpx2.Client(transport=transport, timeout=30, trust_env=False) as client:
            return client.request(method, f"https://{self.name}:{self.nginx.port}{path}", **options)


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    docs = ProxyDocs.read()
    options = docs.server_options()
    del options["--config-dir"]
    # The guide's two halves agree: nginx forwards to where the server listens.
    assert (options.pop("--host"), options.pop("--port")) == ([docs.upstream[0]], [str(docs.upstream[1])])
    argv = [word for option, values in options.items() for value in values for word in (option, value)]

    directory = tmp_path_factory.mktemp("proxy")
    tls = make_tls(directory / "tls", docs.server_name)
    with running_server(directory, *argv) as server:
        port = free_port()
        block = docs.server_block(listen_port=port, upstream_port=server.port, certificate=tls.certificate, key=tls.key)
        with running_nginx(directory / "nginx", block, port) as nginx:
            yield Site(server, nginx, docs.server_name, tls)
            # e.g. a temporary file nginx could not write
            trouble = [line for line in nginx.error_log().splitlines() if re.search(r"\[(crit|alert|emerg)\]", line)]
            assert not trouble, "\n".join(trouble)


@pytest.fixture(scope="module")
def member(site):
    return site.server.add_user("alice")


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, timeout=60))


async def call(session, tool, **arguments):
    result = await session.call_tool(tool, arguments)
    assert not result.is_error, result.content
    return result.structured_content


def test_the_sdk_client_works_through_the_proxy(site, member):
    # Larger than nginx's default body limit (1 MiB), within the server's 4 MiB.
    note = os.urandom(1 << 20).hex()

    async def scenario():
        async with mcp_session(site.url, member["api_key"], transport=site.transport()) as session:
            assert await call(session, "whoami") == {
                key: member[key] for key in ("user_id", "description", "created_at", "credential_dir")
            }
            assert await call(session, "save_note", text=note) == {"result": "saved"}
            assert (await call(session, "read_note"))["result"] == note

    run(scenario())


def test_a_refused_key_is_explained_through_the_proxy(site):
    unknown = key_like()
    site.server.presented.append(unknown)

    assert sdk_client_error(site.url, unknown, transport=site.transport()).message == UNAUTHORIZED_MESSAGE


@pytest.mark.parametrize(
    "through_proxy, client_address, logged",
    [
        # nginx appends the address it saw; the server takes the last hop
        # that is not a trusted proxy, so what the client wrote is ignored.
        (True, "127.0.0.2", "127.0.0.2"),
        # A client at the trusted proxy's own address is a hop of that
        # proxy: the address it forwards for is believed.
        (True, "127.0.0.1", SPOOFED),
        # Straight to the server from an address it does not trust.
        (False, "127.0.0.2", "127.0.0.2"),
    ],
    ids=["client-behind-nginx", "trusted-hop-behind-nginx", "direct-untrusted"],
)
def test_audit_log_names_the_client_nginx_saw(site, through_proxy, client_address, logged):
    created = site.server.add_user("audited")
    if through_proxy:
        url, transport = site.url, site.transport(client_address)
    else:
        url, transport = site.server.url, httpx2.AsyncHTTPTransport(local_address=client_address)

    async def scenario():
        async with mcp_session(
            url, created["api_key"], transport=transport, headers={"X-Forwarded-For": SPOOFED}
        ) as session:
            assert (await call(session, "whoami"))["user_id"] == created["user_id"]

    run(scenario())
    wanted = f" POST /mcp 200 user={created['user_id']} mcp=tools/call tool=whoami "
    wait_for_lines(site.server, wanted, 1)
    (line,) = [line for line in site.server.log_text().splitlines() if wanted in line]
    assert line.split()[1] == logged, line


@pytest.mark.parametrize(
    "through_proxy, method, path, headers, body, status",
    [
        (True, "GET", "/healthz", {}, None, 200),
        (True, "POST", "/mcp", {"Origin": "https://mcp.example.com"}, INITIALIZE, 200),
        (True, "POST", "/mcp/", {}, INITIALIZE, 200),
        (True, "POST", "/mcp", {"Origin": "https://evil.example"}, INITIALIZE, 403),
        # nginx passes the Host the client sent on, whatever its TLS server name
        (True, "POST", "/mcp", {"Host": "other.example"}, INITIALIZE, 421),
        (False, "POST", "/mcp", {"Host": "other.example"}, INITIALIZE, 421),
        (True, "POST", "/mcp", {"Authorization": None}, INITIALIZE, 401),
        (True, "POST", "/mcp", {}, {**INITIALIZE, "padding": "x" * (4 << 20)}, 413),
    ],
    ids=["health", "own-origin", "trailing-slash", "foreign-origin", "foreign-host", "direct-foreign-host", "no-key",
         "body-over-4MiB"],
)
def test_http_answers(site, member, through_proxy, method, path, headers, body, status):
    sent = {"Accept": "application/json, text/event-stream", "Authorization": f"Bearer {member['api_key']}", **headers}
    sent = {name: value for name, value in sent.items() if value is not None}
    content = None if body is None else json.dumps(body).encode()
    if body is not None:
        sent["Content-Type"] = "application/json"
    if through_proxy:
        answer = site.request(method, path, headers=sent, content=content)
    else:
        answer = httpx2.request(method, f"http://127.0.0.1:{site.server.port}{path}", headers=sent, content=content,
                                timeout=30, trust_env=False)
    assert answer.status_code == status, answer.text
    if path == "/healthz":
        assert answer.json() == {"status": "ok"}
    if status == 401:
        assert answer.headers["WWW-Authenticate"].startswith("Bearer")
        assert answer.json()["error"]["message"] == UNAUTHORIZED_MESSAGE
