/*
 * qcow2 over the debug filter: one error injected at each event that
 * qcow2 announces on data, copy-on-write, L1/L2 table, VM-state and
 * make-empty paths. The event must be reached (the error shows up in the
 * request, or in the next request to the file on background paths), the
 * image must hold no corruption afterwards, the data written before must
 * be intact and a later write must work.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/snapshot.h"
#include "common/block_image.h"
#include "yapi/ymp/ydict.h"
#include "yvor/cutils.h"
#include "yvor/error.h"

namespace {

constexpr int64_t kCluster = 65536;

class Qcow2EventsTest : public testimg::Qcow2ImageTest {
protected:
    const char *dir_pattern() const override { return "qcow2-events-XXXXXX"; }

    /* qcow2 over a debug node over `img` with rules that inject EIO once at
     * `event` and move the state to 2 there; in state 2 the next flush to
     * the disk fails once with ENOSPC, which shows that the event was
     * reached. Null with *msg on failure. */
    BlockBackend *open_over_debug(const std::string &img, const char *event, std::string *msg)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        ydict_put_str(o, "file.driver", "blkdebug");
        ydict_put_str(o, "file.inject-error.0.event", event);
        ydict_put_str(o, "file.inject-error.0.once", "on");
        ydict_put_str(o, "file.inject-error.1.event", "flush_to_disk");
        ydict_put_str(o, "file.inject-error.1.state", "2");
        ydict_put_str(o, "file.inject-error.1.errno", "28");
        ydict_put_str(o, "file.inject-error.1.once", "on");
        ydict_put_str(o, "file.set-state.event", event);
        ydict_put_str(o, "file.set-state.new_state", "2");
        ydict_put_str(o, "file.image.driver", "file");
        ydict_put_str(o, "file.image.filename", img.c_str());
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, o, BDRV_O_READ_WRITE, &err);
        if (!bs) {
            *msg = error_get_pretty(err);
            error_free(err);
            return nullptr;
        }
        BlockBackend *blk =
            blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
        EXPECT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
        bdrv_unref(bs);
        return blk;
    }
};

std::vector<uint8_t> filled(int64_t len, int byte)
{
    return std::vector<uint8_t>((size_t)len, (uint8_t)byte);
}

bool all_are(const std::vector<uint8_t> &v, size_t from, size_t to, uint8_t byte)
{
    return std::all_of(v.begin() + (ptrdiff_t)from, v.begin() + (ptrdiff_t)to,
                       [byte](uint8_t b) { return b == byte; });
}

struct AioResult {
    bool done = false;
    int ret = 0;
};

void aio_result_cb(void *opaque, int ret)
{
    auto *r = (AioResult *)opaque;
    r->done = true;
    r->ret = ret;
}

/* A write of `len` bytes of `byte` in 512-byte pieces: more pieces than
 * a copy-on-write may carry together with the guest data. */
int write_in_pieces(BlockBackend *blk, int64_t off, int64_t len, int byte)
{
    std::vector<uint8_t> buf = filled(len, byte);
    YVORIOVector yiov;
    yvor_iovec_init(&yiov, (int)(len / 512));
    for (int64_t pos = 0; pos < len; pos += 512) {
        yvor_iovec_add(&yiov, buf.data() + pos, 512);
    }
    AioResult r;
    blk_aio_pwritev(blk, off, &yiov, (BdrvRequestFlags)0, aio_result_cb, &r);
    while (!r.done) {
        aio_poll(blk_get_aio_context(blk), true);
    }
    yvor_iovec_destroy(&yiov);
    return r.ret;
}

int snapshot(BlockBackend *blk)
{
    YVORSnapshotInfo sn = {};
    pstrcpy(sn.name, sizeof(sn.name), "s1");
    sn.date_sec = 1;
    return bdrv_snapshot_create(blk_bs(blk), &sn);
}

int save_vmstate(BlockBackend *blk, int byte)
{
    std::vector<uint8_t> buf = filled(8192, byte);
    return bdrv_save_vmstate(blk_bs(blk), buf.data(), 0, 8192);
}

using Step = std::function<int(BlockBackend *)>;

