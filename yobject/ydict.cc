/*
 * Dictionaries: 512 chains, head insertion, iteration in bucket order.
 */
#include "yvor/osdep.h"
#include "yapi/ymp/ydict.h"

// Maps strings to reference-counted YObject values in a chained hash table. ydict_bucket picks the
// chain and ydict_find walks it; lookup, insertion and removal all build on these two. Putting a
// value hands its reference to the dictionary, while getting one only lends it. The iteration
// order follows from the hash and the insertion history, and yobject_to_json writes keys in that
// order, so changing the hash changes the output. A loop that deletes entries must fetch the next
// one first.
YDict *ydict_new(void)
{
    YDict *d = g_new0(YDict, 1);
    yobject_init(YOBJECT(d), YTYPE_YDICT);
    return d;
}

/* Wrapping 32-bit arithmetic throughout. */
uint32_t tdb_hash(const char *name)
{
    size_t len = strlen(name);
    uint32_t value = (uint32_t)len * 0x238F13AFu;
    for (size_t i = 0; i < len; i++) {
        // The shift runs 0, 5, 10, 15, 20, 1 and so on. The unsigned char cast keeps bytes from
        // 0x80 up from being sign-extended where char is signed, which would give another hash.
        value += (uint32_t)(unsigned char)name[i] << ((5 * i) % 24);
    }
    return value * 1103515243u + 12345u;
}

static unsigned ydict_bucket(const char *key)
{
    // For "a" the sum before mixing is 0x238F13AF + 0x61 = 0x238F1410, and with 512 chains the
    // bucket is 233.
    return tdb_hash(key) % YDICT_BUCKET_MAX;
}

static YDictEntry *ydict_find(const YDict *d, const char *key, unsigned bucket)
{
    for (YDictEntry *e = d->table[bucket]; e; e = e->next) {
        if (!strcmp(e->key, key)) {
            return e;
        }
    }
    return nullptr;
}

size_t ydict_size(const YDict *d)
{
    return d->size;
}

// Takes over the caller's reference to value but copies key.
void ydict_put_obj(YDict *d, const char *key, YObject *value)
{
    unsigned bucket = ydict_bucket(key);
    YDictEntry *entry = ydict_find(d, key, bucket);
    if (entry) {
        /* Same entry, same place; only the value changes. */
        yobject_decref(entry->value);
        entry->value = value;
        return;
    }
    // prev stays null from g_new0, which marks the chain head for ydict_unlink.
    entry = g_new0(YDictEntry, 1);
    entry->key = g_strdup(key);
    entry->value = value;
    entry->next = d->table[bucket];
    if (entry->next) {
        entry->next->prev = entry;
    }
    d->table[bucket] = entry;
    d->size++;
}

void ydict_put_int(YDict *d, const char *key, int64_t value)
{
    ydict_put_obj(d, key, ynum_from_int(value));
}

void ydict_put_bool(YDict *d, const char *key, bool value)
{
    ydict_put_obj(d, key, ybool_from_bool(value));
}

void ydict_put_str(YDict *d, const char *key, const char *value)
{
    ydict_put_obj(d, key, ystring_from_str(value));
}

void ydict_put_null(YDict *d, const char *key)
{
    ydict_put_obj(d, key, ynull());
}

// The result is lent and lasts only while the dictionary holds it; a caller that keeps it longer
// takes its own reference with yobject_ref.
YObject *ydict_get(const YDict *d, const char *key)
{
    YDictEntry *entry = ydict_find(d, key, ydict_bucket(key));
    return entry ? entry->value : nullptr;
}

bool ydict_haskey(const YDict *d, const char *key)
{
    return ydict_find(d, key, ydict_bucket(key)) != nullptr;
}

// For keys that must exist: a null lookup trips the assertion, where ydict_get_try_int gives a
// default.
double ydict_get_double(const YDict *d, const char *key)
{
    YNum *n = yobject_to<YNum>(ydict_get(d, key));
    yvor_assert(n);
    return ynum_get_double(n);
}

int64_t ydict_get_int(const YDict *d, const char *key)
{
    YNum *n = yobject_to<YNum>(ydict_get(d, key));
    yvor_assert(n);
    return ynum_get_int(n);
}

bool ydict_get_bool(const YDict *d, const char *key)
{
    YBool *b = yobject_to<YBool>(ydict_get(d, key));
    yvor_assert(b);
    return ybool_get_bool(b);
}

const char *ydict_get_str(const YDict *d, const char *key)
{
    YString *s = yobject_to<YString>(ydict_get(d, key));
    yvor_assert(s);
    return ystring_get_str(s);
}

YList *ydict_get_ylist(const YDict *d, const char *key)
{
    return yobject_to<YList>(ydict_get(d, key));
}

YDict *ydict_get_ydict(const YDict *d, const char *key)
{
    return yobject_to<YDict>(ydict_get(d, key));
}

int64_t ydict_get_try_int(const YDict *d, const char *key, int64_t def_value)
{
    YNum *n = yobject_to<YNum>(ydict_get(d, key));
    int64_t val;
    // The default also covers a number that ynum_get_try_int cannot deliver as an int64_t.
    if (!n || !ynum_get_try_int(n, &val)) {
        return def_value;
    }
    return val;
}

bool ydict_get_try_bool(const YDict *d, const char *key, bool def_value)
{
    YBool *b = yobject_to<YBool>(ydict_get(d, key));
    return b ? ybool_get_bool(b) : def_value;
}

