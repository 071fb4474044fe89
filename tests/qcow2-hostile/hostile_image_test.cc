/*
 * qcow2 images that the library made, each with one field changed (header
 * fields, L1, L2, refcount-table and refcount-block entries, the snapshot
 * count, extension lengths), run through open, read, write, compressed
 * write, flush and close. Each must end in a clean error or a clean run:
 * no assertion, no sanitizer report, no leak, and no file growth beyond
 * what the written data needs. Named cases pin the faults that such images
 * showed.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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
#include "yvor/oslib.h"

namespace {

constexpr uint64_t CS = 65536;          /* cluster size of the base images */
constexpr uint64_t DISK = 4 << 20;      /* virtual size */
constexpr uint64_t G_PLAIN = 0;         /* guest cluster written plainly */
constexpr uint64_t G_SECOND = 1 << 20;  /* another plain cluster */
constexpr uint64_t G_COMPRESSED = 2 << 20;

std::vector<uint8_t> pattern(size_t len, int seed)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; i++) {
        v[i] = (uint8_t)((i * 7 + seed) ^ (i >> 9));
    }
    return v;
}

/* A field of the image file: offset, width in bytes and the new value. */
struct Mutation {
    std::string what;
    uint64_t at;
    int width; /* 1, 2, 4 or 8 */
    uint64_t value;
};

/* Where the library put things in the base image. */
struct Layout {
    uint64_t file_len;
    uint64_t l1_offset;
    uint64_t l2_offset;   /* table of L1 entry 0 */
    uint64_t reftable_offset;
    uint64_t refblock_offset; /* block of refcount-table entry 0 */
    uint64_t host_plain;      /* host cluster of G_PLAIN */
    uint64_t cs;              /* cluster size */
    int refcount_bytes;       /* width of one count in the refcount blocks */
    std::vector<uint64_t> l2_entries; /* file offsets of the written clusters' entries */
    uint64_t feature_ext_len; /* file offset of the first extension's length */
};

class Qcow2Hostile : public testimg::Qcow2ImageTest {
protected:
    const char *dir_pattern() const override { return "qcow2-hostile-XXXXXX"; }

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

    static void put_file(const std::string &p, const std::vector<uint8_t> &b)
    {
        ASSERT_TRUE(g_file_set_contents(p.c_str(), (const gchar *)b.data(), (gssize)b.size(),
                                        nullptr));
    }

    static uint64_t get_field(const std::vector<uint8_t> &b, uint64_t at, int width)
    {
        switch (width) {
        case 1: return b[at];
        case 2: return ldbe16(&b[at]);
        case 4: return ldbe32(&b[at]);
        default: return ldbe64(&b[at]);
        }
    }

    static void set_field(std::vector<uint8_t> &b, uint64_t at, int width, uint64_t v)
    {
        switch (width) {
        case 1: b[at] = (uint8_t)v; break;
        case 2: stbe16(&b[at], (uint16_t)v); break;
        case 4: stbe32(&b[at], (uint32_t)v); break;
        default: stbe64(&b[at], v); break;
        }
    }

