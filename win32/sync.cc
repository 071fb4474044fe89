/*
 * Events, semaphores, SRW locks, critical sections, condition variables and
 * Sleep.
 *
 * Event: an eventfd whose counter is non-zero while the event is set. A
 * manual-reset event is drained by ResetEvent only; an auto-reset event is
 * drained by the one waiter whose non-blocking read wins (the counter as a
 * whole, so several sets before a wait are one signal).
 *
 * Semaphore: an EFD_SEMAPHORE eventfd, each read taking one unit. eventfd
 * knows no maximum, so the count is kept beside it as well: a release adds
 * to that count (refusing to pass the maximum) before it writes, and a wait
 * subtracts after its read, so the eventfd never holds more than the count
 * and thus never more than the maximum. A wait for the semaphore alone
 * sleeps on a futex word that every release bumps while such waiters are
 * there, and wakes as many as it added units: a poll on the eventfd would
 * wake every waiter for a unit only one of them gets.
 *
 * Critical section: a futex word (free, held, held with sleepers) with the
 * owner's thread token and entry depth beside it; entering again costs the
 * owner no atomic operation.
 *
 * Condition variable: a futex word bumped by every wake. A sleeper reads the
 * word before it lets go of its lock; a wake in between changes the word and
 * the futex wait returns at once, so no wake is lost.
 */
#include "yvor/osdep.h"

#include <atomic>

#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "win32_internal.h"

namespace {

/* Adds n to an eventfd counter. */
void eventfd_add(int fd, uint64_t n)
{
    ssize_t r;
    do {
        r = write(fd, &n, sizeof(n));
    } while (r < 0 && errno == EINTR);
    /* Only a counter at its 2^64 - 2 limit refuses, which no use reaches. */
    yvor_assert(r == sizeof(n));
}

/* Reads (and so drains or decrements) an eventfd; false when it was zero. */
bool eventfd_take(int fd)
{
    uint64_t v;
    ssize_t r;
    do {
        r = read(fd, &v, sizeof(v));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        yvor_assert(errno == EAGAIN);
        return false;
    }
    return true;
}

/* What the handles of one event share: the count of its sets. */
struct EventObj {
    uint32_t set_seq; /* atomic: bumped by every SetEvent, after the write */
    int refcnt;       /* atomic: one per handle */
};

void *event_dup(void *obj)
{
    std::atomic_ref<int>(((EventObj *)obj)->refcnt).fetch_add(1);
    return obj;
}

int event_release(void *obj)
{
    EventObj *ev = (EventObj *)obj;
    if (std::atomic_ref<int>(ev->refcnt).fetch_sub(1) == 1) {
        g_free(ev);
    }
    return 0;
}

bool auto_event_acquire(Win32Handle *h)
{
    return eventfd_take(h->fd);
}

void auto_event_unacquire(Win32Handle *h)
{
    eventfd_add(h->fd, 1);
}

const Win32HandleOps manual_event_ops = {
    .name = "event",
    .wait_events = POLLIN,
    .borrows_fd = false,
    .acquire = nullptr,
    .unacquire = nullptr,
    .dup_obj = event_dup,
    .release = event_release,
};

const Win32HandleOps auto_event_ops = {
    .name = "event",
    .wait_events = POLLIN,
    .borrows_fd = false,
    .acquire = auto_event_acquire,
    .unacquire = auto_event_unacquire,
    .dup_obj = event_dup,
    .release = event_release,
};

struct Semaphore {
    LONG count; /* atomic; never below the eventfd's counter */
    LONG max;
    int refcnt;        /* atomic: one per handle */
    uint32_t wake_seq; /* atomic futex word: bumped by releases for waiters */
    int32_t waiters;   /* atomic: threads in sem_wait_one */
};

bool sem_acquire(Win32Handle *h)
{
    if (!eventfd_take(h->fd)) {
        return false;
    }
    std::atomic_ref<LONG>(((Semaphore *)h->obj)->count).fetch_sub(1);
    return true;
}

void sem_wake_waiters(Semaphore *s, LONG n);

void sem_unacquire(Win32Handle *h)
{
    std::atomic_ref<LONG>(((Semaphore *)h->obj)->count).fetch_add(1);
    eventfd_add(h->fd, 1);
    sem_wake_waiters((Semaphore *)h->obj, 1);
}

void *sem_dup(void *obj)
{
    std::atomic_ref<int>(((Semaphore *)obj)->refcnt).fetch_add(1);
    return obj;
}

int sem_release(void *obj)
{
    Semaphore *s = (Semaphore *)obj;
    if (std::atomic_ref<int>(s->refcnt).fetch_sub(1) == 1) {
        g_free(s);
    }
    return 0;
}

/*
 * No wake-up is lost: a waiter counts itself in `waiters`, reads wake_seq,
 * then tries the eventfd before it sleeps on wake_seq holding that value; a
 * release writes the eventfd, then reads `waiters` and, when there are any,
 * bumps wake_seq before it wakes them. Either the release sees the waiter
 * (and the bump makes its sleep return at once, or wakes it), or the waiter
 * came later and its read finds the unit.
 */
DWORD sem_wait_one(Win32Handle *h, int64_t deadline)
{
    Semaphore *s = (Semaphore *)h->obj;
    std::atomic_ref<int32_t> waiters(s->waiters);
    std::atomic_ref<uint32_t> seq(s->wake_seq);
    waiters.fetch_add(1, std::memory_order_seq_cst);
    DWORD ret = WAIT_TIMEOUT;
    for (;;) {
        uint32_t seen = seq.load(std::memory_order_seq_cst);
        if (sem_acquire(h)) {
            ret = WAIT_OBJECT_0;
            break;
        }
        struct timespec ts, *tsp = nullptr;
        if (deadline >= 0) {
            int64_t left = deadline - win32_monotonic_ns();
            if (left <= 0) {
                break;
            }
            ts.tv_sec = (time_t)(left / 1000000000);
            ts.tv_nsec = (long)(left % 1000000000);
            tsp = &ts;
        }
        syscall(SYS_futex, &s->wake_seq, FUTEX_WAIT_PRIVATE, seen, tsp, nullptr, 0);
    }
    waiters.fetch_sub(1, std::memory_order_seq_cst);
    return ret;
}

/* After n units were written to the eventfd: wakes up to n single waiters. */
void sem_wake_waiters(Semaphore *s, LONG n)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (std::atomic_ref<int32_t>(s->waiters).load(std::memory_order_seq_cst) > 0) {
        std::atomic_ref<uint32_t>(s->wake_seq).fetch_add(1, std::memory_order_seq_cst);
        syscall(SYS_futex, &s->wake_seq, FUTEX_WAKE_PRIVATE, (int)n, nullptr, nullptr, 0);
    }
}

