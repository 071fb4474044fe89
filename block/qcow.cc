/*
 * qcow version 1 images: a 48-byte big-endian header, an L1 table of L2
 * table offsets, L2 tables of one cluster's worth of 64-bit entries, whole-
 * cluster zlib compression, the legacy AES scheme and a backing file.
 * Clusters are appended at the end of the file and never freed, except by
 * emptying the whole image.
 *
 * Ordering rules that keep a crash from leaving a pointer to garbage:
 *  (1) a new L2 table is written (zero-filled) before the L1 entry that
 *      points at it;
 *  (2) a compressed cluster's bytes are written before the L2 entry that
 *      points at them;
 *  (3) every table entry is written with a synchronous write.
 *
 * Thread: the node's event-loop thread; requests run in coroutines. The
 * driver lock s->lock guards the L1 table, the L2 cache, the cluster cache
 * and the cached file length; it is released around data transfers of
 * plain clusters and around backing reads.
 */
#include "yvor/osdep.h"

#include <zlib.h>

#include <cinttypes>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/crypto.h"
#include "block/yobject-util.h"
#include "crypto/block.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yapi-types-crypto.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/ymp/ydict.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"
#include "yvor/stubs/migration.h"

namespace {

constexpr uint32_t QCOW_MAGIC = ('Q' << 24) | ('F' << 16) | ('I' << 8) | 0xfb;
constexpr uint32_t QCOW_VERSION = 1;
constexpr uint32_t QCOW_CRYPT_NONE = 0;
constexpr uint32_t QCOW_CRYPT_AES = 1;
constexpr uint64_t QCOW_OFLAG_COMPRESSED = 1ULL << 63;
constexpr int L2_CACHE_SIZE = 16;
constexpr uint64_t QCOW_MAX_L1_SIZE = INT32_MAX / sizeof(uint64_t);

/* The L1 table may be larger than one request (up to 2 GiB - 8 bytes): it
 * moves between file and memory in pieces of this size. */
constexpr uint64_t L1_PIECE = 64 << 20;
static_assert(L1_PIECE <= (uint64_t)BDRV_REQUEST_MAX_BYTES && L1_PIECE % 512 == 0);

/* The on-disk header; every integer big-endian. */
struct QCowHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t backing_file_offset;
    uint32_t backing_file_size;
    uint32_t mtime;
    uint64_t size;
    uint8_t cluster_bits;
    uint8_t l2_bits;
    uint16_t padding;
    uint32_t crypt_method;
    uint64_t l1_table_offset;
};
static_assert(sizeof(QCowHeader) == 48);
static_assert(offsetof(QCowHeader, backing_file_offset) == 8);
static_assert(offsetof(QCowHeader, backing_file_size) == 16);
static_assert(offsetof(QCowHeader, size) == 24);
static_assert(offsetof(QCowHeader, cluster_bits) == 32);
static_assert(offsetof(QCowHeader, l2_bits) == 33);
static_assert(offsetof(QCowHeader, crypt_method) == 36);
static_assert(offsetof(QCowHeader, l1_table_offset) == 40);

/* Header byte order: the one place where it is converted. */
void header_swap(QCowHeader *h)
{
    h->magic = GUINT32_FROM_BE(h->magic);
    h->version = GUINT32_FROM_BE(h->version);
    h->backing_file_offset = GUINT64_FROM_BE(h->backing_file_offset);
    h->backing_file_size = GUINT32_FROM_BE(h->backing_file_size);
    h->mtime = GUINT32_FROM_BE(h->mtime);
    h->size = GUINT64_FROM_BE(h->size);
    h->padding = GUINT16_FROM_BE(h->padding);
    h->crypt_method = GUINT32_FROM_BE(h->crypt_method);
    h->l1_table_offset = GUINT64_FROM_BE(h->l1_table_offset);
}

/* The node's opaque (zero-filled by the block layer). */
struct BDRVQcowState {
    int cluster_bits;
    int cluster_size;
    int cluster_sectors;
    int l2_bits;
    int l2_size;
    unsigned int l1_size;
    uint64_t cluster_offset_mask;
    uint64_t l1_table_offset;
    uint64_t *l1_table;                   /* host order */
    uint64_t *l2_cache;                   /* L2_CACHE_SIZE tables, on-disk order */
    uint64_t l2_cache_offsets[L2_CACHE_SIZE];
    uint32_t l2_cache_counts[L2_CACHE_SIZE];
    uint8_t *cluster_cache;               /* one decompressed cluster */
    uint8_t *cluster_data;                /* cluster-sized work buffer */
    uint64_t cluster_cache_offset;        /* UINT64_MAX: none */
    YCryptoBlock *crypto;
    uint32_t crypt_method_header;
    CoMutex lock;
    Error *migration_blocker;
    /* The file's length as this driver last made it; entries that point at
     * or past it are refused before they could grow the file. */
    uint64_t file_size;
};

int qcow_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size >= (int)sizeof(QCowHeader)) {
        QCowHeader h;
        memcpy(&h, buf, sizeof(h));
        if (GUINT32_FROM_BE(h.magic) == QCOW_MAGIC && GUINT32_FROM_BE(h.version) == QCOW_VERSION) {
            return 100;
        }
    }
    return 0;
}

void qcow_free_state(BDRVQcowState *s)
{
    ycrypto_block_free(s->crypto);
    s->crypto = nullptr;
    g_free(s->l1_table);
    s->l1_table = nullptr;
    yvor_vfree(s->l2_cache);
    s->l2_cache = nullptr;
    g_free(s->cluster_cache);
    s->cluster_cache = nullptr;
    g_free(s->cluster_data);
    s->cluster_data = nullptr;
}

/* Reads or writes `bytes` of the L1 table at `offset` in the file, a piece
 * at a time; 0 or a negative error number. */
