/*
 * Error objects, the two sinks, the report line and the location stack.
 */
#include "yvor/osdep.h"
#include "yvor/error.h"
#include "win32/error.h"


// Builds error records, hands them to callers and prints them with their context. The setters meet
// in error_setv, which either ends the process, when the destination is the address of one of
// these two variables, or stores a record the caller then owns and must propagate, report or free.
// Reports pass through vreport, which puts program name and current location before the message.
// Locations are caller-owned nodes linked into a stack through cur_loc, so pushes and pops must
// nest. The last part checks and generates identifiers.
Error *error_abort;
Error *error_fatal;

bool enable_timestamp_msg;
static char *progname;
// The bottom of the stack has no prev, which is how loc_pop refuses to remove it.
static Location std_loc = {LOC_NONE, 0, nullptr, nullptr};
static Location *cur_loc = &std_loc;

static void error_handle_fatal(Error **errp, Error *err)
{
    // The sinks are recognised by address, not by content. The source position is printed first
    // because error_report_err frees err.
    if (errp == &error_abort) {
        fprintf(stderr, "Unexpected error in %s() at %s:%d:\n", err->func, err->src,
                err->line);
        error_report_err(err);
        abort();
    }
    if (errp == &error_fatal) {
        error_report_err(err);
        exit(1);
    }
}

void error_setv(Error **errp, const char *src, int line, const char *func,
                ErrorClass err_class, const char *fmt, va_list ap, const char *suffix)
{
    if (!errp) {
        return;
    }
    int saved_errno = errno;
    // A destination that already holds an error would lose it, so callers must start from null.
    yvor_assert(*errp == nullptr);

    Error *err = g_new0(Error, 1);
    err->msg = g_strdup_vprintf(fmt, ap);
    if (suffix) {
        char *msg = err->msg;
        err->msg = g_strdup_printf("%s: %s", msg, suffix);
        g_free(msg);
    }
    err->err_class = err_class;
    // Only the pointers are kept for src and func, so both strings must outlive the error;
    // error_free does not release them.
    err->src = src;
    err->line = line;
    err->func = func;

    // For the two sinks this does not return, so the store below happens only for ordinary
    // destinations.
    error_handle_fatal(errp, err);
    *errp = err;
    errno = saved_errno;
}

void error_set_internal(Error **errp, const char *src, int line, const char *func,
                        ErrorClass err_class, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_setv(errp, src, line, func, err_class, fmt, ap, nullptr);
    va_end(ap);
}

void error_setg_internal(Error **errp, const char *src, int line, const char *func,
                         const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_setv(errp, src, line, func, ERROR_CLASS_GENERIC_ERROR, fmt, ap, nullptr);
    va_end(ap);
}

// Appends the system's text for os_errno: with ENOENT, "Could not open 'a'" gains ": No such file
// or directory". Zero adds no suffix. errno is saved early because strerror may change it.
void error_setg_errno_internal(Error **errp, const char *src, int line, const char *func,
                               int os_errno, const char *fmt, ...)
{
    if (!errp) {
        return;
    }
    int saved_errno = errno;
    va_list ap;
    va_start(ap, fmt);
    error_setv(errp, src, line, func, ERROR_CLASS_GENERIC_ERROR, fmt, ap,
               os_errno != 0 ? strerror(os_errno) : nullptr);
    va_end(ap);
    errno = saved_errno;
}

void error_setg_file_open_internal(Error **errp, const char *src, int line,
                                   const char *func, int os_errno, const char *filename)
{
    error_setg_errno_internal(errp, src, line, func, os_errno, "Could not open '%s'",
                              filename);
}

void error_setg_win32_internal(Error **errp, const char *src, int line, const char *func,
                               int win32_err, const char *fmt, ...)
{
    if (!errp) {
        return;
    }
    char *suffix = nullptr;
    if (win32_err != 0) {
        suffix = g_win32_error_message(win32_err);
    }
    va_list ap;
    va_start(ap, fmt);
    error_setv(errp, src, line, func, ERROR_CLASS_GENERIC_ERROR, fmt, ap, suffix);
    va_end(ap);
    // error_setv has formatted the suffix into its own message, so this copy can go.
    g_free(suffix);
}

// Replaces the message with prefix and old text joined as they are, so the prefix must bring its
// own separator, such as "disk: ".
void error_vprepend(Error **errp, const char *fmt, va_list ap)
{
    if (!errp) {
        return;
    }
    Error *err = *errp;
    yvor_assert(err != nullptr);
    char *prefix = g_strdup_vprintf(fmt, ap);
    char *msg = g_strconcat(prefix, err->msg, nullptr);
    g_free(prefix);
    g_free(err->msg);
    err->msg = msg;
}

void error_prepend(Error **errp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprepend(errp, fmt, ap);
    va_end(ap);
}

