/*
 * Replication filter: a replication participant over one child. On the
 * primary side it forwards writes and hides their failures (recorded for
 * get-error); on the secondary side it sits above the chain active disk ->
 * hidden disk -> secondary disk. An internal backup job (sync mode none)
 * copies the secondary disk's old contents into the hidden disk before
 * they are overwritten; checkpoints empty
 * the active and hidden disks; failover commits the active disk into the
 * secondary disk.
 *
 * Thread: the node's context; the participant operations take its lock.
 */
#include "yvor/osdep.h"

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/blockjob.h"
#include "block/replication.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/scope.h"

// Steers a node by its stage, which the read and write paths consult on requests. A successful
// start moves NONE to RUNNING; a stop moves RUNNING to DONE, or on a secondary failover to
// FAILOVER, from where replication_done sets DONE or FAILOVER_FAILED. Nothing returns to NONE, so
// a node runs only once, though a start that failed its checks may be repeated. On the secondary,
// start also fills the disk pointers that the jobs' callbacks and the checkpoint use, so they are
// cleared only after those jobs have ended.
typedef enum ReplicationStage {
    BLOCK_REPLICATION_NONE = 0,
    BLOCK_REPLICATION_RUNNING = 1,
    BLOCK_REPLICATION_FAILOVER = 2,
    BLOCK_REPLICATION_FAILOVER_FAILED = 3,
    BLOCK_REPLICATION_DONE = 4,
} ReplicationStage;

// Per-node state kept in bs->opaque. replication_open does not set the stage or the disk pointers,
// so the code relies on receiving this memory zeroed, which reads as BLOCK_REPLICATION_NONE with
// no disks.
typedef struct BDRVReplicationState {
    ReplicationMode mode;
    ReplicationStage stage;
    // The three disk links are borrowed from the backing chain and set only on a secondary. They
    // stay set after a failed failover, because the write path still needs the secondary disk.
    BdrvChild *active_disk;
    BdrvChild *hidden_disk;
    BdrvChild *secondary_disk;
    // Owned copy of the name under which the top node is looked up; null on the primary side.
    char *top_id;
    ReplicationState *rs;
    // Reason object for the operation blocks on the top node. The same pointer must be given when
    // unblocking, so it is freed only after that.
    Error *blocker;
    int orig_hidden_flags;
    int orig_secondary_flags;
    // Latest recorded failure as a negative errno, or 0. replication_get_error turns any nonzero
    // value into the same general message and does not reset it.
    int error;
    /* After a failed failover: a writable link to the secondary disk (the
     * hidden disk's backing link gives no write permission). */
    BdrvChild *secondary_write;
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
    // Frees the options on every return below. Strings from yvor_opt_get go with them, which is
    // why top-id is duplicated before it is stored.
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
    // Registration is the last step, so an open that fails above leaves no participant in the list
    // pointing at this node.
    s->rs = replication_new(bs, &replication_ops);
    return 0;
}

