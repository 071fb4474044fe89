/*
 * Jobs on real qcow2 chains, with a guest writing to the active layer
 * while the job runs.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/blockjob.h"
#include "common/block_image.h"
#include "yapi/ymp/ydict.h"
#include "yvor/coroutine.h"

namespace {

// Runs commit, mirror and backup jobs on real qcow2 files and compares the disks byte for byte
// with a copy kept in memory. scribble and guest_writer put the same random clusters into the
// image and the copy, and read_all fetches the disk for the comparison. The guest writer is a
// coroutine on the same main context as the job, so the two interleave only while a test polls. A
// test therefore polls until the writer is done and no job is left, then compares, drops its
// references and examines the closed files.
constexpr int64_t SIZE = 4 << 20;
// SIZE / CL is 64, so clusters are numbered 0 to 63 and the per-cluster vectors below have 64
// entries.
constexpr int64_t CL = 64 * 1024;

class Qcow2Chain : public testimg::Qcow2ImageTest {
protected:
    const char *dir_pattern() const override { return "blockjob-chain-XXXXXX"; }

    /* Writes `count` random clusters of random bytes through blk, mirrored
     * into `image`. */
    static void scribble(BlockBackend *blk, std::vector<uint8_t> &image, std::mt19937 &rng,
                         int count)
    {
        std::vector<uint8_t> buf(CL);
        for (int i = 0; i < count; i++) {
            // A draw of 130 gives cluster 130 % 64 = 2, offset 131072. Clusters can repeat; the
            // later write then wins in the disk and in the copy alike.
            int64_t off = static_cast<int64_t>(rng() % (SIZE / CL)) * CL;
            for (auto &b : buf) {
                b = static_cast<uint8_t>(rng());
            }
            // The copy changes only after the write has succeeded. A failed ASSERT leaves this
            // function but not the calling test.
            ASSERT_EQ(blk_pwrite(blk, off, buf.data(), CL, BdrvRequestFlags(0)), CL);
            memcpy(image.data() + off, buf.data(), CL);
        }
    }
    static std::vector<uint8_t> read_all(BlockBackend *blk)
    {
        std::vector<uint8_t> v(SIZE);
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value. After a failed read the vector still has SIZE bytes, so the caller's comparison
        // stays in bounds.
        EXPECT_EQ(blk_pread(blk, 0, v.data(), SIZE), SIZE);
        return v;
    }
    // Opens the image without write access and with no repair bits in the check mode, so that
    // damage is counted and not mended. Callers drop their own references to the image first.
    void expect_clean(const std::string &file)
    {
        BlockBackend *blk = open(file, 0);
        ASSERT_NE(blk, nullptr);
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, BdrvCheckMode(0)), 0);
        EXPECT_EQ(res.corruptions + res.leaks + res.check_errors, 0) << file;
        blk_unref(blk);
    }
};

/* The guest disk of a qcow2 image as 7-Zip (7zz) extracts it; empty when
 * the tool is missing outside CI. */
std::vector<uint8_t> extract_with_7zz(const std::string &image)
{
    if (system("command -v 7zz >/dev/null 2>&1") != 0) {
        const char *ci = getenv("CI");
        // When the tool is missing, the result is empty in CI too, but there the test has already
        // failed at this point. Callers skip their comparison on an empty vector.
        EXPECT_FALSE(ci && strcmp(ci, "true") == 0) << "7zz (Debian package 7zip) is required";
        return {};
    }
    const std::string raw = image + ".raw";
    // -so sends the extracted disk to standard output, which the shell collects in one flat file.
    // Messages go to standard error and are dropped.
    const std::string cmd = "7zz x -so '" + image + "' > '" + raw + "' 2>/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> v((std::istreambuf_iterator<char>(in)), {});
    unlink(raw.c_str());
    return v;
}

// State shared between a test and its guest_writer coroutine. The pointers are borrowed and the
// struct lives on the test's stack, so a test must keep polling until done is set before it
// returns.
struct Writer {
    BlockBackend *blk;
    std::vector<uint8_t> *image;
    std::mt19937 *rng;
    bool done;
    std::vector<bool> written; /* clusters the writer touched */
};

