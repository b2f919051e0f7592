"""Hostile clients over real sockets, while valid events keep arriving.

Each test runs a steady trickle of valid events beside the hostile client; at
the end every one of them must have had its 200 and be stored once, and the
collector must still be running.
"""

from __future__ import annotations

import contextlib
import os
import re
import resource
import socket
import ssl
import time
from pathlib import Path

import pytest

from conftest import (Load, assert_acknowledged_stored_once, event_target, exchange, export,
                      get)

# How long a client that sends nothing, or sends its headers too slowly, may
# hold a connection before the collector closes it (its time-outs are well
# below this).
CLOSE_WITHIN = 90


@contextlib.contextmanager
def valid_events_throughout(c, db):
    """A valid event every 50 ms during the block; all stored once afterwards."""
    with Load([c.port], threads=1, pause=0.05, limit=5000, first_id=10_000_000) as load:
        yield load
    assert c.alive(), "\n".join(c.log)
    summary = load.summary()
    assert summary.get(200, 0) >= 1 and set(summary) == {200}, summary
    assert_acknowledged_stored_once(export(db), load)
    assert len(load.acknowledged()) == len(load.sent)


def client_hello() -> bytes:
    """The first bytes of a real TLS handshake (Python's own ClientHello)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    return outgoing.read()


HEAD = "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n".format(event_target(1))


FOREIGN = [
    ("100 KB request line", ("GET /stat.php?" + "a" * 100_000 + " HTTP/1.1\r\n\r\n").encode(),
     {414, 400, None}),
    ("100 KB request line of valid fields",
     (HEAD.split("\r\n")[0].replace(" HTTP", "&ext_info=" + "%41" * 34_000 + " HTTP") +
      "\r\n\r\n").encode(), {414, 400, None}),
    ("70 KB header", (HEAD + "X-Big: " + "a" * 70_000 + "\r\n\r\n").encode(), {431, 400, None}),
    ("70 KB of small headers", (HEAD + "X-A: b\r\n" * 8_750 + "\r\n").encode(),
     {431, 400, None}),
    ("TLS ClientHello", None, {400, None}),
    ("binary junk", bytes(range(256)) * 4, {400, None}),
    ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {400, 405, 505, None}),
]


@pytest.mark.parametrize("what,request_bytes,allowed", FOREIGN, ids=[f[0] for f in FOREIGN])
def test_oversized_and_foreign_requests_are_refused(collector, sqlite_url, what, request_bytes,
                                                    allowed):
    c = collector(sqlite_url)
    request_bytes = request_bytes if request_bytes is not None else client_hello()
    with valid_events_throughout(c, sqlite_url):
        started = time.monotonic()
        answer = exchange(c.port, request_bytes, timeout=CLOSE_WITHIN)
        assert answer.status in allowed, (what, answer)
        # Answered or closed at once: nothing here waits for the time-out.
        assert time.monotonic() - started < 5, what
    assert all(r["user_id"] != "1" and r["user_id"] != "2" for r in export(sqlite_url))


def test_slow_headers_are_timed_out(collector, sqlite_url):
    c = collector(sqlite_url)
    with valid_events_throughout(c, sqlite_url):
        s = socket.create_connection(("127.0.0.1", c.port))
        s.settimeout(1)
        s.sendall(HEAD.encode())
        started = time.monotonic()
        closed_after = None
        try:
            # One short header line a second: never the end of the headers.
            while time.monotonic() - started < CLOSE_WITHIN:
                try:
                    s.sendall(b"X-Slow: 1\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    closed_after = time.monotonic() - started
                    break
                try:
                    data = s.recv(4096)
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    data = b""
                assert not data.startswith(b"HTTP/1.1 200"), data
                closed_after = time.monotonic() - started
                break
        finally:
            s.close()
        assert closed_after is not None, f"still open after {CLOSE_WITHIN} s of slow headers"
    print(f"slow headers: closed after {closed_after:.1f} s")


def test_a_thousand_idle_connections(collector, sqlite_url):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
    # The collector inherits the raised limit: the cap, not the descriptors,
    # must be what bounds it.
    c = collector(sqlite_url)
    idle: list[socket.socket] = []
    try:
        with valid_events_throughout(c, sqlite_url) as load:
            for n in range(1000):
                s = socket.socket()
                s.setblocking(False)
                with contextlib.suppress(BlockingIOError):
                    s.connect(("127.0.0.1", c.port))
                if n % 2:
                    with contextlib.suppress(OSError):
                        s.send(b"GET /stat.php?stand=0")  # half a request line
                idle.append(s)
            # Valid events go on while the thousand are open.
            load.wait_for(200, n=20, timeout=CLOSE_WITHIN)
            started = time.monotonic()
            open_ones = list(idle)
            while open_ones and time.monotonic() - started < CLOSE_WITHIN:
                time.sleep(1)
                still = []
                for s in open_ones:
                    try:
                        if s.recv(1024) == b"":
                            continue  # closed by the collector
                    except BlockingIOError:
                        pass
                    except ConnectionResetError:
                        continue
                    except OSError:
                        continue
                    still.append(s)
                open_ones = still
            assert not open_ones, f"{len(open_ones)} idle connections still open"
            print(f"1000 idle connections: all closed within {time.monotonic() - started:.1f} s")
    finally:
        for s in idle:
            s.close()


def test_many_clients_at_once_are_all_answered(collector, sqlite_url):
    """A burst of concurrent valid events: each answered 200 and stored once."""
    c = collector(sqlite_url)
    with Load([c.port], threads=32, limit=3000) as load:
        load.wait_done(timeout=300)
    assert load.summary() == {200: 3000}
    rows = export(sqlite_url)
    assert_acknowledged_stored_once(rows, load)
    assert len(rows) == 3000


def test_sigterm_does_not_wait_for_idle_clients(collector, sqlite_url):
    c = collector(sqlite_url)
    idle = [socket.create_connection(("127.0.0.1", c.port)) for _ in range(50)]
    try:
        idle[0].sendall(HEAD.encode())  # half a request: headers never end
        assert exchange(c.port, (HEAD + "Connection: close\r\n\r\n").encode()).status == 200
        started = time.monotonic()
        assert c.stop() == 0
        assert time.monotonic() - started < 5
    finally:
        for s in idle:
            s.close()
    assert [r["user_id"] for r in export(sqlite_url)] == ["1"]


def test_the_connection_cap_holds(collector, sqlite_url):
    """Over --max-connections the collector holds no more sockets (it closes
    the connections that waited longest for a request to make room), and an
    event is still stored: idle connections keep no request out."""
    c = collector(sqlite_url, args=["--max-connections", "100", "--header-timeout-ms", "3000"])
    fds = Path(f"/proc/{c.proc.pid}/fd")

    def sockets() -> int:
        # Sockets only: the store's files come and go with the folding thread.
        count = 0
        for fd in fds.iterdir():
            try:
                count += os.readlink(fd).startswith("socket:")
            except FileNotFoundError:
                pass
        return count

    baseline = sockets()
    idle = []
    try:
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", c.port))
            idle.append(s)
        time.sleep(1)
        held = sockets() - baseline
        assert 0 < held <= 100, held
        started = time.monotonic()
        attempted, acknowledged = [], None
        for user_id in range(1, 100):
            attempted.append(str(user_id))
            if get(c.port, event_target(user_id), timeout=40).status == 200:
                acknowledged = str(user_id)
                break
            assert time.monotonic() - started < 60, "no event stored within 60 s"
            time.sleep(0.2)
        print(f"cap 100: {held} connections held of 300; an event stored after "
              f"{time.monotonic() - started:.1f} s")
        assert c.alive()
    finally:
        for s in idle:
            s.close()
    stored = [r["user_id"] for r in export(sqlite_url)]
    assert acknowledged in stored and set(stored) <= set(attempted)


def raise_own_descriptor_limit(at_least: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < at_least:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(at_least, hard), hard))


def idle_crowd(port: int, n: int) -> list[socket.socket]:
    """`n` connections that never complete a request: half send nothing, half
    a piece of a request line."""
    crowd = []
    for k in range(n):
        s = socket.socket()
        s.setblocking(False)
        with contextlib.suppress(BlockingIOError):
            s.connect(("127.0.0.1", port))
        if k % 2:
            with contextlib.suppress(OSError):
                s.send(b"GET /stat.php?stand=0")
        crowd.append(s)
    return crowd


def accept_queue(port: int) -> int:
    """Connections waiting in the kernel for the listener on 127.0.0.1:`port`
    to accept them (a listening socket's receive queue, /proc/net/tcp)."""
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local, state, queues = fields[1], fields[3], fields[4]
        if state == "0A" and local == f"0100007F:{port:04X}":
            return int(queues.split(":")[1], 16)
    raise AssertionError(f"nothing listens on 127.0.0.1:{port}")


def wait_taken_in(ports: tuple[int, ...], timeout: float = 60) -> None:
    """Until each listener has taken in (accepted, or closed) every connection
    the kernel holds for it; the crowd is then at the collector, whatever the
    machine's load."""
    deadline = time.monotonic() + timeout
    while any(accept_queue(port) for port in ports):
        assert time.monotonic() < deadline, [accept_queue(port) for port in ports]
        time.sleep(0.1)


@pytest.mark.parametrize("cap", [None, 100], ids=["default cap", "cap 100"])
def test_an_idle_crowd_keeps_no_request_out(collector, sqlite_url, tmp_path, cap):
    """With a thousand or more idle connections open to each listener, a
    valid event and a page request with its token are each answered within a
    second."""
    raise_own_descriptor_limit(4096)
    token = "crowd-token-0123456789abcdef"
    token_file = tmp_path / "token"
    token_file.write_text(token + "\n")
    token_file.chmod(0o600)
    args = ["--report-listen", "127.0.0.1:0", "--report-token-file", str(token_file)]
    if cap:
        args += ["--max-connections", str(cap)]
    c = collector(sqlite_url, args=args)
    page = next(int(m.group(1)) for line in c.log
                if (m := re.search(r"report page on http://127\.0\.0\.1:(\d+)/", line)))
    crowd: list[socket.socket] = []
    try:
        # The page's crowd is larger than its listener's cap (1024), so that
        # some of it is closed to make room there too.
        crowd += idle_crowd(c.port, 1000)
        crowd += idle_crowd(page, 1500)
        wait_taken_in((c.port, page))
        time.sleep(0.2)  # and read what the crowd sent
        figures = []
        for n in range(3):
            started = time.monotonic()
            event = get(c.port, event_target(n + 1), timeout=10)
            event_s = time.monotonic() - started
            started = time.monotonic()
            answer = get(page, "/", headers=f"Authorization: Bearer {token}\r\n", timeout=10)
            page_s = time.monotonic() - started
            assert (event.status, answer.status) == (200, 200), (event, answer)
            assert event_s < 1 and page_s < 1, (event_s, page_s)
            figures.append(f"event {event_s * 1000:.0f} ms, page {page_s * 1000:.0f} ms")
        print(f"1000 idle at the events, 1500 at the page ({cap or 'default'} cap): "
              + "; ".join(figures))
        assert c.alive()
    finally:
        for s in crowd:
            s.close()
    assert [r["user_id"] for r in export(sqlite_url)] == ["1", "2", "3"]


def test_a_low_descriptor_limit_lowers_the_cap(collector, sqlite_url):
    """At 64 descriptors the cap is what the process can hold, said in one
    log line, and more clients at once than the cap are all answered: those
    over it wait their turn (none is closed to make room while its request
    is arriving)."""
    c = collector(sqlite_url, nofile=64)
    lines = [line for line in c.log if "connections capped at" in line]
    assert len(lines) == 1, c.log
    started = time.monotonic()
    with Load([c.port], threads=64, limit=2000) as load:
        load.wait_done(timeout=300)
    elapsed = time.monotonic() - started
    assert load.summary() == {200: 2000}
    print(f"64 descriptors: {lines[0].split(': ', 1)[1]}; "
          f"{2000 / elapsed:.0f} events/s over 64 clients")
    assert len(export(sqlite_url)) == 2000
