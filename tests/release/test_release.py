"""scripts/release.sh and scripts/verify-release.sh.

A release is made once per session, signed with a throwaway vendor key that
a throwaway certificate authority issued, from a clone of this checkout (its
uncommitted changes committed in the clone, so the scripts under test are the
work tree's own). Tampered copies of it are checked; each tampering fails the
check it should before the rebuild, except in the tests that rebuild (half a
minute to two minutes each).
"""

from __future__ import annotations

import dataclasses
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from interrupts import default_interrupts  # noqa: E402
from pe_checks import (checksum_field_offset, pe_bits, pe_checksum, pe_header_offset,  # noqa: E402
                       sections)
from signing_key import (Authority, VendorKey, make_authority, make_vendor_key,  # noqa: E402
                         missing_signing_tools)

SIGNER = "Tarnwick Release Test Vendor"
HOST0 = "stats.example.com:8443"  # the vendor's stand-0 host; stand 1 keeps its default
DEFAULT_HOST1 = "stat-stand1.tarnwick.invalid"
EXES = ("Tarnwick.exe", "Tarnwick-signed.exe")
CHECKS = ("sums", "record", "signature", "unsigned", "toolchain", "rebuild")


def run(argv: list, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=900, **kwargs)


def git(repo: Path, *args: str) -> str:
    result = run(["git", "-C", repo, *args])
    assert result.returncode == 0, result.stderr
    return result.stdout


def clone(source: Path, target: Path) -> Path:
    result = run(["git", "clone", "-q", source, target])
    assert result.returncode == 0, result.stderr
    return target


def commit_all(repo: Path, message: str) -> None:
    git(repo, "add", "-A")
    if git(repo, "status", "--porcelain"):
        git(repo, "-c", "user.name=Release Test", "-c", "user.email=release-test@invalid",
            "commit", "-q", "-m", message)


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def read_record(folder: Path) -> dict[str, str]:
    lines = (folder / "Tarnwick.buildinfo").read_text().splitlines()
    return dict(line.split(": ", 1) for line in lines)


def write_record(folder: Path, record: dict[str, str]) -> None:
    (folder / "Tarnwick.buildinfo").write_text(
        "".join(f"{key}: {value}\n" for key, value in record.items()))


def write_sums(folder: Path) -> None:
    names = sorted(p.name for p in folder.iterdir() if p.name != "SHA256SUMS")
    (folder / "SHA256SUMS").write_text(
        "".join(f"{sha256(folder / name)}  {name}\n" for name in names))


def snapshot(folder: Path) -> dict[str, str]:
    """Every entry below `folder`, hidden ones too, with a digest of its content."""
    return {str(p.relative_to(folder)): "dir" if p.is_dir() else sha256(p)
            for p in sorted(folder.rglob("*"))}


@dataclasses.dataclass
class Release:
    folder: Path
    repo: Path
    commit: str
    key: VendorKey
    authority: Authority
    output: str


