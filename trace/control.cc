/*
 * Keeps a process-wide registry of trace events and switches them on and off by exact name or '*'
 * pattern. One iterator walks the registered groups for lookup, listing, enabling and per-vCPU
 * teardown, so an event must be registered before option text or an events file can name it.
 * trace_opt_parse passes its "enable" value, and then the lines of the "events" file, to
 * trace_enable_events. Changes made there end in trace_event_set_state_dynamic, which adjusts the
 * shared count of enabled events.
 */
#include "yvor/osdep.h"

#include <unistd.h>

#include "trace/control.h"
#include "trace/trace-root.h"
#include "yvor/config-file.h"
#include "yvor/error.h"
#include "yvor/log.h"

int32_t trace_events_enabled_count;

static TraceEventGroup *event_groups;
static size_t nevent_groups;
static uint32_t next_id;
static uint32_t next_vcpu_id;

// Takes an array that ends with a null pointer. Only its address is stored, so the array and its
// events must outlive the registry's use. Ids continue across groups: after a group of three, the
// next one starts at 3.
void trace_event_register_group(TraceEvent **events)
{
    for (size_t i = 0; events[i] != nullptr; i++) {
        TraceEvent *ev = events[i];
        ev->id = next_id++;
        // Any value other than TRACE_VCPU_EVENT_NONE merely marks the event as per-vCPU; the real
        // index is given out here, separately from the id.
        if (ev->vcpu_id != TRACE_VCPU_EVENT_NONE) {
            if (next_vcpu_id < TRACE_VCPU_EVENTS_MAX) {
                ev->vcpu_id = next_vcpu_id++;
            } else {
                warn_report("too many vcpu trace events; dropping '%s'", ev->name);
            }
        }
    }
    event_groups = g_renew(TraceEventGroup, event_groups, nevent_groups + 1);
    event_groups[nevent_groups].events = events;
    nevent_groups++;
}

/*
 * '*' matches any run of characters, including none. Written as a loop that
 * remembers the last star instead of recursing, so that a pattern of many
 * stars cannot take exponential time; the set of matches is the same.
 */
bool trace_event_pattern_glob(const char *pat, const char *name)
{
    const char *star = nullptr; /* position after the last '*' seen */
    const char *resume = nullptr; /* where the name continues after it */

    // Example: "a*c" against "abcc". After 'a', the star notes "bcc" as resume. 'b' is not 'c', so
    // the star takes it and matching restarts at "cc". The first 'c' matches but ends the pattern
    // too early, so the star takes that as well, and the last 'c' completes the match.
    while (*name) {
        if (*pat == '*') {
            star = ++pat;
            resume = name;
        } else if (*pat == *name) {
            pat++;
            name++;
        } else if (star) {
            // Let the last star swallow one more character and retry what follows it. Earlier
            // stars need no second try, since the last one can absorb whatever they could.
            pat = star;
            name = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up, so what remains of the pattern may only be stars, which match nothing.
    while (*pat == '*') {
        pat++;
    }
    return *pat == '\0';
}

// Stores the pattern pointer without copying, so the text must stay valid during the walk. A null
// pattern matches every event.
void trace_event_iter_init(TraceEventIter *iter, const char *pattern)
{
    iter->event = 0;
    iter->group = 0;
    iter->pattern = pattern;
}

TraceEvent *trace_event_iter_next(TraceEventIter *iter)
{
    while (iter->group < nevent_groups) {
        TraceEvent *ev = event_groups[iter->group].events[iter->event];
        // The null that ends a group moves the walk to the next one, which also steps over empty
        // groups.
        if (ev == nullptr) {
            iter->group++;
            iter->event = 0;
            continue;
        }
        // Advance before testing, so that the next call continues behind an event that is
        // returned.
        iter->event++;
        if (!iter->pattern || trace_event_pattern_glob(iter->pattern, ev->name)) {
            return ev;
        }
    }
    return nullptr;
}

TraceEvent *trace_event_name(const char *name)
{
    yvor_assert(name != nullptr);
    TraceEventIter iter;
    trace_event_iter_init(&iter, nullptr);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        if (strcmp(ev->name, name) == 0) {
            return ev;
        }
    }
    return nullptr;
}

void trace_event_set_state_dynamic(TraceEvent *ev, bool state)
{
    yvor_assert(ev != nullptr);
    // Events that are statically disabled must not get here; trace_enable_events checks for them
    // first.
    yvor_assert(trace_event_get_state_static(ev));
    bool on = *ev->dstate != 0;
    // Setting the same state twice must not change the count a second time.
    if (on == state) {
        return;
    }
    if (state) {
        *ev->dstate = 1;
        // Atomic, so concurrent updates of the count are not lost; relaxed order promises nothing
        // about other memory.
        __atomic_add_fetch(&trace_events_enabled_count, 1, __ATOMIC_RELAXED);
    } else {
        *ev->dstate = 0;
        __atomic_sub_fetch(&trace_events_enabled_count, 1, __ATOMIC_RELAXED);
    }
}

void trace_event_set_state_dynamic_init(TraceEvent *ev, bool state)
{
    trace_event_set_state_dynamic(ev, state);
}

void trace_list_events(void)
{
    TraceEventIter iter;
    trace_event_iter_init(&iter, nullptr);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        fprintf(stderr, "%s\n", trace_event_get_name(ev));
    }
}

