/*
 * Killed writers of snapshot and bitmap metadata: a child process runs a
 * fixed sequence of snapshot creations, a revert, a deletion and bitmap
 * stores, and dies (SIGKILL) just before its N-th metadata write through a
 * counting filter under the qcow2 node. For every N tried, the image then
 * opens, a repair leaves a check clean, the active layer holds what it held
 * before or after the operation that was cut, and every snapshot left holds
 * what it was created with.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/block_image.h"
#include "../../block/qcow2.h"
#include "block/block-backend.h"
#include "block/dirty-bitmap.h"
#include "block/snapshot.h"
#include "yapi/ymp/ydict.h"
#include "yvor/cutils.h"
#include "yvor/error.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* ---- the counting filter (child side) ---- */

std::atomic<bool> g_armed;
// Armed writes counted so far. It runs on across all steps and is not reset between them, so one
// number N names a single point in the whole sequence.
std::atomic<long> g_writes;
long g_kill_at; /* 0: never */

int killer_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    return bs->file ? 0 : -EINVAL;
}

// Reads pass straight through: they change nothing on disk, so they are no place to die.
int coroutine_fn killer_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                               YVORIOVector *yiov, int flags)
{
    return bdrv_co_preadv(bs->file, (int64_t)offset, (unsigned)bytes, yiov,
                          (BdrvRequestFlags)flags);
}

// The kill comes before the request is forwarded, so write N never reaches the file while writes 1
// to N-1 were already handed down. The test of g_armed comes first and short-circuits, so unarmed
// writes do not advance the counter. The first armed write makes it 1, which is why a g_kill_at of
// 0 never matches.
int coroutine_fn killer_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                YVORIOVector *yiov, int flags)
{
    if (g_armed && ++g_writes == g_kill_at) {
        kill(getpid(), SIGKILL);
    }
    return bdrv_co_pwritev(bs->file, (int64_t)offset, (unsigned)bytes, yiov,
                           (BdrvRequestFlags)flags);
}

int64_t killer_getlength(BlockDriverState *bs)
{
    return bdrv_getlength(bs->file->bs);
}

int killer_truncate(BlockDriverState *bs, int64_t offset, PreallocMode prealloc, Error **errp)
{
    return bdrv_truncate(bs->file, offset, prealloc, errp);
}

// Of these callbacks just the pwritev one looks at the counter, so a truncation that resizes the
// file is not a kill point of its own.
const BlockDriver bdrv_killer = {
    .format_name = "test-write-killer",
    .is_filter = true,
    .bdrv_open = killer_open,
    .bdrv_co_preadv = killer_preadv,
    .bdrv_co_pwritev = killer_pwritev,
    .bdrv_truncate = killer_truncate,
    .bdrv_getlength = killer_getlength,
    .bdrv_child_perm = bdrv_filter_default_perms,
};

/* ---- the sequence and what each step leaves ---- */

constexpr int64_t kGuest = 4 << 20;

// Since 31 is odd, the bytes within a run of 256 all differ, and the i >> 11 term shifts each 2
// KiB block against the one before: with seed 1, byte 0 is 1 and byte 2048 is 63488 + 1 + 1, which
// is 2 modulo 256. A block of data that ends up in the wrong place therefore shows up.
Bytes pattern(size_t len, int seed)
{
    Bytes v(len);
    for (size_t i = 0; i < len; i++) {
        v[i] = (uint8_t)(i * 31 + seed + (i >> 11));
    }
    return v;
}

struct Write {
    int64_t offset;
    size_t len;
    int seed;
};
// B covers the upper half of A (512 KiB to 1 MiB) and runs on to 1.5 MiB, so the revert has both
// overwritten and newly written data to undo. In the overlap the two patterns differ by one in
// each byte. C and D touch neither, and D ends inside a 4 KiB cluster.
const Write kA = {0, 1 << 20, 1}, kB = {512 << 10, 1 << 20, 2}, kC = {2 << 20, 512 << 10, 3},
            kD = {(3 << 20) + 4096, 300000, 4};

// Takes the contents by value and returns the changed copy, so the state it starts from stays
// intact. The write must fit inside g, as nothing is resized here.
Bytes apply(Bytes g, const Write &w)
{
    const Bytes p = pattern(w.len, w.seed);
    std::copy(p.begin(), p.end(), g.begin() + w.offset);
    return g;
}