const char *ydict_get_try_str(const YDict *d, const char *key)
{
    return yobject_get_try_str(ydict_get(d, key));
}

static void yentry_destroy(YDictEntry *e)
{
    yobject_decref(e->value);
    g_free(e->key);
    g_free(e);
}

// bucket must be the one e hangs in, as a chain head is removed through the table. The size and
// the entry's memory are left to the caller.
static void ydict_unlink(YDict *d, YDictEntry *e, unsigned bucket)
{
    if (e->prev) {
        e->prev->next = e->next;
    } else {
        d->table[bucket] = e->next;
    }
    if (e->next) {
        e->next->prev = e->prev;
    }
}

// An absent key is ignored. key may be the entry's own string, as in ydict_join, because it is not
// read after yentry_destroy.
void ydict_del(YDict *d, const char *key)
{
    unsigned bucket = ydict_bucket(key);
    YDictEntry *entry = ydict_find(d, key, bucket);
    if (entry) {
        ydict_unlink(d, entry, bucket);
        yentry_destroy(entry);
        d->size--;
    }
}

static const YDictEntry *ydict_next_from(const YDict *d, unsigned first)
{
    for (unsigned i = first; i < YDICT_BUCKET_MAX; i++) {
        if (d->table[i]) {
            return d->table[i];
        }
    }
    return nullptr;
}

const YDictEntry *ydict_first(const YDict *d)
{
    return ydict_next_from(d, 0);
}

const YDictEntry *ydict_next(const YDict *d, const YDictEntry *entry)
{
    if (entry->next) {
        return entry->next;
    }
    // Entries do not store their bucket, so it is recomputed from the key; after the last entry of
    // bucket 233 the search resumes at 234.
    return ydict_next_from(d, ydict_bucket(entry->key) + 1);
}

const char *ydict_entry_key(const YDictEntry *entry)
{
    return entry->key;
}

YObject *ydict_entry_value(const YDictEntry *entry)
{
    return entry->value;
}

void ydict_iter(const YDict *d, YDictIterFunc func, void *opaque)
{
    // The next entry is looked up after func returns, so func must not delete the entry it was
    // given.
    for (const YDictEntry *e = ydict_first(d); e; e = ydict_next(d, e)) {
        func(e->key, e->value, opaque);
    }
}

YDict *ydict_clone_shallow(const YDict *src)
{
    YDict *dest = ydict_new();
    for (const YDictEntry *e = ydict_first(src); e; e = ydict_next(src, e)) {
        // Both dictionaries share the values; only the entries are new. Head insertion reverses
        // the order within a chain.
        ydict_put_obj(dest, e->key, yobject_ref(e->value));
    }
    return dest;
}

void ydict_copy_default(YDict *dst, YDict *src, const char *key)
{
    YObject *val;
    if (ydict_haskey(dst, key)) {
        return;
    }
    val = ydict_get(src, key);
    if (val) {
        ydict_put_obj(dst, key, yobject_ref(val));
    }
}

void ydict_set_default_str(YDict *dst, const char *key, const char *val)
{
    if (!ydict_haskey(dst, key)) {
        ydict_put_str(dst, key, val);
    }
}

// Moves entries from src to dest; those not moved stay in src. With dest {a:1}, src {a:2,b:3} and
// overwrite false, dest becomes {a:1,b:3} and src keeps {a:2}.
void ydict_join(YDict *dest, YDict *src, bool overwrite)
{
    const YDictEntry *entry = ydict_first(src);
    while (entry) {
        const YDictEntry *next = ydict_next(src, entry);
        if (overwrite || !ydict_haskey(dest, entry->key)) {
            // The extra reference must be taken before ydict_del drops the one src holds, or the
            // value could be freed while dest points to it.
            ydict_put_obj(dest, entry->key, yobject_ref(entry->value));
            ydict_del(src, entry->key);
        }
        entry = next;
    }
}

// Moves the entries whose key begins with start and strips that prefix: with "net." the key
// "net.mtu" becomes "mtu". *dst is a new dictionary even when nothing matches, and belongs to the
// caller.
void ydict_extract_subydict(YDict *src, YDict **dst, const char *start)
{
    size_t start_len = strlen(start);
    *dst = ydict_new();
    const YDictEntry *entry = ydict_first(src);
    while (entry) {
        const YDictEntry *next = ydict_next(src, entry);
        if (g_str_has_prefix(entry->key, start)) {
            ydict_put_obj(*dst, entry->key + start_len, yobject_ref(entry->value));
            ydict_del(src, entry->key);
        }
        entry = next;
    }
}

bool ydict_is_equal(const YObject *x, const YObject *y)
{
    const YDict *a = yobject_to<YDict>(x);
    const YDict *b = yobject_to<YDict>(y);

    // With equal sizes and unique keys, checking the entries of a against b is enough: b has no
    // room for an extra key.
    if (a->size != b->size) {
        return false;
    }
    for (const YDictEntry *e = ydict_first(a); e; e = ydict_next(a, e)) {
        if (!yobject_is_equal(e->value, ydict_get(b, e->key))) {
            return false;
        }
    }
    return true;
}

void ydict_destroy_obj(YObject *obj)
{
    yvor_assert(obj);
    YDict *d = yobject_to<YDict>(obj);
    for (unsigned i = 0; i < YDICT_BUCKET_MAX; i++) {
        YDictEntry *entry = d->table[i];
        while (entry) {
            YDictEntry *next = entry->next;
            yentry_destroy(entry);
            entry = next;
        }
    }
    g_free(d);
}
