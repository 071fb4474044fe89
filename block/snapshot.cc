/*
 * Internal snapshots: finding the node that implements an operation,
 * looking snapshots up by id or name, reverting with a close and reopen
 * around the file child, and the operations over every node.
 */
#include "yvor/osdep.h"

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "block/snapshot.h"
#include "yapi/ymp/ydict.h"
#include "yvor/scope.h"

// Most single-node operations call the driver's own callback and, where the driver has none,
// recurse into bs->file, so the work lands on the first node down the chain that implements it.
// Reverting does the same but rebuilds the upper node around the recursion, while
// bdrv_snapshot_load_tmp never descends. Lookups scan the table that bdrv_snapshot_list returns.
// The bdrv_all_ functions, except the vmstate search, run these operations through all_nodes,
// which holds each node's context for one step and stops at the first error. Nodes handled before
// that error are not rolled back.
int bdrv_snapshot_find(BlockDriverState *bs, YVORSnapshotInfo *sn_info, const char *name)
{
    YVORSnapshotInfo *sn_tab;
    int ret = -ENOENT;

    int nb_sns = bdrv_snapshot_list(bs, &sn_tab);
    if (nb_sns < 0) {
        // A failed listing also comes back as -ENOENT, so callers cannot tell it from a missing
        // snapshot.
        return ret;
    }
    for (int i = 0; i < nb_sns; i++) {
        YVORSnapshotInfo *sn = &sn_tab[i];
        // The first entry that matches on either field wins. With entries (id 1, name 2) and (id
        // 2, name x), looking for "2" returns the first one, by its name.
        if (!strcmp(sn->id_str, name) || !strcmp(sn->name, name)) {
            *sn_info = *sn;
            ret = 0;
            break;
        }
    }
    g_free(sn_tab);
    return ret;
}

// False has two meanings: errp is set when the listing failed and left alone when nothing matched.
// With entries (1, a) and (2, b), asking for id 1 and name b finds nothing, because one entry must
// satisfy both.
bool bdrv_snapshot_find_by_id_and_name(BlockDriverState *bs, const char *id, const char *name,
                                       YVORSnapshotInfo *sn_info, Error **errp)
{
    YVORSnapshotInfo *sn_tab;
    bool ret = false;

    yvor_assert(id || name);

    int nb_sns = bdrv_snapshot_list(bs, &sn_tab);
    if (nb_sns < 0) {
        error_setg_errno(errp, -nb_sns, "Failed to get a snapshot list");
        return false;
    }
    for (int i = 0; i < nb_sns && !ret; i++) {
        YVORSnapshotInfo *sn = &sn_tab[i];
        if (id && name) {
            ret = !strcmp(id, sn->id_str) && !strcmp(name, sn->name);
        } else if (id) {
            ret = !strcmp(id, sn->id_str);
        } else {
            ret = !strcmp(name, sn->name);
        }
        if (ret) {
            *sn_info = *sn;
        }
    }
    g_free(sn_tab);
    return ret;
}

int bdrv_can_snapshot(BlockDriverState *bs)
{
    const BlockDriver *drv = bs->drv;
    // The recursion repeats this test at every level, so a read-only or empty file node also makes
    // its parent answer 0.
    if (!drv || !bdrv_is_inserted(bs) || bdrv_is_read_only(bs)) {
        return 0;
    }
    if (!drv->bdrv_snapshot_create) {
        if (bs->file) {
            return bdrv_can_snapshot(bs->file->bs);
        }
        return 0;
    }
    return 1;
}

// Neither read-only state nor an inserted medium is tested here; bdrv_can_snapshot is the check
// that covers them.
int bdrv_snapshot_create(BlockDriverState *bs, YVORSnapshotInfo *sn_info)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_snapshot_create) {
        return drv->bdrv_snapshot_create(bs, sn_info);
    }
    if (bs->file) {
        return bdrv_snapshot_create(bs->file->bs, sn_info);
    }
    return -ENOTSUP;
}

