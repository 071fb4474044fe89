/*
 * Weak stand-ins for the block-layer calls that the qcow2 metadata code
 * makes, while the request engine (block/io.cc) and the node code
 * (block.cc) are still being written.
 *
 * Each definition is weak: as soon as the block layer defines the same
 * function, the linker takes that one and these become dead code (delete
 * this file then). They are deliberately simple: a byte request goes
 * straight to the child node's driver operation (which must complete
 * without yielding when called outside a coroutine), with none of the
 * engine's alignment, tracking or notifier work.
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "yvor/oslib.h"

#define STANDIN __attribute__((weak))

static int standin_rw(BdrvChild *child, int64_t offset, void *buf, int bytes, bool is_write)
{
    if (bytes < 0 || offset < 0) {
        return -EINVAL;
    }
    BlockDriverState *bs = child ? child->bs : nullptr;
    if (!bs || !bs->drv) {
        return -ENOMEDIUM;
    }
    YVORIOVector yiov;
    struct iovec iov = {buf, (size_t)bytes};
    yvor_iovec_init_external(&yiov, &iov, 1);
    int ret;
    if (is_write) {
        ret = bs->drv->bdrv_co_pwritev ? bs->drv->bdrv_co_pwritev(bs, (uint64_t)offset,
                                                                   (uint64_t)bytes, &yiov, 0)
                                       : -ENOTSUP;
    } else {
        ret = bs->drv->bdrv_co_preadv ? bs->drv->bdrv_co_preadv(bs, (uint64_t)offset,
                                                                 (uint64_t)bytes, &yiov, 0)
                                      : -ENOTSUP;
    }
    return ret < 0 ? ret : bytes;
}

STANDIN int bdrv_pread(BdrvChild *child, int64_t offset, void *buf, int bytes)
{
    return standin_rw(child, offset, buf, bytes, false);
}

STANDIN int bdrv_pwrite(BdrvChild *child, int64_t offset, const void *buf, int bytes)
{
    return standin_rw(child, offset, const_cast<void *>(buf), bytes, true);
}

STANDIN int bdrv_flush(BlockDriverState *bs)
{
    if (!bs || !bs->drv) {
        return 0;
    }
    if (bs->drv->bdrv_co_flush_to_disk) {
        return bs->drv->bdrv_co_flush_to_disk(bs);
    }
    if (bs->drv->bdrv_co_flush) {
        return bs->drv->bdrv_co_flush(bs);
    }
    return 0;
}

STANDIN int bdrv_pwrite_sync(BdrvChild *child, int64_t offset, const void *buf, int count)
{
    int ret = bdrv_pwrite(child, offset, buf, count);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_flush(child->bs);
    return ret < 0 ? ret : 0;
}

STANDIN int bdrv_pdiscard(BlockDriverState *bs, int64_t offset, int bytes)
{
    if (!bs || !bs->drv) {
        return -ENOMEDIUM;
    }
    return bs->drv->bdrv_co_pdiscard ? bs->drv->bdrv_co_pdiscard(bs, offset, bytes) : 0;
}

STANDIN int64_t bdrv_nb_sectors(BlockDriverState *bs)
{
    return bs->total_sectors;
}

STANDIN void *yvor_try_blockalign(BlockDriverState * /*bs*/, size_t size)
{
    return yvor_try_memalign(4096, size ? size : 1);
}

STANDIN void bdrv_debug_event(BlockDriverState *bs, BlkdebugEvent event)
{
    if (bs && bs->drv && bs->drv->bdrv_debug_event) {
        bs->drv->bdrv_debug_event(bs, event);
    }
}

STANDIN bool bdrv_is_read_only(BlockDriverState *bs)
{
    return bs->read_only;
}

STANDIN const char *bdrv_get_node_name(const BlockDriverState *bs)
{
    return bs->node_name;
}

STANDIN const char *bdrv_get_device_name(const BlockDriverState * /*bs*/)
{
    return "";
}
