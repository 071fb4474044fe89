/*
 * I/O completion ports: queues of completion packets of overlapped
 * transfers (win32/file.h) on the file handles tied to them.
 *
 * A port is a handle of kind WIN32_HANDLE_KIND_IOCP; it lives while its
 * handle or a file tied to it is open. Packets are taken first in, first
 * out. Where we differ from Windows: a file is tied to at most one port for
 * its life, and the concurrency value is not used (any thread may dequeue).
 *
 * Where the kernel allows it, the transfers of the files tied to a port run
 * on an io_uring instance of the port and are reaped by the dequeuing
 * thread; elsewhere on helper threads (win32/file.h). On a ring, a
 * transfer's record gets its status and count when its packet is taken,
 * and its event may be set before that (it is always set after the packet
 * can be taken). The ring sets one event, the one the records name; a
 * record naming another takes over the ring when nothing is in flight on
 * it and otherwise runs on a helper thread, and a record naming none may
 * set the ring's event as well.
 * Closing the last handle of a port waits for the transfers in flight on
 * its ring and drops their packets.
 */
#ifndef WIN32_IOCP_H
#define WIN32_IOCP_H

#include "win32/file.h"
#include "win32/wintypes.h"

typedef ULONG_PTR *PULONG_PTR;

/*
 * FileHandle INVALID_HANDLE_VALUE and ExistingCompletionPort null: a new
 * port. Otherwise ties the file (opened with FILE_FLAG_OVERLAPPED) to the
 * port with the key: packets of its transfers carry that key; returns the
 * port. Null with the last error (ERROR_INVALID_HANDLE, or
 * ERROR_INVALID_PARAMETER for a file without FILE_FLAG_OVERLAPPED or one
 * already tied).
 */
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                              ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads);
/*
 * Takes the oldest packet, waiting at most dwMilliseconds (INFINITE: no
 * limit). TRUE for a successful transfer; FALSE with *lpOverlapped set and
 * the transfer's error as the last error (ERROR_HANDLE_EOF, ERROR_DISK_FULL,
 * ...) for a failed one; FALSE with *lpOverlapped null and WAIT_TIMEOUT when
 * no packet came, or ERROR_INVALID_HANDLE.
 */
BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                               PULONG_PTR lpCompletionKey, LPOVERLAPPED *lpOverlapped,
                               DWORD dwMilliseconds);
/* Queues a packet of one's own (a successful transfer of that count). */
BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped);

/*
 * Not a Windows call: reads the whole stretch of the vector at offset from
 * an overlapped (or any) file handle at once when the host's cache holds
 * all of it, without waiting for the device and without the port: TRUE
 * with *moved the sum of the lengths. FALSE when it cannot be done that
 * way (part of it not cached, the end of the file inside it, a failure of
 * any kind), with nothing reported: the caller then reads the usual way,
 * which reports what there is to report. The last error is
 * ERROR_NOT_SUPPORTED when the host never reads this file that way (no
 * point in asking again). Thread: any.
 */
BOOL win32_file_read_cached(HANDLE hFile, const struct iovec *iov, int iovcnt, uint64_t offset,
                            size_t *moved);

/*
 * Not Windows calls: the same read for a caller that reads one file often
 * and holds it, which spares the handle's look-up on each read. A hold
 * keeps the file's descriptor (so the handle's value) taken until it is
 * released, even after the handle is closed; null with
 * ERROR_INVALID_HANDLE when hFile is no open file. Thread: any.
 */
typedef struct Win32Handle Win32Handle;
Win32Handle *win32_file_hold(HANDLE hFile);
void win32_file_release(Win32Handle *file);
BOOL win32_file_read_cached_held(Win32Handle *file, const struct iovec *iov, int iovcnt,
                                 uint64_t offset, size_t *moved);

#endif /* WIN32_IOCP_H */
