/* Named access lists with exact-name entries, in a process-wide registry. */
#include "yvor/osdep.h"

#include "yvor/acl.h"

namespace {

// acls holds nacls pointers in order of creation. Lists are never taken out, so a yvor_acl pointer
// stays valid even when the array moves as it grows.
unsigned int nacls;
yvor_acl **acls;

yvor_acl_entry *acl_entry_new(int deny, const char *match)
{
    yvor_acl_entry *entry = g_new0(yvor_acl_entry, 1);
    entry->match = g_strdup(match);
    entry->deny = deny;
    return entry;
}

void acl_entry_free(yvor_acl_entry *entry)
{
    g_free(entry->match);
    g_free(entry);
}

} // namespace

yvor_acl *yvor_acl_find(const char *aclname)
{
    for (unsigned int i = 0; i < nacls; i++) {
        if (strcmp(acls[i]->aclname, aclname) == 0) {
            return acls[i];
        }
    }
    return nullptr;
}

// Returns an existing list unchanged. A new one denies every party that no entry names.
yvor_acl *yvor_acl_init(const char *aclname)
{
    yvor_acl *acl = yvor_acl_find(aclname);
    if (acl) {
        return acl;
    }

    acl = g_new0(yvor_acl, 1);
    acl->aclname = g_strdup(aclname);
    acl->defaultDeny = 1;

    acls = g_renew(yvor_acl *, acls, nacls + 1);
    acls[nacls] = acl;
    nacls++;
    return acl;
}

// The first matching entry decides: with a deny for "bob" ahead of an allow for "bob", the result
// is 0.
int yvor_acl_party_is_allowed(yvor_acl *acl, const char *party)
{
    for (yvor_acl_entry *entry = acl->entries.first; entry; entry = yvor_acl_entries::next(entry)) {
        if (strcmp(entry->match, party) == 0) {
            return entry->deny ? 0 : 1;
        }
    }
    return acl->defaultDeny ? 0 : 1;
}

// Restores the state of a new list; the name and the place in the registry stay.
void yvor_acl_reset(yvor_acl *acl)
{
    acl->defaultDeny = 1;
    while (yvor_acl_entry *entry = acl->entries.pop_head()) {
        acl_entry_free(entry);
    }
    acl->nentries = 0;
}

int yvor_acl_append(yvor_acl *acl, int deny, const char *match)
{
    acl->entries.insert_tail(acl_entry_new(deny, match));
    acl->nentries++;
    return (int)acl->nentries;
}

// index counts from 1. With three entries, 2 inserts before the second one, while 4 or more
// appends and returns 4.
int yvor_acl_insert(yvor_acl *acl, int deny, const char *match, int index)
{
    if (index < 1) {
        return -1;
    }
    if ((unsigned int)index > acl->nentries) {
        return yvor_acl_append(acl, deny, match);
    }

    yvor_acl_entry *pos = acl->entries.first;
    for (int i = 1; i < index; i++) {
        pos = yvor_acl_entries::next(pos);
    }
    acl->entries.insert_before(pos, acl_entry_new(deny, match));
    acl->nentries++;
    return index;
}

// Removes only the first match and returns its former position, counted from 1, or -1 if there is
// none.
int yvor_acl_remove(yvor_acl *acl, const char *match)
{
    int i = 0;
    for (yvor_acl_entry *entry = acl->entries.first; entry; entry = yvor_acl_entries::next(entry)) {
        i++;
        if (strcmp(entry->match, match) == 0) {
            acl->entries.remove(entry);
            acl_entry_free(entry);
            acl->nentries--;
            return i;
        }
    }
    return -1;
}
