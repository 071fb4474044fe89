/*
 * The "vpc" driver on real files: probing, the CHS geometry and sizes of
 * created images, fixed and dynamic layouts, the size rule by creator,
 * refused images, the order of an allocation in the file, error paths of
 * allocation, a writer killed at every write of a workload, and 7-Zip as
 * an independent reader of what we write.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/format_test_util.h"
#include "yapi/yapi-types-block-core.h"

namespace {

using fmttest::Bytes;
using fmttest::get_be;
using fmttest::pattern;
using fmttest::put_be;

constexpr int64_t MiB = 1 << 20;
// Both constants are 64-bit, so products such as 200 * GiB do not overflow int.
constexpr int64_t GiB = 1ll << 30;

// Computes the one's complement of the byte sum over `len` bytes from `off`, counting the four
// bytes of the stored checksum as zero. `field` is relative to `off`, not to the buffer: the
// header at 512 is checked with field 36, which is file offset 548. The caller must keep off + len
// inside the buffer.
uint32_t checksum(const Bytes &b, size_t off, size_t len, size_t field)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i++) {
        sum += (i >= field && i < field + 4) ? 0 : b[off + i];
    }
    // At most 1024 bytes are summed here, so the sum stays below 261121 and cannot wrap.
    return ~sum;
}

/* Gives the footer at `off` a right checksum. */
void fix_footer_checksum(Bytes &b, size_t off)
{
    // The old checksum does not matter because its field is skipped, but every other change to the
    // footer must be made before this call.
    put_be(b, off + 64, 4, checksum(b, off, 512, 64));
}

// Gives each test its own directory and the driver looked up by name. The helpers name "vpc"
// explicitly when opening, so only the Probe test depends on format detection.
class Vpc : public testing::Test {
protected:
    // Stays null if SetUp stops at the driver lookup. TearDown runs even then and passes it on as
    // it is.
    char *dir = nullptr;
    const BlockDriver *drv = nullptr;

