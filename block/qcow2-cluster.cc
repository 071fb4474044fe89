/*
 * qcow2 cluster mapping and cluster allocation.
 *
 * The first half maps guest offsets to host clusters through the active L1
 * table and the L2 tables (handled in slices of l2_slice_size entries, kept
 * big-endian in the L2 cache), and changes that mapping where no data moves:
 * L2 table allocation and unsharing, L1 growth and shrinking, discard and
 * zeroing. The second half finds host clusters for a guest write, records
 * each new allocation as a QCowL2Meta with its copy-on-write regions, and
 * after the guest data is on the file performs the copy-on-write and links
 * the clusters into their L2 table.
 *
 * Crash safety follows the rules at the top of qcow2-refcount.cc: an L2
 * table is written only after the counts it relies on (R1, through the
 * cache dependency set in qcow2_alloc_cluster_link_l2), references leave
 * the tables before counts drop (R2, inside qcow2_free_*), a new L2 or L1
 * table is complete on disk before the L1 entry or the header points to it
 * (R3), and every write that could land on metadata is overlap-checked
 * first (R4). A cluster is linked into an L2 table only after its data (and
 * its copy-on-write) is written.
 *
 * Concurrency: every routine runs with s->lock held; the lock is released
 * only while waiting for an overlapping allocation and around the
 * copy-on-write I/O.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <climits>

#include "qcow2.h"
#include "crypto/block.h"
#include "trace/trace-block.h"
#include "yvor/oslib.h"

/* Entries of one 512-byte group of the L1 table. */
#define L1_ENTRIES_PER_SECTOR (512 / 8)

/* A copy-on-write reads the regions before and after the guest data in one
 * request when at most this many bytes lie between them. */
#define QCOW2_COW_MERGE_MAX_GAP 16384

/* Largest L1 entry count whose byte size fits a signed 32-bit value. */
#define QCOW2_L1_MAX_ENTRIES_INT 0x0FFFFFFF

static inline uint64_t l2_get(const uint64_t *l2_slice, int idx)
{
    return be64_to_cpu(l2_slice[idx]);
}

static inline void l2_set(uint64_t *l2_slice, int idx, uint64_t entry)
{
    l2_slice[idx] = cpu_to_be64(entry);
}

/* Clusters that an L2 entry uses in place hold written data, so they always
 * lie inside the file; one past the end means a corrupt entry, and writing
 * there would grow the file to wherever the entry points. */
int qcow2_range_in_file(BlockDriverState *bs, uint64_t start, uint64_t bytes)
{
    const int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        return (int)file_len;
    }
    return start <= (uint64_t)file_len && (uint64_t)file_len - start >= bytes;
}

/* Index of the first of n entries of l2_slice (big-endian) whose host
 * cluster lies in [start, start + bytes), or -1. */
static int find_reference(BDRVQcow2State *s, const uint64_t *l2_slice, int n, uint64_t start,
                          uint64_t bytes)
{
    for (int i = 0; i < n; i++) {
        const uint64_t e = be64_to_cpu(l2_slice[i]);
        uint64_t host;
        if (qcow2_get_cluster_type(e) == QCOW2_CLUSTER_COMPRESSED) {
            host = start_of_cluster(s, e & s->cluster_offset_mask);
        } else {
            host = e & L2E_OFFSET_MASK;
        }
        if (host && host - start < bytes) {
            return i;
        }
    }
    return -1;
}

/* ======================================================================
 * L1 table
 * ====================================================================== */

int qcow2_write_l1_entry(BlockDriverState *bs, int l1_index)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t buf[L1_ENTRIES_PER_SECTOR] = {0};
    const int l1_start_index = l1_index & ~(L1_ENTRIES_PER_SECTOR - 1);
    const int n = MIN(L1_ENTRIES_PER_SECTOR, s->l1_size - l1_start_index);

    yvor_assert(n > 0);
    for (int i = 0; i < n; i++) {
        buf[i] = cpu_to_be64(s->l1_table[l1_start_index + i]);
    }
    const int64_t offset = s->l1_table_offset + sizeof(uint64_t) * l1_start_index;
    int ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L1, offset, sizeof(buf));
    if (ret < 0) {
        return ret;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_L1_UPDATE);
    ret = bdrv_pwrite_sync(bs->file, offset, buf, sizeof(buf));
    return ret < 0 ? ret : 0;
}

