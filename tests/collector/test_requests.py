"""What the collector answers and stores for each kind of request, over real sockets.

One collector per back end takes the whole table in one go; then `export` must
show exactly the valid events, in the order sent, field by field, and nothing
of any refused request (each request carries a user_id of its own).
"""

from __future__ import annotations

import datetime
import socket
import time

from conftest import event_target, exchange_all, export, get

MAX = 18446744073709551615
FIELDS = {"stand", "build_id", "revision_id", "channel_id", "user_id", "user_id2",
          "distrib_id", "type_id", "event_id", "tag", "ext_info", "received_at"}


def row(uid: int, stand: int = 0, **changes) -> dict:
    """The export row of event_target(user_id, stand) with `changes`."""
    out = {"stand": stand, "build_id": 1442, "revision_id": 44844, "channel_id": 0,
           "user_id": str(uid), "user_id2": str(uid), "distrib_id": None,
           "type_id": None, "event_id": 849, "tag": None, "ext_info": None}
    out.update(changes)
    return out


Q = "&build_id=1442&revision_id=44844&user_id={u}&user_id2={u}&channel_id=0&event_id=849"

# (target with {u} for the user_id, the expected row or None when refused,
#  the statuses allowed when refused)
VALID = [
    # The launcher's own shapes.
    ("/stat.php?stand=0&build_id=1442&revision_id=44844&user_id=123&user_id2=456&channel_id=0"
     "&event_id=849", {"user_id": "123", "user_id2": "456"}),
    ("/qzstat/stat.php?stand=1" + Q.replace("849", "851") + "&tag=2",
     {"stand": 1, "event_id": 851, "tag": "2"}),
    ("/stat.php?stand=0&build_id=1442&revision_id=44844&user_id={u}&user_id2={u}&channel_id=0"
     "&distrib_id=18446744073709551615&type_id=255&event_id=-5&tag=18446744073709551615",
     {"distrib_id": -1, "type_id": 255, "event_id": -5, "tag": str(MAX)}),
    ("/stat.php?stand=0" + Q + "&distrib_id=7&type_id=3", {"distrib_id": 7, "type_id": 3}),
    ("/stat.php?stand=0" + Q + "&ext_info=a%20b%26c%3Dd", {"ext_info": "a b&c=d"}),
    ("/stat.php?stand=0" + Q + "&ext_info=%C3%BC", {"ext_info": "\u00fc"}),
    # What the launcher's encoder leaves unescaped.
    ("/stat.php?stand=0" + Q + "&ext_info=-._~\"\\^`{|}", {"ext_info": "-._~\"\\^`{|}"}),
    ("/stat.php?stand=0" + Q + "&ext_info=" + "%41" * 2048, {"ext_info": "A" * 2048}),
    # Any order; the largest numbers.
    ("/stat.php?event_id=2147483647&user_id2=" + str(MAX) + "&channel_id=4294967295"
     "&user_id={u}&revision_id=4294967295&build_id=0&stand=0",
     {"event_id": 2147483647, "user_id2": str(MAX), "channel_id": 4294967295,
      "revision_id": 4294967295, "build_id": 0}),
]

