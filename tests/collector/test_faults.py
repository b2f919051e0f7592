"""Faults under load: the collector killed, PostgreSQL stopped, the disk full,
two collectors on one database. Every event gets a user_id of its own and the
load records which were answered 200; afterwards each of those must be stored
exactly once, nothing else may be stored twice, and the rollups must agree
with the raw events.
"""

from __future__ import annotations

import os
import shlex
import shutil
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (COLLECTOR, Collector, Load, PgCluster, assert_acknowledged_stored_once,
                      assert_rollups_match, collector_env, collectors_started_together,
                      event_target, export, get,
                      _need_pg_cluster, pg_folder, psql, sql_scalar, with_database)


def integrity(path: Path) -> str:
    con = sqlite3.connect(path, timeout=30)
    try:
        return con.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        con.close()


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["kill-9", "term"])
def test_stopped_under_load_keeps_every_acknowledged_event(collector, db_url, sig):
    c = collector(db_url)
    with Load([c.port], threads=8, limit=50_000) as load:
        load.wait_for(200, n=300, timeout=120)
        c.proc.send_signal(sig)
        status = c.proc.wait(30)
        load.wait_for(None, n=8, timeout=30)  # refused from now on
    assert status == (-signal.SIGKILL if sig == signal.SIGKILL else 0), "\n".join(c.log)

    # Back on the same store: what was acknowledged is there, and storing goes on.
    c = collector(db_url)
    with Load([c.port], threads=2, limit=50, first_id=1_000_000) as after:
        after.wait_done(timeout=120)
    assert after.summary() == {200: 50}
    assert c.stop() == 0
    rows = export(db_url)
    assert_acknowledged_stored_once(rows, load, after)
    unacknowledged = len(rows) - len(load.acknowledged()) - 50
    print(f"{sig.name}: {len(load.acknowledged())} acknowledged, "
          f"{unacknowledged} more stored without an answer seen")
    assert_rollups_match(db_url)
    if db_url.startswith("sqlite:"):
        assert integrity(Path(db_url[len("sqlite:"):])) == "ok"


class OwnCluster(PgCluster):
    """A cluster of the test's own, which it can stop and start again."""

    def data_dir(self) -> Path:
        found = [p.parent for p in self.folder.rglob("PG_VERSION") if p.parent.name != "base"
                 and p.parent.parent.name != "base"]
        assert len(found) == 1, found
        return found[0]

    def _pg_ctl(self, *args: str) -> None:
        data = self.data_dir()
        opts = shlex.split((data / "postmaster.opts").read_text())
        pg_ctl = str(Path(opts[0]).parent / "pg_ctl")
        subprocess.run(["runuser", "-u", "postgres", "--", pg_ctl, "-D", str(data), "-w", *args],
                       check=True, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)

    def pause(self) -> None:
        self._pg_ctl("stop", "-m", "fast")

    def resume(self) -> None:
        data = self.data_dir()
        opts = shlex.split((data / "postmaster.opts").read_text())
        # The server's own options again, the data folder aside.
        rest, skip = [], False
        for word in opts[1:]:
            if skip:
                skip = False
            elif word == "-D":
                skip = True
            else:
                rest.append(word)
        self._pg_ctl("start", "-l", str(data / "restart.log"), "-o", shlex.join(rest))


@pytest.fixture
def own_cluster():
    """Always a cluster of the test's own, even beside TARNWICK_TEST_PG_URL: the
    test stops it."""
    _need_pg_cluster()
    cluster = OwnCluster(pg_folder())
    cluster.start()
    yield cluster
    cluster.stop()
    shutil.rmtree(cluster.folder, ignore_errors=True)


