#include "stat/capture.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(BuildCaptureCommandLine, QuotesTheProgramOnlyWhenArgumentsFollow) {
  struct Case {
    std::u16string program;
    std::u16string arguments;
    std::u16string expected;
  } cases[] = {
      {u"wmic", u"csproduct get uuid", u"\"wmic\" csproduct get uuid"},
      {u"C:\\Windows\\System32\\wbem\\WMIC.exe", u"", u"C:\\Windows\\System32\\wbem\\WMIC.exe"},
      {u"C:\\Program Files\\x.exe", u"", u"C:\\Program Files\\x.exe"},
      {u"", u"prog.exe -a", u"prog.exe -a"},
      {u"", u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildCaptureCommandLine(c.program, c.arguments), c.expected);
  }
  EXPECT_EQ(BuildCaptureCommandLine(u"wmic", u"csproduct get uuid").size(), 25u);
}

}  // namespace
}  // namespace tarnwick
