/*
 * The "parallels" format driver: expanding images.
 *
 * Layout, integers little-endian: a 64-byte header (magic, version 2,
 * geometry, sectors per cluster in `tracks`, `bat_entries`, the guest size
 * in sectors, the in-use marker, the data area's first sector), then the
 * block allocation table (BAT) of 32-bit entries from offset 64. Entry i
 * maps guest cluster i; 0 is unallocated, else the cluster starts at sector
 * entry * off_multiplier (1 for the older magic, `tracks` for the extended
 * one). Clusters are appended at data_end.
 *
 * Data always reach the file before the BAT entries that point at them: the
 * BAT lives in memory and is written back in dirty pieces at each flush.
 * The in-use marker is set while the image is open read-write; it is
 * cleared only after the BAT has been written back in full.
 *
 * A cluster size need not be a power of two (any multiple of 512 is
 * valid), so cluster arithmetic divides and never masks. data_end lies at
 * or past the BAT's end and past every allocated cluster. Space past
 * data_end may hold data of a cluster whose BAT entry never reached the
 * file: a new cluster there reads as zeros wherever the guest has not
 * written it. The close trims only what this node grew the file by.
 *
 * Thread: every entry point runs on the node's event-loop thread; I/O paths
 * are coroutines. `lock` guards the BAT, data_end and the dirty flags; data
 * transfers run without it.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <unistd.h>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/yobject-util.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/ymp/ydict.h"
#include "yvor/coroutine.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"
#include "yvor/stubs/migration.h"

namespace {

constexpr char HEADER_MAGIC[] = "WithoutFreeSpace";
constexpr char HEADER_MAGIC2[] = "WithouFreSpacExt";
constexpr uint32_t HEADER_VERSION = 2;
constexpr uint32_t HEADER_INUSE_MAGIC = 0x746F6E59u;
constexpr uint32_t MAX_TRACKS = 4186127; /* INT32_MAX / 513 */
constexpr uint32_t MAX_BAT_ENTRIES = 0x20000000u;
constexpr uint64_t DEFAULT_CLUSTER_SIZE = 1048576;
constexpr int HEADER_SIZE = 64;

enum ParallelsPreallocMode { PRL_PREALLOC_MODE_FALLOCATE = 0, PRL_PREALLOC_MODE_TRUNCATE = 1 };

struct BDRVParallelsState {
    CoMutex lock;
    uint8_t *header; /* the header and the BAT, header_size bytes */
    uint32_t header_size;
    bool header_unclean;
    bool *bat_dirty;          /* one flag per bat_dirty_block piece */
    uint32_t bat_dirty_count; /* number of pieces */
    uint32_t bat_dirty_block;
    uint32_t bat_size;
    int64_t data_end; /* sectors */
    int64_t data_start; /* sectors: where the data area begins */
    /* Sectors: the file's end as this node's last growth ahead of need
     * left it (the close trims back to data_end); 0 before any growth. */
    int64_t grown_end;
    /* Sectors: every file sector from here on reads as zeros (space this
     * node grew the file by); below it, space past data_end may be stale. */
    int64_t zeroed_from;
    /* Bytes: the file's length at open (less any leak repair); the close
     * never cuts the file below it. */
    int64_t kept_len;
    uint64_t prealloc_size;
    int prealloc_mode;
    uint32_t tracks;
    uint32_t off_multiplier;
    Error *migration_blocker;
};

uint32_t ld_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void st_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

uint64_t ld_le64(const uint8_t *p)
{
    return ld_le32(p) | (uint64_t)ld_le32(p + 4) << 32;
}

void st_le64(uint8_t *p, uint64_t v)
{
    st_le32(p, (uint32_t)v);
    st_le32(p + 4, (uint32_t)(v >> 32));
}

uint32_t bat_get(const BDRVParallelsState *s, uint32_t i)
{
    return ld_le32(s->header + HEADER_SIZE + 4 * (size_t)i);
}

void bat_set(BDRVParallelsState *s, uint32_t i, uint32_t v)
{
    st_le32(s->header + HEADER_SIZE + 4 * (size_t)i, v);
}

