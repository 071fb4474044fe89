/*
 * Checks the hierarchical bitmap against a flat vector<bool> model, then pins single behaviours
 * with fixed numbers. The random test applies its changing operations to both an HBitmap and a
 * Model, and after each operation CheckAgainstModel compares size, count, stored words and meta
 * bitmap, once CheckStructure has verified the levels. CheckIteration, CheckNextZero and
 * CheckSerialisationRoundTrip work out their expected answers from the model alone. An ASSERT in a
 * helper only leaves that helper, so the random test wraps the calls in ASSERT_NO_FATAL_FAILURE to
 * stop at the first mismatch.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "yvor/osdep.h"
#include "yvor/hbitmap.h"

namespace {

// The level that holds one bit per granule. Level 0 is the single word at the top.
constexpr int BOTTOM = HBITMAP_LEVELS - 1;

/* The level rules: word counts, parent bits, sentinel, nothing past size. */
void CheckStructure(const HBitmap *hb)
{
    // hb->size counts bottom-level bits, not items. Each level up needs one bit per word below,
    // rounded up and at least one word: 1000 bits take 32 words, then 1 word in each level above.
    uint64_t words = hb->size;
    for (int i = BOTTOM; i >= 0; i--) {
        words = std::max<uint64_t>((words + 31) / 32, 1);
        ASSERT_EQ(hb->sizes[i], words) << "level " << i;
    }
    ASSERT_EQ(hb->sizes[0], 1u);
    // Bit 31 of the top word stays set even in an empty bitmap, so level 0 is never a zero word.
    ASSERT_TRUE(hb->levels[0][0] & 0x80000000u) << "sentinel";
    for (int i = 1; i <= BOTTOM; i++) {
        for (uint64_t w = 0; w < hb->sizes[i]; w++) {
            // Word w is summarised by bit w % 32 of word w / 32 one level up, so word 33 belongs
            // to bit 1 of word 1. The equality fails both for a stale parent bit and for a missing
            // one.
            bool parent = (hb->levels[i - 1][w / 32] >> (w % 32)) & 1;
            ASSERT_EQ(parent, hb->levels[i][w] != 0) << "level " << i << " word " << w;
        }
        /* Parent bits with no child word below them stay clear. */
        for (uint64_t w = hb->sizes[i]; w < hb->sizes[i - 1] * 32; w++) {
            // The sentinel is the one bit that may be set with no child word below it.
            if (i - 1 == 0 && w == 31) {
                continue;
            }
            ASSERT_FALSE((hb->levels[i - 1][w / 32] >> (w % 32)) & 1)
                << "level " << i - 1 << " bit " << w;
        }
    }
    // A size of 33 leaves bits 33 .. 63 of the second word to check here. A size of 0 still has
    // one word, and all of it must be clear.
    for (uint64_t b = hb->size; b < hb->sizes[BOTTOM] * 32; b++) {
        ASSERT_FALSE((hb->levels[BOTTOM][b / 32] >> (b % 32)) & 1) << "bit past size " << b;
    }
}

/* A naive flat model of a bitmap (and of its meta bitmap) in items and bits. */
struct Model {
    // Granularity as a power of two: with g = 3 one bit stands for 8 items.
    int g;
    std::vector<bool> bits;
    bool has_meta = false;
    // Counted from items, not from bits of the main bitmap, so it already includes g.
    int mg = 0; /* meta granularity */
    std::vector<bool> meta;

    Model(uint64_t items, int gran) : g(gran), bits(BitsFor(items, gran)) {}

    // Rounds up, so a partly covered last granule still gets a bit: 101 items at granularity 3
    // give (101 + 7) >> 3 = 13.
    static uint64_t BitsFor(uint64_t items, int gran)
    {
        return (items + (UINT64_C(1) << gran) - 1) >> gran;
    }

    // Takes a range in items. The count must be at least 1, because the last item is found as
    // start + count - 1.
    void MarkMeta(uint64_t start, uint64_t count)
    {
        if (has_meta) {
            for (uint64_t m = start >> mg; m <= (start + count - 1) >> mg; m++) {
                meta[m] = true;
            }
        }
    }

