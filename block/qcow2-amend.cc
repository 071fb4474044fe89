/*
 * qcow2: changing the creation options of an existing image. The option
 * scan and its stages (upgrade, refcount width, backing file, lazy
 * refcounts, size, downgrade), the progress mapping across the stages, the
 * expansion of zero clusters that a downgrade needs, and the rewrite of the
 * refcount structures for another entry width.
 *
 * Crash safety of the width change: the new refcount blocks and table are
 * written completely (in clusters that the old structure counts) and
 * flushed, then the header is switched to them in one write, and only then
 * is the old structure freed (R3). Until the header write the old
 * structure is the valid one; after it, at worst the old clusters leak.
 *
 * Thread: the node's event-loop thread. Amend runs without taking the image
 * lock itself (the caller owns the node exclusively); I/O may yield when
 * called from a coroutine.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <climits>
#include <vector>

#include "qcow2.h"

#include "block/block-backend.h"
#include "block/dirty-bitmap.h"
#include "yvor/bitops.h"
#include "yvor/error.h"
#include "yvor/option.h"
#include "yvor/oslib.h"
#include "yvor/scope.h"

/* ======================================================================
 * Refcount width change
 * ====================================================================== */

/* What the walk does with each new refcount block it has filled. */
typedef int RefblockFinishOp(BlockDriverState *bs, uint64_t **reftable, uint64_t reftable_index,
                             uint64_t *reftable_size, void *refblock, bool refblock_empty,
                             bool *allocated, Error **errp);

/* Allocation pass: gives every non-empty new block a cluster (growing the
 * new table as needed). */
static int alloc_refblock(BlockDriverState *bs, uint64_t **reftable, uint64_t reftable_index,
                          uint64_t *reftable_size, void *, bool refblock_empty, bool *allocated,
                          Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (refblock_empty) {
        return 0;
    }
    if (reftable_index >= *reftable_size) {
        const uint64_t new_reftable_size =
            ROUND_UP(reftable_index + 1, (uint64_t)s->cluster_size / sizeof(uint64_t));
        if (new_reftable_size > QCOW_MAX_REFTABLE_ENTRIES) {
            error_setg(errp, "This operation would make the refcount table grow beyond the "
                             "maximum size supported by YVOR, aborting");
            return -ENOTSUP;
        }
        uint64_t *new_reftable =
            (uint64_t *)g_try_realloc(*reftable, new_reftable_size * sizeof(uint64_t));
        if (!new_reftable) {
            error_setg(errp, "Failed to increase reftable buffer size");
            return -ENOMEM;
        }
        memset(new_reftable + *reftable_size, 0,
               (new_reftable_size - *reftable_size) * sizeof(uint64_t));
        *reftable = new_reftable;
        *reftable_size = new_reftable_size;
    }
    if (!(*reftable)[reftable_index]) {
        const int64_t offset = qcow2_alloc_clusters(bs, (uint64_t)s->cluster_size);
        if (offset < 0) {
            error_setg_errno(errp, (int)-offset, "Failed to allocate refblock");
            return (int)offset;
        }
        (*reftable)[reftable_index] = (uint64_t)offset;
        *allocated = true;
    }
    return 0;
}

/* Write pass: writes the assembled block to the cluster it was given. */
static int flush_refblock(BlockDriverState *bs, uint64_t **reftable, uint64_t reftable_index,
                          uint64_t *reftable_size, void *refblock, bool refblock_empty, bool *,
                          Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (reftable_index < *reftable_size && (*reftable)[reftable_index]) {
        const int64_t offset = (int64_t)(*reftable)[reftable_index];
        int ret = qcow2_pre_write_overlap_check(bs, 0, offset, s->cluster_size);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Overlap check failed");
            return ret;
        }
        ret = bdrv_pwrite(bs->file, offset, refblock, s->cluster_size);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to write refblock");
            return ret;
        }
    } else {
        /* The allocation passes gave every non-empty block a cluster. */
        yvor_assert(refblock_empty);
    }
    return 0;
}

/* Moves every count of the current structure, in order, into new blocks of
 * new_refblock_size entries, running `operation` on each filled block.
 * Progress is reported as walk `index` of `total`. */
