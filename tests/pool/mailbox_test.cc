/*
 * The mailbox hand-off: a request posted straight to a spinning worker,
 * raced by a cancellation, by the worker giving its mailbox up, and by a
 * poller that goes to sleep; results collected after the worker left; the
 * glib steps seeing results that no bottom half announced; and a context
 * freed while its worker spins on an open mailbox.
 *
 * Which path a request takes (mailbox or queue) depends on timing; the
 * tests check what must hold on either path, and every wait is bounded
 * generously and fails at the bound.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>

#include "yvor/osdep.h"

#include "block/aio.h"
#include "block/thread-pool.h"
#include "common/support.h"
#include "pool_jobs.h"
#include "yvor/error.h"

namespace {

using namespace pooltest;

using Clock = std::chrono::steady_clock;
constexpr auto WAIT_LIMIT = std::chrono::seconds(60);

uintptr_t mail(ThreadPool *p, int i)
{
    return __atomic_load_n(&p->slots[i].mail, __ATOMIC_ACQUIRE);
}

/* Whether `acb` sits in one of the pool's mailboxes. */
bool in_mailbox(ThreadPool *p, BlockAIOCB *acb)
{
    for (ThreadPoolElement *e : p->slot_elem) {
        if (e && &e->common == acb) {
            return true;
        }
    }
    return false;
}

/* Waits (bounded) until a worker spins on a mailbox that takes a post
 * (open, or done with its result collected): true then. */
bool wait_open_mailbox(ThreadPool *p, std::chrono::microseconds limit)
{
    auto end = Clock::now() + limit;
    do {
        for (int i = 0; i < THREAD_POOL_MAX_SPINNERS; i++) {
            uintptr_t m = mail(p, i);
            if (m == THREAD_POOL_SLOT_OPEN || (m == THREAD_POOL_SLOT_DONE && !p->slot_elem[i])) {
                return true;
            }
        }
    } while (Clock::now() < end);
    return false;
}

class MailboxTest : public OwnPool {
protected:
    /* Blocking polls until `j` has completed; false at the bound. */
    bool complete(Job &j)
    {
        auto end = Clock::now() + WAIT_LIMIT;
        while (j.completions == 0) {
            if (Clock::now() > end) {
                return false;
            }
            aio_poll(ctx, true);
        }
        return true;
    }

    /* Runs one request to completion: afterwards its worker spins, its
     * budget at the full length. */
    void warm()
    {
        Job j;
        __atomic_store_n(&pool->spin.budget_ns, (int64_t)YVOR_SPIN_MAX_NS, __ATOMIC_RELAXED);
        thread_pool_submit_aio(pool, job_func, &j, job_cb, &j);
        ASSERT_TRUE(complete(j));
    }
};

/* A cancellation right after a post races the worker's take from the
 * mailbox: exactly one of them wins, whatever the delay between the two. */
TEST_F(MailboxTest, CancelRacingTheTakeFromAMailboxHasOneWinner)
{
    constexpr int ROUNDS = 3000;
    std::mt19937 rng(11);
    int posted = 0, cancelled = 0;
    for (int i = 0; i < ROUNDS; i++) {
        warm();
        Job j;
        j.ret = i;
        BlockAIOCB *acb = thread_pool_submit_aio(pool, job_func, &j, job_cb, &j);
        posted += in_mailbox(pool, acb);
        /* Often at once: the cancellation then tends to win. */
        if (rng() % 2) {
            busy_ns(rng() % 2000);
        }
        thread_pool_cancel(acb);
        ASSERT_TRUE(complete(j)) << "round " << i;
        ASSERT_EQ(j.completions, 1);
        if (j.result == -ECANCELED) {
            cancelled++;
            ASSERT_EQ(j.runs, 0) << "a cancelled request ran, round " << i;
        } else {
            ASSERT_EQ(j.result, i);
            ASSERT_EQ(j.runs, 1) << "round " << i;
        }
    }
    EXPECT_TRUE(pool->head.empty());
    RecordProperty("posted", posted);
    RecordProperty("cancelled", cancelled);
}

/* Posts that race a worker giving its mailbox up (its budget cut to the
 * minimum before each one), with a poller that spins or sleeps: no request
 * is stranded in a mailbox nobody watches, none runs twice. */
TEST_F(MailboxTest, PostRacingASpinnerThatGivesUpIsNotLost)
{
    constexpr int ROUNDS = 20000;
    std::mt19937 rng(5);
    warm();
    for (int i = 0; i < ROUNDS; i++) {
        Job j;
        j.ret = i;
        __atomic_store_n(&pool->spin.budget_ns, (int64_t)YVOR_SPIN_MIN_NS, __ATOMIC_RELAXED);
        /* The poller's own spin: short (it sleeps before most completions)
         * or long (it sees them in memory). */
        __atomic_store_n(&ctx->spin.budget_ns,
                         (int64_t)(i % 2 ? YVOR_SPIN_MIN_NS : YVOR_SPIN_MAX_NS),
                         __ATOMIC_RELAXED);
        busy_ns(rng() % 4000);
        thread_pool_submit_aio(pool, job_func, &j, job_cb, &j);
        ASSERT_TRUE(complete(j)) << "round " << i;
        ASSERT_EQ(j.result, i);
        ASSERT_EQ(j.runs, 1);
    }
    EXPECT_TRUE(pool->head.empty());
}

