# Test sources spend most of their compile time in the same few heavy headers (GoogleTest and
# GoogleMock, nlohmann-json, KJ and Cap'n Proto RPC): every test binary reuses one precompiled
# header of them.
if(BUILD_TESTING AND NOT TARGET agent_test_pch)
  # GCC 12 flags code it inlined from KJ's promise internals and libstdc++'s string concatenation
  # with array-bounds, stringop-overflow and maybe-uninitialized warnings that are false (GCC bugs
  # 105329 and kin). Tests instantiate those templates in bulk, so they build without these three;
  # the sanitizer build checks the same code at run time.
  add_library(agent_test_flags INTERFACE)
  target_compile_options(agent_test_flags INTERFACE -Wno-array-bounds -Wno-stringop-overflow
                         -Wno-maybe-uninitialized)
  file(WRITE ${CMAKE_BINARY_DIR}/agent_test_pch.cc "")
  add_library(agent_test_pch STATIC ${CMAKE_BINARY_DIR}/agent_test_pch.cc)
  # Same usage requirements (and so the same flags, -pthread included) as the tests that reuse it.
  target_link_libraries(agent_test_pch PUBLIC agent_test_flags agent_common GTest::gmock GTest::gtest
                        CapnProto::capnp-rpc CapnProto::kj-async nlohmann_json::nlohmann_json)
  target_precompile_headers(agent_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <kj/async-io.h> <kj/timer.h>
    <capnp/rpc-twoparty.h> <string> <vector> <map> <memory> <functional> <optional> <thread>
    <mutex> <atomic> <filesystem> <future>)
endif()

# agent_test(NAME SOURCES a_test.cc ... LIBS lib ...)
# One GoogleTest binary per folder, registered test by test with CTest.
function(agent_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(AGENT_TSAN AND NOT name IN_LIST AGENT_TSAN_SUITES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main
                        CapnProto::capnp-rpc nlohmann_json::nlohmann_json agent_test_flags)
  target_precompile_headers(${name} REUSE_FROM agent_test_pch)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# agent_module(NAME DIR dir [RECURSE] LIBS ... [TEST_LIBS ...] [EXCLUDE regex ...])
# A static library from the folder's sources (tests and main.cc excluded) and, when the folder has
# *_test.cc files, one test binary NAME_test linked against it. EXCLUDE drops files whose path
# matches any of the regular expressions (e.g. a subfolder that builds its own target).
function(agent_module name)
  cmake_parse_arguments(ARG "RECURSE" "DIR" "LIBS;TEST_LIBS;EXCLUDE" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${ARG_DIR}/*.cc)
  else()
    file(GLOB all CONFIGURE_DEPENDS ${ARG_DIR}/*.cc)
  endif()
  set(srcs)
  set(tests)
  foreach(pattern ${ARG_EXCLUDE})
    list(FILTER all EXCLUDE REGEX "${pattern}")
  endforeach()
  foreach(f ${all})
    if(f MATCHES "_test\\.cc$")
      list(APPEND tests ${f})
    elseif(NOT f MATCHES "/main\\.cc$")
      list(APPEND srcs ${f})
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  if(tests AND BUILD_TESTING)
    agent_test(${name}_test SOURCES ${tests} LIBS ${name} agent_testing ${ARG_TEST_LIBS})
  endif()
endfunction()