const Win32HandleOps semaphore_ops = {
    .name = "semaphore",
    .wait_events = POLLIN,
    .borrows_fd = false,
    .acquire = sem_acquire,
    .unacquire = sem_unacquire,
    .dup_obj = sem_dup,
    .release = sem_release,
    .wait_one = sem_wait_one,
};

/* A relative time-out for futex, or null for none. */
struct timespec *ms_to_timespec(DWORD ms, struct timespec *ts)
{
    if (ms == INFINITE) {
        return nullptr;
    }
    ts->tv_sec = ms / 1000;
    ts->tv_nsec = (long)(ms % 1000) * 1000000;
    return ts;
}

/* Sleeps on the condition variable's word while it holds `seen`; false on
 * time-out (other returns are wakes, possibly spurious). */
bool cv_futex_wait(PCONDITION_VARIABLE cv, uint32_t seen, DWORD ms)
{
    struct timespec ts;
    long r = syscall(SYS_futex, &cv->seq, FUTEX_WAIT_PRIVATE, seen, ms_to_timespec(ms, &ts),
                     nullptr, 0);
    return !(r < 0 && errno == ETIMEDOUT);
}

void cv_futex_wake(PCONDITION_VARIABLE cv, int n)
{
    std::atomic_ref<uint32_t>(cv->seq).fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, &cv->seq, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

void check_lock_result(int rc, const char *what)
{
    if (rc == EDEADLK) {
        fprintf(stderr, "%s: the calling thread already holds the lock\n", what);
        abort();
    }
    yvor_assert(rc == 0);
}

} // namespace

