/*
 * qcow2 guest I/O: the request operations of the qcow2 driver (read,
 * write, zero write, discard, block status, write-back of metadata,
 * compressed clusters, VM state).
 *
 * A write goes, in order: take the image lock; find host clusters
 * (qcow2_alloc_cluster_offset, which may allocate and records each
 * allocation as a QCowL2Meta); encrypt when the image is encrypted; check
 * the host range against the metadata (R4); write the data with the lock
 * released, merged into the copy-on-write write of a new cluster when
 * possible; retake the lock; link the new clusters into their L2 table
 * only after the data is written. Reads look the mapping up under the
 * lock and move data with it released.
 *
 * Compressed clusters are raw deflate streams with a 4 KiB window. A
 * compressed write places its bytes, writes them, and links its L2 entry
 * only once they are on the file; until then an in-flight allocation on
 * the guest cluster keeps other writers of that cluster waiting.
 *
 * Coroutine: every qcow2_co_* function runs in a coroutine and may yield.
 */
#include "yvor/osdep.h"

#include <zlib.h>

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "qcow2.h"
#include "crypto/block.h"
#include "trace/trace-block.h"
#include "yvor/oslib.h"

/* Window bits of the raw deflate streams of compressed clusters. */
#define QCOW2_DEFLATE_WINDOW_BITS (-12)

/* Largest number of vector pieces a merged copy-on-write write may take
 * from the guest request: two pieces stay for the copied regions. */
#define QCOW2_MERGE_MAX_IOV (1024 - 2)

static int64_t image_bytes(BlockDriverState *bs)
{
    return bs->total_sectors * BDRV_SECTOR_SIZE;
}

/* Releases one pending allocation: off the in-flight list, waiters woken. */
static void coroutine_fn finish_l2meta(BDRVQcow2State *s, QCowL2Meta *m)
{
    if (m->nb_clusters != 0) {
        s->cluster_allocs.remove(m);
    }
    yvor_co_queue_restart_all(&m->dependent_requests);
    g_free(m);
}

/* Lists the guest range of one pass of a write while its data is on the
 * way (see Qcow2WriteInFlight). */
static void write_in_flight_begin(BDRVQcow2State *s, Qcow2WriteInFlight *w, uint64_t offset,
                                  uint64_t bytes)
{
    w->offset = offset;
    w->bytes = bytes;
    yvor_co_queue_init(&w->waiters);
    s->writes_in_flight.insert_head(w);
}

static void coroutine_fn write_in_flight_end(BDRVQcow2State *s, Qcow2WriteInFlight *w)
{
    if (w->bytes != 0) {
        s->writes_in_flight.remove(w);
        yvor_co_queue_restart_all(&w->waiters);
        w->bytes = 0;
    }
}

/* ======================================================================
 * Read
 * ====================================================================== */

/* The stretch [skip, skip + bytes) of yiov: yiov itself when that is all of
 * it, else *part filled anew (set up at its first use, *used then true), so
 * that a request one cluster run covers needs no vector of its own. */
static YVORIOVector *sub_vector(YVORIOVector *yiov, uint64_t skip, unsigned bytes,
                                YVORIOVector *part, bool *used)
{
    if (skip == 0 && bytes == yiov->size) {
        return yiov;
    }
    if (!*used) {
        yvor_iovec_init(part, yiov->niov);
        *used = true;
    }
    yvor_iovec_reset(part);
    yvor_iovec_concat(part, yiov, skip, bytes);
    return part;
}

/* *part holding just buf (set up at its first use, *used then true). */
static YVORIOVector *buffer_vector(void *buf, unsigned bytes, YVORIOVector *part, bool *used)
{
    if (!*used) {
        yvor_iovec_init(part, 1);
        *used = true;
    }
    yvor_iovec_reset(part);
    yvor_iovec_add(part, buf, bytes);
    return part;
}

