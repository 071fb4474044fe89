/*
 * qcow2 consistency check and repair of the reference counts.
 *
 * The check recomputes, from the metadata alone, how often every host
 * cluster is referenced, in an in-memory refcount array (IMRT) packed like
 * a refcount block of the image's width and sized in whole clusters, so
 * that any cluster-sized slice of it is a ready refcount block. It compares
 * that with the stored counts, reports on standard error, and in repair
 * mode fixes leaks and too-low counts, rebuilding the whole refcount
 * structure when the stored one cannot be trusted (a cluster in use with a
 * stored count of 0, a broken refcount block). The open of a dirty image
 * runs it with both repairs (lazy refcounts after a crash).
 *
 * Nothing read from the image sizes the array or grows the file: the array
 * covers the clusters the file has, and a table entry that points past the
 * end of the file, at a misaligned place, or (for tables) onto other
 * metadata is a corrupt entry. It is reported and never followed; a repair
 * clears it (an L2 entry becomes a zero cluster, an L1 entry unallocated, a
 * snapshot whose L1 table cannot be used loses its table) or, for the
 * refcount structure, rebuilds it. Every L2 table, and every byte of the
 * snapshots' L1 tables, is read once with the number of references it has,
 * however many entries name it. Time and memory are thus bounded by the
 * size of the file.
 *
 * The caller empties the L2 cache first (qcow2_co_check_locked): the check
 * reads and repairs the tables on disk.
 */
#include "yvor/osdep.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "qcow2.h"

#include "crypto/block-luks.h"
#include "yvor/oslib.h"

static uint64_t refcount_array_byte_size(BDRVQcow2State *s, uint64_t entries)
{
    yvor_assert(entries < (UINT64_C(1) << (64 - 9)));
    return DIV_ROUND_UP(entries << s->refcount_order, 8);
}

/* Grows (or creates) the array to new_size entries; the new part is zero. */
static int realloc_refcount_array(BDRVQcow2State *s, void **array, int64_t *size,
                                  int64_t new_size)
{
    const int64_t old_byte_size =
        ROUND_UP((int64_t)refcount_array_byte_size(s, (uint64_t)*size), s->cluster_size);
    const int64_t new_byte_size =
        ROUND_UP((int64_t)refcount_array_byte_size(s, (uint64_t)new_size), s->cluster_size);

    if (new_byte_size == old_byte_size) {
        *size = new_size;
        return 0;
    }
    yvor_assert(new_byte_size > 0);
    void *new_ptr = g_try_realloc(*array, (size_t)new_byte_size);
    if (!new_ptr) {
        return -ENOMEM;
    }
    if (new_byte_size > old_byte_size) {
        memset((char *)new_ptr + old_byte_size, 0, (size_t)(new_byte_size - old_byte_size));
    }
    *array = new_ptr;
    *size = new_size;
    return 0;
}

/* Adds `weight` references to every cluster of [offset, offset + size). */
static int inc_refcounts(BlockDriverState *bs, BdrvCheckResult *res, void **refcount_table,
                         int64_t *refcount_table_size, int64_t offset, int64_t size,
                         uint64_t weight)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (size <= 0) {
        return 0;
    }
    /* Past the file: corrupt, never grown to (the image must not size the array). */
    if (offset < 0 || offset > INT64_MAX - size ||
        (offset + size - 1) >> s->cluster_bits >= *refcount_table_size) {
        fprintf(stderr, "ERROR offset=%" PRIx64 " size=%" PRIx64 ": reference outside the "
                        "image\n",
                (uint64_t)offset, (uint64_t)size);
        res->corruptions++;
        return 0;
    }
    const int64_t start = start_of_cluster(s, offset);
    const int64_t last = start_of_cluster(s, offset + size - 1);
    for (int64_t cluster_offset = start; cluster_offset <= last;
         cluster_offset += s->cluster_size) {
        const int64_t k = cluster_offset >> s->cluster_bits;
        const uint64_t refcount = s->get_refcount(*refcount_table, (uint64_t)k);
        if (weight > s->refcount_max || refcount > s->refcount_max - weight) {
            fprintf(stderr, "ERROR: overflow cluster offset=0x%" PRIx64 "\n",
                    (uint64_t)cluster_offset);
            fprintf(stderr, "Use yvor-img amend to increase the refcount entry width or "
                            "yvor-img convert to create a clean copy if the image cannot be "
                            "opened for writing\n");
            res->corruptions++;
            s->set_refcount(*refcount_table, (uint64_t)k, s->refcount_max);
            continue;
        }
        s->set_refcount(*refcount_table, (uint64_t)k, refcount + weight);
    }
    return 0;
}

int qcow2_inc_refcounts_imrt(BlockDriverState *bs, BdrvCheckResult *res,
                             void **refcount_table, int64_t *refcount_table_size,
                             int64_t offset, int64_t size)
{
    return inc_refcounts(bs, res, refcount_table, refcount_table_size, offset, size, 1);
}

/* An L2 table some L1 entries name, and how many (walked once for all). */
struct L2Ref {
    uint64_t offset;
    uint64_t weight;
    bool active; /* named by the active table: fragmentation is accounted */
};

/* ======================================================================
 * Where tables may lie
 * ====================================================================== */

/* Whether [offset, offset + size) lies inside the first nb_clusters clusters. */
static bool range_in_image(BDRVQcow2State *s, uint64_t offset, uint64_t size,
                           int64_t nb_clusters)
{
    if (size == 0) {
        return true;
    }
    const uint64_t end = (uint64_t)nb_clusters << s->cluster_bits;
    return offset < end && size <= end - offset;
}

/* Whether refcount table entry i names a block the check can read: aligned
 * and inside the image (a corrupt entry is reported by check_refblocks). */
static bool refblock_usable(BDRVQcow2State *s, uint64_t i, int64_t nb_clusters)
{
    const uint64_t offset = s->refcount_table[i] & REFT_OFFSET_MASK;
    return offset && !offset_into_cluster(s, offset) &&
           range_in_image(s, offset, (uint64_t)s->cluster_size, nb_clusters);
}

/* The metadata a walk may trust, built before each count (offsets sorted). */
struct UsableMetadata {
    std::vector<uint64_t> refblocks;                        /* usable refcount blocks */
    std::vector<std::pair<uint64_t, uint64_t>> snapshot_l1; /* merged [start, end) */
};

static bool overlaps(uint64_t a, uint64_t asize, uint64_t b, uint64_t bsize)
{
    return a < b + bsize && b < a + asize;
}

