/*
 * Clocks and timer lists.
 *
 * Invariants of a timer list:
 * (1) active_timers is a singly linked chain of armed timers in ascending
 *     expiry order; a timer joins behind the timers of equal expiry.
 * (2) A timer is on a chain exactly when its expire_time is 0 or more.
 * (3) The chain and the expire_time of its timers change only under
 *     active_timers_lock; readers that skip the lock (has_timers, the first
 *     tests of expired, deadline and run) repeat the test under it.
 * (4) The lock is never held while a callback runs or the list notifies.
 */
#include "yvor/osdep.h"
#include "yvor/main-loop.h"

#include "win32/windows.h"
#include "yvor/module.h"
#include "yvor/oslib.h"
#include "yvor/scope.h"
#include "yvor/stubs/cpus.h"
#include "yvor/thread.h"
#include "yvor/timer.h"

struct YVORTimerList;

typedef struct YVORClock {
    YVORTimerList *timerlists;      /* all lists of this clock */
    NotifierList reset_notifiers;
    int64_t last;                   /* last value read of the host clock */
    YVORClockType type;
    bool enabled;
} YVORClock;

struct YVORTimerList {
    YVORClock *clock;
    YvorMutex active_timers_lock;
    YVORTimer *active_timers;
    struct {
        YVORTimerList *le_next;
        YVORTimerList **le_prev;
    } list;
    YVORTimerListNotifyCB *notify_cb;
    void *notify_opaque;
    YvorEvent timers_done_ev;       /* set while no callback of this list runs */
};

YVORTimerListGroup main_loop_tlg;
uint64_t clock_freq;
/* 10^9 / clock_freq when that is exact, else 0; set with clock_freq. */
static uint64_t clock_ns_per_tick;
static YVORClock yvor_clocks[YVOR_CLOCK_MAX];

static YVORTimer *active_head(YVORTimerList *tl)
{
    return __atomic_load_n(&tl->active_timers, __ATOMIC_ACQUIRE);
}

/* ---- clocks ---- */

void init_get_clock(void)
{
    LARGE_INTEGER freq;
    if (!QueryPerformanceFrequency(&freq) || freq.QuadPart <= 0) {
        fprintf(stderr, "Could not calibrate ticks\n");
        exit(1);
    }
    clock_freq = (uint64_t)freq.QuadPart;
    /* A frequency that divides 10^9 (our counter counts nanoseconds) needs
     * no division per read. */
    clock_ns_per_tick = 1000000000u % clock_freq == 0 ? 1000000000u / clock_freq : 0;
}

/*
 * counter x 10^9 / frequency, exactly, with a 128-bit intermediate: the
 * frequency may take all 64 bits (some processors count at 2^32 Hz or more),
 * and the result is truncated. When the frequency divides 10^9 that is a
 * multiplication (exact too); the division, tens of cycles, is left to the
 * other frequencies.
 */
static int64_t get_clock(void)
{
    LARGE_INTEGER ti;
    QueryPerformanceCounter(&ti);
    uint64_t mult = __atomic_load_n(&clock_ns_per_tick, __ATOMIC_RELAXED);
    if (mult) {
        return (int64_t)((uint64_t)ti.QuadPart * mult);
    }
    unsigned __int128 ns = (unsigned __int128)(uint64_t)ti.QuadPart * 1000000000u;
    return (int64_t)(ns / clock_freq);
}

/* The time of day behind the host clock; tests replace it. */
static int64_t (*time_of_day_source)(void) = yvor_time_of_day_ns;

void timer_test_set_time_of_day_source(int64_t (*source)(void))
{
    time_of_day_source = source ? source : yvor_time_of_day_ns;
}

int64_t yvor_clock_get_ns(YVORClockType type)
{
    switch (type) {
    case YVOR_CLOCK_REALTIME:
        return get_clock();
    case YVOR_CLOCK_VIRTUAL:
    case YVOR_CLOCK_VIRTUAL_RT:
        return cpu_get_clock();
    case YVOR_CLOCK_HOST: {
        YVORClock *clock = &yvor_clocks[type];
        int64_t now = time_of_day_source();
        int64_t last = __atomic_exchange_n(&clock->last, now, __ATOMIC_SEQ_CST);
        /* Subtract in unsigned arithmetic: last starts at INT64_MIN. */
        if (now < last || (uint64_t)now - (uint64_t)last > 60000000000ull) {
            notifier_list_notify(&clock->reset_notifiers, &now);
        }
        return now;
    }
    default:
        yvor_assert_not_reached();
    }
}

