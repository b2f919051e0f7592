#!/usr/bin/env bash
# Makes a release of the committed sources: builds the product (the windows
# preset's Tarnwick.exe) from a `git archive` of HEAD in a scratch folder, so
# that nothing in the work tree but its commit reaches the build, and writes
# to OUTDIR:
#
#   Tarnwick.exe         the unsigned build
#   Tarnwick-signed.exe  the same, signed by scripts/sign.sh (only when
#                        TARNWICK_SIGN_PKCS12 is set)
#   Tarnwick.buildinfo   the build record: commit, settings, toolchain, hashes
#   SHA256SUMS           the SHA-256 of each of the files above
#
#   scripts/release.sh OUTDIR
#
# Settings (environment):
#   SOURCE_DATE_EPOCH              the build's and the signature's time, in
#                                  seconds since 1970 (default: the commit's)
#   TARNWICK_STAT_HOST_STAND0/1    the statistics hosts (default: the sources')
#   TARNWICK_SIGN_*                the signing settings of scripts/sign.sh
#   TARNWICK_VERIFY_CAFILE         the certificates the signature must chain
#                                  to (default: the ones the signature
#                                  carries, and the system's)
#   TARNWICK_VERIFY_SIGNER_SHA256  the signing certificate's SHA-256
#                                  fingerprint, when the signature must be by
#                                  that certificate (default: any)
#   CMAKE_BUILD_PARALLEL_LEVEL     build jobs (default 2)
#
# The build sees none of these but the hosts and the time: it runs in an
# environment of a few named variables, on a `git archive` that no git
# configuration changes (scripts/lib/release-common.sh, build_commit). The
# build record is written, and the release checked, by
# scripts/libexec/release_check.py (python3, standard library only).
#
# A work tree with changes (or untracked files) is refused. OUTDIR appears
# whole or not at all: everything is made in a scratch folder beside it,
# checked as scripts/verify-release.sh checks it (sums, record, signature,
# unsigned exe; not the rebuild), and renamed into place only when every
# check holds; the scratch folder goes on every exit. An OUTDIR that exists
# must be an empty folder. scripts/verify-release.sh checks a release.
set -euo pipefail
export LC_ALL=C

fail() {
  echo "release.sh: $*" >&2
  exit 1
}

[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
out=${1%/}
[ -n "$out" ] || fail "OUTDIR must not be /"

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/lib/release-common.sh"

if tool=$(first_missing git cmake ninja "$RELEASE_COMPILER" sha256sum tar python3); then
  fail "$tool is not installed (scripts/setup.sh installs it)"
fi

# --- the output folder ---------------------------------------------------------

if [ -e "$out" ] || [ -L "$out" ]; then
  [ -d "$out" ] && [ ! -L "$out" ] || fail "$out exists and is not a folder"
  [ -z "$(ls -A -- "$out")" ] || fail "$out exists and is not empty"
fi
out_dir=$(dirname -- "$out")
if [ ! -d "$out_dir" ] || [ ! -w "$out_dir" ]; then
  fail "$out_dir: no such writable folder"
fi

# --- the sources ---------------------------------------------------------------

git -C "$ROOT" rev-parse --verify -q HEAD >/dev/null ||
  fail "$ROOT is not a git checkout with a commit"
changes=$(git -C "$ROOT" status --porcelain=v1 --untracked-files=all)
if [ -n "$changes" ]; then
  {
    echo "release.sh: the work tree has changes that are not committed; commit or remove them:"
    printf '%s\n' "$changes" | sed 's/^/  /'
  } >&2
  exit 1
fi
commit=$(git -C "$ROOT" rev-parse HEAD)

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct "$commit")}
if ! problem=$("$RELEASE_CHECK" value SOURCE_DATE_EPOCH "$epoch"); then
  fail "SOURCE_DATE_EPOCH must be seconds since 1970, up to the end of the year 9999: $problem"
fi

cafile=${TARNWICK_VERIFY_CAFILE:-}
if [ -n "$cafile" ] && { [ ! -f "$cafile" ] || [ ! -r "$cafile" ]; }; then
  fail "TARNWICK_VERIFY_CAFILE $cafile is missing or unreadable"
fi
pin=
if [ -n "${TARNWICK_VERIFY_SIGNER_SHA256:-}" ] &&
  ! pin=$("$RELEASE_CHECK" fingerprint "$TARNWICK_VERIFY_SIGNER_SHA256"); then
  fail "TARNWICK_VERIFY_SIGNER_SHA256 is not a SHA-256 fingerprint (64 hex digits)"
fi

