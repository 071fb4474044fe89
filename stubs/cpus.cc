#include "yvor/osdep.h"

#include "yvor/stubs/cpus.h"

int use_icount;
bool ytest_allowed;

int64_t cpu_get_clock(void)
{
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
