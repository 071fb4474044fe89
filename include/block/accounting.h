/*
 * I/O accounting of a block backend.
 *
 * A BlockAcctStats counts, per kind of request (read, write, flush), the
 * bytes and operations done, the operations that failed or were refused as
 * invalid, the requests merged, the total latency, the time of the last
 * access, optional latency histograms and timed averages of latency over
 * every configured interval.
 *
 * A user of the backend starts a cookie when it issues a request
 * (block_acct_start) and reports it done, failed or invalid.
 *
 * The counters rely on the record being zero-filled before block_acct_init
 * (the backend is allocated with g_new0).
 *
 * Thread: each record's `lock` guards its counters, intervals and
 * histograms; block_acct_start (cookie only) and block_acct_idle_time_ns
 * (one read) take no lock.
 */
#ifndef BLOCK_ACCOUNTING_H
#define BLOCK_ACCOUNTING_H

#include "yvor/osdep.h"

#include "yapi/yapi-builtin-types.h"
#include "yvor/thread.h"
#include "yvor/timed-average.h"
#include "yvor/timer.h"

typedef enum BlockAcctType {
    BLOCK_ACCT_READ = 0,
    BLOCK_ACCT_WRITE = 1,
    BLOCK_ACCT_FLUSH = 2,
    BLOCK_MAX_IOTYPE = 3,
} BlockAcctType;

typedef struct BlockAcctStats BlockAcctStats;

/* Latency statistics of one interval, averaged over interval_length s. */
typedef struct BlockAcctTimedStats {
    BlockAcctStats *stats; /* the owner */
    TimedAverage latency[BLOCK_MAX_IOTYPE];
    unsigned interval_length; /* seconds */
    struct BlockAcctTimedStats *entries_next; /* list link, newest first */
} BlockAcctTimedStats;

/*
 * nbins counters; bin 0 counts latencies below boundaries[0], bin i those in
 * [boundaries[i-1], boundaries[i]), the last bin those at or above the last
 * boundary. bins == null: the histogram is off.
 */
typedef struct BlockLatencyHistogram {
    int nbins;
    uint64_t *boundaries; /* nbins - 1 latencies in ns, strictly increasing */
    uint64_t *bins;
} BlockLatencyHistogram;

struct BlockAcctStats {
    YvorMutex lock;
    uint64_t nr_bytes[BLOCK_MAX_IOTYPE];
    uint64_t nr_ops[BLOCK_MAX_IOTYPE];
    uint64_t invalid_ops[BLOCK_MAX_IOTYPE];
    uint64_t failed_ops[BLOCK_MAX_IOTYPE];
    uint64_t total_time_ns[BLOCK_MAX_IOTYPE];
    uint64_t merged[BLOCK_MAX_IOTYPE];
    int64_t last_access_time_ns;
    BlockAcctTimedStats *intervals; /* newest first */
    bool account_invalid; /* invalid requests count as accesses */
    bool account_failed;  /* failed requests count as accesses and latency */
    BlockLatencyHistogram latency_histogram[BLOCK_MAX_IOTYPE];
};

typedef struct BlockAcctCookie {
    int64_t bytes;
    int64_t start_time_ns;
    BlockAcctType type;
} BlockAcctCookie;

/* Initialises the lock and picks the accounting clock. */
void block_acct_init(BlockAcctStats *stats);
void block_acct_setup(BlockAcctStats *stats, bool account_invalid, bool account_failed);
/* Frees every interval and histogram and destroys the lock. */
void block_acct_cleanup(BlockAcctStats *stats);
/* Adds an interval of interval_length seconds at the head of the list. */
void block_acct_add_interval(BlockAcctStats *stats, unsigned interval_length);
/* The first interval when s is null, else the one after s. */
BlockAcctTimedStats *block_acct_interval_next(BlockAcctStats *stats, BlockAcctTimedStats *s);
/* Fills the cookie: bytes, now, the kind. */
void block_acct_start(BlockAcctStats *stats, BlockAcctCookie *cookie, int64_t bytes,
                      BlockAcctType type);
void block_acct_done(BlockAcctStats *stats, BlockAcctCookie *cookie);
void block_acct_failed(BlockAcctStats *stats, BlockAcctCookie *cookie);
void block_acct_invalid(BlockAcctStats *stats, BlockAcctType type);
void block_acct_merge_done(BlockAcctStats *stats, BlockAcctType type, int num_requests);
/* ns since the last access, read without the lock. */
int64_t block_acct_idle_time_ns(BlockAcctStats *stats);
/* Mean number of requests of the kind in flight over the interval. */
double block_acct_queue_depth(BlockAcctTimedStats *stats, BlockAcctType type);

/*
 * Replaces the kind's histogram with one of the given boundaries (strictly
 * increasing, the first above 0; null/empty gives a single bin) and zeroed
 * bins. 0, or -EINVAL with the histogram unchanged.
 */
int block_latency_histogram_set(BlockAcctStats *stats, BlockAcctType type,
                                uint64List *boundaries);
/* Counts latency_ns in its bin of hist; nothing when hist is off. Caller
 * holds the owning record's lock. */
void block_latency_histogram_account(BlockLatencyHistogram *hist, int64_t latency_ns);
/* Turns off all three histograms. */
void block_latency_histograms_clear(BlockAcctStats *stats);

/* The accounting clock (REALTIME; VIRTUAL under the test switch). */
YVORClockType block_acct_clock_type(void);

#endif /* BLOCK_ACCOUNTING_H */
