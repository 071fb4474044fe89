/*
 * The "vhdx" driver on real files: probing and checksums, the choice of the
 * current header, refused region and metadata tables, creation (option
 * text and records), allocation and the BAT journal, a pending log (refused
 * read-only, replayed read-write), a writer killed at every write of a
 * workload, and 7-Zip as an independent reader of what we write.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../block/vhdx.h"
#include "common/format_test_util.h"
#include "yapi/yapi-types-block-core.h"
#include "yvor/crc32c.h"

namespace {

using fmttest::Bytes;
using fmttest::get_le;
using fmttest::pattern;
using fmttest::put_le;

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1 << 20;
constexpr int64_t GiB = 1ll << 30;
constexpr size_t H1 = 64 * KiB, H2 = 128 * KiB, RT = 192 * KiB;

/* Recomputes the CRC-32C of b[off, off+size) stored at off+crc_off. */
void fix_crc(Bytes &b, size_t off, size_t size, size_t crc_off = 4)
{
    put_le(b, off + crc_off, 4, 0);
    put_le(b, off + crc_off, 4, crc32c(0xffffffff, b.data() + off, (unsigned)size));
}

/* Where the region table puts the BAT and the metadata (entries in
 * creation order: BAT, then metadata). */
uint64_t bat_offset(const Bytes &b)
{
    return get_le(b, RT + 16 + 16, 8);
}
uint64_t metadata_offset(const Bytes &b)
{
    return get_le(b, RT + 48 + 16, 8);
}

class Vhdx : public testing::Test {
protected:
    char *dir = nullptr;
    const BlockDriver *drv = nullptr;

    void SetUp() override
    {
        testimg::init_block_layer();
        drv = bdrv_find_format("vhdx");
        ASSERT_NE(drv, nullptr);
        dir = testimg::make_temp_dir("vhdx-XXXXXX");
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
        return testimg::open_backend(file, "vhdx", flags, msg);
    }
    /* The open's error text ("" when it opened). A bare error number
     * from the driver reaches it as its strerror text. */
    std::string open_error(const std::string &file, int flags)
    {
        std::string msg;
        BlockBackend *blk = open(file, flags, &msg);
        if (blk) {
            blk_unref(blk);
            return "";
        }
        return msg;
    }
    int cluster_size(const std::string &file)
    {
        BlockBackend *blk = open(file, 0);
        EXPECT_NE(blk, nullptr);
        if (!blk) {
            return -1;
        }
        BlockDriverInfo bdi = {};
        EXPECT_EQ(bdrv_get_info(blk_bs(blk), &bdi), 0);
        blk_unref(blk);
        return bdi.cluster_size;
    }
};

TEST_F(Vhdx, ProbeAndChecksum)
{
    const uint8_t id[] = "vhdxfile";
    EXPECT_EQ(drv->bdrv_probe(id, 8, "any.name"), 100);
    EXPECT_EQ(drv->bdrv_probe(id, 7, "x.vhdx"), 0);
    const uint8_t other[] = "vhdxfilf";
    EXPECT_EQ(drv->bdrv_probe(other, 8, "x.vhdx"), 0);
    /* The standard check value of CRC-32C. */
    EXPECT_EQ(crc32c(0xffffffff, (const uint8_t *)"123456789", 9), 0xE3069283u);
}

bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(),
                                                  suffix) == 0;
}

/* Which header is current, and what the next updates write. */
TEST_F(Vhdx, CurrentHeaderChoice)
{
    const std::string good = path("good");
    ASSERT_EQ(create(good, "size=4M,block_size=1M"), "");
    const Bytes base = fmttest::file_bytes(good);

    struct Case {
        uint64_t seq1, seq2;
        bool break1;       /* header 1 gets a wrong checksum */
        bool differ;       /* the headers differ in a GUID */
        bool opens;
        uint64_t after1, after2; /* sequence numbers after one write */
    } cases[] = {
        {5, 6, false, false, true, 7, 8},   /* 2 current: 1 written first */
        {6, 5, false, false, true, 8, 7},
        {9, 9, false, false, true, 11, 10}, /* identical: 1 current */
        {9, 9, false, true, false, 0, 0},
        {9, 3, true, false, true, 4, 5},    /* broken 1 is absent */
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        Bytes img = base;
        put_le(img, H1 + 8, 8, c.seq1);
        put_le(img, H2 + 8, 8, c.seq2);
        /* Same GUIDs in both, unless asked to differ. */
        std::copy(img.begin() + H1 + 16, img.begin() + H1 + 48, img.begin() + H2 + 16);
        if (c.differ) {
            img[H2 + 40] ^= 1;
        }
        fix_crc(img, H1, 4096);
        fix_crc(img, H2, 4096);
        if (c.break1) {
            img[H1 + 4] ^= 1;
        }
        const std::string f = path("h" + std::to_string(n++));
        fmttest::put_file(f, img);
        if (!c.opens) {
            EXPECT_EQ(open_error(f, 0), "No valid VHDX header found");
            continue;
        }
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(fmttest::file_bytes(f), img) << "open rewrites nothing";
        fmttest::must_write(blk, 0, pattern(512, 1)); /* first write: both headers */
        blk_unref(blk);
        /* The allocation's journal updates both headers twice more. */
        const Bytes out = fmttest::file_bytes(f);
        EXPECT_EQ(get_le(out, H1 + 8, 8), c.after1 + 4);
        EXPECT_EQ(get_le(out, H2 + 8, 8), c.after2 + 4);
        EXPECT_EQ(get_le(out, H1 + 48, 8), 0u) << "log GUID cleared";
    }
}

