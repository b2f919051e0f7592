/*
 * Exercises the pool of per-slot heaps against a fake heap API that records which heap owns each
 * block. The tests follow blocks through allocation, resizing and freeing, and use the fake's
 * failure switches to reach the out-of-memory and fallback paths. An empty owner map at the end of
 * a test means that the heap API got back each block it gave out.
 */
#include "support/private_heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <vector>

namespace tarnwick {
namespace {

// Heaps are numbered tokens; blocks come from malloc so that ASan checks
// that every block is given back to the heap it came from.
class FakeHeapApi final : public HeapApi {
 public:
  bool create_fails = false;
  bool alloc_fails = false;
  int created = 0;
  std::vector<void*> low_fragmentation;
  std::map<void*, void*> owner;  // block -> heap

  void* Create() override {
    if (create_fails) {
      return nullptr;
    }
    // Tokens run 0x1000, 0x2000 and so on: distinct, non-null and never dereferenced.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 * ++created));
  }
  void EnableLowFragmentation(void* heap) override { low_fragmentation.push_back(heap); }
  void* Alloc(void* heap, size_t bytes) override {
    if (alloc_fails) {
      return nullptr;
    }
    void* block = std::malloc(bytes);
    owner[block] = heap;
    return block;
  }
  void* ReAlloc(void* heap, void* block, size_t bytes) override {
    // An unknown block makes at() throw, and a block from another heap fails the comparison.
    EXPECT_EQ(owner.at(block), heap);
    if (alloc_fails) {
      return nullptr;
    }
    // The old address must leave the map before realloc, which may move the block and free that
    // address. A simulated failure returns earlier, so the record of the still valid block
    // survives.
    owner.erase(block);
    void* resized = std::realloc(block, bytes);
    owner[resized] = heap;
    return resized;
  }
  void Free(void* heap, void* block) override {
    EXPECT_EQ(owner.at(block), heap);
    owner.erase(block);
    std::free(block);
  }
};

TEST(PrivateHeapPoolTest, CreatesOneLowFragmentationHeapPerSlotOnFirstUse) {
  FakeHeapApi api;
  PrivateHeapPool pool(api);
  EXPECT_EQ(pool.Heap(0), nullptr);

  void* a = pool.Allocate(0, 16);
  void* b = pool.Allocate(128, 16);  // the same slot, masked
  void* c = pool.Allocate(5, 16);
  // Three allocations need only two heaps, since slots 0 and 128 share one.
  EXPECT_EQ(api.created, 2);
  ASSERT_NE(pool.Heap(0), nullptr);
  EXPECT_EQ(api.low_fragmentation, (std::vector<void*>{pool.Heap(0), pool.Heap(5)}));
  EXPECT_EQ(api.owner.at(a), pool.Heap(0));
  EXPECT_EQ(api.owner.at(b), pool.Heap(0));
  EXPECT_EQ(api.owner.at(c), pool.Heap(5));

  pool.Reallocate(0, a, 4096);
  // Reallocate updates the caller's pointer, so this looks up the block's new address.
  EXPECT_EQ(api.owner.at(a), pool.Heap(0));
  pool.Free(0, a);
  pool.Free(0, b);
  pool.Free(5, c);
  // Freeing null must not reach the heap API, where the ownership lookup would throw.
  pool.Free(5, nullptr);
  EXPECT_TRUE(api.owner.empty());
}

TEST(PrivateHeapPoolTest, SizesOfZeroOrLess) {
  FakeHeapApi api;
  PrivateHeapPool pool(api);
  EXPECT_EQ(pool.Allocate(0, 0), nullptr);
  EXPECT_EQ(pool.Allocate(0, -4), nullptr);
  // Sizes without a block must not create the slot's heap either.
  EXPECT_EQ(api.created, 0);

  void* block = nullptr;
  pool.Reallocate(0, block, 32);  // null block: allocates
  ASSERT_NE(block, nullptr);
  pool.Reallocate(0, block, 0);  // frees
  EXPECT_EQ(block, nullptr);
  EXPECT_TRUE(api.owner.empty());
}

TEST(PrivateHeapPoolTest, FailuresRaiseOutOfMemoryAndKeepTheBlock) {
  FakeHeapApi api;
  PrivateHeapPool pool(api);
  void* block = pool.Allocate(0, 8);
  // Slot 0 already has its heap, so the failure comes from the allocation and not from creating a
  // heap.
  api.alloc_fails = true;
  try {
    pool.Allocate(0, 8);
    ADD_FAILURE() << "no exception";
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(), "Out of memory");
  }
  void* kept = block;
  EXPECT_THROW(pool.Reallocate(0, block, 64), EOutOfMemory);
  // A failed resize leaves the pointer and its block as they were, so the caller can still free
  // it.
  EXPECT_EQ(block, kept);
  api.alloc_fails = false;
  pool.Free(0, block);
}

TEST(PrivateHeapPoolTest, FallsBackToTheGeneralAllocatorForGood) {
  FakeHeapApi api;
  api.create_fails = true;
  PrivateHeapPool pool(api);
  void* block = pool.Allocate(3, 10);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(pool.UsesFallback(3));
  EXPECT_EQ(pool.Heap(3), nullptr);
  pool.Reallocate(3, block, 100000);
  // Writing the last byte lets ASan catch a block that was resized too small.
  static_cast<char*>(block)[99999] = 1;
  pool.Free(3, block);  // ASan checks this goes back to malloc's heap
  // Creation would work again, but the slot must stay on the fallback: blocks handed out earlier
  // came from there and have to be freed there.
  api.create_fails = false;
  void* again = pool.Allocate(3, 10);
  EXPECT_EQ(pool.Heap(3), nullptr);
  pool.Free(3, again);
  EXPECT_TRUE(api.owner.empty());
}

TEST(PrivateHeapPoolTest, FreeingIntoAnUnusedSlotIsAnInvalidPointer) {
  FakeHeapApi api;
  PrivateHeapPool pool(api);
  int not_from_the_pool = 0;
  try {
    // Slot 7 has neither a heap nor the fallback, so no block can belong to it.
    pool.Free(7, &not_from_the_pool);
    ADD_FAILURE() << "no exception";
  } catch (const EInvalidPointer& e) {
    EXPECT_STREQ(e.what(), "Invalid pointer operation");
  }
}

}  // namespace
}  // namespace tarnwick