    // Works on whole granules: one item is enough to set or clear the bit that covers it. If any
    // bit changes, the meta bits of the whole requested range are marked, even for chunks in which
    // nothing changed.
    void Assign(uint64_t start, uint64_t count, bool v)
    {
        bool changed = false;
        for (uint64_t b = start >> g; b <= (start + count - 1) >> g; b++) {
            // The old value has to be compared before the next line overwrites it.
            changed |= bits[b] != v;
            bits[b] = v;
        }
        if (changed) {
            MarkMeta(start, count);
        }
    }

    void Truncate(uint64_t items)
    {
        uint64_t nbits = BitsFor(items, g);
        if (nbits < bits.size()) {
            // Clearing starts after the last granule that is kept, so that granule keeps its bit
            // even if only partly covered. With g = 3 and 101 items, from is 13 << 3 = 104. This
            // must run before the resizes, while both vectors still reach the old end.
            uint64_t from = nbits << g;
            Assign(from, (bits.size() << g) - from, false);
        }
        bits.resize(nbits, false);
        if (has_meta) {
            // The meta length follows from whole granules, not from the requested item count.
            // Marks past the new end are dropped, and growth adds clear ones.
            meta.resize(BitsFor(nbits << g, mg), false);
        }
    }

    uint64_t Ones() const
    {
        uint64_t n = 0;
        for (bool b : bits) {
            n += b;
        }
        return n;
    }
};

/* The words a bottom level holds for the model's bits. */
std::vector<uint32_t> Words(const std::vector<bool> &bits)
{
    // Zero bits still give one zero word, as the bottom level is never empty.
    std::vector<uint32_t> w(std::max<size_t>((bits.size() + 31) / 32, 1), 0);
    for (size_t b = 0; b < bits.size(); b++) {
        w[b / 32] |= (uint32_t)bits[b] << (b % 32);
    }
    return w;
}

// The order matters: CheckStructure ties the level sizes to hb->size, and the next check ties
// hb->size to the model, so the memcmp below covers words that both sides have.
void CheckAgainstModel(const HBitmap *hb, const Model &m)
{
    ASSERT_NO_FATAL_FAILURE(CheckStructure(hb));
    ASSERT_EQ(hb->size, m.bits.size());
    // The count is in items and includes the whole last granule: 13 set bits at granularity 3
    // count as 104, even if the bitmap was sized for 101 items.
    ASSERT_EQ(hbitmap_count(hb), m.Ones() << m.g);
    ASSERT_EQ(hbitmap_empty(hb), m.Ones() == 0);
    std::vector<uint32_t> expect = Words(m.bits);
    ASSERT_EQ(memcmp(hb->levels[BOTTOM], expect.data(), expect.size() * 4), 0);
    // The words were compared in full above, so hbitmap_get is only sampled. The stride grows and
    // then starts small again: bits 0, 1, 3, 7, 15, 31, 63, 66, 72 and so on.
    for (uint64_t b = 0; b < m.bits.size(); b += 1 + b % 61) {
        ASSERT_EQ(hbitmap_get(hb, b << m.g), m.bits[b]) << "bit " << b;
    }
    if (m.has_meta) {
        ASSERT_NE(hb->meta, nullptr);
        ASSERT_EQ(hb->meta->size, m.meta.size());
        ASSERT_NO_FATAL_FAILURE(CheckStructure(hb->meta));
        std::vector<uint32_t> expect_meta = Words(m.meta);
        ASSERT_EQ(memcmp(hb->meta->levels[BOTTOM], expect_meta.data(), expect_meta.size() * 4),
                  0)
            << "meta bitmap";
    }
}

// The first position must lie inside the bitmap. It is rounded down to its granule, so the
// iterator may return an item before it: from item 5 at granularity 2, a set bit 1 gives 4.
void CheckIteration(const HBitmap *hb, const Model &m, uint64_t first)
{
    HBitmapIter hbi;
    hbitmap_iter_init(&hbi, hb, first);
    for (uint64_t b = first >> m.g; b < m.bits.size(); b++) {
        if (m.bits[b]) {
            ASSERT_EQ(hbitmap_iter_next(&hbi), (int64_t)(b << m.g));
        }
    }
    // Also proves that the iterator returned no set bit beyond those in the model.
    ASSERT_EQ(hbitmap_iter_next(&hbi), -1);
}

