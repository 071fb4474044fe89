/*
 * Threads started with _beginthreadex, their ids and handles.
 *
 * Each thread has a record shared by the running thread and its handles
 * (reference-counted under the registry lock) and an eventfd that the thread
 * sets when it ends; every handle of the thread is a duplicate of that
 * descriptor, so all of them see the one signal. Ids are ours, taken from a
 * counter before the thread starts: POSIX gives the creator no id of the new
 * thread synchronously, and Windows callers store the id for the new thread
 * to compare with (GetCurrentThreadId) from its first instruction on.
 */
#include "yvor/osdep.h"

#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "win32_internal.h"

namespace {

struct ThreadRecord {
    int refcnt; /* under registry_lock: the running thread and each handle */
    DWORD tid;
    int efd; /* set once the thread has ended */
    unsigned(__stdcall *start)(void *);
    void *arg;
    pid_t ktid;      /* atomic: the kernel's id, once the thread runs */
    bool ended;      /* atomic (release): exit code and times are final */
    DWORD exit_code;
    FILETIME creation, exit, kernel, user;
};

std::mutex registry_lock;
GHashTable *registry; /* tid -> ThreadRecord, while the record lives */
std::atomic<uint32_t> next_tid{1};

thread_local ThreadRecord *cur_thread;
thread_local DWORD cur_tid;

DWORD new_tid()
{
    DWORD id;
    do {
        id = next_tid.fetch_add(1, std::memory_order_relaxed);
    } while (id == 0);
    return id;
}

void thread_unref(ThreadRecord *t)
{
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        if (--t->refcnt > 0) {
            return;
        }
        g_hash_table_remove(registry, GUINT_TO_POINTER(t->tid));
    }
    close(t->efd);
    g_free(t);
}

void *thread_dup(void *obj)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    ((ThreadRecord *)obj)->refcnt++;
    return obj;
}

int thread_release(void *obj)
{
    thread_unref((ThreadRecord *)obj);
    return 0;
}

const Win32HandleOps thread_ops = {
    .name = "thread",
    .wait_events = POLLIN,
    .borrows_fd = false,
    .acquire = nullptr,
    .unacquire = nullptr,
    .dup_obj = thread_dup,
    .release = thread_release,
};

/* A handle for a record whose reference the caller gives to it. */
HANDLE handle_for(ThreadRecord *t)
{
    int fd = fcntl(t->efd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        win32_set_last_error_from_errno(errno);
        thread_unref(t);
        return nullptr;
    }
    HANDLE h = win32_handle_new(WIN32_HANDLE_KIND_THREAD, fd, &thread_ops, t);
    if (!h) {
        close(fd);
        thread_unref(t);
    }
    return h;
}

void filetime_from_100ns(LPFILETIME ft, uint64_t v)
{
    ft->dwLowDateTime = (DWORD)v;
    ft->dwHighDateTime = (DWORD)(v >> 32);
}

uint64_t timeval_100ns(const struct timeval &tv)
{
    return (uint64_t)tv.tv_sec * 10000000 + (uint64_t)tv.tv_usec * 10;
}

/* Kernel and user time of the calling thread. */
void own_cpu_times(LPFILETIME kernel, LPFILETIME user)
{
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    filetime_from_100ns(kernel, timeval_100ns(ru.ru_stime));
    filetime_from_100ns(user, timeval_100ns(ru.ru_utime));
}

/* The end of a thread of ours: final figures, then the signal. */
void thread_finish(unsigned code)
{
    ThreadRecord *t = cur_thread;
    cur_thread = nullptr;
    own_cpu_times(&t->kernel, &t->user);
    GetSystemTimeAsFileTime(&t->exit);
    t->exit_code = code;
    std::atomic_ref<bool>(t->ended).store(true, std::memory_order_release);
    /*
     * Signal and drop the thread's reference in one step under the registry
     * lock: a waiter that saw the signal and closed the last handle must find
     * the record gone (as Windows forgets an ended thread with no handle), so
     * the drop may not trail the signal.
     */
    bool last;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        uint64_t one = 1;
        while (write(t->efd, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
        last = --t->refcnt == 0;
        if (last) {
            g_hash_table_remove(registry, GUINT_TO_POINTER(t->tid));
        }
    }
    if (last) {
        close(t->efd);
        g_free(t);
    }
}

void *thread_trampoline(void *opaque)
{
    ThreadRecord *t = (ThreadRecord *)opaque;
    cur_thread = t;
    cur_tid = t->tid;
    std::atomic_ref<pid_t>(t->ktid).store((pid_t)syscall(SYS_gettid), std::memory_order_release);
    thread_finish(t->start(t->arg));
    return nullptr;
}

ThreadRecord *record_of(HANDLE h, Win32Handle **entry)
{
    *entry = win32_handle_get(h, WIN32_HANDLE_KIND_THREAD);
    return *entry ? (ThreadRecord *)(*entry)->obj : nullptr;
}

} // namespace

