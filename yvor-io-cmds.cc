/*
 * The I/O command set: the command table and its interpreter, the helpers
 * the commands share (numbers, patterns, buffers, report lines), and the
 * 23 commands themselves.
 *
 * Output: results on standard output; the interpreter's own failures
 * (unknown command, no backend, argument count, permissions) on standard
 * error. Every command returns 0, also after printing a failure.
 *
 * Thread: the caller's thread, with the backend's context acquired by
 * yvorio_command. aio_read and aio_write return before their request ends;
 * their completions run in later polls of the same loop.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <unistd.h>

#include "yvor-io-cmds.h"

#include "block/accounting.h"
#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/yapi.h"
#include "yapi/ymp/ydict.h"
#include "yvor/coroutine.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"
#include "yvor/timer.h"

// A command line enters through yvorio_command, which splits it into words, finds the first in
// cmdtab and passes all of them to run_command; that checks backend, argument count and
// permissions before the handler runs. init_yvorio_commands fills cmdtab and has to run first, or
// no name is found. Transfer handlers parse options with getopt and sizes with cvtnum, then time
// the request with now_tv and tsub for print_report. readv and writev run the main loop until
// aio_rw_done stores a result, while aio_read and aio_write leave an aio_ctx to their completion.
// The table, yvorio_misalign and reopen_opts outlive a single command.
bool yvorio_misalign = false;

namespace {

/* Owned by the module and never freed; kept sorted by name. */
cmdinfo_t *cmdtab;
// Number of valid records in cmdtab. It grows in yvorio_add_command alone, and the lookups, the
// completion and the help listing use it as their bound.
int ncmds;

// Distance by which a buffer start is pushed off the backend's alignment while yvorio_misalign is
// set. yvor_io_alloc adds it and yvor_io_free takes it off, so the switch must hold the same value
// at both calls for one buffer; a change while an aio request is pending would make the free
// compute a wrong address.
const int MISALIGN_OFFSET = 16;

/* ======================================================================
 * The table and the interpreter
 * ====================================================================== */

int compare_cmdname(const void *a, const void *b)
{
    // The order looks at name alone and ignores altname. A binary search over the table would
    // therefore miss aliases such as "r"; find_command scans linearly.
    return strcmp(((const cmdinfo_t *)a)->name, ((const cmdinfo_t *)b)->name);
}

/* Without a backend only the commands marked for it run. */
bool init_check_command(BlockBackend *blk, const cmdinfo_t *ct)
{
    // This flag passes the command whether or not there is a backend, so a handler marked with it
    // has to cope with a null blk.
    if (ct->flags & CMD_FLAG_GLOBAL) {
        return true;
    }
    // A command without CMD_NOFILE_OK gets past this point only with a backend, which is why the
    // other handlers use blk without testing it.
    if (!(ct->flags & CMD_NOFILE_OK) && !blk) {
        fprintf(stderr, "no file open, try 'help open'\n");
        return false;
    }
    return true;
}

/* The backend's node for the commands that work on it directly; a backend
 * without a medium has none, which is reported instead of followed. */
BlockDriverState *command_node(BlockBackend *blk)
{
    // The null is handed on after the message, so a caller has nothing to print itself and just
    // returns 0.
    BlockDriverState *bs = blk_bs(blk);
    if (!bs) {
        fprintf(stderr, "no medium inserted\n");
    }
    return bs;
}

// Gatekeeper in front of each handler: backend first, then argument count, then permissions. The
// handler is not called if one of them fails, and the 0 returned then looks the same to the caller
// as a finished command.
int run_command(BlockBackend *blk, const cmdinfo_t *ct, int argc, char **argv)
{
    const char *cmd = argv[0];

    if (!init_check_command(blk, ct)) {
        return 0;
    }

    // The command name is not counted, but options are: "read -v 0 512" has n = 3. Commands with
    // options therefore carry argmax -1 and check their positional arguments themselves once
    // getopt is through.
    const int n = argc - 1;
    // An argmax of -1 means no upper bound. A record that leaves both limits out has 0 and 0, so
    // the command refuses any argument.
    if (n < ct->argmin || (ct->argmax != -1 && n > ct->argmax)) {
        if (ct->argmax == -1) {
            fprintf(stderr, "bad argument count %d to %s, expected at least %d arguments\n", n,
                    cmd, ct->argmin);
        } else if (ct->argmin == ct->argmax) {
            fprintf(stderr, "bad argument count %d to %s, expected %d arguments\n", n, cmd,
                    ct->argmin);
        } else {
            fprintf(stderr, "bad argument count %d to %s, expected between %d and %d arguments\n",
                    n, cmd, ct->argmin, ct->argmax);
        }
        return 0;
    }

    /* Widened permissions are kept for later commands; nothing gives them
     * back. */
    if (ct->perm && blk_is_available(blk)) {
        // blk cannot be null here: yvorio_add_command asserts that a command with perm set has
        // neither of the flags that let it run without a backend.
        uint64_t orig_perm, orig_shared_perm;
        blk_get_perm(blk, &orig_perm, &orig_shared_perm);
        // True if at least one wanted bit is not held yet. With all of them held already, the
        // backend's permissions are left alone.
        if (ct->perm & ~orig_perm) {
            Error *local_err = nullptr;
            // The new mask is the old one plus the wanted bits, so nothing held before is dropped,
            // and what others may share stays as it was. If the request is refused the command
            // does not run at all.
            if (blk_set_perm(blk, orig_perm | ct->perm, orig_shared_perm, &local_err) < 0) {
                error_report_err(local_err);
                return 0;
            }
        }
    }

    /* Restarts the C runtime's option parser for this argv. */
    optind = 0;
    // argv[0] is still the command name, as getopt expects, so the first real argument of a
    // handler is argv[1].
    return ct->cfunc(blk, argc, argv);
}

/* Splits input (modified in place) at single spaces, skipping empty
 * tokens; a null-ended array the caller frees (not the strings). */
char **breakline(char *input, int *count)
{
    int c = 0;
    // One zeroed slot makes the array null-ended from the start, which covers an empty line or one
    // of spaces only: count is then 0.
    char **rval = g_new0(char *, 1);
    char *p;

    // Each round cuts one token off in place and moves input behind it; the null after the last
    // token ends the loop. "a  b" gives "a", an empty token and "b", of which the empty one is
    // skipped.
    while ((p = yvor_strsep(&input, " ")) != nullptr) {
        if (!*p) {
            continue;
        }
        c++;
        // One slot more than there are tokens, for the closing null that getopt and the handlers
        // may rely on in an argv.
        rval = g_renew(char *, rval, c + 1);
        rval[c - 1] = p;
        rval[c] = nullptr;
    }
    *count = c;
    // The entries point into the caller's string, so that string must stay allocated for as long
    // as the array is in use.
    return rval;
}

/* ======================================================================
 * Shared helpers
 * ====================================================================== */

/* A size or offset argument: 0 or more, or a negative error number. */
int64_t cvtnum(const char *s)
{
    uint64_t value;
    int err = yvor_strtosz(s, nullptr, &value);
    if (err < 0) {
        return err;
    }
    // A value of 2^63 or more would turn negative in the cast below, and callers would take it for
    // an error number.
    if (value > INT64_MAX) {
        return -ERANGE;
    }
    return (int64_t)value;
}

// rc is the negative result of cvtnum and arg the text it came from. The two codes named here get
// an explanation, any other just the text.
void print_cvtnum_err(int64_t rc, const char *arg)
{
    switch (rc) {
    case -EINVAL:
        printf("Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- %s\n",
               arg);
        break;
    case -ERANGE:
        printf("Parsing error: argument too large -- %s\n", arg);
        break;
    default:
        printf("Parsing error: %s\n", arg);
        break;
    }
}

/* A pattern byte (0 to 255, in C notation), or -1 after printing why not. */
int parse_pattern(const char *arg)
{
    char *endptr = nullptr;
    errno = 0;
    // Base 0 picks the notation from the prefix: "0xcd" is 205, "010" is 8 and "10" is 10.
    long pattern = strtol(arg, &endptr, 0);
    // errno catches a number too big for long, endptr == arg a word without digits, and *endptr
    // trailing text as in "12z". 255 is the last value accepted, because memset and the
    // comparisons work on single bytes.
    if (errno || pattern < 0 || pattern > 0xff || endptr == arg || *endptr != '\0') {
        printf("%s is not a valid pattern byte\n", arg);
        return -1;
    }
    return (int)pattern;
}

/* len bytes for the backend, all set to pattern. Free with yvor_io_free. */
void *yvor_io_alloc(BlockBackend *blk, size_t len, int pattern)
{
    // The extra bytes come to lie in front of the returned pointer, so len usable bytes still
    // follow it: a request for 512 allocates 528 and returns the address 16 bytes in.
    if (yvorio_misalign) {
        len += MISALIGN_OFFSET;
    }
    /* An empty transfer still gets a buffer: the allocator refuses a
     * size of 0. */
    uint8_t *buf = (uint8_t *)blk_blockalign(blk, MAX(len, (size_t)1));
    // len includes the offset by now, so the skipped head is filled as well. With a length of 0
    // and no offset the one allocated byte is left unset.
    memset(buf, pattern, len);
    if (yvorio_misalign) {
        buf += MISALIGN_OFFSET;
    }
    return buf;
}

// Takes the pointer exactly as yvor_io_alloc returned it, not one moved further into the buffer,
// since the start of the allocation is worked out from it.
void yvor_io_free(void *p)
{
    if (yvorio_misalign) {
        p = (uint8_t *)p - MISALIGN_OFFSET;
    }
    yvor_vfree(p);
}

/*
 * Fills yiov with nr pieces of one new buffer, of the lengths in argv,
 * set to pattern; the buffer, or null after printing why (yiov is then
 * untouched).
 */
