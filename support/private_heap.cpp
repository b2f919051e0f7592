/*
 * Hands out memory from numbered slots, each of which settles on an allocator at its first real
 * allocation: a private heap if one can be created, otherwise the C allocator. That choice is
 * kept, so a block must be resized and freed through the slot it came from. Allocation and
 * resizing report failure by throwing.
 */
#include "support/private_heap.h"

#include <cstdlib>

namespace tarnwick {

void PrivateHeapPool::CreateHeap(Slot& slot) {
  slot.heap = api_.Create();
  if (slot.heap != nullptr) {
    api_.EnableLowFragmentation(slot.heap);
  } else {
    // Remembering the failure stops later calls from trying again and mixing two allocators in one
    // slot.
    slot.fallback = true;
  }
}

void* PrivateHeapPool::Allocate(int slot_index, int32_t bytes) {
  if (bytes <= 0) {
    return nullptr;
  }
  // The mask keeps any index within the 128 slots: 130 maps to 2, and -1 to 127.
  Slot& slot = slots_[slot_index & 0x7F];
  if (slot.heap == nullptr && !slot.fallback) {
    CreateHeap(slot);
  }
  void* block = slot.heap != nullptr ? api_.Alloc(slot.heap, static_cast<size_t>(bytes))
                                     : std::malloc(static_cast<size_t>(bytes));
  if (block == nullptr) {
    throw EOutOfMemory();
  }
  return block;
}

void PrivateHeapPool::Reallocate(int slot_index, void*& block, int32_t new_size) {
  // A null block makes this a plain allocation, and a size of 0 or less makes it a free that nulls
  // the caller's pointer.
  if (block == nullptr) {
    block = Allocate(slot_index, new_size);
    return;
  }
  if (new_size <= 0) {
    Free(slot_index, block);
    block = nullptr;
    return;
  }
  Slot& slot = slots_[slot_index & 0x7F];
  if (slot.heap == nullptr && !slot.fallback) {
    CreateHeap(slot);
  }
  // The result is held apart from the caller's pointer, so a failure leaves that pointer on the
  // old, still valid block.
  void* resized = slot.heap != nullptr
                      ? api_.ReAlloc(slot.heap, block, static_cast<size_t>(new_size))
                      : std::realloc(block, static_cast<size_t>(new_size));
  if (resized == nullptr) {
    throw EOutOfMemory();
  }
  block = resized;
}

void PrivateHeapPool::Free(int slot_index, void* block) {
  if (block == nullptr) {
    return;
  }
  Slot& slot = slots_[slot_index & 0x7F];
  if (slot.heap != nullptr) {
    api_.Free(slot.heap, block);
  } else if (slot.fallback) {
    std::free(block);
  } else {
    throw EInvalidPointer();
  }
}

PrivateHeapPool& ProcessHeapPool() {
  // Built on the first call, so code running during static initialization can use it too.
  static PrivateHeapPool pool(SystemHeapApi());
  return pool;
}

#ifndef _WIN32
namespace {

// No private heaps here: every slot uses the general allocator.
class NoPrivateHeaps final : public HeapApi {
 public:
  // Returning null sends each slot to the fallback, so the pool does not reach the other methods.
  void* Create() override { return nullptr; }
  void EnableLowFragmentation(void*) override {}
  void* Alloc(void*, size_t) override { return nullptr; }
  void* ReAlloc(void*, void*, size_t) override { return nullptr; }
  void Free(void*, void*) override {}
};

}  // namespace

HeapApi& SystemHeapApi() {
  static NoPrivateHeaps api;
  return api;
}
#endif

}  // namespace tarnwick
