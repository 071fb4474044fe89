/*
 * Quorum filter: several children holding the same data shown as one node.
 * Writes go to every child and succeed when a threshold of them do; reads
 * either vote over every child's data (SHA-256 digests) or take the first
 * child that succeeds. Children that fail or disagree are reported by
 * events and, on request, rewritten with the winning data.
 *
 * Thread: the node's context. A request's child operations are coroutines
 * there; the request's coroutine yields until the counters say all are
 * done, and the last finisher enters it only when it is not running.
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "block/yobject-util.h"
#include "crypto/hash.h"
#include "yapi/util.h"
#include "yapi/yapi-events-block.h"
#include "yapi/yapi-types-block.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/ylist.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"
#include "yvor/scope.h"

// Presents several children with equal contents as one node and turns their separate results into
// one answer. A read or write gets a QuorumAIOCB with one QuorumChildRequest per child; except in
// fifo reads, child coroutines store results and counters there while the request's coroutine
// sleeps until count reaches num_children. Writes and flushes succeed when at least threshold
// children do; a voted read also needs that many to agree on the data. The QuorumVotes list groups
// children by digest and, after failures, by error code. All this relies on 1 <= threshold <=
// num_children, which open and child removal enforce.
#define HASH_LENGTH 32

// The key of a vote: a digest in h or an error number in l. The compare function of the
// QuorumVotes decides which member counts, so one list must not mix the two kinds.
typedef union QuorumVoteValue {
    uint8_t h[HASH_LENGTH];
    int64_t l;
} QuorumVoteValue;

// One vote, naming the child that cast it, so that the children behind a losing version can be
// reported and rewritten.
typedef struct QuorumVoteItem {
    int index;
    YSListLink<QuorumVoteItem> next;
} QuorumVoteItem;

// A distinct value and the children that gave it. index is the child that gave it first; for a
// read, that child's buffer supplies the data if this version wins. vote_count equals the number
// of items.
typedef struct QuorumVoteVersion {
    QuorumVoteValue value;
    int index;
    int vote_count;
    YSList<QuorumVoteItem, &QuorumVoteItem::next> items;
    YSListLink<QuorumVoteVersion> next;
} QuorumVoteVersion;

typedef struct QuorumVotes {
    YSList<QuorumVoteVersion, &QuorumVoteVersion::next> vote_list;
    bool (*compare)(const QuorumVoteValue *a, const QuorumVoteValue *b);
} QuorumVotes;

typedef struct BDRVQuorumState {
    BdrvChild **children;
    int num_children;
    // Number in the next added child's name. Removal does not lower it, so names are not reused:
    // after opening children.0 to children.2, then adding and removing children.3, the next child
    // is children.4.
    unsigned next_child_index;
    int threshold;
    bool is_blkverify;
    // Applies to children whose read succeeded but lost the vote; a child whose read failed casts
    // no vote and is not rewritten.
    bool rewrite_corrupted;
    QuorumReadPattern read_pattern;
} BDRVQuorumState;

typedef struct QuorumAIOCB QuorumAIOCB;

// buf and yiov are set up for voted reads alone; writes and fifo reads use the caller's vector
// directly. A ret of 0 is success, anything else counts as a failure.
typedef struct QuorumChildRequest {
    BlockDriverState *bs;
    YVORIOVector yiov;
    uint8_t *buf;
    int ret;
    QuorumAIOCB *parent;
} QuorumChildRequest;

// Child coroutines hold plain pointers to this, so it must outlive them: it may be freed only once
// count has reached num_children and rewrite_count is back at 0.
struct QuorumAIOCB {
    BlockDriverState *bs;
    Coroutine *co;
    uint64_t offset;
    uint64_t bytes;
    YVORIOVector *yiov;
    QuorumChildRequest *qcrs;
    int count;
    int success_count;
    int rewrite_count;
    QuorumVotes votes;
    bool is_read;
    // The request's result for writes and voted reads. It stays 0 unless too few children succeed,
    // hashing fails or no version reaches the threshold.
    int vote_ret;
    int children_read;
};

// Argument of one child coroutine. The coroutine keeps a pointer to it, so the array holding it
// must stay in place until that coroutine is done.
typedef struct QuorumCo {
    QuorumAIOCB *acb;
    int idx;
} QuorumCo;

static YvorOptsList quorum_runtime_opts = {
    .name = "quorum",
    .desc = {
        {.name = "vote-threshold", .type = YVOR_OPT_NUMBER,
         .help = "The number of vote needed for reaching quorum"},
        {.name = "blkverify", .type = YVOR_OPT_BOOL, .help = "Trigger block verify mode if set"},
        {.name = "rewrite-corrupted", .type = YVOR_OPT_BOOL,
         .help = "Rewrite corrupted block on read quorum"},
        {.name = "read-pattern", .type = YVOR_OPT_STRING,
         .help = "Allowed pattern: quorum, fifo. Quorum is default"},
        {},
    },
};

static BDRVQuorumState *quorum_state(BlockDriverState *bs)
{
    return (BDRVQuorumState *)bs->opaque;
}

static bool quorum_sha256_compare(const QuorumVoteValue *a, const QuorumVoteValue *b)
{
    return memcmp(a->h, b->h, HASH_LENGTH) == 0;
}

static bool quorum_64bits_compare(const QuorumVoteValue *a, const QuorumVoteValue *b)
{
    return a->l == b->l;
}

static int64_t first_sector(uint64_t offset)
{
    return (int64_t)(offset / BDRV_SECTOR_SIZE);
}

// Counts every sector the byte range touches, even partly. With 512-byte sectors, offset 1000 and
// 100 bytes end at 1100: rounded up that is 3, minus first sector 1, giving 2 sectors.
static int64_t sector_count(uint64_t offset, uint64_t bytes)
{
    return (int64_t)(DIV_ROUND_UP(offset + bytes, BDRV_SECTOR_SIZE) - offset / BDRV_SECTOR_SIZE);
}

// A negative ret adds its error text to the event. A ret of 0 sends no text, which marks a child
// that answered but was outvoted.
static void quorum_report_bad(QuorumOpType type, uint64_t offset, uint64_t bytes,
                              const char *node_name, int ret)
{
    const char *msg = ret < 0 ? strerror(-ret) : nullptr;
    yapi_event_send_quorum_report_bad(type, msg != nullptr, msg, node_name, first_sector(offset),
                                      sector_count(offset, bytes), &error_abort);
}

static void quorum_report_failure(QuorumAIOCB *acb)
{
    yapi_event_send_quorum_failure(bdrv_get_device_or_node_name(acb->bs),
                                   first_sector(acb->offset),
                                   sector_count(acb->offset, acb->bytes), &error_abort);
}

// Adds child index's vote to the version with an equal value, or creates that version at the head
// of the list. Digests A, B, A from children 0, 1, 2 give B with one vote, then A with two votes
// and index 0.
static void quorum_count_vote(QuorumVotes *votes, const QuorumVoteValue *value, int index)
{
    QuorumVoteVersion *v = nullptr;
    for (QuorumVoteVersion *it = votes->vote_list.first; it; it = votes->vote_list.next(it)) {
        if (votes->compare(&it->value, value)) {
            v = it;
            break;
        }
    }
    if (!v) {
        v = g_new0(QuorumVoteVersion, 1);
        v->value = *value;
        v->index = index;
        votes->vote_list.insert_head(v);
    }
    v->vote_count++;
    QuorumVoteItem *item = g_new0(QuorumVoteItem, 1);
    item->index = index;
    v->items.insert_head(item);
}

static void quorum_free_vote_list(QuorumVotes *votes)
{
    while (QuorumVoteVersion *v = votes->vote_list.pop_head()) {
        while (QuorumVoteItem *item = v->items.pop_head()) {
            g_free(item);
        }
        g_free(v);
    }
}

/* The first version from the head with the strictly highest count. */
static QuorumVoteVersion *quorum_get_vote_winner(QuorumVotes *votes)
{
    QuorumVoteVersion *winner = nullptr;
    int max = 0;
    for (QuorumVoteVersion *v = votes->vote_list.first; v; v = votes->vote_list.next(v)) {
        // The strict comparison leaves a tie to the version nearer the head, which was created
        // later. If child 0 fails with -EIO and child 1 with -ENOSPC, -ENOSPC is at the head and
        // wins at one vote each.
        if (v->vote_count > max) {
            max = v->vote_count;
            winner = v;
        }
    }
    return winner;
}

