/*
 * Exercises timers from arming to callback: ordering and notification on one list, deadlines over
 * a group of lists, and clocks that can be disabled or jump. The fixture gives a test its own
 * realtime list, whose notify callback counts calls and whose timers log their index when run. The
 * clock tests build host-clock lists or replace the time-of-day source, and put back the shared
 * clock state before they end. The last tests cover rounding of poll timeouts and assertions on
 * misuse, which run in child processes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "yvor/osdep.h"

#include "yvor/timer.h"

namespace {

// Initialising the clocks twice trips an assertion, and the tests share one process, so the main
// loop's realtime list serves as the sign that it has been done. This also lets a single test run
// alone.
void ensure_clocks()
{
    if (!main_loop_tlg.tl[YVOR_CLOCK_REALTIME]) {
        init_clocks(nullptr);
    }
}

/* A timer list of its own with a counting notify callback. */
class TimerListTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ensure_clocks();
        tl_ = timerlist_new(YVOR_CLOCK_REALTIME, notify_cb, this);
    }
    // Timers go before the list because freeing a list that still has an armed timer asserts. The
    // loop covers all four entries, including those still zeroed because the test never passed
    // them to timer().
    void TearDown() override
    {
        for (YVORTimer &t : timers_) {
            timer_del(&t);
        }
        timerlist_free(tl_);
    }

    static void notify_cb(void *opaque, YVORClockType type)
    {
        auto *self = (TimerListTest *)opaque;
        EXPECT_EQ(type, YVOR_CLOCK_REALTIME);
        self->notified_++;
    }
    /* Timer i records its index in ran_ when it runs. */
    YVORTimer *timer(int i)
    {
        timer_init_tl(&timers_[i], tl_, TIMER_SCALE_NS, run_cb, &slots_[i]);
        slots_[i] = { this, i };
        return &timers_[i];
    }
    struct Slot {
        TimerListTest *self;
        int index;
    };
    static void run_cb(void *opaque)
    {
        auto *slot = (Slot *)opaque;
        slot->self->ran_.push_back(slot->index);
    }

    // About 146 years in nanoseconds: not reached during a test, yet with ample room to add
    // offsets without overflow.
    static constexpr int64_t far = INT64_MAX / 2;
    YVORTimerList *tl_ = nullptr;
    YVORTimer timers_[4] = {};
    Slot slots_[4] = {};
    std::vector<int> ran_;
    int notified_ = 0;
};

TEST_F(TimerListTest, NegativeExpiryIsDueAtOnce)
{
    YVORTimer *t = timer(0);
    EXPECT_FALSE(timer_pending(t));
    EXPECT_EQ(timer_expire_time_ns(t), -1);
    // The expiry is clamped to 0, because -1 is what timer_expire_time_ns() reports for a timer
    // that is not armed.
    timer_mod_ns(t, -5);
    EXPECT_TRUE(timer_pending(t));
    EXPECT_EQ(timer_expire_time_ns(t), 0);
    EXPECT_TRUE(timerlist_expired(tl_));
    EXPECT_EQ(timerlist_deadline_ns(tl_), 0);
    EXPECT_TRUE(timerlist_run_timers(tl_));
    EXPECT_EQ(ran_, std::vector<int>{ 0 });
    EXPECT_FALSE(timer_pending(t));
    EXPECT_FALSE(timerlist_has_timers(tl_));
    EXPECT_FALSE(timerlist_run_timers(tl_));
}

TEST_F(TimerListTest, EqualExpiriesRunInArmingOrderAndFutureOnesWait)
{
    // Armed in the order 2, 0, 3, 1. A timer with an equal expiry is queued behind those already
    // there, so 1 lands after 0 but ahead of the far timer 3.
    timer_mod_ns(timer(2), 10);
    timer_mod_ns(timer(0), 10);
    timer_mod_ns(timer(3), far);
    timer_mod_ns(timer(1), 10);
    EXPECT_TRUE(timerlist_run_timers(tl_));
    EXPECT_EQ(ran_, (std::vector<int>{ 2, 0, 1 }));
    EXPECT_TRUE(timer_pending(&timers_[3]));
    EXPECT_FALSE(timerlist_expired(tl_));
    EXPECT_GT(timerlist_deadline_ns(tl_), 0);
}

