/*
 * Event-loop contexts: bottom halves, timers, notification, polling,
 * socket and notifier handlers, the waiting pattern, the glib source and
 * the main-loop wait.
 */
#include "yvor/osdep.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aio_test_util.h"
#include "block/aio.h"
#include "win32/windows.h"
#include "win32/winsock-events.h"
#include "yvor/coroutine.h"
#include "yvor/main-loop.h"
#include "yvor/timer.h"

namespace {

/* A private context per test, freed at the end. */
class AioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        main_ctx();
        ctx = aio_context_new(&error_abort);
    }
    void TearDown() override { aio_context_unref(ctx); }

    bool event_signalled(AioContext *c)
    {
        return WaitForSingleObject(event_notifier_get_handle(&c->notifier), 0) == WAIT_OBJECT_0;
    }

    AioContext *ctx = nullptr;
};

struct Log {
    std::vector<std::string> lines;
};

struct Step {
    Log *log;
    const char *name;
};

void log_step(void *opaque)
{
    Step *s = (Step *)opaque;
    s->log->lines.push_back(s->name);
}

void count_cb(void *opaque)
{
    ++*(int *)opaque;
}

bool bh_in_list(AioContext *c, YVORBH *bh)
{
    for (YVORBH *b = c->first_bh; b; b = b->next) {
        if (b == bh) {
            return true;
        }
    }
    return false;
}

TEST_F(AioTest, NothingToDoReturnsFalseAndTimeoutIsInfinite)
{
    EXPECT_EQ(aio_compute_timeout(ctx), -1);
    EXPECT_FALSE(aio_poll(ctx, false));
}

TEST_F(AioTest, BottomHalfScheduledTwiceRunsOnceAndNotifiesOnce)
{
    int runs = 0;
    YVORBH *bh = aio_bh_new(ctx, count_cb, &runs);
    /* notify_me as a blocking poller would have it. */
    ctx->notify_me = 2;
    yvor_bh_schedule(bh);
    EXPECT_TRUE(event_signalled(ctx));
    aio_notify_accept(ctx);
    EXPECT_FALSE(event_signalled(ctx));
    yvor_bh_schedule(bh); /* already scheduled: no new notification */
    EXPECT_FALSE(event_signalled(ctx));
    ctx->notify_me = 0;
    EXPECT_EQ(aio_compute_timeout(ctx), 0);
    EXPECT_TRUE(aio_poll(ctx, true)); /* does not sleep: due now */
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(runs, 1);
    yvor_bh_delete(bh);
}

TEST_F(AioTest, NotifyWithoutWaiterLeavesEventAlone)
{
    aio_notify(ctx);
    EXPECT_FALSE(event_signalled(ctx));
    EXPECT_FALSE(ctx->notified);
}

TEST_F(AioTest, IdleBottomHalfIsNoProgressAndBoundsTheTimeout)
{
    int runs = 0;
    YVORBH *bh = aio_bh_new(ctx, count_cb, &runs);
    yvor_bh_schedule_idle(bh);
    EXPECT_EQ(aio_compute_timeout(ctx), 10000000);
    yvor_lockcnt_inc(&ctx->list_lock);
    EXPECT_EQ(aio_bh_poll(ctx), 0);
    yvor_lockcnt_dec(&ctx->list_lock);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(aio_compute_timeout(ctx), -1);
    yvor_bh_delete(bh);
}

/* Bottom halves run newest first within one pass, before the timers of that
 * step; timers run in expiry order; a one-shot runs once. */
