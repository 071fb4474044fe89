/*
 * Typed intrusive lists for zero-filled C-layout records.
 *
 * The element embeds its links; the head is a plain aggregate that is valid
 * when zero-filled (an empty list), so both can live in records that are
 * allocated with g_new0 and freed field by field. No operation allocates.
 *
 *   struct Req { ...; YTailqLink<Req> link; };
 *   YTailq<Req, &Req::link> queue = {};
 *   queue.insert_tail(r);
 *   for (Req *r = queue.first; r; r = queue.next(r)) { ... }
 *
 * Thread: none of this is locked; callers guard a list as they guard its
 * owner. A YTailq's head pointer is written atomically, so that
 * empty_unguarded may ask without what guards the list.
 */
#ifndef YVOR_QUEUE_H
#define YVOR_QUEUE_H

#include "yvor/osdep.h"

template <typename T> struct YTailqLink {
    T *next;
    T *prev;
};

/* A doubly linked list with first and last: O(1) insert and remove anywhere. */
template <typename T, YTailqLink<T> T::*Link> struct YTailq {
    T *first;
    T *last;

    bool empty() const { return first == nullptr; }
    /* For a quick look without the list's guard; whatever it says may have
     * changed by the time the caller takes the guard. */
    bool empty_unguarded() const { return __atomic_load_n(&first, __ATOMIC_RELAXED) == nullptr; }
    static T *next(const T *elm) { return (elm->*Link).next; }
    static T *prev(const T *elm) { return (elm->*Link).prev; }

    void insert_tail(T *elm) { insert_before(nullptr, elm); }

    void insert_head(T *elm)
    {
        insert_before(first, elm);
    }

    /* Inserts elm before pos, or at the tail when pos is null. */
    void insert_before(T *pos, T *elm)
    {
        YTailqLink<T> &l = elm->*Link;
        l.next = pos;
        l.prev = pos ? (pos->*Link).prev : last;
        if (l.prev) {
            (l.prev->*Link).next = elm;
        } else {
            set_first(elm);
        }
        if (pos) {
            (pos->*Link).prev = elm;
        } else {
            last = elm;
        }
    }

    void insert_after(T *pos, T *elm)
    {
        insert_before(pos ? next(pos) : first, elm);
    }

    /* Unlinks elm, which must be on this list, and clears its links. */
    void remove(T *elm)
    {
        YTailqLink<T> &l = elm->*Link;
        if (l.prev) {
            (l.prev->*Link).next = l.next;
        } else {
            yvor_assert(first == elm);
            set_first(l.next);
        }
        if (l.next) {
            (l.next->*Link).prev = l.prev;
        } else {
            yvor_assert(last == elm);
            last = l.prev;
        }
        l.next = l.prev = nullptr;
    }

    T *pop_head()
    {
        T *elm = first;
        if (elm) {
            remove(elm);
        }
        return elm;
    }

    void set_first(T *elm) { __atomic_store_n(&first, elm, __ATOMIC_RELAXED); }
};

template <typename T> struct YSListLink {
    T *next;
};

/* A singly linked list with only a first pointer: push and pop at the head. */
template <typename T, YSListLink<T> T::*Link> struct YSList {
    T *first;

    bool empty() const { return first == nullptr; }
    static T *next(const T *elm) { return (elm->*Link).next; }

    void insert_head(T *elm)
    {
        (elm->*Link).next = first;
        first = elm;
    }

    T *pop_head()
    {
        T *elm = first;
        if (elm) {
            first = (elm->*Link).next;
            (elm->*Link).next = nullptr;
        }
        return elm;
    }

    /* Unlinks elm in O(n); elm must be on the list. */
    void remove(T *elm)
    {
        T **p = &first;
        while (*p != elm) {
            yvor_assert(*p);
            p = &((*p)->*Link).next;
        }
        *p = (elm->*Link).next;
        (elm->*Link).next = nullptr;
    }
};

#endif /* YVOR_QUEUE_H */
