# Settings of the Windows cross-build (toolchain file cmake/mingw-w64.cmake).
# Test executables run under Wine in a Wine prefix private to this build tree.
if(NOT WIN32)
  return()
endif()

# Keeps <windows.h> from defining min/max macros and from pulling in the old
# <winsock.h>, which clashes with <winsock2.h>.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN)
# The nghttp2/nghttp3/ngtcp2 headers declare dllimport unless told the
# libraries are static.
add_compile_definitions(NGHTTP2_STATICLIB NGHTTP3_STATICLIB NGTCP2_STATICLIB)

set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run ${CMAKE_BINARY_DIR}/wine)
