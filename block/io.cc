/*
 * The request engine: every byte read from or written to a node passes here.
 *
 * A request is checked, counted in flight, widened to the node's request
 * alignment (bounce blocks for reads, read-modify-write for writes), tracked
 * so that overlapping requests can be serialised, split by the node's
 * largest transfer and handed to the driver through whichever operation its
 * table fills (byte-based coroutine, sector-based coroutine, or callback
 * style). Zero writes, discards, flushes, drains and block-status queries
 * run here too, with synchronous forms that poll the node's context.
 *
 * Invariants the code keeps:
 *  (1) in_flight is raised before a request is tracked and lowered after it
 *      ends, on every path: a drain sees every request past its checks.
 *  (2) A tracked request's overlap window only grows; a serialising request
 *      waits for every overlapping request, any request waits for
 *      overlapping serialising ones.
 *  (3) Nothing is counted or tracked for a request that fails its checks;
 *      a range whose end would overflow int64 fails them.
 *
 * Thread: requests run as coroutines in the node's context; drains and
 * synchronous wrappers run on the host's thread.
 */
#include "yvor/osdep.h"

#include <sys/uio.h>

#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "yvor/bufferiszero.h"
#include "yvor/coroutine_int.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/oslib.h"

/* Largest bounce buffer of copy-on-read and zero writes. */
#define MAX_BOUNCE_BUFFER (16 * 1024 * 1024)

// The aligned request functions assert this because they build masks as align - 1, which works for
// powers of two alone. Clearing the lowest set bit leaves 0 for 4096 (4096 & 4095) but 4096 for
// 6144 (6144 & 6143). Zero is excluded first, since it would pass the bit test.
static bool is_power_of_2(uint64_t value)
{
    return value && !(value & (value - 1));
}

/* Owned local vector, freed at scope exit (destroy of a zero-filled one is safe). */
struct LocalIOVector {
    YVORIOVector v = {};
    // Tells the destructor whether init ran. An aligned request never calls init and has nothing
    // to release.
    bool used = false;
    ~LocalIOVector()
    {
        if (used) {
            yvor_iovec_destroy(&v);
        }
    }
    // Call it once per object. The hint is the number of elements expected: callers pass the
    // caller's niov plus one for each padding element that may follow.
    void init(int hint)
    {
        yvor_iovec_init(&v, hint);
        used = true;
    }
};

/* A buffer of yvor_blockalign, freed at scope exit. */
struct BounceBuffer {
    void *p = nullptr;
    ~BounceBuffer()
    {
        if (p) { /* most requests are aligned and never had one */
            yvor_vfree(p);
        }
    }
};

/* ======================================================================
 * In-flight counting, copy-on-read users, notifiers
 * ====================================================================== */

void bdrv_inc_in_flight(BlockDriverState *bs)
{
    // Pairs with bdrv_dec_in_flight. bdrv_drain_recurse polls until this count is zero, so a path
    // that skips the decrement leaves every later drain of the node waiting for ever.
    yvor_atomic(bs->in_flight).fetch_add(1);
}

// Makes whoever polls on the node test its condition again. Callers change the polled state first
// and wake afterwards; in the other order the poller could read the old state and go back to
// sleep.
void bdrv_wakeup(BlockDriverState *bs)
{
    aio_wait_kick(bdrv_get_aio_wait(bs));
}

void bdrv_dec_in_flight(BlockDriverState *bs)
{
    // Lowered before the kick below: a drain woken first could still read the old count and sleep
    // again, with nothing left to wake it.
    yvor_atomic(bs->in_flight).fetch_sub(1);
    aio_wait_kick(&bs->wait); /* bdrv_wakeup without the look-up */
}

// A count rather than a flag, so several users can hold copy-on-read at once; bdrv_co_preadv just
// tests it for non-zero.
void bdrv_enable_copy_on_read(BlockDriverState *bs)
{
    yvor_atomic(bs->copy_on_read).fetch_add(1);
}

void bdrv_disable_copy_on_read(BlockDriverState *bs)
{
    // The assertion looks at the value before the subtraction, so it catches a disable that had no
    // matching enable.
    int old = yvor_atomic(bs->copy_on_read).fetch_sub(1);
    yvor_assert(old >= 1);
}

// Notifiers on this list run in bdrv_aligned_pwritev and bdrv_co_pdiscard before the driver
// touches the range. A negative result from one ends the request with that error.
void bdrv_add_before_write_notifier(BlockDriverState *bs, NotifierWithReturn *notifier)
{
    notifier_with_return_list_add(&bs->before_write_notifiers, notifier);
}

BlockAIOCB bdrv_co_io_em_done;

// Completion callback for driver operations in callback style. It either finds the submitter still
// running and marks the record finished, or wakes the submitter from its yield. The record lives
// on the submitter's stack, so the result is stored before the wake and nothing is read from the
// record after it.
void bdrv_co_io_em_complete(void *opaque, int ret)
{
    CoroutineIOCompletion *co = (CoroutineIOCompletion *)opaque;
    co->ret = ret;
    /* (A caller outside any coroutine is never the waiting one; asking it
     * first makes no leader for a thread that has none.) */
    if (yvor_in_coroutine() && co->coroutine == yvor_coroutine_self()) {
        /* Inside the submission: the coroutine has not yielded. */
        co->coroutine = nullptr;
        return;
    }
    aio_co_wake(co->coroutine);
}

/* The result of an emulated call that started; the coroutine yields only
 * when the call did not complete inside its submission. */
static int coroutine_fn bdrv_co_io_em_wait(CoroutineIOCompletion *co)
{
    // A null coroutine is the mark left by a completion that ran during submission. Yielding then
    // would hang, because nobody would wake this coroutine again.
    if (co->coroutine) {
        yvor_coroutine_yield();
    }
    return co->ret;
}

/* ======================================================================
 * Limits and buffers
 * ====================================================================== */

static uint32_t min_non_zero(uint32_t a, uint32_t b)
{
    // In the limits, 0 means "no limit", so a plain minimum would be wrong: 0 and 65536 must give
    // 65536, not 0.
    if (a == 0) {
        return b;
    }
    if (b == 0) {
        return a;
    }
    return MIN(a, b);
}

// Alignments and preferred sizes take the larger value, maximum sizes the smaller non-zero one, so
// that dst suits both nodes. request_alignment is not merged: each node gets its own in
// bdrv_refresh_limits.
static void bdrv_merge_limits(BlockLimits *dst, const BlockLimits *src)
{
    dst->opt_transfer = MAX(dst->opt_transfer, src->opt_transfer);
    dst->max_transfer = min_non_zero(dst->max_transfer, src->max_transfer);
    dst->opt_mem_alignment = MAX(dst->opt_mem_alignment, src->opt_mem_alignment);
    dst->min_mem_alignment = MAX(dst->min_mem_alignment, src->min_mem_alignment);
    dst->max_iov = (int)min_non_zero((uint32_t)dst->max_iov, (uint32_t)src->max_iov);
}

