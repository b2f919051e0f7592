# What scripts/release.sh and scripts/verify-release.sh share: building the
# product from one commit, describing the toolchain that builds it, and the
# checks of a release folder (its sums, build record, signature and unsigned
# exe). Sourced, not run, by scripts that set LC_ALL=C.

# The product's cross toolchain, as cmake/mingw-i686.cmake names it.
RELEASE_TARGET=i686-w64-mingw32
RELEASE_COMPILER=$RELEASE_TARGET-g++-posix
RELEASE_LINKER=$RELEASE_TARGET-ld
RELEASE_BUILD_TYPES='Debug|Release|MinSizeRel|RelWithDebInfo'

# The build record's toolchain fields, in the order they are written.
RELEASE_TOOLCHAIN_FIELDS=(OS Build-Architecture Compiler Compiler-Packages Binutils
  Binutils-Package Mingw-w64-Packages CMake CMake-Package)

# package_of FILE: "package version" of the Debian package that installed
# FILE (links followed), or a phrase saying there is none.
package_of() {
  local file=$1 real owner
  real=$(realpath -e -- "$file" 2>/dev/null) || { echo "missing ($file)"; return; }
  owner=$(dpkg-query -S -- "$real" 2>/dev/null | head -n 1) || true
  if [ -z "$owner" ]; then
    echo "not from a Debian package ($real)"
    return
  fi
  owner=${owner%%: *}
  dpkg-query -W -f='${Package} ${Version}' -- "${owner%%,*}"
}

# packages_of FILE...: the distinct packages of the files, comma-separated.
packages_of() {
  local file seen=()
  for file in "$@"; do
    seen+=("$(package_of "$file")")
  done
  printf '%s\n' "${seen[@]}" | awk '!done[$0]++' | paste -sd, - | sed 's/,/, /g'
}

# first_line CMD...: the first line CMD prints, or "not installed".
first_line() {
  if ! command -v "$1" >/dev/null; then
    echo "not installed"
    return
  fi
  local output
  output=$("$@" 2>&1) || true
  printf '%s\n' "${output%%$'\n'*}"
}

# toolchain_record: this machine's toolchain as build record lines
# ("Key: value"), one per name in RELEASE_TOOLCHAIN_FIELDS.
toolchain_record() {
  local os=unknown compiler cc1plus libstdcxx libgcc crt header
  if [ -r /etc/os-release ]; then
    os=$(. /etc/os-release && echo "${PRETTY_NAME:-$NAME $VERSION_ID}")
  fi
  if [ -r /etc/debian_version ]; then
    os="$os, Debian $(cat /etc/debian_version)"
  fi
  echo "OS: $os"
  echo "Build-Architecture: $(dpkg --print-architecture 2>/dev/null || uname -m)"
  echo "Compiler: $(first_line "$RELEASE_COMPILER" --version)"
  if compiler=$(command -v "$RELEASE_COMPILER"); then
    # The driver, the compiler proper and the run-time libraries linked in.
    cc1plus=$("$compiler" -print-prog-name=cc1plus)
    libstdcxx=$("$compiler" -print-file-name=libstdc++.a)
    libgcc=$("$compiler" -print-file-name=libgcc.a)
    crt=$("$compiler" -print-file-name=crt2.o)
    echo "Compiler-Packages: $(packages_of "$compiler" "$cc1plus" "$libstdcxx" "$libgcc")"
  else
    echo "Compiler-Packages: not installed"
    crt=/usr/$RELEASE_TARGET/lib/crt2.o
  fi
  echo "Binutils: $(first_line "$RELEASE_LINKER" --version)"
  if command -v "$RELEASE_LINKER" >/dev/null; then
    echo "Binutils-Package: $(package_of "$(command -v "$RELEASE_LINKER")")"
  else
    echo "Binutils-Package: not installed"
  fi
  # The Windows headers and the C run-time start-up objects and libraries.
  header=/usr/$RELEASE_TARGET/include/_mingw.h
  echo "Mingw-w64-Packages: $(packages_of "$crt" "$header")"
  echo "CMake: $(first_line cmake --version)"
  if command -v cmake >/dev/null; then
    echo "CMake-Package: $(package_of "$(command -v cmake)")"
  else
    echo "CMake-Package: not installed"
  fi
}

