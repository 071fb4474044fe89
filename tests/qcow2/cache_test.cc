/*
 * Metadata cache: slot choice and eviction, borrowing, write-back errors,
 * cleaning, and the write order that cache dependencies impose, observed
 * in the file node's request log.
 */
#include "yvor/osdep.h"

#include "common/qcow2_fixture.h"

using namespace qcow2test;

namespace {

// Works on a cache of its own with two slots, beside the image's L2 and refcount block caches, so
// each test controls exactly which tables are loaded and borrowed.
class Qcow2Cache_ : public Qcow2Test {
protected:
    Qcow2Cache *c = nullptr;

    void SetUp() override
    {
        Qcow2Test::SetUp();
        load(build_image(ImageSpec{}));
        open_image();
        // Clusters 0 to 3 keep the image's own contents; from 4 on, the first byte of a loaded
        // table tells which cluster it came from.
        file.data.resize(16 * 65536);
        for (size_t i = 4 * 65536; i < file.data.size(); i++) {
            file.data[i] = (uint8_t)(i >> 16); /* each cluster filled with its index */
        }
        // With two slots, a third table always needs an eviction.
        c = qcow2_cache_create(bs, 2, 65536);
        ASSERT_NE(c, nullptr);
        // The tests write back arbitrary clusters as if they were tables; the overlap check stays
        // off so that it can't refuse them.
        s->overlap_check = 0;
    }

    void TearDown() override
    {
        // The cache is null if the setup stopped early. It goes before the base teardown, while
        // the image it was made for still exists.
        if (c) {
            qcow2_cache_destroy(c);
        }
        Qcow2Test::TearDown();
    }

