"""The collector's Debian package as an operator meets it: installed with
dpkg into a Debian system booted with systemd in a container
(scripts/libexec/debian-container.sh), then started, restarted, reloaded,
installed again, removed and purged there. Needs root.

The package is scripts/package.sh's (built here unless TARNWICK_DEB names
one), made for the Debian release of this machine; the container runs that
same release: Debian 12 (bookworm) here, Debian 13 (trixie) on a Debian 13
machine. TARNWICK_INSTALLED_SUITES (e.g. "bookworm,trixie") overrides the
list. The tests of a release run in file order on one container: each goes
on from the state the one before left."""

from __future__ import annotations

import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CONTAINER = ROOT / "scripts" / "libexec" / "debian-container.sh"
EXPOSURE_BOUND = 2.0
UNIT = "tarnwick-collector.service"
STORE = "/var/lib/private/tarnwick/events.db"  # /var/lib/tarnwick is a link to it
CONFFILE = "/etc/tarnwick/collector.conf"
RELEASES = {"bookworm": "Debian 12", "trixie": "Debian 13"}


def host_suite() -> str:
    text = Path("/etc/os-release").read_text()
    m = re.search(r"^VERSION_CODENAME=(\S+)$", text, re.M)
    return m[1] if m else ""


def suites() -> list[str]:
    given = os.environ.get("TARNWICK_INSTALLED_SUITES")
    if given:
        return [s for s in given.split(",") if s]
    return [host_suite()]


def run(*argv: str, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, text=True, timeout=1800, **kwargs)


