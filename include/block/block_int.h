/*
 * The block layer's records: the driver table, nodes, child links, their
 * roles, request limits and tracked requests.
 *
 * All of them are C-layout aggregates: nodes and links are allocated
 * zero-filled with g_new0 and freed field by field, never constructed.
 * Driver tables and roles are one `static const` aggregate each, slots in
 * declaration order (designated initialisers); a slot left out is empty.
 * Counters that the request engine changes from coroutines of several
 * threads (in_flight, serialising_in_flight, write_gen, copy_on_read,
 * io_plugged, quiesce_counter) are plain integers used through
 * std::atomic_ref; lists are the typed intrusive lists of yvor/queue.h.
 *
 * Thread: graph changes and the node fields other than those counters
 * belong to the host's thread (with the node's context held).
 */
#ifndef BLOCK_BLOCK_INT_H
#define BLOCK_BLOCK_INT_H

#include "yvor/osdep.h"

#include <atomic>

#include "block/aio.h"
#include "block/block.h"
#include "yvor/coroutine.h"
#include "yvor/iov.h"
#include "yvor/notify.h"
#include "yvor/queue.h"
#include "yvor/thread.h"

/* Bytes read from offset 0 for format probing. */
#define BLOCK_PROBE_BUF_SIZE 512

/* Result slot of a synchronous wrapper while its coroutine runs. */
#define RESULT_PENDING 0x7fffffff

/* Polls the node's context until cond is false (see AIO_POLL_WHILE). */
#define BDRV_POLL_WHILE(bs, cond)                                              \
    AIO_POLL_WHILE(bdrv_get_aio_wait(bs), bdrv_get_aio_context(bs), cond)

/* ---- the driver table ---- */

