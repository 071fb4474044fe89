/*
 * Bit operations on arrays of 32-bit words.
 *
 * A bitmap is an array of 32-bit words: bit i lives in word i / 32 at bit
 * position i % 32, counted from the least significant bit. The word is 32 bits
 * on every host (not the host's `unsigned long`), because callers store these
 * words in image files and the layout has to be the same everywhere. Sizes
 * and indexes are bit counts in the host's `long`.
 *
 * Thread: the plain functions use plain loads and stores; the caller
 * serialises them.
 */
#ifndef YVOR_BITOPS_H
#define YVOR_BITOPS_H

#include "yvor/osdep.h"

typedef uint32_t BitmapWord;

#define BITS_PER_WORD 32
#define BIT_WORD(nr) ((nr) / BITS_PER_WORD)
#define BIT_MASK(nr) ((BitmapWord)1 << ((nr) % BITS_PER_WORD))
#define BITS_TO_WORDS(nr) DIV_ROUND_UP((nr), BITS_PER_WORD)

/* Population count, count of trailing zeros and leading zeros; 32 for 0. */
static inline int ctpop32(uint32_t val)
{
    return __builtin_popcount(val);
}

static inline int ctz32(uint32_t val)
{
    return val ? __builtin_ctz(val) : 32;
}

static inline int clz32(uint32_t val)
{
    return val ? __builtin_clz(val) : 32;
}

static inline int ctz64(uint64_t val)
{
    return val ? __builtin_ctzll(val) : 64;
}

static inline void set_bit(long nr, BitmapWord *addr)
{
    addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}

static inline void clear_bit(long nr, BitmapWord *addr)
{
    addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}

static inline void change_bit(long nr, BitmapWord *addr)
{
    addr[BIT_WORD(nr)] ^= BIT_MASK(nr);
}

static inline bool test_bit(long nr, const BitmapWord *addr)
{
    return (addr[BIT_WORD(nr)] & BIT_MASK(nr)) != 0;
}

/*
 * Searches. `size` and `offset` are bit counts; each returns `size` when
 * nothing is found, and does not read the array when offset >= size.
 */
unsigned long find_next_bit(const BitmapWord *addr, unsigned long size,
                            unsigned long offset);
unsigned long find_next_zero_bit(const BitmapWord *addr, unsigned long size,
                                 unsigned long offset);
/* The highest set bit below size, or size when none is set. */
unsigned long find_last_bit(const BitmapWord *addr, unsigned long size);

static inline unsigned long find_first_bit(const BitmapWord *addr, unsigned long size)
{
    return find_next_bit(addr, size, 0);
}

static inline unsigned long find_first_zero_bit(const BitmapWord *addr,
                                                unsigned long size)
{
    return find_next_zero_bit(addr, size, 0);
}

#endif /* YVOR_BITOPS_H */