void *create_iovec(BlockBackend *blk, YVORIOVector *yiov, char **argv, int nr, int pattern)
{
    // The lengths are kept from a first pass over the arguments, because the single buffer can be
    // allocated only when their sum is known and all of them are valid.
    size_t *sizes = g_new0(size_t, nr);
    size_t count = 0;
    void *buf = nullptr;

    for (int i = 0; i < nr; i++) {
        char *arg = argv[i];
        int64_t len = cvtnum(arg);
        if (len < 0) {
            print_cvtnum_err(len, arg);
            goto fail;
        }
        if (len > BDRV_REQUEST_MAX_BYTES) {
            printf("Argument '%s' exceeds maximum size %llu\n", arg,
                   (unsigned long long)BDRV_REQUEST_MAX_BYTES);
            goto fail;
        }
        // len was just found to be within the limit, so the subtraction cannot go below 0, and the
        // sum is formed only after it is known to fit. With a limit of 100, a count of 70 and a
        // len of 40, 70 > 60 refuses the argument.
        if (count > (size_t)(BDRV_REQUEST_MAX_BYTES - len)) {
            printf("The total number of bytes exceed the maximum size %llu\n",
                   (unsigned long long)BDRV_REQUEST_MAX_BYTES);
            goto fail;
        }
        sizes[i] = (size_t)len;
        count += (size_t)len;
    }

    {
        // From here on nothing fails, so an initialised yiov goes together with a non-null return,
        // and the caller then has to destroy the one and free the other.
        yvor_iovec_init(yiov, nr);
        uint8_t *p = (uint8_t *)yvor_io_alloc(blk, count, pattern);
        buf = p;
        // The pieces lie back to back: lengths 1k and 512 start at 0 and 1024. Callers depend on
        // this when they compare or dump the buffer as one run of yiov->size bytes.
        for (int i = 0; i < nr; i++) {
            yvor_iovec_add(yiov, p, sizes[i]);
            p += sizes[i];
        }
    }

// Success falls through to this label too. sizes is scratch in both cases, and buf is still null
// if an argument was refused.
fail:
    g_free(sizes);
    return buf;
}

/* Offsets of the hex dump rows count from offset. */
void dump_buffer(const void *buffer, int64_t offset, int64_t len)
{
    const uint8_t *p = (const uint8_t *)buffer;
    for (int64_t i = 0; i < len; i += 16) {
        // s remembers the start of the row for the character column, while p runs through the hex
        // column and on into the next row.
        const uint8_t *s = p;
        printf("%08llx:  ", (unsigned long long)((uint64_t)offset + (uint64_t)i));
        // The second test ends the last row early: 20 bytes give one row of 16 and one of 4. The
        // short row is not padded, so its characters follow directly after its hex bytes.
        for (int j = 0; j < 16 && i + j < len; j++, p++) {
            printf("%02x ", *p);
        }
        printf(" ");
        for (int j = 0; j < 16 && i + j < len; j++, s++) {
            /* ASCII letters and digits only, whatever the host locale. */
            printf("%c", g_ascii_isalnum(*s) ? *s : '.');
        }
        printf("\n");
    }
}

/* Interval timings: a clock that never steps back. */
struct timeval now_tv()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    struct timeval tv;
    tv.tv_sec = ts.tv_sec;
    // Nanoseconds are cut down to whole microseconds, which keeps tv_usec within 0 to 999999 as
    // tsub needs it.
    tv.tv_usec = ts.tv_nsec / 1000;
    return tv;
}

// Gives t1 - t2 and expects t1 to be the later time. A second is borrowed if the microseconds go
// negative: 5.100000 - 3.900000 first yields -800000, becomes 200000 with 4 seconds left, and ends
// as 1.200000.
struct timeval tsub(struct timeval t1, struct timeval t2)
{
    t1.tv_usec -= t2.tv_usec;
    if (t1.tv_usec < 0) {
        t1.tv_usec += 1000000;
        t1.tv_sec--;
    }
    t1.tv_sec -= t2.tv_sec;
    return t1;
}

// Rate per second: 4096 bytes in 0.5 seconds give 8192.
double tdiv(double value, struct timeval tv)
{
    return value / ((double)tv.tv_sec + ((double)tv.tv_usec / 1000000.0));
}

/* op: "read", "wrote" or "discard"; cnt: the count of operations. */
void print_report(const char *op, const struct timeval *t, int64_t offset, int64_t count,
                  int64_t total, int cnt, bool Cflag)
{
    char s1[64], s2[64], ts[64];

    // Cflag also selects the time format, so the machine form has the same h:mm:ss.cc layout for
    // short and long runs.
    timestr(t, ts, sizeof(ts), Cflag);
    if (!Cflag) {
        cvtstr((double)total, s1, sizeof(s1));
        cvtstr(tdiv((double)total, *t), s2, sizeof(s2));
        printf("%s %" PRId64 "/%" PRId64 " bytes at offset %" PRId64 "\n", op, total, count,
               offset);
        printf("%s, %d ops; %s (%s/sec and %.4f ops/sec)\n", s1, cnt, ts, s2,
               tdiv((double)cnt, *t));
    } else {
        // Fields are bytes, operations, time, bytes per second and operations per second. One
        // operation of 4096 bytes in half a second prints "4096,1,0:00:00.50,8192.000,2.000".
        printf("%" PRId64 ",%d,%s,%.3f,%.3f\n", total, cnt, ts, tdiv((double)total, *t),
               tdiv((double)cnt, *t));
    }
}

/* Prints the refusal of a length above what one request may carry. */
bool length_too_large(int64_t count, const char *arg)
{
    // Callers pass the length on as an int after this test, so it has to come before the cast. arg
    // is the text as typed, for the message.
    if (count > BDRV_REQUEST_MAX_BYTES) {
        printf("length cannot exceed %" PRIu64 ", given %s\n", (uint64_t)BDRV_REQUEST_MAX_BYTES,
               arg);
        return true;
    }
    return false;
}

/* VM-state and compressed transfers work in whole sectors. */
bool sector_misaligned(int64_t offset, int64_t count)
{
    // The mask keeps the remainder of a division by 512: 1024 leaves 0 and passes, 1025 leaves 1
    // and is refused. An offset or count of 0 passes as well.
    if (offset & 0x1ff) {
        printf("%" PRId64 " is not a sector-aligned value for 'offset'\n", offset);
        return true;
    }
    if (count & 0x1ff) {
        printf("%" PRId64 " is not a sector-aligned value for 'count'\n", count);
        return true;
    }
    return false;
}

/* The completion of the requests that a command waits for. */
void aio_rw_done(void *opaque, int ret)
{
    *(int *)opaque = ret;
}

/* Runs main_loop_wait (blocking) until *async_ret is set. */
void wait_result(int *async_ret)
{
    // The variable must hold RESULT_PENDING before the request is submitted, and the completion
    // must store something else, or this never ends. Each turn serves the whole loop, so reports
    // of earlier aio_read or aio_write commands may be printed during the wait.
    while (*async_ret == RESULT_PENDING) {
        main_loop_wait(false);
    }
}

/* ======================================================================
 * The commands
 * ====================================================================== */

extern const cmdinfo_t read_cmd, readv_cmd, write_cmd, writev_cmd, aio_read_cmd, aio_write_cmd,
    discard_cmd, reopen_cmd, help_cmd;

/* ---- read ---- */

void read_help(void)
{
    printf("\n"
           " reads a range of bytes from the given offset\n"
           "\n"
           " Example:\n"
           " 'read -v 512 1k' - dumps 1 kilobyte read from 512 bytes into the file\n"
           "\n"
           " Reads a segment of the currently open file, optionally dumping it to the\n"
           " standard output stream (with -v option) for subsequent inspection.\n"
           " -b, -- read from the VM state rather than the virtual disk\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -l, -- length for pattern verification (only with -P)\n"
           " -p, -- ignored for backwards compatibility\n"
           " -P, -- use a pattern to verify read data\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           " -s, -- start offset for pattern verification (only with -P)\n"
           " -v, -- dump buffer to standard output\n"
           "\n");
}

// All arguments are checked before the buffer is allocated, so the early returns have nothing to
// release. After the allocation the ways out lead through the label at the end.
int read_f(BlockBackend *blk, int argc, char **argv)
{
    bool Cflag = false, qflag = false, vflag = false, Pflag = false, sflag = false, lflag = false,
         bflag = false;
    int c, pattern = 0;
    int64_t pattern_offset = 0, pattern_count = 0;

    while ((c = getopt(argc, argv, "bCl:pP:qs:v")) != -1) {
        switch (c) {
        case 'b':
            bflag = true;
            break;
        case 'C':
            Cflag = true;
            break;
        // lflag records that the option was given, since 0 is a valid length and cannot stand for
        // "not set". The same holds for sflag and the start offset.
        case 'l':
            lflag = true;
            pattern_count = cvtnum(optarg);
            if (pattern_count < 0) {
                print_cvtnum_err(pattern_count, optarg);
                return 0;
            }
            break;
        case 'p':
            /* Ignored; accepted so that old command lines still run. */
            break;
        case 'P':
            Pflag = true;
            pattern = parse_pattern(optarg);
            if (pattern < 0) {
                return 0;
            }
            break;
        case 'q':
            qflag = true;
            break;
        case 's':
            sflag = true;
            pattern_offset = cvtnum(optarg);
            if (pattern_offset < 0) {
                print_cvtnum_err(pattern_offset, optarg);
                return 0;
            }
            break;
        case 'v':
            vflag = true;
            break;
        default:
            return yvorio_command_usage(&read_cmd);
        }
    }
    // Offset and length must be all that remains behind the options. run_command cannot see this:
    // "read -v 512" has two arguments and meets argmin, but is stopped here.
    if (optind != argc - 2) {
        return yvorio_command_usage(&read_cmd);
    }

    int64_t offset = cvtnum(argv[optind]);
    if (offset < 0) {
        print_cvtnum_err(offset, argv[optind]);
        return 0;
    }
    optind++;
    int64_t count = cvtnum(argv[optind]);
    if (count < 0) {
        print_cvtnum_err(count, argv[optind]);
        return 0;
    }
    if (length_too_large(count, argv[optind])) {
        return 0;
    }

    // A range to verify makes no sense without a pattern to verify against.
    if (!Pflag && (lflag || sflag)) {
        return yvorio_command_usage(&read_cmd);
    }
    if (!lflag) {
        // Without -l the range runs to the end of the data: a length of 4096 with -s 1k leaves
        // 3072. A start behind the end makes this negative, and the range check that follows
        // refuses it.
        pattern_count = count - pattern_offset;
    }
    /* Written without the sum pattern_offset + pattern_count, which two
     * large arguments could overflow. */
    if (pattern_count < 0 || pattern_offset > count || pattern_count > count - pattern_offset) {
        printf("pattern verification range exceeds end of read data\n");
        return 0;
    }

    // Applies to -b alone; a plain read may start and end at any byte.
    if (bflag && sector_misaligned(offset, count)) {
        return 0;
    }

    // The 0xab filling is there before the read, so bytes the read did not store stand out in a
    // dump or fail a -P check for another pattern.
    uint8_t *buf = (uint8_t *)yvor_io_alloc(blk, count, 0xab);
    // The clock is read right around the request, which keeps allocation, verification and
    // printing out of the reported time.
    struct timeval t1 = now_tv();
    int ret = bflag ? blk_load_vmstate(blk, buf, offset, (int)count)
                    : blk_pread(blk, offset, buf, (int)count);
    struct timeval t2 = now_tv();

    if (ret < 0) {
        printf("read failed: %s\n", strerror(-ret));
        goto out;
    }

    // The check runs with -q too, and a mismatch is only printed: dump and report still follow. An
    // empty range is left out, as g_malloc returns null for 0 bytes and there is nothing to
    // compare.
    if (Pflag && pattern_count > 0) {
        uint8_t *cmp_buf = (uint8_t *)g_malloc(pattern_count);
        memset(cmp_buf, pattern, pattern_count);
        // pattern_offset counts from the start of the data read, not of the image; the message
        // adds offset to give the position in the image.
        if (memcmp(buf + pattern_offset, cmp_buf, pattern_count)) {
            printf("Pattern verification failed at offset %" PRId64 ", %" PRId64 " bytes\n",
                   offset + pattern_offset, pattern_count);
        }
        g_free(cmp_buf);
    }

    // Quiet mode drops the dump as well as the statistics, so -v has no effect together with -q.
    if (qflag) {
        goto out;
    }
    if (vflag) {
        dump_buffer(buf, offset, count);
    }
    t2 = tsub(t2, t1);
    print_report("read", &t2, offset, count, count, 1, Cflag);

out:
    yvor_io_free(buf);
    return 0;
}

