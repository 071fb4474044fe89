/*
 * Debug filter: a node between a format driver and its image file that
 * injects errors into requests, switches a state number and parks
 * requests, all keyed on the debug events that format drivers announce.
 * Rules come from an ini-style rule file and from the node's options; the
 * node can also override its alignment and size limits.
 *
 * Thread: everything runs in the node's context; a suspended request is a
 * parked coroutine that only resume (or removing its breakpoint) enters.
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "yapi/util.h"
#include "yapi/ymp/ydict.h"
#include "yapi/yapi-types-block-core.h"
#include "yvor/config-file.h"
#include "yvor/error.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/scope.h"

// What a rule does when its event fires. An inject rule is only armed by the event, and later
// requests meet it in rule_check. A set-state rule takes effect when the walk over the event's
// rules ends. A suspend rule comes from blkdebug_debug_breakpoint, not from the rule file, and is
// used up by the first request it parks.
enum BlkdebugAction : int {
    ACTION_INJECT_ERROR = 0,
    ACTION_SET_STATE = 1,
    ACTION_SUSPEND = 2,
};

// One rule, allocated on the heap and owned by the list of its event. active_rules merely borrows
// it, so freeing has to go through remove_rule, which unlinks it from both lists first.
typedef struct BlkdebugRule {
    BlkdebugEvent event;
    int action;
    int state; /* 0: applies in every state */
    struct {
        int error; /* positive error number */
        // Nonzero returns the error straight from rule_check; zero makes the coroutine yield and
        // be rescheduled first, so the failure arrives asynchronously.
        int immediately;
        // Nonzero deletes the whole rule after its first injected error, so a later event can't
        // arm it again.
        int once;
        int64_t offset; /* byte offset a request must cover, or -1 */
    } inject;
    // Read by set-state rules. It defaults to 0, a state in which only rules with state 0 apply.
    int new_state;
    char *tag; /* owned; suspend rules only */
    YTailqLink<BlkdebugRule> next;        /* in its event's list */
    YTailqLink<BlkdebugRule> active_next; /* in active_rules while armed */
    // True exactly while active_next is linked; remove_rule relies on it to know whether there is
    // a second list to leave.
    bool armed;
} BlkdebugRule;

// A parked request. It lives on the stack of the suspended coroutine, so a pointer to it is dead
// once that coroutine has been entered and has run on.
typedef struct BlkdebugSuspendedReq {
    Coroutine *co;
    char *tag;
    YTailqLink<BlkdebugSuspendedReq> next;
} BlkdebugSuspendedReq;

// Per-node data. The limits are checked in blkdebug_open and copied to the block layer by
// blkdebug_refresh_limits; there 0 means no override.
typedef struct BDRVBlkdebugState {
    int state;
    // The state to switch to when the current event is done. Keeping it apart from state lets all
    // rules of one event be matched against the same state.
    int new_state;
    uint64_t align;
    uint64_t max_transfer;
    uint64_t opt_write_zero;
    uint64_t max_write_zero;
    uint64_t opt_discard;
    uint64_t max_discard;
    // Owned copy of the rule file path, or null if none was given.
    char *config_file;
    YTailq<BlkdebugRule, &BlkdebugRule::next> rules[BLKDBG__MAX];
    // Rules armed by the latest event that had a matching inject rule. Events without one leave
    // this list as it is.
    YTailq<BlkdebugRule, &BlkdebugRule::active_next> active_rules;
    YTailq<BlkdebugSuspendedReq, &BlkdebugSuspendedReq::next> suspended_reqs;
} BDRVBlkdebugState;

static BDRVBlkdebugState *blkdebug_state(BlockDriverState *bs)
{
    return (BDRVBlkdebugState *)bs->opaque;
}

/* The rule sections; their sets live only while one open reads its rules
 * (host thread). */
static YvorOptsList inject_error_opts = {
    .name = "inject-error",
    .desc = {
        {.name = "event", .type = YVOR_OPT_STRING},
        {.name = "state", .type = YVOR_OPT_NUMBER},
        {.name = "errno", .type = YVOR_OPT_NUMBER},
        {.name = "sector", .type = YVOR_OPT_NUMBER},
        {.name = "once", .type = YVOR_OPT_BOOL},
        {.name = "immediately", .type = YVOR_OPT_BOOL},
        {},
    },
};

