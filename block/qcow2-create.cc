/*
 * qcow2 image creation: from legacy option text (qcow2_co_create_opts) and
 * from the creation record (qcow2_co_create); the resize that creation
 * uses, the backing-file change and the sizing helpers.
 *
 * A new image starts as cluster 0 (header), cluster 1 (refcount table of
 * one cluster) and cluster 2 (an empty refcount block); opening it as
 * qcow2 then records the references of those three clusters, rewrites the
 * header (adding the feature-name table), and the resize places the L1
 * table.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <climits>

#include "qcow2.h"

#include "block/block-backend.h"
#include "block/yobject-util.h"
#include "crypto/block.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/option.h"
#include "yvor/bitops.h"
#include "yvor/cutils.h"
#include "yvor/oslib.h"
#include "yvor/scope.h"
#include "yapi/util.h"

// qcow2_co_create_opts picks these options out of the legacy text, then renames the keys listed in
// opt_renames. A new key whose spelling differs from the creation record's (backing_file against
// backing-file) needs an entry there too. The empty descriptor at the end closes the array.
YvorOptsList qcow2_create_opts = {
    .name = "qcow2-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
        {.name = "compat", .type = YVOR_OPT_STRING, .help = "Compatibility level (0.10 or 1.1)"},
        {.name = "backing_file", .type = YVOR_OPT_STRING, .help = "File name of a base image"},
        {.name = "backing_fmt", .type = YVOR_OPT_STRING, .help = "Image format of the base image"},
        {.name = "encryption", .type = YVOR_OPT_BOOL,
         .help = "Encrypt the image with format 'aes'. (Deprecated in favor of "
                 "encrypt.format=aes)"},
        {.name = "encrypt.format", .type = YVOR_OPT_STRING,
         .help = "Encrypt the image, format choices: 'aes', 'luks'"},
        {.name = "encrypt.key-secret", .type = YVOR_OPT_STRING,
         .help = "ID of secret providing qcow AES key or LUKS passphrase"},
        {.name = "encrypt.cipher-alg", .type = YVOR_OPT_STRING,
         .help = "Name of encryption cipher algorithm"},
        {.name = "encrypt.cipher-mode", .type = YVOR_OPT_STRING,
         .help = "Name of encryption cipher mode"},
        {.name = "encrypt.ivgen-alg", .type = YVOR_OPT_STRING,
         .help = "Name of IV generator algorithm"},
        {.name = "encrypt.ivgen-hash-alg", .type = YVOR_OPT_STRING,
         .help = "Name of IV generator hash algorithm"},
        {.name = "encrypt.hash-alg", .type = YVOR_OPT_STRING,
         .help = "Name of encryption hash algorithm"},
        {.name = "encrypt.iter-time", .type = YVOR_OPT_NUMBER,
         .help = "Time to spend in PBKDF in milliseconds"},
        {.name = "cluster_size", .type = YVOR_OPT_SIZE, .help = "qcow2 cluster size",
         .def_value_str = "65536"},
        {.name = "preallocation", .type = YVOR_OPT_STRING,
         .help = "Preallocation mode (allowed values: off, metadata, falloc, full)"},
        {.name = "lazy_refcounts", .type = YVOR_OPT_BOOL, .help = "Postpone refcount updates",
         .def_value_str = "off"},
        {.name = "refcount_bits", .type = YVOR_OPT_NUMBER,
         .help = "Width of a reference count entry in bits", .def_value_str = "16"},
        {},
    },
};

/* ======================================================================
 * Sizing
 * ====================================================================== */

bool validate_cluster_size(size_t cluster_size, Error **errp)
{
    // The cast drops the high half of a 64-bit size, so the full value is also compared with the
    // upper limit below.
    const int cluster_bits = ctz32((uint32_t)cluster_size);
    // Shifting 1 back up by the trailing-zero count must give the size again. 65536 has 16
    // trailing zeroes and 1 << 16 matches; 98304 has 15 and 32768 does not match, so it is
    // refused. Zero fails as well, since no shifted 1 equals 0.
    if (cluster_size > (1u << QCOW2_MAX_CLUSTER_BITS) || cluster_bits < MIN_CLUSTER_BITS ||
        cluster_bits > QCOW2_MAX_CLUSTER_BITS || (1ull << cluster_bits) != cluster_size) {
        // The lower bound is printed in bytes and the upper one in KiB, hence the 10 taken off the
        // exponent.
        error_setg(errp, "Cluster size must be a power of two between %d and %dk",
                   1 << MIN_CLUSTER_BITS, 1 << (QCOW2_MAX_CLUSTER_BITS - 10));
        return false;
    }
    return true;
}

// Estimates the file length of a fully allocated image: header, L2 tables, L1 table and refcount
// structures plus the data rounded up to clusters. qcow2_co_create sizes the file with it for
// falloc and full. The caller has to have checked the size against qcow2_max_virtual_size, as the
// sums here have no overflow checks.
int64_t qcow2_calc_prealloc_size(int64_t total_size, size_t cluster_size, int refcount_order)
{
    const int64_t cs = (int64_t)cluster_size;
    const int64_t aligned_total_size = ROUND_UP(total_size, cs);
    int64_t meta_size = cs; /* header */

    // One 8-byte L2 entry per data cluster, rounded up to whole tables. With 64 KiB clusters, 1
    // GiB needs 16384 entries; a table holds 8192, so two full tables take 128 KiB.
    int64_t nl2e = aligned_total_size / cs;
    nl2e = ROUND_UP(nl2e, cs / (int64_t)sizeof(uint64_t));
    meta_size += nl2e * (int64_t)sizeof(uint64_t);

    // One L1 entry per L2 table, rounded up to fill whole clusters. In the 1 GiB case 16384 * 8 /
    // 65536 gives 2 entries, which round up to 8192, so the L1 table counts as one 64 KiB cluster.
    int64_t nl1e = nl2e * (int64_t)sizeof(uint64_t) / cs;
    nl1e = ROUND_UP(nl1e, cs / (int64_t)sizeof(uint64_t));
    meta_size += nl1e * (int64_t)sizeof(uint64_t);

    // The refcounts are sized last because they depend on the clusters counted so far. For 1 GiB
    // that is 256 KiB of header, L2 and L1 plus the data, or 16388 clusters.
    meta_size += qcow2_refcount_metadata_size((meta_size + aligned_total_size) / cs, cluster_size,
                                              refcount_order, false, nullptr);
    return meta_size + aligned_total_size;
}

/* ======================================================================
 * Preallocation
 * ====================================================================== */

typedef struct PreallocCo {
    BlockDriverState *bs;
    uint64_t offset;
    uint64_t new_length;
    // Holds -EINPROGRESS while the coroutine runs; preallocate polls on it, so it doubles as the
    // completion flag.
    int ret;
} PreallocCo;

