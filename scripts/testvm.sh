#!/usr/bin/env bash
# A small Debian 12 virtual machine that runs 32-bit Windows programs under
# Wine, for machines whose own kernel runs no 32-bit x86 code.
#
#   scripts/testvm.sh image           make the guest's image unless it is cached
#   scripts/testvm.sh run CMD [ARG]   run CMD in the guest, in the current folder
#   scripts/testvm.sh accel           say which accelerator a run takes, and why
#
# The guest sees this checkout at the same absolute path (a 9p share), so the
# build tree's own paths hold there unchanged; "run" passes the TARNWICK_*
# variables and CI on, prints what CMD prints, and exits with its exit status.
# The guest's root disk is never changed by a run (QEMU's snapshot mode), and
# its /tmp is a memory file system.
#
# The accelerator: KVM only where it boots a guest. /dev/kvm alone proves
# nothing (some kernels offer one that hangs every ordinary guest), so KVM is
# taken only where the CPU shows vmx or svm and a test boot of the image's
# kernel prints to the console within 10 s; else QEMU emulates the CPU (TCG).
# The answer is kept per kernel release and QEMU version in the cache's
# accel/ folder. TARNWICK_VM_ACCEL=kvm or tcg forces a choice (a forced KVM
# that cannot boot fails at once); auto (the default) probes.
#
# The image is made once per recipe (the arrays and texts below) from
# Debian's packages with mmdebstrap, and kept in a cache that every checkout
# on the machine shares (scripts/lib/cached-root.sh): a run holds the image
# it uses, and making a new one prunes the others beyond the newest two that
# no run holds. Settings (environment):
#   TARNWICK_VM_ACCEL          auto, kvm or tcg (auto)
#   TARNWICK_VM_CACHE          the machine-wide cache (/var/cache/tarnwick-testvm)
#   TARNWICK_VM_MIRROR         Debian mirror (the first Debian archive of
#                              this machine's apt sources: scripts/lib/apt-mirror.sh)
#   TARNWICK_VM_KEEP           images kept when pruning (2)
#   TARNWICK_VM_BUILD_TIMEOUT  seconds for installing the packages (3600)
#   TARNWICK_VM_BOOT_TIMEOUT   seconds until the guest starts CMD (300)
#   TARNWICK_VM_RUN_TIMEOUT    seconds for CMD itself (4800)
#   TARNWICK_VM_MEMORY         guest memory (6G)
# Any failure stops with one line "testvm: ... failed ..." naming the step
# and its logs, which are kept; nothing falls back to another way of running.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/scripts/lib/cached-root.sh"
. "$ROOT/scripts/lib/apt-mirror.sh"

CACHE=${TARNWICK_VM_CACHE:-/var/cache/tarnwick-testvm}
# Found when the image is made (apt_debian_mirror), so that a run of a
# cached image needs no apt sources.
MIRROR=${TARNWICK_VM_MIRROR:-}
BUILD_TIMEOUT=${TARNWICK_VM_BUILD_TIMEOUT:-3600}
BOOT_TIMEOUT=${TARNWICK_VM_BOOT_TIMEOUT:-300}
RUN_TIMEOUT=${TARNWICK_VM_RUN_TIMEOUT:-4800}
MEMORY=${TARNWICK_VM_MEMORY:-6G}
# Seconds a test boot has to reach the console before KVM counts as unusable.
PROBE_SECONDS=10

say() { echo "testvm: $*"; }

# --- The recipe: everything that decides the image's contents. ---------------
# Each piece is built once, here, and is both what making the image uses and
# what its key hashes; the mirror is where the packages come from, not what
# they are, and is left out of the key.

SUITE=bookworm
PACKAGES=(
  linux-image-amd64 initramfs-tools kmod mount procps iproute2
  wine wine32:i386 wine64 libwine:i386
  python3 python3-pytest cmake osslsigncode openssl binutils-mingw-w64-i686
  libsqlite3-0 libpq5 libroaring0 libasan8 libubsan1
)
DISK_SIZE=5G
KERNEL_APPEND="root=/dev/vda rw console=ttyS0 quiet loglevel=3 panic=-1 init=/sbin/tarnwick-init"

