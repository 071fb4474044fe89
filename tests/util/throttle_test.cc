/*
 * Checks I/O throttling built on leaky buckets: configuration rules, conversion to and from the
 * limits structure, the wait and leak arithmetic, charging of requests, and the timers that delay
 * them. The plain tests work on single structures with exact numbers. The fixture adds a clock
 * that moves only when a test moves it, so a request can be scheduled, charged and retried at
 * chosen nanoseconds. In these sequences a request is tested first and charged afterwards, and the
 * leak since the previous test decides how long the next one waits.
 */
#include <gtest/gtest.h>

#include "yvor/osdep.h"

#include "block/aio.h"
#include "yvor/error.h"
#include "yvor/throttle.h"
#include "yvor/timer.h"

namespace {

// One second in nanoseconds.
constexpr int64_t NS = 1000000000;

/* A configuration built from (bucket, avg, max, burst_length) settings. */
struct BucketSetting {
    BucketType type;
    uint64_t avg;
    uint64_t max;
    uint64_t burst_length;
};

// Buckets that are not listed keep the defaults from throttle_config_init(): no rate, no burst
// rate, burst length 1. If a bucket is listed twice, the later setting wins.
ThrottleConfig make_config(std::initializer_list<BucketSetting> settings, uint64_t op_size = 0)
{
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    for (const BucketSetting &s : settings) {
        cfg.buckets[s.type].avg = s.avg;
        cfg.buckets[s.type].max = s.max;
        cfg.buckets[s.type].burst_length = s.burst_length;
    }
    cfg.op_size = op_size;
    return cfg;
}

TEST(ThrottleConfigTest, InitGivesBurstLengthOneAndNothingEnabled)
{
    ThrottleState ts;
    // Filled with a nonzero pattern so that a field the initialisation skipped would not pass for
    // a zero.
    memset(&ts, 0xa5, sizeof(ts));
    throttle_init(&ts);
    EXPECT_EQ(ts.previous_leak, 0);
    EXPECT_EQ(ts.cfg.op_size, 0u);
    for (const LeakyBucket &b : ts.cfg.buckets) {
        EXPECT_EQ(b.avg, 0u);
        EXPECT_EQ(b.max, 0u);
        EXPECT_EQ(b.level, 0.0);
        EXPECT_EQ(b.burst_level, 0.0);
        EXPECT_EQ(b.burst_length, 1u);
    }
    EXPECT_FALSE(throttle_enabled(&ts.cfg));
    // Nothing enabled is still a valid configuration, and the error pointer may be null.
    EXPECT_TRUE(throttle_is_valid(&ts.cfg, nullptr));

    /* A burst rate alone does not enable throttling. */
    ThrottleConfig cfg = make_config({ { THROTTLE_OPS_WRITE, 0, 10, 1 } });
    EXPECT_FALSE(throttle_enabled(&cfg));
    cfg.buckets[THROTTLE_OPS_WRITE].avg = 1;
    EXPECT_TRUE(throttle_enabled(&cfg));
}

/* One case per rule of the check, in the order the check applies them. */
TEST(ThrottleConfigTest, ValidityTable)
{
    constexpr uint64_t V = THROTTLE_VALUE_MAX;
    struct Case {
        ThrottleConfig cfg;
        const char *msg; /* null: valid */
    };
    const char *both = "bps/iops/max total values and read/write values cannot be used at the same time";
    const char *range = "bps/iops/max values must be within [0, 1000000000000000]";
    // Several rows sit on a limit. V itself is accepted and V + 1 is not. With a burst rate of
    // 1000, a length of V / 1000 keeps the product within V, and one more second takes it over. An
    // average equal to the burst rate is also allowed.
    const Case cases[] = {
        { make_config({ { THROTTLE_BPS_TOTAL, 100, 0, 1 }, { THROTTLE_OPS_READ, 5, 0, 1 } }), nullptr },
        { make_config({ { THROTTLE_BPS_READ, 100, 0, 1 }, { THROTTLE_BPS_WRITE, 50, 0, 1 } }), nullptr },
        { make_config({ { THROTTLE_BPS_TOTAL, 100, 0, 1 }, { THROTTLE_BPS_READ, 100, 0, 1 } }), both },
        { make_config({ { THROTTLE_OPS_TOTAL, 100, 0, 1 }, { THROTTLE_OPS_WRITE, 1, 0, 1 } }), both },
        /* Total max with a read max, the averages alone being fine. */
        { make_config({ { THROTTLE_BPS_TOTAL, 0, 10, 1 }, { THROTTLE_BPS_WRITE, 10, 20, 1 } }), both },
        { make_config({ { THROTTLE_OPS_TOTAL, 1, 10, 1 }, { THROTTLE_OPS_READ, 0, 10, 1 } }), both },
        /* The conflict is reported before anything else, even a bad rate. */
        { make_config({ { THROTTLE_BPS_TOTAL, V + 1, 0, 1 }, { THROTTLE_BPS_READ, 1, 0, 1 } }), both },
        { make_config({ { THROTTLE_BPS_TOTAL, 100, 0, 1 } }, 4096), "iops size requires an iops value to be set" },
        { make_config({ { THROTTLE_OPS_READ, 100, 0, 1 } }, 4096), nullptr },
        { make_config({ { THROTTLE_BPS_READ, V, V, 1 } }), nullptr },
        { make_config({ { THROTTLE_BPS_READ, V + 1, 0, 1 } }), range },
        { make_config({ { THROTTLE_OPS_WRITE, 10, V + 1, 1 } }), range },
        { make_config({ { THROTTLE_OPS_TOTAL, 10, 20, 0 } }), "the burst length cannot be 0" },
        { make_config({ { THROTTLE_BPS_WRITE, 10, 0, 2 } }), "burst length set without burst rate" },
        { make_config({ { THROTTLE_BPS_TOTAL, 10, 1000, V / 1000 } }), nullptr },
        { make_config({ { THROTTLE_BPS_TOTAL, 10, 1000, V / 1000 + 1 } }), "burst length too high for this burst rate" },
        { make_config({ { THROTTLE_OPS_READ, 0, 10, 1 } }), "bps_max/iops_max require corresponding bps/iops values" },
        { make_config({ { THROTTLE_OPS_READ, 20, 10, 1 } }), "bps_max/iops_max cannot be lower than bps/iops" },
        { make_config({ { THROTTLE_OPS_READ, 10, 10, 60 } }), nullptr },
        /* Buckets are checked in order: the read bucket's fault comes first. */
        { make_config({ { THROTTLE_BPS_READ, 0, 0, 0 }, { THROTTLE_BPS_WRITE, V + 1, 0, 1 } }), "the burst length cannot be 0" },
    };
    for (size_t i = 0; i < G_N_ELEMENTS(cases); i++) {
        SCOPED_TRACE(i);
        // A copy, so that the table entry can show below whether the check modified its argument.
        ThrottleConfig cfg = cases[i].cfg;
        Error *err = nullptr;
        bool ok = throttle_is_valid(&cfg, &err);
        if (!cases[i].msg) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(err, nullptr);
        } else {
            EXPECT_FALSE(ok);
            // Asserted, since the message is read from err next.
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), cases[i].msg);
            error_free(err);
        }
        EXPECT_EQ(memcmp(&cfg, &cases[i].cfg, sizeof(cfg)), 0) << "the check changed cfg";
    }
}

