/*
 * Verify filter: runs every read and write against a trusted raw copy (the
 * node's file child) and the image under test, and ends the process on the
 * first difference in results or read data. A test aid for format drivers.
 *
 * Thread: the node's context; both halves of a request are coroutines
 * there, the caller waiting until both are done.
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"
#include "yvor/scope.h"

// Reads and writes are started twice by blkverify_co_prwv, as two coroutines that share one
// BlkverifyRequest: one on test_file, one on bs->file. The caller sleeps until both have counted
// themselves done, then compares their results, and a read also compares the two buffers.
// blkverify_open has to set both children before any request arrives. The length and the data
// handed to the caller come from the image under test.
typedef struct BDRVBlkverifyState {
    BdrvChild *test_file;
} BDRVBlkverifyState;

typedef int coroutine_fn BlkverifyRequestFn(BdrvChild *child, int64_t offset,
                                            unsigned int bytes, YVORIOVector *yiov,
                                            BdrvRequestFlags flags);

// Lives on the stack of blkverify_co_preadv or blkverify_co_pwritev. That frame must not unwind
// before done reaches 2, since both coroutines write into it.
typedef struct BlkverifyRequest {
    Coroutine *co;
    BlockDriverState *bs;
    bool is_write;
    uint64_t offset;
    uint64_t bytes;
    int flags;
    BlkverifyRequestFn *request_fn;
    int ret;
    int raw_ret;
    // Counts finished halves from 0 to 2. A plain integer is enough because both halves and the
    // waiter run in one context.
    unsigned int done;
    YVORIOVector *yiov;
    // For a write this is the same vector as yiov; for a read it describes a private buffer.
    YVORIOVector *raw_yiov;
} BlkverifyRequest;

static YvorOptsList runtime_opts = {
    .name = "blkverify",
    .desc = {
        {.name = "x-raw", .type = YVOR_OPT_STRING, .help = "[internal use only, will be removed]"},
        {.name = "x-image", .type = YVOR_OPT_STRING,
         .help = "[internal use only, will be removed]"},
        {},
    },
};

[[noreturn]] static void G_GNUC_PRINTF(2, 3) blkverify_err(BlkverifyRequest *r, const char *fmt,
                                                          ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "blkverify: %s offset=%lld bytes=%lld ", r->is_write ? "write" : "read",
            (long long)r->offset, (long long)r->bytes);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    exit(1);
}

static void blkverify_parse_filename(const char *filename, YDict *options, Error **errp)
{
    // Without the prefix the whole string is the image, and the raw copy has to come from the
    // options.
    if (!g_str_has_prefix(filename, "blkverify:")) {
        ydict_put_str(options, "x-image", filename);
        return;
    }
    filename += strlen("blkverify:");
    // The first colon splits the paths, so the raw path cannot contain one while the image path
    // can: blkverify:a.raw:x:b.img gives a.raw and x:b.img.
    const char *c = strchr(filename, ':');
    if (!c) {
        error_setg(errp, "blkverify requires raw copy and original image path");
        return;
    }
    g_autofree char *raw = g_strndup(filename, (gsize)(c - filename));
    ydict_put_str(options, "x-raw", raw);
    ydict_put_str(options, "x-image", c + 1);
}

static int blkverify_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVBlkverifyState *s = (BDRVBlkverifyState *)bs->opaque;
    YvorOpts *opts = yvor_opts_create(&runtime_opts, nullptr, 0, &error_abort);
    auto del_opts = yvor_scope_exit([opts] { yvor_opts_del(opts); });
    Error *local_err = nullptr;
    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    bs->file = bdrv_open_child(yvor_opt_get(opts, "x-raw"), options, "raw", bs, &child_file,
                               false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    s->test_file = bdrv_open_child(yvor_opt_get(opts, "x-image"), options, "test", bs,
                                   &child_format, false, errp);
    if (!s->test_file) {
        return -EINVAL;
    }
    return 0;
}

static void blkverify_close(BlockDriverState *bs)
{
    BDRVBlkverifyState *s = (BDRVBlkverifyState *)bs->opaque;
    // Releases the link kept in the driver's own state; bs->file is not touched here.
    if (s->test_file) {
        bdrv_unref_child(bs, s->test_file);
        s->test_file = nullptr;
    }
}

static int64_t blkverify_getlength(BlockDriverState *bs)
{
    BDRVBlkverifyState *s = (BDRVBlkverifyState *)bs->opaque;
    return bdrv_getlength(s->test_file->bs);
}

static void coroutine_fn blkverify_do_test_req(void *opaque)
{
    BlkverifyRequest *r = (BlkverifyRequest *)opaque;
    BDRVBlkverifyState *s = (BDRVBlkverifyState *)r->bs->opaque;
    r->ret = r->request_fn(s->test_file, (int64_t)r->offset, (unsigned int)r->bytes, r->yiov,
                           (BdrvRequestFlags)r->flags);
    // The result is stored before the count goes up, because the waiter reads it once the count is
    // 2.
    r->done++;
    // If this half ends during its own start, the waiter is still active and is not entered; it
    // sees the new count in its loop instead.
    yvor_coroutine_enter_if_inactive(r->co);
}

static void coroutine_fn blkverify_do_raw_req(void *opaque)
{
    BlkverifyRequest *r = (BlkverifyRequest *)opaque;
    r->raw_ret = r->request_fn(r->bs->file, (int64_t)r->offset, (unsigned int)r->bytes,
                               r->raw_yiov, (BdrvRequestFlags)r->flags);
    r->done++;
    yvor_coroutine_enter_if_inactive(r->co);
}

static int coroutine_fn blkverify_co_prwv(BlockDriverState *bs, BlkverifyRequest *r,
                                          uint64_t offset, uint64_t bytes, YVORIOVector *yiov,
                                          YVORIOVector *raw_yiov, int flags, bool is_write)
{
    *r = BlkverifyRequest{};
    r->co = yvor_coroutine_self();
    r->bs = bs;
    r->offset = offset;
    r->bytes = bytes;
    r->yiov = yiov;
    r->raw_yiov = raw_yiov;
    r->flags = flags;
    r->is_write = is_write;
    r->request_fn = is_write ? bdrv_co_pwritev : bdrv_co_preadv;

    Coroutine *co_a = yvor_coroutine_create(blkverify_do_test_req, r);
    Coroutine *co_b = yvor_coroutine_create(blkverify_do_raw_req, r);
    // Either half may finish inside its enter call. If both do, done is already 2 and the loop is
    // skipped. Otherwise the loop absorbs the wake-up from the first half to finish and sleeps
    // again until the second.
    yvor_coroutine_enter(co_a);
    yvor_coroutine_enter(co_b);
    while (r->done < 2) {
        yvor_coroutine_yield();
    }
    // Errors have to agree as well: -EIO on both sides is returned as the result, -EIO against 0
    // ends the process.
    if (r->ret != r->raw_ret) {
        blkverify_err(r, "return value mismatch %d != %d", r->ret, r->raw_ret);
    }
    return r->ret;
}

static int coroutine_fn blkverify_co_preadv(BlockDriverState *bs, uint64_t offset,
                                            uint64_t bytes, YVORIOVector *yiov, int flags)
{
    BlkverifyRequest r;
    YVORIOVector raw_yiov;
    void *buf = yvor_blockalign(bs->file->bs, yiov->size);
    auto cleanup = yvor_scope_exit([&] {
        yvor_iovec_destroy(&raw_yiov);
        yvor_vfree(buf);
    });
    yvor_iovec_init(&raw_yiov, yiov->niov);
    yvor_iovec_clone(&raw_yiov, yiov, buf);

    int ret = blkverify_co_prwv(bs, &r, offset, bytes, yiov, &raw_yiov, flags, false);
    // A result of -1 stands for no difference. Any other value is a position within the request: a
    // request at 4096 with cmp 10 reports offset 4106.
    ssize_t cmp = yvor_iovec_compare(yiov, &raw_yiov);
    if (cmp != -1) {
        blkverify_err(&r, "contents mismatch at offset %lld", (long long)(offset + cmp));
    }
    return ret;
}

static int coroutine_fn blkverify_co_pwritev(BlockDriverState *bs, uint64_t offset,
                                             uint64_t bytes, YVORIOVector *yiov, int flags)
{
    BlkverifyRequest r;
    // Both sides can share the caller's vector because a write only reads from it. Differences in
    // the stored data show when a later read compares them.
    return blkverify_co_prwv(bs, &r, offset, bytes, yiov, yiov, flags, true);
}

static int coroutine_fn blkverify_co_flush(BlockDriverState *bs)
{
    BDRVBlkverifyState *s = (BDRVBlkverifyState *)bs->opaque;
    /* Only the image under test is flushed. */
    return bdrv_co_flush(s->test_file->bs);
}

