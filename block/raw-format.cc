/*
 * Raw format driver: the file child as it is, or a window of it.
 */
#include "yvor/osdep.h"

#include "block/raw-format.h"

#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"
#include "yvor/scope.h"

/* Bytes of a probed image that a write may not turn into another format. */
#define RAW_PROBED_AREA BLOCK_PROBE_BUF_SIZE

static YvorOptsList raw_runtime_opts = {
    .name = "raw",
    .desc = {
        {.name = "offset", .type = YVOR_OPT_SIZE,
         .help = "offset in the disk where the image starts"},
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "virtual disk size"},
        {},
    },
};

static YvorOptsList raw_create_opts = {
    .name = "raw-create-opts",
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
        {},
    },
};

static BDRVRawState *raw_state(BlockDriverState *bs)
{
    return (BDRVRawState *)bs->opaque;
}

/* The window has an offset or a fixed size. */
static bool raw_has_window(const BDRVRawState *s)
{
    return s->offset != 0 || s->has_size;
}

/* A write-like request [offset, offset + bytes) inside a fixed window, or
 * any request without one: 0; past a fixed window's end: -ENOSPC. */
static int raw_check_window(const BDRVRawState *s, uint64_t offset, uint64_t bytes)
{
    if (s->has_size && (offset > s->size || bytes > s->size - offset)) {
        return -ENOSPC;
    }
    return 0;
}

/* The offset in the file child, or -EINVAL when it would not fit 64 bits. */
static int raw_shift(const BDRVRawState *s, uint64_t *offset)
{
    if (*offset > UINT64_MAX - s->offset) {
        return -EINVAL;
    }
    *offset += s->offset;
    return 0;
}

/*
 * How many bytes of [file_offset, file_offset + bytes) in the file child a
 * write may reach, or a negative error. A window shifted by an offset over
 * a file whose size is not a multiple of 512 has a last sector that maps
 * partly past the child's (sector-rounded) end, and only a link that may
 * resize the child can write there.
 */
static int64_t raw_bytes_inside_file(BlockDriverState *bs, uint64_t file_offset, uint64_t bytes)
{
    /* Without a window the node is as long as its child. */
    if (!raw_has_window(raw_state(bs)) || (bs->file->perm & BLK_PERM_RESIZE)) {
        return (int64_t)bytes;
    }
    int64_t len = bdrv_getlength(bs->file->bs);
    if (len < 0) {
        return len;
    }
    if (file_offset >= (uint64_t)len) {
        return 0;
    }
    return (int64_t)MIN(bytes, (uint64_t)len - file_offset);
}

/*
 * Reads "offset" and "size" from options (consuming them) into s, checked
 * against the length of file_bs. 0 or a negative error with the reason.
 */
static int raw_read_options(YDict *options, BlockDriverState *file_bs, BDRVRawState *s,
                            Error **errp)
{
    int64_t real_size = bdrv_getlength(file_bs);
    if (real_size < 0) {
        error_setg_errno(errp, (int)-real_size, "Could not get image size");
        return (int)real_size;
    }

    YvorOpts *opts = yvor_opts_create(&raw_runtime_opts, nullptr, 0, &error_abort);
    auto del_opts = yvor_scope_exit([opts] { yvor_opts_del(opts); });
    Error *local_err = nullptr;
    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    s->offset = yvor_opt_get_size(opts, "offset", 0);
    if (s->offset > (uint64_t)real_size) {
        error_setg(errp, "Offset (%llu) cannot be greater than size of the containing file (%lld)",
                   (unsigned long long)s->offset, (long long)real_size);
        return -EINVAL;
    }

    if (yvor_opt_find(opts, "size")) {
        s->size = yvor_opt_get_size(opts, "size", 0);
        s->has_size = true;
        if ((uint64_t)real_size - s->offset < s->size) {
            error_setg(errp,
                       "The sum of offset (%llu) and size (%llu) has to be smaller or equal "
                       "to the  actual size of the containing file (%lld)",
                       (unsigned long long)s->offset, (unsigned long long)s->size,
                       (long long)real_size);
            return -EINVAL;
        }
        if (s->size % BDRV_SECTOR_SIZE) {
            error_setg(errp, "Specified size is not multiple of %llu",
                       (unsigned long long)BDRV_SECTOR_SIZE);
            return -EINVAL;
        }
    } else {
        s->has_size = false;
        s->size = (uint64_t)real_size - s->offset;
    }
    return 0;
}

