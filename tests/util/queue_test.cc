/*
 * Checks an intrusive tail queue and an intrusive singly linked list by threading array items
 * through them and comparing the resulting order. The links live inside Item, so the containers
 * allocate nothing and the arrays must outlive them.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "yvor/queue.h"

namespace {

struct Item {
    int v;
    YTailqLink<Item> link;
    YSListLink<Item> slink;
};
using ItemQueue = YTailq<Item, &Item::link>;
using ItemStack = YSList<Item, &Item::slink>;

// Adding a destructor or custom copy operation to the links or list heads would break these
// checks.
static_assert(std::is_trivially_copyable_v<ItemQueue>);
static_assert(std::is_trivially_copyable_v<Item>);

std::vector<int> forward(const ItemQueue &q)
{
    std::vector<int> out;
    for (Item *i = q.first; i; i = ItemQueue::next(i)) {
        out.push_back(i->v);
    }
    return out;
}

// Walks the prev links from last, exposing damage that a forward walk would miss.
std::vector<int> backward(const ItemQueue &q)
{
    std::vector<int> out;
    for (Item *i = q.last; i; i = ItemQueue::prev(i)) {
        out.push_back(i->v);
    }
    return out;
}

TEST(Tailq, InsertAndRemoveKeepBothDirectionsConsistent)
{
    Item it[5] = {};
    for (int i = 0; i < 5; i++) {
        it[i].v = i;
    }
    ItemQueue q = {};
    EXPECT_TRUE(q.empty());
    q.insert_tail(&it[1]);
    q.insert_head(&it[0]);
    q.insert_tail(&it[3]);
    q.insert_before(&it[3], &it[2]);
    q.insert_after(&it[3], &it[4]);
    EXPECT_EQ(forward(q), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(backward(q), (std::vector<int>{4, 3, 2, 1, 0}));

    q.remove(&it[0]); /* head */
    q.remove(&it[4]); /* tail */
    q.remove(&it[2]); /* middle */
    EXPECT_EQ(forward(q), (std::vector<int>{1, 3}));
    EXPECT_EQ(backward(q), (std::vector<int>{3, 1}));
    EXPECT_EQ(it[2].link.next, nullptr);
    EXPECT_EQ(q.pop_head(), &it[1]);
    EXPECT_EQ(q.pop_head(), &it[3]);
    EXPECT_EQ(q.pop_head(), nullptr);
    EXPECT_TRUE(q.empty());
    // A stale last pointer would make the next insert_tail link onto a removed item.
    EXPECT_EQ(q.last, nullptr);
}

TEST(SList, PushPopAndRemove)
{
    Item it[3] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}};
    ItemStack s = {};
    for (auto &i : it) {
        s.insert_head(&i);
    }
    // Head insertion leaves 2, 1, 0, so this removes from the middle.
    s.remove(&it[1]);
    EXPECT_EQ(s.pop_head(), &it[2]);
    EXPECT_EQ(s.pop_head(), &it[0]);
    EXPECT_TRUE(s.empty());
}

} // namespace