int qcow2_grow_l1_table(BlockDriverState *bs, uint64_t min_size, bool exact_size)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t new_l1_size;

    if (min_size <= (uint64_t)s->l1_size) {
        return 0;
    }
    if (min_size > QCOW2_L1_MAX_ENTRIES_INT) {
        return -EFBIG;
    }
    if (exact_size) {
        new_l1_size = min_size;
    } else {
        new_l1_size = s->l1_size ? s->l1_size : 1;
        while (min_size > new_l1_size) {
            new_l1_size = (new_l1_size * 3 + 1) / 2;
        }
        /* The growth step may overshoot the largest table that min_size fits. */
        new_l1_size = MIN(new_l1_size, MAX(min_size, QCOW_MAX_L1_SIZE / sizeof(uint64_t)));
    }
    if (new_l1_size > QCOW_MAX_L1_SIZE / sizeof(uint64_t)) {
        return -EFBIG;
    }

    const size_t new_l1_size2 = new_l1_size * sizeof(uint64_t);
    const size_t alloc_size = ROUND_UP(new_l1_size2, 512);
    uint64_t *new_l1_table = (uint64_t *)yvor_try_blockalign(bs->file->bs, alloc_size);
    if (!new_l1_table) {
        return -ENOMEM;
    }
    memset(new_l1_table, 0, alloc_size);
    if (s->l1_size) {
        memcpy(new_l1_table, s->l1_table, s->l1_size * sizeof(uint64_t));
    }

    bdrv_debug_event(bs->file->bs, BLKDBG_L1_GROW_ALLOC_TABLE);
    const int64_t new_l1_table_offset = qcow2_alloc_clusters(bs, new_l1_size2);
    if (new_l1_table_offset < 0) {
        yvor_vfree(new_l1_table);
        return (int)new_l1_table_offset;
    }

    /* (R1) the counts of the new table are on disk before anything uses it. */
    int ret = qcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }
    ret = qcow2_pre_write_overlap_check(bs, 0, new_l1_table_offset, new_l1_size2);
    if (ret < 0) {
        goto fail;
    }
    /* (R3) the new table completely, then the header fields that point to it. */
    bdrv_debug_event(bs->file->bs, BLKDBG_L1_GROW_WRITE_TABLE);
    for (uint64_t i = 0; i < new_l1_size; i++) {
        new_l1_table[i] = cpu_to_be64(new_l1_table[i]);
    }
    ret = bdrv_pwrite_sync(bs->file, new_l1_table_offset, new_l1_table, (int)new_l1_size2);
    for (uint64_t i = 0; i < new_l1_size; i++) {
        new_l1_table[i] = be64_to_cpu(new_l1_table[i]);
    }
    if (ret < 0) {
        goto fail;
    }
    {
        uint8_t data[12];
        static_assert(offsetof(QCowHeader, l1_table_offset) ==
                      offsetof(QCowHeader, l1_size) + 4);
        stbe32(data, (uint32_t)new_l1_size);
        stbe64(data + 4, new_l1_table_offset);
        bdrv_debug_event(bs->file->bs, BLKDBG_L1_GROW_ACTIVATE_TABLE);
        ret = bdrv_pwrite_sync(bs->file, offsetof(QCowHeader, l1_size), data, sizeof(data));
        if (ret < 0) {
            goto fail;
        }
    }
    {
        uint64_t *old_table = s->l1_table;
        const uint64_t old_l1_table_offset = s->l1_table_offset;
        const int64_t old_l1_size = s->l1_size;

        s->l1_table = new_l1_table;
        s->l1_table_offset = new_l1_table_offset;
        s->l1_size = (int)new_l1_size;
        yvor_vfree(old_table);
        if (old_l1_size) {
            qcow2_free_clusters(bs, old_l1_table_offset, old_l1_size * sizeof(uint64_t),
                                QCOW2_DISCARD_OTHER);
        }
    }
    return 0;

fail:
    yvor_vfree(new_l1_table);
    qcow2_free_clusters(bs, new_l1_table_offset, new_l1_size2, QCOW2_DISCARD_OTHER);
    return ret;
}

int qcow2_shrink_l1_table(BlockDriverState *bs, uint64_t exact_size)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t old_size = s->l1_size;

    if (exact_size >= old_size) {
        return 0;
    }
    const int64_t offset = s->l1_table_offset + exact_size * sizeof(uint64_t);
    const int bytes = (int)((old_size - exact_size) * sizeof(uint64_t));
    int ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L1, offset, bytes);
    if (ret >= 0) {
        bdrv_debug_event(bs->file->bs, BLKDBG_L1_SHRINK_WRITE_TABLE);
        ret = bdrv_pwrite_zeroes(bs->file, offset, bytes, (BdrvRequestFlags)0);
    }
    if (ret >= 0) {
        ret = bdrv_flush(bs->file->bs);
    }
    if (ret < 0) {
        /* The entries are gone from memory only; their tables leak. */
        for (uint64_t i = exact_size; i < old_size; i++) {
            s->l1_table[i] = 0;
        }
        return ret;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_L1_SHRINK_FREE_L2_CLUSTERS);
    for (uint64_t i = old_size; i-- > exact_size;) {
        const uint64_t l2_offset = s->l1_table[i] & L1E_OFFSET_MASK;
        if (l2_offset) {
            qcow2_free_clusters(bs, l2_offset, s->cluster_size, QCOW2_DISCARD_ALWAYS);
        }
        s->l1_table[i] = 0;
    }
    return 0;
}

/* ======================================================================
 * L2 tables
 * ====================================================================== */

/* Borrows the slice of the L2 table at l2_offset that covers guest offset. */
static int l2_load(BlockDriverState *bs, uint64_t offset, uint64_t l2_offset,
                   uint64_t **l2_slice)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t start_of_slice =
        sizeof(uint64_t) * (offset_to_l2_index(s, offset) - offset_to_l2_slice_index(s, offset));

    return qcow2_cache_get(bs, s->l2_table_cache, l2_offset + start_of_slice,
                           (void **)l2_slice);
}

/* Allocates a new L2 table for l1_index: filled with zeroes, or a copy of the
 * table the entry points to now. Its L1 entry is written last. On failure
 * the L1 entry keeps its old value and the new cluster is freed. */
