"""Fixtures that run the built tarnwick-collector over real sockets.

The program under test is build/native/collector/tarnwick-collector (the
sanitized build), or TARNWICK_COLLECTOR. Each collector listens on
127.0.0.1:0 and the test reads the bound port from its ready line.

PostgreSQL: the server named by TARNWICK_TEST_PG_URL, else a throwaway
cluster that scripts/libexec/pg-cluster.sh starts for the session and stops at
the end. Each test that uses it gets a database of its own.

    def test_example(collector, sqlite_url):
        c = collector(sqlite_url)
        assert get(c.port, event_target(user_id=7)).status == 200
        assert [e["user_id"] for e in export(sqlite_url)] == ["7"]
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
COLLECTOR = Path(os.environ.get("TARNWICK_COLLECTOR",
                                ROOT / "build" / "native" / "collector" /
                                "tarnwick-collector")).resolve()
PG_CLUSTER = ROOT / "scripts" / "libexec" / "pg-cluster.sh"

READY = re.compile(r"ready on (?P<addrs>\S+(?: \S+:\d+)*) \(store (?P<store>\w+), "
                   r"schema (?P<schema>\d+)\)")


def collector_env(extra: dict[str, str] | None = None) -> dict[str, str]:
    env = dict(os.environ)
    # The sanitized build: any report ends the process with a status of its own.
    env.setdefault("ASAN_OPTIONS", "abort_on_error=0:exitcode=86")
    env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1:exitcode=87")
    env.update(extra or {})
    return env


# --- HTTP over a plain socket ------------------------------------------------------------------


@dataclasses.dataclass
class Answer:
    status: int | None  # None: closed (or reset) without an answer
    headers: dict[str, str]
    body: bytes


def parse_answer(data: bytes) -> Answer:
    if not data:
        return Answer(None, {}, b"")
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0])
    if not m:
        raise AssertionError(f"not an HTTP answer: {data[:200]!r}")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = headers.get("content-length")
    if length is not None:
        body = body[:int(length)]
    return Answer(int(m.group(1)), headers, body)


def exchange(port: int, request: bytes, timeout: float = 10.0) -> Answer:
    """Sends `request` on a new connection and reads until the server closes it
    or a whole answer has come. A reset counts as a close."""
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            try:
                s.sendall(request)
            except (BrokenPipeError, ConnectionResetError):
                pass
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                data += chunk
                if _complete(data):
                    break
    except ConnectionRefusedError:
        return Answer(None, {"refused": "1"}, b"")
    return parse_answer(data)


def exchange_all(port: int, request: bytes, timeout: float = 10.0) -> list[Answer]:
    """Sends `request` (several pipelined requests) and reads until the server
    closes; returns every answer in order."""
    data = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        while chunk := s.recv(65536):
            data += chunk
    answers = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        m = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
        length = int(m.group(1)) if m else 0
        answers.append(parse_answer(head + b"\r\n\r\n" + rest[:length]))
        data = rest[length:]
    return answers


def _complete(data: bytes) -> bool:
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    m = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
    return m is not None and len(body) >= int(m.group(1))


def get(port: int, target: str, method: str = "GET", headers: str = "", body: bytes = b"",
        timeout: float = 10.0) -> Answer:
    request = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: transport\r\n"
               f"Connection: close\r\n{headers}\r\n").encode("latin-1") + body
    return exchange(port, request, timeout)


BASE_FIELDS = {"build_id": "1442", "revision_id": "44844", "channel_id": "0", "event_id": "849"}


def event_target(user_id: int, stand: int = 0, user_id2: int | None = None, **more) -> str:
    """The launcher's kind of event URL, with each extra field appended as given."""
    path = "/qzstat/stat.php" if stand else "/stat.php"
    fields = {"stand": str(stand), **BASE_FIELDS, "user_id": str(user_id),
              "user_id2": str(user_id if user_id2 is None else user_id2)}
    fields.update({k: str(v) for k, v in more.items()})
    return path + "?" + "&".join(f"{k}={v}" for k, v in fields.items())


