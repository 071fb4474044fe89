/*
 * Fibers over a hand-written x86-64 context switch (see win32/fiber.h).
 *
 * Saved context: the switch pushes the callee-saved registers on the running
 * fiber's stack, followed by an 8-byte slot holding MXCSR (low 4 bytes) and
 * the x87 control word (next 2 bytes), stores the stack pointer in the fiber
 * record and pops the same frame from the target's stack. Everything else
 * the ABI lets a call clobber, so the compiler has already saved what it
 * needs around the call to the switch.
 *
 * A new fiber's stack is prepared with such a frame whose return address is
 * fiber_entry_asm, which passes the record (placed in r12) to fiber_main.
 *
 * AddressSanitizer keeps per-stack bookkeeping; when it is built in, every
 * switch is announced with __sanitizer_start_switch_fiber (giving the
 * target's stack) and completed on the target with
 * __sanitizer_finish_switch_fiber, which reports the stack we came from; that
 * is how the stack bounds of a converted thread are learnt.
 *
 * ThreadSanitizer keeps a state per fiber instead (its shadow stack and
 * clock): each fiber gets one, a converted thread uses the thread's own,
 * and every switch is announced to it just before the stack changes, which
 * also orders what the fiber left behind before what the next one does.
 */
#include "yvor/osdep.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "win32/windows.h"

#ifdef YVOR_SANITIZE_ADDRESS
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef YVOR_SANITIZE_THREAD
#include <sanitizer/tsan_interface.h>
#endif

typedef struct Win32Fiber {
    void *sp;    /* saved stack pointer while suspended; offset 0 (the switch) */
    LPVOID data; /* GetFiberData */
    LPFIBER_START_ROUTINE start;
    bool is_thread;  /* made by ConvertThreadToFiber: the stack is the thread's */
    void *map;       /* the mapping: guard page, then the stack */
    size_t map_size;
    void *stack_lo;  /* lowest usable stack byte */
    size_t stack_size;
#ifdef YVOR_SANITIZE_ADDRESS
    const void *asan_bottom; /* the stack as the sanitizer sees it */
    size_t asan_size;
#endif
#ifdef YVOR_SANITIZE_THREAD
    void *tsan_fiber; /* the thread sanitizer's state for this fiber */
#endif
} Win32Fiber;

static_assert(offsetof(Win32Fiber, sp) == 0, "the switch stores the stack pointer at offset 0");

extern "C" {
/* Saves the running context, stores its stack pointer in *save_sp and
 * resumes the context whose stack pointer is new_sp. */
void yvor_fiber_switch_asm(void **save_sp, void *new_sp);
/* First return address of a new fiber; r12 holds its record. */
void yvor_fiber_entry_asm(void);
[[noreturn]] void yvor_fiber_main(Win32Fiber *f);
}

__asm__(
    ".pushsection .text\n"
    ".p2align 4\n"
    ".globl yvor_fiber_switch_asm\n"
    ".hidden yvor_fiber_switch_asm\n"
    ".type yvor_fiber_switch_asm, @function\n"
    "yvor_fiber_switch_asm:\n"
    "    .cfi_startproc\n"
    "    pushq %rbp\n"
    "    pushq %rbx\n"
    "    pushq %r12\n"
    "    pushq %r13\n"
    "    pushq %r14\n"
    "    pushq %r15\n"
    "    subq $8, %rsp\n"
    "    stmxcsr (%rsp)\n"
    "    fnstcw 4(%rsp)\n"
    "    movq %rsp, (%rdi)\n"
    "    movq %rsi, %rsp\n"
    "    ldmxcsr (%rsp)\n"
    "    fldcw 4(%rsp)\n"
    "    addq $8, %rsp\n"
    "    popq %r15\n"
    "    popq %r14\n"
    "    popq %r13\n"
    "    popq %r12\n"
    "    popq %rbx\n"
    "    popq %rbp\n"
    "    ret\n"
    "    .cfi_endproc\n"
    ".size yvor_fiber_switch_asm, .-yvor_fiber_switch_asm\n"
    "\n"
    ".p2align 4\n"
    ".globl yvor_fiber_entry_asm\n"
    ".hidden yvor_fiber_entry_asm\n"
    ".type yvor_fiber_entry_asm, @function\n"
    "yvor_fiber_entry_asm:\n"
    "    .cfi_startproc\n"
    "    .cfi_undefined rip\n" /* outermost frame: unwinders stop here */
    "    movq %r12, %rdi\n"
    "    call yvor_fiber_main@PLT\n"
    "    ud2\n"
    "    .cfi_endproc\n"
    ".size yvor_fiber_entry_asm, .-yvor_fiber_entry_asm\n"
    ".popsection\n");