TEST_F(AioTest, OrderOfBottomHalvesAndTimers)
{
    Log log;
    Step a{&log, "bh-a"}, b{&log, "bh-b"}, one{&log, "oneshot"};
    Step t1{&log, "timer-1"}, t2{&log, "timer-2"};
    YVORBH *bha = aio_bh_new(ctx, log_step, &a);
    YVORBH *bhb = aio_bh_new(ctx, log_step, &b);
    YVORTimer *late = aio_timer_new(ctx, YVOR_CLOCK_REALTIME, TIMER_SCALE_NS, log_step, &t2);
    YVORTimer *early = aio_timer_new(ctx, YVOR_CLOCK_REALTIME, TIMER_SCALE_NS, log_step, &t1);
    int64_t now = yvor_clock_get_ns(YVOR_CLOCK_REALTIME);
    timer_mod_ns(late, now - 1000);
    timer_mod_ns(early, now - 2000);
    yvor_bh_schedule(bha);
    yvor_bh_schedule(bhb);
    aio_bh_schedule_oneshot(ctx, log_step, &one);
    EXPECT_TRUE(aio_poll(ctx, false));
    std::vector<std::string> want = {"oneshot", "bh-b", "bh-a", "timer-1", "timer-2"};
    EXPECT_EQ(log.lines, want);
    EXPECT_FALSE(aio_poll(ctx, false));
    timer_free(late);
    timer_free(early);
    yvor_bh_delete(bha);
    yvor_bh_delete(bhb);
}

TEST_F(AioTest, TimerDueSoonEndsABlockingPoll)
{
    int runs = 0;
    YVORTimer *t = aio_timer_new(ctx, YVOR_CLOCK_REALTIME, TIMER_SCALE_MS, count_cb, &runs);
    timer_mod(t, yvor_clock_get_ns(YVOR_CLOCK_REALTIME) / 1000000 + 5);
    int64_t timeout = aio_compute_timeout(ctx);
    EXPECT_GT(timeout, 0);
    EXPECT_LE(timeout, 6000000);
    while (runs == 0) {
        aio_poll(ctx, true);
    }
    EXPECT_EQ(runs, 1);
    timer_free(t);
}

struct SelfDelete {
    YVORBH *bh;
    AioContext *ctx;
    int runs;
    bool present_after_delete;
};

void self_delete_cb(void *opaque)
{
    SelfDelete *s = (SelfDelete *)opaque;
    s->runs++;
    yvor_bh_delete(s->bh);
    /* Still allocated and linked while the walk goes on. */
    s->present_after_delete = bh_in_list(s->ctx, s->bh);
}

TEST_F(AioTest, BottomHalfDeletedInsideItsCallbackIsFreedAfterTheWalk)
{
    SelfDelete s{nullptr, ctx, 0, false};
    s.bh = aio_bh_new(ctx, self_delete_cb, &s);
    yvor_bh_schedule(s.bh);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(s.runs, 1);
    EXPECT_TRUE(s.present_after_delete);
    EXPECT_FALSE(bh_in_list(ctx, s.bh));
}

TEST_F(AioTest, DeletedBottomHalfStaysWhileAnotherWalkerIsInside)
{
    int runs = 0;
    YVORBH *bh = aio_bh_new(ctx, count_cb, &runs);
    yvor_bh_delete(bh);
    yvor_lockcnt_inc(&ctx->list_lock); /* the other walker */
    aio_poll(ctx, false);
    EXPECT_TRUE(bh_in_list(ctx, bh));
    yvor_lockcnt_dec(&ctx->list_lock);
    aio_poll(ctx, false);
    EXPECT_FALSE(bh_in_list(ctx, bh));
    EXPECT_EQ(runs, 0);
}

TEST_F(AioTest, BottomHalfFromAnotherThreadEndsABlockingPoll)
{
    /* Bounded: each round needs the worker's schedule to end the wait. */
    std::atomic<int> runs{0};
    YVORBH *bh = aio_bh_new(
        ctx, [](void *p) { ((std::atomic<int> *)p)->fetch_add(1); }, &runs);
    for (int i = 0; i < 200; i++) {
        std::thread t([bh] { yvor_bh_schedule(bh); });
        while (runs.load() == i) {
            aio_poll(ctx, true);
        }
        t.join();
    }
    EXPECT_EQ(runs.load(), 200);
    yvor_bh_delete(bh);
}

