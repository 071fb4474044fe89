/*
 * Hierarchical bitmap: a tree of 32-bit words over a bitmap, so that the next
 * set bit is found in time proportional to the depth of the tree.
 *
 * Internally every range is a range of bits [first, last] (both included);
 * the public calls convert items to bits with the granularity. Working in
 * bits keeps the arithmetic inside 64 bits even with a granularity of 63.
 */
#include "yvor/osdep.h"
#include "yvor/hbitmap.h"
#include "yvor/bitops.h"

#include "crypto/hash.h"
#include "trace/trace-util.h"

static constexpr unsigned BOTTOM = HBITMAP_LEVELS - 1;
static constexpr uint32_t WORD_BITS = 1u << BITS_PER_LEVEL;
static constexpr uint32_t SENTINEL = 1u << (WORD_BITS - 1);

static_assert(sizeof(BitmapWord) == sizeof(uint32_t));
/* Seven levels of 32-bit words cover 2^35 bits: the top word is one word. */
static_assert(BITS_PER_LEVEL * HBITMAP_LEVELS >= HBITMAP_LOG_MAX_SIZE);

/* ceil(n / 2^shift) without overflow. */
static inline uint64_t div_round_up_pow2(uint64_t n, int shift)
{
    uint64_t q = shift < 64 ? n >> shift : 0;
    uint64_t rem = shift < 64 ? n & ((UINT64_C(1) << shift) - 1) : n;
    return q + (rem != 0);
}

static inline uint64_t level_words(uint64_t below)
{
    return MAX(div_round_up_pow2(below, BITS_PER_LEVEL), UINT64_C(1));
}

/* The bits start & 31 .. last & 31 of one word. */
static inline uint32_t word_range_mask(uint64_t start, uint64_t last)
{
    return (2u << (last & (WORD_BITS - 1))) - (1u << (start & (WORD_BITS - 1)));
}

/* ---- Iteration ------------------------------------------------------- */

void hbitmap_iter_init(HBitmapIter *hbi, const HBitmap *hb, uint64_t first)
{
    uint64_t pos = first >> hb->granularity;
    yvor_assert(pos < hb->size);

    hbi->hb = hb;
    hbi->pos = pos >> BITS_PER_LEVEL;
    hbi->granularity = hb->granularity;

    for (unsigned i = HBITMAP_LEVELS; i-- > 0;) {
        unsigned bit = pos & (WORD_BITS - 1);
        pos >>= BITS_PER_LEVEL;

        /* Drop the bits before the current one... */
        hbi->cur[i] = hb->levels[i][pos] & ~((1u << bit) - 1);
        /* ...and, above the bottom, the subtree that is being visited. */
        if (i != BOTTOM) {
            hbi->cur[i] &= ~(1u << bit);
        }
    }
}

uint32_t hbitmap_iter_skip_words(HBitmapIter *hbi)
{
    size_t pos = hbi->pos;
    const HBitmap *hb = hbi->hb;
    unsigned i = BOTTOM;
    uint32_t cur;

    /* Climb to the first level that still has an unvisited, live bit. */
    do {
        i--;
        pos >>= BITS_PER_LEVEL;
        cur = hbi->cur[i] & hb->levels[i][pos];
    } while (cur == 0);

    /* Only the sentinel left at the top: the iteration is over. */
    if (i == 0 && cur == SENTINEL) {
        return 0;
    }
    for (; i < BOTTOM; i++) {
        pos = (pos << BITS_PER_LEVEL) + ctz32(cur);
        hbi->cur[i] = cur & (cur - 1);
        cur = hb->levels[i + 1][pos];
    }
    hbi->pos = pos;
    trace_hbitmap_iter_skip_words(hb, hbi, pos, cur);
    return cur;
}

size_t hbitmap_iter_next_word(HBitmapIter *hbi, uint32_t *p_cur)
{
    uint32_t cur = hbi->cur[BOTTOM];
    if (cur == 0) {
        cur = hbitmap_iter_skip_words(hbi);
        if (cur == 0) {
            *p_cur = 0;
            return (size_t)-1;
        }
    }
    hbi->cur[BOTTOM] = 0;
    *p_cur = cur;
    return hbi->pos;
}

int64_t hbitmap_iter_next(HBitmapIter *hbi)
{
    /* Bits cleared since the word was cached are skipped. */
    uint32_t cur = hbi->cur[BOTTOM] & hbi->hb->levels[BOTTOM][hbi->pos];

    if (cur == 0) {
        cur = hbitmap_iter_skip_words(hbi);
        if (cur == 0) {
            return -1;
        }
    }
    hbi->cur[BOTTOM] = cur & (cur - 1);
    uint64_t item = ((uint64_t)hbi->pos << BITS_PER_LEVEL) + ctz32(cur);
    return (int64_t)(item << hbi->granularity);
}

