// Text rules of the path and command-line module.
#include "support/cross_platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using namespace std::string_literals;

// Makes failure messages readable and separators visible. The number is the decimal value of one
// UTF-16 unit, so U+00E9 prints as <U+233> and a character outside the basic plane prints as two
// such marks.
std::string Printable(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "<U+" + std::to_string(c) + ">";
    }
  }
  return out;
}

struct ArgCase {
  std::u16string tail;  // the command line after the program name
  std::vector<std::u16string> args;
};

class CommandLineTest : public ::testing::TestWithParam<ArgCase> {};

TEST_P(CommandLineTest, CountAndArgumentsFollowTheParsingRules) {
  const ArgCase& c = GetParam();
  // The program name is quoted and holds a space, so each case also proves that its quotes are
  // honoured before the tail is parsed.
  const std::u16string line = u"\"C:\\Program Files\\app.exe\" " + c.tail;
  SCOPED_TRACE(Printable(c.tail));
  // A wrong count ends the case here, since comparing the arguments one by one would then only
  // repeat the failure.
  ASSERT_EQ(GetArgCountIn(line.c_str()), static_cast<int32_t>(c.args.size()));
  for (size_t i = 0; i < c.args.size(); ++i) {
    // Index 0 is the program name, so the first argument after it has index 1.
    EXPECT_EQ(Printable(GetArgIn(line.c_str(), static_cast<int32_t>(i + 1))), Printable(c.args[i]))
        << "argument " << i + 1;
  }
  // An index outside the line, past the end or negative, gives an empty string. As empty arguments
  // are never counted, an empty result cannot be confused with a real one.
  EXPECT_EQ(GetArgIn(line.c_str(), static_cast<int32_t>(c.args.size() + 1)), u"");
  EXPECT_EQ(GetArgIn(line.c_str(), static_cast<int32_t>(c.args.size() + 7)), u"");
  EXPECT_EQ(GetArgIn(line.c_str(), -1), u"");
  EXPECT_EQ(GetArgIn(line.c_str(), INT32_MIN), u"");
  EXPECT_EQ(GetArgIn(line.c_str(), 0), u"C:\\Program Files\\app.exe");
}

// Quotes switch separator handling off and on and are removed, even in the middle of a word. A
// backslash is an ordinary character and does not escape a quote: in a\"b c" d the quote still
// opens, giving a\b c and d. Quoted text that is empty yields no argument. Units up to 0x20
// separate, but U+00A0 does not. Literals are split after \x01 and \x1F because a following e or f
// would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Table,
    CommandLineTest,
    ::testing::Values(ArgCase{u"", {}},
                      ArgCase{u"   \t ", {}},
                      ArgCase{u"a b", {u"a", u"b"}},
                      ArgCase{u"a  \t\t  b   ", {u"a", u"b"}},
                      ArgCase{u"\"b c\"", {u"b c"}},
                      ArgCase{u"x\"y z\"w", {u"xy zw"}},
                      ArgCase{u"\"C:\\dir\\\" next", {u"C:\\dir\\", u"next"}},
                      ArgCase{u"a\\\"b c\" d", {u"a\\b c", u"d"}},
                      ArgCase{u"a \"\" b", {u"a", u"b"}},
                      ArgCase{u"\"\" \"\"\"\" a", {u"a"}},
                      ArgCase{u"\"\"", {}},
                      ArgCase{u"\"\"x y\"\"", {u"x", u"y"}},
                      ArgCase{u"a\"\"b", {u"ab"}},
                      ArgCase{u"\"a b", {u"a b"}},
                      ArgCase{u"a \"", {u"a"}},
                      ArgCase{u"a\tb\nc\rd\x01"
                              u"e\x1F"
                              u"f",
                              {u"a", u"b", u"c", u"d", u"e", u"f"}},
                      ArgCase{u"\"a\tb\x01 c\"", {u"a\tb\x01 c"}},
                      ArgCase{u"\u00E9t\u00E9 \u4E2D\u6587 \U0001F600 a\u00A0b \uFFFF",
                              {u"\u00E9t\u00E9", u"\u4E2D\u6587", u"\U0001F600", u"a\u00A0b",
                               u"\uFFFF"}},
                      ArgCase{u"/x:1 -y=\"2 3\"", {u"/x:1", u"-y=2 3"}}));

