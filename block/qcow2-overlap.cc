/*
 * qcow2 metadata overlap checks: before the driver writes to its image file
 * it asks whether the host range would land on metadata that the write is
 * not entitled to overwrite (rule R4 in qcow2-refcount.cc). A hit refuses
 * the write and marks the image corrupt.
 *
 * The kinds are tried from the cheapest (single ranges in memory) to the
 * dearest (per-entry loops, then reads of every snapshot's L1 table).
 */
#include "yvor/osdep.h"

#include "qcow2.h"
#include "yvor/bitops.h"

const char *const metadata_ol_names[QCOW2_OL_MAX_BITNR] = {
    /* main_header */ "qcow2_header",
    /* active_l1 */ "active L1 table",
    /* active_l2 */ "active L2 table",
    /* refcount_table */ "refcount table",
    /* refcount_block */ "refcount block",
    /* snapshot_table */ "snapshot table",
    /* inactive_l1 */ "inactive L1 table",
    /* inactive_l2 */ "inactive L2 table",
};

/* Each range starts at or before the other's last byte. The ranges come
 * from tables in the file and may end past INT64_MAX: compare distances
 * from the lower start, which cannot overflow. */
static inline bool overlaps_with(int64_t offset, int64_t size, int64_t ofs, int64_t sz)
{
    const uint64_t a = (uint64_t)offset, b = (uint64_t)ofs;
    return a >= b ? a - b < (uint64_t)sz : b - a < (uint64_t)size;
}

int qcow2_check_metadata_overlap(BlockDriverState *bs, int ign, int64_t offset, int64_t size)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int chk = s->overlap_check & ~ign;

    if (!size) {
        return 0;
    }
    if ((chk & QCOW2_OL_MAIN_HEADER) && offset < s->cluster_size) {
        return QCOW2_OL_MAIN_HEADER;
    }

    /* Widen to whole clusters. */
    size = ROUND_UP(offset_into_cluster(s, offset) + size, (int64_t)s->cluster_size);
    offset = start_of_cluster(s, offset);

    if ((chk & QCOW2_OL_ACTIVE_L1) && s->l1_size) {
        if (overlaps_with(offset, size, (int64_t)s->l1_table_offset,
                          (int64_t)s->l1_size * (int64_t)sizeof(uint64_t))) {
            return QCOW2_OL_ACTIVE_L1;
        }
    }
    if ((chk & QCOW2_OL_REFCOUNT_TABLE) && s->refcount_table_size) {
        if (overlaps_with(offset, size, (int64_t)s->refcount_table_offset,
                          (int64_t)s->refcount_table_size * (int64_t)sizeof(uint64_t))) {
            return QCOW2_OL_REFCOUNT_TABLE;
        }
    }
    if ((chk & QCOW2_OL_SNAPSHOT_TABLE) && s->snapshots_size) {
        if (overlaps_with(offset, size, (int64_t)s->snapshots_offset, s->snapshots_size)) {
            return QCOW2_OL_SNAPSHOT_TABLE;
        }
    }
    if ((chk & QCOW2_OL_INACTIVE_L1) && s->snapshots) {
        for (unsigned i = 0; i < s->nb_snapshots; i++) {
            if (s->snapshots[i].l1_size &&
                overlaps_with(offset, size, (int64_t)s->snapshots[i].l1_table_offset,
                              (int64_t)s->snapshots[i].l1_size * (int64_t)sizeof(uint64_t))) {
                return QCOW2_OL_INACTIVE_L1;
            }
        }
    }
    if ((chk & QCOW2_OL_ACTIVE_L2) && s->l1_table) {
        for (int i = 0; i < s->l1_size; i++) {
            int64_t l2 = (int64_t)(s->l1_table[i] & L1E_OFFSET_MASK);
            if (l2 && overlaps_with(offset, size, l2, s->cluster_size)) {
                return QCOW2_OL_ACTIVE_L2;
            }
        }
    }
    if ((chk & QCOW2_OL_REFCOUNT_BLOCK) && s->refcount_table) {
        const uint32_t last_entry = s->max_refcount_table_index;
        yvor_assert(last_entry < s->refcount_table_size);
        yvor_assert(last_entry + 1 == s->refcount_table_size ||
                    (s->refcount_table[last_entry + 1] & REFT_OFFSET_MASK) == 0);
        for (uint32_t i = 0; i <= last_entry; i++) {
            int64_t rb = (int64_t)(s->refcount_table[i] & REFT_OFFSET_MASK);
            if (rb && overlaps_with(offset, size, rb, s->cluster_size)) {
                return QCOW2_OL_REFCOUNT_BLOCK;
            }
        }
    }
    if ((chk & QCOW2_OL_INACTIVE_L2) && s->snapshots) {
        for (unsigned i = 0; i < s->nb_snapshots; i++) {
            const uint64_t l1_ofs = s->snapshots[i].l1_table_offset;
            const uint32_t l1_sz = s->snapshots[i].l1_size;
            int ret = qcow2_validate_table(bs, l1_ofs, l1_sz, sizeof(uint64_t),
                                           QCOW_MAX_L1_SIZE, "", nullptr);
            if (ret < 0) {
                return ret;
            }
            const size_t l1_sz2 = (size_t)l1_sz * sizeof(uint64_t);
            if (!l1_sz2) {
                continue;
            }
            uint64_t *l1 = (uint64_t *)g_try_malloc(l1_sz2);
            if (!l1) {
                return -ENOMEM;
            }
            ret = bdrv_pread(bs->file, (int64_t)l1_ofs, l1, (int)l1_sz2);
            if (ret < 0) {
                g_free(l1);
                return ret;
            }
            for (uint32_t j = 0; j < l1_sz; j++) {
                int64_t l2 = (int64_t)(be64_to_cpu(l1[j]) & L1E_OFFSET_MASK);
                if (l2 && overlaps_with(offset, size, l2, s->cluster_size)) {
                    g_free(l1);
                    return QCOW2_OL_INACTIVE_L2;
                }
            }
            g_free(l1);
        }
    }
    return 0;
}

int qcow2_pre_write_overlap_check(BlockDriverState *bs, int ign, int64_t offset, int64_t size)
{
    int ret = qcow2_check_metadata_overlap(bs, ign, offset, size);
    if (ret < 0) {
        return ret;
    } else if (ret > 0) {
        int metadata_ol_bitnr = ctz32((uint32_t)ret);
        yvor_assert(metadata_ol_bitnr < QCOW2_OL_MAX_BITNR);
        qcow2_signal_corruption(bs, true, offset, size,
                                "Preventing invalid write on metadata (overlaps with %s)",
                                metadata_ol_names[metadata_ol_bitnr]);
        return -EIO;
    }
    return 0;
}
