# What scripts/release.sh and scripts/verify-release.sh share: building the
# product from one commit, and describing the toolchain that builds it.
# Sourced, not run.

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

# record_value FILE KEY: the value of "KEY: value" in a build record; status 1
# when the key is absent.
record_value() {
  local line
  line=$(grep -m 1 -e "^$2: " -- "$1") || return 1
  printf '%s\n' "${line#"$2: "}"
}

# build_commit REPO COMMIT WORK EPOCH BUILD_TYPE HOST0 HOST1 LOG: builds the
# product (the windows preset's Tarnwick target, tests off) of COMMIT, taken
# from the repository REPO with `git archive`, in the folder WORK. Empty hosts
# keep the sources' defaults. Every line of output goes to LOG; the exe is
# WORK/src/build/windows/Tarnwick.exe.
build_commit() {
  local repo=$1 commit=$2 work=$3 epoch=$4 build_type=$5 host0=$6 host1=$7 log=$8
  local settings=(-DTARNWICK_TESTS=OFF -DCMAKE_BUILD_TYPE="$build_type")
  [ -z "$host0" ] || settings+=(-DTARNWICK_STAT_HOST_STAND0="$host0")
  [ -z "$host1" ] || settings+=(-DTARNWICK_STAT_HOST_STAND1="$host1")
  mkdir -- "$work/src"
  git -C "$repo" archive --format=tar "$commit" | tar -x -C "$work/src" || return 1
  # Nothing from the caller's environment reaches the compiler: flags, other
  # compilers and search paths that CMake or GCC would pick up are dropped.
  (
    cd -- "$work/src" &&
      env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS -u RCFLAGS -u CC -u CXX \
        -u CMAKE_BUILD_TYPE -u CMAKE_GENERATOR -u CMAKE_TOOLCHAIN_FILE -u CMAKE_PREFIX_PATH \
        -u GCC_EXEC_PREFIX -u COMPILER_PATH -u LIBRARY_PATH -u CPATH -u C_INCLUDE_PATH \
        -u CPLUS_INCLUDE_PATH SOURCE_DATE_EPOCH="$epoch" LC_ALL=C TZ=UTC \
        bash -c 'cmake --preset windows "$@" &&
                 cmake --build build/windows --target Tarnwick \
                   --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-2}"' build "${settings[@]}"
  ) >"$log" 2>&1
}

# cache_value BUILD_FOLDER NAME: a variable's value in CMakeCache.txt.
cache_value() {
  sed -n "/^$2:[A-Z]*=/{s///p;q}" -- "$1/CMakeCache.txt"
}
