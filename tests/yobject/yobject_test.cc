/*
 * Value objects: reference counts, numbers, strings, lists, dictionaries and
 * the dictionary's hash and iteration order.
 */
#include "yvor/osdep.h"
#include "yapi/ymp/ydict.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Exercises the value objects directly, without JSON: how references move, how numbers compare and
// print, how strings grow, and in which order a dictionary is walked. KeyOrder records that order
// by following the entries from first to next, and the dictionary tests compare its result with
// the order that the hash dictates. Putting a value into a container hands over the caller's
// reference, so the tests release just the container unless they took a reference of their own.
// The null singleton is shared by the whole process, and its count must be back at one after use.
static std::vector<std::string> KeyOrder(const YDict *d)
{
    std::vector<std::string> keys;
    for (const YDictEntry *e = ydict_first(d); e; e = ydict_next(d, e)) {
        keys.push_back(ydict_entry_key(e));
    }
    return keys;
}

static std::string NumText(YNum *n)
{
    // Takes over the caller's reference to n, so a freshly made number can be passed directly. The
    // text is a separate allocation that is copied before it is freed.
    char *s = ynum_to_string(n);
    std::string out = s;
    g_free(s);
    yobject_decref(n);
    return out;
}

TEST(YDict, BucketsOfKnownKeys)
{
    // The empty key yields the hash's starting value, and 12345 % 512 is 57, the first bucket in
    // the table below.
    EXPECT_EQ(tdb_hash(""), 12345u);
    const struct {
        const char *key;
        unsigned bucket;
    } cases[] = {{"", 57}, {"a", 233}, {"driver", 239}, {"node-name", 212},
                 {"size", 318}, {"file", 463}};
    // These buckets fix the order in which dictionaries are walked and written as JSON. The order
    // node-name, driver, size, file expected elsewhere is simply 212 < 239 < 318 < 463, so a
    // change to the hash or the bucket count alters the output.
    for (const auto &c : cases) {
        EXPECT_EQ(tdb_hash(c.key) % 512, c.bucket) << c.key;
    }
}

TEST(YDict, IterationOrderIsBucketOrderWhateverTheInsertionOrder)
{
    // The four keys lie in four different buckets, so no chain is involved and insertion order
    // cannot show through.
    const std::vector<std::string> expected = {"node-name", "driver", "size", "file"};
    const char *orders[][4] = {{"file", "size", "driver", "node-name"},
                               {"node-name", "driver", "size", "file"},
                               {"size", "file", "node-name", "driver"}};
    for (auto &order : orders) {
        YDict *d = ydict_new();
        for (const char *k : order) {
            ydict_put_str(d, k, k);
        }
        EXPECT_EQ(KeyOrder(d), expected);
        yobject_decref(d);
    }
}

/* Two distinct keys that share a bucket. */
static void CollidingKeys(std::string *a, std::string *b)
{
    // Remembers the first key found in each bucket. An empty string marks a free bucket, which
    // works because the generated keys start with "k".
    std::vector<std::string> seen(512);
    // Needs no upper bound: with 512 buckets, the 513th key at the latest must meet an occupied
    // one. *a is the key generated first, *b the later one.
    for (int i = 0;; i++) {
        /* Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on "k" + string. */
        std::string k = "k";
        k += std::to_string(i);
        unsigned bucket = tdb_hash(k.c_str()) % 512;
        if (!seen[bucket].empty()) {
            *a = seen[bucket];
            *b = k;
            return;
        }
        seen[bucket] = k;
    }
}

TEST(YDict, NewestFirstInABucketAndCloneReversesTheChain)
{
    std::string a, b;
    CollidingKeys(&a, &b);
    YDict *d = ydict_new();
    ydict_put_int(d, a.c_str(), 1);
    ydict_put_int(d, b.c_str(), 2);
    // A new entry is linked at the head of its chain, so b, added last, is met first.
    EXPECT_EQ(KeyOrder(d), (std::vector<std::string>{b, a}));

    // The clone walks the original as b, a and links each at the head, which leaves a in front.
    // Equality must therefore not depend on the order of entries.
    YDict *copy = ydict_clone_shallow(d);
    EXPECT_EQ(KeyOrder(copy), (std::vector<std::string>{a, b}));
    EXPECT_TRUE(yobject_is_equal(d, copy));
    /* Values are shared, not copied. */
    EXPECT_EQ(ydict_get(copy, a.c_str()), ydict_get(d, a.c_str()));
    // One reference for each dictionary. Releasing the copy takes one away and leaves the value to
    // d.
    EXPECT_EQ(ydict_get(d, a.c_str())->refcnt, 2u);
    yobject_decref(copy);
    yobject_decref(d);
}