/* Whether snapshot sn's L1 table can be walked; else why not. */
static const char *snapshot_l1_problem(BDRVQcow2State *s, const QCowSnapshot *sn,
                                       int64_t nb_clusters)
{
    if (offset_into_cluster(s, sn->l1_table_offset)) {
        return "L1 table is not cluster aligned";
    }
    if (sn->l1_size > QCOW_MAX_L1_SIZE / sizeof(uint64_t)) {
        return "L1 table is too large";
    }
    if (!range_in_image(s, sn->l1_table_offset, (uint64_t)sn->l1_size * 8, nb_clusters)) {
        return "L1 table is outside the image";
    }
    return nullptr;
}

/*
 * What other metadata the cluster-aligned range [offset, offset + size)
 * lands on (a name as the overlap checks use them), or null. Only the
 * usable refcount blocks and snapshot L1 tables count: a corrupt entry of
 * those is reported on its own and must not condemn a good table.
 */
static const char *metadata_clash(BlockDriverState *bs, uint64_t offset, uint64_t size,
                                  const UsableMetadata &m, bool with_snapshot_l1)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t cs = (uint64_t)s->cluster_size;

    if (offset < cs) {
        return metadata_ol_names[QCOW2_OL_MAIN_HEADER_BITNR];
    }
    if (s->l1_size && overlaps(offset, size, s->l1_table_offset, (uint64_t)s->l1_size * 8)) {
        return metadata_ol_names[QCOW2_OL_ACTIVE_L1_BITNR];
    }
    if (overlaps(offset, size, s->refcount_table_offset,
                 (uint64_t)s->refcount_table_size * 8)) {
        return metadata_ol_names[QCOW2_OL_REFCOUNT_TABLE_BITNR];
    }
    if (s->snapshots_size &&
        overlaps(offset, size, s->snapshots_offset, (uint64_t)s->snapshots_size)) {
        return metadata_ol_names[QCOW2_OL_SNAPSHOT_TABLE_BITNR];
    }
    /* Only the last block or table starting at or before the range's end can reach it. */
    const auto &l1s = m.snapshot_l1;
    auto l1 =
        std::upper_bound(l1s.begin(), l1s.end(), std::make_pair(offset + size - 1, UINT64_MAX));
    if (with_snapshot_l1 && l1 != l1s.begin() && (l1 - 1)->second > offset) {
        return metadata_ol_names[QCOW2_OL_INACTIVE_L1_BITNR];
    }
    auto rb = std::upper_bound(m.refblocks.begin(), m.refblocks.end(), offset + size - 1);
    if (rb != m.refblocks.begin() && overlaps(offset, size, *(rb - 1), cs)) {
        return metadata_ol_names[QCOW2_OL_REFCOUNT_BLOCK_BITNR];
    }
    return nullptr;
}

/* Collects the usable refcount blocks and snapshot L1 tables. */
static UsableMetadata usable_metadata(BlockDriverState *bs, int64_t nb_clusters)
{
    BDRVQcow2State *s = qcow2_state(bs);
    UsableMetadata m;

    for (uint64_t i = 0; i < s->refcount_table_size; i++) {
        if (refblock_usable(s, i, nb_clusters)) {
            m.refblocks.push_back(s->refcount_table[i] & REFT_OFFSET_MASK);
        }
    }
    std::sort(m.refblocks.begin(), m.refblocks.end());
    std::vector<std::pair<uint64_t, uint64_t>> l1s;
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        const QCowSnapshot *sn = &s->snapshots[i];
        const uint64_t bytes = (uint64_t)sn->l1_size * 8;
        if (sn->l1_size && !snapshot_l1_problem(s, sn, nb_clusters) &&
            !metadata_clash(bs, sn->l1_table_offset, bytes, m, false)) {
            l1s.emplace_back(sn->l1_table_offset, sn->l1_table_offset + bytes);
        }
    }
    std::sort(l1s.begin(), l1s.end());
    for (const auto &r : l1s) {
        if (!m.snapshot_l1.empty() && r.first <= m.snapshot_l1.back().second) {
            m.snapshot_l1.back().second = MAX(m.snapshot_l1.back().second, r.second);
        } else {
            m.snapshot_l1.push_back(r);
        }
    }
    return m;
}

/* Whether the L2 table at l2_offset can be walked; else why not. */
static const char *l2_table_problem(BlockDriverState *bs, uint64_t l2_offset,
                                    const UsableMetadata &m, int64_t nb_clusters, char *buf,
                                    size_t buflen)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (offset_into_cluster(s, l2_offset)) {
        return "is not cluster aligned";
    }
    if (!range_in_image(s, l2_offset, (uint64_t)s->cluster_size, nb_clusters)) {
        return "is outside the image";
    }
    const char *clash = metadata_clash(bs, l2_offset, (uint64_t)s->cluster_size, m, true);
    if (clash) {
        snprintf(buf, buflen, "overlaps with %s", clash);
        return buf;
    }
    return nullptr;
}

/* The entry that replaces a corrupt L2 entry: a zero cluster where the
 * version has them, else unallocated. */
static uint64_t cleared_l2_entry(BDRVQcow2State *s)
{
    return s->qcow_version >= 3 ? QCOW2_ENTRY_ZERO : 0;
}

/* Writes one active L1 entry (host order in memory) to disk. */
static int write_l1_entry(BlockDriverState *bs, int l1_index)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t be = cpu_to_be64(s->l1_table[l1_index]);
    const int64_t off = (int64_t)s->l1_table_offset + (int64_t)l1_index * 8;
    int ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L1, off, 8);
    if (ret < 0) {
        return ret;
    }
    return bdrv_pwrite_sync(bs->file, off, &be, 8);
}

/* ======================================================================
 * Counting
 * ====================================================================== */

/* Writes entry i of the L2 table at l2_offset (host order; the table copy
 * in memory is updated too). The table was checked against the usable
 * metadata by the walk, so corrupt refcount-table and snapshot entries are
 * excused here: they must not turn the repair into a fatal report. */
static int rewrite_l2_entry(BlockDriverState *bs, BdrvCheckResult *res, uint64_t *l2_table,
                            int64_t l2_offset, int i, uint64_t entry)
{
    const int64_t l2e_offset = l2_offset + (int64_t)i * 8;
    l2_table[i] = cpu_to_be64(entry);
    int ret = qcow2_pre_write_overlap_check(bs,
                                            QCOW2_OL_ACTIVE_L2 | QCOW2_OL_INACTIVE_L2 |
                                                QCOW2_OL_REFCOUNT_BLOCK | QCOW2_OL_INACTIVE_L1,
                                            l2e_offset, 8);
    if (ret < 0) {
        fprintf(stderr, "ERROR: Overlap check failed\n");
        res->check_errors++;
        return ret;
    }
    ret = bdrv_pwrite_sync(bs->file, l2e_offset, &l2_table[i], 8);
    if (ret < 0) {
        fprintf(stderr, "ERROR: Failed to overwrite L2 table entry: %s\n", strerror(-ret));
        res->check_errors++;
        return ret;
    }
    res->corruptions_fixed++;
    return 0;
}

