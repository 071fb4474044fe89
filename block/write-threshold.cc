/*
 * Write threshold: a one-shot before-write notifier per node.
 *
 * While a threshold is set, write_threshold_notifier is on the node's
 * before_write_notifiers list; it is removed when the threshold is switched
 * off, by the caller or by the notifier itself once the event is sent. The
 * notifier walk allows a notifier to remove itself.
 */
#include "yvor/osdep.h"

#include "block/aio.h"
#include "block/block.h"
#include "block/write-threshold.h"
#include "yapi/yapi-events-block-core.h"

uint64_t bdrv_write_threshold_get(const BlockDriverState *bs)
{
    return bs->write_threshold_offset;
}

bool bdrv_write_threshold_is_set(const BlockDriverState *bs)
{
    return bs->write_threshold_offset != 0;
}

static void write_threshold_disable(BlockDriverState *bs)
{
    if (bdrv_write_threshold_is_set(bs)) {
        notifier_with_return_remove(&bs->write_threshold_notifier);
        bs->write_threshold_offset = 0;
    }
}

uint64_t bdrv_write_threshold_exceeded(const BlockDriverState *bs,
                                       const BdrvTrackedRequest *req)
{
    if (bdrv_write_threshold_is_set(bs)) {
        uint64_t end = (uint64_t)req->offset + req->bytes;
        if (end > bs->write_threshold_offset) {
            return end - bs->write_threshold_offset;
        }
    }
    return 0;
}

static int before_write_notify(NotifierWithReturn *notifier, void *opaque)
{
    BdrvTrackedRequest *req = (BdrvTrackedRequest *)opaque;
    BlockDriverState *bs = req->bs;
    (void)notifier;

    uint64_t amount = bdrv_write_threshold_exceeded(bs, req);
    if (amount > 0) {
        yapi_event_send_block_write_threshold(bs->node_name, amount,
                                              bs->write_threshold_offset, &error_abort);
        /* One shot: the threshold is gone until it is set again. */
        write_threshold_disable(bs);
    }
    /* The write goes on, and so do the other notifiers. */
    return 0;
}

static void write_threshold_register_notifier(BlockDriverState *bs)
{
    bs->write_threshold_notifier.notify = before_write_notify;
    bdrv_add_before_write_notifier(bs, &bs->write_threshold_notifier);
}

static void write_threshold_update(BlockDriverState *bs, uint64_t threshold_bytes)
{
    bs->write_threshold_offset = threshold_bytes;
}

void bdrv_write_threshold_set(BlockDriverState *bs, uint64_t threshold_bytes)
{
    if (bdrv_write_threshold_is_set(bs)) {
        if (threshold_bytes > 0) {
            write_threshold_update(bs, threshold_bytes);
        } else {
            write_threshold_disable(bs);
        }
    } else if (threshold_bytes > 0) {
        write_threshold_register_notifier(bs);
        write_threshold_update(bs, threshold_bytes);
    }
}

void ymp_block_set_write_threshold(const char *node_name, uint64_t threshold_bytes,
                                   Error **errp)
{
    BlockDriverState *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_setg(errp, "Device '%s' not found", node_name);
        return;
    }

    AioContext *aio_context = bdrv_get_aio_context(bs);
    aio_context_acquire(aio_context);
    bdrv_write_threshold_set(bs, threshold_bytes);
    aio_context_release(aio_context);
}