# The guest's first process: mounts what every run needs, then hands over to
# the run's own script on the "ctl" share. Kept small and fixed, so that what
# a run does can change without a new image.
GUEST_INIT=$(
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
)

MMDEBSTRAP_ARGS=(
  --mode=root --variant=apt --architectures=amd64,i386
  --include="$(
    IFS=,
    echo "${PACKAGES[*]}"
  )"
  --setup-hook='mkdir -p "$1/etc/initramfs-tools" && printf "9p\n9pnet_virtio\nvirtio_pci\nvirtio_blk\n" >>"$1/etc/initramfs-tools/modules"'
  --customize-hook="echo $(printf '%s\n' "$GUEST_INIT" | base64 -w0) | base64 -d >\"\$1/sbin/tarnwick-init\" && chmod 755 \"\$1/sbin/tarnwick-init\""
  --customize-hook='echo tarnwick-testvm >"$1/etc/hostname"'
  "$SUITE"
)
# mkfs.ext4 OPTIONS -d ROOT FILE SIZE: the disk, made without mounting anything.
MKFS_ARGS=(-q -F -L tarnwick-root)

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

# Setting up a Wine prefix takes minutes on an emulated CPU, so the image
# carries one, made once by the guest itself (its disk writable for that
# boot only); each run's prefixes start as copies of it
# (TARNWICK_WINEPREFIX_TEMPLATE, scripts/lib/wine-env.sh).
WINE_TEMPLATE=/var/lib/tarnwick-testvm/wineprefix
TEMPLATE_SCRIPT=$(
  cat <<EOF
export WINEPREFIX=$WINE_TEMPLATE WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "\$(dirname "\$WINEPREFIX")"
wineboot -i </dev/null
wineserver -w
test -f "\$WINEPREFIX/system.reg" && test -f "\$WINEPREFIX/drive_c/windows/system32/kernel32.dll" &&
  touch "\$WINEPREFIX/.tarnwick-ready" && echo "Wine prefix ready: \$WINEPREFIX"
EOF
)
TEMPLATE_GUEST_SH=$(
  guest_script_head
  guest_script_command bash /run/ctl/template.sh
)

recipe_items() {
  printf '%s\0' "tarnwick test VM recipe" \
    mmdebstrap "${MMDEBSTRAP_ARGS[@]}" -- \
    mkfs.ext4 "${MKFS_ARGS[@]}" "$DISK_SIZE" -- \
    kernel-command-line "$KERNEL_APPEND" -- \
    template.sh "$TEMPLATE_SCRIPT" -- \
    guest.sh "$TEMPLATE_GUEST_SH"
}

KEY=$(recipe_items | sha256sum | cut -c1-16)
croot_init "$CACHE" "$SUITE" "$KEY"
IMAGE=$croot_dir
croot_tag=testvm
croot_need_mb=7000 # the root (about 2.3 GB) and the disk made from it, side by side
croot_keep=${TARNWICK_VM_KEEP:-2}
croot_builder=make_image

