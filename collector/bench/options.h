#pragma once
// What the benchmark programs share: a command line of "--flag value" pairs,
// and the usage printed when it is wrong.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace tarnwick::collector::bench {

// Prints "PROGRAM: WHY" and "usage: PROGRAM ARGS" to stderr; returns 2, the
// exit status of a bad command line.
inline int Usage(const char* program, const char* args, const char* why) {
  std::fprintf(stderr, "%s: %s\nusage: %s %s\n", program, why, program, args);
  return 2;
}

// Hands each "--flag value" pair of the command line to `take`, which
// answers whether it knows the flag. Nothing when all are taken; else why
// not: a flag without a value, or one `take` does not know.
inline std::optional<std::string> ReadOptions(
    int argc,
    char** argv,
    const std::function<bool(const std::string&, const char*)>& take) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc)
      return "every option takes a value";
    if (!take(flag, argv[++i]))
      return "unknown option " + flag;
  }
  return std::nullopt;
}

}  // namespace tarnwick::collector::bench
