/*
 * Checks the dirty-bitmap functions on a block node that the fixture builds by hand, with just a
 * driver, a length and the bitmap mutex. The usual path is to create bitmaps, mark ranges through
 * the node-wide hook, and read the result back through iterators, byte counts and the node's
 * bitmap list. The length has to be set before a bitmap is created, because the bitmap takes its
 * size from it. Successors, clearing with undo, truncation, serialisation and meta bitmaps are
 * covered this way. One test runs a writer thread against bitmap management, and the last one runs
 * misuse in child processes that must die.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "yvor/osdep.h"
#include "block/block_int.h"
#include "block/dirty-bitmap.h"

namespace {

constexpr int64_t MiB = 1024 * 1024;

/* Cluster size the test driver reports; <0 makes bdrv_get_info fail. */
int g_cluster_size;

int dbm_get_info(BlockDriverState *, BlockDriverInfo *bdi)
{
    if (g_cluster_size < 0) {
        return -EIO;
    }
    bdi->cluster_size = g_cluster_size;
    return 0;
}

const BlockDriver bdrv_dbm_test = {
    .format_name = "dbm-test",
    .bdrv_get_info = dbm_get_info,
};

// Has no bdrv_get_info callback at all, which is a different path from a callback that fails.
// DefaultGranularity expects the same fallback of 65536 from both.
const BlockDriver bdrv_dbm_noinfo = {
    .format_name = "dbm-noinfo",
};

/*
 * A zero-filled node with a driver and a length, as the request engine
 * sees it: writes are marked through bdrv_set_dirty, the engine's hook.
 */
class DirtyBitmapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // g_new0 only zero-fills and runs no constructor, so the fixture counts on all-zero memory
        // being a valid node with an empty bitmap list. The mutex is the one member that needs its
        // own initialisation.
        bs = g_new0(BlockDriverState, 1);
        yvor_mutex_init(&bs->dirty_bitmap_mutex);
        bs->drv = &bdrv_dbm_test;
        SetLength(MiB);
        // Reset for every test, because DefaultGranularity leaves other values in this global.
        g_cluster_size = 65536;
    }

    void TearDown() override
    {
        // Takes the list head until there is none, which ends because a release unlinks the
        // bitmap. A bitmap that still has an active iterator would stop the process here, so tests
        // free their iterators before they return.
        while (BdrvDirtyBitmap *bm = bs->dirty_bitmaps.first) {
            bdrv_release_dirty_bitmap(bs, bm);
        }
        // The bitmaps keep a pointer to this mutex, so it may go only after the last of them is
        // released.
        yvor_mutex_destroy(&bs->dirty_bitmap_mutex);
        g_free(bs);
    }

    // Changes the node's length alone. Existing bitmaps keep their old size until
    // bdrv_dirty_bitmap_truncate is called, and ReclaimRefusesAMismatchedSuccessor depends on that
    // gap.
    void SetLength(int64_t bytes) { bs->total_sectors = bytes / BDRV_SECTOR_SIZE; }

    // Creates a bitmap that is expected to succeed. A failure is recorded without ending the test
    // and the call's result is still returned, so a caller may get null. The message operand is
    // evaluated only when the expectation fails, so error_get_pretty is not reached with a null
    // error.
    BdrvDirtyBitmap *Create(uint32_t granularity, const char *name)
    {
        Error *err = nullptr;
        BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, granularity, name, &err);
        EXPECT_EQ(err, nullptr) << error_get_pretty(err);
        error_free(err);
        return bm;
    }

    /* What the request engine does after a write or discard. */
    void Write(int64_t offset, int64_t bytes) { bdrv_set_dirty(bs, offset, bytes); }

    // Collects the start offset of each dirty granule in the order the iterator yields them, so
    // results compare directly with an ascending list. The iterator is freed before returning,
    // which leaves the bitmap free to be released or truncated.
    std::vector<int64_t> Dirty(BdrvDirtyBitmap *bm)
    {
        std::vector<int64_t> out;
        BdrvDirtyBitmapIter *it = bdrv_dirty_iter_new(bm);
        // Offset 0 is a valid dirty granule, so the end is recognised by a negative value and not
        // by zero.
        for (int64_t off; (off = bdrv_dirty_iter_next(it)) >= 0;) {
            out.push_back(off);
        }
        bdrv_dirty_iter_free(it);
        return out;
    }

    // Passing null asks for the first bitmap, and each later call passes the previous one. The
    // pointers are borrowed from the node and dangle once a bitmap is released.
    std::vector<BdrvDirtyBitmap *> List()
    {
        std::vector<BdrvDirtyBitmap *> out;
        for (BdrvDirtyBitmap *bm = bdrv_dirty_bitmap_next(bs, nullptr); bm;
             bm = bdrv_dirty_bitmap_next(bs, bm)) {
            out.push_back(bm);
        }
        return out;
    }

    BlockDriverState *bs;
};

