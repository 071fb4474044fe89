/* Driver registry, path helpers, links and permissions. */
#include "yvor/osdep.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/memdrv.h"
#include "yvor/cutils.h"
#include "yvor/error.h"

// Exercises the block layer's driver lookup, path handling, permission checks and node lifetime,
// using the shared memory drivers and small tables of cases. Registry tests first make sure the
// drivers are registered, since the registry outlives a single test. Permission tests attach root
// links to nodes and compare the resulting masks or the exact refusal text. Each link uses up one
// node reference, so a test takes an extra one before a further attach and gives it back itself
// when the attach is refused.
static void register_test_drivers(void)
{
    // Guards against registering the same static drivers twice, whichever registry test runs
    // first.
    static bool done;
    if (!done) {
        done = true;
        bdrv_register(&memdrv_format);
        bdrv_register(&memdrv_async);
        bdrv_register(&memdrv_sectors);
        bdrv_register(&memdrv_aligned);
        bdrv_register(&memdrv_bytes);
    }
}

// Matches by prefix, so "/dev/cdrom0" scores 100 as well; any other name scores 0 and leaves the
// choice to other lookups.
static int probe_device_cd(const char *filename)
{
    return strstart(filename, "/dev/cdrom", nullptr) ? 100 : 0;
}

static const BlockDriver probe_dev_driver = {
    .format_name = "test-device",
    .bdrv_probe_device = probe_device_cd,
    .protocol_name = "test-device",
};

