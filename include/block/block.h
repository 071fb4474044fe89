/*
 * The block layer's public interface: open flags, request flags, permission
 * and block-status bits, the small records that node queries fill, and the
 * bdrv_* operations on nodes.
 *
 * A node (BlockDriverState, include/block/block_int.h) is one image layer,
 * protocol or filter; nodes are joined by child links (BdrvChild). Callers
 * outside the block layer hold nodes by reference (bdrv_ref / bdrv_unref)
 * and reach their data through a link, normally a backend's root link.
 *
 * Thread: every operation here runs on the host's thread, with the node's
 * event-loop context held where the node is not in the main context.
 * Coroutine: functions marked coroutine_fn must run in a coroutine and may
 * yield; the synchronous forms may be called inside or outside one (outside,
 * they poll the node's context until the work is done).
 *
 * Implemented in: block.cc (registry, path helpers, graph, permissions,
 * node queries, backing links, replacement, blockers, closing, activation,
 * contexts, file names), block/io.cc (request engine, drain, block status);
 * the remaining declarations belong to the open, reopen, creation and
 * snapshot code, each noted at its group.
 */
#ifndef BLOCK_BLOCK_H
#define BLOCK_BLOCK_H

#include "yvor/osdep.h"

#include "yvor/coroutine.h"
#include "yvor/iov.h"
#include "yvor/queue.h"
#include "yvor/typedefs.h"
#include "block/aio.h"
#include "yapi/yapi-types-block-core.h"

typedef struct BDRVReopenState BDRVReopenState;
typedef struct BlockReopenQueueEntry BlockReopenQueueEntry;
typedef struct BlockReopenQueue BlockReopenQueue;
typedef struct BlockJob BlockJob;
typedef struct YVORSnapshotInfo YVORSnapshotInfo;

/* ---- open flags (BlockDriverState.open_flags, the flags of every open) ---- */

#define BDRV_O_READ_WRITE       0x00002 /* read-write; clear = read-only */
#define BDRV_O_PERM_RESIZE      0x00004 /* a backend also takes BLK_PERM_RESIZE */
#define BDRV_O_TEMP_SNAPSHOT    0x00008 /* open under a temporary overlay */
#define BDRV_O_TEMP_FILE        0x00010 /* the node is that overlay (or its file) */
#define BDRV_O_CACHE_DIRECT     0x00020 /* bypass the host cache */
#define BDRV_O_AIO_NATIVE       0x00080 /* native overlapped I/O by default */
#define BDRV_O_SKIP_BACKING     0x00100 /* do not open a backing file */
#define BDRV_O_CACHE_NO_FLUSH   0x00200 /* flushes stop at the operating system */
#define BDRV_O_COPY_ON_READ     0x00400 /* copy-on-read */
#define BDRV_O_INACTIVE         0x00800 /* node inactive */
#define BDRV_O_FOR_CHECK        0x01000 /* opened for a consistency check */
#define BDRV_O_ALLOW_READ_WRITE 0x02000 /* may later be reopened read-write */
#define BDRV_O_DISCARD_UNMAP    0x04000 /* discards are passed down */
#define BDRV_O_PROTOCOL         0x08000 /* opened by a protocol driver */
#define BDRV_O_NO_IO            0x10000 /* metadata only: no data I/O */

#define BDRV_O_CACHE_MODE_MASK (BDRV_O_CACHE_DIRECT | BDRV_O_CACHE_NO_FLUSH)

/* Option keys of the common node options. */
#define BDRV_OPT_CACHE_DIRECT   "cache.direct"
#define BDRV_OPT_CACHE_NO_FLUSH "cache.no-flush"
#define BDRV_OPT_READ_ONLY      "read-only"
#define BDRV_OPT_DISCARD        "discard"
#define BDRV_OPT_FORCE_SHARE    "force-share"

/* ---- sectors and request sizes ---- */