// Turns the error into text, frees it and sets the caller's pointer to null, so the same variable
// can go into the next call. A missing error gives "(no error)", which shows up as a plain text
// mismatch instead of a null access.
std::string TakeError(Error *&err)
{
    std::string s = err ? error_get_pretty(err) : "(no error)";
    error_free(err);
    err = nullptr;
    return s;
}

TEST_F(DirtyBitmapTest, CreateFindAndNameClash)
{
    BdrvDirtyBitmap *a = Create(65536, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(bdrv_dirty_bitmap_size(a), MiB);
    // The inner bitmap counts granules, not bytes: 1048576 / 65536 = 16.
    EXPECT_EQ(a->bitmap->size, 16u);
    EXPECT_EQ(bdrv_dirty_bitmap_granularity(a), 65536u);
    EXPECT_EQ(bdrv_dirty_bitmap_status(a), DIRTY_BITMAP_STATUS_ACTIVE);
    EXPECT_EQ(a->mutex, &bs->dirty_bitmap_mutex);

    // Two bitmaps without a name may exist side by side; only real names are checked for a clash.
    BdrvDirtyBitmap *anon1 = Create(512, nullptr);
    BdrvDirtyBitmap *anon2 = Create(4096, nullptr);
    ASSERT_TRUE(anon1 && anon2);
    EXPECT_FALSE(bdrv_dirty_bitmap_has_name(anon1));

    Error *err = nullptr;
    EXPECT_EQ(bdrv_create_dirty_bitmap(bs, 4096, "a", &err), nullptr);
    EXPECT_EQ(TakeError(err), "Bitmap already exists: a");

    /* Newest first, the clash left the list alone. */
    EXPECT_EQ(List(), (std::vector<BdrvDirtyBitmap *>{anon2, anon1, a}));
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "a"), a);
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b"), nullptr);

    // Persistence is switched on first so that the checks below can see make_anon clear it
    // together with the name.
    bdrv_dirty_bitmap_set_persistance(a, true);
    bdrv_dirty_bitmap_make_anon(a);
    EXPECT_FALSE(bdrv_dirty_bitmap_has_name(a));
    EXPECT_FALSE(bdrv_dirty_bitmap_get_persistance(a));
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "a"), nullptr);
}

TEST_F(DirtyBitmapTest, CreateFailsWithoutLength)
{
    // Without a driver the node has no length to report, so creation fails before any bitmap is
    // put on the list.
    bs->drv = nullptr;
    Error *err = nullptr;
    // Cleared so that a value left by an earlier call cannot satisfy the errno check.
    errno = 0;
    EXPECT_EQ(bdrv_create_dirty_bitmap(bs, 65536, "x", &err), nullptr);
    EXPECT_EQ(errno, ENOMEDIUM);
    EXPECT_EQ(TakeError(err),
              std::string("could not get length of device: ") + strerror(ENOMEDIUM));
    EXPECT_TRUE(bs->dirty_bitmaps.empty());
}

TEST_F(DirtyBitmapTest, OneByteWriteDirtiesOneGranule)
{
    BdrvDirtyBitmap *bm = Create(65536, "g");
    // 70000 / 65536 is 1 after rounding down, so the single byte lies in granule 1, which covers
    // 65536 to 131071. The count is given in bytes of whole granules, hence 65536 and not 1.
    Write(70000, 1);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 65536);
    EXPECT_EQ(Dirty(bm), (std::vector<int64_t>{65536}));
    EXPECT_TRUE(bdrv_get_dirty_locked(bs, bm, 65536));
    EXPECT_TRUE(bdrv_get_dirty_locked(bs, bm, 131071));
    EXPECT_FALSE(bdrv_get_dirty_locked(bs, bm, 131072));
    // A null bitmap is accepted and reads as not dirty.
    EXPECT_FALSE(bdrv_get_dirty_locked(bs, nullptr, 65536));
    // Offset 0 is clean, so the search returns its own start. From 65536 it has to step over the
    // dirty granule and lands on 131072.
    EXPECT_EQ(bdrv_dirty_bitmap_next_zero(bm, 0), 0);
    EXPECT_EQ(bdrv_dirty_bitmap_next_zero(bm, 65536), 131072);
}