static int l2_allocate(BlockDriverState *bs, int l1_index)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t old_l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
    const int slice_size2 = s->l2_slice_size * (int)sizeof(uint64_t);
    const int n_slices = s->cluster_size / slice_size2;
    uint64_t *l2_slice = nullptr;
    const uint64_t old_l1_entry = s->l1_table[l1_index];
    int ret;

    trace_qcow2_l2_allocate(bs, l1_index);

    const int64_t l2_offset = qcow2_alloc_clusters(bs, s->l2_size * sizeof(uint64_t));
    if (l2_offset < 0) {
        trace_qcow2_l2_allocate_done(bs, l1_index, (int)l2_offset);
        return (int)l2_offset;
    }
    if (l2_offset == 0) {
        qcow2_signal_corruption(bs, true, -1, -1,
                                "Preventing invalid allocation of L2 table at offset 0");
        ret = -EIO;
        goto fail;
    }
    /* (R1) the new table's count reaches the disk before the table is used. */
    ret = qcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }

    trace_qcow2_l2_allocate_get_empty(bs, l1_index);
    for (int slice = 0; slice < n_slices; slice++) {
        ret = qcow2_cache_get_empty(bs, s->l2_table_cache,
                                    l2_offset + slice * slice_size2,
                                    (void **)&l2_slice);
        if (ret < 0) {
            goto fail;
        }
        if (!old_l2_offset) {
            memset(l2_slice, 0, slice_size2);
        } else {
            uint64_t *old_slice = nullptr;
            bdrv_debug_event(bs->file->bs, BLKDBG_L2_ALLOC_COW_READ);
            ret = qcow2_cache_get(bs, s->l2_table_cache,
                                  old_l2_offset + slice * slice_size2,
                                  (void **)&old_slice);
            if (ret < 0) {
                goto fail;
            }
            /* The new table's cluster had a count of 0; if the table being
             * copied still points into it, that count was wrong and the
             * copy would overwrite the guest's data with L2 entries. */
            const int ref =
                find_reference(s, old_slice, s->l2_slice_size, l2_offset, s->cluster_size);
            if (ref >= 0) {
                qcow2_cache_put(s->l2_table_cache, (void **)&old_slice);
                qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
                qcow2_signal_corruption(bs, true, -1, -1,
                                        "Cluster %#" PRIx64 " has refcount 0 but is referenced"
                                        " by the L2 table at %#" PRIx64 " (L2 index: %#x)",
                                        (uint64_t)l2_offset, old_l2_offset,
                                        (unsigned)(slice * s->l2_slice_size + ref));
                ret = -EIO;
                goto fail;
            }
            memcpy(l2_slice, old_slice, slice_size2);
            qcow2_cache_put(s->l2_table_cache, (void **)&old_slice);
        }
        qcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
        qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    }

    /* (R3) the table is on disk before the L1 entry points to it. */
    trace_qcow2_l2_allocate_write_l2(bs, l1_index);
    bdrv_debug_event(bs->file->bs, BLKDBG_L2_ALLOC_WRITE);
    ret = qcow2_cache_flush(bs, s->l2_table_cache);
    if (ret < 0) {
        goto fail;
    }

    trace_qcow2_l2_allocate_write_l1(bs, l1_index);
    s->l1_table[l1_index] = l2_offset | QCOW2_ENTRY_COPIED;
    ret = qcow2_write_l1_entry(bs, l1_index);
    if (ret < 0) {
        goto fail;
    }
    trace_qcow2_l2_allocate_done(bs, l1_index, 0);
    return 0;

fail:
    trace_qcow2_l2_allocate_done(bs, l1_index, ret);
    if (l2_slice) {
        qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    }
    s->l1_table[l1_index] = old_l1_entry;
    if (l2_offset > 0) {
        qcow2_free_clusters(bs, l2_offset, s->l2_size * sizeof(uint64_t), QCOW2_DISCARD_ALWAYS);
    }
    return ret;
}

int get_cluster_table(BlockDriverState *bs, uint64_t offset, uint64_t **new_l2_slice,
                      int *new_l2_index)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int l1_index = offset_to_l1_index(s, offset);
    int ret;

    if (l1_index >= s->l1_size) {
        ret = qcow2_grow_l1_table(bs, (uint64_t)l1_index + 1, false);
        if (ret < 0) {
            return ret;
        }
    }
    yvor_assert(l1_index < s->l1_size);

    uint64_t l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
    if (offset_into_cluster(s, l2_offset)) {
        qcow2_signal_corruption(bs, true, -1, -1,
                                "L2 table offset %#" PRIx64 " unaligned (L1 index: %#" PRIx64 ")",
                                l2_offset, (uint64_t)l1_index);
        return -EIO;
    }

    if (!(s->l1_table[l1_index] & QCOW2_ENTRY_COPIED)) {
        /* No table yet, or one shared with a snapshot: this image gets its own. */
        ret = l2_allocate(bs, l1_index);
        if (ret < 0) {
            return ret;
        }
        if (l2_offset) {
            qcow2_free_clusters(bs, l2_offset, s->l2_size * sizeof(uint64_t), QCOW2_DISCARD_OTHER);
        }
        l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
        yvor_assert(offset_into_cluster(s, l2_offset) == 0);
    }

    uint64_t *l2_slice = nullptr;
    ret = l2_load(bs, offset, l2_offset, &l2_slice);
    if (ret < 0) {
        return ret;
    }
    *new_l2_slice = l2_slice;
    *new_l2_index = offset_to_l2_slice_index(s, offset);
    return 0;
}

/* ======================================================================
 * Lookup
 * ====================================================================== */

int count_contiguous_clusters(int nb_clusters, int cluster_size, const uint64_t *l2_slice,
                              uint64_t stop_flags)
{
    const uint64_t mask = stop_flags | L2E_OFFSET_MASK | QCOW2_ENTRY_COMPRESSED;
    const uint64_t first_entry = l2_get(l2_slice, 0);
    const uint64_t offset = first_entry & mask;

    if (!offset) {
        return 0;
    }
    const QCow2ClusterType first_type = qcow2_get_cluster_type(first_entry);
    yvor_assert(first_type == QCOW2_CLUSTER_NORMAL || first_type == QCOW2_CLUSTER_ZERO_ALLOC);

    int i;
    for (i = 0; i < nb_clusters; i++) {
        if ((l2_get(l2_slice, i) & mask) != offset + (uint64_t)i * cluster_size) {
            break;
        }
    }
    return i;
}

/* Entries from the first, at most nb_clusters, of the same unallocated or
 * plain-zero kind as the first. */
static int count_contiguous_clusters_unallocated(int nb_clusters, const uint64_t *l2_slice,
                                                 QCow2ClusterType wanted_type)
{
    yvor_assert(wanted_type == QCOW2_CLUSTER_ZERO_PLAIN ||
                wanted_type == QCOW2_CLUSTER_UNALLOCATED);
    int i;
    for (i = 0; i < nb_clusters; i++) {
        if (qcow2_get_cluster_type(l2_get(l2_slice, i)) != wanted_type) {
            break;
        }
    }
    return i;
}