void CheckNextZero(const HBitmap *hb, const Model &m, uint64_t start)
{
    int64_t expect = -1;
    for (uint64_t b = start >> m.g; b < m.bits.size(); b++) {
        if (!m.bits[b]) {
            // Unlike the iterator, the search never answers with an item before start. If the
            // granule around start is clear, the answer is start itself: 201 at granularity 2
            // gives 201, not 200.
            expect = std::max<int64_t>(b << m.g, start);
            break;
        }
    }
    ASSERT_EQ(hbitmap_next_zero(hb, start), expect) << "start " << start;
}

/* Serialises in random aligned chunks into a fresh bitmap, checking the bytes. */
void CheckSerialisationRoundTrip(const HBitmap *hb, const Model &m, uint64_t items,
                                 std::mt19937 &rng)
{
    uint64_t align = hbitmap_serialization_align(hb);
    // Measured in whole granules, so it can exceed items.
    uint64_t whole = m.bits.size() << m.g;
    ASSERT_EQ(hbitmap_serialization_size(hb, 0, whole), ((m.bits.size() + 31) / 32) * 4);

    std::vector<uint8_t> bytes;
    HBitmap *copy = hbitmap_alloc(items, m.g);
    for (uint64_t start = 0; start < whole;) {
        // One to three alignment units, cut at the end. Only the final chunk can be shorter than a
        // multiple of align, so each start stays aligned.
        uint64_t count = std::min<uint64_t>(align * (1 + rng() % 3), whole - start);
        std::vector<uint8_t> buf(hbitmap_serialization_size(hb, start, count));
        hbitmap_serialize_part(hb, buf.data(), start, count);
        bytes.insert(bytes.end(), buf.begin(), buf.end());
        // True just for the chunk that reaches the end. The copy is not examined before that chunk
        // has been loaded.
        bool last = start + count == whole;
        hbitmap_deserialize_part(copy, buf.data(), start, count, last);
        start += count;
    }
    /* The stored form is the bit stream, 8 bits a byte, least significant first. */
    ASSERT_EQ(bytes.size(), ((m.bits.size() + 31) / 32) * 4);
    for (uint64_t b = 0; b < bytes.size() * 8; b++) {
        bool stored = (bytes[b / 8] >> (b % 8)) & 1;
        // Padding bits after the last model bit must be stored as zero.
        ASSERT_EQ(stored, b < m.bits.size() && m.bits[b]) << "stored bit " << b;
    }
    Model plain = m;
    // The copy has no meta bitmap, and CheckAgainstModel would otherwise insist on one.
    plain.has_meta = false;
    CheckAgainstModel(copy, plain);
    hbitmap_free(copy);
}

