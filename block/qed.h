/*
 * QED images: the on-disk layout, the driver state and the routines that
 * the open and creation (qed.cc), the L2 table cache (qed-l2-cache.cc),
 * table I/O (qed-table.cc), the request engine (qed-io.cc) and the
 * consistency check (qed-check.cc) share.
 *
 * Layout: a 64-byte little-endian header at offset 0 in a header region of
 * header_size clusters (which also holds the backing-file name), an L1
 * table and L2 tables of table_size clusters each, and data clusters. A
 * table entry is 0 (unallocated), 1 (L2 only: a zero cluster) or the file
 * offset of an L2 table or a data cluster. The file only grows.
 *
 * Ordering rules of an allocating write (so that a crash leaves at worst
 * leaked clusters, never a table entry that points at unwritten data):
 *  (1) QED_FEAT_NEED_CHECK is set in the stored header before the first
 *      allocation of an image without backing file;
 *  (2) data (with its copy-on-write fills) is written before the L2 entry
 *      that points at it; with a backing file the data is flushed first;
 *  (3) a new L2 table is written whole and flushed before the L1 entry
 *      that points at it.
 *
 * Thread: the node's event-loop thread. Everything but creation, resize,
 * information and the change of backing file runs in coroutines holding
 * table_lock, which table, data and backing I/O release while they wait.
 */
#ifndef BLOCK_QED_H
#define BLOCK_QED_H

#include "yvor/osdep.h"

#include <cstddef>

#include "block/block_int.h"
#include "yvor/coroutine.h"
#include "yvor/iov.h"
#include "yvor/timer.h"

constexpr uint32_t QED_MAGIC = 'Q' | 'E' << 8 | 'D' << 16 | 0 << 24;

/* Incompatible feature bits. */
constexpr uint64_t QED_FEAT_BACKING_FILE = 1;
constexpr uint64_t QED_FEAT_NEED_CHECK = 2;
constexpr uint64_t QED_FEAT_BACKING_RAW = 4;
constexpr uint64_t QED_FEATURE_MASK =
    QED_FEAT_BACKING_FILE | QED_FEAT_NEED_CHECK | QED_FEAT_BACKING_RAW;
constexpr uint64_t QED_COMPAT_FEATURE_MASK = 0;
constexpr uint64_t QED_AUTOCLEAR_FEATURE_MASK = 0;

constexpr uint32_t QED_MIN_CLUSTER_SIZE = 4 * 1024;
constexpr uint32_t QED_MAX_CLUSTER_SIZE = 64 * 1024 * 1024;
constexpr uint32_t QED_DEFAULT_CLUSTER_SIZE = 64 * 1024;
constexpr uint32_t QED_MIN_TABLE_SIZE = 1;
constexpr uint32_t QED_MAX_TABLE_SIZE = 16;
constexpr uint32_t QED_DEFAULT_TABLE_SIZE = 4;

/* Seconds after the last allocating write until the need-check flag is
 * cleared. */
constexpr int64_t QED_NEED_CHECK_TIMEOUT_NS = 5 * 1000000000LL;

/* The L2 cache keeps at most this many tables that no request uses. */
constexpr unsigned QED_L2_CACHE_SIZE = 50;

/* The on-disk header (every field little-endian). */
struct QEDHeader {
    uint32_t magic;
    uint32_t cluster_size;
    uint32_t table_size;
    uint32_t header_size;
    uint64_t features;
    uint64_t compat_features;
    uint64_t autoclear_features;
    uint64_t l1_table_offset;
    uint64_t image_size;
    uint32_t backing_filename_offset;
    uint32_t backing_filename_size;
};
static_assert(sizeof(QEDHeader) == 64);
static_assert(offsetof(QEDHeader, features) == 16);
static_assert(offsetof(QEDHeader, l1_table_offset) == 40);
static_assert(offsetof(QEDHeader, image_size) == 48);
static_assert(offsetof(QEDHeader, backing_filename_offset) == 56);

/* Lookup results of qed_find_cluster. */
enum {
    QED_LOOKUP_DATA = 0,
    QED_LOOKUP_ZERO = 1,
    QED_LOOKUP_UNALLOC_CLUSTER = 2,
    QED_LOOKUP_UNALLOC_TABLE = 3,
};

/* Request flags. */
enum {
    QED_REQ_WRITE = 1,
    QED_REQ_ZERO = 2, /* always with QED_REQ_WRITE */
};

