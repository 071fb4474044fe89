/*
 * The engines of the file protocol through the block layer (a raw node
 * over a "file" node): the native overlapped engine ("aio" "native") over
 * both engines of the platform layer, the ring and the helper threads that
 * the completion ports fall back to where io_uring is refused (forced
 * here), and the worker-pool engine ("aio" "threads"). Both serve reads
 * that the host's cache holds on the calling thread and the rest the
 * engine's own way. All give the same results, a backend's completions come
 * on the context's thread and never inside the submitting call, and drains
 * and cancellations wait for what is in flight.
 */
#include <gtest/gtest.h>

#include "common/block_image.h"
#include "descriptors.h"
#include "page_cache.h"
#include "yvor/osdep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../win32/file_internal.h"
#include "block/block-backend.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"

namespace {

/* Native on the ring, native on helper threads, the worker pool. */
enum class Engine { Ring, Threads, Pool };

struct Completion {
    int ret = -12345;
    int calls = 0;
    bool submitted = false;     /* set once the submitting call returned */
    bool early = false;         /* the callback ran inside the submitting call */
    std::thread::id thread;
};

void complete(void *opaque, int ret)
{
    auto *c = (Completion *)opaque;
    c->ret = ret;
    c->calls++;
    c->early |= !c->submitted;
    c->thread = std::this_thread::get_id();
}

class NativeEngine : public ::testing::TestWithParam<Engine> {
protected:
    AioContext *ctx = nullptr;
    char *dir = nullptr;
    std::vector<BlockBackend *> blks;
    const char *aio = nullptr; /* the node's "aio" option */

    void SetUp() override
    {
        if (GetParam() == Engine::Ring && !win32_iocp_ring_available()) {
            GTEST_SKIP() << "the kernel refuses io_uring here";
        }
        testimg::init_block_layer();
        ctx = yvor_get_aio_context();
        /* The engine's port is made when the node opens. */
        win32_iocp_force_threads(GetParam() == Engine::Threads);
        aio = GetParam() == Engine::Pool ? "threads" : "native";
        dir = g_dir_make_tmp("native-engine-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
    }

    void TearDown() override
    {
        for (BlockBackend *blk : blks) {
            blk_unref(blk);
        }
        win32_iocp_force_threads(false);
        if (dir) {
            g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir);
            EXPECT_EQ(system(cmd), 0);
            g_free(dir);
        }
    }

    std::string path(const char *name) { return std::string(dir) + "/" + name; }

    void make_file(const std::string &p, size_t len)
    {
        std::string data(len, 0);
        for (size_t i = 0; i < len; i++) {
            data[i] = (char)('A' + i % 23);
        }
        ASSERT_TRUE(g_file_set_contents(p.c_str(), data.data(), (gssize)len, nullptr));
    }

    /* A backend over a raw node over a "file" node of the engine (or a bare
     * "file" node with bare set). */
    BlockBackend *open(const std::string &p, int flags, bool bare = false)
    {
        YDict *options = ydict_new();
        if (bare) {
            ydict_put_str(options, "driver", "file");
            ydict_put_str(options, "aio", aio);
        } else {
            ydict_put_str(options, "driver", "raw");
            ydict_put_str(options, "file.driver", "file");
            ydict_put_str(options, "file.aio", aio);
        }
        Error *err = nullptr;
        BlockBackend *blk = blk_new_open(p.c_str(), nullptr, options, flags, &err);
        EXPECT_EQ(err, nullptr) << (err ? error_get_pretty(err) : "");
        error_free(err);
        if (blk) {
            blks.push_back(blk);
        }
        return blk;
    }

