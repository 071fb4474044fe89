/*
 * Threads and synchronisation over the platform's locks, condition
 * variables, semaphores, events and threads (see yvor/thread.h).
 */
#include "yvor/osdep.h"

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "win32/windows.h"
#include "yvor/thread.h"

#include "trace/trace-util.h"

/* ---- the fatal path ---- */

/* Prints "yvor: <msg>: <system text of err>" and aborts. */
[[noreturn]] static void error_exit(DWORD err, const char *msg)
{
    char *pstr = NULL;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   NULL, err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&pstr, 2,
                   NULL);
    if (pstr) {
        fprintf(stderr, "yvor: %s: %s\n", msg, pstr);
    } else {
        /* A code without a system text still names itself. */
        fprintf(stderr, "yvor: %s: error %" PRIu32 "\n", msg, (uint32_t)err);
    }
    LocalFree(pstr);
    abort();
}

/* ---- mutex ---- */

void yvor_mutex_init(YvorMutex *mutex)
{
    InitializeSRWLock(&mutex->lock);
    mutex->initialized = true;
}

void yvor_mutex_destroy(YvorMutex *mutex)
{
    yvor_assert(mutex->initialized);
    mutex->initialized = false;
    InitializeSRWLock(&mutex->lock);
}

void yvor_mutex_lock_impl(YvorMutex *mutex, const char *file, int line)
{
    yvor_assert(mutex->initialized);
    trace_yvor_mutex_lock(mutex, file, line);
    AcquireSRWLockExclusive(&mutex->lock);
    trace_yvor_mutex_locked(mutex, file, line);
}

int yvor_mutex_trylock_impl(YvorMutex *mutex, const char *file, int line)
{
    yvor_assert(mutex->initialized);
    if (!TryAcquireSRWLockExclusive(&mutex->lock)) {
        return -EBUSY;
    }
    trace_yvor_mutex_locked(mutex, file, line);
    return 0;
}

void yvor_mutex_unlock_impl(YvorMutex *mutex, const char *file, int line)
{
    yvor_assert(mutex->initialized);
    trace_yvor_mutex_unlock(mutex, file, line);
    ReleaseSRWLockExclusive(&mutex->lock);
}

/* ---- recursive mutex ---- */

void yvor_rec_mutex_init(YvorRecMutex *mutex)
{
    InitializeCriticalSection(&mutex->lock);
    mutex->initialized = true;
}

void yvor_rec_mutex_destroy(YvorRecMutex *mutex)
{
    yvor_assert(mutex->initialized);
    mutex->initialized = false;
    DeleteCriticalSection(&mutex->lock);
}

void yvor_rec_mutex_lock(YvorRecMutex *mutex)
{
    yvor_assert(mutex->initialized);
    EnterCriticalSection(&mutex->lock);
}

int yvor_rec_mutex_trylock(YvorRecMutex *mutex)
{
    yvor_assert(mutex->initialized);
    return !TryEnterCriticalSection(&mutex->lock);
}

void yvor_rec_mutex_unlock(YvorRecMutex *mutex)
{
    yvor_assert(mutex->initialized);
    LeaveCriticalSection(&mutex->lock);
}

/* ---- condition variable ---- */

void yvor_cond_init(YvorCond *cond)
{
    memset(cond, 0, sizeof(*cond));
    InitializeConditionVariable(&cond->var);
    cond->initialized = true;
}

void yvor_cond_destroy(YvorCond *cond)
{
    yvor_assert(cond->initialized);
    cond->initialized = false;
    InitializeConditionVariable(&cond->var);
}

void yvor_cond_signal(YvorCond *cond)
{
    yvor_assert(cond->initialized);
    WakeConditionVariable(&cond->var);
}

void yvor_cond_broadcast(YvorCond *cond)
{
    yvor_assert(cond->initialized);
    WakeAllConditionVariable(&cond->var);
}

