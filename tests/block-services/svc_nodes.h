/*
 * Nodes for the block-service tests, built without the open road.
 *
 *   svc_proto       a protocol that accepts reads, writes and discards and
 *                   keeps no data; no snapshots
 *   svc_snap_proto  the same with internal snapshots kept in a list
 *   svc_format      a format over a "file" child named in its options
 *                   ("file" = node name); no snapshot operations of its own,
 *                   so they go to its file
 */
#ifndef TESTS_BLOCK_SERVICES_SVC_NODES_H
#define TESTS_BLOCK_SERVICES_SVC_NODES_H

#include "yvor/osdep.h"

#include <string>
#include <vector>

#include "block/block_int.h"
#include "block/snapshot.h"

struct SvcState {
    int64_t size;
    /* svc_snap_proto */
    std::vector<YVORSnapshotInfo> *snapshots;
    std::string *last_goto;
    /* svc_format: times opened on this state (0 when zero-filled) */
    int opens;
    bool fail_open;
};

extern const BlockDriver svc_proto;
extern const BlockDriver svc_snap_proto;
extern const BlockDriver svc_format;
/* svc_format whose open always fails with "reopen refused" (-EIO). */
extern const BlockDriver svc_format_failing_reopen;

/* The main context and the object types, set up once per process. */
AioContext *svc_main_ctx(void);

/* A protocol node of size bytes, read-write unless flags say otherwise. */
BlockDriverState *svc_proto_new(const BlockDriver *drv, const char *node_name, int64_t size,
                                int flags = BDRV_O_READ_WRITE);
/* A format node over file (one more reference on it), opened through the
 * driver's open with options { "file": node name }. */
BlockDriverState *svc_format_new(BlockDriverState *file, const char *node_name,
                                 int flags = BDRV_O_READ_WRITE);
SvcState *svc_state(BlockDriverState *bs);
/* A snapshot record with the id and name. */
YVORSnapshotInfo svc_snapshot(const char *id, const char *name);

/* A root link with read and write permission. */
BdrvChild *svc_attach(BlockDriverState *bs);

#endif /* TESTS_BLOCK_SERVICES_SVC_NODES_H */
