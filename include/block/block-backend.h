/*
 * Block backends: the handles through which code outside the node graph
 * does I/O (the exported disk interface, image creation, format drivers
 * writing new images, jobs, exports).
 *
 * A backend holds at most one link to a root node (role child_root) with the
 * permissions it was given, and offers every request in three forms:
 *   blk_co_*   coroutine: runs the request in the calling coroutine;
 *   blk_p*     synchronous: a coroutine plus polling of the root node's
 *              context until the result is in (inside a coroutine the
 *              request simply runs there);
 *   blk_aio_*  asynchronous: a control block; the callback runs in the
 *              backend's context, never before the starting call returned.
 * Requests are range-checked against the image length (unless writes
 * beyond the end are allowed); a backend without an available medium
 * answers -ENOMEDIUM. Results are 0 (or a byte count where stated) or a
 * negative error number.
 *
 * Ownership: a backend is reference counted (blk_new gives one reference;
 * blk_unref at zero removes the root and frees it). It holds one reference
 * to its root node through the link.
 *
 * Thread: everything belongs to the thread that owns the root node's
 * context (the host's thread in this library). `in_flight` is changed only
 * atomically.
 */
#ifndef BLOCK_BLOCK_BACKEND_H
#define BLOCK_BLOCK_BACKEND_H

#include "yvor/osdep.h"

#include "block/accounting.h"
#include "block/aio.h"
#include "block/block.h"
#include "block/throttle-groups.h"
#include "yapi/yapi-types-block-core.h"
#include "yom/object.h"
#include "yvor/coroutine.h"
#include "yvor/iov.h"
#include "yvor/notify.h"
#include "yvor/option.h"
#include "yvor/typedefs.h"

/* The role of a backend's root link; its opaque is the backend. */
extern const BdrvChildRole child_root;

/*
 * The parts of an attached device that the backend reads. A device model of
 * a hosting process embeds this record first; this library attaches none.
 */
typedef struct DeviceState {
    Object parent_obj;
    char *id; /* owned by the device, or null */
} DeviceState;

/* The legacy drive record: freed with the backend (with its option set and
 * serial text). This library creates none. */
typedef struct DriveInfo {
    YvorOpts *opts;
    char *serial;
} DriveInfo;

/* The attached device's callbacks, any of which may be missing. */
typedef struct BlockDevOps {
    void (*change_media_cb)(void *opaque, bool load, Error **errp);
    void (*eject_request_cb)(void *opaque, bool force);
    bool (*is_tray_open)(void *opaque);
    bool (*is_medium_locked)(void *opaque);
    void (*resize_cb)(void *opaque);
    void (*drained_begin)(void *opaque);
    void (*drained_end)(void *opaque);
} BlockDevOps;

/* The root node's settings as they were when it was last removed. */
typedef struct BlockBackendRootState {
    int open_flags;
    bool read_only;
    BlockdevDetectZeroesOptions detect_zeroes;
} BlockBackendRootState;

/* The part of a backend that its users may embed pointers to: the member
 * through which the backend takes part in a throttle group (I/O limits are
 * on while throttle_group_member.throttle_state is set). */
typedef struct BlockBackendPublic {
    ThrottleGroupMember throttle_group_member;
} BlockBackendPublic;

/* Iteration over the nodes that "all" operations visit. */
typedef enum BdrvNextPhase : int {
    BDRV_NEXT_BACKEND_ROOTS = 0,
    BDRV_NEXT_MONITOR_OWNED = 1,
} BdrvNextPhase;

typedef struct BdrvNextIterator {
    BdrvNextPhase phase;
    BlockBackend *blk;
    BlockDriverState *bs;
} BdrvNextIterator;

/* ---- lifecycle and graph ---- */

/* A new backend without root: one reference, the given permissions, write
 * cache on, error policies "report". */
BlockBackend *blk_new(uint64_t perm, uint64_t shared_perm);
/* A backend over a node opened with bdrv_open (options consumed as the
 * open consumes them). It takes consistent read (and write with
 * BDRV_O_READ_WRITE) unless BDRV_O_NO_IO, resize with BDRV_O_PERM_RESIZE,
 * and shares everything. Null with the open's or the attach's error; then
 * nothing is left behind. */
BlockBackend *blk_new_open(const char *filename, const char *reference, YDict *options,
                           int flags, Error **errp);
/* Attaches bs as root with the backend's permissions and takes a new
 * reference to it; -EPERM with the reason when the attach is refused. */
int blk_insert_bs(BlockBackend *blk, BlockDriverState *bs, Error **errp);
/* Records the root state, detaches the root link and drops its reference.
 * A root is required. */
