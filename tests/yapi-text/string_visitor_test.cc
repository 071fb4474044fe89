/*
 * Runs text through the string input visitor to get values, and values through the string output
 * visitor to get text, and finally feeds output back in as input. The helpers take a visitor from
 * creation to free, so most tests are tables of text, values and exact error messages. Integer
 * lists behave as sets of ranges in both directions: duplicates vanish, and the order is that of
 * the unsigned 64-bit pattern, so negative numbers come last. The list cells stay with the
 * helpers, which free them after the visitor has ended the list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "yvor/osdep.h"
#include "yapi/string-input-visitor.h"
#include "yapi/string-output-visitor.h"
#include "yapi/visitor.h"
#include "yapi/ymp/ynull.h"

namespace {

/* The cell shape of a generated integer list. */
struct Int64List {
    // The link comes first because cells are cast to GenericList *; the cell size passed with each
    // call tells the visitor how large the whole cell is.
    Int64List *next;
    int64_t value;
};
struct UInt64List {
    UInt64List *next;
    uint64_t value;
};

// Frees only the cells, which is enough because the values are plain integers. A null list does
// nothing.
template <typename List> void free_list(List *l)
{
    while (l) {
        // The link has to be read before its cell is freed.
        List *next = l->next;
        g_free(l);
        l = next;
    }
}

/* Reads text as a list of signed integers; the error text, or "" on success. */
std::string read_int_list(const char *text, std::vector<int64_t> *out)
{
    Visitor *v = string_input_visitor_new(text);
    Int64List *head = nullptr;
    Error *err = nullptr;
    // Text that does not parse fails here, under the name 'l'. The elements below are visited
    // without a name, so an error from one of them says 'null' instead.
    visit_start_list(v, "l", (GenericList **)&head, sizeof(Int64List), &err);
    // Empty text leaves head null, so the loop is skipped and the result is an empty list without
    // an error.
    for (Int64List *tail = head; tail;) {
        visit_type_int64(v, nullptr, &tail->value, &err);
        if (err) {
            break;
        }
        tail = (Int64List *)visit_next_list(v, (GenericList *)tail, sizeof(Int64List));
    }
    // Looking for leftover values makes sense only if the loop ran to its end; after an error the
    // first message is the one to keep.
    if (!err) {
        visit_check_list(v, &err);
    }
    visit_end_list(v, (void **)&head);
    // Values are handed out only on success, so a failing case can expect an empty vector even if
    // some cells were already filled.
    for (Int64List *l = head; l && !err; l = l->next) {
        out->push_back(l->value);
    }
    free_list(head);
    visit_free(v);
    // The message belongs to the error, so it is copied before error_free.
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    return msg;
}

// Visits one value named 'm' and returns the error text, or "" on success. T must be exactly the
// type the visit function points to. What the caller stored in *out beforehand shows whether a
// failed visit wrote to it.
template <typename T, typename Fn> std::string read_scalar(const char *text, T *out, Fn visit)
{
    Visitor *v = string_input_visitor_new(text);
    Error *err = nullptr;
    visit(v, "m", out, &err);
    visit_free(v);
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    return msg;
}

TEST(StringInputVisitor, IntegerLists)
{
    const std::string bad = "Parameter 'l' expects an int64 value or range";
    // In "2-4,3-6,8,7" the first two ranges overlap and become 2-6, 8 stands apart, and 7 then
    // closes the gap to give 2-8. Prefixes follow C, so 0x10 is 16 and 010 is 8. A reversed range,
    // an empty item or a missing end rejects the whole text, including the items before it.
    struct Case {
        const char *text;
        std::vector<int64_t> values;
        std::string error;
    } cases[] = {
        {"1-3,7", {1, 2, 3, 7}, ""},
        {"7,1-3", {1, 2, 3, 7}, ""},
        {"1,1,2", {1, 2}, ""},
        {"2-4,3-6,8,7", {2, 3, 4, 5, 6, 7, 8}, ""},
        {"-2,3", {3, -2}, ""}, /* unsigned order: non-negative first */
        {"-1-1", {0, 1, -1}, ""}, /* across zero: kept as two ranges */
        {"0x10,010", {8, 16}, ""},
        {"", {}, ""},
        {"5-3", {}, bad},
        {"1;2", {}, bad},
        {"1,", {}, bad},
        {"1,,2", {}, bad},
        {"1-", {}, bad},
        {"1-2-3", {}, bad},
        {"x", {}, bad},
        {"0x", {}, bad},
        /* Beyond int64: read, but no signed element can take it. */
        {"9223372036854775808", {}, "Parameter 'null' expects an int64 value or range"},
        {"-9223372036854775809", {}, bad},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<int64_t> got;
        EXPECT_EQ(read_int_list(c.text, &got), c.error);
        EXPECT_EQ(got, c.values);
    }
}

