/*
 * A refcount width change over a disk that loses its power at a write:
 * the writes not yet flushed are kept, dropped or torn in any order, and
 * the image must still open, check without corruption once leaks are
 * repaired, and hold the same guest disk.
 */
#include "amend_fixture.h"

#include "common/powerloss_driver.h"

namespace amendtest {
namespace {

class Qcow2WidthPowerLoss : public Qcow2AmendTest {
protected:
    void SetUp() override
    {
        Qcow2AmendTest::SetUp();
        powerloss::register_driver();
    }
    void TearDown() override
    {
        powerloss::disks().clear();
        Qcow2AmendTest::TearDown();
    }
};

TEST_F(Qcow2WidthPowerLoss, ImageSurvivesALossAtEveryWrite)
{
    const std::string file = "powerloss:width";
    ASSERT_EQ(create(file, "size=1M,cluster_size=512"), "");
    BlockBackend *blk = open_rw(file);
    ASSERT_NE(blk, nullptr);
    Bytes guest(1 << 20, 0);
    for (uint64_t off = 0; off < guest.size(); off += 16 * 1024) {
        const Bytes d = pattern(6000, (int)(off >> 10));
        write(blk, (int64_t)off, d);
        std::copy(d.begin(), d.end(), guest.begin() + (long)off);
    }
    blk_unref(blk);
    powerloss::Disk &d = powerloss::disk("width");
    powerloss::power_loss_keeping_all(d);
    const Bytes base = d.durable;
    /* The power may also go at a flush: what was written before it is then
     * still at the cache's mercy. */
    d.count_flushes = true;

    /* How many writes and flushes two changes (and the close) take. */
    uint64_t total;
    {
        blk = open_rw(file);
        ASSERT_NE(blk, nullptr);
        const uint64_t before = d.writes;
        ASSERT_EQ(amend(blk, "refcount_bits=1"), 0);
        ASSERT_EQ(amend(blk, "refcount_bits=64"), 0);
        blk_unref(blk);
        total = d.writes - before;
    }
    ASSERT_GT(total, 3u);
    RecordProperty("writes", (int)total);

    for (uint64_t n = 1; n <= total; n++) {
        for (uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("loss at write " + std::to_string(n) + ", seed " + std::to_string(seed));
            powerloss::disk_from_bytes("width", base);
            d.count_flushes = true;
            blk = open_rw(file);
            ASSERT_NE(blk, nullptr);
            d.cut_after(n);
            /* Two changes: the second one starts from what the first one
             * left in memory (when the power was already lost, both fail). */
            amend(blk, "refcount_bits=1");
            amend(blk, "refcount_bits=64");
            testing::internal::CaptureStderr();
            blk_unref(blk);
            testing::internal::GetCapturedStderr();
            powerloss::power_loss(d, seed);

            std::string msg;
            testing::internal::CaptureStderr();
            blk = open_rw(file, &msg);
            testing::internal::GetCapturedStderr();
            ASSERT_NE(blk, nullptr) << msg;
            const CheckRun fixed = check(blk, BDRV_FIX_LEAKS | BDRV_FIX_ERRORS);
            EXPECT_EQ(fixed.ret, 0) << fixed.err;
            EXPECT_EQ(fixed.res.corruptions, 0) << fixed.err;
            /* Only leaks: no count was ever too low. */
            EXPECT_EQ(fixed.res.corruptions_fixed, 0) << fixed.err;
            expect_clean(blk);
            EXPECT_TRUE(read_guest(blk) == guest) << "the guest disk changed";
            blk_unref(blk);
            if (HasFailure()) {
                return;
            }
        }
    }
}

} // namespace
} // namespace amendtest
