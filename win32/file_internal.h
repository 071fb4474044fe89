/*
 * What the file calls, the completion ports and the C runtime's descriptors
 * share among themselves; not a contract for users.
 */
#ifndef WIN32_FILE_INTERNAL_H
#define WIN32_FILE_INTERNAL_H

#include <sys/types.h>
#include <sys/uio.h>

#include "win32/windows.h"
#include "win32/file.h"
#include "win32/iocp.h"

typedef struct Win32Iocp Win32Iocp;
struct Win32Handle;

/* A new reference to the port of handle h (null with the last error). */
Win32Iocp *win32_iocp_from_handle(HANDLE h);
void win32_iocp_ref(Win32Iocp *port);
void win32_iocp_unref(Win32Iocp *port);
/* Queues a packet; error is 0 for a successful transfer, else the Windows
 * code GetQueuedCompletionStatus reports. Thread: any. */
void win32_iocp_post(Win32Iocp *port, DWORD bytes, ULONG_PTR key, OVERLAPPED *ov,
                     DWORD error);

/*
 * Starts an overlapped transfer of the file entry `file` on the port's
 * ring: true when it runs there (the transfer then holds `file` until it is
 * taken from the port, and sets ov's event through the ring); false when
 * the port has no ring or cannot take it now, and nothing was done.
 * Thread: any.
 */
bool win32_iocp_ring_start(Win32Iocp *port, struct Win32Handle *file, bool write, void *buf,
                           DWORD len, off_t off, OVERLAPPED *ov, ULONG_PTR key);
/* Test only: ports made from now on run on helper threads (true) or on
 * io_uring where the kernel allows it (false, the default). */
void win32_iocp_force_threads(bool on);
/* Whether the kernel gives the ports rings (asked once per process). */
bool win32_iocp_ring_available(void);
/* Whether the port of handle h runs its transfers on a ring. */
bool win32_iocp_uses_ring(HANDLE h);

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

/* The Windows code of a transfer that failed with errno err. */
DWORD win32_file_io_error(int err);
/* The OVERLAPPED.Internal status word for a Windows code (0: success). */
ULONG_PTR win32_file_io_status(DWORD code);
/*
 * Moves len bytes at off with pread/pwrite, repeating interrupted and
 * partial calls. The count moved; *err is 0, or the errno of the call that
 * failed (a read that reaches the end stops with 0 and no error).
 */
size_t win32_file_transfer(int fd, bool write, void *buf, size_t len, off_t off, int *err);
/* The same for the niov elements of iov, one stretch of the file from off,
 * with one preadv/pwritev per IOV_MAX elements and repeated after
 * interruptions and short transfers; a read that is short at the end of
 * the file stops there with no error. iov itself is not changed. */
size_t win32_file_transfer_iov(int fd, bool write, const struct iovec *iov, int niov, off_t off,
                               int *err);
/* Tests only: with `on`, every cross-process share lock fails as it does
 * on a file system without open-file-description locks. */
void win32_file_set_lock_fault(bool on);
/*
 * Ends an overlapped transfer of len bytes that moved n with errno err (0:
 * none): stores the count and then the status in ov, which is the last
 * access to the record, and gives the Windows code of the packet in *code
 * (ERROR_HANDLE_EOF for a read that found nothing to read).
 */
void win32_file_io_finish(OVERLAPPED *ov, bool write, DWORD len, size_t n, int err, DWORD *code);
/* A new reference to the port the file entry e is tied to, with its key in
 * *key; null when it is tied to none. */
Win32Iocp *win32_file_port(Win32Handle *e, ULONG_PTR *key);
/*
 * Starts an overlapped transfer of len bytes at ov's offset on the file
 * entry e, whose reference the transfer takes over. Always FALSE with
 * ERROR_IO_PENDING: the end is reported through ov, its event and the
 * file's port.
 */
BOOL win32_file_io_start(Win32Handle *e, bool write, void *buf, DWORD len, OVERLAPPED *ov);

#endif /* WIN32_FILE_INTERNAL_H */
