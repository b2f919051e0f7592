#!/usr/bin/env bash
# Answers "is this release what these sources build?" for a folder made by
# scripts/release.sh, one line per check, then a verdict:
#
#   sums       every entry of the folder is a regular file listed once in
#              SHA256SUMS, with its SHA-256, and nothing else is listed
#   record     Tarnwick.buildinfo is "Key: value" lines of printable
#              characters, each known field once and of its form, and the
#              hashes it records are those of the exes beside it
#   signature  Tarnwick-signed.exe holds exactly one Authenticode signature
#              and nothing else beside the bytes it signs; the signature
#              verifies (osslsigncode verify), is by the pinned signer and
#              was made at the recorded SOURCE_DATE_EPOCH
#   unsigned   Tarnwick-signed.exe without its signature is Tarnwick.exe
#   toolchain  this machine's toolchain against the recorded one: a note, not
#              a check; a rebuild with another toolchain may well differ
#              (skipped, as the rebuild is, when a check above failed)
#   rebuild    the recorded commit, taken from this checkout's repository and
#              built here with the recorded settings, is Tarnwick.exe byte for
#              byte (a build of a minute or two; skipped when a check above
#              failed)
#
#   scripts/verify-release.sh RELEASE_DIR
#
# Settings (environment):
#   TARNWICK_VERIFY_CAFILE         the certificates to trust for the
#                                  signature, a PEM file (default: the
#                                  system's)
#   TARNWICK_VERIFY_SIGNER_SHA256  the SHA-256 fingerprint of the vendor's
#                                  signing certificate, as the vendor gives
#                                  it (64 hex digits, colons and case
#                                  ignored, as `openssl x509 -noout
#                                  -fingerprint -sha256` prints it); any
#                                  other signer fails. Unset, any signer the
#                                  CA file trusts passes, and the signature
#                                  line and the verdict say so
#   CMAKE_BUILD_PARALLEL_LEVEL     build jobs of the rebuild (default 2)
#
# Everything in the release folder is treated as hostile input: no check
# follows a link or stops the script, and whatever the report quotes from the
# release is printed with non-printable bytes escaped. The checks up to the
# toolchain note are scripts/libexec/release_check.py's (python3, standard
# library only); this script builds. The verdict line is
# always the last line. Exit status: 0 when every check holds, 1 when one
# does not, 2 on misuse.
set -uo pipefail
export LC_ALL=C

[ $# -eq 1 ] || { echo "usage: $0 RELEASE_DIR" >&2; exit 2; }
release=${1%/}
[ -n "$release" ] || release=/

ROOT=$(cd "$(dirname "$0")/.." && pwd) || exit 2
. "$ROOT/scripts/lib/release-common.sh"

if ! command -v python3 >/dev/null; then
  echo "verify-release.sh: python3 is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi
if [ ! -d "$release" ]; then
  echo "verify-release.sh: $(escaped "$release"): no such folder" >&2
  exit 2
fi
cafile=${TARNWICK_VERIFY_CAFILE:-}
if [ -n "$cafile" ] && { [ ! -f "$cafile" ] || [ ! -r "$cafile" ]; }; then
  echo "verify-release.sh: TARNWICK_VERIFY_CAFILE $(escaped "$cafile") is missing or unreadable" >&2
  exit 2
fi
pin=
if [ -n "${TARNWICK_VERIFY_SIGNER_SHA256:-}" ] &&
  ! pin=$("$RELEASE_CHECK" fingerprint "$TARNWICK_VERIFY_SIGNER_SHA256"); then
  echo "verify-release.sh: TARNWICK_VERIFY_SIGNER_SHA256 is not a SHA-256 fingerprint (64 hex digits): '$(escaped "$TARNWICK_VERIFY_SIGNER_SHA256")'" >&2
  exit 2
fi

. "$ROOT/scripts/lib/scratch.sh"
make_scratch "${TMPDIR:-/tmp}/tarnwick-verify.XXXXXX" || exit 2

# The verdict is the last line whatever happens: should the script stop
# before its end, the exit trap gives it.
verdict_given=
# shellcheck disable=SC2317  # run by the trap
finish() {
  local status=$?
  if [ -z "$verdict_given" ]; then
    echo "verdict: NOT VERIFIED: the checks stopped before their end"
    status=1
  fi
  remove_scratch
  exit "$status"
}
trap finish EXIT

# --- the checks and the toolchain ------------------------------------------------

# sums, record, signature, unsigned and the toolchain note, by
# release_check.py, which reads the release; what it found, for the rebuild
# and the verdict, comes back as facts (read_facts).
toolchain_record >"$scratch/toolchain"
checks=(--scratch "$scratch/checks" --facts "$scratch/facts" --toolchain "$scratch/toolchain")
[ -z "$cafile" ] || checks+=(--cafile "$cafile")
[ -z "$pin" ] || checks+=(--pin "$pin")
"$RELEASE_CHECK" check "${checks[@]}" -- "$release"
read_facts "$scratch/facts" || exit 1
unsigned_exe=$release/Tarnwick.exe

# --- the rebuild -----------------------------------------------------------------

check_rebuild() {
  local work=$scratch/rebuild log=$scratch/rebuild.log rebuilt tool expected='' difference
  if [ ${#failed[@]} -ne 0 ]; then
    report rebuild skipped "a check above failed"
    return
  fi
  if tool=$(first_missing git cmake ninja "$RELEASE_COMPILER" tar); then
    report rebuild FAIL "$tool is not installed (scripts/setup.sh installs it)"
    return
  fi
  if ! git -C "$ROOT" cat-file -e "$record_commit^{commit}" 2>/dev/null; then
    report rebuild FAIL "commit $record_commit is not in the repository at $ROOT (fetch it first)"
    return
  fi
  if [ ${#toolchain_differences[@]} -ne 0 ]; then
    expected="; a mismatch is expected, since this machine's toolchain differs from the record in ${toolchain_differences[*]}: rebuild with the recorded versions to compare"
  fi
  mkdir -- "$work"
  if ! build_commit "$ROOT" "$record_commit" "$work" "$record_epoch" "$record_build_type" \
    "$record_host0" "$record_host1" "$log"; then
    # The build's output, its control characters made visible.
    tail -n 25 -- "$log" | cat -v >&2
    report rebuild FAIL "the build of commit $record_commit failed (its last lines are above)$expected"
    return
  fi
  rebuilt=$work/src/build/windows/Tarnwick.exe
  if difference=$("$RELEASE_CHECK" difference "$rebuilt" "$unsigned_exe"); then
    report rebuild ok "commit $record_commit built here with the recorded settings is Tarnwick.exe, byte for byte${toolchain_differences:+, the toolchain differences notwithstanding}"
  else
    report rebuild FAIL "commit $record_commit built here with the recorded settings differs from Tarnwick.exe, $difference$expected"
  fi
}

check_rebuild

verdict_given=yes
if [ ${#failed[@]} -eq 0 ]; then
  case $signer_trust in
    pinned) signer="signed by the pinned signer" ;;
    "not pinned")
      signer="signed by a certificate the CA file trusts; the signer was not pinned (TARNWICK_VERIFY_SIGNER_SHA256), so the signature does not show whose it is"
      ;;
    *) signer="not signed" ;;
  esac
  echo "verdict: VERIFIED: $(escaped "$release") is what commit $record_commit builds, $signer"
  exit 0
fi
echo "verdict: NOT VERIFIED: failed ${failed[*]}"
exit 1
