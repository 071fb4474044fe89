/*
 * qcow2 node life on real files: creation from option text, open, close,
 * reopen, refused options, hostile images, the repair of a dirty image,
 * and 7-Zip as an independent reader of what we create.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/block_image.h"
#include "../../block/qcow2.h"
#include "../crypto-block/crypto-block-test.h"
#include "block/block-backend.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"
#include "yvor/option.h"

namespace {

// The fixture adds test data and a raw file reader to the image helpers of its base. create()
// gives back the error text, "" on success; open() gives a null backend on failure and can pass
// the error text out.
class Qcow2Open : public testimg::Qcow2ImageTest {
protected:
    // Each trailing X is a placeholder in the mkdtemp style.
    const char *dir_pattern() const override { return "qcow2-open-XXXXXX"; }

    // The bytes repeat every 256, since 7 is odd and the sum is cut to 8 bits; seed only shifts
    // the start. With seed 11 the data begins 11, 18, 25, and every 512-byte sector of it is the
    // same.
    static std::vector<uint8_t> pattern(size_t len, int seed)
    {
        std::vector<uint8_t> v(len);
        for (size_t i = 0; i < len; i++) {
            v[i] = (uint8_t)(i * 7 + seed);
        }
        return v;
    }

    // Reads the host file itself, past the block layer, so tests can look at raw metadata. A
    // failed read gives an empty vector, the same as an empty file, so check the size before
    // indexing where the read may fail.
    static std::vector<uint8_t> file_bytes(const std::string &p)
    {
        gchar *data = nullptr;
        gsize len = 0;
        if (!g_file_get_contents(p.c_str(), &data, &len, nullptr)) {
            return {};
        }
        std::vector<uint8_t> v(data, data + len);
        g_free(data);
        return v;
    }
};

/* Every creation option that is accepted gives an image that opens again,
 * keeps what was written, and reports what was asked. */
TEST_F(Qcow2Open, CreateOpenCloseReopenRoundTrips)
{
    // The expected header fields are logarithms: cluster_size=4096 gives cluster_bits 12, and
    // refcount_bits=64 gives refcount_order 6, as 1 << 6 is 64. Options left out fall back to
    // version 3, 64 KiB clusters and 16-bit refcounts.
    struct Case {
        const char *opts;
        int version, cluster_bits, refcount_order;
        bool lazy;
    } cases[] = {
        {"size=10M", 3, 16, 4, false},
        {"size=3M,cluster_size=4096", 3, 12, 4, false},
        {"size=2M,compat=0.10", 2, 16, 4, false},
        {"size=2M,refcount_bits=1", 3, 16, 0, false},
        {"size=2M,refcount_bits=64,cluster_size=512", 3, 9, 6, false},
        {"size=1000", 3, 16, 4, false},
        {"size=2M,lazy_refcounts=on", 3, 16, 4, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string f = path(("img" + std::to_string(n++)).c_str());
        ASSERT_EQ(create(f, c.opts), "");

        std::vector<uint8_t> img = file_bytes(f);
        // 104 bytes is the version 3 header, which covers every offset read below; the last field
        // read starts at byte 96.
        ASSERT_GE(img.size(), 104u);
        EXPECT_EQ(ldbe32(&img[0]), QCOW2_MAGIC);
        EXPECT_EQ(ldbe32(&img[4]), (uint32_t)c.version);
        EXPECT_EQ(ldbe32(&img[20]), (uint32_t)c.cluster_bits);
        // A version 2 header ends at byte 72, so the feature words and the refcount order exist
        // only in version 3.
        if (c.version == 3) {
            EXPECT_EQ(ldbe32(&img[96]), (uint32_t)c.refcount_order);
            EXPECT_EQ(ldbe64(&img[80]) & QCOW2_COMPAT_LAZY_REFCOUNTS, c.lazy ? 1u : 0u);
            EXPECT_EQ(ldbe64(&img[72]) & QCOW2_INCOMPAT_DIRTY, 0u) << "closed clean";
        }

        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        const int64_t len = blk_getlength(blk);
        // The guest length comes in whole sectors even for size=1000, which becomes 1024; the
        // write below then covers bytes 512 to 1023.
        EXPECT_EQ(len % 512, 0);
        // n was already advanced when the path was built, so the seeds run from 1 to 7 and no two
        // cases share their data.
        const std::vector<uint8_t> data = pattern(512, n);
        ASSERT_EQ(blk_pwrite(blk, len - 512, data.data(), 512, (BdrvRequestFlags)0), 512);
        // The image has to be closed here so that the next open takes its state from the file and
        // not from this node's caches.
        blk_unref(blk);

        // Without BDRV_O_READ_WRITE this is a read-only open, so the read back also covers that
        // mode.
        blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        std::vector<uint8_t> back(512);
        ASSERT_EQ(blk_pread(blk, len - 512, back.data(), 512), 512);
        EXPECT_EQ(back, data);
        blk_unref(blk);
    }
}

/* A backing file name is written only when an open reads it back: names up
 * to the format's 1023 bytes that fit in the header cluster are stored and
 * reopen; longer ones, or ones the header cannot hold, are refused with the
 * image and the node left as they were. */
TEST_F(Qcow2Open, LongBackingFileNamesReopenOrAreRefusedUnchanged)
{
    // ret is what bdrv_change_backing_file must return for a name of len bytes. 1023 and 1024 sit
    // on either side of the format's limit; 600 is a legal length but cannot fit in a 512-byte
    // header cluster.
    struct Case {
        const char *opts;
        size_t len;
        int ret;
    } cases[] = {
        {"size=1M", 600, 0},
        {"size=1M", 1023, 0},
        {"size=1M", 1024, -ENAMETOOLONG},
        {"size=1M,cluster_size=512", 600, -ENOSPC}, /* past the header cluster */
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.opts) + " " + std::to_string(c.len));
        const std::string f = path(("bk" + std::to_string(n++)).c_str());
        ASSERT_EQ(create(f, c.opts), "");
        // Cases that will be refused first get a short name that works. Without it, "unchanged"
        // could not be told apart from "never set".
        const std::string first = c.ret ? "base.img" : "";
        // None of the named backing files is created, so the opens in this test must not follow
        // the name.
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE | BDRV_O_SKIP_BACKING);
        ASSERT_NE(blk, nullptr);
        if (!first.empty()) {
            ASSERT_EQ(bdrv_change_backing_file(blk_bs(blk), first.c_str(), "raw"), 0);
        }
        // Pads the directory prefix with 'n' up to the exact length. The subtraction is unsigned,
        // so the prefix must be shorter than the smallest len, 600.
        std::string name = path("");
        name += std::string(c.len - name.size(), 'n');
        ASSERT_EQ(name.size(), c.len);
        EXPECT_EQ(bdrv_change_backing_file(blk_bs(blk), name.c_str(), "raw"), c.ret);
        const std::string want = c.ret ? first : name;
        // Checks the node in memory; the reopen below checks the same name as stored in the
        // header.
        EXPECT_EQ(blk_bs(blk)->backing_file, want);
        blk_unref(blk);

        std::string msg;
        blk = open(f, BDRV_O_SKIP_BACKING, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        EXPECT_EQ(blk_bs(blk)->backing_file, want);
        // Holds in both outcomes: either the long name was stored with "raw", or the earlier short
        // one was.
        EXPECT_STREQ(blk_bs(blk)->backing_format, "raw");
        blk_unref(blk);
    }
}