struct BlockDriver {
    /* 0 */ const char *format_name;
    /* 1 */ int instance_size;
    /* 2 */ bool is_filter;
    /* 3 */ bool (*bdrv_recurse_is_first_non_filter)(BlockDriverState *bs,
                                                     BlockDriverState *candidate);
    /* 4 */ int (*bdrv_probe)(const uint8_t *buf, int buf_size, const char *filename);
    /* 5 */ int (*bdrv_probe_device)(const char *filename);
    /* 6 */ void (*bdrv_parse_filename)(const char *filename, YDict *options, Error **errp);
    /* 7 */ bool bdrv_needs_filename;
    /* 8 */ bool supports_backing;
    /* 9 */ int (*bdrv_reopen_prepare)(BDRVReopenState *reopen_state, BlockReopenQueue *queue,
                                       Error **errp);
    /* 10 */ void (*bdrv_reopen_commit)(BDRVReopenState *reopen_state);
    /* 11 */ void (*bdrv_reopen_abort)(BDRVReopenState *reopen_state);
    /* 12 */ void (*bdrv_join_options)(YDict *options, YDict *old_options);
    /* 13 */ int (*bdrv_open)(BlockDriverState *bs, YDict *options, int flags, Error **errp);
    /* 14 */ int (*bdrv_file_open)(BlockDriverState *bs, YDict *options, int flags,
                                   Error **errp);
    /* 15 */ void (*bdrv_close)(BlockDriverState *bs);
    /* 16 */ int coroutine_fn (*bdrv_co_create)(BlockdevCreateOptions *opts, Error **errp);
    /* 17 */ int coroutine_fn (*bdrv_co_create_opts)(const char *filename, YvorOpts *opts,
                                                    Error **errp);
    /* 18 */ int (*bdrv_make_empty)(BlockDriverState *bs);
    /* 19 */ void (*bdrv_refresh_filename)(BlockDriverState *bs, YDict *options);
    /* 20 */ BlockAIOCB *(*bdrv_aio_readv)(BlockDriverState *bs, int64_t sector_num,
                                          YVORIOVector *yiov, int nb_sectors,
                                          BlockCompletionFunc *cb, void *opaque);
    /* 21 */ BlockAIOCB *(*bdrv_aio_writev)(BlockDriverState *bs, int64_t sector_num,
                                           YVORIOVector *yiov, int nb_sectors,
                                           BlockCompletionFunc *cb, void *opaque);
    /* 22 */ BlockAIOCB *(*bdrv_aio_flush)(BlockDriverState *bs, BlockCompletionFunc *cb,
                                          void *opaque);
    /* 23 */ BlockAIOCB *(*bdrv_aio_pdiscard)(BlockDriverState *bs, int64_t offset, int bytes,
                                             BlockCompletionFunc *cb, void *opaque);
    /* 24 */ int coroutine_fn (*bdrv_co_readv)(BlockDriverState *bs, int64_t sector_num,
                                              int nb_sectors, YVORIOVector *yiov);
    /* 25 */ int coroutine_fn (*bdrv_co_preadv)(BlockDriverState *bs, uint64_t offset,
                                               uint64_t bytes, YVORIOVector *yiov, int flags);
    /* 26 */ int coroutine_fn (*bdrv_co_writev)(BlockDriverState *bs, int64_t sector_num,
                                               int nb_sectors, YVORIOVector *yiov);
    /* 27 */ int coroutine_fn (*bdrv_co_writev_flags)(BlockDriverState *bs, int64_t sector_num,
                                                     int nb_sectors, YVORIOVector *yiov,
                                                     int flags);
    /* 28 */ int coroutine_fn (*bdrv_co_pwritev)(BlockDriverState *bs, uint64_t offset,
                                                uint64_t bytes, YVORIOVector *yiov, int flags);
    /* 29 */ int coroutine_fn (*bdrv_co_pwrite_zeroes)(BlockDriverState *bs, int64_t offset,
                                                      int bytes, BdrvRequestFlags flags);
    /* 30 */ int coroutine_fn (*bdrv_co_pdiscard)(BlockDriverState *bs, int64_t offset,
                                                 int bytes);
    /* 31 */ int coroutine_fn (*bdrv_co_block_status)(BlockDriverState *bs, bool want_zero,
                                                     int64_t offset, int64_t bytes,
                                                     int64_t *pnum, int64_t *map,
                                                     BlockDriverState **file);
    /* 32 */ void coroutine_fn (*bdrv_co_invalidate_cache)(BlockDriverState *bs, Error **errp);
    /* 33 */ int (*bdrv_inactivate)(BlockDriverState *bs);
    /* 34 */ int coroutine_fn (*bdrv_co_flush)(BlockDriverState *bs);
    /* 35 */ int coroutine_fn (*bdrv_co_flush_to_disk)(BlockDriverState *bs);
    /* 36 */ int coroutine_fn (*bdrv_co_flush_to_os)(BlockDriverState *bs);
    /* 37 */ const char *protocol_name;
    /* 38 */ int (*bdrv_truncate)(BlockDriverState *bs, int64_t offset, PreallocMode prealloc,
                                  Error **errp);
    /* 39 */ int64_t (*bdrv_getlength)(BlockDriverState *bs);
    /* 40 */ bool has_variable_length;
    /* 41 */ int64_t (*bdrv_get_allocated_file_size)(BlockDriverState *bs);
    /* 42 */ BlockMeasureInfo *(*bdrv_measure)(YvorOpts *opts, BlockDriverState *in_bs,
                                               Error **errp);
    /* 43 */ int coroutine_fn (*bdrv_co_pwritev_compressed)(BlockDriverState *bs,
                                                           uint64_t offset, uint64_t bytes,
                                                           YVORIOVector *yiov);
    /* 44 */ int (*bdrv_snapshot_create)(BlockDriverState *bs, YVORSnapshotInfo *sn_info);
    /* 45 */ int (*bdrv_snapshot_goto)(BlockDriverState *bs, const char *snapshot_id);
    /* 46 */ int (*bdrv_snapshot_delete)(BlockDriverState *bs, const char *snapshot_id,
                                         const char *name, Error **errp);
    /* 47 */ int (*bdrv_snapshot_list)(BlockDriverState *bs, YVORSnapshotInfo **psn_info);
    /* 48 */ int (*bdrv_snapshot_load_tmp)(BlockDriverState *bs, const char *snapshot_id,
                                           const char *name, Error **errp);
    /* 49 */ int (*bdrv_get_info)(BlockDriverState *bs, BlockDriverInfo *bdi);
    /* 50 */ ImageInfoSpecific *(*bdrv_get_specific_info)(BlockDriverState *bs);
    /* 51 */ int coroutine_fn (*bdrv_save_vmstate)(BlockDriverState *bs, YVORIOVector *yiov,
                                                  int64_t pos);
    /* 52 */ int coroutine_fn (*bdrv_load_vmstate)(BlockDriverState *bs, YVORIOVector *yiov,
                                                  int64_t pos);
    /* 53 */ int (*bdrv_change_backing_file)(BlockDriverState *bs, const char *backing_file,
                                             const char *backing_fmt);
    /* 54 */ bool (*bdrv_is_inserted)(BlockDriverState *bs);
    /* 55 */ void (*bdrv_eject)(BlockDriverState *bs, bool eject_flag);
    /* 56 */ void (*bdrv_lock_medium)(BlockDriverState *bs, bool locked);
    /* 57 */ BlockAIOCB *(*bdrv_aio_ioctl)(BlockDriverState *bs, int req, void *buf,
                                          BlockCompletionFunc *cb, void *opaque);
    /* 58 */ int coroutine_fn (*bdrv_co_ioctl)(BlockDriverState *bs, int req, void *buf);
    /* 59 */ YvorOptsList *create_opts;
    /* 60 */ int coroutine_fn (*bdrv_co_check)(BlockDriverState *bs, BdrvCheckResult *result,
                                              BdrvCheckMode fix);
    /* 61 */ int (*bdrv_amend_options)(BlockDriverState *bs, YvorOpts *opts,
                                       BlockDriverAmendStatusCB *status_cb, void *cb_opaque);
    /* 62 */ void (*bdrv_debug_event)(BlockDriverState *bs, BlkdebugEvent event);
    /* 63 */ int (*bdrv_debug_breakpoint)(BlockDriverState *bs, const char *event,
                                          const char *tag);
    /* 64 */ int (*bdrv_debug_remove_breakpoint)(BlockDriverState *bs, const char *tag);
    /* 65 */ int (*bdrv_debug_resume)(BlockDriverState *bs, const char *tag);
    /* 66 */ bool (*bdrv_debug_is_suspended)(BlockDriverState *bs, const char *tag);
    /* 67 */ void (*bdrv_refresh_limits)(BlockDriverState *bs, Error **errp);
    /* 68 */ int (*bdrv_has_zero_init)(BlockDriverState *bs);
    /* 69 */ void (*bdrv_detach_aio_context)(BlockDriverState *bs);
    /* 70 */ void (*bdrv_attach_aio_context)(BlockDriverState *bs, AioContext *new_context);
    /* 71 */ void (*bdrv_io_plug)(BlockDriverState *bs);
    /* 72 */ void (*bdrv_io_unplug)(BlockDriverState *bs);
    /* 73 */ int (*bdrv_probe_blocksizes)(BlockDriverState *bs, BlockSizes *bsz);
    /* 74 */ int (*bdrv_probe_geometry)(BlockDriverState *bs, HDGeometry *geo);
    /* 75 */ void coroutine_fn (*bdrv_co_drain_begin)(BlockDriverState *bs);
    /* 76 */ void coroutine_fn (*bdrv_co_drain_end)(BlockDriverState *bs);
    /* 77 */ void (*bdrv_add_child)(BlockDriverState *parent, BlockDriverState *child,
                                    Error **errp);
    /* 78 */ void (*bdrv_del_child)(BlockDriverState *parent, BdrvChild *child, Error **errp);
    /* 79 */ int (*bdrv_check_perm)(BlockDriverState *bs, uint64_t perm, uint64_t shared,
                                    Error **errp);
    /* 80 */ void (*bdrv_set_perm)(BlockDriverState *bs, uint64_t perm, uint64_t shared);
    /* 81 */ void (*bdrv_abort_perm_update)(BlockDriverState *bs);
    /* 82: the permissions the node needs on child c (or on a child about to be
     * attached through role, when c is null), given its parents' cumulative
     * perm and shared masks; a driver without it must never have children. */
    void (*bdrv_child_perm)(BlockDriverState *bs, BdrvChild *c, const BdrvChildRole *role,
                            BlockReopenQueue *reopen_queue, uint64_t parent_perm,
                            uint64_t parent_shared, uint64_t *nperm, uint64_t *nshared);
    /* 83 */ int (*bdrv_reopen_bitmaps_rw)(BlockDriverState *bs, Error **errp);
    /* 84 */ bool (*bdrv_can_store_new_dirty_bitmap)(BlockDriverState *bs, const char *name,
                                                     uint32_t granularity, Error **errp);
    /* 85 */ void (*bdrv_remove_persistent_dirty_bitmap)(BlockDriverState *bs,
                                                         const char *name, Error **errp);
    /* 86 */ void (*bdrv_register_buf)(BlockDriverState *bs, void *host, size_t size);
    /* 87 */ void (*bdrv_unregister_buf)(BlockDriverState *bs, void *host);
    /* 88: link in the driver list; the registry changes it in the otherwise
     * constant table. */
    mutable YTailqLink<const BlockDriver> list;
};

