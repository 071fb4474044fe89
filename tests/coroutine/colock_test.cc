/*
 * Coroutine queues, mutex, reader/writer lock and sleep, in the main
 * context.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "block/aio.h"
#include "common/support.h"
#include "yvor/coroutine_int.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"

namespace {

using testsupport::main_context;

/* A coroutine running a test lambda. */
struct Task {
    std::function<void()> body;
    Coroutine *co = nullptr;
    bool done = false;
};

void coroutine_fn task_entry(void *opaque)
{
    Task *t = static_cast<Task *>(opaque);
    t->body();
    t->done = true;
}

/* Creates the task's coroutine and enters it in the main context. */
void start(Task &t)
{
    main_context();
    t.co = yvor_coroutine_create(task_entry, &t);
    yvor_coroutine_enter(t.co);
}

void resume(Task &t)
{
    yvor_coroutine_enter(t.co);
}

/* ---- queues ---- */

TEST(CoQueue, RestartAllWakesInOrderAfterTheWakerYields)
{
    CoQueue q;
    yvor_co_queue_init(&q);
    std::string log;
    Task w[3];
    for (int i = 0; i < 3; i++) {
        w[i].body = [&, i] {
            yvor_co_queue_wait(&q);
            log += char('1' + i);
        };
        start(w[i]);
    }
    EXPECT_EQ(log, "");
    EXPECT_FALSE(yvor_co_queue_empty(&q));

    Task waker;
    waker.body = [&] {
        yvor_co_queue_restart_all(&q);
        log += "w";
        yvor_coroutine_yield();
        log += "W";
    };
    start(waker);
    /* The woken run when the waker yields, in their order of waiting. */
    EXPECT_EQ(log, "w123");
    EXPECT_TRUE(yvor_co_queue_empty(&q));
    resume(waker);
    EXPECT_EQ(log, "w123W");
    for (auto &t : w) {
        EXPECT_TRUE(t.done);
    }
}

TEST(CoQueue, NextAndEnterNext)
{
    CoQueue q;
    yvor_co_queue_init(&q);
    std::string log;
    YvorMutex m;
    yvor_mutex_init(&m);
    Task w[3];
    for (int i = 0; i < 3; i++) {
        w[i].body = [&, i] {
            yvor_mutex_lock(&m);
            yvor_co_queue_wait(&q, &m); /* releases m while waiting */
            log += char('a' + i);
            yvor_mutex_unlock(&m);
        };
        start(w[i]);
    }

    Task one;
    one.body = [&] { EXPECT_TRUE(yvor_co_queue_next(&q)); };
    start(one);
    EXPECT_EQ(log, "a");

    /* Outside a coroutine the waiter runs at once; the caller's lock is
     * released around it. */
    yvor_mutex_lock(&m);
    EXPECT_TRUE(yvor_co_enter_next(&q, &m));
    EXPECT_EQ(log, "ab");
    yvor_mutex_unlock(&m);
    EXPECT_TRUE(yvor_co_enter_next(&q));
    EXPECT_EQ(log, "abc");
    EXPECT_FALSE(yvor_co_enter_next(&q));
    yvor_mutex_destroy(&m);
}

/* ---- mutex ---- */

TEST(CoMutex, HandsOffToTheWaiterInArrivalOrder)
{
    CoMutex m;
    yvor_co_mutex_init(&m);
    std::string log;

    Task holder;
    holder.body = [&] {
        yvor_co_mutex_lock(&m);
        log += "H";
        yvor_coroutine_yield();
        yvor_co_mutex_unlock(&m);
        log += "h";
    };
    start(holder);
    EXPECT_EQ(m.locked, 1u);

    Task w[3];
    for (int i = 0; i < 3; i++) {
        w[i].body = [&, i] {
            yvor_co_mutex_lock(&m);
            log += char('1' + i);
            EXPECT_EQ(m.holder, yvor_coroutine_self());
            yvor_coroutine_yield();
            yvor_co_mutex_unlock(&m);
        };
        start(w[i]);
    }
    EXPECT_EQ(m.locked, 4u);
    EXPECT_EQ(log, "H");

    /* The holder unlocks; the first waiter runs after the holder ends. */
    resume(holder);
    EXPECT_EQ(log, "Hh1");
    EXPECT_EQ(m.locked, 3u);

    /* A newcomer queues behind those already waiting. */
    Task late;
    late.body = [&] {
        yvor_co_mutex_lock(&m);
        log += "L";
        yvor_co_mutex_unlock(&m);
    };
    start(late);
    EXPECT_EQ(m.locked, 4u);

    resume(w[0]);
    EXPECT_EQ(log, "Hh12");
    resume(w[1]);
    EXPECT_EQ(log, "Hh123");
    resume(w[2]);
    EXPECT_EQ(log, "Hh123L");
    EXPECT_EQ(m.locked, 0u);
    EXPECT_TRUE(late.done);
}

