"""The built launcher under Wine: how it finds, starts and reports the application."""

from __future__ import annotations

import subprocess

import pytest

from conftest import (APP_NAME, BANNER, NOT_A_PROGRAM_ERROR, PRODUCT_EXE, SHIPPED_LOOPBACK_EXE,
                      SPAWN_EXE, Layout)
from pe_checks import (check_manifest_and_version_resource,
                       check_windowless_pe32_importing_known_dlls)

OLD_APP_DIR = r"Program Files (x86)\Old App"


def beside(e2e: Layout, launcher) -> str:
    return e2e.win(launcher.parent / APP_NAME)


# --- Outcomes -----------------------------------------------------------------
#
# Each row: launcher name, what is installed, the log lines after the banner
# (with {app} = LocalAppData\Vandrel\Vandrel.exe, {beside} = Vandrel.exe in
# the launcher's folder), the exit code and where the stand-in ran.

ROWS = [
    # name, setup, expected log after the banner, exit code, stand-in started at
    ("Tarnwick.exe", "app", ["{app} ", "Success"], 0, "app"),
    ("Pellorin.exe", "app", ["{app} ", "Success"], 0, "app"),
    ("PELLORIN.EXE", "app", ["{app} ", "Success"], 0, "app"),
    ("Vandrel.exe", "app", ["{app} ", "Success"], 0, "app"),
    ("Vandrel.exe", "none", ["{app} not exists"], 0, None),
    ("vandrel.EXE", "none", ["{app} not exists"], 0, None),
    ("Tarnwick.exe", "beside", ["{beside} ", "Success"], 0, "beside"),
    ("Pellorin.exe", "beside", ["{beside} ", "Success"], 0, "beside"),
    ("Pellorin.exe", "none",
     ["{beside} ", "UnicodeExec ExitCode=0", "ShellExecute ExitCode=2"], 2, None),
    ("Other Name.exe", "beside-not-a-program",
     ["{beside} ", "UnicodeExec ExitCode=0", f"ShellExecute ExitCode={NOT_A_PROGRAM_ERROR}"],
     NOT_A_PROGRAM_ERROR, None),
]


@pytest.mark.parametrize("folder", ["bin", OLD_APP_DIR])
@pytest.mark.parametrize("name,setup,expected,exit_code,ran_at", ROWS)
def test_outcome(e2e, folder, name, setup, expected, exit_code, ran_at):
    launcher = e2e.install_launcher(name, folder)
    if setup == "app":
        e2e.install_app()
    elif setup == "beside":
        e2e.install_app(launcher.parent / APP_NAME)
    elif setup == "beside-not-a-program":
        (launcher.parent / APP_NAME).write_text("not a program\r\n")

    result = e2e.run(launcher)

    paths = {"app": e2e.win(e2e.app_path), "beside": beside(e2e, launcher)}
    assert result.log == [BANNER] + [line.format(**paths) for line in expected]
    assert result.exit_code == exit_code
    started = e2e.started(at_least=0 if ran_at is None else 1)
    if ran_at is None:
        assert started == []
    else:
        assert [s["exe"] for s in started] == [paths[ran_at]]
        assert started[0]["argv"][1:] == []
        assert started[0]["command_line"] == f'"{paths[ran_at]}"'


def test_missing_under_own_name_starts_nothing_even_with_an_application_beside(e2e):
    # Run as Vandrel.exe the launcher is itself the file beside it: no fallback.
    launcher = e2e.install_launcher("Vandrel.exe")
    result = e2e.run(launcher, ["a"])
    assert result.log == [BANNER, e2e.win(e2e.app_path) + " not exists"]
    assert result.exit_code == 0
    assert e2e.started() == []


def test_own_name_comes_from_the_module_not_the_command_line(e2e):
    launcher = e2e.install_launcher("Vandrel.exe")
    result = e2e.run(launcher, program_word=r"C:\elsewhere\Tarnwick.exe")
    assert result.log == [BANNER, e2e.win(e2e.app_path) + " not exists"]
    assert result.exit_code == 0