# --- The collector process -------------------------------------------------------------------


class Collector:
    """One `tarnwick-collector serve` process; its log lines are kept in `log`.
    `nofile`: its descriptor limit (soft and hard), else the test's own."""

    def __init__(self, db: str, listen: list[str] | None = None, args: list[str] = (),
                 env: dict[str, str] | None = None, nofile: int | None = None) -> None:
        self.db = db
        self.nofile = nofile
        self.listen = ["127.0.0.1:0"] if listen is None else listen
        self.args = list(args)
        self.env = env
        self.log: list[str] = []
        self.proc: subprocess.Popen | None = None
        self.ports: list[int] = []
        self.ready_line = ""

    def start(self, timeout: float = 60) -> "Collector":
        self.spawn()
        return self.wait_ready(timeout)

    def spawn(self) -> None:
        argv = [str(COLLECTOR), "serve"]
        for addr in self.listen:
            argv += ["--listen", addr]
        argv += (["--db", self.db] if self.db else []) + self.args
        self.log = []
        self._ready = threading.Event()
        limit = None
        if self.nofile is not None:
            def limit() -> None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))
        self.proc = subprocess.Popen(argv, env=collector_env(self.env), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=limit)
        for stream in (self.proc.stdout, self.proc.stderr):
            threading.Thread(target=self._drain, args=(stream,), daemon=True).start()

    def _drain(self, stream) -> None:
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.log.append(line)
            m = READY.search(line)
            if m and not self._ready.is_set():
                self.ready_line = line
                self.ports = [int(a.rsplit(":", 1)[1]) for a in m.group("addrs").split()]
                self._ready.set()

    def wait_ready(self, timeout: float = 60) -> "Collector":
        deadline = time.monotonic() + timeout
        while not self._ready.wait(0.05):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                time.sleep(0.2)  # the last lines
                self.kill()
                raise AssertionError(f"collector not ready (status {self.proc.returncode}): "
                                     + "\n".join(self.log))
        return self

    @property
    def port(self) -> int:
        return self.ports[0]

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout: float = 30) -> int:
        """SIGTERM, and the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("collector did not end within %ss of SIGTERM:\n%s"
                                 % (timeout, "\n".join(self.log)))

    def kill(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def peak_rss_kb(self) -> int:
        status = Path(f"/proc/{self.proc.pid}/status").read_text()
        return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))



@contextlib.contextmanager
def collectors_started_together(db: str, count: int = 2):
    """`count` collectors on one store, spawned at once and then each awaited
    ready; killed on the way out (a no-op for those the test stopped)."""
    group = [Collector(db) for _ in range(count)]
    for c in group:
        c.spawn()
    try:
        for c in group:
            c.wait_ready()
        yield group
    finally:
        for c in group:
            c.kill()

def report_lines(log: list[str]) -> list[str]:
    """The lines worth showing of a log that ended badly: a sanitizer's report
    from its first line (with the lines before it), else the last 30."""
    for i, line in enumerate(log):
        if "runtime error" in line or "ERROR: AddressSanitizer" in line:
            return log[max(0, i - 10):i + 60]
    return log[-30:]


@pytest.fixture
def collector():
    """collector(db, ...) starts one and waits for its ready line; all are
    stopped at the end of the test, and each must have exited 0 on SIGTERM."""
    started: list[Collector] = []

    def start(db: str, **kwargs) -> Collector:
        c = Collector(db, **kwargs)
        started.append(c)
        return c.start()

    yield start
    problems = []
    for c in started:
        if c.proc is None or c.proc.returncode is not None:
            continue  # ended (or was killed) by the test itself
        status = c.stop()
        if status != 0:
            problems.append(f"exit status {status} on SIGTERM:\n" + "\n".join(report_lines(c.log)))
    assert not problems, "\n".join(problems)


def export(db: str) -> list[dict]:
    """`tarnwick-collector export`: one object per stored event."""
    out = subprocess.run([str(COLLECTOR), "export", "--db", db], env=collector_env(),
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr.decode("utf-8", "replace")
    return [json.loads(line) for line in out.stdout.decode("utf-8").splitlines() if line]


# --- Stores --------------------------------------------------------------------------------------


@pytest.fixture
def sqlite_url(tmp_path) -> str:
    return f"sqlite:{tmp_path / 'events.db'}"


def psql(url: str, sql: str) -> str:
    out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", url,
                          "-c", sql], capture_output=True, text=True, timeout=60,
                         stdin=subprocess.DEVNULL)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def with_database(url: str, name: str) -> str:
    """The same server's URI with another database name."""
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(parts._replace(path="/" + name))


