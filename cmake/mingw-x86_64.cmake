# Cross toolchain: 64-bit Windows through mingw-w64. A test build only: it
# runs the same sources and tests on machines whose kernel cannot run 32-bit
# x86 code. The product is the 32-bit build.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARNWICK_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