#define BDRV_SECTOR_BITS 9
#define BDRV_SECTOR_SIZE (1ULL << BDRV_SECTOR_BITS)
/* Largest sector count of one sector-based driver call. */
#define BDRV_REQUEST_MAX_SECTORS 0x3fffff
/* Largest byte count of one request (0x7ffffe00). */
#define BDRV_REQUEST_MAX_BYTES ((int64_t)BDRV_REQUEST_MAX_SECTORS << BDRV_SECTOR_BITS)

/* ---- request flags ---- */

typedef enum BdrvRequestFlags : int {
    BDRV_REQ_COPY_ON_READ = 0x01,     /* copy data read from the backing chain */
    BDRV_REQ_ZERO_WRITE = 0x02,       /* write zeroes; the vector only gives the length */
    BDRV_REQ_MAY_UNMAP = 0x04,        /* a zero write may deallocate */
    BDRV_REQ_NO_SERIALISING = 0x08,   /* do not wait for serialising requests */
    BDRV_REQ_FUA = 0x10,              /* data on stable storage at completion */
    BDRV_REQ_WRITE_COMPRESSED = 0x20, /* through the compressed-write operation */
    BDRV_REQ_MASK = 0x3f,
} BdrvRequestFlags;

static inline BdrvRequestFlags operator|(BdrvRequestFlags a, BdrvRequestFlags b)
{
    return (BdrvRequestFlags)((int)a | (int)b);
}

static inline BdrvRequestFlags operator&(BdrvRequestFlags a, BdrvRequestFlags b)
{
    return (BdrvRequestFlags)((int)a & (int)b);
}

static inline BdrvRequestFlags operator~(BdrvRequestFlags a)
{
    return (BdrvRequestFlags)(~(int)a & BDRV_REQ_MASK);
}

static inline BdrvRequestFlags &operator|=(BdrvRequestFlags &a, BdrvRequestFlags b)
{
    return a = a | b;
}

static inline BdrvRequestFlags &operator&=(BdrvRequestFlags &a, BdrvRequestFlags b)
{
    return a = a & b;
}

/* ---- block-status bits (results of block-status queries) ---- */

#define BDRV_BLOCK_HAS_DATA     0x01 /* reads as data held by this node or its file */
#define BDRV_BLOCK_READS_ZERO   0x02 /* reads as zeroes */
#define BDRV_BLOCK_OFFSET_VALID 0x04 /* the mapped offset is valid in the returned node */
#define BDRV_BLOCK_PASSTHROUGH  0x08 /* ask the returned node at the mapped offset */
#define BDRV_BLOCK_IN_LAYER     0x10 /* this node, not its backing chain, decides */
#define BDRV_BLOCK_AT_EOF       0x20 /* the range ends at (or starts past) the end */

/* ---- permissions (uint64 words; only the low five bits exist) ---- */

enum {
    BLK_PERM_CONSISTENT_READ = 0x01,
    BLK_PERM_WRITE = 0x02,
    BLK_PERM_WRITE_UNCHANGED = 0x04,
    BLK_PERM_RESIZE = 0x08,
    BLK_PERM_GRAPH_MOD = 0x10,
    BLK_PERM_ALL = 0x1f,
};

/* Bits the default rules pass from parent to child. */
#define BLK_PERM_FORWARD_MASK 0x0fULL
/* Bits the default rules keep as the existing link has them. */
#define BLK_PERM_RETAIN_MASK 0x10ULL

/* ---- records that node queries fill ---- */

typedef struct BlockDriverInfo {
    int cluster_size;
    int64_t vm_state_offset;
    bool is_dirty;
    bool unallocated_blocks_are_zero;
    bool needs_compressed_writes;
} BlockDriverInfo;

typedef struct BlockFragInfo {
    uint64_t allocated_clusters;
    uint64_t total_clusters;
    uint64_t fragmented_clusters;
    uint64_t compressed_clusters;
} BlockFragInfo;

typedef struct BdrvCheckResult {
    int corruptions;
    int leaks;
    int check_errors;
    int corruptions_fixed;
    int leaks_fixed;
    int64_t image_end_offset;
    BlockFragInfo bfi;
} BdrvCheckResult;