class System:
    """A booted container: `sh` runs a shell command in it as root."""

    def __init__(self, suite: str) -> None:
        # What the boot says goes to a file, so that a failure shows it.
        self.said = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(["bash", str(CONTAINER), "boot", suite],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.said, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready "):
            self.stop()
            self.said.seek(0)
            said = self.said.read()
            self.said.close()
            raise AssertionError(f"the {suite} container did not boot (status "
                                 f"{self.proc.returncode}):\n{line}{said}")
        self.leader = int(line.split()[1])

    def sh(self, script: str, check: bool = True, timeout: float = 120) -> str:
        r = subprocess.run(["nsenter", "-t", str(self.leader), "-a", "env", "-i",
                            "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                            "/bin/sh", "-c", script],
                           capture_output=True, text=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        if check:
            assert r.returncode == 0, f"{script}\n{r.stdout}{r.stderr}"
        return r.stdout.strip()

    def path(self, inside: str) -> Path:
        """A file of the container, seen from here."""
        return Path(f"/proc/{self.leader}/root") / inside.lstrip("/")

    def stop(self) -> None:
        self.proc.stdin.close()  # the script stops the container
        try:
            self.proc.wait(90)
        except subprocess.TimeoutExpired:
            # A signal it handles: the script still stops its container.
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self) -> None:
        self.stop()
        self.said.close()


@pytest.fixture(scope="module")
def deb() -> Path:
    given = os.environ.get("TARNWICK_DEB")
    if given:
        return Path(given).resolve()
    r = run("bash", str(ROOT / "scripts" / "package.sh"), stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    [built] = (ROOT / "build" / "deb").glob("tarnwick-collector_*.deb")
    return built


@pytest.fixture(scope="module")
def newer_deb(deb, tmp_path_factory) -> Path:
    """The same package with a higher version: what an upgrade installs."""
    folder = tmp_path_factory.mktemp("newer")
    tree = folder / "tree"
    assert run("dpkg-deb", "-R", str(deb), str(tree)).returncode == 0
    control = tree / "DEBIAN" / "control"
    text = control.read_text()
    version = re.search(r"^Version: (\S+)$", text, re.M)[1]
    control.write_text(text.replace(f"Version: {version}", f"Version: {version}+1"))
    out = folder / f"tarnwick-collector_{version}+1.deb"
    r = run("dpkg-deb", "--root-owner-group", "-b", str(tree), str(out))
    assert r.returncode == 0, r.stderr
    return out


@pytest.fixture(scope="module", params=suites(), ids=lambda s: RELEASES.get(s, s))
def system(request, deb):
    suite = request.param
    if os.geteuid() != 0:
        pytest.skip("needs root (systemd-nspawn)")
    if suite not in RELEASES:
        pytest.skip(f"no container for Debian {suite!r}: only {', '.join(RELEASES)}")
    s = System(suite)
    s.sent = 0  # events answered 200, over the whole run
    yield s
    s.close()


def install(system: System, package: Path) -> None:
    system.path("/root/pkg.deb").write_bytes(package.read_bytes())
    unlimit_starts(system)
    system.sh("dpkg -i /root/pkg.deb")


def unlimit_starts(system: System) -> None:
    """These tests start the service more often than systemd's start limit
    lets a unit start in 10 s (5): its count starts again."""
    system.sh(f"systemctl reset-failed {UNIT}", check=False)


def send(system: System, user_id: int, then: str = "") -> None:
    """One event, answered 200; `then` runs first in the same shell, so that
    the event goes the moment it returns."""
    target = (f"/stat.php?stand=0&build_id=1442&revision_id=44844&channel_id=0&event_id=849"
              f"&user_id={user_id}&user_id2={user_id}")
    prefix = f"{then} && " if then else ""
    status = system.sh(f"{prefix}curl -s -o /dev/null -w '%{{http_code}}' 'http://127.0.0.1{target}'")
    assert status == "200", status
    system.sent += 1


def stored(system: System, tmp_path: Path) -> int:
    """The events in the store, read from a copy, from here: never opened in
    place, where a root-owned side file would lock the service out."""
    copy = tmp_path / "copy"
    copy.mkdir(exist_ok=True)
    for suffix in ("", "-wal"):
        src = system.path(STORE + suffix)
        if src.exists():
            shutil.copyfile(src, copy / f"events.db{suffix}")
    with sqlite3.connect(copy / "events.db") as db:
        return db.execute("SELECT count(*) FROM events").fetchone()[0]


def assert_active(system: System) -> None:
    state = system.sh(f"systemctl is-active {UNIT}", check=False)
    assert state == "active", state + "\n" + system.sh(
        f"journalctl -q -o cat -u {UNIT} | tail -n 20", check=False)


def main_pid(system: System) -> int:
    return int(system.sh(f"systemctl show -p MainPID --value {UNIT}"))


def test_install_starts_the_service_enabled(system, deb):
    install(system, deb)
    assert_active(system)
    assert system.sh(f"systemctl is-enabled {UNIT}") == "enabled"
    send(system, 1)


def test_an_event_sent_as_start_returns_is_stored(system):
    for i in range(3):
        unlimit_starts(system)
        system.sh(f"systemctl stop {UNIT}")
        send(system, 10 + i, then=f"systemctl start {UNIT}")


def test_the_service_runs_as_its_own_user(system):
    """A user systemd makes for it (DynamicUser=), that owns its files."""
    pid = main_pid(system)
    uids = re.search(r"^Uid:\s+(.*)$", system.path(f"/proc/{pid}/status").read_text(), re.M)[1]
    assert len(set(uids.split())) == 1, uids
    uid = int(uids.split()[0])
    assert 61184 <= uid <= 65519, uid  # systemd's range of dynamic users
    assert system.path(STORE).stat().st_uid == uid


def test_restart_and_reload_keep_every_event(system, tmp_path):
    before = main_pid(system)
    unlimit_starts(system)
    system.sh(f"systemctl restart {UNIT}")
    send(system, 20)
    assert main_pid(system) != before
    before = main_pid(system)
    system.sh(f"systemctl reload {UNIT}")
    # The reload is SIGHUP: done when the journal says so, in the same process.
    system.sh(f"for i in $(seq 100); do journalctl -q -o cat -u {UNIT} | grep -q 'reloaded:' "
              f"&& exit 0; sleep 0.1; done; exit 1")
    assert system.sh(f"systemctl show -p ActiveState,SubState --value {UNIT}").split() == \
        ["active", "running"]
    assert main_pid(system) == before
    send(system, 21)
    assert stored(system, tmp_path) == system.sent


def test_the_report_page_takes_its_token_as_a_systemd_credential(system):
    """The README's commands: a token only root reads, handed over with
    LoadCredential=; systemd copies it at each start."""
    system.sh("umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \\n' "
              "> /etc/tarnwick/report-token")
    system.sh(f"mkdir -p /etc/systemd/system/{UNIT}.d && printf '[Service]\\n"
              f"LoadCredential=report-token:/etc/tarnwick/report-token\\n' "
              f"> /etc/systemd/system/{UNIT}.d/token.conf")
    system.sh(f"sed -i 's|^#report-token-file|report-token-file|' {CONFFILE}")
    unlimit_starts(system)
    system.sh(f"systemctl daemon-reload && systemctl restart {UNIT}")
    assert_active(system)
    page = "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/"
    assert system.sh(page) == "401"
    assert system.sh(f"{page} -H \"Authorization: Bearer $(cat /etc/tarnwick/report-token)\"") \
        == "200"


def test_the_alert_webhook_is_taken_as_a_systemd_credential(system):
    """The README's commands for alerts: the webhook's URL in a file only root
    reads, handed over with LoadCredential=; the service starts with it, and
    its journal never shows the URL."""
    url = "http://127.0.0.1:9/hooks/T0/B0/secret-part-of-the-url"
    system.sh(f"umask 077 && echo '{url}' > /etc/tarnwick/alert-webhook")
    system.sh(f"mkdir -p /etc/systemd/system/{UNIT}.d && printf '[Service]\\n"
              f"LoadCredential=alert-webhook:/etc/tarnwick/alert-webhook\\n' "
              f"> /etc/systemd/system/{UNIT}.d/alert.conf")
    system.sh(f"sed -i 's|^#alert-webhook-file|alert-webhook-file|' {CONFFILE}")
    unlimit_starts(system)
    system.sh(f"systemctl daemon-reload && systemctl restart {UNIT}")
    assert_active(system)
    send(system, 50)
    journal = system.sh(f"journalctl -q -o cat -u {UNIT}", check=False)
    assert "secret-part-of-the-url" not in journal


def test_the_unit_is_rated_within_the_exposure_bound(system):
    out = system.sh(f"systemd-analyze security {UNIT}")
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out)
    assert m, out
    print(f"exposure {m[1]} (bound {EXPOSURE_BOUND})")
    assert float(m[1]) <= EXPOSURE_BOUND, out


def test_the_metrics_count_the_events(system):
    """GET /metrics on the report page, behind the token set above: each
    stored event counted once."""
    fetch = ("curl -s -H \"Authorization: Bearer $(cat /etc/tarnwick/report-token)\" "
             "http://127.0.0.1:8080/metrics")

    def stored_849() -> float:
        out = system.sh(fetch)
        m = re.search(r'^tarnwick_collector_events_stored_total\{(?=[^}]*stand="0")'
                      r'(?=[^}]*event="849")[^}]*\} (\S+)$', out, re.M)
        assert m, out[:2000]
        return float(m[1])

    before = stored_849()
    send(system, 40)
    send(system, 41)
    assert stored_849() == before + 2


@pytest.mark.parametrize("which", ["the same package", "a newer version"])
def test_installing_over_the_running_service_keeps_every_event_and_restarts_it(
        system, deb, newer_deb, which, tmp_path):
    package = deb if which == "the same package" else newer_deb
    before = main_pid(system)
    install(system, package)
    assert_active(system)
    assert main_pid(system) not in (0, before)
    version = run("dpkg-deb", "-f", str(package), "Version").stdout.strip()
    assert system.sh("dpkg-query -W -f '${Version}' tarnwick-collector") == version
    send(system, 30)
    assert stored(system, tmp_path) == system.sent


def test_an_upgrade_migrates_a_store_of_the_previous_schema_at_its_start(system, newer_deb,
                                                                       tmp_path):
    """The store as the collector before version 3 of the schema left it: the
    upgrade's start migrates it and keeps every event."""
    system.sh(f"systemctl stop {UNIT}")
    # Changed in a copy (as `stored` reads one), written back in place: the
    # file keeps its owner, and no side file of root's is left beside it.
    store = system.path(STORE)
    copy = tmp_path / "events.db"
    shutil.copyfile(store, copy)
    db = sqlite3.connect(copy)
    current = db.execute("SELECT version FROM schema_version").fetchone()[0]
    # Steps 3 to 5 undone: what they created dropped, the version set back.
    db.executescript("DROP TABLE alerts; DROP TABLE hourly_machines; DROP TABLE machine_ids;"
                     " DROP TABLE daily_bitmaps; DROP TABLE hourly_bitmaps;"
                     " DROP TABLE daily_distinct;"
                     " DROP TABLE sealed_days; DROP TABLE sealed_hours;"
                     " DROP TABLE hourly_machines_whole;"
                     " DELETE FROM sqlite_sequence WHERE name = 'machine_ids';"
                     " UPDATE schema_version SET version = 2;")
    db.close()
    shutil.copyfile(copy, store)
    for suffix in ("-wal", "-shm"):
        system.path(STORE + suffix).unlink(missing_ok=True)
    since = system.sh("date +%s")
    install(system, newer_deb)
    assert_active(system)
    journal = system.sh(f"journalctl -q -o cat -u {UNIT} --since @{since}")
    # dpkg may start the service more than once; the first start migrates.
    ready = [line for line in journal.splitlines() if " ready on " in line]
    assert ready and all(line.endswith(f"schema {current})") for line in ready), journal
    send(system, 60)
    assert stored(system, tmp_path) == system.sent


def test_remove_stops_the_service_and_keeps_data_and_configuration(system, tmp_path):
    system.sh("dpkg -r tarnwick-collector")
    assert system.sh(f"systemctl is-active {UNIT}", check=False) == "inactive"
    assert system.sh("pgrep -x tarnwick-collector", check=False) == ""
    assert system.path(CONFFILE).is_file()
    assert stored(system, tmp_path) == system.sent


def test_purge_removes_the_configuration_and_keeps_the_events(system, tmp_path):
    """As README.Debian says: purge never deletes stored events."""
    system.sh("dpkg -P tarnwick-collector")
    assert not system.path(CONFFILE).exists()
    assert stored(system, tmp_path) == system.sent