void yvor_cond_wait_impl(YvorCond *cond, YvorMutex *mutex, const char *file, int line)
{
    yvor_assert(cond->initialized);
    trace_yvor_mutex_unlock(mutex, file, line);
    SleepConditionVariableSRW(&cond->var, &mutex->lock, INFINITE, 0);
    trace_yvor_mutex_locked(mutex, file, line);
}

/* ---- semaphore ---- */

/*
 * No wake-up is lost: a poster adds its unit and then reads `sleepers`; a
 * sleeper counts itself in `sleepers` and then looks for a unit, before
 * every sleep. All four accesses are sequentially consistent, so either the
 * poster sees the sleeper (and hands a token to the platform semaphore,
 * which ends one sleep), or the sleeper sees the unit. A token whose unit
 * another thread took first only makes a sleeper look once more.
 *
 * Spinners: a poster that finds no more units than spinners leaves the
 * sleepers alone, counting on a spinner to take its unit. Each spinner, once
 * it has stopped counting itself, looks again and passes on a unit that is
 * left over beyond the remaining spinners (it took another, or gave up) to
 * a sleeper: a post that counted on it read `spinners` before that, so the
 * look sees the post's unit.
 *
 * A post reads the semaphore (and may hand a token) after its unit is out,
 * and the waiter that takes the unit may destroy the semaphore at once: a
 * completion on the waiter's stack is the usual case. So each post counts
 * itself in `posting` around its work, and destroying waits until no post
 * is left inside.
 */
void yvor_sem_init(YvorSemaphore *sem, int init)
{
    sem->sema = CreateSemaphore(NULL, 0, 0x7fffffff, NULL);
    yvor_assert(sem->sema != NULL);
    sem->count = init;
    sem->sleepers = 0;
    sem->spinners = 0;
    sem->posting = 0;
    sem->initialized = true;
}

void yvor_sem_destroy(YvorSemaphore *sem)
{
    yvor_assert(sem->initialized);
    /* A post whose unit was taken may still be reading: a few instructions
     * and at most one token. */
    while (std::atomic_ref<int32_t>(sem->posting).load(std::memory_order_acquire)) {
        sched_yield();
    }
    sem->initialized = false;
    CloseHandle(sem->sema);
}

