/*
 * Checks how option text such as "a=1,a=3-5" is turned into typed values by the options visitor.
 * The helper read parses the text, opens a record, visits the members it is given in order and
 * returns the error text, which is empty on success; the values land in a Record. The last test
 * makes the visitor calls itself, because it needs one record inside another. The order of calls
 * matters throughout: start, members, check if nothing failed, end, and the visitor is freed
 * before the option set it reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yvor/osdep.h"
#include "yapi/opts-visitor.h"
#include "yapi/visitor.h"
#include "yvor/option.h"

namespace {

// The description is empty, so the parser accepts whatever names the tests use and leaves judging
// the values to the visitor.
YvorOptsList any_opts = {
    .name = "optsvis",
    .desc = {{}},
};

// next has to come first, because visit_list hands these cells to the visitor as GenericList.
struct Int64List {
    Int64List *next;
    int64_t value;
};
struct UInt64List {
    UInt64List *next;
    uint64_t value;
};

// Frees the cells only, which is enough because their values are plain numbers. next is read
// before the cell goes.
template <typename List> void free_list(List *l)
{
    while (l) {
        List *next = l->next;
        g_free(l);
        l = next;
    }
}

/* What a generated visit of a record with one member of each kind does. */
enum Member { INT, UINT, BOOL, SIZE, STR, OPT_STR, INT_LIST, UINT_LIST };

struct Record {
    int64_t i = 0;
    uint64_t u = 0;
    bool b = false;
    uint64_t size = 0;
    // Heap text that read leaves to the caller; RecordGuard releases it.
    char *str = nullptr;
    bool has_str = false;
    std::vector<int64_t> ints;
    std::vector<uint64_t> uints;
};

// Walks a list in the way a generated list visit does, then copies the values to out. The visitor
// allocates the cells, which is why it is told sizeof(List).
template <typename List, typename T, typename Fn>
void visit_list(Visitor *v, const char *name, std::vector<T> *out, Fn visit, Error **errp)
{
    List *head = nullptr;
    Error *err = nullptr;
    visit_start_list(v, name, (GenericList **)&head, sizeof(List), &err);
    if (!err) {
        for (List *tail = head; tail;) {
            visit(v, nullptr, &tail->value, &err);
            if (err) {
                break;
            }
            tail = (List *)visit_next_list(v, (GenericList *)tail, sizeof(List));
        }
        // Checked only when every element was read, but the end call below follows each successful
        // start, also after an error.
        if (!err) {
            visit_check_list(v, &err);
        }
        visit_end_list(v, (void **)&head);
    }
    // Nothing is copied after an error, so out stays empty even if some elements had been read
    // before the failure.
    for (List *l = head; l && !err; l = l->next) {
        out->push_back(l->value);
    }
    // Also releases a list that was only partly filled when an error came.
    free_list(head);
    error_propagate(errp, err);
}

/* Parses text into a set, visits the members named in order; the error text. */
std::string read(const char *text, const std::vector<std::pair<const char *, Member>> &members,
                 Record *rec)
{
    // Text that does not parse aborts the test, so an error returned from here comes from the
    // visitor.
    YvorOpts *opts = yvor_opts_parse(&any_opts, text, false, &error_abort);
    Visitor *v = opts_visitor_new(opts);
    Error *err = nullptr;
    void *obj = nullptr;

    // The visitor allocates 8 bytes for a record as it would for a generated one. They are not
    // used for the members, whose values go to rec, and are freed below.
    visit_start_struct(v, nullptr, &obj, 8, &err);
    for (auto [name, kind] : members) {
        if (err) {
            break;
        }
        switch (kind) {
        case INT:
            visit_type_int64(v, name, &rec->i, &err);
            break;
        case UINT:
            visit_type_uint64(v, name, &rec->u, &err);
            break;
        case BOOL:
            visit_type_bool(v, name, &rec->b, &err);
            break;
        case SIZE:
            visit_type_size(v, name, &rec->size, &err);
            break;
        case STR:
            visit_type_str(v, name, &rec->str, &err);
            break;
        case OPT_STR:
            // An absent optional member is no error: has_str becomes false and str is not touched.
            if (visit_optional(v, name, &rec->has_str)) {
                visit_type_str(v, name, &rec->str, &err);
            }
            break;
        case INT_LIST:
            visit_list<Int64List>(v, name, &rec->ints, visit_type_int64, &err);
            break;
        case UINT_LIST:
            visit_list<UInt64List>(v, name, &rec->uints, visit_type_uint64, &err);
            break;
        }
    }
    // Reports options that no visited member has consumed. Skipped after an error, since err may
    // be set only once.
    if (!err) {
        visit_check_struct(v, &err);
    }
    visit_end_struct(v, &obj);
    g_free(obj);
    visit_free(v);
    yvor_opts_del(opts);

    // The message is copied before the error that owns it is freed.
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    return msg;
}

