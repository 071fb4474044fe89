/*
 * Weak stand-ins for the node, open and creation calls that the raw and
 * null drivers make, while the open code, the node queries and the image
 * creation code are still being written.
 *
 * Each definition is weak: once the block layer defines the same function,
 * the linker takes that one and these become dead code (delete this file
 * then). They do the least the drivers rely on:
 * - bdrv_open_child finds its child only by reference: options[bdref_key]
 *   names an existing node, which is attached under bdref_key;
 * - the queries pass the question to the driver, or for a filter to its
 *   file node;
 * - bdrv_truncate checks and resizes without the bitmap and parent work;
 * - bdrv_create_file runs the protocol's creation directly (the caller is
 *   already in a coroutine).
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"

#define STANDIN __attribute__((weak))

STANDIN BdrvChild *bdrv_open_child(const char *filename, YDict *options, const char *bdref_key,
                                   BlockDriverState *parent, const BdrvChildRole *child_role,
                                   bool allow_none, Error **errp)
{
    const char *reference = ydict_get_try_str(options, bdref_key);
    if (!reference) {
        if (!allow_none && !filename) {
            error_setg(errp, "A block device must be specified for \"%s\"", bdref_key);
        }
        ydict_del(options, bdref_key);
        return nullptr;
    }
    BlockDriverState *bs = bdrv_find_node(reference);
    if (!bs) {
        error_setg(errp, "Cannot find device=%s nor node_name=%s", "", reference);
        ydict_del(options, bdref_key);
        return nullptr;
    }
    ydict_del(options, bdref_key);
    bdrv_ref(bs);
    BdrvChild *c = bdrv_attach_child(parent, bs, bdref_key, child_role, errp);
    if (!c) {
        bdrv_unref(bs);
    }
    return c;
}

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

STANDIN int bdrv_create_file(const char *filename, YvorOpts *opts, Error **errp)
{
    const BlockDriver *drv = bdrv_find_protocol(filename, true, errp);
    if (!drv) {
        return -ENOENT;
    }
    if (!drv->bdrv_co_create_opts) {
        error_setg(errp, "Driver '%s' does not support image creation", drv->format_name);
        return -ENOTSUP;
    }
    return drv->bdrv_co_create_opts(filename, opts, errp);
}