TEST(Registry, FindFormatAndProtocol)
{
    register_test_drivers();
    EXPECT_EQ(bdrv_find_format("memfmt"), &memdrv_format);
    // Format names are matched with regard to case.
    EXPECT_EQ(bdrv_find_format("MEMFMT"), nullptr);
    EXPECT_EQ(bdrv_find_format("nosuch"), nullptr);

    Error *err = nullptr;
    EXPECT_EQ(bdrv_find_protocol("mem-aligned:x", true, &err), &memdrv_aligned);
    EXPECT_EQ(bdrv_find_protocol("nosuch:x", true, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Unknown protocol 'nosuch'");
    error_free(err);
    // An Error pointer must be null before it is passed on again, so it is reset after each free.
    err = nullptr;

    /* A prefix longer than 127 characters is cut before the lookup. */
    std::string name(200, 'p');
    // Of the 200 letters before the colon only 127 survive, and the message shows the shortened
    // name.
    EXPECT_EQ(bdrv_find_protocol((name + ":x").c_str(), true, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(error_get_pretty(err)), "Unknown protocol '" + name.substr(0, 127) + "'");
    error_free(err);
}

TEST(Registry, DeviceProbeWinsOverPrefix)
{
    register_test_drivers();
    static bool registered;
    // Needs a flag of its own because only this test adds the probing driver.
    if (!registered) {
        registered = true;
        bdrv_register(&probe_dev_driver);
    }
    // This name has no protocol prefix, so only the device probe can select the driver. The next
    // lookup shows that a probe score of 0 does not get in the way of an ordinary prefix.
    EXPECT_EQ(bdrv_find_protocol("/dev/cdrom", true, &error_abort), &probe_dev_driver);
    EXPECT_EQ(bdrv_find_protocol("mem:x", true, &error_abort), &memdrv_bytes);
}

static void collect(void *opaque, const char *name)
{
    ((std::vector<std::string> *)opaque)->push_back(name);
}

TEST(Registry, IterateFormatSortedAndDistinct)
{
    register_test_drivers();
    std::vector<std::string> names;
    bdrv_iterate_format(collect, &names);
    for (size_t i = 1; i < names.size(); i++) {
        // Strictly less, so one comparison proves both the sorting and the absence of duplicates.
        EXPECT_LT(names[i - 1], names[i]);
    }
    /* Module rows appear although nothing registered them. */
    EXPECT_NE(std::find(names.begin(), names.end(), "ssh"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "memfmt"), names.end());
}

// A colon marks a protocol only if it comes before any slash and is not part of a drive letter:
// "nbd:host:port" has one, "dir/a:b" and "C:" do not. A protocol path is not absolute by itself,
// so "file:C:/img" gives 1 and 0.
TEST(PathHelpers, Table)
{
    struct {
        const char *path;
        int protocol, absolute;
    } cases[] = {
        {"C:", 0, 1},          {"C:\\img.qcow2", 0, 1}, {"c:/img", 0, 1},
        {"file:C:/img", 1, 0}, {"nbd:host:port", 1, 0}, {"dir/a:b", 0, 0},
        {"./a:b", 0, 0},       {"/abs", 0, 1},           {"\\\\.\\PhysicalDrive0", 0, 1},
        {"rel", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(path_has_protocol(c.path), c.protocol) << c.path;
        EXPECT_EQ(path_is_absolute(c.path), c.absolute) << c.path;
    }
    EXPECT_TRUE(is_windows_drive("C:"));
    // Only a bare drive counts as a drive here, not a path on it.
    EXPECT_FALSE(is_windows_drive("C:\\x"));

    struct {
        const char *base, *name, *out;
    } combine[] = {
        {"dir/img.qcow2", "back.raw", "dir/back.raw"},
        {"proto:img", "back", "proto:back"},
        {"C:\\dir\\img", "sub/b", "C:\\dir\\sub/b"},
        {"dir/img", "/abs/b", "/abs/b"},
        {"img", "b", "b"},
    };
    // The base is kept up to its last separator, or up to the protocol's colon, and the name is
    // appended. An absolute name replaces the base entirely.
    for (const auto &c : combine) {
        char dest[PATH_MAX];
        path_combine(dest, sizeof(dest), c.base, c.name);
        EXPECT_STREQ(dest, c.out) << c.base << " + " << c.name;
    }
    // Room for five characters and the terminator, so "dir/backing" is cut to "dir/b".
    char small[6];
    path_combine(small, sizeof(small), "dir/img", "backing");
    EXPECT_STREQ(small, "dir/b");

    char dest[PATH_MAX];
    Error *err = nullptr;
    // A "json:" name has no directory to resolve a relative name against, so this fails; the
    // absolute name below needs no base and succeeds.
    bdrv_get_full_backing_filename_from_filename("json:{}", "base.img", dest, sizeof(dest), &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Cannot use relative backing file names for 'json:{}'");
    error_free(err);
    bdrv_get_full_backing_filename_from_filename("json:{}", "/abs/base.img", dest, sizeof(dest),
                                                 &error_abort);
    EXPECT_STREQ(dest, "/abs/base.img");
}

// Names come out from the lowest bit up: 0x0a is 0x02 plus 0x08, giving "write, resize". An empty
// mask gives an empty string, not null.
TEST(Permissions, Names)
{
    struct {
        uint64_t perm;
        const char *text;
    } cases[] = {
        {0x0a, "write, resize"},
        {0x1f, "consistent read, write, write unchanged, resize, change children"},
        {0, ""},
    };
    for (const auto &c : cases) {
        char *s = bdrv_perm_names(c.perm);
        EXPECT_STREQ(s, c.text);
        // The caller owns the returned string.
        g_free(s);
    }
}

static const uint64_t R = BLK_PERM_CONSISTENT_READ, W = BLK_PERM_WRITE,
                      WU = BLK_PERM_WRITE_UNCHANGED, RS = BLK_PERM_RESIZE, G = BLK_PERM_GRAPH_MOD;

// The check runs both ways: a new link may not use what an existing one refuses to share, nor
// refuse what an existing one already uses. In the first row the second link wants write, which
// the first does not share; in the second row the first already writes and the second will not
// share that.
TEST(Permissions, ConflictTable)
{
    struct {
        uint64_t perm1, shared1, perm2, shared2;
        const char *error; /* null: the second link is accepted */
    } cases[] = {
        {R, R | WU | G, R | W, BLK_PERM_ALL,
         "Conflicts with use by test user as 'root', which does not allow 'write' on node"},
        {R | W, BLK_PERM_ALL, R, R | WU,
         "Conflicts with use by test user as 'root', which uses 'write' on node"},
        {R | W | RS, BLK_PERM_ALL, R, R | WU | G,
         "Conflicts with use by test user as 'root', which uses 'write, resize' on node"},
        {R, BLK_PERM_ALL, R | W, BLK_PERM_ALL, nullptr},
        {R, R | WU, R, R | WU, nullptr},
    };
    for (const auto &c : cases) {
        BlockDriverState *bs = mem_node_new(&memdrv_bytes, 4096, BDRV_O_READ_WRITE, "node");
        BdrvChild *first = test_attach(bs, c.perm1, c.shared1);
        // The second attach needs its own reference, as the first link has taken the one from
        // creation.
        bdrv_ref(bs);
        Error *err = nullptr;
        BdrvChild *second = test_attach(bs, c.perm2, c.shared2, &err);
        if (c.error) {
            EXPECT_EQ(second, nullptr);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
            /* The refused link left the node as it was. */
            EXPECT_EQ(first->perm, c.perm1);
            // A refused attach does not keep the reference, so it is dropped here; in the other
            // branch it goes with the link.
            bdrv_unref(bs);
        } else {
            ASSERT_NE(second, nullptr);
            bdrv_root_unref_child(second);
        }
        bdrv_root_unref_child(first);
    }
}

TEST(Permissions, ReadOnlyNodeRefusesWriters)
{
    // Flags of 0 leave out read-write, which makes the node read-only.
    BlockDriverState *bs = mem_node_new(&memdrv_bytes, 4096, 0);
    Error *err = nullptr;
    EXPECT_EQ(test_attach(bs, R | W, BLK_PERM_ALL, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Block node is read-only");
    error_free(err);
    bdrv_unref(bs);
}

// A writable file child also asks for resize, and an active file child shares neither write nor
// resize. An inactive node asks for no write and shares everything, and without I/O the read
// request disappears. A backing child is only read, and it shares write and resize only when the
// parent shares write: compare the last two rows, which differ just in that mask.
TEST(Permissions, FormatDefaultRules)
{
    struct {
        const BdrvChildRole *role;
        int flags;
        uint64_t perm, shared, nperm, nshared;
    } cases[] = {
        {&child_file, 0, R, BLK_PERM_ALL, R, R | WU | G},
        {&child_file, BDRV_O_READ_WRITE, R | W, BLK_PERM_ALL, R | W | RS, R | WU | G},
        {&child_file, BDRV_O_NO_IO, 0, BLK_PERM_ALL, 0, R | WU | G},
        {&child_file, BDRV_O_READ_WRITE | BDRV_O_INACTIVE, R, R | WU, R, BLK_PERM_ALL},
        {&child_backing, BDRV_O_READ_WRITE, R | W, BLK_PERM_ALL, R, BLK_PERM_ALL},
        {&child_backing, BDRV_O_READ_WRITE, R | W, R | WU, R, R | WU | G},
    };
    for (const auto &c : cases) {
        // A zeroed node with only its flags set is enough, because the rules are computed without
        // driver, child or options.
        BlockDriverState bs = {};
        bs.open_flags = c.flags;
        uint64_t nperm, nshared;
        bdrv_format_default_perms(&bs, nullptr, c.role, nullptr, c.perm, c.shared, &nperm,
                                  &nshared);
        EXPECT_EQ(nperm, c.nperm) << c.flags;
        EXPECT_EQ(nshared, c.nshared) << c.flags;
    }
}

TEST(Permissions, ChainPropagatesAndForceShare)
{
    BlockDriverState *bottom = mem_node_new(&memdrv_bytes, 8192);
    BlockDriverState *top = mem_format_new(8192, bottom);
    BdrvChild *root = test_attach(top, R | W, R | WU);
    // The user's write permission stops at the format node; its backing link only reads.
    EXPECT_EQ(top->backing->perm, R);
    EXPECT_EQ(top->backing->shared_perm, R | WU | G);

    /* A second writer on the backing node is refused: the backing link
     * does not share write while the top's user does not. */
    bdrv_ref(bottom);
    Error *err = nullptr;
    EXPECT_EQ(test_attach(bottom, R | W, BLK_PERM_ALL, &err), nullptr);
    ASSERT_NE(err, nullptr);
    error_free(err);
    bdrv_unref(bottom);

    /* Widening the user's shared mask is passed down. */
    ASSERT_EQ(bdrv_child_try_set_perm(root, R | W, BLK_PERM_ALL, &error_abort), 0);
    EXPECT_EQ(top->backing->shared_perm, BLK_PERM_ALL);
    // Dropping the only root link releases the format node and, through its backing link, the
    // bottom node.
    bdrv_root_unref_child(root);

    BlockDriverState *shared_bottom = mem_node_new(&memdrv_bytes, 8192);
    // Set before the format node is built, so that the flag is in place when the backing link
    // computes its masks.
    shared_bottom->force_share = true;
    BlockDriverState *top2 = mem_format_new(8192, shared_bottom);
    EXPECT_EQ(top2->backing->shared_perm, BLK_PERM_ALL);
    // No root link was attached here, so the creation reference is dropped directly.
    bdrv_unref(top2);
}

TEST(Graph, LastLinkDropsNode)
{
    BlockDriverState *bs = mem_node_new(&memdrv_bytes, 4096, BDRV_O_READ_WRITE, "gone");
    BdrvChild *c = test_attach(bs);
    EXPECT_EQ(bdrv_find_node("gone"), bs);
    // The link took over the creation reference instead of adding one, so the count is 1 and
    // removing the link deletes the node.
    EXPECT_EQ(bs->refcnt, 1);
    bdrv_root_unref_child(c);
    EXPECT_EQ(bdrv_find_node("gone"), nullptr);
    // After the deletion bs serves only as an address to compare and is never dereferenced.
    for (BlockDriverState *p = bdrv_next_all_states(nullptr); p; p = bdrv_next_all_states(p)) {
        EXPECT_NE(p, bs);
    }
}

TEST(Graph, LastAttachedParentIsNamed)
{
    BlockDriverState *bs = mem_node_new(&memdrv_bytes, 4096, BDRV_O_READ_WRITE, "n");
    // This link shares write, so it does not object to the writer below; the refusal can only come
    // from "second", whose mask leaves write out. The expected message therefore carries that
    // link's name along with the node name "n".
    BdrvChild *a = test_attach(bs, R, R | WU | G | W);
    bdrv_ref(bs);
    BdrvChild *b = bdrv_root_attach_child(bs, "second", &test_role, R, R | WU | G, nullptr,
                                          &error_abort);
    bdrv_ref(bs);
    Error *err = nullptr;
    EXPECT_EQ(test_attach(bs, R | W, BLK_PERM_ALL, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Conflicts with use by test user as 'second', which does not allow 'write' on n");
    error_free(err);
    // Gives back the reference taken for the refused link; the two unlinks below release the
    // others.
    bdrv_unref(bs);
    bdrv_root_unref_child(b);
    bdrv_root_unref_child(a);
}
