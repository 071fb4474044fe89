/*
 * Processor services for a program that runs no processors: the lock calls do nothing, and the
 * clock reads the time of day unless another source has been set.
 */
#include "yvor/osdep.h"

#include "yvor/stubs/cpus.h"

int use_icount;
bool ytest_allowed;

/* Null: the time of day. */
static int64_t (*cpu_clock_source)(void);

void cpu_test_set_clock_source(int64_t (*source)(void))
{
    __atomic_store_n(&cpu_clock_source, source, __ATOMIC_RELEASE);
}

int64_t cpu_get_clock(void)
{
    // Loaded once, so a concurrent reset to null cannot fall between the test and the call.
    int64_t (*source)(void) = __atomic_load_n(&cpu_clock_source, __ATOMIC_ACQUIRE);
    if (source) {
        return source();
    }
    /* g_get_real_time() is seconds x 10^6 + microseconds, in 64 bits. */
    return g_get_real_time() * 1000;
}

int64_t cpu_get_icount(void)
{
    abort();
}

void yvor_start_warp_timer(void)
{
}

bool ytest_driver(void)
{
    return false;
}

bool yvor_mutex_iothread_locked(void)
{
    return true;
}

void yvor_mutex_lock_iothread(void)
{
}

void yvor_mutex_unlock_iothread(void)
{
}
