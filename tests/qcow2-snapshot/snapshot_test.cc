/*
 * qcow2 internal snapshots through the block layer's snapshot calls, on
 * real files: create, list, revert, delete and the temporary read-only
 * load, the table's layout on disk, lookups, and 7-Zip reading the active
 * layer of an image that has snapshots and persistent bitmaps.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/block_image.h"
#include "../../block/qcow2.h"
#include "block/block-backend.h"
#include "block/dirty-bitmap.h"
#include "block/snapshot.h"
#include "yvor/cutils.h"
#include "yvor/error.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The i >> 9 term makes neighbouring 512-byte sectors differ: i * 13 alone repeats every 256
// bytes, so swapped sectors would compare equal. With seed 1, byte 0 is 1 and byte 512 is 2. The
// whole pattern repeats after 128 KiB.
Bytes pattern(size_t len, int seed)
{
    Bytes v(len);
    for (size_t i = 0; i < len; i++) {
        v[i] = (uint8_t)(i * 13 + seed + (i >> 9));
    }
    return v;
}

// Reads the raw file outside the block layer, so callers close the image first to have its
// metadata written out. A file that can't be read gives an empty vector, not a test failure here.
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

// Replaces the whole file. A failed assertion returns only from this helper; the calling test is
// marked failed but runs on.
void put_file(const std::string &p, const Bytes &b)
{
    ASSERT_TRUE(g_file_set_contents(p.c_str(), (const gchar *)b.data(), (gssize)b.size(),
                                    nullptr));
}

class Qcow2Snapshot : public testimg::Qcow2ImageTest {
protected:
    const char *dir_pattern() const override { return "qcow2-snapshot-XXXXXX"; }

    static void write(BlockBackend *blk, int64_t offset, const Bytes &b)
    {
        ASSERT_EQ(blk_pwrite(blk, offset, b.data(), (int)b.size(), (BdrvRequestFlags)0),
                  (int)b.size());
    }

    // EXPECT is used because a fatal assertion can't return from a function with a value; after a
    // failed read the caller still gets len bytes.
    static Bytes read(BlockBackend *blk, int64_t offset, size_t len)
    {
        Bytes b(len);
        EXPECT_EQ(blk_pread(blk, offset, b.data(), (int)len), (int)len);
        return b;
    }

    // Takes a snapshot with fixed times, so that tests can compare what the table gives back. The
    // id is left empty on input and read from the structure after the call. vm_state_size is only
    // recorded in the entry; no state is saved here.
    static int snapshot(BlockBackend *blk, const char *name, uint64_t vm_state_size = 0,
                        std::string *id = nullptr)
    {
        YVORSnapshotInfo sn = {};
        pstrcpy(sn.name, sizeof(sn.name), name);
        sn.vm_state_size = vm_state_size;
        sn.date_sec = 1700000000;
        sn.date_nsec = 123456789;
        sn.vm_clock_nsec = 42000000000ull;
        const int ret = bdrv_snapshot_create(blk_bs(blk), &sn);
        if (id) {
            *id = sn.id_str;
        }
        return ret;
    }

    /* A check that finds nothing: no corruption, leak or check error. */
    static void expect_clean(BlockBackend *blk)
    {
        // Mode 0 asks for no repair, so a fault is counted and not mended. The check's messages
        // are held back and shown only beside a failed count.
        BdrvCheckResult res = {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(res.corruptions, 0) << out;
        EXPECT_EQ(res.leaks, 0) << out;
        EXPECT_EQ(res.check_errors, 0) << out;
    }

    // Copies the entries by value before the array is freed, so the result stays usable after
    // later snapshot calls. MAX keeps a negative error return from giving a range that ends before
    // it starts.
    static std::vector<YVORSnapshotInfo> list(BlockBackend *blk)
    {
        YVORSnapshotInfo *tab = nullptr;
        const int n = bdrv_snapshot_list(blk_bs(blk), &tab);
        EXPECT_GE(n, 0);
        std::vector<YVORSnapshotInfo> v(tab, tab + MAX(n, 0));
        g_free(tab);
        return v;
    }
};

/* Snapshots keep what the guest saw when they were taken, through writes
 * in place, copy-on-write of shared clusters and L2 tables, compressed and
 * zero clusters; every step leaves counts a check finds clean, and deleting
 * every snapshot frees all they alone held. */