    // Borrows a table; each successful get needs a matching put, or the slot can't be reused.
    void *get(uint64_t offset)
    {
        void *t = nullptr;
        EXPECT_EQ(qcow2_cache_get(bs, c, offset, &t), 0);
        return t;
    }
};

TEST_F(Qcow2Cache_, EvictsTheTableReleasedLongestAgo)
{
    /* 65536 and 196608 both start their scan at slot 0. */
    void *a = get(65536 * 5);
    void *b = get(65536 * 7);
    EXPECT_NE(a, b);
    EXPECT_EQ(((uint8_t *)a)[0], 5);
    EXPECT_EQ(((uint8_t *)b)[0], 7);
    // The order of release decides, not the order of loading: a was loaded first, yet b is the one
    // evicted.
    qcow2_cache_put(c, &b); /* released first */
    qcow2_cache_put(c, &a);
    EXPECT_EQ(a, nullptr);
    void *t = get(65536 * 9);
    EXPECT_EQ(((uint8_t *)t)[0], 9);
    EXPECT_NE(qcow2_cache_is_table_offset(c, 65536 * 5), nullptr);
    EXPECT_EQ(qcow2_cache_is_table_offset(c, 65536 * 7), nullptr);
    qcow2_cache_put(c, &t);
}

TEST_F(Qcow2Cache_, ABorrowedTableIsSharedAndNeverEvicted)
{
    void *a1 = get(65536 * 5);
    // A hit returns the same memory and adds a second borrow, so one put of the two is not enough
    // to free the slot.
    void *a2 = get(65536 * 5);
    EXPECT_EQ(a1, a2);
    void *b = get(65536 * 6);
    qcow2_cache_put(c, &b);
    qcow2_cache_put(c, &a1);
    /* Still borrowed once: the next miss must take b's slot. */
    void *n = get(65536 * 8);
    EXPECT_NE(qcow2_cache_is_table_offset(c, 65536 * 5), nullptr);
    EXPECT_EQ(qcow2_cache_is_table_offset(c, 65536 * 6), nullptr);
    qcow2_cache_put(c, &n);
    qcow2_cache_put(c, &a2);
}

TEST_F(Qcow2Cache_, FailedWriteBackDuringEvictionKeepsTheDirtyTable)
{
    void *a = get(65536 * 5);
    memset(a, 0xab, 65536);
    qcow2_cache_entry_mark_dirty(c, a);
    qcow2_cache_put(c, &a);
    void *b = get(65536 * 6);
    qcow2_cache_put(c, &b);
    /* a was released longest ago: evicting it writes it back, which fails. */
    file.writes_until_failure = 0;
    void *u = nullptr;
    EXPECT_EQ(qcow2_cache_get(bs, c, 65536 * 8, &u), -EIO);
    EXPECT_NE(qcow2_cache_is_table_offset(c, 65536 * 5), nullptr);
    // The file still has the old bytes, so the changed table exists only in the cache; dropping it
    // here would lose the change.
    EXPECT_EQ(file.data[65536 * 5], 5);
    // The failure was for one write only, so this retry gets the kept table into the file.
    ASSERT_EQ(qcow2_cache_flush(bs, c), 0);
    EXPECT_EQ(file.data[65536 * 5], 0xab);
}

TEST_F(Qcow2Cache_, FailedReadLeavesTheSlotFree)
{
    qcow2_cache_destroy(c);
    c = qcow2_cache_create(bs, 2, 65536);
    void *a = get(65536 * 5);
    qcow2_cache_put(c, &a);
    const BlockDriver *drv = file_bs->drv;
    // The driver is put back before the teardown, which needs a working file node.
    file_bs->drv = nullptr; /* every request fails */
    void *t = nullptr;
    EXPECT_LT(qcow2_cache_get(bs, c, 65536 * 6, &t), 0);
    // Had the slot kept this offset, a later get would be a hit on contents that were never read.
    EXPECT_EQ(qcow2_cache_is_table_offset(c, 65536 * 6), nullptr);
    file_bs->drv = drv;
}

TEST_F(Qcow2Cache_, WriteKeepsGoingAndEnospcSticks)
{
    void *a = get(65536 * 5);
    void *b = get(65536 * 6);
    qcow2_cache_entry_mark_dirty(c, a);
    qcow2_cache_entry_mark_dirty(c, b);
    qcow2_cache_put(c, &a);
    qcow2_cache_put(c, &b);
    /* The first write-back fails with ENOSPC, the second with EIO. */
    file.write_errors = {ENOSPC, EIO};
    // ENOSPC is returned although EIO came later: a later error doesn't replace it.
    EXPECT_EQ(qcow2_cache_write(bs, c), -ENOSPC);
    EXPECT_TRUE(file.write_errors.empty()); /* both were tried */
    // Both tables stayed dirty after their failed writes and are written now that no error is
    // queued.
    EXPECT_EQ(qcow2_cache_write(bs, c), 0);
}

TEST_F(Qcow2Cache_, UnalignedOffsetIsReportedAsCorruption)
{
    void *t = nullptr;
    testing::internal::CaptureStderr();
    // Uses the image's own L2 cache because the message names the cache. 4096 is not a multiple of
    // the 65536-byte table size.
    EXPECT_EQ(qcow2_cache_get(bs, s->l2_table_cache, 4096, &t), -EIO);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "qcow2: Marking image as corrupt: Cannot get entry from L2 table cache: "
                   "Offset 0x1000 is unaligned; further corruption events will be suppressed\n");
    // Marking the image corrupt also detaches its driver, so the node takes no further requests.
    EXPECT_EQ(bs->drv, nullptr);
}

TEST_F(Qcow2Cache_, CleaningFreesWhatWasNotUsedSinceTheLastPass)
{
    void *a = get(65536 * 5);
    void *b = get(65536 * 6);
    qcow2_cache_put(c, &a);
    qcow2_cache_put(c, &b);
    qcow2_cache_clean_unused(c); /* both used since the (empty) last pass */
    EXPECT_NE(qcow2_cache_is_table_offset(c, 65536 * 5), nullptr);
    EXPECT_NE(qcow2_cache_is_table_offset(c, 65536 * 6), nullptr);
    // The get counts as a use and the mark makes the table dirty; table 5 gets neither before the
    // next pass.
    b = get(65536 * 6);
    qcow2_cache_entry_mark_dirty(c, b);
    qcow2_cache_put(c, &b);
    qcow2_cache_clean_unused(c); /* 5 unused since: freed; 6 is dirty: kept */
    EXPECT_EQ(qcow2_cache_is_table_offset(c, 65536 * 5), nullptr);
    EXPECT_NE(qcow2_cache_is_table_offset(c, 65536 * 6), nullptr);
    // Emptying writes the dirty table back first and then drops it, which a cleaning pass doesn't
    // do.
    ASSERT_EQ(qcow2_cache_empty(bs, c), 0);
    EXPECT_EQ(qcow2_cache_is_table_offset(c, 65536 * 6), nullptr);
}

