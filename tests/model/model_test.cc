/*
 * The model test over every writable format: a table of configurations,
 * fixed seeds in the suite, and a longer run by hand (scripts/model.sh)
 * with new seeds that prints the seed and the operation list of a failure,
 * shrunk, for a replay.
 *
 * By hand (the test is disabled in the suite):
 *   YVOR_MODEL_CONFIG=qcow2-64k|all   configurations to run
 *   YVOR_MODEL_OPS=N                  operations per configuration in all
 *   YVOR_MODEL_SEED=S                 first seed (default: from the clock)
 *   YVOR_MODEL_REPLAY=FILE            runs the operation list in FILE instead
 *   YVOR_MODEL_VERBOSE=1              says why a resize was refused
 *   YVOR_MODEL_KEEP=1                 keeps the scratch folders (and names them)
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "model/model.h"

namespace model {

/* Creation text and readers per configuration. Guest sizes are a few MiB,
 * so that a run crosses many clusters and tables yet stays fast. */
const std::vector<Config> &configs()
{
    static const unsigned QCOW2_OPS = CAN_RESIZE | CAN_COMPRESS | CAN_SNAPSHOT | CAN_AMEND;
    static const std::vector<Config> list = {
        {"qcow2-64k", "qcow2", "cluster_size=65536", 4 << 20, 65536, QCOW2_OPS,
         READ_QCOW | READ_7ZZ, false, nullptr},
        {"qcow2-512", "qcow2", "cluster_size=512", 1 << 20, 512, QCOW2_OPS, READ_QCOW, false,
         nullptr},
        {"qcow2-4k-rc1", "qcow2", "cluster_size=4096,refcount_bits=1", 2 << 20, 4096, QCOW2_OPS,
         READ_QCOW, false, nullptr},
        {"qcow2-4k-rc8", "qcow2", "cluster_size=4096,refcount_bits=8", 2 << 20, 4096, QCOW2_OPS,
         READ_QCOW, false, nullptr},
        {"qcow2-2m-rc64", "qcow2", "cluster_size=2097152,refcount_bits=64", 8 << 20, 2 << 20,
         QCOW2_OPS, READ_QCOW, false, nullptr},
        {"qcow2-lazy", "qcow2", "cluster_size=65536,lazy_refcounts=on", 4 << 20, 65536,
         QCOW2_OPS, READ_QCOW, false, nullptr},
        {"qcow2-v2", "qcow2", "compat=0.10", 4 << 20, 65536, QCOW2_OPS, READ_QCOW | READ_7ZZ,
         false, nullptr},
        {"qcow2-backing", "qcow2", "cluster_size=65536", 4 << 20, 65536, QCOW2_OPS, 0, true,
         nullptr},
        {"qcow2-v2-backing", "qcow2", "compat=0.10,cluster_size=4096", 2 << 20, 4096, QCOW2_OPS,
         0, true, nullptr},
        /* Compressed writes are refused on encrypted images. */
        {"qcow2-luks", "qcow2",
         "cluster_size=65536,encrypt.format=luks,encrypt.key-secret=model-secret,"
         "encrypt.iter-time=10",
         4 << 20, 65536, CAN_RESIZE | CAN_SNAPSHOT | CAN_AMEND, 0, false,
         "encrypt.key-secret"},
        {"qcow2-luks-4k", "qcow2",
         "cluster_size=4096,encrypt.format=luks,encrypt.key-secret=model-secret,"
         "encrypt.iter-time=10",
         2 << 20, 4096, CAN_RESIZE | CAN_SNAPSHOT | CAN_AMEND, 0, false, "encrypt.key-secret"},
        {"qed", "qed", "cluster_size=65536", 4 << 20, 65536, CAN_RESIZE, 0, false, nullptr},
        {"qed-backing", "qed", "cluster_size=65536", 4 << 20, 65536, CAN_RESIZE, 0, true,
         nullptr},
        /* 7-Zip does not read compressed qcow clusters. */
        {"qcow", "qcow", "", 4 << 20, 4096, CAN_COMPRESS, READ_QCOW, false, nullptr},
        {"qcow-plain", "qcow", "", 4 << 20, 4096, 0, READ_QCOW | READ_7ZZ, false, nullptr},
        {"qcow-aes", "qcow", "encrypt.format=aes,encrypt.key-secret=model-secret", 2 << 20,
         4096, CAN_COMPRESS, 0, false, "encrypt.key-secret"},
        {"qcow-backing", "qcow", "", 1 << 20, 4096, CAN_COMPRESS, 0, true, nullptr},
        {"vdi", "vdi", "", 4 << 20, 1 << 20, 0, READ_7ZZ, false, nullptr},
        {"vdi-static", "vdi", "static=on", 4 << 20, 1 << 20, 0, READ_7ZZ, false, nullptr},
        {"vpc-dynamic", "vpc", "subformat=dynamic", 8 << 20, 2 << 20, 0, READ_7ZZ | READ_VHDI,
         false, nullptr},
        {"vpc-fixed", "vpc", "subformat=fixed", 4 << 20, 65536, 0, READ_7ZZ | READ_VHDI, false,
         nullptr},
        {"vhdx-dynamic", "vhdx", "subformat=dynamic,block_size=1M", 4 << 20, 1 << 20, 0,
         READ_7ZZ | READ_VHDI, false, nullptr},
        {"vhdx-fixed", "vhdx", "subformat=fixed,block_size=1M", 4 << 20, 1 << 20, 0,
         READ_7ZZ | READ_VHDI, false, nullptr},
        {"vmdk-sparse", "vmdk", "subformat=monolithicSparse", 4 << 20, 65536, 0,
         READ_7ZZ | READ_VMDK, false, nullptr},
        {"vmdk-sparse-zeroed", "vmdk", "subformat=monolithicSparse,zeroed_grain=on", 4 << 20,
         65536, 0, READ_7ZZ | READ_VMDK, false, nullptr},
        {"vmdk-stream", "vmdk", "subformat=streamOptimized", 4 << 20, 65536, CAN_COMPRESS,
         READ_7ZZ | READ_VMDK, false, nullptr, false, true},
        {"vmdk-flat", "vmdk", "subformat=monolithicFlat", 4 << 20, 65536, 0, READ_VMDK, false,
         nullptr},
        {"vmdk-2g-sparse", "vmdk", "subformat=twoGbMaxExtentSparse", 4 << 20, 65536, 0,
         READ_VMDK, false, nullptr},
        {"vmdk-2g-flat", "vmdk", "subformat=twoGbMaxExtentFlat", 4 << 20, 65536, 0, READ_VMDK,
         false, nullptr},
        {"parallels-64k", "parallels", "cluster_size=64K", 4 << 20, 65536, 0, 0, false, nullptr},
        {"parallels-1m", "parallels", "", 4 << 20, 1 << 20, 0, 0, false, nullptr},
        /* 301 sectors: a cluster size that is no power of two. */
        {"parallels-301", "parallels", "cluster_size=154112", 4 << 20, 154112, 0, 0, false,
         nullptr},
        {"luks", "luks", "key-secret=model-secret,iter-time=10", 4 << 20, 4096, CAN_RESIZE, 0,
         false, "key-secret", true},
    };
    return list;
}