int l1_table_io(BdrvChild *file, uint64_t offset, void *table, uint64_t bytes, bool write)
{
    for (uint64_t done = 0; done < bytes;) {
        const int n = (int)MIN(bytes - done, L1_PIECE);
        uint8_t *piece = (uint8_t *)table + done;
        const int ret = write ? bdrv_pwrite(file, (int64_t)(offset + done), piece, n)
                              : bdrv_pread(file, (int64_t)(offset + done), piece, n);
        if (ret < 0) {
            return ret;
        }
        done += (uint64_t)n;
    }
    return 0;
}

int qcow_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVQcowState *s = (BDRVQcowState *)bs->opaque;
    YDict *encryptopts = nullptr;
    YCryptoBlockOpenOptions *crypto_opts = nullptr;
    const char *encryptfmt;
    QCowHeader header;
    unsigned int len, i, shift;
    int64_t file_len;
    int ret;

    ydict_extract_subydict(options, &encryptopts, "encrypt.");
    encryptfmt = ydict_get_try_str(encryptopts, "format");

    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        ret = -EINVAL;
        goto fail;
    }

    ret = bdrv_pread(bs->file, 0, &header, sizeof(header));
    if (ret < 0) {
        goto fail;
    }
    header_swap(&header);

    if (header.magic != QCOW_MAGIC) {
        error_setg(errp, "Image not in qcow format");
        ret = -EINVAL;
        goto fail;
    }
    if (header.version != QCOW_VERSION) {
        error_setg(errp, "Unsupported qcow version %" PRIu32, header.version);
        ret = -ENOTSUP;
        goto fail;
    }
    if (header.size <= 1) {
        error_setg(errp, "Image size is too small (must be at least 2 bytes)");
        ret = -EINVAL;
        goto fail;
    }
    if (header.cluster_bits < 9 || header.cluster_bits > 16) {
        error_setg(errp, "Cluster size must be between 512 and 64k");
        ret = -EINVAL;
        goto fail;
    }
    /* l2_size * 8 <= 64k */
    if (header.l2_bits < 9 - 3 || header.l2_bits > 16 - 3) {
        error_setg(errp, "L2 table size must be between 512 and 64k");
        ret = -EINVAL;
        goto fail;
    }

    s->crypt_method_header = header.crypt_method;
    if (s->crypt_method_header) {
        if (bdrv_uses_whitelist() && s->crypt_method_header == QCOW_CRYPT_AES) {
            error_setg(errp, "Use of AES-CBC encrypted qcow images is no longer supported in "
                             "system emulators");
            error_append_hint(errp, "You can use 'yvor-img convert' to convert your image to "
                                    "an alternative supported format, such as unencrypted "
                                    "qcow, or raw with the LUKS format instead.\n");
            ret = -ENOSYS;
            goto fail;
        }
        if (s->crypt_method_header != QCOW_CRYPT_AES) {
            error_setg(errp, "invalid encryption method in qcow header");
            ret = -EINVAL;
            goto fail;
        }
        if (encryptfmt && !g_str_equal(encryptfmt, "aes")) {
            error_setg(errp, "Header reported 'aes' encryption format but options specify '%s'",
                       encryptfmt);
            ret = -EINVAL;
            goto fail;
        }
        ydict_del(encryptopts, "format");
        crypto_opts = block_crypto_open_opts_init(Y_CRYPTO_BLOCK_FORMAT_QCOW, encryptopts, errp);
        if (!crypto_opts) {
            ret = -EINVAL;
            goto fail;
        }
        unsigned int cflags = 0;
        if (flags & BDRV_O_NO_IO) {
            cflags |= YCRYPTO_BLOCK_OPEN_NO_IO;
        }
        s->crypto = ycrypto_block_open(crypto_opts, "encrypt.", nullptr, nullptr, cflags, errp);
        if (!s->crypto) {
            ret = -EINVAL;
            goto fail;
        }
        bs->encrypted = true;
    } else if (encryptfmt) {
        error_setg(errp, "No encryption in image header, but options specified format '%s'",
                   encryptfmt);
        ret = -EINVAL;
        goto fail;
    }

    s->cluster_bits = header.cluster_bits;
    s->cluster_size = 1 << s->cluster_bits;
    s->cluster_sectors = 1 << (s->cluster_bits - 9);
    s->l2_bits = header.l2_bits;
    s->l2_size = 1 << s->l2_bits;
    bs->total_sectors = (int64_t)(header.size / 512);
    s->cluster_offset_mask = (1LL << (63 - s->cluster_bits)) - 1;

    /* The size of the L1 table, rounded up. */
    shift = (unsigned)(s->cluster_bits + s->l2_bits);
    if (header.size > UINT64_MAX - (1LL << shift)) {
        error_setg(errp, "Image too large");
        ret = -EINVAL;
        goto fail;
    } else {
        const uint64_t l1_size = (header.size + (1ULL << shift) - 1) >> shift;
        if (l1_size > QCOW_MAX_L1_SIZE) {
            error_setg(errp, "Image too large");
            ret = -EINVAL;
            goto fail;
        }
        s->l1_size = (unsigned)l1_size;
    }
    s->l1_table_offset = header.l1_table_offset;

    file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        ret = (int)file_len;
        goto fail;
    }
    s->file_size = (uint64_t)file_len;
    /* The header sizes the L1 table: it must lie inside the file (whose last
     * sector may be short) before anything is allocated for it. */
    if (s->l1_table_offset > (uint64_t)INT64_MAX ||
        s->l1_table_offset + (uint64_t)s->l1_size * 8 > ROUND_UP(s->file_size, 512)) {
        error_setg(errp, "The L1 table lies beyond the end of the image file");
        ret = -EINVAL;
        goto fail;
    }

    s->l1_table = (uint64_t *)g_try_malloc((size_t)s->l1_size * sizeof(uint64_t) + 1);
    if (!s->l1_table) {
        error_setg(errp, "Could not allocate memory for L1 table");
        ret = -ENOMEM;
        goto fail;
    }
    ret = l1_table_io(bs->file, s->l1_table_offset, s->l1_table,
                      (uint64_t)s->l1_size * sizeof(uint64_t), false);
    if (ret < 0) {
        goto fail;
    }
    for (i = 0; i < s->l1_size; i++) {
        s->l1_table[i] = GUINT64_FROM_BE(s->l1_table[i]);
    }

    s->l2_cache = (uint64_t *)yvor_try_blockalign(
        bs->file->bs, (size_t)s->l2_size * L2_CACHE_SIZE * sizeof(uint64_t));
    if (!s->l2_cache) {
        error_setg(errp, "Could not allocate L2 table cache");
        ret = -ENOMEM;
        goto fail;
    }
    s->cluster_cache = (uint8_t *)g_malloc((size_t)s->cluster_size);
    s->cluster_data = (uint8_t *)g_malloc((size_t)s->cluster_size);
    s->cluster_cache_offset = UINT64_MAX;
    memset(s->l2_cache_offsets, 0, sizeof(s->l2_cache_offsets));
    memset(s->l2_cache_counts, 0, sizeof(s->l2_cache_counts));

    if (header.backing_file_offset != 0) {
        len = header.backing_file_size;
        /* The node's name buffer holds at most 259 bytes and a terminator. */
        if (len > 259 || len >= sizeof(bs->backing_file)) {
            error_setg(errp, "Backing file name too long");
            ret = -EINVAL;
            goto fail;
        }
        ret = bdrv_pread(bs->file, (int64_t)MIN(header.backing_file_offset,
                                                (uint64_t)INT64_MAX),
                         bs->backing_file, (int)len);
        if (ret < 0) {
            goto fail;
        }
        bs->backing_file[len] = '\0';
    }

    error_setg(&s->migration_blocker,
               "The qcow format used by node '%s' does not support live migration",
               bdrv_get_device_or_node_name(bs));
    ret = migrate_add_blocker(s->migration_blocker, errp);
    if (ret < 0) {
        error_free(s->migration_blocker);
        s->migration_blocker = nullptr;
        goto fail;
    }

    yobject_decref(encryptopts);
    yapi_free_YCryptoBlockOpenOptions(crypto_opts);
    yvor_co_mutex_init(&s->lock);
    return 0;

