/*
 * qcow2 persistent dirty bitmaps: reading and validating the bitmap
 * directory and the bitmap tables.
 *
 * This driver does not keep persistent bitmaps up to date. It validates
 * what an image holds (a hostile directory or table fails the open), and a
 * writable open makes the bitmaps inconsistent the way the format prescribes
 * for a writer without bitmap support: it clears QCOW2_AUTOCLEAR_BITMAPS and
 * drops the extension, so that no reader trusts bitmaps that our writes
 * have made stale. The clusters they used become leaks, which a check with
 * leak repair reclaims. A read-only open leaves the file unchanged.
 */
#include "yvor/osdep.h"

#include <cinttypes>

#include "qcow2.h"

#include "yvor/error.h"

#define BME_MAX_TABLE_SIZE 0x8000000u
#define BME_MAX_PHYS_SIZE 0x20000000ull
#define BME_MAX_GRANULARITY_BITS 31
#define BME_MIN_GRANULARITY_BITS 9
#define BME_MAX_NAME_SIZE 1023

#define BME_FLAG_IN_USE (1u << 0)
#define BME_FLAG_AUTO (1u << 1)
#define BME_RESERVED_FLAGS (~(BME_FLAG_IN_USE | BME_FLAG_AUTO))

#define BME_TABLE_ENTRY_RESERVED_MASK 0xFF000000000001FEull
#define BME_TABLE_ENTRY_OFFSET_MASK 0x00FFFFFFFFFFFE00ull
#define BME_TABLE_ENTRY_FLAG_ALL_ONES (1ull << 0)

#define BT_DIRTY_TRACKING_BITMAP 1

/* The fixed part of a directory entry (host order in memory). */
typedef struct Qcow2BitmapDirEntry {
    uint64_t bitmap_table_offset; /*  0 */
    uint32_t bitmap_table_size;   /*  8 */
    uint32_t flags;               /* 12 */
    uint8_t type;                 /* 16 */
    uint8_t granularity_bits;     /* 17 */
    uint16_t name_size;           /* 18 */
    uint32_t extra_data_size;     /* 20 */
} Qcow2BitmapDirEntry;
static_assert(sizeof(Qcow2BitmapDirEntry) == 24);

/* One bitmap of the directory. */
typedef struct Qcow2Bitmap {
    uint64_t table_offset;
    uint32_t table_size;
    uint32_t flags;
    uint8_t granularity_bits;
    char *name;
    struct Qcow2Bitmap *next;
} Qcow2Bitmap;

static void bitmap_list_free(Qcow2Bitmap *bm)
{
    while (bm) {
        Qcow2Bitmap *next = bm->next;
        g_free(bm->name);
        g_free(bm);
        bm = next;
    }
}

static size_t dir_entry_size(const Qcow2BitmapDirEntry *e)
{
    return ROUND_UP(sizeof(*e) + e->extra_data_size + e->name_size, 8);
}

static int check_dir_entry(BlockDriverState *bs, const Qcow2BitmapDirEntry *e)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int64_t len = bdrv_getlength(bs);

    if (len < 0) {
        return (int)len;
    }
    const uint64_t phys_bitmap_bytes = (uint64_t)e->bitmap_table_size * s->cluster_size;
    const bool fail =
        e->bitmap_table_size == 0 || e->bitmap_table_offset == 0 ||
        offset_into_cluster(s, e->bitmap_table_offset) ||
        e->bitmap_table_size > BME_MAX_TABLE_SIZE || phys_bitmap_bytes > BME_MAX_PHYS_SIZE ||
        (e->flags & BME_RESERVED_FLAGS) || e->type != BT_DIRTY_TRACKING_BITMAP ||
        e->granularity_bits > BME_MAX_GRANULARITY_BITS ||
        e->granularity_bits < BME_MIN_GRANULARITY_BITS || e->name_size > BME_MAX_NAME_SIZE ||
        ((unsigned __int128)phys_bitmap_bytes * 8 << e->granularity_bits) <
            (unsigned __int128)len;
    return fail ? -EINVAL : 0;
}

/* Reads and validates the directory; null with errp on failure. The size
 * was bounded when the extension was read, and is bounded again here. */
