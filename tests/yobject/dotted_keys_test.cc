/*
 * Dotted keys: flatten, crumple, array split and count, renames.
 */
#include "yvor/osdep.h"
#include "block/yobject-util.h"
#include "yapi/ymp/yjson.h"

#include <string>

#include <gtest/gtest.h>

/* A dictionary from JSON text (the tests' shorthand). */
static YDict *Dict(const char *json)
{
    YDict *d = yobject_to<YDict>(yobject_from_json(json, &error_abort));
    // The cast gives null for a value that is not a dictionary, so a list or scalar in a test
    // table stops here and not in a later call.
    yvor_assert(d);
    return d;
}

static std::string Json(const YObject *obj)
{
    YString *s = yobject_to_json(obj);
    std::string out = ystring_get_str(s);
    yobject_decref(s);
    return out;
}

static ::testing::AssertionResult SameValue(const YObject *got, const char *want_json)
{
    // The expected tree is owned and released here, while got stays with the caller.
    YObject *want = yobject_from_json(want_json, &error_abort);
    bool eq = yobject_is_equal(got, want);
    yobject_decref(want);
    if (eq) {
        return ::testing::AssertionSuccess();
    }
    // got may be null when the call under test failed, so it is not passed to Json in that case.
    return ::testing::AssertionFailure() << "got " << (got ? Json(got) : "(null)")
                                         << ", want " << want_json;
}

TEST(Flatten, NestedDictionariesAndLists)
{
    // Path parts are joined with dots and list positions become keys, so the true inside 'a' ends
    // up at 'a.b.1.c'.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"{'a': {'b': [1, {'c': true}]}}", "{'a.b.0': 1, 'a.b.1.c': true}"},
        {"{'x': 1, 'y': {'z': 's', 'w': null}}", "{'x': 1, 'y.z': 's', 'y.w': null}"},
        /* Empty containers vanish. */
        {"{'e': {}, 'l': [], 'k': 1}", "{'k': 1}"},
        /* Lists of lists. */
        {"{'m': [[1, 2], [3]]}", "{'m.0.0': 1, 'm.0.1': 2, 'm.1.0': 3}"},
        /* A nested value overwrites the same dotted key given flat. */
        {"{'a.b': 1, 'a': {'b': 2}}", "{'a.b': 2}"},
        {"{}", "{}"},
    };
    for (const auto &c : cases) {
        YDict *d = Dict(c.in);
        // Works in place: d itself is changed, and there is no separate result to release.
        ydict_flatten(d);
        EXPECT_TRUE(SameValue(YOBJECT(d), c.out)) << c.in;
        yobject_decref(d);
    }
}

TEST(Flatten, SharedListIsLeftIntact)
{
    YDict *d = Dict("{'l': [1, 2]}");
    // With this second reference the list is shared, so flattening may not empty it while moving
    // its elements into d.
    YList *l = yobject_ref(ydict_get_ylist(d, "l"));
    ydict_flatten(d);
    EXPECT_EQ(ylist_size(l), 2u);
    // Flattening removed 'l' from d and dropped that reference, which leaves only the one taken
    // above.
    EXPECT_EQ(l->base.refcnt, 1u);
    EXPECT_EQ(ydict_get_int(d, "l.1"), 2);
    yobject_decref(l);
    yobject_decref(d);
}

