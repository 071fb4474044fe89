/*
 * Committing an upper layer of a backing chain into a lower one: the
 * synchronous commit of a node into its backing node, and the filter that
 * sits above the layer being emptied.
 *
 * Thread: the host's thread, under the node's context.
 */
#include "yvor/osdep.h"

#include <cstring>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/blockjob.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/oslib.h"
#include "trace/trace-block.h"

namespace {

/* Pieces of the synchronous commit. */
constexpr int64_t COMMIT_BUF_SIZE = 1024 * 1024;
/* Pieces of the commit job. */
constexpr int64_t COMMIT_BUFFER_SIZE = 512 * 1024;

struct CommitBlockJob {
    BlockJob common;
    RateLimit limit;
    BlockDriverState *commit_top_bs;
    BlockBackend *top;
    BlockBackend *base;
    BlockdevOnError on_error;
    int base_flags;
    char *backing_file_str;
};

struct CommitCompleteData {
    int ret;
};

int coroutine_fn bdrv_commit_top_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                        YVORIOVector *yiov, int flags)
{
    return bdrv_co_preadv(bs->backing, offset, bytes, yiov, static_cast<BdrvRequestFlags>(flags));
}

void bdrv_commit_top_refresh_filename(BlockDriverState *bs, YDict *)
{
    bdrv_refresh_filename(bs->backing->bs);
    g_strlcpy(bs->exact_filename, bs->backing->bs->filename, sizeof(bs->exact_filename));
}

void bdrv_commit_top_close(BlockDriverState *)
{
    /* Nothing to do; the backing link is dropped by the generic code. */
}

void bdrv_commit_top_child_perm(BlockDriverState *, BdrvChild *, const BdrvChildRole *,
                                BlockReopenQueue *, uint64_t, uint64_t, uint64_t *nperm,
                                uint64_t *nshared)
{
    *nperm = 0;
    *nshared = BLK_PERM_ALL;
}

} // namespace

extern const BlockDriver bdrv_commit_top;