TEST(StringInputVisitor, RangesHoldAtMost65536Values)
{
    std::vector<int64_t> got;
    // The limit counts values, not the distance between the ends: 65535 - 0 + 1 = 65536 is just
    // allowed.
    EXPECT_EQ(read_int_list("0-65535", &got), "");
    ASSERT_EQ(got.size(), 65536u);
    EXPECT_EQ(got.back(), 65535);

    got.clear();
    // One value more fails the whole list instead of cutting it short.
    EXPECT_EQ(read_int_list("0-65536", &got),
              "Parameter 'l' expects an int64 value or range");
    EXPECT_TRUE(got.empty());

    /* Near the top the bound cannot overflow. */
    got.clear();
    EXPECT_EQ(read_int_list("9223372036854775806-9223372036854775807", &got), "");
    EXPECT_EQ(got, (std::vector<int64_t>{INT64_MAX - 1, INT64_MAX}));
}

TEST(StringInputVisitor, SingleIntegerNeedsExactlyOneValue)
{
    // "5-5" is a range but holds one value, so it passes. "5-7" and "5,9" parse but hold several,
    // and their message lacks "or range"; the longer message means that the text gave no value at
    // all.
    struct Case {
        const char *text;
        int64_t value; /* unchanged (-99) on error */
        const char *error;
    } cases[] = {
        {"5", 5, ""},
        {"0x10", 16, ""},
        {"010", 8, ""},
        {"-7", -7, ""},
        {"5-5", 5, ""},
        {"5-7", -99, "Parameter 'm' expects an int64 value"},
        {"5,9", -99, "Parameter 'm' expects an int64 value"},
        {"", -99, "Parameter 'm' expects an int64 value or range"},
        {"abc", -99, "Parameter 'm' expects an int64 value or range"},
    };
    for (const Case &c : cases) {
        int64_t val = -99;
        EXPECT_EQ(read_scalar(c.text, &val, visit_type_int64), c.error) << c.text;
        EXPECT_EQ(val, c.value) << c.text;
    }
}

TEST(StringInputVisitor, UnsignedIntegers)
{
    // Row four is 2^64, one more than 64 bits can hold, so it already fails in parsing. "1,2"
    // parses and fails only for holding two values.
    struct Case {
        const char *text;
        uint64_t value;
        const char *error;
    } cases[] = {
        {"18446744073709551615", UINT64_MAX, ""},
        {"0xffffffffffffffff", UINT64_MAX, ""},
        {"-1", UINT64_MAX, ""}, /* the same 64-bit pattern */
        {"18446744073709551616", 0, "Parameter 'm' expects an int64 value or range"},
        {"1,2", 0, "Parameter 'm' expects a uint64 value"},
    };
    for (const Case &c : cases) {
        uint64_t val = 0;
        EXPECT_EQ(read_scalar(c.text, &val, visit_type_uint64), c.error) << c.text;
        EXPECT_EQ(val, c.value) << c.text;
    }
    /* Narrow integers are range-checked by the visitor core. */
    uint16_t u16 = 0;
    // 65535 is the largest uint16_t. 65536 is still a good 64-bit integer, so the error names the
    // narrow type and not a range.
    EXPECT_EQ(read_scalar("65535", &u16, visit_type_uint16), "");
    EXPECT_EQ(u16, 65535);
    EXPECT_EQ(read_scalar("65536", &u16, visit_type_uint16),
              "Parameter 'm' expects uint16_t");
}

