/*
 * Management events: the emitter hook and the envelope of an event.
 *
 * The generated senders (yapi_event_send_*) ask for the installed emitter
 * and return at once when there is none; otherwise they build the envelope
 * with ymp_event_build_dict(), add "data" and call the emitter.
 *
 * Thread: the emitter slot is a plain global, to be set once by an embedding
 * before any event can be sent. This library never installs one.
 */
#ifndef YAPI_YMP_EVENT_H
#define YAPI_YMP_EVENT_H

#include "yvor/osdep.h"
#include "yvor/error.h"
#include "yapi/ymp/ydict.h"

/*
 * An emitter: event is the number of the event (a YAPIEvent value), dict the
 * envelope, borrowed for the duration of the call (take a reference to keep
 * it).
 */
typedef void (*YMPEventFuncEmit)(int event, YDict *dict, Error **errp);

/* Installs emit; null uninstalls. */
void ymp_event_set_func_emit(YMPEventFuncEmit emit);
/* The installed emitter, or null. */
YMPEventFuncEmit ymp_event_get_func_emit(void);

/*
 * A new envelope (one reference, owned by the caller):
 * { "event": event_name, "timestamp": { "seconds": s, "microseconds": us } }
 * from the wall clock; both numbers are -1 when the clock cannot be read.
 */
YDict *ymp_event_build_dict(const char *event_name);

#endif /* YAPI_YMP_EVENT_H */
