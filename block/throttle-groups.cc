/*
 * Throttle groups: one ThrottleState shared by several members that take
 * turns in round-robin order per direction.
 *
 * Each direction has a token: the member whose turn it is. A request that
 * arrives passes the gate (throttle_group_co_io_limits_intercept): when the
 * next member in turn must wait, or the asking member already has requests
 * waiting, the request queues on its member; otherwise it is charged and
 * goes. After every request the next one is scheduled: either a waiter of
 * the asking member is woken at once, or the timer of the member in turn is
 * armed (for now, or for the end of its wait), so that members alternate.
 *
 * Invariants:
 *  (1) At most one timer per direction is armed in a group
 *      (any_timer_armed), and the member whose timer it is holds the token.
 *  (2) The group lock may be held when a member's throttled_reqs_lock is
 *      taken, never the reverse; nothing yields holding the group lock.
 *  (3) pending_reqs changes under the group lock; other members read it
 *      atomically.
 *
 * Thread: see throttle-groups.h.
 */
#include "yvor/osdep.h"

#include "block/aio.h"
#include "block/throttle-groups.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yom/object.h"
#include "yom/object_interfaces.h"
#include "yvor/error.h"
#include "yvor/scope.h"
#include "yvor/stubs/cpus.h"
#include "yvor/thread.h"

typedef struct ThrottleGroup {
    Object parent_obj;
    /* Set at completion; the single-limit properties are then fixed. */
    bool is_initialized;
    char *name;
    /* Guards everything below and the member list. */
    YvorMutex lock;
    ThrottleState ts;
    YTailq<ThrottleGroupMember, &ThrottleGroupMember::round_robin> head;
    ThrottleGroupMember *tokens[2];
    bool any_timer_armed[2];
    YVORClockType clock_type;
    YTailqLink<struct ThrottleGroup> list;
} ThrottleGroup;

#define THROTTLE_GROUP(obj) OBJECT_CHECK(ThrottleGroup, (obj), TYPE_THROTTLE_GROUP)

/* Completed groups, in completion order. Thread: the host's thread. */
static YTailq<ThrottleGroup, &ThrottleGroup::list> throttle_groups;

typedef struct RestartData {
    ThrottleGroupMember *tgm;
    bool is_write;
} RestartData;

static ThrottleGroup *tgm_group(ThrottleGroupMember *tgm)
{
    return container_of(tgm->throttle_state, ThrottleGroup, ts);
}

static ThrottleGroup *throttle_group_by_name(const char *name)
{
    for (ThrottleGroup *iter = throttle_groups.first; iter; iter = throttle_groups.next(iter)) {
        if (!g_strcmp0(name, iter->name)) {
            return iter;
        }
    }
    return nullptr;
}

bool throttle_group_exists(const char *name)
{
    return throttle_group_by_name(name) != nullptr;
}

ThrottleState *throttle_group_incref(const char *name)
{
    ThrottleGroup *tg = throttle_group_by_name(name);
    if (tg) {
        object_ref(OBJECT(tg));
    } else {
        tg = THROTTLE_GROUP(object_new(TYPE_THROTTLE_GROUP));
        tg->name = g_strdup(name);
        user_creatable_complete(OBJECT(tg), &error_abort);
    }
    return &tg->ts;
}

void throttle_group_unref(ThrottleState *ts)
{
    ThrottleGroup *tg = container_of(ts, ThrottleGroup, ts);
    object_unref(OBJECT(tg));
}

const char *throttle_group_get_name(ThrottleGroupMember *tgm)
{
    return tgm_group(tgm)->name;
}

/* ---- round robin ---- */

/* The member after tgm in its group's list, wrapping to the head. */
static ThrottleGroupMember *throttle_group_next_tgm(ThrottleGroupMember *tgm)
{
    ThrottleGroup *tg = tgm_group(tgm);
    ThrottleGroupMember *next = tg->head.next(tgm);
    return next ? next : tg->head.first;
}

static bool tgm_has_pending_reqs(ThrottleGroupMember *tgm, bool is_write)
{
    return __atomic_load_n(&tgm->pending_reqs[is_write], __ATOMIC_SEQ_CST) != 0;
}

/*
 * The member that goes next in the direction: the first one after the
 * current token with pending requests, or tgm when nobody has any.
 * Group lock held.
 */
