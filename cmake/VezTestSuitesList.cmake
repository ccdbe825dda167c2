# Script mode, run after a test executable is linked: writes the CTest file
# with one add_test per GoogleTest suite, or per batch of suites when
# TEST_BATCHES is set. See VezTestSuites.cmake.

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result
  TIMEOUT 120)
if(NOT result EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${errors}")
endif()

# Brackets and semicolons would change how CMake splits the listing into a
# list; suite names never hold them (typed suites may, in comments).
string(REPLACE "[" "" listing "${listing}")
string(REPLACE "]" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(suites "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end their name with a dot;
  # test lines are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(content "")
if(NOT TEST_BATCHES)
  foreach(suite IN LISTS suites)
    string(APPEND content
      "add_test([==[${TEST_PREFIX}${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n")
  endforeach()
else()
  # Suites are dealt out in turn, so the neighbours of one subsystem (which
  # tend to be slow or quick together) land in different batches.
  set(index 0)
  foreach(suite IN LISTS suites)
    math(EXPR batch "${index} % ${TEST_BATCHES}")
    list(APPEND batch_${batch} "${suite}.*")
    math(EXPR index "${index} + 1")
  endforeach()
  math(EXPR last "${TEST_BATCHES} - 1")
  foreach(batch RANGE ${last})
    if(batch_${batch})
      list(JOIN batch_${batch} ":" filter)
      math(EXPR number "${batch} + 1")
      string(APPEND content
        "add_test([==[${TEST_PREFIX}batch-${number}-of-${TEST_BATCHES}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n")
    endif()
  endforeach()
endif()

file(WRITE "${CTEST_FILE}" "${content}")