// Works bottom up: children are refreshed first and their limits merged in, then the node's driver
// adjusts the result. When a child fails, the error is passed on and this node keeps what was
// filled in up to that point.
void bdrv_refresh_limits(BlockDriverState *bs, Error **errp)
{
    const BlockDriver *drv = bs->drv;
    Error *local_err = nullptr;

    // Starting from zero drops the results of an earlier refresh and leaves every maximum at "no
    // limit" until a child or the driver sets one.
    memset(&bs->bl, 0, sizeof(bs->bl));
    if (!drv) {
        return;
    }
    // A driver with a byte-based read can start at any offset. The others receive sector numbers,
    // so their requests must be whole sectors or the shift in bdrv_driver_preadv would lose the
    // low bits.
    bs->bl.request_alignment = drv->bdrv_co_preadv ? 1 : BDRV_SECTOR_SIZE;

    if (bs->file) {
        bdrv_refresh_limits(bs->file->bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
        bdrv_merge_limits(&bs->bl, &bs->file->bs->bl);
    } else {
        // A node without a file child has nothing to inherit, so it begins with host defaults,
        // which the driver hook below may replace.
        bs->bl.min_mem_alignment = 512;
        bs->bl.opt_mem_alignment = yvor_real_host_page_size;
        bs->bl.max_iov = IOV_MAX;
    }
    if (bs->backing) {
        bdrv_refresh_limits(bs->backing->bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
        bdrv_merge_limits(&bs->bl, &bs->backing->bs->bl);
    }
    // Called last so that the driver sees the merged values and has the final word over them.
    if (drv->bdrv_refresh_limits) {
        drv->bdrv_refresh_limits(bs, errp);
    }
}

void *yvor_blockalign(BlockDriverState *bs, size_t size)
{
    return yvor_memalign(bdrv_opt_mem_align(bs), size);
}

void *yvor_blockalign0(BlockDriverState *bs, size_t size)
{
    /* yvor_memalign hands out zero-filled memory already. */
    return memset(yvor_blockalign(bs, size), 0, size);
}

// The variant for buffers whose allocation may fail: the caller gets null and can return -ENOMEM.
void *yvor_try_blockalign(BlockDriverState *bs, size_t size)
{
    size_t align = bdrv_opt_mem_align(bs);
    yvor_assert(align > 0);
    // An empty request still gets a real block, so a null result can be read as a failed
    // allocation.
    if (size == 0) {
        size = align;
    }
    return yvor_try_memalign(align, size);
}

void *yvor_try_blockalign0(BlockDriverState *bs, size_t size)
{
    void *mem = yvor_try_blockalign(bs, size);
    if (mem) {
        // Clears the size that was asked for. With size 0 the block holds one alignment unit that
        // stays uncleared, as the caller asked for no bytes.
        memset(mem, 0, size);
    }
    return mem;
}

// Each element must be aligned in both address and length. With an alignment of 512, an aligned
// buffer of 700 bytes fails, because the element after it would continue inside a sector. An empty
// vector passes.
bool bdrv_yiov_is_aligned(BlockDriverState *bs, YVORIOVector *yiov)
{
    size_t alignment = bdrv_min_mem_align(bs);
    for (int i = 0; i < yiov->niov; i++) {
        if ((uintptr_t)yiov->iov[i].iov_base % alignment) {
            return false;
        }
        if (yiov->iov[i].iov_len % alignment) {
            return false;
        }
    }
    return true;
}

// Widens a range to whole clusters. With 65536-byte clusters, offset 130000 and 4000 bytes give a
// start of 65536; the distance 64464 plus 4000 is 68464, which rounds up to 131072, so two
// clusters are covered. A node that reports no cluster size gets the range back unchanged.
void bdrv_round_to_clusters(BlockDriverState *bs, int64_t offset, unsigned int bytes,
                            int64_t *cluster_offset, unsigned int *cluster_bytes)
{
    BlockDriverInfo bdi;
    if (bdrv_get_info(bs, &bdi) < 0 || bdi.cluster_size == 0) {
        *cluster_offset = offset;
        *cluster_bytes = bytes;
    } else {
        int64_t c = bdi.cluster_size;
        *cluster_offset = YVOR_ALIGN_DOWN(offset, c);
        *cluster_bytes = (unsigned int)YVOR_ALIGN_UP(offset - *cluster_offset + bytes, c);
    }
}

// Supplies the window that a copy-on-read request must serialise. Without a known cluster size the
// request alignment is the smallest unit the node works in.
static int bdrv_get_cluster_size(BlockDriverState *bs)
{
    BlockDriverInfo bdi;
    int ret = bdrv_get_info(bs, &bdi);
    if (ret < 0 || bdi.cluster_size == 0) {
        return (int)bs->bl.request_alignment;
    }
    return bdi.cluster_size;
}

/* ======================================================================
 * Tracked requests and serialisation
 * ====================================================================== */

static void tracked_lock(BlockDriverState *bs)
{
    // A spin lock, so the sections it guards must stay short and must not yield while holding it.
    // The inner loop just reads: waiting processors then share the cache line instead of stealing
    // it from the holder with repeated exchanges.
    while (__atomic_exchange_n(&bs->tracked_lock, 1u, __ATOMIC_ACQUIRE)) {
        while (__atomic_load_n(&bs->tracked_lock, __ATOMIC_RELAXED)) {
            __builtin_ia32_pause();
        }
    }
}

static void tracked_unlock(BlockDriverState *bs)
{
    // The release store pairs with the acquire exchange in tracked_lock, so the next holder sees
    // every change made to the list.
    __atomic_store_n(&bs->tracked_lock, 0u, __ATOMIC_RELEASE);
}

// This and the next function adapt the lock to the void pointer signature of YvorLockable, which
// the queue wait in wait_serialising_requests_scan needs.
static void tracked_lock_obj(void *bs)
{
    tracked_lock((BlockDriverState *)bs);
}

static void tracked_unlock_obj(void *bs)
{
    tracked_unlock((BlockDriverState *)bs);
}

// Registers a request that lives on the caller's stack, so tracked_request_end has to run before
// the caller returns. The overlap window starts as the exact range; mark_request_serialising
// widens it later if needed.
static void tracked_request_begin(BdrvTrackedRequest *req, BlockDriverState *bs, int64_t offset,
                                  unsigned int bytes, BdrvTrackedRequestType type)
{
    /* Field by field: clearing the whole record first costs more than the
     * record itself. */
    req->bs = bs;
    req->offset = offset;
    req->bytes = bytes;
    req->type = type;
    req->serialising = false;
    req->overlap_offset = offset;
    req->overlap_bytes = bytes;
    req->list = {};
    req->co = yvor_coroutine_self();
    yvor_co_queue_init(&req->wait_queue);
    req->waiting_for = nullptr;

    // The record is linked after all its fields are set, because other requests read it as soon as
    // they can take the lock.
    tracked_lock(bs);
    bs->tracked_requests.insert_head(req);
    tracked_unlock(bs);
}

static void tracked_request_end(BdrvTrackedRequest *req)
{
    BlockDriverState *bs = req->bs;
    // The request's I/O is over by now, so a newcomer that reads the lowered count and skips its
    // scan misses nothing it had to wait for.
    if (req->serialising) {
        yvor_atomic(bs->serialising_in_flight).fetch_sub(1);
    }
    tracked_lock(bs);
    bs->tracked_requests.remove(req);
    /* Waiters queue themselves under the lock: an empty queue stays so.
     * The woken coroutines run once this one yields or ends (or in their
     * own context), never under the lock. */
    if (!yvor_co_queue_empty(&req->wait_queue)) {
        yvor_co_queue_restart_all(&req->wait_queue);
    }
    tracked_unlock(bs);
}

// Widens the window to whole units of align, which must be a power of two. With align 4096, a
// request at 5000 of 100 bytes gets the window 4096 to 8191: overlap_offset 4096, the end 5100
// rounded up to 8192, and 4096 bytes.
static void mark_request_serialising(BdrvTrackedRequest *req, uint64_t align)
{
    int64_t overlap_offset = req->offset & ~(int64_t)(align - 1);
    int64_t overlap_end = (int64_t)YVOR_ALIGN_UP((uint64_t)req->offset + req->bytes, align);
    unsigned int overlap_bytes = (unsigned int)(overlap_end - overlap_offset);

    // A write may come here for its head block and again for its tail block. The count is raised
    // the first time alone, as tracked_request_end lowers it once.
    if (!req->serialising) {
        yvor_atomic(req->bs->serialising_in_flight).fetch_add(1);
        req->serialising = true;
    }
    req->overlap_offset = MIN(req->overlap_offset, overlap_offset);
    req->overlap_bytes = MAX(req->overlap_bytes, overlap_bytes);
}

// Ranges are half open, so neighbours do not overlap: against a window at 4096 of 4096 bytes, a
// request at 8192 passes the first test (8192 >= 8192) and is free to run.
static bool tracked_request_overlaps(BdrvTrackedRequest *req, int64_t offset, unsigned int bytes)
{
    if (offset >= req->overlap_offset + (int64_t)req->overlap_bytes) {
        return false;
    }
    if (req->overlap_offset >= offset + (int64_t)bytes) {
        return false;
    }
    return true;
}

// Looks for an overlapping request that has to finish first, sleeps on its queue, then starts
// again from the head of the list, since the list may have changed meanwhile. The result says
// whether it slept; callers that have already read a block use it to assert that the block cannot
// be stale.
static bool coroutine_fn __attribute__((noinline))
wait_serialising_requests_scan(BdrvTrackedRequest *self)
{
    BlockDriverState *bs = self->bs;
    bool waited = false;
    bool retry;
    do {
        retry = false;
        tracked_lock(bs);
        for (BdrvTrackedRequest *req = bs->tracked_requests.first; req;
             req = bs->tracked_requests.next(req)) {
            // Two ordinary requests may overlap freely; a conflict needs at least one serialising
            // side.
            if (req == self || (!req->serialising && !self->serialising)) {
                continue;
            }
            if (tracked_request_overlaps(req, self->overlap_offset, self->overlap_bytes)) {
                /* A request of this coroutine overlapping itself would wait
                 * for ever. */
                yvor_assert(yvor_coroutine_self() != req->co);
                /* One that already waits is passed over, so that two
                 * requests never wait for each other. */
                if (!req->waiting_for) {
                    // Set under the lock before sleeping, so that other scanners can see that this
                    // request is itself blocked and pass it over.
                    self->waiting_for = req;
                    // The wait receives the lock so that it is released while this coroutine
                    // sleeps and held again on return, as the unlock after the loop expects.
                    // Sleeping with it held would stop the awaited request from ever reaching the
                    // end of tracked_request_end.
                    YvorLockable lock = {bs, tracked_lock_obj, tracked_unlock_obj};
                    yvor_co_queue_wait_impl(&req->wait_queue, &lock);
                    self->waiting_for = nullptr;
                    retry = true;
                    waited = true;
                    break;
                }
            }
        }
        tracked_unlock(bs);
    } while (retry);
    return waited;
}

/* The scan is out of line: nearly every request finds nothing serialising. */
static bool coroutine_fn wait_serialising_requests(BdrvTrackedRequest *self)
{
    // Read without the lock. A request is already on the list when it reads this count, and a
    // serialising one raises the count before it scans, so of two racing requests at least one
    // sees the other.
    if (!yvor_atomic(self->bs->serialising_in_flight).load()) {
        return false;
    }
    return wait_serialising_requests_scan(self);
}

/* ======================================================================
 * Entry checks
 * ====================================================================== */

static int bdrv_check_byte_request(BlockDriverState *bs, int64_t offset, size_t size)
{
    // Tested first so that the signed cast of size in the end-of-range test cannot turn negative.
    // That test subtracts instead of adding: for offset INT64_MAX - 100 and 4096 bytes, the offset
    // exceeds INT64_MAX - 4096 and the request fails without an overflowing sum ever being
    // computed.
    if (size > (size_t)BDRV_REQUEST_MAX_BYTES) {
        return -EIO;
    }
    if (!bdrv_is_inserted(bs)) {
        return -ENOMEDIUM;
    }
    if (offset < 0) {
        return -EIO;
    }
    /* The end of the range must be representable: never let it wrap. */
    if (offset > INT64_MAX - (int64_t)size) {
        return -EIO;
    }
    return 0;
}

/* ======================================================================
 * Driver calls
 * ====================================================================== */

static int coroutine_fn bdrv_driver_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                           YVORIOVector *yiov, int flags)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    // The byte-based operation wins when it is present and takes the range as it is. The remaining
    // two styles count in sectors.
    if (drv->bdrv_co_preadv) {
        return drv->bdrv_co_preadv(bs, offset, bytes, yiov, flags);
    }

    // With 512-byte sectors, offset 8192 and 4096 bytes become sector 16 and a count of 8. The
    // assertions make sure that the shifts drop no bits.
    int64_t sector_num = (int64_t)(offset >> BDRV_SECTOR_BITS);
    unsigned int nb_sectors = (unsigned int)(bytes >> BDRV_SECTOR_BITS);
    yvor_assert((offset & (BDRV_SECTOR_SIZE - 1)) == 0);
    yvor_assert((bytes & (BDRV_SECTOR_SIZE - 1)) == 0);
    yvor_assert(nb_sectors <= BDRV_REQUEST_MAX_SECTORS);

    if (drv->bdrv_co_readv) {
        return drv->bdrv_co_readv(bs, sector_num, (int)nb_sectors, yiov);
    }

    // The completion record can sit on this stack because the function does not return before the
    // callback has run. A null acb means the request never started and no callback will come, so
    // waiting for one would hang.
    CoroutineIOCompletion co = {yvor_coroutine_self(), 0};
    BlockAIOCB *acb = drv->bdrv_aio_readv(bs, sector_num, yiov, (int)nb_sectors,
                                          bdrv_co_io_em_complete, &co);
    if (!acb) {
        return -EIO;
    }
    return bdrv_co_io_em_wait(&co);
}

static int coroutine_fn bdrv_driver_pwritev(BlockDriverState *bs, uint64_t offset,
                                            uint64_t bytes, YVORIOVector *yiov, int flags)
{
    const BlockDriver *drv = bs->drv;
    // Picks the driver's write operation in order of preference and works out which request flags
    // it could not be given; those are left in emulate_flags for the step at the end.
    yvor_assert(!(flags & ~BDRV_REQ_MASK));
    if (!drv) {
        return -ENOMEDIUM;
    }

    int ret;
    unsigned int emulate_flags;
    if (drv->bdrv_co_pwritev) {
        ret = drv->bdrv_co_pwritev(bs, offset, bytes, yiov,
                                   flags & (int)bs->supported_write_flags);
        // The driver sees just the flags the node advertises. If FUA was asked for and is not
        // among them, it remains here and turns into a flush below.
        emulate_flags = (unsigned int)flags & ~bs->supported_write_flags;
    } else {
        int64_t sector_num = (int64_t)(offset >> BDRV_SECTOR_BITS);
        unsigned int nb_sectors = (unsigned int)(bytes >> BDRV_SECTOR_BITS);
        yvor_assert((offset & (BDRV_SECTOR_SIZE - 1)) == 0);
        yvor_assert((bytes & (BDRV_SECTOR_SIZE - 1)) == 0);
        yvor_assert(nb_sectors <= BDRV_REQUEST_MAX_SECTORS);

        if (drv->bdrv_co_writev_flags) {
            ret = drv->bdrv_co_writev_flags(bs, sector_num, (int)nb_sectors, yiov,
                                            flags & (int)bs->supported_write_flags);
            emulate_flags = (unsigned int)flags & ~bs->supported_write_flags;
        } else if (drv->bdrv_co_writev) {
            // This operation has no flags argument, so a node that advertised any would have them
            // silently lost.
            yvor_assert(!bs->supported_write_flags);
            ret = drv->bdrv_co_writev(bs, sector_num, (int)nb_sectors, yiov);
            emulate_flags = (unsigned int)flags;
        } else {
            CoroutineIOCompletion co = {yvor_coroutine_self(), 0};
            BlockAIOCB *acb = drv->bdrv_aio_writev(bs, sector_num, yiov, (int)nb_sectors,
                                                   bdrv_co_io_em_complete, &co);
            emulate_flags = (unsigned int)flags;
            if (!acb) {
                return -EIO;
            }
            ret = bdrv_co_io_em_wait(&co);
        }
    }
    // A write that must be durable but could not be marked so is followed by a flush of the node.
    // It runs after success alone: a failed write keeps its own error. FUA is the one leftover
    // flag that is acted on here.
    if (ret == 0 && (emulate_flags & BDRV_REQ_FUA)) {
        ret = bdrv_co_flush(bs);
    }
    return ret;
}

static int coroutine_fn bdrv_driver_pwritev_compressed(BlockDriverState *bs, uint64_t offset,
                                                       uint64_t bytes, YVORIOVector *yiov)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    // There is no fall-back to a plain write: the caller learns that compression is not available
    // and decides for itself.
    if (!drv->bdrv_co_pwritev_compressed) {
        return -ENOTSUP;
    }
    return drv->bdrv_co_pwritev_compressed(bs, offset, bytes, yiov);
}

/* The smaller non-zero of the node's max_transfer and limit, rounded down to align. */
static int64_t max_transfer_of(BlockDriverState *bs, int64_t limit, uint32_t align)
{
    // Rounding down keeps every piece of a split request aligned. A max_transfer of 70000 with
    // align 4096 gives 69632, which is 17 blocks.
    int64_t mt = bs->bl.max_transfer ? MIN((int64_t)bs->bl.max_transfer, limit) : limit;
    return YVOR_ALIGN_DOWN(mt, (int64_t)align);
}

/* ======================================================================
 * Reads
 * ====================================================================== */

