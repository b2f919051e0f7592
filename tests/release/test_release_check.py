"""scripts/libexec/release_check.py on small folders made here: the build
record's grammar, SHA256SUMS, the folder listing, escaping, and the facts the
release scripts read back. The signature's inspection, which needs a signed
build, is test_release.py's.
"""

from __future__ import annotations

import hashlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PROGRAM = ROOT / "scripts" / "libexec" / "release_check.py"
sys.path.insert(0, str(PROGRAM.parent))

import release_check as rc  # noqa: E402
from release_check import Kind, Status  # noqa: E402

COMMIT = "0123456789" * 4
TOOLCHAIN = {field: f"{field} 1.0" for field in rc.TOOLCHAIN_FIELDS}
SETTINGS = {"Source-Commit": COMMIT, "SOURCE_DATE_EPOCH": "1700000000",
            "CMAKE_BUILD_TYPE": "MinSizeRel", "TARNWICK_STAT_HOST_STAND0": "stats.example.com:8443",
            "TARNWICK_STAT_HOST_STAND1": "stat-stand1.tarnwick.invalid"}


def write_sums(folder: Path) -> None:
    names = sorted(p.name for p in folder.iterdir() if p.name != "SHA256SUMS")
    (folder / "SHA256SUMS").write_text("".join(
        f"{hashlib.sha256((folder / n).read_bytes()).hexdigest()}  {n}\n" for n in names))


def make_release(folder: Path, signed: bool = False) -> Path:
    """An unsigned release (or a signed one, whose "signature" is not one)
    whose record and sums hold."""
    folder.mkdir()
    (folder / "Tarnwick.exe").write_bytes(b"MZ\x90\0 the unsigned exe")
    if signed:
        (folder / "Tarnwick-signed.exe").write_bytes(b"MZ\x90\0 the signed exe")
    (folder / "Tarnwick.buildinfo").write_text(rc.make_record(folder, SETTINGS, TOOLCHAIN))
    write_sums(folder)
    return folder


def release_of(folder: Path) -> rc.Release:
    return rc.Release(os.fsencode(folder), folder.parent / "scratch")


def good_record() -> bytes:
    values = {"Format": "1.0", "Source": "Tarnwick", "Source-Tree": "clean", **SETTINGS,
              **TOOLCHAIN, "Unsigned-SHA256": "a" * 64}
    return rc.record_text(values).encode()


# --- the record ------------------------------------------------------------------------


def test_a_made_record_holds_and_its_facts_are_what_the_scripts_go_on_with(tmp_path):
    release = release_of(make_release(tmp_path / "release"))
    outcome = rc.check_release(release, here=TOOLCHAIN)

    assert [(line.check, line.status) for line in outcome.lines] == [
        ("sums", Status.OK), ("record", Status.OK), ("signature", Status.SKIPPED),
        ("unsigned", Status.SKIPPED), ("toolchain", Status.OK)]
    assert str(outcome.lines[0]) == \
        "sums: ok: Tarnwick.buildinfo Tarnwick.exe match SHA256SUMS"
    assert outcome.record == rc.Record(
        COMMIT, 1700000000, "MinSizeRel", "stats.example.com:8443",
        "stat-stand1.tarnwick.invalid", TOOLCHAIN,
        hashlib.sha256(b"MZ\x90\0 the unsigned exe").hexdigest(), None)
    assert outcome.facts() == (
        f"failed \ncommit {COMMIT}\nepoch 1700000000\nbuild-type MinSizeRel\n"
        "host0 stats.example.com:8443\nhost1 stat-stand1.tarnwick.invalid\nsigner \n"
        "toolchain-differences \nend\n")


def line_replaced(old: bytes, new: bytes):
    return lambda record: record.replace(old, new)


def line_added(line: bytes):
    return lambda record: record + line


