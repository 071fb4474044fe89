/*
 * What the crash tests of this program share: the block layer with the
 * power-loss disk, opening and checking an image, one crash run from the
 * workload to the verdict, and the bound on the number of crash points.
 */
#ifndef TESTS_POWERLOSS_CRASH_TEST_H
#define TESTS_POWERLOSS_CRASH_TEST_H

#include "common/block_image.h"
#include "common/powerloss_driver.h"
#include "workload.h"

#include <cstdio>
#include <string>
#include <vector>

namespace crashtest {

using crashload::SECTOR;

/* Crash points per table row at most: fewer under the sanitizers, which run
 * the same paths several times slower. */
#ifdef YVOR_SANITIZE_ADDRESS
constexpr uint64_t POINTS_SCALE = 4;
#else
constexpr uint64_t POINTS_SCALE = 1;
#endif

/* The step over 1..total that visits about `points` crash points. */
inline uint64_t stride(uint64_t total, uint64_t points)
{
    points = std::max<uint64_t>(1, points / POINTS_SCALE);
    return std::max<uint64_t>(1, (total + points - 1) / points);
}

/* What the crash runs of one table row saw, for the log. */
struct Summary {
    unsigned runs = 0;
    unsigned opened_dirty = 0;  /* the image was repaired when opened */
    unsigned leaked = 0;        /* the check found leaked clusters */
    unsigned failed_request = 0; /* a guest request failed at the power loss */
    powerloss::LossReport cache;
};

inline void print_summary(const char *name, const Summary &s)
{
    printf("[ crashes  ] %s: %u runs, %u requests cut, %u dirty opens, %u with leaks; "
           "cached writes kept %u, dropped %u, torn %u\n",
           name, s.runs, s.failed_request, s.opened_dirty, s.leaked, s.cache.kept,
           s.cache.dropped, s.cache.torn);
}

/* The result of one check, with what it printed. */
struct CheckRun {
    int ret = 0;
    BdrvCheckResult res = {};
    std::string out;
};

inline CheckRun check(BlockBackend *blk, int fix)
{
    CheckRun r;
    testing::internal::CaptureStderr();
    r.ret = bdrv_check(blk_bs(blk), &r.res, (BdrvCheckMode)fix);
    r.out = testing::internal::GetCapturedStderr();
    return r;
}

inline std::string describe(const CheckRun &r)
{
    return "check " + std::to_string(r.ret) + ": " + std::to_string(r.res.corruptions) +
           " corruptions, " + std::to_string(r.res.leaks) + " leaks, " +
           std::to_string(r.res.check_errors) + " errors\n" + r.out;
}

class CrashTest : public testing::Test {
protected:
    void SetUp() override
    {
        testimg::init_block_layer();
        powerloss::register_driver();
    }
    void TearDown() override { powerloss::disks().clear(); }

    static const BlockDriver *qcow2() { return bdrv_find_format("qcow2"); }

    /* The qcow2 image at `file` through a backend; null with *msg. */
    static BlockBackend *open_image(const std::string &file, bool writable,
                                    std::string *msg = nullptr, YDict *options = nullptr)
    {
        int flags = writable ? BDRV_O_READ_WRITE | BDRV_O_DISCARD_UNMAP : 0;
        return testimg::open_backend(file, "qcow2", flags, msg, options);
    }

    /* Keeps a disk's state for a replay and says where. */
    static std::string keep_for_replay(const powerloss::Disk &d, const std::string &tag,
                                       uint64_t seed)
    {
        const char *tmp = getenv("TMPDIR");
        std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/powerloss-" + tag + ".state";
        if (!powerloss::save(d, p)) {
            return "(the state could not be saved)";
        }
        return "replay: powerloss::load(\"" + p + "\", ...) then power_loss with seed " +
               std::to_string(seed);
    }

    /*
     * One crash run on the named disk, which holds a closed image: the
     * workload with the power lost at its nth write to the file, the
     * power-loss settling with `seed`, then the image opened again, checked
     * and read by the guest. Failures are reported through gtest.
     */
    void crash_run_and_verify(const std::string &name, const std::vector<crashload::Request> &reqs,
                              uint64_t sectors, uint64_t n, uint64_t seed, Summary *sum,
                              YDict *open_options = nullptr)
    {
        powerloss::Disk &d = powerloss::disk(name);
        const std::string file = "powerloss:" + name;
        std::string msg;
        BlockBackend *blk = open_image(file, true, &msg,
                                       open_options ? ydict_clone_shallow(open_options) : nullptr);
        ASSERT_NE(blk, nullptr) << msg;
        d.cut_after(n);
        crashload::Model m(sectors);
        int ret;
        testing::internal::CaptureStderr(); /* failed frees after the cut report */
        size_t stopped = crashload::run(blk, reqs, m, &ret);
        testing::internal::GetCapturedStderr();
        if (stopped < reqs.size()) {
            sum->failed_request++;
            EXPECT_EQ(ret, -EIO) << "request " << stopped << " ("
                                 << crashload::op_name(reqs[stopped].op) << ")";
        }
        testing::internal::CaptureStderr(); /* the close reports its failed flush */
        blk_unref(blk);
        testing::internal::GetCapturedStderr();

        const powerloss::Disk before = d;
        powerloss::LossReport rep = powerloss::power_loss(d, seed);
        sum->runs++;
        sum->cache.kept += rep.kept;
        sum->cache.dropped += rep.dropped;
        sum->cache.torn += rep.torn;
        if (d.durable.size() > 79 && (d.durable[79] & 1)) {
            sum->opened_dirty++;
        }
        auto replay = [&] { return keep_for_replay(before, name, seed); };

        testing::internal::CaptureStderr(); /* the repair of a dirty image reports */
        blk = open_image(file, true, &msg,
                         open_options ? ydict_clone_shallow(open_options) : nullptr);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(blk, nullptr) << "the image does not open after the power loss: " << msg
                                << "\n"
                                << replay();
        CheckRun first = check(blk, 0);
        EXPECT_EQ(first.res.corruptions, 0) << describe(first) << replay();
        EXPECT_EQ(first.res.check_errors, 0) << describe(first) << replay();
        if (first.res.leaks) {
            sum->leaked++;
            CheckRun fixed = check(blk, BDRV_FIX_LEAKS);
            EXPECT_EQ(fixed.res.leaks_fixed, first.res.leaks) << describe(fixed);
        }
        CheckRun clean = check(blk, 0);
        EXPECT_EQ(clean.ret, 0) << describe(clean);
        EXPECT_EQ(clean.res.corruptions + clean.res.leaks + clean.res.check_errors, 0)
            << describe(clean) << replay();
        EXPECT_EQ(crashload::verify(blk, m, true), "") << replay();
        blk_unref(blk);
    }
};

} // namespace crashtest

#endif /* TESTS_POWERLOSS_CRASH_TEST_H */
