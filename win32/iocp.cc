/*
 * I/O completion ports.
 *
 * A port holds a locked first-in-first-out queue of packets (those posted by
 * PostQueuedCompletionStatus and by transfers that ran on helper threads)
 * and, where the kernel allows it, an io_uring instance on which the
 * overlapped transfers of the files tied to it run. The ring's completions
 * are reaped by GetQueuedCompletionStatus on the dequeuing thread, so a
 * transfer that the kernel finishes at once never crosses threads.
 *
 * The ring has one eventfd registered with it: the event of the records of
 * its transfers (they all name the same one in the engines that use ports).
 * The kernel signals it after each completion entry is visible in the ring,
 * so a consumer woken by the event always finds the entry, and the kernel
 * holds the event object itself: a signal that comes after the consumer
 * closed the handle never reaches a descriptor that took the number since.
 * A transfer that names another event while transfers of the registered one
 * are in flight runs on the helper threads instead.
 *
 * Where io_uring is refused (io_uring_setup failing, e.g. with EPERM or
 * ENOSYS, which is also what /proc/sys/kernel/io_uring_disabled makes it
 * do), or lacks what we need, every port runs on the helper threads and a
 * condition variable wakes its dequeuers. The kernel is asked once per
 * process.
 */
#include "yvor/osdep.h"

#include <atomic>
#include <vector>

#include <liburing.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include "file_internal.h"
#include "win32_internal.h"

namespace {

/* Completion entries of a port's ring; transfers beyond that many in flight
 * run on the helper threads, so the completion ring never overflows. */
constexpr unsigned RING_SQ_ENTRIES = 256;
constexpr unsigned RING_CQ_ENTRIES = 1024;

/* One transfer on a ring: the user data of its submission entry. */
struct RingOp {
    Win32Handle *file; /* held until the transfer has ended */
    OVERLAPPED *ov;
    ULONG_PTR key;
    void *buf;
    DWORD len;
    off_t off;
    size_t done; /* bytes moved by earlier parts of a partial transfer */
    bool write;
    unsigned retries; /* submissions again after an interruption */
};

/*
 * io_uring ties a request to the thread that submitted it: when that thread
 * ends, the kernel cancels its requests that have not started (ECANCELED)
 * and fails those waiting to be retried on it (EFAULT). A transfer must
 * outlive the thread that started it, as it does on the helper threads, so
 * the thread that reaps such a result submits the rest again; a real EFAULT
 * (a bad buffer) then comes back the same and is reported after a few
 * tries, as is an interruption that keeps recurring.
 */
constexpr unsigned RING_RETRIES = 4;

bool ring_result_retried(int res)
{
    return res == -EINTR || res == -ECANCELED || res == -EFAULT;
}

} // namespace

struct Win32Iocp {
    int refcnt;  /* atomic: the port's handles and the files tied to it */
    int handles; /* atomic: the port's open handles */
    GMutex lock; /* guards everything below */
    GCond cond;  /* wakes dequeuers of a port without a ring */
    GQueue packets; /* of IocpPacket */
    /* The ring of a port that has one: */
    bool has_ring;
    struct io_uring ring;
    int wake_fd;             /* eventfd: a packet was queued while dequeuers sleep */
    int waiters;             /* dequeuers sleeping on the ring and wake_fd */
    unsigned inflight;       /* transfers submitted and not yet reaped */
    Win32Handle *ring_event; /* held: the event registered with the ring, or null */
};

