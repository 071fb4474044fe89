/*
 * QED creation, probing, the open's header checks, resize, the change of
 * backing file and the header bits the open rewrites.
 */
#include "qed_fixture.h"

namespace qedtest {
namespace {

// Each case creates an image from an option string, then reads the file raw, so the layout on disk
// is checked without going through the driver's own open.
TEST_F(QedTest, CreationHeader)
{
    // The features column follows from the backing options: any backing file sets bit 1, and
    // format raw also sets bit 4, giving 5. A qcow2 format or none at all leaves it at 1.
    struct Case {
        const char *opts;
        uint32_t cluster, table;
        uint64_t size, features;
        const char *backing; /* stored name or null */
    } cases[] = {
        {"size=1M", 65536, 4, 1 << 20, 0, nullptr},
        /* Legacy text sizes are rounded up to whole sectors. */
        {"size=1000", 65536, 4, 1024, 0, nullptr},
        {"size=1M,cluster_size=4096,table_size=1", 4096, 1, 1 << 20, 0, nullptr},
        {"size=0", 65536, 4, 0, 0, nullptr},
        {"size=64M,backing_file=base.raw,backing_fmt=raw", 65536, 4, 64 << 20, 5, "base.raw"},
        {"size=64M,backing_file=base.img,backing_fmt=qcow2", 65536, 4, 64 << 20, 1, "base.img"},
        {"size=64M,backing_file=base.img", 65536, 4, 64 << 20, 1, "base.img"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string p = path("new.qed");
        ASSERT_EQ(create(p, c.opts), "");
        const Bytes b = slurp(p);
        // A new image is one header cluster followed by the L1 table. With the default 64 KiB
        // clusters and 4-cluster tables that is 65536 * 5 = 327680 bytes, whatever the guest size.
        ASSERT_EQ(b.size(), (size_t)c.cluster * (1 + c.table));
        // The explicit length of 4 brings the NUL into the comparison, as it is the fourth byte of
        // the magic.
        EXPECT_EQ(std::string((const char *)b.data(), 4), std::string("QED\0", 4));
        EXPECT_EQ(le32(b, H_CLUSTER), c.cluster);
        EXPECT_EQ(le32(b, H_TABLE), c.table);
        EXPECT_EQ(le32(b, H_HEADER_SIZE), 1u);
        EXPECT_EQ(le64(b, H_FEATURES), c.features);
        EXPECT_EQ(le64(b, H_COMPAT), 0u);
        EXPECT_EQ(le64(b, H_AUTOCLEAR), 0u);
        EXPECT_EQ(le64(b, H_L1), c.cluster);
        EXPECT_EQ(le64(b, H_SIZE), c.size);
        if (c.backing) {
            EXPECT_EQ(le32(b, H_BACKING_OFF), 64u);
            EXPECT_EQ(le32(b, H_BACKING_LEN), strlen(c.backing));
            // The name is stored without relying on a terminator, so its length comes from the
            // option and not from a search for a NUL.
            EXPECT_EQ(std::string((const char *)&b[64], strlen(c.backing)), c.backing);
        } else {
            EXPECT_EQ(le32(b, H_BACKING_OFF), 0u);
            EXPECT_EQ(le32(b, H_BACKING_LEN), 0u);
        }
        // An L1 table of zeroes means that no L2 table is allocated yet.
        for (size_t i = c.cluster; i < b.size(); i++) {
            ASSERT_EQ(b[i], 0) << "L1 byte " << i;
        }
        unlink(p.c_str());
    }
}

// The bad cluster sizes each break one rule: 2048 is a power of two but too small, 12288 is in
// range but not a power of two, and 128M is above the upper limit. The table sizes 3, 32 and 0 do
// the same for the range 1 to 16.
TEST_F(QedTest, CreationRefusesBadGeometry)
{
    const std::string csize = "QED cluster size must be within range [4096, 67108864] and power of 2";
    const std::string tsize = "QED table size must be within range [1, 16] and power of 2";
    // A 4-cluster table of 64 KiB clusters holds 262144 / 8 = 32768 entries. Two levels of it map
    // 2^15 * 2^15 clusters of 2^16 bytes, which is 2^46 = 70368744177664. The refused size is that
    // plus one 512-byte sector.
    struct Case {
        const char *opts;
        std::string msg;
    } cases[] = {
        {"size=1M,cluster_size=2048", csize},
        {"size=1M,cluster_size=12288", csize},
        {"size=1M,cluster_size=128M", csize},
        {"size=1M,table_size=3", tsize},
        {"size=1M,table_size=32", tsize},
        {"size=1M,table_size=0", tsize},
        /* 64 KiB clusters of 4-cluster tables: at most 2^46 bytes. */
        {"size=70368744178176", "QED image size must be a non-zero multiple of cluster size and "
                                "less than 70368744177664 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        EXPECT_EQ(create(path("bad.qed"), c.opts), c.msg);
    }
    /* The largest size itself is accepted. */
    EXPECT_EQ(create(path("max.qed"), "size=70368744177664"), "");
}

/* An image made with one-cluster tables opens, reads and writes. */
TEST_F(QedTest, OneClusterTables)
{
    const std::string p = path("t1.qed");
    ASSERT_EQ(create(p, "size=64M,cluster_size=4096,table_size=1"), "");
    BlockBackend *blk = open(p);
    ASSERT_NE(blk, nullptr);
    /* 512 entries of 4 KiB per L2 table: 2 MiB a table; cross a boundary. */
    const Bytes d = pattern(12288, 1);
    // The write starts in the last cluster that the first L2 table maps (entry 511) and its other
    // two clusters fall in entries 0 and 1 of the second table, so one request needs two L2
    // tables.
    write(blk, (2 << 20) - 4096, d);
    EXPECT_EQ(read(blk, (2 << 20) - 4096, d.size()), d);
    EXPECT_EQ(read(blk, 0, 4096), Bytes(4096, 0));
    blk_unref(blk);
    // The read-only reopen has to find the data through the tables in the file, not through
    // anything the first open held in memory.
    blk = open(p, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(read(blk, (2 << 20) - 4096, d.size()), d);
    blk_unref(blk);
}

TEST_F(QedTest, ProbedByMagic)
{
    Bytes h(64, 0);
    // Copying 4 bytes takes the terminating NUL of the literal along, which completes the magic.
    memcpy(h.data(), "QED", 4);
    EXPECT_EQ(drv->bdrv_probe(h.data(), 64, "any.name"), 100);
    // The probe needs the whole 64-byte header; one byte less scores 0 even though the magic is
    // intact.
    EXPECT_EQ(drv->bdrv_probe(h.data(), 63, "any.name"), 0);
    h[3] = 1;
    // A name ending in .qed does not make up for a wrong fourth magic byte.
    EXPECT_EQ(drv->bdrv_probe(h.data(), 64, "x.qed"), 0);

    ASSERT_EQ(create(path("p.img"), "size=1M"), "");
    Error *err = nullptr;
    // No driver is named here, so the format reported below is the result of probing the file's
    // content; the .img name gives no hint.
    BlockDriverState *bs = bdrv_open(path("p.img").c_str(), nullptr, nullptr, 0, &err);
    ASSERT_NE(bs, nullptr) << error_get_pretty(err);
    EXPECT_STREQ(bdrv_get_format_name(bs), "qed");
    BlockDriverInfo bdi = {};
    EXPECT_EQ(bdrv_get_info(bs, &bdi), 0);
    EXPECT_EQ(bdi.cluster_size, 65536);
    EXPECT_TRUE(bdi.unallocated_blocks_are_zero);
    EXPECT_FALSE(bdi.is_dirty);
    bdrv_unref(bs);
}

/* Header fields are checked before anything is sized from them. */
TEST_F(QedTest, OpenChecksHeader)
{
    // Each row overwrites one field of an otherwise good header. The limits follow from 4 KiB
    // clusters and one-cluster tables: the largest size is 512 * 512 * 4096 = 2^30, so 2^40 is too
    // big. An L1 offset of 2^64 - 4096 is aligned, but adding the table's 4096 bytes wraps to 0. A
    // header of 2^20 clusters takes 2^32 bytes, one more than 32 bits can hold.
    struct Case {
        const char *what;
        size_t off;
        int width;
        uint64_t value;
        const char *msg; /* the open's message starts with it */
    } cases[] = {
        {"magic", H_MAGIC, 4, 0x00444552, "Image not in QED format"},
        {"feature bit 3", H_FEATURES, 8, 8, "Unsupported QED features: 8"},
        {"cluster not a power of two", H_CLUSTER, 4, 12288, "Could not open"},
        {"cluster below 4 KiB", H_CLUSTER, 4, 2048, "Could not open"},
        {"table size 3", H_TABLE, 4, 3, "Could not open"},
        {"table size 32", H_TABLE, 4, 32, "Could not open"},
        {"size not sectors", H_SIZE, 8, 1000, "Could not open"},
        {"size above the maximum", H_SIZE, 8, 1ull << 40, "Could not open"},
        {"L1 in the header", H_L1, 8, 0, "Could not open"},
        {"L1 past the file", H_L1, 8, 2 * 4096, "Could not open"},
        {"L1 unaligned", H_L1, 8, 4096 + 512, "Could not open"},
        {"L1 wraps", H_L1, 8, ~0ull - 4095, "Could not open"},
        {"header region over 32 bits", H_HEADER_SIZE, 4, 1u << 20, "Could not open"},
    };
    const Layout good;
    // The unpatched layout has to open without error, otherwise the refusals below would not show
    // that the patched field caused them.
    EXPECT_EQ(open_error(good.b), "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Layout l;
        if (c.width == 4) {
            put_le32(l.b, c.off, (uint32_t)c.value);
        } else {
            put_le64(l.b, c.off, c.value);
        }
        const std::string msg = open_error(l.b);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and the rest of the message may vary.
        EXPECT_EQ(msg.rfind(c.msg, 0), 0u) << msg;
    }

    /* The backing-file name lies in the header region and is short. */
    struct Name {
        uint32_t off, len;
        bool ok;
    } names[] = {
        {64, 8, true}, {4096 - 8, 8, true}, {4096 - 7, 8, false},
        {64, 260, false}, {0xfffffff0u, 0x20, false},
    };
    for (const Name &n : names) {
        SCOPED_TRACE(testing::Message() << "name at " << n.off << " of " << n.len);
        Layout l;
        put_le64(l.b, H_FEATURES, 1);
        put_le32(l.b, H_BACKING_OFF, n.off);
        put_le32(l.b, H_BACKING_LEN, n.len);
        YDict *o = ydict_new();
        // A null backing option keeps the open from following the stored name, so the outcome
        // depends on the header checks and not on whether such a file exists.
        ydict_put_null(o, "backing");
        spit(path("n.qed"), l.b);
        std::string msg;
        BlockBackend *blk = open(path("n.qed"), 0, &msg, o);
        EXPECT_EQ(blk != nullptr, n.ok) << msg;
        blk_unref(blk);
    }
}

TEST_F(QedTest, Resize)
{
    const std::string p = path("r.qed");
    ASSERT_EQ(create(p, "size=1M"), "");
    // Resizing needs its own permission on the backend, so it is asked for here.
    BlockBackend *blk = testimg::open_backend(p, "qed", BDRV_O_READ_WRITE, nullptr, nullptr,
                                              BLK_PERM_RESIZE);
    ASSERT_NE(blk, nullptr);
    const Bytes before = slurp(p);
    Error *err = nullptr;
    ASSERT_EQ(blk_truncate(blk, 8 << 20, PREALLOC_MODE_OFF, &err), 0);
    Bytes after = slurp(p);
    EXPECT_EQ(le64(after, H_SIZE), 8u << 20);
    EXPECT_EQ(blk_getlength(blk), 8 << 20);
    // Putting the old size back into the copy lets one comparison of whole files show that no
    // other byte changed and that the file did not grow.
    put_le64(after, H_SIZE, 1 << 20);
    EXPECT_EQ(after, before) << "growing changed more than the header's size";

    // The image is 8 MiB by now, so 1 MiB is a shrink and the others are growth. 16 MiB + 100 is
    // not a multiple of 512, while INT64_MAX - 1023 = 2^63 - 1024 is, and fails for exceeding the
    // 2^46 maximum of this geometry.
    struct Case {
        int64_t size;
        PreallocMode prealloc;
        int ret;
        const char *msg;
    } cases[] = {
        {1 << 20, PREALLOC_MODE_OFF, -ENOTSUP, "Shrinking images is currently not supported"},
        {16 << 20, PREALLOC_MODE_FULL, -ENOTSUP, "Unsupported preallocation mode 'full'"},
        {(16 << 20) + 100, PREALLOC_MODE_OFF, -EINVAL, "Invalid image size specified"},
        {INT64_MAX - 1023, PREALLOC_MODE_OFF, -EINVAL, "Invalid image size specified"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        // The error pointer must be null again before each call, because an error may only be
        // stored into an empty one.
        err = nullptr;
        EXPECT_EQ(blk_truncate(blk, c.size, c.prealloc, &err), c.ret);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(error_get_pretty(err)), c.msg);
        error_free(err);
    }
    blk_unref(blk);
}

/* Growth over a backing file: the guest never wrote the added area, so it
 * reads zeroes rather than the backing file's bytes, also in the rest of
 * the old end's cluster that a copy-on-write filled from the backing file
 * and in one the overlay never allocated. */
TEST_F(QedTest, GrowthOverABackingFileReadsZeroes)
{
    const std::string base = path("base.raw");
    const size_t big = 1 << 20;
    const Bytes below = pattern(big, 5);
    spit(base, below);
    // An old size of 512 KiB - 1536 = 522752 ends inside a cluster. With 4 KiB clusters that is
    // cluster 127, from 520192 to 524288, and the write at 522240 allocates it, leaving 1536 bytes
    // past the old end. With 64 KiB clusters it is cluster 7, which stays unallocated as the only
    // write goes to cluster 0.
    struct Case {
        uint32_t cluster;
        uint64_t old_size;
        bool write_at_end; /* data in the old end's cluster */
    } cases[] = {
        {65536, 512 << 10, false},
        {4096, (512 << 10) - 1536, true},
        {65536, (512 << 10) - 1536, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.cluster) + " " + std::to_string(c.old_size));
        const std::string p = path("grow.qed");
        ASSERT_EQ(create(p, "size=" + std::to_string(c.old_size) +
                                ",cluster_size=" + std::to_string(c.cluster) +
                                ",backing_file=" + base + ",backing_fmt=raw"),
                  "");
        BlockBackend *blk = testimg::open_backend(p, "qed", BDRV_O_READ_WRITE, nullptr,
                                                  nullptr, BLK_PERM_RESIZE);
        ASSERT_NE(blk, nullptr);
        // This is the expected guest view: the backing file's bytes, overlaid with the writes,
        // then zeroed from the old end on. The backing file is as long as the grown image and has
        // data there, so bytes showing through would be noticed.
        Bytes guest = below;
        const Bytes d = pattern(512, 6);
        write(blk, 8192, d);
        std::copy(d.begin(), d.end(), guest.begin() + 8192);
        if (c.write_at_end) {
            write(blk, c.old_size - 512, d);
            std::copy(d.begin(), d.end(), guest.begin() + (long)(c.old_size - 512));
        }
        Error *err = nullptr;
        ASSERT_EQ(blk_truncate(blk, (int64_t)big, PREALLOC_MODE_OFF, &err), 0)
            << error_get_pretty(err);
        std::fill(guest.begin() + (long)c.old_size, guest.end(), 0);
        EXPECT_EQ(read(blk, 0, big), guest) << "in the same open";
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        // Growing must leave the tables consistent too: no cluster lost and none used twice.
        EXPECT_EQ(res.corruptions + res.leaks + res.check_errors, 0);
        blk_unref(blk);

        // Reading again after a reopen shows that the zeroes are recorded in the image and do not
        // depend on state of the open that did the resize.
        blk = open(p);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(read(blk, 0, big), guest) << "after a reopen";
        blk_unref(blk);
        unlink(p.c_str());
    }
}

TEST_F(QedTest, ChangeBackingFile)
{
    const std::string p = path("b.qed");
    ASSERT_EQ(create(p, "size=1M,cluster_size=4096"), "");
    BlockBackend *blk = open(p);
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);

    ASSERT_EQ(bdrv_change_backing_file(bs, "base.raw", "raw"), 0);
    Bytes b = slurp(p);
    EXPECT_EQ(le64(b, H_FEATURES), 5u);
    EXPECT_EQ(le32(b, H_BACKING_OFF), 64u);
    EXPECT_EQ(le32(b, H_BACKING_LEN), 8u);
    EXPECT_EQ(std::string((const char *)&b[64], 8), "base.raw");

    ASSERT_EQ(bdrv_change_backing_file(bs, "other.qcow2", "qcow2"), 0);
    // Going from raw to qcow2 has to drop bit 4 again, not just keep bit 1.
    EXPECT_EQ(le64(slurp(p), H_FEATURES), 1u);

    /* A name that does not fit the header region: nothing is written. */
    const Bytes unchanged = slurp(p);
    // The name starts at byte 64 of a 4096-byte region, so 4032 bytes fit and this one, with 4033,
    // is one too long.
    EXPECT_EQ(bdrv_change_backing_file(bs, std::string(4096 - 64 + 1, 'n').c_str(), nullptr),
              -ENOSPC);
    EXPECT_EQ(slurp(p), unchanged);

    // A null name removes the backing file: both feature bits go and the stored length becomes 0.
    ASSERT_EQ(bdrv_change_backing_file(bs, nullptr, nullptr), 0);
    b = slurp(p);
    EXPECT_EQ(le64(b, H_FEATURES), 0u);
    EXPECT_EQ(le32(b, H_BACKING_LEN), 0u);
    blk_unref(blk);
}

/* A writable open clears unknown autoclear bits; a read-only one leaves
 * the file alone. */
TEST_F(QedTest, AutoclearBitsClearedByWritableOpen)
{
    Layout l;
    put_le64(l.b, H_AUTOCLEAR, 0x80);
    const std::string p = path("a.qed");
    spit(p, l.b);
    // The read-only open has to come first, since the writable one below clears the bit in the
    // same file.
    BlockBackend *blk = open(p, 0);
    ASSERT_NE(blk, nullptr);
    blk_unref(blk);
    EXPECT_EQ(le64(slurp(p), H_AUTOCLEAR), 0x80u);
    blk = open(p);
    ASSERT_NE(blk, nullptr);
    blk_unref(blk);
    EXPECT_EQ(le64(slurp(p), H_AUTOCLEAR), 0u);
}

} // namespace
} // namespace qedtest
