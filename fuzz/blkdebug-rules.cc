/*
 * The debug filter's rule file ("[inject-error]" and "[set-state]" sections
 * of key = "value" lines): the input is written as the rule file of a
 * debug node over a null image, which is opened read-write. Every event is
 * then announced once, each followed by a read (of zeroes), a write, a zero write and
 * a discard at offsets that sector rules can match, and a flush; then the
 * node is closed. Every request must end with its length (zero writes,
 * discards and flushes with 0) or a negative error number.
 */
#include "fuzz/fuzz.h"

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/bufferiszero.h"
#include "yvor/error.h"

namespace {

std::string rules_path;

void blkdebug_rules_init()
{
    yvor_fuzz_init_library();
    rules_path = std::string(yvor_fuzz_tmpdir()) + "/blkdebug-rules.conf";
}

void expect_result(const char *what, int ret, int ok)
{
    if (ret != ok && ret >= 0) {
        yvor_fuzz_fail("%s returned %d, neither %d nor an error", what, ret, ok);
    }
}

void blkdebug_rules_run(const uint8_t *data, size_t size)
{
    yvor_fuzz_write_file(rules_path.c_str(), data, size);
    const std::string name = "blkdebug:" + rules_path + ":null-co://";
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "blkdebug");
    ydict_put_str(options, "image.read-zeroes", "on");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(name.c_str(), nullptr, options, BDRV_O_READ_WRITE, &err);
    if (!bs != !!err) {
        yvor_fuzz_fail("bdrv_open gave %s and %s", bs ? "a node" : "no node",
                       err ? "an error" : "no error");
    }
    error_free(err);
    if (!bs) {
        return;
    }
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    if (blk_insert_bs(blk, bs, nullptr) < 0) {
        yvor_fuzz_fail("cannot attach the debug node");
    }
    bdrv_unref(bs);

    uint8_t buf[4096] = {};
    for (int ev = 0; ev < BLKDBG__MAX; ev++) {
        bdrv_debug_event(blk_bs(blk), (BlkdebugEvent)ev);
        const int64_t off = (int64_t)(ev % 8) * 4096;
        memset(buf, 0xa5, sizeof(buf));
        const int rret = blk_pread(blk, off, buf, sizeof(buf));
        expect_result("read", rret, (int)sizeof(buf));
        if (rret >= 0 && !buffer_is_zero(buf, sizeof(buf))) {
            yvor_fuzz_fail("a read reported success without reading");
        }
        expect_result("write", blk_pwrite(blk, off, buf, 512, (BdrvRequestFlags)0), 512);
        expect_result("zero write", blk_pwrite_zeroes(blk, off, 4096, (BdrvRequestFlags)0), 0);
        expect_result("discard", blk_pdiscard(blk, off, 4096), 0);
        if (ev % 8 == 7) {
            expect_result("flush", blk_flush(blk), 0);
        }
    }
    blk_unref(blk);
}

const YvorFuzzTarget blkdebug_rules_target = {
    .name = "blkdebug-rules",
    .init = blkdebug_rules_init,
    .run = blkdebug_rules_run,
    .mutate = nullptr,
    .write_seeds = nullptr,
};

} // namespace

YVOR_FUZZ_TARGET(blkdebug_rules_target);
