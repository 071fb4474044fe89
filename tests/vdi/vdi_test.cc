/*
 * The "vdi" driver on real files: probing, the layout of created images,
 * refused headers, allocation on first write and its order in the file,
 * the check and its leak repair, error paths of allocation, a writer
 * killed at every write of a workload, and 7-Zip as an independent reader
 * of what we write.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/format_test_util.h"
#include "yapi/yapi-types-block-core.h"

namespace {

using fmttest::Bytes;
using fmttest::get_le;
using fmttest::pattern;
using fmttest::put_le;

constexpr int64_t MiB = 1 << 20;

class Vdi : public testing::Test {
protected:
    char *dir = nullptr;
    const BlockDriver *drv = nullptr;

    void SetUp() override
    {
        testimg::init_block_layer();
        drv = bdrv_find_format("vdi");
        ASSERT_NE(drv, nullptr);
        dir = testimg::make_temp_dir("vdi-XXXXXX");
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override
    {
        g_unsetenv("FAIL_AT_WRITE");
        testimg::remove_temp_dir(dir);
    }

    std::string path(const std::string &name) { return std::string(dir) + "/" + name; }
    std::string create(const std::string &file, const std::string &text)
    {
        return testimg::create_image(drv, file, text);
    }
    BlockBackend *open(const std::string &file, int flags, std::string *msg = nullptr)
    {
        return testimg::open_backend(file, "vdi", flags, msg);
    }
};

TEST_F(Vdi, Probe)
{
    Bytes hdr(512, 0);
    put_le(hdr, 64, 4, 0xBEDA107F);
    EXPECT_EQ(drv->bdrv_probe(hdr.data(), 512, "x"), 100);
    EXPECT_EQ(drv->bdrv_probe(hdr.data(), 511, "x"), 0);
    put_le(hdr, 64, 4, 0xBEDA1070);
    EXPECT_EQ(drv->bdrv_probe(hdr.data(), 512, "x"), 0);

    /* A created image is found without naming the format. */
    const std::string f = path("probed");
    ASSERT_EQ(create(f, "size=1M"), "");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(f.c_str(), nullptr, nullptr, 0, &err);
    ASSERT_NE(bs, nullptr) << error_get_pretty(err);
    EXPECT_STREQ(bs->drv->format_name, "vdi");
    bdrv_unref(bs);
}