static YvorOptsList set_state_opts = {
    .name = "set-state",
    .desc = {
        {.name = "event", .type = YVOR_OPT_STRING},
        {.name = "state", .type = YVOR_OPT_NUMBER},
        {.name = "new_state", .type = YVOR_OPT_NUMBER},
        {},
    },
};

// Shared by the file parser and the dictionary parser, so both sources fill the same two lists;
// the null entry ends the array.
static YvorOptsList *config_groups[] = {&inject_error_opts, &set_state_opts, nullptr};

static YvorOptsList runtime_opts = {
    .name = "blkdebug",
    .desc = {
        {.name = "config", .type = YVOR_OPT_STRING, .help = "Path to the configuration file"},
        {.name = "x-image", .type = YVOR_OPT_STRING,
         .help = "[internal use only, will be removed]"},
        {.name = "align", .type = YVOR_OPT_SIZE, .help = "Required alignment in bytes"},
        {.name = "max-transfer", .type = YVOR_OPT_SIZE, .help = "Maximum transfer size in bytes"},
        {.name = "opt-write-zero", .type = YVOR_OPT_SIZE,
         .help = "Optimum write zero alignment in bytes"},
        {.name = "max-write-zero", .type = YVOR_OPT_SIZE,
         .help = "Maximum write zero size in bytes"},
        {.name = "opt-discard", .type = YVOR_OPT_SIZE,
         .help = "Optimum discard alignment in bytes"},
        {.name = "max-discard", .type = YVOR_OPT_SIZE, .help = "Maximum discard size in bytes"},
        {},
    },
};

// Carries the node and the rule kind through the opaque pointer of yvor_opts_foreach, because the
// options don't record which kind they describe.
struct add_rule_data {
    BDRVBlkdebugState *s;
    int action;
};

// Turns one parsed section into a rule. Everything that can fail is checked before the allocation,
// so an error return leaves nothing to free. A nonzero return stops the iteration in read_config.
static int add_rule(void *opaque, YvorOpts *opts, Error **errp)
{
    struct add_rule_data *d = (struct add_rule_data *)opaque;
    BDRVBlkdebugState *s = d->s;

    const char *event_name = yvor_opt_get(opts, "event");
    if (!event_name) {
        error_setg(errp, "Missing event name for rule");
        return -1;
    }
    Error *local_err = nullptr;
    int event = yapi_enum_parse(&BlkdebugEvent_lookup, event_name, -1, &local_err);
    if (event < 0) {
        error_propagate(errp, local_err);
        return -1;
    }

    uint64_t error = EIO;
    // UINT64_MAX stands for no sector given and becomes offset -1, which matches any request.
    uint64_t sector = UINT64_MAX;
    if (d->action == ACTION_INJECT_ERROR) {
        error = yvor_opt_get_number(opts, "errno", EIO);
        sector = yvor_opt_get_number(opts, "sector", UINT64_MAX);
        /* Refused rather than truncated: a wrapped error number could come
         * out 0 or positive (a failed request would then report success),
         * and a wrapped offset could overflow. */
        if (error > INT_MAX) {
            error_setg(errp, "Error number %" PRIu64 " out of range", error);
            return -1;
        }
        // Bounding the sector by division keeps the multiplication below from overflowing int64_t.
        if (sector != UINT64_MAX && sector > (uint64_t)INT64_MAX / BDRV_SECTOR_SIZE) {
            error_setg(errp, "Sector %" PRIu64 " out of range", sector);
            return -1;
        }
    }

    BlkdebugRule *rule = g_new0(BlkdebugRule, 1);
    rule->event = (BlkdebugEvent)event;
    rule->action = d->action;
    rule->state = (int)yvor_opt_get_number(opts, "state", 0);
    if (d->action == ACTION_INJECT_ERROR) {
        rule->inject.error = (int)error;
        rule->inject.once = yvor_opt_get_bool(opts, "once", false);
        rule->inject.immediately = yvor_opt_get_bool(opts, "immediately", false);
        // With 512-byte sectors, sector 8 becomes offset 4096.
        rule->inject.offset =
            sector == UINT64_MAX ? -1 : (int64_t)sector * (int64_t)BDRV_SECTOR_SIZE;
    } else {
        rule->new_state = (int)yvor_opt_get_number(opts, "new_state", 0);
    }
    // Inserting at the head reverses the order of addition: rules A then B are walked as B, A.
    // Arming inserts at the head again, so active_rules ends up as A, B and rule_check tries A
    // first. For two matching set-state rules the last one walked wins, which is again A.
    s->rules[event].insert_head(rule);
    return 0;
}