class PgCluster:
    """A throwaway cluster of scripts/libexec/pg-cluster.sh in `folder`."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.url = ""

    def start(self) -> str:
        out = subprocess.run(["bash", str(PG_CLUSTER), "start", str(self.folder)],
                             capture_output=True, text=True, timeout=120,
                             stdin=subprocess.DEVNULL)
        assert out.returncode == 0, f"pg-cluster.sh start failed:\n{out.stdout}\n{out.stderr}"
        urls = [w for w in out.stdout.split() if w.startswith(("postgresql:", "postgres:"))]
        assert urls, f"pg-cluster.sh printed no URI:\n{out.stdout}"
        self.url = urls[-1]
        return self.url

    def stop(self) -> None:
        subprocess.run(["bash", str(PG_CLUSTER), "stop", str(self.folder)],
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL)


def pg_folder() -> Path:
    """A folder for a cluster, which the server's own user can reach (pytest's
    temporary folders are root's alone)."""
    folder = Path(tempfile.mkdtemp(prefix="tarnwick-pg-"))
    folder.chmod(0o755)
    return folder


def _need_pg_cluster() -> None:
    if not PG_CLUSTER.exists():
        pytest.skip("neither TARNWICK_TEST_PG_URL nor scripts/libexec/pg-cluster.sh")


@pytest.fixture(scope="session")
def pg_server() -> str:
    """The URI of a PostgreSQL server that tests may create databases on."""
    if os.environ.get("TARNWICK_TEST_PG_URL"):
        yield os.environ["TARNWICK_TEST_PG_URL"]
        return
    _need_pg_cluster()
    cluster = PgCluster(pg_folder())
    try:
        yield cluster.start()
    finally:
        cluster.stop()
        shutil.rmtree(cluster.folder, ignore_errors=True)


