/*
 * The "file" and "host_device" protocols, driven through their tables on
 * nodes of the main context made by the node graph: open, the asynchronous
 * sector operations (completed by polling the context), flush, sizes,
 * creation, reopen and close.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/block_image.h"
#include "yvor/osdep.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "win32/windows.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Completion {
    bool done = false;
    int ret = -12345;
};

void complete(void *opaque, int ret)
{
    auto *c = (Completion *)opaque;
    c->ret = ret;
    c->done = true;
}

class FileProtocol : public testing::Test {
protected:
    AioContext *ctx = nullptr;
    const BlockDriver *file = nullptr;
    const BlockDriver *hdev = nullptr;
    char *dir = nullptr;
    std::vector<BlockDriverState *> nodes;

    void SetUp() override
    {
        testimg::init_block_layer();
        ctx = yvor_get_aio_context();
        file = bdrv_find_format("file");
        hdev = bdrv_find_format("host_device");
        ASSERT_TRUE(file && hdev);
        dir = g_dir_make_tmp("file-protocol-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
    }

    void TearDown() override
    {
        for (BlockDriverState *bs : nodes) {
            close(bs);
        }
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir);
        EXPECT_EQ(system(cmd), 0);
        g_free(dir);
    }

    std::string path(const char *name) { return std::string(dir) + "/" + name; }
    /* A full-disk device node of the test's own: sharing is checked across
     * processes, and other test programs hold /dev/full open meanwhile. */
    std::string full_device()
    {
        std::string p = path("full");
        if (access(p.c_str(), F_OK) != 0 && mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 7)) < 0) {
            ADD_FAILURE() << "cannot make a device node: " << strerror(errno);
        }
        return p;
    }

    void make_file(const std::string &p, size_t len)
    {
        std::string data(len, 0);
        for (size_t i = 0; i < len; i++) {
            data[i] = (char)('A' + i % 23);
        }
        ASSERT_TRUE(g_file_set_contents(p.c_str(), data.data(), (gssize)len, nullptr));
    }

    /*
     * Opens a node of drv on name through the node graph's open, with the
     * driver named in the options (the name is then parsed by the driver).
     * Null with the error's text in *msg; with ret_out, a failed open is
     * repeated at the driver-open step alone for the driver's result.
     */
    BlockDriverState *open(const BlockDriver *drv, const std::string &name, int flags,
                           const char *aio = nullptr, std::string *msg = nullptr,
                           int *ret_out = nullptr, YDict *extra = nullptr)
    {
        YDict *options = extra ? extra : ydict_new();
        ydict_put_str(options, "driver", drv->format_name);
        if (aio) {
            ydict_put_str(options, "aio", aio);
        }
        YDict *retry = ret_out ? ydict_clone_shallow(options) : nullptr;
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(name.c_str(), nullptr, options, flags, &err);
        if (!bs) {
            EXPECT_NE(err, nullptr);
            std::string text = err ? error_get_pretty(err) : "";
            if (msg) {
                *msg = text;
            }
            error_free(err);
            if (retry) {
                *ret_out = driver_open_result(drv, name, flags, retry, text);
            }
            return nullptr;
        }
        EXPECT_EQ(err, nullptr);
        yobject_decref(retry);
        if (ret_out) {
            *ret_out = 0;
        }
        nodes.push_back(bs);
        EXPECT_STREQ(bs->drv->format_name, drv->format_name);
        EXPECT_GE(bdrv_getlength(bs), 0);
        EXPECT_NE(bs->bl.min_mem_alignment, 0u);
        EXPECT_NE(bs->bl.opt_mem_alignment, 0u);
        EXPECT_TRUE(bs->bl.request_alignment &&
                    !(bs->bl.request_alignment & (bs->bl.request_alignment - 1)))
            << bs->bl.request_alignment;
        return bs;
    }

    /* The number a failing driver open gives (the open road reports only the
     * message, which must be the same). Names here carry no prefix. */
    int driver_open_result(const BlockDriver *drv, const std::string &name, int flags,
                           YDict *options, const std::string &msg)
    {
        ydict_del(options, "driver");
        ydict_put_str(options, "filename", name.c_str());
        BlockDriverState *bs = bdrv_new();
        g_strlcpy(bs->filename, name.c_str(), sizeof(bs->filename));
        bs->open_flags = flags;
        Error *err = nullptr;
        int ret = bdrv_open_driver(bs, drv, nullptr, options, flags, &err);
        EXPECT_LT(ret, 0);
        EXPECT_NE(err, nullptr);
        if (err) {
            EXPECT_EQ(error_get_pretty(err), msg);
        }
        error_free(err);
        yobject_decref(options);
        bdrv_unref(bs);
        return ret;
    }

    void close(BlockDriverState *bs) { bdrv_unref(bs); }

    void close_now(BlockDriverState *bs)
    {
        std::erase(nodes, bs);
        close(bs);
    }

    bool poll_until(const std::function<bool()> &pred)
    {
        auto end = Clock::now() + std::chrono::seconds(30);
        while (!pred()) {
            if (Clock::now() > end) {
                return false;
            }
            aio_poll(ctx, true);
        }
        return true;
    }

    /* One read or write of nb sectors at sector, the buffer split into
     * `pieces` vector elements; the result. */
    int rw(BlockDriverState *bs, bool write, int64_t sector, uint8_t *buf, int nb,
           int pieces = 1)
    {
        YVORIOVector yiov;
        yvor_iovec_init(&yiov, pieces);
        size_t len = (size_t)nb * 512, off = 0;
        for (int i = 0; i < pieces; i++) {
            size_t n = i == pieces - 1 ? len - off : len / (size_t)pieces;
            yvor_iovec_add(&yiov, buf + off, n);
            off += n;
        }
        Completion c;
        BlockAIOCB *acb = write
            ? bs->drv->bdrv_aio_writev(bs, sector, &yiov, nb, complete, &c)
            : bs->drv->bdrv_aio_readv(bs, sector, &yiov, nb, complete, &c);
        if (acb) {
            EXPECT_TRUE(poll_until([&] { return c.done; }));
        } else {
            c.ret = -EIO; /* what the request engine makes of a refused submission */
        }
        yvor_iovec_destroy(&yiov);
        return c.ret;
    }

    int flush(BlockDriverState *bs)
    {
        Completion c;
        EXPECT_NE(bs->drv->bdrv_aio_flush(bs, complete, &c), nullptr);
        EXPECT_TRUE(poll_until([&] { return c.done; }));
        return c.ret;
    }

    int create(const std::string &name, const char *size, std::string *msg = nullptr)
    {
        YvorOpts *opts = yvor_opts_create(file->create_opts, nullptr, 0, &error_abort);
        yvor_opt_set(opts, "size", size, &error_abort);
        Error *err = nullptr;
        int ret = file->bdrv_co_create_opts(("file:" + name).c_str(), opts, &err);
        if (msg && err) {
            *msg = error_get_pretty(err);
        }
        EXPECT_EQ(ret < 0, err != nullptr);
        error_free(err);
        yvor_opts_del(opts);
        return ret;
    }
};