static int coroutine_fn bdrv_co_do_copy_on_readv(BdrvChild *child, int64_t offset,
                                                 unsigned int bytes, YVORIOVector *yiov)
{
    // Serves a read while filling the node's own layer. The range is widened to clusters and
    // walked in chunks: an unallocated chunk is read into a bounce buffer, written back to the
    // node and copied to the caller, an allocated one is read directly. bdrv_aligned_preadv has
    // marked the request serialising and waited, so no tracked overlapping write can slip between
    // the read and the write-back.
    BlockDriverState *bs = child->bs;
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }

    int64_t max_transfer = bs->bl.max_transfer
                               ? MIN((int64_t)bs->bl.max_transfer, BDRV_REQUEST_MAX_BYTES)
                               : BDRV_REQUEST_MAX_BYTES;
    int64_t cluster_offset;
    unsigned int cluster_bytes;
    // With 65536-byte clusters, a read of 1000 bytes at 70000 is widened to the cluster at 65536,
    // so 4464 bytes of it (skip_bytes below) come before the data the caller wants.
    bdrv_round_to_clusters(bs, offset, bytes, &cluster_offset, &cluster_bytes);
    /* The widened range stops at the node's end (a last cluster may be
     * partial) but always covers the request. */
    int64_t total_bytes = bdrv_getlength(bs);
    if (total_bytes < 0) {
        return (int)total_bytes;
    }
    // The larger of the two ends is used so that a read reaching past the end of the node is not
    // cut short by the clamp.
    int64_t end = MAX(offset + (int64_t)bytes, total_bytes);
    if (cluster_offset + (int64_t)cluster_bytes > end) {
        cluster_bytes = (unsigned int)(end - cluster_offset);
    }
    /* Bytes of the chunk at cluster_offset that come before the request,
     * and bytes of the request filled so far. */
    int64_t skip_bytes = offset - cluster_offset;
    int64_t progress = 0;

    // One buffer serves all chunks, so it is as large as the largest chunk needs and no larger. A
    // range above the cap takes more turns of the loop.
    size_t bounce_size = (size_t)MIN(MIN(max_transfer, (int64_t)cluster_bytes),
                                     (int64_t)MAX_BOUNCE_BUFFER);
    BounceBuffer bounce;
    bounce.p = yvor_try_blockalign(bs, bounce_size);
    if (!bounce.p) {
        return -ENOMEM;
    }

    int ret = 0;
    while (cluster_bytes) {
        int64_t pnum;
        int64_t ask = MIN((int64_t)cluster_bytes, max_transfer);
        ret = bdrv_is_allocated(bs, cluster_offset, ask, &pnum);
        // A range at or past the node's end reports a run of 0 bytes. Taking the whole of what was
        // asked in that case keeps the loop moving; a run of 0 would repeat the same step for
        // ever.
        if (ret < 0 || pnum <= 0 || pnum > ask) {
            /* Safe to treat errors as not allocated: the copy only writes
             * what the read returned. */
            ret = 0;
            pnum = ask;
        }

        int64_t chunk = pnum;
        // The bounce buffer limits the chunks that pass through it. Allocated chunks skip it and
        // may be as long as the transfer limit.
        if (ret == 0) {
            chunk = MIN(chunk, (int64_t)bounce_size);
        }
        /* What of this chunk the caller asked for: the chunk may lie
         * wholly or partly outside the request on either side. */
        int64_t want = MIN(MAX(chunk - skip_bytes, (int64_t)0), (int64_t)bytes - progress);

        if (ret == 0) {
            struct iovec iov = {bounce.p, (size_t)chunk};
            YVORIOVector local;
            yvor_iovec_init_external(&local, &iov, 1);
            ret = bdrv_driver_preadv(bs, (uint64_t)cluster_offset, (uint64_t)chunk, &local, 0);
            if (ret < 0) {
                break;
            }
            bdrv_debug_event(bs, BLKDBG_COR_WRITE);
            // A chunk of nothing but zeroes is handed over as a zero write where the driver has
            // that operation, so it need not store the bytes as data.
            if (drv->bdrv_co_pwrite_zeroes && buffer_is_zero(bounce.p, (size_t)chunk)) {
                ret = bdrv_co_do_pwrite_zeroes(bs, cluster_offset, (int)chunk, (BdrvRequestFlags)0);
            } else {
                /* A copy-on-read write goes straight to the driver: no
                 * permission, notifier, bitmap or generation is involved. */
                ret = bdrv_driver_pwritev(bs, (uint64_t)cluster_offset, (uint64_t)chunk, &local, 0);
            }
            if (ret < 0) {
                break;
            }
            // In the example of 1000 bytes at 70000, a chunk of 65536 and skip_bytes of 4464 give
            // want = min(61072, 1000) = 1000, copied from byte 4464 of the bounce buffer to byte 0
            // of the caller's vector. A chunk outside the request is still written back but copies
            // nothing.
            if (want > 0) {
                yvor_iovec_from_buf(yiov, (size_t)progress, (uint8_t *)bounce.p + skip_bytes,
                                    (size_t)want);
            }
        } else if (want > 0) {
            /* Allocated here already: read the requested part straight
             * into the caller's vector. */
            YVORIOVector local;
            yvor_iovec_init(&local, yiov->niov);
            yvor_iovec_concat(&local, yiov, (size_t)progress, (size_t)want);
            // offset + progress is the same position as cluster_offset + skip_bytes: skip_bytes
            // falls to 0 before progress starts to grow.
            ret = bdrv_driver_preadv(bs, (uint64_t)(offset + progress), (uint64_t)want, &local, 0);
            yvor_iovec_destroy(&local);
            if (ret < 0) {
                break;
            }
        }
        cluster_offset += chunk;
        cluster_bytes -= (unsigned int)chunk;
        progress += MAX(want, (int64_t)0);
        // The part before the request may span several chunks. With skip_bytes 40000 and chunks of
        // 16384 it goes 40000, 23616, 7232, and the third chunk is the first to deliver data, 9152
        // bytes of it.
        skip_bytes = MAX(skip_bytes - chunk, (int64_t)0);
    }
    return ret < 0 ? ret : 0;
}

static int coroutine_fn bdrv_aligned_preadv(BdrvChild *child, BdrvTrackedRequest *req,
                                            int64_t offset, unsigned int bytes, int64_t align,
                                            YVORIOVector *yiov, int flags)
{
    // Takes a range already padded to align and either hands it to copy-on-read, passes it on
    // whole, or splits it by the transfer limit and the node's end. The read-modify-write steps of
    // the write path call it too, with the write's own tracked request.
    BlockDriverState *bs = child->bs;

    yvor_assert(is_power_of_2((uint64_t)align));
    yvor_assert((offset & (align - 1)) == 0);
    yvor_assert((bytes & (align - 1)) == 0);
    yvor_assert(!yiov || bytes == yiov->size);
    yvor_assert((bs->open_flags & BDRV_O_NO_IO) == 0);
    yvor_assert(!(flags & ~(BDRV_REQ_NO_SERIALISING | BDRV_REQ_COPY_ON_READ)));

    int64_t max_transfer = max_transfer_of(bs, INT32_MAX, (uint32_t)align);

    // Copy-on-read also writes, and writes whole clusters, so the window has to cover the clusters
    // and not just the bytes read. Marking comes before the wait below because the wait uses the
    // widened window.
    if (flags & BDRV_REQ_COPY_ON_READ) {
        mark_request_serialising(req, (uint64_t)bdrv_get_cluster_size(bs));
    }
    if (!(flags & BDRV_REQ_NO_SERIALISING)) {
        wait_serialising_requests(req);
    }

    int ret;
    if (flags & BDRV_REQ_COPY_ON_READ) {
        int64_t pnum;
        // Asked after the wait: the request waited for may have allocated this very range, and
        // then no copy is needed.
        ret = bdrv_is_allocated(bs, offset, bytes, &pnum);
        if (ret < 0) {
            return ret;
        }
        // A plain read is enough when the run of allocated bytes covers the whole request. A
        // shorter run means that some later part still has to be copied.
        if (!ret || pnum != (int64_t)bytes) {
            return bdrv_co_do_copy_on_readv(child, offset, bytes, yiov);
        }
    }

    int64_t total_bytes = bdrv_getlength(bs);
    if (total_bytes < 0) {
        return (int)total_bytes;
    }
    // Rounded up so that a partial last block still reaches the driver as an aligned request. With
    // a node of 1000 bytes and align 512, a read at 0 may ask the driver for 1024 bytes.
    int64_t max_bytes = YVOR_ALIGN_UP(MAX((int64_t)0, total_bytes - offset), align);
    // The common case: the whole request fits, and the caller's vector goes to the driver without
    // a slice being built.
    if ((int64_t)bytes <= max_bytes && (int64_t)bytes <= max_transfer) {
        ret = bdrv_driver_preadv(bs, (uint64_t)offset, bytes, yiov, 0);
        return ret < 0 ? ret : 0;
    }

    int64_t bytes_remaining = bytes;
    ret = 0;
    // Example: in a node of 10240 bytes with align 512, a read of 4096 at 8192 starts with
    // max_bytes 2048. The first turn reads 2048 bytes and brings max_bytes to 0; the second fills
    // the other 2048 with zeroes and ends the loop.
    while (bytes_remaining) {
        if (max_bytes) {
            int64_t num = MIN(MIN(bytes_remaining, max_bytes), max_transfer);
            yvor_assert(num);
            YVORIOVector local;
            yvor_iovec_init(&local, yiov->niov);
            yvor_iovec_concat(&local, yiov, (size_t)(bytes - bytes_remaining), (size_t)num);
            ret = bdrv_driver_preadv(bs, (uint64_t)(offset + bytes - bytes_remaining),
                                     (uint64_t)num, &local, 0);
            max_bytes -= num;
            yvor_iovec_destroy(&local);
            if (ret < 0) {
                break;
            }
            bytes_remaining -= num;
        } else {
            /* Past the end of the node: zeroes, without asking the driver. */
            yvor_iovec_memset(yiov, (size_t)(bytes - bytes_remaining), 0,
                              (size_t)bytes_remaining);
            bytes_remaining = 0;
        }
    }
    return ret < 0 ? ret : 0;
}

// Entry point for reads. A misaligned range is extended with throw-away buffers at either side, so
// the driver sees whole blocks while the caller's bytes still land straight in its own vector; no
// data is copied afterwards.
int coroutine_fn bdrv_co_preadv(BdrvChild *child, int64_t offset, unsigned int bytes,
                                YVORIOVector *yiov, BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    const BlockDriver *drv = bs->drv;

    if (!drv) {
        return -ENOMEDIUM;
    }
    int ret = bdrv_check_byte_request(bs, offset, bytes);
    if (ret < 0) {
        return ret;
    }

    bdrv_inc_in_flight(bs);

    // Copy-on-read depends on keeping overlapping writes out, so a request that opts out of
    // serialising does not get it.
    if (yvor_atomic(bs->copy_on_read).load() && !(flags & BDRV_REQ_NO_SERIALISING)) {
        flags |= BDRV_REQ_COPY_ON_READ;
    }

    uint64_t align = bs->bl.request_alignment;
    BounceBuffer head_buf, tail_buf;
    LocalIOVector local;
    bool use_local = false;

    // Example with align 4096: 100 bytes at 5000 get a head element of 904 bytes, and the request
    // becomes 1004 bytes at 4096. The tail step then adds 4096 - 1004 = 3092 bytes, for one full
    // block.
    if (offset & (int64_t)(align - 1)) {
        head_buf.p = yvor_blockalign(bs, align);
        local.init(yiov->niov + 2);
        yvor_iovec_add(&local.v, head_buf.p, (size_t)(offset & (int64_t)(align - 1)));
        yvor_iovec_concat(&local.v, yiov, 0, yiov->size);
        use_local = true;
        bytes += (unsigned int)(offset & (int64_t)(align - 1));
        offset = offset & ~(int64_t)(align - 1);
    }
    // Tested with the values the head step may have changed. The local vector is built here if the
    // head was aligned, otherwise the tail element joins the existing one.
    if ((offset + bytes) & (align - 1)) {
        if (!use_local) {
            local.init(yiov->niov + 1);
            yvor_iovec_concat(&local.v, yiov, 0, yiov->size);
            use_local = true;
        }
        tail_buf.p = yvor_blockalign(bs, align);
        yvor_iovec_add(&local.v, tail_buf.p, align - ((offset + bytes) & (align - 1)));
        bytes = (unsigned int)YVOR_ALIGN_UP((uint64_t)bytes, align);
    }

    // Tracked after the padding, so the window already covers the whole blocks the driver will
    // read.
    BdrvTrackedRequest req;
    tracked_request_begin(&req, bs, offset, bytes, BDRV_TRACKED_READ);
    ret = bdrv_aligned_preadv(child, &req, offset, bytes, (int64_t)align,
                              use_local ? &local.v : yiov, flags);
    tracked_request_end(&req);
    bdrv_dec_in_flight(bs);
    return ret;
}

int coroutine_fn bdrv_co_readv(BdrvChild *child, int64_t sector_num, int nb_sectors,
                               YVORIOVector *yiov)
{
    // The unsigned comparison refuses negative counts as well, since they become very large
    // values.
    if ((unsigned int)nb_sectors > BDRV_REQUEST_MAX_SECTORS) {
        return -EINVAL;
    }
    return bdrv_co_preadv(child, sector_num << BDRV_SECTOR_BITS,
                          (unsigned int)nb_sectors << BDRV_SECTOR_BITS, yiov,
                          (BdrvRequestFlags)0);
}

/* ======================================================================
 * Writes
 * ====================================================================== */

