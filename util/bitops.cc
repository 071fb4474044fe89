/*
 * Searching bitmaps of 32-bit words for set and clear bits.
 */
#include "yvor/osdep.h"
#include "yvor/bitops.h"

// Scans a bitmap a word at a time for the next set bit, the next clear bit or the last set bit,
// and answers with the bitmap's size when there is none. The two forward searches share one path:
// a partial first word is masked, whole words are skipped while they hold no hit, the tail is
// masked, and the lowest hit is added to the word's base index.
static constexpr BitmapWord ALL_ONES = ~(BitmapWord)0;

/* The bits of a word at and above position `bit` (0 .. 31). */
static inline BitmapWord mask_from(unsigned long bit)
{
    return ALL_ONES << bit;
}

/* The lowest `nbits` bits of a word (1 .. 32). */
static inline BitmapWord mask_low(unsigned long nbits)
{
    // A count of 0 would shift by the full word width, which is undefined, so callers pass only a
    // nonzero remainder.
    return ALL_ONES >> (BITS_PER_WORD - nbits);
}

unsigned long find_next_bit(const BitmapWord *addr, unsigned long size,
                            unsigned long offset)
{
    if (offset >= size) {
        return size;
    }
    const BitmapWord *p = addr + BIT_WORD(offset);
    unsigned long result = offset - (offset % BITS_PER_WORD);
    BitmapWord tmp;

    // From here size is counted from the start of the current word, so result + size still equals
    // the caller's size. Size 40 with offset 35 gives result 32, size 8 and offset 3.
    size -= result;
    offset %= BITS_PER_WORD;
    if (offset) {
        tmp = *p++ & mask_from(offset);
        if (size < BITS_PER_WORD) {
            goto found_first;
        }
        if (tmp) {
            goto found_middle;
        }
        size -= BITS_PER_WORD;
        result += BITS_PER_WORD;
    }
    while (size >= 4 * BITS_PER_WORD) {
        tmp = p[0];
        BitmapWord d1 = p[1], d2 = p[2], d3 = p[3];
        if (tmp) {
            goto found_middle;
        }
        // The hit lies in one of the next three words; the loop below rescans from p to find
        // which.
        if (d1 | d2 | d3) {
            break;
        }
        p += 4;
        result += 4 * BITS_PER_WORD;
        size -= 4 * BITS_PER_WORD;
    }
    while (size >= BITS_PER_WORD) {
        if ((tmp = *p++)) {
            goto found_middle;
        }
        result += BITS_PER_WORD;
        size -= BITS_PER_WORD;
    }
    if (!size) {
        return result;
    }
    tmp = *p;

found_first:
    tmp &= mask_low(size);
    if (tmp == 0) {
        return result + size;
    }
found_middle:
    return result + ctz32(tmp);
}

unsigned long find_next_zero_bit(const BitmapWord *addr, unsigned long size,
                                 unsigned long offset)
{
    if (offset >= size) {
        return size;
    }
    const BitmapWord *p = addr + BIT_WORD(offset);
    unsigned long result = offset - (offset % BITS_PER_WORD);
    BitmapWord tmp;

    size -= result;
    offset %= BITS_PER_WORD;
    if (offset) {
        // Bits below the offset are forced to one, so a clear bit before the starting point is not
        // reported.
        tmp = *p++ | ~mask_from(offset);
        if (size < BITS_PER_WORD) {
            goto found_first;
        }
        if (~tmp) {
            goto found_middle;
        }
        size -= BITS_PER_WORD;
        result += BITS_PER_WORD;
    }
    while (size >= BITS_PER_WORD) {
        if (~(tmp = *p++)) {
            goto found_middle;
        }
        result += BITS_PER_WORD;
        size -= BITS_PER_WORD;
    }
    if (!size) {
        return result;
    }
    tmp = *p;

found_first:
    /* Bits past the end count as set, so they are never found. */
    tmp |= ~mask_low(size);
    if (tmp == ALL_ONES) {
        return result + size;
    }
found_middle:
    return result + ctz32(~tmp);
}

unsigned long find_last_bit(const BitmapWord *addr, unsigned long size)
{
    if (!size) {
        return size;
    }
    unsigned long words = BITS_TO_WORDS(size);
    BitmapWord tmp = addr[--words];
    if (size % BITS_PER_WORD) {
        tmp &= mask_low(size % BITS_PER_WORD);
    }
    for (;;) {
        if (tmp) {
            // With size 40 and bit 37 the highest set, the word index is 1 and clz32 gives 26: 32
            // + 31 - 26 = 37.
            return words * BITS_PER_WORD + BITS_PER_WORD - 1 - clz32(tmp);
        }
        if (!words) {
            return size;
        }
        tmp = addr[--words];
    }
}
