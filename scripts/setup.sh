#!/usr/bin/env bash
# Installs what building and testing Tarnwick needs on Debian 12 (as root).
# Does nothing when everything is already there.
#
#   scripts/setup.sh      building, and testing on this machine
#   scripts/setup.sh vm   also the test VM (scripts/testvm.sh), for machines
#                         whose kernel runs no 32-bit code
set -euo pipefail

packages=(
  cmake ninja-build g++ googletest                 # native build and unit tests
  g++-mingw-w64-i686-posix mingw-w64-i686-dev      # 32-bit Windows cross build
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev  # 64-bit Windows test build
  wine wine64 wine32:i386                          # running Windows programs
  python3 python3-pytest                           # end-to-end tests
  clang libclang-rt-14-dev                         # fuzz targets
  osslsigncode openssl                             # release signing and its tests
)
if [ "${1:-}" = vm ]; then
  packages+=(qemu-system-x86 mmdebstrap e2fsprogs)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
dpkg --add-architecture i386
apt-get update -q
apt-get install -y -q "${packages[@]}" </dev/null