// Overwrites 40 random whole clusters and gives way after each one. It draws from the test's own
// generator, so the test must not use that generator until done is set.
void coroutine_fn guest_writer(void *opaque)
{
    Writer *w = static_cast<Writer *>(opaque);
    std::vector<uint8_t> buf(CL);
    for (int i = 0; i < 40; i++) {
        int64_t off = static_cast<int64_t>((*w->rng)() % (SIZE / CL)) * CL;
        for (auto &b : buf) {
            b = static_cast<uint8_t>((*w->rng)());
        }
        YVORIOVector yiov;
        // The vector describes buf in place, so buf and iov must stay alive and unchanged until
        // the write returns.
        struct iovec iov = {buf.data(), static_cast<size_t>(CL)};
        yvor_iovec_init_external(&yiov, &iov, 1);
        EXPECT_EQ(blk_co_pwritev(w->blk, off, CL, &yiov, BdrvRequestFlags(0)), 0);
        memcpy(w->image->data() + off, buf.data(), CL);
        // The first finished write sizes the vector to 64 entries, all false; later calls change
        // nothing. Offset 196608 marks entry 3.
        w->written.resize(SIZE / CL);
        w->written[off / CL] = true;
        /* Let the job run between writes. */
        aio_co_schedule(testsupport::main_context(), yvor_coroutine_self());
        // The schedule call has already queued the next entry into this coroutine. Without it
        // nothing would wake the coroutine after this yield, and a test waiting for done would
        // hang.
        yvor_coroutine_yield();
    }
    w->done = true;
}

