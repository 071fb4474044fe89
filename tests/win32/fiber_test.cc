#include "yvor/osdep.h"

#include <cfenv>
#include <csignal>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "win32/windows.h"

extern "C" {
/*
 * Loads seed, seed+1, ... seed+5 into rbx, rbp, r12, r13, r14, r15, calls
 * SwitchToFiber(fiber) directly (no C++ frame in between that could restore
 * them) and, once switched back to, returns a bit mask of
 * the registers that no longer hold their value (bit 6: the saved seed on
 * the stack changed). 0 means the switch preserved everything.
 */
uint64_t fiber_test_switch_checked(void *fiber, uint64_t seed);
}

__asm__(".pushsection .text\n"
        ".p2align 4\n"
        ".globl fiber_test_switch_checked\n"
        ".type fiber_test_switch_checked, @function\n"
        "fiber_test_switch_checked:\n"
        "    pushq %rbp\n"
        "    pushq %rbx\n"
        "    pushq %r12\n"
        "    pushq %r13\n"
        "    pushq %r14\n"
        "    pushq %r15\n"
        "    subq $24, %rsp\n"
        "    movq %rsi, (%rsp)\n"
        "    movq %rsi, 8(%rsp)\n"
        "    movq %rsi, %rbx\n"
        "    leaq 1(%rsi), %rbp\n"
        "    leaq 2(%rsi), %r12\n"
        "    leaq 3(%rsi), %r13\n"
        "    leaq 4(%rsi), %r14\n"
        "    leaq 5(%rsi), %r15\n"
        "    call _Z13SwitchToFiberPv@PLT\n" /* SwitchToFiber(void *) */
        "    xorl %eax, %eax\n"
        "    movq (%rsp), %rsi\n"
        "    cmpq %rsi, %rbx\n"
        "    je 1f\n"
        "    orq $1, %rax\n"
        "1:  leaq 1(%rsi), %rdx\n"
        "    cmpq %rdx, %rbp\n"
        "    je 2f\n"
        "    orq $2, %rax\n"
        "2:  leaq 2(%rsi), %rdx\n"
        "    cmpq %rdx, %r12\n"
        "    je 3f\n"
        "    orq $4, %rax\n"
        "3:  leaq 3(%rsi), %rdx\n"
        "    cmpq %rdx, %r13\n"
        "    je 4f\n"
        "    orq $8, %rax\n"
        "4:  leaq 4(%rsi), %rdx\n"
        "    cmpq %rdx, %r14\n"
        "    je 5f\n"
        "    orq $16, %rax\n"
        "5:  leaq 5(%rsi), %rdx\n"
        "    cmpq %rdx, %r15\n"
        "    je 6f\n"
        "    orq $32, %rax\n"
        "6:  cmpq 8(%rsp), %rsi\n"
        "    je 7f\n"
        "    orq $64, %rax\n"
        "7:  addq $24, %rsp\n"
        "    popq %r15\n"
        "    popq %r14\n"
        "    popq %r13\n"
        "    popq %r12\n"
        "    popq %rbx\n"
        "    popq %rbp\n"
        "    ret\n"
        ".size fiber_test_switch_checked, .-fiber_test_switch_checked\n"
        ".popsection\n");