fail:
    qcow_free_state(s);
    bs->encrypted = false;
    yobject_decref(encryptopts);
    yapi_free_YCryptoBlockOpenOptions(crypto_opts);
    return ret;
}

int qcow_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

/* Inflates a raw deflate stream of 4 KiB window into exactly out_size
 * bytes; 0 or -1. */
int decompress_buffer(uint8_t *out_buf, int out_size, const uint8_t *buf, int buf_size)
{
    z_stream strm = {};
    strm.next_in = const_cast<uint8_t *>(buf);
    strm.avail_in = (uInt)buf_size;
    strm.next_out = out_buf;
    strm.avail_out = (uInt)out_size;
    if (inflateInit2(&strm, -12) != Z_OK) {
        return -1;
    }
    const int ret = inflate(&strm, Z_FINISH);
    const int out_len = (int)(strm.next_out - out_buf);
    inflateEnd(&strm);
    if ((ret != Z_STREAM_END && ret != Z_BUF_ERROR) || out_len != out_size) {
        return -1;
    }
    return 0;
}

/* Fills the cluster cache with the compressed cluster of descriptor
 * cluster_offset. Coroutine; under s->lock. 0 or -1. */
int coroutine_fn decompress_cluster(BlockDriverState *bs, uint64_t cluster_offset)
{
    BDRVQcowState *s = (BDRVQcowState *)bs->opaque;
    const uint64_t coffset = cluster_offset & s->cluster_offset_mask;

    if (s->cluster_cache_offset != coffset) {
        const int csize =
            (int)((cluster_offset >> (63 - s->cluster_bits)) & (uint64_t)(s->cluster_size - 1));
        bdrv_debug_event(bs->file->bs, BLKDBG_READ_COMPRESSED);
        const int ret = bdrv_pread(bs->file, (int64_t)coffset, s->cluster_data, csize);
        if (ret != csize) {
            return -1;
        }
        if (decompress_buffer(s->cluster_cache, s->cluster_size, s->cluster_data, csize) < 0) {
            return -1;
        }
        s->cluster_cache_offset = coffset;
    }
    return 0;
}

/* The L2 table at l2_offset in the cache (read from the file, or zeroed and
 * written when fresh); the table's slot, or a negative error number. */
int coroutine_fn l2_cache_get(BlockDriverState *bs, uint64_t l2_offset, bool fresh)
{
    BDRVQcowState *s = (BDRVQcowState *)bs->opaque;
    const size_t table_bytes = (size_t)s->l2_size * sizeof(uint64_t);
    int i, min_index;

    for (i = 0; i < L2_CACHE_SIZE; i++) {
        if (l2_offset == s->l2_cache_offsets[i]) {
            if (++s->l2_cache_counts[i] == UINT32_MAX) {
                for (int j = 0; j < L2_CACHE_SIZE; j++) {
                    s->l2_cache_counts[j] >>= 1;
                }
            }
            return i;
        }
    }
    min_index = 0;
    for (i = 1; i < L2_CACHE_SIZE; i++) {
        if (s->l2_cache_counts[i] < s->l2_cache_counts[min_index]) {
            min_index = i;
        }
    }
    uint64_t *l2_table = s->l2_cache + ((size_t)min_index << s->l2_bits);
    /* The slot holds nothing valid until the table is in. */
    s->l2_cache_offsets[min_index] = 0;
    s->l2_cache_counts[min_index] = 0;
    int ret;
    if (fresh) {
        memset(l2_table, 0, table_bytes);
        ret = bdrv_pwrite_sync(bs->file, (int64_t)l2_offset, l2_table, (int)table_bytes);
        if (ret >= 0) {
            s->file_size = MAX(s->file_size, l2_offset + table_bytes);
        }
    } else {
        bdrv_debug_event(bs->file->bs, BLKDBG_L2_LOAD);
        ret = bdrv_pread(bs->file, (int64_t)l2_offset, l2_table, (int)table_bytes);
    }
    if (ret < 0) {
        return ret;
    }
    s->l2_cache_offsets[min_index] = l2_offset;
    s->l2_cache_counts[min_index] = 1;
    return min_index;
}