    bool poll_until(const std::function<bool()> &pred)
    {
        for (int i = 0; i < 1000000 && !pred(); i++) {
            aio_poll(ctx, true);
        }
        return pred();
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, NativeEngine,
                         ::testing::Values(Engine::Ring, Engine::Threads, Engine::Pool),
                         [](const auto &info) {
                             return info.param == Engine::Ring      ? "Ring"
                                    : info.param == Engine::Threads ? "Threads"
                                                                    : "Pool";
                         });

TEST_P(NativeEngine, ReadsAndWritesThroughTheBlockLayer)
{
    std::string p = path("img");
    make_file(p, 1 << 20);
    BlockBackend *blk = open(p, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);

    std::vector<uint8_t> out(64 * 1024), in(out.size());
    for (size_t i = 0; i < out.size(); i++) {
        out[i] = (uint8_t)(i * 13 + 5);
    }
    /* Unaligned requests go through the block layer's read-modify-write. */
    for (int64_t off : {0L, 4096L * 7, 1000L, (1L << 20) - 65536}) {
        SCOPED_TRACE(off);
        ASSERT_EQ(blk_pwrite(blk, off, out.data(), (int)out.size(), (BdrvRequestFlags)0), (int)out.size());
        std::fill(in.begin(), in.end(), 0);
        ASSERT_EQ(blk_pread(blk, off, in.data(), (int)in.size()), (int)in.size());
        EXPECT_EQ(in, out);
    }
    /* Bytes nobody wrote are the file's. */
    uint8_t b[512];
    ASSERT_EQ(blk_pread(blk, 512 * 300, b, sizeof(b)), (int)sizeof(b));
    for (int i = 0; i < 512; i++) {
        ASSERT_EQ(b[i], 'A' + (512 * 300 + i) % 23) << i;
    }

    /* A vector of three elements, read in one request. */
    std::vector<uint8_t> v(12288, 0xee);
    YVORIOVector yiov;
    yvor_iovec_init(&yiov, 3);
    yvor_iovec_add(&yiov, v.data(), 512);
    yvor_iovec_add(&yiov, v.data() + 512, 8192);
    yvor_iovec_add(&yiov, v.data() + 8704, 12288 - 8704);
    Completion c;
    ASSERT_NE(blk_aio_preadv(blk, (1 << 20) - 65536, &yiov, (BdrvRequestFlags)0, complete, &c),
              nullptr);
    c.submitted = true;
    ASSERT_TRUE(poll_until([&] { return c.calls > 0; }));
    EXPECT_EQ(c.ret, 0);
    EXPECT_FALSE(c.early);
    EXPECT_TRUE(std::equal(v.begin(), v.begin() + 12288, out.begin()));
    yvor_iovec_destroy(&yiov);
}

/* Failures come back as the same numbers on both engines. */
TEST_P(NativeEngine, FailuresAndTheEndOfTheFile)
{
    /* A file of 1000 bytes: the node reads its last sector's tail as zeroes. */
    std::string p = path("short");
    make_file(p, 1000);
    BlockBackend *blk = open(p, 0, true);
    ASSERT_NE(blk, nullptr);
    uint8_t buf[1024];
    memset(buf, 0xee, sizeof(buf));
    ASSERT_EQ(blk_pread(blk, 0, buf, 1024), 1024);
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(buf[i], 'A' + i % 23) << i;
    }
    for (int i = 1000; i < 1024; i++) {
        ASSERT_EQ(buf[i], 0) << i;
    }
    /* A read-only node refuses writes before they reach the file. */
    EXPECT_EQ(blk_pwrite(blk, 0, buf, 512, (BdrvRequestFlags)0), -EPERM);
    BlockDriverState *bs = blk_bs(blk);
    YVORIOVector yiov;
    yvor_iovec_init(&yiov, 1);
    yvor_iovec_add(&yiov, buf, 512);
    Completion c;
    /* At the driver: the write fails (the handle is read-only), natively
     * at once, on the pool once a worker has tried it. */
    BlockAIOCB *acb = bs->drv->bdrv_aio_writev(bs, 0, &yiov, 1, complete, &c);
    if (GetParam() == Engine::Pool) {
        ASSERT_NE(acb, nullptr);
        c.submitted = true;
        ASSERT_TRUE(poll_until([&] { return c.calls > 0; }));
        EXPECT_EQ(c.ret, -EIO);
        EXPECT_FALSE(c.early);
    } else {
        EXPECT_EQ(acb, nullptr);
        EXPECT_EQ(c.calls, 0);
    }
    yvor_iovec_destroy(&yiov);

    /* A read that fails comes back as -EIO through the request engine too
     * (the host does not read this file without waiting: the read takes
     * the engine's usual road). Address 0 of the process is never mapped. */
    BlockBackend *mem = open("/proc/self/mem", 0, true);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(blk_pread(mem, 0, buf, 1024), -EIO);