const char *engines[] = {"threads", "native"};

TEST_F(FileProtocol, RoundTripWithZeroFillOnlyAtTheEnd)
{
    for (const char *aio : engines) {
        SCOPED_TRACE(aio);
        std::string p = path(aio);
        make_file(p, 1000);
        BlockDriverState *bs = open(file, p, BDRV_O_READ_WRITE, aio);
        ASSERT_NE(bs, nullptr);
        EXPECT_EQ(bs->drv->bdrv_getlength(bs), 1000);

        /* The second sector: the file's last 488 bytes, then 24 zeroes. */
        for (int pieces : {1, 3}) {
            uint8_t buf[512];
            memset(buf, 0xee, sizeof(buf));
            EXPECT_EQ(rw(bs, false, 1, buf, 1, pieces), 0);
            for (int i = 0; i < 488; i++) {
                ASSERT_EQ(buf[i], 'A' + (512 + i) % 23) << i;
            }
            for (int i = 488; i < 512; i++) {
                ASSERT_EQ(buf[i], 0) << i;
            }
        }

        /* Write through a three-element vector, read back through two. */
        std::vector<uint8_t> out(4096), in(4096);
        for (size_t i = 0; i < out.size(); i++) {
            out[i] = (uint8_t)(i * 7 + 1);
        }
        EXPECT_EQ(rw(bs, true, 4, out.data(), 8, 3), 0);
        EXPECT_EQ(rw(bs, false, 4, in.data(), 8, 2), 0);
        EXPECT_EQ(in, out);
        EXPECT_EQ(flush(bs), 0);
        EXPECT_EQ(bs->drv->bdrv_getlength(bs), 6144);

        /* Reads entirely past the end read as zeroes too. */
        memset(in.data(), 0xee, in.size());
        EXPECT_EQ(rw(bs, false, 100, in.data(), 8, 3), 0);
        EXPECT_EQ(std::count(in.begin(), in.end(), 0), 4096);
    }
}

