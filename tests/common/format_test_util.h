/*
 * What the tests of the image formats share: a scratch folder per test, file bytes
 * and little/big-endian field access, creation from a record, 7-Zip as an
 * independent reader, and a test-only filter driver "kill-at-write" that
 * kills its process just before the Nth write reaches the file (N from the
 * environment variable KILL_AT_WRITE), for killed-writer tests, or fails
 * the Nth write with EIO (FAIL_AT_WRITE), for error paths.
 */
#ifndef TESTS_COMMON_FORMAT_TEST_UTIL_H
#define TESTS_COMMON_FORMAT_TEST_UTIL_H

#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/block_image.h"
#include "common/run_tool.h"
#include "block/block-backend.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "block/aio.h"

namespace fmttest {

typedef std::vector<uint8_t> Bytes;

inline Bytes pattern(size_t len, int seed)
{
    Bytes v(len);
    for (size_t i = 0; i < len; i++) {
        v[i] = (uint8_t)(i * 7 + seed * 13 + (i >> 9));
    }
    return v;
}

inline Bytes file_bytes(const std::string &p)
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

inline void put_file(const std::string &p, const Bytes &b)
{
    ASSERT_TRUE(g_file_set_contents(p.c_str(), (const gchar *)b.data(), (gssize)b.size(),
                                    nullptr));
}

inline uint64_t get_le(const Bytes &b, size_t off, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--) {
        v = v << 8 | b.at(off + i);
    }
    return v;
}

inline void put_le(Bytes &b, size_t off, int width, uint64_t v)
{
    for (int i = 0; i < width; i++) {
        b.at(off + i) = (uint8_t)(v >> (8 * i));
    }
}

inline uint64_t get_be(const Bytes &b, size_t off, int width)
{
    uint64_t v = 0;
    for (int i = 0; i < width; i++) {
        v = v << 8 | b.at(off + i);
    }
    return v;
}

inline void put_be(Bytes &b, size_t off, int width, uint64_t v)
{
    for (int i = width - 1; i >= 0; i--) {
        b.at(off + i) = (uint8_t)v;
        v >>= 8;
    }
}

/* Writes or fails the test; bytes must fit an int. */
inline void must_write(BlockBackend *blk, int64_t off, const Bytes &data)
{
    ASSERT_EQ(blk_pwrite(blk, off, data.data(), (int)data.size(), (BdrvRequestFlags)0),
              (int)data.size())
        << "write at " << off;
}

inline Bytes must_read(BlockBackend *blk, int64_t off, size_t len)
{
    Bytes b(len);
    EXPECT_EQ(blk_pread(blk, off, b.data(), (int)len), (int)len) << "read at " << off;
    return b;
}

/* Issues all writes at once (each its own request, in flight together)
 * and waits for them; every one must succeed. */
inline void write_concurrently(BlockBackend *blk, const std::vector<std::pair<int64_t, Bytes>> &w)
{
    std::vector<YVORIOVector> yiovs(w.size());
    std::vector<int> results(w.size(), 1);
    auto done = [](void *opaque, int ret) { *(int *)opaque = ret; };
    for (size_t i = 0; i < w.size(); i++) {
        yvor_iovec_init(&yiovs[i], 1);
        yvor_iovec_add(&yiovs[i], (void *)w[i].second.data(), w[i].second.size());
        blk_aio_pwritev(blk, w[i].first, &yiovs[i], (BdrvRequestFlags)0, done, &results[i]);
    }
    for (size_t i = 0; i < w.size(); i++) {
        while (results[i] == 1) {
            aio_poll(blk_get_aio_context(blk), true);
        }
        EXPECT_EQ(results[i], 0) << "write " << i;
        yvor_iovec_destroy(&yiovs[i]);
    }
}

/* A file node opened read-write for creation from a record; caller unrefs. */
inline BlockDriverState *open_file_node(const std::string &file)
{
    if (!g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) {
        EXPECT_TRUE(g_file_set_contents(file.c_str(), "", 0, nullptr));
    }
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "file");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(file.c_str(), nullptr, o,
                                     BDRV_O_READ_WRITE | BDRV_O_PERM_RESIZE | BDRV_O_PROTOCOL,
                                     &err);
    EXPECT_NE(bs, nullptr) << (err ? error_get_pretty(err) : "");
    error_free(err);
    return bs;
}

/* Runs a creation record; the error text (with its hint), or "". */
inline std::string create_from_record(BlockdevCreateOptions *rec)
{
    Error *err = nullptr;
    ymp_x_blockdev_create(rec, &err);
    std::string msg;
    if (err) {
        msg = error_get_pretty(err);
        if (err->hint) {
            msg += std::string("|") + err->hint->str;
        }
    }
    error_free(err);
    return msg;
}

/* Whether 7zz runs here; under CI a missing 7zz fails the test. */
inline bool have_7zz()
{
    if (system("command -v 7zz >/dev/null 2>&1") == 0) {
        return true;
    }
    EXPECT_NE(g_strcmp0(g_getenv("CI"), "true"), 0) << "7zz is missing";
    return false;
}

