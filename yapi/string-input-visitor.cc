/*
 * The string input visitor. The integer list is parsed once, on the first
 * integer or list visit, into a sorted list of merged ranges of unsigned
 * 64-bit patterns; a cursor then walks it value by value.
 */
#include "yvor/osdep.h"
#include "yapi/string-input-visitor.h"

#include <cmath>

#include "yapi/visitor-impl.h"
#include "yvor/cutils.h"
#include "yvor/option.h"
#include "yvor/range.h"

/* The most values one range item may stand for. */
static constexpr int64_t RANGE_MAX_VALUES = 65536;

namespace {

typedef struct StringInputVisitor {
    Visitor visitor;
    GList *ranges;      /* of Range: the parsed integers; owned */
    bool parsed;        /* ranges is valid (null: no integers) */
    bool has_unsigned;  /* a number above INT64_MAX was read */
    bool walking;       /* the cursor has been placed */
    GList *cur_range;   /* element of ranges holding cur; null at the end */
    uint64_t cur;       /* the next value to hand out, as a 64-bit pattern */
    const char *string; /* borrowed */
    void *list;         /* the caller's list slot while a list is visited */
} StringInputVisitor;

} // namespace

static StringInputVisitor *to_siv(Visitor *v)
{
    return container_of(v, StringInputVisitor, visitor);
}

static const char *member_name(const char *name)
{
    return name ? name : "null";
}

static void free_ranges(StringInputVisitor *siv)
{
    g_list_free_full(siv->ranges, g_free);
    siv->ranges = nullptr;
}

static void add_range(StringInputVisitor *siv, uint64_t lob, uint64_t upb)
{
    Range *r = g_new0(Range, 1);
    range_set_bounds(r, lob, upb);
    siv->ranges = range_list_insert(siv->ranges, r);
}

/*
 * One number at *p. Numbers above INT64_MAX are read as unsigned (and
 * flagged); the rest as signed. *is_big tells which. 0, or -1.
 */
static int read_number(const char **p, uint64_t *val, bool *is_big)
{
    const char *end;
    int64_t s;
    int ret = yvor_strtoi64(*p, &end, 0, &s);
    if (ret == 0) {
        *val = (uint64_t)s;
        *is_big = false;
        *p = end;
        return 0;
    }
    if (ret == -ERANGE && s == INT64_MAX) {
        uint64_t u;
        if (yvor_strtou64(*p, &end, 0, &u) == 0) {
            *val = u;
            *is_big = true;
            *p = end;
            return 0;
        }
    }
    return -1;
}

static int parse_items(StringInputVisitor *siv)
{
    const char *p = siv->string;

    while (*p) {
        uint64_t first, second;
        bool first_big, second_big;

        if (read_number(&p, &first, &first_big) < 0) {
            return -1;
        }
        siv->has_unsigned |= first_big;
        if (*p == '\0' || *p == ',') {
            add_range(siv, first, first);
        } else if (*p == '-') {
            p++;
            if (read_number(&p, &second, &second_big) < 0) {
                return -1;
            }
            if (*p != '\0' && *p != ',') {
                return -1;
            }
            siv->has_unsigned |= second_big;
            if (first_big || second_big) {
                /* Beyond the signed numbers: compare as unsigned. */
                if (second < first || second - first >= (uint64_t)RANGE_MAX_VALUES) {
                    return -1;
                }
                add_range(siv, first, second);
            } else {
                int64_t a = (int64_t)first, b = (int64_t)second;
                if (b < a) {
                    return -1;
                }
                if (a <= INT64_MAX - RANGE_MAX_VALUES && b >= a + RANGE_MAX_VALUES) {
                    return -1;
                }
                if (a < 0 && b >= 0) {
                    /* From negative to non-negative: two unsigned ranges. */
                    add_range(siv, first, UINT64_MAX);
                    add_range(siv, 0, second);
                } else {
                    add_range(siv, first, second);
                }
            }
        } else {
            return -1;
        }
        if (*p == ',') {
            p++;
            /* "1," and "1,,2" have an item without digits: an error. */
            if (*p == '\0') {
                return -1;
            }
        }
    }
    return 0;
}

static int parse_str(StringInputVisitor *siv, const char *name, Error **errp)
{
    if (siv->parsed) {
        return 0;
    }
    if (parse_items(siv) < 0) {
        free_ranges(siv);
        siv->has_unsigned = false;
        error_setg(errp, "Parameter '%s' expects %s", member_name(name),
                   "an int64 value or range");
        return -1;
    }
    siv->parsed = true;
    return 0;
}

static void start_walk(StringInputVisitor *siv)
{
    siv->walking = true;
    siv->cur_range = siv->ranges;
    if (siv->cur_range) {
        siv->cur = ((Range *)siv->cur_range->data)->lob;
    }
}