    /* The base image: plain clusters at G_PLAIN and G_SECOND, a compressed
     * one at G_COMPRESSED, written by the library itself. `options` adds to
     * the creation options (the named tests use the default geometry). */
    std::vector<uint8_t> make_base(Layout *lay, const std::string &options = "")
    {
        const std::string f = path("base");
        EXPECT_EQ(create(f, "size=4M" + options), "");
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        EXPECT_NE(blk, nullptr);
        if (!blk) {
            return {};
        }
        const int cs = ((BDRVQcow2State *)blk_bs(blk)->opaque)->cluster_size;
        const std::vector<uint8_t> a = pattern(CS, 1), b = pattern(CS, 2);
        const std::vector<uint8_t> z(cs, 0x5A);
        EXPECT_EQ(blk_pwrite(blk, G_PLAIN, a.data(), (int)CS, (BdrvRequestFlags)0), (int)CS);
        EXPECT_EQ(blk_pwrite(blk, G_SECOND, b.data(), (int)CS, (BdrvRequestFlags)0), (int)CS);
        EXPECT_GE(blk_pwrite_compressed(blk, G_COMPRESSED, z.data(), cs), 0);
        blk_unref(blk);

        std::vector<uint8_t> img = file_bytes(f);
        lay->cs = (uint64_t)cs;
        const uint32_t version = ldbe32(&img[4]);
        lay->refcount_bytes = version >= 3 ? (1 << ldbe32(&img[96])) / 8 : 2;
        lay->file_len = img.size();
        lay->l1_offset = ldbe64(&img[40]);
        lay->reftable_offset = ldbe64(&img[48]);
        lay->l2_offset = ldbe64(&img[lay->l1_offset]) & L1E_OFFSET_MASK;
        lay->refblock_offset = ldbe64(&img[lay->reftable_offset]) & REFT_OFFSET_MASK;
        lay->host_plain = ldbe64(&img[lay->l2_offset + 8 * (G_PLAIN / cs)]) & L2E_OFFSET_MASK;
        /* Extensions start after the header (version 2: after 72 bytes). */
        lay->feature_ext_len = (version >= 3 ? ldbe32(&img[100]) : 72) + 4;
        const uint64_t per_l2 = (uint64_t)cs / 8 * (uint64_t)cs;
        for (uint64_t g : {G_PLAIN, G_SECOND, G_COMPRESSED, (uint64_t)3 << 20}) {
            const uint64_t l2 = ldbe64(&img[lay->l1_offset + 8 * (g / per_l2)]) & L1E_OFFSET_MASK;
            if (l2) {
                lay->l2_entries.push_back(l2 + 8 * (g % per_l2 / cs));
            }
        }
        EXPECT_NE(lay->l2_offset, 0u);
        EXPECT_NE(lay->refblock_offset, 0u);
        EXPECT_NE(lay->host_plain, 0u);
        return img;
    }

    /*
     * Runs the image at path f through the runtime paths: open read-write,
     * read everything, overwrite, write partially (copy-on-write), allocate,
     * write compressed, flush, close. A write that reports success must
     * read back, and the file may grow only by what was written.
     */
    /* Runs every one-field mutation of a base image made with `geometry`. */
    void mutate_all(const char *geometry);

    void exercise(const std::string &f, uint64_t len_before, const char *overlap = nullptr)
    {
        std::string msg;
        YDict *options = ydict_new();
        if (overlap) {
            ydict_put_str(options, "overlap-check", overlap);
        }
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE, &msg, options);
        if (!blk) {
            EXPECT_FALSE(msg.empty());
            return;
        }
        const uint64_t cs = (uint64_t)((BDRVQcow2State *)blk_bs(blk)->opaque)->cluster_size;
        std::vector<uint8_t> buf(256 * 1024);
        for (uint64_t off = 0; off < DISK; off += buf.size()) {
            const int ret = blk_pread(blk, (int64_t)off, buf.data(), (int)buf.size());
            EXPECT_TRUE(ret == (int)buf.size() || ret < 0) << ret;
        }
        struct W {
            uint64_t off;
            size_t len;
            int seed;
        } writes[] = {
            {G_PLAIN, CS, 11},                      /* in place */
            {G_SECOND + 4096, 8192, 12},            /* inside a cluster */
            {3 << 20, CS, 13},                      /* a new cluster */
            {G_COMPRESSED + 512, 512, 14},          /* over a compressed one */
        };
        uint64_t written = 0;
        for (const W &w : writes) {
            const std::vector<uint8_t> data = pattern(w.len, w.seed);
            const int ret = blk_pwrite(blk, (int64_t)w.off, data.data(), (int)w.len,
                                       (BdrvRequestFlags)0);
            EXPECT_TRUE(ret == (int)w.len || ret < 0) << ret;
            written += ROUND_UP(w.len, cs);
            if (ret < 0) {
                continue;
            }
            std::vector<uint8_t> back(w.len);
            const int r = blk_pread(blk, (int64_t)w.off, back.data(), (int)w.len);
            if (r >= 0) {
                EXPECT_TRUE(back == data) << "write at " << w.off << " did not read back";
            }
        }
        const std::vector<uint8_t> cz(cs, 0x33);
        const int cret = blk_pwrite_compressed(blk, (int64_t)(3 << 20) + (int64_t)CS, cz.data(),
                                               (int)cs);
        EXPECT_LE(cret, (int)cs);
        written += cs;
        const int fret = blk_flush(blk);
        EXPECT_LE(fret, 0);
        blk_unref(blk);