/*
 * A blocking poll spins on its bottom halves before it sleeps. Schedules
 * from another thread land at random moments around the end of that spin
 * (before it, as the poller gives up and raises notify_me, and during the
 * sleep): every one must end the poll's wait. A lost wake-up hangs a round,
 * which the time limit turns into a failure.
 */
TEST_F(AioTest, ScheduleRacingAPollerGoingToSleepIsNotLost)
{
    constexpr int ROUNDS = 3000;
    std::atomic<int> runs{0};
    std::atomic<int> go{0};
    YVORBH *bh = aio_bh_new(
        ctx, [](void *p) { ((std::atomic<int> *)p)->fetch_add(1); }, &runs);
    std::thread t([&] {
        std::mt19937 rng(5);
        for (int i = 1; i <= ROUNDS; i++) {
            while (go.load() < i) {
                yvor_cpu_relax();
            }
            int64_t end = yvor_spin_now_ns() + rng() % (3 * YVOR_SPIN_MAX_NS);
            while (yvor_spin_now_ns() < end) {
                yvor_cpu_relax();
            }
            yvor_bh_schedule(bh);
        }
    });
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 1; i <= ROUNDS; i++) {
        go.store(i);
        while (runs.load() < i) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "round " << i;
            aio_poll(ctx, true);
        }
    }
    t.join();
    EXPECT_EQ(runs.load(), ROUNDS);
    yvor_bh_delete(bh);
}

TEST_F(AioTest, OwnNotifierAloneIsNoProgress)
{
    event_notifier_set(&ctx->notifier);
    EXPECT_FALSE(aio_poll(ctx, true));
    EXPECT_FALSE(event_signalled(ctx));
}

/* ---- notifier handlers ---- */

struct NotifierCount {
    int calls;
};
NotifierCount g_notifier_count;

void notifier_cb(EventNotifier *e)
{
    event_notifier_test_and_clear(e);
    g_notifier_count.calls++;
}

TEST_F(AioTest, EventNotifierHandlerRunsWhenSetAndHonoursExternalDisable)
{
    EventNotifier e = {};
    ASSERT_EQ(event_notifier_init(&e, 1), 0);
    EXPECT_FALSE(event_notifier_test_and_clear(&e)); /* never starts signalled */
    g_notifier_count.calls = 0;
    aio_set_event_notifier(ctx, &e, true, notifier_cb, nullptr);
    event_notifier_set(&e);
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(g_notifier_count.calls, 1);

    aio_disable_external(ctx);
    event_notifier_set(&e);
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(g_notifier_count.calls, 0 + 1);
    aio_enable_external(ctx);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(g_notifier_count.calls, 2);

    aio_set_event_notifier(ctx, &e, true, nullptr, nullptr);
    event_notifier_set(&e);
    EXPECT_FALSE(aio_poll(ctx, false));
    event_notifier_cleanup(&e);
}

/* A bottom half that schedules itself again and again does not keep a set
 * notifier from its handler: the descriptors are still looked at. */
void reschedule_self(void *opaque)
{
    YVORBH **bh = (YVORBH **)opaque;
    yvor_bh_schedule(*bh);
}

TEST_F(AioTest, NotifierIsServedWhileBottomHalvesKeepComing)
{
    EventNotifier e = {};
    ASSERT_EQ(event_notifier_init(&e, 0), 0);
    g_notifier_count.calls = 0;
    aio_set_event_notifier(ctx, &e, true, notifier_cb, nullptr);
    YVORBH *bh = nullptr;
    bh = aio_bh_new(ctx, reschedule_self, &bh);
    yvor_bh_schedule(bh);
    aio_poll(ctx, true);
    event_notifier_set(&e);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_notifier_count.calls == 0 && std::chrono::steady_clock::now() < give_up) {
        EXPECT_TRUE(aio_poll(ctx, true));
    }
    EXPECT_EQ(g_notifier_count.calls, 1);
    yvor_bh_delete(bh);
    aio_set_event_notifier(ctx, &e, true, nullptr, nullptr);
    event_notifier_cleanup(&e);
}

