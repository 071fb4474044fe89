/*
 * I/O completion ports: a locked first-in-first-out queue of packets with a
 * condition variable for waiting dequeuers.
 */
#include "yvor/osdep.h"

#include <atomic>

#include <sys/eventfd.h>
#include <unistd.h>

#include "file_internal.h"
#include "win32_internal.h"

struct Win32Iocp {
    int refcnt; /* atomic: the port's handles and the files tied to it */
    GMutex lock;
    GCond cond;
    GQueue packets; /* of IocpPacket */
};

namespace {

struct IocpPacket {
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED *ov;
    DWORD error;
};

void *iocp_dup(void *obj)
{
    win32_iocp_ref((Win32Iocp *)obj);
    return obj;
}

int iocp_release(void *obj)
{
    win32_iocp_unref((Win32Iocp *)obj);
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
    g_mutex_lock(&port->lock);
    g_queue_push_tail(&port->packets, p);
    g_cond_signal(&port->cond);
    g_mutex_unlock(&port->lock);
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
        g_mutex_init(&port->lock);
        g_cond_init(&port->cond);
        g_queue_init(&port->packets);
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
    g_mutex_lock(&port->lock);
    IocpPacket *p;
    while (!(p = (IocpPacket *)g_queue_pop_head(&port->packets))) {
        if (deadline < 0) {
            g_cond_wait(&port->cond, &port->lock);
        } else if (!g_cond_wait_until(&port->cond, &port->lock, deadline) &&
                   g_queue_is_empty(&port->packets)) {
            break;
        }
    }
    g_mutex_unlock(&port->lock);
    win32_iocp_unref(port);
    if (!p) {
        SetLastError(WAIT_TIMEOUT);
        return FALSE;
    }
    if (lpNumberOfBytesTransferred) {
        *lpNumberOfBytesTransferred = p->bytes;
    }
    if (lpCompletionKey) {
        *lpCompletionKey = p->key;
    }
    if (lpOverlapped) {
        *lpOverlapped = p->ov;
    }
    DWORD error = p->error;
    g_free(p);
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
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
