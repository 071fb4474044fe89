/*
 * Block jobs under random guest I/O, against an in-memory model of the
 * guest disk.
 *
 * Each seed picks a job (mirror, commit of an intermediate layer, active
 * commit, backup) with its options, a disk of 2-4 MiB (often not a whole
 * number of clusters), one to three guest coroutines doing writes, zero
 * writes, discards and checked reads of random (sometimes unaligned)
 * ranges, an injected error on the source or the target under one of the
 * error policies, and the moment the job is completed or cancelled. After
 * the job the guest disk equals the model, the job's result equals the
 * model (the target after a pivot or an in-step cancel, the base of a
 * commit, the backup against the disk at the job's start), every dirty
 * bitmap covers every range written, and the images pass their check and
 * read the same to an independent reader.
 *
 * The suite runs fixed seeds. By hand: YVOR_JOBMODEL_SEEDS=N (and
 * YVOR_JOBMODEL_FIRST=S) runs N seeds from S per scenario, printing each
 * seed before it runs; YVOR_JOBMODEL_SEED=S replays one seed and prints
 * its configuration and operations. scripts/jobmodel.sh drives long runs.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/blockjob.h"
#include "block/dirty-bitmap.h"
#include "common/block_image.h"
#include "common/format_test_util.h"
#include "yapi/ymp/ydict.h"
#include "yvor/coroutine.h"

namespace {

constexpr int64_t BCL = 64 * 1024; /* the backup's cluster on these targets */

enum Scenario { MIRROR, COMMIT, ACTIVE_COMMIT, BACKUP };
const char *const scenario_names[] = {"mirror", "commit", "active_commit", "backup"};

enum ErrSite { ERR_NONE, ERR_SOURCE_READ, ERR_TARGET_WRITE };
enum Finish { FINISH_COMPLETE, FINISH_CANCEL, FINISH_FORCE_CANCEL };

struct Config {
    uint64_t seed;
    Scenario sc;
    int64_t size;
    int64_t base_size;
    int cluster_size;
    bool with_base;     /* mirror and backup: the source has a backing file */
    bool source_unmap;  /* the guest's node passes discards down */
    int guests;
    int ops;
    /* mirror */
    MirrorSyncMode sync;
    uint32_t granularity;
    int64_t buf_size;
    bool unmap;
    bool target_unmap;
    bool raw_target;
    /* errors */
    ErrSite err;
    bool err_after_flush; /* armed by the first flush of that node */
    bool err_once;
    int err_errno;
    int64_t err_sector; /* -1: any request */
    BlockdevOnError policy;
    /* end */
    Finish finish;
    int finish_after; /* guest operations done before the finish */
    bool hold_guests; /* the guests pause around the finish */
    uint32_t watch_granularity;

    std::string describe() const
    {
        char buf[512];
        snprintf(buf, sizeof(buf),
                 "%s seed %" PRIu64 ": size %" PRId64 " base %" PRId64
                 " cluster %d with_base %d source_unmap %d guests %d ops %d sync %d gran %u buf %" PRId64
                 " unmap %d target_unmap %d raw_target %d err %d after_flush %d once %d errno %d "
                 "sector %" PRId64 " policy %d finish %d after %d hold %d watch %u",
                 scenario_names[sc], seed, size, base_size, cluster_size, with_base, source_unmap,
                 guests, ops, sync, granularity, buf_size, unmap, target_unmap, raw_target, err,
                 err_after_flush, err_once, err_errno, err_sector, policy, finish, finish_after,
                 hold_guests, watch_granularity);
        return buf;
    }
};

Config make_config(Scenario sc, uint64_t seed)
{
    std::mt19937_64 r(seed * 4 + sc);
    auto pick = [&](uint64_t n) { return static_cast<int>(r() % n); };
    Config c = {};
    c.seed = seed;
    c.sc = sc;
    c.size = (2 << 20) + (pick(2) ? 0 : static_cast<int64_t>(pick(4096)) * 512);
    c.base_size = (sc == ACTIVE_COMMIT && pick(3) == 0) ? c.size - (pick(2048) + 1) * 512 : c.size;
    c.cluster_size = pick(3) == 0 ? 4096 : 65536;
    c.with_base = sc == COMMIT || sc == ACTIVE_COMMIT || pick(2);
    c.source_unmap = pick(2);
    c.guests = 1 + pick(3);
    c.ops = 20 + pick(40);
    const MirrorSyncMode mirror_syncs[] = {MIRROR_SYNC_MODE_FULL, MIRROR_SYNC_MODE_TOP};
    const MirrorSyncMode backup_syncs[] = {MIRROR_SYNC_MODE_FULL, MIRROR_SYNC_MODE_TOP,
                                           MIRROR_SYNC_MODE_NONE, MIRROR_SYNC_MODE_INCREMENTAL};
    c.sync = sc == BACKUP ? backup_syncs[pick(4)] : mirror_syncs[pick(2)];
    if (c.sync == MIRROR_SYNC_MODE_TOP && !c.with_base) {
        c.sync = MIRROR_SYNC_MODE_FULL;
    }
    const uint32_t grans[] = {0, 512, 4096, 65536};
    c.granularity = grans[pick(4)];
    const int64_t bufs[] = {0, 64 * 1024, 192 * 1024, 1 << 20};
    c.buf_size = bufs[pick(4)];
    c.unmap = pick(2);
    c.target_unmap = pick(2);
    c.raw_target = (sc == MIRROR || sc == BACKUP) && c.sync != MIRROR_SYNC_MODE_TOP && pick(3) == 0;
    c.err = static_cast<ErrSite>(pick(3));
    c.err_after_flush = pick(2);
    const BlockdevOnError policies[] = {BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_IGNORE,
                                        BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_ENOSPC};
    c.policy = policies[pick(4)];
    /* A policy that retries needs the error to pass. An armed error fails
     * any request of its node, so a lasting one only goes where the guest
     * never reads: the target of a backup (a mirror's may become the
     * guest's disk). */
    c.err_once = c.policy != BLOCKDEV_ON_ERROR_REPORT || c.err != ERR_TARGET_WRITE ||
                 sc != BACKUP || pick(2);
    c.err_errno = c.policy == BLOCKDEV_ON_ERROR_ENOSPC && pick(2) ? ENOSPC : EIO;
    c.err_sector = (c.raw_target && c.err == ERR_TARGET_WRITE && pick(2))
                       ? static_cast<int64_t>(r() % static_cast<uint64_t>(c.size / 512))
                       : -1;
    const Finish finishes[] = {FINISH_COMPLETE, FINISH_COMPLETE, FINISH_CANCEL,
                               FINISH_FORCE_CANCEL};
    c.finish = finishes[pick(4)];
    c.finish_after = pick(c.ops * c.guests + 1);
    c.hold_guests = c.finish == FINISH_CANCEL || pick(2);
    const uint32_t watch[] = {512, 4096, 65536};
    c.watch_granularity = watch[pick(3)];
    return c;
}

