/*
 * Follows error objects from creation through propagation and added text to being reported or
 * freed, and checks the special destinations. A null destination discards the error, while
 * error_fatal and error_abort end the process, so those two run as death tests. Report lines are
 * built from the program name and the current location, both of which persist between calls, so
 * the order of steps in that test matters.
 */
#include <gtest/gtest.h>

#include "yvor/error.h"

namespace {

TEST(Error, NullErrpDoesNothingAndKeepsErrno)
{
    errno = EBUSY;
    error_setg(nullptr, "never %s", "formatted");
    error_setg_errno(nullptr, EIO, "never");
    EXPECT_EQ(errno, EBUSY);
}

// Propagation takes ownership of the source. The first error moves into dst and the second is
// freed because dst is already filled, so the test frees neither a nor b itself.
TEST(Error, FirstPropagatedErrorWins)
{
    Error *dst = nullptr;
    Error *a = nullptr, *b = nullptr;
    error_setg(&a, "first");
    error_setg(&b, "second");
    error_propagate(&dst, a);
    error_propagate(&dst, b); /* freed */
    error_propagate(&dst, nullptr);
    ASSERT_NE(dst, nullptr);
    EXPECT_STREQ(error_get_pretty(dst), "first");
    // A copy is passed because propagation consumes its argument even when the destination is
    // null, and dst is still needed below.
    error_propagate(nullptr, error_copy(dst)); /* discarded silently */
    error_free_or_abort(&dst);
    EXPECT_EQ(dst, nullptr);
}

TEST(Error, MessageSuffixes)
{
    // An errno of 0 adds no system text, not even the colon.
    struct {
        int os_errno;
        const char *want;
    } cases[] = {
        {0, "open it"},
        {ENOENT, "open it: No such file or directory"},
    };
    for (auto &c : cases) {
        Error *err = nullptr;
        error_setg_errno(&err, c.os_errno, "open %s", "it");
        EXPECT_STREQ(error_get_pretty(err), c.want);
        error_free(err);
    }
    Error *err = nullptr;
    error_setg_file_open(&err, EACCES, "a.img");
    EXPECT_STREQ(error_get_pretty(err), "Could not open 'a.img': Permission denied");
    error_prepend(&err, "%s: ", "node");
    EXPECT_STREQ(error_get_pretty(err), "node: Could not open 'a.img': Permission denied");
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_GENERIC_ERROR);
    error_free(err);
}

TEST(Error, ReportLineLayout)
{
    Error *err = nullptr;
    error_setg(&err, "bad thing");
    error_append_hint(&err, "try %s", "this");
    testing::internal::CaptureStderr();
    // No program name has been set yet, so this line must carry no prefix. The hint follows on its
    // own line, without a newline added after it.
    error_report_err(err);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad thing\ntry this");

    // loc lives on this stack frame, so it must be popped before the test returns.
    Location loc = {};
    loc_push_none(&loc);
    error_set_progname("/usr/bin/prog");
    loc_set_file("a.cfg", 3);
    testing::internal::CaptureStderr();
    warn_report("x=%d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog:a.cfg:3: warning: x=1\n");

    char arg0[] = "-x", arg1[] = "y";
    char *argv[] = {arg0, arg1};
    loc_set_cmdline(argv, 0, 2);
    testing::internal::CaptureStderr();
    error_report("oops");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: -x y: oops\n");

    // Only '/' separates directories here: "/usr/bin/prog" was cut to "prog", but a path with
    // backslashes is kept whole.
    error_set_progname("C:\\dir\\prog.exe");
    EXPECT_STREQ(error_get_progname(), "C:\\dir\\prog.exe");
    loc_set_none();
    testing::internal::CaptureStderr();
    info_report("hello");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "C:\\dir\\prog.exe: info: hello\n");
    loc_pop(&loc);
}

TEST(ErrorDeathTest, Sinks)
{
    EXPECT_EXIT(error_setg(&error_fatal, "fatal %d", 7), testing::ExitedWithCode(1),
                "fatal 7");
    EXPECT_DEATH(error_setg(&error_abort, "boom"), "Unexpected error in .*\\(\\) at .*:[0-9]+:\n"
                                                    "boom");
    // EXPECT_DEATH needs a nonzero exit status, so the exit(0) makes the check fail if
    // error_propagate ever returns.
    EXPECT_DEATH(
        {
            Error *e = nullptr;
            error_setg(&e, "late");
            error_propagate(&error_fatal, e);
            exit(0);
        },
        "late");
    // An Error pointer must be null before it is set. Setting it twice trips an assertion, so the
    // first error is not silently lost.
    EXPECT_DEATH(
        {
            Error *e = nullptr;
            error_setg(&e, "one");
            error_setg(&e, "two");
        },
        "Assertion");
}

TEST(Error, IdWellformed)
{
    struct {
        const char *id;
        bool ok;
    } cases[] = {{"a", true},   {"a1-._Z", true}, {"", false},
                 {"1a", false}, {"a b", false},   {"#block012", false}};
    for (auto &c : cases) {
        EXPECT_EQ(id_wellformed(c.id), c.ok) << c.id;
    }
}

// Generated ids start with '#', which id_wellformed rejects, so they cannot equal a well-formed
// id.
TEST(Error, IdGenerateCounts)
{
    char *a = id_generate(ID_BLOCK);
    char *b = id_generate(ID_BLOCK);
    /* "#block" + counter + two digits; the counter advances by one. */
    ASSERT_TRUE(g_str_has_prefix(a, "#block"));
    ASSERT_TRUE(g_str_has_prefix(b, "#block"));
    EXPECT_FALSE(id_wellformed(a));
    size_t la = strlen(a), lb = strlen(b);
    ASSERT_GE(la, 9u);
    // Drops the 6-character prefix and the last 2 digits: "#block012" has 9 characters, leaving 9
    // - 8 = 1, the counter "0". Only the difference is compared, as earlier calls may have
    // advanced the counter.
    uint64_t ca = g_ascii_strtoull(std::string(a + 6, la - 8).c_str(), nullptr, 10);
    uint64_t cb = g_ascii_strtoull(std::string(b + 6, lb - 8).c_str(), nullptr, 10);
    EXPECT_EQ(cb, ca + 1);
    g_free(a);
    g_free(b);
}

} // namespace