typedef enum BdrvCheckMode : int {
    BDRV_FIX_LEAKS = 1,
    BDRV_FIX_ERRORS = 2,
} BdrvCheckMode;

typedef struct BlockSizes {
    uint32_t phys;
    uint32_t log;
} BlockSizes;

typedef struct HDGeometry {
    uint32_t heads;
    uint32_t sectors;
    uint32_t cylinders;
} HDGeometry;

/* Progress of an amend: offset of total_work_size done. */
typedef void BlockDriverAmendStatusCB(BlockDriverState *bs, int64_t offset,
                                      int64_t total_work_size, void *opaque);

/* ---- operation blockers ---- */

typedef enum BlockOpType : int {
    BLOCK_OP_TYPE_BACKUP_SOURCE = 0,
    BLOCK_OP_TYPE_BACKUP_TARGET = 1,
    BLOCK_OP_TYPE_CHANGE = 2,
    BLOCK_OP_TYPE_COMMIT_SOURCE = 3,
    BLOCK_OP_TYPE_COMMIT_TARGET = 4,
    BLOCK_OP_TYPE_DATAPLANE = 5,
    BLOCK_OP_TYPE_DRIVE_DEL = 6,
    BLOCK_OP_TYPE_EJECT = 7,
    BLOCK_OP_TYPE_EXTERNAL_SNAPSHOT = 8,
    BLOCK_OP_TYPE_INTERNAL_SNAPSHOT = 9,
    BLOCK_OP_TYPE_INTERNAL_SNAPSHOT_DELETE = 10,
    BLOCK_OP_TYPE_MIRROR_SOURCE = 11,
    BLOCK_OP_TYPE_MIRROR_TARGET = 12,
    BLOCK_OP_TYPE_RESIZE = 13,
    BLOCK_OP_TYPE_STREAM = 14,
    BLOCK_OP_TYPE_REPLACE = 15,
    BLOCK_OP_TYPE_MAX = 16,
} BlockOpType;

/* ---- reopen queue (one node's pending reopen; the reopen code fills it) ---- */

struct BDRVReopenState {
    BlockDriverState *bs;
    int flags;             /* the new open flags */
    uint64_t perm;         /* new cumulative permissions (all ones until prepared) */
    uint64_t shared_perm;  /* new cumulative shared permissions (0 until prepared) */
    YDict *options;        /* new effective options */
    YDict *explicit_options;
    void *opaque;          /* driver data between prepare and commit */
};

struct BlockReopenQueueEntry {
    bool prepared;
    BDRVReopenState state;
    YTailqLink<BlockReopenQueueEntry> entry;
};

/* First in, first out; each node has at most one entry. */
struct BlockReopenQueue {
    YTailq<BlockReopenQueueEntry, &BlockReopenQueueEntry::entry> entries;
};

/* ======================================================================
 * Driver registry and path helpers (block.cc)
 * ====================================================================== */

/* Inserts drv at the head of the driver list (registration routines only). */
void bdrv_register(const BlockDriver *drv);
/* Runs the MODULE_INIT_BLOCK start-up list. */
void bdrv_init(void);
/* Sets the whitelist flag, then bdrv_init. */
void bdrv_init_with_whitelist(void);
bool bdrv_uses_whitelist(void);
int bdrv_is_whitelisted(const BlockDriver *drv, bool read_only);
/* The first table registered with this exact format name, or null. */
const BlockDriver *bdrv_find_format(const char *format_name);
/* The protocol driver for filename; null with "Unknown protocol '%s'". */
const BlockDriver *bdrv_find_protocol(const char *filename, bool allow_protocol_prefix,
                                      Error **errp);
/* The driver whose probe scores highest above 0, or null. */
const BlockDriver *bdrv_probe_all(const uint8_t *buf, int buf_size, const char *filename);
/* Format probing of an opened file: bytes read (>= 0) with *pdrv, or a
 * negative error number with the reason in errp. Needs the backend. */
int find_image_format(BlockBackend *file, const char *filename, const BlockDriver **pdrv,
                      Error **errp);
