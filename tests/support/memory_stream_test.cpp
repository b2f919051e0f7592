/*
 * Checks a growable in-memory stream through its public calls: how capacity follows size, where
 * the position goes, and which requests raise. The tests write known bytes and compare the size,
 * position, capacity and block address afterwards. The last three turn to the stream base class
 * and its exceptions, two of them using a small stream that takes only a few bytes per write.
 */
#include "support/memory_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

TEST(MemoryStreamTest, CapacityGrowsInSteps) {
  const struct {
    int32_t bytes;
    int32_t capacity;
  } cases[] = {{1, 8192}, {8192, 8192}, {8193, 16384}, {9000, 16384}};
  // Capacity rounds up to a multiple of 8192: exactly 8192 bytes stay in one step, while one byte
  // more needs two.
  for (const auto& c : cases) {
    TMemoryStream stream;
    const std::vector<uint8_t> data(c.bytes, 0x5A);
    EXPECT_EQ(stream.Write(data.data(), c.bytes), c.bytes);
    EXPECT_EQ(stream.Size(), c.bytes);
    EXPECT_EQ(stream.Position(), c.bytes);
    EXPECT_EQ(stream.Capacity(), c.capacity) << c.bytes;
    EXPECT_EQ(std::memcmp(stream.Memory(), data.data(), c.bytes), 0);
  }
}

TEST(MemoryStreamTest, SmallWritesAppendWithinOneBlock) {
  TMemoryStream stream;
  stream.WriteAll("abc", 3);
  void* block = stream.Memory();
  stream.WriteAll("de", 2);
  // Five bytes fit in the first 8192, so the second write must not move the block.
  EXPECT_EQ(stream.Memory(), block);
  EXPECT_EQ(std::string(static_cast<const char*>(stream.Memory()), 5), "abcde");
}

TEST(MemoryStreamTest, SetSizeToTheCurrentSizeFitsTheBlockExactly) {
  TMemoryStream stream;
  stream.WriteAll("xyz", 3);
  ASSERT_EQ(stream.Capacity(), 8192);
  // An explicit size drops the rounding that writes apply, even when the size itself does not
  // change.
  stream.SetSize(3);
  EXPECT_EQ(stream.Capacity(), 3);
  EXPECT_EQ(std::string(static_cast<const char*>(stream.Memory()), 3), "xyz");
  // Growing again rounds once more.
  stream.WriteAll("!", 1);
  // The 3-byte block is full, so the fourth byte forces growth from 3 to 8192.
  EXPECT_EQ(stream.Capacity(), 8192);
  EXPECT_EQ(stream.Size(), 4);
}

TEST(MemoryStreamTest, SetSizeZeroFreesTheBlockAndMovesThePosition) {
  TMemoryStream stream;
  stream.WriteAll("hello", 5);
  stream.SetSize(0);
  EXPECT_EQ(stream.Memory(), nullptr);
  EXPECT_EQ(stream.Capacity(), 0);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
}

TEST(MemoryStreamTest, SetSizeKeepsAPositionInsideTheNewSize) {
  TMemoryStream stream;
  stream.WriteAll("hello", 5);
  stream.Seek(2, soBeginning);
  // The position moves only when it would lie past the new size: 2 stays at size 4 and becomes 1
  // at size 1.
  stream.SetSize(4);
  EXPECT_EQ(stream.Position(), 2);
  stream.SetSize(1);
  EXPECT_EQ(stream.Position(), 1);
}