static int coroutine_fn bdrv_aligned_pwritev(BdrvChild *child, BdrvTrackedRequest *req,
                                             int64_t offset, unsigned int bytes, int64_t align,
                                             YVORIOVector *yiov, int flags)
{
    BlockDriverState *bs = child->bs;
    const BlockDriver *drv = bs->drv;

    if (!drv) {
        return -ENOMEDIUM;
    }
    // Refused before anything else happens: the write would have to be recorded in a bitmap that
    // may not change.
    if (bdrv_has_readonly_bitmaps(bs)) {
        return -EPERM;
    }

    yvor_assert(is_power_of_2((uint64_t)align));
    yvor_assert((offset & (align - 1)) == 0);
    yvor_assert((bytes & (align - 1)) == 0);
    yvor_assert(!yiov || bytes == yiov->size);
    yvor_assert((bs->open_flags & BDRV_O_NO_IO) == 0);
    yvor_assert(!(flags & ~BDRV_REQ_MASK));

    int64_t max_transfer = max_transfer_of(bs, INT32_MAX, (uint32_t)align);

    // A request that was marked serialising has waited before reading its old blocks. If it had to
    // wait again here, another write could have run since, and the old bytes about to be written
    // back would undo it; hence the assertion below.
    bool waited = wait_serialising_requests(req);
    yvor_assert(!waited || !req->serialising);
    yvor_assert(req->overlap_offset <= offset);
    yvor_assert(offset + bytes <= req->overlap_offset + (int64_t)req->overlap_bytes);
    yvor_assert(child->perm & BLK_PERM_WRITE);
    // Rounded up because a partly written sector counts as part of the node: 700 bytes at 0 end in
    // sector 2. Going past total_sectors makes the node grow, which needs the resize permission.
    int64_t end_sector = DIV_ROUND_UP(offset + (int64_t)bytes, (int64_t)BDRV_SECTOR_SIZE);
    yvor_assert(end_sector <= bs->total_sectors || (child->perm & BLK_PERM_RESIZE));

    // Runs after the wait and before the first driver call, so a notifier still finds the old
    // contents of the range and no tracked conflicting request in progress.
    int ret = notifier_with_return_list_notify(&bs->before_write_notifiers, req);

    // Turns a write of zeroes into a zero write. The cheap tests come first because the last one
    // reads through all the data, and without a zero operation in the driver the scan would gain
    // nothing. A request already flagged as a zero write may have no vector, so it must not reach
    // the scan.
    if (!ret && bs->detect_zeroes != BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF &&
        !(flags & BDRV_REQ_ZERO_WRITE) && drv->bdrv_co_pwrite_zeroes &&
        yvor_iovec_is_zero(yiov)) {
        flags |= BDRV_REQ_ZERO_WRITE;
        if (bs->detect_zeroes == BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP) {
            flags |= BDRV_REQ_MAY_UNMAP;
        }
    }

    if (ret < 0) {
        /* A before-write notifier refused: nothing is written. */
    } else if (flags & BDRV_REQ_ZERO_WRITE) {
        bdrv_debug_event(bs, BLKDBG_PWRITEV_ZERO);
        ret = bdrv_co_do_pwrite_zeroes(bs, offset, (int)bytes, (BdrvRequestFlags)flags);
    } else if (flags & BDRV_REQ_WRITE_COMPRESSED) {
        ret = bdrv_driver_pwritev_compressed(bs, (uint64_t)offset, bytes, yiov);
    } else if ((int64_t)bytes <= max_transfer) {
        bdrv_debug_event(bs, BLKDBG_PWRITEV);
        ret = bdrv_driver_pwritev(bs, (uint64_t)offset, bytes, yiov, flags);
    } else {
        bdrv_debug_event(bs, BLKDBG_PWRITEV);
        int64_t bytes_remaining = bytes;
        while (bytes_remaining) {
            int64_t num = MIN(bytes_remaining, max_transfer);
            int local_flags = flags;
            yvor_assert(num);
            // With native FUA support the flag stays on all pieces, because each of them has to be
            // made durable by the driver itself.
            if (num < bytes_remaining && (flags & BDRV_REQ_FUA) &&
                !(bs->supported_write_flags & BDRV_REQ_FUA)) {
                /* An emulated FUA flushes once, after the last piece. */
                local_flags &= ~BDRV_REQ_FUA;
            }
            YVORIOVector local;
            yvor_iovec_init(&local, yiov->niov);
            yvor_iovec_concat(&local, yiov, (size_t)(bytes - bytes_remaining), (size_t)num);
            ret = bdrv_driver_pwritev(bs, (uint64_t)(offset + bytes - bytes_remaining),
                                      (uint64_t)num, &local, local_flags);
            yvor_iovec_destroy(&local);
            if (ret < 0) {
                break;
            }
            bytes_remaining -= num;
        }
    }
    bdrv_debug_event(bs, BLKDBG_PWRITEV_DONE);

    // Raised after the driver is done: bdrv_co_flush records the generation it read at its start,
    // so raising it earlier could let a flush count this data as written out when it was not. A
    // failed write raises it too and marks the range dirty, as some of its pieces may have been
    // written.
    yvor_atomic(bs->write_gen).fetch_add(1);
    bdrv_set_dirty(bs, offset, bytes);
    stat64_max(&bs->wr_highest_offset, (uint64_t)offset + bytes);

    if (ret >= 0) {
        // The size grows on success alone; after a failure the new end may never have been
        // written.
        bs->total_sectors = MAX(bs->total_sectors, end_sector);
        ret = 0;
    }
    return ret;
}

// Splits a zero write into at most three parts: a partial head block, whole blocks in the middle,
// and a partial tail block. The ends are read, cleared in part and written back as data, while the
// middle goes down as a true zero write. All parts use the caller's tracked request.
static int coroutine_fn bdrv_co_do_zero_pwritev(BdrvChild *child, int64_t offset,
                                                unsigned int bytes, int flags,
                                                BdrvTrackedRequest *req)
{
    BlockDriverState *bs = child->bs;
    uint64_t align = bs->bl.request_alignment;
    // Example with align 4096, offset 5000 and 10000 bytes: head padding 904, tail padding 1384.
    // The head step clears 3192 bytes, leaving 6808 at 8192; the middle takes 4096; the tail
    // clears the last 2712 at 12288, and 2712 + 1384 is one block.
    unsigned int head_padding_bytes = (unsigned int)(offset & (int64_t)(align - 1));
    unsigned int tail_padding_bytes =
        (unsigned int)((align - ((uint64_t)offset + bytes)) & (align - 1));
    BounceBuffer buf;
    struct iovec iov;
    YVORIOVector local;
    int ret = 0;

    yvor_assert(flags & BDRV_REQ_ZERO_WRITE);
    if (head_padding_bytes || tail_padding_bytes) {
        buf.p = yvor_blockalign(bs, align);
        iov = {buf.p, align};
        yvor_iovec_init_external(&local, &iov, 1);
    }
    if (head_padding_bytes) {
        // The minimum matters when the range ends inside the head block: 1024 bytes at 5120 clear
        // just those bytes, bytes drops to 0 and the later steps are skipped.
        uint64_t zero_bytes = MIN((uint64_t)bytes, align - head_padding_bytes);
        // Must come before the read of the block. Another write to the same block between the read
        // and the write-back would be overwritten with old data.
        mark_request_serialising(req, align);
        wait_serialising_requests(req);
        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_HEAD);
        ret = bdrv_aligned_preadv(child, req, offset & ~(int64_t)(align - 1), (unsigned int)align,
                                  (int64_t)align, &local, 0);
        if (ret < 0) {
            return ret;
        }
        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_HEAD);
        memset((uint8_t *)buf.p + head_padding_bytes, 0, zero_bytes);
        // The zero flag is taken off because this block also holds bytes that must survive. With
        // the flag left on, the whole block would be zeroed.
        ret = bdrv_aligned_pwritev(child, req, offset & ~(int64_t)(align - 1),
                                   (unsigned int)align, (int64_t)align, &local,
                                   flags & ~BDRV_REQ_ZERO_WRITE);
        if (ret < 0) {
            return ret;
        }
        offset += (int64_t)zero_bytes;
        bytes -= (unsigned int)zero_bytes;
    }
    yvor_assert(!bytes || (offset & (int64_t)(align - 1)) == 0);
    if (bytes >= align) {
        uint64_t aligned_bytes = bytes & ~(align - 1);
        // No vector is needed: with the zero flag set, bdrv_aligned_pwritev neither scans nor
        // sends data. This is the one part that can use the driver's own zero operation.
        ret = bdrv_aligned_pwritev(child, req, offset, (unsigned int)aligned_bytes,
                                   (int64_t)align, nullptr, flags);
        if (ret < 0) {
            return ret;
        }
        bytes -= (unsigned int)aligned_bytes;
        offset += (int64_t)aligned_bytes;
    }
    yvor_assert(!bytes || (offset & (int64_t)(align - 1)) == 0);
    if (bytes) {
        // What remains starts on a block boundary and is shorter than a block, so with its padding
        // it must make up exactly one.
        yvor_assert(align == tail_padding_bytes + bytes);
        mark_request_serialising(req, align);
        wait_serialising_requests(req);
        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_TAIL);
        ret = bdrv_aligned_preadv(child, req, offset, (unsigned int)align, (int64_t)align,
                                  &local, 0);
        if (ret < 0) {
            return ret;
        }
        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_TAIL);
        memset(buf.p, 0, bytes);
        ret = bdrv_aligned_pwritev(child, req, offset, (unsigned int)align, (int64_t)align,
                                   &local, flags & ~BDRV_REQ_ZERO_WRITE);
    }
    return ret;
}

// Entry point for writes. It tracks the exact range first, then reads the partial blocks at either
// end and joins their old bytes with the caller's vector, so that one aligned write covers
// everything. Once the request is tracked, all paths leave through the out label, which undoes the
// tracking and the count.
int coroutine_fn bdrv_co_pwritev(BdrvChild *child, int64_t offset, unsigned int bytes,
                                 YVORIOVector *yiov, BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;

    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bs->read_only) {
        return -EPERM;
    }
    yvor_assert(!(bs->open_flags & BDRV_O_INACTIVE));

    int ret = bdrv_check_byte_request(bs, offset, bytes);
    if (ret < 0) {
        return ret;
    }

    bdrv_inc_in_flight(bs);
    BdrvTrackedRequest req;
    tracked_request_begin(&req, bs, offset, bytes, BDRV_TRACKED_WRITE);

    uint64_t align = bs->bl.request_alignment;
    BounceBuffer head_buf, tail_buf;
    LocalIOVector local;
    bool use_local = false;

    // Branches off before the vector is looked at, since a zero write may pass a null one.
    if (flags & BDRV_REQ_ZERO_WRITE) {
        ret = bdrv_co_do_zero_pwritev(child, offset, bytes, flags, &req);
        goto out;
    }

    if (offset & (int64_t)(align - 1)) {
        // From here until the end of the request no other tracked write can change this block;
        // otherwise its bytes next to ours would be lost when the block is written back.
        mark_request_serialising(&req, align);
        wait_serialising_requests(&req);

        head_buf.p = yvor_blockalign(bs, align);
        struct iovec head_iov = {head_buf.p, align};
        YVORIOVector head_yiov;
        yvor_iovec_init_external(&head_yiov, &head_iov, 1);

        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_HEAD);
        ret = bdrv_aligned_preadv(child, &req, offset & ~(int64_t)(align - 1),
                                  (unsigned int)align, (int64_t)align, &head_yiov, 0);
        if (ret < 0) {
            goto out;
        }
        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_HEAD);

        local.init(yiov->niov + 2);
        yvor_iovec_add(&local.v, head_buf.p, (size_t)(offset & (int64_t)(align - 1)));
        yvor_iovec_concat(&local.v, yiov, 0, yiov->size);
        use_local = true;

        bytes += (unsigned int)(offset & (int64_t)(align - 1));
        offset = offset & ~(int64_t)(align - 1);

        /* The write ends inside the head block: its tail is read already. */
        if (bytes < align) {
            // Example with align 4096, offset 5000 and 100 bytes: the head step leaves 1004 bytes
            // at 4096, then the 3092 old bytes after them come from the same buffer. The range is
            // now one full block and the tail step below is skipped.
            yvor_iovec_add(&local.v, (uint8_t *)head_buf.p + bytes, align - bytes);
            bytes = (unsigned int)align;
        }
    }

    if ((offset + bytes) & (int64_t)(align - 1)) {
        mark_request_serialising(&req, align);
        // With a head block already read, the request was serialising before and should find
        // nothing new to wait for; a wait now could mean that the head bytes are out of date.
        bool waited = wait_serialising_requests(&req);
        yvor_assert(!waited || !use_local);

        tail_buf.p = yvor_blockalign(bs, align);
        struct iovec tail_iov = {tail_buf.p, align};
        YVORIOVector tail_yiov;
        yvor_iovec_init_external(&tail_yiov, &tail_iov, 1);

        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_TAIL);
        ret = bdrv_aligned_preadv(child, &req, (offset + bytes) & ~(int64_t)(align - 1),
                                  (unsigned int)align, (int64_t)align, &tail_yiov, 0);
        if (ret < 0) {
            goto out;
        }
        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_TAIL);

        if (!use_local) {
            local.init(yiov->niov + 1);
            yvor_iovec_concat(&local.v, yiov, 0, yiov->size);
            use_local = true;
        }
        // Example with align 4096, offset 8192 and 5000 bytes: the end 13192 lies 904 bytes into
        // its block, so the old bytes from 904 on, 3192 of them, complete it, and the request
        // grows to 8192 bytes.
        uint64_t t = (uint64_t)(offset + bytes) & (align - 1);
        yvor_iovec_add(&local.v, (uint8_t *)tail_buf.p + t, align - t);
        bytes = (unsigned int)YVOR_ALIGN_UP((uint64_t)bytes, align);
    }

    ret = bdrv_aligned_pwritev(child, &req, offset, bytes, (int64_t)align,
                               use_local ? &local.v : yiov, flags);

out:
    tracked_request_end(&req);
    bdrv_dec_in_flight(bs);
    return ret;
}

int coroutine_fn bdrv_co_writev(BdrvChild *child, int64_t sector_num, int nb_sectors,
                                YVORIOVector *yiov)
{
    if ((unsigned int)nb_sectors > BDRV_REQUEST_MAX_SECTORS) {
        return -EINVAL;
    }
    return bdrv_co_pwritev(child, sector_num << BDRV_SECTOR_BITS,
                           (unsigned int)nb_sectors << BDRV_SECTOR_BITS, yiov,
                           (BdrvRequestFlags)0);
}

/* ======================================================================
 * Zero writes
 * ====================================================================== */

