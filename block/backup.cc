/*
 * The backup job: a point-in-time copy of a source node to a target while
 * the source stays in use. A before-write notifier copies the old contents
 * of clusters that are about to be overwritten (copy-before-write); the
 * job's own loop copies the rest as the sync mode asks.
 *
 * Thread: the host's thread; copy steps run in coroutines of the source's
 * context (the job's own and those of guest writes).
 */
#include "yvor/osdep.h"

#include <cstring>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/blockjob.h"
#include "block/dirty-bitmap.h"
#include "trace/trace-block.h"
#include "yapi/util.h"
#include "yvor/bufferiszero.h"
#include "yvor/coroutine.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/hbitmap.h"
#include "yvor/log.h"
#include "yvor/notify.h"
#include "yvor/oslib.h"

namespace {

constexpr int64_t BACKUP_CLUSTER_SIZE_DEFAULT = 1 << 16;

struct BackupBlockJob {
    BlockJob common;
    BlockBackend *target;
    /* the bitmap of an incremental backup */
    BdrvDirtyBitmap *sync_bitmap;
    MirrorSyncMode sync_mode;
    RateLimit limit;
    BlockdevOnError on_source_error;
    BlockdevOnError on_target_error;
    CoRwlock flush_rwlock;
    uint64_t bytes_read;
    int64_t cluster_size;
    bool compress;
    NotifierWithReturn before_write;
    YTailq<CowRequest, &CowRequest::list> inflight_reqs;
    HBitmap *copy_bitmap;
    /* Copies before a guest write that failed (the guest write failed with
     * them and their clusters went back into copy_bitmap), and the error
     * of the last one. */
    uint64_t cbw_failures;
    int cbw_error;
    /* Copies before a guest write that are running, and where the job
     * waits for them to end. */
    int cbw_in_flight;
    CoQueue cbw_done;
};

/* Waits until no request overlaps [start, end). */
void coroutine_fn wait_for_overlapping_requests(BackupBlockJob *job, int64_t start, int64_t end)
{
    bool retry;

    do {
        retry = false;
        for (CowRequest *req = job->inflight_reqs.first; req; req = job->inflight_reqs.next(req)) {
            if (end > req->start_byte && start < req->end_byte) {
                yvor_co_queue_wait(&req->wait_queue);
                retry = true;
                break;
            }
        }
    } while (retry);
}

/* Registers [start, end) as being copied. */
void cow_request_begin(CowRequest *req, BackupBlockJob *job, int64_t start, int64_t end)
{
    req->job = &job->common;
    req->start_byte = start;
    req->end_byte = end;
    yvor_co_queue_init(&req->wait_queue);
    job->inflight_reqs.insert_head(req);
}

/* Unregisters the range and wakes everybody waiting for it. */
void coroutine_fn cow_request_end(BackupBlockJob *job, CowRequest *req)
{
    job->inflight_reqs.remove(req);
    yvor_co_queue_restart_all(&req->wait_queue);
}

int coroutine_fn backup_do_cow(BackupBlockJob *job, int64_t offset, uint64_t bytes,
                               bool *error_is_read, bool is_write_notifier)
{
    BlockBackend *blk = job->common.blk;
    CowRequest cow_request;
    struct iovec iov;
    YVORIOVector bounce_yiov;
    void *bounce_buffer = nullptr;
    int ret = 0;
    int64_t start, end; /* bytes */
    int n;              /* bytes */

    if (is_write_notifier) {
        job->cbw_in_flight++;
    }
    yvor_co_rwlock_rdlock(&job->flush_rwlock);

    start = YVOR_ALIGN_DOWN(offset, job->cluster_size);
    end = YVOR_ALIGN_UP(offset + static_cast<int64_t>(bytes), job->cluster_size);

    trace_backup_do_cow_enter(job, start, offset, bytes);

    wait_for_overlapping_requests(job, start, end);
    cow_request_begin(&cow_request, job, start, end);

    for (; start < end; start += job->cluster_size) {
        if (!hbitmap_get(job->copy_bitmap, start / job->cluster_size)) {
            trace_backup_do_cow_skip(job, start);
            continue; /* already copied */
        }
        hbitmap_reset(job->copy_bitmap, start / job->cluster_size, 1);

        trace_backup_do_cow_process(job, start);

        n = static_cast<int>(MIN(job->cluster_size, job->common.len - start));

        if (!bounce_buffer) {
            bounce_buffer = blk_blockalign(blk, job->cluster_size);
        }
        iov.iov_base = bounce_buffer;
        iov.iov_len = n;
        yvor_iovec_init_external(&bounce_yiov, &iov, 1);

        ret = blk_co_preadv(blk, start, bounce_yiov.size, &bounce_yiov,
                            is_write_notifier ? BDRV_REQ_NO_SERIALISING : BdrvRequestFlags(0));
        if (ret < 0) {
            trace_backup_do_cow_read_fail(job, start, ret);
            if (error_is_read) {
                *error_is_read = true;
            }
            hbitmap_set(job->copy_bitmap, start / job->cluster_size, 1);
            goto out;
        }

        if (buffer_is_zero(iov.iov_base, iov.iov_len)) {
            ret = blk_co_pwrite_zeroes(job->target, start, static_cast<int>(bounce_yiov.size),
                                       BDRV_REQ_MAY_UNMAP);
        } else {
            ret = blk_co_pwritev(job->target, start, bounce_yiov.size, &bounce_yiov,
                                 job->compress ? BDRV_REQ_WRITE_COMPRESSED : BdrvRequestFlags(0));
        }
        if (ret < 0) {
            trace_backup_do_cow_write_fail(job, start, ret);
            if (error_is_read) {
                *error_is_read = false;
            }
            hbitmap_set(job->copy_bitmap, start / job->cluster_size, 1);
            goto out;
        }

        /* Progress is the bytes copied, whether by the loop or by the
         * notifier. */
        job->bytes_read += n;
        job->common.offset += n;
    }

out:
    if (bounce_buffer) {
        yvor_vfree(bounce_buffer);
    }
    if (ret < 0 && is_write_notifier) {
        /* The loop may have passed this cluster already: it looks again. */
        job->cbw_failures++;
        job->cbw_error = ret;
    }

    cow_request_end(job, &cow_request);

    trace_backup_do_cow_return(job, offset, bytes, ret);

    yvor_co_rwlock_unlock(&job->flush_rwlock);
    if (is_write_notifier && --job->cbw_in_flight == 0) {
        yvor_co_queue_restart_all(&job->cbw_done);
    }

    return ret;
}

int coroutine_fn backup_before_write_notify(NotifierWithReturn *notifier, void *opaque)
{
    BackupBlockJob *job = container_of(notifier, BackupBlockJob, before_write);
    BdrvTrackedRequest *req = static_cast<BdrvTrackedRequest *>(opaque);
    int64_t start, end;

    yvor_assert(req->bs == blk_bs(job->common.blk));
    /* A byte-granular request is widened to whole sectors rather than
     * refused: the copy below works in whole clusters anyway. */
    start = YVOR_ALIGN_DOWN(req->offset, static_cast<int64_t>(BDRV_SECTOR_SIZE));
    end = YVOR_ALIGN_UP(req->offset + static_cast<int64_t>(req->bytes),
                        static_cast<int64_t>(BDRV_SECTOR_SIZE));

    return backup_do_cow(job, start, end - start, nullptr, true);
}

void backup_set_speed(BlockJob *job, int64_t speed, Error **errp)
{
    BackupBlockJob *s = reinterpret_cast<BackupBlockJob *>(job);

    if (speed < 0) {
        error_setg(errp, "Invalid parameter '%s'", "speed");
        return;
    }
    ratelimit_set_speed(&s->limit, speed, JOB_RATE_SLICE_NS);
}

void backup_cleanup_sync_bitmap(BackupBlockJob *job, int ret)
{
    BdrvDirtyBitmap *bm;
    BlockDriverState *bs = blk_bs(job->common.blk);

    if (ret < 0) {
        /* Failure: the successor's marks go back into the bitmap. */
        bm = bdrv_reclaim_dirty_bitmap(bs, job->sync_bitmap, nullptr);
        yvor_assert(bm);
    } else {
        /* Success: the successor takes the bitmap's place. */
        bm = bdrv_dirty_bitmap_abdicate(bs, job->sync_bitmap, nullptr);
        yvor_assert(bm);
    }
}

void backup_commit(BlockJob *job)
{
    BackupBlockJob *s = reinterpret_cast<BackupBlockJob *>(job);
    if (s->sync_bitmap) {
        backup_cleanup_sync_bitmap(s, 0);
    }
}

void backup_abort(BlockJob *job)
{
    BackupBlockJob *s = reinterpret_cast<BackupBlockJob *>(job);
    if (s->sync_bitmap) {
        backup_cleanup_sync_bitmap(s, -1);
    }
}

void backup_clean(BlockJob *job)
{
    BackupBlockJob *s = reinterpret_cast<BackupBlockJob *>(job);
    yvor_assert(s->target);
    blk_unref(s->target);
    s->target = nullptr;
}

void backup_attached_aio_context(BlockJob *job, AioContext *aio_context)
{
    BackupBlockJob *s = reinterpret_cast<BackupBlockJob *>(job);
    blk_set_aio_context(s->target, aio_context);
}

void backup_drain(BlockJob *job)
{
    BackupBlockJob *s = reinterpret_cast<BackupBlockJob *>(job);

    /* The reference keeps the backend while the drain runs the job's
     * completion. */
    if (s->target) {
        BlockBackend *target = s->target;
        blk_ref(target);
        blk_drain(target);
        blk_unref(target);
    }
}

BlockErrorAction backup_error_action(BackupBlockJob *job, bool read, int error)
{
    if (read) {
        return block_job_error_action(&job->common, job->on_source_error, true, error);
    }
    return block_job_error_action(&job->common, job->on_target_error, false, error);
}

struct BackupCompleteData {
    int ret;
};

void backup_complete(BlockJob *job, void *opaque)
{
    BackupCompleteData *data = static_cast<BackupCompleteData *>(opaque);

    block_job_completed(job, data->ret);
    g_free(data);
}

/* The pause between clusters of the loop; true when the job must stop. */
bool coroutine_fn yield_and_check(BackupBlockJob *job)
{
    if (block_job_is_cancelled(&job->common)) {
        return true;
    }

    /* Even without a speed the loop yields here, so that drains and
     * pauses get their turn. */
    if (job->common.speed) {
        uint64_t delay_ns = ratelimit_calculate_delay(&job->limit, job->bytes_read);
        job->bytes_read = 0;
        block_job_sleep_ns(&job->common, static_cast<int64_t>(delay_ns));
    } else {
        block_job_sleep_ns(&job->common, 0);
    }

    return block_job_is_cancelled(&job->common);
}

int coroutine_fn backup_run_incremental(BackupBlockJob *job)
{
    int64_t cluster;
    int64_t end = DIV_ROUND_UP(job->common.len, job->cluster_size);
    bool error_is_read;
    int ret = 0;

    for (cluster = 0; cluster < end; cluster++) {
        if (!hbitmap_get(job->copy_bitmap, cluster)) {
            continue;
        }
        do {
            if (yield_and_check(job)) {
                return 0;
            }
            ret = backup_do_cow(job, cluster * job->cluster_size, job->cluster_size,
                                &error_is_read, false);
            if ((ret < 0) && backup_error_action(job, error_is_read, -ret) ==
                                 BLOCK_ERROR_ACTION_REPORT) {
                return ret;
            }
        } while (ret < 0);
    }
    return ret;
}

/* One pass of sync modes full and top over every cluster. */
int coroutine_fn backup_run_full_or_top(BackupBlockJob *job)
{
    BlockDriverState *bs = blk_bs(job->common.blk);
    int ret = 0;

    for (int64_t offset = 0; offset < job->common.len; offset += job->cluster_size) {
        bool error_is_read = false;
        int alloced = 0;

        if (yield_and_check(job)) {
            break;
        }

        if (job->sync_mode == MIRROR_SYNC_MODE_TOP) {
            int i;
            int64_t n;

            /* Top: only what the source node itself allocates. */
            for (i = 0; i < job->cluster_size;) {
                alloced = ret = bdrv_is_allocated(bs, offset + i, job->cluster_size - i, &n);
                i += static_cast<int>(n);

                if (alloced || n == 0) {
                    break;
                }
            }

            /* Nothing allocated in the source node: skip. */
            if (alloced == 0) {
                continue;
            }
        }
        if (alloced < 0) {
            ret = alloced;
        } else {
            ret = backup_do_cow(job, offset, job->cluster_size, &error_is_read, false);
        }
        if (ret < 0) {
            /* A failed allocation probe goes to the source policy, as
             * a read of the source. */
            if (alloced < 0) {
                error_is_read = true;
            }
            BlockErrorAction action = backup_error_action(job, error_is_read, -ret);
            if (action == BLOCK_ERROR_ACTION_REPORT) {
                break;
            }
            offset -= job->cluster_size;
            continue;
        }
    }
    return ret;
}

/* Marks the clusters that the sync bitmap's dirty runs touch. */
void backup_incremental_init_copy_bitmap(BackupBlockJob *job)
{
    BdrvDirtyBitmapIter *dbi;
    int64_t offset;
    int64_t end = DIV_ROUND_UP(bdrv_dirty_bitmap_size(job->sync_bitmap), job->cluster_size);

    dbi = bdrv_dirty_iter_new(job->sync_bitmap);
    while ((offset = bdrv_dirty_iter_next(dbi)) != -1) {
        int64_t cluster = offset / job->cluster_size;
        int64_t next_cluster;

        offset += bdrv_dirty_bitmap_granularity(job->sync_bitmap);
        if (offset >= bdrv_dirty_bitmap_size(job->sync_bitmap)) {
            hbitmap_set(job->copy_bitmap, cluster, end - cluster);
            break;
        }

        offset = bdrv_dirty_bitmap_next_zero(job->sync_bitmap, offset);
        if (offset == -1) {
            hbitmap_set(job->copy_bitmap, cluster, end - cluster);
            break;
        }

        next_cluster = DIV_ROUND_UP(offset, job->cluster_size);
        hbitmap_set(job->copy_bitmap, cluster, next_cluster - cluster);
        if (next_cluster >= end) {
            break;
        }

        bdrv_set_dirty_iter(dbi, next_cluster * job->cluster_size);
    }

    job->common.offset =
        job->common.len - static_cast<int64_t>(hbitmap_count(job->copy_bitmap)) * job->cluster_size;

    bdrv_dirty_iter_free(dbi);
}

void coroutine_fn backup_run(void *opaque)
{
    BackupBlockJob *job = static_cast<BackupBlockJob *>(opaque);
    BackupCompleteData *data;
    BlockDriverState *bs = blk_bs(job->common.blk);
    int64_t nb_clusters;
    uint64_t failures = 0;
    int ret = 0;

    job->inflight_reqs = {};
    yvor_co_rwlock_init(&job->flush_rwlock);
    yvor_co_queue_init(&job->cbw_done);

    nb_clusters = DIV_ROUND_UP(job->common.len, job->cluster_size);
    job->copy_bitmap = hbitmap_alloc(nb_clusters, 0);
    if (job->sync_mode == MIRROR_SYNC_MODE_INCREMENTAL) {
        backup_incremental_init_copy_bitmap(job);
    } else {
        hbitmap_set(job->copy_bitmap, 0, nb_clusters);
    }

    job->before_write.notify = backup_before_write_notify;
    bdrv_add_before_write_notifier(bs, &job->before_write);

    if (job->sync_mode == MIRROR_SYNC_MODE_NONE) {
        /* Only the notifier copies: wait for the cancel. */
        while (!block_job_is_cancelled(&job->common)) {
            block_job_yield(&job->common);
        }
    } else {
        /* Passes until no copy before a guest write failed during one: such
         * a copy gives its cluster back, maybe behind the pass. */
        for (;;) {
            failures = job->cbw_failures;
            ret = job->sync_mode == MIRROR_SYNC_MODE_INCREMENTAL ? backup_run_incremental(job)
                                                                 : backup_run_full_or_top(job);
            if (ret < 0 || block_job_is_cancelled(&job->common)) {
                break;
            }
            /* Copies still running may fail yet: wait for them (not by
             * taking the lock for writing, which would queue new copies
             * that then run after the job). */
            while (job->cbw_in_flight > 0) {
                yvor_co_queue_wait(&job->cbw_done);
            }
            if (job->cbw_failures == failures) {
                break;
            }
        }
    }

    notifier_with_return_remove(&job->before_write);

    /* Taking the lock for writing waits for running copy steps. */
    yvor_co_rwlock_wrlock(&job->flush_rwlock);
    yvor_co_rwlock_unlock(&job->flush_rwlock);
    hbitmap_free(job->copy_bitmap);
    if (ret >= 0 && job->sync_mode != MIRROR_SYNC_MODE_NONE &&
        !block_job_is_cancelled(&job->common) && job->cbw_failures != failures) {
        /* A copy failed after the last pass, when the job could no longer
         * copy the cluster: the backup would miss it. */
        ret = job->cbw_error;
    }

    data = g_new(BackupCompleteData, 1);
    data->ret = ret;
    block_job_defer_to_main_loop(&job->common, backup_complete, data);
}

const BlockJobDriver backup_job_driver = {
    .instance_size = sizeof(BackupBlockJob),
    .job_type = BLOCK_JOB_TYPE_BACKUP,
    .set_speed = backup_set_speed,
    .start = backup_run,
    .commit = backup_commit,
    .abort = backup_abort,
    .clean = backup_clean,
    .attached_aio_context = backup_attached_aio_context,
    .drain = backup_drain,
};

} // namespace

