# qb_library(NAME DIR DEPS...): a static library from DIR/src/**.cpp, and when tests are on,
# one test binary from DIR/tests/*.cpp registered with CTest test by test.
function(qb_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
  if(QB_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} qb_test_support GTest::gtest GTest::gmock)
      gtest_discover_tests(${name}_tests
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "QB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
    # Tests that could send beyond loopback (multicast, broadcast, other interfaces) run each
    # in a fresh network namespace that has only lo.
    file(GLOB_RECURSE netns_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/netns_tests/*.cpp)
    if(netns_tests)
      add_executable(${name}_netns_tests ${netns_tests})
      target_link_libraries(${name}_netns_tests PRIVATE ${name} qb_test_support GTest::gtest GTest::gmock)
      set_target_properties(${name}_netns_tests PROPERTIES
        CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/netns-run)
      gtest_discover_tests(${name}_netns_tests
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "QB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()
