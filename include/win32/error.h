/*
 * Windows error codes, the per-thread last error and the system's texts.
 *
 * Every call of the layer that fails stores a Windows code with SetLastError
 * (mapped from the host errno through win32_error_from_errno unless the call
 * knows a better code). FormatMessageA and g_win32_error_message give the
 * English system text of every code listed here; other codes have no text.
 */
#ifndef WIN32_ERROR_H
#define WIN32_ERROR_H

#include <cstdarg>

#include <glib.h>

#include "win32/wintypes.h"

#define ERROR_SUCCESS 0
#define NO_ERROR 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_ACCESS 12
#define ERROR_INVALID_DATA 13
#define ERROR_OUTOFMEMORY 14
#define ERROR_INVALID_DRIVE 15
#define ERROR_CURRENT_DIRECTORY 16
#define ERROR_NOT_SAME_DEVICE 17
#define ERROR_NO_MORE_FILES 18
#define ERROR_WRITE_PROTECT 19
#define ERROR_BAD_UNIT 20
#define ERROR_NOT_READY 21
#define ERROR_BAD_LENGTH 24
#define ERROR_SEEK 25
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_LOCK_VIOLATION 33
#define ERROR_HANDLE_EOF 38
#define ERROR_HANDLE_DISK_FULL 39
#define ERROR_NOT_SUPPORTED 50
#define ERROR_DEV_NOT_EXIST 55
#define ERROR_FILE_EXISTS 80
#define ERROR_CANNOT_MAKE 82
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BROKEN_PIPE 109
#define ERROR_OPEN_FAILED 110
#define ERROR_DISK_FULL 112
#define ERROR_CALL_NOT_IMPLEMENTED 120
#define ERROR_SEM_TIMEOUT 121
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_WAIT_NO_CHILDREN 128
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_NOT_LOCKED 158
#define ERROR_BAD_PATHNAME 161
#define ERROR_MAX_THRDS_REACHED 164
#define ERROR_LOCK_FAILED 167
#define ERROR_BUSY 170
#define ERROR_ALREADY_EXISTS 183
#define ERROR_BAD_EXE_FORMAT 193
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_FILE_TOO_LARGE 223
#define ERROR_NO_DATA 232
#define ERROR_MORE_DATA 234
#define ERROR_DIRECTORY 267
#define ERROR_NOT_OWNER 288
#define ERROR_TOO_MANY_POSTS 298
#define ERROR_MR_MID_NOT_FOUND 317
#define ERROR_INVALID_ADDRESS 487
#define ERROR_ARITHMETIC_OVERFLOW 534
#define ERROR_OPERATION_ABORTED 995
#define ERROR_IO_INCOMPLETE 996
#define ERROR_IO_PENDING 997
#define ERROR_NOACCESS 998
#define ERROR_INVALID_FLAGS 1004
#define ERROR_NO_MEDIA_IN_DRIVE 1112
#define ERROR_IO_DEVICE 1117
#define ERROR_POSSIBLE_DEADLOCK 1131
#define ERROR_TOO_MANY_LINKS 1142
#define ERROR_DEVICE_NOT_CONNECTED 1167
#define ERROR_CANCELLED 1223
#define ERROR_ALREADY_FIBER 1280
#define ERROR_ALREADY_THREAD 1281
#define ERROR_NO_SYSTEM_RESOURCES 1450
#define ERROR_COMMITMENT_LIMIT 1455
#define ERROR_TIMEOUT 1460
#define ERROR_NOT_ENOUGH_QUOTA 1816
#define ERROR_CANT_RESOLVE_FILENAME 1921

/* Also a wait result (WAIT_TIMEOUT) with the text of its own. */
#define WAIT_TIMEOUT 258

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000ff

#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

/* The calling thread's last error code (0 on a fresh thread). */
DWORD GetLastError(void);
/* Stores the calling thread's last error code. */
void SetLastError(DWORD code);

/*
 * Formats a system message. Only FORMAT_MESSAGE_FROM_SYSTEM is supported
 * (inserts are never expanded, every language gives the English text); with
 * FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really a char ** that receives
 * a buffer to release with LocalFree. The text ends in ".\r\n" as Windows'
 * does. Returns the length without the terminator, or 0 with the last error
 * ERROR_MR_MID_NOT_FOUND (unknown code), ERROR_INSUFFICIENT_BUFFER (nSize too
 * small) or ERROR_INVALID_PARAMETER (other sources).
 */
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPSTR lpBuffer, DWORD nSize, va_list *Arguments);
/* Allocates uBytes (zeroed with LMEM_ZEROINIT); null with ERROR_NOT_ENOUGH_MEMORY. */
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
/* Releases a LocalAlloc or FormatMessageA buffer; null is allowed; returns null. */
HLOCAL LocalFree(HLOCAL hMem);

/*
 * glib's Windows error-text helper (absent from glib on Linux): the system
 * text of `error` in UTF-8 with the final CR LF removed (the period stays),
 * "" for a code without text; the caller frees it with g_free.
 */
gchar *g_win32_error_message(gint error);

/*
 * The Windows code for a host errno value; 0 for 0. One table, lossy where
 * several Windows codes share an errno (see the table's comments); an errno
 * missing from the table gives ERROR_GEN_FAILURE.
 */
DWORD win32_error_from_errno(int errnum);
/* What kind of call an errno came from, for the few entries of the table
 * whose Windows code depends on it. */
typedef enum Win32ErrnoUse {
    WIN32_ERRNO_ANY,      /* any call: win32_error_from_errno */
    WIN32_ERRNO_OPEN,     /* opening, creating or deleting a file by name */
    WIN32_ERRNO_TRANSFER, /* a read, write or length change of an open file */
} Win32ErrnoUse;
/* The Windows code of errnum from a call of kind `use` (same table). */
DWORD win32_error_from_errno_for(int errnum, Win32ErrnoUse use);
/* SetLastError(win32_error_from_errno(errnum)). */
void win32_set_last_error_from_errno(int errnum);
/* The English system text of `code` without the final ".\r\n"'s CR LF, or null. */
const char *win32_error_text(DWORD code);

#endif /* WIN32_ERROR_H */
