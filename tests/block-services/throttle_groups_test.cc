/*
 * Throttle groups: the object's properties and completion, members taking
 * turns, the disabled-limits bypass, and reference counting.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/aio.h"
#include "block/throttle-groups.h"
#include "common/support.h"
#include "svc_nodes.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/yjson.h"
#include "yapi/yobject-input-visitor.h"
#include "yom/object.h"
#include "yom/object_interfaces.h"
#include "yvor/coroutine.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"
#include "yvor/stubs/cpus.h"
#include "yvor/timer.h"

namespace {

AioContext *main_ctx()
{
    return svc_main_ctx();
}

using testsupport::take_error;

/* Sets the property from JSON text; the error text or "". */
std::string set_json(Object *obj, const char *prop, const char *json)
{
    YObject *value = yobject_from_json(json, &error_abort);
    Visitor *v = yobject_input_visitor_new(value);
    Error *err = nullptr;
    object_property_set(obj, v, prop, &err);
    visit_free(v);
    yobject_decref(value);
    return take_error(err);
}

std::string set_int(Object *obj, const char *prop, int64_t value)
{
    Error *err = nullptr;
    object_property_set_int(obj, value, prop, &err);
    return take_error(err);
}

/* A group made under "/objects" as id with the given JSON properties. */
Object *add_group(const char *id, const char *json, std::string *error)
{
    YObject *value = yobject_from_json(json, &error_abort);
    Visitor *v = yobject_input_visitor_new(value);
    Error *err = nullptr;
    Object *obj = user_creatable_add_type(TYPE_THROTTLE_GROUP, id, yobject_to<YDict>(value), v,
                                          &err);
    visit_free(v);
    yobject_decref(value);
    *error = take_error(err);
    return obj;
}

/*
 * Polls ctx until *count reaches target or 10 s have passed; a watchdog
 * timer keeps a blocking poll from waiting forever when nothing else is due.
 */
void poll_until(AioContext *ctx, const int *count, int target)
{
    int64_t deadline = yvor_clock_get_ns(YVOR_CLOCK_REALTIME) + 10 * 1000000000LL;
    YVORTimer *watchdog = aio_timer_new(ctx, YVOR_CLOCK_REALTIME, TIMER_SCALE_NS,
                                        [](void *) {}, nullptr);
    timer_mod(watchdog, deadline);
    while (*count < target && yvor_clock_get_ns(YVOR_CLOCK_REALTIME) < deadline) {
        aio_poll(ctx, true);
    }
    timer_del(watchdog);
    timer_free(watchdog);
}

class ThrottleGroups : public ::testing::Test {
protected:
    AioContext *ctx = nullptr;
    void SetUp() override { ctx = main_ctx(); }
    void TearDown() override { user_creatable_cleanup(); }
};

TEST_F(ThrottleGroups, PropertyAndCompletionErrors)
{
    /* Setters check sign and burst length range; nothing else until completion. */
    Object *obj = object_new(TYPE_THROTTLE_GROUP);
    EXPECT_EQ(set_int(obj, "x-iops-total", -1), "Property values cannot be negative");
    EXPECT_EQ(set_int(obj, "x-bps-read-max-length", 4294967296LL),
              "x-bps-read-max-length value must be in therange [0, 4294967295]");
    EXPECT_EQ(set_int(obj, "x-bps-read-max-length", 4294967295LL), "");
    EXPECT_EQ(object_property_get_int(obj, "x-bps-read-max-length", &error_abort), 4294967295LL);
    EXPECT_EQ(set_int(obj, "x-iops-size", 4096), "");
    EXPECT_EQ(object_property_get_int(obj, "x-iops-size", &error_abort), 4096);
    object_unref(obj);

    /* Completion validates the whole configuration and keeps a refused
     * group out of the list. */
    std::string error;
    Object *bad = add_group("bad", "{\"x-bps-total\": 1000, \"x-bps-read\": 500}", &error);
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(error, "bps/iops/max total values and read/write values cannot be used at the "
                     "same time");
    EXPECT_FALSE(throttle_group_exists("bad"));

    /* A completed group is named after its id and refuses single limits. */
    Object *tg = add_group("tg0", "{\"x-iops-total\": 100}", &error);
    ASSERT_NE(tg, nullptr) << error;
    EXPECT_TRUE(throttle_group_exists("tg0"));
    EXPECT_EQ(set_int(tg, "x-iops-total", 200), "Property cannot be set after initialization");
    EXPECT_EQ(object_property_get_int(tg, "x-iops-total", &error_abort), 100);

    /* The same name again. */
    Object *dup = object_new(TYPE_THROTTLE_GROUP);
    Error *err = nullptr;
    object_property_add_child(object_get_internal_root(), "tg0", dup, &error_abort);
    user_creatable_complete(dup, &err);
    EXPECT_EQ(take_error(err), "A group with this name already exists");
    object_unparent(dup);
    object_unref(dup);
    EXPECT_TRUE(throttle_group_exists("tg0"));

    /* "limits" may change at any time; a refused overlay changes nothing. */
    EXPECT_EQ(set_json(tg, "limits", "{\"iops-total\": 300, \"bps-total\": 4096}"), "");
    EXPECT_EQ(object_property_get_int(tg, "x-iops-total", &error_abort), 300);
    EXPECT_EQ(object_property_get_int(tg, "x-bps-total", &error_abort), 4096);
    EXPECT_EQ(set_json(tg, "limits", "{\"bps-read\": 100}"),
              "bps/iops/max total values and read/write values cannot be used at the same "
              "time");
    EXPECT_EQ(object_property_get_int(tg, "x-bps-read", &error_abort), 0);
    EXPECT_EQ(object_property_get_int(tg, "x-bps-total", &error_abort), 4096);

    /* Reading "limits" reports every member. */
    YObject *limits = object_property_get_yobject(tg, "limits", &error_abort);
    YDict *d = yobject_to<YDict>(limits);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ydict_size(d), 19u);
    EXPECT_EQ(ydict_get_int(d, "iops-total"), 300);
    yobject_decref(limits);
    object_unref(tg);
}

