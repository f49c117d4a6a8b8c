# Registers one CTest entry per GoogleTest suite of a test program.
#
# Run after each build of the program (cmake -P) with:
#   EXE      the test program
#   FOLDER   its test folder; entries are named FOLDER.Suite
#   OUT      the CTest file written: add_test/set_tests_properties lines
#   WORKDIR  where the entries run
#   TIMEOUT  seconds one suite may take
# A suite runs all its cases in one process, which saves a process start
# (and the sanitizers' start-up) per case. The entry counts as skipped only
# when the program says so (exit 77: every case skipped, none failed).

execute_process(COMMAND "${EXE}" --gtest_list_tests
                OUTPUT_VARIABLE listing
                RESULT_VARIABLE status
                TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${status}):\n${listing}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot; a typed or
  # parameterised suite may carry a "# TypeParam = ..." comment after it.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${FOLDER}.${suite}")
    string(APPEND content
      "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] "
      "TIMEOUT ${TIMEOUT} SKIP_RETURN_CODE 77)\n")
  endif()
endforeach()

file(WRITE "${OUT}.new" "${content}")
file(RENAME "${OUT}.new" "${OUT}")
