# Sourced by the scripts that run Windows programs: a Wine prefix of the
# build's own, no debug noise, no Mono/Gecko prompts, no proxy in the way.
#
# TARNWICK_WINE_ARCH (32 or 64) is the bitness of the programs to run; unset,
# it is the build this machine tests (scripts/lib/test-arch.sh). For 64, "wine"
# and "wineboot" are Wine's 64-bit loader (scripts/libexec/wine64/ goes first on
# PATH) and the prefix is a 64-bit one of its own.
TARNWICK_ROOT=${TARNWICK_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
if [ -z "${TARNWICK_WINE_ARCH:-}" ]; then
  . "$TARNWICK_ROOT/scripts/lib/test-arch.sh"
  tarnwick_test_arch || return 1
  TARNWICK_WINE_ARCH=$TARNWICK_PROBED_ARCH
fi
export TARNWICK_WINE_ARCH
case "$TARNWICK_WINE_ARCH" in
  32)
    export WINEPREFIX=${TARNWICK_WINEPREFIX:-$TARNWICK_ROOT/build/wineprefix}
    ;;
  64)
    export WINEPREFIX=${TARNWICK_WINEPREFIX:-$TARNWICK_ROOT/build/wineprefix64}
    case ":$PATH:" in
      *":$TARNWICK_ROOT/scripts/libexec/wine64:"*) ;;
      *) export PATH="$TARNWICK_ROOT/scripts/libexec/wine64:$PATH" ;;
    esac
    ;;
  *)
    echo "TARNWICK_WINE_ARCH must be 32 or 64, not '$TARNWICK_WINE_ARCH'" >&2
    return 1
    ;;
esac
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY
unset DISPLAY

# Creates the prefix once (about 10 s) and keeps a wine server running so that
# each later process starts in milliseconds. Safe to call from parallel jobs.
tarnwick_wine_ready() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    # The marker is written only once the prefix was set up completely, so
    # an interrupted set-up is done again rather than used half-made.
    if [ ! -f "$WINEPREFIX/.tarnwick-ready" ]; then
      if [ -e "$WINEPREFIX" ]; then
        wineserver -k >/dev/null 2>&1 9>&- || true
        rm -rf "$WINEPREFIX"
      fi
      # A ready prefix to start from (the test VM has one) saves the set-up.
      template=${TARNWICK_WINEPREFIX_TEMPLATE:-}
      if [ -n "$template" ] && [ -f "$template/.tarnwick-ready" ]; then
        rm -rf "$WINEPREFIX.copy"
        cp -a "$template" "$WINEPREFIX.copy" && mv "$WINEPREFIX.copy" "$WINEPREFIX"
      elif wineboot -i </dev/null >/dev/null 2>&1 9>&-; then
        touch "$WINEPREFIX/.tarnwick-ready"
      fi
    fi
    # A second persistent server for the same prefix just exits (status 2).
    # A new server gets Wine's background services started right away, from
    # here, so that they hold no pipe of the caller's open.
    if wineserver -p </dev/null >/dev/null 2>&1 9>&-; then
      wine wineboot </dev/null >/dev/null 2>&1 9>&- || true
    fi
  ) 9>"$WINEPREFIX.lock"
}
