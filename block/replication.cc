/*
 * Replication filter: a replication participant over one child. On the
 * primary side it forwards writes and hides their failures (recorded for
 * get-error); on the secondary side it sits above the chain active disk ->
 * hidden disk -> secondary disk.
 *
 * The secondary side's protection of the secondary disk and its failover
 * need the backup and active-commit jobs, which this library does not have
 * yet: a secondary start checks the chain and then fails (see
 * replication_start).
 *
 * Thread: the node's context; the participant operations take its lock.
 */
#include "yvor/osdep.h"

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/replication.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/scope.h"

typedef enum ReplicationStage {
    BLOCK_REPLICATION_NONE = 0,
    BLOCK_REPLICATION_RUNNING = 1,
    BLOCK_REPLICATION_FAILOVER = 2,
    BLOCK_REPLICATION_FAILOVER_FAILED = 3,
    BLOCK_REPLICATION_DONE = 4,
} ReplicationStage;

typedef struct BDRVReplicationState {
    ReplicationMode mode;
    ReplicationStage stage;
    BdrvChild *active_disk;
    BdrvChild *hidden_disk;
    BdrvChild *secondary_disk;
    char *top_id;
    ReplicationState *rs;
    Error *blocker;
    int orig_hidden_flags;
    int orig_secondary_flags;
    int error;
} BDRVReplicationState;

static YvorOptsList replication_runtime_opts = {
    .name = "replication",
    .desc = {
        {.name = "mode", .type = YVOR_OPT_STRING},
        {.name = "top-id", .type = YVOR_OPT_STRING},
        {},
    },
};

static void replication_start(ReplicationState *rs, ReplicationMode mode, Error **errp);
static void replication_do_checkpoint(ReplicationState *rs, Error **errp);
static void replication_get_error(ReplicationState *rs, Error **errp);
static void replication_stop(ReplicationState *rs, bool failover, Error **errp);

static const ReplicationOps replication_ops = {
    .start = replication_start,
    .stop = replication_stop,
    .checkpoint = replication_do_checkpoint,
    .get_error = replication_get_error,
};

static BDRVReplicationState *replication_state(BlockDriverState *bs)
{
    return (BDRVReplicationState *)bs->opaque;
}

static int replication_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVReplicationState *s = replication_state(bs);
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }

    YvorOpts *opts = yvor_opts_create(&replication_runtime_opts, nullptr, 0, &error_abort);
    auto del_opts = yvor_scope_exit([opts] { yvor_opts_del(opts); });
    Error *local_err = nullptr;
    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    const char *mode = yvor_opt_get(opts, "mode");
    if (!mode) {
        error_setg(errp, "Missing the option mode");
        return -EINVAL;
    }
    if (!strcmp(mode, "primary")) {
        s->mode = REPLICATION_MODE_PRIMARY;
        if (yvor_opt_get(opts, "top-id")) {
            error_setg(errp, "The primary side does not support option top-id");
            return -EINVAL;
        }
    } else if (!strcmp(mode, "secondary")) {
        s->mode = REPLICATION_MODE_SECONDARY;
        const char *top_id = yvor_opt_get(opts, "top-id");
        if (!top_id) {
            error_setg(errp, "Missing the option top-id");
            return -EINVAL;
        }
        s->top_id = g_strdup(top_id);
    } else {
        error_setg(errp, "The option mode's value should be primary or secondary");
        return -EINVAL;
    }
    s->rs = replication_new(bs, &replication_ops);
    return 0;
}

static void replication_close(BlockDriverState *bs)
{
    BDRVReplicationState *s = replication_state(bs);
    if (s->stage == BLOCK_REPLICATION_RUNNING) {
        replication_stop(s->rs, false, nullptr);
    }
    g_free(s->top_id);
    s->top_id = nullptr;
    replication_remove(s->rs);
    s->rs = nullptr;
}

static void replication_child_perm(BlockDriverState *bs, BdrvChild *, const BdrvChildRole *,
                                   BlockReopenQueue *, uint64_t, uint64_t, uint64_t *nperm,
                                   uint64_t *nshared)
{
    *nperm = BLK_PERM_CONSISTENT_READ;
    if ((bs->open_flags & (BDRV_O_READ_WRITE | BDRV_O_INACTIVE)) == BDRV_O_READ_WRITE) {
        *nperm |= BLK_PERM_WRITE;
    }
    *nshared = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED;
}

