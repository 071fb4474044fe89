/*
 * Named check and repair cases: the faults found by running mutated images
 * through check and repair, each rebuilt here by changing one field of an
 * image the library made, and the messages and counters that say what was
 * found and what was repaired.
 */
#include "check_fixture.h"

#include <sys/stat.h>

#include "../../block/qcow2.h"

namespace qcow2checktest {
namespace {

class Repair : public Qcow2CheckTest {
protected:
    /* A small image: 4 KiB clusters, 1 MiB guest, a few data clusters. */
    std::string small_image(const std::string &name, const std::string &extra = "")
    {
        const std::string f = path(name);
        create(f, "size=1M,cluster_size=4096" + extra);
        BlockBackend *blk = open(f, true);
        EXPECT_NE(blk, nullptr);
        if (blk) {
            const Bytes d = pattern(3 * 4096, 9);
            EXPECT_EQ(blk_pwrite(blk, 8192, d.data(), (int)d.size(), (BdrvRequestFlags)0),
                      (int)d.size());
            blk_unref(blk);
        }
        return f;
    }

    static void patch64(const std::string &f, uint64_t off, uint64_t v)
    {
        Bytes b = read_file(f);
        ASSERT_GE(b.size(), off + 8);
        stbe64(&b[off], v);
        write_file(f, b);
    }

    static void patch16(const std::string &f, uint64_t off, uint16_t v)
    {
        Bytes b = read_file(f);
        ASSERT_GE(b.size(), off + 2);
        stbe16(&b[off], v);
        write_file(f, b);
    }

    /* File offset of the L2 entry of guest offset g in the active tree. */
    static uint64_t l2_entry_field(const std::string &f, uint64_t g)
    {
        const Bytes b = read_file(f);
        const Layout lay(b);
        const uint64_t l2 = ldbe64(&b[lay.l1_offset + g / (lay.cs * lay.l2_entries()) * 8]) &
                            L1E_OFFSET_MASK;
        EXPECT_NE(l2, 0u);
        return l2 + (g / lay.cs % lay.l2_entries()) * 8;
    }

    static bool marked_corrupt(const std::string &f)
    {
        const Bytes b = read_file(f);
        return (ldbe64(&b[72]) & QCOW2_INCOMPAT_CORRUPT) != 0;
    }

    static int64_t allocated_bytes(const std::string &f)
    {
        struct stat st;
        return stat(f.c_str(), &st) == 0 ? (int64_t)st.st_blocks * 512 : -1;
    }

    static void expect_clean(const CheckRun &c)
    {
        EXPECT_EQ(c.ret, 0);
        EXPECT_EQ(c.res.corruptions, 0) << c.out;
        EXPECT_EQ(c.res.leaks, 0) << c.out;
        EXPECT_EQ(c.res.check_errors, 0) << c.out;
    }