static int check_refcounts_l2(BlockDriverState *bs, BdrvCheckResult *res,
                              void **refcount_table, int64_t *refcount_table_size,
                              int64_t l2_offset, bool frag, BdrvCheckMode fix, uint64_t weight)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int l2_bytes = s->l2_size * (int)sizeof(uint64_t);
    const bool repair = (fix & BDRV_FIX_ERRORS) != 0;
    const char *const verb = repair ? "Repairing" : "ERROR";
    uint64_t next_contiguous_offset = 0;
    int ret;

    uint64_t *l2_table = (uint64_t *)g_malloc(l2_bytes);
    ret = bdrv_pread(bs->file, l2_offset, l2_table, l2_bytes);
    if (ret < 0) {
        fprintf(stderr, "ERROR: I/O error in check_refcounts_l2\n");
        res->check_errors++;
        goto out;
    }

    for (int i = 0; i < s->l2_size; i++) {
        uint64_t l2_entry = be64_to_cpu(l2_table[i]);
        switch (qcow2_get_cluster_type(l2_entry)) {
        case QCOW2_CLUSTER_COMPRESSED: {
            const int64_t nb_csectors =
                (int64_t)((l2_entry >> s->csize_shift) & (uint64_t)s->csize_mask) + 1;
            const int64_t coffset =
                (int64_t)(l2_entry & s->cluster_offset_mask & ~QCOW2_CSECTOR_MASK);
            if (!range_in_image(s, (uint64_t)coffset, (uint64_t)nb_csectors * QCOW2_CSECTOR_SIZE,
                                *refcount_table_size)) {
                fprintf(stderr, "%s offset=%" PRIx64 ": Compressed cluster is outside the "
                                "image; L2 entry corrupted.\n",
                        verb, (uint64_t)coffset);
                if (!repair) {
                    res->corruptions++;
                } else if (rewrite_l2_entry(bs, res, l2_table, l2_offset, i,
                                            cleared_l2_entry(s)) < 0) {
                    res->corruptions++;
                }
                continue; /* never counted */
            }
            if (l2_entry & QCOW2_ENTRY_COPIED) {
                fprintf(stderr, "%s: cluster %" PRId64 ": copied flag must never be set for "
                                "compressed clusters\n",
                        verb, (int64_t)(l2_entry >> s->cluster_bits));
                l2_entry &= ~QCOW2_ENTRY_COPIED;
                if (!repair || rewrite_l2_entry(bs, res, l2_table, l2_offset, i, l2_entry) < 0) {
                    res->corruptions++;
                }
            }
            ret = inc_refcounts(bs, res, refcount_table, refcount_table_size, coffset,
                                nb_csectors * QCOW2_CSECTOR_SIZE, weight);
            if (ret < 0) {
                goto out;
            }
            if (frag) {
                res->bfi.allocated_clusters++;
                res->bfi.compressed_clusters++;
                res->bfi.fragmented_clusters++;
            }
            break;
        }
        case QCOW2_CLUSTER_ZERO_ALLOC:
        case QCOW2_CLUSTER_NORMAL: {
            const uint64_t offset = l2_entry & L2E_OFFSET_MASK;
            const bool zero = qcow2_get_cluster_type(l2_entry) == QCOW2_CLUSTER_ZERO_ALLOC;
            if (frag) {
                res->bfi.allocated_clusters++;
                if (next_contiguous_offset && offset != next_contiguous_offset) {
                    res->bfi.fragmented_clusters++;
                }
                next_contiguous_offset = offset + (uint64_t)s->cluster_size;
            }
            const char *problem = nullptr;
            if (offset_into_cluster(s, offset)) {
                problem = "not properly aligned";
            } else if (!range_in_image(s, offset, (uint64_t)s->cluster_size,
                                       *refcount_table_size)) {
                problem = "outside the image";
            }
            if (problem) {
                /* Data clusters cleared too: counting them charges a cluster not theirs. */
                fprintf(stderr, "%s offset=%" PRIx64 ": %s cluster is %s; L2 entry "
                                "corrupted.\n",
                        verb, offset, zero ? "Preallocated zero" : "Data", problem);
                if (!repair) {
                    res->corruptions++;
                    continue;
                }
                if (rewrite_l2_entry(bs, res, l2_table, l2_offset, i, cleared_l2_entry(s)) < 0) {
                    res->corruptions++;
                }
                continue; /* never counted */
            }
            ret = inc_refcounts(bs, res, refcount_table, refcount_table_size, (int64_t)offset,
                                s->cluster_size, weight);
            if (ret < 0) {
                goto out;
            }
            break;
        }
        case QCOW2_CLUSTER_ZERO_PLAIN:
        case QCOW2_CLUSTER_UNALLOCATED:
            break;
        }
    }
    ret = 0;
out:
    g_free(l2_table);
    return ret;
}

/* Clears entry i of the L1 table at l1_table_offset (the active one: in
 * memory too). */
static int clear_l1_entry(BlockDriverState *bs, bool active, int64_t l1_table_offset, int i,
                          uint64_t *l1_table)
{
    BDRVQcow2State *s = qcow2_state(bs);
    l1_table[i] = 0;
    if (active) {
        const uint64_t old_entry = s->l1_table[i];
        s->l1_table[i] = 0;
        int ret = write_l1_entry(bs, i);
        if (ret < 0) {
            s->l1_table[i] = old_entry;
        }
        return ret;
    }
    const int64_t off = l1_table_offset + (int64_t)i * 8;
    /* The snapshot's table was checked against the usable metadata. */
    int ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_INACTIVE_L1 | QCOW2_OL_REFCOUNT_BLOCK,
                                            off, 8);
    if (ret < 0) {
        return ret;
    }
    return bdrv_pwrite_sync(bs->file, off, &l1_table[i], 8);
}

/* Counts the L1 entries at l1_table_offset, which `weight` trees share, and
 * the L2 tables they name (added to *l2_refs, walked later); count_table:
 * the table's own clusters too. */
