#!/usr/bin/env bash
# Start-up and size benchmark of Tarnwick.exe under Wine. Not a test: it
# prints figures. One command:
#
#   scripts/bench.sh            (TARNWICK_BENCH_ROUNDS=25)
#   scripts/bench.sh collector  the collector's ingestion instead
#                               (scripts/libexec/bench-collector.sh says how)
#   scripts/bench.sh report     the collector's failure report instead
#                               (scripts/libexec/bench-report.sh)
#   scripts/bench.sh alerts     the collector's alert evaluation and per-build
#                               report (scripts/libexec/bench-alerts.sh)
#
# Times the shipped 32-bit build where this machine runs 32-bit programs,
# else the 64-bit test build of the same sources (scripts/lib/test-arch.sh;
# TARNWICK_TEST_ARCH=32 or 64 forces either), and says which. Builds the
# launchers and the programs of bench/ in that preset's folder (or
# TARNWICK_BENCH_BUILD), runs them in a Wine prefix of its own
# (TARNWICK_WINEPREFIX, default build/bench-prefix or build/bench-prefix64)
# and prints:
#   - the shipped exe's size and the DLLs it imports (always the 32-bit
#     build/windows/Tarnwick.exe);
#   - start-up overhead: CreateProcessW to the stand-in application's first
#     instruction, directly and through the minimal stub, the floor stub and
#     Tarnwick.exe, medians over rotating rounds, and the launcher's overhead
#     over the floor's;
#   - the failure path: start to end of the loopback Tarnwick.exe with the
#     application missing and a loopback endpoint answering 200 at once.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  collector) exec bash "$ROOT/scripts/libexec/bench-collector.sh" ;;
  report) exec bash "$ROOT/scripts/libexec/bench-report.sh" ;;
  alerts) exec bash "$ROOT/scripts/libexec/bench-alerts.sh" ;;
esac
. "$ROOT/scripts/lib/test-arch.sh"
tarnwick_test_arch
if [ "$TARNWICK_PROBED_ARCH" = 32 ]; then
  BUILD=${TARNWICK_BENCH_BUILD:-$ROOT/build/windows}
  TOOLCHAIN=$ROOT/cmake/mingw-i686.cmake
  export TARNWICK_WINEPREFIX=${TARNWICK_WINEPREFIX:-$ROOT/build/bench-prefix}
else
  BUILD=${TARNWICK_BENCH_BUILD:-$ROOT/build/windows64}
  TOOLCHAIN=$ROOT/cmake/mingw-x86_64.cmake
  export TARNWICK_WINEPREFIX=${TARNWICK_WINEPREFIX:-$ROOT/build/bench-prefix64}
fi
SHIPPED_BUILD=$ROOT/build/windows
ROUNDS=${TARNWICK_BENCH_ROUNDS:-25}
export TARNWICK_WINE_ARCH=$TARNWICK_PROBED_ARCH
. "$ROOT/scripts/lib/wine-env.sh"
PYTHON=/usr/bin/python3
STAND0_PORT=38490

# configure FOLDER TOOLCHAIN: a MinSizeRel build folder, unless there is one.
configure() {
  if [ ! -f "$1/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_TOOLCHAIN_FILE="$2" >/dev/null
  fi
}
configure "$SHIPPED_BUILD" "$ROOT/cmake/mingw-i686.cmake"
cmake --build "$SHIPPED_BUILD" -j2 --target Tarnwick BenchStub BenchFloor BenchFloorManifest >/dev/null
configure "$BUILD" "$TOOLCHAIN"
cmake --build "$BUILD" -j2 --target Tarnwick TarnwickLoopback BenchApp BenchStub BenchFloor BenchFloorManifest \
  BenchStart >/dev/null

SHIPPED=$SHIPPED_BUILD/Tarnwick.exe
echo "== $SHIPPED (the shipped 32-bit exe)"
echo "size: $(stat -c %s "$SHIPPED") bytes ($(( ($(stat -c %s "$SHIPPED") + 1023) / 1024 )) KiB)"
echo "imports: $(i686-w64-mingw32-objdump -p "$SHIPPED" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')"
for stub in BenchStub BenchFloor BenchFloorManifest; do
  echo "$stub.exe: $(stat -c %s "$SHIPPED_BUILD/bench/$stub.exe") bytes"
done

EXE=$BUILD/Tarnwick.exe
echo
echo "== timing the ${TARNWICK_PROBED_ARCH}-bit build, $EXE: $TARNWICK_PROBED_ARCH_WHY"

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
