/*
 * Strings: an owned, NUL-terminated byte buffer that grows on append.
 */
#ifndef YAPI_YMP_YSTRING_H
#define YAPI_YMP_YSTRING_H

#include "yapi/ymp/yobject.h"

struct YString {
    YObject base;
    char *string;    /* owned; capacity + 1 bytes, always NUL-terminated */
    size_t length;   /* bytes before the terminator */
    size_t capacity; /* bytes usable before the terminator */
};

YString *ystring_new(void);
YString *ystring_from_str(const char *str);
/* The bytes str[start] to str[end] inclusive. */
YString *ystring_from_substr(const char *str, size_t start, size_t end);

void ystring_append(YString *s, const char *str);
void ystring_append_chr(YString *s, int c);
void ystring_append_int(YString *s, int64_t value);

const char *ystring_get_str(const YString *s);
size_t ystring_get_length(const YString *s);
/* Null for a null string. */
const char *ystring_get_try_str(const YString *s);

bool ystring_is_equal(const YObject *x, const YObject *y);
void ystring_destroy_obj(YObject *obj);

#endif /* YAPI_YMP_YSTRING_H */
