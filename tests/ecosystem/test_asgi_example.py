"""examples/asgi_service.py behind a real uvicorn server, called by a real HTTP client."""

import importlib.util
import socket
import threading
import time

import httpx
import pytest
import uvicorn
from ecosystem_support import EXAMPLES

from kelvra.mcp.mirrel import MCPMirrel


def load_example():
    spec = importlib.util.spec_from_file_location("asgi_service_example", EXAMPLES / "asgi_service.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def store(tmp_path):
    return MCPMirrel(tmp_path / "cfg")


@pytest.fixture
def client(store):
    app = load_example().RegistryAuthApp(store)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    server = uvicorn.Server(uvicorn.Config(app, lifespan="on", log_level="warning"))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    while not server.started:  # ends when the server is up or has died
        assert thread.is_alive(), "uvicorn did not start"
        time.sleep(0.01)
    # trust_env=False: no proxy from the environment between the client and 127.0.0.1.
    with httpx.Client(base_url=f"http://127.0.0.1:{port}", trust_env=False) as http:
        yield http
    server.should_exit = True
    thread.join()
    sock.close()


def whoami(client, authorization=None):
    headers = {} if authorization is None else {"Authorization": authorization}
    return client.get("/whoami", headers=headers)


@pytest.mark.parametrize(
    ("authorization", "status"),
    [
        (None, 401),
        ("", 401),
        ("kelvra-mcp-" + "x" * 32, 401),
        ("Bearer kelvra-mcp-" + "x" * 32, 401),
        ("{key}", 200),
        ("Bearer {key}", 200),
        ("bearer {key}", 200),
    ],
)
def test_bearer_authentication(client, store, authorization, status):
    created = store.add_user("agent 007")
    presented = None if authorization is None else authorization.format(key=created["api_key"])
    response = whoami(client, presented)
    assert response.status_code == status, response.text
    if status == 200:
        assert response.json() == {
            "user_id": created["user_id"],
            "description": "agent 007",
            "created_at": created["created_at"],
        }
    else:
        assert response.headers["www-authenticate"] == "Bearer"
        assert "error" in response.json()


def test_rotation_and_removal_take_effect_on_the_next_request(client, store):
    created = store.add_user("rotating")
    assert whoami(client, created["api_key"]).status_code == 200
    new_key = store.rotate_api_key(created["user_id"])["api_key"]
    assert whoami(client, created["api_key"]).status_code == 401
    assert whoami(client, f"Bearer {new_key}").status_code == 200
    assert store.remove_user(created["user_id"])
    assert whoami(client, f"Bearer {new_key}").status_code == 401


def test_routes_are_behind_authentication(client, store):
    key = store.add_user()["api_key"]
    assert client.get("/elsewhere").status_code == 401
    assert client.get("/elsewhere", headers={"Authorization": key}).status_code == 404
    assert client.post("/whoami", headers={"Authorization": key}).status_code == 405


def test_corrupt_registry_is_a_server_error_and_the_server_keeps_serving(client, store):
    key = store.add_user()["api_key"]
    good = store.path.read_bytes()
    store.path.write_text("[{", encoding="utf-8")
    response = whoami(client, key)
    assert response.status_code == 500
    assert response.json() == {"error": "user registry unavailable"}
    store.path.write_bytes(good)
    assert whoami(client, key).status_code == 200
