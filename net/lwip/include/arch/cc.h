// Platform settings of dorv's lwIP build: a hosted C library and the compiler's byte order.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define LWIP_NO_STDINT_H 0
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_RAND() ((u32_t)rand())
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                      \
  do {                                                               \
    fprintf(stderr, "lwIP assertion failed: %s (%s:%d)\n", x, __FILE__, __LINE__); \
    abort();                                                         \
  } while (0)
#ifndef BYTE_ORDER
#define BYTE_ORDER __BYTE_ORDER__
#define LITTLE_ENDIAN __ORDER_LITTLE_ENDIAN__
#define BIG_ENDIAN __ORDER_BIG_ENDIAN__
#endif
