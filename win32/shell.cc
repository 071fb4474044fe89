/*
 * Shell folders, the module file name and the console modes (over termios).
 */
#include "yvor/osdep.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "win32_internal.h"

namespace {

/* The terminal descriptor of a console handle, or -1 with the last error. */
int console_fd(HANDLE h)
{
    int fd = win32_handle_to_host_fd(h);
    // Both failures leave the same error, so a handle to a file or pipe is reported just like an
    // invalid one.
    if (fd < 0 || !isatty(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return fd;
}

// Descriptors 1 and 2 count as output even when opened read-write; another descriptor does so only
// if write-only. A read-write terminal on descriptor 5 is therefore input, as is one whose fcntl
// fails.
bool is_output(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fd == 1 || fd == 2 || (fl >= 0 && (fl & O_ACCMODE) == O_WRONLY);
}

} // namespace

// The buffer must hold MAX_PATH bytes. It is emptied first, so failures after the null check leave
// an empty string.
HRESULT SHGetFolderPathA(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPSTR pszPath)
{
    (void)hwnd;
    (void)hToken;
    (void)dwFlags;
    if (!pszPath) {
        return E_INVALIDARG;
    }
    pszPath[0] = '\0';
    const char *dir;
    // Only the create flag is masked off; any other flag bit left in csidl leads to the default
    // case.
    switch (csidl & ~CSIDL_FLAG_CREATE) {
    case CSIDL_COMMON_APPDATA:
        dir = "/var/lib";
        break;
    case CSIDL_LOCAL_APPDATA:
        dir = g_get_user_state_dir();
        break;
    case CSIDL_APPDATA:
        dir = g_get_user_config_dir();
        break;
    default:
        return E_INVALIDARG;
    }
    size_t len = strlen(dir);
    // Equality fails too, since the terminator needs a byte. Checking before the mkdir means a
    // path that cannot be returned creates no directory.
    if (len >= MAX_PATH) {
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    // An existing directory succeeds and keeps its mode; 0700 is for new ones. Without the flag
    // the path is returned even if nothing exists there.
    if ((csidl & CSIDL_FLAG_CREATE) && g_mkdir_with_parents(dir, 0700) < 0) {
        return HRESULT_FROM_WIN32(win32_error_from_errno(errno));
    }
    memcpy(pszPath, dir, len + 1);
    return S_OK;
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    if (hModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    char path[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", path, sizeof(path));
    // readlink cuts a long target silently and adds no terminator, so a completely filled buffer
    // is treated as too long.
    if (len < 0 || (size_t)len >= sizeof(path)) {
        win32_set_last_error_from_errno(len < 0 ? errno : ENAMETOOLONG);
        return 0;
    }
    // A 10-byte path needs nSize 11. With 10 the caller gets an empty string and 0; with nSize 0
    // the buffer is not touched.
    if ((DWORD)len + 1 > nSize) {
        if (nSize > 0) {
            lpFilename[0] = '\0';
        }
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(lpFilename, path, (size_t)len);
    lpFilename[len] = '\0';
    return (DWORD)len;
}

HANDLE GetStdHandle(DWORD nStdHandle)
{
    if (nStdHandle == STD_INPUT_HANDLE || nStdHandle == STD_OUTPUT_HANDLE ||
        nStdHandle == STD_ERROR_HANDLE) {
        // Going through int32_t sign-extends the constant: 0xFFFFFFF6 becomes -10 as a
        // pointer-sized value, not 4294967286. No descriptor is looked up here.
        return (HANDLE)(intptr_t)(int32_t)nStdHandle;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
}

BOOL GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode)
{
    int fd = console_fd(hConsoleHandle);
    struct termios t;
    if (fd < 0) {
        return FALSE;
    }
    if (tcgetattr(fd, &t) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD mode = 0;
    if (is_output(fd)) {
        if (t.c_oflag & OPOST) {
            // Both output bits follow the single OPOST flag, so they are reported together or not
            // at all.
            mode |= ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
        }
    } else {
        mode |= (t.c_lflag & ECHO) ? ENABLE_ECHO_INPUT : 0;
        mode |= (t.c_lflag & ICANON) ? ENABLE_LINE_INPUT : 0;
        mode |= (t.c_lflag & ISIG) ? ENABLE_PROCESSED_INPUT : 0;
    }
    *lpMode = mode;
    return TRUE;
}

BOOL SetConsoleMode(HANDLE hConsoleHandle, DWORD dwMode)
{
    int fd = console_fd(hConsoleHandle);
    struct termios t;
    if (fd < 0) {
        return FALSE;
    }
    if (tcgetattr(fd, &t) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // An output handle accepts any mode without applying it, so GetConsoleMode may report
    // something else afterwards.
    if (is_output(fd)) {
        return TRUE;
    }
    // Each bit is set or cleared in the settings just read, so the terminal's other flags survive.
    // Mode bits beyond these three are ignored.
    t.c_lflag = (dwMode & ENABLE_ECHO_INPUT) ? (t.c_lflag | ECHO) : (t.c_lflag & ~(tcflag_t)ECHO);
    t.c_lflag = (dwMode & ENABLE_LINE_INPUT) ? (t.c_lflag | ICANON) : (t.c_lflag & ~(tcflag_t)ICANON);
    t.c_lflag = (dwMode & ENABLE_PROCESSED_INPUT) ? (t.c_lflag | ISIG) : (t.c_lflag & ~(tcflag_t)ISIG);
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        win32_set_last_error_from_errno(errno);
        return FALSE;
    }
    return TRUE;
}
