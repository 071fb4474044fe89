/*
 * Dirty bitmaps: the calls the request engine makes after writes and
 * discards. Creating and querying bitmaps belongs to the bitmap code; until
 * it lands no bitmap can exist, and these walk an empty list.
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "block/dirty-bitmap.h"

void bdrv_set_dirty(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    if (bs->dirty_bitmaps.empty()) {
        return;
    }
    yvor_mutex_lock(&bs->dirty_bitmap_mutex);
    for (BdrvDirtyBitmap *bm = bs->dirty_bitmaps.first; bm; bm = bs->dirty_bitmaps.next(bm)) {
        /* Enabled: not disabled and not frozen; a read-only bitmap never
         * sees a write (the engine refuses those first). */
        if (bm->disabled || bm->successor) {
            continue;
        }
        yvor_assert(!bm->readonly);
        hbitmap_set(bm->bitmap, offset, bytes);
    }
    yvor_mutex_unlock(&bs->dirty_bitmap_mutex);
}

bool bdrv_has_readonly_bitmaps(BlockDriverState *bs)
{
    for (BdrvDirtyBitmap *bm = bs->dirty_bitmaps.first; bm; bm = bs->dirty_bitmaps.next(bm)) {
        if (bm->readonly) {
            return true;
        }
    }
    return false;
}
