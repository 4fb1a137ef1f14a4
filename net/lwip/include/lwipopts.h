// Options of the lwIP build inside dorv's userspace stack: no operating system layer (every call
// comes from the stack's one strand), TCP only inside lwIP over IPv4 and IPv6 (UDP, ICMP and the
// other protocols are taken off in the input hooks and handled by dorv itself), and one netif
// that accepts every destination the hooks let through.
#pragma once

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

#define MEM_ALIGNMENT 8
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_SIZE (4 * 1024 * 1024)

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 0
#define LWIP_RAW 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_ICMP6 1
#define LWIP_IPV6_FRAG 0
#define LWIP_IPV6_REASS 0
#define LWIP_ND6_QUEUEING 0
#define IP_REASSEMBLY 0
#define IP_FRAG 0
#define IP_FORWARD 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0

#define TCP_MSS 1460
#define TCP_WND (64 * TCP_MSS)
#define TCP_SND_BUF (64 * TCP_MSS)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_QUEUE_OOSEQ 1
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 0
#define MEMP_NUM_TCP_PCB 4096
#define MEMP_NUM_TCP_SEG 65536
#define PBUF_POOL_SIZE 1024

#define LWIP_CHECKSUM_ON_COPY 1
#define LWIP_STATS 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

// The hooks: each input packet passes through dorv's classifier before lwIP sees it.
#define LWIP_HOOK_FILENAME "dorv_lwip_hooks.h"
#define LWIP_HOOK_IP4_INPUT(p, inp) dorv_lwip_ip4_input((p), (inp))
#define LWIP_HOOK_IP6_INPUT(p, inp) dorv_lwip_ip6_input((p), (inp))
#define LWIP_IPV6_SCOPES 0
#define LWIP_HOOK_IP4_ROUTE(dest) dorv_lwip_route()
#define LWIP_HOOK_IP6_ROUTE(src, dest) dorv_lwip_route()
