/*
 * Block drivers that serve requests from a heap buffer reached through the node's opaque pointer,
 * with a copy-on-write format among them. A test builds nodes with mem_node_new or mem_format_new,
 * drives requests inside run_in_coroutine, then reads back the log that the data functions append
 * to before they move anything. The coroutine protocols share mem_read and mem_write, while the
 * callback driver copies at submission and reports later from a bottom half. Fields of MemState
 * set between requests switch on one-shot errors, yields or null control blocks.
 */
#include "yvor/osdep.h"

#include "common/memdrv.h"

#include "block/aio.h"
#include "common/support.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"

AioContext *memdrv_main_ctx(void)
{
    return testsupport::main_context();
}

MemState *mem_state(BlockDriverState *bs)
{
    return (MemState *)bs->opaque;
}

// Callers log before their asserts and planned errors, so a request that fails is still in the
// list.
static void record(BlockDriverState *bs, char op, int64_t offset, int64_t bytes)
{
    // g_array_append_val takes the address of its argument, so the record has to be a named
    // variable.
    MemCall c = {op, offset, bytes};
    g_array_append_val(mem_state(bs)->calls, c);
}

// Returns a copy, so the result stays valid after mem_clear_calls or further requests.
std::vector<MemCall> mem_calls(BlockDriverState *bs)
{
    GArray *a = mem_state(bs)->calls;
    return std::vector<MemCall>((MemCall *)a->data, (MemCall *)a->data + a->len);
}

void mem_clear_calls(BlockDriverState *bs)
{
    g_array_set_size(mem_state(bs)->calls, 0);
}

static void wake_cb(void *opaque)
{
    aio_co_wake((Coroutine *)opaque);
}

/* Lets other coroutines run in the middle of a request when asked to. */
static void coroutine_fn maybe_yield(BlockDriverState *bs)
{
    // The bottom half is queued before the yield because it is the only thing here that wakes this
    // coroutine again. It runs when the context is next polled, which gives other requests the
    // chance to enter the driver meanwhile.
    if (mem_state(bs)->yield_in_io) {
        aio_bh_schedule_oneshot(bdrv_get_aio_context(bs), wake_cb, yvor_coroutine_self());
        yvor_coroutine_yield();
    }
}

// Shared by the byte and sector drivers. The range is logged, the request may yield, and only then
// is the planned error or the data delivered.
static int coroutine_fn mem_read(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                 YVORIOVector *yiov)
{
    MemState *s = mem_state(bs);
    record(bs, 'r', (int64_t)offset, (int64_t)bytes);
    s->active++;
    // The peak is taken before the yield, while this request still counts as active. Two
    // overlapping requests that both yield here leave max_active at 2; requests that the block
    // layer serialises leave it at 1.
    s->max_active = MAX(s->max_active, s->active);
    maybe_yield(bs);
    s->active--;
    // The planned error is a positive errno, returned negated and cleared, so the following read
    // succeeds. It is tested after the yield, so an overlapping read that resumes first takes it.
    if (s->fail_read) {
        int ret = -s->fail_read;
        s->fail_read = 0;
        return ret;
    }
    // Reads may run past the end of the data up to the next sector boundary, since the node's
    // length is counted in whole sectors. With size 1000, a read of 1024 bytes at 0 passes: 1000
    // bytes come from the buffer and the last 24 are zeroed.
    yvor_assert(offset + bytes <= (uint64_t)ROUND_UP(s->size, (int64_t)BDRV_SECTOR_SIZE));
    uint64_t in = offset < (uint64_t)s->size ? MIN(bytes, (uint64_t)s->size - offset) : 0;
    yvor_iovec_from_buf(yiov, 0, s->data + offset, in);
    yvor_iovec_memset(yiov, in, 0, bytes - in);
    return 0;
}