int bdrv_snapshot_goto(BlockDriverState *bs, const char *snapshot_id, Error **errp)
{
    const BlockDriver *drv = bs->drv;

    if (!drv) {
        error_setg(errp, "Block driver is closed");
        return -ENOMEDIUM;
    }
    // Refusing here, before anything is closed, leaves the node as it was. In the recursion the
    // file node gets the same check with its parent already closed, and the parent is then
    // reopened.
    if (!bs->dirty_bitmaps.empty()) {
        error_setg(errp, "Device has active dirty bitmaps");
        return -EBUSY;
    }

    if (drv->bdrv_snapshot_goto) {
        int ret = drv->bdrv_snapshot_goto(bs, snapshot_id);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to load snapshot");
        }
        return ret;
    }

    if (bs->file) {
        BlockDriverState *file = bs->file->bs;
        YDict *file_options;
        Error *local_err = nullptr;

        /* The reopen names the file node instead of reopening it. */
        YDict *options = ydict_clone_shallow(bs->options);
        // Dropping the child below could release the last reference to the file node. This extra
        // one keeps it alive through the revert and reopen, and both exits give it back.
        bdrv_ref(file);
        // The "file." options describe how to open the child. They are removed because "file" now
        // refers to the existing node by name.
        ydict_extract_subydict(options, &file_options, "file.");
        yobject_decref(file_options);
        ydict_put_str(options, "file", bdrv_get_node_name(file));

        // The driver is closed before the file changes underneath it, so that it holds no state
        // read from the old content.
        if (drv->bdrv_close) {
            drv->bdrv_close(bs);
        }
        BdrvChild *file_child = bs->file;
        bs->file = nullptr;
        bdrv_unref_child(bs, file_child);

        // The result is not acted on yet: the node has lost its driver state and child, so it must
        // be reopened even when the revert failed.
        int ret = bdrv_snapshot_goto(file, snapshot_id, errp);
        /* The driver opens on zero-filled state, as on the first open. */
        memset(bs->opaque, 0, drv->instance_size);
        int open_ret = drv->bdrv_open(bs, options, bs->open_flags, &local_err);
        yobject_decref(options);
        if (open_ret < 0) {
            bdrv_unref(file);
            // A null drv marks the node as closed, and later snapshot calls on it fail with
            // -ENOMEDIUM.
            bs->drv = nullptr;
            /* An error of the revert, set first, wins. */
            if (ret < 0) {
                error_free(local_err);
            } else {
                error_propagate(errp, local_err);
            }
            // A revert giving -ENOENT followed by an open giving -EIO returns -ENOENT; a
            // successful revert followed by the same open failure returns -EIO.
            return ret < 0 ? ret : open_ret;
        }

        // The open must have attached the very node that was reverted, found through its name.
        yvor_assert(bs->file->bs == file);
        bdrv_unref(file);
        return ret;
    }

    error_setg(errp, "Block driver does not support snapshots");
    return -ENOTSUP;
}

int bdrv_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                         Error **errp)
{
    const BlockDriver *drv = bs->drv;
    int ret;

    if (!drv) {
        error_setg(errp, "Device '%s' has no medium", bdrv_get_device_name(bs));
        return -ENOMEDIUM;
    }
    if (!snapshot_id && !name) {
        error_setg(errp, "snapshot_id and name are both NULL");
        return -EINVAL;
    }

    // Draining starts after the argument checks, so every path from here must reach
    // bdrv_drained_end. A recursive delete drains the file node as well, inside this section.
    bdrv_drained_begin(bs);
    if (drv->bdrv_snapshot_delete) {
        ret = drv->bdrv_snapshot_delete(bs, snapshot_id, name, errp);
    } else if (bs->file) {
        ret = bdrv_snapshot_delete(bs->file->bs, snapshot_id, name, errp);
    } else {
        error_setg(errp,
                   "Block format '%s' used by device '%s' does not support internal "
                   "snapshot deletion",
                   drv->format_name, bdrv_get_device_name(bs));
        ret = -ENOTSUP;
    }
    bdrv_drained_end(bs);
    return ret;
}