# id, change to a good record, the problems found (in line order, then the
# fields missing)
RECORD_CASES = [
    ("as-written", lambda r: r, []),
    ("no-last-newline", lambda r: r.rstrip(b"\n"), []),
    ("key-spaced", line_added(b"Source-Commit : " + COMMIT.encode() + b"\n"),
     [f"line 19 is not 'Key: value': 'Source-Commit : {COMMIT}'"]),
    ("empty-line", line_added(b"\n"), ["line 19 is not 'Key: value': ''"]),
    ("field-twice-and-thrice", line_added(b"CMAKE_BUILD_TYPE: Debug\n" * 2),
     ["CMAKE_BUILD_TYPE is given twice"]),
    ("field-unknown", line_added(b"Built-By: someone\n"),
     ["line 19 has an unknown field: 'Built-By: someone'"]),
    ("field-missing", line_replaced(b"CMAKE_BUILD_TYPE: MinSizeRel\n", b""),
     ["no CMAKE_BUILD_TYPE field"]),
    ("escape-sequence", line_replaced(b"OS: OS 1.0", b"OS: Debian\x1b[2K\rverdict: VERIFIED"),
     ["line 9 holds characters that are not printable: 'OS: Debian\x1b[2K\rverdict: VERIFIED'"]),
    # read(1) drops NUL bytes unseen; here a NUL is a byte like any other.
    ("nul-in-value", line_replaced(b"Source: Tarnwick", b"Source: Tarn\0wick"),
     ["line 2 holds characters that are not printable: 'Source: Tarn\0wick'"]),
    ("crlf-line", line_replaced(b"Source-Tree: clean\n", b"Source-Tree: clean\r\n"),
     ["line 4 holds characters that are not printable: 'Source-Tree: clean\r'"]),
    ("non-ascii-key", line_added(b"Comp\xc3\xaeler: x\n"),
     ["line 19 holds characters that are not printable: 'Comp\xc3\xaeler: x'"]),
    ("line-too-long", line_added(b"OS: " + b"x" * 997 + b"\n"),
     ["line 19 is longer than 1000 characters"]),
    ("epoch-20-digits", line_replaced(b"1700000000", b"9" * 20),
     ["SOURCE_DATE_EPOCH is not valid: '99999999999999999999'"]),
    ("epoch-leading-zero", line_replaced(b"1700000000", b"01700000000"),
     ["SOURCE_DATE_EPOCH is not valid: '01700000000'"]),
    ("epoch-after-9999", line_replaced(b"1700000000", str(rc.MAX_EPOCH + 1).encode()),
     ["SOURCE_DATE_EPOCH is after the year 9999: '253402300800'"]),
    ("epoch-end-of-9999", line_replaced(b"1700000000", str(rc.MAX_EPOCH).encode()), []),
    ("format-unknown", line_replaced(b"Format: 1.0", b"Format: 2.0"),
     ["Format is not valid: '2.0'"]),
    ("build-type-unknown", line_replaced(b"MinSizeRel", b"Release|Debug"),
     ["CMAKE_BUILD_TYPE is not valid: 'Release|Debug'"]),
    ("host-with-a-path", line_replaced(b"stats.example.com:8443", b"stats.example.com/x"),
     ["TARNWICK_STAT_HOST_STAND0 is not valid: 'stats.example.com/x'"]),
    ("hash-upper-case", line_replaced(b"a" * 64, b"A" * 64),
     ["Unsigned-SHA256 is not valid: '" + "A" * 64 + "'"]),
]


@pytest.mark.parametrize("change,problems", [pytest.param(*c[1:], id=c[0]) for c in RECORD_CASES])
def test_record_grammar(change, problems):
    text = rc.parse_record(change(good_record()))
    assert text.problems == problems
    if not problems:
        assert rc.Record.of(text.values).toolchain == TOOLCHAIN


# id, change to the release folder, the record line's findings
RECORD_FOLDER_CASES = [
    ("exe-edited", lambda f: (f / "Tarnwick.exe").write_bytes(b"MZ edited"),
     "Unsigned-SHA256 is not the SHA-256 of Tarnwick.exe"),
    ("exe-missing", lambda f: (f / "Tarnwick.exe").unlink(), "Tarnwick.exe is missing"),
    ("signed-exe-unrecorded", lambda f: (f / "Tarnwick-signed.exe").write_bytes(b"MZ"),
     "no Signed-SHA256 field, yet Tarnwick-signed.exe is there"),
    ("signed-recorded-missing", lambda f: (f / "Tarnwick.buildinfo").write_text(
        (f / "Tarnwick.buildinfo").read_text() + "Signed-SHA256: " + "b" * 64 + "\n"),
     "Signed-SHA256 is recorded but Tarnwick-signed.exe is missing"),
    ("record-a-link", lambda f: ((f / "Tarnwick.buildinfo").rename(f.parent / "elsewhere"),
                                 (f / "Tarnwick.buildinfo").symlink_to(f.parent / "elsewhere")),
     "no Tarnwick.buildinfo file in the release"),
    ("record-too-large", lambda f: (f / "Tarnwick.buildinfo").write_bytes(b"\n" * 65537),
     "Tarnwick.buildinfo is larger than 65536 bytes"),
]


