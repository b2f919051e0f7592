#!/usr/bin/env bash
# The failure report's benchmark (scripts/bench.sh report). Not a test: it
# prints figures.
#
#  1. Report time at fleet sizes: 10 thousand, 100 thousand and 1 million
#     failing machines (TARNWICK_BENCH_FLEETS, e.g. "10000 100000" for a quick
#     check), each sending about 3 events over the 30 days up to today, on
#     SQLite and on PostgreSQL. Seeded through the store's own write path in
#     batches of 10,000, each within a write's deadline as the service's
#     commits are (tarnwick-collector-seed --every-machine 1: every
#     machine sends at least one event; three builds, both stands, events 849
#     and 851 with a dozen codes, 5 % of the machines on other event ids).
#     On PostgreSQL the store is vacuumed then, as autovacuum leaves a served
#     one. Per store: its rows of daily_machines, the seeding's wall time,
#     its size (the SQLite file and its WAL; pg_database_size), and
#     `tarnwick-collector report --days 30 --format json` timed 3 times (the
#     whole command; min-max of the wall time, the largest peak RSS). Then the
#     report page for the same 30 days on the largest fleet's store, fetched
#     3 times with curl from `serve` behind a token (min-max).
#     Goals: the report at most 0.5 s at 1M machines and at most 2x its time
#     at 10k; the page within 1 s at 1M.
#  2. Report time against the number of stored events: a store is seeded with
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
#  3. Ingestion while the page is rendered in a loop: the collector (SQLite,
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
read -ra FLEETS <<<"${TARNWICK_BENCH_FLEETS:-10000 100000 1000000}"
FLEET_DAYS=30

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

# machine_rows URL: the rows of daily_machines ("-" without that table).
machine_rows() {
  sql "$1" "SELECT COUNT(*) FROM daily_machines" 2>/dev/null || echo -
}

# store_size URL: the store's size on disk, in MB.
store_size() {
  local bytes
  case "$1" in
    sqlite:*) bytes=$(($(stat -c %s "${1#sqlite:}") + $(stat -c %s "${1#sqlite:}-wal" 2>/dev/null || echo 0))) ;;
    *) bytes=$(sql "$1" "SELECT pg_database_size(current_database())") ;;
  esac
  awk -v b="$bytes" 'BEGIN { printf "%.0f MB", b / 1e6 }'
}

# drop_store BACKEND KEY: removes the store that store_url BACKEND KEY made.
drop_store() {
  if [ "$1" = sqlite ]; then
    rm -f "$WORK/store-$2.db" "$WORK/store-$2.db-wal" "$WORK/store-$2.db-shm"
  else
    psql -qAt "$pg_url" -c "DROP DATABASE IF EXISTS bench_$2" >/dev/null
  fi
}

# runs_ms N CMD...: "MIN MAX RSS", the least and the most wall time in ms
# over N runs of the whole command, and the largest peak RSS in MB.
runs_ms() {
  /usr/bin/python3 - "$@" <<'PY'
import os, subprocess, sys, time
n, argv = int(sys.argv[1]), sys.argv[2:]
wall, rss = [], 0
for _ in range(n):
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall.append((time.perf_counter() - start) * 1000)
    if status != 0:
        sys.exit(f"{argv[0]} failed ({status})")
    rss = max(rss, usage.ru_maxrss)
print(f"{min(wall):.0f} {max(wall):.0f} {rss / 1024:.0f}")
PY
}

