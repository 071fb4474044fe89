/*
 * The synchronous commit of a copy-on-write layer into its backing node.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <cstring>

#include "block/block_int.h"
#include "block/blockjob.h"
#include "common/memdrv.h"
#include "common/support.h"

namespace {

class SyncCommit : public ::testing::Test {
protected:
    void SetUp() override { memdrv_main_ctx(); }
};

TEST_F(SyncCommit, CopiesOnlyAllocatedClusters)
{
    /* Base all 0x11 but cluster 2 zero; top with clusters 1 and 3
     * written. */
    BlockDriverState *base = mem_node_new(&memdrv_bytes, 4 * MEMDRV_CLUSTER);
    MemState *bm = mem_state(base);
    memset(bm->data, 0x11, bm->size);
    memset(bm->data + 2 * MEMDRV_CLUSTER, 0, MEMDRV_CLUSTER);
    bdrv_ref(base);
    BlockDriverState *top = mem_format_new(4 * MEMDRV_CLUSTER, base);
    MemState *tm = mem_state(top);
    for (int c : {1, 3}) {
        memset(tm->data + c * MEMDRV_CLUSTER, 0x20 + c, MEMDRV_CLUSTER);
        tm->allocated[c] = 1;
    }

    ASSERT_EQ(bdrv_commit(top), 0);

    const uint8_t expect[4] = {0x11, 0x21, 0x00, 0x23};
    for (int c = 0; c < 4; c++) {
        for (int i = 0; i < MEMDRV_CLUSTER; i++) {
            ASSERT_EQ(bm->data[c * MEMDRV_CLUSTER + i], expect[c]) << "cluster " << c;
        }
    }
    /* The chain is as before: top over base, no filter left. */
    ASSERT_NE(top->backing, nullptr);
    EXPECT_EQ(top->backing->bs, base);
    EXPECT_GE(bm->flushes, 1);
    bdrv_unref(top);
    bdrv_unref(base);
}

TEST_F(SyncCommit, Refusals)
{
    BlockDriverState *lone = mem_node_new(&memdrv_bytes, MEMDRV_CLUSTER);
    EXPECT_EQ(bdrv_commit(lone), -ENOTSUP);
    bdrv_unref(lone);

    BlockDriverState *base = mem_node_new(&memdrv_bytes, MEMDRV_CLUSTER);
    BlockDriverState *top = mem_format_new(MEMDRV_CLUSTER, base);
    Error *blocker = nullptr;
    error_setg(&blocker, "busy");
    bdrv_op_block(top, BLOCK_OP_TYPE_COMMIT_SOURCE, blocker);
    EXPECT_EQ(bdrv_commit(top), -EBUSY);
    bdrv_op_unblock(top, BLOCK_OP_TYPE_COMMIT_SOURCE, blocker);
    bdrv_op_block(top->backing->bs, BLOCK_OP_TYPE_COMMIT_TARGET, blocker);
    EXPECT_EQ(bdrv_commit(top), -EBUSY);
    bdrv_op_unblock(top->backing->bs, BLOCK_OP_TYPE_COMMIT_TARGET, blocker);
    error_free(blocker);
    /* Nothing allocated: nothing to copy, success. */
    EXPECT_EQ(bdrv_commit(top), 0);
    bdrv_unref(top);
}

} // namespace

namespace {

/* active (format) -> mid (format) -> base (bytes), 4 clusters each; base
 * all 0x11, mid has clusters 0 and 2 (0x30 + c), active has cluster 2
 * (0x50). */
class CommitJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        memdrv_main_ctx();
        base = mem_node_new(&memdrv_bytes, 4 * MEMDRV_CLUSTER, BDRV_O_READ_WRITE, "base");
        memset(mem_state(base)->data, 0x11, 4 * MEMDRV_CLUSTER);
        bdrv_ref(base);
        mid = mem_format_new(4 * MEMDRV_CLUSTER, base, BDRV_O_READ_WRITE, "mid");
        fill(mid, 0, 0x30);
        fill(mid, 2, 0x32);
        bdrv_ref(mid);
        active = mem_format_new(4 * MEMDRV_CLUSTER, mid, BDRV_O_READ_WRITE, "active");
        fill(active, 2, 0x50);
    }
    void TearDown() override
    {
        EXPECT_EQ(block_job_next(nullptr), nullptr);
        bdrv_unref(active);
        bdrv_unref(mid);
        bdrv_unref(base);
    }
    static void fill(BlockDriverState *bs, int c, uint8_t v)
    {
        MemState *m = mem_state(bs);
        memset(m->data + c * MEMDRV_CLUSTER, v, MEMDRV_CLUSTER);
        m->allocated[c] = 1;
    }
    static uint8_t base_byte(BlockDriverState *b, int c)
    {
        return mem_state(b)->data[c * MEMDRV_CLUSTER + 7];
    }
    static void wait_for_end()
    {
        while (block_job_next(nullptr)) {
            aio_poll(memdrv_main_ctx(), true);
        }
    }
    BlockDriverState *base, *mid, *active;
};

/* The in-memory format cannot record a new backing file name, so the
 * data reaches the base but the chain update fails: the job then leaves
 * the chain as it was, without its filter. */
TEST_F(CommitJob, FailedChainUpdateRemovesTheFilter)
{
    commit_start("c", active, base, mid, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr,
                 &error_abort);
    /* The filter stands in the middle's place while the job runs. */
    ASSERT_NE(active->backing->bs, mid);
    EXPECT_STREQ(active->backing->bs->drv->format_name, "commit_top");
    wait_for_end();
    EXPECT_EQ(active->backing->bs, mid);
    EXPECT_EQ(mid->backing->bs, base);
    const uint8_t expect[4] = {0x30, 0x11, 0x32, 0x11};
    for (int c = 0; c < 4; c++) {
        EXPECT_EQ(base_byte(base, c), expect[c]) << "cluster " << c;
    }
    EXPECT_EQ(active->job, nullptr);
}

TEST_F(CommitJob, CancelAndFailureLeaveTheChain)
{
    struct Case {
        bool cancel;
        int fail_write;
    } cases[] = {{true, 0}, {false, EIO}};
    for (const Case &c : cases) {
        mem_state(base)->fail_write = c.fail_write;
        Error *err = nullptr;
        commit_start("c", active, base, mid, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr, &err);
        ASSERT_EQ(err, nullptr);
        if (c.cancel) {
            block_job_cancel(block_job_get("c"), false);
        }
        wait_for_end();
        EXPECT_EQ(active->backing->bs, mid) << c.cancel;
        EXPECT_EQ(mid->backing->bs, base);
        EXPECT_EQ(active->job, nullptr);
        /* Nothing reached the base. */
        EXPECT_EQ(base_byte(base, 0), 0x11);
        EXPECT_EQ(mem_state(base)->fail_write, 0);
    }
}

TEST_F(CommitJob, Refusals)
{
    Error *err = nullptr;
    commit_start("c", active, mid, mid, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr, &err);
    EXPECT_EQ(testsupport::take_error(err), "Invalid files for merge: top and base are the same");
    commit_start("c", active, active, mid, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr, &err);
    EXPECT_NE(testsupport::take_error(err), "");
    EXPECT_EQ(active->backing->bs, mid);
    commit_start("c", active, base, mid, -5, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr, &err);
    EXPECT_EQ(testsupport::take_error(err), "Invalid parameter 'speed'");
}

} // namespace