@pytest.mark.parametrize("change,finding",
                         [pytest.param(*c[1:], id=c[0]) for c in RECORD_FOLDER_CASES])
def test_record_against_the_exes_beside_it(tmp_path, change, finding):
    folder = make_release(tmp_path / "release")
    change(folder)
    line, record = rc.check_record(release_of(folder))
    assert (line.status, line.detail, record) == (Status.FAIL, finding, None)


def test_record_writer_refuses_what_the_grammar_refuses(tmp_path):
    folder = make_release(tmp_path / "release")
    with pytest.raises(ValueError, match="TARNWICK_STAT_HOST_STAND1 is not valid: ''"):
        rc.make_record(folder, {**SETTINGS, "TARNWICK_STAT_HOST_STAND1": ""}, TOOLCHAIN)
    with pytest.raises(ValueError, match="OS holds characters that are not printable"):
        rc.make_record(folder, SETTINGS, {**TOOLCHAIN, "OS": "Debian\n"})
    with pytest.raises(ValueError, match="the toolchain record has no CMake field"):
        rc.make_record(folder, SETTINGS, {k: v for k, v in TOOLCHAIN.items() if k != "CMake"})


# --- SHA256SUMS and the folder ---------------------------------------------------------

HASH = "c" * 64

# id, SHA256SUMS, names listed, problems
SUMS_CASES = [
    ("text-and-binary-mode", f"{HASH}  a.exe\n{HASH} *b.exe", ["a.exe", "b.exe"], []),
    ("listed-twice", f"{HASH}  a.exe\n{HASH}  a.exe\n", ["a.exe"], ["a.exe is listed twice"]),
    *((name, f"{HASH}  {name}\n", [],
       [f"a line is not a SHA-256 and a file name of the release: '{HASH}  {name}'"])
      for name in ("../x", "SHA256SUMS", ".", "..", "a b", "sub/a.exe", "a\0b")),
    ("upper-case-hash", f"{HASH.upper()}  a.exe\n", [],
     [f"a line is not a SHA-256 and a file name of the release: '{HASH.upper()}  a.exe'"]),
    ("crlf", f"{HASH}  a.exe\r\n", [],
     [f"a line is not a SHA-256 and a file name of the release: '{HASH}  a.exe\r'"]),
    ("empty-line", "\n", [], ["a line is not a SHA-256 and a file name of the release: ''"]),
    ("long-line-cut", "x" * 2000, [],
     ["a line is not a SHA-256 and a file name of the release: '" + "x" * 1000 + "'"]),
]


@pytest.mark.parametrize("text,listed,problems",
                         [pytest.param(*c[1:], id=c[0]) for c in SUMS_CASES])
def test_sums_grammar(text, listed, problems):
    sums = rc.parse_sums(text.encode("latin-1"))
    assert (list(sums.listed), sums.problems) == (listed, problems)


def fifo(path: Path) -> None:
    os.mkfifo(path)


# id, change to the release folder, the sums line's findings
SUMS_FOLDER_CASES = [
    ("hidden-file", lambda f: (f / "..hidden").write_text("x"), ["..hidden is not listed"]),
    ("folder", lambda f: (f / "...").mkdir(), ["... is a folder, not a regular file"]),
    ("link", lambda f: (f / "x.exe").symlink_to("Tarnwick.exe"),
     ["x.exe is a symbolic link, not a regular file"]),
    ("fifo", lambda f: fifo(f / "pipe"), ["pipe is something else, not a regular file"]),
    ("odd-name", lambda f: (f / "a\nb\x1b").write_text("x"), ["a\nb\x1b is not listed"]),
    ("listed-but-missing", lambda f: (f / "Tarnwick.buildinfo").unlink(),
     ["Tarnwick.buildinfo is listed but missing"]),
    ("exe-missing-and-unlisted", lambda f: ((f / "Tarnwick.exe").unlink(), write_sums(f)),
     ["Tarnwick.exe is missing"]),
    ("sum-edited", lambda f: (f / "Tarnwick.exe").write_bytes(b"MZ edited"),
     ["Tarnwick.exe does not have the SHA-256 listed for it"]),
    ("sums-too-large", lambda f: (f / "SHA256SUMS").write_bytes(b"\n" * 65537),
     ["SHA256SUMS is larger than 65536 bytes"]),
    ("sums-a-link", lambda f: ((f / "SHA256SUMS").rename(f.parent / "sums"),
                               (f / "SHA256SUMS").symlink_to(f.parent / "sums")),
     ["no SHA256SUMS file in the release"]),
]


