/*
 * The lock counter (see yvor/thread.h): walkers count themselves in without
 * the mutex while the count is non-zero; the 0 <-> 1 transitions go through
 * the mutex, so a walker never enters while a deleter holds it and a deleter
 * takes it only as the last walker leaves.
 */
#include "yvor/osdep.h"

#include <atomic>

#include "yvor/thread.h"

void yvor_lockcnt_init(YvorLockCnt *lockcnt)
{
    yvor_mutex_init(&lockcnt->mutex);
    lockcnt->count = 0;
}

void yvor_lockcnt_destroy(YvorLockCnt *lockcnt)
{
    yvor_mutex_destroy(&lockcnt->mutex);
}

void yvor_lockcnt_inc(YvorLockCnt *lockcnt)
{
    std::atomic_ref<uint32_t> count(lockcnt->count);
    uint32_t old = count.load(std::memory_order_relaxed);
    while (old != 0) {
        if (count.compare_exchange_weak(old, old + 1)) {
            return;
        }
    }
    /* The first walker waits for a deleter that holds the mutex. */
    yvor_mutex_lock(&lockcnt->mutex);
    count.fetch_add(1);
    yvor_mutex_unlock(&lockcnt->mutex);
}

void yvor_lockcnt_dec(YvorLockCnt *lockcnt)
{
    std::atomic_ref<uint32_t>(lockcnt->count).fetch_sub(1);
}

bool yvor_lockcnt_dec_and_lock(YvorLockCnt *lockcnt)
{
    std::atomic_ref<uint32_t> count(lockcnt->count);
    uint32_t old = count.load(std::memory_order_relaxed);
    while (old > 1) {
        if (count.compare_exchange_weak(old, old - 1)) {
            return false;
        }
    }
    yvor_mutex_lock(&lockcnt->mutex);
    if (count.fetch_sub(1) == 1) {
        return true;
    }
    yvor_mutex_unlock(&lockcnt->mutex);
    return false;
}

bool yvor_lockcnt_dec_if_lock(YvorLockCnt *lockcnt)
{
    std::atomic_ref<uint32_t> count(lockcnt->count);
    if (count.load(std::memory_order_relaxed) >= 2) {
        return false;
    }
    yvor_mutex_lock(&lockcnt->mutex);
    if (count.fetch_sub(1) == 1) {
        return true;
    }
    count.fetch_add(1);
    yvor_mutex_unlock(&lockcnt->mutex);
    return false;
}

void yvor_lockcnt_lock(YvorLockCnt *lockcnt)
{
    yvor_mutex_lock(&lockcnt->mutex);
}

void yvor_lockcnt_unlock(YvorLockCnt *lockcnt)
{
    yvor_mutex_unlock(&lockcnt->mutex);
}

void yvor_lockcnt_inc_and_unlock(YvorLockCnt *lockcnt)
{
    std::atomic_ref<uint32_t>(lockcnt->count).fetch_add(1);
    yvor_mutex_unlock(&lockcnt->mutex);
}

unsigned yvor_lockcnt_count(YvorLockCnt *lockcnt)
{
    return std::atomic_ref<uint32_t>(lockcnt->count).load(std::memory_order_relaxed);
}