    /* A full disk, on a node that believes it has room: a device node of
     * our own, which no other test holds open (sharing is checked across
     * processes). */
    std::string dev = path("full");
    if (mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 7)) < 0) {
        GTEST_SKIP() << "cannot make a device node: " << strerror(errno);
    }
    BlockBackend *full = open(dev, BDRV_O_READ_WRITE, true);
    ASSERT_NE(full, nullptr);
    bs = blk_bs(full);
    for (int pieces : {1, 2}) {
        yvor_iovec_init(&yiov, pieces);
        yvor_iovec_add(&yiov, buf, 512);
        if (pieces == 2) {
            yvor_iovec_add(&yiov, buf + 512, 512);
        }
        Completion w;
        ASSERT_NE(bs->drv->bdrv_aio_writev(bs, 0, &yiov, pieces, complete, &w), nullptr);
        w.submitted = true;
        ASSERT_TRUE(poll_until([&] { return w.calls > 0; }));
        EXPECT_EQ(w.ret, -ENOSPC) << pieces;
        EXPECT_FALSE(w.early);
        yvor_iovec_destroy(&yiov);
    }
}

/*
 * Many requests in flight at once: every callback runs once, on the
 * context's thread and never inside its submission; a drain returns only
 * when all have run, and a cancel waits for its request.
 */
TEST_P(NativeEngine, CompletionsDrainsAndCancels)
{
    std::string p = path("many");
    make_file(p, 4 << 20);
    BlockBackend *blk = open(p, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    constexpr int N = 200;
    std::vector<std::vector<uint8_t>> bufs(N, std::vector<uint8_t>(8192));
    std::vector<YVORIOVector> yiovs(N);
    std::vector<Completion> done(N);
    for (int i = 0; i < N; i++) {
        std::fill(bufs[i].begin(), bufs[i].end(), (uint8_t)(i + 1));
        yvor_iovec_init(&yiovs[i], 1);
        yvor_iovec_add(&yiovs[i], bufs[i].data(), bufs[i].size());
        ASSERT_NE(blk_aio_pwritev(blk, (int64_t)(N - 1 - i) * 8192, &yiovs[i], (BdrvRequestFlags)0, complete,
                                  &done[i]),
                  nullptr);
        done[i].submitted = true;
    }
    blk_drain(blk);
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(done[i].calls, 1) << i;
        EXPECT_EQ(done[i].ret, 0) << i;
        EXPECT_FALSE(done[i].early) << i;
        EXPECT_EQ(done[i].thread, std::this_thread::get_id()) << i;
    }

    /* Read everything back, cancelling every fourth request at once. */
    std::vector<BlockAIOCB *> acbs(N);
    for (int i = 0; i < N; i++) {
        std::fill(bufs[i].begin(), bufs[i].end(), 0);
        done[i] = Completion();
        acbs[i] = blk_aio_preadv(blk, (int64_t)(N - 1 - i) * 8192, &yiovs[i], (BdrvRequestFlags)0, complete,
                                 &done[i]);
        ASSERT_NE(acbs[i], nullptr);
        done[i].submitted = true;
    }
    int cancelled = 0;
    for (int i = 0; i < N; i += 4) {
        if (done[i].calls) {
            continue; /* finished while an earlier cancel waited */
        }
        blk_aio_cancel(acbs[i]);
        cancelled++;
        /* The engine cannot stop a transfer: the cancel waits for it. */
        EXPECT_EQ(done[i].calls, 1) << i;
    }
    EXPECT_GT(cancelled, 0);
    ASSERT_TRUE(poll_until([&] {
        return std::all_of(done.begin(), done.end(), [](const Completion &c) { return c.calls; });
    }));
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(done[i].calls, 1) << i;
        EXPECT_FALSE(done[i].early) << i;
        if (done[i].ret == 0) {
            EXPECT_EQ(std::count(bufs[i].begin(), bufs[i].end(), (uint8_t)(i + 1)), 8192) << i;
        } else {
            EXPECT_TRUE(i % 4 == 0 && done[i].ret == -ECANCELED) << i << ": " << done[i].ret;
        }
        yvor_iovec_destroy(&yiovs[i]);
    }
}

/* The platform call behind the engine's reads that need not wait: whole
 * reads from the cache only, anything else refused with nothing done. */
