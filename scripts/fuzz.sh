#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz", into build/fuzz) and runs them.
#
#   scripts/fuzz.sh SECONDS [target...]
#
# Targets are named as in fuzz/ (cmdline, smbios, ... or cmdline_fuzz); with
# none given, every target runs. Each target first runs once over every input
# kept in fuzz/corpus/<target>/ (seeds and the regression inputs of faults
# found before), then fuzzes for SECONDS starting from a scratch copy of that
# corpus, so the committed corpus never grows by itself. The first finding
# stops the script with a non-zero exit; the input that caused it is left in
# build/fuzz/findings/<target>/ to be kept as a regression case.
set -euo pipefail

usage() {
  echo "usage: $0 SECONDS [target...]" >&2
  exit 2
}
[[ $# -ge 1 && $1 =~ ^[0-9]+$ ]] || usage
seconds=$1
shift

if ! command -v clang++ >/dev/null; then
  echo "fuzz: needs clang++ and libFuzzer (Debian: clang and libclang-rt-N-dev for clang N)" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
mkdir -p "$build"

# Two runs may start at once (one per core): build under a lock.
(
  flock 9
  cmake --preset fuzz -S "$root" >/dev/null
  cmake --build "$build" --target fuzz_targets -j2 >/dev/null
) 9>"$build/.build.lock"

if [[ $# -eq 0 ]]; then
  set -- $(cd "$root/fuzz" && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')
fi

scratch_root=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-fuzz.XXXXXX")
trap 'rm -rf "$scratch_root"' EXIT

status=0
for target in "$@"; do
  target=${target%_fuzz}
  binary=$build/fuzz/${target}_fuzz
  corpus=$root/fuzz/corpus/$target
  if [[ ! -x $binary ]]; then
    echo "fuzz: no target '$target'" >&2
    exit 2
  fi
  findings=$build/findings/$target
  mkdir -p "$findings"
  log=$scratch_root/$target.log
  common=(-artifact_prefix="$findings/" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048)

  # 1. The committed inputs, each once.
  inputs=()
  if [[ -d $corpus ]]; then
    mapfile -t inputs < <(find "$corpus" -type f | sort)
  fi
  if [[ ${#inputs[@]} -gt 0 ]]; then
    if ! "$binary" "${common[@]}" "${inputs[@]}" >"$log" 2>&1; then
      echo "== $target: FAILED on the committed inputs" >&2
      tail -n 40 "$log" >&2
      exit 1
    fi
    echo "== $target: ${#inputs[@]} committed inputs pass"
  fi

  # 2. Fuzzing from a scratch copy of the corpus.
  [[ $seconds -gt 0 ]] || continue
  work=$scratch_root/$target
  mkdir -p "$work"
  [[ -d $corpus ]] && cp "$corpus"/* "$work"/ 2>/dev/null || true
  started=$SECONDS
  if "$binary" "${common[@]}" -max_total_time="$seconds" "$work" >"$log" 2>&1; then
    rc=0
  else
    rc=$?
  fi
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
  [[ -n $done_line ]] || done_line=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" | tail -n 1)
  rate=$(sed -n "s/^stat::average_exec_per_sec: *//p" "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+' <<<"$done_line" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' <<<"$done_line" | tail -n 1 | cut -d' ' -f2)
  corp=$(grep -oE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' <<<"$done_line" | tail -n 1 | cut -d' ' -f2)
  echo "== $target: $((SECONDS - started))s, executions ${execs:-?} (${rate:-?}/s), coverage ${cov:-?}," \
       "features ${ft:-?}, corpus ${corp:-?}"
  if [[ $rc -ne 0 ]]; then
    echo "== $target: FINDING (libFuzzer exit $rc); input kept in $findings/" >&2
    grep -E 'ERROR|property failed|SUMMARY|runtime error|Test unit written' "$log" >&2 || true
    tail -n 60 "$log" >&2
    status=1
    break
  fi
done
exit $status