/* ---- request limits ---- */

struct BlockLimits {
    uint32_t request_alignment;       /* power of two; offsets and lengths to the driver */
    int32_t max_pdiscard;             /* 0: no limit */
    uint32_t pdiscard_alignment;
    int32_t max_pwrite_zeroes;        /* 0: no limit */
    uint32_t pwrite_zeroes_alignment;
    uint32_t opt_transfer;
    uint32_t max_transfer;            /* 0: unlimited */
    size_t min_mem_alignment;
    size_t opt_mem_alignment;
    int max_iov;
};
typedef struct BlockLimits BlockLimits;

/* ---- tracked requests ---- */

typedef enum BdrvTrackedRequestType : int {
    BDRV_TRACKED_READ = 0,
    BDRV_TRACKED_WRITE = 1,
    BDRV_TRACKED_DISCARD = 2,
} BdrvTrackedRequestType;

/* One request in progress on a node; lives in its coroutine's frame. */
typedef struct BdrvTrackedRequest {
    BlockDriverState *bs;
    int64_t offset;
    unsigned int bytes;
    BdrvTrackedRequestType type;
    bool serialising;
    int64_t overlap_offset; /* the window for overlap tests; only grows */
    unsigned int overlap_bytes;
    YTailqLink<struct BdrvTrackedRequest> list; /* in bs->tracked_requests */
    Coroutine *co;
    CoQueue wait_queue;     /* coroutines waiting for this request to end */
    struct BdrvTrackedRequest *waiting_for;
} BdrvTrackedRequest;

