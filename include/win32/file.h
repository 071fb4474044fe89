/*
 * Files, drives and devices: CreateFileA and the calls on file handles,
 * temporary names, the current directory, drive queries, DeviceIoControl for
 * sparse files and disk geometry, and the C runtime's _unlink and _stati64.
 *
 * A file handle is the host descriptor of the open file, entered into the
 * handle table as WIN32_HANDLE_KIND_FILE (so CloseHandle closes it and
 * reports a failed close).
 *
 * Names: a POSIX name is used as it stands, with backslashes read as "/".
 * "X:..." names go through the drive table (win32_file_set_drive): the rest
 * of the name is taken below the drive's root folder. Device names
 * "\\.\NAME" and "//./NAME" name NAME inside the device folder
 * (win32_file_set_device_dir); "\\.\X:" is the device of drive X when the
 * table gives one. Without a configured drive or folder such names are not
 * found. Names of PATH_MAX characters or more are refused
 * (ERROR_FILENAME_EXCED_RANGE), never cut.
 *
 * Share modes are enforced as Windows does, between every open of the same
 * file (device and inode): in this process through a registry, across
 * processes through open-file-description locks (fcntl F_OFD_SETLK) on bytes
 * far beyond any file's end. A new open must allow, by its share mode, the
 * access of every open already there, and its access must be allowed by the
 * share mode of each of them; otherwise it fails with
 * ERROR_SHARING_VIOLATION before anything (truncation included) is done to
 * the file. The C runtime's _open takes part with the share mode
 * FILE_SHARE_READ | FILE_SHARE_WRITE. Each open locks through its own
 * descriptor with a lock that descriptor allows (read locks for one that
 * can read, a write lock of its own for a write-only one), so no second
 * open of the file, which its permissions might refuse, is needed. Where
 * no lock can be taken (a file system without such locks), an open whose
 * share mode keeps others from reading or writing is refused with
 * ERROR_LOCK_FAILED instead of protecting the file in this process only;
 * one that refuses only delete is then checked in this process alone.
 * DeleteFileA looks at others' locks through a descriptor for reading, or
 * for writing; a file it can open neither way is not deleted
 * (ERROR_ACCESS_DENIED).
 *
 * Where we differ from Windows: positioned transfers (an OVERLAPPED on a
 * handle without FILE_FLAG_OVERLAPPED) do not move the file pointer, so
 * SetEndOfFile never sees a pointer moved by a concurrent transfer.
 * FILE_FLAG_NO_BUFFERING is O_DIRECT; where the file system does not allow
 * it the open fails with ERROR_NOT_SUPPORTED. FILE_FLAG_WRITE_THROUGH is
 * O_DSYNC. Security attributes and templates are ignored.
 */
#ifndef WIN32_FILE_H
#define WIN32_FILE_H

#include <sys/stat.h>
#include <sys/uio.h>

#include "win32/wintypes.h"

/* Access rights. */
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define DELETE 0x00010000u

/* Share modes. */
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

/* Creation dispositions. */
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

/* Attributes and flags. */
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u

/* Move methods. */
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

/* Drive types. */
#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

/* Status words of OVERLAPPED.Internal. */
#define STATUS_SUCCESS 0x00000000u
#define STATUS_PENDING 0x00000103u
#define STATUS_UNSUCCESSFUL 0xC0000001u
#define STATUS_END_OF_FILE 0xC0000011u
#define STATUS_ACCESS_DENIED 0xC0000022u
#define STATUS_DISK_FULL 0xC000007Fu
#define STATUS_IO_DEVICE_ERROR 0xC0000185u

/* DeviceIoControl requests. */
#define IOCTL_DISK_GET_DRIVE_GEOMETRY_EX 0x000700A0u
#define FSCTL_SET_SPARSE 0x000900C4u

/* The record of an overlapped or positioned transfer. For a file tied to a
 * completion port that runs on the kernel's submission ring, Internal and
 * InternalHigh are filled when the port's packet is taken, and the event may
 * be set just before that. */
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;     /* status: STATUS_PENDING while it runs */
    ULONG_PTR InternalHigh; /* bytes moved */
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        } s;
        PVOID Pointer;
    } u;
    HANDLE hEvent;          /* set when an overlapped transfer ends; may be null */
} OVERLAPPED, *LPOVERLAPPED;

