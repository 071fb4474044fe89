/*
 * Start-up routines of modules that are not built yet (see
 * util/module-order.cc): each does nothing. A module that lands defines its
 * routine and deletes its line here.
 */
#include "yvor/osdep.h"

#include "yvor/module.h"

/* Block drivers. */
void bdrv_ssh_init(void) {}
