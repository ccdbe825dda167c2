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

# CMake's GNU default for Release is -O3; -O2 is what we run and measure.
# Replace rather than overwrite so other flags a user put there survive.
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")

add_library(vez_options INTERFACE)
target_compile_options(vez_options INTERFACE -Wall -Wextra -Wpedantic)
if(VEZ_WERROR)
  target_compile_options(vez_options INTERFACE -Werror)
endif()

if(VEZ_SANITIZE)
  # -fno-sanitize-recover makes every UBSan finding fatal, so ctest sees a
  # failure instead of a line of text nobody reads.
  set(_vez_sanitize_flags
      -fsanitize=address,undefined
      -fno-sanitize-recover=all
      -fno-omit-frame-pointer
      -g)
  target_compile_options(vez_options INTERFACE ${_vez_sanitize_flags})
  target_link_options(vez_options INTERFACE ${_vez_sanitize_flags})
  # A sanitized executable is hundreds of megabytes, most of it data that
  # points into itself: as a position-independent executable it would apply
  # millions of relocations at every start, and the tests start these
  # executables many hundreds of times. Release builds stay PIE.
  target_link_options(vez_options INTERFACE -no-pie)
endif()
