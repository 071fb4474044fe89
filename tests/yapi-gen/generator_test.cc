/*
 * The generated code, pattern by pattern, on the fixture schema
 * (tests/yapi-gen/fixture.json): records with a base, flat and simple
 * unions, alternates of every tag, lists, enumerations and event senders,
 * through the input, output, clone and dealloc visitors.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "yapi-gen/helpers.h"
#include "yapi/clone-visitor.h"
#include "yapi/yapi-events-fixture.h"
#include "yapi/yapi-visit-fixture.h"
#include "yapi/ymp-event.h"
#include "yapi/ymp/ydict.h"

namespace {

using namespace yapi_test;

// The text is in single quotes, which the JSON parser takes as well as double ones, to spare the
// escapes. The inner record under 'sub' gives only 'name' and 'new_state', so one text covers both
// present and absent optional members.
const char kPlain[] =
    "{'mode': 'plain', 'id': 'i0', 'name': 'top', 'count': 3, 'export': 'x',"
    " 'new_state': 7, 'colour': '3d', 'tags': ['a', 'b'], 'size': 9,"
    " 'sub': {'name': 'inner', 'new_state': 1}}";

// Follows one value through its whole life: input visitor, output visitor, clone, then the release
// of both copies. The original is freed before the copy is written, so a pointer shared between
// them would be read after its release.
TEST(GeneratedRecord, FlatUnionWithBaseReadsWritesClonesAndFrees)
{
    FxFlat *flat = read_ok(kPlain, visit_type_FxFlat);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->mode, FX_MODE_PLAIN);
    EXPECT_TRUE(flat->has_id);
    EXPECT_STREQ(flat->id, "i0");
    // The branch lies inside the union itself and is not a pointer, so there is nothing to check
    // for null. The tag checked above says that this is the branch to read.
    FxRecord *rec = &flat->u.plain;
    EXPECT_STREQ(rec->name, "top");                 /* a member of the base FxBase */
    EXPECT_TRUE(rec->has_count);
    EXPECT_EQ(rec->count, 3);
    EXPECT_TRUE(rec->has_y_export);                 /* "export" is a C++ keyword */
    EXPECT_STREQ(rec->y_export, "x");
    EXPECT_EQ(rec->new_state, 7);
    EXPECT_EQ(rec->colour, FX_COLOUR_3D);
    ASSERT_NE(rec->tags, nullptr);
    EXPECT_STREQ(rec->tags->value, "a");
    ASSERT_NE(rec->tags->next, nullptr);
    EXPECT_STREQ(rec->tags->next->value, "b");
    EXPECT_EQ(rec->tags->next->next, nullptr);
    ASSERT_TRUE(rec->has_sub);
    EXPECT_STREQ(rec->sub->name, "inner");
    EXPECT_FALSE(rec->sub->has_count);
    EXPECT_FALSE(rec->sub->has_sub);

    const char *json = "{\"mode\": \"plain\", \"id\": \"i0\", \"name\": \"top\", \"count\": 3,"
                       " \"export\": \"x\", \"new_state\": 7, \"colour\": \"3d\","
                       " \"tags\": [\"a\", \"b\"], \"size\": 9,"
                       " \"sub\": {\"name\": \"inner\", \"new_state\": 1}}";
    EXPECT_TRUE(writes(flat, visit_type_FxFlat, json));

    FxFlat *copy = yapi_clone(flat, visit_type_FxFlat);
    yapi_free_FxFlat(flat);                         /* the copy owns its own strings */
    EXPECT_TRUE(writes(copy, visit_type_FxFlat, json));
    yapi_free_FxFlat(copy);
    // Freeing null is accepted, which the error tests rely on when they free a result that was
    // never built.
    yapi_free_FxFlat(nullptr);
}

