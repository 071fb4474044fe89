/*
 * qcow2 persistent dirty bitmaps on real files: stored at close and loaded
 * at open with their bits, names, granularities and flags; marked in use
 * on disk while a writable open holds them; read-only opens and reopens;
 * removal; the refusals of new persistent bitmaps; hostile tables.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/block_image.h"
#include "../../block/qcow2.h"
#include "block/block-backend.h"
#include "block/dirty-bitmap.h"
#include "yvor/error.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads through the path, not through the block layer, so the tests see what has reached the file
// even while an image is open. A file that cannot be read gives an empty vector.
Bytes file_bytes(const std::string &p)
{
    gchar *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(p.c_str(), &data, &len, nullptr)) {
        return {};
    }
    Bytes v(data, data + len);
    g_free(data);
    return v;
}

// g_file_set_contents() replaces the file by renaming a new one over it, so an image has to be
// closed before it is patched this way: an open descriptor would go on seeing the old file. The
// ASSERT leaves only this helper, not the calling test.
void put_file(const std::string &p, const Bytes &b)
{
    ASSERT_TRUE(g_file_set_contents(p.c_str(), (const gchar *)b.data(), (gssize)b.size(),
                                    nullptr));
}

/* One directory entry as the file holds it. */
struct DirEntry {
    uint64_t table_offset;
    uint32_t table_size;
    uint32_t flags;
    uint8_t granularity_bits;
    std::string name;
    uint64_t at; /* file offset of the entry */
};

/* The bitmaps extension of a closed image: (nb, dir size, dir offset), or
 * nb 0 when there is none. */
struct Ext {
    uint32_t nb = 0;
    uint64_t size = 0, offset = 0;
};

// Walks the header extensions of a version 3 image; a version 2 header has no length field at byte
// 100. Each extension is a 4-byte type and a 4-byte data length, then the data padded to 8 bytes,
// and type 0 ends the list. The limit of 65536 keeps the walk inside the first cluster of the 64
// KiB cluster images used here.
Ext bitmaps_ext(const Bytes &img)
{
    Ext e;
    size_t off = ldbe32(&img[100]); /* header length */
    while (off + 8 <= 65536 && ldbe32(&img[off]) != 0) {
        if (ldbe32(&img[off]) == QCOW2_HDREXT_BITMAPS) {
            // The data starts at off + 8: the count, 4 bytes that are skipped, then the
            // directory's size at off + 16 and its offset at off + 24.
            e.nb = ldbe32(&img[off + 8]);
            e.size = ldbe64(&img[off + 16]);
            e.offset = ldbe64(&img[off + 24]);
        }
        // The step is the 8-byte header plus the padded data: 24 bytes of data move the walk on by
        // 32, and 20 bytes would do the same.
        off += 8 + ROUND_UP(ldbe32(&img[off + 4]), 8);
    }
    return e;
}

// Decodes the entries in file order, which the tests rely on when they index the result. Without
// the extension the count is 0, so the loop does not run and the zero offset is not followed.
// Offsets are used unchecked, so this is for images whose directory is known to be intact.
std::vector<DirEntry> directory(const Bytes &img)
{
    std::vector<DirEntry> v;
    const Ext e = bitmaps_ext(img);
    uint64_t off = e.offset;
    for (uint32_t i = 0; i < e.nb; i++) {
        DirEntry d;
        d.at = off;
        d.table_offset = ldbe64(&img[off]);
        d.table_size = ldbe32(&img[off + 8]);
        d.flags = ldbe32(&img[off + 12]);
        d.granularity_bits = img[off + 17];
        const uint16_t name_size = ldbe16(&img[off + 18]);
        // The name has no terminator, so its length comes from the entry. It is read right behind
        // the 24 fixed bytes, which holds for entries without extra data.
        d.name.assign((const char *)&img[off + 24], name_size);
        v.push_back(d);
        // Entries are padded to 8 bytes: "on" takes 24 + 2 = 26 bytes, so the next entry starts 32
        // bytes further on.
        off += ROUND_UP(24 + name_size, 8);
    }
    return v;
}

// Bits of DirEntry::flags. A stored bitmap that was enabled carries AUTO and a disabled one does
// not; IN_USE is on disk while a writable open holds the bitmap.
constexpr uint32_t IN_USE = 1, AUTO = 2;

class Qcow2Bitmap : public testimg::Qcow2ImageTest {
protected:
    const char *dir_pattern() const override { return "qcow2-bitmap-XXXXXX"; }