void trace_enable_events(const char *line)
{
    // A request for the list ends the process, also when it comes from a line of an events file.
    if (strcmp(line, "?") == 0 || strcmp(line, "help") == 0) {
        /* No monitor is attached that could take the list instead. */
        trace_list_events();
        exit(0);
    }

    bool enable = true;
    const char *name = line;
    // A leading '-' disables: "-foo*" switches off every event whose name starts with "foo".
    if (*name == '-') {
        enable = false;
        name++;
    }
    bool is_pattern = strchr(name, '*') != nullptr;

    TraceEventIter iter;
    trace_event_iter_init(&iter, name);
    if (!is_pattern) {
        /* The iterator's match of a star-free pattern is an exact name match. */
        TraceEvent *ev = trace_event_iter_next(&iter);
        if (!ev) {
            warn_report("trace event '%s' does not exist", name);
        } else if (!trace_event_get_state_static(ev)) {
            warn_report("trace event '%s' is not traceable", name);
        } else {
            trace_event_set_state_dynamic(ev, enable);
        }
        return;
    }
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        // A pattern passes over untraceable events silently, while an exact name gets a warning.
        if (trace_event_get_state_static(ev)) {
            trace_event_set_state_dynamic(ev, enable);
        }
    }
}

void trace_init_events(const char *fname)
{
    if (fname == nullptr) {
        return;
    }

    Location loc;
    loc_push_none(&loc);
    // Set before opening, so that a failure to open is reported against the file name. Each line
    // read then updates the number.
    loc_set_file(fname, 0);
    FILE *fp = fopen(fname, "r");
    if (!fp) {
        error_report("%s", strerror(errno));
        exit(1);
    }

    char line_buf[1024];
    int line_idx = 0;
    while (fgets(line_buf, sizeof(line_buf), fp)) {
        loc_set_file(fname, ++line_idx);
        size_t len = strlen(line_buf);
        // Skips empty lines, which hold just the newline.
        if (len < 2) {
            continue;
        }
        /*
         * Remove the line end only: the last line of a file may have none,
         * and then its last character belongs to the event name.
         */
        if (line_buf[len - 1] == '\n') {
            line_buf[--len] = '\0';
            // Also strips the carriage return of a CRLF line, which would otherwise become part of
            // the event name.
            if (len > 0 && line_buf[len - 1] == '\r') {
                line_buf[--len] = '\0';
            }
        }
        if (line_buf[0] != '#') {
            trace_enable_events(line_buf);
        }
    }
    if (fclose(fp) != 0) {
        loc_set_file(fname, 0);
        error_report("%s", strerror(errno));
        exit(1);
    }
    loc_pop(&loc);
}

YvorOptsList yvor_trace_opts = {
    .name = "trace",
    .implied_opt_name = "enable",
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "enable", .type = YVOR_OPT_STRING},
        {.name = "events", .type = YVOR_OPT_STRING},
        {.name = "file", .type = YVOR_OPT_STRING},
        {.name = nullptr},
    },
};

char *trace_opt_parse(const char *optarg)
{
    /*
     * A host that registered the group gets its own list; without one (the
     * library registers no group) the built-in list is used, so that the
     * lookup cannot fail.
     */
    YvorOptsList *list = yvor_find_opts_err("trace", nullptr);
    if (!list) {
        list = &yvor_trace_opts;
    }
    YvorOpts *opts = yvor_opts_parse_noisily(list, optarg, true);
    if (!opts) {
        exit(1);
    }
    if (const char *enable = yvor_opt_get(opts, "enable")) {
        trace_enable_events(enable);
    }
    // Applied after "enable", so the file's lines have the last word where both name the same
    // event. A missing option gives null, which is ignored.
    trace_init_events(yvor_opt_get(opts, "events"));
    // Copied before the set is deleted. The caller owns the result, which is null when no file was
    // given.
    char *trace_file = g_strdup(yvor_opt_get(opts, "file"));
    yvor_opts_del(opts);
    return trace_file;
}

void trace_init_file(const char *file)
{
    if (file) {
        yvor_set_log_filename(file, &error_fatal);
    }
}

bool trace_init_backends(void)
{
    return true;
}

uint32_t trace_get_vcpu_event_count(void)
{
    // Indices start at 0, so the next free one equals the number handed out.
    return next_vcpu_id;
}

void trace_fini_vcpu(TraceVcpu *vcpu)
{
    // Comes before the states are cleared, while the vCPU's events are still enabled.
    trace_guest_cpu_exit(vcpu);

    TraceEventIter iter;
    trace_event_iter_init(&iter, nullptr);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        if (ev->vcpu_id != TRACE_VCPU_EVENT_NONE &&
            trace_event_get_vcpu_state_dynamic(vcpu, ev)) {
            trace_event_set_vcpu_state_dynamic(vcpu, ev, false);
        }
    }
}

void trace_stamp(TraceStamp *ts)
{
    /* A 64-bit time of day: the seconds do not wrap in 2038. */
    gint64 now = g_get_real_time();
    // The microseconds are split: 1500000 gives sec 1 and usec 500000.
    ts->pid = (int)getpid();
    ts->sec = (ssize_t)(now / G_USEC_PER_SEC);
    ts->usec = (ssize_t)(now % G_USEC_PER_SEC);
}