static int check_refcounts_l1(BlockDriverState *bs, BdrvCheckResult *res,
                              void **refcount_table, int64_t *refcount_table_size,
                              int64_t l1_table_offset, int l1_size, bool frag,
                              BdrvCheckMode fix, const UsableMetadata &usable, uint64_t weight,
                              bool count_table, std::vector<L2Ref> *l2_refs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int64_t l1_bytes = (int64_t)l1_size * (int64_t)sizeof(uint64_t);
    const bool active = frag; /* only the active tree is accounted */
    uint64_t *l1_table = nullptr;
    int ret;

    if (!range_in_image(s, (uint64_t)l1_table_offset, (uint64_t)l1_bytes,
                        *refcount_table_size)) {
        fprintf(stderr, "ERROR l1_offset=%" PRIx64 ": L1 table is outside the image\n",
                (uint64_t)l1_table_offset);
        res->corruptions++;
        return 0;
    }
    if (count_table) {
        ret = inc_refcounts(bs, res, refcount_table, refcount_table_size, l1_table_offset,
                            l1_bytes, weight);
        if (ret < 0) {
            return ret;
        }
    }
    if (l1_size == 0) {
        return 0;
    }
    l1_table = (uint64_t *)g_try_malloc((size_t)l1_bytes);
    if (!l1_table) {
        res->check_errors++;
        return -ENOMEM;
    }
    ret = bdrv_pread(bs->file, l1_table_offset, l1_table, (int)l1_bytes);
    if (ret < 0) {
        fprintf(stderr, "ERROR: I/O error in check_refcounts_l1\n");
        res->check_errors++;
        g_free(l1_table);
        return ret;
    }
    for (int i = 0; i < l1_size; i++) {
        const uint64_t l1_entry = be64_to_cpu(l1_table[i]);
        const uint64_t l2_offset = l1_entry & L1E_OFFSET_MASK;
        if (!l1_entry) {
            continue;
        }
        char clash[64];
        const char *problem =
            !l2_offset ? "is missing though flags are set"
                       : l2_table_problem(bs, l2_offset, usable, *refcount_table_size, clash,
                                          sizeof(clash));
        if (problem) {
            /* Never walked, even misaligned: its bytes are not entries. */
            const bool repair = (fix & BDRV_FIX_ERRORS) != 0;
            fprintf(stderr, "%s l2_offset=%" PRIx64 ": Table %s; L1 entry corrupted\n",
                    repair ? "Repairing" : "ERROR", l2_offset, problem);
            if (repair) {
                ret = clear_l1_entry(bs, active, l1_table_offset, i, l1_table);
                if (ret == 0) {
                    res->corruptions_fixed++;
                    continue;
                }
                fprintf(stderr, "ERROR: Failed to clear L1 table entry: %s\n", strerror(-ret));
                res->check_errors++;
            }
            res->corruptions++;
            ret = 0;
            continue;
        }
        ret = inc_refcounts(bs, res, refcount_table, refcount_table_size, (int64_t)l2_offset,
                            s->cluster_size, weight);
        if (ret < 0) {
            break;
        }
        l2_refs->push_back({l2_offset, weight, frag});
    }
    g_free(l1_table);
    return ret < 0 ? ret : 0;
}

/* The file offsets of the snapshot table's entries, in one pass over it
 * (the table was read at open within its size); empty on failure. */
static std::vector<int64_t> snapshot_entry_offsets(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t end = s->snapshots_offset + (uint64_t)s->snapshots_size;
    uint64_t offset = s->snapshots_offset;
    std::vector<int64_t> v;

    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        uint8_t h[40];
        offset = ROUND_UP(offset, 8);
        if (offset + sizeof(h) > end || bdrv_pread(bs->file, (int64_t)offset, h, sizeof(h)) < 0) {
            return {};
        }
        v.push_back((int64_t)offset);
        offset += sizeof(h) + ldbe32(h + 36) + ldbe16(h + 12) + ldbe16(h + 14);
    }
    return v;
}

/* Gives snapshot i an empty L1 table, on disk and in memory; *offsets
 * caches the entries' places. */
static int drop_snapshot_l1(BlockDriverState *bs, unsigned i, std::vector<int64_t> *offsets)
{
    BDRVQcow2State *s = qcow2_state(bs);
    if (offsets->empty()) {
        *offsets = snapshot_entry_offsets(bs);
        if (offsets->empty()) {
            return -EIO;
        }
    }
    const int64_t off = (*offsets)[i];
    uint8_t fields[12] = {}; /* l1_table_offset, l1_size */
    /* The table being dropped may itself lie over the entry. */
    int ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_SNAPSHOT_TABLE | QCOW2_OL_INACTIVE_L1,
                                            off, sizeof(fields));
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_pwrite_sync(bs->file, off, fields, sizeof(fields));
    if (ret < 0) {
        return ret;
    }
    s->snapshots[i].l1_table_offset = 0;
    s->snapshots[i].l1_size = 0;
    return 0;
}

/* Corrupt entries are left to the rebuild, whatever the mode. */
static int check_refblocks(BlockDriverState *bs, BdrvCheckResult *res, bool *rebuild,
                           void **refcount_table, int64_t *nb_clusters)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int ret;

    for (int64_t i = 0; i < (int64_t)s->refcount_table_size; i++) {
        const uint64_t offset = s->refcount_table[i] & REFT_OFFSET_MASK;
        const int64_t cluster = (int64_t)(offset >> s->cluster_bits);

        if (offset_into_cluster(s, offset)) {
            fprintf(stderr, "ERROR refcount block %" PRId64 " is not cluster aligned; refcount "
                            "table entry corrupted\n",
                    i);
            res->corruptions++;
            *rebuild = true;
            continue;
        }
        if (cluster >= *nb_clusters) {
            /* Rebuilt, not reached by growing the file: a table entry must not size the file. */
            fprintf(stderr, "ERROR refcount block %" PRId64 " is outside image\n", i);
            res->corruptions++;
            *rebuild = true;
            continue;
        }
        if (offset != 0) {
            ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters,
                                           (int64_t)offset, s->cluster_size);
            if (ret < 0) {
                return ret;
            }
            if (s->get_refcount(*refcount_table, (uint64_t)cluster) != 1) {
                fprintf(stderr, "ERROR refcount block %" PRId64 " refcount=%" PRIu64 "\n", i,
                        s->get_refcount(*refcount_table, (uint64_t)cluster));
                res->corruptions++;
                *rebuild = true;
            }
        }
    }
    return 0;
}

/* The most a LUKS header area can need: eight key slots of the most
 * stripes an open accepts, with 64-byte keys (the widest cipher), each
 * rounded to 4 KiB, behind the header's own 4 KiB. */
static constexpr uint64_t QCOW2_MAX_CRYPTO_AREA =
    YCRYPTO_BLOCK_LUKS_KEY_SLOT_OFFSET +
    YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS *
        ROUND_UP((uint64_t)YCRYPTO_BLOCK_LUKS_MAX_STRIPES * 64, (uint64_t)4096);