TEST(YDict, ManyKeysAndDeletionWhileWalking)
{
    YDict *d = ydict_new();
    // 513 keys in 512 buckets force at least one chain of two, so the walk has to follow chains as
    // well as move between buckets.
    for (int i = 0; i < 513; i++) {
        ydict_put_int(d, ("key" + std::to_string(i)).c_str(), i);
    }
    EXPECT_EQ(ydict_size(d), 513u);
    size_t walked = 0;
    for (const YDictEntry *e = ydict_first(d); e; walked++) {
        // The successor is fetched before e may be deleted, since e must not be used to continue
        // the walk afterwards.
        const YDictEntry *next = ydict_next(d, e);
        int64_t v = ydict_get_int(d, ydict_entry_key(e));
        EXPECT_EQ(("key" + std::to_string(v)), ydict_entry_key(e));
        if (v % 2) {
            ydict_del(d, ydict_entry_key(e));
        }
        e = next;
    }
    EXPECT_EQ(walked, 513u);
    // Of the values 0 to 512, the 256 odd ones were deleted and the 257 even ones remain.
    EXPECT_EQ(ydict_size(d), 257u);
    yobject_decref(d);
}

TEST(YDict, PutTwiceKeepsThePlaceAndReleasesTheOldValue)
{
    std::string a, b;
    CollidingKeys(&a, &b);
    YDict *d = ydict_new();
    YString *old = ystring_from_str("old");
    // The additional reference keeps old alive after the dictionary lets go, so its count can
    // still be read.
    yobject_incref(old);
    ydict_put_obj(d, a.c_str(), old);
    ydict_put_int(d, b.c_str(), 2);
    // Putting did not raise the count: the dictionary took over one of the two references.
    EXPECT_EQ(old->base.refcnt, 2u);
    // Replaces the value within the existing entry. Removing and adding the key again would move a
    // to the head of the chain, in front of b.
    ydict_put_str(d, a.c_str(), "new");
    EXPECT_EQ(old->base.refcnt, 1u);
    yobject_decref(old);
    EXPECT_EQ(ydict_size(d), 2u);
    /* a is still behind b in its chain, where it was first linked. */
    EXPECT_EQ(KeyOrder(d), (std::vector<std::string>{b, a}));
    EXPECT_STREQ(ydict_get_str(d, a.c_str()), "new");
    yobject_decref(d);
}

TEST(YDict, TypedGetters)
{
    YDict *d = ydict_new();
    // 2^63 is one more than an int64_t can hold, so the getter below returns its default, whereas
    // the unsigned 7 fits and is converted.
    ydict_put_obj(d, "big", ynum_from_uint(1ull << 63));
    ydict_put_obj(d, "u", ynum_from_uint(7));
    ydict_put_bool(d, "b", true);
    ydict_put_str(d, "s", "text");
    ydict_put_null(d, "n");
    ydict_put_obj(d, "l", ylist_new());

    EXPECT_EQ(ydict_get_try_int(d, "big", -5), -5);
    EXPECT_EQ(ydict_get_try_int(d, "u", -5), 7);
    // A value of the wrong type is treated like a value that is out of range: the default comes
    // back. The string and container getters give null instead.
    EXPECT_EQ(ydict_get_try_int(d, "s", -5), -5);
    EXPECT_EQ(ydict_get_try_bool(d, "b", false), true);
    EXPECT_EQ(ydict_get_try_bool(d, "s", false), false);
    EXPECT_STREQ(ydict_get_try_str(d, "s"), "text");
    EXPECT_EQ(ydict_get_try_str(d, "b"), nullptr);
    EXPECT_EQ(ydict_get_try_str(d, "missing"), nullptr);
    EXPECT_EQ(ydict_get_double(d, "u"), 7.0);
    EXPECT_NE(ydict_get_ylist(d, "l"), nullptr);
    EXPECT_EQ(ydict_get_ydict(d, "l"), nullptr);
    // Compares addresses: a stored null is the shared singleton, which differs from the null
    // pointer that stands for a missing key.
    EXPECT_EQ(ydict_get(d, "n"), YOBJECT(&ynull_));
    EXPECT_TRUE(ydict_haskey(d, "n"));
    ydict_del(d, "n");
    // Deleting a key that is no longer there does nothing, and the size drops by one only.
    ydict_del(d, "n");
    EXPECT_FALSE(ydict_haskey(d, "n"));
    EXPECT_EQ(ydict_size(d), 5u);
    yobject_decref(d);
    /* The singleton survives every release. */
    EXPECT_EQ(ynull_.base.refcnt, 1u);
}

