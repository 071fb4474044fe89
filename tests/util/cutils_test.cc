/*
 * Pins down the results and failure behaviour of helpers that parse numbers and sizes, copy and
 * split text, and decode UTF-8, LEB128 and base64. The checks are mostly tables whose rows give
 * the input, the return code, the stored value and often the place where parsing stopped. Results
 * are often preloaded with a marker value, so that a stored zero can be told from a result that
 * was left alone. The locale and debug variable checks change process-wide settings and reset them
 * before they end, because other tests share the process.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "yvor/cutils.h"

namespace {

/* Sentinel for "the conversion must not touch the result". */
constexpr int64_t kUntouched = 0x5a5a;

// Parses each row without and then with an end pointer, because that decides how trailing text is
// treated. "12abc" stores 12 and returns -EINVAL without one, but returns 0 with one, which then
// points at "abc". Out-of-range text stores the nearest limit along with -ERANGE.
TEST(CutilsStrto, SignedTable)
{
    struct {
        const char *text;
        int ret;
        int64_t val;
        int ret_end; /* with an end pointer */
        // When no digits are found the end pointer goes back to the start of the text, even past
        // skipped blanks: "   " expects offset 0, not 3.
        int end_off; /* offset of *endptr */
    } cases[] = {
        {"42", 0, 42, 0, 2},
        {"  -17", 0, -17, 0, 5},
        {"0x1f", 0, 31, 0, 4}, /* base 0 below */
        {"010", 0, 8, 0, 3},
        {"12abc", -EINVAL, 12, 0, 2},
        {"", -EINVAL, 0, -EINVAL, 0},
        {"   ", -EINVAL, 0, -EINVAL, 0},
        {"abc", -EINVAL, 0, -EINVAL, 0},
        {"9223372036854775807", 0, INT64_MAX, 0, 19},
        {"9223372036854775808", -ERANGE, INT64_MAX, -ERANGE, 19},
        {"-9223372036854775809", -ERANGE, INT64_MIN, -ERANGE, 20},
        /* trailing text outranks the range error without an end pointer */
        {"99999999999999999999x", -EINVAL, INT64_MAX, -ERANGE, 20},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t v = kUntouched;
        EXPECT_EQ(yvor_strtoi64(c.text, nullptr, 0, &v), c.ret);
        EXPECT_EQ(v, c.val);
        const char *end = nullptr;
        v = kUntouched;
        EXPECT_EQ(yvor_strtoi64(c.text, &end, 0, &v), c.ret_end);
        EXPECT_EQ(end, c.text + c.end_off);

        // The same 64-bit limits are expected through a long, so this part needs a platform where
        // long is 64 bits wide.
        long l = kUntouched;
        EXPECT_EQ(yvor_strtol(c.text, nullptr, 0, &l), c.ret);
        EXPECT_EQ(l, c.val);
    }
}

// Values outside int are clamped to INT_MAX or INT_MIN with -ERANGE. The last row does not fit in
// 64 bits either and must give the same result as one that is only just too large.
TEST(CutilsStrto, IntLimits)
{
    struct {
        const char *text;
        int ret;
        int val;
    } cases[] = {
        {"2147483647", 0, INT_MAX},
        {"2147483648", -ERANGE, INT_MAX},
        {"-2147483648", 0, INT_MIN},
        {"-2147483649", -ERANGE, INT_MIN},
        {"99999999999999999999", -ERANGE, INT_MAX},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        int v = 0;
        EXPECT_EQ(yvor_strtoi(c.text, nullptr, 10, &v), c.ret);
        EXPECT_EQ(v, c.val);
    }
}

