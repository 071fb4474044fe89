/*
 * qcow2: on-disk format, driver state and the internal interface shared by
 * the qcow2 source files (block/qcow2*.cc).
 *
 * File layout. The image file is a sequence of clusters of 2^cluster_bits
 * bytes (512 bytes to 2 MiB). Cluster 0 holds the header, the header
 * extensions and the backing file name. A two-level table (one L1 table,
 * L2 tables of one cluster each) maps guest clusters to host clusters; a
 * refcount table of refcount blocks counts the references to every host
 * cluster. Every multi-byte field on disk is big-endian; every offset is a
 * byte offset from the start of the file.
 *
 * Byte order is converted in exactly one place: the be*_to_cpu / cpu_to_be*
 * helpers below, used by the header codec (qcow2_header_decode/encode and
 * the extension codecs in qcow2-header.cc) and by the table accessors. The
 * on-disk structures are declared in their on-disk layout, in host order
 * while in memory, with static_asserts on size and offsets.
 *
 * The crash-safety rules of the metadata are written down, numbered, at the
 * top of qcow2-refcount.cc; code that keeps one names it as "(Rn)".
 *
 * Thread: everything runs on the node's event-loop thread. Coroutine: the
 * functions marked coroutine_fn yield; the others that do I/O may yield when
 * called from a coroutine. Callers hold the image lock s->lock unless a
 * function says otherwise.
 */
#ifndef BLOCK_QCOW2_H
#define BLOCK_QCOW2_H

#include "yvor/osdep.h"

#include <concepts>
#include <cstddef>

#include "block/block_int.h"
#include "yvor/coroutine.h"
#include "yvor/iov.h"
#include "yvor/queue.h"
#include "yvor/typedefs.h"
#include "yapi/yapi-types-crypto.h"

typedef struct YCryptoBlock YCryptoBlock;

/* ======================================================================
 * Byte order (the one place)
 * ====================================================================== */

static inline uint16_t be16_to_cpu(uint16_t v) { return __builtin_bswap16(v); }
static inline uint32_t be32_to_cpu(uint32_t v) { return __builtin_bswap32(v); }
static inline uint64_t be64_to_cpu(uint64_t v) { return __builtin_bswap64(v); }
static inline uint16_t cpu_to_be16(uint16_t v) { return __builtin_bswap16(v); }
static inline uint32_t cpu_to_be32(uint32_t v) { return __builtin_bswap32(v); }
static inline uint64_t cpu_to_be64(uint64_t v) { return __builtin_bswap64(v); }
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the helpers above swap");

/* Unaligned big-endian loads and stores on byte buffers. */
static inline uint16_t ldbe16(const void *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return be16_to_cpu(v);
}
static inline uint32_t ldbe32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return be32_to_cpu(v);
}
static inline uint64_t ldbe64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return be64_to_cpu(v);
}
static inline void stbe16(void *p, uint16_t v)
{
    v = cpu_to_be16(v);
    memcpy(p, &v, sizeof(v));
}
static inline void stbe32(void *p, uint32_t v)
{
    v = cpu_to_be32(v);
    memcpy(p, &v, sizeof(v));
}
static inline void stbe64(void *p, uint64_t v)
{
    v = cpu_to_be64(v);
    memcpy(p, &v, sizeof(v));
}

/* ======================================================================
 * Constants of the format
 * ====================================================================== */

#define QCOW2_MAGIC 0x514649FBu /* 'Q', 'F', 'I', 0xFB */

#define QCOW2_CRYPT_NONE 0
#define QCOW2_CRYPT_AES  1
#define QCOW2_CRYPT_LUKS 2

#define MIN_CLUSTER_BITS 9
#define QCOW2_MAX_CLUSTER_BITS 21

/* Table-size limits enforced at open. */
#define QCOW_MAX_REFTABLE_SIZE 0x800000ull   /* bytes of the refcount table */
#define QCOW_MAX_L1_SIZE 0x2000000ull        /* bytes of the active L1 table */
#define QCOW_MAX_SNAPSHOTS 65536
#define QCOW_MAX_SNAPSHOTS_SIZE (QCOW_MAX_SNAPSHOTS * 40) /* 0x280000 */
/* Entries of the largest refcount table an open accepts. */
#define QCOW_MAX_REFTABLE_ENTRIES (QCOW_MAX_REFTABLE_SIZE / sizeof(uint64_t))

/* Longest backing file name an image may record (writers refuse longer
 * ones, an open accepts up to it: the node's name buffer is PATH_MAX). */
#define QCOW2_MAX_BACKING_FILE_NAME 1023
static_assert(QCOW2_MAX_BACKING_FILE_NAME < PATH_MAX);

/* The descriptor of a compressed cluster counts and addresses sectors of
 * this size. */
#define QCOW2_CSECTOR_SIZE 512
#define QCOW2_CSECTOR_MASK 511ull

/* Bytes of the fixed header of each version. */
#define QCOW2_V2_HEADER_LENGTH 72
#define QCOW2_V3_HEADER_LENGTH 104

/* Feature bits. */
#define QCOW2_INCOMPAT_DIRTY_BITNR   0
#define QCOW2_INCOMPAT_CORRUPT_BITNR 1
#define QCOW2_INCOMPAT_DIRTY   (1ull << QCOW2_INCOMPAT_DIRTY_BITNR)
#define QCOW2_INCOMPAT_CORRUPT (1ull << QCOW2_INCOMPAT_CORRUPT_BITNR)
#define QCOW2_INCOMPAT_MASK    (QCOW2_INCOMPAT_DIRTY | QCOW2_INCOMPAT_CORRUPT)
#define QCOW2_COMPAT_LAZY_REFCOUNTS_BITNR 0
#define QCOW2_COMPAT_LAZY_REFCOUNTS (1ull << QCOW2_COMPAT_LAZY_REFCOUNTS_BITNR)
#define QCOW2_COMPAT_FEAT_MASK QCOW2_COMPAT_LAZY_REFCOUNTS
#define QCOW2_AUTOCLEAR_BITMAPS_BITNR 0
#define QCOW2_AUTOCLEAR_BITMAPS (1ull << QCOW2_AUTOCLEAR_BITMAPS_BITNR)
#define QCOW2_AUTOCLEAR_MASK QCOW2_AUTOCLEAR_BITMAPS

