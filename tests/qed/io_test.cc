/*
 * QED requests: the on-disk result of allocating writes, zero writes,
 * block status, backing files with copy-on-write, serialised allocation,
 * the L2 cache, the need-check flag and its timer, and a cross-check of a
 * QED image against the same data in a qcow2 image (read through the
 * library and extracted by 7-Zip).
 */
#include "qed_fixture.h"

#include <functional>
#include <random>

#include "../../block/qed.h"
#include "block/aio.h"
#include "yvor/timer.h"

namespace qedtest {
namespace {

/* Runs fn in a coroutine of bs's context and polls until it returns. */
void run_co(BlockDriverState *bs, const std::function<void()> &fn)
{
    struct Ctx {
        const std::function<void()> *fn;
        bool done;
    } c = {&fn, false};
    Coroutine *co = yvor_coroutine_create(
        [](void *o) {
            Ctx *c = (Ctx *)o;
            (*c->fn)();
            c->done = true;
        },
        &c);
    bdrv_coroutine_enter(bs, co);
    BDRV_POLL_WHILE(bs, !c.done);
}

bool need_check_on_disk(const std::string &p)
{
    return (le64(slurp(p), H_FEATURES) & 2) != 0;
}

/*
 * A first write of one sector into an empty range of an image without
 * backing file: the data cluster (zero around the sector) comes first,
 * then the new L2 table, then the L1 entry; the header carries the
 * need-check flag until the close.
 */
TEST_F(QedTest, FirstWriteLayout)
{
    const std::string p = path("w.qed");
    ASSERT_EQ(create(p, "size=4M,cluster_size=4096,table_size=1"), "");
    BlockBackend *blk = open(p);
    ASSERT_NE(blk, nullptr);
    const Bytes d = pattern(512, 1);
    write(blk, 3 * 4096 + 1024, d);

    Bytes b = slurp(p);
    ASSERT_EQ(b.size(), 4u * 4096);
    EXPECT_TRUE(le64(b, H_FEATURES) & 2) << "need-check flag not set";
    EXPECT_EQ(le64(b, 4096), 3u * 4096) << "L1 entry 0 is not the new table";
    for (unsigned i = 1; i < 512; i++) {
        ASSERT_EQ(le64(b, 4096 + 8 * i), 0u);
    }
    const uint64_t table = 3 * 4096;
    EXPECT_EQ(le64(b, table + 3 * 8), 2u * 4096) << "data cluster not before the table";
    for (unsigned i = 0; i < 512; i++) {
        if (i != 3) {
            ASSERT_EQ(le64(b, table + 8 * i), 0u) << i;
        }
    }
    Bytes want(4096, 0);
    std::copy(d.begin(), d.end(), want.begin() + 1024);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), b.begin() + 2 * 4096));

    /* A second write into the same table touches no new table. */
    write(blk, 7 * 4096, d);
    b = slurp(p);
    EXPECT_EQ(b.size(), 5u * 4096);
    EXPECT_EQ(le64(b, table + 7 * 8), 4u * 4096);

    BlockDriverInfo bdi;
    ASSERT_EQ(bdrv_get_info(blk_bs(blk), &bdi), 0);
    EXPECT_TRUE(bdi.is_dirty);
    blk_unref(blk);
    EXPECT_FALSE(need_check_on_disk(p)) << "close left the flag set";

    blk = open(p, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(read(blk, 3 * 4096, 4096), want);
    blk_unref(blk);
}

