#!/usr/bin/env bash
# Signs a built launcher with the vendor's key: an Authenticode signature
# (SHA-256, description "Tarnwick") made by osslsigncode.
#
#   scripts/sign.sh IN.exe OUT.exe
#
# Settings (environment):
#   TARNWICK_SIGN_PKCS12         the vendor's certificate and private key, a
#                                PKCS#12 file (required)
#   TARNWICK_SIGN_PASSWORD_FILE  a file holding the PKCS#12 password, a final
#                                line break ignored (optional); only its name
#                                is passed on, the password is never on a
#                                command line or in the environment
#   TARNWICK_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server (optional)
#   SOURCE_DATE_EPOCH            the signing time, in seconds since 1970
#                                (optional): the same exe signed with the same
#                                key at the same time gives the same bytes
#
# OUT.exe appears whole or not at all: the signature is written into a scratch
# folder beside it and renamed into place only when osslsigncode succeeded.
# Every refusal is one line on stderr and a non-zero exit.
set -euo pipefail

fail() {
  echo "sign.sh: $*" >&2
  exit 1
}

[ $# -eq 2 ] || { echo "usage: $0 IN.exe OUT.exe" >&2; exit 2; }
in=$1
out=$2

command -v osslsigncode >/dev/null || fail "osslsigncode is not installed (scripts/setup.sh installs it)"

# --- the input -------------------------------------------------------------

if [ ! -f "$in" ] || [ ! -r "$in" ]; then
  fail "$in: no such readable file"
fi

# Why $1 is not a PE file (nothing when it is one): an MZ header whose
# e_lfanew points at "PE\0\0".
pe_problem() {
  local file=$1 size lfanew
  size=$(stat -L -c %s -- "$file")
  if [ "$size" -lt 64 ] || [ "$(od -An -tx1 -N2 -- "$file" | tr -d ' \n')" != 4d5a ]; then
    echo "no MZ header"
    return
  fi
  lfanew=$(od -An -tu4 --endian=little -j60 -N4 -- "$file" | tr -d ' \n')
  if [ "$lfanew" -gt $((size - 4)) ] ||
    [ "$(od -An -tx1 -j"$lfanew" -N4 -- "$file" | tr -d ' \n')" != 50450000 ]; then
    echo "no PE signature at offset $lfanew (e_lfanew)"
  fi
}
problem=$(pe_problem "$in")
[ -z "$problem" ] || fail "$in is not a PE file: $problem"

# --- the output ------------------------------------------------------------

# Resolved paths (symbolic links followed, "." and ".." removed), so that
# ./a.exe, a.exe and a link to it are all the same file.
in_real=$(realpath -e -- "$in")
out_real=$(realpath -m -- "$out")
if [ "$in_real" = "$out_real" ] || [ "$in" -ef "$out" ]; then
  fail "$out is the same file as $in: give another output path"
fi
[ ! -d "$out" ] || fail "$out is a folder"
out_dir=$(dirname -- "$out")
if [ ! -d "$out_dir" ] || [ ! -w "$out_dir" ]; then
  fail "$out_dir: no such writable folder"
fi

# --- the key and the settings ----------------------------------------------

key=${TARNWICK_SIGN_PKCS12:-}
[ -n "$key" ] || fail "TARNWICK_SIGN_PKCS12 is not set (the vendor's PKCS#12 file)"
if [ ! -f "$key" ] || [ ! -r "$key" ]; then
  fail "key file $key is missing or unreadable"
fi

options=(-pkcs12 "$key" -h sha256 -n Tarnwick)
password_file=${TARNWICK_SIGN_PASSWORD_FILE:-}
if [ -n "$password_file" ]; then
  if [ ! -f "$password_file" ] || [ ! -r "$password_file" ]; then
    fail "password file $password_file is missing or unreadable"
  fi
  options+=(-readpass "$password_file")
fi
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  [[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]] ||
    fail "SOURCE_DATE_EPOCH must be seconds since 1970, not '$SOURCE_DATE_EPOCH'"
  options+=(-time "$SOURCE_DATE_EPOCH")
fi
timestamp_url=${TARNWICK_SIGN_TIMESTAMP_URL:-}
if [ -n "$timestamp_url" ]; then
  options+=(-ts "$timestamp_url")
fi

# --- signing -----------------------------------------------------------------

# osslsigncode writes only to a path that does not exist yet: a scratch folder
# beside OUT (same file system, so the final rename is atomic) holds it.
. "$(dirname "$0")/lib/scratch.sh"
make_scratch "$out_dir/.sign-$(basename -- "$out").XXXXXX"
signed=$scratch/signed.exe

# Its messages name files and OpenSSL errors, never key material; they are
# kept to pick the one-line reason from, not shown.
if ! report=$(osslsigncode sign "${options[@]}" -in "$in" -out "$signed" </dev/null 2>&1); then
  case $report in
    *"Wrong password"* | *"mac verify failure"*)
      if [ -n "$password_file" ]; then
        fail "wrong password for $key (from $password_file)"
      fi
      fail "$key needs a password: set TARNWICK_SIGN_PASSWORD_FILE"
      ;;
    *"Failed to extract PKCS#12 data"*)
      fail "$key is not a PKCS#12 file"
      ;;
    *"timestamping failed"* | *"Failed to get data from"*)
      fail "time-stamping at $timestamp_url failed"
      ;;
  esac
  reason=$(printf '%s\n' "$report" | grep -v -x -e 'Failed' -e '' | head -n 1 || true)
  fail "osslsigncode could not sign $in: ${reason:-no reason given}"
fi
[ -s "$signed" ] || fail "osslsigncode reported success but wrote nothing"

chmod --reference="$in" -- "$signed"
mv -f -- "$signed" "$out"
echo "sign.sh: signed $in as $out"
