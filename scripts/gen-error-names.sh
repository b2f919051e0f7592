#!/usr/bin/env bash
# Regenerates collector/win_error_names.inc, the report's table of Windows
# error names, from a mingw-w64 winerror.h (cmake/WinErrorNames.cmake reads
# it). The table is committed so that the names the collector prints do not
# depend on the header of the machine that builds it; make it from the
# newest header there is, which names the most codes.
#
#   scripts/gen-error-names.sh HEADER        from that winerror.h
#   scripts/gen-error-names.sh --debian SUITE
#                                            from mingw-w64-common of Debian
#                                            SUITE (e.g. trixie), downloaded
#                                            with apt from this machine's own
#                                            Debian mirror (scripts/lib/apt-mirror.sh)
#
# Then build and run the test win_error_names_cover_host (ctest), which
# checks that the table names every code the build host's header names.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/collector/win_error_names.inc
usage() {
  sed -n '8,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case "${1:-}" in
  --debian)
    [ $# -eq 2 ] || usage
    suite=$2
    . "$root/scripts/lib/apt-mirror.sh"
    mirror=$(apt_debian_mirror) || {
      echo "gen-error-names: no Debian archive among this machine's apt sources" >&2
      exit 1
    }
    # A throwaway apt state: the suite's index alone, nothing of the
    # machine's own lists or cache touched.
    mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/deb"
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
      "$mirror" "$suite" /usr/share/keyrings/debian-archive-keyring.gpg >"$work/suite.sources"
    apt_options=(-o "Dir::Etc::sourcelist=$work/suite.sources" -o Dir::Etc::sourceparts=-
      -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
    echo "Downloading mingw-w64-common of $suite from $mirror ..."
    if ! apt-get "${apt_options[@]}" update >"$work/apt.log" 2>&1 ||
      ! (cd "$work/deb" && apt-get "${apt_options[@]}" download mingw-w64-common) >>"$work/apt.log" 2>&1; then
      cat "$work/apt.log" >&2
      echo "gen-error-names: could not download mingw-w64-common of $suite" >&2
      exit 1
    fi
    deb=$(ls "$work"/deb/mingw-w64-common_*.deb)
    dpkg-deb -x "$deb" "$work/root"
    header=$work/root/usr/share/mingw-w64/include/winerror.h
    source="winerror.h of mingw-w64-common $(dpkg-deb -f "$deb" Version) (Debian $suite)"
    ;;
  -* | "") usage ;;
  *)
    [ $# -eq 1 ] || usage
    header=$1
    source="winerror.h"
    # A packaged header is named by its package and version.
    if package=$(dpkg-query -S "$(realpath "$header")" 2>/dev/null | cut -d: -f1 | head -n1) &&
      [ -n "$package" ]; then
      source="winerror.h of $package $(dpkg-query -W -f '${Version}' "$package")"
    fi
    ;;
esac

cmake -DINPUT="$header" -DOUTPUT="$out" -DSOURCE="$source" -P "$root/cmake/WinErrorNames.cmake"
echo "$out: $(grep -c '^{' "$out") codes, from $source"
