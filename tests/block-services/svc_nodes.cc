/* Nodes for the block-service tests (see svc_nodes.h). */
#include "svc_nodes.h"

#include "common/support.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"

// Builds block nodes by hand for tests, with I/O callbacks that report success without touching
// data and constructors that fill in a BlockDriverState directly. Each constructor stores a
// zero-filled SvcState in opaque, which the callbacks reach through svc_state. svc_proto_new takes
// the size from its caller, while svc_format_new runs the driver's open callback, which finds its
// child by node name and copies the child's length. So the lower node must exist under its name
// before a format node is built over it.
AioContext *svc_main_ctx(void)
{
    AioContext *ctx = testsupport::main_context();
    testsupport::init_object_types();
    return ctx;
}

SvcState *svc_state(BlockDriverState *bs)
{
    return (SvcState *)bs->opaque;
}

// Starts from an all-zero record, so fields other than the id and name read as 0. g_strlcpy cuts
// strings that are too long and still terminates them.
YVORSnapshotInfo svc_snapshot(const char *id, const char *name)
{
    YVORSnapshotInfo sn = {};
    g_strlcpy(sn.id_str, id, sizeof(sn.id_str));
    g_strlcpy(sn.name, name, sizeof(sn.name));
    return sn;
}

// Leaves the I/O vector untouched, so a test cannot expect meaningful bytes from a successful
// read.
static int coroutine_fn svc_co_preadv(BlockDriverState *, uint64_t, uint64_t, YVORIOVector *, int)
{
    return 0;
}

static int coroutine_fn svc_co_pwritev(BlockDriverState *, uint64_t, uint64_t, YVORIOVector *,
                                       int)
{
    return 0;
}

static int coroutine_fn svc_co_pdiscard(BlockDriverState *, int64_t, int)
{
    return 0;
}

static int64_t svc_getlength(BlockDriverState *bs)
{
    return svc_state(bs)->size;
}

// Nodes without snapshots hold null here, and deleting null does nothing, so one close serves
// every driver in these tables. Clearing the pointers keeps a repeated close from deleting twice.
static void svc_close(BlockDriverState *bs)
{
    SvcState *s = svc_state(bs);
    delete s->snapshots;
    delete s->last_goto;
    s->snapshots = nullptr;
    s->last_goto = nullptr;
}

static int svc_snapshot_create(BlockDriverState *bs, YVORSnapshotInfo *sn)
{
    svc_state(bs)->snapshots->push_back(*sn);
    return 0;
}

// Hands out a separate heap copy, so later creates and deletes do not disturb an array already
// returned. With an empty list g_memdup2 gets size 0 and returns null, paired with a count of 0.
static int svc_snapshot_list(BlockDriverState *bs, YVORSnapshotInfo **psn_info)
{
    std::vector<YVORSnapshotInfo> &v = *svc_state(bs)->snapshots;
    *psn_info = (YVORSnapshotInfo *)g_memdup2(v.data(), v.size() * sizeof(YVORSnapshotInfo));
    return (int)v.size();
}

// Sets last_goto only on a match; after -ENOENT it still holds the previous successful id.
static int svc_snapshot_goto(BlockDriverState *bs, const char *snapshot_id)
{
    for (const YVORSnapshotInfo &sn : *svc_state(bs)->snapshots) {
        if (!strcmp(sn.id_str, snapshot_id)) {
            *svc_state(bs)->last_goto = snapshot_id;
            return 0;
        }
    }
    return -ENOENT;
}

// A null id or name matches any record, and when both are given both must match. Only the first
// match is removed: with records (1,a) and (2,a), a null id and name "a" remove record 1.
static int svc_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                               Error **errp)
{
    std::vector<YVORSnapshotInfo> &v = *svc_state(bs)->snapshots;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if ((!snapshot_id || !strcmp(it->id_str, snapshot_id)) &&
            (!name || !strcmp(it->name, name))) {
            // Erasing invalidates the iterator, so the loop must end here.
            v.erase(it);
            return 0;
        }
    }
    error_setg(errp, "no such snapshot");
    return -ENOENT;
}

const BlockDriver svc_proto = {
    .format_name = "svc-proto",
    .instance_size = sizeof(SvcState),
    .bdrv_close = svc_close,
    .bdrv_co_preadv = svc_co_preadv,
    .bdrv_co_pwritev = svc_co_pwritev,
    .bdrv_co_pdiscard = svc_co_pdiscard,
    .protocol_name = "svc-proto",
    .bdrv_getlength = svc_getlength,
};

// svc_proto_new looks at the list callback to decide whether to allocate the snapshot storage; the
// other snapshot callbacks dereference that storage unchecked.
const BlockDriver svc_snap_proto = {
    .format_name = "svc-snap-proto",
    .instance_size = sizeof(SvcState),
    .bdrv_close = svc_close,
    .bdrv_co_preadv = svc_co_preadv,
    .bdrv_co_pwritev = svc_co_pwritev,
    .bdrv_co_pdiscard = svc_co_pdiscard,
    .protocol_name = "svc-snap-proto",
    .bdrv_getlength = svc_getlength,
    .bdrv_snapshot_create = svc_snapshot_create,
    .bdrv_snapshot_goto = svc_snapshot_goto,
    .bdrv_snapshot_delete = svc_snapshot_delete,
    .bdrv_snapshot_list = svc_snapshot_list,
};

