/*
 * Events, semaphores, slim reader/writer locks, critical sections, condition
 * variables, Sleep and the Interlocked operations.
 *
 * Events and semaphores are handles (win32/handle.h): eventfds, waited for
 * with WaitForSingleObject / WaitForMultipleObjects and pollable by glib.
 * The locks and condition variables are not handles; they live in the
 * caller's memory like their Windows counterparts.
 */
#ifndef WIN32_SYNC_H
#define WIN32_SYNC_H

#include <pthread.h>

#include "win32/handle.h"
#include "win32/wintypes.h"

/* ---- events and semaphores ---- */

/*
 * A new event: manual-reset (bManualReset TRUE: stays signalled for every
 * waiter until ResetEvent) or auto-reset (one wait consumes the signal; sets
 * while already signalled do not add up). Named events are not supported
 * (null with ERROR_NOT_SUPPORTED); security attributes are ignored.
 */
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                    BOOL bInitialState, LPCSTR lpName);
#define CreateEvent CreateEventA
/* Signals the event; wakes every waiter (manual) or one (auto). */
BOOL SetEvent(HANDLE hEvent);
/* Makes the event non-signalled; a reset of a reset event does nothing. */
BOOL ResetEvent(HANDLE hEvent);
/* Not a Windows call: makes the event non-signalled and tells whether it
 * was signalled (a zero-time wait followed by ResetEvent, in one step). */
BOOL win32_event_test_and_reset(HANDLE hEvent);
/*
 * Not a Windows call: the count of SetEvent calls on the event of entry `e`
 * (from win32_handle_get), bumped after each has signalled the event, read
 * with acquire order; null when `e` is no event. It lives as long as the
 * event, so at least while the caller holds `e`. For a waiter that watches
 * for a set in memory before it sleeps: a change means the event was set
 * since (a wait then finds it signalled unless it was reset meanwhile).
 */
const uint32_t *win32_event_set_seq(Win32Handle *e);

/*
 * A new counting semaphore with lInitialCount units and at most
 * lMaximumCount; null with ERROR_INVALID_PARAMETER when 0 <= initial <= max
 * and max > 0 do not hold, ERROR_NOT_SUPPORTED for a name. Each wait takes
 * one unit.
 */
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                        LONG lMaximumCount, LPCSTR lpName);
#define CreateSemaphore CreateSemaphoreA
/* Adds lReleaseCount (> 0) units; the count before goes to *lpPreviousCount
 * when it is not null. FALSE with ERROR_TOO_MANY_POSTS, changing nothing,
 * when the count would go above the maximum. */
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

/* ---- slim reader/writer locks ---- */

/* A lock taken shared or exclusive, not recursive (the owner taking it again
 * is a programming error that stops the process instead of hanging). All
 * zero bytes (SRWLOCK_INIT) is an unlocked lock; it needs no destruction. */
typedef struct _SRWLOCK {
    pthread_rwlock_t rw;
} SRWLOCK, *PSRWLOCK;
#define SRWLOCK_INIT {}

/* Makes the lock unlocked. */
void InitializeSRWLock(PSRWLOCK SRWLock);
/* Takes the lock exclusively, waiting as long as it takes. */
void AcquireSRWLockExclusive(PSRWLOCK SRWLock);
/* Takes the lock shared, waiting as long as it takes. */
void AcquireSRWLockShared(PSRWLOCK SRWLock);
/* Takes the lock exclusively when that is possible at once: non-zero then. */
BOOL TryAcquireSRWLockExclusive(PSRWLOCK SRWLock);
/* Takes the lock shared when that is possible at once: non-zero then. */
BOOL TryAcquireSRWLockShared(PSRWLOCK SRWLock);
/* Releases an exclusive hold. */
void ReleaseSRWLockExclusive(PSRWLOCK SRWLock);
/* Releases a shared hold. */
void ReleaseSRWLockShared(PSRWLOCK SRWLock);

/* ---- critical sections ---- */

/* A recursive lock owned by a thread (all fibers of that thread share the
 * ownership). Must be initialised and deleted. */
