/*
 * Runs the input, output, clone and dealloc visitors over the Outer and Inner records and checks
 * the values they build and the exact error texts. Input cases start from one valid base record,
 * as JSON for the strict flavour or key=value text for the other, and change only what they test.
 * Records go from tree to struct through read_outer and back through output_of, so a round trip
 * can be compared as trees. Visitor, tree and record are released separately, with visit_free,
 * yobject_decref and yapi_free_Outer.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "yapi/clone-visitor.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor-impl.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/yjson.h"
#include "yvor/keyval.h"

namespace {

// Leaves out optional members such as inner, items and shape, which the cases add. The u8 and i8
// values sit on their limits, so 256 and -129 in the cases below are the first values out of
// range.
const char base_json[] = "{'id': 1, 'label': 'x', 'u8': 255, 'i8': -128, 'i32': 5,"
                         " 'color': 'dark-blue', 'flag': true, 'ratio': 1.5}";
// The same record as text. Here the boolean has to be spelled "on" or "off"; "true" is rejected.
const char base_keyval[] = "id=1,label=x,u8=255,i8=-128,i32=5,color=dark-blue,flag=on,"
                           "ratio=1.5";

std::string json_of(const YObject *obj)
{
    // The YString belongs to this function, so its text is copied into out before the reference is
    // dropped.
    YString *s = yobject_to_json(obj);
    std::string out = ystring_get_str(s);
    yobject_decref(s);
    return out;
}

/* Reads an Outer from a tree with the given visitor constructor. */
Outer *read_outer(YObject *tree, Visitor *(*make)(YObject *), Error **errp)
{
    // The visitor is released here, but the tree stays with the caller. After a failure the
    // callers expect a null record, so they have only the error and the tree to release.
    Visitor *v = make(tree);
    Outer *out = nullptr;
    visit_type_Outer(v, nullptr, &out, errp);
    visit_free(v);
    return out;
}

/* base_json with patch's members put over it, and remove deleted. */
YObject *patched_json(const char *patch, const char *remove)
{
    // With error_abort a mistake in the test's own JSON ends the program, so no error has to be
    // checked here.
    YDict *d = yobject_to<YDict>(yobject_from_json(base_json, &error_abort));
    if (patch) {
        YDict *p = yobject_to<YDict>(yobject_from_json(patch, &error_abort));
        for (const YDictEntry *e = ydict_first(p); e; e = ydict_next(p, e)) {
            // The put takes over the reference it is given, so the value gets an extra one first;
            // otherwise releasing p would free values that d still holds. A key already in d has
            // its value replaced.
            ydict_put_obj(d, ydict_entry_key(e), yobject_ref(ydict_entry_value(e)));
        }
        yobject_decref(p);
    }
    if (remove) {
        // Runs after the patch, so it would also take out a member that the patch has just added.
        ydict_del(d, remove);
    }
    return YOBJECT(d);
}

struct InputCase {
    const char *patch;  /* strict: JSON members over base_json; keyval: text after it */
    const char *remove; /* strict only: a member taken out */
    const char *error;  /* null: must succeed */
};

