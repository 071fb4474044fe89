/*
 * Shrinking a qcow2 image (cropped data freed, idle refcount blocks dropped,
 * the file cut behind its last used cluster) and emptying one.
 */
#include "amend_fixture.h"

#include "yapi/ymp/ydict.h"
#include "yvor/error.h"

namespace amendtest {
namespace {

class Qcow2Shrink : public Qcow2AmendTest {};

/* Entries of the refcount table of a closed image that name a block. */
static std::vector<uint64_t> used_reftable_indexes(const Bytes &img)
{
    const uint64_t cs = 1ull << header32(img, 20);
    const uint64_t off = header64(img, 48);
    const uint64_t entries = header32(img, 56) * cs / 8;
    std::vector<uint64_t> used;
    for (uint64_t i = 0; i < entries && off + 8 * i + 8 <= img.size(); i++) {
        if (ldbe64(&img[off + 8 * i])) {
            used.push_back(i);
        }
    }
    return used;
}

TEST_F(Qcow2Shrink, KeepsWhatIsBelowTheNewEndAndGivesBackTheRest)
{
    struct Case {
        const char *opts;
        uint64_t old_size, new_size;
    } cases[] = {
        /* Refcount blocks of 64 entries: most of them go. */
        {"cluster_size=512,refcount_bits=64", 1 << 20, 48 * 1024},
        /* Several L2 tables go, and an unaligned new end. */
        {"cluster_size=4096", 16 << 20, (5 << 20) + 1536},
        {"cluster_size=65536,compat=0.10", 8 << 20, 1 << 20},
        /* Less than a cluster: the last cluster keeps its data. */
        {"cluster_size=65536", 1 << 20, (1 << 20) - 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string f = path("shrink");
        BlockBackend *blk = create_open(f, "size=" + std::to_string(c.old_size) + "," + c.opts);
        ASSERT_NE(blk, nullptr);
        Bytes guest(c.old_size, 0);
        const Bytes tail = pattern(512, 99);
        write(blk, (int64_t)(c.new_size - 512), tail);
        std::copy(tail.begin(), tail.end(), guest.begin() + (long)(c.new_size - 512));
        /* Data all over the disk, on both sides of the new end; the clusters
         * beyond it are allocated last, so the file can be cut. */
        for (uint64_t off = 0; off + 8192 <= c.old_size; off += c.old_size / 16) {
            const Bytes d = pattern(8192, (int)(off >> 9));
            write(blk, (int64_t)off, d);
            std::copy(d.begin(), d.end(), guest.begin() + (long)off);
        }
        ASSERT_EQ(blk_flush(blk), 0);
        const uint64_t size_before = file_size(f);

        Error *err = nullptr;
        ASSERT_EQ(blk_truncate(blk, (int64_t)c.new_size, PREALLOC_MODE_OFF, &err), 0)
            << error_get_pretty(err);
        guest.resize(c.new_size);
        EXPECT_EQ(blk_getlength(blk), (int64_t)c.new_size);
        EXPECT_TRUE(read_guest(blk) == guest);
        expect_clean(blk);
        blk_unref(blk);

        const Bytes img = file_bytes(f);
        const uint64_t cs = 1ull << header32(img, 20);
        EXPECT_EQ(header64(img, 24), c.new_size);
        const bool sub_cluster = ROUND_UP(c.new_size, cs) >= c.old_size;
        if (sub_cluster) {
            EXPECT_EQ(img.size(), size_before) << "nothing was freed";
        } else {
            EXPECT_LT(img.size(), size_before / 2) << "the file was cut";
            /* Every refcount block left counts clusters inside the file. */
            const uint64_t order = header32(img, 4) >= 3 ? header32(img, 96) : 4;
            const uint64_t per_block = cs * 8 >> order;
            for (uint64_t i : used_reftable_indexes(img)) {
                EXPECT_LT(i * per_block * cs, img.size()) << "idle refcount block " << i;
            }
        }

        blk = open_rw(f);
        ASSERT_NE(blk, nullptr);
        EXPECT_TRUE(read_guest(blk) == guest);
        expect_clean(blk);
        blk_unref(blk);
        expect_7zz(f, guest);
        unlink(f.c_str());
    }
}

TEST_F(Qcow2Shrink, RefusesPreallocationAndSnapshots)
{
    const std::string f = path("refuse");
    BlockBackend *blk = create_open(f, "size=4M");
    ASSERT_NE(blk, nullptr);
    for (PreallocMode mode : {PREALLOC_MODE_METADATA, PREALLOC_MODE_FALLOC, PREALLOC_MODE_FULL}) {
        Error *err = nullptr;
        EXPECT_EQ(blk_truncate(blk, 1 << 20, mode, &err), -EINVAL);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), "Preallocation can't be used for shrinking an image");
        error_free(err);
    }
    EXPECT_EQ(blk_getlength(blk), 4 << 20);
    write(blk, 0, pattern(4096, 1));
    blk_unref(blk);

