/*
 * Block backends: the handle, its root link and role, permissions, names,
 * devices, context notifiers, the whole-graph node iteration, and the
 * requests in their coroutine, synchronous and asynchronous forms with the
 * error policy, I/O status and drain.
 *
 * Invariants kept here:
 *  (1) A backend holds exactly one node reference through `root` while it
 *      has one; blk_insert_bs takes it, blk_remove_bs drops it.
 *  (2) `in_flight` counts asynchronous requests from their start until
 *      their callback has been called; drain waits for it to reach 0, and
 *      a backend is drained before it is freed, so no completion ever runs
 *      on freed memory.
 *  (3) An asynchronous callback never runs inside the call that started
 *      the request: a request that ends during its own start completes from
 *      a bottom half of the backend's context.
 */
#include "yvor/osdep.h"

#include "block/block-backend.h"

#include "block/block_int.h"
#include "block/blockjob.h"
#include "trace/trace-block.h"
#include "yapi/yapi-events-block-core.h"
#include "yapi/yapi-events-block.h"
#include "yvor/error.h"
#include "yvor/queue.h"
#include "yvor/stubs/monitor.h"
#include "yvor/stubs/runstate.h"

/* The schema's run state of an incoming migration. */
enum { RUN_STATE_INMIGRATE = 1 };

// A pair of context callbacks kept on the backend and not just on the node, so that it survives a
// change of medium: blk_root_attach registers the entries with the new node and blk_root_detach
// takes them off the old one. The two functions and opaque together identify an entry when it is
// removed.
typedef struct BlockBackendAioNotifier {
    void (*attached_aio_context)(AioContext *new_context, void *opaque);
    void (*detach_aio_context)(void *opaque);
    void *opaque;
    YTailqLink<struct BlockBackendAioNotifier> list;
} BlockBackendAioNotifier;

// Name, device and root are separate ties: a name puts the backend on the monitor list, a device
// holds a reference to the backend, and the root holds the node. Name and device must both be gone
// before blk_delete runs, while a remaining root is removed there.
struct BlockBackend {
    // Null while the backend is unnamed. Name and membership in monitor_block_backends change
    // together.
    char *name;
    int refcnt;
    BdrvChild *root;
    DriveInfo *legacy_dinfo;
    YTailqLink<BlockBackend> link;
    YTailqLink<BlockBackend> monitor_link;
    // Embedded by value, so that blk_by_public can step back from its address to the backend.
    BlockBackendPublic public_;
    // The attached device, which holds one reference to the backend. It may be treated as a
    // DeviceState only while legacy_dev is false.
    void *dev;
    bool legacy_dev;
    const BlockDevOps *dev_ops;
    void *dev_opaque;
    int guest_block_size;
    // Settings of the last node, saved on its removal, so that questions about flags still have an
    // answer while the drive is empty.
    BlockBackendRootState root_state;
    bool enable_write_cache;
    BlockAcctStats stats;
    BlockdevOnError on_read_error;
    BlockdevOnError on_write_error;
    bool iostatus_enabled;
    BlockDeviceIoStatus iostatus;
    // Kept even while the root link has been reduced to no permissions, so that activation knows
    // what to ask for.
    uint64_t perm;
    uint64_t shared_perm;
    // True after an inactivation, or when a device was attached during incoming migration. While
    // it is set, blk_set_perm records values without touching the root link.
    bool disable_perm;
    bool allow_write_beyond_eof;
    NotifierList remove_bs_notifiers;
    NotifierList insert_bs_notifiers;
    YTailq<BlockBackendAioNotifier, &BlockBackendAioNotifier::list> aio_notifiers;
    // Nesting depth of drained sections. The device is told on the step from 0 to 1 and on the
    // step back from 1 to 0, not in between.
    int quiesce_counter;
    // Non-null while blk_vm_state_changed is registered, which keeps a second activation from
    // registering it again.
    VMChangeStateEntry *vmsh;
    bool force_allow_inactivate;
    unsigned int in_flight; /* atomic */
    AioWait wait;
};

/* All backends in creation order, and the named ones in naming order. */
static YTailq<BlockBackend, &BlockBackend::link> block_backends;
// Entries here have a non-null name, so blk_by_name can compare without a check.
static YTailq<BlockBackend, &BlockBackend::monitor_link> monitor_block_backends;

static void blk_root_change_media(BdrvChild *child, bool load);
static void blk_root_resize(BdrvChild *child);
static const char *blk_root_get_name(BdrvChild *child);
static char *blk_root_get_parent_desc(BdrvChild *child);
static void blk_root_inherit_options(int *child_flags, YDict *child_options, int parent_flags,
                                     YDict *parent_options);
static void blk_root_drained_begin(BdrvChild *child);
static void blk_root_drained_end(BdrvChild *child);
static void blk_root_activate(BdrvChild *child, Error **errp);
static int blk_root_inactivate(BdrvChild *child);
static void blk_root_attach(BdrvChild *child);
static void blk_root_detach(BdrvChild *child);

// The address of this role doubles as a mark: bdrv_first_blk and bdrv_is_root_node compare against
// it to tell a backend's link from a link between nodes.
const BdrvChildRole child_root = {
    .stay_at_node = false,
    .inherit_options = blk_root_inherit_options,
    .change_media = blk_root_change_media,
    .resize = blk_root_resize,
    .get_name = blk_root_get_name,
    .get_parent_desc = blk_root_get_parent_desc,
    .drained_begin = blk_root_drained_begin,
    .drained_end = blk_root_drained_end,
    .activate = blk_root_activate,
    .inactivate = blk_root_inactivate,
    .attach = blk_root_attach,
    .detach = blk_root_detach,
};

/* ======================================================================
 * Lifecycle
 * ====================================================================== */

BlockBackend *blk_new(uint64_t perm, uint64_t shared_perm)
{
    // Zero-filled, so root, name, device, throttle state and counters start as null or 0. The
    // lines below set the fields that need another default.
    BlockBackend *blk = g_new0(BlockBackend, 1);
    blk->refcnt = 1;
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    blk->enable_write_cache = true;
    blk->guest_block_size = 512;
    blk->on_read_error = BLOCKDEV_ON_ERROR_REPORT;
    blk->on_write_error = BLOCKDEV_ON_ERROR_REPORT;
    blk->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
    notifier_list_init(&blk->remove_bs_notifiers);
    notifier_list_init(&blk->insert_bs_notifiers);
    block_acct_init(&blk->stats);
    // From here on blk_all_next finds the backend, even though it has neither root nor name yet.
    block_backends.insert_tail(blk);
    return blk;
}

