/*
 * qcow2: shrinking an image and emptying it. The shrink branch of the
 * resize (cropped clusters freed, the L1 table cut, idle refcount blocks
 * dropped from the refcount table, the file cut behind its last used
 * cluster) and the make-empty operation.
 *
 * Thread: the node's event-loop thread. These run without taking the image
 * lock themselves (the callers own the node exclusively); cache and table
 * I/O may yield when called from a coroutine.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "qcow2.h"

#include "yvor/bufferiszero.h"
#include "yvor/error.h"
#include "yvor/oslib.h"
#include "yvor/scope.h"

/* Index in the refcount table of the block that counts host `offset`. */
static uint64_t offset_to_reftable_index(const BDRVQcow2State *s, uint64_t offset)
{
    return offset >> (s->cluster_bits + s->refcount_block_bits);
}

/* Offset of the refcount block that counts host `offset`, or 0. */
static uint64_t get_refblock_offset(const BDRVQcow2State *s, uint64_t offset)
{
    const uint64_t index = offset_to_reftable_index(s, offset);
    if (index >= s->refcount_table_size) {
        return 0;
    }
    return s->refcount_table[index] & REFT_OFFSET_MASK;
}

/* Drops the count of the refcount block at discard_block_offs (which must
 * be exactly 1) and queues its cluster for discard. */
static int qcow2_discard_refcount_block(BlockDriverState *bs, uint64_t discard_block_offs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t reftable_index = offset_to_reftable_index(s, discard_block_offs);
    const uint64_t cluster_index = discard_block_offs >> s->cluster_bits;
    const uint64_t block_index = cluster_index & (s->refcount_block_size - 1);
    void *refblock;

    const uint64_t refblock_offs = get_refblock_offset(s, discard_block_offs);
    if (!refblock_offs) {
        qcow2_signal_corruption(bs, true, -1, -1,
                                "Refblock at %#" PRIx64 " is not covered by the refcount "
                                "structures",
                                discard_block_offs);
        return -EIO;
    }
    int ret = qcow2_cache_get(bs, s->refcount_block_cache, refblock_offs, &refblock);
    if (ret < 0) {
        return ret;
    }
    const uint64_t refcount = s->get_refcount(refblock, block_index);
    if (refcount != 1) {
        qcow2_signal_corruption(bs, true, -1, -1,
                                "Invalid refcount: refblock offset %#" PRIx64
                                ", reftable index %u, block offset %#" PRIx64
                                ", refcount %#" PRIx64,
                                refblock_offs, (unsigned)reftable_index, block_index, refcount);
        qcow2_cache_put(s->refcount_block_cache, &refblock);
        return -EINVAL;
    }
    s->set_refcount(refblock, block_index, 0);
    qcow2_cache_entry_mark_dirty(s->refcount_block_cache, refblock);
    qcow2_cache_put(s->refcount_block_cache, &refblock);

    if (cluster_index < s->free_cluster_index) {
        s->free_cluster_index = cluster_index;
    }
    /* (R2) a freed table is forgotten, never written back. */
    void *cached = qcow2_cache_is_table_offset(s->refcount_block_cache, discard_block_offs);
    if (cached) {
        qcow2_cache_discard(s->refcount_block_cache, cached);
    }
    qcow2_queue_discard(bs, discard_block_offs, (uint64_t)s->cluster_size);
    return 0;
}

int qcow2_shrink_reftable(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const size_t table_bytes = (size_t)s->refcount_table_size * sizeof(uint64_t);
    int ret = 0;

    if (s->refcount_table_size == 0) {
        return 0;
    }
    uint64_t *reftable_tmp = (uint64_t *)g_try_malloc(table_bytes);
    if (!reftable_tmp) {
        return -ENOMEM;
    }
    auto free_tmp = yvor_scope_exit([&] { g_free(reftable_tmp); });

    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        const uint64_t refblock_offs = s->refcount_table[i] & REFT_OFFSET_MASK;
        void *refblock;
        bool unused_block;

        if (refblock_offs == 0) {
            reftable_tmp[i] = 0;
            continue;
        }
        ret = qcow2_cache_get(bs, s->refcount_block_cache, refblock_offs, &refblock);
        if (ret < 0) {
            return ret;
        }
        if (i == offset_to_reftable_index(s, refblock_offs)) {
            /* The block counts itself: that count alone keeps it in use. */
            const uint64_t block_index =
                (refblock_offs >> s->cluster_bits) & (s->refcount_block_size - 1);
            const uint64_t refcount = s->get_refcount(refblock, block_index);
            s->set_refcount(refblock, block_index, 0);
            unused_block = buffer_is_zero(refblock, (size_t)s->cluster_size);
            s->set_refcount(refblock, block_index, refcount);
        } else {
            unused_block = buffer_is_zero(refblock, (size_t)s->cluster_size);
        }
        qcow2_cache_put(s->refcount_block_cache, &refblock);
        reftable_tmp[i] = unused_block ? 0 : cpu_to_be64(s->refcount_table[i]);
    }

    /* (R2) a block leaves the table only after the L2 tables that dropped
     * their references to the clusters it counted are on disk: otherwise a
     * crash could leave an L2 entry naming a cluster that nothing counts. */
    ret = qcow2_cache_flush(bs, s->l2_table_cache);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_pwrite_sync(bs->file, (int64_t)s->refcount_table_offset, reftable_tmp,
                           (int)table_bytes);
    ret = ret < 0 ? ret : 0;

    /* A failed write may have left the table on disk half old, half new:
     * the blocks meant to go are dropped from memory whatever happened, so
     * that nothing is ever counted in them again. */
    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        if (s->refcount_table[i] && !reftable_tmp[i]) {
            if (ret == 0) {
                ret = qcow2_discard_refcount_block(bs, s->refcount_table[i] & REFT_OFFSET_MASK);
            }
            s->refcount_table[i] = 0;
        }
    }
    uint32_t max_index = s->refcount_table_size - 1;
    while (max_index > 0 && !(s->refcount_table[max_index] & REFT_OFFSET_MASK)) {
        max_index--;
    }
    s->max_refcount_table_index = max_index;

    if (!s->cache_discards) {
        qcow2_process_discards(bs, ret);
    }
    return ret;
}