static int svc_format_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    SvcState *s = svc_state(bs);
    const char *file_name = ydict_get_try_str(options, "file");
    BlockDriverState *file = file_name ? bdrv_find_node(file_name) : nullptr;
    // A missing "file" option and a name that matches no node both end up here.
    if (!file) {
        error_setg(errp, "no file node");
        return -EINVAL;
    }
    if (s->opens != 0) { /* the layer hands over zero-filled state */
        error_setg(errp, "stale state");
        return -EINVAL;
    }
    s->opens++;
    // The new link uses up a reference, so one is taken for it and the caller keeps its own.
    bdrv_ref(file);
    bs->file = bdrv_attach_child(bs, file, "file", &child_file, errp);
    if (!bs->file) {
        return -EPERM;
    }
    // Copied once at open; a later change of the child's length does not show in this node's size.
    s->size = bdrv_getlength(file);
    return 0;
}

static int svc_format_open_failing(BlockDriverState *, YDict *, int, Error **errp)
{
    error_setg(errp, "reopen refused");
    return -EIO;
}

const BlockDriver svc_format = {
    .format_name = "svc-format",
    .instance_size = sizeof(SvcState),
    .bdrv_open = svc_format_open,
    .bdrv_close = svc_close,
    .bdrv_co_preadv = svc_co_preadv,
    .bdrv_co_pwritev = svc_co_pwritev,
    .bdrv_getlength = svc_getlength,
    .bdrv_child_perm = bdrv_format_default_perms,
};

BlockDriverState *svc_proto_new(const BlockDriver *drv, const char *node_name, int64_t size,
                                int flags)
{
    // Called for its side effects: the context and object types are set up before the first node
    // is made.
    svc_main_ctx();
    BlockDriverState *bs = bdrv_new();
    bs->drv = drv;
    // Zero-filled, so the snapshot pointers stay null for drivers that skip the allocation below.
    bs->opaque = g_malloc0((size_t)drv->instance_size);
    SvcState *s = svc_state(bs);
    s->size = size;
    if (drv->bdrv_snapshot_list) {
        s->snapshots = new std::vector<YVORSnapshotInfo>();
        s->last_goto = new std::string();
    }
    bs->open_flags = flags;
    bs->read_only = !(flags & BDRV_O_READ_WRITE);
    // Rounds up, so a trailing partial sector counts as a whole one.
    bs->total_sectors = DIV_ROUND_UP(size, (int64_t)BDRV_SECTOR_SIZE);
    bdrv_set_node_name(bs, node_name);
    bdrv_refresh_limits(bs, &error_abort);
    return bs;
}

BlockDriverState *svc_format_new(BlockDriverState *file, const char *node_name, int flags)
{
    BlockDriverState *bs = bdrv_new();
    bs->drv = &svc_format;
    bs->opaque = g_malloc0(sizeof(SvcState));
    bs->open_flags = flags;
    bs->read_only = !(flags & BDRV_O_READ_WRITE);
    bdrv_set_node_name(bs, node_name);
    YDict *options = ydict_new();
    ydict_put_str(options, "file", bdrv_get_node_name(file));
    // Calls the driver's open callback directly, with the node's name and flags already in place.
    // error_abort ends the process if open reports an error.
    int ret = svc_format.bdrv_open(bs, options, flags, &error_abort);
    yvor_assert(ret == 0);
    // The node takes over the dictionary, which is why it is not released here.
    bs->options = options;
    // Has to follow open, which is what fills in the size.
    bs->total_sectors = DIV_ROUND_UP(svc_state(bs)->size, (int64_t)BDRV_SECTOR_SIZE);
    bdrv_refresh_limits(bs, &error_abort);
    return bs;
}

static char *svc_get_parent_desc(BdrvChild *)
{
    return g_strdup("test user");
}

static const BdrvChildRole svc_role = {
    .get_parent_desc = svc_get_parent_desc,
};

// Shares every permission, so this link does not itself bar other users of the node. It takes over
// the caller's reference, and a refused permission aborts the process.
BdrvChild *svc_attach(BlockDriverState *bs)
{
    return bdrv_root_attach_child(bs, "root", &svc_role,
                                  BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                                  nullptr, &error_abort);
}

/* A format whose reopen fails, for the revert's failure path. */
const BlockDriver svc_format_failing_reopen = {
    .format_name = "svc-format",
    .instance_size = sizeof(SvcState),
    .bdrv_open = svc_format_open_failing,
    .bdrv_close = svc_close,
    .bdrv_getlength = svc_getlength,
    .bdrv_child_perm = bdrv_format_default_perms,
};