BlockBackend *blk_new_open(const char *filename, const char *reference, YDict *options,
                           int flags, Error **errp)
{
    uint64_t perm = 0;
    // BDRV_O_NO_IO wins over BDRV_O_READ_WRITE: with both set, neither read nor write permission
    // is requested. Resize is judged separately, so it can be requested without I/O.
    if (!(flags & BDRV_O_NO_IO)) {
        perm |= BLK_PERM_CONSISTENT_READ;
        if (flags & BDRV_O_READ_WRITE) {
            perm |= BLK_PERM_WRITE;
        }
    }
    if (flags & BDRV_O_PERM_RESIZE) {
        perm |= BLK_PERM_RESIZE;
    }

    BlockBackend *blk = blk_new(perm, BLK_PERM_ALL);
    BlockDriverState *bs = bdrv_open(filename, reference, options, flags, errp);
    if (!bs) {
        blk_unref(blk);
        return nullptr;
    }
    /* The open's node reference passes to the root link. */
    blk->root = bdrv_root_attach_child(bs, "root", &child_root, perm, BLK_PERM_ALL, blk, errp);
    if (!blk->root) {
        // Without a root link, the reference obtained from bdrv_open still belongs to this
        // function.
        bdrv_unref(bs);
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

static void drive_info_free(DriveInfo *dinfo)
{
    if (!dinfo) {
        return;
    }
    if (dinfo->opts) {
        yvor_opts_del(dinfo->opts);
    }
    g_free(dinfo->serial);
    g_free(dinfo);
}

static void blk_delete(BlockBackend *blk)
{
    // Name and device must have been taken off first. Otherwise the monitor list or the device
    // would keep a pointer to freed memory.
    yvor_assert(!blk->refcnt);
    yvor_assert(!blk->name);
    yvor_assert(!blk->dev);
    // Limits go before the root, while blk_io_limits_disable can still drain the node to empty the
    // throttle queue.
    if (blk->public_.throttle_group_member.throttle_state) {
        blk_io_limits_disable(blk);
    }
    if (blk->root) {
        blk_remove_bs(blk);
    }
    if (blk->vmsh) {
        yvor_del_vm_change_state_handler(blk->vmsh);
        blk->vmsh = nullptr;
    }
    // Checked after the root has gone, because blk_remove_bs still notifies the first list and a
    // listener may take itself off during that call.
    yvor_assert(!blk->remove_bs_notifiers.notifiers.lh_first);
    yvor_assert(!blk->insert_bs_notifiers.notifiers.lh_first);
    yvor_assert(blk->aio_notifiers.empty());
    block_backends.remove(blk);
    drive_info_free(blk->legacy_dinfo);
    block_acct_cleanup(&blk->stats);
    g_free(blk);
}

void blk_ref(BlockBackend *blk)
{
    blk->refcnt++;
}

void blk_unref(BlockBackend *blk)
{
    if (!blk) {
        return;
    }
    yvor_assert(blk->refcnt > 0);
    if (blk->refcnt > 1) {
        blk->refcnt--;
        return;
    }
    /* Asynchronous requests still hold the backend in their control blocks:
     * let them complete before the memory goes. A callback may take a new
     * reference meanwhile; then the backend stays. */
    blk_drain(blk);
    // The drain ran with this caller's reference still counted. If a callback took another one,
    // the count is 2 here, the decrement leaves 1, and the backend lives on.
    yvor_assert(blk->refcnt >= 1);
    if (--blk->refcnt == 0) {
        blk_delete(blk);
    }
}

int blk_get_refcnt(BlockBackend *blk)
{
    return blk ? blk->refcnt : 0;
}

BlockDriverState *blk_bs(BlockBackend *blk)
{
    // Null means an empty drive. Insertion and removal change the answer, so callers should not
    // keep it across either.
    return blk->root ? blk->root->bs : nullptr;
}

// Needs a backend without a root. The link gets a reference of its own, so the caller's reference
// to bs is untouched on success and on failure, and after a failure the backend is still empty.
int blk_insert_bs(BlockBackend *blk, BlockDriverState *bs, Error **errp)
{
    yvor_assert(!blk->root);
    bdrv_ref(bs);
    blk->root = bdrv_root_attach_child(bs, "root", &child_root, blk->perm, blk->shared_perm,
                                       blk, errp);
    if (!blk->root) {
        bdrv_unref(bs);
        return -EPERM;
    }
    // Listeners run after root is set, so they can already reach the new node through blk_bs.
    notifier_list_notify(&blk->insert_bs_notifiers, blk);
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    if (tgm->throttle_state) {
        // The throttle member was left in the default context by blk_remove_bs, or registered
        // there while the drive was empty. It has to follow the new node's context.
        throttle_group_detach_aio_context(tgm);
        throttle_group_attach_aio_context(tgm, bdrv_get_aio_context(bs));
    }
    return 0;
}

void blk_update_root_state(BlockBackend *blk)
{
    // There must still be a node to copy from, which is why blk_remove_bs calls this before it
    // drops the link.
    yvor_assert(blk->root);
    BlockDriverState *bs = blk->root->bs;
    blk->root_state.open_flags = bs->open_flags;
    blk->root_state.read_only = bs->read_only;
    blk->root_state.detect_zeroes = bs->detect_zeroes;
}

void blk_remove_bs(BlockBackend *blk)
{
    yvor_assert(blk->root);
    // Listeners are told first, while they can still use the node.
    notifier_list_notify(&blk->remove_bs_notifiers, blk);
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    if (tgm->throttle_state) {
        BlockDriverState *bs = blk->root->bs;
        // The drain keeps requests from waiting in the throttle queue while the member moves from
        // the node's context to the default one.
        bdrv_drained_begin(bs);
        throttle_group_detach_aio_context(tgm);
        throttle_group_attach_aio_context(tgm, yvor_get_aio_context());
        bdrv_drained_end(bs);
    }
    blk_update_root_state(blk);
    BdrvChild *root = blk->root;
    bdrv_root_unref_child(root);
    blk->root = nullptr;
}

void blk_remove_all_bs(void)
{
    for (BlockBackend *blk = block_backends.first; blk; blk = block_backends.next(blk)) {
        // Looked up once, before the removal: an empty backend reports the default context, so a
        // second lookup for the release could name a different context from the one acquired.
        AioContext *ctx = blk_get_aio_context(blk);
        aio_context_acquire(ctx);
        if (blk->root) {
            blk_remove_bs(blk);
        }
        aio_context_release(ctx);
    }
}

int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp)
{
    // Without a root, or while permissions are disabled, the values are just recorded. If the link
    // refuses the change, the function returns before the assignments, so the recorded values
    // still match the link.
    if (blk->root && !blk->disable_perm) {
        int ret = bdrv_child_try_set_perm(blk->root, perm, shared_perm, errp);
        if (ret < 0) {
            return ret;
        }
    }
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    return 0;
}

void blk_get_perm(BlockBackend *blk, uint64_t *perm, uint64_t *shared_perm)
{
    *perm = blk->perm;
    *shared_perm = blk->shared_perm;
}

/* ======================================================================
 * The root role
 * ====================================================================== */

static const char *blk_root_get_name(BdrvChild *child)
{
    return blk_name((BlockBackend *)child->opaque);
}

// Returns an allocated string for the caller to free: the backend's name, else the device's id or
// path, else a fixed text.
static char *blk_root_get_parent_desc(BdrvChild *child)
{
    BlockBackend *blk = (BlockBackend *)child->opaque;
    if (blk->name) {
        return g_strdup(blk->name);
    }
    char *dev_id = blk_get_attached_dev_id(blk);
    if (*dev_id) {
        return dev_id;
    }
    // With no usable id the result is an allocated empty string, which has to be freed before the
    // fixed text is returned in its place.
    g_free(dev_id);
    return g_strdup("a block device");
}

static void blk_root_change_media(BdrvChild *child, bool load)
{
    blk_dev_change_media_cb((BlockBackend *)child->opaque, load, nullptr);
}

static void blk_root_resize(BdrvChild *child)
{
    BlockBackend *blk = (BlockBackend *)child->opaque;
    if (blk->dev_ops && blk->dev_ops->resize_cb) {
        blk->dev_ops->resize_cb(blk->dev_opaque);
    }
}

static void blk_root_inherit_options(int *, YDict *, int, YDict *)
{
    /* A backend is never a node: nothing inherits from it. */
    abort();
}

// Called through the child role when the node is drained, and directly by blk_pread_unthrottled,
// which uses it to lift the limits for one read.
static void blk_root_drained_begin(BdrvChild *child)
{
    BlockBackend *blk = (BlockBackend *)child->opaque;
    if (++blk->quiesce_counter == 1) {
        if (blk->dev_ops && blk->dev_ops->drained_begin) {
            blk->dev_ops->drained_begin(blk->dev_opaque);
        }
    }
    /* Requests held back by the limits must not block the drain. */
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    // This is a count, so nested sections can overlap. Only the step from 0 restarts the queue; at
    // a deeper level the outer section has already done so.
    if (yvor_atomic(tgm->io_limits_disabled).fetch_add(1) == 0) {
        throttle_group_restart_tgm(tgm);
    }
}

static void blk_root_drained_end(BdrvChild *child)
{
    BlockBackend *blk = (BlockBackend *)child->opaque;
    yvor_assert(blk->quiesce_counter);
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    yvor_assert(tgm->io_limits_disabled);
    yvor_atomic(tgm->io_limits_disabled).fetch_sub(1);
    // The limit count is lowered before the device hears of the end, so that requests it starts
    // from drained_end meet the limits again, unless something else still holds them off.
    if (--blk->quiesce_counter == 0) {
        if (blk->dev_ops && blk->dev_ops->drained_end) {
            blk->dev_ops->drained_end(blk->dev_opaque);
        }
    }
}

static void blk_root_attach(BdrvChild *child)
{
    BlockBackend *blk = (BlockBackend *)child->opaque;
    trace_blk_root_attach(child, blk, child->bs);
    for (BlockBackendAioNotifier *n = blk->aio_notifiers.first; n;
         n = blk->aio_notifiers.next(n)) {
        // The same two functions and opaque are passed again in blk_root_detach, which needs them
        // to find the registration.
        bdrv_add_aio_context_notifier(child->bs, n->attached_aio_context, n->detach_aio_context,
                              n->opaque);
    }
}

static void blk_root_detach(BdrvChild *child)
{
    BlockBackend *blk = (BlockBackend *)child->opaque;
    trace_blk_root_detach(child, blk, child->bs);
    for (BlockBackendAioNotifier *n = blk->aio_notifiers.first; n;
         n = blk->aio_notifiers.next(n)) {
        bdrv_remove_aio_context_notifier(child->bs, n->attached_aio_context, n->detach_aio_context,
                                 n->opaque);
    }
}

static bool blk_can_inactivate(BlockBackend *blk)
{
    /* Somebody who can be asked (a device or a named user) may write. */
    if (blk->dev || (blk->name && blk->name[0])) {
        return true;
    }
    // Without either write permission this backend cannot change the image, so it does not stand
    // in the way. A writer that nobody can ask must have been exempted through
    // blk_set_force_allow_inactivate.
    if (!(blk->perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED))) {
        return true;
    }
    return blk->force_allow_inactivate;
}

static int blk_root_inactivate(BdrvChild *child)
{
    BlockBackend *blk = (BlockBackend *)child->opaque;
    // Already without permissions, so a repeated call succeeds and changes nothing.
    if (blk->disable_perm) {
        return 0;
    }
    if (!blk_can_inactivate(blk)) {
        return -EPERM;
    }
    // The link drops to no permissions and shares everything, while blk->perm keeps its value for
    // blk_root_activate. Giving up permissions should not conflict with other users, hence
    // error_abort.
    blk->disable_perm = true;
    if (blk->root) {
        bdrv_child_try_set_perm(blk->root, 0, BLK_PERM_ALL, &error_abort);
    }
    return 0;
}