        /* The data written plus room for new tables; never more. */
        const uint64_t len_after = file_bytes(f).size();
        EXPECT_LE(len_after, len_before + written + MAX(16 * cs, (uint64_t)1 << 20))
            << "the file grew too much";
    }
};

/* The mutations of one 8-byte table entry. */
void entry_mutations(std::vector<Mutation> &out, const std::string &name, uint64_t at,
                     uint64_t orig, uint64_t file_len, uint64_t cs)
{
    const uint64_t flags = orig & ~QCOW2_ENTRY_OFFSET_MASK;
    const uint64_t past_eof = ROUND_UP(file_len, cs) + (1ull << 30);
    const struct {
        const char *what;
        uint64_t v;
    } vs[] = {
        {"0", 0},
        {"copied flag, offset 0", QCOW2_ENTRY_COPIED},
        {"flags, offset 0", flags},
        /* With 512-byte clusters every offset is aligned (and orig + 512
         * would cross-link two data clusters, which only the check finds):
         * set a reserved bit instead. */
        {"misaligned", orig + (cs > 512 ? 512 : 0x100)},
        {"512-aligned inside cluster", (orig & ~(cs - 1)) | (cs > 512 ? 0x200 : 0x100) | flags},
        {"past EOF", flags | past_eof},
        {"huge", flags | 0x00FFFFFFFFFF0000ull},
        {"sign bit region", 0x7FFFFFFFFFFFFE00ull},
        {"all ones", ~0ull},
        {"copied flag cleared", orig & ~QCOW2_ENTRY_COPIED},
        {"compressed flag", orig | QCOW2_ENTRY_COMPRESSED},
        {"zero flag", orig | QCOW2_ENTRY_ZERO},
        {"header cluster", flags},
        {"first table cluster", flags | cs},
    };
    for (const auto &v : vs) {
        out.push_back({name + ": " + v.what, at, 8, v.v});
    }
}

std::vector<Mutation> all_mutations(const Layout &lay, const std::vector<uint8_t> &img)
{
    std::vector<Mutation> m;
    const uint64_t cs = lay.cs;
    const uint64_t past_eof = ROUND_UP(lay.file_len, cs) + (1ull << 30);
    const struct {
        const char *name;
        uint64_t at;
        int width;
        std::vector<uint64_t> values;
    } header[] = {
        {"backing_file_offset", 8, 8, {200, 0xFFFFFFFF, 1ull << 63, cs - 1}},
        {"backing_file_size", 16, 4, {1, 0xFFFFFFFF}},
        {"cluster_bits", 20, 4, {8, 9, 22, 0xFFFFFFFF}},
        {"size", 24, 8, {0, 1, 1ull << 62, ~0ull, 1ull << 63}},
        {"crypt_method", 32, 4, {1, 2, 3}},
        {"l1_size", 36, 4, {0, 1, 0x7FFFFFFF, 0xFFFFFFFF}},
        {"l1_table_offset", 40, 8, {0, lay.l1_offset + 512, past_eof, 0x00FFFFFFFFFF0000ull,
                                    1ull << 63}},
        {"refcount_table_offset", 48, 8, {0, lay.reftable_offset + 512, past_eof,
                                          0x00FFFFFFFFFF0000ull, 1ull << 63}},
        {"refcount_table_clusters", 56, 4, {0, 1000, 0xFFFFFFFF}},
        {"nb_snapshots", 60, 4, {1, 65535, 65536, 0xFFFFFFFF}},
        {"snapshots_offset", 64, 8, {512, past_eof, 0x00FFFFFFFFFF0000ull, 1ull << 63}},
        {"incompatible_features", 72, 8, {1, 2, 4, 1ull << 63}},
        {"compatible_features", 80, 8, {1, ~0ull}},
        {"autoclear_features", 88, 8, {1, 2, ~0ull}},
        {"refcount_order", 96, 4, {0, 3, 6, 7}},
        {"header_length", 100, 4, {0, 105, 112, cs, 0xFFFFFFFF}},
        {"first extension length", lay.feature_ext_len, 4, {0, 7, 200, cs, 0xFFFFFFFF}},
    };
    for (const auto &h : header) {
        for (uint64_t v : h.values) {
            m.push_back({std::string(h.name) + " = " + std::to_string(v), h.at, h.width, v});
        }
    }
    entry_mutations(m, "L1[0]", lay.l1_offset, ldbe64(&img[lay.l1_offset]), lay.file_len, cs);
    entry_mutations(m, "L1[1]", lay.l1_offset + 8, ldbe64(&img[lay.l1_offset + 8]),
                    lay.file_len, cs);
    for (uint64_t at : lay.l2_entries) {
        entry_mutations(m, "L2 entry at " + std::to_string(at), at, ldbe64(&img[at]),
                        lay.file_len, cs);
    }
    entry_mutations(m, "reftable[0]", lay.reftable_offset, ldbe64(&img[lay.reftable_offset]),
                    lay.file_len, cs);
    entry_mutations(m, "reftable[1]", lay.reftable_offset + 8,
                    ldbe64(&img[lay.reftable_offset + 8]), lay.file_len, cs);
    /* Counts of the header, of the L1 and L2 tables, of a refcount block
     * and of data (widths of 1 to 8 bytes; narrower ones are skipped). */
    const int w = lay.refcount_bytes;
    if (w >= 1) {
        const uint64_t max = w == 8 ? ~0ull : (1ull << (8 * w)) - 1;
        for (uint64_t host : {(uint64_t)0, lay.l1_offset, lay.l2_offset, lay.refblock_offset,
                              lay.host_plain}) {
            const uint64_t at = lay.refblock_offset + (uint64_t)w * (host / cs);
            for (uint64_t v : {(uint64_t)0, (uint64_t)2, max}) {
                m.push_back({"refcount of cluster " + std::to_string(host / cs) + " = " +
                                 std::to_string(v),
                             at, w, v});
            }
        }
    }
    return m;
}

