#!/usr/bin/env bash
# Start-up and size benchmark of Tarnwick.exe under Wine. Not a test: it
# prints figures. One command:
#
#   scripts/bench.sh            (TARNWICK_BENCH_ROUNDS=25, build/windows)
#
# Builds the launchers and the programs of bench/ in the windows preset's
# folder (or TARNWICK_BENCH_BUILD), runs them in a Wine prefix of its own
# (TARNWICK_WINEPREFIX, default build/bench-prefix) and prints:
#   - the exe's size and the DLLs it imports;
#   - start-up overhead: CreateProcessW to the stand-in application's first
#     instruction, directly and through the minimal stub, the floor stub and
#     Tarnwick.exe, medians over rotating rounds, and the launcher's overhead
#     over the floor's;
#   - the failure path: start to end of the loopback Tarnwick.exe with the
#     application missing and a loopback endpoint answering 200 at once.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${TARNWICK_BENCH_BUILD:-$ROOT/build/windows}
ROUNDS=${TARNWICK_BENCH_ROUNDS:-25}
export TARNWICK_WINEPREFIX=${TARNWICK_WINEPREFIX:-$ROOT/build/bench-prefix}
. "$ROOT/scripts/wine-env.sh"
PYTHON=/usr/bin/python3
STAND0_PORT=38490

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" >/dev/null
fi
cmake --build "$BUILD" -j2 --target Tarnwick TarnwickLoopback BenchApp BenchStub BenchFloor BenchFloorManifest \
  BenchStart >/dev/null

EXE=$BUILD/Tarnwick.exe
echo "== $EXE"
echo "size: $(stat -c %s "$EXE") bytes ($(( ($(stat -c %s "$EXE") + 1023) / 1024 )) KiB)"
echo "imports: $(i686-w64-mingw32-objdump -p "$EXE" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')"
for stub in BenchStub BenchFloor BenchFloorManifest; do
  echo "$stub.exe: $(stat -c %s "$BUILD/bench/$stub.exe") bytes"
done

tarnwick_wine_ready
RUN=$WINEPREFIX/drive_c/tarnwick-bench
rm -rf "$RUN"
mkdir -p "$RUN/fail851" "$RUN/fail849"
cp "$EXE" "$BUILD"/bench/{BenchStub,BenchFloor,BenchFloorManifest,BenchApp}.exe "$RUN/"
cp "$BUILD/bench/BenchApp.exe" "$RUN/Vandrel.exe"  # what the minimal stub starts
# Each in a folder of its own: nothing named Vandrel.exe beside Tarnwick.exe.
cp "$BUILD/e2e/Tarnwick.exe" "$RUN/fail851/Tarnwick.exe"
cp "$BUILD/e2e/Tarnwick.exe" "$RUN/fail849/Vandrel.exe"
STARTER=$BUILD/bench/BenchStart.exe

echo
wine "$STARTER" startup "$ROUNDS" 'C:\tarnwick-bench'

# The failure path needs the stand-0 loopback endpoint.
WORK=$(mktemp -d)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
"$PYTHON" "$ROOT/bench/stat_endpoint.py" "$STAND0_PORT" "$WORK/ready" "$WORK/count" \
  2>"$WORK/server.err" &
SERVER_PID=$!
for _ in $(seq 50); do
  [ -f "$WORK/ready" ] && break
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    echo "failure path skipped: no endpoint on 127.0.0.1:$STAND0_PORT ($(tail -1 "$WORK/server.err"))"
    exit 1
  fi
  sleep 0.1
done

echo
echo "failure path, start to end (application missing, endpoint answering 200):"
echo " as Tarnwick.exe (runner and shell launch fail, event 851):"
wine "$STARTER" failure "$ROUNDS" 'C:\tarnwick-bench\fail851\Tarnwick.exe'
echo " as Vandrel.exe (event 849, nothing started):"
wine "$STARTER" failure "$ROUNDS" 'C:\tarnwick-bench\fail849\Vandrel.exe'
echo "requests received: $(cat "$WORK/count" 2>/dev/null || echo none) (expected $ROUNDS of each)"
