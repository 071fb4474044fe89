/*
 * Checks how errno values become Windows error codes and how those codes become message text, plus
 * the LocalAlloc and LocalFree pair that message buffers depend on. The two halves meet in one
 * test, which maps a range of errno values and requires a text for each resulting code.
 */
#include "win32_test_util.h"

namespace {

TEST(FormatMessage, GivesTheSystemTextInAnAllocatedBuffer)
{
    char *buf = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
    // hence the cast. The call stores its own allocation there, which LocalFree must release.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, ERROR_INVALID_PARAMETER,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&buf, 0, nullptr);
    ASSERT_NE(buf, nullptr);
    EXPECT_STREQ(buf, "The parameter is incorrect.\r\n");
    EXPECT_EQ(n, strlen(buf));
    EXPECT_EQ(LocalFree(buf), nullptr);
}

TEST(FormatMessage, CallerBufferAndFailures)
{
    char small[8], big[128];
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // The count leaves out the terminator: 17 characters of text plus CR LF give 19, so the 8-byte
    // buffer below is too small.
    EXPECT_EQ(FormatMessageA(flags, nullptr, ERROR_ACCESS_DENIED, 0, big, sizeof(big), nullptr), 19u);
    EXPECT_STREQ(big, "Access is denied.\r\n");
    EXPECT_EQ(FormatMessageA(flags, nullptr, ERROR_ACCESS_DENIED, 0, small, sizeof(small), nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(FormatMessageA(flags, nullptr, 0x12345, 0, big, sizeof(big), nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "x", 0, 0, big, sizeof(big), nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(FormatMessage, GlibHelperDropsTheLineEndAndKeepsThePeriod)
{
    g_autofree gchar *msg = g_win32_error_message(ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(msg, "The system cannot find the file specified.");
    // A code without a text gives an empty string, not null.
    g_autofree gchar *none = g_win32_error_message(0x7654321);
    EXPECT_STREQ(none, "");
}

TEST(ErrnoMapping, CommonEntries)
{
    struct {
        int err;
        DWORD code;
    } cases[] = {
        {0, ERROR_SUCCESS},          {ENOENT, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED}, {EBADF, ERROR_INVALID_HANDLE},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY}, {EINVAL, ERROR_INVALID_PARAMETER},
        {ENOSPC, ERROR_DISK_FULL},   {EEXIST, ERROR_FILE_EXISTS},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE}, {EHWPOISON, ERROR_GEN_FAILURE},
    };
    for (auto &c : cases) {
        EXPECT_EQ(win32_error_from_errno(c.err), c.code) << c.err;
    }
    win32_set_last_error_from_errno(EBUSY);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BUSY);
}

TEST(ErrnoMapping, EveryCodeTheLayerProducesHasAText)
{
    // The range runs past the highest Linux errno and includes unassigned numbers, so the
    // mapping's fallback must have a text too.
    for (int err = 0; err < 140; err++) {
        DWORD code = win32_error_from_errno(err);
        EXPECT_NE(win32_error_text(code), nullptr) << "errno " << err << " -> " << code;
    }
    const DWORD direct[] = {ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER, ERROR_TOO_MANY_POSTS,
                            ERROR_TIMEOUT, ERROR_NOT_SUPPORTED, ERROR_INSUFFICIENT_BUFFER,
                            ERROR_NOACCESS, ERROR_INVALID_ADDRESS, ERROR_MR_MID_NOT_FOUND,
                            ERROR_FILENAME_EXCED_RANGE, WAIT_TIMEOUT};
    for (DWORD code : direct) {
        EXPECT_NE(win32_error_text(code), nullptr) << code;
    }
}

TEST(LocalAlloc, ZeroInitAndFree)
{
    // LPTR asks for fixed, zeroed memory, so the result can be used directly as a pointer.
    char *p = (char *)LocalAlloc(LPTR, 16);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(p[i], 0);
    }
    // Null means success here, and freeing null succeeds as well.
    EXPECT_EQ(LocalFree(p), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

} // namespace
