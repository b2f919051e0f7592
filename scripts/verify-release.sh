#!/usr/bin/env bash
# Answers "is this release what these sources build?" for a folder made by
# scripts/release.sh, one line per check, then a verdict:
#
#   sums       every file is listed in SHA256SUMS, with its SHA-256
#   record     Tarnwick.buildinfo is complete, and the hashes it records are
#              those of the exes beside it
#   signature  Tarnwick-signed.exe's Authenticode signature verifies
#              (osslsigncode verify) and was made at the recorded
#              SOURCE_DATE_EPOCH
#   unsigned   Tarnwick-signed.exe without its signature is Tarnwick.exe
#   toolchain  this machine's toolchain against the recorded one: a note, not
#              a check; a rebuild with another toolchain may well differ
#   rebuild    the recorded commit, taken from this checkout's repository and
#              built here with the recorded settings, is Tarnwick.exe byte for
#              byte (a build of a minute or two; skipped when a check above
#              failed)
#
#   scripts/verify-release.sh RELEASE_DIR
#
# Settings (environment):
#   TARNWICK_VERIFY_CAFILE      the certificates to trust for the signature,
#                               a PEM file (default: the system's)
#   CMAKE_BUILD_PARALLEL_LEVEL  build jobs of the rebuild (default 2)
#
# Exit status: 0 when every check holds, 1 when one does not, 2 on misuse.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 RELEASE_DIR" >&2; exit 2; }
release=${1%/}
if [ ! -d "$release" ]; then
  echo "verify-release.sh: $release: no such folder" >&2
  exit 2
fi
cafile=${TARNWICK_VERIFY_CAFILE:-}
if [ -n "$cafile" ] && { [ ! -f "$cafile" ] || [ ! -r "$cafile" ]; }; then
  echo "verify-release.sh: TARNWICK_VERIFY_CAFILE $cafile is missing or unreadable" >&2
  exit 2
fi

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/lib/release-common.sh"

. "$ROOT/scripts/lib/scratch.sh"
make_scratch "${TMPDIR:-/tmp}/tarnwick-verify.XXXXXX"

failed=()
# report NAME STATUS DETAIL: one line of the report; STATUS FAIL is a failed check.
report() {
  echo "$1: $2: $3"
  if [ "$2" = FAIL ]; then
    failed+=("$1")
  fi
}

unsigned=$release/Tarnwick.exe
signed=$release/Tarnwick-signed.exe
record=$release/Tarnwick.buildinfo

# report_findings NAME STATUS OK_DETAIL PREFIX FINDING...: NAME is ok, with
# OK_DETAIL, when there is no finding; else STATUS, with PREFIX and the
# findings.
report_findings() {
  local name=$1 status=$2 ok_detail=$3 prefix=$4 IFS=';'
  shift 4
  if [ $# -eq 0 ]; then
    report "$name" ok "$ok_detail"
  else
    report "$name" "$status" "$prefix$(printf '%s\n' "$*" | sed 's/;/; /g')"
  fi
}

hash_of() {
  sha256sum -- "$1" | cut -d' ' -f1
}

# --- sums ------------------------------------------------------------------------

# Names listed in SHA256SUMS so far.
listed=()
is_listed() {
  local name
  for name in "${listed[@]}"; do
    [ "$name" != "$1" ] || return 0
  done
  return 1
}

check_sums() {
  local sums=$release/SHA256SUMS problems=() line hash name file
  if [ ! -f "$sums" ]; then
    report sums FAIL "no SHA256SUMS in $release"
    return
  fi
  while IFS= read -r line || [ -n "$line" ]; do
    # sha256sum's own format; a name is a plain file name of the release.
    if [[ ! $line =~ ^([0-9a-f]{64})\ [\ *]([A-Za-z0-9._-]+)$ ]] ||
      [ "${BASH_REMATCH[2]}" = SHA256SUMS ]; then
      problems+=("a line is not a SHA-256 and a file name of the release: '$line'")
      continue
    fi
    hash=${BASH_REMATCH[1]} name=${BASH_REMATCH[2]}
    if is_listed "$name"; then
      problems+=("$name is listed twice")
      continue
    fi
    listed+=("$name")
    if [ ! -f "$release/$name" ]; then
      problems+=("$name is listed but missing")
    elif [ "$(hash_of "$release/$name")" != "$hash" ]; then
      problems+=("$name does not have the SHA-256 listed for it")
    fi
  done <"$sums"
  for file in "$release"/* "$release"/.[!.]*; do
    [ -e "$file" ] || [ -L "$file" ] || continue
    name=${file##*/}
    [ "$name" != SHA256SUMS ] || continue
    is_listed "$name" || problems+=("$name is not listed")
  done
  for name in Tarnwick.exe Tarnwick.buildinfo; do
    if [ ! -e "$release/$name" ] && ! is_listed "$name"; then
      problems+=("$name is missing")
    fi
  done
  report_findings sums FAIL "${listed[*]} match SHA256SUMS" "" "${problems[@]}"
}

