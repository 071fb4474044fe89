/*
 * QED request engine: the lookup of guest positions through the L1 and L2
 * tables, the request loop over cluster runs (reads, in-place writes,
 * allocating writes, zero writes), copy-on-write from the backing file and
 * the table updates of new clusters, and block status.
 *
 * Allocation slot: one request at a time (s->allocating_acb) may append
 * clusters and rewrite tables for them. A request takes the slot at its
 * first allocating run and keeps it until it completes; the others wait in
 * s->allocating_write_reqs and look their run up again once they hold the
 * slot, since the tables may have changed meanwhile. While the need-check
 * timer has allocations plugged, nobody takes the slot, and a holder that
 * finds the plug leaves the slot before it waits, so that the unplug's
 * wake-up always finds the slot free.
 *
 * Coroutine: requests run in coroutines of the node's context under
 * table_lock, which every data, table and backing transfer releases.
 */
#include "yvor/osdep.h"

#include "qed.h"

#include "trace/trace-block.h"
#include "yvor/oslib.h"

/* Entries from index on that continue the run of the first: all 0, all 1,
 * or data offsets each one cluster after the previous. */
static unsigned int qed_count_contiguous_clusters(BDRVQEDState *s, const uint64_t *table,
                                                  unsigned int index, unsigned int n,
                                                  uint64_t *offset)
{
    const unsigned int end = MIN(index + n, s->table_nelems);
    const uint64_t last = qed_entry(table, index);
    unsigned int i;

    *offset = last;
    for (i = index + 1; i < end; i++) {
        const uint64_t e = qed_entry(table, i);
        if (qed_offset_is_unalloc_cluster(last)) {
            if (!qed_offset_is_unalloc_cluster(e)) {
                break;
            }
        } else if (qed_offset_is_zero_cluster(last)) {
            if (!qed_offset_is_zero_cluster(e)) {
                break;
            }
        } else if (e != last + (uint64_t)(i - index) * s->header.cluster_size) {
            break;
        }
    }
    return i - index;
}

int coroutine_fn qed_find_cluster(BDRVQEDState *s, QEDRequest *request, uint64_t pos,
                                  size_t *len, uint64_t *img_offset)
{
    uint64_t l2_offset, offset = 0;
    unsigned int index, n;
    int ret;

    /* Stay within one L2 table's span. */
    const uint64_t span_end = ((pos >> s->l1_shift) + 1) << s->l1_shift;
    *len = (size_t)MIN((uint64_t)*len, span_end - pos);

    l2_offset = qed_entry(s->l1_table, qed_l1_index(s, pos));
    if (qed_offset_is_unalloc_cluster(l2_offset)) {
        *img_offset = 0;
        return QED_LOOKUP_UNALLOC_TABLE;
    }
    if (!qed_check_table_offset(s, l2_offset)) {
        *img_offset = *len = 0;
        return -EINVAL;
    }

    ret = qed_read_l2_table(s, request, l2_offset);
    if (ret) {
        return ret;
    }

    index = qed_l2_index(s, pos);
    n = (unsigned)qed_bytes_to_clusters(s, qed_offset_into_cluster(s, pos) + *len);
    n = qed_count_contiguous_clusters(s, request->l2_table->table, index, n, &offset);

    if (qed_offset_is_unalloc_cluster(offset)) {
        ret = QED_LOOKUP_UNALLOC_CLUSTER;
    } else if (qed_offset_is_zero_cluster(offset)) {
        ret = QED_LOOKUP_ZERO;
    } else if (qed_check_cluster_offset(s, offset)) {
        ret = QED_LOOKUP_DATA;
    } else {
        ret = -EINVAL;
    }
    *len = (size_t)MIN((uint64_t)*len,
                       (uint64_t)n * s->header.cluster_size - qed_offset_into_cluster(s, pos));
    *img_offset = offset;
    return ret;
}

/* Reads yiov at guest position pos from the backing file; what lies past
 * the backing file's end reads as zeros. *backing_yiov gets the sub-vector
 * that was read (freed by the caller). Coroutine; without table_lock. */
