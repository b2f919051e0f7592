#!/usr/bin/env bash
# Prints the Windows build this machine's Wine can test (32 or 64) and why,
# one a line: scripts/lib/test-arch.sh's probe, for a caller that cannot
# source it.
set -eu
. "$(dirname "$0")/../lib/test-arch.sh"
tarnwick_test_arch
printf '%s\n%s\n' "$TARNWICK_PROBED_ARCH" "$TARNWICK_PROBED_ARCH_WHY"
