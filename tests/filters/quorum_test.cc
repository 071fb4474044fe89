/*
 * The quorum filter: votes over three children with one corrupted behind
 * its back (majority data, the report event, rewriting), no majority,
 * writes with failing children, the fifo pattern, and the open checks.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "common/block_image.h"
#include "common/support.h"
#include "yapi/ymp-event.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"

namespace {

// One emitted event in the form the tests compare. The position and length are in 512-byte
// sectors, so a request for bytes 4096 to 8191 appears as sector 8, count 8.
struct Event {
    std::string name;
    std::string node; /* "node-name" or "reference" */
    bool has_error;
    int64_t sector, count;
};
// Shared by record_event() and the tests, because the emit hook is a plain function with no
// argument for a context. SetUp() empties it, and a test that counts events after earlier I/O has
// to empty it again itself.
std::vector<Event> events;

// Stands in for the process's event emitter while a test runs. The strings are copied into
// std::string, so a record does not depend on the dictionary after the return.
void record_event(int, YDict *dict, Error **)
{
    Event e;
    e.name = ydict_get_str(dict, "event");
    YDict *data = ydict_get_ydict(dict, "data");
    // The event names its node under one of two keys. Where "node-name" is present it wins, and
    // that is the "cN" name open_quorum() gives a child.
    e.node = ydict_haskey(data, "node-name") ? ydict_get_str(data, "node-name")
                                             : ydict_get_str(data, "reference");
    e.has_error = ydict_haskey(data, "error");
    e.sector = ydict_get_int(data, "sector-num");
    e.count = ydict_get_int(data, "sectors-count");
    events.push_back(e);
}

class QuorumTest : public testing::Test {
protected:
    char *dir = nullptr;
    YMPEventFuncEmit saved = nullptr;

    void SetUp() override
    {
        testimg::init_block_layer();
        dir = testimg::make_temp_dir("quorum-XXXXXX");
        ASSERT_NE(dir, nullptr);
        // The old emitter is read before the new one is installed. TearDown() puts it back, so
        // later tests in the same process do not report into this recorder.
        saved = ymp_event_get_func_emit();
        ymp_event_set_func_emit(record_event);
        events.clear();
    }
    void TearDown() override
    {
        ymp_event_set_func_emit(saved);
        testimg::remove_temp_dir(dir);
    }

    std::string child(int i) { return std::string(dir) + "/c" + std::to_string(i) + ".img"; }

    // Gives children 0 to n-1 a file of 64 KiB of one byte value. The poke at offset 0 truncates,
    // so calling this again, as a loop over variants does, wipes the corruption left by the round
    // before.
    void make_children(int n, int fill)
    {
        for (int i = 0; i < n; i++) {
            poke(i, 0, std::vector<uint8_t>(1 << 16, (uint8_t)fill));
        }
    }

    /* Writes bytes into child i's file behind the filter's back. */
    void poke(int i, long off, const std::vector<uint8_t> &bytes)
    {
        // Offset 0 creates the file or cuts it to nothing first, so afterwards it holds just these
        // bytes. Another offset needs an existing file and changes only the given range. A test
        // that wants the rest of a child kept must therefore poke at a nonzero offset.
        FILE *f = fopen(child(i).c_str(), off ? "r+" : "w");
        ASSERT_NE(f, nullptr);
        fseek(f, off, SEEK_SET);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    std::vector<uint8_t> peek(int i, long off, size_t len)
    {
        std::vector<uint8_t> b(len);
        FILE *f = fopen(child(i).c_str(), "r");
        EXPECT_NE(f, nullptr);
        fseek(f, off, SEEK_SET);
        // The read must return exactly len bytes, so a child file shorter than off + len fails the
        // test.
        EXPECT_EQ(fread(b.data(), 1, len, f), len);
        fclose(f);
        return b;
    }

    /* Quorum over n file children named c0, c1, ...; extra "k=v" options. */
    BlockBackend *open_quorum(int n, std::vector<std::pair<const char *, const char *>> extra,
                              std::string *msg)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "quorum");
        for (int i = 0; i < n; i++) {
            /* std::string first: GCC 12 -O3 warns falsely (-Wrestrict) on "x" + string. */
            std::string p = std::string("children.") + std::to_string(i) + ".";
            ydict_put_str(o, (p + "driver").c_str(), "file");
            ydict_put_str(o, (p + "filename").c_str(), child(i).c_str());
            // Known node names let a test tell from an event which child was outvoted: child 1 is
            // reported as "c1".
            ydict_put_str(o, (p + "node-name").c_str(), (std::string("c") + std::to_string(i)).c_str());
        }
        // These go in after the numbered children, so a test can also add stray child keys.
        // OpenChecks passes "children.5.driver" with two children to make an array with a gap.
        for (auto [k, v] : extra) {
            ydict_put_str(o, k, v);
        }
        return open_opts(o, msg);
    }

    static BlockBackend *open_opts(YDict *o, std::string *msg)
    {
        return testimg::open_options_backend(o, msg);
    }
};

