// Portable text rules of the path and command-line module.
#include "support/cross_platform.h"

#include <algorithm>

namespace tarnwick {

namespace {

constexpr char16_t kBackslash = u'\\';
constexpr char16_t kQuote = u'"';

// Characters that separate arguments outside quoted runs.
bool IsSeparator(char16_t c) {
  return c >= 0x0001 && c <= 0x0020;
}

}  // namespace

size_t FindLastDelimiter(std::u16string_view set, std::u16string_view text) {
  for (size_t i = text.size(); i > 0; --i) {
    const char16_t c = text[i - 1];
    if (c != 0 && set.find(c) != std::u16string_view::npos) {
      return i;
    }
  }
  return 0;
}

std::u16string GetFolderPart(std::u16string_view path) {
  return std::u16string(path.substr(0, FindLastDelimiter(u"\\:", path)));
}

std::u16string GetNamePart(std::u16string_view path) {
  return std::u16string(path.substr(FindLastDelimiter(u"\\:", path)));
}

std::u16string AddTrailingBackslash(std::u16string_view text) {
  std::u16string result(text);
  if (result.empty() || result.back() != kBackslash) {
    result.push_back(kBackslash);
  }
  return result;
}

std::u16string JoinWithSeparator(std::u16string_view a,
                                 std::u16string_view b,
                                 std::u16string_view separator) {
  if (a.empty()) {
    return std::u16string(b);
  }
  if (b.empty()) {
    return std::u16string(a);
  }
  std::u16string result;
  result.reserve(a.size() + separator.size() + b.size());
  result.append(a).append(separator).append(b);
  return result;
}

std::u16string QuoteArgForForwarding(std::u16string_view arg) {
  if (std::none_of(arg.begin(), arg.end(), IsSeparator)) {
    return std::u16string(arg);
  }
  // Inside quotes, backslashes are literal unless a run of them stands
  // before a double quote; the closing quote makes the trailing run such a
  // run, so it is doubled. The parsed argument never holds a double quote.
  const size_t trailing = arg.size() - (arg.find_last_not_of(kBackslash) + 1);
  std::u16string result;
  result.reserve(arg.size() + trailing + 2);
  result.push_back(kQuote);
  result.append(arg);
  result.append(trailing, kBackslash);
  result.push_back(kQuote);
  return result;
}

void TruncateAtNul(std::u16string& text) {
  const size_t nul = text.find(char16_t{0});
  if (nul != std::u16string::npos) {
    text.resize(nul);
  }
}

std::u16string ParseNextArg(const char16_t*& pos) {
  const char16_t* p = pos;
  for (;;) {
    while (IsSeparator(*p)) {
      ++p;
    }
    if (p[0] == kQuote && p[1] == kQuote) {
      p += 2;
      continue;
    }
    break;
  }
  std::u16string arg;
  while (*p > 0x0020) {
    if (*p == kQuote) {
      ++p;
      while (*p != 0 && *p != kQuote) {
        arg.push_back(*p++);
      }
      if (*p == kQuote) {
        ++p;
      }
    } else {
      arg.push_back(*p++);
    }
  }
  pos = p;
  return arg;
}

int32_t GetArgCountIn(const char16_t* command_line) {
  const char16_t* pos = command_line;
  ParseNextArg(pos);  // the program name
  int32_t count = 0;
  while (!ParseNextArg(pos).empty()) {
    ++count;
  }
  return count;
}

std::u16string GetArgIn(const char16_t* command_line, int32_t n) {
  if (n < 0) {
    return {};  // no such word, and no count down past INT32_MIN
  }
  const char16_t* pos = command_line;
  for (;;) {
    std::u16string arg = ParseNextArg(pos);
    if (n == 0 || arg.empty()) {
      return arg;
    }
    --n;
  }
}

std::u16string CallWithGrowingBuffer(TextQuery query, uint32_t size, const void* context) {
  std::u16string buffer(size, u'\0');
  uint32_t count = query(context, buffer.data(), size);
  if (count > size) {
    const uint32_t grown = count;
    buffer.assign(grown, u'\0');
    count = query(context, buffer.data(), grown);
    if (count > grown) {
      // The text grew again in between: what the buffer holds is only a
      // part of it, which would name another path or give another value.
      return {};
    }
  }
  buffer.resize(count);
  TruncateAtNul(buffer);
  return buffer;
}

std::u16string CallUntilFits(TextQuery query,
                             uint32_t size,
                             uint32_t max_size,
                             const void* context) {
  std::u16string buffer;
  size = std::max<uint32_t>(size, 1);
  for (;;) {
    buffer.assign(size, u'\0');
    const uint32_t count = query(context, buffer.data(), size);
    if (count < size) {
      buffer.resize(count);
      TruncateAtNul(buffer);
      return buffer;
    }
    if (size >= max_size) {
      return {};  // never fits: a cut text would name something else
    }
    size = size > max_size / 2 ? max_size : size * 2;
  }
}

}  // namespace tarnwick
