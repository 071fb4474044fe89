/*
 * The "file" and "host_device" protocols: a node on a Windows file, drive,
 * physical disk or CD-ROM. Reads, writes and flushes run on the worker
 * pool of the node's context on the node's one handle, each read or write
 * as one positioned vectored transfer of its whole vector; with "aio"
 * "native", reads and writes of a file node go to the overlapped engine
 * (block/win32-aio.cc) instead. With direct I/O (FILE_FLAG_NO_BUFFERING)
 * the node's limits ask for page-aligned memory and the alignment the file
 * accepts, and a request whose memory does not fit goes to either engine
 * through an aligned bounce buffer.
 *
 * Reads that the host's cache holds are the exception to "every transfer on
 * a worker": raw_read_at_once does them on the calling thread (see there).
 *
 * Errors: a read that fails is an error (-EIO); only the end of the file
 * reads as zeroes. A write that finds the disk full gives -ENOSPC, any other
 * failed write -EIO, a short one -EINVAL; a failed flush -EIO.
 */
#include "yvor/osdep.h"

#include <sys/stat.h>
#include <unistd.h>

#include "block/block_int.h"
#include "block/raw-aio.h"
#include "block/thread-pool.h"
#include "trace/trace-block.h"
#include "yapi/util.h"
#include "yapi/ymp/ydict.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"
#include "win32/windows.h"

#define FTYPE_FILE 0
#define FTYPE_CD 1
#define FTYPE_HARDDISK 2

typedef struct BDRVRawState {
    HANDLE hfile;
    int type;
    char drive_path[16]; /* "X:\" of the drive, or empty */
    YVORWin32AIOState *aio;
    /* Ended worker requests kept for reuse (RAW_FREE_ACBS at most), linked
     * through next_free. The node's context thread only. */
    struct RawWin32AIOData *free_acbs;
    unsigned n_free_acbs;
    /* Reads of the threads engine done at once. */
    RawCachedReader cached;
} BDRVRawState;

#define RAW_FREE_ACBS 16

typedef struct RawWin32AIOData {
    BlockDriverState *bs;
    HANDLE hfile;
    struct iovec *aio_iov;
    int aio_niov;
    size_t aio_nbytes;
    int64_t aio_offset;
    int aio_type;
    /* The caller's completion: the record is kept for reuse or freed just
     * before it runs, on the context's thread that allocated it (a free on
     * the worker would cost the allocator a cross-thread return per
     * request). */
    BlockCompletionFunc *cb;
    void *opaque;
    struct RawWin32AIOData *next_free; /* on BDRVRawState.free_acbs */
} RawWin32AIOData;

/* What a reopen prepared: the new handle, when the access changes. */
typedef struct RawReopenState {
    HANDLE hfile;
} RawReopenState;

/* The errno of a failed transfer's Windows code. */
/* On purpose a failed read is -EIO (not zeroes) and a full disk -ENOSPC (not -EINVAL). */
static int transfer_errno(DWORD code)
{
    return (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) ? ENOSPC : EIO;
}

/*
 * Moves the whole vector with one positioned vectored transfer. The count
 * moved, which is short only at the end of the file (a read); a failed
 * transfer gives its negative errno instead.
 */
static ssize_t handle_aiocb_rw(RawWin32AIOData *aiocb)
{
    bool write = (aiocb->aio_type & AIO_TYPE_WRITE) != 0;
    size_t moved = 0;
    if (!win32_file_transfer_vector(aiocb->hfile, write, aiocb->aio_iov, aiocb->aio_niov,
                                    (uint64_t)aiocb->aio_offset, &moved)) {
        return -transfer_errno(GetLastError());
    }
    return (ssize_t)moved;
}

static int aio_worker(void *arg)
{
    auto *aiocb = (RawWin32AIOData *)arg;
    ssize_t ret = 0;
    size_t count;

    switch (aiocb->aio_type & AIO_TYPE_MASK) {
    case AIO_TYPE_READ:
        count = 0;
        ret = handle_aiocb_rw(aiocb);
        if (ret >= 0) {
            count = (size_t)ret;
            if (count < aiocb->aio_nbytes) {
                /* End of file: the rest reads as zeroes. */
                iov_memset(aiocb->aio_iov, (unsigned)aiocb->aio_niov, count, 0,
                           aiocb->aio_nbytes - count);
                ret = 0;
            } else if (count == aiocb->aio_nbytes) {
                ret = 0;
            } else {
                ret = -EINVAL;
            }
        }
        break;
    case AIO_TYPE_WRITE:
        ret = handle_aiocb_rw(aiocb);
        if (ret >= 0) {
            ret = (size_t)ret == aiocb->aio_nbytes ? 0 : -EINVAL;
        }
        break;
    case AIO_TYPE_FLUSH:
        if (!FlushFileBuffers(aiocb->hfile)) {
            ret = -EIO;
        }
        break;
    default:
        fprintf(stderr, "invalid aio request (0x%x)\n", aiocb->aio_type);
        ret = -EINVAL;
        break;
    }
    return (int)ret;
}