// Runs accepted and refused texts through the strict input visitor, then checks that optional
// members left out of the input stay marked as absent.
TEST(GeneratedRecord, InputErrorsAndPresence)
{
    // The numbers sit on the edges of their types: 256 is the first value too large for uint8_t,
    // -128 is the lowest int8_t and -129 the first below it. Names are matched exactly, so 'Red'
    // is not 'red', and 'new-state' next to 'new_state' is an unknown member and not a second
    // spelling.
    struct Case {
        const char *json;
        const char *error; /* null: accepted; "" any error (the input visitor's own text) */
    } cases[] = {
        {"{'mode': 'empty'}", nullptr},             /* an empty branch takes the tag alone */
        {"{'mode': 'empty', 'name': 'x'}", ""},     /* ... and nothing else */
        {"{'mode': 'plain', 'new_state': 1}", ""},  /* mandatory base member missing */
        {"{'mode': 'plain', 'name': 'n'}", ""},     /* mandatory own member missing */
        {"{'mode': 'plain', 'name': 'n', 'new_state': 1, 'new-state': 1}", ""},
        {"{'mode': 'plain', 'name': 'n', 'new_state': 256}",
         "Parameter 'new_state' expects uint8_t"},
        {"{'mode': 'plain', 'name': 'n', 'new_state': 1, 'colour': 'Red'}",
         "Invalid parameter 'Red'"},
        {"{'mode': 'nope'}", "Invalid parameter 'nope'"},
        {"{'mode': 'fancy', 'level': -128}", nullptr},
        {"{'mode': 'fancy', 'level': -129}", "Parameter 'level' expects int8_t"},
        {"{'mode': 'plain', 'name': 'n', 'new_state': 1, 'sub': {'name': 's'}}", ""},
        {"{'mode': 'plain', 'name': 'n', 'new_state': 1, 'tags': ['a', 1]}", ""},
    };
    for (const Case &c : cases) {
        std::string error;
        FxFlat *flat = read(c.json, visit_type_FxFlat, &error);
        if (!c.error) {
            EXPECT_NE(flat, nullptr) << c.json << ": " << error;
        } else {
            // A refused input must give both a null result and a message. The text is compared
            // only where the row spells it out, because an empty string in the row accepts
            // whatever message came.
            EXPECT_EQ(flat, nullptr) << c.json;
            EXPECT_NE(error, "") << c.json;
            if (*c.error) {
                EXPECT_EQ(error, c.error) << c.json;
            }
        }
        yapi_free_FxFlat(flat);
    }

    // Here 'new_state' is present with the value 0, so it must be written back, while the members
    // left out must not reappear with default values.
    FxFlat *flat = read_ok("{'mode': 'plain', 'name': 'n', 'new_state': 0}", visit_type_FxFlat);
    EXPECT_FALSE(flat->has_id);
    EXPECT_FALSE(flat->u.plain.has_count);
    EXPECT_FALSE(flat->u.plain.has_y_export);
    EXPECT_FALSE(flat->u.plain.has_tags);
    // The pointer of an absent list is null, and so is that of an empty one; the flag is what
    // tells them apart.
    EXPECT_EQ(flat->u.plain.tags, nullptr);
    EXPECT_TRUE(writes(flat, visit_type_FxFlat,
                       "{\"mode\": \"plain\", \"name\": \"n\", \"new_state\": 0}"));
    yapi_free_FxFlat(flat);
}

// In this flavour the scalars arrive as text, and the type of the member decides how they are
// parsed: '255' becomes the largest uint8_t and '-5' a signed count. Enumerations are given by
// name in both flavours.
TEST(GeneratedRecord, KeyvalFlavourParsesScalarsFromText)
{
    FxFlat *flat = read_ok("{'mode': 'plain', 'name': 'n', 'count': '-5', 'new_state': '255',"
                           " 'size': '4096', 'colour': 'green-blue'}",
                           visit_type_FxFlat, true);
    EXPECT_EQ(flat->u.plain.count, -5);
    EXPECT_EQ(flat->u.plain.new_state, 255);
    EXPECT_EQ(flat->u.plain.size, 4096u);
    EXPECT_EQ(flat->u.plain.colour, FX_COLOUR_GREEN_BLUE);
    yapi_free_FxFlat(flat);
}

