/*
 * Dirty bitmaps of a node: which byte ranges were written since a bitmap
 * was created or cleared.
 *
 * A node keeps its bitmaps in its dirty_bitmaps list, newest first, all
 * sharing the node's dirty_bitmap_mutex. The request engine calls
 * bdrv_set_dirty after every write and discard, and refuses writes and
 * discards on a node that holds a read-only bitmap.
 *
 * States: a bitmap with a successor is frozen (no write changes it, its
 * successor records them); enabled = not disabled and not frozen. Jobs that
 * work from a bitmap freeze it with bdrv_dirty_bitmap_create_successor and
 * settle with bdrv_dirty_bitmap_abdicate (success: the successor takes over
 * name and persistence) or bdrv_reclaim_dirty_bitmap (failure: the successor's
 * bits are merged back into the parent).
 *
 * Thread: the node's dirty_bitmap_mutex guards the list and every bitmap's
 * bits. Creation (the insertion), release, queries, bdrv_set_dirty,
 * truncation, meta creation and release, the flag setters, enabling a
 * successor, reclaiming, set, reset, clear and undoing a clear take it; the
 * *_locked calls expect the caller to hold it (bdrv_dirty_bitmap_lock) and
 * the readers of single fields take nothing. bdrv_enable_dirty_bitmap and
 * bdrv_disable_dirty_bitmap take no lock either (host thread, node drained or
 * single-threaded). Misuse (wrong granularity, changing a frozen, disabled or
 * read-only bitmap, releasing one with iterators, a successor or a meta
 * bitmap, truncating a frozen one) is an assertion that stops the process.
 *
 * Implemented in: block/dirty-bitmap.cc.
 */
#ifndef BLOCK_DIRTY_BITMAP_H
#define BLOCK_DIRTY_BITMAP_H

#include "yvor/osdep.h"

#include "yvor/hbitmap.h"
#include "yvor/queue.h"
#include "yvor/thread.h"
#include "yvor/typedefs.h"
#include "yapi/yapi-types-block-core.h"

struct BdrvDirtyBitmap {
    YvorMutex *mutex;            /* the node's dirty_bitmap_mutex */
    HBitmap *bitmap;             /* items are bytes of the node */
    HBitmap *meta;               /* null unless a meta bitmap was made */
    bool ymp_locked;
    BdrvDirtyBitmap *successor;  /* set while frozen */
    char *name;                  /* null for an anonymous bitmap */
    int64_t size;
    bool disabled;
    int active_iterators;
    bool readonly;
    bool persistent;
    YTailqLink<BdrvDirtyBitmap> list; /* in the node's dirty_bitmaps */
};

typedef YTailq<BdrvDirtyBitmap, &BdrvDirtyBitmap::list> BdrvDirtyBitmapList;

/* Marks [offset, offset + bytes) dirty in every enabled bitmap of bs. */
void bdrv_set_dirty(BlockDriverState *bs, int64_t offset, int64_t bytes);
/* True when a bitmap of bs is read-only. */
bool bdrv_has_readonly_bitmaps(BlockDriverState *bs);

/* ----------------------------------------------------------------------
 * The rest of the bitmap interface (beyond the request engine's two calls)
 * ---------------------------------------------------------------------- */

/* An iterator over the set bits (or meta bits) of one bitmap. */
typedef struct BdrvDirtyBitmapIter {
    HBitmapIter hbi;
    BdrvDirtyBitmap *bitmap;
} BdrvDirtyBitmapIter;

/* ---- creation, lookup and release ---- */

/*
 * A new enabled bitmap over the node's current length, inserted at the head
 * of its list. granularity: bytes per bit, a power of two >= 512. name may be
 * null (anonymous). Null with errp set when the name is taken ("Bitmap
 * already exists: %s") or the length cannot be read ("could not get length
 * of device: ..."; errno then holds the positive error number).
 */
BdrvDirtyBitmap *bdrv_create_dirty_bitmap(BlockDriverState *bs, uint32_t granularity,
                                          const char *name, Error **errp);
