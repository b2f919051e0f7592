# Sourced (POSIX sh): tarnwick_wine_loader 32|64 prints the path of Wine's
# loader binary of that bitness, or fails when there is none. The path is the
# one the installed Debian package ships (wine64, wine32), read from dpkg's
# file list of it (dpkg-query -L takes a third of a second, and the loader is
# looked up on every start), else a loader found on PATH or in the upstream
# folders.
tarnwick_wine_loader() {
  case "$1" in
    64) set -- wine64 wine64 ;;
    32) set -- wine32 wine ;;
    *) return 1 ;;
  esac
  for candidate in $(cat /var/lib/dpkg/info/"$1".list /var/lib/dpkg/info/"$1":*.list 2>/dev/null) \
    $(command -v "$2" 2>/dev/null) /usr/lib/wine/"$2" /usr/lib64/wine/"$2"; do
    case "$candidate" in
      */"$2")
        # Debian's /usr/bin/wine is a script that picks a loader itself.
        if [ -f "$candidate" ] && [ -x "$candidate" ] && [ "$(head -c 2 "$candidate")" != "#!" ]; then
          echo "$candidate"
          return 0
        fi
        ;;
    esac
  done
  return 1
}