/*
 * The LUKS header area may end past the file: images made before creation
 * zeroed the whole area stop where the last written key material does, and
 * the key material of unused slots reads as zeroes. Such an area is counted
 * all the same (a repair must never give key material away as free space),
 * as long as it starts inside the file and is no larger than any LUKS
 * header can be; the count array then reaches its end.
 */
static int cover_crypto_header(BDRVQcow2State *s, BdrvCheckResult *res, void **refcount_table,
                               int64_t *nb_clusters)
{
    const uint64_t offset = s->crypto_header.offset;
    const uint64_t length = s->crypto_header.length;
    if (!length || length > QCOW2_MAX_CRYPTO_AREA ||
        offset >= ((uint64_t)*nb_clusters << s->cluster_bits) ||
        offset > (uint64_t)INT64_MAX - QCOW2_MAX_CRYPTO_AREA) {
        return 0;
    }
    const int64_t end_cluster = (int64_t)size_to_clusters(s, offset + length);
    if (end_cluster <= *nb_clusters) {
        return 0;
    }
    const int ret = realloc_refcount_array(s, refcount_table, nb_clusters, end_cluster);
    if (ret < 0) {
        res->check_errors++;
    }
    return ret;
}

static int calculate_refcounts(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix,
                               bool *rebuild, void **refcount_table, int64_t *nb_clusters)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int ret;

    if (!*refcount_table) {
        int64_t old_size = 0;
        ret = realloc_refcount_array(s, refcount_table, &old_size, *nb_clusters);
        if (ret < 0) {
            res->check_errors++;
            return ret;
        }
    }
    const UsableMetadata usable = usable_metadata(bs, *nb_clusters);
    std::vector<int64_t> snapshot_offsets;

    /* header */
    ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters, 0, s->cluster_size);
    if (ret < 0) {
        return ret;
    }
    /* current L1 table */
    std::vector<L2Ref> l2_refs;
    ret = check_refcounts_l1(bs, res, refcount_table, nb_clusters, (int64_t)s->l1_table_offset,
                             s->l1_size, true, fix, usable, 1, true, &l2_refs);
    if (ret < 0) {
        return ret;
    }
    /* snapshots: every byte of their L1 tables is read once, however many share it */
    std::vector<std::pair<uint64_t, int>> bytes, clusters; /* (where, +1 or -1) */
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        const QCowSnapshot *sn = &s->snapshots[i];
        const char *problem = snapshot_l1_problem(s, sn, *nb_clusters);
        const char *clash = nullptr;
        if (!problem && sn->l1_size) {
            clash = metadata_clash(bs, sn->l1_table_offset, (uint64_t)sn->l1_size * 8,
                                   usable, false);
            problem = clash ? "L1 table overlaps with" : nullptr;
        }
        if (problem) {
            /* Its tree cannot be found: a repair leaves the snapshot an empty table. */
            const bool repair = (fix & BDRV_FIX_ERRORS) != 0;
            const char *verb = repair ? "Repairing" : "ERROR";
            if (!offset_into_cluster(s, sn->l1_table_offset) &&
                sn->l1_size > QCOW_MAX_L1_SIZE / sizeof(uint64_t)) {
                fprintf(stderr, "%s snapshot %s (%s) l1_size=%#" PRIx32 ": %s; snapshot table "
                                "entry corrupted\n",
                        verb, sn->id_str, sn->name, sn->l1_size, problem);
            } else {
                fprintf(stderr, "%s snapshot %s (%s) l1_offset=%#" PRIx64 ": %s%s%s; snapshot "
                                "table entry corrupted\n",
                        verb, sn->id_str, sn->name, sn->l1_table_offset, problem,
                        clash ? " " : "", clash ? clash : "");
            }
            if (repair) {
                ret = drop_snapshot_l1(bs, i, &snapshot_offsets);
                if (ret == 0) {
                    res->corruptions_fixed++;
                    continue;
                }
                fprintf(stderr, "ERROR: Failed to clear the snapshot's L1 table: %s\n",
                        strerror(-ret));
                res->check_errors++;
            }
            res->corruptions++;
            continue;
        }
        if (sn->l1_size) {
            const uint64_t end = sn->l1_table_offset + (uint64_t)sn->l1_size * 8;
            bytes.emplace_back(sn->l1_table_offset, 1);
            bytes.emplace_back(end, -1);
            clusters.emplace_back(sn->l1_table_offset >> s->cluster_bits, 1);
            clusters.emplace_back(((end - 1) >> s->cluster_bits) + 1, -1);
        }
    }
    std::sort(bytes.begin(), bytes.end());
    std::sort(clusters.begin(), clusters.end());
    uint64_t depth = 0;
    for (size_t i = 0; i < clusters.size(); i++) {
        depth += clusters[i].second;
        if (depth && i + 1 < clusters.size() && clusters[i + 1].first > clusters[i].first) {
            ret = inc_refcounts(bs, res, refcount_table, nb_clusters,
                                (int64_t)(clusters[i].first << s->cluster_bits),
                                (int64_t)((clusters[i + 1].first - clusters[i].first)
                                          << s->cluster_bits),
                                depth);
            if (ret < 0) {
                return ret;
            }
        }
    }
    depth = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        depth += bytes[i].second;
        if (depth && i + 1 < bytes.size() && bytes[i + 1].first > bytes[i].first) {
            ret = check_refcounts_l1(bs, res, refcount_table, nb_clusters,
                                     (int64_t)bytes[i].first,
                                     (int)((bytes[i + 1].first - bytes[i].first) / 8), false, fix,
                                     usable, depth, false, &l2_refs);
            if (ret < 0) {
                return ret;
            }
        }
    }
    /* every L2 table once, with all the references it has */
    std::sort(l2_refs.begin(), l2_refs.end(),
              [](const L2Ref &a, const L2Ref &b) { return a.offset < b.offset; });
    for (size_t i = 0, j; i < l2_refs.size(); i = j) {
        L2Ref t = l2_refs[i];
        for (j = i + 1; j < l2_refs.size() && l2_refs[j].offset == t.offset; j++) {
            t.weight += l2_refs[j].weight;
            t.active |= l2_refs[j].active;
        }
        ret = check_refcounts_l2(bs, res, refcount_table, nb_clusters, (int64_t)t.offset,
                                 t.active, fix, t.weight);
        if (ret < 0) {
            return ret;
        }
    }
    ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters,
                                   (int64_t)s->snapshots_offset, s->snapshots_size);
    if (ret < 0) {
        return ret;
    }
    /* refcount data */
    ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters,
                                   (int64_t)s->refcount_table_offset,
                                   (int64_t)s->refcount_table_size * (int64_t)sizeof(uint64_t));
    if (ret < 0) {
        return ret;
    }
    /* encryption */
    ret = cover_crypto_header(s, res, refcount_table, nb_clusters);
    if (ret < 0) {
        return ret;
    }
    if (s->crypto_header.length) {
        ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters,
                                       (int64_t)s->crypto_header.offset,
                                       (int64_t)s->crypto_header.length);
        if (ret < 0) {
            return ret;
        }
    }
    /* bitmaps */
    ret = qcow2_check_bitmaps_refcounts(bs, res, refcount_table, nb_clusters);
    if (ret < 0) {
        return ret;
    }
    return check_refblocks(bs, res, rebuild, refcount_table, nb_clusters);
}