/* ---- readv ---- */

void readv_help(void)
{
    printf("\n"
           " reads a range of bytes from the given offset into multiple buffers\n"
           "\n"
           " Example:\n"
           " 'readv -v 512 1k 1k ' - dumps 2 kilobytes read from 512 bytes into the file\n"
           "\n"
           " Reads a segment of the currently open file, optionally dumping it to the\n"
           " standard output stream (with -v option) for subsequent inspection.\n"
           " Uses multiple iovec buffers if more than one byte range is specified.\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -P, -- use a pattern to verify read data\n"
           " -v, -- dump buffer to standard output\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           "\n");
}

// Works like read_f with one length per buffer, but goes through the asynchronous call and waits
// for it, so the vectored path is the one exercised.
int readv_f(BlockBackend *blk, int argc, char **argv)
{
    bool Cflag = false, qflag = false, vflag = false, Pflag = false;
    int c, pattern = 0;

    while ((c = getopt(argc, argv, "CP:qv")) != -1) {
        switch (c) {
        case 'C':
            Cflag = true;
            break;
        case 'P':
            Pflag = true;
            pattern = parse_pattern(optarg);
            if (pattern < 0) {
                return 0;
            }
            break;
        case 'q':
            qflag = true;
            break;
        case 'v':
            vflag = true;
            break;
        default:
            return yvorio_command_usage(&readv_cmd);
        }
    }
    // One offset and at least one length are needed; each further argument adds another piece to
    // the vector.
    if (optind > argc - 2) {
        return yvorio_command_usage(&readv_cmd);
    }

    int64_t offset = cvtnum(argv[optind]);
    if (offset < 0) {
        print_cvtnum_err(offset, argv[optind]);
        return 0;
    }
    optind++;

    YVORIOVector yiov;
    // argv[optind] is the first length by now, so argc - optind is the number of pieces. On null
    // the reason is already printed and yiov was not initialised, so it must not be destroyed.
    uint8_t *buf = (uint8_t *)create_iovec(blk, &yiov, &argv[optind], argc - optind, 0xab);
    if (!buf) {
        return 0;
    }

    // Set before the submission, because the completion overwrites it and wait_result tests it.
    int async_ret = RESULT_PENDING;
    struct timeval t1 = now_tv();
    // The request keeps the addresses of yiov and async_ret, both on this stack frame. The
    // function may not return before wait_result has seen the completion.
    blk_aio_preadv(blk, offset, &yiov, (BdrvRequestFlags)0, aio_rw_done, &async_ret);
    wait_result(&async_ret);
    struct timeval t2 = now_tv();

    if (async_ret < 0) {
        printf("readv failed: %s\n", strerror(-async_ret));
        goto out;
    }

    // One comparison covers all the pieces, since create_iovec placed them one after the other in
    // buf. Lengths that are all 0 skip it.
    if (Pflag && yiov.size > 0) {
        uint8_t *cmp_buf = (uint8_t *)g_malloc(yiov.size);
        memset(cmp_buf, pattern, yiov.size);
        if (memcmp(buf, cmp_buf, yiov.size)) {
            printf("Pattern verification failed at offset %" PRId64 ", %zd bytes\n", offset,
                   (ssize_t)yiov.size);
        }
        g_free(cmp_buf);
    }

    if (qflag) {
        goto out;
    }
    if (vflag) {
        dump_buffer(buf, offset, (int64_t)yiov.size);
    }
    t2 = tsub(t2, t1);
    print_report("read", &t2, offset, (int64_t)yiov.size, (int64_t)yiov.size, 1, Cflag);

out:
    // The vector holds pointers into buf but does not own it, so the two are released separately.
    yvor_iovec_destroy(&yiov);
    yvor_io_free(buf);
    return 0;
}

/* ---- write ---- */

void write_help(void)
{
    printf("\n"
           " writes a range of bytes from the given offset\n"
           "\n"
           " Example:\n"
           " 'write 512 1k' - writes 1 kilobyte at 512 bytes into the open file\n"
           "\n"
           " Writes into a segment of the currently open file, using a buffer\n"
           " filled with a set pattern (0xcdcdcdcd).\n"
           " -b, -- write to the VM state rather than the virtual disk\n"
           " -c, -- write compressed data with blk_write_compressed\n"
           " -f, -- use Force Unit Access semantics\n"
           " -p, -- ignored for backwards compatibility\n"
           " -P, -- use different pattern to fill file\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           " -u, -- with -z, allow unmapping\n"
           " -z, -- write zeroes using blk_co_pwrite_zeroes\n"
           "\n");
}

/* A zero write run in a coroutine on the backend's node. */
struct CoWriteZeroes {
    BlockBackend *blk;
    int64_t offset;
    int64_t bytes;
    // Where the entry function stores the byte count; it is written on success alone.
    int64_t *total;
    int flags;
    // Starts as -EINPROGRESS and is replaced by the result of the zero write.
    int ret;
    // Tells the polling loop of do_co_pwrite_zeroes that ret is valid.
    bool done;
};

void coroutine_fn co_pwrite_zeroes_entry(void *opaque)
{
    CoWriteZeroes *data = (CoWriteZeroes *)opaque;

    data->ret = blk_co_pwrite_zeroes(data->blk, data->offset, (int)data->bytes,
                                     (BdrvRequestFlags)data->flags);
    data->done = true;
    if (data->ret < 0) {
        return;
    }
    *data->total = data->bytes;
}

// Wraps the coroutine call so that write_f can use it like a blocking one: 1 on success, a
// negative error number otherwise. flags carries the request bits chosen by -f and -u.
int do_co_pwrite_zeroes(BlockBackend *blk, int64_t offset, int64_t bytes, int flags,
                        int64_t *total)
{
    CoWriteZeroes data = {
        .blk = blk,
        .offset = offset,
        .bytes = bytes,
        .total = total,
        .flags = flags,
        .ret = -EINPROGRESS,
        .done = false,
    };
    // data lives on this stack frame and is used by the coroutine, so the function has to stay in
    // the loop below until done is set.
    Coroutine *co = yvor_coroutine_create(co_pwrite_zeroes_entry, &data);
    aio_co_enter(blk_get_aio_context(blk), co);
    // If the coroutine runs to its end as soon as it is entered, done is already true and nothing
    // is polled. Otherwise each blocking poll lets the backend's events move it on.
    while (!data.done) {
        aio_poll(blk_get_aio_context(blk), true);
    }
    return data.ret < 0 ? data.ret : 1;
}

// One of four ways to write is chosen by the options: VM state (-b), zeroes (-z), compressed (-c)
// or plain. Contradictory options are refused before the numbers are parsed, and all checks come
// before the buffer is allocated.
int write_f(BlockBackend *blk, int argc, char **argv)
{
    bool bflag = false, cflag = false, Cflag = false, qflag = false, Pflag = false,
         zflag = false;
    int flags = 0;
    // The filling unless -P gives another one; Pflag is kept only to detect a clash with -z.
    int c, pattern = 0xcd;

    while ((c = getopt(argc, argv, "bcCfpP:quz")) != -1) {
        switch (c) {
        case 'b':
            bflag = true;
            break;
        case 'c':
            cflag = true;
            break;
        case 'C':
            Cflag = true;
            break;
        case 'f':
            flags |= BDRV_REQ_FUA;
            break;
        case 'p':
            /* Ignored; accepted so that old command lines still run. */
            break;
        case 'P':
            Pflag = true;
            pattern = parse_pattern(optarg);
            if (pattern < 0) {
                return 0;
            }
            break;
        case 'q':
            qflag = true;
            break;
        case 'u':
            flags |= BDRV_REQ_MAY_UNMAP;
            break;
        case 'z':
            zflag = true;
            break;
        default:
            return yvorio_command_usage(&write_cmd);
        }
    }
    if (optind != argc - 2) {
        return yvorio_command_usage(&write_cmd);
    }

    // The two options select different calls, and the VM-state call writes from a buffer that -z
    // does not allocate.
    if (bflag && zflag) {
        printf("-b and -z cannot be specified at the same time\n");
        return 0;
    }
    // The calls for VM state and compressed data take no flags, so the wish for Force Unit Access
    // could not be passed on and would be lost silently.
    if ((flags & BDRV_REQ_FUA) && (bflag || cflag)) {
        printf("-f and -b or -c cannot be specified at the same time\n");
        return 0;
    }
    // Unmapping is a variant of writing zeroes; a write of real data has to keep its blocks.
    if ((flags & BDRV_REQ_MAY_UNMAP) && !zflag) {
        printf("-u requires -z to be specified\n");
        return 0;
    }
    // A zero write carries no data, so there is nothing a pattern could fill.
    if (zflag && Pflag) {
        printf("-z and -P cannot be specified at the same time\n");
        return 0;
    }

    int64_t offset = cvtnum(argv[optind]);
    if (offset < 0) {
        print_cvtnum_err(offset, argv[optind]);
        return 0;
    }
    optind++;
    int64_t count = cvtnum(argv[optind]);
    if (count < 0) {
        print_cvtnum_err(count, argv[optind]);
        return 0;
    }
    if (length_too_large(count, argv[optind])) {
        return 0;
    }
    // A plain or zero write is free to use any byte offset and length, so the sector test is tied
    // to the two options that need it.
    if ((bflag || cflag) && sector_misaligned(offset, count)) {
        return 0;
    }

    // Stays null with -z: a zero write hands over a range and no data, and the cleanup below tests
    // the same flag.
    uint8_t *buf = nullptr;
    if (!zflag) {
        buf = (uint8_t *)yvor_io_alloc(blk, count, pattern);
    }

    int64_t total = 0;
    int ret;
    struct timeval t1 = now_tv();
    if (bflag) {
        ret = blk_save_vmstate(blk, buf, offset, (int)count);
    } else if (zflag) {
        ret = do_co_pwrite_zeroes(blk, offset, count, flags, &total);
    } else if (cflag) {
        ret = blk_pwrite_compressed(blk, offset, buf, (int)count);
    } else {
        ret = blk_pwrite(blk, offset, buf, (int)count, (BdrvRequestFlags)flags);
    }
    struct timeval t2 = now_tv();

    // The error test accepts any result that is not negative, because the success values differ:
    // do_co_pwrite_zeroes returns 1 whatever the length is.
    if (ret < 0) {
        printf("write failed: %s\n", strerror(-ret));
        goto out;
    }
    if (qflag) {
        goto out;
    }
    t2 = tsub(t2, t1);
    print_report("wrote", &t2, offset, count, count, 1, Cflag);

out:
    // Must mirror the condition of the allocation. yvor_io_free with null would compute an address
    // in front of it while yvorio_misalign is set.
    if (!zflag) {
        yvor_io_free(buf);
    }
    return 0;
}

/* ---- writev ---- */

void writev_help(void)
{
    printf("\n"
           " writes a range of bytes from the given offset source from multiple buffers\n"
           "\n"
           " Example:\n"
           " 'writev 512 1k 1k' - writes 2 kilobytes at 512 bytes into the open file\n"
           "\n"
           " Writes into a segment of the currently open file, using a buffer\n"
           " filled with a set pattern (0xcdcdcdcd).\n"
           " -P, -- use different pattern to fill file\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -f, -- use Force Unit Access semantics\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           "\n");
}

// The vectored twin of write_f without the VM-state, zero and compressed variants, so the options
// cannot contradict each other and no check between them is needed.
int writev_f(BlockBackend *blk, int argc, char **argv)
{
    bool Cflag = false, qflag = false;
    int flags = 0;
    int c, pattern = 0xcd;

    while ((c = getopt(argc, argv, "CfqP:")) != -1) {
        switch (c) {
        case 'C':
            Cflag = true;
            break;
        case 'f':
            flags |= BDRV_REQ_FUA;
            break;
        case 'q':
            qflag = true;
            break;
        case 'P':
            pattern = parse_pattern(optarg);
            if (pattern < 0) {
                return 0;
            }
            break;
        default:
            return yvorio_command_usage(&writev_cmd);
        }
    }
    if (optind > argc - 2) {
        return yvorio_command_usage(&writev_cmd);
    }

    int64_t offset = cvtnum(argv[optind]);
    if (offset < 0) {
        print_cvtnum_err(offset, argv[optind]);
        return 0;
    }
    optind++;

    YVORIOVector yiov;
    // All the pieces are filled with the one pattern, so the data written does not show where one
    // buffer ends and the next begins.
    uint8_t *buf = (uint8_t *)create_iovec(blk, &yiov, &argv[optind], argc - optind, pattern);
    if (!buf) {
        return 0;
    }

    int async_ret = RESULT_PENDING;
    struct timeval t1 = now_tv();
    // Submitted and then waited for, so to the user the command is synchronous although it uses
    // the asynchronous call. yiov and async_ret stay valid on this frame until wait_result
    // returns.
    blk_aio_pwritev(blk, offset, &yiov, (BdrvRequestFlags)flags, aio_rw_done, &async_ret);
    wait_result(&async_ret);
    struct timeval t2 = now_tv();

    if (async_ret < 0) {
        printf("writev failed: %s\n", strerror(-async_ret));
        goto out;
    }
    if (qflag) {
        goto out;
    }
    t2 = tsub(t2, t1);
    print_report("wrote", &t2, offset, (int64_t)yiov.size, (int64_t)yiov.size, 1, Cflag);

out:
    // Reached after success, failure and quiet mode alike; the request has completed by then, so
    // nothing refers to the vector or the buffer any longer.
    yvor_iovec_destroy(&yiov);
    yvor_io_free(buf);
    return 0;
}

/* ---- aio_read, aio_write ---- */

/* One asynchronous request; zero-filled, freed by its completion. */
struct aio_ctx {
    BlockBackend *blk;
    // With -z only its size member is set, to the length of the range, so that the report can read
    // it; the vector itself is then not initialised and must not be destroyed.
    YVORIOVector yiov;
    int64_t offset;
    // The one buffer behind yiov, from create_iovec; stays null for a zero write.
    uint8_t *buf;
    bool qflag;
    bool vflag;
    bool Cflag;
    bool Pflag;
    // Tells aio_write_done whether there is a buffer and a vector to release.
    bool zflag;
    // Opened by block_acct_start just before the request is submitted and closed exactly once by
    // the completion, as done or as failed.
    BlockAcctCookie acct;
    // The byte a read is verified against. Writes keep their pattern in a local variable, since it
    // is needed only while the buffer is filled.
    int pattern;
    // Time of submission; the completion subtracts it from its own time, so the reported duration
    // includes any waiting in between.
    struct timeval t1;
};

// Runs from the event loop after aio_write_f has returned, for data and zero writes alike. It owns
// ctx and is the last to use it.
void aio_write_done(void *opaque, int ret)
{
    struct aio_ctx *ctx = (struct aio_ctx *)opaque;
    // Taken before anything else, so that accounting and printing do not count towards the
    // request.
    struct timeval t2 = now_tv();

    if (ret < 0) {
        printf("aio_write failed: %s\n", strerror(-ret));
        block_acct_failed(blk_get_stats(ctx->blk), &ctx->acct);
        goto out;
    }
    // Accounting is closed before the quiet test, so -q hides the report but not the request in
    // the statistics.
    block_acct_done(blk_get_stats(ctx->blk), &ctx->acct);
    if (ctx->qflag) {
        goto out;
    }
    t2 = tsub(t2, ctx->t1);
    print_report("wrote", &t2, ctx->offset, (int64_t)ctx->yiov.size, (int64_t)ctx->yiov.size, 1,
                 ctx->Cflag);

out:
    // Skipped for a zero write, which has neither of the two: ctx->buf is null and ctx->yiov was
    // never initialised there.
    if (!ctx->zflag) {
        yvor_io_free(ctx->buf);
        yvor_iovec_destroy(&ctx->yiov);
    }
    g_free(ctx);
}

// Counterpart of aio_write_done for reads. A read has a buffer and a vector in every case, so both
// are released without a test.
void aio_read_done(void *opaque, int ret)
{
    struct aio_ctx *ctx = (struct aio_ctx *)opaque;
    struct timeval t2 = now_tv();

    if (ret < 0) {
        printf("readv failed: %s\n", strerror(-ret));
        block_acct_failed(blk_get_stats(ctx->blk), &ctx->acct);
        goto out;
    }

    // Done here and not in aio_read_f, because the data is there only now. ctx->yiov.size is the
    // sum of all the lengths, and the buffer is one run of that size.
    if (ctx->Pflag && ctx->yiov.size > 0) {
        uint8_t *cmp_buf = (uint8_t *)g_malloc(ctx->yiov.size);
        memset(cmp_buf, ctx->pattern, ctx->yiov.size);
        if (memcmp(ctx->buf, cmp_buf, ctx->yiov.size)) {
            printf("Pattern verification failed at offset %" PRId64 ", %zd bytes\n", ctx->offset,
                   (ssize_t)ctx->yiov.size);
        }
        g_free(cmp_buf);
    }
    // A pattern mismatch still counts as a completed read in the statistics: the transfer itself
    // succeeded, only its content differed.
    block_acct_done(blk_get_stats(ctx->blk), &ctx->acct);

    if (ctx->qflag) {
        goto out;
    }
    if (ctx->vflag) {
        dump_buffer(ctx->buf, ctx->offset, (int64_t)ctx->yiov.size);
    }
    t2 = tsub(t2, ctx->t1);
    print_report("read", &t2, ctx->offset, (int64_t)ctx->yiov.size, (int64_t)ctx->yiov.size, 1,
                 ctx->Cflag);

out:
    yvor_io_free(ctx->buf);
    yvor_iovec_destroy(&ctx->yiov);
    // ctx goes last, since the buffer and the vector are reached through it.
    g_free(ctx);
}

void aio_read_help(void)
{
    printf("\n"
           " asynchronously reads a range of bytes from the given offset\n"
           "\n"
           " Example:\n"
           " 'aio_read -v 512 1k 1k ' - dumps 2 kilobytes read from 512 bytes into the file\n"
           "\n"
           " Reads a segment of the currently open file, optionally dumping it to the\n"
           " standard output stream (with -v option) for subsequent inspection.\n"
           " The read is performed asynchronously and the aio_flush command must be\n"
           " used to ensure all outstanding aio requests have been completed.\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -P, -- use a pattern to verify read data\n"
           " -i, -- treat request as invalid, for exercising stats\n"
           " -v, -- dump buffer to standard output\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           "\n");
}

// Owns ctx up to the submission, so each return before that frees it; afterwards aio_read_done
// does. The function does not wait, and the result appears when the loop is next polled, for
// example by aio_flush.
int aio_read_f(BlockBackend *blk, int argc, char **argv)
{
    int c;
    // The zero filling matters: the flags are only ever set to true below and otherwise keep this
    // start value.
    struct aio_ctx *ctx = g_new0(struct aio_ctx, 1);

    ctx->blk = blk;
    while ((c = getopt(argc, argv, "CP:iqv")) != -1) {
        switch (c) {
        case 'C':
            ctx->Cflag = true;
            break;
        case 'P':
            ctx->Pflag = true;
            ctx->pattern = parse_pattern(optarg);
            if (ctx->pattern < 0) {
                g_free(ctx);
                return 0;
            }
            break;
        case 'i':
            // Takes effect as soon as the option is met: what follows on the line is not looked at
            // and no request is made, only the counter of invalid reads goes up. run_command still
            // wants two arguments, so the line has to be "aio_read -i 0 512" or similar.
            printf("injecting invalid read request\n");
            block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_READ);
            g_free(ctx);
            return 0;
        case 'q':
            ctx->qflag = true;
            break;
        case 'v':
            ctx->vflag = true;
            break;
        default:
            g_free(ctx);
            return yvorio_command_usage(&aio_read_cmd);
        }
    }
    if (optind > argc - 2) {
        g_free(ctx);
        return yvorio_command_usage(&aio_read_cmd);
    }

    ctx->offset = cvtnum(argv[optind]);
    if (ctx->offset < 0) {
        print_cvtnum_err(ctx->offset, argv[optind]);
        g_free(ctx);
        return 0;
    }
    optind++;

    // The vector is built inside ctx and not on the stack, because the request goes on using it
    // after this function has returned.
    ctx->buf = (uint8_t *)create_iovec(blk, &ctx->yiov, &argv[optind], argc - optind, 0xab);
    if (!ctx->buf) {
        // A refused length is counted as an invalid read. block_acct_start has not run yet, so
        // there is no cookie to close.
        block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_READ);
        g_free(ctx);
        return 0;
    }

    ctx->t1 = now_tv();
    // Comes before the submission, so the cookie is already open whenever the completion closes
    // it.
    block_acct_start(blk_get_stats(blk), &ctx->acct, (int64_t)ctx->yiov.size, BLOCK_ACCT_READ);
    // Hands ctx over to aio_read_done, which frees it. Nothing may touch ctx after this call.
    blk_aio_preadv(blk, ctx->offset, &ctx->yiov, (BdrvRequestFlags)0, aio_read_done, ctx);
    return 0;
}

void aio_write_help(void)
{
    printf("\n"
           " asynchronously writes a range of bytes from the given offset source\n"
           " from multiple buffers\n"
           "\n"
           " Example:\n"
           " 'aio_write 512 1k 1k' - writes 2 kilobytes at 512 bytes into the open file\n"
           "\n"
           " Writes into a segment of the currently open file, using a buffer\n"
           " filled with a set pattern (0xcdcdcdcd).\n"
           " The write is performed asynchronously and the aio_flush command must be\n"
           " used to ensure all outstanding aio requests have been completed.\n"
           " -P, -- use different pattern to fill file\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -f, -- use Force Unit Access semantics\n"
           " -i, -- treat request as invalid, for exercising stats\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           " -u, -- with -z, allow unmapping\n"
           " -z, -- write zeroes using blk_aio_pwrite_zeroes\n"
           "\n");
}

// Same ownership as in aio_read_f: ctx is freed on each return before the submission and by
// aio_write_done after it. The zero write and the data write part ways only once the offset is
// parsed, and share that completion.
int aio_write_f(BlockBackend *blk, int argc, char **argv)
{
    int c;
    int pattern = 0xcd;
    int flags = 0;
    struct aio_ctx *ctx = g_new0(struct aio_ctx, 1);

    ctx->blk = blk;
    while ((c = getopt(argc, argv, "CfiqP:uz")) != -1) {
        switch (c) {
        case 'C':
            ctx->Cflag = true;
            break;
        case 'f':
            flags |= BDRV_REQ_FUA;
            break;
        case 'q':
            ctx->qflag = true;
            break;
        case 'u':
            flags |= BDRV_REQ_MAY_UNMAP;
            break;
        case 'P':
            pattern = parse_pattern(optarg);
            if (pattern < 0) {
                g_free(ctx);
                return 0;
            }
            // Kept only for the clash test with -z below; the pattern itself goes straight to
            // create_iovec.
            ctx->Pflag = true;
            break;
        case 'i':
            printf("injecting invalid write request\n");
            block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_WRITE);
            g_free(ctx);
            return 0;
        case 'z':
            ctx->zflag = true;
            break;
        default:
            g_free(ctx);
            return yvorio_command_usage(&aio_write_cmd);
        }
    }
    if (optind > argc - 2) {
        g_free(ctx);
        return yvorio_command_usage(&aio_write_cmd);
    }

    // A zero write covers a single range and has no vector, so a second length would have nowhere
    // to go. Without -z any number of lengths is accepted.
    if (ctx->zflag && optind != argc - 2) {
        printf("-z supports only a single length parameter\n");
        g_free(ctx);
        return 0;
    }
    if ((flags & BDRV_REQ_MAY_UNMAP) && !ctx->zflag) {
        printf("-u requires -z to be specified\n");
        g_free(ctx);
        return 0;
    }
    if (ctx->zflag && ctx->Pflag) {
        printf("-z and -P cannot be specified at the same time\n");
        g_free(ctx);
        return 0;
    }

    // Parsed into ctx because the completion prints it in the report.
    ctx->offset = cvtnum(argv[optind]);
    if (ctx->offset < 0) {
        print_cvtnum_err(ctx->offset, argv[optind]);
        g_free(ctx);
        return 0;
    }
    optind++;

    if (ctx->zflag) {
        int64_t count = cvtnum(argv[optind]);
        if (count < 0) {
            print_cvtnum_err(count, argv[optind]);
            g_free(ctx);
            return 0;
        }
        /* The zero length goes to the request as an int: refused above
         * the request limit like the lengths of write, not cut short. */
        if (length_too_large(count, argv[optind])) {
            g_free(ctx);
            return 0;
        }
        // No vector is built for zeroes. Only the size is filled in, because aio_write_done reads
        // the byte count from there for either kind of write.
        ctx->yiov.size = (size_t)count;
        ctx->t1 = now_tv();
        block_acct_start(blk_get_stats(blk), &ctx->acct, count, BLOCK_ACCT_WRITE);
        // ctx belongs to the completion from here on. ctx->buf is still null, and zflag keeps
        // aio_write_done from freeing it.
        blk_aio_pwrite_zeroes(blk, ctx->offset, (int)count, (BdrvRequestFlags)flags,
                              aio_write_done, ctx);
    } else {
        ctx->buf = (uint8_t *)create_iovec(blk, &ctx->yiov, &argv[optind], argc - optind,
                                           pattern);
        // Null means that a length was refused and the reason printed; the attempt is still
        // counted as an invalid write.
        if (!ctx->buf) {
            block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_WRITE);
            g_free(ctx);
            return 0;
        }
        ctx->t1 = now_tv();
        block_acct_start(blk_get_stats(blk), &ctx->acct, (int64_t)ctx->yiov.size,
                         BLOCK_ACCT_WRITE);
        blk_aio_pwritev(blk, ctx->offset, &ctx->yiov, (BdrvRequestFlags)flags, aio_write_done,
                        ctx);
    }
    return 0;
}

