/*
 * The check and repair of images with real internal snapshots and stored
 * persistent bitmaps: a table of damaged images, each made by changing
 * one field of such an image, with the line and the counters the check
 * reports, what the repair fixes, a clean second check and the guest data
 * of the active layer and of the snapshot unchanged.
 */
#include "check_fixture.h"

#include <functional>

#include "../../block/qcow2.h"
#include "block/dirty-bitmap.h"
#include "block/snapshot.h"
#include "yvor/cutils.h"

namespace qcow2checktest {
namespace {

constexpr int64_t kGuest = 1 << 20;

class SnapshotBitmapCheck : public Qcow2CheckTest {
protected:
    Bytes active, snap;

    static Bytes read_guest(BlockBackend *blk)
    {
        Bytes b(kGuest);
        EXPECT_EQ(blk_pread(blk, 0, b.data(), (int)kGuest), (int)kGuest);
        return b;
    }

    /* 4 KiB clusters: data, snapshot "s", more data (copy on write), and a
     * persistent bitmap with dirty bits, stored by the close. */
    std::string make_image(const std::string &name)
    {
        const std::string f = path(name);
        create(f, "size=1M,cluster_size=4096");
        BlockBackend *blk = open(f, true);
        EXPECT_NE(blk, nullptr);
        const Bytes a = pattern(200000, 1), b = pattern(30000, 2);
        EXPECT_EQ(blk_pwrite(blk, 0, a.data(), (int)a.size(), (BdrvRequestFlags)0),
                  (int)a.size());
        YVORSnapshotInfo sn = {};
        pstrcpy(sn.name, sizeof(sn.name), "s");
        EXPECT_EQ(bdrv_snapshot_create(blk_bs(blk), &sn), 0);
        snap = read_guest(blk);
        Error *err = nullptr;
        BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(blk_bs(blk), 4096, "bm", &err);
        EXPECT_NE(bm, nullptr);
        bdrv_dirty_bitmap_set_persistance(bm, true);
        EXPECT_EQ(blk_pwrite(blk, 50000, b.data(), (int)b.size(), (BdrvRequestFlags)0),
                  (int)b.size());
        active = read_guest(blk);
        blk_unref(blk);
        return f;
    }

    /* The stored bitmap: directory offset, its table offset and first data
     * cluster (from the file). */
    struct BitmapPlace {
        uint64_t dir = 0, table = 0, data = 0;
    };
    static BitmapPlace bitmap_place(const Bytes &img)
    {
        BitmapPlace p;
        for (size_t off = ldbe32(&img[100]); ldbe32(&img[off]) != 0;
             off += 8 + ROUND_UP(ldbe32(&img[off + 4]), 8)) {
            if (ldbe32(&img[off]) == QCOW2_HDREXT_BITMAPS) {
                p.dir = ldbe64(&img[off + 24]);
            }
        }
        if (p.dir) {
            p.table = ldbe64(&img[p.dir]);
            p.data = ldbe64(&img[p.table]) & 0x00fffffffffffe00ull;
        }
        return p;
    }