static ThrottleGroupMember *next_throttle_token(ThrottleGroupMember *tgm, bool is_write)
{
    ThrottleGroup *tg = tgm_group(tgm);
    ThrottleGroupMember *start = tg->tokens[is_write];
    ThrottleGroupMember *token = throttle_group_next_tgm(start);

    while (token != start && !tgm_has_pending_reqs(token, is_write)) {
        token = throttle_group_next_tgm(token);
    }
    if (token == start && !tgm_has_pending_reqs(token, is_write)) {
        token = tgm;
    }
    yvor_assert(token == tgm || tgm_has_pending_reqs(token, is_write));
    return token;
}

/*
 * Whether tgm's next request in the direction must wait; when it must and
 * no timer of the direction was armed yet, tgm's timer is armed and tgm
 * takes the token. Group lock held.
 */
static bool throttle_group_schedule_timer(ThrottleGroupMember *tgm, bool is_write)
{
    ThrottleGroup *tg = tgm_group(tgm);

    if (__atomic_load_n(&tgm->io_limits_disabled, __ATOMIC_SEQ_CST)) {
        return false;
    }
    if (tg->any_timer_armed[is_write]) {
        return true;
    }
    bool must_wait = throttle_schedule_timer(&tg->ts, &tgm->throttle_timers, is_write);
    if (must_wait) {
        tg->tokens[is_write] = tgm;
        tg->any_timer_armed[is_write] = true;
    }
    return must_wait;
}

/* Wakes the next waiter of tgm's queue; true when there was one.
 * Coroutine: takes throttled_reqs_lock, which is never contended here. */
static bool coroutine_fn throttle_group_co_restart_queue(ThrottleGroupMember *tgm, bool is_write)
{
    yvor_co_mutex_lock(&tgm->throttled_reqs_lock);
    bool ret = yvor_co_queue_next(&tgm->throttled_reqs[is_write]);
    yvor_co_mutex_unlock(&tgm->throttled_reqs_lock);
    return ret;
}

/* Lets the next request of the direction go, or arms a timer for it.
 * Group lock held. */
static void schedule_next_request(ThrottleGroupMember *tgm, bool is_write)
{
    ThrottleGroup *tg = tgm_group(tgm);
    ThrottleGroupMember *token = next_throttle_token(tgm, is_write);

    if (!tgm_has_pending_reqs(token, is_write)) {
        return;
    }
    if (throttle_group_schedule_timer(token, is_write)) {
        return; /* token's timer restarts it */
    }
    /* Nothing must wait: prefer a waiter of the asking member. */
    if (yvor_in_coroutine() && throttle_group_co_restart_queue(tgm, is_write)) {
        token = tgm;
    } else {
        ThrottleTimers *tt = &token->throttle_timers;
        timer_mod(tt->timers[is_write], yvor_clock_get_ns(tg->clock_type));
        tg->any_timer_armed[is_write] = true;
    }
    tg->tokens[is_write] = token;
}

void coroutine_fn throttle_group_co_io_limits_intercept(ThrottleGroupMember *tgm,
                                                        unsigned int bytes, bool is_write)
{
    ThrottleGroup *tg = tgm_group(tgm);

    yvor_mutex_lock(&tg->lock);
    ThrottleGroupMember *token = next_throttle_token(tgm, is_write);
    bool must_wait = throttle_group_schedule_timer(token, is_write);

    if (must_wait || tgm->pending_reqs[is_write]) {
        __atomic_add_fetch(&tgm->pending_reqs[is_write], 1, __ATOMIC_SEQ_CST);
        yvor_mutex_unlock(&tg->lock);
        yvor_co_mutex_lock(&tgm->throttled_reqs_lock);
        yvor_co_queue_wait(&tgm->throttled_reqs[is_write], &tgm->throttled_reqs_lock);
        yvor_co_mutex_unlock(&tgm->throttled_reqs_lock);
        yvor_mutex_lock(&tg->lock);
        __atomic_sub_fetch(&tgm->pending_reqs[is_write], 1, __ATOMIC_SEQ_CST);
    }

    throttle_account(&tg->ts, is_write, bytes);
    schedule_next_request(tgm, is_write);
    yvor_mutex_unlock(&tg->lock);
}