TEST_F(Qcow2Cache_, DependencyWritesTheOtherCacheAndFlushesFirst)
{
    Qcow2Cache *l2 = s->l2_table_cache, *rc = s->refcount_block_cache;
    void *l2t = nullptr, *rb = nullptr;
    ASSERT_EQ(qcow2_cache_get(bs, l2, 65536 * 5, &l2t), 0);
    ASSERT_EQ(qcow2_cache_get(bs, rc, 65536 * 2, &rb), 0);
    qcow2_cache_entry_mark_dirty(l2, l2t);
    qcow2_cache_entry_mark_dirty(rc, rb);
    qcow2_cache_put(l2, &l2t);
    qcow2_cache_put(rc, &rb);
    // The L2 table may reach the disk only after the refcount block: after a crash in between, a
    // cluster may be counted but unused, never used but uncounted.
    ASSERT_EQ(qcow2_cache_set_dependency(bs, l2, rc), 0);
    file.log.clear();
    ASSERT_EQ(qcow2_cache_write(bs, l2), 0);
    // The refcount block at cluster 2, the flush, then the L2 table at cluster 5. Without the
    // flush the disk could reorder the two writes.
    ASSERT_EQ(file.log.size(), 3u);
    EXPECT_EQ(file.log[0].kind, FileOp::WRITE);
    EXPECT_EQ(file.log[0].offset, 65536u * 2);
    EXPECT_EQ(file.log[1].kind, FileOp::FLUSH);
    EXPECT_EQ(file.log[2].offset, 65536u * 5);

    /* The dependency is gone once kept: no flush before the next write. */
    ASSERT_EQ(qcow2_cache_get(bs, l2, 65536 * 5, &l2t), 0);
    qcow2_cache_entry_mark_dirty(l2, l2t);
    qcow2_cache_put(l2, &l2t);
    file.log.clear();
    ASSERT_EQ(qcow2_cache_write(bs, l2), 0);
    ASSERT_EQ(file.log.size(), 1u);

    /* depends_on_flush: a flush, then the table. */
    ASSERT_EQ(qcow2_cache_get(bs, l2, 65536 * 5, &l2t), 0);
    qcow2_cache_entry_mark_dirty(l2, l2t);
    qcow2_cache_put(l2, &l2t);
    qcow2_cache_depends_on_flush(l2);
    file.log.clear();
    ASSERT_EQ(qcow2_cache_write(bs, l2), 0);
    ASSERT_EQ(file.log.size(), 2u);
    EXPECT_EQ(file.log[0].kind, FileOp::FLUSH);
    EXPECT_EQ(file.log[1].kind, FileOp::WRITE);
}

TEST_F(Qcow2Cache_, WriteBackIsRefusedWhenItWouldHitOtherMetadata)
{
    // Turns on the overlap checks against metadata known in memory, which the setup had switched
    // off.
    s->overlap_check = QCOW2_OL_CACHED;
    Qcow2Cache *l2 = s->l2_table_cache;
    /* An L2 "table" at the refcount table's cluster. */
    void *t = nullptr;
    // Reading the refcount table as an L2 table is allowed; the overlap is looked at only on the
    // write back.
    ASSERT_EQ(qcow2_cache_get(bs, l2, 65536, &t), 0);
    qcow2_cache_entry_mark_dirty(l2, t);
    qcow2_cache_put(l2, &t);
    file.log.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qcow2_cache_write(bs, l2), -EIO);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Preventing invalid write on metadata (overlaps with refcount table)"),
              std::string::npos);
    // No write reached the refcount table, while the header's incompatible features at byte 72 now
    // carry the corrupt bit, so the state outlives this open.
    EXPECT_EQ(first_write_at(65536), -1);
    EXPECT_EQ(file_be64(72), QCOW2_INCOMPAT_CORRUPT);
}

} // namespace
