/*
 * Tests a Win32-style file layer on a Linux host: share modes, creation and deletion, positioned,
 * vectored and overlapped transfers, and drive, device and temporary names. The fixture gives each
 * of its tests a fresh temporary folder and removes it afterwards. The cross-process cases start
 * this same program again with a filter that selects one disabled test; environment variables
 * carry the file and the expected mode, and the exit status carries the verdict back. Drive
 * mappings and the lock fault are set process-wide, so the tests that set them also undo them
 * before they end.
 */
#include "win32_test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../win32/file_internal.h"

extern char **environ;

namespace {

class Files : public ::testing::Test {
protected:
    // Owned by the fixture: allocated in SetUp, freed in TearDown only after the removal command
    // has been built from it.
    char *dir = nullptr;
    void SetUp() override
    {
        dir = g_dir_make_tmp("win32-file-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override
    {
        // Removes whatever a test left behind, device nodes included, so tests need not delete
        // their own files.
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir);
        EXPECT_EQ(system(cmd), 0);
        g_free(dir);
    }
    std::string path(const char *name) { return std::string(dir) + "/" + name; }
    /* A full-disk device node of the test's own: sharing is checked across
     * processes, and other test programs hold /dev/full open meanwhile. */
    std::string full_device()
    {
        std::string p = path("full");
        // The existence check lets a test ask for the node more than once. Making a device node
        // needs privilege; a failure is recorded but the path is still returned, so the caller's
        // open then fails as well.
        if (access(p.c_str(), F_OK) != 0 && mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 7)) < 0) {
            ADD_FAILURE() << "cannot make a device node: " << strerror(errno);
        }
        return p;
    }
    void make_file(const std::string &p, const std::string &data)
    {
        // Passes the length explicitly, so the data may contain zero bytes. A failed assertion
        // here returns from this helper only; the calling test carries on.
        ASSERT_TRUE(g_file_set_contents(p.c_str(), data.data(), (gssize)data.size(), nullptr));
    }
};

// Failure is INVALID_HANDLE_VALUE, not null. By default the file must already exist. The caller
// closes the handle.
HANDLE open_file(const std::string &p, DWORD access, DWORD share, DWORD disp = OPEN_EXISTING,
                 DWORD flags = FILE_ATTRIBUTE_NORMAL)
{
    return CreateFileA(p.c_str(), access, share, nullptr, disp, flags, nullptr);
}

constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;

