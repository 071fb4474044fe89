/*
 * The main loop: the main context and the I/O-handler context as sources on
 * glib's default main context, the main-loop wait with polling callbacks
 * and wait objects, and the I/O-handler helpers.
 */
#include "yvor/osdep.h"

#include "block/aio.h"
#include "win32/windows.h"
#include "win32/winsock-events.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/stubs/cpus.h"
#include "yvor/stubs/replay.h"
#include "yvor/timer.h"

// Null until yvor_init_main_loop succeeds; yvor_notify_event and yvor_fd_register test it and do
// nothing before that.
static AioContext *yvor_aio_context;
static AioContext *iohandler_ctx;
static YVORBH *yvor_notify_bh;
static GArray *gpollfds;
static int max_priority;

typedef struct PollingEntry {
    PollingFunc *func;
    void *opaque;
    struct PollingEntry *next;
} PollingEntry;

static PollingEntry *first_polling_entry;

// Parallel arrays in which entries 0 to num - 1 are in use. One index names the same object in all
// of them, so entries must be moved in every array together.
typedef struct WaitObjects {
    int32_t num;
    int revents[MAXIMUM_WAIT_OBJECTS + 1];
    HANDLE events[MAXIMUM_WAIT_OBJECTS + 1];
    WaitObjectFunc *func[MAXIMUM_WAIT_OBJECTS + 1];
    void *opaque[MAXIMUM_WAIT_OBJECTS + 1];
} WaitObjects;

static WaitObjects wait_objects;

/* glib gets at most this many poll records; the wait objects follow them. */
#define MAIN_LOOP_GLIB_FDS 2048

// The shorter of two timeouts, where a negative value means no limit: -1 and 5 give 5, 3 and 5
// give 3, and two negative values stay negative.
static int64_t soonest_timeout(int64_t a, int64_t b)
{
    if (a < 0) {
        return b;
    }
    if (b < 0) {
        return a;
    }
    return MIN(a, b);
}

// Empty on purpose: scheduling its bottom half is what gives the loop something to wake for.
static void notify_event_cb(void *opaque)
{
    (void)opaque;
}

/* ---- contexts ---- */

AioContext *yvor_get_aio_context(void)
{
    return yvor_aio_context;
}

AioContext *yvor_get_current_aio_context(void)
{
    return yvor_aio_context;
}

AioContext *iohandler_get_aio_context(void)
{
    // Created on first use, so handlers can be registered before the loop is set up. A failure to
    // create it aborts through error_abort.
    if (!iohandler_ctx) {
        iohandler_ctx = aio_context_new(&error_abort);
    }
    return iohandler_ctx;
}

GSource *iohandler_get_g_source(void)
{
    return aio_get_g_source(iohandler_get_aio_context());
}

int yvor_init_main_loop(Error **errp)
{
    /* A second start (a host calling Init again, a test program starting the
     * loop twice) keeps the loop that runs: the clocks may be set up once. */
    static bool clocks_ready;
    if (yvor_aio_context) {
        return 0;
    }
    if (!clocks_ready) {
        init_clocks(yvor_timer_notify_cb);
        clocks_ready = true;
    }

    // On failure the pointer stays null, so a later call tries again, while clocks_ready keeps the
    // clocks from being set up twice. The bottom half below is created on this context and needs
    // it to exist.
    yvor_aio_context = aio_context_new(errp);
    if (!yvor_aio_context) {
        return -EMFILE;
    }
    yvor_notify_bh = yvor_bh_new(notify_event_cb, nullptr);
    gpollfds = g_array_new(FALSE, FALSE, sizeof(GPollFD));

    GSource *src = aio_get_g_source(yvor_aio_context);
    g_source_set_name(src, "aio-context");
    g_source_attach(src, nullptr);
    // g_source_attach took its own reference, so the one held here is dropped. A null context
    // means the default one, which os_host_main_loop_wait runs.
    g_source_unref(src);

    src = iohandler_get_g_source();
    g_source_set_name(src, "io-handler");
    g_source_attach(src, nullptr);
    g_source_unref(src);
    return 0;
}

void yvor_notify_event(void)
{
    if (!yvor_aio_context) {
        return;
    }
    yvor_bh_schedule(yvor_notify_bh);
}

void yvor_timer_notify_cb(void *opaque, YVORClockType type)
{
    (void)opaque;
    (void)type;
    yvor_notify_event();
}

YVORBH *yvor_bh_new(YVORBHFunc *cb, void *opaque)
{
    return aio_bh_new(yvor_aio_context, cb, opaque);
}

