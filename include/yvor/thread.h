/*
 * Threads and synchronisation: mutexes, recursive mutexes, condition
 * variables, semaphores, one-shot events, threads with exit notifiers, and
 * the lock counter.
 *
 * Each primitive is a thin layer over a platform object (win32/sync.h,
 * win32/thread.h) with an `initialized` flag that every operation but the
 * initialiser asserts: using an object that was never initialised, or after
 * destroy, stops the process. The structures are plain, owned by whatever
 * embeds them, and never reference-counted.
 *
 * Thread: every primitive may be used from any thread. Code that runs in
 * coroutines may move between host threads, so the per-thread state here is
 * reached through accessors that are not inlined (win32/fiber.h).
 */
#ifndef YVOR_THREAD_H
#define YVOR_THREAD_H

#include "yvor/osdep.h"

#include "win32/fiber.h"
#include "win32/sync.h"
#include "win32/wintypes.h"

#include "yvor/notify.h"

/* ---- mutex: a slim lock, only ever taken exclusively; not recursive ---- */

typedef struct YvorMutex {
    SRWLOCK lock;
    bool initialized;
} YvorMutex;

void yvor_mutex_init(YvorMutex *mutex);
void yvor_mutex_destroy(YvorMutex *mutex);
/* `file` and `line` are the caller's position, for the trace lines only. */
void yvor_mutex_lock_impl(YvorMutex *mutex, const char *file, int line);
/* 0 when taken, -EBUSY when another holder has it. */
int yvor_mutex_trylock_impl(YvorMutex *mutex, const char *file, int line);
void yvor_mutex_unlock_impl(YvorMutex *mutex, const char *file, int line);

#define yvor_mutex_lock(mutex) yvor_mutex_lock_impl((mutex), __FILE__, __LINE__)
#define yvor_mutex_trylock(mutex) yvor_mutex_trylock_impl((mutex), __FILE__, __LINE__)
#define yvor_mutex_unlock(mutex) yvor_mutex_unlock_impl((mutex), __FILE__, __LINE__)

/* ---- recursive mutex: the owning thread may lock it again ---- */

typedef struct YvorRecMutex {
    CRITICAL_SECTION lock;
    bool initialized;
} YvorRecMutex;

void yvor_rec_mutex_init(YvorRecMutex *mutex);
void yvor_rec_mutex_destroy(YvorRecMutex *mutex);
void yvor_rec_mutex_lock(YvorRecMutex *mutex);
/* 0 when entered, 1 when another thread holds it. */
int yvor_rec_mutex_trylock(YvorRecMutex *mutex);
void yvor_rec_mutex_unlock(YvorRecMutex *mutex);

/* ---- condition variable, always used with a YvorMutex ---- */

typedef struct YvorCond {
    CONDITION_VARIABLE var;
    bool initialized;
} YvorCond;

void yvor_cond_init(YvorCond *cond);
void yvor_cond_destroy(YvorCond *cond);
void yvor_cond_signal(YvorCond *cond);
void yvor_cond_broadcast(YvorCond *cond);
/* Releases `mutex`, sleeps until woken (spurious wake-ups happen), takes
 * `mutex` again. */
void yvor_cond_wait_impl(YvorCond *cond, YvorMutex *mutex, const char *file, int line);

#define yvor_cond_wait(cond, mutex) yvor_cond_wait_impl((cond), (mutex), __FILE__, __LINE__)

/* ---- counting semaphore ---- */

/*
 * The units live in `count`, in memory; the platform semaphore only carries
 * wake-ups to threads that sleep (`sleepers`). So a post that finds no
 * sleeper, and a wait that finds a unit, make no system call.
 */
typedef struct YvorSemaphore {
    HANDLE sema;      /* wake-up tokens for sleepers */
    int32_t count;    /* atomic: units available, never negative */
    int32_t sleepers; /* atomic: threads in (or entering) a sleep on sema */
    int32_t spinners; /* atomic: threads in yvor_sem_spinwait */
    int32_t posting;  /* atomic: posts that may still read the semaphore */
    bool initialized;
} YvorSemaphore;

/* A semaphore holding `init` units (at most 2147483647). */
void yvor_sem_init(YvorSemaphore *sem, int init);
void yvor_sem_destroy(YvorSemaphore *sem);
/* Adds one unit (beyond the maximum: nothing happens); wakes a sleeper if
 * there is one. */
