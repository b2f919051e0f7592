#!/usr/bin/env python3
"""The checks of a release folder that scripts/release.sh made, and the build
record's grammar; scripts/verify-release.sh and scripts/release.sh run it.

Everything in a release folder comes from whoever handed it over: the checks
read its files as bytes, follow no link of the folder's own entries, never
stop at what they find, and print nothing of it unescaped. osslsigncode and
openssl inspect the signature; this program only reads what they print.

    release_check.py check RELEASE_DIR --scratch DIR --facts FILE
                     [--cafile PEM] [--pin FINGERPRINT] [--toolchain FILE]
        One line per check, "NAME: ok|FAIL|skipped|note: detail": sums,
        record, signature, unsigned, and with --toolchain (this machine's
        toolchain as "Key: value" lines) the toolchain note. FILE gets the
        facts the calling script goes on with (read_facts in
        scripts/lib/release-common.sh), "end" last. Exit status 0 when every
        check holds, 1 when one fails.
    release_check.py write-record FOLDER --commit C --epoch E --build-type T
                     --host0 H --host1 H --toolchain FILE
        Writes FOLDER/Tarnwick.buildinfo for the exes in FOLDER; refuses a
        value the grammar refuses.
    release_check.py value FIELD VALUE      the problem with VALUE as FIELD
    release_check.py fingerprint TEXT       a signer's SHA-256 fingerprint
    release_check.py escape TEXT            TEXT safe to print
    release_check.py difference FILE FILE   where two files first differ

Only the standard library: this program must run on any Debian machine that
verifies a release, without being built.
"""

from __future__ import annotations

import argparse
import dataclasses
import enum
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Iterable

# --- the build record's grammar ---------------------------------------------------

RECORD_NAME = "Tarnwick.buildinfo"
SUMS_NAME = "SHA256SUMS"
UNSIGNED_EXE = "Tarnwick.exe"
SIGNED_EXE = "Tarnwick-signed.exe"

RECORD_FORMAT = "1.0"
BUILD_TYPES = ("Debug", "Release", "MinSizeRel", "RelWithDebInfo")
# The toolchain fields (scripts/lib/release-common.sh, toolchain_record), in
# the order they are written.
TOOLCHAIN_FIELDS = ("OS", "Build-Architecture", "Compiler", "Compiler-Packages", "Binutils",
                    "Binutils-Package", "Mingw-w64-Packages", "CMake", "CMake-Package")
# Every field, in the order they are written, and the form of each value (a
# regular expression the whole value matches). Every field but Signed-SHA256
# (there only with a signed exe) is required, each once.
RECORD_FORMS: dict[str, re.Pattern[str]] = {
    field: re.compile(form) for field, form in (
        ("Format", re.escape(RECORD_FORMAT)),
        ("Source", "Tarnwick"),
        ("Source-Commit", "[0-9a-f]{40}"),
        ("Source-Tree", "clean"),
        # Seconds since 1970 without leading zeros, bounded (MAX_EPOCH).
        ("SOURCE_DATE_EPOCH", "0|[1-9][0-9]{0,11}"),
        ("CMAKE_BUILD_TYPE", "|".join(BUILD_TYPES)),
        # A host name or address and a port (cmake/StatHosts.cmake checks them).
        ("TARNWICK_STAT_HOST_STAND0", "[A-Za-z0-9.:-]{1,259}"),
        ("TARNWICK_STAT_HOST_STAND1", "[A-Za-z0-9.:-]{1,259}"),
        *((field, ".*") for field in TOOLCHAIN_FIELDS),
        ("Unsigned-SHA256", "[0-9a-f]{64}"),
        ("Signed-SHA256", "[0-9a-f]{64}"),
    )}
OPTIONAL_FIELDS = frozenset({"Signed-SHA256"})
# The end of year 9999, the latest time GCC takes as SOURCE_DATE_EPOCH.
MAX_EPOCH = 253402300799
# Longest line of the record and largest SHA256SUMS or record, in bytes.
MAX_LINE = 1000
MAX_LIST = 65536