TEST(Crumple, Successes)
{
    // A single dot separates levels and a double dot stands for a literal one, so 'x..y.z' is z
    // inside 'x.y'. When all keys of a level are indexes it becomes a list ordered by index, which
    // is why '1' given before '0' still yields a, b.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"{'a.b': 1, 'a.c': 2}", "{'a': {'b': 1, 'c': 2}}"},
        {"{'x..y': 1}", "{'x.y': 1}"},
        {"{'x..y.z': 1, 'x..y.w': 2}", "{'x.y': {'z': 1, 'w': 2}}"},
        {"{'a.b..c': 1}", "{'a': {'b.c': 1}}"},
        {"{'1': 'b', '0': 'a'}", "['a', 'b']"},
        {"{'l.0.n': 1, 'l.1.n': 2, 'k': 'v'}", "{'l': [{'n': 1}, {'n': 2}], 'k': 'v'}"},
        {"{'m.0.0': 1, 'm.0.1': 2, 'm.1.0': 3}", "{'m': [[1, 2], [3]]}"},
        /* A key ending in a separator has an empty suffix. */
        {"{'a.': 1}", "{'a': {'': 1}}"},
        {"{}", "{}"},
    };
    for (const auto &c : cases) {
        YDict *d = Dict(c.in);
        Error *err = nullptr;
        YObject *res = ydict_crumple(d, &err);
        EXPECT_EQ(err, nullptr) << c.in << ": " << (err ? error_get_pretty(err) : "");
        EXPECT_TRUE(SameValue(res, c.out)) << c.in;
        yobject_decref(res);
        error_free(err);
        yobject_decref(d);
    }
}

TEST(Crumple, SharesScalarsAndLeavesTheSourceAlone)
{
    YDict *d = Dict("{'a.b': 'x'}");
    YObject *x = ydict_get(d, "a.b");
    YObject *res = ydict_crumple(d, &error_abort);
    // The same object is found by pointer, so the scalar is shared and not copied. Its two
    // references are the one in d and the one in res.
    EXPECT_EQ(ydict_get(ydict_get_ydict(yobject_to<YDict>(res), "a"), "b"), x);
    EXPECT_EQ(x->refcnt, 2u);
    EXPECT_EQ(ydict_size(d), 1u);
    yobject_decref(res);
    yobject_decref(d);
}

TEST(Crumple, Failures)
{
    // A list needs as many elements as its largest index plus one: '0' and '2' are 2 elements
    // where 3 are needed. '00' converts to 0 and passes that test, but the lookup under the key
    // "0" then finds nothing.
    const struct {
        const char *in, *msg;
    } cases[] = {
        {"{'0': 1, '2': 2}", "List indices are not contiguous, saw 2 elements but 2 largest index"},
        {"{'0': 1, 'x': 2}", "Cannot mix list and non-list keys"},
        {"{'a': {'b': 1}}", "Value a is not a scalar"},
        {"{'a': [1]}", "Value a is not a scalar"},
        /* Indexes that convert but are not written canonically. */
        {"{'00': 1}", "Missing list index 0"},
        {"{'+0': 1}", "Missing list index 0"},
        {"{'-1': 1}", "List indices are not contiguous, saw 1 elements but -1 largest index"},
        /* A failure deep inside fails the whole. */
        {"{'a.b.0': 1, 'a.b.x': 2}", "Cannot mix list and non-list keys"},
    };
    for (const auto &c : cases) {
        YDict *d = Dict(c.in);
        Error *err = nullptr;
        // The source is not consumed by a failure, so it is still released below.
        EXPECT_EQ(ydict_crumple(d, &err), nullptr) << c.in;
        ASSERT_NE(err, nullptr) << c.in;
        EXPECT_STREQ(error_get_pretty(err), c.msg) << c.in;
        error_free(err);
        yobject_decref(d);
    }
}

TEST(Crumple, PrefixConflictMessageFollowsIterationOrder)
{
    YDict *d = Dict("{'a': 1, 'a.b': 2}");
    // The order of keys in the dictionary is not fixed, and the message depends on which of the
    // two is met first, so the test asks the dictionary.
    bool scalar_first = !strcmp(ydict_entry_key(ydict_first(d)), "a");
    Error *err = nullptr;
    EXPECT_EQ(ydict_crumple(d, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), scalar_first ? "Key a prefix is already set as a scalar"
                                                     : "Key a prefix is already set as a dict");
    error_free(err);
    yobject_decref(d);
}

