/*
 * Event-loop contexts: life, bottom halves, notification, the glib source,
 * coroutine entry and scheduling, and waiting for work in another context.
 *
 * Lists:
 * - The bottom-half list is walked without a lock by whoever holds a walker
 *   count of list_lock; insertion takes the counter's mutex and links at the
 *   head (walkers see the new element or not, both fine); freeing happens
 *   only with the mutex held and no other walker inside.
 * - aio_compute_timeout and the glib check walk the list without a count;
 *   that is safe because bottom halves are freed only on the home thread,
 *   which is the thread doing those walks.
 */
#include "yvor/osdep.h"

#include "aio-internal.h"
#include "block/aio.h"
#include "block/thread-pool.h"
#include "trace/trace-util.h"
#include "yvor/coroutine_int.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "win32/windows.h"

/* ---- bottom halves ---- */

static void bh_insert(AioContext *ctx, YVORBH *bh)
{
    yvor_lockcnt_lock(&ctx->list_lock);
    bh->next = ctx->first_bh;
    /* The bottom half is complete before walkers can reach it. */
    __atomic_store_n(&ctx->first_bh, bh, __ATOMIC_RELEASE);
    yvor_lockcnt_unlock(&ctx->list_lock);
}

YVORBH *aio_bh_new(AioContext *ctx, YVORBHFunc *cb, void *opaque)
{
    YVORBH *bh = g_new0(YVORBH, 1);
    bh->ctx = ctx;
    bh->cb = cb;
    bh->opaque = opaque;
    bh_insert(ctx, bh);
    return bh;
}

void aio_bh_schedule_oneshot(AioContext *ctx, YVORBHFunc *cb, void *opaque)
{
    YVORBH *bh = g_new0(YVORBH, 1);
    bh->ctx = ctx;
    bh->cb = cb;
    bh->opaque = opaque;
    bh->scheduled = true;
    bh->deleted = true;
    bh_insert(ctx, bh);
    aio_notify(ctx);
}

void aio_bh_call(YVORBH *bh)
{
    bh->cb(bh->opaque);
}

void yvor_bh_schedule(YVORBH *bh)
{
    __atomic_store_n(&bh->idle, false, __ATOMIC_RELAXED);
    if (!__atomic_exchange_n(&bh->scheduled, true, __ATOMIC_SEQ_CST)) {
        aio_notify(bh->ctx);
    }
}

void yvor_bh_schedule_idle(YVORBH *bh)
{
    __atomic_store_n(&bh->idle, true, __ATOMIC_RELAXED);
    __atomic_store_n(&bh->scheduled, true, __ATOMIC_SEQ_CST);
}

void yvor_bh_cancel(YVORBH *bh)
{
    __atomic_store_n(&bh->scheduled, false, __ATOMIC_SEQ_CST);
}

void yvor_bh_delete(YVORBH *bh)
{
    __atomic_store_n(&bh->scheduled, false, __ATOMIC_SEQ_CST);
    __atomic_store_n(&bh->deleted, true, __ATOMIC_RELEASE);
}

/* Whether a pool of ctx has a finished request in a mailbox (in memory). */
static bool pools_completion_pending(AioContext *ctx)
{
    for (ThreadPool *pool = ctx->pools; pool; pool = pool->ctx_next) {
        if (thread_pool_completion_pending(pool)) {
            return true;
        }
    }
    return false;
}

