/*
 * Event-loop contexts, bottom halves, handlers and asynchronous control
 * blocks.
 *
 * An AioContext is the library's event loop: socket and event-notifier
 * handlers, a list of bottom halves (deferred callbacks any thread may
 * schedule), one timer list per clock, coroutines scheduled into it from
 * elsewhere, a worker pool made on first use, one wake-up event and a
 * recursive lock. A context is also a glib event source (its first member),
 * so a glib main loop can drive it; its reference count is the source's.
 *
 * Ownership and threads:
 * - Contexts are made by aio_context_new and freed when the last source
 *   reference goes (aio_context_unref). Thread: aio_poll, handler callbacks,
 *   bottom-half callbacks and timers run on the context's home thread (in
 *   this library the host's thread).
 * - Any thread may call yvor_bh_schedule, yvor_bh_schedule_idle,
 *   yvor_bh_cancel, aio_bh_schedule_oneshot, aio_notify, aio_co_schedule and
 *   aio_wait_kick.
 * - Handler registration may happen while a walker is inside the handler
 *   list, even from a handler's own callback: removal then only marks the
 *   handler deleted, and the last walker frees it.
 *
 * The records below are C-layout aggregates, zero-filled by their allocator
 * and never constructed: atomic fields are plain integers used through
 * __atomic builtins / std::atomic_ref.
 *
 * Implemented in: util/async.cc (contexts, bottom halves, notification,
 * coroutine entry, waiting), util/aio-win32.cc (handlers and polling),
 * util/aio-cb.cc (yvor_aio_get / yvor_aio_ref / yvor_aio_unref, with the
 * worker pool).
 */
#ifndef BLOCK_AIO_H
#define BLOCK_AIO_H

#include "yvor/osdep.h"

#include "yvor/event_notifier.h"
#include "yvor/thread.h"
#include "yvor/timer.h"
#include "yvor/typedefs.h"

/* ---- asynchronous control blocks ---- */

/* Completion of an asynchronous request: `ret` is 0 or a negative errno. */
typedef void BlockCompletionFunc(void *opaque, int ret);

/* One static table per kind of request. */
struct AIOCBInfo {
    /* Asks for cancellation without waiting; may be null. */
    void (*cancel_async)(BlockAIOCB *acb);
    /* The context in which the request completes; may be null. */
    AioContext *(*get_aio_context)(BlockAIOCB *acb);
    /* Size of the kind's record, which starts with a BlockAIOCB. */
    size_t aiocb_size;
};

/* The reference-counted handle of a request. Thread: the context's. */
struct BlockAIOCB {
    const AIOCBInfo *aiocb_info;
    BlockDriverState *bs; /* the node, or null */
    BlockCompletionFunc *cb;
    void *opaque;
    int32_t refcnt;
};

/* aiocb_info->aiocb_size bytes from glib (not zeroed), the BlockAIOCB at
 * their start filled in with refcnt 1. Free with yvor_aio_unref. */
void *yvor_aio_get(const AIOCBInfo *aiocb_info, BlockDriverState *bs,
                   BlockCompletionFunc *cb, void *opaque);
/* Fills in the BlockAIOCB at the start of a block being reused, as
 * yvor_aio_get does for a new one (refcnt 1). */
void yvor_aio_init(BlockAIOCB *acb, const AIOCBInfo *aiocb_info, BlockDriverState *bs,
                   BlockCompletionFunc *cb, void *opaque);
void yvor_aio_ref(void *p);
/* Drops a reference (asserting there was one) and frees the block at 0. */
void yvor_aio_unref(void *p);

/* ---- callbacks ---- */

typedef void YVORBHFunc(void *opaque);
typedef void IOHandler(void *opaque);
/* Busy-poll functions: accepted by the registration calls, never called on
 * this platform. */
typedef bool AioPollFn(void *opaque);

/* ---- bottom halves ---- */

/* A deferred callback. Fields belong to util/async.cc. */
struct YVORBH {
    AioContext *ctx;
    YVORBHFunc *cb;
    void *opaque;
    YVORBH *next;   /* list link, newest first */
    bool scheduled; /* atomic */
    bool idle;
    bool deleted;
};