TEST_F(QedTest, ZeroWrites)
{
    const std::string p = path("z.qed");
    ASSERT_EQ(create(p, "size=4M,cluster_size=4096,table_size=1"), "");
    BlockBackend *blk = open(p);
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);
    const uint64_t table = 2 * 4096; /* the first table goes right after the L1 table */

    /* Over unallocated clusters: entries of 1 and no data cluster. */
    ASSERT_EQ(blk_pwrite_zeroes(blk, 4096, 8192, (BdrvRequestFlags)0), 0);
    Bytes b = slurp(p);
    EXPECT_EQ(b.size(), 3u * 4096);
    EXPECT_EQ(le64(b, table + 8), 1u);
    EXPECT_EQ(le64(b, table + 16), 1u);
    EXPECT_EQ(le64(b, table + 24), 0u);

    /* Over zero clusters: nothing is written. */
    ASSERT_EQ(blk_pwrite_zeroes(blk, 4096, 8192, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(slurp(p), b);

    /* Over data: zeros written in place, the mapping stays. */
    write(blk, 8 * 4096, pattern(8192, 2));
    b = slurp(p);
    const uint64_t data = le64(b, table + 8 * 8);
    ASSERT_GT(data, 1u);
    ASSERT_EQ(blk_pwrite_zeroes(blk, 8 * 4096, 8192, (BdrvRequestFlags)0), 0);
    b = slurp(p);
    EXPECT_EQ(le64(b, table + 8 * 8), data);
    EXPECT_TRUE(std::all_of(b.begin() + (long)data, b.begin() + (long)data + 8192,
                            [](uint8_t x) { return x == 0; }));

    /* A zero cluster over backing data reads as zeros. */
    EXPECT_EQ(read(blk, 0, 12 * 4096), Bytes(12 * 4096, 0));

    /* Unaligned ranges are left to the block layer. */
    int ret = 1;
    run_co(bs, [&] { ret = bs->drv->bdrv_co_pwrite_zeroes(bs, 512, 4096, (BdrvRequestFlags)0); });
    EXPECT_EQ(ret, -ENOTSUP);
    write(blk, 20 * 4096, pattern(4096, 3));
    ASSERT_EQ(blk_pwrite_zeroes(blk, 20 * 4096 + 512, 1024, (BdrvRequestFlags)0), 0);
    Bytes want = pattern(4096, 3);
    std::fill(want.begin() + 512, want.begin() + 1536, 0);
    EXPECT_EQ(read(blk, 20 * 4096, 4096), want);
    blk_unref(blk);

    /* 4 KiB on 64 KiB clusters. */
    ASSERT_EQ(create(path("z64.qed"), "size=4M"), "");
    blk = open(path("z64.qed"));
    ASSERT_NE(blk, nullptr);
    bs = blk_bs(blk);
    run_co(bs, [&] { ret = bs->drv->bdrv_co_pwrite_zeroes(bs, 0, 4096, (BdrvRequestFlags)0); });
    EXPECT_EQ(ret, -ENOTSUP);
    blk_unref(blk);
}

TEST_F(QedTest, BlockStatus)
{
    const std::string p = path("s.qed");
    ASSERT_EQ(create(p, "size=4M,cluster_size=4096,table_size=1"), "");
    BlockBackend *blk = open(p);
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);
    write(blk, 0, pattern(8192, 1));     /* clusters 0-1, contiguous */
    write(blk, 5 * 4096, pattern(4096, 2)); /* cluster 5 next in the file */
    write(blk, 2 * 4096, pattern(4096, 3)); /* cluster 2 after it */
    ASSERT_EQ(blk_pwrite_zeroes(blk, 8 * 4096, 8192, (BdrvRequestFlags)0), 0);
    const Bytes b = slurp(p);
    const uint64_t table = le64(b, 4096);

    /* The driver's own answer (the block layer adds what it knows). */
    struct Case {
        int64_t off, bytes;
        int status;
        int64_t pnum;
    } cases[] = {
        {0, 4 * 4096, BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID, 8192},
        {1024, 4 * 4096, BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID, 8192 - 1024},
        {3 * 4096, 2 * 4096, 0, 2 * 4096},
        {8 * 4096, 4 * 4096, BDRV_BLOCK_READS_ZERO, 2 * 4096},
        {600 * 4096, 4096, 0, 4096}, /* no L2 table there */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.off);
        int64_t pnum = 0, map = -1;
        BlockDriverState *file = nullptr;
        int ret = -1;
        run_co(bs, [&] {
            ret = bs->drv->bdrv_co_block_status(bs, true, c.off, c.bytes, &pnum, &map, &file);
        });
        EXPECT_EQ(ret, c.status);
        EXPECT_EQ(pnum, c.pnum);
        if (c.status & BDRV_BLOCK_OFFSET_VALID) {
            EXPECT_EQ((uint64_t)map, le64(b, table) + (uint64_t)c.off % 4096);
            EXPECT_EQ(file, bs->file->bs);
        }
    }
    blk_unref(blk);
}