static int walk_over_reftable(BlockDriverState *bs, uint64_t **new_reftable,
                              uint64_t *new_reftable_index, uint64_t *new_reftable_size,
                              void *new_refblock, uint64_t new_refblock_size,
                              int new_refcount_bits, RefblockFinishOp *operation,
                              bool *allocated, Qcow2SetRefcountFunc *new_set_refcount,
                              BlockDriverAmendStatusCB *status_cb, void *cb_opaque, int index,
                              int total, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    bool new_refblock_empty = true;
    uint64_t new_refblock_index = 0;
    int ret;

    /* The new block starts as zeroes, so zero counts need no store: a run of
     * them (a missing old block) only moves the index. */
    auto start_block = [&] {
        new_refblock_index = 0;
        new_refblock_empty = true;
        if (new_set_refcount) {
            memset(new_refblock, 0, (size_t)s->cluster_size);
        }
    };
    /* Runs the finish operation when the new block is full. */
    auto finish_if_full = [&]() -> int {
        if (new_refblock_index < new_refblock_size) {
            return 0;
        }
        int r = operation(bs, new_reftable, *new_reftable_index, new_reftable_size, new_refblock,
                          new_refblock_empty, allocated, errp);
        if (r < 0) {
            return r;
        }
        (*new_reftable_index)++;
        start_block();
        return 0;
    };
    auto put = [&](uint64_t refcount) -> int {
        int r = finish_if_full();
        if (r < 0) {
            return r;
        }
        if (new_set_refcount && refcount) {
            new_set_refcount(new_refblock, new_refblock_index, refcount);
        }
        new_refblock_index++;
        new_refblock_empty = new_refblock_empty && refcount == 0;
        return 0;
    };
    auto put_zeroes = [&](uint64_t n) -> int {
        while (n) {
            int r = finish_if_full();
            if (r < 0) {
                return r;
            }
            const uint64_t k = MIN(n, new_refblock_size - new_refblock_index);
            new_refblock_index += k;
            n -= k;
        }
        return 0;
    };
    start_block();

    /* The table may grow while the allocation pass allocates: its size is
     * read on every step. */
    for (uint64_t reftable_index = 0; reftable_index < s->refcount_table_size; reftable_index++) {
        const uint64_t refblock_offset = s->refcount_table[reftable_index] & REFT_OFFSET_MASK;

        if (status_cb) {
            status_cb(bs, (int64_t)((uint64_t)index * s->refcount_table_size + reftable_index),
                      (int64_t)((uint64_t)total * s->refcount_table_size), cb_opaque);
        }

        if (!refblock_offset) {
            ret = put_zeroes((uint64_t)s->refcount_block_size);
            if (ret < 0) {
                return ret;
            }
            continue;
        }
        if (offset_into_cluster(s, refblock_offset)) {
            qcow2_signal_corruption(bs, true, -1, -1,
                                    "Refblock offset %#" PRIx64 " unaligned (reftable index: %#"
                                    PRIx64 ")",
                                    refblock_offset, reftable_index);
            error_setg(errp, "Image is corrupt (unaligned refblock offset)");
            return -EIO;
        }
        void *refblock;
        ret = qcow2_cache_get(bs, s->refcount_block_cache, refblock_offset, &refblock);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to retrieve refblock");
            return ret;
        }
        for (int refblock_index = 0; refblock_index < s->refcount_block_size; refblock_index++) {
            const uint64_t refcount = s->get_refcount(refblock, (uint64_t)refblock_index);
            if (new_refcount_bits < 64 && (refcount >> new_refcount_bits)) {
                const uint64_t offset =
                    ((reftable_index << s->refcount_block_bits) + (uint64_t)refblock_index)
                    << s->cluster_bits;
                qcow2_cache_put(s->refcount_block_cache, &refblock);
                error_setg(errp, "Cannot decrease refcount entry width to %i bits: Cluster at "
                                 "offset %#" PRIx64 " has a refcount of %" PRIu64,
                           new_refcount_bits, offset, refcount);
                return -EINVAL;
            }
            /* The old block stays held while the finish operation
             * allocates through the same cache (its other slots suffice);
             * counts it raises in this block are read live, and a count
             * raised behind the walk is seen by the next one. */
            ret = put(refcount);
            if (ret < 0) {
                qcow2_cache_put(s->refcount_block_cache, &refblock);
                return ret;
            }
        }
        qcow2_cache_put(s->refcount_block_cache, &refblock);
    }

    if (new_refblock_index > 0) {
        /* The last block, partly filled (the rest is zeroes already). */
        ret = operation(bs, new_reftable, *new_reftable_index, new_reftable_size, new_refblock,
                        new_refblock_empty, allocated, errp);
        if (ret < 0) {
            return ret;
        }
        (*new_reftable_index)++;
    }

    if (status_cb) {
        status_cb(bs, (int64_t)((uint64_t)(index + 1) * s->refcount_table_size),
                  (int64_t)((uint64_t)total * s->refcount_table_size), cb_opaque);
    }
    return 0;
}

