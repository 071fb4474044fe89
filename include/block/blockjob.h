/*
 * Block jobs: long-running background work (mirror, commit, backup) on
 * block nodes, one coroutine per job in its node's context.
 *
 * The framework keeps the global job list, creates jobs (ID rules, node
 * blockers), runs the status machine and the verb table, pauses, sleeps and
 * wakes jobs, cancels them, groups them in transactions, runs the
 * completion sequence (prepare, commit or abort, clean, callback, events)
 * in the main loop, and keeps speed limits. Each job kind supplies a
 * BlockJobDriver table; its own state record begins with a BlockJob.
 *
 * Thread: the host's thread, under the job's context (the main context in
 * this library). block_job_mutex guards `busy` and the sleep timer between
 * a waker and the job.
 */
#ifndef BLOCK_BLOCKJOB_H
#define BLOCK_BLOCKJOB_H

#include "yvor/osdep.h"

#include "block/block.h"
#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "yapi/yapi-types-block-core.h"
#include "yvor/coroutine.h"
#include "yvor/queue.h"
#include "yvor/timer.h"
#include "yvor/typedefs.h"

/* Slice length of every job's rate limit (100 ms). */
#define JOB_RATE_SLICE_NS 100000000ULL

/* A quota of bytes per time slice. */
typedef struct RateLimit {
    int64_t slice_start_time;
    int64_t slice_end_time;
    uint64_t slice_quota;
    uint64_t slice_ns;
    uint64_t dispatched;
} RateLimit;

/* quota = speed * slice_ns / 1e9, at least 1 byte. */
void ratelimit_set_speed(RateLimit *limit, uint64_t speed, uint64_t slice_ns);
/* Charges n bytes; the delay in ns before the next piece of work. */
int64_t ratelimit_calculate_delay(RateLimit *limit, uint64_t n);

typedef enum BlockJobCreateFlags {
    BLOCK_JOB_DEFAULT = 0,
    BLOCK_JOB_INTERNAL = 1,
    BLOCK_JOB_MANUAL_FINALIZE = 2,
    BLOCK_JOB_MANUAL_DISMISS = 4,
} BlockJobCreateFlags;

typedef struct BlockJobDriver BlockJobDriver;
typedef struct BlockJobTxn BlockJobTxn;

struct BlockJob {
    const BlockJobDriver *driver;
    BlockBackend *blk;        /* owned */
    char *id;                 /* owned; null for an internal job */
    Coroutine *co;
    bool cancelled;
    bool force;
    int pause_count;
    bool user_paused;
    bool busy;
    bool paused;
    bool ready;
    bool deferred_to_main_loop;
    YTailqLink<BlockJob> job_list;
    BlockDeviceIoStatus iostatus;
    int64_t offset;
    int64_t len;
    int64_t speed;
    BlockCompletionFunc *cb;
    void *opaque;
    Error *blocker;
    GSList *nodes;            /* of BdrvChild */
    int refcnt;
    bool completed;
    int ret;
    YVORTimer sleep_timer;
    BlockJobStatus status;
    bool auto_finalize;
    bool auto_dismiss;
    BlockJobTxn *txn;
    YTailqLink<BlockJob> txn_list;
};

struct BlockJobDriver {
    size_t instance_size;
    BlockJobType job_type;
    void (*set_speed)(BlockJob *job, int64_t speed, Error **errp);
    CoroutineEntry *start;
    void (*complete)(BlockJob *job, Error **errp);
    int (*prepare)(BlockJob *job);
    void (*commit)(BlockJob *job);
    void (*abort)(BlockJob *job);
    void (*clean)(BlockJob *job);
    void (*pause)(BlockJob *job);
    void (*resume)(BlockJob *job);
    void (*attached_aio_context)(BlockJob *job, AioContext *new_context);
    void (*drain)(BlockJob *job);
};

struct BlockJobTxn {
    bool aborting;
    YTailq<BlockJob, &BlockJob::txn_list> jobs; /* newest first */
    int refcnt;
};

typedef void BlockJobDeferToMainLoopFn(BlockJob *job, void *opaque);

/* The role of a job's links: stays at its node; drains pause the job. */
extern const BdrvChildRole child_job;

/* ---- creation and life ---- */

/* A new job (status created, not started) or null with an error. */
void *block_job_create(const char *job_id, const BlockJobDriver *driver, BlockJobTxn *txn,
                       BlockDriverState *bs, uint64_t perm, uint64_t shared_perm, int64_t speed,
                       int flags, BlockCompletionFunc *cb, void *opaque, Error **errp);
void block_job_start(BlockJob *job);
/* Makes the job hold bs too; 0 or -EPERM. */
int block_job_add_bdrv(BlockJob *job, const char *name, BlockDriverState *bs, uint64_t perm,
                       uint64_t shared_perm, Error **errp);
void block_job_remove_all_bdrv(BlockJob *job);
/* Disposes of a created job that is not wanted. */
void block_job_early_fail(BlockJob *job);
void block_job_ref(BlockJob *job);
void block_job_unref(BlockJob *job);
BlockJobTxn *block_job_txn_new(void);
void block_job_txn_unref(BlockJobTxn *txn);
void block_job_txn_add_job(BlockJobTxn *txn, BlockJob *job);

/* ---- from inside the job's coroutine ---- */