/* Header extension types. */
#define QCOW2_HDREXT_END            0x00000000u
#define QCOW2_HDREXT_BACKING_FORMAT 0xE2792ACAu
#define QCOW2_HDREXT_FEATURE_TABLE  0x6803F857u
#define QCOW2_HDREXT_CRYPTO_HEADER  0x0537BE77u
#define QCOW2_HDREXT_BITMAPS        0x23852875u

/* Bitmaps extension limits. */
#define QCOW2_MAX_BITMAPS 65535
#define QCOW2_MAX_BITMAP_DIRECTORY_SIZE (1024 * QCOW2_MAX_BITMAPS) /* 0x3FFFC00 */

/* L1 / L2 entry bits. */
#define QCOW2_ENTRY_COPIED     (1ull << 63)
#define QCOW2_ENTRY_COMPRESSED (1ull << 62)
#define QCOW2_ENTRY_ZERO       (1ull << 0)
#define QCOW2_ENTRY_OFFSET_MASK 0x00FFFFFFFFFFFE00ull
#define L1E_OFFSET_MASK QCOW2_ENTRY_OFFSET_MASK
#define L2E_OFFSET_MASK QCOW2_ENTRY_OFFSET_MASK
/* Refcount table entries: every bit but the low 9. */
#define REFT_OFFSET_MASK 0xFFFFFFFFFFFFFE00ull

/* Default cluster size of new images. */
#define DEFAULT_CLUSTER_SIZE 65536

/* ======================================================================
 * On-disk structures. Declared in on-disk layout; in memory the integer
 * fields are in host order (decoded by the codecs in qcow2-header.cc).
 * ====================================================================== */

/*
 * The header, at offset 0 of cluster 0. Version 2 uses the first 72 bytes
 * (up to snapshots_offset); version 3 all 104 and may declare more
 * (header_length), kept as unknown header fields.
 */
typedef struct QCowHeader {
    uint32_t magic;                   /*   0: QCOW2_MAGIC */
    uint32_t version;                 /*   4: 2 or 3 */
    uint64_t backing_file_offset;     /*   8: in cluster 0; 0 = none */
    uint32_t backing_file_size;       /*  16: name length, no NUL */
    uint32_t cluster_bits;            /*  20: 9..21 */
    uint64_t size;                    /*  24: virtual size in bytes */
    uint32_t crypt_method;            /*  32: QCOW2_CRYPT_* */
    uint32_t l1_size;                 /*  36: entries of the active L1 table */
    uint64_t l1_table_offset;         /*  40: cluster-aligned */
    uint64_t refcount_table_offset;   /*  48: cluster-aligned */
    uint32_t refcount_table_clusters; /*  56 */
    uint32_t nb_snapshots;            /*  60 */
    uint64_t snapshots_offset;        /*  64: cluster-aligned */
    /* version 3 only */
    uint64_t incompatible_features;   /*  72 */
    uint64_t compatible_features;     /*  80 */
    uint64_t autoclear_features;      /*  88 */
    uint32_t refcount_order;          /*  96: 0..6, width 2^order bits */
    uint32_t header_length;           /* 100: >= 104 */
} QCowHeader;
static_assert(sizeof(QCowHeader) == QCOW2_V3_HEADER_LENGTH);
static_assert(offsetof(QCowHeader, backing_file_offset) == 8);
static_assert(offsetof(QCowHeader, backing_file_size) == 16);
static_assert(offsetof(QCowHeader, cluster_bits) == 20);
static_assert(offsetof(QCowHeader, size) == 24);
static_assert(offsetof(QCowHeader, crypt_method) == 32);
static_assert(offsetof(QCowHeader, l1_size) == 36);
static_assert(offsetof(QCowHeader, l1_table_offset) == 40);
static_assert(offsetof(QCowHeader, refcount_table_offset) == 48);
static_assert(offsetof(QCowHeader, refcount_table_clusters) == 56);
static_assert(offsetof(QCowHeader, nb_snapshots) == 60);
static_assert(offsetof(QCowHeader, snapshots_offset) == 64);
static_assert(offsetof(QCowHeader, incompatible_features) == QCOW2_V2_HEADER_LENGTH);
static_assert(offsetof(QCowHeader, compatible_features) == 80);
static_assert(offsetof(QCowHeader, autoclear_features) == 88);
static_assert(offsetof(QCowHeader, refcount_order) == 96);
static_assert(offsetof(QCowHeader, header_length) == 100);

/*
 * Prefix of each header extension; `len` data bytes follow, zero-filled up
 * to a multiple of 8. The list starts at header_length and ends with an
 * extension of type QCOW2_HDREXT_END, the backing file name, or the end of
 * cluster 0.
 */
typedef struct QCowExtension {
    uint32_t magic; /* 0: QCOW2_HDREXT_* or unknown */
    uint32_t len;   /* 4: data bytes, without the padding */
} QCowExtension;
static_assert(sizeof(QCowExtension) == 8);
static_assert(offsetof(QCowExtension, len) == 4);

/* One row of the feature-name table extension. */
enum {
    QCOW2_FEAT_TYPE_INCOMPATIBLE = 0,
    QCOW2_FEAT_TYPE_COMPATIBLE = 1,
    QCOW2_FEAT_TYPE_AUTOCLEAR = 2,
};
typedef struct Qcow2Feature {
    uint8_t type;  /* 0: QCOW2_FEAT_TYPE_* */
    uint8_t bit;   /* 1: bit number 0..63 */
    char name[46]; /* 2: zero-padded, not necessarily NUL-terminated */
} Qcow2Feature;
static_assert(sizeof(Qcow2Feature) == 48);
static_assert(offsetof(Qcow2Feature, bit) == 1);
static_assert(offsetof(Qcow2Feature, name) == 2);