TEST(YDict, JoinExtractAndDefaults)
{
    YDict *dest = ydict_new();
    YDict *src = ydict_new();
    ydict_put_int(dest, "keep", 1);
    ydict_put_int(src, "keep", 2);
    ydict_put_int(src, "move", 3);
    // Without overwrite, only keys that dest lacks are moved. The conflicting "keep" stays behind
    // in src with its value 2.
    ydict_join(dest, src, false);
    EXPECT_EQ(ydict_get_int(dest, "keep"), 1);
    EXPECT_EQ(ydict_get_int(dest, "move"), 3);
    EXPECT_EQ(KeyOrder(src), (std::vector<std::string>{"keep"}));
    // With overwrite the remaining entry moves too, replacing the 1 in dest and leaving src empty.
    ydict_join(dest, src, true);
    EXPECT_EQ(ydict_get_int(dest, "keep"), 2);
    EXPECT_EQ(ydict_size(src), 0u);

    ydict_put_int(src, "file.filename", 1);
    ydict_put_int(src, "file", 2);
    ydict_put_int(src, "files", 3);
    ydict_put_int(src, "other", 4);
    YDict *sub;
    // The prefix is matched as plain characters, with no separator implied, and cut off the key:
    // "file.filename" becomes ".filename", "file" becomes the empty key and "files" becomes "s".
    // Matching entries leave src, and sub is a new dictionary that the caller must release.
    ydict_extract_subydict(src, &sub, "file");
    EXPECT_EQ(ydict_size(sub), 3u);
    EXPECT_EQ(ydict_get_int(sub, ".filename"), 1);
    EXPECT_EQ(ydict_get_int(sub, ""), 2);
    EXPECT_EQ(ydict_get_int(sub, "s"), 3);
    EXPECT_EQ(KeyOrder(src), (std::vector<std::string>{"other"}));

    // Copies from dest into src, the first argument being the target. A key missing from both is
    // left out, and set_default_str leaves an existing value alone whatever its type.
    ydict_copy_default(src, dest, "move");
    ydict_copy_default(src, dest, "absent");
    ydict_set_default_str(src, "other", "x");
    ydict_set_default_str(src, "new", "x");
    EXPECT_EQ(ydict_get_int(src, "move"), 3);
    EXPECT_EQ(ydict_get_int(src, "other"), 4);
    EXPECT_STREQ(ydict_get_str(src, "new"), "x");
    EXPECT_FALSE(ydict_haskey(src, "absent"));
    yobject_decref(sub);
    yobject_decref(src);
    yobject_decref(dest);
}