/* ---- roles: the parent side of a link ---- */

struct BdrvChildRole {
    /* The link is never moved by node replacement. */
    bool stay_at_node;
    void (*inherit_options)(int *child_flags, YDict *child_options, int parent_flags,
                            YDict *parent_options);
    void (*change_media)(BdrvChild *child, bool load);
    void (*resize)(BdrvChild *child);
    /* The parent's name for messages, or null. */
    const char *(*get_name)(BdrvChild *child);
    /* How the parent describes itself (new text, caller frees). */
    char *(*get_parent_desc)(BdrvChild *child);
    void (*drained_begin)(BdrvChild *child);
    void (*drained_end)(BdrvChild *child);
    void (*activate)(BdrvChild *child, Error **errp);
    int (*inactivate)(BdrvChild *child);
    void (*attach)(BdrvChild *child);
    void (*detach)(BdrvChild *child);
    int (*update_filename)(BdrvChild *child, BlockDriverState *base, const char *filename,
                           Error **errp);
};

/* The roles of node parents (block.cc). */
extern const BdrvChildRole child_file;
extern const BdrvChildRole child_format;
extern const BdrvChildRole child_backing;

/* ---- links ---- */

struct BdrvChild {
    BlockDriverState *bs;
    char *name;               /* owned copy */
    const BdrvChildRole *role;
    void *opaque;             /* the parent: a node, a backend or a job */
    uint64_t perm;
    uint64_t shared_perm;
    YTailqLink<BdrvChild> next;        /* in the parent node's children */
    YTailqLink<BdrvChild> next_parent; /* in the child node's parents */
};

typedef YTailq<BdrvChild, &BdrvChild::next> BdrvChildList;
typedef YTailq<BdrvChild, &BdrvChild::next_parent> BdrvParentList;

/* ---- operation blockers and context notifiers ---- */

typedef struct BdrvOpBlocker {
    Error *reason; /* owned by whoever blocks */
    YTailqLink<struct BdrvOpBlocker> list;
} BdrvOpBlocker;