def test_postgresql_stopped_under_load(collector, own_cluster):
    c = collector(own_cluster.url)
    with Load([c.port], threads=4, limit=50_000) as load:
        load.wait_for(200, n=100, timeout=120)
        own_cluster.pause()
        load.wait_for(503, n=20, timeout=60)
        assert get(c.port, "/healthz").status == 503
        time.sleep(2)
        assert c.alive()
        own_cluster.resume()
        back = load.wait_for(200, n=1, timeout=60)
        load.wait_for(200, n=100, timeout=60)
    print(f"PostgreSQL down: {load.count(503)} answers 503; storing again {back:.1f} s after "
          "it was back")
    assert back < 10
    assert get(c.port, "/healthz").status == 200
    assert set(load.summary()) <= {200, 503}, load.summary()
    rows = export(own_cluster.url)
    assert_acknowledged_stored_once(rows, load)
    assert_rollups_match(own_cluster.url)
    # One line per failure and recovery, not one per refused event.
    assert len(c.log) < 20, "\n".join(c.log)


@pytest.fixture
def small_tmpfs(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mnt = tmp_path / "small"
    mnt.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0755", "tmpfs", str(mnt)],
                   check=True)
    yield mnt
    subprocess.run(["umount", "-l", str(mnt)], check=False)


def test_sqlite_on_a_full_disk_refuses_and_recovers(collector, small_tmpfs):
    db = f"sqlite:{small_tmpfs / 'events.db'}"
    c = collector(db)
    # Each event carries 2 KB of text, so the 512 KB fill up soon.
    with Load([c.port], threads=4, limit=20_000, extra={"ext_info": "x" * 2048}) as load:
        load.wait_for(503, n=20, timeout=120)
        time.sleep(1)
        assert c.alive()
        subprocess.run(["mount", "-o", "remount,size=64m", str(small_tmpfs)], check=True)
        back = load.wait_for(200, n=1, timeout=60)
        load.wait_for(200, n=50, timeout=60)
    print(f"disk full: {load.count(503)} answers 503, storing again {back:.1f} s after room "
          "returned")
    assert set(load.summary()) <= {200, 503}, load.summary()
    assert c.stop() == 0
    assert integrity(small_tmpfs / "events.db") == "ok"
    rows = export(db)
    assert_acknowledged_stored_once(rows, load)
    assert_rollups_match(db)
    assert len(c.log) < 20, "\n".join(c.log)


@pytest.mark.parametrize("settings", [
    [],
    # What a database may set that the collector must not rely on: each
    # session sets its own.
    ["default_transaction_isolation = serializable", "synchronous_commit = off"],
], ids=["defaults", "serializable-async"])
def test_two_collectors_on_one_postgresql(pg_url, settings):
    name = psql(pg_url, "SELECT current_database()")
    for setting in settings:
        psql(pg_url, f"ALTER DATABASE {name} SET {setting}")
    # Started together on an empty database: the schema is made once.
    with collectors_started_together(pg_url) as pair:
        with Load([c.port for c in pair], threads=8, limit=4000) as load:
            load.wait_done(timeout=300)
        assert load.summary() == {200: 4000}
        for c in pair:
            assert c.stop() == 0
    rows = export(pg_url)
    assert_acknowledged_stored_once(rows, load)
    assert len(rows) == 4000
    assert_rollups_match(pg_url)


# --- The SQLite file under the collector's feet -------------------------------------------------


def _sqlite_remove_all(path: Path) -> None:
    for suffix in ("", "-wal", "-shm"):
        Path(f"{path}{suffix}").unlink(missing_ok=True)


def _sqlite_replace_by_copy(path: Path) -> None:
    new = path.with_name("new.db")
    src, dst = sqlite3.connect(path), sqlite3.connect(new)
    try:
        src.backup(dst)
    finally:
        dst.close()
        src.close()
    os.replace(new, path)


def _sqlite_remove_wal(path: Path) -> None:
    Path(f"{path}-wal").unlink()