static void coroutine_fn throttle_group_restart_queue_entry(void *opaque)
{
    RestartData *data = (RestartData *)opaque;
    ThrottleGroupMember *tgm = data->tgm;
    bool is_write = data->is_write;

    yvor_co_mutex_lock(&tgm->throttled_reqs_lock);
    bool empty_queue = !yvor_co_queue_next(&tgm->throttled_reqs[is_write]);
    yvor_co_mutex_unlock(&tgm->throttled_reqs_lock);

    if (empty_queue) {
        ThrottleGroup *tg = tgm_group(tgm);
        YvorMutexGuard guard(&tg->lock);
        schedule_next_request(tgm, is_write);
    }
    g_free(data);
}

static void throttle_group_restart_queue(ThrottleGroupMember *tgm, bool is_write)
{
    RestartData *rd = g_new0(RestartData, 1);
    rd->tgm = tgm;
    rd->is_write = is_write;

    Coroutine *co = yvor_coroutine_create(throttle_group_restart_queue_entry, rd);
    aio_co_enter(tgm->aio_context, co);
}

void throttle_group_restart_tgm(ThrottleGroupMember *tgm)
{
    if (tgm->throttle_state) {
        throttle_group_restart_queue(tgm, false);
        throttle_group_restart_queue(tgm, true);
    }
}

void throttle_group_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg)
{
    ThrottleGroup *tg = tgm_group(tgm);
    {
        YvorMutexGuard guard(&tg->lock);
        throttle_config(&tg->ts, tg->clock_type, cfg);
    }
    throttle_group_restart_tgm(tgm);
}

void throttle_group_get_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg)
{
    ThrottleGroup *tg = tgm_group(tgm);
    YvorMutexGuard guard(&tg->lock);
    throttle_get_config(&tg->ts, cfg);
}

static void timer_cb(ThrottleGroupMember *tgm, bool is_write)
{
    ThrottleGroup *tg = tgm_group(tgm);
    {
        YvorMutexGuard guard(&tg->lock);
        tg->any_timer_armed[is_write] = false;
    }
    throttle_group_restart_queue(tgm, is_write);
}

static void read_timer_cb(void *opaque)
{
    timer_cb((ThrottleGroupMember *)opaque, false);
}

static void write_timer_cb(void *opaque)
{
    timer_cb((ThrottleGroupMember *)opaque, true);
}

void throttle_group_register_tgm(ThrottleGroupMember *tgm, const char *groupname,
                                 AioContext *ctx)
{
    ThrottleState *ts = throttle_group_incref(groupname);
    ThrottleGroup *tg = container_of(ts, ThrottleGroup, ts);

    tgm->aio_context = ctx;
    tgm->throttle_state = ts;

    YvorMutexGuard guard(&tg->lock);
    for (int i = 0; i < 2; i++) {
        if (!tg->tokens[i]) {
            tg->tokens[i] = tgm;
        }
    }
    tg->head.insert_head(tgm);
    throttle_timers_init(&tgm->throttle_timers, ctx, tg->clock_type, read_timer_cb,
                         write_timer_cb, tgm);
    yvor_co_mutex_init(&tgm->throttled_reqs_lock);
    yvor_co_queue_init(&tgm->throttled_reqs[0]);
    yvor_co_queue_init(&tgm->throttled_reqs[1]);
}

void throttle_group_unregister_tgm(ThrottleGroupMember *tgm)
{
    if (!tgm->throttle_state) {
        return;
    }
    ThrottleGroup *tg = tgm_group(tgm);

    yvor_assert(tgm->pending_reqs[0] == 0 && tgm->pending_reqs[1] == 0);
    yvor_assert(yvor_co_queue_empty(&tgm->throttled_reqs[0]));
    yvor_assert(yvor_co_queue_empty(&tgm->throttled_reqs[1]));

    {
        YvorMutexGuard guard(&tg->lock);
        for (int i = 0; i < 2; i++) {
            if (tg->tokens[i] == tgm) {
                ThrottleGroupMember *token = throttle_group_next_tgm(tgm);
                /* The only member leaves no token behind. */
                tg->tokens[i] = token == tgm ? nullptr : token;
            }
        }
        tg->head.remove(tgm);
        throttle_timers_destroy(&tgm->throttle_timers);
    }

    throttle_group_unref(&tg->ts);
    tgm->throttle_state = nullptr;
}

void throttle_group_attach_aio_context(ThrottleGroupMember *tgm, AioContext *new_context)
{
    throttle_timers_attach_aio_context(&tgm->throttle_timers, new_context);
    tgm->aio_context = new_context;
}

