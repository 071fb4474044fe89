/* Access lists: default deny, exact-name entries, 1-based insert and remove. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yvor/osdep.h"
#include "yvor/acl.h"

namespace {

/* The entries as "+name" (allowed) or "-name" (denied), in order. */
std::vector<std::string> entries(yvor_acl *acl)
{
    // Walks the list from first by the entries' own links, so the strings come out in the order in
    // which the entries are tried.
    std::vector<std::string> out;
    for (yvor_acl_entry *e = acl->entries.first; e; e = yvor_acl_entries::next(e)) {
        out.push_back(std::string(e->deny ? "-" : "+") + e->match);
    }
    // Each call also checks that inserts and removes kept the stored count in step with the linked
    // list.
    EXPECT_EQ(out.size(), acl->nentries);
    return out;
}

} // namespace

TEST(Acl, RegistryAndExactMatching)
{
    // This lookup must come before the init below, since a name is unknown until yvor_acl_init has
    // seen it.
    EXPECT_EQ(yvor_acl_find("acl-test-registry"), nullptr);
    yvor_acl *acl = yvor_acl_init("acl-test-registry");
    EXPECT_EQ(yvor_acl_find("acl-test-registry"), acl);
    EXPECT_EQ(yvor_acl_init("acl-test-registry"), acl);
    EXPECT_NE(yvor_acl_init("acl-test-other"), acl);

    EXPECT_EQ(yvor_acl_party_is_allowed(acl, "alice"), 0);
    EXPECT_EQ(yvor_acl_append(acl, 0, "alice"), 1);
    EXPECT_EQ(yvor_acl_append(acl, 1, "bob*"), 2);
    /* Texts are compared whole: no prefixes, no patterns. */
    const struct {
        const char *party;
        int allowed;
    } cases[] = {
        { "alice", 1 }, { "alic", 0 }, { "alice2", 0 }, { "ALICE", 0 },
        { "bob*", 0 },  { "bobby", 0 }, { "", 0 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(yvor_acl_party_is_allowed(acl, c.party), c.allowed) << c.party;
    }

    /* The first naming entry decides; the default covers the rest. */
    EXPECT_EQ(yvor_acl_insert(acl, 1, "alice", 1), 1);
    // The new deny at position 1 stands before the older allow for alice at 2, so it wins.
    EXPECT_EQ(yvor_acl_party_is_allowed(acl, "alice"), 0);
    // No entry names carol, so the flipped default lets her in; bob* is still denied by the entry
    // at position 3.
    acl->defaultDeny = 0;
    EXPECT_EQ(yvor_acl_party_is_allowed(acl, "carol"), 1);
    EXPECT_EQ(yvor_acl_party_is_allowed(acl, "bob*"), 0);

    yvor_acl_reset(acl);
    EXPECT_TRUE(entries(acl).empty());
    EXPECT_EQ(acl->defaultDeny, 1);
    EXPECT_EQ(yvor_acl_party_is_allowed(acl, "carol"), 0);
}

TEST(Acl, InsertAndRemovePositions)
{
    yvor_acl *acl = yvor_acl_init("acl-test-positions");
    yvor_acl_reset(acl);
    // Positions start at 1, so 0 is refused and the list stays empty.
    EXPECT_EQ(yvor_acl_insert(acl, 0, "x", 0), -1);
    EXPECT_EQ(yvor_acl_insert(acl, 0, "a", 1), 1); /* past the end of none: appended */
    // Position 5 lies past the single entry, so c is appended and the result is where it landed,
    // 2.
    EXPECT_EQ(yvor_acl_insert(acl, 0, "c", 5), 2);
    EXPECT_EQ(yvor_acl_insert(acl, 1, "b", 2), 2);
    EXPECT_EQ(yvor_acl_insert(acl, 0, "first", 1), 1);
    EXPECT_EQ(yvor_acl_insert(acl, 0, "c", 4), 4); /* before the old 4th entry */
    EXPECT_EQ(entries(acl), (std::vector<std::string>{ "+first", "+a", "-b", "+c", "+c" }));

    // Both 4 and 5 are named c; the first goes and its position is returned. Removing "first" then
    // moves the rest up, which leaves three entries and makes 4 the next append position.
    EXPECT_EQ(yvor_acl_remove(acl, "c"), 4);
    EXPECT_EQ(yvor_acl_remove(acl, "nobody"), -1);
    EXPECT_EQ(yvor_acl_remove(acl, "first"), 1);
    EXPECT_EQ(entries(acl), (std::vector<std::string>{ "+a", "-b", "+c" }));
    EXPECT_EQ(yvor_acl_append(acl, 1, "d"), 4);
    yvor_acl_reset(acl);
}
