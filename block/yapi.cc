/*
 * Image information: the block-core information records of nodes, backing
 * chains, backends and their statistics, and the human-readable dump of an
 * image's information.
 *
 * Records are built by hand, so every `has_x` flag is set exactly when its
 * member is filled: the output visitor (and the freeing visitor) rely on it.
 */
#include "yvor/osdep.h"

#include "block/yapi.h"

#include <time.h>

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "block/throttle-groups.h"
#include "block/write-threshold.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-output-visitor.h"
#include "yapi/ymp/ybool.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/ylist.h"
#include "yapi/ymp/ynum.h"
#include "yapi/ymp/ystring.h"
#include "yvor/cutils.h"

/* ======================================================================
 * Snapshots and images
 * ====================================================================== */

int bdrv_query_snapshot_info_list(BlockDriverState *bs, SnapshotInfoList **p_list,
                                  Error **errp)
{
    // Starts null so that the g_free on the error path does nothing if the listing failed before
    // it set a table.
    YVORSnapshotInfo *sn_tab = nullptr;
    int sn_count = bdrv_snapshot_list(bs, &sn_tab);
    if (sn_count < 0) {
        const char *dev = bdrv_get_device_name(bs);
        // The codes matter to bdrv_build_image_info as much as the messages do: it drops the error
        // for -ENOMEDIUM and -ENOTSUP and treats the other failures as real, so the code is
        // returned unchanged below.
        switch (sn_count) {
        case -ENOMEDIUM:
            error_setg(errp, "Device '%s' is not inserted", dev);
            break;
        case -ENOTSUP:
            error_setg(errp, "Device '%s' does not support internal snapshots", dev);
            break;
        default:
            error_setg_errno(errp, -sn_count, "Can't list snapshots of device '%s'", dev);
            break;
        }
        g_free(sn_tab);
        return sn_count;
    }

    // tail points at the link to fill next, first head and then the next member of the newest
    // item. Items are thus appended in table order without walking the list, and an empty table
    // leaves head null.
    SnapshotInfoList *head = nullptr;
    SnapshotInfoList **tail = &head;
    for (int i = 0; i < sn_count; i++) {
        SnapshotInfo *info = g_new0(SnapshotInfo, 1);
        // The strings are duplicated because the table is freed below while the record lives on.
        info->id = g_strdup(sn_tab[i].id_str);
        info->name = g_strdup(sn_tab[i].name);
        info->vm_state_size = (int64_t)sn_tab[i].vm_state_size;
        info->date_sec = sn_tab[i].date_sec;
        info->date_nsec = sn_tab[i].date_nsec;
        // Splits one nanosecond count into whole seconds and the rest: 3723004000000 becomes 3723
        // s and 4000000 ns. bdrv_image_info_dump joins the two again.
        info->vm_clock_sec = (int64_t)(sn_tab[i].vm_clock_nsec / 1000000000);
        info->vm_clock_nsec = (int64_t)(sn_tab[i].vm_clock_nsec % 1000000000);

        SnapshotInfoList *item = g_new0(SnapshotInfoList, 1);
        item->value = info;
        *tail = item;
        tail = &item->next;
    }
    // One free releases the whole table, since id_str and name are arrays inside its entries.
    g_free(sn_tab);
    *p_list = head;
    // Success is 0, not the number of snapshots: the caller's switch takes 0 as its success case.
    // *p_list is written on this path alone.
    return 0;
}