TEST_F(TimerListTest, NotifiesOnlyWhenTheHeadMovesEarlier)
{
    timer_mod_ns(timer(0), far);        /* first timer: new head */
    EXPECT_EQ(notified_, 1);
    timer_mod_ns(timer(1), far + 10);   /* behind the head */
    EXPECT_EQ(notified_, 1);
    // The head's expiry goes from far to far + 10 here. Whoever waits for the old deadline wakes
    // too early at worst, so no notification is needed.
    timer_mod_ns(&timers_[0], far + 20); /* head re-armed later: 1 is head now */
    EXPECT_EQ(notified_, 1);
    timer_mod_ns(timer(2), far - 10);   /* new earliest */
    EXPECT_EQ(notified_, 2);
    timer_del(&timers_[2]);
    EXPECT_FALSE(timer_pending(&timers_[2]));
    EXPECT_EQ(notified_, 2);
}

TEST_F(TimerListTest, AnticipateOnlyMovesEarlier)
{
    YVORTimer *t = timer(0);
    timer_mod_ns(t, far + 100);
    notified_ = 0;
    // A later time leaves the armed timer and its list untouched, hence no notification; the
    // earlier one below moves the head and gives one.
    timer_mod_anticipate_ns(t, far + 200);
    EXPECT_EQ(timer_expire_time_ns(t), far + 100);
    EXPECT_EQ(notified_, 0);
    timer_mod_anticipate_ns(t, far + 50);
    EXPECT_EQ(timer_expire_time_ns(t), far + 50);
    EXPECT_EQ(notified_, 1);

    /* An idle timer is armed; the scaled form multiplies. */
    YVORTimer *u = timer(1);
    // Replaces the nanosecond scale that timer() set, so 7 becomes 7 * 1000000 ns. The time given
    // to timer_expired() is in the same scale, and a timer counts as expired when that time equals
    // its expiry.
    timer_init_tl(u, tl_, TIMER_SCALE_MS, run_cb, &slots_[1]);
    timer_mod_anticipate(u, 7);
    EXPECT_EQ(timer_expire_time_ns(u), 7000000);
    EXPECT_TRUE(timer_expired(u, 7));
    EXPECT_FALSE(timer_expired(u, 6));
    /* A huge time saturates instead of overflowing. */
    timer_mod(u, INT64_MAX / 1000);
    // Scaled by 1000000, the argument would be about 1000 times INT64_MAX.
    EXPECT_EQ(timer_expire_time_ns(u), INT64_MAX);
}

struct Rearm {
    YVORTimer timer;
    int runs;
};

static void rearm_cb(void *opaque)
{
    auto *r = (Rearm *)opaque;
    // Runs one and two re-arm and run three does not, which ends the pass. The limit matters:
    // expiry 0 is always due, so re-arming without end would keep the pass going.
    if (++r->runs < 3) {
        timer_mod_ns(&r->timer, 0);
    }
}

TEST_F(TimerListTest, RearmedForPassedTimeRunsAgainInTheSamePass)
{
    Rearm r = {};
    timer_init_tl(&r.timer, tl_, TIMER_SCALE_NS, rearm_cb, &r);
    timer_mod_ns(&r.timer, 0);
    EXPECT_TRUE(timerlist_run_timers(tl_));
    EXPECT_EQ(r.runs, 3);
    EXPECT_FALSE(timer_pending(&r.timer));
}

