/*
 * The JSON parser: recursive descent over one message's tokens.
 *
 * Every failing level reports through parse_error(), which replaces the
 * message so far: the surviving message is that of the outermost level that
 * reported. The streamer bounds nesting, so the recursion is bounded too;
 * frames stay small because values may be parsed on a coroutine stack.
 */
#include "yvor/osdep.h"
#include "yapi/ymp/json-parser.h"
#include "yapi/ymp/ydict.h"
#include "yvor/cutils.h"

// Turns the token queue of one message into a YObject tree, or into null on failure.
// json_parser_parse_err wraps the queue in a context; parse_value then peeks at the next token and
// calls the parser for its kind, which pops that token itself and comes back to parse_value for
// nested values. The context owns the token popped last, the tokens still queued and the pending
// error, and parser_context_free releases them together. A finished value belongs to its
// container, or to the caller at top level.
typedef struct JSONParserContext {
    Error *err;
    JSONToken *current;
    GQueue *buf;
} JSONParserContext;

static YObject *parse_value(JSONParserContext *ctxt, va_list *ap);

// Formats into a fixed buffer, so text past 1023 bytes is cut. For {"a":[1 2]} parse_array reports
// "expected separator in list", then parse_pair replaces that with "Missing value in dict";
// parse_object adds nothing, so this is what the caller sees.
G_GNUC_PRINTF(2, 3)
static void parse_error(JSONParserContext *ctxt, const char *msg, ...)
{
    char message[1024];
    va_list ap;

    va_start(ap, msg);
    vsnprintf(message, sizeof(message), msg, ap);
    va_end(ap);
    error_free(ctxt->err);
    ctxt->err = nullptr;
    error_setg(&ctxt->err, "JSON parse error, %s", message);
}

// Frees the token popped before, so a returned token and its text stay valid only until the next
// pop. On an empty queue both the result and ctxt->current are null.
static JSONToken *parser_context_pop_token(JSONParserContext *ctxt)
{
    json_message_free_token(ctxt->current);
    ctxt->current = static_cast<JSONToken *>(g_queue_pop_head(ctxt->buf));
    return ctxt->current;
}

static JSONToken *parser_context_peek_token(JSONParserContext *ctxt)
{
    return static_cast<JSONToken *>(g_queue_peek_head(ctxt->buf));
}

// Takes ownership of tokens. The zeroed current lets the first pop free null, which g_free
// ignores.
static JSONParserContext *parser_context_new(GQueue *tokens)
{
    JSONParserContext *ctxt = g_new0(JSONParserContext, 1);
    ctxt->buf = tokens;
    return ctxt;
}

static void parser_context_free(JSONParserContext *ctxt)
{
    json_message_free_token(ctxt->current);
    json_message_free_tokens(ctxt->buf);
    error_free(ctxt->err);
    g_free(ctxt);
}

/* Four hexadecimal digits at p, or -1. */
static int parse_hex4(const char *p)
{
    int cp = 0;
    for (int i = 0; i < 4; i++) {
        // The terminating NUL is no hex digit either, so an escape cut short by the end of the
        // text stops here without reading past it.
        if (!g_ascii_isxdigit(p[i])) {
            return -1;
        }
        // Earlier digits move up four bits: "00e9" goes 0, 0, 14, 233.
        cp = (cp << 4) | g_ascii_xdigit_value(p[i]);
    }
    return cp;
}

/*
 * The text of a string token without its quotes and with escapes resolved.
 * A "\u" escape of a high surrogate followed by one of a low surrogate is
 * one character beyond the Basic Multilingual Plane and becomes its four
 * byte UTF-8 form; a surrogate half without its partner cannot be written
 * as UTF-8 and becomes U+FFFD. "\u0000" adds nothing (strings end at NUL).
 */
static YString *ystring_from_escaped_str(JSONParserContext *ctxt, const JSONToken *token)
{
    const char *ptr = token->str;
    // Whichever quote opens the token also closes it, so the other kind can stand inside
    // unescaped.
    char quote = *ptr++;
    YString *str = ystring_new();

    while (*ptr != quote) {
        yvor_assert(*ptr);
        if (*ptr != '\\') {
            ystring_append_chr(str, *ptr++);
            continue;
        }
        ptr++;
        switch (*ptr++) {
        case '"':
            ystring_append_chr(str, '"');
            break;
        case '\'':
            ystring_append_chr(str, '\'');
            break;
        case '\\':
            ystring_append_chr(str, '\\');
            break;
        case '/':
            ystring_append_chr(str, '/');
            break;
        case 'b':
            ystring_append_chr(str, '\b');
            break;
        case 'f':
            ystring_append_chr(str, '\f');
            break;
        case 'n':
            ystring_append_chr(str, '\n');
            break;
        case 'r':
            ystring_append_chr(str, '\r');
            break;
        case 't':
            ystring_append_chr(str, '\t');
            break;
        case 'u': {
            int cp = parse_hex4(ptr);
            if (cp < 0) {
                parse_error(ctxt, "invalid hex escape sequence in string");
                yobject_decref(str);
                return nullptr;
            }
            ptr += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF && ptr[0] == '\\' && ptr[1] == 'u') {
                int low = parse_hex4(ptr + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    ptr += 6;
                }
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                cp = 0xFFFD;
            }
            if (cp) {
                char utf8[8];
                int len = g_unichar_to_utf8((gunichar)cp, utf8);
                utf8[len] = '\0';
                ystring_append(str, utf8);
            }
            break;
        }
        default:
            parse_error(ctxt, "invalid escape sequence in string");
            yobject_decref(str);
            return nullptr;
        }
    }
    return str;
}

