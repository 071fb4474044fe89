/*
 * The "cloop" driver: probing, refused headers and tables, reads of
 * hand-built images (the one cached block, damaged blocks), and images made
 * by the independent create_compressed_fs read back byte for byte.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zlib.h>

#include "common/format_test_util.h"

namespace {

using fmttest::Bytes;
using fmttest::pattern;
using fmttest::put_be;

const char PREAMBLE[] = "#!/bin/sh\n#V2.0 Format\n"
                        "modprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n";

Bytes deflate_block(const Bytes &in)
{
    uLongf len = compressBound(in.size());
    Bytes out(len);
    EXPECT_EQ(compress2(out.data(), &len, in.data(), in.size(), 6), Z_OK);
    out.resize(len);
    return out;
}

/* A cloop image of the given compressed blocks. */
Bytes make_cloop(uint32_t block_size, const std::vector<Bytes> &blocks)
{
    Bytes img(128, 0);
    memcpy(img.data(), PREAMBLE, strlen(PREAMBLE));
    img.resize(136 + 8 * (blocks.size() + 1));
    put_be(img, 128, 4, block_size);
    put_be(img, 132, 4, blocks.size());
    uint64_t off = img.size();
    for (size_t i = 0; i <= blocks.size(); i++) {
        put_be(img, 136 + 8 * i, 8, off);
        if (i < blocks.size()) {
            off += blocks[i].size();
        }
    }
    for (const Bytes &b : blocks) {
        img.insert(img.end(), b.begin(), b.end());
    }
    return img;
}

/* Whether the tool runs here; under CI a missing tool fails the test. */
bool have_tool(const char *name)
{
    g_autofree char *cmd = g_strdup_printf("command -v %s >/dev/null 2>&1", name);
    if (system(cmd) == 0) {
        return true;
    }
    EXPECT_NE(g_strcmp0(g_getenv("CI"), "true"), 0) << name << " is missing";
    return false;
}

class Cloop : public testing::Test {
protected:
    char *dir = nullptr;
    const BlockDriver *drv = nullptr;

    void SetUp() override
    {
        testimg::init_block_layer();
        drv = bdrv_find_format("cloop");
        ASSERT_NE(drv, nullptr);
        dir = testimg::make_temp_dir("cloop-XXXXXX");
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override { testimg::remove_temp_dir(dir); }

    std::string path(const std::string &name) { return std::string(dir) + "/" + name; }

    /* Opens read-only through a backend; null with *msg on failure. */
    BlockBackend *open(const std::string &file, std::string *msg = nullptr)
    {
        return testimg::open_backend(file, "cloop", 0, msg);
    }
    std::string open_error(const Bytes &img)
    {
        const std::string f = path("bad.cloop");
        fmttest::put_file(f, img);
        std::string msg;
        BlockBackend *blk = open(f, &msg);
        EXPECT_EQ(blk, nullptr);
        blk_unref(blk);
        return msg;
    }
};

TEST_F(Cloop, Probe)
{
    Bytes buf(512, 0);
    memcpy(buf.data(), PREAMBLE, strlen(PREAMBLE));
    EXPECT_EQ(drv->bdrv_probe(buf.data(), 512, "x"), 2);
    EXPECT_EQ(drv->bdrv_probe(buf.data(), 83, "x"), 2);
    /* A short file that starts like the preamble is not taken for one. */
    EXPECT_EQ(drv->bdrv_probe(buf.data(), 10, "x"), 0);
    EXPECT_EQ(drv->bdrv_probe(buf.data(), 0, "x"), 0);
    buf[40] ^= 1;
    EXPECT_EQ(drv->bdrv_probe(buf.data(), 512, "x"), 0);
}

TEST_F(Cloop, RefusedHeaders)
{
    const Bytes good =
        make_cloop(512, {deflate_block(Bytes(512, 1)), deflate_block(Bytes(512, 2))});
    struct Case {
        size_t off;
        int width;
        uint64_t value;
        const char *msg;
        bool relative; /* value is added to the previous table entry */
    } cases[] = {
        {128, 4, 1000, "block_size 1000 must be a multiple of 512"},
        {128, 4, 0, "block_size cannot be zero"},
        {128, 4, 128u << 20, "block_size 134217728 must be 64 MB or less"},
        {132, 4, 0x20000000, "n_blocks 536870912 must be 536870911 or less"},
        {132, 4, 0x4000000, "image requires too many offsets, try increasing block size"},
        {132, 4, 0x1000, "offsets table extends beyond the end of the file, image file is corrupt"},
        {152, 8, 4096, "compressed data extends beyond the end of the file, image file is corrupt"},
        {144, 8, 100, "offsets not monotonically increasing at index 1, image file is corrupt"},
        {152, 8, (128ull << 20) + 1,
         "invalid compressed block size at index 2, image file is corrupt", true},
    };
    for (const Case &c : cases) {
        Bytes img = good;
        put_be(img, c.off, c.width, c.value + (c.relative ? fmttest::get_be(img, c.off - 8, 8) : 0));
        EXPECT_EQ(open_error(img), c.msg) << c.msg;
    }
}

/* Reads of a hand-built image: every block right, a bad block fails only
 * its own reads, and sectors of the cached block are served from it. */
TEST_F(Cloop, ReadBlocks)
{
    const uint32_t bsz = 4096;
    const Bytes b0 = pattern(bsz, 1), b1 = pattern(bsz, 2), b2 = pattern(bsz, 3);
    std::vector<Bytes> blocks = {deflate_block(b0), deflate_block(b1), deflate_block(b2),
                                 deflate_block(Bytes(bsz - 512, 7)), Bytes(10, 0x55)};
    const std::string f = path("img.cloop");
    fmttest::put_file(f, make_cloop(bsz, blocks));

    BlockBackend *blk = open(f);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), 5 * (int64_t)bsz);
    Bytes all = b0;
    all.insert(all.end(), b1.begin(), b1.end());
    all.insert(all.end(), b2.begin(), b2.end());
    EXPECT_EQ(fmttest::must_read(blk, 0, 3 * bsz), all);
    /* A read across a block boundary, not sector-aligned in the request. */
    EXPECT_EQ(fmttest::must_read(blk, bsz - 100, 200), Bytes(all.begin() + bsz - 100,
                                                             all.begin() + bsz + 100));

    /* Short inflate output and a stream that is not zlib: -EIO. */
    Bytes buf(512);
    EXPECT_EQ(blk_pread(blk, 3 * bsz, buf.data(), 512), -EIO);
    EXPECT_EQ(blk_pread(blk, 4 * bsz + 512, buf.data(), 512), -EIO);
    /* After a failure the good blocks still read. */
    EXPECT_EQ(fmttest::must_read(blk, 2 * bsz + 512, 512), Bytes(b2.begin() + 512, b2.begin() + 1024));

    /* Block 2 is cached: damaging its compressed bytes in the file does
     * not change reads of it until another block has been inflated. */
    {
        /* In place: the open image keeps its file. */
        const size_t at = 136 + 8 * 6 + blocks[0].size() + blocks[1].size();
        FILE *fp = fopen(f.c_str(), "r+b");
        ASSERT_NE(fp, nullptr);
        const Bytes zeros(blocks[2].size(), 0);
        ASSERT_EQ(fseek(fp, (long)at, SEEK_SET), 0);
        ASSERT_EQ(fwrite(zeros.data(), 1, zeros.size(), fp), zeros.size());
        fclose(fp);
    }
    EXPECT_EQ(fmttest::must_read(blk, 2 * bsz, 512), Bytes(b2.begin(), b2.begin() + 512));
    EXPECT_EQ(fmttest::must_read(blk, 0, 512), Bytes(b0.begin(), b0.begin() + 512));
    EXPECT_EQ(blk_pread(blk, 2 * bsz, buf.data(), 512), -EIO);
    blk_unref(blk);
}