/* ---- events ---- */

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                    BOOL bInitialState, LPCSTR lpName)
{
    (void)lpEventAttributes;
    if (lpName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    int fd = eventfd(bInitialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0) {
        fd = win32_fd_above_stdio(fd);
    }
    if (fd < 0) {
        win32_set_last_error_from_errno(errno);
        return nullptr;
    }
    EventObj *obj = g_new0(EventObj, 1);
    obj->refcnt = 1;
    HANDLE h = win32_handle_new(WIN32_HANDLE_KIND_EVENT, fd,
                                bManualReset ? &manual_event_ops : &auto_event_ops, obj);
    if (!h) {
        close(fd);
        g_free(obj);
    }
    return h;
}

BOOL SetEvent(HANDLE hEvent)
{
    Win32Handle *e = win32_handle_get(hEvent, WIN32_HANDLE_KIND_EVENT);
    if (!e) {
        return FALSE;
    }
    eventfd_add(e->fd, 1);
    /* After the write: whoever sees the count move finds the event set. */
    std::atomic_ref<uint32_t>(((EventObj *)e->obj)->set_seq).fetch_add(1, std::memory_order_release);
    win32_handle_put(e);
    return TRUE;
}

const uint32_t *win32_event_set_seq(Win32Handle *e)
{
    if (e->kind != WIN32_HANDLE_KIND_EVENT) {
        return nullptr;
    }
    return &((EventObj *)e->obj)->set_seq;
}

BOOL ResetEvent(HANDLE hEvent)
{
    Win32Handle *e = win32_handle_get(hEvent, WIN32_HANDLE_KIND_EVENT);
    if (!e) {
        return FALSE;
    }
    eventfd_take(e->fd);
    win32_handle_put(e);
    return TRUE;
}

BOOL win32_event_test_and_reset(HANDLE hEvent)
{
    Win32Handle *e = win32_handle_get(hEvent, WIN32_HANDLE_KIND_EVENT);
    if (!e) {
        return FALSE;
    }
    bool was_set = eventfd_take(e->fd);
    win32_handle_put(e);
    return was_set ? TRUE : FALSE;
}

/* ---- semaphores ---- */

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                        LONG lMaximumCount, LPCSTR lpName)
{
    (void)lpSemaphoreAttributes;
    if (lpName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = eventfd((unsigned)lInitialCount, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0) {
        fd = win32_fd_above_stdio(fd);
    }
    if (fd < 0) {
        win32_set_last_error_from_errno(errno);
        return nullptr;
    }
    Semaphore *s = g_new0(Semaphore, 1);
    s->count = lInitialCount;
    s->max = lMaximumCount;
    s->refcnt = 1;
    HANDLE h = win32_handle_new(WIN32_HANDLE_KIND_SEMAPHORE, fd, &semaphore_ops, s);
    if (!h) {
        close(fd);
        g_free(s);
    }
    return h;
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount)
{
    if (lReleaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Win32Handle *e = win32_handle_get(hSemaphore, WIN32_HANDLE_KIND_SEMAPHORE);
    if (!e) {
        return FALSE;
    }
    Semaphore *s = (Semaphore *)e->obj;
    std::atomic_ref<LONG> count(s->count);
    LONG old = count.load();
    do {
        if (lReleaseCount > s->max - old) {
            win32_handle_put(e);
            SetLastError(ERROR_TOO_MANY_POSTS);
            return FALSE;
        }
    } while (!count.compare_exchange_weak(old, old + lReleaseCount));
    eventfd_add(e->fd, (uint64_t)lReleaseCount);
    sem_wake_waiters(s, lReleaseCount);
    win32_handle_put(e);
    if (lpPreviousCount) {
        *lpPreviousCount = old;
    }
    return TRUE;
}

/* ---- SRW locks ---- */

void InitializeSRWLock(PSRWLOCK SRWLock)
{
    static const pthread_rwlock_t unlocked = PTHREAD_RWLOCK_INITIALIZER;
    SRWLock->rw = unlocked;
}

void AcquireSRWLockExclusive(PSRWLOCK SRWLock)
{
    check_lock_result(pthread_rwlock_wrlock(&SRWLock->rw), "AcquireSRWLockExclusive");
}

void AcquireSRWLockShared(PSRWLOCK SRWLock)
{
    check_lock_result(pthread_rwlock_rdlock(&SRWLock->rw), "AcquireSRWLockShared");
}

BOOL TryAcquireSRWLockExclusive(PSRWLOCK SRWLock)
{
    return pthread_rwlock_trywrlock(&SRWLock->rw) == 0;
}

BOOL TryAcquireSRWLockShared(PSRWLOCK SRWLock)
{
    return pthread_rwlock_tryrdlock(&SRWLock->rw) == 0;
}

void ReleaseSRWLockExclusive(PSRWLOCK SRWLock)
{
    yvor_assert(pthread_rwlock_unlock(&SRWLock->rw) == 0);
}

void ReleaseSRWLockShared(PSRWLOCK SRWLock)
{
    yvor_assert(pthread_rwlock_unlock(&SRWLock->rw) == 0);
}

/* ---- critical sections ---- */

/* A token of the calling thread, unique among the threads alive: a fiber
 * that moves to another thread owns what that thread owns. */
static __thread char tls_cs_token __attribute__((tls_model("initial-exec")));

static const void *cs_self(void)
{
    return &tls_cs_token;
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
    cs->state = 0;
    cs->depth = 0;
    cs->owner = nullptr;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount)
{
    (void)dwSpinCount;
    InitializeCriticalSection(cs);
    return TRUE;
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs)
{
    yvor_assert(std::atomic_ref<uint32_t>(cs->state).load(std::memory_order_relaxed) == 0);
}

/* Only the owner ever stores its own token, so seeing it means we own it. */
static bool cs_owned(LPCRITICAL_SECTION cs, const void *self)
{
    return std::atomic_ref<const void *>(cs->owner).load(std::memory_order_relaxed) == self;
}

static void cs_take(LPCRITICAL_SECTION cs, const void *self)
{
    std::atomic_ref<const void *>(cs->owner).store(self, std::memory_order_relaxed);
    cs->depth = 1;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs)
{
    const void *self = cs_self();
    if (cs_owned(cs, self)) {
        cs->depth++;
        return;
    }
    std::atomic_ref<uint32_t> state(cs->state);
    uint32_t expected = 0;
    if (!state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        /* Marked as slept on before each sleep, so that the leave wakes. */
        while (state.exchange(2, std::memory_order_acquire) != 0) {
            syscall(SYS_futex, &cs->state, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        }
    }
    cs_take(cs, self);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs)
{
    const void *self = cs_self();
    if (cs_owned(cs, self)) {
        cs->depth++;
        return TRUE;
    }
    uint32_t expected = 0;
    if (!std::atomic_ref<uint32_t>(cs->state).compare_exchange_strong(
            expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return FALSE;
    }
    cs_take(cs, self);
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs)
{
    /* Leaving what the caller does not hold is the caller's fault. */
    yvor_assert(cs_owned(cs, cs_self()) && cs->depth > 0);
    if (--cs->depth > 0) {
        return;
    }
    std::atomic_ref<const void *>(cs->owner).store(nullptr, std::memory_order_relaxed);
    if (std::atomic_ref<uint32_t>(cs->state).exchange(0, std::memory_order_release) == 2) {
        syscall(SYS_futex, &cs->state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

/* ---- condition variables ---- */

void InitializeConditionVariable(PCONDITION_VARIABLE cv)
{
    cv->seq = 0;
}

void WakeConditionVariable(PCONDITION_VARIABLE cv)
{
    cv_futex_wake(cv, 1);
}

void WakeAllConditionVariable(PCONDITION_VARIABLE cv)
{
    cv_futex_wake(cv, INT_MAX);
}

BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE cv, PSRWLOCK SRWLock, DWORD dwMilliseconds,
                               ULONG Flags)
{
    bool shared = Flags & CONDITION_VARIABLE_LOCKMODE_SHARED;
    uint32_t seen = std::atomic_ref<uint32_t>(cv->seq).load(std::memory_order_seq_cst);
    shared ? ReleaseSRWLockShared(SRWLock) : ReleaseSRWLockExclusive(SRWLock);
    bool woken = cv_futex_wait(cv, seen, dwMilliseconds);
    shared ? AcquireSRWLockShared(SRWLock) : AcquireSRWLockExclusive(SRWLock);
    if (!woken) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

BOOL SleepConditionVariableCS(PCONDITION_VARIABLE cv, PCRITICAL_SECTION cs,
                              DWORD dwMilliseconds)
{
    uint32_t seen = std::atomic_ref<uint32_t>(cv->seq).load(std::memory_order_seq_cst);
    LeaveCriticalSection(cs);
    bool woken = cv_futex_wait(cv, seen, dwMilliseconds);
    EnterCriticalSection(cs);
    if (!woken) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

/* ---- sleeping ---- */

void Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) {
            pause();
        }
    }
    struct timespec ts = {(time_t)(dwMilliseconds / 1000), (long)(dwMilliseconds % 1000) * 1000000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

BOOL SwitchToThread(void)
{
    sched_yield();
    return TRUE;
}