/* Guest contents: A; B over A; after the revert C over A; D over that. */
struct States {
    Bytes a, b, c, d;
    States()
    {
        a = apply(Bytes(kGuest, 0), kA);
        b = apply(a, kB);
        // C builds on a and not on b, because the revert to s1 has dropped B by then.
        c = apply(a, kC);
        d = apply(c, kD);
    }
};

/* One metadata operation of the sequence: the active contents and the
 * snapshots (name -> contents) before and after it. */
struct Step {
    const char *what;
    const Bytes *active_before, *active_after;
    std::vector<std::pair<std::string, const Bytes *>> snaps_before, snaps_after;
};

// The position in this list is the number the child logs, so entries must stay in the order of the
// begin() calls in Child. The steps hold pointers into s, which has to outlive them. Snapshots are
// listed in the order in which the image is expected to return them.
std::vector<Step> steps(const States &s)
{
    using S = std::vector<std::pair<std::string, const Bytes *>>;
    const S s1 = {{"s1", &s.a}}, s12 = {{"s1", &s.a}, {"s2", &s.b}},
            s13 = {{"s1", &s.a}, {"s3", &s.d}};
    return {
        {"create s1", &s.a, &s.a, {}, s1},
        {"create s2", &s.b, &s.b, s1, s12},
        {"revert to s1", &s.b, &s.a, s12, s12},
        {"delete s2", &s.c, &s.c, s12, s1},
        {"store bitmap at close", &s.d, &s.d, s1, s1},
        {"open marking the bitmap in use", &s.d, &s.d, s1, s1},
        {"create s3 with a bitmap", &s.d, &s.d, s1, s13},
        {"store bitmap again at close", &s.d, &s.d, s13, s13},
    };
}

class Qcow2Crash : public testimg::Qcow2ImageTest {
protected:
    const char *dir_pattern() const override { return "qcow2-crash-XXXXXX"; }

    static Bytes read_all(BlockBackend *blk)
    {
        Bytes b(kGuest);
        EXPECT_EQ(blk_pread(blk, 0, b.data(), (int)kGuest), (int)kGuest);
        return b;
    }

    /* Runs the child; its exit status. */
    int run_child(const std::string &img, const std::string &log, long kill_at)
    {
        // The writer is this same test binary started again, so the kill takes down a separate
        // process and leaves the test running. The environment carries the parameters, and without
        // them Child skips itself.
        g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
        EXPECT_NE(self, nullptr);
        g_autofree char *cmd = g_strdup_printf(
            "QCOW2_CRASH_IMAGE='%s' QCOW2_CRASH_LOG='%s' QCOW2_CRASH_AT=%ld '%s' "
            "--gtest_filter=Qcow2Crash.Child >/dev/null 2>&1",
            img.c_str(), log.c_str(), kill_at, self);
        // This is a wait status from system(), not a plain exit code, so callers must take it
        // apart with the WIF macros.
        return system(cmd);
    }
};

