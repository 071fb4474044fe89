/*
 * Runs keyval_parse over a table of option strings and compares either the resulting tree or the
 * exact error text. Expected trees are written as JSON and parsed into objects, so the comparison
 * is between values and not between texts. A second test checks the types of the parsed values.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "yapi/ymp/ydict.h"
#include "yapi/ymp/yjson.h"
#include "yvor/keyval.h"

namespace {

// In each row exactly one of json and error is set, and json decides which outcome is checked.
struct KeyvalCase {
    const char *text;
    // Key for a first item that has no '=', or null for none. Later items still need their own
    // key.
    const char *implied_key;
    const char *json;  /* expected tree, or null when an error is expected */
    const char *error; /* expected message */
};

std::string json_of(const YObject *obj)
{
    YString *s = yobject_to_json(obj);
    // The text is copied before the reference is dropped. This string only serves failure
    // messages.
    std::string out = ystring_get_str(s);
    yobject_decref(s);
    return out;
}

// 127 characters is the longest key fragment accepted, and 128 is one too many. The limit applies
// to each part between dots.
const std::string frag127(127, 'a');
const std::string frag128(128, 'a');
const std::string long_key = frag127 + "=1";
const std::string too_long_key = frag128 + "=1";
const std::string too_long_fragment = "x." + frag128 + "=1";

TEST(Keyval, ParsesTreesAndReportsErrorsExactly)
{
    const std::string json127 = "{'" + frag127 + "': '1'}";
    // The wording depends on the key: a single name is a "Parameter", one part of a dotted key a
    // "Parameter fragment".
    const std::string too_long_msg = "Parameter '" + frag128 + "' is too long";
    const std::string too_long_frag_msg = "Parameter fragment '" + frag128 + "' is too long";
    // A dot opens a nested level, and a fragment of digits is a list index. Indexes may come in
    // any order but must run from 0 without a gap, and the first missing one is reported: l.0 with
    // l.2 names l.1. A repeated key keeps its last value, while a key cannot be both a value and a
    // parent. A doubled comma stands for one comma inside a value.
    const KeyvalCase cases[] = {
        {"", nullptr, "{}", nullptr},
        {",", nullptr, nullptr, "Invalid parameter ''"},
        {"a=1,a=2", nullptr, "{'a': '2'}", nullptr},
        {"a.b=1,a.c=x", nullptr, "{'a': {'b': '1', 'c': 'x'}}", nullptr},
        {"a=1,a.b=2", nullptr, nullptr, "Parameters 'a.*' used inconsistently"},
        {"a.b=2,a=1", nullptr, nullptr, "Parameters 'a.*' used inconsistently"},
        {"a.b.c=1,a.b=2", nullptr, nullptr, "Parameters 'a.b.*' used inconsistently"},
        {"l.0=x,l.1=y", nullptr, "{'l': ['x', 'y']}", nullptr},
        {"l.1=y,l.0=x", nullptr, "{'l': ['x', 'y']}", nullptr},
        {"l.0=x,l.2=y", nullptr, nullptr, "Parameter 'l.1' missing"},
        {"l.5=x", nullptr, nullptr, "Parameter 'l.0' missing"},
        {"l.0=x,l.a=y", nullptr, nullptr, "Parameters 'l.*' used inconsistently"},
        {"a.0.b=1,a.1.b=2", nullptr, "{'a': [{'b': '1'}, {'b': '2'}]}", nullptr},
        {"a.0.0=x,a.0.1=y", nullptr, "{'a': [['x', 'y']]}", nullptr},
        {"x.l.0=1,x.l.a=2", nullptr, nullptr, "Parameters 'x.l.*' used inconsistently"},
        /* Zero-padded indexes are the same index; the list stays bounded. */
        {"l.00=x", nullptr, "{'l': ['x']}", nullptr},
        {"l.2147483647=x", nullptr, nullptr, "Parameter 'l.0' missing"},
        {"l.99999999999999999999999=x", nullptr, nullptr, "Parameter 'l.0' missing"},
        {"raw,size=1", "driver", "{'driver': 'raw', 'size': '1'}", nullptr},
        {"driver=raw", "driver", "{'driver': 'raw'}", nullptr},
        {"raw", nullptr, nullptr, "Expected '=' after parameter 'raw'"},
        {"a=1,raw", "driver", nullptr, "Expected '=' after parameter 'raw'"},
        {"0=x", nullptr, nullptr, "Invalid parameter '0'"},
        {"a.1x=1", nullptr, nullptr, "Invalid parameter 'a.1x'"},
        {"a.=1", nullptr, nullptr, "Invalid parameter 'a.'"},
        {"a b=1", nullptr, nullptr, "Invalid parameter 'a b'"},
        {"__a.b_foo=1", nullptr, "{'__a.b_foo': '1'}", nullptr},
        {"a=x,,y", nullptr, "{'a': 'x,y'}", nullptr},
        {"a=a=b", nullptr, "{'a': 'a=b'}", nullptr},
        {"a=,b=", nullptr, "{'a': '', 'b': ''}", nullptr},
        {"a=1,", nullptr, "{'a': '1'}", nullptr},
        {long_key.c_str(), nullptr, json127.c_str(), nullptr},
        {too_long_key.c_str(), nullptr, nullptr, too_long_msg.c_str()},
        {too_long_fragment.c_str(), nullptr, nullptr, too_long_frag_msg.c_str()},
    };

    for (const KeyvalCase &c : cases) {
        SCOPED_TRACE(std::string("text: ") + c.text);
        Error *err = nullptr;
        YDict *dict = keyval_parse(c.text, c.implied_key, &err);
        if (c.json) {
            // The message is only built when the check fails, and err is not null then.
            ASSERT_EQ(err, nullptr) << error_get_pretty(err);
            ASSERT_NE(dict, nullptr);
            YObject *want = yobject_from_json(c.json, &error_abort);
            EXPECT_TRUE(yobject_is_equal(YOBJECT(dict), want))
                << json_of(YOBJECT(dict)) << " vs " << c.json;
            yobject_decref(want);
            yobject_decref(dict);
        } else {
            // On failure the result is null and the error belongs to the caller, who frees it.
            EXPECT_EQ(dict, nullptr);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        }
    }
}

TEST(Keyval, LeavesAreStringsAndListsAreYLists)
{
    // The values look like a number and a boolean, but the parser does no typing and leaves them
    // as strings.
    YDict *dict = keyval_parse("n=1,b=on,l.0=2", nullptr, &error_abort);
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(yobject_type(ydict_get(dict, "n")), YTYPE_YSTRING);
    EXPECT_EQ(yobject_type(ydict_get(dict, "b")), YTYPE_YSTRING);
    YList *l = ydict_get_ylist(dict, "l");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(ylist_size(l), 1u);
    // Releases the whole tree, so l must not be used after this and needs no release of its own.
    yobject_decref(dict);
}

} // namespace
