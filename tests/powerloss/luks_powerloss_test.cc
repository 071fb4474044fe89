/*
 * LUKS containers and LUKS-encrypted qcow2 images under power losses: a
 * crash at any write or flush of the creation, and (for qcow2) at any write
 * of a guest workload, never leaves the header and the key slot unreadable
 * once the creation has reported success, and never opens them wrongly.
 */
#include "crash_test.h"

#include "crypto-block/crypto-block-test.h"

namespace {

using namespace crashtest;

struct LuksConfig {
    const char *name;
    const char *format;
    const char *create_opts;
    const char *secret_option; /* the open option naming the key's secret */
};

const LuksConfig luks_configs[] = {
    {"luks", "luks", "size=1M,key-secret=sec,iter-time=10", "key-secret"},
    {"qcow2_luks", "qcow2",
     "size=1M,cluster_size=65536,compat=1.1,encrypt.format=luks,encrypt.key-secret=sec,"
     "encrypt.iter-time=10",
     "encrypt.key-secret"},
    {"qcow2_luks_lazy", "qcow2",
     "size=1M,cluster_size=65536,compat=1.1,lazy_refcounts=on,encrypt.format=luks,"
     "encrypt.key-secret=sec,encrypt.iter-time=10",
     "encrypt.key-secret"},
};

class LuksPowerLoss : public CrashTest, public testing::WithParamInterface<LuksConfig> {
protected:
    cbtest::UserObject secret;

    void SetUp() override
    {
        CrashTest::SetUp();
        ASSERT_EQ(cbtest::make_secret(secret, "sec", "the passphrase"), "");
    }

    YDict *key_options() const
    {
        YDict *o = ydict_new();
        ydict_put_str(o, GetParam().secret_option, "sec");
        return o;
    }

    /* Creates the container on the named disk; the error text or "". */
    std::string create(const std::string &name)
    {
        const LuksConfig &c = GetParam();
        testing::internal::CaptureStderr();
        std::string msg = testimg::create_image(bdrv_find_format(c.format),
                                                "powerloss:" + name, c.create_opts);
        testing::internal::GetCapturedStderr();
        return msg;
    }

    /* Opens the container with the key; null with *msg. */
    BlockBackend *open_with_key(const std::string &name, std::string *msg)
    {
        testing::internal::CaptureStderr();
        BlockBackend *blk = testimg::open_backend("powerloss:" + name, GetParam().format,
                                                  BDRV_O_READ_WRITE, msg, key_options());
        testing::internal::GetCapturedStderr();
        return blk;
    }