/* One cached L2 table; entries stay little-endian in memory. */
struct CachedL2Table {
    uint64_t *table;     /* table_size clusters, aligned for the file */
    uint64_t offset;     /* image offset of the table: the key */
    CachedL2Table *prev; /* list link, oldest first */
    CachedL2Table *next;
    int ref;
};

struct L2TableCache {
    CachedL2Table *head; /* oldest */
    CachedL2Table *tail;
    unsigned n_entries;
};

/* A request's counted reference to the L2 table it uses, or none. */
struct QEDRequest {
    CachedL2Table *l2_table;
};

struct BDRVQEDState {
    BlockDriverState *bs;
    QEDHeader header; /* host order */
    CoMutex table_lock;
    uint64_t *l1_table; /* little-endian entries */
    L2TableCache l2_cache;
    uint32_t table_nelems;
    uint32_t l1_shift;
    uint32_t l2_shift;
    uint32_t l2_mask;
    uint64_t file_size; /* where the next cluster is appended */
    struct QEDAIOCB *allocating_acb;
    CoQueue allocating_write_reqs;
    bool allocating_write_reqs_plugged;
    YVORTimer *need_check_timer;
};

/* The state of one request, on the requesting coroutine's stack. */
struct QEDAIOCB {
    BlockDriverState *bs;
    QEDAIOCB *next; /* queue link; unused */
    int flags;
    uint64_t end_pos;
    YVORIOVector *yiov;
    size_t yiov_offset;
    YVORIOVector cur_yiov;
    YVORIOVector *backing_yiov;
    uint64_t cur_pos;
    uint64_t cur_cluster;
    unsigned int cur_nclusters;
    int find_cluster_ret;
    QEDRequest request;
};

/* ---- geometry (the header fields are validated at open) ---- */

static inline uint64_t qed_start_of_cluster(BDRVQEDState *s, uint64_t offset)
{
    return offset & ~(uint64_t)(s->header.cluster_size - 1);
}

static inline uint64_t qed_offset_into_cluster(BDRVQEDState *s, uint64_t offset)
{
    return offset & (s->header.cluster_size - 1);
}

static inline uint64_t qed_bytes_to_clusters(BDRVQEDState *s, uint64_t bytes)
{
    return (bytes + s->header.cluster_size - 1) / s->header.cluster_size;
}

static inline unsigned int qed_l1_index(BDRVQEDState *s, uint64_t pos)
{
    return (unsigned)(pos >> s->l1_shift);
}

static inline unsigned int qed_l2_index(BDRVQEDState *s, uint64_t pos)
{
    return (unsigned)((pos >> s->l2_shift) & s->l2_mask);
}

static inline uint64_t qed_entry(const uint64_t *table, unsigned int i)
{
    return GUINT64_FROM_LE(table[i]);
}

static inline void qed_set_entry(uint64_t *table, unsigned int i, uint64_t v)
{
    table[i] = GUINT64_TO_LE(v);
}

/* A multiple of the cluster size, past the header region and inside the
 * file. */
static inline bool qed_check_cluster_offset(BDRVQEDState *s, uint64_t offset)
{
    const uint64_t header_size = (uint64_t)s->header.header_size * s->header.cluster_size;
    if (offset & (s->header.cluster_size - 1)) {
        return false;
    }
    return offset >= header_size && offset < s->file_size;
}

/* Both the first and the last cluster of a table are valid cluster
 * offsets, and the last one's offset does not wrap. */
static inline bool qed_check_table_offset(BDRVQEDState *s, uint64_t offset)
{
    const uint64_t span = (uint64_t)(s->header.table_size - 1) * s->header.cluster_size;
    if (offset > UINT64_MAX - span) {
        return false;
    }
    return qed_check_cluster_offset(s, offset) && qed_check_cluster_offset(s, offset + span);
}

static inline bool qed_offset_is_cluster_aligned(BDRVQEDState *s, uint64_t offset)
{
    return qed_offset_into_cluster(s, offset) == 0;
}

static inline bool qed_offset_is_unalloc_cluster(uint64_t offset)
{
    return offset == 0;
}

static inline bool qed_offset_is_zero_cluster(uint64_t offset)
{
    return offset == 1;
}

/* The largest image of these sizes: cluster_size * table_nelems^2. */
/* The guest size the tables can map, capped at the largest node length
 * (the largest geometries map more than 64 bits can count). */