_KEY_VALUE = re.compile(r"([A-Za-z0-9_-]+): (.*)", re.DOTALL)
_SUMS_LINE = re.compile(r"([0-9a-f]{64}) [ *]([A-Za-z0-9._-]{1,255})")
_MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def text_of(data: bytes) -> str:
    """Bytes as text, one character per byte, whatever they are."""
    return data.decode("latin-1")


def lines_of(data: bytes) -> list[str]:
    """The lines of a file, split at newlines only (a carriage return or a
    form feed is a character of its line); a last line needs no newline."""
    lines = text_of(data).split("\n")
    if lines[-1] == "":
        lines.pop()
    return lines


def printable(text: str) -> bool:
    return all(" " <= c <= "~" for c in text)


def escape(text: str) -> str:
    """TEXT safe to print: every character that is not printable ASCII
    becomes \\xHH (one per byte), and a backslash becomes \\\\."""
    out = []
    for c in text:
        if c == "\\":
            out.append("\\\\")
        elif " " <= c <= "~":
            out.append(c)
        else:
            data = c.encode("latin-1") if ord(c) < 256 else c.encode("utf-8", "surrogateescape")
            out.extend(f"\\x{b:02x}" for b in data)
    return "".join(out)


def value_problem(field: str, value: str) -> str | None:
    """What is wrong with VALUE as the value of FIELD, or None."""
    form = RECORD_FORMS.get(field)
    if form is None:
        return f"{field} is not a field of the record"
    if not printable(value):
        return f"{field} holds characters that are not printable: '{value}'"
    if not form.fullmatch(value):
        return f"{field} is not valid: '{value}'"
    if field == "SOURCE_DATE_EPOCH" and int(value) > MAX_EPOCH:
        return f"SOURCE_DATE_EPOCH is after the year 9999: '{value}'"
    return None


@dataclasses.dataclass(frozen=True)
class RecordText:
    """A record's lines read against the grammar: the values that fit their
    form, the fields seen (valid or not) and what is wrong, in line order."""
    values: dict[str, str]
    seen: frozenset[str]
    problems: list[str]


def parse_record(data: bytes) -> RecordText:
    values: dict[str, str] = {}
    seen: dict[str, int] = {}
    problems = []
    for number, line in enumerate(lines_of(data), 1):
        if len(line) > MAX_LINE:
            problems.append(f"line {number} is longer than {MAX_LINE} characters")
            continue
        match = _KEY_VALUE.fullmatch(line)
        if not match:
            if printable(line):
                problems.append(f"line {number} is not 'Key: value': '{line}'")
            else:
                problems.append(f"line {number} holds characters that are not printable: '{line}'")
            continue
        key, value = match[1], match[2]
        if key not in RECORD_FORMS:
            problems.append(f"line {number} has an unknown field: '{line}'")
            continue
        seen[key] = seen.get(key, 0) + 1
        if seen[key] == 2:
            problems.append(f"{key} is given twice")
        if seen[key] > 1:
            continue
        if not printable(value):
            problems.append(f"line {number} holds characters that are not printable: '{line}'")
        elif problem := value_problem(key, value):
            problems.append(problem)
        else:
            values[key] = value
    for field in RECORD_FORMS:
        if field not in OPTIONAL_FIELDS and field not in seen:
            problems.append(f"no {field} field")
    return RecordText(values, frozenset(seen), problems)


@dataclasses.dataclass(frozen=True)
class Record:
    """A record that holds: every required field once, of its form."""
    commit: str
    epoch: int
    build_type: str
    host0: str
    host1: str
    toolchain: dict[str, str]
    unsigned_sha256: str
    signed_sha256: str | None

    @classmethod
    def of(cls, values: dict[str, str]) -> Record:
        return cls(values["Source-Commit"], int(values["SOURCE_DATE_EPOCH"]),
                   values["CMAKE_BUILD_TYPE"], values["TARNWICK_STAT_HOST_STAND0"],
                   values["TARNWICK_STAT_HOST_STAND1"],
                   {field: values[field] for field in TOOLCHAIN_FIELDS},
                   values["Unsigned-SHA256"], values.get("Signed-SHA256"))


