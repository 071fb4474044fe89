/*
 * Coroutines without an event loop: entering with a null context, yielding,
 * the depth-first wake-up order, the pools, the per-thread clean-up and the
 * aborts.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "win32/windows.h"
#include "yvor/coroutine_int.h"

namespace {

/* Coroutines that append their name to a log, yielding `yields` times. */
struct Step {
    std::string *log;
    const char *name;
    int yields;
};

void coroutine_fn log_entry(void *opaque)
{
    Step *s = static_cast<Step *>(opaque);
    for (int i = 0; i < s->yields; i++) {
        *s->log += s->name;
        yvor_coroutine_yield();
    }
    *s->log += s->name;
    *s->log += "$";
}

void coroutine_fn noop_entry(void *) {}

TEST(Coroutine, EndsWithoutYieldingAndIsPooled)
{
    yvor_coroutine_pool_drain();
    std::string log;
    Step s{&log, "a", 0};
    Coroutine *co = yvor_coroutine_create(log_entry, &s);
    yvor_aio_coroutine_enter(nullptr, co);
    EXPECT_EQ(log, "a$");

    CoroutinePoolStats st;
    yvor_coroutine_pool_stats(&st);
    EXPECT_EQ(st.release_pool_size, 1u);
    yvor_coroutine_pool_drain();
}

TEST(Coroutine, YieldReturnsToTheEnteringCode)
{
    std::string log;
    Step s{&log, "a", 2};
    Coroutine *co = yvor_coroutine_create(log_entry, &s);
    yvor_aio_coroutine_enter(nullptr, co);
    EXPECT_EQ(log, "a");
    EXPECT_FALSE(yvor_coroutine_entered(co));
    yvor_aio_coroutine_enter(nullptr, co);
    EXPECT_EQ(log, "aa");
    yvor_aio_coroutine_enter(nullptr, co);
    EXPECT_EQ(log, "aaa$");
}

/* Parent wakes b and c; b wakes d. Order: parent yields, then b, d (queued
 * by b, so before c), then c. */
struct Family {
    std::string log;
    Coroutine *b, *c, *d;
};

Family *family;

void coroutine_fn fam_d(void *) { family->log += "d"; }
void coroutine_fn fam_c(void *) { family->log += "c"; }

void coroutine_fn fam_b(void *)
{
    family->log += "b";
    Coroutine *self = yvor_coroutine_self();
    coroutine_queue_push_tail(&self->co_queue_wakeup, family->d);
}

void coroutine_fn fam_parent(void *)
{
    Coroutine *self = yvor_coroutine_self();
    coroutine_queue_push_tail(&self->co_queue_wakeup, family->b);
    coroutine_queue_push_tail(&self->co_queue_wakeup, family->c);
    family->log += "p";
    yvor_coroutine_yield();
    family->log += "P";
}

TEST(Coroutine, WakeUpsRunDepthFirstBeforeEnterReturns)
{
    Family f;
    family = &f;
    f.b = yvor_coroutine_create(fam_b, nullptr);
    f.c = yvor_coroutine_create(fam_c, nullptr);
    f.d = yvor_coroutine_create(fam_d, nullptr);
    Coroutine *p = yvor_coroutine_create(fam_parent, nullptr);
    yvor_aio_coroutine_enter(nullptr, p);
    EXPECT_EQ(f.log, "pbdc");
    yvor_aio_coroutine_enter(nullptr, p);
    EXPECT_EQ(f.log, "pbdcP");
    family = nullptr;
}

void coroutine_fn record_in_coroutine(void *opaque)
{
    bool *in = static_cast<bool *>(opaque);
    in[0] = yvor_in_coroutine();
    in[1] = yvor_coroutine_entered(yvor_coroutine_self());
}

TEST(Coroutine, InCoroutine)
{
    bool fresh = true;
    std::thread([&] { fresh = yvor_in_coroutine(); }).join();
    EXPECT_FALSE(fresh);
    EXPECT_FALSE(yvor_in_coroutine());

    bool in[2] = {false, false};
    yvor_aio_coroutine_enter(nullptr, yvor_coroutine_create(record_in_coroutine, in));
    EXPECT_TRUE(in[0]);
    EXPECT_TRUE(in[1]);
    EXPECT_FALSE(yvor_in_coroutine());
}

/* 200 coroutines end with empty pools: 128 go to the release pool, 64 to
 * the thread's pool, 8 are deleted. */
struct Batch {
    std::vector<Coroutine *> cos;
    size_t next;
};

void coroutine_fn wait_once(void *) { yvor_coroutine_yield(); }

TEST(Coroutine, PoolLimits)
{
    std::thread([] {
        yvor_coroutine_pool_drain();
        CoroutinePoolStats before, after;
        yvor_coroutine_pool_stats(&before);
        std::vector<Coroutine *> cos;
        for (int i = 0; i < 200; i++) {
            Coroutine *co = yvor_coroutine_create(wait_once, nullptr);
            yvor_aio_coroutine_enter(nullptr, co);
            cos.push_back(co);
        }
        for (Coroutine *co : cos) {
            yvor_aio_coroutine_enter(nullptr, co);
        }
        yvor_coroutine_pool_stats(&after);
        EXPECT_EQ(after.created - before.created, 200u);
        EXPECT_EQ(after.release_pool_size, 128u);
        EXPECT_EQ(after.alloc_pool_size, 64u);
        EXPECT_EQ(after.deleted - before.deleted, 8u);

        /* The next creations come from the thread's own pool, then from the
         * whole release pool: no new fiber. */
        for (int i = 0; i < 100; i++) {
            yvor_aio_coroutine_enter(nullptr, yvor_coroutine_create(noop_entry, nullptr));
        }
        CoroutinePoolStats reuse;
        yvor_coroutine_pool_stats(&reuse);
        EXPECT_EQ(reuse.created, after.created);
        yvor_coroutine_pool_drain();
    }).join();
}