int coroutine_fn bdrv_co_do_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int bytes,
                                          BdrvRequestFlags flags)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }

    // Writes zeroes in pieces, each tried with the driver's zero operation and, if that is not
    // supported, as an ordinary write from a zeroed buffer. Flushes for an emulated FUA are put
    // off to a single one at the end.
    int max_write_zeroes = bs->bl.max_pwrite_zeroes ? bs->bl.max_pwrite_zeroes : INT32_MAX;
    int alignment = (int)MAX(bs->bl.pwrite_zeroes_alignment, bs->bl.request_alignment);
    // Limits the fall-back writes, and also the head pieces, which may end up as such writes.
    int max_transfer = (int)min_non_zero(bs->bl.max_transfer, MAX_BOUNCE_BUFFER);
    yvor_assert(alignment % (int)bs->bl.request_alignment == 0);
    // Example with an alignment of 65536, offset 70000 and 200000 bytes: head 4464 and tail 7856.
    // The pieces are 61072 up to the boundary, 131072 fully aligned, then 7856, provided the
    // limits are large enough.
    int head = (int)(offset % alignment);
    int tail = (int)((offset + bytes) % alignment);
    max_write_zeroes = YVOR_ALIGN_DOWN(max_write_zeroes, alignment);
    yvor_assert(max_write_zeroes >= (int)bs->bl.request_alignment);

    BounceBuffer buf;
    size_t buf_size = 0;
    bool need_flush = false;
    int ret = 0;

    while (bytes > 0 && !ret) {
        int num = bytes;
        if (head) {
            num = MIN(MIN(bytes, max_transfer), alignment - head);
            // A head longer than max_transfer takes several pieces. Adding each one brings head to
            // 0 exactly at the boundary, and the aligned part begins.
            head = (head + num) % alignment;
            yvor_assert(num < max_write_zeroes);
        } else if (tail && num > alignment) {
            // Cuts the odd end off so that the large piece ends on a boundary. A remainder no
            // longer than one alignment unit is sent as it is.
            num -= tail;
        }
        if (num > max_write_zeroes) {
            num = max_write_zeroes;
        }

        ret = -ENOTSUP;
        if (drv->bdrv_co_pwrite_zeroes) {
            ret = drv->bdrv_co_pwrite_zeroes(bs, offset, num,
                                             flags & (BdrvRequestFlags)bs->supported_zero_flags);
            // The driver accepted the piece but was not given FUA, so its durability is left to
            // the flush after the loop.
            if (ret != -ENOTSUP && (flags & BDRV_REQ_FUA) &&
                !(bs->supported_zero_flags & BDRV_REQ_FUA)) {
                need_flush = true;
            }
        } else {
            yvor_assert(!bs->supported_zero_flags);
        }

        if (ret == -ENOTSUP) {
            int write_flags = flags & ~BDRV_REQ_ZERO_WRITE;
            // The flag is removed from the individual writes, as bdrv_driver_pwritev would
            // otherwise flush after each one.
            if ((flags & BDRV_REQ_FUA) && !(bs->supported_write_flags & BDRV_REQ_FUA)) {
                write_flags &= ~BDRV_REQ_FUA;
                need_flush = true;
            }
            // Shortens the piece, and the advance at the end of the loop uses the shortened
            // length. The rest comes round again and is offered to the zero operation first.
            num = MIN(num, max_transfer);
            if (!buf.p) {
                buf.p = yvor_try_blockalign0(bs, (size_t)num);
                if (!buf.p) {
                    ret = -ENOMEM;
                    need_flush = false;
                    break;
                }
                buf_size = (size_t)num;
            }
            struct iovec iov = {buf.p, (size_t)num};
            YVORIOVector yiov;
            yvor_iovec_init_external(&yiov, &iov, 1);
            ret = bdrv_driver_pwritev(bs, (uint64_t)offset, (uint64_t)num, &yiov, write_flags);

            /* Keep a buffer of max_transfer bytes for the next pieces; a
             * smaller one (a head piece) is not reused. */
            if (buf_size < (size_t)max_transfer) {
                yvor_vfree(buf.p);
                buf.p = nullptr;
                buf_size = 0;
            }
        }
        offset += num;
        bytes -= num;
    }

    // Skipped after an error, which is reported instead: the request as a whole has failed
    // already.
    if (ret == 0 && need_flush) {
        ret = bdrv_co_flush(bs);
    }
    return ret;
}

int coroutine_fn bdrv_co_pwrite_zeroes(BdrvChild *child, int64_t offset, int bytes,
                                       BdrvRequestFlags flags)
{
    // Unmapping on a zero write is a permission, not a demand, so it is dropped when the node was
    // not opened for discards.
    if (!(child->bs->open_flags & BDRV_O_DISCARD_UNMAP)) {
        flags &= ~BDRV_REQ_MAY_UNMAP;
    }
    // Tested before the cast to unsigned, which would hide the sign.
    if (bytes < 0) {
        return -EIO;
    }
    return bdrv_co_pwritev(child, offset, (unsigned int)bytes, nullptr,
                           flags | BDRV_REQ_ZERO_WRITE);
}

/* ======================================================================
 * Discard
 * ====================================================================== */

int coroutine_fn bdrv_co_pdiscard(BlockDriverState *bs, int64_t offset, int bytes)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bdrv_has_readonly_bitmaps(bs)) {
        return -EPERM;
    }
    // The cast makes a negative count look like one of 2 GiB or more, and it is the size limit
    // that judges it.
    int ret = bdrv_check_byte_request(bs, offset, (size_t)(unsigned int)bytes);
    if (ret < 0) {
        return ret;
    }
    if (bs->read_only) {
        return -EPERM;
    }
    yvor_assert(!(bs->open_flags & BDRV_O_INACTIVE));

    // A discard is a hint, so ignoring it counts as success. Nothing is tracked, marked dirty or
    // counted as a write on this path or the next.
    if (!(bs->open_flags & BDRV_O_DISCARD_UNMAP)) {
        return 0;
    }
    if (!bs->drv->bdrv_co_pdiscard && !bs->drv->bdrv_aio_pdiscard) {
        return 0;
    }

    int align = (int)MAX(bs->bl.pdiscard_alignment, bs->bl.request_alignment);
    int ralign = (int)bs->bl.request_alignment;
    yvor_assert(align % ralign == 0);
    int head = (int)(offset % align);
    int tail = (int)((offset + bytes) % align);

    bdrv_inc_in_flight(bs);
    BdrvTrackedRequest req;
    tracked_request_begin(&req, bs, offset, (unsigned int)bytes, BDRV_TRACKED_DISCARD);

    ret = notifier_with_return_list_notify(&bs->before_write_notifiers, &req);
    if (ret < 0) {
        goto out;
    }
    {
        // Rounded to the discard alignment so that cutting a long request into pieces keeps the
        // following ones aligned.
        int max_pdiscard = YVOR_ALIGN_DOWN(bs->bl.max_pdiscard ? bs->bl.max_pdiscard : INT32_MAX,
                                           align);
        yvor_assert(max_pdiscard >= ralign);

        while (bytes > 0) {
            int num = bytes;
            if (head) {
                num = MIN(bytes, align - head);
                // Splits off the part below the request alignment first. With align 65536, request
                // alignment 512, offset 1000 and a long range, the first piece is 64536 % 512 = 24
                // bytes up to 1024, and the next is 64512 bytes up to the boundary.
                if (num % ralign) {
                    num %= ralign;
                }
                head = (head + num) % align;
                yvor_assert(num < max_pdiscard);
            } else if (tail) {
                // A long range loses its unaligned end, which follows as a piece of its own. A
                // short one is split once more if it ends inside a request unit: 1000 bytes with a
                // request alignment of 512 become 512 and then 488.
                if (num > align) {
                    num -= tail;
                } else if (tail % ralign && tail > ralign) {
                    tail %= ralign;
                    num -= tail;
                }
            }
            if (num > max_pdiscard) {
                num = max_pdiscard;
            }
            // Tested on each turn, because the previous driver call may have yielded and the node
            // may have lost its driver meanwhile.
            if (!bs->drv) {
                ret = -ENOMEDIUM;
                goto out;
            }
            if (bs->drv->bdrv_co_pdiscard) {
                ret = bs->drv->bdrv_co_pdiscard(bs, offset, num);
            } else {
                CoroutineIOCompletion co = {yvor_coroutine_self(), 0};
                BlockAIOCB *acb = bs->drv->bdrv_aio_pdiscard(bs, offset, num,
                                                             bdrv_co_io_em_complete, &co);
                if (!acb) {
                    ret = -EIO;
                    goto out;
                }
                ret = bdrv_co_io_em_wait(&co);
            }
            // A piece the driver cannot discard is passed over and the rest is still tried, since
            // the caller loses nothing but the hint. Any other error ends the request.
            if (ret && ret != -ENOTSUP) {
                goto out;
            }
            offset += num;
            bytes -= num;
        }
        ret = 0;
    }
out:
    // Done on failure too, as earlier pieces may already have been discarded. The range comes from
    // req because the local offset and byte count have moved on in the loop.
    yvor_atomic(bs->write_gen).fetch_add(1);
    bdrv_set_dirty(bs, req.offset, req.bytes);
    tracked_request_end(&req);
    bdrv_dec_in_flight(bs);
    return ret;
}

/* ======================================================================
 * Flush
 * ====================================================================== */

int coroutine_fn bdrv_co_flush(BlockDriverState *bs)
{
    // Writes a node's data out in steps: the driver's cache to the host, the host's to the disk,
    // then the file child. Flushes of one node run one at a time, and write_gen against
    // flushed_gen tells whether the disk step has anything to do.
    int ret = 0;
    unsigned int current_gen;

    bdrv_inc_in_flight(bs);
    if (!bdrv_is_inserted(bs) || bdrv_is_read_only(bs) || bdrv_is_sg(bs)) {
        goto early_exit;
    }

    yvor_co_mutex_lock(&bs->reqs_lock);
    // Read before waiting for earlier flushes: this flush answers for writes that had finished
    // when it started. A later write raises the generation and will need a flush of its own.
    current_gen = yvor_atomic(bs->write_gen).load();
    // A loop, because another flush may have claimed the slot between the wake-up and this
    // coroutine taking the lock again.
    while (bs->active_flush_req) {
        yvor_co_queue_wait(&bs->flush_queue, &bs->reqs_lock);
    }
    bs->active_flush_req = true;
    yvor_co_mutex_unlock(&bs->reqs_lock);

    // Such a driver takes charge of the whole flush, so the steps below, the file child included,
    // are left out.
    if (bs->drv->bdrv_co_flush) {
        ret = bs->drv->bdrv_co_flush(bs);
        goto out;
    }

    if (bs->file) {
        bdrv_debug_event(bs->file->bs, BLKDBG_FLUSH_TO_OS);
    }
    if (bs->drv->bdrv_co_flush_to_os) {
        ret = bs->drv->bdrv_co_flush_to_os(bs);
        if (ret < 0) {
            goto out;
        }
    }

    // The disk step is skipped when the node was opened to ignore flushes or when nothing was
    // written since the last successful flush. The host step above has run in either case.
    if (!(bs->open_flags & BDRV_O_CACHE_NO_FLUSH) && current_gen != bs->flushed_gen) {
        if (bs->file) {
            bdrv_debug_event(bs->file->bs, BLKDBG_FLUSH_TO_DISK);
        }
        // The step before may have yielded, so the driver is looked up afresh.
        if (!bs->drv) {
            ret = -ENOMEDIUM;
            goto out;
        }
        if (bs->drv->bdrv_co_flush_to_disk) {
            ret = bs->drv->bdrv_co_flush_to_disk(bs);
        } else if (bs->drv->bdrv_aio_flush) {
            CoroutineIOCompletion co = {yvor_coroutine_self(), 0};
            BlockAIOCB *acb = bs->drv->bdrv_aio_flush(bs, bdrv_co_io_em_complete, &co);
            if (!acb) {
                ret = -EIO;
            } else {
                ret = bdrv_co_io_em_wait(&co);
            }
        } else {
            /* A driver that cannot flush is taken as stable. */
            ret = 0;
        }
        if (ret < 0) {
            goto out;
        }
    }

    // Runs even when the disk step was skipped. The child keeps its own generations and decides
    // for itself whether it has work.
    ret = bs->file ? bdrv_co_flush(bs->file->bs) : 0;

out:
    // Recorded on success alone, so after a failure the next flush tries the disk step again.
    if (ret == 0) {
        bs->flushed_gen = current_gen;
    }
    yvor_co_mutex_lock(&bs->reqs_lock);
    bs->active_flush_req = false;
    // One waiter is enough: it takes the slot and wakes the next when it finishes.
    yvor_co_queue_next(&bs->flush_queue);
    yvor_co_mutex_unlock(&bs->reqs_lock);

early_exit:
    /* Every exit lowers the count it raised, the early one too. */
    bdrv_dec_in_flight(bs);
    return ret;
}

/* ======================================================================
 * Control requests and machine state
 * ====================================================================== */

int coroutine_fn bdrv_co_ioctl(BlockDriverState *bs, int req, void *buf)
{
    const BlockDriver *drv = bs->drv;
    int ret = -ENOTSUP;

    bdrv_inc_in_flight(bs);
    // Tested with the count already raised, so this exit goes through the label that lowers it.
    if (!drv || (!drv->bdrv_aio_ioctl && !drv->bdrv_co_ioctl)) {
        goto out;
    }
    if (drv->bdrv_co_ioctl) {
        ret = drv->bdrv_co_ioctl(bs, req, buf);
    } else {
        CoroutineIOCompletion co = {yvor_coroutine_self(), 0};
        BlockAIOCB *acb = drv->bdrv_aio_ioctl(bs, req, buf, bdrv_co_io_em_complete, &co);
        if (!acb) {
            ret = -ENOTSUP;
            goto out;
        }
        ret = bdrv_co_io_em_wait(&co);
    }
out:
    bdrv_dec_in_flight(bs);
    return ret;
}

