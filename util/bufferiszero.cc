/*
 * Zero-byte test with one routine per instruction-set level.
 *
 * Every routine ORs the buffer's contents together and leaves as soon as a
 * group it has processed was non-zero. The vector routines read the first
 * vector unaligned, then aligned groups of four vectors starting at the first
 * aligned address after it, and finish with vectors that reach exactly to the
 * buffer's end. Re-reading bytes is harmless; reading outside the buffer is
 * not, so every load below stays inside [buf, buf + len): the aligned group
 * loop ends at the last aligned address at or before the end, and the tail
 * loads are placed back from the end.
 */
#include "yvor/osdep.h"

#include <cpuid.h>
#include <immintrin.h>

#include "yvor/bufferiszero.h"
#include "yvor/module.h"

typedef bool (*BufferZeroFunc)(const void *buf, size_t len);

uint32_t cpuid_cache;

static bool buffer_zero_int(const void *buf, size_t len)
{
    const unsigned char *b = (const unsigned char *)buf;

    if (len < 8) {
        unsigned char t = 0;
        for (size_t i = 0; i < len; i++) {
            t |= b[i];
        }
        return t == 0;
    }

    uint64_t t, last;
    memcpy(&t, b, 8);
    memcpy(&last, b + len - 8, 8);
    /* Aligned words after the first: [p, e) lies inside the buffer. */
    const uint64_t *p = (const uint64_t *)(((uintptr_t)b + 8) & ~(uintptr_t)7);
    const uint64_t *e = (const uint64_t *)(((uintptr_t)b + len) & ~(uintptr_t)7);

    for (; e - p >= 8; p += 8) {
        if (t) {
            return false;
        }
        t = p[0] | p[1] | p[2] | p[3] | p[4] | p[5] | p[6] | p[7];
    }
    while (p < e) {
        t |= *p++;
    }
    return (t | last) == 0;
}

/* 16-byte vectors; len >= 64. */
#define BUFFER_ZERO_SSE(name, isa, is_zero)                                    \
    __attribute__((target(isa))) static bool name(const void *buf,             \
                                                  size_t len)                  \
    {                                                                          \
        const char *b = (const char *)buf;                                     \
        const char *end = b + len;                                             \
        __m128i t = _mm_loadu_si128((const __m128i *)b);                       \
        const __m128i *p =                                                     \
            (const __m128i *)(((uintptr_t)b + 16) & ~(uintptr_t)15);           \
        const __m128i *e = (const __m128i *)((uintptr_t)end & ~(uintptr_t)15); \
                                                                               \
        for (; e - p >= 4; p += 4) {                                           \
            if (!is_zero(t)) {                                                 \
                return false;                                                  \
            }                                                                  \
            t = _mm_or_si128(_mm_or_si128(p[0], p[1]),                         \
                             _mm_or_si128(p[2], p[3]));                        \
        }                                                                      \
        /* The three aligned vectors before the aligned end (len >= 64        \
         * keeps e - 3 inside the buffer), then the last 16 bytes. */          \
        t = _mm_or_si128(t, e[-3]);                                            \
        t = _mm_or_si128(t, e[-2]);                                            \
        t = _mm_or_si128(t, e[-1]);                                            \
        t = _mm_or_si128(t, _mm_loadu_si128((const __m128i *)(end - 16)));     \
        return is_zero(t);                                                     \
    }

__attribute__((target("sse2"))) static inline bool sse2_is_zero(__m128i t)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi8(t, _mm_setzero_si128())) == 0xffff;
}

__attribute__((target("sse4.1"))) static inline bool sse4_is_zero(__m128i t)
{
    return _mm_testz_si128(t, t);
}

BUFFER_ZERO_SSE(buffer_zero_sse2, "sse2", sse2_is_zero)
BUFFER_ZERO_SSE(buffer_zero_sse4, "sse4.1", sse4_is_zero)

/* 32-byte vectors; len >= 64. */
__attribute__((target("avx2"))) static bool buffer_zero_avx2(const void *buf, size_t len)
{
    const char *b = (const char *)buf;
    const char *end = b + len;
    __m256i t = _mm256_loadu_si256((const __m256i *)b);
    const __m256i *p = (const __m256i *)(((uintptr_t)b + 32) & ~(uintptr_t)31);
    const __m256i *e = (const __m256i *)((uintptr_t)end & ~(uintptr_t)31);

    if (e - p >= 4) {
        /* len > 128 here, so the tail loads below start inside the buffer. */
        do {
            if (!_mm256_testz_si256(t, t)) {
                return false;
            }
            t = _mm256_or_si256(_mm256_or_si256(p[0], p[1]),
                                _mm256_or_si256(p[2], p[3]));
            p += 4;
        } while (e - p >= 4);
        t = _mm256_or_si256(t, _mm256_loadu_si256((const __m256i *)(end - 128)));
        t = _mm256_or_si256(t, _mm256_loadu_si256((const __m256i *)(end - 96)));
    } else {
        /* At most 159 bytes: bytes 0..63 and the last 128 cover it. */
        t = _mm256_or_si256(t, _mm256_loadu_si256((const __m256i *)(b + 32)));
        if (len > 128) {
            t = _mm256_or_si256(t, _mm256_loadu_si256((const __m256i *)(end - 128)));
            t = _mm256_or_si256(t, _mm256_loadu_si256((const __m256i *)(end - 96)));
        }
    }
    t = _mm256_or_si256(t, _mm256_loadu_si256((const __m256i *)(end - 64)));
    t = _mm256_or_si256(t, _mm256_loadu_si256((const __m256i *)(end - 32)));
    return _mm256_testz_si256(t, t);
}