static int coroutine_fn mem_write(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                  YVORIOVector *yiov)
{
    MemState *s = mem_state(bs);
    record(bs, 'w', (int64_t)offset, (int64_t)bytes);
    s->active++;
    s->max_active = MAX(s->max_active, s->active);
    maybe_yield(bs);
    s->active--;
    // A failed write returns before the copy, so the buffer keeps its old contents.
    if (s->fail_write) {
        int ret = -s->fail_write;
        s->fail_write = 0;
        return ret;
    }
    // Unlike reads, writes get no rounding up to a sector: the buffer holds exactly size bytes.
    yvor_assert(offset + bytes <= (uint64_t)s->size);
    yvor_iovec_to_buf(yiov, 0, s->data + offset, bytes);
    return 0;
}

static int coroutine_fn mem_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                      YVORIOVector *yiov, int)
{
    return mem_read(bs, offset, bytes, yiov);
}

static int coroutine_fn mem_co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                       YVORIOVector *yiov, int)
{
    return mem_write(bs, offset, bytes, yiov);
}

// Clears the range directly, without yielding, touching the active counters or consuming
// fail_write. It is logged as 'z', so a test can tell it from a write of zero bytes.
static int coroutine_fn mem_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int bytes,
                                             BdrvRequestFlags)
{
    MemState *s = mem_state(bs);
    record(bs, 'z', offset, bytes);
    yvor_assert(offset + bytes <= s->size);
    memset(s->data + offset, 0, (size_t)bytes);
    return 0;
}

// Only logs the request; the data stays as it was and reads back unchanged.
static int coroutine_fn mem_co_pdiscard(BlockDriverState *bs, int64_t offset, int bytes)
{
    record(bs, 'd', offset, bytes);
    return 0;
}

static int coroutine_fn mem_co_flush_to_disk(BlockDriverState *bs)
{
    record(bs, 'f', 0, 0);
    mem_state(bs)->flushes++;
    return 0;
}

static int64_t mem_getlength(BlockDriverState *bs)
{
    return mem_state(bs)->size;
}

// Frees what mem_node_new hung on the state, but not the state block itself.
static void mem_close(BlockDriverState *bs)
{
    MemState *s = mem_state(bs);
    g_free(s->data);
    g_free(s->allocated);
    g_array_free(s->calls, TRUE);
}

static void mem_aligned_refresh_limits(BlockDriverState *bs, Error **)
{
    bs->bl.request_alignment = 4096;
}

const BlockDriver memdrv_bytes = {
    .format_name = "mem",
    .instance_size = sizeof(MemState),
    .bdrv_close = mem_close,
    .bdrv_co_preadv = mem_co_preadv,
    .bdrv_co_pwritev = mem_co_pwritev,
    .bdrv_co_pwrite_zeroes = mem_co_pwrite_zeroes,
    .bdrv_co_pdiscard = mem_co_pdiscard,
    .bdrv_co_flush_to_disk = mem_co_flush_to_disk,
    .protocol_name = "mem",
    .bdrv_getlength = mem_getlength,
};

// Offers no zero-write or discard callback, unlike memdrv_bytes.
const BlockDriver memdrv_aligned = {
    .format_name = "mem-aligned",
    .instance_size = sizeof(MemState),
    .bdrv_close = mem_close,
    .bdrv_co_preadv = mem_co_preadv,
    .bdrv_co_pwritev = mem_co_pwritev,
    .bdrv_co_flush_to_disk = mem_co_flush_to_disk,
    .protocol_name = "mem-aligned",
    .bdrv_getlength = mem_getlength,
    .bdrv_refresh_limits = mem_aligned_refresh_limits,
};

// Turns sectors into bytes: sector 3 with a count of 2 becomes offset 1536 and 1024 bytes. The
// casts come before the shifts so that a large count is widened first.
static int coroutine_fn mem_co_readv(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                     YVORIOVector *yiov)
{
    return mem_read(bs, (uint64_t)sector_num << BDRV_SECTOR_BITS,
                    (uint64_t)nb_sectors << BDRV_SECTOR_BITS, yiov);
}

static int coroutine_fn mem_co_writev(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                      YVORIOVector *yiov)
{
    return mem_write(bs, (uint64_t)sector_num << BDRV_SECTOR_BITS,
                     (uint64_t)nb_sectors << BDRV_SECTOR_BITS, yiov);
}

