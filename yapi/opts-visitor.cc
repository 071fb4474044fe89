/*
 * The option-group visitor. The outermost record builds a table from option
 * name to the queue of that name's occurrences (the set's own YvorOpt
 * records, borrowed); reading a scalar consumes its name, walking a list
 * consumes the occurrences one by one, and what is left at the outermost
 * check was given but never asked for.
 */
#include "yvor/osdep.h"
#include "yapi/opts-visitor.h"

#include "yapi/visitor-impl.h"
#include "yvor/cutils.h"

namespace {

/* The most values one interval a-b may stand for. */
constexpr uint64_t OPTS_VISITOR_RANGE_MAX = 65536;

// A list starts in LM_IN_PROGRESS. An integer reader that meets a-b switches to one of the
// interval modes, and opts_next_list switches back once the interval is used up.
enum ListMode {
    LM_NONE = 0,              /* no list is being walked */
    LM_IN_PROGRESS = 1,       /* the head of repeated_opts is the current element */
    LM_SIGNED_INTERVAL = 2,   /* handing out the values of a signed a-b */
    LM_UNSIGNED_INTERVAL = 3, /* handing out the values of an unsigned a-b */
};

// Signed and unsigned intervals share this storage; list_mode tells which member is valid.
typedef union IntPattern {
    int64_t s;
    uint64_t u;
} IntPattern;

typedef struct OptsVisitor {
    Visitor visitor;
    const YvorOpts *opts_root;
    // Number of structs currently open. The table is built when this leaves 0 and destroyed when
    // it returns to 0.
    unsigned depth;
    GHashTable *unprocessed_opts; /* name -> GQueue of YvorOpt */
    ListMode list_mode;
    GQueue *repeated_opts;        /* occurrences of the list being walked */
    // The interval value of the current element, already moved on by opts_next_list before the
    // element is read. range_limit is inclusive.
    IntPattern range_next;
    IntPattern range_limit;
    YvorOpt *fake_id_opt;         /* the set's id as an option "id"; owned */
} OptsVisitor;

} // namespace

static OptsVisitor *to_ov(Visitor *v)
{
    return container_of(v, OptsVisitor, visitor);
}

// g_queue_free releases the queue and its links but not the YvorOpt records they point to, which
// the table merely borrows.
static void destroy_queue(gpointer queue)
{
    g_queue_free((GQueue *)queue);
}

// Appending keeps the occurrences in the order given. Lists read them from the head, while a
// scalar takes the tail, so the last occurrence wins.
static void opts_visitor_insert(GHashTable *unprocessed_opts, YvorOpt *opt)
{
    GQueue *queue = (GQueue *)g_hash_table_lookup(unprocessed_opts, opt->name);
    if (!queue) {
        queue = g_queue_new();
        /* The key is the first occurrence's name, alive as long as the set. */
        g_hash_table_insert(unprocessed_opts, opt->name, queue);
    }
    g_queue_push_tail(queue, opt);
}

static void opts_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                              Error **errp)
{
    (void)name;
    (void)errp;
    OptsVisitor *ov = to_ov(v);

    if (obj) {
        *obj = g_malloc0(size);
    }
    // A nested struct gets its own memory but no table of its own: its members are looked up among
    // the same flat option names.
    if (ov->depth++ > 0) {
        return;
    }

    ov->unprocessed_opts = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                 destroy_queue);
    for (YvorOpt *opt = ov->opts_root->head.first; opt; opt = YvorOptHead::next(opt)) {
        /* The id travels apart from the options (yvor_opts_id). */
        yvor_assert(strcmp(opt->name, "id") != 0);
        opts_visitor_insert(ov->unprocessed_opts, opt);
    }
    // The id is entered like an ordinary option, so a member called "id" can read it, and it
    // counts as left over if nobody does.
    if (ov->opts_root->id) {
        ov->fake_id_opt = g_new0(YvorOpt, 1);
        ov->fake_id_opt->name = g_strdup("id");
        ov->fake_id_opt->str = g_strdup(ov->opts_root->id);
        opts_visitor_insert(ov->unprocessed_opts, ov->fake_id_opt);
    }
}

