/*
 * Dictionaries keyed by NUL-terminated text.
 *
 * A dictionary is a fixed table of YDICT_BUCKET_MAX chains. The bucket of a
 * key is tdb_hash(key) mod 512; a new entry is linked at the head of its
 * chain. Iteration visits buckets 0 to 511 and, within a bucket, the entry
 * linked most recently first. This order is visible (JSON output, which key
 * an error names), so code that depends on it depends on the hash.
 *
 * Keys are unique and compared bytewise. The dictionary copies the keys it
 * stores. Every put takes over the caller's reference to the value; the get
 * functions return borrowed pointers.
 *
 * While walking with ydict_first()/ydict_next(), an entry may be deleted only
 * after its successor has been fetched.
 */
#ifndef YAPI_YMP_YDICT_H
#define YAPI_YMP_YDICT_H

#include "yapi/ymp/yobject.h"
#include "yapi/ymp/ybool.h"
#include "yapi/ymp/ylist.h"
#include "yapi/ymp/ynull.h"
#include "yapi/ymp/ynum.h"
#include "yapi/ymp/ystring.h"

#define YDICT_BUCKET_MAX 512

typedef struct YDictEntry {
    char *key;      /* owned */
    YObject *value; /* one reference */
    struct YDictEntry *next;
    struct YDictEntry *prev;
} YDictEntry;

struct YDict {
    YObject base;
    size_t size;
    YDictEntry *table[YDICT_BUCKET_MAX];
};

/* The key hash, before reduction to a bucket. */
uint32_t tdb_hash(const char *name);

YDict *ydict_new(void);
size_t ydict_size(const YDict *d);

/* Stores value under key, taking over the caller's reference. An existing
 * entry keeps its place and releases its old value. */
void ydict_put_obj(YDict *d, const char *key, YObject *value);
template <typename T> inline void ydict_put_obj(YDict *d, const char *key, T *value)
{
    ydict_put_obj(d, key, YOBJECT(value));
}
void ydict_put_int(YDict *d, const char *key, int64_t value);
void ydict_put_bool(YDict *d, const char *key, bool value);
/* Stores a copy of value. */
void ydict_put_str(YDict *d, const char *key, const char *value);
void ydict_put_null(YDict *d, const char *key);

/* The value, or null; no reference taken. */
YObject *ydict_get(const YDict *d, const char *key);
bool ydict_haskey(const YDict *d, const char *key);

/* The key must be present and of that kind (a number for the double form). */
double ydict_get_double(const YDict *d, const char *key);
int64_t ydict_get_int(const YDict *d, const char *key);
bool ydict_get_bool(const YDict *d, const char *key);
const char *ydict_get_str(const YDict *d, const char *key);
/* Null when absent or of another kind. */
YList *ydict_get_ylist(const YDict *d, const char *key);
YDict *ydict_get_ydict(const YDict *d, const char *key);
/* def when absent or not accepted by ynum_get_try_int / not a boolean. */
int64_t ydict_get_try_int(const YDict *d, const char *key, int64_t def_value);
bool ydict_get_try_bool(const YDict *d, const char *key, bool def_value);
/* Null when absent or not a string. */
const char *ydict_get_try_str(const YDict *d, const char *key);

/* Unlinks and frees the entry, releasing its value; absent keys do nothing. */
void ydict_del(YDict *d, const char *key);

/* Iteration in bucket order. */
const YDictEntry *ydict_first(const YDict *d);
const YDictEntry *ydict_next(const YDict *d, const YDictEntry *entry);
const char *ydict_entry_key(const YDictEntry *entry);
YObject *ydict_entry_value(const YDictEntry *entry);
typedef void (*YDictIterFunc)(const char *key, YObject *value, void *opaque);
void ydict_iter(const YDict *d, YDictIterFunc func, void *opaque);

/* A new dictionary sharing src's values (references added), filled in src's
 * iteration order: within a bucket the copy's chain is reversed. */
YDict *ydict_clone_shallow(const YDict *src);
/* When dst lacks key and src has it, dst gets the same value. */
void ydict_copy_default(YDict *dst, YDict *src, const char *key);
/* When dst lacks key, stores a new string. */
void ydict_set_default_str(YDict *dst, const char *key, const char *val);
/* Moves the entries of src whose key dest lacks (all when overwrite) into
 * dest; the others stay in src. */
void ydict_join(YDict *dest, YDict *src, bool overwrite);
/* *dst becomes a new dictionary holding the entries of src whose key begins
 * with start, under the rest of the key; they leave src. */
void ydict_extract_subydict(YDict *src, YDict **dst, const char *start);

bool ydict_is_equal(const YObject *x, const YObject *y);
void ydict_destroy_obj(YObject *obj);

#endif /* YAPI_YMP_YDICT_H */