def record_text(values: dict[str, str]) -> str:
    """A record of VALUES, each field in its place."""
    return "".join(f"{field}: {values[field]}\n" for field in RECORD_FORMS if field in values)


def key_values(data: bytes) -> dict[str, str]:
    """"Key: value" lines (a record this machine wrote): each key's first value."""
    values: dict[str, str] = {}
    for line in lines_of(data):
        if match := _KEY_VALUE.fullmatch(line):
            values.setdefault(match[1], match[2])
    return values


# --- SHA256SUMS ---------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class SumsText:
    """SHA256SUMS read against sha256sum's format: name -> SHA-256 in the
    order listed, and what is wrong, in line order."""
    listed: dict[str, str]
    problems: list[str]


def parse_sums(data: bytes) -> SumsText:
    listed: dict[str, str] = {}
    problems = []
    for line in lines_of(data):
        # A name is a plain file name of the release.
        match = _SUMS_LINE.fullmatch(line)
        if not match or match[2] in (SUMS_NAME, ".", ".."):
            problems.append("a line is not a SHA-256 and a file name of the release: "
                            f"'{line[:MAX_LINE]}'")
        elif match[2] in listed:
            problems.append(f"{match[2]} is listed twice")
        else:
            listed[match[2]] = match[1]
    return SumsText(listed, problems)


# --- the folder ---------------------------------------------------------------------


class Kind(enum.Enum):
    FILE = "a regular file"
    LINK = "a symbolic link"
    FOLDER = "a folder"
    OTHER = "something else"


def entries(folder: bytes) -> dict[str, Kind]:
    """Every entry of FOLDER, hidden ones too, by name, with its own type (a
    link's, not its target's)."""
    found = {}
    with os.scandir(folder) as listing:
        for entry in listing:
            if entry.is_symlink():
                kind = Kind.LINK
            elif entry.is_dir(follow_symlinks=False):
                kind = Kind.FOLDER
            elif entry.is_file(follow_symlinks=False):
                kind = Kind.FILE
            else:
                kind = Kind.OTHER
            found[text_of(entry.name)] = kind
    return dict(sorted(found.items()))


def regular_file(path: bytes) -> bool:
    """PATH is a regular file, not a link to one."""
    return os.path.isfile(path) and not os.path.islink(path)


def read_limited(path: bytes) -> bytes | None:
    """PATH's bytes, or None when it holds more than MAX_LIST."""
    with open(path, "rb") as file:
        data = file.read(MAX_LIST + 1)
    return None if len(data) > MAX_LIST else data


def sha256_of(path: bytes) -> str | None:
    """PATH's SHA-256 in lower-case hex, or None when it cannot be read."""
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as file:
            while chunk := file.read(1 << 20):
                digest.update(chunk)
    except OSError:
        return None
    return digest.hexdigest()


def first_difference(a: bytes | str, b: bytes | str) -> str | None:
    """None when the files are the same, byte for byte; else "first at byte
    N" (counted from 1) or "in length (A and B bytes)"."""
    offset = 0
    with open(a, "rb") as one, open(b, "rb") as other:
        while True:
            x, y = one.read(1 << 16), other.read(1 << 16)
            if x == y:
                if not x:
                    return None
                offset += len(x)
                continue
            for i, (p, q) in enumerate(zip(x, y)):
                if p != q:
                    return f"first at byte {offset + i + 1}"
            # One ends where the other goes on.
            return f"in length ({os.path.getsize(a)} and {os.path.getsize(b)} bytes)"


# --- the report ---------------------------------------------------------------------


class Status(enum.Enum):
    OK = "ok"
    FAIL = "FAIL"
    SKIPPED = "skipped"
    NOTE = "note"


@dataclasses.dataclass(frozen=True)
class Line:
    """One line of the report."""
    check: str
    status: Status
    detail: str

    def __str__(self) -> str:
        return f"{self.check}: {self.status.value}: {escape(self.detail)}"


