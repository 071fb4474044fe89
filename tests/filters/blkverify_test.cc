/*
 * The verify filter: identical copies behave like the image alone, writes
 * reach both, a flush only the image under test, and a difference in
 * results or data ends the process with the request and the mismatch.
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

// Builds pairs of raw files, opens them as the two sides of a blkverify node and checks what
// reaches each side. The fixture gives each test a fresh temporary directory. Files made with the
// same fill start out equal; a test then changes a byte in one of them, or puts a blkdebug node
// under one side, to make the sides differ. Requests that should succeed are checked by return
// value, by the data read and by the files themselves. A mismatch ends the process, so those cases
// run in death-test children.
class BlkverifyTest : public testing::Test {
protected:
    char *dir = nullptr;

    void SetUp() override
    {
        testimg::init_block_layer();
        dir = testimg::make_temp_dir("blkverify-XXXXXX");
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override { testimg::remove_temp_dir(dir); }

    // Two calls with the same fill and size give byte-identical copies, which the tests need as
    // their starting point.
    std::string make_raw(const char *name, int fill, int64_t size = 1 << 16)
    {
        std::string p = std::string(dir) + "/" + name;
        FILE *f = fopen(p.c_str(), "w");
        EXPECT_NE(f, nullptr);
        std::vector<char> buf((size_t)size, (char)fill);
        fwrite(buf.data(), 1, buf.size(), f);
        fclose(f);
        return p;
    }

    static BlockBackend *open(YDict *o, std::string *msg)
    {
        return testimg::open_options_backend(o, msg);
    }

    /* blkverify over two plain files. */
    static BlockBackend *open_pair(const std::string &raw, const std::string &test,
                                   std::string *msg)
    {
        // The options under "raw." and "test." each describe one child node. The raw side is a
        // bare file node, while the test side has a raw format node on top of its file node.
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "blkverify");
        ydict_put_str(o, "raw.driver", "file");
        ydict_put_str(o, "raw.filename", raw.c_str());
        ydict_put_str(o, "test.driver", "raw");
        ydict_put_str(o, "test.file.driver", "file");
        ydict_put_str(o, "test.file.filename", test.c_str());
        return open(o, msg);
    }
};

// Reads the host file directly, bypassing the block layer, so a test can see what one copy holds
// without the filter in between. The range must lie within the file, or the length check fails.
std::vector<uint8_t> file_bytes(const std::string &p, long off, size_t len)
{
    std::vector<uint8_t> b(len);
    FILE *f = fopen(p.c_str(), "r");
    EXPECT_NE(f, nullptr);
    fseek(f, off, SEEK_SET);
    EXPECT_EQ(fread(b.data(), 1, len, f), len);
    fclose(f);
    return b;
}

