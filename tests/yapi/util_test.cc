/*
 * Checks the enum helpers, the name parser and the event envelope, then sends a test event through
 * emitters that the tests supply. The emitter is one process-wide setting, so a test that installs
 * one takes it out again after sending. What capture_emit receives stays in two file-level
 * variables, and each test block drops that reference and clears the pointer when it is done.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "yapi/util.h"
#include "yapi/ymp-event.h"
#include "yapi/ymp/ydict.h"

namespace {

TEST(YapiEnum, LookupAndParse)
{
    EXPECT_STREQ(yapi_enum_lookup(&Color_lookup, COLOR_DARK_BLUE), "dark-blue");

    Error *err = nullptr;
    EXPECT_EQ(yapi_enum_parse(&Color_lookup, "green", -1, &err), COLOR_GREEN);
    EXPECT_EQ(err, nullptr);
    // A null string means "not given": the default 42 comes back and err stays null. An unknown
    // string returns the same 42, so only err tells the two apart.
    EXPECT_EQ(yapi_enum_parse(&Color_lookup, nullptr, 42, &err), 42);
    EXPECT_EQ(err, nullptr);
    // Matching is case-sensitive, so "Green" does not find "green". With a null errp the error is
    // dropped and the default still comes back.
    EXPECT_EQ(yapi_enum_parse(&Color_lookup, "Green", 42, nullptr), 42);
    EXPECT_EQ(yapi_enum_parse(&Color_lookup, "Green", 42, &err), 42);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "invalid parameter value: Green");
    error_free(err);
}

TEST(YapiEnumDeathTest, LookupOutsideTableStops)
{
    // Both ends are tried, above the table and below zero. Each death check runs in a child
    // process, so the second is reached.
    EXPECT_DEATH(yapi_enum_lookup(&Color_lookup, COLOR__MAX), "Assertion");
    EXPECT_DEATH(yapi_enum_lookup(&Color_lookup, -1), "Assertion");
}

TEST(YapiName, Syntax)
{
    const struct {
        const char *str;
        bool complete;
        // Length of the name at the start of str, or -1 if there is none. With complete set, text
        // left after the name also gives -1, so "foo.bar" gives 3 or -1. A downstream prefix
        // counts: "__a.b_" is 6 and "foo" 3, hence 9.
        int want;
    } cases[] = {
        {"foo-bar_1", false, 9},
        {"foo-bar_1", true, 9},
        {"foo.bar", false, 3},
        {"foo.bar", true, -1},
        {"foo=1", false, 3},
        {"1foo", false, -1},
        {"", false, -1},
        {"_", false, -1},
        {"_foo", false, -1},
        {"__a.b_foo", false, 9},
        {"__a.b_foo", true, 9},
        {"___foo", false, 6},  /* empty downstream domain */
        {"__a.b", false, -1},  /* domain never closed */
        {"__a_1x", false, -1}, /* name proper must start with a letter */
        {"a\xc3\xa9", false, 1},
        {"a\xc3\xa9", true, -1},
        {"\xc3\xa9", false, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse_yapi_name(c.str, c.complete), c.want)
            << "'" << c.str << "' complete " << c.complete;
    }
}

TEST(YmpEvent, EnvelopeHoldsEventAndTimestamp)
{
    YDict *d = ymp_event_build_dict("DEVICE_TRAY_MOVED");
    EXPECT_EQ(ydict_size(d), 2u);
    EXPECT_STREQ(ydict_get_str(d, "event"), "DEVICE_TRAY_MOVED");
    YDict *ts = ydict_get_ydict(d, "timestamp");
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ydict_size(ts), 2u);
    EXPECT_GT(ydict_get_int(ts, "seconds"), 1000000000);
    int64_t us = ydict_get_int(ts, "microseconds");
    // Only the part below a full second belongs here, so the range is 0 to 999999.
    EXPECT_GE(us, 0);
    EXPECT_LT(us, 1000000);
    yobject_decref(d);
}

YDict *captured;
int captured_event = -1;

void capture_emit(int event, YDict *dict, Error **)
{
    captured_event = event;
    // Null on the first call, so this needs yobject_decref to accept null. The new dictionary gets
    // its own reference because the sender releases its own after emitting.
    yobject_decref(captured);
    captured = yobject_ref(dict);
}

void failing_emit(int, YDict *, Error **errp)
{
    error_setg(errp, "emitter failed");
}

TEST(YmpEvent, SenderWithoutEmitterReturnsAtOnce)
{
    ymp_event_set_func_emit(nullptr);
    EXPECT_EQ(ymp_event_get_func_emit(), nullptr);
    Error *err = nullptr;
    yapi_event_send_test_event("node0", true, 5, &err);
    EXPECT_EQ(err, nullptr);
    /* The aborting sink proves nothing at all was reported. */
    yapi_event_send_test_event("node0", false, 0, &error_abort);
}

TEST(YmpEvent, SenderHandsEnvelopeToEmitter)
{
    ymp_event_set_func_emit(capture_emit);
    EXPECT_EQ(ymp_event_get_func_emit(), capture_emit);
    yapi_event_send_test_event("node0", true, 4096, &error_abort);
    // Taken out before the assertions, since a failing ASSERT leaves the test early and would
    // leave the emitter installed for later tests.
    ymp_event_set_func_emit(nullptr);

    ASSERT_NE(captured, nullptr);
    EXPECT_EQ(captured_event, TEST_EVENT_NUMBER);
    EXPECT_EQ(ydict_size(captured), 3u);
    EXPECT_STREQ(ydict_get_str(captured, "event"), "TEST_EVENT");
    YDict *ts = ydict_get_ydict(captured, "timestamp");
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(yobject_type(ydict_get(ts, "seconds")), YTYPE_YNUM);
    EXPECT_EQ(yobject_type(ydict_get(ts, "microseconds")), YTYPE_YNUM);
    YDict *data = ydict_get_ydict(captured, "data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(ydict_size(data), 2u);
    EXPECT_STREQ(ydict_get_str(data, "node"), "node0");
    EXPECT_EQ(ydict_get_int(data, "size"), 4096);
    /* The sender dropped its reference: ours is the only one left. */
    EXPECT_EQ(YOBJECT(captured)->refcnt, 1u);
    yobject_decref(captured);
    captured = nullptr;

    /* Without the optional member the payload lacks its key. */
    yapi_event_send_test_event("node1", false, 0, &error_abort);
    // No emitter was set for that send, so nothing may have been captured.
    EXPECT_EQ(captured, nullptr);
    ymp_event_set_func_emit(capture_emit);
    yapi_event_send_test_event("node1", false, 0, &error_abort);
    ymp_event_set_func_emit(nullptr);
    ASSERT_NE(captured, nullptr);
    data = ydict_get_ydict(captured, "data");
    ASSERT_NE(data, nullptr);
    EXPECT_FALSE(ydict_haskey(data, "size"));
    yobject_decref(captured);
    captured = nullptr;

    /* An emitter's error reaches the caller. */
    ymp_event_set_func_emit(failing_emit);
    Error *err = nullptr;
    yapi_event_send_test_event("node1", false, 0, &err);
    ymp_event_set_func_emit(nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "emitter failed");
    error_free(err);
}

} // namespace
