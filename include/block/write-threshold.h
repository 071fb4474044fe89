/*
 * Write threshold of a node: the first write (or discard) that reaches past
 * the threshold offset raises BLOCK_WRITE_THRESHOLD once, and the threshold
 * switches itself off.
 *
 * It hooks the node's before-write notifiers of the request engine.
 *
 * Thread: the thread that owns the node's context.
 */
#ifndef BLOCK_WRITE_THRESHOLD_H
#define BLOCK_WRITE_THRESHOLD_H

#include "yvor/osdep.h"

#include "block/block_int.h"
#include "yvor/error.h"

/*
 * Sets the threshold in bytes; 0 switches it off. Setting a new one while
 * one is set replaces the offset and keeps the single notifier.
 */
void bdrv_write_threshold_set(BlockDriverState *bs, uint64_t threshold_bytes);
/* The threshold, 0 when none is set. */
uint64_t bdrv_write_threshold_get(const BlockDriverState *bs);
bool bdrv_write_threshold_is_set(const BlockDriverState *bs);
/*
 * By how many bytes the tracked write passes the threshold: 0 when none is
 * set or the request ends at or before it.
 */
uint64_t bdrv_write_threshold_exceeded(const BlockDriverState *bs,
                                       const BdrvTrackedRequest *req);

/* Management command: sets the threshold of the node called node_name. */
void ymp_block_set_write_threshold(const char *node_name, uint64_t threshold_bytes,
                                   Error **errp);

#endif /* BLOCK_WRITE_THRESHOLD_H */
