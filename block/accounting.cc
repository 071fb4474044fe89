/*
 * I/O accounting of a block backend: counters, latency histograms and
 * timed latency averages per kind of request.
 *
 * Every finished request is accounted once (block_account_one_io):
 *  - a failed one raises failed_ops, a successful one nr_bytes and nr_ops;
 *  - its latency always goes into the kind's histogram when that is on;
 *  - total_time_ns, last_access_time_ns and the timed averages see it only
 *    when it succeeded or failed requests are accounted (account_failed).
 *
 * Thread: see accounting.h.
 */
#include "yvor/osdep.h"

#include <mutex>

#include "block/accounting.h"
#include "yvor/stubs/cpus.h"
#include "yvor/scope.h"

/* The clock of all accounting; the test switch makes it the virtual one. */
static YVORClockType clock_type = YVOR_CLOCK_REALTIME;
/* The latency every request counts under the test switch. */
static const int64_t ytest_latency_ns = 1000000;

YVORClockType block_acct_clock_type(void)
{
    return clock_type;
}

void block_acct_init(BlockAcctStats *stats)
{
    yvor_mutex_init(&stats->lock);
    if (ytest_allowed) {
        clock_type = YVOR_CLOCK_VIRTUAL;
    }
}

void block_acct_setup(BlockAcctStats *stats, bool account_invalid, bool account_failed)
{
    stats->account_invalid = account_invalid;
    stats->account_failed = account_failed;
}

void block_acct_cleanup(BlockAcctStats *stats)
{
    BlockAcctTimedStats *s = stats->intervals;
    while (s) {
        BlockAcctTimedStats *next = s->entries_next;
        g_free(s);
        s = next;
    }
    stats->intervals = nullptr;
    /* The histograms' arrays belong to the record too. */
    block_latency_histograms_clear(stats);
    yvor_mutex_destroy(&stats->lock);
}

void block_acct_add_interval(BlockAcctStats *stats, unsigned interval_length)
{
    BlockAcctTimedStats *s = g_new0(BlockAcctTimedStats, 1);
    YvorMutexGuard guard(&stats->lock);

    s->stats = stats;
    s->interval_length = interval_length;
    for (int i = 0; i < BLOCK_MAX_IOTYPE; i++) {
        timed_average_init(&s->latency[i], clock_type,
                           (uint64_t)interval_length * 1000000000ULL);
    }
    s->entries_next = stats->intervals;
    stats->intervals = s;
}

BlockAcctTimedStats *block_acct_interval_next(BlockAcctStats *stats, BlockAcctTimedStats *s)
{
    return s ? s->entries_next : stats->intervals;
}

void block_acct_start(BlockAcctStats *stats, BlockAcctCookie *cookie, int64_t bytes,
                      BlockAcctType type)
{
    (void)stats;
    yvor_assert(type < BLOCK_MAX_IOTYPE);
    cookie->bytes = bytes;
    cookie->start_time_ns = yvor_clock_get_ns(clock_type);
    cookie->type = type;
}

/*
 * Pairs of adjacent boundaries [b, next) against a latency: "before" when
 * the latency is below b, "after" when at or above next, equal otherwise.
 */
static int block_latency_histogram_compare_func(const uint64_t *pair, uint64_t latency)
{
    if (latency < pair[0]) {
        return 1;  /* the pair lies after the latency: search lower */
    }
    if (latency >= pair[1]) {
        return -1; /* search higher */
    }
    return 0;
}

