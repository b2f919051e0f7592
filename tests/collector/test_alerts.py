"""Alerts end to end: `serve --alert-webhook-file` evaluating the rules from the
rollups of a real store and POSTing to a real HTTP receiver on loopback.

The store holds a quiet fortnight (a steady trickle of failures on two
builds, the second rolled out on day 7), written straight into its tables;
then a bad build arrives through the collector itself, in the current hour:
30 machines failing with a code never seen. That is one new_code, one spike
and one new_build alert, and nothing else."""

from __future__ import annotations

import http.server
import json
import random
import re
import socket
import sqlite3
import ssl
import subprocess
import threading
import time
from html import escape as html_escape
from pathlib import Path

import pytest

from conftest import Collector, event_target, get, sql_rows

HOUR_US = 3_600_000_000
FAST = {"TARNWICK_COLLECTOR_ALERT_INTERVAL_MS": "200",
        "TARNWICK_COLLECTOR_ALERT_RETRY_MS": "300"}
BAD_CODE = 3221225781  # 0xC0000135
EXPECTED_KINDS = ["new_build", "new_code", "spike"]


class Receiver:
    """A webhook on 127.0.0.1: records each POSTed JSON body, answering
    `status`; down (not listening) until started and after stop(). Started
    with `tls`, an https one."""

    def __init__(self) -> None:
        self.bodies: list[dict] = []
        self.types: set[str] = set()
        self.status = 200
        self.port = 0
        self.server: http.server.ThreadingHTTPServer | None = None
        self.scheme = "http"
        self.host = "127.0.0.1"  # as the URL names it
        self.length = True  # answers with a Content-Length, else until the close

    def start(self, port: int = 0, tls: ssl.SSLContext | None = None) -> "Receiver":
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self) -> None:
                body = self.rfile.read(int(self.headers["Content-Length"]))
                if outer.status == 200:
                    outer.types.add(self.headers["Content-Type"])
                    outer.bodies.append(json.loads(body))
                self.send_response(outer.status)
                if outer.length:
                    self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args) -> None:
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        if tls:
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def stop(self) -> None:
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def url(self) -> str:
        return f"{self.scheme}://{self.host}:{self.port}/hook/secret-token-123"

    def wait_for(self, count: int, timeout: float = 60) -> list[dict]:
        deadline = time.monotonic() + timeout
        while len(self.bodies) < count and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.bodies


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.stop()


def webhook_file(folder: Path, url: str, mode: int = 0o600) -> str:
    path = folder / "webhook"
    path.write_text(url + "\n")
    path.chmod(mode)
    return str(path)


# --- The store --------------------------------------------------------------------------------


def run_sql(db: str, statements: list[str]) -> None:
    if db.startswith("sqlite:"):
        con = sqlite3.connect(db[len("sqlite:"):], timeout=30)
        with con:
            for s in statements:
                con.execute(s)
        con.close()
    else:
        out = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db],
                             input=";\n".join(statements) + ";\n", capture_output=True,
                             text=True, timeout=120)
        assert out.returncode == 0, out.stderr


def seed_quiet_fortnight(db: str, now_hour: int) -> None:
    """Fourteen days to the current hour: each hour three of 200 machines fail
    (849 or 851, codes 2 and 5) and ten start, on build 100 for the first
    week and build 101 after. The rollups are made from the events as the
    migration steps make them."""
    rng = random.Random(11)
    first = now_hour - 14 * 24
    rows = []
    for hour in range(first, now_hour + 1):
        build = 100 if hour < first + 7 * 24 else 101
        at = hour * HOUR_US + 1_000_000
        for m in rng.sample(range(1, 201), 3):
            event, tag = rng.choice([(849, "NULL"), (851, "2"), (851, "5")])
            rows.append(f"({at}, 0, {build}, 1, 0, {m}, {m}, {event}, {tag})")
        for m in rng.sample(range(1, 201), 10):
            rows.append(f"({at}, 0, {build}, 1, 0, {m}, {m}, 1, NULL)")
    if db.startswith("sqlite:"):
        day = "date(received_at / 1000000, 'unixepoch')"
    else:
        day = "to_char(to_timestamp(received_at / 1000000) AT TIME ZONE 'UTC', 'YYYY-MM-DD')"
    group = "stand, build_id, revision_id, event_id, COALESCE(tag, 0)"
    run_sql(db, [
        "INSERT INTO events (received_at, stand, build_id, revision_id, channel_id, user_id,"
        " user_id2, event_id, tag) VALUES " + ", ".join(rows),
        f"INSERT INTO daily_counts SELECT {day}, {group}, COUNT(*) FROM events"
        f" GROUP BY {day}, {group}",
        f"INSERT INTO daily_machines SELECT DISTINCT {day}, {group}, user_id2 FROM events",
        f"INSERT INTO hourly_counts SELECT received_at / {HOUR_US}, {group}, COUNT(*) FROM events"
        f" GROUP BY received_at / {HOUR_US}, {group}",
        "INSERT INTO hourly_machines (hour, stand, build_id, revision_id, event_id, tag, user_id2)"
        f" SELECT DISTINCT received_at / {HOUR_US}, {group}, user_id2 FROM events",
    ])


