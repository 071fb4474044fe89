/*
 * Keeps the process-wide log: a mask of enabled items, the stream that receives the text and an
 * optional address filter. yvor_str_to_log_mask turns option text into a mask, yvor_set_log stores
 * it and opens the stream if none is open, and yvor_log prints to that stream. The stream and the
 * file name outlive a change of mask; a new file name closes the stream and opens it again.
 * yvor_log checks neither mask nor filter, so callers test yvor_loglevel and
 * yvor_log_in_addr_range themselves.
 */
#include "yvor/osdep.h"

#include <unistd.h>

#include "trace/control.h"
#include "yvor/error.h"
#include "yvor/log.h"
#include "yvor/range.h"

int32_t yvor_loglevel;
FILE *yvor_logfile;

namespace {

char *logfilename;
// Zero until the first opening, stderr included, so only a file opened first of all is truncated.
int log_append;
bool log_uses_own_buffers;
char logfile_buf[4096];
// Null lets every address pass, while an array without entries lets none pass.
GArray *debug_regions; /* of Range; null when no filter is set */

} // namespace

// The entry with mask 0 ends the table: the loops below stop there and take no count, so a real
// item needs a nonzero mask.
const YVORLogItem yvor_log_items[] = {
    { CPU_LOG_TB_OUT_ASM, "out_asm", "show generated host assembly code for each compiled TB" },
    { CPU_LOG_TB_IN_ASM, "in_asm", "show target assembly code for each compiled TB" },
    { CPU_LOG_TB_OP, "op", "show micro ops for each compiled TB" },
    { CPU_LOG_TB_OP_OPT, "op_opt", "show micro ops after optimization" },
    { CPU_LOG_TB_OP_IND, "op_ind", "show micro ops before indirect lowering" },
    { CPU_LOG_INT, "int", "show interrupts/exceptions in short format" },
    { CPU_LOG_EXEC, "exec", "show trace before each executed TB (lots of logs)" },
    { CPU_LOG_TB_CPU, "cpu", "show CPU registers before entering a TB (lots of logs)" },
    { CPU_LOG_MMU, "mmu", "log MMU-related activities" },
    { CPU_LOG_PCALL, "pcall", "x86 only: show protected mode far calls/returns/exceptions" },
    { CPU_LOG_RESET, "cpu_reset", "show CPU state before CPU resets" },
    { LOG_UNIMP, "unimp", "log unimplemented functionality" },
    { LOG_GUEST_ERROR, "guest_errors",
      "log when the guest OS does something invalid (eg accessing a\n"
      "non-existent register)" },
    { CPU_LOG_PAGE, "page", "dump pages at beginning of user mode emulation" },
    { CPU_LOG_TB_NOCHAIN, "nochain",
      "do not chain compiled TBs so that \"exec\" and \"cpu\" show\n"
      "complete traces" },
    { 0, nullptr, nullptr },
};

// Returns the number of characters written, or 0 when no log is open or the write fails, so
// callers can add up results without checking for errors.
int yvor_log(const char *fmt, ...)
{
    int ret = 0;
    FILE *f = yvor_logfile;
    if (f) {
        va_list ap;
        va_start(ap, fmt);
        ret = vfprintf(f, fmt, ap);
        va_end(ap);
        if (ret < 0) {
            ret = 0;
        }
    }
    return ret;
}

void yvor_set_log(int log_flags)
{
    // LOG_TRACE_EVENTS is always added, so the stored mask is nonzero even for log_flags 0.
    yvor_loglevel = log_flags | LOG_TRACE_EVENTS;
    if (yvor_logfile) {
        return;
    }
    if (logfilename) {
        yvor_logfile = fopen(logfilename, log_append ? "a" : "w");
        if (!yvor_logfile) {
            perror(logfilename);
            _exit(1);
        }
    } else {
        yvor_logfile = stderr;
    }
    // The buffering is chosen only at opening, so yvor_log_needs_buffers has no effect on a stream
    // that is already open. The buffer is static because the stream uses it until it is closed.
    if (log_uses_own_buffers) {
        setvbuf(yvor_logfile, logfile_buf, _IOLBF, sizeof(logfile_buf));
    } else {
        setvbuf(yvor_logfile, nullptr, _IONBF, 0);
    }
    /* A later reopening (a new mask or file name) appends to what is there. */
    log_append = 1;
}

void yvor_set_log_filename(const char *filename, Error **errp)
{
    g_free(logfilename);
    logfilename = nullptr;

    // One %d is allowed and becomes the process id: with pid 1234, "log-%d.txt" gives
    // "log-1234.txt". Any other use of '%' is an error, and the open stream then stays as it is.
    const char *pct = strchr(filename, '%');
    if (pct) {
        if (pct[1] != 'd' || strchr(pct + 2, '%') != nullptr) {
            error_setg(errp, "Bad logfile format: %s", filename);
            return;
        }
        /* Splice the pid in by hand: the name is never used as a format. */
        logfilename = g_strdup_printf("%.*s%d%s", (int)(pct - filename), filename,
                                      (int)getpid(), pct + 2);
    } else {
        logfilename = g_strdup(filename);
    }
    // The close has to come first, since yvor_set_log returns early while a stream is open and
    // would go on using the old file.
    yvor_log_close();
    yvor_set_log(yvor_loglevel);
}

