"""The command line: --help prints a usage on standard output and exits 0; a
usage error prints on standard error and exits 2."""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess

import pytest

from conftest import COLLECTOR, Collector, get

HELP = [
    ([], "--help"), ([], "-h"),
    (["serve"], "--help"), (["serve", "--listen", "127.0.0.1:0"], "-h"),
    (["export"], "--help"), (["export", "--db", "sqlite:/nonexistent/x.db"], "--help"),
    (["report"], "--help"), (["report", "--days", "3"], "-h"),
    (["migrate"], "--help"), (["migrate", "--db", "sqlite:/nonexistent/x.db"], "-h"),
    (["backup"], "--help"), (["import", "--db", "sqlite:x.db"], "-h"), (["forget"], "--help"),
]


@pytest.mark.parametrize("before, flag", HELP)
def test_help_prints_the_usage_and_exits_0(before, flag, tmp_path):
    r = subprocess.run([str(COLLECTOR), *before, flag], capture_output=True, text=True, timeout=30,
                       cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith("usage: tarnwick-collector " + (before[0] if before else ""))
    assert list(tmp_path.iterdir()) == []  # nothing started, nothing created


SERVE = ["serve", "--listen", "127.0.0.1:0", "--db", "sqlite:x.db"]


@pytest.mark.parametrize("args", [[], ["frobnicate"], ["serve", "--bogus"], ["serve"],
                                  ["export", "--bogus"], ["export"], ["report", "--bogus"],
                                  ["report"], ["report", "--db"], ["migrate"],
                                  ["migrate", "--dry-run"], ["migrate", "--db"],
                                  ["migrate", "--db", "sqlite:x.db", "--dry-run", "--dry-run"],
                                  ["backup", "--db", "sqlite:x.db"],
                                  ["backup", "--db", "postgresql://localhost/x", "--to", "x.db"],
                                  ["import"], ["forget", "--db", "sqlite:x.db"],
                                  ["forget", "--db", "sqlite:x.db", "--machine", "x"],
                                  [*SERVE, "--retain-machine-days", "-1"]]
                         + [[*before, flag, "1", flag, "2"] for before, flag in [
                             (SERVE, "--db"), (SERVE, "--max-connections"),
                             (SERVE, "--report-listen"), (["export"], "--db"),
                             (["report", "--db", "sqlite:x.db"], "--days"),
                             (["migrate", "--dry-run"], "--db")]]
                         + [[*SERVE, "--no-migrate", "--no-migrate"]])
def test_a_usage_error_goes_to_stderr_and_exits_2(args, tmp_path):
    """Unknown arguments, missing values, and a flag given twice that is not
    meant to repeat: nothing starts, nothing is created."""
    r = subprocess.run([str(COLLECTOR), *args], capture_output=True, text=True, timeout=30, cwd=tmp_path)
    assert r.returncode == 2
    assert r.stdout == ""
    assert len(r.stderr.splitlines()) == 1, r.stderr
    assert list(tmp_path.iterdir()) == []


def test_listen_may_repeat(collector, sqlite_url):
    c = collector(sqlite_url, listen=["127.0.0.1:0", "127.0.0.1:0"])
    ports = [int(p) for p in re.findall(r"127\.0\.0\.1:(\d+)", c.ready_line)]
    assert len(set(ports)) == 2, c.ready_line
    assert [get(port, "/healthz").status for port in ports] == [200, 200]


# --- serve --config FILE -------------------------------------------------------------------------


def write_config(folder, text: str):
    path = folder / "collector.conf"
    path.write_text(text)
    return path


def test_a_config_file_fills_what_the_command_line_leaves_out(collector, tmp_path):
    """Comments, blanks, a repeated listen, a switch as true/false; a flag on
    the command line wins, and a command-line --listen replaces the file's
    list."""
    conf = write_config(tmp_path, f"""
# the ingestion listeners
  listen = 127.0.0.1:0
listen=127.0.0.1:0   # a second one
db = sqlite:{tmp_path}/file.db
retain-days = 0
no-migrate = false
report-listen = 127.0.0.1:0\r
""")
    # retain-days = 0 would not parse: the command line's value replaces it.
    c = collector(None, listen=[], args=["--config", str(conf), "--retain-days", "5"])
    assert len(set(c.ports)) == 2, c.ready_line
    assert [get(port, "/healthz").status for port in c.ports] == [200, 200]
    page = next(m for line in c.log if (m := re.search(r"report page on http://(\S+?)/", line)))
    assert get(int(page.group(1).rsplit(":", 1)[1]), "/").status in (200, 401)
    assert (tmp_path / "file.db").exists()
    c.stop()

    c = collector(f"sqlite:{tmp_path}/line.db", listen=["127.0.0.1:0"],
                  args=["--config", str(conf), "--retain-days", "5"])
    assert len(c.ports) == 1, c.ready_line
    assert (tmp_path / "line.db").exists()


CONFIG_ERRORS = [
    # (file text, the line number and key the message names)
    ("listen = 127.0.0.1:0\nport = 80\n", ":2: unknown setting \"port\""),
    ("--db = sqlite:x.db\n", ":1: unknown setting \"--db\""),
    ("config = other.conf\n", ":1: unknown setting \"config\""),
    ("db = sqlite:a.db\n# comment\ndb = sqlite:b.db\n", ":3: db given twice (also on line 1)"),
    ("listen = 127.0.0.1:0\ndb\n", ":2: \"db\" is not \"name = value\""),
    ("db =   # nothing\n", ":1: db needs a value"),
    ("no-migrate = yes\n", ":1: no-migrate needs true or false"),
    ("db = sqlite:x.db\nlisten = 127.0.0.1:0\n\nretain-days = 0\n", ":4: retain-days needs a number"),
    ("max-connections = many\n", ":1: max-connections needs a number"),
    ("header-timeout-ms = 3600001\n", ":1: header-timeout-ms needs a number"),
    ("idle-timeout-ms = -1\n", ":1: idle-timeout-ms needs a number"),
    ("db = sqlite:x.db\nlisten = 127.0.0.1:0\nlisten = localhost:80\n", ":3: listen needs ADDR:PORT"),
    ("db = mysql://db/x\nlisten = 127.0.0.1:0\n", ":1: db needs sqlite:PATH or postgresql://"),
]


@pytest.mark.parametrize("text, expected", CONFIG_ERRORS)
def test_a_bad_config_line_stops_the_start_naming_file_line_and_key(text, expected, tmp_path):
    conf_dir = tmp_path / "etc"
    conf_dir.mkdir()
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    conf = write_config(conf_dir, text)
    args = ["serve", "--config", str(conf)]
    if "db" not in text or "unknown" in expected:
        args += ["--db", "sqlite:x.db", "--listen", "127.0.0.1:0"]
    r = subprocess.run([str(COLLECTOR), *args], capture_output=True, text=True, timeout=30,
                       cwd=run_dir)
    assert r.returncode == 2, r.stderr
    assert r.stderr.count("\n") == 1, r.stderr
    assert f"{conf}{expected}" in r.stderr
    assert list(run_dir.iterdir()) == []


def test_only_a_small_regular_file_is_read_as_config(tmp_path):
    """A directory, a FIFO (never waited on), a missing file, an oversized
    file: one line naming the file, and nothing starts."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    big = write_config(tmp_path, "# padding\n" * 8000)
    for path, why in [(tmp_path, "not a regular file"), (fifo, "not a regular file"),
                      (tmp_path / "missing", "No such file"), (big, "larger than")]:
        r = subprocess.run([str(COLLECTOR), "serve", "--config", str(path)], capture_output=True,
                           text=True, timeout=30, cwd=tmp_path)
        assert r.returncode == 2, r.stderr
        assert r.stderr.count("\n") == 1 and str(path) in r.stderr and why in r.stderr, r.stderr


# --- systemd readiness ---------------------------------------------------------------------------


def test_systemd_hears_ready_once_the_port_answers_and_stopping_on_sigterm(collector, sqlite_url,
                                                                           tmp_path):
    path = str(tmp_path / "notify")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.bind(path)
        sock.settimeout(60)
        c = Collector(sqlite_url, env={"NOTIFY_SOCKET": path})
        c.spawn()
        try:
            assert sock.recv(4096) == b"READY=1"
            # Told only now: the listener is bound and answers at once.
            c.wait_ready()
            assert get(c.port, "/healthz").status == 200
            c.proc.send_signal(signal.SIGTERM)
            assert sock.recv(4096) == b"STOPPING=1"
            assert c.proc.wait(30) == 0
        finally:
            c.kill()
