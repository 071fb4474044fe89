/*
 * What the mirror and backup starts refuse, on in-memory nodes.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include "block/block_int.h"
#include "block/blockjob.h"
#include "common/memdrv.h"
#include "common/support.h"

namespace {

using testsupport::take_error;

// Calls the mirror and backup functions with arguments or in states they must refuse, and compares
// the exact error text. SetUp gives each test two fresh 1 MiB memory nodes. TearDown demands that
// no job is left, in the job list or on src, before it drops the nodes, so a test that gets a job
// running or created must also end it.
class Refusals : public ::testing::Test {
protected:
    void SetUp() override
    {
        memdrv_main_ctx();
        src = mem_node_new(&memdrv_bytes, 1 << 20);
        dst = mem_node_new(&memdrv_bytes, 1 << 20);
    }
    void TearDown() override
    {
        EXPECT_EQ(block_job_next(nullptr), nullptr);
        EXPECT_EQ(src->job, nullptr);
        bdrv_unref(src);
        bdrv_unref(dst);
    }
    // The fixture owns one reference to each, taken in SetUp and dropped in TearDown.
    BlockDriverState *src, *dst;
};

TEST_F(Refusals, MirrorStart)
{
    Error *err = nullptr;
    // The three calls differ from a valid start in one argument each: the sync mode, then a buffer
    // size of -1, then a speed of -1.
    mirror_start("m", src, dst, nullptr, 0, 0, 0, MIRROR_SYNC_MODE_INCREMENTAL,
                 MIRROR_OPEN_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                 false, nullptr, &err);
    EXPECT_EQ(take_error(err), "Sync mode 'incremental' not supported");
    mirror_start("m", src, dst, nullptr, 0, 0, -1, MIRROR_SYNC_MODE_FULL,
                 MIRROR_OPEN_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                 false, nullptr, &err);
    EXPECT_EQ(take_error(err), "Invalid parameter 'buf-size'");
    mirror_start("m", src, dst, nullptr, -1, 0, 0, MIRROR_SYNC_MODE_FULL,
                 MIRROR_OPEN_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                 false, nullptr, &err);
    EXPECT_EQ(take_error(err), "Invalid parameter 'speed'");
    /* A failed start leaves no filter above the source. */
    EXPECT_EQ(src->parents.first, nullptr);
}

TEST_F(Refusals, MirrorCompleteBeforeReadyAndUnknownReplaces)
{
    Error *err = nullptr;
    // Must be set before the start, or the copy could finish without ever yielding and the job
    // would be ready too early for the first refusal.
    mem_state(src)->yield_in_io = true;
    // The unknown node name doesn't stop the start; it is looked up only when completion is
    // requested.
    mirror_start("m", src, dst, "nosuch", 0, 0, 0, MIRROR_SYNC_MODE_FULL,
                 MIRROR_OPEN_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                 false, nullptr, &error_abort);
    BlockJob *job = block_job_get("m");
    ASSERT_NE(job, nullptr);
    /* The source's reads yield, so the job is still copying here. */
    ASSERT_FALSE(job->ready);
    block_job_complete(job, &err);
    EXPECT_EQ(take_error(err), "Job 'm' in state 'running' cannot accept command verb 'complete'");
    while (!job->ready) {
        aio_poll(memdrv_main_ctx(), true);
    }
    block_job_complete(job, &err);
    EXPECT_EQ(take_error(err), "Node name 'nosuch' not found");
    // The refused completion leaves the job alive and ready, so it is cancelled here to satisfy
    // TearDown.
    EXPECT_EQ(block_job_cancel_sync(job), 0);
}

TEST_F(Refusals, BackupCreateAndCheckpoint)
{
    Error *err = nullptr;
    struct Case {
        BlockDriverState *target;
        MirrorSyncMode mode;
        bool compress;
        // Says whether to pass bm, which doesn't exist yet when the table is built.
        bool bitmap;
        const char *message;
    } cases[] = {
        {src, MIRROR_SYNC_MODE_FULL, false, false, "Source and target cannot be the same"},
        {dst, MIRROR_SYNC_MODE_INCREMENTAL, false, false,
         "must provide a valid bitmap name for \"incremental\" sync mode"},
        {dst, MIRROR_SYNC_MODE_FULL, false, true,
         "a sync_bitmap was provided to backup_run, but received an incompatible sync_mode "
         "(full)"},
        {dst, MIRROR_SYNC_MODE_FULL, true, false, "Compression is not supported for this drive "},
    };
    BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(src, 65536, "bm", &error_abort);
    for (const Case &c : cases) {
        // All the cases use the id "b", as does the valid job below, so a refused create must not
        // leave that id taken.
        EXPECT_EQ(backup_job_create("b", src, c.target, 0, c.mode, c.bitmap ? bm : nullptr,
                                    c.compress, BLOCKDEV_ON_ERROR_REPORT,
                                    BLOCKDEV_ON_ERROR_REPORT, BLOCK_JOB_DEFAULT, nullptr, nullptr,
                                    nullptr, &err),
                  nullptr);
        EXPECT_EQ(take_error(err), c.message);
    }
    bdrv_release_dirty_bitmap(src, bm);

    // These arguments are valid, so a job exists from here on, but it is never started.
    BlockJob *job = backup_job_create("b", src, dst, 0, MIRROR_SYNC_MODE_FULL, nullptr, false,
                                      BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                                      BLOCK_JOB_DEFAULT, nullptr, nullptr, nullptr, &error_abort);
    ASSERT_NE(job, nullptr);
    backup_do_checkpoint(job, &err);
    EXPECT_EQ(take_error(err), "The backup job only supports block checkpoint in sync=none mode");
    // The job never ran, so it is discarded directly instead of being cancelled and polled to its
    // end.
    block_job_early_fail(job);
}

} // namespace
