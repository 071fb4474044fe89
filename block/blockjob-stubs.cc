/*
 * The job hooks the block core calls, for as long as the job framework is
 * not built: no job can be created, so there is nothing to cancel and no
 * job whose I/O status could be reset. These bodies are the behaviour over
 * an empty job list; the job framework replaces this file.
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "block/blockjob.h"

/* Links of jobs stay at their node when the node is replaced. */
const BdrvChildRole child_job = {
    .stay_at_node = true,
};

void block_job_cancel_sync_all(void)
{
    /* No job exists: nothing to cancel. */
}

void block_job_iostatus_reset(BlockJob *job)
{
    /* No job can exist, so nobody can hand one in. */
    yvor_assert(job == nullptr);
}

int bdrv_commit(BlockDriverState *bs)
{
    /* The copy itself is the commit job's; refuse what the checks refuse and
     * report the rest as not supported until the job framework is built. */
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    return -ENOTSUP;
}
