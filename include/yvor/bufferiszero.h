/*
 * The test whether a buffer holds only zero bytes.
 *
 * The routine used for buffers of 64 bytes or more is chosen once, at load,
 * from the processor's features (init_cpuid_cache); shorter buffers always
 * take the plain integer routine. No routine reads outside [buf, buf + len).
 *
 * Thread: buffer_is_zero may be called from any thread. The selection
 * (init_cpuid_cache, test_buffer_is_zero_next_accel) is not locked: it runs at
 * load, and in tests before any other thread uses the routine.
 */
#ifndef YVOR_BUFFERISZERO_H
#define YVOR_BUFFERISZERO_H

#include "yvor/osdep.h"

/*
 * Feature bits of cpuid_cache. A lower bit stands for a better routine, so
 * clearing the lowest set bit steps down to the next best one.
 */
enum {
    CACHE_AVX512F = 1,
    CACHE_AVX2 = 2,
    CACHE_SSE4 = 4,
    CACHE_SSE2 = 8,
};

extern uint32_t cpuid_cache;

/* True when all len bytes at buf are zero; a length of 0 is zero. */
bool buffer_is_zero(const void *buf, size_t len);

/* Reads the processor's features into cpuid_cache and selects the routine. */
void init_cpuid_cache(void);

/*
 * Clears the lowest set bit of cpuid_cache and selects the best routine the
 * remaining bits allow. Returns false, changing nothing, when no bit was set.
 * For tests, so that each routine can be exercised.
 */
bool test_buffer_is_zero_next_accel(void);

/* The name of the routine in use for 64 bytes or more ("avx2", "int" ...). */
const char *buffer_is_zero_accel_name(void);

#endif /* YVOR_BUFFERISZERO_H */
