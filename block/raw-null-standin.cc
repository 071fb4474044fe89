/*
 * Weak stand-ins for the node queries that the raw driver makes, while
 * the node-query code is still being written.
 *
 * Each definition is weak: once the block layer defines the same function,
 * the linker takes that one and these become dead code (delete this file
 * then). They do the least the driver relies on:
 * - the queries pass the question to the driver, or for a filter to its
 *   file node;
 * - bdrv_truncate checks and resizes without the bitmap and parent work.
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "yvor/error.h"

#define STANDIN __attribute__((weak))

STANDIN int bdrv_truncate(BdrvChild *child, int64_t offset, PreallocMode prealloc, Error **errp)
{
    BlockDriverState *bs = child->bs;
    const BlockDriver *drv = bs->drv;
    yvor_assert(child->perm & BLK_PERM_RESIZE);
    if (!drv) {
        error_setg(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    if (offset < 0) {
        error_setg(errp, "Image size cannot be negative");
        return -EINVAL;
    }
    if (!drv->bdrv_truncate) {
        if (bs->file && drv->is_filter) {
            return bdrv_truncate(bs->file, offset, prealloc, errp);
        }
        error_setg(errp, "Image format driver does not support resize");
        return -ENOTSUP;
    }
    if (bs->read_only) {
        error_setg(errp, "Image is read-only");
        return -EACCES;
    }
    int ret = drv->bdrv_truncate(bs, offset, prealloc, errp);
    if (ret < 0) {
        return ret;
    }
    bs->total_sectors = DIV_ROUND_UP(offset, (int64_t)BDRV_SECTOR_SIZE);
    return 0;
}

STANDIN void bdrv_eject(BlockDriverState *bs, bool eject_flag)
{
    if (bs->drv && bs->drv->bdrv_eject) {
        bs->drv->bdrv_eject(bs, eject_flag);
    }
}

STANDIN void bdrv_lock_medium(BlockDriverState *bs, bool locked)
{
    if (bs->drv && bs->drv->bdrv_lock_medium) {
        bs->drv->bdrv_lock_medium(bs, locked);
    }
}

STANDIN int bdrv_has_zero_init(BlockDriverState *bs)
{
    if (!bs->drv || bs->backing) {
        return 0;
    }
    if (bs->drv->bdrv_has_zero_init) {
        return bs->drv->bdrv_has_zero_init(bs);
    }
    if (bs->file && bs->drv->is_filter) {
        return bdrv_has_zero_init(bs->file->bs);
    }
    return 0;
}

STANDIN int bdrv_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz)
{
    if (bs->drv && bs->drv->bdrv_probe_blocksizes) {
        return bs->drv->bdrv_probe_blocksizes(bs, bsz);
    }
    if (bs->drv && bs->drv->is_filter && bs->file) {
        return bdrv_probe_blocksizes(bs->file->bs, bsz);
    }
    return -ENOTSUP;
}

STANDIN int bdrv_probe_geometry(BlockDriverState *bs, HDGeometry *geo)
{
    if (bs->drv && bs->drv->bdrv_probe_geometry) {
        return bs->drv->bdrv_probe_geometry(bs, geo);
    }
    if (bs->drv && bs->drv->is_filter && bs->file) {
        return bdrv_probe_geometry(bs->file->bs, geo);
    }
    return -ENOTSUP;
}
