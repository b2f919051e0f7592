#pragma once
// Command line, paths, name comparison and file test.
//
// The text rules (splitting, joining, argument parsing, forwarding) are
// portable; the queries that ask Windows live in cross_platform_win.cpp.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// --- Portable text rules -------------------------------------------------

// 1-based position of the last character of `text` found in `set`; 0 if none.
// U+0000 never matches.
size_t FindLastDelimiter(std::u16string_view set, std::u16string_view text);
// The path up to and including its last "\" or ":" (empty when it has none).
std::u16string GetFolderPart(std::u16string_view path);
// The part after the last "\" or ":" (the whole path when it has none).
std::u16string GetNamePart(std::u16string_view path);
// The text with "\" appended unless it already ends in one ("" gives "\").
std::u16string AddTrailingBackslash(std::u16string_view text);
// a + separator + b; just b when a is empty, just a when b is empty.
std::u16string JoinWithSeparator(std::u16string_view a,
                                 std::u16string_view b,
                                 std::u16string_view separator);
// An argument as the launcher forwards it: unchanged, unless it holds a
// character from U+0001 to U+0020; then enclosed in double quotes with any
// run of backslashes at its end doubled, so that the standard Windows parser
// (CommandLineToArgvW rules) gives back exactly this argument.
std::u16string QuoteArgForForwarding(std::u16string_view arg);
// Shortens the text to the characters before its first U+0000.
void TruncateAtNul(std::u16string& text);

// Command-line rules, over a NUL-terminated command line. Arguments are
// separated by runs of U+0001..U+0020 outside quoted runs; a double quote
// opens a quoted run that ends at the next double quote (or the end); quoted
// runs join their neighbours; a backslash is an ordinary character; a pair of
// double quotes standing alone is skipped.
//
// Reads the argument at `pos` and moves `pos` right after it (onto the
// separator or the terminating U+0000). Empty only at the end of the text.
std::u16string ParseNextArg(const char16_t*& pos);
// Number of non-empty arguments after the first word (the program name).
int32_t GetArgCountIn(const char16_t* command_line);
// Word n of the command line, counting the program name as 0; empty past the
// last argument and for a negative n. Reads from the start on every call.
std::u16string GetArgIn(const char16_t* command_line, int32_t n);

// A system query that writes text into `buffer` (of `size` code units) and
// returns a count: the length written when it fits, otherwise the size needed.
using TextQuery = uint32_t (*)(const void* context, char16_t* buffer, uint32_t size);
// Calls `query` with a buffer of `size`; if it asks for more, calls it once
// more with a buffer of the size asked. The text is cut at its first U+0000;
// empty when the second answer asks for more again.
std::u16string CallWithGrowingBuffer(TextQuery query, uint32_t size, const void* context);
// For queries that cut their text to the buffer and report the buffer's size
// when it did not fit (GetModuleFileNameW): doubles the buffer, from `size` up
// to `max_size`, until the text fits. Cut at its first U+0000.
std::u16string CallUntilFits(TextQuery query,
                             uint32_t size,
                             uint32_t max_size,
                             const void* context);

// --- Windows queries (cross_platform_win.cpp) -----------------------------

// Start-up step: records the executable's own full path in long form.
void InitOwnPath();
// Shut-down step: releases the recorded path.
void ReleaseOwnPath();
// The own path recorded at start-up.
const std::u16string& GetExeFileName();

// Number of arguments after the program name in the process command line.
int32_t GetArgCount();
// Argument n (n >= 1) of the process command line; n == 0 gives the module
// file name; anything else gives empty text.
std::u16string GetArg(int32_t n);

std::u16string GetModulePath(void* module);  // null: the program itself
std::u16string GetFullLongPath(const std::u16string& name);
std::u16string GetLongPath(const std::u16string& path);
std::u16string GetEnvVar(const std::u16string& name);  // empty when not set
// -1, 0, +1 ignoring case under the user's locale; -2 on failure.
int32_t CompareTextUserLocale(const std::u16string& a, const std::u16string& b);
// True only for an existing file that is not a folder.
bool IsExistingFile(const std::u16string& path);

}  // namespace tarnwick
