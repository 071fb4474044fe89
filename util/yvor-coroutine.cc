/*
 * Coroutines: creating, entering, yielding, and the two pools of finished
 * coroutines.
 *
 * Pools: a finished coroutine goes to the shared release pool while that
 * holds fewer than 2 * POOL_BATCH_SIZE, otherwise to the finishing thread's
 * allocation pool while that holds fewer than POOL_BATCH_SIZE, otherwise it
 * is deleted. A thread creates from its allocation pool; when that is empty
 * and the release pool holds more than POOL_BATCH_SIZE, it takes the whole
 * release pool in one exchange. The release pool's counter is a heuristic
 * and may differ a little from the list's length.
 *
 * Thread clean-up: each thread's allocation pool and leader are freed when
 * the thread ends, by a notifier on that thread's own exit list (for the
 * host's threads too); the notifier takes itself off the list as it runs,
 * so no list keeps a pointer into the storage of a thread that has ended.
 *
 * The thread-local state is reached only through non-inlined accessors: the
 * code here runs on fibers that may resume on another host thread.
 */
#include "yvor/osdep.h"

#include "win32/fiber.h"

#include "block/aio.h"
#include "trace/trace-util.h"
#include "yvor/coroutine_int.h"
#include "yvor/thread.h"

enum {
    POOL_BATCH_SIZE = 64,
};

/* Shared by all threads; changed only by atomic operations. */
static Coroutine *release_pool;
static uint32_t release_pool_size;
static uint64_t coroutines_created;
static uint64_t coroutines_deleted;

typedef struct CoroutineThreadState {
    Coroutine *alloc_pool;
    unsigned alloc_pool_size;
    Notifier coroutine_pool_cleanup_notifier;
    bool cleanup_registered;
} CoroutineThreadState;

/* Initial-exec for the same reason as the coroutine-switch variables. */
static __thread CoroutineThreadState tls_coroutine_state __attribute__((tls_model("initial-exec")));
static YVOR_TLS_ACCESSOR(CoroutineThreadState, coroutine_state, tls_coroutine_state)

static Coroutine *coroutine_new_counted(void)
{
    __atomic_fetch_add(&coroutines_created, 1, __ATOMIC_RELAXED);
    return yvor_coroutine_new();
}

static void coroutine_delete_counted(Coroutine *co)
{
    __atomic_fetch_add(&coroutines_deleted, 1, __ATOMIC_RELAXED);
    yvor_coroutine_delete(co);
}

static void coroutine_pool_cleanup(Notifier *n, void *value)
{
    (void)value;
    CoroutineThreadState *st = coroutine_state();

    Coroutine *co = st->alloc_pool;
    st->alloc_pool = nullptr;
    st->alloc_pool_size = 0;
    while (co) {
        Coroutine *next = co->pool_next;
        coroutine_delete_counted(co);
        co = next;
    }
    yvor_coroutine_leader_release();

    /* Off the exit list, so that the list never points at this thread's
     * storage once the thread has ended. */
    yvor_thread_atexit_remove(n);
    st->cleanup_registered = false;
}

void yvor_coroutine_thread_init(void)
{
    CoroutineThreadState *st = coroutine_state();
    if (!st->cleanup_registered) {
        st->coroutine_pool_cleanup_notifier.notify = coroutine_pool_cleanup;
        yvor_thread_atexit_add(&st->coroutine_pool_cleanup_notifier);
        st->cleanup_registered = true;
    }
}

Coroutine *yvor_coroutine_create(CoroutineEntry *entry, void *opaque)
{
    CoroutineThreadState *st = coroutine_state();
    Coroutine *co = st->alloc_pool;

    if (!co && __atomic_load_n(&release_pool_size, __ATOMIC_RELAXED) > POOL_BATCH_SIZE) {
        yvor_coroutine_thread_init();
        st->alloc_pool_size = __atomic_exchange_n(&release_pool_size, 0, __ATOMIC_SEQ_CST);
        st->alloc_pool = __atomic_exchange_n(&release_pool, nullptr, __ATOMIC_ACQUIRE);
        co = st->alloc_pool;
    }
    if (co) {
        st->alloc_pool = co->pool_next;
        if (st->alloc_pool_size) {
            st->alloc_pool_size--;
        }
        co->pool_next = nullptr;
    } else {
        co = coroutine_new_counted();
    }

    co->entry = entry;
    co->entry_arg = opaque;
    coroutine_queue_init(&co->co_queue_wakeup);
    return co;
}

