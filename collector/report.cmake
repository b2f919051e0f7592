# The failure report's build: the table of Windows error names, generated
# from mingw-w64's winerror.h for report.cpp (part of tw_collector), and
# tarnwick-collector-seed, which fills a store with a synthetic fleet's events
# for the report's benchmark and tests. Included by collector/CMakeLists.txt.

find_file(TARNWICK_WINERROR_H winerror.h
          PATHS /usr/share/mingw-w64/include NO_DEFAULT_PATH
          DOC "mingw-w64's winerror.h, the source of the error names (Debian: mingw-w64-common)")
if(NOT TARNWICK_WINERROR_H)
  message(FATAL_ERROR "winerror.h of mingw-w64 not found (Debian package mingw-w64-common)")
endif()
set(TARNWICK_ERROR_NAMES ${CMAKE_CURRENT_BINARY_DIR}/generated/win_error_names.inc)
add_custom_command(
  OUTPUT ${TARNWICK_ERROR_NAMES}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${TARNWICK_WINERROR_H} -DOUTPUT=${TARNWICK_ERROR_NAMES}
          -P ${CMAKE_SOURCE_DIR}/cmake/WinErrorNames.cmake
  DEPENDS ${TARNWICK_WINERROR_H} ${CMAKE_SOURCE_DIR}/cmake/WinErrorNames.cmake
  COMMENT "Windows error names from ${TARNWICK_WINERROR_H}"
  VERBATIM)
target_sources(tw_collector PRIVATE ${TARNWICK_ERROR_NAMES})
target_include_directories(tw_collector PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

add_executable(tarnwick-collector-seed ${CMAKE_CURRENT_LIST_DIR}/bench/report_seed.cpp)
target_link_libraries(tarnwick-collector-seed PRIVATE tw_collector)
