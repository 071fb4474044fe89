/*
 * Builds small qcow2 images on disk, edits their metadata as raw bytes and runs the checker on
 * them. Images are created and written through the block layer, closed, then read whole into
 * memory, where Layout finds the tables from the big-endian header and get_be and put_be work on
 * single fields. The image must be closed for such edits, because write_file replaces the contents
 * without telling an open backend. SetUp provides the driver and the temporary directory that the
 * other fixture methods rely on.
 */
#include "check_fixture.h"

#include "common/block_image.h"
#include "../../block/qcow2.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"
#include "yvor/option.h"

namespace qcow2checktest {

// i * 7 repeats every 256 bytes, so i >> 12 is added to make neighbouring 4 KiB blocks differ.
// With seed 1, byte 0 is 1 and byte 4096 is 2.
Bytes pattern(size_t len, int seed)
{
    Bytes v(len);
    for (size_t i = 0; i < len; i++) {
        v[i] = (uint8_t)(i * 7 + seed + (i >> 12));
    }
    return v;
}

// A failed read gives an empty vector, the same as an empty file, so callers test for empty before
// parsing.
Bytes read_file(const std::string &path)
{
    gchar *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
        return {};
    }
    Bytes v(data, data + len);
    g_free(data);
    return v;
}

void write_file(const std::string &path, const Bytes &b)
{
    GError *err = nullptr;
    const bool ok = g_file_set_contents(path.c_str(), (const gchar *)b.data(), (gssize)b.size(),
                                        &err);
    ASSERT_TRUE(ok) << (err ? err->message : "");
}

// Needs at least a whole header in img. A version 2 header has no refcount width field, so
// refcount_order keeps its default of 4, which is 16-bit counts.
Layout::Layout(const Bytes &img)
{
    cs = 1ull << ldbe32(&img[20]);
    l1_size = ldbe32(&img[36]);
    l1_offset = ldbe64(&img[40]);
    reftable_offset = ldbe64(&img[48]);
    reftable_clusters = ldbe32(&img[56]);
    nb_snapshots = ldbe32(&img[60]);
    snapshots_offset = ldbe64(&img[64]);
    if (ldbe32(&img[4]) >= 3) {
        refcount_order = (int)ldbe32(&img[96]);
    }
    if (nb_snapshots) {
        snap_l1_offset_field = snapshots_offset;
        snap_l1_offset = ldbe64(&img[snapshots_offset]);
        snap_l1_size = ldbe32(&img[snapshots_offset + 8]);
    }
}

uint64_t get_be(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) {
        v = v << 8 | p[i];
    }
    return v;
}

void put_be(uint8_t *p, int bytes, uint64_t v)
{
    for (int i = bytes - 1; i >= 0; i--) {
        p[i] = (uint8_t)v;
        v >>= 8;
    }
}

// One block holds cs / refcount_bytes() counts: 2048 for 4 KiB clusters and 16-bit counts, so
// cluster 2047 is the last one found. Zero can stand for "none" because the file header lies at
// offset 0.
uint64_t Layout::refcount_field(const Bytes &img, uint64_t c) const
{
    EXPECT_GE(refcount_order, 3) << "entries of whole bytes";
    const uint64_t rb = ldbe64(&img[reftable_offset]) & REFT_OFFSET_MASK;
    if (!rb || c >= cs / (uint64_t)refcount_bytes()) {
        return 0;
    }
    return rb + c * (uint64_t)refcount_bytes();
}

void Qcow2CheckTest::SetUp()
{
    testimg::init_block_layer();
    drv = bdrv_find_format("qcow2");
    ASSERT_NE(drv, nullptr);
    dir = testimg::make_temp_dir("qcow2-check-XXXXXX");
    ASSERT_NE(dir, nullptr);
}

void Qcow2CheckTest::TearDown()
{
    testimg::remove_temp_dir(dir);
}

void Qcow2CheckTest::create(const std::string &file, const std::string &text)
{
    EXPECT_EQ(testimg::create_image(drv, file, text), "");
}

BlockBackend *Qcow2CheckTest::open(const std::string &file, bool writable, std::string *msg,
                                   int flags)
{
    return testimg::open_backend(file, "qcow2", flags | (writable ? BDRV_O_READ_WRITE : 0), msg,
                                 nullptr, BLK_PERM_RESIZE);
}

// Problems found are returned, not asserted, since some callers expect them. The capture ends
// before returning, as gtest allows one stderr capture at a time.
CheckRun Qcow2CheckTest::check(BlockBackend *blk, int fix)
{
    CheckRun r;
    testing::internal::CaptureStderr();
    r.ret = bdrv_check(blk_bs(blk), &r.res, (BdrvCheckMode)fix);
    r.out = testing::internal::GetCapturedStderr();
    return r;
}