/* Takes one pending allocation off the in-flight list and frees it. */
static void coroutine_fn prealloc_drop_meta(BDRVQcow2State *s, QCowL2Meta *m)
{
    // An entry without new clusters is not looked for on the in-flight list; it just gets its
    // waiters woken and its memory freed.
    if (m->nb_clusters != 0) {
        s->cluster_allocs.remove(m);
    }
    // The wait queue is a member of m, so waiting requests have to be woken before m is freed.
    yvor_co_queue_restart_all(&m->dependent_requests);
    g_free(m);
}

/* Fills newly allocated clusters of an encrypted image with encrypted
 * zeroes, so that they read back as zeroes and not as the decryption of
 * whatever the file holds there. Guest range [guest_offset, + bytes) lives
 * at host_offset. */
static int prealloc_encrypted_zeroes(BlockDriverState *bs, uint64_t guest_offset,
                                     uint64_t host_offset, uint64_t bytes)
{
    BDRVQcow2State *s = qcow2_state(bs);
    // The bounce buffer is bounded by QCOW_MAX_CRYPT_CLUSTERS clusters, so a large range is
    // encrypted and written piece by piece and needs no buffer of its own length.
    const size_t chunk = (size_t)QCOW_MAX_CRYPT_CLUSTERS * (size_t)s->cluster_size;
    uint8_t *buf = (uint8_t *)yvor_try_blockalign(bs->file->bs, chunk);
    int ret = 0;

    if (!buf) {
        return -ENOMEM;
    }
    while (bytes) {
        const size_t len = (size_t)MIN(bytes, (uint64_t)chunk);
        // Encryption works in place, so the buffer holds ciphertext after a round and has to be
        // cleared again before the next one.
        memset(buf, 0, len);
        // The position fed to the cipher must be the one the read path will use, or the clusters
        // decrypt to garbage. qcow2_set_up_encryption selects host offsets for LUKS and guest
        // offsets for AES.
        const uint64_t pos = s->crypt_physical_offset ? host_offset : guest_offset;
        if (ycrypto_block_encrypt(s->crypto, pos, buf, len, nullptr) < 0) {
            ret = -EIO;
            break;
        }
        // The host range is checked against the image's metadata before the write, so that corrupt
        // refcounts do not lead to tables being overwritten with ciphertext.
        ret = qcow2_pre_write_overlap_check(bs, 0, (int64_t)host_offset, (int64_t)len);
        if (ret < 0) {
            break;
        }
        ret = bdrv_pwrite(bs->file, (int64_t)host_offset, buf, (int)len);
        if (ret < 0) {
            break;
        }
        // A non-negative result of bdrv_pwrite is reduced to 0, which is the success value this
        // function returns.
        ret = 0;
        bytes -= len;
        guest_offset += len;
        host_offset += len;
    }
    // The error paths leave the loop with break and not return, so the buffer is released here in
    // each case. With bytes equal to 0 the loop is skipped and 0 is returned.
    yvor_vfree(buf);
    return ret;
}

/* Allocates (and maps) clusters for guest [offset, new_length); writes no
 * data except one byte at the end, so the file covers the last cluster.
 * Called with s->lock held. */