static void blk_vm_state_changed(void *opaque, int, int state)
{
    BlockBackend *blk = (BlockBackend *)opaque;
    // The migration is still running: stay registered and wait for the next change of state.
    if (state == RUN_STATE_INMIGRATE) {
        return;
    }
    // The handler works once. It is unregistered and vmsh cleared before permissions are set, so a
    // later activation can register it anew.
    yvor_del_vm_change_state_handler(blk->vmsh);
    blk->vmsh = nullptr;
    Error *local_err = nullptr;
    blk_set_perm(blk, blk->perm, blk->shared_perm, &local_err);
    if (local_err) {
        error_report_err(local_err);
    }
}

static void blk_root_activate(BdrvChild *child, Error **errp)
{
    BlockBackend *blk = (BlockBackend *)child->opaque;
    if (!blk->disable_perm) {
        return;
    }
    // Cleared first because blk_set_perm does not touch the root link while it is set. The failure
    // paths below set it again, so the backend goes on counting as inactive.
    blk->disable_perm = false;

    Error *local_err = nullptr;
    blk_set_perm(blk, blk->perm, BLK_PERM_ALL, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        blk->disable_perm = true;
        return;
    }

    if (runstate_check(RUN_STATE_INMIGRATE)) {
        /* Sharing stays wide until the migration has finished. */
        if (!blk->vmsh) {
            blk->vmsh = yvor_add_vm_change_state_handler(blk_vm_state_changed, blk);
        }
        return;
    }

    blk_set_perm(blk, blk->perm, blk->shared_perm, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        blk->disable_perm = true;
    }
}

/* ======================================================================
 * Names and iteration
 * ====================================================================== */

bool monitor_add_blk(BlockBackend *blk, const char *name, Error **errp)
{
    yvor_assert(!blk->name);
    yvor_assert(name && name[0]);

    // The checks come before any change, so a refusal leaves the backend unnamed and off the list.
    // Backends and nodes share one name space: a new name must match neither an existing backend
    // nor an existing node.
    if (!id_wellformed(name)) {
        error_setg(errp, "Invalid device name");
        return false;
    }
    if (blk_by_name(name)) {
        error_setg(errp, "Device with id '%s' already exists", name);
        return false;
    }
    if (bdrv_find_node(name)) {
        error_setg(errp, "Device name '%s' conflicts with an existing node name", name);
        return false;
    }
    blk->name = g_strdup(name);
    monitor_block_backends.insert_tail(blk);
    return true;
}

void monitor_remove_blk(BlockBackend *blk)
{
    // Calling this for an unnamed backend is allowed and does nothing.
    if (!blk->name) {
        return;
    }
    // Taken off the list before the name is freed, since blk_by_name reads the name of the entries
    // it passes.
    monitor_block_backends.remove(blk);
    g_free(blk->name);
    blk->name = nullptr;
}

const char *blk_name(const BlockBackend *blk)
{
    // An empty string stands in for no name, so the result can go straight into messages and
    // events. The pointer is valid until monitor_remove_blk frees the name.
    return blk->name ? blk->name : "";
}

BlockBackend *blk_by_name(const char *name)
{
    yvor_assert(name);
    for (BlockBackend *blk = monitor_block_backends.first; blk;
         blk = monitor_block_backends.next(blk)) {
        if (!strcmp(name, blk->name)) {
            return blk;
        }
    }
    return nullptr;
}

BlockBackend *blk_next(BlockBackend *blk)
{
    // Null starts the walk, and null comes back after the last entry. No reference is taken, so
    // the caller must keep blk alive and on the list between two calls.
    return blk ? monitor_block_backends.next(blk) : monitor_block_backends.first;
}

BlockBackend *blk_all_next(BlockBackend *blk)
{
    return blk ? block_backends.next(blk) : block_backends.first;
}

BlockBackend *blk_by_dev(void *dev)
{
    yvor_assert(dev);
    // Searches the list of all backends, because one with a device need not have a name.
    for (BlockBackend *blk = block_backends.first; blk; blk = block_backends.next(blk)) {
        if (blk->dev == dev) {
            return blk;
        }
    }
    return nullptr;
}

BlockBackendPublic *blk_get_public(BlockBackend *blk)
{
    return &blk->public_;
}

BlockBackend *blk_by_public(BlockBackendPublic *public_)
{
    // Steps back by the offset of the member: if public_ sat 96 bytes into the structure, the
    // address 0x1060 would give 0x1000. The argument must therefore be the embedded member itself,
    // not a copy of it.
    return (BlockBackend *)((char *)public_ - offsetof(BlockBackend, public_));
}

DriveInfo *blk_legacy_dinfo(BlockBackend *blk)
{
    return blk->legacy_dinfo;
}

DriveInfo *blk_set_legacy_dinfo(BlockBackend *blk, DriveInfo *dinfo)
{
    // May be set once per backend. The backend owns the record from here on, and blk_delete frees
    // it.
    yvor_assert(!blk->legacy_dinfo);
    return blk->legacy_dinfo = dinfo;
}

BlockBackend *blk_by_legacy_dinfo(DriveInfo *dinfo)
{
    for (BlockBackend *blk = block_backends.first; blk; blk = block_backends.next(blk)) {
        if (blk->legacy_dinfo == dinfo) {
            return blk;
        }
    }
    // A record that belongs to no backend ends the process, so this lookup is not a way to test
    // whether one exists.
    abort();
}

/* The backend of the first child_root parent link of bs, or null. */
static BlockBackend *bdrv_first_blk(BlockDriverState *bs)
{
    for (BdrvChild *c = bs->parents.first; c; c = bs->parents.next(c)) {
        if (c->role == &child_root) {
            return (BlockBackend *)c->opaque;
        }
    }
    return nullptr;
}

bool bdrv_has_blk(BlockDriverState *bs)
{
    return bdrv_first_blk(bs) != nullptr;
}

bool bdrv_is_root_node(BlockDriverState *bs)
{
    // A node without parents also passes, since the loop meets no link of another role.
    for (BdrvChild *c = bs->parents.first; c; c = bs->parents.next(c)) {
        if (c->role != &child_root) {
            return false;
        }
    }
    return true;
}

// Walks the nodes in two phases: first the roots of backends, then monitor-owned nodes without a
// backend. Between steps the iterator holds a reference to its current backend, if any, and to its
// current node, so both outlive whatever the caller does. At the null result it holds nothing any
// more; a caller that stops earlier has to call bdrv_next_cleanup.
BlockDriverState *bdrv_next(BdrvNextIterator *it)
{
    yvor_assert(yvor_get_current_aio_context() == yvor_get_aio_context());

    if (it->phase == BDRV_NEXT_BACKEND_ROOTS) {
        BlockBackend *old_blk = it->blk;
        BlockDriverState *bs = nullptr;
        BlockBackend *blk = old_blk;
        /* A node under several backends comes once: from its first. */
        do {
            // Example: A and B share node n, with A's link first among n's parents; C is empty and
            // D is on m. A yields n, B is skipped because the first backend of n is A, C is
            // skipped for want of a node, and D yields m.
            blk = blk_all_next(blk);
            bs = blk ? blk_bs(blk) : nullptr;
        } while (blk && (!bs || bdrv_first_blk(bs) != blk));

        // The next backend is referenced before the old one is released. The old one had to stay
        // until its list link was read, and its release may free it, so it->blk is moved on first.
        if (blk) {
            blk_ref(blk);
        }
        it->blk = blk;
        blk_unref(old_blk);

        BlockDriverState *old_bs = it->bs;
        if (bs) {
            // The same order for nodes: take the new reference, store it, then drop the old one.
            // If both are the same node, it does not reach zero in between.
            bdrv_ref(bs);
            it->bs = bs;
            bdrv_unref(old_bs);
            return bs;
        }
        // Cleared so that the second phase starts at the head of the monitor-owned nodes instead
        // of continuing from a node of the first phase.
        it->bs = nullptr;
        bdrv_unref(old_bs);
        it->phase = BDRV_NEXT_MONITOR_OWNED;
    }

    /* Then the management layer's nodes that no backend holds. */
    BlockDriverState *old_bs = it->bs;
    BlockDriverState *bs = old_bs;
    // Nodes with a backend belong to the first phase; returning them here would yield them twice.
    do {
        bs = bdrv_next_monitor_owned(bs);
    } while (bs && bdrv_has_blk(bs));
    if (bs) {
        bdrv_ref(bs);
    }
    it->bs = bs;
    // The old node is kept until here because the search for its successor started from it.
    bdrv_unref(old_bs);
    return bs;
}

BlockDriverState *bdrv_first(BdrvNextIterator *it)
{
    *it = (BdrvNextIterator){BDRV_NEXT_BACKEND_ROOTS, nullptr, nullptr};
    return bdrv_next(it);
}