namespace {

struct IocpPacket {
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED *ov;
    DWORD error;
};

enum { RING_UNKNOWN = 0, RING_YES = 1, RING_NO = 2 };
int ring_state;     /* atomic: what the kernel said */
bool ring_disabled; /* atomic: test-only, ports made now run on helper threads */

/* Asks the kernel once for a ring with what the ports need. */
bool probe_ring()
{
    struct io_uring r;
    if (io_uring_queue_init(4, &r, 0) < 0) {
        return false; /* EPERM (disabled or filtered), ENOSYS, ... */
    }
    bool ok = (r.features & IORING_FEAT_NODROP) != 0;
    struct io_uring_probe *probe = io_uring_get_probe_ring(&r);
    ok = ok && probe && io_uring_opcode_supported(probe, IORING_OP_READ) &&
         io_uring_opcode_supported(probe, IORING_OP_WRITE);
    if (probe) {
        io_uring_free_probe(probe);
    }
    io_uring_queue_exit(&r);
    return ok;
}

bool kernel_gives_rings()
{
    std::atomic_ref<int> state(ring_state);
    int s = state.load(std::memory_order_acquire);
    if (s == RING_UNKNOWN) {
        /* Racing first callers probe alike and store the same answer. */
        s = probe_ring() ? RING_YES : RING_NO;
        state.store(s, std::memory_order_release);
    }
    return s == RING_YES;
}

bool ring_allowed()
{
    return !std::atomic_ref<bool>(ring_disabled).load() && kernel_gives_rings();
}

void eventfd_signal(int fd)
{
    uint64_t one = 1;
    ssize_t r;
    do {
        r = write(fd, &one, sizeof(one));
    } while (r < 0 && errno == EINTR);
}

void eventfd_drain(int fd)
{
    uint64_t v;
    ssize_t r;
    do {
        r = read(fd, &v, sizeof(v));
    } while (r < 0 && errno == EINTR);
}

/* Queues the next part of op on the ring; false when no submission entry
 * is free. The caller holds the lock. */
bool ring_queue(Win32Iocp *port, RingOp *op)
{
    struct io_uring_sqe *sqe = io_uring_get_sqe(&port->ring);
    if (!sqe) {
        io_uring_submit(&port->ring);
        sqe = io_uring_get_sqe(&port->ring);
        if (!sqe) {
            return false;
        }
    }
    char *buf = (char *)op->buf + op->done;
    unsigned len = (unsigned)(op->len - op->done);
    off_t off = op->off + (off_t)op->done;
    if (op->write) {
        io_uring_prep_write(sqe, op->file->fd, buf, len, (uint64_t)off);
    } else {
        io_uring_prep_read(sqe, op->file->fd, buf, len, (uint64_t)off);
    }
    io_uring_sqe_set_data(sqe, op);
    /* A refused submission (the kernel short of memory) stays queued and
     * goes with the next submission or dequeue. */
    io_uring_submit(&port->ring);
    return true;
}

/*
 * Takes one finished transfer off the ring: true with it in *done and its
 * errno (0: none) in *err, for ring_finish after unlocking. Partial
 * transfers are continued as win32_file_transfer does. The caller holds
 * the lock.
 */
bool ring_take(Win32Iocp *port, RingOp **done, int *err)
{
    for (;;) {
        if (io_uring_sq_ready(&port->ring)) {
            io_uring_submit(&port->ring);
        }
        struct io_uring_cqe *cqe;
        if (io_uring_peek_cqe(&port->ring, &cqe) != 0) {
            return false;
        }
        auto *op = (RingOp *)io_uring_cqe_get_data(cqe);
        int res = cqe->res;
        io_uring_cqe_seen(&port->ring, cqe);
        *err = 0;
        if (ring_result_retried(res) && op->retries < RING_RETRIES) {
            op->retries++;
            if (ring_queue(port, op)) {
                continue;
            }
            *err = EAGAIN;
        } else if (res < 0) {
            *err = -res;
        } else if (res > 0) {
            op->done += (size_t)res;
            if (op->done < op->len) {
                if (ring_queue(port, op)) {
                    continue;
                }
                *err = EAGAIN;
            }
        } else if (op->write && op->done < op->len) {
            *err = ENOSPC; /* as win32_file_transfer: a write that moves nothing */
        }
        port->inflight--;
        *done = op;
        return true;
    }
}

/* Ends a transfer taken off the ring, without the lock: lets go of its
 * file, then stores its result in the record; its packet in *p. */
void ring_finish(RingOp *op, int err, IocpPacket *p)
{
    win32_handle_put(op->file);
    win32_file_io_finish(op->ov, op->write, op->len, op->done, err, &p->error);
    p->bytes = (DWORD)op->done;
    p->key = op->key;
    p->ov = op->ov;
    g_free(op);
}

/* Waits for and discards every transfer in flight: the last handle of the
 * port is gone, so nobody can take their packets any more. */
void ring_drain(Win32Iocp *port)
{
    std::vector<std::pair<RingOp *, int>> done;
    win32_mutex_lock(&port->lock);
    while (port->inflight) {
        RingOp *op;
        int err;
        if (ring_take(port, &op, &err)) {
            done.emplace_back(op, err);
            continue;
        }
        struct io_uring_cqe *cqe;
        int r = io_uring_wait_cqe(&port->ring, &cqe);
        if (r < 0 && r != -EINTR && r != -EAGAIN) {
            /* The ring failed: what is in flight keeps its files (and so
             * the port) rather than be freed under the kernel. */
            break;
        }
    }
    win32_mutex_unlock(&port->lock);
    for (auto [op, err] : done) {
        IocpPacket p;
        ring_finish(op, err, &p);
    }
}

void *iocp_dup(void *obj)
{
    auto *port = (Win32Iocp *)obj;
    std::atomic_ref<int>(port->handles).fetch_add(1);
    win32_iocp_ref(port);
    return obj;
}

int iocp_release(void *obj)
{
    auto *port = (Win32Iocp *)obj;
    if (std::atomic_ref<int>(port->handles).fetch_sub(1) == 1 && port->has_ring) {
        ring_drain(port);
    }
    win32_iocp_unref(port);
    return 0;
}

const Win32HandleOps iocp_ops = {
    .name = "iocp",
    .wait_events = 0,
    .borrows_fd = false,
    .acquire = nullptr,
    .unacquire = nullptr,
    .dup_obj = iocp_dup,
    .release = iocp_release,
};

/* Sets up the ring of a new port; false leaves the port on helper threads. */
bool ring_init(Win32Iocp *port)
{
    if (!ring_allowed()) {
        return false;
    }
    struct io_uring_params params = {};
    params.flags = IORING_SETUP_CQSIZE;
    params.cq_entries = RING_CQ_ENTRIES;
    if (io_uring_queue_init_params(RING_SQ_ENTRIES, &port->ring, &params) < 0) {
        return false;
    }
    port->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port->wake_fd < 0) {
        io_uring_queue_exit(&port->ring);
        return false;
    }
    return true;
}

} // namespace