void blk_remove_bs(BlockBackend *blk);
/* Removes the root of every backend that has one. */
void blk_remove_all_bs(void);
/* The root node, or null. */
BlockDriverState *blk_bs(BlockBackend *blk);
void blk_ref(BlockBackend *blk);
/* Null does nothing; at zero the backend (which must have no name and no
 * device) removes its root and is freed. */
void blk_unref(BlockBackend *blk);
/* 0 for null. */
int blk_get_refcnt(BlockBackend *blk);
/* Applies the permissions on the root (unless inactive) and stores them;
 * the graph's refusal is returned (-EPERM) and nothing is stored. */
int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp);
void blk_get_perm(BlockBackend *blk, uint64_t *perm, uint64_t *shared_perm);

/* ---- names and iteration ---- */

/* Names the backend; false with "Invalid device name", "Device with id
 * '%s' already exists" or "Device name '%s' conflicts with an existing node
 * name". The backend must be unnamed and name non-empty. */
bool monitor_add_blk(BlockBackend *blk, const char *name, Error **errp);
void monitor_remove_blk(BlockBackend *blk);
/* The name, or the empty text. */
const char *blk_name(const BlockBackend *blk);
BlockBackend *blk_by_name(const char *name);
/* Named backends in naming order (null starts and ends). */
BlockBackend *blk_next(BlockBackend *blk);
/* All backends in creation order (null starts and ends). */
BlockBackend *blk_all_next(BlockBackend *blk);
BlockBackend *blk_by_dev(void *dev);
BlockBackendPublic *blk_get_public(BlockBackend *blk);
BlockBackend *blk_by_public(BlockBackendPublic *public_);
DriveInfo *blk_legacy_dinfo(BlockBackend *blk);
/* Only once per backend. */
DriveInfo *blk_set_legacy_dinfo(BlockBackend *blk, DriveInfo *dinfo);
/* A record that no backend holds stops the process. */
BlockBackend *blk_by_legacy_dinfo(DriveInfo *dinfo);
/* True when the first child_root parent link of bs belongs to a backend. */
bool bdrv_has_blk(BlockDriverState *bs);
/* True when every parent link of bs is a backend's root link. */
bool bdrv_is_root_node(BlockDriverState *bs);
/* The root node of each backend once, then the nodes owned by the
 * management layer (none). The iterator holds references to the backend
 * and node it last yielded; bdrv_next_cleanup drops them for a caller that
 * stops early. Thread: main context only. */
BlockDriverState *bdrv_first(BdrvNextIterator *it);
BlockDriverState *bdrv_next(BdrvNextIterator *it);
void bdrv_next_cleanup(BdrvNextIterator *it);

/* ---- queries on the root ---- */

/* -ENOMEDIUM unless available. */
int64_t blk_getlength(BlockBackend *blk);
int64_t blk_nb_sectors(BlockBackend *blk);
bool blk_is_read_only(BlockBackend *blk);
bool blk_is_sg(BlockBackend *blk);
int blk_get_flags(BlockBackend *blk);
/* A root node whose medium is inserted. */
bool blk_is_inserted(BlockBackend *blk);
/* Inserted, and no device tray open. */
bool blk_is_available(BlockBackend *blk);
uint32_t blk_get_max_transfer(BlockBackend *blk);
/* A root is required. */
int blk_get_max_iov(BlockBackend *blk);
AioContext *blk_get_aio_context(BlockBackend *blk);
void blk_io_plug(BlockBackend *blk);
void blk_io_unplug(BlockBackend *blk);
void *blk_try_blockalign(BlockBackend *blk, size_t size);
void *blk_blockalign(BlockBackend *blk, size_t size);
void blk_register_buf(BlockBackend *blk, void *host, size_t size);
void blk_unregister_buf(BlockBackend *blk, void *host);
/* bdrv_make_zero on the root link. */
int blk_make_zero(BlockBackend *blk, BdrvRequestFlags flags);
/* Resizes the root node (the backend must hold BLK_PERM_RESIZE); "No
 * medium inserted" (-ENOMEDIUM) unless available. */
int blk_truncate(BlockBackend *blk, int64_t offset, PreallocMode prealloc, Error **errp);
/* Re-activates the root node; "Device '%s' has no medium" without one. */
void blk_invalidate_cache(BlockBackend *blk, Error **errp);
/* The root node's length in sectors; 0 without a root (or on failure). */
void blk_get_geometry(BlockBackend *blk, uint64_t *nb_sectors_ptr);
/* The root node's answers; -ENOMEDIUM unless available. */
int blk_probe_blocksizes(BlockBackend *blk, BlockSizes *bsz);
int blk_probe_geometry(BlockBackend *blk, HDGeometry *geo);
/* Nothing without a root. */
void blk_lock_medium(BlockBackend *blk, bool locked);
/* Operation blockers of the root node: not blocked, and nothing to change,
 * without one. */