/* In the node's context once the worker has returned (or the request was
 * cancelled before a worker took it). */
static void paio_complete(void *opaque, int ret)
{
    auto *acb = (RawWin32AIOData *)opaque;
    BlockCompletionFunc *cb = acb->cb;
    void *cb_opaque = acb->opaque;
    auto *s = (BDRVRawState *)acb->bs->opaque;
    if (s->n_free_acbs < RAW_FREE_ACBS) {
        acb->next_free = s->free_acbs;
        s->free_acbs = acb;
        s->n_free_acbs++;
    } else {
        g_free(acb);
    }
    if (cb) {
        cb(cb_opaque, ret);
    }
}

static BlockAIOCB *paio_submit(BlockDriverState *bs, HANDLE hfile, int64_t offset,
                               YVORIOVector *yiov, int count, BlockCompletionFunc *cb,
                               void *opaque, int type)
{
    /* Every field set below: no zero-filling allocation needed. */
    auto *s = (BDRVRawState *)bs->opaque;
    RawWin32AIOData *acb = s->free_acbs;
    if (acb) {
        s->free_acbs = acb->next_free;
        s->n_free_acbs--;
    } else {
        acb = g_new(RawWin32AIOData, 1);
    }
    *acb = RawWin32AIOData{bs, hfile, nullptr, 0, (size_t)count, offset, type, cb, opaque};
    if (yiov) {
        acb->aio_iov = yiov->iov;
        acb->aio_niov = yiov->niov;
        yvor_assert(yiov->size == (size_t)count);
    }

    trace_paio_submit(acb, opaque, offset, count, type);
    ThreadPool *pool = aio_get_thread_pool(bdrv_get_aio_context(bs));
    return thread_pool_submit_aio(pool, aio_worker, acb, paio_complete, acb);
}

/* ---- options ---- */

static YvorOptsList raw_runtime_opts = {
    .name = "raw",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "filename", .type = YVOR_OPT_STRING, .help = "File name of the image"},
        {.name = "aio", .type = YVOR_OPT_STRING,
         .help = "host AIO implementation (threads, native)"},
        {},
    },
};

static YvorOptsList raw_create_opts = {
    .name = "raw-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
        {},
    },
};

static bool get_aio_option(YvorOpts *opts, int flags, Error **errp)
{
    int def = (flags & BDRV_O_AIO_NATIVE) ? BLOCKDEV_AIO_OPTIONS_NATIVE
                                          : BLOCKDEV_AIO_OPTIONS_THREADS;
    int aio = yapi_enum_parse(&BlockdevAioOptions_lookup, yvor_opt_get(opts, "aio"), def, errp);
    switch (aio) {
    case BLOCKDEV_AIO_OPTIONS_NATIVE:
        return true;
    case BLOCKDEV_AIO_OPTIONS_THREADS:
        return false;
    default:
        if (errp && !*errp) {
            error_setg(errp, "Invalid AIO option");
        }
        return false;
    }
}

/*
 * "locking": true is refused; false is taken out of the options and
 * changes nothing, since share modes always protect an open image.
 */
static int raw_check_locking(YDict *options, Error **errp)
{
    YObject *obj = ydict_get(options, "locking");
    if (!obj) {
        return 0;
    }
    bool on;
    const char *str = yobject_get_try_str(obj);
    if (str) {
        Error *local_err = nullptr;
        parse_option_bool("locking", str, &on, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return -EINVAL;
        }
    } else {
        on = ydict_get_try_bool(options, "locking", false);
    }
    if (on) {
        error_setg(errp, "locking=on is not supported on Windows");
        return -EINVAL;
    }
    ydict_del(options, "locking");
    return 0;
}

/* Parses the "raw" options of an open; 0 with *opts_out, or -EINVAL. */
static int raw_parse_opts(YDict *options, YvorOpts **opts_out, Error **errp)
{
    YvorOpts *opts = yvor_opts_create(&raw_runtime_opts, nullptr, 0, &error_abort);
    Error *local_err = nullptr;
    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        yvor_opts_del(opts);
        return -EINVAL;
    }
    if (raw_check_locking(options, errp) < 0) {
        yvor_opts_del(opts);
        return -EINVAL;
    }
    *opts_out = opts;
    return 0;
}

