/*
 * Fiber switch cost: a round trip (thread fiber -> fiber -> back) in
 * nanoseconds, against a plain call of a function that is not inlined,
 * measured in the same run.
 */
#include "yvor/osdep.h"

#include <time.h>

#include "win32/windows.h"

namespace {

constexpr long kIterations = 10 * 1000 * 1000;

void *main_fiber;
long fiber_rounds;

void WINAPI bounce(LPVOID)
{
    for (;;) {
        fiber_rounds++;
        SwitchToFiber(main_fiber);
    }
}

__attribute__((noinline)) long plain_call(long x)
{
    __asm__ volatile("" : "+r"(x));
    return x + 1;
}

double now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

/* Best of a few runs of `n` iterations, in ns per iteration. */
template <typename F> double measure(F body)
{
    double best = 1e30;
    for (int run = 0; run < 5; run++) {
        double t0 = now_ns();
        body();
        double t = (now_ns() - t0) / kIterations;
        best = t < best ? t : best;
    }
    return best;
}

} // namespace

int main()
{
    main_fiber = ConvertThreadToFiber(nullptr);
    void *fiber = CreateFiber(0, bounce, nullptr);
    yvor_assert(main_fiber && fiber);

    double call_ns = measure([] {
        long x = 0;
        for (long i = 0; i < kIterations; i++) {
            x = plain_call(x);
        }
        yvor_assert(x == kIterations);
    });
    double switch_ns = measure([fiber] {
        for (long i = 0; i < kIterations; i++) {
            SwitchToFiber(fiber);
        }
    });
    yvor_assert(fiber_rounds == 5 * kIterations);

    printf("plain call:              %8.2f ns\n", call_ns);
    printf("fiber switch round trip: %8.2f ns (%.1f x a plain call; target < 100 ns)\n",
           switch_ns, switch_ns / call_ns);
    DeleteFiber(fiber);
    return 0;
}
