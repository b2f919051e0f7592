# The statistics host settings, checked when the build is configured. Each
# host goes into the statistics URL as it is written, so a value that is not
# a plain host would change the URL: "/", "?", "@" or a quote would move the
# path, the query or the user part.

# tarnwick_stat_host_error(<value> <out-var>): <out-var> is set to what is
# wrong with <value>, or to "" when it is a host name (dot-separated labels of
# letters, digits and inner hyphens, at most 63 characters each and 253 in
# all) or an IPv4 address, optionally followed by ":port" with a port from 1
# to 65535.
function(tarnwick_stat_host_error value out_var)
  set(error "")
  if(value STREQUAL "")
    set(error "it is empty")
  elseif(NOT value MATCHES "^([^:]*)(:([^:]*))?$")
    set(error "it holds more than one \":\"")
  else()
    set(host "${CMAKE_MATCH_1}")
    set(port_part "${CMAKE_MATCH_2}")
    set(port "${CMAKE_MATCH_3}")
    string(LENGTH "${host}" host_length)
    string(LENGTH "${port}" port_length)
    if(host STREQUAL "")
      set(error "the host is empty")
    elseif(host MATCHES "^[0-9.]+$")
      # Digits and dots only: an IPv4 address or nothing (a name of digits
      # would be read as an address).
      if(NOT host MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
        set(error "it is not an IPv4 address of four decimal numbers")
      else()
        foreach(i 1 2 3 4)
          string(LENGTH "${CMAKE_MATCH_${i}}" digits)
          if(digits GREATER 3 OR CMAKE_MATCH_${i} GREATER 255)
            set(error "an IPv4 address part is above 255")
          endif()
        endforeach()
      endif()
    elseif(NOT host MATCHES "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$")
      set(error "a host name is made of letters, digits, dots and inner hyphens only")
    elseif(host_length GREATER 253)
      set(error "the host name is longer than 253 characters")
    else()
      string(REPLACE "." ";" labels "${host}")
      foreach(label IN LISTS labels)
        string(LENGTH "${label}" label_length)
        if(label_length GREATER 63)
          set(error "a part of the host name is longer than 63 characters")
        endif()
      endforeach()
    endif()
    if(error STREQUAL "" AND NOT port_part STREQUAL "")
      if(NOT port MATCHES "^[1-9][0-9]*$" OR port_length GREATER 5)
        set(error "the port is not a number from 1 to 65535")
      elseif(port GREATER 65535)
        set(error "the port is above 65535")
      endif()
    endif()
  endif()
  set(${out_var} "${error}" PARENT_SCOPE)
endfunction()

# tarnwick_stat_hosts_notice(<build-type> <host0> <host1> <out-var>): the
# one-line notice a release build (MinSizeRel or Release) prints when a host
# is still a ".invalid" name, which never resolves; "" otherwise.
function(tarnwick_stat_hosts_notice build_type host0 host1 out_var)
  set(notice "")
  if(build_type MATCHES "^(MinSizeRel|Release)$")
    set(left "")
    foreach(stand 0 1)
      string(TOLOWER "${host${stand}}" host)
      if(host MATCHES "\\.invalid(:|$)")
        list(APPEND left ${stand})
      endif()
    endforeach()
    list(LENGTH left count)
    if(count EQUAL 2)
      set(notice "Statistics hosts left at .invalid names: this build sends no statistics")
    elseif(count EQUAL 1)
      string(CONCAT notice "TARNWICK_STAT_HOST_STAND${left} left at a .invalid name: "
                    "this build sends no stand-${left} statistics")
    endif()
  endif()
  set(${out_var} "${notice}" PARENT_SCOPE)
endfunction()

# tarnwick_check_stat_hosts(): stops the configure step on a bad
# TARNWICK_STAT_HOST_STAND0 or TARNWICK_STAT_HOST_STAND1, naming the variable
# and its value, and prints the release notice.
function(tarnwick_check_stat_hosts)
  foreach(var TARNWICK_STAT_HOST_STAND0 TARNWICK_STAT_HOST_STAND1)
    tarnwick_stat_host_error("${${var}}" error)
    if(NOT error STREQUAL "")
      message(FATAL_ERROR "${var} is \"${${var}}\": ${error}. Give a host name or an "
                          "IPv4 address, optionally followed by :port (1 to 65535).")
    endif()
  endforeach()
  tarnwick_stat_hosts_notice("${CMAKE_BUILD_TYPE}" "${TARNWICK_STAT_HOST_STAND0}"
                             "${TARNWICK_STAT_HOST_STAND1}" notice)
  if(NOT notice STREQUAL "")
    message(NOTICE "${notice}")
  endif()
endfunction()