TEST_F(Qcow2EventsTest, ErrorAtEachEventIsInjectedAndSurvived)
{
    /* Every image: 1 GiB over a backing file of 16 MiB of 0x11; guest
     * cluster 0 holds 0x41, cluster 1 a compressed cluster of 0x5a. */
    const int64_t base_len = 16 << 20;
    const int64_t far = 600LL << 20; /* second L1 entry: no L2 table yet */
    const auto plain_write = [](int64_t off, int64_t len) -> Step {
        return [=](BlockBackend *blk) {
            std::vector<uint8_t> buf = filled(len, 0x42);
            return blk_pwrite(blk, off, buf.data(), (int)len, (BdrvRequestFlags)0);
        };
    };
    const auto read_at = [](int64_t off) -> Step {
        return [=](BlockBackend *blk) {
            std::vector<uint8_t> buf(4096);
            return blk_pread(blk, off, buf.data(), 4096);
        };
    };
    const Step compressed_write = [](BlockBackend *blk) {
        std::vector<uint8_t> buf = filled(kCluster, 0x42);
        return blk_pwrite_compressed(blk, 5 << 20, buf.data(), (int)kCluster);
    };
    const Step make_empty = [](BlockBackend *blk) {
        BlockDriverState *bs = blk_bs(blk);
        return bs->drv->bdrv_make_empty(bs);
    };
    const Step shrink = [](BlockBackend *blk) {
        return blk_truncate(blk, 256 << 20, PREALLOC_MODE_OFF, nullptr);
    };

    struct Case {
        const char *event;
        const char *what;
        Step prep;          /* on the image before the fault; may be empty */
        Step work;          /* the workload that must reach the event */
        int64_t woff, wlen; /* guest range the workload writes (0: none) */
        bool fails_itself;  /* the error lands in the workload's own I/O */
        bool keeps_data;    /* data written before stays (not make-empty) */
    };
    const Case cases[] = {
        {"write_aio", "write in place", {}, plain_write(4096, 4096), 4096, 4096, true, true},
        {"write_aio",
         "write merged with copy-on-write",
         {},
         plain_write((2 << 20) + 4096, 4096),
         (2 << 20) + 4096,
         4096,
         true,
         true},
        {"cow_read",
         "write needing copy-on-write",
         {},
         plain_write((2 << 20) + 4096, 4096),
         (2 << 20) + 4096,
         4096,
         true,
         true},
        {"cow_write",
         "copy-on-write apart from the data",
         {},
         [](BlockBackend *blk) { return write_in_pieces(blk, (3 << 20) + 4096, 1100 * 512, 0x42); },
         (3 << 20) + 4096,
         1100 * 512,
         true,
         true},
        {"l2_alloc_write",
         "write needing a new L2 table",
         {},
         plain_write(far + 512, 4096),
         far + 512,
         4096,
         true,
         true},
        {"l1_update",
         "write needing a new L2 table",
         {},
         plain_write(far + 512, 4096),
         far + 512,
         4096,
         true,
         true},
        {"l2_alloc_cow_read", "write into an L2 table shared with a snapshot", snapshot,
         plain_write(4096, 4096), 4096, 4096, true, true},
        {"write_compressed",
         "compressed write",
         {},
         compressed_write,
         5 << 20,
         kCluster,
         true,
         true},
        {"l2_update_compressed",
         "compressed write",
         {},
         compressed_write,
         5 << 20,
         kCluster,
         false,
         true},
        {"read_aio", "read of allocated data", {}, read_at(0), 0, 0, true, true},
        {"read_backing_aio", "read from the backing file", {}, read_at(8 << 20), 0, 0, false, true},
        {"read_compressed",
         "read of a compressed cluster",
         {},
         read_at(kCluster),
         0,
         0,
         true,
         true},
        {"vmstate_save",
         "VM state save",
         {},
         [](BlockBackend *blk) { return save_vmstate(blk, 0x42); },
         0,
         0,
         true,
         true},
        {"l1_grow_alloc_table",
         "VM state save growing the L1 table",
         {},
         [](BlockBackend *blk) { return save_vmstate(blk, 0x42); },
         0,
         0,
         true,
         true},
        {"l1_grow_write_table",
         "VM state save growing the L1 table",
         {},
         [](BlockBackend *blk) { return save_vmstate(blk, 0x42); },
         0,
         0,
         true,
         true},
        {"l1_grow_activate_table",
         "VM state save growing the L1 table",
         {},
         [](BlockBackend *blk) { return save_vmstate(blk, 0x42); },
         0,
         0,
         true,
         true},
        {"vmstate_load", "VM state load", [](BlockBackend *blk) { return save_vmstate(blk, 0x43); },
         [](BlockBackend *blk) {
             std::vector<uint8_t> buf(8192);
             return bdrv_load_vmstate(blk_bs(blk), buf.data(), 0, 8192);
         },
         0, 0, true, true},
        {"l1_shrink_write_table", "shrink", plain_write(far, 4096), shrink, 0, 0, true, true},
        /* The freed table's discard takes the error, and ignores it. */
        {"l1_shrink_free_l2_clusters", "shrink", plain_write(far, 4096), shrink, 0, 0, false, true},
        {"l1_update", "make-empty", {}, make_empty, 0, 0, true, false},
        {"empty_image_prepare", "make-empty", {}, make_empty, 0, 0, true, false},
        {"reftable_update", "make-empty", {}, make_empty, 0, 0, true, false},
        {"refblock_alloc", "make-empty", {}, make_empty, 0, 0, true, false},
    };

    std::string base = path("base.qcow2");
    ASSERT_EQ(create(base, "size=" + std::to_string(base_len)), "");
    {
        BlockBackend *blk = open(base, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        std::vector<uint8_t> buf = filled(base_len, 0x11);
        ASSERT_EQ(blk_pwrite(blk, 0, buf.data(), (int)base_len, (BdrvRequestFlags)0), base_len);
        blk_unref(blk);
    }

    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.event) + " during " + c.what);
        std::string img = path(("img" + std::to_string(n++) + ".qcow2").c_str());
        ASSERT_EQ(create(img, "size=1G,backing_file=" + base + ",backing_fmt=qcow2"), "");

        std::vector<uint8_t> old_range((size_t)c.wlen);
        {
            std::string msg;
            BlockBackend *blk = open(img, BDRV_O_READ_WRITE, &msg);
            ASSERT_NE(blk, nullptr) << msg;
            std::vector<uint8_t> buf = filled(kCluster, 0x41);
            ASSERT_EQ(blk_pwrite(blk, 0, buf.data(), (int)kCluster, (BdrvRequestFlags)0), kCluster);
            buf = filled(kCluster, 0x5a);
            ASSERT_EQ(blk_pwrite_compressed(blk, kCluster, buf.data(), (int)kCluster), 0);
            if (c.prep) {
                ASSERT_GE(c.prep(blk), 0);
            }
            if (c.wlen) {
                ASSERT_EQ(blk_pread(blk, c.woff, old_range.data(), (int)c.wlen), c.wlen);
            }
            blk_unref(blk);
        }

        std::string msg;
        BlockBackend *blk = open_over_debug(img, c.event, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        const int wret = c.work(blk);
        /* A write after the fault: on background paths the error lands in
         * it (or earlier, in a request whose error is ignored on the way);
         * after a failed request the rule is gone. */
        std::vector<uint8_t> probe = filled(4096, 0x44);
        const int pret = blk_pwrite(blk, 24 * kCluster, probe.data(), 4096, (BdrvRequestFlags)0);
        if (c.fails_itself) {
            EXPECT_EQ(wret, -EIO);
            EXPECT_EQ(pret, c.keeps_data ? 4096 : -ENOMEDIUM);
        } else {
            EXPECT_TRUE(pret == -EIO || pret == 4096) << pret;
            if (pret < 0) {
                EXPECT_EQ(blk_pwrite(blk, 24 * kCluster, probe.data(), 4096, (BdrvRequestFlags)0),
                          4096);
            }
        }
        /* The event moved the state to 2: the flush fails once. */
        if (c.keeps_data) {
            EXPECT_EQ(blk_flush(blk), -ENOSPC) << "the event was not reached";
        }

        /* A write after the fault works on the same node, unless the
         * fault left the node detached (a failed make-empty does). */
        std::vector<uint8_t> later = filled(4096, 0x43);
        bool later_written = false;
        if (c.keeps_data) {
            EXPECT_EQ(blk_pwrite(blk, 20 * kCluster, later.data(), 4096, (BdrvRequestFlags)0),
                      4096);
            later_written = true;
        }
        blk_unref(blk);

        blk = open(img, BDRV_O_READ_WRITE, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, 0) << "workload " << wret;
        EXPECT_EQ(res.check_errors, 0);
        if (!later_written) {
            ASSERT_EQ(blk_pwrite(blk, 20 * kCluster, later.data(), 4096, (BdrvRequestFlags)0),
                      4096);
        }

        std::vector<uint8_t> back(2 * kCluster);
        if (c.keeps_data) {
            ASSERT_EQ(blk_pread(blk, 0, back.data(), (int)back.size()), (int)back.size());
            EXPECT_TRUE(all_are(back, 8192, kCluster, 0x41));
            EXPECT_TRUE(all_are(back, kCluster, 2 * kCluster, 0x5a));
        }
        if (c.wlen) {
            std::vector<uint8_t> range((size_t)c.wlen);
            ASSERT_EQ(blk_pread(blk, c.woff, range.data(), (int)c.wlen), c.wlen);
            /* A failed write leaves old or new data, never anything else. */
            bool is_new = all_are(range, 0, range.size(), 0x42);
            EXPECT_TRUE(range == old_range || is_new);
        }
        ASSERT_EQ(blk_pread(blk, 20 * kCluster, back.data(), 4096), 4096);
        EXPECT_TRUE(all_are(back, 0, 4096, 0x43));
        blk_unref(blk);
    }
}

} // namespace