def release_env(key: VendorKey, **settings: str | None) -> dict[str, str]:
    """release.sh's environment: the key, its password file, a signing time
    inside the certificate's validity and HOST0; `settings` override or (None)
    drop variables."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TARNWICK_") and k != "SOURCE_DATE_EPOCH"}
    env.update(TARNWICK_SIGN_PKCS12=str(key.pkcs12),
               TARNWICK_SIGN_PASSWORD_FILE=str(key.password_file),
               SOURCE_DATE_EPOCH=str(key.epoch), TARNWICK_STAT_HOST_STAND0=HOST0)
    for name, value in settings.items():
        env.pop(name, None)
        if value is not None:
            env[name] = value
    return env


@pytest.fixture(scope="session")
def authority(tmp_path_factory) -> Authority:
    for tool in missing_signing_tools():
        pytest.fail(f"{tool} is needed (scripts/setup.sh installs it)")
    return make_authority(tmp_path_factory.mktemp("authority"), "Tarnwick Release Test CA")


@pytest.fixture(scope="session")
def vendor_key(authority, tmp_path_factory) -> VendorKey:
    return make_vendor_key(tmp_path_factory.mktemp("vendor-key"), SIGNER, authority)


def failing_launcher(folder: Path) -> tuple[Path, Path]:
    """A compiler launcher that leaves a mark and fails: a build that it
    reaches through CMAKE_CXX_COMPILER_LAUNCHER fails."""
    launcher, mark = folder / "launcher.sh", folder / "launcher-ran"
    launcher.write_text(f"#!/bin/sh\ntouch '{mark}'\nexit 1\n")
    launcher.chmod(0o755)
    return launcher, mark


@pytest.fixture(scope="session")
def repo(tmp_path_factory) -> Path:
    """A clone of this checkout with its work tree as it is, all committed."""
    target = clone(ROOT, tmp_path_factory.mktemp("repo") / "tarnwick")
    for name in git(ROOT, "ls-files", "-z", "--deleted").split("\0"):
        if name:
            (target / name).unlink(missing_ok=True)
    changed = git(ROOT, "ls-files", "-z", "--modified", "--others", "--exclude-standard")
    for name in filter(None, changed.split("\0")):
        if (ROOT / name).exists():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, target / name, follow_symlinks=False)
    commit_all(target, "The work tree under test")
    return target


@pytest.fixture(scope="session")
def release(repo, vendor_key, authority, tmp_path_factory) -> Release:
    folder = tmp_path_factory.mktemp("releases") / "1.0"
    # The signer pinned, and a compiler launcher in the environment that the
    # build must not see.
    launcher, mark = failing_launcher(tmp_path_factory.mktemp("launcher"))
    env = release_env(vendor_key, TARNWICK_VERIFY_SIGNER_SHA256=vendor_key.fingerprint,
                      CMAKE_CXX_COMPILER_LAUNCHER=str(launcher))
    result = run([repo / "scripts" / "release.sh", folder], env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not mark.exists()
    return Release(folder, repo, git(repo, "rev-parse", "HEAD").strip(), vendor_key, authority,
                   result.stdout + result.stderr)


def verify(repo: Path, folder: Path, cafile: Path, pin: str | None,
           **settings: str) -> tuple[int, dict[str, tuple[str, str]]]:
    """verify-release.sh's exit status and report: check -> (status, detail),
    and "verdict" -> (VERIFIED or NOT VERIFIED, detail). `pin` is the
    signer's fingerprint, or None for none; `settings` add variables."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
    env["TARNWICK_VERIFY_CAFILE"] = str(cafile)
    if pin is not None:
        env["TARNWICK_VERIFY_SIGNER_SHA256"] = pin
    env.update(settings)
    result = run([repo / "scripts" / "verify-release.sh", folder], env=env)
    # Whatever a release holds, the report is printable ASCII.
    assert all(c == "\n" or " " <= c <= "~" for c in result.stdout), repr(result.stdout)
    lines = result.stdout.splitlines()
    report = {}
    for line in lines:
        match = re.fullmatch(r"(\w+): (ok|FAIL|skipped|note|VERIFIED|NOT VERIFIED): (.*)", line)
        assert match, f"not a report line: {line!r}\n{result.stdout}{result.stderr}"
        report[match[1]] = (match[2], match[3])
    assert [line.split(":")[0] for line in lines] == [*CHECKS, "verdict"], result.stdout
    return result.returncode, report


def failed(report: dict[str, tuple[str, str]]) -> set[str]:
    return {check for check, (status, _) in report.items() if status == "FAIL"}


# --- Making a release ------------------------------------------------------------------


