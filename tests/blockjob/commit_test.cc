/*
 * The synchronous commit of a copy-on-write layer into its backing node.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <cstring>

#include "block/block_int.h"
#include "block/blockjob.h"
#include "common/memdrv.h"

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