TEST(InputVisitor, StrictCases)
{
    // Integers are checked in two steps: u8 = -1 already fails as a uint64, while 256 passes that
    // and fails the narrowing to uint8_t. A number written 1.0 is no integer, yet the integer 2 is
    // accepted for ratio. Nested errors carry the whole path, such as 'items[2].name'. In shape,
    // kind decides which members are legal: radius is required for circle and unexpected for
    // square.
    const InputCase cases[] = {
        {nullptr, nullptr, nullptr},
        {nullptr, "label", "Parameter 'label' is missing"},
        {"{'extra': 1}", nullptr, "Parameter 'extra' is unexpected"},
        {"{'id': '1'}", nullptr, "Invalid parameter type for 'id', expected: integer"},
        {"{'id': 1.0}", nullptr, "Invalid parameter type for 'id', expected: integer"},
        {"{'label': 1}", nullptr, "Invalid parameter type for 'label', expected: string"},
        {"{'u8': 256}", nullptr, "Parameter 'u8' expects uint8_t"},
        {"{'u8': -1}", nullptr, "Parameter 'u8' expects uint64"},
        {"{'i8': -129}", nullptr, "Parameter 'i8' expects int8_t"},
        {"{'i32': 2147483648}", nullptr, "Parameter 'i32' expects int32_t"},
        {"{'color': 'Red'}", nullptr, "Invalid parameter 'Red'"},
        {"{'color': 1}", nullptr, "Invalid parameter type for 'color', expected: string"},
        {"{'flag': 1}", nullptr, "Invalid parameter type for 'flag', expected: boolean"},
        {"{'ratio': 'x'}", nullptr, "Invalid parameter type for 'ratio', expected: number"},
        {"{'ratio': 2}", nullptr, nullptr},
        {"{'inner': {'name': 'n', 'size': -1}}", nullptr,
         "Parameter 'inner.size' expects uint64"},
        {"{'inner': {'name': 'n', 'size': 1.5}}", nullptr,
         "Parameter 'inner.size' expects uint64"},
        {"{'inner': {'name': 'n', 'size': 18446744073709551615}}", nullptr, nullptr},
        {"{'inner': {}}", nullptr, "Parameter 'inner.name' is missing"},
        {"{'inner': 1}", nullptr, "Invalid parameter type for 'inner', expected: object"},
        {"{'items': {}}", nullptr, "Invalid parameter type for 'items', expected: array"},
        {"{'items': [{'name': 'a'}, {'name': 'b'}, {'size': 1}]}", nullptr,
         "Parameter 'items[2].name' is missing"},
        {"{'items': [{'name': 'a'}, {'name': 'b', 'x': 1}]}", nullptr,
         "Parameter 'items[1].x' is unexpected"},
        {"{'nums': [1, 2, 'x']}", nullptr,
         "Invalid parameter type for 'nums[2]', expected: integer"},
        {"{'colors': ['red', 'blue']}", nullptr, "Invalid parameter 'blue'"},
        {"{'ref': 5}", nullptr, "Invalid parameter type for 'ref', expected: Ref"},
        {"{'ref': true}", nullptr, "Invalid parameter type for 'ref', expected: Ref"},
        {"{'ref': {'name': 'a', 'bad': 1}}", nullptr, "Parameter 'ref.bad' is unexpected"},
        {"{'shape': {'kind': 'square'}}", nullptr, nullptr},
        {"{'shape': {'kind': 'square', 'radius': 1}}", nullptr,
         "Parameter 'shape.radius' is unexpected"},
        {"{'shape': {'kind': 'circle'}}", nullptr, "Parameter 'shape.radius' is missing"},
        {"{'shape': {'kind': 'oval'}}", nullptr, "Invalid parameter 'oval'"},
        {"{'nothing': 0}", nullptr, "Invalid parameter type for 'nothing', expected: null"},
        {"{'nothing': null, 'any': [1, {'a': 'b'}]}", nullptr, nullptr},
    };
    for (const InputCase &c : cases) {
        // All rows fail on the same source lines, so the trace is what names the row.
        SCOPED_TRACE(std::string("patch ") + (c.patch ? c.patch : "-") + " remove " +
                     (c.remove ? c.remove : "-"));
        YObject *tree = patched_json(c.patch, c.remove);
        // Declared inside the loop so that each row starts with a null error.
        Error *err = nullptr;
        Outer *out = read_outer(tree, yobject_input_visitor_new, &err);
        if (c.error) {
            EXPECT_EQ(out, nullptr);
            // An ASSERT, because the next line reads err. It leaves the test, so later rows do not
            // run after such a failure.
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        } else {
            // The streamed text is evaluated only when the assertion fails, which is when err is
            // not null.
            ASSERT_EQ(err, nullptr) << error_get_pretty(err);
            ASSERT_NE(out, nullptr);
            yapi_free_Outer(out);
        }
        yobject_decref(tree);
    }
}