/* Writes and resets against a byte-granule model of the bitmap. */
TEST_F(DirtyBitmapTest, SetResetIterateThroughWrites)
{
    constexpr int64_t gran = 4096;
    BdrvDirtyBitmap *bm = Create(gran, "w");
    BdrvDirtyBitmap *off = Create(gran, "off");
    bdrv_disable_dirty_bitmap(off);
    EXPECT_EQ(bdrv_dirty_bitmap_status(off), DIRTY_BITMAP_STATUS_DISABLED);

    std::set<int64_t> model;
    // Writes round outwards and resets round inwards. A write of 65536 bytes at 100000 starts at
    // granule 98304 and ends in granule 163840, because its last byte is 165535. A reset erases a
    // granule only when the range covers it completely.
    auto mark = [&](int64_t o, int64_t n, bool set) {
        // Without this exit an empty write at 300000 would mark granule 299008, since that start
        // lies below 300000 and passes the loop condition.
        if (n == 0) {
            return;
        }
        // The bound at MiB models the bitmap's end: a write at MiB - 100 marks just the last
        // granule, and one at MiB + 4096 marks nothing.
        for (int64_t g = o / gran * gran; g < o + n && g < MiB; g += gran) {
            if (set) {
                model.insert(g);
            } else if (g >= o && g + gran <= o + n) {
                model.erase(g); /* partial granules of a reset stay as they are */
            }
        }
    };

    struct Op {
        bool write;
        int64_t offset, bytes;
    };
    const Op ops[] = {
        {true, 0, 512},             /* first granule */
        {true, 4095, 2},            /* straddles two granules */
        {true, 100000, 65536},      /* several */
        {true, MiB - 512, 512},     /* last */
        {true, 300000, 0},          /* empty: nothing */
        {false, 98304, 8192},       /* reset two whole granules */
        {true, MiB - 100, 4096},    /* runs past the end: only what the bitmap covers */
        {true, MiB + 4096, 4096},   /* wholly past the end */
    };
    for (const Op &op : ops) {
        // Writes go through the node's hook, which reaches each enabled bitmap, while a reset
        // names the one bitmap it changes.
        if (op.write) {
            Write(op.offset, op.bytes);
        } else {
            bdrv_reset_dirty_bitmap(bm, op.offset, op.bytes);
        }
        mark(op.offset, op.bytes, op.write);
        std::vector<int64_t> want(model.begin(), model.end());
        // Fatal, because each operation builds on the state before it and a first mismatch would
        // repeat in all later steps.
        ASSERT_EQ(Dirty(bm), want) << "after op at " << op.offset;
        ASSERT_EQ(bdrv_get_dirty_count(bm), (int64_t)model.size() * gran);
    }
    EXPECT_EQ(bdrv_get_dirty_count(off), 0);

    /* Restarting an iterator part-way. */
    BdrvDirtyBitmapIter *it = bdrv_dirty_iter_new(bm);
    EXPECT_EQ(bm->active_iterators, 1);
    // The start is rounded down to its granule: 110000 / 4096 gives 26, and 26 * 4096 = 106496.
    // That granule is still dirty, since the reset above cleared only 98304 and 102400.
    bdrv_set_dirty_iter(it, 110000);
    EXPECT_EQ(bdrv_dirty_iter_next(it), 106496);
    bdrv_dirty_iter_free(it);
    // Freeing a null iterator is allowed and must leave the count of active iterators alone.
    bdrv_dirty_iter_free(nullptr);
    EXPECT_EQ(bm->active_iterators, 0);

    /* Explicit set, and the _locked forms under the caller's lock. */
    bdrv_set_dirty_bitmap(bm, 500000, 1);
    bdrv_dirty_bitmap_lock(bm);
    bdrv_set_dirty_bitmap_locked(bm, 600000, 1);
    bdrv_reset_dirty_bitmap_locked(bm, 0, MiB);
    bdrv_dirty_bitmap_unlock(bm);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 0);

    // Enabling starts recording from now on. The writes made while it was disabled stay lost, so
    // one new write gives exactly one granule.
    bdrv_enable_dirty_bitmap(off);
    Write(0, 1);
    EXPECT_EQ(bdrv_get_dirty_count(off), gran);
}

