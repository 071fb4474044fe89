/*
 * The "vmdk" driver on real files: probing, the layout of created images
 * of every subformat, creation errors, reads and writes through grain
 * tables (redundant tables, compressed and zeroed grains, extents end to
 * end), backing files and their CID link, hand-made descriptors, hostile
 * headers and descriptors, and 7-Zip as an independent reader.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/format_test_util.h"

namespace {

using fmttest::Bytes;
using fmttest::get_le;
using fmttest::pattern;
using fmttest::put_le;

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;
constexpr int64_t GiB = 1024 * MiB;
// A grain here is 128 sectors, the value the layout test expects at header byte 20. Offsets
// written as multiples of GRAIN therefore start on a grain boundary, and neighbouring grains in a
// file lie 128 sectors apart.
constexpr int64_t GRAIN = 64 * KiB;

class Vmdk : public testing::Test {
protected:
    char *dir = nullptr;
    const BlockDriver *drv = nullptr;

    // The block layer is initialised before the driver lookup, and the ASSERTs end the set-up
    // early, so no test body runs with a null driver or folder.
    void SetUp() override
    {
        testimg::init_block_layer();
        drv = bdrv_find_format("vmdk");
        ASSERT_NE(drv, nullptr);
        dir = testimg::make_temp_dir("vmdk-XXXXXX");
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override
    {
        // A failed ASSERT leaves a test at once and skips its own g_unsetenv. Clearing the
        // variable here keeps the write failure from leaking into later tests of the same process.
        g_unsetenv("FAIL_AT_WRITE");
        testimg::remove_temp_dir(dir);
    }

    std::string path(const std::string &name) { return std::string(dir) + "/" + name; }
    std::string create(const std::string &file, const std::string &text)
    {
        return testimg::create_image(drv, file, text);
    }
    // The format name is passed explicitly, so these opens name the driver instead of relying on
    // the probe scores tested below.
    BlockBackend *open(const std::string &file, int flags, std::string *msg = nullptr)
    {
        return testimg::open_backend(file, "vmdk", flags, msg);
    }
    /* The open's error text, or "" when it opened. */
    std::string open_error(const std::string &file, int flags = 0)
    {
        std::string msg;
        BlockBackend *blk = open(file, flags, &msg);
        if (blk) {
            blk_unref(blk);
            return "";
        }
        // A failure without a message gets a text of its own, because an empty string already
        // means that the image opened.
        return msg.empty() ? "(no message)" : msg;
    }
    // Reads a descriptor out of raw bytes and stops at the first NUL or at the end of the buffer.
    // Sparse images keep theirs at byte 512, followed by zero padding; a descriptor file starts at
    // byte 0. An offset past the end gives an empty string.
    static std::string text_of(const Bytes &b, size_t off)
    {
        std::string s;
        for (size_t i = off; i < b.size() && b[i]; i++) {
            s += (char)b[i];
        }
        return s;
    }
    static void put_text(const std::string &p, const std::string &t)
    {
        ASSERT_TRUE(g_file_set_contents(p.c_str(), t.data(), (gssize)t.size(), nullptr));
    }
};

/* Grain-table entry of guest grain `g` of a single sparse file, through
 * the primary (gd at sector gd) or the redundant directory. */
uint32_t gt_entry_table(const Bytes &f, uint64_t gd_sector)
{
    // Reads only the directory's first entry, which is the sector of grain table 0.
    return (uint32_t)get_le(f, gd_sector * 512, 4);
}

// Walks two levels: the directory entry gives a table's sector and the table entry gives the
// grain's sector. A table has 512 entries of 4 bytes and so covers 32 MiB. For g = 700 that is
// directory entry 1 and table entry 188, at byte 752 of the table. The walk has no check for a
// missing table: a zero directory entry would make it read from the start of the file.
uint32_t gt_entry(const Bytes &f, uint64_t gd_sector, uint64_t g)
{
    const uint32_t gt = (uint32_t)get_le(f, gd_sector * 512 + (g / 512) * 4, 4);
    return (uint32_t)get_le(f, (uint64_t)gt * 512 + (g % 512) * 4, 4);
}

TEST_F(Vmdk, Probe)
{
    const struct {
        std::string head;
        int score;
    } cases[] = {
        {"KDMV", 100},
        {"COWD....", 100},
        {"KD", 0},
        {"# Disk DescriptorFile\nversion=1\nCID=1\n", 100},
        {"#c\n   \r\n  \nversion=2\r\nx", 100},
        {"#c\n\nversion=1\n", 0},      /* an empty line ends the scan */
        {"  x\nversion=1\n", 0},       /* a line of spaces holds only spaces */
        {"version=1\n", 100},
        {"version=3\n", 0},
        {"version=1\r", 0},            /* exactly 10 bytes left */
        {"#only a comment\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head);
        // The length goes in separately, so the probe is told about just these bytes: "KD" is a
        // two-byte buffer, too short for the four-byte magic.
        EXPECT_EQ(drv->bdrv_probe((const uint8_t *)c.head.data(), (int)c.head.size(), "x"),
                  c.score);
    }
}

// Checks the header field by field against hand-computed layouts. For 1 GiB the descriptor fills
// sectors 1 to 20, so the redundant directory starts at 21. One directory sector and 32 tables of
// 4 sectors make 129, which puts the primary directory at 150 and the end at 279, rounded up to
// the grain boundary 384. For 1000 bytes there is one table: 21 + 1 + 4 = 26, and the end, 31,
// rounds up to 128.
TEST_F(Vmdk, CreatedSparseLayoutAndDescriptor)
{
    // Cylinders are rounded down: 2097152 / (16 * 63) gives 2080, 2097152 / (255 * 63) gives 130,
    // and a disk of 2 sectors gives 0.
    const struct {
        const char *opts;
        uint64_t capacity, rgd, gd, grain_offset;
        uint32_t version, flags;
        const char *hw, *heads, *cylinders, *adapter;
    } cases[] = {
        {"size=1G", 2097152, 21, 150, 384, 1, 0x3, "4", "16", "2080", "ide"},
        {"size=1G,compat6=on,adapter_type=lsilogic", 2097152, 21, 150, 384, 1, 0x3, "6", "255",
         "130", "lsilogic"},
        {"size=1000,zeroed_grain=on,hwversion=7", 2, 21, 22 + 4, 128, 2, 0x7, "7", "16", "0",
         "ide"},
        {"size=1G,subformat=streamOptimized", 2097152, 21, 150, 384, 3, 0x30003, "4", "16",
         "2080", "ide"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opts);
        // The counter moves on here, so the extent line further down has to use n - 1 to name the
        // same file. The first image, l0.vmdk, is read once more after the loop.
        const std::string f = path("l" + std::to_string(n++) + ".vmdk");
        ASSERT_EQ(create(f, c.opts), "");
        const Bytes b = fmttest::file_bytes(f);
        // A new image ends exactly where its first grain would go, so creation allocates no guest
        // data. For 1 GiB that is 384 * 512 = 196608 bytes.
        ASSERT_EQ(b.size(), c.grain_offset * 512);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "KDMV");
        EXPECT_EQ(get_le(b, 4, 4), c.version);
        EXPECT_EQ(get_le(b, 8, 4), c.flags);
        EXPECT_EQ(get_le(b, 12, 8), c.capacity);
        EXPECT_EQ(get_le(b, 20, 8), 128u);
        EXPECT_EQ(get_le(b, 28, 8), 1u);
        EXPECT_EQ(get_le(b, 36, 8), 20u);
        EXPECT_EQ(get_le(b, 44, 4), 512u);
        EXPECT_EQ(get_le(b, 48, 8), c.rgd);
        EXPECT_EQ(get_le(b, 56, 8), c.gd);
        EXPECT_EQ(get_le(b, 64, 8), c.grain_offset);
        // In file order these four bytes are LF, space, CR, LF. A transfer that converts line ends
        // would alter them. The header is packed, which is why the field sits at the odd offset
        // 73.
        EXPECT_EQ(get_le(b, 73, 4), 0x0A0D200Au);
        EXPECT_EQ(get_le(b, 77, 2), c.version == 3 ? 1u : 0u);
        /* Both directories name consecutive tables after themselves. */
        const uint64_t gd_sectors = 1; /* at most 128 tables here */
        // An entry takes 4 bytes, so one sector names 128 tables and the first table follows
        // directly in the next sector. With 1 GiB the redundant directory at 21 names table 22 and
        // the primary at 150 names 151.
        EXPECT_EQ(get_le(b, c.rgd * 512, 4), c.rgd + gd_sectors);
        EXPECT_EQ(get_le(b, c.gd * 512, 4), c.gd + gd_sectors);

        const std::string d = text_of(b, 512);
        EXPECT_NE(d.find("parentCID=ffffffff\n"), std::string::npos) << d;
        EXPECT_NE(d.find("ddb.virtualHWVersion = \"" + std::string(c.hw) + "\""),
                  std::string::npos) << d;
        EXPECT_NE(d.find("ddb.geometry.heads = \"" + std::string(c.heads) + "\""),
                  std::string::npos) << d;
        EXPECT_NE(d.find("ddb.geometry.cylinders = \"" + std::string(c.cylinders) + "\""),
                  std::string::npos) << d;
        EXPECT_NE(d.find("ddb.adapterType = \"" + std::string(c.adapter) + "\""),
                  std::string::npos) << d;
        // The extent line holds the bare file name without the folder, although create() was given
        // a full path. That lets the image move together with its folder.
        EXPECT_NE(d.find("RW " + std::to_string(c.capacity) + " SPARSE \"l" +
                         std::to_string(n - 1) + ".vmdk\"\n"),
                  std::string::npos) << d;

        BlockBackend *blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(blk_getlength(blk), (int64_t)(c.capacity * 512));
        blk_unref(blk);
    }
    /* 1 GiB: 32 grain tables, their entries in both directories. */
    const Bytes b = fmttest::file_bytes(path("l0.vmdk"));
    // Tables are 4 sectors apart because 512 entries of 4 bytes fill 2048 bytes. The last
    // redundant table starts at 22 + 124 = 146 and ends at 150, where the primary directory
    // begins. Entry 32, one past the last table, must stay zero.
    EXPECT_EQ(get_le(b, 21 * 512 + 31 * 4, 4), 22u + 4 * 31);
    EXPECT_EQ(get_le(b, 150 * 512 + 31 * 4, 4), 151u + 4 * 31);
    EXPECT_EQ(get_le(b, 150 * 512 + 32 * 4, 4), 0u);
}

