/*
 * The coroutine record, the fiber layer beneath it, and helpers for the
 * modules that queue and schedule coroutines (the event-loop context, the
 * coroutine locks). Nothing else should look inside a Coroutine.
 */
#ifndef YVOR_COROUTINE_INT_H
#define YVOR_COROUTINE_INT_H

#include "yvor/osdep.h"

#include "yvor/coroutine.h"

typedef enum CoroutineAction {
    COROUTINE_YIELD = 1,
    COROUTINE_TERMINATE = 2,
    COROUTINE_ENTER = 3,
} CoroutineAction;

/* Zero-allocated and trivially copyable; owned by the pools (yvor-coroutine.cc). */
struct Coroutine {
    CoroutineEntry *entry;
    void *entry_arg;
    Coroutine *caller;          /* who entered it; null while not running */
    Coroutine *pool_next;       /* link in a pool */
    uintptr_t locks_held;       /* coroutine locks held; 0 when it ends */
    AioContext *ctx;            /* context it was last entered in */
    const char *scheduled;      /* atomic: who scheduled it, while it waits */
    Coroutine *co_queue_next;   /* link in a pending or wait queue */
    CoroutineQueue co_queue_wakeup; /* entered right after it yields or ends */
    Coroutine *co_scheduled_next;   /* link in a context's scheduled list */
};

/* ---- the FIFO of coroutines, linked through co_queue_next ---- */

static inline void coroutine_queue_init(CoroutineQueue *q)
{
    q->first = nullptr;
    q->last = nullptr;
}

static inline bool coroutine_queue_empty(const CoroutineQueue *q)
{
    return q->first == nullptr;
}

static inline void coroutine_queue_push_tail(CoroutineQueue *q, Coroutine *co)
{
    co->co_queue_next = nullptr;
    if (q->last) {
        q->last->co_queue_next = co;
    } else {
        q->first = co;
    }
    q->last = co;
}

/* The first coroutine, taken off the queue; null when empty. */
static inline Coroutine *coroutine_queue_pop_head(CoroutineQueue *q)
{
    Coroutine *co = q->first;
    if (co) {
        q->first = co->co_queue_next;
        if (!q->first) {
            q->last = nullptr;
        }
        co->co_queue_next = nullptr;
    }
    return co;
}

/* Moves every coroutine of `src`, in its order, in front of those of `dst`;
 * `src` is left empty. */
static inline void coroutine_queue_prepend(CoroutineQueue *dst, CoroutineQueue *src)
{
    if (!src->first) {
        return;
    }
    src->last->co_queue_next = dst->first;
    if (!dst->first) {
        dst->last = src->last;
    }
    dst->first = src->first;
    coroutine_queue_init(src);
}

/* ---- fiber layer (coroutine-win32.cc) ---- */

/* A zero-filled coroutine with its own fiber (1 MiB stack); never null:
 * a fiber that cannot be made stops the process with a message. */
Coroutine *yvor_coroutine_new(void);
/* Deletes the coroutine's fiber and frees it; it must not be running. */
void yvor_coroutine_delete(Coroutine *co);
/*
 * Makes `to` the thread's running coroutine, stores `action` in it and
 * switches to its fiber; once `from` runs again (perhaps on another
 * thread), returns the action stored in `from` by whoever switched back.
 */
CoroutineAction yvor_coroutine_switch(Coroutine *from, Coroutine *to,
                                      CoroutineAction action);
/* Frees the calling thread's leader record (the thread is ending). */
void yvor_coroutine_leader_release(void);
/* Called once a thread has its leader: registers the thread's clean-up of
 * its pool and leader, run when the thread ends. */
void yvor_coroutine_thread_init(void);

/* ---- pool figures, for tests ---- */

typedef struct CoroutinePoolStats {
    unsigned release_pool_size; /* shared pool counter */
    unsigned alloc_pool_size;   /* the calling thread's pool */
    uint64_t created;           /* fibers made since start, all threads */
    uint64_t deleted;           /* fibers deleted since start, all threads */
} CoroutinePoolStats;

void yvor_coroutine_pool_stats(CoroutinePoolStats *stats);
/* Deletes every pooled coroutine of the shared pool and of the calling
 * thread's pool (tests start from empty pools). */
void yvor_coroutine_pool_drain(void);

#endif /* YVOR_COROUTINE_INT_H */