int qcow2_change_refcount_order(BlockDriverState *bs, int refcount_order,
                                BlockDriverAmendStatusCB *status_cb, void *cb_opaque,
                                Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int new_refcount_bits = 1 << refcount_order;
    uint64_t *new_reftable = nullptr;
    uint64_t new_reftable_size = 0;
    uint64_t new_reftable_index = 0;
    int64_t new_reftable_offset = 0;
    uint64_t allocated_reftable_size = 0;
    bool new_allocation;
    int walk_index = 0;
    int ret;

    yvor_assert(s->qcow_version >= 3);
    yvor_assert(refcount_order >= 0 && refcount_order <= 6);

    const uint64_t new_refblock_size = 1ull << (s->cluster_bits - (refcount_order - 3));
    Qcow2SetRefcountFunc *new_set_refcount = set_refcount_funcs[refcount_order];
    void *new_refblock = yvor_try_blockalign(bs->file->bs, (size_t)s->cluster_size);
    if (!new_refblock) {
        error_setg(errp, "Failed to allocate refblock buffer");
        return -ENOMEM;
    }

    /* 6. On every road out, the structure not in use (the new one on
     * failure, the old one on success) gives back its blocks and its
     * table. */
    auto cleanup = yvor_scope_exit([&] {
        if (new_reftable) {
            for (uint64_t i = 0; i < new_reftable_size; i++) {
                const uint64_t offset = new_reftable[i] & REFT_OFFSET_MASK;
                if (offset) {
                    qcow2_free_clusters(bs, (int64_t)offset, s->cluster_size,
                                        QCOW2_DISCARD_OTHER);
                }
            }
            g_free(new_reftable);
        }
        if (new_reftable_offset > 0) {
            qcow2_free_clusters(bs, new_reftable_offset,
                                (int64_t)(allocated_reftable_size * sizeof(uint64_t)),
                                QCOW2_DISCARD_OTHER);
        }
        yvor_vfree(new_refblock);
    });

    /* (R2) the new blocks copy the counts as the cache has them; a count
     * that a freeing has lowered there may be written only once no L2 table
     * on disk still names the cluster. Nothing below changes an L2 table. */
    ret = qcow2_cache_flush(bs, s->l2_table_cache);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to flush the L2 table cache");
        return ret;
    }

    /* 1. Give every new block a cluster; allocating changes counts, which
     * may need further blocks, so repeat until a walk allocates nothing. */
    do {
        const int total_walks = MAX(walk_index + 2, 3);
        new_allocation = false;
        new_reftable_index = 0;
        ret = walk_over_reftable(bs, &new_reftable, &new_reftable_index, &new_reftable_size,
                                 nullptr, new_refblock_size, new_refcount_bits, &alloc_refblock,
                                 &new_allocation, nullptr, status_cb, cb_opaque, walk_index++,
                                 total_walks, errp);
        if (ret < 0) {
            return ret;
        }
        if (new_allocation) {
            if (new_reftable_offset) {
                qcow2_free_clusters(bs, new_reftable_offset,
                                    (int64_t)(allocated_reftable_size * sizeof(uint64_t)),
                                    QCOW2_DISCARD_NEVER);
            }
            new_reftable_offset =
                qcow2_alloc_clusters(bs, new_reftable_size * sizeof(uint64_t));
            if (new_reftable_offset < 0) {
                error_setg_errno(errp, (int)-new_reftable_offset,
                                 "Failed to allocate the new reftable");
                ret = (int)new_reftable_offset;
                new_reftable_offset = 0;
                return ret;
            }
            allocated_reftable_size = new_reftable_size;
        }
    } while (new_allocation);

    /* 2. Write the new blocks. */
    new_reftable_index = 0;
    new_allocation = false;
    ret = walk_over_reftable(bs, &new_reftable, &new_reftable_index, &new_reftable_size,
                             new_refblock, new_refblock_size, new_refcount_bits, &flush_refblock,
                             &new_allocation, new_set_refcount, status_cb, cb_opaque, walk_index,
                             walk_index + 1, errp);
    if (ret < 0) {
        return ret;
    }
    yvor_assert(!new_allocation);

    /* 3. Write the new table, then make everything reach the disk. */
    ret = qcow2_pre_write_overlap_check(bs, 0, new_reftable_offset,
                                        (int64_t)(new_reftable_size * sizeof(uint64_t)));
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Overlap check failed");
        return ret;
    }
    for (uint64_t i = 0; i < new_reftable_size; i++) {
        new_reftable[i] = cpu_to_be64(new_reftable[i]);
    }
    ret = bdrv_pwrite(bs->file, new_reftable_offset, new_reftable,
                      (int)(new_reftable_size * sizeof(uint64_t)));
    for (uint64_t i = 0; i < new_reftable_size; i++) {
        new_reftable[i] = be64_to_cpu(new_reftable[i]);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to write the new reftable");
        return ret;
    }
    /* (R3) the new structure is complete on disk before the header names
     * it. */
    ret = qcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to flush the refblock cache");
        return ret;
    }

    /* 4. Switch the header. */
    {
        const int old_refcount_order = s->refcount_order;
        const uint32_t old_reftable_size = s->refcount_table_size;
        const uint64_t old_reftable_offset = s->refcount_table_offset;

        s->refcount_order = refcount_order;
        s->refcount_table_size = (uint32_t)new_reftable_size;
        s->refcount_table_offset = (uint64_t)new_reftable_offset;
        ret = qcow2_update_header(bs);
        if (ret < 0) {
            s->refcount_order = old_refcount_order;
            s->refcount_table_size = old_reftable_size;
            s->refcount_table_offset = old_reftable_offset;
            error_setg_errno(errp, -ret, "Failed to update the qcow2 header");
            return ret;
        }

        /* 5. The in-memory state follows. */
        uint64_t *old_reftable = s->refcount_table;
        s->refcount_table = new_reftable;
        uint32_t max_index = s->refcount_table_size - 1;
        while (max_index > 0 && !(s->refcount_table[max_index] & REFT_OFFSET_MASK)) {
            max_index--;
        }
        s->max_refcount_table_index = max_index;
        s->refcount_bits = 1 << refcount_order;
        s->refcount_max = qcow2_refcount_max_for_order(refcount_order);
        s->refcount_block_bits = s->cluster_bits - (refcount_order - 3);
        s->refcount_block_size = 1 << s->refcount_block_bits;
        s->get_refcount = get_refcount_funcs[refcount_order];
        s->set_refcount = set_refcount_funcs[refcount_order];

        /* What the clean-up frees is now the old structure. */
        new_reftable = old_reftable;
        new_reftable_size = old_reftable_size;
        new_reftable_offset = (int64_t)old_reftable_offset;
        allocated_reftable_size = old_reftable_size;
    }

    return 0;
}

