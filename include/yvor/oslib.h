/*
 * The operating-system layer: page-aligned memory for block buffers, the page
 * size, wall-clock time, descriptors, paths and a few process and console
 * helpers. Sockets are in yvor/oslib-socket.h, the zero test in
 * yvor/bufferiszero.h.
 *
 * Thread: every call may be made from any thread. The globals are written at
 * load (page size) or by their setters, without locking.
 */
#ifndef YVOR_OSLIB_H
#define YVOR_OSLIB_H

#include "yvor/osdep.h"

#include "yvor/error.h"

/* The system page size and its negation (all bits above the page offset). */
extern uintptr_t yvor_real_host_page_size;
extern intptr_t yvor_real_host_page_mask;

/* Reads the page size into the two globals. Runs at load; may be called again. */
void init_real_host_page_size(void);

/* ---- memory ---- */

/*
 * size bytes of fresh zero-filled read-write memory, page-aligned whatever
 * alignment asks, or null when the system refuses. A size of 0 is a
 * programming error and stops the process. Free with yvor_vfree.
 */
void *yvor_try_memalign(size_t alignment, size_t size);
/* The same; a refusal prints "Failed to allocate memory: %lu\n" and aborts. */
void *yvor_memalign(size_t alignment, size_t size);
/* ptr, or for null the out-of-memory report and abort. */
void *yvor_oom_check(void *ptr);
/* Releases a whole buffer of yvor_try_memalign or yvor_memalign; null does nothing. */
void yvor_vfree(void *ptr);
/* The same allocation and release; align and shared are not used. */
void *yvor_anon_ram_alloc(size_t size, uint64_t *align, bool shared);
void yvor_anon_ram_free(void *ptr, size_t size);
/* Touches each page of area (memory rounded up to pages) with a zero byte. */
void os_mem_prealloc(int fd, char *area, size_t memory, int smp_cpus, Error **errp);
/* Not supported here: errno EINVAL, -1. */
int yvor_madvise(void *addr, size_t len, int advice);
/*
 * Makes the pages no-access. addr and size must be multiples of the page
 * size, inside a region of the virtual-memory allocator (yvor_anon_ram_alloc,
 * or a yvor_memalign buffer above 64 KiB: smaller ones come from the heap).
 * 0, or -1 after reporting "yvor_mprotect__osdep: VirtualProtect failed
 * with error code %ld".
 */
int yvor_mprotect_none(void *addr, size_t size);

/* ---- time ---- */

/*
 * Wall-clock time. The seconds are 64-bit: a 32-bit count runs out on
 * 2038-01-19 03:14:08 UTC and would turn every stamp after it negative.
 */
typedef struct yvor_timeval {
    int64_t tv_sec;
    int32_t tv_usec;
} yvor_timeval;

/* The time of day; a null tp returns 0 at once. Always 0. */
int yvor_gettimeofday(yvor_timeval *tp);
/* The conversion from the system time (100 ns units since 1601-01-01 UTC). */
void yvor_timeval_from_filetime(uint64_t t, yvor_timeval *tv);
/* The time of day as seconds x 10^9 + microseconds x 1000, from a 64-bit count. */
int64_t yvor_time_of_day_ns(void);

/* ---- descriptors and processes ---- */

/* The C runtime's open; the mode argument is read only with O_CREAT. */
int yvor_open(const char *name, int flags, ...);
int yvor_close(int fd);
/* Writes until count bytes are written or a call fails; returns the count written. */
ssize_t yvor_write_full(int fd, const void *buf, size_t count);
/* Does nothing: descriptors of the C runtime layer are never inherited. */
void yvor_set_cloexec(int fd);
/* Not possible here: errno ENOSYS and "cannot fork child process" in errp; -1. */
int yvor_fork(Error **errp);
/* Stops the process (no process names on this platform). */
[[noreturn]] char *yvor_get_pid_name(int pid);
/* The system's id of the calling thread. */
int yvor_get_thread_id(void);

/*
 * The machine's state folder joined with relative; caller frees. A missing
 * folder logs "CSIDL_COMMON_APPDATA unavailable: %ld" and aborts.
 */
char *yvor_get_local_state_pathname(const char *relative);
/* Records the directory of the running executable (argv0 is not used). */
void yvor_init_exec_dir(const char *argv0);
/* A copy of that directory, empty before yvor_init_exec_dir; caller frees. */
char *yvor_get_exec_dir(void);
/* Switches echo and line input of a terminal together; others: nothing. */
void yvor_set_tty_echo(int fd, bool echo);

/* "2.5+" until set; the pointer is stored, not a copy. */
void yvor_set_hw_version(const char *version);
const char *yvor_hw_version(void);
/* Always false here. */
void fips_set_state(bool requested);
bool fips_get_state(void);

#endif /* YVOR_OSLIB_H */
