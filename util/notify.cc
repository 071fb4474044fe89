/*
 * Two kinds of callback list share the same linking code; they differ in that one kind returns a
 * status, and the first non-zero status ends its walk. New entries go to the head, so the latest
 * added is called first. The nodes live inside the caller's notifiers and nothing is allocated
 * here.
 */
#include "yvor/osdep.h"

#include "yvor/notify.h"

namespace {

/* Head insertion and unlinking, shared by both kinds of notifier. */
template <typename N> void list_insert_head(N **head, N *n)
{
    n->node.le_next = *head;
    if (*head) {
        (*head)->node.le_prev = &n->node.le_next;
    }
    *head = n;
    n->node.le_prev = head;
}

template <typename N> void list_unlink(N *n)
{
    // A removed notifier has a null le_prev, so removing it twice stops here. Since le_prev is the
    // address of the link that points at the node, unlinking needs no list argument.
    yvor_assert(n->node.le_prev != nullptr);
    if (n->node.le_next) {
        n->node.le_next->node.le_prev = n->node.le_prev;
    }
    *n->node.le_prev = n->node.le_next;
    n->node.le_next = nullptr;
    n->node.le_prev = nullptr;
}

} // namespace

void notifier_list_init(NotifierList *list)
{
    list->notifiers.lh_first = nullptr;
}

void notifier_list_add(NotifierList *list, Notifier *notifier)
{
    list_insert_head(&list->notifiers.lh_first, notifier);
}

void notifier_remove(Notifier *notifier)
{
    list_unlink(notifier);
}

void notifier_list_notify(NotifierList *list, void *data)
{
    Notifier *next;
    for (Notifier *n = list->notifiers.lh_first; n; n = next) {
        // Fetched before the call so that a callback may remove its own notifier. It must not
        // remove the one that follows.
        next = n->node.le_next;
        n->notify(n, data);
    }
}

void notifier_with_return_list_init(NotifierWithReturnList *list)
{
    list->notifiers.lh_first = nullptr;
}

void notifier_with_return_list_add(NotifierWithReturnList *list,
                                   NotifierWithReturn *notifier)
{
    list_insert_head(&list->notifiers.lh_first, notifier);
}

void notifier_with_return_remove(NotifierWithReturn *notifier)
{
    list_unlink(notifier);
}

int notifier_with_return_list_notify(NotifierWithReturnList *list, void *data)
{
    NotifierWithReturn *next;
    for (NotifierWithReturn *n = list->notifiers.lh_first; n; n = next) {
        next = n->node.le_next;
        int ret = n->notify(n, data);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}
