# lwIP's core as a static library (vl_lwip), compiled with the direct stack's
# own options (src/direct/lwipport). The source is Debian's source package of
# lwIP, never committed: on Linux scripts/lwip-source unpacks it into a cache
# outside the checkout (fetching it on the first configure); the Windows
# cross-build finds the same tree in its dependency prefix. VESPERLIN_LWIP_SOURCE
# in the environment names another tree.
if(DEFINED ENV{VESPERLIN_LWIP_SOURCE})
  set(lwip_dir $ENV{VESPERLIN_LWIP_SOURCE})
elseif(WIN32)
  set(lwip_dir ${VESPERLIN_WINDOWS_DEPS}/src/lwip)
else()
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/lwip-source
                  OUTPUT_VARIABLE lwip_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
if(NOT EXISTS ${lwip_dir}/src/core/tcp_in.c)
  message(FATAL_ERROR "lwIP source not found in ${lwip_dir}")
endif()

# The core only: no sockets, no applications, no Ethernet. lwIP's own
# Filelists.cmake is not used because it writes into the source tree.
set(lwip_sources
  core/init.c core/def.c core/inet_chksum.c core/ip.c core/mem.c core/memp.c core/netif.c
  core/pbuf.c core/stats.c core/sys.c core/tcp.c core/tcp_in.c core/tcp_out.c core/timeouts.c
  core/udp.c core/ipv4/ip4.c core/ipv4/ip4_addr.c core/ipv4/ip4_frag.c core/ipv6/icmp6.c
  core/ipv6/inet6.c core/ipv6/ip6.c core/ipv6/ip6_addr.c core/ipv6/ip6_frag.c core/ipv6/nd6.c)
list(TRANSFORM lwip_sources PREPEND ${lwip_dir}/src/)
add_library(vl_lwip STATIC ${lwip_sources})
set_target_properties(vl_lwip PROPERTIES C_STANDARD 99 LINKER_LANGUAGE C)
target_include_directories(vl_lwip SYSTEM PUBLIC ${PROJECT_SOURCE_DIR}/src/direct/lwipport
                                                 ${lwip_dir}/src/include)
# Third-party code: its warnings are not ours to fix.
target_compile_options(vl_lwip PRIVATE -w)