TEST(ReadCached, WholeCachedStretchesOnly)
{
    g_autofree char *dir = g_dir_make_tmp("read-cached-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string p = std::string(dir) + "/f";
    std::string data(64 * 1024, 0);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (char)('a' + i % 19);
    }
    ASSERT_TRUE(g_file_set_contents(p.c_str(), data.data(), (gssize)data.size(), nullptr));
    HANDLE h = CreateFileA(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    std::vector<char> buf(8192);
    struct iovec two[2] = {{buf.data(), 1000}, {buf.data() + 1000, 7192}};
    size_t moved = 1;
    /* Cached: two elements, one call, every byte (read once more first,
     * should the host have let the pages go meanwhile). */
    bool whole = false;
    for (int i = 0; i < 10 && !whole; i++) {
        g_autofree char *again = nullptr;
        ASSERT_TRUE(g_file_get_contents(p.c_str(), &again, nullptr, nullptr));
        whole = win32_file_read_cached(h, two, 2, 4096, &moved);
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(moved, 8192u);
    EXPECT_EQ(std::string(buf.data(), 8192), data.substr(4096, 8192));

    /* Where the file system serves uncached reads at once too, there is no
     * uncached stretch to refuse. */
    const bool host_tells = pagecache::nowait_reads_see_the_cache(p);
    if (!host_tells) {
        std::printf("note: this file system serves every read at once; "
                    "the uncached cases are left out\n");
    }
    struct Case {
        const char *what;
        std::function<bool()> prepare; /* false: the case does not apply */
        uint64_t off;
    } cases[] = {
        {"the end of the file inside", [] { return true; }, data.size() - 4096},
        {"past the end", [] { return true; }, data.size() + 4096},
        {"nothing cached", [&] { return host_tells && pagecache::drop(p); }, 0},
        {"only the first page cached",
         [&] { return host_tells && pagecache::cache_only_head(p, 1); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        /* A device fast enough to finish the read the call starts may
         * serve it whole now and then; then the bytes must be right, and
         * the case is tried again. */
        bool refused = false;
        for (int attempt = 0; attempt < 5 && !refused; attempt++) {
            if (!c.prepare()) {
                ASSERT_FALSE(host_tells) << "could not set up the cache";
                refused = true;
                break;
            }
            moved = 1;
            std::fill(buf.begin(), buf.end(), 0);
            refused = !win32_file_read_cached(h, two, 2, c.off, &moved);
            if (refused) {
                EXPECT_EQ(moved, 0u);
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
            } else {
                ASSERT_EQ(moved, 8192u);
                ASSERT_LE(c.off + 8192, data.size()) << "served past the end";
                ASSERT_EQ(std::string(buf.data(), 8192), data.substr(c.off, 8192));
            }
        }
        EXPECT_TRUE(refused) << "served whole five times over";
    }
    /* A stretch past 2^63 - 1 is refused before the host sees it. */
    EXPECT_FALSE(win32_file_read_cached(h, two, 2, (uint64_t)INT64_MAX - 100, &moved));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    CloseHandle(h);
    EXPECT_FALSE(win32_file_read_cached(h, two, 2, 0, &moved)) << "a closed handle";
    g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir);
    EXPECT_EQ(system(cmd), 0);
}

/*
 * Reads that the cache serves whole and wholly or partly uncached ones
 * (the end of the file: FailuresAndTheEndOfTheFile): the same bytes and
 * results on every road, each completion on the context's thread after its
 * submission returned.
 */
TEST_P(NativeEngine, ReadsWhateverTheCacheHolds)
{
    std::string p = path("cache");
    make_file(p, 64 * 1024);
    BlockBackend *blk = open(p, 0);
    ASSERT_NE(blk, nullptr);
    struct Case {
        const char *what;
        std::function<bool()> prepare;
        int64_t off;
        size_t len;
    } cases[] = {
        {"cached", [] { return true; }, 8192, 16384},
        {"not cached", [&] { return pagecache::drop(p); }, 0, 16384},
        {"first page cached", [&] { return pagecache::cache_only_head(p, 1); }, 0, 16384},
        {"the file's last pages, not cached", [&] { return pagecache::drop(p); }, 48 * 1024,
         16384},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.prepare()) << "could not set up the cache";
        std::vector<uint8_t> buf(c.len, 0xee);
        YVORIOVector yiov;
        yvor_iovec_init(&yiov, 2);
        yvor_iovec_add(&yiov, buf.data(), 4096);
        yvor_iovec_add(&yiov, buf.data() + 4096, c.len - 4096);
        Completion done;
        ASSERT_NE(blk_aio_preadv(blk, c.off, &yiov, (BdrvRequestFlags)0, complete, &done),
                  nullptr);
        done.submitted = true;
        ASSERT_TRUE(poll_until([&] { return done.calls > 0; }));
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.ret, 0);
        EXPECT_FALSE(done.early);
        EXPECT_EQ(done.thread, std::this_thread::get_id());
        for (size_t i = 0; i < c.len; i++) {
            ASSERT_EQ(buf[i], 'A' + (c.off + i) % 23) << i;
        }
        yvor_iovec_destroy(&yiov);
    }
}

/* A reader that submits its next read from each completion, all served by
 * the cache, leaves the context free for its other work in between. */
struct Chain {
    BlockBackend *blk;
    AioContext *ctx;
    std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
    YVORIOVector yiov;
    int done = 0, failed = 0;
    int done_when_other_ran = -1;
};

void other_work(void *opaque)
{
    auto *c = (Chain *)opaque;
    c->done_when_other_ran = c->done;
}

void chain_next(void *opaque, int ret)
{
    auto *c = (Chain *)opaque;
    c->failed += ret != 0;
    if (++c->done == 1) {
        aio_bh_schedule_oneshot(c->ctx, other_work, c);
    }
    if (c->done < 1000 &&
        !blk_aio_preadv(c->blk, (c->done % 16) * 4096, &c->yiov, (BdrvRequestFlags)0, chain_next,
                        c)) {
        c->failed++;
    }
}

TEST_P(NativeEngine, ResubmittingReaderDoesNotStarveTheContext)
{
    std::string p = path("chain");
    make_file(p, 64 * 1024);
    BlockBackend *blk = open(p, 0);
    ASSERT_NE(blk, nullptr);
    Chain c{blk, ctx};
    yvor_iovec_init(&c.yiov, 1);
    yvor_iovec_add(&c.yiov, c.buf.data(), c.buf.size());
    ASSERT_NE(blk_aio_preadv(blk, 0, &c.yiov, (BdrvRequestFlags)0, chain_next, &c), nullptr);
    ASSERT_TRUE(poll_until([&] { return c.done == 1000; }));
    EXPECT_EQ(c.failed, 0);
    EXPECT_GE(c.done_when_other_ran, 1);
    EXPECT_LT(c.done_when_other_ran, 10);
    yvor_iovec_destroy(&c.yiov);
}

} // namespace