/* ---- handlers (util/aio-win32.cc) ---- */

/* One per registered socket or event notifier, in the context's list. */
struct AioHandler {
    /* The notifier of a notifier handler; the context's own notifier for a
     * socket handler. */
    EventNotifier *e;
    IOHandler *io_read;
    IOHandler *io_write;
    EventNotifierHandler *io_notify;
    /* fd: the socket, or the notifier's handle as a poll descriptor. */
    GPollFD pfd;
    int32_t deleted;
    void *opaque;
    bool is_external;
    AioHandler *node_next;  /* list link, newest first */
    AioHandler **node_prev; /* the pointer that points at this handler */
};

/* ---- the context ---- */

struct AioContext {
    GSource source; /* must stay first: the context is a glib source */
    YvorRecMutex lock;
    AioHandler *aio_handlers; /* guarded by list_lock */
    /* Every other thread's completion reads notify_me, which the home
     * thread writes only around a sleep: kept off the cache lines of the
     * lock and the lock counter, which the home thread writes all the time
     * (the allocation is not cache-line aligned, so padding both sides). */
    char notify_me_pad_before[64];
    /* Atomic. Bit 0: glib's prepare step is about to poll; +2 for every
     * blocking aio_poll in progress. Non-zero: aio_notify sets the event. */
    uint32_t notify_me;
    char notify_me_pad_after[64];
    YvorLockCnt list_lock; /* walkers of aio_handlers and of the bottom halves */
    YVORBH *first_bh;
    bool notified; /* atomic: a notification is pending (set just before the event) */
    EventNotifier notifier;
    /* Atomic last-in-first-out list linked through co_scheduled_next. */
    Coroutine *scheduled_coroutines;
    YVORBH *co_schedule_bh;
    ThreadPool *thread_pool; /* null until aio_get_thread_pool */
    /* Every pool on this context, thread_pool among them, linked through
     * ThreadPool::ctx_next: the poll looks at their mailboxes for finished
     * requests. Home thread only. */
    ThreadPool *pools;
    YVORTimerListGroup tlg;
    int32_t external_disable_cnt; /* atomic */
    /* Budget of a blocking aio_poll's spin on its bottom halves before it
     * sleeps (see yvor_spin_*). Home thread only. */
    YvorSpin spin;
    /* When aio_poll last polled the descriptors (yvor_spin_now_ns). Home
     * thread only. */
    int64_t fds_polled_ns;
    /* Busy-polling and epoll state: always zero on this platform. */
    int32_t poll_disable_cnt;
    int64_t poll_ns;
    int64_t poll_max_ns;
    int64_t poll_grow;
    int64_t poll_shrink;
    bool poll_started;
    int32_t epollfd;
    bool epoll_enabled;
    bool epoll_available;
};

static_assert(offsetof(AioContext, source) == 0, "AioContext starts with its GSource");

/* How many threads wait in the main context for a condition that a
 * context will change (see AIO_POLL_WHILE). */
struct AioWait {
    uint32_t num_waiters; /* atomic */
};

/* ---- contexts (util/async.cc) ---- */

/* A new context, or null with "Failed to initialize event notifier" when
 * its wake-up event cannot be made. The caller owns the one reference. */
AioContext *aio_context_new(Error **errp);
void aio_context_ref(AioContext *ctx);
void aio_context_unref(AioContext *ctx);
/* The context's glib source with a new reference (caller unrefs). */
GSource *aio_get_g_source(AioContext *ctx);
/* Takes / releases the recursive lock. */
void aio_context_acquire(AioContext *ctx);
void aio_context_release(AioContext *ctx);
/* The context's worker pool, made with thread_pool_new on first use.
 * Thread: the context's. */
ThreadPool *aio_get_thread_pool(AioContext *ctx);
/* Nothing on this platform. */
void aio_context_setup(AioContext *ctx);
/* A non-zero max_ns fails with "AioContext polling is not implemented on
 * Windows"; zero does nothing. */
void aio_context_set_poll_params(AioContext *ctx, int64_t max_ns, int64_t grow,
                                 int64_t shrink, Error **errp);
/* While disabled (counted), aio_poll leaves external handlers' events out
 * of its wait. Enabling more often than disabling stops the process. */