int coroutine_fn qcow2_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                 YVORIOVector *yiov, int)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t crypt_max = (uint64_t)QCOW_MAX_CRYPT_CLUSTERS * (uint64_t)s->cluster_size;
    uint64_t bytes_done = 0;
    uint8_t *cluster_data = nullptr;
    YVORIOVector hd_yiov;
    bool hd_used = false;
    int ret = 0;

    yvor_co_mutex_lock(&s->lock);

    while (bytes != 0) {
        unsigned int cur_bytes = (unsigned int)MIN(bytes, (uint64_t)INT_MAX);
        if (s->crypto) {
            cur_bytes = (unsigned int)MIN((uint64_t)cur_bytes, crypt_max);
        }
        uint64_t cluster_offset = 0;
        ret = qcow2_get_cluster_offset(bs, offset, &cur_bytes, &cluster_offset);
        if (ret < 0) {
            goto fail;
        }
        const uint64_t offset_in_cluster = offset_into_cluster(s, offset);

        YVORIOVector *part = sub_vector(yiov, bytes_done, cur_bytes, &hd_yiov, &hd_used);

        switch ((QCow2ClusterType)ret) {
        case QCOW2_CLUSTER_UNALLOCATED:
            if (bs->backing) {
                bdrv_debug_event(bs->file->bs, BLKDBG_READ_BACKING_AIO);
                yvor_co_mutex_unlock(&s->lock);
                ret = bdrv_co_preadv(bs->backing, (int64_t)offset, cur_bytes, part,
                                     (BdrvRequestFlags)0);
                yvor_co_mutex_lock(&s->lock);
                if (ret < 0) {
                    goto fail;
                }
            } else {
                yvor_iovec_memset(part, 0, 0, cur_bytes);
            }
            break;

        case QCOW2_CLUSTER_ZERO_PLAIN:
        case QCOW2_CLUSTER_ZERO_ALLOC:
            yvor_iovec_memset(part, 0, 0, cur_bytes);
            break;

        case QCOW2_CLUSTER_COMPRESSED:
            ret = qcow2_decompress_cluster(bs, cluster_offset);
            if (ret < 0) {
                goto fail;
            }
            yvor_iovec_from_buf(part, 0, s->cluster_cache + offset_in_cluster, cur_bytes);
            break;

        case QCOW2_CLUSTER_NORMAL:
            if ((cluster_offset & 511) != 0) {
                ret = -EIO;
                goto fail;
            }
            {
                /* A linked cluster holds written data, and every write fills
                 * its cluster whole, so the file holds all of it. Bytes past
                 * the end of the file are lost data (a file cut short), not
                 * zeroes: the image is corrupt and the read fails. */
                const uint64_t host = cluster_offset + offset_in_cluster;
                if (qcow2_range_in_file(bs, host, cur_bytes) == 0) {
                    qcow2_signal_corruption(bs, true, (int64_t)MIN(cluster_offset,
                                                                   (uint64_t)INT64_MAX),
                                            -1,
                                            "Data cluster at %#" PRIx64 " reaches past the end "
                                            "of the image file (guest offset: %#" PRIx64 ")",
                                            cluster_offset, offset);
                    ret = -EIO;
                    goto fail;
                }
            }
            if (s->crypto) {
                if (!cluster_data) {
                    cluster_data = (uint8_t *)yvor_try_blockalign(bs->file->bs, crypt_max);
                    if (!cluster_data) {
                        ret = -ENOMEM;
                        goto fail;
                    }
                }
                yvor_assert(cur_bytes <= crypt_max);
                part = buffer_vector(cluster_data, cur_bytes, &hd_yiov, &hd_used);
            }
            bdrv_debug_event(bs->file->bs, BLKDBG_READ_AIO);
            yvor_co_mutex_unlock(&s->lock);
            ret = bdrv_co_preadv(bs->file, (int64_t)(cluster_offset + offset_in_cluster),
                                 cur_bytes, part, (BdrvRequestFlags)0);
            yvor_co_mutex_lock(&s->lock);
            if (ret < 0) {
                goto fail;
            }
            if (s->crypto) {
                yvor_assert((offset & (BDRV_SECTOR_SIZE - 1)) == 0);
                yvor_assert((cur_bytes & (BDRV_SECTOR_SIZE - 1)) == 0);
                const uint64_t pos =
                    s->crypt_physical_offset ? cluster_offset + offset_in_cluster : offset;
                if (ycrypto_block_decrypt(s->crypto, pos, cluster_data, cur_bytes, nullptr) <
                    0) {
                    ret = -EIO;
                    goto fail;
                }
                yvor_iovec_from_buf(yiov, bytes_done, cluster_data, cur_bytes);
            }
            break;

        default:
            yvor_assert(!"unknown cluster kind");
        }

        bytes -= cur_bytes;
        offset += cur_bytes;
        bytes_done += cur_bytes;
    }
    ret = 0;

