# Run by ctest before the tests: lists the test suites of one GoogleTest
# program and writes one ctest test per suite. One process per suite instead
# of per case: with sanitizers a process start costs about a quarter second,
# which over every case added minutes to a run.
# Inputs: TEST_PROGRAM, TEST_NAME_PREFIX, CTEST_FILE, TEST_TIMEOUT, TEST_WORKING_DIRECTORY.
execute_process(COMMAND "${TEST_PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_WORKING_DIRECTORY}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} could not list its tests (${result}):\n${listing}${listing_errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # Suites start at the line's beginning ("Suite." or "Prefix/Suite.  # TypeParam = ..."),
  # their cases are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([==[${TEST_NAME_PREFIX}${suite}]==] [==[${TEST_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${TEST_NAME_PREFIX}${suite}]==] PROPERTIES TIMEOUT ${TEST_TIMEOUT}"
      " WORKING_DIRECTORY [==[${TEST_WORKING_DIRECTORY}]==])\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
