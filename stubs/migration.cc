/*
 * Migration blockers are accepted but not recorded, so adding one succeeds.
 */
#include "yvor/osdep.h"

#include "yvor/stubs/migration.h"

int migrate_add_blocker(Error *, Error **)
{
    return 0;
}

void migrate_del_blocker(Error *)
{
}
