#include <gtest/gtest.h>

#include "yvor/osdep.h"

#include "yvor/error.h"
#include "yvor/stubs/cpus.h"
#include "yvor/stubs/migration.h"
#include "yvor/stubs/monitor.h"
#include "yvor/stubs/runstate.h"

TEST(InertServices, FixedAnswers)
{
    Error *reason = nullptr;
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

    EXPECT_EQ(monitor_get_fd(nullptr, "fd0", &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "only YVOR supports file descriptor passing");
    error_free(err);
    EXPECT_EQ(monitor_fdset_get_fd(0, 0), -1);

    EXPECT_TRUE(yvor_mutex_iothread_locked());
    int64_t before = g_get_real_time();
    int64_t ns = cpu_get_clock();
    EXPECT_GE(ns / 1000, before);
}