/* A finished coroutine goes back to a pool, or away. */
static void coroutine_release(Coroutine *co)
{
    co->caller = nullptr;

    if (__atomic_load_n(&release_pool_size, __ATOMIC_RELAXED) < POOL_BATCH_SIZE * 2) {
        Coroutine *head = __atomic_load_n(&release_pool, __ATOMIC_RELAXED);
        do {
            co->pool_next = head;
        } while (!__atomic_compare_exchange_n(&release_pool, &head, co, true,
                                              __ATOMIC_RELEASE, __ATOMIC_RELAXED));
        __atomic_fetch_add(&release_pool_size, 1, __ATOMIC_SEQ_CST);
        return;
    }

    CoroutineThreadState *st = coroutine_state();
    if (st->alloc_pool_size < POOL_BATCH_SIZE) {
        co->pool_next = st->alloc_pool;
        st->alloc_pool = co;
        st->alloc_pool_size++;
        return;
    }

    coroutine_delete_counted(co);
}

void yvor_aio_coroutine_enter(AioContext *ctx, Coroutine *co)
{
    Coroutine *from = yvor_coroutine_self();
    CoroutineQueue pending;

    coroutine_queue_init(&pending);
    coroutine_queue_push_tail(&pending, co);

    Coroutine *to;
    while ((to = coroutine_queue_pop_head(&pending)) != nullptr) {
        const char *scheduled = __atomic_load_n(&to->scheduled, __ATOMIC_SEQ_CST);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);

        trace_yvor_aio_coroutine_enter(ctx, from, to, to->entry_arg);

        if (scheduled) {
            fprintf(stderr, "%s: Co-routine was already scheduled in '%s'\n",
                    "yvor_aio_coroutine_enter", scheduled);
            abort();
        }
        if (to->caller) {
            fprintf(stderr, "Co-routine re-entered recursively\n");
            abort();
        }

        to->caller = from;
        to->ctx = ctx;
        __atomic_thread_fence(__ATOMIC_RELEASE);

        CoroutineAction ret = yvor_coroutine_switch(from, to, COROUTINE_ENTER);

        /* Depth first: what `to` queued runs before what was pending. */
        coroutine_queue_prepend(&pending, &to->co_queue_wakeup);

        switch (ret) {
        case COROUTINE_YIELD:
            break;
        case COROUTINE_TERMINATE:
            yvor_assert(to->locks_held == 0);
            trace_yvor_coroutine_terminate(to);
            coroutine_release(to);
            break;
        default:
            abort();
        }
    }
}

void yvor_coroutine_enter(Coroutine *co)
{
    yvor_aio_coroutine_enter(yvor_get_current_aio_context(), co);
}

void yvor_coroutine_enter_if_inactive(Coroutine *co)
{
    if (!yvor_coroutine_entered(co)) {
        yvor_coroutine_enter(co);
    }
}

void coroutine_fn yvor_coroutine_yield(void)
{
    Coroutine *self = yvor_coroutine_self();
    Coroutine *to = self->caller;

    trace_yvor_coroutine_yield(self, to);

    if (!to) {
        fprintf(stderr, "Co-routine is yielding to no one\n");
        abort();
    }

    self->caller = nullptr;
    yvor_coroutine_switch(self, to, COROUTINE_YIELD);
}

bool yvor_coroutine_entered(Coroutine *co)
{
    return co->caller != nullptr;
}

void yvor_coroutine_pool_stats(CoroutinePoolStats *stats)
{
    stats->release_pool_size = __atomic_load_n(&release_pool_size, __ATOMIC_SEQ_CST);
    stats->alloc_pool_size = coroutine_state()->alloc_pool_size;
    stats->created = __atomic_load_n(&coroutines_created, __ATOMIC_SEQ_CST);
    stats->deleted = __atomic_load_n(&coroutines_deleted, __ATOMIC_SEQ_CST);
}

void yvor_coroutine_pool_drain(void)
{
    CoroutineThreadState *st = coroutine_state();
    Coroutine *co = __atomic_exchange_n(&release_pool, nullptr, __ATOMIC_ACQUIRE);
    __atomic_store_n(&release_pool_size, 0, __ATOMIC_SEQ_CST);
    while (co) {
        Coroutine *next = co->pool_next;
        coroutine_delete_counted(co);
        co = next;
    }
    co = st->alloc_pool;
    st->alloc_pool = nullptr;
    st->alloc_pool_size = 0;
    while (co) {
        Coroutine *next = co->pool_next;
        coroutine_delete_counted(co);
        co = next;
    }
}
