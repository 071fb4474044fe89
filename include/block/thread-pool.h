/*
 * Worker thread pool of an event-loop context.
 *
 * Blocking work (file reads, writes, flushes) is handed to up to 64 worker
 * threads; its completion callback runs later on the context's thread, from
 * a bottom half. Workers are started lazily and one at a time (never by the
 * submitter: the first by a bottom half, each new worker then starts the
 * next one owed) and leave after 10 s without work. A request that no worker
 * has taken yet can be cancelled; one that runs is never interrupted.
 *
 * Each request is a ThreadPoolElement, which starts with the BlockAIOCB that
 * the submitter gets back (see block/aio.h); the pool holds one reference
 * until the completion callback has run.
 *
 * Thread: thread_pool_new, thread_pool_free, the submissions and the
 * cancellation run on the context's thread (they own `head`); workers touch
 * only the request they run, the fields under `lock`, and their own
 * mailbox (see ThreadPoolSlot). The completion
 * bottom half releases the context's lock around each callback, so a
 * callback may poll the context or take its lock.
 */
#ifndef BLOCK_THREAD_POOL_H
#define BLOCK_THREAD_POOL_H

#include "yvor/osdep.h"

#include "block/aio.h"
#include "yvor/coroutine.h"
#include "yvor/queue.h"
#include "yvor/thread.h"
#include "yvor/typedefs.h"

/* Work run on a worker thread: a signed result, usually 0 or -errno. */
typedef int ThreadPoolFunc(void *opaque);

/* Most worker threads per pool. */
#define THREAD_POOL_MAX_THREADS 64
/* How long an idle worker waits for work before it leaves. */
#define THREAD_POOL_IDLE_TIMEOUT_MS 10000
/* Most workers that spin for the next request at one time (yvor_spin_*);
 * the others sleep at once. Several busy clients of one context (an NBD
 * export's connections, each with a read and a send in flight) keep more
 * than two workers coming back for work: with two, most of their requests
 * paid a sleeping worker's wake-up. */
#define THREAD_POOL_MAX_SPINNERS 6

typedef enum ThreadState {
    THREAD_QUEUED = 0, /* in head, and in request_list or a spinner's mailbox */
    /* In head only, a worker runs it. (A request taken from a mailbox
     * stays QUEUED until the context collects its result: the worker
     * writes only to its mailbox.) */
    THREAD_ACTIVE = 1,
    THREAD_DONE = 2,   /* in head, waiting for the completion bottom half */
} ThreadState;

typedef struct ThreadPoolElement ThreadPoolElement;

struct ThreadPoolElement {
    BlockAIOCB common;
    ThreadPool *pool;
    ThreadPoolFunc *func;
    void *arg;
    int32_t state; /* ThreadState; atomic */
    int32_t ret;   /* written before state becomes THREAD_DONE */
    YTailqLink<ThreadPoolElement> reqs; /* in request_list, under lock */
    YTailqLink<ThreadPoolElement> all;  /* in head, context thread only */
};

/*
 * A spinning worker's mailbox, one cache line: the hand-off of a request
 * that such a worker will take touches only this line. `mail` says where
 * the mailbox is (THREAD_POOL_SLOT_*, or the posted request itself):
 *
 *   CLOSED -> OPEN        a worker starts spinning on it (it owns it now)
 *   OPEN|DONE -> request  the context posts a request (func, arg set
 *                         first); DONE only once it has collected the result
 *   request -> OPEN       the context cancels it (races the take below)
 *   request -> TAKEN      the owner takes it and runs func(arg)
 *   TAKEN -> DONE         the owner stored `ret`; the context collects it
 *                         and leaves the word as it is
 *   OPEN -> CLOSED        the owner stops spinning
 *   DONE -> ORPHAN        the owner stops spinning
 *   ORPHAN -> CLOSED      the context (after collecting the result, if it
 *                         had not yet)
 *
 * Only the context knows whether a DONE word's result is collected
 * (ThreadPool::slot_elem): so a collection writes nothing to the line,
 * which the owner watches, and the next post is the line's next write.
 * The context's aio_poll and glib steps look at `mail` in memory for
 * finished requests (thread_pool_completion_pending), so a completion that
 * a poller will see costs the worker no bottom half and no notification.
 */
#define THREAD_POOL_SLOT_CLOSED 0
#define THREAD_POOL_SLOT_OPEN 1
#define THREAD_POOL_SLOT_TAKEN 2
#define THREAD_POOL_SLOT_DONE 3
#define THREAD_POOL_SLOT_ORPHAN 4

typedef struct ThreadPoolSlot {
    alignas(64) uintptr_t mail; /* atomic */
    /* Of the posted or taken request: written by the context while the
     * slot holds none of its requests, read by the owner after its take. */
    ThreadPoolFunc *func;
    void *arg;
    int32_t ret; /* written by the owner before DONE */
} ThreadPoolSlot;

/*
 * Laid out by who writes what on every request, a cache line per group
 * (the record is allocated line-aligned): the context thread's own fields;
 * the lock; what a queued submission and a worker's pick-up both touch
 * (the semaphore, the request list, the counters); the workers' spin state
 * and idle count; a line per mailbox. A hand-off then moves as few lines
 * between the two cores as it can.
 */