// The name ends at the first separator outside quotes, so "my app"x.exe is one name and only a is
// counted.
TEST(CommandLine, ProgramNameIsDroppedWhateverItHolds) {
  EXPECT_EQ(GetArgCountIn(u""), 0);
  EXPECT_EQ(GetArgIn(u"", 1), u"");
  EXPECT_EQ(GetArgCountIn(u"app.exe"), 0);
  EXPECT_EQ(GetArgCountIn(u"\"my app\"x.exe a"), 1);
  EXPECT_EQ(GetArgIn(u"\"my app\"x.exe a", 1), u"a");
  // A quote opened in the program name runs to the end of the line.
  EXPECT_EQ(GetArgCountIn(u"\"unclosed a b"), 0);
}

// The position is passed by reference and moves along the line. The first argument covers offsets
// 2 to 8, quotes included, which leaves it on the space at offset 9; the next call skips the
// leading separators itself. At the terminator it stays put, so further calls are harmless and
// return empty text.
TEST(CommandLine, ParseNextArgStopsOnTheSeparatorAfterTheArgument) {
  const std::u16string line = u"  ab\"c d\"  e";
  const char16_t* pos = line.c_str();
  EXPECT_EQ(ParseNextArg(pos), u"abc d");
  EXPECT_EQ(pos, line.c_str() + 9);
  EXPECT_EQ(ParseNextArg(pos), u"e");
  EXPECT_EQ(*pos, u'\0');
  EXPECT_EQ(ParseNextArg(pos), u"");
  EXPECT_EQ(*pos, u'\0');
}

TEST(Paths, FolderAndNamePartsSplitAtTheLastDelimiter) {
  struct Case {
    std::u16string path, folder, name;
  };
  // Only the backslash and the colon split a path; a forward slash is part of the name. The
  // delimiter stays with the folder, so folder and name joined give the path back.
  const Case cases[] = {
      {u"C:\\dir\\app.exe", u"C:\\dir\\", u"app.exe"},
      {u"C:app.exe", u"C:", u"app.exe"},
      {u"app.exe", u"", u"app.exe"},
      {u"C:\\", u"C:\\", u""},
      {u"C:\\dir/sub/app.exe", u"C:\\", u"dir/sub/app.exe"},
      {u"\\\\server\\share\\file:stream", u"\\\\server\\share\\file:", u"stream"},
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.path));
    EXPECT_EQ(GetFolderPart(c.path), c.folder);
    EXPECT_EQ(GetNamePart(c.path), c.name);
  }
}

// The result is a one-based position and 0 means not found: in C:\a\b the last backslash is the
// fifth character. A NUL in the delimiter set is ignored, so the search in the fourth line passes
// over the NUL and stops at x, position 2. The s suffix is needed to keep those NULs in the
// strings.
TEST(Paths, FindLastDelimiterCountsFromOneAndNeverMatchesNul) {
  EXPECT_EQ(FindLastDelimiter(u"\\:", u"C:\\a\\b"), 5u);
  EXPECT_EQ(FindLastDelimiter(u"\\:", u"abc"), 0u);
  EXPECT_EQ(FindLastDelimiter(u"\\:", u""), 0u);
  EXPECT_EQ(FindLastDelimiter(u"\0x"s, u"ax\0b"s), 2u);
  EXPECT_EQ(FindLastDelimiter(u"\0"s, u"a\0b"s), 0u);
}

