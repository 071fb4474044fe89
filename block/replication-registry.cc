/*
 * The list of replication participants and the operations applied to all
 * of them.
 */
#include "yvor/osdep.h"

#include "block/replication.h"

// Keeps the registered participants in one list and applies an operation to them, newest first
// because replication_new inserts at the head. The functions ending in _all give replication_walk
// a lambda that calls one callback, and a participant without that callback is passed over without
// error. The list has no lock of its own here.
static YTailq<ReplicationState, &ReplicationState::node> replication_states = {};

ReplicationState *replication_new(void *opaque, const ReplicationOps *ops)
{
    yvor_assert(ops != nullptr);
    ReplicationState *rs = g_new0(ReplicationState, 1);
    rs->opaque = opaque;
    rs->ops = ops;
    replication_states.insert_head(rs);
    return rs;
}

void replication_remove(ReplicationState *rs)
{
    if (!rs) {
        return;
    }
    replication_states.remove(rs);
    g_free(rs);
}

/* Walks from the head; fn applies one operation and reports its error. */
template <typename F> static void replication_walk(Error **errp, F fn)
{
    // The next participant is read from rs after fn returns, so a callback must not remove its own
    // participant.
    for (ReplicationState *rs = replication_states.first; rs;
         rs = replication_states.next(rs)) {
        // A separate error variable lets the walk notice a failure even when the caller passed a
        // null errp.
        Error *local_err = nullptr;
        fn(rs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
}

void replication_start_all(ReplicationMode mode, Error **errp)
{
    replication_walk(errp, [mode](ReplicationState *rs, Error **e) {
        if (rs->ops->start) {
            rs->ops->start(rs, mode, e);
        }
    });
}

void replication_do_checkpoint_all(Error **errp)
{
    replication_walk(errp, [](ReplicationState *rs, Error **e) {
        if (rs->ops->checkpoint) {
            rs->ops->checkpoint(rs, e);
        }
    });
}

void replication_get_error_all(Error **errp)
{
    replication_walk(errp, [](ReplicationState *rs, Error **e) {
        if (rs->ops->get_error) {
            rs->ops->get_error(rs, e);
        }
    });
}

void replication_stop_all(bool failover, Error **errp)
{
    replication_walk(errp, [failover](ReplicationState *rs, Error **e) {
        if (rs->ops->stop) {
            rs->ops->stop(rs, failover, e);
        }
    });
}
