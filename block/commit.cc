/*
 * Committing an upper layer of a backing chain into a lower one: the
 * synchronous commit of a node into its backing node, and the filter that
 * sits above the layer being emptied.
 *
 * Thread: the host's thread, under the node's context.
 */
#include "yvor/osdep.h"

#include <cstring>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/blockjob.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/oslib.h"

namespace {

/* Pieces of the synchronous commit. */
constexpr int64_t COMMIT_BUF_SIZE = 1024 * 1024;

int coroutine_fn bdrv_commit_top_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                        YVORIOVector *yiov, int flags)
{
    return bdrv_co_preadv(bs->backing, offset, bytes, yiov, static_cast<BdrvRequestFlags>(flags));
}

void bdrv_commit_top_refresh_filename(BlockDriverState *bs, YDict *)
{
    bdrv_refresh_filename(bs->backing->bs);
    g_strlcpy(bs->exact_filename, bs->backing->bs->filename, sizeof(bs->exact_filename));
}

void bdrv_commit_top_close(BlockDriverState *)
{
    /* Nothing to do; the backing link is dropped by the generic code. */
}

void bdrv_commit_top_child_perm(BlockDriverState *, BdrvChild *, const BdrvChildRole *,
                                BlockReopenQueue *, uint64_t, uint64_t, uint64_t *nperm,
                                uint64_t *nshared)
{
    *nperm = 0;
    *nshared = BLK_PERM_ALL;
}

} // namespace

/* The filter above the layer being emptied: reads pass to its backing
 * node, nothing writes through it. */
extern const BlockDriver bdrv_commit_top;
const BlockDriver bdrv_commit_top = {
    .format_name = "commit_top",
    .bdrv_close = bdrv_commit_top_close,
    .bdrv_refresh_filename = bdrv_commit_top_refresh_filename,
    .bdrv_co_preadv = bdrv_commit_top_preadv,
    .bdrv_co_block_status = bdrv_co_block_status_from_backing,
    .bdrv_child_perm = bdrv_commit_top_child_perm,
};

int bdrv_commit(BlockDriverState *bs)
{
    BlockBackend *src, *backing;
    BlockDriverState *backing_file_bs = nullptr;
    BlockDriverState *commit_top_bs = nullptr;
    const BlockDriver *drv = bs->drv;
    int64_t offset, length, backing_length;
    int ro, open_flags;
    int64_t n;
    int ret = 0;
    uint8_t *buf = nullptr;
    Error *local_err = nullptr;

    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!bs->backing) {
        return -ENOTSUP;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, nullptr) ||
        bdrv_op_is_blocked(bs->backing->bs, BLOCK_OP_TYPE_COMMIT_TARGET, nullptr)) {
        return -EBUSY;
    }

    ro = bdrv_is_read_only(bs->backing->bs);
    open_flags = bdrv_get_flags(bs->backing->bs);

    if (ro) {
        if (bdrv_reopen(bs->backing->bs, open_flags | BDRV_O_READ_WRITE, nullptr)) {
            return -EACCES;
        }
    }

    src = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    backing = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);

    ret = blk_insert_bs(src, bs, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        goto ro_cleanup;
    }

    /* Insert the filter above the backing node, so that we can write to
     * it through the target backend. */
    backing_file_bs = bs->backing->bs;

    commit_top_bs = bdrv_new_open_driver(&bdrv_commit_top, nullptr, BDRV_O_READ_WRITE, &local_err);
    if (commit_top_bs == nullptr) {
        error_report_err(local_err);
        ret = -EIO;
        goto ro_cleanup;
    }
    if (bdrv_get_aio_context(commit_top_bs) != bdrv_get_aio_context(backing_file_bs)) {
        bdrv_set_aio_context(commit_top_bs, bdrv_get_aio_context(backing_file_bs));
    }

    bdrv_set_backing_hd(commit_top_bs, backing_file_bs, &error_abort);
    bdrv_set_backing_hd(bs, commit_top_bs, &error_abort);

    ret = blk_insert_bs(backing, backing_file_bs, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        goto ro_cleanup;
    }

    length = blk_getlength(src);
    if (length < 0) {
        ret = static_cast<int>(length);
        goto ro_cleanup;
    }

    backing_length = blk_getlength(backing);
    if (backing_length < 0) {
        ret = static_cast<int>(backing_length);
        goto ro_cleanup;
    }

    /* If our top snapshot is larger than the backing file image, grow the
     * backing file image if possible. */
    if (length > backing_length) {
        ret = blk_truncate(backing, length, PREALLOC_MODE_OFF, &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            goto ro_cleanup;
        }
    }

    /* blk_try_blockalign() for src will choose an alignment that works for
     * backing as well, so no need to compare the alignment manually. */
    buf = static_cast<uint8_t *>(blk_try_blockalign(src, COMMIT_BUF_SIZE));
    if (buf == nullptr) {
        ret = -ENOMEM;
        goto ro_cleanup;
    }

    for (offset = 0; offset < length; offset += n) {
        ret = bdrv_is_allocated(bs, offset, COMMIT_BUF_SIZE, &n);
        if (ret < 0) {
            goto ro_cleanup;
        }
        if (ret) {
            ret = blk_pread(src, offset, buf, static_cast<int>(n));
            if (ret < 0) {
                goto ro_cleanup;
            }
            ret = blk_pwrite(backing, offset, buf, static_cast<int>(n), BdrvRequestFlags(0));
            if (ret < 0) {
                goto ro_cleanup;
            }
        }
    }

    /* The committed data reaches the backing node's disk before the top is
     * emptied, so that a crash in between cannot lose both copies. */
    ret = blk_flush(backing);
    if (ret < 0) {
        goto ro_cleanup;
    }

    if (drv->bdrv_make_empty) {
        ret = drv->bdrv_make_empty(bs);
        if (ret < 0) {
            goto ro_cleanup;
        }
        blk_flush(src);
    }

    /* Make sure all data we wrote to the backing device is actually
     * stable on disk. */
    blk_flush(backing);

    ret = 0;
ro_cleanup:
    yvor_vfree(buf);

    blk_unref(backing);
    if (backing_file_bs && bs->backing && bs->backing->bs != backing_file_bs) {
        bdrv_set_backing_hd(bs, backing_file_bs, &error_abort);
    }
    bdrv_unref(commit_top_bs);
    blk_unref(src);

    if (ro) {
        /* Ignoring the error: the commit itself has succeeded or failed
         * already. */
        bdrv_reopen(bs->backing->bs, open_flags & ~BDRV_O_READ_WRITE, nullptr);
    }

    return ret;
}
