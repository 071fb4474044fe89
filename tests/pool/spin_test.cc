/*
 * The interleavings that spinning waiters add: the semaphore's in-memory
 * units against its sleepers, submissions racing a worker that is giving up
 * its spin, many jobs of random length from several coroutines, cancelling
 * while a worker spins, and freeing a context while its workers spin.
 *
 * Every wait is bounded generously and fails the test at the bound: a lost
 * wake-up shows as a wait that never ends.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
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

using pooltest::busy_ns;

using Clock = std::chrono::steady_clock;
constexpr auto WAIT_LIMIT = std::chrono::seconds(60);

/* ---- the semaphore ---- */

/* A post that races a thread on its way into a sleep always ends that
 * sleep: one unit handed back and forth, with delays around the moment the
 * other side goes to sleep. */
TEST(SpinSemaphore, PostRacingASleeperIsNeverLost)
{
    constexpr int ROUNDS = 5000;
    YvorSemaphore ping, pong;
    yvor_sem_init(&ping, 0);
    yvor_sem_init(&pong, 0);
    std::thread echo([&] {
        std::mt19937 rng(3);
        for (int i = 0; i < ROUNDS; i++) {
            /* As a worker waits: spin a while, then sleep. */
            if (!yvor_sem_spinwait(&ping, rng() % 20000)) {
                yvor_sem_wait(&ping);
            }
            yvor_sem_post(&pong);
        }
    });
    std::mt19937 rng(7);
    for (int i = 0; i < ROUNDS; i++) {
        busy_ns(rng() % 20000);
        yvor_sem_post(&ping);
        ASSERT_EQ(yvor_sem_timedwait(&pong, 60000), 0) << "round " << i;
    }
    echo.join();
    EXPECT_FALSE(yvor_sem_trywait(&ping));
    EXPECT_FALSE(yvor_sem_trywait(&pong));
    yvor_sem_destroy(&ping);
    yvor_sem_destroy(&pong);
}

/* Units are neither lost nor made up when posters, sleepers, timed-out
 * waiters and spinners (trywait) all meet on one semaphore. */
TEST(SpinSemaphore, UnitsAreConservedAmongSleepersTimeOutsAndSpinners)
{
    constexpr int POSTERS = 3, TAKERS = 6, PER_POSTER = 20000;
    constexpr int TOTAL = POSTERS * PER_POSTER;
    YvorSemaphore sem;
    yvor_sem_init(&sem, 0);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < TAKERS; t++) {
        threads.emplace_back([&, t] {
            auto end = Clock::now() + WAIT_LIMIT;
            while (taken.load() < TOTAL && Clock::now() < end) {
                bool got;
                switch (t % 3) {
                case 0:
                    got = yvor_sem_timedwait(&sem, 1) == 0;
                    break;
                case 1:
                    got = yvor_sem_trywait(&sem);
                    break;
                default:
                    got = yvor_sem_spinwait(&sem, 20000) || yvor_sem_timedwait(&sem, 1) == 0;
                    break;
                }
                if (got) {
                    taken++;
                }
            }
        });
    }
    for (int p = 0; p < POSTERS; p++) {
        threads.emplace_back([&, p] {
            std::mt19937 rng(p);
            for (int i = 0; i < PER_POSTER; i++) {
                if (rng() % 64 == 0) {
                    busy_ns(rng() % 100000);
                }
                yvor_sem_post(&sem);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(taken.load(), TOTAL);
    EXPECT_FALSE(yvor_sem_trywait(&sem));
    yvor_sem_destroy(&sem);
}

/* A spinner that defers leaves a unit alone, yet the unit is not lost: a
 * sleeper that the post did not wake (a spinner was there to take it) is
 * woken as the deferring spinner gives up; and once the spinner stops
 * deferring it takes the unit itself. */
TEST(SpinSemaphore, DeferringSpinnerNeitherTakesNorStrandsAUnit)
{
    YvorSemaphore sem;
    yvor_sem_init(&sem, 0);

    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        woke = yvor_sem_timedwait(&sem, 60000) == 0;
    });
    while (std::atomic_ref<int32_t>(sem.sleepers).load() == 0) {
        std::this_thread::yield();
    }
    /* The post must come while the spinner counts itself in: it is made
     * from the spinner's own first look, so that no scheduling can put it
     * before or after the spin. */
    struct PostOnce {
        YvorSemaphore *sem;
        bool posted;
    } once = {&sem, false};
    auto post_then_defer = [](void *opaque) {
        PostOnce *p = (PostOnce *)opaque;
        if (!p->posted) {
            p->posted = true;
            yvor_sem_post(p->sem);
        }
        return true;
    };
    std::thread spinner([&] {
        EXPECT_FALSE(yvor_sem_spinwait_deferring(&sem, 20 * 1000 * 1000, post_then_defer, &once));
    });
    spinner.join();
    EXPECT_TRUE(once.posted);
    sleeper.join();
    EXPECT_TRUE(woke);

    /* Deferring for the first few looks only. */
    yvor_sem_post(&sem);
    int looks = 0;
    auto at_first = [](void *opaque) { return ++*(int *)opaque < 5; };
    EXPECT_TRUE(yvor_sem_spinwait_deferring(&sem, 60LL * 1000 * 1000 * 1000, at_first, &looks));
    EXPECT_GE(looks, 5);
    EXPECT_FALSE(yvor_sem_trywait(&sem));
    yvor_sem_destroy(&sem);
}

/* ---- the pool ---- */

class SpinPoolTest : public pooltest::OwnPool {
protected:
    /* Polls ctx, blocking, until pred() holds; false at the limit. */
    template <typename Pred> bool poll_until(Pred pred)
    {
        auto end = Clock::now() + WAIT_LIMIT;
        while (!pred()) {
            if (Clock::now() > end) {
                return false;
            }
            aio_poll(ctx, true);
        }
        return true;
    }
};

struct Req {
    std::atomic<int> runs{0};
    int completions = 0;
    int ret = 1;
};

int req_func(void *opaque)
{
    ((Req *)opaque)->runs++;
    return 0;
}

void req_cb(void *opaque, int ret)
{
    Req *r = (Req *)opaque;
    r->completions++;
    r->ret = ret;
}

/* Each submission comes a random while after the previous completion: while
 * the worker spins, just as it gives up and heads for its sleep, or while
 * it sleeps. None may be left in the queue. */
TEST_F(SpinPoolTest, SubmissionRacingAWorkerGoingToSleepIsNotLost)
{
    constexpr int ROUNDS = 3000;
    std::mt19937 rng(11);
    for (int i = 0; i < ROUNDS; i++) {
        Req r;
        thread_pool_submit_aio(pool, req_func, &r, req_cb, &r);
        ASSERT_TRUE(poll_until([&] { return r.completions > 0; })) << "round " << i;
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.runs, 1);
        busy_ns(rng() % (3 * YVOR_SPIN_MAX_NS));
    }
}