typedef struct BdrvAioNotifier {
    void (*attached_aio_context)(AioContext *new_context, void *opaque);
    void (*detach_aio_context)(void *opaque);
    void *opaque;
    bool deleted;
    YTailqLink<struct BdrvAioNotifier> list;
} BdrvAioNotifier;

/* A 64-bit statistic raised atomically (wr_highest_offset). */
typedef struct Stat64 {
    uint64_t value;
} Stat64;

/* Raises s to at least value (compare-and-swap loop). */
static inline void stat64_max(Stat64 *s, uint64_t value)
{
    std::atomic_ref<uint64_t> v(s->value);
    uint64_t cur = v.load();
    while (cur < value && !v.compare_exchange_weak(cur, value)) {
    }
}

static inline uint64_t stat64_get(Stat64 *s)
{
    return std::atomic_ref<uint64_t>(s->value).load();
}

#include "block/dirty-bitmap.h"

/* ---- nodes ---- */

struct BlockDriverState {
    int open_flags;             /* BDRV_O_* */
    bool read_only;
    bool encrypted;
    bool sg;                    /* SCSI-generic device */
    bool probed;                /* the format was found by probing */
    bool force_share;           /* "force-share": children share everything */
    bool implicit;              /* created implicitly by a job */
    const BlockDriver *drv;     /* null when closed or failed */
    /* The driver that a fatal error detached (drv is then null): the close
     * still runs its close slot, so that its state is freed. */
    const BlockDriver *detached_drv;
    void *opaque;               /* the driver's instance_size bytes */
    AioContext *aio_context;
    YTailq<BdrvAioNotifier, &BdrvAioNotifier::list> aio_notifiers;
    bool walking_aio_notifiers;
    char filename[PATH_MAX];
    char backing_file[PATH_MAX];
    char backing_format[16];
    YDict *full_open_options;
    char exact_filename[PATH_MAX];
    BdrvChild *backing;
    BdrvChild *file;
    BlockLimits bl;
    unsigned int supported_write_flags; /* request flags the driver honours on writes */
    unsigned int supported_zero_flags;  /* ... and on zero writes */
    char node_name[32];
    YTailqLink<BlockDriverState> node_list;    /* in graph_bdrv_states (named nodes) */
    YTailqLink<BlockDriverState> bs_list;      /* in all_bdrv_states */
    YTailqLink<BlockDriverState> monitor_list; /* never linked by this library */
    int refcnt;
    YTailq<BdrvOpBlocker, &BdrvOpBlocker::list> op_blockers[BLOCK_OP_TYPE_MAX];
    BlockJob *job;
    BlockDriverState *inherits_from;
    /* While this node opens its backing file: what the opens beneath it
     * compare against to refuse a chain that loops or grows too long (on
     * the stack of bdrv_open_backing_file); null otherwise. */
    struct BdrvBackingOpen *backing_open;
    BdrvChildList children;     /* newest first */
    BdrvParentList parents;     /* newest first */
    YDict *options;
    YDict *explicit_options;
    BlockdevDetectZeroesOptions detect_zeroes;
    Error *backing_blocker;
    int64_t total_sectors;      /* length in sectors, rounded up */
    NotifierWithReturnList before_write_notifiers;
    uint64_t write_threshold_offset;
    NotifierWithReturn write_threshold_notifier;
    YvorMutex dirty_bitmap_mutex;
    BdrvDirtyBitmapList dirty_bitmaps; /* newest first */
    Stat64 wr_highest_offset;
    int copy_on_read;           /* atomic */
    unsigned int in_flight;     /* atomic */
    unsigned int serialising_in_flight; /* atomic */
    AioWait wait;
    unsigned int io_plugged;    /* atomic */
    int enable_write_cache;
    int quiesce_counter;        /* atomic */
    int recursive_quiesce_counter;
    unsigned int write_gen;     /* atomic */
    CoMutex reqs_lock;          /* guards the flush state */
    /*
     * Guards tracked_requests and their wait queues (0 free, 1 held). Not
     * reqs_lock on purpose: it is held for a few list steps and never
     * across a yield, so a waiter spins; free it costs one exchange and a
     * store, where a CoMutex pair costs two read-modify-writes and its
     * bookkeeping, twice per request on every layer.
     */
    uint32_t tracked_lock;      /* atomic */
    YTailq<BdrvTrackedRequest, &BdrvTrackedRequest::list> tracked_requests;
    CoQueue flush_queue;
    bool active_flush_req;
    unsigned int flushed_gen;
};

