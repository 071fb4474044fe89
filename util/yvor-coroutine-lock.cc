/*
 * Coroutine wait queues, the coroutine mutex and the reader/writer lock.
 *
 * CoMutex: `locked` counts the holder plus every coroutine that has asked
 * for the lock and not got it yet. A locker that finds it taken counts
 * itself, then pushes a wait record (on its own stack) onto the lock-free
 * `from_push` list and yields; the unlocker pops the first waiter in arrival
 * order and hands the lock to it directly, so `locked` never drops to 0 in
 * between and no newcomer can overtake the woken waiter.
 *
 * Hand-off: between counting itself and pushing its record, a locker is
 * invisible. An unlocker that finds nobody to pop although `locked` said
 * somebody waits publishes a hand-off number; a locker that has just pushed
 * its record and sees a hand-off while waiters are visible takes the duty of
 * waking the first waiter (perhaps itself). Waiters are visible when either
 * list is non-empty. The unlocker, having published, looks again: when no
 * waiter is visible the coming locker will see the hand-off after its push;
 * when one is, it tries to take the duty back (a compare-and-exchange of its
 * own number to 0) and pops again; if that fails a locker took it. Either
 * way exactly one party wakes the first waiter.
 *
 * `to_pop` and `sequence` belong to whoever holds the duty of waking.
 */
#include "yvor/osdep.h"

#include "block/aio.h"
#include "trace/trace-util.h"
#include "yvor/coroutine_int.h"

/* ---- queues ---- */

void yvor_co_queue_init(CoQueue *queue)
{
    coroutine_queue_init(&queue->entries);
}

void coroutine_fn yvor_co_queue_wait_impl(CoQueue *queue, YvorLockable *lock)
{
    Coroutine *self = yvor_coroutine_self();
    coroutine_queue_push_tail(&queue->entries, self);

    if (lock) {
        lock->unlock(lock->object);
    }
    yvor_coroutine_yield();
    yvor_assert(yvor_in_coroutine());
    if (lock) {
        lock->lock(lock->object);
    }
}

bool coroutine_fn yvor_co_queue_next(CoQueue *queue)
{
    yvor_assert(yvor_in_coroutine());
    Coroutine *next = coroutine_queue_pop_head(&queue->entries);
    if (!next) {
        return false;
    }
    trace_yvor_co_queue_run_restart(next);
    aio_co_wake(next);
    return true;
}

void coroutine_fn yvor_co_queue_restart_all(CoQueue *queue)
{
    yvor_assert(yvor_in_coroutine());
    while (yvor_co_queue_next(queue)) {
    }
}

bool yvor_co_enter_next_impl(CoQueue *queue, YvorLockable *lock)
{
    Coroutine *next = coroutine_queue_pop_head(&queue->entries);
    if (!next) {
        return false;
    }
    if (lock) {
        lock->unlock(lock->object);
    }
    aio_co_wake(next);
    if (lock) {
        lock->lock(lock->object);
    }
    return true;
}

bool yvor_co_queue_empty(CoQueue *queue)
{
    return coroutine_queue_empty(&queue->entries);
}

/* ---- lockables ---- */

static void co_mutex_lock_obj(void *o)
{
    yvor_co_mutex_lock((CoMutex *)o);
}

static void co_mutex_unlock_obj(void *o)
{
    yvor_co_mutex_unlock((CoMutex *)o);
}

static void mutex_lock_obj(void *o)
{
    yvor_mutex_lock((YvorMutex *)o);
}

static void mutex_unlock_obj(void *o)
{
    yvor_mutex_unlock((YvorMutex *)o);
}

YvorLockable yvor_co_mutex_lockable(CoMutex *mutex)
{
    return YvorLockable{mutex, co_mutex_lock_obj, co_mutex_unlock_obj};
}

YvorLockable yvor_mutex_lockable(YvorMutex *mutex)
{
    return YvorLockable{mutex, mutex_lock_obj, mutex_unlock_obj};
}

/* ---- mutex ---- */

void yvor_co_mutex_init(CoMutex *mutex)
{
    memset(mutex, 0, sizeof(*mutex));
}

