// The input hooks of dorv's lwIP build (defined in the stack wrapper). Each returns non-zero when
// it has taken the packet (and freed it); otherwise lwIP goes on with the packet, which the hook
// has made acceptable to the netif whatever its destination.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
struct pbuf;
struct netif;
int dorv_lwip_ip4_input(struct pbuf* p, struct netif* inp);
int dorv_lwip_ip6_input(struct pbuf* p, struct netif* inp);
// Every packet leaves through the one netif of the stack.
struct netif* dorv_lwip_route(void);
#ifdef __cplusplus
}
#endif
