/*
 * The operating-system layer over the Windows kernel and C runtime calls of
 * the platform layer.
 */
#include "yvor/osdep.h"

#include <unistd.h>

#include "win32/windows.h"
#include "yvor/module.h"
#include "yvor/oslib.h"

uintptr_t yvor_real_host_page_size;
intptr_t yvor_real_host_page_mask;

static char exec_dir[MAX_PATH];
static const char *hw_version = "2.5+";
static bool fips_enabled;

void init_real_host_page_size(void)
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    yvor_real_host_page_size = info.dwPageSize;
    yvor_real_host_page_mask = -(intptr_t)yvor_real_host_page_size;
}

/* ---- memory ---- */

void *yvor_oom_check(void *ptr)
{
    if (ptr == nullptr) {
        fprintf(stderr, "Failed to allocate memory: %lu\n", (unsigned long)GetLastError());
        abort();
    }
    return ptr;
}

/* Buffers up to this size come from the heap: a region of their own costs
 * a map and two unmaps, which made every small aligned bounce buffer of the
 * I/O path a pair of system calls. */
#define SMALL_ALIGNED_ALLOC_MAX 65536

void *yvor_try_memalign(size_t alignment, size_t size)
{
    yvor_assert(size != 0);
    if (size <= SMALL_ALIGNED_ALLOC_MAX && alignment <= SMALL_ALIGNED_ALLOC_MAX &&
        (alignment & (alignment - 1)) == 0) {
        const size_t page = yvor_real_host_page_size ? yvor_real_host_page_size : 4096;
        void *p = nullptr;
        if (posix_memalign(&p, MAX(alignment, page), size) != 0) {
            return nullptr;
        }
        /* Zero-filled, as a fresh region is. */
        memset(p, 0, size);
        return p;
    }
    /* Fresh regions are aligned to the allocation granularity (64 KiB). */
    return VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE);
}

void *yvor_memalign(size_t alignment, size_t size)
{
    return yvor_oom_check(yvor_try_memalign(alignment, size));
}

void yvor_vfree(void *ptr)
{
    if (ptr) {
        /* A region is released by its base; anything else came from the
         * heap (a live region's base is never a live heap block). */
        const DWORD saved_error = GetLastError();
        if (!VirtualFree(ptr, 0, MEM_RELEASE)) {
            free(ptr);
        }
        SetLastError(saved_error);
    }
}

void *yvor_anon_ram_alloc(size_t size, uint64_t *align, bool shared)
{
    (void)align;
    (void)shared;
    return VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE);
}

void yvor_anon_ram_free(void *ptr, size_t size)
{
    (void)size;
    if (ptr) {
        VirtualFree(ptr, 0, MEM_RELEASE);
    }
}

void os_mem_prealloc(int fd, char *area, size_t memory, int smp_cpus, Error **errp)
{
    (void)fd;
    (void)smp_cpus;
    (void)errp;
    size_t pagesize = yvor_real_host_page_size;
    size_t pages = DIV_ROUND_UP(memory, pagesize);

    for (size_t i = 0; i < pages; i++) {
        memset(area + pagesize * i, 0, 1);
    }
}

int yvor_madvise(void *addr, size_t len, int advice)
{
    (void)addr;
    (void)len;
    (void)advice;
    errno = EINVAL;
    return -1;
}

static int yvor_mprotect__osdep(void *addr, size_t size, DWORD prot)
{
    DWORD old_protect;

    yvor_assert(!((uintptr_t)addr & ~yvor_real_host_page_mask));
    yvor_assert(!(size & ~yvor_real_host_page_mask));
    if (!VirtualProtect(addr, size, prot, &old_protect)) {
        error_report("%s: VirtualProtect failed with error code %ld", __func__,
                     (long)GetLastError());
        return -1;
    }
    return 0;
}

int yvor_mprotect_none(void *addr, size_t size)
{
    return yvor_mprotect__osdep(addr, size, PAGE_NOACCESS);
}

/* ---- time ---- */