TEST(MemoryStreamTest, ReadStopsAtTheSize) {
  TMemoryStream stream;
  stream.WriteAll("hello", 5);
  char buffer[8] = {};
  stream.Seek(3, soBeginning);
  // From position 3 of 5 only two bytes are left, so a request for 8 returns 2.
  EXPECT_EQ(stream.Read(buffer, 8), 2);
  EXPECT_EQ(std::string(buffer, 2), "lo");
  EXPECT_EQ(stream.Position(), 5);

  // Seek does not clamp. A position past the end or below zero is accepted, and the read that
  // follows returns 0.
  stream.Seek(9, soBeginning);
  EXPECT_EQ(stream.Read(buffer, 8), 0);
  EXPECT_EQ(stream.Position(), 9);

  stream.Seek(-1, soBeginning);
  EXPECT_EQ(stream.Read(buffer, 8), 0);
  stream.Seek(0, soBeginning);
  EXPECT_EQ(stream.Read(buffer, -1), 0);
  EXPECT_EQ(stream.Position(), 0);
}

TEST(MemoryStreamTest, SeekOrigins) {
  TMemoryStream stream;
  stream.WriteAll("0123456789", 10);
  EXPECT_EQ(stream.Seek(4, soBeginning), 4);
  // The origins add up as 4 + 3 = 7 and 10 - 2 = 8. An unknown origin moves nothing and returns
  // the current position, here 8.
  EXPECT_EQ(stream.Seek(3, soCurrent), 7);
  EXPECT_EQ(stream.Seek(-2, soEnd), 8);
  EXPECT_EQ(stream.Seek(1, static_cast<TSeekOrigin>(7)), 8);
  // Only the low 32 bits of the offset count.
  EXPECT_EQ(stream.Seek((int64_t{1} << 32) + 5, soBeginning), 5);
  // The low 32 bits are taken as a signed number, so 0xFFFFFFFF becomes -1.
  EXPECT_EQ(stream.Seek(int64_t{0xFFFFFFFF}, soBeginning), -1);
}

TEST(MemoryStreamTest, WritePastTheEndExtendsAndKeepsTheBytesBetween) {
  TMemoryStream stream;
  stream.WriteAll("ab", 2);
  stream.Seek(6, soBeginning);
  EXPECT_EQ(stream.Write("z", 1), 1);
  // The write ends at 6 + 1 = 7. Bytes 2 to 5 were never written, so nothing is expected of their
  // contents.
  EXPECT_EQ(stream.Size(), 7);
  const auto* bytes = static_cast<const char*>(stream.Memory());
  EXPECT_EQ(bytes[0], 'a');
  EXPECT_EQ(bytes[6], 'z');
}

TEST(MemoryStreamTest, WriteIgnoresNegativePositionsAndCounts) {
  TMemoryStream stream;
  stream.Seek(-3, soBeginning);
  EXPECT_EQ(stream.Write("abc", 3), 0);
  stream.Seek(0, soBeginning);
  EXPECT_EQ(stream.Write("abc", -3), 0);
  EXPECT_EQ(stream.Write("abc", 0), 0);
  EXPECT_EQ(stream.Size(), 0);
  // Refused and empty writes must return before any growth, which the null block shows.
  EXPECT_EQ(stream.Memory(), nullptr);
}

TEST(MemoryStreamTest, GetSizeKeepsThePosition) {
  TMemoryStream stream;
  stream.WriteAll("hello", 5);
  stream.Seek(2, soBeginning);
  // The position is 2, not 5, so a size query that moved to the end without going back would show
  // up here.
  EXPECT_EQ(stream.GetSize(), 5);
  EXPECT_EQ(stream.Position(), 2);
}

TEST(MemoryStreamTest, ClearAndSaveToStream) {
  TMemoryStream source;
  source.WriteAll("payload", 7);
  TMemoryStream target;
  target.WriteAll(">", 1);
  // The source stands at its end after writing, yet all 7 bytes are copied. They land at the
  // target's own position, after the ">".
  source.SaveToStream(target);
  EXPECT_EQ(std::string(static_cast<const char*>(target.Memory()), target.Size()), ">payload");

  source.Clear();
  EXPECT_EQ(source.Memory(), nullptr);
  EXPECT_EQ(source.Size(), 0);
  EXPECT_EQ(source.Position(), 0);
  source.SaveToStream(target);  // nothing to write
  EXPECT_EQ(target.Size(), 8);
}