/* The guest size is a full 64-bit product of blocks and block size. */
TEST_F(Cloop, LargeSize)
{
    const uint32_t n = 1u << 21;
    Bytes img(136 + 8 * (size_t)(n + 1), 0);
    memcpy(img.data(), PREAMBLE, strlen(PREAMBLE));
    put_be(img, 128, 4, 64u << 20);
    put_be(img, 132, 4, n);
    const std::string f = path("large.cloop");
    fmttest::put_file(f, img);
    BlockBackend *blk = open(f);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), (int64_t)n * (64 << 20));
    blk_unref(blk);
}

/* Opened without read-only, the node becomes read-only and writes fail. */
TEST_F(Cloop, ForcedReadOnly)
{
    const std::string f = path("ro.cloop");
    fmttest::put_file(f, make_cloop(512, {deflate_block(Bytes(512, 4))}));
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "cloop");
    Error *err = nullptr;
    testing::internal::CaptureStderr();
    BlockDriverState *bs = bdrv_open(f.c_str(), nullptr, opts, BDRV_O_READ_WRITE, &err);
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_NE(bs, nullptr) << error_get_pretty(err);
    EXPECT_TRUE(bdrv_is_read_only(bs));
    EXPECT_NE(out.find("Opening cloop images without an explicit read-only=on option is "
                       "deprecated."),
              std::string::npos)
        << out;
    bdrv_unref(bs);
}

/* Images made by create_compressed_fs from known data read back exactly;
 * the last block is padded with zeros. */
TEST_F(Cloop, IndependentWriter)
{
    if (!have_tool("create_compressed_fs")) {
        GTEST_SKIP() << "create_compressed_fs is missing";
    }
    for (uint32_t bsz : {65536u, 16384u}) {
        SCOPED_TRACE(bsz);
        Bytes data = pattern(300000, 5);
        data.insert(data.end(), 70000, 0);
        const std::string in = path("in.bin"), out = path("out.cloop");
        fmttest::put_file(in, data);
        const testtool::Tool t = testtool::run_tool(
            {"create_compressed_fs", "-q", "-B", std::to_string(bsz), in, out});
        ASSERT_EQ(t.status, 0) << t.out;

        BlockBackend *blk = open(out);
        ASSERT_NE(blk, nullptr);
        const int64_t len = blk_getlength(blk);
        EXPECT_EQ(len, (int64_t)ROUND_UP(data.size(), (size_t)bsz));
        Bytes expect = data;
        expect.resize((size_t)len, 0);
        EXPECT_EQ(fmttest::must_read(blk, 0, (size_t)len), expect);
        blk_unref(blk);
    }
}

} // namespace