void yvor_timeval_from_filetime(uint64_t t, yvor_timeval *tv)
{
    tv->tv_sec = (int64_t)((t - 116444736000000000ull) / 10000000u);
    tv->tv_usec = (int32_t)((t / 10u) % 1000000u);
}

static uint64_t system_time(void)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

int yvor_gettimeofday(yvor_timeval *tp)
{
    if (tp) {
        yvor_timeval_from_filetime(system_time(), tp);
    }
    return 0;
}

int64_t yvor_time_of_day_ns(void)
{
    yvor_timeval tv;
    yvor_timeval_from_filetime(system_time(), &tv);
    return tv.tv_sec * 1000000000 + (int64_t)tv.tv_usec * 1000;
}

/* ---- descriptors and processes ---- */

void yvor_set_cloexec(int fd)
{
    (void)fd;
}

int yvor_open(const char *name, int flags, ...)
{
    int mode = 0;
    if (flags & _O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, int);
        va_end(ap);
    }
    int ret = _open(name, flags, mode);
    if (ret >= 0) {
        yvor_set_cloexec(ret);
    }
    return ret;
}

/* Descriptor sets are not kept on this platform, so no set ever owns fd. */
int yvor_close(int fd)
{
    return _close(fd);
}

ssize_t yvor_write_full(int fd, const void *buf, size_t count)
{
    const char *p = (const char *)buf;
    size_t total = 0;

    while (total < count) {
        size_t chunk = MIN(count - total, (size_t)INT_MAX);
        int ret = _write(fd, p + total, (unsigned int)chunk);
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (ret == 0) {
            /* Nothing moved and no error: retrying would spin. */
            break;
        }
        total += (size_t)ret;
    }
    return (ssize_t)total;
}

int yvor_fork(Error **errp)
{
    errno = ENOSYS;
    error_setg_errno(errp, errno, "cannot fork child process");
    return -1;
}

char *yvor_get_pid_name(int pid)
{
    (void)pid;
    abort();
}

int yvor_get_thread_id(void)
{
    return (int)GetCurrentThreadId();
}

char *yvor_get_local_state_pathname(const char *relative)
{
    char base_path[MAX_PATH];
    HRESULT result =
        SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base_path);
    if (result != S_OK) {
        g_critical("CSIDL_COMMON_APPDATA unavailable: %ld", (long)result);
        abort();
    }
    /* The platform's paths use the host's separator. */
    return g_strdup_printf("%s" G_DIR_SEPARATOR_S "%s", base_path, relative);
}

void yvor_init_exec_dir(const char *argv0)
{
    (void)argv0;
    char buf[MAX_PATH];

    DWORD len = GetModuleFileNameA(nullptr, buf, sizeof(buf));
    if (len == 0) {
        return;
    }
    buf[sizeof(buf) - 1] = '\0';
    /* Cut at the last separator (either kind); none leaves the empty text. */
    char *p = strrchr(buf, G_DIR_SEPARATOR);
    char *q = strrchr(buf, '\\');
    if (!p || (q && q > p)) {
        p = q;
    }
    if (p) {
        *p = '\0';
    } else {
        buf[0] = '\0';
    }
    if (_access(buf, R_OK) == 0) {
        g_strlcpy(exec_dir, buf, sizeof(exec_dir));
    }
}

char *yvor_get_exec_dir(void)
{
    return g_strdup(exec_dir);
}

void yvor_set_tty_echo(int fd, bool echo)
{
    HANDLE handle = (HANDLE)_get_osfhandle(fd);
    DWORD mode = 0;

    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    if (!GetConsoleMode(handle, &mode)) {
        return;
    }
    if (echo) {
        mode |= ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT;
    } else {
        mode &= ~(DWORD)(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT);
    }
    SetConsoleMode(handle, mode);
}

void yvor_set_hw_version(const char *version)
{
    hw_version = version;
}

const char *yvor_hw_version(void)
{
    return hw_version;
}

void fips_set_state(bool requested)
{
    (void)requested;
    fips_enabled = false;
}

bool fips_get_state(void)
{
    return fips_enabled;
}
