/*
 * Shell folders, module file names and the console.
 *
 * Where we differ from Windows: paths use the host's '/' separators.
 */
#ifndef WIN32_SHELL_H
#define WIN32_SHELL_H

#include "win32/wintypes.h"

#define S_OK ((HRESULT)0)
#define E_FAIL ((HRESULT)0x80004005)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x) & 0x0000FFFF) | 0x80070000)))
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

/*
 * Stores in pszPath (MAX_PATH bytes) the folder of `csidl`:
 * CSIDL_COMMON_APPDATA is the machine's state folder "/var/lib",
 * CSIDL_LOCAL_APPDATA the user's state folder (XDG, ~/.local/state),
 * CSIDL_APPDATA the user's configuration folder (~/.config). Other folders:
 * E_INVALIDARG. With CSIDL_FLAG_CREATE the folder is created when missing.
 * The window, token and type arguments are not used.
 */
HRESULT SHGetFolderPathA(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPSTR pszPath);

/*
 * The path of the running executable (hModule null) in lpFilename of nSize
 * bytes; the length without the terminator. A longer path is refused, not
 * cut: 0 with ERROR_INSUFFICIENT_BUFFER and an empty string. Another module
 * gives 0 with ERROR_INVALID_HANDLE.
 */
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

/* ---- console ---- */

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

#define ENABLE_PROCESSED_INPUT 0x0001
#define ENABLE_LINE_INPUT 0x0002
#define ENABLE_ECHO_INPUT 0x0004
#define ENABLE_PROCESSED_OUTPUT 0x0001
#define ENABLE_WRAP_AT_EOL_OUTPUT 0x0002

/* The handle of standard input, output or error: the fixed values
 * (HANDLE)-10, -11 and -12 standing for descriptors 0, 1 and 2.
 * INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER for other arguments. */
HANDLE GetStdHandle(DWORD nStdHandle);
/*
 * The console mode of a terminal: ENABLE_ECHO_INPUT for echo,
 * ENABLE_LINE_INPUT for canonical input, ENABLE_PROCESSED_INPUT for signal
 * keys, and the processed/wrap output bits for output post-processing.
 * FALSE with ERROR_INVALID_HANDLE when the handle is not a terminal.
 */
BOOL GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode);
/* Sets the terminal's echo, canonical-input and signal-key modes from the
 * input bits of dwMode (output bits are ignored). FALSE with
 * ERROR_INVALID_HANDLE when the handle is not a terminal. */
BOOL SetConsoleMode(HANDLE hConsoleHandle, DWORD dwMode);

#endif /* WIN32_SHELL_H */
