"""Fixtures that run the built launcher under Wine.

The launcher under test is build/windows/e2e/Tarnwick.exe, the build that
sends its statistics to 127.0.0.1 (ports 38490 and 38510). Each test gets a
fresh folder C:\\tw-e2e\\<test> inside a Wine prefix of the suite's own, and a
fresh (absent) application folder LocalAppData\\Vandrel.

    def test_example(e2e):
        launcher = e2e.install_launcher("Pellorin.exe")
        e2e.install_app()                      # the stand-in as Vandrel.exe
        result = e2e.run(launcher, ["a", "b c"], env={"X": "1"})
        assert result.exit_code == 0
        assert result.log == [BANNER, ..., "Success"]
        assert e2e.started(at_least=1)[0]["argv"][1:] == ["a", "b c"]

Launches go through spawn.exe, which starts the launcher with an exact
command line and reports its full 32-bit exit code and how long it ran.
Nothing a started program inherits is a pipe the harness waits on.

The build under test is the shipped 32-bit one where this machine runs 32-bit
programs, else the 64-bit test build of the same sources (scripts/lib/test-arch.sh
decides; TARNWICK_TEST_ARCH=32 or 64 forces it). Wine runs it with the loader
of its bitness. The checks of the executable file itself always look at the
shipped 32-bit build, build/windows.

Settings (environment): TARNWICK_E2E_BUILD, the Windows build folder under
test (default build/windows or build/windows64, as above);
TARNWICK_E2E_WINEPREFIX, the prefix (default <build>/e2e-wineprefix).
"""

from __future__ import annotations

import dataclasses
import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path, PureWindowsPath

import pytest

from pe_checks import pe_bits

ROOT = Path(__file__).resolve().parents[2]


def _test_arch() -> str:
    """"32" or "64": the Windows build under test, as the user asked
    (TARNWICK_TEST_ARCH) or else as this machine can run it."""
    asked = os.environ.get("TARNWICK_TEST_ARCH")
    if asked in ("32", "64"):
        return asked
    probe = subprocess.run(["bash", str(ROOT / "scripts" / "libexec" / "test-arch.sh")],
                           capture_output=True, text=True, check=True)
    return probe.stdout.split()[0]


TEST_ARCH = _test_arch()
_DEFAULT_BUILD = ROOT / "build" / ("windows" if TEST_ARCH == "32" else "windows64")
BUILD = Path(os.environ.get("TARNWICK_E2E_BUILD", _DEFAULT_BUILD)).resolve()
E2E_BIN = BUILD / "e2e"
LAUNCHER_EXE = E2E_BIN / "Tarnwick.exe"  # loopback statistics build
STANDIN_EXE = E2E_BIN / "standin.exe"
SPAWN_EXE = E2E_BIN / "spawn.exe"
PREFIX = Path(os.environ.get("TARNWICK_E2E_WINEPREFIX", BUILD / "e2e-wineprefix")).resolve()
# Bitness of the programs under test, which picks Wine's loader.
WINE_ARCH = str(pe_bits(LAUNCHER_EXE) or TEST_ARCH)

# What ships, whichever build runs: the 32-bit product and its loopback twin.
SHIPPED_BUILD = ROOT / "build" / "windows"
PRODUCT_EXE = SHIPPED_BUILD / "Tarnwick.exe"
SHIPPED_LOOPBACK_EXE = SHIPPED_BUILD / "e2e" / "Tarnwick.exe"

BANNER = "Tarnwick (ver. 4.0.1442.44844)"
LOG_NAME = "Tarnwick.log"
APP_NAME = "Vandrel.exe"
STAT_PORT_STAND0 = 38490
STAT_PORT_STAND1 = 38510

_PROXY_VARS = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy",
               "NO_PROXY", "all_proxy", "ALL_PROXY")
_LOG_LINE = re.compile(r"^Message: \d+-\d+-\d+ \d+:\d+:\d+\.\d+: (.*)$")


def wine_env(extra: dict[str, str] | None = None) -> dict[str, str]:
    """The environment for every Wine process of the suite."""
    env = {k: v for k, v in os.environ.items() if k not in _PROXY_VARS and k != "DISPLAY"}
    env.update(WINEPREFIX=str(PREFIX), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
               TARNWICK_WINEPREFIX=str(PREFIX), TARNWICK_WINE_ARCH=WINE_ARCH)
    if WINE_ARCH == "64":
        # "wine" and "wineboot" through Wine's 64-bit loader.
        wine64 = ROOT / "scripts" / "libexec" / "wine64"
        env["PATH"] = str(wine64) + os.pathsep + env.get("PATH", "")
    if extra:
        env.update(extra)
    return env


def _wine_major() -> int:
    """The major version of the Wine that runs the suite ("wine-10.0 (...)")."""
    out = subprocess.run(["wine", "--version"], env=wine_env(), capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=60).stdout
    match = re.match(r"wine-(\d+)", out.strip())
    return int(match.group(1)) if match else 0


