/*
 * Tests single and multiple waits on events and semaphores, and the handle table that the waits
 * look their objects up in. WaitTest creates the objects and closes them after each test, while
 * signalled() probes them with a zero timeout. Threaded tests count successes in atomics and
 * compare totals after joining, so a lost or doubled wake-up shows as a wrong sum. The last tests
 * register a handle kind of their own and follow its entry from creation to release.
 */
#include "win32_test_util.h"

#include <atomic>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

/* Events and semaphores closed at the end of each test. */
class WaitTest : public ::testing::Test {
protected:
    // TearDown expects each close to succeed, so a test that closes one of these itself has to
    // take it out of the list first.
    std::vector<HANDLE> handles;

    HANDLE event(bool manual, bool set)
    {
        HANDLE h = CreateEventA(nullptr, manual, set, nullptr);
        EXPECT_NE(h, nullptr);
        handles.push_back(h);
        return h;
    }
    HANDLE semaphore(LONG initial, LONG max)
    {
        HANDLE h = CreateSemaphoreA(nullptr, initial, max, nullptr);
        EXPECT_NE(h, nullptr);
        handles.push_back(h);
        return h;
    }
    void TearDown() override
    {
        for (HANDLE h : handles) {
            EXPECT_TRUE(CloseHandle(h));
        }
    }
};

// This is a real wait, not a peek: it consumes an auto-reset event or takes one semaphore unit.
// Two calls in a row therefore tell a lasting signal from one that was used up.
bool signalled(HANDLE h)
{
    return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

TEST_F(WaitTest, AutoResetEventWakesExactlyOneWaiterPerSet)
{
    HANDLE ev = event(false, false);
    std::atomic<int> woken{0};
    std::atomic<bool> stop{false};
    std::vector<HANDLE> waiters;
    for (int i = 0; i < 4; i++) {
        waiters.push_back(start_thread([&] {
            while (!stop) {
                // The short timeout lets a waiter notice stop; with INFINITE the threads left
                // without a set would never end.
                if (WaitForSingleObject(ev, 20) == WAIT_OBJECT_0) {
                    woken++;
                }
            }
            return 0u;
        }));
    }
    const int sets = 20;
    for (int i = 1; i <= sets; i++) {
        ASSERT_TRUE(SetEvent(ev));
        // Waits for each set to be consumed before making the next one. Two sets in a row on an
        // auto-reset event merge into one, which would leave woken short of 20.
        ASSERT_TRUE(eventually([&] { return woken >= i; }));
    }
    Sleep(50); /* room for a second, wrong, wake-up to show */
    stop = true;
    for (HANDLE w : waiters) {
        join_thread(w);
    }
    EXPECT_EQ(woken, sets);
    EXPECT_FALSE(signalled(ev));
}

TEST_F(WaitTest, AutoResetSetsDoNotAddUp)
{
    HANDLE ev = event(false, false);
    SetEvent(ev);
    SetEvent(ev);
    EXPECT_TRUE(signalled(ev));
    EXPECT_FALSE(signalled(ev));
}

TEST_F(WaitTest, ManualResetEventReleasesEveryWaiterUntilReset)
{
    HANDLE ev = event(true, false);
    std::atomic<int> passed{0};
    std::vector<HANDLE> waiters;
    for (int i = 0; i < 5; i++) {
        waiters.push_back(start_thread([&] {
            // A waiter that misses the set would block here for good and hang the join below,
            // since the event is not reset until all five have passed.
            EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
            passed++;
            return 0u;
        }));
    }
    EXPECT_EQ(passed, 0);
    ASSERT_TRUE(SetEvent(ev));
    for (HANDLE w : waiters) {
        join_thread(w);
    }
    EXPECT_EQ(passed, 5);
    EXPECT_TRUE(signalled(ev));
    EXPECT_TRUE(signalled(ev));
    ASSERT_TRUE(ResetEvent(ev));
    EXPECT_FALSE(signalled(ev));
    ASSERT_TRUE(ResetEvent(ev));
    EXPECT_FALSE(signalled(ev));
}

TEST_F(WaitTest, InitialStateIsHonoured)
{
    EXPECT_TRUE(signalled(event(true, true)));
    EXPECT_FALSE(signalled(event(true, false)));
    HANDLE a = event(false, true);
    EXPECT_TRUE(signalled(a));
    EXPECT_FALSE(signalled(a));
}

TEST_F(WaitTest, WaitAnyReturnsLowestSignalledIndexAndConsumesOnlyIt)
{
    HANDLE unset = event(true, false);
    HANDLE manual = event(true, true);
    HANDLE autoev = event(false, true);
    HANDLE sem = semaphore(1, 5);
    // The rows run in order and share state. In the first, manual at index 1 wins over autoev at
    // index 2, so autoev must stay set for the second row to consume. The third takes the
    // semaphore's only unit, which is why the fourth times out and the last falls through to
    // manual.
    struct {
        std::vector<HANDLE> hs;
        DWORD expect;
    } cases[] = {
        {{unset, manual, autoev}, WAIT_OBJECT_0 + 1},
        {{unset, autoev, manual}, WAIT_OBJECT_0 + 1}, /* consumes autoev */
        {{unset, autoev, sem}, WAIT_OBJECT_0 + 2},    /* autoev gone: takes the unit */
        {{unset, autoev, sem}, WAIT_TIMEOUT},
        {{sem, manual}, WAIT_OBJECT_0 + 1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(WaitForMultipleObjects((DWORD)c.hs.size(), c.hs.data(), FALSE, 0), c.expect);
    }
    EXPECT_TRUE(signalled(manual));
}

TEST_F(WaitTest, WaitAnyHonoursTimeOutsAndWakesOnLaterSignal)
{
    HANDLE hs[3] = {event(true, false), event(false, false), semaphore(0, 1)};
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 30), WAIT_TIMEOUT);
    HANDLE setter = start_thread([&] {
        Sleep(20);
        ReleaseSemaphore(hs[2], 1, nullptr);
        return 0u;
    });
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, INFINITE), WAIT_OBJECT_0 + 2);
    join_thread(setter);
    // The successful wait has already taken the single unit that was released.
    EXPECT_FALSE(signalled(hs[2]));
}

