/*
 * Lists.
 */
#include "yvor/osdep.h"
#include "yapi/ymp/ydict.h"

// Builds doubly linked lists of counted values. Appending takes over the caller's reference and
// links a new entry at the tail, while popping removes the head entry and hands its reference
// back, so the two together give a queue. Copying runs the iterator with a callback that takes a
// reference on an element and appends it to the new list. Destruction unlinks entries from the
// head and drops the references they held.
YList *ylist_new(void)
{
    YList *list = g_new0(YList, 1);
    yobject_init(YOBJECT(list), YTYPE_YLIST);
    return list;
}

void ylist_append_obj(YList *list, YObject *value)
{
    YListEntry *entry = g_new0(YListEntry, 1);
    entry->value = value;
    entry->prev = list->tail;
    if (list->tail) {
        list->tail->next = entry;
    } else {
        list->head = entry;
    }
    list->tail = entry;
}

void ylist_append_int(YList *list, int64_t value)
{
    ylist_append_obj(list, ynum_from_int(value));
}

void ylist_append_bool(YList *list, bool value)
{
    ylist_append_obj(list, ybool_from_bool(value));
}

void ylist_append_str(YList *list, const char *value)
{
    ylist_append_obj(list, ystring_from_str(value));
}

void ylist_append_null(YList *list)
{
    ylist_append_obj(list, ynull());
}

void ylist_iter(const YList *list, YListIterFunc func, void *opaque)
{
    for (const YListEntry *e = list->head; e; e = e->next) {
        func(e->value, opaque);
    }
}

static void ylist_unlink(YList *list, YListEntry *entry)
{
    if (entry->prev) {
        entry->prev->next = entry->next;
    } else {
        list->head = entry->next;
    }
    if (entry->next) {
        entry->next->prev = entry->prev;
    } else {
        list->tail = entry->prev;
    }
}

// The reference held by the entry passes to the caller, who must drop it; a null or empty list
// gives null.
YObject *ylist_pop(YList *list)
{
    if (!list || !list->head) {
        return nullptr;
    }
    YListEntry *entry = list->head;
    ylist_unlink(list, entry);
    YObject *value = entry->value;
    g_free(entry);
    return value;
}

// The list keeps its reference, so the result is borrowed.
YObject *ylist_peek(YList *list)
{
    if (!list || !list->head) {
        return nullptr;
    }
    return list->head->value;
}

bool ylist_empty(const YList *list)
{
    return !list->head;
}

size_t ylist_size(const YList *list)
{
    size_t count = 0;
    for (const YListEntry *e = list->head; e; e = e->next) {
        count++;
    }
    return count;
}

// Makes the copy shallow: both lists share the element, hence the extra reference.
static void ylist_copy_elem(YObject *value, void *opaque)
{
    ylist_append_obj(static_cast<YList *>(opaque), yobject_ref(value));
}

YList *ylist_copy(const YList *src)
{
    YList *dst = ylist_new();
    ylist_iter(src, ylist_copy_elem, dst);
    return dst;
}

bool ylist_is_equal(const YObject *x, const YObject *y)
{
    const YListEntry *a = yobject_to<YList>(x)->head;
    const YListEntry *b = yobject_to<YList>(y)->head;

    for (; a && b; a = a->next, b = b->next) {
        if (!yobject_is_equal(a->value, b->value)) {
            return false;
        }
    }
    // Both cursors must run out together, so [1, 2] differs from [1, 2, 3].
    return !a && !b;
}

void ylist_destroy_obj(YObject *obj)
{
    yvor_assert(obj);
    YList *list = yobject_to<YList>(obj);
    while (list->head) {
        YListEntry *entry = list->head;
        ylist_unlink(list, entry);
        yobject_decref(entry->value);
        g_free(entry);
    }
    g_free(list);
}
