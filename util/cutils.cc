/*
 * String, number and text utilities.
 *
 * Every conversion here runs in the C locale: the runtime's *_l forms take a
 * locale object made once, and formatting switches the calling thread to it
 * for the duration of the call. A host program that set a locale with a
 * decimal comma or extra blank characters therefore sees the same results.
 */
#include "yvor/osdep.h"
#include "yvor/cutils.h"

#include <cmath>
#include <unistd.h>

// Converts text to integers, byte sizes and descriptors, formats sizes, dates and short varints,
// and offers bounded string helpers. The yvor_strto* integer functions share one path: reject
// null, convert, clamp to the target type, then let check_strtox_error pick 0 or a negative errno.
// They store a value even when non-null text fails, while the yvor_strtosz functions, thin
// wrappers of do_strtosz, store only on success. yvor_parse_fd and parse_debug_env build on the
// integer functions, parse_uint_full on parse_uint.
locale_t yvor_c_locale(void)
{
    static locale_t loc = [] {
        locale_t l = newlocale(LC_ALL_MASK, "C", (locale_t)0);
        yvor_assert(l != (locale_t)0);
        return l;
    }();
    return loc;
}

/* C-locale white space, as the runtime's conversions skip it. */
static bool c_isspace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/* True when the text, after blanks, starts with a minus sign. */
static bool text_is_negative(const char *nptr)
{
    while (c_isspace((unsigned char)*nptr)) {
        nptr++;
    }
    return *nptr == '-';
}

/*
 * The common result rules: ep is where the conversion stopped, libc_errno
 * what it reported. Without endptr, trailing text outranks a range error.
 */
static int check_strtox_error(const char *nptr, const char *ep, const char **endptr,
                              int libc_errno)
{
    yvor_assert(ep >= nptr);
    if (endptr) {
        *endptr = ep;
    }
    if (libc_errno == 0 && ep == nptr) {
        return -EINVAL;
    }
    // Without endptr the whole text must be used up: "12abc" fails here, although the caller has
    // already stored 12.
    if (!endptr && *ep) {
        return -EINVAL;
    }
    return -libc_errno;
}

static int null_input(const char **endptr)
{
    if (endptr) {
        *endptr = nullptr;
    }
    return -EINVAL;
}

/* Signed 64-bit conversion in the C locale; sets errno like strtoimax. */
static int64_t c_strtoi64(const char *nptr, char **ep, int base)
{
    static_assert(sizeof(long long) == sizeof(int64_t));
    errno = 0;
    return strtoll_l(nptr, ep, base, yvor_c_locale());
}

/*
 * Unsigned 64-bit conversion in the C locale. Negative text is refused with
 * ERANGE and 0 instead of being negated in unsigned arithmetic ("-0" is 0).
 */
static uint64_t c_strtou64(const char *nptr, char **ep, int base)
{
    static_assert(sizeof(unsigned long long) == sizeof(uint64_t));
    errno = 0;
    uint64_t val = strtoull_l(nptr, ep, base, yvor_c_locale());
    // strtoull accepts a sign and wraps, so "-1" arrives as 2^64-1. Replacing it by 0 lets
    // yvor_strtoui tell negative text from overflow.
    if (*ep != nptr && val != 0 && text_is_negative(nptr)) {
        errno = ERANGE;
        val = 0;
    }
    return val;
}

// Converts at 64 bits and then clamps: "4294967296" stores INT_MAX and returns -ERANGE.
int yvor_strtoi(const char *nptr, const char **endptr, int base, int *result)
{
    if (!nptr) {
        return null_input(endptr);
    }
    char *ep;
    int64_t lresult = c_strtoi64(nptr, &ep, base);
    if (lresult < INT_MIN) {
        *result = INT_MIN;
        errno = ERANGE;
    } else if (lresult > INT_MAX) {
        *result = INT_MAX;
        errno = ERANGE;
    } else {
        *result = (int)lresult;
    }
    return check_strtox_error(nptr, ep, endptr, errno);
}

