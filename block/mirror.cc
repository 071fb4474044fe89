/*
 * Mirror and active commit: copies a source node to a target while the
 * source stays in use, tracking new writes in a dirty bitmap, until the two
 * are in step ("ready"); on completion the target replaces the source.
 *
 * Thread: the host's thread; the job's coroutine and its copy operations
 * run in the source's context.
 */
#include "yvor/osdep.h"

#include <cstring>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/blockjob.h"
#include "block/dirty-bitmap.h"
#include "trace/trace-block.h"
#include "yvor/bitmap.h"
#include "yvor/bitops.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/oslib.h"

namespace {

constexpr int MAX_IN_FLIGHT = 16;
constexpr int64_t MAX_IO_BYTES = 1 << 20; /* 1 MiB */
constexpr int64_t DEFAULT_MIRROR_BUF_SIZE = MAX_IN_FLIGHT * MAX_IO_BYTES;
constexpr int64_t SLICE_TIME = JOB_RATE_SLICE_NS;

/* A free chunk of the copy buffer; the link lives in its first bytes. */
struct MirrorBuffer {
    YTailqLink<MirrorBuffer> next;
};

struct MirrorBlockJob {
    BlockJob common;
    RateLimit limit;
    BlockBackend *target;
    BlockDriverState *mirror_top_bs;
    BlockDriverState *source;
    BlockDriverState *base;
    char *replaces;
    BlockDriverState *to_replace;
    Error *replace_blocker;
    bool is_none_mode;
    BlockMirrorBackingMode backing_mode;
    BlockdevOnError on_source_error, on_target_error;
    bool synced;
    bool should_complete;
    int64_t granularity;
    size_t buf_size;
    int64_t bdev_length;
    BitmapWord *cow_bitmap;
    BdrvDirtyBitmap *dirty_bitmap;
    BdrvDirtyBitmapIter *dbi;
    uint8_t *buf;
    YTailq<MirrorBuffer, &MirrorBuffer::next> buf_free;
    int buf_free_count;
    uint64_t last_pause_ns;
    BitmapWord *in_flight_bitmap;
    int in_flight;
    int64_t bytes_in_flight;
    int ret;
    bool unmap;
    bool waiting_for_io;
    int target_cluster_size;
    int max_iov;
    bool initial_zeroing_ongoing;
};

struct MirrorOp {
    MirrorBlockJob *s;
    YVORIOVector yiov;
    int64_t offset;
    uint64_t bytes;
};

enum MirrorMethod {
    MIRROR_METHOD_COPY,
    MIRROR_METHOD_ZERO,
    MIRROR_METHOD_DISCARD,
};

BlockErrorAction mirror_error_action(MirrorBlockJob *s, bool read, int error)
{
    s->synced = false;
    if (read) {
        return block_job_error_action(&s->common, s->on_source_error, true, error);
    }
    return block_job_error_action(&s->common, s->on_target_error, false, error);
}

void mirror_iteration_done(MirrorOp *op, int ret)
{
    MirrorBlockJob *s = op->s;
    struct iovec *iov;
    int64_t chunk_num;
    int i, nb_chunks;

    trace_mirror_iteration_done(s, op->offset, op->bytes, ret);

    s->in_flight--;
    s->bytes_in_flight -= op->bytes;
    iov = op->yiov.iov;
    for (i = 0; i < op->yiov.niov; i++) {
        MirrorBuffer *buf = static_cast<MirrorBuffer *>(iov[i].iov_base);
        s->buf_free.insert_tail(buf);
        s->buf_free_count++;
    }

    chunk_num = op->offset / s->granularity;
    nb_chunks = static_cast<int>(DIV_ROUND_UP(op->bytes, s->granularity));
    bitmap_clear(s->in_flight_bitmap, chunk_num, nb_chunks);
    if (ret >= 0) {
        if (s->cow_bitmap) {
            bitmap_set(s->cow_bitmap, chunk_num, nb_chunks);
        }
        if (!s->initial_zeroing_ongoing) {
            s->common.offset += op->bytes;
        }
    }
    yvor_iovec_destroy(&op->yiov);
    g_free(op);

    if (s->waiting_for_io) {
        yvor_coroutine_enter(s->common.co);
    }
}

void mirror_write_complete(MirrorOp *op, int ret)
{
    MirrorBlockJob *s = op->s;

    aio_context_acquire(blk_get_aio_context(s->common.blk));
    if (ret < 0) {
        BlockErrorAction action;

        bdrv_set_dirty_bitmap(s->dirty_bitmap, op->offset, op->bytes);
        action = mirror_error_action(s, false, -ret);
        if (action == BLOCK_ERROR_ACTION_REPORT && s->ret >= 0) {
            s->ret = ret;
        }
    }
    mirror_iteration_done(op, ret);
    aio_context_release(blk_get_aio_context(s->common.blk));
}

/* One copy operation: the read, then the write of the same vector. The
 * read goes through the job's own backend (the filter node). */
void coroutine_fn mirror_co_copy(void *opaque)
{
    MirrorOp *op = static_cast<MirrorOp *>(opaque);
    MirrorBlockJob *s = op->s;
    int ret = blk_co_preadv(s->common.blk, op->offset, static_cast<unsigned int>(op->bytes),
                            &op->yiov, BdrvRequestFlags(0));
    if (ret < 0) {
        aio_context_acquire(blk_get_aio_context(s->common.blk));
        bdrv_set_dirty_bitmap(s->dirty_bitmap, op->offset, op->bytes);
        BlockErrorAction action = mirror_error_action(s, true, -ret);
        if (action == BLOCK_ERROR_ACTION_REPORT && s->ret >= 0) {
            s->ret = ret;
        }
        mirror_iteration_done(op, ret);
        aio_context_release(blk_get_aio_context(s->common.blk));
        return;
    }
    ret = blk_co_pwritev(s->target, op->offset, static_cast<unsigned int>(op->bytes), &op->yiov,
                         BdrvRequestFlags(0));
    mirror_write_complete(op, ret);
}

struct ZeroOp {
    MirrorOp *op;
    bool discard;
};

void coroutine_fn mirror_co_zero_or_discard(void *opaque)
{
    ZeroOp *z = static_cast<ZeroOp *>(opaque);
    MirrorOp *op = z->op;
    MirrorBlockJob *s = op->s;
    bool discard = z->discard;
    g_free(z);
    int ret;
    if (discard) {
        ret = blk_co_pdiscard(s->target, op->offset, static_cast<int>(op->bytes));
    } else {
        ret = blk_co_pwrite_zeroes(s->target, op->offset, static_cast<int>(op->bytes),
                                   s->unmap ? BDRV_REQ_MAY_UNMAP : BdrvRequestFlags(0));
    }
    mirror_write_complete(op, ret);
}

/* Widens [*offset, *offset + *bytes) to whole target clusters when the
 * first or last chunk has not been copied yet; the change in length. */
int mirror_cow_align(MirrorBlockJob *s, int64_t *offset, uint64_t *bytes)
{
    bool need_cow;
    int ret = 0;
    int64_t align_offset = *offset;
    unsigned int align_bytes = static_cast<unsigned int>(*bytes);
    /* The widened request must fit the copy buffer, which holds at least
     * one target cluster. */
    int64_t max_bytes = MIN(s->granularity * s->max_iov, static_cast<int64_t>(s->buf_size));

    need_cow = !test_bit(*offset / s->granularity, s->cow_bitmap);
    need_cow |= !test_bit((*offset + *bytes - 1) / s->granularity, s->cow_bitmap);
    if (need_cow) {
        bdrv_round_to_clusters(blk_bs(s->target), *offset, static_cast<unsigned int>(*bytes),
                               &align_offset, &align_bytes);
    }

    if (align_bytes > max_bytes) {
        align_bytes = static_cast<unsigned int>(max_bytes);
        if (need_cow) {
            align_bytes = static_cast<unsigned int>(
                YVOR_ALIGN_DOWN(align_bytes, static_cast<unsigned int>(s->target_cluster_size)));
            if (align_bytes == 0) {
                /* Not even one cluster fits: the request stays as it is. */
                align_offset = *offset;
                align_bytes = static_cast<unsigned int>(*bytes);
            }
        }
    }
    /* Clipped at the source end, where a partial chunk is fine. */
    align_bytes = static_cast<unsigned int>(MIN(static_cast<int64_t>(align_bytes),
                                                s->bdev_length - align_offset));

    ret = static_cast<int>(align_offset + align_bytes - (*offset + static_cast<int64_t>(*bytes)));
    *offset = align_offset;
    *bytes = align_bytes;
    yvor_assert(*bytes > 0);
    return ret;
}

void coroutine_fn mirror_wait_for_io(MirrorBlockJob *s)
{
    yvor_assert(!s->waiting_for_io);
    s->waiting_for_io = true;
    yvor_coroutine_yield();
    s->waiting_for_io = false;
}

/* True when a chunk of [start, end) is being copied. */
bool mirror_range_in_flight(MirrorBlockJob *s, int64_t start, int64_t end)
{
    if (start >= end) {
        return false;
    }
    int64_t first = start / s->granularity;
    int64_t last = DIV_ROUND_UP(end, s->granularity);
    return find_next_bit(s->in_flight_bitmap, last, first) < static_cast<unsigned long>(last);
}

/* Submits one copy of [offset, offset + bytes), a range inside the batch
 * [offset, batch_end) whose chunks the caller marked in flight; the number
 * of bytes the caller moves past (and counts for the rate limit): the
 * request up to the end of its widening. */
uint64_t mirror_do_read(MirrorBlockJob *s, int64_t offset, uint64_t bytes, int64_t batch_end)
{
    MirrorOp *op;
    uint64_t nb_chunks;
    uint64_t ret;
    uint64_t max_bytes;

    max_bytes = s->granularity * s->max_iov;

    /* At most one buffer's worth per operation. */
    bytes = MIN(s->buf_size, MIN(max_bytes, bytes));
    yvor_assert(bytes);
    yvor_assert(bytes < BDRV_REQUEST_MAX_BYTES);
    ret = bytes;

    if (s->cow_bitmap) {
        int64_t own_start = offset;
        ret += mirror_cow_align(s, &offset, &bytes);
        /* Chunks that the widening adds outside the batch may belong to
         * another copy: wait for it, so that an older read never lands on
         * the target after a newer one, then take them. */
        int64_t end = offset + static_cast<int64_t>(bytes);
        while (mirror_range_in_flight(s, offset, MIN(own_start, end)) ||
               mirror_range_in_flight(s, MAX(batch_end, offset), end)) {
            trace_mirror_yield_in_flight(s, offset, s->in_flight);
            mirror_wait_for_io(s);
        }
        bitmap_set(s->in_flight_bitmap, offset / s->granularity,
                   static_cast<long>(DIV_ROUND_UP(bytes, s->granularity)));
    }
    yvor_assert(bytes <= s->buf_size);
    /* Callers pass chunk-aligned ranges, and widening only happens to
     * target clusters larger than a chunk. */
    yvor_assert(IS_ALIGNED(offset, s->granularity));
    /* Node lengths are whole sectors. */
    yvor_assert(IS_ALIGNED(bytes, BDRV_SECTOR_SIZE));
    nb_chunks = DIV_ROUND_UP(bytes, s->granularity);

    while (s->buf_free_count < static_cast<int64_t>(nb_chunks)) {
        trace_mirror_yield_in_flight(s, offset, s->in_flight);
        mirror_wait_for_io(s);
    }

    /* The operation takes its chunks from the free queue. */
    op = g_new0(MirrorOp, 1);
    op->s = s;
    op->offset = offset;
    op->bytes = bytes;

    yvor_iovec_init(&op->yiov, static_cast<int>(nb_chunks));
    while (nb_chunks-- > 0) {
        MirrorBuffer *buf = s->buf_free.first;
        size_t remaining = bytes - op->yiov.size;

        s->buf_free.remove(buf);
        s->buf_free_count--;
        yvor_iovec_add(&op->yiov, buf, MIN(static_cast<size_t>(s->granularity), remaining));
    }

    s->in_flight++;
    s->bytes_in_flight += bytes;
    trace_mirror_one_iteration(s, offset, bytes);

    Coroutine *co = yvor_coroutine_create(mirror_co_copy, op);
    aio_co_enter(blk_get_aio_context(s->common.blk), co);
    return ret;
}

void mirror_do_zero_or_discard(MirrorBlockJob *s, int64_t offset, uint64_t bytes, bool is_discard)
{
    MirrorOp *op = g_new0(MirrorOp, 1);
    op->s = s;
    op->offset = offset;
    op->bytes = bytes;

    s->in_flight++;
    s->bytes_in_flight += bytes;

    ZeroOp *z = g_new(ZeroOp, 1);
    z->op = op;
    z->discard = is_discard;
    Coroutine *co = yvor_coroutine_create(mirror_co_zero_or_discard, z);
    aio_co_enter(blk_get_aio_context(s->common.blk), co);
}

/* One batch of dirty chunks; the delay that the rate limit asks for. */
uint64_t coroutine_fn mirror_iteration(MirrorBlockJob *s)
{
    BlockDriverState *source = s->source;
    int64_t offset, first_chunk;
    uint64_t delay_ns = 0;
    /* A batch holds at least the first dirty chunk. */
    int nb_chunks = 1;
    bool write_zeroes_ok = bdrv_can_write_zeroes_with_unmap(blk_bs(s->target));
    int max_io_bytes = static_cast<int>(MAX(s->buf_size / MAX_IN_FLIGHT, MAX_IO_BYTES));

    bdrv_dirty_bitmap_lock(s->dirty_bitmap);
    offset = bdrv_dirty_iter_next(s->dbi);
    if (offset < 0) {
        bdrv_set_dirty_iter(s->dbi, 0);
        offset = bdrv_dirty_iter_next(s->dbi);
        trace_mirror_restart_iter(s, bdrv_get_dirty_count(s->dirty_bitmap));
        yvor_assert(offset >= 0);
    }
    bdrv_dirty_bitmap_unlock(s->dirty_bitmap);

    first_chunk = offset / s->granularity;
    while (test_bit(first_chunk, s->in_flight_bitmap)) {
        trace_mirror_yield_in_flight(s, offset, s->in_flight);
        mirror_wait_for_io(s);
    }

    block_job_pause_point(&s->common);

    /* Extend the batch over the following dirty chunks that are not in
     * flight. */
    bdrv_dirty_bitmap_lock(s->dirty_bitmap);
    while (nb_chunks * s->granularity < static_cast<int64_t>(s->buf_size)) {
        int64_t next_dirty;
        int64_t next_offset = offset + nb_chunks * s->granularity;
        int64_t next_chunk = next_offset / s->granularity;
        if (next_offset >= s->bdev_length ||
            !bdrv_get_dirty_locked(source, s->dirty_bitmap, next_offset)) {
            break;
        }
        if (test_bit(next_chunk, s->in_flight_bitmap)) {
            break;
        }

        next_dirty = bdrv_dirty_iter_next(s->dbi);
        if (next_dirty > next_offset || next_dirty < 0) {
            /* The iterator is behind or exhausted: restart it here. */
            bdrv_set_dirty_iter(s->dbi, next_offset);
            next_dirty = bdrv_dirty_iter_next(s->dbi);
        }
        yvor_assert(next_dirty == next_offset);
        nb_chunks++;
    }

    /* The bits go before the status query: writes during the query dirty
     * the chunks again. */
    bdrv_reset_dirty_bitmap_locked(s->dirty_bitmap, offset, nb_chunks * s->granularity);
    bdrv_dirty_bitmap_unlock(s->dirty_bitmap);

    bitmap_set(s->in_flight_bitmap, offset / s->granularity, nb_chunks);
    while (nb_chunks > 0 && offset < s->bdev_length) {
        int ret;
        int64_t io_bytes;
        int64_t target_offset;
        unsigned int target_bytes;
        MirrorMethod mirror_method = MIRROR_METHOD_COPY;

        yvor_assert(!(offset % s->granularity));
        ret = bdrv_block_status_above(source, nullptr, offset, nb_chunks * s->granularity,
                                      &io_bytes, nullptr, nullptr);
        if (ret < 0) {
            io_bytes = MIN(nb_chunks * s->granularity, static_cast<int64_t>(max_io_bytes));
        } else if (ret & BDRV_BLOCK_HAS_DATA) {
            io_bytes = MIN(io_bytes, static_cast<int64_t>(max_io_bytes));
        }

        io_bytes -= io_bytes % s->granularity;
        if (io_bytes < s->granularity) {
            io_bytes = s->granularity;
        } else if (ret >= 0 && !(ret & BDRV_BLOCK_HAS_DATA)) {
            bdrv_round_to_clusters(blk_bs(s->target), offset, static_cast<unsigned int>(io_bytes),
                                   &target_offset, &target_bytes);
            if (target_offset == offset && target_bytes == io_bytes) {
                mirror_method = ret & BDRV_BLOCK_READS_ZERO ? MIRROR_METHOD_ZERO
                                                            : MIRROR_METHOD_DISCARD;
            }
        }

        while (s->in_flight >= MAX_IN_FLIGHT) {
            trace_mirror_yield_in_flight(s, offset, s->in_flight);
            mirror_wait_for_io(s);
        }

        if (s->ret < 0) {
            return 0;
        }

        io_bytes = MIN(io_bytes, s->bdev_length - offset);
        /* The range the loop moves past, and the bytes the rate limit is
         * charged for: a zeroed range costs nothing on a target that
         * unmaps, but the loop still moves past it. */
        int64_t limit_bytes = io_bytes;
        switch (mirror_method) {
        case MIRROR_METHOD_COPY:
            io_bytes = limit_bytes = static_cast<int64_t>(
                mirror_do_read(s, offset, io_bytes, offset + nb_chunks * s->granularity));
            break;
        case MIRROR_METHOD_ZERO:
        case MIRROR_METHOD_DISCARD:
            mirror_do_zero_or_discard(s, offset, io_bytes, mirror_method == MIRROR_METHOD_DISCARD);
            if (write_zeroes_ok) {
                limit_bytes = 0;
            }
            break;
        }
        yvor_assert(io_bytes > 0);
        offset += io_bytes;
        nb_chunks -= static_cast<int>(DIV_ROUND_UP(io_bytes, s->granularity));
        if (s->common.speed) {
            delay_ns = ratelimit_calculate_delay(&s->limit, static_cast<uint64_t>(limit_bytes));
        }
    }
    return delay_ns;
}

void mirror_free_init(MirrorBlockJob *s)
{
    int granularity = static_cast<int>(s->granularity);
    size_t buf_size = s->buf_size;
    uint8_t *buf = s->buf;

    yvor_assert(s->buf_free_count == 0);
    s->buf_free = {};
    while (buf_size != 0) {
        MirrorBuffer *cur = reinterpret_cast<MirrorBuffer *>(buf);
        s->buf_free.insert_tail(cur);
        s->buf_free_count++;
        buf_size -= granularity;
        buf += granularity;
    }
}

/* Waits for all in-flight operations (only when the loop ends after a
 * failure or a forced or early cancellation). */
void coroutine_fn mirror_wait_for_all_io(MirrorBlockJob *s)
{
    while (s->in_flight > 0) {
        mirror_wait_for_io(s);
    }
}

struct MirrorExitData {
    int ret;
};

void mirror_exit(BlockJob *job, void *opaque)
{
    MirrorBlockJob *s = reinterpret_cast<MirrorBlockJob *>(job);
    MirrorExitData *data = static_cast<MirrorExitData *>(opaque);
    AioContext *replace_aio_context = nullptr;
    BlockDriverState *src = s->source;
    BlockDriverState *target_bs = blk_bs(s->target);
    BlockDriverState *mirror_top_bs = s->mirror_top_bs;
    Error *local_err = nullptr;

    bdrv_release_dirty_bitmap(src, s->dirty_bitmap);

    /* The nodes stay around until the graph is restored. */
    bdrv_ref(src);
    bdrv_ref(mirror_top_bs);
    bdrv_ref(target_bs);

    /* The target backend gives its permissions up before the graph
     * changes. */
    blk_unref(s->target);
    s->target = nullptr;

    /* The filter's child permissions go, so that the pivot and the backing
     * changes below are not refused by them. */
    bdrv_child_try_set_perm(mirror_top_bs->backing, 0, BLK_PERM_ALL, &error_abort);

    /* Check whether the target's backing should be fixed up. */
    if (s->backing_mode == MIRROR_SOURCE_BACKING_CHAIN) {
        BlockDriverState *backing = s->is_none_mode ? src : s->base;
        BlockDriverState *cur = target_bs->backing ? target_bs->backing->bs : nullptr;
        if (cur != backing) {
            bdrv_set_backing_hd(target_bs, backing, &local_err);
            if (local_err) {
                error_report_err(local_err);
                local_err = nullptr;
                data->ret = -EPERM;
            }
        }
    }

    if (s->to_replace) {
        replace_aio_context = bdrv_get_aio_context(s->to_replace);
        aio_context_acquire(replace_aio_context);
    }

    if (s->should_complete && data->ret == 0) {
        BlockDriverState *to_replace = src;
        if (s->to_replace) {
            to_replace = s->to_replace;
        }

        if (bdrv_get_flags(target_bs) != bdrv_get_flags(to_replace)) {
            /* A target in the wrong read-only state must not take the
             * node's place: the reopen failure ends the pivot. */
            if (bdrv_reopen(target_bs, bdrv_get_flags(to_replace), &local_err) < 0) {
                error_report_err(local_err);
                local_err = nullptr;
                data->ret = -EPERM;
            }
        }

        if (data->ret == 0) {
            /* Other users of the target are drained around the pivot. */
            bdrv_drained_begin(target_bs);
            bdrv_replace_node(to_replace, target_bs, &local_err);
            bdrv_drained_end(target_bs);
            if (local_err) {
                error_report_err(local_err);
                local_err = nullptr;
                data->ret = -EPERM;
            }
        }
    }
    if (s->to_replace) {
        bdrv_op_unblock_all(s->to_replace, s->replace_blocker);
        error_free(s->replace_blocker);
        bdrv_unref(s->to_replace);
    }
    if (replace_aio_context) {
        aio_context_release(replace_aio_context);
    }
    g_free(s->replaces);
    bdrv_unref(target_bs);

    /* The job's hold on its nodes goes first, then the filter leaves the
     * graph. */
    block_job_remove_all_bdrv(job);
    bdrv_child_try_set_perm(mirror_top_bs->backing, 0, BLK_PERM_ALL, &error_abort);
    bdrv_replace_node(mirror_top_bs, mirror_top_bs->backing->bs, &error_abort);

    /* The job's backend points at the filter again, taking nothing. */
    blk_remove_bs(job->blk);
    blk_set_perm(job->blk, 0, BLK_PERM_ALL, &error_abort);
    blk_insert_bs(job->blk, mirror_top_bs, &error_abort);

    block_job_completed(&s->common, data->ret);

    g_free(data);
    bdrv_drained_end(src);
    bdrv_unref(mirror_top_bs);
    bdrv_unref(src);
}

void coroutine_fn mirror_throttle(MirrorBlockJob *s)
{
    int64_t now = yvor_clock_get_ns(YVOR_CLOCK_REALTIME);

    if (now - static_cast<int64_t>(s->last_pause_ns) > SLICE_TIME) {
        s->last_pause_ns = now;
        block_job_sleep_ns(&s->common, 0);
    } else {
        block_job_pause_point(&s->common);
    }
}

int coroutine_fn mirror_dirty_init(MirrorBlockJob *s)
{
    int64_t offset;
    BlockDriverState *base = s->base;
    BlockDriverState *bs = s->source;
    BlockDriverState *target_bs = blk_bs(s->target);
    int ret;
    int64_t count;

    if (base == nullptr && !bdrv_has_zero_init(target_bs)) {
        if (!bdrv_can_write_zeroes_with_unmap(target_bs)) {
            bdrv_set_dirty_bitmap(s->dirty_bitmap, 0, s->bdev_length);
            return 0;
        }

        s->initial_zeroing_ongoing = true;
        for (offset = 0; offset < s->bdev_length;) {
            int bytes = static_cast<int>(
                MIN(s->bdev_length - offset, YVOR_ALIGN_DOWN(INT_MAX, s->granularity)));

            mirror_throttle(s);

            if (block_job_is_cancelled(&s->common)) {
                s->initial_zeroing_ongoing = false;
                return 0;
            }

            if (s->in_flight >= MAX_IN_FLIGHT) {
                trace_mirror_yield(s, UINT64_MAX, s->buf_free_count, s->in_flight);
                mirror_wait_for_io(s);
                continue;
            }

            mirror_do_zero_or_discard(s, offset, bytes, false);
            offset += bytes;
        }

        mirror_wait_for_all_io(s);
        s->initial_zeroing_ongoing = false;
    }

    /* Mark what the source allocates above the base. */
    for (offset = 0; offset < s->bdev_length;) {
        int bytes = static_cast<int>(
            MIN(s->bdev_length - offset, YVOR_ALIGN_DOWN(INT_MAX, s->granularity)));

        mirror_throttle(s);

        if (block_job_is_cancelled(&s->common)) {
            return 0;
        }

        ret = bdrv_is_allocated_above(bs, base, offset, bytes, &count);
        if (ret < 0) {
            return ret;
        }

        yvor_assert(count);
        if (ret == 1) {
            bdrv_set_dirty_bitmap(s->dirty_bitmap, offset, count);
        }
        offset += count;
    }
    return 0;
}

/* Flushes the target when the job gets in step and before it ends. */
int mirror_flush(MirrorBlockJob *s)
{
    int ret = blk_flush(s->target);
    if (ret < 0) {
        if (mirror_error_action(s, false, -ret) == BLOCK_ERROR_ACTION_REPORT) {
            s->ret = ret;
        }
    }
    return ret;
}

void coroutine_fn mirror_run(void *opaque)
{
    MirrorBlockJob *s = static_cast<MirrorBlockJob *>(opaque);
    MirrorExitData *data;
    BlockDriverState *bs = s->source;
    BlockDriverState *target_bs = blk_bs(s->target);
    bool need_drain = true;
    int64_t length;
    BlockDriverInfo bdi;
    char backing_filename[2]; /* only "is there one" matters */
    int ret = 0;

    if (block_job_is_cancelled(&s->common)) {
        goto immediate_exit;
    }

    s->bdev_length = bdrv_getlength(bs);
    if (s->bdev_length < 0) {
        ret = static_cast<int>(s->bdev_length);
        goto immediate_exit;
    }

    /* Active commit grows a base that is shorter than the active layer. */
    if (s->base == blk_bs(s->target)) {
        int64_t base_length;

        base_length = blk_getlength(s->target);
        if (base_length < 0) {
            ret = static_cast<int>(base_length);
            goto immediate_exit;
        }

        if (s->bdev_length > base_length) {
            ret = blk_truncate(s->target, s->bdev_length, PREALLOC_MODE_OFF, nullptr);
            if (ret < 0) {
                goto immediate_exit;
            }
        }
    }

    if (s->bdev_length == 0) {
        /* Nothing to copy: ready at once, then wait for the end. */
        block_job_event_ready(&s->common);
        s->synced = true;
        while (!block_job_is_cancelled(&s->common) && !s->should_complete) {
            block_job_yield(&s->common);
        }
        s->common.cancelled = false;
        goto immediate_exit;
    }

    length = DIV_ROUND_UP(s->bdev_length, s->granularity);
    s->in_flight_bitmap = bitmap_new(length);

    /* A target that names a backing file it has not opened yet cannot
     * fill partial clusters itself: the job writes whole target clusters
     * on first touch, tracked in the copied-chunks bitmap. */
    bdrv_get_backing_filename(target_bs, backing_filename, sizeof(backing_filename));
    memset(&bdi, 0, sizeof(bdi));
    if (!bdrv_get_info(target_bs, &bdi) && bdi.cluster_size) {
        s->target_cluster_size = bdi.cluster_size;
    } else {
        s->target_cluster_size = BDRV_SECTOR_SIZE;
    }
    if (backing_filename[0] && !target_bs->backing &&
        s->granularity < s->target_cluster_size) {
        s->buf_size = MAX(s->buf_size, static_cast<size_t>(s->target_cluster_size));
        s->cow_bitmap = bitmap_new(length);
    }
    s->max_iov = MIN(bs->bl.max_iov, target_bs->bl.max_iov);

    s->buf = static_cast<uint8_t *>(yvor_try_blockalign(bs, s->buf_size));
    if (s->buf == nullptr) {
        ret = -ENOMEM;
        goto immediate_exit;
    }

    mirror_free_init(s);

    s->last_pause_ns = yvor_clock_get_ns(YVOR_CLOCK_REALTIME);
    if (!s->is_none_mode) {
        ret = mirror_dirty_init(s);
        if (ret < 0 || block_job_is_cancelled(&s->common)) {
            goto immediate_exit;
        }
    }

    yvor_assert(!s->dbi);
    s->dbi = bdrv_dirty_iter_new(s->dirty_bitmap);
    for (;;) {
        uint64_t delay_ns = 0;
        int64_t cnt, delta;
        bool should_complete;

        if (s->ret < 0) {
            ret = s->ret;
            goto immediate_exit;
        }

        block_job_pause_point(&s->common);

        cnt = bdrv_get_dirty_count(s->dirty_bitmap);
        /* Done + in flight + still dirty. */
        s->common.len = s->common.offset + s->bytes_in_flight + cnt;

        /* The loop yields without pending I/O at least every slice, so
         * that drains complete. */
        delta = yvor_clock_get_ns(YVOR_CLOCK_REALTIME) - static_cast<int64_t>(s->last_pause_ns);
        if (delta < SLICE_TIME && s->common.iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
            if (s->in_flight >= MAX_IN_FLIGHT || s->buf_free_count == 0 ||
                (cnt == 0 && s->in_flight > 0)) {
                trace_mirror_yield(s, cnt, s->buf_free_count, s->in_flight);
                mirror_wait_for_io(s);
                continue;
            } else if (cnt != 0) {
                delay_ns = mirror_iteration(s);
            }
        }

        should_complete = false;
        if (s->in_flight == 0 && cnt == 0) {
            trace_mirror_before_flush(s);
            if (!s->synced) {
                if (mirror_flush(s) < 0) {
                    /* Go check s->ret. */
                    continue;
                }
                /* In step: from now on a cancellation without force still
                 * ends at the next moment of full agreement. A job that was
                 * ready before an error put it out of step is in step
                 * again, but announces ready only once. */
                if (!s->common.ready) {
                    block_job_event_ready(&s->common);
                }
                s->synced = true;
            }

            should_complete = s->should_complete || block_job_is_cancelled(&s->common);
            cnt = bdrv_get_dirty_count(s->dirty_bitmap);
        }

        if (cnt == 0 && should_complete) {
            /* Under a drained source, check once more that nothing is
             * dirty and flush the target; only then are the two in step. */
            trace_mirror_before_drain(s, cnt);

            bdrv_drained_begin(bs);
            cnt = bdrv_get_dirty_count(s->dirty_bitmap);
            if (cnt > 0 || mirror_flush(s) < 0) {
                bdrv_drained_end(bs);
                continue;
            }

            /* In step; the drained section stays open into the exit. */
            yvor_assert(bs->tracked_requests.empty());
            s->common.cancelled = false;
            need_drain = false;
            break;
        }

        ret = 0;

        trace_mirror_before_sleep(s, cnt, s->synced, delay_ns);
        if (s->common.cancelled && s->common.force) {
            break;
        }
        if (!should_complete) {
            /* The batch's rate-limit delay is slept too (the longer of the
             * two): otherwise a speed would be accepted and ignored. */
            uint64_t idle_ns = (s->in_flight == 0 && cnt == 0) ? SLICE_TIME : 0;
            block_job_sleep_ns(&s->common, static_cast<int64_t>(MAX(idle_ns, delay_ns)));
        }
        s->last_pause_ns = yvor_clock_get_ns(YVOR_CLOCK_REALTIME);
    }

immediate_exit:
    if (s->in_flight > 0) {
        /* Only after a failure or an early or forced cancellation. */
        yvor_assert(ret < 0 || (s->common.force && block_job_is_cancelled(&s->common)) ||
                    block_job_is_cancelled(&s->common));
        yvor_assert(need_drain);
        mirror_wait_for_all_io(s);
    }

    yvor_assert(s->in_flight == 0);
    yvor_vfree(s->buf);
    g_free(s->cow_bitmap);
    g_free(s->in_flight_bitmap);
    if (s->dbi) {
        bdrv_dirty_iter_free(s->dbi);
    }

    data = g_new(MirrorExitData, 1);
    data->ret = ret;

    if (need_drain) {
        bdrv_drained_begin(bs);
    }
    block_job_defer_to_main_loop(&s->common, mirror_exit, data);
}

void mirror_set_speed(BlockJob *job, int64_t speed, Error **errp)
{
    MirrorBlockJob *s = reinterpret_cast<MirrorBlockJob *>(job);

    if (speed < 0) {
        error_setg(errp, "Invalid parameter '%s'", "speed");
        return;
    }
    ratelimit_set_speed(&s->limit, speed, SLICE_TIME);
}

void mirror_complete(BlockJob *job, Error **errp)
{
    MirrorBlockJob *s = reinterpret_cast<MirrorBlockJob *>(job);
    BlockDriverState *target;

    target = blk_bs(s->target);

    if (!s->synced) {
        error_setg(errp, "The active block job '%s' cannot be completed", job->id);
        return;
    }

    if (s->backing_mode == MIRROR_OPEN_BACKING_CHAIN) {
        int ret;

        yvor_assert(!target->backing);
        ret = bdrv_open_backing_file(target, nullptr, "backing", errp);
        if (ret < 0) {
            return;
        }
    }

    /* Block all operations on to_replace bs. */
    if (s->replaces) {
        AioContext *replace_aio_context;

        s->to_replace = bdrv_find_node(s->replaces);
        if (!s->to_replace) {
            error_setg(errp, "Node name '%s' not found", s->replaces);
            return;
        }

        replace_aio_context = bdrv_get_aio_context(s->to_replace);
        aio_context_acquire(replace_aio_context);

        error_setg(&s->replace_blocker, "block device is in use by block-job-complete");
        bdrv_op_block_all(s->to_replace, s->replace_blocker);
        bdrv_ref(s->to_replace);

        aio_context_release(replace_aio_context);
    }

    s->should_complete = true;
    block_job_enter(&s->common);
}

void mirror_pause(BlockJob *job)
{
    MirrorBlockJob *s = reinterpret_cast<MirrorBlockJob *>(job);
    mirror_wait_for_all_io(s);
}

void mirror_attached_aio_context(BlockJob *job, AioContext *new_context)
{
    MirrorBlockJob *s = reinterpret_cast<MirrorBlockJob *>(job);
    blk_set_aio_context(s->target, new_context);
}

void mirror_drain(BlockJob *job)
{
    MirrorBlockJob *s = reinterpret_cast<MirrorBlockJob *>(job);

    /* The reference keeps the backend while the drain runs the exit. */
    if (s->target) {
        BlockBackend *target = s->target;
        blk_ref(target);
        blk_drain(target);
        blk_unref(target);
    }
}

const BlockJobDriver mirror_job_driver = {
    .instance_size = sizeof(MirrorBlockJob),
    .job_type = BLOCK_JOB_TYPE_MIRROR,
    .set_speed = mirror_set_speed,
    .start = mirror_run,
    .complete = mirror_complete,
    .pause = mirror_pause,
    .attached_aio_context = mirror_attached_aio_context,
    .drain = mirror_drain,
};

const BlockJobDriver commit_active_job_driver = {
    .instance_size = sizeof(MirrorBlockJob),
    .job_type = BLOCK_JOB_TYPE_COMMIT,
    .set_speed = mirror_set_speed,
    .start = mirror_run,
    .complete = mirror_complete,
    .pause = mirror_pause,
    .attached_aio_context = mirror_attached_aio_context,
    .drain = mirror_drain,
};

/* ---- the filter above the source ---- */

int coroutine_fn bdrv_mirror_top_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                        YVORIOVector *yiov, int flags)
{
    return bdrv_co_preadv(bs->backing, offset, bytes, yiov, BdrvRequestFlags(flags));
}

