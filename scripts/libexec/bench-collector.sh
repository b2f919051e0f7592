#!/usr/bin/env bash
# Ingestion benchmark of tarnwick-collector (scripts/bench.sh collector). Not a
# test: it prints figures.
#
# One load generator (wrk) on this machine, a new connection per request as
# the launcher makes them, each request an event of its own (a new user_id)
# on the two statistics URLs in turn. One run each of:
#   - nginx answering "return 200" on the same URLs: the limit of an HTTP GET
#     endpoint on this machine;
#   - the collector (the collector preset's Release build) on SQLite, durable,
#     on a disk file;
#   - the collector on PostgreSQL, a throwaway cluster (scripts/libexec/pg-cluster.sh).
# For each: events per second, p50 and p99 latency, errors and CPU time per
# event; for the collector also its rate against nginx's, its peak RSS
# (VmHWM), the time its threads waited for a CPU, and the rows it stored
# (counted afterwards with export). What bounds a durable store is shown
# too: the disk's sync latency, the syncs per second and events per sync
# (where perf can count system calls), and a run with four times the
# connections in flight. On PostgreSQL also: what the collector's sessions
# wait for (pg_stat_activity, sampled) and the server's CPU time, and two
# collectors on the one cluster, each on its own port with half the
# connections, against one alone.
#
# Settings (environment): TARNWICK_BENCH_SECONDS (10), TARNWICK_BENCH_CONNECTIONS
# (32), TARNWICK_BENCH_THREADS (2), TARNWICK_BENCH_COLLECTOR (a built binary
# instead of building the preset).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SECONDS_PER_RUN=${TARNWICK_BENCH_SECONDS:-10}
CONNECTIONS=${TARNWICK_BENCH_CONNECTIONS:-32}
THREADS=${TARNWICK_BENCH_THREADS:-2}

for tool in wrk nginx psql; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    echo "bench collector: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [ -n "${TARNWICK_BENCH_COLLECTOR:-}" ]; then
  COLLECTOR=$TARNWICK_BENCH_COLLECTOR
else
  cd "$ROOT"
  if ! out=$(cmake --preset collector 2>&1 && cmake --build --preset collector -j2 --target tarnwick-collector 2>&1); then
    echo "$out" >&2
    exit 1
  fi
  COLLECTOR=$ROOT/build/collector/collector/tarnwick-collector
fi

# On a disk (never a memory file system), and reachable by the unprivileged
# users that nginx's workers and PostgreSQL run as.
WORK=$(mktemp -d /var/tmp/tarnwick-bench-collector.XXXXXX)
chmod 755 "$WORK"
NGINX_PID=
COLLECTOR_PID=
COLLECTOR2_PID=
SAMPLER_PID=
PG_DIR=
cleanup() {
  if [ -n "$COLLECTOR_PID" ]; then kill "$COLLECTOR_PID" 2>/dev/null || true; fi
  if [ -n "$COLLECTOR2_PID" ]; then kill "$COLLECTOR2_PID" 2>/dev/null || true; fi
  if [ -n "$SAMPLER_PID" ]; then kill "$SAMPLER_PID" 2>/dev/null || true; fi
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; fi
  if [ -n "$PG_DIR" ]; then bash "$ROOT/scripts/libexec/pg-cluster.sh" stop "$PG_DIR" >/dev/null 2>&1 || true; fi
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Each request a new event: a user_id of its own per thread and count, the
# two URLs in turn.
cat >"$WORK/events.lua" <<'EOF'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
local n = 0
request = function()
  n = n + 1
  local id = string.format("%d", tid * 1000000000 + n)
  local base
  if n % 2 == 0 then base = "/stat.php?stand=0" else base = "/qzstat/stat.php?stand=1" end
  return wrk.format("GET", base .. "&build_id=1442&revision_id=44844&user_id=" .. id ..
                    "&user_id2=" .. id .. "&channel_id=0&event_id=851&tag=2")
end
EOF

# wrk_run PORT LABEL: one wrk run, its output left in $WORK/wrk-LABEL.txt.
wrk_run() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency --timeout 10s \
    -H "Connection: close" -s "$WORK/events.lua" "http://127.0.0.1:$1/" >"$WORK/wrk-$2.txt" 2>&1
}

