/*
 * Dirty bitmaps fed by the request engine: writes, zero writes and discards
 * through a link mark the node's bitmaps; read-only bitmaps refuse writes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "yvor/osdep.h"
#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "common/support.h"
#include "yvor/main-loop.h"

namespace {

constexpr int64_t MiB = 1024 * 1024;

/* A protocol that keeps nothing: it only fails writes on request. */
struct SinkState {
    int fail_write;
};

// Returns zeroes for the whole request, since no data is kept. The tests look at which ranges were
// marked, not at contents.
int coroutine_fn sink_co_preadv(BlockDriverState *, uint64_t, uint64_t bytes, YVORIOVector *yiov,
                                int)
{
    yvor_iovec_memset(yiov, 0, 0, bytes);
    return 0;
}

int coroutine_fn sink_co_pwritev(BlockDriverState *bs, uint64_t, uint64_t, YVORIOVector *, int)
{
    // fail_write holds a positive errno value, which is returned negated as block drivers do; 0
    // lets the write succeed.
    SinkState *s = (SinkState *)bs->opaque;
    return s->fail_write ? -s->fail_write : 0;
}

int coroutine_fn sink_co_pdiscard(BlockDriverState *, int64_t, int)
{
    return 0;
}

const BlockDriver bdrv_sink = {
    .format_name = "dbm-sink",
    .instance_size = sizeof(SinkState),
    .bdrv_co_preadv = sink_co_preadv,
    .bdrv_co_pwritev = sink_co_pwritev,
    .bdrv_co_pdiscard = sink_co_pdiscard,
    .protocol_name = "dbm-sink",
};

char *sink_parent_desc(BdrvChild *)
{
    return g_strdup("dirty-bitmap test");
}

const BdrvChildRole sink_user = {
    .get_parent_desc = sink_parent_desc,
};

class WritePathTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::main_context(); }

    void SetUp() override
    {
        bs = bdrv_new();
        bs->drv = &bdrv_sink;
        // The node is put together by hand and not opened, so the driver state is allocated here.
        // It must be zeroed, because a stray fail_write would make writes fail.
        bs->opaque = g_malloc0(sizeof(SinkState));
        bs->open_flags = BDRV_O_READ_WRITE | BDRV_O_DISCARD_UNMAP;
        bs->total_sectors = MiB / BDRV_SECTOR_SIZE;
        bdrv_refresh_limits(bs, &error_abort);
        // Two references are needed: one goes with the child and is dropped by
        // bdrv_root_unref_child, the other keeps the node for the fixture until bdrv_unref in
        // TearDown.
        bdrv_ref(bs);
        child = bdrv_root_attach_child(bs, "root", &sink_user,
                                       BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE |
                                           BLK_PERM_RESIZE,
                                       BLK_PERM_ALL, nullptr, &error_abort);
    }

    void TearDown() override
    {
        // The bitmaps hang on the node, so they are released while the fixture still holds it.
        while (BdrvDirtyBitmap *bm = bs->dirty_bitmaps.first) {
            bdrv_release_dirty_bitmap(bs, bm);
        }
        bdrv_root_unref_child(child);
        bdrv_unref(bs);
    }

    // Returns the number of bytes written, or a negative errno value. The tests therefore compare
    // successful writes with the byte count and not with 0.
    int Write(int64_t offset, int bytes)
    {
        std::vector<uint8_t> buf((size_t)bytes, 0xa5);
        return bdrv_pwrite(child, offset, buf.data(), bytes);
    }

    std::vector<int64_t> Dirty(BdrvDirtyBitmap *bm)
    {
        std::vector<int64_t> out;
        BdrvDirtyBitmapIter *it = bdrv_dirty_iter_new(bm);
        for (int64_t off; (off = bdrv_dirty_iter_next(it)) >= 0;) {
            out.push_back(off);
        }
        bdrv_dirty_iter_free(it);
        return out;
    }

    BlockDriverState *bs;
    BdrvChild *child;
};