TEST(StringInputVisitor, OtherScalarsReadTheWholeText)
{
    struct BoolCase {
        const char *text;
        bool value;
        const char *error;
    } bools[] = {
        {"YES", true, ""},          {"True", true, ""},
        {"on", true, ""},           {"oFF", false, ""},
        {"no", false, ""},          {"FALSE", false, ""},
        {"1", true, "Invalid parameter type for 'm', expected: boolean"},
        {"", true, "Invalid parameter type for 'm', expected: boolean"},
    };
    for (const BoolCase &c : bools) {
        // Starting from true makes a false result proof of a write, and lets the error rows show
        // that the value was left alone.
        bool val = true;
        EXPECT_EQ(read_scalar(c.text, &val, visit_type_bool), c.error) << c.text;
        EXPECT_EQ(val, c.value) << c.text;
    }

    double d = 0;
    EXPECT_EQ(read_scalar("1.5e3", &d, visit_type_number), "");
    EXPECT_EQ(d, 1500);
    EXPECT_EQ(read_scalar("1.5x", &d, visit_type_number),
              "Invalid parameter type for 'm', expected: number");
    // 1e999 is beyond the range of a double and is rejected rather than read as infinity; d still
    // holds 1500 from the first read.
    EXPECT_EQ(read_scalar("1e999", &d, visit_type_number),
              "Invalid parameter type for 'm', expected: number");
    EXPECT_EQ(d, 1500);

    uint64_t size = 0;
    // The suffix is binary, so 1G is 2^30. Sizes know no ranges, which is why "1-3" fails below.
    EXPECT_EQ(read_scalar("1G", &size, visit_type_size), "");
    EXPECT_EQ(size, 1ull << 30);
    EXPECT_EQ(read_scalar("1-3", &size, visit_type_size),
              "Parameter 'm' expects a non-negative number below 2^64");

    // A string takes the text as it is, commas and dashes included, and the caller frees the copy.
    char *s = nullptr;
    EXPECT_EQ(read_scalar("1-3,a b", &s, visit_type_str), "");
    EXPECT_STREQ(s, "1-3,a b");
    g_free(s);

    YNull *n = nullptr;
    EXPECT_EQ(read_scalar("", &n, visit_type_null), "");
    EXPECT_EQ(n, &ynull_);
    // Gives back the reference that the visit handed out. The pointer is then cleared so that the
    // failing read can be seen to leave it null.
    yobject_decref(n);
    n = nullptr;
    EXPECT_EQ(read_scalar("x", &n, visit_type_null),
              "Invalid parameter type for 'm', expected: null");
    EXPECT_EQ(n, nullptr);
}

TEST(StringInputVisitor, CheckListReportsValuesLeftOver)
{
    Visitor *v = string_input_visitor_new("1-3");
    Int64List *head = nullptr;
    // The list is started without a name, and error_abort ends the test program should this or the
    // first element fail.
    visit_start_list(v, nullptr, (GenericList **)&head, sizeof(Int64List), &error_abort);
    visit_type_int64(v, nullptr, &head->value, &error_abort);
    Error *err = nullptr;
    visit_check_list(v, &err); /* stopped after one of three values */
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Range contains too many values");
    error_free(err);
    // A failed check does not end the list, so this call is still due. The cell stays with the
    // test and keeps the 1 it was given.
    visit_end_list(v, (void **)&head);
    EXPECT_EQ(head->value, 1);
    free_list(head);
    visit_free(v);
}

/* Output. */

template <typename T, typename Fn> std::string write_scalar(bool human, T val, Fn visit)
{
    // The text appears only with visit_complete, and from then on belongs to the caller, who frees
    // it with g_free. It is copied to a std::string first, so it must not be null even when
    // nothing was written.
    char *text = nullptr;
    Visitor *v = string_output_visitor_new(human, &text);
    EXPECT_EQ(text, nullptr);
    visit(v, nullptr, &val, &error_abort);
    visit_complete(v, &text);
    visit_free(v);
    std::string s = text;
    g_free(text);
    return s;
}

template <typename List, typename T, typename Fn>
std::string write_list(bool human, const std::vector<T> &values, Fn visit)
{
    // Each new cell is hung on the link tailp points to, which keeps the order of values without a
    // special case for the first. g_new0 zeroes next, so the list is ended at every step.
    List *head = nullptr, **tailp = &head;
    for (T x : values) {
        *tailp = g_new0(List, 1);
        (*tailp)->value = x;
        tailp = &(*tailp)->next;
    }
    char *text = nullptr;
    Visitor *v = string_output_visitor_new(human, &text);
    visit_start_list(v, nullptr, (GenericList **)&head, sizeof(List), &error_abort);
    for (List *l = head; l; l = (List *)visit_next_list(v, (GenericList *)l, sizeof(List))) {
        visit(v, nullptr, &l->value, &error_abort);
    }
    visit_end_list(v, (void **)&head);
    visit_complete(v, &text);
    visit_free(v);
    free_list(head);
    std::string s = text;
    g_free(text);
    return s;
}

