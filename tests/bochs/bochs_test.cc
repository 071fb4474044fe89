/*
 * The "bochs" driver: probing, refused headers, reads of images built byte
 * by byte from the layout (both header versions, missing extents, clear
 * bitmap bits), and images made by the independent bximage (created empty,
 * and converted from a flat image of known data) read back.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/format_test_util.h"

namespace {

using fmttest::Bytes;
using fmttest::pattern;
using fmttest::put_le;

/* A growing image: `extent` bytes per extent, one catalog entry per
 * extent of `disk`; extents listed in `present` get slots in that order,
 * with the sectors whose bit `sector_present` gives set in the bitmap and
 * data from `data` (the guest contents). */
struct Builder {
    uint32_t version = 0x00020000;
    uint32_t extent = 4096;
    uint32_t bitmap = 512;
    uint64_t disk = 64 * 1024;
    uint32_t catalog = 0; /* 0: just enough for disk */
    std::vector<uint32_t> present;
    bool (*sector_present)(uint64_t sector) = [](uint64_t s) { return s % 3 != 1; };

    Bytes build(const Bytes &data) const
    {
        const uint32_t entries = catalog ? catalog : (uint32_t)((disk + extent - 1) / extent);
        Bytes img(512, 0);
        memcpy(img.data(), "Bochs Virtual HD Image", 23);
        memcpy(img.data() + 32, "Redolog", 8);
        memcpy(img.data() + 48, "Growing", 8);
        put_le(img, 64, 4, version);
        put_le(img, 68, 4, 512);
        put_le(img, 72, 4, entries);
        put_le(img, 76, 4, bitmap);
        put_le(img, 80, 4, extent);
        put_le(img, version == 0x00010000 ? 84 : 88, 8, disk);
        img.resize(512 + 4 * (size_t)entries, 0xFF);
        const uint32_t bitmap_blocks = (bitmap - 1) / 512 + 1;
        for (size_t slot = 0; slot < present.size(); slot++) {
            const uint32_t e = present[slot];
            put_le(img, 512 + 4 * e, 4, slot);
            Bytes bm(bitmap_blocks * 512, 0);
            Bytes ext(extent, 0xEE);
            for (uint32_t j = 0; j < extent / 512; j++) {
                const uint64_t sector = (uint64_t)e * (extent / 512) + j;
                if (sector_present(sector)) {
                    bm[j / 8] |= (uint8_t)(1 << (j % 8));
                    memcpy(ext.data() + j * 512, data.data() + sector * 512, 512);
                }
            }
            img.insert(img.end(), bm.begin(), bm.end());
            img.insert(img.end(), ext.begin(), ext.end());
        }
        return img;
    }

    /* What the guest should read from an image built from data. */
    Bytes expected(const Bytes &data) const
    {
        Bytes out(disk, 0);
        for (uint32_t e : present) {
            for (uint32_t j = 0; j < extent / 512; j++) {
                const uint64_t sector = (uint64_t)e * (extent / 512) + j;
                if (sector * 512 < disk && sector_present(sector)) {
                    memcpy(out.data() + sector * 512, data.data() + sector * 512, 512);
                }
            }
        }
        return out;
    }
};

bool have_tool(const char *name)
{
    g_autofree char *cmd = g_strdup_printf("command -v %s >/dev/null 2>&1", name);
    if (system(cmd) == 0) {
        return true;
    }
    EXPECT_NE(g_strcmp0(g_getenv("CI"), "true"), 0) << name << " is missing";
    return false;
}

class Bochs : public testing::Test {
protected:
    char *dir = nullptr;
    const BlockDriver *drv = nullptr;