INVALID = [
    # (what, target, allowed statuses)
    ("missing event_id", "/stat.php?stand=0" + Q.replace("&event_id=849", ""), {400}),
    ("missing stand", "/stat.php?" + Q[1:], {400}),
    ("duplicate build_id", "/stat.php?stand=0" + Q + "&build_id=1442", {400}),
    ("duplicate ext_info", "/stat.php?stand=0" + Q + "&ext_info=a&ext_info=a", {400}),
    ("leading zero", "/stat.php?stand=0" + Q.replace("user_id2={u}", "user_id2=0{u}"), {400}),
    ("2^64", "/stat.php?stand=0" + Q.replace("user_id2={u}", "user_id2=18446744073709551616"),
     {400}),
    ("21 digits", "/stat.php?stand=0" + Q.replace("user_id2={u}", "user_id2=1" + "0" * 20),
     {400}),
    ("non-digit", "/stat.php?stand=0" + Q.replace("1442", "14a2"), {400}),
    ("sign", "/stat.php?stand=0" + Q.replace("44844", "+44844"), {400}),
    ("empty value", "/stat.php?stand=0" + Q.replace("channel_id=0", "channel_id="), {400}),
    ("event_id 2^31", "/stat.php?stand=0" + Q.replace("849", "2147483648"), {400}),
    ("build_id 2^32", "/stat.php?stand=0" + Q.replace("1442", "4294967296"), {400}),
    ("type_id 256", "/stat.php?stand=0" + Q + "&distrib_id=7&type_id=256", {400}),
    ("distrib_id without type_id", "/stat.php?stand=0" + Q + "&distrib_id=7", {400}),
    ("distrib_id not a widened 32-bit", "/stat.php?stand=0" + Q + "&distrib_id=2147483648"
     "&type_id=1", {400}),
    ("stand 1 on /stat.php", "/stat.php?stand=1" + Q, {400}),
    ("stand 0 on /qzstat/stat.php", "/qzstat/stat.php?stand=0" + Q, {400}),
    ("stand 2", "/stat.php?stand=2" + Q, {400}),
    ("unknown field", "/stat.php?stand=0" + Q + "&colour=red", {400}),
    ("bad escape", "/stat.php?stand=0" + Q + "&ext_info=%G1", {400}),
    ("cut escape", "/stat.php?stand=0" + Q + "&ext_info=ab%4", {400}),
    ("invalid UTF-8", "/stat.php?stand=0" + Q + "&ext_info=%C3%28", {400}),
    ("overlong UTF-8", "/stat.php?stand=0" + Q + "&ext_info=%C0%AF", {400}),
    ("UTF-16 surrogate", "/stat.php?stand=0" + Q + "&ext_info=%ED%A0%80", {400}),
    ("ext_info 2049 bytes", "/stat.php?stand=0" + Q + "&ext_info=" + "%41" * 2049, {400}),
    # Values that the launcher leaves out, and raw bytes that it escapes.
    ("tag 0", "/stat.php?stand=0" + Q.replace("849", "851") + "&tag=0", {400}),
    ("empty ext_info", "/stat.php?stand=0" + Q + "&ext_info=", {400}),
    ("distrib_id 0", "/stat.php?stand=0" + Q + "&distrib_id=0&type_id=5", {400}),
    ("raw reserved character", "/stat.php?stand=0" + Q + "&ext_info=a+b", {400}),
    ("raw #", "/stat.php?stand=0" + Q + "&ext_info=a#b", {400}),
    ("raw byte above 0x7F", "/stat.php?stand=0" + Q + "&ext_info=\u00fc", {400}),
    ("no query", "/stat.php", {400}),
    ("unknown path", "/stats.php?stand=0" + Q, {404}),
    ("path with a suffix", "/stat.php/x?stand=0" + Q, {404}),
]


def test_each_request_is_answered_and_only_valid_events_are_stored(collector, db_url):
    c = collector(db_url)
    before = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=1)
    expected, refused = [], []
    user_id = 1000

    def valid(target: str, changes: dict) -> None:
        nonlocal user_id
        user_id += 1
        answer = get(c.port, target.replace("{u}", str(user_id)))
        assert (answer.status, answer.body) == (200, b""), target
        expected.append(row(user_id, **changes))

    def invalid(what: str, answer, allowed: set[int]) -> None:
        assert answer.status in allowed, (what, answer)
        reason = answer.body.decode("utf-8", "replace").strip()
        assert reason and "\n" not in reason, (what, answer.body)
        assert answer.headers.get("content-type", "").startswith("text/plain"), what
        refused.append(what)

    for n, (target, changes) in enumerate(VALID):
        valid(target, changes)
        # Between valid ones, the refused ones, each with a user_id of its own.
        for what, bad, allowed in INVALID[n::len(VALID)]:
            user_id += 1
            invalid(what, get(c.port, bad.replace("{u}", str(user_id))), allowed)

    # Methods other than GET, and GETs with a body, on an otherwise valid event.
    for method, headers, body, allowed in [
        ("HEAD", "", b"", {405}),
        ("POST", "Content-Length: 0\r\n", b"", {405}),
        ("POST", "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4\r\n",
         b"a=bc", {405}),
        ("PUT", "Content-Length: 0\r\n", b"", {405}),
        ("GET", "Content-Length: 5\r\n", b"hello", {400, 413}),
        ("GET", "Transfer-Encoding: chunked\r\n", b"5\r\nhello\r\n0\r\n\r\n", {400, 411, 413, 501}),
    ]:
        user_id += 1
        answer = get(c.port, event_target(user_id), method=method, headers=headers, body=body)
        if method == "HEAD":
            assert answer.status in allowed and answer.body == b"", answer
            refused.append(method)
        else:
            invalid(f"{method} with {headers!r}", answer, allowed)

    rows = export(db_url)
    after = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=1)
    assert len(rows) == len(expected), [r["user_id"] for r in rows]
    for got, want in zip(rows, expected):
        assert set(got) == FIELDS
        received = datetime.datetime.fromisoformat(got["received_at"].replace("Z", "+00:00"))
        assert received.utcoffset() == datetime.timedelta(0), got["received_at"]
        assert before <= received <= after
        assert {k: v for k, v in got.items() if k != "received_at"} == want
    times = [r["received_at"] for r in rows]
    assert times == sorted(times), "not in the order received"