// Pins the host layout for 64 KiB clusters: header in cluster 0, refcount table in 1, first
// refcount block in 2, L1 table in 3. Other tests here place their own structures from cluster 4
// on and patch the refcount table at 65536, so a layout change affects them too.
TEST_F(Qcow2Open, CreateDiskLayout)
{
    const std::string f = path("layout");
    ASSERT_EQ(create(f, "size=10M"), "");
    std::vector<uint8_t> img = file_bytes(f);
    // The L1 table starts at 196608 and has one 8-byte entry; the file need not be padded to the
    // end of that cluster.
    ASSERT_GE(img.size(), 196608u + 8);
    EXPECT_EQ(ldbe64(&img[24]), 10485760u);
    // One L2 table holds 65536 / 8 = 8192 entries of 64 KiB each, 512 MiB in all, so a single L1
    // entry covers 10 MiB.
    EXPECT_EQ(ldbe32(&img[36]), 1u);            /* l1_size */
    EXPECT_EQ(ldbe64(&img[40]), 196608u);       /* L1 */
    EXPECT_EQ(ldbe64(&img[48]), 65536u);        /* refcount table */
    EXPECT_EQ(ldbe64(&img[65536]), 131072u);    /* first refcount block */
    // Refcounts are 16 bits wide here, so cluster i has its count at byte 2 * i of the block. The
    // four metadata clusters are each used once.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(ldbe16(&img[131072 + 2 * i]), 1u) << i;
    }
    /* The header carries the feature-name table. */
    bool found = false;
    // Walks the header extensions: a 4-byte type, a 4-byte length, then the payload padded to 8
    // bytes. A length of 10 moves off by 8 + 16 = 24. Type 0 ends the list, and the bound keeps
    // the walk inside the header cluster.
    for (size_t off = 104; off + 8 <= 65536;) {
        const uint32_t magic = ldbe32(&img[off]), len = ldbe32(&img[off + 4]);
        if (magic == 0) {
            break;
        }
        found |= magic == QCOW2_HDREXT_FEATURE_TABLE;
        off += 8 + ROUND_UP(len, 8);
    }
    EXPECT_TRUE(found);
}

