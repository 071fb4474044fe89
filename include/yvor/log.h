/*
 * The log: a stream (a named file or standard error) that trace points and
 * debug output write to, opened on demand, with a mask of log items and an
 * optional filter of address ranges.
 *
 * Thread: yvor_log() may be called from any thread; each call writes one
 * whole formatted text through the stream, whose own lock keeps lines from
 * mixing. Configuration (mask, file name, filter) happens during
 * initialisation from one thread and is not locked.
 */
#ifndef YVOR_LOG_H
#define YVOR_LOG_H

#include "yvor/osdep.h"

typedef struct Error Error;

#define CPU_LOG_TB_OUT_ASM  (1 << 0)
#define CPU_LOG_TB_IN_ASM   (1 << 1)
#define CPU_LOG_TB_OP       (1 << 2)
#define CPU_LOG_TB_OP_OPT   (1 << 3)
#define CPU_LOG_INT         (1 << 4)
#define CPU_LOG_EXEC        (1 << 5)
#define CPU_LOG_PCALL       (1 << 6)
#define CPU_LOG_TB_CPU      (1 << 8)
#define CPU_LOG_RESET       (1 << 9)
#define LOG_UNIMP           (1 << 10)
#define LOG_GUEST_ERROR     (1 << 11)
#define CPU_LOG_MMU         (1 << 12)
#define CPU_LOG_TB_NOCHAIN  (1 << 13)
#define CPU_LOG_PAGE        (1 << 14)
/* The bit that lets trace points write. */
#define LOG_TRACE_EVENTS    (1 << 15)
#define CPU_LOG_TB_OP_IND   (1 << 16)

typedef struct YVORLogItem {
    int mask;
    const char *name;
    const char *help;
} YVORLogItem;

/* The log items, ended by an entry with mask 0. */
extern const YVORLogItem yvor_log_items[];

extern int32_t yvor_loglevel;
/* The open log stream, or null. */
extern FILE *yvor_logfile;

/* Formats to the open log; returns the characters written (0 when closed or on error). */
int yvor_log(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

/*
 * Sets the mask (LOG_TRACE_EVENTS is always added) and opens the log when it
 * is not open: the file name given with yvor_set_log_filename() (appending
 * after the first open), else standard error. A file that cannot be opened
 * is reported with its name and ends the process with status 1.
 */
void yvor_set_log(int log_flags);
/*
 * Names the log file ("%d" once in the name becomes the process id), closes
 * the current log and reopens it with the current mask. A name with another
 * "%" form sets "Bad logfile format: %s" and leaves no file name.
 */
void yvor_set_log_filename(const char *filename, Error **errp);
/* Closes the log stream unless it is standard error, and forgets it. */
void yvor_log_close(void);
void yvor_log_flush(void);
/* A log opened later is line-buffered in a static buffer. */
void yvor_log_needs_buffers(void);
/* The mask of comma-separated log items ("all", "trace:PATTERN"); 0 when a part is unknown. */
int yvor_str_to_log_mask(const char *str);
void yvor_print_log_usage(FILE *f);

/*
 * Sets the address filter from comma-separated ranges "a+b" (a to a+b-1),
 * "a-b" (a-b+1 to a) and "a..b" (a to b). The first error stops the parsing;
 * ranges parsed before it stay in the filter.
 */
void yvor_set_dfilter_ranges(const char *filter_spec, Error **errp);
/* True with no filter, or when addr lies within a range of the filter. */
bool yvor_log_in_addr_range(uint64_t addr);

#endif /* YVOR_LOG_H */