fail:
    yvor_co_mutex_unlock(&s->lock);
    if (hd_used) {
        yvor_iovec_destroy(&hd_yiov);
    }
    yvor_vfree(cluster_data);
    return ret;
}

/* ======================================================================
 * Write
 * ====================================================================== */

/* Lets an allocation of this pass carry the guest data in its
 * copy-on-write write when the data fills exactly the gap between its two
 * regions. */
static bool merge_cow(uint64_t offset, unsigned bytes, YVORIOVector *hd_yiov,
                      QCowL2Meta *l2meta)
{
    for (QCowL2Meta *m = l2meta; m; m = m->next) {
        if (m->cow_start.nb_bytes == 0 && m->cow_end.nb_bytes == 0) {
            continue;
        }
        if (m->offset + m->cow_start.offset + m->cow_start.nb_bytes != offset) {
            continue;
        }
        if (m->offset + m->cow_end.offset != offset + bytes) {
            continue;
        }
        if (hd_yiov->niov > QCOW2_MERGE_MAX_IOV) {
            continue;
        }
        m->data_yiov = hd_yiov;
        return true;
    }
    return false;
}

int coroutine_fn qcow2_co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                  YVORIOVector *yiov, int)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t crypt_max = (uint64_t)QCOW_MAX_CRYPT_CLUSTERS * (uint64_t)s->cluster_size;
    uint64_t bytes_done = 0;
    uint8_t *cluster_data = nullptr;
    QCowL2Meta *l2meta = nullptr;
    Qcow2WriteInFlight in_flight = {};
    YVORIOVector hd_yiov;
    bool hd_used = false;
    int ret = 0;

    trace_qcow2_writev_start_req(yvor_coroutine_self(), (int64_t)offset, (int)bytes);

    s->cluster_cache_offset = UINT64_MAX;
    yvor_co_mutex_lock(&s->lock);
    /* Forget the decompressed cluster under the lock as well: its host
     * bytes may be freed and reused by this write. */
    s->cluster_cache_offset = UINT64_MAX;

    while (bytes != 0) {
        l2meta = nullptr;
        trace_qcow2_writev_start_part(yvor_coroutine_self());

        const uint64_t offset_in_cluster = offset_into_cluster(s, offset);
        unsigned int cur_bytes = (unsigned int)MIN(bytes, (uint64_t)INT_MAX);
        if (s->crypto) {
            cur_bytes = (unsigned int)MIN((uint64_t)cur_bytes, crypt_max - offset_in_cluster);
        }

        uint64_t cluster_offset = 0;
        ret = qcow2_alloc_cluster_offset(bs, offset, &cur_bytes, &cluster_offset, &l2meta);
        if (ret < 0) {
            goto fail;
        }
        yvor_assert((cluster_offset & 511) == 0);
        const uint64_t host_pos = cluster_offset + offset_in_cluster;
        write_in_flight_begin(s, &in_flight, offset, cur_bytes);

        YVORIOVector *part = sub_vector(yiov, bytes_done, cur_bytes, &hd_yiov, &hd_used);

        if (s->crypto) {
            if (!cluster_data) {
                cluster_data = (uint8_t *)yvor_try_blockalign(bs->file->bs, crypt_max);
                if (!cluster_data) {
                    ret = -ENOMEM;
                    goto fail;
                }
            }
            yvor_assert(part->size <= crypt_max);
            yvor_iovec_to_buf(part, 0, cluster_data, part->size);
            const uint64_t pos = s->crypt_physical_offset ? host_pos : offset;
            if (ycrypto_block_encrypt(s->crypto, pos, cluster_data, cur_bytes, nullptr) < 0) {
                ret = -EIO;
                goto fail;
            }
            part = buffer_vector(cluster_data, cur_bytes, &hd_yiov, &hd_used);
        }

        /* (R4) */
        ret = qcow2_pre_write_overlap_check(bs, 0, (int64_t)host_pos, cur_bytes);
        if (ret < 0) {
            goto fail;
        }

        if (!merge_cow(offset, cur_bytes, part, l2meta)) {
            yvor_co_mutex_unlock(&s->lock);
            trace_qcow2_writev_data(yvor_coroutine_self(), host_pos);
            bdrv_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
            ret = bdrv_co_pwritev(bs->file, (int64_t)host_pos, cur_bytes, part,
                                  (BdrvRequestFlags)0);
            yvor_co_mutex_lock(&s->lock);
            if (ret < 0) {
                goto fail;
            }
        }

        /* The data is written: link the new clusters. */
        while (l2meta) {
            ret = qcow2_alloc_cluster_link_l2(bs, l2meta);
            if (ret < 0) {
                goto fail;
            }
            QCowL2Meta *next = l2meta->next;
            finish_l2meta(s, l2meta);
            l2meta = next;
        }
        write_in_flight_end(s, &in_flight);

        bytes -= cur_bytes;
        offset += cur_bytes;
        bytes_done += cur_bytes;
        trace_qcow2_writev_done_part(yvor_coroutine_self(), (int)cur_bytes);
    }
    ret = 0;

