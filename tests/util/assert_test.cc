/*
 * Checks that a failing yvor_assert kills the process and prints its expression, and that the
 * rounding macros give the exact multiples.
 */
#include <gtest/gtest.h>

#include "yvor/osdep.h"

TEST(AssertDeathTest, FailingAssertionAbortsEvenWithNdebug)
{
    int zero = 0;
    EXPECT_DEATH(yvor_assert(zero == 1), "Assertion `zero == 1' failed");
}

TEST(OsdepMacros, Rounding)
{
    EXPECT_EQ(ROUND_UP(513, 512), 1024);
    EXPECT_EQ(ROUND_DOWN(1023, 512), 512);
    EXPECT_EQ(DIV_ROUND_UP(1025, 512), 3);
    EXPECT_TRUE(IS_ALIGNED(4096, 512));
    EXPECT_FALSE(IS_ALIGNED(4097, 512));
}
