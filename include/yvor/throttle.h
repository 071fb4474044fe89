/*
 * I/O throttling: leaky buckets.
 *
 * Six buckets limit bytes and operations per second, in total and per
 * direction, each with an optional burst rate that may run for a number of
 * seconds. A request is tested before it is charged: throttle_schedule_timer
 * says whether it must wait (and arms the direction's timer), throttle_account
 * charges it once it runs. Levels leak at the bucket's rate on the state's
 * clock. All arithmetic is double precision.
 *
 * Thread: nothing here locks or queues. The owner of a ThrottleState (a
 * throttle group) serialises throttle_schedule_timer, throttle_account,
 * throttle_config and throttle_get_config under its own lock. The timers run
 * their callbacks in the event-loop context that created them.
 */
#ifndef YVOR_THROTTLE_H
#define YVOR_THROTTLE_H

#include "yvor/osdep.h"

#include "yapi/yapi-types-block-core.h"
#include "yvor/timer.h"
#include "yvor/typedefs.h"

typedef enum BucketType {
    THROTTLE_BPS_TOTAL = 0,
    THROTTLE_BPS_READ = 1,
    THROTTLE_BPS_WRITE = 2,
    THROTTLE_OPS_TOTAL = 3,
    THROTTLE_OPS_READ = 4,
    THROTTLE_OPS_WRITE = 5,
    BUCKETS_COUNT = 6,
} BucketType;

/* The largest rate (units per second) a bucket accepts. */
#define THROTTLE_VALUE_MAX 1000000000000000LL

typedef struct LeakyBucket {
    uint64_t avg;          /* sustained units per second; 0: no limit */
    uint64_t max;          /* burst units per second; 0: no burst rate */
    double level;          /* units accounted, not yet leaked */
    double burst_level;    /* units of the current burst, not yet leaked at max */
    uint64_t burst_length; /* seconds a burst at max may last; 1 by default */
} LeakyBucket;

typedef struct ThrottleConfig {
    LeakyBucket buckets[BUCKETS_COUNT];
    /* When non-zero, a request of more bytes counts as size / op_size ops. */
    uint64_t op_size;
} ThrottleConfig;

typedef struct ThrottleState {
    ThrottleConfig cfg;
    int64_t previous_leak; /* ns on the owner's clock of the last leak */
} ThrottleState;

typedef struct ThrottleTimers {
    YVORTimer *timers[2]; /* 0: read, 1: write */
    YVORClockType clock_type;
    YVORTimerCB *read_timer_cb;
    YVORTimerCB *write_timer_cb;
    void *timer_opaque;
} ThrottleTimers;

/* Bucket arithmetic, exposed for the throttle groups and for tests. */
/* Leaks delta_ns nanoseconds' worth of the bucket's rates. */
void throttle_leak_bucket(LeakyBucket *bkt, int64_t delta_ns);
/* ns that extra units take to leak at limit units per second, truncated. */
int64_t throttle_do_compute_wait(double limit, double extra);
/* ns until the bucket lets a request through; 0 for no wait. */
int64_t throttle_compute_wait(LeakyBucket *bkt);

/* Zeroes the state and gives it a default configuration. */
void throttle_init(ThrottleState *ts);
/* Zeroes every field; every burst_length becomes 1. */
void throttle_config_init(ThrottleConfig *cfg);
/* True when any bucket has a sustained limit. */
bool throttle_enabled(ThrottleConfig *cfg);
/* True when cfg is acceptable; otherwise false with the first fault in errp. */
bool throttle_is_valid(ThrottleConfig *cfg, Error **errp);
/* Takes a copy of cfg with empty buckets; the leak clock restarts now. */
void throttle_config(ThrottleState *ts, YVORClockType clock_type, ThrottleConfig *cfg);
void throttle_get_config(ThrottleState *ts, ThrottleConfig *cfg);

/*
 * Zeroes tt, stores the clock and the callbacks, and creates both timers in
 * aio_context. Thread: the context's thread.
 */
void throttle_timers_init(ThrottleTimers *tt, AioContext *aio_context,
                          YVORClockType clock_type, YVORTimerCB *read_timer_cb,
                          YVORTimerCB *write_timer_cb, void *timer_opaque);
/* Creates the read, then the write timer on new_context's list for the clock. */
void throttle_timers_attach_aio_context(ThrottleTimers *tt, AioContext *new_context);
/* Deletes and frees both timers; each must exist (a missing one aborts). */
void throttle_timers_detach_aio_context(ThrottleTimers *tt);
void throttle_timers_destroy(ThrottleTimers *tt);
bool throttle_timers_are_initialized(ThrottleTimers *tt);

/*
 * Leaks, then computes how long a request of the direction must wait. No
 * wait: false. Otherwise true, and the direction's timer is armed for the
 * end of the wait unless it is already pending (then it is left alone).
 */
bool throttle_schedule_timer(ThrottleState *ts, ThrottleTimers *tt, bool is_write);
/* Charges a request of size bytes to the buckets of its direction. */
void throttle_account(ThrottleState *ts, bool is_write, uint64_t size);

/*
 * Overlays the members present in arg onto cfg (averages, burst rates,
 * burst lengths, then the operation size), then checks the result. Failures
 * go to errp only, and leave cfg as far as it was filled: callers work on a
 * copy and apply it only when errp stays clear.
 */
void throttle_limits_to_config(ThrottleLimits *arg, ThrottleConfig *cfg, Error **errp);
/* Fills all nineteen members of var from cfg, each marked present. */
void throttle_config_to_limits(ThrottleConfig *cfg, ThrottleLimits *var);

#endif /* YVOR_THROTTLE_H */