signing=${TARNWICK_SIGN_PKCS12:-}
if [ -n "$signing" ]; then
  if tool=$(first_missing osslsigncode openssl); then
    fail "$tool is not installed (scripts/setup.sh installs it)"
  fi
  # Checked now rather than after a build of minutes; sign.sh checks the rest.
  [ -f "$signing" ] && [ -r "$signing" ] || fail "key file $signing is missing or unreadable"
fi

# --- building ------------------------------------------------------------------

. "$ROOT/scripts/lib/scratch.sh"
make_scratch "$out_dir/.release-$(basename -- "$out").XXXXXX"
staged=$scratch/out
mkdir -- "$staged"

echo "release.sh: building commit $commit (SOURCE_DATE_EPOCH $epoch)"
log=$scratch/build.log
if ! build_commit "$ROOT" "$commit" "$scratch" "$epoch" MinSizeRel \
  "${TARNWICK_STAT_HOST_STAND0:-}" "${TARNWICK_STAT_HOST_STAND1:-}" "$log"; then
  tail -n 25 -- "$log" >&2
  fail "the build failed (its last lines are above)"
fi
build=$scratch/src/build/windows
cp -- "$build/Tarnwick.exe" "$staged/Tarnwick.exe"
made=(Tarnwick.exe)

if [ -n "$signing" ]; then
  SOURCE_DATE_EPOCH=$epoch "$ROOT/scripts/sign.sh" "$staged/Tarnwick.exe" \
    "$staged/Tarnwick-signed.exe" >/dev/null
  made+=(Tarnwick-signed.exe)
fi

# --- the build record and the sums ---------------------------------------------

# Each value first, so that a failure to read one stops the script. The
# record holds the hashes of the exes in the folder.
build_type=$(cache_value "$build" CMAKE_BUILD_TYPE)
host0=$(cache_value "$build" TARNWICK_STAT_HOST_STAND0)
host1=$(cache_value "$build" TARNWICK_STAT_HOST_STAND1)
toolchain_record >"$scratch/toolchain"
"$RELEASE_CHECK" write-record --commit "$commit" --epoch "$epoch" --build-type "$build_type" \
  --host0 "$host0" --host1 "$host1" --toolchain "$scratch/toolchain" -- "$staged" ||
  fail "nothing was released"
made+=(Tarnwick.buildinfo)
(cd -- "$staged" && sha256sum -- "${made[@]}") >"$staged/SHA256SUMS"

# --- checking it ---------------------------------------------------------------

# verify-release.sh's checks but the rebuild. Without a CA file, the signature
# is checked against the certificates it carries and the system's: this is
# the vendor's own signature, made a moment ago; whether a customer trusts it
# is the customer's check.
if [ -n "$signing" ] && [ -z "$cafile" ]; then
  cafile=$scratch/trusted.pem
  osslsigncode extract-signature -in "$staged/Tarnwick-signed.exe" -out "$scratch/own.der" \
    </dev/null >/dev/null 2>&1 || fail "osslsigncode could not read the signature it made"
  openssl pkcs7 -inform DER -in "$scratch/own.der" -print_certs >"$cafile" ||
    fail "openssl could not read the certificates of the signature"
  system_cafile=$(osslsigncode -v 2>&1 | sed -n 's/^Default -CAfile location: //p' | sed -n 1p) || true
  if [ -n "$system_cafile" ] && [ -r "$system_cafile" ]; then
    cat -- "$system_cafile" >>"$cafile"
  fi
fi
checks=(--scratch "$scratch/checks" --facts "$scratch/facts")
[ -z "$cafile" ] || checks+=(--cafile "$cafile")
[ -z "$pin" ] || checks+=(--pin "$pin")
checked=0
"$RELEASE_CHECK" check "${checks[@]}" -- "$staged" >"$scratch/checks.txt" || checked=$?
read_facts "$scratch/facts" || fail "the checks of the release stopped before their end"
if [ "$checked" -ne 0 ] || [ ${#failed[@]} -ne 0 ] || [ "$record_commit" != "$commit" ]; then
  {
    echo "release.sh: the release made in the scratch folder fails its checks (failed ${failed[*]}):"
    sed 's/^/  /' -- "$scratch/checks.txt"
  } >&2
  fail "nothing was released"
fi

# rename(2) puts the folder in place whole; over an empty folder too.
mv -T -- "$staged" "$out"
echo "release.sh: released commit $commit in $out, checked:"
sed 's/^/  /' -- "$scratch/checks.txt"
(cd -- "$out" && sha256sum -- "${made[@]}") | sed 's/^/  /'