// Returns 0 once the pair is stored, or -1 with an error reported. The key goes through
// parse_value, so an escape that yields a string can supply it too.
static int parse_pair(JSONParserContext *ctxt, YDict *dict, va_list *ap)
{
    YObject *key = nullptr;
    YObject *value;
    JSONToken *token;

    // Tested here because the message parse_value gives for an empty queue would be replaced by
    // the complaint about the key below.
    if (!parser_context_peek_token(ctxt)) {
        parse_error(ctxt, "premature EOI");
        return -1;
    }
    key = parse_value(ctxt, ap);
    if (!key || yobject_type(key) != YTYPE_YSTRING) {
        parse_error(ctxt, "key is not a string in object");
        goto out;
    }
    token = parser_context_pop_token(ctxt);
    if (!token) {
        parse_error(ctxt, "premature EOI");
        goto out;
    }
    if (token->type != JSON_COLON) {
        parse_error(ctxt, "missing : in object pair");
        goto out;
    }
    value = parse_value(ctxt, ap);
    if (!value) {
        parse_error(ctxt, "Missing value in dict");
        goto out;
    }
    // The dictionary takes over the reference to value but copies the key, so only key is released
    // here. A repeated key replaces the earlier value: {"a":1,"a":2} leaves 2.
    ydict_put_obj(dict, yobject_get_try_str(key), value);
    yobject_decref(key);
    return 0;

out:
    yobject_decref(key);
    return -1;
}

static YObject *parse_object(JSONParserContext *ctxt, va_list *ap)
{
    YDict *dict = ydict_new();
    JSONToken *token = parser_context_pop_token(ctxt);
    yvor_assert(token && token->type == JSON_LCURLY);

    token = parser_context_peek_token(ctxt);
    if (!token) {
        parse_error(ctxt, "premature EOI");
        goto out;
    }
    if (token->type == JSON_RCURLY) {
        parser_context_pop_token(ctxt);
        return YOBJECT(dict);
    }
    // The first pair is parsed outside the loop, so a comma is accepted only after a pair. Another
    // pair must follow it: in {"a":1,} parse_pair meets the brace and fails.
    if (parse_pair(ctxt, dict, ap) < 0) {
        goto out;
    }
    for (;;) {
        token = parser_context_pop_token(ctxt);
        if (!token) {
            parse_error(ctxt, "premature EOI");
            goto out;
        }
        if (token->type == JSON_RCURLY) {
            return YOBJECT(dict);
        }
        if (token->type != JSON_COMMA) {
            parse_error(ctxt, "expected separator in dict");
            goto out;
        }
        if (parse_pair(ctxt, dict, ap) < 0) {
            goto out;
        }
    }

out:
    yobject_decref(dict);
    return nullptr;
}

static YObject *parse_array(JSONParserContext *ctxt, va_list *ap)
{
    YList *list = ylist_new();
    JSONToken *token = parser_context_pop_token(ctxt);
    yvor_assert(token && token->type == JSON_LSQUARE);

    token = parser_context_peek_token(ctxt);
    if (!token) {
        parse_error(ctxt, "premature EOI");
        goto out;
    }
    if (token->type == JSON_RSQUARE) {
        parser_context_pop_token(ctxt);
        return YOBJECT(list);
    }
    // Each turn takes a value and then a comma or the closing bracket, so [1,] fails: after the
    // comma parse_value meets the bracket.
    for (;;) {
        YObject *obj = parse_value(ctxt, ap);
        if (!obj) {
            parse_error(ctxt, "expecting value");
            goto out;
        }
        ylist_append_obj(list, obj);

        token = parser_context_pop_token(ctxt);
        if (!token) {
            parse_error(ctxt, "premature EOI");
            goto out;
        }
        if (token->type == JSON_RSQUARE) {
            return YOBJECT(list);
        }
        if (token->type != JSON_COMMA) {
            parse_error(ctxt, "expected separator in list");
            goto out;
        }
    }

out:
    yobject_decref(list);
    return nullptr;
}

static YObject *parse_keyword(JSONParserContext *ctxt)
{
    JSONToken *token = parser_context_pop_token(ctxt);
    yvor_assert(token && token->type == JSON_KEYWORD);

    if (!strcmp(token->str, "true")) {
        return YOBJECT(ybool_from_bool(true));
    }
    if (!strcmp(token->str, "false")) {
        return YOBJECT(ybool_from_bool(false));
    }
    if (!strcmp(token->str, "null")) {
        return YOBJECT(ynull());
    }
    // The text is still valid here, as the token remains ctxt->current until the next pop.
    parse_error(ctxt, "invalid keyword '%s'", token->str);
    return nullptr;
}

