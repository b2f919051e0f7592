"""The schema's numbered steps at the command line: a store of schema version 1,
made by the collector of 58a663a (fixtures/), is migrated by `serve` or by
`migrate`, refused by `serve --no-migrate`, the report and export, and a store
of a newer schema is refused by all."""

from __future__ import annotations

import sqlite3
import subprocess
import time
from pathlib import Path

from conftest import (COLLECTOR, Collector, collector_env, collectors_started_together,
                      event_target, get, psql, sql_scalar)

FIXTURES = Path(__file__).resolve().parent / "fixtures"
CURRENT = 5


def load_schema1(db: str) -> None:
    if db.startswith("sqlite:"):
        con = sqlite3.connect(db[len("sqlite:"):])
        try:
            con.executescript((FIXTURES / "schema1.sqlite.sql").read_text(encoding="utf-8"))
        finally:
            con.close()
        return
    out = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db, "-f",
                          str(FIXTURES / "schema1.postgresql.sql")],
                         capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert out.returncode == 0, out.stderr


def run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(COLLECTOR), *args], env=collector_env(), capture_output=True,
                          text=True, timeout=120, stdin=subprocess.DEVNULL)


def version(db: str) -> int:
    return sql_scalar(db, "SELECT version FROM schema_version")


def has_hourly(db: str) -> bool:
    if db.startswith("sqlite:"):
        return sql_scalar(db, "SELECT count(*) FROM sqlite_master WHERE name = 'hourly_counts'") > 0
    return psql(db, "SELECT to_regclass('hourly_counts') IS NOT NULL") == "t"


def refused_start(db: str, *args: str) -> list[str]:
    """The log of a serve that must not start."""
    c = Collector(db, args=list(args))
    c.spawn()
    assert c.proc.wait(60) == 1
    time.sleep(0.2)  # the last lines
    return c.log


def export_text(db: str) -> str:
    r = run("export", "--db", db)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_an_older_store_is_refused_until_migrate_brings_it_up_to_date(db_url):
    load_schema1(db_url)
    older = f"schema version 1, this collector's is version {CURRENT}"
    # What must not change a schema says so in one line, and changes nothing.
    for args in (["report", "--db", db_url, "--since", "2026-03-01", "--until", "2026-03-03"],
                 ["export", "--db", db_url]):
        r = run(*args)
        assert (r.returncode, r.stdout) == (1, ""), r.stderr
        assert len(r.stderr.splitlines()) == 1 and older in r.stderr, r.stderr
        assert "tarnwick-collector migrate --db URL" in r.stderr
    log = refused_start(db_url, "--no-migrate")
    assert len(log) == 1 and older in log[0] and "--no-migrate" in log[0], log
    assert "tarnwick-collector migrate" in log[0]

    r = run("migrate", "--db", db_url, "--dry-run")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "pending: step 2 (hourly_counts: events per UTC hour, filled from the raw events still "
        "held)",
        "pending: step 3 (hourly_machines and alerts: machines per UTC hour for the alert rules, "
        "and the alerts)",
        "pending: step 4 (machine_ids and bitmaps: distinct machines from per-day and per-hour "
        "bitmaps)",
        "pending: step 5 (daily_distinct and hourly_machines.machine: a folded day's distinct "
        "machines, and the open hours' machine numbers)",
        f"schema version 1, nothing changed; this collector's is version {CURRENT}"]
    assert (version(db_url), has_hourly(db_url)) == (1, False)

    r = run("migrate", "--db", db_url)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0].startswith("applied: step 2 ")
    # The store's three days are over: folded into bitmaps by the migration.
    assert r.stdout.splitlines()[-2:] == [f"schema version 1, now version {CURRENT}",
                                          "folded: 3 days and 26 hours of machines into bitmaps"]
    assert version(db_url) == CURRENT
    assert sql_scalar(db_url, "SELECT sum(events) FROM hourly_counts") == 40
    r = run("migrate", "--db", db_url)
    assert (r.returncode, r.stdout) == (0, f"schema version {CURRENT}, current: nothing to do\n")

    # Every line as the collector of version 1 wrote it.
    assert export_text(db_url) == (FIXTURES / "schema1.export.jsonl").read_text(encoding="utf-8")