TEST(Crumple, FlattenRoundTrip)
{
    const char *json = "{'driver': 'qcow2', 'file': {'driver': 'file', 'filename': 'a.b'},"
                       " 'list': [{'x': 1}, [2, 3], 'four']}";
    YDict *d = Dict(json);
    /* Flattening empties the nested dictionaries, so it works on a copy. */
    YDict *flat = Dict(json);
    ydict_flatten(flat);
    // The round trip holds because the JSON has no empty containers, which flattening drops, and
    // no dots in its keys, which would be taken as separators. The dot in the value 'a.b' does not
    // matter.
    YObject *back = ydict_crumple(flat, &error_abort);
    EXPECT_TRUE(yobject_is_equal(back, YOBJECT(d)));
    yobject_decref(back);
    yobject_decref(flat);
    yobject_decref(d);
}

TEST(ArraySplit, ValuesAndPrefixes)
{
    YDict *src = Dict("{'0': 'zero', '1.x': 1, '1.y': 2, '3': 'three'}");
    YList *list;
    // Elements move out of src, starting at index 0 and stopping at the first gap. Index 0 is a
    // value, 1 is a prefix whose keys form a dictionary, and 2 is missing, so '3' stays behind.
    ydict_array_split(src, &list);
    EXPECT_TRUE(SameValue(YOBJECT(list), "['zero', {'x': 1, 'y': 2}]"));
    EXPECT_TRUE(SameValue(YOBJECT(src), "{'3': 'three'}"));
    yobject_decref(list);
    yobject_decref(src);

    /* An element that is both a value and a prefix stops the split. */
    src = Dict("{'0': 1, '0.a': 2}");
    ydict_array_split(src, &list);
    // The list is still created when the split stops at once, so it has to be released even when
    // empty.
    EXPECT_TRUE(ylist_empty(list));
    EXPECT_EQ(ydict_size(src), 2u);
    yobject_decref(list);
    yobject_decref(src);
}

TEST(ArrayEntries, CountsOrRejects)
{
    const struct {
        const char *in, *prefix;
        // Number of elements, or -EINVAL. 'p.1.a' and 'p.1.b' count as one element, and a key
        // without the prefix, such as 'other', is ignored. An empty prefix makes the whole
        // dictionary the array.
        int result;
    } cases[] = {
        {"{'p.0': 1, 'p.1.a': 2, 'p.1.b': 3, 'other': 4}", "p.", 2},
        {"{'0': 1, '1': 2}", "", 2},
        {"{}", "", 0},
        {"{'p.0': 1, 'p.0.a': 2}", "p.", -EINVAL},
        /* p.2 belongs to no element, since p.1 is missing. */
        {"{'p.0': 1, 'p.2': 2}", "p.", -EINVAL},
        {"{'p.x': 1}", "p.", -EINVAL},
    };
    for (const auto &c : cases) {
        YDict *d = Dict(c.in);
        EXPECT_EQ(ydict_array_entries(d, c.prefix), c.result) << c.in;
        yobject_decref(d);
    }
}

TEST(RenameKeys, MovesAndConflicts)
{
    // Pairs are applied in order up to the null entry that ends the table.
    static const YDictRenames renames[] = {{"old", "new"}, {"a", "b"}, {nullptr, nullptr}};
    YDict *d = Dict("{'old': 1, 'a': 2}");
    EXPECT_TRUE(ydict_rename_keys(d, renames, &error_abort));
    EXPECT_TRUE(SameValue(YOBJECT(d), "{'new': 1, 'b': 2}"));
    yobject_decref(d);

    // Renaming 'a' would overwrite the 'b' already present, so the call refuses. The first pair
    // has no such conflict.
    d = Dict("{'old': 1, 'a': 2, 'b': 3}");
    Error *err = nullptr;
    EXPECT_FALSE(ydict_rename_keys(d, renames, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "'b' and its alias 'a' can't be used at the same time");
    /* The pair before the conflict stays applied. */
    EXPECT_TRUE(SameValue(YOBJECT(d), "{'new': 1, 'a': 2, 'b': 3}"));
    error_free(err);
    yobject_decref(d);
}