/* ---- Counting, setting and clearing ----------------------------------- */

/* Set bits in [first, last]; first must be below size. */
static uint64_t hb_count_between(const HBitmap *hb, uint64_t first, uint64_t last)
{
    HBitmapIter hbi;
    uint64_t count = 0;
    uint64_t end = last + 1;
    size_t end_word = end >> BITS_PER_LEVEL;
    uint32_t cur;
    size_t pos;

    hbitmap_iter_init(&hbi, hb, first << hb->granularity);
    for (;;) {
        pos = hbitmap_iter_next_word(&hbi, &cur);
        if (pos >= end_word) {
            break;
        }
        count += ctpop32(cur);
    }
    if (pos == end_word) {
        /* Only the bits below `end` of the word that holds it. */
        uint32_t bit = end & (WORD_BITS - 1);
        count += ctpop32(cur & ((1u << bit) - 1));
    }
    return count;
}

/* ORs bits start .. last (one word) into *elem; whether the word changed. */
static bool hb_set_elem(uint32_t *elem, uint64_t start, uint64_t last)
{
    yvor_assert((last >> BITS_PER_LEVEL) == (start >> BITS_PER_LEVEL));
    yvor_assert(start <= last);

    uint32_t old = *elem;
    *elem |= word_range_mask(start, last);
    return old != *elem;
}

/* Sets bits [start, last] of a level and, where words changed, the level above. */
static bool hb_set_between(HBitmap *hb, int level, uint64_t start, uint64_t last)
{
    uint64_t pos = start >> BITS_PER_LEVEL;
    uint64_t lastpos = last >> BITS_PER_LEVEL;
    uint32_t *words = hb->levels[level];
    bool changed = false;

    if (pos < lastpos) {
        uint64_t next = (pos + 1) << BITS_PER_LEVEL;
        changed |= hb_set_elem(&words[pos], start, next - 1);
        for (uint64_t i = pos + 1; i < lastpos; i++) {
            changed |= words[i] == 0;
            words[i] = ~0u;
        }
        start = lastpos << BITS_PER_LEVEL;
    }
    changed |= hb_set_elem(&words[lastpos], start, last);

    if (level > 0 && changed) {
        hb_set_between(hb, level - 1, pos, lastpos);
    }
    return changed;
}

/* Clears bits start .. last (one word); whether it went from non-zero to zero. */
static bool hb_reset_elem(uint32_t *elem, uint64_t start, uint64_t last)
{
    yvor_assert((last >> BITS_PER_LEVEL) == (start >> BITS_PER_LEVEL));
    yvor_assert(start <= last);

    uint32_t mask = word_range_mask(start, last);
    bool blanked = *elem != 0 && (*elem & ~mask) == 0;
    *elem &= ~mask;
    return blanked;
}

/* Clears bits [start, last] of a level and, for words that became zero, above. */
static void hb_reset_between(HBitmap *hb, int level, uint64_t start, uint64_t last)
{
    uint64_t pos = start >> BITS_PER_LEVEL;
    uint64_t lastpos = last >> BITS_PER_LEVEL;
    uint32_t *words = hb->levels[level];
    bool changed = false;

    if (pos < lastpos) {
        uint64_t next = (pos + 1) << BITS_PER_LEVEL;
        uint64_t first_middle = pos + 1;

        /* A first word that keeps bits keeps its parent bit too. */
        if (hb_reset_elem(&words[pos], start, next - 1)) {
            changed = true;
        } else {
            pos++;
        }
        for (uint64_t i = first_middle; i < lastpos; i++) {
            changed |= words[i] != 0;
            words[i] = 0;
        }
        start = lastpos << BITS_PER_LEVEL;
    }
    if (hb_reset_elem(&words[lastpos], start, last)) {
        changed = true;
    } else {
        lastpos--;
    }

    /* With changed set, pos <= lastpos: some word in between became zero. */
    if (level > 0 && changed) {
        hb_reset_between(hb, level - 1, pos, lastpos);
    }
}

static void hb_set_bits(HBitmap *hb, uint64_t first, uint64_t last);

/* Marks the meta bitmap over the items of bits [first, last]. */
static void hb_mark_meta(HBitmap *hb, uint64_t first, uint64_t last)
{
    if (hb->meta) {
        int shift = hb->meta->granularity - hb->granularity;
        hb_set_bits(hb->meta, first >> shift, last >> shift);
    }
}