/* ---- aio_flush, flush, truncate, length, info ---- */

/* Waits for every request, then flushes what they wrote; a failed flush is
 * reported (and accounted as failed) like any other failed request. */
int aio_flush_f(BlockBackend *blk, int, char **)
{
    BlockAcctCookie cookie;
    // Opened before the drain, so the time accounted for the flush includes the wait for the
    // outstanding requests. The length is 0, as a flush moves no data of its own.
    block_acct_start(blk_get_stats(blk), &cookie, 0, BLOCK_ACCT_FLUSH);
    // Completions of pending aio_read and aio_write commands run inside this call, so their
    // reports are printed before a flush failure is.
    blk_drain_all();
    int ret = blk_flush(blk);
    if (ret < 0) {
        block_acct_failed(blk_get_stats(blk), &cookie);
        printf("aio_flush failed: %s\n", strerror(-ret));
        return 0;
    }
    block_acct_done(blk_get_stats(blk), &cookie);
    return 0;
}

// Unlike aio_flush_f this neither drains first nor touches the statistics, so aio_write requests
// still in flight are not waited for here.
int flush_f(BlockBackend *blk, int, char **)
{
    int ret = blk_flush(blk);
    if (ret < 0) {
        printf("flush failed: %s\n", strerror(-ret));
    }
    return 0;
}

