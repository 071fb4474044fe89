/*
 * Exercises the Windows-facing OS layer on a POSIX host: Win32 names such as WSASetLastError and
 * _O_BINARY appear beside socketpair, poll and mkdtemp. The tests drive real sockets, memory,
 * files and clocks, then check both the returned value and what is left behind, such as errno or a
 * message on stderr. Calls that abort run inside EXPECT_DEATH, whose child process dies in place
 * of the test. The last test reads the version string and exec directory before changing them, so
 * it depends on no earlier code in the process having set either one.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include "yvor/osdep.h"

#include "win32/windows.h"
#include "yvor/oslib-socket.h"
#include "yvor/oslib.h"

namespace {

/* The rows where the mapping is not one name to its namesake: no error,
 * the Win32 codes, two codes that meet in one errno, the would-block code
 * that callers test as EAGAIN, and codes the table lacks (EIO). */
TEST(SocketError, LossyRowsAndTheDefault)
{
    static const struct {
        int wsa;
        int err;
    } cases[] = {
        { 0, 0 },
        { ERROR_INVALID_HANDLE, EBADF },
        { ERROR_NOT_ENOUGH_MEMORY, ENOMEM },
        { ERROR_INVALID_PARAMETER, EINVAL },
        { WSAEINVAL, EINVAL },
        { WSAEWOULDBLOCK, EAGAIN },
        { WSAEMFILE, EMFILE },
        { WSAESHUTDOWN, EIO },
        { WSASYSCALLFAILURE, EIO },
        { 12345, EIO },
    };
    for (const auto &c : cases) {
        // socket_error() takes no argument and translates the last Winsock error, so the code has
        // to be planted first.
        WSASetLastError(c.wsa);
        EXPECT_EQ(socket_error(), c.err) << "code " << c.wsa;
    }
}

TEST(SocketWrappers, FailureLeavesMappedErrnoAndResultUnchanged)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Nothing has been sent yet, so a blocking receive would hang here; in non-blocking mode it
    // returns -1 at once.
    yvor_set_nonblock(sv[0]);
    char buf[4];
    // Cleared so that an EAGAIN left over from an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(yvor_recv_wrap(sv[0], buf, sizeof(buf), 0), -1);
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_EQ(yvor_send_wrap(sv[1], "ab", 2, 0), 2);
    struct pollfd pfd = { sv[0], POLLIN, 0 };
    // Waits up to 10 seconds for the two bytes, because the receive that follows is still
    // non-blocking and must not run before they arrive.
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    EXPECT_EQ(yvor_recv_wrap(sv[0], buf, sizeof(buf), 0), 2);

    /* Back to blocking: a peer that has gone reads as end of stream. */
    yvor_set_block(sv[0]);
    EXPECT_EQ(yvor_closesocket_wrap(sv[1]), 0);
    EXPECT_EQ(yvor_recv_wrap(sv[0], buf, sizeof(buf), 0), 0);
    /* ... and a send to it fails with an error instead of SIGPIPE. */
    EXPECT_EQ(yvor_send_wrap(sv[0], "x", 1, 0), -1);
    // Plain POSIX reports a send to a closed peer as EPIPE; callers of the wrapper have to test
    // for ECONNRESET.
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(yvor_closesocket_wrap(sv[0]), 0);
}