namespace {

int coroutine_fn commit_populate(BlockBackend *bs, BlockBackend *base, int64_t offset,
                                 uint64_t bytes, void *buf)
{
    int ret = 0;
    YVORIOVector yiov;
    struct iovec iov = {
        .iov_base = buf,
        .iov_len = bytes,
    };

    yvor_assert(bytes < SIZE_MAX);
    yvor_iovec_init_external(&yiov, &iov, 1);

    ret = blk_co_preadv(bs, offset, static_cast<unsigned int>(bytes), &yiov, BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    ret = blk_co_pwritev(base, offset, static_cast<unsigned int>(bytes), &yiov,
                         BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    return 0;
}

void commit_complete(BlockJob *job, void *opaque)
{
    CommitBlockJob *s = reinterpret_cast<CommitBlockJob *>(job);
    CommitCompleteData *data = static_cast<CommitCompleteData *>(opaque);
    BlockDriverState *top = blk_bs(s->top);
    BlockDriverState *base = blk_bs(s->base);
    BlockDriverState *commit_top_bs = s->commit_top_bs;
    int ret = data->ret;
    bool remove_commit_top_bs = false;

    /* The filter and the top stay until the filter is out of the graph. */
    bdrv_ref(top);
    bdrv_ref(commit_top_bs);

    /* The base backend still takes write and resize; it goes before the
     * chain is changed. */
    blk_unref(s->base);

    if (!block_job_is_cancelled(&s->common) && ret == 0) {
        ret = bdrv_drop_intermediate(s->commit_top_bs, base, s->backing_file_str);
        /* When the segment cannot be dropped the chain stays as it was, so
         * the filter must not stay behind in it. */
        remove_commit_top_bs = ret < 0;
    } else {
        remove_commit_top_bs = true;
    }

    /* Give the base its former open flags back (read-only, say); the
     * outcome does not change the job's. */
    if (s->base_flags != bdrv_get_flags(base)) {
        bdrv_reopen(base, s->base_flags, nullptr);
    }
    g_free(s->backing_file_str);
    blk_unref(s->top);

    /* Another reference to the job (a synchronous finish) would keep its
     * blockers on the intermediate nodes; release them now. */
    block_job_remove_all_bdrv(job);

    block_job_completed(&s->common, ret);
    g_free(data);

    /* A cancelled or failed commit leaves the chain as it was: the filter
     * goes last, so that consistent read can be granted again. */
    if (remove_commit_top_bs) {
        bdrv_child_try_set_perm(commit_top_bs->backing, 0, BLK_PERM_ALL, &error_abort);
        bdrv_replace_node(commit_top_bs, commit_top_bs->backing->bs, &error_abort);
    }

    bdrv_unref(commit_top_bs);
    bdrv_unref(top);
}

void coroutine_fn commit_run(void *opaque)
{
    CommitBlockJob *s = static_cast<CommitBlockJob *>(opaque);
    CommitCompleteData *data;
    int64_t offset;
    uint64_t delay_ns = 0;
    int ret = 0;
    int64_t n = 0; /* bytes */
    void *buf = nullptr;
    int64_t base_len;

    ret = static_cast<int>(s->common.len = blk_getlength(s->top));
    if (s->common.len < 0) {
        goto out;
    }

    base_len = blk_getlength(s->base);
    if (base_len < 0) {
        ret = static_cast<int>(base_len);
        goto out;
    }

    if (base_len < s->common.len) {
        ret = blk_truncate(s->base, s->common.len, PREALLOC_MODE_OFF, nullptr);
        if (ret) {
            goto out;
        }
    }

    buf = blk_blockalign(s->top, COMMIT_BUFFER_SIZE);

    for (offset = 0; offset < s->common.len; offset += n) {
        bool copy;

        /* Even without a rate limit the job yields here with no I/O
         * pending, so that drains can complete. */
        block_job_sleep_ns(&s->common, static_cast<int64_t>(delay_ns));
        if (block_job_is_cancelled(&s->common)) {
            break;
        }
        /* Copy if allocated above the base */
        ret = bdrv_is_allocated_above(blk_bs(s->top), blk_bs(s->base), offset, COMMIT_BUFFER_SIZE,
                                      &n);
        copy = (ret == 1);
        trace_commit_one_iteration(s, offset, n, ret);
        if (copy) {
            ret = commit_populate(s->top, s->base, offset, n, buf);
        }
        if (ret < 0) {
            BlockErrorAction action = block_job_error_action(&s->common, s->on_error, false, -ret);
            if (action == BLOCK_ERROR_ACTION_REPORT) {
                goto out;
            }
            n = 0;
            continue;
        }
        /* Publish progress */
        s->common.offset += n;

        if (copy && s->common.speed) {
            delay_ns = ratelimit_calculate_delay(&s->limit, n);
        } else {
            delay_ns = 0;
        }
    }

    ret = 0;

out:
    /* A failure whose action is report keeps its error, so that completion
     * does not drop the segment whose data never reached the base. */
    yvor_vfree(buf);

    data = g_new(CommitCompleteData, 1);
    data->ret = ret;
    block_job_defer_to_main_loop(&s->common, commit_complete, data);
}

void commit_set_speed(BlockJob *job, int64_t speed, Error **errp)
{
    CommitBlockJob *s = reinterpret_cast<CommitBlockJob *>(job);

    if (speed < 0) {
        error_setg(errp, "Invalid parameter '%s'", "speed");
        return;
    }
    ratelimit_set_speed(&s->limit, speed, JOB_RATE_SLICE_NS);
}

const BlockJobDriver commit_job_driver = {
    .instance_size = sizeof(CommitBlockJob),
    .job_type = BLOCK_JOB_TYPE_COMMIT,
    .set_speed = commit_set_speed,
    .start = commit_run,
};

} // namespace

void commit_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                  BlockDriverState *top, int64_t speed, BlockdevOnError on_error,
                  const char *backing_file_str, const char *filter_node_name, Error **errp)
{
    CommitBlockJob *s;
    BlockReopenQueue *reopen_queue = nullptr;
    int orig_base_flags;
    BlockDriverState *iter;
    BlockDriverState *commit_top_bs = nullptr;
    Error *local_err = nullptr;
    int ret;

    yvor_assert(top != bs);
    if (top == base) {
        error_setg(errp, "Invalid files for merge: top and base are the same");
        return;
    }

    s = static_cast<CommitBlockJob *>(block_job_create(job_id, &commit_job_driver, nullptr, bs, 0,
                                                       BLK_PERM_ALL, speed, BLOCK_JOB_DEFAULT,
                                                       nullptr, nullptr, errp));
    if (!s) {
        return;
    }

    /* convert base to r/w, if necessary */
    orig_base_flags = bdrv_get_flags(base);
    if (!(orig_base_flags & BDRV_O_READ_WRITE)) {
        (void)reopen_queue;
        if (bdrv_reopen(base, orig_base_flags | BDRV_O_READ_WRITE, &local_err) < 0) {
            error_propagate(errp, local_err);
            goto fail;
        }
    }

    /* The filter takes the top's place in the graph, so that the job holds
     * the chain at that point. */
    commit_top_bs = bdrv_new_open_driver(&bdrv_commit_top, filter_node_name, 0, errp);
    if (commit_top_bs == nullptr) {
        goto fail;
    }
    if (!filter_node_name) {
        commit_top_bs->implicit = true;
    }
    commit_top_bs->total_sectors = top->total_sectors;
    if (bdrv_get_aio_context(commit_top_bs) != bdrv_get_aio_context(top)) {
        bdrv_set_aio_context(commit_top_bs, bdrv_get_aio_context(top));
    }

    bdrv_set_backing_hd(commit_top_bs, top, &local_err);
    if (local_err) {
        bdrv_unref(commit_top_bs);
        commit_top_bs = nullptr;
        error_propagate(errp, local_err);
        goto fail;
    }
    bdrv_replace_node(top, commit_top_bs, &local_err);
    if (local_err) {
        bdrv_unref(commit_top_bs);
        commit_top_bs = nullptr;
        error_propagate(errp, local_err);
        goto fail;
    }

    s->commit_top_bs = commit_top_bs;
    /* The parents that now point at the filter keep it. */
    bdrv_unref(commit_top_bs);

    /* Every node between top and base leaves the chain at the end. */
    /* The caller's nodes get an error rather than an assertion. */
    if (!bdrv_chain_contains(top, base)) {
        error_setg(errp, "'%s' is not in the backing chain of '%s'",
                   bdrv_get_device_or_node_name(base), bdrv_get_device_or_node_name(top));
        goto fail;
    }
    for (iter = top; iter != base; iter = iter->backing->bs) {
        ret = block_job_add_bdrv(&s->common, "intermediate node", iter, 0,
                                 BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE, errp);
        if (ret < 0) {
            goto fail;
        }
    }

    ret = block_job_add_bdrv(&s->common, "base", base, 0, BLK_PERM_ALL, errp);
    if (ret < 0) {
        goto fail;
    }

    s->base = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                      BLK_PERM_CONSISTENT_READ | BLK_PERM_GRAPH_MOD | BLK_PERM_WRITE_UNCHANGED);
    ret = blk_insert_bs(s->base, base, errp);
    if (ret < 0) {
        goto fail;
    }

