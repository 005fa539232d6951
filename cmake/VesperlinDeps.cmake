# Third-party libraries. On Linux they come from Debian's packages through
# pkg-config; the Windows cross-build points PKG_CONFIG_LIBDIR at its own prefix.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)

add_library(vl_deps_gnutls INTERFACE)
target_link_libraries(vl_deps_gnutls INTERFACE PkgConfig::GNUTLS Threads::Threads)

# HTTP/2 header compression: only nghttp2's HPACK encoder and decoder are used.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
add_library(vl_deps_nghttp2 INTERFACE)
target_link_libraries(vl_deps_nghttp2 INTERFACE PkgConfig::NGHTTP2)

# QUIC: ngtcp2 with its GnuTLS crypto helpers.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
add_library(vl_deps_ngtcp2 INTERFACE)
target_link_libraries(vl_deps_ngtcp2 INTERFACE PkgConfig::NGTCP2 vl_deps_gnutls)

# HTTP/3 field compression: only nghttp3's QPACK encoder and decoder are used.
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3)
add_library(vl_deps_nghttp3 INTERFACE)
target_link_libraries(vl_deps_nghttp3 INTERFACE PkgConfig::NGHTTP3)

# JSON: nlohmann-json, header-only. The Windows cross-build uses the same
# headers, copied on their own into the build tree so that no other Linux
# header can be found beside them.
if(WIN32)
  find_path(VL_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(COPY ${VL_JSON_INCLUDE}/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/deps-json)
  add_library(vl_deps_json INTERFACE)
  target_include_directories(vl_deps_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/deps-json)
else()
  find_package(nlohmann_json 3.11 REQUIRED)
  add_library(vl_deps_json INTERFACE)
  target_link_libraries(vl_deps_json INTERFACE nlohmann_json::nlohmann_json)
endif()
