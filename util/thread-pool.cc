/*
 * Worker thread pool of an event-loop context.
 *
 * Counting: cur_threads counts every worker that runs or has been decided;
 * new_threads those decided but not created; pending_threads those created
 * but not yet in their loop; idle_threads those waiting on sem. A request is
 * published to the workers by appending it to request_list under lock and
 * then posting sem once; a worker that took a unit always finds a request,
 * because a cancellation removes a request only together with a unit.
 *
 * Result hand-off: a worker writes `ret`, then `state` = THREAD_DONE with
 * release order; the completion bottom half reads `state` with acquire
 * order before it reads `ret`.
 *
 * Waiting for work: an idle worker first spins on sem (yvor_sem_trywait, in
 * memory) and its mailbox within the pool's spin budget, and only then
 * sleeps on sem; at most THREAD_POOL_MAX_SPINNERS workers spin at once. A
 * spinning worker counts as idle, so a submission does not start a thread
 * for it. Taking a unit by spinning is the same as taking it by waiting: the
 * counting rules above hold unchanged, and so does cancellation, which races
 * for the same unit.
 *
 * Mailboxes: a spinning worker also owns a mailbox (ThreadPoolSlot) and
 * watches it together with sem. A submission that finds an open mailbox
 * posts the request there with one compare-and-swap and touches neither
 * the lock, nor sem, nor request_list; the worker takes it with another
 * (a cancellation races that take on the same word: one of them wins),
 * runs it without the lock and stores the result and DONE in the same
 * line. The context collects it from there (thread_pool_poll, or the
 * completion bottom half) into the request's `ret` and `state`, so the
 * request's own record never leaves the context's thread. The worker
 * schedules the completion bottom half only when the poller has announced
 * a wait (notify_me): a poller that spins looks at the mailboxes itself.
 * A worker that stops spinning gives its mailbox up first (taking a
 * request it finds posted there), so a request is never left in the
 * mailbox of a worker that sleeps. A worker running a mailbox request is
 * not idle: it counts itself out of idle_threads while it runs one.
 */
#include "yvor/osdep.h"

#include <atomic>

#include "block/thread-pool.h"

#include "block/aio.h"
#include "trace/trace-util.h"
#include "yvor/coroutine.h"
#include "yvor/oslib.h"

static int elem_state(ThreadPoolElement *elem)
{
    return __atomic_load_n(&elem->state, __ATOMIC_ACQUIRE);
}

static void set_elem_state(ThreadPoolElement *elem, int state)
{
    __atomic_store_n(&elem->state, state, __ATOMIC_RELEASE);
}

static void *worker_thread(void *opaque);

/* Completed requests that a pool keeps for reuse. */
#define THREAD_POOL_FREE_ELEMS 64

/* Drops the completion's reference to a request; the last one parks it in
 * the pool's free list while that has room. Context thread only. */
static void elem_unref(ThreadPool *pool, ThreadPoolElement *elem)
{
    if (elem->common.refcnt == 1 && pool->n_free_elems < THREAD_POOL_FREE_ELEMS) {
        elem->common.refcnt = 0;
        elem->arg = pool->free_elems;
        pool->free_elems = elem;
        pool->n_free_elems++;
        return;
    }
    yvor_aio_unref(elem);
}

static bool slot_posted(uintptr_t mail)
{
    return mail > THREAD_POOL_SLOT_ORPHAN;
}

/* A worker between two requests: its pool, the mailbox it owns, and its
 * own copies of what it reads after each mailbox request (the pool's line
 * of these is the context's, which writes it on every request). */
typedef struct Worker {
    ThreadPool *pool;
    ThreadPoolSlot *slot; /* null: none */
    AioContext *ctx;
    YVORBH *completion_bh;
} Worker;

/* Opens a closed mailbox for `w`, when one is free. */
static void claim_slot(Worker *w)
{
    for (ThreadPoolSlot &slot : w->pool->slots) {
        uintptr_t expected = THREAD_POOL_SLOT_CLOSED;
        if (std::atomic_ref<uintptr_t>(slot.mail).compare_exchange_strong(
                expected, THREAD_POOL_SLOT_OPEN, std::memory_order_acq_rel,
                std::memory_order_relaxed)) {
            w->slot = &slot;
            return;
        }
    }
}