void bat_mark_dirty(BDRVParallelsState *s, uint32_t i)
{
    s->bat_dirty[(HEADER_SIZE + 4 * (size_t)i) / s->bat_dirty_block] = true;
}

YvorOptsList parallels_runtime_opts = {
    .name = "parallels",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "prealloc-size", .type = YVOR_OPT_SIZE,
         .help = "Preallocation size on image expansion", .def_value_str = "128M"},
        {.name = "prealloc-mode", .type = YVOR_OPT_STRING,
         .help = "Preallocation mode on image expansion (allowed values: falloc, truncate)",
         .def_value_str = "falloc"},
        {},
    },
};

YvorOptsList parallels_create_opts = {
    .name = "parallels-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
        {.name = "cluster_size", .type = YVOR_OPT_SIZE, .help = "Parallels image cluster size",
         .def_value_str = "1048576"},
        {},
    },
};

int parallels_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size < HEADER_SIZE) {
        return 0;
    }
    if ((memcmp(buf, HEADER_MAGIC, 16) == 0 || memcmp(buf, HEADER_MAGIC2, 16) == 0) &&
        ld_le32(buf + 16) == HEADER_VERSION) {
        return 100;
    }
    return 0;
}

/* n rounded up to a multiple of m (m > 0, not necessarily a power of two). */
uint64_t round_up_div(uint64_t n, uint64_t m)
{
    return DIV_ROUND_UP(n, m) * m;
}

/* Writes zeros over `count` file sectors from `sector`, in pieces that a
 * single request can take. */
int coroutine_fn write_zero_sectors(BlockDriverState *bs, int64_t sector, uint64_t count)
{
    const uint64_t piece = (uint64_t)(BDRV_REQUEST_MAX_BYTES / 512) & ~7ull;
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = MIN(count - done, piece);
        const int ret = bdrv_co_pwrite_zeroes(bs->file, (sector + (int64_t)done) * 512,
                                              (int)(n * 512), (BdrvRequestFlags)0);
        if (ret < 0) {
            return ret;
        }
        done += n;
    }
    return 0;
}

/* The file sector of cluster entry `entry` (non-zero). */
uint64_t cluster_sector(const BDRVParallelsState *s, uint32_t entry)
{
    return (uint64_t)entry * s->off_multiplier;
}

int parallels_update_header(BlockDriverState *bs)
{
    BDRVParallelsState *s = (BDRVParallelsState *)bs->opaque;
    const size_t size = MIN((size_t)s->header_size,
                            MAX((size_t)HEADER_SIZE, bdrv_opt_mem_align(bs->file->bs)));
    return bdrv_pwrite_sync(bs->file, 0, s->header, (int)size);
}

void parallels_free(BDRVParallelsState *s)
{
    g_free(s->bat_dirty);
    s->bat_dirty = nullptr;
    yvor_vfree(s->header);
    s->header = nullptr;
}

