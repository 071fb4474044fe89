/*
 * Numbers.
 */
#include "yvor/osdep.h"
#include "yapi/ymp/ynum.h"

#include <cmath>

// Holds a number as a signed, an unsigned or a double value, with a kind tag that says which union
// member is valid. The constructors set tag and member together through one allocator, and readers
// switch on the tag. Integer reads convert between the signed and unsigned forms when the value
// fits, but refuse doubles; the asserting getters are built on the try forms. Text output and
// equality also choose by tag.
static YNum *ynum_alloc(YNumKind kind)
{
    YNum *n = g_new0(YNum, 1);
    yobject_init(YOBJECT(n), YTYPE_YNUM);
    n->kind = kind;
    return n;
}

YNum *ynum_from_int(int64_t value)
{
    YNum *n = ynum_alloc(YNUM_I64);
    n->u.i64 = value;
    return n;
}

YNum *ynum_from_uint(uint64_t value)
{
    YNum *n = ynum_alloc(YNUM_U64);
    n->u.u64 = value;
    return n;
}

YNum *ynum_from_double(double value)
{
    YNum *n = ynum_alloc(YNUM_DOUBLE);
    n->u.dbl = value;
    return n;
}

// On false *val is left untouched, so a caller must test the result before using it.
bool ynum_get_try_int(const YNum *n, int64_t *val)
{
    switch (n->kind) {
    case YNUM_I64:
        *val = n->u.i64;
        return true;
    case YNUM_U64:
        // INT64_MAX itself still fits; 9223372036854775808, one more, would turn negative in the
        // cast.
        if (n->u.u64 > (uint64_t)INT64_MAX) {
            return false;
        }
        *val = (int64_t)n->u.u64;
        return true;
    case YNUM_DOUBLE:
        return false;
    }
    yvor_assert_not_reached();
}

int64_t ynum_get_int(const YNum *n)
{
    int64_t val;
    bool ok = ynum_get_try_int(n, &val);
    yvor_assert(ok);
    return val;
}

bool ynum_get_try_uint(const YNum *n, uint64_t *val)
{
    switch (n->kind) {
    case YNUM_I64:
        // Negative values are refused, since a cast would turn -1 into 18446744073709551615.
        if (n->u.i64 < 0) {
            return false;
        }
        *val = (uint64_t)n->u.i64;
        return true;
    case YNUM_U64:
        *val = n->u.u64;
        return true;
    case YNUM_DOUBLE:
        return false;
    }
    yvor_assert_not_reached();
}

uint64_t ynum_get_uint(const YNum *n)
{
    uint64_t val;
    bool ok = ynum_get_try_uint(n, &val);
    yvor_assert(ok);
    return val;
}

// Integers beyond 2^53 in magnitude may be rounded by the conversion.
double ynum_get_double(const YNum *n)
{
    switch (n->kind) {
    case YNUM_I64:
        return (double)n->u.i64;
    case YNUM_U64:
        return (double)n->u.u64;
    case YNUM_DOUBLE:
        return n->u.dbl;
    }
    yvor_assert_not_reached();
}

/*
 * Doubles print as "%f" with the trailing zeros and then a trailing '.'
 * removed: 1.5, 2, 100, -2.5. Six decimals lose small values (1e-7 would
 * print as 0) and digits beyond the sixth, so when the short text does not
 * read back as the same value we fall back to the shortest "%.*g" that does.
 * Non-finite values keep their "%f" text (inf, nan). Both forms are
 * formatted independently of the host locale.
 */
static char *ynum_double_to_string(double value)
{
    // The extra 320 bytes make room for "%f" of the largest doubles, which have 309 digits before
    // the point.
    char buf[G_ASCII_DTOSTR_BUF_SIZE + 320];

    g_ascii_formatd(buf, sizeof(buf), "%f", value);
    size_t len = strlen(buf);
    if (std::isfinite(value) && strchr(buf, '.')) {
        while (len > 0 && buf[len - 1] == '0') {
            buf[--len] = '\0';
        }
        if (len > 0 && buf[len - 1] == '.') {
            buf[--len] = '\0';
        }
    }
    if (!std::isfinite(value) || g_ascii_strtod(buf, nullptr) == value) {
        return g_strdup(buf);
    }
    // Seventeen significant digits are enough to read back a finite double, so the loop ends with
    // a match. For 1e-7 the first form trims to 0, which differs, and precision 1 already gives
    // 1e-07.
    for (int prec = 1; prec <= 17; prec++) {
        char fmt[8];
        snprintf(fmt, sizeof(fmt), "%%.%dg", prec);
        g_ascii_formatd(buf, sizeof(buf), fmt, value);
        if (g_ascii_strtod(buf, nullptr) == value) {
            break;
        }
    }
    return g_strdup(buf);
}

// The caller owns the returned text and releases it with g_free.
char *ynum_to_string(const YNum *n)
{
    switch (n->kind) {
    case YNUM_I64:
        return g_strdup_printf("%lld", (long long)n->u.i64);
    case YNUM_U64:
        return g_strdup_printf("%llu", (unsigned long long)n->u.u64);
    case YNUM_DOUBLE:
        return ynum_double_to_string(n->u.dbl);
    }
    yvor_assert_not_reached();
}

bool ynum_is_equal(const YObject *x, const YObject *y)
{
    const YNum *a = yobject_to<YNum>(x);
    const YNum *b = yobject_to<YNum>(y);

    switch (a->kind) {
    case YNUM_I64:
        switch (b->kind) {
        case YNUM_I64:
            return a->u.i64 == b->u.i64;
        case YNUM_U64:
            // The sign test comes first: without it -1 would match UINT64_MAX after the cast.
            return a->u.i64 >= 0 && (uint64_t)a->u.i64 == b->u.u64;
        case YNUM_DOUBLE:
            // Doubles do not match integers even when numerically equal: 1 and 1.0 differ.
            return false;
        }
        break;
    case YNUM_U64:
        switch (b->kind) {
        case YNUM_I64:
            return b->u.i64 >= 0 && (uint64_t)b->u.i64 == a->u.u64;
        case YNUM_U64:
            return a->u.u64 == b->u.u64;
        case YNUM_DOUBLE:
            return false;
        }
        break;
    case YNUM_DOUBLE:
        switch (b->kind) {
        case YNUM_I64:
        case YNUM_U64:
            return false;
        case YNUM_DOUBLE:
            // Plain double comparison, so NaN is unequal to itself and 0.0 equals -0.0.
            return a->u.dbl == b->u.dbl;
        }
        break;
    }
    yvor_assert_not_reached();
}

void ynum_destroy_obj(YObject *obj)
{
    yvor_assert(obj);
    g_free(yobject_to<YNum>(obj));
}