// Frees the text even when an ASSERT leaves the test early. read overwrites str without freeing
// it, so use one guard for no more than one read of a string.
struct RecordGuard {
    Record r;
    ~RecordGuard() { g_free(r.str); }
};

TEST(OptsVisitor, ScalarsAndLeftoverOptions)
{
    RecordGuard g;
    EXPECT_EQ(read("a=1,b=on", {{"a", INT}, {"b", BOOL}}, &g.r), "");
    EXPECT_EQ(g.r.i, 1);
    EXPECT_TRUE(g.r.b);

    // No member asks for c, so the final check names it although a and b were read.
    EXPECT_EQ(read("a=1,b=on,c=x", {{"a", INT}, {"b", BOOL}}, &g.r),
              "Invalid parameter 'c'");
    /* The last of repeated options wins, and consumes them all. */
    EXPECT_EQ(read("a=1,a=2", {{"a", INT}}, &g.r), "");
    EXPECT_EQ(g.r.i, 2);
}

// Ranges belong to lists, so 3-5 is refused for a single number. -1 is refused for an unsigned
// member and not wrapped round, and boolean words are matched with case, so n passes and N does
// not.
TEST(OptsVisitor, ScalarTable)
{
    struct Case {
        const char *text;
        Member kind;
        const char *error;
    } cases[] = {
        {"m=-5", INT, ""},
        {"m=0x10", INT, ""},
        {"m=3-5", INT, "Parameter 'm' expects an int64 value"},
        {"m=x", INT, "Parameter 'm' expects an int64 value"},
        {"m=", INT, "Parameter 'm' expects an int64 value"},
        {"m=18446744073709551615", UINT, ""},
        {"m=-1", UINT, "Parameter 'm' expects a uint64 value"},
        {"m=1-2", UINT, "Parameter 'm' expects a uint64 value"},
        {"m=y", BOOL, ""},
        {"m=n", BOOL, ""},
        {"m=N", BOOL, "Parameter 'm' expects on|yes|y|off|no|n"},
        {"m=true", BOOL, "Parameter 'm' expects on|yes|y|off|no|n"},
        {"m=1M", SIZE, ""},
        {"m=1X", SIZE, "Parameter 'm' expects a size value"},
        {"other=1", INT, "Parameter 'm' is missing"},
        {"other=1", STR, "Parameter 'm' is missing"},
    };
    for (const Case &c : cases) {
        RecordGuard g;
        EXPECT_EQ(read(c.text, {{"m", c.kind}}, &g.r), c.error) << c.text;
    }

    RecordGuard g;
    ASSERT_EQ(read("s=1M,u=18446744073709551615,b=y", {{"s", SIZE}, {"u", UINT}, {"b", BOOL}},
                   &g.r),
              "");
    // The suffix M multiplies by 1024 * 1024, so 1M is 1048576.
    EXPECT_EQ(g.r.size, 1048576u);
    EXPECT_EQ(g.r.u, UINT64_MAX);
    EXPECT_TRUE(g.r.b);
}

