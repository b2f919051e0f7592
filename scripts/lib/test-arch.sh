# shellcheck shell=bash disable=SC2034  # the answer is for the sourcing script
# Which Windows build this machine's Wine can test: 32 where its kernel runs
# 32-bit x86 programs, 64 where it does not (no 32-bit Windows program can
# start under Wine there, so the 64-bit test build of the same sources stands
# in). TARNWICK_TEST_ARCH is what the user asked for and is only read here:
# 32 or 64 forces the answer; vm (the test command's VM path, which runs the
# 32-bit build elsewhere) or nothing leaves it to the probe.
#
# Sourced, not run: tarnwick_test_arch sets TARNWICK_PROBED_ARCH (32 or 64)
# and TARNWICK_PROBED_ARCH_WHY, not exported: each process asks for itself.
# scripts/libexec/test-arch.sh prints the two for a program in another language.

. "$(dirname "${BASH_SOURCE[0]}")/wine-loader.sh"

tarnwick_test_arch() {
  case "${TARNWICK_TEST_ARCH:-}" in
    32 | 64)
      TARNWICK_PROBED_ARCH=$TARNWICK_TEST_ARCH
      TARNWICK_PROBED_ARCH_WHY="forced by TARNWICK_TEST_ARCH=$TARNWICK_TEST_ARCH"
      ;;
    "" | vm)
      # Wine's 32-bit loader starts exactly where the kernel runs 32-bit
      # code; the package's own file list says where it is.
      local loader
      if ! loader=$(tarnwick_wine_loader 32); then
        TARNWICK_PROBED_ARCH=64
        TARNWICK_PROBED_ARCH_WHY="Wine's 32-bit loader is not installed (Debian: wine32:i386)"
      elif "$loader" --version >/dev/null 2>&1; then
        TARNWICK_PROBED_ARCH=32
        TARNWICK_PROBED_ARCH_WHY="this machine runs 32-bit x86 programs"
      else
        TARNWICK_PROBED_ARCH=64
        TARNWICK_PROBED_ARCH_WHY="this machine's kernel runs no 32-bit x86 programs ($loader does not start)"
      fi
      ;;
    *)
      echo "TARNWICK_TEST_ARCH must be 32, 64 or vm, not '$TARNWICK_TEST_ARCH'" >&2
      return 1
      ;;
  esac
}
