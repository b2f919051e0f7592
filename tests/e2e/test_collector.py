"""The built launcher's events, stored by a real tarnwick-collector.

The collector (the native build, build/native/collector/tarnwick-collector, or
TARNWICK_COLLECTOR) listens on both loopback statistics ports on a SQLite file
of its own; the launcher runs under Wine as in the other end-to-end tests, and
the stored rows, read back with `tarnwick-collector export`, must match the
event the launcher sends, field by field, its machine ids included. Where the
suite runs in the test VM, the collector runs there too.
"""

from __future__ import annotations

import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import (APP_NAME, NOT_A_PROGRAM_ERROR, ROOT, STAT_PORT_STAND0, STAT_PORT_STAND1,
                      Layout)
from test_stat_events import user_ids  # noqa: F401  (a fixture)

COLLECTOR = Path(os.environ.get("TARNWICK_COLLECTOR",
                                ROOT / "build" / "native" / "collector" /
                                "tarnwick-collector")).resolve()


def collector_env() -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("WINE")}
    # The sanitized build; leaks are the collector suite's business, and the
    # test VM's guest may not let the leak checker run.
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    return env


class StoreOnPorts:
    """`tarnwick-collector serve` on both statistics ports, on a fresh SQLite file."""

    def __init__(self) -> None:
        if not COLLECTOR.exists():
            pytest.fail(f"{COLLECTOR} is missing: build the native preset first")
        self.folder = Path(tempfile.mkdtemp(prefix="tarnwick-e2e-collector-"))
        self.db = f"sqlite:{self.folder / 'events.db'}"
        # A fixed port can be some other connection's source port for a moment.
        for attempt in range(10):
            if self._start() or "in use" not in "\n".join(self.log) or attempt == 9:
                break
            time.sleep(1)
        if self.proc.poll() is not None or not self._ready.is_set():
            self.close()
            pytest.fail("the collector did not get ready on the statistics ports:\n"
                        + "\n".join(self.log))

    def _start(self) -> bool:
        """Starts the collector; True once it is ready, False when it ended."""
        self.log: list[str] = []
        self._ready = ready = threading.Event()
        self.proc = subprocess.Popen(
            [str(COLLECTOR), "serve", "--listen", f"127.0.0.1:{STAT_PORT_STAND0}", "--listen",
             f"127.0.0.1:{STAT_PORT_STAND1}", "--db", self.db],
            env=collector_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)

        def drain(stream) -> None:
            for raw in stream:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                self.log.append(line)
                if re.search(r"\bready on ", line):
                    ready.set()

        threads = [threading.Thread(target=drain, args=(stream,), daemon=True)
                   for stream in (self.proc.stdout, self.proc.stderr)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 120  # the sanitized build under emulation is slow
        while not ready.wait(0.1):
            if self.proc.poll() is not None:
                for t in threads:
                    t.join(5)  # its last lines
                return False
            if time.monotonic() > deadline:
                return False
        return True

    def export(self) -> list[dict]:
        out = subprocess.run([str(COLLECTOR), "export", "--db", self.db], env=collector_env(),
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        assert out.returncode == 0, out.stderr.decode("utf-8", "replace")
        return [json.loads(line) for line in out.stdout.decode("utf-8").splitlines() if line]

    def close(self) -> int | None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)
        return self.proc.returncode


@pytest.fixture(scope="module")
def store():
    s = StoreOnPorts()
    yield s
    status = s.close()
    assert status == 0, f"collector exit status {status}:\n" + "\n".join(s.log)


@pytest.mark.parametrize(
    "name,setup,stand,event_id,tag",
    [
        ("Vandrel.exe", "none", 0, 849, None),               # the application is missing
        ("Pellorin.exe", "none", 1, 851, 2),                 # the shell launch fails
        ("Tarnwick.exe", "none", 0, 851, 2),
        ("Other Name.exe", "not-a-program", 0, 851, NOT_A_PROGRAM_ERROR),
    ])
def test_the_collector_stores_the_launchers_event(e2e: Layout, store, user_ids,  # noqa: F811
                                                  name, setup, stand, event_id, tag):
    launcher = e2e.install_launcher(name)
    if setup == "not-a-program":
        (launcher.parent / APP_NAME).write_text("not a program\r\n")
    before = len(store.export())
    started = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=1)

    result = e2e.run(launcher)

    ended = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=1)
    assert result.exit_code == (0 if event_id == 849 else tag)
    # The 200 goes out only once the event is stored, and the launcher waits
    # for it: the row is there when the launcher has ended.
    rows = store.export()[before:]
    assert len(rows) == 1, (rows, store.log)
    row = dict(rows[0])
    received = datetime.datetime.fromisoformat(row.pop("received_at").replace("Z", "+00:00"))
    assert started <= received <= ended
    assert row == {
        "stand": stand, "build_id": 1442, "revision_id": 44844, "channel_id": 0,
        "user_id": user_ids[0], "user_id2": user_ids[1], "distrib_id": None, "type_id": None,
        "event_id": event_id, "tag": None if tag is None else str(tag), "ext_info": None,
    }
    assert store.proc.poll() is None
