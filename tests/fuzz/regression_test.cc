/*
 * Every fuzz target over its seed corpus (fuzz/corpus/<name>/) and its
 * regression cases (fuzz/regressions/<name>/): each input found to crash,
 * hang or leak once is kept as a regression case and must stay harmless.
 * A failure here is a crash or a sanitizer report of the program itself.
 */
#include "fuzz/fuzz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

/* The targets that must exist; a new target adds its name here. */
const char *const kTargets[] = {"blkdebug-rules", "bochs", "cloop", "dmg", "iocmds", "json",
                                "json-open", "keyval", "luks", "nbd-client-reply", "nbd-server", "opts",
                                "parallels", "qcow1", "qcow2", "qed", "sheepdog-response",
                                "sockaddr", "uri", "vdi", "vhdx", "vmdk", "vmdk-desc", "vpc",
                                "vvfat", "websock"};

const YvorFuzzTarget *find_target(const std::string &name)
{
    for (const YvorFuzzTarget *t : yvor_fuzz_targets()) {
        if (name == t->name) {
            return t;
        }
    }
    return nullptr;
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
    if (!d) {
        return out;
    }
    while (const char *n = g_dir_read_name(d)) {
        out.push_back(dir + "/" + n);
    }
    g_dir_close(d);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FuzzTargets, EveryTargetIsLinkedAndHasSeeds)
{
    std::set<std::string> names;
    for (const YvorFuzzTarget *t : yvor_fuzz_targets()) {
        EXPECT_TRUE(names.insert(t->name).second) << "two targets named " << t->name;
    }
    for (const char *name : kTargets) {
        EXPECT_TRUE(names.count(name)) << name;
        EXPECT_FALSE(files_in(std::string(YVOR_FUZZ_DIR "/corpus/") + name).empty()) << name;
    }
    EXPECT_EQ(names.size(), G_N_ELEMENTS(kTargets));
}

class FuzzInputs : public testing::TestWithParam<const char *> {};

TEST_P(FuzzInputs, CorpusAndRegressionCasesRunClean)
{
    const YvorFuzzTarget *t = find_target(GetParam());
    ASSERT_NE(t, nullptr);
    static std::set<const YvorFuzzTarget *> initialised;
    if (t->init && initialised.insert(t).second) {
        t->init();
    }
    int n = 0;
    for (const char *kind : {"corpus", "regressions"}) {
        for (const std::string &f : files_in(std::string(YVOR_FUZZ_DIR "/") + kind + "/" +
                                             t->name)) {
            SCOPED_TRACE(f);
            const std::vector<uint8_t> bytes = yvor_fuzz_read_file(f.c_str());
            t->run(bytes.data(), bytes.size());
            n++;
        }
    }
    EXPECT_GT(n, 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string s = info.param;
                             std::replace(s.begin(), s.end(), '-', '_');
                             return s;
                         });

} // namespace