/* The same race for a notifier set by another thread: the spin watches the
 * notifier's set count, the sleep its descriptor; either must see every
 * set. */
TEST_F(AioTest, NotifierSetRacingAPollerGoingToSleepIsNotLost)
{
    constexpr int ROUNDS = 2000;
    EventNotifier e = {};
    ASSERT_EQ(event_notifier_init(&e, 0), 0);
    g_notifier_count.calls = 0;
    aio_set_event_notifier(ctx, &e, false, notifier_cb, nullptr);
    std::atomic<int> go{0};
    std::thread t([&] {
        std::mt19937 rng(9);
        for (int i = 1; i <= ROUNDS; i++) {
            while (go.load() < i) {
                yvor_cpu_relax();
            }
            int64_t end = yvor_spin_now_ns() + rng() % (3 * YVOR_SPIN_MAX_NS);
            while (yvor_spin_now_ns() < end) {
                yvor_cpu_relax();
            }
            event_notifier_set(&e);
        }
    });
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 1; i <= ROUNDS; i++) {
        go.store(i);
        while (g_notifier_count.calls < i) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "round " << i;
            aio_poll(ctx, true);
        }
    }
    t.join();
    EXPECT_EQ(g_notifier_count.calls, ROUNDS);
    aio_set_event_notifier(ctx, &e, false, nullptr, nullptr);
    event_notifier_cleanup(&e);
}

TEST_F(AioTest, MisuseStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(aio_enable_external(ctx), "old > 0");
    /* A context takes no more notifiers than one wait can watch. */
    EXPECT_DEATH(
        {
            static EventNotifier many[MAXIMUM_WAIT_OBJECTS];
            for (auto &e : many) {
                event_notifier_init(&e, 0);
                aio_set_event_notifier(ctx, &e, false, notifier_cb, nullptr);
            }
        },
        "more than 64 event notifiers");
}

TEST_F(AioTest, ThreadPoolIsMadeOnFirstUseAndFreedWithTheContext)
{
    EXPECT_EQ(ctx->thread_pool, nullptr);
    ThreadPool *pool = aio_get_thread_pool(ctx);
    EXPECT_NE(pool, nullptr);
    EXPECT_EQ(aio_get_thread_pool(ctx), pool);
}

TEST_F(AioTest, PollParamsAreRefused)
{
    Error *err = nullptr;
    aio_context_set_poll_params(ctx, 0, 0, 0, &err);
    EXPECT_EQ(err, nullptr);
    aio_context_set_poll_params(ctx, 1000, 0, 0, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "AioContext polling is not implemented on Windows");
    error_free(err);
}

/* ---- socket handlers ---- */

struct SockReader {
    AioContext *ctx;
    int fd;
    int calls;
    std::string got;
    bool remove_in_callback;
};

void sock_read_cb(void *opaque)
{
    SockReader *r = (SockReader *)opaque;
    r->calls++;
    char buf[64];
    int n = winsock::recv((SOCKET)r->fd, buf, sizeof(buf), 0);
    if (n > 0) {
        r->got.append(buf, (size_t)n);
    }
    if (r->remove_in_callback) {
        aio_set_fd_handler(r->ctx, r->fd, false, nullptr, nullptr, nullptr, nullptr);
    }
}

TEST_F(AioTest, SocketHandlerIsWokenByALoopbackSocket)
{
    AioContext *mc = main_ctx();
    int fds[2];
    tcp_pair(fds);
    SockReader r{mc, fds[1], 0, "", false};
    aio_set_fd_handler(mc, fds[1], false, sock_read_cb, nullptr, nullptr, &r);

    /* Nothing to read: a poll does not call the handler. */
    aio_poll(mc, false);
    EXPECT_EQ(r.calls, 0);

    std::thread writer([&] {
        usleep(20000);
        winsock::send((SOCKET)fds[0], "hello", 5, 0);
    });
    AioWait wait = {};
    AIO_POLL_WHILE(&wait, mc, r.got.size() < 5);
    writer.join();
    EXPECT_EQ(r.got, "hello");

    aio_set_fd_handler(mc, fds[1], false, nullptr, nullptr, nullptr, nullptr);
    closesocket((SOCKET)fds[0]);
    closesocket((SOCKET)fds[1]);
}