/* Sets the 64-bit offset of an OVERLAPPED. */
static inline void win32_overlapped_set_offset(OVERLAPPED *ov, uint64_t offset)
{
    ov->u.s.Offset = (DWORD)offset;
    ov->u.s.OffsetHigh = (DWORD)(offset >> 32);
}

typedef enum _MEDIA_TYPE { Unknown = 0, RemovableMedia = 11, FixedMedia = 12 } MEDIA_TYPE;

typedef struct _DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
} DISK_GEOMETRY;

typedef struct _DISK_GEOMETRY_EX {
    DISK_GEOMETRY Geometry;
    LARGE_INTEGER DiskSize;
    BYTE Data[1];
} DISK_GEOMETRY_EX, *PDISK_GEOMETRY_EX;

/*
 * Opens or creates a file or device. dwCreationDisposition is one of
 * CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING;
 * OPEN_ALWAYS and CREATE_ALWAYS leave ERROR_ALREADY_EXISTS as the last error
 * when the file was there. A directory is refused (ERROR_ACCESS_DENIED).
 * The handle, or INVALID_HANDLE_VALUE with the last error
 * (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
 * ERROR_FILE_EXISTS, ERROR_SHARING_VIOLATION, ERROR_LOCK_FAILED (see share
 * modes above), ERROR_NOT_SUPPORTED, ERROR_INVALID_PARAMETER, ...).
 */
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

/*
 * Reads up to nNumberOfBytesToRead bytes.
 * - Without OVERLAPPED: at the file pointer, which moves; 0 bytes at the end
 *   of the file is success.
 * - With OVERLAPPED on a handle without FILE_FLAG_OVERLAPPED: at the
 *   record's offset (see "Where we differ"); a read that starts at or past
 *   the end fails with ERROR_HANDLE_EOF; a short read at the end succeeds
 *   with the short count. Internal and InternalHigh are filled.
 * - On a handle with FILE_FLAG_OVERLAPPED (OVERLAPPED required): the
 *   record's event is reset first (also when the call then fails at once,
 *   e.g. ERROR_ACCESS_DENIED), the transfer is started and the call fails
 *   with ERROR_IO_PENDING; when it ends, Internal holds its status
 *   (STATUS_END_OF_FILE for a read at or past the end) and InternalHigh its
 *   count, a packet goes to the handle's completion port, then the event is
 *   set. The record and buffer must stay valid until then.
 * Interrupted host calls are repeated; host failures are mapped
 * (ENOSPC: ERROR_DISK_FULL, EIO: ERROR_IO_DEVICE).
 */
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
/* Writes all bytes, with the same three forms as ReadFile; a host failure
 * after part of the data was written fails the call with the count moved. */
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
/*
 * A positioned vectored transfer (no Windows call; the thread engine's
 * form of ReadFile/WriteFile with an OVERLAPPED offset): the iovcnt
 * elements of iov, in order, as one stretch of the file from `offset`,
 * moved with one host preadv/pwritev for the whole vector (one per IOV_MAX
 * elements), repeated within this call after interruptions and short
 * transfers until every byte has moved. Works on any file handle, also one
 * with FILE_FLAG_OVERLAPPED: it is synchronous, uses neither the file
 * pointer nor a completion port, and may run on one handle from several
 * threads at once. TRUE with *moved the sum of the lengths; a read that
 * reaches the end of the file stops there and succeeds with the shorter
 * count (0 at or past the end). FALSE with the last error as for
 * ReadFile/WriteFile (a write that moves nothing: ERROR_DISK_FULL; no access:
 * ERROR_ACCESS_DENIED; a stretch past 2^63 - 1: ERROR_INVALID_PARAMETER)
 * and *moved the bytes moved before the failure. Memory and lengths go to
 * the host as they are: on a handle with FILE_FLAG_NO_BUFFERING the caller
 * aligns them (the host refuses others with ERROR_INVALID_PARAMETER).
 */
BOOL win32_file_transfer_vector(HANDLE hFile, bool write, const struct iovec *iov, int iovcnt,
                                uint64_t offset, size_t *moved);
/* fsync; FALSE with the mapped error (a device without it: ERROR_INVALID_FUNCTION). */
BOOL FlushFileBuffers(HANDLE hFile);
/* The length of a file, or of a block device. */
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
/* The low 32 bits of the length, the high ones in *lpFileSizeHigh;
 * INVALID_FILE_SIZE with a non-zero last error on failure (0 on success). */
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
/* Moves the file pointer (FILE_BEGIN, FILE_CURRENT, FILE_END); a negative
 * result fails with ERROR_NEGATIVE_SEEK. */
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                      PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod);
/* The 32-bit form: INVALID_SET_FILE_POINTER with a non-zero last error on
 * failure (the last error is 0 on success). */
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod);
/* Sets the length of the file to its file pointer. */
BOOL SetEndOfFile(HANDLE hFile);
/* Deletes a file. Refused with ERROR_ACCESS_DENIED for directories and
 * device nodes, with ERROR_SHARING_VIOLATION while an open (in this or
 * another process) does not share delete. */