int parallels_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVParallelsState *s = (BDRVParallelsState *)bs->opaque;
    Error *local_err = nullptr;
    YvorOpts *opts = nullptr;
    uint8_t ph[HEADER_SIZE];

    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    int ret = bdrv_pread(bs->file, 0, ph, sizeof(ph));
    if (ret < 0) {
        return ret;
    }
    uint64_t nb_sectors = ld_le64(ph + 36);
    if (ld_le32(ph + 16) != HEADER_VERSION) {
        error_setg(errp, "Image not in Parallels format");
        return -EINVAL;
    }
    s->tracks = ld_le32(ph + 28);
    if (memcmp(ph, HEADER_MAGIC, 16) == 0) {
        s->off_multiplier = 1;
        nb_sectors &= 0xffffffffu;
    } else if (memcmp(ph, HEADER_MAGIC2, 16) == 0) {
        s->off_multiplier = s->tracks;
    } else {
        error_setg(errp, "Image not in Parallels format");
        return -EINVAL;
    }
    if (s->tracks == 0) {
        error_setg(errp, "Invalid image: Zero sectors per track");
        return -EINVAL;
    }
    if (s->tracks > MAX_TRACKS) {
        error_setg(errp, "Invalid image: Too big cluster");
        return -EFBIG;
    }
    s->bat_size = ld_le32(ph + 32);
    if (s->bat_size >= MAX_BAT_ENTRIES) {
        error_setg(errp, "Catalog too large");
        return -EFBIG;
    }
    /* Every guest sector must have its BAT entry: lookups index the BAT by
     * sector / tracks without further checks. */
    if (nb_sectors > (uint64_t)s->bat_size * s->tracks) {
        error_setg(errp, "Invalid image: BAT too small for the image size");
        return -EINVAL;
    }
    bs->total_sectors = (int64_t)nb_sectors;

    const uint64_t bat_end = HEADER_SIZE + 4 * (uint64_t)s->bat_size;
    const uint32_t data_off = ld_le32(ph + 48);
    /* The data area never starts inside the BAT: a data_off there would
     * place new clusters over it. */
    s->data_start = MAX((int64_t)data_off, (int64_t)DIV_ROUND_UP(bat_end, (uint64_t)512));
    s->data_end = s->data_start;
    s->grown_end = 0;
    uint64_t size = ROUND_UP(bat_end, (uint64_t)bdrv_opt_mem_align(bs->file->bs));
    if ((uint64_t)s->data_end * 512 < size) {
        size = bat_end;
    }
    /* The BAT must lie in the file before it sizes the buffer. */
    const int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        return (int)file_len;
    }
    if (bat_end > (uint64_t)file_len) {
        error_setg(errp, "Invalid image: BAT extends beyond the end of the file");
        return -EINVAL;
    }
    s->kept_len = file_len;
    s->zeroed_from = DIV_ROUND_UP(file_len, (int64_t)512);
    s->header_size = (uint32_t)size;
    s->header = (uint8_t *)yvor_try_blockalign0(bs->file->bs, s->header_size);
    if (!s->header) {
        return -ENOMEM;
    }
    ret = bdrv_pread(bs->file, 0, s->header, (int)MIN(size, (uint64_t)file_len));
    if (ret < 0) {
        goto fail;
    }

    for (uint32_t i = 0; i < s->bat_size; i++) {
        const uint32_t e = bat_get(s, i);
        if (!e) {
            continue;
        }
        const uint64_t start = cluster_sector(s, e);
        /* A cluster over the header and BAT would let guest writes
         * overwrite the table. */
        if (start * 512 < bat_end) {
            error_setg(errp, "Invalid image: BAT entry %" PRIu32 " points into the BAT", i);
            ret = -EINVAL;
            goto fail;
        }
        /* Past the end of every cluster, also one that a data_off inside
         * it would cut: the close trims the file to data_end. */
        s->data_end = MAX(s->data_end, (int64_t)(start + s->tracks));
        /* The header buffer is written back whole: it must not reach into
         * a cluster below the data area's start. */
        if (start * 512 < s->header_size) {
            s->header_size = (uint32_t)bat_end;
        }
    }

    if (ld_le32(ph + 44) == HEADER_INUSE_MAGIC) {
        s->header_unclean = true;
        if ((flags & BDRV_O_READ_WRITE) && !(flags & BDRV_O_FOR_CHECK)) {
            error_setg(errp, "parallels: Image was not closed correctly; "
                             "cannot be opened read/write");
            ret = -EACCES;
            goto fail;
        }
    }

    opts = yvor_opts_create(&parallels_runtime_opts, nullptr, 0, &error_abort);
    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        ret = -EINVAL;
        goto fail;
    }
    s->prealloc_size = MAX((uint64_t)s->tracks, yvor_opt_get_size(opts, "prealloc-size", 0) / 512);
    {
        const char *mode = yvor_opt_get(opts, "prealloc-mode");
        if (!mode || strcmp(mode, "falloc") == 0) {
            s->prealloc_mode = PRL_PREALLOC_MODE_FALLOCATE;
        } else if (strcmp(mode, "truncate") == 0) {
            s->prealloc_mode = PRL_PREALLOC_MODE_TRUNCATE;
        } else {
            error_setg(errp, "Parameter 'prealloc-mode' does not accept value '%s'", mode);
            ret = -EINVAL;
            goto fail;
        }
    }
    yvor_opts_del(opts);
    opts = nullptr;
    if (!bdrv_has_zero_init(bs->file->bs)) {
        s->prealloc_mode = PRL_PREALLOC_MODE_FALLOCATE;
    }

    if ((flags & BDRV_O_READ_WRITE) && !(flags & BDRV_O_INACTIVE)) {
        st_le32(s->header + 44, HEADER_INUSE_MAGIC);
        ret = parallels_update_header(bs);
        if (ret < 0) {
            goto fail;
        }
    }

    s->bat_dirty_block = 4 * (uint32_t)getpagesize();
    s->bat_dirty_count = DIV_ROUND_UP(s->header_size, s->bat_dirty_block);
    s->bat_dirty = g_new0(bool, s->bat_dirty_count);

    error_setg(&s->migration_blocker,
               "The Parallels format used by node '%s' does not support live migration",
               bdrv_get_device_or_node_name(bs));
    ret = migrate_add_blocker(s->migration_blocker, &local_err);
    if (ret < 0) {
        error_propagate(errp, local_err);
        error_free(s->migration_blocker);
        s->migration_blocker = nullptr;
        goto fail;
    }
    yvor_co_mutex_init(&s->lock);
    return 0;