/* Calls it once per distinct format name, ascending byte order. */
void bdrv_iterate_format(void (*it)(void *opaque, const char *name), void *opaque);

int is_windows_drive(const char *filename);
int path_has_protocol(const char *path);
int path_is_absolute(const char *path);
void path_combine(char *dest, int dest_size, const char *base_path, const char *filename);
void bdrv_parse_filename_strip_prefix(const char *filename, const char *prefix, YDict *options);
void bdrv_get_full_backing_filename_from_filename(const char *backed, const char *backing,
                                                  char *dest, size_t sz, Error **errp);
void bdrv_get_full_backing_filename(BlockDriverState *bs, char *dest, size_t sz, Error **errp);
/* A new empty temporary file "<tmpdir>/yvoXXXX.tmp" named by the platform's
 * temporary-file service; 0 or the negated Windows error code. */
int get_tmp_filename(char *filename, int size);

/* ======================================================================
 * Nodes, child links and permissions (block.cc)
 * ====================================================================== */

/* A zero-filled node with one reference, in the main context. */
BlockDriverState *bdrv_new(void);
void bdrv_ref(BlockDriverState *bs);
/* Null does nothing; at 0 the node is closed and freed. */
void bdrv_unref(BlockDriverState *bs);

/* Creates a link from an opaque parent (backend, job, node) to child_bs after
 * a permission check; null on conflict, with the caller keeping its
 * reference. On success the caller's reference passes to the link. */
BdrvChild *bdrv_root_attach_child(BlockDriverState *child_bs, const char *child_name,
                                  const BdrvChildRole *child_role, uint64_t perm,
                                  uint64_t shared_perm, void *opaque, Error **errp);
/* A link from node parent_bs, with the permissions its driver computes. */
BdrvChild *bdrv_attach_child(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                             const char *child_name, const BdrvChildRole *child_role,
                             Error **errp);
/* Detaches the link and drops its reference on the child node. */
void bdrv_root_unref_child(BdrvChild *child);
void bdrv_unref_child(BlockDriverState *parent, BdrvChild *child);
/* Sets a link's permissions after checking them; 0 or -EPERM. */
int bdrv_child_try_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared, Error **errp);
/* Display names of the set bits joined by ", " (caller frees). */
char *bdrv_perm_names(uint64_t perm);
/* The first non-empty name a parent link's role gives, or null. */
const char *bdrv_get_parent_name(const BlockDriverState *bs);
/* How the parent of c describes itself (caller frees). */
char *bdrv_child_user_desc(BdrvChild *c);

/* Default bdrv_child_perm slots for filters and formats. */
void bdrv_filter_default_perms(BlockDriverState *bs, BdrvChild *c, const BdrvChildRole *role,
                               BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                               uint64_t *nperm, uint64_t *nshared);
void bdrv_format_default_perms(BlockDriverState *bs, BdrvChild *c, const BdrvChildRole *role,
                               BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                               uint64_t *nperm, uint64_t *nshared);

/* ======================================================================
 * Node queries (block.cc)
 * ====================================================================== */

int64_t bdrv_nb_sectors(BlockDriverState *bs);
int64_t bdrv_getlength(BlockDriverState *bs);
void bdrv_get_geometry(BlockDriverState *bs, uint64_t *nb_sectors_ptr);
int bdrv_truncate(BdrvChild *child, int64_t offset, PreallocMode prealloc, Error **errp);
int64_t bdrv_get_allocated_file_size(BlockDriverState *bs);
BlockMeasureInfo *bdrv_measure(const BlockDriver *drv, YvorOpts *opts, BlockDriverState *in_bs,
                               Error **errp);
int bdrv_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz);
int bdrv_probe_geometry(BlockDriverState *bs, HDGeometry *geo);
size_t bdrv_min_mem_align(BlockDriverState *bs);
size_t bdrv_opt_mem_align(BlockDriverState *bs);
int bdrv_can_set_read_only(BlockDriverState *bs, bool read_only, bool ignore_allow_rdw,
                           Error **errp);