static int coroutine_fn qed_read_backing_file(BDRVQEDState *s, uint64_t pos, YVORIOVector *yiov,
                                              YVORIOVector **backing_yiov)
{
    BlockDriverState *bs = s->bs;
    uint64_t backing_length = 0;
    size_t size;

    if (bs->backing) {
        const int64_t l = bdrv_getlength(bs->backing->bs);
        if (l < 0) {
            return (int)l;
        }
        backing_length = (uint64_t)l;
    }
    size = yiov->size;
    if (pos >= backing_length || pos + size > backing_length) {
        yvor_iovec_memset(yiov, 0, 0, size);
    }
    if (pos >= backing_length) {
        return 0;
    }
    size = (size_t)MIN(backing_length - pos, (uint64_t)size);

    *backing_yiov = g_new(YVORIOVector, 1);
    yvor_iovec_init(*backing_yiov, yiov->niov);
    yvor_iovec_concat(*backing_yiov, yiov, 0, size);
    bdrv_debug_event(bs->file->bs, BLKDBG_READ_BACKING_AIO);
    const int ret = bdrv_co_preadv(bs->backing, (int64_t)pos, (unsigned)size, *backing_yiov,
                                   (BdrvRequestFlags)0);
    return ret < 0 ? ret : 0;
}

static void qed_free_backing_yiov(YVORIOVector **backing_yiov)
{
    if (*backing_yiov) {
        yvor_iovec_destroy(*backing_yiov);
        g_free(*backing_yiov);
        *backing_yiov = nullptr;
    }
}

/* Copies len bytes of the backing file at pos (zeros where it has none)
 * into the image at offset; with `zeroes` (the guest range is a zero
 * cluster, which hides the backing file) zeros only. Coroutine; without
 * table_lock. */
static int coroutine_fn qed_copy_from_backing_file(BDRVQEDState *s, uint64_t pos, uint64_t len,
                                                   uint64_t offset, bool zeroes)
{
    YVORIOVector yiov, *backing_yiov = nullptr;
    struct iovec iov;
    int ret;

    if (len == 0) {
        return 0;
    }
    iov.iov_base = yvor_blockalign(s->bs, (size_t)len);
    iov.iov_len = (size_t)len;
    yvor_iovec_init_external(&yiov, &iov, 1);

    if (zeroes) {
        memset(iov.iov_base, 0, (size_t)len);
        ret = 0;
    } else {
        ret = qed_read_backing_file(s, pos, &yiov, &backing_yiov);
        qed_free_backing_yiov(&backing_yiov);
    }
    if (ret == 0) {
        bdrv_debug_event(s->bs->file->bs, BLKDBG_COW_WRITE);
        ret = bdrv_co_pwritev(s->bs->file, (int64_t)offset, (unsigned)yiov.size, &yiov,
                              (BdrvRequestFlags)0);
        ret = ret < 0 ? ret : 0;
    }
    yvor_vfree(iov.iov_base);
    return ret;
}

/* Appends n clusters at the end of the file: their first offset. */
static uint64_t qed_alloc_clusters(BDRVQEDState *s, unsigned int n)
{
    const uint64_t offset = s->file_size;
    s->file_size += (uint64_t)n * s->header.cluster_size;
    return offset;
}

static CachedL2Table *qed_new_l2_table(BDRVQEDState *s)
{
    CachedL2Table *l2_table = qed_alloc_l2_cache_entry(&s->l2_cache, s);
    l2_table->offset = qed_alloc_clusters(s, s->header.table_size);
    memset(l2_table->table, 0, (size_t)s->header.cluster_size * s->header.table_size);
    return l2_table;
}

static bool qed_should_set_need_check(BDRVQEDState *s)
{
    /* With a backing file, flushes order the data before the tables. */
    if (s->header.features & QED_FEAT_BACKING_FILE) {
        return false;
    }
    return !(s->header.features & QED_FEAT_NEED_CHECK);
}

