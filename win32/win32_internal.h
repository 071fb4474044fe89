/*
 * What the files of the platform layer share among themselves; not a
 * contract for users.
 */
#ifndef WIN32_INTERNAL_H
#define WIN32_INTERNAL_H

#include "win32/windows.h"

#include <glib.h>
#ifdef YVOR_SANITIZE_THREAD
#include <sanitizer/tsan_interface.h>
#endif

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

/*
 * GLib's mutex is a futex of its own, which ThreadSanitizer cannot see: it
 * would take every access made under the lock for a race. The platform
 * layer's GMutex users lock through these, which announce each lock and
 * unlock to it in that build and are GLib's calls in every other. A
 * condition wait gives the lock up and takes it again inside GLib.
 */
static inline void win32_tsan_locked(GMutex *m)
{
#ifdef YVOR_SANITIZE_THREAD
    __tsan_mutex_pre_lock(m, 0);
    __tsan_mutex_post_lock(m, 0, 0);
#else
    (void)m;
#endif
}

static inline void win32_tsan_unlocking(GMutex *m)
{
#ifdef YVOR_SANITIZE_THREAD
    __tsan_mutex_pre_unlock(m, 0);
    __tsan_mutex_post_unlock(m, 0);
#else
    (void)m;
#endif
}

static inline void win32_mutex_lock(GMutex *m)
{
    g_mutex_lock(m);
    win32_tsan_locked(m);
}

static inline void win32_mutex_unlock(GMutex *m)
{
    win32_tsan_unlocking(m);
    g_mutex_unlock(m);
}

static inline void win32_cond_wait(GCond *c, GMutex *m)
{
    win32_tsan_unlocking(m);
    g_cond_wait(c, m);
    win32_tsan_locked(m);
}

static inline gboolean win32_cond_wait_until(GCond *c, GMutex *m, gint64 end_time)
{
    win32_tsan_unlocking(m);
    gboolean signalled = g_cond_wait_until(c, m, end_time);
    win32_tsan_locked(m);
    return signalled;
}

#endif /* WIN32_INTERNAL_H */