    void SetUp() override
    {
        testimg::init_block_layer();
        drv = bdrv_find_format("vpc");
        ASSERT_NE(drv, nullptr);
        dir = testimg::make_temp_dir("vpc-XXXXXX");
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override
    {
        // A test that sets this variable can leave early through an ASSERT before clearing it.
        // Without this line, later tests in the same process would inherit the failing write.
        g_unsetenv("FAIL_AT_WRITE");
        testimg::remove_temp_dir(dir);
    }

    std::string path(const std::string &name) { return std::string(dir) + "/" + name; }
    // Returns the error text, which is empty on success.
    std::string create(const std::string &file, const std::string &text)
    {
        return testimg::create_image(drv, file, text);
    }
    // Returns null on failure, with the reason in `msg` if that is given. Callers here do not use
    // or release `options` after the call.
    BlockBackend *open(const std::string &file, int flags, std::string *msg = nullptr,
                       YDict *options = nullptr)
    {
        return testimg::open_backend(file, "vpc", flags, msg, options);
    }
    // Opens the image read-only with a fresh backend, so the length comes from what is stored in
    // the file. A failed open is reported and gives -1, which also makes the caller's comparison
    // fail instead of using a null backend.
    int64_t length_of(const std::string &file, YDict *options = nullptr)
    {
        std::string msg;
        BlockBackend *blk = open(file, 0, &msg, options);
        EXPECT_NE(blk, nullptr) << msg;
        if (!blk) {
            return -1;
        }
        const int64_t len = blk_getlength(blk);
        blk_unref(blk);
        return len;
    }
};

TEST_F(Vpc, Probe)
{
    const Bytes cookie = {'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'};
    EXPECT_EQ(drv->bdrv_probe(cookie.data(), 8, "x"), 100);
    // The buffer still holds the whole cookie, but the stated length of 7 does not cover it, so it
    // must not match.
    EXPECT_EQ(drv->bdrv_probe(cookie.data(), 7, "x"), 0);
    const Bytes other = {'c', 'o', 'n', 'e', 'c', 't', 'i', 'y'};
    EXPECT_EQ(drv->bdrv_probe(other.data(), 8, "x"), 0);

    /* A dynamic image is found without naming the format; a fixed one,
     * whose footer is only at the end, is not. */
    const std::string d = path("dyn"), f = path("fixed");
    ASSERT_EQ(create(d, "size=10M"), "");
    ASSERT_EQ(create(f, "size=10M,subformat=fixed"), "");
    Error *err = nullptr;
    // No driver name is passed, so the format has to be found from the file's contents.
    BlockDriverState *bs = bdrv_open(d.c_str(), nullptr, nullptr, 0, &err);
    ASSERT_NE(bs, nullptr) << error_get_pretty(err);
    EXPECT_STREQ(bs->drv->format_name, "vpc");
    bdrv_unref(bs);
    // `err` can be used again because the first open succeeded and left it null.
    bs = bdrv_open(f.c_str(), nullptr, nullptr, 0, &err);
    ASSERT_NE(bs, nullptr) << error_get_pretty(err);
    EXPECT_STRNE(bs->drv->format_name, "vpc");
    bdrv_unref(bs);
}

/* Option text takes the first CHS geometry at least as large as the size
 * (or the size itself with force_size or past the largest geometry). */
TEST_F(Vpc, CreatedSizesAndGeometry)
{
    // The expected size is cyls * heads * secs * 512 while the geometry can express it. For 10M,
    // 20480 sectors are wanted and 302 * 4 * 17 = 20536 is taken, which gives 10514432 bytes. 200G
    // is past the largest geometry (65535 * 16 * 255 sectors, about 127.5 GiB), so the exact size
    // is kept beside that geometry. With force_size the largest geometry is stored as well, but
    // under another creator tag.
    struct Case {
        const char *opts;
        int64_t size;
        int cyls, heads, secs;
        const char *creator;
    } cases[] = {
        {"size=10M", 10514432, 302, 4, 17, "yvor"},
        {"size=10M,force_size=on", 10 * MiB, 65535, 16, 255, "yvo2"},
        {"size=10M,subformat=fixed", 10514432, 302, 4, 17, "yvor"},
        {"size=3G", 6291936ll * 512, 6242, 16, 63, "yvor"},
        {"size=40G", 83888880ll * 512, 20561, 16, 255, "yvor"},
        {"size=200G", 200 * GiB, 65535, 16, 255, "yvor"},
        {"size=1000", 34816, 1, 4, 17, "yvor"}, /* 1024 bytes: 1 x 4 x 17 */
        {"size=1G,force_size=on", GiB, 65535, 16, 255, "yvo2"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        // Files are numbered by position in the table, and the checks after the loop reopen g0 and
        // g7. Inserting or moving a case means adjusting those names too.
        const std::string f = path("g" + std::to_string(n++));
        ASSERT_EQ(create(f, c.opts), "");
        const Bytes img = fmttest::file_bytes(f);
        ASSERT_GE(img.size(), 512u);
        const bool fixed = strstr(c.opts, "fixed") != nullptr;
        const size_t foot = img.size() - 512;
        EXPECT_EQ(std::string((const char *)&img[foot], 8), "conectix");
        EXPECT_EQ(get_be(img, foot + 8, 4), 2u);
        EXPECT_EQ(get_be(img, foot + 12, 4), 0x00010000u);
        // This is the offset of the dynamic header. A fixed image has none and stores all ones; a
        // dynamic one points just past the leading footer copy, at 512.
        EXPECT_EQ(get_be(img, foot + 16, 8), fixed ? ~0ull : 512u);
        EXPECT_EQ(std::string((const char *)&img[foot + 28], 4), c.creator);
        EXPECT_EQ(get_be(img, foot + 32, 4), 0x00050003u);
        EXPECT_EQ(std::string((const char *)&img[foot + 36], 4), "Wi2k");
        EXPECT_EQ(get_be(img, foot + 40, 8), (uint64_t)c.size);
        EXPECT_EQ(get_be(img, foot + 48, 8), (uint64_t)c.size);
        EXPECT_EQ(get_be(img, foot + 56, 2), (uint64_t)c.cyls);
        EXPECT_EQ(img[foot + 58], c.heads);
        EXPECT_EQ(img[foot + 59], c.secs);
        EXPECT_EQ(get_be(img, foot + 60, 4), fixed ? 2u : 3u);
        EXPECT_EQ(get_be(img, foot + 64, 4), checksum(img, foot, 512, 64));
        const uint64_t stamp = get_be(img, foot + 24, 4);
        // The stamp counts seconds from the start of 2000 (UTC), which is 946684800 in Unix time.
        // The tolerance of 600 seconds allows for the time between creation and this check.
        EXPECT_NEAR((double)stamp, (double)(time(nullptr) - 946684800), 600.0);
        // Besides the stored bytes, the driver itself must arrive at the same size when it opens
        // the image again.
        EXPECT_EQ(length_of(f), c.size);
        if (fixed) {
            EXPECT_EQ(img.size(), (size_t)c.size + 512);
            // A fixed image starts directly with guest data, which is still zero.
            EXPECT_EQ(get_be(img, 0, 8), 0u) << "no header at 0";
            continue;
        }
        /* Dynamic: footer copy, header, a table of one entry per block. */
        const uint64_t entries = DIV_ROUND_UP((uint64_t)c.size, 2u * MiB);
        // The table fills whole sectors. For 10514432 bytes there are 6 entries, so 24 bytes
        // become 512 and the file is 1536 + 512 + 512 = 2560 bytes. For 1 GiB, 512 entries take
        // 2048 bytes.
        const uint64_t table = ROUND_UP(entries * 4, 512);
        EXPECT_TRUE(std::equal(img.begin(), img.begin() + 512, img.begin() + (int64_t)foot));
        EXPECT_EQ(img.size(), 1536 + table + 512);
        EXPECT_EQ(std::string((const char *)&img[512], 8), "cxsparse");
        EXPECT_EQ(get_be(img, 520, 8), ~0ull);
        EXPECT_EQ(get_be(img, 528, 8), 1536u);
        EXPECT_EQ(get_be(img, 536, 4), 0x00010000u);
        EXPECT_EQ(get_be(img, 540, 4), entries);
        EXPECT_EQ(get_be(img, 544, 4), 2u * MiB);
        EXPECT_EQ(get_be(img, 548, 4), checksum(img, 512, 1024, 36));
        // All ones marks an unallocated block. The loop also covers the padding after the last
        // entry, which ImageWithAnExtraTableEntryStillWorks turns into a further entry.
        for (uint64_t i = 1536; i < 1536 + table; i++) {
            ASSERT_EQ(img[i], 0xff) << "table byte " << i;
        }
    }
    /* 1 GiB of 2 MiB blocks has 512 entries, 10514432 bytes 6. */
    EXPECT_EQ(get_be(fmttest::file_bytes(path("g7")), 540, 4), 512u);
    EXPECT_EQ(get_be(fmttest::file_bytes(path("g0")), 540, 4), 6u);

    EXPECT_EQ(create(path("huge"), "size=2041G"), "Disk size is too large, max size is 2040 GiB");
    // force_size lifts the geometry rounding but not the upper limit.
    EXPECT_EQ(create(path("huge2"), "size=2041G,force_size=on"),
              "Disk size is too large, max size is 2040 GiB");
    EXPECT_NE(create(path("bad-sub"), "size=1M,subformat=diff"), "");
}

TEST_F(Vpc, CreationFromRecordKeepsTheSizeOrFails)
{
    // Creation from a record does not round as option text does. 10 MiB is refused with the next
    // usable size as advice, and that size, 10514432, is then accepted unchanged by the third
    // case.
    struct Case {
        uint64_t size;
        bool force;
        BlockdevVpcSubformat sub;
        // Empty for a case that must succeed, otherwise the complete expected text, in which a bar
        // stands between the message and the advice.
        const char *error;
    } cases[] = {
        {10 * MiB, false, BLOCKDEV_VPC_SUBFORMAT_DYNAMIC,
         "The requested image size cannot be represented in CHS geometry|Try size=10514432 or "
         "force-size=on (the latter makes the image incompatible with Virtual PC)"},
        {10 * MiB, true, BLOCKDEV_VPC_SUBFORMAT_FIXED, ""},
        {10514432, false, BLOCKDEV_VPC_SUBFORMAT_DYNAMIC, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        const std::string f = path("rec" + std::to_string(n++));
        BlockDriverState *file = fmttest::open_file_node(f);
        ASSERT_NE(file, nullptr);
        BlockdevRef ref = {};
        ref.type = YTYPE_YSTRING;
        // The record refers to the open node by name, so `file` has to stay referenced until the
        // creation has returned.
        ref.u.reference = (char *)bdrv_get_node_name(file);
        BlockdevCreateOptions rec = {};
        rec.driver = BLOCKDEV_DRIVER_VPC;
        rec.u.vpc.file = &ref;
        rec.u.vpc.size = c.size;
        rec.u.vpc.has_force_size = true;
        rec.u.vpc.force_size = c.force;
        rec.u.vpc.has_subformat = true;
        rec.u.vpc.subformat = c.sub;
        EXPECT_EQ(fmttest::create_from_record(&rec), c.error);
        // Releases the node before length_of opens the same file again.
        bdrv_unref(file);
        if (!*c.error) {
            EXPECT_EQ(length_of(f), (int64_t)c.size);
        }
    }
}

/* The guest size comes from the geometry or from current_size, by the
 * creator tag, the option and the largest geometry. */
TEST_F(Vpc, SizeRuleByCreator)
{
    const std::string f0 = path("base");
    ASSERT_EQ(create(f0, "size=10M"), ""); /* 302 x 4 x 17 */
    const Bytes base = fmttest::file_bytes(f0);
    // The two candidates differ, 10514432 against 12582912, so the length alone shows which one
    // the driver used.
    const int64_t chs = 10514432, cur = 12 * MiB;

    struct Case {
        // Four bytes of tag and a terminator; only the four are copied. In the "tap" entry the
        // fourth byte of the tag is itself zero.
        const char creator[5];
        const char *force; /* force_size_calc, or null */
        bool max_geometry;
        int64_t size;
    } cases[] = {
        {"yvor", nullptr, false, chs},      {"win ", nullptr, false, cur},
        {"yvo2", nullptr, false, cur},      {"d2v ", nullptr, false, cur},
        {"CTXS", nullptr, false, cur},      {{'t', 'a', 'p', 0}, nullptr, false, cur},
        {"yvor", "current_size", false, cur}, {"win ", "chs", false, chs},
        {"yvor", nullptr, true, cur},       {"yvor", "chs", true, cur},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        Bytes img = base;
        // The leading copy and the trailing footer get the same changes, so the result does not
        // depend on which of them is read.
        for (size_t foot : {(size_t)0, img.size() - 512}) {
            memcpy(&img[foot + 28], c.creator, 4);
            put_be(img, foot + 48, 8, (uint64_t)cur);
            if (c.max_geometry) {
                put_be(img, foot + 56, 2, 65535);
                img[foot + 58] = 16;
                img[foot + 59] = 255;
            }
            // Has to follow all the changes to this footer, or opening would meet a stale
            // checksum.
            fix_footer_checksum(img, foot);
        }
        if (c.max_geometry) {
            put_be(img, 540, 4, 7); /* a table that covers the size */
        }
        /* std::string first: GCC 12 -O3 warns falsely (-Wrestrict) on "x" + string. */
        const std::string f = path(std::string("c") + std::to_string(n++));
        fmttest::put_file(f, img);
        // Each open gets a new dict, and a null one leaves the choice to the creator tag and the
        // geometry.
        YDict *o = nullptr;
        if (c.force) {
            o = ydict_new();
            ydict_put_str(o, "force_size_calc", c.force);
        }
        EXPECT_EQ(length_of(f, o), c.size);
    }

    YDict *o = ydict_new();
    ydict_put_str(o, "force_size_calc", "heads");
    std::string msg;
    EXPECT_EQ(open(f0, 0, &msg, o), nullptr);
    EXPECT_EQ(msg, "Invalid size calculation mode: 'heads'");
}

TEST_F(Vpc, WrongFooterChecksumOnlyWarns)
{
    const std::string f = path("sum");
    ASSERT_EQ(create(f, "size=10M"), "");
    Bytes img = fmttest::file_bytes(f);
    // Flips one bit of the stored checksum in the leading copy only. The footer at the end stays
    // correct, so the warning shows that the leading one is examined.
    img[64] ^= 1;
    fmttest::put_file(f, img);
    // Only the open is captured, since the whole captured text is compared with the one warning.
    testing::internal::CaptureStderr();
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(err, "block-vpc: The header checksum of '" + f + "' is incorrect.\n");
    fmttest::must_write(blk, 4096, pattern(512, 1));
    EXPECT_EQ(fmttest::must_read(blk, 4096, 512), pattern(512, 1));
    blk_unref(blk);
}

TEST_F(Vpc, OpenRefusesBrokenImages)
{
    const std::string good = path("good");
    ASSERT_EQ(create(good, "size=10M"), "");
    BlockBackend *blk = open(good, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    // The new bitmap starts at byte 2048, which is sector 4, hence the entry value. The allocated
    // block also gives the truncation case below something to cut into.
    fmttest::must_write(blk, 0, pattern(512, 3)); /* one block: entry 4 */
    blk_unref(blk);
    const Bytes base = fmttest::file_bytes(good);
    const std::string fixed = path("fixed");
    ASSERT_EQ(create(fixed, "size=1M,subformat=fixed"), "");
    const Bytes fixed_base = fmttest::file_bytes(fixed);

    // A big-endian value of `width` bytes to store at an absolute offset of the image.
    struct Field {
        size_t off;
        int width;
        uint64_t value;
    };
    // Several cases sit just at a limit. 0x20000000 entries of 4 bytes are 2 GiB and refused as a
    // count, while one entry fewer passes that check and fails against the file length. A table
    // offset of ~0 - 7 would wrap round if the table size were simply added. Cutting 4096 bytes
    // removes the trailing footer and the tail of block 0. The case cut to 1000 bytes has neither
    // cookie left. The fixed case changes the creator tag too, so that current_size is believed
    // over the geometry.
    struct Case {
        const Bytes *image;
        std::vector<Field> fields;
        const char *message;
        size_t truncate_to; /* 0: keep */
    } cases[] = {
        {&base, {{512, 8, 0}}, "Invalid header magic", 0},
        {&base, {{544, 4, 3000}}, "Invalid block size 3000", 0},
        {&base, {{544, 4, 256}}, "Invalid block size 256", 0},
        {&base, {{540, 4, 1}}, "Page table too small", 0},
        {&base, {{540, 4, 0x20000000}}, "Max Table Entries too large (536870912)", 0},
        /* Tables and blocks the file cannot hold are neither allocated
         * nor used. */
        {&base, {{540, 4, 0x1FFFFFFF}},
         "The block allocation table extends beyond the end of the file", 0},
        {&base, {{528, 8, ~0ull - 7}},
         "The block allocation table extends beyond the end of the file", 0},
        {&base, {{1536 + 4, 4, 0x7FFFFFFF}},
         "block-vpc: free_data_block_offset points after the end of file. The image has been "
         "truncated.",
         0},
        {&base, {}, "block-vpc: free_data_block_offset points after the end of file. The image "
                    "has been truncated.",
         base.size() - 4096},
        {&base, {{0, 8, 0}}, "invalid VPC image", 1000},
        {&fixed_base, {{fixed_base.size() - 512 + 48, 8, 2 * MiB}, {fixed_base.size() - 512 + 28, 4, 0x77696e20}},
         "block-vpc: the disk size is larger than the image file", 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Bytes img = *c.image;
        for (const Field &fl : c.fields) {
            // Checksums are not recomputed after these changes, so each expected message must be
            // reached in spite of a stale one.
            put_be(img, fl.off, fl.width, fl.value);
        }
        if (c.truncate_to) {
            // Comes after the patches, whose offsets refer to the full image.
            img.resize(c.truncate_to);
        }
        const std::string f = path("bad" + std::to_string(n++));
        fmttest::put_file(f, img);
        std::string msg;
        // A patched footer can cause a checksum warning on stderr. It is caught and dropped, as
        // only the returned message is compared.
        testing::internal::CaptureStderr();
        BlockBackend *b = open(f, 0, &msg);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(b, nullptr);
        // Releases an image that was opened against expectation, so the remaining cases can still
        // run.
        if (b) {
            blk_unref(b);
        }
        EXPECT_EQ(msg, c.message);
    }

    /* The length of a file is counted in whole sectors: only an empty one
     * is too small. */
    const std::string empty = path("empty");
    fmttest::put_file(empty, Bytes());
    std::string emsg;
    EXPECT_EQ(open(empty, 0, &emsg), nullptr);
    EXPECT_EQ(emsg, "File too small for a VHD header");

    /* current_size past 2040 GiB, taken by the creator rule. */
    Bytes img = base;
    for (size_t foot : {(size_t)0, img.size() - 512}) {
        memcpy(&img[foot + 28], "win ", 4);
        // 0xFF000000 sectors are exactly 2040 GiB, so this is one sector more. The footers get
        // correct checksums, but the table still has only 6 entries, so the test asks for some
        // message and not for a particular one.
        put_be(img, foot + 48, 8, 0xFF000001ull * 512);
        fix_footer_checksum(img, foot);
    }
    const std::string f = path("big");
    fmttest::put_file(f, img);
    std::string msg;
    EXPECT_EQ(open(f, 0, &msg), nullptr);
    EXPECT_NE(msg, "");
}

/* A first write into a block appends bitmap and block, moves the footer
 * to the new end and fills in the table entry, then the data. */
TEST_F(Vpc, FirstWriteAppendsBitmapBlockAndFooter)
{
    const std::string f = path("alloc");
    ASSERT_EQ(create(f, "size=10M"), "");
    const Bytes before = fmttest::file_bytes(f);
    const uint64_t end = before.size() - 512; /* the footer's place: 2048 */
    ASSERT_EQ(end, 2048u);

    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    const Bytes a = pattern(1000, 4);
    // Neither the start nor the length is a multiple of 512, so the write also covers partial
    // sectors of block 1.
    fmttest::must_write(blk, 2 * MiB + 300, a);
    // Block 0 has no place in the file and must read as zeros, even with its neighbour allocated.
    EXPECT_EQ(fmttest::must_read(blk, 0, 8192), Bytes(8192, 0));

    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;
    // The request runs on for 8 MiB, but the answer must stop at the end of block 1, 2 MiB - 100
    // bytes further on. Data starts after the one-sector bitmap, so the offset is 2048 + 512 + 100
    // = 2660.
    int ret = bdrv_block_status(blk_bs(blk), 2 * MiB + 100, 8 * MiB, &pnum, &map, &file);
    EXPECT_EQ(ret & (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID),
              BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(pnum, 2 * MiB - 100);
    EXPECT_EQ(map, (int64_t)(end + 512 + 100));
    EXPECT_EQ(file, blk_bs(blk)->file->bs);
    ret = bdrv_block_status(blk_bs(blk), 4 * MiB, 8 * MiB, &pnum, &map, &file);
    EXPECT_EQ(ret & BDRV_BLOCK_HAS_DATA, 0);
    EXPECT_EQ(pnum, 10514432 - 4 * MiB) << "one answer for the unallocated run";
    BlockDriverInfo bdi = {};
    EXPECT_EQ(bdrv_get_info(blk_bs(blk), &bdi), 0);
    EXPECT_EQ(bdi.cluster_size, 2 * MiB);
    blk_unref(blk);

    const Bytes after = fmttest::file_bytes(f);
    ASSERT_EQ(after.size(), end + 512 + 2 * MiB + 512);
    // The entry holds the sector of the bitmap, 2048 / 512 = 4, not that of the data one sector
    // later.
    EXPECT_EQ(get_be(after, 1536 + 4, 4), end / 512) << "entry of block 1";
    EXPECT_EQ(get_be(after, 1536, 4), 0xFFFFFFFFu);
    EXPECT_EQ(Bytes(after.begin() + (int64_t)end, after.begin() + (int64_t)end + 512),
              Bytes(512, 0xff)) << "bitmap";
    EXPECT_TRUE(std::equal(a.begin(), a.end(), after.begin() + (int64_t)end + 512 + 300));
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512,
                           after.end() - 512)) << "footer at the new end";
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 1536, after.begin()))
        << "footer copy and header never rewritten";

    /* Writes across blocks read back after a reopen. */
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    const Bytes b = pattern(5 * MiB + 77, 5);
    // Covers 2 MiB - 999 up to 7 MiB - 922, that is blocks 0 to 3. Block 1 already has its place
    // and the other three are allocated on the way.
    fmttest::must_write(blk, 2 * MiB - 999, b);
    blk_unref(blk);
    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(fmttest::must_read(blk, 2 * MiB - 999, b.size()), b);
    blk_unref(blk);
}

/* Images written with one table entry more than the blocks they hold
 * (what creation used to write) open, read and take writes as before. */
TEST_F(Vpc, ImageWithAnExtraTableEntryStillWorks)
{
    const std::string f = path("extra");
    ASSERT_EQ(create(f, "size=64M,force_size=on"), "");
    Bytes img = fmttest::file_bytes(f);
    ASSERT_EQ(get_be(img, 540, 4), 32u);
    /* 33 entries fit the same table sector, whose spare bytes are 0xFF. */
    put_be(img, 540, 4, 33);
    // The header checksum covers the entry count, so it is renewed after the change.
    put_be(img, 548, 4, checksum(img, 512, 1024, 36));
    fmttest::put_file(f, img);

    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk_getlength(blk), 64 * MiB);
    const Bytes a = pattern(3 * MiB, 11);
    // Ends at the last byte of the disk and uses blocks 30 and 31, the last two real ones.
    fmttest::must_write(blk, 61 * MiB, a);
    // This is the first half of block 30, allocated by the write but never written, so it must
    // still read as zeros.
    EXPECT_EQ(fmttest::must_read(blk, 60 * MiB, MiB), Bytes(MiB, 0));
    blk_unref(blk);
    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(fmttest::must_read(blk, 61 * MiB, a.size()), a);
    blk_unref(blk);
    // Entry 32 lies past the end of the disk and must stay unallocated.
    EXPECT_EQ(get_be(fmttest::file_bytes(f), 1536 + 4 * 32, 4), 0xFFFFFFFFu);
}

/* Fixed images pass through to the file at the same offset. */
TEST_F(Vpc, FixedImageIsRawDataBeforeTheFooter)
{
    const std::string f = path("fixed");
    ASSERT_EQ(create(f, "size=3M,subformat=fixed"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    // The length is asked for rather than assumed to be 3 MiB, since creation rounds it up to a
    // geometry.
    const int64_t len = blk_getlength(blk);
    const Bytes a = pattern(5000, 6);
    // Ends right at the footer, so a write that went too far would damage the cookie checked at
    // the end.
    fmttest::must_write(blk, len - 5000, a);
    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;
    const int ret = bdrv_block_status(blk_bs(blk), 1000, len - 1000, &pnum, &map, &file);
    EXPECT_NE(ret & BDRV_BLOCK_OFFSET_VALID, 0);
    EXPECT_EQ(map, 1000);
    EXPECT_EQ(file, blk_bs(blk)->file->bs);
    blk_unref(blk);
    const Bytes img = fmttest::file_bytes(f);
    ASSERT_EQ(img.size(), (size_t)len + 512);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), img.begin() + len - 5000));
    EXPECT_EQ(std::string((const char *)&img[len], 8), "conectix");
}

