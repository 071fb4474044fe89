/*
 * The export hook the block core calls, for as long as the NBD server is not
 * built: no export can be created, so closing them all has nothing to do.
 * The NBD server replaces this file.
 */
#include "yvor/osdep.h"

#include "block/nbd.h"

void nbd_export_close_all(void)
{
    /* No export exists: none holds a node. */
}
