# A Debian root made once (mmdebstrap and what follows it) and kept in a cache
# folder that every checkout on the machine shares. Sourced, not run; used by
# scripts/testvm.sh (the test VM's image) and scripts/check-debian13.sh.
#
# A cache folder holds:
#   PREFIX-KEY/        a finished entry; it only ever appears by renaming a
#                      complete scratch folder into an empty place (mv -T)
#   PREFIX-KEY.lock    held shared by every run that uses the entry (or
#                      exclusively by one that changes it), and exclusively
#                      by whoever removes it
#   .lock              held exclusively while an entry is made or old ones
#                      are pruned
#   .scratch-*         an entry being made; .trash-* one being removed
#   logs/              the logs of the last few makings, failed ones included
#
#   croot_init CACHE PREFIX KEY   names the entry: $croot_dir
#   croot_traps                   EXIT, INT, TERM and HUP: stop the running
#                                 step, run the croot_on_exit functions,
#                                 remove the scratch folder; a signal then
#                                 ends the script by that same signal
#   croot_use shared|exclusive    holds the entry (making it first, with the
#                                 function $croot_builder, if it is missing)
#   croot_step LIMIT LOG CMD...   runs a long step (LIMIT seconds, 0 for none)
#   croot_remove DIR              unmounts what is below DIR, then removes it
#
# Functions return non-zero on failure with the reason, one line, in
# $croot_error; the script reports it once, where it started the work.

croot_error=
croot_interrupted=
croot_scratch=
croot_child=
croot_hold_fd=
croot_lock_fd=
croot_exit_fns=()
croot_builder=
croot_need_mb=0
croot_keep=2
croot_log_keep=8

croot_tag=cached-root
# What the helper says goes to standard error: a caller's standard output
# may be a protocol of its own (debian-container.sh's "ready PID").
croot_say() {
  echo "$croot_tag: $*" >&2
}

croot_fail() {
  croot_error=$*
  return 1
}

croot_init() {
  croot_cache=$1
  croot_prefix=$2
  croot_key=$3
  croot_name=$2-$3
  croot_dir=$1/$croot_name
  croot_logs=$1/logs
}

croot_on_exit() {
  croot_exit_fns+=("$1")
}

# Mount points at or below DIR, deepest first.
croot_mounts_below() {
  awk -v dir="$1" '$5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r
}

croot_remove() {
  local dir=$1 m
  [ -e "$dir" ] || return 0
  for m in $(croot_mounts_below "$dir"); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  rm -rf --one-file-system -- "$dir"
}

# croot_lock FILE FLOCK-OPTIONS...: opens FILE and locks it, into
# $croot_lock_fd. A lock file removed (with its entry) while this waited is
# not the one that counts: then the new file is locked instead.
croot_lock() {
  local file=$1 fd
  shift
  while :; do
    exec {fd}>>"$file" || return 1
    if ! flock "$@" "$fd"; then
      exec {fd}>&-
      return 1
    fi
    if [ "/dev/fd/$fd" -ef "$file" ]; then
      croot_lock_fd=$fd
      return 0
    fi
    exec {fd}>&-
  done
}

# croot_step LIMIT LOG CMD...: runs CMD with its output appended to LOG (or
# where this script's goes, for LOG "-"), in a process group of its own
# (timeout's) that a signal here ends at once; the shell waits for it in the
# background, so it handles a signal at once. Returns CMD's status, 124 when
# LIMIT ran out.
croot_step() {
  local limit=$1 log=$2 status=0
  shift 2
  if [ "$log" = - ]; then
    env --default-signal=INT,QUIT timeout --kill-after=10 "$limit" "$@" </dev/null &
  else
    env --default-signal=INT,QUIT timeout --kill-after=10 "$limit" "$@" >>"$log" 2>&1 </dev/null &
  fi
  croot_child=$!
  wait "$croot_child" || status=$?
  croot_child=
  [ "$status" -eq 137 ] && status=124
  return "$status"
}

# Stops a running step or guest: its whole process group where it leads one.
croot_stop_child() {
  local pid=$croot_child i
  [ -n "$pid" ] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  croot_child=
}

