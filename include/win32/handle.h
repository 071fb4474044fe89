/*
 * The handle table, CloseHandle, DuplicateHandle and the waits.
 *
 * A handle is a file descriptor: its value is the descriptor number (always 3
 * or more, never 0 or -1), so the same value serves WaitForMultipleObjects,
 * glib's g_poll (GPollFD.fd = win32_handle_poll_fd(h)) and overlapped
 * completion. Each descriptor of the table carries a kind tag, an operations
 * table and the kind's object; other modules register their own kinds
 * (files, sockets, completion ports) with win32_handle_new.
 *
 * A waitable kind is "signalled" while its descriptor polls readable. A wait
 * consumes the signal of kinds with an `acquire` operation (auto-reset events,
 * semaphores) with a non-blocking read, which one waiter wins and the others
 * see fail with EAGAIN and go back to poll; kinds without it (manual-reset
 * events, threads) stay signalled for every waiter.
 *
 * Where we differ from Windows: a wait for all objects polls until all are
 * signalled and then takes them one after the other, giving back what it took
 * when a later one was lost meanwhile, so another waiter may briefly see an
 * object taken by a wait that then gives it back.
 *
 * Thread: every call may be made from any thread. A handle must not be closed
 * while another thread still uses it (as on Windows); the descriptor itself
 * stays open until the last user of a looked-up entry lets it go, so its
 * number is never reused under a running wait.
 */
#ifndef WIN32_HANDLE_H
#define WIN32_HANDLE_H

#include "win32/error.h"
#include "win32/wintypes.h"

#define MAXIMUM_WAIT_OBJECTS 64
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_FAILED 0xFFFFFFFFu
/* WAIT_TIMEOUT (258) is defined in win32/error.h. */

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u

/* Kind tags of the table. Modules with kinds of their own use values from
 * WIN32_HANDLE_KIND_USER on. */
enum {
    WIN32_HANDLE_KIND_NONE = 0,
    WIN32_HANDLE_KIND_EVENT = 1,     /* CreateEventA (both reset modes) */
    WIN32_HANDLE_KIND_SEMAPHORE = 2, /* CreateSemaphoreA */
    WIN32_HANDLE_KIND_THREAD = 3,    /* _beginthreadex, OpenThread */
    WIN32_HANDLE_KIND_CRT_FD = 4,    /* a C runtime descriptor seen through _get_osfhandle */
    WIN32_HANDLE_KIND_FILE = 5,      /* reserved for the file calls */
    WIN32_HANDLE_KIND_SOCKET = 6,    /* reserved for Winsock */
    WIN32_HANDLE_KIND_IOCP = 7,      /* reserved for completion ports */
    WIN32_HANDLE_KIND_USER = 64,
};

typedef struct Win32Handle Win32Handle;

/* What a kind does; one static table per kind. */
typedef struct Win32HandleOps {
    const char *name;   /* the kind's name, for diagnostics */
    short wait_events;  /* poll events meaning "signalled" (POLLIN); 0: not waitable */
    bool borrows_fd;    /* true: the table never closes the descriptor */
    /* Takes the signal after poll saw the descriptor ready: true when this
     * waiter won it. Null: readiness is the signal and nothing is consumed. */
    bool (*acquire)(Win32Handle *h);
    /* Gives back one signal taken by `acquire` (wait-all roll-back). */
    void (*unacquire)(Win32Handle *h);
    /* A new reference to the object for a duplicated handle; null member:
     * the kind cannot be duplicated. */
    void *(*dup_obj)(void *obj);
    /* Drops the handle's reference to its object, when the handle is closed
     * and no lookup holds it any more; 0 or a host errno value (the close
     * reports it). Null: nothing to drop. */
    int (*release)(void *obj);
    /* A wait for this handle alone, until `deadline` (ns of the monotonic
     * clock, -1: none): WAIT_OBJECT_0 or WAIT_TIMEOUT. Null: the generic
     * poll. A kind whose waiters would all wake on one descriptor for a
     * signal only one can take (a semaphore) sleeps on a futex instead. */
    DWORD (*wait_one)(Win32Handle *h, int64_t deadline);
} Win32HandleOps;

/* One table entry. The fields are read-only for users of the table. */
struct Win32Handle {
    int kind;
    int fd;
    const Win32HandleOps *ops;
    void *obj;
    int refcnt;  /* atomic: table's reference plus lookups; internal */
    bool closed; /* removed from the table; internal */
    Win32Handle *next_free; /* link of the table's recycled entries; internal */
};

/* The handle value of a descriptor, and back (no table look-up). */
static inline HANDLE win32_fd_to_handle(int fd) { return (HANDLE)(intptr_t)fd; }
static inline int win32_handle_poll_fd(HANDLE h) { return (int)(intptr_t)h; }

/*
 * Enters descriptor `fd` into the table as a handle of `kind`, taking over
 * the descriptor (unless ops->borrows_fd) and the reference `obj`. A
 * descriptor below 3 is first moved to a number of 3 or more (never for a
 * borrowed one, which is refused). Null with the last error set on failure,
 * and then fd and obj still belong to the caller.
 * Entering a descriptor that is already in the table is a programming error.
 */
HANDLE win32_handle_new(int kind, int fd, const Win32HandleOps *ops, void *obj);
/* Looks `h` up and holds the entry until win32_handle_put; null with
 * ERROR_INVALID_HANDLE when it is no open handle (or not of `kind`, unless
 * kind is WIN32_HANDLE_KIND_NONE). Pseudo handles are not in the table. */
Win32Handle *win32_handle_get(HANDLE h, int kind);
/* Lets go of an entry from win32_handle_get. */
void win32_handle_put(Win32Handle *e);
/* Closes the handle: removes it from the table at once, frees the object and
 * the descriptor once no look-up holds the entry. FALSE with the last error
 * when it is no open handle; with the errno of the release operation mapped
 * when that failed. CloseHandle is this. */
BOOL win32_handle_close(HANDLE h);
/* The kind's name of an open handle, or null: for diagnostics. */
const char *win32_handle_kind_name(HANDLE h);

/* Closes any handle of the table. A pseudo handle does nothing (TRUE). */
BOOL CloseHandle(HANDLE hObject);
/*
 * Duplicates a handle of the current process (the process handles must be
 * GetCurrentProcess()): a new descriptor on the same object, so both handles
 * wait on one and the same signal. GetCurrentThread() of a thread started by
 * _beginthreadex gives a real handle of that thread. Options: only
 * DUPLICATE_CLOSE_SOURCE is honoured; access and inheritance are not modelled.
 * FALSE with ERROR_INVALID_HANDLE or ERROR_NOT_SUPPORTED (kind without dup).
 */
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                     HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                     DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

/* WaitForMultipleObjects over one handle. */
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
/*
 * Waits until one (bWaitAll FALSE) or all of nCount handles are signalled, at
 * most dwMilliseconds (INFINITE: no limit; 0: look once). Returns
 * WAIT_OBJECT_0 + i for the lowest signalled index i (its signal consumed if
 * the kind consumes), WAIT_OBJECT_0 when all were taken, WAIT_TIMEOUT, or
 * WAIT_FAILED with ERROR_INVALID_PARAMETER (nCount 0 or above 64, the same
 * handle twice) or ERROR_INVALID_HANDLE (no open waitable handle). A signal
 * that interrupts the wait does not end it; the limit is measured on the
 * monotonic clock.
 */
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);

#endif /* WIN32_HANDLE_H */
