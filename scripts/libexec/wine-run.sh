#!/usr/bin/env bash
# Runs one Windows program under Wine: the emulator CTest uses for the
# cross-built test programs. "--arch 32|64" names the program's bitness.
set -eu
if [ "${1:-}" = --arch ]; then
  export TARNWICK_WINE_ARCH=$2
  shift 2
fi
. "$(dirname "$0")/../lib/wine-env.sh"
tarnwick_wine_ready
exec wine "$@"