/* Location of the LUKS header area inside the image. */
typedef struct Qcow2CryptoHeaderExtension {
    uint64_t offset; /* 0: cluster-aligned; 0 = none */
    uint64_t length; /* 8: bytes */
} Qcow2CryptoHeaderExtension;
static_assert(sizeof(Qcow2CryptoHeaderExtension) == 16);
static_assert(offsetof(Qcow2CryptoHeaderExtension, length) == 8);

/* The bitmaps extension: where the bitmap directory lives. */
typedef struct Qcow2BitmapHeaderExt {
    uint32_t nb_bitmaps;              /*  0: 1..65535 */
    uint32_t reserved32;              /*  4: must be 0 */
    uint64_t bitmap_directory_size;   /*  8: at most 0x3FFFC00 */
    uint64_t bitmap_directory_offset; /* 16: cluster-aligned */
} Qcow2BitmapHeaderExt;
static_assert(sizeof(Qcow2BitmapHeaderExt) == 24);
static_assert(offsetof(Qcow2BitmapHeaderExt, reserved32) == 4);
static_assert(offsetof(Qcow2BitmapHeaderExt, bitmap_directory_size) == 8);
static_assert(offsetof(Qcow2BitmapHeaderExt, bitmap_directory_offset) == 16);

/* ======================================================================
 * In-memory records
 * ====================================================================== */

/* An extension this driver does not know; written back unchanged. */
typedef struct Qcow2UnknownHeaderExtension {
    uint32_t magic;
    uint32_t len;
    YTailqLink<struct Qcow2UnknownHeaderExtension> next;
    uint8_t data[]; /* len bytes */
} Qcow2UnknownHeaderExtension;

/* One internal snapshot (the snapshot table's reader fills the array). */
typedef struct QCowSnapshot {
    uint64_t l1_table_offset;
    uint32_t l1_size;
    char *id_str;
    char *name;
    uint64_t disk_size;
    uint64_t vm_state_size;
    uint32_t date_sec;
    uint32_t date_nsec;
    uint64_t vm_clock_nsec;
} QCowSnapshot;

/* A copy-on-write region of a pending allocation. */
typedef struct Qcow2COWRegion {
    unsigned offset;   /* from the start of the allocation */
    unsigned nb_bytes;
} Qcow2COWRegion;

/* One pending cluster allocation of a guest write. */
typedef struct QCowL2Meta {
    uint64_t offset;
    uint64_t alloc_offset;
    int nb_clusters;
    bool keep_old_clusters;
    CoQueue dependent_requests;
    Qcow2COWRegion cow_start;
    Qcow2COWRegion cow_end;
    YVORIOVector *data_yiov;
    struct QCowL2Meta *next;
    YTailqLink<struct QCowL2Meta> next_in_flight;
} QCowL2Meta;

/* The guest range of a write whose data is on its way to host clusters it
 * did not allocate (written in place): discards and zero writes that could
 * free those clusters wait for it. Lives on the writer's stack. */
typedef struct Qcow2WriteInFlight {
    uint64_t offset;
    uint64_t bytes;
    CoQueue waiters;
    YTailqLink<struct Qcow2WriteInFlight> next;
} Qcow2WriteInFlight;

/* A freed host range waiting to be discarded on the file. */
typedef struct Qcow2DiscardRegion {
    BlockDriverState *bs;
    uint64_t offset;
    uint64_t bytes;
    YTailqLink<struct Qcow2DiscardRegion> next;
} Qcow2DiscardRegion;

/* Why clusters are freed: indexes discard_passthrough. */
enum qcow2_discard_type {
    QCOW2_DISCARD_NEVER = 0,
    QCOW2_DISCARD_ALWAYS = 1,
    QCOW2_DISCARD_REQUEST = 2,
    QCOW2_DISCARD_SNAPSHOT = 3,
    QCOW2_DISCARD_OTHER = 4,
    QCOW2_DISCARD_MAX = 5,
};

/* Kind of an L2 entry, decided in the order of qcow2_get_cluster_type. */
typedef enum QCow2ClusterType {
    QCOW2_CLUSTER_UNALLOCATED = 0,
    QCOW2_CLUSTER_ZERO_PLAIN = 1,
    QCOW2_CLUSTER_ZERO_ALLOC = 2,
    QCOW2_CLUSTER_NORMAL = 3,
    QCOW2_CLUSTER_COMPRESSED = 4,
} QCow2ClusterType;

/* Kinds of metadata that the overlap checks protect. */
typedef enum QCow2MetadataOverlap {
    QCOW2_OL_MAIN_HEADER_BITNR = 0,
    QCOW2_OL_ACTIVE_L1_BITNR = 1,
    QCOW2_OL_ACTIVE_L2_BITNR = 2,
    QCOW2_OL_REFCOUNT_TABLE_BITNR = 3,
    QCOW2_OL_REFCOUNT_BLOCK_BITNR = 4,
    QCOW2_OL_SNAPSHOT_TABLE_BITNR = 5,
    QCOW2_OL_INACTIVE_L1_BITNR = 6,
    QCOW2_OL_INACTIVE_L2_BITNR = 7,
    QCOW2_OL_MAX_BITNR = 8,

    QCOW2_OL_NONE = 0,
    QCOW2_OL_MAIN_HEADER = 1 << QCOW2_OL_MAIN_HEADER_BITNR,
    QCOW2_OL_ACTIVE_L1 = 1 << QCOW2_OL_ACTIVE_L1_BITNR,
    QCOW2_OL_ACTIVE_L2 = 1 << QCOW2_OL_ACTIVE_L2_BITNR,
    QCOW2_OL_REFCOUNT_TABLE = 1 << QCOW2_OL_REFCOUNT_TABLE_BITNR,
    QCOW2_OL_REFCOUNT_BLOCK = 1 << QCOW2_OL_REFCOUNT_BLOCK_BITNR,
    QCOW2_OL_SNAPSHOT_TABLE = 1 << QCOW2_OL_SNAPSHOT_TABLE_BITNR,
    QCOW2_OL_INACTIVE_L1 = 1 << QCOW2_OL_INACTIVE_L1_BITNR,
    QCOW2_OL_INACTIVE_L2 = 1 << QCOW2_OL_INACTIVE_L2_BITNR,
} QCow2MetadataOverlap;