/* Sets n entries from index on: offset, growing by a cluster unless it is
 * 0 or 1. */
static void qed_update_l2_table(BDRVQEDState *s, uint64_t *table, unsigned int index,
                                unsigned int n, uint64_t cluster)
{
    for (unsigned int i = index; i < index + n; i++) {
        qed_set_entry(table, i, cluster);
        if (!qed_offset_is_unalloc_cluster(cluster) && !qed_offset_is_zero_cluster(cluster)) {
            cluster += s->header.cluster_size;
        }
    }
}

/* Writes cur_yiov at cur_cluster. Coroutine; without table_lock. */
static int coroutine_fn qed_aio_write_main(QEDAIOCB *acb)
{
    BDRVQEDState *s = (BDRVQEDState *)acb->bs->opaque;
    const uint64_t offset = acb->cur_cluster + qed_offset_into_cluster(s, acb->cur_pos);

    trace_qed_aio_write_main(s, acb, 0, offset, acb->cur_yiov.size);
    bdrv_debug_event(acb->bs->file->bs, BLKDBG_WRITE_AIO);
    const int ret = bdrv_co_pwritev(acb->bs->file, (int64_t)offset, (unsigned)acb->cur_yiov.size,
                                    &acb->cur_yiov, (BdrvRequestFlags)0);
    return ret < 0 ? ret : 0;
}

/* The data of a new run with its copy-on-write fills. Coroutine; releases
 * table_lock. */
static int coroutine_fn qed_aio_write_cow(QEDAIOCB *acb)
{
    BDRVQEDState *s = (BDRVQEDState *)acb->bs->opaque;
    /* A zero cluster reads as zeros: its fills are zeros, not the backing
     * file's bytes. */
    const bool zeroes = acb->find_cluster_ret == QED_LOOKUP_ZERO;
    uint64_t start, len, offset;
    int ret;

    yvor_co_mutex_unlock(&s->table_lock);

    /* From the start of the first cluster up to the data. */
    start = qed_start_of_cluster(s, acb->cur_pos);
    len = qed_offset_into_cluster(s, acb->cur_pos);
    trace_qed_aio_write_prefill(s, acb, start, (size_t)len, acb->cur_cluster);
    ret = qed_copy_from_backing_file(s, start, len, acb->cur_cluster, zeroes);
    if (ret < 0) {
        goto out;
    }

    /* From the end of the data up to the next cluster boundary. */
    start = acb->cur_pos + acb->cur_yiov.size;
    len = qed_start_of_cluster(s, start + s->header.cluster_size - 1) - start;
    offset = acb->cur_cluster + qed_offset_into_cluster(s, acb->cur_pos) + acb->cur_yiov.size;
    trace_qed_aio_write_postfill(s, acb, start, (size_t)len, offset);
    ret = qed_copy_from_backing_file(s, start, len, offset, zeroes);
    if (ret < 0) {
        goto out;
    }

    ret = qed_aio_write_main(acb);
    if (ret < 0) {
        goto out;
    }
    if (acb->bs->backing) {
        /* The data reaches the disk before a table points at it. */
        ret = bdrv_co_flush(acb->bs->file->bs);
    }

out:
    yvor_co_mutex_lock(&s->table_lock);
    return ret < 0 ? ret : 0;
}

/* Points the run's L2 entries at `offset`, in a new table when the range
 * had none. Coroutine; under table_lock. */
