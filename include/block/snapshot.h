/*
 * Internal snapshots: the generic layer over the drivers' snapshot
 * operations.
 *
 * Per node, an operation goes to the first node down the `file` chain
 * whose driver has it (except the temporary load, which stays on the
 * node). The "all" operations visit every node of the process that the
 * node iteration yields, each while its event-loop context is held, and
 * stop at the first node that fails (returned in *first_bad_bs).
 *
 * Errors are negative error numbers; messages go to errp where a function
 * takes one. Thread: the thread that owns the nodes' contexts.
 */
#ifndef BLOCK_SNAPSHOT_H
#define BLOCK_SNAPSHOT_H

#include "yvor/osdep.h"

#include "block/block.h"
#include "yvor/error.h"

/* The record exchanged with drivers. */
struct YVORSnapshotInfo {
    char id_str[128];       /* the snapshot id as text */
    char name[256];
    uint64_t vm_state_size; /* bytes of saved machine state; 0: disk only */
    uint32_t date_sec;
    uint32_t date_nsec;
    uint64_t vm_clock_nsec;
};

int bdrv_snapshot_create(BlockDriverState *bs, YVORSnapshotInfo *sn_info);
/* The number of snapshots; *psn_info receives a new array (caller frees). */
int bdrv_snapshot_list(BlockDriverState *bs, YVORSnapshotInfo **psn_info);
/* 1 when a snapshot can be taken of the node, else 0. */
int bdrv_can_snapshot(BlockDriverState *bs);
/* The first snapshot whose id, or failing that whose name, is name. 0 or
 * -ENOENT. */
int bdrv_snapshot_find(BlockDriverState *bs, YVORSnapshotInfo *sn_info, const char *name);
/* The first snapshot matching id and/or name (at least one given). */
bool bdrv_snapshot_find_by_id_and_name(BlockDriverState *bs, const char *id, const char *name,
                                       YVORSnapshotInfo *sn_info, Error **errp);
/* Reverts the node to the snapshot. */
int bdrv_snapshot_goto(BlockDriverState *bs, const char *snapshot_id, Error **errp);
int bdrv_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                         Error **errp);
/* Deletes by id, then by name when no such id exists. */
int bdrv_snapshot_delete_by_id_or_name(BlockDriverState *bs, const char *id_or_name,
                                       Error **errp);
/* Shows a snapshot on a read-only node until it is closed. */
int bdrv_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                           Error **errp);
int bdrv_snapshot_load_tmp_by_id_or_name(BlockDriverState *bs, const char *id_or_name,
                                         Error **errp);

bool bdrv_all_can_snapshot(BlockDriverState **first_bad_bs);
int bdrv_all_delete_snapshot(const char *name, BlockDriverState **first_bad_bs, Error **errp);
int bdrv_all_goto_snapshot(const char *name, BlockDriverState **first_bad_bs, Error **errp);
int bdrv_all_find_snapshot(const char *name, BlockDriverState **first_bad_bs);
int bdrv_all_create_snapshot(YVORSnapshotInfo *sn, BlockDriverState *vm_state_bs,
                             uint64_t vm_state_size, BlockDriverState **first_bad_bs);
/* The first node that can snapshot, or null. */
BlockDriverState *bdrv_all_find_vmstate_bs(void);

#endif /* BLOCK_SNAPSHOT_H */
