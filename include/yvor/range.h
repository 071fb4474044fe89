/*
 * Inclusive ranges of 64-bit unsigned values, and sorted lists of them.
 *
 * A Range runs from lob to upb, both included. It is empty when lob > upb;
 * the only empty form allowed is lob == upb + 1 (range_make_empty), so that
 * [0, UINT64_MAX] can be held without wrapping.
 *
 * A range list is a glib doubly linked list whose elements own their Range
 * (g_new'ed; free a list with g_list_free_full(list, g_free)). It is sorted
 * ascending and holds no two ranges that overlap or touch.
 */
#ifndef YVOR_RANGE_H
#define YVOR_RANGE_H

#include "yvor/osdep.h"

typedef struct Range {
    uint64_t lob; /* lowest value */
    uint64_t upb; /* highest value */
} Range;

static inline void range_invariant(const Range *range)
{
    yvor_assert(range->lob <= range->upb || range->lob == range->upb + 1);
}

/* The empty range. */
static inline void range_make_empty(Range *range)
{
    range->lob = 1;
    range->upb = 0;
}

static inline bool range_is_empty(const Range *range)
{
    range_invariant(range);
    return range->lob > range->upb;
}

static inline bool range_contains(const Range *range, uint64_t val)
{
    return val >= range->lob && val <= range->upb;
}

static inline uint64_t range_lob(const Range *range)
{
    yvor_assert(!range_is_empty(range));
    return range->lob;
}

static inline uint64_t range_upb(const Range *range)
{
    yvor_assert(!range_is_empty(range));
    return range->upb;
}

/* [lob, upb]; the result must be a valid range. */
static inline void range_set_bounds(Range *range, uint64_t lob, uint64_t upb)
{
    range->lob = lob;
    range->upb = upb;
    yvor_assert(!range_is_empty(range));
}

/* Grows range to cover extend_by as well (both non-empty). */
static inline void range_extend(Range *range, const Range *extend_by)
{
    yvor_assert(!range_is_empty(range) && !range_is_empty(extend_by));
    if (range->lob > extend_by->lob) {
        range->lob = extend_by->lob;
    }
    if (range->upb < extend_by->upb) {
        range->upb = extend_by->upb;
    }
}

/*
 * -1 when a lies wholly before b with a gap between them, 1 when wholly
 * after, 0 when they overlap or touch. Both must be non-empty. Written so
 * that neither bound wraps around.
 */
static inline int range_compare(const Range *a, const Range *b)
{
    yvor_assert(!range_is_empty(a) && !range_is_empty(b));
    if (b->lob && b->lob - 1 > a->upb) {
        return -1;
    }
    if (a->lob && a->lob - 1 > b->upb) {
        return 1;
    }
    return 0;
}

/*
 * Inserts data (non-empty, g_new'ed; the list takes it over) into a sorted
 * list, merging it with the ranges it overlaps or touches. Returns the new
 * head.
 */
GList *range_list_insert(GList *list, Range *data);

#endif /* YVOR_RANGE_H */
