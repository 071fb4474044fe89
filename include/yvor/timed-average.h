/*
 * Timed averages: the minimum, maximum, mean and sum of the values recorded
 * during roughly the last period, without storing the values.
 *
 * Two windows live staggered by half a period; the one that expires first
 * reports. The reported figures cover between half a period and a full
 * period, and the period is the requested one stretched by 4/3, so they
 * cover between two thirds and four thirds of what was asked.
 *
 * Every call first expires the windows whose time has come, on the
 * average's clock.
 *
 * Thread: no lock of its own; the caller serialises the calls on one average.
 */
#ifndef YVOR_TIMED_AVERAGE_H
#define YVOR_TIMED_AVERAGE_H

#include "yvor/osdep.h"
#include "yvor/timer.h"

typedef struct TimedAverageWindow {
    uint64_t min;        /* all ones while the window is empty */
    uint64_t max;
    uint64_t sum;
    uint64_t count;
    int64_t expiration;  /* nanoseconds on the average's clock */
} TimedAverageWindow;

typedef struct TimedAverage {
    uint64_t period;     /* nanoseconds */
    TimedAverageWindow windows[2];
    unsigned current;    /* the window that reports */
    YVORClockType clock_type;
} TimedAverage;

/* period in nanoseconds, at least 1 after the 4/3 stretch. */
void timed_average_init(TimedAverage *ta, YVORClockType clock_type, uint64_t period);
void timed_average_account(TimedAverage *ta, uint64_t value);
uint64_t timed_average_min(TimedAverage *ta);
uint64_t timed_average_avg(TimedAverage *ta);
uint64_t timed_average_max(TimedAverage *ta);
/* The sum; *elapsed receives the time in nanoseconds that it covers. */
uint64_t timed_average_sum(TimedAverage *ta, uint64_t *elapsed);

#endif /* YVOR_TIMED_AVERAGE_H */