static void push_waiter(CoMutex *mutex, CoWaitRecord *w)
{
    CoWaitRecord *head = __atomic_load_n(&mutex->from_push, __ATOMIC_RELAXED);
    do {
        w->next = head;
    } while (!__atomic_compare_exchange_n(&mutex->from_push, &head, w, true, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
}

static void move_waiters(CoMutex *mutex)
{
    CoWaitRecord *reversed = __atomic_exchange_n(&mutex->from_push, nullptr, __ATOMIC_SEQ_CST);
    while (reversed) {
        CoWaitRecord *w = reversed;
        reversed = w->next;
        w->next = mutex->to_pop;
        mutex->to_pop = w;
    }
}

static CoWaitRecord *pop_waiter(CoMutex *mutex)
{
    if (!mutex->to_pop) {
        move_waiters(mutex);
        if (!mutex->to_pop) {
            return nullptr;
        }
    }
    CoWaitRecord *w = mutex->to_pop;
    mutex->to_pop = w->next;
    return w;
}

static bool has_waiters(CoMutex *mutex)
{
    return __atomic_load_n(&mutex->to_pop, __ATOMIC_SEQ_CST) != nullptr ||
           __atomic_load_n(&mutex->from_push, __ATOMIC_SEQ_CST) != nullptr;
}

static void yvor_co_mutex_wake(CoMutex *mutex, Coroutine *co)
{
    /* Lockers spinning in co's context stop spinning: the lock is handed
     * to a coroutine that cannot run while they spin. */
    __atomic_store_n(&mutex->ctx, co->ctx, __ATOMIC_RELAXED);
    aio_co_wake(co);
}

static void coroutine_fn yvor_co_mutex_lock_slowpath(AioContext *ctx, CoMutex *mutex)
{
    Coroutine *self = yvor_coroutine_self();
    CoWaitRecord w;
    uint32_t old_handoff;

    trace_yvor_co_mutex_lock_entry(mutex, self);
    w.co = self;
    push_waiter(mutex, &w);

    /* An unlocker may have found no record to pop while we were counted
     * but not yet pushed: then it is our duty to wake the first waiter. */
    old_handoff = __atomic_load_n(&mutex->handoff, __ATOMIC_SEQ_CST);
    if (old_handoff && has_waiters(mutex) &&
        __atomic_compare_exchange_n(&mutex->handoff, &old_handoff, 0, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
        CoWaitRecord *to_wake = pop_waiter(mutex);
        yvor_assert(to_wake != nullptr);
        if (to_wake == &w) {
            /* We are first: the lock is ours. */
            __atomic_store_n(&mutex->ctx, ctx, __ATOMIC_RELAXED);
            return;
        }
        yvor_co_mutex_wake(mutex, to_wake->co);
    }

    yvor_coroutine_yield();
    trace_yvor_co_mutex_lock_return(mutex, self);
}

/* The lock was taken (`waiters` the count found): spin while a holder on
 * another thread may let go soon, then count this coroutine in and wait. */
static void coroutine_fn __attribute__((noinline))
yvor_co_mutex_lock_contended(CoMutex *mutex, Coroutine *self, uint32_t waiters)
{
    /* The context this coroutine was entered in: the one it runs in, and
     * one look-up fewer than asking the thread (the holder's context is a
     * hint for spinners only). */
    AioContext *ctx = self->ctx;
    unsigned i = 0;

    for (;;) {
        /* One holder and nobody waiting: if it runs on another thread, it
         * may release the lock soon. */
        bool retry = false;
        while (waiters == 1 && ++i < 1000) {
            if (__atomic_load_n(&mutex->ctx, __ATOMIC_RELAXED) == ctx) {
                break;
            }
            if (__atomic_load_n(&mutex->locked, __ATOMIC_SEQ_CST) == 0) {
                retry = true;
                break;
            }
            __builtin_ia32_pause();
        }
        if (!retry) {
            break;
        }
        waiters = 0;
        if (__atomic_compare_exchange_n(&mutex->locked, &waiters, 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            trace_yvor_co_mutex_lock_uncontended(mutex, self);
            __atomic_store_n(&mutex->ctx, ctx, __ATOMIC_RELAXED);
            return;
        }
    }
    waiters = __atomic_fetch_add(&mutex->locked, 1, __ATOMIC_SEQ_CST);
    if (waiters == 0) {
        trace_yvor_co_mutex_lock_uncontended(mutex, self);
        __atomic_store_n(&mutex->ctx, ctx, __ATOMIC_RELAXED);
    } else {
        yvor_co_mutex_lock_slowpath(ctx, mutex);
    }
}

void coroutine_fn yvor_co_mutex_lock(CoMutex *mutex)
{
    Coroutine *self = yvor_coroutine_self();
    uint32_t waiters = 0;

    /* The fast path stays small: everything else is out of line. */
    if (__builtin_expect(__atomic_compare_exchange_n(&mutex->locked, &waiters, 1, false,
                                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST),
                         1)) {
        trace_yvor_co_mutex_lock_uncontended(mutex, self);
        __atomic_store_n(&mutex->ctx, self->ctx, __ATOMIC_RELAXED);
    } else {
        yvor_co_mutex_lock_contended(mutex, self, waiters);
    }
    mutex->holder = self;
    self->locks_held++;
}

/* Unlocked with waiters counted: wake the first, or hand the duty of
 * waking to a locker that has not pushed its record yet. */
static void __attribute__((noinline)) yvor_co_mutex_unlock_wake(CoMutex *mutex)
{
    for (;;) {
        CoWaitRecord *to_wake = pop_waiter(mutex);
        if (to_wake) {
            yvor_co_mutex_wake(mutex, to_wake->co);
            break;
        }

        /* A locker has counted itself but not pushed its record yet: pass
         * it the duty of waking. */
        uint32_t our_handoff = ++mutex->sequence;
        if (our_handoff == 0) {
            our_handoff = ++mutex->sequence;
        }
        __atomic_exchange_n(&mutex->handoff, our_handoff, __ATOMIC_SEQ_CST);

        if (!has_waiters(mutex)) {
            /* The locker will see the hand-off after its push. */
            break;
        }
        /* A record appeared meanwhile: take the duty back, unless a locker
         * already has. */
        uint32_t expected = our_handoff;
        if (!__atomic_compare_exchange_n(&mutex->handoff, &expected, 0, false,
                                         __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            break;
        }
    }
}

void coroutine_fn yvor_co_mutex_unlock(CoMutex *mutex)
{
    Coroutine *self = yvor_coroutine_self();

    trace_yvor_co_mutex_unlock_entry(mutex, self);

    yvor_assert(__atomic_load_n(&mutex->locked, __ATOMIC_RELAXED) != 0);
    yvor_assert(mutex->holder == self);
    /* In a coroutine: the running one has a caller (no second TLS look). */
    yvor_assert(self->caller != nullptr);

    __atomic_store_n(&mutex->ctx, nullptr, __ATOMIC_RELAXED);
    mutex->holder = nullptr;
    self->locks_held--;
    if (__builtin_expect(__atomic_fetch_sub(&mutex->locked, 1, __ATOMIC_SEQ_CST) != 1, 0)) {
        yvor_co_mutex_unlock_wake(mutex);
    }
    trace_yvor_co_mutex_unlock_return(mutex, self);
}

/* ---- reader/writer lock ---- */

void yvor_co_rwlock_init(CoRwlock *lock)
{
    memset(lock, 0, sizeof(*lock));
    yvor_co_queue_init(&lock->queue);
    yvor_co_mutex_init(&lock->mutex);
}

void coroutine_fn yvor_co_rwlock_rdlock(CoRwlock *lock)
{
    yvor_co_mutex_lock(&lock->mutex);
    /* Writers go first. */
    while (lock->pending_writer) {
        yvor_co_queue_wait(&lock->queue, &lock->mutex);
    }
    lock->reader++;
    yvor_co_mutex_unlock(&lock->mutex);

    /* A read lock counts as a held lock. */
    yvor_coroutine_self()->locks_held++;
}

void coroutine_fn yvor_co_rwlock_unlock(CoRwlock *lock)
{
    yvor_assert(yvor_in_coroutine());

    if (lock->reader) {
        yvor_coroutine_self()->locks_held--;

        yvor_co_mutex_lock(&lock->mutex);
        lock->reader--;
        yvor_assert(lock->reader >= 0);

        /* The last reader lets a waiting writer in. */
        if (!lock->reader) {
            yvor_co_queue_next(&lock->queue);
        }
    } else {
        yvor_co_queue_restart_all(&lock->queue);
    }
    yvor_co_mutex_unlock(&lock->mutex);
}

void coroutine_fn yvor_co_rwlock_downgrade(CoRwlock *lock)
{
    Coroutine *self = yvor_coroutine_self();

    /* Only the writer holds the mutex. */
    yvor_assert(lock->reader == 0);
    yvor_assert(lock->mutex.holder == self);
    lock->reader++;
    yvor_co_mutex_unlock(&lock->mutex);

    self->locks_held++;
}

void coroutine_fn yvor_co_rwlock_wrlock(CoRwlock *lock)
{
    yvor_co_mutex_lock(&lock->mutex);
    lock->pending_writer++;
    while (lock->reader) {
        yvor_co_queue_wait(&lock->queue, &lock->mutex);
    }
    lock->pending_writer--;

    /* The mutex stays held: it is the write lock (and counts as held). */
}

void coroutine_fn yvor_co_rwlock_upgrade(CoRwlock *lock)
{
    Coroutine *self = yvor_coroutine_self();

    yvor_co_mutex_lock(&lock->mutex);
    yvor_assert(lock->reader > 0);
    lock->reader--;
    lock->pending_writer++;
    while (lock->reader) {
        yvor_co_queue_wait(&lock->queue, &lock->mutex);
    }
    lock->pending_writer--;

    /* The read lock's count goes; the mutex keeps its own. */
    self->locks_held--;
}
