/*
 * qcow2 on a host file whose host calls fail: the workload of the crash
 * tests runs with one host call (the Nth, for every N in turn) failing with
 * EIO, ENOSPC or EINTR. The failing request reports an error (an
 * interrupted call is repeated and nothing fails), no earlier request is
 * lost, and the image stays usable, or is marked corrupt and says so when
 * opened: never silently wrong.
 */
#include "crash_test.h"

#include <climits>
#include <fstream>

#include "common/host_faults.h"

namespace {

using namespace crashtest;
using hostfault::bit;

struct FaultConfig {
    const char *name;
    uint64_t cluster;
    bool lazy;
    int err;
    unsigned calls;
};

/* fstat is never interrupted: EINTR goes to the calls that can be. */
constexpr unsigned INTERRUPTIBLE = hostfault::ALL_CALLS & ~bit(hostfault::FSTAT);

const FaultConfig fault_configs[] = {
    {"c64k_eio", 65536, false, EIO, hostfault::ALL_CALLS},
    {"c64k_enospc", 65536, false, ENOSPC, hostfault::ALL_CALLS},
    {"c64k_eintr", 65536, false, EINTR, INTERRUPTIBLE},
    {"c64k_lazy_eio", 65536, true, EIO, hostfault::ALL_CALLS},
    {"c512_eio", 512, false, EIO, hostfault::ALL_CALLS},
    {"c512_lazy_enospc", 512, true, ENOSPC, hostfault::ALL_CALLS},
};

constexpr uint64_t GUEST_SECTORS = 4096;

class HostFaults : public CrashTest, public testing::WithParamInterface<FaultConfig> {
protected:
    char *dir = nullptr;

    void SetUp() override
    {
        CrashTest::SetUp();
        /* A memory file system where there is one: the runs flush often. */
        dir = g_mkdtemp(g_strdup(access("/dev/shm", W_OK) == 0 ? "/dev/shm/hostfault-XXXXXX"
                                                                : "/tmp/hostfault-XXXXXX"));
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override
    {
        testimg::remove_temp_dir(dir);
        CrashTest::TearDown();
    }
    std::string path(const char *name) const { return std::string(dir) + "/" + name; }

    static void copy_file(const std::string &from, const std::string &to)
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        ASSERT_TRUE(out.good());
    }

    static bool marked_corrupt(const std::string &file)
    {
        std::ifstream in(file, std::ios::binary);
        uint8_t h[80] = {};
        in.read((char *)h, sizeof(h));
        return crashload::qcow2_marked_corrupt(h, (size_t)in.gcount());
    }
};

TEST_P(HostFaults, EachFailingHostCallIsReportedAndLosesNothing)
{
    const FaultConfig &c = GetParam();
    const std::string tmpl = path("template.qcow2"), img = path("img.qcow2");
    ASSERT_EQ(testimg::create_image(qcow2(), tmpl,
                                    "size=" + std::to_string(GUEST_SECTORS * SECTOR) +
                                        ",cluster_size=" + std::to_string(c.cluster) +
                                        ",compat=1.1" + (c.lazy ? ",lazy_refcounts=on" : "")),
              "");
    const auto reqs = crashload::make_requests(7, GUEST_SECTORS, c.cluster > 512 ? 300 : 12, 40);
    unsigned failed_runs = 0, corrupt_runs = 0, leaked_runs = 0, runs = 0;

    /* The host calls of the whole workload when nothing fails. */
    long total;
    {
        copy_file(tmpl, img);
        BlockBackend *blk = open_image(img, true);
        ASSERT_NE(blk, nullptr);
        hostfault::Scope faults;
        faults.fail_nth(c.calls, LONG_MAX, c.err);
        crashload::Model m(GUEST_SECTORS);
        int ret;
        ASSERT_EQ(crashload::run(blk, reqs, m, &ret), reqs.size()) << strerror(-ret);
        total = faults.seen();
        faults.reset();
        blk_unref(blk);
    }
    ASSERT_GT(total, 0);

    for (long n = 1; n <= total; n += (long)stride((uint64_t)total, 400)) {
        SCOPED_TRACE(std::string(c.name) + ": host call " + std::to_string(n) + " of " +
                     std::to_string(total) + " fails");
        copy_file(tmpl, img);
        std::string msg;
        BlockBackend *blk = open_image(img, true, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        crashload::Model m(GUEST_SECTORS);
        int ret = 0;
        size_t stopped;
        {
            hostfault::Scope faults;
            faults.fail_nth(c.calls, n, c.err);
            testing::internal::CaptureStderr();
            stopped = crashload::run(blk, reqs, m, &ret);
            testing::internal::GetCapturedStderr();
            EXPECT_TRUE(faults.fired());
        }
        runs++;
        if (c.err == EINTR) {
            EXPECT_EQ(stopped, reqs.size()) << "an interrupted call failed request " << stopped
                                            << ": " << strerror(-ret);
        } else if (stopped < reqs.size()) {
            failed_runs++;
        }

        /* Still usable: one more request goes through, unless the image
         * was marked corrupt and refuses. */
        crashload::Model probe_model = m;
        int probe_ret;
        testing::internal::CaptureStderr();
        size_t probed = crashload::run(
            blk, {{crashload::Op::WRITE, 0, 8}, {crashload::Op::FLUSH}}, probe_model, &probe_ret);
        blk_unref(blk);
        testing::internal::GetCapturedStderr();
        const bool corrupt = marked_corrupt(img);
        EXPECT_TRUE(probed == 2 || corrupt)
            << "the image refuses requests after the failure but is not marked corrupt: "
            << strerror(-probe_ret);
        m = probe_model;

        if (corrupt) {
            corrupt_runs++;
            EXPECT_EQ(open_image(img, true, &msg), nullptr);
            EXPECT_NE(msg.find("corrupt"), std::string::npos) << msg;
            continue;
        }
        testing::internal::CaptureStderr();
        blk = open_image(img, true, &msg);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(blk, nullptr) << msg;
        CheckRun first = check(blk, 0);
        EXPECT_EQ(first.res.corruptions + first.res.check_errors, 0) << describe(first);
        if (first.res.leaks) {
            leaked_runs++;
            check(blk, BDRV_FIX_LEAKS);
        }
        CheckRun clean = check(blk, 0);
        EXPECT_EQ(clean.res.corruptions + clean.res.leaks + clean.res.check_errors, 0)
            << describe(clean);
        /* Without a power loss every completed request's data is there. */
        EXPECT_EQ(crashload::verify(blk, m, false), "");
        blk_unref(blk);
        if (HasFailure()) {
            return;
        }
    }
    printf("[ faults   ] %s: %u runs over %ld host calls, %u failed a request, %u marked "
           "corrupt, %u with leaks\n",
           c.name, runs, total, failed_runs, corrupt_runs, leaked_runs);
}

INSTANTIATE_TEST_SUITE_P(Calls, HostFaults, testing::ValuesIn(fault_configs),
                         [](const testing::TestParamInfo<FaultConfig> &i) { return i.param.name; });

} // namespace
