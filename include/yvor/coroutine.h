/*
 * Coroutines, and the locks, queues, sleep and socket I/O built on them.
 *
 * A coroutine is a function that can suspend itself (yield) where it would
 * block and be resumed later by whoever waits for the event. Each one runs
 * on a fiber with its own 1 MiB stack, on the thread that enters it; the
 * thread's own context becomes its leader fiber the first time a coroutine
 * is asked for. Finished coroutines are pooled and reused.
 *
 * Thread: a coroutine runs on the thread that enters it and never on two
 * threads at once; a suspended coroutine may be entered again from another
 * thread (calls from different host threads are allowed when they do not
 * overlap). CoQueue and CoRwlock are used by coroutines of one context only;
 * CoMutex may be shared by coroutines of different threads.
 *
 * Functions marked coroutine_fn must run in a coroutine; they may yield.
 */
#ifndef YVOR_COROUTINE_H
#define YVOR_COROUTINE_H

#include "yvor/osdep.h"

#include <sys/types.h>
#include <sys/uio.h>

#include "yvor/thread.h"
#include "yvor/timer.h"
#include "yvor/typedefs.h"

/* Marks a function that must run in a coroutine and may yield. */
#define coroutine_fn

/* The function a coroutine runs; its argument is the coroutine's opaque. */
typedef void coroutine_fn CoroutineEntry(void *opaque);

/* ---- coroutines (the record itself is in yvor/coroutine_int.h) ---- */

/*
 * A coroutine that will run entry(opaque) when entered; never null. Taken
 * from the thread's pool or the shared release pool when one holds a
 * finished coroutine, otherwise newly made.
 */
Coroutine *yvor_coroutine_create(CoroutineEntry *entry, void *opaque);

/*
 * Enters `co` in context `ctx` (null is allowed where no event loop is
 * involved) and returns once it and every coroutine it queued for wake-up
 * have yielded or ended. A coroutine that ends is pooled or freed before
 * this returns: nobody may touch it afterwards. Entering a coroutine that
 * waits in a context's scheduled list or that is already running stops the
 * process with a message.
 */
void yvor_aio_coroutine_enter(AioContext *ctx, Coroutine *co);
/* yvor_aio_coroutine_enter in the current (the main) context. */
void yvor_coroutine_enter(Coroutine *co);
/* Enters `co` only when it is not entered (running or suspended in a call). */
void yvor_coroutine_enter_if_inactive(Coroutine *co);

/* Suspends the running coroutine and switches back to whoever entered it.
 * Yielding outside a coroutine stops the process with a message. */
void coroutine_fn yvor_coroutine_yield(void);

/* The running coroutine; on a thread that runs none, the thread's leader
 * (the thread becomes a fiber on the first call). */
Coroutine *yvor_coroutine_self(void);
/* True when a coroutine other than the thread's leader is running. */
bool yvor_in_coroutine(void);
/* True while `co` has been entered and has not yielded or ended. */
bool yvor_coroutine_entered(Coroutine *co);

/* ---- queue of waiting coroutines ---- */

/* A first-in-first-out list of coroutines linked through co_queue_next.
 * Trivially copyable while empty; the coroutines it links are not owned. */
typedef struct CoroutineQueue {
    Coroutine *first;
    Coroutine *last;
} CoroutineQueue;

/*
 * A lock that a queue wait releases while the coroutine sleeps: a CoMutex
 * or a YvorMutex (see yvor_co_mutex_lockable, yvor_mutex_lockable). Built
 * by callers on the stack.
 */
typedef struct YvorLockable {
    void *object;
    void (*lock)(void *object);
    void (*unlock)(void *object);
} YvorLockable;

struct CoQueue {
    CoroutineQueue entries;
};

void yvor_co_queue_init(CoQueue *queue);
/*
 * Appends the running coroutine to the queue and yields; with a lock, the
 * lock is released while waiting and taken again after waking.
 */
void coroutine_fn yvor_co_queue_wait_impl(CoQueue *queue, YvorLockable *lock);
/*
 * Wakes the first waiter (it runs once the caller yields or ends); true
 * when there was one. Coroutine only.
 */
bool coroutine_fn yvor_co_queue_next(CoQueue *queue);
/* Wakes every waiter in order. Coroutine only. */
void coroutine_fn yvor_co_queue_restart_all(CoQueue *queue);
/*
 * For callers outside coroutines: wakes the first waiter at once, releasing
 * `lock` (when given) around the wake; true when there was one.
 */
bool yvor_co_enter_next_impl(CoQueue *queue, YvorLockable *lock);
bool yvor_co_queue_empty(CoQueue *queue);

/* ---- mutex ---- */

/* A waiter of a CoMutex; lives on the waiting coroutine's stack. */
typedef struct CoWaitRecord {
    Coroutine *co;
    struct CoWaitRecord *next;
} CoWaitRecord;

