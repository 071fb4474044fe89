/*
 * Mirror and backup meeting what a running guest and a failing target
 * bring: zeroed ranges on a target that can unmap, copy-on-write widening
 * past the copy buffer, target errors after the job got in step, and a
 * failed copy-before-write in an incremental backup.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/blockjob.h"
#include "block/dirty-bitmap.h"
#include "common/block_image.h"
#include "yapi/ymp/ydict.h"

namespace {

constexpr int64_t SIZE = 2 << 20;
constexpr int64_t CL = 64 * 1024;

class GuestWriteFaults : public testimg::Qcow2ImageTest {
protected:
    const char *dir_pattern() const override { return "blockjob-faults-XXXXXX"; }

    static std::vector<uint8_t> random_bytes(std::mt19937 &rng, size_t n)
    {
        std::vector<uint8_t> v(n);
        for (auto &b : v) {
            b = static_cast<uint8_t>(rng());
        }
        return v;
    }
    static std::vector<uint8_t> read_node(BlockDriverState *bs, int64_t len)
    {
        BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
        EXPECT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
        std::vector<uint8_t> v(len);
        EXPECT_EQ(blk_pread(blk, 0, v.data(), static_cast<int>(len)), len);
        blk_unref(blk);
        return v;
    }
    static void run_until_no_jobs()
    {
        while (block_job_next(nullptr)) {
            aio_poll(testsupport::main_context(), true);
        }
    }
    /* Completes a ready job, waiting while it is out of step again. */
    static void complete_when_in_step(BlockJob *job)
    {
        for (;;) {
            Error *err = nullptr;
            if (job->ready && !job->pause_count) {
                block_job_complete(job, &err);
                if (!err) {
                    return;
                }
                error_free(err);
            }
            aio_poll(testsupport::main_context(), true);
        }
    }
    /* A raw image of SIZE zero bytes under a debug filter with the given
     * rules, for a target or a source ("inject-error.0.event" = "write_aio", ...). */
    BlockDriverState *raw_debug_node(const std::string &file,
                                 const std::vector<std::pair<std::string, std::string>> &rules)
    {
        {
            std::ofstream out(file, std::ios::binary);
            std::vector<char> zero(SIZE, 0);
            out.write(zero.data(), SIZE);
        }
        YDict *opts = ydict_new();
        ydict_put_str(opts, "driver", "raw");
        ydict_put_str(opts, "file.driver", "blkdebug");
        ydict_put_str(opts, "file.image.driver", "file");
        ydict_put_str(opts, "file.image.filename", file.c_str());
        for (const auto &[k, v] : rules) {
            ydict_put_str(opts, ("file." + k).c_str(), v.c_str());
        }
        return bdrv_open(nullptr, nullptr, opts, BDRV_O_READ_WRITE, &error_abort);
    }
};

/* A zeroed range of the source becomes a zero write on a target that can
 * unmap; the job moves on past it and the target reads the zeroes. Active
 * commit always asks for unmap, so it is the same path. */
TEST_F(GuestWriteFaults, MirrorZeroesARangeOnATargetThatUnmaps)
{
    std::string src = path("src.qcow2"), dst = path("dst.qcow2");
    ASSERT_EQ(create(src, "size=2M"), "");
    ASSERT_EQ(create(dst, "size=2M"), "");
    std::mt19937 rng(1);
    std::vector<uint8_t> guest = random_bytes(rng, SIZE);
    BlockBackend *blk = open(src, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk_pwrite(blk, 0, guest.data(), SIZE, BdrvRequestFlags(0)), SIZE);
    ASSERT_EQ(blk_pwrite_zeroes(blk, 3 * CL, CL, BdrvRequestFlags(0)), 0);
    memset(guest.data() + 3 * CL, 0, CL);

    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "qcow2");
    BlockDriverState *target =
        bdrv_open(dst.c_str(), nullptr, opts, BDRV_O_READ_WRITE | BDRV_O_DISCARD_UNMAP, &error_abort);
    ASSERT_TRUE(bdrv_can_write_zeroes_with_unmap(target));
    mirror_start("m", blk_bs(blk), target, nullptr, 0, 0, 0, MIRROR_SYNC_MODE_FULL,
                 MIRROR_LEAVE_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                 true, nullptr, &error_abort);
    complete_when_in_step(block_job_get("m"));
    run_until_no_jobs();
    EXPECT_EQ(blk_bs(blk), target);
    EXPECT_TRUE(read_node(target, SIZE) == guest);
    bdrv_unref(target);
    blk_unref(blk);
}

/* Chunks smaller than the target's cluster, a target whose backing file
 * is named but not open: the first copy into a cluster is widened to whole
 * clusters, and a widened copy never needs more than the copy buffer. */