int truncate_f(BlockBackend *blk, int, char **argv)
{
    // argv[1] exists because the record demands exactly one argument. Options are not parsed, so
    // the word is taken as a number whatever it begins with.
    int64_t offset = cvtnum(argv[1]);
    if (offset < 0) {
        print_cvtnum_err(offset, argv[1]);
        return 0;
    }
    /* A resize is no request of its own and does not wait for those in
     * flight: an aio_read or aio_write that allocated while the metadata
     * changed under it would lose its allocation. They end first. */
    blk_drain(blk);
    Error *local_err = nullptr;
    if (blk_truncate(blk, offset, PREALLOC_MODE_OFF, &local_err) < 0) {
        error_report_err(local_err);
    }
    return 0;
}

int length_f(BlockBackend *blk, int, char **)
{
    char s1[64];
    // Either the length in bytes or a negative error number; the sign has to be tested before the
    // value is formatted.
    int64_t size = blk_getlength(blk);
    if (size < 0) {
        printf("getlength: %s\n", strerror((int)-size));
        return 0;
    }
    // The size is printed in rounded form: 1536 bytes appear as "1.500 KiB" and 1048576 as "1
    // MiB".
    cvtstr((double)size, s1, sizeof(s1));
    printf("%s\n", s1);
    return 0;
}

