/*
 * Parallels images through the node graph.
 *
 * Each input is written to a file and opened by name with the "parallels"
 * driver: first read-only (the guest disk read in pieces, bounded, and the
 * file must come out unchanged), then read-write for a check with repair,
 * a sector written that must read back, writes into the first, a middle
 * and the last cluster, a flush and reads back. Plain byte mutation: the
 * seeds are small valid images.
 */
#include "fuzz/fuzz.h"

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"

namespace {

/* Keeps one input fast whatever its header claims. */
constexpr int64_t kMaxReadBytes = 4 << 20;

std::string image_path;

void parallels_init()
{
    yvor_fuzz_init_library();
    image_path = std::string(yvor_fuzz_tmpdir()) + "/image.parallels";
}

/* Opens the image; with `writable` for a check, growing by truncation
 * (cheap whatever the cluster size). Null when the open fails. */
BlockBackend *open_image(bool writable)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "parallels");
    if (writable) {
        ydict_put_str(options, "prealloc-mode", "truncate");
        ydict_put_str(options, "prealloc-size", "0");
    } else {
        ydict_put_str(options, BDRV_OPT_READ_ONLY, "on");
    }
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(image_path.c_str(), nullptr, options,
                                     writable ? BDRV_O_READ_WRITE | BDRV_O_FOR_CHECK : 0, &err);
    if (!bs) {
        if (!err) {
            yvor_fuzz_fail("a failed open set no error");
        }
        error_free(err);
        return nullptr;
    }
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | (writable ? BLK_PERM_WRITE : 0),
                                BLK_PERM_ALL);
    const int ret = blk_insert_bs(blk, bs, nullptr);
    bdrv_unref(bs);
    if (ret < 0) {
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

void read_guest(BlockBackend *blk)
{
    const int64_t len = blk_getlength(blk);
    std::vector<uint8_t> buf(64 << 10);
    for (int64_t off = 0; len > 0 && off < MIN(len, kMaxReadBytes); off += (int64_t)buf.size()) {
        (void)blk_pread(blk, off, buf.data(), (int)MIN((int64_t)buf.size(), len - off));
    }
    if (len >= 512) {
        (void)blk_pread(blk, 0, buf.data(), 512);
        (void)blk_pread(blk, len - 512, buf.data(), 512);
    }
}

void parallels_run(const uint8_t *data, size_t size)
{
    yvor_fuzz_write_file(image_path.c_str(), data, size);
    BlockBackend *blk = open_image(false);
    if (!blk) {
        unlink(image_path.c_str());
        return;
    }
    read_guest(blk);
    blk_unref(blk);
    const std::vector<uint8_t> after = yvor_fuzz_read_file(image_path.c_str());
    if (after.size() != size || (size && memcmp(after.data(), data, size) != 0)) {
        yvor_fuzz_fail("a read-only open changed the image");
    }

    /* Clusters of at most 1 MiB keep each allocation small. */
    const uint32_t tracks =
        size >= 32 ? data[28] | data[29] << 8 | data[30] << 16 | (uint32_t)data[31] << 24 : 0;
    if (tracks <= 2048) {
        blk = open_image(true);
        if (blk) {
            BdrvCheckResult res = {};
            (void)bdrv_check(blk_bs(blk), &res,
                             (BdrvCheckMode)(BDRV_FIX_ERRORS | BDRV_FIX_LEAKS));
            const int64_t len = blk_getlength(blk);
            /* One sector lies in one cluster, so whatever the BAT holds,
             * a write of it that succeeds reads back. */
            if (len >= 512) {
                std::vector<uint8_t> sector(512), back(512);
                for (size_t i = 0; i < sector.size(); i++) {
                    sector[i] = (uint8_t)(i * 7 + 1);
                }
                if (blk_pwrite(blk, 0, sector.data(), 512, (BdrvRequestFlags)0) >= 0 &&
                    blk_pread(blk, 0, back.data(), 512) >= 0 && back != sector) {
                    yvor_fuzz_fail("a written sector did not read back");
                }
            }
            std::vector<uint8_t> buf(8192, 0xa5);
            for (int64_t off : {(int64_t)0, (len / 2) & ~(int64_t)511, len - 512}) {
                if (off >= 0 && off < len) {
                    const int bytes = (int)MIN((int64_t)buf.size(), len - off);
                    (void)blk_pwrite(blk, off, buf.data(), bytes, (BdrvRequestFlags)0);
                    (void)blk_pread(blk, off, buf.data(), bytes);
                }
            }
            (void)blk_flush(blk);
            read_guest(blk);
            blk_unref(blk);
        }
    }
    unlink(image_path.c_str());
}

const YvorFuzzTarget parallels_target = {
    .name = "parallels",
    .init = parallels_init,
    .run = parallels_run,
    .mutate = nullptr,
    .write_seeds = nullptr,
};

} // namespace

YVOR_FUZZ_TARGET(parallels_target);