static DWORD raw_access(int flags)
{
    return (flags & BDRV_O_READ_WRITE) ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
}

static DWORD raw_attributes(int flags, bool native)
{
    DWORD attrs = FILE_ATTRIBUTE_NORMAL;
    if (native) {
        attrs |= FILE_FLAG_OVERLAPPED;
    }
    if (flags & BDRV_O_CACHE_DIRECT) {
        attrs |= FILE_FLAG_NO_BUFFERING;
    }
    return attrs;
}

/* ---- opening ---- */

static void raw_parse_filename(const char *filename, YDict *options, Error **errp)
{
    (void)errp;
    bdrv_parse_filename_strip_prefix(filename, "file:", options);
}

static int raw_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVRawState *s = (BDRVRawState *)bs->opaque;
    YvorOpts *opts;
    Error *local_err = nullptr;
    int ret;

    s->type = FTYPE_FILE;
    ret = raw_parse_opts(options, &opts, errp);
    if (ret < 0) {
        return ret;
    }
    const char *filename = yvor_opt_get(opts, "filename");
    bool use_aio = get_aio_option(opts, flags, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        ret = -EINVAL;
        goto fail;
    }
    if (!filename) {
        filename = "";
    }

    if (filename[0] && filename[1] == ':') {
        snprintf(s->drive_path, sizeof(s->drive_path), "%c:\\", filename[0]);
    } else if (filename[0] == '\\' && filename[1] == '\\') {
        s->drive_path[0] = 0;
    } else {
        char buf[MAX_PATH];
        DWORD n = GetCurrentDirectoryA(MAX_PATH, buf);
        if (n > 0 && n < MAX_PATH) {
            snprintf(s->drive_path, sizeof(s->drive_path), "%c:\\", buf[0]);
        } else {
            s->drive_path[0] = 0;
        }
    }

    s->hfile = CreateFileA(filename, raw_access(flags), FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, raw_attributes(flags, use_aio), nullptr);
    if (s->hfile == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        error_setg_win32(errp, err, "Could not open '%s'", filename);
        ret = err == ERROR_ACCESS_DENIED ? -EACCES : -EINVAL;
        goto fail;
    }

    if (use_aio) {
        s->aio = win32_aio_init();
        if (s->aio == nullptr) {
            CloseHandle(s->hfile);
            error_setg(errp, "Could not initialize AIO");
            ret = -EINVAL;
            goto fail;
        }
        ret = win32_aio_attach(s->aio, s->hfile);
        if (ret < 0) {
            win32_aio_cleanup(s->aio);
            s->aio = nullptr;
            CloseHandle(s->hfile);
            error_setg_errno(errp, -ret, "Could not enable AIO");
            goto fail;
        }
        win32_aio_attach_aio_context(s->aio, bdrv_get_aio_context(bs));
    }
    ret = 0;
fail:
    yvor_opts_del(opts);
    return ret;
}

static int hdev_probe_device(const char *filename)
{
    if (strstart(filename, "/dev/cdrom", nullptr)) {
        return 100;
    }
    if (is_windows_drive(filename)) {
        return 100;
    }
    return 0;
}

static void hdev_parse_filename(const char *filename, YDict *options, Error **errp)
{
    (void)errp;
    bdrv_parse_filename_strip_prefix(filename, "host_device:", options);
}

/* The letter of the first CD-ROM drive, or 0. */
static char find_cdrom(void)
{
    char drives[256];
    memset(drives, 0, sizeof(drives));
    GetLogicalDriveStringsA(sizeof(drives), drives);
    for (char *p = drives; *p; p += strlen(p) + 1) {
        if (GetDriveTypeA(p) == DRIVE_CDROM) {
            return p[0];
        }
    }
    return 0;
}

static int find_device_type(BlockDriverState *bs, const char *filename)
{
    BDRVRawState *s = (BDRVRawState *)bs->opaque;
    const char *p;
    if (strstart(filename, "\\\\.\\", &p) || strstart(filename, "//./", &p)) {
        if (stristart(p, "PhysicalDrive", nullptr)) {
            return FTYPE_HARDDISK;
        }
        snprintf(s->drive_path, sizeof(s->drive_path), "%c:\\", p[0]);
        switch (GetDriveTypeA(s->drive_path)) {
        case DRIVE_REMOVABLE:
        case DRIVE_FIXED:
            return FTYPE_HARDDISK;
        case DRIVE_CDROM:
            return FTYPE_CD;
        default:
            return FTYPE_FILE;
        }
    }
    return FTYPE_FILE;
}

