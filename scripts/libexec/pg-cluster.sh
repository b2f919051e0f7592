#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests: made with initdb in a folder of
# the caller's, reached only through a Unix socket in that folder (no TCP).
#
#   scripts/libexec/pg-cluster.sh start DIR   makes and starts the cluster in DIR
#                                         (created if missing) and prints its
#                                         connection URI
#   scripts/libexec/pg-cluster.sh stop DIR    stops it and removes DIR
#
# PostgreSQL refuses to run as root: as root (CI), DIR is given to the
# "postgres" user of Debian's package and the server runs as that user; as
# anyone else, as oneself. DIR's parent folders must let that user through.
# Authentication is "trust" on the socket, as user "postgres".
# PG_CLUSTER_PORT (default 5432) only names the socket file.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
dir=$2

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$bin" ] || [ ! -x "$bin/pg_ctl" ]; then
  echo "pg-cluster: PostgreSQL's server programs are missing (Debian: postgresql)" >&2
  exit 1
fi
port=${PG_CLUSTER_PORT:-5432}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case "$action" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if [ "$(id -u)" -eq 0 ]; then
      chown postgres: "$dir"
    fi
    chmod 700 "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 \
      >"$dir/initdb.log" 2>&1 || {
      cat "$dir/initdb.log" >&2
      exit 1
    }
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-k $dir -p $port -c listen_addresses=''" start >/dev/null || {
      cat "$dir/server.log" >&2
      exit 1
    }
    echo "postgresql://postgres@/postgres?host=$dir&port=$port"
    ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null || true
    fi
    rm -rf "$dir"
    ;;
  *)
    usage
    ;;
esac