/* Overlap-check templates. */
#define QCOW2_OL_CONSTANT                                                      \
    (QCOW2_OL_MAIN_HEADER | QCOW2_OL_ACTIVE_L1 | QCOW2_OL_REFCOUNT_TABLE |     \
     QCOW2_OL_SNAPSHOT_TABLE)
#define QCOW2_OL_CACHED                                                        \
    (QCOW2_OL_CONSTANT | QCOW2_OL_ACTIVE_L2 | QCOW2_OL_REFCOUNT_BLOCK |        \
     QCOW2_OL_INACTIVE_L1)
#define QCOW2_OL_ALL (QCOW2_OL_CACHED | QCOW2_OL_INACTIVE_L2)
static_assert(QCOW2_OL_CONSTANT == 0x2B && QCOW2_OL_CACHED == 0x7F && QCOW2_OL_ALL == 0xFF);

/* Refcount entry accessors (one pair per width, qcow2-refcount.cc). */
typedef uint64_t Qcow2GetRefcountFunc(const void *refcount_array, uint64_t index);
typedef void Qcow2SetRefcountFunc(void *refcount_array, uint64_t index, uint64_t value);

typedef struct Qcow2Cache Qcow2Cache;

/* ======================================================================
 * Driver state (bs->opaque), zero-filled by the block layer
 * ====================================================================== */

typedef struct BDRVQcow2State {
    int cluster_bits;
    int cluster_size;
    int cluster_sectors;
    int l2_slice_size;      /* entries per L2 cache entry */
    int l2_bits;
    int l2_size;
    int l1_size;
    int l1_vm_state_index;
    int refcount_block_bits;
    int refcount_block_size;
    int csize_shift;
    int csize_mask;
    uint64_t cluster_offset_mask;
    uint64_t l1_table_offset;
    uint64_t *l1_table;     /* host order; null when l1_size is 0 */

    Qcow2Cache *l2_table_cache;
    Qcow2Cache *refcount_block_cache;
    YVORTimer *cache_clean_timer;
    unsigned cache_clean_interval;

    uint8_t *cluster_cache;
    uint8_t *cluster_data;
    uint64_t cluster_cache_offset;
    YTailq<QCowL2Meta, &QCowL2Meta::next_in_flight> cluster_allocs;
    YTailq<Qcow2WriteInFlight, &Qcow2WriteInFlight::next> writes_in_flight;

    uint64_t *refcount_table; /* host order, g_try_malloc'd */
    uint64_t refcount_table_offset;
    uint32_t refcount_table_size;   /* entries */
    uint32_t max_refcount_table_index;
    uint64_t free_cluster_index;
    uint64_t free_byte_offset;
    /* (R2) a count fell to 0 since the L2 cache was last flushed */
    bool freed_before_l2_flush;

    CoMutex lock;

    Qcow2CryptoHeaderExtension crypto_header; /* host order */
    YCryptoBlockOpenOptions *crypto_opts;
    YCryptoBlock *crypto;
    bool crypt_physical_offset;
    uint32_t crypt_method_header;

    uint64_t snapshots_offset;
    int snapshots_size;
    unsigned int nb_snapshots;
    QCowSnapshot *snapshots;

    uint32_t nb_bitmaps;
    uint64_t bitmap_directory_size;
    uint64_t bitmap_directory_offset;
    bool dirty_bitmaps_loaded;

    int flags;
    int qcow_version;
    bool use_lazy_refcounts;
    int refcount_order;
    int refcount_bits;
    uint64_t refcount_max;
    Qcow2GetRefcountFunc *get_refcount;
    Qcow2SetRefcountFunc *set_refcount;

    bool discard_passthrough[QCOW2_DISCARD_MAX];

    int overlap_check;      /* QCow2MetadataOverlap mask */
    bool signaled_corruption;

    uint64_t incompatible_features;
    uint64_t compatible_features;
    uint64_t autoclear_features;

    size_t unknown_header_fields_size;
    uint8_t *unknown_header_fields;
    YTailq<Qcow2UnknownHeaderExtension, &Qcow2UnknownHeaderExtension::next> unknown_header_ext;
    YTailq<Qcow2DiscardRegion, &Qcow2DiscardRegion::next> discards;
    bool cache_discards;

    char *image_backing_file;   /* g_malloc'd, or null */
    char *image_backing_format; /* g_malloc'd, or null */
} BDRVQcow2State;

/* The driver state of a qcow2 node. */
static inline BDRVQcow2State *qcow2_state(BlockDriverState *bs)
{
    return static_cast<BDRVQcow2State *>(bs->opaque);
}

/* ======================================================================
 * Derived arithmetic
 *
 * The offset helpers keep the integer type they are given (signed request
 * offsets, unsigned table entries and host offsets), so callers need no
 * casts.
 * ====================================================================== */

template <std::integral T>
static inline T start_of_cluster(const BDRVQcow2State *s, T offset)
{
    return offset & ~static_cast<T>(s->cluster_size - 1);
}

template <std::integral T>
static inline T offset_into_cluster(const BDRVQcow2State *s, T offset)
{
    return offset & static_cast<T>(s->cluster_size - 1);
}

static inline uint64_t size_to_clusters(const BDRVQcow2State *s, uint64_t size)
{
    return (size + (s->cluster_size - 1)) >> s->cluster_bits;
}

/* The largest virtual size an active L1 table within the open's limit can
 * map with 2^cluster_bits-byte clusters (2^61 at the largest clusters). */
static inline uint64_t qcow2_max_virtual_size(int cluster_bits)
{
    return (QCOW_MAX_L1_SIZE / sizeof(uint64_t)) << (2 * cluster_bits - 3);
}

/* L1 entries that map `size` bytes (0 <= size <= INT64_MAX); rounds up
 * without adding to the size, which could overflow near INT64_MAX. */