@pytest.mark.parametrize("fault, kept_before", [
    (_sqlite_remove_all, False),
    (_sqlite_replace_by_copy, True),
    (_sqlite_remove_wal, True),
], ids=["removed", "replaced", "wal-removed"])
def test_sqlite_files_removed_or_replaced_while_serving(collector, sqlite_url, fault,
                                                        kept_before):
    path = Path(sqlite_url[len("sqlite:"):])
    c = collector(sqlite_url)
    before = [get(c.port, event_target(i)).status for i in range(1, 11)]
    assert before == [200] * 10
    fault(path)
    after = {i: get(c.port, event_target(i)).status for i in range(100, 200)}
    statuses = sorted(set(after.values()))
    print(f"{fault.__name__}: 100 events after: "
          + ", ".join(f"{list(after.values()).count(s)} x {s}" for s in statuses))
    # The batch that finds the files gone fails; the path is opened again.
    assert list(after.values())[0] == 503
    assert list(after.values())[1:] == [200] * 99
    assert get(c.port, "/healthz").status == 200
    # Killed, nothing drained: every acknowledged event is in the file at the path.
    c.kill()
    stored = {int(r["user_id"]) for r in export(sqlite_url)}
    acknowledged = {u for u, s in after.items() if s == 200} | (set(range(1, 11)) if kept_before
                                                                  else set())
    assert acknowledged <= stored, sorted(acknowledged - stored)[:5]
    assert integrity(path) == "ok"
    lines = [line for line in c.log if "removed or replaced" in line]
    assert len(lines) == 1, "\n".join(c.log)


# --- One event the store refuses ------------------------------------------------------------------


REFUSE_13 = {
    "sqlite": ["CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.user_id2 = 13"
               " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"],
    # A value that the database cannot hold, as a foreign encoding would say.
    "postgresql": ["CREATE FUNCTION refuse13() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                   " IF NEW.user_id2 = 13 THEN RAISE EXCEPTION 'no equivalent'"
                   " USING ERRCODE = '22P05'; END IF; RETURN NEW; END $$",
                   "CREATE TRIGGER refuse13 BEFORE INSERT ON events FOR EACH ROW"
                   " EXECUTE FUNCTION refuse13()"],
}


def test_one_refused_event_fails_no_other(collector, db_url):
    c = collector(db_url)
    backend = "sqlite" if db_url.startswith("sqlite:") else "postgresql"
    for sql in REFUSE_13[backend]:
        if backend == "sqlite":
            con = sqlite3.connect(db_url[len("sqlite:"):], timeout=30)
            con.execute(sql)
            con.commit()
            con.close()
        else:
            psql(db_url, sql)
    refused = []
    with Load([c.port], threads=8, limit=2000, first_id=1000) as load:
        while load.count(200) < 1500:
            answer = get(c.port, event_target(13))
            refused.append((answer.status, answer.body))
        load.wait_done(timeout=120)
    print(f"one client repeating a refused event {len(refused)} times: the others "
          f"{load.summary()}")
    assert load.summary() == {200: 2000}
    assert {status for status, _ in refused} == {422}
    assert refused[0][1] == b"the store refused this event\n"
    rows = export(db_url)
    assert_acknowledged_stored_once(rows, load)
    assert len(rows) == 2000
    assert_rollups_match(db_url)
    assert len([line for line in c.log if "refused" in line]) == 1, "\n".join(c.log)