int coroutine_fn bdrv_mirror_top_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                         YVORIOVector *yiov, int flags)
{
    return bdrv_co_pwritev(bs->backing, offset, bytes, yiov, BdrvRequestFlags(flags));
}

int coroutine_fn bdrv_mirror_top_flush(BlockDriverState *bs)
{
    if (bs->backing == nullptr) {
        /* A filter whose insertion failed has no backing node. */
        return 0;
    }
    return bdrv_co_flush(bs->backing->bs);
}

int coroutine_fn bdrv_mirror_top_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int bytes,
                                               BdrvRequestFlags flags)
{
    return bdrv_co_pwrite_zeroes(bs->backing, offset, bytes, flags);
}

int coroutine_fn bdrv_mirror_top_pdiscard(BlockDriverState *bs, int64_t offset, int bytes)
{
    return bdrv_co_pdiscard(bs->backing->bs, offset, bytes);
}

void bdrv_mirror_top_refresh_filename(BlockDriverState *bs, YDict *)
{
    if (bs->backing == nullptr) {
        /* Not linked yet, or the link failed. */
        return;
    }
    bdrv_refresh_filename(bs->backing->bs);
    g_strlcpy(bs->exact_filename, bs->backing->bs->filename, sizeof(bs->exact_filename));
}