TEST_F(Qcow2Open, RefusedCreationOptions)
{
    // The two refcount widths and the two cluster sizes each break a different half of their rule:
    // 3 and 4000 are not powers of two, while 128 and 4M are powers of two but too large.
    struct Case {
        const char *opts, *msg;
    } cases[] = {
        {"size=1M,compat=0.10,lazy_refcounts=on",
         "Lazy refcounts only supported with compatibility level 1.1 and above (use "
         "version=v3 or greater)"},
        {"size=1M,compat=0.10,refcount_bits=8",
         "Different refcount widths than 16 bits require compatibility level 1.1 or above "
         "(use version=v3 or greater)"},
        {"size=1M,refcount_bits=3",
         "Refcount width must be a power of two and may not exceed 64 bits"},
        {"size=1M,refcount_bits=128",
         "Refcount width must be a power of two and may not exceed 64 bits"},
        {"size=1M,cluster_size=4000", "Cluster size must be a power of two between 512 and 2048k"},
        {"size=1M,cluster_size=4M", "Cluster size must be a power of two between 512 and 2048k"},
        {"size=1M,backing_fmt=raw", "Backing format cannot be used without backing file"},
        {"size=1M,backing_file=base.img,preallocation=metadata",
         "Backing file and preallocation cannot be used at the same time"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        // Compares the whole message, so a case refused for some other reason also fails.
        EXPECT_EQ(create(path("refused"), c.opts), c.msg);
    }
}

TEST_F(Qcow2Open, RefusedRuntimeOptions)
{
    const std::string f = path("rt");
    ASSERT_EQ(create(f, "size=1M"), "");
    // The image itself is valid; only the options given at open time make these opens fail.
    struct Case {
        const char *key, *value, *msg;
    } cases[] = {
        {"cache-clean-interval", "5", "cache-clean-interval not supported on this host"},
        {"overlap-check", "some", "Unsupported value 'some' for qcow2 option 'overlap-check'. "
                                  "Allowed are any of the following: none, constant, cached, "
                                  "all"},
        {"l2-cache-entry-size", "1000", "L2 cache entry size must be a power of two between "
                                        "512 and the cluster size (65536)"},
        {"encrypt.format", "aes",
         "No encryption in image header, but options specified format 'aes'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // Every open in this test gets a dictionary of its own, which is neither used again nor
        // released here after the call, whether the open succeeds or not.
        YDict *o = ydict_new();
        ydict_put_str(o, c.key, c.value);
        std::string msg;
        EXPECT_EQ(open(f, BDRV_O_READ_WRITE, &msg, o), nullptr);
        EXPECT_EQ(msg, c.msg);
    }
    YDict *o = ydict_new();
    // Both keys name the overlap-check template, so two different values are an error and neither
    // one wins.
    ydict_put_str(o, "overlap-check", "none");
    ydict_put_str(o, "overlap-check.template", "all");
    std::string msg;
    EXPECT_EQ(open(f, BDRV_O_READ_WRITE, &msg, o), nullptr);
    EXPECT_EQ(msg, "Conflicting values for qcow2 options 'overlap-check' ('none') and "
                   "'overlap-check.template' ('all')");

    /* Accepted settings reach the state. */
    o = ydict_new();
    ydict_put_str(o, "cache-size", "5M");
    ydict_put_str(o, "overlap-check", "constant");
    // A switch for a single structure is applied on top of the template, unlike the conflicting
    // pair above.
    ydict_put_str(o, "overlap-check.snapshot-table", "off");
    ydict_put_str(o, "l2-cache-entry-size", "4096");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE, nullptr, o);
    ASSERT_NE(blk, nullptr);
    BDRVQcow2State *s = (BDRVQcow2State *)blk_bs(blk)->opaque;
    EXPECT_EQ(s->overlap_check, 0x0B);
    // An L2 entry takes 8 bytes, so a 4096-byte cache entry holds a slice of 512 of them.
    EXPECT_EQ(s->l2_slice_size, 512);
    // The 5 MiB cache-size is split between the two caches: 4 MiB for L2 slices of 4096 bytes
    // gives 1024 entries, and the remaining 1 MiB for refcount blocks of one 64 KiB cluster gives
    // 16.
    EXPECT_EQ(qcow2_cache_size(s->l2_table_cache), 4 * 1048576 / 4096);
    EXPECT_EQ(qcow2_cache_size(s->refcount_block_cache), 1048576 / 65536);
    blk_unref(blk);
}

/* Patches bytes of a file in place. */
static void patch(const std::string &f, uint64_t off, const std::vector<uint8_t> &bytes)
{
    FILE *fp = fopen(f.c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fseek(fp, (long)off, SEEK_SET), 0);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
    fclose(fp);
}

// qcow2 stores its integers big-endian, whatever the host's byte order.
static std::vector<uint8_t> be32v(uint32_t v)
{
    std::vector<uint8_t> b(4);
    stbe32(b.data(), v);
    return b;
}
static std::vector<uint8_t> be64v(uint64_t v)
{
    std::vector<uint8_t> b(8);
    stbe64(b.data(), v);
    return b;
}

TEST_F(Qcow2Open, HostileImagesFailWithoutLargeAllocations)
{
    // Each patch is a file offset with the bytes to put there. In the header, 36 is the L1 entry
    // count, 60 the snapshot count and 64 the snapshot table offset.
    struct Case {
        const char *what;
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> patches;
        const char *msg;
    } cases[] = {
        {"snapshot table past the end of what an offset can hold",
         {{60, be32v(2)}, {64, be64v(0xFFFFFFFFFFFF0000ull)}},
         "Snapshot table offset invalid"},
        {"too many snapshots", {{60, be32v(70000)}, {64, be64v(65536 * 4)}},
         "Snapshot table too large"},
        {"L1 table too large", {{36, be32v(0x1000000)}}, "Active L1 table too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string f = path("hostile");
        // Created afresh for each case, so the patches of one case do not reach the next.
        ASSERT_EQ(create(f, "size=1M"), "");
        for (auto &p : c.patches) {
            patch(f, p.first, p.second);
        }
        std::string msg;
        EXPECT_EQ(open(f, 0, &msg), nullptr);
        EXPECT_EQ(msg, c.msg);
    }

    /* A snapshot entry claiming huge texts: the table bound stops it. */
    const std::string f = path("snap");
    ASSERT_EQ(create(f, "size=1M"), "");
    // 40 bytes is the fixed part of a snapshot entry. All other fields stay zero, so only the
    // extra data size of nearly 4 GiB is out of range.
    std::vector<uint8_t> entry(40, 0);
    stbe32(&entry[36], 0xFFFFFFF0u); /* extra_data_size */
    // Cluster 4 is the first one after the metadata of a new image. The header patches below then
    // announce one snapshot and point at this entry.
    patch(f, 4 * 65536, entry);
    patch(f, 60, be32v(1));
    patch(f, 64, be64v(4 * 65536));
    std::string msg;
    EXPECT_EQ(open(f, 0, &msg), nullptr);
    EXPECT_EQ(msg, std::string("Could not read snapshots: ") + strerror(EFBIG));
}

TEST_F(Qcow2Open, BrokenBitmapDirectoriesFailTheOpen)
{
    // nb_bitmaps goes into the header extension and dir is the raw directory, so the two can be
    // made to disagree. msg is only the start of the expected text.
    struct Case {
        uint32_t nb_bitmaps;
        std::vector<uint8_t> dir;
        const char *msg;
    };
    // Builds one directory entry: 24 bytes of fixed fields, the name, then zero padding to 8
    // bytes. The buffer starts out as all 'a' and both ends are cleared, which leaves the name.
    // With name_len 1 the size is 25 rounded up to 32, with the 'a' at byte 24 and zeroes from 25
    // to 31.
    auto entry = [](uint32_t table_size, uint8_t gran, uint16_t name_len) {
        std::vector<uint8_t> e(ROUND_UP(24 + name_len, 8), 'a');
        memset(e.data(), 0, 24);
        stbe64(&e[0], 5 * 65536);
        stbe32(&e[8], table_size);
        e[16] = 1;
        e[17] = gran;
        stbe16(&e[18], name_len);
        for (size_t i = 24 + name_len; i < e.size(); i++) {
            e[i] = 0;
        }
        return e;
    };
    // In order: a count of two over a directory with one entry, a name of 1024 bytes, and a
    // directory of 16 bytes, too short for the 24 fixed bytes of an entry.
    Case cases[] = {
        {2, entry(1, 16, 1), "Less bitmaps found than specified in header extension"},
        {1, entry(1, 16, 1024), "Bitmap 'aaaaaaaaaa"},
        {1, std::vector<uint8_t>(16, 0), "Broken bitmap directory"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.msg);
        const std::string f = path("bitmaps");
        ASSERT_EQ(create(f, "size=1M"), "");
        /* Directory at cluster 4, an empty table at cluster 5; the
         * extension goes where the END marker was (after the feature
         * table, at a fixed place we find). */
        std::vector<uint8_t> img = file_bytes(f);
        size_t off = 104;
        // Stops at the END marker, whose type is 0, with the same stepping as in CreateDiskLayout.
        while (ldbe32(&img[off]) != 0) {
            off += 8 + ROUND_UP(ldbe32(&img[off + 4]), 8);
        }
        // 8 bytes of type and length, then a 24-byte payload: the bitmap count at 8, the directory
        // size at 16 and its offset at 24. Bytes 12 to 15 are reserved and stay zero.
        std::vector<uint8_t> ext(8 + 24, 0);
        stbe32(&ext[0], QCOW2_HDREXT_BITMAPS);
        stbe32(&ext[4], 24);
        stbe32(&ext[8], c.nb_bitmaps);
        stbe64(&ext[16], c.dir.size());
        stbe64(&ext[24], 4 * 65536);
        // Eight more zero bytes form a new END marker, because the extension overwrites the old
        // one.
        ext.resize(ext.size() + 8, 0);
        patch(f, off, ext);
        // The extension only counts as valid while this autoclear bit is set; without it the
        // directory would not be held against the image.
        patch(f, 88, be64v(QCOW2_AUTOCLEAR_BITMAPS));
        patch(f, 4 * 65536, c.dir);
        patch(f, 5 * 65536, std::vector<uint8_t>(65536, 0));
        std::string msg;
        EXPECT_EQ(open(f, 0, &msg), nullptr);
        // Only the start is compared, since the message for the long name goes on with the rest of
        // that name.
        EXPECT_EQ(msg.substr(0, strlen(c.msg)), c.msg);
    }
}


/* A LUKS-encrypted image keeps its key material inside the image: it opens
 * again with the passphrase, reads back what was written, keeps no plaintext
 * in the file, and counts the header area in its reference counts. */
TEST_F(Qcow2Open, LuksEncryptedImageRoundTrips)
{
    // The secrets are looked up by id when an image is created or opened, so both objects have to
    // outlive every use of those ids below.
    cbtest::UserObject secret, wrong;
    ASSERT_EQ(cbtest::make_secret(secret, "q2luks", "qcow2 passphrase"), "");
    ASSERT_EQ(cbtest::make_secret(wrong, "q2wrong", "not it"), "");
    const std::string f = path("luks");
    ASSERT_EQ(create(f, "size=4M,cluster_size=4096,encrypt.format=luks,"
                        "encrypt.key-secret=q2luks,encrypt.iter-time=10"),
              "");
    std::vector<uint8_t> img = file_bytes(f);
    ASSERT_GE(img.size(), 4096u);
    // Byte 32 of the header is the encryption method.
    EXPECT_EQ(ldbe32(&img[32]), (uint32_t)QCOW2_CRYPT_LUKS);

    // A null id gives options without any key, for the case where the secret is missing.
    auto with_secret = [](const char *id) {
        YDict *o = ydict_new();
        if (id) {
            ydict_put_str(o, "encrypt.key-secret", id);
        }
        return o;
    };
    std::string msg;
    EXPECT_EQ(open(f, BDRV_O_READ_WRITE, &msg, with_secret(nullptr)), nullptr);
    EXPECT_EQ(msg, "Parameter 'encrypt.key-secret' is required for cipher");
    EXPECT_EQ(open(f, BDRV_O_READ_WRITE, &msg, with_secret("q2wrong")), nullptr);
    EXPECT_NE(msg, "");
    YDict *o = with_secret("q2luks");
    // The key is right here, so the refusal comes from the format, which must agree with the one
    // in the header.
    ydict_put_str(o, "encrypt.format", "aes");
    EXPECT_EQ(open(f, BDRV_O_READ_WRITE, &msg, o), nullptr);
    EXPECT_EQ(msg, "Header reported 'luks' encryption format but options specify 'aes'");

    /* Unaligned and multi-cluster writes (the bounce buffer is 32 clusters). */
    const std::vector<uint8_t> a = pattern(300 * 1024, 11), b = pattern(1000, 5);
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE, &msg, with_secret("q2luks"));
    ASSERT_NE(blk, nullptr) << msg;
    EXPECT_TRUE(blk_bs(blk)->encrypted);
    ASSERT_EQ(blk_pwrite(blk, 65536, a.data(), (int)a.size(), (BdrvRequestFlags)0),
              (int)a.size());
    ASSERT_EQ(blk_pwrite(blk, 3 * 1024 * 1024 + 77, b.data(), (int)b.size(),
                         (BdrvRequestFlags)0),
              (int)b.size());
    blk_unref(blk);

    blk = open(f, BDRV_O_READ_WRITE, &msg, with_secret("q2luks"));
    ASSERT_NE(blk, nullptr) << msg;
    std::vector<uint8_t> back(a.size());
    ASSERT_EQ(blk_pread(blk, 65536, back.data(), (int)back.size()), (int)back.size());
    EXPECT_EQ(back, a);
    // The read starts 23 bytes before the 3 MiB mark and b starts 77 after it, so 100 bytes come
    // before b. They must be zero both in the cluster that was never written and in the unwritten
    // head of b's cluster. The 0xff fill shows that the read really stored them.
    back.assign(b.size() + 200, 0xff);
    ASSERT_EQ(blk_pread(blk, 3 * 1024 * 1024 - 23, back.data(), (int)back.size()),
              (int)back.size());
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 100),
              std::vector<uint8_t>(100, 0));
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 100, back.end() - 100), b);
    BdrvCheckResult res = {};
    // Mode 0 checks without repairing. A LUKS header area missing from the refcounts would show up
    // in these results.
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_EQ(res.corruptions, 0);
    EXPECT_EQ(res.leaks, 0);
    ImageInfoSpecific *info = bdrv_get_specific_info(blk_bs(blk));
    ASSERT_NE(info, nullptr);
    ImageInfoSpecificQCow2 *q = info->u.qcow2.data;
    ASSERT_TRUE(q->has_encrypt);
    EXPECT_EQ(q->encrypt->format, BLOCKDEV_QCOW2_ENCRYPTION_FORMAT_LUKS);
    EXPECT_NE(q->encrypt->u.luks.uuid, nullptr);
    // q points into info, so info is released only after the last look at q.
    yapi_free_ImageInfoSpecific(info);
    blk_unref(blk);

    /* Neither a sector of the written data nor the passphrase is in the file. */
    img = file_bytes(f);
    auto contains = [&img](const uint8_t *p, size_t n) {
        return std::search(img.begin(), img.end(), p, p + n) != img.end();
    };
    // Each whole sector of a equals its first one, because the pattern repeats every 256 bytes. A
    // single sector left in plaintext anywhere would therefore be found.
    EXPECT_FALSE(contains(a.data(), 512));
    EXPECT_FALSE(contains(b.data() + 100, 512));
    const char *pass = "qcow2 passphrase";
    EXPECT_FALSE(contains((const uint8_t *)pass, strlen(pass)));

    /* Preallocated clusters of an encrypted image read as zeroes, not as the
     * decryption of a zero-filled file. */
    const std::string fp = path("luks-prealloc");
    ASSERT_EQ(create(fp, "size=200K,cluster_size=4096,preallocation=metadata,"
                         "encrypt.format=luks,encrypt.key-secret=q2luks,encrypt.iter-time=10"),
              "");
    blk = open(fp, BDRV_O_READ_WRITE, &msg, with_secret("q2luks"));
    ASSERT_NE(blk, nullptr) << msg;
    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;
    const int st = bdrv_block_status(blk_bs(blk), 0, 200 * 1024, &pnum, &map, &file);
    // Without this the zero check below would prove little, since unmapped clusters read as zeroes
    // as well.
    EXPECT_TRUE(st & BDRV_BLOCK_HAS_DATA) << "the clusters are mapped";
    back.assign(200 * 1024, 0xff);
    ASSERT_EQ(blk_pread(blk, 0, back.data(), (int)back.size()), (int)back.size());
    EXPECT_EQ(back, std::vector<uint8_t>(back.size(), 0));
    res = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_EQ(res.corruptions, 0);
    EXPECT_EQ(res.leaks, 0);
    blk_unref(blk);
}