/* The file length rounded up to a cluster: where a new cluster goes. */
int64_t end_of_file_cluster(BlockDriverState *bs)
{
    BDRVQcowState *s = (BDRVQcowState *)bs->opaque;
    const int64_t len = bdrv_getlength(bs->file->bs);
    if (len < 0) {
        return len;
    }
    if ((uint64_t)len > (uint64_t)INT64_MAX - (uint64_t)s->cluster_size) {
        return -E2BIG;
    }
    return ROUND_UP(len, (int64_t)s->cluster_size);
}

/*
 * Maps guest byte `offset`. allocate 0 looks up only; 1 allocates a normal
 * cluster for a write of sectors n_start..n_end-1 of the cluster; 2 stores
 * the compressed_size bytes of cdata as a compressed cluster. 1 with the
 * entry in *result, 0 (and 0) for an unallocated cluster without
 * allocation, or a negative error number.
 *
 * Coroutine; under s->lock, which stays held throughout.
 */
int coroutine_fn get_cluster_offset(BlockDriverState *bs, uint64_t offset, int allocate,
                                    int compressed_size, const uint8_t *cdata, int n_start,
                                    int n_end, uint64_t *result)
{
    BDRVQcowState *s = (BDRVQcowState *)bs->opaque;
    const unsigned l1_index = (unsigned)(offset >> (s->l2_bits + s->cluster_bits));
    uint64_t l2_offset, cluster_offset, tmp;
    int ret, slot;

    *result = 0;
    if (l1_index >= s->l1_size) {
        return -EIO;
    }
    l2_offset = s->l1_table[l1_index];
    if (!l2_offset) {
        if (!allocate) {
            return 0;
        }
        const int64_t at = end_of_file_cluster(bs);
        if (at < 0) {
            return (int)at;
        }
        l2_offset = (uint64_t)at;
        /* The table first, then the L1 entry that points at it. */
        slot = l2_cache_get(bs, l2_offset, true);
        if (slot < 0) {
            return slot;
        }
        tmp = GUINT64_TO_BE(l2_offset);
        bdrv_debug_event(bs->file->bs, BLKDBG_L1_UPDATE);
        ret = bdrv_pwrite_sync(bs->file, (int64_t)(s->l1_table_offset + 8ULL * l1_index), &tmp,
                               sizeof(tmp));
        if (ret < 0) {
            return ret;
        }
        s->l1_table[l1_index] = l2_offset;
    } else {
        /* A table at or past the end of the file is a broken entry. */
        if (l2_offset >= s->file_size || l2_offset > (uint64_t)INT64_MAX) {
            return -EIO;
        }
        slot = l2_cache_get(bs, l2_offset, false);
        if (slot < 0) {
            return slot;
        }
    }

    uint64_t *l2_table = s->l2_cache + ((size_t)slot << s->l2_bits);
    const unsigned l2_index = (unsigned)((offset >> s->cluster_bits) & (uint64_t)(s->l2_size - 1));
    cluster_offset = GUINT64_FROM_BE(l2_table[l2_index]);
    if (!cluster_offset || ((cluster_offset & QCOW_OFLAG_COMPRESSED) && allocate == 1)) {
        if (!allocate) {
            return 0;
        }
        bdrv_debug_event(bs->file->bs, BLKDBG_CLUSTER_ALLOC);
        if ((cluster_offset & QCOW_OFLAG_COMPRESSED) && (n_end - n_start) < s->cluster_sectors) {
            /* A partial write into a compressed cluster: move its data into
             * a new normal cluster first. */
            if (decompress_cluster(bs, cluster_offset) < 0) {
                return -EIO;
            }
            const int64_t at = end_of_file_cluster(bs);
            if (at < 0) {
                return (int)at;
            }
            cluster_offset = (uint64_t)at;
            memcpy(s->cluster_data, s->cluster_cache, (size_t)s->cluster_size);
            /* The moved cluster is read back through the decryption like
             * every normal cluster, so it is stored encrypted. */
            if (s->crypto &&
                ycrypto_block_encrypt(s->crypto, offset & ~(uint64_t)(s->cluster_size - 1),
                                      s->cluster_data, (size_t)s->cluster_size, nullptr) < 0) {
                return -EIO;
            }
            ret = bdrv_pwrite(bs->file, (int64_t)cluster_offset, s->cluster_data,
                              s->cluster_size);
            if (ret < 0) {
                return ret;
            }
            s->file_size = MAX(s->file_size, cluster_offset + (uint64_t)s->cluster_size);
        } else if (allocate == 1) {
            const int64_t at = end_of_file_cluster(bs);
            if (at < 0) {
                return (int)at;
            }
            cluster_offset = (uint64_t)at;
            ret = bdrv_truncate(bs->file, (int64_t)(cluster_offset + (uint64_t)s->cluster_size),
                                PREALLOC_MODE_OFF, nullptr);
            if (ret < 0) {
                return ret;
            }
            s->file_size = cluster_offset + (uint64_t)s->cluster_size;
            /* A cluster written in part: the rest of an encrypted cluster
             * holds encrypted zeros, so that it reads back as zeros. With a
             * backing file the rest is copied from it (encrypted as need
             * be), so that those sectors keep reading what they read before
             * the write instead of zeros. */
            if ((s->crypto || bs->backing) && (n_end - n_start) < s->cluster_sectors) {
                const uint64_t cluster_start = offset & ~(uint64_t)(s->cluster_size - 1);
                const uint64_t start_sect = cluster_start >> 9;
                memset(s->cluster_data, 0, (size_t)s->cluster_size);
                if (bs->backing) {
                    const int64_t blen = bdrv_getlength(bs->backing->bs);
                    if (blen < 0) {
                        return (int)blen;
                    }
                    if (cluster_start < (uint64_t)blen) {
                        const int n = (int)MIN((uint64_t)s->cluster_size,
                                               (uint64_t)blen - cluster_start);
                        ret = bdrv_pread(bs->backing, (int64_t)cluster_start, s->cluster_data, n);
                        if (ret < 0) {
                            return ret;
                        }
                    }
                }
                for (int i = 0; i < s->cluster_sectors; i++) {
                    if (i < n_start || i >= n_end) {
                        uint8_t *sector = s->cluster_data + (size_t)i * 512;
                        if (s->crypto &&
                            ycrypto_block_encrypt(s->crypto, (start_sect + (uint64_t)i) * 512,
                                                  sector, 512, nullptr) < 0) {
                            return -EIO;
                        }
                        ret = bdrv_pwrite(bs->file, (int64_t)(cluster_offset + (uint64_t)i * 512),
                                          sector, 512);
                        if (ret < 0) {
                            return ret;
                        }
                    }
                }
            }
        } else {
            /* Compressed bytes go at the (unrounded) end of the file. They
             * are written here, under the lock and before the L2 entry, so
             * that no other allocation can be given the same bytes and no
             * entry ever points at data not yet written. */
            const int64_t len = bdrv_getlength(bs->file->bs);
            if (len < 0) {
                return (int)len;
            }
            if ((uint64_t)len > s->cluster_offset_mask) {
                return -E2BIG;
            }
            bdrv_debug_event(bs->file->bs, BLKDBG_WRITE_COMPRESSED);
            ret = bdrv_pwrite(bs->file, len, cdata, compressed_size);
            if (ret < 0) {
                return ret;
            }
            s->file_size = MAX(s->file_size, (uint64_t)len + (uint64_t)compressed_size);
            cluster_offset = (uint64_t)len | QCOW_OFLAG_COMPRESSED |
                             ((uint64_t)compressed_size << (63 - s->cluster_bits));
        }
        /* The new L2 entry. */
        const uint64_t old = l2_table[l2_index];
        tmp = GUINT64_TO_BE(cluster_offset);
        l2_table[l2_index] = tmp;
        bdrv_debug_event(bs->file->bs,
                         allocate == 2 ? BLKDBG_L2_UPDATE_COMPRESSED : BLKDBG_L2_UPDATE);
        ret = bdrv_pwrite_sync(bs->file, (int64_t)(l2_offset + 8ULL * l2_index), &tmp,
                               sizeof(tmp));
        if (ret < 0) {
            l2_table[l2_index] = old;
            return ret;
        }
    }
    *result = cluster_offset;
    return 1;
}