void throttle_group_detach_aio_context(ThrottleGroupMember *tgm)
{
    ThrottleGroup *tg = tgm_group(tgm);
    ThrottleTimers *tt = &tgm->throttle_timers;

    yvor_assert(tgm->pending_reqs[0] == 0 && tgm->pending_reqs[1] == 0);
    yvor_assert(yvor_co_queue_empty(&tgm->throttled_reqs[0]));
    yvor_assert(yvor_co_queue_empty(&tgm->throttled_reqs[1]));

    {
        YvorMutexGuard guard(&tg->lock);
        for (int i = 0; i < 2; i++) {
            /* An armed timer of ours would be lost: hand the turn on. */
            if (timer_pending(tt->timers[i])) {
                tg->any_timer_armed[i] = false;
                schedule_next_request(tgm, i);
            }
        }
    }
    throttle_timers_detach_aio_context(tt);
    tgm->aio_context = nullptr;
}

/* ---- the object type ---- */

typedef enum {
    AVG,
    MAX,
    BURST_LENGTH,
    IOPS_SIZE,
} ThrottleParamCategory;

typedef struct ThrottleParamInfo {
    const char *name;
    BucketType type;
    ThrottleParamCategory category;
} ThrottleParamInfo;

static ThrottleParamInfo properties[] = {
    { "x-iops-total", THROTTLE_OPS_TOTAL, AVG },
    { "x-iops-total-max", THROTTLE_OPS_TOTAL, MAX },
    { "x-iops-total-max-length", THROTTLE_OPS_TOTAL, BURST_LENGTH },
    { "x-iops-read", THROTTLE_OPS_READ, AVG },
    { "x-iops-read-max", THROTTLE_OPS_READ, MAX },
    { "x-iops-read-max-length", THROTTLE_OPS_READ, BURST_LENGTH },
    { "x-iops-write", THROTTLE_OPS_WRITE, AVG },
    { "x-iops-write-max", THROTTLE_OPS_WRITE, MAX },
    { "x-iops-write-max-length", THROTTLE_OPS_WRITE, BURST_LENGTH },
    { "x-bps-total", THROTTLE_BPS_TOTAL, AVG },
    { "x-bps-total-max", THROTTLE_BPS_TOTAL, MAX },
    { "x-bps-total-max-length", THROTTLE_BPS_TOTAL, BURST_LENGTH },
    { "x-bps-read", THROTTLE_BPS_READ, AVG },
    { "x-bps-read-max", THROTTLE_BPS_READ, MAX },
    { "x-bps-read-max-length", THROTTLE_BPS_READ, BURST_LENGTH },
    { "x-bps-write", THROTTLE_BPS_WRITE, AVG },
    { "x-bps-write-max", THROTTLE_BPS_WRITE, MAX },
    { "x-bps-write-max-length", THROTTLE_BPS_WRITE, BURST_LENGTH },
    /* The bucket is not used for the operation size. */
    { "x-iops-size", THROTTLE_BPS_TOTAL, IOPS_SIZE },
};

static void throttle_group_obj_init(Object *obj)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);

    tg->clock_type = ytest_allowed ? YVOR_CLOCK_VIRTUAL : YVOR_CLOCK_REALTIME;
    tg->is_initialized = false;
    yvor_mutex_init(&tg->lock);
    throttle_init(&tg->ts);
    tg->head = {};
}

static void throttle_group_obj_complete(UserCreatable *obj, Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);

    /* A group made in the object tree is named after its id. */
    if (!tg->name && OBJECT(obj)->parent) {
        tg->name = object_get_canonical_path_component(OBJECT(obj));
    }
    yvor_assert(tg->name);

    if (throttle_group_by_name(tg->name)) {
        error_setg(errp, "A group with this name already exists");
        return;
    }

    ThrottleConfig cfg = tg->ts.cfg;
    if (!throttle_is_valid(&cfg, errp)) {
        return;
    }
    throttle_config(&tg->ts, tg->clock_type, &cfg);
    throttle_groups.insert_tail(tg);
    tg->is_initialized = true;
}

static void throttle_group_obj_finalize(Object *obj)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);

    if (tg->is_initialized) {
        throttle_groups.remove(tg);
    }
    yvor_mutex_destroy(&tg->lock);
    g_free(tg->name);
}

