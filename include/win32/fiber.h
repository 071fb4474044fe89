/*
 * Fibers: ConvertThreadToFiber, CreateFiber, SwitchToFiber, DeleteFiber,
 * GetCurrentFiber and GetFiberData.
 *
 * A fiber is a stack plus the registers a function call preserves. Switching
 * is done in user space without a system call: the switch saves rbx, rbp,
 * r12-r15, the stack pointer, the x87 control word and MXCSR of the running
 * fiber and loads those of the target (the signal mask is not touched, as on
 * Windows). Created fibers run on their own mmap'ed stack with an inaccessible
 * guard page below it, so an overflow faults instead of writing over
 * neighbouring memory.
 *
 * Threads and thread-local storage: fibers share the thread-local storage of
 * the thread they run on, as on Windows. A suspended fiber may be resumed by
 * another thread (the library's coroutines may be entered from any host
 * thread as long as calls do not overlap); after SwitchToFiber returns, the
 * fiber may be running on a different thread than before the call. Code that
 * runs on fibers must therefore never let the compiler keep the address of a
 * thread-local variable across a switch: such variables are reached through
 * accessor functions that are not inlined (see YVOR_TLS_ACCESSOR), and this
 * layer reads its own per-thread state that way. The same goes for answers
 * the C library declares constant per thread: pthread_self() may be computed
 * once per function, so code on a fiber asks GetCurrentThreadId() instead.
 *
 * Where we differ from Windows:
 *  - a start routine that returns stops the process with a message (Windows
 *    would end the thread, which would leave the library's state behind);
 *  - DeleteFiber of the running fiber is a programming error that stops the
 *    process (Windows would end the thread);
 *  - SwitchToFiber to the running fiber returns at once;
 *  - the record of a thread converted by ConvertThreadToFiber is freed when
 *    the thread ends; deleting it earlier is left to that thread itself;
 *  - the reserve and commit sizes are one: a stack of dwStackSize bytes
 *    (rounded up to whole pages, 0: 1 MiB) is mapped at creation.
 *
 * Thread: every call acts on the calling thread's current fiber; one fiber
 * must never run on two threads at once.
 */
#ifndef WIN32_FIBER_H
#define WIN32_FIBER_H

#include "win32/wintypes.h"

typedef void(WINAPI *PFIBER_START_ROUTINE)(LPVOID lpFiberParameter);
typedef PFIBER_START_ROUTINE LPFIBER_START_ROUTINE;

/* Stack size of a fiber created with dwStackSize 0. */
#define WIN32_FIBER_DEFAULT_STACK_SIZE (1024 * 1024)

/*
 * Makes the calling thread a fiber whose data is lpParameter and returns it;
 * the thread's own stack becomes that fiber's. Null with ERROR_ALREADY_FIBER
 * when the thread already is a fiber.
 */
LPVOID ConvertThreadToFiber(LPVOID lpParameter);
/*
 * A new fiber that will run lpStartAddress(lpParameter) when first switched
 * to; its data is lpParameter. Null with ERROR_NOT_ENOUGH_MEMORY when the
 * stack cannot be mapped. The start routine must never return.
 */
LPVOID CreateFiber(SIZE_T dwStackSize, LPFIBER_START_ROUTINE lpStartAddress,
                   LPVOID lpParameter);
/*
 * Suspends the calling thread's running fiber and runs lpFiber (which must
 * be suspended: created and never run, or switched away from) on this
 * thread. Returns when some thread switches to the suspended fiber again.
 * The calling thread must be a fiber.
 */
void SwitchToFiber(LPVOID lpFiber);
/* Frees a fiber that is not running, with its stack (unmapped at once). */
void DeleteFiber(LPVOID lpFiber);
/* The fiber running on the calling thread; null on a thread that is no fiber. */
LPVOID GetCurrentFiber(void);
/* The data of the fiber running on the calling thread (the thread must be a
 * fiber). */
LPVOID GetFiberData(void);

/*
 * Defines `type name(void)` returning the address of thread-local `var`, as
 * a function the compiler neither inlines nor analyses across calls, so every
 * call computes the address of the thread it runs on. Use it for every
 * thread-local variable that code on a fiber reads or writes.
 */
#if defined(__clang__)
#define YVOR_TLS_NOINLINE __attribute__((noinline, optnone))
#else
#define YVOR_TLS_NOINLINE __attribute__((noinline, noipa))
#endif
#define YVOR_TLS_ACCESSOR(type, name, var)                                     \
    YVOR_TLS_NOINLINE type *name(void)                                         \
    {                                                                          \
        type *p = &(var);                                                      \
        __asm__ volatile("" : "+r"(p));                                        \
        return p;                                                              \
    }

#endif /* WIN32_FIBER_H */
