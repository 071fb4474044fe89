/*
 * What the file calls, the completion ports and the C runtime's descriptors
 * share among themselves; not a contract for users.
 */
#ifndef WIN32_FILE_INTERNAL_H
#define WIN32_FILE_INTERNAL_H

#include <sys/types.h>

#include "win32/windows.h"
#include "win32/file.h"
#include "win32/iocp.h"

typedef struct Win32Iocp Win32Iocp;

/* A new reference to the port of handle h (null with the last error). */
Win32Iocp *win32_iocp_from_handle(HANDLE h);
void win32_iocp_ref(Win32Iocp *port);
void win32_iocp_unref(Win32Iocp *port);
/* Queues a packet; error is 0 for a successful transfer, else the Windows
 * code GetQueuedCompletionStatus reports. Thread: any. */
void win32_iocp_post(Win32Iocp *port, DWORD bytes, ULONG_PTR key, OVERLAPPED *ov,
                     DWORD error);

/* Ties the file handle h to port with key: 0, or a Windows error code. */
DWORD win32_file_attach_port(HANDLE h, Win32Iocp *port, ULONG_PTR key);

/*
 * The C runtime's open (host flags, O_CLOEXEC included) with the share mode
 * FILE_SHARE_READ | FILE_SHARE_WRITE: checked before any truncation (O_TRUNC
 * is applied afterwards) and registered for the descriptor. The descriptor,
 * or -1 with errno (EACCES for a sharing violation).
 */
int win32_file_crt_open(const char *filename, int host_flags, mode_t mode);
/* Forgets the registration of a descriptor of win32_file_crt_open (before
 * it is closed); nothing for other descriptors. */
void win32_file_crt_close(int fd);

#endif /* WIN32_FILE_INTERNAL_H */