def findings(check: str, status: Status, ok_detail: str, prefix: str,
             found: Iterable[str]) -> Line:
    """CHECK is ok, with OK_DETAIL, when nothing was found; else STATUS, with
    PREFIX and the findings."""
    found = list(found)
    if not found:
        return Line(check, Status.OK, ok_detail)
    return Line(check, status, prefix + "; ".join(found))


class Trust(enum.Enum):
    """Whose signature holds."""
    PINNED = "pinned"
    NOT_PINNED = "not-pinned"


def signer_fingerprint(text: str) -> str | None:
    """The SHA-256 fingerprint TEXT names (64 hex digits, colons and case
    ignored, as `openssl x509 -noout -fingerprint -sha256` prints it, with or
    without its "sha256 Fingerprint=") in lower-case hex without colons."""
    if match := re.fullmatch(r"[Ss][Hh][Aa]-?256 ?[Ff]ingerprint=(.*)", text, re.DOTALL):
        text = match[1]
    text = text.replace(":", "")
    return text.lower() if re.fullmatch(r"[0-9A-Fa-f]{64}", text) else None


def colon_hex(hex_digits: str) -> str:
    """HEX as openssl prints a fingerprint: upper case, a colon between bytes."""
    upper = hex_digits.upper()
    return ":".join(upper[i:i + 2] for i in range(0, len(upper), 2))


def signing_time(epoch: int) -> str:
    """EPOCH as osslsigncode prints a signing time."""
    t = time.gmtime(epoch)
    return (f"{_MONTHS[t.tm_mon - 1]} {t.tm_mday:2d} {t.tm_hour:02d}:{t.tm_min:02d}:"
            f"{t.tm_sec:02d} {t.tm_year} GMT")


# --- the checks ---------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Release:
    """A release folder, its files, and a scratch folder for the checks."""
    folder: bytes
    scratch: Path

    def path(self, name: str) -> bytes:
        return os.path.join(self.folder, name.encode("latin-1"))


def check_sums(release: Release) -> Line:
    """Every entry of the release but SHA256SUMS (hidden ones too) is a
    regular file listed once in SHA256SUMS with its SHA-256, and every name
    listed is such a file."""
    sums = release.path(SUMS_NAME)
    if not regular_file(sums):
        return Line("sums", Status.FAIL, "no SHA256SUMS file in the release")
    try:
        data = read_limited(sums)
    except OSError as error:
        return Line("sums", Status.FAIL, f"SHA256SUMS cannot be read ({error.strerror})")
    if data is None:
        return Line("sums", Status.FAIL, f"SHA256SUMS is larger than {MAX_LIST} bytes")
    text = parse_sums(data)
    problems = list(text.problems)
    for name, listed_hash in text.listed.items():
        path = release.path(name)
        if not os.path.lexists(path):
            problems.append(f"{name} is listed but missing")
        elif regular_file(path) and sha256_of(path) != listed_hash:
            problems.append(f"{name} does not have the SHA-256 listed for it")
    try:
        found = entries(release.folder)
    except OSError as error:
        found = {}
        problems.append(f"the folder cannot be listed ({error.strerror})")
    for name, kind in found.items():
        if name == SUMS_NAME:
            continue
        if kind is Kind.FILE:
            if name not in text.listed:
                problems.append(f"{name} is not listed")
        else:
            problems.append(f"{name} is {kind.value}, not a regular file")
    for name in (UNSIGNED_EXE, RECORD_NAME):
        if name not in found and name not in text.listed:
            problems.append(f"{name} is missing")
    return findings("sums", Status.FAIL, " ".join(text.listed) + " match SHA256SUMS", "",
                    problems)