/*
 * The hand-off: an unlocker that finds no record to pop although a locker
 * has counted itself passes on the duty of waking; the next locker to push
 * its record takes it, and no waiter is left asleep while the lock is free.
 * A locker that is counted but has not pushed yet is played by hand.
 */
TEST(CoMutex, HandOffToALockerThatPushedLate)
{
    CoMutex m;
    yvor_co_mutex_init(&m);
    std::string log;

    Task holder;
    holder.body = [&] {
        yvor_co_mutex_lock(&m);
        __atomic_fetch_add(&m.locked, 1, __ATOMIC_SEQ_CST); /* the late locker counts */
        yvor_co_mutex_unlock(&m);
        log += "h";
    };
    start(holder);
    EXPECT_NE(m.handoff, 0u);
    EXPECT_EQ(m.locked, 1u);

    /* A second locker pushes its record first and, seeing the hand-off,
     * takes the lock without sleeping. */
    Task second;
    second.body = [&] {
        yvor_co_mutex_lock(&m);
        log += "2";
        yvor_coroutine_yield();
        yvor_co_mutex_unlock(&m);
    };
    start(second);
    EXPECT_EQ(log, "h2");
    EXPECT_EQ(m.handoff, 0u);
    EXPECT_EQ(m.locked, 2u);

    /* The late locker now pushes its record and sleeps as the slow path
     * does; the unlock of `second` must wake it. */
    CoWaitRecord late_w;
    Task late;
    late.body = [&] {
        late_w.co = yvor_coroutine_self();
        CoWaitRecord *head = __atomic_load_n(&m.from_push, __ATOMIC_SEQ_CST);
        late_w.next = head;
        __atomic_store_n(&m.from_push, &late_w, __ATOMIC_SEQ_CST);
        yvor_coroutine_yield();
        m.holder = yvor_coroutine_self();
        yvor_coroutine_self()->locks_held++;
        log += "L";
        yvor_co_mutex_unlock(&m);
    };
    start(late);
    resume(second);
    EXPECT_EQ(log, "h2L");
    EXPECT_EQ(m.locked, 0u);
}

/* ---- reader/writer lock ---- */

TEST(CoRwlock, WaitingWriterBlocksNewReadersAndGoesFirst)
{
    CoRwlock l;
    yvor_co_rwlock_init(&l);
    std::string log;

    Task r1, w, r2;
    r1.body = [&] {
        yvor_co_rwlock_rdlock(&l);
        log += "r";
        yvor_coroutine_yield();
        yvor_co_rwlock_unlock(&l);
        log += "R";
    };
    w.body = [&] {
        yvor_co_rwlock_wrlock(&l);
        log += "w";
        yvor_coroutine_yield();
        yvor_co_rwlock_unlock(&l);
        log += "W";
    };
    r2.body = [&] {
        yvor_co_rwlock_rdlock(&l);
        log += "s";
        yvor_co_rwlock_unlock(&l);
    };
    start(r1);
    start(w);
    start(r2);
    EXPECT_EQ(log, "r");
    EXPECT_EQ(l.pending_writer, 1);

    resume(r1); /* the last reader leaves: the writer gets in */
    EXPECT_EQ(log, "rRw");
    EXPECT_FALSE(r2.done);
    resume(w); /* the writer leaves: the blocked reader runs */
    EXPECT_EQ(log, "rRwWs");
    EXPECT_TRUE(r2.done);
    EXPECT_EQ(l.reader, 0);
    EXPECT_EQ(l.mutex.locked, 0u);
}