TEST(InputVisitor, KeyvalCases)
{
    // All scalars arrive as text, so u8=-1 fails as "expects integer" and not as a range error. A
    // number must use up its whole text, which rules out 1x and 1.5x, and ratio must be finite,
    // which rules out 1e999 and nan. Paths are written with dots: 'items.2.name' where the strict
    // flavour says 'items[2].name'.
    const InputCase cases[] = {
        {"", nullptr, nullptr},
        {",extra=1", nullptr, "Parameter 'extra' is unexpected"},
        {",id=x", nullptr, "Parameter 'id' expects integer"},
        {",id=1x", nullptr, "Parameter 'id' expects integer"},
        {",u8=-1", nullptr, "Parameter 'u8' expects integer"},
        {",u8=256", nullptr, "Parameter 'u8' expects uint8_t"},
        {",flag=yes", nullptr, "Parameter 'flag' expects 'on' or 'off'"},
        {",flag=true", nullptr, "Parameter 'flag' expects 'on' or 'off'"},
        {",flag=ON", nullptr, "Parameter 'flag' expects 'on' or 'off'"},
        {",flag=1", nullptr, "Parameter 'flag' expects 'on' or 'off'"},
        {",ratio=1e999", nullptr, "Invalid parameter type for 'ratio', expected: number"},
        {",ratio=nan", nullptr, "Invalid parameter type for 'ratio', expected: number"},
        {",ratio=1.5x", nullptr, "Invalid parameter type for 'ratio', expected: number"},
        {",ratio=", nullptr, "Invalid parameter type for 'ratio', expected: number"},
        {",color=Red", nullptr, "Invalid parameter 'Red'"},
        {",inner.name.a=1", nullptr, "Parameters 'inner.name.*' are unexpected"},
        {",inner.name=a,inner.size=1k", nullptr, nullptr},
        {",inner.name=a,inner.size=-1", nullptr, "Parameter 'inner.size' expects size"},
        {",inner.name=a,inner.size=1q", nullptr, "Parameter 'inner.size' expects size"},
        {",items.0.name=a,items.1.name=b,items.2.size=1", nullptr,
         "Parameter 'items.2.name' is missing"},
        {",nums.0=1,nums.1=x", nullptr, "Parameter 'nums.1' expects integer"},
        {",nums.0=1,nums.1=0x10,nums.2=010", nullptr, nullptr},
        {",ref=node0", nullptr, nullptr},
        {",ref.name=n", nullptr, nullptr},
        {",shape.kind=circle,shape.radius=3", nullptr, nullptr},
    };
    for (const InputCase &c : cases) {
        // Appending works as an override because the last value of a repeated key counts: with
        // u8=255 followed by u8=256 the visitor sees 256.
        std::string text = std::string(base_keyval) + c.patch;
        SCOPED_TRACE(text);
        // Each row must be well-formed key=value text, so the parser may abort on error; the
        // expected errors have to come from the visitor.
        YDict *tree = keyval_parse(text.c_str(), nullptr, &error_abort);
        Error *err = nullptr;
        Outer *out = read_outer(YOBJECT(tree), yobject_input_visitor_new_keyval, &err);
        if (c.error) {
            EXPECT_EQ(out, nullptr);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        } else {
            ASSERT_EQ(err, nullptr) << error_get_pretty(err);
            ASSERT_NE(out, nullptr);
            yapi_free_Outer(out);
        }
        yobject_decref(tree);
    }
}

