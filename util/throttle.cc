/*
 * I/O throttling: leaky buckets, their configuration check and the timers
 * that wake throttled requests.
 */
#include "yvor/osdep.h"

#include "yvor/throttle.h"

#include "block/aio.h"
#include "yvor/error.h"

namespace {

// Held as a double so that rate times nanoseconds is computed in floating point, where large
// products lose precision instead of overflowing an integer.
constexpr double NANOSECONDS_PER_SECOND = 1000000000.0;

/*
 * The wait and expiry are int64 nanoseconds. A level far above a slow rate
 * (say a large request under a 1 byte/s limit) gives a wait beyond what an
 * int64 holds; such waits are capped instead of being converted out of range.
 */
constexpr double WAIT_NS_LIMIT = 9.0e18;

// Saturating sum for a non-negative now. A capped wait of 9.0e18 leaves only about 2.2e17 ns below
// INT64_MAX, so a clock reading beyond roughly seven years would overflow a plain addition.
int64_t add_wait(int64_t now, int64_t wait)
{
    if (wait > INT64_MAX - now) {
        return INT64_MAX;
    }
    return now + wait;
}

/* Leaks every bucket by the time since the previous leak. A clock that went
 * backwards only moves the reference point. */
void throttle_do_leak(ThrottleState *ts, int64_t now)
{
    // The levels live inside ts->cfg.buckets, next to the limits, so leaking changes the state's
    // own copy of the configuration.
    int64_t delta_ns = now - ts->previous_leak;
    ts->previous_leak = now;
    if (delta_ns <= 0) {
        return;
    }
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        throttle_leak_bucket(&ts->cfg.buckets[i], delta_ns);
    }
}

/* The largest wait among the buckets that govern the direction. */
int64_t throttle_compute_wait_for(ThrottleState *ts, bool is_write)
{
    // Indexed by is_write: row 0 for reads, row 1 for writes. The total buckets stand in both rows
    // because traffic in either direction fills them.
    static const BucketType to_check[2][4] = {
        { THROTTLE_BPS_TOTAL, THROTTLE_OPS_TOTAL, THROTTLE_BPS_READ, THROTTLE_OPS_READ },
        { THROTTLE_BPS_TOTAL, THROTTLE_OPS_TOTAL, THROTTLE_BPS_WRITE, THROTTLE_OPS_WRITE },
    };
    // A request has to satisfy all four buckets at once, so the slowest one decides and the waits
    // are not added up.
    int64_t max_wait = 0;
    for (BucketType index : to_check[is_write]) {
        int64_t wait = throttle_compute_wait(&ts->cfg.buckets[index]);
        if (wait > max_wait) {
            max_wait = wait;
        }
    }
    return max_wait;
}

/* Leaks and computes the wait; true with *next_timestamp set when one is due. */
bool throttle_compute_timer(ThrottleState *ts, bool is_write, int64_t now,
                            int64_t *next_timestamp)
{
    throttle_do_leak(ts, now);
    int64_t wait = throttle_compute_wait_for(ts, is_write);
    // An excess worth less than one nanosecond has been truncated to 0 by now and counts as no
    // wait.
    if (wait) {
        *next_timestamp = add_wait(now, wait);
        return true;
    }
    *next_timestamp = now;
    return false;
}

void throttle_timer_destroy(YVORTimer **timer)
{
    // The timer must exist, so destroying the same slot twice trips this assertion. Clearing the
    // pointer afterwards is what makes throttle_timers_are_initialized report false.
    yvor_assert(*timer != NULL);
    timer_del(*timer);
    timer_free(*timer);
    *timer = NULL;
}

bool any_avg(const ThrottleConfig *cfg, BucketType a, BucketType b, BucketType c)
{
    return cfg->buckets[a].avg || cfg->buckets[b].avg || cfg->buckets[c].avg;
}

/* One member of ThrottleLimits and the bucket it sets. */
struct LimitMember {
    // Pointers to members let one loop serve every limit of a kind, in both directions of the
    // conversion. The flag tells whether the value was given.
    bool ThrottleLimits::*has;
    int64_t ThrottleLimits::*value;
    BucketType bucket;
    const char *length_error; /* burst lengths only */
};