static int hdev_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVRawState *s = (BDRVRawState *)bs->opaque;
    YvorOpts *opts;
    Error *local_err = nullptr;
    char device_name[64];
    int ret;

    ret = raw_parse_opts(options, &opts, errp);
    if (ret < 0) {
        return ret;
    }
    const char *filename = yvor_opt_get(opts, "filename");
    bool use_aio = get_aio_option(opts, flags, &local_err);
    if (!local_err && use_aio) {
        error_setg(&local_err, "AIO is not supported on Windows host devices");
    }
    if (local_err) {
        error_propagate(errp, local_err);
        ret = -EINVAL;
        goto done;
    }
    if (!filename) {
        filename = "";
    }

    if (strstart(filename, "/dev/cdrom", nullptr)) {
        char letter = find_cdrom();
        if (!letter) {
            error_setg(errp, "Could not open CD-ROM drive");
            ret = -ENOENT;
            goto done;
        }
        snprintf(device_name, sizeof(device_name), "\\\\.\\%c:", letter);
        filename = device_name;
    } else if (((filename[0] >= 'a' && filename[0] <= 'z') ||
                (filename[0] >= 'A' && filename[0] <= 'Z')) &&
               filename[1] == ':' && filename[2] == '\0') {
        snprintf(device_name, sizeof(device_name), "\\\\.\\%c:", filename[0]);
        filename = device_name;
    }
    s->type = find_device_type(bs, filename);

    s->hfile = CreateFileA(filename, raw_access(flags), FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, raw_attributes(flags, false), nullptr);
    if (s->hfile == INVALID_HANDLE_VALUE) {
        int err = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EINVAL;
        error_setg_errno(errp, err, "Could not open device");
        ret = -err;
        goto done;
    }
    ret = 0;
done:
    yvor_opts_del(opts);
    return ret;
}

/* ---- reopening ---- */

static int raw_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *queue, Error **errp)
{
    (void)queue;
    BlockDriverState *bs = state->bs;
    BDRVRawState *s = (BDRVRawState *)bs->opaque;
    YvorOpts *opts;
    Error *local_err = nullptr;
    int ret = raw_parse_opts(state->options, &opts, errp);
    if (ret < 0) {
        return ret;
    }
    const char *filename = yvor_opt_get(opts, "filename");
    bool use_aio = get_aio_option(opts, state->flags, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        ret = -EINVAL;
        goto done;
    }
    if (filename && strcmp(filename, bs->filename) != 0) {
        error_setg(errp, "Cannot change the option '%s'", "filename");
        ret = -EINVAL;
        goto done;
    }
    if (yvor_opt_get(opts, "aio") && use_aio != (s->aio != nullptr)) {
        error_setg(errp, "Cannot change the option '%s'", "aio");
        ret = -EINVAL;
        goto done;
    }
    state->opaque = nullptr;
    if (raw_access(state->flags) != raw_access(bs->open_flags) ||
        (state->flags & BDRV_O_CACHE_DIRECT) != (bs->open_flags & BDRV_O_CACHE_DIRECT)) {
        /* A new handle, checked against every open but this node's own. */
        HANDLE h = win32_file_reopen(s->hfile, raw_access(state->flags),
                                     raw_attributes(state->flags, s->aio != nullptr));
        if (h == INVALID_HANDLE_VALUE) {
            DWORD err = GetLastError();
            error_setg_win32(errp, err, "Could not reopen '%s'", bs->filename);
            ret = err == ERROR_ACCESS_DENIED ? -EACCES : -EINVAL;
            goto done;
        }
        if (s->aio && win32_aio_attach(s->aio, h) < 0) {
            CloseHandle(h);
            win32_file_reopen_abort(s->hfile);
            error_setg_errno(errp, EINVAL, "Could not enable AIO");
            ret = -EINVAL;
            goto done;
        }
        RawReopenState *rs = g_new0(RawReopenState, 1);
        rs->hfile = h;
        state->opaque = rs;
    }
    ret = 0;
done:
    yvor_opts_del(opts);
    return ret;
}

static void raw_close_handle(BlockDriverState *bs, HANDLE h)
{
    if (!CloseHandle(h)) {
        /* A close can be where a failed write-back shows. */
        DWORD err = GetLastError();
        g_autofree char *text = g_win32_error_message((gint)err);
        error_report("Could not close '%s': %s", bs->filename, text);
    }
}

