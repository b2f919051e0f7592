"""The cached-root helper (scripts/lib/cached-root.sh) with a stand-in builder:
making an entry once, failures, pruning around entries that runs hold, what
dead runs left behind, and a signal in the middle of a build."""

from __future__ import annotations

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HELPER = ROOT / "scripts" / "lib" / "cached-root.sh"

# A script that uses the helper as testvm.sh and check-debian13.sh do. The
# builder writes its marker, or fails, or sleeps in a step, as BUILD says.
DRIVER = r"""
set -uo pipefail
. "$HELPER"
croot_init "$CACHE" demo "$KEY"
croot_keep=${KEEP:-2}
croot_need_mb=${NEED_MB:-0}
build() {
  echo "built $croot_name" >>"$CACHE/builds"
  case "$BUILD" in
    ok) echo made >"$1/content" ;;
    fail) croot_fail "the build failed (log: $2)" ;;
    sleep) echo made >"$1/content"; croot_step 0 "$2/log" sleep 2917 ;;
  esac
}
croot_builder=build
croot_traps
if croot_use "${MODE:-shared}"; then
  echo "using $croot_dir"
  [ -z "${HOLD:-}" ] || sleep "$HOLD"
else
  echo "error: $croot_error"
  exit 1
fi
"""


def driver(cache: Path, key: str, apart: bool = False, **env: str) -> subprocess.Popen:
    full = dict(os.environ, HELPER=str(HELPER), CACHE=str(cache), KEY=key, BUILD="ok")
    full.update(env)
    # Ctrl-C's default handling, even where this suite runs with SIGINT
    # ignored (started in the background): bash cannot trap a signal that
    # was ignored when it started.
    return subprocess.Popen(["bash", "-c", DRIVER], env=full, text=True, start_new_session=True,
                            stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE if apart else subprocess.STDOUT,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def use(cache: Path, key: str, **env: str) -> tuple[int, str]:
    process = driver(cache, key, **env)
    out, _ = process.communicate(timeout=60)
    return process.returncode, out


def builds(cache: Path) -> list[str]:
    path = cache / "builds"
    return path.read_text().split("\n")[:-1] if path.exists() else []


def leftovers(cache: Path) -> list[str]:
    return sorted(p.name for p in cache.iterdir() if p.name.startswith((".scratch-", ".trash-")))


def test_an_entry_is_made_once_and_a_failed_build_leaves_only_its_log(tmp_path):
    cache = tmp_path / "cache"
    assert use(cache, "k1")[0] == 0
    assert use(cache, "k1")[0] == 0
    assert builds(cache) == ["built demo-k1"]
    assert (cache / "demo-k1" / "content").read_text() == "made\n"

    status, out = use(cache, "k2", BUILD="fail")
    assert status == 1
    assert "error: the build failed (log: " in out
    log_dir = Path(out.split("(log: ")[1].split(")")[0])
    assert log_dir.is_dir() and log_dir.parent == cache / "logs"
    assert not (cache / "demo-k2").exists()
    assert leftovers(cache) == []


def test_what_dead_runs_left_goes_before_the_room_check(tmp_path):
    cache = tmp_path / "cache"
    (cache / ".scratch-demo-k0.abc" / "root").mkdir(parents=True)
    (cache / ".trash-demo-old").mkdir()
    status, out = use(cache, "k1", NEED_MB=str(10**9))
    assert status == 1 and "needs 1000000000 MB" in out
    assert leftovers(cache) == []


def test_pruning_keeps_the_newest_and_every_entry_a_run_holds(tmp_path):
    cache = tmp_path / "cache"
    for key in ["old3", "old2", "old1"]:
        assert use(cache, key, KEEP="10")[0] == 0
    # A run has held the oldest since long ago.
    holder = driver(cache, "old3", HOLD="30")
    assert holder.stdout.readline().startswith("using ")
    for age, key in enumerate(["old3", "old2", "old1"]):
        stamp = time.time() - 1000 + age * 100
        os.utime(cache / f"demo-{key}", (stamp, stamp))

    status, out = use(cache, "new")
    assert status == 0, out
    # Kept: the new one, the newest other one, and the oldest, which a run
    # holds; removed: old2, with its lock file.
    names = sorted(p.name for p in cache.iterdir() if p.is_dir() and p.name.startswith("demo-"))
    assert names == ["demo-new", "demo-old1", "demo-old3"]
    assert "kept the old demo-old3: a run is using it" in out
    assert "removed the old demo-old2" in out
    assert not (cache / "demo-old2.lock").exists()
    # The hold ends with the run's last process (here its sleep).
    os.killpg(holder.pid, signal.SIGKILL)
    holder.wait()

    # With the hold gone, a keep of one removes both older entries. What the
    # helper says goes to standard error: a script's standard output (the
    # container's "ready PID") holds its own lines alone.
    process = driver(cache, "newer", apart=True, KEEP="1")
    out, err = process.communicate(timeout=60)
    assert process.returncode == 0, err
    assert out == f"using {cache / 'demo-newer'}\n"
    assert "removed the old demo-new" in err
    names = sorted(p.name for p in cache.iterdir() if p.is_dir() and p.name.startswith("demo-"))
    assert names == ["demo-newer"]


def test_a_signal_during_a_build_ends_the_step_and_removes_the_scratch_folder(tmp_path):
    cache = tmp_path / "cache"
    process = driver(cache, "k1", BUILD="sleep")
    deadline = time.time() + 20
    while not list((cache / "logs").glob("demo-k1-*/log")) and time.time() < deadline:
        time.sleep(0.1)
    time.sleep(0.3)
    sleeper = subprocess.run(["pgrep", "-f", "^sleep 2917$"], capture_output=True, text=True)
    assert sleeper.stdout.split(), "the step did not start"
    started = time.time()
    process.send_signal(signal.SIGINT)
    try:
        process.communicate(timeout=15)
    finally:
        # Whatever a failed run left, by its session (the driver's own).
        subprocess.run(["pkill", "-KILL", "-s", str(process.pid)], check=False)
    assert time.time() - started < 10
    # The script ends by the signal itself, so that its caller stops too.
    assert process.returncode == -signal.SIGINT
    assert not (cache / "demo-k1").exists()
    assert not [name for name in leftovers(cache) if name.startswith(".scratch-")]
    # The half-made folder is renamed out of the way and goes in the background.
    deadline = time.time() + 10
    while leftovers(cache) and time.time() < deadline:
        time.sleep(0.1)
    assert leftovers(cache) == []
    for pid in sleeper.stdout.split():
        assert not Path(f"/proc/{pid}").exists()


if __name__ == "__main__":
    raise SystemExit(pytest.main([__file__, "-q"]))
