# Which C++ run-time the launcher executables link (Windows builds only).
#
# The trimmed run-time of launcher/runtime/lean_runtime_win.cpp stands in for
# members of libstdc++ and winpthread, whose split into members another
# compiler may change. It is used with the GCC major versions it was checked
# against (what checking means is written at the top of that file); any other
# compiler builds the launcher with the standard run-time and says so in one
# configure line. The product's catch clauses are checked either way, the
# launcher's linker map with the trimmed run-time, which it is about
# (cmake/CheckLeanRuntime.cmake).
#
# Sets TARNWICK_LEAN_RUNTIME (ON or OFF) and TARNWICK_LAUNCHER_RUNTIME_SOURCES,
# the run-time sources every launcher executable compiles in.
set(TARNWICK_LEAN_RUNTIME_GCC_MAJORS 12 14)

string(REGEX MATCH "^[0-9]+" tarnwick_gcc_major "${CMAKE_CXX_COMPILER_VERSION}")
set(TARNWICK_LAUNCHER_RUNTIME_SOURCES
    ${CMAKE_SOURCE_DIR}/launcher/runtime/quiet_abort_win.cpp)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND
   tarnwick_gcc_major IN_LIST TARNWICK_LEAN_RUNTIME_GCC_MAJORS)
  set(TARNWICK_LEAN_RUNTIME ON)
  list(APPEND TARNWICK_LAUNCHER_RUNTIME_SOURCES
       ${CMAKE_SOURCE_DIR}/launcher/runtime/lean_runtime_win.cpp)
else()
  set(TARNWICK_LEAN_RUNTIME OFF)
  if(TARNWICK_LEAN_RUNTIME_GCC_MAJORS)
    list(JOIN TARNWICK_LEAN_RUNTIME_GCC_MAJORS " and " checked)
    set(checked "GCC ${checked}")
  else()
    set(checked "no compiler")
  endif()
  message(NOTICE
          "Launcher: standard C++ run-time, because launcher/runtime/lean_runtime_win.cpp "
          "was checked against ${checked}, not ${CMAKE_CXX_COMPILER_ID} "
          "${CMAKE_CXX_COMPILER_VERSION}; Tarnwick.exe grows by about 200 KB, past its "
          "128 KiB bound (GCC 12: 306,688 bytes instead of 111,616; GCC 14: about 327,000 "
          "instead of 115,200)")
endif()
unset(tarnwick_gcc_major)
