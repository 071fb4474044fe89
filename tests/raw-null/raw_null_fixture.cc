/*
 * Runs a driver's own open callback on a bare node. rn_open registers the drivers and fills in the
 * node's fields before the callback can read them, then derives sector count and limits from the
 * reported length. A failed open releases the node.
 */
#include "yvor/osdep.h"

#include "raw_null_fixture.h"

#include "yvor/error.h"

void rn_init(void)
{
    testsupport::main_context();
    testsupport::init_block_drivers();
}

BlockDriverState *rn_open(const BlockDriver *drv, YDict *options, int flags, bool probed,
                          int *pret, Error **errp)
{
    rn_init();
    BlockDriverState *bs = bdrv_new();
    bs->drv = drv;
    bs->opaque = g_malloc0((size_t)drv->instance_size);
    bs->open_flags = flags;
    bs->read_only = !(flags & BDRV_O_READ_WRITE);
    bs->probed = probed;
    int ret = drv->bdrv_open ? drv->bdrv_open(bs, options, flags, errp)
                             : drv->bdrv_file_open(bs, options, flags, errp);
    if (ret == 0) {
        int64_t len = drv->bdrv_getlength(bs);
        yvor_assert(len >= 0);
        // Rounded up: 1000 bytes count as 2 sectors.
        bs->total_sectors = DIV_ROUND_UP(len, (int64_t)BDRV_SECTOR_SIZE);
        bdrv_refresh_limits(bs, &error_abort);
    }
    *pret = ret;
    if (ret < 0) {
        bdrv_unref(bs);
        return nullptr;
    }
    return bs;
}

std::string rn_name(const char *prefix)
{
    static int counter;
    return std::string(prefix) + std::to_string(++counter);
}