/* Fills and returns the record, or null with the reason in errp. */
static ImageInfo *bdrv_build_image_info(BlockDriverState *bs, Error **errp)
{
    // A negative length is a negated errno. It is checked before the record is allocated, so this
    // exit has nothing to free.
    int64_t size = bdrv_getlength(bs);
    if (size < 0) {
        error_setg_errno(errp, (int)-size, "Can't get image size '%s'", bs->exact_filename);
        return nullptr;
    }

    ImageInfo *info = g_new0(ImageInfo, 1);
    info->filename = g_strdup(bs->filename);
    info->format = g_strdup(bdrv_get_format_name(bs));
    info->virtual_size = size;
    // A negative size means that it could not be found out. The value is stored all the same, but
    // the flag below stays false and the text dump then prints "unavailable".
    info->actual_size = bdrv_get_allocated_file_size(bs);
    info->has_actual_size = info->actual_size >= 0;
    // For an image that is not encrypted the member is left out altogether rather than reported as
    // false.
    if (bdrv_is_encrypted(bs)) {
        info->encrypted = true;
        info->has_encrypted = true;
    }

    BlockDriverInfo bdi;
    // A failure here does not fail the query: the cluster size and the dirty flag are just left
    // out. bdi is not initialised, so it may be read only inside this branch.
    if (bdrv_get_info(bs, &bdi) >= 0) {
        // A cluster size of 0 counts as none, so it is left out, while the dirty flag is still
        // reported.
        if (bdi.cluster_size != 0) {
            info->cluster_size = bdi.cluster_size;
            info->has_cluster_size = true;
        }
        info->dirty_flag = bdi.is_dirty;
        info->has_dirty_flag = true;
    }

    // The flag follows the pointer, so a driver with nothing specific to tell leaves the member
    // absent.
    info->format_specific = bdrv_get_specific_info(bs);
    info->has_format_specific = info->format_specific != nullptr;

    if (bs->backing_file[0]) {
        info->backing_filename = g_strdup(bs->backing_file);
        info->has_backing_filename = true;

        /* The full name is given whenever it can be worked out, even when
         * it is the plain name itself. */
        char *full = (char *)g_malloc0(PATH_MAX);
        // Kept apart from errp because a backing name that cannot be resolved must not fail the
        // whole query. The error is freed, the full name is left out, and the text dump says that
        // the path cannot be determined.
        Error *local_err = nullptr;
        if (bs->backing && bs->backing->bs) {
            /* The node that is open: the link replaced the recorded name by
             * the opened path, which resolving again would prefix twice. */
            pstrcpy(full, PATH_MAX, bs->backing->bs->filename);
        } else {
            // Reached when no backing node is open, so the path has to be worked out from the
            // recorded name.
            bdrv_get_full_backing_filename(bs, full, PATH_MAX, &local_err);
        }
        if (local_err) {
            error_free(local_err);
        } else {
            // The duplicate takes just the length of the name; the PATH_MAX buffer is freed below
            // on either outcome.
            info->full_backing_filename = g_strdup(full);
            info->has_full_backing_filename = true;
        }
        g_free(full);

        if (bs->backing_format[0]) {
            info->backing_filename_format = g_strdup(bs->backing_format);
            info->has_backing_filename_format = true;
        }
    }

    Error *local_err = nullptr;
    // The list goes straight into the record. On failure info->snapshots keeps the null it got
    // from g_new0, so the record can still be returned or freed as it is.
    int ret = bdrv_query_snapshot_info_list(bs, &info->snapshots, &local_err);
    switch (ret) {
    case 0:
        // An image that supports snapshots but has none gives 0 with a null list, and the member
        // is then left out instead of being an empty list.
        info->has_snapshots = info->snapshots != nullptr;
        break;
    case -ENOMEDIUM:
    case -ENOTSUP:
        /* No medium or no snapshot support: simply no snapshots. */
        error_free(local_err);
        break;
    default:
        // The error passes to the caller, and the half-filled record is freed with everything hung
        // from it. The has_x flags set so far tell the freeing visitor which members to release.
        error_propagate(errp, local_err);
        yapi_free_ImageInfo(info);
        return nullptr;
    }
    return info;
}

// Runs the build with the node's context held. On failure *p_info is left untouched and errp is
// the sole sign of it, so a caller that must know has to pass an error pointer of its own, as
// bdrv_block_device_info does.
void bdrv_query_image_info(BlockDriverState *bs, ImageInfo **p_info, Error **errp)
{
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    ImageInfo *info = bdrv_build_image_info(bs, errp);
    aio_context_release(ctx);
    if (info) {
        *p_info = info;
    }
}

/* ======================================================================
 * Devices and backends
 * ====================================================================== */

static BlockDriverState *backing_node(BlockDriverState *bs)
{
    // Null at the end of the chain. The loops that skip implicit nodes either stop on it or assert
    // that it does not happen.
    return bs->backing ? bs->backing->bs : nullptr;
}

