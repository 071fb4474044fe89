/*
 * NBD exports: nodes served to network clients.
 *
 * This header holds what the block core calls before the NBD server exists:
 * closing every export when the whole graph is torn down. Until exports can
 * be created (the NBD server), the export list is always empty and the body
 * in nbd/export-stubs.cc is the behaviour over that empty list.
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
