/*
 * The replication filter and its registry: open checks, the primary side
 * (reads refused, writes refused until started, write failures hidden and
 * reported by get-error), starting twice, the secondary side's chain
 * checks, and the registry stopping at the first failing participant.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/replication.h"
#include "common/block_image.h"
#include "common/support.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"

namespace {

using testsupport::take_error;

class ReplicationTest : public testing::Test {
protected:
    char *dir = nullptr;
    std::string image;

    void SetUp() override
    {
        testimg::init_block_layer();
        dir = testimg::make_temp_dir("replication-XXXXXX");
        ASSERT_NE(dir, nullptr);
        image = std::string(dir) + "/img.raw";
        FILE *f = fopen(image.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ftruncate(fileno(f), 1 << 20), 0);
        fclose(f);
    }
    void TearDown() override { testimg::remove_temp_dir(dir); }

    /* A replication node over the image; failing_writes puts a debug node
     * that fails every write under it. */
    BlockBackend *open(const char *mode, const char *top_id, std::string *msg,
                       bool failing_writes = false)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "replication");
        if (mode) {
            ydict_put_str(o, "mode", mode);
        }
        if (top_id) {
            ydict_put_str(o, "top-id", top_id);
        }
        if (failing_writes) {
            ydict_put_str(o, "file.driver", "raw");
            ydict_put_str(o, "file.file.driver", "blkdebug");
            ydict_put_str(o, "file.file.inject-error.event", "write_aio");
            ydict_put_str(o, "file.file.inject-error.immediately", "on");
            ydict_put_str(o, "file.file.inject-error.once", "on");
            ydict_put_str(o, "file.file.image.driver", "file");
            ydict_put_str(o, "file.file.image.filename", image.c_str());
        } else {
            ydict_put_str(o, "file.driver", "file");
            ydict_put_str(o, "file.filename", image.c_str());
        }
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, o, BDRV_O_READ_WRITE, &err);
        if (!bs) {
            *msg = take_error(err);
            return nullptr;
        }
        BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        EXPECT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
        bdrv_unref(bs);
        return blk;
    }
};

std::string start_all(ReplicationMode mode)
{
    Error *err = nullptr;
    replication_start_all(mode, &err);
    return take_error(err);
}

std::string get_error_all()
{
    Error *err = nullptr;
    replication_get_error_all(&err);
    return take_error(err);
}

std::string stop_all()
{
    Error *err = nullptr;
    replication_stop_all(false, &err);
    return take_error(err);
}

TEST_F(ReplicationTest, OpenChecks)
{
    const struct {
        const char *mode, *top_id, *want;
    } cases[] = {
        {nullptr, nullptr, "Missing the option mode"},
        {"primary", "top", "The primary side does not support option top-id"},
        {"secondary", nullptr, "Missing the option top-id"},
        {"tertiary", nullptr, "The option mode's value should be primary or secondary"},
    };
    for (const auto &c : cases) {
        std::string msg;
        BlockBackend *blk = open(c.mode, c.top_id, &msg);
        EXPECT_EQ(blk, nullptr);
        EXPECT_EQ(msg, c.want);
        if (blk) {
            blk_unref(blk);
        }
    }
}

TEST_F(ReplicationTest, PrimarySide)
{
    std::string msg;
    BlockBackend *blk = open("primary", nullptr, &msg, true);
    ASSERT_NE(blk, nullptr) << msg;
    std::vector<uint8_t> buf(512, 1);

    EXPECT_EQ(blk_pwrite(blk, 0, buf.data(), 512, (BdrvRequestFlags)0), -EIO);
    EXPECT_EQ(get_error_all(), "Block replication is not running");
    EXPECT_EQ(stop_all(), "Block replication is not running");

    EXPECT_EQ(start_all(REPLICATION_MODE_PRIMARY), "");
    EXPECT_EQ(start_all(REPLICATION_MODE_PRIMARY), "Block replication is running or done");
    EXPECT_EQ(blk_pread(blk, 0, buf.data(), 512), -EIO);
    EXPECT_EQ(get_error_all(), "");

    /* The child fails the write: reported as done, recorded for
     * get-error. */
    EXPECT_EQ(blk_pwrite(blk, 0, buf.data(), 512, (BdrvRequestFlags)0), 512);
    EXPECT_EQ(get_error_all(), "I/O error occurred");
    Error *err = nullptr;
    replication_do_checkpoint_all(&err);
    EXPECT_EQ(take_error(err), "");

    EXPECT_EQ(stop_all(), "");
    EXPECT_EQ(get_error_all(), "Block replication is not running");
    EXPECT_EQ(blk_pwrite(blk, 0, buf.data(), 512, (BdrvRequestFlags)0), -EIO);
    blk_unref(blk);
}

TEST_F(ReplicationTest, PrimaryWritesReachTheChild)
{
    std::string msg;
    BlockBackend *blk = open("primary", nullptr, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    ASSERT_EQ(start_all(REPLICATION_MODE_PRIMARY), "");
    std::vector<uint8_t> buf(4096, 0x6d);
    EXPECT_EQ(blk_pwrite(blk, 8192, buf.data(), 4096, (BdrvRequestFlags)0), 4096);
    EXPECT_EQ(get_error_all(), "");
    blk_unref(blk); /* closing a running node stops it */

    std::vector<uint8_t> back(4096);
    FILE *f = fopen(image.c_str(), "r");
    ASSERT_NE(f, nullptr);
    fseek(f, 8192, SEEK_SET);
    ASSERT_EQ(fread(back.data(), 1, back.size(), f), back.size());
    fclose(f);
    EXPECT_EQ(back, buf);
}

/* The newest participant comes first; its failure ends the walk, so the
 * older one is never started. */
TEST_F(ReplicationTest, StartAllStopsAtTheFirstFailure)
{
    std::string msg;
    BlockBackend *primary = open("primary", nullptr, &msg);
    ASSERT_NE(primary, nullptr) << msg;
    image = std::string(dir) + "/second.raw";
    FILE *f = fopen(image.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 1 << 20), 0);
    fclose(f);
    BlockBackend *secondary = open("secondary", "top", &msg);
    ASSERT_NE(secondary, nullptr) << msg;

    EXPECT_EQ(start_all(REPLICATION_MODE_PRIMARY),
              "The parameter mode's value is invalid, needs 1, but got 0");
    blk_unref(secondary);
    EXPECT_EQ(get_error_all(), "Block replication is not running");
    EXPECT_EQ(start_all(REPLICATION_MODE_PRIMARY), "");
    blk_unref(primary);
}

TEST_F(ReplicationTest, SecondaryStartChecksTheChain)
{
    std::string msg;
    BlockBackend *blk = open("secondary", "top", &msg);
    ASSERT_NE(blk, nullptr) << msg;
    EXPECT_EQ(start_all(REPLICATION_MODE_SECONDARY), "Active disk doesn't have backing file");
    /* Not running: the secondary side refuses I/O. */
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(blk_pread(blk, 0, buf.data(), 512), -EIO);
    blk_unref(blk);
}

} // namespace
