/*
 * Whole-image operations killed part way: a process killed at any point of
 * a refcount width change (which rewrites every refcount block), a shrink
 * or an emptying leaves an image that opens, checks without corruption (leaked
 * clusters are repaired) and holds the guest disk it had before or after.
 *
 * The victim is this test program run again as a child, repeating the
 * operation in a loop until it is killed after a random delay. The delay
 * only chooses where the kill lands; every kill point must pass.
 */
#include "amend_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <functional>
#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace amendtest {
namespace {

class Qcow2Crash : public Qcow2AmendTest {
protected:
    /* Starts the child test `child` on `file` `rounds` times, kills it at a
     * random point and runs `verify` on the image reopened writable. */
    void kill_rounds(const std::string &file, const char *child, int rounds,
                     const std::function<void(BlockBackend *)> &verify);
};

/* The image the child works on, once it has opened it (null: not started by
 * a parent). */
static BlockBackend *child_open(std::string *msg)
{
    const char *image = getenv("YVOR_CRASH_IMAGE");
    const char *ready_fd = getenv("YVOR_CRASH_READY_FD");
    if (!image || !ready_fd) {
        return nullptr;
    }
    BlockBackend *blk = testimg::open_backend(image, "qcow2", BDRV_O_READ_WRITE, msg, nullptr,
                                              BLK_PERM_RESIZE);
    if (blk) {
        const int fd = atoi(ready_fd);
        EXPECT_EQ(::write(fd, "r", 1), 1);
        close(fd);
    }
    return blk;
}

/* The image of the tests: 4 MiB of 512-byte clusters with data here and
 * there. */
static const uint64_t kDisk = 4 << 20;

static Bytes fill(BlockBackend *blk)
{
    Bytes guest(kDisk, 0);
    for (uint64_t off = 0; off < kDisk; off += 300 * 1024) {
        const Bytes d = pattern(20000, (int)(off >> 10));
        EXPECT_EQ(blk_pwrite(blk, (int64_t)off, d.data(), (int)d.size(), (BdrvRequestFlags)0),
                  (int)d.size());
        std::copy(d.begin(), d.end(), guest.begin() + (long)off);
    }
    return guest;
}

TEST_F(Qcow2Crash, DISABLED_ChildChangesWidthsUntilKilled)
{
    std::string msg;
    BlockBackend *blk = child_open(&msg);
    if (!blk) {
        GTEST_SKIP() << "started by KilledWidthChangesLeaveARepairableImage " << msg;
    }
    /* Bounded, in case nobody kills us. */
    const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
        for (int bits : {1, 64, 2, 32, 4, 8, 16}) {
            ASSERT_EQ(amend(blk, "refcount_bits=" + std::to_string(bits)), 0);
        }
    }
    blk_unref(blk);
}

TEST_F(Qcow2Crash, DISABLED_ChildEmptiesAndRefillsUntilKilled)
{
    std::string msg;
    BlockBackend *blk = child_open(&msg);
    if (!blk) {
        GTEST_SKIP() << "started by KilledEmptyingLeavesARepairableImage " << msg;
    }
    const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
        BlockDriverState *bs = blk_bs(blk);
        ASSERT_EQ(bs->drv->bdrv_make_empty(bs), 0);
        fill(blk);
        ASSERT_EQ(blk_flush(blk), 0);
    }
    blk_unref(blk);
}

TEST_F(Qcow2Crash, DISABLED_ChildShrinksAndRegrowsUntilKilled)
{
    std::string msg;
    BlockBackend *blk = child_open(&msg);
    if (!blk) {
        GTEST_SKIP() << "started by KilledShrinksLeaveARepairableImage " << msg;
    }
    const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
        ASSERT_EQ(blk_truncate(blk, 1 << 20, PREALLOC_MODE_OFF, nullptr), 0);
        ASSERT_EQ(blk_truncate(blk, (int64_t)kDisk, PREALLOC_MODE_OFF, nullptr), 0);
        fill(blk);
        ASSERT_EQ(blk_flush(blk), 0);
    }
    blk_unref(blk);
}

/* Every 512-byte cluster of `got` holds what `guest` has there or zeroes. */
static void expect_data_or_zeroes(const Bytes &got, const Bytes &guest)
{
    for (size_t c = 0; c < got.size() && c < guest.size(); c += 512) {
        const bool same = memcmp(&got[c], &guest[c], 512) == 0;
        const bool zero = std::all_of(got.begin() + (long)c, got.begin() + (long)c + 512,
                                      [](uint8_t x) { return x == 0; });
        if (!same && !zero) {
            ADD_FAILURE() << "cluster at " << c << " holds neither its data nor zeroes";
            return;
        }
    }
}

