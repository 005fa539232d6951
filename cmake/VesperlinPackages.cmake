# One static library per source package: src/<name>/*.cpp, where files ending
# in _linux.cpp or _windows.cpp are only compiled on their own platform.
function(vesperlin_package name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  add_library(vl_${name} STATIC ${sources})
  target_include_directories(vl_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vl_${name} PUBLIC ${ARG_DEPS})
endfunction()

# One GoogleTest executable per test folder: tests/<name>/*_test.cpp.
function(vesperlin_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # The watchdog ends a test that hangs, naming it.
  add_executable(${name}_test ${sources} ${PROJECT_SOURCE_DIR}/tests/support/watchdog.cpp)
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# One libFuzzer target: fuzz/<name>.cpp.
function(vesperlin_fuzzer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  # Fakes shared with the tests (tests/support).
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()
