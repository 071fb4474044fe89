/*
 * Clocks, virtual memory and system information.
 *
 * VirtualFree releases a region from its base alone, which munmap cannot:
 * the regions made by VirtualAlloc are remembered (base -> size and the
 * protection given to the whole region) in a side table, not in a header
 * that would spoil the alignment.
 */
#include "yvor/osdep.h"

#include <map>
#include <mutex>

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "win32_internal.h"

namespace {

// Unit is 100 ns, the FILETIME tick, so one second is 10000000 of them.
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL; /* 1970 in 1601 ticks */
constexpr size_t ALLOCATION_GRANULARITY = 65536;

struct Region {
    // Rounded up to whole pages and without the alignment slack that VirtualAlloc trims, so munmap
    // of base and size removes exactly the region.
    size_t size;
    DWORD protect;
};

std::mutex regions_lock;
// Keyed by base and guarded by regions_lock. It stays null until first use, so code that does not
// go through region_of_locked must test it first.
std::map<uintptr_t, Region> *regions;

size_t page_size()
{
    static const size_t size = (size_t)sysconf(_SC_PAGESIZE);
    return size;
}

/* The mmap protection of a PAGE_* value, or -1 when it is not one. */
int host_protection(DWORD protect)
{
    // A guard page becomes inaccessible, but the rest must still be exactly one bit: PAGE_GUARD |
    // PAGE_READWRITE gives PROT_NONE, while PAGE_GUARD alone gives -1.
    if (protect & PAGE_GUARD) {
        protect &= ~(DWORD)PAGE_GUARD;
        if (protect == 0 || (protect & (protect - 1))) {
            return -1;
        }
        return PROT_NONE;
    }
    // Modifier bits above the low byte are ignored here.
    switch (protect & 0xff) {
    case PAGE_NOACCESS:
        return PROT_NONE;
    case PAGE_READONLY:
        return PROT_READ;
    case PAGE_READWRITE:
        return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE:
        return PROT_EXEC;
    case PAGE_EXECUTE_READ:
        return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE:
        return PROT_READ | PROT_WRITE | PROT_EXEC;
    default:
        return -1;
    }
}

/* The region holding [addr, addr + len), or regions->end(); under the lock. */
std::map<uintptr_t, Region>::iterator region_of_locked(uintptr_t addr, size_t len)
{
    if (!regions) {
        regions = new std::map<uintptr_t, Region>;
    }
    // upper_bound finds the first base above addr, so the candidate is the entry before it;
    // begin() means that no base is at or below addr, or that the table is empty.
    auto it = regions->upper_bound(addr);
    if (it == regions->begin()) {
        return regions->end();
    }
    --it;
    // The range must end inside the same region. With a region at 0x10000 of size 0x3000, addr
    // 0x12000 and len 0x1000 end at 0x13000 and match; len 0x2000 does not. The second test
    // rejects a sum that wraps.
    if (addr + len > it->first + it->second.size || addr + len < addr) {
        return regions->end();
    }
    return it;
}

} // namespace

/* ---- clocks ---- */

BOOL QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount)
{
    lpPerformanceCount->QuadPart = win32_monotonic_ns();
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency)
{
    // Must match the nanosecond unit of QueryPerformanceCounter, since callers divide one by the
    // other.
    lpFrequency->QuadPart = 1000000000;
    return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t t = (uint64_t)((int64_t)ts.tv_sec * 10000000 + ts.tv_nsec / 100) + FILETIME_UNIX_EPOCH;
    lpSystemTimeAsFileTime->dwLowDateTime = (DWORD)t;
    lpSystemTimeAsFileTime->dwHighDateTime = (DWORD)(t >> 32);
}

ULONGLONG GetTickCount64(void)
{
    return (ULONGLONG)win32_monotonic_ns() / 1000000;
}

DWORD GetTickCount(void)
{
    // Truncation makes the value wrap to 0 after 2^32 ms, about 49.7 days.
    return (DWORD)GetTickCount64();
}