TEST(ThrottleLimitsTest, ConfigToLimitsMarksEveryMemberPresent)
{
    ThrottleConfig cfg = make_config({ { THROTTLE_BPS_READ, 100, 200, 3 },
                                       { THROTTLE_OPS_TOTAL, 7, 0, 1 } },
                                     512);
    // Starts with the presence flags false, so a true one must have been set by the conversion.
    ThrottleLimits lim = {};
    throttle_config_to_limits(&cfg, &lim);
    // Three flags for each of the six buckets plus the one for the operation size, 19 in all.
    bool ThrottleLimits::*const has[] = {
        &ThrottleLimits::has_iops_total, &ThrottleLimits::has_iops_total_max,
        &ThrottleLimits::has_iops_total_max_length, &ThrottleLimits::has_iops_read,
        &ThrottleLimits::has_iops_read_max, &ThrottleLimits::has_iops_read_max_length,
        &ThrottleLimits::has_iops_write, &ThrottleLimits::has_iops_write_max,
        &ThrottleLimits::has_iops_write_max_length, &ThrottleLimits::has_bps_total,
        &ThrottleLimits::has_bps_total_max, &ThrottleLimits::has_bps_total_max_length,
        &ThrottleLimits::has_bps_read, &ThrottleLimits::has_bps_read_max,
        &ThrottleLimits::has_bps_read_max_length, &ThrottleLimits::has_bps_write,
        &ThrottleLimits::has_bps_write_max, &ThrottleLimits::has_bps_write_max_length,
        &ThrottleLimits::has_iops_size,
    };
    for (auto member : has) {
        EXPECT_TRUE(lim.*member);
    }
    EXPECT_EQ(lim.bps_read, 100);
    EXPECT_EQ(lim.bps_read_max, 200);
    EXPECT_EQ(lim.bps_read_max_length, 3);
    EXPECT_EQ(lim.iops_total, 7);
    // An unset burst rate is passed on as an explicit 0, and an untouched bucket's length as 1.
    EXPECT_EQ(lim.iops_total_max, 0);
    EXPECT_EQ(lim.iops_write_max_length, 1);
    EXPECT_EQ(lim.bps_total, 0);
    EXPECT_EQ(lim.iops_size, 512);

    /* And back: the same configuration. */
    ThrottleConfig back;
    throttle_config_init(&back);
    Error *err = nullptr;
    throttle_limits_to_config(&lim, &back, &err);
    EXPECT_EQ(err, nullptr);
    // All members were marked present, so the defaults in back were all overwritten and the two
    // must match byte for byte.
    EXPECT_EQ(memcmp(&back, &cfg, sizeof(cfg)), 0);
}