int bdrv_set_read_only(BlockDriverState *bs, bool read_only, Error **errp);
bool bdrv_is_read_only(BlockDriverState *bs);
bool bdrv_is_sg(BlockDriverState *bs);
bool bdrv_is_encrypted(BlockDriverState *bs);
int bdrv_has_zero_init_1(BlockDriverState *bs);
int bdrv_has_zero_init(BlockDriverState *bs);
bool bdrv_can_write_zeroes_with_unmap(BlockDriverState *bs);
/* Zero-fills bdi, then the driver's answer; -ENOMEDIUM without driver,
 * -ENOTSUP without the operation. */
int bdrv_get_info(BlockDriverState *bs, BlockDriverInfo *bdi);
bool bdrv_unallocated_blocks_are_zero(BlockDriverState *bs);
ImageInfoSpecific *bdrv_get_specific_info(BlockDriverState *bs);
bool bdrv_is_inserted(BlockDriverState *bs);
void bdrv_eject(BlockDriverState *bs, bool eject_flag);
void bdrv_lock_medium(BlockDriverState *bs, bool locked);
const char *bdrv_get_format_name(BlockDriverState *bs);
const char *bdrv_get_node_name(const BlockDriverState *bs);
const char *bdrv_get_device_name(const BlockDriverState *bs);
const char *bdrv_get_device_or_node_name(const BlockDriverState *bs);
BlockDriverState *bdrv_find_node(const char *node_name);
BlockDriverState *bdrv_next_node(BlockDriverState *bs);
/* Iteration over every node in creation order (null starts and ends). */
BlockDriverState *bdrv_next_all_states(BlockDriverState *bs);
/* Added with the image-information code: one BlockDeviceInfo per named
 * node, in reverse naming order; null with the error of the first node
 * that fails (nothing is kept). Caller frees. */
BlockDeviceInfoList *bdrv_named_nodes_list(Error **errp);
bool bdrv_chain_contains(BlockDriverState *top, BlockDriverState *base);
BlockDriverState *bdrv_find_overlay(BlockDriverState *active, BlockDriverState *bs);
BlockDriverState *bdrv_find_base(BlockDriverState *bs);
BlockDriverState *bdrv_find_backing_image(BlockDriverState *bs, const char *backing_file);
void bdrv_get_backing_filename(BlockDriverState *bs, char *filename, int size);
int bdrv_change_backing_file(BlockDriverState *bs, const char *backing_file,
                             const char *backing_fmt);
int bdrv_co_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix);
int bdrv_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix);
int bdrv_amend_options(BlockDriverState *bs, YvorOpts *opts, BlockDriverAmendStatusCB *status_cb,
                       void *cb_opaque);
bool bdrv_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                     uint32_t granularity, Error **errp);
/* Passes the event to the driver's debug hook, when it has one. */
void bdrv_debug_event(BlockDriverState *bs, BlkdebugEvent event);
int bdrv_debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag);
int bdrv_debug_remove_breakpoint(BlockDriverState *bs, const char *tag);
int bdrv_debug_resume(BlockDriverState *bs, const char *tag);
bool bdrv_debug_is_suspended(BlockDriverState *bs, const char *tag);

/* ---- further node queries, backing and closing operations (block.cc) ---- */

/* The node's open flags (BDRV_O_*). */
int bdrv_get_flags(BlockDriverState *bs);
/* The backing node's name when it is encrypted, else the node's own name
 * when the node is encrypted, else null. */
const char *bdrv_get_encrypted_filename(BlockDriverState *bs);
/* The root node of the backend named device, else the node named node_name;
 * null with "Cannot find device=%s nor node_name=%s" (or "Device '%s' has
 * no medium" for a backend without a root). Absent names may be null. */
BlockDriverState *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp);
/* The node named node_name when parent_bs's first non-filter node is that
 * node and it allows replacement; null with the reason otherwise. */
BlockDriverState *check_to_replace_node(BlockDriverState *parent_bs, const char *node_name,
                                        Error **errp);
