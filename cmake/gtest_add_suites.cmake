# Run after a test program is built (see gtest_suites.cmake): lists its tests and writes
# CTEST_FILE, one add_test per suite (or per test, for the suites of TEST_PER_TEST).
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE output
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}")
endif()

# Every item of a generated call is bracket-quoted, so names and paths stay as they are.
function(quoted out)
  set(text "")
  foreach(item ${ARGN})
    string(APPEND text " [==[${item}]==]")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

quoted(properties PROPERTIES WORKING_DIRECTORY "${TEST_WORKING_DIR}" ${TEST_PROPERTIES})
set(script "")
macro(add_entry name filter)
  quoted(call "${name}" "${TEST_EXECUTABLE}" "--gtest_filter=${filter}")
  quoted(test_name "${name}")
  string(APPEND script "add_test(${call})\nset_tests_properties(${test_name}${properties})\n")
  if("${name}" MATCHES "^DISABLED_|\\.DISABLED_")
    string(APPEND script "set_tests_properties(${test_name} PROPERTIES DISABLED TRUE)\n")
  endif()
endmacro()

string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ ]+)")
    # A test of the current suite; its name ends at the first space (a comment may follow).
    if(suite IN_LIST TEST_PER_TEST)
      add_entry("${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}")
    endif()
  elseif(line MATCHES "^([^ ]+)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite IN_LIST TEST_PER_TEST)
      add_entry("${suite}" "${suite}.*")
    endif()
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