// Builds base <- mid <- top, commits mid into base while the guest writes to top, and expects top
// to sit directly on base afterwards.
TEST_F(Qcow2Chain, CommitJobMergesTheMiddleIntoTheBase)
{
    std::string base = path("base.qcow2"), mid = path("mid.qcow2"), top = path("top.qcow2");
    ASSERT_EQ(create(base, "size=4M"), "");
    ASSERT_EQ(create(mid, "size=4M,backing_file=" + base + ",backing_fmt=qcow2"), "");
    ASSERT_EQ(create(top, "size=4M,backing_file=" + mid + ",backing_fmt=qcow2"), "");

    std::mt19937 rng(7);
    std::vector<uint8_t> lower(SIZE, 0); /* what mid over base reads */
    {
        BlockBackend *blk = open(base, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        scribble(blk, lower, rng, 20);
        // The base is closed before mid is opened, since opening mid opens the base again as its
        // backing file. Writing mid second makes its clusters win in lower, just as they hide the
        // base's when read through mid.
        blk_unref(blk);
        blk = open(mid, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        scribble(blk, lower, rng, 20);
        blk_unref(blk);
    }

    BlockBackend *blk = open(top, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    BlockDriverState *active = blk_bs(blk);
    // The top is still empty and reads through to mid, so the guest's view starts as lower. From
    // here on guest changes and lower stays as it is.
    std::vector<uint8_t> guest = lower;
    scribble(blk, guest, rng, 10);
    ASSERT_EQ(read_all(blk), guest);

    // Both nodes are borrowed from the chain without taking a reference. midbs is not used after
    // the job, which takes that node out of the chain.
    BlockDriverState *midbs = active->backing->bs;
    BlockDriverState *basebs = midbs->backing->bs;
    commit_start("c", active, basebs, midbs, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr,
                 &error_abort);
    Writer w = {blk, &guest, &rng, false, {}};
    Coroutine *co = yvor_coroutine_create(guest_writer, &w);
    // Entering runs the writer at once, up to its first yield. The rest of its writes happen
    // inside aio_poll.
    yvor_coroutine_enter(co);
    // Either side may finish first, so both are waited for: the job changes the chain, and the
    // writer still uses w and guest.
    while (block_job_next(nullptr) || !w.done) {
        aio_poll(testsupport::main_context(), true);
    }
    ASSERT_NE(active->backing, nullptr);
    EXPECT_EQ(active->backing->bs, basebs);
    EXPECT_EQ(read_all(blk), guest);
    blk_unref(blk);

    /* The base alone now holds the old lower view, and the top names it as
     * its backing file. */
    blk = open(base, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_TRUE(read_all(blk) == lower);
    blk_unref(blk);
    // The base has no backing file, so the tool can extract its whole disk from this one file.
    std::vector<uint8_t> extracted = extract_with_7zz(base);
    if (!extracted.empty()) {
        EXPECT_TRUE(extracted == lower);
    }
    blk = open(top, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(read_all(blk), guest);
    EXPECT_STREQ(blk_bs(blk)->backing->bs->filename, base.c_str());
    blk_unref(blk);
    // mid.qcow2 has left the chain but is still on disk, and it must be consistent as well.
    for (const std::string &f : {base, mid, top}) {
        expect_clean(f);
    }
}

// The base is 2 MiB and the top 4 MiB, so clusters 32 to 63 have no room in the base until the
// commit grows it. bdrv_commit does its work before it returns, so nothing is polled here.
TEST_F(Qcow2Chain, SyncCommitGrowsTheBaseAndCopiesTheTop)
{
    std::string base = path("base.qcow2"), top = path("top.qcow2");
    ASSERT_EQ(create(base, "size=2M"), "");
    ASSERT_EQ(create(top, "size=4M,backing_file=" + base + ",backing_fmt=qcow2"), "");
    std::mt19937 rng(11);
    std::vector<uint8_t> image(SIZE, 0);
    BlockBackend *blk = open(top, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    scribble(blk, image, rng, 30);
    ASSERT_EQ(bdrv_commit(blk_bs(blk)), 0);
    // Only a driver with this callback can empty the top after the commit, so the allocation is
    // checked only then.
    if (blk_bs(blk)->drv->bdrv_make_empty) {
        /* Nothing is allocated in the top any more; it reads through. */
        int64_t pnum = 0;
        // A result of 0 means unallocated, and pnum is the length of that run. With pnum equal to
        // SIZE, one call covers the whole disk.
        EXPECT_EQ(bdrv_is_allocated(blk_bs(blk), 0, SIZE, &pnum), 0);
        EXPECT_EQ(pnum, SIZE);
    }
    EXPECT_EQ(read_all(blk), image);
    blk_unref(blk);

    blk = open(base, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), SIZE);
    EXPECT_TRUE(read_all(blk) == image);
    blk_unref(blk);
    std::vector<uint8_t> extracted = extract_with_7zz(base);
    if (!extracted.empty()) {
        EXPECT_TRUE(extracted == image);
    }
    expect_clean(base);
    expect_clean(top);
}

// Opens a qcow2 node with no backend on it. The caller owns the returned reference and must drop
// it with bdrv_unref; a failed open aborts through error_abort.
BlockDriverState *open_node(const std::string &file)
{
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "qcow2");
    return bdrv_open(file.c_str(), nullptr, opts, BDRV_O_READ_WRITE, &error_abort);
}

// For jobs that reach a ready state, here mirror and active commit. The job must stay alive during
// the loop, which has no other way out than ready.
void poll_until_ready(BlockJob *job)
{
    while (!job->ready) {
        aio_poll(testsupport::main_context(), true);
    }
}

TEST_F(Qcow2Chain, MirrorWithAGuestWriterPivotsToAnEqualTarget)
{
    std::string src = path("src.qcow2"), dst = path("dst.qcow2");
    ASSERT_EQ(create(src, "size=4M"), "");
    ASSERT_EQ(create(dst, "size=4M"), "");
    std::mt19937 rng(3);
    std::vector<uint8_t> guest(SIZE, 0);
    BlockBackend *blk = open(src, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    scribble(blk, guest, rng, 30);

    BlockDriverState *target = open_node(dst);
    mirror_start("m", blk_bs(blk), target, nullptr, 0, 0, 0, MIRROR_SYNC_MODE_FULL,
                 MIRROR_OPEN_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                 false, nullptr, &error_abort);
    // mirror_start returns nothing, so the job is looked up by the id it was given.
    BlockJob *job = block_job_get("m");
    ASSERT_NE(job, nullptr);
    Writer w = {blk, &guest, &rng, false, {}};
    Coroutine *co = yvor_coroutine_create(guest_writer, &w);
    yvor_coroutine_enter(co);
    // The guest finishes before the job is asked to complete, so guest is final by the time of the
    // pivot.
    while (!w.done) {
        aio_poll(testsupport::main_context(), true);
    }
    poll_until_ready(job);
    Error *err = nullptr;
    // Completion is accepted only once the job is ready, and this call merely requests it. The
    // pivot happens in the loop below, after which job must not be used.
    EXPECT_EQ(block_job_complete(job, &err), 0);
    ASSERT_EQ(err, nullptr);
    while (block_job_next(nullptr)) {
        aio_poll(testsupport::main_context(), true);
    }
    /* The guest's backend now works on the target. */
    EXPECT_EQ(blk_bs(blk), target);
    EXPECT_EQ(read_all(blk), guest);
    // Drops the reference from open_node; the backend holds its own since the pivot. Both must go
    // before dst is examined as a file.
    bdrv_unref(target);
    blk_unref(blk);

    std::vector<uint8_t> extracted = extract_with_7zz(dst);
    if (!extracted.empty()) {
        EXPECT_TRUE(extracted == guest);
    }
    expect_clean(src);
    expect_clean(dst);
}

// The cancel follows the start without any polling in between; block_job_cancel_sync itself runs
// the job to its end and returns its result.
TEST_F(Qcow2Chain, MirrorCancelledBeforeReadyKeepsTheSource)
{
    std::string src = path("src.qcow2"), dst = path("dst.qcow2");
    ASSERT_EQ(create(src, "size=4M"), "");
    ASSERT_EQ(create(dst, "size=4M"), "");
    std::mt19937 rng(5);
    std::vector<uint8_t> guest(SIZE, 0);
    BlockBackend *blk = open(src, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    scribble(blk, guest, rng, 30);
    BlockDriverState *source = blk_bs(blk);
    BlockDriverState *target = open_node(dst);
    mirror_start("m", source, target, nullptr, 0, 0, 0, MIRROR_SYNC_MODE_FULL,
                 MIRROR_OPEN_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                 false, nullptr, &error_abort);
    /* Without force the job still gets in step, then ends with 0 and no
     * pivot. */
    EXPECT_EQ(block_job_cancel_sync(block_job_get("m")), 0);
    EXPECT_EQ(blk_bs(blk), source);
    // Five more writes show that the source still takes guest data after the job is gone.
    scribble(blk, guest, rng, 5);
    EXPECT_EQ(read_all(blk), guest);
    bdrv_unref(target);
    blk_unref(blk);
    expect_clean(src);
}

// Commits the layer the guest is writing to, so the job must follow new writes, become ready and
// then move the backend to the base. The base also has to grow from 2 MiB to 4 MiB.
TEST_F(Qcow2Chain, ActiveCommitReplacesTheTopByItsBase)
{
    std::string base = path("base.qcow2"), top = path("top.qcow2");
    ASSERT_EQ(create(base, "size=2M"), "");
    ASSERT_EQ(create(top, "size=4M,backing_file=" + base + ",backing_fmt=qcow2"), "");
    std::mt19937 rng(9);
    std::vector<uint8_t> guest(SIZE, 0);
    BlockBackend *blk = open(top, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    scribble(blk, guest, rng, 30);
    BlockDriverState *basebs = blk_bs(blk)->backing->bs;
    commit_active_start("ac", blk_bs(blk), basebs, BLOCK_JOB_DEFAULT, 0,
                        BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr, nullptr, false, &error_abort);
    BlockJob *job = block_job_get("ac");
    ASSERT_NE(job, nullptr);
    Writer w = {blk, &guest, &rng, false, {}};
    Coroutine *co = yvor_coroutine_create(guest_writer, &w);
    yvor_coroutine_enter(co);
    while (!w.done) {
        aio_poll(testsupport::main_context(), true);
    }
    poll_until_ready(job);
    EXPECT_EQ(block_job_complete(job, &error_abort), 0);
    while (block_job_next(nullptr)) {
        aio_poll(testsupport::main_context(), true);
    }
    EXPECT_EQ(blk_bs(blk), basebs);
    EXPECT_EQ(read_all(blk), guest);
    blk_unref(blk);

    blk = open(base, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), SIZE);
    EXPECT_TRUE(read_all(blk) == guest);
    blk_unref(blk);
    expect_clean(base);
    expect_clean(top);
}

/* A failing target write must leave the range it carried dirty: the
 * policy ignores the failure, the job copies the range again, and the
 * target ends equal to the fully allocated source. The failure hits the
 * third MiB, inside the run of copies that a batch issues. */
TEST_F(Qcow2Chain, MirrorCopiesAgainTheRangeOfAFailedTargetWrite)
{
    std::string src = path("src.qcow2"), dst = path("dst.raw");
    ASSERT_EQ(create(src, "size=4M"), "");
    {
        // The inner scope closes the stream, so the file has its full size on disk before the
        // target is opened.
        std::ofstream out(dst, std::ios::binary);
        std::vector<char> zero(SIZE, 0);
        out.write(zero.data(), SIZE);
    }
    std::mt19937 rng(13);
    std::vector<uint8_t> guest(SIZE);
    for (auto &b : guest) {
        b = static_cast<uint8_t>(rng());
    }
    BlockBackend *blk = open(src, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk_pwrite(blk, 0, guest.data(), SIZE, BdrvRequestFlags(0)), SIZE);

    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "raw");
    // blkdebug sits between the raw format and the file, where it can make a chosen write fail.
    ydict_put_str(opts, "file.driver", "blkdebug");
    ydict_put_str(opts, "file.image.driver", "file");
    ydict_put_str(opts, "file.image.filename", dst.c_str());
    ydict_put_str(opts, "file.inject-error.0.event", "write_aio");
    // (2097152 + 65536) / 512 is sector 4224, one cluster into the third MiB.
    ydict_put_str(opts, "file.inject-error.0.sector",
                  std::to_string(((2 << 20) + CL) / BDRV_SECTOR_SIZE).c_str());
    // The rule fires a single time, so the second copy of the range succeeds. If it kept firing,
    // the job could not get in step and the wait for ready would not end.
    ydict_put_str(opts, "file.inject-error.0.once", "on");
    BlockDriverState *target = bdrv_open(nullptr, nullptr, opts, BDRV_O_READ_WRITE, &error_abort);

    mirror_start("m", blk_bs(blk), target, nullptr, 0, 0, 0, MIRROR_SYNC_MODE_FULL,
                 MIRROR_LEAVE_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_IGNORE,
                 false, nullptr, &error_abort);
    BlockJob *job = block_job_get("m");
    ASSERT_NE(job, nullptr);
    poll_until_ready(job);
    EXPECT_EQ(block_job_complete(job, &error_abort), 0);
    while (block_job_next(nullptr)) {
        aio_poll(testsupport::main_context(), true);
    }
    EXPECT_EQ(blk_bs(blk), target);
    EXPECT_TRUE(read_all(blk) == guest);
    bdrv_unref(target);
    blk_unref(blk);

    // Reads the raw file directly, after the target is closed, so the comparison doesn't depend on
    // the block layer.
    std::ifstream in(dst, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(file == guest);
}

/* Backup in each sync mode with a guest overwriting clusters while the
 * job runs: the target holds the source as it was at the start, in the
 * clusters the mode copies, and zeroes elsewhere. */
TEST_F(Qcow2Chain, BackupInEachSyncModeKeepsThePointInTime)
{
    const MirrorSyncMode modes[] = {MIRROR_SYNC_MODE_FULL, MIRROR_SYNC_MODE_TOP,
                                    MIRROR_SYNC_MODE_NONE, MIRROR_SYNC_MODE_INCREMENTAL};
    for (MirrorSyncMode mode : modes) {
        SCOPED_TRACE(mode);
        std::string base = path("base.qcow2"), src = path("src.qcow2"), dst = path("dst.qcow2");
        ASSERT_EQ(create(base, "size=4M"), "");
        ASSERT_EQ(create(src, "size=4M,backing_file=" + base + ",backing_fmt=qcow2"), "");
        ASSERT_EQ(create(dst, "size=4M"), "");
        std::mt19937 rng(21 + mode);
        std::vector<uint8_t> start(SIZE, 0);
        {
            BlockBackend *b = open(base, BDRV_O_READ_WRITE);
            ASSERT_NE(b, nullptr);
            scribble(b, start, rng, 20);
            blk_unref(b);
        }
        BlockBackend *blk = open(src, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        BlockDriverState *bs = blk_bs(blk);
        BdrvDirtyBitmap *bitmap = nullptr;
        if (mode == MIRROR_SYNC_MODE_INCREMENTAL) {
            // Created before the ten writes below, so that it records exactly those clusters; its
            // granularity is one cluster.
            bitmap = bdrv_create_dirty_bitmap(bs, CL, "inc", &error_abort);
        }
        std::vector<uint8_t> in_top(SIZE / CL, 0);
        for (int i = 0; i < 10; i++) {
            // scribble doesn't report where it wrote, so the cluster is found by comparing the
            // disk before and after a single write.
            std::vector<uint8_t> before = start;
            scribble(blk, start, rng, 1);
            for (int64_t c = 0; c < SIZE / CL; c++) {
                if (memcmp(before.data() + c * CL, start.data() + c * CL, CL)) {
                    in_top[c] = 1;
                }
            }
        }

        BlockDriverState *target = open_node(dst);
        // 1 is neither success nor a negative error code, so the check below also fails if the
        // callback never runs.
        int done_ret = 1;
        BlockJob *job = backup_job_create(
            "b", bs, target, 16 << 20, mode, bitmap, false, BLOCKDEV_ON_ERROR_REPORT,
            BLOCKDEV_ON_ERROR_REPORT, BLOCK_JOB_DEFAULT,
            [](void *opaque, int ret) { *static_cast<int *>(opaque) = ret; }, &done_ret, nullptr,
            &error_abort);
        ASSERT_NE(job, nullptr);
        block_job_start(job);
        /* The job stays paused while the guest writes, so that every write
         * meets clusters that are not copied yet. */
        ASSERT_EQ(block_job_user_pause(job, &error_abort), 0);
        std::vector<uint8_t> guest = start;
        Writer w = {blk, &guest, &rng, false, {}};
        Coroutine *co = yvor_coroutine_create(guest_writer, &w);
        yvor_coroutine_enter(co);
        while (!w.done) {
            aio_poll(testsupport::main_context(), true);
        }
        // A job in mode none has no end of its own and must be cancelled. The others would stay
        // paused, and the loop below would not end, without the resume.
        if (mode == MIRROR_SYNC_MODE_NONE) {
            block_job_cancel(job, false);
        } else {
            block_job_user_resume(job, &error_abort);
        }
        while (block_job_next(nullptr)) {
            aio_poll(testsupport::main_context(), true);
        }
        EXPECT_EQ(done_ret, mode == MIRROR_SYNC_MODE_NONE ? -ECANCELED : 0);
        EXPECT_EQ(read_all(blk), guest);

        // read_all needs a backend, so the target gets a temporary one that asks for read
        // permission only.
        BlockBackend *t = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
        ASSERT_EQ(blk_insert_bs(t, target, &error_abort), 0);
        std::vector<uint8_t> got = read_all(t);
        blk_unref(t);
        bdrv_unref(target);
        std::vector<uint8_t> zero(CL, 0);
        for (int64_t c = 0; c < SIZE / CL; c++) {
            // Before a guest write lands, the job saves the old cluster. A cluster held only by
            // the base and overwritten by the guest is thus copied in modes full, top and none,
            // but not in incremental, which keeps to the bitmap. The expected bytes come from
            // start, never from guest.
            bool copied = mode == MIRROR_SYNC_MODE_FULL ||
                          (mode == MIRROR_SYNC_MODE_TOP && (in_top[c] || w.written[c])) ||
                          (mode == MIRROR_SYNC_MODE_NONE && w.written[c]) ||
                          (mode == MIRROR_SYNC_MODE_INCREMENTAL && in_top[c]);
            const uint8_t *want = copied ? start.data() + c * CL : zero.data();
            EXPECT_EQ(memcmp(got.data() + c * CL, want, CL), 0)
                << "cluster " << c << " top " << int(in_top[c]) << " written " << w.written[c]
                << " got zero " << !memcmp(got.data() + c * CL, zero.data(), CL);
        }
        if (bitmap) {
            /* The successor took over: it marks what the guest wrote during
             * the job. */
            BdrvDirtyBitmap *now = bdrv_find_dirty_bitmap(bs, "inc");
            ASSERT_NE(now, nullptr);
            int64_t written = 0;
            for (bool b : w.written) {
                written += b;
            }
            // The count is in bytes and repeated writes count once: 30 distinct clusters give 30 *
            // 65536 = 1966080.
            EXPECT_EQ(bdrv_get_dirty_count(now), written * CL);
            bdrv_release_dirty_bitmap(bs, now);
        }
        blk_unref(blk);
        for (const std::string &f : {src, dst}) {
            expect_clean(f);
        }
        // The next mode creates files with the same names, so this pass removes its own.
        for (const std::string &f : {base, src, dst}) {
            unlink(f.c_str());
        }
    }
}

} // namespace