TEST_F(DirtyBitmapTest, SuccessorReclaimHoldsTheUnion)
{
    BdrvDirtyBitmap *parent = Create(65536, "job");
    Write(0, 1);

    Error *err = nullptr;
    // Creating a successor freezes the parent: it keeps its bits and records nothing more, while
    // an unnamed bitmap of the same granularity takes the new writes.
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bs, parent, &err), 0);
    BdrvDirtyBitmap *succ = parent->successor;
    ASSERT_NE(succ, nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_frozen(parent));
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(parent));
    EXPECT_EQ(bdrv_dirty_bitmap_status(parent), DIRTY_BITMAP_STATUS_FROZEN);
    EXPECT_FALSE(bdrv_dirty_bitmap_has_name(succ));
    EXPECT_EQ(bdrv_dirty_bitmap_granularity(succ), 65536u);
    // The successor enters the list at its head like any new bitmap, although it belongs to the
    // parent.
    EXPECT_EQ(List().front(), succ);

    // A bitmap can have one successor at a time, and the refusal must leave the first one in place
    // for the steps below.
    EXPECT_EQ(bdrv_dirty_bitmap_create_successor(bs, parent, &err), -1);
    EXPECT_EQ(TakeError(err), "Cannot create a successor for a bitmap that is currently frozen");

    /* Writes while frozen go to the successor only. */
    Write(3 * 65536, 10);
    EXPECT_EQ(bdrv_get_dirty_count(parent), 65536);
    EXPECT_EQ(bdrv_get_dirty_count(succ), 65536);

    // Reclaiming merges the successor's bits into the parent, removes the successor from the list
    // and unfreezes the parent.
    EXPECT_EQ(bdrv_reclaim_dirty_bitmap(bs, parent, &err), parent);
    EXPECT_EQ(err, nullptr);
    EXPECT_FALSE(bdrv_dirty_bitmap_frozen(parent));
    EXPECT_EQ(List(), (std::vector<BdrvDirtyBitmap *>{parent}));
    EXPECT_EQ(Dirty(parent), (std::vector<int64_t>{0, 3 * 65536}));
    EXPECT_EQ(bdrv_get_dirty_count(parent), 2 * 65536);

    // The parent no longer has a successor, so both ways of ending a freeze are refused, each with
    // its own message.
    EXPECT_EQ(bdrv_reclaim_dirty_bitmap(bs, parent, &err), nullptr);
    EXPECT_EQ(TakeError(err), "Cannot reclaim a successor when none is present");
    EXPECT_EQ(bdrv_dirty_bitmap_abdicate(bs, parent, &err), nullptr);
    EXPECT_EQ(TakeError(err), "Cannot relinquish control if there's no successor present");

    /* Reclaiming under the caller's lock. */
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bs, parent, nullptr), 0);
    Write(5 * 65536, 1);
    bdrv_dirty_bitmap_lock(parent);
    // The caller already holds the mutex, so this form must not take it again. The write above
    // went to the new successor, and the union now has granules 0, 3 and 5.
    EXPECT_EQ(bdrv_reclaim_dirty_bitmap_locked(bs, parent, nullptr), parent);
    bdrv_dirty_bitmap_unlock(parent);
    EXPECT_EQ(bdrv_get_dirty_count(parent), 3 * 65536);
}

TEST_F(DirtyBitmapTest, AbdicateMovesNameAndPersistence)
{
    BdrvDirtyBitmap *parent = Create(65536, "inc0");
    bdrv_dirty_bitmap_set_persistance(parent, true);
    Write(0, 65536);
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bs, parent, nullptr), 0);
    BdrvDirtyBitmap *succ = parent->successor;
    Write(2 * 65536, 65536);

    Error *err = nullptr;
    // Here the successor wins: the parent is released and its name and persistence move over. The
    // parent's dirty granule 0 is not merged, so only the write made after the freeze remains.
    EXPECT_EQ(bdrv_dirty_bitmap_abdicate(bs, parent, &err), succ);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "inc0"), succ);
    EXPECT_TRUE(bdrv_dirty_bitmap_get_persistance(succ));
    EXPECT_EQ(List(), (std::vector<BdrvDirtyBitmap *>{succ}));
    EXPECT_EQ(Dirty(succ), (std::vector<int64_t>{2 * 65536}));
}

TEST_F(DirtyBitmapTest, ReclaimRefusesAMismatchedSuccessor)
{
    BdrvDirtyBitmap *parent = Create(65536, "p");
    SetLength(2 * MiB); /* the node grew without the bitmaps being resized */
    // The successor is sized from the node's present length, giving 32 granules against the
    // parent's 16, and bitmaps of different size cannot be merged.
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bs, parent, nullptr), 0);
    BdrvDirtyBitmap *succ = parent->successor;

    Error *err = nullptr;
    EXPECT_EQ(bdrv_reclaim_dirty_bitmap(bs, parent, &err), nullptr);
    EXPECT_EQ(TakeError(err), "Merging of parent and successor bitmap failed");
    EXPECT_EQ(parent->successor, succ);

    // The failed reclaim left the parent frozen with its successor attached. Abdicating needs no
    // merge, so it still resolves the pair before TearDown releases what is left.
    EXPECT_EQ(bdrv_dirty_bitmap_abdicate(bs, parent, nullptr), succ);
}