/* Negative text for an unsigned result is a range error, never a wrap. */
TEST(CutilsStrto, UnsignedTable)
{
    // One text is checked at both widths. "4294967296" is 2^32, so the 64-bit parsers return it
    // unchanged while yvor_strtoui gives -ERANGE and UINT_MAX. Negative values store 0, yet "-0"
    // is accepted as zero. "1 " still stores 1 although the trailing blank makes it -EINVAL.
    struct {
        const char *text;
        int ret;
        uint64_t val64;   /* yvor_strtou64 / yvor_strtoul */
        int ret32;
        unsigned val32;   /* yvor_strtoui */
    } cases[] = {
        {"4294967295", 0, 4294967295u, 0, UINT_MAX},
        {"4294967296", 0, 4294967296u, -ERANGE, UINT_MAX},
        {"18446744073709551615", 0, UINT64_MAX, -ERANGE, UINT_MAX},
        {"18446744073709551616", -ERANGE, UINT64_MAX, -ERANGE, UINT_MAX},
        {"-1", -ERANGE, 0, -ERANGE, 0},
        {" -5", -ERANGE, 0, -ERANGE, 0},
        {"-2147483648", -ERANGE, 0, -ERANGE, 0},
        {"-99999999999999999999", -ERANGE, 0, -ERANGE, 0},
        {"-0", 0, 0, 0, 0},
        {"+7", 0, 7, 0, 7},
        {"0x10", 0, 16, 0, 16},
        {"", -EINVAL, 0, -EINVAL, 0},
        {"1 ", -EINVAL, 1, -EINVAL, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t v64 = kUntouched;
        EXPECT_EQ(yvor_strtou64(c.text, nullptr, 0, &v64), c.ret);
        EXPECT_EQ(v64, c.val64);
        unsigned long ul = kUntouched;
        EXPECT_EQ(yvor_strtoul(c.text, nullptr, 0, &ul), c.ret);
        EXPECT_EQ(ul, c.val64);
        unsigned v32 = kUntouched;
        EXPECT_EQ(yvor_strtoui(c.text, nullptr, 0, &v32), c.ret32);
        EXPECT_EQ(v32, c.val32);
    }
}

// Null text differs from empty text: both return -EINVAL, but null leaves the result as it was,
// where "" stores 0. The end pointer is still written and becomes null.
TEST(CutilsStrto, NullTextLeavesResult)
{
    const char *end = "x";
    int v = 7;
    EXPECT_EQ(yvor_strtoi(nullptr, &end, 10, &v), -EINVAL);
    EXPECT_EQ(end, nullptr);
    EXPECT_EQ(v, 7);
    uint64_t u = 7;
    EXPECT_EQ(yvor_strtou64(nullptr, nullptr, 10, &u), -EINVAL);
    EXPECT_EQ(u, 7u);
}

// parse_uint stops at the first character it cannot use and reports where, while parse_uint_full
// demands that the whole text be a number. Both refuse any minus sign, so "-0" is -ERANGE here
// although yvor_strtou64 accepts it.
TEST(CutilsParseUint, Table)
{
    struct {
        const char *text;
        int ret;
        uint64_t val;
        int end_off;
        int ret_full;
    } cases[] = {
        {"123", 0, 123, 3, 0},
        {"123 ", 0, 123, 3, -EINVAL},
        {" -5", -ERANGE, 0, 3, -ERANGE},
        {"-0", -ERANGE, 0, 2, -ERANGE},
        {"x", -EINVAL, 0, 0, -EINVAL},
        {"", -EINVAL, 0, 0, -EINVAL},
        {"18446744073709551616", -ERANGE, UINT64_MAX, 20, -ERANGE},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t v = kUntouched;
        const char *end = nullptr;
        EXPECT_EQ(parse_uint(c.text, &v, &end, 0), c.ret);
        EXPECT_EQ(v, c.val);
        EXPECT_EQ(end, c.text + c.end_off);
        v = kUntouched;
        EXPECT_EQ(parse_uint_full(c.text, &v, 0), c.ret_full);
        // On -EINVAL the full parser must store 0 and not the part it managed to read: "123 "
        // leaves 0, not 123. The value is not checked for the other rows.
        if (c.ret_full == -EINVAL) {
            EXPECT_EQ(v, 0u);
        }
    }
    // Unlike yvor_strtoi, parse_uint stores 0 even when the text is null.
    uint64_t v = 9;
    const char *end = "x";
    EXPECT_EQ(parse_uint(nullptr, &v, &end, 0), -EINVAL);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(end, nullptr);

    // Malformed and out-of-range text both come back as -1, the same as the literal "-1", so
    // callers cannot tell them apart. "4294967296" is 2^32, which would turn into descriptor 0 if
    // it were merely cut to 32 bits.
    EXPECT_EQ(yvor_parse_fd("12"), 12);
    EXPECT_EQ(yvor_parse_fd("-1"), -1);
    EXPECT_EQ(yvor_parse_fd("3x"), -1);
    EXPECT_EQ(yvor_parse_fd(""), -1);
    EXPECT_EQ(yvor_parse_fd("4294967296"), -1);
}

// Suffixes scale by powers of 1024 and may follow a fraction: "1.5G" is 1.5 * 2^30, which is 3 *
// 2^29. Without a scaling suffix the value must be whole, so "1.0" passes while "1.5" and "1.5B"
// fail. "16E" is 2^64, one more than a uint64_t can hold.
TEST(CutilsStrtosz, Table)
{
    struct {
        const char *text;
        int ret;
        uint64_t val;
        int end_off; /* with an end pointer */
    } cases[] = {
        {"0", 0, 0, 1},
        {"12345", 0, 12345, 5},
        {"1k", 0, 1024, 2},
        {"1K", 0, 1024, 2},
        {"2M", 0, 2 << 20, 2},
        {"1.5G", 0, 3ull << 29, 4},
        {"0.5M", 0, 524288, 4},
        {"1b", 0, 1, 2},
        {"1.0", 0, 1, 3},
        {"0x10", 0, 16, 4},
        {"15E", 0, 15ull << 60, 3},
        {"8E", 0, 1ull << 63, 2},
        {"15.5E", 0, 31ull << 59, 5},
        {"1.5", -EINVAL, 0, 3},
        {"1.5B", -EINVAL, 0, 4},
        {"-1", -ERANGE, 0, 2},
        {"-0.5K", -ERANGE, 0, 5},
        {"16E", -ERANGE, 0, 3},
        {"inf", -ERANGE, 0, 3},
        {"nan", -EINVAL, 0, 0},
        {"", -EINVAL, 0, 0},
        {"k", -EINVAL, 0, 0},
        {"1e400", -EINVAL, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t v = kUntouched;
        const char *end = nullptr;
        EXPECT_EQ(yvor_strtosz(c.text, &end, &v), c.ret);
        // A failed size conversion leaves the result alone, unlike the integer parsers above,
        // which store 0 or a limit.
        EXPECT_EQ(v, c.ret == 0 ? c.val : kUntouched);
        // Rows that expect -EINVAL with offset 0 skip the end pointer check, so the table sets no
        // rule for where it points after text such as "k".
        if (c.ret != -EINVAL || c.end_off) {
            EXPECT_EQ(end, c.text + c.end_off);
        }
        v = kUntouched;
        EXPECT_EQ(yvor_strtosz(c.text, nullptr, &v), c.ret);
    }

    /* Text left over: fine with an end pointer, an error without one. */
    const char *text = "1KiB";
    const char *end = nullptr;
    uint64_t v = kUntouched;
    EXPECT_EQ(yvor_strtosz(text, &end, &v), 0);
    EXPECT_EQ(v, 1024u);
    EXPECT_STREQ(end, "iB");
    v = kUntouched;
    EXPECT_EQ(yvor_strtosz(text, nullptr, &v), -EINVAL);
    EXPECT_EQ(v, (uint64_t)kUntouched);

    // The MiB variant applies its unit only to a bare number: "10" is 10 * 2^20, but "10k" is 10 *
    // 1024. The metric variant steps by 1000. In suffix_mul, 'e' is the sixth step, 1000^6 =
    // 10^18, and an unknown letter gives -1.
    EXPECT_EQ(yvor_strtosz_MiB("10", nullptr, &v), 0);
    EXPECT_EQ(v, 10u << 20);
    EXPECT_EQ(yvor_strtosz_MiB("10k", nullptr, &v), 0);
    EXPECT_EQ(v, 10240u);
    EXPECT_EQ(yvor_strtosz_metric("1k", nullptr, &v), 0);
    EXPECT_EQ(v, 1000u);
    EXPECT_EQ(yvor_strtosz_metric("2.5G", nullptr, &v), 0);
    EXPECT_EQ(v, 2500000000u);
    EXPECT_EQ(suffix_mul('x', 1024), -1);
    EXPECT_EQ(suffix_mul('e', 1000), 1000000000000000000);
}

// The switch to the next unit comes at 1000, not 1024, which keeps the number short: 1000 / 1024
// prints as "0.977 KiB". UINT64_MAX rounds up to "16 EiB". The caller owns the returned string and
// releases it with g_free.
TEST(CutilsSizeToStr, Table)
{
    struct {
        uint64_t val;
        const char *want;
    } cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "0.977 KiB"},
        {1536, "1.5 KiB"},
        {1ull << 40, "1 TiB"},
        {3ull << 49, "1.5 PiB"},
        {UINT64_MAX, "16 EiB"},
    };
    for (auto &c : cases) {
        char *s = size_to_str(c.val);
        EXPECT_STREQ(s, c.want);
        g_free(s);
    }
}