int coroutine_fn qcow_co_block_status(BlockDriverState *bs, bool, int64_t offset, int64_t bytes,
                                      int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    BDRVQcowState *s = (BDRVQcowState *)bs->opaque;
    const int index_in_cluster = (int)(offset & (s->cluster_size - 1));
    int64_t n = s->cluster_size - index_in_cluster;
    uint64_t cluster_offset;
    int ret;

    if (n > bytes) {
        n = bytes;
    }
    *pnum = n;
    yvor_co_mutex_lock(&s->lock);
    ret = get_cluster_offset(bs, (uint64_t)offset, 0, 0, nullptr, 0, 0, &cluster_offset);
    yvor_co_mutex_unlock(&s->lock);
    if (ret < 0) {
        return ret;
    }
    if (!cluster_offset) {
        return 0;
    }
    if ((cluster_offset & QCOW_OFLAG_COMPRESSED) || s->crypto) {
        return BDRV_BLOCK_HAS_DATA;
    }
    *map = (int64_t)(cluster_offset + (uint64_t)index_in_cluster);
    *file = bs->file->bs;
    return BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID;
}

int coroutine_fn qcow_co_readv(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                               YVORIOVector *yiov)
{
    BDRVQcowState *s = (BDRVQcowState *)bs->opaque;
    uint8_t *buf, *orig_buf = nullptr;
    uint64_t cluster_offset;
    int ret = 0;

    if (yiov->niov > 1) {
        buf = orig_buf = (uint8_t *)yvor_try_blockalign(bs, yiov->size);
        if (!buf) {
            return -ENOMEM;
        }
    } else {
        buf = (uint8_t *)yiov->iov->iov_base;
    }

    yvor_co_mutex_lock(&s->lock);
    while (nb_sectors != 0) {
        const int index_in_cluster = (int)(sector_num & (s->cluster_sectors - 1));
        int n = s->cluster_sectors - index_in_cluster;
        if (n > nb_sectors) {
            n = nb_sectors;
        }
        ret = get_cluster_offset(bs, (uint64_t)sector_num << 9, 0, 0, nullptr, 0, 0,
                                 &cluster_offset);
        if (ret < 0) {
            break;
        }
        if (!cluster_offset) {
            if (bs->backing) {
                struct iovec iov = {buf, (size_t)n * 512};
                YVORIOVector hd_yiov;
                yvor_iovec_init_external(&hd_yiov, &iov, 1);
                yvor_co_mutex_unlock(&s->lock);
                bdrv_debug_event(bs->file->bs, BLKDBG_READ_BACKING_AIO);
                ret = bdrv_co_readv(bs->backing, sector_num, n, &hd_yiov);
                yvor_co_mutex_lock(&s->lock);
                if (ret < 0) {
                    break;
                }
            } else {
                memset(buf, 0, 512 * (size_t)n);
            }
        } else if (cluster_offset & QCOW_OFLAG_COMPRESSED) {
            if (decompress_cluster(bs, cluster_offset) < 0) {
                ret = -EIO;
                break;
            }
            memcpy(buf, s->cluster_cache + (size_t)index_in_cluster * 512, 512 * (size_t)n);
        } else {
            if (cluster_offset & 511) {
                ret = -EIO;
                break;
            }
            /* Clusters that follow each other in the file are read with one
             * transfer. */
            while (n < nb_sectors) {
                uint64_t next;
                const int m = MIN(s->cluster_sectors, nb_sectors - n);
                ret = get_cluster_offset(bs, (uint64_t)(sector_num + n) << 9, 0, 0, nullptr, 0,
                                         0, &next);
                if (ret < 0 || next != cluster_offset + (uint64_t)index_in_cluster * 512 +
                                           (uint64_t)n * 512) {
                    break;
                }
                n += m;
            }
            struct iovec iov = {buf, (size_t)n * 512};
            YVORIOVector hd_yiov;
            yvor_iovec_init_external(&hd_yiov, &iov, 1);
            yvor_co_mutex_unlock(&s->lock);
            bdrv_debug_event(bs->file->bs, BLKDBG_READ_AIO);
            ret = bdrv_co_readv(bs->file, (int64_t)(cluster_offset >> 9) + index_in_cluster, n,
                                &hd_yiov);
            yvor_co_mutex_lock(&s->lock);
            if (ret < 0) {
                break;
            }
            if (s->crypto && ycrypto_block_decrypt(s->crypto, (uint64_t)sector_num * 512, buf,
                                                   (size_t)n * 512, nullptr) < 0) {
                ret = -EIO;
                break;
            }
        }
        ret = 0;
        nb_sectors -= n;
        sector_num += n;
        buf += (size_t)n * 512;
    }
    yvor_co_mutex_unlock(&s->lock);

    if (orig_buf) {
        if (ret == 0) {
            yvor_iovec_from_buf(yiov, 0, orig_buf, yiov->size);
        }
        yvor_vfree(orig_buf);
    }
    return ret;
}

