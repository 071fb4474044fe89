/*
 * Windows error codes: the per-thread last error, the system texts and the
 * mapping from the host's errno.
 */
#include "yvor/osdep.h"

#include <algorithm>

#include "win32/error.h"

namespace {

thread_local DWORD last_error __attribute__((tls_model("initial-exec")));

struct ErrorText {
    DWORD code;
    const char *text; /* without the final CR LF */
};

/* The English system texts of the codes this layer and its users produce. */
const ErrorText error_texts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_ACCESS, "The access code is invalid."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_CURRENT_DIRECTORY, "The directory cannot be removed."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_BAD_UNIT, "The system cannot find the device specified."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect."},
    {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION, "The process cannot access the file because another process has locked a portion of the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_DEV_NOT_EXIST, "The specified network resource or device is no longer available."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_CANNOT_MAKE, "The directory or file cannot be created."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_OPEN_FAILED, "The system cannot open the device or file specified."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_WAIT_NO_CHILDREN, "There are no child processes to wait for."},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_NOT_LOCKED, "The segment is already unlocked."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_MAX_THRDS_REACHED, "No more threads can be created in the system."},
    {ERROR_LOCK_FAILED, "Unable to lock a region of a file."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
    {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
    {ERROR_ARITHMETIC_OVERFLOW, "Arithmetic result exceeded 32 bits."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_NO_MEDIA_IN_DRIVE, "No media in drive."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_POSSIBLE_DEADLOCK, "A potential deadlock condition has been detected."},
    {ERROR_TOO_MANY_LINKS, "An attempt was made to create more links on a file than the file system supports."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_ALREADY_FIBER, "The current thread has already been converted to a fiber."},
    {ERROR_ALREADY_THREAD, "The current thread has already been converted from a fiber."},
    {ERROR_NO_SYSTEM_RESOURCES, "Insufficient system resources exist to complete the requested service."},
    {ERROR_COMMITMENT_LIMIT, "The paging file is too small for this operation to complete."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
};

struct ErrnoMap {
    int errnum;
    DWORD code;
    DWORD open_code;     /* from an open by name, when it differs (0: code) */
    DWORD transfer_code; /* from a transfer on an open file, when it differs */
};

/*
 * errno -> Windows code. Where one errno stands for several Windows codes
 * the entry is lossy and says which code it picks; callers that know better
 * (a file call that can tell a missing folder from a missing file) set their
 * own code.
 */
const ErrnoMap errno_map[] = {
    {EPERM, ERROR_ACCESS_DENIED},          /* lossy: Windows has no separate "not permitted" */
    {ENOENT, ERROR_FILE_NOT_FOUND},        /* lossy: also ERROR_PATH_NOT_FOUND */
    {ESRCH, ERROR_INVALID_PARAMETER},      /* no such thread or process id */
    {EINTR, ERROR_OPERATION_ABORTED},      /* lossy: Windows calls are not interrupted */
    {EIO, ERROR_IO_DEVICE},                /* lossy: also read/write fault, ERROR_GEN_FAILURE */
    {ENXIO, ERROR_DEVICE_NOT_CONNECTED},
    {E2BIG, ERROR_INVALID_PARAMETER},      /* lossy */
    {EBADF, ERROR_INVALID_HANDLE, 0, ERROR_ACCESS_DENIED}, /* a transfer the descriptor's access refuses */
    {ECHILD, ERROR_WAIT_NO_CHILDREN},
    {EAGAIN, ERROR_NO_SYSTEM_RESOURCES},   /* lossy: thread creation, limits; a lock conflict is ERROR_LOCK_VIOLATION */
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},     /* lossy: also ERROR_OUTOFMEMORY, ERROR_COMMITMENT_LIMIT */
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_FILE_EXISTS},           /* lossy: also ERROR_ALREADY_EXISTS */
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENODEV, ERROR_BAD_UNIT},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},       /* lossy: also ERROR_DIRECTORY */
    {EISDIR, ERROR_ACCESS_DENIED},         /* what Windows answers for a folder opened as a file */
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},   /* lossy: per process and system-wide are one code */
    {ENOTTY, ERROR_INVALID_FUNCTION},      /* lossy */
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ENOSPC, ERROR_DISK_FULL},             /* lossy: also ERROR_HANDLE_DISK_FULL */
    {ESPIPE, ERROR_INVALID_FUNCTION},      /* lossy: seeking a pipe */
    {EROFS, ERROR_WRITE_PROTECT, ERROR_ACCESS_DENIED, 0}, /* opening for writing: as Windows answers */
    {EMLINK, ERROR_TOO_MANY_LINKS},
    {EPIPE, ERROR_BROKEN_PIPE},            /* lossy: a write to a closing pipe is ERROR_NO_DATA */
    {EDOM, ERROR_INVALID_PARAMETER},       /* lossy */
    {ERANGE, ERROR_INSUFFICIENT_BUFFER},   /* lossy: result does not fit */
    {EDEADLK, ERROR_POSSIBLE_DEADLOCK},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOLCK, ERROR_LOCK_FAILED},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EOVERFLOW, ERROR_ARITHMETIC_OVERFLOW},
    {ENOTSUP, ERROR_NOT_SUPPORTED},        /* EOPNOTSUPP is the same value on Linux */
    {ENOBUFS, ERROR_NO_SYSTEM_RESOURCES},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {ENOMEDIUM, ERROR_NOT_READY},          /* an empty drive is "not ready" on Windows */
    {EDQUOT, ERROR_DISK_FULL},             /* lossy: a quota looks like a full disk */
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
};

} // namespace

