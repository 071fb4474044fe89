/*
 * Event notifiers: a manual-reset event that one side sets and a poller
 * waits for (through WaitForMultipleObjects or glib's g_poll on its handle).
 *
 * Thread: event_notifier_set and event_notifier_test_and_clear may be called
 * from any thread; init and cleanup belong to the owner.
 */
#ifndef YVOR_EVENT_NOTIFIER_H
#define YVOR_EVENT_NOTIFIER_H

#include "yvor/osdep.h"

#include "win32/wintypes.h"

typedef struct EventNotifier EventNotifier;

/* Zero-fillable; `event` is null until event_notifier_init. */
struct EventNotifier {
    HANDLE event; /* manual-reset event, initially not signalled */
};

typedef void EventNotifierHandler(EventNotifier *e);

/* Creates the event, not signalled whatever `active` says: 0, or a negative
 * errno value when it cannot be created. */
int event_notifier_init(EventNotifier *e, int active);
/* Closes the event and sets the handle to null. */
void event_notifier_cleanup(EventNotifier *e);
HANDLE event_notifier_get_handle(EventNotifier *e);
/* Signals the event; 0. */
int event_notifier_set(EventNotifier *e);
/* True, after resetting it, when the event was signalled. */
int event_notifier_test_and_clear(EventNotifier *e);

#endif /* YVOR_EVENT_NOTIFIER_H */