int yvor_strtoui(const char *nptr, const char **endptr, int base, unsigned int *result)
{
    if (!nptr) {
        return null_input(endptr);
    }
    char *ep;
    uint64_t lresult = c_strtou64(nptr, &ep, base);
    // ERANGE has two sources here, told apart by the value: 0 for negative text, all ones for
    // 64-bit overflow. A number that only exceeds 32 bits gets its errno in the next branch.
    if (errno == ERANGE) {
        *result = lresult == 0 ? 0 : UINT_MAX;
    } else if (lresult > UINT_MAX) {
        *result = UINT_MAX;
        errno = ERANGE;
    } else {
        *result = (unsigned int)lresult;
    }
    return check_strtox_error(nptr, ep, endptr, errno);
}

int yvor_strtol(const char *nptr, const char **endptr, int base, long *result)
{
    if (!nptr) {
        return null_input(endptr);
    }
    char *ep;
    errno = 0;
    *result = strtol_l(nptr, &ep, base, yvor_c_locale());
    return check_strtox_error(nptr, ep, endptr, errno);
}

int yvor_strtoul(const char *nptr, const char **endptr, int base, unsigned long *result)
{
    // The 64-bit result is stored without a clamp, which is right only while unsigned long is that
    // wide.
    static_assert(sizeof(unsigned long) == sizeof(uint64_t));
    if (!nptr) {
        return null_input(endptr);
    }
    char *ep;
    /* c_strtou64 already stores all ones on overflow and 0 on negatives. */
    *result = c_strtou64(nptr, &ep, base);
    return check_strtox_error(nptr, ep, endptr, errno);
}

int yvor_strtoi64(const char *nptr, const char **endptr, int base, int64_t *result)
{
    if (!nptr) {
        return null_input(endptr);
    }
    char *ep;
    *result = c_strtoi64(nptr, &ep, base);
    return check_strtox_error(nptr, ep, endptr, errno);
}

int yvor_strtou64(const char *nptr, const char **endptr, int base, uint64_t *result)
{
    if (!nptr) {
        return null_input(endptr);
    }
    char *ep;
    *result = c_strtou64(nptr, &ep, base);
    return check_strtox_error(nptr, ep, endptr, errno);
}

// Unlike yvor_strtou64, refuses every number with a minus sign, "-0" included. *value is 0 after
// null, numberless or negative text and UINT64_MAX after overflow.
int parse_uint(const char *s, uint64_t *value, const char **endptr, int base)
{
    *value = 0;
    if (!s) {
        if (endptr) {
            *endptr = nullptr;
        }
        return -EINVAL;
    }
    char *ep;
    errno = 0;
    uint64_t val = strtoull_l(s, &ep, base, yvor_c_locale());
    int saved_errno = errno;
    if (endptr) {
        *endptr = ep;
    }
    if (ep == s) {
        return -EINVAL;
    }
    if (text_is_negative(s)) {
        return -ERANGE;
    }
    if (saved_errno != 0) {
        *value = val;
        return -saved_errno;
    }
    *value = val;
    return 0;
}

int parse_uint_full(const char *s, uint64_t *value, int base)
{
    const char *ep;
    int r = parse_uint(s, value, &ep, base);
    // Must come before *ep is read, because null text leaves ep null.
    if (r == -EINVAL) {
        return r;
    }
    if (*ep) {
        *value = 0;
        return -EINVAL;
    }
    return r;
}

int yvor_parse_fd(const char *param)
{
    long fd;
    // The order matters: null text leaves fd unwritten, and the failed return stops the expression
    // before fd is read.
    if (yvor_strtol(param, nullptr, 10, &fd) != 0 || fd < 0 || fd > INT_MAX) {
        return -1;
    }
    return (int)fd;
}

// Returns a power of unit, or -1 when the character is no suffix, the terminating NUL included.
// The largest, 1024^6 = 2^60, still fits int64_t.
int64_t suffix_mul(char suffix, int64_t unit)
{
    switch (g_ascii_toupper(suffix)) {
    case 'B':
        return 1;
    case 'K':
        return unit;
    case 'M':
        return unit * unit;
    case 'G':
        return unit * unit * unit;
    case 'T':
        return unit * unit * unit * unit;
    case 'P':
        return unit * unit * unit * unit * unit;
    case 'E':
        return unit * unit * unit * unit * unit * unit;
    }
    return -1;
}

/*
 * The runtime's strtod reads the number (so "0x10", "1e3" and "inf" are
 * read as it reads them); an optional suffix letter follows.
 */
