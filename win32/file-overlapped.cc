/*
 * Overlapped transfers of file handles. A file tied to a completion port
 * whose ring can take the transfer runs it there (win32/iocp.cc); every
 * other transfer runs on a few threads of this layer, which report to the
 * record, the file's completion port and the record's event.
 *
 * The order of a completion, on either road: everything the engine needs
 * from the record (its offset, its event) is read when the transfer starts;
 * at the end the file is let go of, then the count and the status are
 * stored in the record, which is not touched again, so a consumer that
 * sees the status may free it.
 * The packet is queued before the event is set, so a consumer woken by the
 * event finds the packet; and the event is held (here by a reference to its
 * table entry, on a ring by the kernel) from the start, so a signal that
 * comes after the consumer took the packet and closed the event never
 * reaches a handle that took its number since.
 */
#include "yvor/osdep.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "file_internal.h"
#include "win32_internal.h"

namespace {

struct IoJob {
    Win32Handle *e;  /* held until the transfer has ended */
    Win32Handle *ev; /* the record's event, held likewise; null for none */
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

/* SetEvent on a held event entry: an event's signal is its eventfd counter. */
void event_entry_set(Win32Handle *ev)
{
    uint64_t one = 1;
    ssize_t r;
    do {
        r = write(ev->fd, &one, sizeof(one));
    } while (r < 0 && errno == EINTR);
}

void io_complete(const IoJob &job, size_t n, int err)
{
    ULONG_PTR key = 0;
    Win32Iocp *port = win32_file_port(job.e, &key);
    /* The file is let go of before anyone can see the end, so that one who
     * closes it then (and even ends the process) finds it released. */
    win32_handle_put(job.e);
    OVERLAPPED *ov = job.ov;
    DWORD code;
    win32_file_io_finish(ov, job.write, job.len, n, err, &code);
    /* The record may be gone from here on: only the pointer value is used. */
    if (port) {
        win32_iocp_post(port, (DWORD)n, key, ov, code);
        win32_iocp_unref(port);
    }
    if (job.ev) {
        event_entry_set(job.ev);
        win32_handle_put(job.ev);
    }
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

void win32_file_io_finish(OVERLAPPED *ov, bool write, DWORD len, size_t n, int err, DWORD *code)
{
    DWORD c = 0;
    if (err) {
        c = win32_file_io_error(err);
    } else if (!write && n == 0 && len > 0) {
        c = ERROR_HANDLE_EOF;
    }
    ov->InternalHigh = n;
    std::atomic_ref<ULONG_PTR>(ov->Internal).store(win32_file_io_status(c), std::memory_order_release);
    *code = c;
}

BOOL win32_file_io_start(Win32Handle *e, bool write, void *buf, DWORD len, OVERLAPPED *ov)
{
    ov->InternalHigh = 0;
    std::atomic_ref<ULONG_PTR>(ov->Internal).store(STATUS_PENDING, std::memory_order_release);
    off_t off = (off_t)(((uint64_t)ov->u.s.OffsetHigh << 32) | ov->u.s.Offset);

    ULONG_PTR key = 0;
    if (Win32Iocp *port = win32_file_port(e, &key)) {
        bool on_ring = win32_iocp_ring_start(port, e, write, buf, len, off, ov, key);
        win32_iocp_unref(port);
        if (on_ring) {
            SetLastError(ERROR_IO_PENDING);
            return FALSE; /* the ring's transfer owns e now */
        }
    }

    /* An event handle that is no open event is no event, as SetEvent on it
     * would do nothing. */
    Win32Handle *ev = ov->hEvent ? win32_handle_get(ov->hEvent, WIN32_HANDLE_KIND_EVENT) : nullptr;
    {
        std::lock_guard<std::mutex> guard(io_queue->lock);
        io_queue->jobs.push_back(IoJob{e, ev, write, buf, len, off, ov});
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
