/*
 * Throttle groups: I/O limits shared by several users.
 *
 * A throttle group is an object of type "throttle-group" that holds one
 * ThrottleState. Its members (a block backend with I/O limits, or a
 * throttle filter node) share the budget and take turns in round-robin
 * order per direction. Every read or write of a member passes
 * throttle_group_co_io_limits_intercept before it is issued.
 *
 * Locking: the group's lock guards its state, the member list, the tokens
 * and the armed-timer flags. A member's throttled_reqs_lock guards its two
 * queues; it may be taken while the group lock is held, never the reverse.
 * pending_reqs changes under the group lock and is read atomically.
 *
 * Thread: every call runs on the thread that owns the member's context
 * (the host's thread in this library); timers fire in the member's context.
 */
#ifndef BLOCK_THROTTLE_GROUPS_H
#define BLOCK_THROTTLE_GROUPS_H

#include "yvor/osdep.h"

#include "yvor/coroutine.h"
#include "yvor/queue.h"
#include "yvor/throttle.h"
#include "yvor/typedefs.h"

#define TYPE_THROTTLE_GROUP "throttle-group"

/* One user of a group's limits. Zero-filled until registered. */
typedef struct ThrottleGroupMember {
    AioContext *aio_context;      /* where the timers run and queues restart */
    CoMutex throttled_reqs_lock;  /* guards throttled_reqs */
    CoQueue throttled_reqs[2];    /* 0: read, 1: write */
    /* While non-zero the member never waits (raised atomically by drains). */
    unsigned io_limits_disabled;
    ThrottleState *throttle_state; /* the group's state; null: not in a group */
    ThrottleTimers throttle_timers;
    unsigned pending_reqs[2];      /* waiting requests per direction */
    YTailqLink<struct ThrottleGroupMember> round_robin;
} ThrottleGroupMember;

/* The group of that name, with one more reference; created and completed
 * when there is none. Returns the group's state. */
ThrottleState *throttle_group_incref(const char *name);
/* Drops the reference that throttle_group_incref took. */
void throttle_group_unref(ThrottleState *ts);
/* Whether a completed group has that name. */
bool throttle_group_exists(const char *name);
/* The name of the member's group; the member must be in one. */
const char *throttle_group_get_name(ThrottleGroupMember *tgm);

/* Applies cfg to the member's group (empties the buckets), then restarts the
 * member's queues. */
void throttle_group_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg);
void throttle_group_get_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg);

/*
 * Joins the group groupname (creating it when needed) with timers in ctx.
 * The member must be zero-filled or unregistered.
 */
void throttle_group_register_tgm(ThrottleGroupMember *tgm, const char *groupname,
                                 AioContext *ctx);
/* Leaves the group; nothing may wait or be pending. No-op outside a group. */
void throttle_group_unregister_tgm(ThrottleGroupMember *tgm);
/* Restarts the read, then the write queue. No-op outside a group. */
void throttle_group_restart_tgm(ThrottleGroupMember *tgm);

/* Coroutine: may yield until the group lets a request of bytes through. */
void coroutine_fn throttle_group_co_io_limits_intercept(ThrottleGroupMember *tgm,
                                                        unsigned int bytes, bool is_write);
/* Creates the member's timers in new_context. */
void throttle_group_attach_aio_context(ThrottleGroupMember *tgm, AioContext *new_context);
/* Hands armed turns to other members and deletes the timers; nothing may
 * wait or be pending. */
void throttle_group_detach_aio_context(ThrottleGroupMember *tgm);

/* Registers the "throttle-group" type (object-type start-up list). */
void throttle_groups_init(void);

#endif /* BLOCK_THROTTLE_GROUPS_H */