void yvor_sem_post(YvorSemaphore *sem);
/* Takes one unit when there is one, without waiting: true then. */
bool yvor_sem_trywait(YvorSemaphore *sem);
/* Spins for a unit at most `limit_ns` (see yvor_spin_until): true when it
 * took one. A post that a spinner will take wakes no sleeper. */
bool yvor_sem_spinwait(YvorSemaphore *sem, int64_t limit_ns);
/* The same, but a unit is left alone while defer(opaque) is true (asked
 * before each try; it must not block): another spinner should take it. */
bool yvor_sem_spinwait_deferring(YvorSemaphore *sem, int64_t limit_ns, bool (*defer)(void *),
                                 void *opaque);
/* Takes one unit, waiting at most `ms` milliseconds: 0, or -1 on time-out.
 * A failing wait stops the process. */
int yvor_sem_timedwait(YvorSemaphore *sem, int ms);
/* Takes one unit, waiting as long as it takes. */
void yvor_sem_wait(YvorSemaphore *sem);

/* ---- bounded spinning before a sleep ---- */

/*
 * A hand-off between threads that goes through a sleep costs tens of
 * microseconds on the hosts we run on; the work handed over (a page-cached
 * read, a bottom half) often costs one or two. So a thread that expects work
 * soon first watches for it in memory for a short while, and only then
 * sleeps. The policy lives here, in one place:
 *
 * - Bound: one spin never lasts more than YVOR_SPIN_MAX_NS (200 us). A thread
 *   whose work has stopped therefore sleeps within that time, and an idle
 *   library costs nothing. Users also bound how many threads spin at once.
 * - Adaptation: each waiter (a pool, a context) keeps a budget between
 *   YVOR_SPIN_MIN_NS and the maximum. A spin that finds work, or a sleep
 *   after a spin that ended shortly before the work came (within the
 *   maximum), doubles it: a longer spin would have saved that sleep. A sleep
 *   longer than the maximum halves it: the work comes in bursts with long
 *   gaps, and spinning before each gap is waste.
 *
 * - One processor: when the thread that creates a waiter may run on one
 *   processor only, the waiter never spins. The thread it waits for would
 *   have to run on that same processor, and a spin only keeps it off until
 *   the spin ends; a sleep hands the processor over at once.
 *
 * Thread: a YvorSpin may be shared by several threads; its budget is a hint
 * read and written with relaxed atomics, and a lost update is harmless.
 */
#define YVOR_SPIN_MAX_NS 200000
#define YVOR_SPIN_MIN_NS 1000

typedef struct YvorSpin {
    int64_t budget_ns; /* atomic (relaxed) */
    bool never;        /* set at init: the creator may use one processor only */
} YvorSpin;

/* Starts at the maximum: the first waits come right after work. Looks at
 * the calling thread's processor affinity (once). */
void yvor_spin_init(YvorSpin *spin);
/* How long the next spin may last, in ns; 0: do not spin. */
int64_t yvor_spin_budget(YvorSpin *spin);
/* The spin found its work. */
void yvor_spin_found(YvorSpin *spin);
/* The spin did not find work and the thread then slept `slept_ns` until the
 * work (or its time-out) came. */
void yvor_spin_slept(YvorSpin *spin, int64_t slept_ns);
/* The monotonic clock in ns, as the spins measure it. */
int64_t yvor_spin_now_ns(void);

/* Tells the processor that the thread is spinning. */
static inline void yvor_cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/*
 * Calls ready() until it returns true (then true) or `limit_ns` have passed
 * (then false, after a last call). ready() reads memory only: it must not
 * make a system call or take a lock that can sleep.
 */
template <typename Ready>
static inline bool yvor_spin_until(int64_t limit_ns, Ready ready)
{
    if (limit_ns <= 0) {
        return false;
    }
    int64_t start = yvor_spin_now_ns();
    for (;;) {
        /* A clock read costs about as much as a few relaxes: look at the
         * clock every few rounds only. */
        for (int i = 0; i < 8; i++) {
            if (ready()) {
                return true;
            }
            yvor_cpu_relax();
        }
        if (yvor_spin_now_ns() - start >= limit_ns) {
            return ready();
        }
    }
}

/* ---- event: set, reset, wait; the state word spares kernel calls ---- */

#define EVENT_STATE_SET 0   /* set: waiters pass */
#define EVENT_STATE_FREE 1  /* not set, nobody waits */
#define EVENT_STATE_BUSY -1 /* not set, someone waits or is about to */

