/*
 * The power-loss disk itself: flushes make writes durable, a power loss
 * settles only what was not flushed, the cut fails the chosen request and
 * everything after it, and a saved state or a replayed log reproduces a
 * power loss exactly.
 */
#include "crash_test.h"

#include <glib/gstdio.h>

namespace {

using namespace crashtest;

std::vector<uint8_t> sectors_of(uint8_t fill, size_t n)
{
    return std::vector<uint8_t>(n * SECTOR, fill);
}

class PowerLossDisk : public CrashTest {
protected:
    BlockBackend *open_raw(const std::string &name)
    {
        std::string msg;
        BlockBackend *blk = testimg::open_backend("powerloss:" + name, "raw", BDRV_O_READ_WRITE,
                                                  &msg);
        EXPECT_NE(blk, nullptr) << msg;
        return blk;
    }
    static int write(BlockBackend *blk, uint64_t sector, const std::vector<uint8_t> &data)
    {
        return blk_pwrite(blk, (int64_t)(sector * SECTOR), data.data(), (int)data.size(),
                          (BdrvRequestFlags)0);
    }
};

TEST_F(PowerLossDisk, OnlyUnflushedWritesAreAtRisk)
{
    powerloss::disk_from_bytes("d", sectors_of(0, 16));
    BlockBackend *blk = open_raw("d");
    ASSERT_NE(blk, nullptr);
    ASSERT_GE(write(blk, 0, sectors_of(1, 4)), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    ASSERT_GE(write(blk, 2, sectors_of(2, 4)), 0); /* over the flushed ones */
    ASSERT_GE(write(blk, 8, sectors_of(3, 8)), 0);
    powerloss::Disk &d = powerloss::disk("d");
    d.cut_after(2);
    ASSERT_GE(write(blk, 12, sectors_of(4, 1)), 0);
    EXPECT_EQ(write(blk, 13, sectors_of(5, 1)), -EIO) << "the cut write fails";
    std::vector<uint8_t> buf(SECTOR);
    EXPECT_EQ(blk_pread(blk, 0, buf.data(), (int)SECTOR), -EIO) << "no power, no reads";
    EXPECT_EQ(blk_flush(blk), -EIO);
    testing::internal::CaptureStderr();
    blk_unref(blk);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.cache.size(), 3u) << "the cut write left nothing";

    /* Over many seeds every sector holds its flushed bytes or a later
     * write's, and each outcome (kept, dropped, torn) shows up. */
    powerloss::LossReport all;
    const powerloss::Disk before = d;
    for (uint64_t seed = 1; seed <= 40; seed++) {
        powerloss::Disk &after = powerloss::disk("d");
        after = before;
        powerloss::LossReport r = powerloss::power_loss(after, seed);
        all.kept += r.kept;
        all.dropped += r.dropped;
        all.torn += r.torn;
        for (uint64_t s = 0; s < 16; s++) {
            uint8_t v = after.current[s * SECTOR];
            const bool ok = s < 2    ? v == 1
                            : s < 4  ? (v == 1 || v == 2)
                            : s < 6  ? (v == 0 || v == 2)
                            : s < 8  ? v == 0
                            : s == 12 ? (v == 0 || v == 3 || v == 4)
                                     : (v == 0 || v == 3); /* the cut write never lands */
            EXPECT_TRUE(ok) << "seed " << seed << " sector " << s << " holds " << (int)v;
            EXPECT_TRUE(std::all_of(after.current.begin() + (ptrdiff_t)(s * SECTOR),
                                    after.current.begin() + (ptrdiff_t)((s + 1) * SECTOR),
                                    [v](uint8_t b) { return b == v; }))
                << "a sector is torn inside";
        }
        EXPECT_FALSE(after.dead);
        EXPECT_TRUE(after.cache.empty());
    }
    EXPECT_GT(all.kept, 0u);
    EXPECT_GT(all.dropped, 0u);
    EXPECT_GT(all.torn, 0u);
}

TEST_F(PowerLossDisk, SavedStateAndReplayedLogReproduceAPowerLoss)
{
    powerloss::Disk &d = powerloss::disk("d");
    d.logging = true;
    d.count_flushes = true;
    ASSERT_EQ(testimg::create_image(bdrv_find_format("raw"), "powerloss:d", "size=64K"), "");
    BlockBackend *blk = open_raw("d");
    ASSERT_NE(blk, nullptr);
    for (uint64_t i = 0; i < 12; i++) {
        ASSERT_GE(write(blk, (i * 7) % 100, sectors_of((uint8_t)(i + 1), 1 + i % 5)), 0);
        if (i == 5) {
            ASSERT_EQ(blk_flush(blk), 0);
        }
    }
    blk_unref(blk);
    const std::vector<powerloss::Logged> log = d.log;

    /* A run cut at request 10, replayed from the log, is the same disk. */
    powerloss::Disk &cut = powerloss::disk("cut");
    cut.count_flushes = true;
    ASSERT_EQ(testimg::create_image(bdrv_find_format("raw"), "powerloss:cut", "size=64K"), "");
    blk = open_raw("cut");
    ASSERT_NE(blk, nullptr);
    cut.cut_after(10);
    for (uint64_t i = 0; i < 12; i++) {
        write(blk, (i * 7) % 100, sectors_of((uint8_t)(i + 1), 1 + i % 5));
        if (i == 5) {
            blk_flush(blk);
        }
    }
    testing::internal::CaptureStderr();
    blk_unref(blk);
    testing::internal::GetCapturedStderr();
    powerloss::Disk &replayed = powerloss::disk("replayed");
    replayed.count_flushes = true;
    powerloss::replay(replayed, log, 10);
    EXPECT_TRUE(replayed.dead);
    EXPECT_EQ(replayed.current, cut.current);
    EXPECT_EQ(replayed.durable, cut.durable);
    ASSERT_EQ(replayed.cache.size(), cut.cache.size());

    /* Saved and loaded, the state settles the same way. */
    g_autofree char *file = g_build_filename(g_get_tmp_dir(), "powerloss-disk-XXXXXX", nullptr);
    int fd = g_mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(powerloss::save(cut, file));
    ASSERT_TRUE(powerloss::load(file, "loaded"));
    powerloss::Disk &loaded = powerloss::disk("loaded");
    powerloss::power_loss(loaded, 99);
    powerloss::power_loss(cut, 99);
    EXPECT_EQ(loaded.durable, cut.durable);

    /* A file that is not a saved state, or is cut short, is refused. */
    ASSERT_TRUE(g_file_set_contents(file, "PWRLOSS1\xff\xff\xff\xff\xff\xff\xff\xff", 16,
                                    nullptr));
    EXPECT_FALSE(powerloss::load(file, "bad"));
    EXPECT_TRUE(powerloss::disk("bad").durable.empty());
    g_unlink(file);
}

} // namespace