void bdrv_mirror_top_close(BlockDriverState *) {}

void bdrv_mirror_top_child_perm(BlockDriverState *, BdrvChild *, const BdrvChildRole *,
                                BlockReopenQueue *, uint64_t perm, uint64_t, uint64_t *nperm,
                                uint64_t *nshared)
{
    /* Guest writes pass through to the source. */
    *nperm = 0;
    if (perm & BLK_PERM_WRITE) {
        *nperm |= BLK_PERM_WRITE;
    }
    *nshared = BLK_PERM_ALL;
}

} // namespace

/* The filter above the source while a mirror runs: passes every request
 * to the source, takes only write from it and shares everything. */
extern const BlockDriver bdrv_mirror_top;
const BlockDriver bdrv_mirror_top = {
    .format_name = "mirror_top",
    .bdrv_close = bdrv_mirror_top_close,
    .bdrv_refresh_filename = bdrv_mirror_top_refresh_filename,
    .bdrv_co_preadv = bdrv_mirror_top_preadv,
    .bdrv_co_pwritev = bdrv_mirror_top_pwritev,
    .bdrv_co_pwrite_zeroes = bdrv_mirror_top_pwrite_zeroes,
    .bdrv_co_pdiscard = bdrv_mirror_top_pdiscard,
    .bdrv_co_block_status = bdrv_co_block_status_from_backing,
    .bdrv_co_flush = bdrv_mirror_top_flush,
    .bdrv_child_perm = bdrv_mirror_top_child_perm,
};