TEST_F(FileProtocol, FailedReadIsAnErrorAndAFullDiskIsENOSPC)
{
    for (const char *aio : engines) {
        SCOPED_TRACE(aio);
        /* Address 0 of the process's memory is never mapped: the read fails. */
        BlockDriverState *mem = open(file, "/proc/self/mem", 0, aio);
        ASSERT_NE(mem, nullptr);
        uint8_t buf[1024];
        memset(buf, 0xee, sizeof(buf));
        EXPECT_EQ(rw(mem, false, 0, buf, 2, 2), -EIO);
        close_now(mem);

        BlockDriverState *full = open(file, full_device(), BDRV_O_READ_WRITE, aio);
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(rw(full, true, 0, buf, 2), -ENOSPC);
        EXPECT_EQ(rw(full, true, 0, buf, 2, 2), -ENOSPC);
        /* The flush fails, and says so. */
        EXPECT_EQ(flush(full), -EIO);
        close_now(full);
    }
}

TEST_F(FileProtocol, ManyOverlappedRequestsInFlight)
{
    std::string p = path("many");
    make_file(p, 0);
    BlockDriverState *bs = open(file, p, BDRV_O_READ_WRITE | BDRV_O_AIO_NATIVE);
    ASSERT_NE(bs, nullptr);
    constexpr int N = 128, SECTORS = 8;
    std::vector<std::vector<uint8_t>> bufs(N, std::vector<uint8_t>(SECTORS * 512));
    std::vector<YVORIOVector> yiovs(N);
    std::vector<Completion> done(N);
    for (int round = 0; round < 2; round++) {
        bool write = round == 0;
        for (int i = 0; i < N; i++) {
            if (write) {
                std::fill(bufs[i].begin(), bufs[i].end(), (uint8_t)(i + 1));
            } else {
                std::fill(bufs[i].begin(), bufs[i].end(), 0);
            }
            done[i] = Completion();
            yvor_iovec_init(&yiovs[i], 2);
            yvor_iovec_add(&yiovs[i], bufs[i].data(), 512);
            yvor_iovec_add(&yiovs[i], bufs[i].data() + 512, (SECTORS - 1) * 512);
            /* Every request is issued before any completion is collected. */
            BlockAIOCB *acb =
                write ? bs->drv->bdrv_aio_writev(bs, (N - 1 - i) * SECTORS, &yiovs[i], SECTORS,
                                                 complete, &done[i])
                      : bs->drv->bdrv_aio_readv(bs, (N - 1 - i) * SECTORS, &yiovs[i], SECTORS,
                                                complete, &done[i]);
            ASSERT_NE(acb, nullptr);
        }
        EXPECT_TRUE(poll_until([&] {
            return std::all_of(done.begin(), done.end(), [](const Completion &c) { return c.done; });
        }));
        for (int i = 0; i < N; i++) {
            EXPECT_EQ(done[i].ret, 0);
            EXPECT_EQ(std::count(bufs[i].begin(), bufs[i].end(), (uint8_t)(i + 1)),
                      SECTORS * 512)
                << i;
            yvor_iovec_destroy(&yiovs[i]);
        }
    }
    EXPECT_EQ(bs->drv->bdrv_getlength(bs), N * SECTORS * 512);
}

