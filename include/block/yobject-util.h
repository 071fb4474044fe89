/*
 * Dotted keys: flattening nested dictionaries into "a.b.c" keys and back,
 * splitting array-like keys, and renaming legacy keys.
 */
#ifndef BLOCK_YOBJECT_UTIL_H
#define BLOCK_YOBJECT_UTIL_H

#include "yapi/ymp/ydict.h"
#include "yvor/error.h"

/* One rename; tables end with a pair whose from is null. */
typedef struct YDictRenames {
    const char *from;
    const char *to;
} YDictRenames;

/* Turns nested dictionaries and lists inside d into dotted keys of d; list
 * element i of "p" becomes "p.i". A nested value overwrites an existing
 * top-level key of the same dotted name; empty containers vanish. */
void ydict_flatten(YDict *d);

/* A new nested value (dictionary, or list when every key is an index) built
 * from the dotted keys of src, sharing src's scalars; src is not changed. A
 * pair of dots in a key stands for one literal dot. Null and errp set on
 * failure. */
YObject *ydict_crumple(const YDict *src, Error **errp);

/* *dst becomes a new list of the elements "0", "1", ... of src: a key "N"
 * alone moves its value, keys "N.*" alone move as one extracted dictionary;
 * stops at the first index with neither or both. Other keys stay in src. */
void ydict_array_split(YDict *src, YList **dst);

/* The number of elements "<prefix>N" / "<prefix>N.*" when every key under
 * prefix belongs to one; -EINVAL otherwise (or when an element is both a
 * value and a prefix), -ERANGE when a count would pass INT_MAX. prefix is
 * empty or ends in '.'. */
int ydict_array_entries(YDict *src, const char *prefix);

/* Applies the renames in table order; fails with "'%s' and its alias '%s'
 * can't be used at the same time" when both names are present (renames
 * already made stay made). */
bool ydict_rename_keys(YDict *d, const YDictRenames *renames, Error **errp);

#endif /* BLOCK_YOBJECT_UTIL_H */