    /* A container that opens keeps what is written inside its length. */
    void expect_usable(const std::string &name, BlockBackend *blk)
    {
        const int64_t len = blk_getlength(blk);
        std::vector<uint8_t> out(SECTOR), in(SECTOR);
        crashload::fill_sector(out.data(), 77, 3);
        if (len < 4 * (int64_t)SECTOR) {
            blk_unref(blk); /* a creation cut before the image had its size */
            return;
        }
        ASSERT_EQ(blk_pwrite(blk, 3 * SECTOR, out.data(), (int)SECTOR, (BdrvRequestFlags)0),
                  (int)SECTOR);
        blk_unref(blk);
        std::string msg;
        blk = open_with_key(name, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        ASSERT_EQ(blk_pread(blk, 3 * SECTOR, in.data(), (int)SECTOR), (int)SECTOR);
        EXPECT_EQ(in, out);
        blk_unref(blk);
    }

    /* After a power loss with `seed` on a copy of `crashed`: the container
     * opens when `must_open`, and one that opens is usable; one that does
     * not says why. */
    void expect_after_loss(const powerloss::Disk &crashed, uint64_t seed, bool must_open,
                           unsigned *opened)
    {
        powerloss::Disk &d = powerloss::disk("after");
        d = crashed;
        powerloss::power_loss(d, seed);
        std::string msg;
        BlockBackend *blk = open_with_key("after", &msg);
        if (must_open) {
            ASSERT_NE(blk, nullptr) << "after the power loss the container does not open: "
                                    << msg;
        }
        if (blk) {
            ++*opened;
            expect_usable("after", blk);
        } else {
            EXPECT_FALSE(msg.empty());
        }
        powerloss::forget("after");
    }
};

/*
 * A creation is recorded once and replayed on fresh disks up to every cut
 * point (the disk then holds the bytes of a creation cut there, and the key
 * derivation runs once instead of at every point); one real creation is
 * cut at its last request, and must then not report success unless the
 * container survives the power loss.
 */
TEST_P(LuksPowerLoss, CrashDuringCreationNeverLeavesAnUnreadableHeader)
{
    powerloss::Disk &rec = powerloss::disk("rec");
    rec.count_flushes = true;
    rec.logging = true;
    ASSERT_EQ(create("rec"), "");
    const std::vector<powerloss::Logged> log = rec.log;
    const uint64_t total = powerloss::cut_points(log, true);
    ASSERT_GT(total, 0u);

    unsigned opened = 0, points = 0;
    for (uint64_t n = 1; n <= total + 1; n++) {
        powerloss::Disk &d = powerloss::disk("c");
        d = powerloss::Disk{};
        d.count_flushes = true;
        powerloss::replay(d, log, n);
        const powerloss::Disk crashed = d;
        for (uint64_t seed = 1; seed <= 3; seed++) {
            SCOPED_TRACE("power lost at request " + std::to_string(n) + " of " +
                         std::to_string(total) + ", seed " + std::to_string(seed));
            points++;
            expect_after_loss(crashed, seed * 7919 + n, n > total, &opened);
            if (HasFailure()) {
                return;
            }
        }
    }

    powerloss::Disk &d = powerloss::disk("cut");
    d.count_flushes = true;
    d.cut_after(total);
    const std::string created = create("cut");
    const powerloss::Disk crashed = d;
    for (uint64_t seed = 1; seed <= 3 && created.empty(); seed++) {
        SCOPED_TRACE("the creation reported success though its last request failed; seed " +
                     std::to_string(seed));
        expect_after_loss(crashed, seed, true, &opened);
    }
    printf("[ luks     ] %s creation: %llu requests, %u crash points, %u opened; with the "
           "last request cut: %s\n",
           GetParam().name, (unsigned long long)total, points, opened,
           created.empty() ? "success reported" : created.c_str());
}

/* qcow2 rewrites its header (the dirty bit, the refcount table) while the
 * guest writes: the encryption header must stay reachable. */
TEST_P(LuksPowerLoss, GuestWorkloadCrashKeepsTheKeyAndTheData)
{
    const LuksConfig &c = GetParam();
    if (strcmp(c.format, "qcow2") != 0) {
        GTEST_SKIP() << "a bare container has no metadata of its own to rewrite";
    }
    ASSERT_EQ(create("tmpl"), "");
    const std::vector<uint8_t> tmpl = powerloss::disk("tmpl").current;
    const uint64_t sectors = 1048576 / SECTOR;
    const auto reqs = crashload::make_requests(11, sectors, 300, 40);

    powerloss::Disk &d = powerloss::disk_from_bytes("img", tmpl);
    std::string msg;
    BlockBackend *blk = open_with_key("img", &msg);
    ASSERT_NE(blk, nullptr) << msg;
    uint64_t start = d.writes;
    crashload::Model full(sectors);
    int ret;
    ASSERT_EQ(crashload::run(blk, reqs, full, &ret), reqs.size()) << strerror(-ret);
    const uint64_t total = d.writes - start;
    blk_unref(blk);

    Summary sum;
    YDict *opts = key_options();
    for (uint64_t n = 1; n <= total + 1; n += stride(total, 30)) {
        SCOPED_TRACE("crash at write " + std::to_string(n) + " of " + std::to_string(total));
        powerloss::disk_from_bytes("img", tmpl);
        crash_run_and_verify("img", reqs, sectors, n, n * 31, &sum, opts);
        if (HasFailure()) {
            break;
        }
    }
    yobject_decref(opts);
    print_summary(c.name, sum);
}

INSTANTIATE_TEST_SUITE_P(Containers, LuksPowerLoss, testing::ValuesIn(luks_configs),
                         [](const testing::TestParamInfo<LuksConfig> &i) { return i.param.name; });

} // namespace