# --- the build record ------------------------------------------------------------

# Set by check_record when the record can be built from.
commit= epoch= build_type= host0= host1=

check_record() {
  local problems=() key value pattern recorded
  if [ ! -f "$record" ]; then
    report record FAIL "no Tarnwick.buildinfo in $release"
    return
  fi
  local duplicates
  duplicates=$(sed -n 's/^\([^:]*\): .*/\1/p' -- "$record" | sort | uniq -d | paste -sd' ' -)
  [ -z "$duplicates" ] || problems+=("fields given twice: $duplicates")
  # Each field the rebuild reads, with the form its value must have.
  while read -r key pattern; do
    if ! value=$(record_value "$record" "$key"); then
      problems+=("no $key field")
    elif [[ ! $value =~ ^($pattern)$ ]]; then
      problems+=("$key is not valid: '$value'")
    fi
  done <<EOF
Source-Commit [0-9a-f]{40}
Source-Tree clean
SOURCE_DATE_EPOCH [0-9]+
CMAKE_BUILD_TYPE $RELEASE_BUILD_TYPES
TARNWICK_STAT_HOST_STAND0 [A-Za-z0-9.:-]+
TARNWICK_STAT_HOST_STAND1 [A-Za-z0-9.:-]+
Unsigned-SHA256 [0-9a-f]{64}
EOF
  # The recorded hashes are those of the exes beside the record.
  if recorded=$(record_value "$record" Unsigned-SHA256); then
    if [ ! -f "$unsigned" ]; then
      problems+=("Tarnwick.exe is missing")
    elif [ "$recorded" != "$(hash_of "$unsigned")" ]; then
      problems+=("Unsigned-SHA256 is not the SHA-256 of Tarnwick.exe")
    fi
  fi
  if recorded=$(record_value "$record" Signed-SHA256); then
    if [ ! -f "$signed" ]; then
      problems+=("Signed-SHA256 is recorded but Tarnwick-signed.exe is missing")
    elif [ "$recorded" != "$(hash_of "$signed")" ]; then
      problems+=("Signed-SHA256 is not the SHA-256 of Tarnwick-signed.exe")
    fi
  elif [ -f "$signed" ]; then
    problems+=("no Signed-SHA256 field, yet Tarnwick-signed.exe is there")
  fi
  [ ${#problems[@]} -ne 0 ] || set_build_settings
  report_findings record FAIL \
    "commit $commit, $build_type, SOURCE_DATE_EPOCH $epoch; the recorded hashes are the exes'" \
    "" "${problems[@]}"
}

set_build_settings() {
  commit=$(record_value "$record" Source-Commit)
  epoch=$(record_value "$record" SOURCE_DATE_EPOCH)
  build_type=$(record_value "$record" CMAKE_BUILD_TYPE)
  host0=$(record_value "$record" TARNWICK_STAT_HOST_STAND0)
  host1=$(record_value "$record" TARNWICK_STAT_HOST_STAND1)
}

# --- the signature ---------------------------------------------------------------

check_signature() {
  local options=() output reason subject signing_time expected
  if [ ! -f "$signed" ]; then
    report signature skipped "the release holds no Tarnwick-signed.exe"
    return
  fi
  if ! command -v osslsigncode >/dev/null; then
    report signature FAIL "osslsigncode is not installed (scripts/setup.sh installs it)"
    return
  fi
  [ -z "$cafile" ] || options+=(-CAfile "$cafile")
  if ! output=$(osslsigncode verify "${options[@]}" -in "$signed" </dev/null 2>&1) ||
    ! grep -q '^Signature verification: ok' <<<"$output"; then
    if grep -q 'MISMATCH' <<<"$output"; then
      reason="Tarnwick-signed.exe's contents do not match its signature"
    elif reason=$(grep -m 1 -o 'Verify error: .*' <<<"$output"); then
      reason="the signer's certificate is not trusted (${reason#Verify error: })"
      [ -n "$cafile" ] || reason="$reason; set TARNWICK_VERIFY_CAFILE to the vendor's CA certificate"
    else
      reason=$(grep -m 1 -i -e error -e fail <<<"$output" || true)
      reason="osslsigncode verify failed: ${reason:-no reason given}"
    fi
    report signature FAIL "$reason"
    return
  fi
  subject=$(grep -m 1 -o 'Subject: .*' <<<"$output" || true)
  subject=${subject#Subject: }
  if [ -n "$epoch" ]; then
    signing_time=$(grep -m 1 -o 'Signing time: .*' <<<"$output" || true)
    signing_time=${signing_time#Signing time: }
    expected=$(LC_ALL=C TZ=UTC date -u -d "@$epoch" '+%b %e %H:%M:%S %Y GMT')
    if [ "$signing_time" != "$expected" ]; then
      report signature FAIL "signed at ${signing_time:-an unknown time}, not at the recorded SOURCE_DATE_EPOCH ($expected)"
      return
    fi
  fi
  report signature ok "verified, signed by ${subject:-an unnamed signer} at SOURCE_DATE_EPOCH"
}

# --- the signed exe without its signature ----------------------------------------

# first_difference A B: "at byte N" or "in length (A and B bytes)".
first_difference() {
  local at
  at=$(cmp -- "$1" "$2" 2>&1 | sed -n 's/.* differ: byte \([0-9]*\),.*/\1/p' || true)
  if [ -n "$at" ]; then
    echo "first at byte $at"
  else
    echo "in length ($(stat -c %s -- "$1") and $(stat -c %s -- "$2") bytes)"
  fi
}

check_unsigned() {
  local stripped=$scratch/stripped.exe output
  if [ ! -f "$signed" ]; then
    report unsigned skipped "the release holds no Tarnwick-signed.exe"
    return
  fi
  if [ ! -f "$unsigned" ]; then
    report unsigned FAIL "Tarnwick.exe is missing"
    return
  fi
  if ! output=$(osslsigncode remove-signature -in "$signed" -out "$stripped" </dev/null 2>&1); then
    report unsigned FAIL "osslsigncode could not remove the signature: $(head -n 1 <<<"$output")"
  elif cmp -s -- "$stripped" "$unsigned"; then
    report unsigned ok "Tarnwick-signed.exe without its signature is Tarnwick.exe, byte for byte"
  else
    report unsigned FAIL "Tarnwick-signed.exe without its signature differs from Tarnwick.exe, $(first_difference "$stripped" "$unsigned")"
  fi
}

# --- the toolchain ---------------------------------------------------------------

# The toolchain fields in which this machine differs from the record.
toolchain_differences=()

compare_toolchain() {
  local here=$scratch/toolchain field recorded current details=()
  if [ ! -f "$record" ]; then
    report toolchain skipped "no build record to compare with"
    return
  fi
  toolchain_record >"$here"
  for field in "${RELEASE_TOOLCHAIN_FIELDS[@]}"; do
    recorded=$(record_value "$record" "$field") || recorded="(not recorded)"
    current=$(record_value "$here" "$field")
    if [ "$recorded" != "$current" ]; then
      toolchain_differences+=("$field")
      details+=("$field: recorded '$recorded', here '$current'")
    fi
  done
  report_findings toolchain note "this machine's toolchain is the recorded one" \
    "this machine's toolchain differs from the recorded one, so a rebuild here may differ from the release for that reason alone: " \
    "${details[@]}"
}

# --- the rebuild -----------------------------------------------------------------

check_rebuild() {
  local work=$scratch/rebuild log=$scratch/rebuild.log rebuilt tool expected=
  if [ ${#failed[@]} -ne 0 ]; then
    report rebuild skipped "a check above failed"
    return
  fi
  for tool in git cmake ninja "$RELEASE_COMPILER"; do
    if ! command -v "$tool" >/dev/null; then
      report rebuild FAIL "$tool is not installed (scripts/setup.sh installs it)"
      return
    fi
  done
  if ! git -C "$ROOT" cat-file -e "$commit^{commit}" 2>/dev/null; then
    report rebuild FAIL "commit $commit is not in the repository at $ROOT (fetch it first)"
    return
  fi
  if [ ${#toolchain_differences[@]} -ne 0 ]; then
    expected="; a mismatch is expected, since this machine's toolchain differs from the record in ${toolchain_differences[*]}: rebuild with the recorded versions to compare"
  fi
  mkdir -- "$work"
  if ! build_commit "$ROOT" "$commit" "$work" "$epoch" "$build_type" "$host0" "$host1" "$log"; then
    tail -n 25 -- "$log" >&2
    report rebuild FAIL "the build of commit $commit failed (its last lines are above)$expected"
    return
  fi
  rebuilt=$work/src/build/windows/Tarnwick.exe
  if cmp -s -- "$rebuilt" "$unsigned"; then
    report rebuild ok "commit $commit built here with the recorded settings is Tarnwick.exe, byte for byte${toolchain_differences:+, the toolchain differences notwithstanding}"
  else
    report rebuild FAIL "commit $commit built here with the recorded settings differs from Tarnwick.exe, $(first_difference "$rebuilt" "$unsigned")$expected"
  fi
}

check_sums
check_record
check_signature
check_unsigned
compare_toolchain
check_rebuild

if [ ${#failed[@]} -eq 0 ]; then
  echo "verdict: VERIFIED: $release is what commit $commit builds"
  exit 0
fi
echo "verdict: NOT VERIFIED: failed ${failed[*]}"
exit 1
