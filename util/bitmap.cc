/*
 * Flat bitmaps of 32-bit words: whole-bitmap operations, range set and clear
 * (plain and atomic) and the search for a free aligned run.
 */
#include "yvor/osdep.h"
#include "yvor/bitmap.h"

#include <atomic>

static constexpr BitmapWord ALL_ONES = ~(BitmapWord)0;

static inline std::atomic_ref<BitmapWord> word_ref(BitmapWord *p)
{
    return std::atomic_ref<BitmapWord>(*p);
}

/*
 * True when some word of want(k), over the words of a bitmap of `bits` bits,
 * has a bit set below `bits`: the bits past the end of the last word do not
 * count.
 */
template <typename Want> static bool any_bit_in(long bits, Want want)
{
    long k, lim = bits / BITS_PER_WORD;

    for (k = 0; k < lim; ++k) {
        if (want(k)) {
            return true;
        }
    }
    return bits % BITS_PER_WORD && (want(k) & BITMAP_LAST_WORD_MASK(bits));
}

int slow_bitmap_empty(const BitmapWord *bitmap, long bits)
{
    return !any_bit_in(bits, [bitmap](long k) { return bitmap[k]; });
}

int slow_bitmap_full(const BitmapWord *bitmap, long bits)
{
    return !any_bit_in(bits, [bitmap](long k) { return (BitmapWord)~bitmap[k]; });
}

int slow_bitmap_equal(const BitmapWord *bitmap1, const BitmapWord *bitmap2, long bits)
{
    return !any_bit_in(bits, [=](long k) { return (BitmapWord)(bitmap1[k] ^ bitmap2[k]); });
}

void slow_bitmap_complement(BitmapWord *dst, const BitmapWord *src, long bits)
{
    long k, lim = bits / BITS_PER_WORD;

    for (k = 0; k < lim; ++k) {
        dst[k] = ~src[k];
    }
    if (bits % BITS_PER_WORD) {
        dst[k] = ~src[k] & BITMAP_LAST_WORD_MASK(bits);
    }
}

int slow_bitmap_and(BitmapWord *dst, const BitmapWord *bitmap1,
                    const BitmapWord *bitmap2, long bits)
{
    long k, nr = BITS_TO_WORDS(bits);
    BitmapWord result = 0;

    for (k = 0; k < nr; k++) {
        result |= (dst[k] = bitmap1[k] & bitmap2[k]);
    }
    return result != 0;
}

void slow_bitmap_or(BitmapWord *dst, const BitmapWord *bitmap1,
                    const BitmapWord *bitmap2, long bits)
{
    long k, nr = BITS_TO_WORDS(bits);

    for (k = 0; k < nr; k++) {
        dst[k] = bitmap1[k] | bitmap2[k];
    }
}

void slow_bitmap_xor(BitmapWord *dst, const BitmapWord *bitmap1,
                     const BitmapWord *bitmap2, long bits)
{
    long k, nr = BITS_TO_WORDS(bits);

    for (k = 0; k < nr; k++) {
        dst[k] = bitmap1[k] ^ bitmap2[k];
    }
}

int slow_bitmap_andnot(BitmapWord *dst, const BitmapWord *bitmap1,
                       const BitmapWord *bitmap2, long bits)
{
    long k, nr = BITS_TO_WORDS(bits);
    BitmapWord result = 0;

    for (k = 0; k < nr; k++) {
        result |= (dst[k] = bitmap1[k] & ~bitmap2[k]);
    }
    return result != 0;
}

int slow_bitmap_intersects(const BitmapWord *bitmap1, const BitmapWord *bitmap2,
                           long bits)
{
    return any_bit_in(bits, [=](long k) { return (BitmapWord)(bitmap1[k] & bitmap2[k]); });
}

long slow_bitmap_count_one(const BitmapWord *bitmap, long nbits)
{
    long k, lim = nbits / BITS_PER_WORD, result = 0;

    for (k = 0; k < lim; k++) {
        result += ctpop32(bitmap[k]);
    }
    if (nbits % BITS_PER_WORD) {
        result += ctpop32(bitmap[k] & BITMAP_LAST_WORD_MASK(nbits));
    }
    return result;
}

/* On a little-endian host both directions are a plain copy. */
void bitmap_to_le(BitmapWord *dst, const BitmapWord *src, long nbits)
{
    long nr = BITS_TO_WORDS(nbits);

    for (long k = 0; k < nr; k++) {
        dst[k] = GUINT32_TO_LE(src[k]);
    }
}

