/*
 * Reading values from JSON text, and writing them.
 */
#include "yvor/osdep.h"
#include "yapi/ymp/yjson.h"
#include "yapi/ymp/json-parser.h"
#include "yapi/ymp/ydict.h"

#include <cmath>

typedef struct JSONParsingState {
    JSONMessageParser parser;
    va_list *ap;
    YObject *result;
    Error *err;
    bool done; /* the first message has been handled */
} JSONParsingState;

static void json_error_trailing(Error **errp)
{
    error_setg(errp, "JSON parse error, expected end of input");
}

/*
 * Only the first message may give the result. Text after a complete value
 * makes the whole input invalid, rather than one value silently replacing
 * another or coming back together with an error. Later messages are still
 * parsed so that their own errors are reported; the first error stays.
 */
static void parse_json(JSONMessageParser *parser, GQueue *tokens)
{
    JSONParsingState *s = container_of(parser, JSONParsingState, parser);
    Error *err = nullptr;

    YObject *obj = json_parser_parse_err(tokens, s->ap, &err);
    if (!s->done) {
        s->done = true;
        s->result = obj;
    } else {
        yobject_decref(obj);
        if (s->result) {
            yobject_decref(s->result);
            s->result = nullptr;
            if (!err && !s->err) {
                json_error_trailing(&err);
            }
        }
    }
    error_propagate(&s->err, err);
}

YObject *yobject_from_jsonv(const char *string, va_list *ap, Error **errp)
{
    JSONParsingState state = {};

    state.ap = ap;
    json_message_parser_init(&state.parser, parse_json);
    json_message_parser_feed(&state.parser, string, strlen(string));
    json_message_parser_flush(&state.parser);
    if (state.result && json_message_parser_pending(&state.parser)) {
        /* A value that never closes after a complete one. */
        yobject_decref(state.result);
        state.result = nullptr;
        json_error_trailing(&state.err);
    }
    json_message_parser_destroy(&state.parser);

    yvor_assert(!state.result || !state.err);
    error_propagate(errp, state.err);
    return state.result;
}

YObject *yobject_from_json(const char *string, Error **errp)
{
    return yobject_from_jsonv(string, nullptr, errp);
}

YObject *yobject_from_jsonf(const char *string, ...)
{
    va_list ap;
    va_start(ap, string);
    YObject *obj = yobject_from_jsonv(string, &ap, &error_abort);
    va_end(ap);
    yvor_assert(obj);
    return obj;
}

/* Writing. */

/*
 * One code point of (modified) UTF-8 from at most n bytes; *end is set after
 * what was consumed. -1 for an invalid, overlong, surrogate or out-of-range
 * sequence; C0 80 gives 0. Unlike the general-purpose decoder, noncharacters
 * (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF) are accepted: they are valid scalar
 * values that JSON can carry, and replacing them would change the text.
 */