// Appends two clusters, a copy of the L1 table and the snapshot table, and raises the count of
// everything both trees now share. The file must end on a cluster boundary, have no snapshot yet
// and have an L1 table that fits in one cluster.
void Qcow2CheckTest::add_snapshot(const std::string &file)
{
    Bytes img = read_file(file);
    ASSERT_FALSE(img.empty());
    const Layout lay(img);
    ASSERT_EQ(lay.nb_snapshots, 0u);
    const uint64_t cs = lay.cs;
    ASSERT_EQ(img.size() % cs, 0u);
    const uint64_t l1_copy = img.size(), table = img.size() + cs;
    ASSERT_LE(lay.l1_size * 8ull, cs);
    img.resize(img.size() + 2 * cs, 0);

    auto bump = [&](uint64_t c) {
        const uint64_t f = lay.refcount_field(img, c);
        ASSERT_NE(f, 0u);
        put_be(&img[f], lay.refcount_bytes(), get_be(&img[f], lay.refcount_bytes()) + 1);
    };
    // With 4 KiB clusters (12 bits) the shift is 58 and the mask 15: bits 58 to 61 hold the sector
    // count less one, the bits below hold the host offset.
    const int csize_shift = 62 - (ldbe32(&img[20]) - 8);
    const uint64_t csize_mask = (1ull << (ldbe32(&img[20]) - 8)) - 1;
    for (uint32_t i = 0; i < lay.l1_size; i++) {
        const uint64_t l1e = ldbe64(&img[lay.l1_offset + i * 8]);
        const uint64_t l2 = l1e & L1E_OFFSET_MASK;
        if (!l2) {
            continue;
        }
        // The copied flag promises a count of exactly one, which no longer holds once the snapshot
        // shares the table.
        stbe64(&img[lay.l1_offset + i * 8], l1e & ~QCOW2_ENTRY_COPIED);
        bump(l2 / cs);
        for (uint64_t j = 0; j < lay.l2_entries(); j++) {
            const uint64_t e = ldbe64(&img[l2 + j * 8]);
            switch (qcow2_get_cluster_type(e)) {
            case QCOW2_CLUSTER_NORMAL:
            case QCOW2_CLUSTER_ZERO_ALLOC:
                stbe64(&img[l2 + j * 8], e & ~QCOW2_ENTRY_COPIED);
                bump((e & L2E_OFFSET_MASK) / cs);
                break;
            case QCOW2_CLUSTER_COMPRESSED: {
                const uint64_t off = (e & ((1ull << csize_shift) - 1)) & ~511ull;
                const uint64_t n = ((e >> csize_shift) & csize_mask) + 1;
                // Compressed data may cross a cluster boundary: two sectors starting at byte 3584
                // of a 4 KiB cluster end in the next one, and both counts must rise.
                for (uint64_t c = off / cs; c <= (off + n * 512 - 1) / cs; c++) {
                    bump(c);
                }
                break;
            }
            default:
                break;
            }
        }
    }
    /* The L1 copy (entries without the copied flag) and the table. */
    memcpy(&img[l1_copy], &img[lay.l1_offset], lay.l1_size * 8);
    bump(l1_copy / cs);
    bump(table / cs);
    uint8_t *e = &img[table];
    stbe64(e + 0, l1_copy);
    stbe32(e + 8, lay.l1_size);
    stbe16(e + 12, 1);
    stbe16(e + 14, 4);
    stbe32(e + 16, 1700000000);
    stbe32(e + 36, 16);
    stbe64(e + 48, ldbe64(&img[24])); /* disk size */
    // The strings follow 40 fixed bytes and the 16 bytes of extra data: an ID of one byte, "1",
    // then a name of four, "snap".
    memcpy(e + 56, "1snap", 5);
    stbe32(&img[60], 1);
    stbe64(&img[64], table);
    write_file(file, img);
}

// An L2 table maps 2 MiB here, so the first writes fill tables 0 and 1 and the write at 5 MiB
// needs table 2. Each write is mirrored in guest, which starts as zeros like the unwritten image.
std::string Qcow2CheckTest::make_standard_image(const std::string &name, Bytes *guest,
                                                const std::string &extra_opts)
{
    const std::string f = path(name);
    create(f, "size=8M,cluster_size=4096" + extra_opts);
    guest->assign(8 << 20, 0);
    auto put = [&](BlockBackend *blk, uint64_t off, const Bytes &d) {
        ASSERT_EQ(blk_pwrite(blk, (int64_t)off, d.data(), (int)d.size(), (BdrvRequestFlags)0),
                  (int)d.size());
        std::copy(d.begin(), d.end(), guest->begin() + (long)off);
    };
    BlockBackend *blk = open(f, true);
    EXPECT_NE(blk, nullptr);
    if (!blk) {
        return f;
    }
    put(blk, 0, pattern(4 * 4096, 1));
    put(blk, (2 << 20) + 8192, pattern(4096, 2));
    /* Compressible: one cluster of a short repeated run. */
    Bytes z(4096);
    for (size_t i = 0; i < z.size(); i++) {
        z[i] = (uint8_t)("compressed"[i % 10]);
    }
    EXPECT_EQ(blk_pwrite_compressed(blk, 64 * 1024, z.data(), (int)z.size()), 0);
    std::copy(z.begin(), z.end(), guest->begin() + 64 * 1024);
    // Data goes in first so that the zeroing acts on a cluster that is already allocated.
    put(blk, 100 * 1024, pattern(4096, 3));
    EXPECT_EQ(blk_pwrite_zeroes(blk, 100 * 1024, 4096, (BdrvRequestFlags)0), 0);
    std::fill(guest->begin() + 100 * 1024, guest->begin() + 104 * 1024, 0);
    blk_unref(blk);

    add_snapshot(f);

    // The second open comes after add_snapshot so that the driver loads the changed counts and the
    // new snapshot table.
    blk = open(f, true);
    EXPECT_NE(blk, nullptr);
    if (!blk) {
        return f;
    }
    put(blk, 4096, pattern(4096, 4));          /* copy-on-write of a shared cluster */
    put(blk, (5 << 20) + 512, pattern(512, 5)); /* a new L2 table */
    blk_unref(blk);
    return f;
}

} // namespace qcow2checktest