def test_shell_opens_what_the_runner_cannot_start(e2e, wine):
    # A folder named Vandrel.exe beside the launcher: CreateProcessW refuses
    # it, the shell opens it (in Wine's explorer).
    launcher = e2e.install_launcher("Tarnwick.exe", OLD_APP_DIR)
    target = launcher.parent / APP_NAME
    target.mkdir()
    result = e2e.run(launcher, ["a"])
    assert result.log == [BANNER, beside(e2e, launcher) + " a", "UnicodeExec ExitCode=0",
                          "Success"]
    assert result.exit_code == 0
    assert wine.processes_matching(beside(e2e, launcher)), "the shell opened nothing"


def test_short_name_start_still_sees_the_long_names(e2e):
    launcher = e2e.install_launcher("Pellorin Launcher.exe", "Long Folder Name")
    e2e.install_app(launcher.parent / APP_NAME)
    short = _short_path(e2e, launcher)
    if short is None or short.lower() == e2e.win(launcher).lower():
        pytest.skip("no 8.3 name available in this prefix")
    result = e2e.run(launcher, program_word=f'"{short}"')
    assert result.log[1] == beside(e2e, launcher) + " "
    assert result.exit_code == 0


def _short_path(e2e, launcher):
    out = e2e.root / "short.txt"
    e2e.wine.run([str(SPAWN_EXE), "--short", e2e.win(launcher), e2e.win(out)])
    return out.read_bytes().decode("utf-16-le") if out.exists() else None


# --- Arguments ------------------------------------------------------------------

# Raw command-line text after the program word; what the application's
# CommandLineToArgvW gets (after its own path); the forwarded text as logged.
ARGUMENTS = [
    ("", [], ""),
    ("a b", ["a", "b"], "a b"),
    ("a  \t\t  b", ["a", "b"], "a b"),
    ('"b c"', ["b c"], '"b c"'),
    ('"x\ty"', ["x\ty"], '"x\ty"'),
    ('x"y z"w', ["xy zw"], '"xy zw"'),
    ('a "" b', ["a", "b"], "a b"),
    ('"" "" a', ["a"], "a"),
    ('"C:\\dir\\" z', ["C:\\dir\\", "z"], "C:\\dir\\ z"),
    ('"C:\\my dir\\" z', ["C:\\my dir\\", "z"], '"C:\\my dir\\\\" z'),
    ('a\\"b c"', ["a\\b c"], '"a\\b c"'),
    ('"open ended', ["open ended"], '"open ended"'),
    ('a "', ["a"], "a"),
    ("-flag=1 /x --y", ["-flag=1", "/x", "--y"], "-flag=1 /x --y"),
]


@pytest.mark.parametrize("tail,argv,logged", ARGUMENTS,
                         ids=[f"args{i}" for i in range(len(ARGUMENTS))])
def test_arguments_reach_the_application(e2e, tail, argv, logged):
    launcher = e2e.install_launcher("Pellorin.exe")
    e2e.install_app()
    result = e2e.run(launcher, tail)
    app = e2e.win(e2e.app_path)
    assert result.log == [BANNER, f"{app} {logged}", "Success"]
    assert result.exit_code == 0
    (started,) = e2e.started(at_least=1)
    assert started["argv"][1:] == argv
    assert started["command_line"] == f'"{app}"' + (f" {logged}" if logged else "")


def test_non_ascii_arguments_arrive_unchanged(e2e):
    launcher = e2e.install_launcher("Tarnwick.exe")
    e2e.install_app()
    args = ["\u00e9t\u00e9", "\u65e5\u672c \u8a9e", "\U0001f600", "\u0416\u0436"]
    result = e2e.run(launcher, args)
    assert result.exit_code == 0
    (started,) = e2e.started(at_least=1)
    assert started["argv"][1:] == args
    # The log holds the line in the ANSI code page: what it can show, it shows.
    assert result.log[1].startswith(e2e.win(e2e.app_path) + " \u00e9t\u00e9 ")
    assert result.log[2] == "Success"


