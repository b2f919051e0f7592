# The failure report's build: tarnwick-collector-seed, which fills a store
# with a synthetic fleet's events for the report's benchmark and tests.
# Included by collector/CMakeLists.txt.
#
# The report's table of Windows error names, win_error_names.inc beside
# report.cpp, is committed rather than made from the build host's winerror.h,
# so that every build names the same codes: scripts/gen-error-names.sh makes
# it from the newest mingw-w64 header, and the test win_error_names_cover_host
# checks that it names every code the host's own header names.

add_executable(tarnwick-collector-seed ${CMAKE_CURRENT_LIST_DIR}/bench/report_seed.cpp)
target_link_libraries(tarnwick-collector-seed PRIVATE tw_collector)