@pytest.fixture
def pg_url(pg_server) -> str:
    """A fresh, empty database of its own on the session's server."""
    name = "tw_" + uuid.uuid4().hex[:12]
    psql(pg_server, f"CREATE DATABASE {name}")
    yield with_database(pg_server, name)
    psql(pg_server, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@pytest.fixture(params=["sqlite", "postgresql"])
def db_url(request) -> str:
    """Each back end in turn."""
    return request.getfixturevalue("sqlite_url" if request.param == "sqlite" else "pg_url")


def sql_rows(db: str, sql: str) -> list[tuple[str, ...]]:
    """Rows from the store's own tables, read beside the collector, every cell
    as text ("" for NULL)."""
    if db.startswith("sqlite:"):
        import sqlite3
        con = sqlite3.connect(f"file:{db[len('sqlite:'):]}?mode=ro", uri=True, timeout=30)
        try:
            return [tuple("" if c is None else str(c) for c in r) for r in con.execute(sql)]
        finally:
            con.close()
    return [tuple(line.split("|")) for line in psql(db, sql).splitlines() if line]


def sql_scalar(db: str, sql: str) -> int:
    """One integer from the store's own tables, read beside the collector."""
    found = sql_rows(db, sql)
    return int(found[0][0] or 0) if found else 0


def assert_rollups_match(db: str) -> None:
    """The daily rollups agree with the raw events they were kept from."""
    if db.startswith("sqlite:"):
        day = "date(received_at / 1000000, 'unixepoch')"
    else:
        day = ("to_char(to_timestamp(received_at / 1000000) AT TIME ZONE 'UTC', "
               "'YYYY-MM-DD')")
    events = sql_scalar(db, "SELECT count(*) FROM events")
    assert sql_scalar(db, "SELECT sum(events) FROM daily_counts") == events
    machines = sql_scalar(
        db, f"SELECT count(*) FROM (SELECT DISTINCT {day}, stand, build_id, revision_id, "
            "event_id, coalesce(tag, 0), user_id2 FROM events) d")
    assert sql_scalar(db, "SELECT count(*) FROM daily_machines") == machines


# --- Load ----------------------------------------------------------------------------------------


class Load:
    """Threads sending valid events, each with a user_id of its own, one
    connection per request, to `ports` in turn, until stopped or `limit` is
    reached. Records the answer to each: `sent` maps user_id to the status
    (None when refused, reset or timed out)."""

    def __init__(self, ports: list[int], threads: int = 4, limit: int = 20000,
                 first_id: int = 1, pause: float = 0.0, timeout: float = 10.0,
                 extra: dict | None = None) -> None:
        self.ports = ports
        self.limit = limit
        self.pause = pause
        self.timeout = timeout
        self.extra = extra or {}
        self.sent: dict[int, int | None] = {}
        self.times: list[tuple[float, int | None]] = []  # (monotonic time, status)
        self._next = first_id
        self._first = first_id
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]

    def __enter__(self) -> "Load":
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def stop(self) -> None:
        self._stop.set()
        for t in self._threads:
            t.join(60)

    def wait_done(self, timeout: float) -> None:
        """Waits until all `limit` events have been sent."""
        for t in self._threads:
            t.join(timeout)
        assert not any(t.is_alive() for t in self._threads), f"not done: {self.summary()}"

    def _take(self) -> int | None:
        with self._lock:
            if self._next - self._first >= self.limit:
                return None
            self._next += 1
            return self._next - 1

    def _run(self) -> None:
        while not self._stop.is_set():
            user_id = self._take()
            if user_id is None:
                return
            port = self.ports[user_id % len(self.ports)]
            try:
                status = get(port, event_target(user_id, stand=user_id % 2, **self.extra),
                             timeout=self.timeout).status
            except OSError:
                status = None
            with self._lock:
                self.sent[user_id] = status
                self.times.append((time.monotonic(), status))
            if status != 200:
                time.sleep(0.02)  # no spinning on a refused port
            if self.pause:
                time.sleep(self.pause)

    def count(self, status: int | None) -> int:
        with self._lock:
            return sum(1 for s in self.sent.values() if s == status)

    def wait_for(self, status: int | None, n: int = 1, timeout: float = 30) -> float:
        """Waits until `n` more answers with `status` than when called; returns
        the seconds it took."""
        start = time.monotonic()
        goal = self.count(status) + n
        while self.count(status) < goal:
            if time.monotonic() - start > timeout:
                raise AssertionError(f"fewer than {n} answers {status} within {timeout} s; "
                                     f"answers so far: {self.summary()}")
            time.sleep(0.02)
        return time.monotonic() - start

    def summary(self) -> dict:
        with self._lock:
            out: dict = {}
            for s in self.sent.values():
                out[s] = out.get(s, 0) + 1
            return out

    def acknowledged(self) -> set[int]:
        with self._lock:
            return {u for u, s in self.sent.items() if s == 200}


def assert_acknowledged_stored_once(rows: list[dict], *loads: Load) -> None:
    """Every event that got a 200 is stored exactly once, and nothing is
    stored that was not sent."""
    stored = [int(r["user_id"]) for r in rows]
    assert len(stored) == len(set(stored)), "an event stored twice"
    acknowledged = set().union(*(load.acknowledged() for load in loads))
    sent = set().union(*(load.sent for load in loads))
    missing = acknowledged - set(stored)
    assert not missing, f"{len(missing)} acknowledged events not stored, e.g. {sorted(missing)[:5]}"
    assert set(stored) <= sent, "stored events that were never sent"