@pytest.mark.parametrize("change,problems",
                         [pytest.param(*c[1:], id=c[0]) for c in SUMS_FOLDER_CASES])
def test_sums_against_the_folder(tmp_path, change, problems):
    folder = make_release(tmp_path / "release")
    change(folder)
    line = rc.check_sums(release_of(folder))
    assert (line.status, line.detail.split("; ")) == (Status.FAIL, problems)


def test_folder_entries_are_their_own_type(tmp_path):
    folder = make_release(tmp_path / "release")
    (folder / "dangling").symlink_to(tmp_path / "absent")
    (folder / "to-folder").symlink_to(tmp_path)
    assert rc.entries(os.fsencode(folder)) == {
        "SHA256SUMS": Kind.FILE, "Tarnwick.buildinfo": Kind.FILE, "Tarnwick.exe": Kind.FILE,
        "dangling": Kind.LINK, "to-folder": Kind.LINK}


# --- what is printed -------------------------------------------------------------------


@pytest.mark.parametrize("text,shown", [
    ("plain text ~!", "plain text ~!"),
    ("back\\slash", "back\\\\slash"),
    ("\x1b[2K\r\n\t\0\x7f", "\\x1b[2K\\x0d\\x0a\\x09\\x00\\x7f"),
    ("\xc3\xa9", "\\xc3\\xa9"),  # bytes of UTF-8 "é", one character each
    ("\u00e9\u20ac", "\\xe9\\xe2\\x82\\xac"),
])
def test_escape(text, shown):
    assert rc.escape(text) == shown


def test_a_report_line_is_printable_whatever_it_quotes():
    line = rc.Line("record", Status.FAIL, "'OS: \x1b]0;title\x07\r\n'")
    assert str(line) == "record: FAIL: 'OS: \\x1b]0;title\\x07\\x0d\\x0a'"


@pytest.mark.parametrize("text,fingerprint", [
    ("AB:" * 31 + "AB", "ab" * 32),
    ("sha256 Fingerprint=" + "Ab:" * 31 + "Ab", "ab" * 32),
    ("SHA256 Fingerprint=" + "0" * 64, "0" * 64),
    ("SHA-256 Fingerprint=" + "0" * 64, "0" * 64),
    ("0" * 63, None),
    ("0" * 65, None),
    ("g" * 64, None),
    ("sha1 Fingerprint=" + "0" * 64, None),
    ("0" * 64 + "\n", None),
])
def test_signer_fingerprint(text, fingerprint):
    assert rc.signer_fingerprint(text) == fingerprint


def test_colon_hex_and_signing_time():
    assert rc.colon_hex("0a1b" * 16) == ("0A:1B:" * 16)[:-1]
    assert rc.signing_time(1700000000) == "Nov 14 22:13:20 2023 GMT"
    assert rc.signing_time(0) == "Jan  1 00:00:00 1970 GMT"
    assert rc.signing_time(rc.MAX_EPOCH) == "Dec 31 23:59:59 9999 GMT"


@pytest.mark.parametrize("a,b,difference", [
    (b"same", b"same", None),
    (b"", b"", None),
    (b"abcd", b"abXd", "first at byte 3"),
    (b"x" * 70000 + b"a", b"x" * 70000 + b"b", "first at byte 70001"),
    (b"abc", b"abcdef", "in length (3 and 6 bytes)"),
])
def test_first_difference(tmp_path, a, b, difference):
    (tmp_path / "a").write_bytes(a)
    (tmp_path / "b").write_bytes(b)
    assert rc.first_difference(tmp_path / "a", tmp_path / "b") == difference