static Qcow2Bitmap *bitmap_list_load(BlockDriverState *bs, uint64_t offset, uint64_t size,
                                     Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    Qcow2Bitmap *head = nullptr, **tail = &head;
    uint32_t nb_dir_entries = 0;
    uint8_t *dir, *dir_end, *e;
    int ret;

    if (size == 0) {
        error_setg(errp, "Requested bitmap directory size is zero");
        return nullptr;
    }
    if (size > QCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        error_setg(errp, "Requested bitmap directory size is too big");
        return nullptr;
    }
    dir = (uint8_t *)g_try_malloc(size);
    if (!dir) {
        error_setg(errp, "Failed to allocate space for bitmap directory");
        return nullptr;
    }
    dir_end = dir + size;
    ret = bdrv_pread(bs->file, (int64_t)offset, dir, (int)size);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to read bitmap directory");
        goto fail;
    }

    for (e = dir; e < dir_end;) {
        if ((size_t)(dir_end - e) < sizeof(Qcow2BitmapDirEntry)) {
            goto broken_dir;
        }
        if (++nb_dir_entries > s->nb_bitmaps) {
            error_setg(errp, "More bitmaps found than specified in header extension");
            goto fail;
        }
        Qcow2BitmapDirEntry de;
        de.bitmap_table_offset = ldbe64(e + 0);
        de.bitmap_table_size = ldbe32(e + 8);
        de.flags = ldbe32(e + 12);
        de.type = e[16];
        de.granularity_bits = e[17];
        de.name_size = ldbe16(e + 18);
        de.extra_data_size = ldbe32(e + 20);
        /* extra_data_size is 32 bits: compare without wrapping. */
        if ((uint64_t)sizeof(de) + de.extra_data_size + de.name_size > (uint64_t)(dir_end - e) ||
            dir_entry_size(&de) > (size_t)(dir_end - e)) {
            goto broken_dir;
        }
        if (de.extra_data_size != 0) {
            error_setg(errp, "Bitmap extra data is not supported");
            goto fail;
        }
        const char *name = (const char *)e + sizeof(de) + de.extra_data_size;
        if (check_dir_entry(bs, &de) < 0) {
            error_setg(errp, "Bitmap '%.*s' doesn't satisfy the constraints", (int)de.name_size,
                       name);
            goto fail;
        }
        Qcow2Bitmap *bm = g_new0(Qcow2Bitmap, 1);
        bm->table_offset = de.bitmap_table_offset;
        bm->table_size = de.bitmap_table_size;
        bm->flags = de.flags;
        bm->granularity_bits = de.granularity_bits;
        bm->name = g_strndup(name, de.name_size);
        *tail = bm;
        tail = &bm->next;
        e += dir_entry_size(&de);
    }

    if (nb_dir_entries != s->nb_bitmaps) {
        error_setg(errp, "Less bitmaps found than specified in header extension");
        goto fail;
    }
    if (e != dir_end) {
        goto broken_dir;
    }
    g_free(dir);
    return head;

broken_dir:
    error_setg(errp, "Broken bitmap directory");
fail:
    g_free(dir);
    bitmap_list_free(head);
    return nullptr;
}

static int check_table_entry(uint64_t entry, int cluster_size)
{
    if (entry & BME_TABLE_ENTRY_RESERVED_MASK) {
        return -EINVAL;
    }
    const uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
    if (offset != 0) {
        if (entry & BME_TABLE_ENTRY_FLAG_ALL_ONES) {
            return -EINVAL;
        }
        if (offset % (uint64_t)cluster_size != 0) {
            return -EINVAL;
        }
    }
    return 0;
}

/* Loads and checks one bitmap table (host order, caller frees). */
static int bitmap_table_load(BlockDriverState *bs, const Qcow2Bitmap *bm, uint64_t **entries)
{
    BDRVQcow2State *s = qcow2_state(bs);

    yvor_assert(bm->table_size != 0);
    yvor_assert(bm->table_size <= BME_MAX_TABLE_SIZE);
    uint64_t *table = g_try_new(uint64_t, bm->table_size);
    if (!table) {
        return -ENOMEM;
    }
    int ret = bdrv_pread(bs->file, (int64_t)bm->table_offset, table,
                         (int)(bm->table_size * sizeof(uint64_t)));
    if (ret < 0) {
        g_free(table);
        return ret;
    }
    for (uint32_t i = 0; i < bm->table_size; i++) {
        table[i] = be64_to_cpu(table[i]);
        if (check_table_entry(table[i], s->cluster_size) < 0) {
            g_free(table);
            return -EINVAL;
        }
    }
    *entries = table;
    return 0;
}

/* Makes the image's bitmaps inconsistent, as a writer without bitmap
 * support must: clear the autoclear bit and drop the extension. */
