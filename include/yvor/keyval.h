/*
 * Key-value option text: comma-separated key=value items with dotted keys,
 * turned into a tree of dictionaries and lists whose leaves are all strings.
 *
 *     a.b=1,a.c=x,l.0=y   ->   { "a": { "b": "1", "c": "x" }, "l": [ "y" ] }
 *
 * The first fragment of a key is a schema name (parse_yapi_name), later ones
 * are names or list indexes (runs of decimal digits). A doubled comma stands
 * for a comma inside a value; the last assignment of a key wins. Nothing is
 * typed here: the key-value input visitor converts the strings later.
 */
#ifndef YVOR_KEYVAL_H
#define YVOR_KEYVAL_H

#include "yvor/osdep.h"
#include "yvor/error.h"
#include "yapi/ymp/ydict.h"

/*
 * A new dictionary (one reference, caller's), or null with the error set.
 * implied_key (may be null) names the key of a first item that has no '='.
 */
YDict *keyval_parse(const char *params, const char *implied_key, Error **errp);

#endif /* YVOR_KEYVAL_H */