// Looks for a driver with machine-state operations, starting at this node and going down through
// file children. Each level counts itself in flight during the call, and a chain that ends without
// such a driver gives -ENOTSUP.
static int coroutine_fn bdrv_co_rw_vmstate(BlockDriverState *bs, YVORIOVector *yiov, int64_t pos,
                                           bool is_read)
{
    const BlockDriver *drv = bs->drv;
    int ret = -ENOTSUP;

    bdrv_inc_in_flight(bs);
    if (!drv) {
        ret = -ENOMEDIUM;
    } else if (drv->bdrv_load_vmstate) {
        ret = is_read ? drv->bdrv_load_vmstate(bs, yiov, pos)
                      : drv->bdrv_save_vmstate(bs, yiov, pos);
    } else if (bs->file) {
        ret = bdrv_co_rw_vmstate(bs->file->bs, yiov, pos, is_read);
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

/* ======================================================================
 * Synchronous wrappers
 * ====================================================================== */

/*
 * Runs entry(opaque) for node bs: directly inside a coroutine, otherwise in
 * a new coroutine entered in the node's context, then polls until *slot no
 * longer holds marker.
 */
static void bdrv_run_co(BlockDriverState *bs, CoroutineEntry *entry, void *opaque,
                        const int *slot, int marker)
{
    // A coroutine can simply wait inside the call by yielding. Polling from within one would block
    // the loop that has to complete its I/O.
    if (yvor_in_coroutine()) {
        entry(opaque);
    } else {
        Coroutine *co = yvor_coroutine_create(entry, opaque);
        bdrv_coroutine_enter(bs, co);
        // opaque usually points into the caller's stack, so this function must not return before
        // the entry has filled in its result. If the coroutine finished during the enter above,
        // the condition is false at once.
        BDRV_POLL_WHILE(bs, std::atomic_ref<const int>(*slot).load() == marker);
    }
}

// Arguments and result of one synchronous read or write, carried through the single pointer a
// coroutine entry accepts.
typedef struct RwCo {
    BdrvChild *child;
    int64_t offset;
    YVORIOVector *yiov;
    bool is_write;
    int ret;
    BdrvRequestFlags flags;
} RwCo;

static void coroutine_fn bdrv_rw_co_entry(void *opaque)
{
    RwCo *rwco = (RwCo *)opaque;
    int ret;
    if (!rwco->is_write) {
        ret = bdrv_co_preadv(rwco->child, rwco->offset, (unsigned int)rwco->yiov->size,
                             rwco->yiov, rwco->flags);
    } else {
        ret = bdrv_co_pwritev(rwco->child, rwco->offset, (unsigned int)rwco->yiov->size,
                              rwco->yiov, rwco->flags);
    }
    std::atomic_ref<int>(rwco->ret).store(ret);
    bdrv_wakeup(rwco->child->bs);
}

static int bdrv_prwv_co(BdrvChild *child, int64_t offset, YVORIOVector *yiov, bool is_write,
                        BdrvRequestFlags flags)
{
    // The pending marker must be a value that no request returns; if one did, the poll would never
    // end.
    RwCo rwco = {child, offset, yiov, is_write, RESULT_PENDING, flags};
    /* A vector that cannot be one request is refused before it is cut. */
    if (yiov->size > (size_t)BDRV_REQUEST_MAX_BYTES) {
        return -EIO;
    }
    bdrv_run_co(child->bs, bdrv_rw_co_entry, &rwco, &rwco.ret, RESULT_PENDING);
    return rwco.ret;
}

int bdrv_preadv(BdrvChild *child, int64_t offset, YVORIOVector *yiov)
{
    int ret = bdrv_prwv_co(child, offset, yiov, false, (BdrvRequestFlags)0);
    // The size fits an int here, because bdrv_prwv_co refused anything above the request limit.
    // Success is the byte count, unlike the coroutine form, which gives 0.
    return ret < 0 ? ret : (int)yiov->size;
}

int bdrv_pwritev(BdrvChild *child, int64_t offset, YVORIOVector *yiov)
{
    int ret = bdrv_prwv_co(child, offset, yiov, true, (BdrvRequestFlags)0);
    return ret < 0 ? ret : (int)yiov->size;
}

int bdrv_pread(BdrvChild *child, int64_t offset, void *buf, int bytes)
{
    // Checked before the cast to size_t, where a negative count would become an enormous length.
    if (bytes < 0) {
        return -EINVAL;
    }
    struct iovec iov = {buf, (size_t)bytes};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);
    return bdrv_preadv(child, offset, &yiov);
}

int bdrv_pwrite(BdrvChild *child, int64_t offset, const void *buf, int bytes)
{
    if (bytes < 0) {
        return -EINVAL;
    }
    struct iovec iov = {(void *)buf, (size_t)bytes};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);
    return bdrv_pwritev(child, offset, &yiov);
}

// For data that must be on stable storage before the caller goes on. It returns 0 on success, not
// the byte count of bdrv_pwrite, and an error may mean that the data was written but the flush
// failed.
int bdrv_pwrite_sync(BdrvChild *child, int64_t offset, const void *buf, int count)
{
    int ret = bdrv_pwrite(child, offset, buf, count);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_flush(child->bs);
    return ret < 0 ? ret : 0;
}

static int bdrv_rw_sectors(BdrvChild *child, int64_t sector_num, uint8_t *buf, int nb_sectors,
                           bool is_write)
{
    if ((unsigned int)nb_sectors > BDRV_REQUEST_MAX_SECTORS) {
        return -EINVAL;
    }
    // The upper bound keeps the shift to a byte offset within int64. The end of the range is
    // checked later, in bdrv_check_byte_request.
    if (sector_num < 0 || sector_num > (INT64_MAX >> BDRV_SECTOR_BITS)) {
        return -EIO;
    }
    struct iovec iov = {buf, (size_t)nb_sectors * BDRV_SECTOR_SIZE};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);
    return bdrv_prwv_co(child, sector_num << BDRV_SECTOR_BITS, &yiov, is_write,
                        (BdrvRequestFlags)0);
}

int bdrv_read(BdrvChild *child, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    return bdrv_rw_sectors(child, sector_num, buf, nb_sectors, false);
}

int bdrv_write(BdrvChild *child, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    return bdrv_rw_sectors(child, sector_num, (uint8_t *)buf, nb_sectors, true);
}

int bdrv_pwrite_zeroes(BdrvChild *child, int64_t offset, int bytes, BdrvRequestFlags flags)
{
    if (bytes < 0) {
        return -EINVAL;
    }
    // The vector has no memory behind it; it just carries the byte count through bdrv_prwv_co. The
    // zero flag keeps the write path from reading it.
    struct iovec iov = {nullptr, (size_t)bytes};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);
    return bdrv_prwv_co(child, offset, &yiov, true, flags | BDRV_REQ_ZERO_WRITE);
}

// Zeroes a whole node, asking for the status of each range first so that parts which read as zero
// already are not written. It stops at the first error; the parts before it stay zeroed.
int bdrv_make_zero(BdrvChild *child, BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    int64_t target_size = bdrv_getlength(bs);
    if (target_size < 0) {
        return (int)target_size;
    }
    for (int64_t offset = 0;;) {
        // Capped so that the length fits the int of bdrv_pwrite_zeroes. The status query may
        // answer for fewer bytes, and the loop then advances by num alone.
        int64_t bytes = MIN(target_size - offset, BDRV_REQUEST_MAX_BYTES);
        if (bytes <= 0) {
            return 0;
        }
        int64_t num;
        int ret = bdrv_block_status(bs, offset, bytes, &num, nullptr, nullptr);
        if (ret < 0) {
            error_report("error getting block status at offset %lld: %s", (long long)offset,
                         strerror(-ret));
            return ret;
        }
        if (ret & BDRV_BLOCK_READS_ZERO) {
            offset += num;
            continue;
        }
        ret = bdrv_pwrite_zeroes(child, offset, (int)num, flags);
        if (ret < 0) {
            error_report("error writing zeroes at offset %lld: %s", (long long)offset,
                         strerror(-ret));
            return ret;
        }
        offset += num;
    }
}

typedef struct FlushCo {
    BlockDriverState *bs;
    int ret;
} FlushCo;

static void coroutine_fn bdrv_flush_co_entry(void *opaque)
{
    FlushCo *rwco = (FlushCo *)opaque;
    std::atomic_ref<int>(rwco->ret).store(bdrv_co_flush(rwco->bs));
    bdrv_wakeup(rwco->bs);
}

int bdrv_flush(BlockDriverState *bs)
{
    FlushCo flush_co = {bs, RESULT_PENDING};
    bdrv_run_co(bs, bdrv_flush_co_entry, &flush_co, &flush_co.ret, RESULT_PENDING);
    return flush_co.ret;
}

// Goes on after a failure so that the other nodes still get their data out, and returns the first
// error met.
int bdrv_flush_all(void)
{
    int result = 0;
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs;
         bs = bdrv_next_all_states(bs)) {
        AioContext *aio_context = bdrv_get_aio_context(bs);
        // The node may belong to a context that another thread runs, so that context is held
        // around the synchronous flush.
        aio_context_acquire(aio_context);
        int ret = bdrv_flush(bs);
        if (ret < 0 && !result) {
            result = ret;
        }
        aio_context_release(aio_context);
    }
    return result;
}

typedef struct DiscardCo {
    BlockDriverState *bs;
    int64_t offset;
    int bytes;
    int ret;
} DiscardCo;

static void coroutine_fn bdrv_pdiscard_co_entry(void *opaque)
{
    DiscardCo *rwco = (DiscardCo *)opaque;
    std::atomic_ref<int>(rwco->ret).store(bdrv_co_pdiscard(rwco->bs, rwco->offset, rwco->bytes));
    bdrv_wakeup(rwco->bs);
}

int bdrv_pdiscard(BlockDriverState *bs, int64_t offset, int bytes)
{
    DiscardCo rwco = {bs, offset, bytes, RESULT_PENDING};
    bdrv_run_co(bs, bdrv_pdiscard_co_entry, &rwco, &rwco.ret, RESULT_PENDING);
    return rwco.ret;
}

typedef struct BdrvVmstateCo {
    BlockDriverState *bs;
    YVORIOVector *yiov;
    int64_t pos;
    bool is_read;
    int ret;
} BdrvVmstateCo;

static void coroutine_fn bdrv_co_rw_vmstate_entry(void *opaque)
{
    BdrvVmstateCo *co = (BdrvVmstateCo *)opaque;
    std::atomic_ref<int>(co->ret).store(bdrv_co_rw_vmstate(co->bs, co->yiov, co->pos, co->is_read));
    bdrv_wakeup(co->bs);
}

static int bdrv_rw_vmstate(BlockDriverState *bs, YVORIOVector *yiov, int64_t pos, bool is_read)
{
    // Uses -EINPROGRESS as the marker the poll waits to see replaced, so no vmstate operation may
    // return that value.
    BdrvVmstateCo data = {bs, yiov, pos, is_read, -EINPROGRESS};
    bdrv_run_co(bs, bdrv_co_rw_vmstate_entry, &data, &data.ret, -EINPROGRESS);
    return data.ret;
}

int bdrv_save_vmstate(BlockDriverState *bs, const uint8_t *buf, int64_t pos, int size)
{
    struct iovec iov = {(void *)buf, (size_t)size};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);
    int ret = bdrv_writev_vmstate(bs, &yiov, pos);
    // The byte count is returned on success, whatever non-negative value the lower layer gave.
    return ret < 0 ? ret : size;
}

int bdrv_writev_vmstate(BlockDriverState *bs, YVORIOVector *yiov, int64_t pos)
{
    return bdrv_rw_vmstate(bs, yiov, pos, false);
}

int bdrv_load_vmstate(BlockDriverState *bs, uint8_t *buf, int64_t pos, int size)
{
    struct iovec iov = {buf, (size_t)size};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);
    int ret = bdrv_readv_vmstate(bs, &yiov, pos);
    return ret < 0 ? ret : size;
}

int bdrv_readv_vmstate(BlockDriverState *bs, YVORIOVector *yiov, int64_t pos)
{
    return bdrv_rw_vmstate(bs, yiov, pos, true);
}

/* ======================================================================
 * Cancellation, plugging, buffers
 * ====================================================================== */

void bdrv_aio_cancel_async(BlockAIOCB *acb)
{
    // The hook is optional. A request without it cannot be cut short and runs to its normal end.
    if (acb->aiocb_info->cancel_async) {
        acb->aiocb_info->cancel_async(acb);
    }
}

// Asks for cancellation and then waits until the request has really ended, polling the context it
// runs in. The request may still complete normally if the cancel came too late.
void bdrv_aio_cancel(BlockAIOCB *acb)
{
    // The extra reference keeps acb valid through its own completion, which drops the request's
    // reference. The loop ends when this one is the last left.
    yvor_aio_ref(acb);
    bdrv_aio_cancel_async(acb);
    while (acb->refcnt > 1) {
        if (acb->aiocb_info->get_aio_context) {
            aio_poll(acb->aiocb_info->get_aio_context(acb), true);
        } else if (acb->bs) {
            yvor_assert(bdrv_get_aio_context(acb->bs) == yvor_get_aio_context());
            aio_poll(bdrv_get_aio_context(acb->bs), true);
        } else {
            // Without a context to poll, the request could never make progress and the loop would
            // not end.
            abort();
        }
    }
    yvor_aio_unref(acb);
}