static int coroutine_fn qed_aio_write_l2_update(QEDAIOCB *acb, uint64_t offset)
{
    BDRVQEDState *s = (BDRVQEDState *)acb->bs->opaque;
    const bool need_alloc = acb->find_cluster_ret == QED_LOOKUP_UNALLOC_TABLE;
    const unsigned int index = qed_l2_index(s, acb->cur_pos);
    int ret;

    if (need_alloc) {
        qed_unref_l2_cache_entry(acb->request.l2_table);
        acb->request.l2_table = qed_new_l2_table(s);
    }

    uint64_t *table = acb->request.l2_table->table;
    g_autofree uint64_t *old = g_new(uint64_t, acb->cur_nclusters);
    memcpy(old, table + index, sizeof(uint64_t) * acb->cur_nclusters);
    qed_update_l2_table(s, table, index, acb->cur_nclusters, offset);

    if (need_alloc) {
        /* The whole new table, flushed, then the L1 entry. */
        ret = qed_write_l2_table(s, &acb->request, 0, s->table_nelems, true);
        if (ret) {
            return ret;
        }
        const unsigned int l1_index = qed_l1_index(s, acb->cur_pos);
        const uint64_t l2_offset = acb->request.l2_table->offset;
        qed_set_entry(s->l1_table, l1_index, l2_offset);
        ret = qed_write_l1_table(s, l1_index, 1);
        if (ret) {
            /* The entry is not on disk: later writes must not rely on it
             * (they would be lost at the next open); the table leaks. */
            qed_set_entry(s->l1_table, l1_index, 0);
            return ret;
        }
        qed_commit_l2_cache_entry(&s->l2_cache, acb->request.l2_table);
        acb->request.l2_table = qed_find_l2_cache_entry(&s->l2_cache, l2_offset);
        yvor_assert(acb->request.l2_table != nullptr);
        return 0;
    }
    ret = qed_write_l2_table(s, &acb->request, index, acb->cur_nclusters, false);
    if (ret) {
        /* The cached table follows the disk, so that a failed update is not
         * served (and written into) as if it had landed. */
        memcpy(acb->request.l2_table->table + index, old,
               sizeof(uint64_t) * acb->cur_nclusters);
    }
    return ret;
}

/*
 * A run that needs new clusters (or, for zero writes, new zero entries).
 * -EAGAIN (with cur_yiov still empty) when the request has just obtained
 * the allocation slot and must look its run up again. Coroutine; under
 * table_lock.
 */
static int coroutine_fn qed_aio_write_alloc(QEDAIOCB *acb, size_t len)
{
    BDRVQEDState *s = (BDRVQEDState *)acb->bs->opaque;
    int ret;

    if (s->allocating_acb == nullptr) {
        qed_cancel_need_check_timer(s);
    }
    if (s->allocating_acb != acb || s->allocating_write_reqs_plugged) {
        for (;;) {
            if (s->allocating_acb == acb) {
                /* Plugged while holding the slot: leave it for the wait. */
                s->allocating_acb = nullptr;
            }
            if (s->allocating_acb == nullptr && !s->allocating_write_reqs_plugged) {
                break;
            }
            yvor_co_queue_wait(&s->allocating_write_reqs, &s->table_lock);
        }
        s->allocating_acb = acb;
        return -EAGAIN;
    }

    acb->cur_nclusters =
        (unsigned)qed_bytes_to_clusters(s, qed_offset_into_cluster(s, acb->cur_pos) + len);
    yvor_iovec_concat(&acb->cur_yiov, acb->yiov, acb->yiov_offset, len);

    if (acb->flags & QED_REQ_ZERO) {
        /* Zero clusters stay zero clusters. */
        if (acb->find_cluster_ret == QED_LOOKUP_ZERO) {
            return 0;
        }
        acb->cur_cluster = 1;
    } else {
        acb->cur_cluster = qed_alloc_clusters(s, acb->cur_nclusters);
    }

    if (qed_should_set_need_check(s)) {
        s->header.features |= QED_FEAT_NEED_CHECK;
        ret = qed_write_header(s);
        if (ret < 0) {
            return ret;
        }
    }

    if (!(acb->flags & QED_REQ_ZERO)) {
        ret = qed_aio_write_cow(acb);
        if (ret < 0) {
            return ret;
        }
    }
    return qed_aio_write_l2_update(acb, acb->cur_cluster);
}

/* A run over allocated clusters: written in place. Coroutine; releases
 * table_lock. */