static bool blkverify_recurse_is_first_non_filter(BlockDriverState *bs,
                                                  BlockDriverState *candidate)
{
    BDRVBlkverifyState *s = (BDRVBlkverifyState *)bs->opaque;
    if (bdrv_recurse_is_first_non_filter(bs->file->bs, candidate)) {
        return true;
    }
    return bdrv_recurse_is_first_non_filter(s->test_file->bs, candidate);
}

static void blkverify_refresh_filename(BlockDriverState *bs, YDict *)
{
    BDRVBlkverifyState *s = (BDRVBlkverifyState *)bs->opaque;
    bdrv_refresh_filename(s->test_file->bs);

    // The options are built only if both children have theirs, since one half could not describe
    // the pair. The dictionary gets its own references to them.
    if (bs->file->bs->full_open_options && s->test_file->bs->full_open_options) {
        YDict *opts = ydict_new();
        ydict_put_str(opts, "driver", "blkverify");
        ydict_put_obj(opts, "raw", yobject_ref(bs->file->bs->full_open_options));
        ydict_put_obj(opts, "test", yobject_ref(s->test_file->bs->full_open_options));
        bs->full_open_options = opts;
    }
    if (bs->file->bs->exact_filename[0] && s->test_file->bs->exact_filename[0]) {
        int ret = snprintf(bs->exact_filename, sizeof(bs->exact_filename), "blkverify:%s:%s",
                           bs->file->bs->exact_filename, s->test_file->bs->exact_filename);
        // A name cut short by the buffer would denote another file, so it is dropped altogether.
        // The raw name stands first, as blkverify_parse_filename expects.
        if (ret < 0 || (size_t)ret >= sizeof(bs->exact_filename)) {
            bs->exact_filename[0] = '\0';
        }
    }
}

const BlockDriver bdrv_blkverify = {
    .format_name = "blkverify",
    .instance_size = sizeof(BDRVBlkverifyState),
    .is_filter = true,
    .bdrv_recurse_is_first_non_filter = blkverify_recurse_is_first_non_filter,
    .bdrv_parse_filename = blkverify_parse_filename,
    .bdrv_file_open = blkverify_open,
    .bdrv_close = blkverify_close,
    .bdrv_refresh_filename = blkverify_refresh_filename,
    .bdrv_co_preadv = blkverify_co_preadv,
    .bdrv_co_pwritev = blkverify_co_pwritev,
    .bdrv_co_flush = blkverify_co_flush,
    .protocol_name = "blkverify",
    .bdrv_getlength = blkverify_getlength,
    .bdrv_child_perm = bdrv_filter_default_perms,
};

void bdrv_blkverify_init(void)
{
    bdrv_register(&bdrv_blkverify);
}