TEST(ThrottleLimitsTest, LimitsToConfigOverlaysPresentMembersAndChecks)
{
    ThrottleConfig cfg = make_config({ { THROTTLE_BPS_WRITE, 50, 0, 1 } });
    // No member is present yet. Those marked below replace the values in cfg and the others leave
    // it alone.
    ThrottleLimits lim = {};
    lim.has_iops_read = true;
    lim.iops_read = 10;
    lim.has_iops_read_max = true;
    lim.iops_read_max = 20;
    lim.has_iops_read_max_length = true;
    lim.iops_read_max_length = 4;
    Error *err = nullptr;
    throttle_limits_to_config(&lim, &cfg, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_WRITE].avg, 50u); /* absent: kept */
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_READ].avg, 10u);
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_READ].max, 20u);
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_READ].burst_length, 4u);

    struct Case {
        // Pointers to members, so each row can choose which length it spoils and which flag goes
        // with it.
        int64_t ThrottleLimits::*length;
        bool ThrottleLimits::*has;
        int64_t value;
        const char *msg;
    };
    // 1 << 32 is 4294967296, one past the upper end, and -1 is just below the lower one. A length
    // of 0 is inside the range, so it passes the conversion and is refused by the configuration
    // check instead.
    const Case cases[] = {
        { &ThrottleLimits::bps_read_max_length, &ThrottleLimits::has_bps_read_max_length,
          INT64_C(1) << 32, "bps-read-max-length value must be in the range [0, 4294967295]" },
        { &ThrottleLimits::iops_write_max_length, &ThrottleLimits::has_iops_write_max_length,
          -1, "iops-write-max-length value must be in the range [0, 4294967295]" },
        { &ThrottleLimits::iops_total_max_length, &ThrottleLimits::has_iops_total_max_length,
          0, "the burst length cannot be 0" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        ThrottleConfig partial;
        throttle_config_init(&partial);
        ThrottleLimits bad = {};
        // The total bucket is first given valid settings, to see which values have arrived when
        // the error is reported. The third row then overwrites its length.
        bad.has_bps_total = true;
        bad.bps_total = 1000;
        bad.has_bps_total_max = true;
        bad.bps_total_max = 2000;
        bad.has_bps_total_max_length = true;
        bad.bps_total_max_length = 5;
        bad.*c.has = true;
        bad.*c.length = c.value;
        throttle_limits_to_config(&bad, &partial, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.msg);
        error_free(err);
        // Cleared so that the next round starts without an error and cannot read the freed one.
        err = nullptr;
        /* What was copied before the stop stays. */
        EXPECT_EQ(partial.buckets[THROTTLE_BPS_TOTAL].avg, 1000u);
        EXPECT_EQ(partial.buckets[THROTTLE_BPS_TOTAL].max, 2000u);
        EXPECT_EQ(partial.buckets[THROTTLE_BPS_TOTAL].burst_length, 5u);
    }

    /* Past the lengths the whole check runs: here on the operation size. */
    ThrottleConfig partial;
    throttle_config_init(&partial);
    ThrottleLimits sized = {};
    sized.has_iops_size = true;
    sized.iops_size = 4096;
    throttle_limits_to_config(&sized, &partial, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "iops size requires an iops value to be set");
    error_free(err);
    // The refused size is in the configuration all the same: the check runs after the copy and
    // does not undo it.
    EXPECT_EQ(partial.op_size, 4096u);

    /* A negative rate is out of range, never a small one. */
    ThrottleLimits negative = {};
    negative.has_bps_read = true;
    negative.bps_read = -1;
    throttle_config_init(&partial);
    err = nullptr;
    throttle_limits_to_config(&negative, &partial, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "bps/iops/max values must be within [0, 1000000000000000]");
    error_free(err);
}