need_tools() {
  local missing=() tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if [ ${#missing[@]} -ne 0 ]; then
    croot_fail "missing ${missing[*]} (scripts/setup.sh vm installs them)"
    return 1
  fi
}

# --- The accelerator. ---------------------------------------------------------

accel_args=()
accel_how=

accel_tcg() {
  accel_args=(-accel tcg,thread=multi -cpu max,smap=off)
  accel_how="CPU emulated (TCG): $1"
}

accel_kvm() {
  accel_args=(-accel kvm -cpu host)
  accel_how="KVM: $1"
}

# probe_boot KERNEL: boots KERNEL under KVM for at most PROBE_SECONDS and
# waits for its banner on the console. Sets probe_why (what failed) or
# probe_took (seconds to the banner); the logs stay in the cache's accel/.
probe_boot() {
  local kernel=$1 dir=$CACHE/accel
  mkdir -p "$dir" || croot_fail "cannot create $dir" || return 2
  probe_log=$dir/probe-console.log
  local qlog=$dir/probe-qemu.log start now
  : >"$probe_log"
  start=$(date +%s%N)
  qemu-system-x86_64 -accel kvm -cpu host -smp 1 -m 256 -nodefaults -display none \
    -no-reboot -nic none -kernel "$kernel" -append "console=ttyS0 panic=-1" \
    -serial "file:$probe_log" </dev/null >"$qlog" 2>&1 &
  croot_child=$!
  while :; do
    now=$(date +%s%N)
    if grep -q 'Linux version' "$probe_log"; then
      probe_took=$(((now - start) / 1000000))
      probe_took=$((probe_took / 1000)).$(printf '%03d' $((probe_took % 1000)))
      croot_stop_child
      return 0
    fi
    if ! kill -0 "$croot_child" 2>/dev/null; then
      wait "$croot_child" 2>/dev/null
      croot_child=
      probe_why="QEMU did not start with KVM: $(grep -v '^$' "$qlog" | tail -n 1)"
      return 1
    fi
    if [ $(((now - start) / 1000000000)) -ge "$PROBE_SECONDS" ]; then
      croot_stop_child
      probe_why="no console output in $PROBE_SECONDS s"
      return 1
    fi
    sleep 0.2
  done
}

# accel_choose KERNEL: sets accel_args and accel_how (the boot line's words).
accel_choose() {
  local kernel=$1 want=${TARNWICK_VM_ACCEL:-auto}
  case "$want" in
    tcg)
      accel_tcg "forced by TARNWICK_VM_ACCEL=tcg"
      return 0
      ;;
    kvm)
      if probe_boot "$kernel"; then
        accel_kvm "forced by TARNWICK_VM_ACCEL=kvm (a test boot reached the console in $probe_took s)"
        return 0
      fi
      croot_fail "KVM was forced (TARNWICK_VM_ACCEL=kvm) and cannot boot a guest here: $probe_why (logs: $CACHE/accel/probe-*.log)"
      return 1
      ;;
    auto) ;;
    *)
      croot_fail "TARNWICK_VM_ACCEL must be auto, kvm or tcg, not '$want'"
      return 1
      ;;
  esac
  if [ ! -e /dev/kvm ]; then
    accel_tcg "no /dev/kvm"
    return 0
  fi
  if [ ! -r /dev/kvm ] || [ ! -w /dev/kvm ]; then
    accel_tcg "/dev/kvm is not readable and writable for $(id -un)"
    return 0
  fi
  local qemu_version answer why started
  qemu_version=$(qemu-system-x86_64 --version | sed -n '1s/^QEMU emulator version \([^ ]*\).*/\1/p')
  local kept=$CACHE/accel/$(uname -r)-qemu-${qemu_version:-unknown}
  if [ -f "$kept" ] && { read -r answer && read -r why; } <"$kept"; then
    "accel_$answer" "$why (probed before: $kept)"
    return 0
  fi
  started=$(date +%s%N)
  if ! grep -qw -e vmx -e svm /proc/cpuinfo; then
    answer=tcg why="/dev/kvm cannot boot a guest here (the CPU shows no vmx or svm flag)"
  elif probe_boot "$kernel"; then
    answer=kvm why="a test boot reached the console in $probe_took s"
  elif [ $? -eq 2 ]; then
    return 1
  else
    answer=tcg why="/dev/kvm cannot boot a guest here ($probe_why)"
  fi
  mkdir -p "$CACHE/accel" && printf '%s\n%s\n' "$answer" "$why" >"$kept.tmp" && mv -f "$kept.tmp" "$kept"
  "accel_$answer" "$why"
  local ms=$((($(date +%s%N) - started) / 1000000))
  say "probed the accelerator in $((ms / 1000)).$(printf '%03d' $((ms % 1000))) s (kept in $kept)"
}

# --- Booting the guest. -------------------------------------------------------