#define LIMIT(name, bucket) { &ThrottleLimits::has_##name, &ThrottleLimits::name, bucket, nullptr }
// The key is joined to the format text at compile time; the %u is filled with UINT32_MAX in
// throttle_limits_to_config.
#define LENGTH(name, key, bucket)                                               \
    { &ThrottleLimits::has_##name, &ThrottleLimits::name, bucket,              \
      key " value must be in the range [0, %u]" }

/* In the order they are copied: bytes before operations, total, read, write. */
const LimitMember limit_avgs[] = {
    LIMIT(bps_total, THROTTLE_BPS_TOTAL), LIMIT(bps_read, THROTTLE_BPS_READ),
    LIMIT(bps_write, THROTTLE_BPS_WRITE), LIMIT(iops_total, THROTTLE_OPS_TOTAL),
    LIMIT(iops_read, THROTTLE_OPS_READ), LIMIT(iops_write, THROTTLE_OPS_WRITE),
};
const LimitMember limit_maxes[] = {
    LIMIT(bps_total_max, THROTTLE_BPS_TOTAL), LIMIT(bps_read_max, THROTTLE_BPS_READ),
    LIMIT(bps_write_max, THROTTLE_BPS_WRITE), LIMIT(iops_total_max, THROTTLE_OPS_TOTAL),
    LIMIT(iops_read_max, THROTTLE_OPS_READ), LIMIT(iops_write_max, THROTTLE_OPS_WRITE),
};
const LimitMember limit_lengths[] = {
    LENGTH(bps_total_max_length, "bps-total-max-length", THROTTLE_BPS_TOTAL),
    LENGTH(bps_read_max_length, "bps-read-max-length", THROTTLE_BPS_READ),
    LENGTH(bps_write_max_length, "bps-write-max-length", THROTTLE_BPS_WRITE),
    LENGTH(iops_total_max_length, "iops-total-max-length", THROTTLE_OPS_TOTAL),
    LENGTH(iops_read_max_length, "iops-read-max-length", THROTTLE_OPS_READ),
    LENGTH(iops_write_max_length, "iops-write-max-length", THROTTLE_OPS_WRITE),
};

#undef LIMIT
#undef LENGTH

} // namespace

// Drains level at the avg rate: with avg 1000, half a second (500000000 ns) removes 500. Levels
// stop at 0, so idle time earns no credit beyond an empty bucket.
void throttle_leak_bucket(LeakyBucket *bkt, int64_t delta_ns)
{
    double leak = (double)bkt->avg * (double)delta_ns / NANOSECONDS_PER_SECOND;
    bkt->level = MAX(bkt->level - leak, 0.0);

    // The second level drains at the faster max rate and matters only for bursts longer than one
    // second; throttle_account fills it under the same condition.
    if (bkt->burst_length > 1) {
        leak = (double)bkt->max * (double)delta_ns / NANOSECONDS_PER_SECOND;
        bkt->burst_level = MAX(bkt->burst_level - leak, 0.0);
    }
}

// Time for the excess to drain at the given rate: 500 units over at 1000 per second give 0.5 s, or
// 500000000 ns.
int64_t throttle_do_compute_wait(double limit, double extra)
{
    double wait = extra * NANOSECONDS_PER_SECOND / limit;
    // The negated test also catches NaN, which compares false with everything. An excess of 1e10
    // bytes at 1 byte/s would need 1e19 ns and is capped here.
    if (!(wait < WAIT_NS_LIMIT)) {
        return (int64_t)WAIT_NS_LIMIT;
    }
    return (int64_t)wait;
}

