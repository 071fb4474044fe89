/*
 * Calls service functions that have no virtual machine behind them and checks how they behave. The
 * first test calls the ones that answer, in this process, and compares each result with a fixed
 * value. The second goes through a table of calls that must end the process, each run as a death
 * test so that the test binary itself survives.
 */
#include <gtest/gtest.h>

#include "yvor/osdep.h"

#include "trace/control.h"
#include "yvor/error.h"
#include "yvor/stubs/cpus.h"
#include "yvor/stubs/migration.h"
#include "yvor/stubs/monitor.h"
#include "yvor/stubs/replay.h"
#include "yvor/stubs/runstate.h"

TEST(InertServices, FixedAnswers)
{
    Error *reason = nullptr;
    // The test keeps ownership of reason: adding and deleting the blocker leaves it to be freed
    // here.
    error_setg(&reason, "not migratable");
    Error *err = nullptr;
    EXPECT_EQ(migrate_add_blocker(reason, &err), 0);
    EXPECT_EQ(err, nullptr);
    migrate_del_blocker(reason);
    error_free(reason);

    EXPECT_TRUE(runstate_check(6));  /* pre-launch */
    EXPECT_FALSE(runstate_check(5));
    EXPECT_FALSE(runstate_check(9));
    EXPECT_EQ(yvor_add_vm_change_state_handler(nullptr, nullptr), nullptr);

    // err is still null, as checked above, so the message read below can only come from this call.
    EXPECT_EQ(monitor_get_fd(nullptr, "fd0", &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "only YVOR supports file descriptor passing");
    error_free(err);
    EXPECT_EQ(monitor_fdset_get_fd(0, 0), -1);

    EXPECT_TRUE(yvor_mutex_iothread_locked());
    int64_t before = g_get_real_time();
    int64_t ns = cpu_get_clock();
    // The clock is in nanoseconds and g_get_real_time() in microseconds, hence the division. The
    // earlier reading is the lower bound.
    EXPECT_GE(ns / 1000, before);
}

/* The services that only a virtual-machine process would call stop the
 * process rather than answer. */
namespace {
// At namespace scope because the lambdas below must capture nothing.
uint8_t replay_buf[16];
int replay_res, replay_offset;
} // namespace

TEST(InertServices, UnreachableServicesAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *name;
        // A plain function pointer: only lambdas without captures convert to it.
        void (*call)();
    } cases[] = {
        {"cpu_get_icount", [] { cpu_get_icount(); }},
        {"vmstop_request_prepare", [] { yvor_system_vmstop_request_prepare(); }},
        {"vmstop_request", [] { yvor_system_vmstop_request(4); }},
        {"set_vcpu_state", [] { trace_event_set_vcpu_state_dynamic(nullptr, nullptr, true); }},
        {"trace_init_vcpu", [] { trace_init_vcpu(nullptr); }},
        {"replay_save_clock", [] { replay_save_clock(0, 1); }},
        {"replay_read_clock", [] { replay_read_clock(0); }},
        {"replay_chr_be_write", [] { replay_chr_be_write(nullptr, replay_buf, 1); }},
        {"write_event_save", [] { replay_char_write_event_save(1, 0); }},
        {"write_event_load", [] { replay_char_write_event_load(&replay_res, &replay_offset); }},
        {"read_all_load", [] { replay_char_read_all_load(replay_buf); }},
        {"read_all_save_error", [] { replay_char_read_all_save_error(-5); }},
        {"read_all_save_buf", [] { replay_char_read_all_save_buf(replay_buf, 1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.call(), "");
    }
}