TEST(OptsVisitor, ListsFromRepeatedOptionsAndIntervals)
{
    // In "a=-2--1" the first and last minus are signs and the middle one separates the bounds,
    // giving -2 and -1. Bounds in falling order, as in 5-3, are an error and not an empty list.
    struct Case {
        const char *text;
        std::vector<int64_t> values;
        const char *error;
    } cases[] = {
        {"a=1,a=2", {1, 2}, ""},
        {"a=1,a=3-5", {1, 3, 4, 5}, ""},
        {"a=-2--1,a=7", {-2, -1, 7}, ""},
        {"a=5", {5}, ""},
        {"a=5-3", {}, "Parameter 'a' expects an int64 value or range"},
        {"a=0-65536", {}, "Parameter 'a' expects an int64 value or range"},
        {"a=1-x", {}, "Parameter 'a' expects an int64 value or range"},
        {"b=1", {}, "Parameter 'a' is missing"},
    };
    for (const Case &c : cases) {
        RecordGuard g;
        EXPECT_EQ(read(c.text, {{"a", INT_LIST}}, &g.r), c.error) << c.text;
        EXPECT_EQ(g.r.ints, c.values) << c.text;
    }

    RecordGuard g;
    // A range may hold at most 65536 values. 0-65535 is just that many; 0-65536 in the table is
    // one more and is refused.
    EXPECT_EQ(read("a=0-65535", {{"a", INT_LIST}}, &g.r), "");
    ASSERT_EQ(g.r.ints.size(), 65536u);
    EXPECT_EQ(g.r.ints.back(), 65535);

    RecordGuard gu;
    // The upper bound is the largest uint64_t. Stepping beyond it would wrap to 0, so the range
    // has to end on reaching the bound, and the next option, a=3, must still be read.
    EXPECT_EQ(read("a=18446744073709551614-18446744073709551615,a=3", {{"a", UINT_LIST}},
                   &gu.r),
              "");
    EXPECT_EQ(gu.r.uints, (std::vector<uint64_t>{UINT64_MAX - 1, UINT64_MAX, 3}));
    RecordGuard gu2;
    EXPECT_EQ(read("a=0-65536", {{"a", UINT_LIST}}, &gu2.r),
              "Parameter 'a' expects a uint64 value or range");
}

// id behaves like other options here: it can be read as a member, and if nothing visits it the
// final check reports it as left over.
TEST(OptsVisitor, IdentifierIsOfferedAsMemberId)
{
    RecordGuard g;
    EXPECT_EQ(read("id=x,a=1", {{"id", STR}, {"a", INT}}, &g.r), "");
    EXPECT_STREQ(g.r.str, "x");

    RecordGuard g2;
    EXPECT_EQ(read("id=x,a=1", {{"a", INT}}, &g2.r), "Invalid parameter 'id'");
}

TEST(OptsVisitor, OptionalMembers)
{
    RecordGuard g;
    EXPECT_EQ(read("a=1", {{"a", INT}, {"o", OPT_STR}}, &g.r), "");
    EXPECT_FALSE(g.r.has_str);
    EXPECT_EQ(g.r.str, nullptr);

    RecordGuard g2;
    EXPECT_EQ(read("o=text", {{"o", OPT_STR}}, &g2.r), "");
    EXPECT_TRUE(g2.r.has_str);
    EXPECT_STREQ(g2.r.str, "text");
}

// "sub" does not occur in the text. Opening it does not narrow the search, so inner is found by
// its bare name in the same set as outer. With error_abort everywhere, an unexpected error ends
// the test at once.
TEST(OptsVisitor, NestedRecordsReadTheSameFlatSet)
{
    YvorOpts *opts = yvor_opts_parse(&any_opts, "outer=1,inner=2", false, &error_abort);
    Visitor *v = opts_visitor_new(opts);
    void *outer = nullptr, *inner = nullptr;
    int64_t a = 0, b = 0;
    visit_start_struct(v, nullptr, &outer, 16, &error_abort);
    visit_type_int64(v, "outer", &a, &error_abort);
    visit_start_struct(v, "sub", &inner, 16, &error_abort);
    visit_type_int64(v, "inner", &b, &error_abort);
    visit_check_struct(v, &error_abort); /* inner records do not check */
    visit_end_struct(v, &inner);
    visit_check_struct(v, &error_abort);
    visit_end_struct(v, &outer);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    g_free(inner);
    g_free(outer);
    visit_free(v);
    /* The set is left as it was. */
    EXPECT_STREQ(yvor_opt_get(opts, "outer"), "1");
    yvor_opts_del(opts);
}

} // namespace