croot_cleanup() {
  local i
  croot_stop_child
  for ((i = ${#croot_exit_fns[@]} - 1; i >= 0; i--)); do
    "${croot_exit_fns[i]}" || true
  done
  if [ -n "$croot_scratch" ]; then
    if [ -n "$croot_interrupted" ]; then
      croot_discard "$croot_scratch"
    else
      croot_remove "$croot_scratch"
    fi
    croot_scratch=
  fi
}

# After a signal: a half-made root (a gigabyte of small files) takes longer to
# remove than anyone waits for Ctrl-C. It is unmounted and renamed out of the
# way at once, and removed in the background (or by the next making).
croot_discard() {
  local dir=$1 m trash
  for m in $(croot_mounts_below "$dir"); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  trash=$(dirname "$dir")/.trash-${dir##*/}
  mv -T "$dir" "$trash" 2>/dev/null || trash=$dir
  setsid rm -rf --one-file-system -- "$trash" </dev/null >/dev/null 2>&1 &
}

croot_signal() {
  croot_interrupted=$1
  trap '' INT TERM HUP
  croot_cleanup
  trap - EXIT INT TERM HUP
  kill -s "$1" $$
  exit 130
}

croot_traps() {
  trap croot_cleanup EXIT
  trap 'croot_signal INT' INT
  trap 'croot_signal TERM' TERM
  trap 'croot_signal HUP' HUP
}

# croot_hold shared|exclusive: locks the entry (also when it does not exist
# yet); croot_release lets go.
croot_hold() {
  local mode=-s
  [ "$1" = exclusive ] && mode=-x
  mkdir -p "$croot_cache" || croot_fail "cannot create $croot_cache" || return 1
  if ! croot_lock "$croot_dir.lock" "$mode" -n; then
    croot_say "waiting for another run that uses $croot_dir"
    croot_lock "$croot_dir.lock" "$mode" || croot_fail "cannot lock $croot_dir.lock" || return 1
  fi
  croot_hold_fd=$croot_lock_fd
}

croot_release() {
  if [ -n "$croot_hold_fd" ]; then
    exec {croot_hold_fd}>&-
    croot_hold_fd=
  fi
}

# croot_use MODE: holds the entry with MODE, made first if it is missing.
# Making it: $croot_builder SCRATCH LOGDIR fills the scratch folder (its logs
# go to LOGDIR, kept under logs/); $croot_need_mb is the room it needs.
croot_use() {
  local mode=$1
  croot_hold "$mode" || return 1
  if [ -d "$croot_dir" ]; then
    touch "$croot_dir"
    return 0
  fi
  croot_release
  mkdir -p "$croot_cache" "$croot_logs" || croot_fail "cannot create $croot_cache" || return 1
  local cache_fd
  croot_lock "$croot_cache/.lock" -x || croot_fail "cannot lock $croot_cache/.lock" || return 1
  cache_fd=$croot_lock_fd
  local status=0
  croot_make "$mode" || status=$?
  exec {cache_fd}>&-
  return "$status"
}

# The rest of croot_use, under the cache's lock.
croot_make() {
  local mode=$1
  # Made meanwhile by a run that held the cache's lock before this one.
  if [ -d "$croot_dir" ]; then
    croot_hold "$mode" || return 1
    touch "$croot_dir"
    return 0
  fi
  # Nobody makes or removes an entry without the cache's lock, so what is
  # half-made or half-removed now was left by a run that died.
  local d
  for d in "$croot_cache"/.scratch-* "$croot_cache"/.trash-*; do
    croot_remove "$d"
  done
  local free_mb
  free_mb=$(df -Pm "$croot_cache" | awk 'NR == 2 { print $4 }')
  if [ "${free_mb:-0}" -lt "$croot_need_mb" ]; then
    croot_fail "$croot_cache has $free_mb MB free, making $croot_name needs $croot_need_mb MB"
    return 1
  fi
  local logdir
  logdir=$croot_logs/$croot_name-$(date -u +%Y%m%dT%H%M%SZ)
  mkdir -p "$logdir" || croot_fail "cannot create $logdir" || return 1
  croot_prune_logs
  croot_scratch=$(mktemp -d "$croot_cache/.scratch-$croot_name.XXXXXX") ||
    croot_fail "cannot create a scratch folder in $croot_cache" || return 1
  if ! "$croot_builder" "$croot_scratch" "$logdir"; then
    croot_remove "$croot_scratch"
    croot_scratch=
    return 1
  fi
  if [ -e "$croot_dir" ]; then
    croot_fail "$croot_dir appeared while it was made"
    return 1
  fi
  mv -T "$croot_scratch" "$croot_dir" || croot_fail "cannot rename the new root to $croot_dir" || return 1
  croot_scratch=
  touch "$croot_dir"
  croot_hold "$mode" || return 1
  croot_prune
}

# Entries of the same prefix beyond the newest $croot_keep (made or used
# last) go, except those that a run holds.
croot_prune() {
  local n=0 dir name fd trash
  while IFS= read -r dir; do
    name=${dir##*/}
    [ "$dir" = "$croot_dir" ] && continue
    n=$((n + 1))
    [ "$n" -lt "$croot_keep" ] && continue
    exec {fd}>>"$dir.lock" || continue
    if flock -n -x "$fd" && [ "/dev/fd/$fd" -ef "$dir.lock" ]; then
      trash=$croot_cache/.trash-$name
      if mv -T "$dir" "$trash"; then
        rm -f "$dir.lock"
        croot_say "removed the old $name (keeping the newest $croot_keep)"
        croot_remove "$trash"
      fi
    else
      croot_say "kept the old $name: a run is using it"
    fi
    exec {fd}>&-
  done < <(find "$croot_cache" -mindepth 1 -maxdepth 1 -type d -name "$croot_prefix-*" \
    -printf '%T@ %p\n' | sort -rn | cut -d' ' -f2-)
}

croot_prune_logs() {
  find "$croot_logs" -mindepth 1 -maxdepth 1 -name "$croot_prefix-*" -printf '%T@ %p\n' |
    sort -rn | tail -n +"$((croot_log_keep + 1))" | cut -d' ' -f2- |
    while IFS= read -r old; do
      rm -rf --one-file-system -- "$old"
    done
}