/* Region table, metadata and BAT checks at open. */
TEST_F(Vhdx, OpenRefusesBadTables)
{
    const std::string good = path("good");
    ASSERT_EQ(create(good, "size=64M,block_size=1M"), "");
    const Bytes base = fmttest::file_bytes(good);
    const size_t md = metadata_offset(base);
    const std::string einval = strerror(EINVAL), enotsup = strerror(ENOTSUP);

    /* An extra region-table entry (third slot). */
    auto add_region = [&](Bytes &b, uint32_t data_bits) {
        put_le(b, RT + 8, 4, 3);
        const size_t e = RT + 16 + 64;
        put_le(b, e, 8, 0x1122334455667788ull); /* an unknown GUID */
        put_le(b, e + 16, 8, 200 * MiB);
        put_le(b, e + 24, 4, MiB);
        put_le(b, e + 28, 4, data_bits);
        fix_crc(b, RT, 64 * KiB);
    };
    /* A sixth metadata entry. */
    auto add_item = [&](Bytes &b, uint64_t guid_lo, uint64_t guid_hi, uint32_t data_bits) {
        put_le(b, md + 10, 2, 6);
        const size_t e = md + 32 + 5 * 32;
        put_le(b, e, 8, guid_lo);
        put_le(b, e + 8, 8, guid_hi);
        put_le(b, e + 16, 4, 64 * KiB + 40);
        put_le(b, e + 20, 4, 8);
        put_le(b, e + 24, 4, data_bits);
    };
    struct Case {
        const char *what;
        std::function<void(Bytes &)> edit;
        std::string error; /* "" opens */
    } cases[] = {
        {"unknown region, required", [&](Bytes &b) { add_region(b, 1); }, enotsup},
        {"unknown region, optional", [&](Bytes &b) { add_region(b, 0); }, ""},
        {"region table checksum", [&](Bytes &b) { b[RT + 100] ^= 1; }, einval},
        {"overlapping regions",
         [&](Bytes &b) {
             put_le(b, RT + 48 + 16, 8, bat_offset(b)); /* metadata over the BAT */
             fix_crc(b, RT, 64 * KiB);
         },
         einval},
        {"parent locator item",
         [&](Bytes &b) { add_item(b, 0x454db30ba8d35f2dull, 0x0cab3448d8d3f7abull, 4); },
         enotsup},
        {"unknown item, required", [&](Bytes &b) { add_item(b, 1, 2, 4); }, enotsup},
        {"unknown item, optional", [&](Bytes &b) { add_item(b, 1, 2, 0); }, ""},
        {"has-parent bit", [&](Bytes &b) { put_le(b, md + 64 * KiB + 4, 4, 2); }, einval},
        {"block size 3 MiB", [&](Bytes &b) { put_le(b, md + 64 * KiB, 4, 3 * MiB); }, einval},
        {"block size 512 MiB", [&](Bytes &b) { put_le(b, md + 64 * KiB, 4, 512 * MiB); },
         einval},
        {"logical sector 1024", [&](Bytes &b) { put_le(b, md + 64 * KiB + 32, 4, 1024); },
         einval},
        {"BAT region too short", [&](Bytes &b) { put_le(b, md + 64 * KiB + 8, 8, 200 * GiB); },
         einval},
        /* A size whose entry count would wrap 32 bits. */
        {"huge virtual size",
         [&](Bytes &b) { put_le(b, md + 64 * KiB + 8, 8, 0xFFFFFFFFFFFFF000ull); }, einval},
        {"BAT entry over the metadata",
         [&](Bytes &b) { put_le(b, bat_offset(b), 8, (uint64_t)md | 6); }, einval},
        {"no signature", [&](Bytes &b) { b[0] = 'x'; }, einval},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes img = base;
        c.edit(img);
        /* std::string first: GCC 12 -O3 warns falsely (-Wrestrict) on "x" + string. */
        const std::string f = path(std::string("t") + std::to_string(n++));
        fmttest::put_file(f, img);
        const std::string err = open_error(f, 0);
        if (c.error.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_TRUE(ends_with(err, c.error)) << err << " / " << c.error;
        }
    }
}

/* Reads by BAT state: zero states read zeros, 4 and 7 fail. */
TEST_F(Vhdx, ReadsByBlockState)
{
    const std::string f = path("states");
    ASSERT_EQ(create(f, "size=8M,block_size=1M"), "");
    Bytes img = fmttest::file_bytes(f);
    const size_t bat = bat_offset(img);
    for (int b = 0; b < 8; b++) {
        put_le(img, bat + 8 * b, 8, (uint64_t)b); /* block b in state b, no offset */
    }
    fmttest::put_file(f, img);
    BlockBackend *blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    Bytes buf(4096);
    for (int b = 0; b < 8; b++) {
        SCOPED_TRACE(b);
        const int ret = blk_pread(blk, b * MiB + 512, buf.data(), 4096);
        if (b == 4 || b == 7) {
            EXPECT_EQ(ret, -EIO);
        } else if (b != 6) {
            EXPECT_EQ(ret, 4096);
            EXPECT_EQ(buf, Bytes(4096, 0));
        }
    }
    blk_unref(blk);
}