bool blk_op_is_blocked(BlockBackend *blk, BlockOpType op, Error **errp);
void blk_op_unblock(BlockBackend *blk, BlockOpType op, Error *reason);
void blk_op_block_all(BlockBackend *blk, Error *reason);
void blk_op_unblock_all(BlockBackend *blk, Error *reason);

/* ---- settings, devices, root state ---- */

void blk_set_allow_write_beyond_eof(BlockBackend *blk, bool allow);
void blk_set_force_allow_inactivate(BlockBackend *blk);
void blk_set_guest_block_size(BlockBackend *blk, int align);
/* -EBUSY when a device is attached; takes a backend reference. */
int blk_attach_dev(BlockBackend *blk, DeviceState *dev);
void blk_attach_dev_legacy(BlockBackend *blk, void *dev);
void blk_detach_dev(BlockBackend *blk, void *dev);
void *blk_get_attached_dev(BlockBackend *blk);
/* Caller frees. */
char *blk_get_attached_dev_id(BlockBackend *blk);
void blk_set_dev_ops(BlockBackend *blk, const BlockDevOps *ops, void *opaque);
void blk_dev_change_media_cb(BlockBackend *blk, bool load, Error **errp);
bool blk_dev_has_removable_media(BlockBackend *blk);
bool blk_dev_has_tray(BlockBackend *blk);
void blk_dev_eject_request(BlockBackend *blk, bool force);
bool blk_dev_is_tray_open(BlockBackend *blk);
bool blk_dev_is_medium_locked(BlockBackend *blk);
/* Records the root node's open flags, read-only flag and zero detection. */
void blk_update_root_state(BlockBackend *blk);
BlockBackendRootState *blk_get_root_state(BlockBackend *blk);
int blk_get_open_flags_from_root_state(BlockBackend *blk);
bool blk_get_detect_zeroes_from_root_state(BlockBackend *blk);
/* Opens (eject_flag true) or closes the tray: the root node's eject, then
 * the tray event with the backend's name and device id. */
void blk_eject(BlockBackend *blk, bool eject_flag);
/* Moves the root node's subtree (and the throttle timers, with I/O limits
 * on) to new_context; nothing without a root. Thread: the root's old
 * context. */
void blk_set_aio_context(BlockBackend *blk, AioContext *new_context);
/* Registers the callbacks (newest first) and on the root node, if any. */
void blk_add_aio_context_notifier(BlockBackend *blk,
                                  void (*attached_aio_context)(AioContext *new_context,
                                                               void *opaque),
                                  void (*detach_aio_context)(void *opaque), void *opaque);
/* Removes them; callbacks that were never added stop the process. */
void blk_remove_aio_context_notifier(BlockBackend *blk,
                                     void (*attached_aio_context)(AioContext *, void *),
                                     void (*detach_aio_context)(void *), void *opaque);
/* The notifiers run with the backend as data. */
void blk_add_remove_bs_notifier(BlockBackend *blk, Notifier *notify);
void blk_add_insert_bs_notifier(BlockBackend *blk, Notifier *notify);

/* ---- requests ---- */

/* Coroutine: may yield. */
int coroutine_fn blk_co_preadv(BlockBackend *blk, int64_t offset, unsigned int bytes,
                               YVORIOVector *yiov, BdrvRequestFlags flags);
int coroutine_fn blk_co_pwritev(BlockBackend *blk, int64_t offset, unsigned int bytes,
                                YVORIOVector *yiov, BdrvRequestFlags flags);
int coroutine_fn blk_co_pwrite_zeroes(BlockBackend *blk, int64_t offset, int bytes,
                                      BdrvRequestFlags flags);
int coroutine_fn blk_co_pdiscard(BlockBackend *blk, int64_t offset, int bytes);
int coroutine_fn blk_co_flush(BlockBackend *blk);
int coroutine_fn blk_co_ioctl(BlockBackend *blk, int req, void *buf);

/* Synchronous: blk_pread / blk_pwrite give the byte count on success. */
int blk_pread(BlockBackend *blk, int64_t offset, void *buf, int count);
int blk_pwrite(BlockBackend *blk, int64_t offset, const void *buf, int count,
               BdrvRequestFlags flags);
