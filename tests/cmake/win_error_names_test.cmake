# The committed table of Windows error names (collector/win_error_names.inc)
# against the build host's own mingw-w64 winerror.h, read when the test runs:
# every code the host's header names must be named in the table too, so that
# the report never names fewer codes than a table made on this host would.
# A failure means the host has a newer header: regenerate the table from it
# (scripts/gen-error-names.sh). Run with "cmake -P"; HEADER may be given.
cmake_minimum_required(VERSION 3.25)
set(root ${CMAKE_CURRENT_LIST_DIR}/../..)
if(NOT HEADER)
  set(HEADER /usr/share/mingw-w64/include/winerror.h)
endif()
if(NOT EXISTS "${HEADER}")
  message(NOTICE "SKIP: no winerror.h of mingw-w64 on this host (${HEADER})")
  return()
endif()

string(RANDOM LENGTH 8 tag)
set(host_table "${CMAKE_CURRENT_BINARY_DIR}/win_error_names_host_${tag}.inc")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DINPUT=${HEADER} -DOUTPUT=${host_table}
          -P ${root}/cmake/WinErrorNames.cmake
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "FAIL: the host's ${HEADER} could not be read as a table")
endif()
file(STRINGS "${host_table}" host_lines REGEX "^{")
file(REMOVE "${host_table}")
file(STRINGS "${root}/collector/win_error_names.inc" table_lines REGEX "^{")

# ";code;" for every code of the committed table, for string(FIND).
set(table_codes ";")
foreach(line IN LISTS table_lines)
  if(line MATCHES "^{([0-9]+)u, ")
    string(APPEND table_codes "${CMAKE_MATCH_1};")
  endif()
endforeach()

set(missing "")
set(count 0)
foreach(line IN LISTS host_lines)
  if(line MATCHES "^{([0-9]+)u, \"([A-Z0-9_a-z]+)\"}")
    string(FIND "${table_codes}" ";${CMAKE_MATCH_1};" at)
    if(at EQUAL -1)
      list(APPEND missing "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
      math(EXPR count "${count} + 1")
    endif()
  endif()
endforeach()
list(LENGTH host_lines host_count)
list(LENGTH table_lines table_count)
if(count GREATER 0)
  list(SUBLIST missing 0 20 shown)
  list(JOIN shown ", " shown)
  message(FATAL_ERROR "FAIL: ${count} of the ${host_count} codes that ${HEADER} names are not in "
                      "collector/win_error_names.inc (${shown}); regenerate it from the newer "
                      "header with scripts/gen-error-names.sh")
endif()
message(NOTICE "ok: the table's ${table_count} codes include all ${host_count} of ${HEADER}")
