/*
 * QED consistency check: every table and data cluster that the L1 and L2
 * tables reach is marked in a bitmap of the file's clusters. Entries that
 * point outside the file are corruptions (with repair they become 0 and the
 * table is rewritten); clusters used twice are corruptions that no repair
 * removes; clusters that nothing uses are counted as leaks and never
 * reclaimed. A clean check with repair clears QED_FEAT_NEED_CHECK.
 *
 * Coroutine: under table_lock (released by the table reads and writes).
 */
#include "yvor/osdep.h"

#include "qed.h"

namespace {

struct QEDCheck {
    BDRVQEDState *s;
    BdrvCheckResult *result;
    bool fix;
    uint64_t nclusters;
    uint32_t *used_clusters; /* bit i of word i / 32 for cluster i */
    QEDRequest request;
};

bool qed_test_bit(const uint32_t *bitmap, uint64_t n)
{
    return (bitmap[n / 32] >> (n % 32)) & 1;
}

void qed_set_bit(uint32_t *bitmap, uint64_t n)
{
    bitmap[n / 32] |= 1u << (n % 32);
}

/* Marks n clusters from offset (validated by the caller) as used; false
 * when any was used already (each such cluster is one corruption). */
bool qed_set_used_clusters(QEDCheck *check, uint64_t offset, unsigned int n)
{
    BDRVQEDState *s = check->s;
    uint64_t cluster = qed_bytes_to_clusters(s, offset);
    unsigned int corruptions = 0;

    for (unsigned int i = 0; i < n; i++, cluster++) {
        if (cluster >= check->nclusters) {
            break;
        }
        if (qed_test_bit(check->used_clusters, cluster)) {
            corruptions++;
        }
        qed_set_bit(check->used_clusters, cluster);
    }
    check->result->corruptions += (int)corruptions;
    return corruptions == 0;
}

/* 0 or the error of rewriting a repaired table. */
int coroutine_fn qed_check_l2_table(QEDCheck *check, uint64_t *table)
{
    BDRVQEDState *s = check->s;
    unsigned int num_fixes = 0;
    uint64_t last_offset = 0;
    int ret;

    for (unsigned int i = 0; i < s->table_nelems; i++) {
        const uint64_t offset = qed_entry(table, i);
        if (qed_offset_is_unalloc_cluster(offset) || qed_offset_is_zero_cluster(offset)) {
            continue;
        }
        check->result->bfi.allocated_clusters++;
        if (last_offset && offset != last_offset + s->header.cluster_size) {
            check->result->bfi.fragmented_clusters++;
        }
        last_offset = offset;

        if (!qed_check_cluster_offset(s, offset)) {
            if (check->fix) {
                qed_set_entry(table, i, 0);
                check->result->corruptions_fixed++;
                num_fixes++;
            } else {
                check->result->corruptions++;
            }
            continue;
        }
        qed_set_used_clusters(check, offset, 1);
    }

    if (check->fix && num_fixes) {
        ret = qed_write_l2_table_sync(s, &check->request, 0, s->table_nelems, false);
        if (ret) {
            check->result->check_errors++;
            return ret;
        }
    }
    return 0;
}

int coroutine_fn qed_check_l1_table(QEDCheck *check, uint64_t *table)
{
    BDRVQEDState *s = check->s;
    unsigned int num_fixes = 0;
    int ret, last_error = 0;

    qed_set_used_clusters(check, s->header.l1_table_offset, s->header.table_size);

    for (unsigned int i = 0; i < s->table_nelems; i++) {
        const uint64_t offset = qed_entry(table, i);
        if (qed_offset_is_unalloc_cluster(offset)) {
            continue;
        }
        if (!qed_check_table_offset(s, offset)) {
            if (check->fix) {
                qed_set_entry(table, i, 0);
                check->result->corruptions_fixed++;
                num_fixes++;
            } else {
                check->result->corruptions++;
            }
            continue;
        }
        /* A table that something else uses already is not walked. */
        if (!qed_set_used_clusters(check, offset, s->header.table_size)) {
            continue;
        }
        ret = qed_read_l2_table_sync(s, &check->request, offset);
        if (ret) {
            check->result->check_errors++;
            last_error = ret;
            continue;
        }
        ret = qed_check_l2_table(check, check->request.l2_table->table);
        if (ret) {
            last_error = ret;
        }
    }

    qed_unref_l2_cache_entry(check->request.l2_table);
    check->request.l2_table = nullptr;

    if (check->fix && num_fixes) {
        ret = qed_write_l1_table_sync(s, 0, s->table_nelems);
        if (ret) {
            check->result->check_errors++;
            return ret;
        }
    }
    return last_error;
}

void qed_check_for_leaks(QEDCheck *check)
{
    BDRVQEDState *s = check->s;
    for (uint64_t i = s->header.header_size; i < check->nclusters; i++) {
        if (!qed_test_bit(check->used_clusters, i)) {
            check->result->leaks++;
        }
    }
}

/* A clean image loses its need-check flag. */
void coroutine_fn qed_check_mark_clean(BDRVQEDState *s, BdrvCheckResult *result)
{
    if (result->corruptions > 0 || result->check_errors > 0) {
        return;
    }
    if (!(s->header.features & QED_FEAT_NEED_CHECK)) {
        return;
    }
    /* What the tables point at is on the disk before the flag goes. */
    if (bdrv_co_flush(s->bs->file->bs) < 0) {
        return;
    }
    s->header.features &= ~QED_FEAT_NEED_CHECK;
    (void)qed_write_header_sync(s);
}

} // namespace

int coroutine_fn qed_check(BDRVQEDState *s, BdrvCheckResult *result, bool fix)
{
    QEDCheck check = {};
    int ret;

    check.s = s;
    check.result = result;
    check.fix = fix;
    check.nclusters = qed_bytes_to_clusters(s, s->file_size);
    check.request.l2_table = nullptr;
    check.used_clusters = (uint32_t *)g_try_new0(uint32_t, (check.nclusters + 31) / 32);
    if (check.nclusters && check.used_clusters == nullptr) {
        return -ENOMEM;
    }

    check.result->bfi.total_clusters = qed_bytes_to_clusters(s, s->header.image_size);
    ret = qed_check_l1_table(&check, s->l1_table);
    if (ret == 0) {
        qed_check_for_leaks(&check);
        if (fix) {
            qed_check_mark_clean(s, result);
        }
    }

    g_free(check.used_clusters);
    return ret;
}

int coroutine_fn bdrv_qed_co_check(BlockDriverState *bs, BdrvCheckResult *result,
                                   BdrvCheckMode fix)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;

    yvor_co_mutex_lock(&s->table_lock);
    const int ret = qed_check(s, result, fix != 0);
    yvor_co_mutex_unlock(&s->table_lock);
    return ret;
}