void yvor_fd_register(int fd)
{
    if (!yvor_aio_context) {
        return;
    }
    // Activity on the socket now signals the main context's notifier. WSAEventSelect also makes
    // the socket non-blocking and replaces any event association it had before.
    WSAEventSelect((SOCKET)fd, event_notifier_get_handle(&yvor_aio_context->notifier),
                   FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE);
}

/* ---- polling callbacks and wait objects ---- */

int yvor_add_polling_cb(PollingFunc *func, void *opaque)
{
    // Walks the links rather than the entries, so an empty list needs no special case. New entries
    // go to the tail and callbacks run in the order added; a pair added twice runs twice and needs
    // two removals.
    PollingEntry **ppe = &first_polling_entry;
    while (*ppe) {
        ppe = &(*ppe)->next;
    }
    PollingEntry *pe = g_new0(PollingEntry, 1);
    pe->func = func;
    pe->opaque = opaque;
    *ppe = pe;
    return 0;
}

void yvor_del_polling_cb(PollingFunc *func, void *opaque)
{
    for (PollingEntry **ppe = &first_polling_entry; *ppe; ppe = &(*ppe)->next) {
        PollingEntry *pe = *ppe;
        if (pe->func == func && pe->opaque == opaque) {
            *ppe = pe->next;
            g_free(pe);
            return;
        }
    }
}

int yvor_add_wait_object(HANDLE handle, WaitObjectFunc *func, void *opaque)
{
    WaitObjects *w = &wait_objects;
    if (w->num >= MAXIMUM_WAIT_OBJECTS) {
        return -1;
    }
    w->events[w->num] = handle;
    w->func[w->num] = func;
    w->opaque[w->num] = opaque;
    w->revents[w->num] = 0;
    w->num++;
    return 0;
}

void yvor_del_wait_object(HANDLE handle, WaitObjectFunc *func, void *opaque)
{
    (void)func;
    (void)opaque;
    WaitObjects *w = &wait_objects;
    for (int i = 0; i < w->num; i++) {
        // The handle alone decides, and the first match goes. Later entries move down one place
        // with their revents, so order and results stay with their objects.
        if (w->events[i] == handle) {
            for (int j = i; j < w->num - 1; j++) {
                w->events[j] = w->events[j + 1];
                w->func[j] = w->func[j + 1];
                w->opaque[j] = w->opaque[j + 1];
                w->revents[j] = w->revents[j + 1];
            }
            w->num--;
            return;
        }
    }
}

/* ---- the main-loop wait ---- */

/*
 * The records of gpollfds through select. On Windows select fails on empty
 * sets; the library never fills gpollfds, so without this test the failure
 * would make every main-loop wait non-blocking.
 */
static int select_gpollfds(void)
{
    if (gpollfds->len == 0) {
        return 0;
    }
    winsock::fd_set rfds, wfds, xfds;
    winsock::fd_zero(&rfds);
    winsock::fd_zero(&wfds);
    winsock::fd_zero(&xfds);
    for (guint i = 0; i < gpollfds->len; i++) {
        GPollFD *p = &g_array_index(gpollfds, GPollFD, i);
        if (p->events & G_IO_IN) {
            winsock::fd_set_add((SOCKET)p->fd, &rfds);
        }
        if (p->events & G_IO_OUT) {
            winsock::fd_set_add((SOCKET)p->fd, &wfds);
        }
        if (p->events & G_IO_PRI) {
            winsock::fd_set_add((SOCKET)p->fd, &xfds);
        }
    }
    // A zero timeout makes select only look; the blocking happens later in yvor_poll_ns.
    static const struct timeval tv0 = {0, 0};
    int ret = winsock::select(0, &rfds, &wfds, &xfds, &tv0);
    if (ret > 0) {
        for (guint i = 0; i < gpollfds->len; i++) {
            GPollFD *p = &g_array_index(gpollfds, GPollFD, i);
            p->revents = 0;
            if (winsock::fd_isset((SOCKET)p->fd, &rfds)) {
                p->revents |= G_IO_IN;
            }
            if (winsock::fd_isset((SOCKET)p->fd, &wfds)) {
                p->revents |= G_IO_OUT;
            }
            if (winsock::fd_isset((SOCKET)p->fd, &xfds)) {
                p->revents |= G_IO_PRI;
            }
            p->revents &= p->events;
        }
    }
    return ret;
}