/*
 * Runs op with id_or_name as the snapshot id, and when no snapshot has that
 * id (-ENOENT, -EINVAL), again with it as the name; only the error of the
 * try that counts is kept.
 */
static int snapshot_op_by_id_or_name(BlockDriverState *bs, const char *id_or_name,
                                     Error **errp,
                                     int (*op)(BlockDriverState *bs, const char *snapshot_id,
                                               const char *name, Error **errp))
{
    Error *local_err = nullptr;

    int ret = op(bs, id_or_name, nullptr, &local_err);
    // Other errors, such as -EIO, do not mean that the id is unknown and end the attempt. An
    // -EINVAL with another cause, such as a writable node in bdrv_snapshot_load_tmp, simply recurs
    // on the second try and is reported from there.
    if (ret == -ENOENT || ret == -EINVAL) {
        error_free(local_err);
        local_err = nullptr;
        ret = op(bs, nullptr, id_or_name, &local_err);
    }
    if (ret < 0) {
        error_propagate(errp, local_err);
    } else {
        error_free(local_err);
    }
    return ret;
}

int bdrv_snapshot_delete_by_id_or_name(BlockDriverState *bs, const char *id_or_name,
                                       Error **errp)
{
    return snapshot_op_by_id_or_name(bs, id_or_name, errp, bdrv_snapshot_delete);
}

// Returns the number of entries, or a negative errno. Callers release the table with g_free, and
// must check the result first because the error paths here leave *psn_info unset.
int bdrv_snapshot_list(BlockDriverState *bs, YVORSnapshotInfo **psn_info)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_snapshot_list) {
        return drv->bdrv_snapshot_list(bs, psn_info);
    }
    if (bs->file) {
        return bdrv_snapshot_list(bs->file->bs, psn_info);
    }
    return -ENOTSUP;
}

int bdrv_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                           Error **errp)
{
    const BlockDriver *drv = bs->drv;

    if (!drv) {
        error_setg(errp, "Device '%s' has no medium", bdrv_get_device_name(bs));
        return -ENOMEDIUM;
    }
    if (!snapshot_id && !name) {
        error_setg(errp, "snapshot_id and name are both NULL");
        return -EINVAL;
    }
    // A temporary load is accepted only on a read-only node.
    if (!bs->read_only) {
        error_setg(errp, "Device is not readonly");
        return -EINVAL;
    }
    if (drv->bdrv_snapshot_load_tmp) {
        return drv->bdrv_snapshot_load_tmp(bs, snapshot_id, name, errp);
    }
    error_setg(errp,
               "Block format '%s' used by device '%s' does not support temporarily "
               "loading internal snapshots",
               drv->format_name, bdrv_get_device_name(bs));
    return -ENOTSUP;
}

int bdrv_snapshot_load_tmp_by_id_or_name(BlockDriverState *bs, const char *id_or_name,
                                         Error **errp)
{
    return snapshot_op_by_id_or_name(bs, id_or_name, errp, bdrv_snapshot_load_tmp);
}

/* ---- every node ---- */

/* The iteration's end: stops early with bs, or runs through with null. */
static void all_stop(BdrvNextIterator *it, BlockDriverState *bs, BlockDriverState **first_bad_bs)
{
    if (bs) {
        bdrv_next_cleanup(it);
    }
    *first_bad_bs = bs;
}

/*
 * Runs ret = step(bs, ret) on every node, each under its node's context, from
 * ret = 0; stops at the first negative ret. The last ret; *first_bad_bs is
 * the node it stopped at, or null.
 */