fail:
    /* Allocations that were not linked are withdrawn; their clusters leak. */
    while (l2meta) {
        QCowL2Meta *next = l2meta->next;
        finish_l2meta(s, l2meta);
        l2meta = next;
    }
    write_in_flight_end(s, &in_flight);
    yvor_co_mutex_unlock(&s->lock);
    if (hd_used) {
        yvor_iovec_destroy(&hd_yiov);
    }
    yvor_vfree(cluster_data);
    trace_qcow2_writev_done_req(yvor_coroutine_self(), ret);
    return ret;
}

/* ======================================================================
 * Zero writes, discards, block status, flush
 * ====================================================================== */

/* Waits (s->lock released meanwhile) until no allocation in flight touches
 * the guest range. */
static void coroutine_fn wait_for_allocations(BDRVQcow2State *s, uint64_t start,
                                              uint64_t bytes)
{
again:
    for (QCowL2Meta *m = s->cluster_allocs.first; m; m = s->cluster_allocs.next(m)) {
        const uint64_t m_start = m->offset + m->cow_start.offset;
        const uint64_t m_end = m->offset + m->cow_end.offset + m->cow_end.nb_bytes;
        if (start + bytes > m_start && start < m_end) {
            yvor_co_queue_wait(&m->dependent_requests, &s->lock);
            goto again;
        }
    }
}

/* Waits (s->lock released meanwhile) until no write in flight touches the
 * guest clusters of [start, start + bytes), so that none of their host
 * clusters is freed, and perhaps handed to another guest cluster, while
 * data is still on its way into it or its entry is still to be linked. */
static void coroutine_fn wait_for_writes(BDRVQcow2State *s, uint64_t start, uint64_t bytes)
{
    const uint64_t end = start + bytes;
    start = start_of_cluster(s, start);
    bytes = size_to_clusters(s, end - start) * (uint64_t)s->cluster_size;
again:
    wait_for_allocations(s, start, bytes);
    for (Qcow2WriteInFlight *w = s->writes_in_flight.first; w; w = s->writes_in_flight.next(w)) {
        if (start + bytes > w->offset && start < w->offset + w->bytes) {
            yvor_co_queue_wait(&w->waiters, &s->lock);
            goto again;
        }
    }
}

/* True when [offset, offset + bytes), clamped to the image, reads as zeroes
 * through this node and its backing chain. */
static bool is_zero(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    const int64_t end = image_bytes(bs);
    if (offset + bytes > end) {
        bytes = MAX((int64_t)0, end - offset);
    }
    if (bytes == 0) {
        return true;
    }
    int64_t nr = 0;
    const int res = bdrv_block_status_above(bs, nullptr, offset, bytes, &nr, nullptr, nullptr);
    return res >= 0 && (res & BDRV_BLOCK_READS_ZERO) && nr == bytes;
}

