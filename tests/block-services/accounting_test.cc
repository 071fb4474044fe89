/*
 * I/O accounting: counters per kind, failed and invalid requests, idle time,
 * histograms and timed averages.
 *
 * Latencies on the real clock are not under the test's control, so the
 * counter tests run with the test switch on: every finished request then
 * counts exactly 1000000 ns on the virtual clock.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <vector>

#include "block/accounting.h"
#include "yvor/stubs/cpus.h"

namespace {

/* Zero-filled statistics as the backend holds them, set up and torn down. */
class Acct : public ::testing::Test {
protected:
    BlockAcctStats *stats = nullptr;

    void SetUp() override
    {
        // Switched on before block_acct_init, so the statistics are set up as well as used under
        // the test switch.
        ytest_allowed = true;
        stats = g_new0(BlockAcctStats, 1);
        block_acct_init(stats);
    }
    void TearDown() override
    {
        // Cleanup comes before the free because it still needs the structure. The switch is turned
        // off last so that tests without this fixture run on real latencies.
        block_acct_cleanup(stats);
        g_free(stats);
        ytest_allowed = false;
    }

    // Runs one request from start to end. Each started cookie is ended once, by either the failed
    // or the done call, which takes size and kind from it.
    void finish(BlockAcctType type, int64_t bytes, bool failed)
    {
        BlockAcctCookie cookie;
        block_acct_start(stats, &cookie, bytes, type);
        if (failed) {
            block_acct_failed(stats, &cookie);
        } else {
            block_acct_done(stats, &cookie);
        }
    }
};

uint64List *list_of(const std::vector<uint64_t> &values)
{
    // tail points at the link to fill next, first the head itself, so values keep their order and
    // an empty vector gives a null list. The caller frees it with free_list.
    uint64List *head = nullptr, **tail = &head;
    for (uint64_t v : values) {
        *tail = g_new0(uint64List, 1);
        (*tail)->value = v;
        tail = &(*tail)->next;
    }
    return head;
}

void free_list(uint64List *l)
{
    while (l) {
        // The link is read before its node is freed. A null list is fine.
        uint64List *next = l->next;
        g_free(l);
        l = next;
    }
}

// What one finished request adds to the time under the test switch, 1 ms in nanoseconds.
const int64_t kLatency = 1000000;