int aio_bh_poll(AioContext *ctx)
{
    int ret = 0;
    bool deleted = false;
    YVORBH *next;
    /* Requests that workers finished in their mailboxes: their pools'
     * completion bottom halves run in this walk. */
    for (ThreadPool *pool = ctx->pools; pool; pool = pool->ctx_next) {
        thread_pool_poll(pool);
    }
    for (YVORBH *bh = __atomic_load_n(&ctx->first_bh, __ATOMIC_ACQUIRE); bh; bh = next) {
        /* The callback may delete the bottom half; it stays allocated
         * until the free step below, but read the link first anyway. */
        next = __atomic_load_n(&bh->next, __ATOMIC_ACQUIRE);
        if (__atomic_exchange_n(&bh->scheduled, false, __ATOMIC_SEQ_CST)) {
            if (!__atomic_load_n(&bh->idle, __ATOMIC_RELAXED)) {
                ret = 1;
            }
            __atomic_store_n(&bh->idle, false, __ATOMIC_RELAXED);
            aio_bh_call(bh);
        }
        if (__atomic_load_n(&bh->deleted, __ATOMIC_ACQUIRE)) {
            deleted = true;
        }
    }

    if (!deleted) {
        return ret;
    }
    if (yvor_lockcnt_dec_if_lock(&ctx->list_lock)) {
        YVORBH **bhp = &ctx->first_bh;
        while (*bhp) {
            YVORBH *bh = *bhp;
            if (__atomic_load_n(&bh->deleted, __ATOMIC_ACQUIRE) &&
                !__atomic_load_n(&bh->scheduled, __ATOMIC_SEQ_CST)) {
                *bhp = bh->next;
                g_free(bh);
            } else {
                bhp = &bh->next;
            }
        }
        yvor_lockcnt_inc_and_unlock(&ctx->list_lock);
    }
    return ret;
}

bool aio_bh_work_pending(AioContext *ctx)
{
    if (pools_completion_pending(ctx)) {
        return true;
    }
    for (YVORBH *bh = __atomic_load_n(&ctx->first_bh, __ATOMIC_ACQUIRE); bh;
         bh = __atomic_load_n(&bh->next, __ATOMIC_ACQUIRE)) {
        /* Relaxed is enough here: the caller goes on to aio_bh_poll, whose
         * exchange on `scheduled` orders what the scheduler wrote. */
        if (__atomic_load_n(&bh->scheduled, __ATOMIC_RELAXED) &&
            !__atomic_load_n(&bh->idle, __ATOMIC_RELAXED)) {
            return true;
        }
    }
    return false;
}

/* The sooner of two timeouts in ns, -1 meaning none. */
static int64_t soonest_timeout(int64_t a, int64_t b)
{
    if (a < 0) {
        return b;
    }
    if (b < 0) {
        return a;
    }
    return MIN(a, b);
}

int64_t aio_compute_timeout(AioContext *ctx)
{
    int64_t timeout = -1;
    for (YVORBH *bh = __atomic_load_n(&ctx->first_bh, __ATOMIC_ACQUIRE); bh;
         bh = __atomic_load_n(&bh->next, __ATOMIC_ACQUIRE)) {
        if (__atomic_load_n(&bh->scheduled, __ATOMIC_SEQ_CST)) {
            if (__atomic_load_n(&bh->idle, __ATOMIC_RELAXED)) {
                /* An idle bottom half is polled at least every 10 ms. */
                timeout = 10000000;
            } else {
                return 0;
            }
        }
    }
    /* After the poller's raise of notify_me: a worker that finished a
     * request after this look sees the raise and schedules its bottom half. */
    if (pools_completion_pending(ctx)) {
        return 0;
    }
    int64_t deadline = timerlistgroup_deadline_ns(&ctx->tlg);
    if (deadline == 0) {
        return 0;
    }
    return soonest_timeout(timeout, deadline);
}

/* ---- notification ---- */

void aio_notify(AioContext *ctx)
{
    /* Orders the caller's writes (a scheduled bottom half, say) before the
     * read of notify_me, against the poller's write of notify_me before it
     * computes its timeout: either the poller sees the work, or we see it
     * about to wait and set the event. */
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&ctx->notify_me, __ATOMIC_SEQ_CST)) {
        /* The flag goes first, so that a poller woken by the event always
         * finds it and accepts the wake-up at once. A poller that accepts
         * before the event is set only sees one spurious wake-up later. */
        __atomic_store_n(&ctx->notified, true, __ATOMIC_SEQ_CST);
        event_notifier_set(&ctx->notifier);
    }
}

/* Drains the context's own event: one reset, without first asking whether
 * it is signalled (resetting a clear event does nothing). */
static void notifier_reset(AioContext *ctx)
{
    ResetEvent(event_notifier_get_handle(&ctx->notifier));
}