int coroutine_fn qcow2_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int bytes,
                                        BdrvRequestFlags flags)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int head = (int)offset_into_cluster(s, offset);
    int tail = (int)offset_into_cluster(s, offset + bytes);
    int ret;

    trace_qcow2_pwrite_zeroes_start_req(yvor_coroutine_self(), offset, bytes);
    if (offset + bytes == image_bytes(bs)) {
        tail = 0;
    }

    if (head || tail) {
        /* Only a request inside one cluster comes here unaligned. */
        yvor_assert(head + bytes <= s->cluster_size);
        if (!(is_zero(bs, offset - head, head) &&
              is_zero(bs, offset + bytes, tail ? s->cluster_size - tail : 0))) {
            return -ENOTSUP;
        }
        offset -= head;
        bytes = s->cluster_size;
        yvor_co_mutex_lock(&s->lock);
        wait_for_writes(s, (uint64_t)offset, (uint64_t)bytes);
        /* The rest of the cluster reads as zero: zero the whole cluster,
         * unless a write came in meanwhile. */
        unsigned int nr = (unsigned int)s->cluster_size;
        uint64_t off = 0;
        ret = qcow2_get_cluster_offset(bs, (uint64_t)offset, &nr, &off);
        if (ret != QCOW2_CLUSTER_UNALLOCATED && ret != QCOW2_CLUSTER_ZERO_PLAIN &&
            ret != QCOW2_CLUSTER_ZERO_ALLOC) {
            yvor_co_mutex_unlock(&s->lock);
            return ret < 0 ? ret : -ENOTSUP;
        }
    } else {
        yvor_co_mutex_lock(&s->lock);
        wait_for_writes(s, (uint64_t)offset, (uint64_t)bytes);
    }

    trace_qcow2_pwrite_zeroes(yvor_coroutine_self(), offset, bytes);
    ret = qcow2_cluster_zeroize(bs, (uint64_t)offset, (uint64_t)bytes, flags);
    yvor_co_mutex_unlock(&s->lock);
    return ret;
}

int coroutine_fn qcow2_co_pdiscard(BlockDriverState *bs, int64_t offset, int bytes)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (offset_into_cluster(s, offset) || offset_into_cluster(s, bytes)) {
        yvor_assert(bytes < s->cluster_size);
        /* Only the partial last cluster of the image may be discarded so. */
        if (offset_into_cluster(s, offset) || offset + bytes != image_bytes(bs)) {
            return -ENOTSUP;
        }
    }
    yvor_co_mutex_lock(&s->lock);
    wait_for_writes(s, (uint64_t)offset, (uint64_t)bytes);
    const int ret = qcow2_cluster_discard(bs, (uint64_t)offset, (uint64_t)bytes,
                                          QCOW2_DISCARD_REQUEST, false);
    yvor_co_mutex_unlock(&s->lock);
    return ret;
}

int coroutine_fn qcow2_co_block_status(BlockDriverState *bs, bool, int64_t offset,
                                       int64_t count, int64_t *pnum, int64_t *map,
                                       BlockDriverState **file)
{
    BDRVQcow2State *s = qcow2_state(bs);
    unsigned int bytes = (unsigned int)MIN(count, (int64_t)INT_MAX);
    uint64_t cluster_offset = 0;
    int status = 0;

    yvor_co_mutex_lock(&s->lock);
    const int ret = qcow2_get_cluster_offset(bs, (uint64_t)offset, &bytes, &cluster_offset);
    yvor_co_mutex_unlock(&s->lock);
    if (ret < 0) {
        return ret;
    }

    *pnum = bytes;
    if (cluster_offset != 0 && ret != QCOW2_CLUSTER_COMPRESSED && !s->crypto) {
        *map = (int64_t)(cluster_offset | (uint64_t)offset_into_cluster(s, offset));
        *file = bs->file->bs;
        status |= BDRV_BLOCK_OFFSET_VALID;
    }
    if (ret == QCOW2_CLUSTER_ZERO_PLAIN || ret == QCOW2_CLUSTER_ZERO_ALLOC) {
        status |= BDRV_BLOCK_READS_ZERO;
    } else if (ret != QCOW2_CLUSTER_UNALLOCATED) {
        status |= BDRV_BLOCK_HAS_DATA;
    }
    return status;
}

int coroutine_fn qcow2_co_flush_to_os(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);

    yvor_co_mutex_lock(&s->lock);
    const int ret = qcow2_write_caches(bs);
    yvor_co_mutex_unlock(&s->lock);
    return ret;
}

/* ======================================================================
 * Compressed clusters
 * ====================================================================== */

/* Inflates one raw deflate stream into exactly out_size bytes: 0 or -1. */
static int decompress_buffer(uint8_t *out_buf, size_t out_size, const uint8_t *buf,
                             size_t buf_size)
{
    z_stream strm = {};
    strm.next_in = const_cast<Bytef *>(buf);
    strm.avail_in = (uInt)buf_size;
    strm.next_out = out_buf;
    strm.avail_out = (uInt)out_size;

    if (inflateInit2(&strm, QCOW2_DEFLATE_WINDOW_BITS) != Z_OK) {
        return -1;
    }
    const int zret = inflate(&strm, Z_FINISH);
    const size_t out_len = (size_t)(strm.next_out - out_buf);
    inflateEnd(&strm);
    /* Z_BUF_ERROR: the output is full but the stream goes on. */
    if ((zret != Z_STREAM_END && zret != Z_BUF_ERROR) || out_len != out_size) {
        return -1;
    }
    return 0;
}

