/*
 * Starts either a registered child routine or the tests, depending on the command line.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "testlib/child.h"

namespace tarnwick::testing {

std::map<std::string, ChildRoutine>& ChildRoutines() {
  // Built on first use, so registrations during static initialization in other files find it
  // ready.
  static std::map<std::string, ChildRoutine> routines;
  return routines;
}

}  // namespace tarnwick::testing

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    auto& routines = tarnwick::testing::ChildRoutines();
    auto it = routines.find(argv[2]);
    if (it == routines.end()) {
      return 120;
    }
    return it->second(argc - 3, argv + 3);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