static int coroutine_fn preallocate_locked(BlockDriverState *bs, uint64_t offset,
                                           uint64_t new_length)
{
    BDRVQcow2State *s = qcow2_state(bs);
    // Stays 0 when the range is empty, and the test after the loop then skips the write of the
    // last byte.
    uint64_t host_offset = 0;
    unsigned int cur_bytes = 0;
    QCowL2Meta *meta = nullptr;
    int ret = 0;

    yvor_assert(offset <= new_length);
    uint64_t bytes = new_length - offset;
    while (bytes) {
        // The length is passed as an unsigned int, so a large range goes through in rounds of at
        // most INT_MAX bytes. cur_bytes goes in as the wanted length and is read back afterwards
        // as the length covered from host_offset; the loop advances by that value.
        cur_bytes = (unsigned int)MIN(bytes, (uint64_t)INT_MAX);
        ret = qcow2_alloc_cluster_offset(bs, offset, &cur_bytes, &host_offset, &meta);
        if (ret < 0) {
            return ret;
        }
        while (meta) {
            // Read before the entry is handled, because prealloc_drop_meta frees it together with
            // its next pointer.
            QCowL2Meta *next = meta->next;
            ret = 0;
            if (s->crypto) {
                // The ciphertext is written before the L2 entry is set. In the other order a
                // failure in between would leave a mapped cluster whose old contents decrypt to
                // noise.
                ret = prealloc_encrypted_zeroes(
                    bs, start_of_cluster(s, meta->offset), meta->alloc_offset,
                    (uint64_t)meta->nb_clusters * (uint64_t)s->cluster_size);
            }
            if (ret >= 0) {
                ret = qcow2_alloc_cluster_link_l2(bs, meta);
            }
            if (ret < 0) {
                qcow2_free_any_clusters(bs, meta->alloc_offset, meta->nb_clusters,
                                        QCOW2_DISCARD_NEVER);
                // The entries after the failed one are dropped as well: left on s->cluster_allocs,
                // they would keep later requests waiting for an allocation that nobody finishes.
                while (meta) {
                    next = meta->next;
                    prealloc_drop_meta(s, meta);
                    meta = next;
                }
                return ret;
            }
            prealloc_drop_meta(s, meta);
            meta = next;
        }
        bytes -= cur_bytes;
        offset += cur_bytes;
    }

    /* The file reaches the end of the last allocated cluster (an encrypted
     * image has its new clusters written already: a plain byte there would
     * spoil the last encrypted sector). */
    if (host_offset != 0 && !s->crypto) {
        uint8_t data = 0;
        // host_offset and cur_bytes still describe the last round, so this is the last byte of the
        // mapped range. With host_offset 0x50000 and cur_bytes 65536 the byte goes to 0x5ffff.
        ret = bdrv_pwrite(bs->file, (int64_t)(host_offset + cur_bytes - 1), &data, 1);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Coroutine entry that takes the lock preallocate_locked expects. The result is stored as the last
// step, after the unlock: params lives on the stack of preallocate, which may return as soon as
// ret changes.
static void coroutine_fn preallocate_co(void *opaque)
{
    PreallocCo *params = (PreallocCo *)opaque;
    BDRVQcow2State *s = qcow2_state(params->bs);

    yvor_co_mutex_lock(&s->lock);
    const int ret = preallocate_locked(params->bs, params->offset, params->new_length);
    yvor_co_mutex_unlock(&s->lock);
    params->ret = ret;
}

// Maps guest [offset, new_length) from coroutine or plain context and returns 0 or a negative
// errno. It takes s->lock itself, so the caller must not hold it. qcow2_truncate uses it for
// metadata mode, and qcow2_co_create for each mode other than off.
int preallocate(BlockDriverState *bs, uint64_t offset, uint64_t new_length)
{
    PreallocCo params = {bs, offset, new_length, -EINPROGRESS};
    if (yvor_in_coroutine()) {
        // Already in a coroutine, so the work can yield in place and ret is final when the call
        // returns; no polling is needed.
        preallocate_co(&params);
    } else {
        Coroutine *co = yvor_coroutine_create(preallocate_co, &params);
        bdrv_coroutine_enter(bs, co);
        // Runs the event loop until the coroutine stores its result. Returning earlier would leave
        // it writing to a dead stack frame.
        BDRV_POLL_WHILE(bs, params.ret == -EINPROGRESS);
    }
    return params.ret;
}

/* Data preallocation of a growing resize: refcount structures, data clusters
 * placed after the current end of the file, the file resized with `prealloc`
 * and the new clusters mapped from guest `guest_start` on. */
static int qcow2_truncate_prealloc_data(BlockDriverState *bs, int64_t guest_start,
                                        int64_t offset, PreallocMode prealloc, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int64_t cs = s->cluster_size;
    Error *local_err = nullptr;
    int ret;

    int64_t old_file_size = bdrv_getlength(bs->file->bs);
    if (old_file_size < 0) {
        error_setg_errno(errp, (int)-old_file_size, "Failed to inquire current file length");
        return (int)old_file_size;
    }
    // Rounding up makes the new structures begin on a cluster boundary behind the existing bytes.
    // A file of 200000 bytes with 64 KiB clusters gives 262144.
    old_file_size = ROUND_UP(old_file_size, cs);
    // The growth can end inside the cluster that held the old end. Going from 100 KiB to 120 KiB
    // with 64 KiB clusters gives guest_start 128 KiB, so there is no new cluster to allocate.
    if (offset <= guest_start) {
        return 0;
    }
    const uint64_t nb_new_data_clusters = (uint64_t)DIV_ROUND_UP(offset - guest_start, cs);
    // The extra table covers a range that starts in the middle of an L2 table. With 64 KiB
    // clusters, 16384 data clusters fill two tables when aligned but touch three otherwise.
    const uint64_t nb_new_l2_tables =
        DIV_ROUND_UP(nb_new_data_clusters, (uint64_t)cs / sizeof(uint64_t)) + 1;

    // Refcounts for the coming data clusters and L2 tables are set up first, starting at the
    // rounded end of the file. The offset returned is where the data area begins; its clusters are
    // claimed by the next call.
    const int64_t allocation_start = qcow2_refcount_area(
        bs, (uint64_t)old_file_size, nb_new_data_clusters + nb_new_l2_tables, true, 0, 0);
    if (allocation_start < 0) {
        error_setg_errno(errp, (int)-allocation_start, "Failed to resize refcount structures");
        return (int)allocation_start;
    }
    // Asks for clusters at exactly this offset. The result is a count that can fall short of the
    // request when a cluster on the way is in use, hence the comparison below.
    const int64_t clusters_allocated =
        qcow2_alloc_clusters_at(bs, (uint64_t)allocation_start, (int64_t)nb_new_data_clusters);
    if (clusters_allocated < 0) {
        error_setg_errno(errp, (int)-clusters_allocated, "Failed to allocate data clusters");
        return (int)clusters_allocated;
    }
    if ((uint64_t)clusters_allocated != nb_new_data_clusters) {
        /* Clusters past the end of the file were counted as in use. */
        qcow2_signal_corruption(bs, true, -1, -1,
                                "Clusters past the end of the image have non-zero refcounts");
        error_setg(errp, "Failed to allocate data clusters: the refcounts are corrupt");
        return -EIO;
    }

    const int64_t data_bytes = (int64_t)nb_new_data_clusters * cs;
    // The file grows to the end of the data area, and the caller's mode decides how that space is
    // backed. This precedes the mapping, so the L2 tables do not point past the end of the file.
    ret = bdrv_truncate(bs->file, allocation_start + data_bytes, prealloc, &local_err);
    if (ret < 0) {
        error_prepend(&local_err, "Failed to resize underlying file: ");
        error_propagate(errp, local_err);
        // The clusters were claimed but nothing maps them yet, so their references are given back,
        // or they would be leaked.
        qcow2_free_clusters(bs, allocation_start, data_bytes, QCOW2_DISCARD_OTHER);
        return ret;
    }

    uint64_t guest_offset = (uint64_t)guest_start;
    uint64_t host_offset = (uint64_t)allocation_start;
    uint64_t left = nb_new_data_clusters;
    while (left) {
        // A batch stops at the end of the current L2 slice, since one link call updates entries of
        // a single slice. With 8192 entries per slice and a start at index 8000, the first batch
        // has 192 clusters and the next one starts at index 0.
        const uint64_t nb_clusters = MIN(
            left, (uint64_t)(s->l2_slice_size - offset_to_l2_slice_index(s, guest_offset)));
        // Built by hand on the stack and not put on s->cluster_allocs, so it needs neither
        // prealloc_drop_meta nor a free. Both copy-on-write regions are empty because whole
        // clusters are mapped.
        QCowL2Meta allocation = {};
        allocation.offset = guest_offset;
        allocation.alloc_offset = host_offset;
        allocation.nb_clusters = (int)nb_clusters;
        allocation.cow_start = {0, 0};
        allocation.cow_end = {0, 0};
        yvor_co_queue_init(&allocation.dependent_requests);
        ret = 0;
        if (s->crypto) {
            // As in preallocate_locked, encrypted zeroes have to be in place before the L2 entries
            // make the clusters visible.
            ret = prealloc_encrypted_zeroes(bs, guest_offset, host_offset,
                                            nb_clusters * (uint64_t)cs);
        }
        if (ret >= 0) {
            ret = qcow2_alloc_cluster_link_l2(bs, &allocation);
        }
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to update L2 tables");
            qcow2_free_clusters(bs, allocation_start, data_bytes, QCOW2_DISCARD_OTHER);
            return ret;
        }
        guest_offset += nb_clusters * (uint64_t)cs;
        host_offset += nb_clusters * (uint64_t)cs;
        left -= nb_clusters;
    }
    return 0;
}

/* ======================================================================
 * Resize (what creation needs: growing), backing file
 * ====================================================================== */

/* Writes zero data over [offset, offset + bytes) through the guest write
 * path (copy-on-write and encryption included). Coroutine; without the
 * image lock. */
static int coroutine_fn write_zero_data(BlockDriverState *bs, uint64_t offset, uint64_t bytes)
{
    // One buffer of at most 1 MiB serves the whole range: 2.5 MiB is written as 1 MiB, 1 MiB and
    // 512 KiB. Both callers pass a range that is not empty.
    const uint64_t chunk = MIN(bytes, (uint64_t)1 << 20);
    void *buf = yvor_try_blockalign(bs, (size_t)chunk);
    if (!buf) {
        return -ENOMEM;
    }
    memset(buf, 0, (size_t)chunk);
    int ret = 0;
    while (bytes && ret >= 0) {
        const uint64_t n = MIN(bytes, chunk);
        // Rebuilt for each write, because the last piece may be shorter than the buffer.
        struct iovec iov = {buf, (size_t)n};
        YVORIOVector yiov;
        yvor_iovec_init_external(&yiov, &iov, 1);
        ret = qcow2_co_pwritev(bs, offset, n, &yiov, 0);
        offset += n;
        bytes -= n;
    }
    yvor_vfree(buf);
    return ret < 0 ? ret : 0;
}

/*
 * Makes the area a growth adds, [old_length, new_length), read as zeroes
 * before the new size is recorded:
 * - the rest of the cluster that holds the old end, when it is allocated
 *   (a shrink into a cluster keeps the cluster's old bytes) or the backing
 *   file has data there;
 * - clusters past the old end that an L2 table still maps are dropped;
 * - clusters that the backing file covers (up to backing_end) become zero
 *   clusters, or zero data on version 2: the backing file's bytes there
 *   were never part of this disk.
 * Coroutine; without the image lock.
 */
static int coroutine_fn zero_grown_area(BlockDriverState *bs, uint64_t old_length,
                                        uint64_t new_length, uint64_t backing_end)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t cs = (uint64_t)s->cluster_size;
    int ret;

    // End of the partly used cluster, or the new end if that comes first. With 64 KiB clusters,
    // growing from 100 KiB to 1 MiB gives 128 KiB; growing to 120 KiB gives 120 KiB. An old end on
    // a cluster boundary leaves this part empty.
    const uint64_t head_end = MIN(ROUND_UP(old_length, cs), new_length);
    if (old_length < head_end) {
        unsigned int nr = (unsigned int)(head_end - old_length);
        uint64_t host = 0;
        // Held for the lookup alone: write_zero_data below goes through the guest write path and
        // has to be called without the lock.
        yvor_co_mutex_lock(&s->lock);
        ret = qcow2_get_cluster_offset(bs, old_length, &nr, &host);
        yvor_co_mutex_unlock(&s->lock);
        if (ret < 0) {
            return ret;
        }
        // Zero clusters, and unallocated ones with no backing data past the old end, already read
        // as zeroes. Skipping them avoids allocating a cluster just to store zeroes.
        const bool stale = ret == QCOW2_CLUSTER_NORMAL || ret == QCOW2_CLUSTER_COMPRESSED ||
                           (ret == QCOW2_CLUSTER_UNALLOCATED && backing_end > old_length);
        if (stale) {
            ret = write_zero_data(bs, old_length, head_end - old_length);
            if (ret < 0) {
                return ret;
            }
        }
    }

    // The part from here on is made of whole clusters. If the growth stays within the old end's
    // cluster, start equals end and both the discard loop and the zeroing below do nothing.
    const uint64_t start = ROUND_UP(old_length, cs);
    const uint64_t end = ROUND_UP(new_length, cs);
    // One L1 entry spans 1 << shift guest bytes. With 64 KiB clusters and 8192 entries per L2
    // table that is 16 + 13 = 29 bits, or 512 MiB.
    const int shift = s->cluster_bits + s->l2_bits;
    ret = 0;
    yvor_co_mutex_lock(&s->lock);
    // Walks the range one L1 entry at a time, so the cost of a large growth depends on the number
    // of L1 entries and not of clusters.
    for (uint64_t pos = start; pos < end && ret >= 0;) {
        const uint64_t l1_index = pos >> shift;
        const uint64_t next = MIN(end, (l1_index + 1) << shift);
        // Without an L2 table nothing in this span is mapped, so there is nothing to drop.
        if (l1_index < (uint64_t)s->l1_size && (s->l1_table[l1_index] & L1E_OFFSET_MASK)) {
            ret = qcow2_cluster_discard(bs, pos, next - pos, QCOW2_DISCARD_OTHER, true);
        }
        pos = next;
    }
    // Past the backing file's end an unallocated cluster reads as zeroes anyway, so the zeroing
    // stops there. A backing end of 300 KiB and a new size of 1 MiB give 320 KiB with 64 KiB
    // clusters; a backing end of 0 leaves the range empty.
    const uint64_t zero_end = MIN(end, ROUND_UP(MIN(backing_end, new_length), cs));
    const bool zero_clusters = s->qcow_version >= 3;
    if (ret >= 0 && start < zero_end && zero_clusters) {
        // Has to follow the discard loop: dropping a mapping lets the backing file show through,
        // and the zero clusters set here then cover it.
        ret = qcow2_cluster_zeroize(bs, start, zero_end - start, 0);
    }
    yvor_co_mutex_unlock(&s->lock);
    if (ret >= 0 && start < zero_end && !zero_clusters) {
        // Version 2 has no zero clusters, so real zeroes are written. This waits until the lock is
        // released because the guest write path must not be entered with it held.
        ret = write_zero_data(bs, start, zero_end - start);
    }
    return ret < 0 ? ret : 0;
}