void bdrv_next_cleanup(BdrvNextIterator *it)
{
    yvor_assert(yvor_get_current_aio_context() == yvor_get_aio_context());
    // The pointers are copied out and the iterator is reset before the references go, so it is
    // ready for a new walk. After a walk that ran to its end, both are null and nothing is left to
    // release.
    BlockBackend *blk = it->blk;
    BlockDriverState *bs = it->bs;
    *it = (BdrvNextIterator){BDRV_NEXT_BACKEND_ROOTS, nullptr, nullptr};
    blk_unref(blk);
    bdrv_unref(bs);
}

/* ======================================================================
 * Queries on the root
 * ====================================================================== */

bool blk_is_inserted(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    return bs && bdrv_is_inserted(bs);
}

bool blk_is_available(BlockBackend *blk)
{
    // An open tray counts as no medium even while a node is attached. Requests that test this then
    // end with -ENOMEDIUM.
    return blk_is_inserted(blk) && !blk_dev_is_tray_open(blk);
}

int64_t blk_getlength(BlockBackend *blk)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_getlength(blk_bs(blk));
}

int64_t blk_nb_sectors(BlockBackend *blk)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_nb_sectors(blk_bs(blk));
}

bool blk_is_read_only(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    // Without a node, the value saved at the last removal answers. Before any node was attached it
    // starts as false, that is, writable.
    return bs ? bdrv_is_read_only(bs) : blk->root_state.read_only;
}

bool blk_is_sg(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    return bs && bdrv_is_sg(bs);
}

int blk_get_flags(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    return bs ? bs->open_flags : blk->root_state.open_flags;
}

uint32_t blk_get_max_transfer(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    // A limit of 0 means none was given. The result lies between 1 and INT_MAX: 0 and 4294967295
    // both give 2147483647, while 65536 stays 65536.
    uint32_t max = bs ? bs->bl.max_transfer : 0;
    if (max == 0 || max > INT_MAX) {
        max = INT_MAX;
    }
    return max;
}

int blk_get_max_iov(BlockBackend *blk)
{
    // Needs a root, unlike blk_get_max_transfer, which has an answer for an empty drive too.
    yvor_assert(blk->root);
    return blk->root->bs->bl.max_iov;
}

AioContext *blk_get_aio_context(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    // An empty backend belongs to the default context, so inserting or removing a node can change
    // the answer.
    return bs ? bdrv_get_aio_context(bs) : yvor_get_aio_context();
}

void blk_io_plug(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_io_plug(bs);
    }
}

void blk_io_unplug(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_io_unplug(bs);
    }
}

void *blk_try_blockalign(BlockBackend *blk, size_t size)
{
    // Both a null backend and an empty one are accepted; the allocation is then made without a
    // node to take the alignment from.
    return yvor_try_blockalign(blk ? blk_bs(blk) : nullptr, size);
}

void *blk_blockalign(BlockBackend *blk, size_t size)
{
    return yvor_blockalign(blk ? blk_bs(blk) : nullptr, size);
}

void blk_register_buf(BlockBackend *blk, void *host, size_t size)
{
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_register_buf(bs, host, size);
    }
}

void blk_unregister_buf(BlockBackend *blk, void *host)
{
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_unregister_buf(bs, host);
    }
}

int blk_make_zero(BlockBackend *blk, BdrvRequestFlags flags)
{
    if (!blk->root) {
        return -ENOMEDIUM;
    }
    return bdrv_make_zero(blk->root, flags);
}

int blk_truncate(BlockBackend *blk, int64_t offset, PreallocMode prealloc, Error **errp)
{
    if (!blk_is_available(blk)) {
        error_setg(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    return bdrv_truncate(blk->root, offset, prealloc, errp);
}

void blk_invalidate_cache(BlockBackend *blk, Error **errp)
{
    BlockDriverState *bs = blk_bs(blk);
    if (!bs) {
        error_setg(errp, "Device '%s' has no medium", blk_name(blk));
        return;
    }
    bdrv_invalidate_cache(bs, errp);
}

void blk_get_geometry(BlockBackend *blk, uint64_t *nb_sectors_ptr)
{
    BlockDriverState *bs = blk_bs(blk);
    // There is no return value to carry an error, so an empty drive shows up as 0 sectors.
    if (!bs) {
        *nb_sectors_ptr = 0;
        return;
    }
    bdrv_get_geometry(bs, nb_sectors_ptr);
}

int blk_probe_blocksizes(BlockBackend *blk, BlockSizes *bsz)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_probe_blocksizes(blk_bs(blk), bsz);
}

int blk_probe_geometry(BlockBackend *blk, HDGeometry *geo)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_probe_geometry(blk_bs(blk), geo);
}

void blk_lock_medium(BlockBackend *blk, bool locked)
{
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_lock_medium(bs, locked);
    }
}

bool blk_op_is_blocked(BlockBackend *blk, BlockOpType op, Error **errp)
{
    BlockDriverState *bs = blk_bs(blk);
    // Operation blockers sit on the node. Without one the answer is false, and errp is left alone.
    return bs && bdrv_op_is_blocked(bs, op, errp);
}

void blk_op_unblock(BlockBackend *blk, BlockOpType op, Error *reason)
{
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_op_unblock(bs, op, reason);
    }
}

void blk_op_block_all(BlockBackend *blk, Error *reason)
{
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_op_block_all(bs, reason);
    }
}

void blk_op_unblock_all(BlockBackend *blk, Error *reason)
{
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_op_unblock_all(bs, reason);
    }
}

/* ======================================================================
 * Settings, devices, root state
 * ====================================================================== */

void blk_set_allow_write_beyond_eof(BlockBackend *blk, bool allow)
{
    blk->allow_write_beyond_eof = allow;
}

void blk_set_force_allow_inactivate(BlockBackend *blk)
{
    blk->force_allow_inactivate = true;
}

void blk_set_guest_block_size(BlockBackend *blk, int align)
{
    blk->guest_block_size = align;
}

static void blk_do_attach_dev(BlockBackend *blk, void *dev)
{
    // During incoming migration the backend starts with its permissions held back;
    // blk_root_activate ends that state.
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        blk->disable_perm = true;
    }
    // This reference belongs to the device and is dropped in blk_detach_dev.
    blk_ref(blk);
    blk->dev = dev;
    blk->legacy_dev = false;
    // Keeps an error left by a previous device from being shown for the new one.
    blk_iostatus_reset(blk);
}

int blk_attach_dev(BlockBackend *blk, DeviceState *dev)
{
    if (blk->dev) {
        return -EBUSY;
    }
    blk_do_attach_dev(blk, dev);
    return 0;
}

void blk_attach_dev_legacy(BlockBackend *blk, void *dev)
{
    yvor_assert(!blk->dev);
    blk_do_attach_dev(blk, dev);
    // Set after blk_do_attach_dev, which clears it. From now on blk_get_attached_dev_id does not
    // look into the device, and blk_set_dev_ops refuses it.
    blk->legacy_dev = true;
}

void blk_detach_dev(BlockBackend *blk, void *dev)
{
    // A device can detach only itself. The assertion catches a wrong pointer before any state is
    // reset.
    yvor_assert(blk->dev == dev);
    blk->dev = nullptr;
    // The callbacks are removed before the steps below, because the drain in blk_unref could
    // otherwise call into the device that is leaving.
    blk->dev_ops = nullptr;
    blk->dev_opaque = nullptr;
    blk->guest_block_size = 512;
    // Without a device nothing needs access any more. Asking for nothing and sharing everything is
    // not expected to fail.
    blk_set_perm(blk, 0, BLK_PERM_ALL, &error_abort);
    // May free the backend, so it has to come last.
    blk_unref(blk);
}

void *blk_get_attached_dev(BlockBackend *blk)
{
    return blk->dev;
}

char *blk_get_attached_dev_id(BlockBackend *blk)
{
    /* A legacy device is no object: it has neither id nor path. */
    if (!blk->dev || blk->legacy_dev) {
        return g_strdup("");
    }
    DeviceState *dev = (DeviceState *)blk->dev;
    // The id is preferred and the object path stands in when there is none. Either way the caller
    // gets a string to free, as with the empty string above.
    if (dev->id) {
        return g_strdup(dev->id);
    }
    return object_get_canonical_path(&dev->parent_obj);
}

void blk_set_dev_ops(BlockBackend *blk, const BlockDevOps *ops, void *opaque)
{
    yvor_assert(!blk->legacy_dev);
    blk->dev_ops = ops;
    blk->dev_opaque = opaque;
    /* A device that arrives inside a drained section is quiesced at once. */
    if (blk->quiesce_counter && ops && ops->drained_begin) {
        ops->drained_begin(opaque);
    }
}

bool blk_dev_has_removable_media(BlockBackend *blk)
{
    // With no device the medium counts as removable. With one, the presence of change_media_cb
    // decides.
    return !blk->dev || (blk->dev_ops && blk->dev_ops->change_media_cb);
}

bool blk_dev_has_tray(BlockBackend *blk)
{
    return blk->dev_ops && blk->dev_ops->is_tray_open;
}

void blk_dev_eject_request(BlockBackend *blk, bool force)
{
    if (blk->dev_ops && blk->dev_ops->eject_request_cb) {
        blk->dev_ops->eject_request_cb(blk->dev_opaque, force);
    }
}

bool blk_dev_is_tray_open(BlockBackend *blk)
{
    if (blk_dev_has_tray(blk)) {
        return blk->dev_ops->is_tray_open(blk->dev_opaque);
    }
    return false;
}

