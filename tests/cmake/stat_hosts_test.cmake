# The configure-time check of the statistics hosts (cmake/StatHosts.cmake),
# run with "cmake -P": a table of good and bad values, the release notice,
# and one configure-style run that must stop naming the variable and value.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/StatHosts.cmake)

if(DEFINED CHECK_ONLY)
  # The child run below: the check as the root CMakeLists.txt makes it.
  tarnwick_check_stat_hosts()
  return()
endif()

set(failures 0)

set(good
  "stat.example.com" "host.example:8080" "127.0.0.1:18480" "localhost" "a"
  "xn--bcher-kva.example" "0.0.0.0" "255.255.255.255:65535" "h:1" "A-1.B-2")
foreach(value IN LISTS good)
  tarnwick_stat_host_error("${value}" error)
  if(NOT error STREQUAL "")
    message(NOTICE "FAIL: \"${value}\" rejected: ${error}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

set(bad
  "" "bad/host" "host/path" "host?x=1" "user@host" "\"host\"" "'host'" "host name"
  "host:" "host:0" "host:65536" "host:99999" "host:080" "host:8x" "host:1:2" ":80"
  "http://host" "host_name" "-host" "host-" "a..b" ".host" "host." "256.1.1.1"
  "1.2.3" "1.2.3.4.5" "01.2.3.4" "1234" "höst" "host%41" "[::1]:80")
foreach(value IN LISTS bad)
  tarnwick_stat_host_error("${value}" error)
  if(error STREQUAL "")
    message(NOTICE "FAIL: \"${value}\" accepted")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# Labels longer than 63 characters, names longer than 253.
string(REPEAT "a" 64 long_label)
string(REPEAT "abcdefghi." 26 long_name)
foreach(value IN ITEMS "${long_label}.example" "${long_name}x")
  tarnwick_stat_host_error("${value}" error)
  if(error STREQUAL "")
    message(NOTICE "FAIL: a host of ${value} accepted")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# build type | stand-0 host | stand-1 host | words the notice holds ("" none)
set(notices
  "MinSizeRel|stat-stand0.tarnwick.invalid|stat-stand1.tarnwick.invalid|sends no statistics"
  "Release|stat-stand0.tarnwick.invalid:80|stat.example|no stand-0 statistics"
  "Release|stat.example|STAT-STAND1.TARNWICK.INVALID|no stand-1 statistics"
  "Debug|stat-stand0.tarnwick.invalid|stat-stand1.tarnwick.invalid|"
  "|stat-stand0.tarnwick.invalid|stat-stand1.tarnwick.invalid|"
  "Release|stat.example|127.0.0.1:18480|")
foreach(row IN LISTS notices)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 build_type)
  list(GET fields 1 host0)
  list(GET fields 2 host1)
  list(GET fields 3 expected)
  tarnwick_stat_hosts_notice("${build_type}" "${host0}" "${host1}" notice)
  if(expected STREQUAL "")
    set(ok FALSE)
    if(notice STREQUAL "")
      set(ok TRUE)
    endif()
  else()
    string(FIND "${notice}" "${expected}" at)
    set(ok FALSE)
    if(at GREATER_EQUAL 0)
      set(ok TRUE)
    endif()
  endif()
  if(NOT ok)
    message(NOTICE "FAIL: notice for \"${row}\": \"${notice}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# A bad value stops the check with an error that names the variable and the
# value; good values pass.
foreach(case IN ITEMS "bad/host|stat.example|1" "host.example:8080|127.0.0.1:18480|0")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 host0)
  list(GET fields 1 host1)
  list(GET fields 2 must_fail)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DCHECK_ONLY=1 "-DTARNWICK_STAT_HOST_STAND0=${host0}"
            "-DTARNWICK_STAT_HOST_STAND1=${host1}" -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE result
    ERROR_VARIABLE output)
  if(must_fail)
    string(FIND "${output}" "TARNWICK_STAT_HOST_STAND0" named)
    string(FIND "${output}" "\"${host0}\"" quoted)
    if(result EQUAL 0 OR named LESS 0 OR quoted LESS 0)
      message(NOTICE "FAIL: ${host0} gave ${result}: ${output}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(NOT result EQUAL 0)
    message(NOTICE "FAIL: ${host0} and ${host1} gave ${result}: ${output}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} statistics host check(s) failed")
endif()