// Arguments and result of zero_grown_area for the coroutine entry. ret starts as -EINPROGRESS and
// ends the polling in zero_grown_area_sync when it changes.
struct ZeroGrownCo {
    BlockDriverState *bs;
    uint64_t old_length, new_length, backing_end;
    int ret;
};

// The assignment to ret is the last access to z, which lies on the stack of zero_grown_area_sync.
static void coroutine_fn zero_grown_area_entry(void *opaque)
{
    ZeroGrownCo *z = (ZeroGrownCo *)opaque;
    z->ret = zero_grown_area(z->bs, z->old_length, z->new_length, z->backing_end);
}

/* zero_grown_area from any context; the backing file's reach is taken
 * from its node, or is the whole new area when the image names a backing
 * file that is not open (it may show through at the next open). */
static int zero_grown_area_sync(BlockDriverState *bs, int64_t old_length, int64_t new_length)
{
    BDRVQcow2State *s = qcow2_state(bs);
    // Stays 0 for an image without a backing file, and zero_grown_area then has no clusters to
    // cover with zeroes.
    int64_t backing_end = 0;
    if (bs->backing) {
        backing_end = bdrv_getlength(bs->backing->bs);
        if (backing_end < 0) {
            return (int)backing_end;
        }
    } else if (s->image_backing_file) {
        backing_end = new_length;
    }
    ZeroGrownCo z = {bs, (uint64_t)old_length, (uint64_t)new_length, (uint64_t)backing_end,
                     -EINPROGRESS};
    // Same two ways as in preallocate: a direct call inside a coroutine, otherwise a new coroutine
    // and a poll loop that keeps z alive until the result is stored.
    if (yvor_in_coroutine()) {
        zero_grown_area_entry(&z);
    } else {
        Coroutine *co = yvor_coroutine_create(zero_grown_area_entry, &z);
        bdrv_coroutine_enter(bs, co);
        BDRV_POLL_WHILE(bs, z.ret == -EINPROGRESS);
    }
    return z.ret;
}