/* When fewer children than the threshold succeeded: the request's result
 * becomes the most common error and QUORUM_FAILURE is sent; true then. */
static bool quorum_has_too_much_io_failed(QuorumAIOCB *acb)
{
    BDRVQuorumState *s = quorum_state(acb->bs);
    if (acb->success_count >= s->threshold) {
        return false;
    }
    QuorumVotes error_votes = {};
    error_votes.compare = quorum_64bits_compare;
    for (int i = 0; i < s->num_children; i++) {
        int ret = acb->qcrs[i].ret;
        // Successful children must not vote here, or 0 could win and turn the failure into
        // success: with threshold 3 and results 0, 0, -EIO it would win two to one.
        if (ret) {
            QuorumVoteValue v = {};
            v.l = ret;
            quorum_count_vote(&error_votes, &v, i);
        }
    }
    QuorumVoteVersion *winner = quorum_get_vote_winner(&error_votes);
    acb->vote_ret = winner ? (int)winner->value.l : -EIO;
    quorum_free_vote_list(&error_votes);
    quorum_report_failure(acb);
    return true;
}

// Must run in the request's own coroutine, since that is the one recorded for waking. The zeroed
// allocation matters: counters start at 0 and vote_ret starts as success.
static QuorumAIOCB *quorum_aio_get(BlockDriverState *bs, YVORIOVector *yiov, uint64_t offset,
                                   uint64_t bytes)
{
    BDRVQuorumState *s = quorum_state(bs);
    QuorumAIOCB *acb = g_new0(QuorumAIOCB, 1);
    acb->co = yvor_coroutine_self();
    acb->bs = bs;
    acb->offset = offset;
    acb->bytes = bytes;
    acb->yiov = yiov;
    acb->qcrs = g_new0(QuorumChildRequest, s->num_children);
    acb->votes.compare = quorum_sha256_compare;
    for (int i = 0; i < s->num_children; i++) {
        acb->qcrs[i].parent = acb;
    }
    return acb;
}