/* Unallocated clusters read from the backing file (zeros past its end);
 * a partial write copies the rest of its cluster from the backing file. */
TEST_F(QedTest, BackingFileAndCopyOnWrite)
{
    const std::string base = path("base.raw");
    const Bytes bdata = pattern(10 * 4096 + 1536, 7);
    spit(base, bdata);
    const std::string p = path("top.qed");
    ASSERT_EQ(create(p, "size=1M,cluster_size=4096,table_size=1,backing_file=" + base +
                            ",backing_fmt=raw"),
              "");
    BlockBackend *blk = open(p);
    ASSERT_NE(blk, nullptr);
    Bytes model(1 << 20, 0);
    std::copy(bdata.begin(), bdata.end(), model.begin());

    const Bytes d = pattern(1000, 8);
    write(blk, 2 * 4096 + 100, Bytes(d.begin(), d.begin() + 512 * 1));
    std::copy(d.begin(), d.begin() + 512, model.begin() + 2 * 4096 + 100);
    /* Across the backing file's end. */
    write(blk, 10 * 4096 + 1024, Bytes(d.begin(), d.begin() + 1000));
    std::copy(d.begin(), d.begin() + 1000, model.begin() + 10 * 4096 + 1024);

    EXPECT_FALSE(need_check_on_disk(p)) << "an image with a backing file needs no check flag";
    EXPECT_EQ(read(blk, 0, 1 << 20), model);
    blk_unref(blk);
    EXPECT_EQ(slurp(base), bdata);

    /* Without the backing file the copied bytes are still there. */
    YDict *o = ydict_new();
    ydict_put_null(o, "backing");
    blk = open(p, 0, nullptr, o);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(read(blk, 2 * 4096, 4096),
              Bytes(model.begin() + 2 * 4096, model.begin() + 3 * 4096));
    EXPECT_EQ(read(blk, 0, 4096), Bytes(4096, 0));
    blk_unref(blk);
}

/* A write into part of a zero cluster over a backing file: the cluster's
 * other bytes stay zeros (its copy-on-write fills with zeros, since the
 * zero cluster hides the backing file). */
TEST_F(QedTest, PartialWriteIntoAZeroClusterKeepsItsZeros)
{
    const std::string base = path("zbase.raw");
    spit(base, pattern(1 << 20, 9));
    const std::string p = path("ztop.qed");
    ASSERT_EQ(create(p, "size=1M,cluster_size=4096,backing_file=" + base + ",backing_fmt=raw"),
              "");
    BlockBackend *blk = open(p);
    ASSERT_NE(blk, nullptr);
    Bytes want(3 * 4096, 0);
    ASSERT_EQ(blk_pwrite_zeroes(blk, 4096, 3 * 4096, (BdrvRequestFlags)0), 0);
    const Bytes d = pattern(1000, 3);
    write(blk, 4096 + 1500, d); /* inside the first zero cluster */
    std::copy(d.begin(), d.end(), want.begin() + 1500);
    write(blk, 2 * 4096, Bytes(d.begin(), d.begin() + 512)); /* at the start of the next */
    std::copy(d.begin(), d.begin() + 512, want.begin() + 4096);
    EXPECT_EQ(read(blk, 4096, want.size()), want);
    blk_unref(blk);
    blk = open(p);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(read(blk, 4096, want.size()), want);
    blk_unref(blk);
}

struct AioDone {
    int ret = 1;
};

void aio_done(void *opaque, int ret)
{
    ((AioDone *)opaque)->ret = ret;
}

/* Two writes that both need clusters of one missing L2 table: the second
 * waits for the first and looks its range up again, so one table serves
 * both and neither write is lost. */