// Changes the virtual size to offset bytes. The checks come first, then the shrink or the L1
// growth and zeroing, then preallocation and a flush; the size field in the header is written
// last. A growth that fails midway therefore leaves the old size on disk. bs->total_sectors is not
// updated here.
int qcow2_truncate(BlockDriverState *bs, int64_t offset, PreallocMode prealloc, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int ret;

    // Refusing other modes before anything changes is also what makes the default branch of the
    // switch below unreachable.
    if (prealloc != PREALLOC_MODE_OFF && prealloc != PREALLOC_MODE_METADATA &&
        prealloc != PREALLOC_MODE_FALLOC && prealloc != PREALLOC_MODE_FULL) {
        error_setg(errp, "Unsupported preallocation mode '%s'",
                   yapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }
    if (offset & 511) {
        error_setg(errp, "The new size must be a multiple of 512");
        return -EINVAL;
    }
    if (s->nb_snapshots) {
        error_setg(errp, "Can't resize an image which has snapshots");
        return -ENOTSUP;
    }
    if (s->nb_bitmaps) {
        error_setg(errp, "Can't resize an image which has bitmaps");
        return -ENOTSUP;
    }

    const int64_t old_length = bs->total_sectors * 512;
    // Number of L1 entries the new size needs. With 64 KiB clusters an entry covers 512 MiB, so 1
    // GiB needs 2.
    const int64_t new_l1_size = size_to_l1(s, offset);
    if (offset < old_length) {
        ret = qcow2_truncate_shrink(bs, offset, old_length, prealloc, errp);
        if (ret < 0) {
            return ret;
        }
        // A shrink adds no area to allocate. The shrink has been given the caller's mode; from
        // here on off skips both the switch and the extra flush.
        prealloc = PREALLOC_MODE_OFF;
    } else {
        // The value is stored as an int in s->l1_vm_state_index at the end, so a larger one could
        // not be represented.
        if (new_l1_size > INT_MAX) {
            error_setg(errp, "Image is too big");
            return -EFBIG;
        }
        // The L1 table grows before the zeroing and the preallocation, since both may have to set
        // L2 entries beyond the reach of the old table.
        ret = qcow2_grow_l1_table(bs, (uint64_t)new_l1_size, true);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to grow the L1 table");
            return ret;
        }
        /* Deliberately more than the size field: the added area reads as
         * zeroes, whatever the old end's cluster or a backing file holds. */
        if (offset > old_length) {
            ret = zero_grown_area_sync(bs, old_length, offset);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Failed to zero the added area");
                return ret;
            }
        }
    }
    switch (prealloc) {
    case PREALLOC_MODE_OFF:
        break;
    case PREALLOC_MODE_METADATA:
        // Starts at the exact old end, not at the next cluster: a cluster there that is already
        // allocated keeps its place, and a missing one gets allocated.
        ret = preallocate(bs, (uint64_t)old_length, (uint64_t)offset);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Preallocation failed");
            return ret;
        }
        break;
    case PREALLOC_MODE_FALLOC:
    case PREALLOC_MODE_FULL:
        /* Mapping starts at the first cluster past the old end: the cluster
         * holding the old end may already carry data. */
        ret = qcow2_truncate_prealloc_data(bs, ROUND_UP(old_length, (int64_t)s->cluster_size),
                                           offset, prealloc, errp);
        if (ret < 0) {
            return ret;
        }
        break;
    default:
        g_assert_not_reached();
    }
    if (prealloc != PREALLOC_MODE_OFF) {
        // The new mappings and data must reach the disk before the header announces the larger
        // size; otherwise a crash could leave a size that covers unwritten tables.
        ret = bdrv_flush(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to flush the preallocated area to disk");
            return ret;
        }
    }

    // Just the 8-byte big-endian size field is replaced, and the rest of the header stays as it
    // is. The synchronous write has the size on disk before the in-memory state follows.
    uint8_t be_size[8];
    stbe64(be_size, (uint64_t)offset);
    ret = bdrv_pwrite_sync(bs->file, offsetof(QCowHeader, size), be_size, sizeof(be_size));
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to update the image size");
        return ret;
    }
    // The VM state is addressed behind the guest disk, so its first L1 index moves with the size.
    // It is set once the header write has succeeded, which keeps memory and disk in step.
    s->l1_vm_state_index = (int)new_l1_size;
    return 0;
}

// Records a new backing file name and format in the header and in the node's fields; a null name
// removes the backing file. It does not open the new file or compare contents. On failure the
// previous strings are back in place and a negative errno is returned.
int qcow2_change_backing_file(BlockDriverState *bs, const char *backing_file,
                              const char *backing_fmt)
{
    BDRVQcow2State *s = qcow2_state(bs);

    /* Refused before anything changes: an open reads no longer name. */
    if (backing_file && strlen(backing_file) > QCOW2_MAX_BACKING_FILE_NAME) {
        return -ENAMETOOLONG;
    }
    /* backing_file may be s->image_backing_file itself (amend): the old
     * strings are freed only once the header holds the new ones, and come
     * back when it could not be written (a name that does not fit in the
     * header cluster, a failed write). */
    char *old_file = s->image_backing_file;
    char *old_fmt = s->image_backing_format;
    s->image_backing_file = backing_file ? g_strdup(backing_file) : nullptr;
    s->image_backing_format = backing_fmt ? g_strdup(backing_fmt) : nullptr;
    // The header is built from the strings in s, which is why they are replaced before this call
    // and not after it.
    const int ret = qcow2_update_header(bs);
    if (ret < 0) {
        g_free(s->image_backing_file);
        g_free(s->image_backing_format);
        s->image_backing_file = old_file;
        s->image_backing_format = old_fmt;
        return ret;
    }
    /* From the new copies: backing_file may be one of the old strings. */
    pstrcpy(bs->backing_file, (int)sizeof(bs->backing_file),
            s->image_backing_file ? s->image_backing_file : "");
    pstrcpy(bs->backing_format, (int)sizeof(bs->backing_format),
            s->image_backing_format ? s->image_backing_format : "");
    g_free(old_file);
    g_free(old_fmt);
    return 0;
}