/* Not inlined anywhere: a coroutine that yields may resume on another host
 * thread, and must then see that thread's last error, not a cached address. */
__attribute__((noinline)) DWORD GetLastError(void)
{
    return last_error;
}

__attribute__((noinline)) void SetLastError(DWORD code)
{
    last_error = code;
}

const char *win32_error_text(DWORD code)
{
    for (const ErrorText &e : error_texts) {
        if (e.code == code) {
            return e.text;
        }
    }
    return nullptr;
}

DWORD win32_error_from_errno_for(int errnum, Win32ErrnoUse use)
{
    if (errnum == 0) {
        return ERROR_SUCCESS;
    }
    for (const ErrnoMap &m : errno_map) {
        if (m.errnum == errnum) {
            DWORD special = use == WIN32_ERRNO_OPEN       ? m.open_code
                            : use == WIN32_ERRNO_TRANSFER ? m.transfer_code
                                                          : 0;
            return special ? special : m.code;
        }
    }
    return ERROR_GEN_FAILURE;
}

DWORD win32_error_from_errno(int errnum)
{
    return win32_error_from_errno_for(errnum, WIN32_ERRNO_ANY);
}

void win32_set_last_error_from_errno(int errnum)
{
    SetLastError(win32_error_from_errno(errnum));
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    /* Never zero bytes, so that a successful allocation is never null. */
    void *p = (uFlags & LMEM_ZEROINIT) ? g_try_malloc0(uBytes ? uBytes : 1)
                                       : g_try_malloc(uBytes ? uBytes : 1);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return p;
}

HLOCAL LocalFree(HLOCAL hMem)
{
    g_free(hMem);
    return nullptr;
}

DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPSTR lpBuffer, DWORD nSize, va_list *Arguments)
{
    (void)lpSource;
    (void)dwLanguageId;
    (void)Arguments;
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) ||
        (dwFlags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) || !lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char *text = win32_error_text(dwMessageId);
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    g_autofree char *full = g_strconcat(text, "\r\n", nullptr);
    size_t len = strlen(full);
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        char *buf = (char *)LocalAlloc(LMEM_FIXED, std::max<size_t>(len + 1, nSize));
        if (!buf) {
            return 0;
        }
        memcpy(buf, full, len + 1);
        *(char **)lpBuffer = buf;
    } else {
        if (len + 1 > nSize) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        memcpy(lpBuffer, full, len + 1);
    }
    return (DWORD)len;
}

gchar *g_win32_error_message(gint error)
{
    const char *text = win32_error_text((DWORD)error);
    return g_strdup(text ? text : "");
}