static void quorum_aio_finalize(QuorumAIOCB *acb)
{
    g_free(acb->qcrs);
    g_free(acb);
}

static void quorum_wake(QuorumAIOCB *acb)
{
    // Child operations may finish without yielding, while the request's coroutine is still
    // starting the others. It is active then and must not be entered; it sees the full counter in
    // its wait loop and does not yield at all.
    yvor_coroutine_enter_if_inactive(acb->co);
}

static void coroutine_fn write_quorum_entry(void *opaque)
{
    QuorumCo *co = (QuorumCo *)opaque;
    QuorumAIOCB *acb = co->acb;
    BDRVQuorumState *s = quorum_state(acb->bs);
    int i = co->idx;
    QuorumChildRequest *sacb = &acb->qcrs[i];
    sacb->bs = s->children[i]->bs;
    sacb->ret = bdrv_co_pwritev(s->children[i], (int64_t)acb->offset,
                                (unsigned int)acb->bytes, acb->yiov, (BdrvRequestFlags)0);
    if (sacb->ret == 0) {
        acb->success_count++;
    } else {
        quorum_report_bad(QUORUM_OP_TYPE_WRITE, acb->offset, acb->bytes, sacb->bs->node_name,
                          sacb->ret);
    }
    acb->count++;
    yvor_assert(acb->count <= s->num_children);
    yvor_assert(acb->success_count <= s->num_children);
    if (acb->count == s->num_children) {
        // Must be the last use of acb here: the woken request may run to its end and free acb and
        // the QuorumCo array before control comes back.
        quorum_wake(acb);
    }
}

// Starts one write per child, all from the caller's vector, and waits for every one of them, even
// when the threshold is reached early, because they still use acb and the vector.
static int coroutine_fn quorum_co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                          YVORIOVector *yiov, int)
{
    BDRVQuorumState *s = quorum_state(bs);
    QuorumAIOCB *acb = quorum_aio_get(bs, yiov, offset, bytes);
    QuorumCo *data = g_new0(QuorumCo, s->num_children);
    for (int i = 0; i < s->num_children; i++) {
        data[i] = QuorumCo{acb, i};
        yvor_coroutine_enter(yvor_coroutine_create(write_quorum_entry, &data[i]));
    }
    while (acb->count < s->num_children) {
        yvor_coroutine_yield();
    }
    // Called for its effect on vote_ret. With three children, threshold 2 and one failed write,
    // vote_ret stays 0 and the write succeeds; the failed child has already been reported.
    quorum_has_too_much_io_failed(acb);
    int ret = acb->vote_ret;
    g_free(data);
    quorum_aio_finalize(acb);
    return ret;
}