TEST_F(Qcow2Hostile, EveryOneFieldMutationEndsCleanly)
{
    for (const char *geometry : {"", ",cluster_size=4096,refcount_bits=8", ",compat=0.10",
                                 ",cluster_size=512,refcount_bits=64"}) {
        SCOPED_TRACE(std::string("base image size=4M") + geometry);
        mutate_all(geometry);
        if (HasFatalFailure()) {
            return;
        }
    }
}

void Qcow2Hostile::mutate_all(const char *geometry)
{
    Layout lay;
    const std::vector<uint8_t> base = make_base(&lay, geometry);
    ASSERT_FALSE(base.empty());
    const std::string f = path("mutated");
    for (const Mutation &mu : all_mutations(lay, base)) {
        SCOPED_TRACE(mu.what);
        std::vector<uint8_t> img = base;
        ASSERT_LE(mu.at + mu.width, img.size());
        if (get_field(img, mu.at, mu.width) == mu.value) {
            continue;
        }
        set_field(img, mu.at, mu.width, mu.value);
        put_file(f, img);
        exercise(f, img.size());
        if (HasFatalFailure()) {
            return;
        }
    }
}

/*
 * The base image with one internal snapshot appended by hand: a copy of the
 * L2 table of L1 entry 0 (copied flags cleared), an L1 table pointing at
 * it, and a one-entry snapshot table (16 bytes of extra data, ID "1", name
 * "snap"), each cluster counted once. *entry: the snapshot entry's offset.
 */
std::vector<uint8_t> add_snapshot(std::vector<uint8_t> img, const Layout &lay, uint64_t *entry)
{
    const uint64_t l2 = ROUND_UP(img.size(), CS), l1 = l2 + CS, table = l1 + CS;
    const uint32_t l1_size = ldbe32(&img[36]);
    img.resize(table + CS, 0);
    for (uint64_t i = 0; i < CS / 8; i++) {
        stbe64(&img[l2 + 8 * i], ldbe64(&img[lay.l2_offset + 8 * i]) & ~QCOW2_ENTRY_COPIED);
    }
    stbe64(&img[l1], l2);
    for (uint64_t c : {l2, l1, table}) {
        stbe16(&img[lay.refblock_offset + 2 * (c / CS)], 1);
    }
    stbe64(&img[table + 0], l1);
    stbe32(&img[table + 8], l1_size);
    stbe16(&img[table + 12], 1);  /* id_str_size */
    stbe16(&img[table + 14], 4);  /* name_size */
    stbe32(&img[table + 36], 16); /* extra_data_size */
    stbe64(&img[table + 48], DISK);
    memcpy(&img[table + 56], "1snap", 5);
    stbe32(&img[60], 1);
    stbe64(&img[64], table);
    *entry = table;
    return img;
}