    // The filler value does not matter, as the tests look at which ranges were dirtied and not at
    // the data. A failed ASSERT returns from this helper only.
    static void write(BlockBackend *blk, int64_t offset, int64_t len)
    {
        Bytes b((size_t)len, 0x5A);
        ASSERT_EQ(blk_pwrite(blk, offset, b.data(), (int)len, (BdrvRequestFlags)0), (int)len);
    }

    // Creates the bitmap in memory and flags it as persistent; it reaches the file later, when the
    // image is closed or inactivated. It does not ask bdrv_can_store_new_dirty_bitmap() first, so
    // a test can also set up a bitmap that the close then cannot store. Returns null, with a
    // failure recorded, when the creation fails.
    static BdrvDirtyBitmap *persistent(BlockBackend *blk, const char *name, uint32_t granularity)
    {
        Error *err = nullptr;
        BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(blk_bs(blk), granularity, name, &err);
        EXPECT_NE(bm, nullptr) << (err ? error_get_pretty(err) : "");
        error_free(err);
        if (bm) {
            bdrv_dirty_bitmap_set_persistance(bm, true);
        }
        return bm;
    }

    /* Dirty byte offsets of a bitmap. */
    static std::vector<int64_t> dirty(BdrvDirtyBitmap *bm)
    {
        std::vector<int64_t> v;
        BdrvDirtyBitmapIter *it = bdrv_dirty_iter_new(bm);
        // Each offset is the start of a dirty granule, not of the write that dirtied it, and a
        // negative value ends the walk. With 64 KiB granularity a one-byte write still gives one
        // offset.
        for (int64_t o; (o = bdrv_dirty_iter_next(it)) >= 0;) {
            v.push_back(o);
        }
        bdrv_dirty_iter_free(it);
        return v;
    }

    // Mode 0 only reports and repairs nothing, so clusters that a store or a removal failed to
    // free show up as leaks. googletest allows one stderr capture at a time, so this must not be
    // called while another one is running.
    static void expect_clean(BlockBackend *blk)
    {
        BdrvCheckResult res = {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(res.corruptions, 0) << out;
        EXPECT_EQ(res.leaks, 0) << out;
        EXPECT_EQ(res.check_errors, 0) << out;
    }

    /* An image with bitmap "on" (enabled, 64 KiB) and "off" (disabled,
     * 4 KiB) stored, and the dirty offsets each had. */
    void make_stored(const std::string &f, std::vector<int64_t> *on_bits,
                     std::vector<int64_t> *off_bits)
    {
        // The image is closed again on return, so callers may read or patch the file directly. The
        // two bitmaps differ in both granularity and enabled state, so a mix-up of the two shows.
        ASSERT_EQ(create(f, "size=64M"), "");
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        BdrvDirtyBitmap *on = persistent(blk, "on", 65536);
        BdrvDirtyBitmap *off = persistent(blk, "off", 4096);
        ASSERT_TRUE(on && off);
        write(blk, 0, 4096);
        write(blk, 40 << 20, 200000);
        // Has to come between the writes: "off" keeps what it recorded so far and misses the next
        // write, so the two bitmaps end up with different contents.
        bdrv_disable_dirty_bitmap(off);
        write(blk, 10 << 20, 4096); /* only "on" sees it */
        *on_bits = dirty(on);
        *off_bits = dirty(off);
        // This close is what stores the bitmaps. The offsets are copied out before it because the
        // bitmap pointers do not outlive the node.
        blk_unref(blk);
    }
};

/* Close stores the bits; a writable open loads them and marks them in use
 * on disk; the next close clears the mark and frees the old tables. */
TEST_F(Qcow2Bitmap, StoredAtCloseLoadedAtOpen)
{
    const std::string f = path("b.qcow2");
    std::vector<int64_t> on_bits, off_bits;
    make_stored(f, &on_bits, &off_bits);
    // One granule for the write at 0, four for 200000 bytes at 40 MiB (200000 / 65536 is a little
    // over 3), and one for the write at 10 MiB.
    EXPECT_EQ(on_bits.size(), 1u + 4 + 1);
    Bytes img = file_bytes(f);
    // Byte 88 holds the autoclear feature bits. A program that does not know the bitmaps bit
    // clears it when it writes to the image, which tells later readers that the stored bitmaps can
    // no longer be relied on.
    EXPECT_NE(ldbe64(&img[88]) & QCOW2_AUTOCLEAR_BITMAPS, 0u);
    std::vector<DirEntry> d = directory(img);
    ASSERT_EQ(d.size(), 2u);
    /* The node lists its bitmaps newest first. */
    EXPECT_EQ(d[0].name, "off");
    EXPECT_EQ(d[0].flags, 0u);
    // The file keeps the base 2 logarithm: 1 << 12 is 4096, and 1 << 16 below is 65536.
    EXPECT_EQ(d[0].granularity_bits, 12);
    EXPECT_EQ(d[1].name, "on");
    EXPECT_EQ(d[1].flags, AUTO);
    EXPECT_EQ(d[1].granularity_bits, 16);
    const uint64_t old_table = d[1].table_offset;

    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    BdrvDirtyBitmap *on = bdrv_find_dirty_bitmap(blk_bs(blk), "on");
    BdrvDirtyBitmap *off = bdrv_find_dirty_bitmap(blk_bs(blk), "off");
    ASSERT_TRUE(on && off);
    // Compared before anything is written in this session, so the bits can only have come from the
    // file.
    EXPECT_EQ(dirty(on), on_bits);
    EXPECT_EQ(dirty(off), off_bits);
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(on));
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(off));
    EXPECT_TRUE(bdrv_dirty_bitmap_get_persistance(on));
    EXPECT_FALSE(bdrv_dirty_bitmap_readonly(on));
    EXPECT_EQ(bdrv_dirty_bitmap_granularity(off), 4096u);
    // Read while the image is still open: the mark must already be on disk, or a crash from here
    // on would leave bitmaps that look valid but miss later writes.
    for (const DirEntry &e : directory(file_bytes(f))) {
        EXPECT_EQ(e.flags & IN_USE, IN_USE) << e.name;
    }
    expect_clean(blk);
    // A single byte dirties a whole 64 KiB granule that was clean, so the next store has to differ
    // from the one just loaded.
    write(blk, 30 << 20, 1);
    on_bits = dirty(on);
    blk_unref(blk);

    img = file_bytes(f);
    d = directory(img);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[1].flags, AUTO);
    // The bits went to a new table instead of over the old one. The check after the next open
    // would report the old clusters as leaks had they not been freed.
    EXPECT_NE(d[1].table_offset, old_table);
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(dirty(bdrv_find_dirty_bitmap(blk_bs(blk), "on")), on_bits);
    expect_clean(blk);
    blk_unref(blk);
}