void yvor_clock_notify(YVORClockType type)
{
    for (YVORTimerList *tl = yvor_clocks[type].timerlists; tl; tl = tl->list.le_next) {
        timerlist_notify(tl);
    }
}

void yvor_clock_enable(YVORClockType type, bool enabled)
{
    YVORClock *clock = &yvor_clocks[type];
    bool old = clock->enabled;

    clock->enabled = enabled;
    if (enabled && !old) {
        yvor_clock_notify(type);
    } else if (!enabled && old) {
        for (YVORTimerList *tl = clock->timerlists; tl; tl = tl->list.le_next) {
            yvor_event_wait(&tl->timers_done_ev);
        }
    }
}

bool yvor_clock_use_for_deadline(YVORClockType type)
{
    (void)type;
    return true;
}

bool yvor_clock_has_timers(YVORClockType type)
{
    return timerlist_has_timers(main_loop_tlg.tl[type]);
}

bool yvor_clock_expired(YVORClockType type)
{
    return timerlist_expired(main_loop_tlg.tl[type]);
}

bool yvor_clock_run_timers(YVORClockType type)
{
    return timerlist_run_timers(main_loop_tlg.tl[type]);
}

YVORTimerList *yvor_clock_get_main_loop_timerlist(YVORClockType type)
{
    return main_loop_tlg.tl[type];
}

/* The sooner of two deadlines, where -1 is later than anything. */
static int64_t deadline_min(int64_t a, int64_t b)
{
    if (a < 0) {
        return b;
    }
    if (b < 0) {
        return a;
    }
    return MIN(a, b);
}

int64_t yvor_clock_deadline_ns_all(YVORClockType type)
{
    int64_t deadline = -1;
    for (YVORTimerList *tl = yvor_clocks[type].timerlists; tl; tl = tl->list.le_next) {
        deadline = deadline_min(deadline, timerlist_deadline_ns(tl));
    }
    return deadline;
}

bool yvor_clock_run_all_timers(void)
{
    return timerlistgroup_run_timers(&main_loop_tlg);
}

int64_t yvor_clock_get_last(YVORClockType type)
{
    return __atomic_load_n(&yvor_clocks[type].last, __ATOMIC_SEQ_CST);
}

void yvor_clock_set_last(YVORClockType type, int64_t last)
{
    __atomic_store_n(&yvor_clocks[type].last, last, __ATOMIC_SEQ_CST);
}

void yvor_clock_register_reset_notifier(YVORClockType type, Notifier *notifier)
{
    notifier_list_add(&yvor_clocks[type].reset_notifiers, notifier);
}

void yvor_clock_unregister_reset_notifier(YVORClockType type, Notifier *notifier)
{
    (void)type;
    notifier_remove(notifier);
}

void init_clocks(YVORTimerListNotifyCB *notify_cb)
{
    for (int t = 0; t < YVOR_CLOCK_MAX; t++) {
        YVORClockType type = (YVORClockType)t;
        YVORClock *clock = &yvor_clocks[type];

        yvor_assert(main_loop_tlg.tl[type] == nullptr);
        clock->type = type;
        clock->enabled = type != YVOR_CLOCK_VIRTUAL;
        clock->last = INT64_MIN;
        clock->timerlists = nullptr;
        notifier_list_init(&clock->reset_notifiers);
        main_loop_tlg.tl[type] = timerlist_new(type, notify_cb, nullptr);
    }
}

/* ---- timer lists ---- */

YVORTimerList *timerlist_new(YVORClockType type, YVORTimerListNotifyCB *cb, void *opaque)
{
    YVORClock *clock = &yvor_clocks[type];
    YVORTimerList *tl = g_new0(YVORTimerList, 1);

    yvor_event_init(&tl->timers_done_ev, true);
    tl->clock = clock;
    yvor_mutex_init(&tl->active_timers_lock);
    tl->notify_cb = cb;
    tl->notify_opaque = opaque;
    tl->list.le_next = clock->timerlists;
    if (clock->timerlists) {
        clock->timerlists->list.le_prev = &tl->list.le_next;
    }
    clock->timerlists = tl;
    tl->list.le_prev = &clock->timerlists;
    return tl;
}

void timerlist_free(YVORTimerList *tl)
{
    yvor_assert(!timerlist_has_timers(tl));
    if (tl->list.le_next) {
        tl->list.le_next->list.le_prev = tl->list.le_prev;
    }
    *tl->list.le_prev = tl->list.le_next;
    yvor_mutex_destroy(&tl->active_timers_lock);
    yvor_event_destroy(&tl->timers_done_ev);
    g_free(tl);
}