static void coroutine_fn read_quorum_entry(void *opaque)
{
    QuorumCo *co = (QuorumCo *)opaque;
    QuorumAIOCB *acb = co->acb;
    BDRVQuorumState *s = quorum_state(acb->bs);
    int i = co->idx;
    QuorumChildRequest *sacb = &acb->qcrs[i];
    sacb->bs = s->children[i]->bs;
    // Each child reads into its own buffer, so that the results can be compared afterwards and the
    // caller's vector receives the chosen data alone.
    sacb->ret = bdrv_co_preadv(s->children[i], (int64_t)acb->offset, (unsigned int)acb->bytes,
                               &sacb->yiov, (BdrvRequestFlags)0);
    if (sacb->ret == 0) {
        acb->success_count++;
    } else {
        quorum_report_bad(QUORUM_OP_TYPE_READ, acb->offset, acb->bytes, sacb->bs->node_name,
                          sacb->ret);
    }
    acb->count++;
    if (acb->count == s->num_children) {
        quorum_wake(acb);
    }
}

static void coroutine_fn quorum_rewrite_entry(void *opaque)
{
    QuorumCo *co = (QuorumCo *)opaque;
    QuorumAIOCB *acb = co->acb;
    BDRVQuorumState *s = quorum_state(acb->bs);
    /* The result is not looked at: the read already has its data. */
    bdrv_co_pwritev(s->children[co->idx], (int64_t)acb->offset, (unsigned int)acb->bytes,
                    acb->yiov, (BdrvRequestFlags)0);
    acb->rewrite_count--;
    if (acb->rewrite_count == 0) {
        quorum_wake(acb);
    }
}

[[noreturn]] static void G_GNUC_PRINTF(2, 3) quorum_err(QuorumAIOCB *acb, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "quorum: offset=%llu bytes=%llu ", (unsigned long long)acb->offset,
            (unsigned long long)acb->bytes);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    exit(1);
}

/* Whether the two vectors hold the same bytes; in blkverify mode a
 * difference ends the process. */
static bool quorum_compare(QuorumAIOCB *acb, YVORIOVector *a, YVORIOVector *b)
{
    BDRVQuorumState *s = quorum_state(acb->bs);
    if (s->is_blkverify) {
        // Yields the position of the first difference, or -1 for equal contents. For a request at
        // 4096 that differs at byte 10, the message names offset 4106.
        ssize_t offset = yvor_iovec_compare(a, b);
        if (offset != -1) {
            quorum_err(acb, "contents mismatch at offset %llu",
                       (unsigned long long)(acb->offset + (uint64_t)offset));
        }
        return true;
    }
    // Both vectors are clones of the request's vector, so their pieces match in number and length
    // and can be compared pairwise.
    yvor_assert(a->niov == b->niov);
    for (int i = 0; i < a->niov; i++) {
        yvor_assert(a->iov[i].iov_len == b->iov[i].iov_len);
        if (memcmp(a->iov[i].iov_base, b->iov[i].iov_base, a->iov[i].iov_len)) {
            return false;
        }
    }
    return true;
}

/* Copies child i's data into the caller's vector piece by piece: the
 * child's buffer is laid out in the pieces' memory order, not the vector's. */
static void quorum_copy_child_data(QuorumAIOCB *acb, int i)
{
    const YVORIOVector *src = &acb->qcrs[i].yiov;
    yvor_assert(src->niov == acb->yiov->niov);
    for (int k = 0; k < src->niov; k++) {
        yvor_assert(src->iov[k].iov_len == acb->yiov->iov[k].iov_len);
        memcpy(acb->yiov->iov[k].iov_base, src->iov[k].iov_base, src->iov[k].iov_len);
    }
}

static int quorum_compute_hash(QuorumAIOCB *acb, int i, QuorumVoteValue *hash)
{
    /* Written into the caller's 32 bytes. */
    uint8_t *data = hash->h;
    size_t len = HASH_LENGTH;
    return ycrypto_hash_bytesv(YCRYPTO_HASH_ALG_SHA256, acb->qcrs[i].yiov.iov,
                               (size_t)acb->qcrs[i].yiov.niov, &data, &len, nullptr);
}

/* Votes over the children's data; the winner's data lands in the caller's
 * vector. Returns the number of rewrites started. */