const BlockDriver memdrv_sectors = {
    .format_name = "mem-sectors",
    .instance_size = sizeof(MemState),
    .bdrv_close = mem_close,
    .bdrv_co_readv = mem_co_readv,
    .bdrv_co_writev = mem_co_writev,
    .protocol_name = "mem-sectors",
    .bdrv_getlength = mem_getlength,
};

/* ---- callback style: the work is done at once, completion comes later ---- */

struct MemAIOCB {
    // The generic block comes first, so the pointer from yvor_aio_get can be cast to MemAIOCB and
    // &acb->common handed back to the caller.
    BlockAIOCB common;
    int ret;
};

static const AIOCBInfo mem_aiocb_info = {
    .cancel_async = nullptr,
    .get_aio_context = nullptr,
    .aiocb_size = sizeof(MemAIOCB),
};

// Runs from the bottom half. The callback gets the stored result first, and the reference is
// dropped only afterwards because acb is read for the call.
static void mem_aio_complete(void *opaque)
{
    MemAIOCB *acb = (MemAIOCB *)opaque;
    acb->common.cb(acb->common.opaque, acb->ret);
    yvor_aio_unref(acb);
}

static BlockAIOCB *mem_aio_submit(BlockDriverState *bs, char op, int64_t sector_num,
                                  YVORIOVector *yiov, int nb_sectors, BlockCompletionFunc *cb,
                                  void *opaque)
{
    MemState *s = mem_state(bs);
    // The request is logged but no block is allocated, no data moves and the callback is never
    // called.
    if (s->async_null) {
        record(bs, op, sector_num << BDRV_SECTOR_BITS, (int64_t)nb_sectors << BDRV_SECTOR_BITS);
        return nullptr;
    }
    MemAIOCB *acb = (MemAIOCB *)yvor_aio_get(&mem_aiocb_info, bs, cb, opaque);
    uint64_t offset = (uint64_t)sector_num << BDRV_SECTOR_BITS;
    uint64_t bytes = (uint64_t)nb_sectors << BDRV_SECTOR_BITS;
    record(bs, op, (int64_t)offset, (int64_t)bytes);
    yvor_assert(offset + bytes <= (uint64_t)s->size);
    // A flush matches neither branch; it arrives with a null vector and a zero length, which also
    // passes the assert above.
    if (op == 'r') {
        yvor_iovec_from_buf(yiov, 0, s->data + offset, bytes);
    } else if (op == 'w') {
        yvor_iovec_to_buf(yiov, 0, s->data + offset, bytes);
    }
    acb->ret = 0;
    // Completion is deferred so that the callback cannot run before the caller has received the
    // control block.
    aio_bh_schedule_oneshot(bdrv_get_aio_context(bs), mem_aio_complete, acb);
    return &acb->common;
}

static BlockAIOCB *mem_aio_readv(BlockDriverState *bs, int64_t sector_num, YVORIOVector *yiov,
                                 int nb_sectors, BlockCompletionFunc *cb, void *opaque)
{
    return mem_aio_submit(bs, 'r', sector_num, yiov, nb_sectors, cb, opaque);
}

static BlockAIOCB *mem_aio_writev(BlockDriverState *bs, int64_t sector_num, YVORIOVector *yiov,
                                  int nb_sectors, BlockCompletionFunc *cb, void *opaque)
{
    return mem_aio_submit(bs, 'w', sector_num, yiov, nb_sectors, cb, opaque);
}

static BlockAIOCB *mem_aio_flush(BlockDriverState *bs, BlockCompletionFunc *cb, void *opaque)
{
    // Counted before submission, so a flush refused through async_null still raises the count.
    mem_state(bs)->flushes++;
    return mem_aio_submit(bs, 'f', 0, nullptr, 0, cb, opaque);
}