static void opts_check_struct(Visitor *v, Error **errp)
{
    OptsVisitor *ov = to_ov(v);

    // The check runs before opts_end_struct lowers depth, so 1 means the outermost struct.
    // Leftovers in a nested struct may still be read by members of an enclosing one.
    if (ov->depth > 1) {
        return;
    }
    GHashTableIter iter;
    GQueue *any;
    g_hash_table_iter_init(&iter, ov->unprocessed_opts);
    // One leftover is enough to fail. Which name is reported depends on the hash table's iteration
    // order.
    if (g_hash_table_iter_next(&iter, nullptr, (void **)&any)) {
        // A queue in the table is never empty: opts_visitor_insert creates it together with its
        // first entry, and opts_next_list removes the name as soon as the last entry is popped.
        const YvorOpt *first = (const YvorOpt *)g_queue_peek_head(any);
        error_setg(errp, "Invalid parameter '%s'", first->name);
    }
}

static void free_fake_id_opt(OptsVisitor *ov)
{
    if (ov->fake_id_opt) {
        g_free(ov->fake_id_opt->name);
        g_free(ov->fake_id_opt->str);
        g_free(ov->fake_id_opt);
        ov->fake_id_opt = nullptr;
    }
}

static void opts_end_struct(Visitor *v, void **obj)
{
    (void)obj;
    OptsVisitor *ov = to_ov(v);

    yvor_assert(ov->depth > 0);
    if (--ov->depth > 0) {
        return;
    }
    /* The set's own options stay untouched. */
    g_hash_table_destroy(ov->unprocessed_opts);
    ov->unprocessed_opts = nullptr;
    // Freed after the table, whose "id" entry points to this record and may use its name as the
    // key.
    free_fake_id_opt(ov);
}

// Needs an open outermost struct, since the table exists only between its start and end. An absent
// name sets the error and yields null.
static GQueue *lookup_distinct(const OptsVisitor *ov, const char *name, Error **errp)
{
    yvor_assert(ov->unprocessed_opts);
    GQueue *queue = (GQueue *)g_hash_table_lookup(ov->unprocessed_opts, name);
    if (!queue) {
        error_setg(errp, "Parameter '%s' is missing", name);
    }
    return queue;
}

static void opts_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                            Error **errp)
{
    OptsVisitor *ov = to_ov(v);

    /* No list inside a list. */
    yvor_assert(ov->list_mode == LM_NONE);
    yvor_assert(list);
    ov->repeated_opts = lookup_distinct(ov, name, errp);
    // On a missing name list_mode stays LM_NONE, so opts_end_list must not be called after this
    // failure; its assertion would fire.
    if (!ov->repeated_opts) {
        *list = nullptr;
        return;
    }
    ov->list_mode = LM_IN_PROGRESS;
    *list = (GenericList *)g_malloc0(size);
}

// Moves to the next element before it is read. With occurrences "1-3" and "8", the first read
// gives 1 and opens the interval, two calls step to 2 and 3, the next pops "1-3" and leaves "8" at
// the head, and the last pops "8" and returns null.
static GenericList *opts_next_list(Visitor *v, GenericList *tail, size_t size)
{
    OptsVisitor *ov = to_ov(v);

    switch (ov->list_mode) {
    case LM_SIGNED_INTERVAL:
    case LM_UNSIGNED_INTERVAL:
        if (ov->list_mode == LM_SIGNED_INTERVAL) {
            // Testing before the increment keeps a limit of INT64_MAX from overflowing.
            if (ov->range_next.s < ov->range_limit.s) {
                ++ov->range_next.s;
                break;
            }
        } else if (ov->range_next.u < ov->range_limit.u) {
            ++ov->range_next.u;
            break;
        }
        ov->list_mode = LM_IN_PROGRESS;
        [[fallthrough]];
    case LM_IN_PROGRESS: {
        // The popped record is still valid, as the queue does not own it, so its name can serve as
        // the key for the removal below.
        YvorOpt *opt = (YvorOpt *)g_queue_pop_head(ov->repeated_opts);
        if (g_queue_is_empty(ov->repeated_opts)) {
            /* Every occurrence consumed: the name goes, with its queue. */
            g_hash_table_remove(ov->unprocessed_opts, opt->name);
            // The removal has just freed this queue through destroy_queue. list_mode stays
            // LM_IN_PROGRESS, which opts_end_list accepts.
            ov->repeated_opts = nullptr;
            return nullptr;
        }
        break;
    }
    default:
        yvor_assert_not_reached();
    }

    tail->next = (GenericList *)g_malloc0(size);
    return tail->next;
}