TEST_F(Vmdk, CreatedSplitAndFlatFiles)
{
    const std::string f = path("big.vmdk");
    // 5 GiB is cut into extents of at most 2 GiB, or 4194304 sectors, which leaves 2097152 sectors
    // for the third. The trailing 0 on each line is the extent's start offset within its file.
    ASSERT_EQ(create(f, "size=5G,subformat=twoGbMaxExtentFlat"), "");
    const std::string d = text_of(fmttest::file_bytes(f), 0);
    EXPECT_NE(d.find("createType=\"twoGbMaxExtentFlat\"\n"), std::string::npos);
    EXPECT_NE(d.find("RW 4194304 FLAT \"big-f001.vmdk\" 0\n"
                     "RW 4194304 FLAT \"big-f002.vmdk\" 0\n"
                     "RW 2097152 FLAT \"big-f003.vmdk\" 0\n"),
              std::string::npos) << d;
    const int64_t sizes[] = {2 * GiB, 2 * GiB, 1 * GiB};
    for (int i = 0; i < 3; i++) {
        struct stat st;
        const std::string e = path("big-f00" + std::to_string(i + 1) + ".vmdk");
        // The extents are measured with stat rather than read with file_bytes, which would pull
        // gigabytes into memory.
        ASSERT_EQ(stat(e.c_str(), &st), 0) << e;
        EXPECT_EQ(st.st_size, sizes[i]);
    }
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), 5 * GiB);
    blk_unref(blk);

    // A size that is not a multiple of 512 is rounded up: 1000 bytes become 2 sectors, so the data
    // file has 1024 bytes.
    ASSERT_EQ(create(path("m.vmdk"), "size=1000,subformat=monolithicFlat"), "");
    EXPECT_EQ(fmttest::file_bytes(path("m-flat.vmdk")).size(), 1024u);
    EXPECT_NE(text_of(fmttest::file_bytes(path("m.vmdk")), 0).find("RW 2 FLAT \"m-flat.vmdk\" 0"),
              std::string::npos);

    // 3 GiB gives a full first extent and a second one of 1 GiB. The second file is a sparse image
    // with a header of its own, whose capacity at byte 12 is 2097152 sectors: the extent's size,
    // not the disk's.
    ASSERT_EQ(create(path("s.vmdk"), "size=3G,subformat=twoGbMaxExtentSparse"), "");
    const Bytes s2 = fmttest::file_bytes(path("s-s002.vmdk"));
    // Stops the test before get_le reads header bytes that a missing or cut file would not have.
    ASSERT_GT(s2.size(), 80u);
    EXPECT_EQ(get_le(s2, 12, 8), 2097152u);
}

TEST_F(Vmdk, CreationErrors)
{
    // This test never creates x.vmdk, so the refusal of a backing file for a flat image has to be
    // reported ahead of any failure to open it.
    const struct {
        std::string opts, msg;
    } cases[] = {
        {"size=1M,subformat=monolithicFlat,zeroed_grain=on", "Flat image can't enable zeroed grain"},
        {"size=1M,subformat=twoGbMaxExtentFlat,backing_file=x.vmdk",
         "Flat image can't have backing file"},
        {"size=1M,adapter_type=scsi", "Unknown adapter type: 'scsi'"},
        {"size=1M,subformat=sparse", "Unknown subformat: 'sparse'"},
        {"size=1M,compat6=on,hwversion=7", "compat6 cannot be enabled with hwversion set"},
        {"size=0,subformat=monolithicFlat", "Image size must be at least one sector"},
        {"size=0,subformat=twoGbMaxExtentSparse", "Image size must be at least one sector"},
        {"size=0", "Image size must be at least one sector"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opts);
        // The whole message is compared here, not a part of it, so a change in the driver's
        // wording has to be made in this table too.
        EXPECT_EQ(create(path("e.vmdk"), c.opts), c.msg);
    }
}

/* Writes a model of guest data through every subformat, reopens and reads
 * it back, including pieces that cross grains and extents. */