/* A socket handler's readiness reaches the poll from the socket itself: no
 * event selection sits in between (whose monitor thread would set the
 * context's notifier), and a selection made earlier (yvor_fd_register) is
 * replaced. */
TEST_F(AioTest, SocketReadinessReachesThePollWithoutTheNotifier)
{
    int fds[2];
    tcp_pair(fds);
    HANDLE ev = event_notifier_get_handle(&ctx->notifier);
    ASSERT_EQ(WSAEventSelect((SOCKET)fds[1], ev, FD_READ), 0);
    SockReader r{ctx, fds[1], 0, "", false};
    aio_set_fd_handler(ctx, fds[1], false, sock_read_cb, nullptr, nullptr, &r);
    ResetEvent(ev);
    winsock::send((SOCKET)fds[0], "abc", 3, 0);
    struct pollfd p = {fds[1], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_TIMEOUT);
    WSANETWORKEVENTS ne;
    ASSERT_EQ(WSAEnumNetworkEvents((SOCKET)fds[1], nullptr, &ne), 0);
    EXPECT_EQ(ne.lNetworkEvents, 0) << "the socket is still selected";
    /* A blocking poll returns with the handler called. */
    while (r.got.size() < 3) {
        EXPECT_TRUE(aio_poll(ctx, true));
    }
    EXPECT_EQ(r.got, "abc");
    aio_set_fd_handler(ctx, fds[1], false, nullptr, nullptr, nullptr, nullptr);
    closesocket((SOCKET)fds[0]);
    closesocket((SOCKET)fds[1]);
}

/* A socket closed under its handler (a caller's mistake) is no readiness:
 * its handler is not called, and a blocking poll still waits for the other
 * sources instead of returning at once, over and over. */
TEST_F(AioTest, SocketClosedUnderItsHandlerDoesNotEndBlockingPolls)
{
    int fds[2];
    tcp_pair(fds);
    SockReader r{ctx, fds[1], 0, "", false};
    aio_set_fd_handler(ctx, fds[1], false, sock_read_cb, nullptr, nullptr, &r);
    closesocket((SOCKET)fds[1]);
    std::atomic<bool> ran{false};
    YVORBH *bh = aio_bh_new(
        ctx, [](void *p) { ((std::atomic<bool> *)p)->store(true); }, &ran);
    std::thread t([bh] {
        usleep(20000); /* usually after the poll has gone to sleep; either way works */
        yvor_bh_schedule(bh);
    });
    int polls = 0;
    while (!ran.load()) {
        aio_poll(ctx, true);
        polls++;
    }
    t.join();
    EXPECT_LE(polls, 2) << "the closed socket kept ending the waits";
    EXPECT_EQ(r.calls, 0);
    aio_set_fd_handler(ctx, fds[1], false, nullptr, nullptr, nullptr, nullptr);
    yvor_bh_delete(bh);
    closesocket((SOCKET)fds[0]);
}

