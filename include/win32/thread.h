/*
 * Threads: the C runtime's _beginthreadex/_endthreadex, thread ids and
 * handles, exit codes and thread CPU times.
 *
 * A thread handle is signalled once the thread's start routine has returned
 * or the thread called _endthreadex (the C library's own thread-local
 * destructors may still be running then); joining a thread is waiting on its
 * handle. Thread ids are the layer's own: never 0, unique in the process,
 * written to *thrdaddr before _beginthreadex returns, and given to other
 * threads (the host's) on their first GetCurrentThreadId.
 */
#ifndef WIN32_THREAD_H
#define WIN32_THREAD_H

#include "win32/handle.h"
#include "win32/wintypes.h"

#define CREATE_SUSPENDED 0x00000004
#define STILL_ACTIVE 259

#define THREAD_TERMINATE 0x0001
#define THREAD_SUSPEND_RESUME 0x0002
#define THREAD_GET_CONTEXT 0x0008
#define THREAD_SET_CONTEXT 0x0010
#define THREAD_SET_INFORMATION 0x0020
#define THREAD_QUERY_INFORMATION 0x0040
#define THREAD_QUERY_LIMITED_INFORMATION 0x0800
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

/*
 * Starts start_address(arglist) on a new thread at once: stack_size 0 is the
 * default, others are raised to the host's minimum; security is ignored;
 * initflag CREATE_SUSPENDED is not supported (0 with errno EINVAL). Returns a
 * thread handle (close it with CloseHandle) and stores the new thread's id in
 * *thrdaddr when that is not null; 0 on failure with errno (EAGAIN, EINVAL)
 * and the last error set.
 */
uintptr_t _beginthreadex(void *security, unsigned stack_size,
                         unsigned(__stdcall *start_address)(void *), void *arglist,
                         unsigned initflag, unsigned *thrdaddr);
/* Ends the calling thread with exit code retval, unwinding its stack (so it
 * must not be called under a noexcept frame). */
[[noreturn]] void _endthreadex(unsigned retval);

/* A new handle of the live thread `dwThreadId` started by _beginthreadex (or
 * of an ended one while a handle of it is still open); access rights and
 * inheritance are not modelled. Null with ERROR_INVALID_PARAMETER when there
 * is no such thread. */
HANDLE OpenThread(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwThreadId);
/* The calling thread's id. */
DWORD GetCurrentThreadId(void);
/* The pseudo handle (HANDLE)-2 for "the calling thread"; needs no closing. */
HANDLE GetCurrentThread(void);
/* The id of the thread behind a thread handle (or the pseudo handle); 0 with
 * ERROR_INVALID_HANDLE. */
DWORD GetThreadId(HANDLE hThread);
/* Stores STILL_ACTIVE while the thread runs, then its exit code. */
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
/*
 * The thread's creation and exit times (time of day, exit 0 while running)
 * and its kernel and user CPU times (100 ns units). For the calling thread
 * and for ended threads the split between kernel and user time is exact; for
 * another running thread the whole CPU time is given as user time.
 */
BOOL GetThreadTimes(HANDLE hThread, LPFILETIME lpCreationTime, LPFILETIME lpExitTime,
                    LPFILETIME lpKernelTime, LPFILETIME lpUserTime);

/* The pseudo handle (HANDLE)-1 for "this process"; needs no closing. */
HANDLE GetCurrentProcess(void);
/* The process id (the host's pid). */
DWORD GetCurrentProcessId(void);

#endif /* WIN32_THREAD_H */