TEST(StringOutputVisitor, IntegerListsFoldIntoRanges)
{
    // Decimal and hexadecimal text can fold differently. INT64_MAX and INT64_MIN are neighbours as
    // unsigned patterns, 0x7fff... and 0x8000..., so the hexadecimal part is one range, while the
    // decimal part splits where the sign changes. In {-1, 0, 1} the -1 is the largest pattern, far
    // from 0, so it stands alone in both.
    struct Case {
        std::vector<int64_t> values;
        const char *text;
        const char *human;
    } cases[] = {
        {{1, 2, 3, 5}, "1-3,5", "1-3,5 (0x1-0x3,0x5)"},
        {{255}, "255", "255 (0xff)"},
        {{5, 1, 2, 3}, "1-3,5", "1-3,5 (0x1-0x3,0x5)"},
        {{4, 5, 6}, "4-6", "4-6 (0x4-0x6)"},
        {{1, 3}, "1,3", "1,3 (0x1,0x3)"},
        {{-2, 3}, "3,-2", "3,-2 (0x3,0xfffffffffffffffe)"},
        {{-1, 0, 1}, "0-1,-1", "0-1,-1 (0x0-0x1,0xffffffffffffffff)"},
        {{INT64_MAX, INT64_MIN}, "9223372036854775807,-9223372036854775808",
         "9223372036854775807,-9223372036854775808 (0x7fffffffffffffff-0x8000000000000000)"},
        {{}, "", ""}, /* nothing visited, nothing written */
    };
    for (const Case &c : cases) {
        EXPECT_EQ(write_list<Int64List>(false, c.values, visit_type_int64), c.text);
        EXPECT_EQ(write_list<Int64List>(true, c.values, visit_type_int64), c.human);
    }
}

TEST(StringOutputVisitor, UnsignedValuesAreWrittenUnsigned)
{
    EXPECT_EQ(write_scalar(false, UINT64_MAX, visit_type_uint64), "18446744073709551615");
    EXPECT_EQ(write_scalar(true, UINT64_MAX, visit_type_uint64),
              "18446744073709551615 (0xffffffffffffffff)");
    // The same 64 bits as UINT64_MAX; the visit function decides how they are written.
    EXPECT_EQ(write_scalar(false, (int64_t)-1, visit_type_int64), "-1");
    // The two largest values fold into a range, and 0 moves ahead of them although it was visited
    // last.
    EXPECT_EQ(write_list<UInt64List>(false,
                                     std::vector<uint64_t>{UINT64_MAX - 1, UINT64_MAX, 0},
                                     visit_type_uint64),
              "0,18446744073709551614-18446744073709551615");
    uint32_t u32 = UINT32_MAX;
    EXPECT_EQ(write_scalar(false, u32, visit_type_uint32), "4294967295");
}

TEST(StringOutputVisitor, OtherScalars)
{
    EXPECT_EQ(write_scalar(false, true, visit_type_bool), "true");
    EXPECT_EQ(write_scalar(true, false, visit_type_bool), "false");

    // The cast is needed because the visit takes a char **; write_scalar neither changes nor frees
    // the string.
    char *str = (char *)"ab";
    EXPECT_EQ(write_scalar(false, str, visit_type_str), "ab");
    EXPECT_EQ(write_scalar(true, str, visit_type_str), "\"ab\"");
    char *null_str = nullptr;
    // Plain output writes a null string like an empty one; only the human form tells them apart.
    EXPECT_EQ(write_scalar(false, null_str, visit_type_str), "");
    EXPECT_EQ(write_scalar(true, null_str, visit_type_str), "<null>");

    EXPECT_EQ(write_scalar(false, 1.5, visit_type_number), "1.500000");

    YNull *n = &ynull_;
    EXPECT_EQ(write_scalar(false, n, visit_type_null), "");
    EXPECT_EQ(write_scalar(true, n, visit_type_null), "<null>");

    // The cast picks T as uint64_t to match visit_type_size. 1048576 is 1024 * 1024, hence 1 MiB
    // in the human form.
    EXPECT_EQ(write_scalar(false, (uint64_t)1048576, visit_type_size), "1048576");
    EXPECT_EQ(write_scalar(true, (uint64_t)1048576, visit_type_size), "1048576 (1 MiB)");
}

TEST(StringVisitors, OutputReadsBack)
{
    // The negative pair is given first but comes back last, so the comparison is with the
    // reordered list: the trip keeps the values, not their order.
    std::vector<int64_t> values = {-5, -4, 0, 1, 2, 9, 100, INT64_MAX};
    std::string text = write_list<Int64List>(false, values, visit_type_int64);
    std::vector<int64_t> back;
    EXPECT_EQ(read_int_list(text.c_str(), &back), "");
    EXPECT_EQ(back, (std::vector<int64_t>{0, 1, 2, 9, 100, INT64_MAX, -5, -4}));

    uint64_t u = 0;
    std::string big = write_scalar(false, UINT64_MAX, visit_type_uint64);
    EXPECT_EQ(read_scalar(big.c_str(), &u, visit_type_uint64), "");
    EXPECT_EQ(u, UINT64_MAX);
}

} // namespace