// Reads the levels as they stand, so the caller leaks first. With avg 1000 and no max, the bucket
// holds 100; a level of 350 is 250 over and gives a wait of 0.25 s.
int64_t throttle_compute_wait(LeakyBucket *bkt)
{
    if (!bkt->avg) {
        return 0;
    }

    double bucket_size;
    double burst_bucket_size;
    if (!bkt->max) {
        /* A tenth of a second of traffic passes before throttling starts. */
        bucket_size = (double)bkt->avg / 10;
        burst_bucket_size = 0;
    } else {
        // With max 2000 and a burst length of 5, the main bucket holds 10000 and the burst bucket
        // 200. The product is formed before the conversion to double; throttle_is_valid keeps it
        // within THROTTLE_VALUE_MAX.
        bucket_size = (double)(bkt->max * bkt->burst_length);
        burst_bucket_size = (double)bkt->max / 10;
    }

    // Once the whole burst allowance is used up, the request waits at the avg rate, and the burst
    // level is not consulted.
    double extra = bkt->level - bucket_size;
    if (extra > 0) {
        return throttle_do_compute_wait((double)bkt->avg, extra);
    }

    /* A valid configuration never has a burst length above 1 without a
     * burst rate; the rate test keeps an unchecked one from dividing by 0. */
    if (bkt->burst_length > 1 && bkt->max) {
        // The main bucket still has room, but traffic inside a long burst must not exceed max
        // either, apart from a tenth of a second's worth.
        extra = bkt->burst_level - burst_bucket_size;
        if (extra > 0) {
            return throttle_do_compute_wait((double)bkt->max, extra);
        }
    }
    return 0;
}

void throttle_init(ThrottleState *ts)
{
    *ts = ThrottleState{};
    throttle_config_init(&ts->cfg);
}

void throttle_config_init(ThrottleConfig *cfg)
{
    *cfg = ThrottleConfig{};
    // Zero is not a valid burst length, so a freshly initialised configuration needs 1 here to
    // pass throttle_is_valid.
    for (LeakyBucket &bkt : cfg->buckets) {
        bkt.burst_length = 1;
    }
}

// Looking at avg is enough: a valid configuration has no max without an avg, and
// throttle_compute_wait ignores buckets whose avg is 0.
bool throttle_enabled(ThrottleConfig *cfg)
{
    for (const LeakyBucket &bkt : cfg->buckets) {
        if (bkt.avg > 0) {
            return true;
        }
    }
    return false;
}

// Stops at the first rule broken and reports only that one through errp. The configuration itself
// is not changed.
bool throttle_is_valid(ThrottleConfig *cfg, Error **errp)
{
    const LeakyBucket *b = cfg->buckets;

    // Bytes and operations are judged separately, so a total byte limit may be combined with a
    // read-only operation limit.
    bool bps_flag = b[THROTTLE_BPS_TOTAL].avg &&
                    (b[THROTTLE_BPS_READ].avg || b[THROTTLE_BPS_WRITE].avg);
    bool ops_flag = b[THROTTLE_OPS_TOTAL].avg &&
                    (b[THROTTLE_OPS_READ].avg || b[THROTTLE_OPS_WRITE].avg);
    bool bps_max_flag = b[THROTTLE_BPS_TOTAL].max &&
                        (b[THROTTLE_BPS_READ].max || b[THROTTLE_BPS_WRITE].max);
    bool ops_max_flag = b[THROTTLE_OPS_TOTAL].max &&
                        (b[THROTTLE_OPS_READ].max || b[THROTTLE_OPS_WRITE].max);
    if (bps_flag || ops_flag || bps_max_flag || ops_max_flag) {
        error_setg(errp, "bps/iops/max total values and read/write values"
                         " cannot be used at the same time");
        return false;
    }

    // The operation size only scales what the operation buckets are charged, so it has no effect
    // without one of their limits.
    if (cfg->op_size &&
        !any_avg(cfg, THROTTLE_OPS_TOTAL, THROTTLE_OPS_READ, THROTTLE_OPS_WRITE)) {
        error_setg(errp, "iops size requires an iops value to be set");
        return false;
    }

    for (int i = THROTTLE_BPS_TOTAL; i < BUCKETS_COUNT; i++) {
        const LeakyBucket *bkt = &b[i];
        if (bkt->avg > (uint64_t)THROTTLE_VALUE_MAX || bkt->max > (uint64_t)THROTTLE_VALUE_MAX) {
            error_setg(errp, "bps/iops/max values must be within [0, %lld]",
                       THROTTLE_VALUE_MAX);
            return false;
        }
        if (!bkt->burst_length) {
            error_setg(errp, "the burst length cannot be 0");
            return false;
        }
        if (bkt->burst_length > 1 && !bkt->max) {
            error_setg(errp, "burst length set without burst rate");
            return false;
        }
        // Dividing the limit avoids the overflow that multiplying max by the length could cause.
        // The check above has already ruled out a max of 0 here.
        if (bkt->burst_length > 1 &&
            bkt->burst_length > (uint64_t)THROTTLE_VALUE_MAX / bkt->max) {
            error_setg(errp, "burst length too high for this burst rate");
            return false;
        }
        if (bkt->max && !bkt->avg) {
            error_setg(errp, "bps_max/iops_max require corresponding bps/iops values");
            return false;
        }
        // Equal rates are accepted: avg 1000 with max 1000 passes, with max 999 it fails.
        if (bkt->max && bkt->max < bkt->avg) {
            error_setg(errp, "bps_max/iops_max cannot be lower than bps/iops");
            return false;
        }
    }
    return true;
}

