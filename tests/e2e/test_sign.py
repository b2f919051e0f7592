"""scripts/sign.sh: a built launcher signed with a throwaway vendor key.

The key is a throwaway one (signing_key.py): a self-signed code-signing
certificate packed into a password-protected PKCS#12 file. The signed exe is
checked with `osslsigncode verify` against that certificate. Only the last
test runs anything under Wine.
"""

from __future__ import annotations

import hashlib
import os
import re
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BANNER, LAUNCHER_EXE, PRODUCT_EXE, ROOT, TEST_ARCH
from interrupts import default_interrupts
from pe_checks import (check_manifest_and_version_resource,
                       check_windowless_pe32_importing_known_dlls, checksum_field_offset,
                       pe_checksum, pe_header_offset, sections)
from signing_key import VendorKey, make_vendor_key, missing_signing_tools

SIGN = ROOT / "scripts" / "sign.sh"
SIGNER = "Tarnwick Test Vendor"
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def run(argv: list, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120, **kwargs)


@pytest.fixture(scope="session")
def vendor_key(tmp_path_factory) -> VendorKey:
    for tool in missing_signing_tools():
        pytest.fail(f"{tool} is needed to sign and check the launcher "
                    "(scripts/setup.sh installs it)")
    return make_vendor_key(tmp_path_factory.mktemp("vendor-key"), SIGNER)


def sign(key: VendorKey, source, target, *, cwd=None, trace=False,
         **settings: str | None) -> subprocess.CompletedProcess:
    """Runs sign.sh with the vendor's key; `settings` override or (None) drop variables."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TARNWICK_SIGN_") and k != "SOURCE_DATE_EPOCH"}
    env.update(TARNWICK_SIGN_PKCS12=str(key.pkcs12),
               TARNWICK_SIGN_PASSWORD_FILE=str(key.password_file),
               SOURCE_DATE_EPOCH=str(key.epoch))
    for name, value in settings.items():
        env.pop(name, None)
        if value is not None:
            env[name] = value
    shell = ["bash", "-x"] if trace else []
    return run([*shell, SIGN, source, target], env=env, cwd=cwd)


def verify(key: VendorKey, exe: Path) -> subprocess.CompletedProcess:
    return run(["osslsigncode", "verify", "-CAfile", key.certificate, "-in", exe])


def openssl_time(epoch: int) -> str:
    t = time.gmtime(epoch)
    return (f"{MONTHS[t.tm_mon - 1]} {t.tm_mday:2d} {t.tm_hour:02d}:{t.tm_min:02d}:"
            f"{t.tm_sec:02d} {t.tm_year} GMT")


@pytest.fixture(scope="session")
def signed_product(vendor_key, tmp_path_factory) -> Path:
    assert PRODUCT_EXE.exists(), f"{PRODUCT_EXE} is missing: build the windows preset first"
    signed = tmp_path_factory.mktemp("signed") / "Tarnwick.exe"
    result = sign(vendor_key, PRODUCT_EXE, signed)
    assert result.returncode == 0, result.stderr
    return signed


# --- The signature -----------------------------------------------------------------


def test_signed_product_verifies_against_the_vendor_certificate(vendor_key, signed_product):
    result = verify(vendor_key, signed_product)
    report = result.stdout + result.stderr
    assert result.returncode == 0, report
    assert re.search(rf"Signer #0:\s+Subject: /CN={SIGNER}\s", report)
    assert re.search(r"^Message digest algorithm\s*: SHA256$", report, re.M)
    assert "Text description: Tarnwick\n" in report
    assert f"Signing time: {openssl_time(vendor_key.epoch)}\n" in report
    assert "Signature verification: ok" in report


def test_signed_product_keeps_its_headers_imports_manifest_and_version(signed_product):
    check_windowless_pe32_importing_known_dlls(signed_product)
    check_manifest_and_version_resource(signed_product)


def test_changed_code_byte_fails_verification(vendor_key, signed_product, tmp_path):
    data = bytearray(signed_product.read_bytes())
    offset, size = sections(bytes(data))[".text"]
    assert size > 0
    data[offset + size // 2] ^= 0x01
    tampered = tmp_path / "Tarnwick.exe"
    tampered.write_bytes(data)
    result = verify(vendor_key, tampered)
    report = result.stdout + result.stderr
    assert result.returncode != 0, report
    assert "MISMATCH" in report
    assert "Signature verification: ok" not in report


def test_removing_the_signature_gives_back_the_unsigned_exe(signed_product, tmp_path):
    unsigned = PRODUCT_EXE.read_bytes()
    # osslsigncode pads the file to 8 bytes before the signature and writes a
    # fresh checksum when it takes the signature off. The build links with a
    # valid checksum and a length in whole 512-byte file-alignment units, so
    # neither changes anything.
    field = checksum_field_offset(unsigned)
    assert struct.unpack_from("<I", unsigned, field)[0] == pe_checksum(unsigned), \
        "the build's PE checksum is not the image's checksum"
    assert len(unsigned) % 8 == 0, "the exe's length is not a multiple of 8"

    removed = tmp_path / "unsigned.exe"
    result = run(["osslsigncode", "remove-signature", "-in", signed_product, "-out", removed])
    assert result.returncode == 0, result.stdout + result.stderr
    back = removed.read_bytes()
    first_difference = next((i for i, (a, b) in enumerate(zip(back, unsigned)) if a != b), None)
    assert (len(back), first_difference) == (len(unsigned), None)


def test_signing_again_at_the_same_time_gives_the_same_bytes(vendor_key, signed_product,
                                                             tmp_path):
    again = tmp_path / "again.exe"
    result = sign(vendor_key, PRODUCT_EXE, again)
    assert result.returncode == 0, result.stderr
    assert again.read_bytes() == signed_product.read_bytes()


def test_password_reaches_osslsigncode_only_as_a_file_name(vendor_key, tmp_path):
    # Under `bash -x` every command the script runs is traced with its
    # arguments, and every variable it sets with its value.
    result = sign(vendor_key, PRODUCT_EXE, tmp_path / "Tarnwick.exe", trace=True)
    assert result.returncode == 0, result.stderr
    assert vendor_key.password not in result.stdout + result.stderr
    (command,) = re.findall(r"^\++ osslsigncode sign (.*)$", result.stderr, re.M)
    assert f"-readpass {vendor_key.password_file} " in command
    assert "-h sha256 -n Tarnwick " in command
    assert f"-time {vendor_key.epoch} " in command


# --- Refusals ----------------------------------------------------------------------
#
# Each runs in a folder holding in.exe (the product), not-pe.txt, two broken
# PE files, link.exe (a link to in.exe) and release/; OUT is release/Tarnwick.exe
# unless the row names it.


def make_folder(folder: Path) -> None:
    folder.mkdir()
    (folder / "release").mkdir()
    product = PRODUCT_EXE.read_bytes()
    (folder / "in.exe").write_bytes(product)
    (folder / "not-pe.txt").write_text("a text file, not a program\n")
    lfanew = pe_header_offset(product)
    (folder / "no-pe-signature.exe").write_bytes(product[:lfanew] + b"NE\0\0" +
                                                 product[lfanew + 4:])
    (folder / "lfanew-past-end.exe").write_bytes(product[:0x3C] + b"\xf0\xff\xff\x7f" +
                                                 product[0x40:0x200])
    (folder / "link.exe").symlink_to("in.exe")
    (folder / "wrong-password.txt").write_text("not the password\n")


def closed_port() -> socket.socket:
    """A bound socket that does not listen: connecting to its port is refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