/* The header, block map and file length of created images. */
TEST_F(Vdi, CreatedLayout)
{
    struct Case {
        const char *opts;
        uint64_t disk_size;
        uint32_t blocks, type;
    } cases[] = {
        {"size=5M", 5 * MiB, 5, 1},
        {"size=3M,static=on", 3 * MiB, 3, 2},
        {"size=1000", 1024, 1, 1},          /* rounded up to a sector */
        {"size=300M", 300 * MiB, 300, 1},   /* a map of more than one sector */
        {"size=0", 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string f = path("layout");
        unlink(f.c_str());
        ASSERT_EQ(create(f, c.opts), "");
        const Bytes img = fmttest::file_bytes(f);
        ASSERT_GE(img.size(), 512u);
        const uint64_t map = ROUND_UP((uint64_t)c.blocks * 4, 512);
        const bool is_static = c.type == 2;
        EXPECT_EQ(std::string((const char *)img.data()),
                  "<<< YVOR VM Virtual Disk Image >>>\n");
        EXPECT_EQ(get_le(img, 64, 4), 0xBEDA107Fu);
        EXPECT_EQ(get_le(img, 68, 4), 0x00010001u);
        EXPECT_EQ(get_le(img, 72, 4), 0x180u);
        EXPECT_EQ(get_le(img, 76, 4), c.type);
        EXPECT_EQ(get_le(img, 340, 4), 512u);
        EXPECT_EQ(get_le(img, 344, 4), 512 + map);
        EXPECT_EQ(get_le(img, 360, 4), 512u);
        EXPECT_EQ(get_le(img, 368, 8), c.disk_size);
        EXPECT_EQ(get_le(img, 376, 4), (uint64_t)MiB);
        EXPECT_EQ(get_le(img, 384, 4), c.blocks);
        EXPECT_EQ(get_le(img, 388, 4), is_static ? c.blocks : 0u);
        EXPECT_NE(get_le(img, 392, 8), 0u) << "image UUID";
        EXPECT_EQ(get_le(img, 424, 8) | get_le(img, 432, 8) | get_le(img, 440, 8) |
                      get_le(img, 448, 8),
                  0u) << "link and parent UUIDs";
        EXPECT_EQ(img.size(), 512 + map + (is_static ? c.blocks * MiB : 0));
        for (uint32_t i = 0; i < c.blocks; i++) {
            ASSERT_EQ(get_le(img, 512 + 4 * i, 4), is_static ? i : 0xFFFFFFFFu) << i;
        }
        for (uint64_t i = 512 + 4 * (uint64_t)c.blocks; i < 512 + map; i++) {
            ASSERT_EQ(img[i], 0) << "map padding at " << i;
        }

        BlockBackend *blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(blk_getlength(blk), (int64_t)c.disk_size);
        BlockDriverInfo bdi = {};
        EXPECT_EQ(bdrv_get_info(blk_bs(blk), &bdi), 0);
        EXPECT_EQ(bdi.cluster_size, MiB);
        blk_unref(blk);
    }
}

TEST_F(Vdi, CreationFromRecord)
{
    struct Case {
        bool has_prealloc;
        PreallocMode prealloc;
        uint64_t size;
        const char *error; /* null: created */
        uint64_t file_size;
    } cases[] = {
        {false, PREALLOC_MODE_OFF, 2 * MiB, nullptr, 1024},
        {true, PREALLOC_MODE_METADATA, 2 * MiB + 1, nullptr, 1024 + 3 * MiB},
        {true, PREALLOC_MODE_FULL, MiB, "Preallocation mode not supported for vdi", 0},
        {true, PREALLOC_MODE_FALLOC, MiB, "Preallocation mode not supported for vdi", 0},
        {false, PREALLOC_MODE_OFF, 0x1FFFFF8000000ull + 512,
         "Unsupported VDI image size (size is 0x1fffff8000200, max supported is "
         "0x1fffff8000000)",
         0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        const std::string f = path("rec" + std::to_string(n++));
        BlockDriverState *file = fmttest::open_file_node(f);
        ASSERT_NE(file, nullptr);
        BlockdevRef ref = {};
        ref.type = YTYPE_YSTRING;
        ref.u.reference = (char *)bdrv_get_node_name(file);
        BlockdevCreateOptions rec = {};
        rec.driver = BLOCKDEV_DRIVER_VDI;
        rec.u.vdi.file = &ref;
        rec.u.vdi.size = c.size;
        rec.u.vdi.has_preallocation = c.has_prealloc;
        rec.u.vdi.preallocation = c.prealloc;
        const std::string msg = fmttest::create_from_record(&rec);
        bdrv_unref(file);
        if (c.error) {
            EXPECT_EQ(msg, c.error);
            EXPECT_EQ(fmttest::file_bytes(f).size(), 0u) << "nothing written";
            continue;
        }
        EXPECT_EQ(msg, "");
        EXPECT_EQ(fmttest::file_bytes(f).size(), c.file_size);
        BlockBackend *blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(blk_getlength(blk), (int64_t)ROUND_UP(c.size, 512));
        blk_unref(blk);
    }
}

/* Headers that open refuses, with the message of each test in the order
 * the tests run; and a size that is rounded up. */
TEST_F(Vdi, OpenRefusesUnsupportedHeaders)
{
    const std::string good = path("good");
    ASSERT_EQ(create(good, "size=4M"), "");
    const Bytes base = fmttest::file_bytes(good);

    struct Field {
        size_t off;
        int width;
        uint64_t value;
    };
    struct Case {
        std::vector<Field> fields;
        const char *message;
    } cases[] = {
        /* The size test comes before the signature test. */
        {{{368, 8, 0x1FFFFF8000001ull}, {64, 4, 0}},
         "Unsupported VDI image size (size is 0x1fffff8000001, max supported is "
         "0x1fffff8000000)"},
        {{{64, 4, 0x12345678}}, "Image not in VDI format (bad signature 12345678)"},
        {{{68, 4, 0x00010002}}, "unsupported VDI image (version 1.2)"},
        {{{340, 4, 513}}, "unsupported VDI image (unaligned block map offset 0x201)"},
        {{{344, 4, 1000}}, "unsupported VDI image (unaligned data offset 0x3e8)"},
        {{{360, 4, 4096}}, "unsupported VDI image (sector size 4096 is not 512)"},
        {{{376, 4, 2 * MiB}}, "unsupported VDI image (block size 2097152 is not 1048576)"},
        {{{368, 8, 4 * MiB + 512}},
         "unsupported VDI image (disk size 4194816, image bitmap has room for 4194304)"},
        {{{424, 4, 1}}, "unsupported VDI image (non-NULL link UUID)"},
        {{{440, 4, 1}}, "unsupported VDI image (non-NULL parent UUID)"},
        {{{384, 4, 0x1FFFFF81}},
         "unsupported VDI image (too many blocks 536870785, max is 536870784)"},
        /* A map that the file cannot hold is not allocated. */
        {{{384, 4, 0x1FFFFF80}}, "VDI block map extends beyond the end of the file"},
        {{{340, 4, 0xFFFFFE00}}, "VDI block map extends beyond the end of the file"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Bytes img = base;
        for (const Field &fl : c.fields) {
            put_le(img, fl.off, fl.width, fl.value);
        }
        const std::string f = path("bad" + std::to_string(n++));
        fmttest::put_file(f, img);
        std::string msg;
        BlockBackend *blk = open(f, 0, &msg);
        EXPECT_EQ(blk, nullptr);
        if (blk) {
            blk_unref(blk);
        }
        EXPECT_EQ(msg, c.message);
    }

    Bytes img = base;
    put_le(img, 368, 8, 1000);
    const std::string f = path("odd-size");
    fmttest::put_file(f, img);
    BlockBackend *blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), 1024);
    blk_unref(blk);
}

/* A first write into a block appends the whole block (zeros around the
 * data), then writes the header and the one map sector that changed. */
TEST_F(Vdi, FirstWriteAllocatesAWholeBlock)
{
    const std::string f = path("alloc");
    ASSERT_EQ(create(f, "size=300M"), "");
    const Bytes before = fmttest::file_bytes(f);
    const uint64_t data_off = get_le(before, 344, 4);

    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    const Bytes a = pattern(512, 1);
    fmttest::must_write(blk, 200 * MiB + 4096, a);
    EXPECT_EQ(fmttest::must_read(blk, 7 * MiB, 4096), Bytes(4096, 0)) << "never written";

    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;
    int ret = bdrv_block_status(blk_bs(blk), 200 * MiB + 1000, 4 * MiB, &pnum, &map, &file);
    EXPECT_EQ(ret & (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID),
              BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(pnum, MiB - 1000);
    EXPECT_EQ(map, (int64_t)data_off + 1000);
    EXPECT_EQ(file, blk_bs(blk)->file->bs);
    ret = bdrv_block_status(blk_bs(blk), 0, 4 * MiB, &pnum, &map, &file);
    EXPECT_EQ(ret & BDRV_BLOCK_HAS_DATA, 0);
    blk_unref(blk);

    const Bytes after = fmttest::file_bytes(f);
    ASSERT_EQ(after.size(), before.size() + MiB);
    EXPECT_EQ(get_le(after, 388, 4), 1u) << "blocks_allocated";
    EXPECT_EQ(get_le(after, 512 + 4 * 200, 4), 0u) << "map entry of block 200";
    for (size_t i = 0; i < before.size(); i++) {
        if (i >= 388 && i < 392) {
            continue;
        }
        if (i >= 512 + 4 * 200 && i < 512 + 4 * 201) {
            continue;
        }
        ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the metadata changed";
    }
    Bytes expect_block(MiB, 0);
    std::copy(a.begin(), a.end(), expect_block.begin() + 4096);
    EXPECT_TRUE(std::equal(expect_block.begin(), expect_block.end(),
                           after.begin() + (int64_t)data_off));

    /* Writes across blocks, allocated and not, read back after a reopen. */
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    const Bytes b = pattern(3 * MiB + 777, 2);
    fmttest::must_write(blk, 199 * MiB - 333, b);
    blk_unref(blk);
    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(fmttest::must_read(blk, 199 * MiB - 333, b.size()), b);
    BdrvCheckResult res = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_EQ(res.corruptions, 0);
    blk_unref(blk);

    /* A discarded entry reads as zeros and is allocated anew by a write. */
    Bytes img = fmttest::file_bytes(f);
    put_le(img, 512 + 4 * 200, 4, 0xFFFFFFFE);
    fmttest::put_file(f, img);
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(fmttest::must_read(blk, 200 * MiB, 8192), Bytes(8192, 0));
    fmttest::must_write(blk, 200 * MiB + 4096, a);
    blk_unref(blk);
    img = fmttest::file_bytes(f);
    EXPECT_EQ(get_le(img, 512 + 4 * 200, 4), get_le(img, 388, 4) - 1) << "the newest block";
}

/* Map faults are corruptions, never repaired; a leak repair leaves a
 * corrupt map alone. */
TEST_F(Vdi, CheckReportsMapFaults)
{
    const std::string f = path("check");
    ASSERT_EQ(create(f, "size=8M"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    fmttest::must_write(blk, 0, pattern(4096, 1));
    fmttest::must_write(blk, 3 * MiB, pattern(4096, 2));
    BdrvCheckResult res = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_EQ(res.corruptions, 0);
    blk_unref(blk);

    /* Block 5 shares data block 0 with block 0, block 6 points past the
     * map, and the header claims two more blocks than are in use. */
    Bytes img = fmttest::file_bytes(f);
    put_le(img, 512 + 4 * 5, 4, 0);
    put_le(img, 512 + 4 * 6, 4, 9);
    put_le(img, 388, 4, 4);
    fmttest::put_file(f, img);
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    res = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, BDRV_FIX_LEAKS), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.corruptions, 2);
    EXPECT_EQ(res.leaks, 2);
    EXPECT_EQ(res.leaks_fixed, 0);
    EXPECT_EQ(err, "ERROR: block index 0 also used by 0\n"
                   "ERROR: block index 6 too large, is 9\n"
                   "Leaked 2 data block(s)\n");
    blk_unref(blk);
    EXPECT_EQ(fmttest::file_bytes(f), img);

    /* A count below the blocks in use, or one past the map: a new block
     * would take an index in use, or land past the data area. */
    for (const uint32_t count : {1u, 9u}) {
        SCOPED_TRACE(count);
        Bytes low = fmttest::file_bytes(f);
        put_le(low, 512 + 4 * 5, 4, 0xFFFFFFFF);
        put_le(low, 512 + 4 * 6, 4, 0xFFFFFFFF);
        put_le(low, 388, 4, count);
        fmttest::put_file(path("count"), low);
        blk = open(path("count"), 0);
        ASSERT_NE(blk, nullptr);
        res = {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ERROR: allocated blocks mismatch, is 2, should be " + std::to_string(count) +
                      "\n");
        EXPECT_EQ(res.corruptions, 1);
        EXPECT_EQ(res.leaks, 0);
        blk_unref(blk);
    }
    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    /* Reads of the entry past the map fail instead of reading elsewhere. */
    Bytes buf(512);
    EXPECT_EQ(blk_pread(blk, 6 * MiB, buf.data(), 512), -EIO);
    blk_unref(blk);

    /* Nor does a run of consecutive entries carry a write past the data
     * area: block 1 maps to the last data block, block 2 one past it. */
    put_le(img, 512 + 4 * 1, 4, 7);
    put_le(img, 512 + 4 * 2, 4, 8);
    fmttest::put_file(f, img);
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    const Bytes two = pattern(2 * MiB, 6);
    EXPECT_EQ(blk_pwrite(blk, MiB, two.data(), (int)two.size(), (BdrvRequestFlags)0), -EIO);
    blk_unref(blk);
    EXPECT_LE(fmttest::file_bytes(f).size(), (size_t)(1024 + 8 * MiB));
}

/*
 * A writer killed between the header and the map write of an allocation
 * keeps a block that no entry uses: the check counts it as a leak, not a
 * corruption. Unrepaired, every guest block stays writable (the last free
 * one takes the leaked index); a leak repair gives the block back, moving
 * a block in use down when the leaked one lies below it.
 */
TEST_F(Vdi, KeptBlockIsALeak)
{
    struct Case {
        const char *name;
        uint32_t map1;  /* the data block of guest block 1 */
        bool repair;
        uint32_t count; /* blocks_allocated after the repair */
    } cases[] = {
        {"last index kept, used", 1, false, 4},
        {"last index kept, repaired", 1, true, 2},
        {"middle index kept, repaired", 2, true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = path("kept");
        unlink(f.c_str());
        ASSERT_EQ(create(f, "size=4M"), "");
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        const Bytes a = pattern(5000, 1), b = pattern(MiB, 2);
        fmttest::must_write(blk, 100, a);
        fmttest::must_write(blk, MiB, b);
        blk_unref(blk);
        /* Three blocks counted and in the file, two in the map. */
        Bytes img = fmttest::file_bytes(f);
        const size_t data_off = get_le(img, 344, 4);
        ASSERT_EQ(img.size(), data_off + 2 * MiB);
        img.resize(data_off + 3 * MiB);
        const Bytes junk = pattern(MiB, 7);
        std::copy(junk.begin(), junk.end(), img.begin() + (int64_t)data_off + 2 * MiB);
        if (c.map1 == 2) {
            std::copy(img.begin() + (int64_t)data_off + MiB,
                      img.begin() + (int64_t)data_off + 2 * MiB,
                      img.begin() + (int64_t)data_off + 2 * MiB);
            std::copy(junk.begin(), junk.end(), img.begin() + (int64_t)data_off + MiB);
        }
        put_le(img, 512 + 4, 4, c.map1);
        put_le(img, 388, 4, 3);
        fmttest::put_file(f, img);

        blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        BdrvCheckResult res = {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, c.repair ? BDRV_FIX_LEAKS : (BdrvCheckMode)0),
                  0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.repair ? "Repairing 1 leaked data block(s)\n" : "Leaked 1 data block(s)\n");
        EXPECT_EQ(res.corruptions, 0);
        EXPECT_EQ(res.leaks, 1);
        EXPECT_EQ(res.leaks_fixed, c.repair ? 1 : 0);
        if (c.repair) {
            EXPECT_EQ(get_le(fmttest::file_bytes(f), 388, 4), c.count);
        }
        const Bytes x = pattern(512, 3), y = pattern(700, 4);
        fmttest::must_write(blk, 2 * MiB + 512, x);
        fmttest::must_write(blk, 4 * MiB - 700, y); /* the last free block */
        blk_unref(blk);

        blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        Bytes expect(4 * MiB, 0);
        std::copy(a.begin(), a.end(), expect.begin() + 100);
        std::copy(b.begin(), b.end(), expect.begin() + MiB);
        std::copy(x.begin(), x.end(), expect.begin() + 2 * MiB + 512);
        std::copy(y.begin(), y.end(), expect.end() - 700);
        EXPECT_TRUE(fmttest::must_read(blk, 0, expect.size()) == expect);
        res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions + res.leaks, 0);
        blk_unref(blk);
        EXPECT_EQ(get_le(fmttest::file_bytes(f), 388, 4), 4u);
    }
}

/* Requests in flight together that allocate the same block, or others,
 * give one data block per guest block and keep every write. */
TEST_F(Vdi, ConcurrentAllocatingWrites)
{
    const std::string f = path("conc");
    ASSERT_EQ(create(f, "size=8M"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    const std::vector<std::pair<int64_t, Bytes>> w = {
        {2 * MiB + 100, pattern(5000, 1)},  {2 * MiB + 9000, pattern(4096, 2)},
        {5 * MiB - 700, pattern(1400, 3)},  {2 * MiB + 500000, pattern(512, 4)},
        {6 * MiB, pattern(MiB, 5)},
    };
    fmttest::write_concurrently(blk, w);
    blk_unref(blk);

    const Bytes img = fmttest::file_bytes(f);
    EXPECT_EQ(get_le(img, 388, 4), 4u) << "blocks 2, 4, 5 and 6";
    EXPECT_EQ(img.size(), 1024 + 4 * MiB);
    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    for (const auto &[off, data] : w) {
        EXPECT_EQ(fmttest::must_read(blk, off, data.size()), data) << off;
    }
    BdrvCheckResult res = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_EQ(res.corruptions, 0);
    blk_unref(blk);
}

/*
 * Failed allocations leave a map that the file agrees with: a block whose
 * write failed is not kept, and blocks that a failing request did write are
 * recorded, so that the write that follows (an allocation again, or a write
 * in place) survives a reopen.
 */
TEST_F(Vdi, FailedAllocationLeavesAConsistentMap)
{
    struct Case {
        const char *fail_at; /* which write of the first request fails */
        int64_t first_off;
        size_t first_len;
        int64_t again_off; /* the write that follows */
        size_t again_len;
    } cases[] = {
        /* The only block: the retry allocates it. */
        {"1", MiB + 512, 8192, MiB + 512, 8192},
        /* The second of two blocks: the retry writes in place into the
         * first, which only the failed request allocated. */
        {"2", MiB - 4096, 8192, MiB - 2048, 1024},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail_at);
        const std::string f = path("fail" + std::to_string(n++));
        ASSERT_EQ(create(f, "size=4M"), "");
        g_setenv("FAIL_AT_WRITE", c.fail_at, true);
        BlockBackend *blk = fmttest::open_over_killer(f, "vdi");
        ASSERT_NE(blk, nullptr);
        const Bytes a = pattern(c.first_len, 5);
        EXPECT_EQ(blk_pwrite(blk, c.first_off, a.data(), (int)a.size(), (BdrvRequestFlags)0),
                  -EIO);
        const Bytes b = pattern(c.again_len, 6);
        fmttest::must_write(blk, c.again_off, b);
        EXPECT_EQ(blk_flush(blk), 0);
        blk_unref(blk);
        g_unsetenv("FAIL_AT_WRITE");

        blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(fmttest::must_read(blk, c.again_off, b.size()), b);
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, 0);
        blk_unref(blk);
    }
}

/* Allocating and in-place writes, several blocks in one request among
 * them; none overlaps another. */
const std::vector<fmttest::Write> kWorkload = {
    {3 * MiB + 4096, 512, 1},       /* allocates block 3 */
    {MiB - 1000, 70000, 2},         /* blocks 0 and 1 in one request */
    {3 * MiB + 8192, 4096, 3},      /* in place */
    {5 * MiB - 100, MiB + 5000, 4}, /* blocks 4, 5 and 6 */
    {7 * MiB + 10, 100, 5},
};
const std::vector<fmttest::Write> kFresh = {{2 * MiB + 3, 5000, 9}};

/* Killed before each write of the workload in turn, the writer leaves an
 * image that opens, holds every flushed write, and takes new blocks
 * without disturbing them. */
TEST_F(Vdi, KilledWriterLosesNoFlushedWrite)
{
    const std::string f = path("killed");
    const long n = fmttest::sweep_killed_writer(
        "Vdi.KilledWriterChild", f, path("log"), 64, kWorkload, kFresh,
        [&] { return create(f, "size=8M"); },
        [&] {
            /* A block kept by the kill is a leak, and the repair takes it. */
            BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
            if (blk) {
                BdrvCheckResult res = {};
                testing::internal::CaptureStderr();
                EXPECT_EQ(bdrv_check(blk_bs(blk), &res, BDRV_FIX_LEAKS), 0);
                const std::string out = testing::internal::GetCapturedStderr();
                EXPECT_EQ(res.corruptions, 0) << out;
                EXPECT_EQ(res.leaks, res.leaks_fixed) << out;
            }
            return blk;
        });
    EXPECT_GT(n, 10) << "the workload makes more writes than that";
}

TEST_F(Vdi, KilledWriterChild)
{
    if (!g_getenv("KILLED_WRITER_IMAGE")) {
        GTEST_SKIP() << "only run as the writer of KilledWriterLosesNoFlushedWrite";
    }
    fmttest::run_killed_writer("vdi", kWorkload);
}

/* 7-Zip extracts the guest disk of what we write, byte for byte, and lists
 * the same size. */
TEST_F(Vdi, SevenZipReadsOurImages)
{
    if (!fmttest::have_7zz()) {
        GTEST_SKIP() << "7zz not installed";
    }
    struct Case {
        const char *opts;
        int64_t size;
    } cases[] = {
        {"size=5M", 5 * MiB},
        {"size=3146000", 3146240},       /* not a multiple of the block size */
        {"size=2M,static=on", 2 * MiB},
        {"size=600000,static=on", 600064},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string f = path("z" + std::to_string(n++) + ".vdi");
        ASSERT_EQ(create(f, c.opts), "");
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        ASSERT_EQ(blk_getlength(blk), c.size);
        Bytes guest((size_t)c.size, 0);
        const struct {
            int64_t off;
            size_t len;
        } writes[] = {{12345, 70000}, {c.size - 700, 700}, {c.size / 2 + 1, 3000}};
        for (const auto &w : writes) {
            const Bytes p = pattern(w.len, n + (int)w.off);
            std::copy(p.begin(), p.end(), guest.begin() + w.off);
            fmttest::must_write(blk, w.off, p);
        }
        blk_unref(blk);

        EXPECT_EQ(fmttest::listed_size_7zz(f), c.size);
        const Bytes out = fmttest::extract_7zz(f, path("x" + std::to_string(n)));
        EXPECT_EQ(out.size(), guest.size());
        EXPECT_TRUE(out == guest) << "extracted data differ";
    }
}

} // namespace