/* A host thread's pool and leader are freed when the thread ends, and its
 * clean-up leaves no trace behind on any exit list (the sanitizer build
 * checks the process exit for stale notifiers and leaks). */
TEST(Coroutine, HostThreadPoolFreedWhenThreadEnds)
{
    for (int round = 0; round < 3; round++) {
        CoroutinePoolStats before;
        yvor_coroutine_pool_stats(&before);
        unsigned left = 0;
        std::thread([&left] {
            std::vector<Coroutine *> cos;
            /* Enough finished coroutines that both pools fill. */
            for (int i = 0; i < 220; i++) {
                Coroutine *co = yvor_coroutine_create(wait_once, nullptr);
                yvor_aio_coroutine_enter(nullptr, co);
                cos.push_back(co);
            }
            for (Coroutine *co : cos) {
                yvor_aio_coroutine_enter(nullptr, co);
            }
            CoroutinePoolStats st;
            yvor_coroutine_pool_stats(&st);
            left = st.alloc_pool_size;
        }).join();
        EXPECT_GT(left, 0u);
        CoroutinePoolStats after;
        yvor_coroutine_pool_stats(&after);
        uint64_t made = after.created - before.created;
        uint64_t gone = after.deleted - before.deleted;
        /* Everything the thread made is either deleted or in the release
         * pool (which the next round reuses). */
        EXPECT_EQ(made - gone, (uint64_t)after.release_pool_size - before.release_pool_size);
    }
    yvor_coroutine_pool_drain();
}

/* A coroutine that yields on one host thread and is entered again on
 * another runs on: its thread-local view follows the thread. */
struct Migrant {
    DWORD first, second;
    bool in_second;
};

void coroutine_fn migrate_entry(void *opaque)
{
    Migrant *m = static_cast<Migrant *>(opaque);
    m->first = GetCurrentThreadId();
    yvor_coroutine_yield();
    m->second = GetCurrentThreadId();
    m->in_second = yvor_in_coroutine();
}

TEST(Coroutine, ResumesOnAnotherThread)
{
    Migrant m{};
    Coroutine *co = nullptr;
    std::atomic<int> stage{0};
    /* Both threads live throughout, so their ids differ. */
    std::thread a([&] {
        co = yvor_coroutine_create(migrate_entry, &m);
        yvor_aio_coroutine_enter(nullptr, co);
        stage = 1;
        while (stage != 2) {
            std::this_thread::yield();
        }
    });
    std::thread b([&] {
        while (stage != 1) {
            std::this_thread::yield();
        }
        yvor_aio_coroutine_enter(nullptr, co);
        stage = 2;
    });
    a.join();
    b.join();
    EXPECT_NE(m.first, m.second);
    EXPECT_TRUE(m.in_second);
}

/* ---- aborts ---- */

void coroutine_fn reenter_self(void *) { yvor_aio_coroutine_enter(nullptr, yvor_coroutine_self()); }

TEST(CoroutineDeathTest, Aborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(yvor_aio_coroutine_enter(nullptr, yvor_coroutine_create(reenter_self, nullptr)),
                 "^Co-routine re-entered recursively\n");
    EXPECT_DEATH(yvor_coroutine_yield(), "^Co-routine is yielding to no one\n");
    EXPECT_DEATH(
        {
            Coroutine *co = yvor_coroutine_create(noop_entry, nullptr);
            co->scheduled = "aio_co_schedule";
            yvor_aio_coroutine_enter(nullptr, co);
        },
        "^yvor_aio_coroutine_enter: Co-routine was already scheduled in 'aio_co_schedule'\n");
}

void coroutine_fn end_with_lock(void *) { yvor_coroutine_self()->locks_held++; }

TEST(CoroutineDeathTest, EndingWithALockHeldStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(yvor_aio_coroutine_enter(nullptr, yvor_coroutine_create(end_with_lock, nullptr)),
                 "locks_held == 0");
}

#if !defined(YVOR_SANITIZE_ADDRESS) && !defined(YVOR_SANITIZE_THREAD)
/* Leaves the process about 16 MiB of address space, then makes fibers. */
void create_fibers_until_out_of_memory()
{
    unsigned long pages = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f || fscanf(f, "%lu", &pages) != 1) {
        abort();
    }
    fclose(f);
    rlim_t limit = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + 16 * 1024 * 1024;
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    for (int i = 0; i < 1000; i++) {
        yvor_coroutine_create(noop_entry, nullptr);
    }
}

/* A fiber that cannot be made stops the process with the reason, instead
 * of leaving a coroutine without a fiber behind. (A sanitizer's shadow
 * memory does not fit under an address-space limit: not in those builds.) */
TEST(CoroutineDeathTest, FiberCreationFailureStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(create_fibers_until_out_of_memory(), "yvor: CreateFiber: Not enough memory");
}
#endif

} // namespace