# load PORT LABEL: one wrk run; sets RATE, P50, P99, ANSWERS, and prints a line.
load() {
  wrk_run "$1" "$2"
  report_wrk "$2"
}

# report_wrk LABEL: the figures of a finished wrk run; sets RATE, P50, P99,
# ANSWERS, and prints a line.
report_wrk() {
  local out
  out=$(cat "$WORK/wrk-$1.txt")
  RATE=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' <<<"$out")
  P50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  P99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  ANSWERS=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' <<<"$out")
  local non2xx errors
  non2xx=$(sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' <<<"$out")
  errors=$(sed -n 's/^ *Socket errors: *//p' <<<"$out")
  printf '%-26s %9.0f events/s   p50 %8s   p99 %8s   answers %s, not 200: %s%s\n' \
    "$1" "$RATE" "$P50" "$P99" "$ANSWERS" "${non2xx:-0}" "${errors:+, socket errors: $errors}"
}

# ms TEXT: wrk's "1.23ms", "456.00us" or "1.20s" in milliseconds.
ms() {
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v = v; else if (t ~ /m$/) v *= 60000;
    else if (t ~ /s$/) v *= 1000
    printf "%.2f", v }'
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Nanoseconds that PID's threads spent runnable but waiting for a CPU.
run_queue_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $2} END {printf "%d", s}'; }

echo "== collector ingestion benchmark: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "wrk -t$THREADS -c$CONNECTIONS -d${SECONDS_PER_RUN}s, Connection: close, a new event per request"
echo "collector: $COLLECTOR"
echo

# --- nginx ---------------------------------------------------------------------
# A free port below the range that the kernel hands out to clients (wrk's
# many short connections take from that range, and may hold any port in it).
NGINX_PORT=$(/usr/bin/python3 -c '
import socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for port in range(low - 2000, low):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(port)
        break
')
user_line=
if [ "$(id -u)" -eq 0 ]; then
  user_line="user nobody nogroup;"
fi
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<EOF
$user_line
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /stat.php { return 200; }
    location = /qzstat/stat.php { return 200; }
    location / { return 404; }
  }
}
EOF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
NGINX_PID=$!
listening=
for _ in $(seq 50); do
  listening=$( (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null && echo yes || true)
  [ -n "$listening" ] && break
  kill -0 "$NGINX_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$listening" ]; then
  echo "bench collector: nginx did not start: $(tail -n 1 "$WORK/nginx/error.log" 2>/dev/null)" >&2
  exit 1
fi
nginx_ticks() {
  local total=0 pid
  for pid in "$NGINX_PID" $(pgrep -P "$NGINX_PID"); do
    total=$((total + $(cpu_ticks "$pid")))
  done
  echo "$total"
}
# nginx_run LABEL: one run; its rate is left in RATE.
nginx_run() {
  local before after
  before=$(nginx_ticks)
  load "$NGINX_PORT" "$1"
  after=$(nginx_ticks)
  awk -v cpu="$((after - before))" -v hz="$(getconf CLK_TCK)" -v answers="$ANSWERS" \
    -v secs="$SECONDS_PER_RUN" 'BEGIN {
      printf "  nginx CPU %.1f s in %d s, %.0f us per event\n", cpu / hz, secs,
        answers ? 1e6 * cpu / hz / answers : 0 }'
}
nginx_run "nginx (return 200)"
NGINX_RATE=$RATE
# The same with four times the connections, for the collector's run alike.
connections=$CONNECTIONS
CONNECTIONS=$((connections * 4))
nginx_run "nginx, c$CONNECTIONS"
NGINX_RATE_WIDE=$RATE
CONNECTIONS=$connections
kill "$NGINX_PID"
wait "$NGINX_PID" 2>/dev/null || true
NGINX_PID=