bool timerlist_has_timers(YVORTimerList *tl)
{
    return active_head(tl) != nullptr;
}

YVORClockType timerlist_get_clock(YVORTimerList *tl)
{
    return tl->clock->type;
}

bool timerlist_expired(YVORTimerList *tl)
{
    int64_t expire_time;

    if (!active_head(tl)) {
        return false;
    }
    {
        YvorMutexGuard lock(&tl->active_timers_lock);
        if (!tl->active_timers) {
            return false;
        }
        expire_time = tl->active_timers->expire_time;
    }
    return expire_time <= yvor_clock_get_ns(tl->clock->type);
}

int64_t timerlist_deadline_ns(YVORTimerList *tl)
{
    int64_t expire_time;

    if (!tl->clock->enabled || !active_head(tl)) {
        return -1;
    }
    {
        YvorMutexGuard lock(&tl->active_timers_lock);
        if (!tl->active_timers) {
            return -1;
        }
        expire_time = tl->active_timers->expire_time;
    }
    int64_t delta = expire_time - yvor_clock_get_ns(tl->clock->type);
    return delta <= 0 ? 0 : delta;
}

bool timerlist_run_timers(YVORTimerList *tl)
{
    bool progress = false;

    if (!active_head(tl)) {
        return false;
    }
    yvor_event_reset(&tl->timers_done_ev);
    if (tl->clock->enabled) {
        int64_t current_time = yvor_clock_get_ns(tl->clock->type);
        for (;;) {
            YVORTimerCB *cb;
            void *opaque;
            {
                YvorMutexGuard lock(&tl->active_timers_lock);
                YVORTimer *ts = tl->active_timers;
                if (!ts || ts->expire_time > current_time) {
                    break;
                }
                __atomic_store_n(&tl->active_timers, ts->next, __ATOMIC_RELEASE);
                ts->next = nullptr;
                ts->expire_time = -1;
                cb = ts->cb;
                opaque = ts->opaque;
            }
            /* The callback may re-arm this timer or others. */
            cb(opaque);
            progress = true;
        }
    }
    yvor_event_set(&tl->timers_done_ev);
    return progress;
}

void timerlist_notify(YVORTimerList *tl)
{
    if (tl->notify_cb) {
        tl->notify_cb(tl->notify_opaque, tl->clock->type);
    } else {
        /* Lists without a callback wake the main loop. */
        yvor_notify_event();
    }
}

void timerlistgroup_init(YVORTimerListGroup *tlg, YVORTimerListNotifyCB *cb, void *opaque)
{
    for (int type = 0; type < YVOR_CLOCK_MAX; type++) {
        tlg->tl[type] = timerlist_new((YVORClockType)type, cb, opaque);
    }
}

void timerlistgroup_deinit(YVORTimerListGroup *tlg)
{
    for (int type = 0; type < YVOR_CLOCK_MAX; type++) {
        timerlist_free(tlg->tl[type]);
        tlg->tl[type] = nullptr;
    }
}

/* Every poll of a context asks its group for a deadline and runs it; most
 * of its lists are empty, so those are passed over right here, without a
 * call (the same test each list's own function starts with). */
bool timerlistgroup_run_timers(YVORTimerListGroup *tlg)
{
    bool progress = false;
    for (int type = 0; type < YVOR_CLOCK_MAX; type++) {
        if (active_head(tlg->tl[type])) {
            progress |= timerlist_run_timers(tlg->tl[type]);
        }
    }
    return progress;
}

int64_t timerlistgroup_deadline_ns(YVORTimerListGroup *tlg)
{
    int64_t deadline = -1;
    for (int type = 0; type < YVOR_CLOCK_MAX; type++) {
        if (active_head(tlg->tl[type]) && yvor_clock_use_for_deadline((YVORClockType)type)) {
            deadline = deadline_min(deadline, timerlist_deadline_ns(tlg->tl[type]));
        }
    }
    return deadline;
}

/* ---- timers ---- */

void timer_init_tl(YVORTimer *ts, YVORTimerList *tl, int scale, YVORTimerCB *cb,
                   void *opaque)
{
    ts->timer_list = tl;
    ts->cb = cb;
    ts->opaque = opaque;
    ts->scale = scale;
    ts->next = nullptr;
    ts->expire_time = -1;
}

YVORTimer *timer_new_tl(YVORTimerList *tl, int scale, YVORTimerCB *cb, void *opaque)
{
    YVORTimer *ts = g_new0(YVORTimer, 1);
    timer_init_tl(ts, tl, scale, cb, opaque);
    return ts;
}

