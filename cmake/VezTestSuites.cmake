# vez_add_test_suites(<target> <prefix>)
#
# Registers one CTest test per GoogleTest suite of <target>, named
# <prefix><Suite>, each running the executable with --gtest_filter=<Suite>.*.
#
# A sanitized test executable costs seconds of CPU just to start, so one
# process per test would spend more on starting than on testing; a suite
# shares its fixture anyway. The list is read from the built executable
# after every link, so new suites need no CMake change.

set(_vez_test_suites_script "${CMAKE_CURRENT_LIST_DIR}/VezTestSuitesList.cmake")

function(vez_add_test_suites target prefix)
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
            -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "CTEST_FILE=${ctest_file}"
            -D "TEST_PREFIX=${prefix}"
            -P "${_vez_test_suites_script}"
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${ctest_file}")
endfunction()
