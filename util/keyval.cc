/*
 * Key-value option text to a tree of dictionaries and lists of strings.
 *
 * Parsing happens in two passes: every item is stored into nested
 * dictionaries first (a fragment of digits is just a key at that point),
 * then the tree is walked depth first and each dictionary whose keys are all
 * indexes becomes a list.
 */
#include "yvor/osdep.h"
#include "yvor/keyval.h"
#include "yvor/cutils.h"
#include "yapi/util.h"

/* A key fragment and its terminator fit in this. */
#define KEYVAL_FRAGMENT_BUF 128

/*
 * The list index at the start of key: its leading decimal digits, capped at
 * INT_MAX (also when the conversion overflows). *end is set after the
 * digits. Text that does not begin with a digit is no index (-EINVAL).
 */
static int key_to_index(const char *key, const char **end)
{
    unsigned long index;
    int ret;

    if (!g_ascii_isdigit(*key)) {
        if (end) {
            *end = key;
        }
        return -EINVAL;
    }
    ret = yvor_strtoul(key, end, 10, &index);
    if (ret == -ERANGE || (ret == 0 && index > (unsigned long)INT_MAX)) {
        return INT_MAX;
    }
    if (ret < 0) {
        return ret;
    }
    return (int)index;
}

/* True when the whole key is a list index. */
static bool key_is_index(const char *key, int *index)
{
    const char *end;
    int ret = key_to_index(key, &end);

    if (ret < 0 || *end) {
        return false;
    }
    *index = ret;
    return true;
}

/*
 * The key path of a dictionary for messages: fragments outermost first, each
 * followed by '.'. path lists the fragments innermost first. Caller frees.
 */
static char *reassemble_key(GSList *path)
{
    GString *s = g_string_new("");

    for (GSList *p = path; p; p = p->next) {
        g_string_prepend_c(s, '.');
        g_string_prepend(s, static_cast<const char *>(p->data));
    }
    return g_string_free(s, FALSE);
}

/*
 * Stores value (its reference passes on; null asks for a dictionary) under
 * key_in_cur in cur. key up to key_end names the key in messages. Returns
 * the stored or existing dictionary, or the stored string; null on error.
 */
static YObject *keyval_parse_put(YDict *cur, const char *key_in_cur, YString *value,
                                 const char *key, const char *key_end, Error **errp)
{
    YObject *old = ydict_get(cur, key_in_cur);
    YObject *obj;

    if (old) {
        YType want = value ? YTYPE_YSTRING : YTYPE_YDICT;
        if (yobject_type(old) != want) {
            error_setg(errp, "Parameters '%.*s.*' used inconsistently",
                       (int)(key_end - key), key);
            yobject_decref(value);
            return nullptr;
        }
        if (!value) {
            return old;
        }
    }
    obj = value ? YOBJECT(value) : YOBJECT(ydict_new());
    /* A repeated key: the last assignment wins. */
    ydict_put_obj(cur, key_in_cur, obj);
    return obj;
}

/* The length of the fragment at s (the first one is a name), or -1. */
static int keyval_fragment_len(const char *s, bool first)
{
    if (!first && g_ascii_isdigit(*s)) {
        int n = 0;
        while (g_ascii_isdigit(s[n])) {
            n++;
        }
        return n;
    }
    return parse_yapi_name(s, false);
}

/*
 * Parses one item at params into top. Returns the text after it, or null
 * with the error set.
 */