fail:
    yvor_opts_del(opts);
    parallels_free(s);
    return ret;
}

/* The file sector of guest sector `sector_num`, or -1 when unallocated;
 * *pnum gets the length of the run (at most nb_sectors) that continues
 * alike. Caller holds lock. */
int64_t block_status(BDRVParallelsState *s, int64_t sector_num, int nb_sectors, int *pnum)
{
    int64_t start_off = -2, prev_end_off = -1;
    *pnum = 0;
    while (nb_sectors > 0 || start_off == -2) {
        const uint32_t index = (uint32_t)(sector_num / s->tracks);
        const uint32_t offset = (uint32_t)(sector_num % s->tracks);
        const uint32_t e = bat_get(s, index);
        const int64_t off = e ? (int64_t)(cluster_sector(s, e) + offset) : -1;
        if (start_off == -2) {
            start_off = off;
        } else if (off != prev_end_off) {
            break;
        }
        const int to_end = (int)MIN((int64_t)nb_sectors, (int64_t)(s->tracks - offset));
        if (to_end <= 0) {
            break;
        }
        nb_sectors -= to_end;
        *pnum += to_end;
        sector_num += to_end;
        prev_end_off = off == -1 ? -1 : off + to_end;
    }
    return start_off;
}

/* Finds or allocates the clusters of the run at sector_num; the file
 * sector to write at, or a negative error. Caller holds lock. */
