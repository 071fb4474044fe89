/*
 * The replication filter and its registry: open checks, the primary side
 * (reads refused, writes refused until started, write failures hidden and
 * reported by get-error), starting twice, the secondary side on real qcow2
 * active and hidden disks over a raw secondary disk (backup into the hidden
 * disk, checkpoints, failover, stop), its start errors, and the registry
 * stopping at the first failing participant.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/blockjob.h"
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
        return testimg::open_options_backend(o, msg);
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

std::string stop_all(bool failover = false)
{
    Error *err = nullptr;
    replication_stop_all(failover, &err);
    return take_error(err);
}

std::string checkpoint_all()
{
    Error *err = nullptr;
    replication_do_checkpoint_all(&err);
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

constexpr int64_t SIZE = 1 << 20;
constexpr int64_t CL = 64 * 1024;

/* Secondary side: a raw secondary disk (node "sec", with its own backend
 * standing for the primary's writes) below a qcow2 hidden disk and a qcow2
 * active disk, and the replication node "top" over the active disk. */
class SecondaryTest : public testimg::Qcow2ImageTest {
protected:
    const char *dir_pattern() const override { return "replication-sec-XXXXXX"; }

    std::string sec_file, hidden_file, active_file;
    std::vector<uint8_t> start_data; /* the secondary disk before start */
    BlockBackend *secblk = nullptr;  /* on "sec" */

    void SetUp() override
    {
        testimg::Qcow2ImageTest::SetUp();
        sec_file = path("sec.raw");
        hidden_file = path("hidden.qcow2");
        active_file = path("active.qcow2");
        start_data.resize(SIZE);
        for (int64_t i = 0; i < SIZE; i++) {
            start_data[i] = static_cast<uint8_t>(i / 512 * 7 + 1);
        }
        FILE *f = fopen(sec_file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(start_data.data(), 1, SIZE, f), static_cast<size_t>(SIZE));
        fclose(f);
    }
    void TearDown() override
    {
        if (secblk) {
            blk_unref(secblk);
        }
        testimg::Qcow2ImageTest::TearDown();
    }

    /* Opens "sec" (read-write or not) with a backend; failing_write makes
     * its first write fail. */
    void open_secondary(bool writable, bool failing_write = false)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "raw");
        ydict_put_str(o, "node-name", "sec");
        if (failing_write) {
            ydict_put_str(o, "file.driver", "blkdebug");
            ydict_put_str(o, "file.inject-error.event", "write_aio");
            ydict_put_str(o, "file.inject-error.immediately", "on");
            ydict_put_str(o, "file.inject-error.once", "on");
            ydict_put_str(o, "file.image.driver", "file");
            ydict_put_str(o, "file.image.filename", sec_file.c_str());
        } else {
            ydict_put_str(o, "file.driver", "file");
            ydict_put_str(o, "file.filename", sec_file.c_str());
        }
        BlockDriverState *bs =
            bdrv_open(nullptr, nullptr, o, writable ? BDRV_O_READ_WRITE : 0, &error_abort);
        uint64_t perm = BLK_PERM_CONSISTENT_READ | (writable ? BLK_PERM_WRITE : 0);
        secblk = blk_new(perm, BLK_PERM_ALL);
        ASSERT_EQ(blk_insert_bs(secblk, bs, &error_abort), 0);
        bdrv_unref(bs);
    }

    /* The replication node over active -> hidden -> "sec"; hidden_backing
     * null leaves the hidden disk without backing. */
    BlockBackend *open_top(const char *top_id, const char *hidden_backing, std::string *msg)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "replication");
        ydict_put_str(o, "node-name", "top");
        ydict_put_str(o, "mode", "secondary");
        ydict_put_str(o, "top-id", top_id);
        ydict_put_str(o, "file.driver", "qcow2");
        ydict_put_str(o, "file.file.driver", "file");
        ydict_put_str(o, "file.file.filename", active_file.c_str());
        ydict_put_str(o, "file.backing.driver", "qcow2");
        ydict_put_str(o, "file.backing.file.driver", "file");
        ydict_put_str(o, "file.backing.file.filename", hidden_file.c_str());
        if (hidden_backing) {
            ydict_put_str(o, "file.backing.backing", hidden_backing);
        } else {
            ydict_put_null(o, "file.backing.backing");
        }
        return testimg::open_options_backend(o, msg);
    }

    void create_disks(int64_t hidden_size = SIZE)
    {
        ASSERT_EQ(create(hidden_file, "size=" + std::to_string(hidden_size)), "");
        ASSERT_EQ(create(active_file, "size=" + std::to_string(SIZE)), "");
    }

    static std::vector<uint8_t> read_all(BlockBackend *blk)
    {
        std::vector<uint8_t> v(SIZE);
        EXPECT_EQ(blk_pread(blk, 0, v.data(), SIZE), SIZE);
        return v;
    }
    static void write(BlockBackend *blk, std::vector<uint8_t> &model, int64_t off, int64_t len,
                      uint8_t byte)
    {
        std::vector<uint8_t> buf(len, byte);
        ASSERT_EQ(blk_pwrite(blk, off, buf.data(), len, BdrvRequestFlags(0)), len);
        memcpy(model.data() + off, buf.data(), len);
    }
    /* Whether the qcow2 image has no data of its own. */
    bool is_empty(const std::string &file)
    {
        BlockBackend *blk = open(file, 0);
        EXPECT_NE(blk, nullptr);
        int64_t pnum = 0;
        int ret = bdrv_is_allocated(blk_bs(blk), 0, SIZE, &pnum);
        blk_unref(blk);
        return ret == 0 && pnum == SIZE;
    }
    std::vector<uint8_t> read_file(const std::string &file)
    {
        std::vector<uint8_t> v(SIZE);
        FILE *f = fopen(file.c_str(), "r");
        EXPECT_NE(f, nullptr);
        if (f) {
            EXPECT_EQ(fread(v.data(), 1, SIZE, f), static_cast<size_t>(SIZE));
            fclose(f);
        }
        return v;
    }
    static void wait_for_jobs()
    {
        while (block_job_next(nullptr)) {
            aio_poll(testsupport::main_context(), true);
        }
    }
};

