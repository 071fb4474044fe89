/*
 * Mirror throughput: a fully allocated qcow2 image mirrored to a new qcow2
 * image by the mirror job, against `cp` of the same file, in the same run.
 * A second figure checks the speed limit: a mirror with a limit of a
 * quarter of the unlimited speed (capped at 64 MiB/s) should move about
 * that many bytes per second.
 *
 * Both copies start from the same state: the previous copy removed, the
 * file system synced (so that no write-back of an earlier pass runs into
 * this one) and the source read into the page cache. Both end with the
 * copy on disk: the job flushes its target before it is ready, so the cp
 * pass ends with an fsync of its copy. Each keeps its best of ROUNDS
 * rounds, interleaved, the one going first alternating. Prints
 * MiB/s and the ratios mirror/cp (target: at least 0.5) and
 * achieved/limit (about 1). Figures only: nothing is asserted.
 *
 * Usage: bench_mirror [DIR [MIB [ROUNDS]]]  (default: the current
 * directory, 256 MiB, 5 rounds). The scratch files are removed at the end.
 */
#include "yvor/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/blockjob.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"
#include "yvor/option.h"

namespace {

constexpr int kChunk = 1 << 20;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool create_qcow2(const std::string &path, uint64_t size)
{
    const BlockDriver *drv = bdrv_find_format("qcow2");
    if (!drv) {
        fprintf(stderr, "no qcow2 driver\n");
        return false;
    }
    std::string text = "size=" + std::to_string(size);
    YvorOptsList *list = yvor_opts_append(nullptr, drv->create_opts);
    list = yvor_opts_append(list, bdrv_find_protocol(path.c_str(), true, nullptr)->create_opts);
    Error *err = nullptr;
    YvorOpts *opts = yvor_opts_parse(list, text.c_str(), false, &error_abort);
    const int ret = bdrv_create(drv, path.c_str(), opts, &err);
    if (ret < 0) {
        fprintf(stderr, "create: %s\n", error_get_pretty(err));
        error_free(err);
    }
    yvor_opts_del(opts);
    yvor_opts_free(list);
    return ret >= 0;
}

BlockDriverState *open_node(const std::string &path)
{
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "qcow2");
    return bdrv_open(path.c_str(), nullptr, opts, BDRV_O_READ_WRITE, &error_abort);
}

/* Writes back whatever the file system holds dirty, so that a pass does
 * not pay for the one before it. */
void sync_fs(const std::string &dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

void read_file(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return;
    }
    std::vector<uint8_t> buf(kChunk);
    while (read(fd, buf.data(), kChunk) > 0) {
    }
    close(fd);
}

/* One mirror of src to a fresh dst; the seconds it took from start to the
 * end of the job (after the pivot), or a negative value on failure. */
double mirror_once(const std::string &dir, const std::string &src, const std::string &dst,
                   uint64_t size, int64_t speed)
{
    unlink(dst.c_str());
    if (!create_qcow2(dst, size)) {
        return -1;
    }
    sync_fs(dir);
    read_file(src);
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    BlockDriverState *bs = open_node(src);
    blk_insert_bs(blk, bs, &error_abort);
    bdrv_unref(bs);
    BlockDriverState *target = open_node(dst);

    const double t0 = now_s();
    mirror_start("bench", bs, target, nullptr, speed, 0, 0, MIRROR_SYNC_MODE_FULL,
                 MIRROR_OPEN_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                 false, nullptr, &error_abort);
    BlockJob *job = block_job_get("bench");
    while (!job->ready) {
        aio_poll(yvor_get_aio_context(), true);
    }
    block_job_complete(job, &error_abort);
    while (block_job_next(nullptr)) {
        aio_poll(yvor_get_aio_context(), true);
    }
    const double t = now_s() - t0;
    bdrv_unref(target);
    blk_unref(blk);
    return t;
}

/* cp of src to a fresh dst, then an fsync of the copy (the job flushes
 * its target too); the seconds both took, or a negative value. *COPY_ONLY
 * gets the seconds of the cp alone, before the fsync. */