TEST_F(DirtyBitmapTest, SuccessorOfDisabledBitmapStaysDisabledUntilEnabled)
{
    BdrvDirtyBitmap *parent = Create(65536, "d");
    bdrv_disable_dirty_bitmap(parent);
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bs, parent, nullptr), 0);
    BdrvDirtyBitmap *succ = parent->successor;
    // A successor inherits the disabled state, so freezing a disabled bitmap does not quietly
    // start recording.
    EXPECT_TRUE(succ->disabled);

    Write(0, 1);
    EXPECT_EQ(bdrv_get_dirty_count(succ), 0);
    EXPECT_EQ(bdrv_get_dirty_count(parent), 0);

    // Only the successor is enabled; the parent stays frozen and its count stays 0 until the
    // reclaim.
    bdrv_dirty_bitmap_enable_successor(parent);
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(succ));
    Write(0, 1);
    EXPECT_EQ(bdrv_get_dirty_count(succ), 65536);
    EXPECT_EQ(bdrv_get_dirty_count(parent), 0);
    EXPECT_EQ(bdrv_reclaim_dirty_bitmap(bs, parent, nullptr), parent);
}

TEST_F(DirtyBitmapTest, QueryListsNewestFirstWithStatus)
{
    BdrvDirtyBitmap *active = Create(65536, "active");
    BdrvDirtyBitmap *disabled = Create(4096, "disabled");
    BdrvDirtyBitmap *locked = Create(512, nullptr);
    BdrvDirtyBitmap *frozen = Create(65536, "frozen");
    // Done before any state changes, so all four bitmaps record it. The 8192 bytes are two
    // granules of 4096 and sixteen of 512, but they round up to one whole granule of 65536.
    Write(0, 8192);
    bdrv_disable_dirty_bitmap(disabled);
    bdrv_dirty_bitmap_set_ymp_locked(locked, true);
    EXPECT_TRUE(bdrv_dirty_bitmap_ymp_locked(locked));
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bs, frozen, nullptr), 0);
    (void)active;

    struct Want {
        const char *name;
        int64_t count;
        uint32_t granularity;
        DirtyBitmapStatus status;
    };
    // The order is newest first. The successor was created last and so precedes its parent, and it
    // is empty because no write followed it.
    const Want want[] = {
        {nullptr, 0, 65536, DIRTY_BITMAP_STATUS_ACTIVE}, /* the successor */
        {"frozen", 65536, 65536, DIRTY_BITMAP_STATUS_FROZEN},
        {nullptr, 8192, 512, DIRTY_BITMAP_STATUS_LOCKED},
        {"disabled", 8192, 4096, DIRTY_BITMAP_STATUS_DISABLED},
        {"active", 65536, 65536, DIRTY_BITMAP_STATUS_ACTIVE},
    };
    BlockDirtyInfoList *list = bdrv_query_dirty_bitmaps(bs);
    BlockDirtyInfoList *e = list;
    for (const Want &w : want) {
        // Fatal because the entry is dereferenced next. The null check after the loop catches a
        // list with too many entries.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->value->has_name, w.name != nullptr);
        if (w.name) {
            EXPECT_STREQ(e->value->name, w.name);
        }
        EXPECT_EQ(e->value->count, w.count);
        EXPECT_EQ(e->value->granularity, w.granularity);
        EXPECT_EQ(e->value->status, w.status);
        e = e->next;
    }
    EXPECT_EQ(e, nullptr);
    // The query returns a list that belongs to the caller.
    yapi_free_BlockDirtyInfoList(list);

    EXPECT_EQ(bdrv_reclaim_dirty_bitmap(bs, frozen, nullptr), frozen);
}