/* The throttle group's configuration of the backend into info. */
static void block_device_info_limits(BlockDeviceInfo *info, BlockBackend *blk)
{
    // The group's configuration is read without a check here; the caller makes sure first that the
    // backend has a throttle state.
    ThrottleGroupMember *tgm = &blk_get_public(blk)->throttle_group_member;
    ThrottleConfig cfg;
    // The configuration is fetched into a local, and b points into that local, so b must not
    // outlive this function.
    throttle_group_get_config(tgm, &cfg);
    const LeakyBucket *b = cfg.buckets;

    // The averages have no has_x flag: they are filled in every time, and 0 is reported like any
    // other value.
    info->bps = (int64_t)b[THROTTLE_BPS_TOTAL].avg;
    info->bps_rd = (int64_t)b[THROTTLE_BPS_READ].avg;
    info->bps_wr = (int64_t)b[THROTTLE_BPS_WRITE].avg;
    info->iops = (int64_t)b[THROTTLE_OPS_TOTAL].avg;
    info->iops_rd = (int64_t)b[THROTTLE_OPS_READ].avg;
    info->iops_wr = (int64_t)b[THROTTLE_OPS_WRITE].avg;

    // A burst maximum of 0 means that none is set, so the flag is false and the value beside it
    // does not reach the output.
    info->has_bps_max = b[THROTTLE_BPS_TOTAL].max != 0;
    info->bps_max = (int64_t)b[THROTTLE_BPS_TOTAL].max;
    info->has_bps_rd_max = b[THROTTLE_BPS_READ].max != 0;
    info->bps_rd_max = (int64_t)b[THROTTLE_BPS_READ].max;
    info->has_bps_wr_max = b[THROTTLE_BPS_WRITE].max != 0;
    info->bps_wr_max = (int64_t)b[THROTTLE_BPS_WRITE].max;
    info->has_iops_max = b[THROTTLE_OPS_TOTAL].max != 0;
    info->iops_max = (int64_t)b[THROTTLE_OPS_TOTAL].max;
    info->has_iops_rd_max = b[THROTTLE_OPS_READ].max != 0;
    info->iops_rd_max = (int64_t)b[THROTTLE_OPS_READ].max;
    info->has_iops_wr_max = b[THROTTLE_OPS_WRITE].max != 0;
    info->iops_wr_max = (int64_t)b[THROTTLE_OPS_WRITE].max;

    // A burst length means something only beside its maximum, so it borrows that flag. With
    // bps_max at 0, bps_max_length is hidden too, whatever burst_length holds.
    info->has_bps_max_length = info->has_bps_max;
    info->bps_max_length = (int64_t)b[THROTTLE_BPS_TOTAL].burst_length;
    info->has_bps_rd_max_length = info->has_bps_rd_max;
    info->bps_rd_max_length = (int64_t)b[THROTTLE_BPS_READ].burst_length;
    info->has_bps_wr_max_length = info->has_bps_wr_max;
    info->bps_wr_max_length = (int64_t)b[THROTTLE_BPS_WRITE].burst_length;
    info->has_iops_max_length = info->has_iops_max;
    info->iops_max_length = (int64_t)b[THROTTLE_OPS_TOTAL].burst_length;
    info->has_iops_rd_max_length = info->has_iops_rd_max;
    info->iops_rd_max_length = (int64_t)b[THROTTLE_OPS_READ].burst_length;
    info->has_iops_wr_max_length = info->has_iops_wr_max;
    info->iops_wr_max_length = (int64_t)b[THROTTLE_OPS_WRITE].burst_length;

    info->has_iops_size = cfg.op_size != 0;
    info->iops_size = (int64_t)cfg.op_size;

    info->has_group = true;
    info->group = g_strdup(throttle_group_get_name(tgm));
}

// Describes bs, optionally as seen through blk. With a null blk the cache counts as writeback, no
// throttle limits are filled, and implicit nodes in the backing chain are reported instead of
// skipped. Returns null with errp set on failure, and the caller owns the record otherwise.
BlockDeviceInfo *bdrv_block_device_info(BlockBackend *blk, BlockDriverState *bs,
                                        Error **errp)
{
    // bs->drv is dereferenced below for the format name, so a node without a driver has to be
    // turned away first.
    if (!bs->drv) {
        error_setg(errp, "Block device %s is ejected", bs->node_name);
        return nullptr;
    }

    BlockDeviceInfo *info = g_new0(BlockDeviceInfo, 1);
    info->file = g_strdup(bs->filename);
    info->ro = bs->read_only;
    info->drv = g_strdup(bs->drv->format_name);
    info->encrypted = bs->encrypted;
    info->encryption_key_missing = false;

    info->cache = g_new0(BlockdevCacheInfo, 1);
    // Write caching is a setting of the backend, whereas the two flags below come from how the
    // node was opened.
    info->cache->writeback = blk ? blk_enable_write_cache(blk) : true;
    info->cache->direct = (bs->open_flags & BDRV_O_CACHE_DIRECT) != 0;
    info->cache->no_flush = (bs->open_flags & BDRV_O_CACHE_NO_FLUSH) != 0;

    if (bs->node_name[0]) {
        info->has_node_name = true;
        info->node_name = g_strdup(bs->node_name);
    }
    if (bs->backing_file[0]) {
        info->has_backing_file = true;
        info->backing_file = g_strdup(bs->backing_file);
    }
    info->detect_zeroes = bs->detect_zeroes;

    // Without a throttle state there is no group to read, so the limits keep the zeroes of g_new0
    // and has_group stays false.
    if (blk && blk_get_public(blk)->throttle_group_member.throttle_state) {
        block_device_info_limits(info, blk);
    }

    // Reads 0 when no threshold is set.
    info->write_threshold = (int64_t)bdrv_write_threshold_get(bs);

    /* The image of every node down the backing chain, each hung from the
     * one above it. */
    BlockDriverState *bs0 = bs;
    // Points at the slot for the next image: info->image at first, then backing_image of the
    // record just filled. For a chain of three nodes the loop fills three nested records and ends
    // with backing_file_depth at 2.
    ImageInfo **p_image_info = &info->image;
    info->backing_file_depth = 0;
    for (;;) {
        // The query returns nothing, so its failure shows only in an error of our own; errp may be
        // null and could not be tested. Freeing info then also drops the images already hung from
        // it.
        Error *local_err = nullptr;
        bdrv_query_image_info(bs0, p_image_info, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            yapi_free_BlockDeviceInfo(info);
            return nullptr;
        }
        if (!bs0->drv || !bs0->backing) {
            break;
        }
        // Counts the steps that lead to another record. Implicit nodes passed over below add
        // nothing to the depth.
        info->backing_file_depth++;
        bs0 = bs0->backing->bs;
        (*p_image_info)->has_backing_image = true;
        p_image_info = &(*p_image_info)->backing_image;

        /* Seen through a backend, the nodes that the user did not create
         * are left out. */
        while (blk && bs0->drv && bs0->implicit) {
            // An implicit node is expected to have a node below it, so running out of chain here
            // is a broken graph and not an error to report.
            bs0 = backing_node(bs0);
            yvor_assert(bs0);
        }
    }
    return info;
}