static void mirror_start_job(const char *job_id, BlockDriverState *bs, int creation_flags,
                             BlockDriverState *target, const char *replaces, int64_t speed,
                             uint32_t granularity, int64_t buf_size,
                             BlockMirrorBackingMode backing_mode, BlockdevOnError on_source_error,
                             BlockdevOnError on_target_error, bool unmap,
                             BlockCompletionFunc *cb, void *opaque,
                             const BlockJobDriver *driver, bool is_none_mode,
                             BlockDriverState *base, bool auto_complete,
                             const char *filter_node_name, Error **errp)
{
    MirrorBlockJob *s;
    BlockDriverState *mirror_top_bs;
    bool target_graph_mod;
    bool target_is_backing;
    Error *local_err = nullptr;
    int ret;

    if (granularity == 0) {
        granularity = bdrv_get_default_bitmap_granularity(target);
    }

    if (granularity & (granularity - 1)) {
        /* A caller's value gets an error rather than an assertion. */
        error_setg(errp, "Invalid parameter '%s'", "granularity");
        return;
    }

    if (buf_size < 0) {
        error_setg(errp, "Invalid parameter 'buf-size'");
        return;
    }

    if (buf_size == 0) {
        buf_size = DEFAULT_MIRROR_BUF_SIZE;
    }

    /* The filter goes above the source, so that the job holds the graph
     * there. */
    mirror_top_bs = bdrv_new_open_driver(&bdrv_mirror_top, filter_node_name, BDRV_O_READ_WRITE,
                                         errp);
    if (mirror_top_bs == nullptr) {
        return;
    }
    if (!filter_node_name) {
        mirror_top_bs->implicit = true;
    }
    mirror_top_bs->total_sectors = bs->total_sectors;
    if (bdrv_get_aio_context(mirror_top_bs) != bdrv_get_aio_context(bs)) {
        bdrv_set_aio_context(mirror_top_bs, bdrv_get_aio_context(bs));
    }

    /* Appending takes the creation reference; this one keeps the filter
     * until the job holds it. */
    bdrv_ref(mirror_top_bs);
    bdrv_drained_begin(bs);
    bdrv_append(mirror_top_bs, bs, &local_err);
    bdrv_drained_end(bs);

    if (local_err) {
        bdrv_unref(mirror_top_bs);
        error_propagate(errp, local_err);
        return;
    }

    /* The source is not resized while the job runs. */
    s = static_cast<MirrorBlockJob *>(block_job_create(
        job_id, driver, nullptr, mirror_top_bs, BLK_PERM_CONSISTENT_READ,
        BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE | BLK_PERM_GRAPH_MOD,
        speed, creation_flags, cb, opaque, errp));
    if (!s) {
        goto fail;
    }
    /* The job holds the filter now. */
    bdrv_unref(mirror_top_bs);

    s->source = bs;
    s->mirror_top_bs = mirror_top_bs;

    /* The target is not resized or read consistently by others while the
     * mirror runs; as a backing node of the source (active commit) it stays
     * readable and writable for the chain above it. */
    target_is_backing = bdrv_chain_contains(bs, target);
    target_graph_mod = (backing_mode != MIRROR_LEAVE_BACKING_CHAIN);
    s->target = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE |
                            (target_graph_mod ? BLK_PERM_GRAPH_MOD : 0),
                        BLK_PERM_WRITE_UNCHANGED |
                            (target_is_backing ? BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE |
                                                     BLK_PERM_GRAPH_MOD
                                               : 0));
    ret = blk_insert_bs(s->target, target, errp);
    if (ret < 0) {
        goto fail;
    }
    if (!target_is_backing) {
        /* The target of a mirror stays usable while the node is made
         * inactive, so that a management layer can move it. */
        blk_set_force_allow_inactivate(s->target);
    }

    s->replaces = g_strdup(replaces);
    s->on_source_error = on_source_error;
    s->on_target_error = on_target_error;
    s->is_none_mode = is_none_mode;
    s->backing_mode = backing_mode;
    s->base = base;
    s->granularity = granularity;
    s->buf_size = ROUND_UP(static_cast<size_t>(buf_size), granularity);
    s->unmap = unmap;
    if (auto_complete) {
        s->should_complete = true;
    }

    s->dirty_bitmap = bdrv_create_dirty_bitmap(bs, granularity, nullptr, errp);
    if (!s->dirty_bitmap) {
        goto fail;
    }

    /* The target backend already took the permissions. */
    block_job_add_bdrv(&s->common, "target", target, 0, BLK_PERM_ALL, &error_abort);

    /* Active commit: the nodes between the source and the target leave
     * the chain, so the job holds them. */
    if (target_is_backing) {
        BlockDriverState *iter;
        for (iter = bs->backing->bs; iter != target; iter = iter->backing->bs) {
            ret = block_job_add_bdrv(&s->common, "intermediate node", iter, 0,
                                     BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE, errp);
            if (ret < 0) {
                goto fail;
            }
        }
    }

    trace_mirror_start(bs, s, opaque);
    block_job_start(&s->common);
    return;