# record_value FILE KEY: the value of "KEY: value" in FILE, a record this
# machine wrote (toolchain_record's); status 1 when the key is absent.
record_value() {
  local line
  line=$(grep -m 1 -e "^$2: " -- "$1") || return 1
  printf '%s\n' "${line#"$2: "}"
}

# hash_of FILE: FILE's SHA-256, in lower-case hex.
hash_of() {
  local sum
  sum=$(sha256sum <"$1") || return 1
  printf '%s\n' "${sum%% *}"
}

# first_missing TOOL...: the first TOOL that is not installed; status 1 when
# every one is.
first_missing() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      printf '%s\n' "$tool"
      return 0
    fi
  done
  return 1
}

# shown TEXT: TEXT safe to print: every byte that is not printable ASCII
# becomes \xHH, and a backslash becomes \\.
shown() {
  local LC_ALL=C text=$1 out= c i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      \\) out+='\\' ;;
      [[:print:]]) out+=$c ;;
      *)
        printf -v c '\\x%02x' "'$c"
        out+=$c
        ;;
    esac
  done
  printf '%s\n' "$out"
}

# signer_fingerprint TEXT: the SHA-256 fingerprint TEXT names (64 hex digits,
# colons and case ignored, as `openssl x509 -noout -fingerprint -sha256`
# prints it, with or without its "sha256 Fingerprint=") in lower-case hex
# without colons; status 1 when TEXT is not one.
signer_fingerprint() {
  local text=$1
  if [[ $text =~ ^[Ss][Hh][Aa]-?256\ ?[Ff]ingerprint=(.*)$ ]]; then
    text=${BASH_REMATCH[1]}
  fi
  text=${text//:/}
  [[ $text =~ ^[0-9A-Fa-f]{64}$ ]] || return 1
  printf '%s\n' "${text,,}"
}

# colon_hex HEX: HEX as openssl prints a fingerprint (upper case, a colon
# between bytes).
colon_hex() {
  local hex=${1^^} out= i
  for ((i = 0; i < ${#hex}; i += 2)); do
    out+=${out:+:}${hex:i:2}
  done
  printf '%s\n' "$out"
}

# --- building --------------------------------------------------------------------

# build_jobs: the build's parallel jobs, CMAKE_BUILD_PARALLEL_LEVEL (default 2).
build_jobs() {
  local jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
  [[ $jobs =~ ^[1-9][0-9]{0,2}$ ]] || jobs=2
  printf '%s\n' "$jobs"
}

# export_commit REPO COMMIT FOLDER WORK: COMMIT's files, as committed, into
# FOLDER. `git archive` runs in a bare repository of its own in WORK that
# borrows REPO's objects, with no configuration but its own (not the
# system's, the user's or REPO's: core.autocrlf, core.eol, filters) and no
# attributes but the committed .gitattributes (not REPO's info/attributes),
# in an environment that holds nothing else.
export_commit() {
  local repo=$1 commit=$2 folder=$3 work=$4 objects bare=$4/archive.git
  objects=$(git -C "$repo" rev-parse --path-format=absolute --git-path objects) || return 1
  mkdir -p -- "$work/home" "$folder" || return 1
  local clean=(env -i PATH="$PATH" HOME="$work/home" LC_ALL=C TZ=UTC
    GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_ATTR_NOSYSTEM=1)
  "${clean[@]}" git init -q --bare --template= -- "$bare" || return 1
  mkdir -p -- "$bare/objects/info" || return 1
  printf '%s\n' "$objects" >"$bare/objects/info/alternates" || return 1
  "${clean[@]}" git --git-dir="$bare" archive --format=tar "$commit" |
    "${clean[@]}" tar -x -C "$folder"
}

# build_commit REPO COMMIT WORK EPOCH BUILD_TYPE HOST0 HOST1 LOG: builds the
# product (the windows preset's Tarnwick target, tests off) of COMMIT, taken
# from the repository REPO (export_commit), in the folder WORK. Empty hosts
# keep the sources' defaults. Every line of output goes to LOG; the exe is
# WORK/src/build/windows/Tarnwick.exe.
build_commit() {
  local repo=$1 commit=$2 work=$3 epoch=$4 build_type=$5 host0=$6 host1=$7 log=$8
  local settings=(-DTARNWICK_TESTS=OFF -DCMAKE_BUILD_TYPE="$build_type")
  [ -z "$host0" ] || settings+=(-DTARNWICK_STAT_HOST_STAND0="$host0")
  [ -z "$host1" ] || settings+=(-DTARNWICK_STAT_HOST_STAND1="$host1")
  export_commit "$repo" "$commit" "$work/src" "$work" >"$log" 2>&1 || return 1
  # The build sees only the variables named here: nothing from the caller's
  # environment (compiler flags and launchers, search paths, the signing
  # settings) reaches CMake or the compiler. HOME is an empty folder.
  (
    cd -- "$work/src" &&
      env -i PATH="$PATH" HOME="$work/home" TMPDIR="${TMPDIR:-/tmp}" LC_ALL=C TZ=UTC \
        SOURCE_DATE_EPOCH="$epoch" \
        bash -c 'cmake --preset windows "${@:2}" &&
                 cmake --build build/windows --target Tarnwick --parallel "$1"' \
        build "$(build_jobs)" "${settings[@]}"
  ) >>"$log" 2>&1
}

# cache_value BUILD_FOLDER NAME: a variable's value in CMakeCache.txt.
cache_value() {
  sed -n "/^$2:[A-Z]*=/{s///p;q}" -- "$1/CMakeCache.txt"
}

# --- the checks of a release folder ------------------------------------------------
#
# checks_start FOLDER SCRATCH, then any of check_sums, check_record,
# check_signature and check_unsigned, in that order: each prints one line,
# "NAME: ok|FAIL|skipped: detail", and adds NAME to failed[] when it fails.
# Everything in a release comes from whoever handed it over: no check stops
# the script, follows a link, or prints a byte of it unescaped.
#
# Settings of check_signature, set after checks_start:
#   check_cafile  the certificates to trust, a PEM file (empty: osslsigncode's
#                 default, the system's)
#   check_pin     the signer's SHA-256 fingerprint, as signer_fingerprint
#                 gives it (empty: any signer the CA file trusts)

# The build record's fields, in the order they are written, and the form of
# each value (a regular expression the whole value matches). Every field but
# Signed-SHA256 (there only with a signed exe) is required, each once.
RECORD_FORMAT=1.0
RECORD_FIELDS=(Format Source Source-Commit Source-Tree SOURCE_DATE_EPOCH CMAKE_BUILD_TYPE
  TARNWICK_STAT_HOST_STAND0 TARNWICK_STAT_HOST_STAND1 "${RELEASE_TOOLCHAIN_FIELDS[@]}"
  Unsigned-SHA256 Signed-SHA256)
declare -A RECORD_FORMS=(
  [Format]='1\.0' [Source]=Tarnwick [Source-Commit]='[0-9a-f]{40}' [Source-Tree]=clean
  # Seconds since 1970 without leading zeros, bounded below (RECORD_MAX_EPOCH).
  [SOURCE_DATE_EPOCH]='0|[1-9][0-9]{0,11}'
  [CMAKE_BUILD_TYPE]=$RELEASE_BUILD_TYPES
  # A host name or address and a port (cmake/StatHosts.cmake checks them).
  [TARNWICK_STAT_HOST_STAND0]='[A-Za-z0-9.:-]{1,259}'
  [TARNWICK_STAT_HOST_STAND1]='[A-Za-z0-9.:-]{1,259}'
  [Unsigned-SHA256]='[0-9a-f]{64}' [Signed-SHA256]='[0-9a-f]{64}')
for field in "${RELEASE_TOOLCHAIN_FIELDS[@]}"; do
  RECORD_FORMS[$field]='.*'
done
unset field
# The end of year 9999, the latest time GCC takes as SOURCE_DATE_EPOCH.
RECORD_MAX_EPOCH=253402300799
# Longest line of the record and largest SHA256SUMS or record, in bytes.
RECORD_MAX_LINE=1000
RELEASE_MAX_LIST=65536

checks_start() {
  release_dir=$1 checks_scratch=$2
  unsigned_exe=$release_dir/Tarnwick.exe
  signed_exe=$release_dir/Tarnwick-signed.exe
  record_file=$release_dir/Tarnwick.buildinfo
  failed=() listed=() check_cafile= check_pin=
  declare -gA record_fields=()
  # Set by check_record when the record can be built from.
  record_commit= record_epoch= record_build_type= record_host0= record_host1=
  # Set by check_signature: "pinned" or "not pinned" when the signature holds.
  signer_trust=
  mkdir -p -- "$checks_scratch"
}

# report NAME STATUS DETAIL: one line of the report; STATUS FAIL is a failed check.
report() {
  printf '%s: %s: %s\n' "$1" "$2" "$(shown "$3")"
  if [ "$2" = FAIL ]; then
    failed+=("$1")
  fi
}

# report_findings NAME STATUS OK_DETAIL PREFIX FINDING...: NAME is ok, with
# OK_DETAIL, when there is no finding; else STATUS, with PREFIX and the
# findings.
report_findings() {
  local name=$1 status=$2 ok_detail=$3 detail=$4 finding
  shift 4
  if [ $# -eq 0 ]; then
    report "$name" ok "$ok_detail"
    return
  fi
  detail+=$1
  shift
  for finding in "$@"; do
    detail+="; $finding"
  done
  report "$name" "$status" "$detail"
}

# regular_file PATH: PATH is a regular file, not a link to one.
regular_file() {
  [ -f "$1" ] && [ ! -L "$1" ]
}

# holds_nul FILE: FILE holds a NUL byte (which `read` would drop unseen).
holds_nul() {
  local nuls
  nuls=$(tr -dc '\0' <"$1" | wc -c) || return 1
  [ "$nuls" -ne 0 ]
}

# too_large FILE: FILE is larger than RELEASE_MAX_LIST bytes.
too_large() {
  local size
  size=$(stat -c %s -- "$1") || return 0
  [ "$size" -gt "$RELEASE_MAX_LIST" ]
}

# first_difference A B: "first at byte N" or "in length (A and B bytes)".
first_difference() {
  local at
  at=$(cmp -- "$1" "$2" 2>&1 | sed -n 's/.* differ: [a-z]* \([0-9]*\),.*/\1/p') || true
  if [ -n "$at" ]; then
    echo "first at byte $at"
  else
    echo "in length ($(stat -c %s -- "$1") and $(stat -c %s -- "$2") bytes)"
  fi
}

is_listed() {
  local name
  for name in "${listed[@]}"; do
    [ "$name" != "$1" ] || return 0
  done
  return 1
}

# sums: every entry of the release but SHA256SUMS (hidden ones too) is a
# regular file listed once in SHA256SUMS with its SHA-256, and every name
# listed is such a file.
check_sums() {
  local sums=$release_dir/SHA256SUMS problems=() line hash name type
  if ! regular_file "$sums"; then
    report sums FAIL "no SHA256SUMS file in the release"
    return
  fi
  if too_large "$sums" || holds_nul "$sums"; then
    report sums FAIL "SHA256SUMS is not a list of SHA-256 sums (larger than $RELEASE_MAX_LIST bytes, or binary)"
    return
  fi
  while IFS= read -r line || [ -n "$line" ]; do
    # sha256sum's own format; a name is a plain file name of the release.
    if [[ ! $line =~ ^([0-9a-f]{64})\ [\ *]([A-Za-z0-9._-]{1,255})$ ]] ||
      [ "${BASH_REMATCH[2]}" = SHA256SUMS ] || [ "${BASH_REMATCH[2]}" = . ] ||
      [ "${BASH_REMATCH[2]}" = .. ]; then
      problems+=("a line is not a SHA-256 and a file name of the release: '${line:0:$RECORD_MAX_LINE}'")
      continue
    fi
    hash=${BASH_REMATCH[1]} name=${BASH_REMATCH[2]}
    if is_listed "$name"; then
      problems+=("$name is listed twice")
      continue
    fi
    listed+=("$name")
    if [ ! -e "$release_dir/$name" ] && [ ! -L "$release_dir/$name" ]; then
      problems+=("$name is listed but missing")
    elif regular_file "$release_dir/$name" &&
      [ "$(hash_of "$release_dir/$name")" != "$hash" ]; then
      problems+=("$name does not have the SHA-256 listed for it")
    fi
  done <"$sums"
  # Every entry, whatever its name; "%y" is its type, a link's own.
  while IFS= read -r -d '' line; do
    type=${line%% *} name=${line#* }
    [ "$name" != SHA256SUMS ] || continue
    case $type in
      f) is_listed "$name" || problems+=("$name is not listed") ;;
      l) problems+=("$name is a symbolic link, not a regular file") ;;
      d) problems+=("$name is a folder, not a regular file") ;;
      *) problems+=("$name is not a regular file") ;;
    esac
  done < <(find "$release_dir" -mindepth 1 -maxdepth 1 -printf '%y %f\0' 2>/dev/null)
  for name in Tarnwick.exe Tarnwick.buildinfo; do
    if [ ! -e "$release_dir/$name" ] && [ ! -L "$release_dir/$name" ] && ! is_listed "$name"; then
      problems+=("$name is missing")
    fi
  done
  report_findings sums FAIL "${listed[*]} match SHA256SUMS" "" "${problems[@]}"
}

# record: Tarnwick.buildinfo is "Key: value" lines of printable characters,
# each known field once, each value of its form, and the hashes it records
# are those of the exes beside it.
check_record() {
  local problems=() line number=0 key value recorded field
  local -A seen=()
  record_fields=()
  if ! regular_file "$record_file"; then
    report record FAIL "no Tarnwick.buildinfo file in the release"
    return
  fi
  if too_large "$record_file"; then
    report record FAIL "Tarnwick.buildinfo is larger than $RELEASE_MAX_LIST bytes"
    return
  fi
  ! holds_nul "$record_file" || problems+=("Tarnwick.buildinfo holds NUL bytes")
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    if [ ${#line} -gt "$RECORD_MAX_LINE" ]; then
      problems+=("line $number is longer than $RECORD_MAX_LINE characters")
      continue
    fi
    if [[ ! $line =~ ^([A-Za-z0-9_-]+):\ (.*)$ ]]; then
      if [[ $line == *[![:print:]]* ]]; then
        problems+=("line $number holds characters that are not printable: '$line'")
      else
        problems+=("line $number is not 'Key: value': '$line'")
      fi
      continue
    fi
    key=${BASH_REMATCH[1]} value=${BASH_REMATCH[2]}
    if [ -z "${RECORD_FORMS[$key]+known}" ]; then
      problems+=("line $number has an unknown field: '$line'")
      continue
    fi
    if [ -n "${seen[$key]+seen}" ]; then
      [ "${seen[$key]}" = twice ] || problems+=("$key is given twice")
      seen[$key]=twice
      continue
    fi
    seen[$key]=once
    if [[ $value == *[![:print:]]* ]]; then
      problems+=("line $number holds characters that are not printable: '$line'")
    elif [[ ! $value =~ ^(${RECORD_FORMS[$key]})$ ]]; then
      problems+=("$key is not valid: '$value'")
    elif [ "$key" = SOURCE_DATE_EPOCH ] && [ "$value" -gt "$RECORD_MAX_EPOCH" ]; then
      problems+=("SOURCE_DATE_EPOCH is after the year 9999: '$value'")
    else
      record_fields[$key]=$value
    fi
  done <"$record_file"
  for field in "${RECORD_FIELDS[@]}"; do
    if [ "$field" != Signed-SHA256 ] && [ -z "${seen[$field]+seen}" ]; then
      problems+=("no $field field")
    fi
  done
  # The recorded hashes are those of the exes beside the record.
  if recorded=${record_fields[Unsigned-SHA256]:-} && [ -n "$recorded" ]; then
    if [ ! -f "$unsigned_exe" ]; then
      problems+=("Tarnwick.exe is missing")
    elif [ "$recorded" != "$(hash_of "$unsigned_exe")" ]; then
      problems+=("Unsigned-SHA256 is not the SHA-256 of Tarnwick.exe")
    fi
  fi
  if [ -n "${seen[Signed-SHA256]+seen}" ]; then
    recorded=${record_fields[Signed-SHA256]:-}
    if [ ! -f "$signed_exe" ]; then
      problems+=("Signed-SHA256 is recorded but Tarnwick-signed.exe is missing")
    elif [ -n "$recorded" ] && [ "$recorded" != "$(hash_of "$signed_exe")" ]; then
      problems+=("Signed-SHA256 is not the SHA-256 of Tarnwick-signed.exe")
    fi
  elif [ -e "$signed_exe" ]; then
    problems+=("no Signed-SHA256 field, yet Tarnwick-signed.exe is there")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    record_commit=${record_fields[Source-Commit]}
    record_epoch=${record_fields[SOURCE_DATE_EPOCH]}
    record_build_type=${record_fields[CMAKE_BUILD_TYPE]}
    record_host0=${record_fields[TARNWICK_STAT_HOST_STAND0]}
    record_host1=${record_fields[TARNWICK_STAT_HOST_STAND1]}
  fi
  report_findings record FAIL \
    "commit $record_commit, $record_build_type, SOURCE_DATE_EPOCH $record_epoch; the recorded hashes are the exes'" \
    "" "${problems[@]}"
}

# signature: Tarnwick-signed.exe holds exactly one Authenticode signature and
# nothing else outside the bytes it signs (the exe without it, with the
# signature taken out and attached again, is Tarnwick-signed.exe byte for
# byte); it verifies (osslsigncode verify, trusting check_cafile); its signer
# is the pinned one (check_pin); and it was made at the recorded
# SOURCE_DATE_EPOCH (when the record holds).
check_signature() {
  local signature=$checks_scratch/signature.der stripped=$checks_scratch/signature-stripped.exe
  local attached=$checks_scratch/signature-attached.exe options=() output tool count nested
  local indexes reason subject fingerprint signer signing_time expected
  if [ ! -f "$signed_exe" ]; then
    report signature skipped "the release holds no Tarnwick-signed.exe"
    return
  fi
  if tool=$(first_missing osslsigncode openssl); then
    report signature FAIL "$tool is not installed (scripts/setup.sh installs it)"
    return
  fi
  [ -z "$check_cafile" ] || options+=(-CAfile "$check_cafile")
  rm -f -- "$signature" "$stripped" "$attached"
  if ! osslsigncode extract-signature -in "$signed_exe" -out "$signature" </dev/null >/dev/null 2>&1 ||
    [ ! -s "$signature" ]; then
    report signature FAIL "Tarnwick-signed.exe holds no signature that can be read"
    return
  fi
  # Signatures: the signer infos of the one extracted, those nested in it
  # (an unsigned attribute, 1.3.6.1.4.1.311.2.4.1), and those osslsigncode
  # counts.
  count=$(openssl pkcs7 -inform DER -in "$signature" -print -noout 2>/dev/null |
    grep -c '^ *signer_info:$') || true
  nested=$(openssl asn1parse -inform DER -in "$signature" 2>/dev/null |
    grep -c ':1\.3\.6\.1\.4\.1\.311\.2\.4\.1$') || true
  count=$((${count:-0} + ${nested:-0}))
  output=$(osslsigncode verify "${options[@]}" -in "$signed_exe" </dev/null 2>&1) || true
  indexes=$(grep -c '^Signature Index: ' <<<"$output") || true
  [ "${indexes:-0}" -le "$count" ] || count=$indexes
  if [ "$count" -ne 1 ]; then
    report signature FAIL "Tarnwick-signed.exe holds $count signatures, not one"
    return
  fi
  if ! grep -q '^Signature verification: ok' <<<"$output" ||
    grep -q '^Signature verification: failed' <<<"$output"; then
    if grep -q 'MISMATCH' <<<"$output"; then
      reason="Tarnwick-signed.exe's contents do not match its signature"
    elif reason=$(grep -m 1 -o 'Verify error: .*' <<<"$output"); then
      reason="the signer's certificate is not trusted (${reason#Verify error: })"
      [ -n "$check_cafile" ] || reason="$reason; set TARNWICK_VERIFY_CAFILE to the vendor's CA certificate"
    else
      reason=$(grep -m 1 -i -e error -e fail <<<"$output") || true
      reason="osslsigncode verify failed: ${reason:-no reason given}"
    fi
    report signature FAIL "$reason"
    return
  fi
  # The signer's certificate is the one osslsigncode checks against a leaf
  # hash: asked for an impossible one, it names the certificate's.
  fingerprint=$(osslsigncode verify -require-leaf-hash "sha256:$(printf '0%.0s' {1..64})" \
    -in "$signed_exe" </dev/null 2>&1 |
    sed -n 's/.*mismatch: \([0-9A-Fa-f]\{64\}\) computed.*/\1/p' | sed -n 1p) || true
  fingerprint=${fingerprint,,}
  if [ -z "$fingerprint" ]; then
    report signature FAIL "osslsigncode did not name the signer's certificate fingerprint"
    return
  fi
  subject=$(grep -m 1 -o 'Subject: .*' <<<"$output") || true
  subject=${subject#Subject: }
  signer="${subject:-an unnamed signer} (SHA-256 fingerprint $(colon_hex "$fingerprint"))"
  if [ -n "$check_pin" ] && [ "$fingerprint" != "$check_pin" ]; then
    report signature FAIL "signed by $signer, not by the pinned signer ($(colon_hex "$check_pin"))"
    return
  fi
  if [ -n "$record_epoch" ]; then
    signing_time=$(grep -m 1 -o 'Signing time: .*' <<<"$output") || true
    signing_time=${signing_time#Signing time: }
    expected=$(TZ=UTC date -u -d "@$record_epoch" '+%b %e %H:%M:%S %Y GMT') || expected=
    if [ -z "$expected" ] || [ "$signing_time" != "$expected" ]; then
      report signature FAIL "signed at ${signing_time:-an unknown time}, not at the recorded SOURCE_DATE_EPOCH (${expected:-$record_epoch})"
      return
    fi
  fi
  # Nothing but the one signature: attached again to the exe without it, the
  # extracted signature gives back Tarnwick-signed.exe. (attach-signature
  # verifies what it made and may say no; only the bytes count here.)
  if ! osslsigncode remove-signature -in "$signed_exe" -out "$stripped" </dev/null >/dev/null 2>&1; then
    report signature FAIL "osslsigncode could not take the signature off Tarnwick-signed.exe"
    return
  fi
  osslsigncode attach-signature "${options[@]}" -sigin "$signature" -in "$stripped" \
    -out "$attached" </dev/null >/dev/null 2>&1 || true
  if [ ! -f "$attached" ]; then
    report signature FAIL "osslsigncode could not attach the extracted signature again"
    return
  fi
  if ! cmp -s -- "$attached" "$signed_exe"; then
    report signature FAIL "Tarnwick-signed.exe holds more than its one signature: attached again to the exe, the signature gives another file, differing $(first_difference "$attached" "$signed_exe")"
    return
  fi
  if [ -n "$check_pin" ]; then
    signer_trust=pinned
    report signature ok "verified, one signature, by the pinned signer $signer${record_epoch:+ at SOURCE_DATE_EPOCH}"
  else
    signer_trust="not pinned"
    report signature ok "verified, one signature, by $signer${record_epoch:+ at SOURCE_DATE_EPOCH}; the signer is not pinned (TARNWICK_VERIFY_SIGNER_SHA256)"
  fi
}

# unsigned: Tarnwick-signed.exe without its signature is Tarnwick.exe.
check_unsigned() {
  local stripped=$checks_scratch/unsigned-stripped.exe output
  if [ ! -f "$signed_exe" ]; then
    report unsigned skipped "the release holds no Tarnwick-signed.exe"
    return
  fi
  if [ ! -f "$unsigned_exe" ]; then
    report unsigned FAIL "Tarnwick.exe is missing"
    return
  fi
  if ! command -v osslsigncode >/dev/null; then
    report unsigned FAIL "osslsigncode is not installed (scripts/setup.sh installs it)"
    return
  fi
  rm -f -- "$stripped"
  if ! output=$(osslsigncode remove-signature -in "$signed_exe" -out "$stripped" </dev/null 2>&1); then
    report unsigned FAIL "osslsigncode could not remove the signature: ${output%%$'\n'*}"
  elif cmp -s -- "$stripped" "$unsigned_exe"; then
    report unsigned ok "Tarnwick-signed.exe without its signature is Tarnwick.exe, byte for byte"
  else
    report unsigned FAIL "Tarnwick-signed.exe without its signature differs from Tarnwick.exe, $(first_difference "$stripped" "$unsigned_exe")"
  fi
}
