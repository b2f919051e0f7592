// LeanRuntimeCheck.exe: exercises the launcher's trimmed run-time
// (launcher/runtime/lean_runtime_win.cpp) where the launcher itself rarely
// goes: library throws caught with catch (...), the module exceptions,
// function-local statics initialised by racing threads, and exceptions thrown
// and caught on several threads at once. Exits 0 when all hold; prints the
// first failure. Registered with ctest (it is not part of the benchmark).
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "support/memory_stream.h"
#include "support/private_heap.h"

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++g_failures;
  }
}

template <typename F>
bool Throws(F f) {
  try {
    f();
  } catch (...) {
    return true;
  }
  return false;
}

// Volatile sizes keep the compiler from seeing the failures coming.
volatile size_t g_huge = static_cast<size_t>(-1) / 4;
volatile size_t g_position = 10;

void LibraryThrows() {
  std::u16string text = u"abc";
  Check(Throws([&] { (void)text.at(g_position); }), "string::at out of range");
  Check(Throws([&] { (void)text.substr(g_position); }), "substr out of range");
  Check(Throws([&] {
          std::vector<int> v;
          v.reserve(g_huge);
        }),
        "vector length error");
  Check(Throws([&] {
          std::string s;
          s.reserve(g_huge);
        }),
        "string length error");
  try {
    (void)text.at(g_position);
  } catch (const std::exception& e) {
    Check(e.what() != nullptr && std::strlen(e.what()) > 0, "library error has a message");
  }
  try {
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  } catch (...) {
    Check(false, "bad_alloc keeps its type");
  }
}

void ModuleExceptions() {
  try {
    throw tarnwick::EWriteError("Stream write error");
  } catch (const tarnwick::EStreamError& e) {
    Check(std::strcmp(e.what(), "Stream write error") == 0, "EWriteError message");
  }
  try {
    throw tarnwick::EInvalidPointer();
  } catch (const std::exception& e) {
    Check(std::strcmp(e.what(), "Invalid pointer operation") == 0, "EInvalidPointer message");
  }
  // An exception thrown while another is being handled.
  try {
    try {
      throw tarnwick::EStreamError("inner");
    } catch (const tarnwick::EStreamError&) {
      throw tarnwick::EStreamError("outer");
    }
  } catch (const tarnwick::EStreamError& e) {
    Check(std::strcmp(e.what(), "outer") == 0, "exception thrown from a handler");
  }
}

// --- threads ----------------------------------------------------------------

LONG g_constructions = 0;

struct Slow {
  Slow() {
    InterlockedIncrement(&g_constructions);
    Sleep(50);  // the other threads arrive while this one initialises
  }
  int value = 42;
};

int Inner() {
  static const int inner = 7;
  return inner;
}

Slow& SharedStatic() {
  static Slow slow;  // guarded; Inner()'s static is initialised inside
  static const int nested = Inner() + slow.value;
  return nested == 49 ? slow : *static_cast<Slow*>(nullptr);
}

HANDLE g_start = nullptr;
LONG g_thread_errors = 0;

DWORD WINAPI Worker(void* parameter) {
  WaitForSingleObject(g_start, INFINITE);
  if (SharedStatic().value != 42) {
    InterlockedIncrement(&g_thread_errors);
  }
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
  for (int i = 0; i < 2000; ++i) {
    try {
      if (i % 2 == 0) {
        throw tarnwick::EStreamError(std::to_string(id * 100000 + i));
      }
      std::u16string text = u"x";
      (void)text.at(g_position);
      InterlockedIncrement(&g_thread_errors);  // not reached
    } catch (const tarnwick::EStreamError& e) {
      if (std::to_string(id * 100000 + i) != e.what()) {
        InterlockedIncrement(&g_thread_errors);
      }
    } catch (...) {
      if (i % 2 == 0) {
        InterlockedIncrement(&g_thread_errors);
      }
    }
  }
  return 0;
}

void Threads() {
  g_start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE threads[4];
  for (int i = 0; i < 4; ++i) {
    threads[i] = CreateThread(nullptr, 0, Worker, reinterpret_cast<void*>(intptr_t{i}), 0, nullptr);
  }
  SetEvent(g_start);
  WaitForMultipleObjects(4, threads, TRUE, INFINITE);
  for (HANDLE thread : threads) {
    CloseHandle(thread);
  }
  CloseHandle(g_start);
  Check(g_constructions == 1, "a function-local static is constructed once");
  Check(g_thread_errors == 0, "exceptions on several threads at once");
}

// Runs `program` (a file beside this one) with `arguments`; true when it
// ended within 20 s with exit code 3. A message box would keep it waiting.
bool EndsSilentlyWithCode3(const wchar_t* program, const wchar_t* arguments, const char* what) {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    Check(false, what);
    return false;
  }
  std::wstring path = self;
  if (program != nullptr) {
    path = path.substr(0, path.find_last_of(L'\\') + 1) + program;
  }
  std::wstring command = L"\"" + path + L"\" " + arguments;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    Check(false, what);
    return false;
  }
  CloseHandle(pi.hThread);
  const bool ended = WaitForSingleObject(pi.hProcess, 20000) == WAIT_OBJECT_0;
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (!ended) {
    TerminateProcess(pi.hProcess, 1);
  }
  CloseHandle(pi.hProcess);
  return ended && code == 3;
}

// An exception nobody catches, and abort() in a windowed program, end the
// process at once with exit code 3, without a message box. Wine's run-time
// shows no message box for abort() either way, so the settings that keep
// Windows' from doing so are checked as well.
void SilentEnds() {
  Check(_set_error_mode(_REPORT_ERRMODE) == _OUT_TO_STDERR,
        "run-time error messages go to standard error, not to a message box");
  const auto previous = std::signal(SIGABRT, SIG_DFL);
  Check(previous != SIG_DFL && previous != SIG_ERR, "SIGABRT has a handler");
  std::signal(SIGABRT, previous);
  Check(EndsSilentlyWithCode3(nullptr, L"uncaught", "start the uncaught-exception child"),
        "an uncaught exception ends the process silently with code 3");
  Check(EndsSilentlyWithCode3(L"LeanAbortChild.exe", L"", "start LeanAbortChild.exe"),
        "abort() in a windowed program ends it silently with code 3");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "uncaught") == 0) {
    throw std::bad_alloc();
  }
  LibraryThrows();
  ModuleExceptions();
  Threads();
  SilentEnds();
  std::printf(g_failures == 0 ? "lean run-time: all checks passed\n" : "lean run-time: %d failed\n",
              g_failures);
  return g_failures == 0 ? 0 : 1;
}
