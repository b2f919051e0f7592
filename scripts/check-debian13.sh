#!/usr/bin/env bash
# Runs the README's test command (bash scripts/test.sh) on Debian 13
# ("trixie") in a chroot, against this checkout's committed HEAD. Not a test
# of its own and not part of CI; run as root on a Debian machine with
# mmdebstrap.
#
# The root comes from "mmdebstrap --variant=apt trixie" with scripts/setup.sh
# run in it, and is kept in TARNWICK_DEBIAN13_CACHE (default
# /var/cache/tarnwick-debian13) under a key that hashes mmdebstrap's
# arguments, the architecture and setup.sh (scripts/lib/cached-root.sh: made
# in a scratch folder and renamed into place only when complete; roots of
# other keys beyond the newest two are pruned). A run holds its root
# exclusively, as it changes it: it clones HEAD into the root's /tmp, runs
# the test command there and removes the clone; the bind mounts (/proc, /dev,
# /dev/pts, /sys) and the processes left in the root are cleaned up on every
# exit, Ctrl-C included.
#
# Where Wine's 32-bit loader does not start in the chroot (the kernel runs no
# 32-bit code), the run forces TARNWICK_TEST_ARCH=64: the 64-bit test build
# under Wine's 64-bit loader, whatever other way the test command may know to
# test the 32-bit build there. TARNWICK_TEST_ARCH set for this script is
# passed on, and so is CMAKE_BUILD_PARALLEL_LEVEL (the builds' job count).
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/scripts/lib/cached-root.sh"
. "$src/scripts/lib/apt-mirror.sh"
suite=trixie
cache=${TARNWICK_DEBIAN13_CACHE:-/var/cache/tarnwick-debian13}
# What makes the root, built once: both used and hashed (with setup.sh).
mmdebstrap_args=(--variant=apt --quiet "$suite")

# Ends the processes whose root is $1 (a run leaves Wine servers behind),
# then unmounts what is mounted below it.
release_root() {
  local dir=$1 pid m
  for pid in /proc/[0-9]*; do
    if [ "$(readlink "$pid/root" 2>/dev/null)" = "$dir" ]; then
      kill -KILL "${pid#/proc/}" 2>/dev/null || true
    fi
  done
  for m in $(croot_mounts_below "$dir"); do
    umount "$m" 2>/dev/null || umount -l "$m" || true
  done
}

mount_root() {
  local dir=$1 d
  for d in proc dev dev/pts sys; do
    mount --bind "/$d" "$dir/$d" || return 1
  done
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
}

# The command that runs in the root $1 with a plain environment (timeout
# runs it, so it is a command, not a function).
in_root() {
  in_root=(chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8)
}

# make_root SCRATCH LOGDIR (the cached-root builder).
making=
make_root() {
  local dir=$1 log=$2/setup.log status=0
  making=$dir
  echo "=== Debian 13 root: making $croot_dir (mmdebstrap ${mmdebstrap_args[*]}, then scripts/setup.sh; log: $log)"
  # Packages come from this machine's own Debian mirror (or
  # TARNWICK_VM_MIRROR); where they come from is not part of the key.
  local mirror=${TARNWICK_VM_MIRROR:-}
  if [ -z "$mirror" ] && ! mirror=$(apt_debian_mirror); then
    croot_fail "making the Debian 13 root failed: no Debian archive among this machine's apt sources; set TARNWICK_VM_MIRROR to a Debian mirror's URI"
    return 1
  fi
  croot_step 0 "$log" mmdebstrap "${mmdebstrap_args[@]}" "$dir" "$mirror" || status=$?
  if [ "$status" -ne 0 ]; then
    croot_fail "making the Debian 13 root failed: mmdebstrap (exit status $status; log: $log)"
    return 1
  fi
  mount_root "$dir" || croot_fail "making the Debian 13 root failed: mounting /proc, /dev, /sys in it" || return 1
  mkdir -p "$dir/tmp/setup" && cp "$src/scripts/setup.sh" "$dir/tmp/setup/setup.sh"
  in_root "$dir"
  croot_step 0 "$log" "${in_root[@]}" bash /tmp/setup/setup.sh || status=$?
  if [ "$status" -ne 0 ]; then
    croot_fail "making the Debian 13 root failed: scripts/setup.sh in it (exit status $status; log: $log)"
    return 1
  fi
  grep '^setup:' "$log" || true
  rm -rf --one-file-system "$dir/tmp/setup"
  release_root "$dir"
  making=
}

