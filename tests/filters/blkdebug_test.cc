/*
 * The debug filter: rules from a rule file and from options, error
 * injection keyed on events, state switching, limit overrides,
 * breakpoints, and qcow2 surviving an injected error at each of its
 * metadata events.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "common/block_image.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"

namespace {

/* Opens `driver` from options alone (consumed) through a read-write
 * backend; null with *msg on failure. */
BlockBackend *open_opts(const char *driver, YDict *o, std::string *msg)
{
    ydict_put_str(o, "driver", driver);
    return testimg::open_options_backend(o, msg);
}

class BlkdebugTest : public testing::Test {
protected:
    char *dir = nullptr;

    void SetUp() override
    {
        testimg::init_block_layer();
        dir = testimg::make_temp_dir("blkdebug-XXXXXX");
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override { testimg::remove_temp_dir(dir); }

    std::string path(const char *name) { return std::string(dir) + "/" + name; }

    std::string write_rules(const std::string &text)
    {
        std::string p = path("rules.conf");
        FILE *f = fopen(p.c_str(), "w");
        EXPECT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        return p;
    }

    /* A raw file of `size` bytes filled with `fill`. */
    std::string make_raw(const char *name, int64_t size, int fill = 0)
    {
        std::string p = path(name);
        FILE *f = fopen(p.c_str(), "w");
        EXPECT_NE(f, nullptr);
        std::vector<char> buf((size_t)size, (char)fill);
        fwrite(buf.data(), 1, buf.size(), f);
        fclose(f);
        return p;
    }

    /* Opens "raw" over a debug node over `image`; extra holds the debug
     * node's own options (consumed, "file." prefixed for the caller). */
    BlockBackend *open_raw_over_debug(const std::string &image, YDict *extra,
                                      std::string *msg = nullptr)
    {
        YDict *o = extra ? extra : ydict_new();
        ydict_put_str(o, "file.driver", "blkdebug");
        ydict_put_str(o, "file.image.driver", "file");
        ydict_put_str(o, "file.image.filename", image.c_str());
        std::string m;
        return open_opts("raw", o, msg ? msg : &m);
    }
};

int read_at(BlockBackend *blk, int64_t off, int len)
{
    std::vector<uint8_t> buf((size_t)len);
    return blk_pread(blk, off, buf.data(), len);
}

/* Rule-file cases: each sets rules, then runs reads and expects results. */
TEST_F(BlkdebugTest, RuleFileInjection)
{
    struct Case {
        const char *name;
        const char *rules;
        std::vector<std::pair<int64_t, int>> reads; /* offset (4 KiB long), result */
    };
    const Case cases[] = {
        {"persistent error on every read",
         "[inject-error]\nevent = \"read_aio\"\nerrno = \"28\"\n",
         {{0, -ENOSPC}, {4096, -ENOSPC}}},
        {"once: only the first request fails",
         "# comment\n\n[inject-error]\nevent = \"read_aio\"\nonce = \"on\"\n"
         "immediately = \"on\"\n",
         {{0, -EIO}, {0, 4096}}},
        {"sector: only requests covering sector 9 fail",
         "[inject-error]\nevent = \"read_aio\"\nsector = \"9\"\n",
         {{0, 4096}, {4096, -EIO}, {8192, 4096}}},
        {"the newer of two rules on one event is consulted first",
         "[inject-error]\nevent = \"read_aio\"\nerrno = \"28\"\n"
         "[inject-error]\nevent = \"read_aio\"\nerrno = \"1\"\n",
         {{0, -EPERM}}},
        {"a rule for state 2 waits for the state switch",
         "[inject-error]\nevent = \"read_aio\"\nstate = \"2\"\n"
         "[set-state]\nevent = \"read_aio\"\nstate = \"1\"\nnew_state = \"2\"\n",
         /* the first event moves 1 -> 2 but its own rules saw state 1 */
         {{0, 4096}, {0, -EIO}}},
    };
    std::string image = make_raw("img.raw", 1 << 16);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        YDict *o = ydict_new();
        ydict_put_str(o, "file.config", write_rules(c.rules).c_str());
        std::string msg;
        BlockBackend *blk = open_raw_over_debug(image, o, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        for (auto [off, want] : c.reads) {
            int ret = read_at(blk, off, 4096);
            EXPECT_EQ(ret < 0 ? ret : 4096, want) << "offset " << off;
        }
        blk_unref(blk);
    }
}

TEST_F(BlkdebugTest, RulesFromOptionsAndFlushIgnoresSectorRules)
{
    std::string image = make_raw("img.raw", 1 << 16);
    YDict *o = ydict_new();
    ydict_put_str(o, "file.inject-error.0.event", "write_aio");
    ydict_put_str(o, "file.inject-error.0.sector", "0");
    ydict_put_str(o, "file.inject-error.0.errno", "28");
    std::string msg;
    BlockBackend *blk = open_raw_over_debug(image, o, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    std::vector<uint8_t> buf(512, 0xaa);
    EXPECT_EQ(blk_pwrite(blk, 0, buf.data(), 512, (BdrvRequestFlags)0), -ENOSPC);
    EXPECT_EQ(blk_pwrite(blk, 4096, buf.data(), 512, (BdrvRequestFlags)0), 512);
    /* The armed rule has a sector: a flush is never hit by it. */
    EXPECT_EQ(blk_flush(blk), 0);
    blk_unref(blk);
}

TEST_F(BlkdebugTest, OpenErrors)
{
    struct Case {
        const char *key, *value; /* a debug-node option */
        const char *rules;       /* rule file text, or null for none */
        const char *want;        /* a part of the message */
    };
    const Case cases[] = {
        {"config", "/nonexistent/rules.conf", nullptr, "Could not read blkdebug config file"},
        {nullptr, nullptr, "[inject-error]\nerrno = \"5\"\n", "Missing event name for rule"},
        {nullptr, nullptr, "[inject-error]\nevent = \"no_such\"\n", "no_such"},
        {nullptr, nullptr, "[inject-error]\nthis is not a setting\n",
         "Could not parse blkdebug config file"},
        {"align", "3000", nullptr, "Cannot meet constraints with align 3000"},
        {"max-transfer", "1000", nullptr, "Cannot meet constraints with max-transfer 1000"},
        {"opt-write-zero", "100", nullptr, "Cannot meet constraints with opt-write-zero 100"},
        {"max-discard", "2147483648", nullptr,
         "Cannot meet constraints with max-discard 2147483648"},
    };
    std::string image = make_raw("img.raw", 1 << 16);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        YDict *o = ydict_new();
        if (c.key) {
            ydict_put_str(o, (std::string("file.") + c.key).c_str(), c.value);
        }
        if (c.rules) {
            ydict_put_str(o, "file.config", write_rules(c.rules).c_str());
        }
        std::string msg;
        BlockBackend *blk = open_raw_over_debug(image, o, &msg);
        EXPECT_EQ(blk, nullptr);
        EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
        if (blk) {
            blk_unref(blk);
        }
    }
}

TEST_F(BlkdebugTest, FileNameSyntax)
{
    std::string image = make_raw("img.raw", 1 << 16, 0x5a);
    std::string msg;
    /* Empty rule file path: no rules. */
    BlockBackend *blk = testimg::open_backend("blkdebug::" + image, "raw", BDRV_O_READ_WRITE,
                                              &msg);
    ASSERT_NE(blk, nullptr) << msg;
    uint8_t b[512];
    EXPECT_EQ(blk_pread(blk, 0, b, 512), 512);
    EXPECT_EQ(b[0], 0x5a);
    EXPECT_EQ(blk_getlength(blk), 1 << 16);
    blk_unref(blk);

    blk = testimg::open_backend("blkdebug:" + image, "raw", BDRV_O_READ_WRITE, &msg);
    EXPECT_EQ(blk, nullptr);
    EXPECT_NE(msg.find("blkdebug requires both config file and image path"), std::string::npos)
        << msg;
}

TEST_F(BlkdebugTest, LimitOverrides)
{
    std::string image = make_raw("img.raw", 1 << 16, 0x11);
    YDict *o = ydict_new();
    ydict_put_str(o, "file.align", "4096");
    ydict_put_str(o, "file.opt-write-zero", "8192");
    std::string msg;
    BlockBackend *blk = open_raw_over_debug(image, o, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    BlockDriverState *dbg = blk_bs(blk)->file->bs;
    EXPECT_EQ(dbg->bl.request_alignment, 4096u);

    /* An unaligned write reaches the debug node only as whole 4 KiB
     * blocks (the filter asserts it) and keeps the bytes around it. */
    std::vector<uint8_t> buf(512, 0x22);
    EXPECT_EQ(blk_pwrite(blk, 512, buf.data(), 512, (BdrvRequestFlags)0), 512);
    std::vector<uint8_t> back(4096);
    EXPECT_EQ(blk_pread(blk, 0, back.data(), 4096), 4096);
    EXPECT_EQ(back[0], 0x11);
    EXPECT_EQ(back[512], 0x22);
    EXPECT_EQ(back[1024], 0x11);

    /* A zero write shorter than the zero-write alignment is refused by the
     * filter; the block layer then writes zeroes as data. */
    EXPECT_EQ(blk_pwrite_zeroes(blk, 0, 4096, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(blk_pread(blk, 0, back.data(), 4096), 4096);
    EXPECT_EQ(back[512], 0);
    blk_unref(blk);
}

struct AioDone {
    bool done = false;
    int ret = 0;
};

void aio_done_cb(void *opaque, int ret)
{
    auto *d = (AioDone *)opaque;
    d->done = true;
    d->ret = ret;
}

TEST_F(BlkdebugTest, BreakpointSuspendsAndResumes)
{
    std::string image = make_raw("img.raw", 1 << 16);
    std::string msg;
    BlockBackend *blk = open_raw_over_debug(image, nullptr, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    BlockDriverState *bs = blk_bs(blk);

    EXPECT_EQ(bdrv_debug_breakpoint(bs, "no_such_event", "t"), -ENOENT);
    EXPECT_EQ(bdrv_debug_resume(bs, "nothing"), -ENOENT);
    EXPECT_EQ(bdrv_debug_remove_breakpoint(bs, "nothing"), -ENOENT);
    ASSERT_EQ(bdrv_debug_breakpoint(bs, "write_aio", "w1"), 0);

    std::vector<uint8_t> buf(512, 0x33);
    YVORIOVector yiov;
    yvor_iovec_init(&yiov, 1);
    yvor_iovec_add(&yiov, buf.data(), buf.size());
    AioDone d;
    testing::internal::CaptureStdout();
    blk_aio_pwritev(blk, 0, &yiov, (BdrvRequestFlags)0, aio_done_cb, &d);
    AioContext *ctx = blk_get_aio_context(blk);
    for (int i = 0; i < 1000 && !bdrv_debug_is_suspended(bs, "w1"); i++) {
        aio_poll(ctx, false);
    }
    ASSERT_TRUE(bdrv_debug_is_suspended(bs, "w1"));
    EXPECT_FALSE(d.done);

    EXPECT_EQ(bdrv_debug_resume(bs, "w1"), 0);
    while (!d.done) {
        aio_poll(ctx, true);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.ret, 0);
    EXPECT_EQ(out, "blkdebug: Suspended request 'w1'\nblkdebug: Resuming request 'w1'\n");
    /* Breakpoints fire once. */
    EXPECT_EQ(blk_pwrite(blk, 0, buf.data(), 512, (BdrvRequestFlags)0), 512);
    EXPECT_FALSE(bdrv_debug_is_suspended(bs, "w1"));
    yvor_iovec_destroy(&yiov);
    blk_unref(blk);
}

/* qcow2 over the debug filter: one error injected at an event of a
 * cluster-allocating write. The write may fail, but data written before
 * and after stays readable, and the image has no corruption (leaks are
 * allowed) when opened again without the filter. */
class Qcow2InjectTest : public testimg::Qcow2ImageTest {
protected:
    const char *dir_pattern() const override { return "blkdebug-qcow2-XXXXXX"; }
};

TEST_F(Qcow2InjectTest, SurvivesAnErrorAtEachEvent)
{
    const int64_t cluster = 65536;
    const int64_t near = 40 * cluster + 512;
    /* Past the first refcount block's reach (16-bit refcounts): the write
     * allocates a new refcount block. */
    const int64_t far = (3LL << 30) + 512;
    const struct {
        const char *ev;
        int64_t offset;
    } cases[] = {
        {"l2_update", near},
        {"refblock_update_part", near},
        {"cluster_alloc", near},
        {"refblock_alloc", far},
        {"flush_to_os", near},
        {"flush_to_disk", near},
    };
    for (const auto &c : cases) {
        const char *ev = c.ev;
        SCOPED_TRACE(ev);
        std::string img = path((std::string(ev) + ".qcow2").c_str());
        ASSERT_EQ(create(img, "size=8G"), "");

        /* Known data before the fault. */
        std::vector<uint8_t> before(cluster, 0x41);
        {
            BlockBackend *blk = open(img, BDRV_O_READ_WRITE);
            ASSERT_NE(blk, nullptr);
            ASSERT_EQ(blk_pwrite(blk, 0, before.data(), (int)cluster, (BdrvRequestFlags)0),
                      cluster);
            blk_unref(blk);
        }

        YDict *o = ydict_new();
        ydict_put_str(o, "file.driver", "blkdebug");
        ydict_put_str(o, "file.inject-error.event", ev);
        ydict_put_str(o, "file.inject-error.once", "on");
        ydict_put_str(o, "file.image.driver", "file");
        ydict_put_str(o, "file.image.filename", img.c_str());
        std::string msg;
        BlockBackend *blk = open_opts("qcow2", o, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        /* A partial write into a new cluster far out: L2 allocation, COW,
         * refcount updates. */
        std::vector<uint8_t> data(4096, 0x42);
        int wret = blk_pwrite(blk, c.offset, data.data(), 4096,
                              (BdrvRequestFlags)0);
        int fret = blk_flush(blk);
        EXPECT_TRUE(wret < 0 || fret < 0) << "no error was injected";
        /* A write after the fault succeeds unless the node was marked
         * corrupt (which it must not be for a plain I/O error). */
        std::vector<uint8_t> later(4096, 0x43);
        int lret = blk_pwrite(blk, 20 * cluster, later.data(), 4096, (BdrvRequestFlags)0);
        EXPECT_EQ(lret, 4096);
        blk_unref(blk);

        blk = open(img, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, 0) << "write " << wret << " flush " << fret;
        EXPECT_EQ(res.check_errors, 0);

        std::vector<uint8_t> back(cluster);
        ASSERT_EQ(blk_pread(blk, 0, back.data(), (int)cluster), cluster);
        EXPECT_EQ(back, before);
        ASSERT_EQ(blk_pread(blk, 20 * cluster, back.data(), 4096), 4096);
        EXPECT_EQ(memcmp(back.data(), later.data(), 4096), 0);
        ASSERT_EQ(blk_pread(blk, c.offset - 512, back.data(), 8192), 8192);
        bool zeros_before = std::all_of(back.begin(), back.begin() + 512,
                                        [](uint8_t b) { return b == 0; });
        EXPECT_TRUE(zeros_before);
        if (wret >= 0 && fret == 0) {
            EXPECT_EQ(memcmp(back.data() + 512, data.data(), 4096), 0);
        } else {
            /* A failed write leaves old or new data, never anything else. */
            bool old_data = std::all_of(back.begin() + 512, back.begin() + 4608,
                                        [](uint8_t b) { return b == 0; });
            bool new_data = memcmp(back.data() + 512, data.data(), 4096) == 0;
            EXPECT_TRUE(old_data || new_data);
        }
        blk_unref(blk);
    }
}

} // namespace