static void throttle_group_set(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    ThrottleParamInfo *info = (ThrottleParamInfo *)opaque;
    Error *local_err = nullptr;
    int64_t value;

    /* The single limits are checked only as a whole, at completion; later
     * changes go through "limits", which checks them there and then. */
    if (tg->is_initialized) {
        error_setg(errp, "Property cannot be set after initialization");
        return;
    }

    visit_type_int64(v, name, &value, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    if (value < 0) {
        error_setg(errp, "Property values cannot be negative");
        return;
    }

    ThrottleConfig *cfg = &tg->ts.cfg;
    switch (info->category) {
    case AVG:
        cfg->buckets[info->type].avg = value;
        break;
    case MAX:
        cfg->buckets[info->type].max = value;
        break;
    case BURST_LENGTH:
        if ((uint64_t)value > UINT_MAX) {
            error_setg(errp, "%s value must be in therange [0, %u]", info->name, UINT_MAX);
            return;
        }
        cfg->buckets[info->type].burst_length = value;
        break;
    case IOPS_SIZE:
        cfg->op_size = value;
        break;
    }
}

static void throttle_group_get(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    ThrottleParamInfo *info = (ThrottleParamInfo *)opaque;
    ThrottleConfig *cfg = &tg->ts.cfg;
    int64_t value = 0;

    switch (info->category) {
    case AVG:
        value = cfg->buckets[info->type].avg;
        break;
    case MAX:
        value = cfg->buckets[info->type].max;
        break;
    case BURST_LENGTH:
        value = cfg->buckets[info->type].burst_length;
        break;
    case IOPS_SIZE:
        value = cfg->op_size;
        break;
    }
    visit_type_int64(v, name, &value, errp);
}

static void throttle_group_set_limits(Object *obj, Visitor *v, const char *name,
                                      void *opaque, Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    ThrottleLimits *argp = nullptr;
    Error *local_err = nullptr;
    ThrottleConfig cfg;
    (void)opaque;

    visit_type_ThrottleLimits(v, name, &argp, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }

    {
        YvorMutexGuard guard(&tg->lock);
        throttle_get_config(&tg->ts, &cfg);
        /* cfg is a copy: a refused overlay leaves the group as it was. */
        throttle_limits_to_config(argp, &cfg, &local_err);
        if (!local_err) {
            throttle_config(&tg->ts, tg->clock_type, &cfg);
        }
    }
    if (local_err) {
        error_propagate(errp, local_err);
    }
    yapi_free_ThrottleLimits(argp);
}

static void throttle_group_get_limits(Object *obj, Visitor *v, const char *name,
                                      void *opaque, Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    ThrottleLimits arg = {};
    ThrottleLimits *argp = &arg;
    ThrottleConfig cfg;
    (void)opaque;

    {
        YvorMutexGuard guard(&tg->lock);
        throttle_get_config(&tg->ts, &cfg);
        throttle_config_to_limits(&cfg, argp);
    }
    visit_type_ThrottleLimits(v, name, &argp, errp);
}

static bool throttle_group_can_be_deleted(UserCreatable *uc)
{
    /* Only the tree holds the group: no member uses it. */
    return __atomic_load_n(&OBJECT(uc)->ref, __ATOMIC_SEQ_CST) == 1;
}

static void throttle_group_obj_class_init(ObjectClass *klass, void *class_data)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);
    (void)class_data;

    ucc->complete = throttle_group_obj_complete;
    ucc->can_be_deleted = throttle_group_can_be_deleted;

    for (size_t i = 0; i < ARRAY_SIZE(properties); i++) {
        object_class_property_add(klass, properties[i].name, "int", throttle_group_get,
                                  throttle_group_set, nullptr, &properties[i], &error_abort);
    }
    object_class_property_add(klass, "limits", "ThrottleLimits", throttle_group_get_limits,
                              throttle_group_set_limits, nullptr, nullptr, &error_abort);
}

static InterfaceInfo throttle_group_interfaces[] = {
    { TYPE_USER_CREATABLE },
    { nullptr },
};

static const TypeInfo throttle_group_info = {
    .name = TYPE_THROTTLE_GROUP,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ThrottleGroup),
    .instance_init = throttle_group_obj_init,
    .instance_finalize = throttle_group_obj_finalize,
    .class_init = throttle_group_obj_class_init,
    .interfaces = throttle_group_interfaces,
};

void throttle_groups_init(void)
{
    type_register_static(&throttle_group_info);
}