typedef struct YvorEvent {
    int32_t value; /* EVENT_STATE_*; changed by atomic operations only */
    HANDLE event;  /* manual-reset; signalled by a set that finds BUSY */
    bool initialized;
} YvorEvent;

void yvor_event_init(YvorEvent *ev, bool init);
void yvor_event_destroy(YvorEvent *ev);
/* Sets the event; the platform event is signalled only when someone waits.
 * Writes before the set are visible to the threads it wakes. */
void yvor_event_set(YvorEvent *ev);
/* Makes a set event not set; nothing else changes. */
void yvor_event_reset(YvorEvent *ev);
/* Returns once the event is set. A waiter may also return early when a set
 * and a reset race with it: callers check their own condition again. */
void yvor_event_wait(YvorEvent *ev);

/* ---- threads ---- */

#define THREAD_MODE_JOINABLE 0
#define THREAD_MODE_DETACHED 1

typedef struct YvorThreadData YvorThreadData;

typedef struct YvorThread {
    YvorThreadData *data;
    uint32_t tid;
} YvorThread;

/*
 * Starts start_routine(arg) on a new thread, joinable or detached (`mode`);
 * `name` is not used. A thread that cannot be started stops the process
 * with "yvor: yvor_thread_create: <system text>". A detached thread owns
 * and frees its own data: its YvorThread keeps only the id (data null).
 */
void yvor_thread_create(YvorThread *thread, const char *name,
                        void *(*start_routine)(void *), void *arg, int mode);
/* Ends the calling thread, which must have been started here, with result
 * `ret`: runs its exit notifiers (newest first), then ends it. */
[[noreturn]] void yvor_thread_exit(void *ret);
/* Detached: null at once. Joinable: waits for the end, frees the thread's
 * data and returns its result (once per thread). */
void *yvor_thread_join(YvorThread *thread);
/* Detached or ended: null. Else a new handle of the running thread, which
 * the caller closes. */
HANDLE yvor_thread_get_handle(YvorThread *thread);
/* Describes the calling thread (data null on threads not started here). */
void yvor_thread_get_self(YvorThread *thread);
bool yvor_thread_is_self(YvorThread *thread);
/*
 * Adds `notifier` to the calling thread's exit list (newest first); it runs
 * with null data when the thread ends. On threads not started here (the
 * host's) the notifiers of a thread run when that thread ends, and those
 * of a thread that is still alive when the process exits (its main thread)
 * run from the process's exit handlers.
 */
void yvor_thread_atexit_add(Notifier *notifier);
/* Takes `notifier` off the exit list that holds it. */
void yvor_thread_atexit_remove(Notifier *notifier);
/* Threads are never named: prints a line saying so on standard error. */
void yvor_thread_naming(bool enable);

/* ---- lock counter ---- */

/*
 * Counts the walkers inside a list that they read without a lock; the
 * mutex is held by whoever frees elements, and only while no walker is
 * inside. The first walker to enter waits for such a holder.
 */
typedef struct YvorLockCnt {
    YvorMutex mutex;
    uint32_t count; /* atomic: walkers * 2, bit 0 set while the mutex holder
                       keeps the list (see util/lockcnt.cc) */
} YvorLockCnt;

void yvor_lockcnt_init(YvorLockCnt *lockcnt);
void yvor_lockcnt_destroy(YvorLockCnt *lockcnt);
/* Enters as a walker. */
void yvor_lockcnt_inc(YvorLockCnt *lockcnt);
/* Leaves as a walker. */
void yvor_lockcnt_dec(YvorLockCnt *lockcnt);
/* Leaves; true, with the mutex held, when the caller was the last walker. */
bool yvor_lockcnt_dec_and_lock(YvorLockCnt *lockcnt);
/* As dec_and_lock when the caller is the last walker (true, mutex held);
 * otherwise false and the caller stays counted. */
bool yvor_lockcnt_dec_if_lock(YvorLockCnt *lockcnt);
void yvor_lockcnt_lock(YvorLockCnt *lockcnt);
void yvor_lockcnt_unlock(YvorLockCnt *lockcnt);
/* Enters as a walker and releases the mutex. */
void yvor_lockcnt_inc_and_unlock(YvorLockCnt *lockcnt);
/* The number of walkers (a plain read). */
unsigned yvor_lockcnt_count(YvorLockCnt *lockcnt);

#endif /* YVOR_THREAD_H */