static int do_strtosz(const char *nptr, const char **end, const char default_suffix,
                      int64_t unit, uint64_t *result)
{
    char *endptr;
    uint64_t res = 0;
    int retval;

    errno = 0;
    double val = strtod_l(nptr, &endptr, yvor_c_locale());
    if (std::isnan(val) || endptr == nptr || errno != 0) {
        retval = -EINVAL;
        goto out;
    }
    {
        // This scope closes before the label because C++ forbids the goto above to jump into the
        // scope of initialised variables.
        double integral;
        bool has_fraction = modf(val, &integral) != 0;
        // An 'E' that strtod could not use as an exponent is left for this lookup: "1e3" is 1000,
        // but "1E" with unit 1024 is 2^60.
        int64_t mul = suffix_mul(*endptr, unit);
        if (mul >= 0) {
            endptr++;
        } else {
            mul = suffix_mul(default_suffix, unit);
            yvor_assert(mul >= 0);
        }
        // Fractions need a unit above one byte: "1.5K" gives 1536, while "1.5" with default 'B' is
        // refused.
        if (mul == 1 && has_fraction) {
            retval = -EINVAL;
            goto out;
        }
        // Multiplying as double cannot wrap: "16E" becomes exactly 2^64 and fails the test below.
        // Integers above 2^53 may be rounded.
        double product = val * (double)mul;
        /* Also catches -0.5K and -inf; "-0" reads as 0. */
        if (product >= 0x1p64 || val < 0) {
            retval = -ERANGE;
            goto out;
        }
        /* Defined for every value in [0, 2^64), also above 2^63. */
        res = (uint64_t)product;
        retval = 0;
    }
out:
    // Failures pass here too, so *end is set in every case; without end, leftover text turns even
    // a range error into -EINVAL.
    if (end) {
        *end = endptr;
    } else if (*endptr) {
        retval = -EINVAL;
    }
    if (retval == 0) {
        *result = res;
    }
    return retval;
}

int yvor_strtosz(const char *nptr, const char **end, uint64_t *result)
{
    return do_strtosz(nptr, end, 'B', 1024, result);
}

int yvor_strtosz_MiB(const char *nptr, const char **end, uint64_t *result)
{
    return do_strtosz(nptr, end, 'M', 1024, result);
}

int yvor_strtosz_metric(const char *nptr, const char **end, uint64_t *result)
{
    return do_strtosz(nptr, end, 'B', 1000, result);
}