    /* The guest data of both layers reads as it was written. */
    void expect_data(const std::string &f)
    {
        BlockBackend *blk = open(f, false);
        ASSERT_NE(blk, nullptr);
        EXPECT_TRUE(read_guest(blk) == active) << "active layer";
        Error *err = nullptr;
        ASSERT_EQ(bdrv_snapshot_load_tmp(blk_bs(blk), nullptr, "s", &err), 0);
        EXPECT_TRUE(read_guest(blk) == snap) << "snapshot";
        blk_unref(blk);
    }
};

TEST_F(SnapshotBitmapCheck, DamagedImages)
{
    struct Case {
        const char *what;
        /* Changes the image; returns the cluster whose count was set, or 0. */
        std::function<void(Bytes &, const Layout &, const BitmapPlace &)> damage;
        const char *line; /* a line of the first check */
        int corruptions, leaks;
        bool rebuild; /* the repair rebuilds the refcount structure */
        int fixed;    /* corruptions the repair fixes (without a rebuild) */
    };
    auto set_count = [](Bytes &img, const Layout &lay, uint64_t offset, uint64_t count) {
        const uint64_t f = lay.refcount_field(img, offset / lay.cs);
        ASSERT_NE(f, 0u);
        put_be(&img[f], lay.refcount_bytes(), count);
    };
    const Case cases[] = {
        {"bitmap data cluster counted 0",
         [&](Bytes &img, const Layout &lay, const BitmapPlace &p) {
             set_count(img, lay, p.data, 0);
         },
         "ERROR cluster", 1, 0, true, 0},
        {"bitmap table counted twice",
         [&](Bytes &img, const Layout &lay, const BitmapPlace &p) {
             set_count(img, lay, p.table, 2);
         },
         "Leaked cluster", 0, 1, false, 0},
        {"bitmap directory counted 0",
         [&](Bytes &img, const Layout &lay, const BitmapPlace &p) {
             set_count(img, lay, p.dir, 0);
         },
         "ERROR cluster", 1, 0, true, 0},
        {"bitmaps left by a writer without bitmap support",
         [&](Bytes &img, const Layout &, const BitmapPlace &) {
             stbe64(&img[88], ldbe64(&img[88]) & ~QCOW2_AUTOCLEAR_BITMAPS);
         },
         "Leaked cluster", 0, 3, false, 0},
        {"snapshot L1 table counted 0",
         [&](Bytes &img, const Layout &lay, const BitmapPlace &) {
             set_count(img, lay, lay.snap_l1_offset, 0);
         },
         "ERROR cluster", 1, 0, true, 0},
        {"snapshot table counted twice",
         [&](Bytes &img, const Layout &lay, const BitmapPlace &) {
             set_count(img, lay, lay.snapshots_offset, 2);
         },
         "Leaked cluster", 0, 1, false, 0},
        {"shared data cluster counted once",
         [&](Bytes &img, const Layout &lay, const BitmapPlace &) {
             const uint64_t l2 = ldbe64(&img[lay.l1_offset]) & L1E_OFFSET_MASK;
             const uint64_t data = ldbe64(&img[l2]) & L2E_OFFSET_MASK; /* guest 0 */
             set_count(img, lay, data, 1);
         },
         /* with the stored count 1, the flag looks missing too */
         "ERROR cluster", 2, 0, false, 1},
        {"copied flag on a shared data cluster",
         [&](Bytes &img, const Layout &lay, const BitmapPlace &) {
             const uint64_t l2 = ldbe64(&img[lay.l1_offset]) & L1E_OFFSET_MASK;
             stbe64(&img[l2], ldbe64(&img[l2]) | QCOW2_ENTRY_COPIED);
         },
         "ERROR OFLAG_COPIED data cluster", 1, 0, false, 1},
    };

    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string f = make_image("img" + std::to_string(n++));
        Bytes img = read_file(f);
        const Layout lay(img);
        const BitmapPlace place = bitmap_place(img);
        ASSERT_NE(place.data, 0u);
        ASSERT_EQ(lay.nb_snapshots, 1u);
        c.damage(img, lay, place);
        write_file(f, img);

        BlockBackend *blk = open(f, true, nullptr, BDRV_O_FOR_CHECK);
        ASSERT_NE(blk, nullptr);
        const CheckRun first = check(blk, 0);
        EXPECT_EQ(first.ret, 0);
        EXPECT_EQ(first.res.corruptions, c.corruptions) << first.out;
        EXPECT_EQ(first.res.leaks, c.leaks) << first.out;
        EXPECT_NE(first.out.find(c.line), std::string::npos) << first.out;

        /* Leak repair alone: leaks go, a needed rebuild is refused, other
         * corruptions stay. */
        {
            const Bytes damaged = read_file(f);
            const CheckRun leaks = check(blk, BDRV_FIX_LEAKS);
            if (c.rebuild) {
                EXPECT_EQ(leaks.ret, -EIO) << leaks.out;
                EXPECT_NE(leaks.out.find("ERROR need to rebuild refcount structures"),
                          std::string::npos)
                    << leaks.out;
                EXPECT_TRUE(read_file(f) == damaged) << "refused before writing";
            } else {
                EXPECT_EQ(leaks.ret, 0) << leaks.out;
                EXPECT_EQ(leaks.res.leaks_fixed, c.leaks) << leaks.out;
                EXPECT_EQ(leaks.res.corruptions_fixed, 0) << leaks.out;
                EXPECT_EQ(leaks.res.corruptions, c.corruptions) << leaks.out;
            }
            blk_unref(blk);
            write_file(f, damaged);
            blk = open(f, true, nullptr, BDRV_O_FOR_CHECK);
            ASSERT_NE(blk, nullptr);
        }

        const CheckRun repair = check(blk, BDRV_FIX_ERRORS | BDRV_FIX_LEAKS);
        EXPECT_EQ(repair.ret, 0) << repair.out;
        EXPECT_EQ(repair.res.check_errors, 0) << repair.out;
        EXPECT_EQ(repair.out.find("Rebuilding refcount structure") != std::string::npos,
                  c.rebuild)
            << repair.out;
        if (!c.rebuild) {
            EXPECT_EQ(repair.res.corruptions_fixed, c.fixed) << repair.out;
            EXPECT_EQ(repair.res.leaks_fixed, c.leaks) << repair.out;
        }
        const CheckRun second = check(blk, 0);
        EXPECT_EQ(second.res.corruptions, 0) << second.out;
        EXPECT_EQ(second.res.leaks, 0) << second.out;
        EXPECT_EQ(second.res.check_errors, 0) << second.out;
        blk_unref(blk);
        expect_data(f);
    }
}

} // namespace
} // namespace qcow2checktest
