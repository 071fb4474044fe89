/*
 * The string output visitor. Integers of a list are collected as runs of
 * consecutive values and merged into a sorted range list; the text of all
 * ranges is written when the last element (or a lone integer) is visited.
 */
#include "yvor/osdep.h"
#include "yapi/string-output-visitor.h"

#include "yapi/visitor-impl.h"
#include "yvor/cutils.h"
#include "yvor/range.h"

namespace {

enum ListMode {
    LM_NONE = 0,        /* no list, or a list of one element */
    LM_STARTED = 1,     /* a list of two or more elements, none seen yet */
    LM_IN_PROGRESS = 2, /* collecting a run */
    LM_SIGNED_INTERVAL = 3,   /* not used by this visitor */
    LM_UNSIGNED_INTERVAL = 4, /* not used by this visitor */
    LM_END = 5,         /* the next element is the last */
};

typedef union IntPattern {
    int64_t s;
    uint64_t u;
} IntPattern;

typedef struct StringOutputVisitor {
    Visitor visitor;
    bool human;
    GString *string;      /* the text so far; owned until complete */
    char **result;
    ListMode list_mode;
    IntPattern range_start; /* the run being collected */
    IntPattern range_end;
    GList *ranges;        /* of Range: integers already collected; owned */
    void *list;           /* the caller's list slot */
    bool is_unsigned;     /* the integers are unsigned: written as such */
} StringOutputVisitor;

} // namespace

static StringOutputVisitor *to_sov(Visitor *v)
{
    return container_of(v, StringOutputVisitor, visitor);
}

static void string_output_set(StringOutputVisitor *sov, const char *text)
{
    g_string_assign(sov->string, text);
}

static void string_output_set_take(StringOutputVisitor *sov, char *text)
{
    string_output_set(sov, text);
    g_free(text);
}

static void insert_range(StringOutputVisitor *sov, uint64_t lob, uint64_t upb)
{
    Range *r = g_new0(Range, 1);
    range_set_bounds(r, lob, upb);
    sov->ranges = range_list_insert(sov->ranges, r);
}

/* Merges the run start..end (consecutive values of the list's kind). */
static void merge_run(StringOutputVisitor *sov, IntPattern start, IntPattern end)
{
    if (start.u <= end.u) {
        insert_range(sov, start.u, end.u);
    } else {
        /* A signed run from negative to non-negative: two unsigned ranges. */
        insert_range(sov, start.u, UINT64_MAX);
        insert_range(sov, 0, end.u);
    }
}

/* Whether value continues the run that ends at end. */
static bool extends_run(const StringOutputVisitor *sov, IntPattern end, IntPattern value)
{
    if (sov->is_unsigned) {
        return end.u != UINT64_MAX && value.u == end.u + 1;
    }
    return end.s != INT64_MAX && value.s == end.s + 1;
}

static void append_one(StringOutputVisitor *sov, GString *out, uint64_t lob,
                       uint64_t upb, bool hex)
{
    if (hex) {
        g_string_append_printf(out, "0x%" PRIx64, lob);
        if (lob != upb) {
            g_string_append_printf(out, "-0x%" PRIx64, upb);
        }
    } else if (sov->is_unsigned) {
        g_string_append_printf(out, "%" PRIu64, lob);
        if (lob != upb) {
            g_string_append_printf(out, "-%" PRIu64, upb);
        }
    } else {
        g_string_append_printf(out, "%" PRId64, (int64_t)lob);
        if (lob != upb) {
            g_string_append_printf(out, "-%" PRId64, (int64_t)upb);
        }
    }
}

static void append_ranges(StringOutputVisitor *sov, GString *out, bool hex)
{
    for (GList *l = sov->ranges; l; l = l->next) {
        const Range *r = (const Range *)l->data;
        if (!hex && !sov->is_unsigned && (int64_t)r->lob > (int64_t)r->upb) {
            /*
             * Merged across the sign boundary (INT64_MAX touches INT64_MIN
             * as patterns): written as two ranges, each in signed order.
             */
            append_one(sov, out, r->lob, (uint64_t)INT64_MAX, false);
            g_string_append_c(out, ',');
            append_one(sov, out, (uint64_t)INT64_MIN, r->upb, false);
        } else {
            append_one(sov, out, r->lob, r->upb, hex);
        }
        if (l->next) {
            g_string_append_c(out, ',');
        }
    }
}

static void format_string(StringOutputVisitor *sov)
{
    append_ranges(sov, sov->string, false);
    if (sov->human) {
        g_string_append(sov->string, " (");
        append_ranges(sov, sov->string, true);
        g_string_append_c(sov->string, ')');
    }
}