TEST_F(WaitTest, WaitAllNeedsEveryObjectAndGivesBackOnFailure)
{
    HANDLE manual = event(true, true);
    HANDLE autoev = event(false, false);
    HANDLE sem = semaphore(1, 1);
    HANDLE hs[3] = {sem, manual, autoev};
    // The semaphore and the manual event are ready but autoev is not, so the wait must fail
    // without keeping the semaphore's unit.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(signalled(sem)) << "a failed wait-all kept the semaphore's unit";
    // The check above took the unit, so it is put back for the second wait-all, which needs all
    // three objects.
    ReleaseSemaphore(sem, 1, nullptr);

    HANDLE setter = start_thread([&] {
        Sleep(20);
        SetEvent(autoev);
        return 0u;
    });
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, INFINITE), WAIT_OBJECT_0);
    join_thread(setter);
    EXPECT_FALSE(signalled(autoev));
    EXPECT_FALSE(signalled(sem));
    EXPECT_TRUE(signalled(manual));
}

TEST_F(WaitTest, InvalidWaitsFail)
{
    HANDLE ev = event(true, true);
    // One more than the 64 objects a Win32 multiple wait accepts.
    HANDLE many[65];
    for (HANDLE &h : many) {
        h = ev;
    }
    HANDLE dup2[2] = {ev, ev};
    HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    // Only the stale value is wanted. No handle may be opened between here and its last use below,
    // since the value could be given out again.
    ASSERT_TRUE(CloseHandle(closed));
    struct {
        DWORD n;
        const HANDLE *hs;
        DWORD error;
    } cases[] = {
        {0, many, ERROR_INVALID_PARAMETER},
        {65, many, ERROR_INVALID_PARAMETER},
        {2, dup2, ERROR_INVALID_PARAMETER},
        {1, &closed, ERROR_INVALID_HANDLE},
    };
    for (auto &c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.n, c.hs, FALSE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    HANDLE nothing = nullptr;
    EXPECT_EQ(WaitForSingleObject(nothing, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(closed));
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST_F(WaitTest, SemaphoreNeverGoesAboveItsMaximum)
{
    HANDLE sem = semaphore(0, 2);
    LONG prev = -1;
    ASSERT_TRUE(ReleaseSemaphore(sem, 2, &prev));
    EXPECT_EQ(prev, 0);
    SetLastError(0);
    // The count is already 2 of 2. A refused release must add nothing, so exactly two of the three
    // probes below succeed.
    EXPECT_FALSE(ReleaseSemaphore(sem, 1, &prev));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TOO_MANY_POSTS);
    EXPECT_TRUE(signalled(sem));
    EXPECT_TRUE(signalled(sem));
    EXPECT_FALSE(signalled(sem));
    // Three units can never fit under a maximum of 2, even with the count at 0; a release of zero
    // units is refused as well.
    EXPECT_FALSE(ReleaseSemaphore(sem, 3, nullptr));
    EXPECT_FALSE(ReleaseSemaphore(sem, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    /* Concurrent posts against a maximum of 3: posts that succeed and units
     * taken must match, and never more than 3 units are available. */
    HANDLE s3 = semaphore(0, 3);
    std::atomic<int> posted{0}, taken{0};
    std::atomic<bool> stop{false};
    std::vector<HANDLE> threads;
    for (int i = 0; i < 4; i++) {
        threads.push_back(start_thread([&] {
            for (int k = 0; k < 2000; k++) {
                // Failure is expected here whenever three units are already waiting, so only the
                // posts that succeed are counted.
                if (ReleaseSemaphore(s3, 1, nullptr)) {
                    posted++;
                }
            }
            return 0u;
        }));
    }
    threads.push_back(start_thread([&] {
        for (;;) {
            // The taker leaves only when a wait fails and stop is set, so units still available
            // are drained first. Otherwise posted and taken could differ.
            if (WaitForSingleObject(s3, 1) == WAIT_OBJECT_0) {
                taken++;
            } else if (stop) {
                return 0u;
            }
        }
    }));
    // The posters must be finished before stop is set, or the taker could leave while units are
    // still being added.
    for (int i = 0; i < 4; i++) {
        join_thread(threads[i]);
    }
    stop = true;
    join_thread(threads[4]);
    EXPECT_EQ(posted, taken);
    EXPECT_GT(posted, 0);
    EXPECT_FALSE(signalled(s3));
    // Taking everything must leave room for the full maximum again: three units fit and a fourth
    // does not.
    EXPECT_TRUE(ReleaseSemaphore(s3, 3, nullptr));
    EXPECT_FALSE(ReleaseSemaphore(s3, 1, nullptr));
}

/* Several single waiters on one semaphore sleep on its futex: each release
 * wakes as many as it added units, and no unit is lost to a waiter that
 * was woken and found it taken. */
TEST_F(WaitTest, SingleWaitersOfASemaphoreShareItsUnits)
{
    HANDLE sem = semaphore(0, 1000000);
    constexpr int WAITERS = 6, UNITS = 20000;
    std::atomic<int> taken{0};
    std::vector<HANDLE> threads;
    for (int i = 0; i < WAITERS; i++) {
        threads.push_back(start_thread([&] {
            while (taken.load() < UNITS) {
                // The timeout makes a waiter look at taken again; once all units are gone, no
                // further release comes to wake it.
                if (WaitForSingleObject(sem, 5) == WAIT_OBJECT_0) {
                    taken++;
                }
            }
            return 0u;
        }));
    }
    for (int left = UNITS; left > 0;) {
        // Mixes releases of three units with single ones: from 20000 left goes to 19997, 19996,
        // 19995, then 3 again. The last round runs 5, 2, 1, 0, so exactly UNITS are released.
        LONG n = left % 5 == 0 && left >= 3 ? 3 : 1;
        ASSERT_TRUE(ReleaseSemaphore(sem, n, nullptr));
        left -= n;
    }
    for (HANDLE t : threads) {
        join_thread(t);
    }
    EXPECT_EQ(taken.load(), UNITS);
    EXPECT_FALSE(signalled(sem));
}

/* Look-ups take no lock: handles opened and closed on several threads while
 * others look up every handle value of the range must each see their own
 * handle work, and a look-up must never return another kind's entry. */
TEST(HandleTable, LookUpsRaceOpensAndClosesSafely)
{
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<HANDLE> threads;
    for (int i = 0; i < 3; i++) {
        threads.push_back(start_thread([&] {
            for (int k = 0; k < 20000; k++) {
                HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                HANDLE sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
                // Each thread checks only handles it opened itself. The semaphore has one unit, so
                // the first probe must succeed and the second must fail.
                if (!ev || !sem || !SetEvent(ev) || !signalled(ev) || !signalled(sem) ||
                    signalled(sem) || strcmp(win32_handle_kind_name(ev), "event") != 0 ||
                    strcmp(win32_handle_kind_name(sem), "semaphore") != 0) {
                    wrong++;
                }
                CloseHandle(ev);
                CloseHandle(sem);
            }
            return 0u;
        }));
    }
    for (int i = 0; i < 2; i++) {
        threads.push_back(start_thread([&] {
            while (!stop) {
                // Starts at 3 because the lower values are not given out as handles. The readers
                // hold nothing open, so any entry may vanish between two look-ups.
                for (intptr_t v = 3; v < 256; v++) {
                    /* Any open handle's entry, whole, or none. */
                    const char *name = win32_handle_kind_name((HANDLE)v);
                    if (name && !*name) {
                        wrong++;
                    }
                }
            }
            return 0u;
        }));
    }
    // The first three threads end by themselves; the two look-up threads run until stop is set, so
    // they can be joined only after that.
    for (int i = 0; i < 3; i++) {
        join_thread(threads[i]);
    }
    stop = true;
    join_thread(threads[3]);
    join_thread(threads[4]);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(WaitTest, CreateRefusesBadArguments)
{
    struct {
        // A negative initial count, an initial count above the maximum, a maximum of zero, and a
        // negative maximum.
        LONG initial, max;
    } bad[] = {{-1, 1}, {2, 1}, {0, 0}, {0, -5}};
    for (auto &b : bad) {
        EXPECT_EQ(CreateSemaphoreA(nullptr, b.initial, b.max, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "named"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
}

TEST_F(WaitTest, HandlesAreNeverZeroOrMinusOneEvenWithStdinClosed)
{
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    // Makes 0 the lowest free descriptor, which the next open would normally get. A handle built
    // from it would equal nullptr and look like a failure.
    close(0);
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Standard input is restored before any check on h, so a failing assertion cannot leave it
    // closed for later tests.
    dup2(saved, 0);
    close(saved);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_GE(win32_handle_poll_fd(h), 3);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(WaitTest, EventHandlesArePollableByGlib)
{
    HANDLE ev = event(true, false);
    GPollFD pfd = {win32_handle_poll_fd(ev), G_IO_IN, 0};
    EXPECT_EQ(g_poll(&pfd, 1, 0), 0);
    SetEvent(ev);
    EXPECT_EQ(g_poll(&pfd, 1, 0), 1);
    EXPECT_TRUE(pfd.revents & G_IO_IN);
}

TEST_F(WaitTest, DuplicatedHandlesShareOneObject)
{
    HANDLE ev = event(false, false);
    HANDLE sem = semaphore(0, 1);
    HANDLE ev2 = nullptr, sem2 = nullptr;
    // ev2 is handed to TearDown below, while sem2 is closed by the test itself.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &ev2, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), sem, GetCurrentProcess(), &sem2, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    handles.push_back(ev2);
    EXPECT_NE(ev, ev2);
    SetEvent(ev);
    // The set made through ev is consumed through ev2, so ev must then read as unset.
    EXPECT_TRUE(signalled(ev2));
    EXPECT_FALSE(signalled(ev));

    /* The count is shared, and survives closing the original. */
    ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    // The unit released through sem already fills the maximum of 1, so the duplicate has no room
    // either.
    EXPECT_FALSE(ReleaseSemaphore(sem2, 1, nullptr));
    // Removed first because TearDown would otherwise close sem a second time and fail.
    handles.erase(std::find(handles.begin(), handles.end(), sem));
    EXPECT_TRUE(CloseHandle(sem));
    EXPECT_TRUE(signalled(sem2));
    EXPECT_TRUE(ReleaseSemaphore(sem2, 1, nullptr));
    EXPECT_TRUE(CloseHandle(sem2));
}

/* A kind of another module: a pipe's read end, signalled while data waits. */
int released_count;
// Only counts its calls and leaves the descriptor alone, so the closing seen at the end of the
// test below is done by the handle table.
int pipe_release(void *)
{
    released_count++;
    return 0;
}
// Waiting for POLLIN makes the handle signalled while the pipe has data. There is no dup_obj, and
// the test expects DuplicateHandle to refuse this kind.
const Win32HandleOps pipe_ops = {
    .name = "test-pipe",
    .wait_events = POLLIN,
    .borrows_fd = false,
    .acquire = nullptr,
    .unacquire = nullptr,
    .dup_obj = nullptr,
    .release = pipe_release,
};

TEST(HandleTable, OtherModulesRegisterKindsOfTheirOwn)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    released_count = 0;
    // The handle takes over p[0], which the test must not close itself; p[1] stays with the test.
    HANDLE h = win32_handle_new(WIN32_HANDLE_KIND_USER + 1, p[0], &pipe_ops, nullptr);
    ASSERT_EQ(h, win32_fd_to_handle(p[0]));
    EXPECT_STREQ(win32_handle_kind_name(h), "test-pipe");
    // A look-up that asks for another kind gets nothing, even though the handle is open.
    EXPECT_EQ(win32_handle_get(h, WIN32_HANDLE_KIND_EVENT), nullptr);

    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);

    HANDLE copy;
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);

    /* A closed handle held by a look-up keeps its descriptor until let go. */
    Win32Handle *e = win32_handle_get(h, WIN32_HANDLE_KIND_USER + 1);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(win32_handle_get(h, WIN32_HANDLE_KIND_NONE), nullptr);
    EXPECT_EQ(released_count, 0);
    // F_GETFD succeeds only on an open descriptor, so this tells whether p[0] is still open
    // without reading from the pipe.
    EXPECT_GE(fcntl(p[0], F_GETFD), 0);
    // Drops the last reference: release runs once and the descriptor is closed, so e must not be
    // used after this.
    win32_handle_put(e);
    EXPECT_EQ(released_count, 1);
    EXPECT_LT(fcntl(p[0], F_GETFD), 0);
    close(p[1]);
}

TEST(HandleTable, PseudoHandlesNeedNoClosing)
{
    // These handles come from getters and not from a create call, so callers may pass them to
    // CloseHandle like others and still get TRUE.
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_TRUE(CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE)));
}

} // namespace
