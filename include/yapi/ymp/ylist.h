/*
 * Lists of values in insertion order.
 */
#ifndef YAPI_YMP_YLIST_H
#define YAPI_YMP_YLIST_H

#include "yapi/ymp/yobject.h"

typedef struct YListEntry {
    YObject *value; /* one reference */
    struct YListEntry *next;
    struct YListEntry *prev;
} YListEntry;

struct YList {
    YObject base;
    YListEntry *head;
    YListEntry *tail;
};

YList *ylist_new(void);
/* Takes over the caller's reference to value. */
void ylist_append_obj(YList *list, YObject *value);
template <typename T> inline void ylist_append_obj(YList *list, T *value)
{
    ylist_append_obj(list, YOBJECT(value));
}
void ylist_append_int(YList *list, int64_t value);
void ylist_append_bool(YList *list, bool value);
void ylist_append_str(YList *list, const char *value);
void ylist_append_null(YList *list);

typedef void (*YListIterFunc)(YObject *value, void *opaque);
void ylist_iter(const YList *list, YListIterFunc func, void *opaque);

/* Removes the first element; the caller gets the list's reference. Null for
 * a null or empty list. */
YObject *ylist_pop(YList *list);
/* The first value without a reference, or null. */
YObject *ylist_peek(YList *list);
bool ylist_empty(const YList *list);
size_t ylist_size(const YList *list);
/* A new list of the same values, each with a reference added. */
YList *ylist_copy(const YList *src);

/* Walking by hand. */
inline const YListEntry *ylist_first(const YList *list) { return list->head; }
inline const YListEntry *ylist_next(const YListEntry *entry) { return entry->next; }
inline YObject *ylist_entry_obj(const YListEntry *entry) { return entry->value; }

bool ylist_is_equal(const YObject *x, const YObject *y);
void ylist_destroy_obj(YObject *obj);

#endif /* YAPI_YMP_YLIST_H */
