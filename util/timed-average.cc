/*
 * Timed averages over two staggered windows.
 */
#include "yvor/osdep.h"
#include "yvor/timed-average.h"

// Keeps min, max, sum and count of recent values in two windows whose expirations lie half a
// period apart. Each value goes into both windows, while reads use the one that expires first, as
// it has been filling longer. Accounting and reads begin with check_expirations, which empties
// expired windows and picks the current one, so timed_average_init must have run before them.
static int64_t ta_now(const TimedAverage *ta)
{
    return yvor_clock_get_ns(ta->clock_type);
}

static void window_reset(TimedAverageWindow *w)
{
    // The first smaller value replaces this mark; timed_average_min reports an untouched one as 0.
    w->min = UINT64_MAX;
    w->max = 0;
    w->sum = 0;
    w->count = 0;
}

static TimedAverageWindow *current_window(TimedAverage *ta)
{
    return &ta->windows[ta->current];
}

/* The next expiration on the window's grid of periods after now. */
static void update_expiration(TimedAverageWindow *w, int64_t now, uint64_t period)
{
    /* now >= expiration here, so the difference is not negative. */
    uint64_t elapsed = (uint64_t)(now - w->expiration) % period;
    // With period 400, expiration 200 and now 700, elapsed is 500 % 400 = 100, so the next
    // expiration is 1000, still on the grid.
    w->expiration = now + (int64_t)(period - elapsed);
}

/* Expires windows; returns the current time. */
static int64_t check_expirations(TimedAverage *ta)
{
    int64_t now = ta_now(ta);

    yvor_assert(ta->period != 0);
    for (TimedAverageWindow &w : ta->windows) {
        if (w.expiration <= now) {
            window_reset(&w);
            update_expiration(&w, now, ta->period);
        }
    }
    ta->current = ta->windows[0].expiration < ta->windows[1].expiration ? 0 : 1;
    return now;
}

void timed_average_init(TimedAverage *ta, YVORClockType clock_type, uint64_t period)
{
    ta->clock_type = clock_type;
    // A request of 300 gives 400: once running, the current window spans about 200 to 400, which
    // averages 300.
    ta->period = period * 4 / 3;
    yvor_assert(ta->period != 0);

    int64_t now = ta_now(ta);
    window_reset(&ta->windows[0]);
    window_reset(&ta->windows[1]);
    ta->windows[0].expiration = now + (int64_t)(ta->period / 2);
    ta->windows[1].expiration = now + (int64_t)ta->period;
    ta->current = 0;
}

void timed_average_account(TimedAverage *ta, uint64_t value)
{
    check_expirations(ta);
    for (TimedAverageWindow &w : ta->windows) {
        w.sum += value;
        w.count++;
        w.min = MIN(w.min, value);
        w.max = MAX(w.max, value);
    }
}

uint64_t timed_average_min(TimedAverage *ta)
{
    check_expirations(ta);
    TimedAverageWindow *w = current_window(ta);
    return w->min == UINT64_MAX ? 0 : w->min;
}

uint64_t timed_average_avg(TimedAverage *ta)
{
    check_expirations(ta);
    TimedAverageWindow *w = current_window(ta);
    return w->count ? w->sum / w->count : 0;
}

uint64_t timed_average_max(TimedAverage *ta)
{
    check_expirations(ta);
    return current_window(ta)->max;
}

uint64_t timed_average_sum(TimedAverage *ta, uint64_t *elapsed)
{
    int64_t now = check_expirations(ta);
    TimedAverageWindow *w = current_window(ta);
    // check_expirations left the expiration after now, so the result stays below ta->period.
    if (elapsed) {
        *elapsed = ta->period - (uint64_t)(w->expiration - now);
    }
    return w->sum;
}