TEST(InputVisitor, KeyvalParsesTypedValuesFromText)
{
    // The appended flag=off replaces the flag=on of the base text, which the check on flag below
    // depends on.
    std::string text = std::string(base_keyval) +
                       ",inner.name=a,inner.size=1k,nums.0=1,nums.1=0x10,nums.2=010,"
                       "flag=off,ref.name=r";
    YDict *tree = keyval_parse(text.c_str(), nullptr, &error_abort);
    Outer *out = read_outer(YOBJECT(tree), yobject_input_visitor_new_keyval, &error_abort);
    // The record does not depend on the tree, so the tree can go before the members are read.
    yobject_decref(tree);

    EXPECT_EQ(out->id, 1);
    EXPECT_EQ(out->u8, 255);
    EXPECT_EQ(out->i8, -128);
    EXPECT_EQ(out->color, COLOR_DARK_BLUE);
    EXPECT_FALSE(out->flag);
    EXPECT_DOUBLE_EQ(out->ratio, 1.5);
    ASSERT_TRUE(out->has_inner);
    EXPECT_TRUE(out->inner->has_size);
    // The suffix k multiplies by 1024, so "1k" reads as 1024.
    EXPECT_EQ(out->inner->size, 1024u);
    ASSERT_TRUE(out->has_nums);
    intList *n = out->nums;
    // The prefix picks the base: "1" is decimal, "0x10" is hexadecimal 16 and "010" is octal 8.
    int64_t want[] = {1, 16, 8};
    for (int64_t w : want) {
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->value, w);
        n = n->next;
    }
    EXPECT_EQ(n, nullptr);
    ASSERT_TRUE(out->has_ref);
    // The alternate's type records which arm of the union is filled. ref.name makes ref a
    // dictionary, so definition is the arm to read; a plain ref=node0 would fill reference.
    EXPECT_EQ(out->ref->type, YTYPE_YDICT);
    EXPECT_STREQ(out->ref->u.definition.name, "r");
    EXPECT_FALSE(out->has_items);
    EXPECT_FALSE(out->has_shape);
    yapi_free_Outer(out);
}

TEST(InputVisitor, OptionalAbsentAndListShapes)
{
    YObject *tree = patched_json("{'items': [], 'nums': [4, 5, 6], 'ref': 'node0'}", nullptr);
    Outer *out = read_outer(tree, yobject_input_visitor_new, &error_abort);
    yobject_decref(tree);

    EXPECT_FALSE(out->has_inner);
    EXPECT_EQ(out->inner, nullptr);
    // The flag, not the pointer, tells an empty list from an absent one: both have a null items
    // pointer, but only the empty list sets has_items.
    EXPECT_TRUE(out->has_items);
    EXPECT_EQ(out->items, nullptr); /* an empty list is a null list */
    int cells = 0;
    for (intList *n = out->nums; n; n = n->next) {
        cells++;
    }
    EXPECT_EQ(cells, 3);
    // A string selects the reference arm, so u.definition must not be read here.
    EXPECT_EQ(out->ref->type, YTYPE_YSTRING);
    EXPECT_STREQ(out->ref->u.reference, "node0");
    yapi_free_Outer(out);
}