def check_record(release: Release) -> tuple[Line, Record | None]:
    """Tarnwick.buildinfo is "Key: value" lines of printable characters, each
    known field once, each value of its form, and the hashes it records are
    those of the exes beside it. The record, when it holds."""
    path = release.path(RECORD_NAME)
    if not regular_file(path):
        return Line("record", Status.FAIL, "no Tarnwick.buildinfo file in the release"), None
    try:
        data = read_limited(path)
    except OSError as error:
        return Line("record", Status.FAIL,
                    f"Tarnwick.buildinfo cannot be read ({error.strerror})"), None
    if data is None:
        return Line("record", Status.FAIL,
                    f"Tarnwick.buildinfo is larger than {MAX_LIST} bytes"), None
    text = parse_record(data)
    problems = list(text.problems)
    # The recorded hashes are those of the exes beside the record.
    unsigned, signed = release.path(UNSIGNED_EXE), release.path(SIGNED_EXE)
    if recorded := text.values.get("Unsigned-SHA256"):
        if not os.path.isfile(unsigned):
            problems.append("Tarnwick.exe is missing")
        elif recorded != sha256_of(unsigned):
            problems.append("Unsigned-SHA256 is not the SHA-256 of Tarnwick.exe")
    if "Signed-SHA256" in text.seen:
        recorded = text.values.get("Signed-SHA256")
        if not os.path.isfile(signed):
            problems.append("Signed-SHA256 is recorded but Tarnwick-signed.exe is missing")
        elif recorded and recorded != sha256_of(signed):
            problems.append("Signed-SHA256 is not the SHA-256 of Tarnwick-signed.exe")
    elif os.path.exists(signed):
        problems.append("no Signed-SHA256 field, yet Tarnwick-signed.exe is there")
    if problems:
        return findings("record", Status.FAIL, "", "", problems), None
    record = Record.of(text.values)
    return Line("record", Status.OK,
                f"commit {record.commit}, {record.build_type}, SOURCE_DATE_EPOCH "
                f"{record.epoch}; the recorded hashes are the exes'"), record


def missing_tool(*tools: str) -> str | None:
    return next((tool for tool in tools if shutil.which(tool) is None), None)


def run(*argv: str | bytes | Path, merge: bool = False) -> tuple[int, str]:
    """A tool's exit status and output (its standard output, and with MERGE
    its errors too), reading nothing."""
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT if merge else subprocess.DEVNULL)
    return result.returncode, text_of(result.stdout)


def first_match(pattern: str, text: str) -> str | None:
    """The first match of PATTERN on a line of TEXT, as `grep -m 1 -o`."""
    for line in text.split("\n"):
        if match := re.search(pattern, line):
            return match[0]
    return None