/* Deflates in_size bytes into out_buf (out_size bytes). The compressed
 * length, or -1 when zlib fails, -2 when the result does not fit. */
static ssize_t compress_buffer(uint8_t *out_buf, size_t out_size, const uint8_t *in_buf,
                               size_t in_size)
{
    z_stream strm = {};
    if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, QCOW2_DEFLATE_WINDOW_BITS, 9,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return -1;
    }
    strm.next_in = const_cast<Bytef *>(in_buf);
    strm.avail_in = (uInt)in_size;
    strm.next_out = out_buf;
    strm.avail_out = (uInt)out_size;
    const int zret = deflate(&strm, Z_FINISH);
    const size_t out_len = (size_t)(strm.next_out - out_buf);
    deflateEnd(&strm);
    if (zret != Z_STREAM_END && zret != Z_OK) {
        return -1;
    }
    if (zret != Z_STREAM_END || out_len >= out_size) {
        return -2;
    }
    return (ssize_t)out_len;
}

int qcow2_decompress_cluster(BlockDriverState *bs, uint64_t cluster_offset)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t coffset = cluster_offset & s->cluster_offset_mask;

    if (s->cluster_cache_offset == coffset) {
        return 0;
    }
    const int nb_csectors = (int)((cluster_offset >> s->csize_shift) & (uint64_t)s->csize_mask) + 1;
    const size_t sector_offset = coffset & QCOW2_CSECTOR_MASK;
    const size_t read_bytes = (size_t)nb_csectors * QCOW2_CSECTOR_SIZE;

    if (!s->cluster_data) {
        s->cluster_data = (uint8_t *)yvor_try_blockalign(
            bs->file->bs,
            (size_t)QCOW_MAX_CRYPT_CLUSTERS * (size_t)s->cluster_size + QCOW2_CSECTOR_SIZE);
        if (!s->cluster_data) {
            return -ENOMEM;
        }
    }
    if (!s->cluster_cache) {
        s->cluster_cache = (uint8_t *)g_try_malloc((size_t)s->cluster_size);
        if (!s->cluster_cache) {
            return -ENOMEM;
        }
    }
    yvor_assert(read_bytes <=
                (size_t)QCOW_MAX_CRYPT_CLUSTERS * (size_t)s->cluster_size + QCOW2_CSECTOR_SIZE);

    struct iovec iov = {s->cluster_data, read_bytes};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);
    bdrv_debug_event(bs->file->bs, BLKDBG_READ_COMPRESSED);
    /* The descriptor names whole sectors; a short file reads as zeroes. */
    const int ret = bdrv_co_preadv(bs->file, (int64_t)(coffset & ~QCOW2_CSECTOR_MASK),
                                   (unsigned)read_bytes, &yiov, (BdrvRequestFlags)0);
    if (ret < 0) {
        return ret;
    }
    if (decompress_buffer(s->cluster_cache, (size_t)s->cluster_size,
                          s->cluster_data + sector_offset, read_bytes - sector_offset) < 0) {
        return -EIO;
    }
    s->cluster_cache_offset = coffset;
    return 0;
}

void qcow2_free_cluster_buffers(BDRVQcow2State *s)
{
    yvor_vfree(s->cluster_data);
    s->cluster_data = nullptr;
    g_free(s->cluster_cache);
    s->cluster_cache = nullptr;
    s->cluster_cache_offset = UINT64_MAX;
}

/* Places compressed_size bytes for the guest cluster at offset, whose entry
 * must have no host offset (unallocated or plain zero). The descriptor
 * (host byte offset | compressed flag | sector count), or 0 on any failure.
 * Deliberately, the L2 entry is not stored here but only after the data is
 * on the file (qcow2_co_pwritev_compressed): linking first would let a
 * crash or a failed write leave the guest reading garbage. */