void aio_notify_accept(AioContext *ctx)
{
    if (__atomic_exchange_n(&ctx->notified, false, __ATOMIC_SEQ_CST)) {
        notifier_reset(ctx);
    }
}

void aio_timerlist_notify(void *opaque, YVORClockType type)
{
    (void)type;
    aio_notify((AioContext *)opaque);
}

/*
 * The read handler of the context's own notifier. Besides aio_notify, the
 * network events of sockets selected onto this event (by yvor_fd_register,
 * or left behind by a handler) signal it, and nothing else would reset it
 * when no live socket handler enumerates them: every later wait would end at
 * once. So the event is cleared here, and a pending notification is
 * accepted with it: the poller is awake, and whatever was notified (a
 * scheduled bottom half, a timer) is seen again by the time-out computation
 * before the next wait, so setting the event again would only cost one more
 * wake-up and one more reset.
 */
static void event_notifier_dummy_cb(EventNotifier *e)
{
    AioContext *ctx = container_of(e, AioContext, notifier);
    __atomic_store_n(&ctx->notified, false, __ATOMIC_SEQ_CST);
    notifier_reset(ctx);
}

/* The busy-poll function of the own notifier (never called here). */
static bool event_notifier_poll(void *opaque)
{
    EventNotifier *e = (EventNotifier *)opaque;
    AioContext *ctx = container_of(e, AioContext, notifier);
    return __atomic_load_n(&ctx->notified, __ATOMIC_SEQ_CST);
}

/* ---- the glib source ---- */

static gboolean aio_ctx_prepare(GSource *source, gint *timeout)
{
    AioContext *ctx = (AioContext *)source;
    __atomic_fetch_or(&ctx->notify_me, 1u, __ATOMIC_SEQ_CST);
    *timeout = yvor_timeout_ns_to_ms(aio_compute_timeout(ctx));
    if (aio_prepare(ctx)) {
        *timeout = 0;
        return TRUE;
    }
    return *timeout == 0;
}

static gboolean aio_ctx_check(GSource *source)
{
    AioContext *ctx = (AioContext *)source;
    __atomic_fetch_and(&ctx->notify_me, ~1u, __ATOMIC_SEQ_CST);
    aio_notify_accept(ctx);
    for (YVORBH *bh = __atomic_load_n(&ctx->first_bh, __ATOMIC_ACQUIRE); bh;
         bh = __atomic_load_n(&bh->next, __ATOMIC_ACQUIRE)) {
        if (__atomic_load_n(&bh->scheduled, __ATOMIC_SEQ_CST)) {
            return TRUE;
        }
    }
    return pools_completion_pending(ctx) || aio_pending(ctx) ||
           timerlistgroup_deadline_ns(&ctx->tlg) == 0;
}

static gboolean aio_ctx_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    (void)user_data;
    AioContext *ctx = (AioContext *)source;
    yvor_assert(callback == nullptr);
    aio_dispatch(ctx);
    return G_SOURCE_CONTINUE;
}

static void aio_ctx_finalize(GSource *source)
{
    AioContext *ctx = (AioContext *)source;
    if (!ctx->co_schedule_bh) {
        /* aio_context_new failed before the context was set up. */
        return;
    }
    if (ctx->thread_pool) {
        thread_pool_free(ctx->thread_pool);
        ctx->thread_pool = nullptr;
    }
    yvor_assert(__atomic_load_n(&ctx->scheduled_coroutines, __ATOMIC_SEQ_CST) == nullptr);
    yvor_bh_delete(ctx->co_schedule_bh);

    yvor_lockcnt_lock(&ctx->list_lock);
    yvor_assert(yvor_lockcnt_count(&ctx->list_lock) == 0);
    while (ctx->first_bh) {
        YVORBH *next = ctx->first_bh->next;
        /* A bottom half its owner forgot to delete would dangle. */
        yvor_assert(ctx->first_bh->deleted);
        g_free(ctx->first_bh);
        ctx->first_bh = next;
    }
    yvor_lockcnt_unlock(&ctx->list_lock);

    aio_set_event_notifier(ctx, &ctx->notifier, false, nullptr, nullptr);
    aio_free_deleted_handlers(ctx);
    event_notifier_cleanup(&ctx->notifier);
    yvor_rec_mutex_destroy(&ctx->lock);
    yvor_lockcnt_destroy(&ctx->list_lock);
    timerlistgroup_deinit(&ctx->tlg);
}