// Plugs nest: the driver is told about the first one alone, and the matching last unplug releases
// it. Children are plugged before the node, so requests it passes down find them plugged already.
void bdrv_io_plug(BlockDriverState *bs)
{
    for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
        bdrv_io_plug(c->bs);
    }
    if (yvor_atomic(bs->io_plugged).fetch_add(1) == 0) {
        if (bs->drv && bs->drv->bdrv_io_plug) {
            bs->drv->bdrv_io_plug(bs);
        }
    }
}

void bdrv_io_unplug(BlockDriverState *bs)
{
    yvor_assert(bs->io_plugged);
    // Reverse order of the plug: the node's driver is released while the children are still
    // plugged, so what it submits now can still be batched below.
    if (yvor_atomic(bs->io_plugged).fetch_sub(1) == 1) {
        if (bs->drv && bs->drv->bdrv_io_unplug) {
            bs->drv->bdrv_io_unplug(bs);
        }
    }
    for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
        bdrv_io_unplug(c->bs);
    }
}

// Tells each driver in the tree below bs about a host buffer. A node reached by two paths is told
// twice; bdrv_unregister_buf walks the same way, so the calls match as long as the tree is
// unchanged.
void bdrv_register_buf(BlockDriverState *bs, void *host, size_t size)
{
    if (bs->drv && bs->drv->bdrv_register_buf) {
        bs->drv->bdrv_register_buf(bs, host, size);
    }
    for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
        bdrv_register_buf(c->bs, host, size);
    }
}

void bdrv_unregister_buf(BlockDriverState *bs, void *host)
{
    if (bs->drv && bs->drv->bdrv_unregister_buf) {
        bs->drv->bdrv_unregister_buf(bs, host);
    }
    for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
        bdrv_unregister_buf(c->bs, host);
    }
}

/* ======================================================================
 * Drain
 * ====================================================================== */

typedef struct BdrvCoDrainData {
    // The coroutine to wake when a drain was handed to a bottom half. It stays null when
    // bdrv_drain_invoke uses the record, as that caller polls done instead.
    Coroutine *co;
    BlockDriverState *bs;
    bool done;
    bool begin;
    bool recursive;
    // The link through which the drain came down. It is passed on so that this parent is not
    // called back.
    BdrvChild *parent;
} BdrvCoDrainData;

// Asks each parent to stop sending requests. The link to ignore is the one the drain came through:
// that parent is being drained already, and calling it would send the drain back up.
void bdrv_parent_drained_begin(BlockDriverState *bs, BdrvChild *ignore)
{
    for (BdrvChild *c = bs->parents.first, *next; c; c = next) {
        // Read before the callback, which may take c off the list.
        next = bs->parents.next(c);
        if (c == ignore) {
            continue;
        }
        if (c->role->drained_begin) {
            c->role->drained_begin(c);
        }
    }
}

void bdrv_parent_drained_end(BlockDriverState *bs, BdrvChild *ignore)
{
    for (BdrvChild *c = bs->parents.first, *next; c; c = next) {
        next = bs->parents.next(c);
        if (c == ignore) {
            continue;
        }
        if (c->role->drained_end) {
            c->role->drained_end(c);
        }
    }
}

static void coroutine_fn bdrv_drain_invoke_entry(void *opaque)
{
    BdrvCoDrainData *data = (BdrvCoDrainData *)opaque;
    // Copied out first: once done is set, the poller may return and its stack record is gone, so
    // the wake-up must not read data.
    BlockDriverState *bs = data->bs;
    if (data->begin) {
        bs->drv->bdrv_co_drain_begin(bs);
    } else {
        bs->drv->bdrv_co_drain_end(bs);
    }
    std::atomic_ref<bool>(data->done).store(true);
    bdrv_wakeup(bs);
}

static void bdrv_drain_invoke(BlockDriverState *bs, bool begin, bool recursive)
{
    if (!bs->drv || (begin && !bs->drv->bdrv_co_drain_begin) ||
        (!begin && !bs->drv->bdrv_co_drain_end)) {
        return;
    }
    // The record is on this stack, and the poll below keeps the function here until the coroutine
    // has finished with it.
    BdrvCoDrainData data = {nullptr, bs, false, begin, false, nullptr};
    Coroutine *co = yvor_coroutine_create(bdrv_drain_invoke_entry, &data);
    bdrv_coroutine_enter(bs, co);
    BDRV_POLL_WHILE(bs, !std::atomic_ref<bool>(data.done).load());

    if (recursive) {
        for (BdrvChild *c = bs->children.first, *next; c; c = next) {
            next = bs->children.next(c);
            bdrv_drain_invoke(c->bs, begin, true);
        }
    }
}

static bool bdrv_drain_recurse(BlockDriverState *bs)
{
    // The node's own requests are waited for first, because until they end they can still send new
    // ones to the children. The result says whether any poll had to wait, which
    // bdrv_drain_all_begin uses to decide on another pass.
    bool waited = BDRV_POLL_WHILE(bs, yvor_atomic(bs->in_flight).load() > 0);

    for (BdrvChild *c = bs->children.first, *next; c; c = next) {
        next = bs->children.next(c);
        BlockDriverState *child_bs = c->bs;
        // References are taken in the home thread alone, where dropping the last one may also
        // delete the node.
        bool in_main = in_aio_context_home_thread(yvor_get_aio_context());
        yvor_assert(child_bs->refcnt > 0);
        if (in_main) {
            /* The polls may drop the last other reference to the child. */
            bdrv_ref(child_bs);
        }
        waited |= bdrv_drain_recurse(child_bs);
        if (in_main) {
            bdrv_unref(child_bs);
        }
    }
    return waited;
}

static void bdrv_do_drained_begin(BlockDriverState *bs, bool recursive, BdrvChild *parent);
static void bdrv_do_drained_end(BlockDriverState *bs, bool recursive, BdrvChild *parent);

static void bdrv_co_drain_bh_cb(void *opaque)
{
    BdrvCoDrainData *data = (BdrvCoDrainData *)opaque;
    Coroutine *co = data->co;
    BlockDriverState *bs = data->bs;

    // Lowered first, or the drain below would wait for the very count that bdrv_co_yield_to_drain
    // raised and never end.
    bdrv_dec_in_flight(bs);
    if (data->begin) {
        bdrv_do_drained_begin(bs, data->recursive, data->parent);
    } else {
        bdrv_do_drained_end(bs, data->recursive, data->parent);
    }
    // Set before the wake, since the coroutine asserts it on resuming and its record may be gone
    // after that.
    data->done = true;
    aio_co_wake(co);
}

/* Drains never run in a coroutine: hand the work to a bottom half of the
 * node's context and wait for it there. */
static void coroutine_fn bdrv_co_yield_to_drain(BlockDriverState *bs, bool begin,
                                                bool recursive, BdrvChild *parent)
{
    BdrvCoDrainData data = {yvor_coroutine_self(), bs, false, begin, recursive, parent};
    /* Counted in flight, so that the node cannot go away meanwhile; the
     * bottom half lowers it before it drains. */
    bdrv_inc_in_flight(bs);
    aio_bh_schedule_oneshot(bdrv_get_aio_context(bs), bdrv_co_drain_bh_cb, &data);
    yvor_coroutine_yield();
    yvor_assert(data.done);
}

static void bdrv_do_drained_begin(BlockDriverState *bs, bool recursive, BdrvChild *parent)
{
    // Polling needs the loop free to run other coroutines, so a caller in a coroutine is sent
    // through a bottom half, which calls this function again from outside.
    if (yvor_in_coroutine()) {
        bdrv_co_yield_to_drain(bs, true, recursive, parent);
        return;
    }
    // Nested drains just raise the count. External events are shut off by the first one and come
    // back with the last end.
    if (yvor_atomic(bs->quiesce_counter).fetch_add(1) == 0) {
        aio_disable_external(bdrv_get_aio_context(bs));
    }
    // The order matters: parents stop submitting, then the driver stops starting work of its own,
    // and then the wait for requests in flight can come to an end. Waiting first might never
    // finish.
    bdrv_parent_drained_begin(bs, parent);
    bdrv_drain_invoke(bs, true, false);
    bdrv_drain_recurse(bs);

    if (recursive) {
        // Remembers how many subtree drains are open here, so that a child attached later can be
        // brought to the same depth by bdrv_apply_subtree_drain.
        bs->recursive_quiesce_counter++;
        for (BdrvChild *c = bs->children.first, *next; c; c = next) {
            next = bs->children.next(c);
            // Each child gets its own count raised and is told to skip the link c when it notifies
            // its parents.
            bdrv_do_drained_begin(c->bs, true, c);
        }
    }
}

static void bdrv_do_drained_end(BlockDriverState *bs, bool recursive, BdrvChild *parent)
{
    if (yvor_in_coroutine()) {
        bdrv_co_yield_to_drain(bs, false, recursive, parent);
        return;
    }
    // An end without a begin would make the count negative and leave external events in the wrong
    // state.
    yvor_assert(bs->quiesce_counter > 0);
    int old_quiesce_counter = yvor_atomic(bs->quiesce_counter).fetch_sub(1);

    // The driver resumes before the parents do, so that requests from above meet a node that is
    // ready for them.
    bdrv_drain_invoke(bs, false, false);
    bdrv_parent_drained_end(bs, parent);
    if (old_quiesce_counter == 1) {
        /* aio_enable_external checks the count and notifies at 0. */
        aio_enable_external(bdrv_get_aio_context(bs));
    }

    if (recursive) {
        bs->recursive_quiesce_counter--;
        for (BdrvChild *c = bs->children.first, *next; c; c = next) {
            next = bs->children.next(c);
            bdrv_do_drained_end(c->bs, true, c);
        }
    }
}

void bdrv_drained_begin(BlockDriverState *bs)
{
    bdrv_do_drained_begin(bs, false, nullptr);
}

void bdrv_subtree_drained_begin(BlockDriverState *bs)
{
    bdrv_do_drained_begin(bs, true, nullptr);
}

void bdrv_drained_end(BlockDriverState *bs)
{
    bdrv_do_drained_end(bs, false, nullptr);
}

void bdrv_subtree_drained_end(BlockDriverState *bs)
{
    bdrv_do_drained_end(bs, true, nullptr);
}

// For a child attached under a parent in a subtree drain. It opens as many drains on the child as
// the parent has: with a counter of 2 the child is drained twice, and the two ends that will come
// down from the parent then balance.
void bdrv_apply_subtree_drain(BdrvChild *child, BlockDriverState *new_parent)
{
    for (int i = 0; i < new_parent->recursive_quiesce_counter; i++) {
        bdrv_do_drained_begin(child->bs, true, child);
    }
}

// Gives back the drains a child received from a parent it is leaving, because that parent's later
// ends will no longer reach it.
void bdrv_unapply_subtree_drain(BdrvChild *child, BlockDriverState *old_parent)
{
    for (int i = 0; i < old_parent->recursive_quiesce_counter; i++) {
        bdrv_do_drained_end(child->bs, true, child);
    }
}

// Each of the two calls yields while a bottom half does the work, so other coroutines may run
// before this returns.
void coroutine_fn bdrv_co_drain(BlockDriverState *bs)
{
    yvor_assert(yvor_in_coroutine());
    bdrv_drained_begin(bs);
    bdrv_drained_end(bs);
}

void bdrv_drain(BlockDriverState *bs)
{
    bdrv_drained_begin(bs);
    bdrv_drained_end(bs);
}

// Quiesces all nodes at once, to be undone with bdrv_drain_all_end. Unlike bdrv_drained_begin it
// leaves quiesce_counter alone, so the two forms are not interchangeable. It must run in the home
// thread, outside the other contexts it acquires in turn.
void bdrv_drain_all_begin(void)
{
    GSList *aio_ctxs = nullptr;

    yvor_assert(in_aio_context_home_thread(yvor_get_aio_context()));
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs;
         bs = bdrv_next_all_states(bs)) {
        AioContext *aio_context = bdrv_get_aio_context(bs);
        aio_context_acquire(aio_context);
        // Raised once per node, not once per context; bdrv_drain_all_end lowers it the same way,
        // so both must walk the same nodes.
        aio_disable_external(aio_context);
        bdrv_parent_drained_begin(bs, nullptr);
        bdrv_drain_invoke(bs, true, true);
        aio_context_release(aio_context);
        // Many nodes can share a context. Listing each one once saves acquiring it again for every
        // node in the wait loop.
        if (!g_slist_find(aio_ctxs, aio_context)) {
            aio_ctxs = g_slist_prepend(aio_ctxs, aio_context);
        }
    }

    // A request that ends in one node may start another in a node already passed, even in a
    // different context. Waiting is over when one full pass finds nothing in flight.
    bool waited = true;
    while (waited) {
        waited = false;
        for (GSList *ctx = aio_ctxs; ctx != nullptr; ctx = ctx->next) {
            AioContext *aio_context = (AioContext *)ctx->data;
            aio_context_acquire(aio_context);
            for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs;
                 bs = bdrv_next_all_states(bs)) {
                if (aio_context == bdrv_get_aio_context(bs)) {
                    waited |= bdrv_drain_recurse(bs);
                }
            }
            aio_context_release(aio_context);
        }
    }
    g_slist_free(aio_ctxs);
}