namespace {

/* Seeds and lengths of the suite's runs: a few seconds per configuration,
 * fewer under the sanitizers, which run the same paths several times
 * slower. */
#if defined(YVOR_SANITIZE_ADDRESS) || defined(YVOR_SANITIZE_THREAD)
constexpr uint64_t kSuiteSeeds[] = {1};
constexpr size_t kSuiteOps = 60;
/* A 1-byte write into a new 2 MiB cluster copies the whole cluster, and
 * each byte of that is checked there. */
constexpr uint32_t kLargeCluster = 1 << 20;
#else
constexpr uint64_t kSuiteSeeds[] = {1, 2, 3};
constexpr size_t kSuiteOps = 150;
constexpr uint32_t kLargeCluster = UINT32_MAX;
#endif

std::string replay_hint(const Config &cfg, uint64_t seed, size_t n)
{
    return "replay: scripts/model.sh " + std::string(cfg.name) + " " + std::to_string(n) + " " +
           std::to_string(seed);
}

class ModelTest : public testing::TestWithParam<Config> {};

TEST_P(ModelTest, FixedSeedsAgreeWithTheModel)
{
    const Config &cfg = GetParam();
    const size_t n = cfg.cluster >= kLargeCluster ? kSuiteOps / 3 : kSuiteOps;
    for (uint64_t seed : kSuiteSeeds) {
        const std::vector<Op> ops = make_ops(cfg, seed, n);
        const Result r = run(cfg, ops);
        EXPECT_EQ(r.error, "") << "seed " << seed << "; " << replay_hint(cfg, seed, n) << "\n"
                               << format_ops(ops);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ModelTest, testing::ValuesIn(configs()),
                         [](const testing::TestParamInfo<Config> &info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

/* Operations per seed in a long run: long enough for snapshots, resizes
 * and reopens to pile up, short enough that a failure shrinks quickly. */
constexpr size_t kOpsPerSeed = 500;

/* The failure of one seed: shrunk, printed for a replay. */
void report_failure(const Config &cfg, uint64_t seed, const std::vector<Op> &ops,
                    const Result &r)
{
    printf("FAILED %s seed %llu: %s\n", cfg.name, (unsigned long long)seed, r.error.c_str());
    const std::vector<Op> small = shrink(cfg, ops, 300);
    const Result again = run(cfg, small);
    printf("shrunk to %zu operations (%s):\n%s", small.size(), again.error.c_str(),
           format_ops(small).c_str());
    const std::string file = std::string("model-") + cfg.name + "-" + std::to_string(seed) +
                             ".ops";
    FILE *f = fopen(file.c_str(), "w");
    if (f) {
        /* One comment line, whatever the error text holds. */
        std::string why = again.error;
        std::replace(why.begin(), why.end(), '\n', ' ');
        fprintf(f, "# %s seed %llu: %s\n%s", cfg.name, (unsigned long long)seed, why.c_str(),
                format_ops(small).c_str());
        fclose(f);
        printf("saved as %s; replay: YVOR_MODEL_REPLAY=%s scripts/model.sh %s\n", file.c_str(),
               file.c_str(), cfg.name);
    }
    fflush(stdout);
}

TEST(ModelLong, DISABLED_Run)
{
    const char *which = g_getenv("YVOR_MODEL_CONFIG");
    ASSERT_NE(which, nullptr) << "YVOR_MODEL_CONFIG names a configuration, or all";
    std::vector<const Config *> cfgs;
    for (const Config &c : configs()) {
        if (!strcmp(which, "all") || !strcmp(which, c.name)) {
            cfgs.push_back(&c);
        }
    }
    ASSERT_FALSE(cfgs.empty()) << "no configuration " << which;

    const char *replay = g_getenv("YVOR_MODEL_REPLAY");
    if (replay) {
        gchar *text = nullptr;
        ASSERT_TRUE(g_file_get_contents(replay, &text, nullptr, nullptr)) << replay;
        std::vector<Op> ops;
        const bool parsed = parse_ops(text, &ops);
        g_free(text);
        ASSERT_TRUE(parsed) << "not an operation list: " << replay;
        for (const Config *cfg : cfgs) {
            const Result r = run(*cfg, ops);
            EXPECT_EQ(r.error, "") << cfg->name;
        }
        return;
    }

    const char *n_text = g_getenv("YVOR_MODEL_OPS");
    const size_t total = n_text ? (size_t)g_ascii_strtoull(n_text, nullptr, 10) : 10000;
    const char *seed_text = g_getenv("YVOR_MODEL_SEED");
    const uint64_t first = seed_text ? g_ascii_strtoull(seed_text, nullptr, 10)
                                     : (uint64_t)std::chrono::system_clock::now()
                                           .time_since_epoch()
                                           .count() % 1000000000;
    for (const Config *cfg : cfgs) {
        size_t done = 0, failures = 0;
        uint64_t seed = first;
        for (; done < total; seed++) {
            const size_t n = std::min(kOpsPerSeed, total - done);
            const std::vector<Op> ops = make_ops(*cfg, seed, n);
            const Result r = run(*cfg, ops);
            done += n;
            if (done % 5000 < n) {
                printf("%s: %zu operations, %zu failed so far\n", cfg->name, done, failures);
                fflush(stdout);
            }
            if (!r.error.empty()) {
                failures++;
                report_failure(*cfg, seed, ops, r);
                ADD_FAILURE() << cfg->name << " seed " << seed << ": " << r.error;
            }
        }
        printf("%s: %zu operations, seeds %llu-%llu, %zu failed\n", cfg->name, done,
               (unsigned long long)first, (unsigned long long)(seed - 1), failures);
        fflush(stdout);
    }
}

} // namespace
} // namespace model