/* ---- the guests ---- */

struct Range {
    int64_t start, end;
};

struct ModelRun;

struct Guest {
    ModelRun *run;
    int id;
    std::mt19937_64 rng;
    bool done;
};

struct ModelRun {
    Config cfg;
    BlockBackend *blk = nullptr;
    std::vector<uint8_t> model;
    std::vector<uint8_t> known; /* 0 where a failed request left the bytes unknown */
    std::vector<Range *> active;
    CoQueue range_queue;
    CoQueue hold_queue;
    bool byte_locks = g_strcmp0(g_getenv("YVOR_JOBMODEL_BYTE_LOCKS"), "0") != 0;
    bool hold = false;
    int quiesced = 0; /* drained sections over the guest's node */
    int held = 0;
    int ops_done = 0;
    bool finish_issued = false;
    bool job_running = false;
    std::vector<Range> written;    /* ranges changed while the job ran */
    std::vector<std::string> log;
    std::vector<std::string> failures;

    ModelRun()
    {
        yvor_co_queue_init(&range_queue);
        yvor_co_queue_init(&hold_queue);
    }
    void fail(const std::string &what) { failures.push_back(what); }
    void note(const char *fmt, ...) G_GNUC_PRINTF(2, 3)
    {
        char buf[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        log.push_back(buf);
    }
};

bool overlaps(const Range &a, const Range &b)
{
    return a.start < b.end && b.start < a.end;
}

/* Reads [off, off + len) of the guest disk into the model after a request
 * that failed; bytes it cannot read stay unknown. */
void coroutine_fn relearn(ModelRun *run, int64_t off, int64_t len)
{
    std::vector<uint8_t> buf(len);
    for (int attempt = 0; attempt < 3; attempt++) {
        YVORIOVector yiov;
        struct iovec iov = {buf.data(), static_cast<size_t>(len)};
        yvor_iovec_init_external(&yiov, &iov, 1);
        if (blk_co_preadv(run->blk, off, static_cast<unsigned int>(len), &yiov,
                          BdrvRequestFlags(0)) == 0) {
            memcpy(run->model.data() + off, buf.data(), len);
            memset(run->known.data() + off, 1, len);
            return;
        }
    }
    memset(run->known.data() + off, 0, len);
}

void coroutine_fn guest_entry(void *opaque)
{
    Guest *g = static_cast<Guest *>(opaque);
    ModelRun *run = g->run;
    const int64_t size = run->cfg.size;
    std::vector<uint8_t> buf;
    for (int i = 0; i < run->cfg.ops; i++) {
        /* Like a device, the guests submit nothing while the disk is
         * drained (or while the test holds them). */
        while (run->hold || run->quiesced) {
            run->held++;
            yvor_co_queue_wait(&run->hold_queue);
            run->held--;
        }
        int kind = static_cast<int>(g->rng() % 10); /* 0-4 write, 5-6 zero, 7 discard, 8-9 read */
        int64_t off, len;
        if (g->rng() % 3 == 0) {
            /* Whole clusters: zero and discarded clusters for the jobs. */
            off = static_cast<int64_t>(g->rng() % static_cast<uint64_t>(size / BCL)) * BCL;
            len = static_cast<int64_t>(1 + g->rng() % 3) * BCL;
        } else if (g->rng() % 2) {
            off = static_cast<int64_t>(g->rng() % static_cast<uint64_t>(size / 512)) * 512;
            len = static_cast<int64_t>(1 + g->rng() % 256) * 512;
        } else {
            off = static_cast<int64_t>(g->rng() % static_cast<uint64_t>(size));
            len = static_cast<int64_t>(1 + g->rng() % (128 * 1024));
        }
        len = MIN(len, size - off);
        Range me = {off, off + len};
        /* Guests lock their own bytes only, so that concurrent requests
         * share clusters; YVOR_JOBMODEL_BYTE_LOCKS=0 makes them take whole
         * clusters of the largest size in use instead (to tell a fault of
         * the guest's format from one of the jobs). */
        Range lock = run->byte_locks ? me
                                     : Range{YVOR_ALIGN_DOWN(off, BCL),
                                             YVOR_ALIGN_UP(off + len, BCL)};
        for (;;) {
            bool busy = false;
            for (Range *r : run->active) {
                busy |= overlaps(*r, lock);
            }
            if (!busy) {
                break;
            }
            yvor_co_queue_wait(&run->range_queue);
        }
        run->active.push_back(&lock);
        bool during_job = run->job_running && !run->finish_issued;
        int ret = 0;
        YVORIOVector yiov;
        struct iovec iov;
        buf.resize(len);
        iov = {buf.data(), static_cast<size_t>(len)};
        yvor_iovec_init_external(&yiov, &iov, 1);
        const char *what = "";
        bool changes = true;
        if (kind <= 4) {
            what = "write";
            for (auto &b : buf) {
                b = static_cast<uint8_t>(g->rng());
            }
            ret = blk_co_pwritev(run->blk, off, static_cast<unsigned int>(len), &yiov,
                                 BdrvRequestFlags(0));
            if (ret == 0) {
                memcpy(run->model.data() + off, buf.data(), len);
                memset(run->known.data() + off, 1, len);
            }
        } else if (kind <= 6) {
            bool may_unmap = g->rng() % 2;
            what = may_unmap ? "zero-unmap" : "zero";
            ret = blk_co_pwrite_zeroes(run->blk, off, static_cast<int>(len),
                                       may_unmap ? BDRV_REQ_MAY_UNMAP : BdrvRequestFlags(0));
            if (ret == 0) {
                memset(run->model.data() + off, 0, len);
                memset(run->known.data() + off, 1, len);
            }
        } else if (kind == 7) {
            what = "discard";
            std::vector<uint8_t> before(run->model.begin() + off, run->model.begin() + off + len);
            ret = blk_co_pdiscard(run->blk, off, static_cast<int>(len));
            /* What a discarded range reads is the driver's choice; what it
             * changed must be in the bitmaps. */
            relearn(run, off, len);
            int64_t lo = len, hi = -1;
            for (int64_t k = 0; k < len; k++) {
                if (before[k] != run->model[off + k] || !run->known[off + k]) {
                    lo = MIN(lo, k);
                    hi = k;
                }
            }
            me = hi < 0 ? Range{off, off} : Range{off + lo, off + hi + 1};
        } else {
            what = "read";
            changes = false;
            ret = blk_co_preadv(run->blk, off, static_cast<unsigned int>(len), &yiov,
                                BdrvRequestFlags(0));
            if (ret == 0) {
                for (int64_t k = 0; k < len; k++) {
                    if (run->known[off + k] && buf[k] != run->model[off + k]) {
                        char msg[160];
                        snprintf(msg, sizeof(msg),
                                 "guest %d read at %" PRId64 "+%" PRId64
                                 ": byte %" PRId64 " differs from the model",
                                 g->id, off, len, off + k);
                        run->fail(msg);
                        break;
                    }
                }
            }
        }
        if (ret < 0 && changes && kind != 7) {
            relearn(run, off, len);
        }
        run->note("g%d %s %" PRId64 " %" PRId64 " -> %d%s", g->id, what, off, len, ret,
                  during_job ? " (job)" : "");
        if (changes && ret == 0 && during_job && me.start < me.end) {
            run->written.push_back(me);
        }
        std::erase(run->active, &lock);
        yvor_co_queue_restart_all(&run->range_queue);
        run->ops_done++;
        /* Let the job and the other guests run. */
        yvor_co_sleep_ns(YVOR_CLOCK_REALTIME, static_cast<int64_t>(g->rng() % 200) * 1000);
    }
    g->done = true;
}

/* Wakes the guests that wait in q, from a bottom half: drained_end runs
 * inside the block layer's drain. */
void wake_guests(CoQueue *q)
{
    aio_bh_schedule_oneshot(
        testsupport::main_context(),
        [](void *opaque) {
            yvor_coroutine_enter(yvor_coroutine_create(
                [](void *q2) { yvor_co_queue_restart_all(static_cast<CoQueue *>(q2)); }, opaque));
        },
        q);
}

const BlockDevOps guest_dev_ops = {
    .drained_begin = [](void *opaque) { static_cast<ModelRun *>(opaque)->quiesced++; },
    .drained_end =
        [](void *opaque) {
            ModelRun *run = static_cast<ModelRun *>(opaque);
            if (--run->quiesced == 0) {
                wake_guests(&run->hold_queue);
            }
        },
};

/* ---- images ---- */

class JobModel : public testimg::Qcow2ImageTest {
protected:
    const char *dir_pattern() const override { return "jobmodel-XXXXXX"; }