/* The backend's root with the implicit nodes above the user's skipped. */
static BlockDriverState *blk_user_root(BlockBackend *blk)
{
    // A backend may have no node at all. The null then goes back to the caller, which leaves out
    // the bitmaps and the inserted record.
    BlockDriverState *bs = blk_bs(blk);
    while (bs && bs->drv && bs->implicit) {
        bs = backing_node(bs);
    }
    return bs;
}

// Builds the record of one backend, which the caller owns. The single source of failure is the
// description of the inserted node; null is then returned with the reason in errp.
static BlockInfo *bdrv_query_info(BlockBackend *blk, Error **errp)
{
    BlockInfo *info = g_new0(BlockInfo, 1);
    info->device = g_strdup(blk_name(blk));
    // A fixed string: the type is not worked out from the device.
    info->type = g_strdup("unknown");
    info->locked = blk_dev_is_medium_locked(blk);
    info->removable = blk_dev_has_removable_media(blk);

    // The string is ours to free. It either moves into the record, which then owns it, or is freed
    // here when it is empty or null.
    char *ydev = blk_get_attached_dev_id(blk);
    if (ydev && *ydev) {
        info->has_ydev = true;
        info->ydev = ydev;
    } else {
        g_free(ydev);
    }

    if (blk_dev_has_tray(blk)) {
        info->has_tray_open = true;
        info->tray_open = blk_dev_is_tray_open(blk);
    }
    if (blk_iostatus_is_enabled(blk)) {
        info->has_io_status = true;
        info->io_status = blk_iostatus(blk);
    }

    BlockDriverState *bs = blk_user_root(blk);
    // Dirty bitmaps are listed for a node even if it has no driver; the inserted record below
    // needs the driver as well, since bdrv_block_device_info refuses a node without one.
    if (bs) {
        info->dirty_bitmaps = bdrv_query_dirty_bitmaps(bs);
        info->has_dirty_bitmaps = info->dirty_bitmaps != nullptr;
    }
    if (bs && bs->drv) {
        info->inserted = bdrv_block_device_info(blk, bs, errp);
        if (!info->inserted) {
            yapi_free_BlockInfo(info);
            return nullptr;
        }
        info->has_inserted = true;
    }
    return info;
}

// Lists the backends in the order of blk_all_next. One that cannot be described fails the whole
// query: the records collected so far are freed and null is returned. Null is also the result when
// there is nothing to list, so errp tells the two apart.
BlockInfoList *ymp_query_block(Error **errp)
{
    BlockInfoList *head = nullptr;
    BlockInfoList **tail = &head;
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        // A backend with neither a name nor an attached device is left out, as it has nothing by
        // which the reader could identify it.
        if (!*blk_name(blk) && !blk_get_attached_dev(blk)) {
            continue;
        }
        BlockInfo *info = bdrv_query_info(blk, errp);
        if (!info) {
            yapi_free_BlockInfoList(head);
            return nullptr;
        }
        BlockInfoList *item = g_new0(BlockInfoList, 1);
        item->value = info;
        *tail = item;
        tail = &item->next;
    }
    return head;
}

/* ======================================================================
 * Statistics
 * ====================================================================== */

static uint64List *uint64_list(const uint64_t *values, int n)
{
    // Keeps the order of the array. With n at 0 the loop does not run and the list is null.
    uint64List *head = nullptr;
    uint64List **tail = &head;
    for (int i = 0; i < n; i++) {
        uint64List *item = g_new0(uint64List, 1);
        item->value = values[i];
        *tail = item;
        tail = &item->next;
    }
    return head;
}

/* The histogram's boundaries and bins; nothing when it is off. */
static void bdrv_latency_histogram_stats(BlockLatencyHistogram *hist, bool *not_null,
                                         BlockLatencyHistogramInfo **info)
{
    *not_null = hist->bins != nullptr;
    // The bins are separated by the boundaries, so there is one boundary fewer: 4 bins have 3.
    // When the histogram is off *info is not written, and it stays null because the statistics
    // record was allocated zeroed.
    if (*not_null) {
        *info = g_new0(BlockLatencyHistogramInfo, 1);
        (*info)->boundaries = uint64_list(hist->boundaries, hist->nbins - 1);
        (*info)->bins = uint64_list(hist->bins, hist->nbins);
    }
}

