// Percent-encoding over arbitrary bytes and byte sets: the output is ASCII,
// its length is the input's plus two per escaped byte, exactly the bytes in
// the set, below 0x21 or above 0x7F are escaped, and decoding gives the input
// back. Also the UTF-16 to UTF-8 step in front of it: always well-formed
// UTF-8, and lossless for well-formed UTF-16.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "stat/mini_stat.h"

namespace tarnwick {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;  // upper case only
}

void CheckEncoding(std::string_view bytes, const TByteSet& set, const std::string& out) {
  size_t escaped = 0;
  size_t j = 0;
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    const bool escape = ((set[b >> 3] >> (b & 7)) & 1) || b <= 0x20 || b >= 0x80;
    FUZZ_CHECK(j < out.size());
    if (escape) {
      ++escaped;
      FUZZ_CHECK(j + 3 <= out.size() && out[j] == '%');
      const int hi = HexValue(out[j + 1]);
      const int lo = HexValue(out[j + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0 && hi * 16 + lo == b);
      j += 3;
    } else {
      FUZZ_CHECK(out[j] == c);
      ++j;
    }
  }
  FUZZ_CHECK(j == out.size());
  FUZZ_CHECK(out.size() == bytes.size() + 2 * escaped);
  for (const char c : out) {
    const auto b = static_cast<uint8_t>(c);
    FUZZ_CHECK(b >= 0x21 && b <= 0x7F);
  }
}

// Decodes well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF) back to UTF-16; false on anything else.
bool Utf8ToUtf16(const std::string& in, std::u16string& out) {
  out.clear();
  for (size_t i = 0; i < in.size();) {
    const auto b0 = static_cast<uint8_t>(in[i]);
    uint32_t cp;
    size_t n;
    if (b0 < 0x80) {
      cp = b0;
      n = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      cp = b0 & 0x1F;
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      cp = b0 & 0x0F;
      n = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      cp = b0 & 0x07;
      n = 4;
    } else {
      return false;
    }
    if (i + n > in.size()) {
      return false;
    }
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<uint8_t>(in[i + k]);
      if ((b & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return true;
}

// Every unpaired surrogate replaced by U+FFFD.
std::u16string WithUnpairedReplaced(const std::u16string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      out.push_back(c);
      out.push_back(text[++i]);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  CheckEncoding(bytes, UrlReservedChars, UrlEncode(bytes));

  // The first 32 bytes as the set, the rest as the text.
  if (size >= 32) {
    TByteSet set;
    for (size_t i = 0; i < 32; ++i) {
      set[i] = data[i];
    }
    const std::string_view rest = bytes.substr(32);
    CheckEncoding(rest, set, PercentEncode(rest, set));
  }

  // The ext_info path: UTF-16 to UTF-8, then URL-encoded.
  const std::u16string text = fuzz::BytesToUtf16(data, size);
  const std::string utf8 = Utf16ToUtf8(text);
  std::u16string back;
  FUZZ_CHECK(Utf8ToUtf16(utf8, back));
  FUZZ_CHECK(back == WithUnpairedReplaced(text));
  CheckEncoding(utf8, UrlReservedChars, UrlEncode(utf8));
  return 0;
}