BOOL DeleteFileA(LPCSTR lpFileName);

/* The temporary folder ($TMPDIR or /tmp) with a final "/"; its length, or
 * the size needed when nBufferLength is too small; 0 on failure. */
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
/*
 * "<path>/<up to 3 chars of prefix><hex>.tmp" into lpTempFileName (PATH_MAX
 * bytes). uUnique 0: a new number and the file is created empty (never
 * replacing one); else that number and nothing is created. The number used,
 * or 0 with the last error.
 */
UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique,
                      LPSTR lpTempFileName);
/* getcwd: the length without the terminator, or the size needed (with it)
 * when nBufferLength is too small; 0 on failure. */
DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
/* Sector size (the device's logical block size, 512 when unknown), block
 * counts of the file system holding lpRootPathName (a drive root "X:\" of
 * the drive table, or a host folder). */
BOOL GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster,
                       LPDWORD lpBytesPerSector, LPDWORD lpNumberOfFreeClusters,
                       LPDWORD lpTotalNumberOfClusters);
BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailable,
                         PULARGE_INTEGER lpTotalNumberOfBytes,
                         PULARGE_INTEGER lpTotalNumberOfFreeBytes);
/* "A:\", "C:\", ... of the drive table, each ended by NUL, the list by a
 * second NUL; the length without the last NUL, or the size needed. */
DWORD GetLogicalDriveStringsA(DWORD nBufferLength, LPSTR lpBuffer);
/* The type the drive table gives the drive of "X:\" (or "X:"),
 * DRIVE_NO_ROOT_DIR for any other name. */
UINT GetDriveTypeA(LPCSTR lpRootPathName);
/*
 * IOCTL_DISK_GET_DRIVE_GEOMETRY_EX (out: DISK_GEOMETRY_EX; a block device's
 * sector size and length, a regular file's length with the sector size of
 * its file system's device) and FSCTL_SET_SPARSE (nothing to do: files are
 * sparse). Anything else: ERROR_INVALID_FUNCTION.
 */
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                     DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                     LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
/* Bytes the file occupies (allocated blocks); INVALID_FILE_SIZE with a
 * non-zero last error on failure. */
DWORD GetCompressedFileSizeA(LPCSTR lpFileName, LPDWORD lpFileSizeHigh);

/* The C runtime's unlink with DeleteFileA's checks: 0, or -1 with errno
 * (EACCES for a sharing violation, a directory or a device; ENOENT). */
int _unlink(const char *filename);
/* stat on the translated name; 0 or -1 with errno. */
int _stati64(const char *path, struct stat *buffer);

/* ---- configuration of names (tests and the host program) ---- */

/*
 * Enters drive `letter` (A-Z, either case) into the drive table: its root
 * folder (null: none), its device (null: "\\.\X:" is not found) and its
 * DRIVE_* type; a null root and device remove it. FALSE for a bad letter.
 */
BOOL win32_file_set_drive(char letter, const char *root, const char *device, UINT type);
/* The folder of "\\.\NAME" device names; null forgets it. */
void win32_file_set_device_dir(const char *dir);
/* The host name of a Windows name (see the header comment) into out
 * (PATH_MAX bytes); FALSE with the last error. */
BOOL win32_file_host_name(LPCSTR name, char *out);

/*
 * A second handle on the file of `h` with new access and flags and h's
 * share mode, checked against every other open of the file but not against
 * h: the way to change a handle's access without a window in which the file
 * is unprotected. On success h no longer takes part in the cross-process
 * check (the new handle carries it) until win32_file_reopen_abort; the
 * caller then closes h or calls that. INVALID_HANDLE_VALUE with the last
 * error on failure (h unchanged).
 */
HANDLE win32_file_reopen(HANDLE h, DWORD dwDesiredAccess, DWORD dwFlagsAndAttributes);
/* h takes part in the checks again (after its reopen was given up). */
void win32_file_reopen_abort(HANDLE h);

#endif /* WIN32_FILE_H */