TEST_F(TimerListTest, GroupDeadlineTreatsMinusOneAsLatest)
{
    YVORTimerListGroup tlg;
    timerlistgroup_init(&tlg, nullptr, nullptr);
    // No list has a deadline yet. Taken as a plain number, -1 would win a minimum against real
    // deadlines, so the group has to treat it as no limit.
    EXPECT_EQ(timerlistgroup_deadline_ns(&tlg), -1);

    YVORTimer host, virt;
    timer_init_tl(&host, tlg.tl[YVOR_CLOCK_HOST], TIMER_SCALE_NS, run_cb, &slots_[0]);
    timer_init_tl(&virt, tlg.tl[YVOR_CLOCK_VIRTUAL], TIMER_SCALE_NS, run_cb, &slots_[1]);
    slots_[0] = { this, 0 };
    slots_[1] = { this, 1 };
    /* The virtual clock is disabled: no deadline, and its timers never run. */
    timer_mod_ns(&virt, 0);
    EXPECT_EQ(timerlist_deadline_ns(tlg.tl[YVOR_CLOCK_VIRTUAL]), -1);
    EXPECT_EQ(timerlistgroup_deadline_ns(&tlg), -1);
    // One hour ahead, so the timer cannot fall due during the test. Time passes between this read
    // and the deadline query, so the remaining time may be slightly below an hour.
    timer_mod_ns(&host, yvor_clock_get_ns(YVOR_CLOCK_HOST) + 3600 * 1000000000ll);
    int64_t d = timerlistgroup_deadline_ns(&tlg);
    EXPECT_GT(d, 0);
    EXPECT_LE(d, 3600 * 1000000000ll);
    EXPECT_FALSE(timerlistgroup_run_timers(&tlg));
    EXPECT_TRUE(ran_.empty());
    EXPECT_TRUE(timer_pending(&virt));

    // Disarm first, since timer_deinit() asserts on a pending timer, and release the lists only
    // once no timer refers to them.
    timer_del(&host);
    timer_del(&virt);
    timer_deinit(&host);
    timer_deinit(&virt);
    timerlistgroup_deinit(&tlg);
}

static void count_notify(void *opaque, YVORClockType type)
{
    EXPECT_EQ(type, YVOR_CLOCK_HOST);
    (*(int *)opaque)++;
}

static void count_run(void *opaque)
{
    (*(int *)opaque)++;
}

TEST(Clocks, DisabledClockRunsNothingAndEnablingNotifies)
{
    ensure_clocks();
    int notified = 0, runs = 0;
    YVORTimerList *tl = timerlist_new(YVOR_CLOCK_HOST, count_notify, &notified);
    YVORTimer t;
    timer_init_tl(&t, tl, TIMER_SCALE_NS, count_run, &runs);
    timer_mod_ns(&t, 0);
    EXPECT_EQ(notified, 1);

    // Disabling stops running and hides the deadline, but the due timer stays queued and runs
    // after the clock is enabled again.
    yvor_clock_enable(YVOR_CLOCK_HOST, false);
    EXPECT_FALSE(timerlist_run_timers(tl));
    EXPECT_EQ(timerlist_deadline_ns(tl), -1);
    EXPECT_TRUE(timer_pending(&t));
    // Going from disabled to enabled notifies the list so that a waiter can recompute its
    // deadline. Enabling a clock that is already enabled changes nothing and stays silent.
    yvor_clock_enable(YVOR_CLOCK_HOST, true);
    EXPECT_EQ(notified, 2);
    yvor_clock_enable(YVOR_CLOCK_HOST, true);
    EXPECT_EQ(notified, 2);
    EXPECT_TRUE(timerlist_run_timers(tl));
    EXPECT_EQ(runs, 1);

    timer_deinit(&t);
    timerlist_free(tl);
}

TEST(Clocks, RealtimeIsSteadyAndTimeOfDayIsRecent)
{
    ensure_clocks();
    int64_t a = yvor_clock_get_ns(YVOR_CLOCK_REALTIME);
    int64_t b = yvor_clock_get_ns(YVOR_CLOCK_REALTIME);
    EXPECT_LE(a, b);
    /* Later than 2020-01-01 in nanoseconds since 1970. */
    EXPECT_GT(yvor_clock_get_ns(YVOR_CLOCK_VIRTUAL_RT), 1577836800ll * 1000000000);
    EXPECT_FALSE(yvor_clock_has_timers(YVOR_CLOCK_REALTIME));
    EXPECT_EQ(yvor_clock_deadline_ns_all(YVOR_CLOCK_VIRTUAL), -1);
}

static int64_t fake_now;
static int64_t fake_source(void)
{
    return fake_now;
}

struct ResetWatch {
    Notifier n;
    int calls;
    int64_t seen;
};

