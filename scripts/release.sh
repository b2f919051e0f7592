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
#   SOURCE_DATE_EPOCH            the build's and the signature's time, in
#                                seconds since 1970 (default: the commit's)
#   TARNWICK_STAT_HOST_STAND0/1  the statistics hosts (default: the sources')
#   TARNWICK_SIGN_*              the signing settings of scripts/sign.sh
#   CMAKE_BUILD_PARALLEL_LEVEL   build jobs (default 2)
#
# A work tree with changes (or untracked files) is refused. OUTDIR appears
# whole or not at all: everything is made in a scratch folder beside it and
# renamed into place at the end; the scratch folder goes on every exit. An
# OUTDIR that exists must be an empty folder. scripts/verify-release.sh checks
# a release.
set -euo pipefail

fail() {
  echo "release.sh: $*" >&2
  exit 1
}

[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
out=${1%/}
[ -n "$out" ] || fail "OUTDIR must not be /"

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/lib/release-common.sh"

for tool in git cmake ninja "$RELEASE_COMPILER" sha256sum; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done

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
[[ $epoch =~ ^[0-9]+$ ]] || fail "SOURCE_DATE_EPOCH must be seconds since 1970, not '$epoch'"

signing=${TARNWICK_SIGN_PKCS12:-}
if [ -n "$signing" ]; then
  command -v osslsigncode >/dev/null ||
    fail "osslsigncode is not installed (scripts/setup.sh installs it)"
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

hash_of() {
  sha256sum -- "$1" | cut -d' ' -f1
}
{
  echo "Format: 1.0"
  echo "Source: Tarnwick"
  echo "Source-Commit: $commit"
  echo "Source-Tree: clean"
  echo "SOURCE_DATE_EPOCH: $epoch"
  echo "CMAKE_BUILD_TYPE: $(cache_value "$build" CMAKE_BUILD_TYPE)"
  echo "TARNWICK_STAT_HOST_STAND0: $(cache_value "$build" TARNWICK_STAT_HOST_STAND0)"
  echo "TARNWICK_STAT_HOST_STAND1: $(cache_value "$build" TARNWICK_STAT_HOST_STAND1)"
  toolchain_record
  echo "Unsigned-SHA256: $(hash_of "$staged/Tarnwick.exe")"
  if [ -n "$signing" ]; then
    echo "Signed-SHA256: $(hash_of "$staged/Tarnwick-signed.exe")"
  fi
} >"$staged/Tarnwick.buildinfo"
made+=(Tarnwick.buildinfo)
(cd -- "$staged" && sha256sum -- "${made[@]}") >"$staged/SHA256SUMS"

# rename(2) puts the folder in place whole; over an empty folder too.
mv -T -- "$staged" "$out"
echo "release.sh: released commit $commit in $out:"
(cd -- "$out" && sha256sum -- "${made[@]}") | sed 's/^/  /'