static void raw_reopen_commit(BDRVReopenState *state)
{
    auto *rs = (RawReopenState *)state->opaque;
    if (rs) {
        BDRVRawState *s = (BDRVRawState *)state->bs->opaque;
        /* The held file would keep the old descriptor open. */
        raw_cached_reader_release(&s->cached);
        raw_close_handle(state->bs, s->hfile);
        s->hfile = rs->hfile;
        g_free(rs);
        state->opaque = nullptr;
    }
}

static void raw_reopen_abort(BDRVReopenState *state)
{
    auto *rs = (RawReopenState *)state->opaque;
    if (rs) {
        BDRVRawState *s = (BDRVRawState *)state->bs->opaque;
        CloseHandle(rs->hfile);
        win32_file_reopen_abort(s->hfile);
        g_free(rs);
        state->opaque = nullptr;
    }
}

/* ---- requests ---- */

/*
 * Direct I/O moves data straight between the caller's memory and the
 * device, so the host takes only element addresses that are multiples of
 * the node's min_mem_alignment and element lengths that are multiples of
 * its request_alignment (offsets and whole lengths come aligned from the
 * request engine). A request that is not so goes through one aligned
 * buffer of the node; any other, and every request without direct I/O,
 * keeps the caller's memory.
 */
typedef struct RawBounce {
    YVORIOVector *yiov;   /* the caller's vector */
    YVORIOVector bounce;  /* one element over buf */
    void *buf;
    bool is_read;
    BlockCompletionFunc *cb;
    void *opaque;
} RawBounce;

static bool raw_iov_fits_direct_io(BlockDriverState *bs, YVORIOVector *yiov)
{
    size_t mem = MAX(bs->bl.min_mem_alignment, (size_t)1);
    size_t len = MAX(bs->bl.request_alignment, 1u);
    for (int i = 0; i < yiov->niov; i++) {
        if ((uintptr_t)yiov->iov[i].iov_base % mem || yiov->iov[i].iov_len % len) {
            return false;
        }
    }
    return true;
}

/* Hands a request to the node's engine. */
static BlockAIOCB *raw_submit(BlockDriverState *bs, int64_t sector_num, YVORIOVector *yiov,
                              int nb_sectors, BlockCompletionFunc *cb, void *opaque, int type)
{
    BDRVRawState *s = (BDRVRawState *)bs->opaque;
    if (s->aio) {
        return win32_aio_submit(bs, s->aio, s->hfile, sector_num, yiov, nb_sectors, cb, opaque,
                                type);
    }
    return paio_submit(bs, s->hfile, sector_num << BDRV_SECTOR_BITS, yiov,
                       nb_sectors << BDRV_SECTOR_BITS, cb, opaque, type);
}

/* The end of a bounced request, in the node's context: a read's data go
 * to the caller's vector (the engine zero-filled past the end of the file
 * already). */
static void raw_bounce_complete(void *opaque, int ret)
{
    auto *b = (RawBounce *)opaque;
    if (ret == 0 && b->is_read) {
        yvor_iovec_from_buf(b->yiov, 0, b->buf, b->yiov->size);
    }
    BlockCompletionFunc *cb = b->cb;
    void *cb_opaque = b->opaque;
    yvor_iovec_destroy(&b->bounce);
    yvor_vfree(b->buf);
    g_free(b);
    cb(cb_opaque, ret);
}

/* A direct request in memory the host does not take: through a buffer. */
static BlockAIOCB *__attribute__((noinline))
raw_aio_rw_bounced(BlockDriverState *bs, int64_t sector_num, YVORIOVector *yiov, int nb_sectors,
                   BlockCompletionFunc *cb, void *opaque, int type)
{
    RawBounce *b = g_new0(RawBounce, 1);
    b->buf = yvor_try_blockalign(bs, yiov->size);
    if (!b->buf) {
        g_free(b);
        return nullptr;
    }
    b->yiov = yiov;
    b->is_read = type == AIO_TYPE_READ;
    b->cb = cb;
    b->opaque = opaque;
    if (!b->is_read) {
        yvor_iovec_to_buf(yiov, 0, b->buf, yiov->size);
    }
    yvor_iovec_init(&b->bounce, 1);
    yvor_iovec_add(&b->bounce, b->buf, yiov->size);
    BlockAIOCB *acb = raw_submit(bs, sector_num, &b->bounce, nb_sectors, raw_bounce_complete, b,
                                 type);
    if (!acb) {
        yvor_iovec_destroy(&b->bounce);
        yvor_vfree(b->buf);
        g_free(b);
    }
    return acb;
}