/* The writer: the sequence of steps, each announced in the log first. */
TEST_F(Qcow2Crash, Child)
{
    const char *f = g_getenv("QCOW2_CRASH_IMAGE");
    if (!f) {
        GTEST_SKIP() << "only run as the writer of SnapshotAndBitmapWritersKilledAnywhere";
    }
    // The driver is registered once per process, even if the test body is run repeatedly.
    static bool registered;
    if (!registered) {
        bdrv_register(&bdrv_killer);
        registered = true;
    }
    g_kill_at = atol(g_getenv("QCOW2_CRASH_AT"));
    FILE *log = fopen(g_getenv("QCOW2_CRASH_LOG"), "w");
    ASSERT_NE(log, nullptr);
    // SIGKILL discards whatever stdio still buffers. Unbuffered, the step number is in the file
    // before the step starts, and the parent can rely on the last line.
    setvbuf(log, nullptr, _IONBF, 0);

    // Stacks qcow2 on the counting filter on the plain file. The backend takes its own reference
    // in blk_insert_bs, so dropping the one from bdrv_open leaves the backend as the holder, and a
    // later blk_unref closes the image.
    auto open_rw = [&]() {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        ydict_put_str(o, "file.driver", "test-write-killer");
        ydict_put_str(o, "file.file.driver", "file");
        ydict_put_str(o, "file.file.filename", f);
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, o, BDRV_O_READ_WRITE, &err);
        EXPECT_NE(bs, nullptr) << (err ? error_get_pretty(err) : "");
        error_free(err);
        BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        EXPECT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
        bdrv_unref(bs);
        return blk;
    };
    auto write = [](BlockBackend *blk, const Write &w) {
        const Bytes p = pattern(w.len, w.seed);
        ASSERT_EQ(blk_pwrite(blk, w.offset, p.data(), (int)w.len, (BdrvRequestFlags)0),
                  (int)w.len);
        // Flushed while the counter is unarmed, so that what the guest write left cached is not
        // put off into the next counted step.
        ASSERT_EQ(blk_flush(blk), 0);
    };
    int step = 0;
    // Logs first and arms second: a kill at any counted write then finds its own step as the last
    // line. The first call logs 0, the index of "create s1".
    auto begin = [&]() {
        fprintf(log, "%d\n", step++);
        g_armed = true;
    };
    auto end = [&]() { g_armed = false; };
    auto snap = [](BlockBackend *blk, const char *name) {
        YVORSnapshotInfo sn = {};
        pstrcpy(sn.name, sizeof(sn.name), name);
        sn.date_sec = 1;
        ASSERT_EQ(bdrv_snapshot_create(blk_bs(blk), &sn), 0);
    };
    Error *err = nullptr;

    BlockBackend *blk = open_rw();
    write(blk, kA);
    begin(), snap(blk, "s1"), end();
    write(blk, kB);
    begin(), snap(blk, "s2"), end();
    begin();
    ASSERT_EQ(bdrv_snapshot_goto(blk_bs(blk), "s1", &err), 0);
    end();
    write(blk, kC);
    begin();
    ASSERT_EQ(bdrv_snapshot_delete(blk_bs(blk), nullptr, "s2", &err), 0);
    end();
    // Created before D is written, so that D dirties it: at 64 KiB granularity the range from 3
    // MiB + 4096 for 300000 bytes touches chunks 48 to 52. Being persistent, the bitmap is stored
    // when the image closes.
    BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(blk_bs(blk), 65536, "bm", &err);
    ASSERT_NE(bm, nullptr);
    bdrv_dirty_bitmap_set_persistance(bm, true);
    write(blk, kD);
    // Dropping the backend closes the image, and that close is the step under test.
    begin(), blk_unref(blk), end();
    // Opening is a counted step too, because it writes to the image to mark the stored bitmap as
    // in use.
    begin(), blk = open_rw(), end();
    ASSERT_NE(bdrv_find_dirty_bitmap(blk_bs(blk), "bm"), nullptr);
    begin(), snap(blk, "s3"), end();
    begin(), blk_unref(blk), end();
    // Reached when no kill took place. The parent reads the total from this line to learn the
    // range for N.
    fprintf(log, "done %ld\n", (long)g_writes);
    fclose(log);
}

/* With and without lazy reference counts (a killed writer then leaves
 * the image dirty, and the open repairs it). */
class Qcow2CrashKill : public Qcow2Crash, public testing::WithParamInterface<const char *> {};