WINE_MAJOR = _wine_major()
# ShellExecuteExW's error for a file that is no program: ERROR_BAD_EXE_FORMAT
# on Windows and Wine 8, ERROR_INVALID_HANDLE on Wine 10 (Debian 13).
NOT_A_PROGRAM_ERROR = 6 if WINE_MAJOR >= 10 else 193


def _prefix_processes() -> list[tuple[int, str]]:
    """(pid, command line) of the Linux processes that run in this prefix."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = (entry / "environ").read_bytes().split(b"\0")
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ")
        except OSError:
            continue
        if ("WINEPREFIX=" + str(PREFIX)).encode() in environ:
            found.append((int(entry.name), cmdline.decode("utf-8", "replace")))
    return found


class Wine:
    """The suite's Wine prefix with a persistent wine server."""

    def __init__(self) -> None:
        self.prefix = PREFIX
        self.drive_c = PREFIX / "drive_c"
        subprocess.run(["bash", "-c", f'. "{ROOT}/scripts/lib/wine-env.sh" && tarnwick_wine_ready'],
                       env=wine_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=300)
        self.local_app_data_win = self._query_local_app_data()
        self.local_app_data = self.to_unix(self.local_app_data_win)

    def _query_local_app_data(self) -> str:
        out = self.drive_c / "tw-e2e-localappdata.txt"
        out.unlink(missing_ok=True)
        self.run(["cmd", "/c", r"echo %LOCALAPPDATA%> C:\tw-e2e-localappdata.txt"])
        text = out.read_text(encoding="ascii", errors="replace").strip()
        out.unlink()
        if not text.upper().startswith("C:\\"):
            raise RuntimeError(f"unexpected LocalAppData under Wine: {text!r}")
        return text

    def run(self, argv: list[str], timeout: float = 120, **kwargs) -> int:
        """Runs `wine argv...`; no output is kept. Returns the Unix exit status."""
        return subprocess.run(["wine", *argv], env=kwargs.pop("env", wine_env()),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout, **kwargs).returncode

    def to_windows(self, path: Path) -> str:
        """C:\\... path of a file below drive_c."""
        rel = Path(path).resolve().relative_to(self.drive_c.resolve())
        return "C:\\" + "\\".join(rel.parts)

    def to_unix(self, win_path: str) -> Path:
        parts = PureWindowsPath(win_path).parts
        if not parts or parts[0].upper() != "C:\\":
            raise ValueError(f"not a C: path: {win_path}")
        return self.drive_c.joinpath(*parts[1:])

    def processes_matching(self, needle: str) -> list[str]:
        """Command lines of the prefix's processes that hold `needle`."""
        return [c for _, c in _prefix_processes() if needle.lower() in c.lower()]

    def kill_matching(self, needle: str) -> None:
        """Ends the prefix's processes whose command line holds `needle`."""
        for pid, cmdline in _prefix_processes():
            if needle.lower() in cmdline.lower():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def stop(self) -> None:
        subprocess.run(["wineserver", "-k"], env=wine_env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


@dataclasses.dataclass
class RunResult:
    exit_code: int | None  # unsigned 32-bit; None when it timed out or did not start
    duration_ms: int | None  # from creation to end, measured inside Wine
    wall_s: float  # around the whole Wine invocation
    timed_out: bool
    start_error: int | None  # CreateProcessW's error when the launcher did not start
    log: list[str]  # the texts of the new log lines (time stamps removed)
    raw_log: bytes  # the whole log file after the run


def quote_args(args: list[str]) -> str:
    """Joins arguments with the standard Windows quoting (CommandLineToArgvW)."""
    return subprocess.list2cmdline(args)


class Layout:
    """One test's folders inside the prefix, and ways to run the launcher there."""

    def __init__(self, wine: Wine, name: str) -> None:
        self.wine = wine
        self.root = wine.drive_c / "tw-e2e" / name
        shutil.rmtree(self.root, ignore_errors=True)
        self.root.mkdir(parents=True)
        self.root_win = wine.to_windows(self.root)
        self.app_dir = wine.local_app_data / "Vandrel"
        self.app_dir_win = wine.local_app_data_win + "\\Vandrel"
        self.app_path = self.app_dir / APP_NAME
        self.record_file = self.root / "standin-record.jsonl"
        shutil.rmtree(self.app_dir, ignore_errors=True)
        self._runs = 0

    # --- files -----------------------------------------------------------

    def install_launcher(self, name: str = "Tarnwick.exe", folder: str = "bin",
                         exe: Path = LAUNCHER_EXE) -> Path:
        """Copies the launcher as root\\folder\\name; returns its Unix path.

        `folder` may hold several levels, separated by "\\" or "/".
        """
        target = self.root.joinpath(*re.split(r"[\\/]", folder), name)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(exe, target)
        return target

    def install_app(self, path: Path | None = None) -> Path:
        """Installs the stand-in as LocalAppData\\Vandrel\\Vandrel.exe, or at `path`."""
        target = Path(path) if path is not None else self.app_path
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(STANDIN_EXE, target)
        return target

    def remove_app(self) -> None:
        shutil.rmtree(self.app_dir, ignore_errors=True)

    def win(self, path: Path) -> str:
        return self.wine.to_windows(path)

    # --- running ---------------------------------------------------------

    def run(self, launcher: Path, args: list[str] | str = (), *, env: dict | None = None,
            timeout: float = 150, app_exit: int = 0, app_sleep_ms: int = 0,
            program_word: str | None = None) -> RunResult:
        """Starts the launcher and waits for it to end.

        `args` is a list (joined with standard quoting) or a string used as
        the raw command-line text after the program word. `program_word` is
        the first word of the command line (default: the quoted Windows path).
        The stand-in it starts records into this layout and ends after
        `app_sleep_ms` with `app_exit`; `env` adds variables for the launcher
        and everything it starts.
        """
        self._runs += 1
        tail = args if isinstance(args, str) else quote_args(list(args))
        launcher_win = self.win(launcher)
        word = program_word if program_word is not None else f'"{launcher_win}"'
        command_line = word + (" " + tail if tail else "")
        request = self.root / f"spawn-{self._runs}.req"
        result_file = self.root / f"spawn-{self._runs}.res"
        request.write_bytes((launcher_win + "\0" + command_line).encode("utf-16-le",
                                                                          "surrogatepass"))
        log_file = launcher.parent / LOG_NAME
        log_before = log_file.read_bytes() if log_file.exists() else b""

        extra = {"TW_STANDIN_RECORD": self.win(self.record_file),
                 "TW_STANDIN_EXIT": str(app_exit), "TW_STANDIN_SLEEP_MS": str(app_sleep_ms)}
        extra.update(env or {})
        started = time.monotonic()
        with open(self.root / f"spawn-{self._runs}.wine.txt", "wb") as wine_output:
            subprocess.run(["wine", str(SPAWN_EXE), self.win(request), self.win(result_file),
                            str(int(timeout * 1000))],
                           env=wine_env(extra), cwd=self.root, stdin=subprocess.DEVNULL,
                           stdout=wine_output, stderr=wine_output, timeout=timeout + 60)
        wall = time.monotonic() - started

        words = result_file.read_text(encoding="ascii").split() if result_file.exists() else []
        exit_code = duration = start_error = None
        timed_out = False
        if words[:1] == ["exit"]:
            exit_code, duration = int(words[1]), int(words[2])
        elif words[:1] == ["timeout"]:
            timed_out, duration = True, int(words[1])
        elif words[:1] == ["error"]:
            start_error = int(words[1])
        else:
            raise RuntimeError(f"spawn.exe gave no result: {words!r}")

        raw_log = log_file.read_bytes() if log_file.exists() else b""
        new = raw_log[len(log_before):] if raw_log.startswith(log_before) else raw_log
        return RunResult(exit_code, duration, wall, timed_out, start_error, parse_log(new),
                         raw_log)

    # --- what the stand-in saw -------------------------------------------

    def records(self) -> list[dict]:
        """Every line the stand-in wrote for this test, in order."""
        if not self.record_file.exists():
            return []
        lines = self.record_file.read_text(encoding="ascii").splitlines()
        return [json.loads(line) for line in lines if line.strip()]

    def started(self, at_least: int = 0, timeout: float = 20) -> list[dict]:
        """The stand-in's "start" records: exe, command_line, argv, pid.

        A launcher ends without waiting for the stand-in to get going, which
        can take a while on a busy machine: with `at_least`, waits up to
        `timeout` seconds for that many records.
        """
        deadline = time.monotonic() + timeout
        while True:
            found = [r for r in self.records() if r["event"] == "start"]
            if len(found) >= at_least or time.monotonic() >= deadline:
                return found
            time.sleep(0.1)

    def wait_for_exit_record(self, pid: int, timeout: float = 20) -> dict | None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for r in self.records():
                if r["event"] == "exit" and r["pid"] == pid:
                    return r
            time.sleep(0.1)
        return None

    def log_lines(self, launcher: Path) -> list[str]:
        """The texts of every line in the log beside `launcher`."""
        log_file = launcher.parent / LOG_NAME
        return parse_log(log_file.read_bytes()) if log_file.exists() else []

    def cleanup(self) -> None:
        # Stand-ins still waiting, and anything the shell opened for this test.
        self.wine.kill_matching(self.root_win)
        self.wine.kill_matching(self.app_dir_win)
        shutil.rmtree(self.app_dir, ignore_errors=True)


def parse_log(data: bytes) -> list[str]:
    """Log lines (ANSI code page 1252 under Wine) without their time stamps.

    A line that does not have the log's form is kept whole, so that a test
    comparing lists sees it.
    """
    texts = []
    for line in data.decode("cp1252", "replace").split("\r\n"):
        if not line:
            continue
        m = _LOG_LINE.match(line)
        texts.append(m.group(1) if m else line)
    return texts


@pytest.fixture(scope="session")
def wine() -> Wine:
    for needed in (LAUNCHER_EXE, STANDIN_EXE, SPAWN_EXE):
        if not needed.exists():
            pytest.fail(f"{needed} is missing: build {BUILD.name} first")
    w = Wine()
    yield w
    w.stop()


@pytest.fixture
def e2e(wine: Wine, request) -> Layout:
    name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.name)[:80]
    layout = Layout(wine, name)
    yield layout
    layout.cleanup()
