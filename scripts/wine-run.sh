#!/usr/bin/env bash
# Runs one Windows program under Wine: the emulator CTest uses for the
# cross-built test programs.
set -eu
. "$(dirname "$0")/wine-env.sh"
tarnwick_wine_ready
exec wine "$@"