OUT = "release/Tarnwick.exe"
REFUSALS = [
    # id, IN, OUT, settings ({folder}: the folder; None: unset), words of the message
    ("missing-key", "in.exe", OUT, {"TARNWICK_SIGN_PKCS12": "{folder}/absent.p12"},
     "missing or unreadable"),
    ("key-not-pkcs12", "in.exe", OUT, {"TARNWICK_SIGN_PKCS12": "{folder}/not-pe.txt"},
     "not a PKCS#12 file"),
    ("wrong-password", "in.exe", OUT,
     {"TARNWICK_SIGN_PASSWORD_FILE": "{folder}/wrong-password.txt"}, "wrong password"),
    ("no-password-file", "in.exe", OUT, {"TARNWICK_SIGN_PASSWORD_FILE": None},
     "needs a password"),
    ("missing-password-file", "in.exe", OUT,
     {"TARNWICK_SIGN_PASSWORD_FILE": "{folder}/absent.txt"}, "missing or unreadable"),
    ("text-file", "not-pe.txt", OUT, {}, "not a PE file: no MZ header"),
    ("no-pe-signature", "no-pe-signature.exe", OUT, {}, "not a PE file: no PE signature"),
    ("lfanew-past-end", "lfanew-past-end.exe", OUT, {}, "not a PE file: no PE signature"),
    ("time-stamp-server-down", "in.exe", OUT,
     {"TARNWICK_SIGN_TIMESTAMP_URL": "http://127.0.0.1:{port}/"}, "time-stamping"),
    ("out-folder-missing", "in.exe", "absent/Tarnwick.exe", {}, "no such writable folder"),
    ("out-is-in", "in.exe", "in.exe", {}, "same file"),
    ("out-is-in-dot-slash", "in.exe", "./in.exe", {}, "same file"),
    ("out-is-in-dot-dot", "./in.exe", "release/../in.exe", {}, "same file"),
    ("out-is-a-link-to-in", "in.exe", "link.exe", {}, "same file"),
]


