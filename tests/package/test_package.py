"""The collector's Debian package: built by scripts/package.sh (or taken
from TARNWICK_DEB, a built .deb), checked with lintian, by its file list and
control fields, by its unit's systemd security rating, and by running the
packaged program on the packaged configuration."""

from __future__ import annotations

import os
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXPOSURE_BOUND = 2.0


def run(*argv: str, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, text=True, timeout=1800, **kwargs)


@pytest.fixture(scope="module")
def deb() -> Path:
    given = os.environ.get("TARNWICK_DEB")
    if given:
        return Path(given).resolve()
    r = run("bash", str(ROOT / "scripts" / "package.sh"), stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    [built] = [p for p in (ROOT / "build" / "deb").glob("tarnwick-collector_*.deb")]
    return built


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("root")
    r = run("dpkg-deb", "-x", str(deb), str(folder))
    assert r.returncode == 0, r.stderr
    return folder


def unit_path(root: Path) -> Path:
    # /lib on Debian 12, /usr/lib on Debian 13.
    [unit] = [p for p in (root / "lib/systemd/system/tarnwick-collector.service",
                          root / "usr/lib/systemd/system/tarnwick-collector.service")
              if p.exists()]
    return unit


def test_lintian_reports_no_error_and_no_warning(deb):
    r = run("lintian", "--fail-on", "error,warning", str(deb))
    complaints = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:")]
    assert (r.returncode, complaints) == (0, []), r.stdout + r.stderr


def test_the_package_holds_the_program_its_unit_conffile_page_and_readme(deb, unpacked):
    version = re.search(r"project\(Tarnwick VERSION ([0-9.]+) ", (ROOT / "CMakeLists.txt").read_text())[1]
    arch = run("dpkg", "--print-architecture").stdout.strip()
    assert deb.name == f"tarnwick-collector_{version}_{arch}.deb"
    assert (deb.parent / f"tarnwick-collector-dbgsym_{version}_{arch}.deb").exists()

    listing = run("dpkg-deb", "-c", str(deb)).stdout
    files = {line.split()[-1].removeprefix(".") for line in listing.splitlines()}
    assert {"/usr/bin/tarnwick-collector", "/usr/share/man/man8/tarnwick-collector.8.gz",
            "/etc/tarnwick/collector.conf",
            "/usr/share/doc/tarnwick-collector/README.Debian.gz",
            "/usr/share/doc/tarnwick-collector/copyright"} <= files, listing
    assert unit_path(unpacked)
    assert run("dpkg-deb", "-I", str(deb), "conffiles").stdout.split() == [
        "/etc/tarnwick/collector.conf"]
    # Debian's tools found the libraries (and the program has no sanitizer).
    depends = run("dpkg-deb", "-f", str(deb), "Depends").stdout
    for library in ("libsystemd0", "libpq5", "libsqlite3-0"):
        assert library in depends, depends
    assert "libasan" not in run("ldd", str(unpacked / "usr/bin/tarnwick-collector")).stdout

    unit = unit_path(unpacked).read_text()
    for line in ("Type=notify", "DynamicUser=yes", "StateDirectory=tarnwick", "Restart=on-failure",
                 "ExecStart=/usr/bin/tarnwick-collector serve --config /etc/tarnwick/collector.conf",
                 "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
                 "ExecReload=/bin/kill -HUP $MAINPID"):
        assert line in unit.splitlines(), line


def test_the_unit_is_rated_within_the_exposure_bound(unpacked):
    unit = unit_path(unpacked)
    r = run("systemd-analyze", "security", "--offline=yes", str(unit))
    if "--offline" in r.stderr and r.returncode != 0:
        pytest.skip("this systemd-analyze has no --offline: " + r.stderr.strip())
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    print(f"exposure {m[1]} (bound {EXPOSURE_BOUND})")
    assert float(m[1]) <= EXPOSURE_BOUND, r.stdout


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_the_packaged_program_starts_on_the_packaged_configuration(unpacked, tmp_path):
    """Every line of the conffile parses; the addresses and the store, which
    need root and /var/lib, are replaced on the command line."""
    program = unpacked / "usr/bin/tarnwick-collector"
    conf = unpacked / "etc/tarnwick/collector.conf"
    proc = subprocess.Popen([str(program), "serve", "--config", str(conf),
                             "--listen", "127.0.0.1:0", "--db", f"sqlite:{tmp_path}/e.db",
                             "--report-listen", f"127.0.0.1:{free_port()}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        line = proc.stdout.readline()
        while line and "ready on" not in line:
            line = proc.stdout.readline()
        assert "ready on 127.0.0.1:" in line, line
    finally:
        proc.terminate()
        assert proc.wait(30) == 0
