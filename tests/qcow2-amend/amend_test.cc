/*
 * Amending qcow2 images: every amendable option applied (guest data kept,
 * the image checking clean and 7-Zip reading the same disk), the refused
 * ones with their messages and no change on disk, the refcount width
 * change with its progress, zero-cluster expansion of a downgrade, and the
 * format-specific information.
 */
#include "amend_fixture.h"

#include <cmath>

#include "../crypto-block/crypto-block-test.h"
#include "block/dirty-bitmap.h"
#include "yapi/ymp/ydict.h"
#include "yvor/bitops.h"
#include "yvor/error.h"

namespace amendtest {
namespace {

class Qcow2Amend : public Qcow2AmendTest {
protected:
    /* An image with data in scattered places; `guest` gets its contents. */
    BlockBackend *make_image(const std::string &f, const std::string &opts, Bytes *guest)
    {
        BlockBackend *blk = create_open(f, opts);
        if (!blk) {
            return nullptr;
        }
        const int64_t len = blk_getlength(blk);
        guest->assign((size_t)len, 0);
        for (int64_t off = 0; off + 5000 <= len; off += len / 7 + 512) {
            const Bytes d = pattern(5000, (int)(off >> 9));
            write(blk, off, d);
            std::copy(d.begin(), d.end(), guest->begin() + off);
        }
        return blk;
    }