void yvor_sem_post(YvorSemaphore *sem)
{
    yvor_assert(sem->initialized);
    std::atomic_ref<int32_t> posting(sem->posting);
    /* Ordered before the unit by the release of the exchange below. */
    posting.fetch_add(1, std::memory_order_relaxed);
    std::atomic_ref<int32_t> count(sem->count);
    int32_t c = count.load(std::memory_order_relaxed);
    do {
        if (c == INT32_MAX) {
            posting.fetch_sub(1, std::memory_order_release);
            return;
        }
    } while (!count.compare_exchange_weak(c, c + 1, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
    if (std::atomic_ref<int32_t>(sem->sleepers).load(std::memory_order_seq_cst) > 0 &&
        c + 1 > std::atomic_ref<int32_t>(sem->spinners).load(std::memory_order_seq_cst)) {
        ReleaseSemaphore(sem->sema, 1, NULL);
    }
    /* The last access: from here on the waiter may destroy it. */
    posting.fetch_sub(1, std::memory_order_release);
}

bool yvor_sem_trywait(YvorSemaphore *sem)
{
    yvor_assert(sem->initialized);
    std::atomic_ref<int32_t> count(sem->count);
    int32_t c = count.load(std::memory_order_seq_cst);
    while (c > 0) {
        if (count.compare_exchange_weak(c, c - 1, std::memory_order_seq_cst)) {
            return true;
        }
    }
    return false;
}

bool yvor_sem_spinwait(YvorSemaphore *sem, int64_t limit_ns)
{
    return yvor_sem_spinwait_deferring(sem, limit_ns, nullptr, nullptr);
}

bool yvor_sem_spinwait_deferring(YvorSemaphore *sem, int64_t limit_ns, bool (*defer)(void *),
                                 void *opaque)
{
    yvor_assert(sem->initialized);
    std::atomic_ref<int32_t> spinners(sem->spinners);
    spinners.fetch_add(1, std::memory_order_seq_cst);
    bool taken = yvor_spin_until(limit_ns, [sem, defer, opaque] {
        return !(defer && defer(opaque)) && yvor_sem_trywait(sem);
    });
    int32_t left = spinners.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if (std::atomic_ref<int32_t>(sem->sleepers).load(std::memory_order_seq_cst) > 0 &&
        std::atomic_ref<int32_t>(sem->count).load(std::memory_order_seq_cst) > left) {
        ReleaseSemaphore(sem->sema, 1, NULL);
    }
    return taken;
}

/* Takes a unit, sleeping on the platform semaphore while there is none,
 * until `deadline_ns` (-1: none). */
static bool sem_wait_until(YvorSemaphore *sem, int64_t deadline_ns, const char *name)
{
    std::atomic_ref<int32_t> sleepers(sem->sleepers);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    bool taken;
    for (;;) {
        taken = yvor_sem_trywait(sem);
        if (taken) {
            break;
        }
        DWORD ms = INFINITE;
        if (deadline_ns >= 0) {
            int64_t left = deadline_ns - yvor_spin_now_ns();
            if (left <= 0) {
                break;
            }
            ms = (DWORD)MIN((left + 999999) / 1000000, (int64_t)0x7ffffffe);
        }
        DWORD rc = WaitForSingleObject(sem->sema, ms);
        if (rc != WAIT_OBJECT_0 && rc != WAIT_TIMEOUT) {
            error_exit(GetLastError(), name);
        }
    }
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return taken;
}

int yvor_sem_timedwait(YvorSemaphore *sem, int ms)
{
    yvor_assert(sem->initialized);
    if (yvor_sem_trywait(sem)) {
        return 0;
    }
    if (ms <= 0) {
        return -1;
    }
    int64_t deadline = yvor_spin_now_ns() + (int64_t)ms * 1000000;
    return sem_wait_until(sem, deadline, "yvor_sem_timedwait") ? 0 : -1;
}

void yvor_sem_wait(YvorSemaphore *sem)
{
    yvor_assert(sem->initialized);
    if (!yvor_sem_trywait(sem)) {
        sem_wait_until(sem, -1, "yvor_sem_wait");
    }
}

/* ---- spinning ---- */

/* Whether the calling thread may run on one processor only. A failing
 * query leaves spinning on. */
static bool on_one_processor(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) == 1;
}

void yvor_spin_init(YvorSpin *spin)
{
    std::atomic_ref<int64_t>(spin->budget_ns).store(YVOR_SPIN_MAX_NS, std::memory_order_relaxed);
    spin->never = on_one_processor();
}

int64_t yvor_spin_budget(YvorSpin *spin)
{
    if (spin->never) {
        return 0;
    }
    return std::atomic_ref<int64_t>(spin->budget_ns).load(std::memory_order_relaxed);
}

static void spin_set_budget(YvorSpin *spin, int64_t ns)
{
    ns = MAX(YVOR_SPIN_MIN_NS, MIN(ns, (int64_t)YVOR_SPIN_MAX_NS));
    std::atomic_ref<int64_t>(spin->budget_ns).store(ns, std::memory_order_relaxed);
}

void yvor_spin_found(YvorSpin *spin)
{
    spin_set_budget(spin, yvor_spin_budget(spin) * 2);
}

void yvor_spin_slept(YvorSpin *spin, int64_t slept_ns)
{
    int64_t budget = yvor_spin_budget(spin);
    spin_set_budget(spin, slept_ns < YVOR_SPIN_MAX_NS ? budget * 2 : budget / 2);
}

int64_t yvor_spin_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* ---- event ---- */

/*
 * The state word decides; the platform event is only a place to sleep.
 * A waiter that finds FREE resets the platform event before it announces
 * itself (FREE -> BUSY), so a set that sees BUSY always signals an event
 * that the waiter will find signalled. A set that lands between the reset
 * and the exchange leaves SET, which the exchange sees: no sleep.
 */
void yvor_event_init(YvorEvent *ev, bool init)
{
    /* Manual reset, initially signalled. */
    ev->event = CreateEvent(NULL, TRUE, TRUE, NULL);
    yvor_assert(ev->event != NULL);
    ev->value = init ? EVENT_STATE_SET : EVENT_STATE_FREE;
    ev->initialized = true;
}

void yvor_event_destroy(YvorEvent *ev)
{
    yvor_assert(ev->initialized);
    ev->initialized = false;
    CloseHandle(ev->event);
}

void yvor_event_set(YvorEvent *ev)
{
    yvor_assert(ev->initialized);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<int32_t> value(ev->value);
    if (value.load(std::memory_order_relaxed) != EVENT_STATE_SET) {
        if (value.exchange(EVENT_STATE_SET) == EVENT_STATE_BUSY) {
            /* There was a waiter: wake it up. */
            SetEvent(ev->event);
        }
    }
}

void yvor_event_reset(YvorEvent *ev)
{
    yvor_assert(ev->initialized);
    std::atomic_ref<int32_t> value(ev->value);
    if (value.load() == EVENT_STATE_SET) {
        /* SET (0) becomes FREE (1); a concurrent BUSY (-1) stays as it is. */
        value.fetch_or(EVENT_STATE_FREE);
    }
}

void yvor_event_wait(YvorEvent *ev)
{
    yvor_assert(ev->initialized);
    std::atomic_ref<int32_t> value(ev->value);
    int32_t v = value.load();
    if (v != EVENT_STATE_SET) {
        if (v == EVENT_STATE_FREE) {
            /* The platform event may still be signalled from an earlier
             * set: reset it before announcing the wait. */
            ResetEvent(ev->event);
            int32_t expected = EVENT_STATE_FREE;
            if (!value.compare_exchange_strong(expected, EVENT_STATE_BUSY) &&
                expected == EVENT_STATE_SET) {
                return;
            }
            v = EVENT_STATE_BUSY;
        }
        if (v == EVENT_STATE_BUSY) {
            WaitForSingleObject(ev->event, INFINITE);
        }
    }
}

/* ---- threads ---- */

struct YvorThreadData {
    void *(*start_routine)(void *);
    void *arg;
    short mode;
    NotifierList exit;
    bool exited;
    void *ret;
    CRITICAL_SECTION cs; /* guards exited and ret; joinable threads only */
};

/* The running thread's data; null on the host's threads. */
static __thread YvorThreadData *tls_yvor_thread_data;
static YVOR_TLS_ACCESSOR(YvorThreadData *, yvor_thread_data, tls_yvor_thread_data)

/*
 * Exit notifiers of threads not started here. Each host thread has its own
 * list, run when the thread ends (a thread-specific key's destructor) or,
 * for a thread still alive when the process exits, by the exit handler
 * run_main_thread_exit, which runs the list of the thread calling exit().
 * One list shared by all host threads would keep notifiers that live in the
 * storage of threads that have ended, and run them on the wrong thread.
 */
static __thread NotifierList tls_main_thread_exit;
static YVOR_TLS_ACCESSOR(NotifierList, main_thread_exit, tls_main_thread_exit)

static pthread_key_t main_thread_exit_key;
static pthread_once_t atexit_registered = PTHREAD_ONCE_INIT;

static void run_host_thread_exit(void *)
{
    NotifierList *list = main_thread_exit();
    notifier_list_notify(list, NULL);
    notifier_list_init(list);
}

static void run_main_thread_exit(void)
{
    pthread_setspecific(main_thread_exit_key, NULL);
    run_host_thread_exit(NULL);
}

static void register_main_thread_exit(void)
{
    yvor_assert(pthread_key_create(&main_thread_exit_key, run_host_thread_exit) == 0);
    atexit(run_main_thread_exit);
}

void yvor_thread_atexit_add(Notifier *notifier)
{
    YvorThreadData *data = *yvor_thread_data();
    if (data) {
        notifier_list_add(&data->exit, notifier);
        return;
    }
    pthread_once(&atexit_registered, register_main_thread_exit);
    /* Any non-null value arms the key's destructor for this thread. */
    yvor_assert(pthread_setspecific(main_thread_exit_key, main_thread_exit()) == 0);
    notifier_list_add(main_thread_exit(), notifier);
}

void yvor_thread_atexit_remove(Notifier *notifier)
{
    notifier_remove(notifier);
}

/* Runs the exit list and settles the data; the thread ends right after. */
static void yvor_thread_finish(void *ret)
{
    YvorThreadData *data = *yvor_thread_data();
    yvor_assert(data != NULL);
    notifier_list_notify(&data->exit, NULL);
    *yvor_thread_data() = NULL;
    if (data->mode != THREAD_MODE_JOINABLE) {
        g_free(data);
    } else {
        data->ret = ret;
        EnterCriticalSection(&data->cs);
        data->exited = true;
        LeaveCriticalSection(&data->cs);
    }
}

void yvor_thread_exit(void *ret)
{
    yvor_thread_finish(ret);
    _endthreadex(0);
}

static unsigned __stdcall win32_start_routine(void *arg)
{
    YvorThreadData *data = (YvorThreadData *)arg;
    void *(*start_routine)(void *) = data->start_routine;
    void *thread_arg = data->arg;

    *yvor_thread_data() = data;
    /* Returning here ends the thread as _endthreadex(0) would. */
    yvor_thread_finish(start_routine(thread_arg));
    return 0;
}

void yvor_thread_create(YvorThread *thread, const char *name,
                        void *(*start_routine)(void *), void *arg, int mode)
{
    (void)name;
    YvorThreadData *data = g_new(YvorThreadData, 1);
    data->start_routine = start_routine;
    data->arg = arg;
    data->mode = (short)mode;
    data->exited = false;
    data->ret = NULL;
    notifier_list_init(&data->exit);
    if (mode != THREAD_MODE_DETACHED) {
        InitializeCriticalSection(&data->cs);
    }

    uintptr_t h = _beginthreadex(NULL, 0, win32_start_routine, data, 0, &thread->tid);
    if (!h) {
        error_exit(GetLastError(), "yvor_thread_create");
    }
    CloseHandle((HANDLE)h);
    /* A detached thread owns its data and may already have freed it: keep
     * no pointer to it, so that join and get_handle return null without
     * reading freed memory. */
    thread->data = mode == THREAD_MODE_DETACHED ? NULL : data;
}

HANDLE yvor_thread_get_handle(YvorThread *thread)
{
    YvorThreadData *data = thread->data;
    if (!data || data->mode == THREAD_MODE_DETACHED) {
        return NULL;
    }

    HANDLE handle;
    EnterCriticalSection(&data->cs);
    if (!data->exited) {
        handle = OpenThread(SYNCHRONIZE | THREAD_SUSPEND_RESUME | THREAD_SET_CONTEXT, FALSE,
                            thread->tid);
    } else {
        handle = NULL;
    }
    LeaveCriticalSection(&data->cs);
    return handle;
}

void *yvor_thread_join(YvorThread *thread)
{
    YvorThreadData *data = thread->data;
    if (!data || data->mode == THREAD_MODE_DETACHED) {
        return NULL;
    }

    /* Null when the thread has already ended (and said so under cs). */
    HANDLE handle = yvor_thread_get_handle(thread);
    if (handle) {
        WaitForSingleObject(handle, INFINITE);
        CloseHandle(handle);
    }
    void *ret = data->ret;
    DeleteCriticalSection(&data->cs);
    g_free(data);
    thread->data = NULL;
    return ret;
}

void yvor_thread_get_self(YvorThread *thread)
{
    thread->data = *yvor_thread_data();
    thread->tid = GetCurrentThreadId();
}

bool yvor_thread_is_self(YvorThread *thread)
{
    return GetCurrentThreadId() == thread->tid;
}

void yvor_thread_naming(bool enable)
{
    (void)enable;
    fprintf(stderr, "yvor: thread naming not supported on this host\n");
}
