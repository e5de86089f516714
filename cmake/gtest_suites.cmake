# qb_discover_suites(TARGET [WORKING_DIRECTORY DIR] [PER_TEST SUITE...] [PROPERTIES ...]):
# registers the tests of a GoogleTest program with CTest one test suite at a time: after each
# build the program lists its tests, and every suite becomes one CTest test named after it
# that runs the suite's tests in one process (--gtest_filter=Suite.*). A sanitizer build
# spends most of a short test's time starting and ending its process (the leak check scans
# hundreds of MB of the sanitizers' own data), so a suite of ten quick tests costs one such
# start instead of ten. The suites named under PER_TEST (long ones, which are better spread
# over CTest's slots) keep one CTest test per test, named Suite.Test.
set(QB_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_add_suites.cmake)

function(qb_discover_suites target)
  cmake_parse_arguments(D "" "WORKING_DIRECTORY" "PER_TEST;PROPERTIES" ${ARGN})
  if(NOT D_WORKING_DIRECTORY)
    set(D_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(tests_file ${base}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${tests_file}
    COMMAND ${CMAKE_COMMAND}
            -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "TEST_WORKING_DIR=${D_WORKING_DIRECTORY}"
            -D "TEST_PER_TEST=${D_PER_TEST}"
            -D "TEST_PROPERTIES=${D_PROPERTIES}"
            -D "CTEST_FILE=${tests_file}"
            -P ${QB_GTEST_SUITES_SCRIPT}
    VERBATIM)
  set(include_file ${base}_suites_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
