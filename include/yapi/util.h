/*
 * Schema utilities: enumeration name tables and the syntax of schema names.
 *
 * The name tables themselves are generated with the schema types; these
 * helpers map between a value and its name. All of them are pure and may be
 * called from any thread.
 */
#ifndef YAPI_UTIL_H
#define YAPI_UTIL_H

#include "yvor/osdep.h"
#include "yvor/error.h"

/*
 * The name table of one enumeration: array[v] is the name of value v, for
 * 0 <= v < size. There is no terminating entry.
 */
typedef struct YEnumLookup {
    const char *const *array;
    int32_t size;
} YEnumLookup;

/* The name of val, borrowed from the table. val outside 0..size-1 is a
 * programming error. */
const char *yapi_enum_lookup(const YEnumLookup *lookup, int val);

/*
 * The value whose name equals buf (exact, case-sensitive; the lowest value
 * wins). A null buf gives def silently; an unknown name gives def and, when
 * errp is given, "invalid parameter value: %s".
 */
int yapi_enum_parse(const YEnumLookup *lookup, const char *buf, int def, Error **errp);

/*
 * The length of the schema name at the start of str, or -1.
 * A name is an optional downstream prefix "__<letters, digits, '-', '.'>_"
 * followed by a letter and then letters, digits, '-' and '_'. With complete
 * set the name must run to the end of str; otherwise scanning stops at the
 * first other character and the length so far (prefix included) is the
 * result. Letters and digits are ASCII.
 */
int parse_yapi_name(const char *str, bool complete);

#endif /* YAPI_UTIL_H */
