/*
 * The monitor: there is none. No node is owned by a monitor, no descriptor
 * can be passed by name and no descriptor set exists.
 */
#ifndef YVOR_STUBS_MONITOR_H
#define YVOR_STUBS_MONITOR_H

#include "yvor/osdep.h"

typedef struct Error Error;
typedef struct Monitor Monitor;
typedef struct Chardev Chardev;
typedef struct BlockDriverState BlockDriverState;

/* The current monitor: always null. */
extern Monitor *cur_mon;

/* Sets "only YVOR supports file descriptor passing" and returns -1. */
int monitor_get_fd(Monitor *mon, const char *fdname, Error **errp);
/* Does nothing. */
void monitor_init(Chardev *chr, int flags);
/* -1: no descriptor set exists. */
int64_t monitor_fdset_dup_fd_add(int64_t fdset_id, int dup_fd);
int64_t monitor_fdset_dup_fd_find(int dup_fd);
int monitor_fdset_get_fd(int64_t fdset_id, int flags);
/* Does nothing. */
void monitor_fdset_dup_fd_remove(int dup_fd);
/* Null: no node is owned by a monitor. */
BlockDriverState *bdrv_next_monitor_owned(BlockDriverState *bs);
/* Does nothing. */
void blockdev_close_all_bdrv_states(void);

#endif /* YVOR_STUBS_MONITOR_H */