/*
 * 64-byte vectors. Buffers below 256 bytes take the AVX2 routine (every
 * processor with AVX-512F has AVX2), so the four tail loads, which reach
 * 256 bytes back from the end, always start inside the buffer.
 */
__attribute__((target("avx512f"))) static bool buffer_zero_avx512(const void *buf,
                                                                  size_t len)
{
    if (len < 256) {
        return buffer_zero_avx2(buf, len);
    }
    const char *b = (const char *)buf;
    const char *end = b + len;
    __m512i t = _mm512_loadu_si512(b);
    const __m512i *p = (const __m512i *)(((uintptr_t)b + 64) & ~(uintptr_t)63);
    const __m512i *e = (const __m512i *)((uintptr_t)end & ~(uintptr_t)63);

    for (; e - p >= 4; p += 4) {
        if (_mm512_test_epi64_mask(t, t)) {
            return false;
        }
        t = _mm512_or_si512(_mm512_or_si512(p[0], p[1]), _mm512_or_si512(p[2], p[3]));
    }
    /* At most three aligned vectors remain; all lie in the last 256 bytes. */
    t = _mm512_or_si512(t, _mm512_loadu_si512(end - 256));
    t = _mm512_or_si512(t, _mm512_loadu_si512(end - 192));
    t = _mm512_or_si512(t, _mm512_loadu_si512(end - 128));
    t = _mm512_or_si512(t, _mm512_loadu_si512(end - 64));
    return !_mm512_test_epi64_mask(t, t);
}

static BufferZeroFunc buffer_accel = buffer_zero_int;
static const char *buffer_accel_name = "int";

static void select_accel_fn(uint32_t info)
{
    static const struct {
        uint32_t bit;
        BufferZeroFunc fn;
        const char *name;
    } accel_table[] = {
        { CACHE_AVX512F, buffer_zero_avx512, "avx512f" },
        { CACHE_AVX2, buffer_zero_avx2, "avx2" },
        { CACHE_SSE4, buffer_zero_sse4, "sse4" },
        { CACHE_SSE2, buffer_zero_sse2, "sse2" },
    };

    for (const auto &a : accel_table) {
        if (info & a.bit) {
            buffer_accel = a.fn;
            buffer_accel_name = a.name;
            return;
        }
    }
    buffer_accel = buffer_zero_int;
    buffer_accel_name = "int";
}

static uint64_t read_xcr0(void)
{
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return ((uint64_t)hi << 32) | lo;
}

/*
 * x86-64 processors always implement the identification instruction, so the
 * flags-register probe that 32-bit processors need is left out.
 */
void init_cpuid_cache(void)
{
    uint32_t max, a, b, c, d;
    uint32_t cache = 0;

    max = __get_cpuid_max(0, nullptr);
    if (max >= 1) {
        __cpuid(1, a, b, c, d);
        if (d & bit_SSE2) {
            cache |= CACHE_SSE2;
        }
        if (c & bit_SSE4_1) {
            cache |= CACHE_SSE4;
        }
        /* The wide registers count only when the system saves their state. */
        if ((c & bit_OSXSAVE) && (c & bit_AVX) && max >= 7) {
            uint64_t xcr0 = read_xcr0();
            if ((xcr0 & 6) == 6) {
                __cpuid_count(7, 0, a, b, c, d);
                if (b & bit_AVX2) {
                    cache |= CACHE_AVX2;
                }
                /* Opmask and upper ZMM state as well (mask 0xe0). */
                if ((b & bit_AVX512F) && (b & bit_AVX2) && (xcr0 & 0xe0) == 0xe0) {
                    cache |= CACHE_AVX512F;
                }
            }
        }
    }
    cpuid_cache = cache;
    select_accel_fn(cache);
}

bool test_buffer_is_zero_next_accel(void)
{
    uint32_t info = cpuid_cache;
    if (info == 0) {
        return false;
    }
    info &= info - 1;
    cpuid_cache = info;
    select_accel_fn(info);
    return true;
}

const char *buffer_is_zero_accel_name(void)
{
    return buffer_accel_name;
}

bool buffer_is_zero(const void *buf, size_t len)
{
    if (len == 0) {
        return true;
    }
    if (len < 64) {
        return buffer_zero_int(buf, len);
    }
    return buffer_accel(buf, len);
}
