/*
 * Image information: what is known about an image, its node graph and its
 * backends, gathered into the block-core schema records (ImageInfo,
 * SnapshotInfo, BlockDeviceInfo, BlockInfo, BlockStats), and the
 * human-readable dump of an ImageInfo through a formatted-output callback.
 *
 * Ownership: every record returned is newly allocated; the caller frees it
 * with the matching yapi_free_* function.
 *
 * Thread: the main-loop thread. The image query holds the node's context
 * while it reads; the statistics query holds each node's or backend's
 * context while it builds that entry.
 */
#ifndef BLOCK_YAPI_H
#define BLOCK_YAPI_H

#include "yvor/osdep.h"

#include "block/block.h"
#include "block/snapshot.h"
#include "yapi/yapi-types-block-core.h"
#include "yvor/error.h"

/* A callback that formats like fprintf into the opaque stream f. */
typedef int (*fprintf_function)(void *f, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

/*
 * The node's internal snapshots in the driver's order (*p_list null when
 * there are none): 0, or the negative result of bdrv_snapshot_list with
 * "Device '%s' is not inserted" (-ENOMEDIUM), "Device '%s' does not
 * support internal snapshots" (-ENOTSUP) or "Can't list snapshots of
 * device '%s'" and the error's text (others); the node's device name.
 */
int bdrv_query_snapshot_info_list(BlockDriverState *bs, SnapshotInfoList **p_list,
                                  Error **errp);

/*
 * An ImageInfo of one node into *p_info (left alone on failure): length,
 * allocated size, encryption, cluster size and dirty flag, format-specific
 * information, backing names and snapshots. Fails with "Can't get image
 * size '%s'" when the length is unknown, or with the snapshot list's error
 * other than "not inserted" and "not supported".
 */
void bdrv_query_image_info(BlockDriverState *bs, ImageInfo **p_info, Error **errp);

/*
 * A BlockDeviceInfo of bs, seen through blk when given (write cache, I/O
 * limits, and the backing chain without implicit nodes); the image of every
 * node of the backing chain hangs from `image`. Null with "Block device %s
 * is ejected" for a node without driver, or with an image query's error.
 */
BlockDeviceInfo *bdrv_block_device_info(BlockBackend *blk, BlockDriverState *bs,
                                        Error **errp);

/* One BlockInfo per backend that has a name or a device, in creation
 * order; null with the error of the first failure. */
BlockInfoList *ymp_query_block(Error **errp);

/* With query_nodes: one BlockStats per named node (node level); otherwise
 * one per named backend with the backend's counters. Reports no error. */
BlockStatsList *ymp_query_blockstats(bool has_query_nodes, bool query_nodes, Error **errp);

/* size as "999", "1.0K", "10K", "1.0M" ... "10000T" into buf (128 bytes
 * suffice); returns buf. */
char *get_human_readable_size(char *buf, int buf_size, int64_t size);

/* The snapshot table's header line (sn null) or one snapshot's line, in
 * columns of 10, 20, 7, 20 and 15 characters; no line break. The date is
 * local time. */
void bdrv_snapshot_dump(fprintf_function func_fprintf, void *f, YVORSnapshotInfo *sn);

/* The format-specific record's data, one member per line, four spaces per
 * level, dashes in keys shown as spaces. */
void bdrv_image_info_specific_dump(fprintf_function func_fprintf, void *f,
                                   ImageInfoSpecific *info_spec);

/* The whole image information as text (image, format, sizes, backing file,
 * snapshots, format-specific information). */
void bdrv_image_info_dump(fprintf_function func_fprintf, void *f, ImageInfo *info);

#endif /* BLOCK_YAPI_H */
