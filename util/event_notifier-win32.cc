/*
 * Event notifiers over manual-reset events.
 */
#include "yvor/osdep.h"

#include "win32/windows.h"
#include "yvor/event_notifier.h"

int event_notifier_init(EventNotifier *e, int active)
{
    (void)active; /* always created not signalled */
    e->event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (!e->event) {
        int err = errno ? errno : EMFILE;
        return -err;
    }
    return 0;
}

void event_notifier_cleanup(EventNotifier *e)
{
    if (e->event) {
        CloseHandle(e->event);
    }
    e->event = nullptr;
}

HANDLE event_notifier_get_handle(EventNotifier *e)
{
    return e->event;
}

int event_notifier_set(EventNotifier *e)
{
    SetEvent(e->event);
    return 0;
}

int event_notifier_test_and_clear(EventNotifier *e)
{
    /* The look and the reset in one step: one read of the descriptor. */
    return win32_event_test_and_reset(e->event) ? 1 : 0;
}
