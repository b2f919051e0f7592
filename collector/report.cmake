# The failure report's build. Included by collector/CMakeLists.txt.
#   report.cpp, report_page.cpp   the arithmetic, its text, CSV and JSON forms,
#                                 the page and its query: portable, in
#                                 tw_collector_rules (no I/O)
#   tw_collector_report           the `report` command and the page's
#                                 listener, over a store (tw_collector)
#   tarnwick-collector-seed       fills a store with a synthetic fleet's
#                                 events for the report's benchmark and tests
# The rows the report reads are each store's own (Store::ReadReportRollups).
#
# The report's table of Windows error names, win_error_names.inc beside
# report.cpp, is committed rather than made from the build host's winerror.h,
# so that every build names the same codes: scripts/gen-error-names.sh makes
# it from the newest mingw-w64 header, and the test win_error_names_cover_host
# checks that it names every code the host's own header names.

target_sources(tw_collector_rules PRIVATE ${CMAKE_CURRENT_LIST_DIR}/report.cpp
                                          ${CMAKE_CURRENT_LIST_DIR}/report_page.cpp)

add_library(tw_collector_report STATIC ${CMAKE_CURRENT_LIST_DIR}/report_cli.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/report_server.cpp)
target_link_libraries(tw_collector_report PUBLIC tw_collector)

add_executable(tarnwick-collector-seed ${CMAKE_CURRENT_LIST_DIR}/bench/report_seed.cpp)
target_link_libraries(tarnwick-collector-seed PRIVATE tw_collector)

# Times one evaluation of the alert rules over a store, for the alerts'
# benchmark (scripts/libexec/bench-alerts.sh).
add_executable(tarnwick-collector-alert-eval ${CMAKE_CURRENT_LIST_DIR}/bench/alert_eval.cpp)
target_link_libraries(tarnwick-collector-alert-eval PRIVATE tw_collector)