// Unlike the flat union, whose branch members sit next to the tag, this form puts the branch under
// "data". A record branch is then reached through a pointer, and a text branch holds the string
// itself.
TEST(GeneratedUnion, SimpleUnionNestsItsBranchUnderData)
{
    FxSimple *s = read_ok("{'type': 'rec', 'data': {'name': 'r', 'new_state': 2}}",
                          visit_type_FxSimple);
    EXPECT_EQ(s->type, FX_SIMPLE_KIND_REC);
    ASSERT_NE(s->u.rec.data, nullptr);
    EXPECT_STREQ(s->u.rec.data->name, "r");
    EXPECT_TRUE(writes(s, visit_type_FxSimple,
                       "{\"type\": \"rec\", \"data\": {\"name\": \"r\", \"new_state\": 2}}"));
    yapi_free_FxSimple(s);

    s = read_ok("{'type': 'text', 'data': 'hello'}", visit_type_FxSimple);
    EXPECT_EQ(s->type, FX_SIMPLE_KIND_TEXT);
    EXPECT_STREQ(s->u.text.data, "hello");
    FxSimple *copy = yapi_clone(s, visit_type_FxSimple);
    yapi_free_FxSimple(s);
    EXPECT_TRUE(writes(copy, visit_type_FxSimple, "{\"type\": \"text\", \"data\": \"hello\"}"));
    yapi_free_FxSimple(copy);

    std::string error;
    EXPECT_EQ(read("{'type': 'other', 'data': 'x'}", visit_type_FxSimple, &error), nullptr);
    EXPECT_EQ(error, "Invalid parameter 'other'");
    // The same error string can be used again, because read replaces or clears it on each call.
    EXPECT_EQ(read("{'type': 'rec', 'data': {'name': 'r'}}", visit_type_FxSimple, &error),
              nullptr);
    EXPECT_NE(error, "");
}

/* One member of every alternate tag, read inside a record (so that the member
 * name shows in the message) and written back. */
TEST(GeneratedAlternate, EveryTagAndTheWrongOnes)
{
    // One row drives both directions: "alt" is pasted into the input and, with its quotes changed,
    // into the output expected.
    struct Case {
        const char *alt; /* the value of "alts" (list of FxAltA) or "alt-b" */
        const char *member;
        // Failing rows carry YTYPE_NONE only as a filler, since the loop moves on before it
        // compares tags.
        YType tag;
        const char *error;
    } cases[] = {
        {"'text'", "alts", YTYPE_YSTRING, nullptr},
        {"{'level': 5}", "alts", YTYPE_YDICT, nullptr},
        {"null", "alts", YTYPE_YNULL, nullptr},
        {"12", "alts", YTYPE_YNUM, nullptr},
        {"true", "alts", YTYPE_YBOOL, nullptr},
        {"[1]", "alts", YTYPE_NONE, "Invalid parameter type for 'null', expected: FxAltA"},
        {"{'level': 500}", "alts", YTYPE_NONE, "Parameter 'level' expects int8_t"},
        {"'3d'", "alt-b", YTYPE_YSTRING, nullptr},
        {"[1, 2]", "alt-b", YTYPE_YLIST, nullptr},
        {"1.5", "alt-b", YTYPE_YNUM, nullptr},
        {"'blue'", "alt-b", YTYPE_NONE, "Invalid parameter 'blue'"},
        {"true", "alt-b", YTYPE_NONE, "Invalid parameter type for 'alt-b', expected: FxAltB"},
        {"{}", "alt-b", YTYPE_NONE, "Invalid parameter type for 'alt-b', expected: FxAltB"},
    };
    for (const Case &c : cases) {
        bool list = std::string(c.member) == "alts";
        // A row for "alts" is wrapped as a list of one: 12 gives {'records': [], 'alts': [12]},
        // while 1.5 for "alt-b" gives {'records': [], 'alt-b': 1.5}. List elements have no member
        // name, which is why the message for the "[1]" row speaks of 'null'.
        std::string json = std::string("{'records': [], '") + c.member + "': " +
                           (list ? "[" : "") + c.alt + (list ? "]" : "") + "}";
        std::string error;
        FxHolder *h = read(json.c_str(), visit_type_FxHolder, &error);
        if (c.error) {
            EXPECT_EQ(h, nullptr) << json;
            EXPECT_EQ(error, c.error) << json;
            continue;
        }
        ASSERT_NE(h, nullptr) << json << ": " << error;
        YType tag = list ? h->alts->value->type : h->alt_b->type;
        EXPECT_EQ(tag, c.tag) << json;
        // The tag says which union member holds the value, so each case reads only its own. A tag
        // that the switch does not know is reported as a failure and not passed over.
        if (list) {
            FxAltA *a = h->alts->value;
            switch (a->type) {
            case YTYPE_YSTRING: EXPECT_STREQ(a->u.s, "text"); break;
            case YTYPE_YDICT: EXPECT_EQ(a->u.rec.level, 5); break;
            case YTYPE_YNULL: EXPECT_NE(a->u.n, nullptr); break;
            case YTYPE_YNUM: EXPECT_EQ(a->u.i, 12); break;
            case YTYPE_YBOOL: EXPECT_TRUE(a->u.b); break;
            default: ADD_FAILURE();
            }
        } else if (h->alt_b->type == YTYPE_YSTRING) {
            EXPECT_EQ(h->alt_b->u.e, FX_COLOUR_3D);
        } else if (h->alt_b->type == YTYPE_YLIST) {
            EXPECT_EQ(h->alt_b->u.l->next->value, 2);
        } else {
            // What remains is the number tag. 1.5 has an exact binary form, so comparing for
            // equality is sound.
            EXPECT_EQ(h->alt_b->u.f, 1.5);
        }
        std::string expected = std::string("{\"records\": [], \"") + c.member + "\": " +
                               (list ? "[" : "") + c.alt + (list ? "]" : "") + "}";
        // Input rows use single quotes and the expected text double ones. Changing every quote is
        // enough because no row has a quote inside a string.
        for (char &ch : expected) {
            if (ch == '\'') {
                ch = '"';
            }
        }
        EXPECT_TRUE(writes(h, visit_type_FxHolder, expected.c_str()));
        FxHolder *copy = yapi_clone(h, visit_type_FxHolder);
        yapi_free_FxHolder(h);
        EXPECT_TRUE(writes(copy, visit_type_FxHolder, expected.c_str()));
        yapi_free_FxHolder(copy);
    }
}