/* Read-only: bitmaps loaded read-only, file untouched; a reopen read-write
 * marks them in use and makes them writable; back to read-only stores. */
TEST_F(Qcow2Bitmap, ReadOnlyOpenAndReopens)
{
    const std::string f = path("ro.qcow2");
    std::vector<int64_t> on_bits, off_bits;
    make_stored(f, &on_bits, &off_bits);
    const Bytes before = file_bytes(f);

    BlockBackend *blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);
    BdrvDirtyBitmap *on = bdrv_find_dirty_bitmap(bs, "on");
    ASSERT_NE(on, nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(on));
    EXPECT_EQ(dirty(on), on_bits);
    // Loading must not set the in-use mark here, since a read-only open could not clear it again.
    EXPECT_TRUE(file_bytes(f) == before);

    Error *err = nullptr;
    ASSERT_EQ(bdrv_reopen(bs, BDRV_O_READ_WRITE, &err), 0) << error_get_pretty(err);
    // The pointer from before the reopen is still used, so the reopen has to change the bitmap in
    // place and not replace it.
    EXPECT_FALSE(bdrv_dirty_bitmap_readonly(on));
    for (const DirEntry &e : directory(file_bytes(f))) {
        EXPECT_EQ(e.flags & IN_USE, IN_USE) << e.name;
    }
    // Sets the bit without a guest write, so the offset at 50 MiB can reach the file only through
    // the store done by the next reopen.
    bdrv_set_dirty_bitmap(on, 50 << 20, 1);
    on_bits = dirty(on);

    ASSERT_EQ(bdrv_reopen(bs, 0, &err), 0) << error_get_pretty(err);
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(on));
    for (const DirEntry &e : directory(file_bytes(f))) {
        EXPECT_EQ(e.flags & IN_USE, 0u) << e.name;
    }
    blk_unref(blk);

    // A fresh open reads the bits back from the file; until now they were only compared in memory.
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(dirty(bdrv_find_dirty_bitmap(blk_bs(blk), "on")), on_bits);
    expect_clean(blk);
    blk_unref(blk);
}

/* Inactivation stores the bitmaps and lets them go; taking the image back
 * loads them again and marks them in use. */