/* ======================================================================
 * Zero-cluster expansion
 * ====================================================================== */

/* Expands the zero clusters under one L1 table (the active one through the
 * L2 cache, any other read and written directly). */
static int expand_zero_clusters_in_l1(BlockDriverState *bs, uint64_t *l1_table, int l1_size,
                                      int64_t *visited_l1_entries, int64_t l1_entries,
                                      BlockDriverAmendStatusCB *status_cb, void *cb_opaque)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const bool is_active_l1 = l1_table == s->l1_table;
    const int slice_size2 = s->l2_slice_size * (int)sizeof(uint64_t);
    const int n_slices = s->cluster_size / slice_size2;
    uint64_t *l2_slice = nullptr;
    uint64_t *inactive_buf = nullptr;
    int ret = 0;

    if (!is_active_l1) {
        inactive_buf = (uint64_t *)yvor_try_blockalign(bs->file->bs, (size_t)slice_size2);
        if (!inactive_buf) {
            return -ENOMEM;
        }
    }
    auto cleanup = yvor_scope_exit([&] {
        if (l2_slice && is_active_l1) {
            qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
        }
        yvor_vfree(inactive_buf);
    });

    for (int i = 0; i < l1_size; i++) {
        const uint64_t l2_offset = l1_table[i] & L1E_OFFSET_MASK;
        uint64_t l2_refcount;

        if (!l2_offset) {
            (*visited_l1_entries)++;
            if (status_cb) {
                status_cb(bs, *visited_l1_entries, l1_entries, cb_opaque);
            }
            continue;
        }
        if (offset_into_cluster(s, l2_offset)) {
            qcow2_signal_corruption(bs, true, -1, -1,
                                    "L2 table offset %#" PRIx64 " unaligned (L1 index: %#x)",
                                    l2_offset, (unsigned)i);
            return -EIO;
        }
        ret = qcow2_get_refcount(bs, (int64_t)(l2_offset >> s->cluster_bits), &l2_refcount);
        if (ret < 0) {
            return ret;
        }

        for (int slice = 0; slice < n_slices; slice++) {
            const uint64_t slice_offset = l2_offset + (uint64_t)slice * (uint64_t)slice_size2;
            bool l2_dirty = false;

            if (is_active_l1) {
                ret = qcow2_cache_get(bs, s->l2_table_cache, slice_offset, (void **)&l2_slice);
            } else {
                l2_slice = inactive_buf;
                ret = bdrv_pread(bs->file, (int64_t)slice_offset, l2_slice, slice_size2);
            }
            if (ret < 0) {
                l2_slice = nullptr;
                return ret;
            }

            /* Clusters whose data other tables still use and that this
             * table stops using: their counts drop once the table no longer
             * names them (R2). */
            std::vector<uint64_t> dropped;
            auto changed = [&] {
                l2_dirty = true;
                if (is_active_l1) {
                    qcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
                    /* The zeroed clusters reach the disk before the table. */
                    qcow2_cache_depends_on_flush(s->l2_table_cache);
                }
            };

            for (int j = 0; j < s->l2_slice_size; j++) {
                const uint64_t l2_entry = be64_to_cpu(l2_slice[j]);
                const QCow2ClusterType cluster_type = qcow2_get_cluster_type(l2_entry);
                int64_t offset = (int64_t)(l2_entry & L2E_OFFSET_MASK);

                if (cluster_type != QCOW2_CLUSTER_ZERO_PLAIN &&
                    cluster_type != QCOW2_CLUSTER_ZERO_ALLOC) {
                    continue;
                }
                /* An allocated zero cluster may keep the data that another
                 * table (a snapshot's) still reads: writing zeroes over it
                 * would destroy that data, so it is replaced like a plain
                 * zero cluster instead. */
                bool shared_data = false;
                if (cluster_type == QCOW2_CLUSTER_ZERO_ALLOC) {
                    uint64_t cluster_refcount;
                    ret = qcow2_get_refcount(bs, offset >> s->cluster_bits, &cluster_refcount);
                    if (ret < 0) {
                        return ret;
                    }
                    shared_data = cluster_refcount > l2_refcount;
                }
                const uint64_t old_offset = (uint64_t)offset;
                const bool new_cluster = cluster_type == QCOW2_CLUSTER_ZERO_PLAIN || shared_data;
                if (new_cluster) {
                    if (!bs->backing) {
                        /* Nothing below: unallocated reads as zeroes too. */
                        l2_slice[j] = 0;
                        changed();
                        if (shared_data) {
                            dropped.push_back(old_offset);
                        }
                        continue;
                    }
                    offset = qcow2_alloc_clusters(bs, (uint64_t)s->cluster_size);
                    if (offset < 0) {
                        return (int)offset;
                    }
                    if (l2_refcount > 1) {
                        /* Every user of a shared table uses the cluster. */
                        ret = qcow2_update_cluster_refcount(bs, offset >> s->cluster_bits,
                                                            l2_refcount - 1, false,
                                                            QCOW2_DISCARD_OTHER);
                        if (ret < 0) {
                            qcow2_free_clusters(bs, offset, s->cluster_size,
                                                QCOW2_DISCARD_OTHER);
                            return ret;
                        }
                    }
                }

                if (offset_into_cluster(s, offset)) {
                    qcow2_signal_corruption(bs, true, -1, -1,
                                            "Cluster allocation offset %#" PRIx64
                                            " unaligned (L2 offset: %#" PRIx64
                                            ", L2 index: %#x)",
                                            (uint64_t)offset, l2_offset,
                                            (unsigned)(slice * s->l2_slice_size + j));
                    if (new_cluster) {
                        qcow2_free_clusters(bs, offset, s->cluster_size, QCOW2_DISCARD_ALWAYS);
                    }
                    return -EIO;
                }
                ret = qcow2_pre_write_overlap_check(bs, 0, offset, s->cluster_size);
                if (ret >= 0) {
                    ret = bdrv_pwrite_zeroes(bs->file, offset, s->cluster_size,
                                             (BdrvRequestFlags)0);
                }
                if (ret < 0) {
                    if (new_cluster) {
                        qcow2_free_clusters(bs, offset, s->cluster_size, QCOW2_DISCARD_ALWAYS);
                    }
                    return ret;
                }
                l2_slice[j] = cpu_to_be64((uint64_t)offset |
                                          (l2_refcount == 1 ? QCOW2_ENTRY_COPIED : 0));
                changed();
                if (shared_data) {
                    dropped.push_back(old_offset);
                }
            }

            if (is_active_l1) {
                qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
            } else if (l2_dirty) {
                ret = qcow2_pre_write_overlap_check(
                    bs, QCOW2_OL_INACTIVE_L2 | QCOW2_OL_ACTIVE_L2, (int64_t)slice_offset,
                    slice_size2);
                if (ret >= 0) {
                    ret = bdrv_pwrite(bs->file, (int64_t)slice_offset, l2_slice, slice_size2);
                }
                if (ret < 0) {
                    l2_slice = nullptr;
                    return ret;
                }
            }
            l2_slice = nullptr;
            /* A decrease orders the count behind the active table's write;
             * an inactive slice is written already. */
            for (uint64_t old : dropped) {
                ret = qcow2_update_cluster_refcount(bs, (int64_t)(old >> s->cluster_bits),
                                                    l2_refcount, true, QCOW2_DISCARD_OTHER);
                if (ret < 0) {
                    return ret;
                }
            }
            l2_slice = nullptr;
        }

        (*visited_l1_entries)++;
        if (status_cb) {
            status_cb(bs, *visited_l1_entries, l1_entries, cb_opaque);
        }
    }
    return 0;
}