def check_signature(release: Release, cafile: str | None, pin: str | None,
                    record: Record | None) -> tuple[Line, Trust | None]:
    """Tarnwick-signed.exe holds exactly one Authenticode signature and
    nothing else outside the bytes it signs (the exe without it, with the
    signature taken out and attached again, is Tarnwick-signed.exe byte for
    byte); it verifies (osslsigncode verify, trusting CAFILE, else the
    system's certificates); its signer is PIN (when given); and it was made at
    the recorded SOURCE_DATE_EPOCH (when the record holds)."""
    def fail(detail: str) -> tuple[Line, None]:
        return Line("signature", Status.FAIL, detail), None

    signed = release.path(SIGNED_EXE)
    if not os.path.isfile(signed):
        return Line("signature", Status.SKIPPED, "the release holds no Tarnwick-signed.exe"), None
    if tool := missing_tool("osslsigncode", "openssl"):
        return fail(f"{tool} is not installed (scripts/setup.sh installs it)")
    options = ["-CAfile", cafile] if cafile else []
    signature = release.scratch / "signature.der"
    stripped = release.scratch / "signature-stripped.exe"
    attached = release.scratch / "signature-attached.exe"
    for path in (signature, stripped, attached):
        path.unlink(missing_ok=True)
    status, _ = run("osslsigncode", "extract-signature", "-in", signed, "-out", signature)
    if status != 0 or not signature.is_file() or signature.stat().st_size == 0:
        return fail("Tarnwick-signed.exe holds no signature that can be read")
    # Signatures: the signer infos of the one extracted, those nested in it
    # (an unsigned attribute, 1.3.6.1.4.1.311.2.4.1), and those osslsigncode
    # counts.
    _, printed = run("openssl", "pkcs7", "-inform", "DER", "-in", signature, "-print", "-noout")
    _, parsed = run("openssl", "asn1parse", "-inform", "DER", "-in", signature)
    count = (len(re.findall(r"(?m)^ *signer_info:$", printed)) +
             len(re.findall(r"(?m):1\.3\.6\.1\.4\.1\.311\.2\.4\.1$", parsed)))
    _, output = run("osslsigncode", "verify", *options, "-in", signed, merge=True)
    count = max(count, len(re.findall(r"(?m)^Signature Index: ", output)))
    if count != 1:
        return fail(f"Tarnwick-signed.exe holds {count} signatures, not one")
    if (not re.search(r"(?m)^Signature verification: ok", output) or
            re.search(r"(?m)^Signature verification: failed", output)):
        if "MISMATCH" in output:
            return fail("Tarnwick-signed.exe's contents do not match its signature")
        if error := first_match(r"Verify error: .*", output):
            reason = f"the signer's certificate is not trusted ({error[len('Verify error: '):]})"
            if not cafile:
                reason += "; set TARNWICK_VERIFY_CAFILE to the vendor's CA certificate"
            return fail(reason)
        line = next((line for line in output.split("\n")
                     if re.search("error|fail", line, re.IGNORECASE)), "no reason given")
        return fail(f"osslsigncode verify failed: {line}")
    # The signer's certificate is the one osslsigncode checks against a leaf
    # hash: asked for an impossible one, it names the certificate's.
    _, leaf = run("osslsigncode", "verify", "-require-leaf-hash", "sha256:" + "0" * 64,
                  "-in", signed, merge=True)
    named = re.findall(r"(?m)mismatch: ([0-9A-Fa-f]{64}) computed", leaf)
    if not named:
        return fail("osslsigncode did not name the signer's certificate fingerprint")
    fingerprint = named[0].lower()
    subject = (first_match(r"Subject: .*", output) or "")[len("Subject: "):]
    signer = f"{subject or 'an unnamed signer'} (SHA-256 fingerprint {colon_hex(fingerprint)})"
    if pin and fingerprint != pin:
        return fail(f"signed by {signer}, not by the pinned signer ({colon_hex(pin)})")
    if record is not None:
        made = (first_match(r"Signing time: .*", output) or "")[len("Signing time: "):]
        expected = signing_time(record.epoch)
        if made != expected:
            return fail(f"signed at {made or 'an unknown time'}, not at the recorded "
                        f"SOURCE_DATE_EPOCH ({expected})")
    # Nothing but the one signature: attached again to the exe without it, the
    # extracted signature gives back Tarnwick-signed.exe. (attach-signature
    # verifies what it made and may say no; only the bytes count here.)
    status, _ = run("osslsigncode", "remove-signature", "-in", signed, "-out", stripped)
    if status != 0:
        return fail("osslsigncode could not take the signature off Tarnwick-signed.exe")
    run("osslsigncode", "attach-signature", *options, "-sigin", signature, "-in", stripped,
        "-out", attached)
    if not attached.is_file():
        return fail("osslsigncode could not attach the extracted signature again")
    if difference := first_difference(attached, signed):
        return fail("Tarnwick-signed.exe holds more than its one signature: attached again to "
                    f"the exe, the signature gives another file, differing {difference}")
    at = " at SOURCE_DATE_EPOCH" if record is not None else ""
    if pin:
        return Line("signature", Status.OK,
                    f"verified, one signature, by the pinned signer {signer}{at}"), Trust.PINNED
    return Line("signature", Status.OK,
                f"verified, one signature, by {signer}{at}; the signer is not pinned "
                "(TARNWICK_VERIFY_SIGNER_SHA256)"), Trust.NOT_PINNED


