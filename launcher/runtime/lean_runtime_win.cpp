// Linked into the launcher executables only (never into the module libraries
// or the tests), when the compiler is one this file was checked against
// (cmake/LeanRuntime.cmake): small stand-ins for pieces of the static C++
// runtime that would otherwise bring far more code than this program uses.
//
// - The default terminate handler prints the uncaught exception's demangled
//   type name to stderr, which pulls in the demangler and the printf family.
//   This program has no console, so ending the process silently is all it
//   can do.
// - libstdc++'s std::__throw_* helpers live in one object whose formatted
//   variant needs a printf-style formatter and whose exception types carry
//   reference-counted strings. The launcher only ever catches with
//   catch (...), so the helpers here throw small types of their own with the
//   same message text; std::bad_alloc and the other "bad_" types stay real.
// - The posix thread layer that libstdc++ and libgcc call for the exception
//   machinery (once-only initialisation, the unwinder's and the exception
//   pool's mutexes, thread-local storage of the exception globals, the guard
//   of function-local statics) maps here directly onto Win32 primitives of
//   kernel32 instead of the full pthread library.
//
// Checking a compiler means: its libstdc++'s functexcept.o and vterminate.o
// define exactly the functions replaced here, the library members the
// launcher links call exactly the pthread functions defined here, and its
// mingw-w64 pthread.h has the same types and static initialisers.
//
// Each definition replaces one of a library object; if a new caller needed
// anything else from such an object, the link would fail with duplicate
// definitions rather than silently mixing the two. The build checks the
// linker map for such objects as well (cmake/CheckLeanRuntime.cmake).
#include <windows.h>

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <typeinfo>

namespace {

// The logic and runtime error families, reduced to their message.
class LibraryError final : public std::exception {
 public:
  explicit LibraryError(const char* message) noexcept : message_(message) {}
  const char* what() const noexcept override { return message_; }

 private:
  const char* message_;
};

}  // namespace

namespace __gnu_cxx {

// The C runtime's abort() may report "abnormal program termination" in a
// message box in a windowed program; end the process without a word instead,
// with the exit code abort() would give.
void __verbose_terminate_handler() {
  ::TerminateProcess(::GetCurrentProcess(), 3);
  std::_Exit(3);
}

}  // namespace __gnu_cxx

namespace std {

void __throw_bad_exception() {
  throw bad_exception();
}
void __throw_bad_alloc() {
  throw bad_alloc();
}
void __throw_bad_array_new_length() {
  throw bad_array_new_length();
}
void __throw_bad_cast() {
  throw bad_cast();
}
void __throw_bad_typeid() {
  throw bad_typeid();
}
void __throw_logic_error(const char* message) {
  throw LibraryError(message);
}
void __throw_domain_error(const char* message) {
  throw LibraryError(message);
}
void __throw_invalid_argument(const char* message) {
  throw LibraryError(message);
}
void __throw_length_error(const char* message) {
  throw LibraryError(message);
}
void __throw_out_of_range(const char* message) {
  throw LibraryError(message);
}
// The format's arguments (positions and sizes) are left out of the message.
void __throw_out_of_range_fmt(const char* format, ...) {
  throw LibraryError(format);
}
void __throw_runtime_error(const char* message) {
  throw LibraryError(message);
}
void __throw_range_error(const char* message) {
  throw LibraryError(message);
}
void __throw_overflow_error(const char* message) {
  throw LibraryError(message);
}
void __throw_underflow_error(const char* message) {
  throw LibraryError(message);
}

}  // namespace std