const BlockDriver memdrv_async = {
    .format_name = "mem-async",
    .instance_size = sizeof(MemState),
    .bdrv_close = mem_close,
    .bdrv_aio_readv = mem_aio_readv,
    .bdrv_aio_writev = mem_aio_writev,
    .bdrv_aio_flush = mem_aio_flush,
    .protocol_name = "mem-async",
    .bdrv_getlength = mem_getlength,
};

/* ---- the copy-on-write format ---- */

static int coroutine_fn fmt_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                      YVORIOVector *yiov, int)
{
    MemState *s = mem_state(bs);
    record(bs, 'r', (int64_t)offset, (int64_t)bytes);
    yvor_assert(offset % MEMDRV_CLUSTER == 0 && bytes % MEMDRV_CLUSTER == 0);
    // Each cluster is resolved on its own, so one request can mix local data, backing data and
    // zeroes. With only cluster 1 allocated, a read of 12288 bytes at 0 takes bytes 4096 to 8191
    // from this node and the rest from the backing node.
    for (uint64_t done = 0; done < bytes; done += MEMDRV_CLUSTER) {
        uint64_t pos = offset + done;
        // The size test comes first because it keeps the index within the allocation map; clusters
        // past this node's end fall through to the backing node.
        if (pos < (uint64_t)s->size && s->allocated[pos / MEMDRV_CLUSTER]) {
            yvor_iovec_from_buf(yiov, done, s->data + pos, MEMDRV_CLUSTER);
        } else if (bs->backing) {
            YVORIOVector part;
            // A slice of yiov cannot touch more elements than yiov has, so niov entries are
            // enough. The slice points at the caller's buffers, so the backing read lands there
            // directly.
            yvor_iovec_init(&part, yiov->niov);
            yvor_iovec_concat(&part, yiov, done, MEMDRV_CLUSTER);
            int ret = bdrv_co_preadv(bs->backing, (int64_t)pos, MEMDRV_CLUSTER, &part,
                                     (BdrvRequestFlags)0);
            yvor_iovec_destroy(&part);
            // Clusters before the failing one have already been filled in the caller's vector.
            if (ret < 0) {
                return ret;
            }
        } else {
            yvor_iovec_memset(yiov, done, 0, MEMDRV_CLUSTER);
        }
    }
    return 0;
}

static int coroutine_fn fmt_co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                       YVORIOVector *yiov, int)
{
    MemState *s = mem_state(bs);
    record(bs, 'w', (int64_t)offset, (int64_t)bytes);
    yvor_assert(offset % MEMDRV_CLUSTER == 0 && bytes % MEMDRV_CLUSTER == 0);
    yvor_assert(offset + bytes <= (uint64_t)s->size);
    yvor_iovec_to_buf(yiov, 0, s->data + offset, bytes);
    // Whole-cluster writes mean no old data has to be copied up from the backing node before the
    // clusters are marked allocated.
    for (uint64_t c = offset / MEMDRV_CLUSTER; c < (offset + bytes) / MEMDRV_CLUSTER; c++) {
        s->allocated[c] = 1;
    }
    return 0;
}

static int coroutine_fn fmt_co_block_status(BlockDriverState *bs, bool, int64_t offset,
                                            int64_t bytes, int64_t *pnum, int64_t *,
                                            BlockDriverState **)
{
    MemState *s = mem_state(bs);
    int64_t c = offset / MEMDRV_CLUSTER;
    uint8_t state = s->allocated[c];
    int64_t end = offset;
    // Extends the run while clusters share the first one's state. With the map 1, 1, 0 and a query
    // of 12288 bytes at 0, it stops at 8192 and reports data; asking again at 8192 gives 4096
    // bytes and status 0.
    while (end < offset + bytes && end < s->size && s->allocated[end / MEMDRV_CLUSTER] == state) {
        end += MEMDRV_CLUSTER;
    }
    *pnum = end - offset;
    return state ? BDRV_BLOCK_HAS_DATA : 0;
}

static int fmt_get_info(BlockDriverState *, BlockDriverInfo *bdi)
{
    bdi->cluster_size = MEMDRV_CLUSTER;
    return 0;
}