/* The notifier handler of the node's engine in the context (not the
 * context's own). */
AioHandler *engine_handler(AioContext *ctx)
{
    for (AioHandler *h = ctx->aio_handlers; h; h = h->node_next) {
        if (h->e && h->e != &ctx->notifier && h->io_notify && !h->deleted) {
            return h;
        }
    }
    return nullptr;
}

TEST_F(FileProtocol, FailedSubmissionDoesNotLoseAnEarlierCompletion)
{
    std::string p = path("lost");
    make_file(p, 8192);
    /* Read-only: writes fail at once. Direct I/O: the read never comes
     * from the host's cache inside the submission, it goes through the
     * port and its event whatever the cache holds. */
    std::string msg;
    BlockDriverState *bs = open(file, p, BDRV_O_CACHE_DIRECT, "native", &msg);
    if (!bs) {
        GTEST_SKIP() << "no direct I/O on this file system: " << msg;
    }
    AioHandler *h = engine_handler(ctx);
    ASSERT_NE(h, nullptr);
    HANDLE event = h->e->event;

    alignas(4096) uint8_t rbuf[4096];
    alignas(4096) uint8_t wbuf[4096] = {};
    YVORIOVector ryiov;
    yvor_iovec_init(&ryiov, 1);
    yvor_iovec_add(&ryiov, rbuf, sizeof(rbuf));
    Completion first;
    ASSERT_NE(bs->drv->bdrv_aio_readv(bs, 0, &ryiov, 8, complete, &first), nullptr);
    /* Wait, without running the handler, until the read has completed and
     * signalled the shared event. */
    ASSERT_EQ(WaitForSingleObject(event, 30000), WAIT_OBJECT_0);

    /* The next submission resets the event and fails at once. */
    EXPECT_EQ(rw(bs, true, 0, wbuf, 8), -EIO);
    for (int i = 0; i < 100 && !first.done; i++) {
        aio_poll(ctx, false);
    }
    EXPECT_TRUE(first.done) << "the first read's completion was lost";
    EXPECT_EQ(first.ret, 0);
    EXPECT_EQ(rbuf[1], 'A' + 1);
    yvor_iovec_destroy(&ryiov);
}

TEST_F(FileProtocol, SparseCreationAndItsFailures)
{
    std::string p = path("new.img");
    ASSERT_EQ(create(p, "1000"), 0);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1024);
    EXPECT_EQ(st.st_blocks, 0);

    /* Over an existing file: emptied first, then sized, still sparse. */
    make_file(p, 100000);
    ASSERT_EQ(create(p, "64k"), 0);
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 65536);
    EXPECT_EQ(st.st_blocks, 0);

    /* A size the file system cannot hold fails the creation. */
    std::string msg;
    EXPECT_LT(create(path("huge.img"), "8E", &msg), 0);
    EXPECT_TRUE(g_str_has_prefix(msg.c_str(), "Could not resize file")) << msg;

    /* An image that is open is never emptied by a creation. */
    make_file(p, 4096);
    BlockDriverState *bs = open(file, p, BDRV_O_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(create(p, "1000", &msg), -EIO);
    EXPECT_EQ(msg, "Could not create file: " + std::string(strerror(EACCES)));
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);

    /* Sizes of the open node. */
    EXPECT_GT(bs->drv->bdrv_get_allocated_file_size(bs), 0);
    EXPECT_EQ(bs->drv->bdrv_truncate(bs, 10240, PREALLOC_MODE_OFF, &error_abort), 0);
    EXPECT_EQ(bs->drv->bdrv_getlength(bs), 10240);
    Error *err = nullptr;
    EXPECT_EQ(bs->drv->bdrv_truncate(bs, 20480, PREALLOC_MODE_FULL, &err), -ENOTSUP);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Unsupported preallocation mode 'full'");
    error_free(err);
    EXPECT_EQ(bs->drv->bdrv_has_zero_init(bs), 1);
}

