/*
 * An independent reader agrees with our writes: 7-Zip (7zz) extracts the
 * guest disk of images written through the driver byte for byte.
 */
#include "yvor/osdep.h"

#include "io_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace qcow2iotest {
namespace {

bool have_7zz()
{
    return system("command -v 7zz >/dev/null 2>&1") == 0;
}

std::vector<uint8_t> slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class SevenZipTest : public Qcow2IoTest, public ::testing::WithParamInterface<int> {};

TEST_P(SevenZipTest, ExtractsWhatWasWritten)
{
    if (!have_7zz()) {
        const char *ci = getenv("CI");
        if (ci && strcmp(ci, "true") == 0) {
            FAIL() << "7zz (Debian package 7zip) is required under CI";
        }
        GTEST_SKIP() << "7zz not installed";
    }
    const int cluster_bits = GetParam();
    const uint64_t cs = 1ull << cluster_bits;
    ImageSpec sp;
    sp.cluster_bits = cluster_bits;
    sp.size = MAX((uint64_t)1 << 20, 4 * cs);
    Image img(sp);
    open(img);

    std::vector<uint8_t> model(sp.size, 0);
    std::mt19937 g((unsigned)cluster_bits);
    auto put = [&](uint64_t off, const std::vector<uint8_t> &d) {
        std::copy(d.begin(), d.end(), model.begin() + (long)off);
    };
    /* Unaligned writes with copy-on-write, across cluster boundaries. */
    for (int i = 0; i < 12; i++) {
        const uint64_t off = (g() % ((sp.size - cs) / 512 - 8)) * 512;
        std::vector<uint8_t> d((1 + g() % 8) * 512);
        for (auto &x : d) {
            x = (uint8_t)g();
        }
        ASSERT_EQ(write(off, d), 0);
        put(off, d);
    }
    /* A compressed cluster (compressible data) in the last cluster. */
    const uint64_t last = sp.size - cs;
    std::vector<uint8_t> text(cs);
    for (size_t i = 0; i < text.size(); i++) {
        text[i] = (uint8_t)("qcow2 compressed cluster "[i % 25]);
    }
    testing::internal::CaptureStdout();
    const int ret = write_compressed(last, text);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(ret, 0);
    put(last, text);
    /* Zero clusters over data. */
    int zret = 1;
    run([&] { zret = qcow2_co_pwrite_zeroes(bs, 0, (int)cs, (BdrvRequestFlags)0); });
    ASSERT_EQ(zret, 0);
    std::fill(model.begin(), model.begin() + (long)cs, 0);

    int fret = 1;
    run([&] { fret = qcow2_flush_caches(bs); });
    ASSERT_EQ(fret, 0);

    /* What the closing zero-length compressed write does on a real file:
     * the last compressed sector is whole. */
    file.data.resize(ROUND_UP(file.data.size(), 512));

    char dir[] = "/tmp/qcow2-7zz-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string image = std::string(dir) + "/disk.qcow2";
    const std::string raw = std::string(dir) + "/disk.raw";
    {
        std::ofstream out(image, std::ios::binary);
        out.write((const char *)file.data.data(), (std::streamsize)file.data.size());
    }
    const std::string cmd = "7zz x -so '" + image + "' > '" + raw + "' 2>/dev/null";
    const int rc = system(cmd.c_str());
    const auto got = slurp(raw);
    unlink(image.c_str());
    unlink(raw.c_str());
    rmdir(dir);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(got.size(), model.size());
    EXPECT_TRUE(got == model);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, SevenZipTest, ::testing::Values(9, 12, 16, 21));

} // namespace
} // namespace qcow2iotest