/* Cancelling races a spinning worker for the request's unit: either the
 * request never runs and completes with -ECANCELED, or it runs once and
 * completes normally. */
TEST_F(SpinPoolTest, CancelWhileAWorkerSpins)
{
    constexpr int ROUNDS = 3000;
    std::mt19937 rng(13);
    int cancelled = 0;
    for (int i = 0; i < ROUNDS; i++) {
        /* A completion just now: the worker is spinning for the next. */
        Req warm;
        thread_pool_submit_aio(pool, req_func, &warm, req_cb, &warm);
        ASSERT_TRUE(poll_until([&] { return warm.completions > 0; }));

        Req r;
        BlockAIOCB *acb = thread_pool_submit_aio(pool, req_func, &r, req_cb, &r);
        yvor_aio_ref(acb);
        busy_ns(rng() % 2000);
        thread_pool_cancel(acb);
        ASSERT_TRUE(poll_until([&] { return r.completions > 0; })) << "round " << i;
        EXPECT_EQ(r.completions, 1);
        if (r.ret == -ECANCELED) {
            cancelled++;
            EXPECT_EQ(r.runs, 0) << "round " << i;
        } else {
            EXPECT_EQ(r.ret, 0);
            EXPECT_EQ(r.runs, 1) << "round " << i;
        }
        yvor_aio_unref(acb);
    }
    EXPECT_TRUE(pool->head.empty());
    /* Not asserted: how many cancellations win depends on timing. */
    RecordProperty("cancelled", cancelled);
}

/* 100,000 jobs of random length (0 to 20 us of work) from several
 * coroutines, each waiting for its own: every result reaches its own
 * coroutine, in order, and nothing hangs. */
struct CoWorker {
    ThreadPool *pool;
    int id;
    int jobs;
    const std::vector<uint32_t> *lengths;
    int done = 0;
    bool wrong = false;
    bool finished = false;
};

struct CoJob {
    CoWorker *w;
    int seq;
};

int timed_job(void *opaque)
{
    CoJob *j = (CoJob *)opaque;
    busy_ns((*j->w->lengths)[(size_t)(j->w->id * 7919 + j->seq) % j->w->lengths->size()]);
    return j->seq;
}

void coroutine_fn co_worker_entry(void *opaque)
{
    CoWorker *w = (CoWorker *)opaque;
    for (int i = 0; i < w->jobs; i++) {
        CoJob j{w, i};
        if (thread_pool_submit_co(w->pool, timed_job, &j) != i) {
            w->wrong = true;
        }
        w->done++;
    }
    w->finished = true;
}