def test_long_command_line(e2e):
    launcher = e2e.install_launcher("Tarnwick.exe")
    e2e.install_app()
    # Words, some with a space inside (forwarded in quotes), padded to 28,000.
    args = [f"w{i:05d}" if i % 7 else f"w {i:05d}" for i in range(3500)]
    args.append("z" * (28000 - len(subprocess.list2cmdline(args)) - 1))
    tail = subprocess.list2cmdline(args)
    assert len(tail) == 28000
    result = e2e.run(launcher, tail)
    assert result.exit_code == 0
    assert result.log == [BANNER, f"{e2e.win(e2e.app_path)} {tail}", "Success"]
    (started,) = e2e.started(at_least=1)
    assert started["argv"][1:] == args


@pytest.mark.parametrize("tail", [
    "\x01\x02\x1f a \x7f",
    '"""""""',
    '\\\\\\"',
    "\ud800 x \udfff",
    "%PATH% ^& | < > ;",
], ids=["controls", "quotes-only", "backslash-quote", "lone-surrogates", "shell-characters"])
def test_odd_command_lines_start_the_application_once(e2e, tail):
    launcher = e2e.install_launcher("Tarnwick.exe")
    e2e.install_app()
    result = e2e.run(launcher, tail, timeout=60)
    assert not result.timed_out
    assert result.exit_code == 0
    assert result.log[0] == BANNER and result.log[-1] == "Success"
    assert len(e2e.started(at_least=1)) == 1


# --- The application's own life -----------------------------------------------------


def test_application_that_keeps_running_is_left_running(e2e):
    launcher = e2e.install_launcher("Tarnwick.exe")
    e2e.install_app()
    # Long enough for a launcher run on an emulated CPU to end well before it.
    app_sleep_ms = 20000
    result = e2e.run(launcher, ["x"], app_sleep_ms=app_sleep_ms)
    assert result.exit_code == 0
    assert result.log[-1] == "Success"
    # The runner waits its 500 ms and returns without waiting for the end.
    assert 450 <= result.duration_ms < app_sleep_ms
    (started,) = e2e.started(at_least=1)
    assert [r for r in e2e.records() if r["event"] == "exit"] == []
    assert e2e.wait_for_exit_record(started["pid"], timeout=60) is not None


def test_application_that_ends_at_once_with_a_code_is_a_success(e2e):
    launcher = e2e.install_launcher("Tarnwick.exe")
    e2e.install_app()
    result = e2e.run(launcher, app_exit=7)
    assert result.exit_code == 0
    assert result.log == [BANNER, e2e.win(e2e.app_path) + " ", "Success"]
    (started,) = e2e.started(at_least=1)
    assert e2e.wait_for_exit_record(started["pid"])["code"] == 7


def test_log_lines_are_appended_run_after_run(e2e):
    launcher = e2e.install_launcher("Tarnwick.exe")
    e2e.install_app()
    e2e.run(launcher, ["one"])
    e2e.remove_app()
    e2e.run(launcher, ["two"])
    lines = e2e.log_lines(launcher)
    assert lines[0] == BANNER and lines[3] == BANNER
    assert lines[1].endswith(" one") and lines[4] == beside(e2e, launcher) + " two"
    assert len(lines) == 3 + 4


# --- The executable itself ------------------------------------------------------------


@pytest.mark.parametrize("exe", [PRODUCT_EXE, SHIPPED_LOOPBACK_EXE], ids=["product", "loopback"])
def test_executable_is_a_windowless_pe32_importing_only_known_dlls(exe):
    check_windowless_pe32_importing_known_dlls(exe)


def test_manifest_and_version_resource():
    check_manifest_and_version_resource(PRODUCT_EXE)