static int coroutine_fn quorum_vote(QuorumAIOCB *acb, QuorumCo **rewrites)
{
    BDRVQuorumState *s = quorum_state(acb->bs);
    if (quorum_has_too_much_io_failed(acb)) {
        return 0;
    }

    int i = 0;
    while (i < s->num_children && acb->qcrs[i].ret) {
        i++;
    }
    // Holds because at least threshold children succeeded, and the threshold is at least 1.
    yvor_assert(i < s->num_children);

    bool quorum = true;
    for (int j = i + 1; j < s->num_children; j++) {
        if (acb->qcrs[j].ret) {
            continue;
        }
        // Comparing everyone with child i is enough, since equality with i means equality with
        // each other. When all agree, the digests are not needed.
        quorum = quorum_compare(acb, &acb->qcrs[i].yiov, &acb->qcrs[j].yiov);
        if (!quorum) {
            break;
        }
    }
    if (quorum) {
        quorum_copy_child_data(acb, i);
        return 0;
    }

    for (int j = 0; j < s->num_children; j++) {
        if (acb->qcrs[j].ret) {
            continue;
        }
        QuorumVoteValue hash = {};
        if (quorum_compute_hash(acb, j, &hash) < 0) {
            acb->vote_ret = -EINVAL;
            // Digests of earlier children are already in the list and must be freed on this path
            // too.
            quorum_free_vote_list(&acb->votes);
            return 0;
        }
        quorum_count_vote(&acb->votes, &hash, j);
    }

    QuorumVoteVersion *winner = quorum_get_vote_winner(&acb->votes);
    int started = 0;
    // The highest count alone is not enough. Five children splitting 2, 2, 1 under threshold 3
    // give a winner with 2 votes, so the read fails with -EIO and the caller's vector stays
    // unfilled.
    if (winner->vote_count < s->threshold) {
        quorum_report_failure(acb);
        acb->vote_ret = -EIO;
    } else {
        // Must come before the rewrites start, because they write from the caller's vector.
        quorum_copy_child_data(acb, winner->index);

        int count = 0;
        for (QuorumVoteVersion *v = acb->votes.vote_list.first; v;
             v = acb->votes.vote_list.next(v)) {
            if (v == winner) {
                continue;
            }
            for (QuorumVoteItem *item = v->items.first; item; item = v->items.next(item)) {
                quorum_report_bad(QUORUM_OP_TYPE_READ, acb->offset, acb->bytes,
                                  s->children[item->index]->bs->node_name, 0);
                count++;
            }
        }
        if (s->rewrite_corrupted && count) {
            *rewrites = g_new0(QuorumCo, count);
            // Set to the full number before any rewrite starts. If it grew with each start, a
            // rewrite finishing at once would bring it to 0 while others were still to come.
            acb->rewrite_count = count;
            for (QuorumVoteVersion *v = acb->votes.vote_list.first; v;
                 v = acb->votes.vote_list.next(v)) {
                if (v == winner) {
                    continue;
                }
                for (QuorumVoteItem *item = v->items.first; item; item = v->items.next(item)) {
                    (*rewrites)[started] = QuorumCo{acb, item->index};
                    started++;
                }
            }
        }
    }
    // The list can go before the rewrites run, since each QuorumCo holds its own copy of the child
    // index.
    quorum_free_vote_list(&acb->votes);
    for (int k = 0; k < started; k++) {
        yvor_coroutine_enter(yvor_coroutine_create(quorum_rewrite_entry, &(*rewrites)[k]));
    }
    return started;
}

