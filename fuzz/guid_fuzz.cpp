// GUID text parsing over arbitrary UTF-16, with the format/parse round trip:
// a text that parses formats back to itself (digits in upper case), and any
// 16 bytes format to a text that parses back to them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_util.h"
#include "stat/machine_id.h"

namespace {

char16_t Upper(char16_t c) {
  return (c >= u'a' && c <= u'f') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool IsHex(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The text rule written out plainly, to compare the parser against.
bool ReferenceAccepts(const std::u16string& text) {
  if (text.size() != 38 || text[0] != u'{') {
    return false;
  }
  for (size_t i = 1; i <= 36; ++i) {
    const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen ? text[i] != u'-' : !IsHex(text[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;

  const std::u16string text = fuzz::BytesToUtf16(data, size);
  const std::optional<TGUID> parsed = ParseGuidText(text);
  FUZZ_CHECK(parsed.has_value() == ReferenceAccepts(text));
  if (parsed) {
    // Character 38 is not examined; the formatter always closes with "}".
    const std::u16string formatted = GuidToText(*parsed);
    FUZZ_CHECK(formatted.size() == 38 && formatted[37] == u'}');
    for (size_t i = 0; i < 37; ++i) {
      FUZZ_CHECK(formatted[i] == Upper(text[i]));
    }
    FUZZ_CHECK(ParseGuidText(formatted) == parsed);
  }

  // The machine GUID path wraps the registry text in braces first.
  (void)ParseGuidText(u"{" + text + u"}");

  if (size >= 16) {
    TGUID guid;
    std::memcpy(guid.bytes.data(), data, 16);
    const std::u16string formatted = GuidToText(guid);
    const std::optional<TGUID> back = ParseGuidText(formatted);
    FUZZ_CHECK(back.has_value() && *back == guid);
    uint64_t low = 0;
    uint64_t high = 0;
    for (int i = 7; i >= 0; --i) {
      low = (low << 8) | guid.bytes[i];
      high = (high << 8) | guid.bytes[8 + i];
    }
    FUZZ_CHECK(FoldGuid(guid) == (low ^ high));
    const std::u16string decimal = UInt64ToDecimal(low);
    const std::string expected = std::to_string(low);
    FUZZ_CHECK(decimal == std::u16string(expected.begin(), expected.end()));
  }
  return 0;
}