TEST_F(QedTest, AllocatingWritesSerialise)
{
    const std::string p = path("c.qed");
    ASSERT_EQ(create(p, "size=4M,cluster_size=4096,table_size=1"), "");
    BlockBackend *blk = open(p);
    ASSERT_NE(blk, nullptr);
    const Bytes a = pattern(8192, 1), b2 = pattern(4096, 2), c = pattern(4096, 3);
    struct iovec iov[3] = {{(void *)a.data(), a.size()}, {(void *)b2.data(), b2.size()},
                           {(void *)c.data(), c.size()}};
    YVORIOVector yiov[3];
    AioDone done[3];
    const int64_t offs[3] = {0, 10 * 4096, 20 * 4096};
    for (int i = 0; i < 3; i++) {
        yvor_iovec_init_external(&yiov[i], &iov[i], 1);
        blk_aio_pwritev(blk, offs[i], &yiov[i], (BdrvRequestFlags)0, aio_done, &done[i]);
    }
    AioContext *ctx = blk_get_aio_context(blk);
    while (done[0].ret == 1 || done[1].ret == 1 || done[2].ret == 1) {
        aio_poll(ctx, true);
    }
    for (auto &x : done) {
        EXPECT_EQ(x.ret, 0);
    }
    const Bytes img = slurp(p);
    /* Header, L1, one L2 table, four data clusters. */
    EXPECT_EQ(img.size(), 7u * 4096);
    EXPECT_EQ(read(blk, 0, 8192), a);
    EXPECT_EQ(read(blk, 10 * 4096, 4096), b2);
    EXPECT_EQ(read(blk, 20 * 4096, 4096), c);
    BdrvCheckResult res = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_EQ(res.corruptions, 0);
    EXPECT_EQ(res.leaks, 0);
    blk_unref(blk);
}

/* The L2 cache keeps 50 unused tables, evicts the oldest unused first,
 * keeps tables in use, and keeps the listed copy of a table committed
 * twice. */
TEST_F(QedTest, L2CacheEviction)
{
    ASSERT_EQ(create(path("l2.qed"), "size=1M,cluster_size=4096,table_size=1"), "");
    BlockBackend *blk = open(path("l2.qed"));
    ASSERT_NE(blk, nullptr);
    BDRVQEDState *s = (BDRVQEDState *)blk_bs(blk)->opaque;
    L2TableCache cache;
    qed_init_l2_cache(&cache);

    auto add = [&](uint64_t off) {
        CachedL2Table *e = qed_alloc_l2_cache_entry(&cache, s);
        e->offset = off;
        qed_commit_l2_cache_entry(&cache, e);
    };
    /* Table 0 stays in use throughout. */
    add(4096);
    CachedL2Table *in_use = qed_find_l2_cache_entry(&cache, 4096);
    for (uint64_t i = 1; i < 50; i++) {
        add(4096 * (i + 1));
    }
    EXPECT_EQ(cache.n_entries, 50u);
    add(4096 * 51);
    EXPECT_EQ(cache.n_entries, 50u);
    CachedL2Table *e = qed_find_l2_cache_entry(&cache, 4096);
    EXPECT_EQ(e, in_use) << "a table in use was evicted";
    qed_unref_l2_cache_entry(e);
    EXPECT_EQ(qed_find_l2_cache_entry(&cache, 2 * 4096), nullptr) << "oldest unused stayed";
    e = qed_find_l2_cache_entry(&cache, 3 * 4096);
    EXPECT_NE(e, nullptr);
    qed_unref_l2_cache_entry(e);

    /* A second commit of a listed offset drops the new entry. */
    CachedL2Table *dup = qed_alloc_l2_cache_entry(&cache, s);
    dup->offset = 3 * 4096;
    qed_commit_l2_cache_entry(&cache, dup);
    e = qed_find_l2_cache_entry(&cache, 3 * 4096);
    EXPECT_NE(e, dup);
    EXPECT_EQ(e->ref, 2);
    qed_unref_l2_cache_entry(e);
    qed_unref_l2_cache_entry(in_use);
    qed_free_l2_cache(&cache);
    blk_unref(blk);
}

/* The need-check flag goes when the image is drained, and by the timer
 * a while after the last allocating write. */
