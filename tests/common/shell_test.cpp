#include "common/shell.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(MakeShellExecRequest, PassesEmptyParametersAndDirectoryAsNull) {
  const std::u16string verb = u"open", file = u"C:\\A\\a.exe", none;
  const ShellExecRequest r = MakeShellExecRequest(verb, file, none, none, 1);
  EXPECT_EQ(r.mask, 0x500u);
  EXPECT_EQ(r.verb, verb.c_str());
  EXPECT_EQ(r.file, file.c_str());
  EXPECT_EQ(r.parameters, nullptr);
  EXPECT_EQ(r.directory, nullptr);
  EXPECT_EQ(r.show_command, 1);
}

TEST(MakeShellExecRequest, PassesGivenTextAndEmptyVerbOrFileAsText) {
  const std::u16string empty, params = u"-x \"y\"", dir = u"C:\\W";
  const ShellExecRequest r = MakeShellExecRequest(empty, empty, params, dir, 0);
  ASSERT_NE(r.verb, nullptr);
  ASSERT_NE(r.file, nullptr);
  EXPECT_EQ(r.verb[0], u'\0');
  EXPECT_EQ(r.file[0], u'\0');
  EXPECT_EQ(r.parameters, params.c_str());
  EXPECT_EQ(r.directory, dir.c_str());
  EXPECT_EQ(r.show_command, 0);
}

TEST(ShellExecResult, DecidedByInstAppTheLastErrorAndTheCallsOwnResult) {
  struct Case {
    bool call_ok;
    uintptr_t inst_app;
    uint32_t last_error;
    uint32_t expected;
  } cases[] = {
      // hInstApp above 32: success, whatever the last error and the call said.
      {true, 33, 0, 0},
      {false, 42, 5, 0},
      // 32 or less with the last error set: the last error.
      {false, 2, 2, 2},
      {false, 2, 3, 3},
      {false, 32, 1155, 1155},
      {false, 0, 5, 5},
      {true, 0, 5, 5},
      // 32 or less without a last error: the call's own result decides. A
      // success leaves hInstApp unset without SEE_MASK_NOCLOSEPROCESS.
      {true, 0, 0, 0},
      {true, 31, 0, 0},
      // A failure is never read as success: hInstApp itself, or 8.
      {false, 31, 0, 31},
      {false, 2, 0, 2},
      {false, 0, 0, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellExecResult(c.call_ok, c.inst_app, c.last_error), c.expected)
        << c.call_ok << " / " << c.inst_app << " / " << c.last_error;
  }
}

}  // namespace
}  // namespace tarnwick