void yvor_log_close(void)
{
    // The mask and the file name are kept, so the next yvor_set_log reopens the same target.
    // stderr belongs to the whole process and is only let go, not closed.
    if (yvor_logfile) {
        if (yvor_logfile != stderr) {
            fclose(yvor_logfile);
        }
        yvor_logfile = nullptr;
    }
}

void yvor_log_flush(void)
{
    if (yvor_logfile) {
        fflush(yvor_logfile);
    }
}

void yvor_log_needs_buffers(void)
{
    log_uses_own_buffers = true;
}

int yvor_str_to_log_mask(const char *str)
{
    int mask = 0;
    gchar **parts = g_strsplit(str, ",", 0);
    for (gchar **p = parts; *p; p++) {
        if (strcmp(*p, "all") == 0) {
            for (const YVORLogItem *item = yvor_log_items; item->mask != 0; item++) {
                mask |= item->mask;
            }
        } else if (g_str_has_prefix(*p, "trace:") && (*p)[6] != '\0') {
            // The pattern takes effect at once, and stays in effect even if a later item is
            // unknown and the result is 0.
            trace_enable_events(*p + 6);
            mask |= LOG_TRACE_EVENTS;
        } else {
            const YVORLogItem *item = yvor_log_items;
            while (item->mask != 0 && strcmp(item->name, *p) != 0) {
                item++;
            }
            // One unknown name voids the whole list: "exec,int" gives both bits, "exec,bogus"
            // gives 0. Callers see 0 as the sign of bad input; empty text gives 0 too.
            if (item->mask == 0) {
                mask = 0;
                break;
            }
            mask |= item->mask;
        }
    }
    g_strfreev(parts);
    return mask;
}

void yvor_print_log_usage(FILE *f)
{
    fprintf(f, "Log items (comma separated):\n");
    for (const YVORLogItem *item = yvor_log_items; item->mask != 0; item++) {
        fprintf(f, "%-15s %s\n", item->name, item->help);
    }
    fprintf(f, "trace:PATTERN   enable trace events\n");
    fprintf(f, "\nUse \"-d trace:help\" to get a list of trace events.\n\n");
}

namespace {

/* An unsigned 64-bit number in any base (0x hex, leading 0 octal), as strtoull reads it. */
bool parse_u64(const char *s, const char **end, uint64_t *value)
{
    char *e;
    // strtoull sets errno only on failure, so a stale value would make a good number look out of
    // range.
    errno = 0;
    unsigned long long v = strtoull(s, &e, 0);
    *end = e;
    if (e == s || errno != 0) {
        return false;
    }
    *value = v;
    return true;
}

} // namespace

void yvor_set_dfilter_ranges(const char *filter_spec, Error **errp)
{
    // The old filter is dropped before the new text is parsed. A bad item ends the parsing, and
    // the ranges added before it remain in force.
    if (debug_regions) {
        g_array_unref(debug_regions);
    }
    debug_regions = g_array_new(FALSE, FALSE, sizeof(Range));

    gchar **ranges = g_strsplit(filter_spec, ",", 0);
    for (gchar **rp = ranges; *rp; rp++) {
        const char *r = *rp;
        const char *op = strchr(r, '-');
        size_t oplen = 1;
        if (!op) {
            op = strchr(r, '+');
        }
        if (!op) {
            op = strstr(r, "..");
            oplen = 2;
        }
        if (!op) {
            error_setg(errp, "Bad range specifier");
            break;
        }
        int oplen_text = (int)strlen(op);

        uint64_t a, b;
        const char *end;
        // The number has to end exactly at the operator, so stray text between them is refused.
        if (!parse_u64(r, &end, &a) || end != op) {
            error_setg(errp, "Invalid number to the left of %.*s", oplen_text, op);
            break;
        }
        const char *right = op + oplen;
        if (!parse_u64(right, &end, &b) || *end != '\0') {
            error_setg(errp, "Invalid number to the right of %.*s", oplen_text, op);
            break;
        }

        /*
         * A length of 0 and a range that runs past either end of the 64-bit
         * space are refused: with wrapping arithmetic "0+0" would otherwise
         * become the range of every address.
         */
        uint64_t lob, upb;
        bool valid;
        // Both bounds are inclusive. "0x1000+0x100" covers 0x1000 to 0x10ff, "0x1000-0x10" covers
        // 0xff1 to 0x1000, and "0x1000..0x1fff" names both ends. The checks use b - 1, so "0-1" is
        // valid and means address 0 alone.
        switch (*op) {
        case '+':
            valid = b != 0 && b - 1 <= UINT64_MAX - a;
            lob = a;
            upb = valid ? a + (b - 1) : 0;
            break;
        case '-':
            valid = b != 0 && b - 1 <= a;
            lob = valid ? a - (b - 1) : 0;
            upb = a;
            break;
        default:
            valid = a <= b;
            lob = a;
            upb = b;
            break;
        }
        if (!valid) {
            error_setg(errp, "Invalid range");
            break;
        }
        Range range;
        range_set_bounds(&range, lob, upb);
        g_array_append_val(debug_regions, range);
    }
    g_strfreev(ranges);
}

bool yvor_log_in_addr_range(uint64_t addr)
{
    if (!debug_regions) {
        return true;
    }
    for (guint i = 0; i < debug_regions->len; i++) {
        if (range_contains(&g_array_index(debug_regions, Range, i), addr)) {
            return true;
        }
    }
    return false;
}