    void SetUp() override
    {
        testimg::init_block_layer();
        drv = bdrv_find_format("bochs");
        ASSERT_NE(drv, nullptr);
        dir = testimg::make_temp_dir("bochs-XXXXXX");
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override { testimg::remove_temp_dir(dir); }

    std::string path(const std::string &name) { return std::string(dir) + "/" + name; }
    BlockBackend *open(const std::string &file, std::string *msg = nullptr)
    {
        return testimg::open_backend(file, "bochs", 0, msg);
    }
    /* Runs a tool quietly (bximage prints progress bars). */
    void run(const std::string &cmd)
    {
        ASSERT_EQ(system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    }
};

TEST_F(Bochs, Probe)
{
    Builder b;
    Bytes img = b.build(Bytes(b.disk, 0));
    EXPECT_EQ(drv->bdrv_probe(img.data(), 512, "x"), 100);
    EXPECT_EQ(drv->bdrv_probe(img.data(), 511, "x"), 0);
    put_le(img, 64, 4, 0x00010000);
    EXPECT_EQ(drv->bdrv_probe(img.data(), 512, "x"), 100);
    put_le(img, 64, 4, 0x00030000);
    EXPECT_EQ(drv->bdrv_probe(img.data(), 512, "x"), 0);
    put_le(img, 64, 4, 0x00020000);
    img[48 + 7] = 'x'; /* subtype no longer terminated */
    EXPECT_EQ(drv->bdrv_probe(img.data(), 512, "x"), 0);
}

TEST_F(Bochs, RefusedHeaders)
{
    const Builder good;
    const Bytes base = good.build(Bytes(good.disk, 0));
    struct Case {
        size_t off;
        int width;
        uint64_t value;
        const char *msg;
    } cases[] = {
        {0, 1, 'b', "Image not in Bochs format"},
        {64, 4, 0x00030000, "Image not in Bochs format"},
        {72, 4, 0x100001, "Catalog size is too large"},
        {72, 4, 0x1000, "Catalog extends beyond the end of the file"},
        {80, 4, 256, "Extent size must be at least 512"},
        {80, 4, 3000, "Extent size 3000 is not a power of two"},
        {80, 4, 0x1000000, "Extent size 16777216 is too large"},
        {88, 8, 64 * 1024 + 512, "Catalog size is too small for this disk size"},
    };
    for (const Case &c : cases) {
        Bytes img = base;
        put_le(img, c.off, c.width, c.value);
        const std::string f = path("bad.img");
        fmttest::put_file(f, img);
        std::string msg;
        BlockBackend *blk = open(f, &msg);
        EXPECT_EQ(blk, nullptr) << c.msg;
        EXPECT_EQ(msg, c.msg);
        blk_unref(blk);
    }
}

/* Hand-built images of both versions and several extent and bitmap sizes:
 * written sectors read back, missing extents and clear bits read zeros. */
TEST_F(Bochs, ReadLayouts)
{
    struct Case {
        uint32_t version, extent, bitmap;
        uint64_t disk;
        std::vector<uint32_t> present;
    } cases[] = {
        {0x00020000, 4096, 512, 64 * 1024, {3, 0, 15, 7}},
        {0x00010000, 4096, 512, 64 * 1024, {1, 2}},
        {0x00020000, 512, 1, 8 * 1024, {0, 5, 9}},
        {0x00020000, 1 << 20, 256, 3 << 20, {2, 0}},
        {0x00020000, 8192, 1024, 40 * 1024 + 512, {4}}, /* last extent partly outside */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extent);
        Builder b;
        b.version = c.version;
        b.extent = c.extent;
        b.bitmap = c.bitmap;
        b.disk = c.disk;
        b.present = c.present;
        const Bytes data = pattern(ROUND_UP(c.disk, (uint64_t)c.extent), (int)c.extent);
        const std::string f = path("img.bochs");
        fmttest::put_file(f, b.build(data));
        BlockBackend *blk = open(f);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(blk_getlength(blk), (int64_t)c.disk);
        EXPECT_EQ(fmttest::must_read(blk, 0, c.disk), b.expected(data));
        blk_unref(blk);
    }
}

/* Slot offsets are 64-bit: a slot number times the slot size passes 4 GiB
 * without wrapping onto the start of the file. */
TEST_F(Bochs, FarSlot)
{
    Builder b;
    b.extent = 0x800000;
    b.bitmap = 2048;
    b.disk = 0x800000;
    b.present = {0};
    const Bytes data = pattern(b.disk, 2);
    Bytes img = b.build(data);
    const uint64_t slot_bytes = 4 * 512 + 0x800000;
    const uint32_t slot = (uint32_t)((1ull << 32) / slot_bytes + 1);
    put_le(img, 512, 4, slot);
    const std::string f = path("far.bochs");
    fmttest::put_file(f, Bytes(img.begin(), img.begin() + 516));
    /* The slot's bitmap byte: all sectors present. */
    FILE *fp = fopen(f.c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    const uint64_t at = 516 + slot * slot_bytes;
    ASSERT_EQ(fseeko(fp, (off_t)at, SEEK_SET), 0);
    const uint8_t ff = 0xFF, marker[4] = {1, 2, 3, 4};
    ASSERT_EQ(fwrite(&ff, 1, 1, fp), 1u);
    ASSERT_EQ(fseeko(fp, (off_t)(at + 4 * 512), SEEK_SET), 0);
    ASSERT_EQ(fwrite(marker, 1, 4, fp), 4u);
    fclose(fp);

    BlockBackend *blk = open(f);
    ASSERT_NE(blk, nullptr);
    const Bytes got = fmttest::must_read(blk, 0, 512);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), Bytes(marker, marker + 4));
    blk_unref(blk);
}

