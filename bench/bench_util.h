/*
 * Pieces the benchmark programs share. Each bench/<name>.cc is a program of
 * its own, so what they share lives in this header.
 */
#ifndef BENCH_BENCH_UTIL_H
#define BENCH_BENCH_UTIL_H

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "../tests/common/loopback_port.h"

namespace bench {

/* Loopback ports for the benchmarks that start peers. */
using loopback::free_port;
using loopback::port_accepts;

/* The process's CPU time as getrusage books it (user + system, all threads). */
inline double rusage_cpu_ms()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

/*
 * The process's CPU time read thread by thread through each thread's CPU
 * clock. getrusage adds up what the scheduler has booked, and it books a
 * thread that is running on another processor only at its next tick or
 * switch: a worker still busy when the pause starts has up to one tick of
 * the burst booked inside the pause. A thread's CPU clock brings its
 * booking up to date when it is read.
 */
inline double precise_cpu_ms()
{
    double total = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) {
        return rusage_cpu_ms();
    }
    while (struct dirent *de = readdir(d)) {
        pid_t tid = (pid_t)atoi(de->d_name);
        if (tid <= 0) {
            continue;
        }
        /* The thread CPU clock of `tid` (its scheduler run time). */
        clockid_t id = (clockid_t)((~(unsigned)tid << 3) | 6);
        struct timespec ts;
        if (clock_gettime(id, &ts) == 0) {
            total += ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
        }
    }
    closedir(d);
    return total;
}

/*
 * A busy loop on every CPU this process may run on, one child process each
 * at the benchmark's own priority, from construction until destruction:
 * the host of a library that keeps its disks beside busy threads of its
 * own. The children run nothing but the loop (no library call after the
 * fork but the one that ties their life to the benchmark's) and are killed
 * at the end.
 */
struct BusyCpus {
    std::vector<pid_t> pids;

    BusyCpus()
    {
        cpu_set_t set;
        int cpus = (int)sysconf(_SC_NPROCESSORS_ONLN);
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            cpus = CPU_COUNT(&set);
        }
        pid_t parent = getpid();
        for (int i = 0; i < cpus; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                /* Never outlive the benchmark, however it ends. */
                if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
                    _exit(0);
                }
                for (;;) {
                    __asm__ __volatile__("" ::: "memory");
                }
            }
            if (pid > 0) {
                pids.push_back(pid);
            }
        }
    }
    ~BusyCpus()
    {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
        }
        for (pid_t pid : pids) {
            waitpid(pid, nullptr, 0);
        }
    }
    BusyCpus(const BusyCpus &) = delete;
    BusyCpus &operator=(const BusyCpus &) = delete;
};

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
