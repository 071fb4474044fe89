/* Sorted lists of merged ranges. */
#include "yvor/osdep.h"
#include "yvor/range.h"

static int range_compare_ptr(const void *a, const void *b)
{
    return range_compare((const Range *)a, (const Range *)b);
}

GList *range_list_insert(GList *list, Range *data)
{
    GList *l;

    yvor_assert(!range_is_empty(data));

    /* Skip the ranges that lie wholly before data. */
    for (l = list; l && range_compare_ptr(l->data, data) < 0; l = l->next) {
        /* nothing */
    }

    if (!l || range_compare_ptr(l->data, data) > 0) {
        /* Nothing to merge with: data goes before l (at the end when none). */
        return g_list_insert_before(list, l, data);
    }

    range_extend((Range *)l->data, data);
    g_free(data);

    /* The extended range may now reach the ranges after it. */
    while (l->next && range_compare_ptr(l->data, l->next->data) == 0) {
        GList *next = l->next;
        range_extend((Range *)l->data, (Range *)next->data);
        g_free(next->data);
        list = g_list_delete_link(list, next);
    }

    return list;
}