void block_latency_histogram_account(BlockLatencyHistogram *hist, int64_t latency_ns)
{
    if (!hist->bins) {
        return;
    }
    /* A histogram without boundaries has one bin that counts everything. */
    if (hist->nbins == 1) {
        hist->bins[0]++;
        return;
    }
    uint64_t latency = (uint64_t)latency_ns;
    if (latency < hist->boundaries[0]) {
        hist->bins[0]++;
        return;
    }
    if (latency >= hist->boundaries[hist->nbins - 2]) {
        hist->bins[hist->nbins - 1]++;
        return;
    }
    /* Binary search over the nbins - 2 pairs (boundaries[i], boundaries[i+1]). */
    int lo = 0, hi = hist->nbins - 3;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int cmp = block_latency_histogram_compare_func(&hist->boundaries[mid], latency);
        if (cmp == 0) {
            hist->bins[mid + 1]++;
            return;
        }
        if (cmp > 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    /* The checks above leave a pair that holds the latency. */
    yvor_assert(false);
}

static void block_account_one_io(BlockAcctStats *stats, BlockAcctCookie *cookie, bool failed)
{
    yvor_assert(cookie->type < BLOCK_MAX_IOTYPE);

    int64_t time_ns = yvor_clock_get_ns(clock_type);
    int64_t latency_ns = time_ns - cookie->start_time_ns;
    if (ytest_allowed) {
        latency_ns = ytest_latency_ns;
    }

    YvorMutexGuard guard(&stats->lock);
    if (failed) {
        stats->failed_ops[cookie->type]++;
    } else {
        stats->nr_bytes[cookie->type] += cookie->bytes;
        stats->nr_ops[cookie->type]++;
    }

    block_latency_histogram_account(&stats->latency_histogram[cookie->type], latency_ns);

    if (!failed || stats->account_failed) {
        stats->total_time_ns[cookie->type] += latency_ns;
        stats->last_access_time_ns = time_ns;
        for (BlockAcctTimedStats *s = stats->intervals; s; s = s->entries_next) {
            timed_average_account(&s->latency[cookie->type], latency_ns);
        }
    }
}

void block_acct_done(BlockAcctStats *stats, BlockAcctCookie *cookie)
{
    block_account_one_io(stats, cookie, false);
}

void block_acct_failed(BlockAcctStats *stats, BlockAcctCookie *cookie)
{
    block_account_one_io(stats, cookie, true);
}

void block_acct_invalid(BlockAcctStats *stats, BlockAcctType type)
{
    yvor_assert(type < BLOCK_MAX_IOTYPE);

    /*
     * Invalid requests never reach the device, so they have no latency;
     * with account_invalid they still count as an access.
     */
    YvorMutexGuard guard(&stats->lock);
    stats->invalid_ops[type]++;
    if (stats->account_invalid) {
        stats->last_access_time_ns = yvor_clock_get_ns(clock_type);
    }
}

void block_acct_merge_done(BlockAcctStats *stats, BlockAcctType type, int num_requests)
{
    yvor_assert(type < BLOCK_MAX_IOTYPE);

    YvorMutexGuard guard(&stats->lock);
    stats->merged[type] += num_requests;
}

int64_t block_acct_idle_time_ns(BlockAcctStats *stats)
{
    return yvor_clock_get_ns(clock_type) - stats->last_access_time_ns;
}

double block_acct_queue_depth(BlockAcctTimedStats *stats, BlockAcctType type)
{
    uint64_t sum, elapsed;

    yvor_assert(type < BLOCK_MAX_IOTYPE);

    {
        YvorMutexGuard guard(&stats->stats->lock);
        sum = timed_average_sum(&stats->latency[type], &elapsed);
    }
    /* At the very start of a window no time is covered yet: nothing in flight. */
    if (elapsed == 0) {
        return 0.0;
    }
    return (double)sum / elapsed;
}

int block_latency_histogram_set(BlockAcctStats *stats, BlockAcctType type,
                                uint64List *boundaries)
{
    yvor_assert(type < BLOCK_MAX_IOTYPE);

    uint64_t prev = 0;
    int new_nbins = 1;
    for (uint64List *entry = boundaries; entry; entry = entry->next) {
        if (entry->value <= prev) {
            return -EINVAL;
        }
        if (new_nbins == INT_MAX) {
            return -EINVAL;
        }
        new_nbins++;
        prev = entry->value;
    }

    uint64_t *new_boundaries = g_new0(uint64_t, new_nbins - 1);
    int i = 0;
    for (uint64List *entry = boundaries; entry; entry = entry->next) {
        new_boundaries[i++] = entry->value;
    }
    uint64_t *new_bins = g_new0(uint64_t, new_nbins);

    YvorMutexGuard guard(&stats->lock);
    BlockLatencyHistogram *hist = &stats->latency_histogram[type];
    g_free(hist->boundaries);
    g_free(hist->bins);
    hist->nbins = new_nbins;
    hist->boundaries = new_boundaries;
    hist->bins = new_bins;
    return 0;
}

void block_latency_histograms_clear(BlockAcctStats *stats)
{
    YvorMutexGuard guard(&stats->lock);
    for (int i = 0; i < BLOCK_MAX_IOTYPE; i++) {
        BlockLatencyHistogram *hist = &stats->latency_histogram[i];
        g_free(hist->bins);
        g_free(hist->boundaries);
        memset(hist, 0, sizeof(*hist));
    }
}