bool blk_dev_is_medium_locked(BlockBackend *blk)
{
    if (blk->dev_ops && blk->dev_ops->is_medium_locked) {
        return blk->dev_ops->is_medium_locked(blk->dev_opaque);
    }
    return false;
}

// Asks for the tray state before and after the callback and sends an event only if the callback
// moved it. A device without is_tray_open reads as closed both times, so it causes no event.
void blk_dev_change_media_cb(BlockBackend *blk, bool load, Error **errp)
{
    if (!blk->dev_ops || !blk->dev_ops->change_media_cb) {
        return;
    }
    bool tray_was_open = blk_dev_is_tray_open(blk);
    Error *local_err = nullptr;
    blk->dev_ops->change_media_cb(blk->dev_opaque, load, &local_err);
    if (local_err) {
        // A device may refuse to load a medium but not to give one up, so an error with load false
        // ends in the assertion.
        yvor_assert(load);
        error_propagate(errp, local_err);
        return;
    }
    bool tray_is_open = blk_dev_is_tray_open(blk);
    if (tray_was_open != tray_is_open) {
        char *id = blk_get_attached_dev_id(blk);
        yapi_event_send_device_tray_moved(blk_name(blk), id, tray_is_open, &error_abort);
        g_free(id);
    }
}

void blk_eject(BlockBackend *blk, bool eject_flag)
{
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_eject(bs, eject_flag);
    }
    /* The tray follows the request whether or not a medium is there. */
    char *id = blk_get_attached_dev_id(blk);
    yapi_event_send_device_tray_moved(blk_name(blk), id, eject_flag, &error_abort);
    g_free(id);
}

BlockBackendRootState *blk_get_root_state(BlockBackend *blk)
{
    return &blk->root_state;
}

int blk_get_open_flags_from_root_state(BlockBackend *blk)
{
    // The saved read_only value overrides the saved read-write bit: flags that contain
    // BDRV_O_READ_WRITE together with read_only true come back without it.
    int flags = blk->root_state.open_flags & ~BDRV_O_READ_WRITE;
    if (!blk->root_state.read_only) {
        flags |= BDRV_O_READ_WRITE;
    }
    return flags;
}

bool blk_get_detect_zeroes_from_root_state(BlockBackend *blk)
{
    // Reduces the saved setting to yes or no; any value other than off counts as yes.
    return blk->root_state.detect_zeroes != BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF;
}

void blk_set_aio_context(BlockBackend *blk, AioContext *new_context)
{
    BlockDriverState *bs = blk_bs(blk);
    // An empty backend has no context of its own to change, so the call has no effect and is not
    // remembered for a later node.
    if (!bs) {
        return;
    }
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    if (tgm->throttle_state) {
        /* No throttled request may be waiting on a timer of the old context. */
        bdrv_drained_begin(bs);
        throttle_group_detach_aio_context(tgm);
        throttle_group_attach_aio_context(tgm, new_context);
        bdrv_drained_end(bs);
    }
    bdrv_set_aio_context(bs, new_context);
}

void blk_add_aio_context_notifier(BlockBackend *blk,
                                  void (*attached_aio_context)(AioContext *new_context,
                                                               void *opaque),
                                  void (*detach_aio_context)(void *opaque), void *opaque)
{
    // Recorded even on an empty drive, where blk_root_attach registers it once a node arrives. If
    // a node is already there, that moment has passed, so it is registered directly below.
    BlockBackendAioNotifier *n = g_new0(BlockBackendAioNotifier, 1);
    n->attached_aio_context = attached_aio_context;
    n->detach_aio_context = detach_aio_context;
    n->opaque = opaque;
    blk->aio_notifiers.insert_head(n);

    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_add_aio_context_notifier(bs, attached_aio_context, detach_aio_context, opaque);
    }
}

void blk_remove_aio_context_notifier(BlockBackend *blk,
                                     void (*attached_aio_context)(AioContext *, void *),
                                     void (*detach_aio_context)(void *), void *opaque)
{
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_remove_aio_context_notifier(bs, attached_aio_context, detach_aio_context, opaque);
    }
    for (BlockBackendAioNotifier *n = blk->aio_notifiers.first; n;
         n = blk->aio_notifiers.next(n)) {
        // All three values must match. The entry is freed and the function returns at once, since
        // the loop could not step on from freed memory. If nothing matches, the process ends:
        // removing what was not added is an error of the caller.
        if (n->attached_aio_context == attached_aio_context &&
            n->detach_aio_context == detach_aio_context && n->opaque == opaque) {
            blk->aio_notifiers.remove(n);
            g_free(n);
            return;
        }
    }
    abort();
}

void blk_add_remove_bs_notifier(BlockBackend *blk, Notifier *notify)
{
    notifier_list_add(&blk->remove_bs_notifiers, notify);
}

void blk_add_insert_bs_notifier(BlockBackend *blk, Notifier *notify)
{
    notifier_list_add(&blk->insert_bs_notifiers, notify);
}

/* ======================================================================
 * Requests
 * ====================================================================== */

/* The argument of a request coroutine. */
typedef struct BlkRwCo {
    BlockBackend *blk;
    int64_t offset; /* the request number for an ioctl */
    void *iobuf;    /* the YVORIOVector, the ioctl buffer, or null */
    int ret;        /* RESULT_PENDING until the request ends */
    BdrvRequestFlags flags;
} BlkRwCo;

/* Release and acquire: the result is the last thing the request writes,
 * and a waiter that sees it sees the data too; no kick follows the store,
 * so it needs no full barrier. */
static void rwco_set_ret(BlkRwCo *rwco, int ret)
{
    std::atomic_ref<int>(rwco->ret).store(ret, std::memory_order_release);
}

static bool rwco_pending(BlkRwCo *rwco)
{
    // Works because no request returns RESULT_PENDING as its own result; a waiter would otherwise
    // not notice the end.
    return std::atomic_ref<int>(rwco->ret).load(std::memory_order_acquire) == RESULT_PENDING;
}

// Returns 0 or a negative errno. The length is judged first, then the medium, then the range.
// Success also means that a node is attached, and the callers rely on that when they use the root
// without testing it.
static int blk_check_byte_request(BlockBackend *blk, int64_t offset, size_t size)
{
    if (size > INT_MAX) {
        return -EIO;
    }
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    // A negative offset is refused even when requests beyond the end are allowed.
    if (offset < 0) {
        return -EIO;
    }
    // This skips the end-of-image test for every kind of request that comes through here, so a
    // read or discard past the end is left to the layers below.
    if (blk->allow_write_beyond_eof) {
        return 0;
    }
    /* Available, checked above: no second walk of the tree through blk_getlength. */
    int64_t len = bdrv_getlength(blk_bs(blk));
    if (len < 0) {
        return (int)len;
    }
    // Written as a subtraction because offset plus size could overflow. With len 1000 and offset
    // 900, size 100 passes and size 101 fails; offset 1000 passes with size 0.
    if (offset > len || len - offset < (int64_t)size) {
        return -EIO;
    }
    return 0;
}

int coroutine_fn blk_co_preadv(BlockBackend *blk, int64_t offset, unsigned int bytes,
                               YVORIOVector *yiov, BdrvRequestFlags flags)
{
    BlockDriverState *bs = blk_bs(blk);
    trace_blk_co_preadv(blk, bs, offset, bytes, (int)flags);

    int ret = blk_check_byte_request(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    // Counted on the node before the throttle can put the request to sleep, so a drain of the node
    // waits for it. The decrement uses the same bs, which keeps the pair balanced even if the root
    // changes meanwhile.
    bdrv_inc_in_flight(bs);
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    if (tgm->throttle_state) {
        throttle_group_co_io_limits_intercept(tgm, bytes, false);
    }
    ret = bdrv_co_preadv(blk->root, offset, bytes, yiov, flags);
    bdrv_dec_in_flight(bs);
    return ret;
}

int coroutine_fn blk_co_pwritev(BlockBackend *blk, int64_t offset, unsigned int bytes,
                                YVORIOVector *yiov, BdrvRequestFlags flags)
{
    BlockDriverState *bs = blk_bs(blk);
    trace_blk_co_pwritev(blk, bs, offset, bytes, (int)flags);

    int ret = blk_check_byte_request(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    bdrv_inc_in_flight(bs);
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    if (tgm->throttle_state) {
        throttle_group_co_io_limits_intercept(tgm, bytes, true);
    }
    if (!blk->enable_write_cache) {
        // With the write cache off, data must be on stable storage when the write returns. The
        // flag is added to those of the caller, so zero writes that pass through here get it too.
        flags |= BDRV_REQ_FUA;
    }
    ret = bdrv_co_pwritev(blk->root, offset, bytes, yiov, flags);
    bdrv_dec_in_flight(bs);
    return ret;
}

int coroutine_fn blk_co_pwrite_zeroes(BlockBackend *blk, int64_t offset, int bytes,
                                      BdrvRequestFlags flags)
{
    // No vector is needed for zeroes. A negative count becomes a value above INT_MAX, for example
    // -1 becomes 4294967295, and blk_check_byte_request refuses it with -EIO.
    return blk_co_pwritev(blk, offset, (unsigned int)bytes, nullptr,
                          flags | BDRV_REQ_ZERO_WRITE);
}

int coroutine_fn blk_co_pdiscard(BlockBackend *blk, int64_t offset, int bytes)
{
    // The detour through unsigned int lets the size check catch negative counts: -512 becomes
    // 4294966784, which is above INT_MAX.
    int ret = blk_check_byte_request(blk, offset, (size_t)(unsigned int)bytes);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pdiscard(blk_bs(blk), offset, bytes);
}

int coroutine_fn blk_co_flush(BlockBackend *blk)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_co_flush(blk_bs(blk));
}

int coroutine_fn blk_co_ioctl(BlockBackend *blk, int req, void *buf)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_co_ioctl(blk_bs(blk), req, buf);
}