static BlockAIOCB *raw_aio_rw(BlockDriverState *bs, int64_t sector_num, YVORIOVector *yiov,
                              int nb_sectors, BlockCompletionFunc *cb, void *opaque, int type)
{
    if (!(bs->open_flags & BDRV_O_CACHE_DIRECT) || raw_iov_fits_direct_io(bs, yiov)) {
        return raw_submit(bs, sector_num, yiov, nb_sectors, cb, opaque, type);
    }
    return raw_aio_rw_bounced(bs, sector_num, yiov, nb_sectors, cb, opaque, type);
}

/*
 * The largest read done at once. Larger ones go to the pool even when
 * cached: several of them in flight on workers are copied in parallel,
 * where the calling thread would copy them one after another (an NBD
 * export's thread serving several connections, measured: pool ahead from
 * 64 KiB requests on, the calling thread ahead up to 32 KiB).
 */
#define RAW_AT_ONCE_MAX (32 * 1024)

/*
 * A read of the threads engine that the host's cache holds whole is done
 * here, on the calling thread, with a read that must not wait; it then
 * completes inside the submission. This departs on purpose from "every
 * transfer on a pool worker": a hand-off to a worker and back costs more
 * than such a read, and on a host whose CPUs are busy the worker must first
 * be scheduled. A read that would wait, is short (the end of the file), is
 * refused by the host or goes to the device directly takes the pool as
 * before, and so gives the same results; the request engine sees the same
 * completion either way (its callback, then no yield), so drains,
 * cancellations and the order of the callers' completions stay as they
 * are. Only for the request engine's own completion: another caller's
 * callback must not run inside its submission.
 */
static bool raw_read_at_once(BlockDriverState *bs, BDRVRawState *s, int64_t sector_num,
                             YVORIOVector *yiov, BlockCompletionFunc *cb)
{
    if (s->aio || cb != bdrv_co_io_em_complete || (bs->open_flags & BDRV_O_CACHE_DIRECT) ||
        yiov->size > RAW_AT_ONCE_MAX) {
        return false;
    }
    return raw_cached_read(&s->cached, s->hfile, yiov, (uint64_t)sector_num << BDRV_SECTOR_BITS);
}

static BlockAIOCB *raw_aio_readv(BlockDriverState *bs, int64_t sector_num, YVORIOVector *yiov,
                                 int nb_sectors, BlockCompletionFunc *cb, void *opaque)
{
    if (raw_read_at_once(bs, (BDRVRawState *)bs->opaque, sector_num, yiov, cb)) {
        cb(opaque, 0);
        return &bdrv_co_io_em_done;
    }
    return raw_aio_rw(bs, sector_num, yiov, nb_sectors, cb, opaque, AIO_TYPE_READ);
}

static BlockAIOCB *raw_aio_writev(BlockDriverState *bs, int64_t sector_num, YVORIOVector *yiov,
                                  int nb_sectors, BlockCompletionFunc *cb, void *opaque)
{
    return raw_aio_rw(bs, sector_num, yiov, nb_sectors, cb, opaque, AIO_TYPE_WRITE);
}

static BlockAIOCB *raw_aio_flush(BlockDriverState *bs, BlockCompletionFunc *cb, void *opaque)
{
    BDRVRawState *s = (BDRVRawState *)bs->opaque;
    return paio_submit(bs, s->hfile, 0, nullptr, 0, cb, opaque, AIO_TYPE_FLUSH);
}

static void raw_close(BlockDriverState *bs)
{
    BDRVRawState *s = (BDRVRawState *)bs->opaque;
    while (RawWin32AIOData *acb = s->free_acbs) {
        s->free_acbs = acb->next_free;
        g_free(acb);
    }
    s->n_free_acbs = 0;
    raw_cached_reader_release(&s->cached);
    if (s->aio) {
        win32_aio_detach_aio_context(s->aio, bdrv_get_aio_context(bs));
        win32_aio_cleanup(s->aio);
        s->aio = nullptr;
    }
    raw_close_handle(bs, s->hfile);
    s->hfile = INVALID_HANDLE_VALUE;
    if (bs->open_flags & BDRV_O_TEMP_FILE) {
        if (_unlink(bs->filename) < 0) {
            error_report("Could not remove '%s': %s", bs->filename, strerror(errno));
        }
    }
}

/* ---- sizes and limits ---- */

