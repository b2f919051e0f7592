#!/usr/bin/env bash
# Builds and runs every test: native unit tests (ASan/UBSan), the collector
# over real sockets, as a Debian package and installed in a booted Debian
# container, Windows tests under Wine, the end-to-end tests of the built
# launcher (its events stored by a running collector too), and a short run
# of every fuzz target. Installs what it needs first (Debian 12 or 13, as
# root).
#
# The shipped 32-bit build (windows preset) is always built, and its exe file
# is always checked (PE32, GUI subsystem, manifest, version, imports). Its
# Windows tests and end-to-end tests run:
#   - under Wine here, where this machine runs 32-bit programs;
#   - else in a small virtual machine that does (scripts/testvm.sh), the
#     build staying on this machine and only the running done in the guest;
#   - or, with TARNWICK_TEST_ARCH=64, against the 64-bit test build of the
#     same sources (windows64 preset) under Wine here: the quick path for
#     development, never the proof.
# scripts/lib/test-arch.sh probes; TARNWICK_TEST_ARCH=32, 64 or vm forces a
# path. On the VM path, the guest is asked for the 32-bit build.
#
#   scripts/test.sh                      everything
#   scripts/test.sh --windows-tests P    only the Windows and end-to-end tests
#                                        of the built preset P (what the VM runs)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Ctrl-C (or a TERM) ends the run here, after the step it came in: bash runs
# the trap once that step's command has returned, and nothing later starts.
trap 'echo "=== interrupted: the test command stopped, later steps not run"; exit 130' INT TERM HUP

failed=()
step() {
  local name=$1
  shift
  echo "=== $name: $*"
  if ! "$@"; then
    failed+=("$name")
    return 1
  fi
}

# The Windows test programs under CTest, then the end-to-end suite, both
# against the built preset $1.
windows_tests() {
  local preset=$1
  if [ -f "build/$preset/build.ninja" ]; then
    step "$preset-test" ctest --preset "$preset"
  fi
  # The end-to-end suite runs the build under test and checks the shipped exe.
  if [ -f "build/$preset/e2e/Tarnwick.exe" ] && [ -f build/windows/Tarnwick.exe ]; then
    step e2e env TARNWICK_E2E_BUILD="$root/build/$preset" \
      /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e </dev/null
  else
    failed+=("e2e (build/$preset/e2e/Tarnwick.exe or build/windows/Tarnwick.exe missing)")
  fi
}

if [ "${1:-}" = --windows-tests ]; then
  windows_tests "${2:?which preset}"
  if [ ${#failed[@]} -ne 0 ]; then
    echo "=== FAILED: ${failed[*]}"
    exit 1
  fi
  exit 0
fi

"$root/scripts/setup.sh" || exit 1
. "$root/scripts/lib/test-arch.sh"
tarnwick_test_arch || exit 1
if [ "${TARNWICK_TEST_ARCH:-}" = vm ]; then
  path=vm
  why="forced by TARNWICK_TEST_ARCH=vm"
else
  why=$TARNWICK_PROBED_ARCH_WHY
  if [ "$TARNWICK_PROBED_ARCH" = 32 ]; then
    path=native
  elif [ "${TARNWICK_TEST_ARCH:-}" = 64 ]; then
    path=64
  else
    path=vm
  fi
fi
case "$path" in
  native) tested="the 32-bit build (windows), $why" ;;
  vm) tested="the 32-bit build (windows) in a VM, $why" ;;
  64) tested="the 64-bit build (windows64), $why" ;;
esac
if [ "$path" = vm ]; then
  "$root/scripts/setup.sh" vm || exit 1
fi
echo "=== testing $tested"
started=$SECONDS

# A throwaway PostgreSQL for the collector's tests (TARNWICK_TEST_PG_URL),
# stopped and removed on every exit.
pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-pg.XXXXXX")
trap '"$root/scripts/libexec/pg-cluster.sh" stop "$pg_dir"' EXIT
start_postgresql() {
  TARNWICK_TEST_PG_URL=$("$root/scripts/libexec/pg-cluster.sh" start "$pg_dir") &&
    export TARNWICK_TEST_PG_URL
}
step postgresql start_postgresql

step native-configure cmake --preset native &&
  step native-build cmake --build --preset native &&
  step native-test ctest --preset native
# The collector over real sockets (requests, hostile clients, faults under
# load) and its report page in a real browser (headless chromium), here on
# this machine whichever way the Windows tests run. It starts its own
# PostgreSQL unless TARNWICK_TEST_PG_URL names one.
if [ -x build/native/collector/tarnwick-collector ]; then
  step collector /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/collector </dev/null
else
  failed+=("collector (build/native/collector/tarnwick-collector missing)")
fi

# The collector's Debian package (scripts/package.sh, about three minutes):
# lintian, its files and conffile, its unit's systemd security rating, the
# packaged program on the packaged configuration.
step package /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/package </dev/null

# The package installed in a booted Debian of this machine's release
# (systemd-nspawn; scripts/libexec/debian-container.sh makes its root once,
# in a few minutes, and caches it): start, user, restart, reload, security
# rating, install over, remove, purge. Under a minute once the root is
# cached. Every container stops when the step ends, however it ends.
installed_tests() {
  local built
  built=$(ls build/deb/tarnwick-collector_*.deb 2>/dev/null | head -n 1)
  TARNWICK_DEB=${built:+$root/$built} /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    tests/installed </dev/null
}
step installed installed_tests

# The product, whichever way its tests run.
step windows-configure cmake --preset windows &&
  step windows-build cmake --build --preset windows

case "$path" in
  native)
    windows_tests windows
    ;;
  64)
    step windows64-configure cmake --preset windows64 &&
      step windows64-build cmake --build --preset windows64
    windows_tests windows64
    ;;
  vm)
    # Wine prefixes on the guest's memory file system, not on the share.
    if [ -f build/windows/build.ninja ]; then
      step vm env TARNWICK_TEST_ARCH=32 \
        TARNWICK_WINEPREFIX=/tmp/tarnwick-wineprefix \
        TARNWICK_E2E_WINEPREFIX=/tmp/tarnwick-e2e-wineprefix \
        "$root/scripts/testvm.sh" run bash scripts/test.sh --windows-tests windows
    fi
    ;;
esac

step release /usr/bin/python3 -m pytest -q tests/release </dev/null
step scripts /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/scripts </dev/null

# Every fuzz target for a short, bounded time, after replaying the kept inputs.
step fuzz "$root/scripts/fuzz.sh" 20

echo "=== tested $tested, in $((SECONDS - started)) s"
if [ ${#failed[@]} -ne 0 ]; then
  echo "=== FAILED: ${failed[*]}"
  exit 1
fi
echo "=== all tests passed"
