/*
 * Null protocols: "null-co" and "null-aio".
 */
#include "yvor/osdep.h"

#include "block/null.h"

#include "block/aio.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/coroutine.h"
#include "yvor/error.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/timer.h"

// Two block drivers that store nothing: writes and flushes complete with success and their data is
// dropped, while reads either fill the buffer with zeroes or leave it untouched. null_file_open
// turns the options into the per-node state, and the request paths only read that state. Both
// drivers share the open, length, status and filename code and differ in how a request ends: one
// sleeps in the calling coroutine, the other returns a request handle and calls back later.
#define NULL_OPT_SIZE "size"
#define NULL_OPT_LATENCY "latency-ns"
#define NULL_OPT_ZEROES "read-zeroes"

/* Size of a device opened without "size": 1 GiB. */
#define NULL_DEFAULT_SIZE (1ULL << 30)

static YvorOptsList null_runtime_opts = {
    .name = "null",
    .desc = {
        {.name = NULL_OPT_SIZE, .type = YVOR_OPT_SIZE, .help = "size of the null block"},
        {.name = NULL_OPT_LATENCY, .type = YVOR_OPT_NUMBER,
         .help = "nanoseconds (approximated) to wait before completing request"},
        {.name = NULL_OPT_ZEROES, .type = YVOR_OPT_BOOL, .help = "return zeroes when read"},
        {},
    },
};

// The cast holds for both drivers because each table sets instance_size to sizeof(BDRVNullState).
static BDRVNullState *null_state(BlockDriverState *bs)
{
    return (BDRVNullState *)bs->opaque;
}

static void null_parse_filename(const char *expected, const char *filename, Error **errp)
{
    /* No option comes from the name: it must be exactly the protocol's. */
    if (strcmp(filename, expected) != 0) {
        error_setg(errp, "The only allowed filename for this driver is '%s'", expected);
    }
}

static void null_co_parse_filename(const char *filename, YDict *, Error **errp)
{
    null_parse_filename("null-co://", filename, errp);
}

static void null_aio_parse_filename(const char *filename, YDict *, Error **errp)
{
    null_parse_filename("null-aio://", filename, errp);
}

static int null_file_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVNullState *s = null_state(bs);
    YvorOpts *opts = yvor_opts_create(&null_runtime_opts, nullptr, 0, &error_abort);
    Error *local_err = nullptr;
    int ret = 0;

    yvor_opts_absorb_ydict(opts, options, &local_err);
    // A local error is tested because the caller's errp may be null and could not show the
    // failure.
    if (local_err) {
        error_propagate(errp, local_err);
        ret = -EINVAL;
        goto out;
    }
    {
        /* The length is a signed byte count to the block layer: a size it
         * would read as an error number is refused. */
        uint64_t size = yvor_opt_get_size(opts, NULL_OPT_SIZE, NULL_DEFAULT_SIZE);
        if (size > (uint64_t)INT64_MAX) {
            error_setg(errp, "size is invalid");
            ret = -EINVAL;
            goto out;
        }
        // The check above keeps this cast exact: 2^63 - 1 is still accepted, while 2^63 would have
        // turned negative.
        s->length = (int64_t)size;

        // The option is read as unsigned, so a value of 2^63 or more turns negative here and is
        // refused below. The default 0 means no wait; 1000000 delays each request by one
        // millisecond.
        s->latency_ns = (int64_t)yvor_opt_get_number(opts, NULL_OPT_LATENCY, 0);
        if (s->latency_ns < 0) {
            error_setg(errp, "latency-ns is invalid");
            ret = -EINVAL;
            goto out;
        }
        s->read_zeroes = yvor_opt_get_bool(opts, NULL_OPT_ZEROES, false);
    }
// Success and failure both pass here, so the option set is freed exactly once.
out:
    yvor_opts_del(opts);
    return ret;
}

// Nothing to release: open leaves only plain values in the state.
static void null_close(BlockDriverState *)
{
}

static int64_t null_getlength(BlockDriverState *bs)
{
    return null_state(bs)->length;
}

static int null_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

static void null_refresh_filename(BlockDriverState *bs, YDict *opts)
{
    // The node keeps opts in full_open_options below, so it needs a reference of its own. Taking
    // it before the old options are dropped also keeps opts alive if both are the same object.
    yobject_incref(opts);
    ydict_del(opts, "filename");
    if (ydict_size(opts) == 0) {
        snprintf(bs->exact_filename, sizeof(bs->exact_filename), "%s://",
                 bs->drv->format_name);
    }
    ydict_put_str(opts, "driver", bs->drv->format_name);
    yobject_decref(bs->full_open_options);
    bs->full_open_options = opts;
}

static int coroutine_fn null_co_block_status(BlockDriverState *bs, bool, int64_t offset,
                                             int64_t bytes, int64_t *pnum, int64_t *map,
                                             BlockDriverState **file)
{
    *pnum = bytes;
    *map = offset;
    *file = bs;
    // The whole range has one status and maps to itself. Zeroes are promised only if reads really
    // write them; otherwise a read leaves the caller's buffer as it was.
    return BDRV_BLOCK_OFFSET_VALID | (null_state(bs)->read_zeroes ? BDRV_BLOCK_READS_ZERO : 0);
}

/* ---- coroutine driver ---- */

static int coroutine_fn null_co_common(BlockDriverState *bs)
{
    int64_t latency = null_state(bs)->latency_ns;
    if (latency) {
        // Only this coroutine waits, so other requests go on and each has its own delay.
        yvor_co_sleep_ns(YVOR_CLOCK_REALTIME, latency);
    }
    return 0;
}