TEST_F(Vmdk, ReadWriteEverySubformat)
{
    const struct {
        const char *opts;
        int64_t size;
    } cases[] = {
        {"subformat=monolithicSparse", 3 * MiB + 1000},
        {"subformat=monolithicSparse,zeroed_grain=on", 3 * MiB},
        {"subformat=monolithicFlat", 3 * MiB},
        {"subformat=twoGbMaxExtentSparse", 2 * GiB + MiB},
        {"subformat=twoGbMaxExtentFlat", 2 * GiB + MiB},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string f = path("rw" + std::to_string(n++) + ".vmdk");
        ASSERT_EQ(create(f, std::string(c.opts) + ",size=" + std::to_string(c.size)), "");
        // The guest sees whole sectors. 3 MiB + 1000 bytes becomes 6146 sectors, or 3146752 bytes,
        // and the write near the end is placed relative to this rounded size.
        const int64_t size = ROUND_UP(c.size, 512);
        struct W {
            int64_t off;
            size_t len;
        };
        // The order matters because some ranges overlap. The write at 12345 runs to 212345 and
        // covers both the one around the first grain boundary and the place of the last,
        // whole-grain write, which then replaces its part again. The write at size - 700 ends on
        // the very last guest byte.
        std::vector<W> writes = {{0, 512}, {GRAIN - 100, 300}, {12345, 200000},
                                 {size - 700, 700}, {size / 2 - 5000, 10000},
                                 {2 * GRAIN, (size_t)GRAIN}};
        if (size > 2 * GiB) {
            // The first extent holds 2 GiB, so this write puts 3000 bytes into each file.
            writes.push_back({2 * GiB - 3000, 6000}); /* across two extents */
        }
        std::vector<std::pair<int64_t, Bytes>> model;
        {
            BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
            ASSERT_NE(blk, nullptr);
            ASSERT_EQ(blk_getlength(blk), size);
            for (const auto &w : writes) {
                // The seed comes from the offset so that overlapping writes carry different data:
                // offsets 65436, 12345 and 131072 give the seeds 176, 46 and 50. Equal patterns
                // could hide a write that landed in the wrong order.
                model.push_back({w.off, pattern(w.len, (int)(w.off % 251))});
                fmttest::must_write(blk, w.off, model.back().second);
            }
            blk_unref(blk);
        }
        // Reading through a fresh open shows that data and tables reached the files and did not
        // merely sit in the first open's memory.
        BlockBackend *blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        /* The last writer of each byte wins. */
        for (const auto &w : writes) {
            // Each window starts up to 1000 bytes before the write and runs past its end, so stray
            // changes to the neighbours show as well. It is clamped to the disk: for the last
            // write it starts at size - 1700 and shrinks from 2700 to 1700 bytes, and for offset 0
            // it starts at 0.
            Bytes expect((size_t)w.len + 2000, 0);
            const int64_t from = MAX((int64_t)0, w.off - 1000);
            const size_t len = (size_t)MIN((int64_t)expect.size(), size - from);
            expect.resize(len);
            // Replays all the writes in their original order into the zeroed window. Bytes that no
            // write touched stay zero, as unallocated space must read.
            for (const auto &m : model) {
                for (size_t i = 0; i < m.second.size(); i++) {
                    const int64_t at = m.first + (int64_t)i;
                    if (at >= from && at < from + (int64_t)len) {
                        expect[(size_t)(at - from)] = m.second[i];
                    }
                }
            }
            EXPECT_TRUE(fmttest::must_read(blk, from, len) == expect) << "at " << from;
        }
        blk_unref(blk);
    }
}

/* An allocating write puts the grain's data first and then the same entry
 * into the primary and the redundant table; the CID changes with the
 * first write of an open only. */
TEST_F(Vmdk, AllocationTablesAndCid)
{
    const std::string f = path("a.vmdk");
    ASSERT_EQ(create(f, "size=64M"), "");
    const std::string cid0 = text_of(fmttest::file_bytes(f), 512);
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    const Bytes p = pattern(1000, 3);
    // This write covers 1000 bytes inside grain 5, so the driver has to fill the rest of the new
    // grain. The file is then copied while still open, which shows that the tables are updated by
    // the write itself and not at close.
    fmttest::must_write(blk, 5 * GRAIN + 100, p);
    const Bytes after1 = fmttest::file_bytes(f);
    // Grain 700 belongs to the second grain table (700 / 512 = 1), so the two writes together use
    // two directory entries.
    fmttest::must_write(blk, 700 * GRAIN, p);
    const Bytes after2 = fmttest::file_bytes(f);
    blk_unref(blk);

    const uint64_t gd = get_le(after1, 56, 8), rgd = get_le(after1, 48, 8);
    const uint32_t g5 = gt_entry(after1, gd, 5);
    EXPECT_EQ(g5, get_le(after1, 64, 8)); /* the first grain after the metadata */
    EXPECT_EQ(gt_entry(after1, rgd, 5), g5);
    // Grains are placed in the file in the order of allocation, not of guest address. Grain 700
    // comes second and therefore lies directly behind grain 5, 128 sectors further on.
    EXPECT_EQ(gt_entry(after2, gd, 700), g5 + 128);
    EXPECT_EQ(gt_entry(after2, rgd, 700), g5 + 128);
    // The guest bytes start 100 bytes into the grain, and the byte before them must be zero fill.
    EXPECT_TRUE(Bytes(after1.begin() + g5 * 512 + 100, after1.begin() + g5 * 512 + 1100) == p);
    EXPECT_EQ(after1[g5 * 512 + 99], 0);

    /* Tables beyond the 16 cached ones are read again when needed. */
    {
        const std::string big = path("big.vmdk");
        ASSERT_EQ(create(big, "size=1G"), "");
        BlockBackend *b = open(big, BDRV_O_READ_WRITE);
        ASSERT_NE(b, nullptr);
        // 1 GiB has 32 tables of 32 MiB each, twice what the cache holds. Write t goes to grain t
        // of table t, so a lookup in the wrong table finds another entry instead of a lucky match.
        for (int t = 0; t < 32; t++) {
            fmttest::must_write(b, t * 32 * MiB + t * GRAIN, pattern(512, t));
        }
        // The order jumps between tables written early and late, so tables have to be replaced and
        // loaded back while reading.
        for (int t : {0, 31, 5, 17, 16, 1, 30}) {
            EXPECT_TRUE(fmttest::must_read(b, t * 32 * MiB + t * GRAIN, 512) == pattern(512, t));
        }
        blk_unref(b);
    }

    const std::string cid1 = text_of(after1, 512), cid2 = text_of(after2, 512);
    // The text before "parentCID" holds the image's own CID, so a difference there means a new
    // CID. The second write of the same open leaves the whole descriptor unchanged.
    EXPECT_NE(cid1.substr(0, cid1.find("parentCID")), cid0.substr(0, cid0.find("parentCID")));
    EXPECT_EQ(cid1, cid2);
    EXPECT_NE(cid1.find("\nparentCID=ffffffff\ncreateType=\"monolithicSparse\""),
              std::string::npos) << cid1;
}

/* A write that fails at any step of an allocation leaves tables that
 * point only at complete grains, and the next write succeeds. The steps of
 * a partial-grain allocation: fill before, fill after, guest bytes, the
 * primary entry, the redundant entry, then the CID. */