/*
 * A fair mutex for coroutines: the uncontended path is one compare-and-
 * exchange; waiters sleep in arrival order and the lock is handed to the
 * first of them directly. Zero-filled is unlocked (yvor_co_mutex_init).
 */
struct CoMutex {
    uint32_t locked;          /* atomic: 0 free, else 1 + waiters */
    AioContext *ctx;          /* context of the holder; null when free. A
                               * spinning hint only: relaxed accesses */
    CoWaitRecord *from_push;  /* atomic: waiters pushed by lockers, newest first */
    CoWaitRecord *to_pop;     /* waiters in arrival order, owned by the waker */
    uint32_t handoff;         /* atomic: non-zero while a wake is passed on */
    uint32_t sequence;        /* last hand-off number, never 0 */
    Coroutine *holder;
};

void yvor_co_mutex_init(CoMutex *mutex);
/* Takes the mutex, yielding while another coroutine holds it. */
void coroutine_fn yvor_co_mutex_lock(CoMutex *mutex);
/* Releases the mutex, which the running coroutine must hold; hands it to
 * the first waiter, who runs once the caller yields or ends. */
void coroutine_fn yvor_co_mutex_unlock(CoMutex *mutex);

/* ---- reader/writer lock ---- */

struct CoRwlock {
    int32_t pending_writer; /* writers waiting for the readers to leave */
    int32_t reader;         /* readers inside */
    CoMutex mutex;          /* bookkeeping; held by the writer */
    CoQueue queue;
};

void yvor_co_rwlock_init(CoRwlock *lock);
void coroutine_fn yvor_co_rwlock_rdlock(CoRwlock *lock);
void coroutine_fn yvor_co_rwlock_wrlock(CoRwlock *lock);
/* Releases a read lock or the write lock. */
void coroutine_fn yvor_co_rwlock_unlock(CoRwlock *lock);
/* The writer becomes a reader. */
void coroutine_fn yvor_co_rwlock_downgrade(CoRwlock *lock);
/* A reader becomes the writer, waiting for the other readers to leave. */
void coroutine_fn yvor_co_rwlock_upgrade(CoRwlock *lock);

/* ---- lockables and the typed queue calls ---- */

YvorLockable yvor_co_mutex_lockable(CoMutex *mutex);
YvorLockable yvor_mutex_lockable(YvorMutex *mutex);

static inline void coroutine_fn yvor_co_queue_wait(CoQueue *queue, std::nullptr_t = nullptr)
{
    yvor_co_queue_wait_impl(queue, nullptr);
}

static inline void coroutine_fn yvor_co_queue_wait(CoQueue *queue, CoMutex *mutex)
{
    YvorLockable l = yvor_co_mutex_lockable(mutex);
    yvor_co_queue_wait_impl(queue, &l);
}

static inline void coroutine_fn yvor_co_queue_wait(CoQueue *queue, YvorMutex *mutex)
{
    YvorLockable l = yvor_mutex_lockable(mutex);
    yvor_co_queue_wait_impl(queue, &l);
}

static inline bool yvor_co_enter_next(CoQueue *queue, std::nullptr_t = nullptr)
{
    return yvor_co_enter_next_impl(queue, nullptr);
}

static inline bool yvor_co_enter_next(CoQueue *queue, YvorMutex *mutex)
{
    YvorLockable l = yvor_mutex_lockable(mutex);
    return yvor_co_enter_next_impl(queue, &l);
}

/* ---- sleep ---- */

/*
 * Sleeps `ns` nanoseconds of clock `type` on a timer of the current
 * context; the coroutine is marked scheduled meanwhile, so entering it from
 * elsewhere stops the process.
 */
void coroutine_fn yvor_co_sleep_ns(YVORClockType type, int64_t ns);

/* ---- socket I/O ---- */

/*
 * Sends or receives `bytes` bytes starting `offset` bytes into the vector
 * on a non-blocking socket, yielding while the socket would block (the
 * caller has a handler registered that enters this coroutine again when the
 * socket is ready). Returns the count moved (short only at end of stream or
 * after an error that followed a partial transfer) or a negative error
 * number when nothing moved. offset + bytes must lie within the vector.
 */
ssize_t coroutine_fn yvor_co_sendv_recvv(int sockfd, struct iovec *iov, unsigned iov_cnt,
                                         size_t offset, size_t bytes, bool do_send);
/* The same over one buffer. */
ssize_t coroutine_fn yvor_co_send_recv(int sockfd, void *buf, size_t bytes, bool do_send);

/*
 * Yields until `fd` is readable, waiting through a read handler on the
 * I/O-handler context (which only the glib main loop polls).
 */
void coroutine_fn yield_until_fd_readable(int fd);

#endif /* YVOR_COROUTINE_H */
