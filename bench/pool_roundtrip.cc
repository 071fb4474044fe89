/*
 * Worker-pool round trip: submit a no-op request to a context's pool and
 * poll the context (blocking) until its completion callback has run. The
 * baseline is a ping-pong between two threads through a pthread mutex and
 * condition-variable pair, measured in the same run. Prints microseconds per
 * round trip and the ratio (target: within 2x).
 */
#include "yvor/osdep.h"

#include <chrono>

#include "block/aio.h"
#include "block/thread-pool.h"
#include "yvor/error.h"

#include "bench_util.h"

namespace {

constexpr int ROUNDS = 50000;

int noop(void *)
{
    return 0;
}

void done_cb(void *opaque, int)
{
    *(bool *)opaque = true;
}

double pool_roundtrip_us(AioContext *ctx, ThreadPool *pool)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUNDS; i++) {
        bool done = false;
        thread_pool_submit_aio(pool, noop, nullptr, done_cb, &done);
        while (!done) {
            aio_poll(ctx, true);
        }
    }
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(end - start).count() / ROUNDS;
}

} // namespace

int main()
{
    AioContext *ctx = aio_context_new(&error_abort);
    ThreadPool *pool = thread_pool_new(ctx);

    /* Warm up both paths once (this also starts the worker), then measure. */
    pool_roundtrip_us(ctx, pool);
    bench::condvar_roundtrip<std::micro>(ROUNDS);
    double tp = pool_roundtrip_us(ctx, pool);
    double cv = bench::condvar_roundtrip<std::micro>(ROUNDS);

    printf("rounds: %d\n", ROUNDS);
    printf("pool submit-to-completion round trip: %.2f us\n", tp);
    printf("pthread condition-variable round trip: %.2f us\n", cv);
    printf("ratio pool/condition-variable: %.2f (target <= 2)\n", tp / cv);

    thread_pool_free(pool);
    aio_context_unref(ctx);
    return 0;
}
