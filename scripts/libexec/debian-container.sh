#!/usr/bin/env bash
# A Debian system booted with systemd in a container, for tests that install
# the collector's package as an operator would. Run as root.
#
#   scripts/libexec/debian-container.sh boot SUITE
#
# makes the root of Debian SUITE (bookworm, trixie) unless it is cached,
# boots it with systemd-nspawn and prints "ready PID" once systemd inside is
# up, PID being the container's first process (reach it with
# `nsenter -t PID -a CMD`). The container stops, and this script ends, when
# its standard input closes (the test ends, however it ends) or on a signal.
#
# The root: `mmdebstrap --variant=minbase` with systemd and what the
# collector needs at run time, about 250 MB, kept in TARNWICK_CONTAINER_CACHE
# (default /var/cache/tarnwick-containers) under a key that hashes the
# mmdebstrap arguments (scripts/lib/cached-root.sh; made once, in about
# 1-5 minutes depending on the mirror). A boot never changes it: the
# container writes to a memory overlay (--volatile=overlay) that goes with
# it, so every boot starts from the same fresh system, and several runs may
# share the root. The container has a network of its own (loopback only).
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$ROOT/scripts/lib/cached-root.sh"
. "$ROOT/scripts/lib/apt-mirror.sh"

[ $# -eq 2 ] && [ "$1" = boot ] || {
  echo "usage: $0 boot SUITE" >&2
  exit 2
}
suite=$2
cache=${TARNWICK_CONTAINER_CACHE:-/var/cache/tarnwick-containers}
# A loaded machine boots it slowly: seconds when idle, minutes under a build.
BOOT_TIMEOUT=${TARNWICK_CONTAINER_BOOT_TIMEOUT:-300}
croot_tag=debian-container

# What makes the root: both used and hashed. The collector's run-time
# libraries are there already, since the container has no network to fetch
# them when the package is installed.
# Debian 13 renamed the bitmap library in its 64-bit time transition.
roaring=libroaring0
[ "$suite" = bookworm ] || roaring=libroaring0t64
packages=systemd,systemd-sysv,dbus,curl,procps,libsqlite3-0,libpq5,libsystemd0,$roaring
mmdebstrap_args=(--variant=minbase --quiet "--include=$packages" "$suite")

make_root() {
  local scratch=$1 logdir=$2 mirror status=0
  if ! mirror=$(apt_debian_mirror); then
    croot_fail "no Debian archive among this machine's apt sources"
    return 1
  fi
  croot_say "making the $suite root (about 1-5 minutes), log: $logdir/mmdebstrap.log"
  croot_step 1800 "$logdir/mmdebstrap.log" mmdebstrap "${mmdebstrap_args[@]}" "$scratch" "$mirror" ||
    status=$?
  [ "$status" -eq 0 ] || croot_fail "mmdebstrap failed (status $status; log: $logdir/mmdebstrap.log)"
}

for tool in systemd-nspawn mmdebstrap nsenter flock; do
  command -v "$tool" >/dev/null ||
    { echo "$croot_tag: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

key=$(printf '%s\0' "${mmdebstrap_args[@]}" "$(dpkg --print-architecture)" | sha256sum | cut -c1-16)
croot_init "$cache" "$suite" "$key"
croot_builder=make_root
croot_need_mb=1000
croot_traps
croot_use shared || { echo "$croot_tag: $croot_error" >&2; exit 1; }

nspawn_pid=
log=$(mktemp "${TMPDIR:-/tmp}/tarnwick-container.XXXXXX")
stop_container() {
  local i
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # nspawn asks systemd inside to halt, then ends.
    kill -TERM "$nspawn_pid" 2>/dev/null
    for i in $(seq 40); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.25
    done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  rm -f "$log"
}
croot_on_exit stop_container

# --keep-unit and --register=no: this machine's PID 1 is not systemd.
systemd-nspawn --quiet --register=no --keep-unit --directory="$croot_dir" --volatile=overlay \
  --private-network --boot --console=pipe --machine="tarnwick-$suite-$$" </dev/null >"$log" 2>&1 &
nspawn_pid=$!

leader=
state=
deadline=$((SECONDS + BOOT_TIMEOUT))
while [ $SECONDS -lt $deadline ]; do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  [ -n "$leader" ] || leader=$(pgrep -P "$nspawn_pid" | head -n 1)
  if [ -n "$leader" ]; then
    state=$(timeout 10 nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null)
    case "$state" in
      running | degraded) break ;;
    esac
  fi
  sleep 0.5
done
case "$state" in
  running | degraded) ;;
  *)
    echo "$croot_tag: the $suite container did not boot within $BOOT_TIMEOUT s (state: ${state:-none}," \
      "init: ${leader:-not found}, nspawn: $(kill -0 "$nspawn_pid" 2>/dev/null && echo running || echo ended)):" >&2
    tail -n 30 "$log" >&2
    exit 1
    ;;
esac
echo "ready $leader"
# Until the caller closes our standard input, or the container ends. In the
# background, so that a signal is handled at once.
# (A job in the background reads /dev/null unless told otherwise.)
cat <&0 >/dev/null &
croot_child=$!
wait -n "$croot_child" "$nspawn_pid"