static inline int64_t size_to_l1(const BDRVQcow2State *s, int64_t size)
{
    const int shift = s->cluster_bits + s->l2_bits;
    const uint64_t u = (uint64_t)size;
    return (int64_t)((u >> shift) + ((u & ((1ull << shift) - 1)) != 0));
}

static inline int offset_to_l1_index(const BDRVQcow2State *s, uint64_t offset)
{
    return offset >> (s->l2_bits + s->cluster_bits);
}

template <std::integral T>
static inline int offset_to_l2_index(const BDRVQcow2State *s, T offset)
{
    return static_cast<int>((offset >> s->cluster_bits) & (s->l2_size - 1));
}

template <std::integral T>
static inline int offset_to_l2_slice_index(const BDRVQcow2State *s, T offset)
{
    return static_cast<int>((offset >> s->cluster_bits) & (s->l2_slice_size - 1));
}

static inline int64_t qcow2_vm_state_offset(const BDRVQcow2State *s)
{
    return (int64_t)s->l1_vm_state_index << (s->cluster_bits + s->l2_bits);
}

/* The kind of an L2 entry (host order), decided in the format's order. */
static inline QCow2ClusterType qcow2_get_cluster_type(uint64_t l2_entry)
{
    if (l2_entry & QCOW2_ENTRY_COMPRESSED) {
        return QCOW2_CLUSTER_COMPRESSED;
    } else if (l2_entry & QCOW2_ENTRY_ZERO) {
        return (l2_entry & L2E_OFFSET_MASK) ? QCOW2_CLUSTER_ZERO_ALLOC
                                            : QCOW2_CLUSTER_ZERO_PLAIN;
    } else if (!(l2_entry & L2E_OFFSET_MASK)) {
        return QCOW2_CLUSTER_UNALLOCATED;
    }
    return QCOW2_CLUSTER_NORMAL;
}

/* Largest count of a width of 2^order bits, without overflow at 64. */
static inline uint64_t qcow2_refcount_max_for_order(int order)
{
    return order >= 6 ? UINT64_MAX : (1ull << (1u << order)) - 1;
}

/* ======================================================================
 * qcow2-header.cc: header, extensions, feature bits, corruption
 * ====================================================================== */

/* Decodes / encodes the first 104 bytes of cluster 0 (the only place the
 * header's byte order is converted). Decoding a version 2 header still
 * reads 104 bytes; the caller applies the version 2 defaults. */
void qcow2_header_decode(QCowHeader *h, const uint8_t buf[QCOW2_V3_HEADER_LENGTH]);
void qcow2_header_encode(uint8_t buf[QCOW2_V3_HEADER_LENGTH], const QCowHeader *h);

/* Checks a decoded header (host order, version 2 defaults applied by the
 * function itself) the way an open does before any table is read: magic,
 * version, cluster size, header length, backing-name offset, unknown
 * incompatible features (named from feature_table, n_features rows, when
 * given), the corrupt bit against the open flags, refcount width, the
 * presence and placement of the refcount, snapshot and L1 tables, and the
 * L1 size against the virtual size. Returns 0 or a negative error number
 * with the open's message in errp. h is normalised in place (version 2:
 * feature words 0, refcount_order 4, header_length 72). */
int qcow2_header_check(QCowHeader *h, int flags, const Qcow2Feature *feature_table,
                       size_t n_features, Error **errp);

/* 100 for a qcow2 header of version 2 or more in at least 104 bytes. */
int qcow2_probe(const uint8_t *buf, int buf_size, const char *filename);

/* Walks the header extensions in [start_offset, end_offset) of cluster 0.
 * 0 on success; non-zero with errp on failure. *p_feature_table (may be
 * null) receives a g_malloc'd table followed by two zero rows; caller
 * frees. Coroutine: may yield. */
int qcow2_read_extensions(BlockDriverState *bs, uint64_t start_offset, uint64_t end_offset,
                          void **p_feature_table, int flags, bool *need_update_header,
                          Error **errp);

/* Block-encryption header callbacks (opaque = the qcow2 node): place, read
 * and write the LUKS header area recorded in crypto_header. -1 with errp set
 * on failure; init returns the area's offset, read/write the byte count. */
ssize_t qcow2_crypto_hdr_init_func(YCryptoBlock *block, size_t headerlen, void *opaque,
                                   Error **errp);
ssize_t qcow2_crypto_hdr_read_func(YCryptoBlock *block, size_t offset, uint8_t *buf,
                                   size_t buflen, void *opaque, Error **errp);
ssize_t qcow2_crypto_hdr_write_func(YCryptoBlock *block, size_t offset, const uint8_t *buf,
                                    size_t buflen, void *opaque, Error **errp);

/* Writes one extension at buf; bytes used or -ENOSPC. */
ssize_t header_ext_add(uint8_t *buf, uint32_t magic, const void *s, size_t len, size_t buflen);

/* Builds cluster 0 from the state into buf (cluster_size bytes, fully
 * written). 0, -EINVAL (unknown version) or -ENOSPC. virtual_size is the
 * node's size in bytes. */
int qcow2_build_header_cluster(BDRVQcow2State *s, int64_t virtual_size, uint8_t *buf,
                               size_t buflen);
/* Rewrites cluster 0 from the state in one write. 0 or a negative error;
 * the file is unchanged when the header does not fit. */
int qcow2_update_header(BlockDriverState *bs);

int qcow2_mark_dirty(BlockDriverState *bs);
int qcow2_mark_clean(BlockDriverState *bs);
int qcow2_mark_corrupt(BlockDriverState *bs);
int qcow2_mark_consistent(BlockDriverState *bs);

/* Reports corruption (offset, size -1 when unknown); a fatal report on a
 * writable node marks the image corrupt and detaches the driver, after the
 * metadata already acknowledged has been written back (see R6). */
void qcow2_signal_corruption(BlockDriverState *bs, bool fatal, int64_t offset, int64_t size,
                             const char *message_format, ...) G_GNUC_PRINTF(5, 6);

int qcow2_validate_table(BlockDriverState *bs, uint64_t offset, uint64_t entries,
                         size_t entry_len, int64_t max_size_bytes, const char *table_name,
                         Error **errp);