/* ---- virtual memory ---- */

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect)
{
    int prot = host_protection(flProtect);
    DWORD kinds = flAllocationType & (MEM_COMMIT | MEM_RESERVE);
    if (dwSize == 0 || prot < 0 || kinds == 0 || (flAllocationType & ~(DWORD)(MEM_COMMIT | MEM_RESERVE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t page = page_size();
    // Keeps the roundings below from wrapping: size and slack together add less than
    // ALLOCATION_GRANULARITY to dwSize.
    if (dwSize > SIZE_MAX - ALLOCATION_GRANULARITY) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpAddress) {
        /* Committing pages of a region reserved before. */
        uintptr_t start = (uintptr_t)lpAddress / page * page;
        // Covers every page the range touches. With 4 KiB pages, address 0x11800 and size 0x1000
        // give start 0x11000 and len 0x2000.
        size_t len = ((uintptr_t)lpAddress + dwSize - start + page - 1) / page * page;
        std::lock_guard<std::mutex> guard(regions_lock);
        // An address is accepted only for a commit inside a recorded region; a bare reserve at a
        // chosen address is refused.
        if (!(kinds & MEM_COMMIT) || region_of_locked(start, len) == regions->end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return nullptr;
        }
        // Done under the lock, so VirtualFree cannot unmap the region between the lookup and this
        // call.
        if (mprotect((void *)start, len, prot) < 0) {
            win32_set_last_error_from_errno(errno);
            return nullptr;
        }
        return (LPVOID)start;
    }

    size_t size = (dwSize + page - 1) / page * page;
    // mmap aligns only to a page, so the next 64 KiB boundary can be up to 64 KiB minus one page
    // away. For one 4 KiB page, span is 0x10000: raw 0x23000 gives base 0x30000, and 0xd000 bytes
    // are cut in front and 0x2000 behind.
    size_t span = size + ALLOCATION_GRANULARITY - page;
    // Pages only reserved stay inaccessible until a later commit changes them with mprotect.
    int initial = (kinds & MEM_COMMIT) ? prot : PROT_NONE;
    void *p = mmap(nullptr, span, initial, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    /* Keep the 64 KiB-aligned part, as Windows aligns region bases. */
    uintptr_t raw = (uintptr_t)p;
    uintptr_t base = (raw + ALLOCATION_GRANULARITY - 1) / ALLOCATION_GRANULARITY * ALLOCATION_GRANULARITY;
    if (base > raw) {
        munmap(p, base - raw);
    }
    if (raw + span > base + size) {
        munmap((void *)(base + size), raw + span - (base + size));
    }
    std::lock_guard<std::mutex> guard(regions_lock);
    if (!regions) {
        regions = new std::map<uintptr_t, Region>;
    }
    (*regions)[base] = Region{size, (kinds & MEM_COMMIT) ? flProtect : (DWORD)PAGE_NOACCESS};
    return (LPVOID)base;
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType)
{
    size_t page = page_size();
    std::lock_guard<std::mutex> guard(regions_lock);
    if (dwFreeType == MEM_RELEASE) {
        auto it = regions ? regions->find((uintptr_t)lpAddress) : std::map<uintptr_t, Region>::iterator();
        // A release needs size 0 and the exact base; an address inside a region is not found.
        // Testing regions before it keeps the default-made iterator from being compared.
        if (dwSize != 0 || !regions || it == regions->end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Unmapping and erasing share one hold of the lock. Otherwise another thread could be
        // given the same base by mmap and have its new record erased here.
        munmap(lpAddress, it->second.size);
        regions->erase(it);
        return TRUE;
    }
    if (dwFreeType == MEM_DECOMMIT && lpAddress) {
        uintptr_t start = (uintptr_t)lpAddress / page * page;
        // One byte is enough to find the region, whose end is needed when dwSize is 0: the range
        // then runs from start to the end of the region.
        auto it = region_of_locked(start, 1);
        if (it == regions->end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        size_t len = dwSize ? ((uintptr_t)lpAddress + dwSize - start + page - 1) / page * page
                            : it->first + it->second.size - start;
        // An explicit dwSize may reach past the region, so the full range is checked again.
        if (region_of_locked(start, len) == regions->end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Drops the contents, so pages committed again read as zeros. The record stays, as the
        // address range is still reserved.
        madvise((void *)start, len, MADV_DONTNEED);
        mprotect((void *)start, len, PROT_NONE);
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect, PDWORD lpflOldProtect)
{
    if (!lpflOldProtect) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    int prot = host_protection(flNewProtect);
    if (prot < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t page = page_size();
    uintptr_t start = (uintptr_t)lpAddress / page * page;
    size_t len = ((uintptr_t)lpAddress + dwSize - start + page - 1) / page * page;
    std::lock_guard<std::mutex> guard(regions_lock);
    auto it = region_of_locked(start, len);
    if (it == regions->end()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    // On failure neither the record nor *lpflOldProtect has been touched.
    if (mprotect((void *)start, len, prot) < 0) {
        win32_set_last_error_from_errno(errno);
        return FALSE;
    }
    *lpflOldProtect = it->second.protect;
    // The table holds one protection per region, so a change to part of it is not recorded: after
    // one page of a PAGE_READWRITE region is made read-only, the next call still reports
    // PAGE_READWRITE.
    if (start == it->first && len == it->second.size) {
        it->second.protect = flNewProtect;
    }
    return TRUE;
}

/* ---- system information ---- */

void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; at least one processor is reported.
    if (cpus < 1) {
        cpus = 1;
    }
    memset(lpSystemInfo, 0, sizeof(*lpSystemInfo));
    lpSystemInfo->u.s.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    lpSystemInfo->dwPageSize = (DWORD)page_size();
    lpSystemInfo->lpMinimumApplicationAddress = (LPVOID)(uintptr_t)0x10000;
    lpSystemInfo->lpMaximumApplicationAddress = (LPVOID)(uintptr_t)0x00007FFFFFFEFFFFULL;
    // One bit per processor, so 8 give 0xFF. Shifting a 64-bit value by 64 or more is undefined,
    // hence the separate case.
    lpSystemInfo->dwActiveProcessorMask = cpus >= 64 ? ~(DWORD_PTR)0 : (((DWORD_PTR)1 << cpus) - 1);
    lpSystemInfo->dwNumberOfProcessors = (DWORD)cpus;
    lpSystemInfo->dwProcessorType = PROCESSOR_AMD_X8664;
    lpSystemInfo->dwAllocationGranularity = ALLOCATION_GRANULARITY;
    lpSystemInfo->wProcessorLevel = 6;
}

DWORD GetVersion(void)
{
    // Major version in the low byte, minor in the next, build in the high word: 6.2 build 9200 is
    // 0x23F00206.
    return (9200u << 16) | (2u << 8) | 6u;
}
