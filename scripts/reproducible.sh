#!/usr/bin/env bash
# Builds Tarnwick.exe twice from this tree, in two fresh build folders of
# different names and depths (the second with another time zone and locale),
# and compares the two executables byte for byte.
#
#   scripts/reproducible.sh        exit status 0 when they are identical
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

build() {
  local dir=$1
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DTARNWICK_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" >/dev/null
  cmake --build "$dir" -j2 --target Tarnwick >/dev/null
}

FIRST=$WORK/a
SECOND=$WORK/second/build-folder-with-a-longer-name
build "$FIRST"
TZ=Pacific/Auckland LC_ALL=C build "$SECOND"

for exe in "$FIRST/Tarnwick.exe" "$SECOND/Tarnwick.exe"; do
  echo "$(sha256sum "$exe" | cut -d' ' -f1)  $(stat -c %s "$exe") bytes  ${exe#"$WORK"/}"
done
if cmp "$FIRST/Tarnwick.exe" "$SECOND/Tarnwick.exe"; then
  echo "reproducible: the two builds of Tarnwick.exe are byte-identical"
else
  echo "NOT reproducible: the two builds of Tarnwick.exe differ"
  exit 1
fi