uintptr_t _beginthreadex(void *security, unsigned stack_size,
                         unsigned(__stdcall *start_address)(void *), void *arglist,
                         unsigned initflag, unsigned *thrdaddr)
{
    (void)security;
    if (!start_address || initflag != 0) {
        errno = EINVAL;
        SetLastError(initflag ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return 0;
    }
    int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd >= 0) {
        efd = win32_fd_above_stdio(efd);
    }
    if (efd < 0) {
        int err = errno;
        win32_set_last_error_from_errno(err);
        errno = err == EMFILE || err == ENFILE ? EAGAIN : err;
        return 0;
    }
    ThreadRecord *t = g_new0(ThreadRecord, 1);
    t->refcnt = 2; /* the thread and the handle returned */
    t->tid = new_tid();
    t->efd = efd;
    t->start = start_address;
    t->arg = arglist;
    GetSystemTimeAsFileTime(&t->creation);
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        if (!registry) {
            registry = g_hash_table_new(g_direct_hash, g_direct_equal);
        }
        g_hash_table_insert(registry, GUINT_TO_POINTER(t->tid), t);
    }
    thread_dup(t); /* held for the creation below */
    HANDLE h = handle_for(t);
    if (!h) {
        thread_unref(t);
        thread_unref(t);
        errno = EAGAIN;
        return 0;
    }
    if (thrdaddr) {
        *thrdaddr = t->tid;
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = 0;
    if (stack_size) {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        size_t size = std::max<size_t>(stack_size, PTHREAD_STACK_MIN);
        rc = pthread_attr_setstacksize(&attr, (size + page - 1) / page * page);
    }
    pthread_t pt;
    if (rc == 0) {
        rc = pthread_create(&pt, &attr, thread_trampoline, t);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        thread_unref(t);   /* the thread's reference: it never ran */
        CloseHandle(h);
        thread_unref(t);   /* the creation's */
        win32_set_last_error_from_errno(rc);
        errno = rc;
        return 0;
    }
    thread_unref(t);
    return (uintptr_t)h;
}

void _endthreadex(unsigned retval)
{
    if (cur_thread) {
        thread_finish(retval);
    }
    pthread_exit(nullptr);
}

HANDLE OpenThread(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwThreadId)
{
    (void)dwDesiredAccess;
    (void)bInheritHandle;
    ThreadRecord *t = nullptr;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        if (registry) {
            t = (ThreadRecord *)g_hash_table_lookup(registry, GUINT_TO_POINTER(dwThreadId));
        }
        if (t) {
            t->refcnt++;
        }
    }
    if (!t) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return handle_for(t);
}

HANDLE win32_thread_current_handle(void)
{
    if (!cur_thread) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return handle_for((ThreadRecord *)thread_dup(cur_thread));
}

/* Not inlined, for the same reason as GetLastError. */
__attribute__((noinline)) DWORD GetCurrentThreadId(void)
{
    if (cur_tid == 0) {
        cur_tid = new_tid();
    }
    return cur_tid;
}

HANDLE GetCurrentThread(void)
{
    return WIN32_PSEUDO_THREAD;
}

DWORD GetThreadId(HANDLE hThread)
{
    if (hThread == WIN32_PSEUDO_THREAD) {
        return GetCurrentThreadId();
    }
    Win32Handle *e;
    ThreadRecord *t = record_of(hThread, &e);
    if (!t) {
        return 0;
    }
    DWORD tid = t->tid;
    win32_handle_put(e);
    return tid;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    if (hThread == WIN32_PSEUDO_THREAD) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    Win32Handle *e;
    ThreadRecord *t = record_of(hThread, &e);
    if (!t) {
        return FALSE;
    }
    bool ended = std::atomic_ref<bool>(t->ended).load(std::memory_order_acquire);
    *lpExitCode = ended ? t->exit_code : STILL_ACTIVE;
    win32_handle_put(e);
    return TRUE;
}

BOOL GetThreadTimes(HANDLE hThread, LPFILETIME lpCreationTime, LPFILETIME lpExitTime,
                    LPFILETIME lpKernelTime, LPFILETIME lpUserTime)
{
    FILETIME creation = {}, exit_time = {}, kernel = {}, user = {};
    if (hThread == WIN32_PSEUDO_THREAD) {
        if (cur_thread) {
            creation = cur_thread->creation;
        }
        own_cpu_times(&kernel, &user);
    } else {
        Win32Handle *e;
        ThreadRecord *t = record_of(hThread, &e);
        if (!t) {
            return FALSE;
        }
        creation = t->creation;
        if (std::atomic_ref<bool>(t->ended).load(std::memory_order_acquire)) {
            exit_time = t->exit;
            kernel = t->kernel;
            user = t->user;
        } else if (t == cur_thread) {
            own_cpu_times(&kernel, &user);
        } else if (pid_t ktid = std::atomic_ref<pid_t>(t->ktid).load(std::memory_order_acquire)) {
            /* The kernel's CPU clock of another thread of ours: (~tid << 3) | 6
             * selects the per-thread scheduler clock. It gives the sum only. */
            clockid_t clk = (clockid_t)((~(unsigned)ktid << 3) | 6);
            struct timespec ts;
            if (clock_gettime(clk, &ts) == 0) {
                filetime_from_100ns(&user, (uint64_t)ts.tv_sec * 10000000 + ts.tv_nsec / 100);
            }
        }
        win32_handle_put(e);
    }
    if (lpCreationTime) {
        *lpCreationTime = creation;
    }
    if (lpExitTime) {
        *lpExitTime = exit_time;
    }
    if (lpKernelTime) {
        *lpKernelTime = kernel;
    }
    if (lpUserTime) {
        *lpUserTime = user;
    }
    return TRUE;
}

HANDLE GetCurrentProcess(void)
{
    return WIN32_PSEUDO_PROCESS;
}

DWORD GetCurrentProcessId(void)
{
    return (DWORD)getpid();
}
