/* Placeholder bodies until each area lands; every one stops the process. */
#include "yvor/osdep.h"

#include "win32/windows.h"

// Gives the platform functions bodies that satisfy the linker but end the process as soon as one
// is called. The non-void functions have no return statement, which is valid only because the
// macro's expansion never comes back; a version that returned would make them run off their end,
// which is undefined behaviour. A program may hold just one definition of each function, so a stub
// has to go when a real body for it is linked in.
#define STUB yvor_assert_not_reached()

// Even a caller that only wants to report a failure stops here, before it can print anything.
DWORD GetLastError(void) { STUB; }
void SetLastError(DWORD) { STUB; }
DWORD FormatMessageA(DWORD, LPCVOID, DWORD, DWORD, LPSTR, DWORD, va_list *) { STUB; }
HLOCAL LocalAlloc(UINT, SIZE_T) { STUB; }
HLOCAL LocalFree(HLOCAL) { STUB; }
gchar *g_win32_error_message(gint) { STUB; }
DWORD win32_error_from_errno(int) { STUB; }
void win32_set_last_error_from_errno(int) { STUB; }
const char *win32_error_text(DWORD) { STUB; }
// On a real failure the callers close the descriptor and free the object themselves, so a body
// replacing this one must not have taken them over when it returns null.
HANDLE win32_handle_new(int, int, const Win32HandleOps *, void *) { STUB; }
// Callers test for null, then balance each successful get with one win32_handle_put, on their
// error paths too.
Win32Handle *win32_handle_get(HANDLE, int) { STUB; }
void win32_handle_put(Win32Handle *) { STUB; }
BOOL win32_handle_close(HANDLE) { STUB; }
const char *win32_handle_kind_name(HANDLE) { STUB; }
BOOL CloseHandle(HANDLE) { STUB; }
BOOL DuplicateHandle(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD) { STUB; }
DWORD WaitForSingleObject(HANDLE, DWORD) { STUB; }
DWORD WaitForMultipleObjects(DWORD, const HANDLE *, BOOL, DWORD) { STUB; }
// From here to SwitchToThread, the event, semaphore, lock and sleep stubs share their signatures
// with working definitions in win32/sync.cc, so the two sets cannot be linked together.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) { STUB; }
BOOL SetEvent(HANDLE) { STUB; }
BOOL ResetEvent(HANDLE) { STUB; }
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCSTR) { STUB; }
BOOL ReleaseSemaphore(HANDLE, LONG, LPLONG) { STUB; }
// Returning void does not make a stub harmless: initializing a lock already stops the process,
// before anything is acquired.
void InitializeSRWLock(PSRWLOCK) { STUB; }
void AcquireSRWLockExclusive(PSRWLOCK) { STUB; }
void AcquireSRWLockShared(PSRWLOCK) { STUB; }
BOOL TryAcquireSRWLockExclusive(PSRWLOCK) { STUB; }
BOOL TryAcquireSRWLockShared(PSRWLOCK) { STUB; }
void ReleaseSRWLockExclusive(PSRWLOCK) { STUB; }
void ReleaseSRWLockShared(PSRWLOCK) { STUB; }
void InitializeCriticalSection(LPCRITICAL_SECTION) { STUB; }
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION, DWORD) { STUB; }
void DeleteCriticalSection(LPCRITICAL_SECTION) { STUB; }
void EnterCriticalSection(LPCRITICAL_SECTION) { STUB; }
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION) { STUB; }
void LeaveCriticalSection(LPCRITICAL_SECTION) { STUB; }
void InitializeConditionVariable(PCONDITION_VARIABLE) { STUB; }
void WakeConditionVariable(PCONDITION_VARIABLE) { STUB; }
void WakeAllConditionVariable(PCONDITION_VARIABLE) { STUB; }
BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE, PSRWLOCK, DWORD, ULONG) { STUB; }
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE, PCRITICAL_SECTION, DWORD) { STUB; }
void Sleep(DWORD) { STUB; }
BOOL SwitchToThread(void) { STUB; }
// The parameter lists, including this callback's type and calling convention, must match the
// header's declarations; a different list would not define the declared function.
uintptr_t _beginthreadex(void *, unsigned, unsigned(__stdcall *)(void *), void *, unsigned, unsigned *) { STUB; }
void _endthreadex(unsigned) { STUB; }
HANDLE OpenThread(DWORD, BOOL, DWORD) { STUB; }
DWORD GetCurrentThreadId(void) { STUB; }
HANDLE GetCurrentThread(void) { STUB; }
DWORD GetThreadId(HANDLE) { STUB; }
BOOL GetExitCodeThread(HANDLE, LPDWORD) { STUB; }
BOOL GetThreadTimes(HANDLE, LPFILETIME, LPFILETIME, LPFILETIME, LPFILETIME) { STUB; }
HANDLE GetCurrentProcess(void) { STUB; }
DWORD GetCurrentProcessId(void) { STUB; }
BOOL QueryPerformanceCounter(LARGE_INTEGER *) { STUB; }
BOOL QueryPerformanceFrequency(LARGE_INTEGER *) { STUB; }
void GetSystemTimeAsFileTime(LPFILETIME) { STUB; }
ULONGLONG GetTickCount64(void) { STUB; }
DWORD GetTickCount(void) { STUB; }
LPVOID VirtualAlloc(LPVOID, SIZE_T, DWORD, DWORD) { STUB; }
BOOL VirtualFree(LPVOID, SIZE_T, DWORD) { STUB; }
BOOL VirtualProtect(LPVOID, SIZE_T, DWORD, PDWORD) { STUB; }
void GetSystemInfo(LPSYSTEM_INFO) { STUB; }
DWORD GetVersion(void) { STUB; }
// The optional arguments are never read, so the body needs no va_start.
int _open(const char *, int, ...) { STUB; }
int _read(int, void *, unsigned int) { STUB; }
int _write(int, const void *, unsigned int) { STUB; }
int _close(int) { STUB; }
int64_t _lseeki64(int, int64_t, int) { STUB; }
int _access(const char *, int) { STUB; }
int _getpid(void) { STUB; }
intptr_t _get_osfhandle(int) { STUB; }
int _putenv_s(const char *, const char *) { STUB; }
int _putenv(const char *) { STUB; }
// The time functions stop the process as well, rather than return an error value a caller could
// handle.
__time64_t _time64(__time64_t *) { STUB; }
int _gmtime64_s(struct tm *, const __time64_t *) { STUB; }
int _localtime64_s(struct tm *, const __time64_t *) { STUB; }
__time64_t _mkgmtime64(struct tm *) { STUB; }
__time64_t _mktime64(struct tm *) { STUB; }
// The last five have working definitions in win32/shell.cc, so these go when that file is linked.
HRESULT SHGetFolderPathA(HWND, int, HANDLE, DWORD, LPSTR) { STUB; }
DWORD GetModuleFileNameA(HMODULE, LPSTR, DWORD) { STUB; }
HANDLE GetStdHandle(DWORD) { STUB; }
BOOL GetConsoleMode(HANDLE, LPDWORD) { STUB; }
BOOL SetConsoleMode(HANDLE, DWORD) { STUB; }