int qcow2_get_info(BlockDriverState *bs, BlockDriverInfo *bdi);
void qcow2_refresh_limits(BlockDriverState *bs, Error **errp);

/* Frees the unknown header fields and the unknown extension list. */
void qcow2_free_header_extras(BDRVQcow2State *s);

/* ======================================================================
 * qcow2-cache.cc: write-back cache of metadata tables
 * ====================================================================== */

/* Null when an allocation fails. Caller destroys. */
Qcow2Cache *qcow2_cache_create(BlockDriverState *bs, int num_tables, unsigned table_size);
int qcow2_cache_destroy(Qcow2Cache *c);
/* Coroutine: may yield (reads, write-backs). */
int qcow2_cache_get(BlockDriverState *bs, Qcow2Cache *c, uint64_t offset, void **table);
int qcow2_cache_get_empty(BlockDriverState *bs, Qcow2Cache *c, uint64_t offset, void **table);
void qcow2_cache_put(Qcow2Cache *c, void **table);
void qcow2_cache_entry_mark_dirty(Qcow2Cache *c, void *table);
int qcow2_cache_write(BlockDriverState *bs, Qcow2Cache *c);
int qcow2_cache_flush(BlockDriverState *bs, Qcow2Cache *c);
int qcow2_cache_set_dependency(BlockDriverState *bs, Qcow2Cache *c, Qcow2Cache *dependency);
void qcow2_cache_depends_on_flush(Qcow2Cache *c);
int qcow2_cache_empty(BlockDriverState *bs, Qcow2Cache *c);
void qcow2_cache_discard(Qcow2Cache *c, void *table);
/* The cached table's address (not borrowed), or null. */
void *qcow2_cache_is_table_offset(Qcow2Cache *c, uint64_t offset);
void qcow2_cache_clean_unused(Qcow2Cache *c);
/* Number of slots; bytes per table. */
int qcow2_cache_size(const Qcow2Cache *c);
unsigned qcow2_cache_table_size(const Qcow2Cache *c);

/* ======================================================================
 * qcow2-refcount.cc: reference counts and allocation
 * ====================================================================== */

extern Qcow2GetRefcountFunc *const get_refcount_funcs[7];
extern Qcow2SetRefcountFunc *const set_refcount_funcs[7];

int qcow2_refcount_init(BlockDriverState *bs);
/* Refuses a refcount table (loaded by qcow2_refcount_init) with an entry
 * whose block could not lie in any file (its end past INT64_MAX): 0 or
 * -EINVAL with errp. */
int qcow2_validate_refcount_table(BlockDriverState *bs, Error **errp);
void qcow2_refcount_close(BlockDriverState *bs);
int qcow2_get_refcount(BlockDriverState *bs, int64_t cluster_index, uint64_t *refcount);
int qcow2_update_cluster_refcount(BlockDriverState *bs, int64_t cluster_index,
                                  uint64_t addend, bool decrease,
                                  enum qcow2_discard_type type);
int64_t qcow2_alloc_clusters(BlockDriverState *bs, uint64_t size);
int64_t qcow2_alloc_clusters_at(BlockDriverState *bs, uint64_t offset, int64_t nb_clusters);
int64_t qcow2_alloc_bytes(BlockDriverState *bs, int size);
void qcow2_free_clusters(BlockDriverState *bs, int64_t offset, int64_t size,
                         enum qcow2_discard_type type);
void qcow2_free_any_clusters(BlockDriverState *bs, uint64_t l2_entry, int nb_clusters,
                             enum qcow2_discard_type type);
int64_t qcow2_refcount_area(BlockDriverState *bs, uint64_t start_offset,
                            uint64_t additional_clusters, bool exact_size,
                            int new_refblock_index, uint64_t new_refblock_offset);
/* Bytes of refcount table and blocks needed for `clusters` clusters. */
int64_t qcow2_refcount_metadata_size(int64_t clusters, size_t cluster_size, int refcount_order,
                                     bool generous_increase, uint64_t *refblock_count);
void qcow2_process_discards(BlockDriverState *bs, int ret);
/* Queues [offset, offset + length) of the file for discard (merged with
 * touching regions); sent by the next qcow2_process_discards. */
void qcow2_queue_discard(BlockDriverState *bs, uint64_t offset, uint64_t length);
int qcow2_write_caches(BlockDriverState *bs);
int qcow2_flush_caches(BlockDriverState *bs);

/* ======================================================================
 * qcow2-overlap.cc: metadata overlap checks
 * ====================================================================== */

extern const char *const metadata_ol_names[QCOW2_OL_MAX_BITNR];

int qcow2_check_metadata_overlap(BlockDriverState *bs, int ign, int64_t offset, int64_t size);
int qcow2_pre_write_overlap_check(BlockDriverState *bs, int ign, int64_t offset, int64_t size);

/* ======================================================================
 * qcow2-cluster.cc: cluster mapping, allocation, copy-on-write, L2 linking
 * ====================================================================== */

/* Kind of the cluster that holds guest `offset` (QCow2ClusterType) or a
 * negative error number. *bytes: in the wanted length, out the run of like
 * clusters from `offset` (never past the L2 slice, never more than asked).
 * *cluster_offset: host offset (flags removed) for normal and allocated zero
 * clusters, the descriptor without bits 62/63 for compressed ones, else 0.
 * Coroutine: may yield. */
/* Whether the host bytes [start, start + bytes) lie inside the image file:
 * 1, 0, or a negative error number when its length is unknown. */
int qcow2_range_in_file(BlockDriverState *bs, uint64_t start, uint64_t bytes);
int qcow2_get_cluster_offset(BlockDriverState *bs, uint64_t offset, unsigned int *bytes,
                             uint64_t *cluster_offset);
/* Entries of l2_slice (from its first), at most nb_clusters, that continue
 * the first entry's host offset contiguously with equal `stop_flags`. */
int count_contiguous_clusters(int nb_clusters, int cluster_size, const uint64_t *l2_slice,
                              uint64_t stop_flags);
