#!/usr/bin/env bash
# The alerts' benchmark (scripts/bench.sh alerts). Not a test: it prints
# figures. A script of its own beside the report's (bench-report.sh): its
# store needs a longer history and a new build for the rules to read, and
# `serve` a webhook to send to, and the report's own figures stay comparable
# with their earlier runs.
#
#  1. Cost against the number of stored events: a store is seeded with 10
#     thousand and with 1 million events, on SQLite and on PostgreSQL (a
#     throwaway cluster, scripts/libexec/pg-cluster.sh), through the store's
#     own write path in batches of 10,000 (tarnwick-collector-seed, which then
#     folds what is over and has PostgreSQL gather its statistics, as the
#     sealer and autovacuum would), as the report's benchmark seeds. The
#     history: 90 % of the events from a fleet of 2,000 failing machines on
#     three builds over 14 days (the spike rule's history with the defaults),
#     10 % from 300 machines on a fourth build first seen in the last 2 days
#     (a new build for the new-build rule, with the newest older build as its
#     previous). Timed, median of 7 runs each:
#       - one evaluation of the rules as the alert thread runs it: the inputs
#         read from the rollups and Evaluate, for the previous hour and the
#         current one (tarnwick-collector-alert-eval; one connection, the
#         evaluations timed inside it);
#       - the per-build report, `tarnwick-collector report --days 7 --format
#         json` (the format with every per-build figure), the whole command.
#     The 1M / 10k ratio of each is printed, and the sizes of the rollups.
#  2. Ingestion alone against ingestion while the alerts are evaluated: the
#     1-million store under wrk (one new connection per request, as the
#     launcher makes them), served without alerts, then with
#     --alert-webhook-file pointing at a loopback receiver that answers 204
#     and the rules evaluated every 200 ms (TARNWICK_COLLECTOR_ALERT_INTERVAL_MS;
#     the service's own interval is 30 s, so this is 150 times as often);
#     rounds alternate, on each back end, and the ratio of the rates is printed.
#
# Builds the collector preset (Release, no sanitizers) in build/collector.
# TARNWICK_BENCH_SECONDS (default 8) sets the length of each ingestion round.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
cd "$ROOT"
SECONDS_PER_ROUND=${TARNWICK_BENCH_SECONDS:-8}
MACHINES=2000
NEW_MACHINES=300
HISTORY_DAYS=14
DAYS=7
INTERVAL_MS=200

cmake --preset collector >/dev/null
cmake --build build/collector -j2 --target tarnwick-collector tarnwick-collector-seed \
  tarnwick-collector-alert-eval >/dev/null
BIN=$ROOT/build/collector/collector
COLLECTOR=$BIN/tarnwick-collector
SEED=$BIN/tarnwick-collector-seed
EVAL=$BIN/tarnwick-collector-alert-eval

WORK=$(mktemp -d /tmp/tarnwick-bench-alerts.XXXXXX)
chmod 755 "$WORK"
collector_pid=
receiver_pid=
pg_dir=
. "$ROOT/scripts/lib/bench-store.sh"
stop_collector() {
  stop_process "$collector_pid"
  collector_pid=
}
cleanup() {
  stop_collector
  stop_process "$receiver_pid"
  remove_work
}
trap cleanup EXIT

# rows URL: the sizes of the rollups the rules and the report read.
rows() {
  sql "$1" "SELECT (SELECT COUNT(*) FROM hourly_counts), (SELECT COUNT(*) FROM hourly_machines),
                   (SELECT COUNT(*) FROM daily_machines)" |
    awk '{printf "hourly_counts %d, hourly_machines %d, daily_machines %d rows", $1, $2, $3}'
}

# seed URL EVENTS: the fleet's fortnight, then the new build's two days.
seed() {
  local old=$(($2 * 9 / 10))
  "$SEED" --db "$1" --events "$old" --machines "$MACHINES" --days "$HISTORY_DAYS" --batch 10000 \
    >/dev/null
  "$SEED" --db "$1" --events $(($2 - old)) --machines "$NEW_MACHINES" --days 2 --batch 10000 \
    --build 1443 --revision 44900 --seed 2 >/dev/null
}

echo "== Alert evaluation and the per-build report against stored events"
echo "   ($MACHINES machines over $HISTORY_DAYS days, and a new build on $NEW_MACHINES more over the"
echo "    last 2; medians of 7 runs)"
start_backends
declare -A url_of eval_wall eval_cpu report_wall report_cpu
for backend in "${backends[@]}"; do
  for events in 10000 1000000; do
    url=$(store_url "$backend" "$events")
    url_of[$backend-$events]=$url
    seed "$url" "$events"
    read -r wall cpu inputs < <("$EVAL" --db "$url" --runs 7)
    eval_wall[$backend-$events]=$wall
    eval_cpu[$backend-$events]=$cpu
    printf '%-10s %8d events: alerts %7s ms wall, %7s ms CPU   (read: %s)\n' "$backend" "$events" \
      "$wall" "$cpu" "$inputs"
    read -r wall cpu < <(median_ms "$COLLECTOR" report --db "$url" --days "$DAYS" --format json)
    report_wall[$backend-$events]=$wall
    report_cpu[$backend-$events]=$cpu
    printf '%-10s %8d events: report %7s ms wall, %7s ms CPU   (%s)\n' "$backend" "$events" \
      "$wall" "$cpu" "$(rows "$url")"
  done
  for what in alerts report; do
    if [ "$what" = alerts ]; then
      set -- "${eval_wall[$backend-10000]}" "${eval_wall[$backend-1000000]}" \
        "${eval_cpu[$backend-10000]}" "${eval_cpu[$backend-1000000]}"
    else
      set -- "${report_wall[$backend-10000]}" "${report_wall[$backend-1000000]}" \
        "${report_cpu[$backend-10000]}" "${report_cpu[$backend-1000000]}"
    fi
    awk -v a="$1" -v b="$2" -v c="$3" -v d="$4" -v n="$backend" -v w="$what" \
      'BEGIN { printf "%-10s %-6s 1M / 10k: %.2fx wall, %.2fx CPU (target at most 2x)\n", n, w, b / a, d / c }'
  done