/* A worker that stops spinning before the context collected its result
 * leaves the mailbox to the context, which completes the request and
 * closes the mailbox; the pool goes on working. */
TEST_F(MailboxTest, ResultOfAWorkerThatStoppedSpinningIsCollected)
{
    Job j;
    j.ret = 42;
    BlockAIOCB *acb = nullptr;
    for (int attempt = 0; attempt < 1000 && !acb; attempt++) {
        warm();
        if (!wait_open_mailbox(pool, std::chrono::milliseconds(1))) {
            continue;
        }
        /* The next spin is short: the worker leaves soon after the run. */
        __atomic_store_n(&pool->spin.budget_ns, (int64_t)YVOR_SPIN_MIN_NS, __ATOMIC_RELAXED);
        BlockAIOCB *a = thread_pool_submit_aio(pool, job_func, &j, job_cb, &j);
        if (in_mailbox(pool, a)) {
            acb = a;
        } else {
            ASSERT_TRUE(complete(j));
            j.completions = 0;
            j.runs = 0;
        }
    }
    if (!acb) {
        GTEST_SKIP() << "no worker was seen spinning on an open mailbox";
    }
    /* Nobody polls: the worker finishes, spins out and leaves. */
    int slot = pool->slot_elem[0] ? 0 : 1;
    auto end = Clock::now() + WAIT_LIMIT;
    while (mail(pool, slot) != THREAD_POOL_SLOT_ORPHAN) {
        ASSERT_LT(Clock::now(), end) << "mail " << mail(pool, slot);
        g_usleep(100);
    }
    EXPECT_EQ(j.completions, 0);
    EXPECT_TRUE(thread_pool_completion_pending(pool));

    ASSERT_TRUE(complete(j));
    EXPECT_EQ(j.result, 42);
    EXPECT_EQ(j.runs, 1);
    EXPECT_EQ(mail(pool, slot), (uintptr_t)THREAD_POOL_SLOT_CLOSED);
    EXPECT_FALSE(thread_pool_completion_pending(pool));

    Job again;
    again.ret = 7;
    thread_pool_submit_aio(pool, job_func, &again, job_cb, &again);
    ASSERT_TRUE(complete(again));
    EXPECT_EQ(again.result, 7);
}

/* A worker running a request from its mailbox is not idle: a request
 * submitted meanwhile gets a thread of its own instead of waiting behind
 * the first (which here waits for the test). */
TEST_F(MailboxTest, RequestRunningFromAMailboxDoesNotHoldUpTheNext)
{
    YvorSemaphore gate;
    yvor_sem_init(&gate, 0);
    for (int round = 0; round < 20; round++) {
        warm();
        Job slow, next;
        slow.gate = &gate;
        next.ret = round;
        thread_pool_submit_aio(pool, job_func, &slow, job_cb, &slow);
        auto end = Clock::now() + WAIT_LIMIT;
        while (slow.runs.load() == 0) {
            ASSERT_LT(Clock::now(), end);
            aio_poll(ctx, false);
        }
        thread_pool_submit_aio(pool, job_func, &next, job_cb, &next);
        ASSERT_TRUE(complete(next)) << "round " << round;
        EXPECT_EQ(next.result, round);
        EXPECT_EQ(slow.completions, 0);
        yvor_sem_post(&gate);
        ASSERT_TRUE(complete(slow));
    }
    yvor_sem_destroy(&gate);
}

/* The glib steps of a context see results left in a mailbox while no
 * prepare was in progress (the worker then schedules nothing). */
TEST(MailboxGlibTest, GlibIterationCompletesMailboxRequests)
{
    testsupport::main_context();
    AioContext *c = aio_context_new(&error_abort);
    GMainContext *gctx = g_main_context_new();
    GSource *src = aio_get_g_source(c);
    g_source_attach(src, gctx);
    ThreadPool *p = aio_get_thread_pool(c);
    constexpr int REQUESTS = 3000;
    auto end = Clock::now() + WAIT_LIMIT;
    for (int i = 0; i < REQUESTS; i++) {
        Job j;
        j.ret = i;
        thread_pool_submit_aio(p, job_func, &j, job_cb, &j);
        while (j.completions == 0) {
            ASSERT_LT(Clock::now(), end) << "request " << i;
            g_main_context_iteration(gctx, TRUE);
        }
        ASSERT_EQ(j.result, i);
    }
    g_source_destroy(src);
    g_source_unref(src);
    g_main_context_unref(gctx);
    aio_context_unref(c);
}

/* A context freed right after its last completion, while its worker spins
 * on the mailbox it just answered from: the free stops it at once, and
 * nothing touches the freed pool (the sanitizers would see it). */
TEST(MailboxContextTest, ContextFreedWhileItsWorkerSpinsOnAMailbox)
{
    testsupport::main_context();
    constexpr int ROUNDS = 200;
    for (int i = 0; i < ROUNDS; i++) {
        AioContext *c = aio_context_new(&error_abort);
        ThreadPool *p = aio_get_thread_pool(c);
        auto end = Clock::now() + WAIT_LIMIT;
        for (int n = 0; n < 3; n++) {
            Job j;
            thread_pool_submit_aio(p, job_func, &j, job_cb, &j);
            while (j.completions == 0) {
                ASSERT_LT(Clock::now(), end) << "round " << i;
                aio_poll(c, true);
            }
        }
        if (i % 2) {
            wait_open_mailbox(p, std::chrono::microseconds(500));
        }
        aio_context_unref(c);
    }
}

} // namespace
