"""Every machines and events figure of `tarnwick-collector report --format
json` equals a COUNT(DISTINCT user_id2) or a COUNT over the raw `events`
table of the same store, on both back ends, with and without filters.

The store: one fleet of 60 machines written by tarnwick-collector-seed
through the store's write path, on past days (ten days before today: three
builds, then a fourth build on the last two of them, the same machines) and
a few events of today: a machine is on several days and builds, and both
finished days and the current one are compared, whichever way the store
keeps each. report_store_test.cpp checks the store's reads over events
written by the test itself; this one goes through the seeding program, the
command and its JSON.
"""

from __future__ import annotations

import datetime
import json
import subprocess
import uuid

import pytest

from conftest import COLLECTOR, collector_env, psql, sql_rows, with_database

SEED = COLLECTOR.parent / "tarnwick-collector-seed"
DAY_US = 86_400_000_000
EPOCH = datetime.date(1970, 1, 1)
LAUNCHER = (849, 851)
TOP = 10  # the codes and builds the report shows


def day_number(day: datetime.date) -> int:
    return (day - EPOCH).days


def day_text(n: int) -> str:
    return (EPOCH + datetime.timedelta(days=n)).isoformat()


def seed(db: str, *args: str) -> None:
    out = subprocess.run([str(SEED), "--db", db, "--machines", "60", "--seed", "3",
                          "--other", "15", *args], env=collector_env(), capture_output=True,
                         text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert out.returncode == 0, out.stderr


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def store(request, tmp_path_factory):
    """(db, today): the seeded store and the day its last events came."""
    if request.param == "sqlite":
        db = f"sqlite:{tmp_path_factory.mktemp('report-counts') / 'events.db'}"
        name = None
    else:
        server = request.getfixturevalue("pg_server")
        name = "tw_" + uuid.uuid4().hex[:12]
        psql(server, f"CREATE DATABASE {name}")
        db = with_database(server, name)
    today = datetime.datetime.now(datetime.timezone.utc).date()
    past = lambda n: (today - datetime.timedelta(days=n)).isoformat()  # noqa: E731
    seed(db, "--events", "400", "--days", "8", "--until", past(3))
    seed(db, "--events", "80", "--days", "2", "--until", past(1), "--build", "1443",
         "--revision", "45000")
    seed(db, "--events", "40", "--days", "1", "--until", today.isoformat())
    yield db, day_number(today)
    if name:
        psql(server, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def rows(db: str, sql: str) -> list[tuple[int, ...]]:
    return [tuple(int(c) for c in r) for r in sql_rows(db, sql)]


def report(db: str, days: int, filters: dict[str, str]) -> dict:
    argv = [str(COLLECTOR), "report", "--db", db, "--format", "json", "--days", str(days)]
    for flag, value in filters.items():
        argv += [f"--{flag}", value]
    out = subprocess.run(argv, env=collector_env(), capture_output=True, text=True, timeout=120,
                         stdin=subprocess.DEVNULL)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def filter_sql(filters: dict[str, str]) -> str:
    where = ""
    if "build" in filters:
        build, _, revision = filters["build"].partition(".")
        where += f" AND build_id = {int(build)}"
        if revision:
            where += f" AND revision_id = {int(revision)}"
    if "stand" in filters:
        where += f" AND stand = {int(filters['stand'])}"
    if "event" in filters:
        where += f" AND event_id = {int(filters['event'])}"
    if "code" in filters:
        where += f" AND COALESCE(tag, 0) = {int(filters['code'])}"
    return where


def expected(db: str, since: int, until: int, filters: dict[str, str]) -> dict:
    """The report's figures, each a count over the raw events of the range that
    the filters keep."""
    match = filter_sql(filters)
    day = f"received_at / {DAY_US}"

    def over(first: int, last: int, select: str, where: str = "", group: str = "") -> list[tuple]:
        return rows(db, f"SELECT {select} FROM events WHERE received_at >= {first * DAY_US}"
                        f" AND received_at < {(last + 1) * DAY_US}{match}{where}"
                        + (f" GROUP BY {group}" if group else ""))

    count = "COUNT(*), COUNT(DISTINCT user_id2)"
    launcher = f" AND event_id IN {LAUNCHER}"
    other = f" AND event_id NOT IN {LAUNCHER}"
    length = until - since + 1
    headline = lambda first, last: {  # noqa: E731
        "total": over(first, last, count)[0],
        "failed_starts": over(first, last, count, launcher)[0],
        "other": over(first, last, count, other)[0]}
    f = {**headline(since, until),
         "other_ids": over(since, until, "COUNT(DISTINCT event_id)", other)[0][0],
         "previous": headline(since - length, since - 1)}
    by_event = {r[0]: r[1:] for r in over(since, until, "event_id, " + count, group="event_id")}
    f["events"] = {i: by_event.get(i, (0, 0)) for i in sorted({*by_event, *LAUNCHER})}
    before = {r[0]: r[1:] for r in over(since - length, since - 1, "event_id, " + count,
                                        group="event_id")}
    f["changes"] = {i: (e - before.get(i, (0, 0))[0], m - before.get(i, (0, 0))[1])
                    for i, (e, m) in f["events"].items()} if f["previous"]["total"][0] else None

    days = {r[0]: r[1:] for r in over(since, until, f"{day}, {count}", group=day)}
    day_other = {r[0]: r[1:] for r in over(since, until, f"{day}, {count}", other, day)}
    day_event: dict[int, dict] = {}
    for d, event_id, events, machines in over(since, until, f"{day}, event_id, {count}",
                                              group=f"{day}, event_id"):
        day_event.setdefault(d, {})[event_id] = (events, machines)
    f["days"] = {day_text(d): (*days.get(d, (0, 0)), day_other.get(d, (0, 0)),
                               day_event.get(d, {})) for d in range(since, until + 1)}

    f["codes"] = {r[0]: (r[1], r[2], day_text(r[3]), day_text(r[4])) for r in over(
        since, until, f"COALESCE(tag, 0), {count}, MIN({day}), MAX({day})", " AND event_id = 851",
        "COALESCE(tag, 0)")}
    f["stands"] = {r[0]: r[1:] for r in over(since, until, "stand, " + count, group="stand")}

    # A build's days are read over the whole store (what the filter keeps);
    # its machines per day of age from its first day to the end of the range,
    # or to the last day any build shown was seen if that is earlier.
    spans = {(b, r): (first, last) for b, r, first, last in rows(
        db, f"SELECT build_id, revision_id, MIN({day}), MAX({day}) FROM events WHERE 1 = 1{match}"
            " GROUP BY build_id, revision_id")}
    builds = {(r[0], r[1]): r[2:] for r in over(since, until, "build_id, revision_id, " + count,
                                                 group="build_id, revision_id")}
    end = max([min(spans[b][1], until) for b in builds], default=since - 1)
    f["builds"] = {}
    for b, (events, machines) in builds.items():
        first, last = spans[b]
        by_age = [0] * max(0, end - first + 1)
        for d, n in over(first, min(end, until), f"{day}, COUNT(DISTINCT user_id2)",
                         f" AND build_id = {b[0]} AND revision_id = {b[1]}", day):
            by_age[d - first] = n
        f["builds"][b] = (events, machines, day_text(first), day_text(last), by_age)

    firsts = {(b, r, c): first for b, r, c, first in rows(
        db, f"SELECT build_id, revision_id, COALESCE(tag, 0), MIN({day}) FROM events"
            f" WHERE event_id = 851{match} GROUP BY build_id, revision_id, COALESCE(tag, 0)")}
    f["build_codes"] = {(r[0], r[1], r[2]): (r[3], r[4], day_text(firsts[r[:3]])) for r in over(
        since, until, f"build_id, revision_id, COALESCE(tag, 0), {count}", " AND event_id = 851",
        "build_id, revision_id, COALESCE(tag, 0)")}
    return f


def shown(r: dict) -> dict:
    """The same figures as the report gives them."""
    pair = lambda c: (c["events"], c["machines"])  # noqa: E731
    code = lambda c: int(c["code"]) if c["code"] is not None else 0  # noqa: E731
    return {
        "total": pair(r["total"]), "failed_starts": pair(r["failed_starts"]),
        "other": pair(r["other"]), "other_ids": r["other"]["event_ids"],
        "previous": {k: pair(r["previous"][k]) for k in ("total", "failed_starts", "other")},
        "events": {e["event_id"]: pair(e) for e in r["events"]},
        "changes": {e["event_id"]: pair(e["change"]) for e in r["events"]}
        if r["total"]["change"] is not None else None,
        "days": {d["day"]: (d["events"], d["machines"], pair(d["other"]),
                            {e["event_id"]: pair(e) for e in d["by_event"]}) for d in r["days"]},
        "codes": {code(c): (*pair(c), c["first_day"], c["last_day"]) for c in r["top_codes"]},
        "stands": {s["stand"]: pair(s) for s in r["stands"]},
        "builds": {(b["build_id"], b["revision_id"]): (*pair(b), b["first_day"], b["last_day"],
                                                       b["machines_by_age"]) for b in r["builds"]},
        "build_codes": {(c["build_id"], c["revision_id"], code(c)): (*pair(c), c["first_day"])
                        for c in r["build_codes"]},
    }


# (days, filters): the ranges reach the seeded days, the previous period
# (--days 5) and today alone; each filter, and all of them at once.
CASES = [
    (11, {}),
    (5, {}),
    (1, {}),
    (11, {"build": "1442"}),
    (5, {"build": "1443.45000"}),
    (11, {"stand": "1"}),
    (5, {"event": "851"}),
    (11, {"event": "7"}),
    (11, {"code": "2"}),
    (5, {"code": "0"}),
    (11, {"build": "1441", "stand": "0", "event": "851", "code": "5"}),
]


@pytest.mark.parametrize("days,filters", CASES, ids=lambda c: str(c))
def test_every_figure_equals_a_count_over_the_raw_events(store, days, filters):
    db, today = store
    r = report(db, days, filters)
    assert (r["since"], r["until"]) == (day_text(today - days + 1), day_text(today))
    want = expected(db, today - days + 1, today, filters)
    got = shown(r)

    # The report shows the top codes (most machines, then most events): those
    # it shows are counted right, and none left out has more.
    codes = want.pop("codes")
    assert r["codes_seen"] == len(codes)
    assert len(got["codes"]) == min(TOP, len(codes))
    top = got_codes(r)
    assert got.pop("codes") == {c: codes[c] for c in top}
    rank = lambda c: (codes[c][1], codes[c][0])  # noqa: E731
    assert all(rank(c) >= rank(o) for c in top for o in codes if o not in top)
    # The pairs of a build and a code: those of a code and a build shown.
    pairs = want.pop("build_codes")
    assert r["build_codes_seen"] == len(pairs)
    assert got.pop("build_codes") == {
        k: v for k, v in pairs.items() if k[2] in top and k[:2] in got["builds"]}
    assert len(want["builds"]) <= TOP
    assert got == want
    # The shares are of every machine in the range.
    for b in r["builds"] + r["stands"]:
        assert b["share"] == pytest.approx(b["machines"] / r["total"]["machines"], abs=5e-5)


def write(db: str, sql: str) -> None:
    if db.startswith("sqlite:"):
        import sqlite3
        con = sqlite3.connect(db[len("sqlite:"):], timeout=30)
        try:
            with con:
                con.executescript(sql)
        finally:
            con.close()
    else:
        psql(db, sql)


def test_the_report_is_the_same_whether_the_sealer_kept_its_figures_or_not(store):
    """Folded days' day-level figures and the open hours' machine numbers are
    what the report would otherwise count and look up: without them (a store
    folded by an earlier collector, rows that arrived since the last pass) it
    is the same report, and the next pass gives them back."""
    db, _ = store
    cases = [(30, {}), (5, {}), (11, {"build": "1443.45000"})]
    before = [report(db, days, filters) for days, filters in cases]
    held = rows(db, "SELECT COUNT(*), SUM(machines) FROM daily_distinct")
    # The rows of the hours not folded, and how many of them have a number.
    open_rows = ("SELECT COUNT(*), COUNT(machine) FROM hourly_machines"
                 " WHERE hour > (SELECT hour FROM sealed_hours)")
    (open_hours, numbered), = rows(db, open_rows)
    assert held[0][0] > 20 and numbered == open_hours
    write(db, "DELETE FROM daily_distinct; UPDATE hourly_machines SET machine = NULL;")
    assert [report(db, days, filters) for days, filters in cases] == before
    seed(db, "--events", "0")
    assert rows(db, "SELECT COUNT(*), SUM(machines) FROM daily_distinct") == held
    (open_hours, numbered), = rows(db, open_rows)
    assert numbered == open_hours
    assert [report(db, days, filters) for days, filters in cases] == before


def got_codes(r: dict) -> set[int]:
    return {int(c["code"]) if c["code"] is not None else 0 for c in r["top_codes"]}


def test_the_store_holds_what_the_cases_need(store):
    """The fixture reaches what the cases are about: machines on several days
    and builds, events today and on past days, other event ids, several codes."""
    db, today = store
    (several_days,), = rows(db, f"SELECT COUNT(*) FROM (SELECT user_id2 FROM events GROUP BY"
                                f" user_id2 HAVING COUNT(DISTINCT received_at / {DAY_US}) > 1) m")
    (several_builds,), = rows(db, "SELECT COUNT(*) FROM (SELECT user_id2 FROM events GROUP BY"
                                  " user_id2 HAVING COUNT(DISTINCT build_id) > 1) m")
    (today_events,), = rows(db, f"SELECT COUNT(*) FROM events WHERE received_at >= {today * DAY_US}")
    (others,), = rows(db, f"SELECT COUNT(DISTINCT event_id) FROM events WHERE event_id NOT IN {LAUNCHER}")
    (codes,), = rows(db, "SELECT COUNT(DISTINCT tag) FROM events WHERE event_id = 851")
    assert several_days > 10 and several_builds > 10
    assert 0 < today_events < 520
    assert others == 2 and codes > TOP
