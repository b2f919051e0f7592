// BenchApp.exe: the stand-in application of the start-up benchmark. Its very
// first instruction reads the performance counter; it then hands the reading
// to the starter through a named shared block and a named event, and ends.
// It has no C run-time start-up of its own (entry point BenchAppEntry), so
// nothing runs in this process before the reading but the system loader.
#include <windows.h>

#include "bench/bench_shared.h"

extern "C" void WINAPI BenchAppEntry() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);

  HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, tarnwick::bench::kStampMapping);
  if (mapping != nullptr) {
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(LONGLONG));
    if (view != nullptr) {
      *static_cast<volatile LONGLONG*>(view) = now.QuadPart;
      UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
  }
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, tarnwick::bench::kStampEvent);
  if (event != nullptr) {
    SetEvent(event);
    CloseHandle(event);
  }
  ExitProcess(0);
}