int64_t coroutine_fn allocate_clusters(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                       int *pnum)
{
    BDRVParallelsState *s = (BDRVParallelsState *)bs->opaque;
    const int64_t pos = block_status(s, sector_num, nb_sectors, pnum);
    if (pos > 0) {
        return pos;
    }
    const uint32_t idx = (uint32_t)(sector_num / s->tracks);
    const uint64_t to_allocate =
        DIV_ROUND_UP((uint64_t)sector_num + *pnum, (uint64_t)s->tracks) - idx;
    if (idx + to_allocate > s->bat_size) {
        return -EINVAL;
    }
    const uint64_t new_sectors = to_allocate * s->tracks;
    /* A BAT entry counts in units of off_multiplier and is 32 bits wide: a
     * data area that starts off that grid (crafted data_off) begins at the
     * next unit, and an end past what an entry can express is refused. */
    const int64_t aligned_end = (int64_t)round_up_div((uint64_t)s->data_end, s->off_multiplier);
    if (((uint64_t)aligned_end + new_sectors) / s->off_multiplier > UINT32_MAX) {
        return -ENOSPC;
    }
    s->data_end = aligned_end;
    const int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        return file_len;
    }
    if ((uint64_t)(s->data_end + (int64_t)new_sectors) > (uint64_t)file_len / 512) {
        const uint64_t grow = new_sectors + s->prealloc_size;
        int ret;
        if (s->prealloc_mode == PRL_PREALLOC_MODE_FALLOCATE) {
            ret = write_zero_sectors(bs, s->data_end, grow);
            if (ret >= 0) {
                s->zeroed_from = MIN(s->zeroed_from, s->data_end);
            }
        } else {
            ret = bdrv_truncate(bs->file, (s->data_end + (int64_t)grow) * 512, PREALLOC_MODE_OFF,
                                nullptr);
            if (ret >= 0) {
                s->zeroed_from = MIN(s->zeroed_from, DIV_ROUND_UP(file_len, (int64_t)512));
            }
        }
        if (ret < 0) {
            return ret;
        }
        s->grown_end = s->data_end + (int64_t)grow;
    }

    if (bs->backing) {
        const uint64_t bytes = new_sectors * 512;
        void *buf = yvor_try_blockalign(bs, (size_t)bytes);
        if (!buf) {
            return -ENOMEM;
        }
        struct iovec iov = {buf, (size_t)bytes};
        YVORIOVector yiov;
        yvor_iovec_init_external(&yiov, &iov, 1);
        int ret = bdrv_co_preadv(bs->backing, (int64_t)idx * s->tracks * 512, (unsigned)bytes,
                                 &yiov, (BdrvRequestFlags)0);
        if (ret >= 0) {
            ret = bdrv_co_pwritev(bs->file, s->data_end * 512, (unsigned)bytes, &yiov,
                                  (BdrvRequestFlags)0);
        }
        yvor_vfree(buf);
        if (ret < 0) {
            return ret;
        }
    } else if (s->data_end < s->zeroed_from) {
        /* The new clusters may hold stale bytes (a cluster written before a
         * crash whose BAT entry never reached the file): zero the parts the
         * guest is not about to write. */
        const int64_t first = s->data_end + sector_num % s->tracks;
        const int64_t end = s->data_end + (int64_t)new_sectors;
        int ret = write_zero_sectors(bs, s->data_end,
                                     (uint64_t)(MIN(first, s->zeroed_from) - s->data_end));
        const int64_t tail = first + *pnum;
        if (ret >= 0 && tail < s->zeroed_from) {
            ret = write_zero_sectors(bs, tail, (uint64_t)(MIN(end, s->zeroed_from) - tail));
        }
        if (ret < 0) {
            return ret;
        }
    }

    for (uint64_t i = 0; i < to_allocate; i++) {
        bat_set(s, (uint32_t)(idx + i), (uint32_t)(s->data_end / s->off_multiplier));
        s->data_end += s->tracks;
        bat_mark_dirty(s, (uint32_t)(idx + i));
    }
    return (int64_t)cluster_sector(s, bat_get(s, idx)) + sector_num % s->tracks;
}

int coroutine_fn parallels_co_flush_to_os(BlockDriverState *bs)
{
    BDRVParallelsState *s = (BDRVParallelsState *)bs->opaque;
    int ret = 0;
    yvor_co_mutex_lock(&s->lock);
    for (uint32_t k = 0; k < s->bat_dirty_count; k++) {
        if (!s->bat_dirty[k]) {
            continue;
        }
        const uint32_t off = k * s->bat_dirty_block;
        const uint32_t len = MIN(s->bat_dirty_block, s->header_size - off);
        ret = bdrv_pwrite(bs->file, off, s->header + off, (int)len);
        if (ret < 0) {
            break;
        }
        s->bat_dirty[k] = false;
    }
    yvor_co_mutex_unlock(&s->lock);
    return ret < 0 ? ret : 0;
}

int coroutine_fn parallels_co_block_status(BlockDriverState *bs, bool, int64_t offset,
                                           int64_t bytes, int64_t *pnum, int64_t *map,
                                           BlockDriverState **file)
{
    BDRVParallelsState *s = (BDRVParallelsState *)bs->opaque;
    yvor_assert(offset % 512 == 0 && bytes % 512 == 0);
    int count;
    yvor_co_mutex_lock(&s->lock);
    const int64_t pos = block_status(s, offset >> BDRV_SECTOR_BITS,
                                     (int)MIN(bytes >> BDRV_SECTOR_BITS, (int64_t)INT_MAX),
                                     &count);
    yvor_co_mutex_unlock(&s->lock);
    *pnum = (int64_t)count * 512;
    if (pos < 0) {
        return 0;
    }
    *map = pos * 512;
    *file = bs->file->bs;
    return BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID;
}

