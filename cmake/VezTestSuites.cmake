# vez_add_test_suites(<target> <prefix> [BATCHES <n>])
#
# Registers one CTest test per GoogleTest suite of <target>, named
# <prefix><Suite>, each running the executable with --gtest_filter=<Suite>.*.
# With BATCHES, the suites are dealt into <n> tests instead, named
# <prefix>batch-<i>-of-<n>, each running its suites in one process; a suite
# is never split. Run one suite on its own with the executable's
# --gtest_filter.
#
# A sanitized test executable costs seconds of CPU just to start: g++ makes
# each UndefinedBehaviorSanitizer check site a global that AddressSanitizer
# registers at start (millions of them) and the leak check scans at exit. One
# process per test would spend more on starting than on testing, and a suite
# shares its fixture anyway. The unit tests' suites mostly take well under a
# second, so even one process per suite spent nine tenths of their CPU on
# starting; they run in batches. The list is read from the built executable
# after every link, so new suites need no CMake change.

set(_vez_test_suites_script "${CMAKE_CURRENT_LIST_DIR}/VezTestSuitesList.cmake")

function(vez_add_test_suites target prefix)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "BATCHES" "")
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
            -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "CTEST_FILE=${ctest_file}"
            -D "TEST_PREFIX=${prefix}"
            -D "TEST_BATCHES=${ARG_BATCHES}"
            -P "${_vez_test_suites_script}"
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${ctest_file}")
endfunction()