TEST(GeneratedList, ElementErrorsFreeThePartialList)
{
    std::string error;
    /* The third record lacks "new_state": the first two cells are freed
     * (the sanitizer build would report them otherwise). */
    EXPECT_EQ(read("{'records': [{'name': 'a', 'new_state': 1}, {'name': 'b', 'new_state': 2},"
                   " {'name': 'c'}]}",
                   visit_type_FxHolder, &error),
              nullptr);
    EXPECT_NE(error, "");
    EXPECT_EQ(read("{'records': [], 'colours': ['red', 'green', '3d']}", visit_type_FxHolder,
                   &error),
              nullptr);
    // A name must match in full: 'green' is only the start of "green-blue" and is refused. The
    // error comes at the second element, after 'red' was already read.
    EXPECT_EQ(error, "Invalid parameter 'green'");

    FxHolder *h = read_ok("{'records': [], 'colours': ['3d', 'red']}", visit_type_FxHolder);
    EXPECT_EQ(h->records, nullptr); /* an empty list */
    ASSERT_TRUE(h->has_colours);
    EXPECT_EQ(h->colours->value, FX_COLOUR_3D);
    EXPECT_EQ(h->colours->next->value, FX_COLOUR_RED);
    EXPECT_EQ(h->colours->next->next, nullptr);
    EXPECT_TRUE(writes(h, visit_type_FxHolder,
                       "{\"records\": [], \"colours\": [\"3d\", \"red\"]}"));
    yapi_free_FxHolder(h);
}

