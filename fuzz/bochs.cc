/*
 * Bochs images through the node graph.
 *
 * Each input is written to a file and opened read-only by name with the
 * "bochs" driver; the guest disk is read in pieces (bounded), and the first
 * and last sectors once more. The file must come out unchanged. Plain byte
 * mutation: the seeds are small valid images.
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

void bochs_init()
{
    yvor_fuzz_init_library();
    image_path = std::string(yvor_fuzz_tmpdir()) + "/image.bochs";
}

void bochs_run(const uint8_t *data, size_t size)
{
    yvor_fuzz_write_file(image_path.c_str(), data, size);
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "bochs");
    ydict_put_str(options, BDRV_OPT_READ_ONLY, "on");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(image_path.c_str(), nullptr, options, 0, &err);
    if (!bs) {
        if (!err) {
            yvor_fuzz_fail("a failed open set no error");
        }
        error_free(err);
        unlink(image_path.c_str());
        return;
    }
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    if (blk_insert_bs(blk, bs, nullptr) == 0) {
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
    blk_unref(blk);
    bdrv_unref(bs);
    const std::vector<uint8_t> after = yvor_fuzz_read_file(image_path.c_str());
    if (after.size() != size || (size && memcmp(after.data(), data, size) != 0)) {
        yvor_fuzz_fail("a read-only open changed the image");
    }
    unlink(image_path.c_str());
}

const YvorFuzzTarget bochs_target = {
    .name = "bochs",
    .init = bochs_init,
    .run = bochs_run,
    .mutate = nullptr,
    .write_seeds = nullptr,
};

} // namespace

YVOR_FUZZ_TARGET(bochs_target);