/* The request alignment of the node's device or drive. */
static void raw_probe_request_alignment(BlockDriverState *bs)
{
    BDRVRawState *s = (BDRVRawState *)bs->opaque;
    DWORD sectors_per_cluster, bytes_per_sector, free_clusters, total_clusters;
    DISK_GEOMETRY_EX dg;
    DWORD count;

    if (s->type == FTYPE_CD) {
        bs->bl.request_alignment = 2048;
        return;
    }
    if (s->type == FTYPE_HARDDISK) {
        if (DeviceIoControl(s->hfile, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &dg,
                            sizeof(dg), &count, nullptr)) {
            bs->bl.request_alignment = dg.Geometry.BytesPerSector;
            return;
        }
    }
    if (s->drive_path[0] &&
        GetDiskFreeSpaceA(s->drive_path, &sectors_per_cluster, &bytes_per_sector,
                          &free_clusters, &total_clusters)) {
        bs->bl.request_alignment = bytes_per_sector;
        return;
    }
    /* No drive to ask: the sector size of the device under the file
     * itself, which direct I/O must respect. */
    if (DeviceIoControl(s->hfile, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &dg,
                        sizeof(dg), &count, nullptr) &&
        dg.Geometry.BytesPerSector > bs->bl.request_alignment) {
        bs->bl.request_alignment = dg.Geometry.BytesPerSector;
    }
}

/* The largest request alignment the direct I/O probe tries. */
#define RAW_DIRECT_PROBE_MAX 65536

/*
 * Direct I/O: memory aligned to a page (or 4 KiB, whichever is larger) is
 * taken by every device, and the request alignment is raised from the
 * sector size while a read of that many bytes at the start of the file is
 * refused as misaligned, since a file system may ask more than its
 * device. An empty file reads nothing and so keeps the sector size.
 */
static void raw_probe_direct_alignment(BlockDriverState *bs)
{
    BDRVRawState *s = (BDRVRawState *)bs->opaque;
    size_t mem = MAX((size_t)4096, (size_t)yvor_real_host_page_size);
    bs->bl.min_mem_alignment = MAX(bs->bl.min_mem_alignment, mem);
    bs->bl.opt_mem_alignment = MAX(bs->bl.opt_mem_alignment, mem);

    void *buf = yvor_try_memalign(mem, RAW_DIRECT_PROBE_MAX);
    if (!buf) {
        return;
    }
    for (uint32_t align = bs->bl.request_alignment; align <= RAW_DIRECT_PROBE_MAX; align *= 2) {
        struct iovec iov = {buf, align};
        size_t moved;
        if (win32_file_transfer_vector(s->hfile, false, &iov, 1, 0, &moved) ||
            GetLastError() != ERROR_INVALID_PARAMETER) {
            bs->bl.request_alignment = align;
            break;
        }
    }
    yvor_vfree(buf);
}

static void raw_probe_alignment(BlockDriverState *bs, Error **errp)
{
    (void)errp;
    raw_probe_request_alignment(bs);
    if (bs->open_flags & BDRV_O_CACHE_DIRECT) {
        raw_probe_direct_alignment(bs);
    }
}

static int64_t raw_getlength(BlockDriverState *bs)
{
    BDRVRawState *s = (BDRVRawState *)bs->opaque;
    switch (s->type) {
    case FTYPE_FILE: {
        LARGE_INTEGER l;
        if (!GetFileSizeEx(s->hfile, &l)) {
            return -EIO;
        }
        return l.QuadPart;
    }
    case FTYPE_CD: {
        ULARGE_INTEGER available, total, total_free;
        if (!GetDiskFreeSpaceExA(s->drive_path, &available, &total, &total_free)) {
            return -EIO;
        }
        return (int64_t)total.QuadPart;
    }
    case FTYPE_HARDDISK: {
        DISK_GEOMETRY_EX dg;
        DWORD count;
        if (!DeviceIoControl(s->hfile, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &dg,
                             sizeof(dg), &count, nullptr)) {
            return -EIO;
        }
        return dg.DiskSize.QuadPart;
    }
    default:
        return -EIO;
    }
}

static int64_t raw_get_allocated_file_size(BlockDriverState *bs)
{
    DWORD high = 0;
    DWORD low = GetCompressedFileSizeA(bs->filename, &high);
    if (low != INVALID_FILE_SIZE || GetLastError() == NO_ERROR) {
        return (int64_t)(((uint64_t)high << 32) | low);
    }
    struct stat st;
    if (_stati64(bs->filename, &st) < 0) {
        return -errno;
    }
    return st.st_size;
}