int os_host_main_loop_wait(int64_t timeout)
{
    GMainContext *context = g_main_context_default();
    /* Room for glib's records and every wait object after them. */
    GPollFD poll_fds[MAIN_LOOP_GLIB_FDS + MAXIMUM_WAIT_OBJECTS];
    WaitObjects *w = &wait_objects;

    g_main_context_acquire(context);

    int ret = 0;
    // Every callback runs, even after one has reported work. A nonzero result ends this round
    // before glib or the wait objects are polled, and is returned as it is.
    for (PollingEntry *pe = first_polling_entry; pe; pe = pe->next) {
        ret |= pe->func(pe->opaque);
    }
    if (ret != 0) {
        g_main_context_release(context);
        return ret;
    }

    int select_ret = select_gpollfds();
    // Ready sockets, and also a failed select, turn the wait below into a mere check.
    if (select_ret != 0) {
        timeout = 0;
    }

    g_main_context_prepare(context, &max_priority);
    gint poll_timeout;
    // The query returns the number of records glib needs, which can exceed the room offered; the
    // assertion below stops that case before the array is indexed.
    int n_poll_fds = g_main_context_query(context, max_priority, &poll_timeout, poll_fds,
                                          MAIN_LOOP_GLIB_FDS);
    yvor_assert(n_poll_fds <= MAIN_LOOP_GLIB_FDS);
    yvor_assert(n_poll_fds + w->num <= (int)ARRAY_SIZE(poll_fds));
    for (int i = 0; i < w->num; i++) {
        poll_fds[n_poll_fds + i].fd = win32_handle_poll_fd(w->events[i]);
        poll_fds[n_poll_fds + i].events = G_IO_IN;
        poll_fds[n_poll_fds + i].revents = 0;
    }

    // glib counts in milliseconds and the poll in nanoseconds, so 5 becomes 5000000. The cast
    // comes before the multiplication because the product can exceed an int.
    int64_t poll_timeout_ns = poll_timeout < 0 ? -1 : (int64_t)poll_timeout * 1000000;
    poll_timeout_ns = soonest_timeout(poll_timeout_ns, timeout);

    // Both locks are dropped while the thread may block, so that others can take them. They are
    // retaken in the opposite order, replay mutex first; code taking both has to keep that order
    // to avoid a deadlock.
    yvor_mutex_unlock_iothread();
    replay_mutex_unlock();
    int g_poll_ret = yvor_poll_ns(poll_fds, (unsigned)(n_poll_fds + w->num), poll_timeout_ns);
    replay_mutex_lock();
    yvor_mutex_lock_iothread();

    if (g_poll_ret > 0) {
        // All results are copied before the first callback runs, since a callback may remove a
        // wait object and shift the entries, after which the indexes no longer match poll_fds.
        for (int i = 0; i < w->num; i++) {
            w->revents[i] = poll_fds[n_poll_fds + i].revents;
        }
        for (int i = 0; i < w->num; i++) {
            if (w->revents[i] && w->func[i]) {
                w->func[i](w->opaque[i]);
            }
        }
    }

    // Runs after a timeout too, because glib sources can be ready without any record having fired.
    // Only glib's own records are passed, not the wait objects behind them.
    if (g_main_context_check(context, max_priority, poll_fds, n_poll_fds)) {
        g_main_context_dispatch(context);
    }
    g_main_context_release(context);
    return select_ret || g_poll_ret;
}

void main_loop_wait(int nonblocking)
{
    int64_t timeout_ns = nonblocking ? 0 : -1;
    g_array_set_size(gpollfds, 0);
    // A nonblocking call stays at 0 whatever the deadline. A blocking one waits until the next
    // timer is due, 2000000 for a timer 2 ms away, or without limit when there is none.
    timeout_ns = soonest_timeout(timeout_ns, timerlistgroup_deadline_ns(&main_loop_tlg));
    os_host_main_loop_wait(timeout_ns);
    yvor_start_warp_timer();
    // Timers run after the wait, so one whose deadline ended the wait is handled in the same
    // round.
    yvor_clock_run_all_timers();
}

/* ---- the I/O-handler context ---- */

void yvor_set_fd_handler(int fd, IOHandler *fd_read, IOHandler *fd_write, void *opaque)
{
    // Handlers go to the I/O-handler context, not the main one. Both are sources on the default
    // glib context, so these run from the dispatch in os_host_main_loop_wait.
    aio_set_fd_handler(iohandler_get_aio_context(), fd, false, fd_read, fd_write, nullptr,
                       opaque);
}

void event_notifier_set_handler(EventNotifier *e, EventNotifierHandler *handler)
{
    aio_set_event_notifier(iohandler_get_aio_context(), e, false, handler, nullptr);
}