done
echo "   (load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg), on $(nproc) cores)"

echo
echo "== Ingestion alone and while the alerts are evaluated every ${INTERVAL_MS} ms (the 1M stores)"
# The webhook: a loopback receiver answering 204, counting what it is sent.
/usr/bin/python3 - "$WORK/receiver" <<'PY' 2>"$WORK/receiver.err" &
import http.server, os, sys
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
class Receiver(http.server.BaseHTTPRequestHandler):
    count = 0
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(204)
        self.end_headers()
        Receiver.count += 1
        with open(os.path.join(folder, "count.tmp"), "w") as f:
            f.write(str(Receiver.count))
        os.replace(os.path.join(folder, "count.tmp"), os.path.join(folder, "count"))
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Receiver)
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.replace(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
PY
receiver_pid=$!
for _ in $(seq 50); do
  [ -f "$WORK/receiver/port" ] && break
  sleep 0.1
done
webhook=$WORK/webhook
(umask 077 && echo "http://127.0.0.1:$(cat "$WORK/receiver/port")/hook" >"$webhook")

# serve URL [alerts]: starts the collector; sets collector_pid and ingest.
serve() {
  local log=$WORK/collector.log extra=()
  if [ "${2:-}" = alerts ]; then
    extra=(--alert-webhook-file "$webhook")
  fi
  TARNWICK_COLLECTOR_ALERT_INTERVAL_MS=$INTERVAL_MS \
    "$COLLECTOR" serve --listen 127.0.0.1:0 --db "$1" "${extra[@]}" </dev/null 2>"$log" &
  collector_pid=$!
  wait_ready "$log"
  ingest=$(sed -n 's/.* ready on \([^ ]*\).*/\1/p' "$log")
  if [ -z "$ingest" ]; then
    echo "serve did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
}
# round: events per second under wrk for SECONDS_PER_ROUND.
round() {
  local event="http://$ingest/stat.php?stand=0&build_id=1442&revision_id=44844&user_id=1&user_id2=2&channel_id=0&event_id=851&tag=2"
  wrk -t1 -c16 -d"${SECONDS_PER_ROUND}s" -H 'Connection: close' "$event" 2>/dev/null |
    sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'
}
for backend in "${backends[@]}"; do
  alone=() with=()
  for _ in 1 2; do
    serve "${url_of[$backend-1000000]}"
    alone+=("$(round)")
    stop_collector
    serve "${url_of[$backend-1000000]}" alerts
    sleep 1  # the first evaluations and the new build's alert under way
    with+=("$(round)")
    stop_collector
    # The alert thread logs only alerts and failures; a failing store would
    # make the round look cheaper than it is.
    if grep -q 'alerts: ' "$WORK/collector.log"; then
      echo "$backend: the alert thread failed: $(grep -m1 'alerts: ' "$WORK/collector.log")" >&2
      exit 1
    fi
  done
  awk -v a="${alone[*]}" -v w="${with[*]}" -v n="$backend" 'BEGIN {
    split(a, A, " "); split(w, W, " ");
    sa = A[1] + A[2]; sw = W[1] + W[2];
    printf "%-10s ingestion alone:        %8.0f events/s (rounds %s)\n", n, sa / 2, a;
    printf "%-10s with alerts evaluated:  %8.0f events/s (rounds %s)\n", n, sw / 2, w;
    printf "%-10s ratio: %.2fx (target at least 0.8x)\n", n, sw / sa }'
  # The thread waits the interval after each evaluation: its share of the
  # time spent evaluating, here and at the service's own 30 s.
  awk -v e="${eval_wall[$backend-1000000]}" -v i="$INTERVAL_MS" -v n="$backend" 'BEGIN {
    printf "%-10s (an evaluation of the 1M store: %.0f ms; busy %.0f %% of the time at %d ms, %.1f %% at 30 s)\n",
      n, e, 100 * e / (e + i), i, 100 * e / (e + 30000) }'
done
echo "webhook requests received: $(cat "$WORK/receiver/count" 2>/dev/null || echo 0)" \
  "(none expected: the seeded history is quiet under the default rules)"
echo "   (load average: $(cut -d' ' -f1-3 /proc/loadavg), on $(nproc) cores)"