// Unlinks and frees a rule. The pointer is dead afterwards, so callers must copy the fields they
// still need and fetch the next rule beforehand.
static void remove_rule(BDRVBlkdebugState *s, BlkdebugRule *rule)
{
    if (rule->armed) {
        s->active_rules.remove(rule);
        rule->armed = false;
    }
    s->rules[rule->event].remove(rule);
    // Null for rules that came from the configuration, which g_free accepts.
    g_free(rule->tag);
    g_free(rule);
}

static void remove_all_rules(BDRVBlkdebugState *s)
{
    for (int i = 0; i < BLKDBG__MAX; i++) {
        // Restarts from the head each time, since remove_rule frees the element just looked at.
        while (BlkdebugRule *rule = s->rules[i].first) {
            remove_rule(s, rule);
        }
    }
}

// Gathers the sections of the optional file and of the options in the two static lists, then
// converts them to rules. A failure may leave some rules already added; blkdebug_open removes
// them.
static int read_config(BDRVBlkdebugState *s, const char *filename, YDict *options,
                       Error **errp)
{
    FILE *f = nullptr;
    // The option lists are static, so without a reset on every exit path the sections of this node
    // would turn up again in the next open.
    auto cleanup = yvor_scope_exit([&] {
        yvor_opts_reset(&inject_error_opts);
        yvor_opts_reset(&set_state_opts);
        if (f) {
            fclose(f);
        }
    });

    if (filename) {
        f = fopen(filename, "r");
        if (!f) {
            // Saved at once, because later calls may overwrite errno before the value is returned.
            int err = errno;
            error_setg_errno(errp, err, "Could not read blkdebug config file");
            return -err;
        }
        int ret = yvor_config_parse(f, config_groups, filename);
        if (ret < 0) {
            error_setg(errp, "Could not parse blkdebug config file");
            return ret;
        }
    }

    Error *local_err = nullptr;
    yvor_config_parse_ydict(options, config_groups, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    // Inject rules are added first, so set-state rules of the same event sit nearer the head and
    // are walked earlier. The outcome doesn't depend on that, as a new state isn't applied until
    // the walk is over.
    struct add_rule_data d = {s, ACTION_INJECT_ERROR};
    if (yvor_opts_foreach(&inject_error_opts, add_rule, &d, errp)) {
        return -EINVAL;
    }
    d.action = ACTION_SET_STATE;
    if (yvor_opts_foreach(&set_state_opts, add_rule, &d, errp)) {
        return -EINVAL;
    }
    return 0;
}

// Splits "blkdebug:config:image" at the first colon after the prefix. "blkdebug:a.conf:x:y" gives
// config "a.conf" and x-image "x:y", so further colons belong to the image.
static void blkdebug_parse_filename(const char *filename, YDict *options, Error **errp)
{
    if (!g_str_has_prefix(filename, "blkdebug:")) {
        // Without the prefix the whole name is the image, and any rule file has to be given
        // through the options.
        ydict_put_str(options, "x-image", filename);
        return;
    }
    filename += strlen("blkdebug:");
    const char *c = strchr(filename, ':');
    if (!c) {
        error_setg(errp, "blkdebug requires both config file and image path");
        return;
    }
    // An empty config part, as in "blkdebug::disk.img", leaves the option unset, so read_config
    // opens no file.
    if (c != filename) {
        g_autofree char *config = g_strndup(filename, (gsize)(c - filename));
        ydict_put_str(options, "config", config);
    }
    ydict_put_str(options, "x-image", c + 1);
}

/* Reads one limit override; false after setting the error. */
static bool read_limit(YvorOpts *opts, const char *name, uint64_t multiple_of, uint64_t *out,
                       Error **errp)
{
    uint64_t v = yvor_opt_get_size(opts, name, 0);
    // 0, the default, passes both tests and means no override. The bound below INT_MAX is what
    // makes the narrowing casts in blkdebug_refresh_limits lossless.
    bool ok = v < INT_MAX && (multiple_of == 0 || v % multiple_of == 0);
    if (!ok) {
        error_setg(errp, "Cannot meet constraints with %s %llu", name, (unsigned long long)v);
        return false;
    }
    *out = v;
    return true;
}

// Reads the rules, opens the image as child and validates the limits, in that order: the limits
// depend on the child's request alignment. On failure the rules and the config path are released
// again.
static int blkdebug_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);

    YvorOpts *opts = yvor_opts_create(&runtime_opts, nullptr, 0, &error_abort);
    auto del_opts = yvor_scope_exit([opts] { yvor_opts_del(opts); });
    Error *local_err = nullptr;
    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    // Copied because the string belongs to opts, which is deleted on return, while
    // blkdebug_refresh_filename needs the path later.
    s->config_file = g_strdup(yvor_opt_get(opts, "config"));
    bool ok = false;
    // Undoes the setup on each early return; only the end of the function sets ok.
    auto free_config = yvor_scope_exit([&] {
        if (!ok) {
            g_free(s->config_file);
            s->config_file = nullptr;
            remove_all_rules(s);
        }
    });

    int ret = read_config(s, s->config_file, options, errp);
    if (ret) {
        return ret;
    }

    // Starts at 1 because 0 in a rule means every state, so rules can name the initial state
    // explicitly.
    s->state = 1;

    bs->file = bdrv_open_child(yvor_opt_get(opts, "x-image"), options, "image", bs,
                               &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    BlockDriverState *file_bs = bs->file->bs;
    // Offers only those flags the child supports too, since requests are passed down with their
    // flags unchanged.
    bs->supported_write_flags = file_bs->supported_write_flags & BDRV_REQ_FUA;
    bs->supported_zero_flags =
        file_bs->supported_zero_flags & (BDRV_REQ_FUA | BDRV_REQ_MAY_UNMAP);

    uint64_t align = yvor_opt_get_size(opts, "align", 0);
    // The mask test accepts powers of two: 4096 & 4095 is 0, while 6144 & 6143 is not. It also
    // lets through 0, which means no override.
    if (align >= INT_MAX || (align & (align - 1))) {
        error_setg(errp, "Cannot meet constraints with align %llu", (unsigned long long)align);
        return -EINVAL;
    }
    s->align = align;
    // The stricter of the override and the child's alignment. With align 4096 over a child at 512,
    // a max-transfer of 65536 passes and 6144 is refused.
    uint64_t a = MAX(align, (uint64_t)file_bs->bl.request_alignment);

    // The order matters: each optimum must be stored before the maximum that is checked against
    // it. With an opt-write-zero of 8192, a max-write-zero of 12288 is refused although it is a
    // multiple of 4096.
    if (!read_limit(opts, "max-transfer", a, &s->max_transfer, errp) ||
        !read_limit(opts, "opt-write-zero", a, &s->opt_write_zero, errp) ||
        !read_limit(opts, "max-write-zero", MAX(s->opt_write_zero, a), &s->max_write_zero,
                    errp) ||
        !read_limit(opts, "opt-discard", a, &s->opt_discard, errp) ||
        !read_limit(opts, "max-discard", MAX(s->opt_discard, a), &s->max_discard, errp)) {
        return -EINVAL;
    }
    ok = true;
    return 0;
}

