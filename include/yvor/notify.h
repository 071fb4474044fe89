/*
 * Notifier lists: callbacks kept on an intrusive list, run newest first.
 *
 * A Notifier is embedded in its owner's structure and linked into one list at
 * a time; the list never allocates. Lists have no lock: each list belongs to
 * one owner (a thread's exit list, a clock's reset list) that adds, removes
 * and notifies from one thread.
 */
#ifndef YVOR_NOTIFY_H
#define YVOR_NOTIFY_H

#include "yvor/osdep.h"

typedef struct Notifier Notifier;

struct Notifier {
    void (*notify)(Notifier *notifier, void *data);
    struct {
        Notifier *le_next;   /* next (older) notifier, or null */
        Notifier **le_prev;  /* the pointer that points at this notifier */
    } node;
};

typedef struct NotifierList {
    struct {
        Notifier *lh_first;
    } notifiers;
} NotifierList;

#define NOTIFIER_LIST_INITIALIZER(head) { { nullptr } }

/* Empties the list (does not touch notifiers that were on it). */
void notifier_list_init(NotifierList *list);
/* Inserts notifier at the head: it runs before every earlier one. */
void notifier_list_add(NotifierList *list, Notifier *notifier);
/* Unlinks notifier from whatever list holds it; it must be on one. */
void notifier_remove(Notifier *notifier);
/*
 * Calls every notifier with data, newest first. The successor is read before
 * each call, so a notifier may remove itself (but not its successor).
 */
void notifier_list_notify(NotifierList *list, void *data);

typedef struct NotifierWithReturn NotifierWithReturn;

struct NotifierWithReturn {
    int (*notify)(NotifierWithReturn *notifier, void *data);
    struct {
        NotifierWithReturn *le_next;
        NotifierWithReturn **le_prev;
    } node;
};

typedef struct NotifierWithReturnList {
    struct {
        NotifierWithReturn *lh_first;
    } notifiers;
} NotifierWithReturnList;

void notifier_with_return_list_init(NotifierWithReturnList *list);
void notifier_with_return_list_add(NotifierWithReturnList *list,
                                   NotifierWithReturn *notifier);
void notifier_with_return_remove(NotifierWithReturn *notifier);
/*
 * Calls the notifiers newest first, as notifier_list_notify does, and stops
 * at the first non-zero result, which it returns; 0 when all returned 0.
 */
int notifier_with_return_list_notify(NotifierWithReturnList *list, void *data);

#endif /* YVOR_NOTIFY_H */