/* Coroutine: re-activates an inactive node, children first. */
void coroutine_fn bdrv_co_invalidate_cache(BlockDriverState *bs, Error **errp);
/* Context notifiers: newest first; called when the node's subtree leaves
 * (detach) and enters (attached) a context. Removing one that was never
 * added stops the process; removal during a notifier walk only marks it. */
void bdrv_add_aio_context_notifier(BlockDriverState *bs,
                                   void (*attached_aio_context)(AioContext *new_context,
                                                                void *opaque),
                                   void (*detach_aio_context)(void *opaque), void *opaque);
void bdrv_remove_aio_context_notifier(BlockDriverState *bs,
                                      void (*attached_aio_context)(AioContext *, void *),
                                      void (*detach_aio_context)(void *), void *opaque);

/* ======================================================================
 * Opening, reopening and creating nodes (the open, reopen and creation code)
 * ====================================================================== */

BlockDriverState *bdrv_open(const char *filename, const char *reference, YDict *options,
                            int flags, Error **errp);
BdrvChild *bdrv_open_child(const char *filename, YDict *options, const char *bdref_key,
                           BlockDriverState *parent, const BdrvChildRole *child_role,
                           bool allow_none, Error **errp);
/* Opens the backing file of bs. A chain that comes back to an image already
 * in it (the same file by whatever name, or a node above by reference) is
 * refused with one error naming the loop, and so is a chain of more than
 * BDRV_BACKING_CHAIN_MAX images. */
int bdrv_open_backing_file(BlockDriverState *bs, YDict *parent_options, const char *bdref_key,
                           Error **errp);
/*
 * The most images one backing chain may hold, its top included. The open
 * recurses once per image (under 1 KiB of stack each) and keeps every image
 * open with its metadata caches (about two descriptors each); a read
 * recurses down the chain on a coroutine's 1 MiB stack (up to 2 KiB an
 * image under the sanitizers). 256 images use at most half of that stack
 * and of the usual limit of 1024 descriptors, and are far beyond any chain
 * that a person or a snapshot tool makes.
 */
#define BDRV_BACKING_CHAIN_MAX 256
BlockDriverState *bdrv_new_open_driver(const BlockDriver *drv, const char *node_name, int flags,
                                       Error **errp);
int bdrv_parse_cache_mode(const char *mode, int *flags, bool *writethrough);
int bdrv_parse_discard_flags(const char *mode, int *flags);
BlockReopenQueue *bdrv_reopen_queue(BlockReopenQueue *bs_queue, BlockDriverState *bs,
                                    YDict *options, int flags);
int bdrv_reopen_multiple(AioContext *ctx, BlockReopenQueue *bs_queue, Error **errp);
int bdrv_reopen(BlockDriverState *bs, int bdrv_flags, Error **errp);
int bdrv_reopen_prepare(BDRVReopenState *reopen_state, BlockReopenQueue *queue, Error **errp);
void bdrv_reopen_commit(BDRVReopenState *reopen_state);
void bdrv_reopen_abort(BDRVReopenState *reopen_state);
int bdrv_create(const BlockDriver *drv, const char *filename, YvorOpts *opts, Error **errp);
int bdrv_create_file(const char *filename, YvorOpts *opts, Error **errp);
/* The option-text road of a format's creation, shared by the format
 * drivers: options holds the format's options taken out of the option text
 * (taken over); their legacy names are renamed by renames (may be null), the
 * file is created from what stays in opts and opened as a protocol node, and
 * options with "driver" and that node as "file" are read as a creation
 * record. 0 with *record (free with yapi_free_BlockdevCreateOptions) and
 * *file (bdrv_unref), or a negative errno with errp set and both null.
 * Coroutine or main loop. */
struct YDictRenames;
int bdrv_create_record_from_opts(const char *filename, YvorOpts *opts, YDict *options,
                                 const struct YDictRenames *renames, const char *driver,
                                 BlockdevCreateOptions **record, BlockDriverState **file,
                                 Error **errp);