/* Requests in flight together that allocate the same block, or others,
 * give one place per block and keep every write. */
TEST_F(Vpc, ConcurrentAllocatingWrites)
{
    const std::string f = path("conc");
    ASSERT_EQ(create(f, "size=10M"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    // Three writes fall in block 1, one crosses from block 2 into 3, and one is in block 4. Their
    // ranges do not overlap, so the expected contents do not depend on the order in which they
    // finish.
    const std::vector<std::pair<int64_t, Bytes>> w = {
        {2 * MiB + 100, pattern(5000, 1)},  {2 * MiB + 9000, pattern(4096, 2)},
        {6 * MiB - 700, pattern(1400, 3)},  {2 * MiB + 500000, pattern(512, 4)},
        {8 * MiB, pattern(MiB, 5)},
    };
    fmttest::write_concurrently(blk, w);
    blk_unref(blk);

    const Bytes img = fmttest::file_bytes(f);
    // A block that was given two places would make the file longer than these four bitmaps and
    // blocks.
    EXPECT_EQ(img.size(), 2048 + 4 * (512 + 2 * MiB) + 512) << "blocks 1, 2, 3 and 4";
    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    for (const auto &[off, data] : w) {
        EXPECT_EQ(fmttest::must_read(blk, off, data.size()), data) << off;
    }
    blk_unref(blk);
}

/* A failure at any step of an allocation leaves nothing that a later
 * block could share: writing again allocates for real, and the data
 * survives a reopen. */
TEST_F(Vpc, FailedAllocationIsTakenBack)
{
    for (const char *step : {"1", "2", "3"}) { /* bitmap, footer, table entry */
        SCOPED_TRACE(step);
        const std::string f = path(std::string("fail") + step);
        ASSERT_EQ(create(f, "size=10M"), "");
        // Set before the image is opened over the failing layer, and counted from 1.
        g_setenv("FAIL_AT_WRITE", step, true);
        BlockBackend *blk = fmttest::open_over_killer(f, "vpc");
        ASSERT_NE(blk, nullptr);
        const Bytes a = pattern(4096, 7), b = pattern(4096, 8);
        // Block 0 is unallocated, so this write starts an allocation and must report the error of
        // the chosen step.
        EXPECT_EQ(blk_pwrite(blk, 512, a.data(), (int)a.size(), (BdrvRequestFlags)0), -EIO);
        // The same backend is used again: one failure must leave the driver able to allocate block
        // 0 on the next try. The write to block 2 then shows whether the place after it is still
        // computed correctly.
        fmttest::must_write(blk, 512, a);
        fmttest::must_write(blk, 4 * MiB, b);
        blk_unref(blk);
        g_unsetenv("FAIL_AT_WRITE");

        blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(fmttest::must_read(blk, 512, a.size()), a);
        EXPECT_EQ(fmttest::must_read(blk, 4 * MiB, b.size()), b);
        blk_unref(blk);
        const Bytes img = fmttest::file_bytes(f);
        std::set<uint64_t> places;
        // Six entries are the whole table of this image. insert() reports false for a sector that
        // is already present, which would mean two blocks sharing one place.
        for (int i = 0; i < 6; i++) {
            const uint64_t e = get_be(img, 1536 + 4 * i, 4);
            if (e != 0xFFFFFFFFu) {
                EXPECT_TRUE(places.insert(e).second) << "two blocks at sector " << e;
            }
        }
        // Exactly blocks 0 and 2 are allocated, with nothing left over from the failed attempt.
        EXPECT_EQ(places.size(), 2u);
    }
}

// Each item is an offset, a length and a pattern seed. The sweep and the child process both use
// this list, so it is kept outside the tests. Together the writes allocate blocks 0 to 4.
const std::vector<fmttest::Write> kWorkload = {
    {4 * MiB + 4096, 512, 1},       /* allocates block 2 */
    {2 * MiB - 1000, 70000, 2},     /* blocks 0 and 1 in one request */
    {4 * MiB + 8192, 4096, 3},      /* in place */
    {6 * MiB - 100, 2 * MiB + 5000, 4}, /* blocks 2, 3 and 4 */
};
// Lies in block 4, well past 8 MiB + 4900 where the last workload write ends, so it cannot cover
// any workload data.
const std::vector<fmttest::Write> kFresh = {{9 * MiB + 3, 5000, 9}};

/* Killed before each write of the workload in turn, the writer leaves an
 * image that opens, holds every flushed write, and takes new blocks
 * without disturbing them. */
TEST_F(Vpc, KilledWriterLosesNoFlushedWrite)
{
    const std::string f = path("killed");
    // The first argument names the test that runs as the writer and must change together with it.
    // The two lambdas supply a new image and a way to open it for writing.
    const long n = fmttest::sweep_killed_writer(
        "Vpc.KilledWriterChild", f, path("log"), 64, kWorkload, kFresh,
        [&] { return create(f, "size=10M"); }, [&] { return open(f, BDRV_O_READ_WRITE); });
    // Guards against a sweep that ends after a few writes and would pass having checked little.
    EXPECT_GT(n, 10) << "the workload makes more writes than that";
}

TEST_F(Vpc, KilledWriterChild)
{
    // In an ordinary run the variable is not set and there is no image to write to, so the test
    // skips itself.
    if (!g_getenv("KILLED_WRITER_IMAGE")) {
        GTEST_SKIP() << "only run as the writer of KilledWriterLosesNoFlushedWrite";
    }
    fmttest::run_killed_writer("vpc", kWorkload);
}

/* 7-Zip extracts the guest disk of what we write, byte for byte, and lists
 * the same size. */
TEST_F(Vpc, SevenZipReadsOurImages)
{
    if (!fmttest::have_7zz()) {
        GTEST_SKIP() << "7zz not installed";
    }
    const char *cases[] = {
        "size=10M",                         /* CHS-rounded */
        "size=3146240",                     /* not a block multiple either */
        "size=5M,force_size=on",
        "size=64M,force_size=on",           /* a whole number of blocks */
        "size=2M,force_size=on",            /* exactly one block */
        "size=6M,subformat=fixed",
        "size=1000000,subformat=fixed,force_size=on",
    };
    int n = 0;
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        const std::string f = path("z" + std::to_string(n++) + ".vhd");
        ASSERT_EQ(create(f, c), "");
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        // Taken from the driver because several of the cases are rounded up on creation.
        const int64_t size = blk_getlength(blk);
        ASSERT_GT(size, 0);
        // A copy in memory of what the guest disk should hold: zeros, plus each write made below.
        // Blocks never written must therefore be extracted as zeros.
        Bytes guest((size_t)size, 0);
        const struct {
            int64_t off;
            // The second write ends at the last byte of the disk, which for sizes that are no
            // block multiple lies inside a partly used last block.
            size_t len;
        } writes[] = {{12345, 70000}, {size - 700, 700}, {size / 2 + 1, 3000}};
        for (const auto &w : writes) {
            const Bytes p = pattern(w.len, n + (int)w.off);
            std::copy(p.begin(), p.end(), guest.begin() + w.off);
            fmttest::must_write(blk, w.off, p);
        }
        // The image is closed before another program reads the file.
        blk_unref(blk);

        const testtool::Tool t = testtool::run_tool({"7zz", "t", "-tvhd", f});
        EXPECT_EQ(t.status, 0) << t.out;
        EXPECT_EQ(fmttest::listed_size_7zz(f), size);
        const Bytes out = fmttest::extract_7zz(f, path("x" + std::to_string(n)));
        EXPECT_EQ(out.size(), guest.size());
        // Compared as a plain condition, so a mismatch does not print the contents of the buffers.
        EXPECT_TRUE(out == guest) << "extracted data differ";
    }
}

} // namespace