/* The first bitmap named exactly name (not null), or null. */
BdrvDirtyBitmap *bdrv_find_dirty_bitmap(BlockDriverState *bs, const char *name);
/* Drops the name and the persistent flag; the bitmap must not be frozen. */
void bdrv_dirty_bitmap_make_anon(BdrvDirtyBitmap *bitmap);
/* Unlinks and frees bitmap, which must be on bs's list. */
void bdrv_release_dirty_bitmap(BlockDriverState *bs, BdrvDirtyBitmap *bitmap);
/* The same with the mutex held by the caller. */
void bdrv_release_dirty_bitmap_locked(BlockDriverState *bs, BdrvDirtyBitmap *bitmap);
/* Releases every named bitmap / every persistent bitmap of bs. */
void bdrv_release_named_dirty_bitmaps(BlockDriverState *bs);
void bdrv_release_persistent_dirty_bitmaps(BlockDriverState *bs);
/* Asks the driver to delete the stored bitmap; nothing when it cannot. */
void bdrv_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name,
                                         Error **errp);
/* The first bitmap of bs for null, else the one after bitmap (null at the end). */
BdrvDirtyBitmap *bdrv_dirty_bitmap_next(BlockDriverState *bs, BdrvDirtyBitmap *bitmap);

/* ---- successors ---- */

/* Freezes bitmap under a new anonymous successor; 0, or -1 with errp set. */
int bdrv_dirty_bitmap_create_successor(BlockDriverState *bs, BdrvDirtyBitmap *bitmap,
                                       Error **errp);
void bdrv_dirty_bitmap_enable_successor(BdrvDirtyBitmap *bitmap);
/* The successor takes name and persistence, the parent is released; returns
 * the successor, or null with errp set when there is none. */
BdrvDirtyBitmap *bdrv_dirty_bitmap_abdicate(BlockDriverState *bs, BdrvDirtyBitmap *bitmap,
                                            Error **errp);
/* Merges the successor back into parent and releases it; returns parent, or
 * null with errp set. The _locked form expects the mutex held. */
BdrvDirtyBitmap *bdrv_reclaim_dirty_bitmap(BlockDriverState *bs, BdrvDirtyBitmap *parent,
                                           Error **errp);
BdrvDirtyBitmap *bdrv_reclaim_dirty_bitmap_locked(BlockDriverState *bs,
                                                  BdrvDirtyBitmap *parent, Error **errp);

/* ---- flags and queries ---- */