void backup_do_checkpoint(BlockJob *job, Error **errp)
{
    BackupBlockJob *backup_job = reinterpret_cast<BackupBlockJob *>(job);
    int64_t len;

    yvor_assert(job->driver->job_type == BLOCK_JOB_TYPE_BACKUP);

    if (backup_job->sync_mode != MIRROR_SYNC_MODE_NONE) {
        error_setg(errp, "The backup job only supports block checkpoint in sync=none mode");
        return;
    }

    len = DIV_ROUND_UP(backup_job->common.len, backup_job->cluster_size);
    hbitmap_set(backup_job->copy_bitmap, 0, len);
}

void coroutine_fn backup_wait_for_overlapping_requests(BlockJob *job, int64_t offset, uint64_t bytes)
{
    BackupBlockJob *backup_job = reinterpret_cast<BackupBlockJob *>(job);
    int64_t start, end;

    yvor_assert(job->driver->job_type == BLOCK_JOB_TYPE_BACKUP);

    start = YVOR_ALIGN_DOWN(offset, backup_job->cluster_size);
    end = YVOR_ALIGN_UP(offset + static_cast<int64_t>(bytes), backup_job->cluster_size);
    wait_for_overlapping_requests(backup_job, start, end);
}

void backup_cow_request_begin(CowRequest *req, BlockJob *job, int64_t offset, uint64_t bytes)
{
    BackupBlockJob *backup_job = reinterpret_cast<BackupBlockJob *>(job);
    int64_t start, end;

    yvor_assert(job->driver->job_type == BLOCK_JOB_TYPE_BACKUP);

    start = YVOR_ALIGN_DOWN(offset, backup_job->cluster_size);
    end = YVOR_ALIGN_UP(offset + static_cast<int64_t>(bytes), backup_job->cluster_size);
    cow_request_begin(req, backup_job, start, end);
}

