/*
 * Named access lists: allow or deny a party by its exact name.
 *
 * A list holds entries checked in order; the first entry whose match text
 * equals the party's name decides, and a party no entry names gets the
 * list's default (deny after creation). Matching compares whole texts only:
 * there are no wildcards or patterns, so a check costs one comparison per
 * entry.
 *
 * Lists live in a process-wide registry and are never freed; the registry
 * and the lists are not locked and must be changed from one thread at a
 * time.
 */
#ifndef YVOR_ACL_H
#define YVOR_ACL_H

#include "yvor/osdep.h"

#include "yvor/queue.h"

typedef struct yvor_acl_entry {
    char *match; /* owned */
    int deny;
    YTailqLink<yvor_acl_entry> next;
} yvor_acl_entry;

typedef YTailq<yvor_acl_entry, &yvor_acl_entry::next> yvor_acl_entries;

typedef struct yvor_acl {
    char *aclname; /* owned */
    unsigned int nentries;
    yvor_acl_entries entries;
    int defaultDeny;
} yvor_acl;

/* The list of that name, created (denying everyone) when missing. */
yvor_acl *yvor_acl_init(const char *aclname);
/* The list of that name, or null. */
yvor_acl *yvor_acl_find(const char *aclname);
/* 1 when the first entry naming party allows it, or, with none, when the
 * default allows; else 0. */
int yvor_acl_party_is_allowed(yvor_acl *acl, const char *party);
/* Drops every entry and denies by default again. */
void yvor_acl_reset(yvor_acl *acl);
/* Adds an entry at the end; returns the new entry count. */
int yvor_acl_append(yvor_acl *acl, int deny, const char *match);
/*
 * Inserts an entry so that it becomes the entry at the 1-based index and
 * returns index; an index past the end appends (returning the new count);
 * an index below 1 gives -1.
 */
int yvor_acl_insert(yvor_acl *acl, int deny, const char *match, int index);
/* Removes the first entry matching match; its 1-based position, or -1. */
int yvor_acl_remove(yvor_acl *acl, const char *match);

#endif /* YVOR_ACL_H */
