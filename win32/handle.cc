/*
 * The handle table and the waits.
 *
 * The table is an array indexed by descriptor number; an entry is
 * reference-counted so that a handle closed while another thread still holds
 * a look-up keeps its descriptor (and thereby its number) until that look-up
 * ends.
 *
 * Look-ups take no lock (every wait, set and transfer makes some): changes
 * take the table's mutex, and a reader works on what they publish:
 * - The array only grows, into a new array that is published whole; the old
 *   ones are kept (a reader may still be inside one), linked from the new.
 * - Entries are never given back to the allocator: a destroyed entry goes to
 *   a free list and may come back as the entry of another handle. So a
 *   reader that read a slot may touch the entry's count after it was closed:
 *   it takes a reference only while the count is not 0, and keeps it only
 *   when the slot of the current array still holds that entry; otherwise it
 *   lets go and reads again. The count reaches 0 only after the entry left
 *   the table, so the loop ends. Waits poll the descriptors and, for kinds that consume
 * their signal, take it with a non-blocking read that only one of several
 * woken waiters wins; the losers poll again.
 */
#include "yvor/osdep.h"

#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "win32_internal.h"

namespace {

struct Table {
    size_t size;
    Win32Handle **slots; /* atomic entries */
    Table *older;        /* the array this one replaced, kept for readers */
};

std::mutex table_lock; /* held by every change of the table */
Table *current_table;  /* atomic; null until the first handle */
Win32Handle *free_entries; /* under table_lock */

Table *table_now()
{
    return std::atomic_ref<Table *>(current_table).load(std::memory_order_acquire);
}

Win32Handle *slot_load(Table *t, size_t i)
{
    return std::atomic_ref<Win32Handle *>(t->slots[i]).load(std::memory_order_acquire);
}

/* The caller holds table_lock. */
void slot_store(Table *t, size_t i, Win32Handle *e)
{
    std::atomic_ref<Win32Handle *>(t->slots[i]).store(e, std::memory_order_release);
}

/* The entry in slot fd of the current array, or null. The caller holds
 * table_lock. */
Win32Handle *slot_locked(size_t fd)
{
    Table *t = current_table;
    return t && fd < t->size ? t->slots[fd] : nullptr;
}

/* Borrowed entries of C runtime descriptors: never closed by the table. */
const Win32HandleOps crt_fd_ops = {
    .name = "crt-fd",
    .wait_events = 0,
    .borrows_fd = true,
    .acquire = nullptr,
    .unacquire = nullptr,
    .dup_obj = nullptr,
    .release = nullptr,
};

int entry_unref(Win32Handle *e);

/* The current array, grown to hold slot fd. The caller holds table_lock. */
Table *table_reserve_locked(size_t fd)
{
    Table *old = current_table;
    size_t size = old ? old->size : 0;
    if (fd < size) {
        return old;
    }
    size_t n = std::max<size_t>(size * 2, 64);
    while (n <= fd) {
        n *= 2;
    }
    Table *t = g_new0(Table, 1);
    t->size = n;
    t->slots = g_new0(Win32Handle *, n);
    for (size_t i = 0; i < size; i++) {
        t->slots[i] = old->slots[i];
    }
    t->older = old;
    std::atomic_ref<Table *>(current_table).store(t, std::memory_order_release);
    return t;
}

/* A new entry, recycled when one is free. The caller holds table_lock and
 * publishes it with slot_store. */
Win32Handle *entry_new_locked(int kind, int fd, const Win32HandleOps *ops, void *obj)
{
    Win32Handle *e = free_entries;
    if (e) {
        free_entries = e->next_free;
    } else {
        e = g_new0(Win32Handle, 1);
    }
    e->kind = kind;
    e->fd = fd;
    e->ops = ops;
    e->obj = obj;
    e->closed = false;
    e->next_free = nullptr;
    /* A reader holding a stale pointer may look at the count at any time. */
    std::atomic_ref<int>(e->refcnt).store(1, std::memory_order_relaxed);
    return e;
}

/* Destroys an entry nobody holds any more; 0 or the errno of the release. */
int entry_destroy(Win32Handle *e)
{
    int err = 0;
    if (e->ops->release) {
        err = e->ops->release(e->obj);
    }
    /* Linux closes the descriptor even when close reports EINTR. */
    if (!e->ops->borrows_fd && close(e->fd) < 0 && errno != EINTR && err == 0) {
        err = errno;
    }
    std::lock_guard<std::mutex> guard(table_lock);
    e->next_free = free_entries;
    free_entries = e;
    return err;
}

/* A reference to the entry of slot fd, or null; see the top of the file. */
Win32Handle *entry_lookup(size_t fd)
{
    for (;;) {
        Table *t = table_now();
        if (!t || fd >= t->size) {
            return nullptr;
        }
        Win32Handle *e = slot_load(t, fd);
        if (!e) {
            return nullptr;
        }
        std::atomic_ref<int> ref(e->refcnt);
        int r = ref.load(std::memory_order_relaxed);
        while (r > 0 &&
               !ref.compare_exchange_weak(r, r + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        }
        if (r > 0) {
            if (slot_load(table_now(), fd) == e) {
                return e;
            }
            entry_unref(e); /* closed and recycled meanwhile: not ours */
        }
    }
}

int entry_unref(Win32Handle *e)
{
    if (std::atomic_ref<int>(e->refcnt).fetch_sub(1, std::memory_order_acq_rel) == 1) {
        return entry_destroy(e);
    }
    return 0;
}

bool is_pseudo(HANDLE h)
{
    return h == WIN32_PSEUDO_PROCESS || h == WIN32_PSEUDO_THREAD || win32_std_handle_fd(h) >= 0;
}

/* The table index of a handle value, or -1. */
int handle_index(HANDLE h)
{
    intptr_t v = (intptr_t)h;
    return (v >= 3 && v <= INT_MAX) ? (int)v : -1;
}

/* Releases the look-ups of a wait when it ends. */
struct HeldEntries {
    Win32Handle *e[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    ~HeldEntries()
    {
        for (DWORD i = 0; i < n; i++) {
            win32_handle_put(e[i]);
        }
    }
};

/* Milliseconds for poll until `deadline` (ns of the monotonic clock, -1 for
 * none), rounded up so that poll never ends before it. */
int poll_timeout(int64_t deadline)
{
    if (deadline < 0) {
        return -1;
    }
    int64_t left = deadline - win32_monotonic_ns();
    if (left <= 0) {
        return 0;
    }
    int64_t ms = (left + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

bool deadline_passed(int64_t deadline)
{
    return deadline >= 0 && win32_monotonic_ns() >= deadline;
}

/* Takes the signal of a ready entry; true when this waiter won it. */
bool take(Win32Handle *e)
{
    return !e->ops->acquire || e->ops->acquire(e);
}

void give_back(Win32Handle *e)
{
    if (e->ops->acquire) {
        yvor_assert(e->ops->unacquire);
        e->ops->unacquire(e);
    }
}

/* poll over `n` entries; the number ready, -1 with errno other than EINTR. */
int poll_entries(Win32Handle *const *es, DWORD n, struct pollfd *pfds, int timeout)
{
    for (DWORD i = 0; i < n; i++) {
        pfds[i].fd = es[i]->fd;
        pfds[i].events = es[i]->ops->wait_events;
        pfds[i].revents = 0;
    }
    int r = poll(pfds, n, timeout);
    if (r < 0 && errno == EINTR) {
        return 0; /* the caller checks its deadline and polls again */
    }
    return r;
}

bool ready(const struct pollfd &p, const Win32Handle *e)
{
    return (p.revents & e->ops->wait_events) != 0;
}

DWORD wait_any(Win32Handle *const *es, DWORD n, int64_t deadline)
{
    struct pollfd pfds[MAXIMUM_WAIT_OBJECTS];
    for (;;) {
        int r = poll_entries(es, n, pfds, poll_timeout(deadline));
        if (r < 0) {
            win32_set_last_error_from_errno(errno);
            return WAIT_FAILED;
        }
        for (DWORD i = 0; r > 0 && i < n; i++) {
            if (pfds[i].revents & POLLNVAL) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            if (ready(pfds[i], es[i]) && take(es[i])) {
                return WAIT_OBJECT_0 + i;
            }
        }
        if (deadline_passed(deadline)) {
            return WAIT_TIMEOUT;
        }
    }
}

/*
 * All at once: look at every object without waiting; when all are signalled,
 * take them in order and give back what was taken if one was lost to another
 * waiter meanwhile. Otherwise sleep until one of those not signalled changes
 * (polling the signalled ones too would return at once).
 */
DWORD wait_all(Win32Handle *const *es, DWORD n, int64_t deadline)
{
    struct pollfd pfds[MAXIMUM_WAIT_OBJECTS];
    Win32Handle *waiting[MAXIMUM_WAIT_OBJECTS];
    for (;;) {
        int r = poll_entries(es, n, pfds, 0);
        if (r < 0) {
            win32_set_last_error_from_errno(errno);
            return WAIT_FAILED;
        }
        DWORD nwait = 0;
        for (DWORD i = 0; i < n; i++) {
            if (pfds[i].revents & POLLNVAL) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            if (!ready(pfds[i], es[i])) {
                waiting[nwait++] = es[i];
            }
        }
        if (nwait == 0) {
            DWORD taken = 0;
            while (taken < n && take(es[taken])) {
                taken++;
            }
            if (taken == n) {
                return WAIT_OBJECT_0;
            }
            waiting[nwait++] = es[taken];
            while (taken > 0) {
                give_back(es[--taken]);
            }
        }
        if (deadline_passed(deadline)) {
            return WAIT_TIMEOUT;
        }
        if (poll_entries(waiting, nwait, pfds, poll_timeout(deadline)) < 0) {
            win32_set_last_error_from_errno(errno);
            return WAIT_FAILED;
        }
    }
}

} // namespace

int64_t win32_monotonic_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int win32_fd_above_stdio(int fd)
{
    if (fd >= 3) {
        return fd;
    }
    int nfd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    close(fd);
    errno = saved;
    return nfd;
}

HANDLE win32_handle_new(int kind, int fd, const Win32HandleOps *ops, void *obj)
{
    yvor_assert(ops && kind != WIN32_HANDLE_KIND_NONE);
    if (fd < 0 || (fd < 3 && ops->borrows_fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    int use = fd;
    if (fd < 3) {
        use = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (use < 0) {
            win32_set_last_error_from_errno(errno);
            return nullptr;
        }
    }
    {
        std::lock_guard<std::mutex> guard(table_lock);
        Table *t = table_reserve_locked((size_t)use);
        yvor_assert(t->slots[use] == nullptr);
        slot_store(t, (size_t)use, entry_new_locked(kind, use, ops, obj));
    }
    if (use != fd) {
        close(fd);
    }
    return win32_fd_to_handle(use);
}

Win32Handle *win32_handle_get(HANDLE h, int kind)
{
    int fd = handle_index(h);
    Win32Handle *e = nullptr;
    if (fd >= 0) {
        e = entry_lookup((size_t)fd);
        if (e && kind != WIN32_HANDLE_KIND_NONE && e->kind != kind) {
            entry_unref(e);
            e = nullptr;
        }
    }
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return e;
}

void win32_handle_put(Win32Handle *e)
{
    entry_unref(e);
}

BOOL win32_handle_close(HANDLE h)
{
    int fd = handle_index(h);
    Win32Handle *e = nullptr;
    if (fd >= 0) {
        std::lock_guard<std::mutex> guard(table_lock);
        e = slot_locked((size_t)fd);
        if (e) {
            slot_store(current_table, (size_t)fd, nullptr);
            e->closed = true;
        }
    }
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int err = entry_unref(e);
    if (err) {
        win32_set_last_error_from_errno(err);
        return FALSE;
    }
    return TRUE;
}

const char *win32_handle_kind_name(HANDLE h)
{
    Win32Handle *e = win32_handle_get(h, WIN32_HANDLE_KIND_NONE);
    if (!e) {
        return nullptr;
    }
    const char *name = e->ops->name;
    win32_handle_put(e);
    return name;
}

int win32_handle_to_host_fd(HANDLE h)
{
    int fd = win32_std_handle_fd(h);
    if (fd >= 0) {
        return fd;
    }
    Win32Handle *e = win32_handle_get(h, WIN32_HANDLE_KIND_NONE);
    if (!e) {
        return -1;
    }
    fd = e->fd;
    win32_handle_put(e);
    return fd;
}

HANDLE win32_crt_fd_handle(int fd)
{
    yvor_assert(fd >= 3);
    std::lock_guard<std::mutex> guard(table_lock);
    Table *t = table_reserve_locked((size_t)fd);
    if (!t->slots[fd]) {
        slot_store(t, (size_t)fd, entry_new_locked(WIN32_HANDLE_KIND_CRT_FD, fd, &crt_fd_ops, nullptr));
    }
    return win32_fd_to_handle(fd);
}

void win32_crt_fd_forget(int fd)
{
    Win32Handle *e = nullptr;
    if (fd >= 3) {
        std::lock_guard<std::mutex> guard(table_lock);
        Win32Handle *cur = slot_locked((size_t)fd);
        if (cur && cur->kind == WIN32_HANDLE_KIND_CRT_FD) {
            e = cur;
            slot_store(current_table, (size_t)fd, nullptr);
            e->closed = true;
        }
    }
    if (e) {
        entry_unref(e);
    }
}

BOOL CloseHandle(HANDLE hObject)
{
    if (is_pseudo(hObject)) {
        return TRUE;
    }
    return win32_handle_close(hObject);
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                     HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                     DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions)
{
    (void)dwDesiredAccess;
    (void)bInheritHandle;
    if (hSourceProcessHandle != WIN32_PSEUDO_PROCESS ||
        hTargetProcessHandle != WIN32_PSEUDO_PROCESS) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpTargetHandle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE dup = nullptr;
    if (hSourceHandle == WIN32_PSEUDO_THREAD) {
        dup = win32_thread_current_handle();
    } else if (Win32Handle *e = win32_handle_get(hSourceHandle, WIN32_HANDLE_KIND_NONE)) {
        if (!e->ops->dup_obj || e->ops->borrows_fd) {
            SetLastError(ERROR_NOT_SUPPORTED);
        } else {
            int nfd = fcntl(e->fd, F_DUPFD_CLOEXEC, 3);
            if (nfd < 0) {
                win32_set_last_error_from_errno(errno);
            } else {
                void *obj = e->ops->dup_obj(e->obj);
                dup = win32_handle_new(e->kind, nfd, e->ops, obj);
                if (!dup) {
                    close(nfd);
                    if (e->ops->release) {
                        e->ops->release(obj);
                    }
                }
            }
        }
        win32_handle_put(e);
    }
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) {
        DWORD err = GetLastError();
        CloseHandle(hSourceHandle);
        SetLastError(err);
    }
    if (!dup) {
        return FALSE;
    }
    *lpTargetHandle = dup;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    for (DWORD i = 0; i < nCount; i++) {
        for (DWORD j = 0; j < i; j++) {
            if (lpHandles[i] == lpHandles[j]) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
        }
    }
    HeldEntries held;
    for (DWORD i = 0; i < nCount; i++) {
        Win32Handle *e = win32_handle_get(lpHandles[i], WIN32_HANDLE_KIND_NONE);
        if (!e) {
            return WAIT_FAILED;
        }
        held.e[held.n++] = e;
        if (e->ops->wait_events == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    int64_t deadline = dwMilliseconds == INFINITE
                           ? -1
                           : win32_monotonic_ns() + (int64_t)dwMilliseconds * 1000000;
    if (nCount == 1 && held.e[0]->ops->wait_one) {
        return held.e[0]->ops->wait_one(held.e[0], deadline);
    }
    return bWaitAll ? wait_all(held.e, nCount, deadline) : wait_any(held.e, nCount, deadline);
}
