/*
 * Asynchronous control blocks: the reference-counted handles of requests.
 */
#include "yvor/osdep.h"

#include "block/aio.h"

// Allocates request handles whose size depends on their kind and counts references to them: a
// block starts with one, and the unref that drops the last frees it.
void *yvor_aio_get(const AIOCBInfo *aiocb_info, BlockDriverState *bs,
                   BlockCompletionFunc *cb, void *opaque)
{
    // In a smaller block, yvor_aio_init would write past the end.
    yvor_assert(aiocb_info->aiocb_size >= sizeof(BlockAIOCB));

    /* Not zeroed: each kind fills its own fields. */
    BlockAIOCB *acb = (BlockAIOCB *)g_malloc(aiocb_info->aiocb_size);
    yvor_aio_init(acb, aiocb_info, bs, cb, opaque);
    return acb;
}

void yvor_aio_init(BlockAIOCB *acb, const AIOCBInfo *aiocb_info, BlockDriverState *bs,
                   BlockCompletionFunc *cb, void *opaque)
{
    acb->aiocb_info = aiocb_info;
    acb->bs = bs;
    acb->cb = cb;
    acb->opaque = opaque;
    acb->refcnt = 1;
}

void yvor_aio_ref(void *p)
{
    BlockAIOCB *acb = (BlockAIOCB *)p;
    acb->refcnt++;
}

void yvor_aio_unref(void *p)
{
    BlockAIOCB *acb = (BlockAIOCB *)p;
    yvor_assert(acb->refcnt > 0);
    if (--acb->refcnt == 0) {
        // Frees the block alone; bs and opaque are left untouched.
        g_free(acb);
    }
}