/* First open (access, share), then a second; whether the second may open. */
TEST_F(Files, ShareModeTable)
{
    std::string p = path("img");
    make_file(p, "data");
    // The check runs both ways: each open must share the access the other one has. In the third
    // case the first open reads and writes and shares reading; the second only reads and shares
    // both, so neither objects. An open with access 0 takes no part, so its share mode of 0 blocks
    // nobody.
    struct Case {
        DWORD a1, s1, a2, s2;
        bool ok;
    } cases[] = {
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
        {RW, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        /* the second open must share the first one's write access */
        {RW, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
        {RW, FILE_SHARE_READ, RW, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {RW, FILE_SHARE_READ | FILE_SHARE_WRITE, RW, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
        {0, 0, GENERIC_READ, FILE_SHARE_READ, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.a1 << "/" << c.s1 << " then " << c.a2
                                        << "/" << c.s2);
        // Stays open across the second open. Both handles are closed before the next case, so no
        // case inherits a sharer from the one before.
        HANDLE h1 = open_file(p, c.a1, c.s1);
        ASSERT_NE(h1, INVALID_HANDLE_VALUE);
        HANDLE h2 = open_file(p, c.a2, c.s2);
        if (c.ok) {
            EXPECT_NE(h2, INVALID_HANDLE_VALUE);
            CloseHandle(h2);
        } else {
            EXPECT_EQ(h2, INVALID_HANDLE_VALUE);
            // The error must be read before another call of the layer can replace it.
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        }
        EXPECT_TRUE(CloseHandle(h1));
    }
}

// CREATE_ALWAYS and _O_TRUNC both empty an existing file, so the share check has to come before
// the truncation. Otherwise a refused open would still have destroyed the data.
TEST_F(Files, CreationOverAnOpenFileLeavesItsData)
{
    std::string p = path("img");
    make_file(p, "precious");
    HANDLE h = open_file(p, RW, FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_file(p, RW, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    /* The C runtime's open takes part too, before truncating. */
    EXPECT_EQ(_open(p.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644), -1);
    // EACCES is how the C runtime calls report what CreateFileA reports as a sharing violation.
    EXPECT_EQ(errno, EACCES);
    /* A runtime reader is admitted: it shares the handle's writing. */
    int fd = _open(p.c_str(), _O_RDONLY | _O_BINARY);
    EXPECT_GE(fd, 0);
    _close(fd);
    // Reads through GLib rather than through CreateFileA, so the contents are checked
    // independently of the share modes. GLib adds a terminating zero, which makes the string
    // comparison valid.
    g_autofree char *data = nullptr;
    ASSERT_TRUE(g_file_get_contents(p.c_str(), &data, nullptr, nullptr));
    EXPECT_STREQ(data, "precious");
    EXPECT_TRUE(CloseHandle(h));

    /* A runtime descriptor refuses a writer that does not share writing. */
    fd = _open(p.c_str(), _O_RDWR | _O_BINARY);
    // This descriptor reads and writes, so a later opener must share both. The writer below shares
    // only reading and is refused; the reader shares both and is admitted.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(open_file(p, RW, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
    HANDLE h2 = open_file(p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_NE(h2, INVALID_HANDLE_VALUE);
    CloseHandle(h2);
    EXPECT_EQ(_close(fd), 0);
    // The very open that was refused above now succeeds, which shows that _close gives up the
    // descriptor's share.
    h2 = open_file(p, RW, FILE_SHARE_READ);
    EXPECT_NE(h2, INVALID_HANDLE_VALUE);
    CloseHandle(h2);
}

TEST_F(Files, DeleteIsRefusedWhileOpenAndForFoldersAndDevices)
{
    std::string p = path("img");
    make_file(p, "x");
    // Shares reading but not deletion, which is what makes both kinds of delete below fail.
    HANDLE h = open_file(p, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileA(p.c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_EQ(_unlink(p.c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(g_file_test(p.c_str(), G_FILE_TEST_EXISTS));
    CloseHandle(h);
    // With FILE_SHARE_DELETE the delete goes through while the handle is still open. After the
    // close the name is gone, so a second delete reports a missing file.
    h = open_file(p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    EXPECT_TRUE(DeleteFileA(p.c_str()));
    CloseHandle(h);
    EXPECT_FALSE(DeleteFileA(p.c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    EXPECT_FALSE(DeleteFileA(dir));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    // The refusal has to come from the layer itself: for root, a plain unlink would really remove
    // the device node, hence the check afterwards that it still exists.
    EXPECT_FALSE(DeleteFileA("/dev/null"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(_unlink("/dev/null"), -1);
    EXPECT_TRUE(g_file_test("/dev/null", G_FILE_TEST_EXISTS));
}

/*
 * Starts this test program again as another process running only the
 * disabled test `test` of FileShareChild, with the YVOR_SHARE_CHILD_*
 * variables of `env` and, for each (from, to) of `fds`, our descriptor
 * `from` as its descriptor `to`. The process id, or -1.
 */
pid_t spawn_child(const char *test, const std::vector<std::string> &env_vars,
                  const std::vector<std::pair<int, int>> &fds = {})
{
    std::string filter = std::string("--gtest_filter=FileShareChild.DISABLED_") + test;
    char *argv[] = {(char *)"/proc/self/exe", filter.data(),
                    (char *)"--gtest_also_run_disabled_tests", nullptr};
    // A copy that owns the strings. The pointers in env refer into it, so it must not change or go
    // away before posix_spawn has returned.
    std::vector<std::string> vars = env_vars;
    std::vector<char *> env;
    for (std::string &v : vars) {
        env.push_back(v.data());
    }
    for (char **v = environ; *v; v++) {
        // Drops share variables left in our own environment so they cannot compete with the ones
        // given. GTEST_ settings go too, since an inherited sharding or report setting could skip
        // the child's single test or overwrite the parent's report.
        if (!g_str_has_prefix(*v, "YVOR_SHARE_CHILD_") && !g_str_has_prefix(*v, "GTEST_")) {
            env.push_back(*v);
        }
    }
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (auto [from, to] : fds) {
        // A descriptor made by dup2 does not carry close-on-exec, so a pipe end opened with
        // O_CLOEXEC reaches the child only under its new number.
        posix_spawn_file_actions_adddup2(&actions, from, to);
    }
    pid_t pid;
    // Returns an error number rather than setting errno, and pid is meaningful only when the
    // result is 0.
    int r = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    return r == 0 ? pid : -1;
}

/* The exit status of a child, or -1 when it did not exit normally. */
int wait_child(pid_t pid)
{
    int status;
    // The test for a negative pid is needed because waitpid(-1) would wait for any child. A failed
    // spawn therefore comes out as -1, which no caller takes for success.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // A child killed by a signal gives -1. A normal exit gives 0 when its checks passed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Runs this test program again as the second process of the share test. */
int run_child(const std::string &file, const char *mode)
{
    // Blocks until the child is done, so whatever the parent holds open stays unchanged during the
    // probe.
    return wait_child(spawn_child("Probe", {"YVOR_SHARE_CHILD_FILE=" + file,
                                            std::string("YVOR_SHARE_CHILD_MODE=") + mode}));
}

TEST_F(Files, ShareModesHoldAcrossProcesses)
{
    std::string p = path("img");
    make_file(p, "data");
    HANDLE h = open_file(p, RW, FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The same file is probed twice, before and after the close, so the refusals in the first run
    // can only come from the handle held here.
    EXPECT_EQ(run_child(p, "held"), 0);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(run_child(p, "free"), 0);
}

/* The second process: "held" while the parent has the file open for
 * writing with FILE_SHARE_READ, "free" after it closed it. */
TEST(FileShareChild, DISABLED_Probe)
{
    const char *file = getenv("YVOR_SHARE_CHILD_FILE");
    const char *mode = getenv("YVOR_SHARE_CHILD_MODE");
    // Fails when the test is run by hand without the variables, instead of passing without having
    // checked anything.
    ASSERT_TRUE(file && mode);
    std::string p = file;
    // Any mode other than "held" counts as free.
    bool held = strcmp(mode, "held") == 0;
    HANDLE w = open_file(p, RW, FILE_SHARE_READ | FILE_SHARE_WRITE);
    // One comparison covers both modes: the open must fail exactly when the parent holds the file.
    EXPECT_EQ(w == INVALID_HANDLE_VALUE, held);
    if (held) {
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    } else {
        CloseHandle(w);
    }
    // Admitted in both modes: the parent shares reading, and this open shares the parent's
    // writing.
    HANDLE r = open_file(p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_NE(r, INVALID_HANDLE_VALUE);
    CloseHandle(r);
    /* A reader that refuses writers cannot join a writer. */
    r = open_file(p, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_EQ(r == INVALID_HANDLE_VALUE, held);
    CloseHandle(r);
    // Asks for writing, which the parent does not share, so it is refused in held mode like the
    // first open above.
    int fd = _open(p.c_str(), _O_RDWR | _O_BINARY);
    EXPECT_EQ(fd < 0, held);
    if (fd >= 0) {
        _close(fd);
    }
    // Deletion is tried only in held mode, where it must fail. In free mode it would remove the
    // file, which the reopen test goes on to use after a free probe.
    if (held) {
        EXPECT_FALSE(DeleteFileA(p.c_str()));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    }
}

TEST_F(Files, ReopenChangesAccessWithoutLosingProtection)
{
    std::string p = path("img");
    make_file(p, "data");
    HANDLE ro = open_file(p, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    /* A plain second open for writing is refused by the first handle... */
    EXPECT_EQ(open_file(p, RW, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
    /* ...a reopen of it is not, and others are still kept out. */
    HANDLE rw = win32_file_reopen(ro, RW, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(rw, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_file(p, RW, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
    // The child's reader that refuses writers must fail too, which holds only if the reopened
    // handle counts as a writer for other processes.
    EXPECT_EQ(run_child(p, "held"), 0);
    DWORD n;
    OVERLAPPED ov = {};
    // Shows that the new handle really has write access, which the old one lacked. The zeroed
    // OVERLAPPED puts the bytes at offset 0.
    EXPECT_TRUE(WriteFile(rw, "DA", 2, &n, &ov));
    // The old handle goes first, and the next probe checks that the protection now rests on the
    // new handle alone.
    EXPECT_TRUE(CloseHandle(ro));
    EXPECT_EQ(run_child(p, "held"), 0);
    EXPECT_TRUE(CloseHandle(rw));
    EXPECT_EQ(run_child(p, "free"), 0);

    /* An abandoned reopen gives the old handle its protection back. */
    rw = open_file(p, RW, FILE_SHARE_READ);
    ASSERT_NE(rw, INVALID_HANDLE_VALUE);
    // The opposite direction, from read and write down to read only. The abort takes the old
    // handle and comes after the new one is closed.
    HANDLE ro2 = win32_file_reopen(rw, GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(ro2, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(ro2));
    win32_file_reopen_abort(rw);
    // Passes only if the old handle is again known as a writer that shares nothing but reading.
    EXPECT_EQ(run_child(p, "held"), 0);
    EXPECT_TRUE(CloseHandle(rw));
}

/* Descriptors of a child that holds a file: it writes one byte to the
 * first once it has the file, and closes it when the second reaches its
 * end. */
constexpr int CHILD_READY_FD = 100, CHILD_GO_FD = 101;

/* In a child: takes the user the parent named, if any; false on failure. */
bool become_child_user()
{
    const char *uid = getenv("YVOR_SHARE_CHILD_UID");
    const char *gid = getenv("YVOR_SHARE_CHILD_GID");
    if (!uid || !gid) {
        return true;
    }
    // The order matters: dropping the groups and changing the group id need the privilege that
    // setuid gives away. The last check rejects a named user whose id is 0, because root would
    // ignore the file's mode bits.
    return setgroups(0, nullptr) == 0 && setgid((gid_t)atol(gid)) == 0 &&
           setuid((uid_t)atol(uid)) == 0 && getuid() != 0;
}

/*
 * Two processes of an unprivileged user on a file it may write but not
 * read (mode 0222): no second descriptor for reading can be had, and the
 * share modes must hold all the same. Run as root, the children become
 * "nobody"; run as anyone else, they stay that user.
 */
TEST_F(Files, WriteOnlyShareModesHoldAcrossProcesses)
{
    std::vector<std::string> env;
    // Root may read a file whatever its mode, so the case would not arise without changing user.
    if (geteuid() == 0) {
        struct passwd *pw = getpwnam("nobody");
        if (!pw) {
            GTEST_SKIP() << "no user \"nobody\" to run the two processes as";
        }
        // Walks up the parents, for example from /tmp/x to /tmp and then to /, where the loop ends
        // without checking the root itself. For "/tmp" rfind gives 0, and the max with 1 keeps the
        // "/" instead of an empty string. The folder itself is passed over, since its mode is set
        // just below.
        for (std::string d = dir; d.size() > 1; d = d.substr(0, std::max<size_t>(1, d.rfind('/')))) {
            struct stat st;
            if (d != dir && (stat(d.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))) {
                GTEST_SKIP() << d << " does not let other users through";
            }
        }
        // The temporary folder is made accessible to its owner only, so another user could not
        // reach the file in it.
        ASSERT_EQ(chmod(dir, 0755), 0);
        env.push_back("YVOR_SHARE_CHILD_UID=" + std::to_string(pw->pw_uid));
        env.push_back("YVOR_SHARE_CHILD_GID=" + std::to_string(pw->pw_gid));
    }
    std::string p = path("wo");
    make_file(p, "data");
    // Done after the contents are written. chmod sets the exact bits, whatever the umask.
    ASSERT_EQ(chmod(p.c_str(), 0222), 0);
    env.push_back("YVOR_SHARE_CHILD_FILE=" + p);

    int ready[2], go[2];
    // Close-on-exec keeps the original pipe ends out of the children. A holder that inherited
    // go[1] would keep its own pipe open and never see its end.
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    pid_t holder = spawn_child("HoldWriteOnly", env, {{ready[1], CHILD_READY_FD}, {go[0], CHILD_GO_FD}});
    // Once the parent's copy is closed, the read below returns 0 if the holder dies before it
    // reports, instead of blocking for ever.
    close(ready[1]);
    close(go[0]);
    EXPECT_GT(holder, 0);
    char c = 0;
    bool holding = holder > 0 && read(ready[0], &c, 1) == 1;
    EXPECT_TRUE(holding) << "the first process did not get the file";
    if (holding) {
        std::vector<std::string> held = env;
        held.push_back("YVOR_SHARE_CHILD_MODE=held");
        EXPECT_EQ(wait_child(spawn_child("ProbeWriteOnly", held)), 0);
    }
    // This is the holder's signal to finish. It must come before the wait, or parent and child
    // would wait for each other.
    close(go[1]);
    EXPECT_EQ(wait_child(holder), 0);
    close(ready[0]);
    // Only now is the holder known to have exited, so the probe expects a free file.
    env.push_back("YVOR_SHARE_CHILD_MODE=free");
    EXPECT_EQ(wait_child(spawn_child("ProbeWriteOnly", env)), 0);
}

TEST(FileShareChild, DISABLED_HoldWriteOnly)
{
    const char *file = getenv("YVOR_SHARE_CHILD_FILE");
    ASSERT_TRUE(file);
    ASSERT_TRUE(become_child_user());
    /* What makes this case: the file cannot be opened for reading. */
    EXPECT_EQ(open(file, O_RDONLY | O_CLOEXEC), -1);
    // Shares nothing, so every other open with access must be refused while this handle lives.
    HANDLE h = open_file(file, GENERIC_WRITE, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // Sent only after the open succeeded. If an assertion fails earlier, the process exits, its
    // pipe end closes, and the parent reads no byte.
    ASSERT_EQ(write(CHILD_READY_FD, "r", 1), 1);
    char c;
    // Ends when read returns 0, once the parent has closed its end, or on an error.
    while (read(CHILD_GO_FD, &c, 1) > 0) {
    }
    DWORD n;
    OVERLAPPED ov = {};
    // Comes after the parent's held probe, so it also shows that the refused opens and the refused
    // delete did not harm this handle.
    EXPECT_TRUE(WriteFile(h, "DA", 2, &n, &ov));
    EXPECT_TRUE(CloseHandle(h));
}

/* The second process: "held" while the first has the file for writing
 * with share mode 0, "free" after it closed it. */
TEST(FileShareChild, DISABLED_ProbeWriteOnly)
{
    const char *file = getenv("YVOR_SHARE_CHILD_FILE");
    const char *mode = getenv("YVOR_SHARE_CHILD_MODE");
    ASSERT_TRUE(file && mode);
    ASSERT_TRUE(become_child_user());
    bool held = strcmp(mode, "held") == 0;
    // The two extremes, sharing nothing and sharing everything. In held mode even the second is
    // refused, because the holder shares nothing.
    for (DWORD share : {0u, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}) {
        SCOPED_TRACE(share);
        HANDLE h = open_file(file, GENERIC_WRITE, share);
        EXPECT_EQ(h == INVALID_HANDLE_VALUE, held);
        if (held) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        } else {
            EXPECT_TRUE(CloseHandle(h));
        }
    }
    // Write only, since the file's mode allows no reading.
    int fd = _open(file, _O_WRONLY | _O_BINARY);
    EXPECT_EQ(fd < 0, held);
    if (fd >= 0) {
        _close(fd);
    }
    if (held) {
        EXPECT_FALSE(DeleteFileA(file));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    }
}

/* Where no lock can be taken, an open that keeps others from reading or
 * writing is refused rather than protected in this process only. */
TEST_F(Files, OpensThatKeepOthersOutAreRefusedWhereNoLockCanBeTaken)
{
    std::string p = path("img");
    make_file(p, "data");
    // A lock is needed as soon as an open with access leaves out reading or writing. The third
    // case shares writing and deletion but keeps readers out, so it is refused.
    struct Case {
        DWORD access, share;
        bool ok;
    } cases[] = {
        {RW, FILE_SHARE_READ, false},
        {GENERIC_READ, 0, false},
        {GENERIC_WRITE, FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
        {RW, FILE_SHARE_READ | FILE_SHARE_WRITE, true}, /* refuses only delete */
        {RW, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        {0, 0, true}, /* no access: no part in sharing */
    };
    // The fault stays on until it is switched off below. Only EXPECT checks are used in between,
    // because a failing ASSERT would return early and leave it on for later tests.
    win32_file_set_lock_fault(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.access << "/" << c.share);
        HANDLE h = open_file(p, c.access, c.share);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        } else {
            // A different error from a sharing violation: nobody else has the file open here, but
            // the protection asked for cannot be given.
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_LOCK_FAILED);
        }
    }
    /* The C runtime's opens refuse others only delete. */
    int fd = _open(p.c_str(), _O_RDWR | _O_BINARY);
    EXPECT_GE(fd, 0);
    _close(fd);
    win32_file_set_lock_fault(false);
    // The first case of the table again, now granted. It also shows that the refused opens left no
    // share behind.
    HANDLE h = open_file(p, RW, FILE_SHARE_READ);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST_F(Files, PositionedTransfersAndSizes)
{
    std::string p = path("f");
    HANDLE h = open_file(p, RW, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov = {};
    // The offset in the OVERLAPPED is used although the handle was opened without
    // FILE_FLAG_OVERLAPPED.
    win32_overlapped_set_offset(&ov, 1000);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "abcdef", 6, &n, &ov));
    EXPECT_EQ(n, 6u);
    LARGE_INTEGER size;
    EXPECT_TRUE(GetFileSizeEx(h, &size));
    // 1000 bytes of gap plus the 6 written.
    EXPECT_EQ(size.QuadPart, 1006);

    char buf[16];
    // Three bytes remain between 1003 and the end at 1006, so a 16-byte request succeeds with 3.
    win32_overlapped_set_offset(&ov, 1003);
    EXPECT_TRUE(ReadFile(h, buf, sizeof(buf), &n, &ov)); /* short at the end */
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(memcmp(buf, "def", 3), 0);
    win32_overlapped_set_offset(&ov, 1006);
    EXPECT_FALSE(ReadFile(h, buf, sizeof(buf), &n, &ov)); /* at the end */
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_HANDLE_EOF);
    EXPECT_EQ(n, 0u);

    /* The file pointer did not move; SetEndOfFile cuts at it. */
    LARGE_INTEGER d, pos;
    d.QuadPart = 0;
    // A move by 0 from the current position only asks where the pointer is.
    EXPECT_TRUE(SetFilePointerEx(h, d, &pos, FILE_CURRENT));
    EXPECT_EQ(pos.QuadPart, 0);
    d.QuadPart = 1002;
    EXPECT_TRUE(SetFilePointerEx(h, d, nullptr, FILE_BEGIN));
    EXPECT_TRUE(SetEndOfFile(h));
    // Starts nonzero so the check can tell that the call really stores the high half.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(h, &high), 1002u);
    EXPECT_EQ(high, 0u);
    d.QuadPart = -1;
    EXPECT_FALSE(SetFilePointerEx(h, d, nullptr, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));

    /* Opening a folder, a missing file, a file that exists with CREATE_NEW. */
    EXPECT_EQ(open_file(dir, GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(open_file(path("missing"), GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(open_file(p, GENERIC_READ, FILE_SHARE_READ, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
    h = open_file(p, GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS);
    // Read after a successful open: OPEN_ALWAYS reports through the last error that the file was
    // already there.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(h);
    std::string longname(PATH_MAX + 10, 'a');
    EXPECT_EQ(open_file(longname, GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILENAME_EXCED_RANGE);
}

/* One stretch of the file through a vector longer than the host takes in
 * one call, with empty elements; the end of the file; the failures. */
TEST_F(Files, VectoredTransfers)
{
    std::string p = path("v");
    for (DWORD flags : {(DWORD)FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED}) {
        SCOPED_TRACE(flags);
        // CREATE_ALWAYS empties the file left by the first round, so the size checks hold for both
        // kinds of handle.
        HANDLE h = open_file(p, RW, FILE_SHARE_READ, CREATE_ALWAYS, flags);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // With an IOV_MAX of 1024 this makes 2125 elements of 3 bytes, 6375 bytes in all, plus 22
        // empty elements. That takes at least three host calls, so the split between calls is
        // exercised.
        constexpr int N = IOV_MAX * 2 + 77;
        // The extra 100 bytes of 'x' reveal a read that stores more than the file holds.
        std::vector<char> out(N * 3), in(N * 3 + 100, 'x');
        for (size_t i = 0; i < out.size(); i++) {
            out[i] = (char)('a' + i % 26);
        }
        std::vector<struct iovec> v;
        for (int i = 0; i < N; i++) {
            v.push_back({out.data() + i * 3, 3});
            if (i % 100 == 0) {
                v.push_back({out.data(), 0});
            }
        }
        size_t moved = 0;
        // Done when the call returns, also on the overlapped handle: the count is available at
        // once and no completion is awaited.
        EXPECT_TRUE(win32_file_transfer_vector(h, true, v.data(), (int)v.size(), 10, &moved));
        EXPECT_EQ(moved, out.size());
        LARGE_INTEGER size;
        EXPECT_TRUE(GetFileSizeEx(h, &size));
        EXPECT_EQ(size.QuadPart, (LONGLONG)out.size() + 10);

        /* Read back in two elements, the second running past the end. */
        struct iovec r[2] = {{in.data(), 5}, {in.data() + 5, in.size() - 5}};
        EXPECT_TRUE(win32_file_transfer_vector(h, false, r, 2, 10, &moved));
        EXPECT_EQ(moved, out.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
        EXPECT_EQ(in[out.size()], 'x');
        /* At and past the end: nothing, and no error. */
        EXPECT_TRUE(win32_file_transfer_vector(h, false, r, 2, out.size() + 10, &moved));
        EXPECT_EQ(moved, 0u);
        // Unlike ReadFile, which fails with ERROR_HANDLE_EOF at the end, the vector call succeeds
        // with a count of 0.
        EXPECT_TRUE(win32_file_transfer_vector(h, false, r, 2, 1u << 30, &moved));
        EXPECT_EQ(moved, 0u);
        /* A stretch that would end past 2^63 - 1. */
        EXPECT_FALSE(win32_file_transfer_vector(h, false, r, 2, INT64_MAX - 10, &moved));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(CloseHandle(h));
    }
    HANDLE h = open_file(p, GENERIC_READ, FILE_SHARE_READ);
    char c;
    struct iovec one = {&c, 1};
    // Starts at 7 to show that a failed call sets the count to 0.
    size_t moved = 7;
    EXPECT_FALSE(win32_file_transfer_vector(h, true, &one, 1, 0, &moved));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(moved, 0u);
    CloseHandle(h);
    h = open_file(full_device().c_str(), RW, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_FALSE(win32_file_transfer_vector(h, true, &one, 1, 0, &moved));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DISK_FULL);
    CloseHandle(h);
}

TEST_F(Files, FullDiskAndFailedReadsAreErrors)
{
    HANDLE h = open_file(full_device().c_str(), RW, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov = {};
    DWORD n = 1;
    // The count starts at 1, so the check for 0 below proves that the failed write stored it.
    EXPECT_FALSE(WriteFile(h, "abc", 3, &n, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DISK_FULL);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(FlushFileBuffers(h));
    CloseHandle(h);

    /* Address 0 of the process's memory is never mapped: EIO. */
    h = open_file("/proc/self/mem", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[8];
    EXPECT_FALSE(ReadFile(h, buf, sizeof(buf), &n, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_DEVICE);
    CloseHandle(h);
}

TEST_F(Files, OverlappedTransfersCompleteThroughThePort)
{
    std::string p = path("ov");
    HANDLE h = open_file(p, RW, FILE_SHARE_READ, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    // Tying a file returns the port itself. The key 42 comes back with each of the file's
    // completions.
    EXPECT_EQ(CreateIoCompletionPort(h, port, 42, 0), port);
    EXPECT_EQ(CreateIoCompletionPort(h, port, 42, 0), nullptr); /* tied once */
    // Manual reset and initially unset, so one signal lasts until it is checked at the end.
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    constexpr int N = 64;
    // Static because buffers and OVERLAPPED structures must outlive their transfers. A failing
    // ASSERT leaves the test while writes may still be under way.
    static char bufs[N][512];
    static OVERLAPPED ovs[N];
    for (int i = 0; i < N; i++) {
        memset(bufs[i], 'a' + i % 26, sizeof(bufs[i]));
        ovs[i] = {};
        win32_overlapped_set_offset(&ovs[i], (uint64_t)i * 512);
        ovs[i].hEvent = ev;
        EXPECT_FALSE(WriteFile(h, bufs[i], 512, nullptr, &ovs[i]));
        // FALSE with ERROR_IO_PENDING is the normal start of an overlapped transfer; its result
        // arrives through the port.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    }
    std::vector<bool> seen(N);
    for (int i = 0; i < N; i++) {
        DWORD n;
        ULONG_PTR key;
        OVERLAPPED *ov;
        // Completions may arrive in any order. The ten-second limit turns a lost one into a
        // failure instead of a hang.
        ASSERT_TRUE(GetQueuedCompletionStatus(port, &n, &key, &ov, 10000));
        EXPECT_EQ(key, 42u);
        EXPECT_EQ(n, 512u);
        // The returned pointer identifies the transfer: its distance from the start of the array
        // is the block number. With duplicates ruled out, 64 completions account for all 64
        // writes.
        int idx = (int)(ov - ovs);
        ASSERT_TRUE(idx >= 0 && idx < N);
        EXPECT_FALSE(seen[idx]);
        seen[idx] = true;
        EXPECT_EQ(ov->Internal, STATUS_SUCCESS);
    }
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);

    /* A read past the end fails at completion with the end-of-file status. */
    char buf[512];
    OVERLAPPED rov = {};
    // The file ends at 64 * 512 = 32768, and this read starts 4096 bytes beyond that.
    win32_overlapped_set_offset(&rov, (uint64_t)N * 512 + 4096);
    EXPECT_FALSE(ReadFile(h, buf, sizeof(buf), nullptr, &rov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    DWORD n;
    ULONG_PTR key;
    OVERLAPPED *ov;
    // FALSE with a non-null OVERLAPPED means that a transfer failed. The timeout below also
    // returns FALSE, but with a null pointer, and that is how a caller tells them apart.
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &n, &key, &ov, 10000));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_HANDLE_EOF);
    EXPECT_EQ(ov, &rov);
    EXPECT_EQ(rov.Internal, STATUS_END_OF_FILE);
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &n, &key, &ov, 0));
    EXPECT_EQ(GetLastError(), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(ov, nullptr);

    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(CloseHandle(port));
    CloseHandle(ev);
    g_autofree char *data = nullptr;
    gsize len;
    ASSERT_TRUE(g_file_get_contents(p.c_str(), &data, &len, nullptr));
    ASSERT_EQ(len, (gsize)N * 512);
    for (int i = 0; i < N; i++) {
        // One byte from inside each block is enough to show that the block landed at its own
        // offset.
        EXPECT_EQ(data[i * 512 + 100], 'a' + i % 26);
    }
}

TEST_F(Files, DrivesDevicesAndNames)
{
    std::string p = path("disk0");
    make_file(p, std::string(4096, 'z'));
    win32_file_set_device_dir(dir);
    // Ties the letter to a root folder and a device file. Paths on the drive resolve under the
    // folder, while the device form of the name opens the file. The letter is given in lower case
    // and used in upper case below.
    ASSERT_TRUE(win32_file_set_drive('q', dir, p.c_str(), DRIVE_CDROM));
    char host[PATH_MAX];
    struct {
        const char *name;
        std::string want;
    } names[] = {
        {"\\\\.\\disk0", p},
        {"//./disk0", p},
        {"\\\\.\\Q:", p},
        {"Q:\\sub\\f.img", std::string(dir) + "/sub/f.img"},
        {"rel\\x", "rel/x"},
    };
    for (const auto &n : names) {
        ASSERT_TRUE(win32_file_host_name(n.name, host)) << n.name;
        EXPECT_EQ(host, n.want) << n.name;
    }
    // Names with ".." must not lead out of the device folder.
    EXPECT_FALSE(win32_file_host_name("\\\\.\\..", host));
    EXPECT_FALSE(win32_file_host_name("\\\\.\\a\\..\\..\\etc", host));
    EXPECT_FALSE(win32_file_host_name("R:\\x", host));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);

    char drives[64];
    DWORD len = GetLogicalDriveStringsA(sizeof(drives), drives);
    // One drive gives "Q:\" and its zero, 4 characters; the extra zero that ends the list is not
    // counted.
    EXPECT_EQ(len, 4u);
    EXPECT_STREQ(drives, "Q:\\");
    EXPECT_EQ(GetDriveTypeA("Q:\\"), (UINT)DRIVE_CDROM);
    EXPECT_EQ(GetDriveTypeA("C:\\"), (UINT)DRIVE_NO_ROOT_DIR);
    DWORD spc, bps, freec, total;
    EXPECT_TRUE(GetDiskFreeSpaceA("Q:\\", &spc, &bps, &freec, &total));
    // A power of two has a single bit set, so ANDing it with itself minus one gives 0, as in 512 &
    // 511.
    EXPECT_TRUE(bps >= 512 && (bps & (bps - 1)) == 0);
    ULARGE_INTEGER avail, tot, fr;
    EXPECT_TRUE(GetDiskFreeSpaceExA("Q:\\", &avail, &tot, &fr));
    EXPECT_GT(tot.QuadPart, 0u);

    HANDLE h = open_file("\\\\.\\Q:", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DISK_GEOMETRY_EX g;
    DWORD got;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof(g),
                                &got, nullptr));
    // The disk size is the length of the file behind the device, and the sector size agrees with
    // the one reported for free space.
    EXPECT_EQ(g.DiskSize.QuadPart, 4096);
    EXPECT_EQ(g.Geometry.BytesPerSector, bps);
    EXPECT_TRUE(DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_FALSE(DeviceIoControl(h, 0x12345, nullptr, 0, nullptr, 0, &got, nullptr));
    CloseHandle(h);
    DWORD hi;
    EXPECT_EQ(GetCompressedFileSizeA(p.c_str(), &hi), 4096u);

    // Both settings outlive the test object, so they are cleared before the fixture removes the
    // folder they point to. The two checks after this confirm that the names no longer resolve.
    win32_file_set_drive('q', nullptr, nullptr, 0);
    win32_file_set_device_dir(nullptr);
    EXPECT_EQ(GetDriveTypeA("Q:"), (UINT)DRIVE_NO_ROOT_DIR);
    EXPECT_FALSE(win32_file_host_name("\\\\.\\disk0", host));
}

TEST_F(Files, TempNamesAndCurrentDirectory)
{
    char tmp[PATH_MAX];
    DWORD n = GetTempPathA(sizeof(tmp), tmp);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(tmp[n - 1], '/');
    // With too small a buffer the result is the size needed, which is larger than the size passed
    // in.
    EXPECT_GT(GetTempPathA(1, tmp), 1u);
    char name[PATH_MAX];
    // A number of 0 asks the call to choose one and create the file. Only three characters of the
    // prefix are used, so "yvoq" becomes "yvo".
    UINT u = GetTempFileNameA(dir, "yvoq", 0, name);
    ASSERT_NE(u, 0u);
    EXPECT_TRUE(g_str_has_prefix(name, (std::string(dir) + "/yvo").c_str()));
    EXPECT_TRUE(g_str_has_suffix(name, ".tmp"));
    EXPECT_TRUE(g_file_test(name, G_FILE_TEST_IS_REGULAR));
    // A nonzero number is used as given and returned, and appears in the name as upper-case hex
    // without padding.
    EXPECT_EQ(GetTempFileNameA(dir, "yvo", 0x1A, name), 0x1Au);
    EXPECT_EQ(std::string(name), std::string(dir) + "/yvo1A.tmp");
    char cwd[PATH_MAX];
    n = GetCurrentDirectoryA(sizeof(cwd), cwd);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(strlen(cwd), n);
    // On success the length leaves out the final zero; when the buffer is too small the needed
    // size includes it, hence n + 1.
    EXPECT_EQ(GetCurrentDirectoryA(1, cwd), n + 1);
}

} // namespace