# --- the collector -------------------------------------------------------------
# start_collector LABEL DB LOG: a collector serving on the store DB, logging
# to LOG; sets STARTED_PID and STARTED_PORT once it is ready.
start_collector() {
  local label=$1 db=$2 log=$3
  : >"$log"
  "$COLLECTOR" serve --listen 127.0.0.1:0 --db "$db" >>"$log" 2>&1 &
  STARTED_PID=$!
  STARTED_PORT=
  for _ in $(seq 300); do
    STARTED_PORT=$(sed -n 's/.*ready on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n1)
    [ -n "$STARTED_PORT" ] && break
    if ! kill -0 "$STARTED_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ -z "$STARTED_PORT" ]; then
    echo "$label: the collector did not start:"
    sed 's/^/  /' "$log"
    kill "$STARTED_PID" 2>/dev/null || true
    STARTED_PID=
    return 1
  fi
}

# collector_run LABEL DB: one run on the store DB, then its figures.
collector_run() {
  local label=$1 db=$2 port
  start_collector "$label" "$db" "$WORK/collector.log" || return 1
  COLLECTOR_PID=$STARTED_PID
  port=$STARTED_PORT
  local cpu_before cpu_after rss
  cpu_before=$(cpu_ticks "$COLLECTOR_PID")
  local queued_before queued_after
  queued_before=$(run_queue_ns "$COLLECTOR_PID")
  # The syncs it makes, where perf can count system calls (optional).
  local perf_pid=
  if perf stat -e syscalls:sys_enter_fdatasync -- true >/dev/null 2>&1; then
    perf stat -x, -e syscalls:sys_enter_fdatasync,syscalls:sys_enter_fsync -p "$COLLECTOR_PID" \
      -o "$WORK/perf.txt" -- sleep "$SECONDS_PER_RUN" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  ${ON_LOAD_START:-true}
  load "$port" "$label"
  ${ON_LOAD_END:-true}
  cpu_after=$(cpu_ticks "$COLLECTOR_PID")
  local syncs=
  if [ -n "$perf_pid" ]; then
    wait "$perf_pid" 2>/dev/null || true
    syncs=$(awk -F, '/sys_enter_f/ {s += $1} END {print s + 0}' "$WORK/perf.txt" 2>/dev/null)
  fi
  queued_after=$(run_queue_ns "$COLLECTOR_PID")
  rss=$(awk '/^VmHWM:/ {print $2}' "/proc/$COLLECTOR_PID/status")
  kill -TERM "$COLLECTOR_PID"
  local status=0
  wait "$COLLECTOR_PID" || status=$?
  COLLECTOR_PID=
  local rows
  rows=$("$COLLECTOR" export --db "$db" | wc -l)
  local ticks
  ticks=$(getconf CLK_TCK)
  awk -v rate="$RATE" -v ngx="$NGINX_RATE" -v p99="$(ms "$P99")" -v rss="$rss" \
    -v cpu="$((cpu_after - cpu_before))" -v hz="$ticks" -v answers="$ANSWERS" -v rows="$rows" \
    -v status="$status" -v secs="$SECONDS_PER_RUN" -v conns="$CONNECTIONS" \
    -v p50="$(ms "$P50")" -v queued="$((queued_after - queued_before))" 'BEGIN {
      printf "  %.2fx nginx at c%d (target >= 0.5), p99 %.1f ms (target <= 50), peak RSS %.1f MB (target <= 64)\n",
        rate / ngx, conns, p99, rss / 1024
      printf "  collector CPU %.1f s in %d s (%.0f%% of one core), %.0f us per event; its threads waited %.1f s for a CPU\n",
        cpu / hz, secs, 100 * cpu / hz / secs, answers ? 1e6 * cpu / hz / answers : 0, queued / 1e9
      printf "  %d connections / p50 %.1f ms = %.0f events/s: each client waits for the commit that holds its event\n",
        conns, p50, p50 ? conns * 1000 / p50 : 0
      printf "  stored rows %d, answers counted by wrk %d (%s); exit status on SIGTERM %d\n",
        rows, answers, (rows >= answers ? "none lost" : "FEWER ROWS THAN ANSWERS"), status }'
  if [ -n "$syncs" ] && [ "$syncs" -gt 0 ]; then
    awk -v syncs="$syncs" -v answers="$ANSWERS" -v secs="$SECONDS_PER_RUN" 'BEGIN {
      printf "  %d syncs (fsync/fdatasync, counted by perf): %.0f per s, %.1f events per sync\n",
        syncs, syncs / secs, answers / syncs }'
  fi
  grep -v 'ready on' "$WORK/collector.log" | head -n 5 | sed 's/^/  log: /'
}