void Qcow2Crash::kill_rounds(const std::string &file, const char *child, int rounds,
                             const std::function<void(BlockBackend *)> &verify)
{
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    const std::string filter = std::string("--gtest_filter=Qcow2Crash.") + child;

    std::mt19937 rng(20261227);
    int repaired = 0;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);

        /* Everything the child needs is prepared before the fork: between
         * fork and exec only async-signal-safe calls run. */
        const std::string env_image = "YVOR_CRASH_IMAGE=" + file;
        const std::string env_fd = "YVOR_CRASH_READY_FD=" + std::to_string(pipefd[1]);
        std::vector<char *> envp;
        for (char **e = environ; *e; e++) {
            envp.push_back(*e);
        }
        envp.push_back((char *)env_image.c_str());
        envp.push_back((char *)env_fd.c_str());
        envp.push_back(nullptr);
        const char *argv[] = {exe, "--gtest_also_run_disabled_tests", filter.c_str(), nullptr};
        const int devnull = ::open("/dev/null", O_WRONLY);
        ASSERT_GE(devnull, 0);

        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipefd[0]);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execve(exe, (char *const *)argv, envp.data());
            _exit(127);
        }
        close(devnull);
        close(pipefd[1]);
        /* The child says when it has the image open (bounded generously). */
        struct pollfd pfd = {pipefd[0], POLLIN, 0};
        char c = 0;
        const ssize_t got = poll(&pfd, 1, 120 * 1000) == 1 ? read(pipefd[0], &c, 1) : -1;
        close(pipefd[0]);
        if (got == 1) {
            usleep(std::uniform_int_distribution<unsigned>(0, 60000)(rng));
        }
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(got, 1) << "the child did not start";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

        std::string msg;
        testing::internal::CaptureStderr();
        BlockBackend *blk = open_rw(file, &msg);
        const std::string open_err = testing::internal::GetCapturedStderr();
        ASSERT_NE(blk, nullptr) << msg << "\n" << open_err;
        const CheckRun fixed = check(blk, BDRV_FIX_LEAKS | BDRV_FIX_ERRORS);
        EXPECT_EQ(fixed.ret, 0) << fixed.err;
        EXPECT_EQ(fixed.res.corruptions, 0) << fixed.err;
        /* Only leaks: no count was ever too low. */
        EXPECT_EQ(fixed.res.corruptions_fixed, 0) << fixed.err;
        repaired += fixed.res.leaks_fixed > 0 || !open_err.empty();
        expect_clean(blk);
        verify(blk);
        blk_unref(blk);
        if (HasFailure()) {
            break;
        }
    }
    /* How many kills left something to repair (for the log only: where a
     * kill lands is up to timing). */
    RecordProperty("kills_that_left_repairs", repaired);
}

TEST_F(Qcow2Crash, KilledWidthChangesLeaveARepairableImage)
{
    const std::string f = path("victim");
    BlockBackend *blk = create_open(f, "size=4M,cluster_size=512");
    ASSERT_NE(blk, nullptr);
    const Bytes guest = fill(blk);
    blk_unref(blk);

    kill_rounds(f, "DISABLED_ChildChangesWidthsUntilKilled", 25, [&](BlockBackend *b) {
        EXPECT_TRUE(read_guest(b) == guest) << "the guest disk changed";
    });
    expect_7zz(f, guest);
}

/* Emptying marks the image dirty while it rebuilds the counts: a kill
 * leaves it for the repair at the next open. Every cluster holds what it
 * held before the emptying or zeroes. */
TEST_F(Qcow2Crash, KilledEmptyingLeavesARepairableImage)
{
    const std::string f = path("victim");
    BlockBackend *blk = create_open(f, "size=4M,cluster_size=512");
    ASSERT_NE(blk, nullptr);
    const Bytes guest = fill(blk);
    blk_unref(blk);

    kill_rounds(f, "DISABLED_ChildEmptiesAndRefillsUntilKilled", 25, [&](BlockBackend *b) {
        const Bytes got = read_guest(b);
        ASSERT_EQ(got.size(), guest.size());
        expect_data_or_zeroes(got, guest);
    });
}

/* A shrink cuts the tables before it writes the new size: killed in
 * between, the image is as large as before, with zeroes past the new end.
 * Below the new end nothing changes. */
TEST_F(Qcow2Crash, KilledShrinksLeaveARepairableImage)
{
    const std::string f = path("victim");
    BlockBackend *blk = create_open(f, "size=4M,cluster_size=512");
    ASSERT_NE(blk, nullptr);
    const Bytes guest = fill(blk);
    blk_unref(blk);

    kill_rounds(f, "DISABLED_ChildShrinksAndRegrowsUntilKilled", 25, [&](BlockBackend *b) {
        const Bytes got = read_guest(b);
        ASSERT_TRUE(got.size() == (1u << 20) || got.size() == kDisk) << got.size();
        EXPECT_TRUE(Bytes(got.begin(), got.begin() + (1 << 20)) ==
                    Bytes(guest.begin(), guest.begin() + (1 << 20)))
            << "data below the new end changed";
        expect_data_or_zeroes(got, guest);
    });
}

} // namespace
} // namespace amendtest