// Passes only if the action raises an EStreamError, or a class derived from it, with exactly this
// text.
void ExpectExpandError(const std::function<void()>& action) {
  try {
    action();
    ADD_FAILURE() << "no exception";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Out of memory while expanding memory stream");
  }
}

TEST(MemoryStreamTest, SizesBeyondTheFieldsRaiseAndKeepTheBlock) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  TMemoryStream stream;
  stream.WriteAll("keep", 4);
  void* block = stream.Memory();

  // One more than the largest int32_t no longer fits the 32-bit size and must be refused, not
  // wrapped to a negative value.
  ExpectExpandError([&] { stream.SetSize(int64_t{kMax} + 1); });
  ExpectExpandError([&] { stream.SetSize(-1); });
  ExpectExpandError([&] { stream.SetCapacity(kMax); });  // would round past the field
  ExpectExpandError([&] { stream.SetCapacity(-5); });
  // Seeking this far is allowed. The write then fails because its end, the maximum plus one,
  // overflows the size.
  stream.Seek(kMax, soBeginning);
  ExpectExpandError([&] { stream.Write("x", 1); });

  // After five refused requests the block, size, capacity and bytes must be what they were before
  // the first.
  EXPECT_EQ(stream.Memory(), block);
  EXPECT_EQ(stream.Size(), 4);
  EXPECT_EQ(stream.Capacity(), 8192);
  EXPECT_EQ(std::string(static_cast<const char*>(stream.Memory()), 4), "keep");
}

// A stream that takes at most `chunk` bytes per write, then nothing.
class TrickleStream final : public TStream {
 public:
  explicit TrickleStream(int32_t chunk, int32_t limit) : chunk_(chunk), limit_(limit) {}
  const char* ClassName() const override { return "TTrickleStream"; }
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    // The smallest of the request, the chunk and the room left. With chunk 2 and limit 3, five
    // bytes are taken as 2, then 1, then 0.
    int32_t n = std::min({count, chunk_, limit_ - static_cast<int32_t>(data.size())});
    data.append(static_cast<const char*>(buffer), n);
    return n;
  }
  std::string data;

 private:
  int32_t chunk_;
  int32_t limit_;
};

TEST(StreamTest, WriteAllRetriesShortWritesAndFailsWhenNothingIsTaken) {
  TrickleStream trickle(2, 100);
  // The five bytes go in as 2, 2 and 1, so WriteAll has to advance through the buffer after each
  // short write.
  trickle.WriteAll("abcde", 5);
  EXPECT_EQ(trickle.data, "abcde");

  TrickleStream full(2, 3);
  try {
    full.WriteAll("abcde", 5);
    ADD_FAILURE() << "no exception";
  } catch (const EWriteError& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }
  // The bytes taken before the failure stay in the stream; WriteAll does not undo them.
  EXPECT_EQ(full.data, "abc");
}

TEST(StreamTest, SeekOfTheBaseClassNamesTheClass) {
  TrickleStream stream(1, 1);
  try {
    stream.Seek(0, soBeginning);
    ADD_FAILURE() << "no exception";
  } catch (const EStreamError& e) {
    // The text carries what ClassName returns, not the C++ name of the class.
    EXPECT_STREQ(e.what(), "TTrickleStream.Seek not implemented");
  }
  // Get size goes through seek.
  EXPECT_THROW(stream.GetSize(), EStreamError);
  stream.SetSize(10);  // does nothing
}

TEST(StreamTest, ErrorClassesNest) {
  try {
    // Catching by a base class must work at each level: a write error is a filer error, and a
    // filer error is a stream error.
    throw EWriteError("Stream write error");
  } catch (const EFilerError& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }
  EXPECT_THROW(throw EFilerError("x"), EStreamError);
  EXPECT_THROW(throw EStreamError("x"), std::exception);
}

}  // namespace
}  // namespace tarnwick
