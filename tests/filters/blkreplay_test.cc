/*
 * The replay filter: every kind of request reaches the image and returns
 * once the replay service runs its completion.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "common/block_image.h"
#include "common/support.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"

namespace {

// Puts a blkreplay node over a 64 KiB file and sends a length query, a write, a zero write, a
// flush and a read through a backend. The order matters, because the final read checks the
// combined result of both writes. The calls are synchronous, so a request whose completion never
// ran would hang the test rather than fail an expectation. A second open, given no image option,
// must fail with a message.
TEST(BlkreplayTest, RequestsPassThroughAndComplete)
{
    testimg::init_block_layer();
    char *dir = testimg::make_temp_dir("blkreplay-XXXXXX");
    ASSERT_NE(dir, nullptr);
    std::string file = std::string(dir) + "/img.raw";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> fill(1 << 16, 0x33);
    fwrite(fill.data(), 1, fill.size(), f);
    fclose(f);

    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "blkreplay");
    ydict_put_str(o, "image.driver", "file");
    ydict_put_str(o, "image.filename", file.c_str());
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, o, BDRV_O_READ_WRITE, &err);
    ASSERT_NE(bs, nullptr) << testsupport::take_error(err);
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    // The backend took its own reference on insertion, so the node lives on until blk_unref.
    bdrv_unref(bs);

    EXPECT_EQ(blk_getlength(blk), 1 << 16);
    std::vector<uint8_t> buf(4096, 0x44), back(8192);
    EXPECT_EQ(blk_pwrite(blk, 4096, buf.data(), 4096, (BdrvRequestFlags)0), 4096);
    // Zeroes only the first 512 bytes of the block just written: 4096 to 4607 read back as 0, and
    // 4608 onwards keeps 0x44.
    EXPECT_EQ(blk_pwrite_zeroes(blk, 4096, 512, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(blk_flush(blk), 0);
    EXPECT_EQ(blk_pread(blk, 0, back.data(), 8192), 8192);
    EXPECT_EQ(back[0], 0x33);
    EXPECT_EQ(back[4096], 0);
    EXPECT_EQ(back[4096 + 512], 0x44);
    blk_unref(blk);

    /* Without an image the open fails. */
    o = ydict_new();
    ydict_put_str(o, "driver", "blkreplay");
    EXPECT_EQ(bdrv_open(nullptr, nullptr, o, BDRV_O_READ_WRITE, &err), nullptr);
    EXPECT_NE(testsupport::take_error(err), "");
    testimg::remove_temp_dir(dir);
}

} // namespace