    std::string create_qcow2(const char *name, int64_t size, int cluster,
                             const std::string &backing = "")
    {
        std::string f = path(name);
        std::string opts = "size=" + std::to_string(size) + ",cluster_size=" + std::to_string(cluster);
        if (!backing.empty()) {
            opts += ",backing_file=" + backing + ",backing_fmt=qcow2";
        }
        EXPECT_EQ(create(f, opts), "");
        return f;
    }

    std::string create_raw(const char *name, int64_t size)
    {
        std::string f = path(name);
        std::ofstream out(f, std::ios::binary);
        std::vector<char> zero(size, 0);
        out.write(zero.data(), size);
        return f;
    }

    /* Random contents for an image, written before the job; the ranges
     * written. */
    static std::vector<Range> fill(BlockBackend *blk, int64_t size, std::mt19937_64 &rng)
    {
        std::vector<Range> ranges;
        std::vector<uint8_t> buf;
        for (int i = 0; i < 12; i++) {
            int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size / 512)) * 512;
            int64_t len = std::min(static_cast<int64_t>(1 + rng() % 512) * 512, size - off);
            buf.resize(len);
            for (auto &b : buf) {
                b = static_cast<uint8_t>(rng());
            }
            if (rng() % 4 == 0) {
                EXPECT_EQ(blk_pwrite_zeroes(blk, off, static_cast<int>(len), BdrvRequestFlags(0)), 0);
            } else {
                EXPECT_EQ(blk_pwrite(blk, off, buf.data(), static_cast<int>(len), BdrvRequestFlags(0)),
                          len) << "at " << off << " of " << size << " in " << blk_bs(blk)->filename;
            }
            ranges.push_back({off, off + len});
        }
        return ranges;
    }

    static std::vector<uint8_t> read_node(BlockDriverState *bs, int64_t len)
    {
        BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
        EXPECT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
        std::vector<uint8_t> v(len);
        int ret = -EIO;
        for (int attempt = 0; attempt < 3 && ret < 0; attempt++) {
            ret = blk_pread(blk, 0, v.data(), static_cast<int>(len));
        }
        std::string chain;
        for (BlockDriverState *n = bs; n; n = n->backing ? n->backing->bs : nullptr) {
            chain += std::string(" ") + n->node_name + "(" + (n->drv ? n->drv->format_name : "none") +
                     ")";
        }
        EXPECT_EQ(ret, len) << "reading" << chain;
        blk_unref(blk);
        return v;
    }

    /* Options for a qcow2 node of file f, with the debug filter under it
     * when `rules` is set. */
    static void put_node(YDict *o, const std::string &prefix, const std::string &f,
                         const std::vector<std::pair<std::string, std::string>> *rules,
                         const char *driver = "qcow2")
    {
        ydict_put_str(o, (prefix + "driver").c_str(), driver);
        if (!rules) {
            ydict_put_str(o, (prefix + "file.driver").c_str(), "file");
            ydict_put_str(o, (prefix + "file.filename").c_str(), f.c_str());
            return;
        }
        ydict_put_str(o, (prefix + "file.driver").c_str(), "blkdebug");
        ydict_put_str(o, (prefix + "file.image.driver").c_str(), "file");
        ydict_put_str(o, (prefix + "file.image.filename").c_str(), f.c_str());
        for (const auto &[k, v] : *rules) {
            ydict_put_str(o, (prefix + "file." + k).c_str(), v.c_str());
        }
    }

    static std::vector<std::pair<std::string, std::string>> error_rules(const Config &c, bool write)
    {
        std::vector<std::pair<std::string, std::string>> r;
        r.push_back({"inject-error.0.event", write ? "write_aio" : "read_aio"});
        r.push_back({"inject-error.0.errno", std::to_string(c.err_errno)});
        r.push_back({"inject-error.0.once", c.err_once ? "on" : "off"});
        if (c.err_sector >= 0) {
            r.push_back({"inject-error.0.sector", std::to_string(c.err_sector)});
        }
        if (c.err_after_flush) {
            r.push_back({"inject-error.0.state", "2"});
            r.push_back({"set-state.0.event", "flush_to_disk"});
            r.push_back({"set-state.0.state", "1"});
            r.push_back({"set-state.0.new_state", "2"});
        }
        return r;
    }

    static BlockDriverState *open_node(YDict *opts, int flags)
    {
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, opts, flags, &err);
        EXPECT_NE(bs, nullptr) << (err ? error_get_pretty(err) : "");
        error_free(err);
        return bs;
    }

    static void expect_clean(const std::string &f, bool errors, ModelRun &run)
    {
        YDict *o = ydict_new();
        put_node(o, "", f, nullptr);
        BlockDriverState *bs = open_node(o, BDRV_O_SKIP_BACKING);
        if (!bs) {
            run.fail("cannot reopen " + f);
            return;
        }
        BdrvCheckResult res = {};
        int ret = bdrv_check(bs, &res, BdrvCheckMode(0));
        /* A failed write may leak clusters; nothing may be corrupt. */
        if (ret < 0 || res.corruptions || res.check_errors || (!errors && res.leaks)) {
            char msg[200];
            snprintf(msg, sizeof(msg), "check of %s: ret %d corruptions %d leaks %d errors %d",
                     f.c_str(), ret, res.corruptions, res.leaks, res.check_errors);
            run.fail(msg);
        }
        bdrv_unref(bs);
    }