static void hb_set_bits(HBitmap *hb, uint64_t first, uint64_t last)
{
    yvor_assert(last < hb->size);

    uint64_t n = last - first + 1;
    hb->count += n - hb_count_between(hb, first, last);
    if (hb_set_between(hb, BOTTOM, first, last)) {
        hb_mark_meta(hb, first, last);
    }
}

static void hb_reset_bits(HBitmap *hb, uint64_t first, uint64_t last)
{
    yvor_assert(last < hb->size);

    uint64_t cleared = hb_count_between(hb, first, last);
    hb->count -= cleared;
    hb_reset_between(hb, BOTTOM, first, last);
    /*
     * The bitmap changed whenever a set bit was cleared, also when every
     * touched word keeps other bits (and so no parent bit moves): mark the
     * meta bitmap on the count, not on the words that became zero.
     */
    if (cleared) {
        hb_mark_meta(hb, first, last);
    }
}

void hbitmap_set(HBitmap *hb, uint64_t start, uint64_t count)
{
    if (count == 0) {
        return;
    }
    uint64_t last = start + count - 1;
    yvor_assert(last >= start);
    trace_hbitmap_set(hb, start, count, start >> hb->granularity, last >> hb->granularity);
    hb_set_bits(hb, start >> hb->granularity, last >> hb->granularity);
}

void hbitmap_reset(HBitmap *hb, uint64_t start, uint64_t count)
{
    if (count == 0) {
        return;
    }
    uint64_t last = start + count - 1;
    yvor_assert(last >= start);
    trace_hbitmap_reset(hb, start, count, start >> hb->granularity, last >> hb->granularity);
    hb_reset_bits(hb, start >> hb->granularity, last >> hb->granularity);
}

void hbitmap_reset_all(HBitmap *hb)
{
    for (unsigned i = HBITMAP_LEVELS; --i >= 1;) {
        memset(hb->levels[i], 0, hb->sizes[i] * sizeof(uint32_t));
    }
    hb->levels[0][0] = SENTINEL;
    hb->count = 0;
}

bool hbitmap_get(const HBitmap *hb, uint64_t item)
{
    uint64_t pos = item >> hb->granularity;
    yvor_assert(pos < hb->size);
    return (hb->levels[BOTTOM][pos >> BITS_PER_LEVEL] &
            (1u << (pos & (WORD_BITS - 1)))) != 0;
}

bool hbitmap_empty(const HBitmap *hb)
{
    return hb->count == 0;
}

int hbitmap_granularity(const HBitmap *hb)
{
    return hb->granularity;
}

uint64_t hbitmap_count(const HBitmap *hb)
{
    return hb->count << hb->granularity;
}

int64_t hbitmap_next_zero(const HBitmap *hb, uint64_t start)
{
    uint64_t bit = start >> hb->granularity;
    yvor_assert((start >> hb->granularity) < hb->size);

    size_t pos = bit >> BITS_PER_LEVEL;
    const uint32_t *words = hb->levels[BOTTOM];
    /* The bits before `start` count as set. */
    uint32_t cur = words[pos] | ((1u << (bit & (WORD_BITS - 1))) - 1);

    while (cur == ~0u) {
        pos++;
        if (pos >= hb->sizes[BOTTOM]) {
            return -1;
        }
        cur = words[pos];
    }
    uint64_t res = ((uint64_t)pos << BITS_PER_LEVEL) + ctz32(~cur);
    if (res >= hb->size) {
        return -1;
    }
    res <<= hb->granularity;
    /* The bit covering start is clear: start itself is the answer. */
    if (res < start) {
        return (int64_t)start;
    }
    return (int64_t)res;
}

/* ---- Allocation, resizing, merging ------------------------------------ */

/* A bitmap of `size` bits. */
static HBitmap *hb_alloc_bits(uint64_t size, int granularity)
{
    yvor_assert(granularity >= 0 && granularity < 64);
    yvor_assert(size <= ((uint64_t)1 << HBITMAP_LOG_MAX_SIZE));

    HBitmap *hb = g_new0(HBitmap, 1);
    hb->size = size;
    hb->granularity = granularity;
    uint64_t words = size;
    for (unsigned i = HBITMAP_LEVELS; i-- > 0;) {
        words = level_words(words);
        hb->sizes[i] = words;
        hb->levels[i] = g_new0(uint32_t, words);
    }
    yvor_assert(hb->sizes[0] == 1);
    hb->levels[0][0] |= SENTINEL;
    return hb;
}

