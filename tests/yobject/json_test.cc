/*
 * JSON reading and writing, with python3's json module as an independent
 * reader of what we write.
 */
#include "yvor/osdep.h"
#include "yapi/ymp/json-lexer.h"
#include "yapi/ymp/json-streamer.h"
#include "yapi/ymp/yjson.h"
#include "yapi/ymp/ydict.h"

#include <cmath>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Takes JSON in both directions: text is split into tokens, gathered into messages and parsed into
// values, and values are written back as compact or pretty text. Plain text is read through Parse,
// which turns the error object into a string, and values are written through ToJson, which copies
// the text out and drops the temporary YString. The lexer and the message parser are also run
// alone, with feed, flush and destroy called in that order. The last test hands inputs and outputs
// to a Python process for comparison. Values are reference counted, and a value obtained from
// Parse belongs to the test.
static std::string ToJson(const YObject *obj, bool pretty = false)
{
    YString *s = pretty ? yobject_to_json_pretty(obj) : yobject_to_json(obj);
    std::string out(ystring_get_str(s), ystring_get_length(s));
    yobject_decref(s);
    return out;
}

/* Parses text; *msg gets the error text or "" when none was set. */
static YObject *Parse(const std::string &text, std::string *msg)
{
    // Must start as null, because the test for a reported error below is whether the parser has
    // set it.
    Error *err = nullptr;
    // The text is passed as a C string, so a raw NUL inside it would end the input early.
    YObject *obj = yobject_from_json(text.c_str(), &err);
    *msg = err ? error_get_pretty(err) : "";
    // Runs only after the message has been copied into *msg, and also when err is still null.
    error_free(err);
    /* Never a value and an error together. */
    EXPECT_TRUE(!obj || msg->empty()) << text;
    // The caller owns the reference. Null with an empty *msg is a possible outcome: some rejected
    // inputs report no error.
    return obj;
}

TEST(JsonRead, Numbers)
{
    // The kind depends on the form and range of the number. Integers that fit int64_t become I64,
    // larger ones up to UINT64_MAX become U64, and integers beyond either range fall back to a
    // double. So 9223372036854775808, which is 2^63, is U64, while one below INT64_MIN is already
    // a double. A fraction or exponent gives a double even for a whole value such as 1.5e3, and
    // 1e400 overflows to infinity.
    const struct {
        const char *text;
        YNumKind kind;
        int64_t i64;
        uint64_t u64;
        double dbl;
    } cases[] = {
        {"42", YNUM_I64, 42, 0, 0},
        {"-0", YNUM_I64, 0, 0, 0},
        {"-9223372036854775808", YNUM_I64, INT64_MIN, 0, 0},
        {"9223372036854775808", YNUM_U64, 0, 1ull << 63, 0},
        {"18446744073709551615", YNUM_U64, 0, UINT64_MAX, 0},
        {"18446744073709551616", YNUM_DOUBLE, 0, 0, 18446744073709551616.0},
        {"-9223372036854775809", YNUM_DOUBLE, 0, 0, -9223372036854775809.0},
        {"1.5e3", YNUM_DOUBLE, 0, 0, 1500.0},
        {"-0.25E-2", YNUM_DOUBLE, 0, 0, -0.0025},
        {"0.1", YNUM_DOUBLE, 0, 0, 0.1},
        {"1e400", YNUM_DOUBLE, 0, 0, INFINITY},
    };
    for (const auto &c : cases) {
        std::string msg;
        // A value of another type would give null here, so the assertion below covers both a
        // failed parse and a wrong type before n is dereferenced.
        YNum *n = yobject_to<YNum>(Parse(c.text, &msg));
        ASSERT_NE(n, nullptr) << c.text << ": " << msg;
        EXPECT_EQ(n->kind, c.kind) << c.text;
        // Only the union member that kind selects may be read; the other columns of the row are
        // fillers.
        if (c.kind == YNUM_I64) {
            EXPECT_EQ(n->u.i64, c.i64) << c.text;
        } else if (c.kind == YNUM_U64) {
            EXPECT_EQ(n->u.u64, c.u64) << c.text;
        } else {
            // Compared exactly, not within a tolerance: the reader must give the same double as
            // the compiler does for the literal.
            EXPECT_EQ(n->u.dbl, c.dbl) << c.text;
        }
        yobject_decref(n);
    }
}

