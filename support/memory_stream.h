#pragma once
// Byte streams: the abstract TStream, TCustomMemoryStream over one memory
// block, and the growable TMemoryStream whose block lives in the private heap
// (slot kMemoryStreamHeapSlot of ProcessHeapPool()).
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace tarnwick {

// Derived from std::exception with the text kept here: std::runtime_error
// would bring the library's reference-counted string code into the exe.
class EStreamError : public std::exception {
 public:
  explicit EStreamError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class EFilerError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class EWriteError : public EFilerError {
 public:
  using EFilerError::EFilerError;
};

enum TSeekOrigin : int {
  soBeginning = 0,
  soCurrent = 1,
  soEnd = 2,
};

class TStream {
 public:
  virtual ~TStream() = default;

  // The class's name, as shown in stream error messages.
  virtual const char* ClassName() const { return "TStream"; }

  // Through seek; the position is left where it was.
  virtual int64_t GetSize();
  // Does nothing here.
  virtual void SetSize(int64_t new_size);
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Raises EStreamError "<ClassName>.Seek not implemented" here.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin);

  // Writes until all `count` bytes are taken; raises EWriteError
  // "Stream write error" when a write takes nothing.
  void WriteAll(const void* buffer, int32_t count);

 protected:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
};

class TCustomMemoryStream : public TStream {
 public:
  const char* ClassName() const override { return "TCustomMemoryStream"; }

  int32_t Read(void* buffer, int32_t count) override;
  // Only the low 32 bits of `offset` count; the position may go past the
  // end or below zero. An unknown origin leaves the position.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  virtual void SaveToStream(TStream& target);

  void* Memory() const { return memory_; }
  int32_t Size() const { return size_; }
  int32_t Position() const { return position_; }

 protected:
  TCustomMemoryStream() = default;

  void* memory_ = nullptr;
  int32_t size_ = 0;
  int32_t position_ = 0;
};

class TMemoryStream : public TCustomMemoryStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  const char* ClassName() const override { return "TMemoryStream"; }

  // Resizes the block (see SetCapacity); a position past the new end moves
  // to the end. Sizes beyond the 32-bit fields raise EStreamError.
  void SetSize(int64_t new_size) override;
  // Grows the size as needed; returns `count`, or 0 for a negative position
  // or count. A write whose end lies beyond the 32-bit fields raises
  // EStreamError.
  int32_t Write(const void* buffer, int32_t count) override;

  // Sets the block to `new_capacity` bytes, rounded up to a multiple of
  // 8192 unless it equals the size; 0 frees the block. The size is kept.
  void SetCapacity(int32_t new_capacity);
  // Frees the block; size and position become 0.
  void Clear();

  int32_t Capacity() const { return capacity_; }

 protected:
  // The block for `new_capacity`, which it may round up. Raises EStreamError
  // "Out of memory while expanding memory stream" and keeps the old block
  // when no block can be had.
  virtual void* Reallocate(int32_t& new_capacity);

 private:
  int32_t capacity_ = 0;
};

}  // namespace tarnwick