/* Makes the L2 table of `offset` exist and be owned by this image; borrows
 * the slice (big-endian entries) that covers it. Caller puts the slice. */
int get_cluster_table(BlockDriverState *bs, uint64_t offset, uint64_t **new_l2_slice,
                      int *new_l2_index);
int qcow2_grow_l1_table(BlockDriverState *bs, uint64_t min_size, bool exact_size);
int qcow2_shrink_l1_table(BlockDriverState *bs, uint64_t exact_size);
int qcow2_write_l1_entry(BlockDriverState *bs, int l1_index);
int qcow2_cluster_discard(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                          enum qcow2_discard_type type, bool full_discard);
int qcow2_cluster_zeroize(BlockDriverState *bs, uint64_t offset, uint64_t bytes, int flags);

/* Host clusters for [offset, offset + *bytes): *bytes shortened to one
 * host-contiguous run, *host_offset the cluster holding guest `offset`, *m
 * the chain of new pending allocations (null: all in place). May release
 * and retake s->lock while waiting. Coroutine: may yield. */
int qcow2_alloc_cluster_offset(BlockDriverState *bs, uint64_t offset, unsigned int *bytes,
                               uint64_t *host_offset, QCowL2Meta **m);
/* Copy-on-write of m, then its L2 entries. Releases s->lock around I/O. */
int qcow2_alloc_cluster_link_l2(BlockDriverState *bs, QCowL2Meta *m);

/* ======================================================================
 * qcow2-io.cc: guest I/O (the request slots of bdrv_qcow2)
 * ====================================================================== */

#define QCOW_MAX_CRYPT_CLUSTERS 32

/* Slot bdrv_co_preadv. Takes s->lock. Coroutine: may yield. */
int coroutine_fn qcow2_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                 YVORIOVector *yiov, int flags);
/* Slot bdrv_co_pwritev. Takes s->lock. Coroutine: may yield. */
int coroutine_fn qcow2_co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                  YVORIOVector *yiov, int flags);
/* Slot bdrv_co_pwrite_zeroes: 0, -ENOTSUP (caller writes zeroes) or error. */
int coroutine_fn qcow2_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int bytes,
                                        BdrvRequestFlags flags);
/* Slot bdrv_co_pdiscard: 0, -ENOTSUP or error. */
int coroutine_fn qcow2_co_pdiscard(BlockDriverState *bs, int64_t offset, int bytes);
/* Slot bdrv_co_block_status. */
int coroutine_fn qcow2_co_block_status(BlockDriverState *bs, bool want_zero, int64_t offset,
                                       int64_t count, int64_t *pnum, int64_t *map,
                                       BlockDriverState **file);
/* Slot bdrv_co_flush_to_os: writes both caches (no medium flush). */
int coroutine_fn qcow2_co_flush_to_os(BlockDriverState *bs);
/* Slot bdrv_co_pwritev_compressed. */
int coroutine_fn qcow2_co_pwritev_compressed(BlockDriverState *bs, uint64_t offset,
                                             uint64_t bytes, YVORIOVector *yiov);
/* Slots bdrv_save_vmstate / bdrv_load_vmstate. */
int coroutine_fn qcow2_save_vmstate(BlockDriverState *bs, YVORIOVector *yiov, int64_t pos);
int coroutine_fn qcow2_load_vmstate(BlockDriverState *bs, YVORIOVector *yiov, int64_t pos);
/* Inflates the compressed cluster `cluster_offset` (descriptor) into
 * s->cluster_cache. Caller holds s->lock. */
int qcow2_decompress_cluster(BlockDriverState *bs, uint64_t cluster_offset);
/* Frees the compressed-cluster buffers (close path). */
void qcow2_free_cluster_buffers(BDRVQcow2State *s);

/* ======================================================================
 * Node life, creation, snapshot table, bitmap directory and check
 * (qcow2.cc, qcow2-create.cc, qcow2-snapshot.cc, qcow2-bitmap.cc,
 * qcow2-check.cc)
 * ====================================================================== */

/* Settings parsed by qcow2_update_options_prepare: installed by commit,
 * dropped by abort. */
typedef struct Qcow2ReopenState {
    Qcow2Cache *l2_table_cache;
    Qcow2Cache *refcount_block_cache;
    int l2_slice_size;
    bool use_lazy_refcounts;
    int overlap_check;
    bool discard_passthrough[QCOW2_DISCARD_MAX];
    uint64_t cache_clean_interval;
    YCryptoBlockOpenOptions *crypto_opts;
} Qcow2ReopenState;

extern YvorOptsList qcow2_runtime_opts;
extern YvorOptsList qcow2_create_opts;
extern const char *const overlap_bool_option_names[QCOW2_OL_MAX_BITNR];

/* The open proper on a node whose file child is attached; the caller holds
 * the image lock. Coroutine: may yield. */
int coroutine_fn qcow2_do_open(BlockDriverState *bs, YDict *options, int flags, Error **errp);
/* Runs qcow2_do_open under the image lock in a coroutine (directly when
 * already in one) and polls the node's context until it has finished. */
int qcow2_open_locked_sync(BlockDriverState *bs, YDict *options, int flags, Error **errp);
int qcow2_update_options_prepare(BlockDriverState *bs, Qcow2ReopenState *r, YDict *options,
                                 int flags, Error **errp);
void qcow2_update_options_commit(BlockDriverState *bs, Qcow2ReopenState *r);
void qcow2_update_options_abort(BlockDriverState *bs, Qcow2ReopenState *r);
int qcow2_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *queue, Error **errp);
void qcow2_reopen_commit(BDRVReopenState *state);
void qcow2_reopen_abort(BDRVReopenState *state);
void qcow2_join_options(YDict *options, YDict *old_options);
void qcow2_close(BlockDriverState *bs);
int qcow2_inactivate(BlockDriverState *bs);
void coroutine_fn qcow2_co_invalidate_cache(BlockDriverState *bs, Error **errp);
int coroutine_fn qcow2_co_check(BlockDriverState *bs, BdrvCheckResult *result,
                                BdrvCheckMode fix);