/* Atomic access to a plain integer field. */
template <typename T> static inline std::atomic_ref<T> yvor_atomic(T &field)
{
    return std::atomic_ref<T>(field);
}

/* ======================================================================
 * Internal operations of the block layer
 * ====================================================================== */

/* ---- graph (block.cc, block/children.cc) ---- */

void bdrv_detach_child(BdrvChild *child);
/* Moves a link to new_bs (or detaches it from its node, for null) without
 * touching permissions. */
void bdrv_replace_child_noperm(BdrvChild *child, BlockDriverState *new_bs);
/* The same, then applies the permissions on both nodes. */
void bdrv_replace_child(BdrvChild *child, BlockDriverState *new_bs);
/* Cumulative permissions of the node's parent links. */
void bdrv_get_cumulative_perm(BlockDriverState *bs, uint64_t *perm, uint64_t *shared_perm);
/* Checks cumulative permissions over bs and its subtree; ignore_children is
 * a GSList of BdrvChild to leave out. 0 or -EPERM with the reason. */
int bdrv_check_perm(BlockDriverState *bs, BlockReopenQueue *q, uint64_t cumulative_perms,
                    uint64_t cumulative_shared_perms, GSList *ignore_children, Error **errp);
/* Checks what a link would take on bs against bs's other parents and below. */
int bdrv_check_update_perm(BlockDriverState *bs, BlockReopenQueue *q, uint64_t new_used_perm,
                           uint64_t new_shared_perm, GSList *ignore_children, Error **errp);
void bdrv_set_perm(BlockDriverState *bs, uint64_t cumulative_perms,
                   uint64_t cumulative_shared_perms);
void bdrv_child_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared);
void bdrv_abort_perm_update(BlockDriverState *bs);
/* Recomputes and applies the cumulative permissions of bs over its subtree;
 * for changes that can only loosen them, so a failed check is a fault. */
void bdrv_refresh_perms_abort_on_error(BlockDriverState *bs);
/* The permissions node bs needs on child_bs through role (and link c). */
void bdrv_child_perm(BlockDriverState *bs, BlockDriverState *child_bs, BdrvChild *c,
                     const BdrvChildRole *role, BlockReopenQueue *reopen_queue,
                     uint64_t parent_perm, uint64_t parent_shared, uint64_t *nperm,
                     uint64_t *nshared);

/* Role callbacks of child_file / child_format / child_backing. */
void bdrv_inherited_options(int *child_flags, YDict *child_options, int parent_flags,
                            YDict *parent_options);
void bdrv_inherited_fmt_options(int *child_flags, YDict *child_options, int parent_flags,
                                YDict *parent_options);
void bdrv_backing_options(int *child_flags, YDict *child_options, int parent_flags,
                          YDict *parent_options);
char *bdrv_child_get_parent_desc(BdrvChild *c);
void bdrv_child_cb_drained_begin(BdrvChild *child);
void bdrv_child_cb_drained_end(BdrvChild *child);
int bdrv_child_cb_inactivate(BdrvChild *child);
void bdrv_child_cb_attach(BdrvChild *child);
void bdrv_child_cb_detach(BdrvChild *child);
/* Backing-link callbacks: the backing node's blockers, the parent's
 * backing name and format, the subtree drain; rewriting the parent image's
 * backing reference (reopening it read-write around the change). */
void bdrv_backing_attach(BdrvChild *c);
void bdrv_backing_detach(BdrvChild *c);
int bdrv_backing_update_filename(BdrvChild *c, BlockDriverState *base, const char *filename,
                                 Error **errp);

/* Stores the node's name (at most 31 characters) and lists it among the
 * named nodes; the caller has checked the name. The node has none yet. */
void bdrv_set_node_name(BlockDriverState *bs, const char *node_name);
/* Closes the node and frees it (refcnt reached 0). */
void bdrv_delete(BlockDriverState *bs);

/* ---- node length (block.cc) ---- */

/* Re-reads the node's length from its driver into total_sectors (rounded up
 * to whole sectors); a driver without a length query gets hint. 0, or
 * -ENOMEDIUM without driver, or the driver's error. */
