// The text of one log line.
#include "common/log.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Compares FormatLogLine's result with exact expected text for a table of times, without touching
// a file.
TEST(LogLine, NumbersHaveNoLeadingZerosAndTheTextIsKeptAsGiven) {
  struct Case {
    TLogTime time;
    std::u16string text;
    std::u16string line;
  };
  // Fields are printed unpadded: a last field of 5 gives ".5", not ".005", so what follows the dot
  // isn't a decimal fraction.
  const Case cases[] = {
      {{2018, 6, 7, 9, 5, 3, 5}, u"hello", u"Message: 2018-6-7 9:5:3.5: hello"},
      {{2019, 1, 1, 0, 0, 0, 7}, u"", u"Message: 2019-1-1 0:0:0.7: "},
      {{2026, 12, 31, 23, 59, 59, 999},
       u"C:\\x y.exe  \u4E2D\r\n",
       u"Message: 2026-12-31 23:59:59.999: C:\\x y.exe  \u4E2D\r\n"},
      {{65535, 10, 20, 10, 10, 10, 100}, u"x", u"Message: 65535-10-20 10:10:10.100: x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(c.time, c.text), c.line);
  }
}

}  // namespace
}  // namespace tarnwick