TEST_F(AioTest, SocketHandlerRemovedInItsOwnCallbackIsNotCalledAgain)
{
    int fds[2];
    tcp_pair(fds);
    SockReader r{ctx, fds[1], 0, "", true};
    aio_set_fd_handler(ctx, fds[1], false, sock_read_cb, nullptr, nullptr, &r);
    winsock::send((SOCKET)fds[0], "ab", 2, 0);
    struct pollfd p = {fds[1], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(r.calls, 1);
    winsock::send((SOCKET)fds[0], "cd", 2, 0);
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    aio_poll(ctx, false);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(ctx->aio_handlers->e, &ctx->notifier); /* only the own notifier left */
    EXPECT_EQ(ctx->aio_handlers->node_next, nullptr);
    closesocket((SOCKET)fds[0]);
    closesocket((SOCKET)fds[1]);
}

/*
 * Network events of a socket selected onto a context's notifier without a
 * live handler (yvor_fd_register, or a handler removed with data pending)
 * must not leave the notifier signalled: every blocking poll would then
 * return at once and synchronous waits would spin.
 */
TEST_F(AioTest, SocketWithoutLiveHandlerDoesNotKeepTheNotifierSignalled)
{
    int fds[2];
    tcp_pair(fds);
    HANDLE ev = event_notifier_get_handle(&ctx->notifier);
    /* Selected like yvor_fd_register does, with no handler at all. The
     * socket is writable at once: FD_WRITE is recorded (and the event set)
     * before the call returns. Clear that first, so that the wait below
     * can only end with the recording of the data sent next; waiting for
     * "the event" alone could end with FD_WRITE while FD_READ is still to
     * come and would set the event again after the poll. */
    ASSERT_EQ(WSAEventSelect((SOCKET)fds[1], ev, FD_ALL_EVENTS & 0x3f), 0);
    ASSERT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_TIMEOUT);
    winsock::send((SOCKET)fds[0], "x", 1, 0);
    ASSERT_EQ(WaitForSingleObject(ev, 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(aio_poll(ctx, false));
    /* FD_WRITE and FD_READ are recorded and wait for their re-enabling
     * calls, which nobody makes: nothing can set the event again. */
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_TIMEOUT);

    /* A handler removed while its data is unread: its removal cancels the
     * selection before it returns, so once the data is there nothing may
     * have signalled the event for it. */
    SockReader r{ctx, fds[1], 0, "", false};
    aio_set_fd_handler(ctx, fds[1], false, sock_read_cb, nullptr, nullptr, &r);
    aio_set_fd_handler(ctx, fds[1], false, nullptr, nullptr, nullptr, nullptr);
    winsock::send((SOCKET)fds[0], "y", 1, 0);
    struct pollfd p = {fds[1], POLLIN, 0};
    int avail = 0;
    while (avail < 2) { /* "x" unread, and "y" */
        ASSERT_EQ(poll(&p, 1, 30000), 1);
        ASSERT_EQ(ioctl(fds[1], FIONREAD, &avail), 0);
    }
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(r.calls, 0);
    closesocket((SOCKET)fds[0]);
    closesocket((SOCKET)fds[1]);
}

/* ---- the waiting pattern ---- */

TEST_F(AioTest, PollWhileWaitsForAnotherThreadsBottomHalf)
{
    AioContext *mc = main_ctx();
    std::atomic<bool> done{false};
    struct Arg {
        std::atomic<bool> *done;
    } arg{&done};
    std::thread t([&] {
        usleep(10000);
        aio_bh_schedule_oneshot(
            mc, [](void *p) { ((Arg *)p)->done->store(true); }, &arg);
    });
    AioWait wait = {};
    EXPECT_TRUE(AIO_POLL_WHILE(&wait, mc, !done.load()));
    t.join();
    /* The condition no longer holds and nothing is pending: one poll. */
    EXPECT_FALSE(AIO_POLL_WHILE(&wait, mc, !done.load()));
}

TEST_F(AioTest, WaitBhOneshotRunsInTheContext)
{
    AioContext *mc = main_ctx();
    int runs = 0;
    aio_wait_bh_oneshot(mc, count_cb, &runs);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(in_aio_context_home_thread(mc));
    EXPECT_FALSE(in_aio_context_home_thread(ctx));
}

TEST_F(AioTest, PollWhileOnAnotherContextKicksTheMainContext)
{
    /* ctx is not the current context: the main context is polled while
     * the condition holds, and the changer kicks the waiters. */
    AioContext *mc = main_ctx();
    std::atomic<bool> done{false};
    AioWait wait = {};
    std::thread t([&] {
        while (__atomic_load_n(&wait.num_waiters, __ATOMIC_SEQ_CST) == 0) {
            usleep(1000);
        }
        done.store(true);
        aio_wait_kick(&wait);
    });
    aio_context_acquire(ctx);
    EXPECT_TRUE(AIO_POLL_WHILE(&wait, ctx, !done.load()));
    aio_context_release(ctx);
    t.join();
    EXPECT_EQ(wait.num_waiters, 0u);
    while (aio_poll(mc, false)) {
    }
}

/* ---- glib ---- */

TEST_F(AioTest, ContextsRunAsGlibSources)
{
    AioContext *mc = main_ctx();
    int main_runs = 0, io_runs = 0;
    aio_bh_schedule_oneshot(mc, count_cb, &main_runs);
    while (main_runs == 0) {
        g_main_context_iteration(nullptr, TRUE);
    }
    aio_bh_schedule_oneshot(iohandler_get_aio_context(), count_cb, &io_runs);
    while (io_runs == 0) {
        main_loop_wait(false);
    }
    EXPECT_EQ(main_runs, 1);
    EXPECT_EQ(io_runs, 1);

    /* A private context as a source of its own glib context. */
    GMainContext *gc = g_main_context_new();
    GSource *src = aio_get_g_source(ctx);
    g_source_attach(src, gc);
    int runs = 0;
    YVORBH *bh = aio_bh_new(ctx, count_cb, &runs);
    yvor_bh_schedule(bh);
    while (runs == 0) {
        g_main_context_iteration(gc, TRUE);
    }
    EXPECT_EQ(runs, 1);
    yvor_bh_delete(bh);
    g_source_destroy(src);
    g_source_unref(src);
    g_main_context_unref(gc);
}

TEST_F(AioTest, IoHandlerSocketIsServedByTheMainLoopWait)
{
    main_ctx();
    int fds[2];
    tcp_pair(fds);
    SockReader r{iohandler_get_aio_context(), fds[1], 0, "", false};
    yvor_set_fd_handler(fds[1], sock_read_cb, nullptr, &r);
    winsock::send((SOCKET)fds[0], "io", 2, 0);
    while (r.got.size() < 2) {
        main_loop_wait(false);
    }
    EXPECT_EQ(r.got, "io");
    yvor_set_fd_handler(fds[1], nullptr, nullptr, nullptr);
    closesocket((SOCKET)fds[0]);
    closesocket((SOCKET)fds[1]);
}

/* ---- main-loop wait objects ---- */

TEST_F(AioTest, WaitObjectsAreBoundedAndServed)
{
    main_ctx();
    std::vector<HANDLE> events;
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; i++) {
        HANDLE h = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        events.push_back(h);
        ASSERT_EQ(yvor_add_wait_object(h, nullptr, nullptr), 0);
    }
    HANDLE extra = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(yvor_add_wait_object(extra, nullptr, nullptr), -1);
    for (HANDLE h : events) {
        yvor_del_wait_object(h, nullptr, nullptr);
        CloseHandle(h);
    }

    /* With no sockets and nothing due, main_loop_wait(false) blocks until
     * a wait object is signalled: it must not return at once, over and over. */
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    int calls = 0;
    ASSERT_EQ(yvor_add_wait_object(extra, count_cb, &calls), 0);
    std::thread t([extra] {
        usleep(30000);
        SetEvent(extra);
    });
    int waits = 0;
    while (calls == 0) {
        main_loop_wait(false);
        waits++;
    }
    t.join();
    EXPECT_LE(waits, 3);
    yvor_del_wait_object(extra, nullptr, nullptr);
    CloseHandle(extra);
}