static void replication_close(BlockDriverState *bs)
{
    BDRVReplicationState *s = replication_state(bs);
    // Stopping needs the disks and the participant, so it comes before anything is released. The
    // null errp drops a failure of the last checkpoint, since closing cannot report it.
    if (s->stage == BLOCK_REPLICATION_RUNNING) {
        replication_stop(s->rs, false, nullptr);
    }
    if (s->stage == BLOCK_REPLICATION_FAILOVER) {
        // The failover commit runs as a job on the active disk, and its callback uses this state,
        // so it must end before the state goes away. If the cancelled job reports an error,
        // replication_done may attach secondary_write, hence the check for that link comes after
        // this.
        BlockJob *job = s->active_disk->bs->job;
        if (job) {
            block_job_cancel_sync(job);
        }
    }
    if (s->secondary_write) {
        bdrv_unref_child(bs, s->secondary_write);
        s->secondary_write = nullptr;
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
    // Write permission is requested only if the node is read-write and not inactive. With both
    // flags set the masked value differs from BDRV_O_READ_WRITE, so an inactive node asks for
    // reading alone.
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
    // The result depends on side as well as stage: once stopped, a primary refuses requests, while
    // a secondary keeps serving them during and after the failover.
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
    // For example, a primary write failing with -ENOSPC stores -ENOSPC in s->error and returns 0
    // to the caller. A later failure overwrites the stored one, and a successful write does not
    // clear it.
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
    // Status 1 needs no special handling for reads: after a failed failover the data is still
    // found by reading down the chain from the active disk.
    int ret = replication_get_io_status(s);
    if (ret < 0) {
        return ret;
    }
    // The disk pointer is null once a stop or a successful failover has cleared it, and then the
    // read goes straight to the child.
    BlockJob *job = s->secondary_disk ? s->secondary_disk->bs->job : nullptr;
    if (job && job->driver->job_type == BLOCK_JOB_TYPE_BACKUP) {
        /* The read must not see a cluster half-copied into the hidden
         * disk, and copy steps wait for it. */
        int64_t offset = sector_num * BDRV_SECTOR_SIZE;
        uint64_t bytes = (uint64_t)remaining_sectors * BDRV_SECTOR_SIZE;
        CowRequest req;
        backup_wait_for_overlapping_requests(job, offset, bytes);
        backup_cow_request_begin(&req, job, offset, bytes);
        ret = bdrv_co_readv(bs->file, sector_num, remaining_sectors, yiov);
        // The request is ended before ret is looked at, so a failed read does not leave its range
        // registered and block later copies.
        backup_cow_request_end(&req);
    } else {
        ret = bdrv_co_readv(bs->file, sector_num, remaining_sectors, yiov);
    }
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
        // A positive result means the range is held above the secondary disk, 0 that it is not;
        // count is the length sharing that answer. For a write of 8 sectors at 100 with the first
        // 3 held above, the first pass writes 3 to the active disk, and the second writes 5 at 103
        // to the secondary disk.
        ret = bdrv_is_allocated_above(top, base, sector_num * BDRV_SECTOR_SIZE,
                                      (int64_t)remaining_sectors * BDRV_SECTOR_SIZE, &count);
        if (ret < 0) {
            return ret;
        }
        // A count above zero guarantees that the loop advances, and whole sectors make the
        // division below exact.
        yvor_assert(count > 0 && count % BDRV_SECTOR_SIZE == 0);
        int n = (int)(count / BDRV_SECTOR_SIZE);
        yvor_iovec_reset(&hd_yiov);
        // Selects this pass's slice of the caller's buffers; bytes_done is how far earlier passes
        // have got in them.
        yvor_iovec_concat(&hd_yiov, yiov, (size_t)bytes_done, (size_t)count);
        // The writable link is missing if replication_done could not attach it. Pieces written by
        // earlier passes stay written when the request fails here.
        if (!ret && !s->secondary_write) {
            return -EIO;
        }
        BdrvChild *target = ret ? bs->file : s->secondary_write;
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

static void clear_disks(BDRVReplicationState *s)
{
    // Only the borrowed pointers are dropped; the links themselves belong to the nodes of the
    // chain.
    s->active_disk = nullptr;
    s->hidden_disk = nullptr;
    s->secondary_disk = nullptr;
}

/* Whether bs is top or below it. */
static bool in_subtree(BlockDriverState *top, BlockDriverState *bs)
{
    if (top == bs) {
        return true;
    }
    for (BdrvChild *c = top->children.first; c; c = top->children.next(c)) {
        if (in_subtree(c->bs, bs)) {
            return true;
        }
    }
    return false;
}

/* Makes the hidden and secondary disks writable (recording their flags),
 * or returns them to the recorded flags. */
static void reopen_backing_file(BDRVReplicationState *s, bool writable, Error **errp)
{
    BlockDriverState *hidden = s->hidden_disk->bs;
    BlockDriverState *secondary = s->secondary_disk->bs;
    int hidden_cur, hidden_new, secondary_cur, secondary_new;
    if (writable) {
        s->orig_hidden_flags = hidden_cur = bdrv_get_flags(hidden);
        // Inactive is cleared together with setting read-write, as the backup job has to write to
        // the hidden disk at once.
        hidden_new = (hidden_cur | BDRV_O_READ_WRITE) & ~BDRV_O_INACTIVE;
        s->orig_secondary_flags = secondary_cur = bdrv_get_flags(secondary);
        secondary_new = (secondary_cur | BDRV_O_READ_WRITE) & ~BDRV_O_INACTIVE;
    } else {
        // On the way back the current flags are worked out from the recorded ones instead of being
        // read, on the basis that the earlier writable call took effect.
        hidden_cur = (s->orig_hidden_flags | BDRV_O_READ_WRITE) & ~BDRV_O_INACTIVE;
        hidden_new = s->orig_hidden_flags;
        secondary_cur = s->orig_secondary_flags | BDRV_O_READ_WRITE;
        secondary_new = s->orig_secondary_flags;
    }

    // Both subtrees are drained before the queue is built and until the reopen is over, so no
    // request is in flight while flags change. The drains end in reverse order, also when the
    // reopen fails.
    bdrv_subtree_drained_begin(hidden);
    bdrv_subtree_drained_begin(secondary);
    BlockReopenQueue *queue = nullptr;
    if (hidden_cur != hidden_new) {
        queue = bdrv_reopen_queue(queue, hidden, nullptr, hidden_new);
    }
    /* A secondary disk opened read-only returns to read-only when the
     * replication ends rather than being left writable. */
    if (!(secondary_cur & BDRV_O_READ_WRITE) ||
        (!writable && !(secondary_new & BDRV_O_READ_WRITE))) {
        // A secondary disk first opened read-only is queued in both directions: by the first
        // condition when made writable, by the second when returned. One that was already
        // read-write meets neither and is left alone.
        queue = bdrv_reopen_queue(queue, secondary, nullptr, secondary_new);
    }
    if (queue) {
        bdrv_reopen_multiple(bdrv_get_aio_context(hidden), queue, errp);
    }
    bdrv_subtree_drained_end(secondary);
    bdrv_subtree_drained_end(hidden);
}

static void backup_job_cleanup(BlockDriverState *bs)
{
    BDRVReplicationState *s = replication_state(bs);
    BlockDriverState *top_bs = bdrv_lookup_bs(s->top_id, s->top_id, nullptr);
    if (!top_bs) {
        return;
    }
    bdrv_op_unblock_all(top_bs, s->blocker);
    error_free(s->blocker);
    s->blocker = nullptr;
    // This reads the hidden and secondary disk pointers, so callers must run clear_disks only
    // after the cleanup.
    reopen_backing_file(s, false, nullptr);
}

/* The backup job ended: unexpectedly unless for a failover. */
static void backup_job_completed(void *opaque, int)
{
    BlockDriverState *bs = (BlockDriverState *)opaque;
    BDRVReplicationState *s = replication_state(bs);
    // replication_stop sets the failover stage before it cancels the job, so that expected end is
    // not recorded as an I/O error.
    if (s->stage != BLOCK_REPLICATION_FAILOVER) {
        s->error = -EIO;
    }
    backup_job_cleanup(bs);
}

static void empty_disk(BlockDriverState *bs, const char *ejected_fmt, const char *failed_msg,
                       Error **errp)
{
    // A node without a driver has no medium, and calling through drv would dereference null. That
    // the driver has bdrv_make_empty was established by replication_start.
    if (!bs->drv) {
        error_setg(errp, ejected_fmt, bdrv_get_node_name(bs));
        return;
    }
    if (bs->drv->bdrv_make_empty(bs) < 0) {
        error_setg(errp, "%s", failed_msg);
    }
}

static void secondary_do_checkpoint(BDRVReplicationState *s, Error **errp)
{
    // Callers must make sure secondary_disk is set. The job type is checked as well, because the
    // disk could be carrying a job of another kind, which backup_do_checkpoint cannot handle.
    BlockJob *job = s->secondary_disk->bs->job;
    if (!job || job->driver->job_type != BLOCK_JOB_TYPE_BACKUP) {
        error_setg(errp, "Backup job was cancelled unexpectedly");
        return;
    }
    Error *local_err = nullptr;
    backup_do_checkpoint(job, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    empty_disk(s->active_disk->bs, "Active disk %s is ejected", "Cannot make active disk empty",
               &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    empty_disk(s->hidden_disk->bs, "Hidden disk %s is ejected", "Cannot make hidden disk empty",
               errp);
}

static void replication_start(ReplicationState *rs, ReplicationMode mode, Error **errp)
{
    BlockDriverState *bs = (BlockDriverState *)rs->opaque;
    BDRVReplicationState *s = replication_state(bs);
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    auto release = yvor_scope_exit([ctx] { aio_context_release(ctx); });

    // The checks up to the reopen change nothing, so a start refused by them leaves the node as it
    // was.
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
        // The sign tests are needed besides the comparisons: three lengths that all failed with
        // the same negative errno would otherwise count as equal.
        if (active_length < 0 || hidden_length < 0 || disk_length < 0 ||
            active_length != hidden_length || hidden_length != disk_length) {
            error_setg(errp, "Active disk, hidden disk, secondary disk's length are not the same");
            return;
        }
        if (!active->bs->drv->bdrv_make_empty || !hidden->bs->drv->bdrv_make_empty) {
            error_setg(errp, "Active disk or hidden disk doesn't support make_empty");
            return;
        }
        // The pointers are stored before the reopen because reopen_backing_file finds its disks
        // through them; the failure paths below clear them again.
        s->active_disk = active;
        s->hidden_disk = hidden;
        s->secondary_disk = secondary;

        Error *local_err = nullptr;
        reopen_backing_file(s, true, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            clear_disks(s);
            return;
        }

        error_setg(&s->blocker, "Block device is in use by internal backup job");
        BlockDriverState *top_bs = bdrv_lookup_bs(s->top_id, s->top_id, nullptr);
        // The top node must be a root with this node in its subtree, otherwise blocking operations
        // on it would not protect this chain.
        if (!top_bs || !bdrv_is_root_node(top_bs) || !in_subtree(top_bs, bs)) {
            error_setg(errp, "No top_bs or it is invalid");
            // Undoes the steps in an order that matters: the flags are restored while the disk
            // pointers are still set, and only then are the pointers cleared.
            reopen_backing_file(s, false, nullptr);
            error_free(s->blocker);
            s->blocker = nullptr;
            clear_disks(s);
            return;
        }
        bdrv_op_block_all(top_bs, s->blocker);
        bdrv_op_unblock(top_bs, BLOCK_OP_TYPE_DATAPLANE, s->blocker);

        // The secondary disk is the source and the hidden disk the target. Whenever the job ends,
        // backup_job_completed receives bs and lifts the blocks and the writable reopen made
        // above.
        BlockJob *job = backup_job_create(nullptr, secondary->bs, hidden->bs, 0,
                                          MIRROR_SYNC_MODE_NONE, nullptr, false,
                                          BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                                          BLOCK_JOB_INTERNAL, backup_job_completed, bs, nullptr,
                                          &local_err);
        if (!job) {
            error_propagate(errp, local_err);
            backup_job_cleanup(bs);
            clear_disks(s);
            return;
        }
        block_job_start(job);
    }

    s->stage = BLOCK_REPLICATION_RUNNING;
    if (s->mode == REPLICATION_MODE_SECONDARY) {
        // The run begins with empty active and hidden disks. An error here goes to errp with the
        // stage left at RUNNING, so the node can still be stopped.
        secondary_do_checkpoint(s, errp);
    }
    s->error = 0;
}

static void replication_do_checkpoint(ReplicationState *rs, Error **errp)
{
    BlockDriverState *bs = (BlockDriverState *)rs->opaque;
    BDRVReplicationState *s = replication_state(bs);
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    auto release = yvor_scope_exit([ctx] { aio_context_release(ctx); });
    /* Only a started secondary has disks to empty. */
    if (s->mode == REPLICATION_MODE_SECONDARY && s->secondary_disk) {
        secondary_do_checkpoint(s, errp);
    }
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

/* The failover's active commit ended. */
static void replication_done(void *opaque, int ret)
{
    BlockDriverState *bs = (BlockDriverState *)opaque;
    BDRVReplicationState *s = replication_state(bs);
    if (ret == 0) {
        s->stage = BLOCK_REPLICATION_DONE;
        bdrv_refresh_filename(bs);
        // From here on neither reads nor writes need the pointers, and replication_stop refuses
        // this stage before it would use them.
        clear_disks(s);
        s->error = 0;
    } else {
        s->stage = BLOCK_REPLICATION_FAILOVER_FAILED;
        s->error = -EIO;
        BlockDriverState *secondary = s->secondary_disk->bs;
        // Takes a reference for the new link, as the disk is otherwise held only through the
        // chain. It is dropped again below if attaching fails.
        bdrv_ref(secondary);
        s->secondary_write = bdrv_attach_child(bs, secondary, "secondary", &child_file, nullptr);
        if (!s->secondary_write) {
            /* Writes outside the active and hidden disks then fail. */
            bdrv_unref(secondary);
        }
    }
}

static void replication_stop(ReplicationState *rs, bool failover, Error **errp)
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
    // The primary side has no jobs or disks to wind down, so changing the stage completes the
    // stop, with or without failover.
    if (s->mode == REPLICATION_MODE_PRIMARY) {
        s->stage = BLOCK_REPLICATION_DONE;
        s->error = 0;
        return;
    }

    if (!failover) {
        /* The last checkpoint runs while the backup job still exists:
         * emptying the disks needs it, and after the job is cancelled
         * the checkpoint could only fail. */
        Error *local_err = nullptr;
        // A checkpoint error is kept until the end, so the job is cancelled and the disks are
        // cleared in any case before it is reported.
        secondary_do_checkpoint(s, &local_err);
        BlockJob *job = s->secondary_disk->bs->job;
        s->stage = BLOCK_REPLICATION_DONE;
        if (job) {
            block_job_cancel_sync(job);
        }
        // Cancelling waits for the job's completion callback, which still uses the disk pointers,
        // so they are cleared only now.
        clear_disks(s);
        if (local_err) {
            error_propagate(errp, local_err);
        }
        return;
    }

    s->stage = BLOCK_REPLICATION_FAILOVER;
    BlockJob *job = s->secondary_disk->bs->job;
    if (job) {
        // The backup job ends before the commit begins; otherwise the commit's writes to the
        // secondary disk would make it copy old contents into the hidden disk.
        block_job_cancel_sync(job);
    }
    // The commit continues after this returns and replication_done settles the final stage. Until
    // then the disk pointers must stay set, and a secondary keeps serving requests normally.
    commit_active_start(nullptr, s->active_disk->bs, s->secondary_disk->bs, BLOCK_JOB_INTERNAL,
                        0, BLOCKDEV_ON_ERROR_REPORT, nullptr, replication_done, bs, true, errp);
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
