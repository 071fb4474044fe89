/*
 * Dotted keys: flatten, crumple, array split and count, renames.
 */
#include "yvor/osdep.h"
#include "block/yobject-util.h"
#include "yvor/cutils.h"

#include <sys/types.h>

/* Flattening. */

static void ydict_flatten_ydict(YDict *ydict, YDict *target, const char *prefix);

// Stores each scalar below ylist in target under prefix, a dot and its position. With prefix "a",
// the list [5, [6]] gives "a.0" = 5 and "a.1.0" = 6. The list itself keeps its elements, hence the
// extra reference on each stored value.
static void ydict_flatten_ylist(YList *ylist, YDict *target, const char *prefix)
{
    int i = 0;
    for (const YListEntry *entry = ylist_first(ylist); entry; entry = ylist_next(entry), i++) {
        YObject *value = ylist_entry_obj(entry);
        char *new_key = g_strdup_printf("%s.%i", prefix, i);
        if (YDict *dict_val = yobject_to<YDict>(value)) {
            ydict_flatten_ydict(dict_val, target, new_key);
        } else if (YList *list_val = yobject_to<YList>(value)) {
            ydict_flatten_ylist(list_val, target, new_key);
        } else {
            ydict_put_obj(target, new_key, yobject_ref(value));
        }
        g_free(new_key);
    }
}

// At the top level ydict and target are the same dictionary and prefix is null; in nested calls
// they differ and prefix is set. Nested dictionaries are emptied as their entries go to target. An
// empty container adds no key, so it disappears from the result.
static void ydict_flatten_ydict(YDict *ydict, YDict *target, const char *prefix)
{
    const YDictEntry *entry = ydict_first(ydict);
    while (entry) {
        const YDictEntry *next = ydict_next(ydict, entry);
        YObject *value = ydict_entry_value(entry);
        const char *key = ydict_entry_key(entry);
        char *new_key = prefix ? g_strdup_printf("%s.%s", prefix, key) : nullptr;
        bool deleted = true;

        if (YDict *dict_val = yobject_to<YDict>(value)) {
            // The key is borrowed from the entry, so it has to be used as a prefix before the
            // entry is deleted below.
            ydict_flatten_ydict(dict_val, target, new_key ? new_key : key);
        } else if (YList *list_val = yobject_to<YList>(value)) {
            ydict_flatten_ylist(list_val, target, new_key ? new_key : key);
        } else if (prefix) {
            ydict_put_obj(target, new_key, yobject_ref(value));
        } else {
            deleted = false;   /* a scalar at the top stays */
        }
        g_free(new_key);

        if (deleted) {
            /* The dictionary changed under the walk: start again. */
            ydict_del(ydict, key);
            // Restarting still ends, because each round removes one entry and whatever it adds at
            // the top is scalar. {"a": {"b": 1}} gains "a.b", loses "a", and the second walk finds
            // only a scalar that stays.
            next = ydict_first(ydict);
        }
        entry = next;
    }
}

void ydict_flatten(YDict *d)
{
    ydict_flatten_ydict(d, d, nullptr);
}

/* Crumpling. */

/*
 * Splits key at its first single '.' ("..", an escaped dot, does not split).
 * *prefix is a new text with each ".." turned into "."; *suffix points into
 * key after the separator, or is null without one.
 */
static void ydict_split_flat_key(const char *key, char **prefix, const char **suffix)
{
    const char *separator = strchr(key, '.');
    // Skips dots in pairs. For "a..b.c" the pair at offset 1 is passed over and the dot at offset
    // 4 splits, giving the prefix "a.b" and the suffix "c". The suffix keeps its own escapes,
    // which are undone when the next level splits it.
    while (separator && separator[1] == '.') {
        separator = strchr(separator + 2, '.');
    }
    if (separator) {
        *prefix = g_strndup(key, separator - key);
        *suffix = separator + 1;
    } else {
        *prefix = g_strdup(key);
        *suffix = nullptr;
    }

    // Unescapes in place; j never gets ahead of i, so no unread character is overwritten.
    size_t j = 0;
    for (size_t i = 0; (*prefix)[i]; i++, j++) {
        (*prefix)[j] = (*prefix)[i];
        if ((*prefix)[i] == '.') {
            // Holds because the split stopped at the first unpaired dot, so the dots left in the
            // prefix come in pairs.
            yvor_assert((*prefix)[i + 1] == '.');
            i++;
        }
    }
    (*prefix)[j] = '\0';
}

/* 1 when every key is an index, 0 when none is (or the dictionary is empty),
 * -1 with errp set otherwise. */
