/*
 * The native overlapped I/O engine of the file protocol: one completion
 * port and one event per node; every request names the event in its
 * OVERLAPPED, and the event's handler drains the port.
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
};

typedef struct YVORWin32AIOCB {
    BlockAIOCB common;
    int nbytes;
    OVERLAPPED ov;
    YVORIOVector *yiov;
    void *buf;
    bool is_read;
    bool is_linear;
} YVORWin32AIOCB;

static const AIOCBInfo win32_aiocb_info = {
    .cancel_async = nullptr,
    .get_aio_context = nullptr,
    .aiocb_size = sizeof(YVORWin32AIOCB),
};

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
    yvor_aio_unref(waiocb);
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

BlockAIOCB *win32_aio_submit(BlockDriverState *bs, YVORWin32AIOState *aio, HANDLE hfile,
                             int64_t sector_num, YVORIOVector *yiov, int nb_sectors,
                             BlockCompletionFunc *cb, void *opaque, int type)
{
    auto *waiocb = (YVORWin32AIOCB *)yvor_aio_get(&win32_aiocb_info, bs, cb, opaque);
    uint64_t offset = (uint64_t)sector_num * 512;
    waiocb->nbytes = nb_sectors * 512;
    waiocb->yiov = yiov;
    waiocb->is_read = type == AIO_TYPE_READ;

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

int win32_aio_attach(YVORWin32AIOState *aio, HANDLE hfile)
{
    if (CreateIoCompletionPort(hfile, aio->hIOCP, (ULONG_PTR)0, 0) == nullptr) {
        return -EINVAL;
    }
    return 0;
}

void win32_aio_detach_aio_context(YVORWin32AIOState *aio, AioContext *old_context)
{
    aio_set_event_notifier(old_context, &aio->e, false, nullptr, nullptr);
    aio->aio_ctx = nullptr;
}

void win32_aio_attach_aio_context(YVORWin32AIOState *aio, AioContext *new_context)
{
    aio->aio_ctx = new_context;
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
    CloseHandle(aio->hIOCP);
    event_notifier_cleanup(&aio->e);
    g_free(aio);
}
