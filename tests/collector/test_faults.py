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

from conftest import (Collector, Load, PgCluster, assert_acknowledged_stored_once,
                      assert_rollups_match, export, get, _need_pg_cluster,
                      pg_folder)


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


def test_two_collectors_on_one_postgresql(pg_url):
    # Started together on an empty database: the schema is made once.
    pair = [Collector(pg_url), Collector(pg_url)]
    for c in pair:
        c.spawn()
    try:
        for c in pair:
            c.wait_ready()
        with Load([c.port for c in pair], threads=8, limit=4000) as load:
            load.wait_done(timeout=300)
        assert load.summary() == {200: 4000}
        for c in pair:
            assert c.stop() == 0
    finally:
        for c in pair:
            c.kill()
    rows = export(pg_url)
    assert_acknowledged_stored_once(rows, load)
    assert len(rows) == 4000
    assert_rollups_match(pg_url)