/* 0, or the negated error of the first armed rule that hits the request. */
static int coroutine_fn rule_check(BlockDriverState *bs, uint64_t offset, uint64_t bytes)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    BlkdebugRule *rule = nullptr;
    for (BlkdebugRule *r = s->active_rules.first; r; r = s->active_rules.next(r)) {
        int64_t o = r->inject.offset;
        // Offset 4096 is hit by a request of 512 bytes at 4096, but not by 4096 bytes at 0, whose
        // end is exclusive. Requests of zero bytes, such as a flush, match only rules without an
        // offset.
        if (o == -1 || (bytes && (uint64_t)o >= offset && (uint64_t)o < offset + bytes)) {
            rule = r;
            break;
        }
    }
    // The first hit decides: a rule with error 0 lets the request succeed, hides later rules and
    // isn't used up by once.
    if (!rule || !rule->inject.error) {
        return 0;
    }
    // Copied before the rule can go away, through once here or through other code running during
    // the yield below.
    int error = rule->inject.error;
    bool immediately = rule->inject.immediately;
    if (rule->inject.once) {
        remove_rule(s, rule);
    }
    if (!immediately) {
        // Scheduled before yielding, as otherwise nothing would wake this coroutine again.
        aio_co_schedule(yvor_get_current_aio_context(), yvor_coroutine_self());
        yvor_coroutine_yield();
    }
    return -error;
}

