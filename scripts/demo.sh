#!/usr/bin/env bash
# Builds the launcher and shows it at work under Wine, in a throwaway prefix:
#  1. the application (a stand-in that records how it was started) installed
#     at LocalAppData\Vandrel\Vandrel.exe, the launcher run as Pellorin.exe
#     with some arguments;
#  2. the application missing, the launcher run as Vandrel.exe.
# For each: the launcher's log lines, what the application received and the
# launcher's exit code. Then the statistics reach someone:
#  3. the collector (tarnwick-collector, on SQLite in a temporary file) listens
#     where the loopback launcher sends its events; the failing cases run again
#     (the application missing; shell launches that fail) as three machines
#     (each with a MachineGuid of its own), the collector's text
#     report is printed, the alert that their error code (new against the
#     fortnight of history imported first) raises arrives at a webhook
#     receiver, and the report page (its per-build view among the rest) is
#     saved as a PNG taken with headless Chromium, and as an HTML file, under
#     build/demo/.
# Installs what it needs first (Debian 12 or 13, as root).
#
# The demo runs the loopback twin of the launcher (<build>/e2e/Tarnwick.exe),
# whose statistics go to 127.0.0.1 only; the product is
# build/windows/Tarnwick.exe. Where this machine cannot run 32-bit programs,
# it runs the 64-bit test build of the same sources (scripts/lib/test-arch.sh;
# TARNWICK_TEST_ARCH=32 or 64 forces either).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cd "$root"
. "$root/scripts/lib/test-arch.sh"
tarnwick_test_arch
preset=windows
if [ "$TARNWICK_PROBED_ARCH" = 64 ]; then
  preset=windows64
fi
# configure PRESET: "cmake --preset PRESET", showing only what it warns of.
# A release configuration's notice that "this build sends no statistics" is
# about the product's statistics hosts, left at .invalid names; the demo runs
# the loopback build, which does send them, so the notice is said once, with
# the build it concerns, and not again when the collector is configured.
configure() {
  local log
  log=$(mktemp)
  if ! cmake --preset "$1" >/dev/null 2>"$log"; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  grep -v 'sends no statistics' "$log" >&2 || true
  if [ "$1" = windows ] && grep -q 'sends no statistics' "$log"; then
    echo "  The product, build/windows/Tarnwick.exe, sends no statistics: its statistics hosts are"
    echo "  left at .invalid names. The demo runs the loopback build (build/$preset/e2e/Tarnwick.exe),"
    echo "  which sends its statistics to the collector on 127.0.0.1."
  fi
  rm -f "$log"
}
echo "Building the product (cmake --preset windows) ..."
configure windows
cmake --build --preset windows --target Tarnwick TarnwickLoopback >/dev/null
if [ "$preset" = windows64 ]; then
  echo "Building the 64-bit test build (cmake --preset windows64) ..."
  configure windows64
fi
cmake --build --preset "$preset" --target TarnwickLoopback standin spawn >/dev/null
bin=$root/build/$preset/e2e
echo "Showing the ${TARNWICK_PROBED_ARCH}-bit build ($preset): $TARNWICK_PROBED_ARCH_WHY"

work=$(mktemp -d /tmp/tarnwick-demo.XXXXXX)
export TARNWICK_WINEPREFIX=$work/prefix TARNWICK_WINE_ARCH=$TARNWICK_PROBED_ARCH
. "$root/scripts/lib/wine-env.sh"
collector_pid=
receiver_pid=
cleanup() {
  local pid
  for pid in $collector_pid $receiver_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
echo "Creating a Wine prefix in $WINEPREFIX ..."
tarnwick_wine_ready

drive_c=$WINEPREFIX/drive_c
wine cmd /c 'echo %LOCALAPPDATA%> C:\localappdata.txt' </dev/null >/dev/null 2>&1
local_app_data_win=$(tr -d '\r\n' <"$drive_c/localappdata.txt")
app_dir=$drive_c/${local_app_data_win#C:\\}
app_dir=${app_dir//\\//}/Vandrel
mkdir -p "$drive_c/Old App"

# run NAME ARGS: runs C:\Old App\NAME with the exact argument text ARGS;
# run_in FOLDER NAME ARGS: C:\FOLDER\NAME.
run() {
  run_in "Old App" "$@"
}
run_in() {
  local folder=$1 name=$2 args=$3
  local exe_win="C:\\$folder\\$name"
  rm -f "$drive_c/$folder/Tarnwick.log" "$drive_c/record.jsonl" "$drive_c/result.txt"
  printf '%s\0%s' "$exe_win" "\"$exe_win\" $args" | iconv -f UTF-8 -t UTF-16LE >"$drive_c/request.bin"
  echo
  echo "\$ \"$exe_win\" $args"
  TW_STANDIN_RECORD='C:\record.jsonl' wine "$bin/spawn.exe" 'C:\request.bin' 'C:\result.txt' 120000 \
    </dev/null >/dev/null 2>&1
  /usr/bin/python3 - "$drive_c" "$folder" <<'PY'
import json, re, sys
from pathlib import Path
c = Path(sys.argv[1])
print("  Tarnwick.log:")
log = c / sys.argv[2] / "Tarnwick.log"
for line in (log.read_bytes().decode("cp1252", "replace").splitlines() if log.exists() else []):
    print("    " + line)
record = c / "record.jsonl"
starts = [json.loads(l) for l in record.read_text().splitlines()] if record.exists() else []
starts = [r for r in starts if r["event"] == "start"]
if not starts:
    print("  application: not started")
for r in starts:
    print("  application started:", r["exe"])
    print("    command line:", r["command_line"])
    print("    arguments:   ", json.dumps(r["argv"][1:], ensure_ascii=False))
words = (c / "result.txt").read_text().split()
print("  exit code:", words[1] if words[0] == "exit" else " ".join(words))
PY
}

echo
echo "== 1. Application installed at $local_app_data_win\\Vandrel\\Vandrel.exe"
mkdir -p "$app_dir"
cp "$bin/standin.exe" "$app_dir/Vandrel.exe"
cp "$bin/Tarnwick.exe" "$drive_c/Old App/Pellorin.exe"
run Pellorin.exe '--open "My Report.txt" /mode=fast ""'

echo
echo "== 2. Application missing, launcher named Vandrel.exe"
rm -rf "$app_dir"
cp "$bin/Tarnwick.exe" "$drive_c/Old App/Vandrel.exe"
run Vandrel.exe '--open "My Report.txt"'

echo
echo "== 3. The events reach the collector"
. "$root/scripts/lib/demo-collector.sh"
demo_collector

echo
echo "The product is $root/build/windows/Tarnwick.exe"
