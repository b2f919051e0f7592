"""Looking after a store beside `serve`: a backup taken while events arrive,
export's lines imported into another store, machine ids dropped after their
retention or erased on request, and the space of pruned rows given back."""

from __future__ import annotations

import json
import sqlite3
import subprocess
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from conftest import COLLECTOR, Load, collector_env, export, sql_scalar

FIXTURE = Path(__file__).resolve().parent / "fixtures" / "schema1.export.jsonl"


def run(*args: str, stdin: str | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([str(COLLECTOR), *args], env=collector_env(), capture_output=True,
                          text=True, timeout=300, input=stdin,
                          stdin=None if stdin is not None else subprocess.DEVNULL)


def export_text(db: str) -> str:
    r = run("export", "--db", db)
    assert r.returncode == 0, r.stderr
    return r.stdout


def imported(db: str, text: str) -> None:
    r = run("import", "--db", db, stdin=text)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{text.count(chr(10))} events stored\n"


def line(when: datetime, user: int, ext: str | None = None, machine: int | None = None) -> str:
    """One export line of an event received at `when`."""
    stamp = when.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return json.dumps({"stand": 0, "build_id": 1442, "revision_id": 44844, "user_id": str(user),
                       "user_id2": str(user if machine is None else machine), "channel_id": 0,
                       "distrib_id": None, "type_id": None, "event_id": 849, "tag": "5",
                       "ext_info": ext, "received_at": stamp}, separators=(",", ":")) + "\n"


# --- backup ---------------------------------------------------------------------------------------


def test_a_backup_taken_under_load_holds_every_event_acknowledged_before_it(collector, sqlite_url,
                                                                            tmp_path):
    c = collector(sqlite_url)
    copy = tmp_path / "copy.db"
    with Load([c.port], threads=3) as load:
        load.wait_for(200, 300)
        before = load.acknowledged()
        r = run("backup", "--db", sqlite_url, "--to", str(copy))
        assert r.returncode == 0, r.stderr
        load.wait_for(200, 50)  # serve went on meanwhile
    con = sqlite3.connect(f"file:{copy}?mode=ro", uri=True)
    try:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    finally:
        con.close()
    stored = {int(e["user_id"]) for e in export(f"sqlite:{copy}")}
    assert before <= stored
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("copy")) == ["copy.db"]


def test_backup_refuses_an_existing_file_and_a_postgresql_store(collector, sqlite_url, tmp_path):
    collector(sqlite_url)
    existing = tmp_path / "earlier.db"
    existing.write_bytes(b"an earlier backup")
    r = run("backup", "--db", sqlite_url, "--to", str(existing))
    assert r.returncode == 1 and "exists" in r.stderr, r.stderr
    assert existing.read_bytes() == b"an earlier backup"

    r = run("backup", "--db", "postgresql://localhost/tarnwick", "--to", str(tmp_path / "x"))
    assert r.returncode == 2 and "pg_dump" in r.stderr, r.stderr
    r = run("backup", "--db", f"sqlite:{tmp_path / 'none.db'}", "--to", str(tmp_path / "y"))
    assert r.returncode == 1 and "no such file" in r.stderr, r.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["earlier.db", "events.db",
                                                          "events.db-shm", "events.db-wal"]


# --- import ---------------------------------------------------------------------------------------


def report_json(db: str) -> dict:
    r = run("report", "--db", db, "--since", "2026-02-25", "--until", "2026-03-06", "--format",
            "json")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_an_export_from_sqlite_imported_into_postgresql_exports_again_identically(sqlite_url,
                                                                                  pg_url):
    fixture = FIXTURE.read_text(encoding="utf-8")
    imported(sqlite_url, fixture)
    from_sqlite = export_text(sqlite_url)
    assert from_sqlite == fixture  # receive times and every value as given
    imported(pg_url, from_sqlite)  # an empty database: the store is made
    assert export_text(pg_url) == from_sqlite
    assert report_json(pg_url) == report_json(sqlite_url)
    for db in (sqlite_url, pg_url):
        assert sql_scalar(db, "SELECT sum(events) FROM daily_counts") == 40
        assert sql_scalar(db, "SELECT sum(events) FROM hourly_counts") == 40


GOOD = FIXTURE.read_text(encoding="utf-8").splitlines()[0]
BAD_LINES = [
    ("", "not a JSON object"),
    (GOOD[:-1], "expected"),
    (GOOD.replace('"user_id":"1005"', '"user_id":1005'), '"user_id" has a value'),
    (GOOD.replace('"build_id":4294967295', '"build_id":4294967296'), '"build_id" has a value'),
    (GOOD.replace('"type_id":255', '"type_id":256'), '"type_id" has a value'),
    (GOOD.replace(',"tag":null', ''), '"tag" is missing'),
    (GOOD.replace('"tag":null', '"tag":null,"tag":null'), "given twice"),
    (GOOD.replace('"tag":null', '"tags":null'), "unknown field"),
    (GOOD.replace("02:47:58.000014Z", "02:47:58Z"), '"received_at" has a value'),
    (GOOD.replace('"ext_info":null', '"ext_info":"\\ud800"'), '"ext_info" has no value'),
    (GOOD.replace('"ext_info":null', '"ext_info":"a\\u0000b"'), '"ext_info" has a value'),
    (GOOD + " x", "text after the object"),
]