/* What 7-Zip extracts from an image into out_dir (one file). */
inline Bytes extract_7zz(const std::string &image, const std::string &out_dir)
{
    const testtool::Tool t = testtool::run_tool({"7zz", "x", "-y", "-o" + out_dir, image});
    EXPECT_EQ(t.status, 0) << t.out;
    GDir *d = g_dir_open(out_dir.c_str(), 0, nullptr);
    EXPECT_NE(d, nullptr);
    if (!d) {
        return {};
    }
    const char *name = g_dir_read_name(d);
    EXPECT_NE(name, nullptr);
    Bytes b = name ? file_bytes(out_dir + "/" + name) : Bytes();
    g_dir_close(d);
    return b;
}

/* The "Size = N" that 7-Zip lists for the image's disk, or -1. */
inline int64_t listed_size_7zz(const std::string &image)
{
    const testtool::Tool t = testtool::run_tool({"7zz", "l", "-slt", image});
    EXPECT_EQ(t.status, 0) << t.out;
    /* The archive's own block comes first ("Physical Size"); the item's
     * "Size = " line follows the "Path = " of the item. */
    size_t at = t.out.find("\n----------\n");
    if (at == std::string::npos) {
        return -1;
    }
    at = t.out.find("\nSize = ", at);
    if (at == std::string::npos) {
        return -1;
    }
    return g_ascii_strtoll(t.out.c_str() + at + 8, nullptr, 10);
}

/* ---- test filters ---- */

/* Operations that pass a filter's requests to its child unchanged. */
inline int passthrough_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    return bs->file ? 0 : -EINVAL;
}

inline void passthrough_close(BlockDriverState *) {}

inline int coroutine_fn passthrough_preadv(BlockDriverState *bs, uint64_t offset,
                                           uint64_t bytes, YVORIOVector *yiov, int flags)
{
    return bdrv_co_preadv(bs->file, (int64_t)offset, (unsigned)bytes, yiov,
                          (BdrvRequestFlags)flags);
}

inline int coroutine_fn passthrough_pwritev(BlockDriverState *bs, uint64_t offset,
                                            uint64_t bytes, YVORIOVector *yiov, int flags)
{
    return bdrv_co_pwritev(bs->file, (int64_t)offset, (unsigned)bytes, yiov,
                           (BdrvRequestFlags)flags);
}

inline int64_t passthrough_getlength(BlockDriverState *bs)
{
    return bdrv_getlength(bs->file->bs);
}

inline int passthrough_truncate(BlockDriverState *bs, int64_t offset, PreallocMode prealloc,
                                Error **errp)
{
    return bdrv_truncate(bs->file, offset, prealloc, errp);
}

/* Opens `file` as `format` read-write over the registered filter driver
 * `filter`. */
inline BlockBackend *open_over_filter(const std::string &file, const char *format,
                                      const char *filter)
{
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", format);
    ydict_put_str(o, "file.driver", filter);
    ydict_put_str(o, "file.file.driver", "file");
    ydict_put_str(o, "file.file.filename", file.c_str());
    std::string msg;
    BlockBackend *blk = testimg::open_options_backend(o, &msg);
    EXPECT_NE(blk, nullptr) << msg;
    return blk;
}

/* ---- the kill-at-write filter ---- */

struct KillState {
    long kill_at; /* 0: never */
    long fail_at; /* 0: never */
    long writes;
};

inline int kill_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    const int ret = passthrough_open(bs, options, flags, errp);
    if (ret < 0) {
        return ret;
    }
    KillState *s = (KillState *)bs->opaque;
    const char *n = g_getenv("KILL_AT_WRITE");
    s->kill_at = n ? atol(n) : 0;
    const char *f = g_getenv("FAIL_AT_WRITE");
    s->fail_at = f ? atol(f) : 0;
    s->writes = 0;
    return 0;
}

inline int coroutine_fn kill_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                     YVORIOVector *yiov, int flags)
{
    KillState *s = (KillState *)bs->opaque;
    if (++s->writes == s->kill_at) {
        kill(getpid(), SIGKILL);
    }
    if (s->writes == s->fail_at) {
        return -EIO;
    }
    return passthrough_pwritev(bs, offset, bytes, yiov, flags);
}

inline const BlockDriver *kill_driver()
{
    static const BlockDriver drv = {
        .format_name = "kill-at-write",
        .instance_size = sizeof(KillState),
        .is_filter = true,
        .bdrv_open = kill_open,
        .bdrv_close = passthrough_close,
        .bdrv_co_preadv = passthrough_preadv,
        .bdrv_co_pwritev = kill_pwritev,
        .bdrv_truncate = passthrough_truncate,
        .bdrv_getlength = passthrough_getlength,
        .has_variable_length = true,
        .bdrv_child_perm = bdrv_filter_default_perms,
        .list = {},
    };
    static bool registered;
    if (!registered) {
        bdrv_register(&drv);
        registered = true;
    }
    return &drv;
}

/* Opens `file` as `format` over the kill-at-write filter. */
inline BlockBackend *open_over_killer(const std::string &file, const char *format)
{
    return open_over_filter(file, format, kill_driver()->format_name);
}