// The attribute lets the compiler check each call as it checks printf: the format is parameter 2
// and its values start at 3.
int stdout_printf(void *, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
int stdout_printf(void *, const char *fmt, ...)
{
    // Adapts vprintf to the callback form that bdrv_image_info_specific_dump takes, whose first
    // parameter is a context pointer; it is not used here, and info_f passes null for it.
    va_list ap;
    va_start(ap, fmt);
    int ret = vprintf(fmt, ap);
    va_end(ap);
    return ret;
}

int info_f(BlockBackend *blk, int, char **)
{
    BlockDriverState *bs = command_node(blk);
    if (!bs) {
        return 0;
    }
    BlockDriverInfo bdi;
    char s1[64], s2[64];

    // A node may lack a driver, and a driver may lack one of the names, so each line is printed
    // only if its text exists.
    if (bs->drv && bs->drv->format_name) {
        printf("format name: %s\n", bs->drv->format_name);
    }
    if (bs->drv && bs->drv->protocol_name) {
        printf("protocol name: %s\n", bs->drv->protocol_name);
    }
    // bdi holds usable values only on success. A failure ends the command quietly, with the names
    // above as its whole output.
    if (bdrv_get_info(bs, &bdi) < 0) {
        return 0;
    }

    cvtstr((double)bdi.cluster_size, s1, sizeof(s1));
    cvtstr((double)bdi.vm_state_offset, s2, sizeof(s2));
    printf("cluster size: %s\n", s1);
    printf("vm state offset: %s\n", s2);

    ImageInfoSpecific *spec_info = bdrv_get_specific_info(bs);
    // Null means the format has nothing special to report. Otherwise the structure belongs to this
    // function, which frees it after the dump.
    if (spec_info) {
        printf("Format specific information:\n");
        bdrv_image_info_specific_dump(stdout_printf, nullptr, spec_info);
        yapi_free_ImageInfoSpecific(spec_info);
    }
    return 0;
}

/* ---- discard ---- */

void discard_help(void)
{
    printf("\n"
           " discards a range of bytes from the given offset\n"
           "\n"
           " Example:\n"
           " 'discard 512 1k' - discards 1 kilobyte from 512 bytes into the file\n"
           "\n"
           " Discards a segment of the currently open file.\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           "\n");
}

// Takes one range and no buffer, so nothing has to be released and each failure can simply return.
int discard_f(BlockBackend *blk, int argc, char **argv)
{
    bool Cflag = false, qflag = false;
    int c;

    while ((c = getopt(argc, argv, "Cq")) != -1) {
        switch (c) {
        case 'C':
            Cflag = true;
            break;
        case 'q':
            qflag = true;
            break;
        default:
            return yvorio_command_usage(&discard_cmd);
        }
    }
    if (optind != argc - 2) {
        return yvorio_command_usage(&discard_cmd);
    }

    int64_t offset = cvtnum(argv[optind]);
    if (offset < 0) {
        print_cvtnum_err(offset, argv[optind]);
        return 0;
    }
    optind++;
    int64_t bytes = cvtnum(argv[optind]);
    if (bytes < 0) {
        print_cvtnum_err(bytes, argv[optind]);
        return 0;
    }
    // Compared in sectors, with the part below a whole sector shifted away, so a length is refused
    // only if it exceeds the limit by at least one full sector.
    if (bytes >> BDRV_SECTOR_BITS > BDRV_REQUEST_MAX_SECTORS) {
        printf("length cannot exceed %" PRIu64 ", given %s\n",
               (uint64_t)BDRV_REQUEST_MAX_SECTORS << BDRV_SECTOR_BITS, argv[optind]);
        return 0;
    }

    struct timeval t1 = now_tv();
    int ret = blk_pdiscard(blk, offset, (int)bytes);
    struct timeval t2 = now_tv();

    if (ret < 0) {
        printf("discard failed: %s\n", strerror(-ret));
        return 0;
    }
    // The timing is wanted only for the report, so quiet mode skips the subtraction as well.
    if (!qflag) {
        t2 = tsub(t2, t1);
        print_report("discard", &t2, offset, bytes, bytes, 1, Cflag);
    }
    return 0;
}

/* ---- alloc, map ---- */

int alloc_f(BlockBackend *blk, int argc, char **argv)
{
    BlockDriverState *bs = command_node(blk);
    if (!bs) {
        return 0;
    }
    char s1[64];

    int64_t start = cvtnum(argv[1]);
    if (start < 0) {
        print_cvtnum_err(start, argv[1]);
        return 0;
    }
    int64_t offset = start;

    // Used if no count is given; argc is 3 only when the optional second argument is there, since
    // argv[0] is the name.
    int64_t count = 512;
    if (argc == 3) {
        count = cvtnum(argv[2]);
        if (count < 0) {
            print_cvtnum_err(count, argv[2]);
            return 0;
        }
    }

    int64_t remaining = count;
    int64_t sum_alloc = 0;
    // Each answer covers a run of like state that may be shorter than asked for, so the range is
    // walked run by run. A count of 0 skips the loop and prints "0/0".
    while (remaining) {
        int64_t num = 0;
        int ret = bdrv_is_allocated(bs, offset, remaining, &num);
        if (ret < 0) {
            printf("is_allocated failed: %s\n", strerror(-ret));
            return 0;
        }
        // num is the length of the run just classified. It is taken off whether the run is
        // allocated or not, while sum_alloc grows only with the allocated ones.
        offset += num;
        remaining -= num;
        if (ret) {
            sum_alloc += num;
        }
        // No progress means that the end of the image was reached. The part not covered is taken
        // off count: asking for 1024 bytes where 512 are left reports out of 512. Clearing
        // remaining ends the loop.
        if (num == 0) {
            count -= remaining;
            remaining = 0;
        }
    }

    cvtstr((double)start, s1, sizeof(s1));
    printf("%" PRId64 "/%" PRId64 " bytes allocated at offset %s\n", sum_alloc, count, s1);
    return 0;
}

/* One run of like allocation from offset, at most bytes long: its state
 * (1 allocated, 0 not) with its length in *pnum, or a negative error. */
int map_is_allocated(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum)
{
    int64_t num;
    int ret = bdrv_is_allocated(bs, offset, bytes, &num);
    // Only an error on this first question is returned. If a later one fails, the run found so far
    // is still reported, and the next call, starting behind it, meets the error.
    if (ret < 0) {
        return ret;
    }
    const int firstret = ret;
    *pnum = num;

    // Joins neighbouring answers of the same state: 64k allocated followed by 64k allocated comes
    // back as a single run of 128k.
    while (bytes > 0 && ret == firstret) {
        offset += num;
        bytes -= num;
        ret = bdrv_is_allocated(bs, offset, bytes, &num);
        // An answer of length 0 also ends the run; without that test a node that has no more to
        // say would keep the loop going.
        if (ret == firstret && num) {
            *pnum += num;
        } else {
            break;
        }
    }
    return firstret;
}

// Prints one line per run, from offset 0 to the length read at the start.
int map_f(BlockBackend *blk, int, char **)
{
    BlockDriverState *bs = command_node(blk);
    if (!bs) {
        return 0;
    }
    char s1[64], s2[64];

    int64_t length = blk_getlength(blk);
    if (length < 0) {
        error_report("Failed to query image length: %s", strerror((int)-length));
        return 0;
    }

    int64_t offset = 0;
    int64_t bytes_remaining = length;
    while (bytes_remaining > 0) {
        int64_t num = 0;
        // The question is capped at the request limit, so a longer run of one state is printed as
        // several lines in a row.
        int ret = map_is_allocated(bs, offset, MIN(bytes_remaining, BDRV_REQUEST_MAX_BYTES), &num);
        if (ret < 0) {
            error_report("Failed to get allocation status: %s", strerror(-ret));
            return 0;
        }
        // Bytes should remain here, yet none were classified. Going on would repeat the same
        // offset forever.
        if (!num) {
            error_report("Unexpected end of image");
            return 0;
        }

        cvtstr((double)num, s1, sizeof(s1));
        cvtstr((double)offset, s2, sizeof(s2));
        printf("%s (0x%" PRIx64 ") bytes %s at offset %s (0x%" PRIx64 ")\n", s1, (uint64_t)num,
               ret ? "    allocated" : "not allocated", s2, (uint64_t)offset);

        // The next run starts exactly where this one ended, so the printed ranges have neither
        // gaps nor overlaps.
        offset += num;
        bytes_remaining -= num;
    }
    return 0;
}

/* ---- reopen ---- */

void reopen_help(void)
{
    printf("\n"
           " Changes the open options of an already opened image\n"
           "\n"
           " Example:\n"
           " 'reopen -o lazy-refcounts=on' - activates lazy refcount writeback on a qcow2 image\n"
           "\n"
           " -r, -- Reopen the image read-only\n"
           " -w, -- Reopen the image read-write\n"
           " -c, -- Change the cache mode to the given value\n"
           " -o, -- Changes block driver options (cf. 'open' command)\n"
           "\n");
}

/* The -o options of one reopen, any name accepted; cleared after each. */
YvorOptsList reopen_opts = {
    .name = "reopen",
    .merge_lists = true,
    .desc = {{}},
};

// Starts from the current flags and cache mode and changes only what the options name. -o options
// collect in the shared list reopen_opts, so each way out after parsing has begun must reset it,
// or they would leak into the next reopen.
int reopen_f(BlockBackend *blk, int argc, char **argv)
{
    BlockDriverState *bs = command_node(blk);
    if (!bs) {
        return 0;
    }
    int flags = bdrv_get_flags(bs);
    // The backend speaks of an enabled write cache, the cache parser of writethrough; the two are
    // opposites, hence the negation here and further down.
    bool writethrough = !blk_enable_write_cache(blk);
    bool has_rw_option = false;
    int c;

    while ((c = getopt(argc, argv, "c:o:rw")) != -1) {
        switch (c) {
        case 'c':
            // One cache mode can change both values: bits in flags, which go to the reopen, and
            // writethrough, which is applied to the backend afterwards.
            if (bdrv_parse_cache_mode(optarg, &flags, &writethrough) < 0) {
                error_report("Invalid cache option: %s", optarg);
                yvor_opts_reset(&reopen_opts);
                return 0;
            }
            break;
        case 'o':
            // Several -o options add up in one set, because the list is declared with merge_lists.
            if (!yvor_opts_parse_noisily(&reopen_opts, optarg, false)) {
                yvor_opts_reset(&reopen_opts);
                return 0;
            }
            break;
        case 'r':
            // -r and -w exclude each other, and giving the same one twice is refused as well.
            if (has_rw_option) {
                error_report("Only one -r/-w option may be given");
                yvor_opts_reset(&reopen_opts);
                return 0;
            }
            flags &= ~BDRV_O_READ_WRITE;
            has_rw_option = true;
            break;
        case 'w':
            if (has_rw_option) {
                error_report("Only one -r/-w option may be given");
                yvor_opts_reset(&reopen_opts);
                return 0;
            }
            flags |= BDRV_O_READ_WRITE;
            has_rw_option = true;
            break;
        default:
            yvor_opts_reset(&reopen_opts);
            return yvorio_command_usage(&reopen_cmd);
        }
    }
    // The command has no positional arguments, so any word left over is a usage error.
    if (optind != argc) {
        yvor_opts_reset(&reopen_opts);
        return yvorio_command_usage(&reopen_cmd);
    }

    // Only a change of the mode is refused while a device is attached; reopening with the same
    // cache mode stays possible.
    if (!writethrough != blk_enable_write_cache(blk) && blk_get_attached_dev(blk)) {
        error_report("Cannot change cache.writeback: Device attached");
        yvor_opts_reset(&reopen_opts);
        return 0;
    }

    if (!(flags & BDRV_O_READ_WRITE)) {
        uint64_t orig_perm, orig_shared_perm;
        // Requests in flight may still need the write permission, so they end before it is given
        // up.
        bdrv_drain(bs);
        blk_get_perm(blk, &orig_perm, &orig_shared_perm);
        /* Taking less than before cannot be refused. */
        blk_set_perm(blk, orig_perm & ~(BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED),
                     orig_shared_perm, &error_abort);
    }

    // Null if no -o was given; the reopen then gets a null dictionary and only the flags count.
    YvorOpts *opts = yvor_opts_find(&reopen_opts, nullptr);
    YDict *opts_dict = opts ? yvor_opts_to_ydict(opts, nullptr) : nullptr;
    yvor_opts_reset(&reopen_opts);

    AioContext *ctx = bdrv_get_aio_context(bs);
    Error *local_err = nullptr;
    // Keeps the node and those below it quiet while the reopen is queued and carried out. The
    // begin and the end must stay paired, which is why the error is looked at only after the end.
    bdrv_subtree_drained_begin(bs);
    BlockReopenQueue *brq = bdrv_reopen_queue(nullptr, bs, opts_dict, flags);
    bdrv_reopen_multiple(ctx, brq, &local_err);
    bdrv_subtree_drained_end(bs);

    if (local_err) {
        error_report_err(local_err);
    } else {
        // Set only after the reopen succeeded, so a failed one leaves the backend's cache mode as
        // it was.
        blk_set_enable_write_cache(blk, !writethrough);
    }
    return 0;
}

/* ---- break, remove_break, resume, wait_break ---- */

int break_f(BlockBackend *blk, int, char **argv)
{
    BlockDriverState *bs = command_node(blk);
    if (!bs) {
        return 0;
    }
    // argv[1] names the event and argv[2] the tag, under which remove_break, resume and wait_break
    // find it later.
    int ret = bdrv_debug_breakpoint(bs, argv[1], argv[2]);
    if (ret < 0) {
        printf("Could not set breakpoint: %s\n", strerror(-ret));
    }
    return 0;
}

int remove_break_f(BlockBackend *blk, int, char **argv)
{
    BlockDriverState *bs = command_node(blk);
    if (!bs) {
        return 0;
    }
    // Takes the tag, not the event that was given to break.
    int ret = bdrv_debug_remove_breakpoint(bs, argv[1]);
    if (ret < 0) {
        printf("Could not remove breakpoint %s: %s\n", argv[1], strerror(-ret));
    }
    return 0;
}

int resume_f(BlockBackend *blk, int, char **argv)
{
    BlockDriverState *bs = command_node(blk);
    if (!bs) {
        return 0;
    }
    // Lets a request held at a breakpoint go on. The call returns without waiting for that request
    // to complete.
    int ret = bdrv_debug_resume(bs, argv[1]);
    if (ret < 0) {
        printf("Could not resume request: %s\n", strerror(-ret));
    }
    return 0;
}

/* Waits, without a bound, until a request tagged argv[1] is suspended. */
int wait_break_f(BlockBackend *blk, int, char **argv)
{
    BlockDriverState *bs = command_node(blk);
    if (!bs) {
        return 0;
    }
    while (!bdrv_debug_is_suspended(bs, argv[1])) {
        // A blocking poll sleeps until something happens and also drives the requests, which is
        // what brings one of them to its breakpoint.
        aio_poll(blk_get_aio_context(blk), true);
    }
    return 0;
}

/* ---- abort, sigraise, sleep ---- */

int abort_f(BlockBackend *, int, char **)
{
    // Ends the process at once through SIGABRT, so neither the caller's cleanup nor exit handlers
    // run.
    abort();
}

void sigraise_help(void)
{
    printf("\n"
           " raises the given signal\n"
           "\n"
           " Example:\n"
           " 'sigraise %i' - raises SIGTERM\n"
           "\n"
           " Invokes raise(signal), where \"signal\" is the mandatory integer argument\n"
           " given to sigraise.\n"
           "\n",
           SIGTERM);
}

/* The signal number is the host's. */
int sigraise_f(BlockBackend *, int, char **argv)
{
    int64_t sig = cvtnum(argv[1]);
    if (sig < 0) {
        print_cvtnum_err(sig, argv[1]);
        return 0;
    }
    if (sig > 23) {
        printf("signal argument '%s' is too large to be a valid signal\n", argv[1]);
        return 0;
    }

    /* What was printed so far must not be lost if the signal ends the
     * process. */
    fflush(stdout);
    fflush(stderr);
    // Returns here if the signal is ignored or its handler returns, and the command then ends like
    // any other.
    raise((int)sig);
    return 0;
}

void sleep_cb(void *opaque)
{
    *(bool *)opaque = true;
}

int sleep_f(BlockBackend *, int, char **argv)
{
    char *endptr;
    errno = 0;
    // Base 0 accepts decimal, hexadecimal and octal. A number too big for long comes back as
    // LONG_MAX and is treated as a very long wait.
    long ms = strtol(argv[1], &endptr, 0);
    if (ms < 0 || *endptr != '\0') {
        printf("%s is not a valid number\n", argv[1]);
        return 0;
    }

    // The timer callback writes to this local variable, so the timer must be gone before the
    // function returns; the loop and timer_free below see to that.
    bool expired = false;
    YVORTimer *timer = timer_new(YVOR_CLOCK_HOST, TIMER_SCALE_NS, sleep_cb, &expired);
    // The deadline is absolute: current time plus delay, both in nanoseconds, on the same clock
    // the timer was created for.
    const int64_t now = yvor_clock_get_ns(YVOR_CLOCK_HOST);
    /* A wait too long for the 64-bit deadline waits until its end instead
     * of wrapping round to the past. */
    const int64_t delay = ms > (INT64_MAX - now) / TIMER_SCALE_MS ? INT64_MAX - now
                                                            : (int64_t)ms * TIMER_SCALE_MS;
    timer_mod(timer, now + delay);

    // Waits by running the main loop, so pending aio requests go on completing and reporting
    // during the sleep.
    while (!expired) {
        main_loop_wait(false);
    }
    timer_free(timer);
    return 0;
}

/* ---- help ---- */

void help_oneline(const char *cmd, const cmdinfo_t *ct)
{
    // Shows the name as the user typed it, so "help r" starts with "r" and not "read". The full
    // listing passes null and gets the real names.
    printf("%s ", cmd ? cmd : ct->name);
    if (ct->args) {
        printf("%s ", ct->args);
    }
    printf("-- %s\n", ct->oneline);
}

int help_f(BlockBackend *, int argc, char **argv)
{
    // Only the name was given, so the whole table is listed, in alphabetical order because cmdtab
    // is kept sorted.
    if (argc == 1) {
        for (int i = 0; i < ncmds; i++) {
            help_oneline(nullptr, &cmdtab[i]);
        }
        printf("\nUse 'help commandname' for extended help.\n");
        return 0;
    }

    const cmdinfo_t *ct = find_command(argv[1]);
    if (!ct) {
        printf("command %s not found\n", argv[1]);
        return 0;
    }
    help_oneline(argv[1], ct);
    // Longer help is optional; for a command without it the one line above is all there is.
    if (ct->help) {
        ct->help();
    }
    return 0;
}

/* ======================================================================
 * The records
 * ====================================================================== */

const cmdinfo_t help_cmd = {
    .name = "help",
    .altname = "?",
    .cfunc = help_f,
    .argmin = 0,
    .argmax = 1,
    .flags = CMD_FLAG_GLOBAL,
    .args = "[command]",
    .oneline = "help for one or all commands",
};

// argmin counts offset and length; argmax is open because options count as arguments too. read_f
// makes the exact check.
const cmdinfo_t read_cmd = {
    .name = "read",
    .altname = "r",
    .cfunc = read_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-abCqv] [-P pattern [-s off] [-l len]] off len",
    .oneline = "reads a number of bytes at a specified offset",
    .help = read_help,
};

const cmdinfo_t readv_cmd = {
    .name = "readv",
    .cfunc = readv_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-Cqv] [-P pattern] off len [len..]",
    .oneline = "reads a number of bytes at a specified offset",
    .help = readv_help,
};