static int json_utf8_codepoint(const char *s, size_t n, const char **end)
{
    static const unsigned min_cp[5] = {0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    const unsigned char *p = (const unsigned char *)s;
    int cp = -1;

    if (n == 0 || *p == 0) {
        goto out;
    }
    {
        unsigned char byte = *p++;
        if (byte < 0x80) {
            cp = byte;
            goto out;
        }
        if (byte >= 0xFE || (byte & 0xC0) == 0x80) {
            goto out;
        }
        int clen = 1;
        while (byte & (0x80 >> clen)) {
            clen++;
        }
        unsigned value = byte & (0x7Fu >> clen);
        for (int i = 1; i < clen; i++) {
            if ((size_t)i >= n || (*p & 0xC0) != 0x80) {
                goto out;
            }
            value = (value << 6) | (*p & 0x3F);
            p++;
        }
        if (clen == 2 && value == 0) {
            cp = 0;
        } else if (value > 0x10FFFF || value < min_cp[clen - 2] ||
                   (value >= 0xD800 && value <= 0xDFFF)) {
            cp = -1;
        } else {
            cp = (int)value;
        }
    }
out:
    *end = (const char *)p;
    return cp;
}

static void to_json_str(YString *str, const char *ptr)
{
    const char *end = ptr + strlen(ptr);
    char buf[16];

    ystring_append(str, "\"");
    while (*ptr) {
        const char *next;
        int cp = json_utf8_codepoint(ptr, MIN((size_t)6, (size_t)(end - ptr)), &next);
        ptr = next;
        switch (cp) {
        case '"':
            ystring_append(str, "\\\"");
            break;
        case '\\':
            ystring_append(str, "\\\\");
            break;
        case '\b':
            ystring_append(str, "\\b");
            break;
        case '\f':
            ystring_append(str, "\\f");
            break;
        case '\n':
            ystring_append(str, "\\n");
            break;
        case '\r':
            ystring_append(str, "\\r");
            break;
        case '\t':
            ystring_append(str, "\\t");
            break;
        default:
            if (cp < 0) {
                cp = 0xFFFD;
            }
            if (cp > 0xFFFF) {
                snprintf(buf, sizeof(buf), "\\u%04X\\u%04X", 0xD800 + ((cp - 0x10000) >> 10),
                         0xDC00 + (cp & 0x3FF));
                ystring_append(str, buf);
            } else if (cp < 0x20 || cp >= 0x7F) {
                snprintf(buf, sizeof(buf), "\\u%04X", cp);
                ystring_append(str, buf);
            } else {
                ystring_append_chr(str, cp);
            }
            break;
        }
    }
    ystring_append(str, "\"");
}

/*
 * Numbers are written as ynum_to_string() gives them, except that JSON has
 * no text for the non-finite doubles: an infinity (as strtod gives for
 * 1e400) is written as an out-of-range literal that reads back as the same
 * infinity, and NaN as null.
 */
static void to_json_num(YString *str, const YNum *n)
{
    if (n->kind == YNUM_DOUBLE && !std::isfinite(n->u.dbl)) {
        if (std::isnan(n->u.dbl)) {
            ystring_append(str, "null");
        } else {
            ystring_append(str, n->u.dbl > 0 ? "1e999" : "-1e999");
        }
        return;
    }
    char *text = ynum_to_string(n);
    ystring_append(str, text);
    g_free(text);
}

typedef struct ToJsonIterState {
    int indent;
    int pretty;
    int count;
    YString *str;
} ToJsonIterState;

static void to_json(const YObject *obj, YString *str, int pretty, int indent);

static void to_json_indent(YString *str, int indent)
{
    ystring_append_chr(str, '\n');
    for (int i = 0; i < indent; i++) {
        ystring_append(str, "    ");
    }
}

static void to_json_member_start(ToJsonIterState *s)
{
    if (s->count) {
        ystring_append(s->str, s->pretty ? "," : ", ");
    }
    if (s->pretty) {
        to_json_indent(s->str, s->indent);
    }
}

static void to_json_dict_iter(const char *key, YObject *obj, void *opaque)
{
    ToJsonIterState *s = static_cast<ToJsonIterState *>(opaque);
    to_json_member_start(s);
    to_json_str(s->str, key);
    ystring_append(s->str, ": ");
    to_json(obj, s->str, s->pretty, s->indent);
    s->count++;
}

static void to_json_list_iter(YObject *obj, void *opaque)
{
    ToJsonIterState *s = static_cast<ToJsonIterState *>(opaque);
    to_json_member_start(s);
    to_json(obj, s->str, s->pretty, s->indent);
    s->count++;
}

static void to_json(const YObject *obj, YString *str, int pretty, int indent)
{
    switch (yobject_type(obj)) {
    case YTYPE_YNULL:
        ystring_append(str, "null");
        break;
    case YTYPE_YNUM:
        to_json_num(str, yobject_to<YNum>(obj));
        break;
    case YTYPE_YSTRING:
        to_json_str(str, ystring_get_str(yobject_to<YString>(obj)));
        break;
    case YTYPE_YDICT: {
        ToJsonIterState s = {indent + 1, pretty, 0, str};
        ystring_append(str, "{");
        ydict_iter(yobject_to<YDict>(obj), to_json_dict_iter, &s);
        if (pretty) {
            to_json_indent(str, indent);
        }
        ystring_append(str, "}");
        break;
    }
    case YTYPE_YLIST: {
        ToJsonIterState s = {indent + 1, pretty, 0, str};
        ystring_append(str, "[");
        ylist_iter(yobject_to<YList>(obj), to_json_list_iter, &s);
        if (pretty) {
            to_json_indent(str, indent);
        }
        ystring_append(str, "]");
        break;
    }
    case YTYPE_YBOOL:
        ystring_append(str, ybool_get_bool(yobject_to<YBool>(obj)) ? "true" : "false");
        break;
    default:
        yvor_assert_not_reached();
    }
}

YString *yobject_to_json(const YObject *obj)
{
    YString *str = ystring_new();
    to_json(obj, str, 0, 0);
    return str;
}

YString *yobject_to_json_pretty(const YObject *obj)
{
    YString *str = ystring_new();
    to_json(obj, str, 1, 0);
    return str;
}
