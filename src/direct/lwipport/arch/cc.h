/* The platform glue lwIP asks for: diagnostics, assertions and random
 * numbers from the C library; errno from <errno.h>. */
#ifndef VESPERLIN_LWIP_ARCH_CC_H
#define VESPERLIN_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
/* An assertion inside lwIP means its state is no longer consistent: stop
 * rather than relay packets from corrupted state. */
#define LWIP_PLATFORM_ASSERT(x)                                                                \
  do {                                                                                         \
    fprintf(stderr, "lwip assertion \"%s\" failed at line %d in %s\n", x, __LINE__, __FILE__); \
    abort();                                                                                   \
  } while (0)
#define LWIP_RAND() ((u32_t)rand())

#endif