void bdrv_disable_dirty_bitmap(BdrvDirtyBitmap *bitmap);
void bdrv_enable_dirty_bitmap(BdrvDirtyBitmap *bitmap);
void bdrv_dirty_bitmap_set_ymp_locked(BdrvDirtyBitmap *bitmap, bool ymp_locked);
void bdrv_dirty_bitmap_set_readonly(BdrvDirtyBitmap *bitmap, bool value);
void bdrv_dirty_bitmap_set_persistance(BdrvDirtyBitmap *bitmap, bool persistent);
bool bdrv_dirty_bitmap_ymp_locked(BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_readonly(const BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_get_persistance(BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_frozen(BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_enabled(BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_has_name(BdrvDirtyBitmap *bitmap);
DirtyBitmapStatus bdrv_dirty_bitmap_status(BdrvDirtyBitmap *bitmap);
const char *bdrv_dirty_bitmap_name(const BdrvDirtyBitmap *bitmap);
int64_t bdrv_dirty_bitmap_size(const BdrvDirtyBitmap *bitmap);
/* True when a bitmap of bs is persistent and not read-only. */
bool bdrv_has_changed_persistent_bitmaps(BlockDriverState *bs);
/* Bytes per bit. */
uint32_t bdrv_dirty_bitmap_granularity(const BdrvDirtyBitmap *bitmap);
/* Bytes covered by set bits of the bitmap / of its meta bitmap (0 without). */
int64_t bdrv_get_dirty_count(BdrvDirtyBitmap *bitmap);
int64_t bdrv_get_meta_dirty_count(BdrvDirtyBitmap *bitmap);
/* Whether the bit of byte offset (below the size) is set; false for null. */
bool bdrv_get_dirty_locked(BlockDriverState *bs, BdrvDirtyBitmap *bitmap, int64_t offset);
/* From the driver's cluster size: at least 4096, at most 65536; 65536 when
 * the node gives no cluster size. */
uint32_t bdrv_get_default_bitmap_granularity(BlockDriverState *bs);
/* Name, count, granularity and status per bitmap, newest first; caller
 * frees with yapi_free_BlockDirtyInfoList. */
BlockDirtyInfoList *bdrv_query_dirty_bitmaps(BlockDriverState *bs);
/* Hex SHA-256 of the bits (caller frees), or null with errp set. */
char *bdrv_dirty_bitmap_sha256(const BdrvDirtyBitmap *bitmap, Error **errp);
/* Byte offset of the first clear bit at or after offset (below the size), or -1. */
int64_t bdrv_dirty_bitmap_next_zero(BdrvDirtyBitmap *bitmap, uint64_t offset);

/* ---- changing bits ---- */

void bdrv_dirty_bitmap_lock(BdrvDirtyBitmap *bitmap);
void bdrv_dirty_bitmap_unlock(BdrvDirtyBitmap *bitmap);
/* Sets / clears the bits covering the byte range; enabled, writable bitmap. */
void bdrv_set_dirty_bitmap(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
void bdrv_reset_dirty_bitmap(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
void bdrv_set_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
void bdrv_reset_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
/*
 * Clears every bit. With out, the old bits are handed to the caller in *out
 * and an empty replacement takes their place; bdrv_undo_clear_dirty_bitmap
 * then puts them back, merged with whatever was marked in between, and frees
 * the replacement.
 */
void bdrv_clear_dirty_bitmap(BdrvDirtyBitmap *bitmap, HBitmap **out);
void bdrv_undo_clear_dirty_bitmap(BdrvDirtyBitmap *bitmap, HBitmap *in);
/* Resizes every bitmap of bs to bytes; none may be frozen or iterated. */
void bdrv_dirty_bitmap_truncate(BlockDriverState *bs, int64_t bytes);

/* ---- meta bitmaps and iterators ---- */

/* One meta bit per chunk_size bytes of the serialised bitmap. */
void bdrv_create_meta_dirty_bitmap(BdrvDirtyBitmap *bitmap, int chunk_size);
void bdrv_release_meta_dirty_bitmap(BdrvDirtyBitmap *bitmap);
/* Iterators from offset 0 over the bits / the meta bits; caller frees with
 * bdrv_dirty_iter_free. While one lives the bitmap may not be resized or
 * released. */
BdrvDirtyBitmapIter *bdrv_dirty_iter_new(BdrvDirtyBitmap *bitmap);
BdrvDirtyBitmapIter *bdrv_dirty_meta_iter_new(BdrvDirtyBitmap *bitmap);
/* Byte offset of the next set bit, or -1. */
int64_t bdrv_dirty_iter_next(BdrvDirtyBitmapIter *iter);
/* Restarts at byte offset (below the size). */
void bdrv_set_dirty_iter(BdrvDirtyBitmapIter *iter, int64_t offset);
/* Null is allowed. */
void bdrv_dirty_iter_free(BdrvDirtyBitmapIter *iter);

/* ---- serialisation (byte offsets; the layout of yvor/hbitmap.h) ---- */

uint64_t bdrv_dirty_bitmap_serialization_size(const BdrvDirtyBitmap *bitmap, uint64_t offset,
                                              uint64_t bytes);
uint64_t bdrv_dirty_bitmap_serialization_align(const BdrvDirtyBitmap *bitmap);
void bdrv_dirty_bitmap_serialize_part(const BdrvDirtyBitmap *bitmap, uint8_t *buf,
                                      uint64_t offset, uint64_t bytes);
void bdrv_dirty_bitmap_deserialize_part(BdrvDirtyBitmap *bitmap, uint8_t *buf,
                                        uint64_t offset, uint64_t bytes, bool finish);
void bdrv_dirty_bitmap_deserialize_zeroes(BdrvDirtyBitmap *bitmap, uint64_t offset,
                                          uint64_t bytes, bool finish);
void bdrv_dirty_bitmap_deserialize_ones(BdrvDirtyBitmap *bitmap, uint64_t offset,
                                        uint64_t bytes, bool finish);
void bdrv_dirty_bitmap_deserialize_finish(BdrvDirtyBitmap *bitmap);

#endif /* BLOCK_DIRTY_BITMAP_H */
