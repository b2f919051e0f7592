# Guard rails of the launcher's trimmed C++ run-time (launcher/runtime/).
# Run as a script:
#
#   cmake -DMODE=link -DMAP=<linker map> -DEXE=<exe> -P CheckLeanRuntime.cmake
#     Fails when the link took a library member that the trimmed run-time
#     replaces: the stand-ins would then be mixed with the originals (a
#     duplicate definition can hide in a member taken for another symbol),
#     and the exe would grow by everything that member brings. Deletes the
#     exe on failure, so that a failed check is not an up-to-date build.
#
#   cmake -DMODE=catches -DSOURCES=<file;...> [-DSTAMP=<file>] -P ...
#     Fails when product code catches a standard exception type by name
#     other than the ones the trimmed run-time keeps real. The library's
#     logic and runtime errors are thrown as one small type of its own there:
#     a catch of std::out_of_range would match in the tests, which link the
#     full run-time, and never in the shipped exe. Touches STAMP on success.
cmake_minimum_required(VERSION 3.25)

# Library members replaced or made unnecessary by the trimmed run-time.
set(replaced_members
    "libstdc\\+\\+\\.a\\((functexcept|vterminate|cp-demangle|snprintf_lite|stdexcept|cow-stdexcept)\\.o\\)"
    "libwinpthread\\.a\\([^)]*\\)")

# Standard exception types that stay real in the trimmed run-time.
set(real_exception_types exception bad_alloc bad_array_new_length bad_cast bad_typeid
                         bad_exception)

if(MODE STREQUAL "link")
  if(NOT EXISTS "${MAP}")
    message(FATAL_ERROR "trimmed run-time check: no linker map ${MAP}")
  endif()
  file(READ "${MAP}" map)
  set(found "")
  foreach(pattern IN LISTS replaced_members)
    string(REGEX MATCHALL "${pattern}" hits "${map}")
    list(APPEND found ${hits})
  endforeach()
  if(found)
    list(REMOVE_DUPLICATES found)
    file(REMOVE "${EXE}")
    list(JOIN found ", " found)
    message(FATAL_ERROR
            "trimmed run-time check: ${EXE} links library members that "
            "launcher/runtime/lean_runtime_win.cpp replaces: ${found}. Some code now "
            "needs more of the C++ run-time than the launcher may use (see the "
            "linker map ${MAP}); remove that need, or extend the trimmed run-time.")
  endif()
elseif(MODE STREQUAL "catches")
  list(JOIN real_exception_types "|" allowed)
  set(bad "")
  foreach(source IN LISTS SOURCES)
    file(STRINGS "${source}" lines)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(line MATCHES "catch[ \t]*\\([^)]*std::([A-Za-z_:]+)")
        set(type "${CMAKE_MATCH_1}")
        if(NOT type MATCHES "^(${allowed})$")
          list(APPEND bad "${source}:${number}: catches std::${type}")
        endif()
      endif()
    endforeach()
  endforeach()
  if(bad)
    list(JOIN bad "\n  " bad)
    message(FATAL_ERROR
            "trimmed run-time check: product code catches a standard exception type "
            "that the shipped exe never throws (its library errors are one type of "
            "its own; catch std::exception or ... instead):\n  ${bad}")
  endif()
  if(STAMP)
    file(TOUCH "${STAMP}")
  endif()
else()
  message(FATAL_ERROR "CheckLeanRuntime.cmake: MODE must be link or catches")
endif()