# page_ms URL: page_ms="MIN - MAX", the wall ms of 3 fetches of the report page
# for FLEET_DAYS days from `serve` on that store, behind a token (or why not).
page_ms() {
  local log=$WORK/page.log token=$WORK/token times=() t
  printf 'bench-%s\n' "$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" >"$token"
  chmod 600 "$token"
  "$COLLECTOR" serve --listen 127.0.0.1:0 --db "$1" --report-listen 127.0.0.1:0 \
    --report-token-file "$token" </dev/null 2>"$log" &
  collector_pid=$!
  wait_ready "$log"
  local page
  page=$(sed -n 's/.*report page on \(http:[^ ]*\).*/\1/p' "$log")
  for _ in 1 2 3; do
    t=$(curl -sS -o /dev/null -w '%{http_code} %{time_total}' -H "Authorization: Bearer $(head -n1 "$token")" \
      "${page}?days=$FLEET_DAYS")
    times+=("${t#* }")
    if [ "${t%% *}" != 200 ]; then
      page_ms="(HTTP ${t%% *}, not the page)"
      break
    fi
  done
  stop_process "$collector_pid"
  collector_pid=
  [ "${t%% *}" = 200 ] || return 0
  page_ms=$(printf '%s\n' "${times[@]}" | sort -n |
    awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%.0f - %.0f ms", a * 1000, b * 1000 }')
}

start_backends
largest=$(printf '%s\n' "${FLEETS[@]}" | sort -n | tail -n1)
echo "== Report time at fleet sizes: 'tarnwick-collector report --days $FLEET_DAYS --format json'"
echo "   (about 3 events a failing machine over $FLEET_DAYS days up to today; min-max of 3 runs)"
printf '%-10s | %-25s | %-19s | %-9s | %-10s | %-19s | %s\n' "back end" "failing machines / events" \
  "daily_machines rows" "seed time" "store size" "report time" "peak RSS"
declare -A fleet_min
page_lines=()
for backend in "${backends[@]}"; do
  for machines in "${FLEETS[@]}"; do
    url=$(store_url "$backend" "fleet$machines")
    events=$((3 * machines))
    start=$(date +%s.%N)
    "$SEED" --db "$url" --events "$events" --machines "$machines" --days "$FLEET_DAYS" --batch 10000 \
      --every-machine 1 --other 5 >/dev/null
    seeded=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f s", b - a }')
    # Vacuumed, as autovacuum leaves a served store; else its vacuum of the
    # load runs beside the reports timed next.
    if [ "$backend" = postgresql ]; then
      sql "$url" "VACUUM ANALYZE" >/dev/null
    fi
    timed=$(runs_ms 3 "$COLLECTOR" report --db "$url" --days "$FLEET_DAYS" --format json)
    read -r low high rss <<<"$timed"
    fleet_min[$backend-$machines]=$low
    printf '%-10s | %11s / %-11s | %19s | %9s | %10s | %7s - %6s ms | %s MB\n' "$backend" "$machines" "$events" \
      "$(machine_rows "$url")" "$seeded" "$(store_size "$url")" "$low" "$high" "$rss"
    if [ "$machines" = "$largest" ]; then
      page_ms "$url"
      page_lines+=("$(printf '%-10s %9s machines: the page for %s days in %s (min-max of 3 fetches with curl)' \
        "$backend" "$machines" "$FLEET_DAYS" "$page_ms")")
    fi
    drop_store "$backend" "fleet$machines"
  done
  if [ -n "${fleet_min[$backend-10000]:-}" ] && [ "$largest" != 10000 ]; then
    awk -v a="${fleet_min[$backend-10000]}" -v b="${fleet_min[$backend-$largest]}" -v n="$backend" -v m="$largest" \
      'BEGIN { printf "%-10s %s / 10k machines: %.2fx the report time (fastest runs)\n", n, m, b / a }'
  fi
done
echo "   goal: the report at most 500 ms at 1000000 machines, and at most 2x its time at 10000"
printf '%s\n' "${page_lines[@]}"
echo "   goal: the page within 1000 ms at 1000000 machines"
echo "   (load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg), on $(nproc) cores)"
echo

# rows URL: the sizes of the two rollups.
rows() {
  sql "$1" "SELECT (SELECT COUNT(*) FROM daily_counts), (SELECT COUNT(*) FROM daily_machines)" |
    awk '{printf "daily_counts %d rows, daily_machines %d rows", $1, $2}'
}

echo "== Report time: 'tarnwick-collector report --days $DAYS' over the rollups"
echo "   (a fleet of $MACHINES failing machines over $DAYS days; median of 7 runs)"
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