// Reads all children in parallel into private buffers, lets quorum_vote pick the data, then waits
// for any rewrites before returning the result.
static int coroutine_fn read_quorum_children(QuorumAIOCB *acb)
{
    BDRVQuorumState *s = quorum_state(acb->bs);
    acb->children_read = s->num_children;
    for (int i = 0; i < s->num_children; i++) {
        // All buffers and vectors are prepared before the first read starts, with each buffer
        // aligned for its own child and large enough for the whole request.
        acb->qcrs[i].buf = (uint8_t *)yvor_blockalign(s->children[i]->bs, acb->yiov->size);
        yvor_iovec_init(&acb->qcrs[i].yiov, acb->yiov->niov);
        yvor_iovec_clone(&acb->qcrs[i].yiov, acb->yiov, acb->qcrs[i].buf);
    }
    QuorumCo *data = g_new0(QuorumCo, s->num_children);
    for (int i = 0; i < s->num_children; i++) {
        data[i] = QuorumCo{acb, i};
        yvor_coroutine_enter(yvor_coroutine_create(read_quorum_entry, &data[i]));
    }
    while (acb->count < s->num_children) {
        yvor_coroutine_yield();
    }

    QuorumCo *rewrites = nullptr;
    quorum_vote(acb, &rewrites);
    for (int i = 0; i < s->num_children; i++) {
        // The child buffers are no longer needed even if rewrites are running: the winning data
        // was copied to the caller's vector.
        yvor_vfree(acb->qcrs[i].buf);
        yvor_iovec_destroy(&acb->qcrs[i].yiov);
    }
    // The read must not return earlier, because running rewrites still use acb, the rewrites array
    // and the caller's vector.
    while (acb->rewrite_count) {
        yvor_coroutine_yield();
    }
    g_free(rewrites);
    g_free(data);
    return acb->vote_ret;
}

// Tries the children in array order, reading straight into the caller's vector, and stops at the
// first success. The threshold plays no part. If child 0 fails and child 1 succeeds, child 0 is
// reported and the read succeeds; if all fail, the last child's error is returned.
static int coroutine_fn read_fifo_child(QuorumAIOCB *acb)
{
    BDRVQuorumState *s = quorum_state(acb->bs);
    int ret = -EIO;
    for (int n = 0; n < s->num_children; n++) {
        acb->children_read = n + 1;
        ret = bdrv_co_preadv(s->children[n], (int64_t)acb->offset, (unsigned int)acb->bytes,
                             acb->yiov, (BdrvRequestFlags)0);
        if (ret >= 0) {
            break;
        }
        quorum_report_bad(QUORUM_OP_TYPE_READ, acb->offset, acb->bytes,
                          s->children[n]->bs->node_name, ret);
    }
    return ret;
}

static int coroutine_fn quorum_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                         YVORIOVector *yiov, int)
{
    BDRVQuorumState *s = quorum_state(bs);
    QuorumAIOCB *acb = quorum_aio_get(bs, yiov, offset, bytes);
    acb->is_read = true;
    int ret = s->read_pattern == QUORUM_READ_PATTERN_QUORUM ? read_quorum_children(acb)
                                                            : read_fifo_child(acb);
    quorum_aio_finalize(acb);
    return ret;
}

// Flushes the children one after another and goes on after a failure, so that every child gets its
// flush. Failures are reported each time but fail the request only when fewer than threshold
// children succeeded.
static int coroutine_fn quorum_co_flush(BlockDriverState *bs)
{
    BDRVQuorumState *s = quorum_state(bs);
    QuorumVotes error_votes = {};
    error_votes.compare = quorum_64bits_compare;
    int success_count = 0;
    int result = 0;
    for (int i = 0; i < s->num_children; i++) {
        int ret = bdrv_co_flush(s->children[i]->bs);
        if (ret) {
            quorum_report_bad(QUORUM_OP_TYPE_FLUSH, 0, 0, s->children[i]->bs->node_name, ret);
            QuorumVoteValue v = {};
            v.l = ret;
            quorum_count_vote(&error_votes, &v, i);
        } else {
            success_count++;
        }
    }
    if (success_count < s->threshold) {
        QuorumVoteVersion *winner = quorum_get_vote_winner(&error_votes);
        // winner cannot be null: fewer successes than the threshold, which is at most
        // num_children, means at least one error was counted.
        result = (int)winner->value.l;
    }
    quorum_free_vote_list(&error_votes);
    return result;
}

// There is no vote on the length: any child's error is passed on, and any difference between
// children gives -EIO.
static int64_t quorum_getlength(BlockDriverState *bs)
{
    BDRVQuorumState *s = quorum_state(bs);
    int64_t result = bdrv_getlength(s->children[0]->bs);
    if (result < 0) {
        return result;
    }
    for (int i = 1; i < s->num_children; i++) {
        int64_t value = bdrv_getlength(s->children[i]->bs);
        if (value < 0) {
            return value;
        }
        if (value != result) {
            return -EIO;
        }
    }
    return result;
}

static bool quorum_recurse_is_first_non_filter(BlockDriverState *bs,
                                               BlockDriverState *candidate)
{
    BDRVQuorumState *s = quorum_state(bs);
    for (int i = 0; i < s->num_children; i++) {
        if (bdrv_recurse_is_first_non_filter(s->children[i]->bs, candidate)) {
            return true;
        }
    }
    return false;
}