/*
 * A host locale with a decimal comma must not change how numbers are read
 * or written. The locale is compiled into a temporary directory.
 */
TEST(CutilsLocale, DecimalCommaLocaleIsIgnored)
{
    char *dir = g_dir_make_tmp("yvor-locale-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string out = std::string(dir) + "/de_DE.UTF-8";
    std::string cmd = "localedef -i de_DE -f UTF-8 '" + out + "' >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    // LOCPATH tells the C library where to look for compiled locales, so it has to be set before
    // setlocale runs.
    g_setenv("LOCPATH", dir, TRUE);
    const char *set = rc == 0 ? setlocale(LC_ALL, "de_DE.UTF-8") : nullptr;
    if (set) {
        // Confirms that the C library now prints a comma. Without this, the checks below could
        // pass while the locale had no effect.
        char probe[16];
        snprintf(probe, sizeof(probe), "%.1f", 1.5);
        EXPECT_STREQ(probe, "1,5"); /* the locale really is active */

        uint64_t v = 0;
        EXPECT_EQ(yvor_strtosz("1.5K", nullptr, &v), 0);
        EXPECT_EQ(v, 1536u);
        EXPECT_EQ(yvor_strtosz("1,5K", nullptr, &v), -EINVAL);
        char *s = size_to_str(1536);
        EXPECT_STREQ(s, "1.5 KiB");
        g_free(s);
        // The locale belongs to the whole process, so it goes back to "C" before other tests run.
        setlocale(LC_ALL, "C");
    }
    g_unsetenv("LOCPATH");
    g_autofree char *rm = g_strdup_printf("rm -rf '%s'", dir);
    EXPECT_EQ(system(rm), 0);
    g_free(dir);
    // The skip comes last because GTEST_SKIP returns from the test. Taken any earlier, it would
    // leave the temporary directory and LOCPATH behind.
    if (!set) {
        GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
    }
}

// Sizes count the terminator for pstrcpy and pstrcat: size 4 keeps "abc", and the 8-byte buffer
// has room for only "defg" after it. strpadcpy fills the whole field without a terminator, which
// is why its result is compared with memcmp.
TEST(CutilsText, BoundedCopies)
{
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    pstrcpy(buf, 4, "abcdef");
    EXPECT_STREQ(buf, "abc");
    pstrcpy(buf, 0, "zzz"); /* nothing at all */
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(pstrcat(buf, sizeof(buf), "defghij"), buf);
    EXPECT_STREQ(buf, "abcdefg");
    pstrcat(buf, sizeof(buf), "more");
    EXPECT_STREQ(buf, "abcdefg");

    char field[6];
    strpadcpy(field, sizeof(field), "ab", ' ');
    EXPECT_EQ(memcmp(field, "ab    ", 6), 0);
    strpadcpy(field, sizeof(field), "abcdefgh", ' ');
    EXPECT_EQ(memcmp(field, "abcdef", 6), 0);

    EXPECT_EQ(yvor_strnlen("abcdef", 3), 3);
    EXPECT_EQ(yvor_strnlen("ab", 3), 2);
    EXPECT_EQ(yvor_strnlen("ab", -1), 0);
}

TEST(CutilsText, PrefixesAndSplitting)
{
    const char *rest = nullptr;
    EXPECT_TRUE(strstart("file:a.img", "file:", &rest));
    EXPECT_STREQ(rest, "a.img");
    // Reset to null to show that a failed match does not write the remainder pointer.
    rest = nullptr;
    EXPECT_FALSE(strstart("fil", "file:", &rest));
    EXPECT_EQ(rest, nullptr);
    EXPECT_TRUE(stristart("HTTP://x", "http://", &rest));
    EXPECT_STREQ(rest, "x");
    EXPECT_TRUE(strstart("abc", "", nullptr));

    // Any character of the set separates, and two in a row produce an empty token. Taking the last
    // token sets p to null, and a call on a null p returns null, which is how a loop ends.
    char text[] = "a,b;;c";
    char *p = text;
    EXPECT_STREQ(yvor_strsep(&p, ",;"), "a");
    EXPECT_STREQ(yvor_strsep(&p, ",;"), "b");
    EXPECT_STREQ(yvor_strsep(&p, ",;"), "");
    EXPECT_STREQ(yvor_strsep(&p, ",;"), "c");
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(yvor_strsep(&p, ","), nullptr);
}

TEST(CutilsMisc, TimeLeb128MacAndDebugEnv)
{
    // tm_year counts from 1900 and tm_mon from 0, so 70 means 1970 and month 1 means February. The
    // leap day checks the calendar arithmetic.
    struct tm tm = {};
    tm.tm_year = 70;
    tm.tm_mday = 1;
    EXPECT_EQ(mktimegm(&tm), 0);
    tm.tm_year = 124; /* 2024-02-29 12:34:56 */
    tm.tm_mon = 1;
    tm.tm_mday = 29;
    tm.tm_hour = 12;
    tm.tm_min = 34;
    tm.tm_sec = 56;
    EXPECT_EQ(mktimegm(&tm), 1709210096);

    // Each byte carries seven bits, low bits first, with the top bit set if more follow. 300 is 2
    // * 128 + 44, so it becomes 0xac 0x02. Two bytes hold 14 bits, hence the largest value,
    // 0x3fff.
    for (uint32_t n : {0u, 1u, 127u, 128u, 300u, 0x3fffu}) {
        uint8_t buf[2] = {};
        uint32_t back = 0;
        int len = uleb128_encode_small(buf, n);
        EXPECT_EQ(len, n < 128 ? 1 : 2);
        EXPECT_EQ(uleb128_decode_small(buf, &back), len);
        EXPECT_EQ(back, n);
    }
    // The second byte also announces a successor, which the two-byte form does not allow.
    const uint8_t bad[2] = {0x80, 0x80};
    uint32_t n = 0;
    EXPECT_EQ(uleb128_decode_small(bad, &n), -1);

    MACAddr mac = {{0x52, 0x54, 0x00, 0xab, 0x0c, 0xff}};
    EXPECT_STREQ(yvor_ether_ntoa(&mac), "52:54:00:ab:0c:ff");

    // An unset variable or non-numeric text silently gives the initial value, 1. A number outside
    // 0 to 3 gives it too, but with a warning.
    const char *var = "YVOR_CUTILS_TEST_DEBUG";
    g_unsetenv(var);
    EXPECT_EQ(parse_debug_env(var, 3, 1), 1);
    g_setenv(var, "2", TRUE);
    EXPECT_EQ(parse_debug_env(var, 3, 1), 2);
    g_setenv(var, "none", TRUE);
    EXPECT_EQ(parse_debug_env(var, 3, 1), 1);
    for (const char *bad_val : {"4", "-1", "99999999999999999999"}) {
        g_setenv(var, bad_val, TRUE);
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_debug_env(var, 3, 1), 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("warning: YVOR_CUTILS_TEST_DEBUG not in [0, 3]\n"),
                  std::string::npos)
            << err;
    }
    g_unsetenv(var);
}