void aio_disable_external(AioContext *ctx);
void aio_enable_external(AioContext *ctx);

/* A timer on the context's list for clock `type`; scale as timer_init_tl. */
void aio_timer_init(AioContext *ctx, YVORTimer *ts, YVORClockType type, int scale,
                    YVORTimerCB *cb, void *opaque);
/* The same on a new timer from glib (free with timer_free). */
YVORTimer *aio_timer_new(AioContext *ctx, YVORClockType type, int scale,
                         YVORTimerCB *cb, void *opaque);

/* ---- bottom halves (util/async.cc) ---- */

/* A new, unscheduled bottom half. Freed by the context after
 * yvor_bh_delete, never by the caller. Thread: any. */
YVORBH *aio_bh_new(AioContext *ctx, YVORBHFunc *cb, void *opaque);
/* Schedules it (not idle) and wakes the poller; scheduling a scheduled
 * bottom half again does nothing. */
void yvor_bh_schedule(YVORBH *bh);
/* Schedules it idle: it runs at the next poll, without waking the poller
 * (a blocking poll waits at most 10 ms while one is scheduled). */
void yvor_bh_schedule_idle(YVORBH *bh);
void yvor_bh_cancel(YVORBH *bh);
/* Cancels it and leaves it to the context to free. */
void yvor_bh_delete(YVORBH *bh);
/* Runs cb(opaque) once in ctx, as soon as it polls. Thread: any. */
void aio_bh_schedule_oneshot(AioContext *ctx, YVORBHFunc *cb, void *opaque);
void aio_bh_call(YVORBH *bh);
/* Runs the scheduled bottom halves; 1 when one that was not idle ran. The
 * caller holds a walker count of list_lock. */
int aio_bh_poll(AioContext *ctx);
/* Nanoseconds until something is due: 0 now, -1 never. */
int64_t aio_compute_timeout(AioContext *ctx);

/* ---- notification (util/async.cc) ---- */

/* Wakes a poller of ctx when one is about to wait. Thread: any. */
void aio_notify(AioContext *ctx);
/* Consumes a notification: clears `notified` and the event. */
void aio_notify_accept(AioContext *ctx);
/* The notify callback of the context's timer lists (opaque: the context). */
void aio_timerlist_notify(void *opaque, YVORClockType type);

/* ---- coroutines (util/async.cc) ---- */

/* Enters co in ctx from ctx's bottom half. Scheduling a coroutine that is
 * already scheduled prints "aio_co_schedule: Co-routine was already
 * scheduled in '<name>'" and aborts. Thread: any. */
void aio_co_schedule(AioContext *ctx, Coroutine *co);
/* Enters co now when ctx is the current context (outside a coroutine:
 * under ctx's lock; inside one: queued to run when the running coroutine
 * yields or ends), otherwise schedules it into ctx. */
void aio_co_enter(AioContext *ctx, Coroutine *co);
/* aio_co_enter(co->ctx, co): resumes a coroutine where it last ran. */
void aio_co_wake(Coroutine *co);

/* ---- waiting (util/async.cc) ---- */

/* Wakes the main context's poller when somebody waits on `wait`. Call it
 * after changing a condition that an AIO_POLL_WHILE on `wait` tests. */
void aio_wait_kick(AioWait *wait);
/* Runs cb(opaque) in ctx and waits for it. Thread: the main context's. */
void aio_wait_bh_oneshot(AioContext *ctx, YVORBHFunc *cb, void *opaque);
/* True when ctx is the current context. */
bool in_aio_context_home_thread(AioContext *ctx);

/* ---- handlers and polling (util/aio-win32.cc) ---- */

/*
 * Registers (io_read or io_write set) or removes (both null) the handler of
 * socket `fd`, which becomes non-blocking: aio_poll and the glib source
 * wait for the socket's own readiness (readable for io_read, writable for
 * io_write, as select reports them), so no event selection stands between
 * the socket and the waiting thread; one made earlier is cancelled, on
 * registration and on removal. is_external is kept (sockets stay in the
 * wait while external handlers are disabled; only notifiers leave it).
 * io_poll is not used.
 */