TEST_F(DirtyBitmapTest, DefaultGranularity)
{
    // The cluster size is used when it lies between 4096 and 65536 and is otherwise pulled to the
    // nearer bound: 512 becomes 4096 and 2 MiB becomes 65536. An unknown size, whether 0, a
    // failing callback, no callback or no driver, gives 65536.
    const struct {
        const BlockDriver *drv;
        int cluster_size;
        uint32_t want;
    } cases[] = {
        {&bdrv_dbm_test, 512, 4096},
        {&bdrv_dbm_test, 4096, 4096},
        {&bdrv_dbm_test, 16384, 16384},
        {&bdrv_dbm_test, 65536, 65536},
        {&bdrv_dbm_test, 2 * 1024 * 1024, 65536},
        {&bdrv_dbm_test, 0, 65536},
        {&bdrv_dbm_test, -1, 65536},  /* the driver's information fails */
        {&bdrv_dbm_noinfo, 4096, 65536},
        {nullptr, 4096, 65536},
    };
    for (const auto &c : cases) {
        bs->drv = c.drv;
        g_cluster_size = c.cluster_size;
        EXPECT_EQ(bdrv_get_default_bitmap_granularity(bs), c.want)
            << (c.drv ? c.drv->format_name : "no driver") << " cluster " << c.cluster_size;
    }
}

TEST_F(DirtyBitmapTest, ClearAndUndoClear)
{
    BdrvDirtyBitmap *bm = Create(4096, "c");
    Write(0, 4096);
    Write(40960, 8192);
    const std::vector<int64_t> before = Dirty(bm);

    HBitmap *backup = nullptr;
    // With a backup pointer the old bits are handed out instead of being discarded. The three
    // granules 0, 40960 and 45056 then count as 12288 bytes in the backup.
    bdrv_clear_dirty_bitmap(bm, &backup);
    ASSERT_NE(backup, nullptr);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 0);
    EXPECT_EQ(hbitmap_count(backup), 3u * 4096);
    bdrv_undo_clear_dirty_bitmap(bm, backup);
    EXPECT_EQ(Dirty(bm), before);

    /* A write between the clear and its undo is kept, not dropped. */
    bdrv_clear_dirty_bitmap(bm, &backup);
    Write(81920, 1);
    bdrv_undo_clear_dirty_bitmap(bm, backup);
    EXPECT_EQ(Dirty(bm), (std::vector<int64_t>{0, 40960, 45056, 81920}));

    // Passing null clears for good, with nothing left to undo.
    bdrv_clear_dirty_bitmap(bm, nullptr);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 0);
}

TEST_F(DirtyBitmapTest, ReleaseFilters)
{
    BdrvDirtyBitmap *anon = Create(65536, nullptr);
    BdrvDirtyBitmap *named = Create(65536, "named");
    BdrvDirtyBitmap *pers = Create(65536, "pers");
    bdrv_dirty_bitmap_set_persistance(pers, true);
    BdrvDirtyBitmap *ro = Create(65536, "ro");
    // This one is both persistent and read-only, so it counts for the read-only query but not as a
    // persistent bitmap with changes to store.
    bdrv_dirty_bitmap_set_readonly(ro, true);
    bdrv_dirty_bitmap_set_persistance(ro, true);

    EXPECT_TRUE(bdrv_has_readonly_bitmaps(bs));
    EXPECT_TRUE(bdrv_has_changed_persistent_bitmaps(bs));
    bdrv_release_dirty_bitmap(bs, pers);
    /* Persistent but read-only: nothing changed to store. */
    EXPECT_FALSE(bdrv_has_changed_persistent_bitmaps(bs));

    // Removes by the persistence flag, so the read-only bitmap goes too, while the named but not
    // persistent one stays.
    bdrv_release_persistent_dirty_bitmaps(bs);
    EXPECT_FALSE(bdrv_has_readonly_bitmaps(bs));
    EXPECT_EQ(List(), (std::vector<BdrvDirtyBitmap *>{named, anon}));

    bdrv_release_named_dirty_bitmaps(bs);
    EXPECT_EQ(List(), (std::vector<BdrvDirtyBitmap *>{anon}));
}

TEST_F(DirtyBitmapTest, RemovePersistentGoesToTheDriver)
{
    // Static because the callback below is a lambda without captures, the only kind that converts
    // to a plain function pointer, so it can reach nothing local.
    static std::string removed;
    // Static as well, since the node still points to this driver when TearDown runs after the test
    // body has returned.
    static const BlockDriver drv_remove = {
        .format_name = "dbm-remove",
        .bdrv_remove_persistent_dirty_bitmap =
            [](BlockDriverState *, const char *name, Error **errp) {
                removed = name;
                error_setg(errp, "gone");
            },
    };
    Error *err = nullptr;
    bdrv_remove_persistent_dirty_bitmap(bs, "x", &err); /* no operation: nothing */
    EXPECT_EQ(err, nullptr);
    bs->drv = &drv_remove;
    bdrv_remove_persistent_dirty_bitmap(bs, "x", &err);
    EXPECT_EQ(removed, "x");
    EXPECT_EQ(TakeError(err), "gone");
}

