"""The mirror the scripts take from the machine's apt sources
(scripts/lib/apt-mirror.sh): which entry of which file counts, in apt's
order, in both formats."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HELPER = ROOT / "scripts" / "lib" / "apt-mirror.sh"

DEBIAN_SOURCES = """\
Types: deb
URIs: file:/srv/mirror-1/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: file:/srv/mirror-1/debian-security
Suites: bookworm-security
Components: main
"""

# (files under the apt folder, the mirror expected or None for "none found")
CASES = {
    "one-line, options in brackets with spaces": (
        {"sources.list": "# a comment\ndeb [ arch=amd64 signed-by=/k.gpg ] file:/srv/mirror-2/debian bookworm main contrib\n"},
        "file:/srv/mirror-2/debian"),
    "one-line: deb-src, security, no main and a foreign suite are passed over": (
        {"sources.list": "deb-src file:/srv/mirror-3/debian bookworm main\n"
                         "deb file:/srv/mirror-4/debian-security bookworm-security main\n"
                         "deb file:/srv/mirror-5/debian bookworm contrib non-free\n"
                         "deb file:/srv/mirror-6/apt cloud-sdk-bookworm main\n"
                         "deb cdrom:[Debian 12]/ bookworm main\n"
                         "#deb file:/srv/mirror-7/debian bookworm main\n"
                         "deb http://127.0.0.1:3142/debian trixie-updates main # a proxy on this machine\n"},
        "http://127.0.0.1:3142/debian"),
    "deb822 with the security stanza after it": (
        {"sources.list.d/debian.sources": DEBIAN_SOURCES}, "file:/srv/mirror-1/debian"),
    "deb822: disabled, deb-src only and a vendor's stanza first; several URIs": (
        {"sources.list.d/a.sources":
            "Types: deb\nURIs: file:/srv/mirror-9/debian\nSuites: bookworm\nComponents: main\nEnabled: no\n\n"
            "Types: deb-src\nURIs: file:/srv/mirror-3/debian\nSuites: bookworm\nComponents: main\n\n"
            "# a vendor\nTypes: deb\nURIs: file:/srv/mirror-6/node_20.x\nSuites: nodistro\nComponents: main\n\n"
            "types: deb deb-src\nuris: file:/srv/mirror-10/debian\n  file:/srv/mirror-11/debian\n"
            "suites: stable\ncomponents: main\n"},
        "file:/srv/mirror-10/debian"),
    "sources.list first, then the parts by name; other names ignored": (
        {"sources.list": "deb file:/srv/mirror-6/apt nodistro main\n",
         "sources.list.d/b.list": "deb file:/srv/mirror-12/debian sid main\n",
         "sources.list.d/a.sources": DEBIAN_SOURCES,
         "sources.list.d/0.list.disabled": "deb file:/srv/mirror-13/debian bookworm main\n"},
        "file:/srv/mirror-1/debian"),
    "a file mirror": ({"sources.list": "deb file:/srv/mirror/debian bookworm-backports main\n"},
                      "file:/srv/mirror/debian"),
    "only a vendor's and the security archive": (
        {"sources.list": "deb file:/srv/mirror-4/debian-security bookworm-security main\n",
         "sources.list.d/vendor.list": "deb file:/srv/mirror-6/php bookworm-php main\n"},
        None),
    "no sources at all": ({}, None),
}


@pytest.mark.parametrize("files,expected", CASES.values(), ids=CASES.keys())
def test_mirror_from_apt_sources(tmp_path: Path, files: dict[str, str], expected: str | None):
    (tmp_path / "sources.list.d").mkdir()
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    result = subprocess.run(["bash", "-c", '. "$0" && apt_debian_mirror "$1"', HELPER, tmp_path],
                            capture_output=True, text=True, timeout=30)
    if expected is None:
        assert (result.returncode, result.stdout) == (1, "")
    else:
        assert (result.returncode, result.stdout) == (0, expected + "\n")