static int64_t replication_getlength(BlockDriverState *bs)
{
    return bdrv_getlength(bs->file->bs);
}

static bool replication_recurse_is_first_non_filter(BlockDriverState *bs,
                                                    BlockDriverState *candidate)
{
    return bdrv_recurse_is_first_non_filter(bs->file->bs, candidate);
}

/* Negative: fail the request with it; 0: normal; 1: failover failed. */
static int replication_get_io_status(BDRVReplicationState *s)
{
    switch (s->stage) {
    case BLOCK_REPLICATION_NONE:
        return -EIO;
    case BLOCK_REPLICATION_RUNNING:
        return 0;
    case BLOCK_REPLICATION_FAILOVER:
    case BLOCK_REPLICATION_DONE:
        return s->mode == REPLICATION_MODE_PRIMARY ? -EIO : 0;
    case BLOCK_REPLICATION_FAILOVER_FAILED:
        return s->mode == REPLICATION_MODE_PRIMARY ? -EIO : 1;
    }
    yvor_assert(false);
    return -EIO;
}

/* On the primary side a failed write is recorded and reported as done. */
static int replication_return_value(BDRVReplicationState *s, int ret)
{
    if (s->mode == REPLICATION_MODE_SECONDARY) {
        return ret;
    }
    if (ret < 0) {
        s->error = ret;
        ret = 0;
    }
    return ret;
}

static int coroutine_fn replication_co_readv(BlockDriverState *bs, int64_t sector_num,
                                             int remaining_sectors, YVORIOVector *yiov)
{
    BDRVReplicationState *s = replication_state(bs);
    if (s->mode == REPLICATION_MODE_PRIMARY) {
        /* The primary side never reads through the filter. */
        return -EIO;
    }
    int ret = replication_get_io_status(s);
    if (ret < 0) {
        return ret;
    }
    /* No backup job can run on the secondary disk here (see the file's
     * head), so no copy step can overlap the read. */
    ret = bdrv_co_readv(bs->file, sector_num, remaining_sectors, yiov);
    return replication_return_value(s, ret);
}

static int coroutine_fn replication_co_writev(BlockDriverState *bs, int64_t sector_num,
                                              int remaining_sectors, YVORIOVector *yiov)
{
    BDRVReplicationState *s = replication_state(bs);
    int ret = replication_get_io_status(s);
    if (ret < 0) {
        return ret;
    }
    if (ret == 0) {
        ret = bdrv_co_writev(bs->file, sector_num, remaining_sectors, yiov);
        return replication_return_value(s, ret);
    }

    /* Failover failed: what the active or hidden disk holds goes to the
     * active disk, the rest straight to the secondary disk. */
    BlockDriverState *top = bs->file->bs;
    BlockDriverState *base = s->secondary_disk->bs;
    YVORIOVector hd_yiov;
    yvor_iovec_init(&hd_yiov, yiov->niov);
    auto destroy = yvor_scope_exit([&] { yvor_iovec_destroy(&hd_yiov); });
    uint64_t bytes_done = 0;
    while (remaining_sectors > 0) {
        int64_t count;
        ret = bdrv_is_allocated_above(top, base, sector_num * BDRV_SECTOR_SIZE,
                                      (int64_t)remaining_sectors * BDRV_SECTOR_SIZE, &count);
        if (ret < 0) {
            return ret;
        }
        yvor_assert(count > 0 && count % BDRV_SECTOR_SIZE == 0);
        int n = (int)(count / BDRV_SECTOR_SIZE);
        yvor_iovec_reset(&hd_yiov);
        yvor_iovec_concat(&hd_yiov, yiov, (size_t)bytes_done, (size_t)count);
        BdrvChild *target = ret ? bs->file : s->secondary_disk;
        ret = bdrv_co_writev(target, sector_num, n, &hd_yiov);
        if (ret < 0) {
            return ret;
        }
        remaining_sectors -= n;
        sector_num += n;
        bytes_done += (uint64_t)count;
    }
    return 0;
}