namespace {

struct CoRead {
    BlockBackend *blk;
    int64_t off;
    YVORIOVector *yiov;
    int ret = -12345;
    bool done = false;
};

void coroutine_fn co_read_entry(void *opaque)
{
    auto *r = (CoRead *)opaque;
    r->ret = blk_co_preadv(r->blk, r->off, (unsigned int)r->yiov->size, r->yiov,
                           (BdrvRequestFlags)0);
    r->done = true;
}

/*
 * A read the cache serves whole ends inside the request coroutine's first
 * entry, with nothing left for the context to do; a caller of the driver
 * that is not the request engine still gets its callback from the context,
 * after the submission returned.
 */
TEST_P(NativeEngine, CachedReadEndsInsideTheRequestCoroutine)
{
    std::string p = path("inline");
    make_file(p, 64 * 1024);
    if (!pagecache::nowait_reads_served(p)) {
        GTEST_SKIP() << "this file system refuses reads that must not wait";
    }
    BlockBackend *blk = open(p, 0);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> buf(8192);
    YVORIOVector yiov;
    yvor_iovec_init(&yiov, 2);
    yvor_iovec_add(&yiov, buf.data(), 1024);
    yvor_iovec_add(&yiov, buf.data() + 1024, buf.size() - 1024);
    auto check = [&](int64_t off) {
        for (size_t i = 0; i < buf.size(); i++) {
            ASSERT_EQ(buf[i], 'A' + (off + i) % 23) << i;
        }
    };

    CoRead r{blk, 12288, &yiov};
    bool first_entry = false;
    for (int i = 0; i < 10 && !first_entry; i++) {
        /* Read it once more first, should the host have let the pages go. */
        g_autofree char *again = nullptr;
        ASSERT_TRUE(g_file_get_contents(p.c_str(), &again, nullptr, nullptr));
        r.done = false;
        yvor_aio_coroutine_enter(ctx, yvor_coroutine_create(co_read_entry, &r));
        first_entry = r.done;
        ASSERT_TRUE(poll_until([&] { return r.done; }));
    }
    EXPECT_TRUE(first_entry);
    EXPECT_EQ(r.ret, 0);
    check(r.off);
    EXPECT_FALSE(aio_poll(ctx, false)) << "work left for the context";

    BlockDriverState *file = blk_bs(blk)->file->bs;
    std::fill(buf.begin(), buf.end(), 0);
    Completion c;
    BlockAIOCB *acb = file->drv->bdrv_aio_readv(file, 8, &yiov, 16, complete, &c);
    ASSERT_NE(acb, nullptr);
    EXPECT_NE(acb, &bdrv_co_io_em_done);
    c.submitted = true;
    ASSERT_TRUE(poll_until([&] { return c.calls > 0; }));
    EXPECT_FALSE(c.early);
    EXPECT_EQ(c.ret, 0);
    check(4096);
    yvor_iovec_destroy(&yiov);
}

/* The engine keeps the file it reads at once held between reads: a reopen
 * that replaces the node's handle reads through the new one, and neither
 * handle's descriptor outlives the node. */
TEST_P(NativeEngine, CachedReadsFollowTheNodesHandle)
{
    std::string p = path("held");
    make_file(p, 64 * 1024);
    auto round = [&](uint8_t fill) {
        BlockBackend *blk = open(p, 0, true);
        ASSERT_NE(blk, nullptr);
        BlockDriverState *bs = blk_bs(blk);
        std::vector<uint8_t> buf(4096);
        ASSERT_EQ(blk_pread(blk, 0, buf.data(), 4096), 4096);
        EXPECT_EQ(buf[1], 'A' + 1);
        EXPECT_GE(descriptor_flags(p).size(), 1u) << "the node's own descriptor not found";

        /* Read-write: a new handle, the old one closed. */
        Error *err = nullptr;
        ASSERT_EQ(bdrv_reopen(bs, bs->open_flags | BDRV_O_READ_WRITE, &err), 0)
            << (err ? error_get_pretty(err) : "");
        ASSERT_EQ(blk_set_perm(blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                               &error_abort),
                  0);
        std::vector<uint8_t> pattern(4096, fill);
        ASSERT_EQ(blk_pwrite(blk, 8192, pattern.data(), 4096, (BdrvRequestFlags)0), 4096);
        ASSERT_EQ(blk_pread(blk, 8192, buf.data(), 4096), 4096);
        EXPECT_EQ(buf, pattern);
        blks.clear();
        blk_unref(blk);

        g_autofree char *data = nullptr;
        ASSERT_TRUE(g_file_get_contents(p.c_str(), &data, nullptr, nullptr));
        EXPECT_EQ((uint8_t)data[8192], fill);
    };
    round(0x5a);
    EXPECT_TRUE(wait_descriptors(p));
    round(0xa5);
    EXPECT_TRUE(wait_descriptors(p));
}

/* The worker-pool engine alone. */
class PoolEngine : public NativeEngine {};

INSTANTIATE_TEST_SUITE_P(Engines, PoolEngine, ::testing::Values(Engine::Pool),
                         [](const auto &) { return "Pool"; });

/*
 * Of reads the cache holds, the worker-pool engine does a small one at
 * once, but sends a large one to a worker all the same: large transfers in
 * flight together are copied in parallel there. A read done at once ends
 * in its coroutine's first entry; one on the pool only after a poll.
 */
TEST_P(PoolEngine, LargeCachedReadsStillGoToThePool)
{
    std::string p = path("large");
    make_file(p, 1 << 20);
    if (!pagecache::nowait_reads_served(p)) {
        GTEST_SKIP() << "this file system refuses reads that must not wait";
    }
    BlockBackend *blk = open(p, 0);
    ASSERT_NE(blk, nullptr);
    struct Case {
        size_t len;
        bool at_once;
    } cases[] = {{4096, true}, {32 * 1024, true}, {64 * 1024, false}, {256 * 1024, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<uint8_t> buf(c.len);
        YVORIOVector yiov;
        yvor_iovec_init(&yiov, 1);
        yvor_iovec_add(&yiov, buf.data(), c.len);
        bool first_entry = !c.at_once;
        /* At once only while the host holds the pages: read them again
         * first, should it have let them go. */
        for (int i = 0; i < 10 && first_entry != c.at_once; i++) {
            g_autofree char *again = nullptr;
            ASSERT_TRUE(g_file_get_contents(p.c_str(), &again, nullptr, nullptr));
            CoRead r{blk, 65536, &yiov};
            yvor_aio_coroutine_enter(ctx, yvor_coroutine_create(co_read_entry, &r));
            first_entry = r.done;
            ASSERT_TRUE(poll_until([&] { return r.done; }));
            ASSERT_EQ(r.ret, 0);
            for (size_t k = 0; k < c.len; k++) {
                ASSERT_EQ(buf[k], 'A' + (65536 + k) % 23) << k;
            }
            if (!c.at_once) {
                ASSERT_FALSE(first_entry);
            }
        }
        EXPECT_EQ(first_entry, c.at_once);
        yvor_iovec_destroy(&yiov);
    }
}

} // namespace
