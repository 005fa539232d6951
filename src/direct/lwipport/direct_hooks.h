/* The route hooks lwIP calls for every packet it sends: each tunnel address
 * leads to the interface of the tunnel that owns it (see core.cpp). */
#ifndef VESPERLIN_DIRECT_HOOKS_H
#define VESPERLIN_DIRECT_HOOKS_H

#include "lwip/ip4_addr.h"
#include "lwip/ip6_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct netif;
struct netif* direct_route4(const ip4_addr_t* src, const ip4_addr_t* dest);
struct netif* direct_route6(const ip6_addr_t* src, const ip6_addr_t* dest);

#ifdef __cplusplus
}
#endif

#endif