# boot_guest WHAT CTL IMAGE SNAPSHOT SHOW [SHARE]: boots the image in the
# folder IMAGE (its disk with QEMU's snapshot mode "on" or "off") with the
# folder CTL as the guest's /run/ctl, whose guest.sh the guest runs; SHARE is
# a host folder shared as "src". The guest writes CTL/booted once it is up,
# CTL/output as it goes (shown here as it comes when SHOW is "show") and
# CTL/status at the end, which goes to $guest_status. Any other end is a
# failure, with the line that names WHAT and the logs.
guest_status=
boot_guest() {
  local what=$1 ctl=$2 image=$3 snapshot=$4 show=$5 share=${6:-}
  local console=$ctl/console.log
  : >"$ctl/output"
  : >"$console"
  local shares=(-fsdev "local,id=ctl,path=$ctl,security_model=none"
    -device virtio-9p-pci,fsdev=ctl,mount_tag=ctl)
  if [ -n "$share" ]; then
    shares+=(-fsdev "local,id=src,path=$share,security_model=none"
      -device virtio-9p-pci,fsdev=src,mount_tag=src)
  fi
  local cpus
  cpus=$(nproc)
  say "booting the guest ($accel_how; $cpus CPUs, $MEMORY memory; console log: $console)"
  qemu-system-x86_64 "${accel_args[@]}" -smp "$cpus" -m "$MEMORY" \
    -nodefaults -display none -no-reboot -nic none \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" -append "$KERNEL_APPEND" \
    -drive "file=$image/root.img,format=raw,if=virtio,snapshot=$snapshot" \
    "${shares[@]}" -serial "file:$console" </dev/null >>"$ctl/qemu.log" 2>&1 &
  croot_child=$!

  local started=$SECONDS
  while [ ! -f "$ctl/booted" ]; do
    if ! kill -0 "$croot_child" 2>/dev/null; then
      wait "$croot_child" 2>/dev/null
      croot_child=
      croot_fail "$what failed: the guest stopped before it started (console log: $console; QEMU's own: $ctl/qemu.log)"
      return 1
    fi
    if [ $((SECONDS - started)) -ge "$BOOT_TIMEOUT" ]; then
      croot_stop_child
      croot_fail "$what failed: the guest gave no answer within $BOOT_TIMEOUT s (${accel_how%%:*}; console log: $console)"
      return 1
    fi
    sleep 1
  done
  say "guest up in $((SECONDS - started)) s"

  local tail_pid=
  if [ "$show" = show ]; then
    tail -n +1 -f "$ctl/output" --pid="$croot_child" &
    tail_pid=$!
  fi
  local ran=$SECONDS
  while kill -0 "$croot_child" 2>/dev/null; do
    if [ $((SECONDS - ran)) -ge "$RUN_TIMEOUT" ]; then
      croot_stop_child
      [ -z "$tail_pid" ] || kill "$tail_pid" 2>/dev/null
      croot_fail "$what failed: no end within $RUN_TIMEOUT s (output: $ctl/output; console log: $console)"
      return 1
    fi
    sleep 1
  done
  wait "$croot_child" 2>/dev/null
  croot_child=
  [ -z "$tail_pid" ] || wait "$tail_pid" 2>/dev/null
  if [ ! -f "$ctl/status" ]; then
    croot_fail "$what failed: the guest ended without an exit status (output: $ctl/output; console log: $console)"
    return 1
  fi
  guest_status=$(cat "$ctl/status")
  say "guest done in $((SECONDS - started)) s, exit status $guest_status"
}

# --- Making the image (croot_builder). ---------------------------------------