// Asserts that the block layer kept to the limits this node announced, whether overridden or not;
// a violation is a caller's bug, not an I/O error.
static void check_rw_limits(BlockDriverState *bs, uint64_t offset, uint64_t bytes)
{
    uint32_t align = bs->bl.request_alignment;
    yvor_assert(offset % align == 0 && bytes % align == 0);
    if (bs->bl.max_transfer) {
        yvor_assert(bytes <= bs->bl.max_transfer);
    }
}

// Checks the limits, then the rules, and reaches the child only if no error was injected, so a
// failed read leaves yiov untouched here.
static int coroutine_fn blkdebug_co_preadv(BlockDriverState *bs, uint64_t offset,
                                           uint64_t bytes, YVORIOVector *yiov, int flags)
{
    check_rw_limits(bs, offset, bytes);
    int err = rule_check(bs, offset, bytes);
    if (err) {
        return err;
    }
    return bdrv_co_preadv(bs->file, (int64_t)offset, (unsigned int)bytes, yiov,
                          (BdrvRequestFlags)flags);
}

// Same path as a read: an injected error means that no data was written to the child.
static int coroutine_fn blkdebug_co_pwritev(BlockDriverState *bs, uint64_t offset,
                                            uint64_t bytes, YVORIOVector *yiov, int flags)
{
    check_rw_limits(bs, offset, bytes);
    int err = rule_check(bs, offset, bytes);
    if (err) {
        return err;
    }
    return bdrv_co_pwritev(bs->file, (int64_t)offset, (unsigned int)bytes, yiov,
                           (BdrvRequestFlags)flags);
}

static int coroutine_fn blkdebug_co_flush(BlockDriverState *bs)
{
    // A flush has no range, so passing 0 bytes leaves just the rules without an offset.
    int err = rule_check(bs, 0, 0);
    if (err) {
        return err;
    }
    return bdrv_co_flush(bs->file->bs);
}