// Does not validate cfg. Levels in the caller's copy are discarded, and the clock is stamped so
// the first leak counts from now. Use the clock type of the timers, because
// throttle_schedule_timer measures against previous_leak with theirs.
void throttle_config(ThrottleState *ts, YVORClockType clock_type, ThrottleConfig *cfg)
{
    ts->cfg = *cfg;
    for (LeakyBucket &bkt : ts->cfg.buckets) {
        bkt.level = 0;
        bkt.burst_level = 0;
    }
    ts->previous_leak = yvor_clock_get_ns(clock_type);
}

void throttle_get_config(ThrottleState *ts, ThrottleConfig *cfg)
{
    *cfg = ts->cfg;
}

// Slot 0 is for reads and slot 1 for writes, matching the is_write index used when scheduling. The
// old pointers are overwritten, so existing timers must be detached first.
void throttle_timers_attach_aio_context(ThrottleTimers *tt, AioContext *new_context)
{
    tt->timers[0] = aio_timer_new(new_context, tt->clock_type, TIMER_SCALE_NS,
                                  tt->read_timer_cb, tt->timer_opaque);
    tt->timers[1] = aio_timer_new(new_context, tt->clock_type, TIMER_SCALE_NS,
                                  tt->write_timer_cb, tt->timer_opaque);
}

void throttle_timers_init(ThrottleTimers *tt, AioContext *aio_context,
                          YVORClockType clock_type, YVORTimerCB *read_timer_cb,
                          YVORTimerCB *write_timer_cb, void *timer_opaque)
{
    *tt = ThrottleTimers{};
    tt->clock_type = clock_type;
    tt->read_timer_cb = read_timer_cb;
    tt->write_timer_cb = write_timer_cb;
    tt->timer_opaque = timer_opaque;
    // Must come last, since creating the timers reads the clock type, callbacks and opaque pointer
    // set above.
    throttle_timers_attach_aio_context(tt, aio_context);
}

// Only the timers go; clock type, callbacks and opaque pointer stay, so the same object can then
// be attached to another context.
void throttle_timers_detach_aio_context(ThrottleTimers *tt)
{
    // A reference to the array slot, so that the reset to NULL lands in tt->timers and not in a
    // copy.
    for (YVORTimer *&timer : tt->timers) {
        throttle_timer_destroy(&timer);
    }
}

void throttle_timers_destroy(ThrottleTimers *tt)
{
    throttle_timers_detach_aio_context(tt);
}

bool throttle_timers_are_initialized(ThrottleTimers *tt)
{
    // One slot speaks for both, because attach and detach handle the two timers together.
    return tt->timers[0] != NULL;
}