void win32_iocp_ref(Win32Iocp *port)
{
    std::atomic_ref<int>(port->refcnt).fetch_add(1);
}

void win32_iocp_unref(Win32Iocp *port)
{
    if (std::atomic_ref<int>(port->refcnt).fetch_sub(1) != 1) {
        return;
    }
    while (IocpPacket *p = (IocpPacket *)g_queue_pop_head(&port->packets)) {
        g_free(p);
    }
    if (port->has_ring) {
        /* Every transfer in flight holds its file, and the file the port. */
        yvor_assert(port->inflight == 0);
        if (port->ring_event) {
            win32_handle_put(port->ring_event);
        }
        io_uring_queue_exit(&port->ring);
        close(port->wake_fd);
    }
    g_cond_clear(&port->cond);
    g_mutex_clear(&port->lock);
    g_free(port);
}

Win32Iocp *win32_iocp_from_handle(HANDLE h)
{
    Win32Handle *e = win32_handle_get(h, WIN32_HANDLE_KIND_IOCP);
    if (!e) {
        return nullptr;
    }
    auto *port = (Win32Iocp *)e->obj;
    win32_iocp_ref(port);
    win32_handle_put(e);
    return port;
}

void win32_iocp_post(Win32Iocp *port, DWORD bytes, ULONG_PTR key, OVERLAPPED *ov, DWORD error)
{
    IocpPacket *p = g_new0(IocpPacket, 1);
    p->bytes = bytes;
    p->key = key;
    p->ov = ov;
    p->error = error;
    win32_mutex_lock(&port->lock);
    g_queue_push_tail(&port->packets, p);
    if (!port->has_ring) {
        g_cond_signal(&port->cond);
    } else if (port->waiters) {
        eventfd_signal(port->wake_fd);
    }
    win32_mutex_unlock(&port->lock);
}