/* ======================================================================
 * Comparing and fixing
 * ====================================================================== */

/* The stored count of a cluster, like qcow2_get_refcount, but -ENOENT
 * without any report for a cluster outside the image or one whose refcount
 * block is corrupt (check_refblocks reports that block; the runtime reader
 * would signal a fatal corruption). */
static int stored_refcount(BlockDriverState *bs, int64_t cluster, int64_t nb_clusters,
                           uint64_t *refcount)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t index = (uint64_t)cluster >> s->refcount_block_bits;

    if (cluster < 0 || cluster >= nb_clusters) {
        return -ENOENT;
    }
    if (index < s->refcount_table_size && (s->refcount_table[index] & REFT_OFFSET_MASK) &&
        !refblock_usable(s, index, nb_clusters)) {
        return -ENOENT;
    }
    return qcow2_get_refcount(bs, cluster, refcount);
}

static void compare_refcounts(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix,
                              bool *rebuild, int64_t *highest_cluster, void *refcount_table,
                              int64_t nb_clusters)
{
    BDRVQcow2State *s = qcow2_state(bs);

    *highest_cluster = 0;
    for (int64_t i = 0; i < nb_clusters; i++) {
        uint64_t refcount1;
        int ret = stored_refcount(bs, i, nb_clusters, &refcount1);
        if (ret == -ENOENT) {
            /* Counted by a corrupt refcount block: already reported. */
            if (s->get_refcount(refcount_table, (uint64_t)i)) {
                *highest_cluster = i;
            }
            continue;
        }
        if (ret < 0) {
            fprintf(stderr, "Can't get refcount for cluster %" PRId64 ": %s\n", i,
                    strerror(-ret));
            res->check_errors++;
            continue;
        }
        const uint64_t refcount2 = s->get_refcount(refcount_table, (uint64_t)i);
        if (refcount1 > 0 || refcount2 > 0) {
            *highest_cluster = i;
        }
        if (refcount1 == refcount2) {
            continue;
        }
        /* A cluster in use with no count: the structure itself is broken. */
        if (refcount1 == 0) {
            *rebuild = true;
        }
        int *num_fixed = nullptr;
        if (refcount1 > refcount2 && (fix & BDRV_FIX_LEAKS)) {
            num_fixed = &res->leaks_fixed;
        } else if (refcount1 > 0 && refcount1 < refcount2 && (fix & BDRV_FIX_ERRORS)) {
            num_fixed = &res->corruptions_fixed;
        }
        fprintf(stderr, "%s cluster %" PRId64 " refcount=%" PRIu64 " reference=%" PRIu64 "\n",
                num_fixed != nullptr   ? "Repairing"
                : refcount1 < refcount2 ? "ERROR"
                                        : "Leaked",
                i, refcount1, refcount2);
        if (num_fixed) {
            const bool decrease = refcount1 > refcount2;
            ret = qcow2_update_cluster_refcount(bs, i,
                                                decrease ? refcount1 - refcount2
                                                         : refcount2 - refcount1,
                                                decrease, QCOW2_DISCARD_ALWAYS);
            if (ret >= 0) {
                (*num_fixed)++;
                continue;
            }
        }
        if (refcount1 < refcount2) {
            res->corruptions++;
        } else {
            res->leaks++;
        }
    }
}

/* Allocates cluster_count clusters in the array (not on disk). */
static int64_t alloc_clusters_imrt(BlockDriverState *bs, int cluster_count,
                                   void **refcount_table, int64_t *imrt_nb_clusters,
                                   int64_t *first_free_cluster)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int64_t cluster = *first_free_cluster, i;
    bool first_gap = true;
    int contiguous_free_clusters;
    int ret;

    for (contiguous_free_clusters = 0;
         cluster < *imrt_nb_clusters && contiguous_free_clusters < cluster_count; cluster++) {
        if (!s->get_refcount(*refcount_table, (uint64_t)cluster)) {
            contiguous_free_clusters++;
            if (first_gap) {
                *first_free_cluster = cluster;
                first_gap = false;
            }
        } else if (contiguous_free_clusters) {
            contiguous_free_clusters = 0;
        }
    }
    if (contiguous_free_clusters < cluster_count) {
        /* The run continues past the array's end. */
        ret = realloc_refcount_array(s, refcount_table, imrt_nb_clusters,
                                     cluster + cluster_count - contiguous_free_clusters);
        if (ret < 0) {
            return ret;
        }
    }
    cluster -= contiguous_free_clusters;
    for (i = 0; i < cluster_count; i++) {
        s->set_refcount(*refcount_table, (uint64_t)(cluster + i), 1);
    }
    return cluster << s->cluster_bits;
}

static int rebuild_refcount_structure(BlockDriverState *bs, BdrvCheckResult *res,
                                      void **refcount_table, int64_t *nb_clusters)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int64_t first_free_cluster = 0, reftable_offset = -1, cluster = 0;
    int64_t refblock_offset, refblock_start, refblock_index;
    uint32_t reftable_size = 0;
    uint64_t *on_disk_reftable = nullptr;
    int ret;

    qcow2_cache_empty(bs, s->refcount_block_cache);