TEST_F(QedTest, NeedCheckClearedByDrainAndTimer)
{
    const std::string p = path("n.qed");
    ASSERT_EQ(create(p, "size=4M,cluster_size=4096,table_size=1"), "");
    BlockBackend *blk = open(p);
    ASSERT_NE(blk, nullptr);
    write(blk, 0, pattern(4096, 1));
    ASSERT_TRUE(need_check_on_disk(p));
    bdrv_drain(blk_bs(blk));
    EXPECT_FALSE(need_check_on_disk(p));

    /* The timer runs on the virtual clock, which is off unless enabled. */
    struct VirtualClockOn {
        VirtualClockOn() { yvor_clock_enable(YVOR_CLOCK_VIRTUAL, true); }
        ~VirtualClockOn() { yvor_clock_enable(YVOR_CLOCK_VIRTUAL, false); }
    } clock_on;
    write(blk, 8192, pattern(4096, 2));
    ASSERT_TRUE(need_check_on_disk(p));
    AioContext *ctx = blk_get_aio_context(blk);
    const int64_t deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (need_check_on_disk(p) && g_get_monotonic_time() < deadline) {
        aio_poll(ctx, true);
    }
    EXPECT_FALSE(need_check_on_disk(p));
    EXPECT_EQ(read(blk, 8192, 4096), pattern(4096, 2));
    blk_unref(blk);
}

/*
 * The same writes into a QED image and a qcow2 image give the same disk:
 * both read back through the library, and 7-Zip extracts the qcow2 one
 * byte for byte.
 */
TEST_F(QedTest, AgreesWithQcow2)
{
    if (system("command -v 7zz >/dev/null 2>&1") != 0) {
        const char *ci = getenv("CI");
        if (ci && strcmp(ci, "true") == 0) {
            FAIL() << "7zz (Debian package 7zip) is required under CI";
        }
        GTEST_SKIP() << "7zz not installed";
    }
    const uint64_t size = 16 << 20;
    const std::string pq = path("x.qed"), p2 = path("x.qcow2");
    ASSERT_EQ(create(pq, "size=16M,cluster_size=4096,table_size=1"), "");
    ASSERT_EQ(testimg::create_image(bdrv_find_format("qcow2"), p2, "size=16M"), "");
    BlockBackend *q = open(pq);
    BlockBackend *c = testimg::open_backend(p2, "qcow2", BDRV_O_READ_WRITE);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(c, nullptr);
    Bytes model(size, 0);
    std::mt19937 g(11);
    for (int i = 0; i < 80; i++) {
        const uint64_t off = (g() % (size / 512 - 256)) * 512;
        if (i % 5 == 4) {
            const int len = (int)(1 + g() % 8) * 4096;
            const uint64_t aoff = off / 4096 * 4096;
            ASSERT_EQ(blk_pwrite_zeroes(q, (int64_t)aoff, len, (BdrvRequestFlags)0), 0);
            ASSERT_EQ(blk_pwrite_zeroes(c, (int64_t)aoff, len, (BdrvRequestFlags)0), 0);
            std::fill(model.begin() + (long)aoff, model.begin() + (long)aoff + len, 0);
            continue;
        }
        const Bytes d = pattern((1 + g() % 64) * 512, (unsigned)i);
        write(q, off, d);
        write(c, off, d);
        std::copy(d.begin(), d.end(), model.begin() + (long)off);
    }
    blk_unref(q);
    blk_unref(c);

    q = open(pq, 0);
    c = testimg::open_backend(p2, "qcow2", 0);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(read(q, 0, size) == model);
    EXPECT_TRUE(read(c, 0, size) == model);
    blk_unref(q);
    blk_unref(c);

    const std::string raw = path("x.raw");
    ASSERT_EQ(system(("7zz x -so '" + p2 + "' > '" + raw + "' 2>/dev/null").c_str()), 0);
    EXPECT_TRUE(slurp(raw) == model);
}

} // namespace

/* The size the tables can map, also for geometries that map more than 64
 * bits count (those are capped, not wrapped to nothing). */
TEST(QedGeometry, MaxImageSize)
{
    struct Case {
        uint32_t cluster, table;
        uint64_t max;
    } cases[] = {
        {4096, 1, 1ull << 30},
        {65536, 4, 1ull << 46},
        {QED_MAX_CLUSTER_SIZE, 1, (uint64_t)INT64_MAX},
        {QED_MAX_CLUSTER_SIZE, QED_MAX_TABLE_SIZE, (uint64_t)INT64_MAX},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qed_max_image_size(c.cluster, c.table), c.max) << c.cluster << " " << c.table;
    }
    EXPECT_TRUE(qed_is_image_size_valid(1ull << 62, QED_MAX_CLUSTER_SIZE, 1));
}

} // namespace qedtest
