# The failure report: the `report` sub-command, the report page and its
# listener (tw_collector_report), the table of Windows error names generated
# from mingw-w64's winerror.h, and tarnwick-collector-seed, which fills a
# store with a synthetic fleet's events for benchmarks and tests.
# Included by collector/CMakeLists.txt after tw_collector is defined.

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

find_package(Threads REQUIRED)
add_library(tw_collector_report STATIC
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_query.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_page.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_cli.cpp
  ${TARNWICK_ERROR_NAMES})
target_include_directories(tw_collector_report PUBLIC ${CMAKE_SOURCE_DIR}
                           PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(tw_collector_report PUBLIC tw_collector Threads::Threads)

add_executable(tarnwick-collector-seed ${CMAKE_CURRENT_LIST_DIR}/report_seed.cpp)
target_link_libraries(tarnwick-collector-seed PRIVATE tw_collector_report)