TEST(InputVisitor, TopLevelNamesAndLeftoverListElements)
{
    Error *err = nullptr;
    YObject *tree = yobject_from_json("[1]", &error_abort);
    // The root has no name, and a type error shows that as '<anonymous>'.
    EXPECT_EQ(read_outer(tree, yobject_input_visitor_new, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Invalid parameter type for '<anonymous>', expected: object");
    error_free(err);
    // error_free gets the pointer by value and cannot clear it, so err is reset by hand before it
    // is passed on again.
    err = nullptr;
    yobject_decref(tree);

    /* A narrow integer at the top level: the name reads "null". */
    tree = yobject_from_json("200", &error_abort);
    Visitor *v = yobject_input_visitor_new(tree);
    // 200 fits the 64-bit read but not int8_t, whose maximum is 127. The 7 shows that a failed
    // narrowing leaves the target alone.
    int8_t i8 = 7;
    visit_type_int8(v, nullptr, &i8, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'null' expects int8_t");
    EXPECT_EQ(i8, 7);
    error_free(err);
    err = nullptr;
    visit_free(v);
    yobject_decref(tree);

    /* A list walked only in part. */
    tree = yobject_from_json("{'nums': [1, 2]}", &error_abort);
    v = yobject_input_visitor_new(tree);
    // With a null slot and size 0 the dictionary is opened for lookups but no record is allocated.
    visit_start_struct(v, nullptr, nullptr, 0, &error_abort);
    GenericList *list = nullptr;
    // The visitor allocates the first cell itself, so it needs the size of the real cell type and
    // not that of GenericList.
    visit_start_list(v, "nums", &list, sizeof(intList), &error_abort);
    ASSERT_NE(list, nullptr);
    // List elements have no name. Only the first cell is read, and without a step to the next one
    // the 2 is left over for the check below.
    visit_type_int(v, nullptr, &reinterpret_cast<intList *>(list)->value, &error_abort);
    visit_check_list(v, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Only 1 list elements expected in nums");
    error_free(err);
    err = nullptr;
    // Ends come in the reverse order of starts, list before struct, and each gets the same slot as
    // its start call, here &list and then null.
    visit_end_list(v, reinterpret_cast<void **>(&list));
    // The cell belongs to the caller once the walk is over. There is only one and it holds a plain
    // integer, so g_free is enough.
    g_free(list);
    visit_end_struct(v, nullptr);
    visit_free(v);
    yobject_decref(tree);

    /* The key-value flavour meets a scalar that is not a string. */
    tree = yobject_from_json("{'id': 1}", &error_abort);
    // This flavour expects strings as scalars, as keyval_parse produces them. A tree made from
    // JSON breaks that rule, and the visitor reports an internal error instead of converting the
    // number.
    v = yobject_input_visitor_new_keyval(tree);
    visit_start_struct(v, nullptr, nullptr, 0, &error_abort);
    int64_t id = 0;
    visit_type_int(v, "id", &id, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Internal error: parameter id invalid");
    error_free(err);
    visit_end_struct(v, nullptr);
    visit_free(v);
    yobject_decref(tree);
}

TEST(InputVisitor, EnumAndNarrowFailuresKeepTheOldValue)
{
    // Each value is just wrong for its target: 'Red' differs from a known name in case only, 70000
    // is above 65535, and -32769 is one below the int16_t minimum.
    YObject *tree = yobject_from_json("{'c': 'Red', 'u': 70000, 'i': -32769}", &error_abort);
    Visitor *v = yobject_input_visitor_new(tree);
    Error *err = nullptr;
    visit_start_struct(v, nullptr, nullptr, 0, &error_abort);

    // Holds a valid value other than the first try would give, so an overwrite on failure would
    // show.
    Color c = COLOR_GREEN;
    visit_type_Color(v, "c", &c, &err);
    EXPECT_EQ(c, COLOR_GREEN);
    ASSERT_NE(err, nullptr);
    error_free(err);
    err = nullptr;

    uint16_t u = 9;
    visit_type_uint16(v, "u", &u, &err);
    EXPECT_EQ(u, 9);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'u' expects uint16_t");
    error_free(err);
    err = nullptr;

    int16_t i = 9;
    visit_type_int16(v, "i", &i, &err);
    EXPECT_EQ(i, 9);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'i' expects int16_t");
    error_free(err);

    visit_end_struct(v, nullptr);
    visit_free(v);
    yobject_decref(tree);
}

TEST(InputVisitor, FromString)
{
    Error *err = nullptr;
    // The text picks the flavour: key=value text gets the key-value visitor, while text opening
    // with a brace is read as JSON by the strict one.
    Visitor *v = yobject_input_visitor_new_str("id=1,label=x", nullptr, &error_abort);
    visit_start_struct(v, nullptr, nullptr, 0, &error_abort);
    int64_t id = 0;
    visit_type_int(v, "id", &id, &error_abort); /* text: only the key-value flavour */
    EXPECT_EQ(id, 1);
    visit_end_struct(v, nullptr);
    visit_free(v);

    v = yobject_input_visitor_new_str("{'id': 2}", nullptr, &error_abort);
    visit_start_struct(v, nullptr, nullptr, 0, &error_abort);
    visit_type_int(v, "id", &id, &error_abort);
    EXPECT_EQ(id, 2);
    // Passes because id is the only member and has been read. The walk before this one leaves
    // label unread, so it goes without the check.
    visit_check_struct(v, &error_abort);
    visit_end_struct(v, nullptr);
    visit_free(v);

    // The second argument is the key implied for a bare first value, so "node0" is read as
    // file=node0.
    v = yobject_input_visitor_new_str("node0", "file", &error_abort);
    visit_start_struct(v, nullptr, nullptr, 0, &error_abort);
    char *file = nullptr;
    visit_type_str(v, "file", &file, &error_abort);
    EXPECT_STREQ(file, "node0");
    // The visitor hands out a string of its own, which the caller has to free.
    g_free(file);
    visit_end_struct(v, nullptr);
    visit_free(v);

    // A failed constructor returns null, so there is no visitor to free, only the error.
    EXPECT_EQ(yobject_input_visitor_new_str("{", nullptr, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "JSON parse error");
    error_free(err);
    err = nullptr;

    // Here a is both a plain value and the prefix of a.b, which no tree can express, so the parse
    // fails before a visitor exists.
    EXPECT_EQ(yobject_input_visitor_new_str("a=1,a.b=2", nullptr, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Parameters 'a.*' used inconsistently");
    error_free(err);
}

// Reaches nested records, lists of records, integers and enums, both tagged kinds of member, and
// the largest uint64 value in size. It has no any member, because the record is also cloned.
const char deep_json[] =
    "{'id': -3, 'label': 'outer', 'u8': 200, 'i8': -5, 'i32': -70000, 'color': 'green',"
    " 'flag': true, 'ratio': 0.25,"
    " 'inner': {'name': 'in', 'size': 18446744073709551615},"
    " 'items': [{'name': 'a'}, {'name': 'b', 'size': 2}, {'name': 'c', 'size': 3}],"
    " 'nums': [1, -2, 3], 'colors': ['red', 'dark-blue'],"
    " 'ref': {'name': 'inline', 'size': 7},"
    " 'shape': {'kind': 'circle', 'tag': 't', 'radius': 9},"
    " 'nothing': null}";

YObject *output_of(Outer *out)
{
    YObject *result;
    // The constructor sets result to null at once, and only visit_complete fills it in. The
    // finished tree then belongs to the caller and outlives the visitor.
    Visitor *v = yobject_output_visitor_new(&result);
    EXPECT_EQ(result, nullptr);
    visit_type_Outer(v, nullptr, &out, &error_abort);
    visit_complete(v, &result);
    visit_free(v);
    return result;
}

TEST(OutputCloneDealloc, DeepRecordRoundTrips)
{
    YObject *tree = yobject_from_json(deep_json, &error_abort);
    Outer *out = read_outer(tree, yobject_input_visitor_new, &error_abort);

    YObject *written = output_of(out);
    // Equality also proves that unset optional members are not written: the first item has no size
    // in the source and must have none here.
    EXPECT_TRUE(yobject_is_equal(written, tree)) << json_of(written);
    yobject_decref(written);

    Outer *copy = yapi_clone(out, visit_type_Outer);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, out);
    /* Nothing is shared but the any value, whose reference is counted. */
    EXPECT_NE(copy->label, out->label);
    EXPECT_NE(copy->inner, out->inner);
    EXPECT_NE(copy->inner->name, out->inner->name);
    EXPECT_NE(copy->items, out->items);
    EXPECT_NE(copy->items->value, out->items->value);
    // Looks at the third cell, to show that the copy goes along the whole list and not just its
    // head.
    EXPECT_NE(copy->items->next->next, out->items->next->next);
    EXPECT_NE(copy->nums, out->nums);
    EXPECT_NE(copy->colors, out->colors);
    EXPECT_NE(copy->ref, out->ref);
    EXPECT_NE(copy->ref->u.definition.name, out->ref->u.definition.name);
    EXPECT_NE(copy->shape, out->shape);
    EXPECT_NE(copy->shape->tag, out->shape->tag);

    // The original goes first, so the copy has to be complete without it when it is written out
    // below.
    yapi_free_Outer(out);
    written = output_of(copy);
    EXPECT_TRUE(yobject_is_equal(written, tree)) << json_of(written);
    yobject_decref(written);
    yapi_free_Outer(copy);
    yobject_decref(tree);
}

TEST(OutputCloneDealloc, AnyMembersAreSharedOnOutput)
{
    /* The clone visitor takes no any members; input, output and free do. */
    YObject *tree = patched_json("{'any': {'k': [1, 'two', null]}}", nullptr);
    Outer *out = read_outer(tree, yobject_input_visitor_new, &error_abort);
    // Compares pointers: the record holds the tree's own value, not a copy of it. The output tree
    // below holds that same object too.
    EXPECT_EQ(out->any, ydict_get(yobject_to<YDict>(tree), "any"));
    YObject *written = output_of(out);
    EXPECT_TRUE(yobject_is_equal(written, tree)) << json_of(written);
    EXPECT_EQ(ydict_get(yobject_to<YDict>(written), "any"), out->any);
    yobject_decref(written);
    yapi_free_Outer(out);
    yobject_decref(tree);
}

TEST(OutputCloneDealloc, CloneOfAReferenceAlternateAndOfNull)
{
    Outer *none = nullptr;
    // Null is a valid input for both calls: the clone of nothing is null, and freeing it does
    // nothing.
    EXPECT_EQ(yapi_clone(none, visit_type_Outer), nullptr);
    yapi_free_Outer(nullptr);

    YObject *tree = patched_json("{'ref': 'node0', 'nothing': null}", nullptr);
    Outer *out = read_outer(tree, yobject_input_visitor_new, &error_abort);
    Outer *copy = yapi_clone(out, visit_type_Outer);
    EXPECT_STREQ(copy->ref->u.reference, "node0");
    EXPECT_NE(copy->ref->u.reference, out->ref->u.reference);
    // The null value is one shared object, so the copy points at the same ynull_ and there is
    // nothing to duplicate.
    EXPECT_EQ(copy->nothing, &ynull_);
    yapi_free_Outer(out);
    yapi_free_Outer(copy);
    yobject_decref(tree);
}

TEST(OutputCloneDealloc, CloneMembersCopiesStrings)
{
    Inner src = {const_cast<char *>("branch"), true, 3};
    Inner dst;
    // Fills a record that the caller provides instead of allocating one. dst starts uninitialised,
    // so the call has to set the plain fields as well as replace name with a copy.
    yapi_clone_members(&dst, &src, sizeof(src), visit_type_Inner_members);
    EXPECT_STREQ(dst.name, "branch");
    EXPECT_NE(dst.name, src.name);
    EXPECT_TRUE(dst.has_size);
    EXPECT_EQ(dst.size, 3u);
    // Only the copied string is on the heap. dst is on the stack and src.name is a literal, so
    // neither may be freed.
    g_free(dst.name);
}

TEST(OutputCloneDealloc, OutputDetails)
{
    /* A null string is written as "", an unset optional member not at all. */
    Inner in = {nullptr, false, 99};
    Inner *pin = &in;
    YObject *result;
    Visitor *v = yobject_output_visitor_new(&result);
    visit_type_Inner(v, nullptr, &pin, &error_abort);
    visit_complete(v, &result);
    visit_free(v);
    YDict *d = yobject_to<YDict>(result);
    ASSERT_NE(d, nullptr);
    // size holds 99 but has_size is false, and the flag decides, so name is the only key.
    EXPECT_EQ(ydict_size(d), 1u);
    EXPECT_STREQ(ydict_get_str(d, "name"), "");
    yobject_decref(result);

    /* An enumeration value outside its table fails and writes nothing. */
    v = yobject_output_visitor_new(&result);
    visit_start_struct(v, nullptr, nullptr, 0, &error_abort);
    Color c = COLOR__MAX;
    Error *err = nullptr;
    visit_type_Color(v, "color", &c, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Invalid parameter 'color'");
    error_free(err);
    err = nullptr;
    // The other end of the range. Without a member name the message reads 'null'.
    c = (Color)-1;
    visit_type_Color(v, nullptr, &c, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Invalid parameter 'null'");
    error_free(err);
    visit_end_struct(v, nullptr);
    visit_complete(v, &result);
    visit_free(v);
    // The struct itself is still written after both failures, but as an empty dictionary.
    EXPECT_EQ(ydict_size(yobject_to<YDict>(result)), 0u);
    yobject_decref(result);

    /* An empty list is an empty list value; without completion the tree
     * goes with the visitor and the slot stays null. */
    intList *empty = nullptr;
    v = yobject_output_visitor_new(&result);
    visit_type_intList(v, nullptr, &empty, &error_abort);
    visit_complete(v, &result);
    visit_free(v);
    ASSERT_NE(yobject_to<YList>(result), nullptr);
    EXPECT_TRUE(ylist_empty(yobject_to<YList>(result)));
    yobject_decref(result);

    YObject *tree = yobject_from_json(deep_json, &error_abort);
    Outer *out = read_outer(tree, yobject_input_visitor_new, &error_abort);
    v = yobject_output_visitor_new(&result);
    visit_type_Outer(v, nullptr, &out, &error_abort);
    visit_free(v);
    EXPECT_EQ(result, nullptr);
    yapi_free_Outer(out);
    yobject_decref(tree);
}

TEST(VisitorCore, KindsAndDefaults)
{
    YObject *result;
    Visitor *out = yobject_output_visitor_new(&result);
    Visitor *clone = yapi_clone_visitor_new();
    Visitor *dealloc = yapi_dealloc_visitor_new();
    YObject *tree = yobject_from_json("{}", &error_abort);
    Visitor *in = yobject_input_visitor_new(tree);

    // Only the input visitor counts as input; the clone visitor does not, although it also builds
    // records.
    EXPECT_TRUE(visit_is_input(in));
    EXPECT_FALSE(visit_is_input(clone));
    EXPECT_FALSE(visit_is_input(out));
    EXPECT_FALSE(visit_is_input(dealloc));

    /* The output visitor keeps the caller's flag; input reports presence. */
    bool present = true;
    EXPECT_TRUE(visit_optional(out, "x", &present));
    present = false;
    EXPECT_FALSE(visit_optional(out, "x", &present));
    visit_start_struct(in, nullptr, nullptr, 0, &error_abort);
    // Set to true first, so that the false afterwards must come from the visitor, which finds no x
    // in the empty dictionary.
    present = true;
    EXPECT_FALSE(visit_optional(in, "x", &present));
    EXPECT_FALSE(present);
    visit_end_struct(in, nullptr);

    visit_free(nullptr);
    // The input visitor reads from tree, so it is freed before the tree's reference is dropped.
    visit_free(in);
    visit_free(out);
    visit_free(clone);
    visit_free(dealloc);
    yobject_decref(tree);
}

TEST(VisitorCoreDeathTest, ContractViolationsStop)
{
    YObject *result;
    Visitor *out = yobject_output_visitor_new(&result);
    void *empty = nullptr;
    /* An output visitor handed an empty record slot. */
    EXPECT_DEATH(visit_start_struct(out, nullptr, &empty, 8, nullptr), "Assertion");
    /* A record size of zero with a slot. */
    Inner in = {};
    void *slot = &in;
    // Here the slot is filled and only the size is wrong. Both calls die in child processes, so
    // out is still unused in this one and is freed normally.
    EXPECT_DEATH(visit_start_struct(out, nullptr, &slot, 0, nullptr), "Assertion");
    visit_free(out);
}

} // namespace
