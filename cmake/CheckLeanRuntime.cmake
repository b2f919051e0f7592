# Guard rails of the launcher's trimmed C++ run-time (launcher/runtime/,
# cmake/LeanRuntime.cmake). Run as a script:
#
#   cmake -DMODE=link -DMAP=<linker map> -DEXE=<exe> -P CheckLeanRuntime.cmake
#     Fails when the link took a library member that the trimmed run-time
#     keeps out, and deletes the exe, so that a failed check is not an
#     up-to-date build:
#     - a member that it replaces: the stand-ins would then be mixed with the
#       originals (a duplicate definition can hide in a member taken for
#       another symbol), and the exe would grow by everything that member
#       brings.
#     - a prebuilt instantiation of a whole string class ((w)string-inst.o).
#       Product code that calls a member the library's headers declare as
#       instantiated there (GCC 13 on declare _M_replace_cold so, even for
#       C++20) takes the whole class, in out-of-line copies that take the
#       place of the link-time-optimised code's own, with unwind tables for
#       each: about 30 KB more. (The standard run-time takes these members
#       for its own exception types, so the check is for the trimmed one.)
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
# Library members holding whole string classes, prebuilt.
set(string_class_members "libstdc\\+\\+\\.a\\((cow-)?w?string-inst\\.o\\)")

# Standard exception types that stay real in the trimmed run-time.
set(real_exception_types exception bad_alloc bad_array_new_length bad_cast bad_typeid
                         bad_exception)

if(MODE STREQUAL "link")
  if(NOT EXISTS "${MAP}")
    message(FATAL_ERROR "trimmed run-time check: no linker map ${MAP}")
  endif()
  file(READ "${MAP}" map)
  # find_members(<out-var> <pattern>...): the members the map names.
  function(find_members out_var)
    set(found "")
    foreach(pattern IN LISTS ARGN)
      string(REGEX MATCHALL "${pattern}" hits "${map}")
      list(APPEND found ${hits})
    endforeach()
    list(REMOVE_DUPLICATES found)
    list(JOIN found ", " found)
    set(${out_var} "${found}" PARENT_SCOPE)
  endfunction()
  find_members(replaced ${replaced_members})
  find_members(strings ${string_class_members})
  if(replaced)
    file(REMOVE "${EXE}")
    message(FATAL_ERROR
            "trimmed run-time check: ${EXE} links library members that "
            "launcher/runtime/lean_runtime_win.cpp replaces: ${replaced}. Some code now "
            "needs more of the C++ run-time than the launcher may use (see the "
            "linker map ${MAP}); remove that need, or extend the trimmed run-time.")
  elseif(strings)
    file(REMOVE "${EXE}")
    message(FATAL_ERROR
            "trimmed run-time check: ${EXE} links the library's prebuilt string "
            "classes: ${strings}. Product code calls a string member that this "
            "compiler's headers declare as instantiated in the library (the linker map "
            "${MAP} names the caller); hold that text in std::u16string, which the "
            "library never instantiates, or call another member.")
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