def check_unsigned(release: Release) -> Line:
    """Tarnwick-signed.exe without its signature is Tarnwick.exe."""
    signed, unsigned = release.path(SIGNED_EXE), release.path(UNSIGNED_EXE)
    stripped = release.scratch / "unsigned-stripped.exe"
    if not os.path.isfile(signed):
        return Line("unsigned", Status.SKIPPED, "the release holds no Tarnwick-signed.exe")
    if not os.path.isfile(unsigned):
        return Line("unsigned", Status.FAIL, "Tarnwick.exe is missing")
    if missing_tool("osslsigncode"):
        return Line("unsigned", Status.FAIL,
                    "osslsigncode is not installed (scripts/setup.sh installs it)")
    stripped.unlink(missing_ok=True)
    status, output = run("osslsigncode", "remove-signature", "-in", signed, "-out", stripped,
                         merge=True)
    if status != 0:
        return Line("unsigned", Status.FAIL,
                    f"osslsigncode could not remove the signature: {output.split(chr(10))[0]}")
    if difference := first_difference(stripped, unsigned):
        return Line("unsigned", Status.FAIL, "Tarnwick-signed.exe without its signature differs "
                    f"from Tarnwick.exe, {difference}")
    return Line("unsigned", Status.OK,
                "Tarnwick-signed.exe without its signature is Tarnwick.exe, byte for byte")


def compare_toolchain(record: Record, here: dict[str, str]) -> tuple[Line, list[str]]:
    """This machine's toolchain (HERE, its record lines) against the
    recorded one: a note, not a check. The fields that differ."""
    differ, details = [], []
    for field in TOOLCHAIN_FIELDS:
        recorded, current = record.toolchain[field], here.get(field, "(not known)")
        if recorded != current:
            differ.append(field)
            details.append(f"{field}: recorded '{recorded}', here '{current}'")
    return findings("toolchain", Status.NOTE, "this machine's toolchain is the recorded one",
                    "this machine's toolchain differs from the recorded one, so a rebuild here "
                    "may differ from the release for that reason alone: ", details), differ


@dataclasses.dataclass
class Outcome:
    """What the checks found, for the script that goes on from them."""
    lines: list[Line] = dataclasses.field(default_factory=list)
    record: Record | None = None
    trust: Trust | None = None
    toolchain_differences: list[str] = dataclasses.field(default_factory=list)

    @property
    def failed(self) -> list[str]:
        return [line.check for line in self.lines if line.status is Status.FAIL]

    def facts(self) -> str:
        """The facts as "key value" lines, "end" last; every value is one the
        grammar allowed, safe for a shell to read."""
        record = self.record
        pairs = [("failed", " ".join(self.failed)),
                 ("commit", record.commit if record else ""),
                 ("epoch", str(record.epoch) if record else ""),
                 ("build-type", record.build_type if record else ""),
                 ("host0", record.host0 if record else ""),
                 ("host1", record.host1 if record else ""),
                 ("signer", self.trust.value if self.trust else ""),
                 ("toolchain-differences", " ".join(self.toolchain_differences))]
        return "".join(f"{key} {value}\n" for key, value in pairs) + "end\n"


def check_release(release: Release, cafile: str | None = None, pin: str | None = None,
                  here: dict[str, str] | None = None,
                  emit: Callable[[Line], None] = lambda line: None) -> Outcome:
    """The checks in their order, each line given to EMIT as it is made;
    with HERE (this machine's toolchain), the toolchain note after them."""
    outcome = Outcome()

    def add(line: Line) -> None:
        outcome.lines.append(line)
        emit(line)

    release.scratch.mkdir(parents=True, exist_ok=True)
    add(check_sums(release))
    line, outcome.record = check_record(release)
    add(line)
    line, outcome.trust = check_signature(release, cafile, pin, outcome.record)
    add(line)
    add(check_unsigned(release))
    if here is not None:
        # It explains a rebuild's result, and there is none after a failed check.
        if outcome.failed or outcome.record is None:
            add(Line("toolchain", Status.SKIPPED, "a check above failed"))
        else:
            line, outcome.toolchain_differences = compare_toolchain(outcome.record, here)
            add(line)
    return outcome


# --- writing a record ---------------------------------------------------------------