TEST_F(BlkverifyTest, IdenticalCopiesReadAndWriteBoth)
{
    std::string raw = make_raw("raw.img", 0x10);
    std::string test = make_raw("test.img", 0x10);
    std::string msg;
    BlockBackend *blk = open_pair(raw, test, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    EXPECT_EQ(blk_getlength(blk), 1 << 16);

    std::vector<uint8_t> buf(4096, 0x77), back(8192);
    EXPECT_EQ(blk_pwrite(blk, 4096, buf.data(), 4096, (BdrvRequestFlags)0), 4096);
    EXPECT_EQ(blk_pread(blk, 0, back.data(), 8192), 8192);
    EXPECT_EQ(back[0], 0x10);
    EXPECT_EQ(back[4096], 0x77);
    // The node is released before the files are inspected from outside.
    blk_unref(blk);
    // A read through the node gives one result for both sides; only the files show that each copy
    // received the write.
    EXPECT_EQ(file_bytes(raw, 4096, 4096), buf);
    EXPECT_EQ(file_bytes(test, 4096, 4096), buf);
}

TEST_F(BlkverifyTest, FileNameSyntax)
{
    std::string raw = make_raw("raw.img", 0x21);
    std::string test = make_raw("test.img", 0x21);
    Error *err = nullptr;
    YDict *o = ydict_new();
    // The name carries the raw copy's path first and the image under test second, separated by a
    // colon.
    BlockDriverState *bs =
        bdrv_open(("blkverify:" + raw + ":" + test).c_str(), nullptr, o, BDRV_O_READ_WRITE, &err);
    ASSERT_NE(bs, nullptr) << testsupport::take_error(err);
    // The node must report the same name it was opened with, both paths in the same order.
    EXPECT_EQ(std::string(bs->exact_filename), "blkverify:" + raw + ":" + test);
    bdrv_unref(bs);

    // With a single path after the prefix there is no second colon to split at, so the open fails
    // before a node exists.
    bs = bdrv_open(("blkverify:" + raw).c_str(), nullptr, ydict_new(), BDRV_O_READ_WRITE, &err);
    EXPECT_EQ(bs, nullptr);
    EXPECT_EQ(testsupport::take_error(err), "blkverify requires raw copy and original image path");
}

/* The side that fails its flushes shows which side a flush reaches. */
TEST_F(BlkverifyTest, FlushReachesOnlyTheImageUnderTest)
{
    std::string raw = make_raw("raw.img", 0);
    std::string test = make_raw("test.img", 0);
    // Each round makes one side fail its flush. The error surfaces in the "test" round and must
    // stay unseen in the "raw" round.
    for (const char *failing : {"raw", "test"}) {
        SCOPED_TRACE(failing);
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "blkverify");
        for (const char *side : {"raw", "test"}) {
            std::string p(side);
            std::string file = p == "raw" ? raw : test;
            if (p == failing) {
                /* Flushing the raw node announces the flush to its file,
                 * which arms the rule for the flush that follows. */
                ydict_put_str(o, (p + ".driver").c_str(), "raw");
                ydict_put_str(o, (p + ".file.driver").c_str(), "blkdebug");
                ydict_put_str(o, (p + ".file.inject-error.event").c_str(), "flush_to_disk");
                // No errno is set, so the injected error is the default -EIO, which the flush
                // below expects.
                ydict_put_str(o, (p + ".file.inject-error.once").c_str(), "on");
                ydict_put_str(o, (p + ".file.image.driver").c_str(), "file");
                ydict_put_str(o, (p + ".file.image.filename").c_str(), file.c_str());
            } else {
                ydict_put_str(o, (p + ".driver").c_str(), "file");
                ydict_put_str(o, (p + ".filename").c_str(), file.c_str());
            }
        }
        std::string msg;
        BlockBackend *blk = open(o, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        /* A node with nothing written since its last flush skips it. */
        std::vector<uint8_t> buf(512, 1);
        EXPECT_EQ(blk_pwrite(blk, 0, buf.data(), 512, (BdrvRequestFlags)0), 512);
        // With "test" failing the result is -EIO. With "raw" failing it is 0; a flush passed to
        // that side as well would have met the armed rule.
        EXPECT_EQ(blk_flush(blk), std::string(failing) == "test" ? -EIO : 0);
        blk_unref(blk);
    }
}

using BlkverifyDeathTest = BlkverifyTest;

TEST_F(BlkverifyDeathTest, ContentsMismatchEndsTheProcess)
{
    // In this style the child starts the test program again and runs this test from the top, so it
    // builds its own directory and files before it reaches the EXPECT_EXIT statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string raw = make_raw("raw.img", 0);
    std::string test = make_raw("test.img", 0);
    {
        // Mode "r+" keeps the contents; "w" would truncate the file. Only byte 4100 changes, from
        // 0 to 1, so both files keep the same length.
        FILE *f = fopen(test.c_str(), "r+");
        fseek(f, 4100, SEEK_SET);
        fputc(1, f);
        fclose(f);
    }
    EXPECT_EXIT(
        {
            std::string msg;
            BlockBackend *blk = open_pair(raw, test, &msg);
            std::vector<uint8_t> back(8192);
            if (blk) {
                // The read covers bytes 0 to 8191 and so includes the changed one. The message
                // must give 4100, the exact byte that differs, not the start of the request or of
                // a block. If the open fails or the read returns, the child exits with 0 and the
                // expectation fails.
                blk_pread(blk, 0, back.data(), 8192);
            }
            exit(0);
        },
        testing::ExitedWithCode(1),
        "blkverify: read offset=0 bytes=8192 contents mismatch at offset 4100\n");
}

// Both files hold only zeroes, so the contents agree and the return values alone can differ.
TEST_F(BlkverifyDeathTest, ResultMismatchEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string raw = make_raw("raw.img", 0);
    std::string test = make_raw("test.img", 0);
    EXPECT_EXIT(
        {
            /* The image under test fails its reads: the raw driver
             * announces them to a debug node that injects -EIO. */
            YDict *o = ydict_new();
            ydict_put_str(o, "driver", "blkverify");
            ydict_put_str(o, "raw.driver", "file");
            ydict_put_str(o, "raw.filename", raw.c_str());
            ydict_put_str(o, "test.driver", "raw");
            ydict_put_str(o, "test.file.driver", "blkdebug");
            ydict_put_str(o, "test.file.inject-error.event", "read_aio");
            ydict_put_str(o, "test.file.inject-error.immediately", "on");
            ydict_put_str(o, "test.file.image.driver", "file");
            ydict_put_str(o, "test.file.image.filename", test.c_str());
            std::string msg;
            BlockBackend *blk = open(o, &msg);
            std::vector<uint8_t> back(512);
            if (blk) {
                // The range 512 to 1023 lies inside both files, so the raw side succeeds with 0
                // while the test side returns -EIO, which is -5. The message puts the test side's
                // result first, hence "-5 != 0".
                blk_pread(blk, 512, back.data(), 512);
            }
            exit(0);
        },
        testing::ExitedWithCode(1),
        "blkverify: read offset=512 bytes=512 return value mismatch -5 != 0\n");
}

} // namespace