TEST_F(Vhdx, CreationSizesFromOptionText)
{
    struct Case {
        const char *opts;
        int block_size;
        uint64_t log_length;
    } cases[] = {
        {"size=1G", 8 * MiB, MiB},
        {"size=1073742336", 16 * MiB, MiB}, /* 1 GiB + 512 */
        {"size=100G", 16 * MiB, MiB},
        {"size=107374182912", 32 * MiB, MiB}, /* 100 GiB + 512 */
        {"size=64M,block_size=300M", 256 * MiB, MiB},
        {"size=64M,block_size=0", 8 * MiB, MiB},
        {"size=64M,log_size=1572864", 8 * MiB, 2 * MiB}, /* 1.5 MiB */
        {"size=64M,block_size=1M", MiB, MiB},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        /* std::string first: GCC 12 -O3 warns falsely (-Wrestrict) on "x" + string. */
        const std::string f = path(std::string("c") + std::to_string(n++));
        ASSERT_EQ(create(f, c.opts), "");
        EXPECT_EQ(cluster_size(f), c.block_size);
        const Bytes b = fmttest::file_bytes(f);
        EXPECT_EQ(get_le(b, H1 + 68, 4), c.log_length);
        EXPECT_EQ(get_le(b, H2 + 8, 8), get_le(b, H1 + 8, 8) + 1);
    }
    EXPECT_EQ(create(path("bad"), "size=64M,subformat=other"), "Invalid parameter 'other'");
}

TEST_F(Vhdx, CreationFromRecord)
{
    struct Case {
        uint64_t size;
        int64_t log_size;   /* -1: absent */
        int64_t block_size; /* -1: absent */
        const char *error;  /* null: created */
    } cases[] = {
        {(1ull << 46) + 512, -1, -1, "Image size too large; max of 64TB"},
        {MiB, 3 * MiB / 2, -1, "Log size must be a multiple of 1 MB"},
        {MiB, 512 * KiB, -1, "Log size must be a multiple of 1 MB"},
        {MiB, 4 * GiB, -1, "Log size must be smaller than 4 GB"},
        {MiB, -1, 512 * KiB, "Block size must be a multiple of 1 MB"},
        {MiB, -1, 3 * MiB, "Block size must be a power of two"},
        {MiB, -1, 512 * MiB, "Block size must not exceed 268435456"},
        {3 * MiB, 2 * MiB, 2 * MiB, nullptr},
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
        rec.driver = BLOCKDEV_DRIVER_VHDX;
        rec.u.vhdx.file = &ref;
        rec.u.vhdx.size = c.size;
        rec.u.vhdx.has_log_size = c.log_size >= 0;
        rec.u.vhdx.log_size = (uint64_t)c.log_size;
        rec.u.vhdx.has_block_size = c.block_size >= 0;
        rec.u.vhdx.block_size = (uint64_t)c.block_size;
        const std::string msg = fmttest::create_from_record(&rec);
        bdrv_unref(file);
        if (c.error) {
            EXPECT_EQ(msg, c.error);
            continue;
        }
        EXPECT_EQ(msg, "");
        EXPECT_EQ(cluster_size(f), 2 * MiB);
    }
}