TEST_F(Qcow2Snapshot, CreateRevertDeleteKeepEachSnapshotsData)
{
    const std::string f = path("s.qcow2");
    // With 4096-byte clusters an L2 table has 512 entries and maps 2 MiB, so this 8 MiB disk spans
    // four L2 tables and the writes below reach several of them.
    ASSERT_EQ(create(f, "size=8M,cluster_size=4096"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    // The range from 6 to 8 MiB stays unallocated but for the compressed cluster at 7 MiB, so the
    // comparisons of the full disk also cover clusters that read as zeros.
    const size_t len = 6 << 20;

    Bytes a = pattern(len, 1);
    write(blk, 0, a);
    Bytes comp(4096, 'c');
    comp[100] = 'd';
    ASSERT_EQ(blk_pwrite_compressed(blk, 7 << 20, comp.data(), 4096), 0);
    // Clusters 5 to 7, bytes 20480 to 32767, become zero clusters inside the range just written,
    // so the first snapshot holds data, compressed and zero clusters together.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 4096 * 5, 4096 * 3, (BdrvRequestFlags)0), 0);
    std::fill(a.begin() + 4096 * 5, a.begin() + 4096 * 8, 0);
    // The reference is what the guest reads over the whole disk, taken before the snapshot; each
    // later revert is compared with such a copy.
    const Bytes guest_a = read(blk, 0, 8 << 20);

    std::string id1, id2;
    ASSERT_EQ(snapshot(blk, "first", 0, &id1), 0);
    EXPECT_EQ(id1, "1");
    expect_clean(blk);

    Bytes b = pattern(300000, 2);
    // Bytes 12345 to 312344 start 57 bytes into cluster 3 and end inside cluster 76. Both end
    // clusters are written in part, so their other bytes must be carried over from the clusters
    // the snapshot shares. The zero clusters 5 to 7 are overwritten too.
    write(blk, 12345, b);         /* copies shared data clusters */
    write(blk, 5 << 20, b);       /* in the second L2 table */
    write(blk, 7 << 20, b);       /* over the compressed cluster */
    const Bytes guest_b = read(blk, 0, 8 << 20);
    ASSERT_EQ(snapshot(blk, "second", 0, &id2), 0);
    EXPECT_EQ(id2, "2");
    // This change is in the active layer only and in neither snapshot, so the revert to "first"
    // has something to discard.
    write(blk, 100, pattern(9000, 3));
    const Bytes guest_c = read(blk, 0, 8 << 20);
    expect_clean(blk);

    const auto sns = list(blk);
    ASSERT_EQ(sns.size(), 2u);
    EXPECT_STREQ(sns[0].name, "first");
    EXPECT_STREQ(sns[1].id_str, "2");
    EXPECT_EQ(sns[1].date_sec, 1700000000u);
    EXPECT_EQ(sns[1].date_nsec, 123456789u);
    EXPECT_EQ(sns[1].vm_clock_nsec, 42000000000ull);

    Error *err = nullptr;
    // No snapshot has the id "first", so this lookup succeeds by name; the revert to "2" further
    // down succeeds by id.
    ASSERT_EQ(bdrv_snapshot_goto(blk_bs(blk), "first", &err), 0);
    EXPECT_TRUE(read(blk, 0, 8 << 20) == guest_a);
    expect_clean(blk);
    /* Writing after the revert leaves the other snapshot alone. */
    write(blk, 4096, pattern(20000, 9));
    ASSERT_EQ(bdrv_snapshot_goto(blk_bs(blk), "2", &err), 0);
    EXPECT_TRUE(read(blk, 0, 8 << 20) == guest_b);
    expect_clean(blk);

    /* Kept across a close. */
    blk_unref(blk);
    // A new open has to rebuild the snapshot list and the mappings from the file, so nothing kept
    // in memory can make the next checks pass.
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(list(blk).size(), 2u);
    EXPECT_TRUE(read(blk, 0, 8 << 20) == guest_b);

    // Deletes by name alone. Clusters that "second" or the active layer still use must survive,
    // and those only "first" held must be freed: a count left too high would show up as a leak,
    // one too low as a corruption.
    ASSERT_EQ(bdrv_snapshot_delete(blk_bs(blk), nullptr, "first", &err), 0);
    expect_clean(blk);
    ASSERT_EQ(bdrv_snapshot_goto(blk_bs(blk), "second", &err), 0);
    EXPECT_TRUE(read(blk, 0, 8 << 20) == guest_b);
    // The active layer was just reverted to this snapshot and shares its clusters. Deleting the
    // snapshot drops only its own references, so the guest data must stay readable.
    ASSERT_EQ(bdrv_snapshot_delete(blk_bs(blk), "2", nullptr, &err), 0);
    EXPECT_TRUE(read(blk, 0, 8 << 20) == guest_b);
    EXPECT_TRUE(list(blk).empty());
    expect_clean(blk);
    (void)guest_c;

    /* The only snapshot gone: the header names an empty table. */
    blk_unref(blk);
    const Bytes img = file_bytes(f);
    // Bytes 60 to 63 of the header hold the number of snapshots and bytes 64 to 71 the table's
    // offset, both big-endian.
    EXPECT_EQ(ldbe32(&img[60]), 0u);
    // An offset of 0 passes as well as one at the start of a cluster.
    EXPECT_EQ(ldbe64(&img[64]) % 4096, 0u);
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    expect_clean(blk);
    blk_unref(blk);
}

/* The machine state saved before a snapshot belongs to it: reverting
 * brings it back, while the active image's state area is released. */
TEST_F(Qcow2Snapshot, MachineStateGoesWithTheSnapshot)
{
    const std::string f = path("vm.qcow2");
    ASSERT_EQ(create(f, "size=1M,cluster_size=4096"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);
    const Bytes vm = pattern(50000, 8);
    // The state must be saved before the snapshot is taken, since the snapshot captures the
    // mapping of the state area along with that of the disk. 50000 bytes take 13 clusters of 4096.
    ASSERT_EQ(bdrv_save_vmstate(bs, vm.data(), 0, (int)vm.size()), (int)vm.size());
    ASSERT_EQ(snapshot(blk, "vm", vm.size()), 0);
    expect_clean(blk);
    Bytes back(vm.size());
    // The load still returns the full length once the area is released; its clusters are unmapped
    // and read as zeros, not as an error.
    ASSERT_EQ(bdrv_load_vmstate(bs, back.data(), 0, (int)back.size()), (int)back.size());
    EXPECT_TRUE(back == Bytes(vm.size(), 0)) << "the active state area is released";
    EXPECT_EQ(list(blk)[0].vm_state_size, vm.size());

    Error *err = nullptr;
    // The revert maps the snapshot's state clusters into the active image again, so the same load
    // now gives the saved bytes.
    ASSERT_EQ(bdrv_snapshot_goto(bs, "vm", &err), 0);
    ASSERT_EQ(bdrv_load_vmstate(bs, back.data(), 0, (int)back.size()), (int)back.size());
    EXPECT_TRUE(back == vm);
    ASSERT_EQ(bdrv_snapshot_delete(bs, nullptr, "vm", &err), 0);
    expect_clean(blk);
    blk_unref(blk);
}

/* The entry on disk: 40 fixed bytes, 16 of extra data, the id and name;
 * a machine state beyond 32 bits leaves the 32-bit field 0. A reader takes
 * shorter extra data (disk size then the image's) and skips longer. */
TEST_F(Qcow2Snapshot, TableEntryLayoutAndExtraData)
{
    const std::string f = path("t.qcow2");
    ASSERT_EQ(create(f, "size=4M"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    // 5 GiB is 5368709120, above the 4294967295 that 32 bits hold, so the true size can stand only
    // in the 64-bit field of the extra data. The second snapshot's 1234 fits the short field.
    ASSERT_EQ(snapshot(blk, "big", 5ull << 30), 0);
    ASSERT_EQ(snapshot(blk, "small", 1234), 0);
    blk_unref(blk);

    Bytes img = file_bytes(f);
    ASSERT_EQ(ldbe32(&img[60]), 2u);
    const uint64_t t = ldbe64(&img[64]);
    // Points into img, so it is valid only until img is resized further down; the new table is
    // therefore built in its own buffer first.
    const uint8_t *e = &img[t];
    EXPECT_EQ(ldbe16(e + 12), 1u);          /* id "1" */
    EXPECT_EQ(ldbe16(e + 14), 3u);          /* "big" */
    EXPECT_EQ(ldbe32(e + 32), 0u);          /* does not fit 32 bits */
    EXPECT_EQ(ldbe32(e + 36), 16u);
    EXPECT_EQ(ldbe64(e + 40), 5ull << 30);
    EXPECT_EQ(ldbe64(e + 48), 4ull << 20);  /* disk size */
    EXPECT_EQ(memcmp(e + 56, "1big", 4), 0);
    // The first entry takes 40 + 16 + 1 + 3 = 60 bytes, and entries start on multiples of 8, so
    // the second begins 64 bytes after the first.
    const uint8_t *e2 = &img[t + ROUND_UP(60, 8)];
    EXPECT_EQ(ldbe32(e2 + 32), 1234u);
    EXPECT_EQ(memcmp(e2 + 56, "2small", 6), 0);

    /* Rewrite the table with extra data of 0 and of 24 bytes. */
    Bytes tab;
    // Appends one entry to tab: the fixed 40 bytes of src with new lengths, extra bytes of extra
    // data, then id and name without a terminator. id_len splits idname, so "2small" with 1 gives
    // id "2" and name "small".
    auto add = [&](const uint8_t *src, uint32_t extra, uint64_t vm_large, const char *idname,
                   uint16_t id_len) {
        // Pads the entry before, not the one being added. The first entry is 40 + 0 + 4 = 44
        // bytes, so the second starts at 48 and the table ends unpadded at 118.
        tab.resize(ROUND_UP(tab.size(), 8), 0);
        const size_t at = tab.size();
        tab.resize(at + 40 + extra + strlen(idname), 0);
        memcpy(&tab[at], src, 40);
        stbe16(&tab[at + 12], id_len);
        stbe16(&tab[at + 14], (uint16_t)(strlen(idname) - id_len));
        stbe32(&tab[at + 36], extra);
        if (extra >= 8) {
            stbe64(&tab[at + 40], vm_large);
        }
        // Of the 24 bytes in the second entry, the last 8 are filled with 0xEE. A reader that
        // didn't skip them would take them for the id and name.
        if (extra >= 16) {
            stbe64(&tab[at + 48], 4ull << 20);
            memset(&tab[at + 56], 0xEE, extra - 16);
        }
        memcpy(&tab[at + 40 + extra], idname, strlen(idname));
    };
    add(e, 0, 0, "1big", 1);
    add(e2, 24, 99999, "2small", 1);
    // The new table goes into a whole cluster added at the end of the file, so it overlaps
    // nothing. The refcounts are not updated for it, and the image is then opened read-only and
    // not checked.
    const uint64_t where = ROUND_UP(img.size(), 65536);
    img.resize(where + 65536, 0);
    memcpy(&img[where], tab.data(), tab.size());
    // Only the offset changes; the count at byte 60 is still 2, matching the two entries built
    // above.
    stbe64(&img[64], where);
    put_file(f, img);

    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    const auto sns = list(blk);
    ASSERT_EQ(sns.size(), 2u);
    EXPECT_STREQ(sns[0].name, "big");
    EXPECT_EQ(sns[0].vm_state_size, 0u) << "the 32-bit field without extra data";
    EXPECT_STREQ(sns[1].name, "small");
    // The fixed part copied from the old entry still says 1234, so 99999 shows that the 64-bit
    // field wins where it is present.
    EXPECT_EQ(sns[1].vm_state_size, 99999u);
    EXPECT_EQ(sns[1].date_sec, 1700000000u);
    blk_unref(blk);
}

/* New ids are one more than the largest numeric id; lookups take the id
 * first, then the name; both given must both match. */
TEST_F(Qcow2Snapshot, IdsAndLookups)
{
    const std::string f = path("ids.qcow2");
    ASSERT_EQ(create(f, "size=1M"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(snapshot(blk, "a"), 0);
    ASSERT_EQ(snapshot(blk, "b"), 0);
    // A name that is also the id of the first snapshot, so that lookups by id and by name can give
    // different answers.
    ASSERT_EQ(snapshot(blk, "1"), 0);
    blk_unref(blk);

    /* Ids 1, 2, 3 become 1, 7 and x (same lengths, patched in place). */
    Bytes img = file_bytes(f);
    // Walks the entries by their stored lengths. Each is 40 + 16 + 1 + 1 = 58 bytes here, so the
    // next starts 64 bytes on, and the one-character id lies 56 bytes into its entry.
    uint64_t off = ldbe64(&img[64]);
    const char ids[] = {'1', '7', 'x'};
    for (char id : ids) {
        off = ROUND_UP(off, 8);
        const uint32_t extra = ldbe32(&img[off + 36]);
        img[off + 40 + extra] = (uint8_t)id;
        off += 40 + extra + ldbe16(&img[off + 12]) + ldbe16(&img[off + 14]);
    }
    put_file(f, img);

    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    // Gives the disk data that the three older snapshots lack, so the revert at the end has a
    // visible effect.
    write(blk, 0, pattern(4096, 5));
    std::string id;
    ASSERT_EQ(snapshot(blk, "new", 0, &id), 0);
    // The table holds 1, 7 and x; x is not a number and doesn't count, so the next id is 7 + 1.
    EXPECT_EQ(id, "8");

    BlockDriverState *bs = blk_bs(blk);
    // The index is the position in the table, not the id: the name "1" is found at position 2,
    // whose id is x. "7" and "a" both exist, but in different entries, so asking for both finds
    // none.
    struct Case {
        const char *id, *name;
        int index; /* -1: none */
    } cases[] = {
        {"1", nullptr, 0},  {nullptr, "1", 2}, {"x", "1", 2},   {"7", "a", -1},
        {"8", "new", 3},    {nullptr, "zz", -1}, {nullptr, nullptr, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.id ? c.id : "-") + "/" + (c.name ? c.name : "-"));
        EXPECT_EQ(find_snapshot_by_id_and_name(bs, c.id, c.name), c.index);
    }
    EXPECT_EQ(find_snapshot_by_id_or_name(bs, "1"), 0) << "id before name";
    EXPECT_EQ(find_snapshot_by_id_or_name(bs, "b"), 1);

    Error *err = nullptr;
    EXPECT_EQ(bdrv_snapshot_delete(bs, "7", "a", &err), -ENOENT);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Can't find the snapshot");
    error_free(err);
    // Cleared after each free, so that the next call starts with no error and no freed pointer is
    // left behind.
    err = nullptr;
    EXPECT_EQ(bdrv_snapshot_goto(bs, "nothing", &err), -ENOENT);
    error_free(err);
    err = nullptr;
    /* The revert by name: "1" is an id first. */
    ASSERT_EQ(bdrv_snapshot_goto(bs, "1", &err), 0);
    // The snapshot with id 1 was taken before anything was written, so the block written after the
    // reopen must read as zeros again.
    EXPECT_TRUE(read(blk, 0, 4096) == Bytes(4096, 0));
    expect_clean(blk);
    blk_unref(blk);
}

/* A snapshot of another disk size is refused and changes nothing. */
TEST_F(Qcow2Snapshot, RevertToAnotherDiskSizeIsRefused)
{
    const std::string f = path("size.qcow2");
    ASSERT_EQ(create(f, "size=1M"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(snapshot(blk, "s"), 0);
    write(blk, 0, pattern(8192, 4));
    blk_unref(blk);

    Bytes img = file_bytes(f);
    // Byte 48 of the entry is the disk size in its extra data; it now says 2 MiB while the image
    // has 1 MiB.
    stbe64(&img[ldbe64(&img[64]) + 48], 2 << 20);
    put_file(f, img);

    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    Error *err = nullptr;
    // The reason is looked for on stderr, while the call itself returns the error code.
    testing::internal::CaptureStderr();
    EXPECT_EQ(bdrv_snapshot_goto(blk_bs(blk), "s", &err), -ENOTSUP);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Loading snapshots with different disk size is not implemented"),
              std::string::npos);
    error_free(err);
    EXPECT_TRUE(read(blk, 0, 8192) == pattern(8192, 4));
    blk_unref(blk);
    // Compared after the close, so a write made only when closing would be noticed as well.
    EXPECT_TRUE(file_bytes(f) == img);
}

/* A snapshot creation or revert that would take a count past the refcount
 * width's maximum is refused before it changes anything: two compressed
 * clusters in one host cluster gain a reference each, which two-bit counts
 * cannot hold. The file is byte for byte what it was, and checks clean. */
TEST_F(Qcow2Snapshot, RefusedForACountOverflowLeavesTheImageAsItWas)
{
    const std::string f = path("narrow.qcow2");
    // Two-bit counts go up to 3, and the overflow needs only a few references to the same host
    // cluster.
    ASSERT_EQ(create(f, "size=1M,cluster_size=65536,refcount_bits=2"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    Bytes comp(65536, 'c');
    ASSERT_EQ(blk_pwrite_compressed(blk, 0, comp.data(), 65536), 0);
    /* A snapshot while one compressed cluster holds its host cluster. */
    ASSERT_EQ(snapshot(blk, "one"), 0);
    comp[7] = 'd';
    // The order matters: with both compressed clusters in place before "one", that snapshot would
    // itself add two references and take the count from 2 to 4, past the maximum.
    ASSERT_EQ(blk_pwrite_compressed(blk, 65536, comp.data(), 65536), 0);
    // This data is newer than "one", so a revert that stopped halfway would show in the guest
    // comparison below.
    write(blk, 3 * 65536, pattern(65536, 1));
    const Bytes guest = read(blk, 0, 1 << 20);
    blk_unref(blk);
    const Bytes before = file_bytes(f);

    // Both refusals run on a freshly opened writable image, so a change to the file after the copy
    // in before can come only from them or from the close.
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(snapshot(blk, "two"), -EINVAL) << "two references more on a count of 2";
    Error *err = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(bdrv_snapshot_goto(blk_bs(blk), "one", &err), -EINVAL)
        << "the host cluster is at its maximum of 3";
    testing::internal::GetCapturedStderr();
    error_free(err);
    EXPECT_EQ(list(blk).size(), 1u);
    EXPECT_TRUE(read(blk, 0, 1 << 20) == guest);
    expect_clean(blk);
    blk_unref(blk);
    EXPECT_TRUE(file_bytes(f) == before);
}

/* The temporary load shows a snapshot on a read-only node, writing nothing. */
TEST_F(Qcow2Snapshot, TemporaryLoadOnAReadOnlyNode)
{
    const std::string f = path("tmp.qcow2");
    // With 512-byte clusters an L2 table maps only 64 * 512 = 32 KiB, so the 1 MiB read below goes
    // through 32 of the snapshot's L2 tables.
    ASSERT_EQ(create(f, "size=2M,cluster_size=512"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    const Bytes a = pattern(1 << 20, 6);
    write(blk, 0, a);
    ASSERT_EQ(snapshot(blk, "s"), 0);
    // Changes bytes 1000 to 500999 after the snapshot, so the snapshot and the active layer give
    // different data.
    write(blk, 1000, pattern(500000, 7));
    const Bytes now = read(blk, 0, 1 << 20);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_snapshot_load_tmp(blk_bs(blk), nullptr, "s", &err), -EINVAL)
        << "refused on a writable node";
    error_free(err);
    err = nullptr;
    blk_unref(blk);
    const Bytes img = file_bytes(f);

    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    // An id that no snapshot has; the failed load leaves the node usable for the successful one
    // that follows.
    EXPECT_EQ(bdrv_snapshot_load_tmp(blk_bs(blk), "9", nullptr, &err), -ENOENT);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Can't find snapshot");
    error_free(err);
    err = nullptr;
    ASSERT_EQ(bdrv_snapshot_load_tmp_by_id_or_name(blk_bs(blk), "s", &err), 0);
    EXPECT_TRUE(read(blk, 0, 1 << 20) == a);
    blk_unref(blk);
    EXPECT_TRUE(file_bytes(f) == img);

    // The load switched only the open node's view, so a new open shows the active layer again.
    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_TRUE(read(blk, 0, 1 << 20) == now);
    blk_unref(blk);
}

/* Snapshot tables with entries the file does not hold, or with L1 tables
 * on other metadata, are refused with a message and change nothing. */
TEST_F(Qcow2Snapshot, HostileTableEntries)
{
    const std::string f = path("h.qcow2");
    ASSERT_EQ(create(f, "size=1M"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    write(blk, 0, pattern(70000, 1));
    ASSERT_EQ(snapshot(blk, "one"), 0);
    ASSERT_EQ(snapshot(blk, "two"), 0);
    blk_unref(blk);
    const Bytes img = file_bytes(f);
    const uint64_t t0 = ldbe64(&img[64]);
    // The first entry is 56 bytes of fixed and extra data, a one-byte id and a three-byte name:
    // 60, rounded up to 64.
    const uint64_t t1 = t0 + ROUND_UP(56 + 1 + 3, 8);
    // Guards the computed offset: with another entry layout the cases below would patch the wrong
    // fields.
    ASSERT_EQ(memcmp(&img[t1 + 56], "2two", 4), 0);

    // field is an offset in the file and width the bytes to patch. An entry begins with its L1
    // table's offset, followed at byte 8 by the number of L1 entries. Header bytes 40 and 48 give
    // the active L1 table and the refcount table. The oversized case is one entry above 0x400000,
    // which is 32 MiB at 8 bytes each.
    struct Case {
        const char *what;
        uint64_t field, value;
        int width;
        const char *msg; /* of the deletion of "two" */
    } cases[] = {
        {"L1 table past the end", t1, 1ull << 40, 8,
         "Snapshot L1 table lies outside the image file"},
        {"L1 table shared with another snapshot", t1, ldbe64(&img[t0]), 8,
         "Snapshot L1 table overlaps with the L1 table of another snapshot"},
        {"L1 table on the refcount table", t1, ldbe64(&img[48]), 8,
         "Snapshot L1 table overlaps with the refcount table"},
        {"L1 table on the active one", t1, ldbe64(&img[40]), 8,
         "Snapshot L1 table overlaps with the active L1 table"},
        {"oversized L1 table", t1 + 8, 0x400001, 4, "Snapshot L1 table too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the intact image, so exactly one field is wrong at a time.
        Bytes bad = img;
        if (c.width == 8) {
            stbe64(&bad[c.field], c.value);
        } else {
            stbe32(&bad[c.field], (uint32_t)c.value);
        }
        put_file(f, bad);
        blk = open(f, BDRV_O_READ_WRITE);
        // The open succeeds with these entries; the L1 table's place and size are refused only
        // when the snapshot is used.
        ASSERT_NE(blk, nullptr);
        Error *err = nullptr;
        EXPECT_LT(bdrv_snapshot_delete(blk_bs(blk), "2", nullptr, &err), 0);
        ASSERT_NE(err, nullptr);
        EXPECT_NE(std::string(error_get_pretty(err)).find(c.msg), std::string::npos)
            << error_get_pretty(err);
        error_free(err);
        err = nullptr;
        testing::internal::CaptureStderr();
        // The same fault must stop a revert. Here the message is looked for on stderr, whereas the
        // deletion gave it in err.
        EXPECT_LT(bdrv_snapshot_goto(blk_bs(blk), "two", &err), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.msg), std::string::npos);
        error_free(err);
        EXPECT_EQ(list(blk).size(), 2u);
        blk_unref(blk);
        EXPECT_TRUE(file_bytes(f) == bad) << "nothing written";
    }

    /* An entry whose name would run past the end of the file. */
    Bytes bad = img;
    stbe16(&bad[t1 + 14], 65535);
    put_file(f, bad);
    std::string msg;
    // Unlike a bad L1 table, an entry that can't be parsed fails the open itself, even a read-only
    // one.
    EXPECT_EQ(open(f, 0, &msg), nullptr);
    EXPECT_NE(msg.find("Could not read snapshots"), std::string::npos) << msg;
}

/* Writes small hostile images (snapshot tables and bitmap directories with
 * entries out of the file, oversized or on other metadata) for the qcow2
 * fuzz target's regression cases: YVOR_WRITE_HOSTILE_SEEDS=DIR. */
TEST_F(Qcow2Snapshot, WriteHostileSeeds)
{
    const char *out = g_getenv("YVOR_WRITE_HOSTILE_SEEDS");
    if (!out) {
        GTEST_SKIP() << "only writes seed files when asked";
    }
    const std::string f = path("seed.qcow2");
    // Small clusters keep each seed file small.
    ASSERT_EQ(create(f, "size=256K,cluster_size=512"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    write(blk, 0, pattern(1500, 1));
    ASSERT_EQ(snapshot(blk, "one"), 0);
    write(blk, 1000, pattern(1000, 2));
    ASSERT_EQ(snapshot(blk, "two"), 0);
    Error *err = nullptr;
    BdrvDirtyBitmap *a = bdrv_create_dirty_bitmap(blk_bs(blk), 512, "a", &err);
    BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(blk_bs(blk), 4096, "b", &err);
    ASSERT_TRUE(a && b);
    // Only persistent bitmaps are stored in the image, and that happens at the close below; the
    // file must therefore be read after the unref.
    bdrv_dirty_bitmap_set_persistance(a, true);
    bdrv_dirty_bitmap_set_persistance(b, true);
    // Written after both bitmaps exist, so they have dirty bits to store.
    write(blk, 0, pattern(2000, 3));
    blk_unref(blk);
    const Bytes img = file_bytes(f);
    const uint64_t t0 = ldbe64(&img[64]);
    const uint64_t t1 = t0 + ROUND_UP(56 + 1 + 3, 8);
    uint64_t dir = 0;
    // Walks the header extensions from the end of the header, whose length is at byte 100. Each
    // has a 4-byte type, a 4-byte length and data padded to 8; type 0 ends the list. In the
    // bitmaps extension the directory's offset is 16 bytes into the data, thus at off + 24.
    for (size_t off = ldbe32(&img[100]); ldbe32(&img[off]) != 0;
         off += 8 + ROUND_UP(ldbe32(&img[off + 4]), 8)) {
        if (ldbe32(&img[off]) == QCOW2_HDREXT_BITMAPS) {
            dir = ldbe64(&img[off + 24]);
        }
    }
    ASSERT_NE(dir, 0u);
    // A directory entry has 24 fixed bytes and here a one-letter name: 25, rounded up to 32.
    const uint64_t dir1 = dir + ROUND_UP(24 + 1, 8);
    // Each seed patches one big-endian field of 8, 4 or 2 bytes, and its name becomes the file
    // name.
    struct Seed {
        const char *name;
        uint64_t field;
        int width;
        uint64_t value;
    } seeds[] = {
        {"snapshot-l1-past-the-end", t1, 8, 1ull << 40},
        {"snapshot-l1-shared", t1, 8, ldbe64(&img[t0])},
        {"snapshot-l1-on-the-refcount-table", t1, 8, ldbe64(&img[48])},
        {"snapshot-l1-on-the-active-l1", t1, 8, ldbe64(&img[40])},
        {"snapshot-l1-oversized", t1 + 8, 4, 0x400001},
        {"snapshot-name-past-the-end", t1 + 14, 2, 65535},
        {"bitmap-table-past-the-end", dir, 8, 1ull << 40},
        {"bitmap-table-shared", dir, 8, ldbe64(&img[dir1])},
        {"bitmap-table-on-the-directory", dir, 8, dir},
        {"bitmap-table-on-the-refcount-table", dir, 8, ldbe64(&img[48])},
        {"bitmap-table-oversized", dir + 8, 4, 0x8000001},
        {"bitmap-in-use", dir1 + 12, 4, 3},
    };
    for (const Seed &s : seeds) {
        Bytes bad = img;
        if (s.width == 8) {
            stbe64(&bad[s.field], s.value);
        } else if (s.width == 4) {
            stbe32(&bad[s.field], (uint32_t)s.value);
        } else {
            stbe16(&bad[s.field], (uint16_t)s.value);
        }
        // The output directory must exist already, as writing a file doesn't create it.
        put_file(std::string(out) + "/" + s.name, bad);
    }
}

using Qcow2SnapshotDeathTest = Qcow2Snapshot;

// Calls the driver's function directly, past the block layer's call that returns -EINVAL on a
// writable node; at this level the same misuse ends the process.
TEST_F(Qcow2SnapshotDeathTest, DriverTemporaryLoadOnAWritableNodeStops)
{
    // In this style the child process runs the test again from its start, so it builds its own
    // image before it reaches the fatal call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string f = path("w.qcow2");
    ASSERT_EQ(create(f, "size=1M"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(snapshot(blk, "s"), 0);
    // The pattern is matched against what the dying child prints. The parent lives on with its own
    // node open and has to release it.
    EXPECT_DEATH(qcow2_snapshot_load_tmp(blk_bs(blk), nullptr, "s", nullptr), "read_only");
    blk_unref(blk);
}

/* 7-Zip extracts the active layer of an image with snapshots and
 * persistent bitmaps byte for byte. */
TEST_F(Qcow2Snapshot, SevenZipExtractsTheActiveLayer)
{
    if (system("command -v 7zz >/dev/null 2>&1") != 0) {
        // On a CI run a missing tool fails the test, so that this coverage can't vanish behind a
        // skip.
        if (g_strcmp0(g_getenv("CI"), "true") == 0) {
            FAIL() << "7zz is missing";
        }
        GTEST_SKIP() << "7zz not installed";
    }
    const std::string f = path("z.qcow2");
    ASSERT_EQ(create(f, "size=4M"), "");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    write(blk, 0, pattern(1 << 20, 1));
    ASSERT_EQ(snapshot(blk, "one", 70000), 0);
    write(blk, 500000, pattern(1 << 20, 2));
    ASSERT_EQ(snapshot(blk, "two"), 0);
    Error *err = nullptr;
    BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(blk_bs(blk), 65536, "bm", &err);
    ASSERT_NE(bm, nullptr);
    bdrv_dirty_bitmap_set_persistance(bm, true);
    write(blk, 3 << 20, pattern(200000, 3));
    const Bytes guest = read(blk, 0, 4 << 20);
    blk_unref(blk);
    // Proves that the close stored the bitmap; otherwise the extraction would run on an image
    // without one.
    ASSERT_NE(ldbe64(&file_bytes(f)[88]) & QCOW2_AUTOCLEAR_BITMAPS, 0u);

    const std::string out = path("x");
    g_autofree char *cmd =
        g_strdup_printf("7zz x -y -o'%s' '%s' >/dev/null 2>&1", out.c_str(), f.c_str());
    ASSERT_EQ(system(cmd), 0);
    GDir *d = g_dir_open(out.c_str(), 0, nullptr);
    ASSERT_NE(d, nullptr);
    // The extracted file's name is chosen by 7-Zip, so the first entry of the output directory is
    // taken. The string belongs to the open directory and must be used before it is closed.
    const char *name = g_dir_read_name(d);
    ASSERT_NE(name, nullptr);
    const Bytes extracted = file_bytes(out + "/" + name);
    g_dir_close(d);
    EXPECT_TRUE(extracted == guest) << "extracted " << extracted.size() << " bytes";
}

} // namespace