/* Metadata preallocation maps every cluster at creation and on growth, keeps
 * what was already written, and leaves consistent reference counts; data
 * preallocation needs a protocol that can preallocate, which the file
 * protocol refuses. */
TEST_F(Qcow2Open, Preallocation)
{
    // Walks the range extent by extent and requires a host offset for each. An error, or an extent
    // of length zero that would keep the loop from advancing, counts as not mapped.
    auto mapped = [](BlockDriverState *bs, int64_t from, int64_t to) {
        for (int64_t off = from; off < to;) {
            int64_t pnum = 0, map = 0;
            BlockDriverState *file = nullptr;
            const int ret = bdrv_block_status(bs, off, to - off, &pnum, &map, &file);
            if (ret < 0 || !(ret & BDRV_BLOCK_OFFSET_VALID) || pnum <= 0) {
                return false;
            }
            off += pnum;
        }
        return true;
    };
    // size is the guest length after rounding up to sectors, hence 1024 for size=1000.
    struct Case {
        const char *opts;
        int64_t size;
    } cases[] = {
        {"size=3M,preallocation=metadata", 3 << 20},
        {"size=1000,preallocation=metadata", 1024},
        {"size=5M,preallocation=metadata,cluster_size=4096,compat=0.10", 5 << 20},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string f = path(("pre" + std::to_string(n++)).c_str());
        ASSERT_EQ(create(f, c.opts), "");
        // Even though only metadata is written, the file must already reach far enough to hold
        // every mapped cluster.
        EXPECT_GE((int64_t)file_bytes(f).size(), c.size);
        std::string msg;
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        EXPECT_TRUE(mapped(blk_bs(blk), 0, c.size));
        // Filled with 0xff so that the zeroes must come from the read.
        std::vector<uint8_t> back(c.size, 0xff);
        ASSERT_EQ(blk_pread(blk, 0, back.data(), (int)c.size), (int)c.size);
        EXPECT_EQ(back, std::vector<uint8_t>(c.size, 0)) << "no stale data is mapped";
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, 0);
        EXPECT_EQ(res.leaks, 0);
        blk_unref(blk);
    }

    /* Growth from an end inside a cluster keeps the data of that cluster. */
    const std::string f = path("grow");
    // 66048 is 65536 + 512, so the disk ends one sector into its second cluster.
    ASSERT_EQ(create(f, "size=66048"), "");
    const std::vector<uint8_t> data = pattern(512, 9);
    std::string msg;
    // Opened by hand because blk_truncate needs a backend that holds the resize permission.
    BlockDriverState *bs = bdrv_open(f.c_str(), nullptr, ydict_new(), BDRV_O_READ_WRITE, nullptr);
    ASSERT_NE(bs, nullptr);
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                                BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    // The backend keeps its own reference to the node, so the one from bdrv_open is dropped here
    // and blk_unref at the end closes the image.
    bdrv_unref(bs);
    ASSERT_EQ(blk_pwrite(blk, 65536, data.data(), 512, (BdrvRequestFlags)0), 512);
    Error *err = nullptr;
    // Grows from 66048 bytes to 1 MiB, which is 16 clusters. Cluster 1 is already allocated and
    // must keep its place and data; clusters 2 to 15 get mapped.
    EXPECT_EQ(blk_truncate(blk, 1 << 20, PREALLOC_MODE_METADATA, &err), 0);
    error_free(err);
    EXPECT_EQ(blk_getlength(blk), 1 << 20);
    EXPECT_TRUE(mapped(blk_bs(blk), 65536, 1 << 20)) << "the grown range";
    std::vector<uint8_t> back(512);
    ASSERT_EQ(blk_pread(blk, 65536, back.data(), 512), 512);
    EXPECT_EQ(back, data);
    // qcow2 passes the data preallocation on to the file below it, so the message has its own
    // prefix followed by the reason given by the file protocol.
    EXPECT_EQ(blk_truncate(blk, 2 << 20, PREALLOC_MODE_FALLOC, &err), -ENOTSUP);
    EXPECT_STREQ(err ? error_get_pretty(err) : "",
                 "Failed to resize underlying file: Unsupported preallocation mode 'falloc'");
    error_free(err);
    err = nullptr;
    // The refused growth must leave the length from the first one.
    EXPECT_EQ(blk_getlength(blk), 1 << 20);
    BdrvCheckResult res = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_EQ(res.corruptions, 0);
    EXPECT_EQ(res.leaks, 0);
    blk_unref(blk);

    EXPECT_EQ(create(path("full"), "size=1M,preallocation=full"),
              "Unsupported preallocation mode 'full'");
}