static int quorum_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVQuorumState *s = quorum_state(bs);
    Error *local_err = nullptr;

    // Turns nested options into dotted keys, the form in which the children are counted and opened
    // by prefix below.
    ydict_flatten(options);
    int n = ydict_array_entries(options, "children.");
    if (n < 0) {
        error_setg(errp, "Option children is not a valid array");
        return -EINVAL;
    }
    if (n < 1) {
        error_setg(errp, "Number of provided children must be 1 or more");
        return -EINVAL;
    }
    s->num_children = n;

    YvorOpts *opts = yvor_opts_create(&quorum_runtime_opts, nullptr, 0, &error_abort);
    auto del_opts = yvor_scope_exit([opts] { yvor_opts_del(opts); });
    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    // The default of 0 makes a missing vote-threshold fail the check that follows, so the option
    // is mandatory.
    uint64_t threshold = yvor_opt_get_number(opts, "vote-threshold", 0);
    if (threshold < 1) {
        error_setg(errp, "Parameter '%s' expects %s", "vote-threshold", "value >= 1");
        return -ERANGE;
    }
    // Compared in 64 bits before narrowing to int; otherwise 4294967298 would pass as 2.
    if (threshold > (uint64_t)s->num_children) {
        error_setg(errp, "threshold may not exceed children count");
        return -ERANGE;
    }
    s->threshold = (int)threshold;

    const char *pattern = yvor_opt_get(opts, "read-pattern");
    if (!pattern) {
        s->read_pattern = QUORUM_READ_PATTERN_QUORUM;
    } else {
        int p = yapi_enum_parse(&QuorumReadPattern_lookup, pattern, -EINVAL, nullptr);
        if (p < 0) {
            error_setg(errp, "Please set read-pattern as fifo or quorum");
            return -EINVAL;
        }
        s->read_pattern = (QuorumReadPattern)p;
    }

    // Under the fifo pattern these two options are not consulted. An unsuitable blkverify setting
    // just prints a hint, and the node opens as an ordinary quorum.
    if (s->read_pattern == QUORUM_READ_PATTERN_QUORUM) {
        if (yvor_opt_get_bool(opts, "blkverify", false)) {
            if (s->num_children == 2 && s->threshold == 2) {
                s->is_blkverify = true;
            } else {
                fprintf(stderr, "blkverify mode is set by setting blkverify=on and using two "
                                "files with vote_threshold=2\n");
            }
        }
        s->rewrite_corrupted = yvor_opt_get_bool(opts, "rewrite-corrupted", false);
        if (s->rewrite_corrupted && s->is_blkverify) {
            error_setg(errp, "rewrite-corrupted=on cannot be used with blkverify=on");
            return -EINVAL;
        }
    }

    // Allocated after all option checks, so that their error returns have no children to release.
    // If child i fails to open, children 0 to i - 1 are released again.
    s->children = g_new0(BdrvChild *, s->num_children);
    for (int i = 0; i < s->num_children; i++) {
        char indexstr[32];
        snprintf(indexstr, sizeof(indexstr), "children.%d", i);
        s->children[i] = bdrv_open_child(nullptr, options, indexstr, bs, &child_format, false,
                                         errp);
        if (!s->children[i]) {
            for (int j = 0; j < i; j++) {
                bdrv_unref_child(bs, s->children[j]);
            }
            g_free(s->children);
            s->children = nullptr;
            return -EINVAL;
        }
    }
    s->next_child_index = (unsigned)s->num_children;
    return 0;
}

static void quorum_close(BlockDriverState *bs)
{
    BDRVQuorumState *s = quorum_state(bs);
    // The array may be null while num_children is not 0, as after an open that failed on a child;
    // the loop then does nothing.
    for (int i = 0; i < s->num_children && s->children; i++) {
        bdrv_unref_child(bs, s->children[i]);
    }
    g_free(s->children);
    s->children = nullptr;
}