// Refuses requests below the preferred alignment and passes the rest to the child after the rules
// have been checked.
static int coroutine_fn blkdebug_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset,
                                                  int bytes, BdrvRequestFlags flags)
{
    uint32_t align = MAX(bs->bl.request_alignment, bs->bl.pwrite_zeroes_alignment);
    if ((uint32_t)bytes < align) {
        // A short request must stay within one aligned block. With align 4096, 1024 bytes at 4608
        // lie in block 1 from start to end, but 1024 bytes at 3584 touch blocks 0 and 1 and trip
        // the assertion.
        yvor_assert(offset / align == (offset + bytes - 1) / align);
        // Returned before rule_check, so a once rule isn't spent on a request that is turned down
        // anyway.
        return -ENOTSUP;
    }
    yvor_assert(offset % align == 0 && bytes % align == 0);
    if (bs->bl.max_pwrite_zeroes) {
        yvor_assert(bytes <= bs->bl.max_pwrite_zeroes);
    }
    int err = rule_check(bs, (uint64_t)offset, (uint64_t)bytes);
    if (err) {
        return err;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

// Works like zero writes, but only pieces below the request alignment are refused. With 512 and a
// discard alignment of 4096, 1024 bytes pass with the 512 check alone, while 8192 bytes must also
// be aligned to 4096.
static int coroutine_fn blkdebug_co_pdiscard(BlockDriverState *bs, int64_t offset, int bytes)
{
    uint32_t align = bs->bl.pdiscard_alignment;
    if ((uint32_t)bytes < bs->bl.request_alignment) {
        return -ENOTSUP;
    }
    yvor_assert(offset % bs->bl.request_alignment == 0 &&
                bytes % bs->bl.request_alignment == 0);
    if (align && (uint32_t)bytes >= align) {
        yvor_assert(offset % align == 0 && bytes % align == 0);
    }
    if (bs->bl.max_pdiscard) {
        yvor_assert(bytes <= bs->bl.max_pdiscard);
    }
    int err = rule_check(bs, (uint64_t)offset, (uint64_t)bytes);
    if (err) {
        return err;
    }
    return bdrv_co_pdiscard(bs->file->bs, offset, bytes);
}

// Checks the alignment and leaves the answer to the default for filters. Rules aren't consulted,
// so status queries can't fail by injection.
static int coroutine_fn blkdebug_co_block_status(BlockDriverState *bs, bool want_zero,
                                                 int64_t offset, int64_t bytes, int64_t *pnum,
                                                 int64_t *map, BlockDriverState **file)
{
    yvor_assert(offset % bs->bl.request_alignment == 0 &&
                bytes % bs->bl.request_alignment == 0);
    return bdrv_co_block_status_from_file(bs, want_zero, offset, bytes, pnum, map, file);
}

static void blkdebug_close(BlockDriverState *bs)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    remove_all_rules(s);
    g_free(s->config_file);
    s->config_file = nullptr;
}

// Parks the calling coroutine until blkdebug_debug_resume or blkdebug_debug_remove_breakpoint
// enters it. The rule is freed here, so each breakpoint catches one request.
static void suspend_request(BlockDriverState *bs, BlkdebugRule *rule)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    BlkdebugSuspendedReq r = {};
    r.co = yvor_coroutine_self();
    // Copied first, since remove_rule frees the rule together with its tag.
    r.tag = g_strdup(rule->tag);
    remove_rule(s, rule);
    s->suspended_reqs.insert_head(&r);

    printf("blkdebug: Suspended request '%s'\n", r.tag);
    // Flushed before parking so that whoever reads the output sees the message while the request
    // is still suspended.
    fflush(stdout);
    yvor_coroutine_yield();
    printf("blkdebug: Resuming request '%s'\n", r.tag);
    fflush(stdout);

    // Done by the resumed coroutine itself, before its stack frame with r goes away.
    s->suspended_reqs.remove(&r);
    g_free(r.tag);
}

// Runs the rules of one event that match the current state. Matching uses the old state
// throughout: with rules 1 to 2 and 2 to 3 on the same event, one event in state 1 leads to 2, not
// 3.
static void blkdebug_debug_event(BlockDriverState *bs, BlkdebugEvent event)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    yvor_assert((int)event >= 0 && event < BLKDBG__MAX);

    s->new_state = s->state;
    bool injected = false;
    BlkdebugRule *next;
    for (BlkdebugRule *rule = s->rules[event].first; rule; rule = next) {
        // Fetched before the action, because suspending frees the rule.
        next = s->rules[event].next(rule);
        if (rule->state && rule->state != s->state) {
            continue;
        }
        switch (rule->action) {
        case ACTION_INJECT_ERROR:
            // The first matching inject rule disarms those left from earlier events; further ones
            // of this event are added to it.
            if (!injected) {
                while (BlkdebugRule *r = s->active_rules.pop_head()) {
                    r->armed = false;
                }
                injected = true;
            }
            s->active_rules.insert_head(rule);
            rule->armed = true;
            break;
        case ACTION_SET_STATE:
            s->new_state = rule->new_state;
            break;
        case ACTION_SUSPEND:
            /* Only a coroutine can be parked; the next rule may be gone
             * by the time it resumes, so the walk ends here. */
            if (yvor_in_coroutine()) {
                suspend_request(bs, rule);
                next = nullptr;
            }
            break;
        }
    }
    // new_state is shared rather than local for the sake of parked requests: if another event
    // moved the state from 1 to 2 meanwhile, the resumed walk stores 2 and doesn't fall back to 1.
    s->state = s->new_state;
}