def test_health_and_keep_alive(collector, sqlite_url):
    c = collector(sqlite_url)
    assert get(c.port, "/healthz").status == 200
    # Two events on one kept-alive connection: both answered, both stored.
    request = b"".join(
        (f"GET {event_target(u)} HTTP/1.1\r\nHost: x\r\n" +
         ("Connection: close\r\n" if u == 2 else "") + "\r\n").encode() for u in (1, 2))
    answers = exchange_all(c.port, request)
    assert [a.status for a in answers] == [200, 200]
    assert [r["user_id"] for r in export(sqlite_url)] == ["1", "2"]


def raw(target: str, headers: str = "Host: x\r\n", version: str = "1.1") -> bytes:
    return f"GET {target} HTTP/{version}\r\n{headers}\r\n".encode("latin-1")


# (what, the bytes sent on one connection, the statuses answered in order,
#  the user_ids stored). Each connection's last request closes it, so the
# answers end where the collector closes.
FRAMING = [
    ("Transfer-Encoding gzip: refused, closed, the rest unread",
     raw(event_target(1), "Host: x\r\nTransfer-Encoding: gzip\r\n") + raw(event_target(2)),
     [400], []),
    ("Transfer-Encoding chunked, gzip",
     raw(event_target(3), "Host: x\r\nTransfer-Encoding: chunked, gzip\r\n") +
     raw(event_target(4)), [400], []),
    ("Transfer-Encoding on a path that is not an event path",
     raw("/nothing", "Host: x\r\nTransfer-Encoding: gzip\r\n") + raw(event_target(5)),
     [400], []),
    ("absolute form: the host ends at ?",
     raw("http://evil?a=" + event_target(6), "Host: x\r\nConnection: close\r\n"), [404], []),
    ("absolute form: the host ends at #",
     raw("http://evil#" + event_target(7), "Host: x\r\nConnection: close\r\n"), [404], []),
    ("absolute form", raw("http://stats.example:8080" + event_target(8),
                          "Host: stats.example:8080\r\nConnection: close\r\n"), [200], [8]),
    ("no Host", raw(event_target(9), "Connection: close\r\n"), [400], []),
    ("two Host fields", raw(event_target(10), "Host: x\r\nHost: y\r\nConnection: close\r\n"),
     [400], []),
    ("HTTP/1.0 without Host", raw(event_target(11), "", "1.0"), [200], [11]),
    ("HTTP/1.0 with two Host fields", raw(event_target(12), "Host: x\r\nHost: x\r\n", "1.0"),
     [400], []),
    ("empty lines before a request and between pipelined ones",
     b"\r\n\r\n" + raw(event_target(13)) + b"\r\n\n" +
     raw(event_target(14), "Host: x\r\nConnection: close\r\n"), [200, 200], [13, 14]),
]


def test_framing_and_host(collector, sqlite_url):
    """Transfer codings, the absolute form, Host and empty lines, each on a
    connection of its own."""
    c = collector(sqlite_url)
    stored = []
    for what, request, statuses, user_ids in FRAMING:
        answers = exchange_all(c.port, request)
        assert [a.status for a in answers] == statuses, what
        for a in answers:
            if a.status != 200:
                reason = a.body.decode().strip()
                assert reason and "\n" not in reason, (what, a.body)
        stored += user_ids
    assert [r["user_id"] for r in export(sqlite_url)] == [str(u) for u in stored]


def test_each_request_has_the_header_timeout_from_its_first_byte(collector, sqlite_url):
    """A kept-alive connection may idle until the idle time-out; once the next
    request has begun, it has the header time-out, as the first one has."""
    c = collector(sqlite_url, args=["--header-timeout-ms", "1000", "--idle-timeout-ms", "6000"])
    with socket.create_connection(("127.0.0.1", c.port), timeout=10) as s:
        s.sendall(raw(event_target(1)))
        assert s.recv(4096).startswith(b"HTTP/1.1 200")
        time.sleep(2)  # idle, longer than the header time-out
        s.sendall(raw(event_target(2)))
        assert s.recv(4096).startswith(b"HTTP/1.1 200")
        s.sendall(b"\r\nGET /stat.php?stand=0")  # the third begins, slowly
        started = time.monotonic()
        assert s.recv(4096) == b""
        closed_after = time.monotonic() - started
    assert 0.5 < closed_after < 3, closed_after
    assert [r["user_id"] for r in export(sqlite_url)] == ["1", "2"]
