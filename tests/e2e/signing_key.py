"""A throwaway vendor key for signing tests: a code-signing certificate made
with openssl, self-signed or issued by a throwaway certificate authority,
packed into a password-protected PKCS#12 file.
"""

from __future__ import annotations

import dataclasses
import secrets
import shutil
import subprocess
import time
from pathlib import Path


@dataclasses.dataclass
class VendorKey:
    pkcs12: Path
    certificate: Path
    password_file: Path
    password: str
    epoch: int  # a signing time inside the certificate's validity
    fingerprint: str  # the certificate's SHA-256, as `openssl x509 -fingerprint` prints it


@dataclasses.dataclass
class Authority:
    certificate: Path
    key: Path


def missing_signing_tools() -> list[str]:
    return [tool for tool in ("osslsigncode", "openssl") if shutil.which(tool) is None]


def run(argv: list) -> str:
    made = subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120)
    assert made.returncode == 0, made.stderr
    return made.stdout


def make_authority(folder: Path, name: str) -> Authority:
    """A self-signed certificate authority `name` in `folder`."""
    key, certificate = folder / "ca-key.pem", folder / "ca.pem"
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
         "-keyout", key, "-out", certificate, "-subj", f"/CN={name}",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign"])
    return Authority(certificate, key)


def make_vendor_key(folder: Path, signer: str, authority: Authority | None = None) -> VendorKey:
    """A key for `signer` (the certificate's CN) in `folder`, its certificate
    self-signed or issued by `authority` (whose certificate the PKCS#12 file
    then holds too); its private key exists only inside the PKCS#12 file."""
    password = "pw-" + secrets.token_hex(12)
    password_file = folder / "password.txt"
    password_file.write_text(password + "\n")
    private_key, certificate = folder / "key.pem", folder / "certificate.pem"
    usage = ["-addext", "extendedKeyUsage=codeSigning",
             "-addext", "keyUsage=critical,digitalSignature"]
    chain = []
    if authority is None:
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
             "-keyout", private_key, "-out", certificate, "-subj", f"/CN={signer}", *usage])
    else:
        request = folder / "request.pem"
        run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", private_key,
             "-out", request, "-subj", f"/CN={signer}", *usage])
        run(["openssl", "x509", "-req", "-in", request, "-CA", authority.certificate,
             "-CAkey", authority.key, "-set_serial", str(secrets.randbits(63)), "-days", "30",
             "-copy_extensions", "copy", "-out", certificate])
        chain = ["-certfile", authority.certificate]
    pkcs12 = folder / "vendor.p12"
    run(["openssl", "pkcs12", "-export", "-inkey", private_key, "-in", certificate, *chain,
         "-name", signer, "-out", pkcs12, "-passout", f"file:{password_file}"])
    private_key.unlink()
    fingerprint = run(["openssl", "x509", "-in", certificate, "-noout", "-fingerprint",
                       "-sha256"]).strip().split("=", 1)[1]
    # A day into the certificate's month, and never the time a signing runs.
    return VendorKey(pkcs12, certificate, password_file, password, int(time.time()) + 86400,
                     fingerprint)