// The write permission named in perm is taken by run_command before write_f starts, so a backend
// that refuses it stops the command with no data touched.
const cmdinfo_t write_cmd = {
    .name = "write",
    .altname = "w",
    .cfunc = write_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-bcCfquz] [-P pattern] off len",
    .oneline = "writes a number of bytes at a specified offset",
    .help = write_help,
    .perm = BLK_PERM_WRITE,
};

const cmdinfo_t writev_cmd = {
    .name = "writev",
    .cfunc = writev_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-Cfq] [-P pattern] off len [len..]",
    .oneline = "writes a number of bytes at a specified offset",
    .help = writev_help,
    .perm = BLK_PERM_WRITE,
};

const cmdinfo_t aio_read_cmd = {
    .name = "aio_read",
    .cfunc = aio_read_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-Ciqv] [-P pattern] off len [len..]",
    .oneline = "asynchronously reads a number of bytes",
    .help = aio_read_help,
};

// Permission is taken at submission time and kept, so it is still held when the request completes
// after the command has returned.
const cmdinfo_t aio_write_cmd = {
    .name = "aio_write",
    .cfunc = aio_write_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-Cfiquz] [-P pattern] off len [len..]",
    .oneline = "asynchronously writes a number of bytes",
    .help = aio_write_help,
    .perm = BLK_PERM_WRITE,
};

// Leaving argmin and argmax out makes both 0, so run_command turns away any argument and the
// handler can ignore argc and argv.
const cmdinfo_t aio_flush_cmd = {
    .name = "aio_flush",
    .cfunc = aio_flush_f,
    .oneline = "completes all outstanding aio requests",
};

const cmdinfo_t flush_cmd = {
    .name = "flush",
    .altname = "f",
    .cfunc = flush_f,
    .oneline = "flush all in-core file state to disk",
};

// Needs the resize permission on top of the write permission, as it changes the length of the
// image.
const cmdinfo_t truncate_cmd = {
    .name = "truncate",
    .altname = "t",
    .cfunc = truncate_f,
    .argmin = 1,
    .argmax = 1,
    .args = "off",
    .oneline = "truncates the current file at the given offset",
    .perm = BLK_PERM_WRITE | BLK_PERM_RESIZE,
};

const cmdinfo_t length_cmd = {
    .name = "length",
    .altname = "l",
    .cfunc = length_f,
    .oneline = "gets the length of the current file",
};