// Reads an enumeration directly, without a record around it, then pins the constants and checks
// that the lookup tables are indexed by them.
TEST(GeneratedEnum, FailedInputKeepsTheValueAndTablesMatchConstants)
{
    YObject *obj = yobject_from_json("'violet'", &error_abort);
    Visitor *v = yobject_input_visitor_new(obj);
    // The visitor holds its own reference, so this one can be dropped before the visit.
    yobject_decref(obj);
    // The start value is not 0, so a failed read that reset the variable would show up as
    // FX_COLOUR_RED.
    FxColour colour = FX_COLOUR_GREEN_BLUE;
    Error *err = nullptr;
    visit_type_FxColour(v, nullptr, &colour, &err);
    visit_free(v);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Invalid parameter 'violet'");
    error_free(err);
    EXPECT_EQ(colour, FX_COLOUR_GREEN_BLUE);

    // The order of the schema gives the values, counted from 0, and each __MAX is one past the
    // last: three colours give 3.
    static_assert(FX_COLOUR_RED == 0 && FX_COLOUR_GREEN_BLUE == 1 && FX_COLOUR_3D == 2);
    static_assert(FX_COLOUR__MAX == 3 && FX_SIMPLE_KIND__MAX == 2 && FX_EVENT_FX_PING == 1);
    static_assert(std::is_same_v<std::underlying_type_t<FxColour>, int32_t>);
    // An empty structure still takes one byte in C++, so it has a size that can be allocated.
    static_assert(sizeof(FxEmpty) == 1 && std::is_trivially_copyable_v<FxFlat>);
    EXPECT_EQ(FxColour_lookup.size, FX_COLOUR__MAX);
    EXPECT_STREQ(FxColour_lookup.array[FX_COLOUR_GREEN_BLUE], "green-blue");
    EXPECT_STREQ(FxSimpleKind_lookup.array[FX_SIMPLE_KIND_TEXT], "text");
    EXPECT_STREQ(FxEvent_lookup.array[FX_EVENT_FX_SILENT], "FX_SILENT");
}

// What the emitter below saw last. The dictionary is either null or one reference owned by this
// structure.
struct Emitted {
    int calls = 0;
    int event = -1;
    YDict *dict = nullptr;
};
Emitted emitted;

// Keeps only the latest event. The reference held from the call before is released first; on the
// first call it is null.
void test_emit(int event, YDict *dict, Error **)
{
    emitted.calls++;
    emitted.event = event;
    yobject_decref(emitted.dict);
    emitted.dict = yobject_ref(dict); /* the envelope is borrowed: keep our own */
}

TEST(GeneratedEvent, SenderWithoutAndWithAnEmitter)
{
    // Without an emitter the sender returns quietly: no error is set and nothing is recorded.
    ymp_event_set_func_emit(nullptr);
    Error *err = nullptr;
    yapi_event_send_fx_ping("n0", true, 4, FX_COLOUR_3D, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(emitted.calls, 0);

    ymp_event_set_func_emit(test_emit);
    yapi_event_send_fx_ping("n0", true, 4, FX_COLOUR_3D, &err);
    // The flag before 99 is false, so the count must be left out of the event whatever its value
    // is.
    yapi_event_send_fx_ping("n1", false, 99, FX_COLOUR_RED, &err);
    // The emitter is process-wide, so it is taken away again before the checks and later tests
    // cannot reach it.
    ymp_event_set_func_emit(nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(emitted.calls, 2);
    EXPECT_EQ(emitted.event, FX_EVENT_FX_PING);
    ASSERT_NE(emitted.dict, nullptr);
    // The three entries are "event", "timestamp" and "data". The dictionary is that of the second
    // event, "n1", since the emitter let go of the first one.
    EXPECT_EQ(ydict_size(emitted.dict), 3u);
    EXPECT_STREQ(ydict_get_str(emitted.dict, "event"), "FX_PING");
    // This dictionary and "data" below still belong to the envelope, so neither is released here,
    // and both must be used before the envelope goes.
    YDict *ts = ydict_get_ydict(emitted.dict, "timestamp");
    ASSERT_NE(ts, nullptr);
    EXPECT_TRUE(ydict_haskey(ts, "seconds"));
    EXPECT_TRUE(ydict_haskey(ts, "microseconds"));
    YObject *data = ydict_get(emitted.dict, "data");
    YObject *want = yobject_from_json("{'node-name': 'n1', 'colour': 'red'}", &error_abort);
    EXPECT_TRUE(yobject_is_equal(data, want)); /* no "count": its flag was clear */
    yobject_decref(want);
    yobject_decref(emitted.dict);
    // Resets the global, which would otherwise keep a pointer to the dictionary just released.
    emitted = Emitted();
}

} // namespace