bool win32_iocp_ring_start(Win32Iocp *port, Win32Handle *file, bool write, void *buf, DWORD len,
                           off_t off, OVERLAPPED *ov, ULONG_PTR key)
{
    if (!port->has_ring) {
        return false;
    }
    /* An event handle that is no open event is no event, as SetEvent on it
     * would do nothing. */
    Win32Handle *ev = ov->hEvent ? win32_handle_get(ov->hEvent, WIN32_HANDLE_KIND_EVENT) : nullptr;
    win32_mutex_lock(&port->lock);
    bool ok = std::atomic_ref<int>(port->handles).load() > 0 &&
              port->inflight < RING_CQ_ENTRIES;
    if (ok && ev && ev != port->ring_event) {
        /* Another event: it takes over the ring once nothing of the old one
         * is in flight (a late kernel signal of the old one is spurious). */
        if (port->ring_event && port->inflight) {
            ok = false;
        } else {
            if (port->ring_event) {
                io_uring_unregister_eventfd(&port->ring);
                win32_handle_put(port->ring_event);
                port->ring_event = nullptr;
            }
            ok = io_uring_register_eventfd(&port->ring, ev->fd) == 0;
            if (ok) {
                port->ring_event = ev;
                ev = nullptr;
            }
        }
    }
    if (ok) {
        RingOp *op = g_new(RingOp, 1);
        *op = RingOp{file, ov, key, buf, len, off, 0, write, 0};
        ok = ring_queue(port, op);
        if (ok) {
            port->inflight++;
        } else {
            g_free(op);
        }
    }
    win32_mutex_unlock(&port->lock);
    if (ev) {
        win32_handle_put(ev);
    }
    return ok;
}

void win32_iocp_force_threads(bool on)
{
    std::atomic_ref<bool>(ring_disabled).store(on);
}

bool win32_iocp_ring_available(void)
{
    return kernel_gives_rings();
}

bool win32_iocp_uses_ring(HANDLE h)
{
    Win32Iocp *port = win32_iocp_from_handle(h);
    if (!port) {
        return false;
    }
    bool ring = port->has_ring;
    win32_iocp_unref(port);
    return ring;
}

HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                              ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads)
{
    (void)NumberOfConcurrentThreads;
    if (FileHandle == INVALID_HANDLE_VALUE) {
        if (ExistingCompletionPort) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        /* The descriptor only gives the port its handle value. */
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd >= 0) {
            fd = win32_fd_above_stdio(fd);
        }
        if (fd < 0) {
            win32_set_last_error_from_errno(errno);
            return nullptr;
        }
        Win32Iocp *port = g_new0(Win32Iocp, 1);
        port->refcnt = 1;
        port->handles = 1;
        g_mutex_init(&port->lock);
        g_cond_init(&port->cond);
        g_queue_init(&port->packets);
        port->has_ring = ring_init(port);
        HANDLE h = win32_handle_new(WIN32_HANDLE_KIND_IOCP, fd, &iocp_ops, port);
        if (!h) {
            DWORD err = GetLastError();
            close(fd);
            win32_iocp_unref(port);
            SetLastError(err);
        }
        return h;
    }
    HANDLE portHandle = ExistingCompletionPort;
    Win32Iocp *port = nullptr;
    if (portHandle) {
        port = win32_iocp_from_handle(portHandle);
        if (!port) {
            return nullptr;
        }
    } else {
        portHandle = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        if (!portHandle) {
            return nullptr;
        }
        port = win32_iocp_from_handle(portHandle);
    }
    DWORD code = win32_file_attach_port(FileHandle, port, CompletionKey);
    win32_iocp_unref(port);
    if (code) {
        if (!ExistingCompletionPort) {
            CloseHandle(portHandle);
        }
        SetLastError(code);
        return nullptr;
    }
    return portHandle;
}

