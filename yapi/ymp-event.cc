/*
 * The event emitter hook and the event envelope.
 */
#include "yvor/osdep.h"
#include "yapi/ymp-event.h"
#include "yapi/ymp/yjson.h"

#include <ctime>

static YMPEventFuncEmit ymp_emit;

void ymp_event_set_func_emit(YMPEventFuncEmit emit)
{
    ymp_emit = emit;
}

YMPEventFuncEmit ymp_event_get_func_emit(void)
{
    return ymp_emit;
}

/* The wall clock in seconds and microseconds; -1 and -1 when it fails. */
static void event_timestamp(long long *sec, long long *usec)
{
    struct timespec ts;

    if (clock_gettime(CLOCK_REALTIME, &ts) < 0) {
        *sec = -1;
        *usec = -1;
        return;
    }
    *sec = (long long)ts.tv_sec;
    *usec = (long long)(ts.tv_nsec / 1000);
}

YDict *ymp_event_build_dict(const char *event_name)
{
    YDict *dict = ydict_new();
    long long sec, usec;

    ydict_put_str(dict, "event", event_name);
    event_timestamp(&sec, &usec);
    YObject *ts = yobject_from_jsonf("{ 'seconds': %lld, 'microseconds': %lld }",
                                     sec, usec);
    ydict_put_obj(dict, "timestamp", ts);
    return dict;
}