collector_run "collector, SQLite" "sqlite:$WORK/events.db"
echo "  (SQLite file on $(df --output=fstype "$WORK" | tail -n1), synchronous commits)"

# What bounds a durable store: every acknowledged event waits for a sync of
# the disk, which the events that arrived meanwhile share. The disk's own
# sync latency, and the same run with four times the connections in flight.
/usr/bin/python3 - "$WORK" <<'PY'
import os, statistics, sys, time
path = os.path.join(sys.argv[1], "sync-probe")
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
times = []
for _ in range(100):
    os.write(fd, b"x" * 4096)
    start = time.perf_counter()
    os.fdatasync(fd)
    times.append((time.perf_counter() - start) * 1000)
os.close(fd)
os.unlink(path)
times.sort()
print(f"  the disk: fdatasync after a 4 KB append, median {statistics.median(times):.1f} ms, "
      f"p99 {times[98]:.1f} ms (each commit syncs at least once)")
PY
rm -f "$WORK"/events.db*
connections=$CONNECTIONS
CONNECTIONS=$((connections * 4))
NGINX_RATE_NARROW=$NGINX_RATE
NGINX_RATE=$NGINX_RATE_WIDE
collector_run "collector, SQLite, c$CONNECTIONS" "sqlite:$WORK/events.db"
NGINX_RATE=$NGINX_RATE_NARROW
CONNECTIONS=$connections

PG_DIR=$WORK/pg
mkdir -p "$PG_DIR"
PG_URL=$(bash "$ROOT/scripts/libexec/pg-cluster.sh" start "$PG_DIR" | grep -o 'postgres[a-z]*://[^ ]*' | tail -n1)
settings=$(psql -X -A -t -d "$PG_URL" -c "SELECT current_setting('fsync') || ' ' || current_setting('synchronous_commit')")

# fresh_pg_db: PG_URL names a new, empty database of the cluster.
PG_CLUSTER_URL=$PG_URL
PG_DBS=0
fresh_pg_db() {
  PG_DBS=$((PG_DBS + 1))
  psql -X -q -d "$PG_CLUSTER_URL" -c "CREATE DATABASE bench$PG_DBS"
  PG_URL=${PG_CLUSTER_URL/\/postgres\?/\/bench$PG_DBS?}
}