TEST_F(Bochs, ForcedReadOnly)
{
    Builder b;
    const std::string f = path("ro.bochs");
    fmttest::put_file(f, b.build(Bytes(b.disk, 0)));
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "bochs");
    Error *err = nullptr;
    testing::internal::CaptureStderr();
    BlockDriverState *bs = bdrv_open(f.c_str(), nullptr, opts, BDRV_O_READ_WRITE, &err);
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_NE(bs, nullptr) << error_get_pretty(err);
    EXPECT_TRUE(bdrv_is_read_only(bs));
    EXPECT_NE(out.find("Opening bochs images without an explicit read-only=on option is "
                       "deprecated."),
              std::string::npos)
        << out;
    bdrv_unref(bs);
}

/* bximage as an independent writer: a new growing image reads as zeros,
 * and a flat image of known data converted to growing form reads back. */
TEST_F(Bochs, IndependentWriter)
{
    if (!have_tool("bximage")) {
        GTEST_SKIP() << "bximage is missing";
    }
    const std::string empty = path("new.img");
    run("bximage -func=create -hd=10M -imgmode=growing -q '" + empty + "'");
    BlockBackend *blk = open(empty);
    ASSERT_NE(blk, nullptr);
    /* The tool rounds the size down to its disk geometry. */
    EXPECT_EQ(blk_getlength(blk), (int64_t)fmttest::get_le(fmttest::file_bytes(empty), 88, 8));
    EXPECT_EQ(blk_getlength(blk), 20 * 16 * 63 * 512);
    EXPECT_EQ(fmttest::must_read(blk, 0, 1 << 20), Bytes(1 << 20, 0));
    blk_unref(blk);

    /* Data with holes of zeros, which the converter leaves unallocated. */
    Bytes data = pattern(4 << 20, 8);
    std::fill(data.begin() + (1 << 20), data.begin() + (2 << 20) + 4096, 0);
    std::fill(data.end() - 512 * 3, data.end(), 0);
    const std::string flat = path("flat.img"), grown = path("grown.img");
    fmttest::put_file(flat, data);
    run("bximage -func=convert -imgmode=growing -q '" + flat + "' '" + grown + "'");
    blk = open(grown);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), (int64_t)data.size());
    EXPECT_EQ(fmttest::must_read(blk, 0, data.size()), data);
    blk_unref(blk);
}

} // namespace