/* Start, the guest's view while the primary writes below it, a checkpoint
 * and a failover, with every byte checked. */
TEST_F(SecondaryTest, CheckpointAndFailover)
{
    create_disks();
    open_secondary(true);
    std::string msg;
    BlockBackend *top = open_top("top", "sec", &msg);
    ASSERT_NE(top, nullptr) << msg;
    ASSERT_EQ(start_all(REPLICATION_MODE_SECONDARY), "");
    EXPECT_EQ(start_all(REPLICATION_MODE_SECONDARY), "Block replication is running or done");
    EXPECT_EQ(get_error_all(), "");
    EXPECT_EQ(read_all(top), start_data);

    /* The secondary guest writes to the active disk; the primary's writes
     * reach the secondary disk, whose old contents the backup keeps in the
     * hidden disk, so the guest's view stays as it was. */
    std::vector<uint8_t> guest = start_data, primary = start_data;
    write(top, guest, 3 * CL + 512, 2 * CL, 0xa1);
    write(secblk, primary, 7 * CL - 4096, CL, 0xb2);
    write(secblk, primary, 3 * CL, 512, 0xb3); /* below the guest's data */
    EXPECT_EQ(read_all(top), guest);
    EXPECT_EQ(read_all(secblk), primary);
    EXPECT_EQ(get_error_all(), "");

    /* The checkpoint drops the guest's changes: the guest now sees the
     * primary's disk, and active and hidden disks are empty. */
    ASSERT_EQ(checkpoint_all(), "");
    EXPECT_EQ(read_all(top), primary);
    /* The backup is re-armed: a second primary write is again hidden. */
    std::vector<uint8_t> seen = primary;
    write(secblk, primary, 10 * CL, CL, 0xb4);
    EXPECT_EQ(read_all(top), seen);
    ASSERT_EQ(checkpoint_all(), "");
    EXPECT_EQ(read_all(top), primary);

    /* Failover: the guest's writes since the checkpoint are committed into
     * the secondary disk. */
    guest = primary;
    write(top, guest, 0, 4096, 0xc5);
    write(top, guest, SIZE - CL, CL, 0xc6);
    ASSERT_EQ(stop_all(true), "");
    wait_for_jobs();
    EXPECT_EQ(get_error_all(), "Block replication is not running");
    EXPECT_EQ(read_all(top), guest);
    write(top, guest, 12 * CL, 512, 0xc7); /* done: writes still pass */
    EXPECT_EQ(read_all(secblk), guest);
    blk_unref(top);
    blk_unref(secblk);
    secblk = nullptr;
    EXPECT_EQ(read_file(sec_file), guest);
}

/* The commit fails: get-error reports it, and writes go to the active disk
 * where the active or hidden disk holds data and to the secondary disk
 * elsewhere. */