// Without a burst rate the bucket holds a tenth of a second of avg: for 1000 that is 100, so a
// level of 600 waits 500 / 1000 s. With one it holds max * burst_length, and the excess drains at
// avg: 60001 against 60000 at 100 per second gives 10 ms.
TEST(LeakyBucketTest, ComputeWaitTable)
{
    struct Case {
        LeakyBucket bkt;
        int64_t wait;
    };
    // The fields are avg, max, level, burst_level and burst_length. For bursts longer than 1 the
    // burst level is checked as well, against a tenth of max and draining at max: 150 against 100
    // at 1000 per second gives 50 ms. The capped row would need about 1e21 ns, while an int64 ends
    // near 9.2e18.
    const Case cases[] = {
        { { 0, 0, 1e9, 0, 1 }, 0 },                     /* no limit */
        { { 1000, 0, 100, 0, 1 }, 0 },                  /* a tenth of a second passes */
        { { 1000, 0, 600, 0, 1 }, NS / 2 },             /* (600 - 100) / 1000 s */
        { { 1000, 0, 100.5, 0, 1 }, 500000 },
        { { 3, 0, 1.3, 0, 1 }, 333333333 },             /* truncated */
        /* avg 100, max 1000, 60 s bursts: bucket 60000, burst bucket 100. */
        { { 100, 1000, 60000, 100, 60 }, 0 },
        { { 100, 1000, 60001, 0, 60 }, NS / 100 },
        { { 100, 1000, 60000, 101, 60 }, NS / 1000 },
        { { 100, 1000, 59000, 150, 60 }, NS / 20 },
        /* burst_length 1: the burst level plays no part. */
        { { 100, 1000, 1000, 1e6, 1 }, 0 },
        { { 100, 1000, 1001, 0, 1 }, NS / 100 },
        /* A wait beyond the int64 range is capped, never converted out of range. */
        { { 1, 0, 1e12, 0, 1 }, 9000000000000000000LL },
    };
    for (size_t i = 0; i < G_N_ELEMENTS(cases); i++) {
        SCOPED_TRACE(i);
        LeakyBucket bkt = cases[i].bkt;
        EXPECT_EQ(throttle_compute_wait(&bkt), cases[i].wait);
    }
}

// The level loses avg per second: half a second at 1000 takes 800 to 300, and a full second more
// stops at 0. With a burst length of 2 the burst level loses max per second as well: an eighth of
// a second at 2000 takes 500 to 250.
TEST(LeakyBucketTest, LeakClampsAtZeroAndTouchesBurstOnlyWithBursts)
{
    LeakyBucket bkt = { 1000, 2000, 800, 500, 1 };
    throttle_leak_bucket(&bkt, NS / 2);
    EXPECT_DOUBLE_EQ(bkt.level, 300);
    EXPECT_DOUBLE_EQ(bkt.burst_level, 500);
    throttle_leak_bucket(&bkt, NS);
    EXPECT_DOUBLE_EQ(bkt.level, 0);

    bkt = { 1000, 2000, 800, 500, 2 };
    throttle_leak_bucket(&bkt, NS / 8);
    EXPECT_DOUBLE_EQ(bkt.level, 675);
    EXPECT_DOUBLE_EQ(bkt.burst_level, 250);
    throttle_leak_bucket(&bkt, NS / 2);
    EXPECT_DOUBLE_EQ(bkt.burst_level, 0);
}