TEST_F(QuorumTest, MajorityWinsAndTheOddChildIsReported)
{
    for (bool rewrite : {false, true}) {
        SCOPED_TRACE(rewrite ? "rewrite-corrupted" : "report only");
        make_children(3, 0x11);
        // Bytes 4196 to 4205 of child 1 differ, which lies inside the 4096-byte read at 4096
        // below. Children 0 and 2 still agree, and their two votes reach the threshold of 2.
        poke(1, 4096 + 100, std::vector<uint8_t>(10, 0xee));
        events.clear();
        std::string msg;
        BlockBackend *blk = open_quorum(3, {{"vote-threshold", "2"},
                                            {"rewrite-corrupted", rewrite ? "on" : "off"}},
                                        &msg);
        ASSERT_NE(blk, nullptr) << msg;
        std::vector<uint8_t> back(4096);
        ASSERT_EQ(blk_pread(blk, 4096, back.data(), 4096), 4096);
        EXPECT_EQ(back, std::vector<uint8_t>(4096, 0x11));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "QUORUM_REPORT_BAD");
        EXPECT_EQ(events[0].node, "c1");
        // The child's read itself succeeded and only its content lost the vote, so the report
        // carries no error.
        EXPECT_FALSE(events[0].has_error);
        // The report covers the whole request, not just the ten odd bytes: 4096 / 512 = 8 for the
        // start and 4096 / 512 = 8 for the length.
        EXPECT_EQ(events[0].sector, 8);
        EXPECT_EQ(events[0].count, 8);
        blk_unref(blk);
        // Looks at the file after the node is released. With rewriting on, the majority's byte has
        // replaced the odd one; with it off, the read must have left the child alone.
        EXPECT_EQ(peek(1, 4096 + 100, 1)[0], rewrite ? 0x11 : 0xee);
    }
}

// Completion callback that stores the result over the caller's int. The caller starts it at 1 and
// polls until it changes.
void read_done(void *opaque, int ret)
{
    *(int *)opaque = ret;
}

/* A read into two pieces, the second below the first in memory: the caller
 * gets the bytes in the vector's order, whether the children agree or one
 * is outvoted and rewritten, and no child is written anything else. */
