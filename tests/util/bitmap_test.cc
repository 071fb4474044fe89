/*
 * Checks bitmap routines over 32-bit words against slower or hand-worked answers. The randomized
 * search test builds a Model, whose set() writes the same bit to packed words and to a bit vector,
 * and compares each search with a plain loop over the vector. Other tests use small fixed maps,
 * several with sizes that end inside a word, so that the handling of bits past the size shows. The
 * last test lets two threads work on one map and compares the outcome after both have been joined.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "yvor/osdep.h"
#include "yvor/bitmap.h"

namespace {

/* A bitmap of 32-bit words next to a plain bit vector that says what it holds. */
struct Model {
    std::vector<BitmapWord> words;
    std::vector<bool> bits;

    // One word more than the bits need: words.back() then lies wholly past the size and exists
    // even for nbits 0. Both forms start all clear.
    explicit Model(size_t nbits) : words(BITS_TO_WORDS(nbits) + 1), bits(nbits) {}

    // Keeps the two forms in step, so bits below nbits should change through here. i must be below
    // nbits, as neither form checks it.
    void set(size_t i, bool v)
    {
        bits[i] = v;
        if (v) {
            set_bit(i, words.data());
        } else {
            clear_bit(i, words.data());
        }
    }
};

TEST(Bitmap, SetAndClearRangesAcrossWordBoundaries)
{
    // Covers empty ranges, whole words and ranges that begin or end inside a word. {1, 94} covers
    // bits 1 to 94: part of word 0, all of word 1 and word 2 without its top bit.
    struct Case {
        long start, nr;
    } cases[] = {{30, 4}, {0, 0}, {5, 0}, {0, 32}, {0, 64}, {31, 1},
                 {32, 32}, {1, 94}, {33, 63}, {0, 96}, {64, 1}, {7, 25}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " nr " << c.nr);
        // Four words hold 128 bits while the ranges end at bit 95 at the latest, so the last word
        // shows a write that runs too far.
        std::vector<BitmapWord> set_map(4, 0), clear_map(4, ~0u);
        bitmap_set(set_map.data(), c.start, c.nr);
        bitmap_clear(clear_map.data(), c.start, c.nr);
        for (long i = 0; i < 128; i++) {
            bool inside = i >= c.start && i < c.start + c.nr;
            EXPECT_EQ(test_bit(i, set_map.data()), inside) << "bit " << i;
            EXPECT_EQ(test_bit(i, clear_map.data()), !inside) << "bit " << i;
        }
    }
    /* The worked example: bits 30, 31 of word 0 and 0, 1 of word 1. */
    BitmapWord map[2] = {0, 0};
    bitmap_set(map, 30, 4);
    EXPECT_EQ(map[0], 0xc0000000u);
    EXPECT_EQ(map[1], 0x3u);
}

TEST(Bitmap, SearchesAgreeWithModelAndIgnoreBitsPastSize)
{
    // The fixed seed makes the rounds repeat, so a failing size and offset can be reproduced.
    std::mt19937 rng(1170);
    for (int round = 0; round < 400; round++) {
        size_t size = rng() % 300;
        Model m(size);
        int density = rng() % 4; /* sparse .. dense */
        for (size_t i = 0; i < size; i++) {
            unsigned r = rng() % 16;
            // Density 0 sets about one bit in 16, 3 sets about 15 in 16, and 1 and 2 set half, so
            // both long runs and quick changes occur.
            m.set(i, density == 0 ? r == 0 : density == 3 ? r != 0 : r < 8);
        }
        /* Garbage past size in the last word must never be reported. */
        if (size % 32) {
            // For size 40 the last word has 8 bits in use; the mask covers these, and its
            // complement sets the 24 above them. A multiple of 32 has no such tail.
            m.words[size / 32] |= ~BITMAP_LAST_WORD_MASK(size);
        }
        // The spare word is all ones, so a search that runs one word too far finds a set bit.
        m.words.back() = ~0u;

        // Offsets at and past the end are tried too; there both searches must return size.
        for (size_t off = 0; off <= size + 2; off++) {
            // The value size means "not found yet", so each variable keeps its first hit and stays
            // at size without one.
            size_t next = size, next_zero = size;
            for (size_t i = off; i < size; i++) {
                if (m.bits[i] && next == size) {
                    next = i;
                }
                if (!m.bits[i] && next_zero == size) {
                    next_zero = i;
                }
            }
            ASSERT_EQ(find_next_bit(m.words.data(), size, off), next)
                << "size " << size << " off " << off;
            ASSERT_EQ(find_next_zero_bit(m.words.data(), size, off), next_zero)
                << "size " << size << " off " << off;
        }
        size_t last = size;
        // The test comes before the decrement, so i runs from size - 1 down to 0 and the unsigned
        // index is not used after it wraps. With size 0 the body does not run.
        for (size_t i = size; i-- > 0;) {
            if (m.bits[i]) {
                last = i;
                break;
            }
        }
        ASSERT_EQ(find_last_bit(m.words.data(), size), last) << "size " << size;

        long ones = 0;
        for (bool b : m.bits) {
            ones += b;
        }
        ASSERT_EQ(slow_bitmap_count_one(m.words.data(), size), ones);
        ASSERT_EQ(slow_bitmap_empty(m.words.data(), size), ones == 0);
        // For size 0 the count is 0 as well, so an empty range counts as both empty and full.
        ASSERT_EQ(slow_bitmap_full(m.words.data(), size), ones == (long)size);
    }
}

