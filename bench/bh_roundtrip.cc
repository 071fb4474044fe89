/*
 * Bottom-half round trip between two threads, each polling its own
 * event-loop context: a bottom half of context A, run by thread A, schedules
 * one of context B; that one, run by thread B, schedules A's again. One
 * round trip is two schedule-to-run hops across threads, each waking a
 * blocking aio_poll. The baseline is the same ping-pong through a
 * std::mutex + std::condition_variable pair, measured in the same run.
 * Prints nanoseconds per round trip and the ratio.
 */
#include "yvor/osdep.h"

#include <chrono>
#include <thread>

#include "block/aio.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"

#include "bench_util.h"

namespace {

constexpr int ROUNDS = 100000;

struct Side {
    YVORBH *peer_bh; /* the other side's bottom half */
    int runs;        /* touched by this side's thread only */
};

void hop(void *opaque)
{
    Side *s = (Side *)opaque;
    s->runs++;
    yvor_bh_schedule(s->peer_bh);
}

double bh_roundtrip_ns()
{
    AioContext *a = aio_context_new(&error_abort);
    AioContext *b = aio_context_new(&error_abort);
    Side sa = {}, sb = {};
    YVORBH *bh_a = aio_bh_new(a, hop, &sa);
    YVORBH *bh_b = aio_bh_new(b, hop, &sb);
    sa.peer_bh = bh_b;
    sb.peer_bh = bh_a;

    std::thread tb([&] {
        while (sb.runs < ROUNDS) {
            aio_poll(b, true);
        }
    });
    auto start = std::chrono::steady_clock::now();
    yvor_bh_schedule(bh_a);
    while (sa.runs < ROUNDS) {
        aio_poll(a, true);
    }
    auto end = std::chrono::steady_clock::now();
    tb.join();
    /* A's last hop scheduled B's bottom half once more. */
    yvor_bh_delete(bh_a);
    yvor_bh_delete(bh_b);
    aio_context_unref(a);
    aio_context_unref(b);
    return std::chrono::duration<double, std::nano>(end - start).count() / ROUNDS;
}

} // namespace

int main()
{
    yvor_module_startup();
    yvor_init_main_loop(&error_abort);
    double bh = bh_roundtrip_ns();
    double cv = bench::condvar_roundtrip<std::nano>(ROUNDS);
    printf("bottom-half round trip:          %10.1f ns\n", bh);
    printf("condition-variable ping-pong:    %10.1f ns\n", cv);
    printf("ratio (bottom half / condvar):   %10.2f\n", bh / cv);
    return 0;
}
