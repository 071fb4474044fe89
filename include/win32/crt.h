/*
 * The C runtime calls that are not plain ISO C: low-level descriptors
 * (_open, _read, _write, _close, _lseeki64), _access, _getpid, descriptor to
 * handle, environment and 64-bit time conversion. Threads are in
 * win32/thread.h. Failures set the host's errno (and the last error).
 *
 * Where we differ from Windows: text mode (_O_TEXT, the default without
 * _O_BINARY) does not translate line ends or stop at Ctrl-Z: the host's files
 * have no CR LF convention, so both modes move bytes unchanged. Descriptors
 * are not inherited by child processes (_O_NOINHERIT is always in force).
 * Share modes: _open takes part in the file calls' share-mode checks with
 * FILE_SHARE_READ | FILE_SHARE_WRITE (win32/file.h), before any truncation.
 */
#ifndef WIN32_CRT_H
#define WIN32_CRT_H

#include <fcntl.h>
#include <sys/types.h>
#include <time.h>

#include "win32/wintypes.h"

/* Open flags: the host's values for what the host has, unused high bits for
 * the runtime's own (mode bits are dropped before the host's open). */
#define _O_RDONLY O_RDONLY
#define _O_WRONLY O_WRONLY
#define _O_RDWR O_RDWR
#define _O_APPEND O_APPEND
#define _O_CREAT O_CREAT
#define _O_TRUNC O_TRUNC
#define _O_EXCL O_EXCL
#define _O_NOINHERIT O_CLOEXEC
#define _O_TEXT 0x10000000
#define _O_BINARY 0x20000000
#define _O_RAW _O_BINARY
#define _O_SEQUENTIAL 0x40000000
#define _O_RANDOM 0x01000000
#ifndef O_BINARY
#define O_BINARY _O_BINARY
#endif
#ifndef O_TEXT
#define O_TEXT _O_TEXT
#endif
#ifndef O_NOINHERIT
#define O_NOINHERIT _O_NOINHERIT
#endif

/* Permission bits of _open's third argument. */
#define _S_IREAD 0400
#define _S_IWRITE 0200

/*
 * Opens `filename`; the mode argument is read only when oflag has _O_CREAT.
 * Returns a descriptor or -1 with errno (EACCES for a sharing violation).
 */
int _open(const char *filename, int oflag, ...);
/* Reads up to count bytes; the count read, 0 at the end, -1 with errno.
 * Interrupted calls are repeated. */
int _read(int fd, void *buffer, unsigned int count);
/* Writes up to count bytes; the count written or -1 with errno. Interrupted
 * calls are repeated. */
int _write(int fd, const void *buffer, unsigned int count);
/* Closes the descriptor (and forgets its _get_osfhandle handle); 0 or -1
 * with errno. */
int _close(int fd);
/* Moves the file position; the new position or -1 with errno. */
int64_t _lseeki64(int fd, int64_t offset, int origin);
/* 0 when `path` exists and allows `mode` (0 existence, 2 write, 4 read, 6
 * both); -1 with errno (ENOENT, EACCES; EINVAL for other modes). */
int _access(const char *path, int mode);
/* The process id. */
int _getpid(void);
/*
 * The Windows handle of a descriptor: for 0, 1 and 2 the standard handles
 * (GetStdHandle); for a descriptor that is a handle of the table, that
 * handle; for any other open descriptor a handle of kind
 * WIN32_HANDLE_KIND_CRT_FD that the descriptor owns (do not close it; _close
 * ends it). INVALID_HANDLE_VALUE as intptr_t with errno EBADF otherwise.
 */
intptr_t _get_osfhandle(int fd);

/* Sets (value non-empty) or removes (value "") an environment variable;
 * 0 or an errno value. */
int _putenv_s(const char *name, const char *value);
/* "NAME=value" sets, "NAME=" removes; 0 or -1 with errno. */
int _putenv(const char *envstring);

typedef int64_t __time64_t;
/* Seconds since 1970-01-01 UTC; stored in *t as well when it is not null. */
__time64_t _time64(__time64_t *t);
/* The UTC broken-down time of *t; 0 or EINVAL. */
int _gmtime64_s(struct tm *tm, const __time64_t *t);
/* The local broken-down time of *t; 0 or EINVAL. */
int _localtime64_s(struct tm *tm, const __time64_t *t);
/* Seconds since 1970 of a UTC broken-down time (normalising *tm); -1 when
 * it cannot be represented. */
__time64_t _mkgmtime64(struct tm *tm);
/* The same for a local broken-down time. */
__time64_t _mktime64(struct tm *tm);

#endif /* WIN32_CRT_H */
