#!/usr/bin/env bash
# Builds the collector's Debian package for the Debian release this runs on:
#   build/deb/tarnwick-collector_VERSION_ARCH.deb
#   build/deb/tarnwick-collector-dbgsym_VERSION_ARCH.deb (its debug symbols)
# with debhelper (debian/), from a copy of the working tree's files (tracked
# and new, not ignored), so that the build leaves the repository as it was.
#
# The version is the top CMakeLists.txt's project(VERSION), the one place it
# is kept: debian/changelog is written from it here, never kept in the
# repository.
#
#   scripts/package.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

version=$(sed -n 's/^project(Tarnwick VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "package: no project(Tarnwick VERSION ...) in CMakeLists.txt" >&2
  exit 1
fi
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-unstable}")

out=$root/build/deb
src=$out/tarnwick-collector-$version
rm -rf "$out"
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard |
  (cd "$root" && xargs -0 cp --parents --no-dereference -t "$src" -- 2>/dev/null || true)
# The files git knows but which were deleted in the working tree are absent;
# any other copy failure is not.
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  if [ -e "$f" ] && [ ! -e "$src/$f" ] && [ ! -L "$src/$f" ]; then
    echo "package: could not copy $f" >&2
    exit 1
  fi
done

# The changelog: one entry, this version, for this release. Its date is the
# last commit's, so that two builds of one commit are alike.
date=$(git log -1 --format=%cD 2>/dev/null || date -R)
cat >"$src/debian/changelog" <<END
tarnwick-collector ($version) $codename; urgency=medium

  * Built from the Tarnwick repository at version $version.

 -- Tarnwick developers <collector@tarnwick.invalid>  $date
END

(cd "$src" && dpkg-buildpackage -b -us -uc -j2)
rm -rf "$src"
ls "$out"/*.deb