static int raw_truncate(BlockDriverState *bs, int64_t offset, PreallocMode prealloc,
                        Error **errp)
{
    BDRVRawState *s = (BDRVRawState *)bs->opaque;
    if (prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, "Unsupported preallocation mode '%s'",
                   yapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(s->hfile, distance, nullptr, FILE_BEGIN)) {
        error_setg_win32(errp, GetLastError(), "SetFilePointer error");
        return -EIO;
    }
    if (!SetEndOfFile(s->hfile)) {
        error_setg_win32(errp, GetLastError(), "SetEndOfFile error");
        return -EIO;
    }
    return 0;
}

static int coroutine_fn raw_co_create_opts(const char *filename, YvorOpts *opts, Error **errp)
{
    strstart(filename, "file:", &filename);
    int64_t total_size =
        (int64_t)ROUND_UP(yvor_opt_get_size_del(opts, "size", 0), BDRV_SECTOR_SIZE);

    int fd = yvor_open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0644);
    if (fd < 0) {
        error_setg_errno(errp, errno, "Could not create file");
        return -EIO;
    }
    DWORD unused;
    DeviceIoControl((HANDLE)_get_osfhandle(fd), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                    &unused, nullptr);
    int ret = 0;
    if (ftruncate64(fd, total_size) < 0) {
        ret = -errno;
        error_setg_errno(errp, -ret, "Could not resize file");
    }
    if (yvor_close(fd) < 0 && ret == 0) {
        ret = -errno;
        error_setg_errno(errp, -ret, "Could not close the new file");
    }
    return ret;
}

/* ---- contexts ---- */

static void raw_detach_aio_context(BlockDriverState *bs)
{
    BDRVRawState *s = (BDRVRawState *)bs->opaque;
    if (s->aio) {
        win32_aio_detach_aio_context(s->aio, bdrv_get_aio_context(bs));
    }
}

static void raw_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    BDRVRawState *s = (BDRVRawState *)bs->opaque;
    if (s->aio) {
        win32_aio_attach_aio_context(s->aio, new_context);
    }
}

/* ---- the tables ---- */

static const BlockDriver bdrv_file = {
    .format_name = "file",
    .instance_size = sizeof(BDRVRawState),
    .bdrv_parse_filename = raw_parse_filename,
    .bdrv_needs_filename = true,
    .bdrv_reopen_prepare = raw_reopen_prepare,
    .bdrv_reopen_commit = raw_reopen_commit,
    .bdrv_reopen_abort = raw_reopen_abort,
    .bdrv_file_open = raw_open,
    .bdrv_close = raw_close,
    .bdrv_co_create_opts = raw_co_create_opts,
    .bdrv_aio_readv = raw_aio_readv,
    .bdrv_aio_writev = raw_aio_writev,
    .bdrv_aio_flush = raw_aio_flush,
    .protocol_name = "file",
    .bdrv_truncate = raw_truncate,
    .bdrv_getlength = raw_getlength,
    .has_variable_length = false,
    .bdrv_get_allocated_file_size = raw_get_allocated_file_size,
    .create_opts = &raw_create_opts,
    .bdrv_refresh_limits = raw_probe_alignment,
    .bdrv_has_zero_init = bdrv_has_zero_init_1,
    /* A native-I/O node's completion handler follows it between contexts. */
    .bdrv_detach_aio_context = raw_detach_aio_context,
    .bdrv_attach_aio_context = raw_attach_aio_context,
};

static const BlockDriver bdrv_host_device = {
    .format_name = "host_device",
    .instance_size = sizeof(BDRVRawState),
    .bdrv_probe_device = hdev_probe_device,
    .bdrv_parse_filename = hdev_parse_filename,
    .bdrv_needs_filename = true,
    .bdrv_reopen_prepare = raw_reopen_prepare,
    .bdrv_reopen_commit = raw_reopen_commit,
    .bdrv_reopen_abort = raw_reopen_abort,
    .bdrv_file_open = hdev_open,
    .bdrv_close = raw_close,
    .bdrv_aio_readv = raw_aio_readv,
    .bdrv_aio_writev = raw_aio_writev,
    .bdrv_aio_flush = raw_aio_flush,
    .protocol_name = "host_device",
    .bdrv_getlength = raw_getlength,
    .has_variable_length = true,
    .bdrv_get_allocated_file_size = raw_get_allocated_file_size,
    /* Devices have sector sizes of their own (2048 for a CD-ROM). */
    .bdrv_refresh_limits = raw_probe_alignment,
    .bdrv_detach_aio_context = raw_detach_aio_context,
    .bdrv_attach_aio_context = raw_attach_aio_context,
};

void bdrv_file_init(void)
{
    bdrv_register(&bdrv_file);
    bdrv_register(&bdrv_host_device);
}