write_refblocks:
    for (; cluster < *nb_clusters; cluster++) {
        if (!s->get_refcount(*refcount_table, (uint64_t)cluster)) {
            continue;
        }
        refblock_index = cluster >> s->refcount_block_bits;
        refblock_start = refblock_index << s->refcount_block_bits;

        /* Don't allocate a cluster in a refblock already written to disk. */
        if (first_free_cluster < refblock_start) {
            first_free_cluster = refblock_start;
        }
        refblock_offset =
            alloc_clusters_imrt(bs, 1, refcount_table, nb_clusters, &first_free_cluster);
        if (refblock_offset < 0) {
            fprintf(stderr, "ERROR allocating refblock: %s\n", strerror(-(int)refblock_offset));
            res->check_errors++;
            ret = (int)refblock_offset;
            goto fail;
        }

        if (reftable_size <= (uint64_t)refblock_index) {
            const uint32_t old_reftable_size = reftable_size;
            reftable_size = (uint32_t)(ROUND_UP((uint64_t)(refblock_index + 1) * 8,
                                                (uint64_t)s->cluster_size) /
                                       8);
            uint64_t *new_table =
                (uint64_t *)g_try_realloc(on_disk_reftable, reftable_size * sizeof(uint64_t));
            if (!new_table) {
                res->check_errors++;
                ret = -ENOMEM;
                goto fail;
            }
            on_disk_reftable = new_table;
            memset(on_disk_reftable + old_reftable_size, 0,
                   (reftable_size - old_reftable_size) * sizeof(uint64_t));
            /* The table grew: a place already chosen is too small (it leaks
             * and the leak pass frees it). */
            reftable_offset = -1;
        } else {
            yvor_assert(on_disk_reftable);
        }
        on_disk_reftable[refblock_index] = (uint64_t)refblock_offset;

        /* With the last refblock written, place the table if not done. */
        if (refblock_index == (*nb_clusters - 1) >> s->refcount_block_bits &&
            reftable_offset < 0) {
            const uint64_t reftable_clusters =
                size_to_clusters(s, reftable_size * sizeof(uint64_t));
            reftable_offset = alloc_clusters_imrt(bs, (int)reftable_clusters, refcount_table,
                                                  nb_clusters, &first_free_cluster);
            if (reftable_offset < 0) {
                fprintf(stderr, "ERROR allocating reftable: %s\n",
                        strerror(-(int)reftable_offset));
                res->check_errors++;
                ret = (int)reftable_offset;
                goto fail;
            }
        }

        /* Old refblocks excused: usable ones are in the array; corrupt ones must not refuse. */
        ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_REFCOUNT_BLOCK, refblock_offset,
                                            s->cluster_size);
        if (ret < 0) {
            fprintf(stderr, "ERROR writing refblock: %s\n", strerror(-ret));
            goto fail;
        }
        /* The array is cluster-aligned and in the image's entry format. */
        const void *refblock_data =
            (const char *)*refcount_table +
            refblock_index * s->cluster_size;
        ret = bdrv_pwrite(bs->file, refblock_offset, refblock_data, s->cluster_size);
        if (ret < 0) {
            fprintf(stderr, "ERROR writing refblock: %s\n", strerror(-ret));
            goto fail;
        }
        /* Go to the end of this refblock. */
        cluster = refblock_start + s->refcount_block_size - 1;
    }

    if (reftable_offset < 0) {
        const uint64_t post_refblock_start = ROUND_UP((uint64_t)*nb_clusters,
                                                      (uint64_t)s->refcount_block_size);
        const uint64_t reftable_clusters =
            size_to_clusters(s, reftable_size * sizeof(uint64_t));
        /* Not pretty but simple. */
        if ((int64_t)post_refblock_start > first_free_cluster) {
            first_free_cluster = (int64_t)post_refblock_start;
        }
        reftable_offset = alloc_clusters_imrt(bs, (int)reftable_clusters, refcount_table,
                                              nb_clusters, &first_free_cluster);
        if (reftable_offset < 0) {
            fprintf(stderr, "ERROR allocating reftable: %s\n", strerror(-(int)reftable_offset));
            res->check_errors++;
            ret = (int)reftable_offset;
            goto fail;
        }
        goto write_refblocks;
    }

    for (uint32_t i = 0; i < reftable_size; i++) {
        on_disk_reftable[i] = cpu_to_be64(on_disk_reftable[i]);
    }
    ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_REFCOUNT_BLOCK, reftable_offset,
                                        (int64_t)reftable_size * (int64_t)sizeof(uint64_t));
    if (ret < 0) {
        fprintf(stderr, "ERROR writing reftable: %s\n", strerror(-ret));
        goto fail;
    }
    yvor_assert(reftable_size < INT_MAX / sizeof(uint64_t));
    ret = bdrv_pwrite(bs->file, reftable_offset, on_disk_reftable,
                      (int)(reftable_size * sizeof(uint64_t)));
    if (ret < 0) {
        fprintf(stderr, "ERROR writing reftable: %s\n", strerror(-ret));
        goto fail;
    }

    {
        uint8_t hdr[12];
        stbe64(hdr, (uint64_t)reftable_offset);
        stbe32(hdr + 8, (uint32_t)size_to_clusters(s, reftable_size * sizeof(uint64_t)));
        ret = bdrv_pwrite_sync(bs->file, 48, hdr, sizeof(hdr));
        if (ret < 0) {
            fprintf(stderr, "ERROR setting reftable: %s\n", strerror(-ret));
            goto fail;
        }
    }

    for (uint32_t i = 0; i < reftable_size; i++) {
        on_disk_reftable[i] = be64_to_cpu(on_disk_reftable[i]);
    }
    g_free(s->refcount_table);
    s->refcount_table = on_disk_reftable;
    s->refcount_table_offset = (uint64_t)reftable_offset;
    s->refcount_table_size = reftable_size;
    s->max_refcount_table_index = 0;
    for (uint32_t i = 0; i < reftable_size; i++) {
        if (s->refcount_table[i]) {
            s->max_refcount_table_index = i;
        }
    }
    return 0;

fail:
    g_free(on_disk_reftable);
    return ret;
}

