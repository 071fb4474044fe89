/*
 * Flat bitmaps: arrays of 32-bit words (see yvor/bitops.h for the layout).
 *
 * The caller owns the array; its word count is BITS_TO_WORDS(nbits). Bits
 * past nbits in the last word are ignored by the tests (empty, full, equal,
 * intersects, count_one and the searches) but are written by the word-wise
 * combiners (and, or, xor, andnot), which work on whole words.
 *
 * Thread: everything but the *_atomic functions uses plain loads and stores,
 * and the caller serialises it. bitmap_set_atomic, bitmap_test_and_clear_atomic
 * and bitmap_copy_and_clear_atomic may run concurrently with each other.
 */
#ifndef YVOR_BITMAP_H
#define YVOR_BITMAP_H

#include "yvor/osdep.h"
#include "yvor/bitops.h"

/* The bits of the first word of a range starting at bit `start`. */
#define BITMAP_FIRST_WORD_MASK(start) (~(BitmapWord)0 << ((start) & (BITS_PER_WORD - 1)))
/* The bits of the last word that belong to a bitmap of `nbits` bits. */
#define BITMAP_LAST_WORD_MASK(nbits) (~(BitmapWord)0 >> (-(nbits) & (BITS_PER_WORD - 1)))

/* A new zero-filled bitmap of nbits bits; free it with g_free. */
static inline BitmapWord *bitmap_new(long nbits)
{
    return g_new0(BitmapWord, BITS_TO_WORDS(nbits));
}

/* Whole-bitmap operations over the first `bits` bits. */
int slow_bitmap_empty(const BitmapWord *bitmap, long bits);
int slow_bitmap_full(const BitmapWord *bitmap, long bits);
int slow_bitmap_equal(const BitmapWord *bitmap1, const BitmapWord *bitmap2, long bits);
/* Bits past `bits` in a partial last word of dst are cleared. */
void slow_bitmap_complement(BitmapWord *dst, const BitmapWord *src, long bits);
/*
 * and / andnot return 1 when any result word is non-zero. The last word is
 * not masked, so stray bits past `bits` in the inputs count too.
 */
int slow_bitmap_and(BitmapWord *dst, const BitmapWord *bitmap1,
                    const BitmapWord *bitmap2, long bits);
void slow_bitmap_or(BitmapWord *dst, const BitmapWord *bitmap1,
                    const BitmapWord *bitmap2, long bits);
void slow_bitmap_xor(BitmapWord *dst, const BitmapWord *bitmap1,
                     const BitmapWord *bitmap2, long bits);
int slow_bitmap_andnot(BitmapWord *dst, const BitmapWord *bitmap1,
                       const BitmapWord *bitmap2, long bits);
int slow_bitmap_intersects(const BitmapWord *bitmap1, const BitmapWord *bitmap2,
                           long bits);
long slow_bitmap_count_one(const BitmapWord *bitmap, long nbits);

/* Little-endian storage: 4 bytes per word, bit i in bit i % 32 of word i / 32. */
void bitmap_to_le(BitmapWord *dst, const BitmapWord *src, long nbits);
void bitmap_from_le(BitmapWord *dst, const BitmapWord *src, long nbits);

/* Range operations on bits start .. start + nr - 1; both must be >= 0. */
void bitmap_set(BitmapWord *map, long start, long nr);
void bitmap_clear(BitmapWord *map, long start, long nr);
/* Safe against concurrent setters and clearers. */
void bitmap_set_atomic(BitmapWord *map, long start, long nr);
/* Clears the range atomically; true when any bit of it was set before. */
bool bitmap_test_and_clear_atomic(BitmapWord *map, long start, long nr);
/* Moves the words covering nr bits from src to dst, leaving src zero. */
void bitmap_copy_and_clear_atomic(BitmapWord *dst, BitmapWord *src, long nr);

/*
 * The first index at or after `start`, with index & align_mask == 0, that
 * begins a run of nr clear bits below size; a value greater than size when
 * no such run exists.
 */
unsigned long bitmap_find_next_zero_area(const BitmapWord *map, unsigned long size,
                                         unsigned long start, unsigned long nr,
                                         unsigned long align_mask);

#endif /* YVOR_BITMAP_H */
