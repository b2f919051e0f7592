# cmake -DINPUT=winerror.h -DOUTPUT=file.inc [-DSOURCE=text] -P WinErrorNames.cmake
#
# Run by scripts/gen-error-names.sh, which makes the committed table
# collector/win_error_names.inc (SOURCE names the header in its first line),
# and by the test that holds it against the build host's own header.
#
# Writes the names of the Windows error codes as a C++ table sorted by code:
# one `{code, "ERROR_NAME"},` line for every `#define ERROR_NAME <number>`
# of the header, the number written plain, with an L suffix, or wrapped as
# __MSABI_LONG(<number>). Defines of other shapes (HRESULT values) are left
# out; of two names for one code, the first in the header is kept.
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DINPUT=winerror.h -DOUTPUT=out.inc -P WinErrorNames.cmake")
endif()
file(STRINGS "${INPUT}" lines REGEX "^[ \t]*#[ \t]*define[ \t]+ERROR_[A-Za-z0-9_]+[ \t]")
set(entries "")
set(seen "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*#[ \t]*define[ \t]+(ERROR_[A-Za-z0-9_]+)[ \t]+(__MSABI_LONG\\(([0-9]+)\\)|([0-9]+)L?)[ \t]*(/[/*].*)?$")
    set(name "${CMAKE_MATCH_1}")
    if(NOT "${CMAKE_MATCH_3}" STREQUAL "")
      set(code "${CMAKE_MATCH_3}")
    else()
      set(code "${CMAKE_MATCH_4}")
    endif()
    if(code GREATER 4294967295)
      continue()
    endif()
    math(EXPR code "${code}")  # drops leading zeros
    if(";${seen};" MATCHES ";${code};")
      continue()
    endif()
    list(APPEND seen ${code})
    # Zero-padded to ten digits so that a text sort is a numeric one.
    string(LENGTH "${code}" len)
    math(EXPR pad "10 - ${len}")
    string(REPEAT "0" ${pad} zeros)
    list(APPEND entries "${zeros}${code}|${code}|${name}")
  endif()
endforeach()
list(LENGTH entries count)
if(count LESS 100)
  message(FATAL_ERROR "${INPUT}: only ${count} ERROR_ codes found; not the expected winerror.h")
endif()
list(SORT entries)
if(NOT SOURCE)
  set(SOURCE "${INPUT}")
endif()
set(text "// Generated from ${SOURCE} by scripts/gen-error-names.sh; do not edit.\n")
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 1 code)
  list(GET parts 2 name)
  string(APPEND text "{${code}u, \"${name}\"},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