/* The BAT of a new image, by subformat and block_state_zero. */
TEST_F(Vhdx, CreatedBat)
{
    struct Case {
        const char *opts;
        int state;    /* of every data-block entry */
        bool offsets; /* entries point into the data area, in order */
    } cases[] = {
        {"size=5M,block_size=1M", 2, false},
        {"size=5M,block_size=1M,block_state_zero=off", 0, false},
        {"size=5M,block_size=1M,subformat=fixed", 2, true},
        {"size=5M,block_size=1M,subformat=fixed,block_state_zero=off", 6, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string f = path("b" + std::to_string(n++));
        ASSERT_EQ(create(f, c.opts), "");
        const Bytes b = fmttest::file_bytes(f);
        const uint64_t bat = bat_offset(b);
        const uint64_t data = bat + MiB + 5 * MiB;
        for (int i = 0; i < 5; i++) {
            const uint64_t e = get_le(b, bat + 8 * i, 8);
            EXPECT_EQ((int)(e & 7), c.state) << i;
            EXPECT_EQ(e & ~7ull, c.offsets ? data + i * MiB : 0) << i;
        }
        if (c.offsets) {
            EXPECT_EQ(b.size(), data + 5 * MiB);
        }
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(fmttest::must_read(blk, 0, 5 * MiB), Bytes(5 * MiB, 0));
        fmttest::must_write(blk, 3 * MiB + 100, pattern(5000, 3));
        EXPECT_EQ(fmttest::must_read(blk, 3 * MiB + 100, 5000), pattern(5000, 3));
        blk_unref(blk);
        if (c.offsets) {
            EXPECT_EQ(fmttest::file_bytes(f).size(), b.size()) << "a fixed image never grows";
        }
    }
}

/* A fixed image with zero-state blocks (the default) writes each block's
 * first data into its preallocated space: written whole, the file keeps
 * its length, and 7-Zip reads the data back, as it reads the zero blocks
 * of the image half written. A size that is not a whole number of blocks
 * still gets whole blocks of space (7-Zip takes sizes of whole 4 KiB). */
TEST_F(Vhdx, FixedImageNeverGrows)
{
    const bool sevenzip = fmttest::have_7zz();
    for (const int64_t size : {64 * MiB, 9 * MiB + 4096}) {
        SCOPED_TRACE(size);
        const std::string f = path("fixed" + std::to_string(size) + ".vhdx");
        ASSERT_EQ(create(f, "size=" + std::to_string(size) + ",subformat=fixed"), "");
        const Bytes created = fmttest::file_bytes(f);
        const uint64_t bat = bat_offset(created);
        const uint64_t data = bat + MiB + 5 * MiB;
        const int blocks = (int)DIV_ROUND_UP(size, 8 * MiB);
        ASSERT_EQ(created.size(), data + blocks * 8 * MiB);

        Bytes guest((size_t)size, 0);
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        /* A small write into the middle of block 1: the rest stays zero. */
        const Bytes first = pattern(4096, 1);
        std::copy(first.begin(), first.end(), guest.begin() + 8 * MiB + 24690);
        fmttest::must_write(blk, 8 * MiB + 24690, first);
        EXPECT_TRUE(fmttest::must_read(blk, 0, guest.size()) == guest);
        blk_unref(blk);
        EXPECT_EQ(fmttest::file_bytes(f).size(), created.size());
        if (sevenzip) {
            EXPECT_TRUE(fmttest::extract_7zz(f, path("x1-" + std::to_string(size))) == guest)
                << "zero blocks read as zeros";
        }

        /* Every byte, in pieces that straddle the 8 MiB blocks. */
        blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        const size_t piece = 3 * MiB + 512;
        for (size_t off = 0, n = 0; off < guest.size(); off += piece, n++) {
            const Bytes p = pattern(MIN(piece, guest.size() - off), 10 + (int)n);
            std::copy(p.begin(), p.end(), guest.begin() + (int64_t)off);
            fmttest::must_write(blk, (int64_t)off, p);
        }
        blk_unref(blk);
        const Bytes img = fmttest::file_bytes(f);
        EXPECT_EQ(img.size(), created.size());
        for (int i = 0; i < blocks; i++) {
            EXPECT_EQ(get_le(img, bat + 8 * i, 8), (data + i * 8 * MiB) | 6) << i;
        }
        EXPECT_TRUE(std::equal(guest.begin(), guest.end(), img.begin() + (int64_t)data));
        blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        EXPECT_TRUE(fmttest::must_read(blk, 0, guest.size()) == guest);
        blk_unref(blk);
        if (sevenzip) {
            EXPECT_TRUE(fmttest::extract_7zz(f, path("x2-" + std::to_string(size))) == guest)
                << "extracted data differ";
        }
    }
}

/* A filter that holds a write of a whole block (1 MiB or more) back until
 * another write has completed below it, or the event loop has turned a
 * thousand times: a request that may overtake it does. */
struct HoldState {
    long completed;
};

int coroutine_fn hold_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                              YVORIOVector *yiov, int flags)
{
    HoldState *s = (HoldState *)bs->opaque;
    const long seen = s->completed;
    for (int i = 0; bytes >= (uint64_t)MiB && s->completed == seen && i < 1000; i++) {
        aio_co_schedule(bdrv_get_aio_context(bs), yvor_coroutine_self());
        yvor_coroutine_yield();
    }
    const int ret = fmttest::passthrough_pwritev(bs, offset, bytes, yiov, flags);
    s->completed++;
    return ret;
}

const BlockDriver bdrv_hold = {
    .format_name = "hold-block-writes",
    .instance_size = sizeof(HoldState),
    .is_filter = true,
    .bdrv_open = fmttest::passthrough_open,
    .bdrv_close = fmttest::passthrough_close,
    .bdrv_co_preadv = fmttest::passthrough_preadv,
    .bdrv_co_pwritev = hold_pwritev,
    .bdrv_getlength = fmttest::passthrough_getlength,
    .has_variable_length = true,
    .bdrv_child_perm = bdrv_filter_default_perms,
    .list = {},
};

/* Requests in flight together into one zero block of a fixed image whose
 * space holds old data: the first one's zeros around its data never
 * overwrite the others' data, however the file orders the writes. */
TEST_F(Vhdx, ConcurrentFirstWritesIntoOneZeroBlock)
{
    const std::string f = path("conc");
    ASSERT_EQ(create(f, "size=4M,block_size=1M,subformat=fixed"), "");
    Bytes img = fmttest::file_bytes(f);
    std::fill(img.end() - 4 * MiB, img.end(), 0xAA);
    fmttest::put_file(f, img);

    if (!bdrv_find_format(bdrv_hold.format_name)) {
        bdrv_register(&bdrv_hold);
    }
    BlockBackend *blk = fmttest::open_over_filter(f, "vhdx", bdrv_hold.format_name);
    ASSERT_NE(blk, nullptr);
    const std::vector<std::pair<int64_t, Bytes>> w = {
        {MiB + 4096, pattern(4096, 1)},      {MiB + 200 * KiB, pattern(8192, 2)},
        {MiB + 700 * KiB, pattern(512, 3)},  {2 * MiB - 4096, pattern(4096, 4)},
        {3 * MiB + 1024, pattern(64 * KiB, 5)},
    };
    fmttest::write_concurrently(blk, w);
    Bytes expect(4 * MiB, 0);
    for (const auto &[off, data] : w) {
        std::copy(data.begin(), data.end(), expect.begin() + off);
    }
    EXPECT_TRUE(fmttest::must_read(blk, 0, expect.size()) == expect);
    blk_unref(blk);
    EXPECT_EQ(fmttest::file_bytes(f).size(), img.size());
}

