# shellcheck shell=bash disable=SC2034  # backends and pg_url are for the sourcing script
# What the collector's benchmarks (bench-report.sh, bench-alerts.sh) share:
# timing a command, the back ends and their stores, a query beside a store.
# Sourced, not run; expects ROOT (the checkout) and WORK (the run's folder),
# and sets pg_dir (start_backends) for remove_work to stop the cluster.

# stop_process PID: ends a process the script started (nothing for no PID).
stop_process() {
  if [ -n "$1" ]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}

# remove_work: stops the PostgreSQL cluster, if one was started, and removes
# WORK; for the script's cleanup on exit.
remove_work() {
  if [ -n "${pg_dir:-}" ]; then
    "$ROOT/scripts/libexec/pg-cluster.sh" stop "$pg_dir" >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}

# wait_ready LOG: waits up to 10 s for the collector started with its
# messages in LOG to say it is ready.
wait_ready() {
  for _ in $(seq 100); do
    grep -qs ' ready on ' "$1" && break
    sleep 0.1
  done
}

# median_ms CMD...: "WALL CPU", the medians over 7 runs of the wall time and
# of the CPU time (user + system) in milliseconds, of the whole command. On a
# shared machine the CPU time (of the command, not of a database server) is
# the steadier figure.
median_ms() {
  /usr/bin/python3 - "$@" <<'PY'
import resource, subprocess, sys, time
def used():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
wall, cpu = [], []
for _ in range(7):
    before = used()
    start = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
    wall.append((time.perf_counter() - start) * 1000)
    cpu.append((used() - before) * 1000)
print(f"{sorted(wall)[3]:.1f} {sorted(cpu)[3]:.1f}")
PY
}

# sql URL QUERY: the answer, cells separated by spaces.
sql() {
  case "$1" in
    sqlite:*) sqlite3 -separator ' ' "${1#sqlite:}" "$2" ;;
    *) psql -qAt -F ' ' "$1" -c "$2" ;;
  esac
}

# start_backends: backends=(sqlite postgresql), PostgreSQL a throwaway cluster
# in WORK/pg (pg_dir, pg_url); sqlite alone where pg-cluster.sh is missing.
start_backends() {
  backends=(sqlite)
  if [ -x "$ROOT/scripts/libexec/pg-cluster.sh" ]; then
    pg_dir=$WORK/pg
    pg_url=$("$ROOT/scripts/libexec/pg-cluster.sh" start "$pg_dir")
    backends+=(postgresql)
  else
    echo "   (PostgreSQL left out: scripts/libexec/pg-cluster.sh is missing)"
  fi
}

# fresh_pg NAME: a new database in the cluster; prints its URI.
fresh_pg() {
  PGOPTIONS='-c client_min_messages=warning' psql -qAt "$pg_url" -c "DROP DATABASE IF EXISTS $1" \
    -c "CREATE DATABASE $1" >/dev/null
  echo "${pg_url/\/postgres\?//$1?}"
}

# store_url BACKEND EVENTS: a new store's URL for that many events.
store_url() {
  if [ "$1" = sqlite ]; then
    echo "sqlite:$WORK/store-$2.db"
  else
    fresh_pg "bench_$2"
  fi
}