TEST_F(GuestWriteFaults, MirrorWidensPartialClusterCopiesWithinTheBuffer)
{
    struct Case {
        uint32_t granularity;
        int64_t buf_size;
    };
    const Case cases[] = {{512, 64 * 1024}, {4096, 64 * 1024}, {4096, 192 * 1024}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.granularity) + "/" + std::to_string(c.buf_size));
        std::string base = path("base.qcow2"), top = path("top.qcow2"), dst = path("dst.qcow2");
        ASSERT_EQ(create(base, "size=2M"), "");
        ASSERT_EQ(create(top, "size=2M,backing_file=" + base + ",backing_fmt=qcow2"), "");
        ASSERT_EQ(create(dst, "size=2M,backing_file=" + base + ",backing_fmt=qcow2"), "");
        std::mt19937 rng(c.granularity + c.buf_size);
        std::vector<uint8_t> guest(SIZE, 0);
        {
            BlockBackend *b = open(base, BDRV_O_READ_WRITE);
            ASSERT_NE(b, nullptr);
            guest = random_bytes(rng, SIZE);
            ASSERT_EQ(blk_pwrite(b, 0, guest.data(), SIZE, BdrvRequestFlags(0)), SIZE);
            blk_unref(b);
        }
        BlockBackend *blk = open(top, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        YDict *opts = ydict_new();
        ydict_put_str(opts, "driver", "qcow2");
        BlockDriverState *target =
            bdrv_open(dst.c_str(), nullptr, opts, BDRV_O_READ_WRITE | BDRV_O_SKIP_BACKING,
                      &error_abort);
        mirror_start("m", blk_bs(blk), target, nullptr, 0, c.granularity, c.buf_size,
                     MIRROR_SYNC_MODE_TOP, MIRROR_OPEN_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT,
                     BLOCKDEV_ON_ERROR_REPORT, false, nullptr, &error_abort);
        BlockJob *job = block_job_get("m");
        ASSERT_NE(job, nullptr);
        while (!job->ready) {
            aio_poll(testsupport::main_context(), true);
        }
        /* Guest runs that start and end in the middle of clusters dirty
         * single chunks. */
        const int64_t runs[][2] = {{CL - 4096, 8192}, {5 * CL + 4096, 3 * CL}, {9 * CL - 512, 1024}};
        for (const auto &r : runs) {
            std::vector<uint8_t> data = random_bytes(rng, r[1]);
            ASSERT_EQ(blk_pwrite(blk, r[0], data.data(), static_cast<int>(r[1]),
                                 BdrvRequestFlags(0)),
                      r[1]);
            memcpy(guest.data() + r[0], data.data(), r[1]);
        }
        complete_when_in_step(job);
        run_until_no_jobs();
        ASSERT_EQ(blk_bs(blk), target);
        ASSERT_NE(target->backing, nullptr);
        EXPECT_TRUE(read_node(target, SIZE) == guest);
        bdrv_unref(target);
        blk_unref(blk);
        for (const std::string &f : {base, top, dst}) {
            unlink(f.c_str());
        }
    }
}

/* A mirror that was in step meets a target error that its policy ignores,
 * stops on or waits out: it gets in step again, stays ready without a
 * second ready transition, and completes with the target equal to the
 * source. The error is armed by the first target flush, which comes just
 * before the job announces ready. */
TEST_F(GuestWriteFaults, ReadyMirrorGoesOnAfterATargetErrorItMayRetry)
{
    struct Case {
        BlockdevOnError policy;
        int err;
    };
    const Case cases[] = {{BLOCKDEV_ON_ERROR_IGNORE, EIO},
                          {BLOCKDEV_ON_ERROR_STOP, EIO},
                          {BLOCKDEV_ON_ERROR_ENOSPC, ENOSPC}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.policy);
        std::string src = path("src.qcow2"), dst = path("dst.raw");
        ASSERT_EQ(create(src, "size=2M"), "");
        std::mt19937 rng(7 + c.policy);
        std::vector<uint8_t> guest(SIZE, 0);
        BlockBackend *blk = open(src, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        std::vector<uint8_t> data = random_bytes(rng, CL);
        ASSERT_EQ(blk_pwrite(blk, 0, data.data(), CL, BdrvRequestFlags(0)), CL);
        memcpy(guest.data(), data.data(), CL);

        BlockDriverState *target =
            raw_debug_node(dst, {{"set-state.0.event", "flush_to_disk"},
                             {"set-state.0.state", "1"},
                             {"set-state.0.new_state", "2"},
                             {"inject-error.0.event", "write_aio"},
                             {"inject-error.0.state", "2"},
                             {"inject-error.0.errno", std::to_string(c.err)},
                             {"inject-error.0.once", "on"}});
        mirror_start("m", blk_bs(blk), target, nullptr, 0, 0, 0, MIRROR_SYNC_MODE_FULL,
                     MIRROR_LEAVE_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT, c.policy, false,
                     nullptr, &error_abort);
        BlockJob *job = block_job_get("m");
        ASSERT_NE(job, nullptr);
        while (!job->ready) {
            aio_poll(testsupport::main_context(), true);
        }
        data = random_bytes(rng, CL);
        ASSERT_EQ(blk_pwrite(blk, 8 * CL, data.data(), CL, BdrvRequestFlags(0)), CL);
        memcpy(guest.data() + 8 * CL, data.data(), CL);
        if (c.policy != BLOCKDEV_ON_ERROR_IGNORE) {
            while (!block_job_user_paused(job)) {
                aio_poll(testsupport::main_context(), true);
            }
            EXPECT_EQ(job->status, BLOCK_JOB_STATUS_STANDBY);
            block_job_user_resume(job, &error_abort);
        }
        complete_when_in_step(job);
        run_until_no_jobs();
        EXPECT_EQ(blk_bs(blk), target);
        EXPECT_TRUE(read_node(target, SIZE) == guest);
        bdrv_unref(target);
        blk_unref(blk);
        unlink(src.c_str());
        unlink(dst.c_str());
    }
}