int qcow2_expand_zero_clusters(BlockDriverState *bs, BlockDriverAmendStatusCB *status_cb,
                               void *cb_opaque)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t *l1_table = nullptr;
    auto free_l1 = yvor_scope_exit([&] { g_free(l1_table); });
    int64_t l1_entries = 0, visited_l1_entries = 0;
    int ret;

    if (status_cb) {
        l1_entries = s->l1_size;
        for (unsigned i = 0; i < s->nb_snapshots; i++) {
            l1_entries += s->snapshots[i].l1_size;
        }
    }

    ret = expand_zero_clusters_in_l1(bs, s->l1_table, s->l1_size, &visited_l1_entries,
                                     l1_entries, status_cb, cb_opaque);
    if (ret < 0) {
        return ret;
    }

    /* Snapshot tables may point to active L2 tables, which are read from
     * the file below: the cache must have written them back and hold no
     * copy that the direct writes would make stale. */
    ret = qcow2_cache_empty(bs, s->l2_table_cache);
    if (ret < 0) {
        return ret;
    }

    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        const QCowSnapshot *sn = &s->snapshots[i];
        Error *local_err = nullptr;

        ret = qcow2_validate_table(bs, sn->l1_table_offset, sn->l1_size, sizeof(uint64_t),
                                   QCOW_MAX_L1_SIZE, "Snapshot L1 table", &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            return ret;
        }
        if (sn->l1_size == 0) {
            continue;
        }
        const size_t l1_size2 = (size_t)sn->l1_size * sizeof(uint64_t);
        uint64_t *new_l1_table = (uint64_t *)g_try_realloc(l1_table, l1_size2);
        if (!new_l1_table) {
            return -ENOMEM;
        }
        l1_table = new_l1_table;
        ret = bdrv_pread(bs->file, (int64_t)sn->l1_table_offset, l1_table, (int)l1_size2);
        if (ret < 0) {
            return ret;
        }
        for (uint32_t j = 0; j < sn->l1_size; j++) {
            l1_table[j] = be64_to_cpu(l1_table[j]);
        }
        ret = expand_zero_clusters_in_l1(bs, l1_table, (int)sn->l1_size, &visited_l1_entries,
                                         l1_entries, status_cb, cb_opaque);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