static int check_oflag_copied(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix,
                              int64_t nb_clusters)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t *l2_table = (uint64_t *)yvor_blockalign(bs->file->bs, (size_t)s->cluster_size);
    const UsableMetadata usable = usable_metadata(bs, nb_clusters);
    std::set<uint64_t> walked;
    uint64_t refcount;
    int ret;

    for (int i = 0; i < s->l1_size; i++) {
        const uint64_t l1_entry = s->l1_table[i];
        const uint64_t l2_offset = l1_entry & L1E_OFFSET_MASK;
        bool l2_dirty = false;

        if (!l2_offset) {
            continue;
        }
        /* A table the walk found corrupt is not read (a repair cleared it). */
        char clash[64];
        if (l2_table_problem(bs, l2_offset, usable, nb_clusters, clash, sizeof(clash))) {
            continue;
        }
        ret = stored_refcount(bs, (int64_t)(l2_offset >> s->cluster_bits), nb_clusters,
                              &refcount);
        if (ret < 0) {
            continue; /* don't print: checked elsewhere */
        }
        if ((refcount == 1) != ((l1_entry & QCOW2_ENTRY_COPIED) != 0)) {
            fprintf(stderr, "%s OFLAG_COPIED L2 cluster: l1_index=%d l1_entry=%" PRIx64
                            " refcount=%" PRIu64 "\n",
                    (fix & BDRV_FIX_ERRORS) ? "Repairing" : "ERROR", i, l1_entry, refcount);
            if (fix & BDRV_FIX_ERRORS) {
                s->l1_table[i] = refcount == 1 ? l1_entry | QCOW2_ENTRY_COPIED
                                               : l1_entry & ~QCOW2_ENTRY_COPIED;
                ret = write_l1_entry(bs, i);
                if (ret < 0) {
                    res->check_errors++;
                    goto fail;
                }
                res->corruptions_fixed++;
            } else {
                res->corruptions++;
            }
        }

        if (!walked.insert(l2_offset).second) {
            continue; /* a table named again: its entries were seen */
        }
        ret = bdrv_pread(bs->file, (int64_t)l2_offset, l2_table,
                         s->l2_size * (int)sizeof(uint64_t));
        if (ret < 0) {
            fprintf(stderr, "ERROR: Could not read L2 table: %s\n", strerror(-ret));
            res->check_errors++;
            goto fail;
        }
        for (int j = 0; j < s->l2_size; j++) {
            const uint64_t l2_entry = be64_to_cpu(l2_table[j]);
            const uint64_t data_offset = l2_entry & L2E_OFFSET_MASK;
            const QCow2ClusterType cluster_type = qcow2_get_cluster_type(l2_entry);
            if (cluster_type != QCOW2_CLUSTER_NORMAL && cluster_type != QCOW2_CLUSTER_ZERO_ALLOC) {
                continue;
            }
            if (offset_into_cluster(s, data_offset)) {
                continue; /* reported by the walk */
            }
            ret = stored_refcount(bs, (int64_t)(data_offset >> s->cluster_bits), nb_clusters,
                                  &refcount);
            if (ret < 0) {
                continue;
            }
            if ((refcount == 1) != ((l2_entry & QCOW2_ENTRY_COPIED) != 0)) {
                fprintf(stderr, "%s OFLAG_COPIED data cluster: l2_entry=%" PRIx64
                                " refcount=%" PRIu64 "\n",
                        (fix & BDRV_FIX_ERRORS) ? "Repairing" : "ERROR", l2_entry, refcount);
                if (fix & BDRV_FIX_ERRORS) {
                    l2_table[j] = cpu_to_be64(refcount == 1 ? l2_entry | QCOW2_ENTRY_COPIED
                                                            : l2_entry & ~QCOW2_ENTRY_COPIED);
                    l2_dirty = true;
                    res->corruptions_fixed++;
                } else {
                    res->corruptions++;
                }
            }
        }
        if (l2_dirty) {
            ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L2, (int64_t)l2_offset,
                                                s->cluster_size);
            if (ret < 0) {
                fprintf(stderr, "ERROR: Could not write L2 table; metadata overlap check "
                                "failed: %s\n",
                        strerror(-ret));
                res->check_errors++;
                goto fail;
            }
            ret = bdrv_pwrite(bs->file, (int64_t)l2_offset, l2_table, s->cluster_size);
            if (ret < 0) {
                fprintf(stderr, "ERROR: Could not write L2 table: %s\n", strerror(-ret));
                res->check_errors++;
                goto fail;
            }
        }
    }
    ret = 0;
fail:
    yvor_vfree(l2_table);
    return ret;
}

/* ======================================================================
 * Entry point
 * ====================================================================== */

int qcow2_check_refcounts(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    BDRVQcow2State *s = qcow2_state(bs);
    BdrvCheckResult pre_compare_res;
    int64_t size, highest_cluster, nb_clusters;
    void *refcount_table = nullptr;
    bool rebuild = false;
    int ret;

    size = bdrv_getlength(bs->file->bs);
    if (size < 0) {
        res->check_errors++;
        return (int)size;
    }
    nb_clusters = (int64_t)size_to_clusters(s, (uint64_t)size);
    if (nb_clusters > INT_MAX) {
        res->check_errors++;
        return -EFBIG;
    }
    res->bfi.total_clusters = size_to_clusters(s, (uint64_t)bs->total_sectors * 512);

    ret = calculate_refcounts(bs, res, fix, &rebuild, &refcount_table, &nb_clusters);
    if (ret < 0) {
        goto fail;
    }

    /* A first pass without fixing tells whether the structure must be
     * rebuilt; fixing single counts first could make things worse. */
    pre_compare_res = *res;
    compare_refcounts(bs, res, (BdrvCheckMode)0, &rebuild, &highest_cluster, refcount_table,
                      nb_clusters);

    if (rebuild && (fix & BDRV_FIX_ERRORS)) {
        BdrvCheckResult old_res = *res;
        int fresh_leaks = 0;

        fprintf(stderr, "Rebuilding refcount structure\n");
        ret = rebuild_refcount_structure(bs, res, &refcount_table, &nb_clusters);
        if (ret < 0) {
            goto fail;
        }
        res->corruptions = 0;
        res->leaks = 0;

        /* The rebuild allocated clusters: count everything again. */
        rebuild = false;
        memset(refcount_table, 0, (size_t)refcount_array_byte_size(s, (uint64_t)nb_clusters));
        ret = calculate_refcounts(bs, res, (BdrvCheckMode)0, &rebuild, &refcount_table,
                                  &nb_clusters);
        if (ret < 0) {
            goto fail;
        }
        if (fix & BDRV_FIX_LEAKS) {
            /* The old structure's clusters are leaks now: free them. */
            BdrvCheckResult saved_res = *res;
            *res = (BdrvCheckResult){};
            compare_refcounts(bs, res, BDRV_FIX_LEAKS, &rebuild, &highest_cluster,
                              refcount_table, nb_clusters);
            if (rebuild) {
                fprintf(stderr, "ERROR rebuilt refcount structure is still broken\n");
            }
            fresh_leaks = res->leaks;
            *res = saved_res;
        }
        if (res->corruptions < old_res.corruptions) {
            res->corruptions_fixed += old_res.corruptions - res->corruptions;
        }
        if (res->leaks < old_res.leaks) {
            res->leaks_fixed += old_res.leaks - res->leaks;
        }
        res->leaks += fresh_leaks;
    } else if (fix) {
        if (rebuild) {
            fprintf(stderr, "ERROR need to rebuild refcount structures\n");
            res->check_errors++;
            ret = -EIO;
            goto fail;
        }
        if (res->leaks || res->corruptions) {
            *res = pre_compare_res;
            compare_refcounts(bs, res, fix, &rebuild, &highest_cluster, refcount_table,
                              nb_clusters);
        }
    }

    ret = check_oflag_copied(bs, res, fix, nb_clusters);
    if (ret < 0) {
        goto fail;
    }
    res->image_end_offset = (highest_cluster + 1) * s->cluster_size;
    ret = 0;

fail:
    g_free(refcount_table);
    return ret;
}