/* ---- the synchronous road ---- */

static YVORIOVector *rwco_yiov(BlkRwCo *rwco)
{
    // Valid where iobuf holds a vector. For an asynchronous ioctl it holds the caller's bare
    // buffer, so that entry reads iobuf directly.
    return (YVORIOVector *)rwco->iobuf;
}

static void coroutine_fn blk_read_entry(void *opaque)
{
    BlkRwCo *rwco = (BlkRwCo *)opaque;
    YVORIOVector *yiov = rwco_yiov(rwco);
    rwco_set_ret(rwco, blk_co_preadv(rwco->blk, rwco->offset, (unsigned int)yiov->size, yiov,
                                     rwco->flags));
}

static void coroutine_fn blk_write_entry(void *opaque)
{
    BlkRwCo *rwco = (BlkRwCo *)opaque;
    YVORIOVector *yiov = rwco_yiov(rwco);
    // For a zero write the vector's base is null, but its size still carries the byte count, which
    // is why the length is read from there.
    rwco_set_ret(rwco, blk_co_pwritev(rwco->blk, rwco->offset, (unsigned int)yiov->size, yiov,
                                      rwco->flags));
}

static void coroutine_fn blk_pdiscard_entry(void *opaque)
{
    BlkRwCo *rwco = (BlkRwCo *)opaque;
    YVORIOVector *yiov = rwco_yiov(rwco);
    rwco_set_ret(rwco, blk_co_pdiscard(rwco->blk, rwco->offset, (int)yiov->size));
}

static void coroutine_fn blk_flush_entry(void *opaque)
{
    BlkRwCo *rwco = (BlkRwCo *)opaque;
    rwco_set_ret(rwco, blk_co_flush(rwco->blk));
}

static void coroutine_fn blk_ioctl_entry(void *opaque)
{
    BlkRwCo *rwco = (BlkRwCo *)opaque;
    YVORIOVector *yiov = rwco_yiov(rwco);
    // The buffer arrives as the base of the single vector element, whose length is 0, and the
    // request number arrives in offset.
    rwco_set_ret(rwco, blk_co_ioctl(rwco->blk, (int)rwco->offset, yiov->iov[0].iov_base));
}

/*
 * Runs entry over a one-element vector of `bytes` bytes at buf and waits for
 * it: directly inside a coroutine, otherwise in a new coroutine entered in
 * the root node's context while the caller polls that context.
 *
 * In the caller's own context the wait polls only while the request is
 * pending: the request's coroutine has ended by the time its result is set,
 * so the trailing non-blocking pass of AIO_POLL_WHILE would only add a
 * system call to every request. Anything else that is ready runs at the
 * next poll.
 */
static int blk_prw(BlockBackend *blk, int64_t offset, uint8_t *buf, int64_t bytes,
                   CoroutineEntry *entry, BdrvRequestFlags flags)
{
    // The element, the vector and rwco live in this frame, and the request's coroutine works on
    // them. The function must therefore not return before the result is in.
    struct iovec iov = {buf, (size_t)bytes};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);

    BlkRwCo rwco = {blk, offset, &yiov, RESULT_PENDING, flags};

    if (yvor_in_coroutine()) {
        // A direct call is enough here: if the request has to wait, it yields the caller's own
        // coroutine, and when entry returns the result has been set.
        entry(&rwco);
    } else {
        BlockDriverState *bs = blk_bs(blk);
        Coroutine *co = yvor_coroutine_create(entry, &rwco);
        bdrv_coroutine_enter(bs, co);
        AioContext *ctx = blk_get_aio_context(blk);
        if (ctx == yvor_get_current_aio_context()) {
            // The request may have ended within the enter call; then the loop is not entered at
            // all. Otherwise each poll may block, because the completion arrives as an event of
            // this context.
            while (rwco_pending(&rwco)) {
                aio_poll(ctx, true);
            }
        } else {
            // The caller is outside the request's context, so it waits on the node's AioWait, or
            // on the backend's own when there is no node.
            AioWait *wait = bs ? bdrv_get_aio_wait(bs) : &blk->wait;
            AIO_POLL_WHILE(wait, ctx, rwco_pending(&rwco));
        }
    }
    return rwco.ret;
}

/* A negative count is refused before it becomes a huge vector length. */
static int blk_prw_count(BlockBackend *blk, int64_t offset, uint8_t *buf, int count,
                         CoroutineEntry *entry, BdrvRequestFlags flags)
{
    if (count < 0) {
        return -EIO;
    }
    return blk_prw(blk, offset, buf, count, entry, flags);
}

int blk_pread(BlockBackend *blk, int64_t offset, void *buf, int count)
{
    int ret = blk_prw_count(blk, offset, (uint8_t *)buf, count, blk_read_entry,
                            (BdrvRequestFlags)0);
    // Success is reported as the full count, with no partial reads: asking for 512 gives 512 or a
    // negative errno.
    return ret < 0 ? ret : count;
}

int blk_pwrite(BlockBackend *blk, int64_t offset, const void *buf, int count,
               BdrvRequestFlags flags)
{
    int ret = blk_prw_count(blk, offset, (uint8_t *)buf, count, blk_write_entry, flags);
    return ret < 0 ? ret : count;
}

int blk_pwrite_zeroes(BlockBackend *blk, int64_t offset, int bytes, BdrvRequestFlags flags)
{
    // Passes the request's own result on, where blk_pread and blk_pwrite return the byte count on
    // success. The null buffer is not read because of the added flag.
    return blk_prw_count(blk, offset, nullptr, bytes, blk_write_entry,
                         flags | BDRV_REQ_ZERO_WRITE);
}

int blk_pwrite_compressed(BlockBackend *blk, int64_t offset, const void *buf, int count)
{
    return blk_prw_count(blk, offset, (uint8_t *)buf, count, blk_write_entry,
                         BDRV_REQ_WRITE_COMPRESSED);
}

int blk_pdiscard(BlockBackend *blk, int64_t offset, int bytes)
{
    return blk_prw_count(blk, offset, nullptr, bytes, blk_pdiscard_entry, (BdrvRequestFlags)0);
}

int blk_flush(BlockBackend *blk)
{
    return blk_prw(blk, 0, nullptr, 0, blk_flush_entry, (BdrvRequestFlags)0);
}

int blk_ioctl(BlockBackend *blk, int req, void *buf)
{
    return blk_prw(blk, req, (uint8_t *)buf, 0, blk_ioctl_entry, (BdrvRequestFlags)0);
}

int blk_pread_unthrottled(BlockBackend *blk, int64_t offset, uint8_t *buf, int count)
{
    if (count < 0) {
        return -EIO;
    }
    // This check comes first because success proves that blk->root exists, which the drained calls
    // below dereference.
    int ret = blk_check_byte_request(blk, offset, (size_t)count);
    if (ret < 0) {
        return ret;
    }
    // Borrows the drained section to raise the count that holds the limits off. The device also
    // gets its drained callbacks if this is the outermost section. The matching end has to follow
    // whether or not the read succeeds.
    blk_root_drained_begin(blk->root);
    ret = blk_pread(blk, offset, buf, count);
    blk_root_drained_end(blk->root);
    return ret;
}

/* ---- the asynchronous road ---- */

typedef struct BlkAioEmAIOCB {
    // Has to stay the first member, because pointers are cast between BlockAIOCB and this type.
    BlockAIOCB common;
    BlkRwCo rwco;
    // The length for requests without a vector; with a vector, the entries assert that its size is
    // the same.
    int bytes;
    // False while blk_aio_prwv is still entering the coroutine. It decides whether the coroutine
    // or a bottom half completes the request.
    bool has_returned;
} BlkAioEmAIOCB;

/* Control block of a request that is answered without doing anything. */
typedef struct BlockBackendAIOCB {
    BlockAIOCB common;
    BlockBackend *blk;
    int ret;
} BlockBackendAIOCB;

static AioContext *blk_aiocb_get_aio_context(BlockAIOCB *acb)
{
    return blk_get_aio_context(((BlockBackendAIOCB *)acb)->blk);
}

static AioContext *blk_aio_em_aiocb_get_aio_context(BlockAIOCB *acb)
{
    return blk_get_aio_context(((BlkAioEmAIOCB *)acb)->rwco.blk);
}

static const AIOCBInfo block_backend_aiocb_info = {
    .get_aio_context = blk_aiocb_get_aio_context,
    .aiocb_size = sizeof(BlockBackendAIOCB),
};