def prepared_store(db: str) -> None:
    """A store made by the collector, holding the quiet fortnight."""
    c = Collector(db).start()
    assert c.stop() == 0
    seed_quiet_fortnight(db, int(time.time()) * 1_000_000 // HOUR_US)


def inject_bad_build(port: int) -> None:
    for m in range(1000, 1030):
        assert get(port, event_target(user_id=m, build_id=102, revision_id=1, event_id=851,
                                      tag=BAD_CODE)).status == 200


def alerts_table(db: str) -> list[tuple[str, str, int]]:
    found = sql_rows(db, "SELECT kind, state, attempts FROM alerts ORDER BY kind")
    return [(k, s, int(a)) for k, s, a in found]


def wait_for_attempts(db: str, attempts: int, timeout: float = 30) -> None:
    """Until every alert kept has been tried `attempts` times (at least one
    alert kept), or the time-out; the caller checks the table."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not all(
            a >= attempts for _, _, a in alerts_table(db) or [(0, 0, 0)]):
        time.sleep(0.2)


def alerting(db: str, hook: str, args: list[str] = (), env: dict[str, str] | None = None,
             **kwargs) -> Collector:
    return Collector(db, args=["--alert-webhook-file", hook, *args], env={**FAST, **(env or {})},
                     **kwargs)


def page(c: Collector) -> str:
    """The report page of the collector's --report-listen, its default range."""
    address = next(m.group(1) for line in c.log
                   if (m := re.search(r"report page on http://(\S+?)/", line)))
    answer = get(int(address.rsplit(":", 1)[1]), "/")
    assert answer.status == 200
    return answer.body.decode("utf-8")


# --- The tests --------------------------------------------------------------------------------


def check_expected(bodies: list[dict]) -> None:
    assert sorted(b["kind"] for b in bodies) == EXPECTED_KINDS, bodies
    by_kind = {b["kind"]: b for b in bodies}
    assert by_kind["new_code"]["code"] == str(BAD_CODE)
    # Each is sent when its threshold is reached, while the bad build's events
    # are still arriving.
    assert 3 <= by_kind["new_code"]["machines"] <= 30
    assert (by_kind["new_code"]["build_id"], by_kind["new_code"]["event_id"]) == (102, 851)
    assert 20 <= by_kind["new_build"]["machines"] <= 30 and by_kind["new_build"]["build_id"] == 102
    assert 23 <= by_kind["spike"]["machines"] <= 33 and by_kind["spike"]["build_id"] is None
    for b in bodies:
        assert b["text"] and "\n" not in b["text"]
        assert b["report_path"].startswith("/?")
        assert b["window_start"].endswith("Z") and b["window_end"].endswith("Z")


def test_a_quiet_fortnight_sends_nothing_and_a_bad_build_its_alerts_once(db_url, tmp_path,
                                                                        receiver):
    prepared_store(db_url)
    receiver.start()
    c = alerting(db_url, webhook_file(tmp_path, receiver.url()),
                 ["--report-listen", "127.0.0.1:0"]).start()
    try:
        # Several rounds over the quiet store: nothing.
        time.sleep(3)
        assert receiver.bodies == [] and alerts_table(db_url) == []
        assert "<h2>Alerts</h2>" not in page(c)
        inject_bad_build(c.port)
        check_expected(receiver.wait_for(3))
        assert receiver.types == {"application/json"}
        # A condition that stays true is not sent again.
        time.sleep(3)
        check_expected(receiver.bodies)
        assert alerts_table(db_url) == [(k, "delivered", 1) for k in EXPECTED_KINDS]
        # The page lists them, each with its line.
        html = page(c)
        section = html[html.index("<h2>Alerts</h2>"):]
        assert section.count('<tr class="alert-row">') == 3
        for b in receiver.bodies:
            assert b["kind"] in section and html_escape(b["text"], quote=False) in section
    finally:
        assert c.stop() == 0
    secret = receiver.url()
    assert not [line for line in c.log if "secret-token" in line or secret in line], c.log
    assert sum("delivered" in line for line in c.log) == 3, c.log


def test_a_receiver_that_is_down_gets_the_alerts_once_it_is_back(sqlite_url, tmp_path, receiver):
    prepared_store(sqlite_url)
    receiver.start()
    port = receiver.port
    receiver.stop()  # nothing listening: refused
    c = alerting(sqlite_url, webhook_file(tmp_path, f"http://127.0.0.1:{port}/hook")).start()
    try:
        inject_bad_build(c.port)
        wait_for_attempts(sqlite_url, 2)
        table = alerts_table(sqlite_url)
        assert [k for k, _, _ in table] == EXPECTED_KINDS
        assert all(s == "pending" and a >= 2 for _, s, a in table), table
        receiver.start(port)
        check_expected(receiver.wait_for(3))
        time.sleep(2)
        check_expected(receiver.bodies)
    finally:
        assert c.stop() == 0
    assert any("connecting failed" in line and "attempt 1" in line for line in c.log), c.log


def test_a_restart_with_pending_alerts_neither_loses_nor_repeats_them(db_url, tmp_path, receiver):
    prepared_store(db_url)
    receiver.status = 503
    receiver.start()
    hook = webhook_file(tmp_path, receiver.url())
    c = alerting(db_url, hook).start()
    inject_bad_build(c.port)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not (
            len(table := alerts_table(db_url)) == 3 and all(a >= 1 for _, _, a in table)):
        time.sleep(0.2)
    assert c.stop() == 0
    table = alerts_table(db_url)
    assert [k for k, _, _ in table] == EXPECTED_KINDS
    assert all(s == "pending" and a >= 1 for _, s, a in table), table
    assert any("HTTP 503" in line for line in c.log), c.log

    receiver.status = 200
    c = alerting(db_url, hook).start()
    try:
        check_expected(receiver.wait_for(3))
    finally:
        assert c.stop() == 0
    # Once delivered, never again.
    c = alerting(db_url, hook).start()
    try:
        time.sleep(3)
    finally:
        assert c.stop() == 0
    check_expected(receiver.bodies)


def test_two_collectors_on_one_postgresql_send_each_alert_once(pg_url, tmp_path, receiver):
    prepared_store(pg_url)
    receiver.start()
    hook = webhook_file(tmp_path, receiver.url())
    pair = [alerting(pg_url, hook) for _ in range(2)]
    for c in pair:
        c.spawn()
    try:
        for c in pair:
            c.wait_ready()
        inject_bad_build(pair[0].port)
        check_expected(receiver.wait_for(3))
        # The one that does not lead takes over when the leader stops.
        leader = next(c for c in pair if any("delivered" in line for line in c.log))
        assert leader.stop() == 0
        time.sleep(3)
        check_expected(receiver.bodies)
    finally:
        for c in pair:
            if c.alive():
                assert c.stop() == 0
    assert sum("delivered" in line for c in pair for line in c.log) == 3


@pytest.mark.parametrize("trusted", [True, False])
def test_alerts_over_https_go_to_a_trusted_server_only(sqlite_url, tmp_path, receiver, trusted):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    prepared_store(sqlite_url)
    receiver.start(tls=tls)
    hook = webhook_file(tmp_path, f"https://127.0.0.1:{receiver.port}/hook/secret-token-123")
    # The system's trusted certificates, or this one.
    c = Collector(sqlite_url, args=["--alert-webhook-file", hook],
                  env={**FAST, **({"SSL_CERT_FILE": str(cert)} if trusted else {})}).start()
    try:
        inject_bad_build(c.port)
        if trusted:
            check_expected(receiver.wait_for(3))
        else:
            time.sleep(3)
            assert receiver.bodies == []
    finally:
        assert c.stop() == 0
    assert trusted or any("TLS handshake failed" in line for line in c.log), c.log
    assert not [line for line in c.log if "secret-token" in line], c.log


@pytest.mark.parametrize("setup, expected", [
    ("mode", "can be read by others (mode 0644)"),
    ("config", "can be read by others (mode 0644)"),  # the same, as a --config key
    ("ftp", "is refused: not an http:// or https:// URL"),
    ("rules", "rules: line 2: unknown setting \"spike.factr\""),
])
def test_alert_settings_that_are_refused_at_start(sqlite_url, tmp_path, setup, expected):
    url = ("ftp" if setup == "ftp" else "http") + "://127.0.0.1:9/hook/secret-token-123"
    hook = webhook_file(tmp_path, url, 0o644 if setup in ("mode", "config") else 0o600)
    args = ["--alert-webhook-file", hook]
    if setup == "config":
        config = tmp_path / "collector.conf"
        config.write_text(f"alert-webhook-file = {hook}\n")
        args = ["--config", str(config)]
    if setup == "rules":
        rules = tmp_path / "rules"
        rules.write_text("spike.factor = 4\nspike.factr = 5\n")
        args += ["--alert-rules", str(rules)]
    c = Collector(sqlite_url, args=args)
    c.spawn()
    assert c.proc.wait(60) == 1
    time.sleep(0.2)
    assert any(expected in line for line in c.log), c.log
    assert not [line for line in c.log if "secret-token" in line], c.log


# --- https ------------------------------------------------------------------------------------


def self_signed(folder: Path, name: str,
                server_names: set[str | None] | None = None) -> tuple[Path, ssl.SSLContext]:
    """A certificate for `name` (a DNS name or an IP address), signed by
    itself, and a server context that presents it, adding each name that a
    client sends in its handshake (SNI) to `server_names`."""
    cert, key = folder / f"{name}.crt", folder / f"{name}.key"
    kind = "IP" if name[0].isdigit() else "DNS"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-keyout", str(key), "-out", str(cert), "-subj", f"/CN={name}",
                    "-addext", f"subjectAltName={kind}:{name}"],
                   check=True, capture_output=True, timeout=60)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if server_names is not None:
        context.sni_callback = lambda _socket, sent, _context: server_names.add(sent)
    return cert, context