static int coroutine_fn qed_aio_write_inplace(QEDAIOCB *acb, uint64_t offset, size_t len)
{
    BDRVQEDState *s = (BDRVQEDState *)acb->bs->opaque;
    int ret;

    yvor_co_mutex_unlock(&s->table_lock);
    /* A zero write over data writes zeros: give the vector a buffer. */
    if (acb->flags & QED_REQ_ZERO) {
        struct iovec *iov = acb->yiov->iov;
        if (!iov->iov_base) {
            iov->iov_base = yvor_try_blockalign(acb->bs, iov->iov_len);
            if (iov->iov_base == nullptr) {
                yvor_co_mutex_lock(&s->table_lock);
                return -ENOMEM;
            }
            memset(iov->iov_base, 0, iov->iov_len);
        }
    }
    acb->cur_cluster = offset;
    yvor_iovec_concat(&acb->cur_yiov, acb->yiov, acb->yiov_offset, len);
    ret = qed_aio_write_main(acb);
    yvor_co_mutex_lock(&s->table_lock);
    return ret;
}

static int coroutine_fn qed_aio_write_data(QEDAIOCB *acb, int ret, uint64_t offset, size_t len)
{
    trace_qed_aio_write_data(acb->bs->opaque, acb, ret, offset, len);
    acb->find_cluster_ret = ret;
    switch (ret) {
    case QED_LOOKUP_DATA:
        return qed_aio_write_inplace(acb, offset, len);
    default:
        return qed_aio_write_alloc(acb, len);
    }
}

static int coroutine_fn qed_aio_read_data(QEDAIOCB *acb, int ret, uint64_t offset, size_t len)
{
    BDRVQEDState *s = (BDRVQEDState *)acb->bs->opaque;
    BlockDriverState *bs = acb->bs;

    yvor_co_mutex_unlock(&s->table_lock);
    offset += qed_offset_into_cluster(s, acb->cur_pos);
    trace_qed_aio_read_data(s, acb, ret, offset, len);
    yvor_iovec_concat(&acb->cur_yiov, acb->yiov, acb->yiov_offset, len);

    if (ret == QED_LOOKUP_ZERO) {
        yvor_iovec_memset(&acb->cur_yiov, 0, 0, acb->cur_yiov.size);
        ret = 0;
    } else if (ret != QED_LOOKUP_DATA) {
        ret = qed_read_backing_file(s, acb->cur_pos, &acb->cur_yiov, &acb->backing_yiov);
    } else {
        bdrv_debug_event(bs->file->bs, BLKDBG_READ_AIO);
        ret = bdrv_co_preadv(bs->file, (int64_t)offset, (unsigned)acb->cur_yiov.size,
                             &acb->cur_yiov, (BdrvRequestFlags)0);
        ret = ret < 0 ? ret : 0;
    }
    yvor_co_mutex_lock(&s->table_lock);
    return ret;
}