int coroutine_fn parallels_co_writev(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                     YVORIOVector *yiov)
{
    BDRVParallelsState *s = (BDRVParallelsState *)bs->opaque;
    YVORIOVector part;
    yvor_iovec_init(&part, yiov->niov);
    uint64_t done = 0;
    int ret = 0;
    while (nb_sectors > 0) {
        int n;
        yvor_co_mutex_lock(&s->lock);
        const int64_t position = allocate_clusters(bs, sector_num, nb_sectors, &n);
        yvor_co_mutex_unlock(&s->lock);
        if (position < 0) {
            ret = (int)position;
            break;
        }
        yvor_iovec_reset(&part);
        yvor_iovec_concat(&part, yiov, (size_t)done, (size_t)n * 512);
        ret = bdrv_co_pwritev(bs->file, position * 512, (unsigned)n * 512, &part,
                              (BdrvRequestFlags)0);
        if (ret < 0) {
            break;
        }
        nb_sectors -= n;
        sector_num += n;
        done += (uint64_t)n * 512;
    }
    yvor_iovec_destroy(&part);
    return ret < 0 ? ret : 0;
}

int coroutine_fn parallels_co_readv(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                    YVORIOVector *yiov)
{
    BDRVParallelsState *s = (BDRVParallelsState *)bs->opaque;
    YVORIOVector part;
    yvor_iovec_init(&part, yiov->niov);
    uint64_t done = 0;
    int ret = 0;
    while (nb_sectors > 0) {
        int n;
        yvor_co_mutex_lock(&s->lock);
        const int64_t position = block_status(s, sector_num, nb_sectors, &n);
        yvor_co_mutex_unlock(&s->lock);
        const size_t bytes = (size_t)n * 512;
        yvor_iovec_reset(&part);
        yvor_iovec_concat(&part, yiov, (size_t)done, bytes);
        if (position < 0) {
            if (bs->backing) {
                ret = bdrv_co_preadv(bs->backing, sector_num * 512, (unsigned)bytes, &part,
                                     (BdrvRequestFlags)0);
            } else {
                yvor_iovec_memset(&part, 0, 0, bytes);
            }
        } else {
            ret = bdrv_co_preadv(bs->file, position * 512, (unsigned)bytes, &part,
                                 (BdrvRequestFlags)0);
        }
        if (ret < 0) {
            break;
        }
        nb_sectors -= n;
        sector_num += n;
        done += bytes;
    }
    yvor_iovec_destroy(&part);
    return ret < 0 ? ret : 0;
}

int coroutine_fn parallels_co_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    BDRVParallelsState *s = (BDRVParallelsState *)bs->opaque;
    const int64_t size = bdrv_getlength(bs->file->bs);
    if (size < 0) {
        res->check_errors++;
        return (int)size;
    }
    const int64_t cluster_size = (int64_t)s->tracks * 512;
    bool flush_bat = false;
    int ret = 0;

    yvor_co_mutex_lock(&s->lock);
    if (s->header_unclean) {
        fprintf(stderr, "%s image was not closed correctly\n",
                (fix & BDRV_FIX_ERRORS) ? "Repairing" : "ERROR");
        res->corruptions++;
        if (fix & BDRV_FIX_ERRORS) {
            res->corruptions_fixed++;
            s->header_unclean = false;
        }
    }
    res->bfi.total_clusters = s->bat_size;
    res->bfi.compressed_clusters = 0;

    int64_t high_off = 0, prev_off = 0;
    for (uint32_t i = 0; i < s->bat_size; i++) {
        const uint32_t e = bat_get(s, i);
        if (!e) {
            prev_off = 0;
            continue;
        }
        const int64_t off = (int64_t)cluster_sector(s, e) * 512;
        if (off > size) {
            fprintf(stderr, "%s cluster %u is outside image\n",
                    (fix & BDRV_FIX_ERRORS) ? "Repairing" : "ERROR", i);
            res->corruptions++;
            if (fix & BDRV_FIX_ERRORS) {
                prev_off = 0;
                bat_set(s, i, 0);
                res->corruptions_fixed++;
                flush_bat = true;
                continue;
            }
        }
        res->bfi.allocated_clusters++;
        high_off = MAX(high_off, off);
        if (prev_off != 0 && prev_off + cluster_size != off) {
            res->bfi.fragmented_clusters++;
        }
        prev_off = off;
    }

    if (flush_bat) {
        ret = bdrv_pwrite_sync(bs->file, 0, s->header, (int)s->header_size);
        if (ret < 0) {
            res->check_errors++;
            goto out;
        }
    }

    /* The data area's start bounds the end from below: with no cluster
     * past the first, a BAT longer than a cluster is no leak. */
    res->image_end_offset = MAX(high_off + cluster_size, s->data_start * 512);
    {
        /* Space this node grew the file by ahead of need is its own, not
         * leaked: the close trims it. A check of the image opened just
         * for the check has grown nothing and finds any tail. */
        const int64_t used_end = MAX(res->image_end_offset, s->grown_end * 512);
        if (size > used_end) {
            const int64_t count = DIV_ROUND_UP(size - used_end, cluster_size);
            fprintf(stderr, "%s space leaked at the end of the image %" PRId64 "\n",
                    (fix & BDRV_FIX_LEAKS) ? "Repairing" : "ERROR", size - used_end);
            res->leaks += (int)count;
            if (fix & BDRV_FIX_LEAKS) {
                Error *local_err = nullptr;
                ret = bdrv_truncate(bs->file, used_end, PREALLOC_MODE_OFF, &local_err);
                if (ret < 0) {
                    error_report_err(local_err);
                    res->check_errors++;
                    goto out;
                }
                res->leaks_fixed += (int)count;
                s->kept_len = MIN(s->kept_len, used_end);
                s->zeroed_from = MIN(s->zeroed_from, DIV_ROUND_UP(used_end, (int64_t)512));
            }
        }
    }
    ret = 0;