def test_serve_migrates_an_older_store_and_refuses_a_newer_one(db_url, collector):
    load_schema1(db_url)
    c = collector(db_url)
    assert c.ready_line.endswith(f"schema {CURRENT})"), c.ready_line
    assert get(c.port, event_target(user_id=7)).status == 200
    assert c.stop() == 0
    assert sql_scalar(db_url, "SELECT sum(events) FROM hourly_counts") == 41
    assert export_text(db_url).startswith(
        (FIXTURES / "schema1.export.jsonl").read_text(encoding="utf-8"))

    newer = CURRENT + 1
    if db_url.startswith("sqlite:"):
        con = sqlite3.connect(db_url[len("sqlite:"):])
        with con:
            con.execute(f"UPDATE schema_version SET version = {newer}")
        con.close()
    else:
        psql(db_url, f"UPDATE schema_version SET version = {newer}")
    both = f"schema version {newer}, this collector's is version {CURRENT}"
    log = refused_start(db_url)
    assert len(log) == 1 and both in log[0], log
    for args in (["migrate", "--db", db_url], ["export", "--db", db_url]):
        r = run(*args)
        assert r.returncode == 1 and len(r.stderr.splitlines()) == 1 and both in r.stderr, r.stderr


def test_two_collectors_starting_on_one_older_postgresql_store_migrate_it_once(pg_url):
    load_schema1(pg_url)
    with collectors_started_together(pg_url) as pair:
        for c in pair:
            assert c.ready_line.endswith(f"schema {CURRENT})"), c.ready_line
        for c in pair:
            assert c.stop() == 0
    assert sql_scalar(pg_url, "SELECT count(*) FROM schema_version") == 1
    assert sql_scalar(pg_url, "SELECT sum(events) FROM hourly_counts") == 40
    assert export_text(pg_url) == (FIXTURES / "schema1.export.jsonl").read_text(encoding="utf-8")


def load_schema2(db: str) -> None:
    """The schema-1 store above, migrated to version 2 by the collector of that
    version (fixtures/schema2.*.sql)."""
    if db.startswith("sqlite:"):
        con = sqlite3.connect(db[len("sqlite:"):])
        try:
            con.executescript((FIXTURES / "schema2.sqlite.sql").read_text(encoding="utf-8"))
        finally:
            con.close()
        return
    out = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db, "-f",
                          str(FIXTURES / "schema2.postgresql.sql")],
                         capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert out.returncode == 0, out.stderr


def test_a_schema2_store_gains_the_hourly_machines_of_its_raw_events_and_the_alerts(db_url,
                                                                                    collector):
    load_schema2(db_url)
    r = run("migrate", "--db", db_url)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "applied: step 3 (hourly_machines and alerts: machines per UTC hour for the alert rules, "
        "and the alerts)",
        "applied: step 4 (machine_ids and bitmaps: distinct machines from per-day and per-hour "
        "bitmaps)",
        "applied: step 5 (daily_distinct and hourly_machines.machine: a folded day's distinct "
        "machines, and the open hours' machine numbers)",
        f"schema version 2, now version {CURRENT}",
        "folded: 3 days and 26 hours of machines into bitmaps"]
    distinct = ("SELECT count(*) FROM (SELECT DISTINCT received_at / 3600000000, stand, build_id,"
                " revision_id, event_id, coalesce(tag, 0), user_id2 FROM events) d")
    rows = sql_scalar(db_url, distinct)
    assert rows > 30 and sql_scalar(db_url, "SELECT count(*) FROM hourly_machines") == rows
    assert sql_scalar(db_url, "SELECT count(*) FROM alerts") == 0
    # The batches after it add to it; an hour of events holds each machine once.
    c = collector(db_url)
    for _ in range(2):
        assert get(c.port, event_target(user_id=7, user_id2=99)).status == 200
    assert c.stop() == 0
    assert sql_scalar(db_url, "SELECT count(*) FROM hourly_machines") == rows + 1
    assert sql_scalar(db_url, distinct) == rows + 1
    assert export_text(db_url).startswith(
        (FIXTURES / "schema1.export.jsonl").read_text(encoding="utf-8"))