public:
    void run_seed(Scenario sc, uint64_t seed, bool verbose);
};

void compare(ModelRun &run, const char *what, const std::vector<uint8_t> &got,
             const std::vector<uint8_t> &want, const std::vector<uint8_t> *known, int64_t from,
             int64_t to)
{
    for (int64_t i = from; i < to; i++) {
        if ((!known || (*known)[i]) && got[i] != want[i]) {
            char msg[160];
            snprintf(msg, sizeof(msg), "%s: byte %" PRId64 " is %u, wants %u", what, i, got[i],
                     want[i]);
            run.fail(msg);
            return;
        }
    }
}

void JobModel::run_seed(Scenario sc, uint64_t seed, bool verbose)
{
    ModelRun run;
    run.cfg = make_config(sc, seed);
    const Config &c = run.cfg;
    std::mt19937_64 rng(seed * 7919 + sc);
    const int64_t size = c.size;
    const bool errors = c.err != ERR_NONE;
    SCOPED_TRACE(c.describe());

    /* The chain: [base <-] [mid <-] top, the guest on top. */
    std::string base, mid, top, tgt;
    std::vector<uint8_t> lower; /* mid over base, for a commit */
    if (c.with_base) {
        base = create_qcow2("base.qcow2", c.base_size, c.cluster_size);
        BlockBackend *b = open(base, BDRV_O_READ_WRITE);
        fill(b, c.base_size, rng);
        blk_unref(b);
    }
    if (sc == COMMIT) {
        mid = create_qcow2("mid.qcow2", size, c.cluster_size, base);
        BlockBackend *b = open(mid, BDRV_O_READ_WRITE);
        fill(b, size, rng);
        blk_unref(b);
    }
    top = create_qcow2("top.qcow2", size, c.cluster_size, sc == COMMIT ? mid : base);
    std::vector<Range> filled;
    {
        BlockBackend *b = open(top, BDRV_O_READ_WRITE);
        filled = fill(b, size, rng);
        run.model = read_node(blk_bs(b), size);
        if (sc == COMMIT) {
            lower = read_node(blk_bs(b)->backing->bs, size);
        }
        blk_unref(b);
    }

    /* Where the error goes: the node the job reads (the top, or the middle
     * of a commit) or the node it writes (target or base). */
    std::vector<std::pair<std::string, std::string>> read_rules = error_rules(c, false);
    std::vector<std::pair<std::string, std::string>> write_rules = error_rules(c, true);
    const auto *src_rules = c.err == ERR_SOURCE_READ ? &read_rules : nullptr;
    const auto *dst_rules = c.err == ERR_TARGET_WRITE ? &write_rules : nullptr;
    /* The chain is opened bottom-up, each backing node by reference: the
     * debug filter's options would meet the name in the header above. */
    int flags = BDRV_O_READ_WRITE | (c.source_unmap ? BDRV_O_DISCARD_UNMAP : 0);
    const std::vector<std::pair<std::string, std::string>> *base_rules = nullptr, *mid_rules = nullptr,
                                                          *top_rules = src_rules;
    if (sc == COMMIT) {
        mid_rules = src_rules;
        base_rules = dst_rules;
        top_rules = nullptr;
    } else if (sc == ACTIVE_COMMIT) {
        base_rules = dst_rules;
    }
    std::vector<BlockDriverState *> refs;
    const char *below = nullptr;
    const std::pair<const std::string *, const std::vector<std::pair<std::string, std::string>> *>
        layers[] = {{&base, base_rules}, {&mid, mid_rules}};
    const char *const names[] = {"jm-base", "jm-mid"};
    for (int l = 0; l < 2; l++) {
        if (layers[l].first->empty()) {
            continue;
        }
        YDict *lo = ydict_new();
        put_node(lo, "", *layers[l].first, layers[l].second);
        ydict_put_str(lo, "node-name", names[l]);
        if (below) {
            ydict_put_str(lo, "backing", below);
        }
        /* Backing layers open read-only; the commits reopen them. */
        BlockDriverState *n = open_node(lo, flags & ~BDRV_O_READ_WRITE);
        ASSERT_NE(n, nullptr);
        refs.push_back(n);
        below = names[l];
    }
    YDict *o = ydict_new();
    put_node(o, "", top, top_rules);
    if (below) {
        ydict_put_str(o, "backing", below);
    }
    BlockDriverState *topbs = open_node(o, flags);
    for (BlockDriverState *n : refs) {
        bdrv_unref(n);
    }
    ASSERT_NE(topbs, nullptr);
    run.blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(run.blk, topbs, &error_abort), 0);
    blk_set_dev_ops(run.blk, &guest_dev_ops, &run);
    bdrv_unref(topbs);
    bdrv_ref(topbs); /* kept for its bitmaps after a pivot */

    BdrvDirtyBitmap *inc = nullptr;
    std::vector<Range> inc_marked;
    if (sc == BACKUP && c.sync == MIRROR_SYNC_MODE_INCREMENTAL) {
        /* As if it had tracked the writes above. */
        inc = bdrv_create_dirty_bitmap(topbs, BCL, "inc", &error_abort);
        for (const Range &r : filled) {
            bdrv_set_dirty_bitmap(inc, r.start, r.end - r.start);
        }
        for (int64_t o2 = 0; o2 < size; o2 += BCL) {
            if (bdrv_get_dirty_locked(topbs, inc, o2)) {
                inc_marked.push_back({o2, MIN(o2 + BCL, size)});
            }
        }
    }
    run.known.assign(size, 1);
    std::vector<uint8_t> start = run.model;
    /* The backup clusters that the top itself allocates at the start. */
    std::vector<bool> top_alloc(DIV_ROUND_UP(size, BCL));
    for (int64_t k = 0; k < static_cast<int64_t>(top_alloc.size()); k++) {
        int64_t end = MIN((k + 1) * BCL, size);
        for (int64_t o2 = k * BCL; o2 < end && !top_alloc[k];) {
            int64_t pnum = 0;
            top_alloc[k] = bdrv_is_allocated(topbs, o2, end - o2, &pnum) != 0;
            if (pnum == 0) {
                break;
            }
            o2 += pnum;
        }
    }
    BlockDriverState *midbs = sc == COMMIT ? topbs->backing->bs : nullptr;
    BlockDriverState *basebs = nullptr;
    if (sc == COMMIT) {
        basebs = midbs->backing->bs;
    } else if (sc == ACTIVE_COMMIT) {
        basebs = topbs->backing->bs;
    }
    BdrvDirtyBitmap *watch = bdrv_create_dirty_bitmap(topbs, c.watch_granularity, "watch",
                                                      &error_abort);

    /* The target. */
    BlockDriverState *target = nullptr;
    if (sc == MIRROR || sc == BACKUP) {
        YDict *t = ydict_new();
        int tflags = BDRV_O_READ_WRITE | (c.target_unmap ? BDRV_O_DISCARD_UNMAP : 0);
        if (c.raw_target) {
            tgt = create_raw("target.raw", size);
            put_node(t, "", tgt, dst_rules, "raw");
        } else if (sc == MIRROR && c.sync == MIRROR_SYNC_MODE_TOP) {
            tgt = create_qcow2("target.qcow2", size, c.cluster_size == 4096 ? 65536 : c.cluster_size,
                               base);
            put_node(t, "", tgt, dst_rules);
            tflags |= BDRV_O_SKIP_BACKING;
        } else {
            tgt = create_qcow2("target.qcow2", size, c.cluster_size);
            put_node(t, "", tgt, dst_rules);
        }
        target = open_node(t, tflags);
        ASSERT_NE(target, nullptr);
    }

    /* The job. */
    BlockJob *job = nullptr;
    Error *err = nullptr;
    switch (sc) {
    case MIRROR:
        mirror_start("j", topbs, target, nullptr, 0, c.granularity, c.buf_size, c.sync,
                     c.sync == MIRROR_SYNC_MODE_TOP ? MIRROR_OPEN_BACKING_CHAIN
                                                    : MIRROR_LEAVE_BACKING_CHAIN,
                     c.policy, c.policy, c.unmap, nullptr, &err);
        break;
    case COMMIT:
        /* The base's own name goes into the top's header (its node name
         * would be the debug filter's description). */
        commit_start("j", topbs, basebs, midbs, 0, c.policy, base.c_str(), nullptr, &err);
        break;
    case ACTIVE_COMMIT:
        commit_active_start("j", topbs, basebs, BLOCK_JOB_DEFAULT, 0, c.policy, nullptr, nullptr,
                            nullptr, false, &err);
        break;
    case BACKUP:
        job = backup_job_create("j", topbs, target, 0, c.sync, inc, false, c.policy, c.policy,
                                BLOCK_JOB_DEFAULT, nullptr, nullptr, nullptr, &err);
        if (job) {
            block_job_start(job);
        }
        break;
    }
    ASSERT_EQ(err, nullptr) << error_get_pretty(err);
    job = block_job_get("j");
    ASSERT_NE(job, nullptr);
    block_job_ref(job);
    run.job_running = true;

    std::vector<Guest> guests(c.guests);
    for (int i = 0; i < c.guests; i++) {
        guests[i].run = &run;
        guests[i].id = i;
        guests[i].rng.seed(seed * 31 + i * 7 + sc);
        Coroutine *co = yvor_coroutine_create(guest_entry, &guests[i]);
        yvor_coroutine_enter(co);
    }
    auto guests_done = [&] {
        for (const Guest &g : guests) {
            if (!g.done) {
                return false;
            }
        }
        return true;
    };
    auto guests_idle = [&] {
        int running = 0;
        for (const Guest &g : guests) {
            running += !g.done;
        }
        return run.held == running;
    };

    /* The controller: resumes a job stopped on an error, finishes the job
     * at the configured moment (holding the guests first when asked),
     * watches it end. Commit and backup (but sync none) end by themselves
     * when they are not cancelled. */
    const bool self_ending = sc == COMMIT || (sc == BACKUP && c.sync != MIRROR_SYNC_MODE_NONE);
    const bool complete = c.finish == FINISH_COMPLETE && !(sc == BACKUP);
    const bool act = !(self_ending && c.finish == FINISH_COMPLETE);
    bool held_finish = false;
    while (job->status != BLOCK_JOB_STATUS_NULL) {
        /* A job stopped on an error (maybe inside a call below that polls)
         * waits for nothing but this resume: look before waiting. */
        if (job->user_paused && job->iostatus != BLOCK_DEVICE_IO_STATUS_OK) {
            block_job_user_resume(job, &error_abort);
            continue;
        }
        aio_poll(testsupport::main_context(), true);
        if (job->status == BLOCK_JOB_STATUS_NULL) {
            break;
        }
        if (!act || run.finish_issued || (run.ops_done < c.finish_after && !guests_done())) {
            continue;
        }
        if (c.hold_guests && !guests_done()) {
            run.hold = true;
            if (!guests_idle()) {
                continue;
            }
            held_finish = true;
        }
        if (complete) {
            if (!job->ready || job->pause_count) {
                continue;
            }
            Error *cerr = nullptr;
            block_job_complete(job, &cerr);
            if (cerr) {
                /* Out of step again after an error: later. */
                std::string text = error_get_pretty(cerr);
                if (run.log.empty() || run.log.back() != text) {
                    run.log.push_back(text);
                }
                error_free(cerr);
                continue;
            }
            run.note("complete");
        } else {
            run.note(c.finish == FINISH_FORCE_CANCEL ? "force cancel" : "cancel");
            block_job_cancel(job, c.finish == FINISH_FORCE_CANCEL);
        }
        run.finish_issued = true;
    }
    run.job_running = false;
    const int job_ret = job->ret;
    const bool cancelled = job->cancelled;
    run.note("job ended: ret %d cancelled %d", job_ret, cancelled);
    block_job_unref(job);
    if (held_finish && c.finish == FINISH_CANCEL && job_ret == 0 && !cancelled) {
        /* Cancelled in step: the target holds the disk of that moment. */
        if (sc == MIRROR && blk_bs(run.blk) != target) {
            if (!target->backing && c.sync == MIRROR_SYNC_MODE_TOP) {
                /* The target of sync top reads through its backing file. */
                EXPECT_EQ(bdrv_open_backing_file(target, nullptr, "backing", &error_abort), 0);
            }
            compare(run, "target after an in-step cancel", read_node(target, size), run.model,
                    &run.known, 0, size);
        } else if (sc == ACTIVE_COMMIT && blk_bs(run.blk) != basebs) {
            compare(run, "base after an in-step cancel", read_node(basebs, size), run.model,
                    &run.known, 0, size);
        }
    }
    run.hold = false;
    wake_guests(&run.hold_queue);
    while (!guests_done()) {
        aio_poll(testsupport::main_context(), true);
    }

    /* The guest disk against the model, then the model from the disk. */
    std::vector<uint8_t> guest = read_node(blk_bs(run.blk), size);
    compare(run, "guest disk", guest, run.model, &run.known, 0, size);
    run.model = guest;
    bool pivoted = false;
    switch (sc) {
    case MIRROR:
        pivoted = blk_bs(run.blk) == target;
        if (c.finish == FINISH_COMPLETE && job_ret == 0 && !pivoted) {
            run.fail("completed mirror did not pivot");
        }
        break;
    case ACTIVE_COMMIT:
        pivoted = blk_bs(run.blk) == basebs;
        if (c.finish == FINISH_COMPLETE && job_ret == 0 && !pivoted) {
            run.fail("completed active commit did not pivot");
        }
        break;
    case COMMIT:
        if (job_ret == 0 && !cancelled) {
            if (topbs->backing == nullptr || topbs->backing->bs != basebs) {
                run.fail("committed top does not name the base");
            } else {
                compare(run, "base after commit", read_node(basebs, size), lower, nullptr, 0,
                        size);
            }
        }
        break;
    case BACKUP:
        if (c.err == ERR_TARGET_WRITE && !c.err_once) {
            /* A lasting error fails reads of the target too. */
        } else if (job_ret == 0 && !cancelled) {
            std::vector<uint8_t> got = read_node(target, size);
            if (c.sync == MIRROR_SYNC_MODE_FULL) {
                compare(run, "full backup", got, start, nullptr, 0, size);
            } else if (c.sync == MIRROR_SYNC_MODE_TOP) {
                for (int64_t k = 0; k < static_cast<int64_t>(top_alloc.size()); k++) {
                    if (top_alloc[k]) {
                        compare(run, "top backup", got, start, nullptr, k * BCL,
                                MIN((k + 1) * BCL, size));
                    }
                }
            } else {
                for (const Range &r : inc_marked) {
                    compare(run, "incremental backup", got, start, nullptr, r.start, r.end);
                }
            }
        } else if (c.sync == MIRROR_SYNC_MODE_NONE && cancelled) {
            /* What the guest changed during the job is kept as it was. */
            std::vector<uint8_t> got = read_node(target, size);
            for (const Range &r : run.written) {
                int64_t from = YVOR_ALIGN_DOWN(r.start, BCL);
                int64_t to = MIN(YVOR_ALIGN_UP(r.end, BCL), size);
                compare(run, "sync none backup", got, start, nullptr, from, to);
            }
        }
        break;
    }
    if (c.err == ERR_NONE && job_ret < 0 && !(cancelled && job_ret == -ECANCELED)) {
        run.fail("job failed without an injected error");
    }

    /* Every range written while the job ran is in the bitmaps. */
    auto covers = [&](BdrvDirtyBitmap *bm, const char *name) {
        for (const Range &r : run.written) {
            for (int64_t o2 = r.start; o2 < r.end;) {
                if (!bdrv_get_dirty_locked(topbs, bm, o2)) {
                    char msg[160];
                    snprintf(msg, sizeof(msg), "bitmap %s misses byte %" PRId64 " of %" PRId64
                             "+%" PRId64, name, o2, r.start, r.end - r.start);
                    run.fail(msg);
                    return;
                }
                o2 = YVOR_ALIGN_DOWN(o2, static_cast<int64_t>(bdrv_dirty_bitmap_granularity(bm))) +
                     bdrv_dirty_bitmap_granularity(bm);
            }
        }
    };
    covers(watch, "watch");
    bdrv_release_dirty_bitmap(topbs, watch);
    if (inc) {
        BdrvDirtyBitmap *now = bdrv_find_dirty_bitmap(topbs, "inc");
        if (!now) {
            run.fail("the incremental bitmap is gone");
        } else {
            covers(now, "inc");
            bdrv_release_dirty_bitmap(topbs, now);
        }
    }

    /* Close everything, then the files as they stand. */
    blk_set_dev_ops(run.blk, nullptr, nullptr);
    blk_unref(run.blk);
    bdrv_unref(topbs);
    if (target) {
        bdrv_unref(target);
    }
    /* Wake-ups still queued point into this run. */
    while (aio_poll(testsupport::main_context(), false)) {
    }
    std::string image = top;
    if (pivoted) {
        image = sc == MIRROR ? tgt : base;
    }
    if (!(sc == MIRROR && pivoted && c.raw_target)) {
        expect_clean(image, errors, run);
    }
    /* The independent reader sees single images, no backing chains. */
    bool standalone = pivoted ? (sc == ACTIVE_COMMIT || (!c.raw_target && c.sync != MIRROR_SYNC_MODE_TOP))
                              : !c.with_base;
    if (standalone && !(sc == MIRROR && pivoted && c.raw_target) && fmttest::have_7zz()) {
        std::string out = path("7zz");
        testtool::Tool t = testtool::run_tool({"7zz", "x", "-y", "-o" + out, image});
        std::vector<uint8_t> seen;
        /* 7-Zip takes the "reads as zeroes" flag of a zero cluster that
         * keeps its allocation for part of the cluster's offset, so it may
         * find the image one byte short ("Unexpected end of archive")
         * while it extracts the disk: that alone is no failure. */
        bool short_by_flag = t.out.find("Unexpected end of archive") != std::string::npos;
        if (t.status != 0 && !short_by_flag) {
            run.fail("7zz fails on " + image + ": " + t.out);
        } else if (GDir *d = g_dir_open(out.c_str(), 0, nullptr)) {
            const char *name = g_dir_read_name(d);
            seen = name ? fmttest::file_bytes(out + "/" + name) : fmttest::Bytes();
            g_dir_close(d);
        }
        if ((t.status == 0 || short_by_flag) && seen.empty()) {
            run.fail("7zz extracted nothing from " + image);
        }
        std::string rm = "rm -rf '" + out + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
        if (!seen.empty()) {
            seen.resize(size);
            compare(run, "independent reader", seen, run.model, nullptr, 0, size);
        }
    }
    for (const std::string &f : {base, mid, top, tgt}) {
        if (!f.empty()) {
            unlink(f.c_str());
        }
    }

    if (!run.failures.empty() || verbose) {
        std::string text = c.describe() + "\n";
        for (const std::string &f : run.failures) {
            text += "  FAIL " + f + "\n";
        }
        for (const std::string &l : run.log) {
            text += "  " + l + "\n";
        }
        if (!run.failures.empty()) {
            ADD_FAILURE() << text << "replay: YVOR_JOBMODEL_SEED=" << seed
                          << " build/test_jobmodel --gtest_filter=JobModel."
                          << scenario_names[sc];
        } else {
            printf("%s", text.c_str());
        }
    }
}

