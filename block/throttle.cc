/*
 * Throttle filter: passes requests to its file child once the I/O limits
 * of a named throttle group let them through. Reads are charged as reads;
 * writes, zero writes and discards as writes; flushes pass freely.
 *
 * Thread: the node's context; the group does its own locking.
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "block/throttle-groups.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/scope.h"

// Puts each data request through the group's gate before forwarding it to the child, so a request
// may sleep in the gate until its turn comes. Open builds one group member and stores it in the
// node's state, where the I/O, drain and context callbacks find it. A reopen has two steps:
// prepare registers a second member beside the first, then commit swaps it in or abort drops it. A
// member must be unregistered before it is freed, because the group's list links to it.
static YvorOptsList throttle_opts = {
    .name = "throttle",
    .desc = {
        {.name = "throttle-group", .type = YVOR_OPT_STRING, .help = "Name of the throttle group"},
        {},
    },
};

/* The member is held by pointer: a reopen swaps in a new one while the
 * group's lists point at the old one. */
typedef struct BDRVThrottleState {
    // Owned by the node and freed by close or by a reopen commit. Open sets it only once
    // registration has succeeded, so a member found here belongs to a group.
    ThrottleGroupMember *tgm;
} BDRVThrottleState;

// Looks the member up anew on each call; a pointer kept across a reopen commit would be dangling.
static ThrottleGroupMember *throttle_member(BlockDriverState *bs)
{
    return ((BDRVThrottleState *)bs->opaque)->tgm;
}

/* Reads the group name from options (consuming it) and registers tgm with
 * that group in the node's context. */
static int throttle_configure_tgm(BlockDriverState *bs, ThrottleGroupMember *tgm,
                                  YDict *options, Error **errp)
{
    YvorOpts *opts = yvor_opts_create(&throttle_opts, nullptr, 0, &error_abort);
    // Runs on every return path. group_name is used only before that, as it comes from opts.
    auto del_opts = yvor_scope_exit([opts] { yvor_opts_del(opts); });
    Error *local_err = nullptr;
    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    const char *group_name = yvor_opt_get(opts, "throttle-group");
    if (!group_name) {
        error_setg(errp, "Please specify a throttle group");
        return -EINVAL;
    }
    // Without this check a mistyped name would succeed: registering takes the group by name and
    // creates one without limits when none is found.
    if (!throttle_group_exists(group_name)) {
        error_setg(errp, "Throttle group '%s' does not exist", group_name);
        return -EINVAL;
    }
    // Registration comes last, so every failure above leaves tgm outside any group and the caller
    // can simply free it.
    throttle_group_register_tgm(tgm, group_name, bdrv_get_aio_context(bs));
    return 0;
}

static int throttle_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    // Requests pass on with their flags unchanged, so the filter offers just the flags that its
    // child supports.
    bs->supported_write_flags = bs->file->bs->supported_write_flags;
    bs->supported_zero_flags = bs->file->bs->supported_zero_flags;
    ThrottleGroupMember *tgm = g_new0(ThrottleGroupMember, 1);
    int ret = throttle_configure_tgm(bs, tgm, options, errp);
    if (ret < 0) {
        g_free(tgm);
        return ret;
    }
    ((BDRVThrottleState *)bs->opaque)->tgm = tgm;
    return 0;
}

static void throttle_close(BlockDriverState *bs)
{
    BDRVThrottleState *s = (BDRVThrottleState *)bs->opaque;
    // Unregistering asserts that no request is pending or queued, so the node's I/O must have
    // finished by now.
    if (s->tgm) {
        throttle_group_unregister_tgm(s->tgm);
        g_free(s->tgm);
        s->tgm = nullptr;
    }
}

static int64_t throttle_getlength(BlockDriverState *bs)
{
    return bdrv_getlength(bs->file->bs);
}

static int coroutine_fn throttle_co_preadv(BlockDriverState *bs, uint64_t offset,
                                           uint64_t bytes, YVORIOVector *yiov, int flags)
{
    // May yield until the group lets the read go; the bytes are charged before the child is asked,
    // so a read that fails later stays charged.
    throttle_group_co_io_limits_intercept(throttle_member(bs), (unsigned int)bytes, false);
    return bdrv_co_preadv(bs->file, (int64_t)offset, (unsigned int)bytes, yiov,
                          (BdrvRequestFlags)flags);
}

static int coroutine_fn throttle_co_pwritev(BlockDriverState *bs, uint64_t offset,
                                            uint64_t bytes, YVORIOVector *yiov, int flags)
{
    throttle_group_co_io_limits_intercept(throttle_member(bs), (unsigned int)bytes, true);
    return bdrv_co_pwritev(bs->file, (int64_t)offset, (unsigned int)bytes, yiov,
                           (BdrvRequestFlags)flags);
}

