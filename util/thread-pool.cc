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
 * memory) within the pool's spin budget, and only then sleeps on it; at most
 * THREAD_POOL_MAX_SPINNERS workers spin at once. A spinning worker counts as
 * idle, so a submission does not start a thread for it, and the post that
 * it takes finds no sleeper and makes no system call. Taking a unit by
 * spinning is the same as taking it by waiting: the counting rules above
 * hold unchanged, and so does cancellation, which races for the same unit.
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

/*
 * Takes one unit of sem for an idle worker: spins first when fewer than
 * THREAD_POOL_MAX_SPINNERS others do, then sleeps at most `timeout_ms`.
 * 0, or -1 on time-out. Called without pool->lock.
 */
/* For a spinner other than the hot worker: a single request is the hot
 * worker's while that spins; a second one is for whoever comes first. */
static bool leave_to_hot_worker(void *opaque)
{
    ThreadPool *pool = (ThreadPool *)opaque;
    return std::atomic_ref<int32_t>(pool->hot_spinning).load(std::memory_order_relaxed) &&
           std::atomic_ref<int32_t>(pool->sem.count).load(std::memory_order_relaxed) < 2;
}

/*
 * Takes one unit of sem for the idle worker `self`: spins first when fewer
 * than THREAD_POOL_MAX_SPINNERS others do, then sleeps at most
 * `timeout_ms`. 0, or -1 on time-out. Called without pool->lock.
 *
 * The worker that took the last request gets the next one when it spins for
 * it: requests that follow one another (a sequential read) then run on one
 * core, where the caller's buffer and the file's pages of the last one still
 * are, instead of alternating between cores. This orders only who tries
 * first; a unit is still taken by exactly one waiter.
 */
static int worker_wait(ThreadPool *pool, const void *self, int timeout_ms)
{
    std::atomic_ref<int32_t> spinners(pool->spinners);
    std::atomic_ref<const void *> hot(pool->hot);
    std::atomic_ref<int32_t> hot_spinning(pool->hot_spinning);
    int64_t limit = 0;
    if (spinners.fetch_add(1, std::memory_order_relaxed) < THREAD_POOL_MAX_SPINNERS) {
        limit = yvor_spin_budget(&pool->spin);
    }
    bool found = false;
    if (limit) {
        bool is_hot = hot.load(std::memory_order_relaxed) == self;
        if (is_hot) {
            hot_spinning.store(1, std::memory_order_relaxed);
            found = yvor_sem_spinwait(&pool->sem, limit);
            hot_spinning.store(0, std::memory_order_relaxed);
        } else {
            found = yvor_sem_spinwait_deferring(&pool->sem, limit, leave_to_hot_worker, pool);
        }
    }
    spinners.fetch_sub(1, std::memory_order_relaxed);
    if (found) {
        hot.store(self, std::memory_order_relaxed);
        yvor_spin_found(&pool->spin);
        return 0;
    }
    int64_t slept = yvor_spin_now_ns();
    int ret = yvor_sem_timedwait(&pool->sem, timeout_ms);
    if (ret == 0) {
        hot.store(self, std::memory_order_relaxed);
    }
    if (limit) {
        yvor_spin_slept(&pool->spin, yvor_spin_now_ns() - slept);
    }
    return ret;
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
    const char self_token = 0; /* its address names this worker */

    yvor_mutex_lock(&pool->lock);
    pool->pending_threads--;
    do_spawn_thread(pool);

    while (!pool->stopping) {
        ThreadPoolElement *req;
        int ret;

        do {
            int timeout = pool->idle_timeout_ms;
            pool->idle_threads++;
            yvor_mutex_unlock(&pool->lock);
            ret = worker_wait(pool, &self_token, timeout);
            yvor_mutex_lock(&pool->lock);
            pool->idle_threads--;
            /* A timed-out wait with work queued: its unit is on the way. */
        } while (ret == -1 && !pool->request_list.empty());
        if (ret == -1 || pool->stopping) {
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

    pool->cur_threads--;
    yvor_cond_signal(&pool->worker_stopped);
    yvor_mutex_unlock(&pool->lock);
    return nullptr;
}

static void thread_pool_completion_bh(void *opaque)
{
    ThreadPool *pool = (ThreadPool *)opaque;
    ThreadPoolElement *elem, *next;

    aio_context_acquire(pool->ctx);
restart:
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

    yvor_mutex_lock(&pool->lock);
    if (pool->idle_threads == 0 && pool->cur_threads < pool->max_threads) {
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
