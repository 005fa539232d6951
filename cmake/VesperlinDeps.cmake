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
