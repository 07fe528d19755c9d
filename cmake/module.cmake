# castwell_module(NAME <target> [PUBLIC <libs...>] [PRIVATE <libs...>] [TEST_DEPS <libs...>])
# Builds the static library <target> from src/*.cpp with the public include/ folder, and the test program
# <target>_tests from tests/*.cpp (see castwell_test_program).
#   PUBLIC     what the public headers include (consumers get it too)
#   PRIVATE    what only the sources include
#   TEST_DEPS  what the tests include beyond the module and its public dependencies
function(castwell_module)
  cmake_parse_arguments(M "" "NAME" "PUBLIC;PRIVATE;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${M_NAME} STATIC ${sources})
  target_include_directories(${M_NAME} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  target_link_libraries(${M_NAME} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
  castwell_batched(${M_NAME})
  if(CASTWELL_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(tests)
      add_executable(${M_NAME}_tests ${tests})
      target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
      target_compile_definitions(${M_NAME}_tests PRIVATE CASTWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      castwell_test_program(${M_NAME}_tests)
    endif()
  endif()
endfunction()

# castwell_batched(<target>)
# Compiles the target's sources in batches (a unity build), each batch one compiler run, with the standard headers
# and the JSON library precompiled: most of a source's compile time went to those headers. Every source must
# therefore build next to the others of its target: helpers local to a file go in an anonymous namespace under a
# name that no other file of the target uses.
function(castwell_batched target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CASTWELL_UNITY_BATCH})
  target_precompile_headers(${target} PRIVATE
    <algorithm> <filesystem> <functional> <map> <memory> <optional> <set> <string> <string_view> <thread>
    <vector> <nlohmann/json.hpp>)
endfunction()

# castwell_test_code(<target>)
# Code that only the tests run (test programs, test support): batched as above, with the test framework's headers
# precompiled too, and in the optimised tree at -Og, so that the code under test (the libraries) stays as it
# ships while the tests themselves build quickly.
function(castwell_test_code target)
  castwell_batched(${target})
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
endfunction()

# castwell_test_program(<target>)
# A GoogleTest program: test code (above) that CTest runs in CASTWELL_TEST_SHARDS shards, each one process
# running its part of the cases (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX), named <target>.shard<i>of<n>; a failing
# shard's output marks each failed case and lists them at its end (a crash ends it after the case's RUN line).
# With CASTWELL_TEST_SHARDS 0 every case is a CTest test of its own (slower: one process per case), so that
# `ctest -R <Suite>.<case>` picks single cases.
function(castwell_test_program target)
  castwell_test_code(${target})
  if(CASTWELL_TEST_SHARDS EQUAL 0)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
    return()
  endif()
  math(EXPR last "${CASTWELL_TEST_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(name "${target}.shard${number}of${CASTWELL_TEST_SHARDS}")
    add_test(NAME ${name} COMMAND ${target})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${CASTWELL_TEST_SHARDS};GTEST_SHARD_INDEX=${index}"
      TIMEOUT 900)
  endforeach()
endfunction()

# castwell_require_check(<variable> <key> <what> <compiled> <compile output> <exit code> <output> [<advice>])
# The verdict of a configure-time check of a build setting (a try_run of a small program given the setting's value):
# a check that could not be built, or that exited non-zero, stops the configure step, naming the setting <variable>
# (the key <key> of config/product.json), with what the check printed and the advice.
function(castwell_require_check var key what compiled compile_output exit_code output)
  if(NOT compiled)
    message(FATAL_ERROR "The ${what} check could not be built:\n${compile_output}")
  endif()
  if(NOT exit_code EQUAL 0)
    message(FATAL_ERROR "${var} (\"${key}\" in config/product.json): ${output}${ARGN}")
  endif()
endfunction()
