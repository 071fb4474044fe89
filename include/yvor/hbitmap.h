/*
 * Hierarchical bitmap.
 *
 * An HBitmap covers a range of items (bytes of a disk, as a rule); each bit
 * stands for a granule of 2^granularity items. The bits are kept as a tree of
 * HBITMAP_LEVELS levels of 32-bit words: levels[HBITMAP_LEVELS - 1] is the
 * bottom level that holds the bits; bit j of word w of a level above is set
 * exactly when word 32w + j of the level below is non-zero. Bit 31 of the
 * single top-level word is a sentinel that is always set. Bits of the bottom
 * level at or past `size` are always clear.
 *
 * The word is 32 bits on every host: the serialised form (4-byte
 * little-endian words of the bottom level) and the SHA-256 digest (over the
 * bottom level's words) depend on it.
 *
 * A meta bitmap, when present, covers the same items with a coarser
 * granularity; every set or reset that changes the bitmap marks the meta
 * bitmap over the item range of that call. reset_all, merge and the
 * deserialisation calls do not mark it.
 *
 * Thread: no lock of its own; the caller serialises every call. An iterator
 * stays usable while the bitmap changes between its calls: bits cleared after
 * it cached a word are not returned, bits set behind its position are not
 * returned. Preconditions are assertions that stop the process.
 */
#ifndef YVOR_HBITMAP_H
#define YVOR_HBITMAP_H

#include "yvor/osdep.h"
#include "yvor/error.h"

#define HBITMAP_LOG_MAX_SIZE 34
#define BITS_PER_LEVEL 5
#define HBITMAP_LEVELS 7

typedef struct HBitmap HBitmap;

struct HBitmap {
    uint64_t size;                     /* bits */
    uint64_t count;                    /* set bits of the bottom level below size */
    int granularity;                   /* log2 of the items one bit covers, 0 .. 63 */
    HBitmap *meta;                     /* null when there is none */
    uint32_t *levels[HBITMAP_LEVELS];  /* owned; levels[0] is the top */
    uint64_t sizes[HBITMAP_LEVELS];    /* word count of each level */
};

typedef struct HBitmapIter {
    const HBitmap *hb;
    int granularity;
    size_t pos;                        /* bottom-level word being scanned */
    uint32_t cur[HBITMAP_LEVELS];      /* per level, the bits not yet visited */
} HBitmapIter;

/* A new empty bitmap of `size` items. Caller frees with hbitmap_free. */
HBitmap *hbitmap_alloc(uint64_t size, int granularity);
/* The meta bitmap must already be gone. */
void hbitmap_free(HBitmap *hb);

/* Set / clear every bit that covers an item of [start, start + count). */
void hbitmap_set(HBitmap *hb, uint64_t start, uint64_t count);
void hbitmap_reset(HBitmap *hb, uint64_t start, uint64_t count);
void hbitmap_reset_all(HBitmap *hb);
bool hbitmap_get(const HBitmap *hb, uint64_t item);
bool hbitmap_empty(const HBitmap *hb);
int hbitmap_granularity(const HBitmap *hb);
/* The number of items covered by set bits. */
uint64_t hbitmap_count(const HBitmap *hb);

/* Positions the iterator at the bit covering `first`, which must be below size. */
void hbitmap_iter_init(HBitmapIter *hbi, const HBitmap *hb, uint64_t first);
/* Item offset of the next set bit, or -1 at the end. */
int64_t hbitmap_iter_next(HBitmapIter *hbi);
/* Internal step of the iterator: the next non-zero bottom word, 0 at the end. */
uint32_t hbitmap_iter_skip_words(HBitmapIter *hbi);
/* The remaining bits of the current bottom word (moving on when it has none);
 * returns its index, or (size_t)-1 with *p_cur 0 at the end. */
size_t hbitmap_iter_next_word(HBitmapIter *hbi, uint32_t *p_cur);

/*
 * Item offset of the first clear bit at or after `start` (start itself when
 * the bit covering it is clear); -1 when none lies below size.
 */
int64_t hbitmap_next_zero(const HBitmap *hb, uint64_t start);

/* Grows or shrinks the bitmap (and its meta bitmap) to `size` items. */
void hbitmap_truncate(HBitmap *hb, uint64_t size);
/* ORs b into a; false (nothing merged) unless size and granularity agree. */
bool hbitmap_merge(HBitmap *a, const HBitmap *b);

/* chunk_size is a power of two: one meta bit per chunk_size bits. */
HBitmap *hbitmap_create_meta(HBitmap *hb, int chunk_size);
void hbitmap_free_meta(HBitmap *hb);

/*
 * Serialisation of the bottom level, word after word, 4 bytes little-endian
 * per word. A range must start on a multiple of hbitmap_serialization_align
 * items and its count must be one too unless it reaches the last bit.
 */
bool hbitmap_is_serializable(const HBitmap *hb);
uint64_t hbitmap_serialization_align(const HBitmap *hb);
uint64_t hbitmap_serialization_size(const HBitmap *hb, uint64_t start, uint64_t count);
void hbitmap_serialize_part(const HBitmap *hb, uint8_t *buf, uint64_t start,
                            uint64_t count);
/* Bits past size in the buffer are dropped. */
void hbitmap_deserialize_part(HBitmap *hb, const uint8_t *buf, uint64_t start,
                              uint64_t count, bool finish);
void hbitmap_deserialize_zeroes(HBitmap *hb, uint64_t start, uint64_t count,
                                bool finish);
void hbitmap_deserialize_ones(HBitmap *hb, uint64_t start, uint64_t count,
                              bool finish);
/* Rebuilds the upper levels and count from the bottom level. */
void hbitmap_deserialize_finish(HBitmap *hb);

/*
 * Lower-case hexadecimal SHA-256 of the bottom level (sizes[6] words of 4
 * bytes, little-endian); caller frees. Null with errp set when hashing fails.
 */
char *hbitmap_sha256(const HBitmap *hb, Error **errp);

#endif /* YVOR_HBITMAP_H */
