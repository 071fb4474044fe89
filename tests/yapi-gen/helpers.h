/*
 * Reading, writing and comparing generated schema values in tests.
 */
#ifndef TESTS_YAPI_GEN_HELPERS_H
#define TESTS_YAPI_GEN_HELPERS_H

#include <gtest/gtest.h>

#include <string>

#include "yapi/visitor.h"
#include "yapi/ymp/yjson.h"
#include "yapi/ymp/ystring.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"

namespace yapi_test {

// The shape of the generated visit functions for types held by pointer. The double pointer lets an
// input visitor store a new value and an output visitor read an existing one. Enumerations are
// visited through a plain pointer and do not fit it.
template <typename T> using VisitFn = void (*)(Visitor *, const char *, T **, Error **);

/* Reads json (strict) or a dictionary of texts (keyval) as a T. */
template <typename T>
inline T *read(const char *json, VisitFn<T> visit, std::string *error, bool keyval = false)
{
    // Malformed JSON is a mistake in the test and aborts; only errors from the visit are handed to
    // the caller.
    YObject *obj = yobject_from_json(json, &error_abort);
    Visitor *v = keyval ? yobject_input_visitor_new_keyval(obj) : yobject_input_visitor_new(obj);
    yobject_decref(obj);
    T *result = nullptr;
    Error *err = nullptr;
    visit(v, nullptr, &result, &err);
    visit_free(v);
    if (err) {
        EXPECT_EQ(result, nullptr) << "a failed input leaves no partial value";
        if (error) {
            *error = error_get_pretty(err);
        }
        error_free(err);
    } else if (error) {
        // Clears a message left by an earlier call, so an empty string means success.
        error->clear();
    }
    return result;
}

// The expectations record a failure without stopping the test, so null can still be returned. On
// success the caller owns the value and frees it with the function of its type.
template <typename T> inline T *read_ok(const char *json, VisitFn<T> visit, bool keyval = false)
{
    std::string error;
    T *result = read(json, visit, &error, keyval);
    EXPECT_EQ(error, "") << json;
    EXPECT_NE(result, nullptr) << json;
    return result;
}

/* The value written by the output visitor, one reference. */
template <typename T> inline YObject *write(T *value, VisitFn<T> visit)
{
    YObject *out = nullptr;
    Visitor *v = yobject_output_visitor_new(&out);
    visit(v, nullptr, &value, &error_abort);
    // The output reaches "out" only here, so this must come after the visit and before the visitor
    // is freed.
    visit_complete(v, &out);
    visit_free(v);
    return out;
}

/* Output equals the JSON text expected. */
template <typename T>
inline ::testing::AssertionResult writes(T *value, VisitFn<T> visit, const char *expected)
{
    YObject *got = write(value, visit);
    YObject *want = yobject_from_json(expected, &error_abort);
    bool same = yobject_is_equal(got, want);
    YString *text = yobject_to_json(got);
    // The text is copied because the string object is released before the message is built.
    std::string got_text = ystring_get_str(text);
    yobject_decref(text);
    yobject_decref(got);
    yobject_decref(want);
    if (same) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "wrote " << got_text << ", expected " << expected;
}

} // namespace yapi_test

#endif /* TESTS_YAPI_GEN_HELPERS_H */