# make_image SCRATCH LOGDIR: the image's files in SCRATCH, its logs in LOGDIR.
make_image() {
  local scratch=$1 logdir=$2 status=0
  local log=$logdir/build.log
  need_tools mmdebstrap mkfs.ext4 timeout flock base64 qemu-system-x86_64 || return 1
  if [ -z "$MIRROR" ] && ! MIRROR=$(apt_debian_mirror); then
    croot_fail "making the image failed: no Debian archive among this machine's apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d/*.list and *.sources); set TARNWICK_VM_MIRROR to a Debian mirror's URI"
    return 1
  fi
  say "making the test VM image (Debian 12 with 32-bit and 64-bit Wine): the slow step, about 10-15 minutes, once per recipe, into $IMAGE"

  say "[image 1/4] downloading and installing ${#PACKAGES[@]} packages from $MIRROR (log: $log)"
  croot_step "$BUILD_TIMEOUT" "$log" mmdebstrap "${MMDEBSTRAP_ARGS[@]}" "$scratch/root" "$MIRROR" ||
    status=$?
  if [ "$status" -eq 124 ]; then
    croot_fail "making the image failed: installing the packages took longer than $BUILD_TIMEOUT s (log: $log)"
    return 1
  elif [ "$status" -ne 0 ]; then
    croot_fail "making the image failed: installing the packages from $MIRROR (exit status $status; log: $log)"
    return 1
  fi

  say "[image 2/4] making the disk"
  local kernel initrd
  kernel=$(ls "$scratch"/root/boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
  initrd=$(ls "$scratch"/root/boot/initrd.img-* 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$kernel" ] || [ -z "$initrd" ]; then
    echo "no kernel or initrd under $scratch/root/boot" >>"$log"
    croot_fail "making the image failed: the root has no kernel or initrd (log: $log)"
    return 1
  fi
  if ! cp "$kernel" "$scratch/vmlinuz" || ! cp "$initrd" "$scratch/initrd.img"; then
    croot_fail "making the image failed: copying the kernel (log: $log)"
    return 1
  fi
  croot_step 900 "$log" mkfs.ext4 "${MKFS_ARGS[@]}" -d "$scratch/root" "$scratch/root.img" "$DISK_SIZE" ||
    status=$?
  if [ "$status" -ne 0 ]; then
    croot_fail "making the image failed: making the disk (exit status $status; log: $log)"
    return 1
  fi
  croot_remove "$scratch/root"

  local ctl=$logdir/template
  say "[image 3/4] setting up Wine in the guest, kept as a template prefix (logs: $ctl)"
  accel_choose "$scratch/vmlinuz" || return 1
  mkdir -p "$ctl" || croot_fail "cannot create $ctl" || return 1
  printf '%s\n' "$TEMPLATE_SCRIPT" >"$ctl/template.sh"
  printf '%s\n' "$TEMPLATE_GUEST_SH" >"$ctl/guest.sh"
  boot_guest "setting up Wine in the new image" "$ctl" "$scratch" off quiet || return 1
  if [ "$guest_status" != 0 ]; then
    croot_fail "making the image failed: setting up Wine in the guest (exit status $guest_status; output: $ctl/output; console log: $ctl/console.log)"
    return 1
  fi

  say "[image 4/4] storing the image"
  recipe_items | tr '\0' '\n' >"$scratch/recipe"
  say "image ready: $IMAGE ($(du -sm "$scratch" | cut -f1) MB)"
}

# --- Running a command in the guest. -----------------------------------------

run_ctl=
# An interrupted run's folder goes; a failed one's stays for its logs.
remove_interrupted_run() {
  if [ -n "$croot_interrupted" ] && [ -n "$run_ctl" ]; then
    rm -rf --one-file-system -- "$run_ctl"
  fi
}

run_in_guest() {
  if [ $# -eq 0 ]; then
    croot_fail "usage: scripts/testvm.sh run CMD [ARG...]"
    return 1
  fi
  need_tools qemu-system-x86_64 timeout flock || return 1
  croot_use shared || return 1
  accel_choose "$IMAGE/vmlinuz" || return 1

  local runs=$ROOT/build/testvm
  mkdir -p "$runs" || croot_fail "cannot create $runs" || return 1
  run_ctl=$(mktemp -d "$runs/run-XXXXXX") || croot_fail "cannot create a folder in $runs" || return 1
  croot_on_exit remove_interrupted_run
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
  } >"$run_ctl/guest.sh"

  boot_guest "running in the guest" "$run_ctl" "$IMAGE" on show "$ROOT" || return 1
  # Keep the last run's logs only, as they are the ones asked for.
  find "$runs" -mindepth 1 -maxdepth 1 -name 'run-*' ! -path "$run_ctl" -exec rm -rf --one-file-system {} +
  return "$guest_status"
}

show_accel() {
  need_tools qemu-system-x86_64 || return 1
  croot_use shared || return 1
  accel_choose "$IMAGE/vmlinuz" || return 1
  say "$accel_how"
}

# Every error comes back here, as one line.
main() {
  croot_traps
  local status=0
  case "${1:-}" in
    image)
      croot_use shared && echo "$IMAGE" || status=$?
      ;;
    run)
      shift
      run_in_guest "$@" || status=$?
      ;;
    accel)
      show_accel || status=$?
      ;;
    *)
      echo "usage: scripts/testvm.sh image | run CMD [ARG...] | accel" >&2
      return 2
      ;;
  esac
  if [ -n "$croot_error" ]; then
    echo "testvm: $croot_error" >&2
    return 1
  fi
  return "$status"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
  exit
fi