TEST(Paths, AddTrailingBackslash) {
  EXPECT_EQ(AddTrailingBackslash(u"C:\\dir"), u"C:\\dir\\");
  EXPECT_EQ(AddTrailingBackslash(u"C:\\dir\\"), u"C:\\dir\\");
  // An empty path is not a special case: it becomes a lone backslash, which Windows takes as the
  // root of the current drive.
  EXPECT_EQ(AddTrailingBackslash(u""), u"\\");
  EXPECT_EQ(AddTrailingBackslash(u"C:/dir/"), u"C:/dir/\\");
}

// The separator appears only between two non-empty parts, and the parts are neither trimmed nor
// quoted.
TEST(Text, JoinWithSeparator) {
  EXPECT_EQ(JoinWithSeparator(u"", u"b", u" "), u"b");
  EXPECT_EQ(JoinWithSeparator(u"a", u"", u" "), u"a");
  EXPECT_EQ(JoinWithSeparator(u"", u"", u" "), u"");
  EXPECT_EQ(JoinWithSeparator(u"a", u"b", u" "), u"a b");
  EXPECT_EQ(JoinWithSeparator(u" a ", u"\"b\"", u", "), u" a , \"b\"");
}

TEST(Text, TruncateAtNul) {
  std::u16string s = u"ab\0cd"s;
  TruncateAtNul(s);
  EXPECT_EQ(s, u"ab");
  s = u"abc";
  TruncateAtNul(s);
  EXPECT_EQ(s, u"abc");
}