TEST_P(Qcow2CrashKill, SnapshotAndBitmapWritersKilledAnywhere)
{
    // Declared before seq, whose steps point into it.
    const States states;
    const std::vector<Step> seq = steps(states);
    const std::string img = path("img.qcow2"), base = path("base.qcow2"), log = path("log");
    ASSERT_EQ(create(base, std::string("size=4M,cluster_size=4096") + GetParam()), "");
    // Each run starts from the same untouched base image, so write N falls at the place it had in
    // the counting run.
    auto fresh = [&]() {
        g_autofree char *cmd = g_strdup_printf("cp '%s' '%s'", base.c_str(), img.c_str());
        ASSERT_EQ(system(cmd), 0);
    };
    // Gives the text after the last inner newline: "0\n1\n2\n" yields "2". A log with one line is
    // returned whole, and a missing one as an empty string.
    auto last_line = [&]() {
        gchar *text = nullptr;
        g_file_get_contents(log.c_str(), &text, nullptr, nullptr);
        std::string t = text ? text : "";
        g_free(text);
        while (!t.empty() && t.back() == '\n') {
            t.pop_back();
        }
        const size_t nl = t.rfind('\n');
        return nl == std::string::npos ? t : t.substr(nl + 1);
    };

    /* A run without a kill counts the metadata writes. */
    fresh();
    int status = run_child(img, log, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const std::string done = last_line();
    ASSERT_EQ(done.substr(0, 5), "done ");
    const long total = atol(done.c_str() + 5);
    ASSERT_GT(total, (long)seq.size());
    RecordProperty("metadata_writes", std::to_string(total));

    std::vector<long> points;
    // The seed changes from run to run, so repeated runs sample different points; the trace below
    // prints it so that a failing choice can be repeated.
    const unsigned seed = (unsigned)g_get_monotonic_time();
    std::mt19937 rng(seed);
    if (total <= 60) {
        for (long n = 1; n <= total; n++) {
            points.push_back(n);
        }
    } else {
        // Up to 60 writes are all tried. Beyond that the first and last are always included and
        // random ones fill up to 60: for 200 writes, 1, 200 and 58 others. The set drops
        // duplicates, and the loop ends because more than 60 values exist here.
        std::set<long> chosen = {1, total};
        while (chosen.size() < 60) {
            chosen.insert(std::uniform_int_distribution<long>(1, total)(rng));
        }
        points.assign(chosen.begin(), chosen.end());
    }

    for (long n : points) {
        SCOPED_TRACE("killed before metadata write " + std::to_string(n) + " of " +
                     std::to_string(total) + " (seed " + std::to_string(seed) + ")");
        fresh();
        status = run_child(img, log, n);
        // system() goes through a shell. If the shell replaced itself with the child, the signal
        // shows directly; if it waited for the child, it reports 128 + 9 = 137. A child that ran
        // to the end exits with 0 and fails here.
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + 9))
            << "status " << status;
        const int k = atoi(last_line().c_str());
        ASSERT_LT(k, (int)seq.size());
        const Step &st = seq[k];
        SCOPED_TRACE(st.what);

        std::string msg;
        BlockBackend *blk = open(img, BDRV_O_READ_WRITE, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        BdrvCheckResult res = {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)(BDRV_FIX_ERRORS | BDRV_FIX_LEAKS)),
                  0);
        // Cleared so that the counts tested below come from the second, read-only check and not
        // from what the repair found.
        res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(res.corruptions, 0) << out;
        EXPECT_EQ(res.leaks, 0) << out;
        EXPECT_EQ(res.check_errors, 0) << out;
        const Bytes active = read_all(blk);
        // A mixture of the two states fails. They differ just for the revert, where B's or A's
        // contents are accepted; for the other steps this is an exact comparison.
        EXPECT_TRUE(active == *st.active_before || active == *st.active_after);

        YVORSnapshotInfo *tab = nullptr;
        const int nb = bdrv_snapshot_list(blk_bs(blk), &tab);
        std::vector<std::string> names;
        for (int i = 0; i < nb; i++) {
            names.push_back(tab[i].name);
        }
        g_free(tab);
        // Released before the image is opened again for each snapshot below.
        blk_unref(blk);

        auto names_of = [](const std::vector<std::pair<std::string, const Bytes *>> &v) {
            std::vector<std::string> r;
            for (const auto &p : v) {
                r.push_back(p.first);
            }
            return r;
        };
        // The order counts as well as the names.
        EXPECT_TRUE(names == names_of(st.snaps_before) || names == names_of(st.snaps_after));
        for (const std::string &name : names) {
            // A snapshot may be known on one side only: s2 cut during its deletion is found in
            // snaps_before, s1 cut during its creation in snaps_after. Where both lists have the
            // name, they point to the same contents.
            const Bytes *want = nullptr;
            for (const auto &p : st.snaps_after) {
                if (p.first == name) {
                    want = p.second;
                }
            }
            for (const auto &p : st.snaps_before) {
                if (p.first == name) {
                    want = p.second;
                }
            }
            ASSERT_NE(want, nullptr) << name;
            // Loading a snapshot replaces the view of the active layer, so each one gets its own
            // opening, without write access.
            blk = open(img, 0, &msg);
            ASSERT_NE(blk, nullptr) << msg;
            Error *err = nullptr;
            ASSERT_EQ(bdrv_snapshot_load_tmp(blk_bs(blk), nullptr, name.c_str(), &err), 0);
            EXPECT_TRUE(read_all(blk) == *want) << "snapshot " << name;
            blk_unref(blk);
        }
        // The next pass would copy over the image and log of the point that failed.
        if (HasFailure()) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Refcounts, Qcow2CrashKill, testing::Values("", ",lazy_refcounts=on"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             // Test names allow neither an empty string nor commas and equals
                             // signs, so the parameter is mapped to a word: "" starts with a null
                             // byte and becomes Eager.
                             return std::string(*info.param ? "Lazy" : "Eager");
                         });

} // namespace
