/*
 * Numbers: signed 64-bit, unsigned 64-bit or double.
 */
#ifndef YAPI_YMP_YNUM_H
#define YAPI_YMP_YNUM_H

#include "yapi/ymp/yobject.h"

typedef enum YNumKind {
    YNUM_I64 = 0,
    YNUM_U64 = 1,
    YNUM_DOUBLE = 2,
} YNumKind;

struct YNum {
    YObject base;
    YNumKind kind;
    union {
        int64_t i64;
        uint64_t u64;
        double dbl;
    } u;
};

YNum *ynum_from_int(int64_t value);
YNum *ynum_from_uint(uint64_t value);
YNum *ynum_from_double(double value);

/* I64: its value; U64: its value when at most 2^63-1; DOUBLE: false. */
bool ynum_get_try_int(const YNum *n, int64_t *val);
/* Requires ynum_get_try_int to succeed (assertion). */
int64_t ynum_get_int(const YNum *n);
/* U64: its value; I64: its value when not negative; DOUBLE: false. */
bool ynum_get_try_uint(const YNum *n, uint64_t *val);
uint64_t ynum_get_uint(const YNum *n);
/* Any kind converted to double. */
double ynum_get_double(const YNum *n);

/* New text, caller frees (g_free). Integers in decimal; a double as "%f"
 * (C locale) with trailing zeros and then a trailing '.' removed, or, when
 * that text would not read back as the same double, the shortest "%.*g"
 * form that does (1e-07 rather than 0). */
char *ynum_to_string(const YNum *n);

/* A double is never equal to an integer kind; I64 equals U64 only when not
 * negative and the same value. */
bool ynum_is_equal(const YObject *x, const YObject *y);
void ynum_destroy_obj(YObject *obj);

#endif /* YAPI_YMP_YNUM_H */