TEST_F(FileProtocol, SecondOpenOfAnOpenImageIsRefused)
{
    std::string p = path("shared.img");
    make_file(p, 4096);
    struct Case {
        int first, second;
        bool ok;
    } cases[] = {
        {0, 0, true},
        {BDRV_O_READ_WRITE, 0, false},
        {0, BDRV_O_READ_WRITE, false},
        {BDRV_O_READ_WRITE, BDRV_O_READ_WRITE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        BlockDriverState *a = open(file, p, c.first);
        ASSERT_NE(a, nullptr);
        std::string msg;
        int ret = 0;
        BlockDriverState *b = open(file, p, c.second, nullptr, &msg, &ret);
        EXPECT_EQ(b != nullptr, c.ok);
        if (!c.ok) {
            EXPECT_EQ(ret, -EINVAL);
            EXPECT_EQ(msg, "Could not open '" + p + "': " +
                               win32_error_text(ERROR_SHARING_VIOLATION));
        } else {
            close_now(b);
        }
        close_now(a);
    }
}

TEST_F(FileProtocol, OpenErrors)
{
    std::string p = path("x.img");
    make_file(p, 512);
    struct Case {
        const BlockDriver *const *drv;
        std::string name;
        const char *key, *value;
        int ret;
        std::string msg;
    } cases[] = {
        {&file, p, "locking", "on", -EINVAL, "locking=on is not supported on Windows"},
        {&file, p, "aio", "bogus", -EINVAL, "invalid parameter value: bogus"},
        {&hdev, p, "aio", "native", -EINVAL, "AIO is not supported on Windows host devices"},
        {&file, path("missing"), nullptr, nullptr, -EINVAL,
         "Could not open '" + path("missing") + "': " + win32_error_text(ERROR_FILE_NOT_FOUND)},
        {&file, dir, nullptr, nullptr, -EACCES,
         "Could not open '" + std::string(dir) + "': " + win32_error_text(ERROR_ACCESS_DENIED)},
        {&hdev, path("missing"), nullptr, nullptr, -EINVAL,
         std::string("Could not open device: ") + strerror(EINVAL)},
        {&hdev, "/dev/cdrom", nullptr, nullptr, -ENOENT, "Could not open CD-ROM drive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        YDict *extra = ydict_new();
        if (c.key) {
            ydict_put_str(extra, c.key, c.value);
        }
        std::string msg;
        int ret = 0;
        EXPECT_EQ(open(*c.drv, c.name, 0, nullptr, &msg, &ret, extra), nullptr);
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(msg, c.msg);
    }
    /* locking=off is accepted (share modes protect the image regardless). */
    YDict *extra = ydict_new();
    ydict_put_str(extra, "locking", "off");
    EXPECT_NE(open(file, p, 0, nullptr, nullptr, nullptr, extra), nullptr);

    /* A "file:" prefix is taken off the name the node opens. */
    BlockDriverState *bs = open(file, "file:" + p, 0);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->filename, p.c_str());
    EXPECT_EQ(bs->drv->bdrv_getlength(bs), 512);
}

TEST_F(FileProtocol, HostDevicesAndTheirSectorSizes)
{
    EXPECT_EQ(hdev->bdrv_probe_device("/dev/cdrom0"), 100);
    EXPECT_EQ(hdev->bdrv_probe_device("d:"), 100);
    EXPECT_EQ(hdev->bdrv_probe_device("\\\\.\\PhysicalDrive1"), 100);
    EXPECT_EQ(hdev->bdrv_probe_device("//./x"), 100);
    EXPECT_EQ(hdev->bdrv_probe_device("d:\\x"), 0);
    EXPECT_EQ(hdev->bdrv_probe_device("disk.img"), 0);

    std::string disk = path("physicaldrive3"), cd = path("cd");
    make_file(disk, 8192);
    make_file(cd, 4096);
    win32_file_set_device_dir(dir);
    win32_file_set_drive('E', dir, cd.c_str(), DRIVE_CDROM);

    BlockDriverState *bs = open(hdev, "host_device:\\\\.\\physicaldrive3", 0);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->drv->bdrv_getlength(bs), 8192);
    uint8_t buf[512];
    EXPECT_EQ(rw(bs, false, 1, buf, 1), 0);
    EXPECT_EQ(buf[0], 'A' + 512 % 23);
    close_now(bs);

    /* "/dev/cdrom" is the first CD-ROM drive; its sectors are 2048 bytes. */
    bs = open(hdev, "/dev/cdrom", 0);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->bl.request_alignment, 2048u);
    EXPECT_GT(bs->drv->bdrv_getlength(bs), 0); /* the volume of the drive */
    close_now(bs);
    bs = open(hdev, "e:", 0); /* a drive letter opens the drive's device */
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->bl.request_alignment, 2048u);
    close_now(bs);

    win32_file_set_drive('E', nullptr, nullptr, 0);
    win32_file_set_device_dir(nullptr);
}