// Builds the format-specific part of the image information. The caller owns the result with its
// nested objects. Both structs start zeroed, so a has_ flag that is not set below reads as false
// and marks its field as absent.
ImageInfoSpecific *qcow2_get_specific_info(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    ImageInfoSpecific *spec_info = g_new0(ImageInfoSpecific, 1);
    ImageInfoSpecificQCow2 *q = g_new0(ImageInfoSpecificQCow2, 1);

    spec_info->type = IMAGE_INFO_SPECIFIC_KIND_QCOW2;
    spec_info->u.qcow2.data = q;
    // Version 2 has no feature bits in its header, so lazy_refcounts and corrupt are reported for
    // version 3 alone.
    if (s->qcow_version == 2) {
        q->compat = g_strdup("0.10");
        q->refcount_bits = s->refcount_bits;
    } else if (s->qcow_version == 3) {
        q->compat = g_strdup("1.1");
        q->has_lazy_refcounts = true;
        q->lazy_refcounts = (s->compatible_features & QCOW2_COMPAT_LAZY_REFCOUNTS) != 0;
        q->has_corrupt = true;
        q->corrupt = (s->incompatible_features & QCOW2_INCOMPAT_CORRUPT) != 0;
        q->refcount_bits = s->refcount_bits;
    } else {
        yvor_assert(false);
    }
    if (s->crypto) {
        // No error object is passed: if the query fails, the encryption part is left out and the
        // remaining information is still returned.
        YCryptoBlockInfo *encrypt_info = ycrypto_block_get_info(s->crypto, nullptr);
        if (encrypt_info) {
            ImageInfoSpecificQCow2Encryption *qencrypt =
                g_new0(ImageInfoSpecificQCow2Encryption, 1);
            switch (encrypt_info->format) {
            case Y_CRYPTO_BLOCK_FORMAT_QCOW:
                qencrypt->format = BLOCKDEV_QCOW2_ENCRYPTION_FORMAT_AES;
                // A plain struct copy, so pointers inside now exist in both objects. The memset
                // after the switch clears the source's side, without which the free below would
                // release memory that qencrypt still uses.
                qencrypt->u.aes = encrypt_info->u.qcow;
                break;
            case Y_CRYPTO_BLOCK_FORMAT_LUKS:
                qencrypt->format = BLOCKDEV_QCOW2_ENCRYPTION_FORMAT_LUKS;
                qencrypt->u.luks = encrypt_info->u.luks;
                break;
            default:
                yvor_assert(false);
            }
            /* The members now belong to qencrypt. */
            memset(&encrypt_info->u, 0, sizeof(encrypt_info->u));
            yapi_free_YCryptoBlockInfo(encrypt_info);
            q->has_encrypt = true;
            q->encrypt = qencrypt;
        }
    }
    return spec_info;
}

/* ======================================================================
 * Creation from the record
 * ====================================================================== */

static int qcow2_set_up_encryption(BlockDriverState *bs, YCryptoBlockCreateOptions *cryptoopts,
                                   Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int fmt;

    switch (cryptoopts->format) {
    case Y_CRYPTO_BLOCK_FORMAT_QCOW:
        fmt = QCOW2_CRYPT_AES;
        break;
    case Y_CRYPTO_BLOCK_FORMAT_LUKS:
        fmt = QCOW2_CRYPT_LUKS;
        break;
    default:
        error_setg(errp, "Crypto format not supported in qcow2");
        return -EINVAL;
    }
    // Set before the header update below, so that the method and the encryption area are recorded
    // together.
    s->crypt_method_header = (uint32_t)fmt;

    /* The LUKS header callbacks allocate clusters. */
    yvor_co_mutex_lock(&s->lock);
    // bs is handed to both callbacks as their context, which is how they reach the image whose
    // clusters they allocate and write.
    YCryptoBlock *crypto =
        ycrypto_block_create(cryptoopts, "encrypt.", qcow2_crypto_hdr_init_func,
                             qcow2_crypto_hdr_write_func, bs, errp);
    /* (R1, R3) the area's counts and its contents are on disk before the
     * header points to it. */
    int ret = crypto ? qcow2_cache_flush(bs, s->refcount_block_cache) : 0;
    yvor_co_mutex_unlock(&s->lock);
    if (!crypto) {
        return -EINVAL;
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not write encryption header");
        // s->crypto has not taken over the new context at this point, so the error paths have to
        // free it themselves.
        ycrypto_block_free(crypto);
        return ret;
    }
    ret = qcow2_update_header(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not write encryption header");
        ycrypto_block_free(crypto);
        return ret;
    }
    /* The context stays with the node until it closes: preallocation
     * fills the clusters it maps with encrypted zeroes. */
    ycrypto_block_free(s->crypto);
    s->crypto = crypto;
    // Must agree with how data is read back later: LUKS derives its position from the host offset
    // and AES from the guest offset. prealloc_encrypted_zeroes depends on this flag.
    s->crypt_physical_offset = fmt != QCOW2_CRYPT_AES;
    bs->encrypted = true;
    return 0;
}

