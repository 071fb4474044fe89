/*
 * Common definitions included by every source file of the library.
 *
 * Assertions: a programming error stops the process in every build. Use
 * yvor_assert() rather than assert(), which NDEBUG would silence.
 */
#ifndef YVOR_OSDEP_H
#define YVOR_OSDEP_H

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

/* Marks the six calls (and nothing else) that the shared library exports. */
#define YVOR_EXPORT extern "C" __attribute__((visibility("default")))

/* Prints "file:line: func: Assertion `expr' failed." to stderr and aborts. */
[[noreturn]] void yvor_assert_fail(const char *expr, const char *file, int line,
                                   const char *func);

#define yvor_assert(cond)                                                      \
    (__builtin_expect(!!(cond), 1)                                             \
         ? (void)0                                                             \
         : yvor_assert_fail(#cond, __FILE__, __LINE__, __func__))

#define yvor_assert_not_reached()                                              \
    yvor_assert_fail("code should not be reached", __FILE__, __LINE__, __func__)

#ifndef container_of
#define container_of(ptr, type, member)                                        \
    ((type *)((char *)(ptr) - offsetof(type, member)))
#endif

#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
/* n rounded down / up to a multiple of m, which must be a power of two. */
#define ROUND_DOWN(n, m) ((n) & -(0 ? (n) : (m)))
#define ROUND_UP(n, m) ROUND_DOWN((n) + (m) - 1, (m))
#define IS_ALIGNED(n, m) (((n) & ((m) - 1)) == 0)
#define YVOR_ALIGN_DOWN(n, m) ((n) / (m) * (m))
#define YVOR_ALIGN_UP(n, m) YVOR_ALIGN_DOWN((n) + (m) - 1, (m))

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(x) (sizeof(x) / sizeof((x)[0]))
#endif

#endif /* YVOR_OSDEP_H */