def no_secret(log: list[str]) -> None:
    assert not [line for line in log if "secret-token" in line or "/hook" in line], log


# The second receiver answers without a length, ending the connection without
# closing TLS: the status is in, and the alert delivered.
@pytest.mark.parametrize("host, length", [("127.0.0.1", True), ("localhost", False)])
def test_an_https_webhook_trusted_through_ssl_cert_file_gets_the_alerts(sqlite_url, tmp_path,
                                                                       receiver, host, length):
    prepared_store(sqlite_url)
    server_names = set()
    cert, tls = self_signed(tmp_path, host, server_names)
    receiver.host = host
    receiver.length = length
    receiver.start(tls=tls)
    c = alerting(sqlite_url, webhook_file(tmp_path, receiver.url()),
                 env={"SSL_CERT_FILE": str(cert)}).start()
    try:
        inject_bad_build(c.port)
        check_expected(receiver.wait_for(3))
        assert receiver.types == {"application/json"}
        time.sleep(1)
        check_expected(receiver.bodies)
    finally:
        assert c.stop() == 0
    assert alerts_table(sqlite_url) == [(k, "delivered", 1) for k in EXPECTED_KINDS]
    # The host's name goes with the handshake; an address never does.
    assert server_names == {None if host[0].isdigit() else host}
    no_secret(c.log)


