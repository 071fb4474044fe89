/*
 * Event round trip between two threads: thread A sets event 1 and waits on
 * event 2, thread B waits on event 1 and sets event 2 (auto-reset events of
 * the platform layer). The baseline is the same ping-pong through a
 * std::mutex + std::condition_variable pair (futex-based), measured in the
 * same run. Prints nanoseconds per round trip and the ratio.
 */
#include "yvor/osdep.h"

#include <chrono>

#include "win32/windows.h"

#include "bench_util.h"

namespace {

constexpr int ROUNDS = 100000;

struct Pair {
    HANDLE ping, pong;
};

unsigned __stdcall echo(void *opaque)
{
    Pair *p = (Pair *)opaque;
    for (int i = 0; i < ROUNDS; i++) {
        WaitForSingleObject(p->ping, INFINITE);
        SetEvent(p->pong);
    }
    return 0;
}

double event_roundtrip_ns()
{
    Pair p = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    HANDLE t = (HANDLE)_beginthreadex(nullptr, 0, echo, &p, 0, nullptr);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUNDS; i++) {
        SetEvent(p.ping);
        WaitForSingleObject(p.pong, INFINITE);
    }
    auto end = std::chrono::steady_clock::now();
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(p.ping);
    CloseHandle(p.pong);
    return std::chrono::duration<double, std::nano>(end - start).count() / ROUNDS;
}

} // namespace

int main()
{
    /* Warm up both paths once, then measure. */
    event_roundtrip_ns();
    bench::condvar_roundtrip<std::nano>(ROUNDS);
    double ev = event_roundtrip_ns();
    double cv = bench::condvar_roundtrip<std::nano>(ROUNDS);
    printf("rounds: %d\n", ROUNDS);
    printf("event set/wait round trip: %.0f ns\n", ev);
    printf("condition_variable round trip: %.0f ns\n", cv);
    printf("ratio event/condition_variable: %.2f\n", ev / cv);
    return 0;
}
