/*
 * What the waiting costs around a burst: 4 KiB page-cached reads handed to
 * a context's worker pool one after another (each submitted, then the
 * context polled until its completion ran), against the same reads made
 * directly with pread on this thread, in the same run; then the CPU time the
 * whole process uses during a 100 ms pause right after the burst (spinning
 * threads must go to sleep at once: target <= 2 ms), the CPU time of the
 * same pause started 1 ms after the burst (every thread asleep by then:
 * about 0), and the peak resident memory (target < 64 MiB).
 * The benchmark's own threads and the pool's workers are all the process
 * has, so the process's CPU time is the waiting's.
 */
#include "yvor/osdep.h"

#include <chrono>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "bench_util.h"
#include "block/aio.h"
#include "block/thread-pool.h"
#include "yvor/error.h"

namespace {

constexpr int READS = 20000;
constexpr size_t BLOCK = 4096;
constexpr size_t FILE_BLOCKS = 256;

struct ReadJob {
    int fd;
    off_t offset;
    char *buf;
};

int read_job(void *opaque)
{
    ReadJob *j = (ReadJob *)opaque;
    return pread(j->fd, j->buf, BLOCK, j->offset) == (ssize_t)BLOCK ? 0 : -EIO;
}

void done_cb(void *opaque, int ret)
{
    *(int *)opaque = ret == 0 ? 1 : -1;
}

double direct_us(int fd, char *buf)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < READS; i++) {
        if (pread(fd, buf, BLOCK, (off_t)((i % FILE_BLOCKS) * BLOCK)) != (ssize_t)BLOCK) {
            abort();
        }
    }
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(end - start).count() / READS;
}

double pool_us(AioContext *ctx, ThreadPool *pool, int fd, char *buf)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < READS; i++) {
        ReadJob job = {fd, (off_t)((i % FILE_BLOCKS) * BLOCK), buf};
        int done = 0;
        thread_pool_submit_aio(pool, read_job, &job, done_cb, &done);
        while (!done) {
            aio_poll(ctx, true);
        }
        if (done < 0) {
            abort();
        }
    }
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(end - start).count() / READS;
}

struct PauseCpu {
    double rusage_ms;
    double precise_ms;
};

/* CPU time of the process over a 100 ms pause that starts `delay` after
 * the last completion of a burst. */
PauseCpu pause_cpu(AioContext *ctx, ThreadPool *pool, int fd, char *buf,
                   std::chrono::microseconds delay)
{
    pool_us(ctx, pool, fd, buf);
    std::this_thread::sleep_for(delay);
    /* Reading the thread clocks first also brings getrusage's booking up
     * to date, so both figures cover the pause alone. */
    double p0 = bench::precise_cpu_ms();
    double r0 = bench::rusage_cpu_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double r1 = bench::rusage_cpu_ms();
    double p1 = bench::precise_cpu_ms();
    return {r1 - r0, p1 - p0};
}

} // namespace

int main()
{
    char path[] = "/tmp/yvor-bench-idle-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    unlink(path);
    static char buf[BLOCK];
    memset(buf, 0x5a, sizeof(buf));
    for (size_t i = 0; i < FILE_BLOCKS; i++) {
        if (pwrite(fd, buf, BLOCK, (off_t)(i * BLOCK)) != (ssize_t)BLOCK) {
            perror("pwrite");
            return 1;
        }
    }

    AioContext *ctx = aio_context_new(&error_abort);
    ThreadPool *pool = thread_pool_new(ctx);

    /* Warm up both paths (the page cache, the worker), then measure. */
    direct_us(fd, buf);
    pool_us(ctx, pool, fd, buf);
    double direct = direct_us(fd, buf);
    double pooled = pool_us(ctx, pool, fd, buf);

    /* The worst of a few pauses: the bound must hold every time. */
    PauseCpu at_once = {0, 0}, after_1ms = {0, 0};
    for (int i = 0; i < 5; i++) {
        PauseCpu a = pause_cpu(ctx, pool, fd, buf, std::chrono::microseconds(0));
        PauseCpu b = pause_cpu(ctx, pool, fd, buf, std::chrono::microseconds(1000));
        at_once = {std::max(at_once.rusage_ms, a.rusage_ms),
                   std::max(at_once.precise_ms, a.precise_ms)};
        after_1ms = {std::max(after_1ms.rusage_ms, b.rusage_ms),
                     std::max(after_1ms.precise_ms, b.precise_ms)};
    }

    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    double peak_mib = ru.ru_maxrss / 1024.0;

    printf("reads: %d of %zu bytes, page-cached\n", READS, BLOCK);
    printf("direct pread:                        %8.2f us\n", direct);
    printf("pool round trip (pread on a worker): %8.2f us\n", pooled);
    printf("ratio pool/direct:                   %8.2f\n", pooled / direct);
    printf("CPU during a 100 ms pause, worst of 5 (target <= 2 ms):\n");
    printf("  right after a burst, per-thread clocks: %6.3f ms\n", at_once.precise_ms);
    printf("  right after a burst, getrusage:         %6.3f ms\n", at_once.rusage_ms);
    printf("  1 ms after a burst, per-thread clocks:  %6.3f ms\n", after_1ms.precise_ms);
    printf("  1 ms after a burst, getrusage:          %6.3f ms\n", after_1ms.rusage_ms);
    printf("peak resident memory: %.1f MiB (target < 64)\n", peak_mib);

    thread_pool_free(pool);
    aio_context_unref(ctx);
    close(fd);
    return 0;
}
