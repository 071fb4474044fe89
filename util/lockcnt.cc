/*
 * The lock counter (see yvor/thread.h). One word holds the walker count
 * (above bit 0) and a "locked" bit (bit 0) that only the mutex holder sets.
 * A walker counts itself in with one compare-and-swap unless the count is
 * zero while the bit is set: then it waits on the mutex. So the common
 * 0 -> 1 entry of an idle list costs no mutex, and a walker still never
 * enters an empty list while a deleter holds it.
 */
#include "yvor/osdep.h"

#include <atomic>

#include "yvor/thread.h"

namespace {

constexpr uint32_t kLocked = 1;
constexpr uint32_t kOne = 2;

inline std::atomic_ref<uint32_t> word(YvorLockCnt *lockcnt)
{
    return std::atomic_ref<uint32_t>(lockcnt->count);
}

/* The caller holds the mutex: the last walker leaves and the bit is set;
 * false (and the caller still counted) when other walkers are inside. */
bool last_leaves_locked(YvorLockCnt *lockcnt)
{
    std::atomic_ref<uint32_t> w = word(lockcnt);
    uint32_t old = w.load(std::memory_order_relaxed);
    while (old / kOne == 1) {
        if (w.compare_exchange_weak(old, kLocked)) {
            return true;
        }
    }
    return false;
}

} // namespace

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
    std::atomic_ref<uint32_t> w = word(lockcnt);
    uint32_t old = w.load(std::memory_order_relaxed);
    while (old != kLocked) {
        if (w.compare_exchange_weak(old, old + kOne)) {
            return;
        }
    }
    /* The first walker waits for a deleter that holds the list; the bit is
     * clear once the mutex is ours. */
    yvor_mutex_lock(&lockcnt->mutex);
    w.fetch_add(kOne);
    yvor_mutex_unlock(&lockcnt->mutex);
}

void yvor_lockcnt_dec(YvorLockCnt *lockcnt)
{
    word(lockcnt).fetch_sub(kOne);
}

bool yvor_lockcnt_dec_and_lock(YvorLockCnt *lockcnt)
{
    std::atomic_ref<uint32_t> w = word(lockcnt);
    uint32_t old = w.load(std::memory_order_relaxed);
    while (old / kOne > 1) {
        if (w.compare_exchange_weak(old, old - kOne)) {
            return false;
        }
    }
    yvor_mutex_lock(&lockcnt->mutex);
    if (last_leaves_locked(lockcnt)) {
        return true;
    }
    w.fetch_sub(kOne);
    yvor_mutex_unlock(&lockcnt->mutex);
    return false;
}

bool yvor_lockcnt_dec_if_lock(YvorLockCnt *lockcnt)
{
    if (word(lockcnt).load(std::memory_order_relaxed) / kOne >= 2) {
        return false;
    }
    yvor_mutex_lock(&lockcnt->mutex);
    if (last_leaves_locked(lockcnt)) {
        return true;
    }
    yvor_mutex_unlock(&lockcnt->mutex);
    return false;
}

void yvor_lockcnt_lock(YvorLockCnt *lockcnt)
{
    yvor_mutex_lock(&lockcnt->mutex);
    word(lockcnt).fetch_or(kLocked);
}

void yvor_lockcnt_unlock(YvorLockCnt *lockcnt)
{
    word(lockcnt).fetch_and(~kLocked);
    yvor_mutex_unlock(&lockcnt->mutex);
}

void yvor_lockcnt_inc_and_unlock(YvorLockCnt *lockcnt)
{
    /* One walker in, the bit cleared, in one step. */
    word(lockcnt).fetch_add(kOne - kLocked);
    yvor_mutex_unlock(&lockcnt->mutex);
}

unsigned yvor_lockcnt_count(YvorLockCnt *lockcnt)
{
    return word(lockcnt).load(std::memory_order_relaxed) / kOne;
}
