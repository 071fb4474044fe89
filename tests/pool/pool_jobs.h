/*
 * Shared by the worker pool's tests: a fixture with a pool of its own on
 * the main context, a busy wait for delays that land before, inside and
 * after a spin, and a request that waits for the test to open its gate
 * (when it has one), then returns `ret`.
 */
#ifndef TESTS_POOL_POOL_JOBS_H
#define TESTS_POOL_POOL_JOBS_H

#include <gtest/gtest.h>

#include <atomic>

#include "block/thread-pool.h"
#include "common/support.h"
#include "yvor/thread.h"

namespace pooltest {

/* A pool of its own on the main context, freed at the end of each test. */
class OwnPool : public testing::Test {
protected:
    AioContext *ctx = nullptr;
    ThreadPool *pool = nullptr;

    void SetUp() override
    {
        ctx = testsupport::main_context();
        pool = thread_pool_new(ctx);
    }

    void TearDown() override { thread_pool_free(pool); }
};

inline void busy_ns(int64_t ns)
{
    int64_t end = yvor_spin_now_ns() + ns;
    while (yvor_spin_now_ns() < end) {
        yvor_cpu_relax();
    }
}

struct Job {
    YvorSemaphore *gate = nullptr;
    int ret = 0;
    std::atomic<int> runs{0};
    int completions = 0;
    int result = 1; /* not a result any job here returns unasked */
};

inline int job_func(void *opaque)
{
    Job *job = (Job *)opaque;
    job->runs++;
    if (job->gate) {
        yvor_sem_wait(job->gate);
    }
    return job->ret;
}

inline void job_cb(void *opaque, int ret)
{
    Job *job = (Job *)opaque;
    job->completions++;
    job->result = ret;
}

} // namespace pooltest

#endif
