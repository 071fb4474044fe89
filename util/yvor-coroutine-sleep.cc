/*
 * Sleeping in a coroutine on a timer of the current context.
 *
 * While it sleeps the coroutine is marked as scheduled by "yvor_co_sleep_ns",
 * so any attempt to enter it from elsewhere stops the process; the timer's
 * callback clears the mark and wakes it.
 */
#include "yvor/osdep.h"

#include "block/aio.h"
#include "yvor/coroutine_int.h"

typedef struct CoSleepCB {
    YVORTimer *ts;
    Coroutine *co;
} CoSleepCB;

static void co_sleep_cb(void *opaque)
{
    CoSleepCB *sleep_cb = (CoSleepCB *)opaque;

    __atomic_store_n(&sleep_cb->co->scheduled, nullptr, __ATOMIC_SEQ_CST);
    aio_co_wake(sleep_cb->co);
}

void coroutine_fn yvor_co_sleep_ns(YVORClockType type, int64_t ns)
{
    AioContext *ctx = yvor_get_current_aio_context();
    CoSleepCB sleep_cb = {nullptr, yvor_coroutine_self()};
    const char *scheduled = nullptr;
    const char *mark = "yvor_co_sleep_ns";

    if (!__atomic_compare_exchange_n(&sleep_cb.co->scheduled, &scheduled, mark, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        fprintf(stderr, "%s: Co-routine was already scheduled in '%s'\n", "yvor_co_sleep_ns",
                scheduled);
        abort();
    }
    sleep_cb.ts = aio_timer_new(ctx, type, TIMER_SCALE_NS, co_sleep_cb, &sleep_cb);
    timer_mod(sleep_cb.ts, yvor_clock_get_ns(type) + ns);
    yvor_coroutine_yield();
    timer_free(sleep_cb.ts);
}