static void quorum_add_child(BlockDriverState *bs, BlockDriverState *child_bs, Error **errp)
{
    BDRVQuorumState *s = quorum_state(bs);
    // Keeps the array's size in bytes within a signed 32-bit range, and keeps next_child_index
    // from wrapping to 0 and repeating names.
    if ((size_t)s->num_children >= INT32_MAX / sizeof(BdrvChild *) ||
        s->next_child_index == UINT_MAX) {
        error_setg(errp, "Too many children");
        return;
    }
    char indexstr[32];
    int ret = snprintf(indexstr, sizeof(indexstr), "children.%u", s->next_child_index);
    if (ret < 0 || ret >= 32) {
        error_setg(errp, "cannot generate child name");
        return;
    }
    s->next_child_index++;

    // Requests index s->children and compare their counters with num_children, so both may change
    // only while no request is in flight. g_renew may also move the array.
    bdrv_drained_begin(bs);
    bdrv_ref(child_bs);
    BdrvChild *child = bdrv_attach_child(bs, child_bs, indexstr, &child_format, errp);
    if (!child) {
        // The name was not taken, so its number can be used again.
        s->next_child_index--;
        bdrv_unref(child_bs);
    } else {
        s->children = g_renew(BdrvChild *, s->children, s->num_children + 1);
        s->children[s->num_children++] = child;
    }
    bdrv_drained_end(bs);
}

static void quorum_del_child(BlockDriverState *bs, BdrvChild *child, Error **errp)
{
    BDRVQuorumState *s = quorum_state(bs);
    int i;
    for (i = 0; i < s->num_children; i++) {
        if (s->children[i] == child) {
            break;
        }
    }
    /* The block layer asks only about children of this node. */
    yvor_assert(i < s->num_children);

    // Removal must leave at least threshold children, or no request could reach the threshold:
    // with threshold 3, a fourth child can go but a third cannot.
    if (s->num_children <= s->threshold) {
        error_setg(errp, "The number of children cannot be lower than the vote threshold %d",
                   s->threshold);
        return;
    }
    bdrv_drained_begin(bs);
    // Closes the gap and keeps the order, which decides the sequence of fifo reads. Removing index
    // 1 of 4 moves two pointers; removing the last moves none. The link leaves the array before
    // its reference is dropped.
    memmove(&s->children[i], &s->children[i + 1],
            (size_t)(s->num_children - i - 1) * sizeof(BdrvChild *));
    s->num_children--;
    bdrv_unref_child(bs, child);
    bdrv_drained_end(bs);
}

// Builds the node's options from those of its children. If one child has none, it returns without
// setting any, since a partial list would describe a different node.
static void quorum_refresh_filename(BlockDriverState *bs, YDict *)
{
    BDRVQuorumState *s = quorum_state(bs);
    for (int i = 0; i < s->num_children; i++) {
        bdrv_refresh_filename(s->children[i]->bs);
        if (!s->children[i]->bs->full_open_options) {
            return;
        }
    }
    YList *children = ylist_new();
    for (int i = 0; i < s->num_children; i++) {
        // The list needs its own reference, because the child keeps using the same object.
        ylist_append_obj(children, yobject_ref(s->children[i]->bs->full_open_options));
    }
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "quorum");
    ydict_put_int(opts, "vote-threshold", s->threshold);
    ydict_put_bool(opts, "blkverify", s->is_blkverify);
    ydict_put_bool(opts, "rewrite-corrupted", s->rewrite_corrupted);
    ydict_put_obj(opts, "children", children);
    bs->full_open_options = opts;
}

const BlockDriver bdrv_quorum = {
    .format_name = "quorum",
    .instance_size = sizeof(BDRVQuorumState),
    .is_filter = true,
    .bdrv_recurse_is_first_non_filter = quorum_recurse_is_first_non_filter,
    .bdrv_open = quorum_open,
    .bdrv_close = quorum_close,
    .bdrv_refresh_filename = quorum_refresh_filename,
    .bdrv_co_preadv = quorum_co_preadv,
    .bdrv_co_pwritev = quorum_co_pwritev,
    .bdrv_co_flush_to_disk = quorum_co_flush,
    .bdrv_getlength = quorum_getlength,
    .bdrv_add_child = quorum_add_child,
    .bdrv_del_child = quorum_del_child,
    .bdrv_child_perm = bdrv_filter_default_perms,
};

void bdrv_quorum_init(void)
{
    // Without SHA-256 the driver is not registered at all, not even for fifo reads, so a vote does
    // not first discover at run time that the algorithm is unsupported.
    if (!ycrypto_hash_supports(YCRYPTO_HASH_ALG_SHA256)) {
        return;
    }
    bdrv_register(&bdrv_quorum);
}