int qcow2_get_cluster_offset(BlockDriverState *bs, uint64_t offset, unsigned int *bytes,
                             uint64_t *cluster_offset)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t offset_in_cluster = offset_into_cluster(s, offset);
    const int l2_index = offset_to_l2_slice_index(s, offset);
    uint64_t bytes_needed = *bytes + offset_in_cluster;
    uint64_t bytes_available = (uint64_t)(s->l2_slice_size - l2_index) << s->cluster_bits;
    QCow2ClusterType type;
    int c;

    if (bytes_needed > bytes_available) {
        bytes_needed = bytes_available;
    }
    *cluster_offset = 0;

    const int l1_index = offset_to_l1_index(s, offset);
    if (l1_index >= s->l1_size || !(s->l1_table[l1_index] & L1E_OFFSET_MASK)) {
        type = QCOW2_CLUSTER_UNALLOCATED;
        bytes_available = bytes_needed;
        goto out;
    }
    {
        const uint64_t l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
        if (offset_into_cluster(s, l2_offset)) {
            qcow2_signal_corruption(bs, true, -1, -1,
                                    "L2 table offset %#" PRIx64
                                    " unaligned (L1 index: %#" PRIx64 ")",
                                    l2_offset, (uint64_t)l1_index);
            return -EIO;
        }

        uint64_t *l2_slice = nullptr;
        int ret = l2_load(bs, offset, l2_offset, &l2_slice);
        if (ret < 0) {
            return ret;
        }
        const uint64_t l2_entry = l2_get(l2_slice, l2_index);
        const int nb_clusters = (int)size_to_clusters(s, bytes_needed);
        type = qcow2_get_cluster_type(l2_entry);

        if (s->qcow_version < 3 &&
            (type == QCOW2_CLUSTER_ZERO_PLAIN || type == QCOW2_CLUSTER_ZERO_ALLOC)) {
            qcow2_signal_corruption(bs, true, -1, -1,
                                    "Zero cluster entry found in pre-v3 image (L2 offset: %#"
                                    PRIx64 ", L2 index: %#x)",
                                    l2_offset, (unsigned)l2_index);
            qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
            return -EIO;
        }

        switch (type) {
        case QCOW2_CLUSTER_COMPRESSED:
            c = 1;
            *cluster_offset = l2_entry & ~(QCOW2_ENTRY_COPIED | QCOW2_ENTRY_COMPRESSED);
            break;
        case QCOW2_CLUSTER_ZERO_PLAIN:
        case QCOW2_CLUSTER_UNALLOCATED:
            c = count_contiguous_clusters_unallocated(nb_clusters, &l2_slice[l2_index], type);
            break;
        case QCOW2_CLUSTER_ZERO_ALLOC:
        case QCOW2_CLUSTER_NORMAL:
        default:
            c = count_contiguous_clusters(nb_clusters, s->cluster_size, &l2_slice[l2_index],
                                          QCOW2_ENTRY_ZERO);
            *cluster_offset = l2_entry & L2E_OFFSET_MASK;
            if (offset_into_cluster(s, *cluster_offset)) {
                qcow2_signal_corruption(bs, true, -1, -1,
                                        "Cluster allocation offset %#" PRIx64
                                        " unaligned (L2 offset: %#" PRIx64 ", L2 index: %#x)",
                                        *cluster_offset, l2_offset, (unsigned)l2_index);
                qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
                return -EIO;
            }
            break;
        }
        qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
        bytes_available = (uint64_t)c << s->cluster_bits;
    }

out:
    if (bytes_available > bytes_needed) {
        bytes_available = bytes_needed;
    }
    /* The run is at most the asked length plus the offset in the first cluster. */
    *bytes = (unsigned int)(bytes_available - offset_in_cluster);
    return (int)type;
}

/* ======================================================================
 * Discard and zeroing
 * ====================================================================== */

static int discard_in_l2_slice(BlockDriverState *bs, uint64_t offset, uint64_t nb_clusters,
                               enum qcow2_discard_type type, bool full_discard)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t *l2_slice;
    int l2_index;

    /* Where no L2 table exists every cluster is unallocated, and the loop
     * below would leave them so: skip the whole table's range instead of
     * making tables only to find them empty (a shrink of a large sparse
     * image would otherwise allocate one per 512 MiB it drops). */
    const uint64_t l1_index = offset >> (s->l2_bits + s->cluster_bits);
    if ((full_discard || !bs->backing) &&
        (l1_index >= (uint64_t)s->l1_size || !(s->l1_table[l1_index] & L1E_OFFSET_MASK))) {
        return (int)MIN(nb_clusters, (uint64_t)(s->l2_size - offset_to_l2_index(s, offset)));
    }

    int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    nb_clusters = MIN(nb_clusters, (uint64_t)(s->l2_slice_size - l2_index));
    yvor_assert(nb_clusters <= INT_MAX);

    for (int i = 0; i < (int)nb_clusters; i++) {
        const uint64_t old_l2_entry = l2_get(l2_slice, l2_index + i);
        switch (qcow2_get_cluster_type(old_l2_entry)) {
        case QCOW2_CLUSTER_UNALLOCATED:
            if (full_discard || !bs->backing) {
                continue;
            }
            break;
        case QCOW2_CLUSTER_ZERO_PLAIN:
            if (!full_discard) {
                continue;
            }
            break;
        case QCOW2_CLUSTER_ZERO_ALLOC:
        case QCOW2_CLUSTER_NORMAL:
        case QCOW2_CLUSTER_COMPRESSED:
            break;
        }
        qcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
        l2_set(l2_slice, l2_index + i,
               (!full_discard && s->qcow_version >= 3) ? QCOW2_ENTRY_ZERO : 0);
        /* (R2) the freeing orders the count drop after this table's write. */
        qcow2_free_any_clusters(bs, old_l2_entry, 1, type);
    }
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    return (int)nb_clusters;
}

static int zero_in_l2_slice(BlockDriverState *bs, uint64_t offset, uint64_t nb_clusters,
                            int flags)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t *l2_slice;
    int l2_index;

    int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    nb_clusters = MIN(nb_clusters, (uint64_t)(s->l2_slice_size - l2_index));
    yvor_assert(nb_clusters <= INT_MAX);

    for (int i = 0; i < (int)nb_clusters; i++) {
        const uint64_t old_offset = l2_get(l2_slice, l2_index + i);
        const QCow2ClusterType cluster_type = qcow2_get_cluster_type(old_offset);
        const bool unmap = (flags & BDRV_REQ_MAY_UNMAP) != 0;

        if (cluster_type == QCOW2_CLUSTER_ZERO_PLAIN ||
            (cluster_type == QCOW2_CLUSTER_ZERO_ALLOC && !unmap)) {
            continue;
        }
        qcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
        if (cluster_type == QCOW2_CLUSTER_COMPRESSED || unmap) {
            l2_set(l2_slice, l2_index + i, QCOW2_ENTRY_ZERO);
            qcow2_free_any_clusters(bs, old_offset, 1, QCOW2_DISCARD_REQUEST);
        } else {
            l2_set(l2_slice, l2_index + i, old_offset | QCOW2_ENTRY_ZERO);
        }
    }
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    return (int)nb_clusters;
}

