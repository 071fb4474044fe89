/*
 * Clocks, virtual memory and system information.
 */
#ifndef WIN32_SYSINFO_H
#define WIN32_SYSINFO_H

#include "win32/wintypes.h"

/* ---- clocks ---- */

/* The monotonic clock in ticks of QueryPerformanceFrequency; always TRUE. */
BOOL QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount);
/* Ticks per second of the performance counter: 1000000000 (it fits in 32
 * bits); always TRUE. */
BOOL QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency);
/* The time of day in 100 ns intervals since 1601-01-01 UTC. */
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
/* Milliseconds of the monotonic clock (since boot). */
ULONGLONG GetTickCount64(void);
/* The same, cut to 32 bits (wraps after 49.7 days). */
DWORD GetTickCount(void);

/* ---- virtual memory ---- */

#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
#define PAGE_GUARD 0x100

/*
 * Reserves (MEM_RESERVE: no access) and/or commits (MEM_COMMIT: zero-filled
 * pages with protection flProtect) dwSize bytes rounded up to pages. With
 * lpAddress null a new region is made whose base is aligned to the 64 KiB
 * allocation granularity; with lpAddress inside a region of ours, MEM_COMMIT
 * commits those pages of it. Null with ERROR_INVALID_PARAMETER (size 0, bad
 * flags, an address not of ours) or ERROR_NOT_ENOUGH_MEMORY.
 * PAGE_GUARD is kept as no access.
 */
LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
/*
 * MEM_RELEASE (dwSize 0, lpAddress the base from VirtualAlloc): frees the
 * whole region. MEM_DECOMMIT: drops the pages' contents and makes them no
 * access. FALSE with ERROR_INVALID_PARAMETER otherwise.
 */
BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
/*
 * Changes the protection of the pages of [lpAddress, lpAddress + dwSize) of
 * one of our regions, storing in *lpflOldProtect the protection the region
 * was last given as a whole (pages are not tracked one by one). FALSE with
 * ERROR_NOACCESS for a null lpflOldProtect, ERROR_INVALID_ADDRESS for an
 * address not of ours, ERROR_INVALID_PARAMETER for unknown flags.
 */
BOOL VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect, PDWORD lpflOldProtect);

/* ---- system information ---- */

#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_AMD_X8664 8664

typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        } s;
    } u;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

/* Fills the page size (the host's), the number of online processors, the
 * 64 KiB allocation granularity and the x86-64 processor fields. */
void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
/* The Windows version as the system reports it to programs without a
 * manifest: 6.2, build 9200 (major in the low byte, minor in the next, the
 * build in the high word). */
DWORD GetVersion(void);

#endif /* WIN32_SYSINFO_H */