static uint64_t qcow2_alloc_compressed_cluster_offset(BlockDriverState *bs, uint64_t offset,
                                                      int compressed_size)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t *l2_slice;
    int l2_index;

    if (get_cluster_table(bs, offset, &l2_slice, &l2_index) < 0) {
        return 0;
    }
    const uint64_t entry = be64_to_cpu(l2_slice[l2_index]);
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    /* A cluster is compressed only into an entry without host cluster. */
    if (entry & L2E_OFFSET_MASK) {
        return 0;
    }
    const int64_t cluster_offset = qcow2_alloc_bytes(bs, compressed_size);
    if (cluster_offset < 0) {
        return 0;
    }
    const uint64_t off = (uint64_t)cluster_offset;
    const uint64_t nb_csectors = ((off + (uint64_t)compressed_size - 1) >> 9) - (off >> 9);
    return off | QCOW2_ENTRY_COMPRESSED | (nb_csectors << s->csize_shift);
}

/* Returns the bytes of a compressed cluster that was never linked. The
 * byte allocator must not go on filling a cluster whose count may now be
 * 0 (another allocation could take it), so it starts a fresh one. */
static void give_back_compressed(BlockDriverState *bs, uint64_t descriptor)
{
    BDRVQcow2State *s = qcow2_state(bs);
    qcow2_free_any_clusters(bs, descriptor, 1, QCOW2_DISCARD_NEVER);
    s->free_byte_offset = 0;
}

/* Stores the descriptor of a compressed cluster whose bytes are on the
 * file. 0, or a negative error number (the entry is then unchanged). */
static int link_compressed_cluster(BlockDriverState *bs, uint64_t offset, uint64_t descriptor)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t *l2_slice;
    int l2_index;

    int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    /* Only discards and zeroing may have run meanwhile; they leave the
     * entry without host cluster. Anything else is refused. */
    if (be64_to_cpu(l2_slice[l2_index]) & L2E_OFFSET_MASK) {
        qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
        return -EIO;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_L2_UPDATE_COMPRESSED);
    qcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
    l2_slice[l2_index] = cpu_to_be64(descriptor);
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    return 0;
}