/* A refcount block placed past the end of the file: the repair rebuilds the
 * refcount structure without it (never growing the file to reach it) and
 * the image is consistent afterwards. */
TEST_F(Qcow2Open, RepairRebuildsAroundARefcountBlockOutsideTheFile)
{
    const std::string f = path("refblock-outside");
    ASSERT_EQ(create(f, "size=1M"), "");
    const uint64_t old_len = file_bytes(f).size();
    // Four clusters beyond the rounded end of the file. For a file that ends in its fourth cluster
    // this is 262144 + 262144 = 524288.
    const uint64_t block = ROUND_UP(old_len, 65536) + 4 * 65536;
    // A block of 65536 bytes holds 32768 16-bit counts, so entry 1 covers host offsets from 2 GiB
    // up. Nothing in this small file depends on it, and the image still opens.
    patch(f, 65536 + 8, be64v(block)); /* refcount table entry 1 */

    std::string msg;
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    BdrvCheckResult res = {};
    // The return value says that the check could run; what it found is in res. A result of 0
    // together with corruptions is therefore expected.
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_GT(res.corruptions, 0);
    EXPECT_EQ(bdrv_getlength(blk_bs(blk)->file->bs), (int64_t)old_len)
        << "a check alone changes nothing";
    // Cleared before each run so that the counts belong to that run alone.
    res = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)(BDRV_FIX_ERRORS | BDRV_FIX_LEAKS)),
              0);
    EXPECT_GT(res.corruptions_fixed, 0);
    // The file may change size while the structure is rebuilt, but it must not reach the bogus
    // offset.
    EXPECT_LT(bdrv_getlength(blk_bs(blk)->file->bs), (int64_t)block);
    res = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_EQ(res.corruptions, 0);
    EXPECT_EQ(res.leaks, 0);
    blk_unref(blk);
}

