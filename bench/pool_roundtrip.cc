/*
 * Worker-pool round trip: submit a no-op request to a context's pool and
 * poll the context (blocking) until its completion callback has run. The
 * baseline is a ping-pong between two threads through a pthread mutex and
 * condition-variable pair, measured in the same run. Prints microseconds per
 * round trip and the ratio (target: within 2x).
 */
#include "yvor/osdep.h"

#include <pthread.h>

#include <chrono>

#include "block/aio.h"
#include "block/thread-pool.h"
#include "yvor/error.h"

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

struct PingPong {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv_ping = PTHREAD_COND_INITIALIZER;
    pthread_cond_t cv_pong = PTHREAD_COND_INITIALIZER;
    bool ping = false, pong = false;
};

void *echo(void *opaque)
{
    PingPong *p = (PingPong *)opaque;
    for (int i = 0; i < ROUNDS; i++) {
        pthread_mutex_lock(&p->m);
        while (!p->ping) {
            pthread_cond_wait(&p->cv_ping, &p->m);
        }
        p->ping = false;
        p->pong = true;
        pthread_cond_signal(&p->cv_pong);
        pthread_mutex_unlock(&p->m);
    }
    return nullptr;
}

double condvar_roundtrip_us()
{
    PingPong p;
    pthread_t t;
    pthread_create(&t, nullptr, echo, &p);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUNDS; i++) {
        pthread_mutex_lock(&p.m);
        p.ping = true;
        pthread_cond_signal(&p.cv_ping);
        while (!p.pong) {
            pthread_cond_wait(&p.cv_pong, &p.m);
        }
        p.pong = false;
        pthread_mutex_unlock(&p.m);
    }
    auto end = std::chrono::steady_clock::now();
    pthread_join(t, nullptr);
    return std::chrono::duration<double, std::micro>(end - start).count() / ROUNDS;
}

} // namespace

int main()
{
    AioContext *ctx = aio_context_new(&error_abort);
    ThreadPool *pool = thread_pool_new(ctx);

    /* Warm up both paths once (this also starts the worker), then measure. */
    pool_roundtrip_us(ctx, pool);
    condvar_roundtrip_us();
    double tp = pool_roundtrip_us(ctx, pool);
    double cv = condvar_roundtrip_us();

    printf("rounds: %d\n", ROUNDS);
    printf("pool submit-to-completion round trip: %.2f us\n", tp);
    printf("pthread condition-variable round trip: %.2f us\n", cv);
    printf("ratio pool/condition-variable: %.2f (target <= 2)\n", tp / cv);

    thread_pool_free(pool);
    aio_context_unref(ctx);
    return 0;
}