double cp_once(const std::string &dir, const std::string &src, const std::string &dst,
               double *copy_only)
{
    unlink(dst.c_str());
    sync_fs(dir);
    read_file(src);
    const std::string cmd = "cp '" + src + "' '" + dst + "'";
    const double t0 = now_s();
    if (system(cmd.c_str()) != 0) {
        return -1;
    }
    *copy_only = now_s() - t0;
    int fd = ::open(dst.c_str(), O_WRONLY);
    if (fd < 0 || fsync(fd) < 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    close(fd);
    return now_s() - t0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string dir = argc > 1 ? argv[1] : ".";
    const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
    const int rounds = argc > 3 ? atoi(argv[3]) : 5;
    const uint64_t size = mib << 20;

    if (yvor_init_main_loop(&error_abort) < 0) {
        return 1;
    }
    module_call_init(MODULE_INIT_YOM);
    module_call_init(MODULE_INIT_BLOCK);

    const std::string src = dir + "/bench-mirror-src.qcow2";
    const std::string dst = dir + "/bench-mirror-dst.qcow2";
    const std::string cpdst = dir + "/bench-mirror-cp.qcow2";
    if (!create_qcow2(src, size)) {
        return 1;
    }
    {
        /* Fully allocated: every byte written with a pattern. */
        BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        BlockDriverState *bs = open_node(src);
        blk_insert_bs(blk, bs, &error_abort);
        bdrv_unref(bs);
        std::vector<uint8_t> buf(kChunk);
        for (uint64_t off = 0; off < size; off += kChunk) {
            for (size_t i = 0; i < buf.size(); i += 8) {
                const uint64_t v = (off + i) * 0x9e3779b97f4a7c15ull;
                memcpy(&buf[i], &v, 8);
            }
            if (blk_pwrite(blk, static_cast<int64_t>(off), buf.data(), kChunk,
                           BdrvRequestFlags(0)) != kChunk) {
                fprintf(stderr, "write failed\n");
                return 1;
            }
        }
        blk_flush(blk);
        blk_unref(blk);
    }

    double best_mirror = 1e9, best_cp = 1e9, best_cp_copy = 1e9;
    for (int r = 0; r < rounds; r++) {
        double m, c, cc = 0;
        if (r % 2 == 0) {
            m = mirror_once(dir, src, dst, size, 0);
            c = cp_once(dir, src, cpdst, &cc);
        } else {
            c = cp_once(dir, src, cpdst, &cc);
            m = mirror_once(dir, src, dst, size, 0);
        }
        if (m < 0 || c < 0) {
            fprintf(stderr, "a pass failed\n");
            return 1;
        }
        best_mirror = std::min(best_mirror, m);
        best_cp = std::min(best_cp, c);
        best_cp_copy = std::min(best_cp_copy, cc);
    }
    const double mirror_mibs = mib / best_mirror;
    const double cp_mibs = mib / best_cp;
    printf("mirror %8.1f MiB/s\n", mirror_mibs);
    printf("cp     %8.1f MiB/s\n", cp_mibs);
    printf("ratio mirror/cp %.2f (target >= 0.5)\n", mirror_mibs / cp_mibs);
    /* For comparison only: cp without the fsync leaves its copy in the page
     * cache, while the job's time includes its flush. */
    printf("ratio mirror/cp without its fsync %.2f\n", best_cp_copy / best_mirror);

    /* The speed limit: a quarter of the unlimited speed, at most 64 MiB/s,
     * over at most 64 MiB so that the pass stays short. */
    const uint64_t limited_mib = std::min<uint64_t>(mib, 64);
    const int64_t limit = static_cast<int64_t>(
        std::min(mirror_mibs / 4, 64.0) * (1 << 20));
    const std::string lsrc = dir + "/bench-mirror-lsrc.qcow2";
    if (limited_mib != mib) {
        /* A smaller copy of the source for the limited pass. */
        if (!create_qcow2(lsrc, limited_mib << 20)) {
            return 1;
        }
        BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        BlockDriverState *bs = open_node(lsrc);
        blk_insert_bs(blk, bs, &error_abort);
        bdrv_unref(bs);
        std::vector<uint8_t> buf(kChunk, 0x5a);
        for (uint64_t off = 0; off < (limited_mib << 20); off += kChunk) {
            blk_pwrite(blk, static_cast<int64_t>(off), buf.data(), kChunk, BdrvRequestFlags(0));
        }
        blk_unref(blk);
    }
    const std::string &limited_src = limited_mib != mib ? lsrc : src;
    const double t = mirror_once(dir, limited_src, dst, limited_mib << 20, limit);
    if (t > 0) {
        const double achieved = static_cast<double>(limited_mib << 20) / t;
        printf("limited %8.1f MiB/s at a limit of %.1f MiB/s: ratio %.2f (about 1)\n",
               achieved / (1 << 20), static_cast<double>(limit) / (1 << 20),
               achieved / static_cast<double>(limit));
    }

    unlink(src.c_str());
    unlink(dst.c_str());
    unlink(cpdst.c_str());
    unlink(lsrc.c_str());
    return 0;
}
