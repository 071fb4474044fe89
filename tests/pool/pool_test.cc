#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <vector>

#include "yvor/osdep.h"

#include "block/aio.h"
#include "block/thread-pool.h"
#include "common/support.h"
#include "pool_jobs.h"
#include "yvor/coroutine.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"

namespace {

using namespace pooltest;
using Clock = std::chrono::steady_clock;

/* Generous bound for waits on other threads; reaching it is a failure. */
constexpr auto WAIT_LIMIT = std::chrono::seconds(30);

class PoolTest : public OwnPool {
protected:
    /* Polls ctx without blocking until pred() holds; false at the limit. */
    template <typename Pred> bool poll_until(Pred pred)
    {
        auto end = Clock::now() + WAIT_LIMIT;
        while (!pred()) {
            if (Clock::now() > end) {
                return false;
            }
            aio_poll(ctx, false);
            g_usleep(200);
        }
        return true;
    }

    /* A pool counter read under the pool's lock. */
    int32_t locked(int32_t ThreadPool::*field)
    {
        yvor_mutex_lock(&pool->lock);
        /* idle_threads also changes without the lock (mailbox workers). */
        int32_t v = std::atomic_ref<int32_t>(pool->*field).load();
        yvor_mutex_unlock(&pool->lock);
        return v;
    }

