#pragma once
// A pool of private heaps, one per slot, created on first use with the
// low-fragmentation policy. Where no private heap can be created, a slot
// falls back to the general allocator for good.
#include <cstdint>
#include <exception>
#include <new>

namespace tarnwick {

// The run-time's out-of-memory error: what() is "Out of memory".
class EOutOfMemory : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "Out of memory"; }
};

// Freeing a block with no allocator behind it: "Invalid pointer operation".
// (A plain std::exception: std::runtime_error would bring the library's
// reference-counted string code into the exe.)
class EInvalidPointer : public std::exception {
 public:
  const char* what() const noexcept override { return "Invalid pointer operation"; }
};

// The system heap calls a pool makes.
class HeapApi {
 public:
  virtual ~HeapApi() = default;
  // A new growable heap, or null when none can be created.
  virtual void* Create() = 0;
  // Asks for the low-fragmentation policy; the answer is not needed.
  virtual void EnableLowFragmentation(void* heap) = 0;
  // Null on failure; a failed reallocation leaves the block as it was.
  virtual void* Alloc(void* heap, size_t bytes) = 0;
  virtual void* ReAlloc(void* heap, void* block, size_t bytes) = 0;
  virtual void Free(void* heap, void* block) = 0;
};

// The system's heap calls; off Windows, a platform without private heaps.
HeapApi& SystemHeapApi();

class PrivateHeapPool {
 public:
  static constexpr int kSlots = 128;

  explicit PrivateHeapPool(HeapApi& api) : api_(api) {}
  PrivateHeapPool(const PrivateHeapPool&) = delete;
  PrivateHeapPool& operator=(const PrivateHeapPool&) = delete;

  // Slot indexes are taken modulo kSlots. Sizes of 0 or less allocate
  // nothing. Failures raise EOutOfMemory; a failed reallocation keeps the
  // block.
  void* Allocate(int slot, int32_t bytes);
  void Reallocate(int slot, void*& block, int32_t new_size);
  // Raises EInvalidPointer for a block when the slot has neither a heap
  // nor the fallback.
  void Free(int slot, void* block);

  // The slot's heap (null before first use or after a fallback).
  void* Heap(int slot) const { return slots_[slot & 0x7F].heap; }
  bool UsesFallback(int slot) const { return slots_[slot & 0x7F].fallback; }

 private:
  struct Slot {
    void* heap = nullptr;
    bool fallback = false;
  };
  void CreateHeap(Slot& slot);

  HeapApi& api_;
  Slot slots_[kSlots];
};

// The process-wide pool over the system's heap calls. Its heaps are never
// destroyed.
PrivateHeapPool& ProcessHeapPool();

// Slot of ProcessHeapPool() that memory streams allocate from.
inline constexpr int kMemoryStreamHeapSlot = 0;

}  // namespace tarnwick
