/*
 * Checks that a sorted list of inclusive 64-bit ranges stays sorted and merged as ranges are
 * added, including at both ends of the number space. Table rows build a list through insert(), add
 * one more range and compare the flattened bounds.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "yvor/osdep.h"
#include "yvor/range.h"

namespace {

using Bounds = std::vector<std::pair<uint64_t, uint64_t>>;

// The heap range passes to the list, which is later freed with g_free. Callers must keep the
// returned head, since an insertion at the front or a merge can change it.
GList *insert(GList *list, uint64_t lob, uint64_t upb)
{
    Range *r = g_new0(Range, 1);
    range_set_bounds(r, lob, upb);
    return range_list_insert(list, r);
}

Bounds bounds(GList *list)
{
    Bounds out;
    for (GList *l = list; l; l = l->next) {
        const Range *r = (const Range *)l->data;
        out.emplace_back(r->lob, r->upb);
    }
    return out;
}

TEST(RangeList, InsertsSortedAndMergesWhatOverlapsOrTouches)
{
    // Bounds are inclusive, so [1, 3] and [4, 4] touch and become [1, 4], while [0, 8] and [10,
    // 20] leave 9 uncovered and stay apart.
    struct Case {
        Bounds start;
        std::pair<uint64_t, uint64_t> add;
        Bounds expected;
    } cases[] = {
        {{}, {5, 9}, {{5, 9}}},
        {{{1, 3}, {11, 20}}, {5, 9}, {{1, 3}, {5, 9}, {11, 20}}},
        {{{1, 3}, {5, 9}, {11, 20}}, {4, 10}, {{1, 20}}},
        {{{1, 3}}, {0, 0}, {{0, 3}}},
        {{{1, 3}}, {4, 4}, {{1, 4}}},
        {{{10, 20}}, {0, 8}, {{0, 8}, {10, 20}}},
        {{{10, 20}}, {22, 30}, {{10, 20}, {22, 30}}},
        {{{1, 2}, {4, 5}, {7, 8}}, {2, 7}, {{1, 8}}},
        {{{5, 5}}, {5, 5}, {{5, 5}}},
        /* The widest range must not wrap around in the comparisons. */
        {{}, {0, UINT64_MAX}, {{0, UINT64_MAX}}},
        {{{3, 4}}, {0, UINT64_MAX}, {{0, UINT64_MAX}}},
        {{{0, 0}}, {UINT64_MAX, UINT64_MAX}, {{0, 0}, {UINT64_MAX, UINT64_MAX}}},
        {{{UINT64_MAX - 1, UINT64_MAX}}, {0, UINT64_MAX - 2}, {{0, UINT64_MAX}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "add [" << c.add.first << ", " << c.add.second
                                        << "]");
        GList *list = nullptr;
        for (auto [lob, upb] : c.start) {
            list = insert(list, lob, upb);
        }
        list = insert(list, c.add.first, c.add.second);
        EXPECT_EQ(bounds(list), c.expected);
        g_list_free_full(list, g_free);
    }
}

TEST(Range, EmptyFormAndBounds)
{
    Range r;
    range_make_empty(&r);
    EXPECT_TRUE(range_is_empty(&r));
    // Here upb + 1 wraps to 0 and equals lob, so an emptiness test that only compared those two
    // would call the fullest range empty.
    range_set_bounds(&r, 0, UINT64_MAX);
    EXPECT_FALSE(range_is_empty(&r));
    EXPECT_TRUE(range_contains(&r, UINT64_MAX));
}

void insert_empty()
{
    Range *r = g_new0(Range, 1);
    range_make_empty(r);
    range_list_insert(nullptr, r);
}

// A separate function because the comma in the initialiser would split the EXPECT_DEATH macro's
// arguments. Here 5 exceeds 2 + 1, so the range is neither filled nor empty.
void test_malformed()
{
    Range r = {5, 2}; /* lob > upb + 1 */
    (void)range_is_empty(&r);
}

TEST(RangeDeathTest, EmptyOrMalformedRangesAreProgrammingErrors)
{
    EXPECT_DEATH(insert_empty(), "Assertion");
    EXPECT_DEATH(test_malformed(), "Assertion");
}

} // namespace