/* Runs fn over [offset, offset + bytes) slice by slice with the discards
 * collected, then sends or drops them. */
template <typename Fn>
static int for_each_l2_slice(BlockDriverState *bs, uint64_t offset, uint64_t bytes, Fn fn)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t end_offset = offset + bytes;
    uint64_t nb_clusters = size_to_clusters(s, bytes);
    int ret = 0;

    yvor_assert(offset_into_cluster(s, offset) == 0);
    yvor_assert(offset_into_cluster(s, end_offset) == 0 ||
                end_offset == (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE);

    s->cache_discards = true;
    while (nb_clusters > 0) {
        const int cleared = fn(offset, nb_clusters);
        if (cleared < 0) {
            ret = cleared;
            break;
        }
        nb_clusters -= cleared;
        offset += (uint64_t)cleared * s->cluster_size;
    }
    s->cache_discards = false;
    qcow2_process_discards(bs, ret);
    return ret;
}

int qcow2_cluster_discard(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                          enum qcow2_discard_type type, bool full_discard)
{
    return for_each_l2_slice(bs, offset, bytes, [&](uint64_t off, uint64_t n) {
        return discard_in_l2_slice(bs, off, n, type, full_discard);
    });
}

int qcow2_cluster_zeroize(BlockDriverState *bs, uint64_t offset, uint64_t bytes, int flags)
{
    BDRVQcow2State *s = qcow2_state(bs);

    /* Version 2 has no zero clusters. */
    if (s->qcow_version < 3) {
        return -ENOTSUP;
    }
    return for_each_l2_slice(bs, offset, bytes, [&](uint64_t off, uint64_t n) {
        return zero_in_l2_slice(bs, off, n, flags);
    });
}

/* ======================================================================
 * Copy-on-write and L2 linking
 * ====================================================================== */

static int coroutine_fn do_perform_cow_read(BlockDriverState *bs, uint64_t src_cluster_offset,
                                            unsigned offset_in_cluster, YVORIOVector *yiov)
{
    if (yiov->size == 0) {
        return 0;
    }
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_COW_READ);
    /* This node's own read: backing data, zeroes or plaintext as mapped now. */
    return bs->drv->bdrv_co_preadv(bs, src_cluster_offset + offset_in_cluster, yiov->size, yiov,
                                   0);
}

static int do_perform_cow_encrypt(BlockDriverState *bs, uint64_t src_cluster_offset,
                                  uint64_t cluster_offset, unsigned offset_in_cluster,
                                  uint8_t *buffer, unsigned bytes)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (bytes && bs->encrypted) {
        yvor_assert((offset_in_cluster & (BDRV_SECTOR_SIZE - 1)) == 0);
        yvor_assert((bytes & (BDRV_SECTOR_SIZE - 1)) == 0);
        yvor_assert(s->crypto);
        const uint64_t pos = (s->crypt_physical_offset ? cluster_offset : src_cluster_offset) +
                             offset_in_cluster;
        if (ycrypto_block_encrypt(s->crypto, pos, buffer, bytes, nullptr) < 0) {
            return -EIO;
        }
    }
    return 0;
}

static int coroutine_fn do_perform_cow_write(BlockDriverState *bs, uint64_t cluster_offset,
                                             unsigned offset_in_cluster, YVORIOVector *yiov)
{
    if (yiov->size == 0) {
        return 0;
    }
    const int64_t pos = cluster_offset + offset_in_cluster;
    int ret = qcow2_pre_write_overlap_check(bs, 0, pos, yiov->size);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pwritev(bs->file, pos, (unsigned)yiov->size, yiov, (BdrvRequestFlags)0);
}

/* Copies the parts of the allocation that the guest write does not cover.
 * Releases s->lock around the I/O. */
static int coroutine_fn perform_cow(BlockDriverState *bs, QCowL2Meta *m)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const Qcow2COWRegion *start = &m->cow_start;
    const Qcow2COWRegion *end = &m->cow_end;
    const unsigned data_bytes = end->offset - (start->offset + start->nb_bytes);
    YVORIOVector yiov;
    size_t buffer_size;
    int ret;

    yvor_assert(start->nb_bytes <= UINT_MAX - end->nb_bytes);
    yvor_assert(start->nb_bytes + end->nb_bytes <= UINT_MAX - data_bytes);
    yvor_assert(start->offset + start->nb_bytes <= end->offset);
    yvor_assert(!m->data_yiov || m->data_yiov->size == data_bytes);

    if (start->nb_bytes == 0 && end->nb_bytes == 0) {
        return 0;
    }

    const bool merge_reads =
        start->nb_bytes && end->nb_bytes && data_bytes <= QCOW2_COW_MERGE_MAX_GAP;
    if (merge_reads) {
        buffer_size = (size_t)start->nb_bytes + data_bytes + end->nb_bytes;
    } else {
        const size_t align = bdrv_opt_mem_align(bs);
        buffer_size = ROUND_UP((size_t)start->nb_bytes, align) + end->nb_bytes;
    }
    uint8_t *start_buffer = (uint8_t *)yvor_try_blockalign(bs, buffer_size);
    if (!start_buffer) {
        return -ENOMEM;
    }
    uint8_t *end_buffer = start_buffer + buffer_size - end->nb_bytes;

    yvor_iovec_init(&yiov, 2 + (m->data_yiov ? m->data_yiov->niov : 0));

    yvor_co_mutex_unlock(&s->lock);

    if (merge_reads) {
        yvor_iovec_add(&yiov, start_buffer, buffer_size);
        ret = do_perform_cow_read(bs, m->offset, start->offset, &yiov);
    } else {
        yvor_iovec_add(&yiov, start_buffer, start->nb_bytes);
        ret = do_perform_cow_read(bs, m->offset, start->offset, &yiov);
        if (ret >= 0) {
            yvor_iovec_reset(&yiov);
            yvor_iovec_add(&yiov, end_buffer, end->nb_bytes);
            ret = do_perform_cow_read(bs, m->offset, end->offset, &yiov);
        }
    }
    if (ret < 0) {
        goto fail;
    }

    ret = do_perform_cow_encrypt(bs, m->offset, m->alloc_offset, start->offset, start_buffer,
                                 start->nb_bytes);
    if (ret == 0) {
        ret = do_perform_cow_encrypt(bs, m->offset, m->alloc_offset, end->offset, end_buffer,
                                     end->nb_bytes);
    }
    if (ret < 0) {
        goto fail;
    }

    if (m->data_yiov) {
        /* The guest data travels with both regions in one write. */
        yvor_iovec_reset(&yiov);
        if (start->nb_bytes) {
            yvor_iovec_add(&yiov, start_buffer, start->nb_bytes);
        }
        yvor_iovec_concat(&yiov, m->data_yiov, 0, data_bytes);
        if (end->nb_bytes) {
            yvor_iovec_add(&yiov, end_buffer, end->nb_bytes);
        }
        bdrv_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
        ret = do_perform_cow_write(bs, m->alloc_offset, start->offset, &yiov);
    } else {
        bdrv_debug_event(bs->file->bs, BLKDBG_COW_WRITE);
        yvor_iovec_reset(&yiov);
        yvor_iovec_add(&yiov, start_buffer, start->nb_bytes);
        ret = do_perform_cow_write(bs, m->alloc_offset, start->offset, &yiov);
        if (ret >= 0) {
            yvor_iovec_reset(&yiov);
            yvor_iovec_add(&yiov, end_buffer, end->nb_bytes);
            ret = do_perform_cow_write(bs, m->alloc_offset, end->offset, &yiov);
        }
    }