TEST_F(Qcow2Bitmap, InactivateStoresInvalidateReloads)
{
    const std::string f = path("inact.qcow2");
    ASSERT_EQ(create(f, "size=8M"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    BdrvDirtyBitmap *bm = persistent(blk, "m", 65536);
    ASSERT_NE(bm, nullptr);
    write(blk, 3 << 20, 70000);
    // Two offsets, since 70000 bytes from an aligned start reach into a second 64 KiB granule.
    // They are copied now because the bitmap goes away with the inactivation.
    const std::vector<int64_t> bits = dirty(bm);

    blk_set_force_allow_inactivate(blk);
    ASSERT_EQ(bdrv_inactivate_all(), 0);
    EXPECT_EQ(bdrv_find_dirty_bitmap(blk_bs(blk), "m"), nullptr);
    std::vector<DirEntry> d = directory(file_bytes(f));
    ASSERT_EQ(d.size(), 1u);
    // No IN_USE although the node still exists: after inactivation someone else may open the image
    // and must find the bitmap usable.
    EXPECT_EQ(d[0].flags, AUTO);

    Error *err = nullptr;
    bdrv_invalidate_cache_all(&err);
    ASSERT_EQ(err, nullptr) << error_get_pretty(err);
    // Inactivation released the old object, so the bitmap has to be looked up by name again.
    bm = bdrv_find_dirty_bitmap(blk_bs(blk), "m");
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(dirty(bm), bits);
    EXPECT_FALSE(bdrv_dirty_bitmap_readonly(bm));
    d = directory(file_bytes(f));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].flags, AUTO | IN_USE);
    blk_unref(blk);
}

/* A bitmap left in use by a writer that died is not loaded and stays as
 * it is, and a new one of its name is refused. */
TEST_F(Qcow2Bitmap, InUseBitmapOfADeadWriterIsInconsistent)
{
    const std::string f = path("dead.qcow2");
    std::vector<int64_t> on_bits, off_bits;
    make_stored(f, &on_bits, &off_bits);
    Bytes img = file_bytes(f);
    const std::vector<DirEntry> d = directory(img);
    // Forges the state a killed writer leaves by setting the flags field, 12 bytes into the entry,
    // in the closed file. Index 1 is "on", as the newer "off" is stored first.
    stbe32(&img[d[1].at + 12], IN_USE | AUTO); /* "on" */
    put_file(f, img);

    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);
    // Its bits may miss writes of the dead process, so it is left out, while the intact "off"
    // beside it still loads.
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "on"), nullptr);
    EXPECT_NE(bdrv_find_dirty_bitmap(bs, "off"), nullptr);
    Error *err = nullptr;
    // No bitmap called "on" exists in memory at this point, so the refusal has to come from the
    // names stored in the image.
    EXPECT_FALSE(bdrv_can_store_new_dirty_bitmap(bs, "on", 65536, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(error_get_pretty(err)),
              std::string("Can't make bitmap 'on' persistent in '") +
                  bdrv_get_device_or_node_name(bs) +
                  "': Bitmap with the same name is already stored");
    error_free(err);
    expect_clean(blk); /* its clusters still count */

    blk_unref(blk);

    /* The close stored "off" and left "on" as it was. */
    const std::vector<DirEntry> after = directory(file_bytes(f));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].flags & IN_USE, 0u);
    EXPECT_EQ(after[1].flags, IN_USE | AUTO);
    // The same table offset shows that the close carried the entry over and did not write the
    // bitmap anew.
    EXPECT_EQ(after[1].table_offset, d[1].table_offset);
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    expect_clean(blk);
    blk_unref(blk);
}