TEST_F(QuorumTest, ReadIntoPiecesOutOfMemoryOrder)
{
    std::vector<uint8_t> data(1 << 16);
    for (size_t i = 0; i < data.size(); i++) {
        // The i / 251 term keeps the pattern from repeating every 256 bytes, so swapped pieces
        // show up. The byte at 4096 is 16 and the one at 5120 is 20; with i * 7 alone both would
        // be 0.
        data[i] = (uint8_t)(i * 7 + i / 251);
    }
    for (bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "one child corrupted" : "children equal");
        for (int i = 0; i < 3; i++) {
            poke(i, 0, data);
        }
        if (corrupt) {
            // Bytes 5596 to 5605 fall in the second kilobyte of the request, the piece that lies
            // lower in memory. A rewrite that took the buffer in address order would put the wrong
            // data into the child.
            poke(2, 4096 + 1500, std::vector<uint8_t>(10, 0xee));
        }
        events.clear();
        std::string msg;
        BlockBackend *blk =
            open_quorum(3, {{"vote-threshold", "2"}, {"rewrite-corrupted", "on"}}, &msg);
        ASSERT_NE(blk, nullptr) << msg;

        std::vector<uint8_t> mem(2048, 0);
        // The first kilobyte of the request, from 4096, goes to the upper half of mem, and the
        // second, from 5120, to the lower half.
        struct iovec iov[2] = {{mem.data() + 1024, 1024}, {mem.data(), 1024}};
        YVORIOVector yiov;
        yvor_iovec_init_external(&yiov, iov, 2);
        // 1 means still running: a finished request gives 0 or a negative errno. The int, the
        // vector and mem must all outlive the request, hence the loop that polls until it
        // completes.
        int ret = 1;
        blk_aio_preadv(blk, 4096, &yiov, (BdrvRequestFlags)0, read_done, &ret);
        while (ret == 1) {
            aio_poll(blk_get_aio_context(blk), true);
        }
        ASSERT_EQ(ret, 0);
        EXPECT_TRUE(std::equal(mem.begin() + 1024, mem.end(), data.begin() + 4096));
        EXPECT_TRUE(std::equal(mem.begin(), mem.begin() + 1024, data.begin() + 5120));
        EXPECT_EQ(events.size(), corrupt ? 1u : 0u);
        blk_unref(blk);
        for (int i = 0; i < 3; i++) {
            // Compares whole files, so a rewrite at a wrong offset or of a healthy child is caught
            // too. In the corrupted round this also proves that child 2 was repaired.
            EXPECT_EQ(peek(i, 0, data.size()), data) << "child " << i;
        }
    }
}

