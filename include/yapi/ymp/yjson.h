/*
 * Reading values from JSON text and writing them as JSON.
 *
 * Reading accepts JSON plus single-quoted strings and, in the interpolating
 * forms, the directives "%d", "%i", "%p", "%s", "%u", "%f", "%ld", "%lu",
 * "%lld", "%llu", "%I64d" and "%I64u" (arguments in directive order; "%d",
 * "%ld" take int, "%u", "%lu" unsigned int, "%p" a YObject * whose reference
 * passes to the result).
 *
 * The text must hold exactly one value. A parse error, or more text after
 * the value, gives null with the error set. Input that is lexically invalid,
 * too deeply nested or too large, or that never closes its value, gives null
 * without an error; callers report that case themselves.
 *
 * Writing escapes everything outside printable ASCII; characters beyond the
 * Basic Multilingual Plane become surrogate-pair escapes and invalid UTF-8
 * becomes U+FFFD. Members follow dictionary iteration order.
 */
#ifndef YAPI_YMP_YJSON_H
#define YAPI_YMP_YJSON_H

#include "yapi/ymp/yobject.h"
#include "yapi/ymp/ystring.h"
#include "yvor/error.h"

YObject *yobject_from_json(const char *string, Error **errp);
YObject *yobject_from_jsonv(const char *string, va_list *ap, Error **errp);
/* A failure is fatal (error_abort); never returns null. */
YObject *yobject_from_jsonf(const char *string, ...);

/* A new string holding the compact form: members separated by ", ". */
YString *yobject_to_json(const YObject *obj);
/* The indented form: one member per line, four spaces per level. */
YString *yobject_to_json_pretty(const YObject *obj);
template <typename T> inline YString *yobject_to_json(const T *obj)
{
    return yobject_to_json(YOBJECT(obj));
}
template <typename T> inline YString *yobject_to_json_pretty(const T *obj)
{
    return yobject_to_json_pretty(YOBJECT(obj));
}

#endif /* YAPI_YMP_YJSON_H */
