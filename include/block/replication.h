/*
 * Replication participants: a global list of parties (the replication
 * filter nodes) that start, stop, checkpoint and report errors together.
 *
 * Thread: the host's thread; the list is unguarded.
 */
#ifndef BLOCK_REPLICATION_H
#define BLOCK_REPLICATION_H

#include "yvor/osdep.h"

#include "yapi/yapi-types-block-core.h"
#include "yvor/error.h"
#include "yvor/queue.h"

typedef struct ReplicationState ReplicationState;

/* Each operation may be empty. */
typedef struct ReplicationOps {
    void (*start)(ReplicationState *rs, ReplicationMode mode, Error **errp);
    void (*stop)(ReplicationState *rs, bool failover, Error **errp);
    void (*checkpoint)(ReplicationState *rs, Error **errp);
    void (*get_error)(ReplicationState *rs, Error **errp);
} ReplicationOps;

struct ReplicationState {
    void *opaque; /* the owner */
    const ReplicationOps *ops;
    YTailqLink<ReplicationState> node;
};

/* A new participant at the head of the list; ops must be given. */
ReplicationState *replication_new(void *opaque, const ReplicationOps *ops);
/* Unlinks and frees rs (null: nothing). */
void replication_remove(ReplicationState *rs);

/* Apply one operation to every participant from the head of the list; the
 * first error ends the walk. */
void replication_start_all(ReplicationMode mode, Error **errp);
void replication_do_checkpoint_all(Error **errp);
void replication_get_error_all(Error **errp);
void replication_stop_all(bool failover, Error **errp);

#endif /* BLOCK_REPLICATION_H */