    add_snapshot(f);
    blk = open_rw(f);
    ASSERT_NE(blk, nullptr);
    Error *err = nullptr;
    EXPECT_EQ(blk_truncate(blk, 1 << 20, PREALLOC_MODE_OFF, &err), -ENOTSUP);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Can't resize an image which has snapshots");
    error_free(err);
    EXPECT_EQ(blk_getlength(blk), 4 << 20);
    blk_unref(blk);
}

/* Counts that are all 0 cannot describe any image: looking for the last
 * used cluster marks the image corrupt. */
TEST_F(Qcow2Shrink, NoCountedClusterIsCorruption)
{
    const std::string f = path("nocounts");
    ASSERT_EQ(create(f, "size=1M"), "");
    Bytes img = file_bytes(f);
    const uint64_t refblock = header64(img, header64(img, 48));
    std::fill(img.begin() + (long)refblock, img.begin() + (long)refblock + 65536, 0);
    ASSERT_TRUE(g_file_set_contents(f.c_str(), (const char *)img.data(), (gssize)img.size(),
                                    nullptr));
    BlockBackend *blk = open_rw(f);
    ASSERT_NE(blk, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qcow2_get_last_cluster(blk_bs(blk), (int64_t)img.size()), -EIO);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("There are no references in the refcount table."), std::string::npos)
        << out;
    blk_unref(blk);
    EXPECT_TRUE(header64(file_bytes(f), 72) & QCOW2_INCOMPAT_CORRUPT);
}

/* make-empty: the rebuilt skeleton on version 3 images, a discard of
 * everything on the others; either way the image reads as zeroes, checks
 * clean and takes new data. */
TEST_F(Qcow2Shrink, MakeEmpty)
{
    struct Case {
        const char *opts;
        uint64_t file_clusters; /* after a rebuild; 0: discarded only */
    } cases[] = {
        {"size=1M", 4},
        /* An L1 table of 4 clusters. */
        {"size=8M,cluster_size=512", 7},
        {"size=1M,cluster_size=4096,refcount_bits=1", 4},
        {"size=4M,compat=0.10", 0},
        /* A snapshot keeps its data: only the active tree is discarded. */
        {"size=4M,cluster_size=4096,snapshot", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string f = path("empty");
        std::string opts = c.opts;
        const bool snapshot = g_str_has_suffix(c.opts, ",snapshot");
        if (snapshot) {
            opts.resize(opts.size() - strlen(",snapshot"));
        }
        BlockBackend *blk = create_open(f, opts);
        ASSERT_NE(blk, nullptr);
        const int64_t len = blk_getlength(blk);
        for (int64_t off = 0; off < len; off += len / 8) {
            write(blk, off, pattern(4096, (int)(off >> 12)));
        }
        ASSERT_EQ(blk_flush(blk), 0);
        uint64_t snap_l1 = 0;
        if (snapshot) {
            blk_unref(blk);
            add_snapshot(f);
            const Bytes img = file_bytes(f);
            snap_l1 = header64(img, header64(img, 64));
            blk = open_rw(f);
            ASSERT_NE(blk, nullptr);
        }
        const uint64_t size_before = file_size(f);

        BlockDriverState *bs = blk_bs(blk);
        ASSERT_EQ(bs->drv->bdrv_make_empty(bs), 0);
        const Bytes zeroes((size_t)len, 0);
        EXPECT_TRUE(read_guest(blk) == zeroes);
        expect_clean(blk);
        blk_unref(blk);

        const Bytes img = file_bytes(f);
        const uint64_t cs = 1ull << header32(img, 20);
        if (c.file_clusters) {
            EXPECT_EQ(img.size(), c.file_clusters * cs);
            EXPECT_EQ(header64(img, 40), 3 * cs) << "L1 table";
            EXPECT_EQ(header64(img, 48), cs) << "refcount table";
            EXPECT_EQ(header32(img, 56), 1u);
        } else if (!snapshot) {
            EXPECT_EQ(img.size(), size_before);
        }
        if (snapshot) {
            /* The shared L2 tables were copied before being emptied. */
            const uint64_t e = l2_entry(img, 0, snap_l1) & L2E_OFFSET_MASK;
            ASSERT_NE(e, 0u);
            EXPECT_TRUE(Bytes(img.begin() + (long)e, img.begin() + (long)e + 4096) ==
                        pattern(4096, 0))
                << "the snapshot lost its data";
        } else {
            expect_7zz(f, zeroes);
        }

        blk = open_rw(f);
        ASSERT_NE(blk, nullptr);
        const Bytes d = pattern(10000, 5);
        write(blk, 1000, d);
        Bytes guest = zeroes;
        std::copy(d.begin(), d.end(), guest.begin() + 1000);
        EXPECT_TRUE(read_guest(blk) == guest);
        expect_clean(blk);
        blk_unref(blk);
        unlink(f.c_str());
    }
}

} // namespace
} // namespace amendtest
