/*
 * Runs the heap pool on the real Windows heap functions and checks the results with system queries
 * such as HeapSize and HeapValidate. Three tests use the process-wide pool, directly or through a
 * memory stream, and its heaps outlive each test. The policy test builds its own pool on a
 * recording API, so that it sees a heap being created.
 */
#include "support/private_heap.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "support/memory_stream.h"

namespace tarnwick {
namespace {

TEST(PrivateHeapWinTest, AllocatesResizesAndFreesInAPrivateLowFragmentationHeap) {
  PrivateHeapPool& pool = ProcessHeapPool();
  void* block = pool.Allocate(9, 100);
  ASSERT_NE(block, nullptr);
  const HANDLE heap = pool.Heap(9);
  ASSERT_NE(heap, nullptr);
  EXPECT_NE(heap, ::GetProcessHeap());
  EXPECT_FALSE(pool.UsesFallback(9));
  // HeapSize gives the size that was asked for, not a rounded one, so exact comparison works.
  EXPECT_EQ(::HeapSize(heap, 0, block), 100u);

  std::memset(block, 0x5A, 100);
  pool.Reallocate(9, block, 200000);
  ASSERT_TRUE(::HeapValidate(heap, 0, block));
  EXPECT_EQ(::HeapSize(heap, 0, block), 200000u);
  // Byte 99 is the last one of the old block, so it shows that growing copied the whole content.
  EXPECT_EQ(static_cast<unsigned char*>(block)[99], 0x5A);

  pool.Reallocate(9, block, 0);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(pool.Heap(9), heap);  // heaps stay
}

bool UnderWine() {
  // GetModuleHandleW adds no reference, so there is nothing to release. Wine's ntdll exports this
  // function and the one in Windows does not.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The system's heap calls, with a record of the heaps switched to the
// low-fragmentation policy.
class RecordingHeapApi final : public HeapApi {
 public:
  std::vector<void*> low_fragmentation;
  void* Create() override { return SystemHeapApi().Create(); }
  void EnableLowFragmentation(void* heap) override {
    low_fragmentation.push_back(heap);
    SystemHeapApi().EnableLowFragmentation(heap);
  }
  void* Alloc(void* heap, size_t bytes) override { return SystemHeapApi().Alloc(heap, bytes); }
  void* ReAlloc(void* heap, void* block, size_t bytes) override {
    return SystemHeapApi().ReAlloc(heap, block, bytes);
  }
  void Free(void* heap, void* block) override { SystemHeapApi().Free(heap, block); }
};

TEST(PrivateHeapWinTest, NewHeapsAskForTheLowFragmentationPolicy) {
  RecordingHeapApi api;
  // A new pool has no heap in slot 0 yet, so the first allocation has to create one and ask for
  // the policy.
  PrivateHeapPool pool(api);
  void* block = pool.Allocate(0, 64);
  const HANDLE heap = pool.Heap(0);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(api.low_fragmentation, std::vector<void*>{heap});

  ULONG compatibility = 0;
  ASSERT_TRUE(::HeapQueryInformation(heap, HeapCompatibilityInformation, &compatibility,
                                     sizeof(compatibility), nullptr));
  // Wine 8 accepts the request but always reports the standard heap.
  if (!UnderWine()) {
    // Windows reports 2 for a heap with the low-fragmentation policy on.
    EXPECT_EQ(compatibility, 2u);
  }
  pool.Free(0, block);
}

TEST(PrivateHeapWinTest, MemoryStreamBlocksLiveInSlotZero) {
  TMemoryStream stream;
  stream.WriteAll("firmware", 8);
  const HANDLE heap = ProcessHeapPool().Heap(kMemoryStreamHeapSlot);
  ASSERT_NE(heap, nullptr);
  // Eight bytes written take a whole 8192-byte step; SetSize then trims the block to exactly 8
  // within the same heap.
  EXPECT_EQ(::HeapSize(heap, 0, stream.Memory()), 8192u);
  stream.SetSize(8);
  EXPECT_EQ(::HeapSize(heap, 0, stream.Memory()), 8u);
  EXPECT_EQ(std::memcmp(stream.Memory(), "firmware", 8), 0);
}

TEST(PrivateHeapWinTest, ExhaustionRaisesOutOfMemory) {
  // More than a 32-bit process can have in one block; a 64-bit process gets
  // it, so there the largest request the 32-bit sizes allow must succeed.
  TMemoryStream stream;
  // 0x7FFF0000 is 64 KiB below 2 GiB and a multiple of 8192, so rounding up cannot push it past
  // the 32-bit field.
  if (sizeof(void*) == 4) {
    EXPECT_THROW(ProcessHeapPool().Allocate(10, 0x7FFF0000), EOutOfMemory);
    // The stream lets the pool's out-of-memory exception through instead of raising its own
    // EStreamError.
    EXPECT_THROW(stream.SetSize(0x7FFF0000), std::bad_alloc);
    EXPECT_EQ(stream.Memory(), nullptr);
  } else {
    stream.SetSize(0x7FFF0000);
    ASSERT_NE(stream.Memory(), nullptr);
    EXPECT_EQ(stream.Size(), 0x7FFF0000);
  }
}

}  // namespace
}  // namespace tarnwick
