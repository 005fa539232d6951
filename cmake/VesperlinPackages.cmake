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

# A DLL built from `source` for a Windows test and embedded in `test`, whose
# code finds its bytes as <namespace>::embeddedFiles().at("<dll>.dll"). It
# links its runtime statically so that it imports system DLLs only.
function(vesperlin_test_dll test dll namespace source)
  add_library(${test}_${dll} SHARED ${source})
  set_target_properties(${test}_${dll} PROPERTIES PREFIX "" OUTPUT_NAME ${dll}
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${dll})
  target_link_options(${test}_${dll} PRIVATE -static -static-libgcc -static-libstdc++)
  set(embedded ${CMAKE_CURRENT_BINARY_DIR}/embedded_${dll}.cpp)
  add_custom_command(
    OUTPUT ${embedded}
    COMMAND ${CMAKE_COMMAND} -DOUT=${embedded} -DNAMESPACE=${namespace} -DFUNCTION=embeddedFiles
            -DDIR=${CMAKE_CURRENT_BINARY_DIR}/${dll} -DGLOB=${dll}.dll -DPREFIX=
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${test}_${dll} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding ${dll}.dll in ${test}"
    VERBATIM)
  target_sources(${test} PRIVATE ${embedded})
endfunction()
