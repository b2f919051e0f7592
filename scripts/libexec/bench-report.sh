#!/usr/bin/env bash
# The failure report's benchmark (scripts/bench.sh report). Not a test: it
# prints figures.
#
#  1. Report time against the number of stored events: a store is seeded with
#     10 thousand and with 1 million events, on SQLite and on PostgreSQL
#     (a throwaway cluster, scripts/libexec/pg-cluster.sh), through the store's own
#     write path in batches of 10,000 (tarnwick-collector-seed), and
#     `tarnwick-collector report --days 7` is timed (median of 7 runs, the
#     whole command: start, open, queries, output; wall and CPU time).
#     The fleet: 2,000 machines whose launcher fails, each in one way that it
#     repeats (one build, one stand, one event and code), over the 7 days the
#     report covers. More events are more failed starts of the same machines:
#     10 thousand events are about 5 a machine in the week, 1 million about
#     500. The report reads only the rollups, whose size is bounded by
#     machines x days x ways of failing (14,000 rows of daily_machines here),
#     not by events; the figures print those sizes beside the times.
#  2. Ingestion while the page is rendered in a loop: the collector (SQLite,
#     the 1-million store) under wrk (one new connection per request, as the
#     launcher makes them) alone, then with a client fetching the report page
#     back to back; rounds alternate, and the ratio of the rates is printed.
#
# Builds the collector preset (Release, no sanitizers) in build/collector.
# TARNWICK_BENCH_SECONDS (default 8) sets the length of each ingestion round.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SECONDS_PER_ROUND=${TARNWICK_BENCH_SECONDS:-8}
MACHINES=2000
DAYS=7

cmake --preset collector >/dev/null
cmake --build build/collector -j2 --target tarnwick-collector tarnwick-collector-seed >/dev/null
BIN=$ROOT/build/collector/collector
COLLECTOR=$BIN/tarnwick-collector
SEED=$BIN/tarnwick-collector-seed

WORK=$(mktemp -d /tmp/tarnwick-bench-report.XXXXXX)
chmod 755 "$WORK"
collector_pid=
pg_dir=
. "$ROOT/scripts/lib/bench-store.sh"
cleanup() {
  stop_process "$collector_pid"
  remove_work
}
trap cleanup EXIT

# rows URL: the sizes of the two rollups.
rows() {
  sql "$1" "SELECT (SELECT COUNT(*) FROM daily_counts), (SELECT COUNT(*) FROM daily_machines)" |
    awk '{printf "daily_counts %d rows, daily_machines %d rows", $1, $2}'
}

echo "== Report time: 'tarnwick-collector report --days $DAYS' over the rollups"
echo "   (a fleet of $MACHINES failing machines over $DAYS days; median of 7 runs)"
start_backends
declare -A report_wall report_cpu
for backend in "${backends[@]}"; do
  for events in 10000 1000000; do
    url=$(store_url "$backend" "$events")
    seeded=$("$SEED" --db "$url" --events "$events" --machines "$MACHINES" --days "$DAYS" --batch 10000)
    read -r wall cpu < <(median_ms "$COLLECTOR" report --db "$url" --days "$DAYS")
    report_wall[$backend-$events]=$wall
    report_cpu[$backend-$events]=$cpu
    printf '%-10s %8d events: report %7s ms wall, %7s ms CPU   (%s; seeded at %s)\n' "$backend" "$events" \
      "$wall" "$cpu" "$(rows "$url")" "$(echo "$seeded" | sed -n 's/.*(\(.*\)).*/\1/p')"
  done
  awk -v a="${report_wall[$backend-10000]}" -v b="${report_wall[$backend-1000000]}" \
    -v c="${report_cpu[$backend-10000]}" -v d="${report_cpu[$backend-1000000]}" -v n="$backend" \
    'BEGIN { printf "%-10s 1M / 10k: %.2fx wall, %.2fx CPU (target at most 2x)\n", n, b / a, d / c }'
done
echo "   (load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg), on $(nproc) cores)"

echo
echo "== Ingestion while the report page is rendered in a loop (SQLite, the 1M store)"
log=$WORK/collector.log
"$COLLECTOR" serve --listen 127.0.0.1:0 --db "sqlite:$WORK/store-1000000.db" --report-listen 127.0.0.1:0 \
  </dev/null 2>"$log" &
collector_pid=$!
wait_ready "$log"
ingest=$(sed -n 's/.* ready on \([^ ]*\).*/\1/p' "$log")
page=$(sed -n 's/.*report page on \(http:[^ ]*\).*/\1/p' "$log")
event="http://$ingest/stat.php?stand=0&build_id=1442&revision_id=44844&user_id=1&user_id2=2&channel_id=0&event_id=851&tag=2"

# round: events per second under wrk for SECONDS_PER_ROUND.
round() {
  wrk -t1 -c16 -d"${SECONDS_PER_ROUND}s" -H 'Connection: close' "$event" 2>/dev/null |
    sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'
}
# page_loop SECONDS: fetches the page back to back; prints pages per second.
page_loop() {
  /usr/bin/python3 - "$page?days=$DAYS" "$1" <<'PY'
import sys, time, urllib.request
url, seconds = sys.argv[1], float(sys.argv[2])
end, n = time.time() + seconds, 0
while time.time() < end:
    with urllib.request.urlopen(url, timeout=30) as r:
        assert r.status == 200 and b"failure report" in r.read()
    n += 1
print(f"{n / seconds:.1f}")
PY
}
alone=() with=() pages=()
for r in 1 2; do
  alone+=("$(round)")
  page_loop $((SECONDS_PER_ROUND + 1)) >"$WORK/pages" &
  loop_pid=$!
  sleep 0.5
  with+=("$(round)")
  wait "$loop_pid"
  pages+=("$(cat "$WORK/pages")")
done
awk -v a="${alone[*]}" -v w="${with[*]}" -v p="${pages[*]}" 'BEGIN {
  split(a, A, " "); split(w, W, " "); split(p, P, " ");
  sa = A[1] + A[2]; sw = W[1] + W[2];
  printf "ingestion alone:          %8.0f events/s (rounds %s)\n", sa / 2, a;
  printf "with the page in a loop:  %8.0f events/s (rounds %s), %s pages/s\n", sw / 2, w, p;
  printf "ratio: %.2fx (target at least 0.8x)\n", sw / sa }'