TEST_F(QuorumTest, NoMajorityFailsWithEio)
{
    make_children(3, 0);
    // Three different values in sector 1 give three versions with one vote apiece, below the
    // threshold of 2.
    poke(0, 512, {1});
    poke(1, 512, {2});
    poke(2, 512, {3});
    std::string msg;
    BlockBackend *blk = open_quorum(3, {{"vote-threshold", "2"}}, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    std::vector<uint8_t> back(1024);
    EXPECT_EQ(blk_pread(blk, 0, back.data(), 1024), -EIO);
    ASSERT_FALSE(events.empty());
    // Only the last event is checked, so reports about single children may come before it. Its
    // range is again the whole request, sector 0 and count 1024 / 512 = 2, although the difference
    // is in sector 1.
    EXPECT_EQ(events.back().name, "QUORUM_FAILURE");
    EXPECT_EQ(events.back().sector, 0);
    EXPECT_EQ(events.back().count, 2);
    blk_unref(blk);
}

/* Two equal counts that both reach the threshold: the version first
 * produced by the later child wins. */
TEST_F(QuorumTest, TieGoesToTheLaterChild)
{
    make_children(4, 0);
    poke(0, 0, std::vector<uint8_t>(1 << 16, 0xa));
    poke(1, 0, std::vector<uint8_t>(1 << 16, 0xa));
    poke(2, 0, std::vector<uint8_t>(1 << 16, 0xb));
    poke(3, 0, std::vector<uint8_t>(1 << 16, 0xb));
    std::string msg;
    // Both versions have two votes, 0xa from children 0 and 1 and 0xb from children 2 and 3, so
    // the threshold alone cannot decide.
    BlockBackend *blk = open_quorum(4, {{"vote-threshold", "2"}}, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    uint8_t b[512];
    ASSERT_EQ(blk_pread(blk, 0, b, 512), 512);
    EXPECT_EQ(b[0], 0xb);
    blk_unref(blk);
}

TEST_F(QuorumTest, WritesReachEveryChildAndFailuresVote)
{
    make_children(3, 0);
    std::string msg;
    // With a threshold equal to the number of children, the write succeeds only if all three
    // children succeed.
    BlockBackend *blk = open_quorum(3, {{"vote-threshold", "3"}}, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    std::vector<uint8_t> buf(4096, 0x5c);
    ASSERT_EQ(blk_pwrite(blk, 8192, buf.data(), 4096, (BdrvRequestFlags)0), 4096);
    blk_unref(blk);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(peek(i, 8192, 4096), buf) << "child " << i;
    }

    /* Two of three children fail their writes with different errors (a
     * debug node under a raw node injects them): the counts tie and the
     * later failing child's error wins. */
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "quorum");
    ydict_put_str(o, "vote-threshold", "2");
    // Indexed by child: null is a healthy child, 28 is ENOSPC and 1 is EPERM. One success is below
    // the threshold of 2, so the write has to fail, and the errors have one vote each.
    const char *errs[] = {nullptr, "28", "1"};
    for (int i = 0; i < 3; i++) {
        std::string p = "children." + std::to_string(i) + ".";
        if (!errs[i]) {
            ydict_put_str(o, (p + "driver").c_str(), "file");
            ydict_put_str(o, (p + "filename").c_str(), child(i).c_str());
            continue;
        }
        ydict_put_str(o, (p + "driver").c_str(), "raw");
        ydict_put_str(o, (p + "file.driver").c_str(), "blkdebug");
        ydict_put_str(o, (p + "file.inject-error.event").c_str(), "write_aio");
        ydict_put_str(o, (p + "file.inject-error.errno").c_str(), errs[i]);
        ydict_put_str(o, (p + "file.inject-error.immediately").c_str(), "on");
        ydict_put_str(o, (p + "file.inject-error.once").c_str(), "on");
        ydict_put_str(o, (p + "file.image.driver").c_str(), "file");
        ydict_put_str(o, (p + "file.image.filename").c_str(), child(i).c_str());
    }
    blk = open_opts(o, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    events.clear();
    EXPECT_EQ(blk_pwrite(blk, 0, buf.data(), 4096, (BdrvRequestFlags)0), -EPERM);
    int bad = 0, failure = 0;
    for (const Event &e : events) {
        // Counts only reports that carry an error, one for each of the two failing children. The
        // failed vote as a whole adds a single failure event.
        bad += e.name == "QUORUM_REPORT_BAD" && e.has_error;
        failure += e.name == "QUORUM_FAILURE";
    }
    EXPECT_EQ(bad, 2);
    EXPECT_EQ(failure, 1);
    blk_unref(blk);
}

TEST_F(QuorumTest, FifoReadSkipsAFailingChild)
{
    make_children(2, 0x42);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "quorum");
    ydict_put_str(o, "vote-threshold", "1");
    ydict_put_str(o, "read-pattern", "fifo");
    ydict_put_str(o, "children.0.driver", "raw");
    ydict_put_str(o, "children.0.file.driver", "blkdebug");
    // Without "once" the rule stays in force, so child 0 cannot serve a later read either.
    ydict_put_str(o, "children.0.file.inject-error.event", "read_aio");
    ydict_put_str(o, "children.0.file.inject-error.immediately", "on");
    ydict_put_str(o, "children.0.file.image.driver", "file");
    ydict_put_str(o, "children.0.file.image.filename", child(0).c_str());
    ydict_put_str(o, "children.1.driver", "file");
    ydict_put_str(o, "children.1.filename", child(1).c_str());
    std::string msg;
    BlockBackend *blk = open_opts(o, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    uint8_t b[512];
    EXPECT_EQ(blk_pread(blk, 0, b, 512), 512);
    EXPECT_EQ(b[0], 0x42);
    // Both children hold 0x42, so the data does not show who answered. The single report with an
    // error does: child 0 was tried first and failed. The list was last emptied in SetUp(), so
    // opening must not have emitted anything.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "QUORUM_REPORT_BAD");
    EXPECT_TRUE(events[0].has_error);
    blk_unref(blk);
}

TEST_F(QuorumTest, OpenChecks)
{
    make_children(3, 0);
    struct Case {
        int children;
        std::vector<std::pair<const char *, const char *>> opts;
        const char *want;
    };
    // The messages are compared in full. The blkverify case uses two children and a threshold of
    // 2, which that mode accepts, so only the combination with rewriting is refused.
    const Case cases[] = {
        {0, {{"vote-threshold", "1"}}, "Number of provided children must be 1 or more"},
        {2, {{"vote-threshold", "0"}}, "Parameter 'vote-threshold' expects value >= 1"},
        {2, {{"vote-threshold", "3"}}, "threshold may not exceed children count"},
        {2, {{"vote-threshold", "1"}, {"read-pattern", "lifo"}},
         "Please set read-pattern as fifo or quorum"},
        {2, {{"vote-threshold", "2"}, {"blkverify", "on"}, {"rewrite-corrupted", "on"}},
         "rewrite-corrupted=on cannot be used with blkverify=on"},
        {2, {{"vote-threshold", "1"}, {"children.5.driver", "file"}},
         "Option children is not a valid array"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        std::string msg;
        BlockBackend *blk = open_quorum(c.children, c.opts, &msg);
        EXPECT_EQ(blk, nullptr);
        EXPECT_EQ(msg, c.want);
        if (blk) {
            blk_unref(blk);
        }
    }

    /* Blkverify with three children only explains itself. */
    testing::internal::CaptureStderr();
    std::string msg;
    BlockBackend *blk = open_quorum(3, {{"vote-threshold", "2"}, {"blkverify", "on"}}, &msg);
    // The capture ends before the ASSERT, which would otherwise return from the test with stderr
    // still redirected.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(blk, nullptr) << msg;
    EXPECT_EQ(err, "blkverify mode is set by setting blkverify=on and using two files with "
                   "vote_threshold=2\n");
    blk_unref(blk);
}

TEST_F(QuorumTest, AddAndRemoveChildren)
{
    make_children(3, 0x21);
    std::string msg;
    BlockBackend *blk = open_quorum(2, {{"vote-threshold", "2"}}, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    BlockDriverState *bs = blk_bs(blk);

    /* At the threshold a child cannot go. */
    Error *err = nullptr;
    // Which child is picked does not matter here: with two children and a threshold of 2, removing
    // either would leave one.
    bdrv_del_child(bs, bs->children.first, &err);
    EXPECT_EQ(testsupport::take_error(err),
              "The number of children cannot be lower than the vote threshold 2");

    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "file");
    ydict_put_str(o, "filename", child(2).c_str());
    BlockDriverState *extra = bdrv_open(nullptr, nullptr, o, BDRV_O_READ_WRITE, &error_abort);
    bdrv_add_child(bs, extra, &err);
    ASSERT_EQ(err, nullptr) << testsupport::take_error(err);
    // Drops the test's own reference. The quorum node keeps the added child in use, as the reads
    // below show.
    bdrv_unref(extra);

    /* The new child votes: one odd child of three is outvoted. */
    poke(0, 0, {0x99});
    uint8_t b[512];
    ASSERT_EQ(blk_pread(blk, 0, b, 512), 512);
    EXPECT_EQ(b[0], 0x21);

    /* Removing the first child leaves two agreeing children. */
    BdrvChild *first = nullptr;
    for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
        // Looks the child up by name instead of relying on the list's order, because it must be
        // child 0, the one holding the odd byte.
        if (!strcmp(c->name, "children.0")) {
            first = c;
        }
    }
    ASSERT_NE(first, nullptr);
    bdrv_del_child(bs, first, &err);
    ASSERT_EQ(err, nullptr) << testsupport::take_error(err);
    // The read before had an outvoted child and so left a report. Emptied here, the list shows
    // whether the remaining two agree and that child 0 no longer votes.
    events.clear();
    ASSERT_EQ(blk_pread(blk, 0, b, 512), 512);
    EXPECT_EQ(b[0], 0x21);
    EXPECT_TRUE(events.empty());
    blk_unref(blk);
}

using QuorumDeathTest = QuorumTest;

TEST_F(QuorumDeathTest, BlkverifyModeEndsTheProcessOnAMismatch)
{
    // In this style the child process starts the test binary again and runs this test from its
    // beginning, so the fixture and the files are set up anew there and no threads are carried
    // over by a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    make_children(2, 0);
    poke(1, 1000, {9});
    EXPECT_EXIT(
        {
            std::string msg;
            BlockBackend *blk =
                open_quorum(2, {{"vote-threshold", "2"}, {"blkverify", "on"}}, &msg);
            std::vector<uint8_t> back(1024);
            if (blk) {
                // The request covers bytes 512 to 1535, so it includes the odd byte. The message
                // gives that byte's position in the image, 1000, not its position in the request,
                // 488. If the read returns or the open fails, the exit with 0 below makes the
                // expectation of exit code 1 fail.
                blk_pread(blk, 512, back.data(), 1024);
            }
            exit(0);
        },
        testing::ExitedWithCode(1),
        "quorum: offset=512 bytes=1024 contents mismatch at offset 1000\n");
}

} // namespace
