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

# ngtcp2's CMake build names its static libraries *_static.a while its
# pkg-config files say -lngtcp2 and -lngtcp2_crypto_gnutls; link the files
# themselves, the crypto helpers first since they call into ngtcp2.
if(TARGET PkgConfig::NGTCP2)
  set_property(TARGET PkgConfig::NGTCP2 PROPERTY INTERFACE_LINK_LIBRARIES
    ${VESPERLIN_WINDOWS_DEPS}/lib/libngtcp2_crypto_gnutls_static.a
    ${VESPERLIN_WINDOWS_DEPS}/lib/libngtcp2_static.a)
endif()

if(TARGET vl_deps_gnutls)
  add_library(vl_gnutls_imports STATIC ${CMAKE_CURRENT_LIST_DIR}/gnutls_imports_windows.c)
  target_link_libraries(vl_gnutls_imports PUBLIC PkgConfig::GNUTLS)
  target_link_libraries(vl_deps_gnutls INTERFACE vl_gnutls_imports)
endif()

# In C++23 mode GCC 12's <typeinfo> defines std::type_info::operator== inline
# while mingw's libstdc++.a also carries an out-of-line copy of the same
# function; the linker would reject the duplicate.
add_link_options(-Wl,--allow-multiple-definition)