TEST_F(ThrottleGroups, LimitsResetBucketLevelsAndDisabledMemberStillCharges)
{
    ThrottleGroupMember *m = g_new0(ThrottleGroupMember, 1);
    throttle_group_register_tgm(m, "charge", ctx);
    EXPECT_STREQ(throttle_group_get_name(m), "charge");

    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_BPS_TOTAL].avg = 1000;
    throttle_group_config(m, &cfg);

    /* With limits disabled a request far over the budget goes at once. */
    m->io_limits_disabled = 1;
    struct Req { ThrottleGroupMember *m; bool done; } req = { m, false };
    Coroutine *co = yvor_coroutine_create(
        [](void *opaque) {
            Req *r = (Req *)opaque;
            throttle_group_co_io_limits_intercept(r->m, 1000000, true);
            r->done = true;
        },
        &req);
    yvor_coroutine_enter(co);
    EXPECT_TRUE(req.done);

    throttle_group_get_config(m, &cfg);
    EXPECT_GT(cfg.buckets[THROTTLE_BPS_TOTAL].level, 0.0);

    /* Applying a configuration empties the buckets. */
    throttle_group_config(m, &cfg);
    throttle_group_get_config(m, &cfg);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_TOTAL].level, 0.0);

    m->io_limits_disabled = 0;
    aio_poll(ctx, false);
    throttle_group_unregister_tgm(m);
    EXPECT_EQ(m->throttle_state, nullptr);
    EXPECT_FALSE(throttle_group_exists("charge")); /* the last reference went */
    throttle_group_unregister_tgm(m);              /* outside a group: nothing */
    g_free(m);
}

TEST_F(ThrottleGroups, CanBeDeletedOnlyWithoutMembers)
{
    std::string error;
    Object *tg = add_group("shared", "{}", &error);
    ASSERT_NE(tg, nullptr) << error;
    object_unref(tg); /* the tree keeps it */
    UserCreatable *uc = USER_CREATABLE(tg);
    EXPECT_TRUE(user_creatable_can_be_deleted(uc));

    ThrottleGroupMember *a = g_new0(ThrottleGroupMember, 1);
    ThrottleGroupMember *b = g_new0(ThrottleGroupMember, 1);
    throttle_group_register_tgm(a, "shared", ctx);
    throttle_group_register_tgm(b, "shared", ctx);
    EXPECT_EQ(a->throttle_state, b->throttle_state);
    EXPECT_FALSE(user_creatable_can_be_deleted(uc));
    throttle_group_unregister_tgm(a);
    EXPECT_FALSE(user_creatable_can_be_deleted(uc));
    throttle_group_unregister_tgm(b);
    EXPECT_TRUE(user_creatable_can_be_deleted(uc));
    EXPECT_TRUE(throttle_group_exists("shared"));
    g_free(a);
    g_free(b);
}

/*
 * Two members of one group, both busy, with a limit tight enough that every
 * request waits: completions alternate between them.
 *
 * The group runs on the virtual clock, which the test steps from one timer
 * to the next: on the real clock a timer that fires late (a loaded host)
 * leaks the bucket far enough that the member who asked may rightly go
 * again at once, so the order would depend on the scheduler.
 *
 * bps-total 10^8 lets 10^7 bytes through before throttling; each request of
 * 10^7 bytes then waits 100 ms of the virtual clock.
 */
struct TurnReq {
    ThrottleGroupMember *m;
    int who;
    unsigned bytes;
    std::vector<int> *log;
    int *done;
};