TEST_F(FileProtocol, ReopenChangesAccess)
{
    for (const char *aio : engines) {
        SCOPED_TRACE(aio);
        std::string p = path(aio);
        make_file(p, 4096);
        BlockDriverState *bs = open(file, p, 0, aio);
        ASSERT_NE(bs, nullptr);
        uint8_t buf[512];
        memset(buf, 'w', sizeof(buf));
        EXPECT_EQ(rw(bs, true, 0, buf, 1), -EIO); /* read-only */

        /* Read-write, given up: the node stays read-only. */
        BDRVReopenState rs = {};
        rs.bs = bs;
        rs.flags = BDRV_O_READ_WRITE;
        rs.options = ydict_new();
        ASSERT_EQ(bs->drv->bdrv_reopen_prepare(&rs, nullptr, &error_abort), 0);
        EXPECT_EQ(open(file, p, 0), nullptr); /* still protected */
        bs->drv->bdrv_reopen_abort(&rs);
        EXPECT_EQ(rw(bs, true, 0, buf, 1), -EIO);
        BlockDriverState *other = open(file, p, 0);
        ASSERT_NE(other, nullptr); /* another reader is fine */
        close_now(other);

        /* Read-write, committed. */
        ASSERT_EQ(bs->drv->bdrv_reopen_prepare(&rs, nullptr, &error_abort), 0);
        bs->drv->bdrv_reopen_commit(&rs);
        bs->open_flags = rs.flags;
        bs->read_only = false;
        EXPECT_EQ(rw(bs, true, 0, buf, 1), 0);
        EXPECT_EQ(open(file, p, 0), nullptr);
        yobject_decref(rs.options);

        /* Changing the engine is refused. */
        rs.options = ydict_new();
        ydict_put_str(rs.options, "aio", strcmp(aio, "native") == 0 ? "threads" : "native");
        Error *err = nullptr;
        EXPECT_EQ(bs->drv->bdrv_reopen_prepare(&rs, nullptr, &err), -EINVAL);
        EXPECT_STREQ(error_get_pretty(err), "Cannot change the option 'aio'");
        error_free(err);
        yobject_decref(rs.options);
        uint8_t in[512];
        EXPECT_EQ(rw(bs, false, 0, in, 1), 0);
        EXPECT_EQ(in[0], 'w');
    }
}

char *engine_user_desc(BdrvChild *)
{
    return g_strdup("file protocol test");
}

const BdrvChildRole engine_user = {
    .get_parent_desc = engine_user_desc,
};

/* A root link on bs taking perm (every permission shared). */
BdrvChild *attach(BlockDriverState *bs, uint64_t perm)
{
    bdrv_ref(bs); /* the link's own; the fixture keeps its reference */
    return bdrv_root_attach_child(bs, "root", &engine_user, perm, BLK_PERM_ALL, nullptr,
                                  &error_abort);
}

