# What scripts/release.sh and scripts/verify-release.sh share: building the
# product from one commit, describing the toolchain that builds it, and
# running the checks of a release folder (its sums, build record, signature
# and unsigned exe), which scripts/libexec/release_check.py makes: whatever
# reads the release's bytes is there, not here. Sourced, not run, by scripts
# that set LC_ALL=C.

# The product's cross toolchain, as cmake/mingw-i686.cmake names it.
RELEASE_TARGET=i686-w64-mingw32
RELEASE_COMPILER=$RELEASE_TARGET-g++-posix
RELEASE_LINKER=$RELEASE_TARGET-ld

# The checks of a release folder and the build record's grammar.
RELEASE_CHECK=$(cd "$(dirname "${BASH_SOURCE[0]}")/../libexec" && pwd)/release_check.py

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
# ("Key: value"), one per toolchain field of the record (TOOLCHAIN_FIELDS in
# scripts/libexec/release_check.py).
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

# report NAME STATUS DETAIL: one line of the report, as release_check.py
# prints its own; STATUS FAIL adds NAME to failed[].
report() {
  printf '%s: %s: %s\n' "$1" "$2" "$(escaped "$3")"
  if [ "$2" = FAIL ]; then
    failed+=("$1")
  fi
}

# escaped TEXT: TEXT safe to print (non-printable bytes as \xHH).
escaped() {
  "$RELEASE_CHECK" escape "$1"
}

# read_facts FILE: what `release_check.py check` found, from the facts it
# wrote to FILE: failed[] (the checks that failed), when the record holds
# record_commit, record_epoch, record_build_type, record_host0 and
# record_host1, signer_trust ("pinned", "not pinned" or empty) and
# toolchain_differences[] (the toolchain fields in which this machine differs
# from the record). Every value is one the record's grammar allows. Status 1
# when FILE is not a whole list of facts (the checks stopped before their end).
# shellcheck disable=SC2034  # the facts are for the sourcing script
read_facts() {
  local key value whole=
  failed=() toolchain_differences=() signer_trust=
  record_commit='' record_epoch='' record_build_type='' record_host0='' record_host1=''
  [ -f "$1" ] || return 1
  while IFS=' ' read -r key value; do
    case $key in
      failed) read -r -a failed <<<"$value" ;;
      commit) record_commit=$value ;;
      epoch) record_epoch=$value ;;
      build-type) record_build_type=$value ;;
      host0) record_host0=$value ;;
      host1) record_host1=$value ;;
      signer) signer_trust=${value/-/ } ;;
      toolchain-differences) read -r -a toolchain_differences <<<"$value" ;;
      end) whole=yes ;;
    esac
  done <"$1"
  [ -n "$whole" ]
}
