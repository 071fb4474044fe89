/*
 * Provides block drivers whose answers a test can script, and a parent link that behaves like a
 * user of a node. Reads and writes go to each node's own memory buffer, while length, resize,
 * flush and activation calls go through the global knobs. All knob_drv nodes therefore share one
 * set of answers and counters, and a test calls knobs_reset before it relies on them. A user link
 * keeps its saved permissions in a heap record that lives from user_attach to user_detach.
 */
#include "yvor/osdep.h"

#include <string>

#include "fixture.h"

#include "yvor/error.h"

Knobs knobs;

// The counters, flush_ret and can_truncate become zero, so flushes succeed and resizes are refused
// until a test says otherwise.
void knobs_reset(void)
{
    knobs = Knobs{};
    knobs.length = 1 << 20;
    knobs.allocated = 4096;
}

static void knob_close(BlockDriverState *bs)
{
    MemState *s = mem_state(bs);
    g_free(s->data);
    g_free(s->allocated);
    g_array_free(s->calls, TRUE);
}

static int coroutine_fn knob_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                       YVORIOVector *yiov, int)
{
    MemState *s = mem_state(bs);
    // Bytes inside the buffer; the rest of the request reads as zeros. With size 4096, offset 3584
    // and 1024 bytes, 512 are copied and 512 zeroed.
    uint64_t in = offset < (uint64_t)s->size ? MIN(bytes, (uint64_t)s->size - offset) : 0;
    yvor_iovec_from_buf(yiov, 0, s->data + offset, in);
    yvor_iovec_memset(yiov, in, 0, bytes - in);
    return 0;
}

static int coroutine_fn knob_co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                        YVORIOVector *yiov, int)
{
    MemState *s = mem_state(bs);
    // The part of a write beyond the buffer is dropped, yet the request succeeds.
    uint64_t in = offset < (uint64_t)s->size ? MIN(bytes, (uint64_t)s->size - offset) : 0;
    yvor_iovec_to_buf(yiov, 0, s->data + offset, in);
    return 0;
}

static int coroutine_fn knob_co_flush_to_disk(BlockDriverState *)
{
    return knobs.flush_ret;
}

static int64_t knob_getlength(BlockDriverState *)
{
    return knobs.length;
}

static int knob_truncate(BlockDriverState *, int64_t offset, PreallocMode, Error **errp)
{
    if (!knobs.can_truncate) {
        error_setg(errp, "resize refused");
        return -EIO;
    }
    knobs.length = offset;
    return 0;
}

static int64_t knob_allocated(BlockDriverState *)
{
    return knobs.allocated;
}

static int knob_inactivate(BlockDriverState *)
{
    knobs.inactivations++;
    return 0;
}

static void coroutine_fn knob_co_invalidate_cache(BlockDriverState *, Error **)
{
    knobs.invalidations++;
}

const BlockDriver knob_drv = {
    .format_name = "knob",
    .instance_size = sizeof(MemState),
    .bdrv_close = knob_close,
    .bdrv_co_preadv = knob_co_preadv,
    .bdrv_co_pwritev = knob_co_pwritev,
    .bdrv_co_invalidate_cache = knob_co_invalidate_cache,
    .bdrv_inactivate = knob_inactivate,
    .bdrv_co_flush_to_disk = knob_co_flush_to_disk,
    .protocol_name = "knob",
    .bdrv_truncate = knob_truncate,
    .bdrv_getlength = knob_getlength,
    .has_variable_length = true,
    .bdrv_get_allocated_file_size = knob_allocated,
};

const BlockDriver filter_drv = {
    .format_name = "testfilter",
    .instance_size = sizeof(MemState),
    .is_filter = true,
    .bdrv_close = knob_close,
    .bdrv_child_perm = bdrv_filter_default_perms,
};

BlockDriverState *filter_new(BlockDriverState *file, const char *node_name)
{
    BlockDriverState *bs = mem_node_new(&filter_drv, 0, BDRV_O_READ_WRITE, node_name);
    bs->file = bdrv_attach_child(bs, file, "file", &child_file, &error_abort);
    // Limits depend on the node below, so they are refreshed once the link exists.
    bdrv_refresh_limits(bs, &error_abort);
    return bs;
}

struct UserState {
    uint64_t perm;
    uint64_t shared;
};

static char *user_desc(BdrvChild *)
{
    return g_strdup("user");
}

static int user_inactivate(BdrvChild *c)
{
    UserState *u = (UserState *)c->opaque;
    // Saved before the next call, which overwrites the link's masks.
    u->perm = c->perm;
    u->shared = c->shared_perm;
    bdrv_child_try_set_perm(c, 0, BLK_PERM_ALL, &error_abort);
    return 0;
}

static void user_activate(BdrvChild *c, Error **errp)
{
    UserState *u = (UserState *)c->opaque;
    bdrv_child_try_set_perm(c, u->perm, u->shared, errp);
}

const BdrvChildRole user_role = {
    .get_parent_desc = user_desc,
    .activate = user_activate,
    .inactivate = user_inactivate,
};

BdrvChild *user_attach(BlockDriverState *bs, uint64_t perm, uint64_t shared, Error **errp)
{
    UserState *u = g_new0(UserState, 1);
    BdrvChild *c = bdrv_root_attach_child(bs, "root", &user_role, perm, shared, u, errp);
    if (!c) {
        // Without a link nobody else would free the record.
        g_free(u);
    }
    return c;
}

void user_detach(BdrvChild *c)
{
    // Fetched first, because the link is gone after the unref.
    void *u = c->opaque;
    bdrv_root_unref_child(c);
    g_free(u);
}