const cmdinfo_t info_cmd = {
    .name = "info",
    .altname = "i",
    .cfunc = info_f,
    .oneline = "prints information about the current file",
};

const cmdinfo_t discard_cmd = {
    .name = "discard",
    .altname = "d",
    .cfunc = discard_f,
    .argmin = 2,
    .argmax = -1,
    .args = "[-Cq] off len",
    .oneline = "discards a number of bytes at a specified offset",
    .help = discard_help,
    .perm = BLK_PERM_WRITE,
};

// argmax is 2 because there are no options; alloc_f tells from argc whether the count was given.
const cmdinfo_t alloc_cmd = {
    .name = "alloc",
    .altname = "a",
    .cfunc = alloc_f,
    .argmin = 1,
    .argmax = 2,
    .args = "offset [count]",
    .oneline = "checks if offset is allocated in the file",
};

const cmdinfo_t map_cmd = {
    .name = "map",
    .cfunc = map_f,
    .argmin = 0,
    .argmax = 0,
    .args = "",
    .oneline = "prints the allocated areas of a file",
};

// Has no perm entry: reopen_f deals with permissions itself and gives the write ones up when the
// image becomes read-only.
const cmdinfo_t reopen_cmd = {
    .name = "reopen",
    .cfunc = reopen_f,
    .argmin = 0,
    .argmax = -1,
    .args = "[(-r|-w)] [-c cache] [-o options]",
    .oneline = "reopens an image with new options",
    .help = reopen_help,
};

const cmdinfo_t break_cmd = {
    .name = "break",
    .cfunc = break_f,
    .argmin = 2,
    .argmax = 2,
    .args = "event tag",
    .oneline = "sets a breakpoint on event and tags the stopped request as tag",
};

const cmdinfo_t remove_break_cmd = {
    .name = "remove_break",
    .cfunc = remove_break_f,
    .argmin = 1,
    .argmax = 1,
    .args = "tag",
    .oneline = "remove a breakpoint by tag",
};

const cmdinfo_t resume_cmd = {
    .name = "resume",
    .cfunc = resume_f,
    .argmin = 1,
    .argmax = 1,
    .args = "tag",
    .oneline = "resumes the request tagged as tag",
};

const cmdinfo_t wait_break_cmd = {
    .name = "wait_break",
    .cfunc = wait_break_f,
    .argmin = 1,
    .argmax = 1,
    .args = "tag",
    .oneline = "waits for the suspension of a request",
};

// CMD_NOFILE_OK lets it run with no image open. It also rules out a perm entry, which
// yvorio_add_command asserts.
const cmdinfo_t abort_cmd = {
    .name = "abort",
    .cfunc = abort_f,
    .flags = CMD_NOFILE_OK,
    .oneline = "simulate a program crash using abort(3)",
};

const cmdinfo_t sigraise_cmd = {
    .name = "sigraise",
    .cfunc = sigraise_f,
    .argmin = 1,
    .argmax = 1,
    .flags = CMD_NOFILE_OK,
    .args = "signal",
    .oneline = "raises a signal",
    .help = sigraise_help,
};

const cmdinfo_t sleep_cmd = {
    .name = "sleep",
    .cfunc = sleep_f,
    .argmin = 1,
    .argmax = 1,
    .flags = CMD_NOFILE_OK,
    .oneline = "waits for the given value in milliseconds",
};

} // namespace

/* ======================================================================
 * Public entry points
 * ====================================================================== */

void cvtstr(double value, char *str, size_t size)
{
    const char *suffix;
    const double KiB = 1024.0;

    // Tests run from the largest unit down, so the first match is the biggest unit that leaves a
    // value of at least 1: 1048576 becomes 1 MiB and 1048575 is still shown in KiB.
    if (value >= KiB * KiB * KiB * KiB * KiB * KiB) {
        suffix = " EiB";
        // The size is reduced by the four characters of the suffix, so that appending it below
        // cannot run past the end of str. The last branch reserves six for " bytes".
        snprintf(str, size - 4, "%.3f", value / (KiB * KiB * KiB * KiB * KiB * KiB));
    } else if (value >= KiB * KiB * KiB * KiB * KiB) {
        suffix = " PiB";
        snprintf(str, size - 4, "%.3f", value / (KiB * KiB * KiB * KiB * KiB));
    } else if (value >= KiB * KiB * KiB * KiB) {
        suffix = " TiB";
        snprintf(str, size - 4, "%.3f", value / (KiB * KiB * KiB * KiB));
    } else if (value >= KiB * KiB * KiB) {
        suffix = " GiB";
        snprintf(str, size - 4, "%.3f", value / (KiB * KiB * KiB));
    } else if (value >= KiB * KiB) {
        suffix = " MiB";
        snprintf(str, size - 4, "%.3f", value / (KiB * KiB));
    } else if (value >= KiB) {
        suffix = " KiB";
        snprintf(str, size - 4, "%.3f", value / KiB);
    } else {
        suffix = " bytes";
        snprintf(str, size - 6, "%f", value);
    }

    // Drops a fraction that begins with three zeros and puts the suffix in its place: "2.000"
    // becomes "2 KiB" and "512.000000" becomes "512 bytes", while "1.500" keeps its digits.
    char *trim = strstr(str, ".000");
    if (trim) {
        strcpy(trim, suffix);
    } else {
        strcat(str, suffix);
    }
}

void timestr(const struct timeval *tv, char *ts, size_t size, bool parsable)
{
    // Holds the part below one second as a fraction, 0.25 for 250000 microseconds.
    const double usec = (double)tv->tv_usec / 1000000.0;

    // Scripts get this layout for any duration, people only from one second upwards.
    if (parsable || tv->tv_sec) {
        const unsigned secs = (unsigned)tv->tv_sec;
        // 3725.5 seconds print as "1:02:05.50". Hundredths are cut off and not rounded, so they
        // stay below 100.
        snprintf(ts, size, "%u:%02u:%02u.%02u", secs / 3600, (secs % 3600) / 60, secs % 60,
                 (unsigned)(usec * 100));
    } else {
        // Under a second four decimals are shown: 12345 microseconds give 123 and print as "0.0123
        // sec".
        snprintf(ts, size, "0.%04u sec", (unsigned)(usec * 10000));
    }
}

void yvorio_add_command(const cmdinfo_t *ci)
{
    /* A command that takes permissions has a backend to take them on. */
    yvor_assert(ci->perm == 0 || (ci->flags & (CMD_FLAG_GLOBAL | CMD_NOFILE_OK)) == 0);
    cmdtab = g_renew(cmdinfo_t, cmdtab, ++ncmds);
    // The record is copied, so the table does not depend on ci afterwards; the strings and
    // functions it points to must live on. Growing and sorting move the records, so a pointer from
    // find_command is good only until the next command is added.
    cmdtab[ncmds - 1] = *ci;
    qsort(cmdtab, ncmds, sizeof(*cmdtab), compare_cmdname);
}

// Returns 0 so that a handler can end with it in a single statement after a wrong option or
// argument.
int yvorio_command_usage(const cmdinfo_t *ci)
{
    printf("%s %s -- %s\n", ci->name, ci->args ? ci->args : "", ci->oneline);
    return 0;
}

// Exact match on name or altname, null if there is none. The table order decides if two records
// share a word, so a new alias should not repeat an existing name.
const cmdinfo_t *find_command(const char *cmd)
{
    for (int i = 0; i < ncmds; i++) {
        const cmdinfo_t *ct = &cmdtab[i];
        if (strcmp(ct->name, cmd) == 0 || (ct->altname && strcmp(ct->altname, cmd) == 0)) {
            return ct;
        }
    }
    return nullptr;
}

void yvorio_complete_command(const char *input, void (*fn)(const char *cmd, void *opaque),
                             void *opaque)
{
    // Compares only as many characters as were typed: "re" offers read, readv, remove_break,
    // reopen and resume. An empty input matches every command. Aliases are not offered.
    const size_t input_len = strlen(input);
    for (int i = 0; i < ncmds; i++) {
        if (strncmp(input, cmdtab[i].name, input_len) == 0) {
            fn(cmdtab[i].name, opaque);
        }
    }
}

bool yvorio_command(BlockBackend *blk, const char *cmd)
{
    // breakline cuts the string up in place, so it works on a private copy and the caller's text
    // stays whole.
    char *input = g_strdup(cmd);
    int c;
    char **v = breakline(input, &c);
    bool done = false;

    // A line that is empty or holds only spaces has no words; it is ignored without a message.
    if (c) {
        const cmdinfo_t *ct = find_command(v[0]);
        if (ct) {
            // Without a backend the current thread's context is used, so commands such as sleep
            // still have one to run in. The pointer is kept, so the same context is released as
            // was acquired.
            AioContext *ctx = blk ? blk_get_aio_context(blk) : yvor_get_aio_context();
            aio_context_acquire(ctx);
            // True would ask the caller to stop; a handler does that by returning a value other
            // than 0.
            done = run_command(blk, ct, c, v) != 0;
            aio_context_release(ctx);
        } else {
            fprintf(stderr, "command \"%s\" not found\n", v[0]);
        }
    }
    // Freed only after the command has run, since the entries of v point into input.
    g_free(input);
    g_free(v);
    return done;
}

// Must run once before the first yvorio_command. The order of the calls does not matter, as the
// table is sorted after each; a second run would enter each command twice.
void init_yvorio_commands(void)
{
    yvorio_add_command(&help_cmd);
    yvorio_add_command(&read_cmd);
    yvorio_add_command(&readv_cmd);
    yvorio_add_command(&write_cmd);
    yvorio_add_command(&writev_cmd);
    yvorio_add_command(&aio_read_cmd);
    yvorio_add_command(&aio_write_cmd);
    yvorio_add_command(&aio_flush_cmd);
    yvorio_add_command(&flush_cmd);
    yvorio_add_command(&truncate_cmd);
    yvorio_add_command(&length_cmd);
    yvorio_add_command(&info_cmd);
    yvorio_add_command(&discard_cmd);
    yvorio_add_command(&alloc_cmd);
    yvorio_add_command(&map_cmd);
    yvorio_add_command(&reopen_cmd);
    yvorio_add_command(&break_cmd);
    yvorio_add_command(&remove_break_cmd);
    yvorio_add_command(&resume_cmd);
    yvorio_add_command(&wait_break_cmd);
    yvorio_add_command(&abort_cmd);
    yvorio_add_command(&sleep_cmd);
    yvorio_add_command(&sigraise_cmd);
}