HBitmap *hbitmap_alloc(uint64_t size, int granularity)
{
    yvor_assert(granularity >= 0 && granularity < 64);
    return hb_alloc_bits(div_round_up_pow2(size, granularity), granularity);
}

void hbitmap_free(HBitmap *hb)
{
    yvor_assert(!hb->meta);
    for (unsigned i = HBITMAP_LEVELS; i-- > 0;) {
        g_free(hb->levels[i]);
    }
    g_free(hb);
}

static void hb_truncate_bits(HBitmap *hb, uint64_t bits)
{
    yvor_assert(bits <= ((uint64_t)1 << HBITMAP_LOG_MAX_SIZE));
    if (bits == hb->size) {
        return;
    }
    bool shrink = bits < hb->size;

    /* Clearing the bits that go away also lowers count and marks the meta bitmap. */
    if (shrink) {
        hb_reset_bits(hb, bits, hb->size - 1);
    }

    hb->size = bits;
    uint64_t words = bits;
    for (unsigned i = HBITMAP_LEVELS; i-- > 0;) {
        words = level_words(words);
        if (hb->sizes[i] == words) {
            break;
        }
        uint64_t old = hb->sizes[i];
        hb->sizes[i] = words;
        hb->levels[i] = g_renew(uint32_t, hb->levels[i], words);
        if (!shrink) {
            memset(&hb->levels[i][old], 0, (words - old) * sizeof(uint32_t));
        }
    }

    if (hb->meta) {
        int shift = hb->meta->granularity - hb->granularity;
        hb_truncate_bits(hb->meta, div_round_up_pow2(hb->size, shift));
    }
}

void hbitmap_truncate(HBitmap *hb, uint64_t size)
{
    hb_truncate_bits(hb, div_round_up_pow2(size, hb->granularity));
}

bool hbitmap_merge(HBitmap *a, const HBitmap *b)
{
    if (a->size != b->size || a->granularity != b->granularity) {
        return false;
    }
    if (b->count == 0) {
        return true;
    }
    /* Both trees have the same shape: OR level by level, bottom first. */
    for (unsigned i = HBITMAP_LEVELS; i-- > 0;) {
        for (uint64_t j = 0; j < a->sizes[i]; j++) {
            a->levels[i][j] |= b->levels[i][j];
        }
    }
    a->count = hb_count_between(a, 0, a->size - 1);
    return true;
}

HBitmap *hbitmap_create_meta(HBitmap *hb, int chunk_size)
{
    yvor_assert(chunk_size > 0);
    yvor_assert(!(chunk_size & (chunk_size - 1)));
    yvor_assert(!hb->meta);

    int shift = ctz32((uint32_t)chunk_size);
    hb->meta = hb_alloc_bits(div_round_up_pow2(hb->size, shift),
                             hb->granularity + shift);
    return hb->meta;
}

void hbitmap_free_meta(HBitmap *hb)
{
    yvor_assert(hb->meta);
    hbitmap_free(hb->meta);
    hb->meta = nullptr;
}

/* ---- Serialisation ----------------------------------------------------- */

bool hbitmap_is_serializable(const HBitmap *hb)
{
    /* The alignment 64 << granularity must fit in 64 bits. */
    return hb->granularity < 64 - 6;
}

uint64_t hbitmap_serialization_align(const HBitmap *hb)
{
    yvor_assert(hbitmap_is_serializable(hb));
    return UINT64_C(64) << hb->granularity;
}

/* The bottom-level words of a serialised item range (count > 0). */
static void serialization_chunk(const HBitmap *hb, uint64_t start, uint64_t count,
                                uint64_t *first_word, uint64_t *words)
{
    uint64_t gran = hbitmap_serialization_align(hb);
    uint64_t last = start + count - 1;

    yvor_assert((start & (gran - 1)) == 0);
    yvor_assert(last >= start);
    yvor_assert((last >> hb->granularity) < hb->size);
    if ((last >> hb->granularity) != hb->size - 1) {
        yvor_assert((count & (gran - 1)) == 0);
    }

    uint64_t first_el = (start >> hb->granularity) >> BITS_PER_LEVEL;
    uint64_t last_el = (last >> hb->granularity) >> BITS_PER_LEVEL;
    *first_word = first_el;
    *words = last_el - first_el + 1;
}

uint64_t hbitmap_serialization_size(const HBitmap *hb, uint64_t start, uint64_t count)
{
    if (count == 0) {
        return 0;
    }
    uint64_t first, words;
    serialization_chunk(hb, start, count, &first, &words);
    return words * sizeof(uint32_t);
}