static int coroutine_fn throttle_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset,
                                                  int bytes, BdrvRequestFlags flags)
{
    // Charged by the length of the range although no data is carried: zeroing 1 MiB costs 1048576
    // bytes of the write budget.
    throttle_group_co_io_limits_intercept(throttle_member(bs), (unsigned int)bytes, true);
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int coroutine_fn throttle_co_pdiscard(BlockDriverState *bs, int64_t offset, int bytes)
{
    throttle_group_co_io_limits_intercept(throttle_member(bs), (unsigned int)bytes, true);
    return bdrv_co_pdiscard(bs->file->bs, offset, bytes);
}

static int coroutine_fn throttle_co_flush(BlockDriverState *bs)
{
    return bdrv_co_flush(bs->file->bs);
}

static void throttle_detach_aio_context(BlockDriverState *bs)
{
    // Requires that no request is waiting. If this member's timer is armed, the group passes the
    // turn on, so other members do not stall.
    throttle_group_detach_aio_context(throttle_member(bs));
}

static void throttle_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    throttle_group_attach_aio_context(throttle_member(bs), new_context);
}

// Leaves the running member untouched, so a failure or a later abort changes nothing for current
// I/O. Until commit or abort both members are registered, each with its own reference to its
// group.
static int throttle_reopen_prepare(BDRVReopenState *reopen_state, BlockReopenQueue *,
                                   Error **errp)
{
    yvor_assert(reopen_state && reopen_state->bs);
    ThrottleGroupMember *tgm = g_new0(ThrottleGroupMember, 1);
    int ret = throttle_configure_tgm(reopen_state->bs, tgm, reopen_state->options, errp);
    if (ret < 0) {
        g_free(tgm);
        // Tells abort that there is nothing to unregister.
        reopen_state->opaque = nullptr;
        return ret;
    }
    reopen_state->opaque = tgm;
    return 0;
}

static void throttle_reopen_commit(BDRVReopenState *reopen_state)
{
    BDRVThrottleState *s = (BDRVThrottleState *)reopen_state->bs->opaque;
    ThrottleGroupMember *tgm = (ThrottleGroupMember *)reopen_state->opaque;
    /* A reopen runs inside drained sections: the new member takes over
     * their count, or their ends would drop it below zero and it would
     * throttle while still drained. */
    yvor_atomic(tgm->io_limits_disabled).store(yvor_atomic(s->tgm->io_limits_disabled).load());
    // The new member already holds its group reference, so when both use the same group, this
    // release cannot be the last one.
    throttle_group_unregister_tgm(s->tgm);
    g_free(s->tgm);
    s->tgm = tgm;
    reopen_state->opaque = nullptr;
}

static void throttle_reopen_abort(BDRVReopenState *reopen_state)
{
    ThrottleGroupMember *tgm = (ThrottleGroupMember *)reopen_state->opaque;
    // Null when prepare failed; otherwise the member is registered and must leave the group before
    // the free.
    if (tgm) {
        throttle_group_unregister_tgm(tgm);
        g_free(tgm);
    }
    reopen_state->opaque = nullptr;
}

static void coroutine_fn throttle_co_drain_begin(BlockDriverState *bs)
{
    ThrottleGroupMember *tgm = throttle_member(bs);
    // fetch_add returns the old count, so only the outermost begin (0 to 1) wakes the queues; a
    // nested one (1 to 2) just counts. The increment must come first: the woken requests schedule
    // their successors, and with the count still 0 that could arm a timer and make them wait
    // again.
    if (yvor_atomic(tgm->io_limits_disabled).fetch_add(1) == 0) {
        throttle_group_restart_tgm(tgm);
    }
}

static void coroutine_fn throttle_co_drain_end(BlockDriverState *bs)
{
    ThrottleGroupMember *tgm = throttle_member(bs);
    // Limits apply again when the count goes from 1 to 0. No wakeup is needed, as later requests
    // meet the gate by themselves. An end without a begin would wrap the unsigned count, which the
    // assertion catches through the old value.
    unsigned before = yvor_atomic(tgm->io_limits_disabled).fetch_sub(1);
    yvor_assert(before > 0);
}

// A filter is never the answer itself, so the search goes on in the child.
static bool throttle_recurse_is_first_non_filter(BlockDriverState *bs,
                                                 BlockDriverState *candidate)
{
    return bdrv_recurse_is_first_non_filter(bs->file->bs, candidate);
}

const BlockDriver bdrv_throttle = {
    .format_name = "throttle",
    .instance_size = sizeof(BDRVThrottleState),
    .is_filter = true,
    .bdrv_recurse_is_first_non_filter = throttle_recurse_is_first_non_filter,
    .bdrv_reopen_prepare = throttle_reopen_prepare,
    .bdrv_reopen_commit = throttle_reopen_commit,
    .bdrv_reopen_abort = throttle_reopen_abort,
    .bdrv_open = throttle_open,
    .bdrv_close = throttle_close,
    .bdrv_co_preadv = throttle_co_preadv,
    .bdrv_co_pwritev = throttle_co_pwritev,
    .bdrv_co_pwrite_zeroes = throttle_co_pwrite_zeroes,
    .bdrv_co_pdiscard = throttle_co_pdiscard,
    .bdrv_co_block_status = bdrv_co_block_status_from_file,
    .bdrv_co_flush = throttle_co_flush,
    .bdrv_getlength = throttle_getlength,
    .bdrv_detach_aio_context = throttle_detach_aio_context,
    .bdrv_attach_aio_context = throttle_attach_aio_context,
    .bdrv_co_drain_begin = throttle_co_drain_begin,
    .bdrv_co_drain_end = throttle_co_drain_end,
    .bdrv_child_perm = bdrv_filter_default_perms,
};

void bdrv_throttle_init(void)
{
    bdrv_register(&bdrv_throttle);
}
