"""A throwaway vendor key for signing tests: a self-signed code-signing
certificate made with openssl, packed into a password-protected PKCS#12 file.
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


def missing_signing_tools() -> list[str]:
    return [tool for tool in ("osslsigncode", "openssl") if shutil.which(tool) is None]


def make_vendor_key(folder: Path, signer: str) -> VendorKey:
    """A key for `signer` (the certificate's CN) in `folder`; its private key
    exists only inside the PKCS#12 file."""
    def run(argv: list) -> None:
        made = subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=120)
        assert made.returncode == 0, made.stderr

    password = "pw-" + secrets.token_hex(12)
    password_file = folder / "password.txt"
    password_file.write_text(password + "\n")
    private_key, certificate = folder / "key.pem", folder / "certificate.pem"
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
         "-keyout", private_key, "-out", certificate, "-subj", f"/CN={signer}",
         "-addext", "extendedKeyUsage=codeSigning",
         "-addext", "keyUsage=critical,digitalSignature"])
    pkcs12 = folder / "vendor.p12"
    run(["openssl", "pkcs12", "-export", "-inkey", private_key, "-in", certificate,
         "-name", signer, "-out", pkcs12, "-passout", f"file:{password_file}"])
    private_key.unlink()
    # A day into the certificate's month, and never the time a signing runs.
    return VendorKey(pkcs12, certificate, password_file, password, int(time.time()) + 86400)
