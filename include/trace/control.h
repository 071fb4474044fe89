/*
 * Trace events: records, groups, enabling and the helpers of trace points.
 *
 * Every source folder has one group of trace events (trace/events/<group>.events,
 * turned into include/trace/trace-<group>.h at build time). A group becomes
 * known when its registration routine runs (the MODULE_INIT_TRACE start-up
 * list). A trace point writes one line through the log only when three
 * switches hold: some event is on (trace_events_enabled_count), its own event
 * is on, and the log mask has LOG_TRACE_EVENTS. Nothing is written while the
 * log is not open.
 *
 * Thread: trace points may run on any thread and read the switches without
 * locks; registration, enabling and log set-up are done during
 * initialisation from one thread and are not locked.
 */
#ifndef TRACE_CONTROL_H
#define TRACE_CONTROL_H

#include "yvor/osdep.h"

#include "yvor/option.h"

/* The vcpu_id of an event that is not per-processor. */
#define TRACE_VCPU_EVENT_NONE UINT32_MAX
/* At most this many per-processor events get an index. */
#define TRACE_VCPU_EVENTS_MAX 32

typedef struct TraceEvent {
    uint32_t id;        /* given at registration */
    uint32_t vcpu_id;   /* TRACE_VCPU_EVENT_NONE, or the per-processor index */
    const char *name;
    bool sstate;        /* compiled in: set for every event of this library */
    uint16_t *dstate;   /* 0 off, 1 on */
} TraceEvent;

typedef struct TraceEventGroup {
    TraceEvent **events; /* null-terminated */
} TraceEventGroup;

typedef struct TraceEventIter {
    size_t event;
    size_t group;
    const char *pattern; /* null: every event */
} TraceEventIter;

/*
 * A traced processor: bit n of trace_dstate is the state of the per-processor
 * event with index n. The library has no processors; the type exists for the
 * per-processor events of the root group and trace_fini_vcpu().
 */
typedef struct TraceVcpu {
    uint32_t trace_dstate;
} TraceVcpu;

/* Number of events switched on; trace points test it first. */
extern int32_t trace_events_enabled_count;

/* Registers a null-terminated array of events as a new group, giving ids. */
void trace_event_register_group(TraceEvent **events);

/* Iterates all registered events in group and table order, or those matching pattern. */
void trace_event_iter_init(TraceEventIter *iter, const char *pattern);
TraceEvent *trace_event_iter_next(TraceEventIter *iter);

/* The registered event named exactly name, or null. name must not be null. */
TraceEvent *trace_event_name(const char *name);

/* Glob match where '*' matches any run of characters; no other wildcard. */
bool trace_event_pattern_glob(const char *pat, const char *name);

static inline const char *trace_event_get_name(const TraceEvent *ev) { return ev->name; }
static inline uint32_t trace_event_get_id(const TraceEvent *ev) { return ev->id; }
static inline bool trace_event_get_state_static(const TraceEvent *ev) { return ev->sstate; }
static inline bool trace_event_get_state_dynamic(const TraceEvent *ev)
{
    return *ev->dstate != 0;
}
/* The state bit of a per-processor event for cpu (false for other events). */
static inline bool trace_event_get_vcpu_state_dynamic(const TraceVcpu *cpu,
                                                      const TraceEvent *ev)
{
    return ev->vcpu_id < TRACE_VCPU_EVENTS_MAX && ((cpu->trace_dstate >> ev->vcpu_id) & 1);
}

/* Switches ev on or off, keeping trace_events_enabled_count; ev must be compiled in. */
void trace_event_set_state_dynamic(TraceEvent *ev, bool state);
void trace_event_set_state_dynamic_init(TraceEvent *ev, bool state);

/* Prints every registered event's name, one a line, to standard error. */
void trace_list_events(void);
/*
 * Switches events by a name or '*' pattern; a leading '-' switches off.
 * "?" or "help" lists the events and ends the process with status 0.
 * Unknown or untraceable names are warned about, nothing else changes.
 */
void trace_enable_events(const char *line);
/*
 * Enables the events named in a file, one a line; "#" lines and lines
 * shorter than two characters are skipped. An unreadable file, or one that
 * fails to close, is reported and ends the process with status 1.
 */
void trace_init_events(const char *fname);
/*
 * The option group "trace": "enable" (implied by a leading bare value),
 * "events" and "file". The library does not add it to the configuration
 * groups; a host may.
 */
extern YvorOptsList yvor_trace_opts;
/*
 * Parses option text of the group "trace" (the list registered among the
 * configuration groups under that name, else yvor_trace_opts); a parse
 * error is reported and ends the process with status 1. Switches on the
 * events of "enable", reads the events file of "events" and returns a copy
 * of "file" (or null), which the caller frees.
 */
char *trace_opt_parse(const char *optarg);
/* Opens the log on file (fatal on error); nothing when file is null. */
void trace_init_file(const char *file);
/* Always true: the log needs no start-up. */
bool trace_init_backends(void);
uint32_t trace_get_vcpu_event_count(void);
/*
 * Fires guest_cpu_exit for vcpu, then switches off its per-processor events
 * (which, with no processors in this library, aborts when any is on).
 */
void trace_fini_vcpu(TraceVcpu *vcpu);

/* Per-processor states: there are no processors, so both abort. */
[[noreturn]] void trace_event_set_vcpu_state_dynamic(TraceVcpu *vcpu, TraceEvent *ev, bool state);
[[noreturn]] void trace_init_vcpu(TraceVcpu *vcpu);

/* Process id and time of day of one trace line (64-bit seconds). */
typedef struct TraceStamp {
    int pid;
    ssize_t sec;
    ssize_t usec;
} TraceStamp;
void trace_stamp(TraceStamp *ts);

#endif /* TRACE_CONTROL_H */