out:
    yvor_co_mutex_unlock(&s->lock);
    return ret;
}

void parallels_close(BlockDriverState *bs)
{
    BDRVParallelsState *s = (BDRVParallelsState *)bs->opaque;
    if ((bs->open_flags & BDRV_O_READ_WRITE) && !(bs->open_flags & BDRV_O_INACTIVE)) {
        /* The clean marker goes out only when the whole BAT is on disk: a
         * BAT piece that could not be written keeps the image unclean, so
         * that the next open asks for a check. */
        bool bat_on_disk = true;
        for (uint32_t k = 0; k < s->bat_dirty_count; k++) {
            if (!s->bat_dirty[k]) {
                continue;
            }
            const uint32_t off = k * s->bat_dirty_block;
            const uint32_t len = MIN(s->bat_dirty_block, s->header_size - off);
            if (bdrv_pwrite(bs->file, off, s->header + off, (int)len) < 0) {
                bat_on_disk = false;
                break;
            }
            s->bat_dirty[k] = false;
        }
        if (bat_on_disk && !s->header_unclean) {
            st_le32(s->header + 44, 0);
            (void)parallels_update_header(bs);
        }
        /* Trim the growth ahead of need, but never below the file's length
         * at open: an open that wrote nothing leaves the file as it was. */
        const int64_t keep = MAX(s->data_end * 512, s->kept_len);
        if (bdrv_getlength(bs->file->bs) > keep) {
            (void)bdrv_truncate(bs->file, keep, PREALLOC_MODE_OFF, nullptr);
        }
    }
    parallels_free(s);
    if (s->migration_blocker) {
        migrate_del_blocker(s->migration_blocker);
        error_free(s->migration_blocker);
        s->migration_blocker = nullptr;
    }
}