// Picks the unit from the binary exponent; the caller frees the string. 999 scales to about 1023,
// exponent 10, index 0: "999 B". 1000 scales to 1024, exponent 11, index 1: "0.977 KiB". For 0, (0
// - 1) / 10 truncates to index 0.
char *size_to_str(uint64_t val)
{
    static const char *const suffixes[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    int e;
    /* The factor 1.024 moves to the next unit from 1000 of this one on. */
    frexp((double)val / (1000.0 / 1024.0), &e);
    int i = (e - 1) / 10;
    yvor_assert(i >= 0 && i < (int)ARRAY_SIZE(suffixes));
    double div = ldexp(1.0, i * 10);
    YvorCLocaleScope c_locale;
    return g_strdup_printf("%0.3g %sB", (double)val / div, suffixes[i]);
}

// Truncates to buf_size - 1 characters and terminates: size 4 turns "abcdef" into "abc".
void pstrcpy(char *buf, int buf_size, const char *str)
{
    if (buf_size <= 0) {
        return;
    }
    char *q = buf;
    while (q < buf + buf_size - 1 && *str) {
        *q++ = *str++;
    }
    *q = '\0';
}

char *pstrcat(char *buf, int buf_size, const char *s)
{
    if (buf_size <= 0) {
        return buf;
    }
    int len = (int)strnlen(buf, (size_t)buf_size);
    // With no NUL inside buf_size bytes, len equals buf_size and the buffer is left unchanged.
    if (len < buf_size) {
        pstrcpy(buf + len, buf_size - len, s);
    }
    return buf;
}

// Fills a fixed-width field: "ab" in 4 bytes with pad '-' is "ab--". No terminator is added after
// it.
void strpadcpy(char *buf, int buf_size, const char *str, char pad)
{
    yvor_assert(buf_size > 0);
    size_t len = strnlen(str, (size_t)buf_size);
    memcpy(buf, str, len);
    memset(buf + len, pad, (size_t)buf_size - len);
}

// A str shorter than val stops at its own NUL, which differs from *q. *ptr gets the rest of str,
// and only on a match.
bool strstart(const char *str, const char *val, const char **ptr)
{
    const char *p = str;
    const char *q = val;
    while (*q != '\0') {
        if (*p != *q) {
            return false;
        }
        p++;
        q++;
    }
    if (ptr) {
        *ptr = p;
    }
    return true;
}

bool stristart(const char *str, const char *val, const char **ptr)
{
    const char *p = str;
    const char *q = val;
    while (*q != '\0') {
        if (g_ascii_toupper(*p) != g_ascii_toupper(*q)) {
            return false;
        }
        p++;
        q++;
    }
    if (ptr) {
        *ptr = p;
    }
    return true;
}

int yvor_strnlen(const char *s, int max_len)
{
    if (max_len <= 0) {
        return 0;
    }
    return (int)strnlen(s, (size_t)max_len);
}

// Cuts the string in place and keeps empty fields: "a,,b" split at ',' yields "a", "", "b" and
// then null.
char *yvor_strsep(char **input, const char *delim)
{
    char *result = *input;
    if (!result) {
        return nullptr;
    }
    char *p = result + strcspn(result, delim);
    if (*p) {
        *p = '\0';
        *input = p + 1;
    } else {
        *input = nullptr;
    }
    return result;
}

time_t mktimegm(const struct tm *tm)
{
    int64_t y = tm->tm_year + 1900;
    int64_t m = tm->tm_mon + 1;
    // Years run from March so that the leap day comes last; January and February become months 13
    // and 14 of the previous year.
    if (m < 3) {
        m += 12;
        y--;
    }
    // The month term counts the days since 1 March: 0 for m = 3, 31 for m = 4. For 1 January 1970,
    // y is 1969 and m is 13, so 1 + 306 + 718685 + 492 - 19 + 4 - 719469 = 0.
    int64_t t = tm->tm_mday + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 -
                719469;
    t = t * 86400 + tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec;
    return (time_t)t;
}

int yvor_fdatasync(int fd)
{
    return fdatasync(fd);
}

// Stores seven bits per byte, low bits first, with 0x80 announcing another byte: 300 becomes 0xac
// 0x02. Two bytes carry 14 bits, hence the limit.
int uleb128_encode_small(uint8_t *out, uint32_t n)
{
    yvor_assert(n <= 0x3fff);
    if (n < 0x80) {
        out[0] = (uint8_t)n;
        return 1;
    }
    out[0] = (uint8_t)((n & 0x7f) | 0x80);
    out[1] = (uint8_t)(n >> 7);
    return 2;
}

int uleb128_decode_small(const uint8_t *in, uint32_t *n)
{
    if (!(in[0] & 0x80)) {
        *n = in[0];
        return 1;
    }
    // A third byte is never part of this format, so it is refused and *n stays unwritten.
    if (in[1] & 0x80) {
        return -1;
    }
    *n = (uint32_t)(in[0] & 0x7f) | ((uint32_t)in[1] << 7);
    return 2;
}

int parse_debug_env(const char *name, int max, int initial)
{
    const char *env = getenv(name);
    if (!env) {
        return initial;
    }
    const char *ep;
    int64_t val;
    // Passing ep tolerates trailing text, so "2x" counts as 2. Text without a number silently
    // gives initial; only a number out of range warns.
    int ret = yvor_strtoi64(env, &ep, 10, &val);
    if (ret == -EINVAL) {
        return initial;
    }
    if (ret != 0 || val < 0 || val > max) {
        warn_report("%s not in [0, %d]", name, max);
        return initial;
    }
    return (int)val;
}

const char *yvor_ether_ntoa(const MACAddr *mac)
{
    // Holds 17 characters and the NUL. Each call overwrites the string that an earlier call
    // returned.
    static char ret[18];
    snprintf(ret, sizeof(ret), "%02x:%02x:%02x:%02x:%02x:%02x", mac->a[0], mac->a[1],
             mac->a[2], mac->a[3], mac->a[4], mac->a[5]);
    return ret;
}