// The notifier is embedded in ResetWatch, so container_of recovers the record from it. The data
// argument points to the new clock time, not to the size of the jump.
static void reset_cb(Notifier *n, void *data)
{
    auto *w = container_of(n, ResetWatch, n);
    w->calls++;
    w->seen = *(int64_t *)data;
}

TEST(Clocks, HostClockJumpsNotifyResetNotifiers)
{
    ensure_clocks();
    ResetWatch w = {};
    w.n.notify = reset_cb;
    yvor_clock_register_reset_notifier(YVOR_CLOCK_HOST, &w.n);
    timer_test_set_time_of_day_source(fake_source);

    // A step notifies if it goes backwards at all or forwards by more than 60 s; exactly 60 s does
    // not count as a jump.
    static const struct {
        int64_t step;
        bool notifies;
    } steps[] = {
        { 0, false },
        { 1, false },
        { -1, true },
        { 60000000000ll, false },
        { 60000000001ll, true },
        { 59999999999ll, false },
    };
    fake_now = 1000000000000ll;
    // Sets the reference for the first comparison, so that step 0 is measured from fake_now and
    // not from an earlier reading.
    yvor_clock_set_last(YVOR_CLOCK_HOST, fake_now);
    for (const auto &s : steps) {
        int before = w.calls;
        fake_now += s.step;
        EXPECT_EQ(yvor_clock_get_ns(YVOR_CLOCK_HOST), fake_now);
        EXPECT_EQ(w.calls - before, s.notifies ? 1 : 0) << "step " << s.step;
        EXPECT_EQ(yvor_clock_get_last(YVOR_CLOCK_HOST), fake_now);
    }
    // The fifth step was the last to notify, so the time seen then is the present time less the
    // sixth step.
    EXPECT_EQ(w.seen, fake_now - 59999999999ll);

    /* The first read after set-up (last at the most negative value) notifies. */
    yvor_clock_set_last(YVOR_CLOCK_HOST, INT64_MIN);
    int before = w.calls;
    yvor_clock_get_ns(YVOR_CLOCK_HOST);
    EXPECT_EQ(w.calls, before + 1);

    timer_test_set_time_of_day_source(nullptr);
    // The notifier lives on this stack frame and must be unlinked before the function returns.
    yvor_clock_unregister_reset_notifier(YVOR_CLOCK_HOST, &w.n);
}

TEST(PollHelpers, TimeoutNsToMs)
{
    // Part milliseconds round up, so 1000001 ns gives 2 ms and a poll does not wake before its
    // deadline. Negative times mean wait without limit and become -1; large ones are capped at the
    // largest int.
    static const struct {
        int64_t ns;
        int ms;
    } cases[] = {
        { -1, -1 },
        { INT64_MIN, -1 },
        { 0, 0 },
        { 1, 1 },
        { 1000000, 1 },
        { 1000001, 2 },
        { 2147483647ll * 1000000, 2147483647 },
        { 2147483648ll * 1000000, 2147483647 },
        { INT64_MAX, 2147483647 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(yvor_timeout_ns_to_ms(c.ns), c.ms) << c.ns;
    }
}

// The statements run in a child process, so their armed timers never reach the parent. They cover
// a second initialisation, freeing a list with an armed timer, and deinitialising an armed timer.
TEST(TimerDeathTest, MisuseStopsTheProcess)
{
    ensure_clocks();
    EXPECT_DEATH(init_clocks(nullptr), "Assertion");
    EXPECT_DEATH(
        {
            YVORTimerList *tl = timerlist_new(YVOR_CLOCK_REALTIME, nullptr, nullptr);
            YVORTimer *t = timer_new_tl(tl, TIMER_SCALE_NS, nullptr, nullptr);
            timer_mod_ns(t, INT64_MAX);
            timerlist_free(tl);
        },
        "Assertion");
    EXPECT_DEATH(
        {
            YVORTimer *t = timer_new(YVOR_CLOCK_REALTIME, TIMER_SCALE_NS, nullptr, nullptr);
            timer_mod_ns(t, INT64_MAX);
            timer_deinit(t);
        },
        "Assertion");
}

} // namespace