int64_t qcow2_get_last_cluster(BlockDriverState *bs, int64_t size)
{
    BDRVQcow2State *s = qcow2_state(bs);

    for (int64_t i = (int64_t)size_to_clusters(s, (uint64_t)size) - 1; i >= 0; i--) {
        uint64_t refcount;
        const int ret = qcow2_get_refcount(bs, i, &refcount);
        if (ret < 0) {
            fprintf(stderr, "Can't get refcount for cluster %" PRId64 ": %s\n", i,
                    strerror(-ret));
            return ret;
        }
        if (refcount > 0) {
            return i;
        }
    }
    qcow2_signal_corruption(bs, true, -1, -1, "There are no references in the refcount table.");
    return -EIO;
}

int qcow2_truncate_shrink(BlockDriverState *bs, int64_t offset, int64_t old_length,
                          PreallocMode prealloc, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int64_t cs = s->cluster_size;
    int ret;

    if (prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, "Preallocation can't be used for shrinking an image");
        return -EINVAL;
    }

    /* The cluster that holds the new end keeps its data. */
    const int64_t discard_start = ROUND_UP(offset, cs);
    if (discard_start < old_length) {
        ret = qcow2_cluster_discard(bs, (uint64_t)discard_start,
                                    (uint64_t)(old_length - discard_start),
                                    QCOW2_DISCARD_ALWAYS, true);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to discard cropped clusters");
            return ret;
        }
    }

    ret = qcow2_shrink_l1_table(bs, (uint64_t)size_to_l1(s, offset));
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to reduce the number of L2 tables");
        return ret;
    }

    ret = qcow2_shrink_reftable(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to discard unused refblocks");
        return ret;
    }

    const int64_t old_file_size = bdrv_getlength(bs->file->bs);
    if (old_file_size < 0) {
        error_setg_errno(errp, (int)-old_file_size, "Failed to inquire current file length");
        return (int)old_file_size;
    }
    const int64_t last_cluster = qcow2_get_last_cluster(bs, old_file_size);
    if (last_cluster < 0) {
        error_setg_errno(errp, (int)-last_cluster, "Failed to find the last cluster");
        return (int)last_cluster;
    }
    if ((last_cluster + 1) * cs < old_file_size) {
        Error *local_err = nullptr;
        bdrv_truncate(bs->file, (last_cluster + 1) * cs, PREALLOC_MODE_OFF, &local_err);
        if (local_err) {
            warn_reportf_err(local_err, "Failed to truncate the tail of the image: ");
        }
    }
    return 0;
}

/* ======================================================================
 * Make empty
 * ====================================================================== */

/* Rebuilds the image as a header, a refcount table of one cluster, one
 * refcount block and an empty L1 table; a failure in the middle leaves the
 * counts on disk and in memory out of step, so the node is detached. */