void aio_set_fd_handler(AioContext *ctx, int fd, bool is_external, IOHandler *io_read,
                        IOHandler *io_write, AioPollFn *io_poll, void *opaque);
/* Registers (io_notify set) or removes (null) the handler of notifier e;
 * its handle is waited for by aio_poll and polled by the glib source.
 * A context takes at most 64 notifier handlers (its own among them): more
 * is a programming error. */
void aio_set_event_notifier(AioContext *ctx, EventNotifier *e, bool is_external,
                            EventNotifierHandler *io_notify, AioPollFn *io_poll);
/* Nothing on this platform. */
void aio_set_fd_poll(AioContext *ctx, int fd, IOHandler *io_poll_begin,
                     IOHandler *io_poll_end);
void aio_set_event_notifier_poll(AioContext *ctx, EventNotifier *e,
                                 EventNotifierHandler *io_poll_begin,
                                 EventNotifierHandler *io_poll_end);
/* Takes the sockets' readiness with a zero-time select: true when one is
 * ready (glib's prepare step). */
bool aio_prepare(AioContext *ctx);
/* True when a handler has readiness it has not been called for. */
bool aio_pending(AioContext *ctx);
/* The glib dispatch step: bottom halves, handlers, then timers. */
void aio_dispatch(AioContext *ctx);
/*
 * One step of the loop: runs due bottom halves, waits (when `blocking`, at
 * most until the next bottom half or timer is due) for the handlers'
 * events, dispatches what became ready and runs expired timers. Before a
 * blocking wait it spins for a short, bounded time (the context's `spin`)
 * on its bottom halves, where another thread's schedule and the worker
 * pool's completions arrive, so that such a hand-off costs no sleep. True when
 * a bottom half (not idle), a handler other than the context's own
 * notifier, or a timer made progress. Thread: the context's home thread.
 */
bool aio_poll(AioContext *ctx, bool blocking);

/* ---- the current context (util/main-loop.cc) ---- */

/* The main context (null before yvor_init_main_loop). */
AioContext *yvor_get_aio_context(void);
/* The context of the calling code: always the main context in this
 * library, whatever thread asks. */
AioContext *yvor_get_current_aio_context(void);

/* ---- the waiting pattern of synchronous code ---- */

/*
 * Polls until cond() is false: see AIO_POLL_WHILE. The caller holds ctx's
 * lock once when ctx is not the current context.
 */
template <typename Cond>
static inline bool aio_poll_while_impl(AioWait *wait, AioContext *ctx, Cond cond)
{
    bool waited = false;
    bool busy;
    if (ctx == yvor_get_current_aio_context()) {
        bool c;
        do {
            c = cond();
            waited |= c;
            busy = aio_poll(ctx, c);
            waited |= busy;
        } while (c || busy);
    } else {
        AioContext *main_ctx = yvor_get_aio_context();
        yvor_assert(yvor_get_current_aio_context() == main_ctx);
        __atomic_fetch_add(&wait->num_waiters, 1, __ATOMIC_SEQ_CST);
        do {
            while (cond()) {
                waited = true;
                aio_context_release(ctx);
                aio_poll(main_ctx, true);
                aio_context_acquire(ctx);
            }
            busy = aio_poll(ctx, false);
            waited |= busy;
        } while (busy);
        __atomic_fetch_sub(&wait->num_waiters, 1, __ATOMIC_SEQ_CST);
    }
    return waited;
}

/*
 * AIO_POLL_WHILE(wait, ctx, cond): the wait of synchronous callers for work
 * done in ctx. When ctx is the current context it polls ctx at least once,
 * blocking while `cond` holds, then without blocking until a poll makes no
 * progress. Otherwise (only from the main context) it counts itself in
 * `wait`, polls the main context with ctx released while `cond` holds, and
 * polls ctx without blocking until that makes no progress. True when `cond`
 * held at any test or any poll made progress. Code that changes `cond` from
 * another context calls aio_wait_kick(wait) afterwards.
 */
#define AIO_POLL_WHILE(wait, ctx, cond)                                        \
    aio_poll_while_impl((wait), (ctx), [&]() -> bool { return (cond); })

#endif /* BLOCK_AIO_H */
