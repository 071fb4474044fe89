/*
 * The native overlapped I/O engine of the file protocol: one completion
 * port and one event per node; every request names the event in its
 * OVERLAPPED, and the event's handler drains the port.
 *
 * A read of a cached file that the host's cache can serve whole is done at
 * once on the submitting thread, without the port (no system call beyond
 * the read itself). For the request engine's coroutines it completes inside
 * the submission (bdrv_co_io_em_complete takes that); for any other caller
 * its completion runs the same way as any other, from a bottom half of the
 * node's context, never inside the submission.
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "block/raw-aio.h"
#include "yvor/event_notifier.h"
#include "yvor/oslib.h"
#include "win32/windows.h"

struct YVORWin32AIOState {
    HANDLE hIOCP;
    EventNotifier e;
    int count;
    AioContext *aio_ctx;
    /* Reads done at once, in submission order, for done_bh to complete. */
    struct YVORWin32AIOCB *done_head, *done_tail;
    unsigned n_done;
    YVORBH *done_bh; /* in aio_ctx while attached */
    /* Reads done at once (its file dropped when a handle is attached and
     * at cleanup). */
    RawCachedReader cached;
    /* Ended requests kept for reuse, linked through done_next. */
    struct YVORWin32AIOCB *free_cbs;
    unsigned n_free_cbs;
};

/* Ended requests an engine keeps for reuse. */
#define WIN32_AIO_FREE_CBS 16

typedef struct YVORWin32AIOCB {
    BlockAIOCB common;
    int nbytes;
    OVERLAPPED ov;
    YVORIOVector *yiov;
    void *buf;
    bool is_read;
    bool is_linear;
    /* On the state's list of reads done at once, or of those kept for reuse. */
    struct YVORWin32AIOCB *done_next;
} YVORWin32AIOCB;

static const AIOCBInfo win32_aiocb_info = {
    .cancel_async = nullptr,
    .get_aio_context = nullptr,
    .aiocb_size = sizeof(YVORWin32AIOCB),
};

/* Drops the completion's reference to a request; the last one keeps it for
 * reuse while there is room. */
static void win32_aio_unref(YVORWin32AIOState *s, YVORWin32AIOCB *waiocb)
{
    if (waiocb->common.refcnt == 1 && s->n_free_cbs < WIN32_AIO_FREE_CBS) {
        waiocb->common.refcnt = 0;
        waiocb->done_next = s->free_cbs;
        s->free_cbs = waiocb;
        s->n_free_cbs++;
        return;
    }
    yvor_aio_unref(waiocb);
}

/* The result of one finished request; `ok` and `error` are what the
 * dequeue reported, `moved` its byte count. */
static void win32_aio_process_completion(YVORWin32AIOState *s, YVORWin32AIOCB *waiocb,
                                         bool ok, DWORD error, DWORD moved)
{
    s->count--;
    ULONG_PTR status = waiocb->ov.Internal;
    bool eof = waiocb->is_read &&
               (status == STATUS_END_OF_FILE || (!ok && error == ERROR_HANDLE_EOF));
    int ret = 0;
    if (eof) {
        /* Nothing left to read: the whole request reads as zeroes. */
        moved = 0;
    } else if (!ok || status != STATUS_SUCCESS) {
        /* On purpose -EIO or -ENOSPC, never zeroes or -EINVAL for a failure. */
        bool full = status == STATUS_DISK_FULL || error == ERROR_DISK_FULL ||
                    error == ERROR_HANDLE_DISK_FULL;
        ret = full ? -ENOSPC : -EIO;
    } else if (moved < (DWORD)waiocb->nbytes && !waiocb->is_read) {
        ret = -EINVAL;
    }

    if (ret == 0 && waiocb->is_read) {
        size_t got = std::min<size_t>(moved, (size_t)waiocb->nbytes);
        if (!waiocb->is_linear) {
            yvor_iovec_from_buf(waiocb->yiov, 0, waiocb->buf, got);
        }
        if (got < (size_t)waiocb->nbytes) {
            /* End of file: the caller sees zeroes past the bytes read. */
            yvor_iovec_memset(waiocb->yiov, got, 0, (size_t)waiocb->nbytes - got);
        }
    }
    if (!waiocb->is_linear) {
        yvor_vfree(waiocb->buf);
    }
    waiocb->common.cb(waiocb->common.opaque, ret);
    win32_aio_unref(s, waiocb);
}