void coroutine_fn backup_cow_request_end(CowRequest *req)
{
    cow_request_end(reinterpret_cast<BackupBlockJob *>(req->job), req);
}

BlockJob *backup_job_create(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                            int64_t speed, MirrorSyncMode sync_mode, BdrvDirtyBitmap *sync_bitmap,
                            bool compress, BlockdevOnError on_source_error,
                            BlockdevOnError on_target_error, int creation_flags,
                            BlockCompletionFunc *cb, void *opaque, BlockJobTxn *txn, Error **errp)
{
    int64_t len;
    BlockDriverInfo bdi;
    BackupBlockJob *job = nullptr;
    int ret;

    yvor_assert(bs);
    yvor_assert(target);

    if (bs == target) {
        error_setg(errp, "Source and target cannot be the same");
        return nullptr;
    }

    if (!bdrv_is_inserted(bs)) {
        error_setg(errp, "Device is not inserted: %s", bdrv_get_device_name(bs));
        return nullptr;
    }

    if (!bdrv_is_inserted(target)) {
        error_setg(errp, "Device is not inserted: %s", bdrv_get_device_name(target));
        return nullptr;
    }

    if (compress && target->drv->bdrv_co_pwritev_compressed == nullptr) {
        error_setg(errp, "Compression is not supported for this drive %s",
                   bdrv_get_device_name(target));
        return nullptr;
    }

    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_BACKUP_SOURCE, errp)) {
        return nullptr;
    }

    if (bdrv_op_is_blocked(target, BLOCK_OP_TYPE_BACKUP_TARGET, errp)) {
        return nullptr;
    }

    if (sync_mode == MIRROR_SYNC_MODE_INCREMENTAL) {
        if (!sync_bitmap) {
            error_setg(errp, "must provide a valid bitmap name for "
                             "\"incremental\" sync mode");
            return nullptr;
        }

        /* Freeze the bitmap under a successor for the job's time. */
        if (bdrv_dirty_bitmap_create_successor(bs, sync_bitmap, errp) < 0) {
            return nullptr;
        }
    } else if (sync_bitmap) {
        error_setg(errp,
                   "a sync_bitmap was provided to backup_run, "
                   "but received an incompatible sync_mode (%s)",
                   yapi_enum_lookup(&MirrorSyncMode_lookup, sync_mode));
        return nullptr;
    }

    len = bdrv_getlength(bs);
    if (len < 0) {
        error_setg_errno(errp, static_cast<int>(-len), "unable to get length for '%s'",
                         bdrv_get_device_name(bs));
        goto error;
    }

    /* The job's backend reads the source; writes by others are allowed. */
    job = static_cast<BackupBlockJob *>(block_job_create(
        job_id, &backup_job_driver, txn, bs, BLK_PERM_CONSISTENT_READ,
        BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_GRAPH_MOD,
        speed, creation_flags, cb, opaque, errp));
    if (!job) {
        goto error;
    }

    /* The target must match the source in size, so no resize here
     * either. */
    job->target = blk_new(BLK_PERM_WRITE, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE |
                                              BLK_PERM_WRITE_UNCHANGED | BLK_PERM_GRAPH_MOD);
    ret = blk_insert_bs(job->target, target, errp);
    if (ret < 0) {
        goto error;
    }

    job->on_source_error = on_source_error;
    job->on_target_error = on_target_error;
    job->sync_mode = sync_mode;
    job->sync_bitmap = sync_mode == MIRROR_SYNC_MODE_INCREMENTAL ? sync_bitmap : nullptr;
    job->compress = compress;

    /* A target whose cluster size is unknown and that has no backing file
     * gets the default, with a warning; any other failure without backing
     * file refuses the job, since the copy might leave partial clusters
     * that nothing fills. */
    memset(&bdi, 0, sizeof(bdi));
    ret = bdrv_get_info(target, &bdi);
    if (ret == -ENOTSUP && !target->backing) {
        warn_report("The target block device doesn't provide "
                    "information about the block size and it doesn't have a "
                    "backing file. The default block size of %u bytes is "
                    "used. If the actual block size of the target exceeds "
                    "this default, the backup may be unusable",
                    static_cast<unsigned>(BACKUP_CLUSTER_SIZE_DEFAULT));
        job->cluster_size = BACKUP_CLUSTER_SIZE_DEFAULT;
    } else if (ret < 0 && !target->backing) {
        error_setg_errno(errp, -ret,
                         "Couldn't determine the cluster size of the target image, "
                         "which has no backing file");
        error_append_hint(errp, "Aborting, since this may create an unusable destination image\n");
        goto error;
    } else if (ret < 0 && target->backing) {
        /* The backing file fills partial clusters: the default does. */
        job->cluster_size = BACKUP_CLUSTER_SIZE_DEFAULT;
    } else {
        job->cluster_size = MAX(BACKUP_CLUSTER_SIZE_DEFAULT, static_cast<int64_t>(bdi.cluster_size));
    }

    /* The target backend already took the permissions. */
    block_job_add_bdrv(&job->common, "target", target, 0, BLK_PERM_ALL, &error_abort);
    job->common.len = len;

    return &job->common;

error:
    if (sync_bitmap) {
        bdrv_reclaim_dirty_bitmap(bs, sync_bitmap, nullptr);
    }
    if (job) {
        if (job->target) {
            blk_unref(job->target);
            job->target = nullptr;
        }
        block_job_early_fail(&job->common);
    }

    return nullptr;
}