static int raw_reopen_prepare(BDRVReopenState *reopen_state, BlockReopenQueue *,
                              Error **errp)
{
    yvor_assert(reopen_state && reopen_state->bs);
    BDRVRawState *new_s = g_new0(BDRVRawState, 1);
    int ret = raw_read_options(reopen_state->options, reopen_state->bs->file->bs, new_s, errp);
    if (ret < 0) {
        g_free(new_s);
        reopen_state->opaque = nullptr;
        return ret;
    }
    reopen_state->opaque = new_s;
    return 0;
}

static void raw_reopen_commit(BDRVReopenState *state)
{
    BDRVRawState *new_s = (BDRVRawState *)state->opaque;
    *raw_state(state->bs) = *new_s;
    g_free(new_s);
    state->opaque = nullptr;
}

static void raw_reopen_abort(BDRVReopenState *state)
{
    g_free(state->opaque);
    state->opaque = nullptr;
}

static int coroutine_fn raw_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                      YVORIOVector *yiov, int flags)
{
    BDRVRawState *s = raw_state(bs);
    uint64_t file_offset = offset;
    if (raw_shift(s, &file_offset) < 0) {
        return -EINVAL;
    }

    /* Past a fixed window's end lie bytes of whatever follows the window in
     * the file: those read as zeroes, like the bytes past a node's end. */
    YVORIOVector local;
    YVORIOVector *vec = yiov;
    if (s->has_size && (offset > s->size || bytes > s->size - offset)) {
        uint64_t in = offset < s->size ? s->size - offset : 0;
        yvor_iovec_memset(yiov, (size_t)in, 0, (size_t)(bytes - in));
        if (in == 0) {
            return 0;
        }
        yvor_iovec_init(&local, yiov->niov);
        yvor_iovec_concat(&local, yiov, 0, (size_t)in);
        vec = &local;
        bytes = in;
    }

    bdrv_debug_event(bs->file->bs, BLKDBG_READ_AIO);
    int ret = bdrv_co_preadv(bs->file, (int64_t)file_offset, (unsigned int)bytes, vec,
                             (BdrvRequestFlags)flags);
    if (vec == &local) {
        yvor_iovec_destroy(&local);
    }
    return ret;
}

static int coroutine_fn raw_co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                       YVORIOVector *yiov, int flags)
{
    BDRVRawState *s = raw_state(bs);
    int ret = raw_check_window(s, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    uint64_t file_offset = offset;
    if (raw_shift(s, &file_offset) < 0) {
        return -EINVAL;
    }

    void *buf = nullptr;
    YVORIOVector local;
    bool use_local = false;
    auto cleanup = yvor_scope_exit([&] {
        if (use_local) {
            yvor_iovec_destroy(&local);
        }
        yvor_vfree(buf);
    });

    if (bs->probed && offset < RAW_PROBED_AREA && bytes) {
        /* The request alignment makes a request that touches the first
         * sector start at 0 and cover it whole. */
        yvor_assert(offset == 0 && bytes >= RAW_PROBED_AREA);

        buf = yvor_try_blockalign(bs->file->bs, RAW_PROBED_AREA);
        if (!buf) {
            return -ENOMEM;
        }
        if (yvor_iovec_to_buf(yiov, 0, buf, RAW_PROBED_AREA) != RAW_PROBED_AREA) {
            return -EINVAL;
        }
        /* The image must stay one that probes as raw. */
        if (bdrv_probe_all((const uint8_t *)buf, RAW_PROBED_AREA, nullptr) != bs->drv) {
            return -EPERM;
        }
        /* Write the checked copy, whatever the caller's buffer holds now. */
        yvor_iovec_init(&local, yiov->niov + 1);
        use_local = true;
        yvor_iovec_add(&local, buf, RAW_PROBED_AREA);
        yvor_iovec_concat(&local, yiov, RAW_PROBED_AREA, (size_t)(bytes - RAW_PROBED_AREA));
        yiov = &local;
    }

    /* Past the child's end only the zeroes that a read there gives back
     * can be written (a partial-sector write carries them); other bytes
     * there would be lost. */
    int64_t inside = raw_bytes_inside_file(bs, file_offset, bytes);
    if (inside < 0) {
        return (int)inside;
    }
    if ((uint64_t)inside < bytes) {
        YvorSubVector tail(yiov, (size_t)inside, (size_t)(bytes - (uint64_t)inside));
        if (!yvor_iovec_is_zero(tail.get())) {
            error_report("Cannot write non-zero data past the end of the file under a raw "
                         "window at offset %" PRIu64,
                         s->offset);
            return -ENOSPC;
        }
        if (!inside) {
            return 0;
        }
    }
    YvorSubVector sub(yiov, 0, (size_t)inside);

    bdrv_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
    return bdrv_co_pwritev(bs->file, (int64_t)file_offset, (unsigned int)inside, sub.get(),
                           (BdrvRequestFlags)flags);
}

/* Zero writes and discards keep inside a fixed window like writes: they
 * would otherwise clear the bytes that follow the window in the file. */
static int coroutine_fn raw_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int bytes,
                                             BdrvRequestFlags flags)
{
    BDRVRawState *s = raw_state(bs);
    if (offset < 0 || bytes < 0) {
        return -EINVAL;
    }
    int ret = raw_check_window(s, (uint64_t)offset, (uint64_t)bytes);
    if (ret < 0) {
        return ret;
    }
    uint64_t file_offset = (uint64_t)offset;
    if (raw_shift(s, &file_offset) < 0 || file_offset > (uint64_t)INT64_MAX) {
        return -EINVAL;
    }
    /* Past the child's end there is nothing to zero: it reads as zeroes. */
    int64_t inside = raw_bytes_inside_file(bs, file_offset, (uint64_t)bytes);
    if (inside <= 0) {
        return (int)inside;
    }
    return bdrv_co_pwrite_zeroes(bs->file, (int64_t)file_offset, (int)inside, flags);
}