/* Removal frees a bitmap's clusters; removing the last drops the extension. */
TEST_F(Qcow2Bitmap, RemoveFreesTheClusters)
{
    const std::string f = path("rm.qcow2");
    std::vector<int64_t> on_bits, off_bits;
    make_stored(f, &on_bits, &off_bits);

    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);
    Error *err = nullptr;
    // Removing a name that is not stored is not an error.
    bdrv_remove_persistent_dirty_bitmap(bs, "nothing", &err);
    EXPECT_EQ(err, nullptr);
    bdrv_remove_persistent_dirty_bitmap(bs, "off", &err);
    ASSERT_EQ(err, nullptr) << error_get_pretty(err);
    // The removal above takes the bitmap out of the file only; the object in memory is still found
    // by name and is released separately. The directory is then read with the image open, so the
    // removal must have reached the file without waiting for the close.
    bdrv_release_dirty_bitmap(bs, bdrv_find_dirty_bitmap(bs, "off"));
    std::vector<DirEntry> d = directory(file_bytes(f));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].name, "on");
    expect_clean(blk);

    bdrv_remove_persistent_dirty_bitmap(bs, "on", &err);
    ASSERT_EQ(err, nullptr) << error_get_pretty(err);
    bdrv_release_dirty_bitmap(bs, bdrv_find_dirty_bitmap(bs, "on"));
    const Bytes img = file_bytes(f);
    EXPECT_EQ(bitmaps_ext(img).nb, 0u);
    EXPECT_EQ(ldbe64(&img[88]) & QCOW2_AUTOCLEAR_BITMAPS, 0u);
    expect_clean(blk);
    blk_unref(blk);
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    // A null start asks for the first bitmap of the node, so a null result means that none was
    // loaded.
    EXPECT_EQ(bdrv_dirty_bitmap_next(blk_bs(blk), nullptr), nullptr);
    blk_unref(blk);
}

/* The refusals of a new persistent bitmap, with their messages. */
TEST_F(Qcow2Bitmap, CanStoreNewRefusals)
{
    const std::string v3 = path("v3.qcow2"), v2 = path("v2.qcow2");
    ASSERT_EQ(create(v3, "size=1M"), "");
    ASSERT_EQ(create(v2, "size=1M,compat=0.10"), "");
    BlockBackend *b3 = open(v3, BDRV_O_READ_WRITE);
    BlockBackend *b2 = open(v2, BDRV_O_READ_WRITE);
    ASSERT_TRUE(b3 && b2);
    ASSERT_NE(persistent(b3, "taken", 65536), nullptr);
    // Closing and opening again turns "taken" into a bitmap that is really stored in the file,
    // which is what the duplicate name case needs.
    blk_unref(b3);
    b3 = open(v3, BDRV_O_READ_WRITE);
    ASSERT_NE(b3, nullptr);

    // One character over the limit and exactly at it. The cases keep pointers into these strings,
    // so they must live as long as the table. The granularities probe their minimum likewise: 256
    // is refused and 512 accepted.
    const std::string long_name(1024, 'n'), longest_name(1023, 'm');
    struct Case {
        BlockBackend *blk;
        const char *name;
        uint32_t granularity;
        const char *msg; /* after the prefix; null: accepted */
    } cases[] = {
        {b2, "a", 65536, "Cannot store dirty bitmaps in qcow2 v2 files"},
        {b3, "a", 256, "Granularity is under minimum (512 bytes)"},
        {b3, long_name.c_str(), 65536, "Name length exceeds maximum (1023 characters)"},
        {b3, "taken", 65536, "Bitmap with the same name is already stored"},
        {b3, "new", 512, nullptr},
        {b3, longest_name.c_str(), 1u << 31, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg ? c.msg : "accepted");
        Error *err = nullptr;
        const bool ok = bdrv_can_store_new_dirty_bitmap(blk_bs(c.blk), c.name, c.granularity,
                                                        &err);
        EXPECT_EQ(ok, c.msg == nullptr);
        if (c.msg) {
            ASSERT_NE(err, nullptr);
            // The prefix names the device or node, so it is asked for at run time and not spelled
            // out in the table.
            const std::string want = std::string("Can't make bitmap '") + c.name +
                                     "' persistent in '" +
                                     bdrv_get_device_or_node_name(blk_bs(c.blk)) + "': " + c.msg;
            EXPECT_EQ(error_get_pretty(err), want);
        }
        error_free(err);
    }
    blk_unref(b2);
    blk_unref(b3);
}

/* A bitmap over an empty image has nothing to be stored in: the close
 * reports it and leaves no bitmap behind. */