int coroutine_fn qcow2_co_pwritev_compressed(BlockDriverState *bs, uint64_t offset,
                                             uint64_t bytes, YVORIOVector *yiov)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t cluster_size = (uint64_t)s->cluster_size;
    int ret;

    printf("qcow2_co_pwritev_compressed \n");

    /* Deliberately refused: the compressed path has no encryption step, so
     * it would store the guest's data in plain text inside an encrypted
     * image (and the compressed read path does not decrypt). */
    if (s->crypt_method_header != QCOW2_CRYPT_NONE) {
        error_report("qcow2: compressed writes are not supported on encrypted images");
        return -ENOTSUP;
    }

    if (bytes == 0) {
        /* Pad the file to a whole sector: the length the node reports is a
         * whole number of sectors. */
        const int64_t len = bdrv_getlength(bs->file->bs);
        if (len < 0) {
            return (int)len;
        }
        return bdrv_truncate(bs->file, len, PREALLOC_MODE_OFF, nullptr);
    }
    if (offset_into_cluster(s, offset)) {
        return -EINVAL;
    }

    uint8_t *buf = (uint8_t *)yvor_blockalign(bs, cluster_size);
    printf("bytes:%" PRIu64 " ... cluster_size:%d", bytes, s->cluster_size);
    if (bytes != cluster_size) {
        const int64_t end = (int64_t)(offset + bytes);
        printf("bytes:%" PRIu64 " != cluster_size:%d", bytes, s->cluster_size);
        if (bytes > cluster_size) {
            printf("bytes:%" PRIu64 " > cluster_size:%d", bytes, s->cluster_size);
        }
        if (end != image_bytes(bs)) {
            printf("++%" PRId64 " != total_sectors:%" PRId64, end, image_bytes(bs));
        }
        if (bytes > cluster_size || end != image_bytes(bs)) {
            yvor_vfree(buf);
            return -EINVAL;
        }
        /* The short last cluster of the image, filled up with zeroes. */
        memset(buf + bytes, 0, cluster_size - bytes);
    }
    yvor_iovec_to_buf(yiov, 0, buf, bytes);

    uint8_t *out_buf = (uint8_t *)g_malloc(cluster_size);
    const ssize_t out_len = compress_buffer(out_buf, cluster_size, buf, cluster_size);
    yvor_vfree(buf);
    if (out_len == -1) {
        g_free(out_buf);
        return -EINVAL;
    }
    if (out_len == -2) {
        g_free(out_buf);
        printf("could not compress: write normal cluster");
        return qcow2_co_pwritev(bs, offset, bytes, yiov, 0);
    }

    yvor_co_mutex_lock(&s->lock);
    /* Other writers of this guest cluster wait for us, and we for them. */
    wait_for_allocations(s, offset, cluster_size);

    const uint64_t descriptor = qcow2_alloc_compressed_cluster_offset(bs, offset, (int)out_len);
    if (!descriptor) {
        yvor_co_mutex_unlock(&s->lock);
        g_free(out_buf);
        return -EIO;
    }
    const uint64_t host_offset = descriptor & s->cluster_offset_mask;
    /* (R4) */
    ret = qcow2_pre_write_overlap_check(bs, 0, (int64_t)host_offset, out_len);
    if (ret < 0) {
        give_back_compressed(bs, descriptor);
        yvor_co_mutex_unlock(&s->lock);
        g_free(out_buf);
        return ret;
    }

    /* The guest cluster is in flight until its entry is linked. */
    QCowL2Meta *m = g_new0(QCowL2Meta, 1);
    m->offset = offset;
    m->alloc_offset = host_offset;
    m->nb_clusters = 1;
    m->cow_start = {0, 0};
    m->cow_end = {0, (unsigned)cluster_size};
    yvor_co_queue_init(&m->dependent_requests);
    s->cluster_allocs.insert_head(m);
    yvor_co_mutex_unlock(&s->lock);

    struct iovec iov = {out_buf, (size_t)out_len};
    YVORIOVector out_yiov;
    yvor_iovec_init_external(&out_yiov, &iov, 1);
    bdrv_debug_event(bs->file->bs, BLKDBG_WRITE_COMPRESSED);
    ret = bdrv_co_pwritev(bs->file, (int64_t)host_offset, (unsigned)out_len, &out_yiov,
                          (BdrvRequestFlags)0);

    yvor_co_mutex_lock(&s->lock);
    /* Deliberately linked only after the data is on the file (never before
     * it, so no entry points at unwritten bytes); on failure the old entry
     * stays and the bytes are given back. */
    if (ret >= 0) {
        ret = link_compressed_cluster(bs, offset, descriptor);
    }
    if (ret < 0) {
        give_back_compressed(bs, descriptor);
    } else {
        ret = 0;
    }
    s->cluster_cache_offset = UINT64_MAX;
    finish_l2meta(s, m);
    yvor_co_mutex_unlock(&s->lock);
    g_free(out_buf);
    return ret;
}

/* ======================================================================
 * VM state: the guest range past the end of the virtual disk
 * ====================================================================== */

/*
 * Whether [pos, pos + bytes) of the VM state lies in the area the L1 table
 * can ever map: from the VM-state offset to the end of the largest L1 table
 * (an offset there has an L1 index that fits the table's int index). A
 * negative position is -EINVAL, a range beyond the area -EFBIG.
 */
static int vmstate_range(const BDRVQcow2State *s, int64_t pos, uint64_t bytes)
{
    const int64_t area_end = (int64_t)(QCOW_MAX_L1_SIZE / sizeof(uint64_t))
                             << (s->cluster_bits + s->l2_bits);
    const int64_t start = qcow2_vm_state_offset(s);
    if (pos < 0) {
        return -EINVAL;
    }
    if (start > area_end || pos > area_end - start || bytes > (uint64_t)(area_end - start - pos)) {
        return -EFBIG;
    }
    return 0;
}

int coroutine_fn qcow2_save_vmstate(BlockDriverState *bs, YVORIOVector *yiov, int64_t pos)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int ret = vmstate_range(s, pos, yiov->size);
    if (ret < 0) {
        return ret;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_VMSTATE_SAVE);
    return bs->drv->bdrv_co_pwritev(bs, (uint64_t)(qcow2_vm_state_offset(s) + pos), yiov->size,
                                    yiov, 0);
}

int coroutine_fn qcow2_load_vmstate(BlockDriverState *bs, YVORIOVector *yiov, int64_t pos)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int ret = vmstate_range(s, pos, yiov->size);
    if (ret < 0) {
        return ret;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_VMSTATE_LOAD);
    return bs->drv->bdrv_co_preadv(bs, (uint64_t)(qcow2_vm_state_offset(s) + pos), yiov->size,
                                   yiov, 0);
}
