/*
 * Maps the pool's heap interface onto the Win32 heap functions through one stateless object shared
 * by all callers.
 */
#include <windows.h>

#include "support/private_heap.h"

namespace tarnwick {
namespace {

class WinHeapApi final : public HeapApi {
 public:
  // A maximum size of 0 makes the heap growable, and without option flags Windows serializes
  // access to it.
  void* Create() override { return ::HeapCreate(0, 0, 0); }
  void EnableLowFragmentation(void* heap) override {
    // The setting is passed by address; its result is ignored because the heap works without it.
    ULONG low_fragmentation = 2;
    ::HeapSetInformation(heap, HeapCompatibilityInformation, &low_fragmentation,
                         sizeof(low_fragmentation));
  }
  void* Alloc(void* heap, size_t bytes) override { return ::HeapAlloc(heap, 0, bytes); }
  void* ReAlloc(void* heap, void* block, size_t bytes) override {
    return ::HeapReAlloc(heap, 0, block, bytes);
  }
  void Free(void* heap, void* block) override { ::HeapFree(heap, 0, block); }
};

}  // namespace

HeapApi& SystemHeapApi() {
  static WinHeapApi api;
  return api;
}

}  // namespace tarnwick