static void win32_aio_completion_cb(EventNotifier *e)
{
    YVORWin32AIOState *s = container_of(e, YVORWin32AIOState, e);
    event_notifier_test_and_clear(&s->e);
    for (;;) {
        DWORD moved = 0;
        ULONG_PTR key = 0;
        OVERLAPPED *ov = nullptr;
        BOOL ok = GetQueuedCompletionStatus(s->hIOCP, &moved, &key, &ov, 0);
        DWORD error = ok ? 0 : GetLastError();
        if (!ov) {
            break;
        }
        YVORWin32AIOCB *waiocb = container_of(ov, YVORWin32AIOCB, ov);
        win32_aio_process_completion(s, waiocb, ok, error, moved);
    }
}

/* Completes the reads that were done at once, those queued when it starts;
 * later ones wait for the next round, so a reader that submits again from
 * its callback cannot keep the context from its other work. */
static void win32_aio_done_bh(void *opaque)
{
    YVORWin32AIOState *s = (YVORWin32AIOState *)opaque;
    for (unsigned n = s->n_done; n > 0 && s->done_head; n--) {
        YVORWin32AIOCB *waiocb = s->done_head;
        s->done_head = waiocb->done_next;
        s->n_done--;
        if (!s->done_head) {
            s->done_tail = nullptr;
        } else {
            /* A callback that polls the context while it waits for one of
             * the others finds them. */
            yvor_bh_schedule(s->done_bh);
        }
        win32_aio_process_completion(s, waiocb, true, 0, (DWORD)waiocb->nbytes);
    }
}

void raw_cached_reader_release(RawCachedReader *r)
{
    if (r->held) {
        win32_file_release(r->held);
        r->held = nullptr;
    }
}

bool raw_cached_read(RawCachedReader *r, HANDLE hfile, YVORIOVector *yiov, uint64_t offset)
{
    if (r->unsupported || yiov->niov < 1) {
        return false;
    }
    if (!r->held || r->file != hfile) {
        raw_cached_reader_release(r);
        r->held = win32_file_hold(hfile);
        if (!r->held) {
            return false;
        }
        r->file = hfile;
    }
    size_t moved;
    if (!win32_file_read_cached_held(r->held, yiov->iov, yiov->niov, offset, &moved)) {
        if (GetLastError() == ERROR_NOT_SUPPORTED) {
            r->unsupported = true;
        }
        return false;
    }
    return true;
}

/* A read of nbytes at offset that the host's cache serves whole, straight
 * into the caller's vector. */
static bool win32_aio_read_cached(BlockDriverState *bs, YVORWin32AIOState *aio, HANDLE hfile,
                                  uint64_t offset, YVORIOVector *yiov, int nbytes)
{
    /* A file without the host's cache would wait for the device here. */
    if (!aio->done_bh || (bs->open_flags & BDRV_O_CACHE_DIRECT) || yiov->size != (size_t)nbytes) {
        return false;
    }
    return raw_cached_read(&aio->cached, hfile, yiov, offset);
}

/* A read that the host's cache serves whole; its completion is queued for
 * the context. */
static bool win32_aio_read_now(BlockDriverState *bs, YVORWin32AIOState *aio, HANDLE hfile,
                               uint64_t offset, YVORIOVector *yiov, YVORWin32AIOCB *waiocb)
{
    if (!win32_aio_read_cached(bs, aio, hfile, offset, yiov, waiocb->nbytes)) {
        return false;
    }
    waiocb->buf = nullptr;
    waiocb->is_linear = true;
    waiocb->ov.Internal = STATUS_SUCCESS;
    waiocb->done_next = nullptr;
    if (aio->done_tail) {
        aio->done_tail->done_next = waiocb;
    } else {
        aio->done_head = waiocb;
    }
    aio->done_tail = waiocb;
    aio->n_done++;
    aio->count++;
    yvor_bh_schedule(aio->done_bh);
    return true;
}