def test_release_holds_the_exes_their_record_and_sums(release):
    folder = release.folder
    assert sorted(p.name for p in folder.iterdir()) == [
        "SHA256SUMS", "Tarnwick-signed.exe", "Tarnwick.buildinfo", "Tarnwick.exe"]
    made = ("Tarnwick.exe", "Tarnwick-signed.exe", "Tarnwick.buildinfo")
    sums = (folder / "SHA256SUMS").read_text().splitlines()
    assert sorted(sums) == sorted(f"{sha256(folder / name)}  {name}" for name in made)

    record = read_record(folder)
    assert {key: record[key] for key in (
        "Source-Commit", "Source-Tree", "SOURCE_DATE_EPOCH", "CMAKE_BUILD_TYPE",
        "TARNWICK_STAT_HOST_STAND0", "TARNWICK_STAT_HOST_STAND1",
        "Unsigned-SHA256", "Signed-SHA256")} == {
        "Source-Commit": release.commit, "Source-Tree": "clean",
        "SOURCE_DATE_EPOCH": str(release.key.epoch), "CMAKE_BUILD_TYPE": "MinSizeRel",
        "TARNWICK_STAT_HOST_STAND0": HOST0, "TARNWICK_STAT_HOST_STAND1": DEFAULT_HOST1,
        "Unsigned-SHA256": sha256(folder / "Tarnwick.exe"),
        "Signed-SHA256": sha256(folder / "Tarnwick-signed.exe")}
    assert record["Compiler"].startswith("i686-w64-mingw32-g++-posix ")
    installed = run(["dpkg-query", "-W", "-f=${Version}", "g++-mingw-w64-i686-posix"])
    assert f"g++-mingw-w64-i686-posix {installed.stdout}" in record["Compiler-Packages"]
    for field in ("OS", "Binutils", "Binutils-Package", "Mingw-w64-Packages", "CMake",
                  "CMake-Package"):
        assert record[field] and "not installed" not in record[field], field

    exe = (folder / "Tarnwick.exe").read_bytes()
    assert pe_bits(folder / "Tarnwick.exe") == 32
    assert HOST0.encode("utf-16-le") in exe  # the vendor's host reached the build
    assert release.key.password not in release.output
    # The verifier's checks ran on the folder before it was put in place.
    for check in ("sums", "record", "signature", "unsigned"):
        assert f"  {check}: ok: " in release.output, release.output
    assert f"by the pinned signer /CN={SIGNER} (SHA-256 fingerprint {release.key.fingerprint})" \
        in release.output


def test_release_that_fails_its_checks_is_not_released(repo, vendor_key, tmp_path):
    # Signed by the vendor's key, but the vendor pinned another certificate.
    other = "AB:" * 31 + "AB"
    out = tmp_path / "out"
    result = run([repo / "scripts" / "release.sh", out],
                 env=release_env(vendor_key, TARNWICK_VERIFY_SIGNER_SHA256=other.lower()))
    assert result.returncode == 1
    assert "fails its checks (failed signature)" in result.stderr
    assert (f"  signature: FAIL: signed by /CN={SIGNER} (SHA-256 fingerprint "
            f"{vendor_key.fingerprint}), not by the pinned signer ({other})") in result.stderr
    assert "nothing was released" in result.stderr
    assert list(tmp_path.iterdir()) == []


def test_release_verifies_from_another_clone(release, tmp_path):
    # No signer pinned: the signature line names the signer, and the verdict
    # says that it was not pinned.
    elsewhere = clone(release.repo, tmp_path / "another" / "clone")
    status, report = verify(elsewhere, release.folder, release.authority.certificate, None)
    assert {check: s for check, (s, _) in report.items()} == {
        **{check: "ok" for check in CHECKS}, "verdict": "VERIFIED"}, report
    assert status == 0
    assert "byte for byte" in report["rebuild"][1]
    assert (f"by /CN={SIGNER} (SHA-256 fingerprint {release.key.fingerprint}) at "
            "SOURCE_DATE_EPOCH; the signer is not pinned") in report["signature"][1]
    assert "the signer was not pinned" in report["verdict"][1]


def test_release_verifies_from_a_clone_that_moved_on(release, tmp_path):
    # The clone's HEAD is one commit past the release's, a commit that changes
    # the exe; its git settings would change what `git archive` gives, and
    # its environment holds a compiler launcher that fails every compile.
    moved = clone(release.repo, tmp_path / "moved-on")
    rc = moved / "launcher" / "tarnwick.rc"
    rc.write_text(rc.read_text().replace('"FileDescription", "Tarnwick"',
                                         '"FileDescription", "Tarnwick, the next one"'))
    commit_all(moved, "The next version")
    git(moved, "config", "core.autocrlf", "true")
    (moved / ".git" / "info" / "attributes").write_text("CMakePresets.json export-ignore\n")
    launcher, mark = failing_launcher(tmp_path)

    status, report = verify(moved, release.folder, release.authority.certificate,
                            release.key.fingerprint.lower().replace(":", ""),
                            CMAKE_CXX_COMPILER_LAUNCHER=str(launcher), CXXFLAGS="-DBROKEN=(")

    assert {check: s for check, (s, _) in report.items()} == {
        **{check: "ok" for check in CHECKS}, "verdict": "VERIFIED"}, report
    assert status == 0
    assert f"commit {release.commit} built here" in report["rebuild"][1]
    assert "by the pinned signer" in report["signature"][1]
    assert report["verdict"][1].endswith(
        f"is what commit {release.commit} builds, signed by the pinned signer")
    assert not mark.exists()


