# Compiler settings shared by every target we build ourselves, carried by the
# INTERFACE target `vez_options`. Third-party targets never link it, so their
# headers do not have to be warning-clean.

option(VEZ_WERROR "Treat compiler warnings as errors" OFF)

# Sanitizers are the point of a Debug build (that is what the tests run
# under); other build types are for running and measuring.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_vez_sanitize_default ON)
else()
  set(_vez_sanitize_default OFF)
endif()
option(VEZ_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" ${_vez_sanitize_default})

# The tests' build lets an end-to-end test hold the agent at a chosen moment
# through an environment variable (src/server/test_seams.hpp), so that a kill
# lands exactly there. Builds for running have no such hook.
option(VEZ_TEST_SEAMS "Honour the test-only hold points of the agent" ${_vez_sanitize_default})

# CMake's GNU default for Release is -O3; -O2 is what we run and measure.
# Replace rather than overwrite so other flags a user put there survive.
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")

add_library(vez_options INTERFACE)
target_compile_options(vez_options INTERFACE -Wall -Wextra -Wpedantic)
if(VEZ_WERROR)
  target_compile_options(vez_options INTERFACE -Werror)
endif()

# Debug information of the sanitized build. Sanitizer reports need function
# names and file:line, which -g1 (line tables, no variables or types) already
# gives, at a quarter less compile time and half the object size of -g. It
# comes after CMake's own -g on the command line, so it wins. For a debugger
# that shows local variables, configure with -DVEZ_SANITIZE_DEBUG_INFO=-g.
set(VEZ_SANITIZE_DEBUG_INFO "-g1" CACHE STRING "Debug-information flag of the sanitized build (-g1 or -g)")

if(VEZ_SANITIZE)
  # -fno-sanitize-recover makes every UBSan finding fatal, so ctest sees a
  # failure instead of a line of text nobody reads.
  set(_vez_sanitize_flags
      -fsanitize=address,undefined
      -fno-sanitize-recover=all
      -fno-omit-frame-pointer
      ${VEZ_SANITIZE_DEBUG_INFO})
  target_compile_options(vez_options INTERFACE ${_vez_sanitize_flags})
  target_link_options(vez_options INTERFACE ${_vez_sanitize_flags})
  # A sanitized executable is hundreds of megabytes, most of it data that
  # points into itself: as a position-independent executable it would apply
  # millions of relocations at every start, and the tests start these
  # executables many hundreds of times. Release builds stay PIE.
  target_link_options(vez_options INTERFACE -no-pie)
  # Linking the sanitized test executable with GNU ld takes over a minute of
  # CPU and wall time at the end of every build, with nothing else to run
  # beside it; mold does it in half the CPU and a quarter of the wall time.
  # Where mold is missing the default linker still works.
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=mold" VEZ_HAVE_MOLD)
  if(VEZ_HAVE_MOLD)
    target_link_options(vez_options INTERFACE -fuse-ld=mold)
  endif()
endif()