int coroutine_fn qcow2_co_check_locked(BlockDriverState *bs, BdrvCheckResult *result,
                                       BdrvCheckMode fix);
void qcow2_attach_aio_context(BlockDriverState *bs, AioContext *new_context);
void qcow2_detach_aio_context(BlockDriverState *bs);

/* qcow2-create.cc */
bool validate_cluster_size(size_t cluster_size, Error **errp);
int64_t qcow2_calc_prealloc_size(int64_t total_size, size_t cluster_size, int refcount_order);
int coroutine_fn qcow2_co_create(BlockdevCreateOptions *create_options, Error **errp);
int coroutine_fn qcow2_co_create_opts(const char *filename, YvorOpts *opts, Error **errp);
/* Allocates and maps clusters for guest [offset, new_length) without writing
 * data; 0 or a negative error number. Runs its own coroutine when called
 * outside one. */
int preallocate(BlockDriverState *bs, uint64_t offset, uint64_t new_length);
int qcow2_truncate(BlockDriverState *bs, int64_t offset, PreallocMode prealloc, Error **errp);
int qcow2_change_backing_file(BlockDriverState *bs, const char *backing_file,
                              const char *backing_fmt);
ImageInfoSpecific *qcow2_get_specific_info(BlockDriverState *bs);

/* qcow2-shrink.cc: shrinking and emptying */
/* Drops refcount blocks that count nothing but themselves from the refcount
 * table (written synchronously) and releases their clusters. */
int qcow2_shrink_reftable(BlockDriverState *bs);
/* Index of the last cluster below size_to_clusters(size) with a non-zero
 * count, or a negative error number (none: fatal corruption, -EIO). */
int64_t qcow2_get_last_cluster(BlockDriverState *bs, int64_t size);
/* The shrinking branch of qcow2_truncate (offset below old_length). */
int qcow2_truncate_shrink(BlockDriverState *bs, int64_t offset, int64_t old_length,
                          PreallocMode prealloc, Error **errp);
/* Slot bdrv_make_empty. */
int qcow2_make_empty(BlockDriverState *bs);

/* qcow2-amend.cc: option amendment and the refcount width change */
/* Rewrites every refcount block and the refcount table for entries of
 * 2^refcount_order bits (version 3 images). A failure leaves the image on
 * the old structure and frees what it allocated. */
int qcow2_change_refcount_order(BlockDriverState *bs, int refcount_order,
                                BlockDriverAmendStatusCB *status_cb, void *cb_opaque,
                                Error **errp);
/* Turns zero clusters into allocated zeroed clusters (or unallocated ones
 * when there is no backing file) in the active and all snapshot L1 tables. */
int qcow2_expand_zero_clusters(BlockDriverState *bs, BlockDriverAmendStatusCB *status_cb,
                               void *cb_opaque);
/* Slot bdrv_amend_options. */
int qcow2_amend_options(BlockDriverState *bs, YvorOpts *opts,
                        BlockDriverAmendStatusCB *status_cb, void *cb_opaque);

/* qcow2-measure.cc: slot bdrv_measure. Caller frees the result. */
BlockMeasureInfo *qcow2_measure(YvorOpts *opts, BlockDriverState *in_bs, Error **errp);

/* qcow2-snapshot.cc: the snapshot table described by snapshots_offset and
 * nb_snapshots; 0 or a negative error number (nothing kept on failure). */
int qcow2_read_snapshots(BlockDriverState *bs);
void qcow2_free_snapshots(BlockDriverState *bs);
/* Writes the list as a new table in new clusters, then points the header at
 * it and frees the old one; on failure the header keeps the old table. */
int qcow2_write_snapshots(BlockDriverState *bs);
/* Index of the first snapshot matching id and/or name (either may be null),
 * or -1; the second form tries the text as an id, then as a name. */
int find_snapshot_by_id_and_name(BlockDriverState *bs, const char *id, const char *name);
int find_snapshot_by_id_or_name(BlockDriverState *bs, const char *id_or_name);
/* Adds addend (-1, 0, +1) to every cluster reachable from the L1 table and
 * recomputes the COPIED flags; the table is rewritten unless addend < 0. */
int qcow2_update_snapshot_refcount(BlockDriverState *bs, int64_t l1_table_offset, int l1_size,
                                   int addend);
/* The driver's snapshot slots. Not in a coroutine; the caller keeps guest
 * requests off the node while one runs (they would race with the switch). */
int qcow2_snapshot_create(BlockDriverState *bs, YVORSnapshotInfo *sn_info);
int qcow2_snapshot_goto(BlockDriverState *bs, const char *snapshot_id);
int qcow2_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                          Error **errp);
int qcow2_snapshot_list(BlockDriverState *bs, YVORSnapshotInfo **psn_tab);
int qcow2_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                            Error **errp);

/* qcow2-bitmap.cc */
bool qcow2_load_dirty_bitmaps(BlockDriverState *bs, Error **errp);
int qcow2_reopen_bitmaps_rw_hint(BlockDriverState *bs, bool *header_updated, Error **errp);
int qcow2_reopen_bitmaps_ro(BlockDriverState *bs, Error **errp);
int qcow2_reopen_bitmaps_rw(BlockDriverState *bs, Error **errp);
/* Writes every changed persistent bitmap back; errors through errp only. */
void qcow2_store_persistent_dirty_bitmaps(BlockDriverState *bs, Error **errp);
void qcow2_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name,
                                          Error **errp);
bool qcow2_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                      uint32_t granularity, Error **errp);
int qcow2_check_bitmaps_refcounts(BlockDriverState *bs, BdrvCheckResult *res,
                                  void **refcount_table, int64_t *refcount_table_size);

/* qcow2-check.cc */
int qcow2_check_refcounts(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix);
int qcow2_inc_refcounts_imrt(BlockDriverState *bs, BdrvCheckResult *res,
                             void **refcount_table, int64_t *refcount_table_size,
                             int64_t offset, int64_t size);

#endif /* BLOCK_QCOW2_H */
