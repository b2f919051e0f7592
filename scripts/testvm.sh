#!/usr/bin/env bash
# A small Debian 12 virtual machine that runs 32-bit Windows programs under
# Wine, for machines whose own kernel runs no 32-bit x86 code. QEMU emulates
# the CPU where there is no /dev/kvm.
#
#   scripts/testvm.sh image           make the guest's image unless it is cached
#   scripts/testvm.sh run CMD [ARG]   run CMD in the guest, in the current folder
#
# The guest sees this checkout at the same absolute path (a 9p share), so the
# build tree's own paths hold there unchanged; "run" passes the TARNWICK_*
# variables and CI on, prints what CMD prints, and exits with its exit status.
# The guest's root disk is never changed by a run (QEMU's snapshot mode), and
# its /tmp is a memory file system.
#
# The image is made once per recipe (the package list and the build steps
# below) from Debian's packages with mmdebstrap, in a scratch folder of the
# cache, and renamed into place only when complete. Settings (environment):
#   TARNWICK_VM_CACHE          the machine-wide cache (/var/cache/tarnwick-testvm)
#   TARNWICK_VM_MIRROR         Debian mirror (http://deb.debian.org/debian)
#   TARNWICK_VM_BUILD_TIMEOUT  seconds for making the image (3600)
#   TARNWICK_VM_BOOT_TIMEOUT   seconds until the guest starts CMD (600)
#   TARNWICK_VM_RUN_TIMEOUT    seconds for CMD itself (4800)
#   TARNWICK_VM_MEMORY         guest memory (6G)
# Any failure stops with one line "testvm: ... failed ..." naming the step
# and its log; nothing falls back to another way of running.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${TARNWICK_VM_CACHE:-/var/cache/tarnwick-testvm}
MIRROR=${TARNWICK_VM_MIRROR:-http://deb.debian.org/debian}
BUILD_TIMEOUT=${TARNWICK_VM_BUILD_TIMEOUT:-3600}
BOOT_TIMEOUT=${TARNWICK_VM_BOOT_TIMEOUT:-600}
RUN_TIMEOUT=${TARNWICK_VM_RUN_TIMEOUT:-4800}
MEMORY=${TARNWICK_VM_MEMORY:-6G}
# What making an image needs in the cache's file system: the root folder
# (about 2.3 GB) and the disk made from it exist side by side for a while.
NEED_MB=7000

say() { echo "testvm: $*"; }

# What a run leaves running or half-made goes on every exit.
qemu_pid=
scratch=
cleanup() {
  if [ -n "$qemu_pid" ]; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=
  fi
  if [ -n "$scratch" ]; then
    rm -rf "$scratch"
  fi
}
fail() {
  echo "testvm: $*" >&2
  exit 1
}

# --- The recipe: everything that decides the image's contents. ---------------

SUITE=bookworm
PACKAGES=(
  linux-image-amd64 initramfs-tools kmod mount procps iproute2
  wine wine32:i386 wine64 libwine:i386
  python3 python3-pytest cmake osslsigncode openssl binutils-mingw-w64-i686
)
DISK_SIZE=5G

# The guest's first process: mounts what every run needs, then hands over to
# the run's own script on the "ctl" share. Kept small and fixed, so that what
# a run does can change without a new image.
guest_init() {
  cat <<'EOF'
#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
# The initramfs has mounted /proc, /sys and /dev already, unless it failed.
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sys /sys
mountpoint -q /dev || mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm /run/ctl
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir -p /run/ctl
modprobe 9pnet_virtio
modprobe 9p
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 ctl /run/ctl
if [ -f /run/ctl/guest.sh ]; then
  /bin/bash /run/ctl/guest.sh
fi
sync
echo o >/proc/sysrq-trigger
sleep 60
EOF
}

recipe() {
  printf 'suite %s\narchitectures amd64,i386\nvariant apt\npackages %s\ndisk %s\n' \
    "$SUITE" "${PACKAGES[*]}" "$DISK_SIZE"
  printf 'initramfs modules 9p 9pnet_virtio virtio_pci virtio_blk\nrecipe version 1\n'
  guest_init
  wine_template_script
}

# Setting up a Wine prefix takes minutes on an emulated CPU, so the image
# carries one, made once by the guest itself; each run's prefixes start as
# copies of it (TARNWICK_WINEPREFIX_TEMPLATE, scripts/lib/wine-env.sh).
WINE_TEMPLATE=/var/lib/tarnwick-testvm/wineprefix
wine_template_script() {
  cat <<EOF
export WINEPREFIX=$WINE_TEMPLATE WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "\$(dirname "\$WINEPREFIX")"
wineboot -i </dev/null
wineserver -w
test -f "\$WINEPREFIX/system.reg" && test -f "\$WINEPREFIX/drive_c/windows/system32/kernel32.dll" &&
  touch "\$WINEPREFIX/.tarnwick-ready" && echo "Wine prefix ready: \$WINEPREFIX"
EOF
}

# prepare_wine IMAGE LOG: boots the image in the folder IMAGE with its disk
# writable and makes the template prefix on it.
prepare_wine() {
  local image=$1 log=$2
  local ctl=$image/ctl
  mkdir -p "$ctl"
  wine_template_script >"$ctl/template.sh"
  {
    guest_script_head
    guest_script_command bash /run/ctl/template.sh
  } >"$ctl/guest.sh"
  local status=0
  boot_guest "making the image: setting up Wine" "$ctl" "$image" off >>"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    fail "making the image failed: setting up Wine in the guest (exit status $status; log: $log)"
  fi
  rm -rf "$ctl"
}

KEY=$(recipe | sha256sum | cut -c1-16)
IMAGE=$CACHE/$SUITE-$KEY
LOGS=$CACHE/logs

image_complete() {
  [ -f "$IMAGE/root.img" ] && [ -f "$IMAGE/vmlinuz" ] && [ -f "$IMAGE/initrd.img" ] &&
    [ -f "$IMAGE/recipe" ]
}

need_tools() {
  local missing=()
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if [ ${#missing[@]} -ne 0 ]; then
    fail "missing ${missing[*]} (scripts/setup.sh vm installs them)"
  fi
}

# Runs a step with its output in LOG and a time limit; on failure, the one
# line that names the step and the log.
run_logged() {
  local step=$1 log=$2 limit=$3
  shift 3
  local status=0
  timeout --kill-after=30 "$limit" "$@" >>"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    fail "making the image failed: $step took longer than $limit s (log: $log)"
  elif [ "$status" -ne 0 ]; then
    fail "making the image failed: $step (exit status $status; log: $log)"
  fi
}

make_image() {
  need_tools mmdebstrap mkfs.ext4 timeout flock qemu-system-x86_64
  mkdir -p "$CACHE" "$LOGS" || fail "making the image failed: cannot create $CACHE"
  exec 8>"$CACHE/.lock"
  flock 8
  if image_complete; then
    return 0
  fi
  local free_mb
  free_mb=$(df -Pm "$CACHE" | awk 'NR == 2 { print $4 }')
  if [ "${free_mb:-0}" -lt "$NEED_MB" ]; then
    fail "making the image failed: $CACHE has $free_mb MB free, making the image needs $NEED_MB MB"
  fi

  local log
  log=$LOGS/image-$KEY-$(date -u +%Y%m%dT%H%M%SZ).log
  : >"$log"
  say "making the test VM image (Debian 12 with 32-bit and 64-bit Wine): the slow step, about 10-15 minutes, once per recipe, into $IMAGE"
  # Scratch folders of earlier runs that died are of no use to anyone.
  rm -rf "$CACHE"/.scratch-*
  # Whatever happens, the scratch folder goes; only a complete image is
  # renamed into place.
  scratch=$(mktemp -d "$CACHE/.scratch-XXXXXX")

  say "[image 1/4] downloading and installing ${#PACKAGES[@]} packages from $MIRROR (log: $log)"
  local include
  include=$(
    IFS=,
    echo "${PACKAGES[*]}"
  )
  guest_init >"$scratch/init"
  run_logged "downloading and installing packages from $MIRROR" "$log" "$BUILD_TIMEOUT" \
    mmdebstrap --mode=root --variant=apt --architectures=amd64,i386 \
    --include="$include" \
    --setup-hook='mkdir -p "$1/etc/initramfs-tools" && printf "9p\n9pnet_virtio\nvirtio_pci\nvirtio_blk\n" >>"$1/etc/initramfs-tools/modules"' \
    --customize-hook="install -m 755 '$scratch/init' \"\$1/sbin/tarnwick-init\"" \
    --customize-hook='echo tarnwick-testvm >"$1/etc/hostname"' \
    "$SUITE" "$scratch/root" "$MIRROR"

  say "[image 2/4] making the disk"
  local kernel initrd
  kernel=$(ls "$scratch"/root/boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
  initrd=$(ls "$scratch"/root/boot/initrd.img-* 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$kernel" ] || [ -z "$initrd" ]; then
    echo "no kernel or initrd under $scratch/root/boot" >>"$log"
    fail "making the image failed: the root has no kernel or initrd (log: $log)"
  fi
  cp "$kernel" "$scratch/vmlinuz" && cp "$initrd" "$scratch/initrd.img" ||
    fail "making the image failed: copying the kernel (log: $log)"
  run_logged "making the disk" "$log" 900 \
    mkfs.ext4 -q -F -L tarnwick-root -d "$scratch/root" "$scratch/root.img" "$DISK_SIZE"
  rm -rf "$scratch/root" "$scratch/init"

  say "[image 3/4] setting up Wine in the guest, kept as a template prefix (log: $log)"
  prepare_wine "$scratch" "$log"

  say "[image 4/4] storing the image"
  recipe >"$scratch/recipe"
  mv "$scratch" "$IMAGE" || fail "making the image failed: renaming it into $IMAGE"
  scratch=
  # Images of other recipes are of no more use on this machine.
  find "$CACHE" -mindepth 1 -maxdepth 1 -name "$SUITE-*" ! -path "$IMAGE" -exec rm -rf {} +
  say "image ready: $IMAGE ($(du -sm "$IMAGE" | cut -f1) MB)"
}

# --- Booting the guest. -------------------------------------------------------

# boot_guest WHAT CTL IMAGE SNAPSHOT [SHARE]: boots the image in the folder
# IMAGE (its disk with QEMU's snapshot mode "on" or "off") with the folder
# CTL as the guest's /run/ctl, whose guest.sh the guest runs; SHARE is a host folder shared as "src". The guest
# writes CTL/booted once it is up, CTL/output as it goes (shown here as it
# comes) and CTL/status at the end. Returns that status; any other end is a
# failure, with the one line that names WHAT and the logs.
boot_guest() {
  local what=$1 ctl=$2 image=$3 snapshot=$4 share=${5:-}
  local console=$ctl/console.log
  : >"$ctl/output"
  local accel=(-accel tcg,thread=multi -cpu max,smap=off) how="CPU emulated (TCG)"
  if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    accel=(-accel kvm -cpu host)
    how="KVM"
  fi
  local shares=(-fsdev "local,id=ctl,path=$ctl,security_model=none"
    -device virtio-9p-pci,fsdev=ctl,mount_tag=ctl)
  if [ -n "$share" ]; then
    shares+=(-fsdev "local,id=src,path=$share,security_model=none"
      -device virtio-9p-pci,fsdev=src,mount_tag=src)
  fi
  local cpus
  cpus=$(nproc)
  say "booting the guest ($how, $cpus CPUs, $MEMORY memory; console log: $console)"
  qemu-system-x86_64 "${accel[@]}" -smp "$cpus" -m "$MEMORY" \
    -nodefaults -display none -no-reboot -nic none \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 quiet loglevel=3 panic=-1 init=/sbin/tarnwick-init" \
    -drive "file=$image/root.img,format=raw,if=virtio,snapshot=$snapshot" \
    "${shares[@]}" -serial "file:$console" </dev/null >>"$ctl/qemu.log" 2>&1 &
  qemu_pid=$!

  local started=$SECONDS
  while [ ! -f "$ctl/booted" ]; do
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
      qemu_pid=
      fail "$what failed: the guest stopped before it started (console log: $console; QEMU's own: $ctl/qemu.log)"
    fi
    if [ $((SECONDS - started)) -ge "$BOOT_TIMEOUT" ]; then
      fail "$what failed: the guest gave no answer within $BOOT_TIMEOUT s (console log: $console)"
    fi
    sleep 1
  done
  say "guest up in $((SECONDS - started)) s"

  tail -n +1 -f "$ctl/output" --pid="$qemu_pid" &
  local tail_pid=$! ran=$SECONDS
  while kill -0 "$qemu_pid" 2>/dev/null; do
    if [ $((SECONDS - ran)) -ge "$RUN_TIMEOUT" ]; then
      kill "$tail_pid" 2>/dev/null || true
      fail "$what failed: no end within $RUN_TIMEOUT s (output: $ctl/output; console log: $console)"
    fi
    sleep 1
  done
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=
  wait "$tail_pid" 2>/dev/null || true
  if [ ! -f "$ctl/status" ]; then
    fail "$what failed: the guest ended without an exit status (output: $ctl/output; console log: $console)"
  fi
  local status
  status=$(cat "$ctl/status")
  say "guest done in $((SECONDS - started)) s, exit status $status"
  return "$status"
}

# The start of every guest.sh: a shell with a plain environment, loopback up.
guest_script_head() {
  echo '#!/bin/bash'
  echo 'export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
  echo 'export HOME=/root LANG=C.UTF-8 TMPDIR=/tmp'
  echo 'ip link set lo up'
}

# The end of every guest.sh: COMMAND's output and exit status for the host.
guest_script_command() {
  echo 'echo booted >/run/ctl/booted'
  printf '%q ' "$@"
  echo '>/run/ctl/output 2>&1 </dev/null'
  echo 'echo $? >/run/ctl/status.tmp && mv /run/ctl/status.tmp /run/ctl/status'
}

# --- Running a command in the guest. -----------------------------------------

run_in_guest() {
  [ $# -gt 0 ] || fail "usage: scripts/testvm.sh run CMD [ARG...]"
  need_tools qemu-system-x86_64 timeout
  image_complete || make_image
  exec 8>&-

  local runs=$ROOT/build/testvm
  mkdir -p "$runs"
  local ctl
  ctl=$(mktemp -d "$runs/run-XXXXXX")
  # The run's own script: what the guest does once the fixed start-up is done.
  {
    guest_script_head
    printf 'export TZ=%q\n' "${TZ:-UTC}"
    # Wine prefixes start as copies of the one the image was made with.
    printf 'export TARNWICK_WINEPREFIX_TEMPLATE=%q\n' "$WINE_TEMPLATE"
    local name
    for name in $(compgen -e); do
      case "$name" in
        TARNWICK_VM_*) ;;
        TARNWICK_* | CI | SOURCE_DATE_EPOCH) printf 'export %s=%q\n' "$name" "${!name}" ;;
      esac
    done
    printf 'mkdir -p %q && mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose src %q || exit 1\n' "$ROOT" "$ROOT"
    printf 'cd %q || exit 1\n' "$PWD"
    guest_script_command "$@"
  } >"$ctl/guest.sh"

  local status=0
  boot_guest "running in the guest" "$ctl" "$IMAGE" on "$ROOT" || status=$?
  # Keep the last run's logs only, as they are the ones asked for.
  find "$runs" -mindepth 1 -maxdepth 1 -name 'run-*' ! -path "$ctl" -exec rm -rf {} +
  return "$status"
}

if [ "${BASH_SOURCE[0]}" != "$0" ]; then
  return 0
fi
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
case "${1:-}" in
  image)
    make_image
    echo "$IMAGE"
    ;;
  run)
    shift
    run_in_guest "$@"
    ;;
  *)
    echo "usage: scripts/testvm.sh image | run CMD [ARG...]" >&2
    exit 2
    ;;
esac