    /* Required permissions are already taken with the job's blockers. */
    s->top = blk_new(0, BLK_PERM_ALL);
    ret = blk_insert_bs(s->top, top, errp);
    if (ret < 0) {
        goto fail;
    }

    s->base_flags = orig_base_flags;
    s->backing_file_str = g_strdup(backing_file_str);
    s->on_error = on_error;

    trace_commit_start(bs, base, top, s);
    block_job_start(&s->common);
    return;

fail:
    if (s->base) {
        blk_unref(s->base);
    }
    if (s->top) {
        blk_unref(s->top);
    }
    if (commit_top_bs) {
        bdrv_replace_node(commit_top_bs, top, &error_abort);
    }
    block_job_early_fail(&s->common);
}

/* The filter above the layer being emptied: reads pass to its backing
 * node, nothing writes through it. */
const BlockDriver bdrv_commit_top = {
    .format_name = "commit_top",
    .bdrv_close = bdrv_commit_top_close,
    .bdrv_refresh_filename = bdrv_commit_top_refresh_filename,
    .bdrv_co_preadv = bdrv_commit_top_preadv,
    .bdrv_co_block_status = bdrv_co_block_status_from_backing,
    .bdrv_child_perm = bdrv_commit_top_child_perm,
};

int bdrv_commit(BlockDriverState *bs)
{
    BlockBackend *src, *backing;
    BlockDriverState *backing_file_bs = nullptr;
    BlockDriverState *commit_top_bs = nullptr;
    const BlockDriver *drv = bs->drv;
    int64_t offset, length, backing_length;
    int ro, open_flags;
    int64_t n;
    int ret = 0;
    uint8_t *buf = nullptr;
    Error *local_err = nullptr;

    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!bs->backing) {
        return -ENOTSUP;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, nullptr) ||
        bdrv_op_is_blocked(bs->backing->bs, BLOCK_OP_TYPE_COMMIT_TARGET, nullptr)) {
        return -EBUSY;
    }

    ro = bdrv_is_read_only(bs->backing->bs);
    open_flags = bdrv_get_flags(bs->backing->bs);

    if (ro) {
        if (bdrv_reopen(bs->backing->bs, open_flags | BDRV_O_READ_WRITE, nullptr)) {
            return -EACCES;
        }
    }

    src = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    backing = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);

    ret = blk_insert_bs(src, bs, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        goto ro_cleanup;
    }

    /* Insert the filter above the backing node, so that we can write to
     * it through the target backend. */
    backing_file_bs = bs->backing->bs;

    commit_top_bs = bdrv_new_open_driver(&bdrv_commit_top, nullptr, BDRV_O_READ_WRITE, &local_err);
    if (commit_top_bs == nullptr) {
        error_report_err(local_err);
        ret = -EIO;
        goto ro_cleanup;
    }
    if (bdrv_get_aio_context(commit_top_bs) != bdrv_get_aio_context(backing_file_bs)) {
        bdrv_set_aio_context(commit_top_bs, bdrv_get_aio_context(backing_file_bs));
    }

    bdrv_set_backing_hd(commit_top_bs, backing_file_bs, &error_abort);
    bdrv_set_backing_hd(bs, commit_top_bs, &error_abort);

    ret = blk_insert_bs(backing, backing_file_bs, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        goto ro_cleanup;
    }

    length = blk_getlength(src);
    if (length < 0) {
        ret = static_cast<int>(length);
        goto ro_cleanup;
    }

    backing_length = blk_getlength(backing);
    if (backing_length < 0) {
        ret = static_cast<int>(backing_length);
        goto ro_cleanup;
    }

    /* If our top snapshot is larger than the backing file image, grow the
     * backing file image if possible. */
    if (length > backing_length) {
        ret = blk_truncate(backing, length, PREALLOC_MODE_OFF, &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            goto ro_cleanup;
        }
    }

    /* blk_try_blockalign() for src will choose an alignment that works for
     * backing as well, so no need to compare the alignment manually. */
    buf = static_cast<uint8_t *>(blk_try_blockalign(src, COMMIT_BUF_SIZE));
    if (buf == nullptr) {
        ret = -ENOMEM;
        goto ro_cleanup;
    }

    for (offset = 0; offset < length; offset += n) {
        ret = bdrv_is_allocated(bs, offset, COMMIT_BUF_SIZE, &n);
        if (ret < 0) {
            goto ro_cleanup;
        }
        if (ret) {
            ret = blk_pread(src, offset, buf, static_cast<int>(n));
            if (ret < 0) {
                goto ro_cleanup;
            }
            ret = blk_pwrite(backing, offset, buf, static_cast<int>(n), BdrvRequestFlags(0));
            if (ret < 0) {
                goto ro_cleanup;
            }
        }
    }

    /* The committed data reaches the backing node's disk before the top is
     * emptied, so that a crash in between cannot lose both copies. */
    ret = blk_flush(backing);
    if (ret < 0) {
        goto ro_cleanup;
    }

    if (drv->bdrv_make_empty) {
        ret = drv->bdrv_make_empty(bs);
        if (ret < 0) {
            goto ro_cleanup;
        }
        blk_flush(src);
    }

    /* Make sure all data we wrote to the backing device is actually
     * stable on disk. */
    blk_flush(backing);

    ret = 0;
ro_cleanup:
    yvor_vfree(buf);

    blk_unref(backing);
    if (backing_file_bs && bs->backing && bs->backing->bs != backing_file_bs) {
        bdrv_set_backing_hd(bs, backing_file_bs, &error_abort);
    }
    bdrv_unref(commit_top_bs);
    blk_unref(src);

    if (ro) {
        /* Ignoring the error: the commit itself has succeeded or failed
         * already. */
        bdrv_reopen(bs->backing->bs, open_flags & ~BDRV_O_READ_WRITE, nullptr);
    }

    return ret;
}
