/*
 * Monitor services with no monitor behind them: descriptor calls return -1, the iteration ends at
 * once with null, and the rest do nothing.
 */
#include "yvor/osdep.h"

#include "yvor/error.h"
#include "yvor/stubs/monitor.h"

Monitor *cur_mon;

int monitor_get_fd(Monitor *, const char *, Error **errp)
{
    // Of the failing calls here, only this one fills in an Error.
    error_setg(errp, "only YVOR supports file descriptor passing");
    return -1;
}

void monitor_init(Chardev *, int)
{
}

int64_t monitor_fdset_dup_fd_add(int64_t, int)
{
    return -1;
}

int64_t monitor_fdset_dup_fd_find(int)
{
    return -1;
}

int monitor_fdset_get_fd(int64_t, int)
{
    return -1;
}

void monitor_fdset_dup_fd_remove(int)
{
}

BlockDriverState *bdrv_next_monitor_owned(BlockDriverState *)
{
    return nullptr;
}

void blockdev_close_all_bdrv_states(void)
{
}