/* A request with a control block, completed from the context. */
static BlockAIOCB *__attribute__((noinline))
win32_aio_submit_cb(BlockDriverState *bs, YVORWin32AIOState *aio, HANDLE hfile,
                    int64_t sector_num, YVORIOVector *yiov, int nb_sectors,
                    BlockCompletionFunc *cb, void *opaque, int type)
{
    YVORWin32AIOCB *waiocb = aio->free_cbs;
    if (waiocb) {
        aio->free_cbs = waiocb->done_next;
        aio->n_free_cbs--;
        yvor_aio_init(&waiocb->common, &win32_aiocb_info, bs, cb, opaque);
    } else {
        waiocb = (YVORWin32AIOCB *)yvor_aio_get(&win32_aiocb_info, bs, cb, opaque);
    }
    uint64_t offset = (uint64_t)sector_num * 512;
    waiocb->nbytes = nb_sectors * 512;
    waiocb->yiov = yiov;
    waiocb->is_read = type == AIO_TYPE_READ;

    if (waiocb->is_read && win32_aio_read_now(bs, aio, hfile, offset, yiov, waiocb)) {
        return &waiocb->common;
    }

    if (yiov->niov > 1) {
        waiocb->buf = yvor_try_blockalign(bs, yiov->size);
        if (!waiocb->buf) {
            yvor_aio_unref(waiocb);
            return nullptr;
        }
        if (type & AIO_TYPE_WRITE) {
            iov_to_buf(yiov->iov, (unsigned)yiov->niov, 0, waiocb->buf, yiov->size);
        }
        waiocb->is_linear = false;
    } else {
        waiocb->buf = yiov->niov ? yiov->iov[0].iov_base : nullptr;
        waiocb->is_linear = true;
    }

    memset(&waiocb->ov, 0, sizeof(waiocb->ov));
    win32_overlapped_set_offset(&waiocb->ov, offset);
    waiocb->ov.hEvent = event_notifier_get_handle(&aio->e);

    aio->count++;

    BOOL rc = (type & AIO_TYPE_READ)
                  ? ReadFile(hfile, waiocb->buf, (DWORD)waiocb->nbytes, nullptr, &waiocb->ov)
                  : WriteFile(hfile, waiocb->buf, (DWORD)waiocb->nbytes, nullptr, &waiocb->ov);
    if (rc || GetLastError() == ERROR_IO_PENDING) {
        return &waiocb->common;
    }
    aio->count--;
    if (!waiocb->is_linear) {
        yvor_vfree(waiocb->buf);
    }
    yvor_aio_unref(waiocb);
    /*
     * Starting the transfer reset the shared event, which may have carried
     * the completion of an earlier request whose packet is already in the
     * port: set it again so the handler looks.
     */
    event_notifier_set(&aio->e);
    return nullptr;
}

BlockAIOCB *win32_aio_submit(BlockDriverState *bs, YVORWin32AIOState *aio, HANDLE hfile,
                             int64_t sector_num, YVORIOVector *yiov, int nb_sectors,
                             BlockCompletionFunc *cb, void *opaque, int type)
{
    /*
     * The request engine's own completion takes a result inside the
     * submission: a read the cache serves whole ends here, without a
     * control block, bottom half, yield or poll.
     */
    if (type == AIO_TYPE_READ && cb == bdrv_co_io_em_complete &&
        win32_aio_read_cached(bs, aio, hfile, (uint64_t)sector_num * 512, yiov,
                              nb_sectors * 512)) {
        cb(opaque, 0);
        return &bdrv_co_io_em_done;
    }
    return win32_aio_submit_cb(bs, aio, hfile, sector_num, yiov, nb_sectors, cb, opaque, type);
}

int win32_aio_attach(YVORWin32AIOState *aio, HANDLE hfile)
{
    /* The node may read through this handle from now on. */
    raw_cached_reader_release(&aio->cached);
    if (CreateIoCompletionPort(hfile, aio->hIOCP, (ULONG_PTR)0, 0) == nullptr) {
        return -EINVAL;
    }
    return 0;
}

void win32_aio_detach_aio_context(YVORWin32AIOState *aio, AioContext *old_context)
{
    /* The node is drained before it leaves its context: nothing waits. */
    yvor_assert(!aio->done_head);
    yvor_bh_delete(aio->done_bh);
    aio->done_bh = nullptr;
    aio_set_event_notifier(old_context, &aio->e, false, nullptr, nullptr);
    aio->aio_ctx = nullptr;
}

void win32_aio_attach_aio_context(YVORWin32AIOState *aio, AioContext *new_context)
{
    aio->aio_ctx = new_context;
    aio->done_bh = aio_bh_new(new_context, win32_aio_done_bh, aio);
    aio_set_event_notifier(new_context, &aio->e, false, win32_aio_completion_cb, nullptr);
}

YVORWin32AIOState *win32_aio_init(void)
{
    YVORWin32AIOState *s = g_new0(YVORWin32AIOState, 1);
    if (event_notifier_init(&s->e, false) < 0) {
        g_free(s);
        return nullptr;
    }
    s->hIOCP = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (s->hIOCP == nullptr) {
        event_notifier_cleanup(&s->e);
        g_free(s);
        return nullptr;
    }
    return s;
}

void win32_aio_cleanup(YVORWin32AIOState *aio)
{
    yvor_assert(!aio->aio_ctx);
    raw_cached_reader_release(&aio->cached);
    while (YVORWin32AIOCB *waiocb = aio->free_cbs) {
        aio->free_cbs = waiocb->done_next;
        g_free(waiocb);
    }
    CloseHandle(aio->hIOCP);
    event_notifier_cleanup(&aio->e);
    g_free(aio);
}