// A walk may stop early, even inside an interval. Occurrences not yet popped then stay in the
// table and opts_check_struct reports the name, so a caller must call opts_next_list until it
// returns null to consume a list fully.
static void opts_end_list(Visitor *v, void **obj)
{
    (void)obj;
    OptsVisitor *ov = to_ov(v);

    yvor_assert(ov->list_mode == LM_IN_PROGRESS || ov->list_mode == LM_SIGNED_INTERVAL ||
                ov->list_mode == LM_UNSIGNED_INTERVAL);
    ov->repeated_opts = nullptr;
    ov->list_mode = LM_NONE;
}

/* The occurrence a scalar member reads: the last one outside a list, the
 * current element inside. */
static const YvorOpt *lookup_scalar(const OptsVisitor *ov, const char *name, Error **errp)
{
    if (ov->list_mode == LM_NONE) {
        GQueue *queue = lookup_distinct(ov, name, errp);
        return queue ? (const YvorOpt *)g_queue_peek_tail(queue) : nullptr;
    }
    // The integer readers answer from their own kind of open interval before coming here. Any
    // other read during an interval, such as a bool or an unsigned read of a signed one, trips
    // this assertion.
    yvor_assert(ov->list_mode == LM_IN_PROGRESS);
    return (const YvorOpt *)g_queue_peek_head(ov->repeated_opts);
}

/* Outside a list a read consumes every occurrence of the name. */
static void processed(OptsVisitor *ov, const char *name)
{
    if (ov->list_mode == LM_NONE) {
        g_hash_table_remove(ov->unprocessed_opts, name);
        return;
    }
    // Inside a list nothing is removed here; opts_next_list pops the occurrence when the walk
    // moves on.
    yvor_assert(ov->list_mode == LM_IN_PROGRESS);
}

// An option given without a value reads as empty text. opts_type_bool looks at str itself, because
// there a missing value means true.
static const char *opt_text(const YvorOpt *opt)
{
    return opt->str ? opt->str : "";
}

// The caller gets its own copy, or null when the name is missing.
static void opts_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);
    const YvorOpt *opt = lookup_scalar(ov, name, errp);

    if (!opt) {
        *obj = nullptr;
        return;
    }
    *obj = g_strdup(opt_text(opt));
    processed(ov, name);
}

static void opts_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);
    const YvorOpt *opt = lookup_scalar(ov, name, errp);

    if (!opt) {
        return;
    }
    // The words are matched case-sensitively, so "ON" is refused. A bare name counts as true.
    if (opt->str) {
        if (strcmp(opt->str, "on") == 0 || strcmp(opt->str, "yes") == 0 ||
            strcmp(opt->str, "y") == 0) {
            *obj = true;
        } else if (strcmp(opt->str, "off") == 0 || strcmp(opt->str, "no") == 0 ||
                   strcmp(opt->str, "n") == 0) {
            *obj = false;
        } else {
            error_setg(errp, "Parameter '%s' expects %s", opt->name, "on|yes|y|off|no|n");
            // A refused value leaves *obj untouched and the name unconsumed.
            return;
        }
    } else {
        *obj = true;
    }
    processed(ov, name);
}

// Reads one integer, or opens an interval when a list element is a-b. For "5-7" this call returns
// 5 and records 5 and 7; after each opts_next_list the early return above the lookup hands out 6,
// then 7.
static void opts_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);

    if (ov->list_mode == LM_SIGNED_INTERVAL) {
        *obj = ov->range_next.s;
        return;
    }

    const YvorOpt *opt = lookup_scalar(ov, name, errp);
    if (!opt) {
        return;
    }
    const char *str = opt_text(opt);
    const char *endptr;
    int64_t val;

    if (yvor_strtoi64(str, &endptr, 0, &val) == 0) {
        if (*endptr == '\0') {
            *obj = val;
            processed(ov, name);
            return;
        }
        // A range is accepted only as a list element; for a scalar "5-7" falls through to the
        // error.
        if (*endptr == '-' && ov->list_mode == LM_IN_PROGRESS) {
            const char *end2;
            int64_t val2;
            // The sum val + 65536 is formed only if it fits in int64_t. When val is too close to
            // INT64_MAX for that, no val2 can be far enough away to break the limit. So 0-65535
            // passes with 65536 values, 0-65536 is refused, and 7-5 fails the order test.
            if (yvor_strtoi64(endptr + 1, &end2, 0, &val2) == 0 && *end2 == '\0' &&
                val <= val2 &&
                (val > INT64_MAX - (int64_t)OPTS_VISITOR_RANGE_MAX ||
                 val2 < val + (int64_t)OPTS_VISITOR_RANGE_MAX)) {
                ov->range_next.s = val;
                ov->range_limit.s = val2;
                // The occurrence stays at the head of the queue until opts_next_list has passed
                // range_limit.
                ov->list_mode = LM_SIGNED_INTERVAL;
                /* as if entering on the top */
                *obj = val;
                return;
            }
        }
    }
    // Reached by bad numbers, trailing text, and reversed or too wide ranges alike; *obj is not
    // written.
    error_setg(errp, "Parameter '%s' expects %s", opt->name,
               ov->list_mode == LM_NONE ? "an int64 value" : "an int64 value or range");
}