/* ======================================================================
 * Backing links, replacement, blockers; closing, contexts, file names
 * (block.cc)
 * ====================================================================== */

void bdrv_set_backing_hd(BlockDriverState *bs, BlockDriverState *backing_hd, Error **errp);
void bdrv_replace_node(BlockDriverState *from, BlockDriverState *to, Error **errp);
void bdrv_append(BlockDriverState *bs_new, BlockDriverState *bs_top, Error **errp);
int bdrv_drop_intermediate(BlockDriverState *top, BlockDriverState *base,
                           const char *backing_file_str);
bool bdrv_is_first_non_filter(BlockDriverState *candidate);
bool bdrv_recurse_is_first_non_filter(BlockDriverState *bs, BlockDriverState *candidate);
void bdrv_add_child(BlockDriverState *parent_bs, BlockDriverState *child_bs, Error **errp);
void bdrv_del_child(BlockDriverState *parent_bs, BdrvChild *child, Error **errp);
bool bdrv_op_is_blocked(BlockDriverState *bs, BlockOpType op, Error **errp);
void bdrv_op_block(BlockDriverState *bs, BlockOpType op, Error *reason);
void bdrv_op_unblock(BlockDriverState *bs, BlockOpType op, Error *reason);
void bdrv_op_block_all(BlockDriverState *bs, Error *reason);
void bdrv_op_unblock_all(BlockDriverState *bs, Error *reason);
bool bdrv_op_blocker_is_empty(BlockDriverState *bs);
void bdrv_close_all(void);
void bdrv_refresh_filename(BlockDriverState *bs);
int bdrv_inactivate_all(void);
void bdrv_invalidate_cache(BlockDriverState *bs, Error **errp);
void bdrv_invalidate_cache_all(Error **errp);
/* The node's context (block.cc). */
AioContext *bdrv_get_aio_context(BlockDriverState *bs);
AioWait *bdrv_get_aio_wait(BlockDriverState *bs);
void bdrv_set_aio_context(BlockDriverState *bs, AioContext *new_context);
/* Enters co in the node's context (block.cc). */
void bdrv_coroutine_enter(BlockDriverState *bs, Coroutine *co);

/* ======================================================================
 * Request engine (block/io.cc)
 * ====================================================================== */

/* Coroutine: reads / writes bytes of child->bs; 0 or a negative error. */
int coroutine_fn bdrv_co_preadv(BdrvChild *child, int64_t offset, unsigned int bytes,
                                YVORIOVector *yiov, BdrvRequestFlags flags);
int coroutine_fn bdrv_co_pwritev(BdrvChild *child, int64_t offset, unsigned int bytes,
                                 YVORIOVector *yiov, BdrvRequestFlags flags);
int coroutine_fn bdrv_co_readv(BdrvChild *child, int64_t sector_num, int nb_sectors,
                               YVORIOVector *yiov);
int coroutine_fn bdrv_co_writev(BdrvChild *child, int64_t sector_num, int nb_sectors,
                                YVORIOVector *yiov);
int coroutine_fn bdrv_co_pwrite_zeroes(BdrvChild *child, int64_t offset, int bytes,
                                       BdrvRequestFlags flags);
int coroutine_fn bdrv_co_pdiscard(BlockDriverState *bs, int64_t offset, int bytes);
int coroutine_fn bdrv_co_flush(BlockDriverState *bs);
int coroutine_fn bdrv_co_ioctl(BlockDriverState *bs, int req, void *buf);