/* One write of a killed-writer workload. */
struct Write {
    int64_t offset;
    size_t len;
    int seed;
};

/*
 * The child side: opens the image over the filter, runs the writes, each
 * followed by a flush, and appends the index of each flushed write to the
 * log file. Returns normally when the filter never fired.
 */
inline void run_killed_writer(const char *format, const std::vector<Write> &writes)
{
    const char *image = g_getenv("KILLED_WRITER_IMAGE");
    const char *log = g_getenv("KILLED_WRITER_LOG");
    ASSERT_TRUE(image && log);
    BlockBackend *blk = open_over_killer(image, format);
    ASSERT_NE(blk, nullptr);
    FILE *f = fopen(log, "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    for (size_t i = 0; i < writes.size(); i++) {
        must_write(blk, writes[i].offset, pattern(writes[i].len, writes[i].seed));
        ASSERT_EQ(blk_flush(blk), 0);
        fprintf(f, "%zu\n", i);
    }
    fclose(f);
    blk_unref(blk);
}

/* Runs this program's test `child_test` with the environment of
 * run_killed_writer; true when the child was killed. */
inline bool spawn_killed_writer(const std::string &child_test, const std::string &image,
                                const std::string &log, long kill_at)
{
    g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
    EXPECT_NE(self, nullptr);
    g_autofree char *cmd = g_strdup_printf(
        "KILL_AT_WRITE=%ld KILLED_WRITER_IMAGE='%s' KILLED_WRITER_LOG='%s' '%s' "
        "--gtest_filter=%s >/dev/null 2>&1",
        kill_at, image.c_str(), log.c_str(), self, child_test.c_str());
    const int status = system(cmd);
    const bool killed =
        WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
    if (!killed) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }
    return killed;
}

/* How many writes the killed child had flushed (lines in its log). */
inline size_t flushed_writes(const std::string &log)
{
    const Bytes b = file_bytes(log);
    size_t n = 0;
    for (uint8_t c : b) {
        n += c == '\n';
    }
    return n;
}

/*
 * Checks an image left by a killed writer: every flushed write reads back;
 * every byte outside the writes (the one in flight aside) reads as zero;
 * and new allocations made now leave all of that untouched (no two guest
 * blocks share storage). `fresh` lists writes into blocks the workload
 * never touched.
 */
inline void verify_killed_image(BlockBackend *blk, const std::vector<Write> &writes,
                                size_t flushed, const std::vector<Write> &fresh)
{
    const int64_t len = blk_getlength(blk);
    ASSERT_GT(len, 0);
    for (const Write &w : fresh) {
        must_write(blk, w.offset, pattern(w.len, w.seed));
    }
    Bytes all = must_read(blk, 0, (size_t)len);
    Bytes expect((size_t)len, 0);
    std::vector<bool> known((size_t)len, true);
    for (size_t i = 0; i < writes.size(); i++) {
        const Write &w = writes[i];
        if (i < flushed) {
            const Bytes p = pattern(w.len, w.seed);
            std::copy(p.begin(), p.end(), expect.begin() + w.offset);
        } else if (i == flushed) {
            std::fill(known.begin() + w.offset, known.begin() + w.offset + (int64_t)w.len,
                      false);
        }
    }
    for (const Write &w : fresh) {
        const Bytes p = pattern(w.len, w.seed);
        std::copy(p.begin(), p.end(), expect.begin() + w.offset);
    }
    for (size_t i = 0; i < all.size(); i++) {
        if (known[i] && all[i] != expect[i]) {
            ADD_FAILURE() << "byte " << i << " is " << (int)all[i] << ", expected "
                          << (int)expect[i] << " (" << flushed << " writes flushed)";
            return;
        }
    }
}

/*
 * The killed-writer sweep: for n = 1, 2, ... below max_n, a fresh image
 * made by create() (the error text, "" when made) is written by the child
 * test `child` (which calls run_killed_writer) killed just before its nth
 * write, until a child runs to its end; after each run the image must open
 * through open() and verify_killed_image must hold. Returns the last n.
 */
template <typename Create, typename Open>
inline long sweep_killed_writer(const char *child, const std::string &image,
                                const std::string &log, long max_n,
                                const std::vector<Write> &workload,
                                const std::vector<Write> &fresh, Create create, Open open)
{
    bool killed = true;
    long n = 1;
    for (; killed && n < max_n; n++) {
        SCOPED_TRACE(n);
        unlink(image.c_str());
        const std::string made = create();
        if (made != "") {
            ADD_FAILURE() << "creating the image: " << made;
            break;
        }
        killed = spawn_killed_writer(child, image, log, n);
        const size_t flushed = flushed_writes(log);
        if (!killed) {
            EXPECT_EQ(flushed, workload.size());
        }
        BlockBackend *blk = open();
        if (!blk) {
            ADD_FAILURE() << "the image left by the killed writer did not open";
            break;
        }
        verify_killed_image(blk, workload, flushed, fresh);
        blk_unref(blk);
    }
    return n;
}

} // namespace fmttest

#endif /* TESTS_COMMON_FORMAT_TEST_UTIL_H */