int coroutine_fn qcow_co_writev(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                YVORIOVector *yiov)
{
    BDRVQcowState *s = (BDRVQcowState *)bs->opaque;
    uint8_t *buf, *orig_buf = nullptr;
    uint64_t cluster_offset;
    int ret = 0;

    /* The caller's buffer is never changed: encryption works on a copy. */
    if (bs->encrypted || yiov->niov > 1) {
        buf = orig_buf = (uint8_t *)yvor_try_blockalign(bs, yiov->size);
        if (!buf) {
            return -ENOMEM;
        }
        yvor_iovec_to_buf(yiov, 0, buf, yiov->size);
    } else {
        buf = (uint8_t *)yiov->iov->iov_base;
    }

    yvor_co_mutex_lock(&s->lock);
    s->cluster_cache_offset = UINT64_MAX;
    while (nb_sectors != 0) {
        const int index_in_cluster = (int)(sector_num & (s->cluster_sectors - 1));
        int n = s->cluster_sectors - index_in_cluster;
        if (n > nb_sectors) {
            n = nb_sectors;
        }
        ret = get_cluster_offset(bs, (uint64_t)sector_num << 9, 1, 0, nullptr, index_in_cluster,
                                 index_in_cluster + n, &cluster_offset);
        if (ret < 0) {
            break;
        }
        /* A hostile entry must not make the write grow the file. */
        if (!cluster_offset || (cluster_offset & 511) || cluster_offset >= s->file_size) {
            ret = -EIO;
            break;
        }
        if (s->crypto && ycrypto_block_encrypt(s->crypto, (uint64_t)sector_num * 512, buf,
                                               (size_t)n * 512, nullptr) < 0) {
            ret = -EIO;
            break;
        }
        struct iovec iov = {buf, (size_t)n * 512};
        YVORIOVector hd_yiov;
        yvor_iovec_init_external(&hd_yiov, &iov, 1);
        yvor_co_mutex_unlock(&s->lock);
        bdrv_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
        ret = bdrv_co_writev(bs->file, (int64_t)(cluster_offset >> 9) + index_in_cluster, n,
                             &hd_yiov);
        yvor_co_mutex_lock(&s->lock);
        if (ret < 0) {
            break;
        }
        s->file_size = MAX(s->file_size, cluster_offset + (uint64_t)(index_in_cluster + n) * 512);
        ret = 0;
        nb_sectors -= n;
        sector_num += n;
        buf += (size_t)n * 512;
    }
    yvor_co_mutex_unlock(&s->lock);

    yvor_vfree(orig_buf);
    return ret;
}

void qcow_close(BlockDriverState *bs)
{
    BDRVQcowState *s = (BDRVQcowState *)bs->opaque;

    qcow_free_state(s);
    if (s->migration_blocker) {
        migrate_del_blocker(s->migration_blocker);
        error_free(s->migration_blocker);
        s->migration_blocker = nullptr;
    }
}