// Adds a suspend rule for the named event; an unknown name gives -ENOENT. State 0 makes it apply
// in every state, and the tag is copied, so the caller keeps its own.
static int blkdebug_debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    int ev = yapi_enum_parse(&BlkdebugEvent_lookup, event, -1, nullptr);
    if (ev < 0) {
        return -ENOENT;
    }
    BlkdebugRule *rule = g_new0(BlkdebugRule, 1);
    rule->event = (BlkdebugEvent)ev;
    rule->action = ACTION_SUSPEND;
    rule->state = 0;
    rule->tag = g_strdup(tag);
    s->rules[ev].insert_head(rule);
    return 0;
}

// Resumes one request with the tag, the most recently parked if several share it, as they are
// inserted at the head.
static int blkdebug_debug_resume(BlockDriverState *bs, const char *tag)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    for (BlkdebugSuspendedReq *r = s->suspended_reqs.first; r; r = s->suspended_reqs.next(r)) {
        if (!strcmp(r->tag, tag)) {
            yvor_coroutine_enter(r->co);
            // Must return right away: the entered coroutine may have unlinked r and left the frame
            // it lives in.
            return 0;
        }
    }
    return -ENOENT;
}

// Drops the breakpoints with this tag and then resumes the requests already parked under it. Rules
// go first, so a resumed request can't run into one of them again. Returns -ENOENT if neither was
// found.
static int blkdebug_debug_remove_breakpoint(BlockDriverState *bs, const char *tag)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    bool found = false;
    for (int i = 0; i < BLKDBG__MAX; i++) {
        BlkdebugRule *next;
        for (BlkdebugRule *rule = s->rules[i].first; rule; rule = next) {
            next = s->rules[i].next(rule);
            // The action is tested first because rules from the configuration have no tag to
            // compare.
            if (rule->action == ACTION_SUSPEND && !strcmp(rule->tag, tag)) {
                remove_rule(s, rule);
                found = true;
            }
        }
    }
    /* Entering a request removes it from the list: start over each time. */
    for (;;) {
        BlkdebugSuspendedReq *r = s->suspended_reqs.first;
        while (r && strcmp(r->tag, tag)) {
            r = s->suspended_reqs.next(r);
        }
        if (!r) {
            break;
        }
        yvor_coroutine_enter(r->co);
        found = true;
    }
    return found ? 0 : -ENOENT;
}

static bool blkdebug_debug_is_suspended(BlockDriverState *bs, const char *tag)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    for (BlkdebugSuspendedReq *r = s->suspended_reqs.first; r; r = s->suspended_reqs.next(r)) {
        if (!strcmp(r->tag, tag)) {
            return true;
        }
    }
    return false;
}

static int64_t blkdebug_getlength(BlockDriverState *bs)
{
    return bdrv_getlength(bs->file->bs);
}