TEST_F(SpinPoolTest, HundredThousandJobsOfRandomLengthFromSeveralCoroutines)
{
    constexpr int COROUTINES = 8, JOBS = 100000 / COROUTINES;
    std::vector<uint32_t> lengths(4096);
    std::mt19937 rng(17);
    for (auto &l : lengths) {
        /* Mostly short, like page-cached reads; now and then longer. */
        l = rng() % 8 == 0 ? rng() % 20000 : rng() % 2000;
    }
    std::vector<CoWorker> ws(COROUTINES);
    for (int i = 0; i < COROUTINES; i++) {
        ws[i].pool = pool;
        ws[i].id = i;
        ws[i].jobs = JOBS;
        ws[i].lengths = &lengths;
        yvor_aio_coroutine_enter(ctx, yvor_coroutine_create(co_worker_entry, &ws[i]));
    }
    ASSERT_TRUE(poll_until([&] {
        for (auto &w : ws) {
            if (!w.finished) {
                return false;
            }
        }
        return true;
    }));
    for (auto &w : ws) {
        EXPECT_FALSE(w.wrong) << w.id;
        EXPECT_EQ(w.done, JOBS) << w.id;
    }
    EXPECT_TRUE(pool->head.empty());
}

/* A context whose workers are spinning right after a burst is freed: the
 * free must stop them (no hang) and nothing may touch the pool afterwards
 * (the sanitizers would see it). */
TEST(SpinContextTest, ContextDestroyedWhileWorkersSpin)
{
    testsupport::main_context();
    constexpr int ROUNDS = 200, BURST = 6;
    for (int i = 0; i < ROUNDS; i++) {
        AioContext *c = aio_context_new(&error_abort);
        ThreadPool *p = aio_get_thread_pool(c);
        Req rs[BURST];
        for (Req &r : rs) {
            thread_pool_submit_aio(p, req_func, &r, req_cb, &r);
        }
        auto end = Clock::now() + WAIT_LIMIT;
        for (;;) {
            int done = 0;
            for (Req &r : rs) {
                done += r.completions;
            }
            if (done == BURST) {
                break;
            }
            ASSERT_LT(Clock::now(), end) << "round " << i;
            aio_poll(c, true);
        }
        /* Every other round, wait until a worker is seen spinning. */
        if (i % 2) {
            auto spin_end = Clock::now() + std::chrono::milliseconds(1);
            while (__atomic_load_n(&p->spinners, __ATOMIC_RELAXED) == 0 &&
                   Clock::now() < spin_end) {
            }
        }
        aio_context_unref(c);
    }
}

/* Runs fn() in a new thread that may use only the processor it starts on. */
template <typename Fn> void on_one_processor(Fn fn)
{
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        fn();
    });
    t.join();
}

/* A waiter whose creator may use one processor only never spins: the
 * thread it waits for would need that processor, which the spin keeps. */
TEST(SpinBudget, NoSpinOnOneProcessor)
{
    YvorSpin spin;
    on_one_processor([&] { yvor_spin_init(&spin); });
    EXPECT_EQ(yvor_spin_budget(&spin), 0);
    yvor_spin_found(&spin);
    EXPECT_EQ(yvor_spin_budget(&spin), 0);

    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    if (CPU_COUNT(&all) > 1) {
        yvor_spin_init(&spin);
        EXPECT_EQ(yvor_spin_budget(&spin), YVOR_SPIN_MAX_NS);
    }
}

/* A context and its workers on one processor hand every request over by
 * sleeping, and lose none: a burst, then single requests one by one. */
TEST(SpinContextTest, OneProcessorContextCompletesEveryRequest)
{
    testsupport::main_context();
    on_one_processor([] {
        AioContext *c = aio_context_new(&error_abort);
        ThreadPool *p = aio_get_thread_pool(c);
        EXPECT_EQ(yvor_spin_budget(&p->spin), 0);
        constexpr int BURST = 8, SINGLES = 300;
        Req rs[BURST + SINGLES];
        auto end = Clock::now() + WAIT_LIMIT;
        for (int i = 0; i < BURST; i++) {
            thread_pool_submit_aio(p, req_func, &rs[i], req_cb, &rs[i]);
        }
        for (int i = 0; i < BURST + SINGLES; i++) {
            if (i >= BURST) {
                thread_pool_submit_aio(p, req_func, &rs[i], req_cb, &rs[i]);
            }
            while (rs[i].completions == 0) {
                ASSERT_LT(Clock::now(), end) << "request " << i;
                aio_poll(c, true);
            }
        }
        for (Req &r : rs) {
            EXPECT_EQ(r.runs, 1);
            EXPECT_EQ(r.completions, 1);
            EXPECT_EQ(r.ret, 0);
        }
        aio_context_unref(c);
    });
}

} // namespace
