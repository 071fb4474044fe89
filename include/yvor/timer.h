/*
 * Clocks and timers.
 *
 * Four clocks read nanoseconds. A timer is a callback that runs once when its
 * clock reaches the timer's expiry. Timers hang on timer lists, one per clock
 * in each timer list group; a list keeps its armed timers sorted by expiry so
 * that a poller can ask for the next deadline and run what has expired.
 *
 * Thread: timer_mod*, timer_del and the queries may be called from any
 * thread; each list's lock guards its armed timers and is never held while a
 * callback runs or a list is notified. Callbacks run on the thread that runs
 * the list (the poller of its event-loop context). Creating and freeing
 * lists and groups, init_clocks and the reset notifiers belong to the host's
 * thread.
 */
#ifndef YVOR_TIMER_H
#define YVOR_TIMER_H

#include "yvor/osdep.h"

#include "yvor/notify.h"

typedef enum YVORClockType {
    /* The performance counter: steady, starts at an arbitrary point. */
    YVOR_CLOCK_REALTIME = 0,
    /* The time of day; disabled, so its timers never run. */
    YVOR_CLOCK_VIRTUAL = 1,
    /* The time of day, with jump detection (reset notifiers). */
    YVOR_CLOCK_HOST = 2,
    /* The time of day. */
    YVOR_CLOCK_VIRTUAL_RT = 3,
    YVOR_CLOCK_MAX = 4,
} YVORClockType;

/* Nanoseconds per unit of the times given to timer_mod. */
#define TIMER_SCALE_NS 1
#define TIMER_SCALE_MS 1000000

typedef struct YVORTimerList YVORTimerList;
typedef struct YVORTimer YVORTimer;

typedef void YVORTimerCB(void *opaque);
/* Called when a list's earliest deadline moved earlier. */
typedef void YVORTimerListNotifyCB(void *opaque, YVORClockType type);

typedef struct YVORTimerListGroup {
    YVORTimerList *tl[YVOR_CLOCK_MAX];
} YVORTimerListGroup;

/* Zero-fillable; owned by its user, who must delete it before freeing it. */
struct YVORTimer {
    int64_t expire_time;        /* -1 when idle, else 0 or more (ns) */
    YVORTimerList *timer_list;
    YVORTimerCB *cb;
    void *opaque;
    YVORTimer *next;            /* next armed timer of the list */
    int scale;
};

/* The main loop's group, filled by init_clocks. */
extern YVORTimerListGroup main_loop_tlg;

/* Performance-counter ticks per second, read at load by init_get_clock. */
extern uint64_t clock_freq;

/*
 * Reads the performance-counter frequency; when the system cannot report it,
 * prints "Could not calibrate ticks\n" to standard error and exits with
 * status 1. Runs at load; may be called again.
 */
void init_get_clock(void);

/* Clocks. */
int64_t yvor_clock_get_ns(YVORClockType type);
/* Enabling notifies the clock's lists; disabling returns only once callbacks
 * of the clock running on other threads have finished (so it must not be
 * called from one of them). */
void yvor_clock_enable(YVORClockType type, bool enabled);
void yvor_clock_notify(YVORClockType type);
bool yvor_clock_use_for_deadline(YVORClockType type);
bool yvor_clock_has_timers(YVORClockType type);
bool yvor_clock_expired(YVORClockType type);
bool yvor_clock_run_timers(YVORClockType type);
YVORTimerList *yvor_clock_get_main_loop_timerlist(YVORClockType type);
/* The soonest deadline over all lists of the clock, in ns; -1 when none. */
int64_t yvor_clock_deadline_ns_all(YVORClockType type);
/* Runs the main loop's four lists; true when any callback ran. */
bool yvor_clock_run_all_timers(void);
int64_t yvor_clock_get_last(YVORClockType type);
void yvor_clock_set_last(YVORClockType type, int64_t last);
/* Reset notifiers get a pointer to the new int64_t value of the host clock
 * when it went back or jumped forward by more than 60 seconds. */
void yvor_clock_register_reset_notifier(YVORClockType type, Notifier *notifier);
void yvor_clock_unregister_reset_notifier(YVORClockType type, Notifier *notifier);

/*
 * Sets up the four clocks and the main loop's lists, which get notify_cb
 * with a null opaque. Once per process, before any event-loop context.
 */
void init_clocks(YVORTimerListNotifyCB *notify_cb);

/* Timer lists. Caller frees with timerlist_free, once no timer is armed. */
YVORTimerList *timerlist_new(YVORClockType type, YVORTimerListNotifyCB *cb, void *opaque);
void timerlist_free(YVORTimerList *tl);
bool timerlist_has_timers(YVORTimerList *tl);
YVORClockType timerlist_get_clock(YVORTimerList *tl);
bool timerlist_expired(YVORTimerList *tl);
/* ns until the first expiry: -1 when none or the clock is disabled, 0 when due. */
int64_t timerlist_deadline_ns(YVORTimerList *tl);
/* Runs every expired timer; true when at least one callback ran. */
bool timerlist_run_timers(YVORTimerList *tl);
void timerlist_notify(YVORTimerList *tl);

void timerlistgroup_init(YVORTimerListGroup *tlg, YVORTimerListNotifyCB *cb, void *opaque);
void timerlistgroup_deinit(YVORTimerListGroup *tlg);
bool timerlistgroup_run_timers(YVORTimerListGroup *tlg);
int64_t timerlistgroup_deadline_ns(YVORTimerListGroup *tlg);

/* Timers. */
void timer_init_tl(YVORTimer *ts, YVORTimerList *tl, int scale, YVORTimerCB *cb,
                   void *opaque);
/* A new idle timer from the glib allocator; free it with timer_free. */
YVORTimer *timer_new_tl(YVORTimerList *tl, int scale, YVORTimerCB *cb, void *opaque);
/* The same on the main loop's list of the clock. */
YVORTimer *timer_new(YVORClockType type, int scale, YVORTimerCB *cb, void *opaque);
/* Deletes the timer, then frees it; null does nothing. */
void timer_free(YVORTimer *ts);
void timer_deinit(YVORTimer *ts);
void timer_del(YVORTimer *ts);
/* Arms (or re-arms) the timer at expire_time ns; a negative time means now. */
void timer_mod_ns(YVORTimer *ts, int64_t expire_time);
void timer_mod(YVORTimer *ts, int64_t expire_time);
/* Only ever moves the timer's expiry earlier (or arms an idle timer). */
void timer_mod_anticipate_ns(YVORTimer *ts, int64_t expire_time);
void timer_mod_anticipate(YVORTimer *ts, int64_t expire_time);
bool timer_pending(YVORTimer *ts);
bool timer_expired(YVORTimer *ts, int64_t current_time);
int64_t timer_expire_time_ns(YVORTimer *ts);

/* For tests: the time-of-day source of YVOR_CLOCK_HOST (null: the system's). */
void timer_test_set_time_of_day_source(int64_t (*source)(void));

/* Poll helpers: -1 for a negative timeout, else ms rounded up, capped at INT_MAX. */
int yvor_timeout_ns_to_ms(int64_t ns);
int yvor_poll_ns(GPollFD *fds, unsigned nfds, int64_t timeout);

#endif /* YVOR_TIMER_H */
