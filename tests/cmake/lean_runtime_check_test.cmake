# The build's checks of the launcher's trimmed run-time
# (cmake/CheckLeanRuntime.cmake), run with "cmake -P" on small fixtures: a
# linker map that takes a replaced library member or a prebuilt string class
# fails and removes the exe, and a source that catches a library error type
# by name fails, naming the place; their harmless neighbours pass.
cmake_minimum_required(VERSION 3.25)
set(check ${CMAKE_CURRENT_LIST_DIR}/../../cmake/CheckLeanRuntime.cmake)
set(work ${CMAKE_CURRENT_BINARY_DIR}/lean_runtime_check_test)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
set(failures 0)

# expect(PASS|FAIL, what, text the error holds, cmake -D arguments...)
function(expect outcome what words)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} -P ${check} RESULT_VARIABLE result
                  ERROR_VARIABLE error OUTPUT_QUIET)
  string(REGEX REPLACE "[ \t\r\n]+" " " error "${error}")
  string(FIND "${error}" "${words}" found)
  if(outcome STREQUAL "PASS" AND NOT result EQUAL 0)
    message(NOTICE "FAIL: ${what} was rejected: ${error}")
    math(EXPR failures "${failures} + 1")
  elseif(outcome STREQUAL "FAIL" AND (result EQUAL 0 OR found EQUAL -1))
    message(NOTICE "FAIL: ${what} was not rejected with \"${words}\": ${error}")
    math(EXPR failures "${failures} + 1")
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

# Linker maps: member line | PASS or FAIL
set(maps
  "/usr/lib/gcc/x/libstdc++.a(eh_throw.o)|PASS"
  "/usr/lib/gcc/x/libstdc++.a(bad_alloc.o)|PASS"
  "/usr/lib/gcc/x/libstdc++.a(functexcept.o)|FAIL"
  "/usr/lib/gcc/x/libstdc++.a(vterminate.o)|FAIL"
  "/usr/lib/gcc/x/libstdc++.a(stdexcept.o)|FAIL"
  "/usr/lib/gcc/x/libstdc++.a(cow-stdexcept.o)|FAIL"
  "/usr/x/lib/libwinpthread.a(libwinpthread_la-thread.o)|FAIL"
  "/usr/lib/gcc/x/libstdc++.a(wstring-inst.o)|FAIL"
  "/usr/lib/gcc/x/libstdc++.a(string-inst.o)|FAIL"
  "/usr/lib/gcc/x/libstdc++.a(cow-string-inst.o)|FAIL"
  "/usr/lib/gcc/x/libstdc++.a(sso_string.o)|PASS")
foreach(row IN LISTS maps)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 member)
  list(GET fields 1 outcome)
  file(WRITE ${work}/t.map "Archive member included to satisfy reference by file (symbol)\n\n"
                           "${member}\n                              main.o (sym)\n")
  file(WRITE ${work}/t.exe "MZ")
  get_filename_component(member_name "${member}" NAME)
  expect(${outcome} "a map with ${member}" ": ${member_name}"
         -DMODE=link -DMAP=${work}/t.map -DEXE=${work}/t.exe)
  if(outcome STREQUAL "FAIL" AND EXISTS ${work}/t.exe)
    message(NOTICE "FAIL: the exe was kept after the map showed ${member}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# Sources: a catch clause | PASS or FAIL
set(catches
  "catch (...) {|PASS"
  "catch (const std::bad_alloc&) {|PASS"
  "} catch (std::exception& e) {|PASS"
  "catch (const EStreamError& e) {|PASS"
  "catch (const std::out_of_range& e) {|FAIL"
  "} catch (std::length_error&) {|FAIL"
  "catch(const std::runtime_error &) {|FAIL"
  "catch (const std::system_error& e) {|FAIL")
foreach(row IN LISTS catches)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 clause)
  list(GET fields 1 outcome)
  file(WRITE ${work}/t.cpp "void F() {\n  try {\n    G();\n  ${clause}\n  }\n}\n")
  expect(${outcome} "\"${clause}\"" "t.cpp:4: catches std::"
         -DMODE=catches -DSOURCES=${work}/t.cpp)
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} trimmed run-time check cases failed")
endif()
message(STATUS "trimmed run-time checks: all cases hold")