TEST(ThrottleAccountTest, ChargesTheDirectionAndFractionalOperations)
{
    ThrottleState ts;
    throttle_init(&ts);
    // Set directly and without any rate: the buckets are charged even though no limit is enabled.
    ts.cfg.op_size = 4096;
    ts.cfg.buckets[THROTTLE_OPS_TOTAL].burst_length = 2;
    ts.cfg.buckets[THROTTLE_BPS_WRITE].burst_length = 3;

    // true means a write. It is charged to the total and write buckets, and counts as 10000 / 4096
    // = 2.44140625 operations.
    throttle_account(&ts, true, 10000);
    // Points into ts, so the checks after the later charges see the new levels through it.
    const LeakyBucket *b = ts.cfg.buckets;
    EXPECT_DOUBLE_EQ(b[THROTTLE_BPS_TOTAL].level, 10000);
    EXPECT_DOUBLE_EQ(b[THROTTLE_BPS_WRITE].level, 10000);
    EXPECT_DOUBLE_EQ(b[THROTTLE_BPS_READ].level, 0);
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_TOTAL].level, 2.44140625);
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_WRITE].level, 2.44140625);
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_READ].level, 0);
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_TOTAL].burst_level, 2.44140625);
    EXPECT_DOUBLE_EQ(b[THROTTLE_BPS_WRITE].burst_level, 10000);
    EXPECT_DOUBLE_EQ(b[THROTTLE_BPS_TOTAL].burst_level, 0); /* burst length 1 */
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_WRITE].burst_level, 0);

    throttle_account(&ts, false, 1000); /* below op_size: one operation */
    EXPECT_DOUBLE_EQ(b[THROTTLE_BPS_TOTAL].level, 11000);
    EXPECT_DOUBLE_EQ(b[THROTTLE_BPS_READ].level, 1000);
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_READ].level, 1);
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_TOTAL].level, 3.44140625);
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_TOTAL].burst_level, 3.44140625);
    EXPECT_DOUBLE_EQ(b[THROTTLE_BPS_WRITE].level, 10000);

    // With no operation size a request is one operation whatever its length, so this megabyte
    // takes the read level from 1 to 2.
    ts.cfg.op_size = 0;
    throttle_account(&ts, false, 1 << 20);
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_READ].level, 2);
}

/*
 * A state on YVOR_CLOCK_HOST, whose time source the test sets, with both
 * timers on a list of the fixture's own.
 */
class ThrottleScheduleTest : public ::testing::Test
{
  protected:
    // Static because the time source is a plain function that has no fixture object to read from.
    static int64_t now_;
    static int64_t fake_time() { return now_; }

    void SetUp() override
    {
        // The clocks belong to the process, so a second test must not set them up again.
        if (!main_loop_tlg.tl[YVOR_CLOCK_REALTIME]) {
            init_clocks(nullptr);
        }
        // Starts well above zero, which leaves room for a test to step the clock back.
        now_ = 1000 * NS;
        timer_test_set_time_of_day_source(fake_time);
        // A list that no event loop runs: the timers can be armed and inspected, but moving the
        // clock does not fire them.
        tl_ = timerlist_new(YVOR_CLOCK_HOST, nullptr, nullptr);
        tt_ = ThrottleTimers{};
        tt_.clock_type = YVOR_CLOCK_HOST;
        tt_.timers[0] = timer_new_tl(tl_, TIMER_SCALE_NS, noop_cb, nullptr);
        tt_.timers[1] = timer_new_tl(tl_, TIMER_SCALE_NS, noop_cb, nullptr);
        throttle_init(&ts_);
    }
    void TearDown() override
    {
        // A test may already have destroyed the timers itself, and destroying them twice would
        // stop the process.
        if (throttle_timers_are_initialized(&tt_)) {
            throttle_timers_destroy(&tt_);
        }
        EXPECT_FALSE(throttle_timers_are_initialized(&tt_));
        EXPECT_EQ(tt_.timers[1], nullptr);
        // Only after the timers on the list are gone.
        timerlist_free(tl_);
        // Gives later tests the default time source back.
        timer_test_set_time_of_day_source(nullptr);
    }
    static void noop_cb(void *) {}