fail:
    yvor_co_mutex_lock(&s->lock);
    /* The L2 entries must not reach the disk before the copied data. */
    if (ret >= 0) {
        qcow2_cache_depends_on_flush(s->l2_table_cache);
        ret = 0;
    }
    yvor_vfree(start_buffer);
    yvor_iovec_destroy(&yiov);
    return ret;
}

int qcow2_alloc_cluster_link_l2(BlockDriverState *bs, QCowL2Meta *m)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t *l2_slice;
    int l2_index;
    int j = 0;

    trace_qcow2_cluster_link_l2(yvor_coroutine_self(), m->nb_clusters);
    yvor_assert(m->nb_clusters > 0);

    uint64_t *old_cluster = g_try_new(uint64_t, m->nb_clusters);
    if (!old_cluster) {
        return -ENOMEM;
    }

    int ret = perform_cow(bs, m);
    if (ret < 0) {
        goto err;
    }

    if (s->use_lazy_refcounts) {
        /* (R5) a failure leaves the bit clear: exact ordering below then holds. */
        (void)qcow2_mark_dirty(bs);
    }
    if (!(s->incompatible_features & QCOW2_INCOMPAT_DIRTY)) {
        /* (R1) the counts of the new clusters are written before this table. */
        ret = qcow2_cache_set_dependency(bs, s->l2_table_cache, s->refcount_block_cache);
        if (ret < 0) {
            goto err;
        }
    }

    ret = get_cluster_table(bs, m->offset, &l2_slice, &l2_index);
    if (ret < 0) {
        goto err;
    }
    qcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);

    yvor_assert(l2_index + m->nb_clusters <= s->l2_slice_size);
    for (int i = 0; i < m->nb_clusters; i++) {
        const uint64_t old = l2_get(l2_slice, l2_index + i);
        if (old) {
            old_cluster[j++] = old;
        }
        l2_set(l2_slice, l2_index + i,
               (m->alloc_offset + ((uint64_t)i << s->cluster_bits)) | QCOW2_ENTRY_COPIED);
    }
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);

    /* (R2) the replaced clusters lose their reference after the new link. */
    if (!m->keep_old_clusters) {
        for (int i = 0; i < j; i++) {
            qcow2_free_any_clusters(bs, old_cluster[i], 1, QCOW2_DISCARD_NEVER);
        }
    }
    ret = 0;

err:
    g_free(old_cluster);
    return ret;
}

/* ======================================================================
 * Finding host clusters for a write
 * ====================================================================== */

static inline uint64_t l2meta_cow_start(const QCowL2Meta *m)
{
    return m->offset + m->cow_start.offset;
}

static inline uint64_t l2meta_cow_end(const QCowL2Meta *m)
{
    return m->offset + m->cow_end.offset + m->cow_end.nb_bytes;
}

/* Shortens *cur_bytes so that [guest_offset, + *cur_bytes) does not touch an
 * allocation in flight. When the range starts inside one: with allocations
 * of this request already gathered, *cur_bytes becomes 0; otherwise waits
 * for it (s->lock released meanwhile) and answers -EAGAIN. */
static int coroutine_fn handle_dependencies(BlockDriverState *bs, uint64_t guest_offset,
                                            uint64_t *cur_bytes, QCowL2Meta **m)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t start = guest_offset;
    uint64_t bytes = *cur_bytes;

    for (QCowL2Meta *old_alloc = s->cluster_allocs.first; old_alloc;
         old_alloc = s->cluster_allocs.next(old_alloc)) {
        const uint64_t end = start + bytes;
        const uint64_t old_start = l2meta_cow_start(old_alloc);
        const uint64_t old_end = l2meta_cow_end(old_alloc);

        if (end <= old_start || start >= old_end) {
            continue;
        }
        bytes = start < old_start ? old_start - start : 0;
        if (bytes == 0) {
            if (*m) {
                /* Write what was gathered; the rest comes in the next pass. */
                *cur_bytes = 0;
                return 0;
            }
            yvor_co_queue_wait(&old_alloc->dependent_requests, &s->lock);
            return -EAGAIN;
        }
    }
    *cur_bytes = bytes;
    return 0;
}

