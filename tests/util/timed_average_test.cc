/*
 * Checks an average over recent time that is kept in two overlapping windows, using a fake time of
 * day instead of waiting. The fixture installs the fake source before a test sets up its average,
 * since set-up derives the window expirations from the current time. Tests then move fake_now
 * forward and read or account values, which is when expired windows are reset and the reporting
 * window switches.
 */
#include <gtest/gtest.h>

#include "yvor/osdep.h"
#include "yvor/timed-average.h"

namespace {

constexpr int64_t SEC = 1000000000;

int64_t fake_now;

/* The averages here read the host clock, whose time of day a test can set. */
int64_t FakeTimeOfDay()
{
    return fake_now;
}

class TimedAverageTest : public testing::Test {
  protected:
    void SetUp() override
    {
        fake_now = 5 * SEC;
        timer_test_set_time_of_day_source(FakeTimeOfDay);
    }
    void TearDown() override { timer_test_set_time_of_day_source(nullptr); }

    static void AdvanceTo(int64_t t) { fake_now = t; }
};

TEST_F(TimedAverageTest, FreshAverageReportsZeros)
{
    TimedAverage ta;
    timed_average_init(&ta, YVOR_CLOCK_HOST, 3 * SEC);
    uint64_t elapsed = 1;
    EXPECT_EQ(timed_average_min(&ta), 0u);
    EXPECT_EQ(timed_average_max(&ta), 0u);
    EXPECT_EQ(timed_average_avg(&ta), 0u);
    EXPECT_EQ(timed_average_sum(&ta, &elapsed), 0u);
    EXPECT_EQ(elapsed, 2u * SEC); /* window 0: a 4 s period, 2 s before it expires */
}

TEST_F(TimedAverageTest, WindowsExpireStaggeredAndTheOtherWindowReports)
{
    const int64_t t0 = fake_now;
    TimedAverage ta;
    timed_average_init(&ta, YVOR_CLOCK_HOST, 3 * SEC);
    // The 3 s asked for becomes a 4 s period, with the windows expiring half a period apart. A
    // value accounted goes into both.
    EXPECT_EQ(ta.period, 4u * SEC);
    EXPECT_EQ(ta.windows[0].expiration, t0 + 2 * SEC);
    EXPECT_EQ(ta.windows[1].expiration, t0 + 4 * SEC);

    // One nanosecond before the first expiry, so nothing is reset yet and the average is (10 + 30
    // + 35) / 3 = 25.
    AdvanceTo(t0 + 2 * SEC - 1);
    timed_average_account(&ta, 10);
    timed_average_account(&ta, 30);
    timed_average_account(&ta, 35);
    EXPECT_EQ(timed_average_min(&ta), 10u);
    EXPECT_EQ(timed_average_max(&ta), 35u);
    EXPECT_EQ(timed_average_avg(&ta), 25u);

    /* Window 0 expires: window 1, reset later, still holds the values. */
    AdvanceTo(t0 + 2 * SEC);
    EXPECT_EQ(timed_average_max(&ta), 35u);
    EXPECT_EQ(ta.current, 1u);
    EXPECT_EQ(ta.windows[0].expiration, t0 + 6 * SEC);
    uint64_t elapsed;
    EXPECT_EQ(timed_average_sum(&ta, &elapsed), 75u);
    EXPECT_EQ(elapsed, 2u * SEC);

    timed_average_account(&ta, 4);
    /* Window 1 expires: window 0 reports only what came after its reset. */
    AdvanceTo(t0 + 4 * SEC + 7);
    EXPECT_EQ(timed_average_sum(&ta, &elapsed), 4u);
    EXPECT_EQ(ta.current, 0u);
    EXPECT_EQ(elapsed, 2u * SEC + 7);
    EXPECT_EQ(timed_average_min(&ta), 4u);
    EXPECT_EQ(ta.windows[1].expiration, t0 + 8 * SEC);
}

TEST_F(TimedAverageTest, LongIdleKeepsWindowsOnTheirGrid)
{
    const int64_t t0 = fake_now;
    TimedAverage ta;
    timed_average_init(&ta, YVOR_CLOCK_HOST, 3 * SEC);
    timed_average_account(&ta, 99);

    // Many whole periods are skipped at once. The next grid points after 1000 s are t0 + 1002 s
    // for window 0 and t0 + 1004 s for window 1, so the half-period stagger survives.
    AdvanceTo(t0 + 1000 * SEC + 123);
    EXPECT_EQ(timed_average_max(&ta), 0u);
    int64_t e0 = ta.windows[0].expiration, e1 = ta.windows[1].expiration;
    EXPECT_GT(e0, fake_now);
    EXPECT_GT(e1, fake_now);
    EXPECT_EQ((e0 - (t0 + 2 * SEC)) % (4 * SEC), 0);
    EXPECT_EQ((e1 - (t0 + 4 * SEC)) % (4 * SEC), 0);
    EXPECT_EQ(std::llabs(e1 - e0), 2 * SEC);
}

TEST_F(TimedAverageTest, ZeroPeriodIsAProgrammingError)
{
    TimedAverage ta;
    EXPECT_DEATH(timed_average_init(&ta, YVOR_CLOCK_HOST, 0), "ta->period != 0");
}

} // namespace