namespace {

static_assert(sizeof(pthread_once_t) == sizeof(LONG) && PTHREAD_ONCE_INIT == 0);
static_assert(sizeof(pthread_mutex_t) == sizeof(CRITICAL_SECTION*));
static_assert(sizeof(pthread_cond_t) == sizeof(CONDITION_VARIABLE));

// States of a pthread_once_t: not run (PTHREAD_ONCE_INIT), running, done.
// The type is a LONG on both bitnesses, too small for an INIT_ONCE on 64-bit
// Windows, so the state machine works on the LONG itself.
constexpr LONG kOnceNotRun = 0;
constexpr LONG kOnceRunning = 1;
constexpr LONG kOnceDone = 2;

// A mutex is a critical section on the process heap; pthread_mutex_t holds
// its address. Statically initialised mutexes hold one of the initialisers
// -1 (normal), -2 (error-checking) or -3 (recursive) until their first use,
// which creates the section. A critical section may be entered again by its
// owner, which the recursive kind needs and the other kinds leave undefined.
bool IsStaticInitializer(pthread_mutex_t value) {
  return value == PTHREAD_MUTEX_INITIALIZER || value == PTHREAD_ERRORCHECK_MUTEX_INITIALIZER ||
         value == PTHREAD_RECURSIVE_MUTEX_INITIALIZER;
}

CRITICAL_SECTION* NewSection() {
  auto* section =
      static_cast<CRITICAL_SECTION*>(HeapAlloc(GetProcessHeap(), 0, sizeof(CRITICAL_SECTION)));
  if (section != nullptr) {
    InitializeCriticalSection(section);
  }
  return section;
}

void DeleteSection(CRITICAL_SECTION* section) {
  DeleteCriticalSection(section);
  HeapFree(GetProcessHeap(), 0, section);
}

CRITICAL_SECTION* SectionOf(pthread_mutex_t* mutex) {
  const pthread_mutex_t value = *reinterpret_cast<volatile pthread_mutex_t*>(mutex);
  if (!IsStaticInitializer(value)) {
    return reinterpret_cast<CRITICAL_SECTION*>(value);
  }
  CRITICAL_SECTION* section = NewSection();
  if (section == nullptr) {
    return nullptr;
  }
  const auto previous = reinterpret_cast<pthread_mutex_t>(InterlockedCompareExchangePointer(
      reinterpret_cast<PVOID volatile*>(mutex), section, reinterpret_cast<PVOID>(value)));
  if (previous != value) {  // another thread created it first
    DeleteSection(section);
    return reinterpret_cast<CRITICAL_SECTION*>(previous);
  }
  return section;
}

// A condition variable lives in place; the static initialiser -1 becomes the
// empty state 0 on first use (a variable in use never holds -1: its non-zero
// states are flags over an aligned address).
CONDITION_VARIABLE* ConditionOf(pthread_cond_t* cond) {
  InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(cond), nullptr,
                                    reinterpret_cast<PVOID>(PTHREAD_COND_INITIALIZER));
  return reinterpret_cast<CONDITION_VARIABLE*>(cond);
}

}  // namespace

extern "C" {

// The first caller runs the routine; the others wait until it is done. The
// routines this program's run-time passes never throw, never end their
// thread and never wait for another thread's once.
int pthread_once(pthread_once_t* once, void (*routine)(void)) {
  auto* state = reinterpret_cast<volatile LONG*>(once);
  for (;;) {
    const LONG seen = InterlockedCompareExchange(state, kOnceRunning, kOnceNotRun);
    if (seen == kOnceNotRun) {
      routine();
      InterlockedExchange(state, kOnceDone);
      return 0;
    }
    if (seen == kOnceDone) {
      return 0;
    }
    SwitchToThread();
  }
}

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t*) {
  CRITICAL_SECTION* section = NewSection();
  if (section == nullptr) {
    return ENOMEM;
  }
  *mutex = reinterpret_cast<pthread_mutex_t>(section);
  return 0;
}
int pthread_mutex_destroy(pthread_mutex_t* mutex) {
  if (!IsStaticInitializer(*mutex) && *mutex != 0) {
    DeleteSection(reinterpret_cast<CRITICAL_SECTION*>(*mutex));
  }
  *mutex = PTHREAD_MUTEX_INITIALIZER;
  return 0;
}
int pthread_mutex_lock(pthread_mutex_t* mutex) {
  CRITICAL_SECTION* section = SectionOf(mutex);
  if (section == nullptr) {
    return ENOMEM;
  }
  EnterCriticalSection(section);
  return 0;
}
int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(*mutex));
  return 0;
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  return SleepConditionVariableCS(ConditionOf(cond), reinterpret_cast<CRITICAL_SECTION*>(*mutex),
                                  INFINITE)
             ? 0
             : EINVAL;
}
int pthread_cond_broadcast(pthread_cond_t* cond) {
  WakeAllConditionVariable(ConditionOf(cond));
  return 0;
}

// Thread-local slots. Their destructors would run when a thread other than
// the main one ends; this program runs its C++ code on the main thread only,
// whose end is the end of the process, so they are not recorded.
int pthread_key_create(pthread_key_t* key, void (*)(void*)) {
  const DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) {
    return EAGAIN;
  }
  *key = index;
  return 0;
}
void* pthread_getspecific(pthread_key_t key) {
  return TlsGetValue(key);
}
int pthread_setspecific(pthread_key_t key, const void* value) {
  return TlsSetValue(key, const_cast<void*>(value)) ? 0 : ENOMEM;
}

}  // extern "C"
