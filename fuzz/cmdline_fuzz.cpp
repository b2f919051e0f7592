// Command-line parsing over arbitrary UTF-16, and the quoting of forwarded
// arguments: every argument the parser gives back, quoted for forwarding and
// joined with spaces, must come back unchanged from the standard Windows
// argument rules, and in the same number from our own parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "support/cross_platform.h"

namespace tarnwick {
namespace {

// The standard Windows rules for the arguments after the program name, for
// texts without double quotes inside arguments: space and tab separate; a
// double quote toggles a quoted run; 2n backslashes before a double quote
// stand for n backslashes, 2n+1 for n and a literal double quote; other
// backslashes are literal.
std::vector<std::u16string> ReferenceSplit(const std::u16string& text) {
  std::vector<std::u16string> args;
  size_t i = 0;
  const size_t n = text.size();
  for (;;) {
    while (i < n && (text[i] == u' ' || text[i] == u'\t')) {
      ++i;
    }
    if (i >= n) {
      return args;
    }
    std::u16string arg;
    bool quoted = false;
    while (i < n && (quoted || (text[i] != u' ' && text[i] != u'\t'))) {
      size_t slashes = 0;
      while (i < n && text[i] == u'\\') {
        ++slashes;
        ++i;
      }
      if (i < n && text[i] == u'"') {
        arg.append(slashes / 2, u'\\');
        if (slashes % 2 == 1) {
          arg.push_back(u'"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, u'\\');
        if (slashes == 0 && i < n) {
          arg.push_back(text[i++]);
        }
      }
    }
    args.push_back(std::move(arg));
  }
}

// The launcher's own rules written out plainly, by index: skip U+0001..U+0020
// and pairs of double quotes; then take characters above U+0020, a double
// quote opening a run that takes everything up to the next double quote or
// U+0000.
std::u16string ReferenceNextArg(const std::u16string& line, size_t& i) {
  auto at = [&](size_t k) -> char16_t { return k < line.size() ? line[k] : u'\0'; };
  for (;;) {
    while (at(i) >= 1 && at(i) <= 0x20) {
      ++i;
    }
    if (at(i) == u'"' && at(i + 1) == u'"') {
      i += 2;
      continue;
    }
    break;
  }
  std::u16string arg;
  while (at(i) > 0x20) {
    if (at(i) == u'"') {
      ++i;
      while (at(i) != 0 && at(i) != u'"') {
        arg.push_back(at(i++));
      }
      if (at(i) == u'"') {
        ++i;
      }
    } else {
      arg.push_back(at(i++));
    }
  }
  return arg;
}

bool NeedsQuotes(const std::u16string& arg) {
  for (char16_t c : arg) {
    if (c >= 1 && c <= 0x20) {
      return true;
    }
  }
  return false;
}

size_t TrailingBackslashes(const std::u16string& arg) {
  size_t n = 0;
  while (n < arg.size() && arg[arg.size() - 1 - n] == u'\\') {
    ++n;
  }
  return n;
}

void CheckForwarding(const std::vector<std::u16string>& args) {
  // args[0] is the program name; the rest are forwarded.
  std::u16string joined;
  for (size_t i = 1; i < args.size(); ++i) {
    joined = JoinWithSeparator(joined, QuoteArgForForwarding(args[i]), u" ");
  }
  const std::vector<std::u16string> back = ReferenceSplit(joined);
  FUZZ_CHECK(back.size() == args.size() - 1);
  for (size_t i = 1; i < args.size(); ++i) {
    FUZZ_CHECK(back[i - 1] == args[i]);
  }

  // Our own parser treats backslashes as ordinary characters: it gives the
  // same arguments, except that a quoted argument keeps its doubled run.
  const std::u16string line = u"prog " + joined;
  const auto count = static_cast<int32_t>(args.size() - 1);
  FUZZ_CHECK(GetArgCountIn(line.c_str()) == count);
  for (int32_t i = 1; i <= count; ++i) {
    std::u16string expected = args[i];
    if (NeedsQuotes(expected)) {
      expected.append(TrailingBackslashes(expected), u'\\');
    }
    FUZZ_CHECK(GetArgIn(line.c_str(), i) == expected);
  }
}

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  const std::u16string line = fuzz::BytesToUtf16(data, size);
  const char16_t* const begin = line.c_str();
  // The parser stops at the first U+0000, as at the end of a command line.
  const char16_t* const end = begin + std::char_traits<char16_t>::length(begin);

  // Walk the line as GetArgIn does: the program name, then every argument up
  // to the first empty one.
  std::vector<std::u16string> args;
  const char16_t* pos = begin;
  for (;;) {
    const char16_t* before = pos;
    std::u16string arg = ParseNextArg(pos);
    FUZZ_CHECK(pos >= before && pos <= end);
    size_t ref_pos = static_cast<size_t>(before - begin);
    FUZZ_CHECK(ReferenceNextArg(line, ref_pos) == arg);
    FUZZ_CHECK(ref_pos == static_cast<size_t>(pos - begin));
    FUZZ_CHECK(arg.find(u'"') == std::u16string::npos);
    FUZZ_CHECK(arg.find(u'\0') == std::u16string::npos);
    FUZZ_CHECK(arg.size() <= static_cast<size_t>(pos - before));
    if (arg.empty()) {
      // An empty argument comes back only at the end of the line.
      FUZZ_CHECK(pos == end);
      if (args.empty()) {
        args.push_back(arg);  // an empty program name still counts as word 0
      }
      break;
    }
    FUZZ_CHECK(pos > before);
    args.push_back(std::move(arg));
  }

  const auto count = static_cast<int32_t>(args.size() - 1);
  FUZZ_CHECK(GetArgCountIn(begin) == count);
  for (int32_t i = 0; i <= count; ++i) {
    FUZZ_CHECK(GetArgIn(begin, i) == args[static_cast<size_t>(i)]);
  }
  FUZZ_CHECK(GetArgIn(begin, count + 1).empty());
  FUZZ_CHECK(GetArgIn(begin, -1).empty());

  CheckForwarding(args);

  // Any text at all as one argument: quoting never crashes, and an argument
  // the parser could have produced (non-empty, no double quote, no U+0000)
  // survives the standard rules.
  const std::u16string quoted = QuoteArgForForwarding(line);
  if (!line.empty() && line.find(u'"') == std::u16string::npos &&
      line.find(u'\0') == std::u16string::npos) {
    const std::vector<std::u16string> back = ReferenceSplit(quoted);
    FUZZ_CHECK(back.size() == 1 && back[0] == line);
  } else if (line.empty()) {
    FUZZ_CHECK(quoted.empty());
  }
  return 0;
}