TEST_F(Qcow2Bitmap, EmptyImageStoresNoBitmap)
{
    const std::string f = path("empty.qcow2");
    ASSERT_EQ(create(f, "size=0"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    // Creating the bitmap succeeds even on an empty image; the problem shows only when the close
    // tries to store it.
    ASSERT_NE(persistent(blk, "e", 65536), nullptr);
    // blk_unref() returns no error, so the message on stderr is the only sign of the failed store.
    testing::internal::CaptureStderr();
    blk_unref(blk);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Bitmap 'e' covers no data and cannot be stored"), std::string::npos)
        << out;
    EXPECT_EQ(bitmaps_ext(file_bytes(f)).nb, 0u);
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    expect_clean(blk);
    blk_unref(blk);
}

/* 64 KiB granularity over 1 GiB on 64 KiB clusters: one table entry, 0
 * while clean; an all-ones entry reads as set; an entry with the all-ones
 * bit and an offset fails the open. */
TEST_F(Qcow2Bitmap, TableEntries)
{
    const std::string f = path("t.qcow2");
    ASSERT_EQ(create(f, "size=1G"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    ASSERT_NE(persistent(blk, "clean", 65536), nullptr);
    blk_unref(blk);

    Bytes img = file_bytes(f);
    std::vector<DirEntry> d = directory(img);
    ASSERT_EQ(d.size(), 1u);
    // 1 GiB in 64 KiB granules is 16384 bits, or 2048 bytes, which fits into one 64 KiB cluster
    // and so needs one table entry.
    EXPECT_EQ(d[0].table_size, 1u);
    EXPECT_EQ(ldbe64(&img[d[0].table_offset]), 0u);

    stbe64(&img[d[0].table_offset], 1); /* all ones */
    put_file(f, img);
    // Opened read-only so that the file is not rewritten: the directory decoded above stays valid
    // for the second patch.
    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    BdrvDirtyBitmap *bm = bdrv_find_dirty_bitmap(blk_bs(blk), "clean");
    ASSERT_NE(bm, nullptr);
    // The count is in bytes: every granule of the 1 GiB disk is dirty although no data cluster is
    // stored for the bitmap.
    EXPECT_EQ(bdrv_get_dirty_count(bm), 1ll << 30);
    blk_unref(blk);

    // The offset of cluster 5 together with the all-ones bit, 327681: the entry claims both a data
    // cluster and no need for one.
    stbe64(&img[d[0].table_offset], 5 * 65536 | 1);
    put_file(f, img);
    std::string msg;
    EXPECT_EQ(open(f, 0, &msg), nullptr);
    EXPECT_NE(msg.find("Could not read bitmap_table table from image for bitmap 'clean'"),
              std::string::npos)
        << msg;
}

/* Tables with sizes or places that the file does not hold fail the open
 * without reading what they claim. */
TEST_F(Qcow2Bitmap, HostileTables)
{
    const std::string f = path("h.qcow2");
    std::vector<int64_t> on_bits, off_bits;
    make_stored(f, &on_bits, &off_bits);
    const Bytes img = file_bytes(f);
    const std::vector<DirEntry> d = directory(img);

    // Only the entry of "off", at index 0, is altered. The place past the end is rounded up to a
    // cluster so that it is not refused for its alignment instead. The real table has one entry
    // (64 MiB in 4 KiB granules is 16384 bits, or 2048 bytes), so claiming two contradicts the
    // image size.
    struct Case {
        const char *what;
        uint64_t table_offset;
        uint32_t table_size;
        const char *msg;
    } cases[] = {
        {"table past the end", ROUND_UP(img.size(), 65536) + (1ull << 40), d[0].table_size,
         "Could not read bitmap_table table from image for bitmap 'off'"},
        {"table size the image does not match", d[0].table_offset, d[0].table_size + 1,
         "Could not read bitmap 'off' from image"},
        {"oversized table", d[0].table_offset, 0x8000001u,
         "Bitmap 'off' doesn't satisfy the constraints"},
        {"misaligned table", d[0].table_offset + 512, d[0].table_size,
         "Bitmap 'off' doesn't satisfy the constraints"},
        {"table shared with another bitmap", d[1].table_offset, d[0].table_size,
         "overlaps with another bitmap or the bitmap directory"},
        {"table on the bitmap directory", bitmaps_ext(img).offset, d[0].table_size,
         "overlaps with another bitmap or the bitmap directory"},
        {"table on the refcount table", ldbe64(&img[48]), d[0].table_size,
         "Bitmap 'off' has its table on the refcount table"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the intact image, so one corruption cannot hide behind another.
        Bytes bad = img;
        stbe64(&bad[d[0].at], c.table_offset);
        stbe32(&bad[d[0].at + 8], c.table_size);
        put_file(f, bad);
        std::string msg;
        EXPECT_EQ(open(f, BDRV_O_READ_WRITE, &msg), nullptr);
        EXPECT_NE(msg.find(c.msg), std::string::npos) << msg;
        // A writable open would normally mark the bitmaps in use on disk, so this also shows that
        // the tables are checked before that mark is written.
        EXPECT_TRUE(file_bytes(f) == bad) << "a failed open writes nothing";
    }
}

} // namespace