TEST_F(Qcow2Hostile, EverySnapshotEntryMutationEndsCleanly)
{
    Layout lay;
    uint64_t entry = 0;
    const std::vector<uint8_t> base = add_snapshot(make_base(&lay), lay, &entry);
    const uint64_t past_eof = ROUND_UP(base.size(), CS) + (1ull << 30);
    const struct {
        const char *name;
        uint64_t at;
        int width;
        std::vector<uint64_t> values;
    } fields[] = {
        {"l1_table_offset", 0, 8, {0, 512, past_eof, 0x00FFFFFFFFFF0000ull, 1ull << 63, ~0ull}},
        {"l1_size", 8, 4, {0, 2, 0x400000, 0x7FFFFFFF, 0xFFFFFFFF}},
        {"id_str_size", 12, 2, {0, 0xFFFF}},
        {"name_size", 14, 2, {0, 0xFFFF}},
        {"extra_data_size", 36, 4, {0, 8, 17, 1000000, 0xFFFFFFFF}},
        {"snapshot L1[0]", CS, 8, {0, QCOW2_ENTRY_COPIED, 512, past_eof, ~0ull}},
    };
    const std::string f = path("snapshot-mutated");
    for (const char *overlap : {"cached", "all"}) {
        put_file(f, base);
        {
            SCOPED_TRACE(std::string("unchanged, overlap-check=") + overlap);
            exercise(f, base.size(), overlap);
        }
        for (const auto &fl : fields) {
            for (uint64_t v : fl.values) {
                SCOPED_TRACE(std::string(fl.name) + " = " + std::to_string(v) +
                             ", overlap-check=" + overlap);
                std::vector<uint8_t> img = base;
                /* The snapshot's L1 table is the cluster before the table. */
                const uint64_t at = fl.at == CS ? entry - CS : entry + fl.at;
                set_field(img, at, fl.width, v);
                put_file(f, img);
                exercise(f, img.size(), overlap);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

/* Writes one cluster of pattern `seed` at guest; the write's result. */
int write_once(BlockBackend *blk, uint64_t guest, int seed)
{
    const std::vector<uint8_t> data = pattern(CS, seed);
    return blk_pwrite(blk, (int64_t)guest, data.data(), (int)CS, (BdrvRequestFlags)0);
}

/* The corrupt bit of the image file. */
bool marked_corrupt(const std::vector<uint8_t> &img)
{
    return (ldbe64(&img[72]) & QCOW2_INCOMPAT_CORRUPT) != 0;
}

TEST_F(Qcow2Hostile, L1EntryWithCopiedFlagAndOffsetZeroIsCorruptionNotAnAssertion)
{
    Layout lay;
    std::vector<uint8_t> img = make_base(&lay);
    ASSERT_FALSE(img.empty());
    stbe64(&img[lay.l1_offset], QCOW2_ENTRY_COPIED);
    const std::string f = path("l1-zero");
    put_file(f, img);

    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(write_once(blk, G_PLAIN, 5), -EIO);
    /* The node lost its driver: every later request fails too. */
    EXPECT_LT(write_once(blk, 3 << 20, 6), 0);
    blk_unref(blk); /* the close still frees the driver's state (LeakSanitizer) */
    EXPECT_TRUE(marked_corrupt(file_bytes(f)));
}

TEST_F(Qcow2Hostile, RefcountTableEntryNearTheTopOfTheRangeIsRefusedAtOpen)
{
    Layout lay;
    std::vector<uint8_t> img = make_base(&lay);
    ASSERT_FALSE(img.empty());
    const std::string f = path("reftable-huge");
    for (int entry : {0, 1}) {
        std::vector<uint8_t> m = img;
        stbe64(&m[lay.reftable_offset + 8 * entry], 0x7FFFFFFFFFFFFE00ull);
        put_file(f, m);
        std::string msg;
        EXPECT_EQ(open(f, BDRV_O_READ_WRITE, &msg), nullptr);
        EXPECT_NE(msg.find("Invalid refcount table entry " + std::to_string(entry)),
                  std::string::npos)
            << msg;

        /* The checker still opens it (read-only here) and finds the entry. */
        BlockBackend *blk = open(f, BDRV_O_FOR_CHECK, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        BdrvCheckResult res = {};
        const int ret = bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0);
        EXPECT_TRUE(ret < 0 || res.corruptions > 0) << ret;
        blk_unref(blk);
    }
}

TEST_F(Qcow2Hostile, OverlapCheckOfBlocksNearTheTopOfTheRangeDoesNotOverflow)
{
    Layout lay;
    ASSERT_FALSE(make_base(&lay).empty());
    BlockBackend *blk = open(path("base"), BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    ASSERT_GE(s->refcount_table_size, 2u);
    const uint64_t saved = s->refcount_table[1];
    const uint32_t saved_max = s->max_refcount_table_index;
    /* Ranges whose end is past INT64_MAX (UBSan checks the sums). */
    s->refcount_table[1] = 0x7FFFFFFFFFFF0000ull;
    s->max_refcount_table_index = 1;
    EXPECT_EQ(qcow2_check_metadata_overlap(bs, 0, 8 * (int64_t)CS, (int64_t)CS), 0);
    EXPECT_EQ(qcow2_check_metadata_overlap(bs, 0, 0x7FFFFFFFFFFF0000ll, (int64_t)CS),
              QCOW2_OL_REFCOUNT_BLOCK);
    EXPECT_EQ(qcow2_check_metadata_overlap(bs, 0, 0x7FFFFFFFFFFE0000ll, 2 * (int64_t)CS),
              QCOW2_OL_REFCOUNT_BLOCK);
    EXPECT_EQ(qcow2_check_metadata_overlap(bs, 0, 0x7FFFFFFFFFFE0000ll, (int64_t)CS), 0);
    s->refcount_table[1] = saved;
    s->max_refcount_table_index = saved_max;
    blk_unref(blk);
}

TEST_F(Qcow2Hostile, FailedExtensionWalkFreesTheBackingFormat)
{
    const std::string base = path("backing");
    ASSERT_EQ(create(base, "size=4M"), "");
    const std::string f = path("overlay");
    ASSERT_EQ(create(f, "size=4M,backing_file=" + base + ",backing_fmt=qcow2"), "");
    std::vector<uint8_t> img = file_bytes(f);
    ASSERT_EQ(ldbe32(&img[104]), QCOW2_HDREXT_BACKING_FORMAT);
    stbe64(&img[8], 200); /* the name "starts" inside the extension list */
    put_file(f, img);
    std::string msg;
    EXPECT_EQ(open(f, BDRV_O_READ_WRITE, &msg), nullptr);
    EXPECT_NE(msg.find("Header extension too large"), std::string::npos) << msg;
    /* LeakSanitizer reports the format text if the failed open keeps it. */
}

TEST_F(Qcow2Hostile, ManySnapshotsOpenReadAndClose)
{
    Layout lay;
    std::vector<uint8_t> img = make_base(&lay);
    ASSERT_FALSE(img.empty());
    /* Table at a zero-filled cluster appended to the file: 65535 entries
     * of 40 bytes, read in large pieces. */
    const uint64_t table = ROUND_UP(img.size(), CS);
    img.resize(table + 65535 * 40, 0);
    stbe32(&img[60], 65535);
    stbe64(&img[64], table);
    const std::string f = path("snapshots");
    put_file(f, img);
    BlockBackend *blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(((BDRVQcow2State *)blk_bs(blk)->opaque)->nb_snapshots, 65535u);
    std::vector<uint8_t> back(CS);
    EXPECT_EQ(blk_pread(blk, G_PLAIN, back.data(), (int)CS), (int)CS);
    EXPECT_TRUE(back == pattern(CS, 1));
    blk_unref(blk);
}

/* A refcount of 0 on a data cluster in use: the next allocation would take
 * it. With the cluster referenced from the L2 table in hand the write path
 * notices, refuses the write and marks the image corrupt; the data stays. */
TEST_F(Qcow2Hostile, ReusingAClusterThatTheTableInHandStillReferencesIsRefused)
{
    Layout lay;
    const std::vector<uint8_t> base = make_base(&lay);
    ASSERT_FALSE(base.empty());
    struct Case {
        const char *what;
        bool shared_l2; /* also clear the L1 entry's copied flag (a snapshot's table) */
    } cases[] = {
        {"data cluster reused for data", false},
        {"data cluster reused for the unshared copy of its L2 table", true},
    };
    const std::string f = path("refcount0");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img = base;
        stbe16(&img[lay.refblock_offset + 2 * (lay.host_plain / CS)], 0);
        if (c.shared_l2) {
            stbe64(&img[lay.l1_offset], ldbe64(&img[lay.l1_offset]) & ~QCOW2_ENTRY_COPIED);
        }
        put_file(f, img);
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(write_once(blk, 3 << 20, 7), -EIO);
        blk_unref(blk);
        EXPECT_TRUE(marked_corrupt(file_bytes(f)));

        blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        std::vector<uint8_t> back(CS);
        EXPECT_EQ(blk_pread(blk, G_PLAIN, back.data(), (int)CS), (int)CS);
        EXPECT_TRUE(back == pattern(CS, 1)) << "the guest's data was overwritten";
        blk_unref(blk);

        /* The repair restores the count; the image is then consistent and
         * takes writes again without touching the guest's data. */
        blk = open(f, BDRV_O_READ_WRITE | BDRV_O_FOR_CHECK);
        ASSERT_NE(blk, nullptr);
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)(BDRV_FIX_ERRORS | BDRV_FIX_LEAKS)),
                  0);
        res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, 0);
        EXPECT_EQ(res.leaks, 0);
        blk_unref(blk);
        EXPECT_FALSE(marked_corrupt(file_bytes(f)));
        blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(write_once(blk, 3 << 20, 7), (int)CS);
        EXPECT_EQ(blk_pread(blk, G_PLAIN, back.data(), (int)CS), (int)CS);
        EXPECT_TRUE(back == pattern(CS, 1)) << "the guest's data was overwritten";
        blk_unref(blk);
    }
}