int coroutine_fn parallels_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    yvor_assert(opts->driver == BLOCKDEV_DRIVER_PARALLELS);
    BlockdevCreateOptionsParallels *po = &opts->u.parallels;
    const uint64_t cl_size = po->has_cluster_size ? po->cluster_size : DEFAULT_CLUSTER_SIZE;
    const uint64_t total_size = po->size;

    if (cl_size >= INT32_MAX) {
        error_setg(errp, "Cluster size is too large");
        return -EINVAL;
    }
    if (total_size >= (1ull << 32) * cl_size) {
        error_setg(errp, "Image size is too large for this cluster size");
        return -E2BIG;
    }
    if (total_size % 512) {
        error_setg(errp, "Image size must be a multiple of 512 bytes");
        return -EINVAL;
    }
    if (cl_size % 512) {
        error_setg(errp, "Cluster size must be a multiple of 512 bytes");
        return -EINVAL;
    }

    BlockDriverState *bs = bdrv_open_blockdev_ref(po->file, errp);
    if (!bs) {
        return -EIO;
    }
    BlockBackend *blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    int ret = blk_insert_bs(blk, bs, errp);
    if (ret < 0) {
        goto out;
    }
    blk_set_allow_write_beyond_eof(blk, true);
    ret = blk_truncate(blk, 0, PREALLOC_MODE_OFF, errp);
    if (ret < 0) {
        goto out;
    }
    {
        const uint64_t bat_entries = DIV_ROUND_UP(total_size, cl_size);
        const uint64_t bat_sectors =
            round_up_div(HEADER_SIZE + 4 * bat_entries, cl_size) / 512;

        uint8_t tmp[512] = {};
        memcpy(tmp, HEADER_MAGIC2, 16);
        st_le32(tmp + 16, HEADER_VERSION);
        st_le32(tmp + 20, 16);
        st_le32(tmp + 24, (uint32_t)(total_size / 512 / 16 / 32));
        st_le32(tmp + 28, (uint32_t)(cl_size / 512));
        st_le32(tmp + 32, (uint32_t)bat_entries);
        st_le64(tmp + 36, DIV_ROUND_UP(total_size, (uint64_t)512));
        st_le32(tmp + 48, (uint32_t)bat_sectors);

        ret = blk_pwrite(blk, 0, tmp, sizeof(tmp), (BdrvRequestFlags)0);
        if (ret >= 0 && bat_sectors * 512 > 512) {
            ret = blk_pwrite_zeroes(blk, 512, (int)(bat_sectors * 512 - 512), (BdrvRequestFlags)0);
        }
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to create Parallels image");
            goto out;
        }
        ret = 0;
    }

out:
    blk_unref(blk);
    bdrv_unref(bs);
    return ret;
}

int coroutine_fn parallels_co_create_opts(const char *filename, YvorOpts *opts, Error **errp)
{
    static const YDictRenames opt_renames[] = {
        {"cluster_size", "cluster-size"},
        {nullptr, nullptr},
    };
    BlockdevCreateOptions *create_options = nullptr;
    YDict *ydict = nullptr;
    BlockDriverState *bs = nullptr;
    int ret;

    ydict = yvor_opts_to_ydict_filtered(opts, nullptr, &parallels_create_opts, true);
    ret = bdrv_create_record_from_opts(filename, opts, ydict, opt_renames, "parallels",
                                       &create_options, &bs, errp);
    if (ret < 0) {
        goto done;
    }
    yvor_assert(create_options->driver == BLOCKDEV_DRIVER_PARALLELS);
    create_options->u.parallels.size =
        ROUND_UP(create_options->u.parallels.size, (uint64_t)512);
    if (create_options->u.parallels.has_cluster_size) {
        create_options->u.parallels.cluster_size =
            ROUND_UP(create_options->u.parallels.cluster_size, (uint64_t)512);
    }
    ret = parallels_co_create(create_options, errp);

done:
    yapi_free_BlockdevCreateOptions(create_options);
    bdrv_unref(bs);
    return ret;
}

const BlockDriver bdrv_parallels = {
    .format_name = "parallels",
    .instance_size = sizeof(BDRVParallelsState),
    .bdrv_probe = parallels_probe,
    .supports_backing = true,
    .bdrv_open = parallels_open,
    .bdrv_close = parallels_close,
    .bdrv_co_create = parallels_co_create,
    .bdrv_co_create_opts = parallels_co_create_opts,
    .bdrv_co_readv = parallels_co_readv,
    .bdrv_co_writev = parallels_co_writev,
    .bdrv_co_block_status = parallels_co_block_status,
    .bdrv_co_flush_to_os = parallels_co_flush_to_os,
    .create_opts = &parallels_create_opts,
    .bdrv_co_check = parallels_co_check,
    .bdrv_has_zero_init = bdrv_has_zero_init_1,
    .bdrv_child_perm = bdrv_format_default_perms,
    .list = {},
};

} // namespace

void bdrv_parallels_init(void)
{
    bdrv_register(&bdrv_parallels);
}
