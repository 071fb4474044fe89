/*
 * Exercises the thread primitives: lock counter, event, mutexes, condition, semaphore, threads and
 * their exit notifiers. Single-threaded checks force a state and compare the next one, while the
 * concurrent tests put real threads against each other and rely on joins and atomics to make their
 * results readable. Two helpers probe a mutex from outside, by trying it from a fresh thread or by
 * holding it while an operation runs. The death tests at the end cover failures that must stop the
 * process.
 */
#include "yvor/osdep.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "win32/windows.h"
#include "yvor/thread.h"

namespace {

/* Whether another thread could take the mutex right now. */
bool mutex_is_held(YvorMutex *m)
{
    // The probe runs in its own thread, so the answer also holds when the caller is the owner. The
    // join orders the write before the read, which is why a plain bool is enough.
    bool held = false;
    std::thread([&] {
        held = yvor_mutex_trylock(m) == -EBUSY;
        if (!held) {
            // The probe got the mutex, so it must give it back from the same thread, or it would
            // leave it locked.
            yvor_mutex_unlock(m);
        }
    }).join();
    return held;
}

/*
 * Runs `op` while another thread holds `m`, and tells whether it finished
 * without waiting for the mutex: the holder lets go when op is done, or
 * after a few seconds so that a faulty op cannot hang the test.
 */
template <typename F> bool runs_without_mutex(YvorMutex *m, F op)
{
    std::atomic<bool> locked{false}, done{false}, released_early{false};
    std::thread holder([&] {
        yvor_mutex_lock(m);
        locked = true;
        // 3000 sleeps of a millisecond, so at least about 3 seconds. An op that needs the mutex
        // stays blocked for that time, done is still false at the end, and the function returns
        // false.
        for (int i = 0; i < 3000 && !done; i++) {
            usleep(1000);
        }
        released_early = !done;
        yvor_mutex_unlock(m);
    });
    // op may only start once the holder really has the mutex, otherwise it could finish without
    // meeting any contention.
    while (!locked) {
        std::this_thread::yield();
    }
    op();
    done = true;
    holder.join();
    return !released_early;
}

/* ---- lock counter ---- */

enum LockCntOp { INC, DEC, DEC_AND_LOCK, DEC_IF_LOCK, INC_AND_UNLOCK };

// One operation on a fresh counter: the count it starts from and what must be true after it.
struct LockCntCase {
    const char *what;
    LockCntOp op;
    // Reached by that many plain increments before the operation.
    unsigned before;
    bool result;      /* for the two that return one */
    unsigned after;
    bool held_after;  /* the caller holds the mutex afterwards */
    bool lock_free;   /* must not touch the mutex */
};

// The two conditional decrements differ when the caller is not the last: from 2, dec_and_lock goes
// to 1, while dec_if_lock leaves 2 and returns false. From 1 both go to 0, return true and leave
// the caller holding the mutex.
const LockCntCase kLockCntCases[] = {
    {"first walker of an unheld list", INC, 0, false, 1, false, true},
    {"further walkers count themselves in", INC, 2, false, 3, false, true},
    {"a walker leaves", DEC, 2, false, 1, false, true},
    {"dec_and_lock, not the last", DEC_AND_LOCK, 3, false, 2, false, true},
    {"dec_and_lock, two left", DEC_AND_LOCK, 2, false, 1, false, true},
    {"dec_and_lock, the last one", DEC_AND_LOCK, 1, true, 0, true, false},
    {"dec_if_lock, not the last", DEC_IF_LOCK, 2, false, 2, false, true},
    {"dec_if_lock, the last one", DEC_IF_LOCK, 1, true, 0, true, false},
    {"inc_and_unlock", INC_AND_UNLOCK, 0, false, 1, false, false},
};

TEST(LockCnt, Transitions)
{
    for (const LockCntCase &c : kLockCntCases) {
        SCOPED_TRACE(c.what);
        YvorLockCnt lc;
        yvor_lockcnt_init(&lc);
        for (unsigned i = 0; i < c.before; i++) {
            yvor_lockcnt_inc(&lc);
        }
        // inc_and_unlock releases a mutex that the caller already holds, so it is taken here. For
        // the same reason that case cannot run under the other thread's lock.
        if (c.op == INC_AND_UNLOCK) {
            yvor_lockcnt_lock(&lc);
        }
        // Stays false for the operations that return nothing, which is what their table rows
        // expect.
        bool result = false;
        auto op = [&] {
            switch (c.op) {
            case INC: yvor_lockcnt_inc(&lc); break;
            case DEC: yvor_lockcnt_dec(&lc); break;
            case DEC_AND_LOCK: result = yvor_lockcnt_dec_and_lock(&lc); break;
            case DEC_IF_LOCK: result = yvor_lockcnt_dec_if_lock(&lc); break;
            case INC_AND_UNLOCK: yvor_lockcnt_inc_and_unlock(&lc); break;
            }
        };
        // The holder thread owns the mutex only during op. The other cases run directly, since
        // they take or release it themselves.
        if (c.lock_free) {
            EXPECT_TRUE(runs_without_mutex(&lc.mutex, op));
        } else {
            op();
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(yvor_lockcnt_count(&lc), c.after);
        EXPECT_EQ(mutex_is_held(&lc.mutex), c.held_after);
        if (c.held_after) {
            // dec_and_lock and dec_if_lock handed the mutex to this thread; release it before the
            // counter is destroyed.
            yvor_lockcnt_unlock(&lc);
        }
        yvor_lockcnt_destroy(&lc);
    }
}

// Going from 0 to 1 needs the mutex, so an increment made while someone holds it has to wait. This
// is what lets a holder who sees a count of 0 rely on it staying 0.
TEST(LockCnt, FirstWalkerWaitsForTheHolder)
{
    YvorLockCnt lc;
    yvor_lockcnt_init(&lc);
    yvor_lockcnt_lock(&lc);
    std::atomic<bool> entered{false};
    std::thread walker([&] {
        yvor_lockcnt_inc(&lc);
        entered = true;
    });
    // Gives the walker time to reach the increment. If it is slower than this, the checks below
    // still pass, so the delay cannot cause a false failure.
    usleep(20000);
    EXPECT_FALSE(entered);
    // The waiting walker has not been counted yet.
    EXPECT_EQ(yvor_lockcnt_count(&lc), 0u);
    yvor_lockcnt_unlock(&lc);
    walker.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(yvor_lockcnt_count(&lc), 1u);
    yvor_lockcnt_destroy(&lc);
}

/*
 * Walkers read the head of a "list" without a lock while a deleter keeps
 * replacing it. A replaced node is freed at once only when no walker is
 * inside; otherwise the last walker to leave frees it. A node freed under a
 * walker shows as a dead magic value (or, with the sanitizer, as a
 * use-after-free).
 */
struct Node {
    uint32_t magic;
    // Links replaced nodes that could not be freed at once; unused while the node is the head.
    Node *next_garbage;
};
constexpr uint32_t kLive = 0x11fe, kDead = 0xdead;

// Four walkers make 20000 passes each against 5000 replacements by the main thread. The count
// tells whether a walker may still hold an old node, and the mutex keeps a count of 0 from
// changing while nodes are freed.
TEST(LockCnt, WalkersNeverSeeAFreedNode)
{
    YvorLockCnt lc;
    yvor_lockcnt_init(&lc);
    Node *head = g_new0(Node, 1);
    head->magic = kLive;
    Node *garbage = nullptr; /* guarded by lc.mutex */
    std::atomic<int> bad{0};

    auto free_node = [](Node *n) {
        // Marked before the free, so that a walker still holding the node has a chance to see the
        // dead value.
        n->magic = kDead;
        g_free(n);
    };
    auto walker = [&] {
        for (int i = 0; i < 20000; i++) {
            // Must come before the head is read. A walker that read first could have its node
            // freed before it was counted.
            yvor_lockcnt_inc(&lc);
            Node *n = std::atomic_ref<Node *>(head).load();
            if (std::atomic_ref<uint32_t>(n->magic).load() != kLive) {
                bad++;
            }
            // True only for the walker that brings the count to 0, and it then holds the mutex.
            // The nodes on the garbage list have already left head, so no later walker can find
            // them, and they can be freed.
            if (yvor_lockcnt_dec_and_lock(&lc)) {
                while (garbage) {
                    Node *g = garbage;
                    garbage = g->next_garbage;
                    free_node(g);
                }
                yvor_lockcnt_unlock(&lc);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back(walker);
    }
    for (int i = 0; i < 5000; i++) {
        Node *n = g_new0(Node, 1);
        n->magic = kLive;
        // Unlink first, then look at the count. After the exchange no new walker can reach old, so
        // a count of 0 under the mutex proves that nobody has it. Checking first would let a
        // walker pick it up in between.
        Node *old = std::atomic_ref<Node *>(head).exchange(n);
        yvor_lockcnt_lock(&lc);
        if (yvor_lockcnt_count(&lc) == 0) {
            free_node(old);
        } else {
            // A walker is inside and may hold old, so it is queued for the last one to leave.
            old->next_garbage = garbage;
            garbage = old;
        }
        yvor_lockcnt_unlock(&lc);
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(yvor_lockcnt_count(&lc), 0u);
    // The walkers are joined, so the list needs no lock here.
    while (garbage) {
        Node *g = garbage;
        garbage = g->next_garbage;
        free_node(g);
    }
    free_node(head);
    yvor_lockcnt_destroy(&lc);
}

/* ---- event ---- */

bool platform_event_signalled(YvorEvent *ev)
{
    // A timeout of 0 polls the state without blocking.
    return WaitForSingleObject(ev->event, 0) == WAIT_OBJECT_0;
}

TEST(Event, SetTouchesThePlatformEventOnlyForAWaiter)
{
    struct {
        const char *what;
        int32_t before;
        bool signalled_after;
    } cases[] = {
        {"already set", EVENT_STATE_SET, false},
        {"free: only the word changes", EVENT_STATE_FREE, false},
        {"busy: the waiter is woken", EVENT_STATE_BUSY, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        YvorEvent ev;
        yvor_event_init(&ev, false);
        ResetEvent(ev.event); /* so that a signal would show */
        // Forces the state directly, so the busy case needs no real waiter.
        ev.value = c.before;
        yvor_event_set(&ev);
        EXPECT_EQ(ev.value, EVENT_STATE_SET);
        EXPECT_EQ(platform_event_signalled(&ev), c.signalled_after);
        yvor_event_destroy(&ev);
    }
}

// Reset turns SET into FREE but leaves BUSY alone. Overwriting BUSY would lose a waiter's
// announcement, and the next set would not wake it.
TEST(Event, ResetOnlyLeavesSet)
{
    YvorEvent ev;
    yvor_event_init(&ev, true);
    yvor_event_wait(&ev); /* set: returns at once */
    yvor_event_reset(&ev);
    EXPECT_EQ(ev.value, EVENT_STATE_FREE);
    ev.value = EVENT_STATE_BUSY;
    yvor_event_reset(&ev);
    EXPECT_EQ(ev.value, EVENT_STATE_BUSY);
    yvor_event_destroy(&ev);
}

TEST(Event, WaitAfterResetBlocksUntilSet)
{
    YvorEvent ev;
    yvor_event_init(&ev, true);
    yvor_event_reset(&ev);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        yvor_event_wait(&ev);
        woke = true;
    });
    /* The waiter announces itself (FREE -> BUSY) before it sleeps. */
    while (std::atomic_ref<int32_t>(ev.value).load() != EVENT_STATE_BUSY) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(woke);
    // The word is BUSY by now, so this set has a waiter to wake.
    yvor_event_set(&ev);
    waiter.join();
    EXPECT_TRUE(woke);
    yvor_event_destroy(&ev);
}

/* Two threads hand a turn back and forth through two events, with the
 * reset, check, wait pattern; every hand-over must arrive. */
TEST(Event, PingPongStress)
{
    constexpr int kRounds = 20000;
    YvorEvent to_a, to_b;
    yvor_event_init(&to_a, false);
    yvor_event_init(&to_b, false);
    // Round i uses the odd value 2i+1 for b's turn and the even value 2i+2 for the main thread's.
    // Round 0 goes 1, then 2; the last round, 19999, ends on 40000, which is 2 * kRounds.
    std::atomic<int> turn{0};

    auto wait_turn = [&](YvorEvent *ev, int want) {
        for (;;) {
            // The reset must come before the check. A set that arrives after it makes the wait
            // return at once; with the check first, the reset could erase that set and both
            // threads would sleep forever.
            yvor_event_reset(ev);
            if (turn.load() == want) {
                return;
            }
            yvor_event_wait(ev);
        }
    };
    std::thread b([&] {
        for (int i = 0; i < kRounds; i++) {
            wait_turn(&to_b, 2 * i + 1);
            // The turn is stored before the event is set, so a woken thread finds the new value.
            turn.store(2 * i + 2);
            yvor_event_set(&to_a);
        }
    });
    for (int i = 0; i < kRounds; i++) {
        turn.store(2 * i + 1);
        yvor_event_set(&to_b);
        wait_turn(&to_a, 2 * i + 2);
    }
    b.join();
    EXPECT_EQ(turn.load(), 2 * kRounds);
    yvor_event_destroy(&to_a);
    yvor_event_destroy(&to_b);
}

/* ---- mutexes, condition, semaphore ---- */

TEST(Mutex, TrylockReportsAHeldMutex)
{
    YvorMutex m;
    yvor_mutex_init(&m);
    EXPECT_EQ(yvor_mutex_trylock(&m), 0);
    EXPECT_TRUE(mutex_is_held(&m));
    yvor_mutex_unlock(&m);
    EXPECT_FALSE(mutex_is_held(&m));
    yvor_mutex_destroy(&m);

    YvorRecMutex rm;
    yvor_rec_mutex_init(&rm);
    yvor_rec_mutex_lock(&rm);
    EXPECT_EQ(yvor_rec_mutex_trylock(&rm), 0); /* the owner enters again */
    // Neither of the results expected below, so a probe that never wrote would show.
    int other = -1;
    std::thread([&] { other = yvor_rec_mutex_trylock(&rm); }).join();
    EXPECT_EQ(other, 1);
    // Entered twice, so it takes two unlocks before another thread can get in.
    yvor_rec_mutex_unlock(&rm);
    yvor_rec_mutex_unlock(&rm);
    std::thread([&] {
        other = yvor_rec_mutex_trylock(&rm);
        if (other == 0) {
            yvor_rec_mutex_unlock(&rm);
        }
    }).join();
    EXPECT_EQ(other, 0);
    yvor_rec_mutex_destroy(&rm);
}

TEST(Cond, WaitReleasesTheMutexUntilSignalled)
{
    YvorMutex m;
    YvorCond c;
    yvor_mutex_init(&m);
    yvor_cond_init(&c);
    bool ready = false;
    std::thread t([&] {
        yvor_mutex_lock(&m);
        ready = true;
        yvor_cond_signal(&c);
        yvor_mutex_unlock(&m);
    });
    yvor_mutex_lock(&m);
    // Loops because a wait may wake without a signal. If the other thread ran first, ready is
    // already true and the wait is skipped, so its early signal is not missed.
    while (!ready) {
        yvor_cond_wait(&c, &m);
    }
    yvor_mutex_unlock(&m);
    t.join();
    yvor_cond_destroy(&c);
    yvor_mutex_destroy(&m);
}

// Follows the unit count: 1 is taken, then two timeouts at 0. Two posts make 2, the wait and a
// timed wait take them, and the last call times out again.
TEST(Semaphore, TimedWaitTakesOrTimesOut)
{
    YvorSemaphore s;
    yvor_sem_init(&s, 1);
    EXPECT_EQ(yvor_sem_timedwait(&s, 0), 0);
    EXPECT_EQ(yvor_sem_timedwait(&s, 0), -1);
    EXPECT_EQ(yvor_sem_timedwait(&s, 1), -1);
    yvor_sem_post(&s);
    yvor_sem_post(&s);
    yvor_sem_wait(&s);
    EXPECT_EQ(yvor_sem_timedwait(&s, 0), 0);
    EXPECT_EQ(yvor_sem_timedwait(&s, 0), -1);
    yvor_sem_destroy(&s);
}

/* The waiter that took the unit may destroy and free the semaphore at once,
 * while the post that gave it is still inside (the sanitizer builds catch
 * a post that touches it afterwards). */
TEST(Semaphore, MayBeFreedOnceTheWaitReturns)
{
    for (int i = 0; i < 300; i++) {
        YvorSemaphore *s = g_new0(YvorSemaphore, 1);
        yvor_sem_init(s, 0);
        std::thread poster([s] { yvor_sem_post(s); });
        // Odd rounds block in the wait and even rounds spin on trywait, so both ways of taking the
        // unit are raced against the post.
        if (i % 2) {
            yvor_sem_wait(s);
        } else {
            while (!yvor_sem_trywait(s)) {
            }
        }
        // Before the join on purpose: the poster may still be inside its post at this point.
        yvor_sem_destroy(s);
        g_free(s);
        poster.join();
    }
}

/* ---- threads and exit notifiers ---- */

struct Recorder {
    // Embedded so that each callback can get back to its Recorder with container_of. The callbacks
    // are separate because the offset depends on which member was registered.
    Notifier first, second;
    std::vector<int> *order;
    std::vector<void *> *data;
};

void note_first(Notifier *n, void *data)
{
    Recorder *r = container_of(n, Recorder, first);
    r->order->push_back(1);
    r->data->push_back(data);
}

void note_second(Notifier *n, void *data)
{
    Recorder *r = container_of(n, Recorder, second);
    r->order->push_back(2);
    r->data->push_back(data);
}

void add_recorder(Recorder *r)
{
    r->first.notify = note_first;
    r->second.notify = note_second;
    yvor_thread_atexit_add(&r->first);
    yvor_thread_atexit_add(&r->second);
}

// Shared between a test and its thread. The thread writes everything but exit_early, and the test
// reads the results only after the join.
struct ThreadCase {
    Recorder rec;
    std::vector<int> order;
    std::vector<void *> data;
    bool exit_early;
    YvorThread self;
    bool is_self;
};

void *thread_body(void *opaque)
{
    ThreadCase *tc = (ThreadCase *)opaque;
    tc->rec.order = &tc->order;
    tc->rec.data = &tc->data;
    // Registered from inside the new thread, because notifiers belong to the thread that adds
    // them.
    add_recorder(&tc->rec);
    yvor_thread_get_self(&tc->self);
    tc->is_self = yvor_thread_is_self(&tc->self);
    if (tc->exit_early) {
        // Does not return. Its value differs from the one below, so the join result tells which
        // way the thread ended.
        yvor_thread_exit((void *)0x5678);
    }
    return (void *)0x1234;
}

TEST(Thread, JoinableReturnsItsResultAfterItsNotifiers)
{
    for (bool early : {false, true}) {
        SCOPED_TRACE(early ? "yvor_thread_exit" : "return");
        ThreadCase tc = {};
        tc.exit_early = early;
        YvorThread t;
        yvor_thread_create(&t, "test", thread_body, &tc, THREAD_MODE_JOINABLE);
        EXPECT_NE(t.tid, 0u);
        EXPECT_EQ(yvor_thread_join(&t), early ? (void *)0x5678 : (void *)0x1234);
        EXPECT_EQ(tc.order, (std::vector<int>{2, 1})); /* newest first */
        EXPECT_EQ(tc.data, (std::vector<void *>{nullptr, nullptr}));
        EXPECT_TRUE(tc.is_self);
        EXPECT_EQ(tc.self.tid, t.tid);
        EXPECT_NE(tc.self.data, nullptr);
        // Asked from the main thread, which is not the thread that t describes.
        EXPECT_FALSE(yvor_thread_is_self(&t));
    }
}

// Keeps the thread alive until the test posts, so its handle can be examined while it is certainly
// running.
void *wait_for_go(void *opaque)
{
    yvor_sem_wait((YvorSemaphore *)opaque);
    return nullptr;
}

TEST(Thread, HandleOfARunningJoinableThreadSignalsItsEnd)
{
    YvorSemaphore go;
    yvor_sem_init(&go, 0);
    YvorThread t;
    yvor_thread_create(&t, "test", wait_for_go, &go, THREAD_MODE_JOINABLE);
    HANDLE h = yvor_thread_get_handle(&t);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), (DWORD)WAIT_TIMEOUT);
    yvor_sem_post(&go);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    // The handle belongs to the caller, as does each one obtained in the loop below.
    CloseHandle(h);
    /* Ended: no handle any more, and join returns at once. */
    while (HANDLE again = yvor_thread_get_handle(&t)) {
        CloseHandle(again);
        usleep(1000);
    }
    EXPECT_EQ(yvor_thread_join(&t), nullptr);
    yvor_sem_destroy(&go);
}

struct DetachedCase {
    Notifier done;
    YvorSemaphore ended;
};

void detached_done(Notifier *n, void *)
{
    // Runs as the thread ends. Once this post is seen, the test may leave the scope that holds dc.
    yvor_sem_post(&container_of(n, DetachedCase, done)->ended);
}

void *detached_body(void *opaque)
{
    DetachedCase *dc = (DetachedCase *)opaque;
    dc->done.notify = detached_done;
    yvor_thread_atexit_add(&dc->done);
    return nullptr;
}

TEST(Thread, DetachedThreadIsNeitherJoinedNorHandled)
{
    DetachedCase dc = {};
    yvor_sem_init(&dc.ended, 0);
    YvorThread t;
    yvor_thread_create(&t, "test", detached_body, &dc, THREAD_MODE_DETACHED);
    EXPECT_NE(t.tid, 0u);
    EXPECT_EQ(yvor_thread_get_handle(&t), nullptr);
    // Returns without waiting: the thread is detached, whether or not it has ended yet.
    EXPECT_EQ(yvor_thread_join(&t), nullptr);
    yvor_sem_wait(&dc.ended); /* its exit notifier ran */
    /* The thread has freed its data by now (or is about to); the handle
     * and join still return null without touching it. */
    EXPECT_EQ(yvor_thread_get_handle(&t), nullptr);
    EXPECT_EQ(yvor_thread_join(&t), nullptr);
    yvor_sem_destroy(&dc.ended);
}

// A thread made by std::thread has no data of this library, yet its notifiers must still run when
// it ends, newest first.
TEST(Thread, HostThreadNotifiersRunWhenThatThreadEnds)
{
    std::vector<int> order;
    std::vector<void *> data;
    Recorder rec = {};
    rec.order = &order;
    rec.data = &data;
    std::thread([&] {
        YvorThread self;
        yvor_thread_get_self(&self);
        EXPECT_EQ(self.data, nullptr); /* not started here */
        add_recorder(&rec);
        EXPECT_TRUE(order.empty());
    }).join();
    /* Ran as the thread ended, and nothing of it is left on a list that
     * would run again at process exit. */
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    EXPECT_EQ(data, (std::vector<void *>{nullptr, nullptr}));
}

void say_first(Notifier *, void *) { fputs("first notifier\n", stderr); }
void say_second(Notifier *, void *) { fputs("second notifier\n", stderr); }

Notifier g_first, g_second, g_removed;

void add_notifiers_and_exit()
{
    g_first.notify = say_first;
    g_second.notify = say_second;
    // Prints the same line as g_first, so a removal that did not work would show as an extra line
    // in the output.
    g_removed.notify = say_first;
    yvor_thread_atexit_add(&g_first);
    yvor_thread_atexit_add(&g_removed);
    yvor_thread_atexit_add(&g_second);
    yvor_thread_atexit_remove(&g_removed);
    exit(0);
}

TEST(ThreadDeathTest, HostThreadNotifiersRunAtProcessExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Anchored at both ends: the two lines, newest first, must be the whole of stderr.
    EXPECT_EXIT(add_notifiers_and_exit(), testing::ExitedWithCode(0),
                "^second notifier\nfirst notifier\n$");
}

TEST(Thread, NamingIsNotSupported)
{
    testing::internal::CaptureStderr();
    yvor_thread_naming(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "yvor: thread naming not supported on this host\n");
}

/* ---- the abort paths ---- */

TEST(ThreadDeathTest, FailedSemaphoreWaitIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    YvorSemaphore s;
    yvor_sem_init(&s, 0);
    // Kept so that the semaphore can be destroyed properly after the deaths, which happen in child
    // processes only.
    HANDLE real = s.sema;
    s.sema = (HANDLE)(intptr_t)999; /* no such handle */
    EXPECT_DEATH(yvor_sem_wait(&s), "^yvor: yvor_sem_wait: The handle is invalid\\.\r\n\n$");
    EXPECT_DEATH(yvor_sem_timedwait(&s, 10),
                 "^yvor: yvor_sem_timedwait: The handle is invalid\\.\r\n\n$");
    s.sema = real;
    yvor_sem_destroy(&s);
}

TEST(ThreadDeathTest, UseWithoutInitialisationStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    YvorMutex m = {};
    YvorEvent ev = {};
    YvorSemaphore s = {};
    YvorCond c = {};
    EXPECT_DEATH(yvor_mutex_lock(&m), "initialized");
    EXPECT_DEATH(yvor_event_set(&ev), "initialized");
    EXPECT_DEATH(yvor_sem_post(&s), "initialized");
    EXPECT_DEATH(yvor_cond_signal(&c), "initialized");

    // A destroyed mutex must be refused just like one that was never initialised.
    YvorMutex destroyed;
    yvor_mutex_init(&destroyed);
    yvor_mutex_destroy(&destroyed);
    EXPECT_DEATH(yvor_mutex_unlock(&destroyed), "initialized");
}

} // namespace
