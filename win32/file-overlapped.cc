/*
 * Overlapped transfers of file handles: a few threads of this layer run
 * them and report to the record's event and the file's completion port.
 */
#include "yvor/osdep.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "file_internal.h"
#include "win32_internal.h"

namespace {

struct IoJob {
    Win32Handle *e; /* held until the transfer has ended */
    bool write;
    void *buf;
    DWORD len;
    off_t off;
    OVERLAPPED *ov;
};

struct IoQueue {
    std::mutex lock;
    std::condition_variable cond;
    std::deque<IoJob> jobs;
    int threads = 0;
    int idle = 0;
};

/* Never freed: its threads may still wait on it while the process exits. */
IoQueue *io_queue = new IoQueue;
constexpr int IO_THREADS_MAX = 8;

void io_complete(const IoJob &job, size_t n, int err)
{
    DWORD code = 0;
    if (err) {
        code = win32_file_io_error(err);
    } else if (!job.write && n == 0 && job.len > 0) {
        code = ERROR_HANDLE_EOF;
    }
    job.ov->InternalHigh = n;
    std::atomic_ref<ULONG_PTR>(job.ov->Internal).store(win32_file_io_status(code), std::memory_order_release);
    ULONG_PTR key = 0;
    Win32Iocp *port = win32_file_port(job.e, &key);
    HANDLE ev = job.ov->hEvent;
    if (port) {
        win32_iocp_post(port, (DWORD)n, key, job.ov, code);
        win32_iocp_unref(port);
    }
    if (ev) {
        SetEvent(ev);
    }
    win32_handle_put(job.e);
}

void io_thread()
{
    std::unique_lock<std::mutex> guard(io_queue->lock);
    for (;;) {
        while (io_queue->jobs.empty()) {
            io_queue->idle++;
            io_queue->cond.wait(guard);
            io_queue->idle--;
        }
        IoJob job = io_queue->jobs.front();
        io_queue->jobs.pop_front();
        guard.unlock();
        int err;
        size_t n = win32_file_transfer(job.e->fd, job.write, job.buf, job.len, job.off, &err);
        io_complete(job, n, err);
        guard.lock();
    }
}

} // namespace

BOOL win32_file_io_start(Win32Handle *e, bool write, void *buf, DWORD len, OVERLAPPED *ov)
{
    ov->InternalHigh = 0;
    std::atomic_ref<ULONG_PTR>(ov->Internal).store(STATUS_PENDING, std::memory_order_release);
    off_t off = (off_t)(((uint64_t)ov->u.s.OffsetHigh << 32) | ov->u.s.Offset);
    {
        std::lock_guard<std::mutex> guard(io_queue->lock);
        io_queue->jobs.push_back(IoJob{e, write, buf, len, off, ov});
        if (io_queue->idle == 0 && io_queue->threads < IO_THREADS_MAX) {
            io_queue->threads++;
            std::thread(io_thread).detach();
        } else {
            io_queue->cond.notify_one();
        }
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