/* Space a zero block names may hold old data (a tool that zeroed the block
 * may have left it there): the first write fills the rest of the block
 * with zeros. Space that is not the block's own (past the file's end, in
 * the log or the metadata, or another block's) is never used: the
 * write appends a block instead. */
TEST_F(Vhdx, ZeroBlockSpaceIsZeroedOrLeftAlone)
{
    const std::string base = path("base");
    ASSERT_EQ(create(base, "size=6M,block_size=1M,subformat=fixed"), "");
    const Bytes created = fmttest::file_bytes(base);
    const uint64_t bat = bat_offset(created);
    const uint64_t data = bat + MiB + 5 * MiB;

    struct Case {
        const char *what;
        uint64_t space; /* what block 2's entry names; 0: its own space */
        bool used;
    } cases[] = {
        {"own space, old data", 0, true},
        {"past the end", data + 6 * MiB, false},
        {"log", MiB, false},
        {"metadata", metadata_offset(created), false},
        {"block 4's space", data + 4 * MiB, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes img = created;
        /* Old data everywhere in the data area; block 4 holds data for real. */
        std::fill(img.begin() + (int64_t)data, img.end(), 0xAA);
        put_le(img, bat + 8 * 4, 8, (data + 4 * MiB) | 6);
        if (!c.used) {
            put_le(img, bat + 8 * 2, 8, c.space | 2);
        }
        const std::string f = path("c" + std::to_string(n++));
        fmttest::put_file(f, img);

        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(fmttest::must_read(blk, 2 * MiB, MiB), Bytes(MiB, 0));
        const Bytes p = pattern(1000, 5);
        fmttest::must_write(blk, 2 * MiB + 3000, p);
        blk_unref(blk);

        Bytes expect(MiB, 0);
        std::copy(p.begin(), p.end(), expect.begin() + 3000);
        blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(fmttest::must_read(blk, 2 * MiB, MiB), expect);
        EXPECT_EQ(fmttest::must_read(blk, 4 * MiB, MiB), Bytes(MiB, 0xAA)) << "block 4 kept";
        EXPECT_EQ(fmttest::must_read(blk, 3 * MiB, MiB), Bytes(MiB, 0));
        blk_unref(blk);
        const Bytes after = fmttest::file_bytes(f);
        const uint64_t e = get_le(after, bat + 16, 8);
        EXPECT_EQ(e & 7, 6u);
        if (c.used) {
            EXPECT_EQ(after.size(), img.size());
            EXPECT_EQ(e & ~7ull, data + 2 * MiB);
        } else {
            EXPECT_EQ(after.size(), img.size() + MiB);
            EXPECT_EQ(e & ~7ull, img.size());
            EXPECT_TRUE(std::equal(img.begin() + (int64_t)metadata_offset(img),
                                   img.begin() + (int64_t)metadata_offset(img) + MiB,
                                   after.begin() + (int64_t)metadata_offset(img)))
                << "metadata untouched";
        }
    }
}

/* The interleaving of sector-bitmap entries: 32 MiB blocks, 512-byte
 * sectors give a chunk ratio of 128, so block 128 uses BAT index 129. */
TEST_F(Vhdx, BitmapEntriesInterleave)
{
    const std::string f = path("big");
    ASSERT_EQ(create(f, "size=" + std::to_string(130 * 32 * MiB) + ",block_size=32M"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    fmttest::must_write(blk, 128 * 32 * MiB, pattern(4096, 5));
    fmttest::must_write(blk, 127 * 32 * MiB, pattern(4096, 6));
    blk_unref(blk);
    const Bytes b = fmttest::file_bytes(f);
    const uint64_t bat = bat_offset(b);
    EXPECT_EQ(get_le(b, bat + 8 * 127, 8) & 7, 6u);
    EXPECT_EQ(get_le(b, bat + 8 * 128, 8), 0u) << "bitmap entry untouched";
    EXPECT_EQ(get_le(b, bat + 8 * 129, 8) & 7, 6u);
    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(fmttest::must_read(blk, 128 * 32 * MiB, 4096), pattern(4096, 5));
    EXPECT_EQ(fmttest::must_read(blk, 127 * 32 * MiB, 4096), pattern(4096, 6));
    blk_unref(blk);
}

/* A first write into a zero-state block appends one block at a 1 MiB
 * boundary and journals one BAT entry; a second writes in place. */
TEST_F(Vhdx, AllocationAndJournal)
{
    const std::string f = path("alloc");
    ASSERT_EQ(create(f, "size=8M,block_size=1M"), "");
    const size_t len0 = fmttest::file_bytes(f).size();
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    fmttest::must_write(blk, 2 * MiB + 4096, pattern(8192, 1));
    Bytes b = fmttest::file_bytes(f);
    EXPECT_EQ(b.size(), ROUND_UP(len0, (size_t)MiB) + MiB);
    const uint64_t bat = bat_offset(b);
    EXPECT_EQ(get_le(b, bat + 16, 8), ROUND_UP(len0, (size_t)MiB) | 6);
    /* The log holds the one entry: one descriptor for the BAT sector. */
    const size_t log = get_le(b, H1 + 72, 8);
    EXPECT_EQ(get_le(b, log, 4), 0x65676f6cu);
    EXPECT_EQ(get_le(b, log + 8, 4), 8192u);
    EXPECT_EQ(get_le(b, log + 24, 4), 1u);
    EXPECT_EQ(get_le(b, log + 64 + 16, 8), bat);
    EXPECT_EQ(get_le(b, H1 + 48, 8) | get_le(b, H2 + 48, 8), 0u) << "log emptied";

    fmttest::must_write(blk, 2 * MiB + 100000, pattern(1000, 2));
    const Bytes b2 = fmttest::file_bytes(f);
    EXPECT_EQ(b2.size(), b.size());
    EXPECT_TRUE(std::equal(b.begin() + bat, b.begin() + bat + MiB, b2.begin() + bat));
    EXPECT_TRUE(std::equal(b.begin() + log, b.begin() + log + MiB, b2.begin() + log))
        << "no new journal entry";
    blk_unref(blk);

    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    Bytes expect(MiB, 0);
    const Bytes p1 = pattern(8192, 1), p2 = pattern(1000, 2);
    std::copy(p1.begin(), p1.end(), expect.begin() + 4096);
    std::copy(p2.begin(), p2.end(), expect.begin() + 100000);
    EXPECT_EQ(fmttest::must_read(blk, 2 * MiB, MiB), expect);
    blk_unref(blk);
}

/* A block that the BAT places at the file's end may reach past it, and so
 * may the log: a block allocated later goes past all of them, never into
 * space that something else already names. */
TEST_F(Vhdx, AllocationNeverOverlapsNamedSpace)
{
    for (const bool log_past_end : {false, true}) {
        SCOPED_TRACE(log_past_end ? "log past the end" : "block past the end");
        const std::string f = path(log_past_end ? "log" : "block");
        ASSERT_EQ(create(f, "size=8M,block_size=2M"), "");
        Bytes b = fmttest::file_bytes(f);
        const uint64_t end = b.size();
        ASSERT_EQ(end % MiB, 0u);
        if (log_past_end) {
            for (const size_t h : {H1, H2}) {
                put_le(b, h + 72, 8, end);
                fix_crc(b, h, 4 * KiB);
            }
        } else {
            /* Block 0 starts a MiB before the end: its second MiB lies
             * past it. */
            put_le(b, bat_offset(b), 8, (end - MiB) | 6);
        }
        fmttest::put_file(f, b);

        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        const Bytes one = pattern(2 * MiB, 1), tail = pattern(MiB, 2);
        fmttest::must_write(blk, 2 * MiB, one); /* allocates block 1 */
        fmttest::must_write(blk, MiB, tail);    /* block 0's second MiB */
        EXPECT_TRUE(fmttest::must_read(blk, 2 * MiB, 2 * MiB) == one) << "block 1 kept its data";
        EXPECT_TRUE(fmttest::must_read(blk, MiB, MiB) == tail);
        blk_unref(blk);

        blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        EXPECT_TRUE(fmttest::must_read(blk, 2 * MiB, 2 * MiB) == one) << "after reopening";
        blk_unref(blk);
    }
}

/* A BAT update whose replay fails leaves a pending log: a read-only open
 * is refused, a read-write open replays it and the check counts it. */
TEST_F(Vhdx, PendingLogIsReplayed)
{
    const std::string f = path("pending");
    ASSERT_EQ(create(f, "size=8M,block_size=1M"), "");
    /* Writes of the first allocating write: headers 1, 2; data; headers
     * 3, 4 (log GUID); entry sectors 6, 7; then the BAT sector (8). */
    g_setenv("FAIL_AT_WRITE", "8", true);
    BlockBackend *blk = fmttest::open_over_killer(f, "vhdx");
    g_unsetenv("FAIL_AT_WRITE");
    ASSERT_NE(blk, nullptr);
    const Bytes data = pattern(70000, 4);
    EXPECT_EQ(blk_pwrite(blk, 5 * MiB + 3, data.data(), (int)data.size(), (BdrvRequestFlags)0),
              -EIO);
    blk_unref(blk);
    const Bytes before = fmttest::file_bytes(f);
    EXPECT_NE(get_le(before, H1 + 48, 8) | get_le(before, H1 + 56, 8), 0u) << "log pending";
    EXPECT_EQ(get_le(before, bat_offset(before) + 40, 8), 2u) << "BAT not yet updated";

    EXPECT_EQ(open_error(f, 0),
              "VHDX image file '" + f +
                  "' opened read-only, but contains a log that needs to be replayed");
    EXPECT_EQ(fmttest::file_bytes(f), before);

    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(fmttest::must_read(blk, 5 * MiB + 3, data.size()), data);
    BdrvCheckResult res = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_EQ(res.corruptions_fixed, 1);
    blk_unref(blk);
    const Bytes after = fmttest::file_bytes(f);
    EXPECT_EQ(get_le(after, H1 + 48, 8) | get_le(after, H2 + 48, 8), 0u);
    EXPECT_EQ(get_le(after, bat_offset(after) + 40, 8) & 7, 6u);
}

/* A journal entry that fails leaves the block unknown to the file; later
 * writes into that block and elsewhere must all survive a reopen. */
TEST_F(Vhdx, FailedJournalLosesNoLaterWrite)
{
    const std::string f = path("failed-journal");
    ASSERT_EQ(create(f, "size=8M,block_size=1M"), "");
    g_setenv("FAIL_AT_WRITE", "8", true); /* the first BAT replay write */
    BlockBackend *blk = fmttest::open_over_killer(f, "vhdx");
    g_unsetenv("FAIL_AT_WRITE");
    ASSERT_NE(blk, nullptr);
    const Bytes a = pattern(4096, 1), b = pattern(4096, 2), c = pattern(4096, 3);
    EXPECT_EQ(blk_pwrite(blk, 5 * MiB, a.data(), 4096, (BdrvRequestFlags)0), -EIO);
    fmttest::must_write(blk, 5 * MiB, b);
    fmttest::must_write(blk, 1 * MiB, c); /* a new journal entry */
    blk_unref(blk);

    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(fmttest::must_read(blk, 5 * MiB, 4096), b);
    EXPECT_EQ(fmttest::must_read(blk, 1 * MiB, 4096), c);
    blk_unref(blk);
}

/* What one journaled change puts into the log and the file: partial
 * sectors merged with the file's present bytes, and the descriptor area
 * growing to a second sector at 127 descriptors. */
TEST_F(Vhdx, JournalEntryLayout)
{
    const std::string f = path("journal");
    ASSERT_EQ(create(f, "size=2M,block_size=1M,log_size=2M"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    const Bytes old = pattern(MiB, 7);
    fmttest::must_write(blk, 0, old); /* block 0, allocated at `data` */
    const Bytes img = fmttest::file_bytes(f);
    const uint64_t data = get_le(img, bat_offset(img), 8) & ~7ull;
    const uint64_t log = get_le(img, H1 + 72, 8);
    BlockDriverState *bs = blk_bs(blk);
    BDRVVHDXState *s = (BDRVVHDXState *)bs->opaque;

    struct Case {
        uint64_t in_block; /* where the change goes */
        uint32_t length;
        uint32_t descriptors;
        uint32_t entry_sectors;
    } cases[] = {
        {4096, 8, 1, 2},
        {8192 + 4088, 8, 1, 2},
        {3 * 4096 + 100, 8000, 2, 3}, /* leading and trailing partial sectors */
        {0, 126 * 4096, 126, 127},
        {0, 127 * 4096, 127, 129},
    };
    Bytes guest = old;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        const Bytes change = pattern(c.length, 50 + n++);
        ASSERT_EQ(vhdx_log_write_and_flush(bs, s, change.data(), c.length, data + c.in_block), 0);
        std::copy(change.begin(), change.end(), guest.begin() + (long)c.in_block);
        const Bytes b = fmttest::file_bytes(f);
        EXPECT_EQ(get_le(b, log, 4), 0x65676f6cu);
        EXPECT_EQ(get_le(b, log + 24, 4), c.descriptors);
        EXPECT_EQ(get_le(b, log + 8, 4), c.entry_sectors * 4096u);
        EXPECT_EQ(get_le(b, log + 64 + 16, 8), data + c.in_block / 4096 * 4096);
        if (c.length == 8) {
            /* The one data sector: bytes 8-4091 of the merged sector. */
            const size_t sector = c.in_block / 4096 * 4096;
            Bytes merged(guest.begin() + (long)sector, guest.begin() + (long)sector + 4096);
            const size_t ds = log + 4096;
            EXPECT_EQ(get_le(b, ds, 4), 0x61746164u);
            EXPECT_TRUE(std::equal(merged.begin() + 8, merged.begin() + 4092,
                                   b.begin() + (long)ds + 8));
            EXPECT_EQ(get_le(b, log + 64 + 8, 8), get_le(merged, 0, 8)) << "leading bytes";
            EXPECT_EQ(get_le(b, log + 64 + 4, 4), get_le(merged, 4092, 4)) << "trailing bytes";
        }
        EXPECT_EQ(get_le(b, H1 + 48, 8) | get_le(b, H2 + 48, 8), 0u) << "log emptied";
        EXPECT_EQ(fmttest::must_read(blk, 0, MiB), guest) << "replayed into place";
    }
    blk_unref(blk);
}

const std::vector<fmttest::Write> kWorkload = {
    {0, 4096, 1},
    {3 * MiB + 512, 9000, 2},
    {MiB - 512, 1024, 3}, /* across blocks 0 and 1 */
    {100, 200, 4},        /* in place */
    {6 * MiB + 7, 3 * MiB, 5},
};
const std::vector<fmttest::Write> kFresh = {{10 * MiB + 3, 5000, 9}};

/* Killed before each write of the workload in turn, the writer leaves an
 * image that opens (replaying its log), holds every flushed write, and
 * takes new blocks without disturbing them. */
TEST_F(Vhdx, KilledWriterLosesNoFlushedWrite)
{
    const std::string f = path("killed");
    const long n = fmttest::sweep_killed_writer(
        "Vhdx.KilledWriterChild", f, path("log"), 200, kWorkload, kFresh,
        [&] { return create(f, "size=12M,block_size=1M"); }, [&] { return open(f, BDRV_O_READ_WRITE); });
    EXPECT_GT(n, 30) << "the workload makes more writes than that";
}

const std::vector<fmttest::Write> kFixedWorkload = {
    {MiB + 4096, 4096, 1},
    {MiB - 512, 1024, 2}, /* block 0 new, block 1 in place */
    {2 * MiB + 7, 5000, 3},
};
const std::vector<fmttest::Write> kFixedFresh = {{3 * MiB + 3, 5000, 9}};

/* The same over a fixed image whose preallocated space holds old data:
 * a block whose first write was not yet journaled reads as zeros, one
 * that was holds zeros around the data, and the file never grows. */
TEST_F(Vhdx, KilledWriterOfFixedImageLosesNoFlushedWrite)
{
    const std::string f = path("killed-fixed");
    size_t length = 0;
    const long n = fmttest::sweep_killed_writer(
        "Vhdx.KilledFixedWriterChild", f, path("log"), 100, kFixedWorkload, kFixedFresh,
        [&] {
            const std::string made = create(f, "size=4M,block_size=1M,subformat=fixed");
            Bytes img = fmttest::file_bytes(f);
            length = img.size();
            std::fill(img.end() - 4 * MiB, img.end(), 0xAA);
            fmttest::put_file(f, img);
            return made;
        },
        [&] {
            EXPECT_EQ(fmttest::file_bytes(f).size(), length);
            return open(f, BDRV_O_READ_WRITE);
        });
    EXPECT_GT(n, 15) << "the workload makes more writes than that";
    EXPECT_EQ(fmttest::file_bytes(f).size(), length);
}

TEST_F(Vhdx, KilledFixedWriterChild)
{
    if (!g_getenv("KILLED_WRITER_IMAGE")) {
        GTEST_SKIP() << "only run as the writer of KilledWriterOfFixedImageLosesNoFlushedWrite";
    }
    fmttest::run_killed_writer("vhdx", kFixedWorkload);
}

TEST_F(Vhdx, KilledWriterChild)
{
    if (!g_getenv("KILLED_WRITER_IMAGE")) {
        GTEST_SKIP() << "only run as the writer of KilledWriterLosesNoFlushedWrite";
    }
    fmttest::run_killed_writer("vhdx", kWorkload);
}

/* 7-Zip extracts the guest disk of what we write, byte for byte. */
TEST_F(Vhdx, SevenZipReadsOurImages)
{
    if (!fmttest::have_7zz()) {
        GTEST_SKIP() << "7zz not installed";
    }
    struct Case {
        const char *opts;
        int64_t size;
        bool replay; /* the last write's journal is left for the open */
    } cases[] = {
        {"size=5M,block_size=1M", 5 * MiB, false},
        {"size=20M", 20 * MiB, false},
        {"size=70M,block_size=32M", 70 * MiB, false},
        {"size=3M,block_size=1M,subformat=fixed,block_state_zero=off", 3 * MiB, false},
        {"size=9M,subformat=fixed", 9 * MiB, false},
        {"size=9M,subformat=fixed,block_state_zero=off", 9 * MiB, false},
        {"size=6M,block_size=1M,block_state_zero=off", 6 * MiB, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string f = path("z" + std::to_string(n++) + ".vhdx");
        ASSERT_EQ(create(f, c.opts), "");
        Bytes guest((size_t)c.size, 0);
        const struct {
            int64_t off;
            size_t len;
        } writes[] = {{12345, 70000}, {c.size - 700, 700}, {c.size / 2 + 1, 3000}};
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        for (const auto &w : writes) {
            const Bytes p = pattern(w.len, n + (int)w.off);
            std::copy(p.begin(), p.end(), guest.begin() + w.off);
            fmttest::must_write(blk, w.off, p);
        }
        blk_unref(blk);
        if (c.replay) {
            /* One more allocating write whose BAT replay fails, then a
             * read-write open that replays it. */
            g_setenv("FAIL_AT_WRITE", "8", true);
            blk = fmttest::open_over_killer(f, "vhdx");
            g_unsetenv("FAIL_AT_WRITE");
            ASSERT_NE(blk, nullptr);
            const Bytes p = pattern(4096, 77);
            std::copy(p.begin(), p.end(), guest.begin() + 4 * MiB);
            EXPECT_EQ(blk_pwrite(blk, 4 * MiB, p.data(), 4096, (BdrvRequestFlags)0), -EIO);
            blk_unref(blk);
            blk = open(f, BDRV_O_READ_WRITE);
            ASSERT_NE(blk, nullptr);
            blk_unref(blk);
        }
        const Bytes out = fmttest::extract_7zz(f, path("x" + std::to_string(n)));
        EXPECT_EQ(out.size(), guest.size());
        EXPECT_TRUE(out == guest) << "extracted data differ";
    }
}

} // namespace