TEST(SocketWrappers, NodelayAndInetAton)
{
    int s = yvor_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(socket_set_nodelay(s), 0);
    int v = 0;
    socklen_t len = sizeof(v);
    ASSERT_EQ(yvor_getsockopt_wrap(s, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    // An enabled option may read back as any non-zero value, so the check does not insist on 1.
    EXPECT_NE(v, 0);
    EXPECT_EQ(len, sizeof(v));
    EXPECT_EQ(socket_set_fast_reuse(s), 0);
    EXPECT_EQ(yvor_closesocket_wrap(s), 0);

    struct in_addr ia = {};
    EXPECT_EQ(yvor_inet_aton("10.1.2.3", &ia), 1);
    EXPECT_EQ(ia.s_addr, htonl(0x0a010203));
    // Well-formed text, yet it gives the same 0 as the malformed address below, so callers cannot
    // tell the two apart.
    EXPECT_EQ(yvor_inet_aton("255.255.255.255", &ia), 0);
    EXPECT_EQ(yvor_inet_aton("1.2.3.x", &ia), 0);
}

TEST(Memalign, PageAlignedWhateverIsAsked)
{
    ASSERT_NE(yvor_real_host_page_size, 0u);
    // The mask clears the offset within a page: with 4096-byte pages it is -4096, whose low 12
    // bits are zero.
    EXPECT_EQ(yvor_real_host_page_mask, -(intptr_t)yvor_real_host_page_size);
    auto *p = (unsigned char *)yvor_try_memalign(65536, 512);
    ASSERT_NE(p, nullptr);
    // The request was for 65536, but only page alignment is promised, so callers must not count on
    // more.
    EXPECT_EQ((uintptr_t)p & (yvor_real_host_page_size - 1), 0u);
    for (int i = 0; i < 512; i++) {
        ASSERT_EQ(p[i], 0);
    }
    memset(p, 0xab, 512);
    yvor_vfree(p);
    yvor_vfree(nullptr);

    // One byte over three pages, 12289 with 4096-byte pages, so preallocation has to cope with a
    // partly used last page.
    void *q = yvor_memalign(512, 3 * yvor_real_host_page_size + 1);
    os_mem_prealloc(-1, (char *)q, 3 * yvor_real_host_page_size + 1, 1, nullptr);
    yvor_vfree(q);
}

TEST(MemalignDeathTest, AbortPaths)
{
    EXPECT_DEATH(yvor_try_memalign(512, 0), "Assertion");
    EXPECT_DEATH(yvor_memalign(512, SIZE_MAX / 2), "^Failed to allocate memory: 8\n");
    EXPECT_DEATH(yvor_oom_check(nullptr), "^Failed to allocate memory: ");
}

TEST(Mprotect, NoAccessAndReportedFailure)
{
    size_t page = yvor_real_host_page_size;
    /* Larger than the small buffers that come from the heap: a region. */
    auto *p = (char *)yvor_memalign(page, 1 << 20);
    // Only the second page loses access; the first page and the rest of the block are left alone.
    EXPECT_EQ(yvor_mprotect_none(p + page, page), 0);
    EXPECT_DEATH(p[page] = 1, "");
    yvor_vfree(p);

    // Page-aligned, so the alignment assertion stays quiet and the failure comes from the
    // protection call itself.
    alignas(4096) static char not_ours[4096];
    testing::internal::CaptureStderr();
    EXPECT_EQ(yvor_mprotect_none(not_ours, sizeof(not_ours)), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("yvor_mprotect__osdep: VirtualProtect failed with error code "),
              std::string::npos)
        << err;
    // A misaligned address is a programming error and aborts, whereas a refused protection change
    // returns -1.
    EXPECT_DEATH(yvor_mprotect_none(p + 1, page), "Assertion");
}

TEST(WallClock, ConversionFromSystemTime)
{
    // The input counts 100 ns ticks, 10000000 to the second, and the first row is the Unix epoch.
    // In the second row 15000000 extra ticks are 1.5 s, hence 1 second and 500000 microseconds.
    static const struct {
        uint64_t filetime;
        int64_t sec;
        int32_t usec;
    } cases[] = {
        { 116444736000000000ull, 0, 0 },
        /* 1970-01-01 00:00:01.5 UTC */
        { 116444736000000000ull + 15000000, 1, 500000 },
        /* 2038-01-19 03:14:08 UTC: one past the last 32-bit second. */
        { 116444736000000000ull + 2147483648ull * 10000000, 2147483648ll, 0 },
        /* 2106-02-07 06:28:16.000001 UTC: past the unsigned 32-bit range too. */
        { 116444736000000000ull + 4294967296ull * 10000000 + 10, 4294967296ll, 1 },
    };
    for (const auto &c : cases) {
        yvor_timeval tv;
        yvor_timeval_from_filetime(c.filetime, &tv);
        EXPECT_EQ(tv.tv_sec, c.sec);
        EXPECT_EQ(tv.tv_usec, c.usec);
    }
    EXPECT_EQ(yvor_gettimeofday(nullptr), 0);
    yvor_timeval now;
    EXPECT_EQ(yvor_gettimeofday(&now), 0);
    EXPECT_GT(now.tv_sec, 1577836800);
    int64_t ns = yvor_time_of_day_ns();
    // This reading is taken after now, so its second may be equal or later.
    EXPECT_GE(ns / 1000000000, now.tv_sec);
    // The nanosecond value carries only microsecond precision, so its last three digits are zero.
    EXPECT_EQ(ns % 1000, 0);
}

TEST(Descriptors, OpenWriteFullAndClose)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/yvor-os-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/f";
    int fd = yvor_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(yvor_write_full(fd, "hello", 5), 5);
    EXPECT_EQ(yvor_write_full(fd, "", 0), 0);
    EXPECT_EQ(yvor_close(fd), 0);
    fd = yvor_open(path.c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(fd, 0);
    char buf[8];
    EXPECT_EQ(_read(fd, buf, sizeof(buf)), 5);
    /* Writing to a read-only descriptor moves nothing. */
    EXPECT_EQ(yvor_write_full(fd, "x", 1), 0);
    EXPECT_EQ(yvor_close(fd), 0);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Processes, ForkIsRefusedAndAccessorsHoldTheirValues)
{
    Error *err = nullptr;
    EXPECT_EQ(yvor_fork(&err), -1);
    EXPECT_EQ(errno, ENOSYS);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(error_get_pretty(err)).rfind("cannot fork child process", 0), 0u);
    error_free(err);

    EXPECT_STREQ(yvor_hw_version(), "2.5+");
    static const char v[] = "3.0";
    yvor_set_hw_version(v);
    // EXPECT_EQ on char pointers compares addresses: the setter keeps the pointer it is given, so
    // the string must outlive its use, which is why v is static.
    EXPECT_EQ(yvor_hw_version(), v);
    yvor_set_hw_version("2.5+");
    fips_set_state(true);
    // The request to switch the state on has no effect.
    EXPECT_FALSE(fips_get_state());
    EXPECT_NE(yvor_get_thread_id(), 0);
    EXPECT_DEATH(yvor_get_pid_name(1), "");

    char *d = yvor_get_exec_dir();
    // Before initialisation the result is an empty string rather than null, and the caller still
    // frees it.
    EXPECT_STREQ(d, "");
    g_free(d);
    yvor_init_exec_dir(nullptr);
    d = yvor_get_exec_dir();
    char *exe = g_file_read_link("/proc/self/exe", nullptr);
    char *expected = g_path_get_dirname(exe);
    EXPECT_STREQ(d, expected);
    g_free(d);
    g_free(expected);
    g_free(exe);
}

} // namespace