static int ydict_is_list(const YDict *maybe_list, Error **errp)
{
    // Here -1 means that no key has been seen yet. The first key decides the kind and the others
    // must agree with it.
    int is_list = -1;
    int64_t max = -1;

    for (const YDictEntry *ent = ydict_first(maybe_list); ent;
         ent = ydict_next(maybe_list, ent)) {
        int64_t val;
        int is_index = !yvor_strtoi64(ydict_entry_key(ent), nullptr, 10, &val);
        if (is_list == -1) {
            is_list = is_index;
        }
        if (is_index != is_list) {
            error_setg(errp, "Cannot mix list and non-list keys");
            return -1;
        }
        if (is_index) {
            max = MAX(val, max);
        }
    }

    if (is_list == -1) {
        // Still undecided means the loop never ran. An empty dictionary stays a dictionary rather
        // than becoming an empty list.
        yvor_assert(!ydict_size(maybe_list));
        is_list = 0;
    }
    /* The signed comparison keeps a negative largest index from matching. */
    if (is_list && max + 1 != (int64_t)ydict_size(maybe_list)) {
        // Keys "0" and "2" end up here: the largest index is 2, and 2 + 1 differs from the size 2.
        error_setg(errp, "List indices are not contiguous, saw %zd elements but %zd largest index",
                   (ssize_t)ydict_size(maybe_list), (ssize_t)max);
        return -1;
    }
    return is_list;
}

// Rebuilds nesting from dotted keys: {"a.0": 1, "a.1": 2, "b": 3} becomes {"a": [1, 2], "b": 3}.
// Returns a new reference, or null with errp set. The source is left as it was, and its scalar
// values are shared with the result by reference.
YObject *ydict_crumple(const YDict *src, Error **errp)
{
    YDict *two_level = ydict_new();
    YDict *multi_level = nullptr;
    char *prefix = nullptr;
    // Captures the variables by reference, so it releases whatever they hold at the time of the
    // failure. This is why they are set to null once their content has been freed.
    auto fail = [&]() -> YObject * {
        g_free(prefix);
        yobject_decref(multi_level);
        yobject_decref(two_level);
        return nullptr;
    };

    /* Step one: split each key into prefix and suffix, two levels deep. */
    for (const YDictEntry *ent = ydict_first(src); ent; ent = ydict_next(src, ent)) {
        YObject *value = ydict_entry_value(ent);
        const char *suffix;

        // The input must be flat already; nesting may be expressed only through the keys.
        if (yobject_to<YDict>(value) || yobject_to<YList>(value)) {
            error_setg(errp, "Value %s is not a scalar", ydict_entry_key(ent));
            return fail();
        }

        ydict_split_flat_key(ydict_entry_key(ent), &prefix, &suffix);
        YObject *child = ydict_get(two_level, prefix);
        if (suffix) {
            YDict *child_dict = yobject_to<YDict>(child);
            // "a" and "a.b" cannot both exist, as "a" would be a scalar and a container at once.
            // This branch meets the scalar first, and the one without a suffix meets the
            // dictionary first, so either order fails.
            if (!child_dict) {
                if (child) {
                    error_setg(errp, "Key %s prefix is already set as a scalar", prefix);
                    return fail();
                }
                child_dict = ydict_new();
                // The reference passes to two_level; child_dict is only borrowed from here on.
                ydict_put_obj(two_level, prefix, child_dict);
            }
            ydict_put_obj(child_dict, suffix, yobject_ref(value));
        } else {
            if (child) {
                error_setg(errp, "Key %s prefix is already set as a dict", prefix);
                return fail();
            }
            ydict_put_obj(two_level, prefix, yobject_ref(value));
        }
        g_free(prefix);
        // Without this, a failure in a later step would free the same text twice.
        prefix = nullptr;
    }

    /* Step two: crumple every child dictionary. */
    multi_level = ydict_new();
    for (const YDictEntry *ent = ydict_first(two_level); ent;
         ent = ydict_next(two_level, ent)) {
        YObject *value = ydict_entry_value(ent);
        if (YDict *child_dict = yobject_to<YDict>(value)) {
            // The child holds only scalars and its keys are one component shorter, so the
            // recursion passes the scalar check and comes to an end.
            YObject *child = ydict_crumple(child_dict, errp);
            if (!child) {
                return fail();
            }
            ydict_put_obj(multi_level, ydict_entry_key(ent), child);
        } else {
            ydict_put_obj(multi_level, ydict_entry_key(ent), yobject_ref(value));
        }
    }
    yobject_decref(two_level);
    // The failure paths below must not drop this reference again.
    two_level = nullptr;

    /* Step three: a dictionary of indexes becomes a list. */
    int is_list = ydict_is_list(multi_level, errp);
    if (is_list < 0) {
        return fail();
    }
    if (!is_list) {
        return YOBJECT(multi_level);
    }

    YList *list = ylist_new();
    size_t size = ydict_size(multi_level);
    // Looking the indexes up in counting order makes the list order independent of the
    // dictionary's own order.
    for (size_t i = 0; i < size; i++) {
        char *key = g_strdup_printf("%zu", i);
        YObject *child = ydict_get(multi_level, key);
        g_free(key);
        // The size check alone does not prove that each index is there. Keys "-1" and "1" have
        // size 2 and largest index 1, so they pass it, yet "0" is missing.
        if (!child) {
            error_setg(errp, "Missing list index %zu", i);
            yobject_decref(list);
            return fail();
        }
        ylist_append_obj(list, yobject_ref(child));
    }
    yobject_decref(multi_level);
    return YOBJECT(list);
}