// Adds the backend's own counters to a record that bdrv_query_bds_stats has allocated zeroed.
// Members without a value, such as the idle time or a histogram that is off, rely on those zeroes.
static void bdrv_query_blk_stats(BlockDeviceStats *ds, BlockBackend *blk)
{
    BlockAcctStats *stats = blk_get_stats(blk);

    ds->rd_bytes = (int64_t)stats->nr_bytes[BLOCK_ACCT_READ];
    ds->wr_bytes = (int64_t)stats->nr_bytes[BLOCK_ACCT_WRITE];
    ds->rd_operations = (int64_t)stats->nr_ops[BLOCK_ACCT_READ];
    ds->wr_operations = (int64_t)stats->nr_ops[BLOCK_ACCT_WRITE];
    ds->flush_operations = (int64_t)stats->nr_ops[BLOCK_ACCT_FLUSH];

    ds->failed_rd_operations = (int64_t)stats->failed_ops[BLOCK_ACCT_READ];
    ds->failed_wr_operations = (int64_t)stats->failed_ops[BLOCK_ACCT_WRITE];
    ds->failed_flush_operations = (int64_t)stats->failed_ops[BLOCK_ACCT_FLUSH];

    ds->invalid_rd_operations = (int64_t)stats->invalid_ops[BLOCK_ACCT_READ];
    ds->invalid_wr_operations = (int64_t)stats->invalid_ops[BLOCK_ACCT_WRITE];
    ds->invalid_flush_operations = (int64_t)stats->invalid_ops[BLOCK_ACCT_FLUSH];

    ds->rd_merged = (int64_t)stats->merged[BLOCK_ACCT_READ];
    ds->wr_merged = (int64_t)stats->merged[BLOCK_ACCT_WRITE];

    ds->rd_total_time_ns = (int64_t)stats->total_time_ns[BLOCK_ACCT_READ];
    ds->wr_total_time_ns = (int64_t)stats->total_time_ns[BLOCK_ACCT_WRITE];
    ds->flush_total_time_ns = (int64_t)stats->total_time_ns[BLOCK_ACCT_FLUSH];

    // A last access time of 0 stands for no access so far, when an idle time would have no
    // starting point, so the member is left out.
    ds->has_idle_time_ns = stats->last_access_time_ns > 0;
    if (ds->has_idle_time_ns) {
        ds->idle_time_ns = block_acct_idle_time_ns(stats);
    }
    ds->account_invalid = stats->account_invalid;
    ds->account_failed = stats->account_failed;

    /* The intervals are kept newest first; putting each at the front leaves
     * the oldest first. */
    for (BlockAcctTimedStats *ts = block_acct_interval_next(stats, nullptr); ts;
         ts = block_acct_interval_next(stats, ts)) {
        // One record for each interval, with the latencies taken from that interval's own averages
        // rather than from the totals above.
        BlockDeviceTimedStats *dev_stats = g_new0(BlockDeviceTimedStats, 1);
        TimedAverage *rd = &ts->latency[BLOCK_ACCT_READ];
        TimedAverage *wr = &ts->latency[BLOCK_ACCT_WRITE];
        TimedAverage *fl = &ts->latency[BLOCK_ACCT_FLUSH];

        dev_stats->interval_length = ts->interval_length;
        dev_stats->min_rd_latency_ns = (int64_t)timed_average_min(rd);
        dev_stats->max_rd_latency_ns = (int64_t)timed_average_max(rd);
        dev_stats->avg_rd_latency_ns = (int64_t)timed_average_avg(rd);
        dev_stats->min_wr_latency_ns = (int64_t)timed_average_min(wr);
        dev_stats->max_wr_latency_ns = (int64_t)timed_average_max(wr);
        dev_stats->avg_wr_latency_ns = (int64_t)timed_average_avg(wr);
        dev_stats->min_flush_latency_ns = (int64_t)timed_average_min(fl);
        dev_stats->max_flush_latency_ns = (int64_t)timed_average_max(fl);
        dev_stats->avg_flush_latency_ns = (int64_t)timed_average_avg(fl);
        dev_stats->avg_rd_queue_depth = block_acct_queue_depth(ts, BLOCK_ACCT_READ);
        dev_stats->avg_wr_queue_depth = block_acct_queue_depth(ts, BLOCK_ACCT_WRITE);

        BlockDeviceTimedStatsList *item = g_new0(BlockDeviceTimedStatsList, 1);
        item->value = dev_stats;
        item->next = ds->timed_stats;
        ds->timed_stats = item;
    }

    bdrv_latency_histogram_stats(&stats->latency_histogram[BLOCK_ACCT_READ],
                                 &ds->has_x_rd_latency_histogram, &ds->x_rd_latency_histogram);
    bdrv_latency_histogram_stats(&stats->latency_histogram[BLOCK_ACCT_WRITE],
                                 &ds->has_x_wr_latency_histogram, &ds->x_wr_latency_histogram);
    bdrv_latency_histogram_stats(&stats->latency_histogram[BLOCK_ACCT_FLUSH],
                                 &ds->has_x_flush_latency_histogram,
                                 &ds->x_flush_latency_histogram);
}