static void start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                       Error **errp)
{
    StringInputVisitor *siv = to_siv(v);

    yvor_assert(list);
    siv->list = list;
    if (parse_str(siv, name, errp) < 0) {
        *list = nullptr;
        return;
    }
    start_walk(siv);
    *list = siv->cur_range ? (GenericList *)g_malloc0(size) : nullptr;
}

static GenericList *next_list(Visitor *v, GenericList *tail, size_t size)
{
    StringInputVisitor *siv = to_siv(v);

    if (!siv->cur_range) {
        return nullptr;
    }
    tail->next = (GenericList *)g_malloc0(size);
    return tail->next;
}

static void check_list(Visitor *v, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);

    bool remain = siv->walking ? siv->cur_range != nullptr : siv->ranges != nullptr;
    if (remain) {
        error_setg(errp, "Range contains too many values");
    }
}

static void end_list(Visitor *v, void **obj)
{
    StringInputVisitor *siv = to_siv(v);

    yvor_assert(siv->list == obj);
    siv->list = nullptr;
}

/*
 * The next integer as a 64-bit pattern. Outside a list the text must stand
 * for exactly one value: taking the first of "5-7" or "5,9" would set a
 * value the text does not say.
 */
static bool next_integer(StringInputVisitor *siv, const char *name, bool is_unsigned,
                         uint64_t *val, Error **errp)
{
    if (parse_str(siv, name, errp) < 0) {
        return false;
    }
    if (!siv->ranges || (!is_unsigned && siv->has_unsigned)) {
        error_setg(errp, "Parameter '%s' expects %s", member_name(name),
                   "an int64 value or range");
        return false;
    }
    if (!siv->list) {
        const Range *only = (const Range *)siv->ranges->data;
        if (siv->ranges->next || only->lob != only->upb || siv->walking) {
            error_setg(errp, "Parameter '%s' expects %s", member_name(name),
                       is_unsigned ? "a uint64 value" : "an int64 value");
            return false;
        }
    }
    if (!siv->walking) {
        start_walk(siv);
    }
    if (!siv->cur_range) {
        /* More element visits than the list handed out cells for. */
        error_setg(errp, "Parameter '%s' expects %s", member_name(name),
                   "an int64 value or range");
        return false;
    }

    const Range *r = (const Range *)siv->cur_range->data;
    *val = siv->cur;
    if (siv->cur == r->upb) {
        siv->cur_range = siv->cur_range->next;
        if (siv->cur_range) {
            siv->cur = ((Range *)siv->cur_range->data)->lob;
        }
    } else {
        siv->cur++;
    }
    return true;
}

static void type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    uint64_t val;
    if (next_integer(to_siv(v), name, false, &val, errp)) {
        *obj = (int64_t)val;
    }
}

static void type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    uint64_t val;
    if (next_integer(to_siv(v), name, true, &val, errp)) {
        *obj = val;
    }
}

static void type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    Error *err = nullptr;
    uint64_t val = 0;

    parse_option_size(member_name(name), siv->string, &val, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    *obj = val;
}

static void type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    const char *s = siv->string;

    if (!g_ascii_strcasecmp(s, "on") || !g_ascii_strcasecmp(s, "yes") ||
        !g_ascii_strcasecmp(s, "true")) {
        *obj = true;
        return;
    }
    if (!g_ascii_strcasecmp(s, "off") || !g_ascii_strcasecmp(s, "no") ||
        !g_ascii_strcasecmp(s, "false")) {
        *obj = false;
        return;
    }
    error_setg(errp, "Invalid parameter type for '%s', expected: %s", member_name(name),
               "boolean");
}

static void type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    (void)name;
    (void)errp;
    *obj = g_strdup(to_siv(v)->string);
}

static void type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    char *end;

    /* The C locale's syntax, whatever the host has set. */
    errno = 0;
    double val = strtod_l(siv->string, &end, yvor_c_locale());
    if (errno || end == siv->string || *end) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s",
                   member_name(name), "number");
        return;
    }
    *obj = val;
}

static void type_null(Visitor *v, const char *name, YNull **obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);

    *obj = nullptr;
    if (siv->string[0]) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s",
                   member_name(name), "null");
        return;
    }
    *obj = ynull();
}

static void string_input_free(Visitor *v)
{
    StringInputVisitor *siv = to_siv(v);

    free_ranges(siv);
    g_free(siv);
}

Visitor *string_input_visitor_new(const char *str)
{
    yvor_assert(str);
    StringInputVisitor *v = g_new0(StringInputVisitor, 1);

    v->visitor.type = VISITOR_INPUT;
    v->visitor.type_int64 = type_int64;
    v->visitor.type_uint64 = type_uint64;
    v->visitor.type_size = type_size;
    v->visitor.type_bool = type_bool;
    v->visitor.type_str = type_str;
    v->visitor.type_number = type_number;
    v->visitor.type_null = type_null;
    v->visitor.start_list = start_list;
    v->visitor.next_list = next_list;
    v->visitor.check_list = check_list;
    v->visitor.end_list = end_list;
    v->visitor.free = string_input_free;

    v->string = str;
    return &v->visitor;
}