TEST_F(WritePathTest, WritesZeroesAndDiscardsMarkEnabledBitmaps)
{
    BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 65536, "inc", &error_abort);
    BdrvDirtyBitmap *off = bdrv_create_dirty_bitmap(bs, 65536, "off", &error_abort);
    bdrv_disable_dirty_bitmap(off);

    ASSERT_EQ(Write(70000, 1), 1);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 65536);
    ASSERT_EQ(bdrv_pwrite_zeroes(child, 4 * 65536, 65536, (BdrvRequestFlags)0), 0);
    ASSERT_EQ(bdrv_pdiscard(bs, 8 * 65536 + 10, 100), 0);
    // The byte at 70000 falls in granule 65536. The discard covers 524298 to 524397, which lies
    // inside the granule at 524288, so even 100 unaligned bytes mark the whole granule.
    EXPECT_EQ(Dirty(bm), (std::vector<int64_t>{65536, 4 * 65536, 8 * 65536}));
    EXPECT_EQ(bdrv_get_dirty_count(off), 0);

    /* A failed write still marks its range. */
    ((SinkState *)bs->opaque)->fail_write = EIO;
    EXPECT_EQ(Write(10 * 65536, 512), -EIO);
    ((SinkState *)bs->opaque)->fail_write = 0;
    // The data may have reached the disk in part before the error, so the range has to count as
    // changed.
    EXPECT_TRUE(bdrv_get_dirty_locked(bs, bm, 10 * 65536));

    /* Reset what a job copied; the next write marks it again. */
    bdrv_reset_dirty_bitmap(bm, 0, MiB);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 0);
    ASSERT_EQ(Write(0, 4096), 4096);
    EXPECT_EQ(Dirty(bm), (std::vector<int64_t>{0}));
}

TEST_F(WritePathTest, FrozenBitmapLeavesWritesToItsSuccessor)
{
    BdrvDirtyBitmap *parent = bdrv_create_dirty_bitmap(bs, 65536, "backup", &error_abort);
    ASSERT_EQ(Write(0, 512), 512);
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bs, parent, &error_abort), 0);
    ASSERT_EQ(Write(2 * 65536, 512), 512);
    // The parent is a fixed picture of what was dirty at the freeze, which a job can work through
    // while the guest keeps writing to the successor.
    EXPECT_EQ(Dirty(parent), (std::vector<int64_t>{0}));
    EXPECT_EQ(Dirty(parent->successor), (std::vector<int64_t>{2 * 65536}));

    ASSERT_EQ(bdrv_reclaim_dirty_bitmap(bs, parent, &error_abort), parent);
    EXPECT_EQ(Dirty(parent), (std::vector<int64_t>{0, 2 * 65536}));
}

TEST_F(WritePathTest, ReadOnlyBitmapRefusesWrites)
{
    BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 65536, "stored", &error_abort);
    bdrv_dirty_bitmap_set_readonly(bm, true);
    // The request is refused before it is carried out, because the change could not be recorded.
    // Discards follow the same rule, and the count stays 0.
    EXPECT_EQ(Write(0, 512), -EPERM);
    EXPECT_EQ(bdrv_pdiscard(bs, 0, 512), -EPERM);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 0);
    bdrv_dirty_bitmap_set_readonly(bm, false);
    EXPECT_EQ(Write(0, 512), 512);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 65536);
}

/* A write that grows the node ends past the bitmap: the bitmap records the
 * part it covers and the process goes on. */
TEST_F(WritePathTest, GrowingWritePastTheBitmapEnd)
{
    BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 65536, "grow", &error_abort);
    // The write runs from 1048064 to 1052159, and the 16 granules end at 1048576. Only its first
    // 512 bytes are covered, so just the last granule, starting at 983040, is marked.
    ASSERT_EQ(Write(MiB - 512, 4096), 4096);
    EXPECT_GT(bdrv_getlength(bs), MiB);
    EXPECT_EQ(Dirty(bm), (std::vector<int64_t>{MiB - 65536}));
    // Lies wholly past the bitmap, which still covers the old length, so the count does not
    // change.
    ASSERT_EQ(Write(MiB + 512, 512), 512);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 65536);

    /* After a resize the bitmap covers the new length. */
    bdrv_dirty_bitmap_truncate(bs, bdrv_getlength(bs));
    // The same write is now covered and marks the first granule added by the resize, the one that
    // starts at 1 MiB.
    ASSERT_EQ(Write(MiB + 512, 512), 512);
    EXPECT_EQ(Dirty(bm), (std::vector<int64_t>{MiB - 65536, MiB}));
}

} // namespace
