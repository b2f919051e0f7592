"""The command line: --help prints a usage on standard output and exits 0; a
usage error prints on standard error and exits 2."""

from __future__ import annotations

import re
import subprocess

import pytest

from conftest import COLLECTOR, get

HELP = [
    ([], "--help"), ([], "-h"),
    (["serve"], "--help"), (["serve", "--listen", "127.0.0.1:0"], "-h"),
    (["export"], "--help"), (["export", "--db", "sqlite:/nonexistent/x.db"], "--help"),
    (["report"], "--help"), (["report", "--days", "3"], "-h"),
    (["migrate"], "--help"), (["migrate", "--db", "sqlite:/nonexistent/x.db"], "-h"),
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
                                  ["migrate", "--db", "sqlite:x.db", "--dry-run", "--dry-run"]]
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
