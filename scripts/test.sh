#!/usr/bin/env bash
# Builds both presets and runs every test: native unit tests (ASan/UBSan),
# Windows tests under Wine, the end-to-end tests of the built launcher, and
# a short run of every fuzz target.
# Installs what it needs first (Debian 12, as root).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh" || exit 1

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

step windows-configure cmake --preset windows &&
  step windows-build cmake --build --preset windows &&
  step windows-test ctest --preset windows

if [ -f build/windows/e2e/Tarnwick.exe ]; then
  step e2e /usr/bin/python3 -m pytest -q tests/e2e </dev/null
else
  failed+=("e2e (no build/windows/e2e/Tarnwick.exe)")
fi

# Every fuzz target for a short, bounded time, after replaying the kept inputs.
step fuzz "$root/scripts/fuzz.sh" 20

if [ ${#failed[@]} -ne 0 ]; then
  echo "=== FAILED: ${failed[*]}"
  exit 1
fi
echo "=== all tests passed"