/* The saved frame, lowest address first, as the switch lays it out. */
typedef struct FiberFrame {
    uint32_t mxcsr;
    uint16_t fpucw;
    uint16_t pad;
    uint64_t r15, r14, r13, r12, rbx, rbp;
    uint64_t ret;
    uint64_t align; /* keeps rsp 16-aligned after `ret` (a call follows) */
    uint64_t fake_ret; /* zero: end of the frame chain */
} FiberFrame;

static_assert(sizeof(FiberFrame) == 80);

/* Per-thread state, only ever reached through the accessors below: a fiber
 * may leave a switch on another thread than the one it entered it on. */
static __thread Win32Fiber *tls_current_fiber __attribute__((tls_model("initial-exec")));
static __thread Win32Fiber *tls_switch_from /* the fiber a switch on this thread left */
    __attribute__((tls_model("initial-exec")));

static YVOR_TLS_ACCESSOR(Win32Fiber *, current_fiber_ptr, tls_current_fiber)
static YVOR_TLS_ACCESSOR(Win32Fiber *, switch_from_ptr, tls_switch_from)

/* Frees the record of a converted thread when that thread ends. */
static pthread_key_t thread_fiber_key;
static pthread_once_t thread_fiber_key_once = PTHREAD_ONCE_INIT;

static void thread_fiber_release(void *opaque)
{
    Win32Fiber *f = (Win32Fiber *)opaque;
    if (*current_fiber_ptr() == f) {
        *current_fiber_ptr() = NULL;
    }
    g_free(f);
}

static void thread_fiber_key_create(void)
{
    yvor_assert(pthread_key_create(&thread_fiber_key, thread_fiber_release) == 0);
}

static size_t fiber_page_size(void)
{
    return (size_t)sysconf(_SC_PAGESIZE);
}

/* The sanitizer's side of a switch; no-ops in other builds. */
static inline void fiber_asan_start(void **fake, const Win32Fiber *to)
{
#ifdef YVOR_SANITIZE_ADDRESS
    __sanitizer_start_switch_fiber(fake, to->asan_bottom, to->asan_size);
#else
    (void)fake;
    (void)to;
#endif
}

static inline void fiber_asan_finish(void *fake)
{
#ifdef YVOR_SANITIZE_ADDRESS
    const void *bottom;
    size_t size;
    __sanitizer_finish_switch_fiber(fake, &bottom, &size);
    Win32Fiber *from = *switch_from_ptr();
    if (from && from->is_thread) {
        from->asan_bottom = bottom;
        from->asan_size = size;
    }
#else
    (void)fake;
#endif
}

extern "C" [[noreturn]] void yvor_fiber_main(Win32Fiber *f)
{
    fiber_asan_finish(NULL);
    f->start(f->data);
    fprintf(stderr, "yvor: fiber %p: start routine returned\n", (void *)f);
    abort();
}

LPVOID ConvertThreadToFiber(LPVOID lpParameter)
{
    if (*current_fiber_ptr()) {
        SetLastError(ERROR_ALREADY_FIBER);
        return NULL;
    }
    pthread_once(&thread_fiber_key_once, thread_fiber_key_create);
    Win32Fiber *f = g_new0(Win32Fiber, 1);
    f->data = lpParameter;
    f->is_thread = true;
#ifdef YVOR_SANITIZE_THREAD
    f->tsan_fiber = __tsan_get_current_fiber();
#endif
    yvor_assert(pthread_setspecific(thread_fiber_key, f) == 0);
    *current_fiber_ptr() = f;
    return f;
}