static int drop_bitmaps_extension(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t autoclear = s->autoclear_features;
    const uint32_t nb = s->nb_bitmaps;
    const uint64_t dsize = s->bitmap_directory_size, doff = s->bitmap_directory_offset;

    s->autoclear_features &= ~QCOW2_AUTOCLEAR_BITMAPS;
    s->nb_bitmaps = 0;
    s->bitmap_directory_size = 0;
    s->bitmap_directory_offset = 0;
    int ret = qcow2_update_header(bs);
    if (ret < 0) {
        s->autoclear_features = autoclear;
        s->nb_bitmaps = nb;
        s->bitmap_directory_size = dsize;
        s->bitmap_directory_offset = doff;
        return ret;
    }
    return bdrv_flush(bs->file->bs);
}

/* Validates the directory and every table of the image's bitmaps. */
static int validate_bitmaps(BlockDriverState *bs, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    Qcow2Bitmap *list =
        bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, errp);
    if (!list) {
        return -EINVAL;
    }
    int ret = 0;
    for (Qcow2Bitmap *bm = list; bm; bm = bm->next) {
        if (bm->flags & BME_FLAG_IN_USE) {
            continue; /* skipped by any reader, never loaded */
        }
        uint64_t *table = nullptr;
        ret = bitmap_table_load(bs, bm, &table);
        g_free(table);
        if (ret < 0) {
            error_setg_errno(errp, -ret,
                             "Could not read bitmap_table table from image for bitmap '%s'",
                             bm->name);
            break;
        }
    }
    bitmap_list_free(list);
    return ret;
}

bool qcow2_load_dirty_bitmaps(BlockDriverState *bs, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (s->nb_bitmaps == 0) {
        return false;
    }
    if (validate_bitmaps(bs, errp) < 0) {
        return false;
    }
    if (bdrv_is_read_only(bs) || (s->flags & BDRV_O_INACTIVE)) {
        return false;
    }
    int ret = drop_bitmaps_extension(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Can't update bitmap directory");
        return false;
    }
    return true;
}

int qcow2_reopen_bitmaps_rw_hint(BlockDriverState *bs, bool *header_updated, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (header_updated) {
        *header_updated = false;
    }
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    if (bdrv_is_read_only(bs) || (s->flags & BDRV_O_INACTIVE)) {
        error_setg(errp, "Can't write to the image on reopening bitmaps rw");
        return -EINVAL;
    }
    int ret = drop_bitmaps_extension(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Can't update bitmap directory");
        return ret;
    }
    if (header_updated) {
        *header_updated = true;
    }
    return 0;
}

int qcow2_reopen_bitmaps_ro(BlockDriverState *, Error **)
{
    /* No bitmap of this driver is ever writable: nothing to store. */
    return 0;
}

int qcow2_check_bitmaps_refcounts(BlockDriverState *bs, BdrvCheckResult *res,
                                  void **refcount_table, int64_t *refcount_table_size)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int ret;

    if (s->nb_bitmaps == 0) {
        return 0;
    }
    ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                   (int64_t)s->bitmap_directory_offset,
                                   (int64_t)s->bitmap_directory_size);
    if (ret < 0) {
        return ret;
    }
    Qcow2Bitmap *list =
        bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, nullptr);
    if (!list) {
        res->corruptions++;
        return -EINVAL;
    }
    for (Qcow2Bitmap *bm = list; bm; bm = bm->next) {
        ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                       (int64_t)bm->table_offset,
                                       (int64_t)bm->table_size * (int64_t)sizeof(uint64_t));
        if (ret < 0) {
            break;
        }
        /* Entries are checked one by one below: read the raw table. */
        uint64_t *table = g_try_new(uint64_t, bm->table_size);
        if (!table) {
            res->corruptions++;
            ret = -ENOMEM;
            break;
        }
        ret = bdrv_pread(bs->file, (int64_t)bm->table_offset, table,
                         (int)(bm->table_size * sizeof(uint64_t)));
        if (ret < 0) {
            res->corruptions++;
            g_free(table);
            break;
        }
        for (uint32_t i = 0; i < bm->table_size; i++) {
            const uint64_t entry = be64_to_cpu(table[i]);
            const uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
            if (check_table_entry(entry, s->cluster_size) < 0) {
                res->corruptions++;
                continue;
            }
            if (offset == 0) {
                continue;
            }
            ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                           (int64_t)offset, s->cluster_size);
            if (ret < 0) {
                break;
            }
        }
        g_free(table);
        if (ret < 0) {
            break;
        }
    }
    bitmap_list_free(list);
    return ret < 0 ? ret : 0;
}