/* A child writes with lazy refcounts, flushes and dies without closing:
 * the image is left dirty, and the next writable open repairs it. */
TEST_F(Qcow2Open, DirtyImageLeftByAKilledWriterIsRepaired)
{
    const std::string f = path("dirty");
    ASSERT_EQ(create(f, "size=8M,lazy_refcounts=on,cluster_size=4096"), "");
    // Length, seed and the offset 4096 * 3 used below must match those in DirtyWriterChild.
    const std::vector<uint8_t> data = pattern(256 * 1024, 3);

    /* The writer is this program again, running only the test below. */
    g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
    ASSERT_NE(self, nullptr);
    // The variable both enables the child test and carries the image path; the filter keeps the
    // second process from running the other tests.
    g_autofree char *cmd = g_strdup_printf(
        "QCOW2_DIRTY_WRITER='%s' '%s' --gtest_filter=Qcow2Open.DirtyWriterChild "
        ">/dev/null 2>&1",
        f.c_str(), self);
    const int status = system(cmd);
    // A shell that replaced itself with the program shows the signal directly; one that waited for
    // it reports 128 + 9 = 137. A child that failed an assertion or skipped exits normally with
    // another code and is caught here.
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + 9))
        << "writer status " << status;

    std::vector<uint8_t> img = file_bytes(f);
    // Byte 72 holds the incompatible feature bits, and the dirty bit is among them.
    EXPECT_NE(ldbe64(&img[72]) & QCOW2_INCOMPAT_DIRTY, 0u) << "left dirty";

    /* Read-only: stays dirty, data readable. */
    BlockBackend *blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    blk_unref(blk);
    img = file_bytes(f);
    EXPECT_NE(ldbe64(&img[72]) & QCOW2_INCOMPAT_DIRTY, 0u);

    // The repair happens inside this open; the check further down runs in mode 0 and only confirms
    // it.
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(blk_pread(blk, 4096 * 3, back.data(), (int)back.size()), (int)back.size());
    EXPECT_EQ(back, data);
    BdrvCheckResult res = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_EQ(res.corruptions, 0);
    EXPECT_EQ(res.leaks, 0);
    blk_unref(blk);
    // Read after closing, when the header on disk is final.
    img = file_bytes(f);
    EXPECT_EQ(ldbe64(&img[72]) & QCOW2_INCOMPAT_DIRTY, 0u) << "repaired and clean";
}