TEST(HBitmap, RandomOperationsAgreeWithFlatModel)
{
    // The fixed seed repeats the same sequence on each run, so a failing round and operation can
    // be reproduced.
    std::mt19937 rng(1171);
    for (int round = 0; round < 24; round++) {
        int g = round % 4 == 3 ? 9 : rng() % 4;
        /* Small sizes, and some of more than 32^3 bits (four levels in use). */
        uint64_t max_bits = round % 6 == 0 ? 100 : round % 4 == 1 ? 70000 : 8000;
        // Can be 0, and need not be a multiple of the granule, which exercises the rounding.
        uint64_t items = rng() % (max_bits << g);
        SCOPED_TRACE(testing::Message() << "round " << round << " items " << items
                                        << " granularity " << g);
        HBitmap *hb = hbitmap_alloc(items, g);
        Model m(items, g);
        if (round % 2) {
            // A power of two from 1 to 32, counted in bits of the main bitmap. That makes the
            // trailing-zero count below its exact logarithm: chunk 8 at g = 2 gives mg = 5, or 32
            // items per meta bit.
            int chunk = 1 << (rng() % 6);
            hbitmap_create_meta(hb, chunk);
            m.has_meta = true;
            m.mg = g + __builtin_ctz(chunk);
            m.meta.assign(Model::BitsFor(m.bits.size() << g, m.mg), false);
        }

        for (int op = 0; op < 150; op++) {
            // Rounded up to whole granules, so a start drawn from it may lie past items but still
            // has a bit.
            uint64_t nitems = m.bits.size() << g;
            unsigned what = rng() % 100;
            // An empty bitmap can only be resized, since the other branches take a remainder by
            // nitems.
            if (nitems == 0 || what < 3) {
                // Updates the outer variable, because the serialisation check later allocates its
                // copy from it and needs the same number of bits.
                items = rng() % (max_bits << g);
                hbitmap_truncate(hb, items);
                m.Truncate(items);
            } else if (what < 75) {
                uint64_t start = rng() % nitems;
                /* Mostly short ranges, some long ones that span levels. */
                uint64_t max = rng() % 4 ? 100 : nitems - start;
                // The count is at least 1 and the range ends at nitems at the latest: start is
                // below nitems, so the divisor is never 0.
                uint64_t count = 1 + rng() % std::min<uint64_t>(max, nitems - start);
                bool set = rng() % 2;
                if (set) {
                    hbitmap_set(hb, start, count);
                } else {
                    hbitmap_reset(hb, start, count);
                }
                m.Assign(start, count, set);
            } else if (what < 80) {
                // Allocated with the same bit count and granularity, as this merge is expected to
                // succeed.
                HBitmap *other = hbitmap_alloc(nitems, g);
                for (int k = 0; k < 5; k++) {
                    uint64_t s = rng() % nitems;
                    uint64_t c = 1 + rng() % std::min<uint64_t>(300, nitems - s);
                    hbitmap_set(other, s, c);
                    for (uint64_t b = s >> g; b <= (s + c - 1) >> g; b++) {
                        m.bits[b] = true; /* merging does not mark the meta bitmap */
                    }
                }
                ASSERT_TRUE(hbitmap_merge(hb, other));
                hbitmap_free(other);
            } else if (what < 82) {
                hbitmap_reset_all(hb);
                // The model's meta bits are left alone, so the check after this operation expects
                // hbitmap_reset_all not to mark them.
                m.bits.assign(m.bits.size(), false);
            } else if (what < 90) {
                ASSERT_NO_FATAL_FAILURE(CheckIteration(hb, m, rng() % nitems));
            } else if (what < 97) {
                ASSERT_NO_FATAL_FAILURE(CheckNextZero(hb, m, rng() % nitems));
            } else {
                ASSERT_NO_FATAL_FAILURE(CheckSerialisationRoundTrip(hb, m, items, rng));
            }
            // Runs after the reading operations too, which shows that they left the bitmap
            // unchanged.
            ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(hb, m)) << "after op " << op;
        }
        // The meta bitmap is released through its bitmap, so this must come before hbitmap_free.
        if (hb->meta) {
            hbitmap_free_meta(hb);
        }
        hbitmap_free(hb);
    }
}

