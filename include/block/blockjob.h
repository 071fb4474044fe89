/*
 * Block jobs: long-running work (copy, mirror, commit, backup) on nodes.
 *
 * This header holds what the block core calls before the job framework
 * exists: the role of a job's links, and the hooks that closing, the
 * backend's I/O status reset and the backend's commit-all use. Until jobs
 * can be created (the job framework), no job ever exists: the hooks'
 * bodies in block/blockjob-stubs.cc are the behaviour over an empty job
 * list, and a node's `job` field is always null.
 *
 * Thread: the host's thread, under the node's context.
 */
#ifndef BLOCK_BLOCKJOB_H
#define BLOCK_BLOCKJOB_H

#include "yvor/osdep.h"

#include "block/block.h"
#include "yvor/typedefs.h"

/* The role of a job's links to the nodes it works on: stays at its node
 * when the node is replaced. */
extern const BdrvChildRole child_job;

/* Cancels every job and waits for each to finish. With no job: nothing. */
void block_job_cancel_sync_all(void);
/* Sets a failed job's I/O status back to OK; the job must be paused by the
 * user. A job whose status is OK is left alone. */
void block_job_iostatus_reset(BlockJob *job);
/* Copies the node's top layer into its backing node; 0 or a negative error
 * (-ENOMEDIUM without driver, -ENOTSUP without backing link). */
int bdrv_commit(BlockDriverState *bs);

#endif /* BLOCK_BLOCKJOB_H */