namespace {

/* Milliseconds left until deadline (µs of the monotonic clock; -1: none),
 * rounded up; -1 for none. */
int ms_left(gint64 deadline)
{
    if (deadline < 0) {
        return -1;
    }
    gint64 left = deadline - g_get_monotonic_time();
    if (left <= 0) {
        return 0;
    }
    gint64 ms = (left + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

/* The oldest packet of a port without a ring, waiting until deadline. */
bool take_queued(Win32Iocp *port, gint64 deadline, IocpPacket *out)
{
    win32_mutex_lock(&port->lock);
    IocpPacket *p;
    while (!(p = (IocpPacket *)g_queue_pop_head(&port->packets))) {
        if (deadline < 0) {
            win32_cond_wait(&port->cond, &port->lock);
        } else if (!win32_cond_wait_until(&port->cond, &port->lock, deadline) &&
                   g_queue_is_empty(&port->packets)) {
            break;
        }
    }
    win32_mutex_unlock(&port->lock);
    if (!p) {
        return false;
    }
    *out = *p;
    g_free(p);
    return true;
}

/*
 * A packet of a port with a ring: a queued one first, then a finished
 * transfer from the ring; in between the dequeuer sleeps in poll on the
 * ring (readable while completions wait in it) and on the wake-up eventfd.
 */
bool take_ring(Win32Iocp *port, gint64 deadline, IocpPacket *out)
{
    RingOp *op = nullptr;
    int err = 0;
    bool got = false;
    win32_mutex_lock(&port->lock);
    for (;;) {
        if (IocpPacket *p = (IocpPacket *)g_queue_pop_head(&port->packets)) {
            *out = *p;
            g_free(p);
            got = true;
            break;
        }
        if (ring_take(port, &op, &err)) {
            got = true;
            break;
        }
        int ms = ms_left(deadline);
        if (ms == 0) {
            break;
        }
        port->waiters++;
        win32_mutex_unlock(&port->lock);
        struct pollfd fds[2] = {{port->ring.ring_fd, POLLIN, 0}, {port->wake_fd, POLLIN, 0}};
        if (poll(fds, 2, ms) > 0 && fds[1].revents) {
            eventfd_drain(port->wake_fd);
        }
        win32_mutex_lock(&port->lock);
        port->waiters--;
    }
    win32_mutex_unlock(&port->lock);
    if (op) {
        ring_finish(op, err, out);
    }
    return got;
}

} // namespace

BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                               PULONG_PTR lpCompletionKey, LPOVERLAPPED *lpOverlapped,
                               DWORD dwMilliseconds)
{
    if (lpOverlapped) {
        *lpOverlapped = nullptr;
    }
    Win32Iocp *port = win32_iocp_from_handle(CompletionPort);
    if (!port) {
        return FALSE;
    }
    gint64 deadline = dwMilliseconds == INFINITE
                          ? -1
                          : g_get_monotonic_time() + (gint64)dwMilliseconds * 1000;
    IocpPacket p;
    bool got = port->has_ring ? take_ring(port, deadline, &p) : take_queued(port, deadline, &p);
    win32_iocp_unref(port);
    if (!got) {
        SetLastError(WAIT_TIMEOUT);
        return FALSE;
    }
    if (lpNumberOfBytesTransferred) {
        *lpNumberOfBytesTransferred = p.bytes;
    }
    if (lpCompletionKey) {
        *lpCompletionKey = p.key;
    }
    if (lpOverlapped) {
        *lpOverlapped = p.ov;
    }
    if (p.error) {
        SetLastError(p.error);
        return FALSE;
    }
    return TRUE;
}

Win32Handle *win32_file_hold(HANDLE hFile)
{
    return win32_handle_get(hFile, WIN32_HANDLE_KIND_FILE);
}

void win32_file_release(Win32Handle *file)
{
    win32_handle_put(file);
}

BOOL win32_file_read_cached_held(Win32Handle *file, const struct iovec *iov, int iovcnt,
                                 uint64_t offset, size_t *moved)
{
    *moved = 0;
    if (iovcnt < 1 || iovcnt > IOV_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t want = 0;
    for (int i = 0; i < iovcnt; i++) {
        if (iov[i].iov_len > (size_t)SSIZE_MAX - want) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        want += iov[i].iov_len;
    }
    if (offset > (uint64_t)INT64_MAX - want) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ssize_t r;
    do {
        r = preadv2(file->fd, iov, iovcnt, (off_t)offset, RWF_NOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r >= 0 && (size_t)r == want) {
        *moved = want;
        return TRUE;
    }
    /* Old kernels refuse the flag, some file systems non-blocking reads. */
    int err = r < 0 ? errno : 0;
    SetLastError(err == EOPNOTSUPP || err == ENOSYS ? ERROR_NOT_SUPPORTED : ERROR_IO_PENDING);
    return FALSE;
}

BOOL win32_file_read_cached(HANDLE hFile, const struct iovec *iov, int iovcnt, uint64_t offset,
                            size_t *moved)
{
    *moved = 0;
    Win32Handle *e = win32_file_hold(hFile);
    if (!e) {
        return FALSE;
    }
    BOOL ok = win32_file_read_cached_held(e, iov, iovcnt, offset, moved);
    DWORD err = GetLastError();
    win32_file_release(e);
    SetLastError(err);
    return ok;
}

BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped)
{
    Win32Iocp *port = win32_iocp_from_handle(CompletionPort);
    if (!port) {
        return FALSE;
    }
    win32_iocp_post(port, dwNumberOfBytesTransferred, dwCompletionKey, lpOverlapped, 0);
    win32_iocp_unref(port);
    return TRUE;
}