TEST_F(Vmdk, FailedAllocationStepLeavesConsistentTables)
{
    for (int fail_at = 1; fail_at <= 6; fail_at++) {
        SCOPED_TRACE(fail_at);
        const std::string f = path("fail" + std::to_string(fail_at) + ".vmdk");
        ASSERT_EQ(create(f, "size=4M"), "");
        g_setenv("FAIL_AT_WRITE", std::to_string(fail_at).c_str(), true);
        BlockBackend *blk = fmttest::open_over_killer(f, "vmdk");
        ASSERT_NE(blk, nullptr);
        const Bytes a = pattern(3000, 5);
        // Failures in the later steps must reach the caller too, even the CID update that comes
        // after the data and both entries. The write leaves 1000 bytes before it and 61536 after
        // it to fill, so both fill steps take place.
        EXPECT_LT(blk_pwrite(blk, GRAIN + 1000, a.data(), (int)a.size(), (BdrvRequestFlags)0), 0);
        const Bytes again = pattern(512, 6);
        // Goes through the same open backend, so the failed attempt must not leave the driver in a
        // state that blocks or misplaces later allocations.
        fmttest::must_write(blk, 2 * GRAIN, again);
        blk_unref(blk);
        g_unsetenv("FAIL_AT_WRITE");

        blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        const Bytes g = fmttest::must_read(blk, GRAIN, (size_t)GRAIN);
        Bytes written(GRAIN, 0);
        std::copy(a.begin(), a.end(), written.begin() + 1000);
        // Only two results are allowed: the grain is still unallocated and reads as zeroes, or it
        // is complete. A mix would mean that an entry was written before the data it points to.
        EXPECT_TRUE(g == Bytes(GRAIN, 0) || g == written);
        EXPECT_TRUE(fmttest::must_read(blk, 2 * GRAIN, 512) == again);
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, 0);
        blk_unref(blk);
        const Bytes b = fmttest::file_bytes(f);
        const uint32_t primary = gt_entry(b, get_le(b, 56, 8), 1);
        const uint32_t backup = gt_entry(b, get_le(b, 48, 8), 1);
        // The redundant entry is written after the primary one, so a failure between them may
        // leave it at 0. It must never name another grain than the primary does.
        EXPECT_TRUE(backup == 0 || backup == primary);
    }
}

