/*
 * The host calls under the file services, in one swappable table.
 *
 * Every open, positioned transfer, flush, length change, fstat and unlink
 * that the file calls of this layer (CreateFileA, ReadFile/WriteFile, the
 * vectored and overlapped transfers on helper threads, FlushFileBuffers,
 * SetEndOfFile, GetFileSizeEx, DeleteFileA, the C runtime's _open) make
 * goes through win32_host, a plain table initialised to the C library's
 * calls. A test may replace any slot to fail a call with a chosen errno,
 * shorten a transfer or record it, and puts the saved table back after.
 * Transfers that the completion ports hand to the kernel's submission ring
 * are not in the table. fdatasync and fallocate have their slots for the
 * callers to come; no call of the layer uses them yet.
 *
 * Thread rules: the slots are plain pointers read without a lock. Change
 * them only while no file call runs (between requests), so that the hand-off
 * of the next request to a worker orders the change before the call.
 */
#ifndef WIN32_HOSTCALL_H
#define WIN32_HOSTCALL_H

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

/* Each slot has the C library call's contract: a result of -1 (or a count)
 * with errno set on failure. */
struct Win32HostCalls {
    int (*open)(const char *path, int flags, mode_t mode);
    ssize_t (*pread)(int fd, void *buf, size_t len, off_t off);
    ssize_t (*pwrite)(int fd, const void *buf, size_t len, off_t off);
    ssize_t (*preadv)(int fd, const struct iovec *iov, int iovcnt, off_t off);
    ssize_t (*pwritev)(int fd, const struct iovec *iov, int iovcnt, off_t off);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*ftruncate)(int fd, off_t len);
    int (*fallocate)(int fd, int mode, off_t off, off_t len);
    int (*fstat)(int fd, struct stat *st);
    int (*unlink)(const char *path);
};

/* The table the layer calls through. */
extern Win32HostCalls win32_host;
/* The C library's calls, as win32_host starts. */
extern const Win32HostCalls win32_host_libc;

#endif /* WIN32_HOSTCALL_H */
