/*
 * Implements a byte stream over one contiguous block that grows on demand. Reads, writes and seeks
 * share a 32-bit size and position, and only a write or a resize changes the block. Every change
 * of capacity goes through SetCapacity, which asks Reallocate for a block and stores the result
 * only once that has succeeded. The base stream builds its size query and its complete write on
 * the virtual Seek and Write.
 */
#include "support/memory_stream.h"

#include <cstring>
#include <limits>

#include "support/private_heap.h"

namespace tarnwick {

namespace {

constexpr int32_t kCapacityStep = 8192;
constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();

[[noreturn]] void RaiseExpandError() {
  throw EStreamError("Out of memory while expanding memory stream");
}

// 32-bit position arithmetic that wraps instead of overflowing.
int32_t Wrap32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

int64_t TStream::GetSize() {
  // The position must be noted before the seek to the end, which moves it, and is then put back.
  const int64_t position = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(position, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

int64_t TStream::Seek(int64_t, TSeekOrigin) {
  throw EStreamError(std::string(ClassName()) + ".Seek not implemented");
}

void TStream::WriteAll(const void* buffer, int32_t count) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  int32_t written = Write(bytes, count);
  while (written < count) {
    const int32_t n = Write(bytes + written, count - written);
    written += n;
    // Partial writes are retried from where they stopped; a retry that takes nothing would
    // otherwise loop forever.
    if (n < 1) {
      throw EWriteError("Stream write error");
    }
  }
}

int32_t TCustomMemoryStream::Read(void* buffer, int32_t count) {
  if (position_ < 0 || count < 0) {
    return 0;
  }
  // A position at or past the end gives zero or less here, which reads as end of data.
  int32_t n = size_ - position_;
  if (n <= 0) {
    return 0;
  }
  if (n > count) {
    n = count;
  }
  std::memcpy(buffer, static_cast<const uint8_t*>(memory_) + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int32_t low = Wrap32(offset);
  switch (origin) {
    case soBeginning:
      position_ = low;
      break;
    case soCurrent:
      position_ = Wrap32(int64_t{position_} + low);
      break;
    case soEnd:
      position_ = Wrap32(int64_t{size_} + low);
      break;
  }
  return position_;
}

void TCustomMemoryStream::SaveToStream(TStream& target) {
  if (size_ != 0) {
    target.WriteAll(memory_, size_);
  }
}

// Clear reaches the virtual Reallocate, but during destruction this class's version runs, not one
// from a derived class.
TMemoryStream::~TMemoryStream() {
  Clear();
}

void* TMemoryStream::Reallocate(int32_t& new_capacity) {
  // A negative capacity has no block.
  if (new_capacity < 0) {
    RaiseExpandError();
  }
  // The comparison is with the size before any change, so SetSize(100) on an empty stream gets
  // 8192 bytes, and repeating it trims the block to exactly 100.
  if (new_capacity > 0 && new_capacity != size_) {
    // Rounding up near the top of the range would overflow the field.
    if (new_capacity > kMaxSize - (kCapacityStep - 1)) {
      RaiseExpandError();
    }
    // Works because the step is a power of two: 10000 + 8191 = 18191, and clearing the low 13 bits
    // leaves 16384.
    new_capacity = (new_capacity + (kCapacityStep - 1)) & ~(kCapacityStep - 1);
  }
  if (capacity_ == new_capacity) {
    return memory_;
  }
  PrivateHeapPool& pool = ProcessHeapPool();
  if (new_capacity == 0) {
    pool.Free(kMemoryStreamHeapSlot, memory_);
    return nullptr;
  }
  void* block = memory_;
  if (capacity_ != 0) {
    pool.Reallocate(kMemoryStreamHeapSlot, block, new_capacity);
  } else {
    block = pool.Allocate(kMemoryStreamHeapSlot, new_capacity);
  }
  if (block == nullptr) {
    RaiseExpandError();
  }
  return block;
}

void TMemoryStream::SetCapacity(int32_t new_capacity) {
  // Reallocate may round its argument up, so the capacity stored below is the adjusted one. If it
  // throws, block and capacity both stay as they were.
  void* block = Reallocate(new_capacity);
  memory_ = block;
  capacity_ = new_capacity;
}

void TMemoryStream::SetSize(int64_t new_size) {
  if (new_size < 0 || new_size > kMaxSize) {
    RaiseExpandError();
  }
  const int64_t old_position = position_;
  SetCapacity(static_cast<int32_t>(new_size));
  size_ = static_cast<int32_t>(new_size);
  // Runs after the size is updated, since the seek uses it: position 500 with a new size of 100
  // becomes 100.
  if (old_position > new_size) {
    Seek(0, soEnd);
  }
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (position_ < 0 || count < 0) {
    return 0;
  }
  // The sum is taken in 64 bits so that it cannot overflow before the range check.
  const int64_t end = int64_t{position_} + count;
  if (end <= 0) {
    return 0;
  }
  if (end > kMaxSize) {
    RaiseExpandError();
  }
  if (end > size_) {
    // The end is above the size here, so the capacity is rounded up and later small writes often
    // fit without another reallocation.
    if (end > capacity_) {
      SetCapacity(static_cast<int32_t>(end));
    }
    size_ = static_cast<int32_t>(end);
  }
  if (count > 0) {
    std::memcpy(static_cast<uint8_t*>(memory_) + position_, buffer, static_cast<size_t>(count));
  }
  position_ = static_cast<int32_t>(end);
  return count;
}

void TMemoryStream::Clear() {
  SetCapacity(0);
  size_ = 0;
  position_ = 0;
}

}  // namespace tarnwick
