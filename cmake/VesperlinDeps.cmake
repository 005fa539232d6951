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