    /* Check, repair, second check; the data at guest 8 KiB reads back. */
    void repair_and_verify(const std::string &f, const char *finding, bool data_intact = true)
    {
        const int64_t len = (int64_t)read_file(f).size();
        BlockBackend *blk = open(f, true);
        ASSERT_NE(blk, nullptr);
        const CheckRun first = check(blk, 0);
        EXPECT_EQ(first.ret, 0);
        EXPECT_GT(first.res.corruptions, 0) << first.out;
        EXPECT_NE(first.out.find(finding), std::string::npos) << first.out;
        EXPECT_EQ(bdrv_getlength(blk_bs(blk)->file->bs), len) << "a check alone changes nothing";
        blk_unref(blk);

        /* The repair runs on a fresh open, as it would at the first use. */
        blk = open(f, true);
        ASSERT_NE(blk, nullptr);
        const CheckRun repair = check(blk, BDRV_FIX_ERRORS | BDRV_FIX_LEAKS);
        EXPECT_EQ(repair.ret, 0) << repair.out;
        EXPECT_GT(repair.res.corruptions_fixed, 0) << repair.out;
        EXPECT_EQ(repair.res.corruptions, 0) << repair.out;
        EXPECT_EQ(repair.out.find("Marking image as corrupt"), std::string::npos) << repair.out;
        expect_clean(check(blk, 0));
        EXPECT_LE(bdrv_getlength(blk_bs(blk)->file->bs), len + 8 * 4096)
            << "the repair adds at most a new refcount structure";

        if (data_intact) {
            Bytes back(3 * 4096);
            ASSERT_EQ(blk_pread(blk, 8192, back.data(), (int)back.size()), (int)back.size());
            EXPECT_EQ(back, pattern(3 * 4096, 9));
        }
        const Bytes more = pattern(5 * 4096, 4);
        EXPECT_EQ(blk_pwrite(blk, 512 * 1024, more.data(), (int)more.size(), (BdrvRequestFlags)0),
                  (int)more.size());
        expect_clean(check(blk, 0));
        blk_unref(blk);
        EXPECT_FALSE(marked_corrupt(f));
    }
};

/* A refcount-table entry 512-aligned but not cluster-aligned: the repair
 * rebuilds the refcount structure (the old misaligned block neither stops
 * the rebuild as an overlap nor is read), and the image comes out clean
 * with its data. */
TEST_F(Repair, MisalignedRefcountTableEntryIsRebuilt)
{
    const std::string f = small_image("misaligned-reftable");
    const Layout lay(read_file(f));
    const uint64_t rb = ldbe64(&read_file(f)[lay.reftable_offset]);
    patch64(f, lay.reftable_offset, rb + 512);
    repair_and_verify(f, "ERROR refcount block 0 is not cluster aligned");
}

/* Offsets far past the end of a small file: reported as corrupt entries and
 * cleared (or rebuilt around), without sizing the array from them or
 * growing the file to reach them. */
TEST_F(Repair, OffsetsPastTheFileNeitherGrowItNorSizeTheCheck)
{
    struct Case {
        const char *what;
        bool l2; /* else the refcount table's second entry */
        uint64_t value;
        const char *finding;
        bool data_intact;
    } cases[] = {
        {"L2 entry at 1 TiB", true, (1ull << 40) | QCOW2_ENTRY_COPIED,
         "Data cluster is outside the image", false},
        {"L2 entry at 64 TiB", true, (1ull << 46) | QCOW2_ENTRY_COPIED,
         "Data cluster is outside the image", false},
        {"compressed L2 entry past the end", true,
         QCOW2_ENTRY_COMPRESSED | (1ull << 36), "Compressed cluster is outside the image",
         false},
        {"refcount table entry at 2 TiB", false, 1ull << 41, "is outside image", true},
        {"refcount table entry just past the end", false, 1ull << 20, "is outside image", true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string f = small_image("past-" + std::to_string(n++));
        const Layout lay(read_file(f));
        if (c.l2) {
            patch64(f, l2_entry_field(f, 8192), c.value);
        } else {
            patch64(f, lay.reftable_offset + 8, c.value);
        }
        ASSERT_LT(read_file(f).size(), 64u * 1024) << "a small image";
        repair_and_verify(f, c.finding, c.data_intact);
        EXPECT_LT(allocated_bytes(f), 256 * 1024);
    }
}

/* A cluster shared by the active tree and a snapshot with a stored count of
 * 0: the next allocating write would hand it out again. The write path
 * notices that the cluster is still in use and marks the image corrupt;
 * check and repair then restore a consistent image (counts rebuilt, copied
 * flags corrected) that takes writes again. */
TEST_F(Repair, ZeroCountOnASharedClusterThenAWriteIsRepaired)
{
    const std::string f = small_image("shared-zero");
    add_snapshot(f);
    const Bytes img = read_file(f);
    const Layout lay(img);
    const uint64_t data = ldbe64(&img[l2_entry_field(f, 8192)]) & L2E_OFFSET_MASK;
    ASSERT_EQ(ldbe16(&img[lay.refcount_field(img, data / 4096)]), 2);
    patch16(f, lay.refcount_field(img, data / 4096), 0);
    const Bytes all = pattern(3 * 4096, 9);
    const Bytes before(all.begin(), all.begin() + 4096);

    BlockBackend *blk = open(f, true);
    ASSERT_NE(blk, nullptr);
    const Bytes w = pattern(4096, 31);
    EXPECT_EQ(blk_pwrite(blk, 700 * 1024, w.data(), (int)w.size(), (BdrvRequestFlags)0), -EIO);
    blk_unref(blk);

    blk = open(f, true, nullptr, BDRV_O_FOR_CHECK);
    ASSERT_NE(blk, nullptr);
    const CheckRun first = check(blk, 0);
    EXPECT_GT(first.res.corruptions, 0) << first.out;
    const CheckRun repair = check(blk, BDRV_FIX_ERRORS | BDRV_FIX_LEAKS);
    EXPECT_EQ(repair.ret, 0) << repair.out;
    EXPECT_EQ(repair.res.corruptions, 0) << repair.out;
    expect_clean(check(blk, 0));
    blk_unref(blk);

    blk = open(f, true);
    ASSERT_NE(blk, nullptr);
    Bytes back(4096);
    ASSERT_EQ(blk_pread(blk, 8192, back.data(), 4096), 4096);
    EXPECT_EQ(back, before) << "the shared cluster kept the guest's data";
    EXPECT_EQ(blk_pwrite(blk, 700 * 1024, w.data(), (int)w.size(), (BdrvRequestFlags)0),
              (int)w.size());
    ASSERT_EQ(blk_pread(blk, 700 * 1024, back.data(), 4096), 4096);
    EXPECT_EQ(back, w);
    /* Writes after the repair keep it consistent (copy-on-write of the
     * shared clusters included). */
    EXPECT_EQ(blk_pwrite(blk, 8192, w.data(), (int)w.size(), (BdrvRequestFlags)0),
              (int)w.size());
    expect_clean(check(blk, 0));
    blk_unref(blk);
}

/* A repair that raises a count leaves no copied flag behind that claims sole
 * ownership of a cluster now counted twice. */
TEST_F(Repair, RaisedCountClearsTheCopiedFlags)
{
    const std::string f = small_image("raised");
    /* Guest cluster 4 maps the same host cluster as guest cluster 2, both
     * with the copied flag; the stored count stays 1. */
    const uint64_t e2 = ldbe64(&read_file(f)[l2_entry_field(f, 8192)]);
    patch64(f, l2_entry_field(f, 16384), e2);
    BlockBackend *blk = open(f, true);
    ASSERT_NE(blk, nullptr);
    const CheckRun first = check(blk, 0);
    EXPECT_NE(first.out.find("refcount=1 reference=2"), std::string::npos) << first.out;
    const CheckRun repair = check(blk, BDRV_FIX_ERRORS | BDRV_FIX_LEAKS);
    EXPECT_EQ(repair.ret, 0);
    EXPECT_EQ(repair.res.corruptions, 0) << repair.out;
    EXPECT_NE(repair.out.find("Repairing OFLAG_COPIED data cluster"), std::string::npos)
        << repair.out;
    expect_clean(check(blk, 0));
    /* A write to one guest cluster now copies instead of changing both. */
    const Bytes w = pattern(4096, 50);
    EXPECT_EQ(blk_pwrite(blk, 16384, w.data(), 4096, (BdrvRequestFlags)0), 4096);
    Bytes back(4096);
    ASSERT_EQ(blk_pread(blk, 8192, back.data(), 4096), 4096);
    const Bytes d = pattern(3 * 4096, 9);
    EXPECT_EQ(back, Bytes(d.begin(), d.begin() + 4096));
    /* The copy dropped the count to 1 under an entry without the flag,
     * which a check reports and a repair sets. */
    const CheckRun after = check(blk, BDRV_FIX_ERRORS | BDRV_FIX_LEAKS);
    EXPECT_EQ(after.res.corruptions + after.res.leaks, 0) << after.out;
    expect_clean(check(blk, 0));
    blk_unref(blk);
}

/* A snapshot whose L1 offset cannot be used: the repair leaves the snapshot
 * with an empty table (its tree cannot be found), frees what only it held,
 * and the next check is clean. */
TEST_F(Repair, UnusableSnapshotL1TableIsDropped)
{
    struct Case {
        const char *what;
        uint64_t delta_offset;
        uint32_t size; /* 0: unchanged */
        const char *finding;
    } cases[] = {
        {"misaligned", 512, 0, "L1 table is not cluster aligned"},
        {"past the end", 1ull << 40, 0, "L1 table is outside the image"},
        {"too large", 0, 0x400001, "L1 table is too large"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string f = small_image("snap-" + std::to_string(n++));
        add_snapshot(f);
        const Layout lay(read_file(f));
        patch64(f, lay.snap_l1_offset_field, lay.snap_l1_offset + c.delta_offset);
        if (c.size) {
            Bytes b = read_file(f);
            stbe32(&b[lay.snap_l1_offset_field + 8], c.size);
            write_file(f, b);
        }
        repair_and_verify(f, c.finding);
        const Bytes b = read_file(f);
        EXPECT_EQ(ldbe64(&b[lay.snap_l1_offset_field]), 0u);
        EXPECT_EQ(ldbe32(&b[lay.snap_l1_offset_field + 8]), 0u);
    }
}

/* Bytes this process has read so far (page cache included). */
static uint64_t bytes_read()
{
    const Bytes io = read_file("/proc/self/io");
    const std::string text(io.begin(), io.end());
    const size_t at = text.find("rchar: ");
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + 7, nullptr, 10);
}

/* An L1 table whose entries all name one L2 table: the check reads that
 * table once, not once per entry, so its work follows the file's size. */
TEST_F(Repair, ATableNamedManyTimesIsWalkedOnce)
{
    const std::string f = path("aliases");
    create(f, "size=64G,cluster_size=4096");
    BlockBackend *blk = open(f, true);
    ASSERT_NE(blk, nullptr);
    const Bytes d = pattern(4096, 3);
    ASSERT_EQ(blk_pwrite(blk, 0, d.data(), 4096, (BdrvRequestFlags)0), 4096);
    blk_unref(blk);
    Bytes b = read_file(f);
    const Layout lay(b);
    ASSERT_GE(lay.l1_size, 30000u);
    const uint64_t l1e = ldbe64(&b[lay.l1_offset]) & ~QCOW2_ENTRY_COPIED;
    for (uint32_t i = 0; i < lay.l1_size; i++) {
        stbe64(&b[lay.l1_offset + i * 8], l1e);
    }
    write_file(f, b);

    if (bytes_read() == 0) {
        GTEST_SKIP() << "no read accounting in /proc/self/io";
    }
    blk = open(f, true);
    ASSERT_NE(blk, nullptr);
    const uint64_t before = bytes_read();
    const CheckRun first = check(blk, 0);
    EXPECT_LT(bytes_read() - before, 16 * b.size()) << "the check reads each table once";
    EXPECT_NE(first.out.find("refcount=1 reference=" + std::to_string(lay.l1_size)),
              std::string::npos)
        << first.out;
    const CheckRun repair = check(blk, BDRV_FIX_ERRORS | BDRV_FIX_LEAKS);
    EXPECT_EQ(repair.res.corruptions, 0) << repair.out;
    expect_clean(check(blk, 0));
    Bytes back(4096);
    ASSERT_EQ(blk_pread(blk, 2 << 20, back.data(), 4096), 4096);
    EXPECT_EQ(back, d) << "every L1 entry maps the same table";
    blk_unref(blk);
}

/* Many snapshots over one L1 table, each seeing a different length of it:
 * the check reads the shared bytes once, and the repair counts every
 * reference. */
TEST_F(Repair, SnapshotsSharingAnL1TableAreReadOnce)
{
    const std::string f = path("shared-l1");
    create(f, "size=64G,cluster_size=4096");
    BlockBackend *blk = open(f, true);
    ASSERT_NE(blk, nullptr);
    const Bytes d = pattern(4096, 5);
    ASSERT_EQ(blk_pwrite(blk, 0, d.data(), 4096, (BdrvRequestFlags)0), 4096);
    blk_unref(blk);
    Bytes b = read_file(f);
    const Layout lay(b);
    const uint64_t cs = lay.cs;
    /* A copy of the L1 table, then a snapshot table of n entries over it. */
    const uint64_t copy = ROUND_UP(b.size(), cs);
    b.resize(copy + ROUND_UP(lay.l1_size * 8ull, cs), 0);
    memcpy(&b[copy], &b[lay.l1_offset], lay.l1_size * 8ull);
    stbe64(&b[copy], ldbe64(&b[copy]) & ~QCOW2_ENTRY_COPIED);
    stbe64(&b[lay.l1_offset], ldbe64(&b[lay.l1_offset]) & ~QCOW2_ENTRY_COPIED);
    const unsigned n = 200;
    const uint64_t table = b.size();
    b.resize(table + ROUND_UP(n * 48ull, cs), 0);
    for (unsigned i = 0; i < n; i++) {
        uint8_t *e = &b[table + i * 48];
        stbe64(e, copy);
        stbe32(e + 8, lay.l1_size - i);
        stbe16(e + 12, 4);
        char id[8];
        snprintf(id, sizeof(id), "%04u", i);
        memcpy(e + 40, id, 4);
    }
    stbe32(&b[60], n);
    stbe64(&b[64], table);
    write_file(f, b);

    if (bytes_read() == 0) {
        GTEST_SKIP() << "no read accounting in /proc/self/io";
    }
    blk = open(f, true);
    ASSERT_NE(blk, nullptr);
    const uint64_t before = bytes_read();
    const CheckRun first = check(blk, 0);
    EXPECT_LT(bytes_read() - before, 16 * b.size()) << "the shared table is read once";
    EXPECT_GT(first.res.corruptions, 0);
    const CheckRun repair = check(blk, BDRV_FIX_ERRORS | BDRV_FIX_LEAKS);
    EXPECT_EQ(repair.res.corruptions, 0) << repair.out.substr(0, 2000);
    expect_clean(check(blk, 0));
    Bytes back(4096);
    ASSERT_EQ(blk_pread(blk, 0, back.data(), 4096), 4096);
    EXPECT_EQ(back, d);
    blk_unref(blk);
}

/* With 1-bit counts a cluster referenced twice cannot be counted: the repair
 * says so and why, and does not claim success. */
TEST_F(Repair, OneBitOverflowIsReportedAsNotRepairable)
{
    const std::string f = small_image("onebit", ",refcount_bits=1");
    const uint64_t e2 = ldbe64(&read_file(f)[l2_entry_field(f, 8192)]);
    patch64(f, l2_entry_field(f, 16384), e2);
    BlockBackend *blk = open(f, true);
    ASSERT_NE(blk, nullptr);
    const CheckRun repair = check(blk, BDRV_FIX_ERRORS | BDRV_FIX_LEAKS);
    EXPECT_GT(repair.res.corruptions, 0);
    EXPECT_NE(repair.out.find("ERROR: overflow cluster offset="), std::string::npos)
        << repair.out;
    EXPECT_NE(repair.out.find("Use yvor-img amend to increase the refcount entry width"),
              std::string::npos);
    const CheckRun second = check(blk, 0);
    EXPECT_EQ(second.ret, 0);
    EXPECT_GT(second.res.corruptions, 0);
    blk_unref(blk);
}

} // namespace
} // namespace qcow2checktest