LPVOID CreateFiber(SIZE_T dwStackSize, LPFIBER_START_ROUTINE lpStartAddress, LPVOID lpParameter)
{
    size_t page = fiber_page_size();
    size_t size = dwStackSize ? dwStackSize : WIN32_FIBER_DEFAULT_STACK_SIZE;
    if (size > SIZE_MAX / 2) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    size = ROUND_UP(MAX(size, page), page);

    size_t map_size = size + page;
    void *map = mmap(NULL, map_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    /* The guard page: the stack grows down into it and faults there. */
    if (mprotect(map, page, PROT_NONE) < 0) {
        munmap(map, map_size);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }

    Win32Fiber *f = g_new0(Win32Fiber, 1);
    f->data = lpParameter;
    f->start = lpStartAddress;
    f->map = map;
    f->map_size = map_size;
    f->stack_lo = (char *)map + page;
    f->stack_size = size;
#ifdef YVOR_SANITIZE_ADDRESS
    f->asan_bottom = f->stack_lo;
    f->asan_size = size;
#endif
#ifdef YVOR_SANITIZE_THREAD
    f->tsan_fiber = __tsan_create_fiber(0);
#endif

    /* The first switch to the fiber "returns" into fiber_entry_asm with the
     * creator's floating-point control state. */
    FiberFrame *frame = (FiberFrame *)((char *)f->stack_lo + size - sizeof(FiberFrame));
    memset(frame, 0, sizeof(*frame));
    uint16_t cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    frame->mxcsr = __builtin_ia32_stmxcsr();
    frame->fpucw = cw;
    frame->r12 = (uint64_t)(uintptr_t)f;
    frame->ret = (uint64_t)(uintptr_t)yvor_fiber_entry_asm;
    f->sp = frame;
    return f;
}

void SwitchToFiber(LPVOID lpFiber)
{
    Win32Fiber *to = (Win32Fiber *)lpFiber;
    Win32Fiber *from = *current_fiber_ptr();
    yvor_assert(from != NULL);
    yvor_assert(to != NULL);
    if (to == from) {
        return;
    }
    *current_fiber_ptr() = to;
    *switch_from_ptr() = from;

    void *fake = NULL;
    fiber_asan_start(&fake, to);
#ifdef YVOR_SANITIZE_THREAD
    /* Nothing instrumented may run between this and the switch. */
    __tsan_switch_to_fiber(to->tsan_fiber, 0);
#endif
    yvor_fiber_switch_asm(&from->sp, to->sp);
    /* Resumed: possibly on another thread now. */
    fiber_asan_finish(fake);
}

void DeleteFiber(LPVOID lpFiber)
{
    Win32Fiber *f = (Win32Fiber *)lpFiber;
    if (!f) {
        return;
    }
    yvor_assert(f != *current_fiber_ptr());
    if (f->is_thread) {
        /* A converted thread that switched away for good: only the record,
         * and only by that thread (which would free it again when it ends). */
        yvor_assert(pthread_getspecific(thread_fiber_key) == f);
        yvor_assert(pthread_setspecific(thread_fiber_key, NULL) == 0);
        g_free(f);
        return;
    }
#ifdef YVOR_SANITIZE_ADDRESS
    /* Frames left on the suspended stack keep their red zones poisoned;
     * clear them before the addresses can be mapped again. */
    ASAN_UNPOISON_MEMORY_REGION(f->stack_lo, f->stack_size);
#endif
#ifdef YVOR_SANITIZE_THREAD
    __tsan_destroy_fiber(f->tsan_fiber);
#endif
    yvor_assert(munmap(f->map, f->map_size) == 0);
    g_free(f);
}

LPVOID GetCurrentFiber(void)
{
    return *current_fiber_ptr();
}

LPVOID GetFiberData(void)
{
    Win32Fiber *f = *current_fiber_ptr();
    yvor_assert(f != NULL);
    return f->data;
}
