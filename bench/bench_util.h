/*
 * Pieces the benchmark programs share. Each bench/<name>.cc is a program of
 * its own, so what they share lives in this header.
 */
#ifndef BENCH_BENCH_UTIL_H
#define BENCH_BENCH_UTIL_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bench {

/*
 * The baseline of the thread round-trip benchmarks: `rounds` ping-pongs
 * between this thread and a second one through a mutex and a pair of
 * condition variables. Returns the mean round trip in units of Period
 * (std::nano, std::micro ...).
 */
template <typename Period> double condvar_roundtrip(int rounds)
{
    std::mutex m;
    std::condition_variable cv_ping, cv_pong;
    bool ping = false, pong = false;
    std::thread t([&] {
        for (int i = 0; i < rounds; i++) {
            std::unique_lock<std::mutex> l(m);
            cv_ping.wait(l, [&] { return ping; });
            ping = false;
            pong = true;
            cv_pong.notify_one();
        }
    });
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) {
        std::unique_lock<std::mutex> l(m);
        ping = true;
        cv_ping.notify_one();
        cv_pong.wait(l, [&] { return pong; });
        pong = false;
    }
    auto end = std::chrono::steady_clock::now();
    t.join();
    return std::chrono::duration<double, Period>(end - start).count() / rounds;
}

} // namespace bench

#endif