/* ======================================================================
 * Amend
 * ====================================================================== */

typedef enum Qcow2AmendOperation {
    QCOW2_NO_OPERATION = 0,
    QCOW2_CHANGING_REFCOUNT_ORDER = 1,
    QCOW2_DOWNGRADING = 2,
} Qcow2AmendOperation;

/* Progress of an amend across its stages. */
typedef struct Qcow2AmendHelperCBInfo {
    BlockDriverAmendStatusCB *original_status_cb;
    void *original_cb_opaque;
    Qcow2AmendOperation current_operation;
    int total_operations;
    int operations_completed;
    int64_t offset_completed;
    Qcow2AmendOperation last_operation;
    int64_t last_work_size;
} Qcow2AmendHelperCBInfo;

/* Maps one stage's progress onto the whole amend: the stages not reached
 * yet are projected to cost what the ones seen so far cost on average. */
static void qcow2_amend_helper_cb(BlockDriverState *bs, int64_t operation_offset,
                                  int64_t operation_work_size, void *opaque)
{
    Qcow2AmendHelperCBInfo *info = (Qcow2AmendHelperCBInfo *)opaque;

    if (info->current_operation != info->last_operation) {
        if (info->last_operation != QCOW2_NO_OPERATION) {
            info->offset_completed += info->last_work_size;
            info->operations_completed++;
        }
        info->last_operation = info->current_operation;
    }
    yvor_assert(info->total_operations > 0);
    yvor_assert(info->operations_completed < info->total_operations);

    info->last_work_size = operation_work_size;
    const int64_t current_work_size = info->offset_completed + operation_work_size;
    const int64_t projected_work_size =
        current_work_size * (info->total_operations - info->operations_completed - 1) /
        (info->operations_completed + 1);
    if (info->original_status_cb) {
        info->original_status_cb(bs, info->offset_completed + operation_offset,
                                 current_work_size + projected_work_size,
                                 info->original_cb_opaque);
    }
}