static int coroutine_fn null_co_readv(BlockDriverState *bs, int64_t, int nb_sectors,
                                      YVORIOVector *yiov)
{
    if (null_state(bs)->read_zeroes) {
        // The cast comes before the multiplication so that the product is not limited to int:
        // 4194304 sectors of 512 bytes are already 2^31 bytes.
        yvor_iovec_memset(yiov, 0, 0, (size_t)nb_sectors * BDRV_SECTOR_SIZE);
    }
    return null_co_common(bs);
}

static int coroutine_fn null_co_writev(BlockDriverState *bs, int64_t, int, YVORIOVector *)
{
    return null_co_common(bs);
}

static int coroutine_fn null_co_flush(BlockDriverState *bs)
{
    return null_co_common(bs);
}

/* ---- asynchronous driver ---- */

typedef struct NullAIOCB {
    // Must stay the first member: the pointer from yvor_aio_get is cast to NullAIOCB.
    BlockAIOCB common;
    // Set up only when there is a latency; the bottom-half path never touches it.
    YVORTimer timer;
} NullAIOCB;

static const AIOCBInfo null_aiocb_info = {
    .cancel_async = nullptr,
    .get_aio_context = nullptr,
    .aiocb_size = sizeof(NullAIOCB),
};

static void null_bh_cb(void *opaque)
{
    NullAIOCB *acb = (NullAIOCB *)opaque;
    // The callback runs before the reference is dropped, since acb may be gone afterwards.
    acb->common.cb(acb->common.opaque, 0);
    yvor_aio_unref(acb);
}

static void null_timer_cb(void *opaque)
{
    NullAIOCB *acb = (NullAIOCB *)opaque;
    acb->common.cb(acb->common.opaque, 0);
    // The timer is embedded in acb, so it has to be torn down before the unref.
    timer_deinit(&acb->timer);
    yvor_aio_unref(acb);
}

/* Completion never happens inside the submitting call: it comes from a
 * bottom half, or from a timer after the latency. */
static BlockAIOCB *null_aio_common(BlockDriverState *bs, BlockCompletionFunc *cb, void *opaque)
{
    BDRVNullState *s = null_state(bs);
    NullAIOCB *acb = (NullAIOCB *)yvor_aio_get(&null_aiocb_info, bs, cb, opaque);
    AioContext *ctx = bdrv_get_aio_context(bs);
    if (s->latency_ns) {
        aio_timer_init(ctx, &acb->timer, YVOR_CLOCK_REALTIME, TIMER_SCALE_NS, null_timer_cb, acb);
        // The deadline is absolute, on the clock the timer was set up with: at time 5000 with a
        // latency of 1000 it fires at 6000 or later.
        timer_mod_ns(&acb->timer, yvor_clock_get_ns(YVOR_CLOCK_REALTIME) + s->latency_ns);
    } else {
        aio_bh_schedule_oneshot(ctx, null_bh_cb, acb);
    }
    return &acb->common;
}

static BlockAIOCB *null_aio_readv(BlockDriverState *bs, int64_t, YVORIOVector *yiov,
                                  int nb_sectors, BlockCompletionFunc *cb, void *opaque)
{
    // The buffer is filled at submission, so it is ready before the callback can run.
    if (null_state(bs)->read_zeroes) {
        yvor_iovec_memset(yiov, 0, 0, (size_t)nb_sectors * BDRV_SECTOR_SIZE);
    }
    return null_aio_common(bs, cb, opaque);
}

static BlockAIOCB *null_aio_writev(BlockDriverState *bs, int64_t, YVORIOVector *, int,
                                   BlockCompletionFunc *cb, void *opaque)
{
    return null_aio_common(bs, cb, opaque);
}

static BlockAIOCB *null_aio_flush(BlockDriverState *bs, BlockCompletionFunc *cb, void *opaque)
{
    return null_aio_common(bs, cb, opaque);
}

const BlockDriver bdrv_null_co = {
    .format_name = "null-co",
    .instance_size = sizeof(BDRVNullState),
    .bdrv_parse_filename = null_co_parse_filename,
    .bdrv_reopen_prepare = null_reopen_prepare,
    .bdrv_file_open = null_file_open,
    .bdrv_close = null_close,
    .bdrv_refresh_filename = null_refresh_filename,
    .bdrv_co_readv = null_co_readv,
    .bdrv_co_writev = null_co_writev,
    .bdrv_co_block_status = null_co_block_status,
    .bdrv_co_flush_to_disk = null_co_flush,
    .protocol_name = "null-co",
    .bdrv_getlength = null_getlength,
};

const BlockDriver bdrv_null_aio = {
    .format_name = "null-aio",
    .instance_size = sizeof(BDRVNullState),
    .bdrv_parse_filename = null_aio_parse_filename,
    .bdrv_reopen_prepare = null_reopen_prepare,
    .bdrv_file_open = null_file_open,
    .bdrv_close = null_close,
    .bdrv_refresh_filename = null_refresh_filename,
    .bdrv_aio_readv = null_aio_readv,
    .bdrv_aio_writev = null_aio_writev,
    .bdrv_aio_flush = null_aio_flush,
    .bdrv_co_block_status = null_co_block_status,
    .protocol_name = "null-aio",
    .bdrv_getlength = null_getlength,
};

void bdrv_null_init(void)
{
    bdrv_register(&bdrv_null_co);
    bdrv_register(&bdrv_null_aio);
}
