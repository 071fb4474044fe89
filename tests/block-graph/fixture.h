/*
 * Drivers and links for the graph-operation tests, on top of the block
 * tests' in-memory drivers.
 *
 *   knob_drv    a protocol whose answers the test sets in `knobs`: length
 *               (or its failure), resize, allocated size, flush result,
 *               inactivation and re-activation counts
 *   filter_drv  a filter over a "file" link (default filter permissions,
 *               no operations of its own)
 *
 * user_attach links a "user" to a node like a backend would: it names
 * itself "user", gives its permissions up when the node is made inactive
 * and takes them back on re-activation.
 */
#ifndef TESTS_BLOCK_GRAPH_FIXTURE_H
#define TESTS_BLOCK_GRAPH_FIXTURE_H

#include "yvor/osdep.h"

#include "common/memdrv.h"
#include "common/support.h"

struct Knobs {
    int64_t length;       /* driver length; negative: the error */
    int flush_ret;        /* result of a flush to disk */
    int64_t allocated;    /* allocated size */
    bool can_truncate;    /* resize allowed (new length = offset) */
    int inactivations;    /* driver inactivate calls */
    int invalidations;    /* driver re-activation calls */
};
extern Knobs knobs;

extern const BlockDriver knob_drv;
extern const BlockDriver filter_drv;

/* Sets knobs to a plain 1 MiB node. */
void knobs_reset(void);
/* A filter node over file (whose reference passes to the link). */
BlockDriverState *filter_new(BlockDriverState *file, const char *node_name);
/* A user link: read and write (and resize) unless told otherwise. */
extern const BdrvChildRole user_role;
BdrvChild *user_attach(BlockDriverState *bs, uint64_t perm, uint64_t shared,
                       Error **errp = &error_abort);
/* Drops a user link (and the reference it held). */
void user_detach(BdrvChild *c);
using testsupport::take_error;

#endif