struct ThreadPool {
    AioContext *ctx;
    YVORBH *completion_bh;
    YvorCond worker_stopped;
    YVORBH *new_thread_bh;

    /* Every request not yet completed, newest first. Context thread only. */
    YTailq<ThreadPoolElement, &ThreadPoolElement::all> head;
    /* Completed requests kept for reuse (linked through `arg`), at most
     * THREAD_POOL_FREE_ELEMS: a request then costs no allocation. Context
     * thread only. */
    ThreadPoolElement *free_elems;
    int32_t n_free_elems;
    int32_t max_threads;
    /* The request the context posted to each mailbox and has not yet
     * collected (null: none), and the mailbox it used last, whose worker
     * holds the last request's data in its caches. Context thread only. */
    ThreadPoolElement *slot_elem[THREAD_POOL_MAX_SPINNERS];
    int32_t last_slot;
    /* The next pool of the same context (AioContext::pools). */
    ThreadPool *ctx_next;

    alignas(64) YvorMutex lock;

    alignas(64) YvorSemaphore sem; /* one unit per queued request */
    /* The fields below up to `spinners` are guarded by lock. */
    /* Requests waiting for a worker, oldest first. */
    YTailq<ThreadPoolElement, &ThreadPoolElement::reqs> request_list;
    int32_t cur_threads;     /* running, or about to be started */
    int32_t new_threads;     /* decided but not yet created */
    int32_t pending_threads; /* created but not yet in their loop */
    bool stopping;

    /* How long an idle worker waits (THREAD_POOL_IDLE_TIMEOUT_MS); under
     * lock. */
    alignas(64) int32_t idle_timeout_ms;
    /* Waiting on sem (spinning or asleep) or on a mailbox. Atomic, changed
     * under lock but for a worker that takes a request from its mailbox and
     * counts itself out while it runs it; kept off the line of sem, which
     * the other spinner watches. */
    int32_t idle_threads;
    int32_t spinners; /* atomic: idle workers spinning */
    YvorSpin spin;    /* the idle workers' spin budget */

    /* The spinners' mailboxes (see ThreadPoolSlot). */
    ThreadPoolSlot slots[THREAD_POOL_MAX_SPINNERS];
};

/* Waiting coroutine of thread_pool_submit_co; lives on its stack. */
typedef struct ThreadPoolCo {
    Coroutine *co;
    int ret;
} ThreadPoolCo;

/* A new pool on `ctx` (the main context when null); no thread yet.
 * Contexts make theirs on first use (aio_get_thread_pool). */
ThreadPool *thread_pool_new(AioContext *ctx);
/*
 * Stops the workers (waiting until each has left) and frees the pool; null
 * does nothing. Every request must have completed.
 */
void thread_pool_free(ThreadPool *pool);

/*
 * Queues func(arg) for a worker; cb(opaque, ret) runs later on the
 * context's thread, with -ECANCELED when the request was cancelled before a
 * worker took it. Returns the request's control block, valid until the
 * callback has returned (take a reference to keep it longer).
 */
BlockAIOCB *thread_pool_submit_aio(ThreadPool *pool, ThreadPoolFunc *func, void *arg,
                                   BlockCompletionFunc *cb, void *opaque);
/* The same without a completion callback. */
void thread_pool_submit(ThreadPool *pool, ThreadPoolFunc *func, void *arg);
/*
 * Coroutine: yields. Runs func(arg) on a worker and returns its result once
 * the completion has woken the caller.
 */
int coroutine_fn thread_pool_submit_co(ThreadPool *pool, ThreadPoolFunc *func,
                                       void *arg);

/*
 * Cancels a request that is still queued: it completes with -ECANCELED
 * without running. A request that a worker has taken completes normally.
 * Thread: the context's. (The table's cancel_async.)
 */
void thread_pool_cancel(BlockAIOCB *acb);
/* The pool's context (the table's get_aio_context). */
AioContext *thread_pool_get_aio_context(BlockAIOCB *acb);

/*
 * Whether a request that a spinner took from its mailbox has finished and
 * waits for its completion. Memory reads only (sequentially consistent: a
 * poller that has raised notify_me and then finds nothing here is woken by
 * the worker). Thread: the context's.
 */
static inline bool thread_pool_completion_pending(ThreadPool *pool)
{
    for (int i = 0; i < THREAD_POOL_MAX_SPINNERS; i++) {
        if (!pool->slot_elem[i]) {
            continue;
        }
        uintptr_t m = __atomic_load_n(&pool->slots[i].mail, __ATOMIC_SEQ_CST);
        if (m == THREAD_POOL_SLOT_DONE || m == THREAD_POOL_SLOT_ORPHAN) {
            return true;
        }
    }
    return false;
}

/* Schedules the completion bottom half when thread_pool_completion_pending
 * says so (the context's bottom-half step calls it). Thread: the context's. */
void thread_pool_poll(ThreadPool *pool);

/* Changes how long an idle worker of `pool` waits before it leaves; workers
 * already waiting keep their current wait. For tests. */
void thread_pool_set_idle_timeout(ThreadPool *pool, int ms);

/* The operations table of pool requests. */
extern const AIOCBInfo thread_pool_aiocb_info;

#endif /* BLOCK_THREAD_POOL_H */