typedef struct _CRITICAL_SECTION {
    uint32_t state;   /* atomic futex word: 0 free, 1 held, 2 held with sleepers */
    uint32_t depth;   /* entries of the owner; the owner's alone */
    const void *owner; /* atomic: the owning thread's token, or null */
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

/* Makes a new unlocked critical section. */
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
/* The same; the spin count is not used. Always TRUE. */
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount);
/* Frees what the critical section holds; it must not be held. */
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
/* Enters, waiting for another owner; the owner may enter again. */
void EnterCriticalSection(LPCRITICAL_SECTION cs);
/* Enters when free or already owned by the caller: non-zero then. */
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
/* Leaves once; the owner must leave as often as it entered. */
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

/* ---- condition variables ---- */

/* A condition variable used with an SRW lock or a critical section. All zero
 * bytes (CONDITION_VARIABLE_INIT) is a valid variable; nothing to destroy. */
typedef struct _CONDITION_VARIABLE {
    uint32_t seq; /* futex word: bumped by every wake */
} CONDITION_VARIABLE, *PCONDITION_VARIABLE;
#define CONDITION_VARIABLE_INIT {0}
#define CONDITION_VARIABLE_LOCKMODE_SHARED 0x1

/* Makes the variable valid (zero). */
void InitializeConditionVariable(PCONDITION_VARIABLE cv);
/* Wakes one sleeper, if any. */
void WakeConditionVariable(PCONDITION_VARIABLE cv);
/* Wakes every sleeper. */
void WakeAllConditionVariable(PCONDITION_VARIABLE cv);
/*
 * Releases the lock (held exclusively, or shared with
 * CONDITION_VARIABLE_LOCKMODE_SHARED), sleeps until a wake or the time-out,
 * and takes the lock again in the same mode. FALSE with ERROR_TIMEOUT when
 * the time ran out. Spurious wake-ups are possible, as on Windows.
 */
BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE cv, PSRWLOCK SRWLock, DWORD dwMilliseconds,
                               ULONG Flags);
/* The same with a critical section entered once by the caller. */
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE cv, PCRITICAL_SECTION cs,
                              DWORD dwMilliseconds);

/* ---- sleeping ---- */

/* Sleeps at least dwMilliseconds (0: gives up the processor); INFINITE
 * sleeps for ever. Interrupting signals do not shorten it. */
void Sleep(DWORD dwMilliseconds);
/* Gives up the processor; TRUE. */
BOOL SwitchToThread(void);

/* ---- Interlocked operations: sequentially consistent, return values as
 * on Windows (the new value for Increment/Decrement, the old one otherwise) */

static inline LONG InterlockedIncrement(LONG volatile *p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedDecrement(LONG volatile *p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedExchange(LONG volatile *p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedExchangeAdd(LONG volatile *p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedOr(LONG volatile *p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedAnd(LONG volatile *p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedXor(LONG volatile *p, LONG v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }
/* Stores xchg when *p equals cmp; returns the value *p had. */
static inline LONG InterlockedCompareExchange(LONG volatile *p, LONG xchg, LONG cmp)
{
    __atomic_compare_exchange_n(p, &cmp, xchg, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return cmp;
}
static inline LONGLONG InterlockedIncrement64(LONGLONG volatile *p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
static inline LONGLONG InterlockedDecrement64(LONGLONG volatile *p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
static inline LONGLONG InterlockedExchange64(LONGLONG volatile *p, LONGLONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
static inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile *p, LONGLONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
static inline LONGLONG InterlockedOr64(LONGLONG volatile *p, LONGLONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
static inline LONGLONG InterlockedAnd64(LONGLONG volatile *p, LONGLONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
static inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile *p, LONGLONG xchg, LONGLONG cmp)
{
    __atomic_compare_exchange_n(p, &cmp, xchg, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return cmp;
}
static inline PVOID InterlockedExchangePointer(PVOID volatile *p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
static inline PVOID InterlockedCompareExchangePointer(PVOID volatile *p, PVOID xchg, PVOID cmp)
{
    __atomic_compare_exchange_n(p, &cmp, xchg, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return cmp;
}
/* A full memory barrier. */
static inline void MemoryBarrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

#endif /* WIN32_SYNC_H */
