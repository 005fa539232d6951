/* lwIP's options for the direct stack: one instance per process, driven by
 * one thread (no operating-system layer), memory from the C heap, IPv4 and
 * IPv6 with TCP and UDP only. Echo requests are answered outside lwIP, and
 * routes come from the hooks in direct_hooks.h. */
#ifndef VESPERLIN_LWIPOPTS_H
#define VESPERLIN_LWIPOPTS_H

/* One thread calls every lwIP function; no locking inside lwIP. */
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

/* Memory: the C heap, no fixed pools and no statistics, so that a pbuf may
 * be allocated on the thread that injects a packet (see core.cpp). The
 * limits are the direct stack's own counts and lwIP's windows. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define LWIP_STATS 0

/* Protocols. ICMPv6 must be compiled in for IPv6; only TCP and UDP packets
 * ever reach lwIP. */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_ICMP 0
#define LWIP_ICMP6 1
#define LWIP_RAW 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SCOPES 0
#define LWIP_IPV6_NUM_ADDRESSES 1
#define LWIP_ND6_TCP_REACHABILITY_HINTS 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_ND6_ALLOW_RA_UPDATES 0

/* No forwarding; reassembly and fragmentation on, with a bound on what a
 * reassembly may hold. */
#define IP_FORWARD 0
#define LWIP_IPV6_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
#define IP_REASS_MAX_PBUFS 128
/* 64-bit hosts need the header copy: the fragment bookkeeping does not fit
 * into an IPv6 header. */
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define IP_DEFAULT_TTL 64

/* TCP: windows large enough for the microsecond round trip to the device,
 * selective acknowledgements of what arrived out of order, and a fast timer
 * (25 ms, so retransmissions are timed in 50 ms steps instead of 500). */
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_WND (256 * 1024)
#define TCP_SND_BUF (256 * 1024)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_SNDLOWAT (16 * 1024)
#define LWIP_TCP_SACK_OUT 1
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_LISTEN_BACKLOG 0
#define TCP_MSL 2000
#define TCP_TMR_INTERVAL 25
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_TCP_PCB_NUM_EXT_ARGS 1

/* Misc. */
#define LWIP_CHECKSUM_ON_COPY 1
#define SO_REUSE 1
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1
#define LWIP_NETIF_HOSTNAME 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_SINGLE_NETIF 0

/* Routes to the tunnels' addresses. */
#define LWIP_HOOK_FILENAME "direct_hooks.h"
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) direct_route4(src, dest)
#define LWIP_HOOK_IP6_ROUTE(src, dest) direct_route6(src, dest)

#endif