static int qcow2_downgrade(BlockDriverState *bs, int target_version,
                           BlockDriverAmendStatusCB *status_cb, void *cb_opaque)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int current_version = s->qcow_version;
    int ret;

    if (target_version == current_version) {
        return 0;
    } else if (target_version > current_version || target_version != 2) {
        return -EINVAL;
    }
    if (s->refcount_order != 4) {
        error_report("compat=0.10 requires refcount_bits=16");
        return -ENOTSUP;
    }
    if (s->incompatible_features & QCOW2_INCOMPAT_DIRTY) {
        ret = qcow2_mark_clean(bs);
        if (ret < 0) {
            return ret;
        }
    }
    if (s->incompatible_features) {
        return -ENOTSUP;
    }
    /* Version 2 has neither compatible nor autoclear features; with the
     * image clean nothing of lazy refcounts is pending. */
    s->compatible_features = 0;
    s->autoclear_features = 0;
    /* A version 2 image cannot be marked dirty: counts are updated at once
     * from now on (a deferred update would need the dirty bit). */
    s->use_lazy_refcounts = false;

    ret = qcow2_expand_zero_clusters(bs, status_cb, cb_opaque);
    if (ret < 0) {
        return ret;
    }

    s->qcow_version = target_version;
    /* A version 2 header ends at 72 bytes: extra version 3 header fields
     * would be read as extensions there, so they go. */
    const size_t old_unknown_size = s->unknown_header_fields_size;
    s->unknown_header_fields_size = 0;
    ret = qcow2_update_header(bs);
    if (ret < 0) {
        s->qcow_version = current_version;
        s->unknown_header_fields_size = old_unknown_size;
        return ret;
    }
    g_free(s->unknown_header_fields);
    s->unknown_header_fields = nullptr;
    return 0;
}

/* Bitmaps in the image's directory, or persistent ones of the node that a
 * close would store. */
static bool has_persistent_bitmaps(BlockDriverState *bs)
{
    if (qcow2_state(bs)->nb_bitmaps) {
        return true;
    }
    for (BdrvDirtyBitmap *bm = bdrv_dirty_bitmap_next(bs, nullptr); bm;
         bm = bdrv_dirty_bitmap_next(bs, bm)) {
        if (bdrv_dirty_bitmap_get_persistance(bm)) {
            return true;
        }
    }
    return false;
}