// Rebuilds the node's name from its child: a plain "blkdebug:config:image" string where that says
// everything, and an option dictionary if the child has one.
static void blkdebug_refresh_filename(BlockDriverState *bs, YDict *options)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    bool force_json = false;
    for (const YDictEntry *e = ydict_first(options); e; e = ydict_next(options, e)) {
        const char *key = ydict_entry_key(e);
        // Any other option, such as a limit or an inline rule, has no place in the plain string
        // and calls for the dictionary.
        if (strcmp(key, "config") && strcmp(key, "x-image")) {
            force_json = true;
            break;
        }
    }
    if (force_json && !bs->file->bs->full_open_options) {
        return;
    }
    if (!force_json && bs->file->bs->exact_filename[0]) {
        int ret = snprintf(bs->exact_filename, sizeof(bs->exact_filename), "blkdebug:%s:%s",
                           s->config_file ? s->config_file : "", bs->file->bs->exact_filename);
        // snprintf returns the full length it needed, so a result at or above the buffer size
        // means truncation. The name is then cleared, as a cut path would name another file.
        if (ret < 0 || (size_t)ret >= sizeof(bs->exact_filename)) {
            bs->exact_filename[0] = '\0';
        }
    }
    if (!bs->file->bs->full_open_options) {
        return;
    }
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "blkdebug");
    // The child's dictionary is shared, so the new one needs a reference of its own; the same goes
    // for the values copied below.
    ydict_put_obj(opts, "image", yobject_ref(bs->file->bs->full_open_options));
    for (const YDictEntry *e = ydict_first(options); e; e = ydict_next(options, e)) {
        // Skipped because "image" above already describes the child in full.
        if (strcmp(ydict_entry_key(e), "x-image")) {
            ydict_put_obj(opts, ydict_entry_key(e), yobject_ref(ydict_entry_value(e)));
        }
    }
    bs->full_open_options = opts;
}

// Applies the nonzero overrides and leaves other limits as the block layer set them. The casts
// can't lose bits, since blkdebug_open refused values of INT_MAX and above.
static void blkdebug_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVBlkdebugState *s = blkdebug_state(bs);
    if (s->align) {
        bs->bl.request_alignment = (uint32_t)s->align;
    }
    if (s->max_transfer) {
        bs->bl.max_transfer = (uint32_t)s->max_transfer;
    }
    if (s->opt_write_zero) {
        bs->bl.pwrite_zeroes_alignment = (uint32_t)s->opt_write_zero;
    }
    if (s->max_write_zero) {
        bs->bl.max_pwrite_zeroes = (int32_t)s->max_write_zero;
    }
    if (s->opt_discard) {
        bs->bl.pdiscard_alignment = (uint32_t)s->opt_discard;
    }
    if (s->max_discard) {
        bs->bl.max_pdiscard = (int32_t)s->max_discard;
    }
}

// Accepts a reopen without staging anything, so the rules and limits read at open stay in force.
static int blkdebug_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

// The block layer reaches the functions above through this table; instance_size is the size of the
// state that blkdebug_state finds in bs->opaque.
const BlockDriver bdrv_blkdebug = {
    .format_name = "blkdebug",
    .instance_size = sizeof(BDRVBlkdebugState),
    .is_filter = true,
    .bdrv_parse_filename = blkdebug_parse_filename,
    .bdrv_reopen_prepare = blkdebug_reopen_prepare,
    .bdrv_file_open = blkdebug_open,
    .bdrv_close = blkdebug_close,
    .bdrv_refresh_filename = blkdebug_refresh_filename,
    .bdrv_co_preadv = blkdebug_co_preadv,
    .bdrv_co_pwritev = blkdebug_co_pwritev,
    .bdrv_co_pwrite_zeroes = blkdebug_co_pwrite_zeroes,
    .bdrv_co_pdiscard = blkdebug_co_pdiscard,
    .bdrv_co_block_status = blkdebug_co_block_status,
    .bdrv_co_flush_to_disk = blkdebug_co_flush,
    .protocol_name = "blkdebug",
    .bdrv_getlength = blkdebug_getlength,
    .bdrv_debug_event = blkdebug_debug_event,
    .bdrv_debug_breakpoint = blkdebug_debug_breakpoint,
    .bdrv_debug_remove_breakpoint = blkdebug_debug_remove_breakpoint,
    .bdrv_debug_resume = blkdebug_debug_resume,
    .bdrv_debug_is_suspended = blkdebug_debug_is_suspended,
    .bdrv_refresh_limits = blkdebug_refresh_limits,
    .bdrv_child_perm = bdrv_filter_default_perms,
};

void bdrv_blkdebug_init(void)
{
    bdrv_register(&bdrv_blkdebug);
}
