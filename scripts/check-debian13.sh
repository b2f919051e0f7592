#!/usr/bin/env bash
# Runs the README's test command (bash scripts/test.sh) on Debian 13
# ("trixie") in a chroot, against this checkout's committed HEAD. Not a test
# of its own and not part of CI; run as root on a Debian machine with
# mmdebstrap.
#
# The root comes from "mmdebstrap --variant=apt trixie" with scripts/setup.sh
# run in it, and is kept in TARNWICK_DEBIAN13_CACHE (default
# /var/cache/tarnwick-debian13) under a key made of the release, the variant
# and setup.sh: it is built in a scratch folder beside the cache entries and
# renamed into place only when complete, so an interrupted build is made
# again. Each run clones HEAD into the root's /tmp, runs the test command
# there and removes the clone; the bind mounts (/proc, /dev, /dev/pts, /sys)
# and the processes left in the root are cleaned up on every exit.
#
# Where Wine's 32-bit loader does not start in the chroot (the kernel runs no
# 32-bit code), the run forces TARNWICK_TEST_ARCH=64: the 64-bit test build
# under Wine's 64-bit loader, whatever other way the test command may know to
# test the 32-bit build there. TARNWICK_TEST_ARCH set for this script is
# passed on, and so is CMAKE_BUILD_PARALLEL_LEVEL (the builds' job count).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
suite=trixie
variant=apt
cache=${TARNWICK_DEBIAN13_CACHE:-/var/cache/tarnwick-debian13}

# Everything mounted below a folder, deepest first.
mounts_below() {
  awk -v dir="$1" '$5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r
}

# Ends the processes whose root is $1 (a run leaves Wine servers behind),
# then unmounts what is mounted below it.
release_root() {
  local dir=$1 pid m
  for pid in /proc/[0-9]*; do
    if [ "$(readlink "$pid/root" 2>/dev/null)" = "$dir" ]; then
      kill -KILL "${pid#/proc/}" 2>/dev/null || true
    fi
  done
  for m in $(mounts_below "$dir"); do
    umount "$m" 2>/dev/null || umount -l "$m" || true
  done
}

mount_root() {
  local dir=$1 d
  for d in proc dev dev/pts sys; do
    mount --bind "/$d" "$dir/$d"
  done
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
}

# run COMMAND...: runs a long step in the background and waits for it, so
# that a signal is handled at once rather than when the step ends. Bash starts
# background commands with SIGINT and SIGQUIT ignored, which everything in the
# step would inherit (the tests that interrupt a program would see it ignore
# Ctrl-C); they get their default handling back.
child=""
run() {
  local status=0
  env --default-signal=INT,QUIT "$@" &
  child=$!
  wait "$child" || status=$?
  child=""
  return "$status"
}

scratch=""
clone=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  if [ -n "$clone" ]; then
    release_root "$rootfs"
    rm -rf --one-file-system "$rootfs$clone"
  fi
  if [ -n "$scratch" ]; then
    release_root "$scratch"
    if [ -z "$(mounts_below "$scratch")" ]; then
      rm -rf --one-file-system "$scratch"
      rm -f "$scratch.setup.log"
    fi
  fi
  exit "$status"
}
# The whole run is one function, read in full before it starts: editing this
# file while a run is going on cannot change what that run does.
main() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "check-debian13: run as root (it makes and enters a chroot)" >&2
    exit 1
  fi
  if ! command -v mmdebstrap >/dev/null; then
    echo "check-debian13: needs mmdebstrap (apt-get install mmdebstrap)" >&2
    exit 1
  fi

  head=$(git -C "$src" rev-parse HEAD)
  key=$( (echo "$suite $variant $(dpkg --print-architecture)"; cat "$src/scripts/setup.sh") |
    sha256sum | cut -c1-16)
  rootfs=$cache/$suite-$key
  mkdir -p "$cache"

  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP

  # One run at a time uses (or makes) a root.
  exec 9>"$rootfs.lock"
  if ! flock -n 9; then
    echo "check-debian13: waiting for another run that uses $rootfs"
    flock 9
  fi

  if [ -d "$rootfs" ]; then
    echo "=== Debian 13 root: $rootfs (cached)"
  else
    echo "=== Debian 13 root: making $rootfs (mmdebstrap --variant=$variant $suite, then scripts/setup.sh)"
    scratch=$(mktemp -d "$cache/.scratch-$suite-$key.XXXXXX")
    run mmdebstrap --variant="$variant" --quiet "$suite" "$scratch"
    mount_root "$scratch"
    mkdir -p "$scratch/tmp/setup"
    cp "$src/scripts/setup.sh" "$scratch/tmp/setup/setup.sh"
    run chroot "$scratch" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      bash /tmp/setup/setup.sh >"$scratch.setup.log" 2>&1 || {
      tail -n 20 "$scratch.setup.log"
      echo "=== Debian 13 root: setup.sh failed (the last lines of its output are above)"
      exit 1
    }
    grep '^setup:' "$scratch.setup.log" || true
    rm -rf "$scratch/tmp/setup" "$scratch.setup.log"
    release_root "$scratch"
    mv "$scratch" "$rootfs"
    scratch=""
  fi

  mount_root "$rootfs"
  clone=$(mktemp -d "$rootfs/tmp/tarnwick-check.XXXXXX")
  clone=${clone#"$rootfs"}
  git clone --quiet --no-local --no-hardlinks "$src" "$rootfs$clone"
  git -C "$rootfs$clone" checkout --quiet --detach "$head"

  # The chroot's own probe (scripts/lib/test-arch.sh) with Debian 13's loaders.
  arch=${TARNWICK_TEST_ARCH:-}
  if [ -z "$arch" ] &&
    [ "$(chroot "$rootfs" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      bash "$clone/scripts/lib/test-arch.sh" | head -n1)" = 64 ]; then
    arch=64
  fi
  release=$(. "$rootfs/etc/os-release" && echo "$PRETTY_NAME")
  echo "=== testing $head ($(git -C "$src" log -1 --format=%s "$head" | cut -c1-60)) on $release" \
    "in $rootfs, TARNWICK_TEST_ARCH=${arch:-(probed)}"
  if ! git -C "$src" diff --quiet HEAD; then
    echo "=== note: uncommitted changes in $src are not part of this run"
  fi

  status=0
  run chroot "$rootfs" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    ${arch:+TARNWICK_TEST_ARCH=$arch} \
    ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL} \
    bash -c "cd $clone && bash scripts/test.sh" </dev/null ||
    status=$?
  if [ "$status" -eq 0 ]; then
    echo "=== Debian 13: the test command passed for $head"
  else
    echo "=== Debian 13: the test command FAILED (exit $status) for $head"
  fi
  exit "$status"
}

main "$@"