# The server's CPU ticks: its own and its ended backends' (which it waited
# for), and its live backends'.
pg_ticks() {
  local total pid main
  main=$(head -n1 "$PG_DIR/data/postmaster.pid")
  total=$(awk '{print $14 + $15 + $16 + $17}' "/proc/$main/stat")
  for pid in $(pgrep -P "$main"); do
    total=$((total + $(cpu_ticks "$pid" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# What the collectors' sessions on PostgreSQL wait for while they run: their
# state and wait event, sampled every 0.2 s (pg_stat_activity) by one session
# (a new session per sample would cost the server more than it measures), and
# the server's CPU time; pg_sample_report prints them.
pg_sample_start() {
  PG_TICKS_BEFORE=$(pg_ticks)
  psql -X -q -A -t -d "$PG_URL" >"$WORK/pg-waits.txt" 2>/dev/null <<EOF &
CREATE TEMPORARY TABLE waits (seen TEXT);
DO \$\$ BEGIN
  FOR i IN 1..$((SECONDS_PER_RUN * 5)) LOOP
    PERFORM pg_stat_clear_snapshot();
    INSERT INTO waits SELECT state || ' ' || coalesce(wait_event_type || ':' || wait_event, 'on CPU')
      FROM pg_stat_activity WHERE application_name = 'tarnwick-collector';
    PERFORM pg_sleep(0.2);
  END LOOP;
END \$\$;
SELECT seen FROM waits;
EOF
  SAMPLER_PID=$!
}
pg_sample_report() {
  wait "$SAMPLER_PID" 2>/dev/null || true
  SAMPLER_PID=
  awk -v cpu="$(($(pg_ticks) - PG_TICKS_BEFORE))" -v hz="$(getconf CLK_TCK)" \
    -v secs="$SECONDS_PER_RUN" 'NF { n[$0]++; total++ } END {
      printf "  PostgreSQL CPU %.1f s in %d s; the collectors'"'"' sessions, sampled:", cpu / hz, secs
      for (k in n) if (n[k] * 50 >= total) printf " %s %.0f%%;", k, 100 * n[k] / total
      printf "\n" }' "$WORK/pg-waits.txt"
}

ON_LOAD_START=pg_sample_start
ON_LOAD_END=pg_sample_report
collector_run "collector, PostgreSQL" "$PG_URL"
echo "  (PostgreSQL $(psql -X -A -t -d "$PG_URL" -c 'SHOW server_version' | cut -d' ' -f1), fsync/synchronous_commit: $settings)"
fresh_pg_db
connections=$CONNECTIONS
CONNECTIONS=$((connections * 4))
NGINX_RATE=$NGINX_RATE_WIDE
collector_run "collector, PostgreSQL, c$CONNECTIONS" "$PG_URL"
ONE_RATE=$RATE
fresh_pg_db

# Two collectors on the one PostgreSQL, each on its own port, the same
# connections in all split between them (two wrk runs side by side): together
# against one alone. Both write the same rollup rows (the same days, hours and
# groups).
two_label="2 collectors, PostgreSQL, c$((CONNECTIONS / 2))+$((CONNECTIONS / 2))"
if start_collector "$two_label" "$PG_URL" "$WORK/collector-a.log"; then
  COLLECTOR_PID=$STARTED_PID
  port_a=$STARTED_PORT
  if start_collector "$two_label" "$PG_URL" "$WORK/collector-b.log"; then
    COLLECTOR2_PID=$STARTED_PID
    port_b=$STARTED_PORT
    CONNECTIONS=$((CONNECTIONS / 2))
    pg_sample_start
    wrk_run "$port_a" two-a &
    wrk_a=$!
    wrk_run "$port_b" two-b &
    wrk_b=$!
    wait "$wrk_a" "$wrk_b"
    pg_sample_report
    CONNECTIONS=$((CONNECTIONS * 2))
    echo -n "  first:  "
    report_wrk two-a
    rate_a=$RATE answers_a=$ANSWERS
    echo -n "  second: "
    report_wrk two-b
    kill -TERM "$COLLECTOR_PID" "$COLLECTOR2_PID"
    wait "$COLLECTOR_PID" "$COLLECTOR2_PID" || true
    COLLECTOR_PID= COLLECTOR2_PID=
    rows=$("$COLLECTOR" export --db "$PG_URL" | wc -l)
    awk -v a="$rate_a" -v b="$RATE" -v one="$ONE_RATE" -v ngx="$NGINX_RATE" -v rows="$rows" \
      -v answers="$((answers_a + ANSWERS))" -v conns="$CONNECTIONS" 'BEGIN {
        printf "  together %.0f events/s, %.2fx nginx at c%d; one alone %.0f events/s: two/one %.2f (target >= 1)\n",
          a + b, (a + b) / ngx, conns, one, one ? (a + b) / one : 0
        printf "  stored rows %d, answers counted by wrk %d (%s)\n", rows, answers,
          (rows >= answers ? "none lost" : "FEWER ROWS THAN ANSWERS") }'
    grep -hv 'ready on' "$WORK/collector-a.log" "$WORK/collector-b.log" | head -n 5 | sed 's/^/  log: /'
  else
    kill -TERM "$COLLECTOR_PID"
    wait "$COLLECTOR_PID" || true
    COLLECTOR_PID=
  fi
fi
NGINX_RATE=$NGINX_RATE_NARROW
CONNECTIONS=$connections