/* Takes the request posted in the own mailbox: false when the context
 * cancelled it first. */
static bool take_mail(Worker *w)
{
    std::atomic_ref<uintptr_t> mail(w->slot->mail);
    uintptr_t m = mail.load(std::memory_order_acquire);
    if (!slot_posted(m)) {
        return false;
    }
    /* The request's argument record comes from the context's core: start
     * fetching it while the take below goes out. */
    const char *arg = (const char *)std::atomic_ref<void *>(w->slot->arg).load(
        std::memory_order_relaxed);
    __builtin_prefetch(arg);
    __builtin_prefetch(arg + 64);
    return mail.compare_exchange_strong(m, THREAD_POOL_SLOT_TAKEN, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

/* Gives the own mailbox up; or, when a request is posted there, takes that
 * instead (true; the mailbox stays the worker's). */
static bool leave_slot(Worker *w)
{
    std::atomic_ref<uintptr_t> mail(w->slot->mail);
    uintptr_t m = mail.load(std::memory_order_relaxed);
    for (;;) {
        uintptr_t to;
        if (m == THREAD_POOL_SLOT_OPEN) {
            to = THREAD_POOL_SLOT_CLOSED;
        } else if (m == THREAD_POOL_SLOT_DONE) {
            to = THREAD_POOL_SLOT_ORPHAN; /* the context closes it */
        } else {
            yvor_assert(slot_posted(m));
            to = THREAD_POOL_SLOT_TAKEN;
        }
        if (mail.compare_exchange_weak(m, to, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
            if (to == THREAD_POOL_SLOT_TAKEN) {
                return true;
            }
            w->slot = nullptr;
            return false;
        }
    }
}

enum { GOT_NOTHING = -1, GOT_UNIT = 0, GOT_MAIL = 1 };

/*
 * The spin of a worker that owns a mailbox: until a request is posted there
 * (taken: GOT_MAIL), a unit of sem is there (taken: GOT_UNIT; the mailbox
 * given up first), or `limit_ns` have passed (GOT_NOTHING; the mailbox is
 * kept). It reads only the mailbox and sem's count, and writes nothing
 * that another spinner reads, so the other spinner's watching costs this
 * one nothing. Such a spinner does not count in sem's spinners: a post
 * made because no mailbox was open wakes a sleeper, whose wait is right
 * when this spinner is busy by then, and costs one wake-up when it is not.
 */
static int mailbox_spin(Worker *w, int64_t limit_ns)
{
    ThreadPool *pool = w->pool;
    std::atomic_ref<int32_t> units(pool->sem.count);
    int64_t end = yvor_spin_now_ns() + limit_ns;
    while (w->slot) {
        std::atomic_ref<uintptr_t> mail(w->slot->mail);
        bool seen = yvor_spin_until(end - yvor_spin_now_ns(), [&] {
            return slot_posted(mail.load(std::memory_order_relaxed)) ||
                   units.load(std::memory_order_relaxed) > 0;
        });
        if (!seen) {
            return GOT_NOTHING;
        }
        if (take_mail(w)) {
            return GOT_MAIL;
        }
        if (units.load(std::memory_order_relaxed) > 0) {
            /* Nobody may post to the mailbox of a worker that runs a request
             * from the list. */
            if (leave_slot(w)) {
                return GOT_MAIL;
            }
            if (yvor_sem_trywait(&pool->sem)) {
                return GOT_UNIT;
            }
            /* Another worker had it: watch a mailbox again. */
            claim_slot(w);
        }
        /* Else the context cancelled the request first. */
    }
    /* No mailbox free: the rest of the spin on sem alone. */
    int64_t left = end - yvor_spin_now_ns();
    return left > 0 && yvor_sem_spinwait(&pool->sem, left) ? GOT_UNIT : GOT_NOTHING;
}

/*
 * Waits for work for the idle worker `w`: a unit of sem (GOT_UNIT), a
 * request taken from its mailbox (GOT_MAIL), or neither within
 * `timeout_ms` (GOT_NOTHING). Spins first when fewer than
 * THREAD_POOL_MAX_SPINNERS others do, on its mailbox (claimed for the spin
 * and kept while it brings requests) and sem; then gives the mailbox up and
 * sleeps on sem. Called without pool->lock.
 *
 * Between taking a request from the mailbox and running it, the worker
 * writes only lines that no other thread reads meanwhile (the mailbox, and
 * the spinners' counters, which other workers touch only as they start or
 * end a spin). The context posts to the mailbox it used last first: its
 * worker's caches hold the last request's buffers and the file's pages.
 */
static int worker_wait(Worker *w, int timeout_ms)
{
    ThreadPool *pool = w->pool;
    std::atomic_ref<int32_t> spinners(pool->spinners);
    int64_t limit = 0;
    if (spinners.fetch_add(1, std::memory_order_relaxed) < THREAD_POOL_MAX_SPINNERS) {
        limit = yvor_spin_budget(&pool->spin);
    }
    int result = GOT_NOTHING;
    if (limit) {
        if (!w->slot) {
            claim_slot(w);
        }
        if (w->slot) {
            result = mailbox_spin(w, limit);
        } else if (yvor_sem_spinwait(&pool->sem, limit)) {
            result = GOT_UNIT;
        }
    }
    spinners.fetch_sub(1, std::memory_order_relaxed);
    /* Nobody may post to the mailbox of a worker that sleeps. */
    if (result == GOT_NOTHING && w->slot && leave_slot(w)) {
        result = GOT_MAIL;
    }
    if (result != GOT_NOTHING) {
        yvor_spin_found(&pool->spin);
        return result;
    }
    int64_t slept = yvor_spin_now_ns();
    int ret = yvor_sem_timedwait(&pool->sem, timeout_ms);
    if (limit) {
        yvor_spin_slept(&pool->spin, yvor_spin_now_ns() - slept);
    }
    return ret == 0 ? GOT_UNIT : GOT_NOTHING;
}

/* Runs the request taken from the own mailbox and leaves its result there;
 * wakes the context only when its poller has announced a wait (otherwise
 * the poll finds the result in the mailbox). */
static void run_mail(Worker *w)
{
    ThreadPoolSlot *slot = w->slot;
    std::atomic_ref<int32_t> idle(w->pool->idle_threads);
    idle.fetch_sub(1, std::memory_order_relaxed);

    ThreadPoolFunc *func = std::atomic_ref<ThreadPoolFunc *>(slot->func).load(
        std::memory_order_relaxed);
    void *arg = std::atomic_ref<void *>(slot->arg).load(std::memory_order_relaxed);
    slot->ret = func(arg);
    /* From here on the context may collect it, and post the next one. */
    std::atomic_ref<uintptr_t>(slot->mail).store(THREAD_POOL_SLOT_DONE,
                                                 std::memory_order_seq_cst);
    if (__atomic_load_n(&w->ctx->notify_me, __ATOMIC_SEQ_CST)) {
        yvor_bh_schedule(w->completion_bh);
    }
    idle.fetch_add(1, std::memory_order_relaxed);
}

/* Creates one owed thread. Called with pool->lock held. */
static void do_spawn_thread(ThreadPool *pool)
{
    YvorThread t;

    if (!pool->new_threads) {
        return;
    }
    pool->new_threads--;
    pool->pending_threads++;
    yvor_thread_create(&t, "worker", worker_thread, pool, THREAD_MODE_DETACHED);
}

static void spawn_thread_bh_fn(void *opaque)
{
    ThreadPool *pool = (ThreadPool *)opaque;

    yvor_mutex_lock(&pool->lock);
    do_spawn_thread(pool);
    yvor_mutex_unlock(&pool->lock);
}

/* Counts one more thread and gets it started. Called with pool->lock held. */
static void spawn_thread(ThreadPool *pool)
{
    pool->cur_threads++;
    pool->new_threads++;
    /*
     * A thread that is being started starts the next one itself; otherwise
     * the bottom half starts it, so the submitter never pays for it.
     */
    if (!pool->pending_threads) {
        yvor_bh_schedule(pool->new_thread_bh);
    }
}

static void *worker_thread(void *opaque)
{
    ThreadPool *pool = (ThreadPool *)opaque;
    Worker w = { .pool = pool, .slot = nullptr, .ctx = pool->ctx,
                 .completion_bh = pool->completion_bh };
    std::atomic_ref<int32_t> idle(pool->idle_threads);

    yvor_mutex_lock(&pool->lock);
    pool->pending_threads--;
    do_spawn_thread(pool);

    while (!pool->stopping) {
        ThreadPoolElement *req;
        int ret;

        do {
            int timeout = pool->idle_timeout_ms;
            idle.fetch_add(1, std::memory_order_relaxed);
            yvor_mutex_unlock(&pool->lock);
            /* Requests from the mailbox need no lock. */
            while ((ret = worker_wait(&w, timeout)) == GOT_MAIL) {
                run_mail(&w);
            }
            yvor_mutex_lock(&pool->lock);
            idle.fetch_sub(1, std::memory_order_relaxed);
            /* A timed-out wait with work queued: its unit is on the way. */
        } while (ret == GOT_NOTHING && !pool->request_list.empty());
        if (ret == GOT_NOTHING || pool->stopping) {
            break;
        }

        req = pool->request_list.first;
        yvor_assert(req);
        pool->request_list.remove(req);
        set_elem_state(req, THREAD_ACTIVE);
        yvor_mutex_unlock(&pool->lock);

        ret = req->func(req->arg);

        req->ret = ret;
        /* From here on the context's thread may complete and free req. */
        set_elem_state(req, THREAD_DONE);

        yvor_mutex_lock(&pool->lock);
        /* Wakes the context's poller only when it waits. */
        yvor_bh_schedule(pool->completion_bh);
    }

    yvor_assert(!w.slot); /* given up before every unit and every sleep */
    pool->cur_threads--;
    yvor_cond_signal(&pool->worker_stopped);
    yvor_mutex_unlock(&pool->lock);
    return nullptr;
}

/* Moves the results that workers left in mailboxes into their requests:
 * true when there was one. Context thread only. */
static bool collect_slots(ThreadPool *pool)
{
    bool any = false;
    for (int i = 0; i < THREAD_POOL_MAX_SPINNERS; i++) {
        ThreadPoolElement *elem = pool->slot_elem[i];
        if (!elem) {
            continue;
        }
        std::atomic_ref<uintptr_t> mail(pool->slots[i].mail);
        uintptr_t m = mail.load(std::memory_order_acquire);
        if (m != THREAD_POOL_SLOT_DONE && m != THREAD_POOL_SLOT_ORPHAN) {
            continue;
        }
        elem->ret = pool->slots[i].ret;
        set_elem_state(elem, THREAD_DONE);
        pool->slot_elem[i] = nullptr;
        /* A DONE word stays as it is (its owner may post-spin on it); the
         * mailbox of an owner that has left is closed. */
        if (m == THREAD_POOL_SLOT_ORPHAN) {
            mail.store(THREAD_POOL_SLOT_CLOSED, std::memory_order_release);
        }
        any = true;
    }
    return any;
}

void thread_pool_poll(ThreadPool *pool)
{
    if (thread_pool_completion_pending(pool)) {
        yvor_bh_schedule(pool->completion_bh);
    }
}

static void thread_pool_completion_bh(void *opaque)
{
    ThreadPool *pool = (ThreadPool *)opaque;
    ThreadPoolElement *elem, *next;

    aio_context_acquire(pool->ctx);
restart:
    collect_slots(pool);
    for (elem = pool->head.first; elem; elem = next) {
        next = pool->head.next(elem);
        if (elem_state(elem) != THREAD_DONE) {
            continue;
        }

        trace_thread_pool_complete(pool, elem, elem->common.opaque, elem->ret);
        pool->head.remove(elem);

        if (elem->common.cb) {
            /*
             * Scheduled again in case the callback polls the context while
             * it waits for another request that has finished too.
             */
            yvor_bh_schedule(pool->completion_bh);

            aio_context_release(pool->ctx);
            elem->common.cb(elem->common.opaque, elem->ret);
            aio_context_acquire(pool->ctx);

            /* The walk below sees whatever finished meanwhile. */
            yvor_bh_cancel(pool->completion_bh);

            elem_unref(pool, elem);
            goto restart;
        }
        elem_unref(pool, elem);
    }
    aio_context_release(pool->ctx);
}

void thread_pool_cancel(BlockAIOCB *acb)
{
    ThreadPoolElement *elem = container_of(acb, ThreadPoolElement, common);
    ThreadPool *pool = elem->pool;

    trace_thread_pool_cancel(elem, elem->common.opaque);

    for (int i = 0; i < THREAD_POOL_MAX_SPINNERS; i++) {
        if (pool->slot_elem[i] != elem) {
            continue;
        }
        /* In a mailbox: the worker's take and this race for the word. */
        uintptr_t expected = (uintptr_t)elem;
        if (std::atomic_ref<uintptr_t>(pool->slots[i].mail)
                .compare_exchange_strong(expected, THREAD_POOL_SLOT_OPEN,
                                         std::memory_order_acq_rel, std::memory_order_relaxed)) {
            pool->slot_elem[i] = nullptr;
            elem->ret = -ECANCELED;
            set_elem_state(elem, THREAD_DONE);
            yvor_bh_schedule(pool->completion_bh);
        }
        return;
    }

    yvor_mutex_lock(&pool->lock);
    /*
     * Taking a unit without waiting makes sure no worker is about to pick
     * the request; without one, a worker has it and it runs to completion.
     */
    if (elem_state(elem) == THREAD_QUEUED && yvor_sem_trywait(&pool->sem)) {
        pool->request_list.remove(elem);
        yvor_bh_schedule(pool->completion_bh);

        elem->ret = -ECANCELED;
        set_elem_state(elem, THREAD_DONE);
    }
    yvor_mutex_unlock(&pool->lock);
}

AioContext *thread_pool_get_aio_context(BlockAIOCB *acb)
{
    ThreadPoolElement *elem = container_of(acb, ThreadPoolElement, common);
    return elem->pool->ctx;
}

const AIOCBInfo thread_pool_aiocb_info = {
    .cancel_async = thread_pool_cancel,
    .get_aio_context = thread_pool_get_aio_context,
    .aiocb_size = sizeof(ThreadPoolElement),
};

/*
 * Posts `req` to a spinning worker's open mailbox, trying the one used last
 * first: true when posted. A mailbox still holding a finished request of
 * ours is collected first. Context thread only.
 */
static bool post_to_spinner(ThreadPool *pool, ThreadPoolElement *req)
{
    for (int n = 0; n < THREAD_POOL_MAX_SPINNERS; n++) {
        int i = (pool->last_slot + n) % THREAD_POOL_MAX_SPINNERS;
        if (pool->slot_elem[i]) {
            if (collect_slots(pool)) {
                yvor_bh_schedule(pool->completion_bh);
            }
            if (pool->slot_elem[i]) {
                continue; /* ours, and not finished */
            }
        }
        ThreadPoolSlot *slot = &pool->slots[i];
        std::atomic_ref<uintptr_t> mail(slot->mail);
        uintptr_t m = mail.load(std::memory_order_relaxed);
        if (m == THREAD_POOL_SLOT_ORPHAN) {
            /* Left by its owner after we collected its last result. */
            mail.store(THREAD_POOL_SLOT_CLOSED, std::memory_order_release);
            continue;
        }
        if (m != THREAD_POOL_SLOT_OPEN && m != THREAD_POOL_SLOT_DONE) {
            continue;
        }
        /* None of our requests is in it: its owner reads these only after
         * a take (an early look at `arg` is a prefetch hint). */
        std::atomic_ref<ThreadPoolFunc *>(slot->func).store(req->func, std::memory_order_relaxed);
        std::atomic_ref<void *>(slot->arg).store(req->arg, std::memory_order_relaxed);
        if (mail.compare_exchange_strong(m, (uintptr_t)req, std::memory_order_release,
                                         std::memory_order_relaxed)) {
            pool->slot_elem[i] = req;
            pool->last_slot = i;
            return true;
        }
    }
    return false;
}

BlockAIOCB *thread_pool_submit_aio(ThreadPool *pool, ThreadPoolFunc *func, void *arg,
                                   BlockCompletionFunc *cb, void *opaque)
{
    ThreadPoolElement *req = pool->free_elems;
    if (req) {
        pool->free_elems = (ThreadPoolElement *)req->arg;
        pool->n_free_elems--;
        yvor_aio_init(&req->common, &thread_pool_aiocb_info, nullptr, cb, opaque);
    } else {
        req = (ThreadPoolElement *)yvor_aio_get(&thread_pool_aiocb_info, nullptr, cb, opaque);
    }

    req->func = func;
    req->arg = arg;
    req->state = THREAD_QUEUED;
    req->ret = 0;
    req->pool = pool;
    req->reqs = {};
    req->all = {};

    pool->head.insert_head(req);

    trace_thread_pool_submit(pool, req, arg);

    if (post_to_spinner(pool, req)) {
        return &req->common;
    }

    yvor_mutex_lock(&pool->lock);
    /* The lock does not hold idle_threads still: a mailbox worker counts
     * itself out and back in without it. */
    int32_t idle = std::atomic_ref<int32_t>(pool->idle_threads).load(std::memory_order_relaxed);
    if (idle == 0 && pool->cur_threads < pool->max_threads) {
        spawn_thread(pool);
    }
    pool->request_list.insert_tail(req);
    yvor_mutex_unlock(&pool->lock);
    yvor_sem_post(&pool->sem);
    return &req->common;
}

void thread_pool_submit(ThreadPool *pool, ThreadPoolFunc *func, void *arg)
{
    thread_pool_submit_aio(pool, func, arg, nullptr, nullptr);
}

static void thread_pool_co_cb(void *opaque, int ret)
{
    ThreadPoolCo *co = (ThreadPoolCo *)opaque;

    co->ret = ret;
    aio_co_wake(co->co);
}

int coroutine_fn thread_pool_submit_co(ThreadPool *pool, ThreadPoolFunc *func, void *arg)
{
    ThreadPoolCo tpc = { .co = yvor_coroutine_self(), .ret = -EINPROGRESS };

    yvor_assert(yvor_in_coroutine());
    thread_pool_submit_aio(pool, func, arg, thread_pool_co_cb, &tpc);
    yvor_coroutine_yield();
    return tpc.ret;
}

void thread_pool_set_idle_timeout(ThreadPool *pool, int ms)
{
    yvor_assert(ms >= 0);
    yvor_mutex_lock(&pool->lock);
    pool->idle_timeout_ms = ms;
    yvor_mutex_unlock(&pool->lock);
}

static void thread_pool_init_one(ThreadPool *pool, AioContext *ctx)
{
    if (!ctx) {
        ctx = yvor_get_aio_context();
    }
    yvor_assert(ctx);

    pool->ctx = ctx;
    pool->completion_bh = aio_bh_new(ctx, thread_pool_completion_bh, pool);
    yvor_mutex_init(&pool->lock);
    yvor_cond_init(&pool->worker_stopped);
    yvor_sem_init(&pool->sem, 0);
    pool->max_threads = THREAD_POOL_MAX_THREADS;
    pool->new_thread_bh = aio_bh_new(ctx, spawn_thread_bh_fn, pool);
    pool->idle_timeout_ms = THREAD_POOL_IDLE_TIMEOUT_MS;
    yvor_spin_init(&pool->spin);
}

ThreadPool *thread_pool_new(AioContext *ctx)
{
    /* Line-aligned, as its layout asks. */
    ThreadPool *pool = (ThreadPool *)yvor_memalign(alignof(ThreadPool), sizeof(ThreadPool));
    memset((void *)pool, 0, sizeof(*pool));
    thread_pool_init_one(pool, ctx);
    pool->ctx_next = pool->ctx->pools;
    pool->ctx->pools = pool;
    return pool;
}

void thread_pool_free(ThreadPool *pool)
{
    if (!pool) {
        return;
    }

    yvor_assert(pool->head.empty());

    yvor_mutex_lock(&pool->lock);

    /* Threads decided but not created never will be. */
    yvor_bh_delete(pool->new_thread_bh);
    pool->cur_threads -= pool->new_threads;
    pool->new_threads = 0;

    /* Wake every worker and wait until each has left. */
    pool->stopping = true;
    while (pool->cur_threads > 0) {
        yvor_sem_post(&pool->sem);
        yvor_cond_wait(&pool->worker_stopped, &pool->lock);
    }

    yvor_mutex_unlock(&pool->lock);

    ThreadPool **link = &pool->ctx->pools;
    while (*link != pool) {
        link = &(*link)->ctx_next;
    }
    *link = pool->ctx_next;

    yvor_bh_delete(pool->completion_bh);
    while (pool->free_elems) {
        ThreadPoolElement *elem = pool->free_elems;
        pool->free_elems = (ThreadPoolElement *)elem->arg;
        g_free(elem);
    }
    yvor_sem_destroy(&pool->sem);
    yvor_cond_destroy(&pool->worker_stopped);
    yvor_mutex_destroy(&pool->lock);
    yvor_vfree(pool);
}