static void fmt_refresh_limits(BlockDriverState *bs, Error **)
{
    bs->bl.request_alignment = MEMDRV_CLUSTER;
}

const BlockDriver memdrv_format = {
    .format_name = "memfmt",
    .instance_size = sizeof(MemState),
    .supports_backing = true,
    .bdrv_close = mem_close,
    .bdrv_co_preadv = fmt_co_preadv,
    .bdrv_co_pwritev = fmt_co_pwritev,
    .bdrv_co_block_status = fmt_co_block_status,
    .bdrv_getlength = mem_getlength,
    .bdrv_get_info = fmt_get_info,
    .bdrv_refresh_limits = fmt_refresh_limits,
    .bdrv_child_perm = bdrv_format_default_perms,
};

/* ---- building nodes ---- */

BlockDriverState *mem_node_new(const BlockDriver *drv, int64_t size, int flags,
                               const char *node_name)
{
    memdrv_main_ctx();
    BlockDriverState *bs = bdrv_new();
    bs->drv = drv;
    bs->opaque = g_malloc0((size_t)drv->instance_size);
    MemState *s = mem_state(bs);
    s->data = (uint8_t *)g_malloc0((size_t)size);
    s->size = size;
    // The extra byte covers a partial last cluster: size 10000 gives 10000 / 4096 + 1 = 3 entries.
    s->allocated = (uint8_t *)g_malloc0((size_t)(size / MEMDRV_CLUSTER + 1));
    s->calls = g_array_new(FALSE, FALSE, sizeof(MemCall));
    bs->open_flags = flags;
    bs->read_only = !(flags & BDRV_O_READ_WRITE);
    // Rounded up, so 1000 bytes count as 2 sectors; mem_read zero-fills the difference.
    bs->total_sectors = DIV_ROUND_UP(size, (int64_t)BDRV_SECTOR_SIZE);
    if (node_name) {
        bdrv_set_node_name(bs, node_name);
    }
    // Must follow the driver and state setup, as the driver's limits callback works on this node.
    bdrv_refresh_limits(bs, &error_abort);
    return bs;
}

BlockDriverState *mem_format_new(int64_t size, BlockDriverState *backing, int flags,
                                 const char *node_name)
{
    BlockDriverState *bs = mem_node_new(&memdrv_format, size, flags, node_name);
    if (backing) {
        bs->backing = bdrv_attach_child(bs, backing, "backing", &child_backing, &error_abort);
        // The refresh in mem_node_new ran before the link existed, so the limits are worked out
        // again with the backing node in place.
        bdrv_refresh_limits(bs, &error_abort);
    }
    return bs;
}

// Returns a fresh heap string rather than the literal, so it can be released with g_free.
static char *test_get_parent_desc(BdrvChild *)
{
    return g_strdup("test user");
}

const BdrvChildRole test_role = {
    .get_parent_desc = test_get_parent_desc,
};

BdrvChild *test_attach(BlockDriverState *bs, uint64_t perm, uint64_t shared, Error **errp)
{
    return bdrv_root_attach_child(bs, "root", &test_role, perm, shared, nullptr, errp);
}

// Lives on the stack of run_in_coroutine, which must not return until done is set.
struct CoRun {
    void (*fn)(void *);
    void *opaque;
    bool done;
};

static void coroutine_fn co_run_entry(void *opaque)
{
    CoRun *r = (CoRun *)opaque;
    r->fn(r->opaque);
    // Set only after fn has returned, however many times it yielded on the way.
    r->done = true;
}

void run_in_coroutine(void (*fn)(void *), void *opaque)
{
    AioContext *ctx = memdrv_main_ctx();
    CoRun r = {fn, opaque, false};
    Coroutine *co = yvor_coroutine_create(co_run_entry, &r);
    yvor_aio_coroutine_enter(ctx, co);
    // A function that never yields has finished by now and the loop is skipped. Otherwise each
    // blocking poll runs pending bottom halves, such as the wake-ups from maybe_yield, until the
    // coroutine ends.
    while (!r.done) {
        aio_poll(ctx, true);
    }
}