static void print_integer(StringOutputVisitor *sov, IntPattern value)
{
    switch (sov->list_mode) {
    case LM_NONE:
        insert_range(sov, value.u, value.u);
        format_string(sov);
        break;

    case LM_STARTED:
        sov->range_start = value;
        sov->range_end = value;
        sov->list_mode = LM_IN_PROGRESS;
        break;

    case LM_IN_PROGRESS:
        if (extends_run(sov, sov->range_end, value)) {
            sov->range_end = value;
        } else {
            merge_run(sov, sov->range_start, sov->range_end);
            sov->range_start = value;
            sov->range_end = value;
        }
        break;

    case LM_END:
        if (extends_run(sov, sov->range_end, value)) {
            sov->range_end = value;
            merge_run(sov, sov->range_start, sov->range_end);
        } else {
            merge_run(sov, sov->range_start, sov->range_end);
            insert_range(sov, value.u, value.u);
        }
        format_string(sov);
        break;

    default:
        yvor_assert_not_reached();
    }
}

static void type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    (void)name;
    (void)errp;
    StringOutputVisitor *sov = to_sov(v);
    IntPattern value;
    value.s = *obj;
    print_integer(sov, value);
}

static void type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    (void)name;
    (void)errp;
    /* Written as an unsigned number: 2^64 - 1 is 18446744073709551615. */
    StringOutputVisitor *sov = to_sov(v);
    sov->is_unsigned = true;
    IntPattern value;
    value.u = *obj;
    print_integer(sov, value);
}

static void type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    (void)name;
    (void)errp;
    StringOutputVisitor *sov = to_sov(v);

    if (!sov->human) {
        string_output_set_take(sov, g_strdup_printf("%" PRIu64, *obj));
        return;
    }
    char *readable = size_to_str(*obj);
    string_output_set_take(sov, g_strdup_printf("%" PRIu64 " (%s)", *obj, readable));
    g_free(readable);
}

static void type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    (void)name;
    (void)errp;
    string_output_set(to_sov(v), *obj ? "true" : "false");
}

static void type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    (void)name;
    (void)errp;
    StringOutputVisitor *sov = to_sov(v);

    if (sov->human) {
        string_output_set_take(sov, *obj ? g_strdup_printf("\"%s\"", *obj)
                                         : g_strdup("<null>"));
        return;
    }
    string_output_set(sov, *obj ? *obj : "");
}

static void type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    (void)name;
    (void)errp;
    char buf[G_ASCII_DTOSTR_BUF_SIZE + 320]; /* "%f" of DBL_MAX has 309 digits */
    /* The C locale's decimal point, whatever the host has set. */
    g_ascii_formatd(buf, sizeof(buf), "%f", *obj);
    string_output_set(to_sov(v), buf);
}

static void type_null(Visitor *v, const char *name, YNull **obj, Error **errp)
{
    (void)name;
    (void)obj;
    (void)errp;
    StringOutputVisitor *sov = to_sov(v);
    string_output_set(sov, sov->human ? "<null>" : "");
}

static void start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                       Error **errp)
{
    (void)name;
    (void)size;
    (void)errp;
    StringOutputVisitor *sov = to_sov(v);

    yvor_assert(sov->list_mode == LM_NONE);
    yvor_assert(list);
    sov->list = list;
    /* A one-element list is written like a scalar. */
    if (*list && (*list)->next) {
        sov->list_mode = LM_STARTED;
    }
}

static GenericList *next_list(Visitor *v, GenericList *tail, size_t size)
{
    (void)size;
    StringOutputVisitor *sov = to_sov(v);
    GenericList *ret = tail->next;

    if (ret && !ret->next) {
        sov->list_mode = LM_END;
    }
    return ret;
}

static void end_list(Visitor *v, void **obj)
{
    StringOutputVisitor *sov = to_sov(v);

    yvor_assert(sov->list == obj);
    yvor_assert(sov->list_mode == LM_NONE || sov->list_mode == LM_STARTED ||
                sov->list_mode == LM_IN_PROGRESS || sov->list_mode == LM_END);
    sov->list_mode = LM_NONE;
    sov->list = nullptr;
}

static void string_output_complete(Visitor *v, void *opaque)
{
    StringOutputVisitor *sov = to_sov(v);

    yvor_assert(opaque == sov->result);
    yvor_assert(sov->string);
    *sov->result = g_string_free(sov->string, FALSE);
    sov->string = nullptr;
}

static void string_output_free(Visitor *v)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->string) {
        g_string_free(sov->string, TRUE);
    }
    g_list_free_full(sov->ranges, g_free);
    g_free(sov);
}

Visitor *string_output_visitor_new(bool human, char **result)
{
    StringOutputVisitor *v = g_new0(StringOutputVisitor, 1);

    v->string = g_string_new(nullptr);
    v->human = human;
    v->result = result;
    *result = nullptr;

    v->visitor.type = VISITOR_OUTPUT;
    v->visitor.type_int64 = type_int64;
    v->visitor.type_uint64 = type_uint64;
    v->visitor.type_size = type_size;
    v->visitor.type_bool = type_bool;
    v->visitor.type_str = type_str;
    v->visitor.type_number = type_number;
    v->visitor.type_null = type_null;
    v->visitor.start_list = start_list;
    v->visitor.next_list = next_list;
    v->visitor.end_list = end_list;
    v->visitor.complete = string_output_complete;
    v->visitor.free = string_output_free;

    return &v->visitor;
}