/* The context is given so that a cancel also works on a backend without
 * root (whose control blocks have no node to ask). */
static const AIOCBInfo blk_aio_em_aiocb_info = {
    .get_aio_context = blk_aio_em_aiocb_get_aio_context,
    .aiocb_size = sizeof(BlkAioEmAIOCB),
};

static void blk_inc_in_flight(BlockBackend *blk)
{
    yvor_atomic(blk->in_flight).fetch_add(1);
}

static void blk_dec_in_flight(BlockBackend *blk)
{
    yvor_atomic(blk->in_flight).fetch_sub(1);
    // Lets a waiter on blk->wait, such as blk_drain, look at the count again.
    aio_wait_kick(&blk->wait);
}

static void error_callback_bh(void *opaque)
{
    BlockBackendAIOCB *acb = (BlockBackendAIOCB *)opaque;
    blk_dec_in_flight(acb->blk);
    acb->common.cb(acb->common.opaque, acb->ret);
    yvor_aio_unref(acb);
}

// Delivers ret through cb as if a real request had ended with it, so a caller that must refuse a
// request needs no second error path.
BlockAIOCB *blk_abort_aio_request(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque,
                                  int ret)
{
    blk_inc_in_flight(blk);
    BlockBackendAIOCB *acb =
        (BlockBackendAIOCB *)blk_aio_get(&block_backend_aiocb_info, blk, cb, opaque);
    acb->blk = blk;
    acb->ret = ret;
    aio_bh_schedule_oneshot(blk_get_aio_context(blk), error_callback_bh, acb);
    return &acb->common;
}

static void blk_aio_complete(BlkAioEmAIOCB *acb)
{
    // If the coroutine ends during its own start, this call does nothing, and blk_aio_prwv
    // schedules the bottom half that comes back here with the flag set.
    if (acb->has_returned) {
        blk_dec_in_flight(acb->rwco.blk);
        acb->common.cb(acb->common.opaque, acb->rwco.ret);
        yvor_aio_unref(acb);
    }
}

static void blk_aio_complete_bh(void *opaque)
{
    BlkAioEmAIOCB *acb = (BlkAioEmAIOCB *)opaque;
    yvor_assert(acb->has_returned);
    blk_aio_complete(acb);
}

static BlockAIOCB *blk_aio_prwv(BlockBackend *blk, int64_t offset, int bytes, void *iobuf,
                                CoroutineEntry *co_entry, BdrvRequestFlags flags,
                                BlockCompletionFunc *cb, void *opaque)
{
    // Counted before the coroutine is entered, so a request that yields at once is already visible
    // to a drain.
    blk_inc_in_flight(blk);
    BlkAioEmAIOCB *acb = (BlkAioEmAIOCB *)blk_aio_get(&blk_aio_em_aiocb_info, blk, cb, opaque);
    acb->rwco = (BlkRwCo){blk, offset, iobuf, RESULT_PENDING, flags};
    acb->bytes = bytes;
    acb->has_returned = false;

    // The argument is the whole control block. Asynchronous entries cast it to BlkAioEmAIOCB and
    // synchronous ones expect a BlkRwCo, so the two sets of entries cannot be exchanged.
    Coroutine *co = yvor_coroutine_create(co_entry, acb);
    bdrv_coroutine_enter(blk_bs(blk), co);

    // Set before the result is examined. A request still pending finds the flag when it ends and
    // completes from its coroutine; one that already has a result could not complete itself, so
    // the bottom half does it.
    acb->has_returned = true;
    if (!rwco_pending(&acb->rwco)) {
        aio_bh_schedule_oneshot(blk_get_aio_context(blk), blk_aio_complete_bh, acb);
    }
    return &acb->common;
}

static void coroutine_fn blk_aio_read_entry(void *opaque)
{
    BlkAioEmAIOCB *acb = (BlkAioEmAIOCB *)opaque;
    BlkRwCo *rwco = &acb->rwco;
    YVORIOVector *yiov = rwco_yiov(rwco);
    yvor_assert(yiov->size == (size_t)acb->bytes);
    rwco_set_ret(rwco, blk_co_preadv(rwco->blk, rwco->offset, (unsigned int)acb->bytes, yiov,
                                     rwco->flags));
    blk_aio_complete(acb);
}

static void coroutine_fn blk_aio_write_entry(void *opaque)
{
    BlkAioEmAIOCB *acb = (BlkAioEmAIOCB *)opaque;
    BlkRwCo *rwco = &acb->rwco;
    YVORIOVector *yiov = rwco_yiov(rwco);
    // A zero write has no vector, and acb->bytes is then the sole record of the length.
    yvor_assert(!yiov || yiov->size == (size_t)acb->bytes);
    rwco_set_ret(rwco, blk_co_pwritev(rwco->blk, rwco->offset, (unsigned int)acb->bytes, yiov,
                                      rwco->flags));
    blk_aio_complete(acb);
}

static void coroutine_fn blk_aio_pdiscard_entry(void *opaque)
{
    BlkAioEmAIOCB *acb = (BlkAioEmAIOCB *)opaque;
    BlkRwCo *rwco = &acb->rwco;
    rwco_set_ret(rwco, blk_co_pdiscard(rwco->blk, rwco->offset, acb->bytes));
    blk_aio_complete(acb);
}

static void coroutine_fn blk_aio_flush_entry(void *opaque)
{
    BlkAioEmAIOCB *acb = (BlkAioEmAIOCB *)opaque;
    rwco_set_ret(&acb->rwco, blk_co_flush(acb->rwco.blk));
    blk_aio_complete(acb);
}

static void coroutine_fn blk_aio_ioctl_entry(void *opaque)
{
    BlkAioEmAIOCB *acb = (BlkAioEmAIOCB *)opaque;
    BlkRwCo *rwco = &acb->rwco;
    rwco_set_ret(rwco, blk_co_ioctl(rwco->blk, (int)rwco->offset, rwco->iobuf));
    blk_aio_complete(acb);
}

/* A vector longer than one request can carry is refused through the
 * callback instead of being cut to an int. */
static bool yiov_fits(YVORIOVector *yiov)
{
    // INT_MAX itself passes. One byte more, 2147483648, would no longer fit the int that the
    // callers cast the size to.
    return yiov->size <= (size_t)INT_MAX;
}

BlockAIOCB *blk_aio_preadv(BlockBackend *blk, int64_t offset, YVORIOVector *yiov,
                           BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque)
{
    if (!yiov_fits(yiov)) {
        return blk_abort_aio_request(blk, cb, opaque, -EIO);
    }
    return blk_aio_prwv(blk, offset, (int)yiov->size, yiov, blk_aio_read_entry, flags, cb,
                        opaque);
}

BlockAIOCB *blk_aio_pwritev(BlockBackend *blk, int64_t offset, YVORIOVector *yiov,
                            BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque)
{
    if (!yiov_fits(yiov)) {
        return blk_abort_aio_request(blk, cb, opaque, -EIO);
    }
    return blk_aio_prwv(blk, offset, (int)yiov->size, yiov, blk_aio_write_entry, flags, cb,
                        opaque);
}

BlockAIOCB *blk_aio_pwrite_zeroes(BlockBackend *blk, int64_t offset, int count,
                                  BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque)
{
    // The count is not checked here: a negative one is refused further down in blk_co_pwritev, and
    // the caller learns of it through cb.
    return blk_aio_prwv(blk, offset, count, nullptr, blk_aio_write_entry,
                        flags | BDRV_REQ_ZERO_WRITE, cb, opaque);
}

BlockAIOCB *blk_aio_pdiscard(BlockBackend *blk, int64_t offset, int bytes,
                             BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, offset, bytes, nullptr, blk_aio_pdiscard_entry,
                        (BdrvRequestFlags)0, cb, opaque);
}

BlockAIOCB *blk_aio_flush(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque)
{
    // Offset, length and vector are placeholders, as the flush entry reads just the backend from
    // the control block.
    return blk_aio_prwv(blk, 0, 0, nullptr, blk_aio_flush_entry, (BdrvRequestFlags)0, cb,
                        opaque);
}

BlockAIOCB *blk_aio_ioctl(BlockBackend *blk, int req, void *buf, BlockCompletionFunc *cb,
                          void *opaque)
{
    // The request number travels in offset and is cast back to int by the entry.
    return blk_aio_prwv(blk, req, 0, buf, blk_aio_ioctl_entry, (BdrvRequestFlags)0, cb,
                        opaque);
}

void blk_aio_cancel(BlockAIOCB *acb)
{
    bdrv_aio_cancel(acb);
}

void blk_aio_cancel_async(BlockAIOCB *acb)
{
    bdrv_aio_cancel_async(acb);
}

void *blk_aio_get(const AIOCBInfo *aiocb_info, BlockBackend *blk, BlockCompletionFunc *cb,
                  void *opaque)
{
    return yvor_aio_get(aiocb_info, blk_bs(blk), cb, opaque);
}

/* ---- virtual-machine state ---- */