TEST(Forwarding, QuotesOnlyArgumentsWithSeparatorsAndDoublesTheirTrailingBackslashes) {
  struct Case {
    std::u16string arg, forwarded;
  };
  // Backslashes are doubled only where they would touch the added closing quote, because the usual
  // Windows C runtime rules read a backslash before a quote as an escape. Those inside the text,
  // as in \\srv\a b\c, stay single, and so does a trailing one when no quotes are added. An empty
  // argument is forwarded as nothing, not as a pair of quotes.
  const Case cases[] = {
      {u"", u""},
      {u"abc", u"abc"},
      {u"C:\\dir\\", u"C:\\dir\\"},
      {u"\u00E9\u00A0\u4E2D", u"\u00E9\u00A0\u4E2D"},
      {u"b c", u"\"b c\""},
      {u"a\tb", u"\"a\tb\""},
      {u"a\x01"
       u"b",
       u"\"a\x01"
       u"b\""},
      {u" ", u"\" \""},
      {u"C:\\my dir\\", u"\"C:\\my dir\\\\\""},
      {u"C:\\my dir\\\\", u"\"C:\\my dir\\\\\\\\\""},
      {u"\\\\srv\\a b\\c", u"\"\\\\srv\\a b\\c\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Printable(QuoteArgForForwarding(c.arg)), Printable(c.forwarded));
  }
}

// A text source that answers like GetEnvironmentVariableW: the length when
// the text fits with its terminator, else the size needed.
struct SizedSource {
  std::u16string text;
  int calls = 0;
  bool keeps_growing = false;  // asks for more on every call
  bool writes_part = false;    // ... after writing as much of its text as fits

  static uint32_t Query(const void* context, char16_t* buffer, uint32_t size) {
    // The callback type passes a const context, but the call counter has to change. The cast is
    // valid because the tests pass objects that are not const.
    auto* self = static_cast<SizedSource*>(const_cast<void*>(context));
    ++self->calls;
    const uint32_t needed = static_cast<uint32_t>(self->text.size()) + 1;
    if (self->keeps_growing) {
      // With size 0 the subtraction below would wrap around, and there would be no room for the
      // terminator either.
      if (self->writes_part && size > 0) {
        const size_t part = std::min<size_t>(self->text.size(), size - 1);
        std::copy(self->text.begin(), self->text.begin() + part, buffer);
        buffer[part] = 0;
      }
      return size + 100;
    }
    // The size asked for includes the terminator while the length returned on success does not, so
    // a result below size means the text fitted.
    if (size < needed) {
      return needed;
    }
    std::copy(self->text.begin(), self->text.end(), buffer);
    buffer[needed - 1] = 0;
    return needed - 1;
  }
};

TEST(GrowingBuffer, GrowsOnceToTheSizeAsked) {
  // The lengths sit around the first buffer of 1024: 1023 characters and the terminator just fit,
  // while 1024 need 1025 and cost a second call.
  for (size_t length : {0u, 5u, 1023u, 1024u, 5000u}) {
    SizedSource source{std::u16string(length, u'v')};
    EXPECT_EQ(CallWithGrowingBuffer(SizedSource::Query, 1024, &source), source.text);
    EXPECT_EQ(source.calls, length < 1024 ? 1 : 2) << length;
  }
}

TEST(GrowingBuffer, CutsAtNulAndNeverReadsPastTheBuffer) {
  SizedSource nul{u"ab\0cd"s};
  EXPECT_EQ(CallWithGrowingBuffer(SizedSource::Query, 260, &nul), u"ab");
  // The first call gets 4 and asks for 104, the second gets 104 and asks for 204. The helper then
  // gives up, so a source that keeps growing cannot loop forever.
  SizedSource greedy{u"", 0, true};
  EXPECT_EQ(CallWithGrowingBuffer(SizedSource::Query, 4, &greedy), u"");
  EXPECT_EQ(greedy.calls, 2);
  // A second answer that asks for more again gives nothing, not the part of
  // the text that was written.
  SizedSource partial{std::u16string(500, u'p'), 0, true, true};
  EXPECT_EQ(CallWithGrowingBuffer(SizedSource::Query, 4, &partial), u"");
  EXPECT_EQ(partial.calls, 2);
}

// A text source that answers like GetModuleFileNameW: the text cut to the
// buffer, and the buffer's size when it did not fit.
struct CuttingSource {
  std::u16string text;
  bool terminates_cut_text = true;  // Vista and later; XP does not
  int calls = 0;

  static uint32_t Query(const void* context, char16_t* buffer, uint32_t size) {
    auto* self = static_cast<CuttingSource*>(const_cast<void*>(context));
    ++self->calls;
    // Strictly less, because the terminator needs one unit as well: 259 characters fit in 260, but
    // 260 do not.
    if (self->text.size() < size) {
      std::copy(self->text.begin(), self->text.end(), buffer);
      buffer[self->text.size()] = 0;
      return static_cast<uint32_t>(self->text.size());
    }
    // Either the last unit is given up for the terminator or the whole buffer is filled without
    // one. Both return size, so a caller must judge by the return value and must not look for a
    // terminator.
    const uint32_t kept = self->terminates_cut_text ? size - 1 : size;
    std::copy(self->text.begin(), self->text.begin() + kept, buffer);
    if (self->terminates_cut_text) {
      buffer[kept] = 0;
    }
    return size;
  }
};

TEST(GrowingBuffer, ModulePathBufferDoublesUntilThePathFits) {
  struct Case {
    size_t length;
    int calls;
  };
  for (bool terminates : {true, false}) {
    // Buffers run 260, 520, 1040 and so on. A length of 1000 first fits in the third, and 32767
    // needs an eighth call because the seventh offers only 16640.
    for (Case c : {Case{10, 1}, Case{259, 1}, Case{260, 2}, Case{1000, 3}, Case{32767, 8}}) {
      CuttingSource source{std::u16string(c.length, u'p'), terminates};
      EXPECT_EQ(CallUntilFits(CuttingSource::Query, 260, 32768, &source), source.text) << c.length;
      EXPECT_EQ(source.calls, c.calls) << c.length;
    }
    // Longer than the limit of 32768 allows, so the result is empty and not a cut path that could
    // name another file.
    CuttingSource too_long{std::u16string(40000, u'p'), terminates};
    EXPECT_EQ(CallUntilFits(CuttingSource::Query, 260, 32768, &too_long), u"");
  }
}

}  // namespace
}  // namespace tarnwick