void bitmap_from_le(BitmapWord *dst, const BitmapWord *src, long nbits)
{
    long nr = BITS_TO_WORDS(nbits);

    for (long k = 0; k < nr; k++) {
        dst[k] = GUINT32_FROM_LE(src[k]);
    }
}

/*
 * Calls op(p, mask) for each word p that the bit range [start, start + nr)
 * touches, mask holding the range's bits in that word. True when the range
 * ends inside a word, which then was the last call (and its mask is never all
 * ones).
 */
template <typename Op> static bool for_each_word_in_range(BitmapWord *map, long start, long nr,
                                                          Op op)
{
    yvor_assert(start >= 0 && nr >= 0);

    BitmapWord *p = map + BIT_WORD(start);
    const long size = start + nr;
    long bits_in_word = BITS_PER_WORD - (start % BITS_PER_WORD);
    BitmapWord mask = BITMAP_FIRST_WORD_MASK(start);

    while (nr >= bits_in_word) {
        op(p, mask);
        nr -= bits_in_word;
        bits_in_word = BITS_PER_WORD;
        mask = ALL_ONES;
        p++;
    }
    if (nr) {
        op(p, mask & BITMAP_LAST_WORD_MASK(size));
        return true;
    }
    return false;
}

void bitmap_set(BitmapWord *map, long start, long nr)
{
    for_each_word_in_range(map, start, nr, [](BitmapWord *p, BitmapWord mask) { *p |= mask; });
}

void bitmap_clear(BitmapWord *map, long start, long nr)
{
    for_each_word_in_range(map, start, nr, [](BitmapWord *p, BitmapWord mask) { *p &= ~mask; });
}

void bitmap_set_atomic(BitmapWord *map, long start, long nr)
{
    bool ended_in_word = for_each_word_in_range(map, start, nr, [](BitmapWord *p, BitmapWord mask) {
        if (mask == ALL_ONES) {
            /* A whole word: storing all ones cannot lose a concurrent set. */
            word_ref(p).store(ALL_ONES, std::memory_order_relaxed);
        } else {
            word_ref(p).fetch_or(mask);
        }
    });
    if (!ended_in_word) {
        /* No atomic read-modify-write came last: order the plain stores. */
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

/* Clears the bits of mask in *p, keeping the others; the old bits of mask. */
static BitmapWord clear_word_atomic(BitmapWord *p, BitmapWord mask)
{
    auto ref = word_ref(p);
    BitmapWord old = ref.load(std::memory_order_relaxed);
    while (!ref.compare_exchange_weak(old, old & ~mask)) {
    }
    return old & mask;
}

bool bitmap_test_and_clear_atomic(BitmapWord *map, long start, long nr)
{
    yvor_assert(start >= 0 && nr >= 0);

    if (nr == 0) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return false;
    }

    BitmapWord dirty = 0;
    bool ended_in_word = for_each_word_in_range(map, start, nr, [&dirty](BitmapWord *p,
                                                                         BitmapWord mask) {
        if (mask == ALL_ONES) {
            if (word_ref(p).load(std::memory_order_relaxed)) {
                dirty |= word_ref(p).exchange(0);
            }
        } else {
            dirty |= clear_word_atomic(p, mask);
        }
    });
    if (!ended_in_word && !dirty) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    return dirty != 0;
}

void bitmap_copy_and_clear_atomic(BitmapWord *dst, BitmapWord *src, long nr)
{
    if (nr <= 0) {
        return;
    }
    long words = BITS_TO_WORDS(nr);
    for (long i = 0; i < words; i++) {
        dst[i] = word_ref(&src[i]).exchange(0);
    }
}

unsigned long bitmap_find_next_zero_area(const BitmapWord *map, unsigned long size,
                                         unsigned long start, unsigned long nr,
                                         unsigned long align_mask)
{
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);
        index = (index + align_mask) & ~align_mask;

        /* index + nr may not fit: answer with a value past size either way. */
        if (index > size || nr > size - index) {
            return nr > ULONG_MAX - index ? ULONG_MAX : index + nr;
        }
        unsigned long end = index + nr;
        unsigned long i = find_next_bit(map, end, index);
        if (i >= end) {
            return index;
        }
        start = i + 1;
    }
}
