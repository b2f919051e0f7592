#pragma once
// Child routines for tests that need a process of their own: the test program
// is started again as "<program> --child NAME [args...]" and the routine
// registered under NAME runs instead of the tests; its result is the exit code.
//
//   TW_CHILD(write_and_exit) { ...; return 3; }
//
// Inside a routine, argc/argv are the words after NAME.
#include <map>
#include <string>

namespace tarnwick::testing {

using ChildRoutine = int (*)(int argc, char** argv);

std::map<std::string, ChildRoutine>& ChildRoutines();

struct ChildRegistration {
  ChildRegistration(const char* name, ChildRoutine routine) { ChildRoutines()[name] = routine; }
};

}  // namespace tarnwick::testing

#define TW_CHILD(name)                                                               \
  static int TwChild_##name(int argc, char** argv);                                  \
  static ::tarnwick::testing::ChildRegistration TwChildReg_##name(#name, TwChild_##name); \
  static int TwChild_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
