"""SIGHUP (`systemctl reload`): serve reads its command line and configuration
file again. The report token and retain-days change while it serves; what
only a restart changes is named and left as it runs; a configuration that
does not read, or a token that does not, changes nothing. No connection is
dropped."""

from __future__ import annotations

import signal
import socket
import time

import pytest

from conftest import event_target, export, get, parse_answer

OLD_TOKEN = "old-token-0123456789abcdef"
NEW_TOKEN = "new-token-fedcba9876543210"


def write_private(path, text: str):
    path.write_text(text)
    path.chmod(0o600)
    return path


def wait_for_line(c, text: str, after: int, timeout: float = 10) -> str:
    """The first log line from index `after` on that holds `text`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in c.log[after:]:
            if text in line:
                return line
        time.sleep(0.02)
    raise AssertionError(f"no {text!r} in the log:\n" + "\n".join(c.log))


def reload(c, expect: str = "reloaded") -> str:
    """SIGHUP, and the log line that ends the reload."""
    before = len(c.log)
    c.proc.send_signal(signal.SIGHUP)
    return wait_for_line(c, expect, before)


def page_port(c) -> int:
    line = wait_for_line(c, "report page on http://", 0)
    return int(line.split("http://", 1)[1].split("/", 1)[0].rsplit(":", 1)[1])


def page_status(port: int, token: str) -> int:
    return get(port, "/", headers=f"Authorization: Bearer {token}\r\n").status


@pytest.fixture
def served(collector, tmp_path):
    """A collector on a configuration file with a report page behind a token;
    returns (collector, config path, token path, report page port, store)."""
    token = write_private(tmp_path / "token", OLD_TOKEN + "\n")
    conf = tmp_path / "collector.conf"
    conf.write_text(f"db = sqlite:{tmp_path}/events.db\nreport-listen = 127.0.0.1:0\n"
                    f"report-token-file = {token}\n")
    c = collector(None, args=["--config", str(conf)])
    return c, conf, token, page_port(c), f"sqlite:{tmp_path}/events.db"


def test_connections_open_across_a_reload_are_answered(served):
    """One connection in the middle of its request, one kept alive between two:
    both answered after the reload, and every event is stored."""
    c, _, _, _, db = served
    with socket.create_connection(("127.0.0.1", c.port), timeout=10) as halfway, \
            socket.create_connection(("127.0.0.1", c.port), timeout=10) as kept:
        kept.sendall(f"GET {event_target(user_id=1)} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert parse_answer(kept.recv(65536)).status == 200
        halfway.sendall(f"GET {event_target(user_id=2)} HTTP/1.1\r\nHost: x\r\n".encode())
        reload(c)
        halfway.sendall(b"Connection: close\r\n\r\n")
        kept.sendall(f"GET {event_target(user_id=3)} HTTP/1.1\r\nHost: x\r\n"
                     "Connection: close\r\n\r\n".encode())
        for s in (halfway, kept):
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            assert parse_answer(data).status == 200
    assert c.alive()
    assert sorted(e["user_id"] for e in export(db)) == ["1", "2", "3"]


def test_a_new_token_works_after_a_reload_and_the_old_one_is_refused(served):
    c, _, token, port, _ = served
    assert page_status(port, OLD_TOKEN) == 200
    write_private(token, NEW_TOKEN + "\n")
    assert "report token read again" in reload(c)
    assert page_status(port, NEW_TOKEN) == 200
    assert page_status(port, OLD_TOKEN) == 401


def test_retain_days_changes_at_a_reload_and_prunes_at_once(collector, tmp_path):
    """Events stored three days back are kept under no retention, and pruned
    as soon as a reload sets retain-days = 1."""
    conf = tmp_path / "collector.conf"
    db = f"sqlite:{tmp_path}/events.db"
    conf.write_text(f"db = {db}\n")
    past = collector(None, args=["--config", str(conf)], env={
        "LD_PRELOAD": "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
        "FAKETIME": "-3d", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
        # The sanitized build: the clock library goes before ASan's runtime.
        "ASAN_OPTIONS": "abort_on_error=0:exitcode=86:verify_asan_link_order=0"})
    assert get(past.port, event_target(user_id=1)).status == 200
    assert past.stop() == 0
    c = collector(None, args=["--config", str(conf)])
    assert get(c.port, event_target(user_id=2)).status == 200
    conf.write_text(f"db = {db}\nretain-days = 1\n")
    assert "retain-days 1" in reload(c)
    wait_for_line(c, "pruned 1 events older than 1 days", 0)
    assert [e["user_id"] for e in export(db)] == ["2"]


@pytest.mark.parametrize("change, expected", [
    ("unknown-key = 1\n", "reload refused: {conf}:4: unknown setting \"unknown-key\""),
    ("retain-days = soon\n", "reload refused: {conf}:4: retain-days needs a number of days"),
    ("token-mode", "reload refused: --report-token-file: {token} can be read by others"),
    ("max-connections = 7\n",
     "reload: max-connections changed, which needs a restart: not applied"),
], ids=["unknown key", "bad value", "token readable by others", "needs a restart"])
def test_a_reload_that_cannot_apply_keeps_the_running_settings(served, change, expected):
    """One log line says why; the old token still opens the page, events are
    still taken. A setting that needs a restart is named, left as it runs, and the rest
    applied."""
    c, conf, token, port, _ = served
    if change == "token-mode":
        write_private(token, NEW_TOKEN + "\n")
        token.chmod(0o644)
    else:
        conf.write_text(conf.read_text() + change)
    before = len(c.log)
    c.proc.send_signal(signal.SIGHUP)
    line = wait_for_line(c, expected.format(conf=conf, token=token), before)
    assert sum("reload" in x for x in c.log[before:]) == (2 if "restart" in line else 1)
    assert page_status(port, OLD_TOKEN) == 200
    assert get(c.port, event_target(user_id=9)).status == 200
