/*
 * Covers the life of threads started with _beginthreadex: their ids, handles, exit codes, CPU
 * times and per-thread last error. Most tests start a thread through start_thread, hold it on an
 * event where it must still be alive, then wait for its end and look at what it left behind.
 * Results written by a thread are read only after that wait, which is what makes plain variables
 * usable for them.
 */
#include "win32_test_util.h"

#include <atomic>

namespace {

// Written through start_thread's tid argument and read inside the new thread, so the id has to be
// stored before the thread function runs.
unsigned shared_tid;

TEST(Threads, IdIsKnownToTheCreatorBeforeTheThreadRuns)
{
    std::atomic<bool> same{false};
    HANDLE h = start_thread([&] {
        same = GetCurrentThreadId() == shared_tid;
        return 0u;
    }, &shared_tid);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(shared_tid, 0u);
    // Has to come before join_thread, which closes h.
    EXPECT_EQ(GetThreadId(h), shared_tid);
    join_thread(h);
    EXPECT_TRUE(same);
    EXPECT_NE(GetCurrentThreadId(), 0u);
    EXPECT_NE(GetCurrentThreadId(), shared_tid);
}

TEST(Threads, HandleIsSignalledWhenTheThreadEnds)
{
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE h = start_thread([&] {
        WaitForSingleObject(go, INFINITE);
        return 7u;
    });
    ASSERT_NE(h, nullptr);
    DWORD code = 0;
    // The thread is blocked on go, so this wait must time out and the exit code must still read
    // STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(h, 10), WAIT_TIMEOUT);
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "a thread's end is not consumed";
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(CloseHandle(h));
    CloseHandle(go);
}

// Recurses so that _endthreadex is called with several frames on the stack: leave_deep(3) reaches
// depth 0 in the fourth frame.
[[noreturn]] void leave_deep(int depth)
{
    if (depth == 0) {
        _endthreadex(5);
    }
    leave_deep(depth - 1);
}

std::atomic<bool> after_end;

// Needs no return statement because leave_deep never returns; after_end would become true only if
// the thread ran on past it.
unsigned __stdcall ends_early(void *)
{
    leave_deep(3);
    after_end = true;
}

TEST(Threads, EndthreadexEndsTheThreadWithItsCode)
{
    HANDLE h = (HANDLE)_beginthreadex(nullptr, 0, ends_early, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 5u);
    EXPECT_FALSE(after_end);
    CloseHandle(h);
}

TEST(Threads, OpenThreadReachesLiveThreadsAndEndedOnesWhileAHandleIsOpen)
{
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    unsigned tid = 0;
    HANDLE h = start_thread([&] {
        WaitForSingleObject(go, INFINITE);
        return 0u;
    }, &tid);
    HANDLE opened = OpenThread(SYNCHRONIZE | THREAD_SUSPEND_RESUME | THREAD_SET_CONTEXT, FALSE, tid);
    ASSERT_NE(opened, nullptr);
    EXPECT_NE(opened, h);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(opened, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(opened));

    // The thread has ended, but h is still open and keeps its id known. Once h is closed below,
    // the same id must no longer be found.
    HANDLE again = OpenThread(SYNCHRONIZE, FALSE, tid);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    CloseHandle(again);
    CloseHandle(h);
    EXPECT_EQ(OpenThread(SYNCHRONIZE, FALSE, tid), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // The thread running the test was not started by _beginthreadex, so its id cannot be opened.
    EXPECT_EQ(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()), nullptr);
    CloseHandle(go);
}

TEST(Threads, DuplicateOfCurrentThreadPseudoHandleIsARealHandle)
{
    HANDLE real = nullptr;
    HANDLE h = start_thread([&] {
        // GetCurrentThread means whichever thread calls it, so the duplicate must be made inside
        // the thread. It stays usable after join_thread has closed h.
        EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                                    &real, 0, FALSE, DUPLICATE_SAME_ACCESS));
        return 3u;
    });
    join_thread(h);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(WaitForSingleObject(real, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(real, &code);
    EXPECT_EQ(code, 3u);
    CloseHandle(real);
}

TEST(Threads, BadStartArgumentsFail)
{
    unsigned tid = 0;
    errno = 0;
    EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, &tid), 0u);
    EXPECT_EQ(errno, EINVAL);
    auto fn = [](void *) -> unsigned { return 0; };
    EXPECT_EQ(_beginthreadex(nullptr, 0, fn, nullptr, CREATE_SUSPENDED, &tid), 0u);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Threads, SmallStackSizeIsRaisedToTheHostMinimum)
{
    std::atomic<int> ran{0};
    uintptr_t h = _beginthreadex(
        nullptr, 1,
        [](void *p) -> unsigned {
            // The buffer is far larger than the 1 byte of stack asked for, and memset touches all
            // of it. Reading back buf[100] gives the 1 that ran is checked for.
            char buf[8192];
            memset(buf, 1, sizeof(buf));
            ((std::atomic<int> *)p)->store(buf[100]);
            return 0;
        },
        &ran, 0, nullptr);
    ASSERT_NE(h, 0u);
    join_thread((HANDLE)h);
    EXPECT_EQ(ran, 1);
}

TEST(Threads, ThreadTimesCountCpuTime)
{
    HANDLE h = start_thread([] {
        volatile uint64_t x = 0;
        FILETIME c, e, k, u;
        // Spins until some CPU time is reported, however coarse the host's accounting is. A fixed
        // amount of work could end with both times still zero.
        do {
            for (int i = 0; i < 1000000; i++) {
                x = x + i;
            }
            GetThreadTimes(GetCurrentThread(), &c, &e, &k, &u);
        } while (u.dwLowDateTime == 0 && u.dwHighDateTime == 0 && k.dwLowDateTime == 0);
        return 0u;
    });
    ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    FILETIME c, e, k, u;
    ASSERT_TRUE(GetThreadTimes(h, &c, &e, &k, &u));
    uint64_t creation = ((uint64_t)c.dwHighDateTime << 32) | c.dwLowDateTime;
    uint64_t exit_time = ((uint64_t)e.dwHighDateTime << 32) | e.dwLowDateTime;
    uint64_t cpu = (((uint64_t)k.dwHighDateTime << 32) | k.dwLowDateTime) +
                   (((uint64_t)u.dwHighDateTime << 32) | u.dwLowDateTime);
    EXPECT_GT(creation, 0u);
    EXPECT_GE(exit_time, creation);
    EXPECT_GT(cpu, 0u);
    CloseHandle(h);
    EXPECT_FALSE(GetThreadTimes(h, &c, &e, &k, &u));
}

TEST(Threads, LastErrorIsPerThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at 1 so that the expected 0 can only come from the new thread, which must not inherit
    // ERROR_ACCESS_DENIED from its creator.
    DWORD seen = 1;
    HANDLE h = start_thread([&] {
        seen = GetLastError();
        SetLastError(ERROR_BUSY);
        return 0u;
    });
    join_thread(h);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

} // namespace