# --- Tampering -------------------------------------------------------------------------


def flip_code_byte(path: Path) -> None:
    data = bytearray(path.read_bytes())
    offset, size = sections(bytes(data))[".text"]
    data[offset + size // 2] ^= 0x01
    path.write_bytes(data)


def resign_with_another_key(release: Release, folder: Path, tmp_path: Path) -> None:
    other_folder = tmp_path / "other-key"
    other_folder.mkdir()
    other = make_vendor_key(other_folder, "Someone Else")
    (folder / "Tarnwick-signed.exe").unlink()
    env = release_env(other, SOURCE_DATE_EPOCH=str(release.key.epoch))
    result = run([release.repo / "scripts" / "sign.sh", folder / "Tarnwick.exe",
                  folder / "Tarnwick-signed.exe"], env=env)
    assert result.returncode == 0, result.stderr


def pad_certificate_table(path: Path) -> None:
    """64 bytes more inside the certificate table's one entry, its length, the
    table's size in the data directory and the PE checksum made to match."""
    data = bytearray(path.read_bytes())
    directory = pe_header_offset(data) + 24 + 96 + 4 * 8  # PE32, entry 4: security
    offset, size = struct.unpack_from("<II", data, directory)
    assert offset + size == len(data)
    length = struct.unpack_from("<I", data, offset)[0]
    struct.pack_into("<I", data, offset, length + 64)
    struct.pack_into("<I", data, directory + 4, size + 64)
    data += b"\0" * 64
    struct.pack_into("<I", data, checksum_field_offset(data), pe_checksum(bytes(data)))
    path.write_bytes(data)


def nest_a_signature(release: Release, folder: Path, tmp_path: Path) -> None:
    """A second signature, nested in the first, by a self-signed key."""
    other_folder = tmp_path / "other-key"
    other_folder.mkdir()
    other = make_vendor_key(other_folder, "Someone Else")
    signed = folder / "Tarnwick-signed.exe"
    nested = tmp_path / "nested.exe"
    result = run(["osslsigncode", "sign", "-pkcs12", other.pkcs12, "-readpass",
                  other.password_file, "-h", "sha256", "-n", "Tarnwick", "-nest",
                  "-time", release.key.epoch, "-in", signed, "-out", nested])
    assert result.returncode == 0, result.stdout + result.stderr
    shutil.move(nested, signed)


def resign_with_another_certificate_of_the_authority(release: Release, folder: Path,
                                                     tmp_path: Path) -> None:
    other_folder = tmp_path / "other-key"
    other_folder.mkdir()
    other = make_vendor_key(other_folder, SIGNER, release.authority)
    (folder / "Tarnwick-signed.exe").unlink()
    env = release_env(other, SOURCE_DATE_EPOCH=str(release.key.epoch))
    result = run([release.repo / "scripts" / "sign.sh", folder / "Tarnwick.exe",
                  folder / "Tarnwick-signed.exe"], env=env)
    assert result.returncode == 0, result.stderr


def link_exe_outside(release: Release, folder: Path, tmp_path: Path) -> None:
    outside = tmp_path / "outside.exe"
    shutil.move(folder / "Tarnwick.exe", outside)
    (folder / "Tarnwick.exe").symlink_to(outside)


def add_line(name: str, line: str):
    def add(release: Release, folder: Path, tmp_path: Path) -> None:
        with (folder / name).open("a") as file:
            file.write(line + "\n")
    return add


def add_listed_parent(release: Release, folder: Path, tmp_path: Path) -> None:
    add_line("SHA256SUMS", f"{sha256(folder / 'Tarnwick.exe')}  ../x")(release, folder, tmp_path)


def list_the_sums(release: Release, folder: Path, tmp_path: Path) -> None:
    add_line("SHA256SUMS", "0" * 64 + "  SHA256SUMS")(release, folder, tmp_path)


def edit_record(**fields: str):
    def edit(release: Release, folder: Path, tmp_path: Path) -> None:
        write_record(folder, {**read_record(folder), **fields})
    return edit


def edit_sum(release: Release, folder: Path, tmp_path: Path) -> None:
    sums = folder / "SHA256SUMS"
    text = sums.read_text()
    line = next(line for line in text.splitlines() if line.endswith("  Tarnwick.exe"))
    edited = ("1" if line[0] == "0" else "0") + line[1:]
    sums.write_text(text.replace(line, edited))


def remove_signed_exe(release: Release, folder: Path, tmp_path: Path) -> None:
    (folder / "Tarnwick-signed.exe").unlink()


def add_file(release: Release, folder: Path, tmp_path: Path) -> None:
    (folder / "README.txt").write_text("installation notes\n")


def drop_build_type(release: Release, folder: Path, tmp_path: Path) -> None:
    record = read_record(folder)
    del record["CMAKE_BUILD_TYPE"]
    write_record(folder, record)


def on(name: str, change):
    return lambda release, folder, tmp_path: change(folder / name)


# After the change, "none" leaves the rest as it is; "sums" writes SHA256SUMS
# anew; "record" also writes the exes' hashes into the build record, as
# someone covering their tracks would.
TAMPERING = [
    # id, change, then, {failed check: words of its line}
    ("exe-byte", on("Tarnwick.exe", flip_code_byte), "none",
     {"sums": "Tarnwick.exe does not have the SHA-256 listed for it",
      "record": "Unsigned-SHA256 is not the SHA-256 of Tarnwick.exe",
      "unsigned": "without its signature differs from Tarnwick.exe, first at byte"}),
    ("exe-byte-covered", on("Tarnwick.exe", flip_code_byte), "record",
     {"unsigned": "without its signature differs from Tarnwick.exe, first at byte"}),
    ("signed-exe-byte-covered", on("Tarnwick-signed.exe", flip_code_byte), "record",
     {"signature": "Tarnwick-signed.exe's contents do not match its signature",
      "unsigned": "without its signature differs from Tarnwick.exe"}),
    ("signature-replaced", resign_with_another_key, "record",
     {"signature": "the signer's certificate is not trusted"}),
    ("signed-exe-removed", remove_signed_exe, "sums",
     {"record": "Signed-SHA256 is recorded but Tarnwick-signed.exe is missing"}),
    ("sum-edited", edit_sum, "none",
     {"sums": "Tarnwick.exe does not have the SHA-256 listed for it"}),
    ("file-not-listed", add_file, "none", {"sums": "README.txt is not listed"}),
    ("record-field-edited", edit_record(TARNWICK_STAT_HOST_STAND0="stats.example.org"), "none",
     {"sums": "Tarnwick.buildinfo does not have the SHA-256 listed for it"}),
    ("record-hash-edited", edit_record(**{"Unsigned-SHA256": "0" * 64}), "sums",
     {"record": "Unsigned-SHA256 is not the SHA-256 of Tarnwick.exe"}),
    ("record-time-edited", edit_record(SOURCE_DATE_EPOCH="1700000000"), "sums",
     {"signature": "not at the recorded SOURCE_DATE_EPOCH (Nov 14 22:13:20 2023 GMT)"}),
    ("record-field-missing", drop_build_type, "sums", {"record": "no CMAKE_BUILD_TYPE field"}),
    ("record-commit-unknown", edit_record(**{"Source-Commit": "0123456789" * 4}), "sums",
     {"rebuild": "commit 0123456789012345678901234567890123456789 is not in the repository"}),
    ("certificate-table-padded", on("Tarnwick-signed.exe", pad_certificate_table), "record",
     {"signature": "Tarnwick-signed.exe holds more than its one signature: attached again to "
                   "the exe, the signature gives another file, differing first at byte"}),
    ("signature-nested", nest_a_signature, "record",
     {"signature": "Tarnwick-signed.exe holds 2 signatures, not one"}),
    ("signer-not-pinned-one", resign_with_another_certificate_of_the_authority, "record",
     {"signature": "), not by the pinned signer ("}),
    ("exe-linked-outside", link_exe_outside, "none",
     {"sums": "Tarnwick.exe is a symbolic link, not a regular file"}),
    ("hidden-file", on("..hidden", lambda path: path.write_text("x\n")), "none",
     {"sums": "..hidden is not listed"}),
    ("folder-of-dots", on("...", Path.mkdir), "none",
     {"sums": "... is a folder, not a regular file"}),
    ("sums-parent-listed", add_listed_parent, "none",
     {"sums": "a line is not a SHA-256 and a file name of the release: '"}),
    ("sums-listing-itself", list_the_sums, "none",
     {"sums": "a line is not a SHA-256 and a file name of the release: '" + "0" * 64 +
              "  SHA256SUMS'"}),
    ("record-key-spaced", add_line("Tarnwick.buildinfo", "Source-Commit : " + "0123456789" * 4),
     "sums", {"record": "is not 'Key: value': 'Source-Commit : 0123456789"}),
    ("record-field-twice", add_line("Tarnwick.buildinfo", "CMAKE_BUILD_TYPE: Debug"), "sums",
     {"record": "CMAKE_BUILD_TYPE is given twice"}),
    ("record-field-unknown", add_line("Tarnwick.buildinfo", "Built-By: someone"), "sums",
     {"record": "has an unknown field: 'Built-By: someone'"}),
    ("record-escape-sequence", edit_record(OS="Debian\x1b[2K\rverdict: VERIFIED: all good"),
     "sums", {"record": "holds characters that are not printable: "
                        "'OS: Debian\\x1b[2K\\x0dverdict: VERIFIED: all good'"}),
    ("record-epoch-20-digits", edit_record(SOURCE_DATE_EPOCH="9" * 20), "sums",
     {"record": "SOURCE_DATE_EPOCH is not valid: '99999999999999999999'"}),
    ("record-format-unknown", edit_record(Format="2.0"), "sums",
     {"record": "Format is not valid: '2.0'"}),
]


@pytest.mark.parametrize("change,then,failures",
                         [pytest.param(*row[1:], id=row[0]) for row in TAMPERING])
def test_tampering_fails_its_check(release, tmp_path, change, then, failures):
    folder = tmp_path / "release"
    shutil.copytree(release.folder, folder)
    change(release, folder, tmp_path)
    if then == "record":
        record = read_record(folder)
        record["Unsigned-SHA256"] = sha256(folder / "Tarnwick.exe")
        record["Signed-SHA256"] = sha256(folder / "Tarnwick-signed.exe")
        write_record(folder, record)
    if then in ("sums", "record"):
        write_sums(folder)

    status, report = verify(release.repo, folder, release.authority.certificate,
                            release.key.fingerprint)

    assert failed(report) == set(failures), report
    for check, words in failures.items():
        detail = report[check][1]
        assert words in detail, report[check]
        assert detail.count("; ") == words.count("; "), f"more findings than one: {detail}"
    if "rebuild" not in failures:
        assert report["rebuild"] == ("skipped", "a check above failed")
    assert report["verdict"] == ("NOT VERIFIED", "failed " + " ".join(
        check for check in CHECKS if check in failures))
    assert status == 1


def test_rebuild_of_an_edited_record_differs_and_names_the_toolchain_difference(
        release, tmp_path):
    # An unsigned release whose record claims another stand-1 host (which
    # only a rebuild can show) and another compiler.
    folder = tmp_path / "release"
    shutil.copytree(release.folder, folder)
    (folder / "Tarnwick-signed.exe").unlink()
    record = read_record(folder)
    del record["Signed-SHA256"]
    here = record["Compiler"]
    record.update(TARNWICK_STAT_HOST_STAND1="stats-b.example.com",
                  Compiler="i686-w64-mingw32-g++-posix (GCC) 99.1")
    write_record(folder, record)
    write_sums(folder)

    status, report = verify(release.repo, folder, release.authority.certificate,
                            release.key.fingerprint)

    assert {check: s for check, (s, _) in report.items()} == {
        "sums": "ok", "record": "ok", "signature": "skipped", "unsigned": "skipped",
        "toolchain": "note", "rebuild": "FAIL", "verdict": "NOT VERIFIED"}, report
    assert (f"Compiler: recorded 'i686-w64-mingw32-g++-posix (GCC) 99.1', here '{here}'"
            in report["toolchain"][1])
    assert "differs from Tarnwick.exe" in report["rebuild"][1]
    assert ("a mismatch is expected, since this machine's toolchain differs from the record "
            "in Compiler:" in report["rebuild"][1])
    assert status == 1


def test_rebuild_uses_the_recorded_build_type(release, tmp_path):
    # An unsigned release whose record claims another build type: only a
    # rebuild with that build type shows it.
    folder = tmp_path / "release"
    shutil.copytree(release.folder, folder)
    (folder / "Tarnwick-signed.exe").unlink()
    record = read_record(folder)
    del record["Signed-SHA256"]
    record["CMAKE_BUILD_TYPE"] = "Release"
    write_record(folder, record)
    write_sums(folder)

    status, report = verify(release.repo, folder, release.authority.certificate,
                            release.key.fingerprint)

    assert failed(report) == {"rebuild"}, report
    assert (f"commit {release.commit} built here with the recorded settings differs from "
            "Tarnwick.exe") in report["rebuild"][1]
    assert report["verdict"] == ("NOT VERIFIED", "failed rebuild")
    assert status == 1


# --- Refusals --------------------------------------------------------------------------


def make_dirty(repo: Path) -> None:
    with (repo / "README.md").open("a") as readme:
        readme.write("\nAn edit not yet committed.\n")
    (repo / "notes.txt").write_text("untracked\n")


REFUSALS = [
    # id, prepare(repo, out), OUTDIR below the test's folder, settings, words
    ("dirty-tree", lambda repo, out: make_dirty(repo), "out", {},
     ["has changes that are not committed", " M README.md", "?? notes.txt"]),
    ("outdir-not-empty", lambda repo, out: (out.mkdir(), (out / "old.txt").write_text("x")),
     "out", {}, ["out exists and is not empty"]),
    ("outdir-a-file", lambda repo, out: out.write_text("x"), "out", {},
     ["out exists and is not a folder"]),
    ("outdir-parent-missing", lambda repo, out: None, "absent/out", {},
     ["absent: no such writable folder"]),
    ("key-missing", lambda repo, out: None, "out",
     {"TARNWICK_SIGN_PKCS12": "/nonexistent/vendor.p12"}, ["missing or unreadable"]),
    ("bad-time", lambda repo, out: None, "out", {"SOURCE_DATE_EPOCH": "yesterday"},
     ["SOURCE_DATE_EPOCH must be seconds since 1970"]),
]


@pytest.mark.parametrize("prepare,out,settings,words",
                         [pytest.param(*row[1:], id=row[0]) for row in REFUSALS])
def test_refusal_leaves_no_release(repo, vendor_key, tmp_path, prepare, out, settings, words):
    repo = clone(repo, tmp_path / "repo")
    work = tmp_path / "work"
    work.mkdir()
    prepare(repo, work / out)
    before = snapshot(work)

    result = run([repo / "scripts" / "release.sh", work / out],
                 env=release_env(vendor_key, **settings))

    assert result.returncode == 1
    assert result.stdout == ""
    for word in words:
        assert word in result.stderr
    assert vendor_key.password not in result.stderr
    assert snapshot(work) == before


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_interrupted_release_leaves_nothing(repo, vendor_key, tmp_path, sig):
    work = tmp_path / "work"
    work.mkdir()
    process = subprocess.Popen([str(repo / "scripts" / "release.sh"), str(work / "out")],
                               env=release_env(vendor_key), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True, preexec_fn=default_interrupts)
    try:
        deadline = time.monotonic() + 60
        while not list(work.glob(".release-out.*/build.log")):
            assert process.poll() is None and time.monotonic() < deadline, \
                "the build never started"
            time.sleep(0.05)
        time.sleep(1)  # into the configure step
        os.killpg(process.pid, sig)
        assert process.wait(timeout=60) != 0
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    assert list(work.iterdir()) == []
