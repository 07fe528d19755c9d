# castwell_module(NAME <target> [PUBLIC <libs...>] [PRIVATE <libs...>] [TEST_DEPS <libs...>])
# Builds the static library <target> from src/*.cpp with the public include/ folder, and the test program
# <target>_tests from tests/*.cpp, whose cases CTest runs one by one.
#   PUBLIC     what the public headers include (consumers get it too)
#   PRIVATE    what only the sources include
#   TEST_DEPS  what the tests include beyond the module and its public dependencies
function(castwell_module)
  cmake_parse_arguments(M "" "NAME" "PUBLIC;PRIVATE;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${M_NAME} STATIC ${sources})
  target_include_directories(${M_NAME} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  target_link_libraries(${M_NAME} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
  if(CASTWELL_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(tests)
      add_executable(${M_NAME}_tests ${tests})
      target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
      target_compile_definitions(${M_NAME}_tests PRIVATE CASTWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      gtest_discover_tests(${M_NAME}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
    endif()
  endif()
endfunction()