TEST(Bitmap, SearchPastSizeDoesNotReadTheArray)
{
    // A read through the null array would fault, so the start must be compared with the size
    // first. The result is the size, 100, even for a start of 1000.
    EXPECT_EQ(find_next_bit(nullptr, 100, 100), 100u);
    EXPECT_EQ(find_next_bit(nullptr, 100, 1000), 100u);
    EXPECT_EQ(find_next_zero_bit(nullptr, 100, 100), 100u);
    EXPECT_EQ(find_last_bit(nullptr, 0), 0u);

    BitmapWord zero[4] = {};
    EXPECT_EQ(find_next_bit(zero, 100, 0), 100u);
    /* The only set bit lies past size. */
    BitmapWord tail[1] = {1u << 20};
    EXPECT_EQ(find_last_bit(tail, 20), 20u);
}

TEST(Bitmap, WholeMapOperations)
{
    /* 33 bits: bits 1 .. 31 of the second destination word stay clear. */
    BitmapWord src[2] = {0x0000ffffu, 0xfffffffeu}, dst[2];
    slow_bitmap_complement(dst, src, 33);
    EXPECT_EQ(dst[0], 0xffff0000u);
    EXPECT_EQ(dst[1], 1u);

    BitmapWord a[2] = {0x0f0f0f0fu, 0x00000001u | 0x80000000u};
    BitmapWord b[2] = {0xff00ff00u, 0x00000001u | 0x80000000u};
    BitmapWord out[2];
    // Returns 1 because common bits remain below bit 33: 0x0f0f0f0f and 0xff00ff00 share
    // 0x0f000f00.
    EXPECT_EQ(slow_bitmap_and(out, a, b, 33), 1);
    EXPECT_EQ(out[0], 0x0f000f00u);
    EXPECT_EQ(out[1], 0x80000001u); /* whole words: the tail is written too */
    slow_bitmap_or(out, a, b, 33);
    EXPECT_EQ(out[0], 0xff0fff0fu);
    slow_bitmap_xor(out, a, b, 33);
    EXPECT_EQ(out[0], 0xf00ff00fu);
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(slow_bitmap_andnot(out, a, a, 33), 0);

    /* The tests look only at the bits below `bits`. */
    BitmapWord c[2] = {0x0f000f00u, 0x80000000u};
    EXPECT_EQ(slow_bitmap_equal(a, c, 32), 0);
    BitmapWord d[2] = {0x0f0f0f0fu, 0x00000001u};
    // a and d differ in bit 63 alone, which lies past the 33 bits compared.
    EXPECT_EQ(slow_bitmap_equal(a, d, 33), 1);
    BitmapWord e[2] = {0, 0x80000000u};
    // Bit 63 is the one bit that a and e share, so they meet over 64 bits but not over 33.
    EXPECT_EQ(slow_bitmap_intersects(a, e, 33), 0);
    EXPECT_EQ(slow_bitmap_intersects(a, e, 64), 1);
    EXPECT_EQ(slow_bitmap_empty(e, 63), 1);
}