// The consumed count tells a caller where to resume after an error. A complete but forbidden
// sequence is skipped whole, while a wrong continuation byte is left for the next call:
// "\xE2(\xAC" consumes 1, so '(' is read next. Empty input consumes nothing.
TEST(CutilsUtf8, CodepointTable)
{
    struct {
        const char *bytes;
        size_t n;
        int cp;
        int consumed;
    } cases[] = {
        {"A", 1, 'A', 1},
        {"", 1, -1, 0},
        {"A", 0, -1, 0},
        {"\xC3\xA9", 2, 0xE9, 2},
        {"\xE2\x82\xAC", 3, 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 4, 0x1F600, 4},
        {"\xC0\x80", 2, 0, 2},         /* modified NUL */
        {"\xC1\xBF", 2, -1, 2},        /* overlong */
        {"\xE0\x80\x80", 3, -1, 3},    /* overlong */
        {"\xED\xA0\x80", 3, -1, 3},    /* surrogate */
        {"\xEF\xBF\xBE", 3, -1, 3},    /* noncharacter */
        {"\xEF\xB7\x90", 3, -1, 3},    /* U+FDD0 */
        {"\xF4\x90\x80\x80", 4, -1, 4}, /* above U+10FFFF */
        {"\x80", 1, -1, 1},
        {"\xFE", 1, -1, 1},
        {"\xE2\x82", 2, -1, 2},        /* cut off by n */
        {"\xE2\x82\xAC", 2, -1, 2},
        {"\xE2(\xAC", 3, -1, 1},       /* wrong continuation */
        {"\xC3", 1, -1, 1},
    };
    for (auto &c : cases) {
        // The index is printed because many of the inputs are not valid UTF-8.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        const char *end = nullptr;
        EXPECT_EQ(mod_utf8_codepoint(c.bytes, c.n, &end), c.cp);
        EXPECT_EQ(end, c.bytes + c.consumed);
    }
}

