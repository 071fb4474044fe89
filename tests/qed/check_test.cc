/*
 * The QED consistency check on hand-built images: what it counts, what its
 * repair fixes (and what it cannot), and the repair that a writable open
 * of an image left with the need-check flag runs.
 */
#include "qed_fixture.h"

#include <functional>

namespace qedtest {
namespace {

/* 4 KiB clusters, one-cluster tables: header, L1 (cluster 1), an L2 table
 * (cluster 2) hooked at L1 entry 0, data clusters 3 and 4 mapped by L2
 * entries 0 and 1, and cluster 5 that nothing uses. */
Layout base_image()
{
    Layout l(6);
    l.l1(0, 2 * 4096);
    l.l2(2 * 4096, 0, 3 * 4096);
    l.l2(2 * 4096, 1, 4 * 4096);
    l.fill(3 * 4096, 4096, 0xa3);
    l.fill(4 * 4096, 4096, 0xa4);
    return l;
}

TEST_F(QedTest, CheckCountsAndRepairs)
{
    struct Case {
        const char *what;
        std::function<void(Layout &)> patch;
        BdrvCheckResult plain, fixed; /* the counters that matter */
        uint64_t entry_after_fix;     /* L2 entry 2 (or L1 entry 1) after repair */
        bool l1;
    };
    const Case cases[] = {
        {"clean but for one leak", [](Layout &) {}, {0, 1, 0, 0, 0, 0, {}},
         {0, 1, 0, 0, 0, 0, {}}, 0, false},
        {"L2 entry past the end", [](Layout &l) { l.l2(2 * 4096, 2, 1ull << 30); },
         {1, 1, 0, 0, 0, 0, {}}, {0, 1, 0, 1, 0, 0, {}}, 0, false},
        {"unaligned L2 entry", [](Layout &l) { l.l2(2 * 4096, 2, 5 * 4096 + 8); },
         {1, 1, 0, 0, 0, 0, {}}, {0, 1, 0, 1, 0, 0, {}}, 0, false},
        {"L2 entry into the header", [](Layout &l) { l.l2(2 * 4096, 2, 512); },
         {1, 1, 0, 0, 0, 0, {}}, {0, 1, 0, 1, 0, 0, {}}, 0, false},
        /* Used twice: one corruption, which repair cannot remove. */
        {"two entries, one cluster", [](Layout &l) { l.l2(2 * 4096, 2, 3 * 4096); },
         {1, 1, 0, 0, 0, 0, {}}, {1, 1, 0, 0, 0, 0, {}}, 3 * 4096, false},
        {"L1 entry past the end", [](Layout &l) { l.l1(1, 1ull << 40); },
         {1, 1, 0, 0, 0, 0, {}}, {0, 1, 0, 1, 0, 0, {}}, 0, true},
        {"L1 entry at the L1 table", [](Layout &l) { l.l1(1, 4096); },
         {1, 1, 0, 0, 0, 0, {}}, {1, 1, 0, 0, 0, 0, {}}, 4096, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool fix : {false, true}) {
            Layout l = base_image();
            c.patch(l);
            const std::string p = path("c.qed");
            spit(p, l.b);
            BlockBackend *blk = open(p);
            ASSERT_NE(blk, nullptr);
            BdrvCheckResult res = {};
            EXPECT_EQ(bdrv_check(blk_bs(blk), &res, fix ? BDRV_FIX_ERRORS : (BdrvCheckMode)0), 0);
            const BdrvCheckResult &want = fix ? c.fixed : c.plain;
            EXPECT_EQ(res.corruptions, want.corruptions) << "fix " << fix;
            EXPECT_EQ(res.leaks, want.leaks) << "fix " << fix;
            EXPECT_EQ(res.corruptions_fixed, want.corruptions_fixed) << "fix " << fix;
            EXPECT_EQ(res.leaks_fixed, 0);
            EXPECT_EQ(res.check_errors, 0);
            EXPECT_EQ(res.bfi.total_clusters, 256u);
            blk_unref(blk);
            const Bytes b = slurp(p);
            if (fix) {
                EXPECT_EQ(c.l1 ? le64(b, 4096 + 8) : le64(b, 2 * 4096 + 16), c.entry_after_fix);
            } else {
                EXPECT_EQ(b, l.b) << "a check without repair changed the file";
            }
            /* The data that was right stays readable. */
            blk = open(p, 0);
            ASSERT_NE(blk, nullptr);
            EXPECT_EQ(read(blk, 0, 4096), Bytes(4096, 0xa3));
            EXPECT_EQ(read(blk, 4096, 4096), Bytes(4096, 0xa4));
            blk_unref(blk);
        }
    }
}

TEST_F(QedTest, CheckCountsFragmentation)
{
    Layout l = base_image();
    l.l2(2 * 4096, 2, 5 * 4096);
    l.l2(2 * 4096, 5, 3 * 4096 + 0); /* overlaps: counted as allocated too */
    l.l2(2 * 4096, 5, 0);
    l.l2(2 * 4096, 1, 5 * 4096);
    l.l2(2 * 4096, 2, 4 * 4096);
    spit(path("f.qed"), l.b);
    BlockBackend *blk = open(path("f.qed"));
    ASSERT_NE(blk, nullptr);
    BdrvCheckResult res = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    /* Entries 3, 5, 4 (clusters): the second and third break the run. */
    EXPECT_EQ(res.bfi.allocated_clusters, 3u);
    EXPECT_EQ(res.bfi.fragmented_clusters, 2u);
    EXPECT_EQ(res.leaks, 0);
    blk_unref(blk);
}

/* An image left with the need-check flag: a writable open checks and
 * repairs it and clears the flag when it found no corruption; a read-only
 * open leaves it alone. (A corruption that repair cannot remove keeps the
 * flag only until the need-check timer's work runs, which the drain of the
 * open's attach does at once.) */
TEST_F(QedTest, NeedCheckAtOpen)
{
    struct Case {
        const char *what;
        bool corrupt_twice; /* a corruption that repair cannot remove */
    } cases[] = {
        {"leaks and a bad entry", false},
        {"a cluster used twice", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Layout l = base_image();
        put_le64(l.b, H_FEATURES, 2);
        l.l2(2 * 4096, 2, c.corrupt_twice ? 3 * 4096 : 1ull << 30);
        const std::string p = path("n.qed");
        spit(p, l.b);

        BlockBackend *blk = open(p, 0);
        ASSERT_NE(blk, nullptr);
        blk_unref(blk);
        EXPECT_EQ(slurp(p), l.b) << "a read-only open changed the image";

        blk = open(p);
        ASSERT_NE(blk, nullptr);
        BlockDriverInfo bdi;
        ASSERT_EQ(bdrv_get_info(blk_bs(blk), &bdi), 0);
        EXPECT_FALSE(bdi.is_dirty);
        EXPECT_EQ(le64(slurp(p), H_FEATURES) & 2, 0u);
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, c.corrupt_twice ? 1 : 0);
        if (!c.corrupt_twice) {
            EXPECT_EQ(le64(slurp(p), 2 * 4096 + 16), 0u) << "the bad entry was not repaired";
        }
        EXPECT_EQ(read(blk, 0, 4096), Bytes(4096, 0xa3));
        blk_unref(blk);
    }
}

} // namespace
} // namespace qedtest

