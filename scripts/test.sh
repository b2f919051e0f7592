#!/usr/bin/env bash
# Builds and runs every test: native unit tests (ASan/UBSan), Windows tests
# under Wine, the end-to-end tests of the built launcher, and a short run of
# every fuzz target. Installs what it needs first (Debian 12 or 13, as root).
#
# The shipped 32-bit build (windows preset) is always built, and its exe file
# is always checked (PE32, GUI subsystem, manifest, version, imports). The
# Windows tests and the end-to-end tests run against it where this machine
# runs 32-bit programs, else against the 64-bit test build of the same
# sources (windows64 preset); scripts/test-arch.sh decides, and
# TARNWICK_TEST_ARCH=32 or 64 forces either.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh" || exit 1
. "$root/scripts/test-arch.sh"
tarnwick_test_arch || exit 1
if [ "$TARNWICK_TEST_ARCH" = 32 ]; then
  tested="the 32-bit build (windows), $TARNWICK_TEST_ARCH_WHY"
  win_preset=windows
else
  tested="the 64-bit build (windows64), $TARNWICK_TEST_ARCH_WHY"
  win_preset=windows64
fi
echo "=== testing $tested"
started=$SECONDS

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

step native-configure cmake --preset native &&
  step native-build cmake --build --preset native &&
  step native-test ctest --preset native

# The product, whichever build runs the tests.
step windows-configure cmake --preset windows &&
  step windows-build cmake --build --preset windows

if [ "$win_preset" = windows64 ]; then
  step windows64-configure cmake --preset windows64 &&
    step windows64-build cmake --build --preset windows64
fi
if [ -f "build/$win_preset/build.ninja" ]; then
  step "$win_preset-test" ctest --preset "$win_preset"
fi

# The end-to-end suite runs the build under test and checks the shipped exe.
if [ -f "build/$win_preset/e2e/Tarnwick.exe" ] && [ -f build/windows/Tarnwick.exe ]; then
  step e2e env TARNWICK_E2E_BUILD="$root/build/$win_preset" \
    /usr/bin/python3 -m pytest -q tests/e2e </dev/null
else
  failed+=("e2e (build/$win_preset/e2e/Tarnwick.exe or build/windows/Tarnwick.exe missing)")
fi

# Every fuzz target for a short, bounded time, after replaying the kept inputs.
step fuzz "$root/scripts/fuzz.sh" 20

echo "=== tested $tested, in $((SECONDS - started)) s"
if [ ${#failed[@]} -ne 0 ]; then
  echo "=== FAILED: ${failed[*]}"
  exit 1
fi
echo "=== all tests passed"
