/*
 * What the files of the platform layer share among themselves; not a
 * contract for users.
 */
#ifndef WIN32_INTERNAL_H
#define WIN32_INTERNAL_H

#include "win32/windows.h"

/* Pseudo handles: "this process", "this thread", and the standard handles,
 * which stand for descriptors 0, 1 and 2 (never table entries). */
#define WIN32_PSEUDO_PROCESS ((HANDLE)(intptr_t)-1)
#define WIN32_PSEUDO_THREAD ((HANDLE)(intptr_t)-2)

/* The descriptor (0, 1, 2) of a standard handle, else -1. */
static inline int win32_std_handle_fd(HANDLE h)
{
    intptr_t v = (intptr_t)h;
    return (v <= -10 && v >= -12) ? (int)(-10 - v) : -1;
}

/* The descriptor behind a handle: a standard handle's or a table entry's;
 * -1 with ERROR_INVALID_HANDLE. */
int win32_handle_to_host_fd(HANDLE h);

/* The handle of a C runtime descriptor of 3 or more: the table's entry for
 * it, or a new borrowed entry of kind WIN32_HANDLE_KIND_CRT_FD. */
HANDLE win32_crt_fd_handle(int fd);
/* Removes the borrowed entry of descriptor fd, if it has one. */
void win32_crt_fd_forget(int fd);

/* A new real handle of the calling thread (DuplicateHandle of the pseudo
 * handle); null with the last error. */
HANDLE win32_thread_current_handle(void);

/* Nanoseconds of the monotonic clock. */
int64_t win32_monotonic_ns(void);

/* Moves a descriptor to a number of 3 or more (closing the old one); the
 * new descriptor, or -1 with errno (fd is then closed too). */
int win32_fd_above_stdio(int fd);

#endif /* WIN32_INTERNAL_H */