TEST_F(DirtyBitmapTest, TruncateResizesEveryBitmap)
{
    BdrvDirtyBitmap *a = Create(65536, "a");
    BdrvDirtyBitmap *b = Create(4096, nullptr);
    Write(0, MiB);

    // Shrinking drops the bits beyond the new end, and the counts must follow: both bitmaps were
    // fully dirty and now report exactly half a MiB.
    bdrv_dirty_bitmap_truncate(bs, MiB / 2);
    for (BdrvDirtyBitmap *bm : {a, b}) {
        EXPECT_EQ(bdrv_dirty_bitmap_size(bm), MiB / 2);
        EXPECT_EQ(bdrv_get_dirty_count(bm), MiB / 2);
    }
    // Growing adds clean granules; the half that was cut off does not come back. Only the bitmaps
    // are resized here, so the node's length is set separately.
    bdrv_dirty_bitmap_truncate(bs, 2 * MiB);
    SetLength(2 * MiB);
    EXPECT_EQ(bdrv_get_dirty_count(a), MiB / 2);
    Write(MiB + 65536, 1);
    EXPECT_EQ(bdrv_get_dirty_count(a), MiB / 2 + 65536);
    EXPECT_EQ(bdrv_dirty_bitmap_next_zero(b, 0), MiB / 2);
}

TEST_F(DirtyBitmapTest, MetaBitmapTracksChangedChunks)
{
    BdrvDirtyBitmap *bm = Create(512, "m");
    /* One meta bit per 16 bytes of the serialised bitmap: 128 bits of 512
     * bytes each, so 64 KiB of the node. */
    bdrv_create_meta_dirty_bitmap(bm, 16);
    // Offset 70000 lies in chunk 1, which starts at 65536, and 200000 to 200599 lies in chunk 3,
    // which starts at 196608. Two chunks give a meta count of 2 * 65536, however few bits changed
    // inside them.
    Write(70000, 1);
    Write(200000, 600);
    EXPECT_EQ(bdrv_get_meta_dirty_count(bm), 2 * 65536);

    BdrvDirtyBitmapIter *it = bdrv_dirty_meta_iter_new(bm);
    EXPECT_EQ(bdrv_dirty_iter_next(it), 65536);
    EXPECT_EQ(bdrv_dirty_iter_next(it), 196608);
    EXPECT_EQ(bdrv_dirty_iter_next(it), -1);
    bdrv_dirty_iter_free(it);

    // After the release the meta count must read 0 without a meta bitmap behind it.
    bdrv_release_meta_dirty_bitmap(bm);
    EXPECT_EQ(bm->meta, nullptr);
    EXPECT_EQ(bdrv_get_meta_dirty_count(bm), 0);
}

TEST_F(DirtyBitmapTest, SerialisationRoundTrip)
{
    BdrvDirtyBitmap *src = Create(4096, "src");
    BdrvDirtyBitmap *dst = Create(4096, "dst");
    // Disabled during the writes so that only the source records them; the destination must get
    // its bits from the buffer alone.
    bdrv_disable_dirty_bitmap(dst);
    Write(0, 1);
    Write(123456, 70000);
    Write(MiB - 1, 1);
    bdrv_enable_dirty_bitmap(dst);

    uint64_t align = bdrv_dirty_bitmap_serialization_align(src);
    // Parts have to start at multiples of 64 granules, here 4096 * 64 = 262144 bytes.
    EXPECT_EQ(align, 4096u * 64);
    uint64_t len = bdrv_dirty_bitmap_serialization_size(src, 0, MiB);
    EXPECT_EQ(len, 32u); /* 256 bits */
    std::vector<uint8_t> buf(len);
    bdrv_dirty_bitmap_serialize_part(src, buf.data(), 0, MiB);
    /* Bits are least significant first: byte 0 bit 0 is the first granule. */
    EXPECT_EQ(buf[0] & 1, 1);
    // The node has 256 granules, so the last one is bit 7 of byte 31.
    EXPECT_EQ(buf[31] & 0x80, 0x80);

    // The range is filled with ones first so that the zero fill after it has something to
    // overwrite.
    bdrv_dirty_bitmap_deserialize_ones(dst, 0, MiB, false);
    bdrv_dirty_bitmap_deserialize_zeroes(dst, 0, MiB, true);
    EXPECT_EQ(bdrv_get_dirty_count(dst), 0);
    bdrv_dirty_bitmap_deserialize_part(dst, buf.data(), 0, MiB, false);
    // The part was loaded with false as its last argument, so this call completes the loading
    // before counts and iterators are used.
    bdrv_dirty_bitmap_deserialize_finish(dst);
    EXPECT_EQ(Dirty(dst), Dirty(src));
    EXPECT_EQ(bdrv_get_dirty_count(dst), bdrv_get_dirty_count(src));

    Error *err = nullptr;
    char *h1 = bdrv_dirty_bitmap_sha256(src, &err);
    char *h2 = bdrv_dirty_bitmap_sha256(dst, &err);
    ASSERT_TRUE(h1 && h2);
    EXPECT_EQ(strlen(h1), 64u);
    EXPECT_STREQ(h1, h2);
    g_free(h1);
    g_free(h2);
}