// Creates an image in the node named by create_options->file. It first writes a minimal image as
// raw bytes, then opens that as qcow2 and lets the normal driver code allocate, resize and map.
// Absent options are filled in within the record itself, so the caller's create_options is
// modified. Returns 0 or a negative errno with errp set.
int coroutine_fn qcow2_co_create(BlockdevCreateOptions *create_options, Error **errp)
{
    BlockdevCreateOptionsQcow2 *qcow2_opts;
    YDict *options;
    BlockBackend *blk = nullptr;
    BlockDriverState *bs = nullptr;
    size_t cluster_size;
    int version, refcount_order;
    uint64_t refcount_bits;
    int ret;
    uint8_t *buf;

    yvor_assert(create_options->driver == BLOCKDEV_DRIVER_QCOW2);
    qcow2_opts = &create_options->u.qcow2;

    bs = bdrv_open_blockdev_ref(qcow2_opts->file, errp);
    if (bs == nullptr) {
        return -EIO;
    }
    // The variables are captured by reference, so each return releases the backend that blk names
    // at that moment. This is why blk is reset to null after the explicit unrefs below.
    auto cleanup = yvor_scope_exit([&] {
        blk_unref(blk);
        bdrv_unref(bs);
    });

    // This and the following option checks come before the file is truncated, so a combination
    // refused here leaves the old contents alone.
    if (qcow2_opts->size & 511) {
        error_setg(errp, "Image size must be a multiple of 512 bytes");
        return -EINVAL;
    }
    version = 3;
    if (qcow2_opts->has_version) {
        version = qcow2_opts->version == BLOCKDEV_QCOW2_VERSION_V2 ? 2 : 3;
    }
    cluster_size = qcow2_opts->has_cluster_size ? qcow2_opts->cluster_size
                                                : DEFAULT_CLUSTER_SIZE;
    if (!validate_cluster_size(cluster_size, errp)) {
        return -EINVAL;
    }
    /* Checked before any sizing arithmetic, which must not overflow. */
    if (qcow2_opts->size > qcow2_max_virtual_size(ctz32((uint32_t)cluster_size))) {
        error_setg(errp, "The image size is too large (try using a larger cluster size)");
        return -EINVAL;
    }
    if (!qcow2_opts->has_preallocation) {
        qcow2_opts->preallocation = PREALLOC_MODE_OFF;
    }
    // Preallocation maps the guest clusters to the new image, and a mapped cluster hides what the
    // backing file holds there.
    if (qcow2_opts->has_backing_file && qcow2_opts->preallocation != PREALLOC_MODE_OFF) {
        error_setg(errp, "Backing file and preallocation cannot be used at the same time");
        return -EINVAL;
    }
    if (qcow2_opts->has_backing_fmt && !qcow2_opts->has_backing_file) {
        error_setg(errp, "Backing format cannot be used without backing file");
        return -EINVAL;
    }
    if (!qcow2_opts->has_lazy_refcounts) {
        qcow2_opts->lazy_refcounts = false;
    }
    // The lazy refcount setting is a feature bit, and the version 2 header has no feature fields.
    if (version < 3 && qcow2_opts->lazy_refcounts) {
        error_setg(errp, "Lazy refcounts only supported with compatibility level 1.1 and above "
                         "(use version=v3 or greater)");
        return -EINVAL;
    }
    if (!qcow2_opts->has_refcount_bits) {
        qcow2_opts->refcount_bits = 16;
    }
    refcount_bits = (uint64_t)qcow2_opts->refcount_bits;
    // A power of two shares no bit with its predecessor: 16 & 15 is 0, while 24 & 23 is 16 and is
    // refused. Zero would pass that test, so it is caught by the comparison before it.
    if (qcow2_opts->refcount_bits <= 0 || refcount_bits > 64 ||
        (refcount_bits & (refcount_bits - 1)) != 0) {
        error_setg(errp, "Refcount width must be a power of two and may not exceed 64 bits");
        return -EINVAL;
    }
    // A version 2 header cannot record a refcount width; 16 bits is fixed there.
    if (version < 3 && refcount_bits != 16) {
        error_setg(errp, "Different refcount widths than 16 bits require compatibility level "
                         "1.1 or above (use version=v3 or greater)");
        return -EINVAL;
    }
    // The header stores the base-2 logarithm of the width: 1 bit gives 0, 16 bits give 4 and 64
    // bits give 6.
    refcount_order = ctz32((uint32_t)refcount_bits);

    blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    ret = blk_insert_bs(blk, bs, errp);
    if (ret < 0) {
        return ret;
    }
    // The file is cut to length 0 next, so the header and refcount writes that follow land past
    // its end.
    blk_set_allow_write_beyond_eof(blk, true);
    // Drops earlier contents, so that no old metadata or data remains in the area the new image
    // will use.
    ret = blk_truncate(blk, 0, PREALLOC_MODE_OFF, errp);
    if (ret < 0) {
        return ret;
    }
    // For falloc and full the space for the complete image is reserved here, in one step. The
    // later resize therefore runs with preallocation off, and preallocate then maps the guest
    // clusters.
    if (qcow2_opts->preallocation == PREALLOC_MODE_FULL ||
        qcow2_opts->preallocation == PREALLOC_MODE_FALLOC) {
        const int64_t prealloc_size =
            qcow2_calc_prealloc_size((int64_t)qcow2_opts->size, cluster_size, refcount_order);
        ret = blk_truncate(blk, prealloc_size, qcow2_opts->preallocation, errp);
        if (ret < 0) {
            return ret;
        }
    }

    /* Cluster 0: the header; then the refcount table and an empty block. */
    buf = (uint8_t *)g_malloc0(2 * cluster_size);
    {
        // Size and L1 fields remain zero, so this is a valid image of length 0 that the resize
        // below can grow.
        QCowHeader h = {};
        h.magic = QCOW2_MAGIC;
        h.version = (uint32_t)version;
        h.cluster_bits = (uint32_t)ctz32((uint32_t)cluster_size);
        h.refcount_table_offset = cluster_size;
        h.refcount_table_clusters = 1;
        h.crypt_method = QCOW2_CRYPT_NONE;
        h.refcount_order = (uint32_t)refcount_order;
        h.header_length = QCOW2_V3_HEADER_LENGTH;
        if (qcow2_opts->lazy_refcounts) {
            h.compatible_features = QCOW2_COMPAT_LAZY_REFCOUNTS;
        }
        qcow2_header_encode(buf, &h);
    }
    ret = blk_pwrite(blk, 0, buf, (int)cluster_size, (BdrvRequestFlags)0);
    if (ret < 0) {
        g_free(buf);
        error_setg_errno(errp, -ret, "Could not write qcow2 header");
        return ret;
    }
    memset(buf, 0, 2 * cluster_size);
    // The first refcount table entry points to the block in cluster 2, at offset 131072 for 64 KiB
    // clusters. The block is all zeroes, so even the three clusters in use count as free until
    // they are allocated below.
    stbe64(buf, 2 * cluster_size);
    ret = blk_pwrite(blk, (int64_t)cluster_size, buf, (int)(2 * cluster_size),
                     (BdrvRequestFlags)0);
    g_free(buf);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not write refcount table");
        return ret;
    }
    // The raw writer gives up its write and resize permissions before the qcow2 driver opens the
    // same node.
    blk_unref(blk);
    blk = nullptr;

    /* Open as qcow2 to complete the metadata. */
    options = ydict_new();
    ydict_put_str(options, "driver", "qcow2");
    // Naming the node makes the driver work on the file already opened as bs, without opening it a
    // second time by path.
    ydict_put_str(options, "file", bdrv_get_node_name(bs));
    {
        // Flushes are turned off for this phase, since a half-made image is of no use after a
        // crash. The reopen at the end of the function makes up for it.
        BlockDriverState *qbs = bdrv_open(nullptr, nullptr, options,
                                          BDRV_O_READ_WRITE | BDRV_O_PERM_RESIZE |
                                              BDRV_O_CACHE_NO_FLUSH,
                                          errp);
        if (!qbs) {
            return -EIO;
        }
        blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
        ret = blk_insert_bs(blk, qbs, errp);
        // blk holds its own reference after a successful insert, so the one from bdrv_open is
        // dropped here, which also covers a failed insert.
        bdrv_unref(qbs);
        if (ret < 0) {
            return ret;
        }
    }
    {
        BlockDriverState *qbs = blk_bs(blk);
        BDRVQcow2State *s = qcow2_state(qbs);
        int64_t offset;

        yvor_co_mutex_lock(&s->lock);
        // Claims the header, refcount table and refcount block, 196608 bytes with 64 KiB clusters.
        // All counts are zero, so the search must return offset 0. Another result means that later
        // allocations could hand out the header's own clusters, hence the abort.
        offset = qcow2_alloc_clusters(qbs, 3 * cluster_size);
        yvor_co_mutex_unlock(&s->lock);
        if (offset < 0) {
            error_setg_errno(errp, -(int)offset, "Could not allocate clusters for qcow2 header "
                                                 "and refcount table");
            return (int)offset;
        } else if (offset != 0) {
            error_report("Huh, first cluster in empty image is already in use?");
            abort();
        }

        ret = qcow2_update_header(qbs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not update qcow2 header");
            return ret;
        }

        // Grows the image from 0 to its size and must come before the backing file is named.
        // zero_grown_area_sync treats a named but unopened backing file as covering the whole new
        // area, and would hide its contents behind zero clusters.
        ret = blk_truncate(blk, (int64_t)qcow2_opts->size, PREALLOC_MODE_OFF, errp);
        if (ret < 0) {
            error_prepend(errp, "Could not resize image: ");
            return ret;
        }

        if (qcow2_opts->has_backing_file) {
            const char *backing_format = nullptr;
            if (qcow2_opts->has_backing_fmt) {
                backing_format = yapi_enum_lookup(&BlockdevDriver_lookup, qcow2_opts->backing_fmt);
            }
            ret = bdrv_change_backing_file(qbs, qcow2_opts->backing_file, backing_format);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Could not assign backing file '%s' with format "
                                             "'%s'",
                                 qcow2_opts->backing_file, backing_format);
                return ret;
            }
        }

        if (qcow2_opts->has_encrypt) {
            // Goes before the preallocation, which looks at s->crypto to decide whether new
            // clusters must be filled with encrypted zeroes.
            ret = qcow2_set_up_encryption(qbs, qcow2_opts->encrypt, errp);
            if (ret < 0) {
                return ret;
            }
        }

        if (qcow2_opts->preallocation != PREALLOC_MODE_OFF) {
            // Metadata, falloc and full alike need the guest range mapped. This runs in a
            // coroutine, so preallocate does its work directly.
            ret = preallocate(qbs, 0, qcow2_opts->size);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Could not preallocate metadata");
                return ret;
            }
        }
    }
    // Releasing the backend closes the qcow2 node, so the image is not open twice during the
    // reopen.
    blk_unref(blk);
    blk = nullptr;

    /* Reopen without BDRV_O_CACHE_NO_FLUSH, so the image reaches the disk. */
    options = ydict_new();
    ydict_put_str(options, "driver", "qcow2");
    ydict_put_str(options, "file", bdrv_get_node_name(bs));
    {
        // Opening and closing the image is the whole purpose. The backing file is not needed for
        // that, and no guest data is read; the options carry no encryption secret, which
        // BDRV_O_NO_IO allows for.
        BlockDriverState *qbs = bdrv_open(nullptr, nullptr, options,
                                          BDRV_O_READ_WRITE | BDRV_O_SKIP_BACKING |
                                              BDRV_O_NO_IO,
                                          errp);
        if (!qbs) {
            return -EIO;
        }
        bdrv_unref(qbs);
    }
    return 0;
}

