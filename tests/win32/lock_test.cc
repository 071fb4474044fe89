/*
 * Checks the slim lock, the critical section, the condition variable and the interlocked
 * functions, both for their return values and for exclusion under load. Threads are started
 * through run_threads, which comes back only when all of them have ended, so their bodies can
 * capture locals by reference and the totals can be read afterwards without a lock. A run of one
 * thread serves to probe a lock from a thread that doesn't hold it. The stress tests compare exact
 * totals, so a single lost update or wake-up shows.
 */
#include "win32_test_util.h"

#include <atomic>
#include <vector>

namespace {

/* Runs n threads of body(i) and waits for all of them. */
void run_threads(int n, const std::function<void(int)> &body)
{
    std::vector<HANDLE> hs;
    for (int i = 0; i < n; i++) {
        // i is captured by value because the loop changes it while threads start. body can go by
        // reference, as the joins below end before it does.
        hs.push_back(start_thread([&body, i] {
            body(i);
            return 0u;
        }));
    }
    for (HANDLE h : hs) {
        join_thread(h);
    }
}

TEST(SrwLock, AllZeroBytesIsAnUnlockedLock)
{
    SRWLOCK zero;
    memset(&zero, 0, sizeof(zero));
    pthread_rwlock_t init = PTHREAD_RWLOCK_INITIALIZER;
    SRWLOCK fresh;
    InitializeSRWLock(&fresh);
    // The bytes are compared before the lock is first taken, since taking it changes them.
    // Equality here is what lets a zeroed static or heap lock work without an initializing call.
    EXPECT_EQ(memcmp(&zero, &fresh, sizeof(zero)), 0);
    EXPECT_EQ(memcmp(&zero.rw, &init, sizeof(init)), 0);
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&zero));
    ReleaseSRWLockExclusive(&zero);
}

TEST(SrwLock, SharedHoldersExcludeWritersOnly)
{
    SRWLOCK l = SRWLOCK_INIT;
    AcquireSRWLockShared(&l);
    // The probes run on another thread because the result for the holder itself would say nothing
    // about other threads. The inner shared hold is given back before the exclusive try, so only
    // the outer one can refuse it.
    run_threads(1, [&](int) {
        EXPECT_TRUE(TryAcquireSRWLockShared(&l));
        ReleaseSRWLockShared(&l);
        EXPECT_FALSE(TryAcquireSRWLockExclusive(&l));
    });
    ReleaseSRWLockShared(&l);
    AcquireSRWLockExclusive(&l);
    run_threads(1, [&](int) {
        EXPECT_FALSE(TryAcquireSRWLockShared(&l));
        EXPECT_FALSE(TryAcquireSRWLockExclusive(&l));
    });
    ReleaseSRWLockExclusive(&l);
}

TEST(SrwLockDeathTest, OwnerTakingItAgainStops)
{
    SRWLOCK l = SRWLOCK_INIT;
    // The statement runs in a child process, so the lock here is never taken. The second acquire
    // has to end that process with the message, where a plain deadlock would hang it.
    EXPECT_DEATH(
        {
            AcquireSRWLockExclusive(&l);
            AcquireSRWLockExclusive(&l);
        },
        "already holds the lock");
}

TEST(SrwLock, StressExclusiveCountsExactly)
{
    SRWLOCK l = SRWLOCK_INIT;
    // A plain long, so the lock alone keeps the additions apart: 8 threads of 20000 have to give
    // exactly 160000.
    long counter = 0;
    const int threads = 8, iterations = 20000;
    run_threads(threads, [&](int) {
        for (int k = 0; k < iterations; k++) {
            AcquireSRWLockExclusive(&l);
            counter++;
            ReleaseSRWLockExclusive(&l);
        }
    });
    EXPECT_EQ(counter, (long)threads * iterations);
}

TEST(CriticalSection, IsRecursiveAndOwnedByOneThread)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // The second entry by the owner brings the depth to 2. The first leave below brings it to 1,
    // and other threads are still kept out; only the second leave frees the section.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    run_threads(1, [&](int) { EXPECT_FALSE(TryEnterCriticalSection(&cs)); });
    LeaveCriticalSection(&cs);
    run_threads(1, [&](int) { EXPECT_FALSE(TryEnterCriticalSection(&cs)); });
    LeaveCriticalSection(&cs);
    run_threads(1, [&](int) {
        EXPECT_TRUE(TryEnterCriticalSection(&cs));
        LeaveCriticalSection(&cs);
    });
    DeleteCriticalSection(&cs);
}

TEST(CriticalSection, StressNestedEntriesCountExactly)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSectionAndSpinCount(&cs, 4000);
    long counter = 0;
    run_threads(8, [&](int) {
        for (int k = 0; k < 10000; k++) {
            EnterCriticalSection(&cs);
            // The inner leave must not free the section, or another thread could come in before
            // the outer leave. The total is 8 * 10000 = 80000.
            EnterCriticalSection(&cs);
            counter++;
            LeaveCriticalSection(&cs);
            LeaveCriticalSection(&cs);
        }
    });
    EXPECT_EQ(counter, 80000);
    DeleteCriticalSection(&cs);
}