// Builds a value from the next variadic argument. ap is a pointer so that each va_arg advances the
// one list shared by the whole recursion; arguments are used up in the order of their escapes in
// the text, and each must have the type its escape reads.
static YObject *parse_escape(JSONParserContext *ctxt, va_list *ap)
{
    JSONToken *token = parser_context_pop_token(ctxt);
    yvor_assert(token && token->type == JSON_ESCAPE);
    if (!ap) {
        return nullptr;
    }

    const char *d = token->str;
    if (!strcmp(d, "%p")) {
        // No new reference is taken: the caller's own moves into the result.
        return va_arg(*ap, YObject *);
    }
    if (!strcmp(d, "%i")) {
        // %i makes a boolean, not a number: 0 gives false, other values true.
        return YOBJECT(ybool_from_bool(va_arg(*ap, int)));
    }
    if (!strcmp(d, "%d") || !strcmp(d, "%ld")) {
        return YOBJECT(ynum_from_int(va_arg(*ap, int)));
    }
    if (!strcmp(d, "%lld") || !strcmp(d, "%I64d")) {
        return YOBJECT(ynum_from_int(va_arg(*ap, int64_t)));
    }
    if (!strcmp(d, "%u") || !strcmp(d, "%lu")) {
        return YOBJECT(ynum_from_uint(va_arg(*ap, unsigned int)));
    }
    if (!strcmp(d, "%llu") || !strcmp(d, "%I64u")) {
        return YOBJECT(ynum_from_uint(va_arg(*ap, uint64_t)));
    }
    if (!strcmp(d, "%s")) {
        return YOBJECT(ystring_from_str(va_arg(*ap, const char *)));
    }
    if (!strcmp(d, "%f")) {
        return YOBJECT(ynum_from_double(va_arg(*ap, double)));
    }
    yvor_assert_not_reached();
}

static YObject *parse_literal(JSONParserContext *ctxt)
{
    JSONToken *token = parser_context_pop_token(ctxt);
    yvor_assert(token);

    switch (token->type) {
    case JSON_STRING:
        return YOBJECT(ystring_from_escaped_str(ctxt, token));
    case JSON_INTEGER: {
        /* Signed first; an unsigned number when only that fits; else a
         * double. "-0" is the signed 0. */
        int64_t value;
        // 9223372036854775807 is stored as signed, 9223372036854775808 as unsigned and
        // 18446744073709551616 as a double.
        int ret = yvor_strtoi64(token->str, nullptr, 10, &value);
        if (!ret) {
            return YOBJECT(ynum_from_int(value));
        }
        yvor_assert(ret == -ERANGE);
        // A negative number below the signed range cannot fit an unsigned one either and goes
        // straight on to the double.
        if (token->str[0] != '-') {
            uint64_t uvalue;
            ret = yvor_strtou64(token->str, nullptr, 10, &uvalue);
            if (!ret) {
                return YOBJECT(ynum_from_uint(uvalue));
            }
            yvor_assert(ret == -ERANGE);
        }
        [[fallthrough]];
    }
    case JSON_FLOAT:
        /* The lexer passed decimal text only; glib reads it correctly
         * rounded and independently of the locale. */
        return YOBJECT(ynum_from_double(g_ascii_strtod(token->str, nullptr)));
    default:
        yvor_assert_not_reached();
    }
}

// Only peeks, because the parser it picks pops the token itself and checks its type. Null means
// failure; a JSON null comes back as the object from ynull().
static YObject *parse_value(JSONParserContext *ctxt, va_list *ap)
{
    JSONToken *token = parser_context_peek_token(ctxt);
    if (!token) {
        parse_error(ctxt, "premature EOI");
        return nullptr;
    }

    switch (token->type) {
    case JSON_LCURLY:
        return parse_object(ctxt, ap);
    case JSON_LSQUARE:
        return parse_array(ctxt, ap);
    case JSON_ESCAPE:
        return parse_escape(ctxt, ap);
    case JSON_INTEGER:
    case JSON_FLOAT:
    case JSON_STRING:
        return parse_literal(ctxt);
    case JSON_KEYWORD:
        return parse_keyword(ctxt);
    default:
        parse_error(ctxt, "expecting value");
        return nullptr;
    }
}

YObject *json_parser_parse_err(GQueue *tokens, va_list *ap, Error **errp)
{
    // The streamer emits null for a message it gave up on; the result is then null and errp is
    // left alone.
    if (!tokens) {
        return nullptr;
    }
    JSONParserContext *ctxt = parser_context_new(tokens);
    YObject *result = parse_value(ctxt, ap);
    if (ctxt->err) {
        /* Every failing level returns null, so no value survives an error. */
        yvor_assert(!result);
        error_propagate(errp, ctxt->err);
        // The error has been handed on; clearing the pointer keeps parser_context_free from
        // freeing it again.
        ctxt->err = nullptr;
    }
    parser_context_free(ctxt);
    return result;
}

YObject *json_parser_parse(GQueue *tokens, va_list *ap)
{
    return json_parser_parse_err(tokens, ap, nullptr);
}
