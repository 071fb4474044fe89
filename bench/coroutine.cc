/*
 * Coroutine costs: create + enter + terminate (pooled), and an enter/yield
 * round trip, in ns, each with the ratio to a plain call of a function that
 * is not inlined, measured in the same run. Figures only; nothing is gated.
 */
#include "yvor/osdep.h"

#include <chrono>

#include "yvor/coroutine_int.h"

static volatile uint64_t sink;

/* Kept out of line and out of inter-procedural analysis, so that the call
 * is really made (clang has no "noipa"; "noinline" is enough there). */
#if defined(__clang__)
#define BENCH_NOT_INLINED __attribute__((noinline))
#else
#define BENCH_NOT_INLINED __attribute__((noinline, noipa))
#endif

BENCH_NOT_INLINED static void plain_call(void *opaque)
{
    sink = sink + (uintptr_t)opaque;
}

static void coroutine_fn bench_noop(void *opaque)
{
    sink = sink + (uintptr_t)opaque;
}

static volatile bool stop_yielder;

static void coroutine_fn bench_yielder(void *)
{
    while (!stop_yielder) {
        yvor_coroutine_yield();
    }
}

template <typename F>
static double ns_per_op(uint64_t n, F &&f)
{
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n; i++) {
        f(i);
    }
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)n;
}

int main(void)
{
    const uint64_t n = 5000000;

    double call_ns = ns_per_op(n * 4, [](uint64_t i) { plain_call((void *)(uintptr_t)i); });

    /* Warm the pools, then measure create + enter + terminate. */
    for (int i = 0; i < 1000; i++) {
        yvor_aio_coroutine_enter(nullptr, yvor_coroutine_create(bench_noop, nullptr));
    }
    double create_ns = ns_per_op(n, [](uint64_t i) {
        yvor_aio_coroutine_enter(nullptr, yvor_coroutine_create(bench_noop, (void *)(uintptr_t)i));
    });

    Coroutine *co = yvor_coroutine_create(bench_yielder, nullptr);
    yvor_aio_coroutine_enter(nullptr, co);
    double round_ns = ns_per_op(n, [co](uint64_t) { yvor_aio_coroutine_enter(nullptr, co); });
    stop_yielder = true;
    yvor_aio_coroutine_enter(nullptr, co);

    printf("plain non-inlined call:          %8.2f ns\n", call_ns);
    printf("create+enter+terminate (pooled): %8.2f ns  (%.1fx plain call)\n", create_ns,
           create_ns / call_ns);
    printf("enter/yield round trip:          %8.2f ns  (%.1fx plain call; target < 100 ns)\n",
           round_ns, round_ns / call_ns);
    yvor_coroutine_pool_drain();
    return 0;
}