/* The killed writer of the test above: writes, flushes, dies. */
TEST_F(Qcow2Open, DirtyWriterChild)
{
    const char *f = g_getenv("QCOW2_DIRTY_WRITER");
    // In an ordinary run of the whole program the variable is unset, and the test skips before it
    // can kill the process.
    if (!f) {
        GTEST_SKIP() << "only run as the writer of DirtyImageLeftByAKilledWriterIsRepaired";
    }
    const std::vector<uint8_t> data = pattern(256 * 1024, 3);
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk_pwrite(blk, 4096 * 3, data.data(), (int)data.size(), (BdrvRequestFlags)0),
              (int)data.size());
    // Lazy refcounts may stay behind, but the data and its mapping must be on disk before the
    // kill, or the parent would have nothing to read back.
    ASSERT_EQ(blk_flush(blk), 0);
    // SIGKILL cannot be caught, so no destructor or close runs and the dirty bit is not cleared.
    kill(getpid(), SIGKILL);
}

/* 7-Zip reads what we create: extraction gives the guest contents. */
TEST_F(Qcow2Open, SevenZipExtractsOurImages)
{
    if (system("command -v 7zz >/dev/null 2>&1") != 0) {
        // On CI a missing tool is a failure, so this check cannot drop out unnoticed; elsewhere
        // the test is just skipped.
        if (g_strcmp0(g_getenv("CI"), "true") == 0) {
            FAIL() << "7zz is missing";
        }
        GTEST_SKIP() << "7zz not installed";
    }
    const char *configs[] = {"size=4M", "size=4M,cluster_size=4096,refcount_bits=8",
                             "size=4M,compat=0.10"};
    int n = 0;
    for (const char *c : configs) {
        SCOPED_TRACE(c);
        const std::string f = path(("z" + std::to_string(n++) + ".qcow2").c_str());
        ASSERT_EQ(create(f, c), "");
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        // The expected disk, built next to the image: zeroes wherever nothing is written,
        // including clusters the image does not allocate.
        std::vector<uint8_t> guest(4 << 20, 0);
        const std::vector<uint8_t> a = pattern(70000, n), b = pattern(5000, n + 9);
        // 12345 is not sector aligned, and the data runs to 82345, across the 64 KiB cluster
        // boundary.
        std::copy(a.begin(), a.end(), guest.begin() + 12345);
        std::copy(b.begin(), b.end(), guest.begin() + (3 << 20));
        ASSERT_EQ(blk_pwrite(blk, 12345, a.data(), (int)a.size(), (BdrvRequestFlags)0),
                  (int)a.size());
        ASSERT_EQ(blk_pwrite(blk, 3 << 20, b.data(), (int)b.size(), (BdrvRequestFlags)0),
                  (int)b.size());
        // Closed before the extraction so that 7-Zip sees the finished file.
        blk_unref(blk);

        const std::string out = path(("x" + std::to_string(n)).c_str());
        g_autofree char *cmd = g_strdup_printf("7zz x -y -o'%s' '%s' >/dev/null 2>&1",
                                               out.c_str(), f.c_str());
        ASSERT_EQ(system(cmd), 0);
        GDir *d = g_dir_open(out.c_str(), 0, nullptr);
        ASSERT_NE(d, nullptr);
        // The output directory is new for each case, so its first entry is taken as the extracted
        // disk. The name belongs to the directory handle and must be used before g_dir_close.
        const char *name = g_dir_read_name(d);
        ASSERT_NE(name, nullptr);
        const std::vector<uint8_t> extracted = file_bytes(out + "/" + name);
        g_dir_close(d);
        // The vectors must match in length too, so an extraction that leaves out the zero tail
        // fails; the message then shows its size.
        EXPECT_TRUE(extracted == guest) << "extracted " << extracted.size() << " bytes";
    }
}

} // namespace