static void replication_start(ReplicationState *rs, ReplicationMode mode, Error **errp)
{
    BlockDriverState *bs = (BlockDriverState *)rs->opaque;
    BDRVReplicationState *s = replication_state(bs);
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    auto release = yvor_scope_exit([ctx] { aio_context_release(ctx); });

    if (s->stage != BLOCK_REPLICATION_NONE) {
        error_setg(errp, "Block replication is running or done");
        return;
    }
    if (s->mode != mode) {
        error_setg(errp, "The parameter mode's value is invalid, needs %d, but got %d",
                   (int)s->mode, (int)mode);
        return;
    }

    if (s->mode == REPLICATION_MODE_SECONDARY) {
        BdrvChild *active = bs->file;
        if (!active->bs->backing) {
            error_setg(errp, "Active disk doesn't have backing file");
            return;
        }
        BdrvChild *hidden = active->bs->backing;
        if (!hidden->bs->backing) {
            error_setg(errp, "Hidden disk doesn't have backing file");
            return;
        }
        BdrvChild *secondary = hidden->bs->backing;
        if (!bdrv_has_blk(secondary->bs)) {
            error_setg(errp, "The secondary disk doesn't have block backend");
            return;
        }
        int64_t active_length = bdrv_getlength(active->bs);
        int64_t hidden_length = bdrv_getlength(hidden->bs);
        int64_t disk_length = bdrv_getlength(secondary->bs);
        if (active_length < 0 || hidden_length < 0 || disk_length < 0 ||
            active_length != hidden_length || hidden_length != disk_length) {
            error_setg(errp, "Active disk, hidden disk, secondary disk's length are not the same");
            return;
        }
        if (!active->bs->drv->bdrv_make_empty || !hidden->bs->drv->bdrv_make_empty) {
            error_setg(errp, "Active disk or hidden disk doesn't support make_empty");
            return;
        }
        /* Protecting the secondary disk needs the internal backup job,
         * which is not available: refuse rather than run unprotected. */
        error_setg(errp, "Block replication on the secondary side needs the backup job, "
                         "which is not available");
        return;
    }

    s->stage = BLOCK_REPLICATION_RUNNING;
    s->error = 0;
}

static void replication_do_checkpoint(ReplicationState *rs, Error **)
{
    BlockDriverState *bs = (BlockDriverState *)rs->opaque;
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    /* Only a secondary side has anything to do, and it never runs here
     * (see replication_start). */
    aio_context_release(ctx);
}

static void replication_get_error(ReplicationState *rs, Error **errp)
{
    BlockDriverState *bs = (BlockDriverState *)rs->opaque;
    BDRVReplicationState *s = replication_state(bs);
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    if (s->stage != BLOCK_REPLICATION_RUNNING) {
        error_setg(errp, "Block replication is not running");
    } else if (s->error) {
        error_setg(errp, "I/O error occurred");
    }
    aio_context_release(ctx);
}

static void replication_stop(ReplicationState *rs, bool, Error **errp)
{
    BlockDriverState *bs = (BlockDriverState *)rs->opaque;
    BDRVReplicationState *s = replication_state(bs);
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    auto release = yvor_scope_exit([ctx] { aio_context_release(ctx); });

    if (s->stage != BLOCK_REPLICATION_RUNNING) {
        error_setg(errp, "Block replication is not running");
        return;
    }
    /* Only the primary side reaches the running stage (see
     * replication_start). */
    yvor_assert(s->mode == REPLICATION_MODE_PRIMARY);
    s->stage = BLOCK_REPLICATION_DONE;
    s->error = 0;
}

const BlockDriver bdrv_replication = {
    .format_name = "replication",
    .instance_size = sizeof(BDRVReplicationState),
    .is_filter = true,
    .bdrv_recurse_is_first_non_filter = replication_recurse_is_first_non_filter,
    .bdrv_open = replication_open,
    .bdrv_close = replication_close,
    .bdrv_co_readv = replication_co_readv,
    .bdrv_co_writev = replication_co_writev,
    .bdrv_getlength = replication_getlength,
    .has_variable_length = true,
    .bdrv_child_perm = replication_child_perm,
};

void bdrv_replication_init(void)
{
    bdrv_register(&bdrv_replication);
}