/* ======================================================================
 * Creation from option text
 * ====================================================================== */

int coroutine_fn qcow2_co_create_opts(const char *filename, YvorOpts *opts, Error **errp)
{
    // Maps the legacy keys to the names used by the creation record; the null pair ends the table.
    // The value translations below still look up the old keys, so they have to run before the
    // renaming.
    static const YDictRenames opt_renames[] = {
        {"backing_file", "backing-file"}, {"backing_fmt", "backing-fmt"},
        {"cluster_size", "cluster-size"}, {"lazy_refcounts", "lazy-refcounts"},
        {"refcount_bits", "refcount-bits"}, {"encryption", "encrypt.format"},
        {"compat", "version"},            {nullptr, nullptr},
    };
    BlockdevCreateOptions *create_options = nullptr;
    YDict *ydict = nullptr;
    YObject *yobj = nullptr;
    Visitor *v = nullptr;
    BlockDriverState *bs = nullptr;
    Error *local_err = nullptr;
    const char *val;
    int ret;

    // Takes the options listed in qcow2_create_opts into a dictionary of their own; opts itself is
    // passed on to bdrv_create_file below.
    ydict = yvor_opts_to_ydict_filtered(opts, nullptr, &qcow2_create_opts, true);
    auto cleanup = yvor_scope_exit([&] {
        // After the conversion below, ydict and yobj are the same object with one reference, so
        // just one of them may be released. The yobj branch serves the case where the converted
        // object is not a dictionary.
        if (ydict) {
            yobject_decref(ydict);
        } else if (yobj) {
            yobject_decref(yobj);
        }
        bdrv_unref(bs);
        yapi_free_BlockdevCreateOptions(create_options);
    });

    /* Legacy values. */
    val = ydict_get_try_str(ydict, "encryption");
    // The old boolean on selects AES, which the creation record calls qcow. For off the key is
    // removed, because its mere presence would become encrypt.format after the renaming.
    if (val && !strcmp(val, "on")) {
        ydict_put_str(ydict, "encryption", "qcow");
    } else if (val && !strcmp(val, "off")) {
        ydict_del(ydict, "encryption");
    }
    val = ydict_get_try_str(ydict, "encrypt.format");
    if (val && !strcmp(val, "aes")) {
        ydict_put_str(ydict, "encrypt.format", "qcow");
    }
    val = ydict_get_try_str(ydict, "compat");
    if (val && !strcmp(val, "0.10")) {
        ydict_put_str(ydict, "compat", "v2");
    } else if (val && !strcmp(val, "1.1")) {
        ydict_put_str(ydict, "compat", "v3");
    }

    if (!ydict_rename_keys(ydict, opt_renames, errp)) {
        return -EINVAL;
    }

    // The file has to exist and be open before the record can be built, since the record refers to
    // it by node name.
    ret = bdrv_create_file(filename, opts, errp);
    if (ret < 0) {
        return ret;
    }
    // BDRV_O_PROTOCOL opens the plain file without probing its contents for an image format.
    bs = bdrv_open(filename, nullptr, nullptr,
                   BDRV_O_READ_WRITE | BDRV_O_PERM_RESIZE | BDRV_O_PROTOCOL, errp);
    if (bs == nullptr) {
        return -EIO;
    }

    ydict_put_str(ydict, "driver", "qcow2");
    ydict_put_str(ydict, "file", bdrv_get_node_name(bs));
    // Turns flat dotted keys into nested dictionaries, so encrypt.format and encrypt.key-secret
    // become members of one encrypt object, the shape the visitor expects.
    yobj = ydict_crumple(ydict, errp);
    // The flat dictionary is done with; ydict then takes the nested one, or null if the conversion
    // failed, which the next check catches.
    yobject_decref(ydict);
    ydict = yobject_to<YDict>(yobj);
    if (ydict == nullptr) {
        return -EINVAL;
    }
    // The values are still text from the option string, so the keyval kind of visitor is used,
    // which parses numbers, sizes and booleans out of strings.
    v = yobject_input_visitor_new_keyval(YOBJECT(ydict));
    visit_type_BlockdevCreateOptions(v, nullptr, &create_options, &local_err);
    visit_free(v);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    /* Silently round up the size from legacy text. */
    yvor_assert(create_options->driver == BLOCKDEV_DRIVER_QCOW2);
    // A size of 1000 becomes 1024, so legacy callers do not run into the multiple-of-512 check in
    // qcow2_co_create.
    if (create_options->u.qcow2.size <= (uint64_t)INT64_MAX) {
        /* (a larger size is refused as too large, not wrapped to zero) */
        create_options->u.qcow2.size = ROUND_UP(create_options->u.qcow2.size, 512);
    }

    // create_options and bs stay alive during this call and are released by the scope exit
    // afterwards; qcow2_co_create takes its own reference to the node.
    return qcow2_co_create(create_options, errp);
}