static int make_completely_empty(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int64_t cs = s->cluster_size;
    const int64_t l1_clusters = DIV_ROUND_UP((int64_t)s->l1_size, cs / (int64_t)sizeof(uint64_t));
    int ret;

    ret = qcow2_cache_empty(bs, s->l2_table_cache);
    if (ret < 0) {
        return ret;
    }
    ret = qcow2_cache_empty(bs, s->refcount_block_cache);
    if (ret < 0) {
        return ret;
    }
    /* The refcounts are rebuilt below: until they are consistent again the
     * image must be repaired if we stop. */
    ret = qcow2_mark_dirty(bs);
    if (ret < 0) {
        return ret;
    }

    /* From here until the new counts are in place, the counts on disk and
     * in memory do not agree: a failure leaves a node nothing may use any
     * more (the dirty bit makes the next open repair the image). */
    auto detach = yvor_scope_exit([&] {
        bs->detached_drv = bs->drv;
        bs->drv = nullptr;
    });

    if (s->l1_size) {
        bdrv_debug_event(bs->file->bs, BLKDBG_L1_UPDATE);
        ret = bdrv_pwrite_zeroes(bs->file, (int64_t)s->l1_table_offset,
                                 s->l1_size * (int)sizeof(uint64_t), (BdrvRequestFlags)0);
        if (ret < 0) {
            return ret;
        }
        memset(s->l1_table, 0, (size_t)s->l1_size * sizeof(uint64_t));
    }

    /* Clusters 1 .. 2 + l1_clusters: the new refcount table, its block and
     * the L1 table's new place. */
    bdrv_debug_event(bs->file->bs, BLKDBG_EMPTY_IMAGE_PREPARE);
    ret = bdrv_pwrite_zeroes(bs->file, cs, (int)((2 + l1_clusters) * cs), (BdrvRequestFlags)0);
    if (ret < 0) {
        return ret;
    }

    {
        uint8_t buf[20];
        static_assert(offsetof(QCowHeader, refcount_table_offset) ==
                      offsetof(QCowHeader, l1_table_offset) + 8);
        static_assert(offsetof(QCowHeader, refcount_table_clusters) ==
                      offsetof(QCowHeader, refcount_table_offset) + 8);
        stbe64(buf, (uint64_t)(3 * cs));
        stbe64(buf + 8, (uint64_t)cs);
        stbe32(buf + 16, 1);
        bdrv_debug_event(bs->file->bs, BLKDBG_REFTABLE_UPDATE);
        ret = bdrv_pwrite_sync(bs->file, offsetof(QCowHeader, l1_table_offset), buf,
                               sizeof(buf));
        if (ret < 0) {
            return ret;
        }
    }
    s->l1_table_offset = (uint64_t)(3 * cs);

    uint64_t *new_reftable = (uint64_t *)g_try_malloc0((size_t)cs);
    if (!new_reftable) {
        return -ENOMEM;
    }
    g_free(s->refcount_table);
    s->refcount_table = new_reftable;
    s->refcount_table_offset = (uint64_t)cs;
    s->refcount_table_size = (uint32_t)(cs / (int64_t)sizeof(uint64_t));
    s->max_refcount_table_index = 0;

    uint8_t be_entry[8];
    stbe64(be_entry, (uint64_t)(2 * cs));
    bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC);
    ret = bdrv_pwrite_sync(bs->file, cs, be_entry, sizeof(be_entry));
    if (ret < 0) {
        return ret;
    }
    s->refcount_table[0] = (uint64_t)(2 * cs);
    s->free_cluster_index = 0;
    s->free_byte_offset = 0;

    yvor_assert(3 + l1_clusters <= s->refcount_block_size);
    const int64_t offset =
        qcow2_alloc_clusters(bs, (uint64_t)(3 * cs) + (uint64_t)s->l1_size * sizeof(uint64_t));
    if (offset < 0) {
        return (int)offset;
    } else if (offset > 0) {
        error_report("First cluster in emptied image is in use");
        abort();
    }
    detach.release();

    ret = qcow2_mark_clean(bs);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_truncate(bs->file, (3 + l1_clusters) * cs, PREALLOC_MODE_OFF, nullptr);
    if (ret < 0) {
        error_report("Failed to truncate the emptied image: %s", strerror(-ret));
        return ret;
    }
    return 0;
}

int qcow2_make_empty(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int64_t cs = s->cluster_size;
    const int64_t l1_clusters = DIV_ROUND_UP((int64_t)s->l1_size, cs / (int64_t)sizeof(uint64_t));

    /* The rebuilt header keeps no snapshot table, bitmap directory or LUKS
     * header area: images with one take the slow path. */
    if (s->qcow_version >= 3 && !s->nb_snapshots && !s->snapshots_offset && !s->nb_bitmaps &&
        3 + l1_clusters <= s->refcount_block_size && s->crypt_method_header != QCOW2_CRYPT_LUKS) {
        return make_completely_empty(bs);
    }

    /* The slow path: discard everything, in steps a request can carry. */
    const int64_t step = INT_MAX & -cs;
    const int64_t end = bs->total_sectors * BDRV_SECTOR_SIZE;
    int ret = 0;
    for (int64_t offset = 0; offset < end; offset += step) {
        ret = qcow2_cluster_discard(bs, (uint64_t)offset, (uint64_t)MIN(step, end - offset),
                                    QCOW2_DISCARD_SNAPSHOT, true);
        if (ret < 0) {
            break;
        }
    }
    return ret;
}