int refresh_total_sectors(BlockDriverState *bs, int64_t hint);

/* ---- request engine (block/io.cc) ---- */

void bdrv_inc_in_flight(BlockDriverState *bs);
void bdrv_dec_in_flight(BlockDriverState *bs);
void bdrv_wakeup(BlockDriverState *bs);

/* Completion of emulated asynchronous driver calls. */
typedef struct CoroutineIOCompletion {
    Coroutine *coroutine; /* the waiting one; cleared by a completion inside the submission */
    int ret;
} CoroutineIOCompletion;
/*
 * Stores the result and wakes the waiting coroutine. A driver may also call
 * it inside the submission, from the waiting coroutine itself, for a
 * request it finished at once: then it only stores the result, the
 * coroutine does not yield, and the submission returns &bdrv_co_io_em_done.
 */
void bdrv_co_io_em_complete(void *opaque, int ret);
/* What a submission returns for a request that bdrv_co_io_em_complete
 * completed inside it: no live control block (never referenced, cancelled
 * or released). */
extern BlockAIOCB bdrv_co_io_em_done;

/* Zero write at the driver level: no checks, tracking or notifiers. */
int coroutine_fn bdrv_co_do_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int bytes,
                                          BdrvRequestFlags flags);
int coroutine_fn bdrv_co_block_status_above(BlockDriverState *bs, BlockDriverState *base,
                                            bool want_zero, int64_t offset, int64_t bytes,
                                            int64_t *pnum, int64_t *map,
                                            BlockDriverState **file);
/* Driver operations for filters: pass the question to the file / backing node. */
int coroutine_fn bdrv_co_block_status_from_file(BlockDriverState *bs, bool want_zero,
                                                int64_t offset, int64_t bytes, int64_t *pnum,
                                                int64_t *map, BlockDriverState **file);
int coroutine_fn bdrv_co_block_status_from_backing(BlockDriverState *bs, bool want_zero,
                                                   int64_t offset, int64_t bytes,
                                                   int64_t *pnum, int64_t *map,
                                                   BlockDriverState **file);

/* ======================================================================
 * Added by the open, reopen and creation code (block-open.cc,
 * block/create.cc): the internal steps of the open road that drivers,
 * the backend and the creation code call.
 * ====================================================================== */

/* The common options of every node ("bdrv_common"). */
extern YvorOptsList bdrv_runtime_opts;

/* The recursive open; a child open passes flags 0, a parent and its role. */
BlockDriverState *bdrv_open_inherit(const char *filename, const char *reference,
                                    YDict *options, int flags, BlockDriverState *parent,
                                    const BdrvChildRole *child_role, Error **errp);
/* Opens the child described by options[bdref_key] / "bdref_key.*" (the keys
 * leave options); null without error when there is none and allow_none. */
BlockDriverState *bdrv_open_child_bs(const char *filename, YDict *options,
                                     const char *bdref_key, BlockDriverState *parent,
                                     const BdrvChildRole *child_role, bool allow_none,
                                     Error **errp);
/* Names the node and opens drv on it with options; 0 or a negative error. */
int bdrv_open_driver(BlockDriverState *bs, const BlockDriver *drv, const char *node_name,
                     YDict *options, int open_flags, Error **errp);
/* A schema reference: a node name or a record of options. */
BlockDriverState *bdrv_open_blockdev_ref(BlockdevRef *ref, Error **errp);
/* "cache.direct", "cache.no-flush", "read-only" from flags where absent. */
void update_options_from_flags(YDict *options, int flags);
/* The cache and read-write flags from an option set holding all three. */
void update_flags_from_options(int *flags, YvorOpts *opts);
/* The flags a driver's open sees. */
int bdrv_open_flags(BlockDriverState *bs, int flags);

/* Creates an image of format fmt with an optional backing file; see
 * block/create.cc. img_size (uint64)-1 means no size given. */
void bdrv_img_create(const char *filename, const char *fmt, const char *base_filename,
                     const char *base_fmt, char *options, uint64_t img_size, int flags,
                     bool quiet, Error **errp);
/* Creation from a schema record through the driver's bdrv_co_create. */
void ymp_x_blockdev_create(BlockdevCreateOptions *options, Error **errp);

#endif /* BLOCK_BLOCK_INT_H */