def snapshot(folder: Path) -> dict[str, str]:
    """Every entry below `folder` with a digest of its content."""
    return {str(p.relative_to(folder)): "link" if p.is_symlink() else
            "dir" if p.is_dir() else hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(folder.rglob("*"))}


def refusal_params():
    for case, source, target, settings, words in REFUSALS:
        if target != OUT:
            yield pytest.param(source, target, settings, words, False, id=case)
            continue
        for existing in (False, True):
            yield pytest.param(source, target, settings, words, existing,
                               id=f"{case}-{'existing' if existing else 'new'}-out")


@pytest.mark.parametrize("source,target,settings,words,out_exists", refusal_params())
def test_refusal_leaves_every_file_as_it_was(vendor_key, tmp_path, source, target,
                                             settings, words, out_exists):
    folder = tmp_path / "work"
    make_folder(folder)
    if out_exists:
        (folder / OUT).write_bytes(b"the previous release\n")
    listener = closed_port()
    port = listener.getsockname()[1]
    settings = {name: value if value is None else value.format(folder=folder, port=port)
                for name, value in settings.items()}
    before = snapshot(folder)

    result = sign(vendor_key, source, target, cwd=folder, **settings)
    listener.close()

    assert result.returncode != 0
    message = result.stderr
    assert message.count("\n") == 1 and message.endswith("\n"), message
    assert words in message
    assert result.stdout == ""
    assert vendor_key.password not in message and "PRIVATE KEY" not in message
    assert snapshot(folder) == before


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_interrupted_signing_leaves_every_file_as_it_was(vendor_key, tmp_path, sig):
    # A stand-in osslsigncode writes half a file and waits to be interrupted,
    # as a Ctrl-C (or a job's end) reaches the whole process group.
    folder = tmp_path / "work"
    make_folder(folder)
    (folder / OUT).write_bytes(b"the previous release\n")
    tools, started = tmp_path / "tools", tmp_path / "started"
    tools.mkdir()
    stand_in = tools / "osslsigncode"
    stand_in.write_text('#!/bin/sh\nwhile [ $# -gt 0 ]; do [ "$1" = -out ] && out=$2; shift; done\n'
                        f'printf MZhalf > "$out"\n: > "{started}"\nexec sleep 60\n')
    stand_in.chmod(0o755)
    before = snapshot(folder)

    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_SIGN_")}
    env.update(PATH=f"{tools}:{env['PATH']}", TARNWICK_SIGN_PKCS12=str(vendor_key.pkcs12))
    process = subprocess.Popen([str(SIGN), "in.exe", OUT], cwd=folder, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True,
                               preexec_fn=default_interrupts)
    try:
        deadline = time.monotonic() + 30
        while not started.exists():
            assert process.poll() is None and time.monotonic() < deadline, \
                "the stand-in osslsigncode never started"
            time.sleep(0.05)
        assert any(p.name == "signed.exe" for p in (folder / "release").rglob("*"))
        os.killpg(process.pid, sig)
        assert process.wait(timeout=30) != 0
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    assert snapshot(folder) == before


# --- Under Wine ------------------------------------------------------------------------


@pytest.mark.skipif(TEST_ARCH != "32",
                    reason="the signed launcher is the 32-bit exe, and the build under test "
                           "is the 64-bit one (this machine cannot start 32-bit programs, "
                           "or TARNWICK_TEST_ARCH=64)")
def test_signed_launcher_starts_the_application(vendor_key, e2e):
    launcher = e2e.root / "bin" / "Tarnwick.exe"
    launcher.parent.mkdir(parents=True)
    signed = sign(vendor_key, LAUNCHER_EXE, launcher)
    assert signed.returncode == 0, signed.stderr
    e2e.install_app()

    result = e2e.run(launcher, ["one", "two words"])

    app = e2e.win(e2e.app_path)
    assert result.log == [BANNER, f'{app} one "two words"', "Success"]
    assert result.exit_code == 0
    (started,) = e2e.started(at_least=1)
    assert started["exe"] == app
    assert started["argv"][1:] == ["one", "two words"]