TEST_F(Qcow2Hostile, CompressedWritesToEncryptedImagesAreRefused)
{
    cbtest::UserObject secret;
    ASSERT_EQ(cbtest::make_secret(secret, "hostile-luks", "passphrase"), "");
    const std::string f = path("luks");
    ASSERT_EQ(create(f, "size=4M,encrypt.format=luks,encrypt.key-secret=hostile-luks,"
                        "encrypt.iter-time=10"),
              "");
    YDict *o = ydict_new();
    ydict_put_str(o, "encrypt.key-secret", "hostile-luks");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE, nullptr, o);
    ASSERT_NE(blk, nullptr);

    /* Incompressible-looking but compressible text that is easy to find. */
    std::vector<uint8_t> plain(CS);
    const char marker[] = "PLAINTEXT-MUST-NOT-REACH-THE-FILE ";
    for (size_t i = 0; i < plain.size(); i++) {
        plain[i] = (uint8_t)marker[i % (sizeof(marker) - 1)];
    }
    const std::vector<uint8_t> before = file_bytes(f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(blk_pwrite_compressed(blk, 0, plain.data(), (int)CS), -ENOTSUP);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("compressed writes are not supported on encrypted images"),
              std::string::npos)
        << err;
    EXPECT_EQ(blk_flush(blk), 0);
    EXPECT_TRUE(file_bytes(f) == before) << "a refused write changed the file";

    /* A plain write of the same data is encrypted: no marker in the file. */
    EXPECT_EQ(blk_pwrite(blk, CS, plain.data(), (int)CS, (BdrvRequestFlags)0), (int)CS);
    blk_unref(blk);
    const std::vector<uint8_t> after = file_bytes(f);
    const std::string needle(marker, sizeof(marker) - 1);
    EXPECT_EQ(std::search(after.begin(), after.end(), needle.begin(), needle.end()), after.end());
}

/* Small aligned buffers (the bounce buffers of small reads) and large ones
 * come from different allocators; both keep the contract and free right. */
TEST(Qcow2HostileMemory, AlignedBuffersOfEverySizeArePageAlignedZeroedAndFreed)
{
    for (size_t size : {(size_t)1, (size_t)512, (size_t)4096, (size_t)65536, (size_t)65537,
                        (size_t)1 << 20}) {
        SCOPED_TRACE(size);
        for (size_t align : {(size_t)512, (size_t)4096}) {
            uint8_t *p = (uint8_t *)yvor_try_memalign(align, size);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ((uintptr_t)p % 4096, 0u);
            EXPECT_TRUE(std::all_of(p, p + size, [](uint8_t b) { return b == 0; }));
            memset(p, 0xAB, size);
            yvor_vfree(p);
        }
    }
}

} // namespace
