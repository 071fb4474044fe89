/*
 * Coroutines on Windows fibers.
 *
 * Every coroutine owns a fiber whose body (coroutine_trampoline) runs the
 * coroutine's entry and then switches back to its caller with
 * COROUTINE_TERMINATE; a pooled coroutine runs its next entry on the same
 * fiber. The thread's own context is its leader, a record whose fiber is the
 * converted thread.
 *
 * A suspended coroutine may be resumed on another host thread, so the
 * thread-local variables here (`current`, `leader`) are reached only through
 * accessors the compiler cannot inline: an address computed before a switch
 * could belong to the thread the fiber ran on before.
 */
#include "yvor/osdep.h"

#include "win32/windows.h"
#include "win32/fiber.h"

#include "yvor/coroutine_int.h"

typedef struct CoroutineWin32 {
    Coroutine base;
    LPVOID fiber;
    CoroutineAction action; /* with which the fiber was last switched to */
} CoroutineWin32;

static_assert(offsetof(CoroutineWin32, base) == 0, "a Coroutine starts the record");

#define COROUTINE_STACK_SIZE (1024 * 1024)

/*
 * Initial-exec: the library is linked by its hosts, not loaded late, so
 * these sit in the static TLS block and an access is one %fs-relative load
 * instead of a __tls_get_addr call (dozens per request otherwise).
 */
static __thread CoroutineWin32 *tls_current __attribute__((tls_model("initial-exec")));
static __thread CoroutineWin32 *tls_leader __attribute__((tls_model("initial-exec")));
static YVOR_TLS_ACCESSOR(CoroutineWin32 *, current_ptr, tls_current)
static YVOR_TLS_ACCESSOR(CoroutineWin32 *, leader_ptr, tls_leader)

[[noreturn]] static void coroutine_fatal(const char *what)
{
    DWORD err = GetLastError();
    const char *text = win32_error_text(err);
    fprintf(stderr, "yvor: %s: %s\n", what, text ? text : "unknown error");
    abort();
}

CoroutineAction yvor_coroutine_switch(Coroutine *from_, Coroutine *to_, CoroutineAction action)
{
    CoroutineWin32 *from = (CoroutineWin32 *)from_;
    CoroutineWin32 *to = (CoroutineWin32 *)to_;

    *current_ptr() = to;
    to->action = action;
    SwitchToFiber(to->fiber);
    /* Running again, perhaps on another thread. */
    return from->action;
}

/* noexcept: an exception must not unwind off the fiber's stack. */
static void WINAPI coroutine_trampoline(LPVOID opaque) noexcept
{
    Coroutine *co = (Coroutine *)opaque;

    for (;;) {
        co->entry(co->entry_arg);
        yvor_coroutine_switch(co, co->caller, COROUTINE_TERMINATE);
    }
}

Coroutine *yvor_coroutine_new(void)
{
    CoroutineWin32 *co = g_new0(CoroutineWin32, 1);
    co->fiber = CreateFiber(COROUTINE_STACK_SIZE, coroutine_trampoline, &co->base);
    if (!co->fiber) {
        coroutine_fatal("CreateFiber");
    }
    return &co->base;
}

void yvor_coroutine_delete(Coroutine *co_)
{
    CoroutineWin32 *co = (CoroutineWin32 *)co_;

    DeleteFiber(co->fiber);
    g_free(co);
}

/* These two read the variable directly: they never switch fibers, and,
 * kept out of line, every call still reads the thread it runs on. */
YVOR_TLS_NOINLINE Coroutine *yvor_coroutine_self(void)
{
    CoroutineWin32 *cur = tls_current;
    if (cur) {
        return &cur->base;
    }

    CoroutineWin32 *leader = *leader_ptr();
    if (!leader) {
        leader = g_new0(CoroutineWin32, 1);
        leader->fiber = ConvertThreadToFiber(NULL);
        if (!leader->fiber) {
            /* A thread that already is a fiber keeps the fiber it has. */
            if (GetLastError() == ERROR_ALREADY_FIBER) {
                leader->fiber = GetCurrentFiber();
            }
            if (!leader->fiber) {
                coroutine_fatal("ConvertThreadToFiber");
            }
        }
        *leader_ptr() = leader;
        *current_ptr() = leader;
        yvor_coroutine_thread_init();
    }
    *current_ptr() = leader;
    return &leader->base;
}

YVOR_TLS_NOINLINE bool yvor_in_coroutine(void)
{
    CoroutineWin32 *cur = tls_current;
    return cur && cur->base.caller;
}

/* The leader's fiber record belongs to the fiber layer, which frees it when
 * the thread ends; only our own record goes here. */
void yvor_coroutine_leader_release(void)
{
    CoroutineWin32 *leader = *leader_ptr();
    if (!leader) {
        return;
    }
    /* exit() called from inside a coroutine: that coroutine's caller chain
     * still refers to the leader, so keep it. */
    if (*current_ptr() != nullptr && *current_ptr() != leader) {
        return;
    }
    *current_ptr() = nullptr;
    *leader_ptr() = nullptr;
    g_free(leader);
}