TEST_F(Acct, OperationsTableToCounters)
{
    struct Op {
        // Selects the accounting call that the loop below makes. An invalid request or a merge has
        // no start and no cookie.
        enum { DONE, FAILED, INVALID, MERGED } what;
        BlockAcctType type;
        int64_t bytes; /* or the number of merged requests */
    };
    struct Case {
        const char *name;
        bool account_invalid, account_failed;
        std::vector<Op> ops;
        /* per kind: nr_bytes, nr_ops, failed, invalid, merged, total_time */
        uint64_t expect[BLOCK_MAX_IOTYPE][6];
        bool accessed; /* last_access_time_ns was set */
    };
    // Rows of expect follow the order read, write, flush, and {} is a row of zeros. In the first
    // case the reads add 512 + 4096 = 4608 bytes and two latencies, while the flush counts as an
    // operation of no bytes.
    const Case cases[] = {
        { "reads, writes and a flush", false, false,
          { { Op::DONE, BLOCK_ACCT_READ, 512 }, { Op::DONE, BLOCK_ACCT_READ, 4096 },
            { Op::DONE, BLOCK_ACCT_WRITE, 65536 }, { Op::DONE, BLOCK_ACCT_FLUSH, 0 } },
          { { 4608, 2, 0, 0, 0, 2 * kLatency },
            { 65536, 1, 0, 0, 0, kLatency },
            { 0, 1, 0, 0, 0, kLatency } },
          true },
        { "failed read without account_failed: no time, no access", false, false,
          { { Op::FAILED, BLOCK_ACCT_READ, 4096 } },
          { { 0, 0, 1, 0, 0, 0 }, {}, {} },
          false },
        { "failed write with account_failed: time and access, no bytes", false, true,
          { { Op::FAILED, BLOCK_ACCT_WRITE, 4096 } },
          { {}, { 0, 0, 1, 0, 0, kLatency }, {} },
          true },
        { "invalid without account_invalid: only the counter", false, false,
          { { Op::INVALID, BLOCK_ACCT_READ, 0 }, { Op::INVALID, BLOCK_ACCT_FLUSH, 0 } },
          { { 0, 0, 0, 1, 0, 0 }, {}, { 0, 0, 0, 1, 0, 0 } },
          false },
        { "invalid with account_invalid: an access without time", true, false,
          { { Op::INVALID, BLOCK_ACCT_WRITE, 0 } },
          { {}, { 0, 0, 0, 1, 0, 0 }, {} },
          true },
        { "merged requests", false, false,
          { { Op::MERGED, BLOCK_ACCT_READ, 3 }, { Op::MERGED, BLOCK_ACCT_WRITE, 2 },
            { Op::MERGED, BLOCK_ACCT_WRITE, 5 } },
          { { 0, 0, 0, 0, 3, 0 }, { 0, 0, 0, 0, 7, 0 }, {} },
          false },
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh statistics for each case, so that no counter carries over from the one before.
        BlockAcctStats *s = g_new0(BlockAcctStats, 1);
        block_acct_init(s);
        block_acct_setup(s, c.account_invalid, c.account_failed);
        // finish works on the member, so the case's statistics take its place while s keeps the
        // fixture's own.
        std::swap(s, stats);
        for (const Op &op : c.ops) {
            switch (op.what) {
            case Op::DONE: finish(op.type, op.bytes, false); break;
            case Op::FAILED: finish(op.type, op.bytes, true); break;
            case Op::INVALID: block_acct_invalid(stats, op.type); break;
            case Op::MERGED: block_acct_merge_done(stats, op.type, (int)op.bytes); break;
            }
        }
        // All kinds are checked, not only those used, so a count that lands under the wrong kind
        // shows up.
        for (int k = 0; k < BLOCK_MAX_IOTYPE; k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(stats->nr_bytes[k], c.expect[k][0]);
            EXPECT_EQ(stats->nr_ops[k], c.expect[k][1]);
            EXPECT_EQ(stats->failed_ops[k], c.expect[k][2]);
            EXPECT_EQ(stats->invalid_ops[k], c.expect[k][3]);
            EXPECT_EQ(stats->merged[k], c.expect[k][4]);
            EXPECT_EQ(stats->total_time_ns[k], c.expect[k][5]);
        }
        // The time itself is not predictable, so only whether it was set is compared.
        EXPECT_EQ(stats->last_access_time_ns != 0, c.accessed);
        // Swapped back before the free: the case's statistics are released here and the fixture's
        // are left for TearDown. The checks above are EXPECT, so a failing case still gets here.
        std::swap(s, stats);
        block_acct_cleanup(s);
        g_free(s);
    }
}

TEST_F(Acct, IdleTimeCountsFromTheLastAccess)
{
    /* Never accessed: idle since the clock's origin. */
    int64_t before = yvor_clock_get_ns(block_acct_clock_type());
    // The last access is still 0, so the idle time is the clock's present value, which cannot be
    // below the earlier reading.
    EXPECT_GE(block_acct_idle_time_ns(stats), before);

    finish(BLOCK_ACCT_READ, 512, false);
    int64_t access = stats->last_access_time_ns;
    EXPECT_GT(access, 0);
    int64_t idle = block_acct_idle_time_ns(stats);
    EXPECT_GE(idle, 0);
    // The clock is read again after idle was taken, so this difference is an upper bound for it.
    EXPECT_LE(idle, yvor_clock_get_ns(block_acct_clock_type()) - access);
}