static inline uint64_t qed_max_image_size(uint32_t cluster_size, uint32_t table_size)
{
    const unsigned __int128 table_entries =
        (unsigned __int128)table_size * cluster_size / sizeof(uint64_t);
    const unsigned __int128 max = table_entries * cluster_size * table_entries;
    return max > (unsigned __int128)INT64_MAX ? (uint64_t)INT64_MAX : (uint64_t)max;
}

bool qed_is_cluster_size_valid(uint32_t cluster_size);
bool qed_is_table_size_valid(uint32_t table_size);
bool qed_is_image_size_valid(uint64_t image_size, uint32_t cluster_size, uint32_t table_size);

/* ---- header (qed.cc) ---- */

/* Writes the 64-byte header; 0 or a negative error number. */
int qed_write_header_sync(BDRVQEDState *s);
/* Rewrites the first sector with the header, keeping the bytes behind it.
 * Coroutine; the caller holds the allocation slot or allocations are
 * plugged. 0 or a negative error number. */
int coroutine_fn qed_write_header(BDRVQEDState *s);
void qed_start_need_check_timer(BDRVQEDState *s);
void qed_cancel_need_check_timer(BDRVQEDState *s);

/* ---- L2 cache (qed-l2-cache.cc) ---- */

void qed_init_l2_cache(L2TableCache *l2_cache);
/* Frees every entry and table, whatever its references. */
void qed_free_l2_cache(L2TableCache *l2_cache);
/* A new entry with one reference and an uninitialised table buffer. */
CachedL2Table *qed_alloc_l2_cache_entry(L2TableCache *l2_cache, BDRVQEDState *s);
/* Drops one reference (null: nothing); frees the entry at zero. */
void qed_unref_l2_cache_entry(CachedL2Table *entry);
/* The listed entry for offset with one more reference, or null. */
CachedL2Table *qed_find_l2_cache_entry(L2TableCache *l2_cache, uint64_t offset);
/* Lists the entry (the caller's reference passes to the cache). */
void qed_commit_l2_cache_entry(L2TableCache *l2_cache, CachedL2Table *l2_table);

/* ---- table I/O (qed-table.cc); all coroutines under table_lock ---- */

int coroutine_fn qed_read_l1_table_sync(BDRVQEDState *s);
int coroutine_fn qed_write_l1_table(BDRVQEDState *s, unsigned int index, unsigned int n);
int coroutine_fn qed_write_l1_table_sync(BDRVQEDState *s, unsigned int index, unsigned int n);
int coroutine_fn qed_read_l2_table(BDRVQEDState *s, QEDRequest *request, uint64_t offset);
int coroutine_fn qed_read_l2_table_sync(BDRVQEDState *s, QEDRequest *request, uint64_t offset);
int coroutine_fn qed_write_l2_table(BDRVQEDState *s, QEDRequest *request, unsigned int index,
                                    unsigned int n, bool flush);
int coroutine_fn qed_write_l2_table_sync(BDRVQEDState *s, QEDRequest *request,
                                         unsigned int index, unsigned int n, bool flush);

/* ---- request engine (qed-io.cc) ---- */

/* Looks up pos; *len (bytes) is cut to the run found, *img_offset is the
 * run's first entry. A QED_LOOKUP_ code or a negative error number.
 * Coroutine; under table_lock. */
int coroutine_fn qed_find_cluster(BDRVQEDState *s, QEDRequest *request, uint64_t pos,
                                  size_t *len, uint64_t *img_offset);
int coroutine_fn bdrv_qed_co_readv(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                   YVORIOVector *yiov);
int coroutine_fn bdrv_qed_co_writev(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                    YVORIOVector *yiov);
int coroutine_fn bdrv_qed_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int bytes,
                                           BdrvRequestFlags flags);
int coroutine_fn bdrv_qed_co_block_status(BlockDriverState *bs, bool want_zero, int64_t pos,
                                          int64_t bytes, int64_t *pnum, int64_t *map,
                                          BlockDriverState **file);

/* ---- check (qed-check.cc) ---- */

/* Coroutine; under table_lock. 0 or the last error met. */
int coroutine_fn qed_check(BDRVQEDState *s, BdrvCheckResult *result, bool fix);
int coroutine_fn bdrv_qed_co_check(BlockDriverState *bs, BdrvCheckResult *result,
                                   BdrvCheckMode fix);

#endif /* BLOCK_QED_H */