TEST_F(SecondaryTest, FailedFailoverRoutesWrites)
{
    create_disks();
    open_secondary(true, true);
    std::string msg;
    BlockBackend *top = open_top("top", "sec", &msg);
    ASSERT_NE(top, nullptr) << msg;
    ASSERT_EQ(start_all(REPLICATION_MODE_SECONDARY), "");
    std::vector<uint8_t> guest = start_data;
    write(top, guest, 2 * CL, CL, 0xe1);
    ASSERT_EQ(stop_all(true), "");
    wait_for_jobs();
    EXPECT_EQ(get_error_all(), "Block replication is not running");

    /* One request over the active disk's cluster and beyond it. */
    write(top, guest, 2 * CL + 4096, 2 * CL, 0xe2);
    EXPECT_EQ(read_all(top), guest);
    std::vector<uint8_t> on_disk = start_data;
    memcpy(on_disk.data() + 3 * CL, guest.data() + 3 * CL, CL + 4096);
    blk_unref(top);
    blk_unref(secblk);
    secblk = nullptr;
    EXPECT_EQ(read_file(sec_file), on_disk);
}

/* A stop without failover empties the disks, and a secondary disk that was
 * read-only before the start is read-only again. */
TEST_F(SecondaryTest, StopRestoresTheDisks)
{
    create_disks();
    open_secondary(false);
    BlockDriverState *sec = blk_bs(secblk);
    std::string msg;
    BlockBackend *top = open_top("top", "sec", &msg);
    ASSERT_NE(top, nullptr) << msg;
    ASSERT_EQ(start_all(REPLICATION_MODE_SECONDARY), "");
    EXPECT_FALSE(bdrv_is_read_only(sec));
    std::vector<uint8_t> guest = start_data;
    write(top, guest, CL, CL, 0xd1);
    EXPECT_EQ(read_all(top), guest);
    ASSERT_EQ(stop_all(), "");
    EXPECT_EQ(block_job_next(nullptr), nullptr);
    EXPECT_TRUE(bdrv_is_read_only(sec));
    EXPECT_EQ(stop_all(), "Block replication is not running");
    blk_unref(top);
    EXPECT_TRUE(is_empty(active_file));
    EXPECT_TRUE(is_empty(hidden_file));
    EXPECT_EQ(read_file(sec_file), start_data);
}

/* The backup job ending on its own is an error: get-error reports it, and
 * checkpoints refuse. */
TEST_F(SecondaryTest, LostBackupJob)
{
    create_disks();
    open_secondary(true);
    std::string msg;
    BlockBackend *top = open_top("top", "sec", &msg);
    ASSERT_NE(top, nullptr) << msg;
    ASSERT_EQ(start_all(REPLICATION_MODE_SECONDARY), "");
    BlockJob *job = blk_bs(secblk)->job;
    ASSERT_NE(job, nullptr);
    block_job_cancel_sync(job);
    EXPECT_EQ(get_error_all(), "I/O error occurred");
    EXPECT_EQ(checkpoint_all(), "Backup job was cancelled unexpectedly");
    blk_unref(top);
}

TEST_F(SecondaryTest, StartErrors)
{
    const struct {
        const char *name;
        int64_t hidden_size;
        bool backend; /* "sec" has a backend */
        const char *hidden_backing, *top_id, *want;
    } cases[] = {
        {"no hidden backing", SIZE, true, nullptr, "top", "Hidden disk doesn't have backing file"},
        {"no backend", SIZE, false, "sec", "top", "The secondary disk doesn't have block backend"},
        {"lengths", 2 * SIZE, true, "sec", "top",
         "Active disk, hidden disk, secondary disk's length are not the same"},
        {"unknown top", SIZE, true, "sec", "nosuch", "No top_bs or it is invalid"},
        {"top not above", SIZE, true, "sec", "sec", "No top_bs or it is invalid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        create_disks(c.hidden_size);
        BlockDriverState *sec_node = nullptr;
        if (c.backend) {
            open_secondary(false);
        } else {
            YDict *o = ydict_new();
            ydict_put_str(o, "driver", "raw");
            ydict_put_str(o, "node-name", "sec");
            ydict_put_str(o, "file.driver", "file");
            ydict_put_str(o, "file.filename", sec_file.c_str());
            sec_node = bdrv_open(nullptr, nullptr, o, 0, &error_abort);
        }
        std::string msg;
        BlockBackend *top = open_top(c.top_id, c.hidden_backing, &msg);
        ASSERT_NE(top, nullptr) << msg;
        EXPECT_EQ(start_all(REPLICATION_MODE_SECONDARY), c.want);
        EXPECT_EQ(get_error_all(), "Block replication is not running");
        EXPECT_EQ(block_job_next(nullptr), nullptr);
        if (secblk) {
            /* Made writable for the start, then back. */
            EXPECT_TRUE(bdrv_is_read_only(blk_bs(secblk)));
            blk_unref(secblk);
            secblk = nullptr;
        }
        blk_unref(top);
        if (sec_node) {
            bdrv_unref(sec_node);
        }
    }
}

} // namespace