TEST(HBitmap, ZeroSizeAndGranularityCounts)
{
    HBitmap *hb = hbitmap_alloc(0, 0);
    // Even with no bits, each level keeps one word.
    for (int i = 0; i < HBITMAP_LEVELS; i++) {
        EXPECT_EQ(hb->sizes[i], 1u);
    }
    EXPECT_TRUE(hbitmap_empty(hb));
    EXPECT_EQ(hbitmap_count(hb), 0u);
    // With size 0 there is no valid start position, not even 0. The statement runs in a child
    // process, so hb is still there to be freed afterwards.
    EXPECT_DEATH(
        {
            HBitmapIter hbi;
            hbitmap_iter_init(&hbi, hb, 0);
        },
        "pos < hb->size");
    hbitmap_free(hb);

    // 4096 items at 512 per bit make 8 bits.
    hb = hbitmap_alloc(4096, 9);
    hbitmap_set(hb, 0, 512);
    EXPECT_EQ(hbitmap_count(hb), 512u);
    EXPECT_EQ(hb->levels[BOTTOM][0], 1u);
    // Item 700 lies in granule 700 >> 9 = 1, so this one item sets bit 1 and raises the count by
    // 512.
    hbitmap_set(hb, 700, 1);
    EXPECT_EQ(hb->levels[BOTTOM][0], 3u);
    EXPECT_EQ(hbitmap_count(hb), 1024u);
    /* Resetting one item clears the whole granule that covers it. */
    hbitmap_reset(hb, 1023, 1);
    EXPECT_EQ(hbitmap_count(hb), 512u);
    hbitmap_free(hb);

    EXPECT_DEATH(hbitmap_alloc(1, 64), "granularity >= 0 && granularity < 64");
    // At granularity 0 items and bits are the same, so this size must fail the check on the number
    // of bits.
    EXPECT_DEATH(hbitmap_alloc((UINT64_C(1) << 34) + 1, 0),
                 "size <= \\(\\(uint64_t\\)1 << HBITMAP_LOG_MAX_SIZE\\)");
}

TEST(HBitmap, MetaBitmapMarksEveryChange)
{
    HBitmap *hb = hbitmap_alloc(1024, 0);
    // 64 bits of one item each give each meta bit 64 items, hence granularity 6 and 16 meta bits.
    HBitmap *meta = hbitmap_create_meta(hb, 64);
    EXPECT_EQ(meta->granularity, 6);

    hbitmap_set(hb, 0, 10);
    // The count is in items, so one marked chunk reads as 64.
    EXPECT_EQ(hbitmap_count(meta), 64u);
    hbitmap_reset_all(meta);

    /* An already-set range changes nothing and marks nothing. */
    hbitmap_set(hb, 2, 5);
    EXPECT_TRUE(hbitmap_empty(meta));

    /* Clearing some bits of a word that keeps others set is still a change. */
    hbitmap_reset(hb, 3, 2);
    EXPECT_TRUE(hbitmap_get(hb, 2));
    EXPECT_FALSE(hbitmap_get(hb, 3));
    EXPECT_TRUE(hbitmap_get(meta, 0));
    EXPECT_EQ(hbitmap_count(meta), 64u);
    hbitmap_reset_all(meta);

    /* A reset over clear bits is not. */
    hbitmap_reset(hb, 100, 200);
    EXPECT_TRUE(hbitmap_empty(meta));

    /* Shrinking clears bits through reset and marks their chunk. */
    hbitmap_set(hb, 600, 3);
    // Removes the mark left by the set above, so that a mark found later can only come from the
    // truncation.
    hbitmap_reset_all(meta);
    hbitmap_truncate(hb, 601);
    EXPECT_EQ(hbitmap_count(hb), 9u); /* 0 .. 2, 5 .. 9 and 600 */
    // 601 items in chunks of 64 round up to 10 meta bits.
    EXPECT_EQ(meta->size, 10u);
    // Bits 601 and 602 were cleared. They lie in chunk 601 >> 6 = 9, which starts at item 576.
    EXPECT_TRUE(hbitmap_get(meta, 576));
    EXPECT_EQ(hbitmap_count(meta), 64u);

    hbitmap_free_meta(hb);
    hbitmap_free(hb);
}

TEST(HBitmap, ParentBitsFollowTheWords)
{
    HBitmap *hb = hbitmap_alloc(UINT64_C(1) << 20, 0);
    // Bits 40 and 41 are both in bottom word 1, at positions 8 and 9.
    hbitmap_set(hb, 40, 2);
    hbitmap_reset(hb, 40, 1);
    // Bit 41 keeps word 1 non-zero, so its parent bit, with value 1 << 1 = 2, has to survive the
    // first reset.
    EXPECT_EQ(hb->levels[BOTTOM - 1][0], 2u);
    hbitmap_reset(hb, 41, 1);
    // Clearing the last bit empties the word, and that has to travel up through each level until
    // only the sentinel is left.
    for (int i = 1; i < HBITMAP_LEVELS; i++) {
        EXPECT_EQ(hb->levels[i][0], 0u) << "level " << i;
    }
    EXPECT_EQ(hb->levels[0][0], 0x80000000u);
    hbitmap_free(hb);
}