int blk_save_vmstate(BlockBackend *blk, const uint8_t *buf, int64_t pos, int size)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    BlockDriverState *bs = blk_bs(blk);
    int ret = bdrv_save_vmstate(bs, buf, pos, size);
    if (ret < 0) {
        return ret;
    }
    // The state does not pass through blk_co_pwritev, which would have added BDRV_REQ_FUA. With
    // the write cache off, an explicit flush after a full write takes its place, and a flush error
    // replaces the result.
    if (ret == size && !blk->enable_write_cache) {
        ret = bdrv_flush(bs);
        if (ret < 0) {
            return ret;
        }
    }
    return size;
}

int blk_load_vmstate(BlockBackend *blk, uint8_t *buf, int64_t pos, int size)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_load_vmstate(blk_bs(blk), buf, pos, size);
}

/* ======================================================================
 * Write cache, error policy and I/O status
 * ====================================================================== */

void blk_set_enable_write_cache(BlockBackend *blk, bool wce)
{
    blk->enable_write_cache = wce;
}

bool blk_enable_write_cache(BlockBackend *blk)
{
    return blk->enable_write_cache;
}

void blk_set_on_error(BlockBackend *blk, BlockdevOnError on_read_error,
                      BlockdevOnError on_write_error)
{
    blk->on_read_error = on_read_error;
    blk->on_write_error = on_write_error;
}

BlockdevOnError blk_get_on_error(BlockBackend *blk, bool is_read)
{
    return is_read ? blk->on_read_error : blk->on_write_error;
}

BlockErrorAction blk_get_error_action(BlockBackend *blk, bool is_read, int error)
{
    // Takes error as a positive errno. The policy for reads and the one for writes are separate,
    // so the same error can stop the machine in one direction and merely be reported in the other.
    switch (blk_get_on_error(blk, is_read)) {
    case BLOCKDEV_ON_ERROR_ENOSPC:
        // This policy stops for a full disk alone: ENOSPC gives STOP, while EIO gives REPORT.
        return error == ENOSPC ? BLOCK_ERROR_ACTION_STOP : BLOCK_ERROR_ACTION_REPORT;
    case BLOCKDEV_ON_ERROR_STOP:
        return BLOCK_ERROR_ACTION_STOP;
    case BLOCKDEV_ON_ERROR_REPORT:
        return BLOCK_ERROR_ACTION_REPORT;
    case BLOCKDEV_ON_ERROR_IGNORE:
        return BLOCK_ERROR_ACTION_IGNORE;
    // AUTO has to be resolved to one of the policies above before it is set on the backend, since
    // asking for an action with it ends the process.
    case BLOCKDEV_ON_ERROR_AUTO:
    default:
        abort();
    }
}

static void send_ymp_error_event(BlockBackend *blk, BlockErrorAction action, bool is_read,
                                 int error)
{
    BlockDriverState *bs = blk_bs(blk);
    IoOperationType optype = is_read ? IO_OPERATION_TYPE_READ : IO_OPERATION_TYPE_WRITE;
    // An empty drive is reported with a false flag and no node name. The flag after the action
    // tells the receiver whether the I/O status is in use.
    yapi_event_send_block_io_error(blk_name(blk), bs != nullptr,
                                   bs ? bdrv_get_node_name(bs) : nullptr, optype, action,
                                   blk_iostatus_is_enabled(blk), error == ENOSPC,
                                   strerror(error), &error_abort);
}

void blk_error_action(BlockBackend *blk, BlockErrorAction action, bool is_read, int error)
{
    // The sign matters: strerror and the comparison with ENOSPC both need a positive errno, not
    // the negative value that requests return.
    yvor_assert(error >= 0);
    if (action == BLOCK_ERROR_ACTION_STOP) {
        blk_iostatus_set_err(blk, error);
        /* The host stops and reports; nothing returns from here. */
        yvor_system_vmstop_request_prepare();
    }
    send_ymp_error_event(blk, action, is_read, error);
}

BlockAcctStats *blk_get_stats(BlockBackend *blk)
{
    return &blk->stats;
}

void blk_iostatus_enable(BlockBackend *blk)
{
    blk->iostatus_enabled = true;
    // Enabling starts from a clean status, so an error recorded earlier is not carried over.
    blk->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
}

void blk_iostatus_disable(BlockBackend *blk)
{
    blk->iostatus_enabled = false;
}

bool blk_iostatus_is_enabled(const BlockBackend *blk)
{
    // The switch alone is not enough: a policy must be able to stop the machine, that is, ENOSPC
    // or STOP for writes, or STOP for reads. With both on REPORT the result is false even after
    // blk_iostatus_enable.
    return blk->iostatus_enabled &&
           (blk->on_write_error == BLOCKDEV_ON_ERROR_ENOSPC ||
            blk->on_write_error == BLOCKDEV_ON_ERROR_STOP ||
            blk->on_read_error == BLOCKDEV_ON_ERROR_STOP);
}

BlockDeviceIoStatus blk_iostatus(const BlockBackend *blk)
{
    return blk->iostatus;
}

void blk_iostatus_reset(BlockBackend *blk)
{
    // While the status is not in use, neither the backend's value nor that of a job is touched.
    if (!blk_iostatus_is_enabled(blk)) {
        return;
    }
    blk->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
    BlockDriverState *bs = blk_bs(blk);
    // A job on the node has a status of its own, which is cleared along with the backend's.
    if (bs && bs->job) {
        block_job_iostatus_reset(bs->job);
    }
}

void blk_iostatus_set_err(BlockBackend *blk, int error)
{
    yvor_assert(blk_iostatus_is_enabled(blk));
    // The first error is kept until a reset: ENOSPC followed by EIO leaves NOSPACE, so the
    // original cause stays visible.
    if (blk->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
        blk->iostatus =
            error == ENOSPC ? BLOCK_DEVICE_IO_STATUS_NOSPACE : BLOCK_DEVICE_IO_STATUS_FAILED;
    }
}

/* ======================================================================
 * I/O limits
 * ====================================================================== */

void blk_set_io_limits(BlockBackend *blk, ThrottleConfig *cfg)
{
    throttle_group_config(&blk->public_.throttle_group_member, cfg);
}

void blk_io_limits_disable(BlockBackend *blk)
{
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    yvor_assert(tgm->throttle_state);
    BlockDriverState *bs = blk_bs(blk);
    // Drained so that no request is waiting in the throttle queue when the member leaves its
    // group. An empty drive has no node to drain.
    if (bs) {
        bdrv_drained_begin(bs);
    }
    throttle_group_unregister_tgm(tgm);
    if (bs) {
        bdrv_drained_end(bs);
    }
}

void blk_io_limits_enable(BlockBackend *blk, const char *group)
{
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    yvor_assert(!tgm->throttle_state);
    // The member starts in the backend's present context. Later moves are made by blk_insert_bs,
    // blk_remove_bs and blk_set_aio_context.
    throttle_group_register_tgm(tgm, group, blk_get_aio_context(blk));
}

void blk_io_limits_update_group(BlockBackend *blk, const char *group)
{
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    // This moves a backend that already has limits to another group; it does not turn limits on.
    if (!tgm->throttle_state) {
        return;
    }
    // Staying in the same group needs no work, and leaving it to join again would cost a drain.
    if (!g_strcmp0(throttle_group_get_name(tgm), group)) {
        return;
    }
    // Disable has to come first, because blk_io_limits_enable asserts that no throttle state is
    // left.
    blk_io_limits_disable(blk);
    blk_io_limits_enable(blk, group);
}

/* ======================================================================
 * Drain and commit
 * ====================================================================== */

static bool blk_busy(BlockBackend *blk)
{
    return yvor_atomic(blk->in_flight).load() > 0;
}

void blk_drain(BlockBackend *blk)
{
    // Fetched once, so that begin and end act on the same node even if a callback changes the root
    // during the poll.
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_drained_begin(bs);
    }
    // The node's drain does not know of requests that never reached a node, such as those from
    // blk_abort_aio_request or on an empty drive. The backend's own count covers them.
    AIO_POLL_WHILE(&blk->wait, blk_get_aio_context(blk), blk_busy(blk));
    if (bs) {
        bdrv_drained_end(bs);
    }
}

void blk_drain_all(void)
{
    // Node activity is held off for the whole walk, so one backend cannot get new work from a node
    // while another is being polled.
    bdrv_drain_all_begin();
    for (BlockBackend *blk = block_backends.first; blk; blk = block_backends.next(blk)) {
        AioContext *ctx = blk_get_aio_context(blk);
        // Each backend is polled with its own context acquired, and the context is released before
        // the next backend is looked at.
        aio_context_acquire(ctx);
        AIO_POLL_WHILE(&blk->wait, ctx, blk_busy(blk));
        aio_context_release(ctx);
    }
    bdrv_drain_all_end();
}

int blk_commit_all(void)
{
    for (BlockBackend *blk = block_backends.first; blk; blk = block_backends.next(blk)) {
        AioContext *ctx = blk_get_aio_context(blk);
        aio_context_acquire(ctx);
        // Backends without a medium or without a backing file are passed over. The first failure
        // ends the walk with its error, after the context is released, and the commits made before
        // it remain in place.
        if (blk_is_inserted(blk) && blk->root->bs->backing) {
            int ret = bdrv_commit(blk->root->bs);
            if (ret < 0) {
                aio_context_release(ctx);
                return ret;
            }
        }
        aio_context_release(ctx);
    }
    return 0;
}