// Undoes bdrv_drain_all_begin node by node, bringing back the driver first, then the parents, then
// external events.
void bdrv_drain_all_end(void)
{
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs;
         bs = bdrv_next_all_states(bs)) {
        AioContext *aio_context = bdrv_get_aio_context(bs);
        aio_context_acquire(aio_context);
        bdrv_drain_invoke(bs, false, true);
        bdrv_parent_drained_end(bs, nullptr);
        aio_enable_external(aio_context);
        aio_context_release(aio_context);
    }
}

void bdrv_drain_all(void)
{
    bdrv_drain_all_begin();
    bdrv_drain_all_end();
}

/* ======================================================================
 * Block status
 * ====================================================================== */

static int coroutine_fn bdrv_co_block_status(BlockDriverState *bs, bool want_zero,
                                             int64_t offset, int64_t bytes, int64_t *pnum,
                                             int64_t *map, BlockDriverState **file)
{
    // Describes the run of bytes at offset that share one state in this node: the returned flags
    // say what they are, pnum how long the run is, and map and file where the data lies. A result
    // of 0 bytes is given at the end of the node, for an empty request and on errors.
    int64_t local_map = 0;
    BlockDriverState *local_file = nullptr;
    int ret;

    yvor_assert(pnum);
    *pnum = 0;
    int64_t total_size = bdrv_getlength(bs);
    if (total_size < 0) {
        ret = (int)total_size;
        goto early_out;
    }
    if (offset >= total_size) {
        ret = BDRV_BLOCK_AT_EOF;
        goto early_out;
    }
    if (!bytes) {
        ret = 0;
        goto early_out;
    }
    {
        int64_t n = total_size - offset;
        if (n < bytes) {
            bytes = n;
        }
    }

    // A driver that cannot answer is taken to hold data everywhere. A protocol driver maps each
    // offset to itself, so it can also name itself as the place of the data.
    if (!bs->drv->bdrv_co_block_status) {
        *pnum = bytes;
        ret = BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_IN_LAYER;
        if (offset + bytes == total_size) {
            ret |= BDRV_BLOCK_AT_EOF;
        }
        if (bs->drv->protocol_name) {
            ret |= BDRV_BLOCK_OFFSET_VALID;
            local_map = offset;
            local_file = bs;
        }
        goto early_out;
    }

    bdrv_inc_in_flight(bs);
    {
        // Example with align 4096, offset 5000 and 1000 bytes: the driver is asked for 4096 bytes
        // at 4096. If it answers 4096, the 904 bytes before the request are taken off, and the
        // remaining 3192 are cut to the 1000 that were asked for.
        uint32_t align = bs->bl.request_alignment;
        int64_t aligned_offset = YVOR_ALIGN_DOWN(offset, (int64_t)align);
        int64_t aligned_bytes = YVOR_ALIGN_UP(offset + bytes, (int64_t)align) - aligned_offset;

        ret = bs->drv->bdrv_co_block_status(bs, want_zero, aligned_offset, aligned_bytes, pnum,
                                            &local_map, &local_file);
        if (ret < 0) {
            *pnum = 0;
            goto out;
        }

        // The driver has to answer for whole blocks and get past the requested offset. Otherwise
        // the subtraction below would leave a run of zero or fewer bytes, and callers that loop
        // would not advance.
        yvor_assert(*pnum && IS_ALIGNED(*pnum, (int64_t)align) &&
                    *pnum > offset - aligned_offset);
        *pnum -= offset - aligned_offset;
        if (*pnum > bytes) {
            *pnum = bytes;
        }
        if (ret & BDRV_BLOCK_OFFSET_VALID) {
            // The driver's mapping is for the aligned start, so it moves by the same distance as
            // the request.
            local_map += offset - aligned_offset;
        }
    }

    // The driver has only said where to look, so the same question goes to that node at the mapped
    // offset. Its answer replaces everything found here.
    if (ret & BDRV_BLOCK_PASSTHROUGH) {
        yvor_assert((ret & BDRV_BLOCK_OFFSET_VALID) && local_file);
        ret = bdrv_co_block_status(local_file, want_zero, local_map, *pnum, pnum, &local_map,
                                   &local_file);
        goto out;
    }

    // Data and known zeroes both come from this node, so the range belongs to this layer and not
    // to a backing one. For the other ranges it is worked out next, if asked for, whether they
    // read as zeroes anyway.
    if (ret & (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_READS_ZERO)) {
        ret |= BDRV_BLOCK_IN_LAYER;
    } else if (want_zero) {
        if (bdrv_unallocated_blocks_are_zero(bs)) {
            ret |= BDRV_BLOCK_READS_ZERO;
        } else if (bs->backing) {
            BlockDriverState *bs2 = bs->backing->bs;
            int64_t size2 = bdrv_getlength(bs2);
            // The backing node ends before this range, and reads past its end give zeroes.
            if (size2 >= 0 && offset >= size2) {
                ret |= BDRV_BLOCK_READS_ZERO;
            }
        }
    }

    // The data is stored in another node, which may have a hole there. Asking it can turn "data"
    // into "data that reads as zeroes", at the cost of a second query, so it is done just when the
    // caller wants to know about zeroes.
    if (want_zero && local_file && local_file != bs && (ret & BDRV_BLOCK_HAS_DATA) &&
        (ret & BDRV_BLOCK_OFFSET_VALID) && !(ret & BDRV_BLOCK_READS_ZERO)) {
        int64_t file_pnum;
        int ret2 = bdrv_co_block_status(local_file, want_zero, local_map, *pnum, &file_pnum,
                                        nullptr, nullptr);
        if (ret2 >= 0) {
            if ((ret2 & BDRV_BLOCK_AT_EOF) && (!file_pnum || (ret2 & BDRV_BLOCK_READS_ZERO))) {
                /* Reading past the end of the file gives zeroes. */
                ret |= BDRV_BLOCK_READS_ZERO;
            } else {
                *pnum = file_pnum;
                ret |= (ret2 & BDRV_BLOCK_READS_ZERO);
            }
        }
    }

out:
    bdrv_dec_in_flight(bs);
    // Worked out again at the end because the steps above may have changed the length of the run.
    if (ret >= 0 && offset + *pnum == total_size) {
        ret |= BDRV_BLOCK_AT_EOF;
    }
early_out:
    if (file) {
        *file = local_file;
    }
    if (map) {
        *map = local_map;
    }
    return ret;
}

int coroutine_fn bdrv_co_block_status_above(BlockDriverState *bs, BlockDriverState *base,
                                            bool want_zero, int64_t offset, int64_t bytes,
                                            int64_t *pnum, int64_t *map,
                                            BlockDriverState **file)
{
    int ret = 0;
    bool first = true;

    yvor_assert(bs != base);
    // Goes down the backing chain from bs and stops before base, at the end of the chain, or at
    // the first layer that can tell what the bytes are.
    for (BlockDriverState *p = bs; p != base; p = p->backing ? p->backing->bs : nullptr) {
        if (!p) {
            break;
        }
        ret = bdrv_co_block_status(p, want_zero, offset, bytes, pnum, map, file);
        if (ret < 0) {
            break;
        }
        if ((ret & BDRV_BLOCK_READS_ZERO) && (ret & BDRV_BLOCK_AT_EOF) && !first) {
            /* A layer that ends earlier reads zeroes over the whole run
             * learned above it. */
            *pnum = bytes;
        }
        if (ret & (BDRV_BLOCK_READS_ZERO | BDRV_BLOCK_HAS_DATA)) {
            break;
        }
        // The answer must hold for one run in all the layers passed. If 1 MiB was asked and the
        // top layer is unallocated for 65536 bytes, the next layer is asked about 65536 alone.
        bytes = MIN(bytes, *pnum);
        first = false;
    }
    return ret;
}

typedef struct BdrvCoBlockStatusData {
    BlockDriverState *bs;
    BlockDriverState *base;
    bool want_zero;
    int64_t offset;
    int64_t bytes;
    int64_t *pnum;
    int64_t *map;
    BlockDriverState **file;
    int ret;
    // Separate from ret because a status is a set of flag bits, which leaves no obvious value to
    // mark a pending result.
    bool done;
} BdrvCoBlockStatusData;

static void coroutine_fn bdrv_block_status_above_co_entry(void *opaque)
{
    BdrvCoBlockStatusData *data = (BdrvCoBlockStatusData *)opaque;
    data->ret = bdrv_co_block_status_above(data->bs, data->base, data->want_zero, data->offset,
                                           data->bytes, data->pnum, data->map, data->file);
    std::atomic_ref<bool>(data->done).store(true);
    bdrv_wakeup(data->bs);
}

static int bdrv_common_block_status_above(BlockDriverState *bs, BlockDriverState *base,
                                          bool want_zero, int64_t offset, int64_t bytes,
                                          int64_t *pnum, int64_t *map,
                                          BlockDriverState **file)
{
    BdrvCoBlockStatusData data = {bs, base, want_zero, offset, bytes, pnum, map, file, 0,
                                  false};
    if (yvor_in_coroutine()) {
        bdrv_block_status_above_co_entry(&data);
    } else {
        Coroutine *co = yvor_coroutine_create(bdrv_block_status_above_co_entry, &data);
        bdrv_coroutine_enter(bs, co);
        BDRV_POLL_WHILE(bs, !std::atomic_ref<bool>(data.done).load());
    }
    return data.ret;
}

int bdrv_block_status_above(BlockDriverState *bs, BlockDriverState *base, int64_t offset,
                            int64_t bytes, int64_t *pnum, int64_t *map,
                            BlockDriverState **file)
{
    return bdrv_common_block_status_above(bs, base, true, offset, bytes, pnum, map, file);
}

// Taking the backing node as base makes the walk cover a single layer, so the answer is about bs
// alone.
int bdrv_block_status(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum,
                      int64_t *map, BlockDriverState **file)
{
    return bdrv_block_status_above(bs, bs->backing ? bs->backing->bs : nullptr, offset, bytes,
                                   pnum, map, file);
}

// Leaves out the search for zeroes, which can need extra queries, since just the layer flag
// matters here. Returns 1 or 0, or a negative error; pnum may be null.
int bdrv_is_allocated(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum)
{
    int64_t dummy;
    int ret = bdrv_common_block_status_above(bs, bs->backing ? bs->backing->bs : nullptr, false,
                                             offset, bytes, pnum ? pnum : &dummy, nullptr,
                                             nullptr);
    if (ret < 0) {
        return ret;
    }
    return !!(ret & BDRV_BLOCK_IN_LAYER);
}

// Tells whether the range is allocated in any layer from top down to, but not including, base. On
// 1, pnum is the run in the layer that has it; on 0, it is a run that is unallocated in all of
// them.
int bdrv_is_allocated_above(BlockDriverState *top, BlockDriverState *base, int64_t offset,
                            int64_t bytes, int64_t *pnum)
{
    int64_t n = bytes;
    for (BlockDriverState *intermediate = top; intermediate && intermediate != base;
         intermediate = intermediate->backing ? intermediate->backing->bs : nullptr) {
        int64_t pnum_inter;
        int ret = bdrv_is_allocated(intermediate, offset, bytes, &pnum_inter);
        if (ret < 0) {
            return ret;
        }
        if (ret) {
            *pnum = pnum_inter;
            return 1;
        }
        int64_t size_inter = bdrv_getlength(intermediate);
        if (size_inter < 0) {
            return (int)size_inter;
        }
        // A layer that simply ends early must not shorten the run, as it holds nothing further on.
        // Asked for 100000 bytes at 0, a lower layer of 40000 unallocated bytes reports 40000, but
        // 0 + 40000 is not below its size, so n stays. The top layer does limit the run.
        if (n > pnum_inter && (intermediate == top || offset + pnum_inter < size_inter)) {
            n = pnum_inter;
        }
    }
    *pnum = n;
    return 0;
}

// Status operation for drivers that add nothing to their file child. The passthrough flag makes
// bdrv_co_block_status ask the child at the same offset, so the length given here is just an upper
// bound. All three result pointers must be non-null.
int coroutine_fn bdrv_co_block_status_from_file(BlockDriverState *bs, bool, int64_t offset,
                                                int64_t bytes, int64_t *pnum, int64_t *map,
                                                BlockDriverState **file)
{
    yvor_assert(bs->file && bs->file->bs);
    *pnum = bytes;
    *map = offset;
    *file = bs->file->bs;
    return BDRV_BLOCK_PASSTHROUGH | BDRV_BLOCK_OFFSET_VALID;
}

// The same for drivers that pass their backing child through.
int coroutine_fn bdrv_co_block_status_from_backing(BlockDriverState *bs, bool, int64_t offset,
                                                   int64_t bytes, int64_t *pnum, int64_t *map,
                                                   BlockDriverState **file)
{
    yvor_assert(bs->backing && bs->backing->bs);
    *pnum = bytes;
    *map = offset;
    *file = bs->backing->bs;
    return BDRV_BLOCK_PASSTHROUGH | BDRV_BLOCK_OFFSET_VALID;
}