    static int state(BlockAIOCB *acb)
    {
        return __atomic_load_n(&container_of(acb, ThreadPoolElement, common)->state,
                               __ATOMIC_ACQUIRE);
    }
};

TEST_F(PoolTest, FirstSubmissionWaitsForThePollToStartAThread)
{
    Job job{ nullptr, -EIO };

    thread_pool_submit_aio(pool, job_func, &job, job_cb, &job);
    /* Decided, but created by the bottom half only. */
    EXPECT_EQ(locked(&ThreadPool::cur_threads), 1);
    EXPECT_EQ(locked(&ThreadPool::new_threads), 1);
    EXPECT_EQ(job.runs, 0);

    ASSERT_TRUE(poll_until([&] { return job.completions > 0; }));
    EXPECT_EQ(job.completions, 1);
    EXPECT_EQ(job.result, -EIO);
    EXPECT_EQ(job.runs, 1);
    EXPECT_EQ(locked(&ThreadPool::new_threads), 0);
}

TEST_F(PoolTest, CancelQueuedCompletesWithEcanceledAndRunningCompletesNormally)
{
    YvorSemaphore gate;
    yvor_sem_init(&gate, 0);
    Job running{ &gate, 7 }, queued{ nullptr, 8 };

    pool->max_threads = 1;
    BlockAIOCB *a = thread_pool_submit_aio(pool, job_func, &running, job_cb, &running);
    ASSERT_TRUE(poll_until([&] { return state(a) == THREAD_ACTIVE; }));
    BlockAIOCB *b = thread_pool_submit_aio(pool, job_func, &queued, job_cb, &queued);
    EXPECT_EQ(locked(&ThreadPool::cur_threads), 1) << "no thread beyond max_threads";
    EXPECT_EQ(state(b), THREAD_QUEUED);

    /* Both go through the table, as the block layer's callers do. */
    yvor_aio_ref(a);
    a->aiocb_info->cancel_async(a);
    b->aiocb_info->cancel_async(b);
    EXPECT_EQ(state(a), THREAD_ACTIVE) << "a running request is not interrupted";

    ASSERT_TRUE(poll_until([&] { return queued.completions > 0; }));
    EXPECT_EQ(queued.result, -ECANCELED);
    EXPECT_EQ(running.completions, 0);

    yvor_sem_post(&gate);
    ASSERT_TRUE(poll_until([&] { return running.completions > 0; }));
    EXPECT_EQ(running.result, 7);
    EXPECT_EQ(running.runs, 1);
    EXPECT_EQ(queued.runs, 0) << "a cancelled request never runs";
    EXPECT_EQ(queued.completions, 1);
    EXPECT_EQ(thread_pool_get_aio_context(a), ctx);
    /* Cancelling a finished request changes nothing. */
    thread_pool_cancel(a);
    yvor_aio_unref(a);
    yvor_sem_destroy(&gate);
}

TEST_F(PoolTest, BurstStartsThreadsOneAfterAnotherAndIdleOnesLeave)
{
    YvorSemaphore gate;
    yvor_sem_init(&gate, 0);
    std::vector<Job> jobs(10);
    std::vector<BlockAIOCB *> acbs;

    thread_pool_set_idle_timeout(pool, 50);
    for (Job &j : jobs) {
        j.gate = &gate;
        j.ret = 0;
        acbs.push_back(thread_pool_submit_aio(pool, job_func, &j, job_cb, &j));
    }
    EXPECT_EQ(locked(&ThreadPool::cur_threads), 10);
    EXPECT_EQ(locked(&ThreadPool::new_threads), 10);

    /* The bottom half starts the first, each new thread the next. */
    ASSERT_TRUE(poll_until([&] {
        for (BlockAIOCB *acb : acbs) {
            if (state(acb) != THREAD_ACTIVE) {
                return false;
            }
        }
        return true;
    }));
    EXPECT_EQ(locked(&ThreadPool::new_threads), 0);
    EXPECT_EQ(locked(&ThreadPool::pending_threads), 0);

    for (size_t i = 0; i < jobs.size(); i++) {
        yvor_sem_post(&gate);
    }
    ASSERT_TRUE(poll_until([&] {
        for (Job &j : jobs) {
            if (!j.completions) {
                return false;
            }
        }
        return true;
    }));
    /* Nothing queued: every worker leaves after the idle time. */
    ASSERT_TRUE(poll_until([&] { return locked(&ThreadPool::cur_threads) == 0; }));
    EXPECT_EQ(locked(&ThreadPool::idle_threads), 0);

    /* A later submission starts a thread again. */
    Job again{ nullptr, 3 };
    thread_pool_submit_aio(pool, job_func, &again, job_cb, &again);
    ASSERT_TRUE(poll_until([&] { return again.completions > 0; }));
    EXPECT_EQ(again.result, 3);
    yvor_sem_destroy(&gate);
}

/* The first callback to run polls the context and must find the other
 * finished request completed by that poll. */
struct PollingPair {
    AioContext *ctx;
    int done[2];
    int saw_other_done = -1;
};

struct PairArg {
    PollingPair *pair;
    int index;
};

int noop_func(void *)
{
    return 0;
}

void polling_cb(void *opaque, int ret)
{
    PairArg *arg = (PairArg *)opaque;
    PollingPair *pair = arg->pair;

    EXPECT_EQ(ret, 0);
    pair->done[arg->index]++;
    if (pair->saw_other_done == -1) {
        pair->saw_other_done = 0;
        aio_poll(pair->ctx, false);
        pair->saw_other_done = pair->done[1 - arg->index];
    }
}

TEST_F(PoolTest, CallbackThatPollsSeesOtherFinishedRequests)
{
    PollingPair pair{ ctx, { 0, 0 } };
    PairArg args[2] = { { &pair, 0 }, { &pair, 1 } };
    BlockAIOCB *acb[2];

    for (int i = 0; i < 2; i++) {
        acb[i] = thread_pool_submit_aio(pool, noop_func, nullptr, polling_cb, &args[i]);
        yvor_aio_ref(acb[i]);
    }
    /* Start the threads, but let no completion run until both are done. */
    auto end = Clock::now() + WAIT_LIMIT;
    while (state(acb[0]) != THREAD_DONE || state(acb[1]) != THREAD_DONE) {
        ASSERT_LT(Clock::now(), end);
        if (locked(&ThreadPool::new_threads)) {
            /* Only the spawning bottom half, not a whole poll. */
            aio_bh_call(pool->new_thread_bh);
        }
        g_usleep(200);
    }
    ASSERT_TRUE(poll_until([&] { return pair.done[0] && pair.done[1]; }));
    EXPECT_EQ(pair.saw_other_done, 1);
    EXPECT_EQ(pair.done[0], 1);
    EXPECT_EQ(pair.done[1], 1);
    yvor_aio_unref(acb[0]);
    yvor_aio_unref(acb[1]);
}

/* Every callback runs exactly once; cancelled requests never run. */
struct StressReq {
    std::atomic<int> runs{ 0 };
    int completions = 0;
    int ret = 0;
    int index = 0;
    BlockAIOCB *acb = nullptr;
};

int stress_func(void *opaque)
{
    StressReq *r = (StressReq *)opaque;
    r->runs++;
    return r->index;
}

void stress_cb(void *opaque, int ret)
{
    StressReq *r = (StressReq *)opaque;
    r->completions++;
    r->ret = ret;
    yvor_aio_unref(r->acb);
}

TEST_F(PoolTest, EveryCallbackRunsOnceUnderStress)
{
    constexpr int N = 4000;
    std::vector<StressReq> reqs(N);
    std::mt19937 rng(12345);
    int completed_before = 0;

    for (int i = 0; i < N; i++) {
        reqs[i].index = i;
        reqs[i].acb = thread_pool_submit_aio(pool, stress_func, &reqs[i], stress_cb, &reqs[i]);
        yvor_aio_ref(reqs[i].acb);
        if (rng() % 4 == 0) {
            /* Cancel some recent request, queued or not. */
            int j = i - (int)(rng() % MIN(i + 1, 8));
            if (!reqs[j].completions) {
                thread_pool_cancel(reqs[j].acb);
            }
        }
        if (rng() % 16 == 0) {
            aio_poll(ctx, false);
        }
        EXPECT_LE(locked(&ThreadPool::cur_threads), THREAD_POOL_MAX_THREADS);
    }
    for (auto &r : reqs) {
        completed_before += r.completions;
    }
    EXPECT_LE(completed_before, N);
    ASSERT_TRUE(poll_until([&] {
        for (auto &r : reqs) {
            if (!r.completions) {
                return false;
            }
        }
        return true;
    }));
    int cancelled = 0;
    for (auto &r : reqs) {
        ASSERT_EQ(r.completions, 1) << r.index;
        if (r.ret == -ECANCELED) {
            cancelled++;
            EXPECT_EQ(r.runs, 0) << r.index;
        } else {
            EXPECT_EQ(r.ret, r.index);
            EXPECT_EQ(r.runs, 1) << r.index;
        }
    }
    EXPECT_TRUE(pool->head.empty());
    /* Not asserted: how many cancellations win depends on timing. */
    RecordProperty("cancelled", cancelled);
}

TEST_F(PoolTest, CompletionWakesOnlyAWaitingPoller)
{
    Job first{ nullptr, 0 };
    thread_pool_submit_aio(pool, job_func, &first, job_cb, &first);
    ASSERT_TRUE(poll_until([&] { return first.completions > 0; }));
    aio_notify_accept(ctx);

    /* A worker exists now; nobody polls while the next one finishes. */
    Job second{ nullptr, 5 };
    BlockAIOCB *acb = thread_pool_submit_aio(pool, job_func, &second, job_cb, &second);
    yvor_aio_ref(acb);
    auto end = Clock::now() + WAIT_LIMIT;
    /* Back idle means the worker has announced the completion: through the
     * bottom half (taken from the queue), or in its mailbox (posted to a
     * spinning worker; a poller finds it there). */
    auto announced = [&] {
        return state(acb) == THREAD_DONE || thread_pool_completion_pending(pool);
    };
    while (!announced() || locked(&ThreadPool::idle_threads) != 1) {
        ASSERT_LT(Clock::now(), end);
        g_usleep(200);
    }
    EXPECT_FALSE(__atomic_load_n(&ctx->notified, __ATOMIC_SEQ_CST))
        << "the context's event was set with no poller waiting";
    EXPECT_TRUE(__atomic_load_n(&pool->completion_bh->scheduled, __ATOMIC_SEQ_CST) ||
                thread_pool_completion_pending(pool));

    /* A blocking poll still finds the completion at once. */
    aio_poll(ctx, true);
    EXPECT_EQ(second.completions, 1);
    EXPECT_EQ(second.result, 5);
    yvor_aio_unref(acb);
}

TEST_F(PoolTest, FreeStopsIdleWorkersAtOnce)
{
    /* The default idle time is 10 s; freeing must not wait for it. */
    Job job{ nullptr, 0 };
    thread_pool_submit_aio(pool, job_func, &job, job_cb, &job);
    ASSERT_TRUE(poll_until([&] { return job.completions > 0; }));
    EXPECT_EQ(locked(&ThreadPool::cur_threads), 1);
    thread_pool_free(pool);
    pool = thread_pool_new(ctx);
}

/* ---- coroutines ---- */

struct CoJob {
    ThreadPool *pool;
    int value;
    int result = 1;
    bool finished = false;
};

int return_value(void *opaque)
{
    return *(int *)opaque;
}

void coroutine_fn submit_co_entry(void *opaque)
{
    CoJob *job = (CoJob *)opaque;
    job->result = thread_pool_submit_co(job->pool, return_value, &job->value);
    job->finished = true;
}

TEST_F(PoolTest, SubmitCoReturnsWhatTheWorkReturned)
{
    const int values[] = { 0, -EIO, -EINPROGRESS, 42 };
    for (int v : values) {
        CoJob job{ pool, v };
        Coroutine *co = yvor_coroutine_create(submit_co_entry, &job);
        yvor_aio_coroutine_enter(ctx, co);
        EXPECT_FALSE(job.finished) << "submit_co yields until the completion";
        ASSERT_TRUE(poll_until([&] { return job.finished; }));
        EXPECT_EQ(job.result, v);
    }
}

struct StressCo {
    ThreadPool *pool;
    int rounds;
    int id;
    int done_rounds = 0;
    bool finished = false;
    bool wrong = false;
};

int echo_id(void *opaque)
{
    return ((StressCo *)opaque)->id;
}

void coroutine_fn stress_co_entry(void *opaque)
{
    StressCo *s = (StressCo *)opaque;
    /* Locals on the coroutine's stack must survive every yield. */
    char canary[64];
    memset(canary, s->id & 0xff, sizeof(canary));
    for (int i = 0; i < s->rounds; i++) {
        int r = thread_pool_submit_co(s->pool, echo_id, s);
        if (r != s->id) {
            s->wrong = true;
        }
        for (char c : canary) {
            if (c != (char)(s->id & 0xff)) {
                s->wrong = true;
            }
        }
        s->done_rounds++;
    }
    s->finished = true;
}

TEST_F(PoolTest, ManyCoroutinesYieldAcrossPoolCompletions)
{
    constexpr int COROUTINES = 200;
    constexpr int ROUNDS = 25;
    std::vector<StressCo> cos(COROUTINES);

    for (int i = 0; i < COROUTINES; i++) {
        cos[i].pool = pool;
        cos[i].rounds = ROUNDS;
        cos[i].id = i;
        yvor_aio_coroutine_enter(ctx, yvor_coroutine_create(stress_co_entry, &cos[i]));
    }
    auto end = Clock::now() + WAIT_LIMIT;
    for (;;) {
        bool all = true;
        for (auto &s : cos) {
            all &= s.finished;
        }
        if (all) {
            break;
        }
        ASSERT_LT(Clock::now(), end) << "coroutines still waiting at the time limit";
        aio_poll(ctx, true);
    }
    for (auto &s : cos) {
        EXPECT_FALSE(s.wrong) << s.id;
        EXPECT_EQ(s.done_rounds, ROUNDS) << s.id;
    }
    EXPECT_LE(locked(&ThreadPool::cur_threads), THREAD_POOL_MAX_THREADS);
}

/* ---- control blocks ---- */

struct BigAIOCB {
    BlockAIOCB common;
    char payload[40];
};

const AIOCBInfo big_info = { nullptr, nullptr, sizeof(BigAIOCB) };

TEST(AioControlBlockTest, ReferenceCountingFreesAtZero)
{
    int opaque;
    BigAIOCB *acb = (BigAIOCB *)yvor_aio_get(&big_info, nullptr, job_cb, &opaque);
    EXPECT_EQ(acb->common.aiocb_info, &big_info);
    EXPECT_EQ(acb->common.cb, job_cb);
    EXPECT_EQ(acb->common.opaque, &opaque);
    EXPECT_EQ(acb->common.bs, nullptr);
    EXPECT_EQ(acb->common.refcnt, 1);
    memset(acb->payload, 1, sizeof(acb->payload)); /* the whole size is ours */
    yvor_aio_ref(acb);
    EXPECT_EQ(acb->common.refcnt, 2);
    yvor_aio_unref(acb);
    EXPECT_EQ(acb->common.refcnt, 1);
    yvor_aio_unref(acb); /* freed: the leak checker would see otherwise */
}

TEST(AioControlBlockDeathTest, UnrefWithoutAReferenceStops)
{
    /* A block whose count was already dropped to 0 by someone else. */
    BlockAIOCB *acb = (BlockAIOCB *)yvor_aio_get(&big_info, nullptr, nullptr, nullptr);
    acb->refcnt = 0;
    EXPECT_DEATH(yvor_aio_unref(acb), "refcnt > 0");
    g_free(acb);
}

} // namespace
