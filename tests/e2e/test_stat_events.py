"""Statistics events of the built launcher under Wine, as the loopback endpoints see them.

The loopback build sends stand-0 events to 127.0.0.1:38490 and stand-1 events to
127.0.0.1:38510. Python listeners on those ports record every request. The machine
identifiers that the events must carry are worked out here from the prefix's own
sources (MachineGuid, the C: volume serial, the Linux machine-id that Wine puts into
its SMBIOS type-1 UUID), independently of the launcher's code.
"""

from __future__ import annotations

import http.server
import re
import socket
import struct
import subprocess
import threading
import time
import urllib.parse
import uuid
from pathlib import Path

import pytest

from conftest import (APP_NAME, BANNER, LOG_NAME, NOT_A_PROGRAM_ERROR, STAT_PORT_STAND0,
                      STAT_PORT_STAND1, Layout, parse_log, wine_env)

# --- Identifiers, computed from the machine's own sources ---------------------------------


def fold(guid_bytes: bytes) -> int:
    """First eight bytes as little-endian u64, exclusive-or the last eight read the same way."""
    first, last = struct.unpack("<QQ", guid_bytes)
    return first ^ last


def _wine_output(wine, argv: list[str], name: str) -> str:
    # Output goes to a file, not a pipe: nothing Wine leaves running can hold it open.
    out = wine.drive_c / name
    with open(out, "wb") as f:
        subprocess.run(["wine", *argv], env=wine_env(), stdin=subprocess.DEVNULL, stdout=f,
                       stderr=subprocess.DEVNULL, timeout=120)
    text = out.read_bytes().decode("cp1252", "replace")
    out.unlink()
    return text


def machine_guid_bytes(wine) -> bytes:
    text = _wine_output(wine, ["reg", "query", r"HKLM\SOFTWARE\Microsoft\Cryptography", "/v",
                               "MachineGuid", "/reg:64"], "tw-stat-guid.txt")
    m = re.search(r"MachineGuid\s+REG_SZ\s+([0-9A-Fa-f-]{36})\s*$", text, re.M)
    assert m, f"no MachineGuid in: {text!r}"
    return uuid.UUID(m.group(1)).bytes_le  # Data1..Data3 little-endian, as in memory


def system_volume_serial(wine) -> int:
    text = _wine_output(wine, ["cmd", "/c", "vol", "c:"], "tw-stat-vol.txt")
    m = re.search(r"([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})", text)
    assert m, f"no volume serial in: {text!r}"
    return int(m.group(1) + m.group(2), 16)


def firmware_uuid_bytes() -> bytes:
    """The type-1 UUID of Wine's SMBIOS table: the 32 hex digits of the Linux machine-id
    taken as the 16 bytes in memory order; all 0xFF when there is none."""
    for path in ("/var/lib/dbus/machine-id", "/etc/machine-id"):
        try:
            digits = Path(path).read_bytes()[:32]
        except OSError:
            continue
        if len(digits) == 32:
            try:
                return bytes.fromhex(digits.decode("ascii"))
            except ValueError:
                break
    return b"\xff" * 16


@pytest.fixture(scope="module")
def user_ids(wine) -> tuple[str, str]:
    user_id = fold(machine_guid_bytes(wine)) ^ system_volume_serial(wine)
    user_id2 = user_id ^ fold(firmware_uuid_bytes())
    return str(user_id), str(user_id2)


def expected_query(stand: int, user_ids, event_id: int, tag: int = 0) -> str:
    query = (f"stand={stand}&build_id=1442&revision_id=44844&user_id={user_ids[0]}"
             f"&user_id2={user_ids[1]}&channel_id=0&event_id={event_id}")
    return query + (f"&tag={tag}" if tag else "")


# --- Loopback endpoints ---------------------------------------------------------------------


class Endpoint:
    """An HTTP listener on 127.0.0.1:port that records each request and answers 200.

    `on_request` runs while a request is being handled, before the answer goes out.
    """

    def __init__(self, port: int) -> None:
        self.requests: list[dict] = []
        self.on_request = None
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _record(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                record = {"method": self.command, "target": self.path,
                          "headers": list(self.headers.items()),
                          "body": self.rfile.read(length) if length else b""}
                if endpoint.on_request:
                    record["seen"] = endpoint.on_request()
                endpoint.requests.append(record)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_POST = do_HEAD = _record

            def log_message(self, *args) -> None:
                pass

        try:
            self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        except OSError as e:
            pytest.fail(f"cannot listen on 127.0.0.1:{port} (another run using it?): {e}")
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class SilentEndpoint:
    """Accepts connections on 127.0.0.1:port, reads what comes, and never answers."""

    def __init__(self, port: int) -> None:
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4)
        self.received = b""
        self.connections: list[socket.socket] = []
        self.closing = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while not self.closing:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn: socket.socket) -> None:
        try:
            while chunk := conn.recv(4096):
                self.received += chunk
        except OSError:
            pass

    def close(self) -> None:
        self.closing = True
        self.sock.close()
        for conn in self.connections:
            conn.close()


