/*
 * Migration: the library is never migrated, so every blocker is accepted.
 */
#ifndef YVOR_STUBS_MIGRATION_H
#define YVOR_STUBS_MIGRATION_H

#include "yvor/osdep.h"

typedef struct Error Error;

/* Returns 0 (accepted); neither argument is touched, the caller keeps reason. */
int migrate_add_blocker(Error *reason, Error **errp);
/* Does nothing. */
void migrate_del_blocker(Error *reason);

#endif /* YVOR_STUBS_MIGRATION_H */