TEST(HBitmap, TruncateKeepsTheBitOfTheNewLastItem)
{
    HBitmap *hb = hbitmap_alloc(1000, 3);
    hbitmap_set(hb, 0, 1000);
    hbitmap_truncate(hb, 101); /* 13 bits: the last covers items 96 .. 103 */
    EXPECT_EQ(hb->size, 13u);
    EXPECT_EQ(hbitmap_count(hb), 104u);
    // Growing adds clear bits, so the count stays at 13 * 8 and the first clear item is 104.
    hbitmap_truncate(hb, 100000);
    EXPECT_EQ(hbitmap_count(hb), 104u);
    EXPECT_EQ(hbitmap_next_zero(hb, 0), 104);
    CheckStructure(hb);
    hbitmap_free(hb);
}

TEST(HBitmap, NextZeroAndMerge)
{
    HBitmap *hb = hbitmap_alloc(256, 2);
    EXPECT_EQ(hbitmap_next_zero(hb, 5), 5); /* unaligned start whose bit is clear */
    hbitmap_set(hb, 0, 256);
    EXPECT_EQ(hbitmap_next_zero(hb, 0), -1);
    // Clears the granule of items 200 .. 203.
    hbitmap_reset(hb, 200, 1);
    EXPECT_EQ(hbitmap_next_zero(hb, 9), 200);
    EXPECT_EQ(hbitmap_next_zero(hb, 201), 201);

    HBitmap *other = hbitmap_alloc(256, 3);
    // A different granularity makes the merge refuse, and hb keeps its 63 set granules of 4 items,
    // or 252.
    EXPECT_FALSE(hbitmap_merge(hb, other));
    EXPECT_EQ(hbitmap_count(hb), 252u);
    hbitmap_free(other);

    HBitmap *empty = hbitmap_alloc(256, 2);
    EXPECT_TRUE(hbitmap_merge(empty, hb));
    EXPECT_EQ(hbitmap_count(empty), hbitmap_count(hb));
    CheckStructure(empty);
    hbitmap_free(empty);
    hbitmap_free(hb);
}

TEST(HBitmap, IteratorSkipsBitsClearedAfterCaching)
{
    HBitmap *hb = hbitmap_alloc(UINT64_C(1) << 16, 0);
    hbitmap_set(hb, 3, 1);
    hbitmap_set(hb, 5, 1);
    hbitmap_set(hb, 40000, 1);
    hbitmap_set(hb, 50000, 1);
    HBitmapIter hbi;
    // Starting at 4 leaves out bit 3, though it shares a word with bit 5.
    hbitmap_iter_init(&hbi, hb, 4);
    hbitmap_reset(hb, 5, 1);    /* in the cached word */
    hbitmap_set(hb, 1, 1);      /* behind the position */
    // Bit 5 was set when the iterator started but has been cleared since, so it must not be
    // returned. Bit 1 joined the same word too late and must not appear either.
    EXPECT_EQ(hbitmap_iter_next(&hbi), 40000);
    EXPECT_EQ(hbitmap_iter_next(&hbi), 50000);
    EXPECT_EQ(hbitmap_iter_next(&hbi), -1);
    hbitmap_free(hb);
}

TEST(HBitmap, SerialisedFormUsesFourByteWords)
{
    HBitmap *hb = hbitmap_alloc(64, 0);
    EXPECT_EQ(hbitmap_serialization_size(hb, 0, 0), 0u);
    EXPECT_EQ(hbitmap_serialization_align(hb), 64u);
    EXPECT_EQ(hbitmap_serialization_size(hb, 0, 64), 8u);
    hbitmap_free(hb);

    /* 65 bits are three 32-bit words: 12 bytes, not 16. */
    hb = hbitmap_alloc(65, 0);
    EXPECT_EQ(hbitmap_serialization_size(hb, 0, 65), 12u);
    // Item 64 is an aligned start and sits alone in the third word.
    EXPECT_EQ(hbitmap_serialization_size(hb, 64, 1), 4u);
    hbitmap_free(hb);

    // The alignment is 64 items at granularity 0. Scaled by 2^58 it would be 2^64, which does not
    // fit in 64 bits.
    EXPECT_FALSE(hbitmap_is_serializable(hb = hbitmap_alloc(1, 58)));
    EXPECT_DEATH(hbitmap_serialization_align(hb), "hbitmap_is_serializable\\(hb\\)");
    hbitmap_free(hb);
}