@pytest.mark.parametrize("case, expected", [
    # Trusted by no CA the collector knows (the system's alone).
    ("untrusted", "TLS handshake failed: self-signed certificate"),
    # Trusted, but made for another host.
    ("other-name", "TLS handshake failed: the certificate is not for the URL's host"),
])
def test_an_https_webhook_that_cannot_be_verified_gets_nothing(sqlite_url, tmp_path, receiver,
                                                               case, expected):
    prepared_store(sqlite_url)
    cert, tls = self_signed(tmp_path, "127.0.0.1" if case == "untrusted" else "other.invalid")
    receiver.start(tls=tls)
    env = {} if case == "untrusted" else {"SSL_CERT_FILE": str(cert)}
    c = alerting(sqlite_url, webhook_file(tmp_path, receiver.url()), env=env).start()
    try:
        inject_bad_build(c.port)
        wait_for_attempts(sqlite_url, 2)
    finally:
        assert c.stop() == 0
    assert receiver.bodies == []
    table = alerts_table(sqlite_url)
    assert [k for k, _, _ in table] == EXPECTED_KINDS
    assert all(s == "pending" and a >= 2 for _, s, a in table), table
    assert any(expected in line and "attempt 2" in line for line in c.log), c.log
    no_secret(c.log)


def test_an_https_webhook_silent_in_the_handshake_times_out(sqlite_url, tmp_path):
    """A listener that takes the connection and never answers the handshake:
    each alert waits its deadline (5 s), then is tried again; stopping is not
    held up beyond the round under way."""
    prepared_store(sqlite_url)
    silent = socket.create_server(("127.0.0.1", 0))
    port = silent.getsockname()[1]
    c = alerting(sqlite_url, webhook_file(tmp_path, f"https://127.0.0.1:{port}/hook/secret-token-123")
                 ).start()
    try:
        inject_bad_build(c.port)
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline and not any("timed out" in line for line in c.log):
            time.sleep(0.2)
    finally:
        started = time.monotonic()
        assert c.stop() == 0, c.log
        silent.close()
    assert time.monotonic() - started < 15
    assert any("TLS handshake timed out; attempt 1" in line for line in c.log), c.log
    assert all(s == "pending" for _, s, _ in alerts_table(sqlite_url))
    no_secret(c.log)
