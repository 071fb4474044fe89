/*
 * qcow2: the file size that a new image needs, from creation options alone
 * or for converting an existing node into it. `fully_allocated` is what a
 * fully preallocated image takes; `required` leaves out the data clusters
 * that the input does not use (the metadata is still counted for the whole
 * disk, so it is an upper bound).
 *
 * Thread: the caller's; block-status queries may yield in a coroutine.
 */
#include "yvor/osdep.h"

#include <cinttypes>

#include "qcow2.h"

#include "yapi/util.h"
#include "yvor/bitops.h"
#include "yvor/error.h"
#include "yvor/option.h"

BlockMeasureInfo *qcow2_measure(YvorOpts *opts, BlockDriverState *in_bs, Error **errp)
{
    uint64_t required = 0; /* data bytes the new image needs */
    int version = 3;
    char *optstr;

    const size_t cluster_size =
        (size_t)yvor_opt_get_size_del(opts, "cluster_size", DEFAULT_CLUSTER_SIZE);
    if (!validate_cluster_size(cluster_size, errp)) {
        return nullptr;
    }

    optstr = yvor_opt_get_del(opts, "compat");
    if (!optstr || !strcmp(optstr, "1.1")) {
        version = 3;
    } else if (!strcmp(optstr, "0.10")) {
        version = 2;
    } else {
        error_setg(errp, "Invalid compatibility level: '%s'", optstr);
        g_free(optstr);
        return nullptr;
    }
    g_free(optstr);

    const uint64_t refcount_bits = yvor_opt_get_number_del(opts, "refcount_bits", 16);
    if (refcount_bits == 0 || refcount_bits > 64 || (refcount_bits & (refcount_bits - 1)) != 0) {
        error_setg(errp, "Refcount width must be a power of two and may not exceed 64 bits");
        return nullptr;
    }
    if (version < 3 && refcount_bits != 16) {
        error_setg(errp, "Different refcount widths than 16 bits require compatibility level "
                         "1.1 or above (use compat=1.1 or greater)");
        return nullptr;
    }

    Error *local_err = nullptr;
    optstr = yvor_opt_get_del(opts, "preallocation");
    const PreallocMode prealloc =
        (PreallocMode)yapi_enum_parse(&PreallocMode_lookup, optstr, PREALLOC_MODE_OFF, &local_err);
    g_free(optstr);
    if (local_err) {
        error_propagate(errp, local_err);
        return nullptr;
    }

    optstr = yvor_opt_get_del(opts, "backing_file");
    const bool has_backing_file = optstr != nullptr;
    g_free(optstr);

    /* The L1 table of such a disk must fit the open's limit (checked before
     * the rounding and the sizing, which could overflow). */
    auto too_large = [&](uint64_t size) {
        if (size > qcow2_max_virtual_size(ctz32((uint32_t)cluster_size))) {
            error_setg(errp, "The image size is too large (try using a larger cluster size)");
            return true;
        }
        return false;
    };
    uint64_t virtual_size = yvor_opt_get_size_del(opts, "size", 0);
    if (too_large(virtual_size)) {
        return nullptr;
    }
    virtual_size = ROUND_UP(virtual_size, (uint64_t)cluster_size);

    if (in_bs) {
        const int64_t ssize = bdrv_getlength(in_bs);
        if (ssize < 0) {
            error_setg_errno(errp, (int)-ssize, "Unable to get image virtual_size");
            return nullptr;
        }
        if (too_large((uint64_t)ssize)) {
            return nullptr;
        }
        virtual_size = ROUND_UP((uint64_t)ssize, (uint64_t)cluster_size);

        if (has_backing_file) {
            /* How much the new backing file shares with the input is
             * unknown: every cluster may have to be written. */
            required = virtual_size;
        } else {
            int64_t pnum = 0;
            for (int64_t offset = 0; offset < ssize; offset += pnum) {
                const int ret = bdrv_block_status_above(in_bs, nullptr, offset, ssize - offset,
                                                        &pnum, nullptr, nullptr);
                if (ret < 0) {
                    error_setg_errno(errp, -ret, "Unable to get block status");
                    return nullptr;
                }
                if (ret & BDRV_BLOCK_READS_ZERO) {
                    /* Zeroes need no cluster without a backing file. */
                } else if ((ret & (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_IN_LAYER)) ==
                           (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_IN_LAYER)) {
                    /* Whole clusters: the walk goes on from the end of
                     * the cluster this range ends in. */
                    pnum = (int64_t)ROUND_UP((uint64_t)(offset + pnum), (uint64_t)cluster_size) -
                           offset;
                    required += (uint64_t)offset % cluster_size + (uint64_t)pnum;
                }
                if (pnum <= 0) {
                    /* A driver that reports no progress would loop forever. */
                    error_setg_errno(errp, EIO, "Unable to get block status");
                    return nullptr;
                }
            }
        }
    }

    /* Metadata preallocation needs nothing extra: metadata always counts. */
    if (prealloc == PREALLOC_MODE_FULL || prealloc == PREALLOC_MODE_FALLOC) {
        required = virtual_size;
    }

    BlockMeasureInfo *info = g_new0(BlockMeasureInfo, 1);
    info->fully_allocated = qcow2_calc_prealloc_size((int64_t)virtual_size, cluster_size,
                                                     ctz32((uint32_t)refcount_bits));
    info->required = info->fully_allocated - (int64_t)virtual_size + (int64_t)required;
    return info;
}