    static ImageInfoSpecificQCow2 *info_of(BlockBackend *blk, ImageInfoSpecific **holder)
    {
        *holder = bdrv_get_specific_info(blk_bs(blk));
        EXPECT_NE(*holder, nullptr);
        return *holder ? (*holder)->u.qcow2.data : nullptr;
    }
};

/* Each amendable option on its own, then the image as a whole. */
TEST_F(Qcow2Amend, AppliesEachOptionAndKeepsTheGuestDisk)
{
    struct Case {
        const char *create_opts;
        const char *amend;
        uint32_t version;       /* header field after the amend */
        uint64_t compat_bits;   /* compatible features after it */
        uint32_t refcount_order;
        uint64_t size;
    } cases[] = {
        {"size=2M,compat=0.10", "compat=1.1", 3, 0, 4, 2 << 20},
        {"size=2M", "compat=0.10", 2, 0, 4, 2 << 20},
        {"size=2M", "lazy_refcounts=on", 3, QCOW2_COMPAT_LAZY_REFCOUNTS, 4, 2 << 20},
        {"size=2M,lazy_refcounts=on", "lazy_refcounts=off", 3, 0, 4, 2 << 20},
        {"size=2M,compat=0.10", "compat=1.1,lazy_refcounts=on,refcount_bits=64", 3,
         QCOW2_COMPAT_LAZY_REFCOUNTS, 6, 2 << 20},
        {"size=2M,cluster_size=512", "refcount_bits=1", 3, 0, 0, 2 << 20},
        {"size=2M", "size=3M", 3, 0, 4, 3 << 20},
        {"size=2M,cluster_size=4096", "size=1M", 3, 0, 4, 1 << 20},
        {"size=2M,refcount_bits=8,lazy_refcounts=on",
         "refcount_bits=16,lazy_refcounts=off,compat=0.10", 2, 0, 4, 2 << 20},
        {"size=2M", "cluster_size=65536", 3, 0, 4, 2 << 20},
        /* Lazy refcounts end with version 3: later allocations update the
         * counts at once (a version 2 image has no dirty bit). */
        {"size=2M,lazy_refcounts=on", "compat=0.10", 2, 0, 4, 2 << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.create_opts) + " / " + c.amend);
        const std::string f = path("each");
        Bytes guest;
        BlockBackend *blk = make_image(f, c.create_opts, &guest);
        ASSERT_NE(blk, nullptr);
        std::string err;
        std::vector<Progress> progress;
        EXPECT_EQ(amend(blk, c.amend, &err, &progress), 0) << err;
        /* Across all stages the progress only grows and ends at its total. */
        for (size_t i = 1; i < progress.size(); i++) {
            EXPECT_GE(progress[i].offset, progress[i - 1].offset) << "report " << i;
        }
        if (!progress.empty()) {
            EXPECT_EQ(progress.back().offset, progress.back().total);
        }
        guest.resize(c.size, 0);
        EXPECT_TRUE(read_guest(blk) == guest);
        expect_clean(blk);
        /* The image keeps working. */
        const Bytes d = pattern(3000, 77);
        write(blk, 70000, d);
        std::copy(d.begin(), d.end(), guest.begin() + 70000);
        blk_unref(blk);

        const Bytes img = file_bytes(f);
        EXPECT_EQ(header32(img, 4), c.version);
        EXPECT_EQ(header64(img, 24), c.size);
        if (c.version >= 3) {
            EXPECT_EQ(header64(img, 80), c.compat_bits);
            EXPECT_EQ(header32(img, 96), c.refcount_order);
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

/* Header fields past the 104 bytes of version 3 have no place in a version
 * 2 header (whose extensions start at 72): a downgrade drops them. */
TEST_F(Qcow2Amend, DowngradeDropsExtraHeaderFields)
{
    const std::string f = path("extra");
    ASSERT_EQ(create(f, "size=1M"), "");
    Bytes img = file_bytes(f);
    const size_t cs = 65536;
    img.insert(img.begin() + 104, 8, 0xAB);
    img.erase(img.begin() + (long)cs, img.begin() + (long)cs + 8);
    stbe32(&img[100], 112);
    ASSERT_TRUE(g_file_set_contents(f.c_str(), (const char *)img.data(), (gssize)img.size(),
                                    nullptr));
    Bytes guest;
    BlockBackend *blk = open_rw(f);
    ASSERT_NE(blk, nullptr);
    guest.assign(1 << 20, 0);
    const Bytes d = pattern(9000, 2);
    write(blk, 5000, d);
    std::copy(d.begin(), d.end(), guest.begin() + 5000);
    std::string err;
    ASSERT_EQ(amend(blk, "compat=0.10", &err), 0) << err;
    blk_unref(blk);

    img = file_bytes(f);
    EXPECT_EQ(header32(img, 4), 2u);
    EXPECT_NE(img[72], 0xAB) << "the extra fields stayed behind the version 2 header";
    std::string msg;
    blk = open_rw(f, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    EXPECT_TRUE(read_guest(blk) == guest);
    expect_clean(blk);
    blk_unref(blk);
    expect_7zz(f, guest);
}

/* Version 2 cannot keep persistent bitmaps: a downgrade is refused while
 * the image has any (stored, or made in this open), before the other
 * options of the amend change anything, and goes through once they are
 * removed. */
TEST_F(Qcow2Amend, DowngradeIsRefusedWhilePersistentBitmapsExist)
{
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "stored bitmap" : "bitmap of this open");
        const std::string f = path("bitmaps");
        BlockBackend *blk = create_open(f, "size=1M");
        ASSERT_NE(blk, nullptr);
        Error *e = nullptr;
        BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(blk_bs(blk), 65536, "bm", &e);
        ASSERT_NE(bm, nullptr);
        bdrv_dirty_bitmap_set_persistance(bm, true);
        write(blk, 0, pattern(4096, 1));
        if (stored) {
            blk_unref(blk);
            blk = open_rw(f);
            ASSERT_NE(blk, nullptr);
        }
        ASSERT_EQ(blk_flush(blk), 0);
        const Bytes before = file_bytes(f);
        std::string err;
        EXPECT_EQ(amend(blk, "compat=0.10,backing_file=/nowhere", &err), -ENOTSUP);
        EXPECT_NE(err.find("Cannot downgrade an image with persistent bitmaps"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(file_bytes(f) == before);
        EXPECT_NE(bdrv_find_dirty_bitmap(blk_bs(blk), "bm"), nullptr);
        expect_clean(blk);

        bdrv_remove_persistent_dirty_bitmap(blk_bs(blk), "bm", &e);
        ASSERT_EQ(e, nullptr) << error_get_pretty(e);
        if (BdrvDirtyBitmap *left = bdrv_find_dirty_bitmap(blk_bs(blk), "bm")) {
            bdrv_release_dirty_bitmap(blk_bs(blk), left);
        }
        ASSERT_EQ(amend(blk, "compat=0.10", &err), 0) << err;
        expect_clean(blk);
        blk_unref(blk);
        EXPECT_EQ(header32(file_bytes(f), 4), 2u);
        blk = open_rw(f);
        ASSERT_NE(blk, nullptr);
        expect_clean(blk);
        blk_unref(blk);
        unlink(f.c_str());
    }
}

/* The recorded backing file is the one the next open reads through. */
TEST_F(Qcow2Amend, RecordsANewBackingFile)
{
    const std::string base = path("base");
    BlockBackend *blk = create_open(base, "size=1M");
    ASSERT_NE(blk, nullptr);
    const Bytes base_data = pattern(1 << 20, 8);
    write(blk, 0, base_data);
    blk_unref(blk);

    const std::string f = path("overlay");
    blk = create_open(f, "size=1M");
    ASSERT_NE(blk, nullptr);
    const Bytes d = pattern(4096, 1);
    write(blk, 8192, d);
    std::string err;
    EXPECT_EQ(amend(blk, "backing_file=" + base + ",backing_fmt=raw", &err), 0) << err;
    /* A format alone keeps the recorded name. */
    EXPECT_EQ(amend(blk, "backing_fmt=qcow2", &err), 0) << err;
    blk_unref(blk);

    const Bytes img = file_bytes(f);
    const uint64_t name_off = header64(img, 8);
    const uint32_t name_len = header32(img, 16);
    ASSERT_LT(name_off + name_len, img.size());
    EXPECT_EQ(std::string((const char *)&img[name_off], name_len), base);
    const std::string fmt_ext = "\xE2\x79\x2A\xCA";
    const std::string head((const char *)img.data(), 4096);
    const size_t at = head.find(fmt_ext);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(head.substr(at + 8, header32(img, at + 4)), "qcow2");

    /* (7zz refuses images that name a backing file: our reader checks.) */
    std::string msg;
    blk = open_rw(f, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    /* The overlay's cluster was allocated before there was anything below:
     * it hides the base there. */
    Bytes guest = base_data;
    std::fill(guest.begin(), guest.begin() + 65536, 0);
    std::copy(d.begin(), d.end(), guest.begin() + 8192);
    EXPECT_TRUE(read_guest(blk) == guest);
    blk_unref(blk);
}

/* Refused options: the message, the error and an untouched header. */
TEST_F(Qcow2Amend, RefusesWhatCannotChange)
{
    struct Case {
        const char *create_opts;
        const char *amend;
        int ret;
        const char *message;
    } cases[] = {
        {"size=1M", "compat=0.9", -EINVAL, "Unknown compatibility level 0.9"},
        {"size=1M", "preallocation=metadata", -ENOTSUP, "Cannot change preallocation mode"},
        {"size=1M", "encryption=on", -ENOTSUP, "Changing the encryption flag is not supported"},
        {"size=1M", "encrypt.format=luks", -ENOTSUP,
         "Changing the encryption format is not supported"},
        {"size=1M", "encrypt.cipher-alg=aes-256", -ENOTSUP,
         "Changing the encryption parameters is not supported"},
        {"size=1M", "cluster_size=4096", -ENOTSUP, "Changing the cluster size is not supported"},
        {"size=1M", "refcount_bits=3", -EINVAL,
         "Refcount width must be a power of two and may not exceed 64 bits"},
        {"size=1M", "refcount_bits=128", -EINVAL,
         "Refcount width must be a power of two and may not exceed 64 bits"},
        /* Checked before anything is downgraded. */
        {"size=1M", "refcount_bits=8,compat=0.10", -EINVAL,
         "Different refcount widths than 16 bits require compatibility level 1.1 or above "
         "(use compat=1.1 or greater)"},
        {"size=1M,refcount_bits=8", "compat=0.10", -ENOTSUP,
         "compat=0.10 requires refcount_bits=16"},
        {"size=1M,compat=0.10", "lazy_refcounts=on", -EINVAL,
         "Lazy refcounts only supported with compatibility level 1.1 and above (use "
         "compat=1.1 or greater)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.create_opts) + " / " + c.amend);
        const std::string f = path("refuse");
        Bytes guest;
        BlockBackend *blk = make_image(f, c.create_opts, &guest);
        ASSERT_NE(blk, nullptr);
        ASSERT_EQ(blk_flush(blk), 0);
        const Bytes before = file_bytes(f);
        std::string err;
        EXPECT_EQ(amend(blk, c.amend, &err), c.ret);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_TRUE(read_guest(blk) == guest);
        expect_clean(blk);
        blk_unref(blk);
        const Bytes after = file_bytes(f);
        EXPECT_TRUE(Bytes(before.begin(), before.begin() + 104) ==
                    Bytes(after.begin(), after.begin() + 104))
            << "the header changed";
        unlink(f.c_str());
    }
}

/* Every width from 16 and back, on 512-byte clusters (many refcount
 * blocks): counts, data and the check survive; the old structure is given
 * back; progress only grows and ends at its total. */
TEST_F(Qcow2Amend, ChangesTheRefcountWidth)
{
    const std::string f = path("width");
    Bytes guest;
    BlockBackend *blk = make_image(f, "size=2M,cluster_size=512", &guest);
    ASSERT_NE(blk, nullptr);
    for (int bits : {1, 2, 4, 8, 32, 64, 16}) {
        SCOPED_TRACE(bits);
        std::vector<Progress> progress;
        std::string err;
        ASSERT_EQ(amend(blk, "refcount_bits=" + std::to_string(bits), &err, &progress), 0) << err;
        ASSERT_FALSE(progress.empty());
        for (size_t i = 1; i < progress.size(); i++) {
            EXPECT_GE(progress[i].offset, progress[i - 1].offset) << "report " << i;
        }
        EXPECT_EQ(progress.back().offset, progress.back().total);
        EXPECT_TRUE(read_guest(blk) == guest);
        expect_clean(blk);

        ImageInfoSpecific *holder;
        ImageInfoSpecificQCow2 *q = info_of(blk, &holder);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->refcount_bits, bits);
        yapi_free_ImageInfoSpecific(holder);

        ASSERT_EQ(blk_flush(blk), 0);
        const Bytes img = file_bytes(f);
        EXPECT_EQ(header32(img, 96), (uint32_t)ctz32((uint32_t)bits));
        /* The new blocks cover the file and no more than it needs. */
        const uint64_t per_block = 512 * 8 / (uint64_t)bits;
        const uint64_t needed = DIV_ROUND_UP(img.size() / 512, per_block);
        const uint64_t rt = header64(img, 48);
        uint64_t used = 0;
        for (uint64_t i = 0; i < header32(img, 56) * 64ull; i++) {
            used += ldbe64(&img[rt + 8 * i]) != 0;
        }
        EXPECT_GE(used, needed);
        EXPECT_LE(used, needed + 1);
    }
    blk_unref(blk);
    expect_7zz(f, guest);
}

/* Compressed clusters that share a host cluster give it a count of 2, which
 * one bit cannot hold: the change stops with the cluster named. */
TEST_F(Qcow2Amend, RefusesAWidthTooNarrowForACount)
{
    const std::string f = path("shared");
    BlockBackend *blk = create_open(f, "size=1M,cluster_size=4096");
    ASSERT_NE(blk, nullptr);
    Bytes text(4096);
    for (size_t i = 0; i < text.size(); i++) {
        text[i] = (uint8_t)"compressible "[i % 13];
    }
    testing::internal::CaptureStdout();
    ASSERT_EQ(blk_pwrite_compressed(blk, 0, text.data(), 4096), 0);
    ASSERT_EQ(blk_pwrite_compressed(blk, 4096, text.data(), 4096), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(blk_flush(blk), 0);
    const Bytes before = file_bytes(f);

    std::string err;
    EXPECT_EQ(amend(blk, "refcount_bits=1", &err), -EINVAL);
    EXPECT_NE(err.find("Cannot decrease refcount entry width to 1 bits: Cluster at offset 0x"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" has a refcount of 2"), std::string::npos) << err;
    Bytes guest(1 << 20, 0);
    std::copy(text.begin(), text.end(), guest.begin());
    std::copy(text.begin(), text.end(), guest.begin() + 4096);
    EXPECT_TRUE(read_guest(blk) == guest);
    expect_clean(blk);
    /* Two bits hold it. */
    EXPECT_EQ(amend(blk, "refcount_bits=2", &err), 0) << err;
    expect_clean(blk);
    blk_unref(blk);
    EXPECT_EQ(header32(before, 96), 4u);
    expect_7zz(f, guest);
}

/* A downgrade turns zero clusters into what version 2 can say: nothing
 * (unallocated) without a backing file, zeroed clusters over one. */
TEST_F(Qcow2Amend, DowngradeExpandsZeroClusters)
{
    const uint64_t cs = 65536;
    const std::string base = path("base");
    BlockBackend *blk = create_open(base, "size=1M");
    ASSERT_NE(blk, nullptr);
    const Bytes base_data = pattern(1 << 20, 3);
    write(blk, 0, base_data);
    blk_unref(blk);

    for (bool backed : {false, true}) {
        SCOPED_TRACE(backed ? "over a backing file" : "alone");
        const std::string f = path(backed ? "overlay" : "alone");
        std::string opts = "size=1M";
        if (backed) {
            opts += ",backing_file=" + base + ",backing_fmt=qcow2";
        }
        blk = create_open(f, opts);
        ASSERT_NE(blk, nullptr);
        Bytes guest = backed ? base_data : Bytes(1 << 20, 0);
        const Bytes d = pattern(2 * cs, 9);
        write(blk, 0, d);
        std::copy(d.begin(), d.end(), guest.begin());
        /* A zero cluster over data of our own (it keeps its cluster) and one
         * over nothing or the backing file's data. */
        ASSERT_EQ(blk_pwrite_zeroes(blk, (int64_t)cs, (int)cs, (BdrvRequestFlags)0), 0);
        ASSERT_EQ(blk_pwrite_zeroes(blk, (int64_t)(3 * cs), (int)cs, (BdrvRequestFlags)0), 0);
        std::fill(guest.begin() + (long)cs, guest.begin() + (long)(2 * cs), 0);
        std::fill(guest.begin() + (long)(3 * cs), guest.begin() + (long)(4 * cs), 0);
        ASSERT_EQ(blk_flush(blk), 0);
        Bytes img = file_bytes(f);
        ASSERT_EQ(l2_entry(img, 3), QCOW2_ENTRY_ZERO) << "a plain zero cluster";
        ASSERT_TRUE(l2_entry(img, 1) & QCOW2_ENTRY_ZERO) << "an allocated zero cluster";

        std::vector<Progress> progress;
        std::string err;
        ASSERT_EQ(amend(blk, "compat=0.10", &err, &progress), 0) << err;
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().offset, progress.back().total);
        EXPECT_TRUE(read_guest(blk) == guest);
        expect_clean(blk);
        blk_unref(blk);

        img = file_bytes(f);
        EXPECT_EQ(header32(img, 4), 2u);
        for (uint64_t i = 0; i < 16; i++) {
            EXPECT_FALSE(l2_entry(img, i) & QCOW2_ENTRY_ZERO) << "entry " << i;
        }
        EXPECT_EQ(l2_entry(img, 3) != 0, backed) << "zeroes over a backing file need a cluster";
        EXPECT_NE(l2_entry(img, 1) & L2E_OFFSET_MASK, 0u);

        blk = open_rw(f);
        ASSERT_NE(blk, nullptr);
        EXPECT_TRUE(read_guest(blk) == guest);
        expect_clean(blk);
        blk_unref(blk);
        if (!backed) {
            expect_7zz(f, guest);
        }
    }
}

/* A zero write over a cluster that a snapshot shares keeps the cluster in
 * the active table (as an allocated zero cluster); the downgrade must not
 * write its zeroes over the snapshot's data. */
TEST_F(Qcow2Amend, DowngradeKeepsDataThatASnapshotShares)
{
    const uint64_t cs = 4096;
    const std::string f = path("snap");
    BlockBackend *blk = create_open(f, "size=1M,cluster_size=4096");
    ASSERT_NE(blk, nullptr);
    const Bytes d = pattern(4 * cs, 4);
    write(blk, 0, d);
    blk_unref(blk);
    add_snapshot(f);

    blk = open_rw(f);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk_pwrite_zeroes(blk, (int64_t)cs, (int)cs, (BdrvRequestFlags)0), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    Bytes img = file_bytes(f);
    const uint64_t active = l2_entry(img, 1);
    ASSERT_EQ(qcow2_get_cluster_type(active), QCOW2_CLUSTER_ZERO_ALLOC);
    const uint64_t shared = active & L2E_OFFSET_MASK;

    std::string err;
    ASSERT_EQ(amend(blk, "compat=0.10", &err), 0) << err;
    Bytes guest(1 << 20, 0);
    std::copy(d.begin(), d.end(), guest.begin());
    std::fill(guest.begin() + (long)cs, guest.begin() + (long)(2 * cs), 0);
    EXPECT_TRUE(read_guest(blk) == guest);
    expect_clean(blk);
    blk_unref(blk);

    img = file_bytes(f);
    EXPECT_EQ(header32(img, 4), 2u);
    EXPECT_TRUE(Bytes(img.begin() + (long)shared, img.begin() + (long)(shared + cs)) ==
                Bytes(d.begin() + (long)cs, d.begin() + (long)(2 * cs)))
        << "the snapshot's cluster was overwritten";
    expect_7zz(f, guest);
}

/* What the format-specific information reports. */
TEST_F(Qcow2Amend, ReportsTheFormatSpecificInformation)
{
    struct Case {
        const char *opts;
        const char *compat;
        bool v3;
        bool lazy;
        bool corrupt;
        int refcount_bits;
    } cases[] = {
        {"size=1M,compat=0.10", "0.10", false, false, false, 16},
        {"size=1M", "1.1", true, false, false, 16},
        {"size=1M,lazy_refcounts=on,refcount_bits=2", "1.1", true, true, false, 2},
        {"size=1M,refcount_bits=64", "1.1", true, false, true, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string f = path("info");
        ASSERT_EQ(create(f, c.opts), "");
        BlockBackend *blk;
        if (c.corrupt) {
            /* Set the corrupt bit by hand; such an image opens read-only. */
            Bytes img = file_bytes(f);
            stbe64(&img[72], ldbe64(&img[72]) | QCOW2_INCOMPAT_CORRUPT);
            ASSERT_TRUE(g_file_set_contents(f.c_str(), (const char *)img.data(),
                                            (gssize)img.size(), nullptr));
            blk = open(f, 0);
        } else {
            blk = open_rw(f);
        }
        ASSERT_NE(blk, nullptr);
        ImageInfoSpecific *holder;
        ImageInfoSpecificQCow2 *q = info_of(blk, &holder);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(holder->type, IMAGE_INFO_SPECIFIC_KIND_QCOW2);
        EXPECT_STREQ(q->compat, c.compat);
        EXPECT_EQ(q->has_lazy_refcounts, c.v3);
        EXPECT_EQ(q->has_corrupt, c.v3);
        if (c.v3) {
            EXPECT_EQ(q->lazy_refcounts, c.lazy);
            EXPECT_EQ(q->corrupt, c.corrupt);
        }
        EXPECT_EQ(q->refcount_bits, c.refcount_bits);
        EXPECT_FALSE(q->has_encrypt);
        yapi_free_ImageInfoSpecific(holder);
        blk_unref(blk);
        unlink(f.c_str());
    }

    /* An encrypted image names its encryption and the layer's details. */
    cbtest::UserObject secret;
    ASSERT_EQ(cbtest::make_secret(secret, "amend-luks", "passphrase"), "");
    const std::string f = path("luks");
    ASSERT_EQ(create(f, "size=1M,encrypt.format=luks,encrypt.key-secret=amend-luks,"
                        "encrypt.iter-time=10"),
              "");
    YDict *o = ydict_new();
    ydict_put_str(o, "encrypt.key-secret", "amend-luks");
    BlockBackend *blk = open_rw(f, nullptr, o);
    ASSERT_NE(blk, nullptr);
    ImageInfoSpecific *holder;
    ImageInfoSpecificQCow2 *q = info_of(blk, &holder);
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(q->has_encrypt);
    EXPECT_EQ(q->encrypt->format, BLOCKDEV_QCOW2_ENCRYPTION_FORMAT_LUKS);
    EXPECT_NE(q->encrypt->u.luks.uuid, nullptr);
    yapi_free_ImageInfoSpecific(holder);
    /* Its encryption stays as it is. */
    std::string err;
    EXPECT_EQ(amend(blk, "encrypt.format=luks", &err), 0) << err;
    EXPECT_EQ(amend(blk, "encrypt.format=aes", &err), -ENOTSUP);
    EXPECT_EQ(amend(blk, "encryption=off", &err), -ENOTSUP);
    EXPECT_NE(err.find("Changing the encryption flag is not supported"), std::string::npos);
    blk_unref(blk);
}

} // namespace
} // namespace amendtest