TEST(YNum, EqualityAcrossKinds)
{
    // Integers compare by value across signedness, so -1 and UINT64_MAX differ despite having the
    // same bits. A double never equals an integer, not even 1.0 and 1. The rows own their numbers,
    // and the loop releases them.
    const struct {
        YNum *a, *b;
        bool equal;
    } cases[] = {
        {ynum_from_double(1.0), ynum_from_int(1), false},
        {ynum_from_int(5), ynum_from_uint(5), true},
        {ynum_from_uint(5), ynum_from_int(5), true},
        {ynum_from_int(-1), ynum_from_uint(UINT64_MAX), false},
        {ynum_from_double(2.5), ynum_from_double(2.5), true},
        {ynum_from_uint(UINT64_MAX), ynum_from_uint(UINT64_MAX), true},
        {ynum_from_double(NAN), ynum_from_double(NAN), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(yobject_is_equal(c.a, c.b), c.equal)
            << c.a->kind << "/" << c.b->kind;
        yobject_decref(c.a);
        yobject_decref(c.b);
    }
    YNum *nan = ynum_from_double(NAN);
    // The same object on both sides: equality must not take a shortcut for identical pointers, or
    // NaN would equal itself.
    EXPECT_FALSE(yobject_is_equal(nan, nan));
    yobject_decref(nan);
    EXPECT_TRUE(yobject_is_equal_obj(nullptr, nullptr));
}

TEST(YNum, Accessors)
{
    int64_t i;
    uint64_t u;
    YNum *big = ynum_from_uint(1ull << 63);
    YNum *neg = ynum_from_int(-3);
    YNum *dbl = ynum_from_double(4.0);
    // The try accessors report failure through their result when the value does not fit: 2^63 is
    // too large for int64_t, and -3 has no unsigned form.
    EXPECT_FALSE(ynum_get_try_int(big, &i));
    EXPECT_TRUE(ynum_get_try_uint(big, &u));
    EXPECT_FALSE(ynum_get_try_uint(neg, &u));
    EXPECT_EQ(ynum_get_int(neg), -3);
    // A double is refused even when it is whole, as 4.0 is; the other way round, each integer kind
    // converts to double.
    EXPECT_FALSE(ynum_get_try_int(dbl, &i));
    EXPECT_FALSE(ynum_get_try_uint(dbl, &u));
    EXPECT_EQ(ynum_get_double(neg), -3.0);
    EXPECT_EQ(ynum_get_double(big), 9223372036854775808.0);
    yobject_decref(big);
    yobject_decref(neg);
    yobject_decref(dbl);
}

TEST(YNum, ToString)
{
    EXPECT_EQ(NumText(ynum_from_int(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(NumText(ynum_from_uint(UINT64_MAX)), "18446744073709551615");
    EXPECT_EQ(NumText(ynum_from_double(1.5)), "1.5");
    // A whole double is printed without a decimal point, so its text alone no longer tells it from
    // an integer.
    EXPECT_EQ(NumText(ynum_from_double(2.0)), "2");
    EXPECT_EQ(NumText(ynum_from_double(100.0)), "100");
    EXPECT_EQ(NumText(ynum_from_double(0.0)), "0");
    EXPECT_EQ(NumText(ynum_from_double(-2.5)), "-2.5");
    /* Six decimals would lose these; the text reads back as the value. */
    EXPECT_EQ(NumText(ynum_from_double(1e-7)), "1e-07");
    // Needs all 17 significant digits, while 1.0 / 3 is already exact on reading with 16, so the
    // number of digits varies with the value.
    EXPECT_EQ(NumText(ynum_from_double(0.1 + 0.2)), "0.30000000000000004");
    EXPECT_EQ(NumText(ynum_from_double(1.0 / 3)), "0.3333333333333333");
}

TEST(YString, AppendGrowsAndKeepsTheTerminator)
{
    YString *s = ystring_new();
    EXPECT_EQ(ystring_get_length(s), 0u);
    EXPECT_STREQ(ystring_get_str(s), "");
    ystring_append(s, "abc");
    EXPECT_EQ(s->capacity, 6u);   /* (0 + 3) * 2 */
    ystring_append_chr(s, 'd');
    // Brings the length to 4 + 3 = 7, past the capacity of 6, so the buffer has to grow a second
    // time here.
    ystring_append_int(s, -42);
    ystring_append(s, "");
    EXPECT_STREQ(ystring_get_str(s), "abcd-42");
    EXPECT_EQ(ystring_get_length(s), 7u);
    EXPECT_GE(s->capacity, s->length);

    YString *sub = ystring_from_substr("hello world", 6, 10);
    // The end index is inclusive: 6 to 10 are five characters, and the capacity is exactly that,
    // without the doubling that appending applies.
    EXPECT_STREQ(ystring_get_str(sub), "world");
    EXPECT_EQ(sub->capacity, 5u);
    EXPECT_EQ(ystring_get_try_str(nullptr), nullptr);
    // Compares pointers, not text: the result points into the string itself and is valid only as
    // long as sub keeps its buffer.
    EXPECT_EQ(yobject_get_try_str(YOBJECT(sub)), ystring_get_str(sub));
    YNum *n = ynum_from_int(1);
    EXPECT_EQ(yobject_get_try_str(YOBJECT(n)), nullptr);
    yobject_decref(n);
    yobject_decref(sub);
    yobject_decref(s);
}

TEST(YList, OrderPopPeekCopyEqual)
{
    YList *list = ylist_new();
    EXPECT_TRUE(ylist_empty(list));
    // Peek and pop both answer an empty list with null, and pop accepts a null list too.
    EXPECT_EQ(ylist_peek(list), nullptr);
    EXPECT_EQ(ylist_pop(list), nullptr);
    EXPECT_EQ(ylist_pop(nullptr), nullptr);
    ylist_append_int(list, 1);
    ylist_append_str(list, "two");
    ylist_append_bool(list, true);
    ylist_append_null(list);
    EXPECT_EQ(ylist_size(list), 4u);

    YList *copy = ylist_copy(list);
    EXPECT_TRUE(yobject_is_equal(list, copy));
    // The copy is shallow: it has its own entries but shares the elements, each of which gains a
    // reference.
    EXPECT_EQ(ylist_peek(list)->refcnt, 2u);

    YObject *first = ylist_pop(copy);
    EXPECT_EQ(ynum_get_int(yobject_to<YNum>(first)), 1);
    // Pop hands the list's reference to the caller. The number itself lives on, because the
    // original list still holds it.
    yobject_decref(first);
    EXPECT_FALSE(yobject_is_equal(list, copy));
    EXPECT_EQ(ylist_size(copy), 3u);
    EXPECT_STREQ(yobject_get_try_str(ylist_peek(copy)), "two");

    // Brings both lists back to four elements, with the popped one gone from the front and 9 at
    // the end.
    ylist_append_int(copy, 9);
    EXPECT_EQ(ylist_size(copy), 4u);
    yobject_decref(copy);
    yobject_decref(list);
}

TEST(YObject, TypesAndChecks)
{
    YDict *d = ydict_new();
    EXPECT_EQ(yobject_type(YOBJECT(d)), YTYPE_YDICT);
    EXPECT_EQ(yobject_to<YDict>(YOBJECT(d)), d);
    // A checked cast gives null for another type, and null passes through it unchanged.
    EXPECT_EQ(yobject_to<YList>(YOBJECT(d)), nullptr);
    EXPECT_EQ(yobject_to<YDict>(nullptr), nullptr);
    YBool *t = ybool_from_bool(true);
    YBool *f = ybool_from_bool(false);
    EXPECT_FALSE(yobject_is_equal(t, f));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(t), YOBJECT(d)));
    EXPECT_FALSE(yobject_is_equal_obj(YOBJECT(t), nullptr));
    YNull *n = ynull();
    // ynull() adds a reference to the singleton instead of creating an object, so the count goes
    // from 1 to 2 and the release below is needed to restore it.
    EXPECT_EQ(n->base.refcnt, 2u);
    EXPECT_TRUE(yobject_is_equal(n, &ynull_));
    yobject_decref(n);
    yobject_decref(nullptr);
    yobject_decref(t);
    yobject_decref(f);
    yobject_decref(d);
}

static void ReleaseDeadNumber()
{
    // Lives on the stack with a count of 0, as if already released. The assertion has to stop the
    // call before the count wraps or the object is freed.
    YNum n = {{YTYPE_YNUM, 0}, YNUM_I64, {0}};
    yobject_decref(&n);
}

static void DestroyNull()
{
    // Calls destroy directly with a count of 0, so that the check on the type is the one that
    // fails. The change to the shared singleton stays in the child process of the death test.
    ynull_.base.refcnt = 0;
    yobject_destroy(YOBJECT(&ynull_));
}

TEST(YObjectDeathTest, ReleasingAFreedCountAsserts)
{
    // The patterns are matched against the text of the failed assertions, so rewording either
    // condition in the sources requires the same change here.
    EXPECT_DEATH(ReleaseDeadNumber(), "refcnt > 0");
    EXPECT_DEATH(DestroyNull(), "YTYPE_YNULL < obj->type");
}