static int coroutine_fn raw_co_pdiscard(BlockDriverState *bs, int64_t offset, int bytes)
{
    BDRVRawState *s = raw_state(bs);
    if (offset < 0 || bytes < 0) {
        return -EINVAL;
    }
    int ret = raw_check_window(s, (uint64_t)offset, (uint64_t)bytes);
    if (ret < 0) {
        return ret;
    }
    uint64_t file_offset = (uint64_t)offset;
    if (raw_shift(s, &file_offset) < 0 || file_offset > (uint64_t)INT64_MAX) {
        return -EINVAL;
    }
    int64_t inside = raw_bytes_inside_file(bs, file_offset, (uint64_t)bytes);
    if (inside <= 0) {
        return (int)inside;
    }
    return bdrv_co_pdiscard(bs->file->bs, (int64_t)file_offset, (int)inside);
}

static int coroutine_fn raw_co_block_status(BlockDriverState *bs, bool, int64_t offset,
                                            int64_t bytes, int64_t *pnum, int64_t *map,
                                            BlockDriverState **file)
{
    BDRVRawState *s = raw_state(bs);
    *pnum = bytes;
    *file = bs->file->bs;
    *map = offset + (int64_t)s->offset;
    return BDRV_BLOCK_PASSTHROUGH | BDRV_BLOCK_OFFSET_VALID;
}

static int64_t raw_getlength(BlockDriverState *bs)
{
    BDRVRawState *s = raw_state(bs);
    int64_t len = bdrv_getlength(bs->file->bs);
    if (len < 0) {
        return len;
    }
    if ((uint64_t)len < s->offset) {
        s->size = 0;
    } else if (s->has_size) {
        s->size = MIN(s->size, (uint64_t)len - s->offset);
    } else {
        s->size = (uint64_t)len - s->offset;
    }
    return (int64_t)s->size;
}

static int raw_truncate(BlockDriverState *bs, int64_t offset, PreallocMode prealloc,
                        Error **errp)
{
    BDRVRawState *s = raw_state(bs);
    if (s->has_size) {
        error_setg(errp, "Cannot resize fixed-size raw disks");
        return -ENOTSUP;
    }
    if (offset < 0 || (uint64_t)INT64_MAX - (uint64_t)offset < s->offset) {
        error_setg(errp, "Disk size too large for the chosen offset");
        return -EINVAL;
    }
    s->size = (uint64_t)offset;
    return bdrv_truncate(bs->file, offset + (int64_t)s->offset, prealloc, errp);
}

static BlockMeasureInfo *raw_measure(YvorOpts *opts, BlockDriverState *in_bs, Error **errp)
{
    int64_t required;
    if (in_bs) {
        required = bdrv_getlength(in_bs);
        if (required < 0) {
            error_setg_errno(errp, (int)-required, "Unable to get image size");
            return nullptr;
        }
    } else {
        required = (int64_t)ROUND_UP(yvor_opt_get_size_del(opts, "size", 0), BDRV_SECTOR_SIZE);
    }
    BlockMeasureInfo *info = g_new0(BlockMeasureInfo, 1);
    info->required = required;
    info->fully_allocated = required;
    return info;
}

static int raw_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    return bdrv_get_info(bs->file->bs, bdi);
}

static void raw_refresh_limits(BlockDriverState *bs, Error **)
{
    if (bs->probed) {
        /* Every request that touches the first sector covers it whole, so
         * the probing check of writes sees the whole sector. */
        bs->bl.request_alignment = BDRV_SECTOR_SIZE;
    }
}