/* Synchronous forms (inside or outside a coroutine). */
int bdrv_preadv(BdrvChild *child, int64_t offset, YVORIOVector *yiov);
int bdrv_pwritev(BdrvChild *child, int64_t offset, YVORIOVector *yiov);
int bdrv_pread(BdrvChild *child, int64_t offset, void *buf, int bytes);
int bdrv_pwrite(BdrvChild *child, int64_t offset, const void *buf, int bytes);
int bdrv_pwrite_sync(BdrvChild *child, int64_t offset, const void *buf, int count);
int bdrv_read(BdrvChild *child, int64_t sector_num, uint8_t *buf, int nb_sectors);
int bdrv_write(BdrvChild *child, int64_t sector_num, const uint8_t *buf, int nb_sectors);
int bdrv_pwrite_zeroes(BdrvChild *child, int64_t offset, int bytes, BdrvRequestFlags flags);
int bdrv_make_zero(BdrvChild *child, BdrvRequestFlags flags);
int bdrv_flush(BlockDriverState *bs);
/* Flushes every node of bdrv_next_all_states order; the first error. */
int bdrv_flush_all(void);
int bdrv_pdiscard(BlockDriverState *bs, int64_t offset, int bytes);
int bdrv_save_vmstate(BlockDriverState *bs, const uint8_t *buf, int64_t pos, int size);
int bdrv_load_vmstate(BlockDriverState *bs, uint8_t *buf, int64_t pos, int size);
int bdrv_writev_vmstate(BlockDriverState *bs, YVORIOVector *yiov, int64_t pos);
int bdrv_readv_vmstate(BlockDriverState *bs, YVORIOVector *yiov, int64_t pos);

void bdrv_aio_cancel(BlockAIOCB *acb);
void bdrv_aio_cancel_async(BlockAIOCB *acb);
void bdrv_io_plug(BlockDriverState *bs);
void bdrv_io_unplug(BlockDriverState *bs);
void bdrv_register_buf(BlockDriverState *bs, void *host, size_t size);
void bdrv_unregister_buf(BlockDriverState *bs, void *host);

/* Recomputes bs->bl from the driver, the file and the backing child. */
void bdrv_refresh_limits(BlockDriverState *bs, Error **errp);
/* Widens [offset, offset + bytes) to whole clusters of the node. */
void bdrv_round_to_clusters(BlockDriverState *bs, int64_t offset, unsigned int bytes,
                            int64_t *cluster_offset, unsigned int *cluster_bytes);
void bdrv_enable_copy_on_read(BlockDriverState *bs);
void bdrv_disable_copy_on_read(BlockDriverState *bs);
void bdrv_add_before_write_notifier(BlockDriverState *bs, NotifierWithReturn *notifier);

/* Buffers suitably aligned for the node. */
void *yvor_blockalign(BlockDriverState *bs, size_t size);
void *yvor_blockalign0(BlockDriverState *bs, size_t size);
void *yvor_try_blockalign(BlockDriverState *bs, size_t size);
void *yvor_try_blockalign0(BlockDriverState *bs, size_t size);
bool bdrv_yiov_is_aligned(BlockDriverState *bs, YVORIOVector *yiov);

/* ---- drain ---- */

void bdrv_drained_begin(BlockDriverState *bs);
void bdrv_drained_end(BlockDriverState *bs);
void bdrv_subtree_drained_begin(BlockDriverState *bs);
void bdrv_subtree_drained_end(BlockDriverState *bs);
void bdrv_drain(BlockDriverState *bs);
void coroutine_fn bdrv_co_drain(BlockDriverState *bs);
void bdrv_parent_drained_begin(BlockDriverState *bs, BdrvChild *ignore);
void bdrv_parent_drained_end(BlockDriverState *bs, BdrvChild *ignore);
void bdrv_apply_subtree_drain(BdrvChild *child, BlockDriverState *new_parent);
void bdrv_unapply_subtree_drain(BdrvChild *child, BlockDriverState *old_parent);
void bdrv_drain_all_begin(void);
void bdrv_drain_all_end(void);
void bdrv_drain_all(void);

/* ---- block status ---- */

int bdrv_block_status_above(BlockDriverState *bs, BlockDriverState *base, int64_t offset,
                            int64_t bytes, int64_t *pnum, int64_t *map,
                            BlockDriverState **file);
int bdrv_block_status(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum,
                      int64_t *map, BlockDriverState **file);
int bdrv_is_allocated(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum);
int bdrv_is_allocated_above(BlockDriverState *top, BlockDriverState *base, int64_t offset,
                            int64_t bytes, int64_t *pnum);

#endif /* BLOCK_BLOCK_H */