static GSourceFuncs aio_source_funcs = {
    aio_ctx_prepare, aio_ctx_check, aio_ctx_dispatch, aio_ctx_finalize, nullptr, nullptr,
};

/* ---- contexts ---- */

static void co_schedule_bh_cb(void *opaque);

AioContext *aio_context_new(Error **errp)
{
    AioContext *ctx = (AioContext *)g_source_new(&aio_source_funcs, sizeof(AioContext));
    aio_context_setup(ctx);

    int ret = event_notifier_init(&ctx->notifier, false);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to initialize event notifier");
        g_source_unref(&ctx->source);
        return nullptr;
    }
    g_source_set_can_recurse(&ctx->source, TRUE);
    yvor_lockcnt_init(&ctx->list_lock);
    ctx->co_schedule_bh = aio_bh_new(ctx, co_schedule_bh_cb, ctx);
    ctx->scheduled_coroutines = nullptr;
    aio_set_event_notifier(ctx, &ctx->notifier, false, event_notifier_dummy_cb,
                           event_notifier_poll);
    ctx->thread_pool = nullptr;
    ctx->pools = nullptr;
    yvor_rec_mutex_init(&ctx->lock);
    timerlistgroup_init(&ctx->tlg, aio_timerlist_notify, ctx);
    yvor_spin_init(&ctx->spin);
    ctx->poll_ns = 0;
    ctx->poll_max_ns = 0;
    ctx->poll_grow = 0;
    ctx->poll_shrink = 0;
    return ctx;
}

void aio_context_ref(AioContext *ctx)
{
    g_source_ref(&ctx->source);
}

void aio_context_unref(AioContext *ctx)
{
    g_source_unref(&ctx->source);
}

GSource *aio_get_g_source(AioContext *ctx)
{
    g_source_ref(&ctx->source);
    return &ctx->source;
}

void aio_context_acquire(AioContext *ctx)
{
    yvor_rec_mutex_lock(&ctx->lock);
}

void aio_context_release(AioContext *ctx)
{
    yvor_rec_mutex_unlock(&ctx->lock);
}

ThreadPool *aio_get_thread_pool(AioContext *ctx)
{
    if (!ctx->thread_pool) {
        ctx->thread_pool = thread_pool_new(ctx);
    }
    return ctx->thread_pool;
}

void aio_context_setup(AioContext *ctx)
{
    (void)ctx;
}

void aio_context_set_poll_params(AioContext *ctx, int64_t max_ns, int64_t grow,
                                 int64_t shrink, Error **errp)
{
    (void)ctx;
    (void)grow;
    (void)shrink;
    if (max_ns) {
        error_setg(errp, "AioContext polling is not implemented on Windows");
    }
}

void aio_disable_external(AioContext *ctx)
{
    __atomic_fetch_add(&ctx->external_disable_cnt, 1, __ATOMIC_SEQ_CST);
}

void aio_enable_external(AioContext *ctx)
{
    int32_t old = __atomic_fetch_sub(&ctx->external_disable_cnt, 1, __ATOMIC_SEQ_CST);
    yvor_assert(old > 0);
    if (old == 1) {
        /* Let the poller wait for the external handlers again. */
        aio_notify(ctx);
    }
}

void aio_timer_init(AioContext *ctx, YVORTimer *ts, YVORClockType type, int scale,
                    YVORTimerCB *cb, void *opaque)
{
    timer_init_tl(ts, ctx->tlg.tl[type], scale, cb, opaque);
}

YVORTimer *aio_timer_new(AioContext *ctx, YVORClockType type, int scale, YVORTimerCB *cb,
                         void *opaque)
{
    return timer_new_tl(ctx->tlg.tl[type], scale, cb, opaque);
}

/* ---- coroutines ---- */