namespace qedtest {
namespace {

/* Entries that point outside the file are errors of the requests that meet
 * them; they neither map garbage nor grow the file. */
TEST_F(QedTest, HostileEntriesAreErrors)
{
    struct Case {
        const char *what;
        bool l1;
        unsigned idx;
        uint64_t value;
        uint64_t guest;
    } cases[] = {
        {"data past the end", false, 2, 1ull << 40, 2 * 4096},
        {"unaligned data", false, 2, 3 * 4096 + 512, 2 * 4096},
        {"data in the header", false, 2, 0x200, 2 * 4096},
        {"L2 table past the end", true, 1, 1ull << 40, 512 * 4096},
        {"L2 table wrapping", true, 1, ~0ull - 4095, 512 * 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Layout l = base_image();
        put_le64(l.b, H_SIZE, 4 << 20); /* two L2 spans */
        if (c.l1) {
            l.l1(c.idx, c.value);
        } else {
            l.l2(2 * 4096, c.idx, c.value);
        }
        const std::string p = path("h.qed");
        spit(p, l.b);
        BlockBackend *blk = open(p);
        ASSERT_NE(blk, nullptr);
        Bytes buf(4096, 0x55);
        EXPECT_EQ(blk_pread(blk, (int64_t)c.guest, buf.data(), 4096), -EINVAL);
        EXPECT_EQ(blk_pwrite(blk, (int64_t)c.guest, buf.data(), 4096, (BdrvRequestFlags)0),
                  -EINVAL);
        EXPECT_EQ(read(blk, 0, 4096), Bytes(4096, 0xa3));
        blk_unref(blk);
        EXPECT_EQ(slurp(p).size(), l.b.size());
    }
}

} // namespace
} // namespace qedtest
