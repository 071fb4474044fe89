/*
 * The table of host calls under the file services, filled with the C
 * library's calls.
 */
#include "yvor/osdep.h"

#include "win32/hostcall.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

/* open(2) is variadic; the table's slot always passes the mode. */
int libc_open(const char *path, int flags, mode_t mode)
{
    return open(path, flags, mode);
}

ssize_t libc_pread(int fd, void *buf, size_t len, off_t off)
{
    return pread(fd, buf, len, off);
}

ssize_t libc_pwrite(int fd, const void *buf, size_t len, off_t off)
{
    return pwrite(fd, buf, len, off);
}

int libc_fstat(int fd, struct stat *st)
{
    return fstat(fd, st);
}

} // namespace

extern constexpr Win32HostCalls win32_host_libc = {
    .open = libc_open,
    .pread = libc_pread,
    .pwrite = libc_pwrite,
    .preadv = preadv,
    .pwritev = pwritev,
    .fsync = fsync,
    .fdatasync = fdatasync,
    .ftruncate = ftruncate,
    .fallocate = fallocate,
    .fstat = libc_fstat,
    .unlink = unlink,
};

/* Filled before any code runs: no start-up order can see it empty. */
constinit Win32HostCalls win32_host = win32_host_libc;