struct GuestWrite {
    BlockBackend *blk;
    int64_t offset;
    std::vector<uint8_t> data;
    int ret;
    bool done;
};

void coroutine_fn guest_write_entry(void *opaque)
{
    GuestWrite *w = static_cast<GuestWrite *>(opaque);
    YVORIOVector yiov;
    struct iovec iov = {w->data.data(), w->data.size()};
    yvor_iovec_init_external(&yiov, &iov, 1);
    w->ret = blk_co_pwritev(w->blk, w->offset, static_cast<unsigned int>(w->data.size()), &yiov,
                            BdrvRequestFlags(0));
    w->done = true;
}

/* An incremental backup whose copy-before-write fails on the target after
 * the job's loop went past the cluster (the copy had taken the cluster's
 * bit, so the loop skipped it): the guest write fails, and the job copies
 * the cluster again before it ends. It never reports success with the
 * cluster missing. */
TEST_F(GuestWriteFaults, FailedCopyBeforeWriteLeavesNoHoleInABackup)
{
    std::string src = path("src.raw"), dst = path("dst.raw");
    /* A raw source: its reads stop at the breakpoint holding no lock. */
    BlockDriverState *bs = raw_debug_node(src, {});
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    bdrv_unref(bs);
    std::mt19937 rng(11);
    BdrvDirtyBitmap *bitmap = bdrv_create_dirty_bitmap(bs, CL, "inc", &error_abort);
    std::vector<uint8_t> start = random_bytes(rng, 4 * CL);
    ASSERT_EQ(blk_pwrite(blk, 4 * CL, start.data(), 4 * CL, BdrvRequestFlags(0)), 4 * CL);

    BlockDriverState *target =
        raw_debug_node(dst, {{"inject-error.0.event", "write_aio"},
                         {"inject-error.0.sector", std::to_string(6 * CL / BDRV_SECTOR_SIZE)},
                         {"inject-error.0.once", "on"}});
    int done_ret = 1;
    BlockJob *job = backup_job_create(
        "b", bs, target, 0, MIRROR_SYNC_MODE_INCREMENTAL, bitmap, false,
        BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT, BLOCK_JOB_DEFAULT,
        [](void *opaque, int ret) { *static_cast<int *>(opaque) = ret; }, &done_ret, nullptr,
        &error_abort);
    ASSERT_NE(job, nullptr);
    block_job_start(job);
    ASSERT_EQ(block_job_user_pause(job, &error_abort), 0);

    /* The guest's write to cluster 6 stops in its copy's source read (a
     * breakpoint holds one request). */
    ASSERT_EQ(bdrv_debug_breakpoint(bs, "read_aio", "cbw"), 0);
    GuestWrite w = {blk, 6 * CL, random_bytes(rng, CL), 0, false};
    Coroutine *co = yvor_coroutine_create(guest_write_entry, &w);
    yvor_coroutine_enter(co);
    while (!bdrv_debug_is_suspended(bs, "cbw")) {
        aio_poll(testsupport::main_context(), true);
    }
    /* The job copies the other clusters and waits for that copy. */
    block_job_user_resume(job, &error_abort);
    while (job->offset < job->len - CL) {
        aio_poll(testsupport::main_context(), true);
    }
    while (aio_poll(testsupport::main_context(), false)) {
    }
    ASSERT_EQ(bdrv_debug_resume(bs, "cbw"), 0);
    while (!w.done) {
        aio_poll(testsupport::main_context(), true);
    }
    EXPECT_EQ(w.ret, -EIO);
    run_until_no_jobs();

    EXPECT_EQ(done_ret, 0);
    std::vector<uint8_t> got = read_node(target, SIZE);
    EXPECT_EQ(memcmp(got.data() + 4 * CL, start.data(), 4 * CL), 0);
    bdrv_unref(target);
    blk_unref(blk);
}

} // namespace
