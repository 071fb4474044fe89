/*
 * The C runtime's low-level descriptors, environment and time conversion.
 */
#include "yvor/osdep.h"

#include <cstdarg>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_internal.h"
#include "win32_internal.h"

namespace {

/* The runtime's own flags, which the host's open must not see. */
constexpr int CRT_ONLY_FLAGS = _O_TEXT | _O_BINARY | _O_SEQUENTIAL | _O_RANDOM;

// Reports one failure through both channels, errno and the thread's last error, and returns -1 so
// that callers can return the call itself.
int fail(int err)
{
    errno = err;
    win32_set_last_error_from_errno(err);
    return -1;
}

} // namespace

int _open(const char *filename, int oflag, ...)
{
    mode_t mode = 0;
    // The third argument exists only with _O_CREAT; reading it without that flag would be
    // undefined.
    if (oflag & _O_CREAT) {
        va_list ap;
        va_start(ap, oflag);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    if (!filename) {
        return fail(EINVAL);
    }
    /* Share modes are checked (and registered) by the file calls. */
    int fd = win32_file_crt_open(filename, (oflag & ~CRT_ONLY_FLAGS) | O_CLOEXEC, mode);
    return fd < 0 ? fail(errno) : fd;
}

int _read(int fd, void *buffer, unsigned int count)
{
    // The result is an int, so a larger count could come back negative and look like a failure.
    if (count > INT_MAX) {
        return fail(EINVAL);
    }
    ssize_t r;
    // A read that fails with EINTR has transferred nothing, so repeating it loses no data; a short
    // count is returned as it is.
    do {
        r = read(fd, buffer, count);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? fail(errno) : (int)r;
}

int _write(int fd, const void *buffer, unsigned int count)
{
    if (count > INT_MAX) {
        return fail(EINVAL);
    }
    ssize_t r;
    // Only an interrupted write is repeated. After a partial write the caller gets the smaller
    // count and must send the rest.
    do {
        r = write(fd, buffer, count);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? fail(errno) : (int)r;
}

int _close(int fd)
{
    // Both records go before close: once the number is free, another thread's open may receive it,
    // and a late cleanup would hit the new file.
    win32_crt_fd_forget(fd);
    win32_file_crt_close(fd);
    /* Linux closes the descriptor even when close reports EINTR. */
    if (close(fd) < 0 && errno != EINTR) {
        return fail(errno);
    }
    return 0;
}

int64_t _lseeki64(int fd, int64_t offset, int origin)
{
    off_t r = lseek(fd, (off_t)offset, origin);
    return r < 0 ? fail(errno) : (int64_t)r;
}

int _access(const char *path, int mode)
{
    // Accepts 0 (existence), 2 (write), 4 (read) and 6 (both), which have the same values on the
    // host; 1, the host's execute test, is refused.
    if (!path || (mode & ~6)) {
        return fail(EINVAL);
    }
    return access(path, mode == 0 ? F_OK : mode) < 0 ? fail(errno) : 0;
}

int _getpid(void)
{
    return (int)getpid();
}

intptr_t _get_osfhandle(int fd)
{
    // F_GETFD changes nothing and fails on a descriptor that is not open.
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
        fail(EBADF);
        return (intptr_t)INVALID_HANDLE_VALUE;
    }
    // Descriptors 0, 1 and 2 give -10, -11 and -12, the values of STD_INPUT_HANDLE,
    // STD_OUTPUT_HANDLE and STD_ERROR_HANDLE.
    if (fd < 3) {
        return -10 - fd;
    }
    return (intptr_t)win32_crt_fd_handle(fd);
}

// Returns the error number itself, not -1, and leaves the last error alone. An empty value removes
// the variable.
int _putenv_s(const char *name, const char *value)
{
    if (!name || !*name || strchr(name, '=') || !value) {
        errno = EINVAL;
        return EINVAL;
    }
    int r = *value ? setenv(name, value, 1) : unsetenv(name);
    return r < 0 ? errno : 0;
}

int _putenv(const char *envstring)
{
    // Splits at the first '=': "A=b=c" sets A to "b=c", and "A=" removes A.
    const char *eq = envstring ? strchr(envstring, '=') : nullptr;
    if (!eq || eq == envstring) {
        return fail(EINVAL);
    }
    g_autofree char *name = g_strndup(envstring, (gsize)(eq - envstring));
    int r = _putenv_s(name, eq + 1);
    return r ? fail(r) : 0;
}

__time64_t _time64(__time64_t *t)
{
    __time64_t now = (__time64_t)time(nullptr);
    if (t) {
        *t = now;
    }
    return now;
}

/* The checks of the _s time conversions around the host's convert. */
static int time64_to_tm(struct tm *tm, const __time64_t *t,
                        struct tm *(*convert)(const time_t *, struct tm *))
{
    if (!tm || !t || *t < 0) {
        if (tm) {
            // All bytes 0xff make each int field -1.
            memset(tm, 0xff, sizeof(*tm));
        }
        errno = EINVAL;
        return EINVAL;
    }
    time_t tt = (time_t)*t;
    if (!convert(&tt, tm)) {
        errno = EINVAL;
        return EINVAL;
    }
    return 0;
}

int _gmtime64_s(struct tm *tm, const __time64_t *t)
{
    return time64_to_tm(tm, t, gmtime_r);
}

int _localtime64_s(struct tm *tm, const __time64_t *t)
{
    return time64_to_tm(tm, t, localtime_r);
}

__time64_t _mkgmtime64(struct tm *tm)
{
    return (__time64_t)timegm(tm);
}

__time64_t _mktime64(struct tm *tm)
{
    return (__time64_t)mktime(tm);
}