def make_record(folder: Path, settings: dict[str, str], toolchain: dict[str, str]) -> str:
    """The record of the exes in FOLDER built with SETTINGS (the fields
    before the toolchain's) by TOOLCHAIN; ValueError names what the grammar
    refuses."""
    values = {"Format": RECORD_FORMAT, "Source": "Tarnwick", "Source-Tree": "clean", **settings}
    for field in TOOLCHAIN_FIELDS:
        if field not in toolchain:
            raise ValueError(f"the toolchain record has no {field} field")
        values[field] = toolchain[field]
    values["Unsigned-SHA256"] = sha256_of(bytes(folder / UNSIGNED_EXE)) or ""
    if (folder / SIGNED_EXE).exists():
        values["Signed-SHA256"] = sha256_of(bytes(folder / SIGNED_EXE)) or ""
    problems = [problem for field, value in values.items()
                if (problem := value_problem(field, value))]
    if problems:
        raise ValueError("; ".join(problems))
    return record_text(values)


# --- the command line ---------------------------------------------------------------


def argument(text: str) -> str:
    """A command-line argument as the bytes it was, one character per byte."""
    return text_of(os.fsencode(text))


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="release_check.py")
    commands = parser.add_subparsers(dest="command", required=True)
    check = commands.add_parser("check")
    check.add_argument("folder")
    check.add_argument("--scratch", required=True)
    check.add_argument("--facts", required=True)
    check.add_argument("--cafile")
    check.add_argument("--pin")
    check.add_argument("--toolchain")
    write = commands.add_parser("write-record")
    write.add_argument("folder")
    for name in ("commit", "epoch", "build-type", "host0", "host1", "toolchain"):
        write.add_argument("--" + name, required=True)
    value = commands.add_parser("value")
    value.add_argument("field")
    value.add_argument("value")
    commands.add_parser("fingerprint").add_argument("text")
    commands.add_parser("escape").add_argument("text")
    difference = commands.add_parser("difference")
    difference.add_argument("files", nargs=2)
    args = parser.parse_args(argv)

    if args.command == "escape":
        print(escape(argument(args.text)))
        return 0
    if args.command == "fingerprint":
        fingerprint = signer_fingerprint(argument(args.text))
        if fingerprint is None:
            return 1
        print(fingerprint)
        return 0
    if args.command == "value":
        problem = value_problem(argument(args.field), argument(args.value))
        if problem is not None:
            print(escape(problem))
            return 1
        return 0
    if args.command == "difference":
        try:
            found = first_difference(*args.files)
        except OSError as error:
            found = f"which cannot be read ({escape(error.strerror or str(error))})"
        if found is None:
            return 0
        print(found)
        return 1
    if args.command == "write-record":
        settings = {"Source-Commit": args.commit, "SOURCE_DATE_EPOCH": args.epoch,
                    "CMAKE_BUILD_TYPE": args.build_type,
                    "TARNWICK_STAT_HOST_STAND0": args.host0,
                    "TARNWICK_STAT_HOST_STAND1": args.host1}
        folder = Path(args.folder)
        try:
            text = make_record(folder, {k: argument(v) for k, v in settings.items()},
                               key_values(Path(args.toolchain).read_bytes()))
        except ValueError as error:
            print(f"release_check.py: the build record would not hold: {escape(str(error))}",
                  file=sys.stderr)
            return 1
        (folder / RECORD_NAME).write_bytes(text.encode("latin-1"))
        return 0

    pin = None
    if args.pin:
        pin = signer_fingerprint(argument(args.pin))
        if pin is None:
            parser.error("--pin is not a SHA-256 fingerprint")
    here = key_values(Path(args.toolchain).read_bytes()) if args.toolchain else None
    release = Release(os.fsencode(args.folder), Path(args.scratch))
    outcome = check_release(release, args.cafile or None, pin, here,
                            emit=lambda line: print(line, flush=True))
    facts = Path(args.facts)
    partial = facts.with_name(facts.name + ".partial")
    partial.write_text(outcome.facts())
    partial.replace(facts)
    return 1 if outcome.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
