"""What the collector answers and stores for each kind of request, over real sockets.

One collector per back end takes the whole table in one go; then `export` must
show exactly the valid events, in the order sent, field by field, and nothing
of any refused request (each request carries a user_id of its own).
"""

from __future__ import annotations

import datetime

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