static const char *keyval_parse_one(YDict *top, const char *params,
                                    const char *implied_key, Error **errp)
{
    size_t key_len = strcspn(params, "=,");
    const char *key = params;
    bool implied = false;
    char frag[KEYVAL_FRAGMENT_BUF];
    YDict *cur = top;
    const char *s;

    if (implied_key && key_len && params[key_len] != '=') {
        /* A bare value: it stands for the implied key. */
        key = implied_key;
        key_len = strlen(implied_key);
        implied = true;
    }
    const char *key_end = key + key_len;

    /* Walk the fragments; each one but the last names a dictionary. */
    frag[0] = '\0';
    for (s = key;;) {
        int len = keyval_fragment_len(s, s == key);
        const char *frag_end = s + (len > 0 ? len : 0);

        yvor_assert(frag_end <= key_end);
        if (len <= 0 || (frag_end < key_end && *frag_end != '.')) {
            yvor_assert(!implied);
            error_setg(errp, "Invalid parameter '%.*s'", (int)key_len, key);
            return nullptr;
        }
        if (len >= KEYVAL_FRAGMENT_BUF) {
            yvor_assert(!implied);
            bool whole = s == key && frag_end == key_end;
            error_setg(errp, "Parameter%s '%.*s' is too long", whole ? "" : " fragment",
                       len, s);
            return nullptr;
        }
        if (s != key) {
            /* The previous fragment, ending at s - 1, holds a dictionary. */
            YObject *next = keyval_parse_put(cur, frag, nullptr, key, s - 1, errp);
            if (!next) {
                return nullptr;
            }
            cur = yobject_to<YDict>(next);
            yvor_assert(cur);
        }
        memcpy(frag, s, len);
        frag[len] = '\0';
        if (frag_end == key_end) {
            break;
        }
        s = frag_end + 1;
    }

    if (implied) {
        s = params;
    } else {
        if (*key_end != '=') {
            error_setg(errp, "Expected '=' after parameter '%.*s'", (int)key_len, key);
            return nullptr;
        }
        s = key_end + 1;
    }

    /* The value runs to the next single comma; ",," stands for ','. */
    YString *val = ystring_new();
    for (;;) {
        if (!*s) {
            break;
        }
        if (*s == ',') {
            if (s[1] != ',') {
                s++;
                break;
            }
            s++;
        }
        ystring_append_chr(val, *s++);
    }

    if (!keyval_parse_put(cur, frag, val, key, key_end, errp)) {
        return nullptr;
    }
    return s;
}

/*
 * Turns every dictionary below cur (and cur itself) whose keys are all list
 * indexes into a list. path holds the key fragments leading to cur,
 * innermost first. Returns cur, or a new list that is to replace it, or null
 * with the error set.
 */
static YObject *keyval_listify(YDict *cur, GSList *path, Error **errp)
{
    bool has_index = false, has_member = false;
    int index;

    for (const YDictEntry *e = ydict_first(cur); e; e = ydict_next(cur, e)) {
        const char *key = ydict_entry_key(e);
        YObject *value = ydict_entry_value(e);

        if (key_is_index(key, &index)) {
            has_index = true;
        } else {
            has_member = true;
        }

        YDict *sub = yobject_to<YDict>(value);
        if (sub) {
            GSList inner = { const_cast<char *>(key), path };
            YObject *res = keyval_listify(sub, &inner, errp);
            if (!res) {
                return nullptr;
            }
            if (res != value) {
                /* The entry keeps its place; its dictionary is released. */
                ydict_put_obj(cur, key, res);
            }
        }
    }

    if (!has_index) {
        return YOBJECT(cur);
    }
    if (has_member) {
        char *k = reassemble_key(path);
        error_setg(errp, "Parameters '%s*' used inconsistently", k);
        g_free(k);
        return nullptr;
    }

    /*
     * Only indexes: n entries can fill positions 0 to n-1 at most, so only
     * those are placed; a larger index means a gap below it. The list is
     * never longer than n + 1, whatever index the text names.
     */
    size_t n = ydict_size(cur);
    YObject **elt = g_new0(YObject *, n);
    int64_t max_index = -1;

    for (const YDictEntry *e = ydict_first(cur); e; e = ydict_next(cur, e)) {
        bool ok = key_is_index(ydict_entry_key(e), &index);
        yvor_assert(ok);
        if ((size_t)index < n) {
            elt[index] = ydict_entry_value(e);
        }
        max_index = MAX(max_index, (int64_t)index);
    }

    size_t len = MIN(n + 1, (size_t)(max_index + 1));
    YList *list = ylist_new();
    for (size_t i = 0; i < len; i++) {
        if (i >= n || !elt[i]) {
            char *k = reassemble_key(path);
            error_setg(errp, "Parameter '%s%d' missing", k, (int)i);
            g_free(k);
            g_free(elt);
            yobject_decref(list);
            return nullptr;
        }
        ylist_append_obj(list, yobject_ref(elt[i]));
    }
    g_free(elt);
    return YOBJECT(list);
}

YDict *keyval_parse(const char *params, const char *implied_key, Error **errp)
{
    YDict *top = ydict_new();
    const char *s = params;

    while (*s) {
        s = keyval_parse_one(top, s, implied_key, errp);
        if (!s) {
            yobject_decref(top);
            return nullptr;
        }
        implied_key = nullptr;
    }

    YObject *res = keyval_listify(top, nullptr, errp);
    if (!res) {
        yobject_decref(top);
        return nullptr;
    }
    /* Top-level keys are names, never indexes: the top stays a dictionary. */
    yvor_assert(res == YOBJECT(top));
    return top;
}
