/*
 * NBD exports: nodes served to network clients.
 *
 * This header holds what the block core calls: closing every export when
 * the whole graph is torn down. The exports themselves are the NBD server's
 * (nbd/nbd.h, nbd/server.cc); nothing in the library creates one, so for
 * the library alone the list is empty.
 *
 * Thread: the host's thread.
 */
#ifndef BLOCK_NBD_H
#define BLOCK_NBD_H

#include "yvor/osdep.h"

/* Closes every export in turn; closing an export releases its backend and
 * with it the export's reference to its node. Afterwards no export holds a
 * node. With no export: nothing. */
void nbd_export_close_all(void);

#endif /* BLOCK_NBD_H */
