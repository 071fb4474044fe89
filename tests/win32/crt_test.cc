/*
 * Exercises CRT-style file, environment, time, module path and console calls on a POSIX host,
 * comparing many results with what stat, getenv, readlink or tcgetattr report for the same object.
 * The file tests share a fixture that makes a temporary directory for each test and removes it
 * afterwards. Descriptors become handles through _get_osfhandle, which is also how the console
 * test reaches its pseudo-terminal.
 */
#include "win32_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

class CrtFiles : public ::testing::Test {
protected:
    char *dir = nullptr;
    void SetUp() override { dir = g_dir_make_tmp("win32-crt-XXXXXX", nullptr); ASSERT_NE(dir, nullptr); }
    void TearDown() override
    {
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir);
        EXPECT_EQ(system(cmd), 0);
        g_free(dir);
    }
    // Returns a newly allocated string that the caller must free, hence g_autofree at the call
    // sites.
    char *path(const char *name) { return g_build_filename(dir, name, nullptr); }
};

TEST_F(CrtFiles, OpenWriteReadWithRuntimeFlags)
{
    g_autofree char *p = path("a.bin");
    int fd = _open(p, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
    ASSERT_GE(fd, 0);
    // The literal is split so that the e is not read as part of the hex escape. Its 8 bytes are a,
    // b, CR, LF, c, d, 0x1a, e.
    EXPECT_EQ(_write(fd, "ab\r\ncd\x1a" "e", 8), 8);
    EXPECT_EQ(_close(fd), 0);
    struct stat st;
    ASSERT_EQ(stat(p, &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0022, 0644u & ~0022);

    /* Text mode moves the bytes unchanged too. */
    fd = _open(p, _O_RDONLY | _O_TEXT);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    char buf[16] = {};
    // Asking for 16 bytes and getting 8 shows that CR LF is not folded and that 0x1a does not end
    // the file.
    EXPECT_EQ(_read(fd, buf, sizeof(buf)), 8);
    EXPECT_EQ(memcmp(buf, "ab\r\ncd\x1a" "e", 8), 0);
    EXPECT_EQ(_lseeki64(fd, 2, SEEK_SET), 2);
    EXPECT_EQ(_read(fd, buf, 2), 2);
    EXPECT_EQ(memcmp(buf, "\r\n", 2), 0);
    EXPECT_EQ(_close(fd), 0);

    errno = 0;
    EXPECT_EQ(_open(p, _O_WRONLY | _O_CREAT | _O_EXCL, 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
    // The descriptor was closed above and the failed exclusive open made no new one, so closing
    // the number again must fail.
    EXPECT_EQ(_close(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(CrtFiles, AccessModes)
{
    g_autofree char *p = path("r");
    g_autofree char *missing = path("missing");
    ASSERT_TRUE(g_file_set_contents(p, "x", 1, nullptr));
    EXPECT_EQ(_access(p, 0), 0);
    EXPECT_EQ(_access(p, 4), 0);
    EXPECT_EQ(_access(p, 6), 0);
    EXPECT_EQ(_access(missing, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // Mode 1 is rejected as an argument: the result is EINVAL although the file exists.
    EXPECT_EQ(_access(p, 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(CrtFiles, OsfhandleOfDescriptors)
{
    EXPECT_EQ(_get_osfhandle(0), (intptr_t)GetStdHandle(STD_INPUT_HANDLE));
    EXPECT_EQ(_get_osfhandle(2), (intptr_t)GetStdHandle(STD_ERROR_HANDLE));
    EXPECT_EQ(_get_osfhandle(-1), (intptr_t)INVALID_HANDLE_VALUE);
    EXPECT_EQ(errno, EBADF);

    g_autofree char *p = path("h");
    int fd = _open(p, _O_RDWR | _O_CREAT, 0600);
    ASSERT_GE(fd, 3);
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    EXPECT_EQ(h, (HANDLE)_get_osfhandle(fd));
    EXPECT_STREQ(win32_handle_kind_name(h), "crt-fd");
    EXPECT_EQ(_close(fd), 0);
    // The handle does not outlive its descriptor: after _close the lookup finds no kind for it.
    EXPECT_EQ(win32_handle_kind_name(h), nullptr);

    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // An event's poll descriptor maps back to the event itself, not to a separate crt-fd handle.
    EXPECT_EQ((HANDLE)_get_osfhandle(win32_handle_poll_fd(ev)), ev);
    CloseHandle(ev);
}

TEST(CrtEnvironment, PutenvSetsAndRemoves)
{
    EXPECT_EQ(_putenv_s("WIN32_CRT_TEST_VAR", "one"), 0);
    EXPECT_STREQ(getenv("WIN32_CRT_TEST_VAR"), "one");
    EXPECT_EQ(_putenv("WIN32_CRT_TEST_VAR=two"), 0);
    EXPECT_STREQ(getenv("WIN32_CRT_TEST_VAR"), "two");
    EXPECT_EQ(_putenv("WIN32_CRT_TEST_VAR="), 0);
    EXPECT_EQ(getenv("WIN32_CRT_TEST_VAR"), nullptr);
    EXPECT_EQ(_putenv_s("BAD=NAME", "x"), EINVAL);
    EXPECT_EQ(_putenv("=x"), -1);
}

TEST(CrtTime, ConversionsInUtc)
{
    struct tm tm;
    // One day, one hour and 61 seconds make 90061, which is 1970-01-02 01:01:01; tm_year counts
    // from 1900, so it reads 70.
    __time64_t t = 86400 + 3600 + 61;
    ASSERT_EQ(_gmtime64_s(&tm, &t), 0);
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_mday, 2);
    EXPECT_EQ(tm.tm_hour, 1);
    EXPECT_EQ(tm.tm_min, 1);
    EXPECT_EQ(tm.tm_sec, 1);
    EXPECT_EQ(_mkgmtime64(&tm), t);
    __time64_t future = 4102444800LL; /* 2100-01-01: past 32 bits */
    ASSERT_EQ(_gmtime64_s(&tm, &future), 0);
    EXPECT_EQ(tm.tm_year, 200);
    __time64_t negative = -1;
    EXPECT_EQ(_gmtime64_s(&tm, &negative), EINVAL);
    EXPECT_EQ(_localtime64_s(&tm, nullptr), EINVAL);
    EXPECT_GT(_time64(nullptr), 1600000000);
    EXPECT_GT(_getpid(), 0);
}

TEST(Shell, FoldersAndModuleName)
{
    char buf[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf), S_OK);
    EXPECT_STREQ(buf, "/var/lib");
    EXPECT_EQ(SHGetFolderPathA(nullptr, 0x7f, nullptr, SHGFP_TYPE_CURRENT, buf), E_INVALIDARG);

    // readlink adds no terminator, so the array is zeroed and its last byte is held back.
    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof(buf));
    EXPECT_EQ(n, strlen(exe));
    EXPECT_STREQ(buf, exe);
    // Filled beforehand so that the empty string expected below proves the call cleared the
    // buffer.
    char small[4] = "xyz";
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof(small)), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(small, "") << "a long name is refused, not cut";
}

TEST(Console, ModesMapToTheTerminal)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 3);
    HANDLE h = (HANDLE)_get_osfhandle(slave);
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(h, &mode));
    EXPECT_TRUE(mode & ENABLE_ECHO_INPUT);
    EXPECT_TRUE(mode & ENABLE_LINE_INPUT);
    ASSERT_TRUE(SetConsoleMode(h, mode & ~(DWORD)(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)));
    // Reads the slave directly, so the change must have reached the terminal and not just
    // GetConsoleMode's answer.
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_FALSE(t.c_lflag & ECHO);
    EXPECT_FALSE(t.c_lflag & ICANON);
    ASSERT_TRUE(GetConsoleMode(h, &mode));
    EXPECT_FALSE(mode & (ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT));
    _close(slave);
    close(master);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A pipe end is an open descriptor with no terminal behind it, so the mode query must fail.
    EXPECT_FALSE(GetConsoleMode((HANDLE)_get_osfhandle(p[0]), &mode));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    _close(p[0]);
    _close(p[1]);
}

} // namespace