/* The seeds of a run: fixed in the suite, chosen by hand otherwise. */
void run_scenario(JobModel *t, Scenario sc)
{
    const char *one = getenv("YVOR_JOBMODEL_SEED");
    const char *many = getenv("YVOR_JOBMODEL_SEEDS");
    if (one) {
        t->run_seed(sc, strtoull(one, nullptr, 10), true);
        return;
    }
    uint64_t first = 1;
#if defined(YVOR_SANITIZE_ADDRESS) || defined(YVOR_SANITIZE_THREAD)
    uint64_t count = 3;
#else
    uint64_t count = 6;
#endif
    bool long_run = many != nullptr;
    if (long_run) {
        count = strtoull(many, nullptr, 10);
        const char *f = getenv("YVOR_JOBMODEL_FIRST");
        first = f ? strtoull(f, nullptr, 10) : 1000;
    }
    for (uint64_t s = first; s < first + count; s++) {
        if (long_run) {
            fprintf(stderr, "jobmodel: %s\n", make_config(sc, s).describe().c_str());
        }
        t->run_seed(sc, s, false);
        if (t->HasFailure() && !long_run) {
            return;
        }
    }
}

TEST_F(JobModel, mirror) { run_scenario(this, MIRROR); }
TEST_F(JobModel, commit) { run_scenario(this, COMMIT); }
TEST_F(JobModel, active_commit) { run_scenario(this, ACTIVE_COMMIT); }
TEST_F(JobModel, backup) { run_scenario(this, BACKUP); }

} // namespace