// Describes a node and, by recursion, the nodes below it. The result and its stats member are not
// null even for a null bs, which lets the caller fill in the backend's counters without a check.
static BlockStats *bdrv_query_bds_stats(BlockDriverState *bs, bool blk_level)
{
    BlockStats *s = g_new0(BlockStats, 1);
    s->stats = g_new0(BlockDeviceStats, 1);
    // A backend without a node still gets a record; its node figures stay 0.
    if (!bs) {
        return s;
    }

    /* At backend level the nodes the user did not create are left out. */
    if (blk_level) {
        while (bs->implicit) {
            bs = backing_node(bs);
            yvor_assert(bs);
        }
    }

    if (bdrv_get_node_name(bs)[0]) {
        s->has_node_name = true;
        s->node_name = g_strdup(bdrv_get_node_name(bs));
    }
    s->stats->wr_highest_offset = (int64_t)stat64_get(&bs->wr_highest_offset);

    // The member called parent holds the statistics of the file child, the node below this one.
    // The recursion passes blk_level on, so implicit nodes are skipped there too.
    if (bs->file) {
        s->has_parent = true;
        s->parent = bdrv_query_bds_stats(bs->file->bs, blk_level);
    }
    // The backing chain is followed at backend level only. In a listing by node, bdrv_next_node
    // supplies the nodes and each gets an item of its own.
    if (blk_level && bs->backing) {
        s->has_backing = true;
        s->backing = bdrv_query_bds_stats(bs->backing->bs, blk_level);
    }
    return s;
}

// Lists either every node that bdrv_next_node yields or, by default, the backends with their
// counters. The error parameter has no name because nothing here reports a failure.
BlockStatsList *ymp_query_blockstats(bool has_query_nodes, bool query_nodes, Error **)
{
    BlockStatsList *head = nullptr;
    BlockStatsList **tail = &head;
    // tail is captured by reference so that each call moves on the one the next call uses; a copy
    // would keep overwriting the first link.
    auto append = [&tail](BlockStats *s) {
        BlockStatsList *item = g_new0(BlockStatsList, 1);
        item->value = s;
        *tail = item;
        tail = &item->next;
    };

    // query_nodes counts only when has_query_nodes says that it was given; otherwise the backends
    // are listed.
    if (has_query_nodes && query_nodes) {
        for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
            AioContext *ctx = bdrv_get_aio_context(bs);
            aio_context_acquire(ctx);
            append(bdrv_query_bds_stats(bs, false));
            aio_context_release(ctx);
        }
    } else {
        for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
            // The context is held while the graph and the counters are read, so that they are not
            // changed from the context meanwhile.
            AioContext *ctx = blk_get_aio_context(blk);
            aio_context_acquire(ctx);
            BlockStats *s = bdrv_query_bds_stats(blk_bs(blk), true);
            s->has_device = true;
            s->device = g_strdup(blk_name(blk));
            bdrv_query_blk_stats(s->stats, blk);
            aio_context_release(ctx);
            // Needs no context, since it touches nothing but the list being built here.
            append(s);
        }
    }
    return head;
}

/* ======================================================================
 * Text output
 * ====================================================================== */

char *get_human_readable_size(char *buf, int buf_size, int64_t size)
{
    static const char suffixes[] = {'K', 'M', 'G', 'T'};
    const int nb_suffixes = (int)sizeof(suffixes);

    // Up to 999 the number is printed plain, without a suffix. Negative values also end here.
    if (size <= 999) {
        snprintf(buf, (size_t)buf_size, "%" PRId64, size);
        return buf;
    }
    // base is the size of one unit of the current suffix, starting at 1024 for K and growing by
    // 1024 each round. It ends at 2^40 for T, so neither it nor 1000 * base can overflow.
    int64_t base = 1024;
    for (int i = 0; i < nb_suffixes; i++) {
        // Below ten units one decimal is kept: 1536 gives "1.5K". A size just under a unit lands
        // here as well, so 1000 gives "1.0K".
        if (size < 10 * base) {
            /* One decimal, with a point whatever the host's locale says. */
            char num[G_ASCII_DTOSTR_BUF_SIZE];
            g_ascii_formatd(num, sizeof(num), "%.1f", (double)size / (double)base);
            snprintf(buf, (size_t)buf_size, "%s%c", num, suffixes[i]);
            return buf;
        }
        // From ten units up a whole number is printed: 10240 gives "10K". At 1000 units the next
        // suffix takes over, so 1024000 gives "1.0M", while 1023999 is still in K and rounds up to
        // "1000K". The last suffix takes whatever is left, however large.
        if (size < 1000 * base || i == nb_suffixes - 1) {
            /* (size + base / 2) / base, without overflowing near the top of
             * the range. */
            int64_t rounded = size / base + (size % base >= base / 2 ? 1 : 0);
            snprintf(buf, (size_t)buf_size, "%" PRId64 "%c", rounded, suffixes[i]);
            return buf;
        }
        base *= 1024;
    }
    // Not reached, because the last round returns in one of its two branches.
    return buf;
}