static void raw_eject(BlockDriverState *bs, bool eject_flag)
{
    bdrv_eject(bs->file->bs, eject_flag);
}

static void raw_lock_medium(BlockDriverState *bs, bool locked)
{
    bdrv_lock_medium(bs->file->bs, locked);
}

static int coroutine_fn raw_co_ioctl(BlockDriverState *bs, int req, void *buf)
{
    if (raw_has_window(raw_state(bs))) {
        return -ENOTSUP;
    }
    return bdrv_co_ioctl(bs->file->bs, req, buf);
}

static int raw_has_zero_init(BlockDriverState *bs)
{
    return bdrv_has_zero_init(bs->file->bs);
}

static int coroutine_fn raw_co_create_opts(const char *filename, YvorOpts *opts, Error **errp)
{
    return bdrv_create_file(filename, opts, errp);
}

static int raw_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVRawState *s = raw_state(bs);

    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    BlockDriverState *file_bs = bs->file->bs;

    bs->sg = file_bs->sg;
    bs->supported_write_flags = file_bs->supported_write_flags & BDRV_REQ_FUA;
    bs->supported_zero_flags =
        file_bs->supported_zero_flags & (BDRV_REQ_FUA | BDRV_REQ_MAY_UNMAP);

    if (bs->probed && !bdrv_is_read_only(bs)) {
        fprintf(stderr,
                "WARNING: Image format was not specified for '%s' and probing guessed raw.\n"
                "         Automatically detecting the format is dangerous for raw images, "
                "write operations on block 0 will be restricted.\n"
                "         Specify the 'raw' format explicitly to remove the restrictions.\n",
                file_bs->filename);
    }

    int ret = raw_read_options(options, file_bs, s, errp);
    if (ret < 0) {
        return ret;
    }

    if (bs->sg && raw_has_window(s)) {
        error_setg(errp, "Cannot use offset/size with SCSI generic devices");
        return -EINVAL;
    }
    return 0;
}

static void raw_close(BlockDriverState *)
{
}

static int raw_probe(const uint8_t *, int, const char *)
{
    /* The lowest useful score: raw is what an image is when nothing else
     * recognises it. */
    return 1;
}

static int raw_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz)
{
    BDRVRawState *s = raw_state(bs);
    int ret = bdrv_probe_blocksizes(bs->file->bs, bsz);
    if (ret < 0) {
        return ret;
    }
    uint32_t block = MAX(bsz->log, bsz->phys);
    if (block == 0 || s->offset % block) {
        return -ENOTSUP;
    }
    return 0;
}

static int raw_probe_geometry(BlockDriverState *bs, HDGeometry *geo)
{
    if (raw_has_window(raw_state(bs))) {
        return -ENOTSUP;
    }
    return bdrv_probe_geometry(bs->file->bs, geo);
}

const BlockDriver bdrv_raw = {
    .format_name = "raw",
    .instance_size = sizeof(BDRVRawState),
    .bdrv_probe = raw_probe,
    .bdrv_reopen_prepare = raw_reopen_prepare,
    .bdrv_reopen_commit = raw_reopen_commit,
    .bdrv_reopen_abort = raw_reopen_abort,
    .bdrv_open = raw_open,
    .bdrv_close = raw_close,
    .bdrv_co_create_opts = raw_co_create_opts,
    .bdrv_co_preadv = raw_co_preadv,
    .bdrv_co_pwritev = raw_co_pwritev,
    .bdrv_co_pwrite_zeroes = raw_co_pwrite_zeroes,
    .bdrv_co_pdiscard = raw_co_pdiscard,
    .bdrv_co_block_status = raw_co_block_status,
    .bdrv_truncate = raw_truncate,
    .bdrv_getlength = raw_getlength,
    .has_variable_length = true,
    .bdrv_measure = raw_measure,
    .bdrv_get_info = raw_get_info,
    .bdrv_eject = raw_eject,
    .bdrv_lock_medium = raw_lock_medium,
    .bdrv_co_ioctl = raw_co_ioctl,
    .create_opts = &raw_create_opts,
    .bdrv_refresh_limits = raw_refresh_limits,
    .bdrv_has_zero_init = raw_has_zero_init,
    .bdrv_probe_blocksizes = raw_probe_blocksizes,
    .bdrv_probe_geometry = raw_probe_geometry,
    .bdrv_child_perm = bdrv_filter_default_perms,
};

void bdrv_raw_init(void)
{
    bdrv_register(&bdrv_raw);
}