static const char *const aio_co_schedule_name = "aio_co_schedule";

void aio_co_schedule(AioContext *ctx, Coroutine *co)
{
    trace_aio_co_schedule(ctx, co);
    const char *expected = nullptr;
    if (!__atomic_compare_exchange_n(&co->scheduled, &expected, aio_co_schedule_name, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        fprintf(stderr, "%s: Co-routine was already scheduled in '%s'\n", "aio_co_schedule",
                expected);
        abort();
    }
    Coroutine *head = __atomic_load_n(&ctx->scheduled_coroutines, __ATOMIC_SEQ_CST);
    do {
        co->co_scheduled_next = head;
    } while (!__atomic_compare_exchange_n(&ctx->scheduled_coroutines, &head, co, true,
                                          __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    yvor_bh_schedule(ctx->co_schedule_bh);
}

static void co_schedule_bh_cb(void *opaque)
{
    AioContext *ctx = (AioContext *)opaque;
    Coroutine *list = __atomic_exchange_n(&ctx->scheduled_coroutines, nullptr, __ATOMIC_SEQ_CST);
    if (!list) {
        return;
    }
    /* Pushed newest first: reverse into the order of scheduling. */
    Coroutine *ordered = nullptr;
    while (list) {
        Coroutine *next = list->co_scheduled_next;
        list->co_scheduled_next = ordered;
        ordered = list;
        list = next;
    }
    while (ordered) {
        Coroutine *co = ordered;
        /* co may end and be pooled (and reused) while it runs. */
        ordered = co->co_scheduled_next;
        co->co_scheduled_next = nullptr;
        trace_aio_co_schedule_bh_cb(ctx, co);
        aio_context_acquire(ctx);
        __atomic_store_n(&co->scheduled, nullptr, __ATOMIC_SEQ_CST);
        yvor_coroutine_enter(co);
        aio_context_release(ctx);
    }
}

void aio_co_enter(AioContext *ctx, Coroutine *co)
{
    if (ctx != yvor_get_current_aio_context()) {
        aio_co_schedule(ctx, co);
        return;
    }
    if (yvor_in_coroutine()) {
        Coroutine *self = yvor_coroutine_self();
        yvor_assert(self != co);
        coroutine_queue_push_tail(&self->co_queue_wakeup, co);
    } else {
        aio_context_acquire(ctx);
        yvor_aio_coroutine_enter(ctx, co);
        aio_context_release(ctx);
    }
}

void aio_co_wake(Coroutine *co)
{
    AioContext *ctx = __atomic_load_n(&co->ctx, __ATOMIC_SEQ_CST);
    aio_co_enter(ctx, co);
}

/* ---- waiting ---- */

static void dummy_bh_cb(void *opaque)
{
    (void)opaque;
}

void aio_wait_kick(AioWait *wait)
{
    if (__atomic_load_n(&wait->num_waiters, __ATOMIC_SEQ_CST)) {
        aio_bh_schedule_oneshot(yvor_get_aio_context(), dummy_bh_cb, nullptr);
    }
}

typedef struct AioWaitBHData {
    AioWait wait;
    bool done; /* atomic */
    YVORBHFunc *cb;
    void *opaque;
} AioWaitBHData;

static void aio_wait_bh(void *opaque)
{
    AioWaitBHData *data = (AioWaitBHData *)opaque;
    data->cb(data->opaque);
    __atomic_store_n(&data->done, true, __ATOMIC_SEQ_CST);
    aio_wait_kick(&data->wait);
}

void aio_wait_bh_oneshot(AioContext *ctx, YVORBHFunc *cb, void *opaque)
{
    AioWaitBHData data = {};
    data.cb = cb;
    data.opaque = opaque;
    yvor_assert(yvor_get_current_aio_context() == yvor_get_aio_context());
    aio_bh_schedule_oneshot(ctx, aio_wait_bh, &data);
    AIO_POLL_WHILE(&data.wait, ctx, !__atomic_load_n(&data.done, __ATOMIC_SEQ_CST));
}

bool in_aio_context_home_thread(AioContext *ctx)
{
    return ctx == yvor_get_current_aio_context();
}
