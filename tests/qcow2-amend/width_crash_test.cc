/*
 * The refcount width change rewrites every refcount block: a process killed
 * at any point of it leaves an image that opens, checks without corruption
 * (leaked clusters are repaired) and holds the same guest disk.
 *
 * The victim is this test program run again as a child, changing widths in
 * a loop until it is killed after a random delay. The delay only chooses
 * where the kill lands; every kill point must pass.
 */
#include "amend_fixture.h"

#include <fcntl.h>
#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace amendtest {
namespace {

class Qcow2WidthCrash : public Qcow2AmendTest {};

/* The child: nothing unless started by the test below. */
TEST_F(Qcow2WidthCrash, DISABLED_ChildChangesWidthsUntilKilled)
{
    const char *image = getenv("YVOR_WIDTH_CHANGE_IMAGE");
    const char *ready_fd = getenv("YVOR_WIDTH_CHANGE_READY_FD");
    if (!image || !ready_fd) {
        GTEST_SKIP() << "started by KilledWidthChangesLeaveARepairableImage";
    }
    std::string msg;
    BlockBackend *blk = open_rw(image, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    const int fd = atoi(ready_fd);
    ASSERT_EQ(::write(fd, "r", 1), 1);
    close(fd);
    /* Bounded, in case nobody kills us. */
    const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
        for (int bits : {1, 64, 2, 32, 4, 8, 16}) {
            ASSERT_EQ(amend(blk, "refcount_bits=" + std::to_string(bits)), 0);
        }
    }
    blk_unref(blk);
}

TEST_F(Qcow2WidthCrash, KilledWidthChangesLeaveARepairableImage)
{
    const std::string f = path("victim");
    BlockBackend *blk = create_open(f, "size=4M,cluster_size=512");
    ASSERT_NE(blk, nullptr);
    Bytes guest(4 << 20, 0);
    for (int64_t off = 0; off < (4 << 20); off += 300 * 1024) {
        const Bytes d = pattern(20000, (int)(off >> 10));
        write(blk, off, d);
        std::copy(d.begin(), d.end(), guest.begin() + off);
    }
    blk_unref(blk);

    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';

    std::mt19937 rng(20261227);
    int repaired = 0;
    for (int round = 0; round < 25; round++) {
        SCOPED_TRACE(round);
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);

        /* Everything the child needs is prepared before the fork: between
         * fork and exec only async-signal-safe calls run. */
        const std::string env_image = "YVOR_WIDTH_CHANGE_IMAGE=" + f;
        const std::string env_fd = "YVOR_WIDTH_CHANGE_READY_FD=" + std::to_string(pipefd[1]);
        std::vector<char *> envp;
        for (char **e = environ; *e; e++) {
            envp.push_back(*e);
        }
        envp.push_back((char *)env_image.c_str());
        envp.push_back((char *)env_fd.c_str());
        envp.push_back(nullptr);
        const char *argv[] = {exe, "--gtest_also_run_disabled_tests",
                              "--gtest_filter=Qcow2WidthCrash.DISABLED_ChildChangesWidthsUntilKilled",
                              nullptr};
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
        char c = 0;
        const ssize_t got = read(pipefd[0], &c, 1);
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
        blk = open_rw(f, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        const CheckRun fixed = check(blk, BDRV_FIX_LEAKS | BDRV_FIX_ERRORS);
        EXPECT_EQ(fixed.ret, 0) << fixed.err;
        EXPECT_EQ(fixed.res.corruptions, 0) << fixed.err;
        repaired += fixed.res.leaks_fixed > 0;
        expect_clean(blk);
        EXPECT_TRUE(read_guest(blk) == guest) << "the guest disk changed";
        blk_unref(blk);
        if (HasFailure()) {
            break;
        }
    }
    /* How many kills landed inside a change (for the log only: where a
     * kill lands is up to timing). */
    RecordProperty("kills_that_left_leaks", repaired);
    expect_7zz(f, guest);
}

} // namespace
} // namespace amendtest