TEST(CoRwlock, UpgradeAndDowngrade)
{
    CoRwlock l;
    yvor_co_rwlock_init(&l);
    std::string log;

    /* The only reader upgrades at once, then downgrades again. */
    Task solo;
    solo.body = [&] {
        yvor_co_rwlock_rdlock(&l);
        yvor_co_rwlock_upgrade(&l);
        log += "U";
        EXPECT_EQ(l.reader, 0);
        EXPECT_EQ(yvor_coroutine_self()->locks_held, 1u);
        yvor_co_rwlock_downgrade(&l);
        EXPECT_EQ(l.reader, 1);
        EXPECT_EQ(yvor_coroutine_self()->locks_held, 1u);
        yvor_co_rwlock_unlock(&l);
    };
    start(solo);
    EXPECT_EQ(log, "U");
    EXPECT_TRUE(solo.done);

    /* With a second reader the upgrade waits until that one leaves. */
    Task other, up;
    other.body = [&] {
        yvor_co_rwlock_rdlock(&l);
        yvor_coroutine_yield();
        log += "o";
        yvor_co_rwlock_unlock(&l);
    };
    up.body = [&] {
        yvor_co_rwlock_rdlock(&l);
        yvor_co_rwlock_upgrade(&l);
        log += "u";
        yvor_co_rwlock_unlock(&l);
    };
    start(other);
    start(up);
    EXPECT_EQ(log, "U");
    resume(other);
    EXPECT_EQ(log, "Uou");
    EXPECT_TRUE(up.done);
    EXPECT_EQ(l.reader, 0);
    EXPECT_EQ(l.pending_writer, 0);
    EXPECT_EQ(l.mutex.locked, 0u);
}

TEST(CoRwlockDeathTest, MisuseStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CoRwlock l;
            yvor_co_rwlock_init(&l);
            Task t;
            t.body = [&] { yvor_co_rwlock_upgrade(&l); };
            start(t);
        },
        "reader > 0");
    EXPECT_DEATH(
        {
            CoMutex m;
            yvor_co_mutex_init(&m);
            Task t;
            t.body = [&] { yvor_co_mutex_unlock(&m); };
            start(t);
        },
        "locked");
}

/* ---- sleep ---- */

TEST(CoSleep, ZeroReturnsAfterOnePoll)
{
    AioContext *ctx = main_context();
    Task t;
    t.body = [&] { yvor_co_sleep_ns(YVOR_CLOCK_REALTIME, 0); };
    start(t);
    EXPECT_FALSE(t.done);
    aio_poll(ctx, false);
    EXPECT_TRUE(t.done);
}

TEST(CoSleep, WaitsForItsClock)
{
    AioContext *ctx = main_context();
    int64_t begin = yvor_clock_get_ns(YVOR_CLOCK_REALTIME);
    int64_t woke = 0;
    Task t;
    t.body = [&] {
        yvor_co_sleep_ns(YVOR_CLOCK_REALTIME, 20 * 1000 * 1000);
        woke = yvor_clock_get_ns(YVOR_CLOCK_REALTIME);
    };
    start(t);
    for (int i = 0; i < 1000 && !t.done; i++) {
        aio_poll(ctx, true);
    }
    ASSERT_TRUE(t.done);
    EXPECT_GE(woke - begin, 20 * 1000 * 1000);
}

TEST(CoSleepDeathTest, EnteringASleeperStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Task t;
            t.body = [&] { yvor_co_sleep_ns(YVOR_CLOCK_REALTIME, 1000000000); };
            start(t);
            resume(t);
        },
        "^yvor_aio_coroutine_enter: Co-routine was already scheduled in 'yvor_co_sleep_ns'\n");
    EXPECT_DEATH(
        {
            Task t;
            t.body = [&] {
                yvor_coroutine_self()->scheduled = "aio_co_schedule";
                yvor_co_sleep_ns(YVOR_CLOCK_REALTIME, 0);
            };
            start(t);
        },
        "^yvor_co_sleep_ns: Co-routine was already scheduled in 'aio_co_schedule'\n");
}

} // namespace

namespace {

/* Many coroutines take one mutex, sleep while holding it and give it up,
 * driven by the event loop: one holder at a time, nobody left behind. */
TEST(CoMutex, ManySleepersStress)
{
    AioContext *ctx = main_context();
    CoMutex m;
    yvor_co_mutex_init(&m);
    const int n = 200, rounds = 10;
    int inside = 0, max_inside = 0, finished = 0;
    std::vector<Task> tasks(n);
    for (auto &t : tasks) {
        t.body = [&] {
            for (int r = 0; r < rounds; r++) {
                yvor_co_mutex_lock(&m);
                max_inside = std::max(max_inside, ++inside);
                yvor_co_sleep_ns(YVOR_CLOCK_REALTIME, 0);
                inside--;
                yvor_co_mutex_unlock(&m);
                yvor_co_sleep_ns(YVOR_CLOCK_REALTIME, 0);
            }
            finished++;
        };
        start(t);
    }
    for (int i = 0; i < 100000 && finished < n; i++) {
        aio_poll(ctx, true);
    }
    EXPECT_EQ(finished, n);
    EXPECT_EQ(max_inside, 1);
    EXPECT_EQ(m.locked, 0u);
}

} // namespace
