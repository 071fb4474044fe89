/*
 * The host-call table under the file services: faults put into it reach
 * the callers as their contracts say, and a failed open leaves nothing of
 * its own behind.
 */
#include "win32_test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "../common/host_faults.h"

namespace {

using namespace hostfault;

// Gives a test a temporary folder of its own. SetUp makes it and TearDown deletes it with whatever
// the test left inside, so the fixed names the tests use, such as "f", can't collide with another
// run.
class HostCalls : public ::testing::Test {
protected:
    char *dir = nullptr;
    void SetUp() override
    {
        dir = g_dir_make_tmp("win32-hostcall-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override
    {
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir);
        EXPECT_EQ(system(cmd), 0);
        g_free(dir);
    }
    std::string path(const char *name) { return std::string(dir) + "/" + name; }
    std::string contents(const std::string &p)
    {
        // The buffer is freed on both ways out. The string is built with the length and not up to
        // a NUL, so a file with zero bytes in it compares in full.
        g_autofree char *data = nullptr;
        gsize len = 0;
        if (!g_file_get_contents(p.c_str(), &data, &len, nullptr)) {
            // A marker instead of an empty string keeps a file that is gone apart from one that is
            // there but empty.
            return "<missing>";
        }
        return std::string(data, len);
    }
};

constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;

HANDLE open_file(const std::string &p, DWORD disp)
{
    return CreateFileA(p.c_str(), RW, SHARE, nullptr, disp, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Passes the offset in the record, so the caller needs no seek first. The handles of open_file
// lack FILE_FLAG_OVERLAPPED, so the call ends before ov leaves scope.
BOOL write_at(HANDLE h, const char *data, DWORD len, uint64_t off, DWORD *n)
{
    OVERLAPPED ov = {};
    win32_overlapped_set_offset(&ov, off);
    return WriteFile(h, data, len, n, &ov);
}

/* A call on an open file of "0123456789" whose host call fails once (or is
 * shortened, err 0): what the caller sees, and what the file holds. */
TEST_F(HostCalls, FaultsReachTheFileCalls)
{
    // calls is a mask of host calls, any of which can take the fault. An err of 0 shortens the
    // transfer instead of failing it, and after is the file's whole content once the handle is
    // closed.
    struct Case {
        const char *what;
        unsigned calls;
        int err;
        BOOL ok;
        DWORD code;     /* the last error when !ok */
        const char *after;
        std::function<BOOL(HANDLE, DWORD *)> op;
    };
    // Four bytes at offset 2 turn "0123456789" into "01abcd6789". A short write that was not
    // continued would leave some of the digits 2 to 5 in place.
    auto write4 = [](HANDLE h, DWORD *n) { return write_at(h, "abcd", 4, 2, n); };
    // Compares the bytes as well as the result, so a short read reported as a success without the
    // rest of "2345" still counts as a failure.
    auto read4 = [](HANDLE h, DWORD *n) {
        char buf[4];
        OVERLAPPED ov = {};
        win32_overlapped_set_offset(&ov, 2);
        BOOL ok = ReadFile(h, buf, 4, n, &ov);
        return ok && memcmp(buf, "2345", 4) == 0;
    };
    // The same four bytes as write4 in two pieces of two. A shortened transfer has to go on from
    // the right place in the pieces to end in the same "01abcd6789".
    auto vector_write = [](HANDLE h, DWORD *n) {
        struct iovec v[2] = {{(void *)"ab", 2}, {(void *)"cd", 2}};
        size_t moved = 0;
        BOOL ok = win32_file_transfer_vector(h, true, v, 2, 2, &moved);
        *n = (DWORD)moved;
        return ok;
    };
    auto flush = [](HANDLE h, DWORD *) { return FlushFileBuffers(h); };
    // SetEndOfFile cuts at the file pointer, so the pointer is moved to 4 first, which leaves
    // "0123". The && keeps the length alone if the move fails.
    auto cut = [](HANDLE h, DWORD *) {
        LARGE_INTEGER d;
        d.QuadPart = 4;
        return SetFilePointerEx(h, d, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    };
    // The length is looked at only after the query succeeded, since s has no value before that.
    auto size = [](HANDLE h, DWORD *) {
        LARGE_INTEGER s;
        return GetFileSizeEx(h, &s) && s.QuadPart == 10;
    };
    const Case cases[] = {
        {"interrupted write is repeated", WRITES, EINTR, TRUE, 0, "01abcd6789", write4},
        {"short write is continued", WRITES, 0, TRUE, 0, "01abcd6789", write4},
        {"failed write", WRITES, EIO, FALSE, ERROR_IO_DEVICE, "0123456789", write4},
        {"full disk", WRITES, ENOSPC, FALSE, ERROR_DISK_FULL, "0123456789", write4},
        {"write without access", WRITES, EBADF, FALSE, ERROR_ACCESS_DENIED, "0123456789", write4},
        {"short read is continued", TRANSFERS, 0, TRUE, 0, "0123456789", read4},
        {"failed read", TRANSFERS, EIO, FALSE, ERROR_IO_DEVICE, "0123456789", read4},
        {"vector: short", WRITES, 0, TRUE, 0, "01abcd6789", vector_write},
        {"vector: interrupted", WRITES, EINTR, TRUE, 0, "01abcd6789", vector_write},
        {"vector: failed", WRITES, EIO, FALSE, ERROR_IO_DEVICE, "0123456789", vector_write},
        {"interrupted flush is repeated", bit(FSYNC), EINTR, TRUE, 0, "0123456789", flush},
        {"failed flush", bit(FSYNC), EIO, FALSE, ERROR_IO_DEVICE, "0123456789", flush},
        {"interrupted length change", bit(FTRUNCATE), EINTR, TRUE, 0, "0123", cut},
        {"failed length change", bit(FTRUNCATE), ENOSPC, FALSE, ERROR_DISK_FULL, "0123456789", cut},
        {"failed size query", bit(FSTAT), EIO, FALSE, ERROR_IO_DEVICE, "0123456789", size},
    };
    // Writes the file anew for each case, because the case before may have changed or cut it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = path("f");
        ASSERT_TRUE(g_file_set_contents(p.c_str(), "0123456789", 10, nullptr));
        HANDLE h = open_file(p, OPEN_EXISTING);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        {
            // The faults begin after the open and end before the close. An open makes host calls
            // of its own, FSTAT among them, and would otherwise use up the fault meant for the
            // operation.
            Scope faults;
            faults.fail_nth(c.calls, 1, c.err);
            DWORD n = 99;
            // Cleared so that an error left by an earlier call can't pass for the one expected
            // here.
            SetLastError(0);
            BOOL ok = c.op(h, &n);
            // Without this, a case that expects success would also pass if the operation never
            // made the host call in question.
            EXPECT_TRUE(faults.fired());
            EXPECT_EQ(ok, c.ok);
            if (!c.ok) {
                EXPECT_EQ(GetLastError(), c.code);
            }
        }
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(contents(p), c.after);
    }
}

/* The overlapped engine's helper threads call through the table too. */
TEST_F(HostCalls, OverlappedTransferFaultIsItsStatus)
{
    std::string p = path("f");
    HANDLE h = CreateFileA(p.c_str(), RW, SHARE, nullptr, CREATE_NEW, FILE_FLAG_OVERLAPPED,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);
    {
        // The scope stays open until the event is set, because the transfer may run on another
        // thread after WriteFile has returned.
        Scope faults;
        faults.fail_nth(WRITES, 1, EIO);
        OVERLAPPED ov = {};
        ov.hEvent = ev;
        // The start itself reports only that the transfer is pending. The EIO shows up later, as
        // the status in the record.
        EXPECT_FALSE(WriteFile(h, "abcd", 4, nullptr, &ov));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
        // Loaded atomically because the status is stored by the engine, possibly from another
        // thread.
        EXPECT_EQ(std::atomic_ref<ULONG_PTR>(ov.Internal).load(), (ULONG_PTR)STATUS_IO_DEVICE_ERROR);
        EXPECT_TRUE(faults.fired());
    }
    CloseHandle(ev);
    CloseHandle(h);
}

/* The table sees every host call of a file's life, in order. */
TEST_F(HostCalls, CallsAreRecorded)
{
    Scope faults(true);
    HANDLE h = open_file(path("f"), CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    EXPECT_TRUE(write_at(h, "abc", 3, 0, &n));
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(DeleteFileA(path("f").c_str()));
    std::vector<Call> log = faults.log();
    std::vector<Call> want = {OPEN, FSTAT, PWRITE, FSYNC, OPEN, UNLINK};
    // Walks the log with one index into want, which moves on only at the call expected next. Other
    // calls in between are passed over: a log of OPEN, PWRITE, FSTAT would bring the index to 2.
    size_t at = 0;
    for (Call c : log) {
        if (at < want.size() && c == want[at]) {
            at++;
        }
    }
    EXPECT_EQ(at, want.size()) << "the calls came out of order or were missed";
}

/* CreateFileA whose host call fails after the open: the mapped error, and a
 * file the call created is gone while one that was there keeps its data. A
 * failed fstat leaves the record with a folder's mode, which must not be
 * read. */
TEST_F(HostCalls, FailedOpenRemovesOnlyWhatItCreated)
{
    // existed tells whether the file is put there before the call. It also decides the content
    // expected afterwards: "data" if it was there, no file if it was not.
    struct Case {
        const char *what;
        DWORD disp;
        bool existed;
        unsigned calls;
        int err;
        DWORD code;
    };
    const Case cases[] = {
        {"new file, fstat fails", CREATE_NEW, false, bit(FSTAT), EIO, ERROR_IO_DEVICE},
        {"open-always new, fstat fails", OPEN_ALWAYS, false, bit(FSTAT), EIO, ERROR_IO_DEVICE},
        {"open-always existing, fstat fails", OPEN_ALWAYS, true, bit(FSTAT), EIO,
         ERROR_IO_DEVICE},
        {"create-always new, truncation fails", CREATE_ALWAYS, false, bit(FTRUNCATE), EIO,
         ERROR_IO_DEVICE},
        {"create-always existing, truncation fails", CREATE_ALWAYS, true, bit(FTRUNCATE), EIO,
         ERROR_IO_DEVICE},
        {"open refused", OPEN_EXISTING, true, bit(OPEN), EACCES, ERROR_ACCESS_DENIED},
        {"read-only file system", OPEN_ALWAYS, true, bit(OPEN), EROFS, ERROR_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = path("f");
        // Removes what the case before left, since CREATE_NEW would otherwise fail on the existing
        // file before it got to the faulted call.
        unlink(p.c_str());
        if (c.existed) {
            ASSERT_TRUE(g_file_set_contents(p.c_str(), "data", 4, nullptr));
        }
        {
            Scope faults;
            faults.fail_nth(c.calls, 1, c.err, true);
            EXPECT_EQ(open_file(p, c.disp), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.code);
            EXPECT_TRUE(faults.fired());
        }
        EXPECT_EQ(contents(p), c.existed ? "data" : "<missing>");
    }

    /* The C runtime's open likewise. */
    std::string p = path("crt");
    {
        Scope faults;
        // The C runtime's contract differs in how it reports: -1 and the host's own errno, not a
        // mapped last error. The file that _O_CREAT made must be gone all the same.
        faults.fail_nth(bit(FSTAT), 1, EIO);
        EXPECT_EQ(_open(p.c_str(), _O_RDWR | _O_CREAT, _S_IREAD | _S_IWRITE), -1);
        EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(contents(p), "<missing>");
}

} // namespace
