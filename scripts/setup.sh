#!/usr/bin/env bash
# Installs what building and testing Tarnwick needs on Debian 12 or 13 (as
# root). Does nothing when everything is already there. On any other system
# it names, in one line, the packages it needs.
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
  clang                                            # fuzz targets (and below)
  osslsigncode openssl git                         # releases: signing, the source commit; their tests
  libboost-dev libsqlite3-dev libpq-dev postgresql # the collector: HTTP (header-only), stores; its tests' server
  libsystemd-dev                                   # the collector: readiness told to systemd (sd_notify)
  libssl-dev ca-certificates                       # the collector: alerts to https webhooks (TLS, the system's CAs)
  libroaring-dev                                   # the collector: distinct machines as compressed bitmaps
  debhelper lintian                                # the collector's Debian package, its check
  nginx-light wrk                                  # the collector's benchmark: reference server, load
  mingw-w64-common                                 # winerror.h: the test that the report's error names cover it
  chromium chromium-driver python3-selenium        # collector report page: browser tests, demo screenshot
  faketime                                         # collector tests: events received days back
  systemd-container mmdebstrap                     # the package tested as installed, in a booted container
  prometheus                                       # the collector's metrics: promtool's check, a real scrape
)
if [ "${1:-}" = vm ]; then
  packages+=(qemu-system-x86 mmdebstrap e2fsprogs)
fi

# libFuzzer comes with the run-time package of clang's major version, which
# differs between releases: that of the installed clang, else the one the
# release's "clang" depends on (known once the package lists are fetched).
clang_runtime() {
  local major
  major=$(clang -dumpversion 2>/dev/null | cut -d. -f1)
  if [ -z "$major" ] && command -v apt-cache >/dev/null; then
    major=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n1)
  fi
  echo "libclang-rt-${major:-N}-dev"
}
runtime=$(clang_runtime)

missing=()
for p in "${packages[@]}" "$runtime"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

release=$(. /etc/os-release 2>/dev/null && echo "${ID:-}-${VERSION_ID:-}")
case "$release" in
  debian-12 | debian-13) ;;
  *)
    echo "setup: installs only on Debian 12 or 13; here, install these packages (Debian names; libclang-rt-N-dev for clang N): ${packages[*]} $runtime" >&2
    exit 1
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
dpkg --add-architecture i386
apt-get update -q
# Named only now when clang was not installed before.
missing=("${missing[@]/#libclang-rt-N-dev/$(clang_runtime)}")
echo "setup: installing ${missing[*]}" >&2
apt-get install -y -q "${packages[@]}" "$(clang_runtime)" </dev/null
