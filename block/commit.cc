/*
 * Committing an upper layer of a backing chain into a lower one.
 *
 * Thread: the host's thread, under the node's context.
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "block/blockjob.h"

int bdrv_commit(BlockDriverState *bs)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    return -ENOTSUP;
}