int coroutine_fn qcow_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    BlockdevCreateOptionsQcow *qcow_opts;
    int header_size, backing_filename_len, l1_size, shift;
    QCowHeader header = {};
    uint8_t *tmp;
    int64_t total_size;
    BlockDriverState *bs = nullptr;
    BlockBackend *qcow_blk = nullptr;
    YCryptoBlock *crypto = nullptr;
    int ret;

    yvor_assert(opts->driver == BLOCKDEV_DRIVER_QCOW);
    qcow_opts = &opts->u.qcow;

    total_size = (int64_t)qcow_opts->size;
    if (total_size == 0) {
        error_setg(errp, "Image size is too small, cannot be zero length");
        return -EINVAL;
    }
    /* An L1 table that the open would refuse is not written at all. */
    if ((uint64_t)total_size > (uint64_t)INT64_MAX ||
        DIV_ROUND_UP((uint64_t)total_size, 1ULL << 21) > QCOW_MAX_L1_SIZE) {
        error_setg(errp, "Image too large");
        return -EINVAL;
    }
    if (qcow_opts->has_encrypt && qcow_opts->encrypt->format != Y_CRYPTO_BLOCK_FORMAT_QCOW) {
        error_setg(errp, "Unsupported encryption format");
        return -EINVAL;
    }

    bs = bdrv_open_blockdev_ref(qcow_opts->file, errp);
    if (bs == nullptr) {
        return -EIO;
    }
    qcow_blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    ret = blk_insert_bs(qcow_blk, bs, errp);
    if (ret < 0) {
        goto exit;
    }
    blk_set_allow_write_beyond_eof(qcow_blk, true);
    ret = blk_truncate(qcow_blk, 0, PREALLOC_MODE_OFF, errp);
    if (ret < 0) {
        goto exit;
    }

    header.magic = QCOW_MAGIC;
    header.version = QCOW_VERSION;
    header.size = (uint64_t)total_size;
    header_size = sizeof(header);
    backing_filename_len = 0;
    if (qcow_opts->has_backing_file) {
        if (strcmp(qcow_opts->backing_file, "fat:")) {
            header.backing_file_offset = (uint64_t)header_size;
            backing_filename_len = (int)strlen(qcow_opts->backing_file);
            header.backing_file_size = (uint32_t)backing_filename_len;
            header_size += backing_filename_len;
        } else {
            /* A virtual FAT backing file is recorded nowhere. */
            g_free(qcow_opts->backing_file);
            qcow_opts->backing_file = nullptr;
            qcow_opts->has_backing_file = false;
        }
        header.mtime = 0;
        header.cluster_bits = 9; /* 512-byte clusters: copy-on-write stays small */
        header.l2_bits = 12;     /* 32 KiB L2 tables */
    } else {
        header.cluster_bits = 12; /* 4 KiB clusters */
        header.l2_bits = 9;       /* 4 KiB L2 tables */
    }
    header_size = (header_size + 7) & ~7;
    shift = header.cluster_bits + header.l2_bits;
    l1_size = (int)(((uint64_t)total_size + (1ULL << shift) - 1) >> shift);
    header.l1_table_offset = (uint64_t)header_size;

    if (qcow_opts->has_encrypt) {
        header.crypt_method = QCOW_CRYPT_AES;
        crypto = ycrypto_block_create(qcow_opts->encrypt, "encrypt.", nullptr, nullptr, nullptr,
                                      errp);
        if (!crypto) {
            ret = -EINVAL;
            goto exit;
        }
    } else {
        header.crypt_method = QCOW_CRYPT_NONE;
    }

    {
        QCowHeader disk = header;
        header_swap(&disk);
        ret = blk_pwrite(qcow_blk, 0, &disk, sizeof(disk), (BdrvRequestFlags)0);
        if (ret != (int)sizeof(disk)) {
            goto exit;
        }
    }
    if (qcow_opts->has_backing_file) {
        ret = blk_pwrite(qcow_blk, sizeof(header), qcow_opts->backing_file, backing_filename_len,
                         (BdrvRequestFlags)0);
        if (ret != backing_filename_len) {
            goto exit;
        }
    }

    /* The zero-filled L1 table, in whole sectors: at most 64 KiB a write. */
    {
        constexpr int kChunk = 65536;
        tmp = (uint8_t *)g_malloc0(kChunk);
        const int64_t l1_bytes = ROUND_UP((int64_t)l1_size * 8, (int64_t)BDRV_SECTOR_SIZE);
        int64_t done = 0;
        /* On purpose only the last 64 KiB when the emptied file reads zeros
         * past its end: the same bytes, but a 2 GiB table stays a hole. */
        if (bdrv_has_zero_init(bs) && l1_bytes > kChunk) {
            done = l1_bytes - kChunk;
        }
        while (done < l1_bytes) {
            const int n = (int)MIN((int64_t)kChunk, l1_bytes - done);
            ret = blk_pwrite(qcow_blk, header_size + done, tmp, n, (BdrvRequestFlags)0);
            if (ret != n) {
                g_free(tmp);
                goto exit;
            }
            done += n;
        }
        g_free(tmp);
    }
    ret = 0;

exit:
    blk_unref(qcow_blk);
    bdrv_unref(bs);
    ycrypto_block_free(crypto);
    return ret;
}

YvorOptsList qcow_create_opts = {
    .name = "qcow-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
        {.name = "backing_file", .type = YVOR_OPT_STRING, .help = "File name of a base image"},
        {.name = "encryption", .type = YVOR_OPT_BOOL,
         .help = "Encrypt the image with format 'aes'. (Deprecated in favor of "
                 "encrypt.format=aes)"},
        {.name = "encrypt.format", .type = YVOR_OPT_STRING,
         .help = "Encrypt the image, format choices: 'aes'"},
        {.name = "encrypt.key-secret", .type = YVOR_OPT_STRING,
         .help = "ID of the secret that provides the AES encryption key"},
        {},
    },
};

int coroutine_fn qcow_co_create_opts(const char *filename, YvorOpts *opts, Error **errp)
{
    static const YDictRenames opt_renames[] = {
        {"backing_file", "backing-file"},
        {"encryption", "encrypt.format"},
        {nullptr, nullptr},
    };
    BlockdevCreateOptions *create_options = nullptr;
    BlockDriverState *bs = nullptr;
    YDict *ydict;
    const char *val;
    int ret;

    ydict = yvor_opts_to_ydict_filtered(opts, nullptr, &qcow_create_opts, true);

    /* Legacy values. */
    val = ydict_get_try_str(ydict, "encryption");
    if (val && !strcmp(val, "on")) {
        ydict_put_str(ydict, "encryption", "qcow");
    } else if (val && !strcmp(val, "off")) {
        ydict_del(ydict, "encryption");
    }
    val = ydict_get_try_str(ydict, "encrypt.format");
    if (val && !strcmp(val, "aes")) {
        ydict_put_str(ydict, "encrypt.format", "qcow");
    }
    ret = bdrv_create_record_from_opts(filename, opts, ydict, opt_renames, "qcow", &create_options,
                                       &bs, errp);
    if (ret < 0) {
        goto fail;
    }

    /* Legacy text may give any size: round it up to whole sectors. */
    yvor_assert(create_options->driver == BLOCKDEV_DRIVER_QCOW);
    create_options->u.qcow.size = ROUND_UP(create_options->u.qcow.size, (uint64_t)BDRV_SECTOR_SIZE);

    ret = qcow_co_create(create_options, errp);
    if (ret > 0) {
        ret = 0;
    }

fail:
    yapi_free_BlockdevCreateOptions(create_options);
    bdrv_unref(bs);
    return ret;
}