void error_append_hint(Error **errp, const char *fmt, ...)
{
    if (!errp) {
        return;
    }
    int saved_errno = errno;
    // The sinks are refused because an error set through them has already ended the process,
    // leaving nothing to attach a hint to.
    yvor_assert(errp != &error_abort && errp != &error_fatal && *errp != nullptr);
    Error *err = *errp;
    if (!err->hint) {
        err->hint = g_string_new(nullptr);
    }
    va_list ap;
    va_start(ap, fmt);
    // Repeated calls extend one hint. It is printed verbatim after the message line, so it needs
    // its own newline.
    g_string_append_vprintf(err->hint, fmt, ap);
    va_end(ap);
    errno = saved_errno;
}

// Message and hint are duplicated, so the copy and the original are freed independently.
Error *error_copy(const Error *err)
{
    Error *copy = g_new0(Error, 1);
    copy->msg = g_strdup(err->msg);
    copy->err_class = err->err_class;
    copy->src = err->src;
    copy->func = err->func;
    copy->line = err->line;
    if (err->hint) {
        copy->hint = g_string_new(err->hint->str);
    }
    return copy;
}

ErrorClass error_get_class(const Error *err)
{
    return err->err_class;
}

const char *error_get_pretty(const Error *err)
{
    return err->msg;
}

void error_free(Error *err)
{
    if (err) {
        g_free(err->msg);
        if (err->hint) {
            g_string_free(err->hint, TRUE);
        }
        g_free(err);
    }
}

void error_free_or_abort(Error **errp)
{
    yvor_assert(errp && *errp);
    error_free(*errp);
    *errp = nullptr;
}

// Takes ownership of local_err in every case: the first error in the destination wins, and a later
// one, or one with no destination, is freed. The sinks are checked first, since they would
// otherwise look like empty destinations.
void error_propagate(Error **dst_errp, Error *local_err)
{
    if (!local_err) {
        return;
    }
    error_handle_fatal(dst_errp, local_err);
    if (dst_errp && !*dst_errp) {
        *dst_errp = local_err;
    } else {
        error_free(local_err);
    }
}

/* Reporting. */

void error_vprintf(const char *fmt, va_list ap)
{
    // In a GLib test the text goes to the test log; a test subprocess keeps using stderr, where
    // its parent can capture it.
    if (g_test_initialized() && !g_test_subprocess()) {
        char *text = g_strdup_vprintf(fmt, ap);
        g_test_message("%s", text);
        g_free(text);
    } else {
        vfprintf(stderr, fmt, ap);
    }
}

void error_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprintf(fmt, ap);
    va_end(ap);
}

void error_vprintf_unless_ymp(const char *fmt, va_list ap)
{
    error_vprintf(fmt, ap);
}

void error_printf_unless_ymp(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprintf(fmt, ap);
    va_end(ap);
}

static void print_loc(void)
{
    const char *sep = "";
    if (progname) {
        fprintf(stderr, "%s:", progname);
        sep = " ";
    }
    switch (cur_loc->kind) {
    case LOC_CMDLINE: {
        char *const *argp = static_cast<char *const *>(cur_loc->ptr);
        for (int i = 0; i < cur_loc->num; i++) {
            error_printf("%s%s", sep, argp[i]);
            sep = " ";
        }
        error_printf(": ");
        break;
    }
    case LOC_FILE:
        error_printf("%s:", static_cast<const char *>(cur_loc->ptr));
        if (cur_loc->num) {
            error_printf("%d:", cur_loc->num);
        }
        error_printf(" ");
        break;
    default:
        error_printf("%s", sep);
    }
}

enum report_type { REPORT_TYPE_ERROR = 0, REPORT_TYPE_WARNING = 1, REPORT_TYPE_INFO = 2 };

// Prints the optional time, the location, a tag for warnings and infos only, then the message. The
// newline is added here, so fmt should not end in one.
G_GNUC_PRINTF(2, 0)
static void vreport(report_type type, const char *fmt, va_list ap)
{
    if (enable_timestamp_msg) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GTimeVal tv;
        g_get_current_time(&tv);
        char *timestr = g_time_val_to_iso8601(&tv);
        G_GNUC_END_IGNORE_DEPRECATIONS
        error_printf("%s ", timestr);
        g_free(timestr);
    }
    print_loc();
    switch (type) {
    case REPORT_TYPE_WARNING:
        error_printf("warning: ");
        break;
    case REPORT_TYPE_INFO:
        error_printf("info: ");
        break;
    case REPORT_TYPE_ERROR:
        break;
    }
    error_vprintf(fmt, ap);
    error_printf("\n");
}

void error_vreport(const char *fmt, va_list ap)
{
    vreport(REPORT_TYPE_ERROR, fmt, ap);
}

void warn_vreport(const char *fmt, va_list ap)
{
    vreport(REPORT_TYPE_WARNING, fmt, ap);
}