/*
 * A writer thread marks ranges through bdrv_set_dirty while the host thread
 * creates, queries, clears, freezes, reclaims and releases bitmaps: every
 * call takes the node's mutex where it must and no call takes it twice.
 */
TEST_F(DirtyBitmapTest, WriterRacesWithBitmapManagement)
{
    BdrvDirtyBitmap *keep = Create(4096, "keep");
    std::thread writer([&] {
        for (int i = 0; i < 50000; i++) {
            // 7919 is odd and so shares no factor with 256, which means that any 256 consecutive
            // values of i reach each granule once. The product stays below 396 million and fits an
            // int.
            Write((int64_t)(i * 7919 % 256) * 4096, 4096);
        }
    });

    for (int round = 0; round < 300; round++) {
        BdrvDirtyBitmap *tmp = Create(65536, nullptr);
        // While the bitmap is frozen the writer's marks land in the successor, and the reclaim
        // below has to bring them back.
        ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bs, keep, nullptr), 0);
        BlockDirtyInfoList *list = bdrv_query_dirty_bitmaps(bs);
        yapi_free_BlockDirtyInfoList(list);
        ASSERT_EQ(bdrv_reclaim_dirty_bitmap(bs, keep, nullptr), keep);
        HBitmap *backup = nullptr;
        bdrv_clear_dirty_bitmap(keep, &backup);
        // The writer may mark granules between the clear and this undo, so the undo has to merge
        // the backup and not just put it in place.
        bdrv_undo_clear_dirty_bitmap(keep, backup);
        bdrv_dirty_bitmap_set_readonly(tmp, false);
        bdrv_release_dirty_bitmap(bs, tmp);
    }
    // The writer must have ended before the count is read and before the fixture frees the node.
    writer.join();

    /* Every granule was written; freezing, reclaiming and undone clears
     * lost none of them. */
    EXPECT_EQ(bdrv_get_dirty_count(keep), MiB);
    EXPECT_EQ(List(), (std::vector<BdrvDirtyBitmap *>{keep}));
}

using DirtyBitmapDeathTest = DirtyBitmapTest;

// The suite name ends in DeathTest, which makes GoogleTest run it ahead of the other suites.
TEST_F(DirtyBitmapDeathTest, MisuseStopsTheProcess)
{
    // In this style the child starts the test program afresh and runs only this test up to the
    // death statement. What the statement does stays in the child, so the bitmap in this process
    // is unchanged after each one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Create(1000, "odd"), "is_power_of_2");
    EXPECT_DEATH(Create(256, "small"), "granularity >= BDRV_SECTOR_SIZE");

    BdrvDirtyBitmap *bm = Create(65536, "x");
    bdrv_disable_dirty_bitmap(bm);
    EXPECT_DEATH(bdrv_set_dirty_bitmap(bm, 0, 1), "bdrv_dirty_bitmap_enabled");
    bdrv_enable_dirty_bitmap(bm);

    BdrvDirtyBitmapIter *it = bdrv_dirty_iter_new(bm);
    // The iterator must stay alive across both checks, since the count it holds is what release
    // and truncate refuse.
    EXPECT_DEATH(bdrv_release_dirty_bitmap(bs, bm), "active_iterators");
    EXPECT_DEATH(bdrv_dirty_bitmap_truncate(bs, 4096), "active_iterators");
    bdrv_dirty_iter_free(it);

    bdrv_dirty_bitmap_set_readonly(bm, true);
    EXPECT_DEATH(bdrv_reset_dirty_bitmap(bm, 0, 1), "readonly");
    bdrv_dirty_bitmap_set_readonly(bm, false);

    // Never put on the node's list, so the release must not accept it. The empty pattern leaves
    // the wording of the failure open.
    BdrvDirtyBitmap stranger = {};
    EXPECT_DEATH(bdrv_release_dirty_bitmap(bs, &stranger), "");
}

} // namespace