def test_toolchain_note_names_each_difference(tmp_path):
    release = release_of(make_release(tmp_path / "release"))
    here = {**TOOLCHAIN, "Compiler": "Compiler 2.0"}
    del here["CMake"]
    outcome = rc.check_release(release, here=here)
    assert outcome.lines[-1] == rc.Line(
        "toolchain", Status.NOTE, "this machine's toolchain differs from the recorded one, so "
        "a rebuild here may differ from the release for that reason alone: Compiler: recorded "
        "'Compiler 1.0', here 'Compiler 2.0'; CMake: recorded 'CMake 1.0', here '(not known)'")
    assert outcome.toolchain_differences == ["Compiler", "CMake"]


# --- the program and the scripts' side ---------------------------------------------------


def test_check_prints_the_lines_and_the_facts_that_read_facts_reads(tmp_path):
    folder = make_release(tmp_path / "release")
    (folder / "Tarnwick.buildinfo").write_bytes(
        (folder / "Tarnwick.buildinfo").read_bytes() + b"OS: \x1b[2K\n")
    toolchain = tmp_path / "toolchain"
    toolchain.write_text(rc.record_text(TOOLCHAIN))
    facts = tmp_path / "facts"
    result = subprocess.run(
        [PROGRAM, "check", "--scratch", tmp_path / "scratch", "--facts", facts,
         "--toolchain", toolchain, "--", folder], capture_output=True, text=True)
    assert result.returncode == 1, result.stderr
    assert result.stdout.splitlines() == [
        "sums: FAIL: Tarnwick.buildinfo does not have the SHA-256 listed for it",
        "record: FAIL: OS is given twice",
        "signature: skipped: the release holds no Tarnwick-signed.exe",
        "unsigned: skipped: the release holds no Tarnwick-signed.exe",
        "toolchain: skipped: a check above failed"]

    script = (f'. "{ROOT}/scripts/lib/release-common.sh"; read_facts "$1" || exit 9; '
              'printf "%s|" "${#failed[@]}" "${failed[*]}" "$record_commit" "$signer_trust"')
    shell = subprocess.run(["bash", "-c", script, "bash", facts], capture_output=True, text=True)
    assert shell.stdout == "2|sums record|||"
    facts.write_text(facts.read_text().replace("end\n", ""))
    assert subprocess.run(["bash", "-c", script, "bash", facts]).returncode == 9


def test_read_facts_of_a_release_that_holds(tmp_path):
    facts = tmp_path / "facts"
    outcome = rc.Outcome(record=rc.Record.of(rc.parse_record(good_record()).values),
                         trust=rc.Trust.NOT_PINNED, toolchain_differences=["OS", "CMake"])
    facts.write_text(outcome.facts())
    script = (f'. "{ROOT}/scripts/lib/release-common.sh"; read_facts "$1" || exit 9; '
              'printf "%s|" "${#failed[@]}" "$record_commit" "$record_epoch" '
              '"$record_build_type" "$record_host0" "$signer_trust" "${toolchain_differences[1]}"')
    shell = subprocess.run(["bash", "-c", script, "bash", facts], capture_output=True, text=True)
    assert shell.stdout == (f"0|{COMMIT}|1700000000|MinSizeRel|stats.example.com:8443|"
                            "not pinned|CMake|")


@pytest.mark.parametrize("argv,status,output", [
    (["escape", b"a\\\xff\x01"], 0, "a\\\\\\xff\\x01\n"),
    (["fingerprint", "AB:" * 31 + "AB"], 0, "ab" * 32 + "\n"),
    (["fingerprint", "nope"], 1, ""),
    (["value", "SOURCE_DATE_EPOCH", "yesterday"], 1,
     "SOURCE_DATE_EPOCH is not valid: 'yesterday'\n"),
    (["value", "SOURCE_DATE_EPOCH", "1700000000"], 0, ""),
    (["value", "CMAKE_BUILD_TYPE", b"Release\x1b"], 1,
     "CMAKE_BUILD_TYPE holds characters that are not printable: 'Release\\x1b'\n"),
])
def test_small_commands(argv, status, output):
    result = subprocess.run([PROGRAM, *argv], capture_output=True)
    assert (result.returncode, result.stdout.decode()) == (status, output)