    // Besides installing the settings, this empties the buckets and takes now_ as the start of the
    // leak. The operation size is 0, so each request counts as one operation.
    void configure(std::initializer_list<BucketSetting> settings)
    {
        ThrottleConfig cfg = make_config(settings);
        ASSERT_TRUE(throttle_is_valid(&cfg, nullptr));
        throttle_config(&ts_, YVOR_CLOCK_HOST, &cfg);
    }

    YVORTimerList *tl_ = nullptr;
    ThrottleTimers tt_{};
    ThrottleState ts_{};
};
int64_t ThrottleScheduleTest::now_;

TEST_F(ThrottleScheduleTest, FirstRequestRunsThenTheTimerWaitsForTheLeak)
{
    // At 1000 bytes per second the bucket holds 100. After a charge of 600 the next request has to
    // wait for 500 bytes to leak, which takes half a second.
    configure({ { THROTTLE_BPS_TOTAL, 1000, 0, 1 } });
    EXPECT_EQ(ts_.previous_leak, now_);

    /* Tested before it is charged: the first request runs whatever its size. */
    EXPECT_FALSE(throttle_schedule_timer(&ts_, &tt_, false));
    throttle_account(&ts_, false, 600);

    now_ += 1; /* a nanosecond leaks 1e-6 bytes */
    // True means that the request must wait. Index 0 holds the read timer and index 1 the write
    // timer, so only the latter may be pending.
    EXPECT_TRUE(throttle_schedule_timer(&ts_, &tt_, true));
    EXPECT_FALSE(timer_pending(tt_.timers[0]));
    ASSERT_TRUE(timer_pending(tt_.timers[1]));
    int64_t expiry = timer_expire_time_ns(tt_.timers[1]);
    // The tolerance covers the nanosecond that has already leaked and rounding in the
    // floating-point levels.
    EXPECT_NEAR((double)expiry, (double)(now_ + NS / 2), 2.0);

    /* A pending timer is left as it was. */
    now_ += NS / 4;
    EXPECT_TRUE(throttle_schedule_timer(&ts_, &tt_, true));
    EXPECT_EQ(timer_expire_time_ns(tt_.timers[1]), expiry);

    /* The other direction arms its own timer, for the rest of the wait. */
    EXPECT_TRUE(throttle_schedule_timer(&ts_, &tt_, false));
    EXPECT_NEAR((double)timer_expire_time_ns(tt_.timers[0]), (double)expiry, 2.0);

    now_ = expiry + 1;
    EXPECT_FALSE(throttle_schedule_timer(&ts_, &tt_, false));
    // 600 less the 500 leaked in half a second, which is exactly what the bucket may hold.
    EXPECT_NEAR(ts_.cfg.buckets[THROTTLE_BPS_TOTAL].level, 100, 1e-3);

    /* Reconfiguring empties the buckets and restarts the leak clock. */
    throttle_account(&ts_, true, 5000);
    // Moves the clock so that a leak start left over from before would differ from now_.
    now_ += 7;
    configure({ { THROTTLE_BPS_TOTAL, 1000, 0, 1 } });
    EXPECT_EQ(ts_.cfg.buckets[THROTTLE_BPS_TOTAL].level, 0);
    EXPECT_EQ(ts_.previous_leak, now_);
}

TEST_F(ThrottleScheduleTest, ReadsIgnoreWriteBucketsAndAClockStepBackDoesNotLeak)
{
    // 10 operations per second give a capacity of 1. Two writes raise the level to 2, so a third
    // waits for 0.1 s while a read is not held up.
    configure({ { THROTTLE_OPS_WRITE, 10, 0, 1 } });
    throttle_account(&ts_, true, 512);
    throttle_account(&ts_, true, 512);

    EXPECT_FALSE(throttle_schedule_timer(&ts_, &tt_, false));
    EXPECT_TRUE(throttle_schedule_timer(&ts_, &tt_, true));

    // Removes the armed timer, since a pending one would be left as it is and the next call would
    // not have to arm it.
    timer_del(tt_.timers[1]);
    // Ten seconds backwards. A negative leak would add 100 operations to the level; instead it
    // stays at 2 and only the reference time moves.
    now_ -= 10 * NS;
    EXPECT_TRUE(throttle_schedule_timer(&ts_, &tt_, true));
    EXPECT_EQ(ts_.previous_leak, now_);
    EXPECT_DOUBLE_EQ(ts_.cfg.buckets[THROTTLE_OPS_WRITE].level, 2);
    /* From the new reference point the leak runs as usual: 1 op in 0.1 s. */
    now_ += NS / 10;
    EXPECT_FALSE(throttle_schedule_timer(&ts_, &tt_, true));
    EXPECT_DOUBLE_EQ(ts_.cfg.buckets[THROTTLE_OPS_WRITE].level, 1);
}