// True means the request has to wait for the timer callback, false that it may go ahead. Nothing
// is charged here; that is the job of throttle_account.
bool throttle_schedule_timer(ThrottleState *ts, ThrottleTimers *tt, bool is_write)
{
    int64_t now = yvor_clock_get_ns(tt->clock_type);
    int64_t next_timestamp;

    if (!throttle_compute_timer(ts, is_write, now, &next_timestamp)) {
        return false;
    }
    YVORTimer *timer = tt->timers[is_write];
    // A wake-up for this direction is already armed: the request still waits, but the earlier
    // expiry is kept.
    if (timer_pending(timer)) {
        return true;
    }
    timer_mod(timer, next_timestamp);
    return true;
}

// Adds the request to the levels that later waits are computed from. There is no upper bound here:
// one large request can push a bucket far over its size, and later requests wait it out.
void throttle_account(ThrottleState *ts, bool is_write, uint64_t size)
{
    static const BucketType bucket_types_size[2] = { THROTTLE_BPS_READ, THROTTLE_BPS_WRITE };
    static const BucketType bucket_types_units[2] = { THROTTLE_OPS_READ, THROTTLE_OPS_WRITE };

    double units = 1.0;
    // With op_size 4000, a request of 10000 bytes costs 2.5 operations, while one of 3000 or even
    // 0 bytes costs a full one.
    if (ts->cfg.op_size && size > ts->cfg.op_size) {
        units = (double)size / (double)ts->cfg.op_size;
    }

    struct Charge {
        BucketType index;
        double amount;
    };
    const Charge charges[4] = {
        { THROTTLE_BPS_TOTAL, (double)size },
        { bucket_types_size[is_write], (double)size },
        { THROTTLE_OPS_TOTAL, units },
        { bucket_types_units[is_write], units },
    };
    for (const Charge &c : charges) {
        LeakyBucket *bkt = &ts->cfg.buckets[c.index];
        // Buckets without a limit are charged too. With an avg of 0 their level never drains, but
        // throttle_compute_wait returns before looking at it.
        bkt->level += c.amount;
        if (bkt->burst_length > 1) {
            bkt->burst_level += c.amount;
        }
    }
}

// Overwrites only the members that were given, so cfg must already hold usable values, such as a
// burst length of 1. Failure shows only through errp, and cfg may by then be partly updated.
void throttle_limits_to_config(ThrottleLimits *arg, ThrottleConfig *cfg, Error **errp)
{
    for (const LimitMember &m : limit_avgs) {
        if (arg->*m.has) {
            /* A negative value reads as a huge rate, which the check refuses. */
            cfg->buckets[m.bucket].avg = (uint64_t)(arg->*m.value);
        }
    }
    for (const LimitMember &m : limit_maxes) {
        if (arg->*m.has) {
            cfg->buckets[m.bucket].max = (uint64_t)(arg->*m.value);
        }
    }
    for (const LimitMember &m : limit_lengths) {
        if (!(arg->*m.has)) {
            continue;
        }
        /* Compared unsigned: a negative length is out of range too. */
        if ((uint64_t)(arg->*m.value) > UINT32_MAX) {
            error_setg(errp, m.length_error, UINT32_MAX);
            return;
        }
        cfg->buckets[m.bucket].burst_length = (uint64_t)(arg->*m.value);
    }
    if (arg->has_iops_size) {
        cfg->op_size = (uint64_t)arg->iops_size;
    }
    throttle_is_valid(cfg, errp);
}

// Marks every member as present, so an unset limit is reported as an explicit 0 and a default
// burst length as 1.
void throttle_config_to_limits(ThrottleConfig *cfg, ThrottleLimits *var)
{
    for (const LimitMember &m : limit_avgs) {
        var->*m.has = true;
        var->*m.value = (int64_t)cfg->buckets[m.bucket].avg;
    }
    for (const LimitMember &m : limit_maxes) {
        var->*m.has = true;
        var->*m.value = (int64_t)cfg->buckets[m.bucket].max;
    }
    for (const LimitMember &m : limit_lengths) {
        var->*m.has = true;
        var->*m.value = (int64_t)cfg->buckets[m.bucket].burst_length;
    }
    var->has_iops_size = true;
    var->iops_size = (int64_t)cfg->op_size;
}
