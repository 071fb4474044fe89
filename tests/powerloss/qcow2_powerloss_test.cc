/*
 * qcow2 under power losses: a seeded guest workload runs on an image over
 * the power-loss disk, the power goes at the Nth write the image makes to
 * its file, the cache loses, tears and reorders what was not flushed, and
 * the image must then open (repairing where it must), check clean, and give
 * the guest only what it may read.
 */
#include "crash_test.h"

namespace {

using namespace crashtest;

struct Config {
    const char *name;
    uint64_t cluster;
    bool lazy;
    uint64_t guest_sectors;
    uint64_t max_count; /* sectors per request at most */
};

const Config configs[] = {
    {"c512", 512, false, 2048, 12},
    {"c512_lazy", 512, true, 2048, 12},
    {"c64k", 65536, false, 8192, 300},
    {"c64k_lazy", 65536, true, 8192, 300},
};

class Qcow2PowerLoss : public CrashTest, public testing::WithParamInterface<Config> {
protected:
    /* The image template, made once per test on its own disk. */
    std::vector<uint8_t> make_template(const Config &c)
    {
        std::string opts = "size=" + std::to_string(c.guest_sectors * SECTOR) +
                           ",cluster_size=" + std::to_string(c.cluster) + ",compat=1.1" +
                           (c.lazy ? ",lazy_refcounts=on" : "");
        EXPECT_EQ(testimg::create_image(qcow2(), "powerloss:template", opts), "");
        std::vector<uint8_t> bytes = powerloss::disk("template").current;
        powerloss::forget("template");
        return bytes;
    }
};

TEST_P(Qcow2PowerLoss, ImageKeepsItsPromisesAtEveryCrashPoint)
{
    const Config &c = GetParam();
    const std::vector<uint8_t> tmpl = make_template(c);
    ASSERT_FALSE(tmpl.empty());
    Summary sum;
    for (uint64_t seed : {1u, 2u, 3u, 4u}) {
        const auto reqs = crashload::make_requests(seed, c.guest_sectors, c.max_count, 64);

        /* The workload's writes to the file when the power stays. */
        powerloss::Disk &d = powerloss::disk_from_bytes("img", tmpl);
        BlockBackend *blk = open_image("powerloss:img", true);
        ASSERT_NE(blk, nullptr);
        uint64_t start = d.writes;
        crashload::Model full(c.guest_sectors);
        int ret;
        ASSERT_EQ(crashload::run(blk, reqs, full, &ret), reqs.size()) << strerror(-ret);
        uint64_t total = d.writes - start;
        blk_unref(blk);
        ASSERT_GT(total, 0u);

        for (uint64_t n = 1; n <= total + 1; n += stride(total, 60)) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed) + " crash at write " +
                         std::to_string(n) + " of " + std::to_string(total));
            powerloss::disk_from_bytes("img", tmpl);
            crash_run_and_verify("img", reqs, c.guest_sectors, n, seed * 100003 + n, &sum);
            if (HasFatalFailure() || HasFailure()) {
                return;
            }
        }
    }
    print_summary(c.name, sum);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Qcow2PowerLoss, testing::ValuesIn(configs),
                         [](const testing::TestParamInfo<Config> &i) { return i.param.name; });

} // namespace

namespace {

using namespace crashtest;

/* A cluster freed by a discard or an unmapping zero write and handed to the
 * next write: even a crash that loses nothing the disk got must not leave
 * the old mapping pointing at the new contents. */
TEST_F(CrashTest, FreedClusterIsNotReusedBeforeItsReferenceIsGone)
{
    constexpr uint64_t CS = 65536, SPC = CS / SECTOR;
    const std::vector<crashload::Request> freeing = {
        {crashload::Op::DISCARD, 0, SPC},
        {crashload::Op::ZERO_WRITE, 0, SPC, true},
    };
    for (const crashload::Request &free_req : freeing) {
        SCOPED_TRACE(crashload::op_name(free_req.op));
        ASSERT_EQ(testimg::create_image(qcow2(), "powerloss:img",
                                        "size=1M,cluster_size=65536,compat=1.1"),
                  "");
        powerloss::Disk &d = powerloss::disk("img");
        BlockBackend *blk = open_image("powerloss:img", true);
        ASSERT_NE(blk, nullptr);
        const std::vector<crashload::Request> reqs = {
            {crashload::Op::WRITE, 0, SPC},      /* guest cluster 0 */
            {crashload::Op::FLUSH},
            free_req,                            /* frees its host cluster */
        };
        crashload::Model m(1048576 / SECTOR);
        int ret;
        ASSERT_EQ(crashload::run(blk, reqs, m, &ret), reqs.size()) << strerror(-ret);
        /* The next allocation's first write reaches the disk, no more. */
        d.cut_after(2);
        crashload::run(blk, {{crashload::Op::WRITE, 5 * SPC, SPC}}, m, &ret);
        testing::internal::CaptureStderr();
        blk_unref(blk);
        testing::internal::GetCapturedStderr();
        powerloss::power_loss_keeping_all(d);

        blk = open_image("powerloss:img", true);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(crashload::verify(blk, m, true), "");
        CheckRun r = check(blk, 0);
        EXPECT_EQ(r.res.corruptions, 0) << describe(r);
        blk_unref(blk);
        powerloss::forget("img");
    }
}

} // namespace