rootfs=
mounted=
clone=
cleanup_root() {
  if [ -n "$making" ]; then
    release_root "$making"
  fi
  if [ -n "$mounted" ]; then
    release_root "$rootfs"
  fi
  if [ -n "$clone" ]; then
    rm -rf --one-file-system "$rootfs$clone"
  fi
}

run_check() {
  if [ "$(id -u)" -ne 0 ]; then
    croot_fail "run as root (it makes and enters a chroot)"
    return 1
  fi
  if ! command -v mmdebstrap >/dev/null; then
    croot_fail "needs mmdebstrap (apt-get install mmdebstrap)"
    return 1
  fi

  local head key
  head=$(git -C "$src" rev-parse HEAD)
  key=$( (printf '%s\0' mmdebstrap "${mmdebstrap_args[@]}" "$(dpkg --print-architecture)" &&
    cat "$src/scripts/setup.sh") | sha256sum | cut -c1-16)
  croot_init "$cache" "$suite" "$key"
  croot_tag=check-debian13
  croot_builder=make_root
  croot_need_mb=8000
  rootfs=$croot_dir
  croot_on_exit cleanup_root

  croot_use exclusive || return 1
  echo "=== Debian 13 root: $rootfs"

  mounted=1
  mount_root "$rootfs" || croot_fail "mounting /proc, /dev, /sys in $rootfs" || return 1
  clone=$(mktemp -d "$rootfs/tmp/tarnwick-check.XXXXXX")
  clone=${clone#"$rootfs"}
  git clone --quiet --no-local --no-hardlinks "$src" "$rootfs$clone" &&
    git -C "$rootfs$clone" checkout --quiet --detach "$head" ||
    croot_fail "cloning $src into $rootfs$clone" || return 1

  # The chroot's own probe (scripts/lib/test-arch.sh) with Debian 13's loaders.
  local arch=${TARNWICK_TEST_ARCH:-}
  in_root "$rootfs"
  if [ -z "$arch" ] && [ "$("${in_root[@]}" bash "$clone/scripts/libexec/test-arch.sh" | head -n1)" = 64 ]; then
    arch=64
  fi
  local release
  release=$(. "$rootfs/etc/os-release" && echo "$PRETTY_NAME")
  echo "=== testing $head ($(git -C "$src" log -1 --format=%s "$head" | cut -c1-60)) on $release" \
    "in $rootfs, TARNWICK_TEST_ARCH=${arch:-(probed)}"
  if ! git -C "$src" diff --quiet HEAD; then
    echo "=== note: uncommitted changes in $src are not part of this run"
  fi

  local status=0
  croot_step 0 - "${in_root[@]}" ${arch:+TARNWICK_TEST_ARCH=$arch} \
    ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL} \
    bash -c "cd $clone && bash scripts/test.sh" || status=$?
  if [ "$status" -eq 0 ]; then
    echo "=== Debian 13: the test command passed for $head"
  else
    echo "=== Debian 13: the test command FAILED (exit $status) for $head"
  fi
  return "$status"
}

# The whole run is one function, read in full before it starts: editing this
# file while a run is going on cannot change what that run does.
main() {
  croot_traps
  local status=0
  run_check || status=$?
  if [ -n "$croot_error" ]; then
    echo "check-debian13: $croot_error" >&2
    return 1
  fi
  return "$status"
}

main "$@"; exit