/* Clusters written in place: a run of normal clusters with the copied flag.
 * 1 with *host_offset and *bytes set, 0 when the first cluster is not such
 * a cluster (or does not continue the fixed host run: *bytes = 0), or a
 * negative error number. */
static int handle_copied(BlockDriverState *bs, uint64_t guest_offset, uint64_t *host_offset,
                         uint64_t *bytes)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t *l2_slice;
    int l2_index;
    int ret;

    trace_qcow2_handle_copied(yvor_coroutine_self(), guest_offset, *host_offset, *bytes);
    yvor_assert(*host_offset == 0 ||
                offset_into_cluster(s, guest_offset) == offset_into_cluster(s, *host_offset));

    const uint64_t in_cluster = offset_into_cluster(s, guest_offset);
    uint64_t nb_clusters = size_to_clusters(s, in_cluster + *bytes);
    l2_index = offset_to_l2_slice_index(s, guest_offset);
    nb_clusters = MIN(nb_clusters, (uint64_t)(s->l2_slice_size - l2_index));
    yvor_assert(nb_clusters <= INT_MAX);

    ret = get_cluster_table(bs, guest_offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    const uint64_t entry = l2_get(l2_slice, l2_index);
    const uint64_t cluster_offset = entry & L2E_OFFSET_MASK;

    if (qcow2_get_cluster_type(entry) == QCOW2_CLUSTER_NORMAL && (entry & QCOW2_ENTRY_COPIED)) {
        if (offset_into_cluster(s, cluster_offset)) {
            qcow2_signal_corruption(bs, true, -1, -1,
                                    "Data cluster offset %#" PRIx64
                                    " unaligned (guest offset: %#" PRIx64 ")",
                                    cluster_offset, guest_offset);
            ret = -EIO;
        } else if (*host_offset != 0 &&
                   start_of_cluster(s, *host_offset) != cluster_offset) {
            *bytes = 0;
            ret = 0;
        } else {
            const int keep_clusters =
                count_contiguous_clusters(nb_clusters, s->cluster_size,
                                          &l2_slice[l2_index],
                                          QCOW2_ENTRY_COPIED | QCOW2_ENTRY_ZERO);
            yvor_assert(keep_clusters > 0 && (uint64_t)keep_clusters <= nb_clusters);
            ret = qcow2_range_in_file(bs, cluster_offset,
                                     (uint64_t)keep_clusters << s->cluster_bits);
            if (ret == 0) {
                qcow2_signal_corruption(bs, true, -1, -1,
                                        "Data cluster offset %#" PRIx64
                                        " past the end of the image file (guest offset: %#"
                                        PRIx64 ")",
                                        cluster_offset, guest_offset);
                ret = -EIO;
            } else if (ret > 0) {
                *bytes = MIN(*bytes, ((uint64_t)keep_clusters << s->cluster_bits) - in_cluster);
                ret = 1;
            }
        }
    } else {
        ret = 0;
    }
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);

    if (ret > 0) {
        *host_offset = cluster_offset + in_cluster;
    }
    return ret;
}

/* Entries from l2_index, at most nb_clusters, that need allocation or
 * copy-on-write: up to the first normal cluster with the copied flag. */
static int count_cow_clusters(const uint64_t *l2_slice, int l2_index, int nb_clusters)
{
    int i;
    for (i = 0; i < nb_clusters; i++) {
        const uint64_t e = l2_get(l2_slice, l2_index + i);
        if (qcow2_get_cluster_type(e) == QCOW2_CLUSTER_NORMAL && (e & QCOW2_ENTRY_COPIED)) {
            break;
        }
    }
    return i;
}

/* Clusters that a new allocation took from inside the file (space freed
 * before) had a count of 0. If the L2 slice of the write still points into
 * them, the count was wrong: filling them would overwrite data in use. A
 * refcount of 0 on a cluster that only another table references is left to
 * the check. Allocations at the end of the file cost nothing here. */
static int check_reused_clusters(BlockDriverState *bs, uint64_t guest_offset, uint64_t start,
                                 uint64_t bytes)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        return (int)file_len;
    }
    if (start >= (uint64_t)file_len) {
        return 0;
    }
    uint64_t *l2_slice;
    int l2_index;
    int ret = get_cluster_table(bs, guest_offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    const int ref = find_reference(s, l2_slice, s->l2_slice_size, start, bytes);
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    if (ref < 0) {
        return 0;
    }
    qcow2_signal_corruption(bs, true, -1, -1,
                            "Cluster %#" PRIx64 " has refcount 0 but is referenced by the L2"
                            " table of guest offset %#" PRIx64,
                            start, guest_offset);
    return -EIO;
}

/* New clusters (or reused preallocated zero clusters) for the range: 1 with
 * a new QCowL2Meta at the head of *m, 0 when nothing could be had at the
 * fixed host position (*bytes = 0), or a negative error number. */