int blk_pwrite_zeroes(BlockBackend *blk, int64_t offset, int bytes, BdrvRequestFlags flags);
int blk_pwrite_compressed(BlockBackend *blk, int64_t offset, const void *buf, int count);
int blk_pdiscard(BlockBackend *blk, int64_t offset, int bytes);
int blk_flush(BlockBackend *blk);
int blk_ioctl(BlockBackend *blk, int req, void *buf);
/* The range check, then blk_pread with I/O limits off. */
int blk_pread_unthrottled(BlockBackend *blk, int64_t offset, uint8_t *buf, int count);

/* Asynchronous: the callback runs once, from the backend's context, after
 * the starting call has returned. */
BlockAIOCB *blk_aio_preadv(BlockBackend *blk, int64_t offset, YVORIOVector *yiov,
                           BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *blk_aio_pwritev(BlockBackend *blk, int64_t offset, YVORIOVector *yiov,
                            BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *blk_aio_pwrite_zeroes(BlockBackend *blk, int64_t offset, int count,
                                  BdrvRequestFlags flags, BlockCompletionFunc *cb,
                                  void *opaque);
BlockAIOCB *blk_aio_pdiscard(BlockBackend *blk, int64_t offset, int bytes,
                             BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *blk_aio_flush(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *blk_aio_ioctl(BlockBackend *blk, int req, void *buf,
                          BlockCompletionFunc *cb, void *opaque);
/* Completes with ret without doing anything. */
BlockAIOCB *blk_abort_aio_request(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque,
                                  int ret);
void blk_aio_cancel(BlockAIOCB *acb);
void blk_aio_cancel_async(BlockAIOCB *acb);
/* A control block of class info for the root node. */
void *blk_aio_get(const AIOCBInfo *aiocb_info, BlockBackend *blk, BlockCompletionFunc *cb,
                  void *opaque);

/* -ENOMEDIUM unless available; with the write cache off a complete save is
 * also flushed. Result: size, or a negative error. */
int blk_save_vmstate(BlockBackend *blk, const uint8_t *buf, int64_t pos, int size);
int blk_load_vmstate(BlockBackend *blk, uint8_t *buf, int64_t pos, int size);

/* ---- write cache, error policy and I/O status ---- */

/* With the write cache off, every write carries BDRV_REQ_FUA. */
void blk_set_enable_write_cache(BlockBackend *blk, bool wce);
bool blk_enable_write_cache(BlockBackend *blk);
void blk_set_on_error(BlockBackend *blk, BlockdevOnError on_read_error,
                      BlockdevOnError on_write_error);
BlockdevOnError blk_get_on_error(BlockBackend *blk, bool is_read);
/* The action the policy of the direction asks for `error` (a positive
 * error number); the "auto" policy stops the process. */
BlockErrorAction blk_get_error_action(BlockBackend *blk, bool is_read, int error);
/* Carries out action: stop records the error in the I/O status and asks
 * the host to stop; the others send the block I/O error event. */
void blk_error_action(BlockBackend *blk, BlockErrorAction action, bool is_read, int error);
void blk_iostatus_enable(BlockBackend *blk);
void blk_iostatus_disable(BlockBackend *blk);
/* Enabled, and a policy (write: enospc or stop; read: stop) can stop. */
bool blk_iostatus_is_enabled(const BlockBackend *blk);
BlockDeviceIoStatus blk_iostatus(const BlockBackend *blk);
void blk_iostatus_reset(BlockBackend *blk);
/* Keeps a status already set; ENOSPC gives NOSPACE, others FAILED. */
void blk_iostatus_set_err(BlockBackend *blk, int error);

/* The backend's accounting record. */
BlockAcctStats *blk_get_stats(BlockBackend *blk);

/* ---- I/O limits ---- */

/* Applies cfg to the backend's group (limits must be on). */
void blk_set_io_limits(BlockBackend *blk, ThrottleConfig *cfg);
/* Joins the group of that name; limits must be off. */
void blk_io_limits_enable(BlockBackend *blk, const char *group);
/* Leaves the group, inside a drained section of the root; limits must be on. */
void blk_io_limits_disable(BlockBackend *blk);
/* Moves to another group when the limits are on and the name differs. */
void blk_io_limits_update_group(BlockBackend *blk, const char *group);

/* ---- drain and commit ---- */

/* Waits until the backend's asynchronous requests have completed, inside a
 * drained section of the root node. */
void blk_drain(BlockBackend *blk);
void blk_drain_all(void);
/* Commits every inserted root node with a backing link; the first error. */
int blk_commit_all(void);

#endif /* BLOCK_BLOCK_BACKEND_H */
