"""Checks of a built launcher exe as a file, shared by the launch and signing tests.

Each check_* function takes the exe's path and fails with an assertion when
the exe is not what the build makes: a windowless PE32 importing only
KnownDLLs, with the product's manifest and version resource.
"""

from __future__ import annotations

import re
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

KNOWN_DLLS = {
    "kernel32.dll", "advapi32.dll", "user32.dll", "gdi32.dll", "shell32.dll", "shlwapi.dll",
    "ole32.dll", "oleaut32.dll", "msvcrt.dll", "comdlg32.dll", "imm32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "normaliz.dll", "nsi.dll", "imagehlp.dll",
    "wldap32.dll", "ws2_32.dll", "combase.dll", "shcore.dll", "msctf.dll",
}

SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10
}


def check_windowless_pe32_importing_known_dlls(exe: Path) -> None:
    objdump = shutil.which("i686-w64-mingw32-objdump")
    assert objdump, "i686-w64-mingw32-objdump is needed"
    assert exe.exists(), f"{exe} is missing"
    headers = subprocess.run([objdump, "-p", str(exe)], capture_output=True, text=True,
                             check=True).stdout
    assert "file format pei-i386" in headers
    assert re.search(r"^Magic\s+010b\s+\(PE32\)", headers, re.M)
    assert re.search(r"^Subsystem\s+00000002\s+\(Windows GUI\)", headers, re.M)
    imports = {m.lower() for m in re.findall(r"DLL Name: (\S+)", headers)}
    assert imports, "no import table found"
    assert imports <= KNOWN_DLLS, f"not KnownDLLs: {sorted(imports - KNOWN_DLLS)}"


def check_manifest_and_version_resource(exe: Path) -> None:
    data = exe.read_bytes()
    start = data.index(b"<?xml")
    end = data.index(b"</assembly>", start) + len(b"</assembly>")
    manifest = ET.fromstring(data[start:end])
    ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
          "c": "urn:schemas-microsoft-com:compatibility.v1"}
    level = manifest.find(".//v3:requestedExecutionLevel", ns)
    assert level.get("level") == "asInvoker" and level.get("uiAccess") == "false"
    controls = manifest.find(".//v1:dependentAssembly/v1:assemblyIdentity", ns)
    assert controls.get("name") == "Microsoft.Windows.Common-Controls"
    assert controls.get("version") == "6.0.0.0"
    supported = {e.get("Id").lower() for e in manifest.findall(".//c:supportedOS", ns)}
    assert supported == SUPPORTED_OS

    fixed = data.index(struct.pack("<I", 0xFEEF04BD))
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", data, fixed + 8)
    version = (4 << 16 | 0, 1442 << 16 | 44844)
    assert (file_ms, file_ls) == version and (product_ms, product_ls) == version
    product_name = re.compile("ProductName\0".encode("utf-16-le") + b"(?:\0\0)?" +
                              "Tarnwick\0".encode("utf-16-le"))
    assert product_name.search(data)


# --- PE layout ------------------------------------------------------------------


def pe_signature_offset(data: bytes) -> int | None:
    """File offset of the "PE\\0\\0" signature; None when `data` is no PE image."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return None
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    return offset if data[offset:offset + 4] == b"PE\0\0" else None


def pe_header_offset(data: bytes) -> int:
    """File offset of the "PE\\0\\0" signature."""
    assert data[:2] == b"MZ", "no MZ header"
    offset = pe_signature_offset(data)
    assert offset is not None, "no PE signature at e_lfanew"
    return offset


def pe_bits(exe: Path) -> int | None:
    """32 or 64 for a PE32 or PE32+ image; None when it is not one."""
    try:
        data = exe.read_bytes()
    except OSError:
        return None
    offset = pe_signature_offset(data)
    if offset is None or len(data) < offset + 26:
        return None
    magic = struct.unpack_from("<H", data, offset + 24)[0]
    return {0x10B: 32, 0x20B: 64}.get(magic)


def checksum_field_offset(data: bytes) -> int:
    """File offset of CheckSum in the optional header (PE32 and PE32+ alike)."""
    return pe_header_offset(data) + 4 + 20 + 64


def pe_checksum(data: bytes) -> int:
    """The PE image checksum of `data`, its own CheckSum field counted as zero."""
    field = checksum_field_offset(data)
    image = data[:field] + b"\0\0\0\0" + data[field + 4:]
    if len(image) % 2:
        image += b"\0"
    total = sum(struct.unpack(f"<{len(image) // 2}H", image))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def sections(data: bytes) -> dict[str, tuple[int, int]]:
    """Section name -> (file offset, size in the file) from the section table."""
    pe = pe_header_offset(data)
    count, optional_size = struct.unpack_from("<H12xH", data, pe + 4 + 2)
    table = pe + 4 + 20 + optional_size
    found = {}
    for i in range(count):
        entry = table + 40 * i
        name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        raw_size, raw_offset = struct.unpack_from("<II", data, entry + 16)
        found[name] = (raw_offset, raw_size)
    return found