static int handle_alloc(BlockDriverState *bs, uint64_t guest_offset, uint64_t *host_offset,
                        uint64_t *bytes, QCowL2Meta **m)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t *l2_slice;
    int l2_index;
    uint64_t alloc_cluster_offset;
    bool keep_old_clusters = false;
    int ret;

    trace_qcow2_handle_alloc(yvor_coroutine_self(), guest_offset, *host_offset, *bytes);
    yvor_assert(*bytes > 0);

    const uint64_t in_cluster = offset_into_cluster(s, guest_offset);
    uint64_t nb_clusters = size_to_clusters(s, in_cluster + *bytes);
    l2_index = offset_to_l2_slice_index(s, guest_offset);
    nb_clusters = MIN(nb_clusters, (uint64_t)(s->l2_slice_size - l2_index));
    yvor_assert(nb_clusters <= INT_MAX);

    ret = get_cluster_table(bs, guest_offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    const uint64_t entry = l2_get(l2_slice, l2_index);
    if (qcow2_get_cluster_type(entry) == QCOW2_CLUSTER_COMPRESSED) {
        nb_clusters = 1;
    } else {
        nb_clusters = count_cow_clusters(l2_slice, l2_index, nb_clusters);
    }
    yvor_assert(nb_clusters > 0);

    if (qcow2_get_cluster_type(entry) == QCOW2_CLUSTER_ZERO_ALLOC &&
        (entry & QCOW2_ENTRY_COPIED) &&
        (*host_offset == 0 || start_of_cluster(s, *host_offset) == (entry & L2E_OFFSET_MASK))) {
        /* A preallocated zero cluster of this image: reuse its host cluster. */
        alloc_cluster_offset = entry & L2E_OFFSET_MASK;
        if (offset_into_cluster(s, alloc_cluster_offset)) {
            qcow2_signal_corruption(bs, true, -1, -1,
                                    "Preallocated zero cluster offset %#" PRIx64
                                    " unaligned (guest offset: %#" PRIx64 ")",
                                    alloc_cluster_offset, guest_offset);
            qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
            return -EIO;
        }
        nb_clusters = count_contiguous_clusters(nb_clusters, s->cluster_size, &l2_slice[l2_index],
                                                QCOW2_ENTRY_COPIED);
        yvor_assert(nb_clusters > 0);
        keep_old_clusters = true;
        qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
        ret = qcow2_range_in_file(bs, alloc_cluster_offset, nb_clusters << s->cluster_bits);
        if (ret <= 0) {
            if (ret == 0) {
                qcow2_signal_corruption(bs, true, -1, -1,
                                        "Preallocated zero cluster offset %#" PRIx64
                                        " past the end of the image file (guest offset: %#"
                                        PRIx64 ")",
                                        alloc_cluster_offset, guest_offset);
            }
            return ret < 0 ? ret : -EIO;
        }
    } else {
        qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
        if (*host_offset == 0) {
            const int64_t off = qcow2_alloc_clusters(bs, nb_clusters << s->cluster_bits);
            if (off < 0) {
                return (int)off;
            }
            alloc_cluster_offset = off;
            ret = check_reused_clusters(bs, guest_offset, alloc_cluster_offset,
                                        nb_clusters << s->cluster_bits);
            if (ret < 0) {
                return ret;
            }
        } else {
            /* Continue the host run that this request has already fixed. */
            alloc_cluster_offset = start_of_cluster(s, *host_offset);
            const int64_t n = qcow2_alloc_clusters_at(bs, alloc_cluster_offset, nb_clusters);
            if (n < 0) {
                return (int)n;
            }
            nb_clusters = n;
        }
        trace_qcow2_do_alloc_clusters_offset(yvor_coroutine_self(), guest_offset,
                                             alloc_cluster_offset, (int)nb_clusters);
        if (nb_clusters == 0) {
            *bytes = 0;
            return 0;
        }
        if (!alloc_cluster_offset) {
            /* Offset 0 holds the header: refuse through the overlap check. */
            ret = qcow2_pre_write_overlap_check(bs, 0, 0, nb_clusters << s->cluster_bits);
            return ret < 0 ? ret : -EIO;
        }
    }

    /* The allocation covers whole clusters; what the write does not cover at
     * the start and the end is copied from the old content. */
    const uint64_t requested_bytes = *bytes + in_cluster;
    const uint64_t avail_bytes = MIN((uint64_t)INT_MAX, nb_clusters << s->cluster_bits);
    const uint64_t nb_bytes = MIN(requested_bytes, avail_bytes);

    QCowL2Meta *old_m = *m;
    QCowL2Meta *nm = g_new0(QCowL2Meta, 1);
    nm->offset = start_of_cluster(s, guest_offset);
    nm->alloc_offset = alloc_cluster_offset;
    nm->nb_clusters = (int)nb_clusters;
    nm->keep_old_clusters = keep_old_clusters;
    nm->cow_start.offset = 0;
    nm->cow_start.nb_bytes = (unsigned)in_cluster;
    nm->cow_end.offset = (unsigned)nb_bytes;
    nm->cow_end.nb_bytes = (unsigned)(avail_bytes - nb_bytes);
    nm->next = old_m;
    yvor_co_queue_init(&nm->dependent_requests);
    s->cluster_allocs.insert_head(nm);
    *m = nm;

    *host_offset = alloc_cluster_offset + in_cluster;
    *bytes = MIN(*bytes, nb_bytes - in_cluster);
    yvor_assert(*bytes != 0);
    return 1;
}

int qcow2_alloc_cluster_offset(BlockDriverState *bs, uint64_t offset, unsigned int *bytes,
                               uint64_t *host_offset, QCowL2Meta **m)
{
    uint64_t start, remaining, cluster_offset, cur_bytes;
    int ret;

    trace_qcow2_alloc_clusters_offset(yvor_coroutine_self(), offset, (int)*bytes);

again:
    start = offset;
    remaining = *bytes;
    cluster_offset = 0;
    *host_offset = 0;
    cur_bytes = 0;
    *m = nullptr;

    for (;;) {
        if (!*host_offset) {
            *host_offset = start_of_cluster(qcow2_state(bs), cluster_offset);
        }
        yvor_assert(remaining >= cur_bytes);
        start += cur_bytes;
        remaining -= cur_bytes;
        cluster_offset += cur_bytes;
        if (remaining == 0) {
            break;
        }
        cur_bytes = remaining;

        ret = handle_dependencies(bs, start, &cur_bytes, m);
        if (ret == -EAGAIN) {
            yvor_assert(*m == nullptr);
            goto again;
        } else if (ret < 0) {
            return ret;
        } else if (cur_bytes == 0) {
            break;
        }

        /* A fixed host position of 0 means none yet (0 holds the header). */
        uint64_t pos = cluster_offset;
        ret = handle_copied(bs, start, &pos, &cur_bytes);
        if (ret < 0) {
            return ret;
        } else if (ret) {
            cluster_offset = pos;
            continue;
        } else if (cur_bytes == 0) {
            break;
        }

        /* On failure the write path withdraws every allocation in *m. */
        ret = handle_alloc(bs, start, &pos, &cur_bytes, m);
        if (ret < 0) {
            return ret;
        } else if (ret) {
            cluster_offset = pos;
            continue;
        } else {
            yvor_assert(cur_bytes == 0);
            break;
        }
    }

    *bytes -= (unsigned int)remaining;
    yvor_assert(*bytes > 0);
    yvor_assert(*host_offset != 0);
    return 0;
}
