include(${CMAKE_CURRENT_LIST_DIR}/gtest_suites.cmake)

# The standard, Asio, fmt and JSON headers that nearly every batch includes are parsed once
# into a precompiled header instead of once per batch: about a seventh of the time of each
# batch of the sanitizer build.
set(QB_PCH_HEADERS
    <algorithm> <array> <atomic> <charconv> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected>
    <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set> <span>
    <string> <string_view> <system_error> <unordered_map> <unordered_set> <utility> <variant> <vector>
    <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
    <boost/asio/experimental/concurrent_channel.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
    <boost/asio/ip/udp.hpp> <boost/asio/post.hpp> <boost/asio/redirect_error.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp> <fmt/format.h> <nlohmann/json.hpp>)

# qb_precompile(TARGET KIND): TARGET's batches start from the common precompiled headers;
# a TEST program's also from GoogleTest's. Every library compiles with the same flags, and so
# does every test program, so only the first target of each KIND precompiles them and the
# others reuse its header (-Winvalid-pch would name any that could not).
function(qb_precompile target kind)
  if(QB_PCH AND NOT QB_FUZZ)
    get_property(owner GLOBAL PROPERTY QB_PCH_OWNER_${kind})
    if(owner)
      target_precompile_headers(${target} REUSE_FROM ${owner})
      return()
    endif()
    set(headers ${QB_PCH_HEADERS})
    if(kind STREQUAL "TEST")
      list(APPEND headers <gtest/gtest.h>)
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
    set_property(GLOBAL PROPERTY QB_PCH_OWNER_${kind} ${target})
  endif()
endfunction()

# qb_test_program(NAME [NETNS | SUITES [PER_TEST SUITE...]] [TIMEOUT SECONDS] SOURCES ...
# LIBS ...): one test program, registered with CTest test by test. NETNS runs each test in a
# fresh network namespace that has only lo (for tests that could send beyond loopback:
# multicast, broadcast, other interfaces or addresses of their own). SUITES registers it
# suite by suite instead (gtest_suites.cmake), but for the suites named under PER_TEST.
function(qb_test_program name)
  cmake_parse_arguments(T "NETNS;SUITES" "TIMEOUT" "SOURCES;LIBS;PER_TEST" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qb_test_support GTest::gtest GTest::gmock)
  qb_precompile(${name} TEST)
  # The code under test keeps the build's optimisation; the tests' own code, mostly
  # coroutines that drive it, compiles in half the time unoptimised.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  # A position-dependent program starts without millions of relocations: every test is a
  # process of its own, so this is paid once per test.
  target_link_options(${name} PRIVATE -no-pie)
  if(T_NETNS)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/netns-run)
  endif()
  set(props ENVIRONMENT "QB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_TIMEOUT)
    list(APPEND props TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_SUITES)
    qb_discover_suites(${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} PER_TEST ${T_PER_TEST} PROPERTIES ${props})
  else()
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${props})
  endif()
endfunction()

# qb_library(NAME DIR DEPS...): a static library from DIR/src/**.cpp, and when tests are on,
# the test program NAME_tests from DIR/tests/*.cpp, registered suite by suite, and
# NAME_netns_tests from DIR/netns_tests/*.cpp, whose tests run each in a network namespace
# of its own. A variable NAME_NETNS_TIMEOUT, when set, is the time limit in seconds of each
# of those; a variable NAME_PER_TEST lists the suites of NAME_tests registered test by test.
function(qb_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
    qb_precompile(${name} LIBRARY)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
  if(QB_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/tests/*.cpp)
    if(tests)
      qb_test_program(${name}_tests SUITES PER_TEST ${${name}_PER_TEST} SOURCES ${tests} LIBS ${name})
    endif()
    file(GLOB_RECURSE netns_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/netns_tests/*.cpp)
    if(netns_tests)
      set(timeout)
      if(DEFINED ${name}_NETNS_TIMEOUT)
        set(timeout TIMEOUT ${${name}_NETNS_TIMEOUT})
      endif()
      qb_test_program(${name}_netns_tests NETNS ${timeout} SOURCES ${netns_tests} LIBS ${name})
    endif()
  endif()
endfunction()