YVORTimer *timer_new(YVORClockType type, int scale, YVORTimerCB *cb, void *opaque)
{
    return timer_new_tl(main_loop_tlg.tl[type], scale, cb, opaque);
}

void timer_free(YVORTimer *ts)
{
    if (ts) {
        timer_del(ts);
        g_free(ts);
    }
}

void timer_deinit(YVORTimer *ts)
{
    yvor_assert(ts->expire_time == -1);
    ts->timer_list = nullptr;
}

/* Unlinks ts if it is armed. Called with the list's lock held. */
static void timer_del_locked(YVORTimerList *tl, YVORTimer *ts)
{
    ts->expire_time = -1;
    for (YVORTimer **pt = &tl->active_timers; *pt; pt = &(*pt)->next) {
        if (*pt == ts) {
            __atomic_store_n(pt, ts->next, __ATOMIC_RELEASE);
            ts->next = nullptr;
            return;
        }
    }
}

/*
 * Links ts at expire_time behind every timer due at or before it; a negative
 * time is stored as 0 and ordered as 0, so it never jumps ahead of timers
 * already due at 0. Returns whether ts is now the head. Lock held.
 */
static bool timer_mod_ns_locked(YVORTimerList *tl, YVORTimer *ts, int64_t expire_time)
{
    expire_time = MAX(expire_time, 0);
    YVORTimer **pt = &tl->active_timers;
    while (*pt && (*pt)->expire_time <= expire_time) {
        pt = &(*pt)->next;
    }
    ts->expire_time = expire_time;
    ts->next = *pt;
    __atomic_store_n(pt, ts, __ATOMIC_RELEASE);
    return pt == &tl->active_timers;
}

void timer_del(YVORTimer *ts)
{
    YVORTimerList *tl = ts->timer_list;
    if (tl) {
        YvorMutexGuard lock(&tl->active_timers_lock);
        timer_del_locked(tl, ts);
    }
}

void timer_mod_ns(YVORTimer *ts, int64_t expire_time)
{
    YVORTimerList *tl = ts->timer_list;
    bool rearm;
    {
        YvorMutexGuard lock(&tl->active_timers_lock);
        timer_del_locked(tl, ts);
        rearm = timer_mod_ns_locked(tl, ts, expire_time);
    }
    if (rearm) {
        timerlist_notify(tl);
    }
}

/* expire_time x scale, saturated rather than overflowing. */
static int64_t scaled(YVORTimer *ts, int64_t expire_time)
{
    int64_t ns;
    if (__builtin_mul_overflow(expire_time, (int64_t)ts->scale, &ns)) {
        return expire_time < 0 ? INT64_MIN : INT64_MAX;
    }
    return ns;
}

void timer_mod(YVORTimer *ts, int64_t expire_time)
{
    timer_mod_ns(ts, scaled(ts, expire_time));
}

void timer_mod_anticipate_ns(YVORTimer *ts, int64_t expire_time)
{
    YVORTimerList *tl = ts->timer_list;
    bool rearm = false;
    {
        YvorMutexGuard lock(&tl->active_timers_lock);
        if (ts->expire_time == -1 || ts->expire_time > expire_time) {
            if (ts->expire_time != -1) {
                timer_del_locked(tl, ts);
            }
            rearm = timer_mod_ns_locked(tl, ts, expire_time);
        }
    }
    if (rearm) {
        timerlist_notify(tl);
    }
}

void timer_mod_anticipate(YVORTimer *ts, int64_t expire_time)
{
    timer_mod_anticipate_ns(ts, scaled(ts, expire_time));
}

bool timer_pending(YVORTimer *ts)
{
    return ts->expire_time >= 0;
}

bool timer_expired(YVORTimer *ts, int64_t current_time)
{
    return timer_pending(ts) && ts->expire_time <= scaled(ts, current_time);
}

int64_t timer_expire_time_ns(YVORTimer *ts)
{
    return timer_pending(ts) ? ts->expire_time : -1;
}

/* ---- poll helpers ---- */

int yvor_timeout_ns_to_ms(int64_t ns)
{
    if (ns < 0) {
        return -1;
    }
    if (ns == 0) {
        return 0;
    }
    /* Round up; the addition cannot overflow for a positive int64_t. */
    uint64_t ms = ((uint64_t)ns + 999999) / 1000000;
    return ms > (uint64_t)INT_MAX ? INT_MAX : (int)ms;
}

int yvor_poll_ns(GPollFD *fds, unsigned nfds, int64_t timeout)
{
    return g_poll(fds, nfds, yvor_timeout_ns_to_ms(timeout));
}