TEST(JsonRead, Strings)
{
    // A surrogate pair is joined as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00), so D83D
    // DE00 is U+1F600, four bytes in UTF-8. Each unpaired half turns into U+FFFD, and the escape
    // after it is still read on its own: in D83D D83D DE00 the first half is replaced and the
    // other two form a pair.
    const struct {
        const char *text, *bytes;
    } cases[] = {
        {"'it\\'s'", "it's"},
        {"\"say \\\"hi\\\"\"", "say \"hi\""},
        {"\"a\\/b\\\\c\"", "a/b\\c"},
        {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\u20AC\"", "\xE2\x82\xAC"},
        /* A surrogate pair is one character beyond the BMP. */
        {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
        {"\"x\\udbff\\udfffy\"", "x\xF4\x8F\xBF\xBFy"},
        /* A half without its partner has no UTF-8 form. */
        {"\"\\uD83D\"", "\xEF\xBF\xBD"},
        {"\"\\uDE00x\"", "\xEF\xBF\xBDx"},
        {"\"\\uD83D\\u0041\"", "\xEF\xBF\xBD" "A"},
        {"\"\\uD83D\\uD83D\\uDE00\"", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        /* Strings end at NUL, so an escaped NUL adds nothing. */
        {"\"a\\u0000b\"", "ab"},
        /* Raw bytes pass through, control characters included. */
        {"\"\xF0\x9F\x98\x80\t\x01\"", "\xF0\x9F\x98\x80\t\x01"},
        {"'\"'", "\""},
        {"\"'\"", "'"},
    };
    for (const auto &c : cases) {
        std::string msg;
        YObject *obj = Parse(c.text, &msg);
        // EXPECT_STREQ accepts null, so a failed parse shows up as a mismatch with the message
        // instead of a crash.
        EXPECT_STREQ(yobject_get_try_str(obj), c.bytes) << c.text << ": " << msg;
        yobject_decref(obj);
    }
}

TEST(JsonRead, ErrorsAndSilentFailures)
{
    // Two rules decide which message is seen. Inside one value the enclosing level has the last
    // word: the missing colon in [{"a" 1}] is reported by the list as "expecting value". Between
    // successive values on the same input the first error stays, as in 0e5. A stray "]" after a
    // complete value is an error of its own, so "[] ]" does not report "expected end of input".
    const struct {
        std::string text;
        const char *msg; /* "" for null without an error */
    } cases[] = {
        {"[1,]", "JSON parse error, expecting value"},
        {"{\"a\" 1}", "JSON parse error, missing : in object pair"},
        {"[{\"a\" 1}]", "JSON parse error, expecting value"},
        {"tru", "JSON parse error, invalid keyword 'tru'"},
        {"{\"a\": }", "JSON parse error, Missing value in dict"},
        {"{\"a\": [1,]}", "JSON parse error, Missing value in dict"},
        {"{1: 2}", "JSON parse error, key is not a string in object"},
        {"{\"a\": 1,}", "JSON parse error, key is not a string in object"},
        {"[1 2]", "JSON parse error, expected separator in list"},
        {"{\"a\": 1 \"b\": 2}", "JSON parse error, expected separator in dict"},
        {"]", "JSON parse error, expecting value"},
        {"{]", "JSON parse error, key is not a string in object"},
        /* Text after a complete value. */
        {"1 2", "JSON parse error, expected end of input"},
        {"{} 5", "JSON parse error, expected end of input"},
        {"{\"a\": 1} {\"b\": 2}", "JSON parse error, expected end of input"},
        {"{} [1", "JSON parse error, expected end of input"},
        {"{} 01", "JSON parse error, expected end of input"},
        {"[] ]", "JSON parse error, expecting value"},
        /* 0e5 is 0, the keyword e and 5: the keyword's error is the first. */
        {"0e5", "JSON parse error, invalid keyword 'e'"},
        /* Lexical errors, open values and bare directives give nothing. */
        {"01", ""},
        {"\"\\x\"", ""},
        {"TRUE", ""},
        {"1\x80", ""},
        {"\"abc", ""},
        {"[1, 2", ""},
        {"%d", ""},
        {"", ""},
        {"   ", ""},
        /* Garbage after a lexical error stays silent too. */
        {"01 {}", ""},
        {"@@ 1", ""},
    };
    for (const auto &c : cases) {
        std::string msg;
        YObject *obj = Parse(c.text, &msg);
        // Both halves matter: a null value with an empty message is the expected result for the
        // silent rows, so checking the message alone would not show that the input was refused.
        EXPECT_EQ(obj, nullptr) << c.text;
        EXPECT_EQ(msg, c.msg) << c.text;
        yobject_decref(obj);
    }
}

TEST(JsonRead, StructuresAndDuplicateKeys)
{
    std::string msg;
    // Single and double quotes may be mixed, and white space around the value is skipped. The
    // inner object repeats its key to show that the later value replaces the earlier one.
    YObject *obj = Parse(" {\"a\" : [true, false, null, {}, []], 'b': {'a': 1, 'a': 2}}\n", &msg);
    ASSERT_NE(obj, nullptr) << msg;
    YDict *d = yobject_to<YDict>(obj);
    // The getters lend a reference held by the dictionary, so l, d and b are not released; the
    // single release of obj at the end frees the whole tree.
    YList *l = ydict_get_ylist(d, "a");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(ylist_size(l), 5u);
    // Peeking shows the head of the list, here the value true.
    EXPECT_EQ(ylist_peek(l)->type, YTYPE_YBOOL);
    YDict *b = ydict_get_ydict(d, "b");
    EXPECT_EQ(ydict_size(b), 1u);
    EXPECT_EQ(ydict_get_int(b, "a"), 2);
    yobject_decref(obj);
}

TEST(JsonRead, NestingIsBounded)
{
    std::string msg;
    /* 1024 levels are accepted... */
    std::string ok = std::string(1024, '[') + std::string(1024, ']');
    // The limit counts open brackets, not elements, so this list with one empty list at its core
    // already uses all 1024 levels.
    YObject *obj = Parse(ok, &msg);
    EXPECT_NE(obj, nullptr) << msg;
    yobject_decref(obj);

    /* ...the 1025th rejects the message; the closing brackets are then stray. */
    EXPECT_EQ(Parse(std::string(1025, '['), &msg), nullptr);
    // Exceeding the limit is silent by itself. The error in the next case comes from the first
    // closing bracket, which no longer has an opening one.
    EXPECT_EQ(msg, "");
    EXPECT_EQ(Parse(std::string(1025, '[') + std::string(1025, ']'), &msg), nullptr);
    EXPECT_EQ(msg, "JSON parse error, expecting value");
    // Objects count towards the same limit as lists, even though "{{" could not be parsed anyway.
    EXPECT_EQ(Parse(std::string(1025, '{'), &msg), nullptr);
    EXPECT_EQ(msg, "");

    /* Hostile depth costs neither stack nor a value. */
    EXPECT_EQ(Parse(std::string(1 << 20, '['), &msg), nullptr);
    EXPECT_EQ(msg, "");
    std::string mixed;
    // Each round opens two levels, so the limit is passed at the start of round 513, and the key
    // and colon that follow are read outside any object.
    for (int i = 0; i < 100000; i++) {
        mixed += "{\"a\":[";
    }
    /* After the cut, the rest of the text falls apart into stray tokens. */
    EXPECT_EQ(Parse(mixed, &msg), nullptr);
    EXPECT_EQ(msg, "JSON parse error, expecting value");
}

TEST(JsonRead, Interpolation)
{
    // Directives stand where a value may stand, and the arguments are used up from left to right
    // in the order of the text.
    YObject *obj = yobject_from_jsonf("{'size': %lld, 'name': %s}", (int64_t)10, "x");
    YDict *d = yobject_to<YDict>(obj);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ydict_get_int(d, "size"), 10);
    EXPECT_STREQ(ydict_get_str(d, "name"), "x");
    yobject_decref(obj);

    YString *passed = ystring_from_str("passed");
    // %i makes a boolean, not a number: 7 becomes true and 0 becomes false. Variadic arguments are
    // not converted to the type a directive expects, so the casts give the 64-bit directives
    // arguments of their width.
    obj = yobject_from_jsonf("[%d, %i, %ld, %lld, %I64d, %u, %lu, %llu, %I64u, %s, %f, %p, %i]",
                             -1, 7, -2, (int64_t)INT64_MIN, (int64_t)-4, 4000000000u, 5u,
                             (uint64_t)UINT64_MAX, (uint64_t)6, "text", 0.5, passed, 0);
    EXPECT_EQ(ToJson(obj), "[-1, true, -2, -9223372036854775808, -4, 4000000000, 5, "
                           "18446744073709551615, 6, \"text\", 0.5, \"passed\", false]");
    YList *l = yobject_to<YList>(obj);
    // Signedness follows the directive, not the value. -1 from %d is I64; five steps on,
    // 4000000000 from %u is U64 although it would fit an int64_t.
    const YListEntry *e = ylist_first(l);
    EXPECT_EQ(yobject_to<YNum>(ylist_entry_obj(e))->kind, YNUM_I64);
    for (int i = 0; i < 5; i++) {
        e = ylist_next(e);
    }
    EXPECT_EQ(yobject_to<YNum>(ylist_entry_obj(e))->kind, YNUM_U64);
    /* The %p reference passed into the list. */
    EXPECT_EQ(passed->base.refcnt, 1u);
    // Frees passed as well, since the list now holds its only reference; releasing it separately
    // would drop one reference too many.
    yobject_decref(obj);
}

TEST(JsonReadDeathTest, InterpolatedParseErrorIsFatal)
{
    // The format text is part of the program, so a parse error ends the process instead of
    // returning null. EXPECT_DEATH runs the call in a child process and looks for the message on
    // its standard error.
    EXPECT_DEATH(yobject_from_jsonf("[%d,]", 1), "expecting value");
}

TEST(JsonLexer, TokensPositionsAndFlush)
{
    // The lexer is embedded in the recorder so that the callback, a lambda without captures, can
    // get from the lexer pointer back to the recorder with container_of.
    struct Seen {
        JSONLexer lexer;
        std::vector<std::pair<int, std::string>> tokens;
        std::vector<std::pair<int, int>> pos;
    } seen;
    json_lexer_init(&seen.lexer, [](JSONLexer *lexer, GString *token, int type, int x, int y) {
        Seen *s = container_of(lexer, Seen, lexer);
        // The token text is copied with its length, so the recorder does not depend on the GString
        // after the callback returns.
        s->tokens.emplace_back(type, std::string(token->str, token->len));
        s->pos.emplace_back(x, y);
    });
    // 0e5 has no fraction, so the lexer splits it into an integer, a keyword and another integer,
    // whereas -1.5e+3 is one float.
    const char text[] = "{'a':\n -1.5e+3, %I64u} 0e5 12";
    json_lexer_feed(&seen.lexer, text, strlen(text));
    // The final 12 could still grow by another digit, so it comes out only when the flush marks
    // the end. Without this call the last expected token would be missing.
    json_lexer_flush(&seen.lexer);
    json_lexer_destroy(&seen.lexer);

    std::vector<std::pair<int, std::string>> want = {
        {JSON_LCURLY, "{"}, {JSON_STRING, "'a'"}, {JSON_COLON, ":"},
        {JSON_FLOAT, "-1.5e+3"}, {JSON_COMMA, ","}, {JSON_ESCAPE, "%I64u"},
        {JSON_RCURLY, "}"}, {JSON_INTEGER, "0"}, {JSON_KEYWORD, "e"},
        {JSON_INTEGER, "5"}, {JSON_INTEGER, "12"}};
    EXPECT_EQ(seen.tokens, want);
    /* The float ends at the comma on the second line (x counts from the
     * line feed); the last integer ends on the flush, which counts as a byte. */
    EXPECT_EQ(seen.pos[3], std::make_pair(9, 1));
    // The second line holds 23 characters after the line feed, and the flush counts as the 24th.
    EXPECT_EQ(seen.pos.back(), std::make_pair(24, 1));
}

TEST(JsonStreamer, MessagesAndRejections)
{
    struct Seen {
        JSONMessageParser parser;
        std::vector<int> lengths; /* token count, -1 for a rejected message */
    } seen;
    json_message_parser_init(&seen.parser, [](JSONMessageParser *p, GQueue *tokens) {
        Seen *s = container_of(p, Seen, parser);
        // Null tokens mark a message that was rejected, so they must be told apart before the
        // queue length is read.
        s->lengths.push_back(tokens ? (int)g_queue_get_length(tokens) : -1);
        json_message_free_tokens(tokens);
    });
    // The first object is 9 tokens: two braces, the key, the colon, two brackets, two numbers and
    // a comma. The bare 3 and the stray "]" are messages of one token each, since balance is
    // judged here and grammar is left to the parser. The invalid 01 rejects the list it stands in,
    // and the last "[" then opens a new message.
    const char text[] = "{\"a\": [1, 2]} 3 ] [\"x\" 01 [";
    json_message_parser_feed(&seen.parser, text, strlen(text));
    /* Fed in pieces, a message still comes out whole. */
    json_message_parser_feed(&seen.parser, "[1", 2);
    // The digits 1 and 0 join into one number across the two calls. The brackets nest inside the
    // "[" left open by the first text, so the callback is not called a fifth time.
    json_message_parser_feed(&seen.parser, "0]", 2);
    json_message_parser_flush(&seen.parser);
    // The flush ends the last token but does not close an open bracket, so the message is still
    // pending until destroy drops it.
    EXPECT_TRUE(json_message_parser_pending(&seen.parser));
    json_message_parser_destroy(&seen.parser);
    EXPECT_EQ(seen.lengths, (std::vector<int>{9, 1, 1, -1}));
}

TEST(JsonWrite, StringEscapes)
{
    // Output is pure ASCII: DEL and characters beyond ASCII are escaped, while "/" stays as it is.
    // U+1F600 less 0x10000 is 0xF600, whose upper and lower ten bits give the pair D83D DE00.
    // Bytes that are not valid UTF-8 become U+FFFD, one for the whole sequence ED A0 BD, which
    // would encode a surrogate. The literal "a\xFF" "b" is split because the compiler would take b
    // as another hex digit.
    const struct {
        const char *bytes, *json;
    } cases[] = {
        {"\xF0\x9F\x98\x80", "\"\\uD83D\\uDE00\""},
        {"\x7F", "\"\\u007F\""},
        {"a\xFF" "b", "\"a\\uFFFDb\""},
        {"\xC3", "\"\\uFFFD\""},
        {"\xC3\xA9/", "\"\\u00E9/\""},
        {"\x01\x1F", "\"\\u0001\\u001F\""},
        {"\"\\\b\f\n\r\t", "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
        {"\xED\xA0\xBD", "\"\\uFFFD\""},
        /* Noncharacters are characters: escaped, not replaced. */
        {"\xEF\xBF\xBE\xF4\x8F\xBF\xBF", "\"\\uFFFE\\uDBFF\\uDFFF\""},
        {"", "\"\""},
    };
    for (const auto &c : cases) {
        YString *s = ystring_from_str(c.bytes);
        EXPECT_EQ(ToJson(YOBJECT(s)), c.json) << c.bytes;
        yobject_decref(s);
    }
}

TEST(JsonWrite, NonBmpRoundTrip)
{
    // Covers U+1F600 and U+10000, the lowest character that needs a surrogate pair.
    const char *name = "disk-\xF0\x9F\x98\x80-\xF0\x90\x80\x80.qcow2";
    YString *s = ystring_from_str(name);
    std::string json = ToJson(YOBJECT(s));
    std::string msg;
    YObject *back = Parse(json, &msg);
    EXPECT_STREQ(yobject_get_try_str(back), name) << json;
    yobject_decref(back);
    yobject_decref(s);
}

TEST(JsonWrite, CompactAndPrettyLayout)
{
    YDict *empty = ydict_new();
    EXPECT_EQ(ToJson(YOBJECT(empty)), "{}");
    // An empty container keeps its line break in pretty form, and so does the nested empty list
    // further down.
    EXPECT_EQ(ToJson(YOBJECT(empty), true), "{\n}");
    yobject_decref(empty);

    YDict *one = ydict_new();
    ydict_put_int(one, "a", 1);
    EXPECT_EQ(ToJson(YOBJECT(one)), "{\"a\": 1}");
    EXPECT_EQ(ToJson(YOBJECT(one), true), "{\n    \"a\": 1\n}");
    yobject_decref(one);

    /* Members in iteration order: node-name, driver, size, file. */
    YDict *d = ydict_new();
    // Inserted in the reverse of the expected output, so the test would notice a writer that
    // followed insertion order.
    ydict_put_str(d, "file", "f");
    ydict_put_int(d, "size", 512);
    ydict_put_str(d, "driver", "raw");
    YList *l = ylist_new();
    ylist_append_int(l, 1);
    // Appending hands the new object's reference to the list, and putting the list into d does the
    // same, so releasing d frees all of them.
    ylist_append_obj(l, ylist_new());
    ylist_append_obj(l, ynum_from_double(2.5));
    ydict_put_obj(d, "node-name", l);
    EXPECT_EQ(ToJson(YOBJECT(d)),
              "{\"node-name\": [1, [], 2.5], \"driver\": \"raw\", \"size\": 512, \"file\": \"f\"}");
    EXPECT_EQ(ToJson(YOBJECT(d), true),
              "{\n"
              "    \"node-name\": [\n"
              "        1,\n"
              "        [\n"
              "        ],\n"
              "        2.5\n"
              "    ],\n"
              "    \"driver\": \"raw\",\n"
              "    \"size\": 512,\n"
              "    \"file\": \"f\"\n"
              "}");
    yobject_decref(d);
}

TEST(JsonWrite, ScalarsAndNonFiniteDoubles)
{
    YList *l = ylist_new();
    ylist_append_null(l);
    ylist_append_bool(l, true);
    ylist_append_bool(l, false);
    ylist_append_obj(l, ynum_from_uint(UINT64_MAX));
    ylist_append_obj(l, ynum_from_double(1e-7));
    // JSON has no infinity, so the writer uses 1e999, a valid number that overflows to infinity
    // when read. NaN has no such spelling and becomes null.
    ylist_append_obj(l, ynum_from_double(INFINITY));
    ylist_append_obj(l, ynum_from_double(-INFINITY));
    ylist_append_obj(l, ynum_from_double(NAN));
    std::string json = ToJson(YOBJECT(l));
    EXPECT_EQ(json, "[null, true, false, 18446744073709551615, 1e-07, 1e999, -1e999, null]");
    /* What we write, we read back. */
    std::string msg;
    YObject *back = Parse(json, &msg);
    ASSERT_NE(back, nullptr) << msg;
    YList *bl = yobject_to<YList>(back);
    EXPECT_EQ(ylist_size(bl), 8u);
    const YListEntry *e = ylist_first(bl);
    // Five steps from the first element reach index 5, the positive infinity.
    for (int i = 0; i < 5; i++) {
        e = ylist_next(e);
    }
    EXPECT_EQ(ynum_get_double(yobject_to<YNum>(ylist_entry_obj(e))), INFINITY);
    yobject_decref(back);
    yobject_decref(l);
}

/*
 * The oracle: python3's json module must read our compact and pretty output
 * of each input as the same value it reads from the input itself.
 */
static const char kOracleScript[] = R"PY(
import json, sys
data = open(sys.argv[1], 'rb').read().split(b'\0')
bad = 0
for i in range(0, len(data) - 1, 3):
    src, compact, pretty = (d.decode('utf-8') for d in data[i:i + 3])
    want = json.loads(src, strict=False)
    for form, text in (('compact', compact), ('pretty', pretty)):
        if not text.isascii():
            print('case %d: %s output is not ASCII' % (i // 3, form)); bad += 1; continue
        got = json.loads(text)
        if got != want:
            print('case %d: %s %r != %r' % (i // 3, form, got, want)); bad += 1
print('checked %d' % ((len(data) - 1) // 3))
sys.exit(1 if bad else 0)
)PY";

TEST(JsonOracle, PythonReadsOurOutputAsTheSameValue)
{
    // Each input must mean the same to both readers. Single quotes are not JSON to Python, and it
    // keeps lone surrogates and escaped NULs that our reader replaces or drops, so such texts
    // cannot be used here. Numbers may change their spelling: 2.0 is written as 2, which Python
    // considers equal.
    const char *inputs[] = {
        "0", "-0", "42", "-9223372036854775808", "9223372036854775807",
        "9223372036854775808", "18446744073709551615", "18446744073709551616",
        "1e400", "-1e400", "0.1", "1e-7", "5e-324", "1.7976931348623157e308",
        "123456789.123456789", "-2.5", "2.0", "1E2", "0.30000000000000004",
        "true", "false", "null", "\"\"",
        "\"\\u00e9\\u20ac\\ud83d\\ude00\\udbff\\udfff\"",
        "\"\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xA9 \xF4\x8F\xBF\xBF\"",
        "\"\\u0001\\u001f\\u007f\\u0080\\u2028\\u2029\\ufeff\\ufffd\\ufffe\\ufdd0\"",
        "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
        "\"tab\there\"",
        "{}", "[]", "[[]]", "[{}]", "{\"\": \"\"}",
        "{\"a\": 1, \"a\": 2}",
        "{\"k\\u00e9y\": {\"n\\ud83d\\ude00\": [1, 2.5, \"s\", null, true, {}]}}",
        ("{\"driver\": \"qcow2\", \"file\": {\"driver\": \"file\", \"filename\": \"/tmp/a b\"},"
         " \"size\": 1073741824, \"node-name\": \"n0\", \"cache\": {\"direct\": false}}"),
        " \t\r\n[ 1 ,\n 2 ] \n",
    };

    std::string blob;
    int checked = 0;
    for (const char *in : inputs) {
        std::string msg;
        YObject *obj = Parse(in, &msg);
        ASSERT_NE(obj, nullptr) << in << ": " << msg;
        // The file is a run of triples: input, compact text, pretty text, each ended by a NUL. The
        // script splits at the NULs, ignores the empty piece after the last one and steps by
        // three, so an additional field would shift all later cases.
        blob += in;
        blob += '\0';
        // The terminator is added as a char; a "\0" string literal would count as empty and add
        // nothing.
        blob += ToJson(obj) + '\0';
        blob += ToJson(obj, true) + '\0';
        checked++;
        yobject_decref(obj);
    }
    /* Deep nesting as well. */
    std::string deep;
    // Each round adds an object and a list, 400 levels in all, which stays below the reader's
    // limit of 1024.
    for (int i = 0; i < 200; i++) {
        deep += "{\"l\": [";
    }
    for (int i = 0; i < 200; i++) {
        deep += "]}";
    }
    {
        std::string msg;
        YObject *obj = Parse(deep, &msg);
        ASSERT_NE(obj, nullptr) << msg;
        blob += deep + '\0' + ToJson(obj) + '\0' + ToJson(obj, true) + '\0';
        checked++;
        yobject_decref(obj);
    }

    // Looked up only after all inputs have been parsed, so that part is tested even on a machine
    // without Python.
    gchar *python = g_find_program_in_path("python3");
    if (!python) {
        // Skipping is fine on a developer's machine, but under CI it would hide that the
        // comparison never ran.
        if (g_getenv("CI") && !strcmp(g_getenv("CI"), "true")) {
            FAIL() << "python3 is required under CI";
        }
        GTEST_SKIP() << "python3 not found";
    }

    GError *gerr = nullptr;
    gchar *dir = g_dir_make_tmp("yjson-XXXXXX", &gerr);
    ASSERT_NE(dir, nullptr) << gerr->message;
    gchar *path = g_build_filename(dir, "cases.bin", nullptr);
    // The size is passed explicitly because the data contains NULs, and a length of -1 would stop
    // at the first.
    ASSERT_TRUE(g_file_set_contents(path, blob.data(), (gssize)blob.size(), &gerr));

    // With -c, Python sets sys.argv[0] to "-c", so the path arrives as sys.argv[1].
    const gchar *argv[] = {python, "-c", kOracleScript, path, nullptr};
    gchar *out = nullptr, *errout = nullptr;
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, (gchar **)argv, nullptr, G_SPAWN_DEFAULT, nullptr,
                             nullptr, &out, &errout, &status, &gerr));
    // The script exits with 1 on a mismatch and prints the cases, so its output is attached to the
    // failure.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out << errout;
    // The count guards against a script that succeeds after comparing fewer cases than were
    // written.
    EXPECT_EQ(std::string(out), "checked " + std::to_string(checked) + "\n") << errout;

    // The file goes first, because rmdir removes only an empty directory.
    unlink(path);
    rmdir(dir);
    g_free(out);
    g_free(errout);
    g_free(path);
    g_free(dir);
    g_free(python);
}