@pytest.mark.parametrize("bad, why", BAD_LINES)
def test_a_malformed_line_stops_the_import_with_its_number_and_nothing_stored(db_url, bad, why):
    lines = FIXTURE.read_text(encoding="utf-8").splitlines()
    imported(db_url, "\n".join(lines[:3]) + "\n")
    # Line 1200: the batches before it would have been stored already.
    text = "\n".join((lines * 30)[:1199] + [bad] + lines[:5]) + "\n"
    r = run("import", "--db", db_url, stdin=text)
    assert (r.returncode, r.stdout) == (1, ""), r.stderr
    assert "line 1200: " in r.stderr and why in r.stderr and "nothing stored" in r.stderr, r.stderr
    assert len(export(db_url)) == 3


def test_import_makes_no_store_when_it_stores_nothing(tmp_path):
    db = tmp_path / "new.db"
    r = run("import", "--db", f"sqlite:{db}", stdin='{"stand":0}\n')
    assert r.returncode == 1 and "line 1: " in r.stderr, r.stderr
    assert list(tmp_path.iterdir()) == []


# --- machine ids: retention and forget ------------------------------------------------------------


def wait_for_log(c, text: str, timeout: float = 60) -> str:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for entry in list(c.log):
            if text in entry:
                return entry
        time.sleep(0.05)
    raise AssertionError(f"no log line with {text!r}:\n" + "\n".join(c.log))


def test_machine_ids_older_than_their_retention_are_dropped_and_counts_kept(collector, db_url):
    now = datetime.now(timezone.utc)
    old, recent = now - timedelta(days=500), now - timedelta(days=10)
    imported(db_url, "".join(line(old + timedelta(minutes=i), 100 + i) for i in range(30))
             + "".join(line(recent, 200 + i) for i in range(5)))
    # Their days and hours folded into bitmaps: a row goes only once folded.
    assert run("migrate", "--db", db_url).returncode == 0
    c = collector(db_url)  # --retain-machine-days: 400 unless told
    # 30 a day, 30 an hour and their 30 numbers: every table of machine ids.
    assert "pruned 90 rows of machine ids older than 400 days" in wait_for_log(c, "machine ids")
    assert sql_scalar(db_url, "SELECT count(*) FROM daily_machines") == 5
    assert sql_scalar(db_url, "SELECT count(*) FROM hourly_machines") == 5
    assert sql_scalar(db_url, "SELECT count(*) FROM machine_ids") == 5
    assert sql_scalar(db_url, "SELECT sum(events) FROM daily_counts") == 35
    assert len(export(db_url)) == 35  # raw events are --retain-days' own


def test_forget_erases_one_machines_events_and_machine_rows(db_url):
    imported(db_url, FIXTURE.read_text(encoding="utf-8"))
    forgotten = "5006"
    kept = [e for e in export(db_url) if e["user_id2"] != forgotten]
    assert len(kept) < 40
    r = run("forget", "--db", db_url, "--machine", forgotten)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"machine {forgotten}: ") and "rows deleted" in r.stdout
    assert export(db_url) == kept
    for table in ("daily_machines", "hourly_machines"):
        assert sql_scalar(db_url, f"SELECT count(*) FROM {table} WHERE user_id2 = {forgotten}") == 0
    assert sql_scalar(db_url, "SELECT count(*) FROM daily_machines WHERE user_id2 = 5007") > 0
    assert sql_scalar(db_url, "SELECT sum(events) FROM daily_counts") == 40
    r = run("forget", "--db", db_url, "--machine", forgotten)
    assert (r.returncode, r.stdout) == (0, f"machine {forgotten}: 0 rows deleted\n"), r.stderr
    r = run("forget", "--db", db_url, "--machine", "-1")
    assert r.returncode == 2 and "user_id2" in r.stderr, r.stderr


# --- space given back -----------------------------------------------------------------------------


def test_pruning_gives_the_space_back(collector, sqlite_url):
    now = datetime.now(timezone.utc)
    filler = "x" * 300
    imported(sqlite_url, "".join(line(now - timedelta(days=30), i % 20, filler, i % 20)
                                 for i in range(9000))
             + "".join(line(now, i % 20, filler, i % 20) for i in range(1000)))
    path = Path(sqlite_url[len("sqlite:"):])
    assert sql_scalar(sqlite_url, "PRAGMA auto_vacuum") == 2  # incremental
    before = path.stat().st_size
    c = collector(sqlite_url, args=["--retain-days", "7"])
    wait_for_log(c, "pruned 9000 events")
    assert c.stop() == 0  # the last checkpoint shrinks the file
    assert path.stat().st_size <= before / 3, (before, path.stat().st_size)
    assert len(export(sqlite_url)) == 1000


def test_a_store_made_without_auto_vacuum_is_pruned_as_before(collector, sqlite_url):
    from test_migrate import load_schema1
    load_schema1(sqlite_url)  # version 1, made before auto-vacuum
    c = collector(sqlite_url, args=["--retain-days", "1"])
    wait_for_log(c, "pruned 40 events")
    assert sql_scalar(sqlite_url, "PRAGMA auto_vacuum") == 0  # not converted at start
    assert c.stop() == 0
    assert export(sqlite_url) == []
    assert sql_scalar(sqlite_url, "SELECT sum(events) FROM daily_counts") == 40
