/*
 * Replay filter: passes requests to its image and hands each completion to
 * the replay service, which decides when the request may return (at once
 * while no replay is active).
 *
 * Thread: the node's context; a request waits in its coroutine until the
 * completion bottom half wakes it.
 */
#include "yvor/osdep.h"

#include "block/aio.h"
#include "block/block_int.h"
#include "yvor/error.h"
#include "yvor/module.h"
#include "yvor/stubs/replay.h"

// The request callbacks share one path: draw a number, run the operation on the image child to its
// end, then pass one of these records to the replay service through block_request_create and
// yield. When the service lets the bottom half run, blkreplay_bh_cb wakes the coroutine, which
// returns the result it had kept. The record lives on the heap because block_request_create
// returns while the bottom half is still outstanding. Length queries skip this path and go
// straight to the image.
typedef struct Request {
    Coroutine *co;
    YVORBH *bh;
} Request;

static int blkreplay_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    // No filename is passed, so the child has to be described by the options under "image".
    bs->file = bdrv_open_child(nullptr, options, "image", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    return 0;
}

static void blkreplay_close(BlockDriverState *)
{
}

static int64_t blkreplay_getlength(BlockDriverState *bs)
{
    return bdrv_getlength(bs->file->bs);
}

static void blkreplay_bh_cb(void *opaque)
{
    Request *req = (Request *)opaque;
    // Once woken, the coroutine uses its own locals and not this record, so the record can be
    // freed here.
    aio_co_wake(req->co);
    yvor_bh_delete(req->bh);
    g_free(req);
}

/* Hands the completion to the replay service and waits until it lets the
 * request return. */
static void coroutine_fn block_request_create(uint64_t reqid, BlockDriverState *bs,
                                              Coroutine *co)
{
    Request *req = g_new(Request, 1);
    req->co = co;
    req->bh = aio_bh_new(bdrv_get_aio_context(bs), blkreplay_bh_cb, req);
    replay_block_event(req->bh, reqid);
}

static int coroutine_fn blkreplay_co_preadv(BlockDriverState *bs, uint64_t offset,
                                            uint64_t bytes, YVORIOVector *yiov, int flags)
{
    // Drawn before the child runs: if A starts before B but B finishes first, both still report
    // under the numbers they drew at their start.
    uint64_t reqid = blkreplay_next_id();
    int ret = bdrv_co_preadv(bs->file, (int64_t)offset, (unsigned int)bytes, yiov,
                             (BdrvRequestFlags)flags);
    // Creating the record and yielding belong together: without the record nothing would wake the
    // coroutine, and without the yield the request would return before the service allowed it.
    block_request_create(reqid, bs, yvor_coroutine_self());
    yvor_coroutine_yield();
    return ret;
}

static int coroutine_fn blkreplay_co_pwritev(BlockDriverState *bs, uint64_t offset,
                                             uint64_t bytes, YVORIOVector *yiov, int flags)
{
    uint64_t reqid = blkreplay_next_id();
    int ret = bdrv_co_pwritev(bs->file, (int64_t)offset, (unsigned int)bytes, yiov,
                              (BdrvRequestFlags)flags);
    block_request_create(reqid, bs, yvor_coroutine_self());
    yvor_coroutine_yield();
    return ret;
}

static int coroutine_fn blkreplay_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset,
                                                   int bytes, BdrvRequestFlags flags)
{
    uint64_t reqid = blkreplay_next_id();
    int ret = bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
    block_request_create(reqid, bs, yvor_coroutine_self());
    yvor_coroutine_yield();
    return ret;
}

static int coroutine_fn blkreplay_co_pdiscard(BlockDriverState *bs, int64_t offset, int bytes)
{
    uint64_t reqid = blkreplay_next_id();
    // Discard and flush address the child's node, while reads and writes go through the child
    // link.
    int ret = bdrv_co_pdiscard(bs->file->bs, offset, bytes);
    block_request_create(reqid, bs, yvor_coroutine_self());
    yvor_coroutine_yield();
    return ret;
}

static int coroutine_fn blkreplay_co_flush(BlockDriverState *bs)
{
    // A flush draws a number too, so its completion is ordered like that of a read or write.
    uint64_t reqid = blkreplay_next_id();
    int ret = bdrv_co_flush(bs->file->bs);
    block_request_create(reqid, bs, yvor_coroutine_self());
    yvor_coroutine_yield();
    return ret;
}

const BlockDriver bdrv_blkreplay = {
    .format_name = "blkreplay",
    .instance_size = 0,
    .bdrv_open = blkreplay_open,
    .bdrv_close = blkreplay_close,
    .bdrv_co_preadv = blkreplay_co_preadv,
    .bdrv_co_pwritev = blkreplay_co_pwritev,
    .bdrv_co_pwrite_zeroes = blkreplay_co_pwrite_zeroes,
    .bdrv_co_pdiscard = blkreplay_co_pdiscard,
    .bdrv_co_flush = blkreplay_co_flush,
    .bdrv_getlength = blkreplay_getlength,
    .bdrv_child_perm = bdrv_filter_default_perms,
};

void bdrv_blkreplay_init(void)
{
    bdrv_register(&bdrv_blkreplay);
}