void coroutine_fn block_job_sleep_ns(BlockJob *job, int64_t ns);
void coroutine_fn block_job_yield(BlockJob *job);
void coroutine_fn block_job_pause_point(BlockJob *job);
bool block_job_is_cancelled(BlockJob *job);
void block_job_event_ready(BlockJob *job);
/* error is a positive error number. */
BlockErrorAction block_job_error_action(BlockJob *job, BlockdevOnError on_err, int is_read,
                                        int error);
void block_job_completed(BlockJob *job, int ret);
/* Runs fn(job, opaque) from a bottom half of the main loop; the job's
 * coroutine must not be entered any more afterwards. */
void block_job_defer_to_main_loop(BlockJob *job, BlockJobDeferToMainLoopFn *fn, void *opaque);

/* ---- verbs and queries ---- */

int block_job_user_pause(BlockJob *job, Error **errp);
bool block_job_user_paused(BlockJob *job);
void block_job_user_resume(BlockJob *job, Error **errp);
void block_job_user_cancel(BlockJob *job, bool force, Error **errp);
void block_job_cancel(BlockJob *job, bool force);
void block_job_set_speed(BlockJob *job, int64_t speed, Error **errp);
int block_job_complete(BlockJob *job, Error **errp);
int block_job_finalize(BlockJob *job, Error **errp);
/* Clears *jobptr on success. */
void block_job_dismiss(BlockJob **jobptr, Error **errp);
/* The job's result (-ECANCELED for a cancelled job that ended with 0). */
int block_job_cancel_sync(BlockJob *job);
int block_job_complete_sync(BlockJob *job, Error **errp);
/* Cancels every job and waits for each to finish. */
void block_job_cancel_sync_all(void);
void block_job_pause_all(void);
void block_job_resume_all(void);
void block_job_enter(BlockJob *job);
BlockJobInfo *block_job_query(BlockJob *job, Error **errp);
BlockJob *block_job_get(const char *id);
/* Null gives the first job. */
BlockJob *block_job_next(BlockJob *job);
bool block_job_is_internal(BlockJob *job);
/* Sets a failed job's I/O status back to OK (the job must be user-paused). */
void block_job_iostatus_reset(BlockJob *job);

/* ---- job kinds ---- */

/* Starts a commit job that merges the segment top..base below the active
 * node bs (top differs from bs) into base, then drops the segment from the
 * chain, recording backing_file_str in the node above it. */
void commit_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                  BlockDriverState *top, int64_t speed, BlockdevOnError on_error,
                  const char *backing_file_str, const char *filter_node_name, Error **errp);

/* A cluster range being copied by a backup job, or registered by a caller
 * so that copy steps wait for it. */
typedef struct CowRequest {
    BlockJob *job; /* the job whose list holds the range */
    int64_t start_byte;
    int64_t end_byte;
    YTailqLink<struct CowRequest> list;
    CoQueue wait_queue; /* coroutines waiting for the range */
} CowRequest;

/* Creates (does not start) a backup job copying bs to target in sync_mode;
 * sync_bitmap only for the incremental mode. */
BlockJob *backup_job_create(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                            int64_t speed, MirrorSyncMode sync_mode, BdrvDirtyBitmap *sync_bitmap,
                            bool compress, BlockdevOnError on_source_error,
                            BlockdevOnError on_target_error, int creation_flags,
                            BlockCompletionFunc *cb, void *opaque, BlockJobTxn *txn, Error **errp);
/* Sync mode none: every cluster is copied again before its next write. */
void backup_do_checkpoint(BlockJob *job, Error **errp);
/* Coroutine: waits until no copy step overlaps the cluster-aligned range. */
void coroutine_fn backup_wait_for_overlapping_requests(BlockJob *job, int64_t offset,
                                                       uint64_t bytes);
void backup_cow_request_begin(CowRequest *req, BlockJob *job, int64_t offset, uint64_t bytes);
void coroutine_fn backup_cow_request_end(CowRequest *req);

/* What happens to the target's backing chain when a mirror ends. */
typedef enum BlockMirrorBackingMode {
    MIRROR_SOURCE_BACKING_CHAIN = 0, /* the target's backing becomes the source's */
    MIRROR_OPEN_BACKING_CHAIN = 1,   /* the target opens its own backing file */
    MIRROR_LEAVE_BACKING_CHAIN = 2,  /* the target's chain stays as it is */
} BlockMirrorBackingMode;

/* Starts a mirror of bs to target (mode top, full or none); on completion
 * the target replaces bs, or the node named `replaces`. */
void mirror_start(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                  const char *replaces, int64_t speed, uint32_t granularity, int64_t buf_size,
                  MirrorSyncMode mode, BlockMirrorBackingMode backing_mode,
                  BlockdevOnError on_source_error, BlockdevOnError on_target_error, bool unmap,
                  const char *filter_node_name, Error **errp);
/* Starts an active commit of bs into base (a backing node of bs); on
 * completion base replaces bs. */
void commit_active_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                         int creation_flags, int64_t speed, BlockdevOnError on_error,
                         const char *filter_node_name, BlockCompletionFunc *cb, void *opaque,
                         bool auto_complete, Error **errp);

/* Copies the node's top layer into its backing node, then empties the
 * node; 0 or a negative error (-ENOMEDIUM without driver, -ENOTSUP without
 * backing link). */
int bdrv_commit(BlockDriverState *bs);

#endif /* BLOCK_BLOCKJOB_H */
