/*
 * The main loop: the main context and the I/O-handler context as sources on
 * glib's default main context, the glib-driven main-loop wait with its
 * polling callbacks and wait objects, and the I/O-handler helpers.
 *
 * Thread: everything here belongs to the host's thread, except
 * yvor_notify_event (any thread).
 *
 * Host constraint: the library's sources are attached to glib's default main
 * context; a host that iterates that context on another thread would run
 * the library's contexts concurrently with the library, which it must not.
 */
#ifndef YVOR_MAIN_LOOP_H
#define YVOR_MAIN_LOOP_H

#include "yvor/osdep.h"

#include "block/aio.h"
#include "win32/wintypes.h"

/*
 * Sets up the clocks, creates the main context and attaches the main
 * context ("aio-context") and the I/O-handler context ("io-handler") to
 * glib's default main context. 0, or -EMFILE with the context's error in
 * errp. Once the loop exists, a further call changes nothing and returns 0.
 */
int yvor_init_main_loop(Error **errp);

/* Wakes the main context (from any thread); nothing before the main loop
 * exists. */
void yvor_notify_event(void);
/* The notify callback of the main loop's timer lists: yvor_notify_event. */
void yvor_timer_notify_cb(void *opaque, YVORClockType type);
/* A bottom half of the main context. */
YVORBH *yvor_bh_new(YVORBHFunc *cb, void *opaque);
/* Selects every network event of socket fd onto the main context's
 * notifier. */
void yvor_fd_register(int fd);

/* Polling callbacks, called at the start of every main-loop wait; a
 * non-zero result ends that wait at once. */
typedef int PollingFunc(void *opaque);
int yvor_add_polling_cb(PollingFunc *func, void *opaque);
void yvor_del_polling_cb(PollingFunc *func, void *opaque);

/* Wait objects: handles the main-loop wait also waits for, calling func
 * when one is signalled. At most 64. */
typedef void WaitObjectFunc(void *opaque);
/* 0, or -1 (nothing changed) when 64 are registered already. */
int yvor_add_wait_object(HANDLE handle, WaitObjectFunc *func, void *opaque);
/* Removes the first wait object of `handle` (func and opaque are not
 * compared). */
void yvor_del_wait_object(HANDLE handle, WaitObjectFunc *func, void *opaque);

/* One iteration of glib's default main context (and so of both contexts)
 * and of the main loop's timers; blocks unless `nonblocking`. */
void main_loop_wait(int nonblocking);
/* The host wait of one iteration, for at most `timeout` ns (-1: no limit):
 * whether a polling callback, a wait object or a source reported activity. */
int os_host_main_loop_wait(int64_t timeout);

/* The I/O-handler context, made on first use (failure aborts). */
AioContext *iohandler_get_aio_context(void);
/* A new reference to its glib source. */
GSource *iohandler_get_g_source(void);
/* Socket / notifier handlers on the I/O-handler context (not external). */
void yvor_set_fd_handler(int fd, IOHandler *fd_read, IOHandler *fd_write, void *opaque);
void event_notifier_set_handler(EventNotifier *e, EventNotifierHandler *handler);

#endif /* YVOR_MAIN_LOOP_H */
