/*
 * QED table I/O: the L1 table and L2 tables read whole, and written by the
 * 512-byte sectors that hold the changed entries. Entries are little-endian
 * on disk and in memory alike.
 *
 * Coroutine: every routine runs under table_lock and releases it while the
 * file is read or written.
 */
#include "yvor/osdep.h"

#include "qed.h"

#include "trace/trace-block.h"
#include "yvor/oslib.h"

// Fills table with cluster_size * table_size bytes from offset, e.g. 4 clusters of 65536 bytes
// give 262144 bytes. The caller holds table_lock on entry and gets it back on return, but it is
// dropped for the read, so cache and state may change meanwhile and must be looked up again.
static int coroutine_fn qed_read_table(BDRVQEDState *s, uint64_t offset, uint64_t *table)
{
    const size_t len = (size_t)s->header.cluster_size * s->header.table_size;
    struct iovec iov = {table, len};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);

    trace_qed_read_table(s, offset, table);
    yvor_co_mutex_unlock(&s->table_lock);
    int ret = bdrv_co_preadv(s->bs->file, (int64_t)offset, (unsigned)len, &yiov,
                             (BdrvRequestFlags)0);
    yvor_co_mutex_lock(&s->table_lock);
    trace_qed_read_table_cb(s, table, ret);
    return ret < 0 ? ret : 0;
}

/* Writes entries index..index+n-1, widened to whole sectors of entries. */
static int coroutine_fn qed_write_table(BDRVQEDState *s, uint64_t offset, uint64_t *table,
                                        unsigned int index, unsigned int n, bool flush)
{
    // Entries of 8 bytes make 64 per 512-byte sector, so the mask is 63. For index 70 and n 3,
    // start is 64 and end is (73 + 63) & ~63 = 128: one sector, written 512 bytes into the table.
    const unsigned int sector_mask = BDRV_SECTOR_SIZE / sizeof(uint64_t) - 1;
    const unsigned int start = index & ~sector_mask;
    const unsigned int end = (index + n + sector_mask) & ~sector_mask;
    const size_t len_bytes = (size_t)(end - start) * sizeof(uint64_t);
    int ret;

    trace_qed_write_table(s, offset, table, index, n);
    // The sectors are copied while table_lock is still held. The write uses the copy, since other
    // requests may change the table once the lock is dropped.
    uint64_t *new_table = (uint64_t *)yvor_blockalign(s->bs, len_bytes);
    memcpy(new_table, table + start, len_bytes);
    struct iovec iov = {new_table, len_bytes};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);

    yvor_co_mutex_unlock(&s->table_lock);
    ret = bdrv_co_pwritev(s->bs->file, (int64_t)(offset + (uint64_t)start * sizeof(uint64_t)),
                          (unsigned)len_bytes, &yiov, (BdrvRequestFlags)0);
    // The flush follows only a successful write, and its error becomes the result of the whole
    // call.
    if (ret >= 0 && flush) {
        ret = bdrv_co_flush(s->bs);
    }
    yvor_co_mutex_lock(&s->table_lock);
    trace_qed_write_table_cb(s, table, flush, ret);
    yvor_vfree(new_table);
    return ret < 0 ? ret : 0;
}

int coroutine_fn qed_read_l1_table_sync(BDRVQEDState *s)
{
    return qed_read_table(s, s->header.l1_table_offset, s->l1_table);
}

int coroutine_fn qed_write_l1_table(BDRVQEDState *s, unsigned int index, unsigned int n)
{
    bdrv_debug_event(s->bs->file->bs, BLKDBG_L1_UPDATE);
    return qed_write_table(s, s->header.l1_table_offset, s->l1_table, index, n, false);
}

int coroutine_fn qed_write_l1_table_sync(BDRVQEDState *s, unsigned int index, unsigned int n)
{
    return qed_write_l1_table(s, index, n);
}

int coroutine_fn qed_read_l2_table(BDRVQEDState *s, QEDRequest *request, uint64_t offset)
{
    int ret;

    // A request holds one table at a time: the old reference goes before the lookup takes a new
    // one. A hit needs no I/O, so table_lock is not released.
    qed_unref_l2_cache_entry(request->l2_table);
    request->l2_table = qed_find_l2_cache_entry(&s->l2_cache, offset);
    if (request->l2_table) {
        return 0;
    }

    // On a miss the new entry stays off the list until its read is complete, so no other request
    // can find a half-filled table while the lock is dropped.
    request->l2_table = qed_alloc_l2_cache_entry(&s->l2_cache, s);
    bdrv_debug_event(s->bs->file->bs, BLKDBG_L2_LOAD);
    ret = qed_read_table(s, offset, request->l2_table->table);
    if (ret) {
        // The entry was not listed and has a single reference, so this frees it. The pointer is
        // cleared so that a later unref of the request does not touch freed memory.
        qed_unref_l2_cache_entry(request->l2_table);
        request->l2_table = nullptr;
        return ret;
    }
    // The offset is the key the commit searches by, so it must be set before the commit.
    request->l2_table->offset = offset;
    qed_commit_l2_cache_entry(&s->l2_cache, request->l2_table);
    /* The commit took the request's reference: look the table up again
     * (another request may have listed the same table meanwhile). */
    request->l2_table = qed_find_l2_cache_entry(&s->l2_cache, offset);
    // This holds because the commit leaves a table with this offset listed in either case, and
    // table_lock is not released between the commit and the lookup.
    yvor_assert(request->l2_table != nullptr);
    return 0;
}

int coroutine_fn qed_read_l2_table_sync(BDRVQEDState *s, QEDRequest *request, uint64_t offset)
{
    return qed_read_l2_table(s, request, offset);
}

int coroutine_fn qed_write_l2_table(BDRVQEDState *s, QEDRequest *request, unsigned int index,
                                    unsigned int n, bool flush)
{
    // The request must hold a table whose offset is already set: that offset decides where in the
    // file the sectors go.
    bdrv_debug_event(s->bs->file->bs, BLKDBG_L2_UPDATE);
    return qed_write_table(s, request->l2_table->offset, request->l2_table->table, index, n,
                           flush);
}

int coroutine_fn qed_write_l2_table_sync(BDRVQEDState *s, QEDRequest *request,
                                         unsigned int index, unsigned int n, bool flush)
{
    return qed_write_l2_table(s, request, index, n, flush);
}