TEST_F(Vmdk, ZeroedGrains)
{
    const std::string f = path("z.vmdk");
    ASSERT_EQ(create(f, "size=4M,zeroed_grain=on"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    // Filling five grains first makes the later zeroes replace allocated data. Grain 4 is outside
    // the zeroed range.
    const Bytes data = pattern(5 * GRAIN, 1);
    fmttest::must_write(blk, 0, data);
    BlockDriverState *bs = blk_bs(blk);
    const uint64_t before = fmttest::file_bytes(f).size();
    /* Whole grains become zeroed entries; the half grain at the end is
     * written as data. */
    ASSERT_EQ(blk_pwrite_zeroes(blk, GRAIN, (int)(2 * GRAIN + GRAIN / 2), (BdrvRequestFlags)0), 0);
    EXPECT_TRUE(fmttest::must_read(blk, GRAIN, 2 * GRAIN + GRAIN / 2) ==
                Bytes(2 * GRAIN + GRAIN / 2, 0));
    EXPECT_TRUE(fmttest::must_read(blk, 3 * GRAIN + GRAIN / 2, GRAIN / 2) ==
                Bytes(data.begin() + 3 * GRAIN + GRAIN / 2, data.begin() + 4 * GRAIN));
    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;
    // Only the zero bit is compared, since the driver may set other status bits alongside it.
    EXPECT_EQ(bdrv_block_status(bs, GRAIN, GRAIN, &pnum, &map, &file) & BDRV_BLOCK_READS_ZERO,
              BDRV_BLOCK_READS_ZERO);
    blk_unref(blk);
    const Bytes b = fmttest::file_bytes(f);
    // Grain 3 was already allocated, so its zeroed half is overwritten in place and the file does
    // not grow.
    EXPECT_EQ(b.size(), before); /* no data written */
    // Both directories must agree. The entry value 1 marks a zeroed grain and not sector 1, while
    // grain 3 still holds a real sector number.
    for (uint64_t sector : {get_le(b, 56, 8), get_le(b, 48, 8)}) {
        EXPECT_EQ(gt_entry(b, sector, 1), 1u);
        EXPECT_EQ(gt_entry(b, sector, 2), 1u);
        EXPECT_GT(gt_entry(b, sector, 3), 1u);
    }
}

TEST_F(Vmdk, StreamOptimizedGrains)
{
    const std::string f = path("so.vmdk");
    ASSERT_EQ(create(f, "size=1000000,subformat=streamOptimized"), "");
    // 1000000 rounded up to a sector is 1954 * 512 = 1000448 bytes. That is 15 whole grains and a
    // tail of 17408 bytes, so the tail write starts on a grain boundary and ends at the end of the
    // disk.
    const int64_t size = 1000448;
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    const Bytes g0 = pattern(GRAIN, 5), tail = pattern(size % GRAIN, 6);
    fmttest::must_write(blk, 0, g0);
    fmttest::must_write(blk, size - (int64_t)tail.size(), tail); /* short last grain */
    ASSERT_EQ(blk_pwrite_compressed(blk, 3 * GRAIN, g0.data(), (int)GRAIN), 0);
    /* A grain is written once; pieces of grains cannot be read back. */
    EXPECT_LT(blk_pwrite(blk, 0, g0.data(), (int)GRAIN, (BdrvRequestFlags)0), 0);
    EXPECT_LT(blk_pwrite(blk, 5 * GRAIN, g0.data(), 4096, (BdrvRequestFlags)0), 0);
    EXPECT_LT(blk_pwrite(blk, 6 * GRAIN + 512, g0.data(), 4096, (BdrvRequestFlags)0), 0);
    // The tables and the footer are written at close, so the file can only be examined after this.
    blk_unref(blk);

    /* Closed, the image ends in the stream's tail: the grain tables and
     * the directory behind their markers, the footer, end of stream. */
    const Bytes b = fmttest::file_bytes(f);
    ASSERT_EQ(b.size() % 512, 0u);
    // All ones in the leading header's directory field says that the directory's place is given by
    // the footer. The real sector is therefore read from the footer's copy of the header, the last
    // sector but one.
    EXPECT_EQ(get_le(b, 56, 8), ~(uint64_t)0);
    const size_t foot = b.size() - 1024;
    // A marker takes the sector directly before the structure it announces and holds its type at
    // byte 12: 3 for the footer, 2 for the directory and 1 for a grain table. That is why each
    // check steps back by one sector.
    EXPECT_EQ(get_le(b, foot - 512 + 12, 4), 3u);
    EXPECT_EQ(std::string(b.begin() + foot, b.begin() + foot + 4), "KDMV");
    EXPECT_TRUE(Bytes(b.end() - 512, b.end()) == Bytes(512, 0));
    const uint64_t gd = get_le(b, foot + 56, 8);
    EXPECT_EQ(get_le(b, (gd - 1) * 512 + 12, 4), 2u);
    EXPECT_EQ(get_le(b, (gt_entry_table(b, gd) - 1) * 512 + 12, 4), 1u);
    const uint32_t e0 = gt_entry(b, gd, 0);
    EXPECT_EQ(e0, get_le(b, 64, 8)); /* grains follow the header area */
    // A compressed grain starts with the guest sector in 8 bytes and the length of the compressed
    // data in 4. Grain 3 therefore carries 3 * 128 = 384. The length must be under 16 KiB, a
    // quarter of the grain, which shows that the data really was compressed.
    EXPECT_EQ(get_le(b, e0 * 512, 8), 0u);                      /* marker: lba */
    EXPECT_LT(get_le(b, e0 * 512 + 8, 4), (uint64_t)GRAIN / 4); /* compressed */
    const uint32_t e3 = gt_entry(b, gd, 3);
    EXPECT_EQ(get_le(b, e3 * 512, 8), 3u * 128);

    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_TRUE(fmttest::must_read(blk, 0, GRAIN) == g0);
    // A piece from the middle of a compressed grain requires inflating the grain and copying the
    // part asked for.
    EXPECT_TRUE(fmttest::must_read(blk, 3 * GRAIN + 1000, 500) ==
                Bytes(g0.begin() + 1000, g0.begin() + 1500));
    EXPECT_TRUE(fmttest::must_read(blk, size - (int64_t)tail.size(), tail.size()) == tail);
    EXPECT_TRUE(fmttest::must_read(blk, GRAIN, 4096) == Bytes(4096, 0));
    BlockDriverInfo bdi = {};
    ASSERT_EQ(bdrv_get_info(blk_bs(blk), &bdi), 0);
    // Tells callers that plain partial writes will not do; the cluster size gives the unit that
    // they must write.
    EXPECT_TRUE(bdi.needs_compressed_writes);
    EXPECT_EQ(bdi.cluster_size, GRAIN);
    blk_unref(blk);
}

/* A stream-optimised image written in two opens keeps every grain; its
 * footer is checked. */
TEST_F(Vmdk, StreamOptimizedReopenAndFooter)
{
    const std::string f = path("sf.vmdk");
    ASSERT_EQ(create(f, "size=1M,subformat=streamOptimized"), "");
    for (int round = 0; round < 2; round++) {
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        // The first round writes grain 1 and the second grain 5. The second open has to load the
        // tables that the first one wrote at close and then write a tail that names both grains.
        fmttest::must_write(blk, (1 + 4 * round) * GRAIN, pattern(GRAIN, 9 + round));
        blk_unref(blk);
    }
    Bytes b = fmttest::file_bytes(f);
    BlockBackend *blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_TRUE(fmttest::must_read(blk, GRAIN, GRAIN) == pattern(GRAIN, 9));
    EXPECT_TRUE(fmttest::must_read(blk, 5 * GRAIN, GRAIN) == pattern(GRAIN, 10));
    EXPECT_TRUE(fmttest::must_read(blk, 0, GRAIN) == Bytes(GRAIN, 0));
    blk_unref(blk);

    // The last sector must be the end-of-stream marker, of type 0. Setting its type to 1, the
    // value of a grain-table marker, breaks the ending while the footer before it stays intact.
    put_le(b, b.size() - 512 + 12, 4, 1); /* end-of-stream type */
    fmttest::put_file(f, b);
    EXPECT_EQ(open_error(f), "Invalid footer");
}

TEST_F(Vmdk, BackingFileAndCid)
{
    const std::string base = path("base.vmdk"), top = path("top.vmdk");
    ASSERT_EQ(create(base, "size=4M"), "");
    {
        // The base gets its data, and with it a new CID, before the overlay is created. The
        // overlay thus records the CID that the base still has when the two are first opened
        // together.
        BlockBackend *blk = open(base, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        fmttest::must_write(blk, 0, pattern(4 * GRAIN, 2));
        blk_unref(blk);
    }
    ASSERT_EQ(create(top, "size=4M,backing_file=base.vmdk"), "");
    EXPECT_NE(text_of(fmttest::file_bytes(top), 512).find("parentFileNameHint=\"base.vmdk\""),
              std::string::npos);
    const Bytes base_data = pattern(4 * GRAIN, 2);
    {
        BlockBackend *blk = open(top, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        // The descriptor stores the name as given, but the open driver reports it with a folder in
        // front: a relative name is resolved against the image that holds it, not the working
        // directory.
        EXPECT_TRUE(g_str_has_suffix(blk_bs(blk)->backing_file, "/base.vmdk"))
            << blk_bs(blk)->backing_file;
        EXPECT_TRUE(fmttest::must_read(blk, 0, 4 * GRAIN) == base_data);
        /* A partial write copies the rest of the grain from the parent. */
        const Bytes p = pattern(1000, 7);
        fmttest::must_write(blk, GRAIN + 3000, p);
        Bytes expect(base_data.begin() + GRAIN, base_data.begin() + 2 * GRAIN);
        std::copy(p.begin(), p.end(), expect.begin() + 3000);
        EXPECT_TRUE(fmttest::must_read(blk, GRAIN, GRAIN) == expect);
        blk_unref(blk);
    }
    /* A parent written since breaks the link: unallocated reads fail. */
    {
        BlockBackend *blk = open(base, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        // The first write of this open gives the base another CID, while the overlay keeps the
        // recorded one.
        fmttest::must_write(blk, 0, pattern(512, 4));
        blk_unref(blk);
    }
    BlockBackend *blk = open(top, 0);
    ASSERT_NE(blk, nullptr);
    Bytes buf(512);
    // Grain 0 was never written in the overlay, so the read needs the parent. The image itself
    // still opens; the mismatch shows only here, as -EINVAL instead of data from a changed parent.
    EXPECT_EQ(blk_pread(blk, 0, buf.data(), 512), -EINVAL);
    blk_unref(blk);

    EXPECT_EQ(create(path("t2.vmdk"), "size=1M,backing_file=missing.vmdk").empty(), false);
}

TEST_F(Vmdk, HandWrittenDescriptor)
{
    /* Two flat extents, one at an offset in its file, and a sparse one;
     * skipped lines between them. */
    Bytes f1(2048, 0), f2(4096, 0);
    for (size_t i = 0; i < f1.size(); i++) {
        f1[i] = (uint8_t)(i + 1);
    }
    for (size_t i = 0; i < f2.size(); i++) {
        f2[i] = (uint8_t)(i * 3);
    }
    fmttest::put_file(path("one.bin"), f1);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    fmttest::put_file(path("sub/two.bin"), f2);
    ASSERT_EQ(create(path("sub/sp.vmdk"), "size=1M"), "");
    // The two lines that name "nothing" would fail if they were opened, so the test also proves
    // that RDONLY and zero-length extents are passed over without taking guest space. The offset 2
    // counts sectors, so two.bin is used from byte 1024.
    put_text(path("d.vmdk"), "# Disk DescriptorFile\nversion=1\nCID=12ab\nparentCID=ffffffff\n"
                             "createType=\"monolithicFlat\"\n"
                             "RW 4 FLAT \"one.bin\" 0\n"
                             "RDONLY 4 FLAT \"nothing\" 0\n"
                             "RW 0 SPARSE \"nothing\"\n"
                             "RW 4 FLAT \"./sub/two.bin\" 2\r\n"
                             "RW 2048 SPARSE \"sub/sp.vmdk\"\n");
    BlockBackend *blk = open(path("d.vmdk"), BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    // The three extents that count have 4, 4 and 2048 sectors. They are laid end to end in the
    // order of their lines, so the sparse one starts at guest byte 4096.
    EXPECT_EQ(blk_getlength(blk), 8 * 512 + MiB);
    EXPECT_TRUE(fmttest::must_read(blk, 0, 2048) == f1);
    EXPECT_TRUE(fmttest::must_read(blk, 2048, 2048) == Bytes(f2.begin() + 1024, f2.begin() + 3072));
    /* A write across the flat and sparse extents. */
    const Bytes p = pattern(3000, 8);
    // The range 3000 to 6000 is split at 4096: 1096 bytes go to two.bin and 1904 to the sparse
    // file. one.bin covers only the first 2048 bytes and keeps its content for the checks that
    // follow.
    fmttest::must_write(blk, 3000, p);
    EXPECT_TRUE(fmttest::must_read(blk, 3000, 3000) == p);
    ImageInfoSpecific *info = bdrv_get_specific_info(blk_bs(blk));
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->u.vmdk.data->create_type, "monolithicFlat");
    // The CID is parsed as hexadecimal. This is asked after the write and still gives the value
    // read at open, while the file itself is shown below to hold another one.
    EXPECT_EQ(info->u.vmdk.data->cid, 0x12ab);
    EXPECT_EQ(info->u.vmdk.data->parent_cid, 0xffffffff);
    ASSERT_NE(info->u.vmdk.data->extents, nullptr);
    EXPECT_STREQ(info->u.vmdk.data->extents->value->format, "FLAT");
    yapi_free_ImageInfoSpecific(info);
    blk_unref(blk);
    const Bytes two = fmttest::file_bytes(path("sub/two.bin"));
    // Guest byte 3000 is 952 bytes into the second extent, and that extent starts 1024 bytes into
    // its file.
    EXPECT_TRUE(Bytes(two.begin() + 1024 + 952, two.begin() + 1024 + 2048) ==
                Bytes(p.begin(), p.begin() + 1096));
    /* The descriptor got a new CID and keeps its extent lines. */
    const std::string d = text_of(fmttest::file_bytes(path("d.vmdk")), 0);
    EXPECT_EQ(d.find("CID=12ab\n"), std::string::npos);
    EXPECT_NE(d.find("RW 2048 SPARSE \"sub/sp.vmdk\"\n"), std::string::npos);

    /* The CID line may follow the parentCID line: only its value changes. */
    put_text(path("d2.vmdk"), "# Disk DescriptorFile\nparentCID=ffffffff\nCID=77\n"
                              "createType=\"monolithicFlat\"\nRW 4 FLAT \"one.bin\" 0\n");
    blk = open(path("d2.vmdk"), BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    info = bdrv_get_specific_info(blk_bs(blk));
    EXPECT_EQ(info->u.vmdk.data->cid, 0x77);
    yapi_free_ImageInfoSpecific(info);
    // Writes the content that one.bin already has, so the holder image further down can still be
    // compared with f1.
    fmttest::must_write(blk, 0, f1);
    blk_unref(blk);
    const std::string d2 = text_of(fmttest::file_bytes(path("d2.vmdk")), 0);
    EXPECT_EQ(d2.find("# Disk DescriptorFile\nparentCID=ffffffff\nCID="), 0u) << d2;
    EXPECT_EQ(d2.find("CID=77\n"), std::string::npos) << d2;
    EXPECT_NE(d2.find("\ncreateType=\"monolithicFlat\"\nRW 4 FLAT \"one.bin\" 0\n"),
              std::string::npos) << d2;

    /* A "COWD" extent: 4096-entry tables, no redundant directory. */
    Bytes cowd(64 * 512 + 8192, 0);
    std::copy_n("COWD", 4, cowd.begin());
    put_le(cowd, 4, 4, 1);
    put_le(cowd, 12, 4, 256); /* sectors */
    put_le(cowd, 16, 4, 16);  /* 8 KiB grains */
    put_le(cowd, 20, 4, 4);   /* directory at sector 4 */
    put_le(cowd, 24, 4, 1);
    put_le(cowd, 4 * 512, 4, 5);  /* table at sector 5 */
    put_le(cowd, 5 * 512 + 4, 4, 64); /* grain 1 at sector 64 */
    const Bytes g = pattern(8192, 11);
    std::copy(g.begin(), g.end(), cowd.begin() + 64 * 512);
    fmttest::put_file(path("c.cowd"), cowd);
    put_text(path("d3.vmdk"), "CID=1\nparentCID=ffffffff\ncreateType=\"vmfsSparse\"\n"
                              "RW 256 VMFSSPARSE \"c.cowd\"\n");
    blk = open(path("d3.vmdk"), 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), 256 * 512);
    EXPECT_TRUE(fmttest::must_read(blk, 0, 8192) == Bytes(8192, 0));
    EXPECT_TRUE(fmttest::must_read(blk, 8192, 8192) == g);
    blk_unref(blk);

    /* A capacity-0 sparse header holding a descriptor opens its extents. */
    Bytes holder(4096, 0);
    std::copy_n("KDMV", 4, holder.begin());
    put_le(holder, 4, 4, 1);
    put_le(holder, 28, 8, 1);
    put_le(holder, 36, 8, 7);
    const std::string txt = "createType=\"monolithicFlat\"\nRW 4 FLAT \"one.bin\" 0\n";
    std::copy(txt.begin(), txt.end(), holder.begin() + 512);
    fmttest::put_file(path("holder.vmdk"), holder);
    blk = open(path("holder.vmdk"), 0, nullptr);
    /* Its own CID is read from its descriptor at sector 1: none here. */
    EXPECT_EQ(blk, nullptr);
    const std::string txt2 = "CID=5\nparentCID=ffffffff\n" + txt;
    // The longer text starts at the same place and ends with the old one, so it overwrites it
    // completely and no stale line remains behind it.
    std::copy(txt2.begin(), txt2.end(), holder.begin() + 512);
    fmttest::put_file(path("holder.vmdk"), holder);
    blk = open(path("holder.vmdk"), 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_TRUE(fmttest::must_read(blk, 0, 2048) == f1);
    blk_unref(blk);
}

/* The first write gives the descriptor a new CID and keeps whatever else
 * its line holds (a parentCID, a comment, a line end of CR LF), so that an
 * image opened and written always opens again, with the same parent CID. */
TEST_F(Vmdk, CidRewriteKeepsTheRestOfItsLine)
{
    fmttest::put_file(path("one.bin"), Bytes(2048, 1));
    // Each case replaces the number together with its "0x" and any blanks in front of it, and
    // nothing after it. "CID= 7 # first" therefore continues with " # first" straight after the
    // new digits.
    const struct {
        std::string line, rest; /* rest: what follows the number after the write */
    } cases[] = {
        {"CID=1 parentCID=ffffffff\n", " parentCID=ffffffff\n"},
        {"CID=0x1A2b\tparentCID=12\r\n", "\tparentCID=12\r\n"},
        {"CID= 7 # first\nparentCID=ffffffff\n", " # first\nparentCID=ffffffff\n"},
        {"CID=ab\nparentCID=ffffffff\n", "\nparentCID=ffffffff\n"},
    };
    const std::string extent = "createType=\"monolithicFlat\"\nRW 4 FLAT \"one.bin\" 0\n";
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string f = path("cid" + std::to_string(n++) + ".vmdk");
        put_text(f, "# Disk DescriptorFile\n" + c.line + extent);
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        ImageInfoSpecific *info = bdrv_get_specific_info(blk_bs(blk));
        // Remembered before the write, so that it can be compared with what the rewritten text
        // yields at the second open.
        const uint32_t parent_cid = info->u.vmdk.data->parent_cid;
        yapi_free_ImageInfoSpecific(info);
        fmttest::must_write(blk, 0, pattern(512, 1));
        blk_unref(blk);

        const std::string d = text_of(fmttest::file_bytes(f), 0);
        // With position 0, rfind tests for a prefix. The prefix is 26 characters long, 22 for the
        // first line and 4 for "CID=", which is where the 26 in the following lines comes from.
        ASSERT_EQ(d.rfind("# Disk DescriptorFile\nCID=", 0), 0u) << d;
        const size_t digits = strspn(d.c_str() + 26, "0123456789abcdef");
        EXPECT_GT(digits, 0u) << d;
        // Everything after the new number must match byte for byte. This also catches digits left
        // over from an old number longer than the new one.
        EXPECT_EQ(d.substr(26 + digits), c.rest + extent) << d;
        std::string msg;
        blk = open(f, BDRV_O_READ_WRITE, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        info = bdrv_get_specific_info(blk_bs(blk));
        // The second open does not write, so the CID it reports must be the number now in the
        // text, read as hexadecimal.
        EXPECT_EQ(info->u.vmdk.data->cid, strtoul(d.substr(26, digits).c_str(), nullptr, 16));
        EXPECT_EQ(info->u.vmdk.data->parent_cid, parent_cid);
        yapi_free_ImageInfoSpecific(info);
        EXPECT_EQ(fmttest::must_read(blk, 0, 512), pattern(512, 1));
        blk_unref(blk);
    }
}

/* Hostile descriptors and headers give clear errors, never a crash or a
 * reach outside the descriptor's folder. */
TEST_F(Vmdk, HostileDescriptors)
{
    fmttest::put_file(path("one.bin"), Bytes(2048, 1));
    const std::string head = "version=1\nCID=1\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n";
    // The case that names d.vmdk points the descriptor at itself as a sparse extent. That file
    // starts with text instead of a sparse header, so it is refused as an extent and is not
    // followed round in a loop.
    const struct {
        std::string body, msg;
    } cases[] = {
        {"RW 4 FLAT \"one.bin\"\n", "Invalid extent line: RW 4 FLAT \"one.bin\""},
        {"RW 4 VMFS \"one.bin\" 3\n", "Invalid extent line: RW 4 VMFS \"one.bin\" 3"},
        {"RW 4 FLAT \"../one.bin\" 0\n", "leaves the folder"},
        {"RW 4 FLAT \"a/../../one.bin\" 0\n", "leaves the folder"},
        {"RW 4 FLAT \"/etc/passwd\" 0\n", "leaves the folder"},
        {"RW 4 FLAT \"nbd://127.0.0.1/x\" 0\n", "leaves the folder"},
        {"RW 4 SPARSE \"d.vmdk\"\n", "Image not in VMDK format"},
        {"parentFileNameHint=\"" + std::string(260, 'p') + "\"\n", "(parent)"},
        /* Descriptors that leave no extent to open. */
        {"", "has no usable extent"},
        {"RW 2048 BOGUS \"one.bin\"\n", "has no usable extent"},
        {"RW 0 FLAT \"one.bin\" 0\n", "has no usable extent"},
        {"RDONLY 4 FLAT \"one.bin\" 0\n", "has no usable extent"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        put_text(path("d.vmdk"), head + c.body);
        const std::string err = open_error(path("d.vmdk"));
        // "(parent)" is a placeholder and not a message: for the parent name of 260 characters any
        // error will do, as long as the image does not open.
        if (c.msg == "(parent)") {
            EXPECT_NE(err, "");
        } else {
            EXPECT_NE(err.find(c.msg), std::string::npos) << err;
        }
    }
    // This text has no CID line either, and the error still names the type, so the type is judged
    // before the CID is looked for.
    put_text(path("d.vmdk"), "createType=\"streamOptimized\"\n");
    EXPECT_EQ(open_error(path("d.vmdk")), "Unsupported image type 'streamOptimized'");
    put_text(path("d.vmdk"), "createType=\"monolithicFlat");
    EXPECT_EQ(open_error(path("d.vmdk")), "invalid VMDK image descriptor");

    /* Holders naming each other stop at the first nesting. */
    Bytes holder(4096, 0);
    std::copy_n("KDMV", 4, holder.begin());
    put_le(holder, 4, 4, 1);
    put_le(holder, 28, 8, 1);
    put_le(holder, 36, 8, 7);
    // The holder names itself as its extent. An extent that again carries a descriptor is refused,
    // so the nesting has a depth of one and cannot recurse without end.
    const std::string txt = "CID=1\nparentCID=ffffffff\ncreateType=\"vmfsSparse\"\nRW 4 SPARSE \"h.vmdk\"\n";
    std::copy(txt.begin(), txt.end(), holder.begin() + 512);
    fmttest::put_file(path("h.vmdk"), holder);
    EXPECT_NE(open_error(path("h.vmdk")).find("holds a descriptor of its own"), std::string::npos);

    /* A holder whose descriptor names no usable extent. */
    const std::string none =
        "CID=1\nparentCID=ffffffff\ncreateType=\"vmfsSparse\"\nRW 4 BOGUS \"x\"\n";
    // The new text is shorter than the old one. Without clearing the area first, the end of the
    // old extent line would remain and be parsed as a further line.
    std::fill(holder.begin() + 512, holder.end(), 0);
    std::copy(none.begin(), none.end(), holder.begin() + 512);
    fmttest::put_file(path("h.vmdk"), holder);
    EXPECT_NE(open_error(path("h.vmdk")).find("has no usable extent"), std::string::npos);
}

/* The descriptor parses stay inside the descriptor area, however its text
 * ends there: a key cut by the end of the area, or one whose value would
 * start after it, never takes bytes from beyond. */
TEST_F(Vmdk, DescriptorKeysAtTheEndOfTheArea)
{
    fmttest::put_file(path("one.bin"), Bytes(2048, 1));
    const std::string sparse = path("s.vmdk");
    ASSERT_EQ(create(sparse, "size=1M"), "");
    const Bytes sparse_orig = fmttest::file_bytes(sparse);
    const std::string hint = "parentFileNameHint";
    /* Text of `area` bytes whose key is followed by `after` (and then by
     * the end of the area, whose last byte ends the text); the key's own
     * line is left out of the lines before it. */
    auto text_ending_in = [&](size_t area, const std::string &key, const std::string &after) {
        std::string t;
        for (const char *line : {"CID=1\n", "parentCID=ffffffff\n",
                                 "createType=\"monolithicFlat\"\n", "RW 4 FLAT \"one.bin\" 0\n"}) {
            // Drops the regular line of the key under test, so that the cut key is its only
            // occurrence. The match is by prefix: "CID" removes the "CID=1" line but leaves the
            // parentCID line, whose "CID=" must then not be taken for the image's own.
            if (!g_str_has_prefix(line, key.c_str())) {
                t += line;
            }
        }
        t += "#";
        // Counts the line break before the key and the closing byte as well. The subtraction below
        // is unsigned, so the area must be larger than the fixed lines; one sector is enough for
        // them. The padding becomes one long comment line behind the "#".
        const size_t used = t.size() + 1 + key.size() + after.size() + 1;
        t += std::string(area - used, 'x') + "\n" + key + after;
        t += '!'; /* the last byte of the area: not part of the text */
        EXPECT_EQ(t.size(), area);
        return t;
    };
    // Most of the cases cut the key, its "=" or its value at the end and must fail. The one that
    // opens has its closing quote as the last byte of text, so a complete value there is still
    // accepted.
    const struct {
        std::string key, after, msg; /* msg "": opens without a parent */
    } cases[] = {
        {hint, "", "parent file name"},
        {hint, "=", "parent file name"},
        {hint, "=\"", "parent file name"},
        {hint, "=\"base", "parent file name"},
        {hint + "=\"base", "\"", ""},
        {"parentCID", "", "CID"},
        {"parentCID", "=", "CID"},
        {"CID", "", "CID"},
        {"CID", "=", "CID"},
    };
    auto expect_open = [&](const std::string &file, const std::string &want) {
        std::string msg;
        // The parent "base" does not exist, so it must not be opened. The flag leaves just the
        // parsing of its name to be tested.
        BlockBackend *blk = open(file, BDRV_O_SKIP_BACKING, &msg);
        if (want.empty()) {
            ASSERT_NE(blk, nullptr) << msg;
            EXPECT_STREQ(blk_bs(blk)->backing_file, "base");
            blk_unref(blk);
        } else {
            EXPECT_EQ(blk, nullptr);
            EXPECT_NE(msg.find(want), std::string::npos) << msg;
        }
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key + c.after);
        /* A descriptor file of exactly one area. */
        put_text(path("d.vmdk"), text_ending_in(10240, c.key, c.after));
        expect_open(path("d.vmdk"), c.msg);
        /* The embedded descriptor of a sparse image, in areas of one and
         * of twenty sectors. */
        for (size_t sectors : {1, 20}) {
            SCOPED_TRACE(sectors);
            Bytes b = sparse_orig;
            put_le(b, 36, 8, sectors);
            // Clears all twenty sectors even when the area is just one, so the rest of the
            // original descriptor cannot supply the missing key. The range ends at sector 21, and
            // the directories and tables from there on stay as they were.
            std::fill(b.begin() + 512, b.begin() + 512 + 20 * 512, 0);
            const std::string t = text_ending_in(sectors * 512, c.key, c.after);
            std::copy(t.begin(), t.end(), b.begin() + 512);
            fmttest::put_file(sparse, b);
            expect_open(sparse, c.msg);
        }
    }
}

TEST_F(Vmdk, HostileSparseHeaders)
{
    const std::string good = path("g.vmdk");
    ASSERT_EQ(create(good, "size=1M"), "");
    const Bytes orig = fmttest::file_bytes(good);
    // Each case changes one field of a good 1 MiB image. Byte 64 holds the first grain's sector:
    // 2^20 sectors are the 536870912 bytes in the message. A capacity of 2^40 sectors needs 2^24
    // directory entries, or 64 MiB, far more than the file has; 2^50 needs 2^34 entries and is
    // refused for the count itself.
    const struct {
        size_t off;
        int width;
        uint64_t value;
        int flags;
        std::string msg;
    } cases[] = {
        {4, 4, 4, 0, "Unsupported VMDK version 4"},
        {4, 4, 3, BDRV_O_READ_WRITE, "VMDK version 3 must be read only"},
        {44, 4, 513, 0, "L2 table size too big"},
        {20, 8, 0, 0, "L1 entry size is invalid"},
        {20, 8, 1u << 22, 0, "Invalid granularity, image may be corrupt"},
        {64, 8, 1u << 20, 0, "File truncated, expecting at least 536870912 bytes"},
        {56, 8, 0x7fffff, 0, "Grain directory lies beyond the end of the file"},
        {12, 8, 1ull << 40, 0, "beyond the end of the file"},
        {48, 8, 1ull << 40, 0, "Redundant grain directory lies beyond the end of the file"},
        {12, 8, 1ull << 50, 0, "L1 size too big"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        // Starts from the untouched image each time, so an error can only come from the field just
        // changed.
        Bytes b = orig;
        put_le(b, c.off, c.width, c.value);
        fmttest::put_file(good, b);
        const std::string err = open_error(good, c.flags);
        EXPECT_NE(err.find(c.msg), std::string::npos) << err;
    }
    /* Version 3 opens read-only. */
    Bytes b = orig;
    // Only the version changes, so this is still a plain sparse image. A streamOptimized image has
    // version 3 as well and is opened for writing in other tests, so the limit does not rest on
    // the number alone.
    put_le(b, 4, 4, 3);
    fmttest::put_file(good, b);
    EXPECT_EQ(open_error(good), "");

    /* A grain table beyond the file: reads fail, the check reports it. */
    b = orig;
    // Sector 0x100000 lies 512 MiB into the file. Only the primary directory is changed, so the
    // -EIO below also shows that a read does not fall back on the redundant one.
    put_le(b, get_le(b, 56, 8) * 512, 4, 0x100000);
    fmttest::put_file(good, b);
    BlockBackend *blk = open(good, 0);
    ASSERT_NE(blk, nullptr);
    Bytes buf(512);
    EXPECT_EQ(blk_pread(blk, 0, buf.data(), 512), -EIO);
    int64_t pnum, map;
    BlockDriverState *file;
    EXPECT_EQ(bdrv_block_status(blk_bs(blk), 0, 512, &pnum, &map, &file), -EIO);
    BdrvCheckResult res = {};
    EXPECT_LT(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_EQ(res.corruptions, 1);
    blk_unref(blk);

    /* A grain beyond the file: the check reports it. */
    b = orig;
    const uint32_t gt = (uint32_t)get_le(b, get_le(b, 56, 8) * 512, 4);
    // Entry 1 of the first table, so guest grain 1 points 32 MiB into a much smaller file. The ull
    // suffix makes the product 64 bits wide, as gt is a 32-bit sector number.
    put_le(b, gt * 512ull + 4, 4, 0x10000);
    fmttest::put_file(good, b);
    blk = open(good, 0);
    ASSERT_NE(blk, nullptr);
    res = {};
    EXPECT_LT(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_EQ(res.corruptions, 1);
    blk_unref(blk);
}

TEST_F(Vmdk, SevenZipReadsOurImages)
{
    // The program is optional, so its absence skips the test and does not fail it.
    if (!fmttest::have_7zz()) {
        GTEST_SKIP() << "7zz not installed";
    }
    const struct {
        const char *opts;
        int64_t size;
        bool whole_grains;
    } cases[] = {
        {"subformat=monolithicSparse", 5 * MiB, false},
        {"subformat=monolithicSparse", 3 * MiB + 1536, false},
        {"subformat=monolithicSparse,zeroed_grain=on", 2 * MiB, false},
        {"subformat=streamOptimized", 5 * MiB, true},
        {"subformat=streamOptimized", 2 * MiB + 1536, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string f = path("z" + std::to_string(n++) + ".vmdk");
        ASSERT_EQ(create(f, std::string(c.opts) + ",size=" + std::to_string(c.size)), "");
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        Bytes guest((size_t)c.size, 0);
        std::vector<std::pair<int64_t, size_t>> writes;
        if (c.whole_grains) {
            // A streamOptimized image takes a grain once and whole, apart from a short one at the
            // end. For 2 MiB + 1536 bytes these are grain 0, grains 3 and 4, the 1536-byte tail at
            // grain 32 and then grain 31. The last two go backwards, so file order and guest order
            // differ.
            writes = {{0, (size_t)GRAIN}, {3 * GRAIN, (size_t)(2 * GRAIN)},
                      {c.size / GRAIN * GRAIN, (size_t)(c.size % GRAIN)},
                      {(c.size / GRAIN - 1) * GRAIN, (size_t)GRAIN}};
        } else {
            writes = {{12345, 70000}, {c.size - 700, 700}, {c.size / 2 + 1, 3000}};
        }
        for (const auto &w : writes) {
            // For 5 MiB the size is a multiple of the grain, so the entry for the tail has length
            // 0 and there is nothing to write.
            if (w.second == 0) {
                continue;
            }
            const Bytes p = pattern(w.second, n + (int)w.first);
            std::copy(p.begin(), p.end(), guest.begin() + w.first);
            fmttest::must_write(blk, w.first, p);
        }
        if (strstr(c.opts, "zeroed")) {
            // The first write covers grain 0 from byte 12345 on, so zeroing it turns an allocated
            // grain into a zeroed entry that the other reader has to understand as well.
            ASSERT_EQ(blk_pwrite_zeroes(blk, 0, (int)GRAIN, (BdrvRequestFlags)0), 0);
            std::fill(guest.begin(), guest.begin() + GRAIN, 0);
        }
        blk_unref(blk);

        // The sizes in the table are multiples of 512, so no rounding comes between the requested
        // size and the listed one.
        EXPECT_EQ(fmttest::listed_size_7zz(f), c.size);
        const Bytes out = fmttest::extract_7zz(f, path("x" + std::to_string(n)));
        EXPECT_EQ(out.size(), guest.size());
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both buffers, megabytes of
        // them, on a mismatch. The size check before it tells a short extraction from a wrong one.
        EXPECT_TRUE(out == guest) << "extracted data differ";
    }
}

} // namespace