fail:
    if (s) {
        /* The filter stays until the graph is restored below. */
        bdrv_ref(mirror_top_bs);

        g_free(s->replaces);
        blk_unref(s->target);
        block_job_early_fail(&s->common);
    }

    bdrv_child_try_set_perm(mirror_top_bs->backing, 0, BLK_PERM_ALL, &error_abort);
    bdrv_replace_node(mirror_top_bs, mirror_top_bs->backing->bs, &error_abort);

    bdrv_unref(mirror_top_bs);
}

void mirror_start(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                  const char *replaces, int64_t speed, uint32_t granularity, int64_t buf_size,
                  MirrorSyncMode mode, BlockMirrorBackingMode backing_mode,
                  BlockdevOnError on_source_error, BlockdevOnError on_target_error, bool unmap,
                  const char *filter_node_name, Error **errp)
{
    bool is_none_mode;
    BlockDriverState *base;

    if (mode == MIRROR_SYNC_MODE_INCREMENTAL) {
        error_setg(errp, "Sync mode 'incremental' not supported");
        return;
    }
    is_none_mode = mode == MIRROR_SYNC_MODE_NONE;
    base = mode == MIRROR_SYNC_MODE_TOP && bs->backing ? bs->backing->bs : nullptr;
    mirror_start_job(job_id, bs, BLOCK_JOB_DEFAULT, target, replaces, speed, granularity,
                     buf_size, backing_mode, on_source_error, on_target_error, unmap, nullptr,
                     nullptr, &mirror_job_driver, is_none_mode, base, false, filter_node_name,
                     errp);
}

void commit_active_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                         int creation_flags, int64_t speed, BlockdevOnError on_error,
                         const char *filter_node_name, BlockCompletionFunc *cb, void *opaque,
                         bool auto_complete, Error **errp)
{
    int orig_base_flags;
    Error *local_err = nullptr;

    orig_base_flags = bdrv_get_flags(base);

    if (bdrv_reopen(base, bs->open_flags, errp)) {
        return;
    }

    mirror_start_job(job_id, bs, creation_flags, base, nullptr, speed, 0, 0,
                     MIRROR_LEAVE_BACKING_CHAIN, on_error, on_error, true, cb, opaque,
                     &commit_active_job_driver, false, base, auto_complete, filter_node_name,
                     &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto error_restore_flags;
    }

    return;

error_restore_flags:
    /* The start's error is the one reported; this reopen's is ignored. */
    bdrv_reopen(base, orig_base_flags, nullptr);
}