void info_vreport(const char *fmt, va_list ap)
{
    vreport(REPORT_TYPE_INFO, fmt, ap);
}

void error_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_ERROR, fmt, ap);
    va_end(ap);
}

void warn_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_WARNING, fmt, ap);
    va_end(ap);
}

void info_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_INFO, fmt, ap);
    va_end(ap);
}

void error_report_err(Error *err)
{
    // The message goes in as an argument, so a percent sign in it is not read as a format.
    error_report("%s", error_get_pretty(err));
    if (err->hint) {
        error_printf_unless_ymp("%s", err->hint->str);
    }
    error_free(err);
}

void warn_report_err(Error *err)
{
    warn_report("%s", error_get_pretty(err));
    if (err->hint) {
        error_printf_unless_ymp("%s", err->hint->str);
    }
    error_free(err);
}

void error_reportf_err(Error *err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // err is the local parameter; its address only satisfies the signature, and the record itself
    // gets the new message.
    error_vprepend(&err, fmt, ap);
    va_end(ap);
    error_report_err(err);
}

void warn_reportf_err(Error *err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprepend(&err, fmt, ap);
    va_end(ap);
    warn_report_err(err);
}

// Keeps a copy of the part after the last slash: "/usr/bin/yvor" becomes "yvor". A new call frees
// the string error_get_progname returned before.
void error_set_progname(const char *argv0)
{
    const char *p = strrchr(argv0, '/');
    g_free(progname);
    progname = g_strdup(p ? p + 1 : argv0);
}

const char *error_get_progname(void)
{
    return progname;
}

/* Location stack. */

const Location *loc_push_restore(Location *loc)
{
    // A non-null prev suggests a node already in the stack. The node is linked, not copied, so it
    // must live until it is popped.
    yvor_assert(!loc->prev);
    loc->prev = cur_loc;
    cur_loc = loc;
    return loc;
}

const Location *loc_push_none(Location *loc)
{
    loc->kind = LOC_NONE;
    loc->prev = nullptr;
    return loc_push_restore(loc);
}

Location *loc_pop(Location *loc)
{
    // Only the top node may go. Clearing prev below lets the same node be pushed again.
    yvor_assert(cur_loc == loc && loc->prev);
    cur_loc = loc->prev;
    loc->prev = nullptr;
    return loc;
}

// Takes a detached snapshot: with prev null it suits both loc_restore, which overwrites the top
// entry, and loc_push_restore, which adds one.
Location *loc_save(Location *loc)
{
    loc->kind = cur_loc->kind;
    loc->num = cur_loc->num;
    loc->ptr = cur_loc->ptr;
    loc->prev = nullptr;
    return loc;
}

void loc_restore(Location *loc)
{
    yvor_assert(!loc->prev);
    cur_loc->kind = loc->kind;
    cur_loc->num = loc->num;
    cur_loc->ptr = loc->ptr;
}

void loc_set_none(void)
{
    cur_loc->kind = LOC_NONE;
}

void loc_set_cmdline(char **argv, int idx, int cnt)
{
    cur_loc->kind = LOC_CMDLINE;
    cur_loc->num = cnt;
    // Points into argv without copying, so the array must stay valid while this location can be
    // printed. idx 3 and cnt 2 show argv[3] and argv[4].
    cur_loc->ptr = argv + idx;
}

void loc_set_file(const char *fname, int lno)
{
    // A null fname keeps the current file and changes only the line. That needs a LOC_FILE entry,
    // since ptr would otherwise hold an argument array or nothing usable.
    yvor_assert(fname || cur_loc->kind == LOC_FILE);
    cur_loc->kind = LOC_FILE;
    cur_loc->num = lno;
    if (fname) {
        cur_loc->ptr = fname;
    }
}

/* Identifiers. */

static bool is_ascii_alpha(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Accepts "disk-0.a" but not "0disk"; an empty string fails at its NUL.
bool id_wellformed(const char *id)
{
    if (!is_ascii_alpha(static_cast<unsigned char>(id[0]))) {
        return false;
    }
    for (size_t i = 1; id[i]; i++) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.' &&
            c != '_') {
            return false;
        }
    }
    return true;
}

// Indexed by IdSubSystems, so the order of the names must follow that enum.
static const char *const id_subsys_str[ID_MAX] = {"ydev", "block"};
static uint64_t id_counters[ID_MAX];

// Counter 12 and random 3 for "block" give "#block1203". The fixed two digits keep the counter
// separable, so names do not repeat within a subsystem until it wraps. The leading '#' fails
// id_wellformed, so no identifier accepted there can collide. The caller frees the string.
char *id_generate(IdSubSystems id)
{
    yvor_assert(id < ID_MAX && id_subsys_str[id]);
    int rnd = g_random_int_range(0, 100);
    return g_strdup_printf("%c%s%" PRIu64 "%02d", '#', id_subsys_str[id],
                           id_counters[id]++, rnd);
}