// 2^50 bytes at 1 byte per second is about 1.1e24 ns, far beyond an int64. The wait is capped at
// 9e18, and adding the current time of 1e12 still fits, so the expiry lies in the future and has
// not wrapped.
TEST_F(ThrottleScheduleTest, AHugeWaitArmsTheTimerWithoutOverflow)
{
    configure({ { THROTTLE_BPS_READ, 1, 0, 1 } });
    throttle_account(&ts_, false, UINT64_C(1) << 50);
    EXPECT_TRUE(throttle_schedule_timer(&ts_, &tt_, false));
    EXPECT_GT(timer_expire_time_ns(tt_.timers[0]), now_);
}

/* Timers made in a context fire there, with the direction's callback. */
TEST_F(ThrottleScheduleTest, TimersInAContextRunTheirDirectionsCallback)
{
    // The fixture's own timers go first, since the init below puts new ones in tt_.
    throttle_timers_destroy(&tt_);
    AioContext *ctx = aio_context_new(&error_abort);
    struct Calls {
        int reads = 0;
        int writes = 0;
    } calls;
    // No captures, so that they convert to plain callbacks; the counters arrive through the opaque
    // pointer.
    auto read_cb = [](void *opaque) { ((Calls *)opaque)->reads++; };
    auto write_cb = [](void *opaque) { ((Calls *)opaque)->writes++; };
    throttle_timers_init(&tt_, ctx, YVOR_CLOCK_HOST, read_cb, write_cb, &calls);
    ASSERT_TRUE(throttle_timers_are_initialized(&tt_));
    ASSERT_NE(tt_.timers[1], nullptr);
    EXPECT_EQ(tt_.timers[0]->timer_list, ctx->tlg.tl[YVOR_CLOCK_HOST]);
    EXPECT_EQ(tt_.timers[1]->timer_list, ctx->tlg.tl[YVOR_CLOCK_HOST]);

    // The capacity is 1 operation and two are charged, so the read timer is armed for 0.1 s ahead.
    configure({ { THROTTLE_OPS_TOTAL, 10, 0, 1 } });
    throttle_account(&ts_, false, 4096);
    throttle_account(&ts_, false, 4096);
    EXPECT_TRUE(throttle_schedule_timer(&ts_, &tt_, false));
    // The clock has not moved since the timer was armed, so this poll must not fire it.
    aio_poll(ctx, false);
    EXPECT_EQ(calls.reads, 0);

    now_ += NS / 10;
    aio_poll(ctx, false);
    EXPECT_EQ(calls.reads, 1);
    EXPECT_EQ(calls.writes, 0);
    // One operation has leaked by now, which brings the level down to the capacity, so a write may
    // run too.
    EXPECT_FALSE(throttle_schedule_timer(&ts_, &tt_, true));

    /* Moving to another context: detach frees, attach makes new timers. */
    throttle_timers_detach_aio_context(&tt_);
    EXPECT_FALSE(throttle_timers_are_initialized(&tt_));
    throttle_timers_attach_aio_context(&tt_, ctx);
    EXPECT_TRUE(throttle_timers_are_initialized(&tt_));
    // The timers are on the context's lists, so they go before the context is released. TearDown
    // then finds none and skips its own destroy.
    throttle_timers_destroy(&tt_);
    aio_context_unref(ctx);
}

TEST(ThrottleTimersDeathTest, DestroyingAMissingTimerStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both timer pointers are null, as they are before an init or after a detach.
    ThrottleTimers tt{};
    EXPECT_DEATH(throttle_timers_destroy(&tt), "timer != NULL");
}

} // namespace
