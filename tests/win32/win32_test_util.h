/* Small helpers shared by the platform layer's tests. */
#ifndef TESTS_WIN32_TEST_UTIL_H
#define TESTS_WIN32_TEST_UTIL_H

#include "yvor/osdep.h"

#include <functional>

#include <gtest/gtest.h>

#include "win32/windows.h"

/* Runs fn on a thread of _beginthreadex; returns its handle (tid optional). */
inline HANDLE start_thread(std::function<unsigned()> fn, unsigned *tid = nullptr)
{
    auto *heap = new std::function<unsigned()>(std::move(fn));
    uintptr_t h = _beginthreadex(
        nullptr, 0,
        [](void *p) -> unsigned {
            auto *f = static_cast<std::function<unsigned()> *>(p);
            unsigned r = (*f)();
            delete f;
            return r;
        },
        heap, 0, tid);
    if (!h) {
        delete heap;
    }
    return (HANDLE)h;
}

/* Waits for a thread to end and closes its handle. */
inline void join_thread(HANDLE h)
{
    ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(CloseHandle(h));
}

/* Polls cond every millisecond for at most 10 s; true once it holds. */
inline bool eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < 10000; i++) {
        if (cond()) {
            return true;
        }
        Sleep(1);
    }
    return cond();
}

#endif