// Prints one row of the snapshot table, or the heading when sn is null. Both formats use the same
// column widths so that the rows line up, and neither ends the line: the caller prints the
// newline.
void bdrv_snapshot_dump(fprintf_function func_fprintf, void *f, YVORSnapshotInfo *sn)
{
    if (!sn) {
        func_fprintf(f, "%-10s%-20s%7s%20s%15s", "ID", "TAG", "VM SIZE", "DATE", "VM CLOCK");
        return;
    }

    char size_buf[128], date_buf[128], clock_buf[128];
    time_t ti = (time_t)sn->date_sec;
    struct tm tm;
    // The date is shown in the host's local time, not in UTC.
    localtime_r(&ti, &tm);
    strftime(date_buf, sizeof(date_buf), "%Y-%m-%d %H:%M:%S", &tm);

    // The clock is printed as hours, minutes, seconds and milliseconds: 3723004000000 ns is 3723 s
    // and gives 01:02:03.004. Hours are not wrapped at 24, and a longer count simply widens the
    // field.
    uint64_t secs = sn->vm_clock_nsec / 1000000000;
    snprintf(clock_buf, sizeof(clock_buf), "%02d:%02d:%02d.%03d", (int)(secs / 3600),
             (int)((secs / 60) % 60), (int)(secs % 60),
             (int)((sn->vm_clock_nsec / 1000000) % 1000));
    func_fprintf(f, "%-10s%-20s%7s%20s%15s", sn->id_str, sn->name,
                 get_human_readable_size(size_buf, sizeof(size_buf), (int64_t)sn->vm_state_size),
                 date_buf, clock_buf);
}

// Declared ahead because the list and dictionary dumps call it for their values, and it calls them
// back for nested ones.
static void dump_yobject(fprintf_function func_fprintf, void *f, int comp_indent, YObject *obj);

// Decides the layout in both dumps: a list or dictionary starts on the line after its label, and a
// plain value stays on the label's line.
static bool yobject_is_composite(const YObject *obj)
{
    YType type = yobject_type(obj);
    return type == YTYPE_YDICT || type == YTYPE_YLIST;
}

static void dump_ylist(fprintf_function func_fprintf, void *f, int indentation, YList *list)
{
    int i = 0;
    for (const YListEntry *entry = ylist_first(list); entry; entry = ylist_next(entry), i++) {
        YObject *value = ylist_entry_obj(entry);
        bool composite = yobject_is_composite(value);
        // The "%*s" with an empty string prints indentation * 4 spaces, so at level 1 the first
        // element starts with "    [0]:".
        func_fprintf(f, "%*s[%i]:%c", indentation * 4, "", i, composite ? '\n' : ' ');
        dump_yobject(func_fprintf, f, indentation + 1, value);
        // A composite value has already ended its last line through its own entries, so another
        // newline would leave a blank line.
        if (!composite) {
            func_fprintf(f, "\n");
        }
    }
}

static void dump_ydict(fprintf_function func_fprintf, void *f, int indentation, YDict *dict)
{
    for (const YDictEntry *entry = ydict_first(dict); entry; entry = ydict_next(dict, entry)) {
        YObject *value = ydict_entry_value(entry);
        bool composite = yobject_is_composite(value);
        // Dashes in a key are shown as spaces, "some-key" as "some key". The change is made in a
        // copy, because the key belongs to the dictionary.
        char *key = g_strdup(ydict_entry_key(entry));
        for (char *p = key; *p; p++) {
            if (*p == '-') {
                *p = ' ';
            }
        }
        func_fprintf(f, "%*s%s:%c", indentation * 4, "", key, composite ? '\n' : ' ');
        g_free(key);
        dump_yobject(func_fprintf, f, indentation + 1, value);
        if (!composite) {
            func_fprintf(f, "\n");
        }
    }
}

// Prints one value of any kind. comp_indent matters to lists and dictionaries only; a plain value
// is printed without indentation or newline, which are left to the caller.
static void dump_yobject(fprintf_function func_fprintf, void *f, int comp_indent, YObject *obj)
{
    switch (yobject_type(obj)) {
    case YTYPE_YNUM: {
        char *value = ynum_to_string(yobject_to<YNum>(obj));
        func_fprintf(f, "%s", value);
        g_free(value);
        break;
    }
    case YTYPE_YSTRING:
        func_fprintf(f, "%s", ystring_get_str(yobject_to<YString>(obj)));
        break;
    case YTYPE_YDICT:
        dump_ydict(func_fprintf, f, comp_indent, yobject_to<YDict>(obj));
        break;
    case YTYPE_YLIST:
        dump_ylist(func_fprintf, f, comp_indent, yobject_to<YList>(obj));
        break;
    case YTYPE_YBOOL:
        func_fprintf(f, "%s", ybool_get_bool(yobject_to<YBool>(obj)) ? "true" : "false");
        break;
    default:
        /* Our own records hold nothing else. */
        abort();
    }
}

