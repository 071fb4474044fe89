/*
 * Dirty bitmaps of a node: which byte ranges were written since a bitmap
 * was created or cleared.
 *
 * A node keeps its bitmaps in its dirty_bitmaps list, newest first, all
 * sharing the node's dirty_bitmap_mutex. The request engine calls
 * bdrv_set_dirty after every write and discard, and refuses writes and
 * discards on a node that holds a read-only bitmap.
 *
 * Thread: bdrv_set_dirty and bdrv_has_readonly_bitmaps may run in any
 * coroutine of the node's context; they take the node's mutex.
 *
 * Implemented in: block/dirty-bitmap.cc (so far the two calls of the
 * request engine; creation, queries and the rest belong to the bitmap code).
 */
#ifndef BLOCK_DIRTY_BITMAP_H
#define BLOCK_DIRTY_BITMAP_H

#include "yvor/osdep.h"

#include "yvor/hbitmap.h"
#include "yvor/queue.h"
#include "yvor/thread.h"
#include "yvor/typedefs.h"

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

#endif /* BLOCK_DIRTY_BITMAP_H */