TEST(Bitmap, LittleEndianStorageLayout)
{
    BitmapWord map[2] = {}, stored[2];
    bitmap_set(map, 0, 1);
    bitmap_set(map, 9, 1);
    bitmap_set(map, 63, 1);
    bitmap_to_le(stored, map, 64);
    // Bit n is stored in byte n / 8 whatever the host's byte order: bit 9 is bit 1 of byte 1,
    // 0x02, and bit 63 is the top of byte 7, 0x80. Comparing bytes instead of words is what shows
    // this.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(stored);
    const uint8_t expect[8] = {0x01, 0x02, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(memcmp(bytes, expect, 8), 0);
    BitmapWord back[2];
    bitmap_from_le(back, stored, 64);
    EXPECT_EQ(slow_bitmap_equal(back, map, 64), 1);
}

TEST(Bitmap, FindNextZeroArea)
{
    /* 64 bits: clear runs [2, 5), [8, 16), [20, 64) */
    BitmapWord map[2] = {};
    bitmap_set(map, 0, 2);
    bitmap_set(map, 5, 3);
    bitmap_set(map, 16, 4);

    // Three bits just fill [2, 5); four do not, so the next call moves on to 8.
    EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 0, 3, 0), 2u);
    EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 0, 4, 0), 8u);
    /* Aligned to 4: 4 is taken at 5, 8 fits 8 bits, 12 does not fit 8. */
    EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 0, 8, 3), 8u);
    EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 9, 8, 3), 20u);
    // Mask 7 asks for multiples of 8. Ten bits do not fit at 8, and the run from 20 is first
    // aligned at 24.
    EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 0, 10, 7), 24u);
    for (unsigned long start = 0; start < 64; start++) {
        unsigned long r = bitmap_find_next_zero_area(map, 64, start, 3, 3);
        // A result above 64 means no area was found, so its alignment says nothing.
        if (r <= 64) {
            EXPECT_EQ(r % 4, 0u);
        }
    }
    /* No run long enough: a value above size. */
    EXPECT_GT(bitmap_find_next_zero_area(map, 64, 0, 45, 0), 64u);
    // Added to a start of 2, this length would wrap round to 1 and seem to fit.
    EXPECT_GT(bitmap_find_next_zero_area(map, 64, 0, ULONG_MAX, 0), 64u);
}

TEST(Bitmap, AtomicSetAndClearLoseNoBits)
{
    constexpr long NBITS = 256;
    constexpr int ROUNDS = 20000;
    std::vector<BitmapWord> map(BITS_TO_WORDS(NBITS), 0);
    std::vector<BitmapWord> seen(BITS_TO_WORDS(NBITS), 0);
    std::vector<BitmapWord> expected(BITS_TO_WORDS(NBITS), 0);

    std::thread setter([&] {
        std::mt19937 rng(7);
        for (int i = 0; i < ROUNDS; i++) {
            long start = rng() % NBITS;
            long nr = rng() % (NBITS - start + 1);
            // map is shared with the clearer and needs the atomic form; expected belongs to this
            // thread until the join, so the plain form will do.
            bitmap_set_atomic(map.data(), start, nr);
            bitmap_set(expected.data(), start, nr);
        }
    });
    std::thread clearer([&] {
        std::vector<BitmapWord> snap(BITS_TO_WORDS(NBITS));
        for (int i = 0; i < ROUNDS / 4; i++) {
            // Taking and clearing a word must be one step: a bit set between a separate copy and
            // clear would be lost from both snap and map.
            bitmap_copy_and_clear_atomic(snap.data(), map.data(), NBITS);
            slow_bitmap_or(seen.data(), seen.data(), snap.data(), NBITS);
        }
    });
    // Both threads must have ended before seen, map and expected are read here without atomics.
    setter.join();
    clearer.join();

    /* Whatever was set was either taken by the clearer or is still there. */
    slow_bitmap_or(seen.data(), seen.data(), map.data(), NBITS);
    EXPECT_EQ(slow_bitmap_equal(seen.data(), expected.data(), NBITS), 1);

    BitmapWord w[3] = {0, 0x10u, 0};
    EXPECT_FALSE(bitmap_test_and_clear_atomic(w, 0, 0));
    EXPECT_FALSE(bitmap_test_and_clear_atomic(w, 0, 4));
    // The set bit is 32 + 4 = 36, inside 30 to 69. The two calls before it cover no bits and bits
    // 0 to 3, so they leave it alone.
    EXPECT_TRUE(bitmap_test_and_clear_atomic(w, 30, 40));
    EXPECT_EQ(w[1], 0u);
    w[2] = 0xffu;
    // Bits 66 and 67 are bits 2 and 3 of word 2, mask 0x0c, so 0xff becomes 0xf3 and the
    // neighbours stay.
    EXPECT_TRUE(bitmap_test_and_clear_atomic(w, 66, 2));
    EXPECT_EQ(w[2], 0xf3u);
}

} // namespace