int qcow2_amend_options(BlockDriverState *bs, YvorOpts *opts,
                        BlockDriverAmendStatusCB *status_cb, void *cb_opaque)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int old_version = s->qcow_version;
    int new_version = old_version;
    uint64_t new_size = 0;
    const char *backing_file = nullptr, *backing_format = nullptr;
    bool lazy_refcounts = s->use_lazy_refcounts;
    int refcount_bits = s->refcount_bits;
    Error *local_err = nullptr;
    int ret;

    for (const YvorOptDesc *desc = qcow2_create_opts.desc; desc->name; desc++) {
        if (!yvor_opt_find(opts, desc->name)) {
            /* Only what was asked for explicitly changes. */
            continue;
        }
        if (!strcmp(desc->name, "compat")) {
            const char *compat = yvor_opt_get(opts, "compat");
            if (!compat) {
                /* preserve the default */
            } else if (!strcmp(compat, "0.10")) {
                new_version = 2;
            } else if (!strcmp(compat, "1.1")) {
                new_version = 3;
            } else {
                error_report("Unknown compatibility level %s", compat);
                return -EINVAL;
            }
        } else if (!strcmp(desc->name, "preallocation")) {
            error_report("Cannot change preallocation mode");
            return -ENOTSUP;
        } else if (!strcmp(desc->name, "size")) {
            new_size = yvor_opt_get_size(opts, "size", 0);
        } else if (!strcmp(desc->name, "backing_file")) {
            backing_file = yvor_opt_get(opts, "backing_file");
        } else if (!strcmp(desc->name, "backing_fmt")) {
            backing_format = yvor_opt_get(opts, "backing_fmt");
        } else if (!strcmp(desc->name, "encryption")) {
            const bool encrypt = yvor_opt_get_bool(opts, "encryption", !!s->crypto);
            if (encrypt != !!s->crypto) {
                error_report("Changing the encryption flag is not supported");
                return -ENOTSUP;
            }
        } else if (!strcmp(desc->name, "encrypt.format")) {
            const char *encformat = yvor_opt_get(opts, "encrypt.format");
            int method = -1;
            if (encformat && !strcmp(encformat, "luks")) {
                method = QCOW2_CRYPT_LUKS;
            } else if (encformat && !strcmp(encformat, "aes")) {
                method = QCOW2_CRYPT_AES;
            }
            if (method != (int)s->crypt_method_header) {
                error_report("Changing the encryption format is not supported");
                return -ENOTSUP;
            }
        } else if (g_str_has_prefix(desc->name, "encrypt.")) {
            error_report("Changing the encryption parameters is not supported");
            return -ENOTSUP;
        } else if (!strcmp(desc->name, "cluster_size")) {
            const uint64_t cluster_size =
                yvor_opt_get_size(opts, "cluster_size", (uint64_t)s->cluster_size);
            if (cluster_size != (uint64_t)s->cluster_size) {
                error_report("Changing the cluster size is not supported");
                return -ENOTSUP;
            }
        } else if (!strcmp(desc->name, "lazy_refcounts")) {
            lazy_refcounts = yvor_opt_get_bool(opts, "lazy_refcounts", lazy_refcounts);
        } else if (!strcmp(desc->name, "refcount_bits")) {
            const uint64_t bits =
                yvor_opt_get_number(opts, "refcount_bits", (uint64_t)refcount_bits);
            if (bits == 0 || bits > 64 || (bits & (bits - 1)) != 0) {
                error_report("Refcount width must be a power of two and may not exceed 64 "
                             "bits");
                return -EINVAL;
            }
            refcount_bits = (int)bits;
        } else {
            /* Every option of the creation list is handled above. */
            g_assert_not_reached();
        }
    }

    /* Refused before anything changes: version 2 cannot keep bitmaps, and
     * dropping them would lose them without a word (and leak their
     * clusters). */
    if (new_version < old_version && has_persistent_bitmaps(bs)) {
        error_report("Cannot downgrade an image with persistent bitmaps to compat=0.10: "
                     "remove the bitmaps first");
        return -ENOTSUP;
    }

    Qcow2AmendHelperCBInfo helper_cb_info = {};
    helper_cb_info.original_status_cb = status_cb;
    helper_cb_info.original_cb_opaque = cb_opaque;
    helper_cb_info.total_operations =
        (new_version < old_version) + (s->refcount_bits != refcount_bits);

    /* Upgrade first: the stages below may need version 3. */
    if (new_version > old_version) {
        s->qcow_version = new_version;
        ret = qcow2_update_header(bs);
        if (ret < 0) {
            s->qcow_version = old_version;
            return ret;
        }
    }

    if (s->refcount_bits != refcount_bits) {
        if (new_version < 3 && refcount_bits != 16) {
            error_report("Different refcount widths than 16 bits require compatibility level "
                         "1.1 or above (use compat=1.1 or greater)");
            return -EINVAL;
        }
        helper_cb_info.current_operation = QCOW2_CHANGING_REFCOUNT_ORDER;
        ret = qcow2_change_refcount_order(bs, ctz32((uint32_t)refcount_bits),
                                          &qcow2_amend_helper_cb, &helper_cb_info, &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            return ret;
        }
    }

    if (backing_file || backing_format) {
        ret = qcow2_change_backing_file(bs, backing_file ? backing_file : s->image_backing_file,
                                        backing_format ? backing_format
                                                       : s->image_backing_format);
        if (ret < 0) {
            return ret;
        }
    }

    if (s->use_lazy_refcounts != lazy_refcounts) {
        if (lazy_refcounts) {
            if (new_version < 3) {
                error_report("Lazy refcounts only supported with compatibility level 1.1 and "
                             "above (use compat=1.1 or greater)");
                return -EINVAL;
            }
            s->compatible_features |= QCOW2_COMPAT_LAZY_REFCOUNTS;
            ret = qcow2_update_header(bs);
            if (ret < 0) {
                s->compatible_features &= ~QCOW2_COMPAT_LAZY_REFCOUNTS;
                return ret;
            }
            s->use_lazy_refcounts = true;
        } else {
            /* The deferred counts reach the disk before the feature goes. */
            ret = qcow2_mark_clean(bs);
            if (ret < 0) {
                return ret;
            }
            s->compatible_features &= ~QCOW2_COMPAT_LAZY_REFCOUNTS;
            ret = qcow2_update_header(bs);
            if (ret < 0) {
                s->compatible_features |= QCOW2_COMPAT_LAZY_REFCOUNTS;
                return ret;
            }
            s->use_lazy_refcounts = false;
        }
    }

    if (new_size) {
        BlockBackend *blk = blk_new(BLK_PERM_RESIZE, BLK_PERM_ALL);
        ret = blk_insert_bs(blk, bs, &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            blk_unref(blk);
            return ret;
        }
        ret = blk_truncate(blk, (int64_t)new_size, PREALLOC_MODE_OFF, &local_err);
        blk_unref(blk);
        if (ret < 0) {
            error_report_err(local_err);
            return ret;
        }
    }

    /* Downgrade last, once the features that need version 3 are gone. */
    if (new_version < old_version) {
        helper_cb_info.current_operation = QCOW2_DOWNGRADING;
        ret = qcow2_downgrade(bs, new_version, &qcow2_amend_helper_cb, &helper_cb_info);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}