template <typename Step> static int all_nodes(BlockDriverState **first_bad_bs, Step step)
{
    int ret = 0;
    BdrvNextIterator it;
    BlockDriverState *bs;

    for (bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        // The guard ends with each pass, so the context is released before bdrv_next moves on and,
        // after a break, before all_stop runs.
        AioContextGuard guard(bdrv_get_aio_context(bs));
        ret = step(bs, ret);
        if (ret < 0) {
            // Leaving by break keeps bs non-null, which is how all_stop recognises an early end.
            break;
        }
    }
    all_stop(&it, bs, first_bad_bs);
    return ret;
}

bool bdrv_all_can_snapshot(BlockDriverState **first_bad_bs)
{
    /* -1 stops at a writable node with a medium that cannot take snapshots. */
    return all_nodes(first_bad_bs, [](BlockDriverState *bs, int ret) {
               if (bdrv_is_inserted(bs) && !bdrv_is_read_only(bs)) {
                   return bdrv_can_snapshot(bs) ? 0 : -1;
               }
               return ret;
           }) == 0;
}

int bdrv_all_delete_snapshot(const char *name, BlockDriverState **first_bad_bs, Error **errp)
{
    return all_nodes(first_bad_bs, [name, errp](BlockDriverState *bs, int ret) {
        YVORSnapshotInfo sn1;
        // A node without the snapshot is skipped, so deleting a name that exists nowhere succeeds.
        if (bdrv_can_snapshot(bs) && bdrv_snapshot_find(bs, &sn1, name) >= 0) {
            return bdrv_snapshot_delete_by_id_or_name(bs, name, errp);
        }
        return ret;
    });
}

int bdrv_all_goto_snapshot(const char *name, BlockDriverState **first_bad_bs, Error **errp)
{
    return all_nodes(first_bad_bs, [name, errp](BlockDriverState *bs, int ret) {
        // The name is passed as the snapshot id, with no lookup beforehand. Nodes that cannot take
        // snapshots keep their content.
        return bdrv_can_snapshot(bs) ? bdrv_snapshot_goto(bs, name, errp) : ret;
    });
}

// Every node that can take snapshots must have this one. If A has it, B is read-only and C lacks
// it, the walk stops at C with -ENOENT; without C the result is 0. It is also 0 when no node can
// take snapshots.
int bdrv_all_find_snapshot(const char *name, BlockDriverState **first_bad_bs)
{
    return all_nodes(first_bad_bs, [name](BlockDriverState *bs, int ret) {
        YVORSnapshotInfo sn;
        return bdrv_can_snapshot(bs) ? bdrv_snapshot_find(bs, &sn, name) : ret;
    });
}

int bdrv_all_create_snapshot(YVORSnapshotInfo *sn, BlockDriverState *vm_state_bs,
                             uint64_t vm_state_size, BlockDriverState **first_bad_bs)
{
    return all_nodes(first_bad_bs, [=](BlockDriverState *bs, int ret) {
        // The chosen node is not put through bdrv_can_snapshot, so its failure to create the
        // snapshot ends the walk instead of being skipped.
        if (bs == vm_state_bs) {
            sn->vm_state_size = vm_state_size;
            return bdrv_snapshot_create(bs, sn);
        }
        if (bdrv_can_snapshot(bs)) {
            // All nodes share the caller's sn, so the size must be cleared again after the node
            // that stores the VM state.
            sn->vm_state_size = 0;
            return bdrv_snapshot_create(bs, sn);
        }
        return ret;
    });
}

// Returns the first node in iteration order that can take snapshots, or null when there is none.
BlockDriverState *bdrv_all_find_vmstate_bs(void)
{
    BdrvNextIterator it;
    BlockDriverState *bs;

    for (bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        // Declared outside the guarded block so that the context is already released when
        // bdrv_next_cleanup runs.
        bool found;
        {
            AioContextGuard guard(bdrv_get_aio_context(bs));
            found = bdrv_can_snapshot(bs);
        }
        if (found) {
            bdrv_next_cleanup(&it);
            break;
        }
    }
    return bs;
}