/* Arrays of dotted keys. */

/* The number of keys beginning with prefix; -ERANGE past INT_MAX. */
static int ydict_count_prefixed_entries(const YDict *src, const char *prefix)
{
    int count = 0;
    for (const YDictEntry *ent = ydict_first(src); ent; ent = ydict_next(src, ent)) {
        if (g_str_has_prefix(ydict_entry_key(ent), prefix)) {
            // Tested before the increment, so the signed counter cannot overflow.
            if (count == INT_MAX) {
                return -ERANGE;
            }
            count++;
        }
    }
    return count;
}

static bool ydict_has_prefixed_entries(const YDict *src, const char *prefix)
{
    for (const YDictEntry *ent = ydict_first(src); ent; ent = ydict_next(src, ent)) {
        if (g_str_has_prefix(ydict_entry_key(ent), prefix)) {
            return true;
        }
    }
    return false;
}

// Collects the elements "0", "1" and so on into a new list, where an element is either a scalar
// under the bare index or a dictionary built from the keys below it. It stops at the first index
// having neither form or both. With scalars under "0", "1" and "3", the list gets two elements and
// "3" stays in src.
void ydict_array_split(YDict *src, YList **dst)
{
    *dst = ylist_new();
    for (unsigned i = 0; i < UINT_MAX; i++) {
        char indexstr[32], prefix[32];
        snprintf(indexstr, sizeof(indexstr), "%u", i);
        // The trailing dot keeps index 1 from matching keys such as "10.a".
        snprintf(prefix, sizeof(prefix), "%u.", i);

        YObject *subyobj = ydict_get(src, indexstr);
        bool is_subydict = ydict_has_prefixed_entries(src, prefix);
        if (!subyobj == !is_subydict) {
            break;   /* neither, or ambiguous */
        }
        if (subyobj) {
            // The list needs its own reference before the deletion drops the one held by src.
            ylist_append_obj(*dst, yobject_ref(subyobj));
            ydict_del(src, indexstr);
        } else {
            YDict *subydict;
            ydict_extract_subydict(src, &subydict, prefix);
            ylist_append_obj(*dst, subydict);
        }
    }
}

// Returns how many consecutive elements exist under prefix, or a negative errno value. For prefix
// "s." and the keys "s.0.a", "s.0.b", "s.1" and "t", the elements account for 2 + 1 keys and "t"
// for one more; that equals the size 4, so the result is 2.
int ydict_array_entries(YDict *src, const char *prefix)
{
    size_t prefix_len = strlen(prefix);
    yvor_assert(!prefix_len || prefix[prefix_len - 1] == '.');

    uint64_t entries = 0;
    unsigned i;
    for (i = 0; i < INT_MAX; i++) {
        char *elem = g_strdup_printf("%s%u.", prefix, i);
        int subcount = ydict_count_prefixed_entries(src, elem);
        if (subcount < 0) {
            g_free(elem);
            return subcount;
        }
        // Dropping the final dot turns the same buffer into the scalar form of the element, "s.1."
        // into "s.1".
        elem[strlen(elem) - 1] = '\0';
        bool has_value = ydict_haskey(src, elem);
        g_free(elem);

        // An element may not be a scalar and a dictionary at the same time.
        if (subcount && has_value) {
            return -EINVAL;
        }
        if (!subcount && !has_value) {
            break;
        }
        // Adds up keys, not elements, so that the total can be compared with the dictionary size
        // below.
        entries += subcount ? (uint64_t)subcount : 1;
    }

    /* Every key under prefix must belong to one of the elements. */
    for (const YDictEntry *ent = ydict_first(src); ent; ent = ydict_next(src, ent)) {
        if (!g_str_has_prefix(ydict_entry_key(ent), prefix)) {
            entries++;
        }
    }
    // A difference means a stray key under prefix, such as "s.x" or an index after a gap.
    if (entries != ydict_size(src)) {
        return -EINVAL;
    }
    return (int)i;
}

// Applies the table in order up to the entry whose from is null, so a later entry can rename the
// outcome of an earlier one. On a conflict it returns false, and the renames already made stay in
// place.
bool ydict_rename_keys(YDict *d, const YDictRenames *renames, Error **errp)
{
    for (; renames->from; renames++) {
        if (!ydict_haskey(d, renames->from)) {
            continue;
        }
        if (ydict_haskey(d, renames->to)) {
            error_setg(errp, "'%s' and its alias '%s' can't be used at the same time",
                       renames->to, renames->from);
            return false;
        }
        // The new entry takes its own reference first; deleting the old key then cannot free the
        // value.
        ydict_put_obj(d, renames->to, yobject_ref(ydict_get(d, renames->from)));
        ydict_del(d, renames->from);
    }
    return true;
}