namespace {

constexpr int kRounds = 20000;

/* The calling thread as a fiber (converted on first use: tests may share a
 * process). */
void *thread_fiber()
{
    void *f = GetCurrentFiber();
    return f ? f : ConvertThreadToFiber(nullptr);
}

/* Three fibers passing control around a ring: main -> a -> b -> main. */
struct Ring {
    void *main, *a, *b;
    uint64_t errors;
    int rounds_a, rounds_b;
};

/* Fills a stack buffer with a pattern that depends on `salt` and checks it
 * after every switch: the fiber's stack must survive the other fibers. */
template <void *Ring::*Next, int Ring::*Count>
void WINAPI ring_fiber(LPVOID opaque)
{
    Ring *r = (Ring *)opaque;
    volatile uint64_t pattern[64];
    uint64_t salt = (uint64_t)(uintptr_t)&pattern;
    for (int i = 0; i < 64; i++) {
        pattern[i] = salt * 31 + i;
    }
    for (;;) {
        (r->*Count)++;
        r->errors |= fiber_test_switch_checked(r->*Next, salt + (r->*Count) * 8) << 8;
        for (int i = 0; i < 64; i++) {
            if (pattern[i] != salt * 31 + i) {
                r->errors |= 1u << 16;
            }
        }
    }
}

TEST(Fiber, RingOfSwitchesPreservesRegistersAndStacks)
{
    Ring r = {};
    r.main = thread_fiber();
    ASSERT_NE(r.main, nullptr);
    r.a = CreateFiber(64 * 1024, ring_fiber<&Ring::b, &Ring::rounds_a>, &r);
    r.b = CreateFiber(0, ring_fiber<&Ring::main, &Ring::rounds_b>, &r);
    ASSERT_NE(r.a, nullptr);
    ASSERT_NE(r.b, nullptr);

    for (int i = 0; i < kRounds; i++) {
        r.errors |= fiber_test_switch_checked(r.a, 0x1000u * i);
    }
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(r.rounds_a, kRounds);
    EXPECT_EQ(r.rounds_b, kRounds);
    EXPECT_EQ(GetCurrentFiber(), r.main);

    DeleteFiber(r.a);
    DeleteFiber(r.b);
}

/* Each fiber keeps its own rounding mode, in the x87 control word (which
 * fegetround reads) and in MXCSR (which SSE arithmetic uses). */
struct Rounding {
    void *main, *fiber;
    int seen_first, seen_later;
    unsigned sse_first, sse_later;
};

unsigned sse_rounding() { return __builtin_ia32_stmxcsr() & 0x6000; }

void WINAPI rounding_fiber(LPVOID opaque)
{
    Rounding *r = (Rounding *)opaque;
    r->seen_first = fegetround();
    r->sse_first = sse_rounding();
    fesetround(FE_UPWARD);
    SwitchToFiber(r->main);
    r->seen_later = fegetround();
    r->sse_later = sse_rounding();
    SwitchToFiber(r->main);
    abort();
}

TEST(Fiber, FloatingPointControlIsPerFiber)
{
    Rounding r = {};
    r.main = thread_fiber();
    fesetround(FE_TOWARDZERO);
    unsigned sse_towardzero = sse_rounding();
    r.fiber = CreateFiber(0, rounding_fiber, &r); /* inherits the creator's */
    fesetround(FE_UPWARD);
    unsigned sse_upward = sse_rounding();
    fesetround(FE_DOWNWARD);
    unsigned sse_downward = sse_rounding();
    SwitchToFiber(r.fiber);
    EXPECT_EQ(fegetround(), FE_DOWNWARD);
    EXPECT_EQ(sse_rounding(), sse_downward);
    fesetround(FE_TONEAREST);
    SwitchToFiber(r.fiber);
    EXPECT_EQ(fegetround(), FE_TONEAREST);
    EXPECT_EQ(r.seen_first, FE_TOWARDZERO);
    EXPECT_EQ(r.sse_first, sse_towardzero);
    EXPECT_EQ(r.seen_later, FE_UPWARD);
    EXPECT_EQ(r.sse_later, sse_upward);
    DeleteFiber(r.fiber);
}

struct Identity {
    void *main, *fiber;
    void *current_inside, *data_inside;
};

void WINAPI identity_fiber(LPVOID opaque)
{
    Identity *id = (Identity *)opaque;
    id->current_inside = GetCurrentFiber();
    id->data_inside = GetFiberData();
    SwitchToFiber(id->main);
    abort();
}

TEST(Fiber, CurrentFiberAndData)
{
    /* On a fresh thread, so that the conversion is the thread's first. */
    std::thread([] {
        EXPECT_EQ(GetCurrentFiber(), nullptr);
        int marker;
        Identity id = {};
        id.main = ConvertThreadToFiber(&marker);
        ASSERT_NE(id.main, nullptr);
        EXPECT_EQ(GetCurrentFiber(), id.main);
        EXPECT_EQ(GetFiberData(), &marker);
        EXPECT_EQ(ConvertThreadToFiber(nullptr), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_FIBER);

        id.fiber = CreateFiber(0, identity_fiber, &id);
        SwitchToFiber(id.fiber);
        EXPECT_EQ(id.current_inside, id.fiber);
        EXPECT_EQ(id.data_inside, &id);
        EXPECT_EQ(GetCurrentFiber(), id.main);
        SwitchToFiber(id.main); /* to itself: nothing happens */
        EXPECT_EQ(GetCurrentFiber(), id.main);
        DeleteFiber(id.fiber);
    }).join();
}

/* A suspended fiber resumed by another thread sees that thread's state. */
__thread int tls_thread_number;
YVOR_TLS_ACCESSOR(int, thread_number_ptr, tls_thread_number)

struct Wanderer {
    void *fiber;
    void *return_to;
    int seen[2];
    void *current_seen[2];
    pid_t thread_seen[2]; /* gettid: pthread_self() is const and may be cached */
};

void WINAPI wanderer_fiber(LPVOID opaque)
{
    Wanderer *w = (Wanderer *)opaque;
    for (int i = 0; i < 2; i++) {
        w->seen[i] = *thread_number_ptr();
        w->current_seen[i] = GetCurrentFiber();
        w->thread_seen[i] = gettid();
        SwitchToFiber(w->return_to);
    }
    abort();
}

TEST(Fiber, SuspendedFiberResumesOnAnotherThread)
{
    Wanderer w = {};
    *thread_number_ptr() = 1;
    w.return_to = thread_fiber();
    w.fiber = CreateFiber(0, wanderer_fiber, &w);
    SwitchToFiber(w.fiber);

    pid_t other;
    std::thread([&w, &other] {
        other = gettid();
        *thread_number_ptr() = 2;
        w.return_to = ConvertThreadToFiber(nullptr);
        SwitchToFiber(w.fiber);
        EXPECT_EQ(GetCurrentFiber(), w.return_to);
        /* The thread's fiber record is freed when the thread ends. */
    }).join();

    EXPECT_EQ(w.seen[0], 1);
    EXPECT_EQ(w.seen[1], 2);
    EXPECT_EQ(w.current_seen[0], w.fiber);
    EXPECT_EQ(w.current_seen[1], w.fiber);
    EXPECT_EQ(w.thread_seen[0], gettid());
    EXPECT_EQ(w.thread_seen[1], other);
    DeleteFiber(w.fiber);
}

/* ---- the stack: guard page and unmapping ---- */

constexpr size_t kSmallStack = 64 * 1024;

struct StackProbe {
    void *main;
    uintptr_t top;      /* a frame address near the top of the fiber's stack */
    bool overflow;
};

uintptr_t page_size() { return (uintptr_t)sysconf(_SC_PAGESIZE); }

/* The guard page of a fiber whose first frame was at `top`. */
uintptr_t guard_page(uintptr_t top, size_t stack_size)
{
    return ROUND_UP(top, page_size()) - stack_size - page_size();
}

StackProbe *volatile g_probe;

volatile int g_depth_limit = INT_MAX;

/* Recurses until the stack runs out (the limit is never reached). */
__attribute__((noinline)) int recurse(int depth)
{
    volatile char buf[512];
    buf[0] = (char)depth;
    if (depth == g_depth_limit) {
        return 0;
    }
    return recurse(depth + 1) + buf[0];
}

void WINAPI probe_fiber(LPVOID opaque)
{
    StackProbe *p = (StackProbe *)opaque;
    p->top = (uintptr_t)__builtin_frame_address(0);
    if (p->overflow) {
        recurse(0);
    }
    SwitchToFiber(p->main);
    abort();
}

void on_segv(int, siginfo_t *info, void *)
{
    uintptr_t addr = (uintptr_t)info->si_addr;
    uintptr_t guard = guard_page(g_probe->top, kSmallStack);
    if (addr >= guard && addr < guard + page_size()) {
        static const char msg[] = "fault in the guard page\n";
        (void)!write(2, msg, sizeof(msg) - 1);
        _exit(3);
    }
    _exit(4);
}

void overflow_fiber_stack()
{
    static char altstack[64 * 1024];
    stack_t ss = {};
    ss.ss_sp = altstack;
    ss.ss_size = sizeof(altstack);
    sigaltstack(&ss, nullptr);
    struct sigaction sa = {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &sa, nullptr);

    static StackProbe p;
    p.overflow = true;
    g_probe = &p;
    p.main = thread_fiber();
    SwitchToFiber(CreateFiber(kSmallStack, probe_fiber, &p));
}

TEST(FiberDeathTest, StackOverflowFaultsInTheGuardPage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(overflow_fiber_stack(), testing::ExitedWithCode(3), "fault in the guard page");
}

void WINAPI returning_fiber(LPVOID) {}

TEST(FiberDeathTest, StartRoutineThatReturnsStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            thread_fiber();
            SwitchToFiber(CreateFiber(0, returning_fiber, nullptr));
        },
        "start routine returned");
}

TEST(FiberDeathTest, DeletingTheRunningFiberStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(DeleteFiber(thread_fiber()), "Assertion");
}

bool page_is_mapped(uintptr_t addr)
{
    unsigned char vec;
    return mincore((void *)ROUND_DOWN(addr, page_size()), page_size(), &vec) == 0;
}

TEST(Fiber, DeleteUnmapsTheStack)
{
    StackProbe p = {};
    p.main = thread_fiber();
    void *f = CreateFiber(kSmallStack, probe_fiber, &p);
    SwitchToFiber(f);
    uintptr_t lowest = guard_page(p.top, kSmallStack) + page_size();
    EXPECT_TRUE(page_is_mapped(p.top));
    EXPECT_TRUE(page_is_mapped(lowest));
    DeleteFiber(f);
    EXPECT_FALSE(page_is_mapped(p.top));
    EXPECT_FALSE(page_is_mapped(lowest));
    EXPECT_EQ(errno, ENOMEM);
}

} // namespace