TEST(CutilsBase64, Decode)
{
    struct {
        const char *text;
        // SIZE_MAX means the text ends at its NUL. Any other length must have the NUL exactly
        // there: length 4 of "aGVsbG8=" finds 'b' instead and fails.
        size_t len;
        const char *want;   /* decoded text, or null for a failure */
        const char *error;
    } cases[] = {
        {"aGVsbG8=", SIZE_MAX, "hello", nullptr},
        {"aGVs\nbG8=", SIZE_MAX, "hello", nullptr},
        {"aGVsbG8=", 8, "hello", nullptr},
        {"aGVs bG8=", SIZE_MAX, nullptr, "Base64 data contains invalid characters"},
        {"aGVs*G8=", SIZE_MAX, nullptr, "Base64 data contains invalid characters"},
        {"aGVsbG8=", 4, nullptr, "Base64 data is not NUL terminated"},
        {"aG\0sbG8=", 8, nullptr, "Base64 data contains embedded NUL characters"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        Error *err = nullptr;
        // Starts nonzero so the failure rows prove that the length is reset to 0.
        size_t len = 99;
        uint8_t *out = ybase64_decode(c.text, c.len, &len, &err);
        if (c.want) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(err, nullptr);
            EXPECT_EQ(std::string((char *)out, len), c.want);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(len, 0u);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        }
        g_free(out);
    }
}

} // namespace