/* Requests that are not sector-aligned, through the request engine, which
 * reaches the driver only with its own limits and bounce buffers. */
TEST_F(FileProtocol, UnalignedRequestsThroughTheRequestEngine)
{
    for (const char *aio : engines) {
        SCOPED_TRACE(aio);
        std::string p = path(aio);
        make_file(p, 8192);
        BlockDriverState *bs = open(file, p, BDRV_O_READ_WRITE, aio);
        ASSERT_NE(bs, nullptr);
        BdrvChild *c = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
        ASSERT_NE(c, nullptr);

        std::vector<uint8_t> expect(8192);
        for (size_t i = 0; i < expect.size(); i++) {
            expect[i] = (uint8_t)('A' + i % 23);
        }
        /* 1000 bytes at 700, given in three pieces. */
        std::vector<uint8_t> out(1000);
        for (size_t i = 0; i < out.size(); i++) {
            out[i] = (uint8_t)(i * 13 + 5);
        }
        std::copy(out.begin(), out.end(), expect.begin() + 700);
        YVORIOVector yiov;
        yvor_iovec_init(&yiov, 3);
        yvor_iovec_add(&yiov, out.data(), 100);
        yvor_iovec_add(&yiov, out.data() + 100, 333);
        yvor_iovec_add(&yiov, out.data() + 433, 567);
        EXPECT_EQ(bdrv_pwritev(c, 700, &yiov), 1000);
        yvor_iovec_destroy(&yiov);
        EXPECT_EQ(bdrv_flush(bs), 0);

        std::vector<uint8_t> in(8192, 0xee);
        EXPECT_EQ(bdrv_pread(c, 0, in.data(), 8192), 8192);
        EXPECT_EQ(in, expect);
        std::vector<uint8_t> part(77, 0xee);
        EXPECT_EQ(bdrv_pread(c, 1650, part.data(), 77), 77);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), expect.begin() + 1650));
        EXPECT_EQ(bdrv_getlength(bs), 8192);
        bdrv_root_unref_child(c);
    }

    /* A CD-ROM's 2048-byte sectors: a small read inside the second one. */
    std::string cd = path("cd");
    make_file(cd, 8192);
    win32_file_set_drive('E', dir, cd.c_str(), DRIVE_CDROM);
    BlockDriverState *bs = open(hdev, "e:", 0);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->bl.request_alignment, 2048u);
    BdrvChild *c = attach(bs, BLK_PERM_CONSISTENT_READ);
    ASSERT_NE(c, nullptr);
    uint8_t buf[100];
    EXPECT_EQ(bdrv_pread(c, 3000, buf, sizeof(buf)), (int)sizeof(buf));
    for (size_t i = 0; i < sizeof(buf); i++) {
        ASSERT_EQ(buf[i], 'A' + (3000 + i) % 23) << i;
    }
    bdrv_root_unref_child(c);
    win32_file_set_drive('E', nullptr, nullptr, 0);
}

TEST_F(FileProtocol, CloseDeletesOnlyTemporaryFiles)
{
    std::string keep = path("keep"), tmp = path("tmp");
    make_file(keep, 512);
    make_file(tmp, 512);
    close_now(open(file, keep, BDRV_O_READ_WRITE));
    EXPECT_TRUE(g_file_test(keep.c_str(), G_FILE_TEST_EXISTS));
    for (const char *aio : engines) {
        make_file(tmp, 512);
        BlockDriverState *bs = open(file, tmp, BDRV_O_READ_WRITE | BDRV_O_TEMP_FILE, aio);
        ASSERT_NE(bs, nullptr);
        EXPECT_EQ(_unlink(tmp.c_str()), -1); /* not while it is open */
        close_now(bs);
        EXPECT_FALSE(g_file_test(tmp.c_str(), G_FILE_TEST_EXISTS)) << aio;
    }
    EXPECT_EQ(engine_handler(ctx), nullptr); /* the engine left the context */
}

} // namespace
