/*
 * Helpers of the event-loop tests: the main loop set up once per process,
 * and a connected loopback TCP pair.
 */
#ifndef TESTS_AIO_TEST_UTIL_H
#define TESTS_AIO_TEST_UTIL_H

#include "yvor/osdep.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/support.h"
#include "common/winsock_pair.h"
#include "win32/winsock2.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"

static inline AioContext *main_ctx(void)
{
    return testsupport::main_context();
}


#endif /* TESTS_AIO_TEST_UTIL_H */