TEST(HBitmap, DeserialiseKeepsBitsPastSizeClear)
{
    /* Ones over items 0 .. 32 of 33 bits: the first word and bit 0 of the second. */
    HBitmap *hb = hbitmap_alloc(33, 0);
    hbitmap_deserialize_ones(hb, 0, 33, true);
    EXPECT_EQ(hb->levels[BOTTOM][0], 0xffffffffu);
    EXPECT_EQ(hb->levels[BOTTOM][1], 1u);
    EXPECT_EQ(hbitmap_count(hb), 33u);
    hbitmap_deserialize_zeroes(hb, 0, 33, true);
    EXPECT_TRUE(hbitmap_empty(hb));

    /* Stored bytes with bits past the end (from a damaged file) are dropped. */
    const uint8_t stored[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    hbitmap_deserialize_part(hb, stored, 0, 33, true);
    // The input has 64 ones, and the 31 beyond bit 32 must not be counted.
    EXPECT_EQ(hbitmap_count(hb), 33u);
    CheckStructure(hb);
    HBitmapIter hbi;
    // Starts at the last valid bit, where a leftover bit 33 would show up as one more result.
    hbitmap_iter_init(&hbi, hb, 32);
    EXPECT_EQ(hbitmap_iter_next(&hbi), 32);
    EXPECT_EQ(hbitmap_iter_next(&hbi), -1);
    hbitmap_free(hb);
}

TEST(HBitmap, Sha256CoversTheBottomLevelAsFourByteWords)
{
    /* Digests of the little-endian 32-bit words computed by sha256sum. */
    HBitmap *hb = hbitmap_alloc(65, 0);
    Error *err = nullptr;
    // 65 bits take three words, so the digest covers 12 bytes. The caller owns the returned string
    // and frees it with g_free.
    char *digest = hbitmap_sha256(hb, &err);
    ASSERT_NE(digest, nullptr);
    EXPECT_STREQ(digest, "15ec7bf0b50732b49f8228e07d24365338f9e3ab994b00af08e5a3bffe55fd8b");
    g_free(digest);

    hbitmap_set(hb, 0, 33);
    digest = hbitmap_sha256(hb, &err);
    EXPECT_STREQ(digest, "96f48603d42513f55849958795cd5f91645397c021f39425fc1395677d47d838");
    g_free(digest);

    /* And against glib's SHA-256 over the serialised form of a larger bitmap. */
    HBitmap *big = hbitmap_alloc(100000, 1);
    std::mt19937 rng(3);
    for (int i = 0; i < 50; i++) {
        // The largest possible end is 98999 + 900 = 99899, inside the bitmap. The order of the two
        // rng() calls is up to the compiler, but both digests are taken from the same bitmap.
        hbitmap_set(big, rng() % 99000, 1 + rng() % 900);
    }
    // 100000 items are 50000 bits, which round up to 1563 words or 6252 bytes.
    uint64_t len = hbitmap_serialization_size(big, 0, 100000);
    std::vector<uint8_t> buf(len);
    hbitmap_serialize_part(big, buf.data(), 0, 100000);
    gchar *expect = g_compute_checksum_for_data(G_CHECKSUM_SHA256, buf.data(), len);
    digest = hbitmap_sha256(big, &err);
    EXPECT_STREQ(digest, expect);
    g_free(expect);
    g_free(digest);
    EXPECT_EQ(err, nullptr);
    hbitmap_free(big);
    hbitmap_free(hb);
}

} // namespace