@pytest.fixture
def endpoints():
    stand0 = Endpoint(STAT_PORT_STAND0)
    try:
        stand1 = Endpoint(STAT_PORT_STAND1)
    except BaseException:
        stand0.close()
        raise
    yield stand0, stand1
    stand0.close()
    stand1.close()


def assert_event(request: dict, path: str, query: str) -> None:
    assert request["method"] == "GET"
    assert request["target"] == f"{path}?{query}"
    headers = {k.lower(): v for k, v in request["headers"]}
    assert headers["user-agent"] == "transport"
    assert headers["accept-encoding"] == "gzip"
    assert "content-type" not in headers
    assert request["body"] == b""


def log_now(launcher: Path) -> list[str]:
    log = launcher.parent / LOG_NAME
    return parse_log(log.read_bytes()) if log.exists() else []


# --- Events -----------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["Vandrel.exe", "VANDREL.exe"])
def test_missing_application_under_its_own_name_sends_849_to_stand0(e2e: Layout, endpoints,
                                                                      user_ids, name):
    stand0, stand1 = endpoints
    launcher = e2e.install_launcher(name)
    stand0.on_request = lambda: log_now(launcher)

    result = e2e.run(launcher)

    missing = e2e.win(e2e.app_path) + " not exists"
    assert result.exit_code == 0
    assert result.log == [BANNER, missing]
    assert stand1.requests == []
    assert len(stand0.requests) == 1
    assert_event(stand0.requests[0], "/stat.php", expected_query(0, user_ids, 849))
    # The event goes out before the " not exists" line is written.
    assert stand0.requests[0]["seen"] == [BANNER]
    assert e2e.started() == []


@pytest.mark.parametrize(
    "name,setup,stand,code",
    [
        ("Pellorin.exe", "none", 1, 2),
        ("pELLORIN.EXE", "none", 1, 2),
        ("Tarnwick.exe", "none", 0, 2),
        ("Other Name.exe", "not-a-program", 0, NOT_A_PROGRAM_ERROR),
    ])
def test_failed_shell_launch_sends_851_with_the_error_code(e2e: Layout, endpoints, user_ids,
                                                           name, setup, stand, code):
    launcher = e2e.install_launcher(name)
    if setup == "not-a-program":
        (launcher.parent / APP_NAME).write_text("not a program\r\n")
    target, other = (endpoints[1], endpoints[0]) if stand else (endpoints[0], endpoints[1])
    target.on_request = lambda: log_now(launcher)

    result = e2e.run(launcher)

    shell_line = f"ShellExecute ExitCode={code}"
    assert result.exit_code == code
    assert result.log[-1] == shell_line
    assert other.requests == []
    assert len(target.requests) == 1
    path = "/qzstat/stat.php" if stand else "/stat.php"
    assert_event(target.requests[0], path, expected_query(stand, user_ids, 851, tag=code))
    # Sent after the last log line.
    assert target.requests[0]["seen"][-1] == shell_line


@pytest.mark.parametrize("name", ["Pellorin.exe", "Tarnwick.exe", "Vandrel.exe"])
def test_successful_launch_sends_nothing(e2e: Layout, endpoints, name):
    launcher = e2e.install_launcher(name)
    e2e.install_app()

    result = e2e.run(launcher)

    assert result.exit_code == 0
    assert result.log[-1] == "Success"
    assert len(e2e.started(at_least=1)) == 1
    assert endpoints[0].requests == [] and endpoints[1].requests == []


# --- Endpoints that are gone or mute ------------------------------------------------------------


def test_without_a_listener_the_launcher_still_ends_at_once(e2e: Layout):
    launcher = e2e.install_launcher("Pellorin.exe")

    result = e2e.run(launcher)

    assert result.exit_code == 2
    assert result.log == [BANNER, e2e.win(launcher.parent / APP_NAME) + " ",
                          "UnicodeExec ExitCode=0", "ShellExecute ExitCode=2"]
    # A refused connection is not waited out (the time-outs are 60 s).
    assert result.duration_ms < 20000


def test_a_listener_that_never_answers_holds_the_launcher_for_the_receive_timeout(e2e: Layout):
    # Slow by nature: about one minute.
    mute = SilentEndpoint(STAT_PORT_STAND0)
    try:
        launcher = e2e.install_launcher("Vandrel.exe")
        started = time.monotonic()
        result = e2e.run(launcher, timeout=240)
        elapsed = time.monotonic() - started
        received = mute.received
    finally:
        mute.close()

    assert not result.timed_out
    assert result.exit_code == 0
    assert result.log == [BANNER, e2e.win(e2e.app_path) + " not exists"]
    assert received.startswith(b"GET /stat.php?stand=0&build_id=1442&")
    # The 60 s receive time-out ends the request, not the server closing.
    assert 55 <= result.duration_ms / 1000 <= 120, elapsed