// Turns the record into a tree of objects with the output visitor and prints that tree, so the
// members of a format need no printing code of their own here.
void bdrv_image_info_specific_dump(fprintf_function func_fprintf, void *f,
                                   ImageInfoSpecific *info_spec)
{
    YObject *obj = nullptr;
    Visitor *v = yobject_output_visitor_new(&obj);
    visit_type_ImageInfoSpecific(v, nullptr, &info_spec, &error_abort);
    visit_complete(v, &obj);
    // Just the "data" member is printed, not the whole record around it. It is reached through obj
    // and not released by itself, so obj has to be kept until the dump is done.
    YObject *data = ydict_get(yobject_to<YDict>(obj), "data");
    yvor_assert(data);
    dump_yobject(func_fprintf, f, 1, data);
    yobject_decref(obj);
    visit_free(v);
}

// Prints the record as text. Optional members are looked at only when their has_x flag is set,
// since the strings behind a false flag may be null.
void bdrv_image_info_dump(fprintf_function func_fprintf, void *f, ImageInfo *info)
{
    char size_buf[128], dsize_buf[128];
    if (!info->has_actual_size) {
        snprintf(dsize_buf, sizeof(dsize_buf), "unavailable");
    } else {
        get_human_readable_size(dsize_buf, sizeof(dsize_buf), info->actual_size);
    }
    get_human_readable_size(size_buf, sizeof(size_buf), info->virtual_size);
    func_fprintf(f,
                 "image: %s\n"
                 "file format: %s\n"
                 "virtual size: %s (%" PRId64 " bytes)\n"
                 "disk size: %s\n",
                 info->filename, info->format, size_buf, info->virtual_size, dsize_buf);

    if (info->has_encrypted && info->encrypted) {
        func_fprintf(f, "encrypted: yes\n");
    }
    if (info->has_cluster_size) {
        func_fprintf(f, "cluster_size: %" PRId64 "\n", info->cluster_size);
    }
    // Only a dirty image gets a line; a clean one and one whose state is unknown both print
    // nothing.
    if (info->has_dirty_flag && info->dirty_flag) {
        func_fprintf(f, "cleanly shut down: no\n");
    }

    if (info->has_backing_filename) {
        func_fprintf(f, "backing file: %s", info->backing_filename);
        // There are three outcomes: no full name gives the remark that it cannot be determined, a
        // full name that differs is shown in brackets, and an identical one is not repeated.
        if (!info->has_full_backing_filename) {
            func_fprintf(f, " (cannot determine actual path)");
        } else if (strcmp(info->backing_filename, info->full_backing_filename) != 0) {
            func_fprintf(f, " (actual path: %s)", info->full_backing_filename);
        }
        func_fprintf(f, "\n");
        if (info->has_backing_filename_format) {
            func_fprintf(f, "backing file format: %s\n", info->backing_filename_format);
        }
    }

    if (info->has_snapshots) {
        func_fprintf(f, "Snapshot list:\n");
        // The null asks for the heading row.
        bdrv_snapshot_dump(func_fprintf, f, nullptr);
        func_fprintf(f, "\n");
        for (SnapshotInfoList *elem = info->snapshots; elem; elem = elem->next) {
            // bdrv_snapshot_dump takes the block layer's snapshot structure, so each list record
            // is turned back into one, with the members not set here left at zero.
            YVORSnapshotInfo sn = {};
            sn.vm_state_size = (uint64_t)elem->value->vm_state_size;
            sn.date_sec = (uint32_t)elem->value->date_sec;
            sn.date_nsec = (uint32_t)elem->value->date_nsec;
            // Undoes the split made in bdrv_query_snapshot_info_list: 3723 s and 4000000 ns give
            // 3723004000000. The cast comes before the multiplication so that it is done in
            // unsigned 64-bit arithmetic.
            sn.vm_clock_nsec = (uint64_t)elem->value->vm_clock_sec * 1000000000ULL +
                               (uint64_t)elem->value->vm_clock_nsec;
            // The copy is bounded by the size of the array, so a longer id or name is cut off
            // instead of running past it.
            pstrcpy(sn.id_str, sizeof(sn.id_str), elem->value->id);
            pstrcpy(sn.name, sizeof(sn.name), elem->value->name);
            bdrv_snapshot_dump(func_fprintf, f, &sn);
            func_fprintf(f, "\n");
        }
    }

    if (info->has_format_specific) {
        func_fprintf(f, "Format specific information:\n");
        bdrv_image_info_specific_dump(func_fprintf, f, info->format_specific);
    }
}