TEST_F(Acct, HistogramBucketsAndBoundaries)
{
    /* Boundaries 10, 50, 100: four bins. */
    uint64List *b = list_of({ 10, 50, 100 });
    ASSERT_EQ(block_latency_histogram_set(stats, BLOCK_ACCT_READ, b), 0);
    // Freed before the histogram is used, so the test relies on the histogram not needing the list
    // any more.
    free_list(b);
    BlockLatencyHistogram *h = &stats->latency_histogram[BLOCK_ACCT_READ];
    ASSERT_EQ(h->nbins, 4);

    // A boundary belongs to the bin above it: 9 falls in bin 0 and 10 in bin 1. The last bin has
    // no upper end.
    const struct { int64_t latency; int bin; } table[] = {
        { 0, 0 }, { 5, 0 }, { 9, 0 }, { 10, 1 }, { 49, 1 }, { 50, 2 },
        { 75, 2 }, { 99, 2 }, { 100, 3 }, { 1000000, 3 },
    };
    for (const auto &t : table) {
        // Comparing with a copy shows that exactly one bin grew, by one, and that the others
        // stayed.
        std::vector<uint64_t> before(h->bins, h->bins + h->nbins);
        block_latency_histogram_account(h, t.latency);
        for (int i = 0; i < h->nbins; i++) {
            EXPECT_EQ(h->bins[i], before[i] + (i == t.bin)) << "latency " << t.latency;
        }
    }

    /* Finished requests feed the histogram, failed ones too; the test
     * latency of 1 ms falls in the last bin. */
    finish(BLOCK_ACCT_READ, 512, false);
    finish(BLOCK_ACCT_READ, 512, true);
    // Two from the table, latencies 100 and 1000000, and two from the requests just finished.
    EXPECT_EQ(h->bins[3], 4u);
    /* Other kinds are off and count nothing. */
    finish(BLOCK_ACCT_WRITE, 512, false);
    EXPECT_EQ(stats->latency_histogram[BLOCK_ACCT_WRITE].bins, nullptr);

    /* Refused boundaries leave the histogram as it was. */
    const std::vector<uint64_t> refused[] = { { 0, 10 }, { 10, 10 }, { 10, 5 }, { 5, 20, 20 } };
    for (const auto &r : refused) {
        uint64List *l = list_of(r);
        EXPECT_EQ(block_latency_histogram_set(stats, BLOCK_ACCT_READ, l), -EINVAL);
        free_list(l);
        EXPECT_EQ(h->nbins, 4);
        EXPECT_EQ(h->bins[3], 4u);
    }

    /* Re-setting replaces the bins; no boundaries gives one bin for all. */
    ASSERT_EQ(block_latency_histogram_set(stats, BLOCK_ACCT_READ, nullptr), 0);
    // h points at the histogram inside stats, not at its bins, so it stays usable when the bins
    // are replaced.
    EXPECT_EQ(h->nbins, 1);
    EXPECT_EQ(h->bins[0], 0u);
    block_latency_histogram_account(h, 0);
    block_latency_histogram_account(h, INT64_MAX);
    EXPECT_EQ(h->bins[0], 2u);

    /* A single boundary: two bins. */
    b = list_of({ 1000 });
    ASSERT_EQ(block_latency_histogram_set(stats, BLOCK_ACCT_FLUSH, b), 0);
    free_list(b);
    // The values on either side of the single boundary: 999 goes to bin 0 and 1000 to bin 1.
    block_latency_histogram_account(&stats->latency_histogram[BLOCK_ACCT_FLUSH], 999);
    block_latency_histogram_account(&stats->latency_histogram[BLOCK_ACCT_FLUSH], 1000);
    EXPECT_EQ(stats->latency_histogram[BLOCK_ACCT_FLUSH].bins[0], 1u);
    EXPECT_EQ(stats->latency_histogram[BLOCK_ACCT_FLUSH].bins[1], 1u);

    block_latency_histograms_clear(stats);
    // Clearing covers every kind, including writes, whose histogram was never set.
    for (int k = 0; k < BLOCK_MAX_IOTYPE; k++) {
        EXPECT_EQ(stats->latency_histogram[k].bins, nullptr);
        EXPECT_EQ(stats->latency_histogram[k].nbins, 0);
    }
    finish(BLOCK_ACCT_READ, 512, false); /* off again: nothing to count in */
}