int qcow_make_empty(BlockDriverState *bs)
{
    BDRVQcowState *s = (BDRVQcowState *)bs->opaque;
    const uint32_t l1_length = s->l1_size * (uint32_t)sizeof(uint64_t);
    int ret;

    memset(s->l1_table, 0, l1_length);
    ret = l1_table_io(bs->file, s->l1_table_offset, s->l1_table, l1_length, true);
    if (ret >= 0) {
        ret = bdrv_flush(bs->file->bs);
    }
    if (ret < 0) {
        /* The write's own error, not a bare -1. */
        return ret;
    }
    ret = bdrv_truncate(bs->file, (int64_t)(s->l1_table_offset + l1_length), PREALLOC_MODE_OFF,
                        nullptr);
    if (ret < 0) {
        return ret;
    }
    s->file_size = s->l1_table_offset + l1_length;
    memset(s->l2_cache, 0, (size_t)s->l2_size * L2_CACHE_SIZE * sizeof(uint64_t));
    memset(s->l2_cache_offsets, 0, sizeof(s->l2_cache_offsets));
    memset(s->l2_cache_counts, 0, sizeof(s->l2_cache_counts));
    /* Offsets of the file are handed out again: nothing cached stays valid. */
    s->cluster_cache_offset = UINT64_MAX;
    return 0;
}

/* Deflates one cluster as a raw stream of 4 KiB window into out (a cluster
 * long); the compressed length, cluster_size or more when it did not
 * shrink, or -EINVAL. */
int deflate_cluster(const uint8_t *in, uint8_t *out, int cluster_size)
{
    z_stream strm = {};
    int ret = deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY);
    if (ret != 0) {
        return -EINVAL;
    }
    strm.avail_in = (uInt)cluster_size;
    strm.next_in = const_cast<uint8_t *>(in);
    strm.avail_out = (uInt)cluster_size;
    strm.next_out = out;
    ret = deflate(&strm, Z_FINISH);
    if (ret != Z_STREAM_END && ret != Z_OK) {
        deflateEnd(&strm);
        return -EINVAL;
    }
    const int out_len = (int)(strm.next_out - out);
    deflateEnd(&strm);
    return ret == Z_STREAM_END ? out_len : cluster_size;
}

int coroutine_fn qcow_co_pwritev_compressed(BlockDriverState *bs, uint64_t offset,
                                            uint64_t bytes, YVORIOVector *yiov)
{
    BDRVQcowState *s = (BDRVQcowState *)bs->opaque;
    uint8_t *buf, *out_buf;
    uint64_t cluster_offset;
    int ret, out_len;

    if (bytes != (uint64_t)s->cluster_size) {
        if (bytes > (uint64_t)s->cluster_size ||
            offset + bytes != (uint64_t)bs->total_sectors << BDRV_SECTOR_BITS) {
            return -EINVAL;
        }
    }
    if (offset & (uint64_t)(s->cluster_size - 1)) {
        return -EINVAL;
    }
    /* The compressed data is not a multiple of the cluster: zero-pad it. */
    buf = (uint8_t *)yvor_blockalign(bs, (size_t)s->cluster_size);
    if (bytes != (uint64_t)s->cluster_size) {
        memset(buf + bytes, 0, (size_t)s->cluster_size - bytes);
    }
    yvor_iovec_to_buf(yiov, 0, buf, bytes);
    out_buf = (uint8_t *)g_malloc((size_t)s->cluster_size);

    out_len = deflate_cluster(buf, out_buf, s->cluster_size);
    if (out_len < 0) {
        ret = out_len;
        goto done;
    }
    if (out_len < s->cluster_size && !s->crypto) {
        yvor_co_mutex_lock(&s->lock);
        ret = get_cluster_offset(bs, offset, 0, 0, nullptr, 0, 0, &cluster_offset);
        /* Only an unallocated cluster becomes compressed; a compressed
         * descriptor over an allocated cluster would lose its data. */
        if (ret == 0) {
            ret = get_cluster_offset(bs, offset, 2, out_len, out_buf, 0, 0, &cluster_offset);
            if (ret >= 0 && cluster_offset == 0) {
                ret = -EIO;
            }
            yvor_co_mutex_unlock(&s->lock);
            ret = ret < 0 ? ret : 0;
            goto done;
        }
        yvor_co_mutex_unlock(&s->lock);
        if (ret < 0) {
            goto done;
        }
    }
    /* Incompressible data, an allocated cluster or an encrypted image (whose
     * compressed clusters would be stored in the clear): a normal write. */
    {
        struct iovec iov = {buf, (size_t)bytes};
        YVORIOVector hd_yiov;
        yvor_iovec_init_external(&hd_yiov, &iov, 1);
        ret = qcow_co_writev(bs, (int64_t)(offset >> 9), (int)(bytes >> 9), &hd_yiov);
        if (ret > 0) {
            ret = 0;
        }
    }

done:
    yvor_vfree(buf);
    g_free(out_buf);
    return ret;
}

int qcow_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BDRVQcowState *s = (BDRVQcowState *)bs->opaque;
    bdi->cluster_size = s->cluster_size;
    return 0;
}

const BlockDriver bdrv_qcow = {
    .format_name = "qcow",
    .instance_size = sizeof(BDRVQcowState),
    .bdrv_probe = qcow_probe,
    .supports_backing = true,
    .bdrv_reopen_prepare = qcow_reopen_prepare,
    .bdrv_open = qcow_open,
    .bdrv_close = qcow_close,
    .bdrv_co_create = qcow_co_create,
    .bdrv_co_create_opts = qcow_co_create_opts,
    .bdrv_make_empty = qcow_make_empty,
    .bdrv_co_readv = qcow_co_readv,
    .bdrv_co_writev = qcow_co_writev,
    .bdrv_co_block_status = qcow_co_block_status,
    .bdrv_co_pwritev_compressed = qcow_co_pwritev_compressed,
    .bdrv_get_info = qcow_get_info,
    .create_opts = &qcow_create_opts,
    .bdrv_has_zero_init = bdrv_has_zero_init_1,
    .bdrv_child_perm = bdrv_format_default_perms,
    .list = {},
};

} // namespace

void bdrv_qcow_init(void)
{
    bdrv_register(&bdrv_qcow);
}