static void opts_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);

    if (ov->list_mode == LM_UNSIGNED_INTERVAL) {
        *obj = ov->range_next.u;
        return;
    }

    const YvorOpt *opt = lookup_scalar(ov, name, errp);
    if (!opt) {
        return;
    }
    const char *str = opt_text(opt);
    const char *endptr;
    uint64_t val;

    /* parse_uint refuses a minus sign: -1 is not 2^64 - 1. */
    if (parse_uint(str, &val, &endptr, 0) == 0) {
        if (*endptr == '\0') {
            *obj = val;
            processed(ov, name);
            return;
        }
        if (*endptr == '-' && ov->list_mode == LM_IN_PROGRESS) {
            uint64_t val2;
            // val <= val2 is tested first so that the subtraction cannot wrap. A difference of
            // 65535 is the largest allowed, which makes 65536 values.
            if (parse_uint_full(endptr + 1, &val2, 0) == 0 && val <= val2 &&
                val2 - val < OPTS_VISITOR_RANGE_MAX) {
                ov->range_next.u = val;
                ov->range_limit.u = val2;
                ov->list_mode = LM_UNSIGNED_INTERVAL;
                *obj = val;
                return;
            }
        }
    }
    error_setg(errp, "Parameter '%s' expects %s", opt->name,
               ov->list_mode == LM_NONE ? "a uint64 value" : "a uint64 value or range");
}

// Sizes have no interval form, so in a list each occurrence supplies exactly one value.
static void opts_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);
    const YvorOpt *opt = lookup_scalar(ov, name, errp);

    if (!opt) {
        return;
    }
    uint64_t val;
    if (yvor_strtosz(opt_text(opt), nullptr, &val) < 0) {
        error_setg(errp, "Parameter '%s' expects %s", opt->name, "a size value");
        return;
    }
    *obj = val;
    processed(ov, name);
}

// Looks without consuming. A name already read has left the table and is reported as absent.
static void opts_optional(Visitor *v, const char *name, bool *present)
{
    OptsVisitor *ov = to_ov(v);

    /* Members of list elements are not optional. */
    yvor_assert(ov->list_mode == LM_NONE);
    yvor_assert(ov->unprocessed_opts);
    *present = g_hash_table_contains(ov->unprocessed_opts, name);
}

static void opts_free(Visitor *v)
{
    OptsVisitor *ov = to_ov(v);

    // Covers a visitor freed while a struct is still open; after the outermost opts_end_struct
    // both the table and the fake id are already null.
    if (ov->unprocessed_opts) {
        g_hash_table_destroy(ov->unprocessed_opts);
    }
    free_fake_id_opt(ov);
    g_free(ov);
}

// The option set is borrowed, so it must outlive the visitor. Zeroed memory gives the starting
// state: depth 0, no table and LM_NONE.
Visitor *opts_visitor_new(const YvorOpts *opts)
{
    yvor_assert(opts);
    OptsVisitor *ov = g_new0(OptsVisitor, 1);

    ov->visitor.type = VISITOR_INPUT;
    ov->visitor.start_struct = opts_start_struct;
    ov->visitor.check_struct = opts_check_struct;
    ov->visitor.end_struct = opts_end_struct;
    ov->visitor.start_list = opts_start_list;
    ov->visitor.next_list = opts_next_list;
    /* check_list: the walk itself consumes every occurrence. */
    ov->visitor.end_list = opts_end_list;
    ov->visitor.type_int64 = opts_type_int64;
    ov->visitor.type_uint64 = opts_type_uint64;
    ov->visitor.type_size = opts_type_size;
    ov->visitor.type_bool = opts_type_bool;
    ov->visitor.type_str = opts_type_str;
    ov->visitor.optional = opts_optional;
    ov->visitor.free = opts_free;

    ov->opts_root = opts;
    return &ov->visitor;
}