TEST_F(Acct, TimedAveragesOfEveryInterval)
{
    block_acct_add_interval(stats, 60);
    block_acct_add_interval(stats, 3600);

    /* Newest first. */
    BlockAcctTimedStats *first = block_acct_interval_next(stats, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->interval_length, 3600u);
    BlockAcctTimedStats *second = block_acct_interval_next(stats, first);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->interval_length, 60u);
    // A null argument starts the walk and a null result ends it.
    EXPECT_EQ(block_acct_interval_next(stats, second), nullptr);
    EXPECT_EQ(first->stats, stats);

    finish(BLOCK_ACCT_WRITE, 4096, false);
    finish(BLOCK_ACCT_WRITE, 4096, false);
    finish(BLOCK_ACCT_READ, 512, true); /* failed, account_failed off: not averaged */

    // Each interval keeps averages of its own. Both are far longer than the test runs, so the same
    // figures are expected from both.
    for (BlockAcctTimedStats *s = first; s; s = block_acct_interval_next(stats, s)) {
        SCOPED_TRACE(s->interval_length);
        TimedAverage *w = &s->latency[BLOCK_ACCT_WRITE];
        EXPECT_EQ(timed_average_min(w), (uint64_t)kLatency);
        EXPECT_EQ(timed_average_max(w), (uint64_t)kLatency);
        EXPECT_EQ(timed_average_avg(w), (uint64_t)kLatency);
        // Filled in by timed_average_sum with the time that the sum covers; the depth bound below
        // divides by it.
        uint64_t elapsed;
        EXPECT_EQ(timed_average_sum(w, &elapsed), 2u * kLatency);
        /* Two requests of 1 ms within the covered time: a small queue depth. */
        double depth = block_acct_queue_depth(s, BLOCK_ACCT_WRITE);
        EXPECT_GT(depth, 0.0);
        // The depth is computed after elapsed was read, so it can only be spread over as much time
        // or more. The small addend allows for rounding.
        EXPECT_LE(depth, 2.0 * kLatency / (double)elapsed + 1e-12);

        TimedAverage *r = &s->latency[BLOCK_ACCT_READ];
        EXPECT_EQ(timed_average_max(r), 0u);
        EXPECT_EQ(timed_average_sum(r, &elapsed), 0u);
        EXPECT_EQ(block_acct_queue_depth(s, BLOCK_ACCT_FLUSH), 0.0);
    }

    /* With account_failed, a failed request is averaged too. */
    block_acct_setup(stats, false, true);
    finish(BLOCK_ACCT_READ, 512, true);
    EXPECT_EQ(timed_average_max(&first->latency[BLOCK_ACCT_READ]), (uint64_t)kLatency);
    EXPECT_EQ(stats->nr_ops[BLOCK_ACCT_READ], 0u);
    EXPECT_EQ(stats->failed_ops[BLOCK_ACCT_READ], 2u);
}

// Does without the fixture, so the test switch is off and latencies are measured.
TEST(AcctRealClock, LatencyIsTheTimeBetweenStartAndDone)
{
    BlockAcctStats *stats = g_new0(BlockAcctStats, 1);
    block_acct_init(stats);
    /* REALTIME, unless a test before this one in the process switched it. */
    YVORClockType clock = block_acct_clock_type();

    BlockAcctCookie cookie;
    block_acct_start(stats, &cookie, 100, BLOCK_ACCT_READ);
    EXPECT_EQ(cookie.bytes, 100);
    EXPECT_EQ(cookie.type, BLOCK_ACCT_READ);
    /* Started 5 ms ago. */
    cookie.start_time_ns -= 5000000;
    // This reading and the one after block_acct_done enclose the reading taken inside it, which
    // bounds the latency without knowing it exactly.
    int64_t lower = yvor_clock_get_ns(clock) - cookie.start_time_ns;
    block_acct_done(stats, &cookie);
    int64_t upper = yvor_clock_get_ns(clock) - cookie.start_time_ns;
    // Only one request was accounted, so the total is its latency alone.
    EXPECT_GE((int64_t)stats->total_time_ns[BLOCK_ACCT_READ], lower);
    EXPECT_LE((int64_t)stats->total_time_ns[BLOCK_ACCT_READ], upper);
    // Start plus lower is the clock value just before the call, and the access must not lie before
    // that.
    EXPECT_GE(stats->last_access_time_ns, cookie.start_time_ns + lower);

    block_acct_cleanup(stats);
    g_free(stats);
}

} // namespace