def test_database_that_cannot_hold_utf8_is_refused_at_start(pg_server):
    name = "tw_eucjp_" + str(os.getpid())
    psql(pg_server, f"CREATE DATABASE {name} ENCODING 'EUC_JP' LC_COLLATE 'C' LC_CTYPE 'C'"
                    " TEMPLATE template0")
    try:
        url = with_database(pg_server, name)
        c = Collector(url)
        c.spawn()
        assert c.proc.wait(30) == 1
        time.sleep(0.2)
        assert any("EUC_JP" in line and "UTF8" in line for line in c.log), c.log
        assert psql(url, "SELECT count(*) FROM pg_tables WHERE tablename = 'events'") == "0"
    finally:
        psql(pg_server, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


# --- Every wait has a deadline --------------------------------------------------------------------


def _collector_backends(url: str) -> list[int]:
    return [int(p) for p in psql(
        url, "SELECT pid FROM pg_stat_activity WHERE application_name = 'tarnwick-collector'"
             " AND datname = current_database()").split()]


def _writer_backend(url: str) -> int:
    """The writer's connection: the only one once the folding thread's pass
    at start has ended (it holds none between passes)."""
    deadline = time.monotonic() + 10
    while len(pids := _collector_backends(url)) != 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    [pid] = pids
    return pid


def test_stalled_postgresql_fails_batches_and_health_in_time_and_lets_sigterm_end(collector,
                                                                                   pg_url):
    c = collector(pg_url)
    assert get(c.port, event_target(1)).status == 200
    pid = _writer_backend(pg_url)
    os.kill(pid, signal.SIGSTOP)
    try:
        with Load([c.port], threads=16, limit=100_000, first_id=1000, timeout=30) as load:
            stopped = time.monotonic()
            time.sleep(1)  # the writer waits on the stopped backend now
            health_start = time.monotonic()
            health = get(c.port, "/healthz", timeout=5).status
            health_took = time.monotonic() - health_start
            term_start = time.monotonic()
            c.proc.send_signal(signal.SIGTERM)
            status = c.proc.wait(30)
            term_took = time.monotonic() - term_start
        with load._lock:
            first_503 = min((t for t, s in load.times if s == 503), default=None)
        to_503 = first_503 - stopped if first_503 else None
        print(f"backend stopped: /healthz {health} in {health_took:.2f} s; SIGTERM 1 s later, "
              f"exit {term_took:.1f} s after it; first 503 {to_503:.1f} s after the stop; "
              f"answers {load.summary()}")
        assert health == 503 and health_took < 1.0
        assert status == 0 and term_took < 10, "\n".join(c.log)
        assert to_503 is not None and to_503 < 11
        assert set(load.summary()) <= {200, 503, None}, load.summary()
    finally:
        os.kill(pid, signal.SIGCONT)
    rows = [r for r in export(pg_url) if r["user_id"] != "1"]
    assert_acknowledged_stored_once(rows, load)


def test_health_follows_the_store(collector, pg_url, small_tmpfs):
    # PostgreSQL drops the idle connection: the next /healthz connects again.
    c = collector(pg_url)
    assert get(c.port, "/healthz").status == 200
    pid = _writer_backend(pg_url)
    psql(pg_url, f"SELECT pg_terminate_backend({pid})")
    assert get(c.port, "/healthz").status == 200

    # A full disk: unhealthy after a failed write, whatever the time without
    # traffic, until a write succeeds.
    db = f"sqlite:{small_tmpfs / 'events.db'}"
    c = collector(db)
    with Load([c.port], threads=4, limit=20_000, extra={"ext_info": "x" * 2048}) as load:
        load.wait_for(503, n=5, timeout=120)
    health = []
    for _ in range(8):
        health.append(get(c.port, "/healthz").status)
        time.sleep(1)
    assert set(health) == {503}, health
    subprocess.run(["mount", "-o", "remount,size=64m", str(small_tmpfs)], check=True)
    assert get(c.port, "/healthz").status == 503
    assert get(c.port, event_target(1)).status == 200
    assert get(c.port, "/healthz").status == 200


# --- Only serve creates a store -------------------------------------------------------------------


@pytest.mark.parametrize("argv", [
    ["report", "--db", "{db}"],
    ["export", "--db", "{db}"],
    ["serve", "--listen", "nohost:1", "--db", "{db}"],
    ["serve", "--listen", "127.0.0.1:0", "--db", "{db}", "--report-token-file", "/nonexistent"],
], ids=["report", "export", "serve-cannot-bind", "serve-bad-option"])
def test_no_store_is_made_by_mistake(tmp_path, argv):
    typo = tmp_path / "typo.db"
    out = subprocess.run([str(COLLECTOR), *[a.format(db=f"sqlite:{typo}") for a in argv]],
                         env=collector_env(), capture_output=True, text=True, timeout=60,
                         stdin=subprocess.DEVNULL)
    assert out.returncode not in (0, None), out
    assert list(tmp_path.iterdir()) == []
    if argv[0] != "serve":
        assert f"{typo}: no such file" in out.stderr