int polling_cb(void *opaque)
{
    return ++*(int *)opaque < 3 ? 1 : 0;
}

TEST_F(AioTest, PollingCallbacksRunFirst)
{
    main_ctx();
    int calls = 0;
    yvor_add_polling_cb(polling_cb, &calls);
    EXPECT_EQ(os_host_main_loop_wait(0), 1);
    EXPECT_EQ(calls, 1);
    yvor_del_polling_cb(polling_cb, &calls);
    os_host_main_loop_wait(0);
    EXPECT_EQ(calls, 1);
}

} // namespace

/* ---- coroutines ---- */

namespace {

struct CoLog {
    std::vector<std::string> lines;
    Coroutine *other;
};

struct CoArg {
    CoLog *log;
    const char *name;
};

void coroutine_fn co_log_entry(void *opaque)
{
    CoArg *a = (CoArg *)opaque;
    a->log->lines.push_back(std::string(a->name) + "-start");
    yvor_coroutine_yield();
    a->log->lines.push_back(std::string(a->name) + "-end");
}

TEST_F(AioTest, ScheduledCoroutinesRunInSchedulingOrder)
{
    AioContext *mc = main_ctx();
    CoLog log;
    CoArg a{&log, "A"}, b{&log, "B"};
    Coroutine *ca = yvor_coroutine_create(co_log_entry, &a);
    Coroutine *cb = yvor_coroutine_create(co_log_entry, &b);
    aio_co_schedule(mc, ca);
    aio_co_schedule(mc, cb);
    EXPECT_TRUE(aio_poll(mc, false));
    std::vector<std::string> want = {"A-start", "B-start"};
    EXPECT_EQ(log.lines, want);
    /* Both yielded in the main context: a wake enters them there. */
    aio_co_wake(cb);
    aio_co_wake(ca);
    want = {"A-start", "B-start", "B-end", "A-end"};
    EXPECT_EQ(log.lines, want);
}

struct WakeArg {
    CoLog *log;
    Coroutine *target;
};

void coroutine_fn co_waker_entry(void *opaque)
{
    WakeArg *w = (WakeArg *)opaque;
    aio_co_enter(yvor_get_aio_context(), w->target);
    /* Queued: it runs once this coroutine yields or ends. */
    w->log->lines.push_back("waker-after-enter");
    yvor_coroutine_yield();
    w->log->lines.push_back("waker-end");
}

TEST_F(AioTest, EnterFromInsideACoroutineQueuesTheOther)
{
    main_ctx();
    CoLog log;
    CoArg y{&log, "Y"};
    Coroutine *cy = yvor_coroutine_create(co_log_entry, &y);
    WakeArg w{&log, cy};
    Coroutine *cx = yvor_coroutine_create(co_waker_entry, &w);
    aio_co_enter(yvor_get_aio_context(), cx);
    std::vector<std::string> want = {"waker-after-enter", "Y-start"};
    EXPECT_EQ(log.lines, want);
    aio_co_wake(cy);
    aio_co_wake(cx);
    want = {"waker-after-enter", "Y-start", "Y-end", "waker-end"};
    EXPECT_EQ(log.lines, want);
}

void coroutine_fn co_self_enter(void *opaque)
{
    (void)opaque;
    aio_co_enter(yvor_get_aio_context(), yvor_coroutine_self());
}

void coroutine_fn co_yield_once(void *opaque)
{
    (void)opaque;
    yvor_coroutine_yield();
}

TEST_F(AioTest, CoroutineMisuseStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Coroutine *co = yvor_coroutine_create(co_self_enter, nullptr);
            aio_co_enter(main_ctx(), co);
        },
        "self != co");
    EXPECT_DEATH(
        {
            Coroutine *co = yvor_coroutine_create(co_yield_once, nullptr);
            yvor_aio_coroutine_enter(main_ctx(), co);
            aio_co_schedule(main_ctx(), co);
            aio_co_schedule(main_ctx(), co);
        },
        "aio_co_schedule: Co-routine was already scheduled in 'aio_co_schedule'");
}

} // namespace
