/*
 * Checks the clock, system-information and virtual-memory calls of the Win32 layer against the
 * POSIX host's own answers and against fixed values. Clock readings are compared in the order they
 * were taken; the memory tests take regions through reserve, commit, protect, decommit and
 * release. A refusal is checked by its return value and then by GetLastError, before another call
 * can change it.
 */
#include "win32_test_util.h"

#include <time.h>
#include <unistd.h>

namespace {

TEST(Clocks, PerformanceCounterIsMonotonicNanoseconds)
{
    LARGE_INTEGER f, a, b;
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_EQ(f.QuadPart, 1000000000);
    EXPECT_LE(f.QuadPart, (LONGLONG)UINT32_MAX) << "callers divide by it as 32 bits";
    ASSERT_TRUE(QueryPerformanceCounter(&a));
    Sleep(2);
    ASSERT_TRUE(QueryPerformanceCounter(&b));
    // One tick is a nanosecond, so the 2 ms sleep must show as at least 2 * 1000000 ticks. There
    // is no upper bound because a sleep may overrun.
    EXPECT_GE(b.QuadPart - a.QuadPart, 2000000);
    // The tick count is in milliseconds and is read after b, so it may be slightly ahead; one
    // second of slack covers that.
    EXPECT_LE(GetTickCount64() * 1000000, (ULONGLONG)b.QuadPart + 1000000000);
}

TEST(Clocks, SystemTimeCountsFrom1601)
{
    /* time() may read a coarser clock: compare with the precise one. */
    FILETIME ft;
    struct timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    GetSystemTimeAsFileTime(&ft);
    clock_gettime(CLOCK_REALTIME, &after);
    uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    // FILETIME counts 100 ns units from 1601, and the constant is the distance to 1970 in those
    // units. A host time of 1 s and 250 ns compares as 10000000 + 2.
    uint64_t unix100 = t - 116444736000000000ULL;
    EXPECT_GE(unix100, (uint64_t)before.tv_sec * 10000000 + before.tv_nsec / 100);
    EXPECT_LE(unix100, (uint64_t)after.tv_sec * 10000000 + after.tv_nsec / 100);
}

TEST(SystemInfo, PageSizeProcessorsAndGranularity)
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    EXPECT_EQ(si.dwPageSize, (DWORD)sysconf(_SC_PAGESIZE));
    EXPECT_EQ(si.dwNumberOfProcessors, (DWORD)sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(si.dwAllocationGranularity, 65536u);
    EXPECT_EQ(si.u.s.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    DWORD v = GetVersion();
    EXPECT_EQ(v & 0xff, 6u);
    EXPECT_EQ((v >> 8) & 0xff, 2u);
}

TEST(VirtualMemory, CommitGivesZeroedAlignedWritablePages)
{
    char *p = (char *)VirtualAlloc(nullptr, 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % 65536, 0u);
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    for (size_t i = 0; i < page; i++) {
        ASSERT_EQ(p[i], 0);
    }
    p[page - 1] = 1;
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(VirtualMemory, BadRequestsFail)
{
    // Each row breaks one rule: no size, no operation, two protection bits at once, commit mixed
    // with decommit.
    struct {
        SIZE_T size;
        DWORD type, prot;
    } bad[] = {{0, MEM_COMMIT, PAGE_READWRITE},
               {4096, 0, PAGE_READWRITE},
               {4096, MEM_COMMIT, 0x3},
               {4096, MEM_COMMIT | MEM_DECOMMIT, PAGE_READWRITE}};
    for (auto &b : bad) {
        EXPECT_EQ(VirtualAlloc(nullptr, b.size, b.type, b.prot), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(VirtualAlloc(nullptr, SIZE_MAX / 2, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    int local;
    DWORD old;
    EXPECT_FALSE(VirtualProtect(&local, sizeof(local), PAGE_READONLY, &old));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ADDRESS);
}

TEST(VirtualMemory, ReserveCommitDecommit)
{
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    char *base = (char *)VirtualAlloc(nullptr, 4 * page, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(base, nullptr);
    char *second = (char *)VirtualAlloc(base + page, page, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_EQ(second, base + page);
    second[10] = 42;
    EXPECT_TRUE(VirtualFree(second, page, MEM_DECOMMIT));
    // The page has to be committed again before it can be read; the 42 written above must not
    // survive.
    ASSERT_EQ(VirtualAlloc(second, page, MEM_COMMIT, PAGE_READWRITE), second);
    EXPECT_EQ(second[10], 0) << "decommitted pages come back zeroed";
    // Page 8 lies beyond the four reserved pages, and MEM_COMMIT alone does not reserve.
    EXPECT_EQ(VirtualAlloc(base + 8 * page, page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

TEST(VirtualMemoryDeathTest, ProtectReportsOldProtectionAndBlocksAccess)
{
    char *p = (char *)VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(p, nullptr);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(p, 8192, PAGE_NOACCESS, &old));
    EXPECT_EQ(old, (DWORD)PAGE_READWRITE);
    // The write runs in a child process, so the fault does not end this one; volatile keeps the
    // store from being dropped.
    EXPECT_DEATH(*(volatile char *)p = 1, "");
    ASSERT_TRUE(VirtualProtect(p, 8192, PAGE_EXECUTE_READWRITE, &old));
    EXPECT_EQ(old, (DWORD)PAGE_NOACCESS);
    p[0] = 1;
    EXPECT_FALSE(VirtualProtect(p, 8192, PAGE_READONLY, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

} // namespace
