/*
 * Error objects and error reporting.
 *
 * A fallible operation takes `Error **errp` as its last parameter. The code
 * that detects a failure creates an error with error_setg() and friends; a
 * caller either passes its own errp down or collects the error in a local
 * pointer and hands it up with error_propagate(). At the top, a caller
 * reports the error (error_report_err()) or frees it (error_free()).
 *
 * Passing &error_abort or &error_fatal as errp selects a sink: an error
 * stored there aborts the process, or ends it with exit status 1.
 *
 * Thread: none of the reporter's state (location stack, program name,
 * identifier counters) is locked; use it from the host's thread. An Error
 * belongs to whoever holds the pointer.
 */
#ifndef YVOR_ERROR_H
#define YVOR_ERROR_H

#include "yvor/osdep.h"

typedef enum ErrorClass {
    ERROR_CLASS_GENERIC_ERROR = 0,
    ERROR_CLASS_COMMAND_NOT_FOUND = 1,
    ERROR_CLASS_DEVICE_NOT_ACTIVE = 2,
    ERROR_CLASS_DEVICE_NOT_FOUND = 3,
    ERROR_CLASS_KVM_MISSING_CAP = 4,
} ErrorClass;

typedef struct Error {
    char *msg;            /* owned */
    ErrorClass err_class;
    const char *src;      /* static text */
    const char *func;     /* static text */
    int line;
    GString *hint;        /* owned; null until the first error_append_hint */
} Error;

extern Error *error_abort;
extern Error *error_fatal;

/* Making errors. A null errp makes each of these do nothing. */
void error_set_internal(Error **errp, const char *src, int line, const char *func,
                        ErrorClass err_class, const char *fmt, ...)
    G_GNUC_PRINTF(6, 7);
void error_setg_internal(Error **errp, const char *src, int line, const char *func,
                         const char *fmt, ...) G_GNUC_PRINTF(5, 6);
/* Appends ": " and strerror(os_errno) unless os_errno is 0. */
void error_setg_errno_internal(Error **errp, const char *src, int line, const char *func,
                               int os_errno, const char *fmt, ...) G_GNUC_PRINTF(6, 7);
/* "Could not open '%s'" with the errno suffix. */
void error_setg_file_open_internal(Error **errp, const char *src, int line,
                                   const char *func, int os_errno, const char *filename);
/* Appends ": " and the system's text for a Windows error code unless it is 0. */
void error_setg_win32_internal(Error **errp, const char *src, int line, const char *func,
                               int win32_err, const char *fmt, ...) G_GNUC_PRINTF(6, 7);
/* The worker of the five above; suffix may be null. */
void error_setv(Error **errp, const char *src, int line, const char *func,
                ErrorClass err_class, const char *fmt, va_list ap, const char *suffix)
    G_GNUC_PRINTF(6, 0);

#define error_set(errp, err_class, fmt, ...)                                    \
    error_set_internal((errp), __FILE__, __LINE__, __func__, (err_class), (fmt), \
                       ##__VA_ARGS__)
#define error_setg(errp, fmt, ...)                                              \
    error_setg_internal((errp), __FILE__, __LINE__, __func__, (fmt), ##__VA_ARGS__)
#define error_setg_errno(errp, os_errno, fmt, ...)                              \
    error_setg_errno_internal((errp), __FILE__, __LINE__, __func__, (os_errno),  \
                              (fmt), ##__VA_ARGS__)
#define error_setg_file_open(errp, os_errno, filename)                          \
    error_setg_file_open_internal((errp), __FILE__, __LINE__, __func__,          \
                                  (os_errno), (filename))
#define error_setg_win32(errp, win32_err, fmt, ...)                             \
    error_setg_win32_internal((errp), __FILE__, __LINE__, __func__, (win32_err), \
                              (fmt), ##__VA_ARGS__)

/* Changing, copying and freeing. */
void error_prepend(Error **errp, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void error_vprepend(Error **errp, const char *fmt, va_list ap) G_GNUC_PRINTF(2, 0);
/* errp must hold a real error (not a sink); errno is preserved. */
void error_append_hint(Error **errp, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
Error *error_copy(const Error *err);
ErrorClass error_get_class(const Error *err);
const char *error_get_pretty(const Error *err);
void error_free(Error *err);
/* Both errp and *errp must be non-null; frees *errp and clears it. */
void error_free_or_abort(Error **errp);
/* Hands local_err up: the first error wins, a null destination discards it. */
void error_propagate(Error **dst_errp, Error *local_err);

/* Reporting: one line on the error output per report. */
void error_vprintf(const char *fmt, va_list ap) G_GNUC_PRINTF(1, 0);
void error_printf(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
void error_vprintf_unless_ymp(const char *fmt, va_list ap) G_GNUC_PRINTF(1, 0);
void error_printf_unless_ymp(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
void error_vreport(const char *fmt, va_list ap) G_GNUC_PRINTF(1, 0);
void warn_vreport(const char *fmt, va_list ap) G_GNUC_PRINTF(1, 0);
void info_vreport(const char *fmt, va_list ap) G_GNUC_PRINTF(1, 0);
void error_report(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
void warn_report(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
void info_report(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
/* Report the message (and hint), then free the error. */
void error_report_err(Error *err);
void warn_report_err(Error *err);
void error_reportf_err(Error *err, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void warn_reportf_err(Error *err, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

void error_set_progname(const char *argv0);
const char *error_get_progname(void);
extern bool enable_timestamp_msg;

/* Location stack: where a report says it comes from. */
typedef enum LocKind { LOC_NONE = 0, LOC_CMDLINE = 1, LOC_FILE = 2 } LocKind;

typedef struct Location {
    LocKind kind;
    int num;
    const void *ptr;
    struct Location *prev;
} Location;

const Location *loc_push_restore(Location *loc);
const Location *loc_push_none(Location *loc);
Location *loc_pop(Location *loc);
Location *loc_save(Location *loc);
void loc_restore(Location *loc);
void loc_set_none(void);
void loc_set_cmdline(char **argv, int idx, int cnt);
void loc_set_file(const char *fname, int lno);

/* Identifiers. */
typedef enum IdSubSystems { ID_YDEV = 0, ID_BLOCK = 1, ID_MAX = 2 } IdSubSystems;

/* True for an ASCII letter followed by letters, digits, '-', '.' or '_'. */
bool id_wellformed(const char *id);
/* "#<subsystem><counter><two random digits>"; caller frees. */
char *id_generate(IdSubSystems id);

#endif /* YVOR_ERROR_H */