static int coroutine_fn qed_co_request(BlockDriverState *bs, int64_t sector_num,
                                       YVORIOVector *yiov, int nb_sectors, int flags)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;
    QEDAIOCB acb = {};
    int ret;

    acb.bs = bs;
    acb.flags = flags;
    acb.yiov = yiov;
    acb.yiov_offset = 0;
    acb.cur_pos = (uint64_t)sector_num * BDRV_SECTOR_SIZE;
    acb.end_pos = acb.cur_pos + (uint64_t)nb_sectors * BDRV_SECTOR_SIZE;
    acb.backing_yiov = nullptr;
    acb.request.l2_table = nullptr;
    yvor_iovec_init(&acb.cur_yiov, yiov->niov);
    trace_qed_aio_setup(s, &acb, sector_num, nb_sectors, nullptr, flags);

    yvor_co_mutex_lock(&s->table_lock);
    for (;;) {
        /* The next run. */
        qed_free_backing_yiov(&acb.backing_yiov);
        acb.yiov_offset += acb.cur_yiov.size;
        acb.cur_pos += acb.cur_yiov.size;
        yvor_iovec_reset(&acb.cur_yiov);
        trace_qed_aio_next_io(s, &acb, 0, acb.cur_pos);
        if (acb.cur_pos >= acb.end_pos) {
            ret = 0;
            break;
        }

        size_t len = (size_t)(acb.end_pos - acb.cur_pos);
        uint64_t offset;
        ret = qed_find_cluster(s, &acb.request, acb.cur_pos, &len, &offset);
        if (ret < 0) {
            break;
        }
        if (acb.flags & QED_REQ_WRITE) {
            ret = qed_aio_write_data(&acb, ret, offset, len);
        } else {
            ret = qed_aio_read_data(&acb, ret, offset, len);
        }
        if (ret < 0 && ret != -EAGAIN) {
            break;
        }
    }

    /* Completion. */
    trace_qed_aio_complete(s, &acb, ret);
    qed_free_backing_yiov(&acb.backing_yiov);
    yvor_iovec_destroy(&acb.cur_yiov);
    qed_unref_l2_cache_entry(acb.request.l2_table);
    if (acb.flags & QED_REQ_ZERO) {
        yvor_vfree(acb.yiov->iov[0].iov_base);
        acb.yiov->iov[0].iov_base = nullptr;
    }
    if (s->allocating_acb == &acb) {
        s->allocating_acb = nullptr;
        if (!yvor_co_queue_empty(&s->allocating_write_reqs)) {
            yvor_co_queue_next(&s->allocating_write_reqs);
        } else if (s->header.features & QED_FEAT_NEED_CHECK) {
            qed_start_need_check_timer(s);
        }
    }
    yvor_co_mutex_unlock(&s->table_lock);
    return ret;
}

int coroutine_fn bdrv_qed_co_readv(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                   YVORIOVector *yiov)
{
    return qed_co_request(bs, sector_num, yiov, nb_sectors, 0);
}

int coroutine_fn bdrv_qed_co_writev(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                    YVORIOVector *yiov)
{
    return qed_co_request(bs, sector_num, yiov, nb_sectors, QED_REQ_WRITE);
}

int coroutine_fn bdrv_qed_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int bytes,
                                           BdrvRequestFlags)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;

    /* The block layer writes zero data itself for unaligned ranges. */
    if (!qed_offset_is_cluster_aligned(s, (uint64_t)offset) ||
        !qed_offset_is_cluster_aligned(s, (uint64_t)bytes)) {
        return -ENOTSUP;
    }
    /* No buffer: one is made (and freed) only when zeros must be written
     * over allocated clusters. */
    struct iovec iov = {nullptr, (size_t)bytes};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);
    return qed_co_request(bs, offset >> BDRV_SECTOR_BITS, &yiov, bytes >> BDRV_SECTOR_BITS,
                          QED_REQ_WRITE | QED_REQ_ZERO);
}

int coroutine_fn bdrv_qed_co_block_status(BlockDriverState *bs, bool, int64_t pos,
                                          int64_t bytes, int64_t *pnum, int64_t *map,
                                          BlockDriverState **file)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;
    size_t len = (size_t)MIN(bytes, (int64_t)UINT32_MAX);
    QEDRequest request = {nullptr};
    uint64_t offset;
    int status;

    yvor_co_mutex_lock(&s->table_lock);
    int ret = qed_find_cluster(s, &request, (uint64_t)pos, &len, &offset);
    *pnum = (int64_t)len;
    switch (ret) {
    case QED_LOOKUP_DATA:
        *map = (int64_t)(offset + qed_offset_into_cluster(s, (uint64_t)pos));
        *file = bs->file->bs;
        status = BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID;
        break;
    case QED_LOOKUP_ZERO:
        status = BDRV_BLOCK_READS_ZERO;
        break;
    case QED_LOOKUP_UNALLOC_CLUSTER:
    case QED_LOOKUP_UNALLOC_TABLE:
        status = 0;
        break;
    default:
        status = ret;
        break;
    }
    qed_unref_l2_cache_entry(request.l2_table);
    yvor_co_mutex_unlock(&s->table_lock);
    return status;
}