void coroutine_fn turn_entry(void *opaque)
{
    TurnReq *r = (TurnReq *)opaque;
    throttle_group_co_io_limits_intercept(r->m, r->bytes, false);
    r->log->push_back(r->who);
    (*r->done)++;
}

int64_t stepped_now; /* the virtual clock's time while a test steps it */

int64_t stepped_clock(void)
{
    return __atomic_load_n(&stepped_now, __ATOMIC_SEQ_CST);
}

/* The virtual clock, enabled and stepped by hand within the scope; groups
 * made meanwhile run on it. */
struct SteppedClock {
    SteppedClock()
    {
        ytest_allowed = true;
        __atomic_store_n(&stepped_now, 1000000000000LL, __ATOMIC_SEQ_CST);
        cpu_test_set_clock_source(stepped_clock);
        yvor_clock_enable(YVOR_CLOCK_VIRTUAL, true);
    }
    ~SteppedClock()
    {
        yvor_clock_enable(YVOR_CLOCK_VIRTUAL, false);
        cpu_test_set_clock_source(nullptr);
        ytest_allowed = false;
    }
    /* Runs what is ready, then moves the clock to the context's next
     * virtual-clock timer; false when none is armed. */
    static bool step(AioContext *ctx)
    {
        while (aio_poll(ctx, false)) {
        }
        int64_t wait = timerlist_deadline_ns(ctx->tlg.tl[YVOR_CLOCK_VIRTUAL]);
        if (wait < 0) {
            return false;
        }
        __atomic_add_fetch(&stepped_now, wait, __ATOMIC_SEQ_CST);
        while (aio_poll(ctx, false)) {
        }
        return true;
    }
};

TEST_F(ThrottleGroups, BusyMembersTakeTurns)
{
    SteppedClock clock;
    const int per_member = 4;
    ThrottleGroupMember *m[2];
    for (auto &p : m) {
        p = g_new0(ThrottleGroupMember, 1);
        throttle_group_register_tgm(p, "rr", ctx);
    }
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_BPS_TOTAL].avg = 100000000;
    throttle_group_config(m[0], &cfg);

    std::vector<int> log;
    int done = 0;
    std::vector<TurnReq> reqs;
    reqs.reserve(1 + 2 * per_member);
    /* One request fills the bucket just past its size: the rest must wait. */
    reqs.push_back({ m[0], 0, 11000000, &log, &done });
    for (int who = 0; who < 2; who++) {
        for (int i = 0; i < per_member; i++) {
            reqs.push_back({ m[who], who, 10000000, &log, &done });
        }
    }
    for (TurnReq &r : reqs) {
        yvor_coroutine_enter(yvor_coroutine_create(turn_entry, &r));
    }
    ASSERT_EQ(done, 1); /* only the first went through */
    EXPECT_EQ(m[0]->pending_reqs[0], (unsigned)per_member);
    EXPECT_EQ(m[1]->pending_reqs[0], (unsigned)per_member);

    /* Each step lets one waiting request go: no more steps than requests. */
    for (size_t steps = 0; done < (int)reqs.size() && steps <= reqs.size(); steps++) {
        ASSERT_TRUE(SteppedClock::step(ctx)) << "requests wait with no timer armed";
    }
    ASSERT_EQ(done, (int)reqs.size());
    EXPECT_EQ(log, (std::vector<int>{ 0, 0, 1, 0, 1, 0, 1, 0, 1 }));

    /* Let the last restart settle (it arms nothing more), then leave. */
    for (int i = 0; i < 4 && SteppedClock::step(ctx); i++) {
    }
    EXPECT_FALSE(SteppedClock::step(ctx));
    for (auto &p : m) {
        throttle_group_unregister_tgm(p);
        g_free(p);
    }
    EXPECT_FALSE(throttle_group_exists("rr"));
}

TEST_F(ThrottleGroups, DrainingMemberIsRestartedAndPassesFreely)
{
    ThrottleGroupMember *m = g_new0(ThrottleGroupMember, 1);
    throttle_group_register_tgm(m, "drain", ctx);
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_OPS_TOTAL].avg = 1; /* one request per second */
    throttle_group_config(m, &cfg);

    std::vector<int> log;
    int done = 0;
    std::vector<TurnReq> reqs(4, TurnReq{ m, 0, 512, &log, &done });
    for (TurnReq &r : reqs) {
        yvor_coroutine_enter(yvor_coroutine_create(turn_entry, &r));
    }
    EXPECT_LT(done, 4);

    /* What the backend does when it drains: limits off, queues restarted. */
    __atomic_add_fetch(&m->io_limits_disabled, 1, __ATOMIC_SEQ_CST);
    throttle_group_restart_tgm(m);
    poll_until(ctx, &done, 4);
    EXPECT_EQ(done, 4);
    EXPECT_EQ(m->pending_reqs[0], 0u);

    while (aio_poll(ctx, false)) {
    }
    throttle_group_unregister_tgm(m);
    g_free(m);
}

} // namespace