TEST(ConditionVariable, TimedSleepReportsTimeOut)
{
    SRWLOCK l = SRWLOCK_INIT;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    AcquireSRWLockExclusive(&l);
    SetLastError(0);
    EXPECT_FALSE(SleepConditionVariableSRW(&cv, &l, 10, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TIMEOUT);
    // The try is made by the same thread: it merely returns false for a lock this thread holds,
    // where a blocking acquire would stop the process.
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&l)) << "the lock is held again after the sleep";
    ReleaseSRWLockExclusive(&l);

    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_FALSE(SleepConditionVariableCS(&cv, &cs, 10));
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

/* A bounded queue with producers and consumers: every item arrives once. */
TEST(ConditionVariable, StressProducersAndConsumersLoseNoWakeUp)
{
    SRWLOCK l = SRWLOCK_INIT;
    CONDITION_VARIABLE not_empty = CONDITION_VARIABLE_INIT, not_full = CONDITION_VARIABLE_INIT;
    const int cap = 4, producers = 4, consumers = 4, per_producer = 5000;
    int queue[cap];
    int head = 0, len = 0, done_producers = 0;
    long long sum = 0;
    long received = 0;
    run_threads(producers + consumers, [&](int i) {
        if (i < producers) {
            for (int k = 1; k <= per_producer; k++) {
                AcquireSRWLockExclusive(&l);
                // A loop and not an if, because a woken producer may find that another one has
                // filled the slot before it got the lock back.
                while (len == cap) {
                    SleepConditionVariableSRW(&not_full, &l, INFINITE, 0);
                }
                // Stores behind the last item and then counts it. With head 3 and len 2 the slot
                // is (3 + 2) % 4 = 1, and len becomes 3.
                queue[(head + len++) % cap] = k;
                WakeConditionVariable(&not_empty);
                ReleaseSRWLockExclusive(&l);
            }
            AcquireSRWLockExclusive(&l);
            done_producers++;
            // Wakes all consumers, since after the last producer each sleeping one has to see that
            // no more items come. A single wake would leave the others asleep for good.
            WakeAllConditionVariable(&not_empty);
            ReleaseSRWLockExclusive(&l);
            return;
        }
        AcquireSRWLockExclusive(&l);
        for (;;) {
            while (len == 0 && done_producers < producers) {
                SleepConditionVariableSRW(&not_empty, &l, INFINITE, 0);
            }
            // Empty here means that all producers are done as well, so a consumer leaves only
            // after the queue has been drained.
            if (len == 0) {
                break;
            }
            sum += queue[head];
            head = (head + 1) % cap;
            len--;
            received++;
            WakeConditionVariable(&not_full);
        }
        ReleaseSRWLockExclusive(&l);
    });
    EXPECT_EQ(received, (long)producers * per_producer);
    // Each producer puts in 1 to 5000, which sums to 12502500, so four of them give 50010000. A
    // lost item paired with a doubled one would keep the count right but most likely not the sum.
    EXPECT_EQ(sum, (long long)producers * per_producer * (per_producer + 1) / 2);
}

TEST(ConditionVariable, SharedModeSleepTakesTheLockSharedAgain)
{
    SRWLOCK l = SRWLOCK_INIT;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    AcquireSRWLockShared(&l);
    EXPECT_FALSE(SleepConditionVariableSRW(&cv, &l, 5, CONDITION_VARIABLE_LOCKMODE_SHARED));
    // A second shared holder gets in only if the sleep took the lock back in shared mode. Had it
    // come back exclusive, this try would fail.
    run_threads(1, [&](int) {
        EXPECT_TRUE(TryAcquireSRWLockShared(&l));
        ReleaseSRWLockShared(&l);
    });
    ReleaseSRWLockShared(&l);
}

TEST(Interlocked, ReturnValuesAreThoseOfWindows)
{
    LONG v = 5;
    // Increment and decrement return the new value, the other calls the old one. So the
    // exchange-add returns 9 and leaves 12, the or returns 12 and leaves 13, and the and returns
    // 13 and leaves 4.
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
    EXPECT_EQ(InterlockedOr(&v, 1), 12);
    EXPECT_EQ(v, 13);
    EXPECT_EQ(InterlockedAnd(&v, 4), 13);
    // 99 is not the current value, so nothing is stored and the 4 that was found comes back. The
    // next call names 4 and stores the 1.
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 99), 4);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 4), 4);
    EXPECT_EQ(v, 1);
    // A value above 32 bits, so that a cut to LONG on the way would show.
    LONGLONG w = 1LL << 40;
    EXPECT_EQ(InterlockedIncrement64(&w), (1LL << 40) + 1);
    EXPECT_EQ(InterlockedCompareExchange64(&w, 0, (1LL << 40) + 1), (1LL << 40) + 1);
    EXPECT_EQ(w, 0);
    int a, b;
    PVOID p = &a;
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);
    EXPECT_EQ(p, &b);
}

TEST(Interlocked, StressIncrementsAreNotLost)
{
    LONG counter = 0;
    LONGLONG counter64 = 0;
    run_threads(8, [&](int) {
        for (int k = 0; k < 50000; k++) {
            InterlockedIncrement(&counter);
            InterlockedExchangeAdd64(&counter64, 2);
        }
    });
    EXPECT_EQ(counter, 400000);
    EXPECT_EQ(counter64, 800000);
}

} // namespace