void hbitmap_serialize_part(const HBitmap *hb, uint8_t *buf, uint64_t start,
                            uint64_t count)
{
    if (count == 0) {
        return;
    }
    uint64_t first, words;
    serialization_chunk(hb, start, count, &first, &words);
    const uint32_t *src = &hb->levels[BOTTOM][first];
    for (uint64_t i = 0; i < words; i++) {
        uint32_t le = GUINT32_TO_LE(src[i]);
        memcpy(buf + i * sizeof(le), &le, sizeof(le));
    }
}

/* Keeps the bits at or past size clear when a range reached the last word. */
static void hb_clear_tail(HBitmap *hb, uint64_t first, uint64_t words)
{
    uint32_t tail = hb->size & (WORD_BITS - 1);
    if (first + words == hb->sizes[BOTTOM] && tail) {
        hb->levels[BOTTOM][hb->sizes[BOTTOM] - 1] &= (1u << tail) - 1;
    }
}

void hbitmap_deserialize_part(HBitmap *hb, const uint8_t *buf, uint64_t start,
                              uint64_t count, bool finish)
{
    if (count == 0) {
        return;
    }
    uint64_t first, words;
    serialization_chunk(hb, start, count, &first, &words);
    uint32_t *dst = &hb->levels[BOTTOM][first];
    for (uint64_t i = 0; i < words; i++) {
        uint32_t le;
        memcpy(&le, buf + i * sizeof(le), sizeof(le));
        dst[i] = GUINT32_FROM_LE(le);
    }
    /* Stored bits past the end come from outside: they must not show up. */
    hb_clear_tail(hb, first, words);
    if (finish) {
        hbitmap_deserialize_finish(hb);
    }
}

/* Fills the words of [start, start + count) with the byte fill. */
static void hb_deserialize_fill(HBitmap *hb, uint64_t start, uint64_t count, int fill,
                                bool finish)
{
    if (count == 0) {
        return;
    }
    uint64_t first, words;
    serialization_chunk(hb, start, count, &first, &words);
    memset(&hb->levels[BOTTOM][first], fill, words * sizeof(uint32_t));
    if (fill) {
        /* Set bits past the end must not show up. */
        hb_clear_tail(hb, first, words);
    }
    if (finish) {
        hbitmap_deserialize_finish(hb);
    }
}

void hbitmap_deserialize_zeroes(HBitmap *hb, uint64_t start, uint64_t count,
                                bool finish)
{
    hb_deserialize_fill(hb, start, count, 0, finish);
}

void hbitmap_deserialize_ones(HBitmap *hb, uint64_t start, uint64_t count,
                              bool finish)
{
    hb_deserialize_fill(hb, start, count, 0xff, finish);
}

void hbitmap_deserialize_finish(HBitmap *hb)
{
    for (int lev = BOTTOM - 1; lev >= 0; lev--) {
        uint32_t *words = hb->levels[lev];
        const uint32_t *below = hb->levels[lev + 1];
        memset(words, 0, hb->sizes[lev] * sizeof(uint32_t));
        for (uint64_t j = 0; j < hb->sizes[lev + 1]; j++) {
            if (below[j]) {
                words[j >> BITS_PER_LEVEL] |= 1u << (j & (WORD_BITS - 1));
            }
        }
    }
    hb->levels[0][0] |= SENTINEL;
    hb->count = hb->size ? hb_count_between(hb, 0, hb->size - 1) : 0;
}

/* ---- Digest -------------------------------------------------------------- */

char *hbitmap_sha256(const HBitmap *hb, Error **errp)
{
    size_t len = hb->sizes[BOTTOM] * sizeof(uint32_t);
    char *digest = nullptr;
    const uint32_t *words = hb->levels[BOTTOM];
    uint32_t *le_copy = nullptr;

    /* The digest covers the little-endian words, whatever the host order. */
    if constexpr (G_BYTE_ORDER != G_LITTLE_ENDIAN) {
        le_copy = g_new(uint32_t, hb->sizes[BOTTOM]);
        for (uint64_t i = 0; i < hb->sizes[BOTTOM]; i++) {
            le_copy[i] = GUINT32_TO_LE(words[i]);
        }
        words = le_copy;
    }
    int ret = ycrypto_hash_digest(YCRYPTO_HASH_ALG_SHA256, (const char *)words, len,
                                  &digest, errp);
    g_free(le_copy);
    return ret < 0 ? nullptr : digest;
}
