/*
 * qcow2 persistent dirty bitmaps: the bitmap directory (found through the
 * bitmaps header extension), one bitmap table per bitmap and the data
 * clusters holding the bits.
 *
 * A writable open loads every bitmap that is not marked in use into a
 * dirty bitmap of the node and marks it in use on disk; the close (or an
 * inactivation, or a reopen read-only) writes the bits back into new
 * clusters, switches the directory and frees the old tables. A bitmap
 * found in use at open was left by a writer that did not store it: it is
 * not loaded and cannot be stored over. Every multi-step update of the
 * directory runs with QCOW2_AUTOCLEAR_BITMAPS cleared in the header, so
 * that an interrupted one leaves bitmaps a reader ignores (their clusters
 * become leaks that a check reclaims), never ones it trusts wrongly.
 *
 * Thread: the node's event-loop thread, the node drained or being opened
 * or closed. Not in a coroutine unless the open is.
 */
#include "yvor/osdep.h"

#include <algorithm>
#include <cinttypes>
#include <vector>

#include "qcow2.h"

#include "block/dirty-bitmap.h"
#include "yvor/bitops.h"
#include "yvor/error.h"

// Bounds the entry count of one table. At the limit a table takes 0x8000000 * 8 = 0x40000000
// bytes, 1 GiB, which still fits the int length that bdrv_pread and bdrv_pwrite get here.
#define BME_MAX_TABLE_SIZE 0x8000000u
// Bounds the data clusters of one bitmap to 512 MiB, counted as table entries times cluster size.
// With 64 KiB clusters that allows 8192 entries, far below the table limit above; both limits are
// tested because the cluster size varies.
#define BME_MAX_PHYS_SIZE 0x20000000ull
// Granularities run from 1 << 9 = 512 bytes to 1 << 31 = 2 GiB, so the value itself still fits an
// unsigned 32-bit integer.
#define BME_MAX_GRANULARITY_BITS 31
#define BME_MIN_GRANULARITY_BITS 9
#define BME_MAX_NAME_SIZE 1023

// Set on disk while a writer holds the bitmap in memory, when the stored bits may be stale.
// Loading skips such an entry, and storing replaces an existing entry only when this flag is set.
#define BME_FLAG_IN_USE (1u << 0)
// Records whether the bitmap was enabled when it was stored. One loaded without this flag is
// created and then disabled, so it keeps its bits but records no new writes.
#define BME_FLAG_AUTO (1u << 1)
// Any other flag bit makes check_dir_entry refuse the entry, on load as well as before a directory
// is written.
#define BME_RESERVED_FLAGS (~(BME_FLAG_IN_USE | BME_FLAG_AUTO))

// This mask covers bits 56 to 63 and 1 to 8, the offset mask bits 9 to 55, and the flag bit 0.
// Together they split the 64 bits without overlap, so every bit of an entry is either used or
// required to be zero.
#define BME_TABLE_ENTRY_RESERVED_MASK 0xFF000000000001FEull
#define BME_TABLE_ENTRY_OFFSET_MASK 0x00FFFFFFFFFFFE00ull
// Has a meaning only when the offset is zero: the whole range of that entry is dirty and no
// cluster is spent on it. Next to a nonzero offset it makes the entry invalid.
#define BME_TABLE_ENTRY_FLAG_ALL_ONES (1ull << 0)

#define BT_DIRTY_TRACKING_BITMAP 1

/* The fixed part of a directory entry (host order in memory). */
typedef struct Qcow2BitmapDirEntry {
    // Must be nonzero and cluster aligned; a zero offset is refused by check_dir_entry.
    uint64_t bitmap_table_offset; /*  0 */
    // Counted in entries of eight bytes, not in bytes, with one entry for each data cluster's
    // worth of bits.
    uint32_t bitmap_table_size;   /*  8 */
    uint32_t flags;               /* 12 */
    uint8_t type;                 /* 16 */
    uint8_t granularity_bits;     /* 17 */
    // Length of the name that follows the fixed part and the extra data. The name has no
    // terminating zero on disk, so it must be read with this length.
    uint16_t name_size;           /* 18 */
    // Taken into account when the entry size is computed, but a nonzero value makes the load fail.
    // Entries written here have it at zero.
    uint32_t extra_data_size;     /* 20 */
} Qcow2BitmapDirEntry;
// The parser and the writer use sizeof for the 24 on-disk bytes and fixed offsets for the fields,
// so padding in the struct would shift every name and every following entry.
static_assert(sizeof(Qcow2BitmapDirEntry) == 24);

/* Where a bitmap table lives. */
typedef struct Qcow2BitmapTable {
    uint64_t offset;
    uint32_t size; /* entries */
} Qcow2BitmapTable;

/* One bitmap of the directory (a list built each time it is needed). */
typedef struct Qcow2Bitmap {
    Qcow2BitmapTable table;
    // The BME_FLAG_ bits as they are, or will be, in the directory. Changing them here has no
    // effect on disk until the list is written.
    uint32_t flags;
    uint8_t granularity_bits;
    // A terminated copy owned by the list node and freed with it.
    char *name;
    // Borrowed from the node and not released with the list. Non-null marks an entry whose table
    // is written by the current store, which also tells the failure path which tables it may free.
    BdrvDirtyBitmap *dirty_bitmap; /* being stored, or null */
    struct Qcow2Bitmap *next;
} Qcow2Bitmap;

// Frees the nodes and their names, but neither the clusters on disk nor the dirty bitmaps they
// point at. A null list is fine. To free a single element, its next pointer has to be cleared
// first.
static void bitmap_list_free(Qcow2Bitmap *bm)
{
    while (bm) {
        Qcow2Bitmap *next = bm->next;
        g_free(bm->name);
        g_free(bm);
        bm = next;
    }
}

// The size includes the padding to a multiple of 8. A name of 6 bytes gives 24 + 6 = 30, rounded
// up to 32, so the next entry starts 32 bytes further on.
static size_t dir_entry_size(const Qcow2BitmapDirEntry *e)
{
    return ROUND_UP(sizeof(*e) + e->extra_data_size + e->name_size, 8);
}

// Serves both directions: bitmap_list_load refuses what fails here, and bitmap_list_store runs it
// on each entry before writing, so a directory that could not be read back is not produced.
// Returns the error of bdrv_getlength if the disk size is unknown.
static int check_dir_entry(BlockDriverState *bs, const Qcow2BitmapDirEntry *e)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int64_t len = bdrv_getlength(bs);

    if (len < 0) {
        return (int)len;
    }
    // The cast makes this a 64-bit product, since a 32-bit entry count times the cluster size can
    // exceed 32 bits before the limits below are applied.
    const uint64_t phys_bitmap_bytes = (uint64_t)e->bitmap_table_size * s->cluster_size;
    // The order of the terms matters: the last one shifts by granularity_bits, which has been
    // bounded by then. It asks whether the table can cover the disk. One 64 KiB cluster holds
    // 524288 bits, and at granularity_bits 16 each stands for 64 KiB, so one entry covers 32 GiB
    // and a 40 GiB disk needs two.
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
    // tail points at the link to fill next, so entries are appended in directory order without a
    // special case for the first one.
    Qcow2Bitmap *head = nullptr, **tail = &head;
    uint32_t nb_dir_entries = 0;
    uint8_t *dir, *dir_end, *e;
    int ret;

    // A caller with no bitmaps must not get here: an empty directory is an error, which is why the
    // callers test nb_bitmaps first and may take a null result as failure.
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
        // The fixed part must be wholly inside the buffer before any of its fields is read.
        if ((size_t)(dir_end - e) < sizeof(Qcow2BitmapDirEntry)) {
            goto broken_dir;
        }
        // Counted before the entry is parsed, so a directory with surplus entries stops at the
        // first one too many.
        if (++nb_dir_entries > s->nb_bitmaps) {
            error_setg(errp, "More bitmaps found than specified in header extension");
            goto fail;
        }
        Qcow2BitmapDirEntry de;
        // The fields are big-endian and are picked out by offset, so neither host byte order nor
        // the alignment of the entry matters.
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
        // The checks above have shown that name_size bytes from here lie inside the buffer, so
        // both the message with its explicit precision and the copy stay within it.
        const char *name = (const char *)e + sizeof(de) + de.extra_data_size;
        if (check_dir_entry(bs, &de) < 0) {
            error_setg(errp, "Bitmap '%.*s' doesn't satisfy the constraints", (int)de.name_size,
                       name);
            goto fail;
        }
        Qcow2Bitmap *bm = g_new0(Qcow2Bitmap, 1);
        bm->table.offset = de.bitmap_table_offset;
        bm->table.size = de.bitmap_table_size;
        bm->flags = de.flags;
        bm->granularity_bits = de.granularity_bits;
        bm->name = g_strndup(name, de.name_size);
        *tail = bm;
        tail = &bm->next;
        e += dir_entry_size(&de);
    }

    // The loop stops an excess; this catches a shortage. After both, the list length equals
    // nb_bitmaps, which the in-place directory update requires.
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
    // Entries already appended are dropped too: a caller gets the complete list or nothing. head
    // may still be null at this point.
    g_free(dir);
    bitmap_list_free(head);
    return nullptr;
}

// Valid entries have three forms: 0 for a clear range, 1 for a fully dirty one, or the offset of a
// data cluster with bit 0 clear. With 64 KiB clusters 0x50000 passes, 0x50001 fails for mixing
// offset and flag, 0x50200 fails on alignment, and 2 fails on the reserved mask.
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

/* Loads and checks one bitmap table (host order, caller frees). The
 * table must lie inside the file: its size comes from the image. */
static int bitmap_table_load(BlockDriverState *bs, const Qcow2BitmapTable *tb, uint64_t **entries)
{
    BDRVQcow2State *s = qcow2_state(bs);

    // Both limits are preconditions, not input checks. Tables from a directory have passed
    // check_dir_entry, and free_bitmap_clusters returns early on a table of size zero.
    yvor_assert(tb->size != 0);
    yvor_assert(tb->size <= BME_MAX_TABLE_SIZE);
    const uint64_t bytes = (uint64_t)tb->size * sizeof(uint64_t);
    // A positive result means the range lies inside the file. Checking before the allocation keeps
    // a bogus size from requesting up to 1 GiB of memory.
    int ret = qcow2_range_in_file(bs, tb->offset, bytes);
    if (ret <= 0) {
        return ret < 0 ? ret : -EINVAL;
    }
    uint64_t *table = g_try_new(uint64_t, tb->size);
    if (!table) {
        return -ENOMEM;
    }
    ret = bdrv_pread(bs->file, (int64_t)tb->offset, table, (int)bytes);
    if (ret < 0) {
        g_free(table);
        return ret;
    }
    // Entries are converted in place, and a single bad one rejects the table, so callers can mask
    // out offsets without further checks.
    for (uint32_t i = 0; i < tb->size; i++) {
        table[i] = be64_to_cpu(table[i]);
        if (check_table_entry(table[i], s->cluster_size) < 0) {
            g_free(table);
            return -EINVAL;
        }
    }
    *entries = table;
    return 0;
}

/* ======================================================================
 * Lists
 * ====================================================================== */

static Qcow2Bitmap *find_bitmap_by_name(Qcow2Bitmap *list, const char *name)
{
    // Names are compared exactly, and the first match in list order is returned.
    for (Qcow2Bitmap *bm = list; bm; bm = bm->next) {
        if (!strcmp(bm->name, name)) {
            return bm;
        }
    }
    return nullptr;
}

static uint32_t bitmap_list_count(const Qcow2Bitmap *list)
{
    uint32_t n = 0;
    for (; list; list = list->next) {
        n++;
    }
    return n;
}

// Must give the same result as dir_entry_size for equal lengths: bitmap_list_store sizes its
// buffer with this function and then advances through it with the other.
static uint64_t calc_dir_entry_size(size_t name_size, size_t extra_data_size)
{
    return ROUND_UP(sizeof(Qcow2BitmapDirEntry) + name_size + extra_data_size, 8);
}

/* Guest bytes that one data cluster of the bitmap covers. */
static uint64_t bytes_covered_by_bitmap_cluster(const BDRVQcow2State *s,
                                                const BdrvDirtyBitmap *bitmap)
{
    // Eight bits per byte of a cluster, each standing for one granule. With 64 KiB clusters and 64
    // KiB granularity this is 65536 * 524288 bytes, 32 GiB.
    const uint64_t granularity = bdrv_dirty_bitmap_granularity(bitmap);
    const uint64_t limit = granularity * ((uint64_t)s->cluster_size << 3);

    // Loading and storing cut the bitmap at multiples of this limit, so each cut must fall where
    // the serializer can start a part.
    yvor_assert(limit % bdrv_dirty_bitmap_serialization_align(bitmap) == 0);
    return limit;
}

// The inactive flag counts in either of the two flag words. An inactive image belongs to another
// user for now, so it must not be written even when the node is not read-only.
static bool node_writable(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    return !bdrv_is_read_only(bs) && !((s->flags | bs->open_flags) & BDRV_O_INACTIVE);
}

/* Frees every data cluster a table names and clears the entries. */
static void clear_bitmap_table(BlockDriverState *bs, uint64_t *table, uint32_t size)
{
    BDRVQcow2State *s = qcow2_state(bs);

    for (uint32_t i = 0; i < size; i++) {
        const uint64_t offset = table[i] & BME_TABLE_ENTRY_OFFSET_MASK;
        // The entry is cleared before the cluster is released, so a second pass over the same
        // table frees nothing twice. All-ones and zero entries own no cluster and are just reset.
        table[i] = 0;
        if (offset) {
            qcow2_free_clusters(bs, (int64_t)offset, s->cluster_size, QCOW2_DISCARD_OTHER);
        }
    }
}

/* Frees a stored bitmap: its data clusters, then its table. A table that
 * cannot be read leaks (a check reclaims it). */
static void free_bitmap_clusters(BlockDriverState *bs, Qcow2BitmapTable *tb)
{
    uint64_t *table = nullptr;

    // An entry that has no table yet, or whose table was already freed, has nothing to release.
    if (!tb->size) {
        return;
    }
    if (bitmap_table_load(bs, tb, &table) < 0) {
        return;
    }
    // The data clusters go first because only the table tells where they are. Clearing changes the
    // copy in memory; the table on disk keeps its old entries.
    clear_bitmap_table(bs, table, tb->size);
    g_free(table);
    qcow2_free_clusters(bs, (int64_t)tb->offset, (int64_t)tb->size * (int64_t)sizeof(uint64_t),
                        QCOW2_DISCARD_OTHER);
    // Resetting the descriptor turns a repeated call into a no-op.
    tb->offset = 0;
    tb->size = 0;
}

/* ======================================================================
 * Writing the directory and the header
 * ====================================================================== */

static int update_header_sync(BlockDriverState *bs)
{
    // The flush after the header write makes this an ordering point: what was written to the file
    // earlier, such as a directory, is on stable storage before the caller takes its next step.
    int ret = qcow2_update_header(bs);
    if (ret < 0) {
        return ret;
    }
    return bdrv_flush(bs->file->bs);
}

/* Writes the directory of list: in place over (*offset, *size) of the same
 * size, or into new clusters whose place is returned. */
static int bitmap_list_store(BlockDriverState *bs, Qcow2Bitmap *list, uint64_t *offset,
                             uint64_t *size, bool in_place)
{
    uint64_t dir_size = 0;
    int64_t dir_offset = 0;
    int ret;

    for (Qcow2Bitmap *bm = list; bm; bm = bm->next) {
        dir_size += calc_dir_entry_size(strlen(bm->name), 0);
    }
    // An empty list gives size zero and is refused. A caller that wants no directory drops it from
    // the header instead.
    if (dir_size == 0 || dir_size > QCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        return -EINVAL;
    }
    // Overwriting needs an exact match: a longer directory would run into whatever follows it, and
    // a shorter one would leave stale bytes inside the size the header states.
    if (in_place && (*size != dir_size || *offset == 0)) {
        return -EINVAL;
    }

    // Zeroed memory, so the padding after each name goes to disk as zeros and not as leftover heap
    // contents.
    uint8_t *dir = (uint8_t *)g_try_malloc0(dir_size);
    if (!dir) {
        return -ENOMEM;
    }
    uint8_t *e = dir;
    for (Qcow2Bitmap *bm = list; bm; bm = bm->next) {
        Qcow2BitmapDirEntry de = {};
        de.bitmap_table_offset = bm->table.offset;
        de.bitmap_table_size = bm->table.size;
        de.flags = bm->flags;
        de.type = BT_DIRTY_TRACKING_BITMAP;
        de.granularity_bits = bm->granularity_bits;
        de.name_size = (uint16_t)strlen(bm->name);
        de.extra_data_size = 0;
        // The name length is measured again because name_size has only 16 bits: a name of 65540
        // characters would be cut to 4 and pass the entry check. An entry whose table has not been
        // stored fails as well, since its offset is still zero.
        if (strlen(bm->name) > BME_MAX_NAME_SIZE || check_dir_entry(bs, &de) < 0) {
            ret = -EINVAL;
            goto fail;
        }
        stbe64(e + 0, de.bitmap_table_offset);
        stbe32(e + 8, de.bitmap_table_size);
        stbe32(e + 12, de.flags);
        e[16] = de.type;
        e[17] = de.granularity_bits;
        stbe16(e + 18, de.name_size);
        stbe32(e + 20, de.extra_data_size);
        memcpy(e + sizeof(de), bm->name, de.name_size);
        e += dir_entry_size(&de);
    }

    // Clusters are allocated only after every entry has passed its checks, so an invalid list
    // costs no allocation.
    if (!in_place) {
        dir_offset = qcow2_alloc_clusters(bs, dir_size);
        if (dir_offset < 0) {
            ret = (int)dir_offset;
            // The error code has been saved in ret; zero tells the failure path that there is
            // nothing to free.
            dir_offset = 0;
            goto fail;
        }
    } else {
        dir_offset = (int64_t)*offset;
    }
    // Catches an offset that falls on other metadata, for instance through wrong refcounts, before
    // the directory is written over it.
    ret = qcow2_pre_write_overlap_check(bs, 0, dir_offset, (int64_t)dir_size);
    if (ret < 0) {
        goto fail;
    }
    ret = bdrv_pwrite(bs->file, dir_offset, dir, (int)dir_size);
    if (ret < 0) {
        goto fail;
    }
    g_free(dir);
    // The caller's values change only after a successful write. Nothing is flushed here; the
    // callers do that before the header relies on the directory.
    if (!in_place) {
        *size = dir_size;
        *offset = (uint64_t)dir_offset;
    }
    return 0;

fail:
    g_free(dir);
    // Only clusters allocated by this call are given back. In place, the offset is that of the
    // current directory and must stay allocated.
    if (!in_place && dir_offset > 0) {
        qcow2_free_clusters(bs, dir_offset, (int64_t)dir_size, QCOW2_DISCARD_OTHER);
    }
    return ret;
}

/* Rewrites the directory over itself (flags only change), with the
 * autoclear bit cleared in the header around the write. */
static int update_ext_header_and_dir_in_place(BlockDriverState *bs, Qcow2Bitmap *list)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int ret;

    // Works only on a directory that is valid now and keeps all its entries. An empty list or a
    // different count needs update_ext_header_and_dir.
    if (!(s->autoclear_features & QCOW2_AUTOCLEAR_BITMAPS) || !list ||
        bitmap_list_count(list) != s->nb_bitmaps) {
        return -EINVAL;
    }
    // Cleared in memory as well, so if a later step fails the bit stays off and any further header
    // update keeps the bitmaps marked as invalid.
    s->autoclear_features &= ~QCOW2_AUTOCLEAR_BITMAPS;
    ret = update_header_sync(bs);
    if (ret < 0) {
        return ret; /* the bitmaps now count as lost: safe */
    }
    ret = bitmap_list_store(bs, list, &s->bitmap_directory_offset, &s->bitmap_directory_size,
                            true);
    if (ret < 0) {
        return ret;
    }
    // The bit is still clear in this header. The call is needed for its flush, which puts the new
    // directory on disk before the next header declares it valid.
    ret = update_header_sync(bs);
    if (ret < 0) {
        return ret;
    }
    s->autoclear_features |= QCOW2_AUTOCLEAR_BITMAPS;
    return update_header_sync(bs);
}

/* Replaces the directory by one for list (none when empty): written in new
 * clusters and flushed before the header points at it; the old one is
 * freed last. */
static int update_ext_header_and_dir(BlockDriverState *bs, Qcow2Bitmap *list)
{
    BDRVQcow2State *s = qcow2_state(bs);
    // The old header fields are kept for two ends: success frees the old directory with them,
    // failure puts them back.
    const uint64_t old_offset = s->bitmap_directory_offset;
    const uint64_t old_size = s->bitmap_directory_size;
    const uint32_t old_nb = s->nb_bitmaps;
    const uint64_t old_autoclear = s->autoclear_features;
    uint64_t new_offset = 0, new_size = 0;
    const uint32_t new_nb = bitmap_list_count(list);
    int ret;

    if (list) {
        if (new_nb > QCOW2_MAX_BITMAPS) {
            return -EINVAL;
        }
        ret = bitmap_list_store(bs, list, &new_offset, &new_size, false);
        if (ret < 0) {
            return ret;
        }
        // Brings cached metadata out ahead of the header, so the header does not point at clusters
        // whose allocation is not yet recorded on disk.
        ret = qcow2_flush_caches(bs);
        if (ret < 0) {
            goto fail;
        }
        s->autoclear_features |= QCOW2_AUTOCLEAR_BITMAPS;
    } else {
        // With no bitmaps left there is no directory to vouch for; offset, size and count all
        // become zero below.
        s->autoclear_features &= ~QCOW2_AUTOCLEAR_BITMAPS;
    }
    s->bitmap_directory_offset = new_offset;
    s->bitmap_directory_size = new_size;
    s->nb_bitmaps = new_nb;

    ret = update_header_sync(bs);
    if (ret < 0) {
        goto fail;
    }
    // Freed only once the new header is on disk. Were it freed earlier, its clusters could be
    // reused while a crash would still leave a header pointing at them.
    if (old_size) {
        qcow2_free_clusters(bs, (int64_t)old_offset, (int64_t)old_size, QCOW2_DISCARD_OTHER);
    }
    return 0;

fail:
    // Also reached with an empty list, where no directory was allocated and new_offset is zero.
    if (new_offset > 0) {
        qcow2_free_clusters(bs, (int64_t)new_offset, (int64_t)new_size, QCOW2_DISCARD_OTHER);
    }
    s->bitmap_directory_offset = old_offset;
    s->bitmap_directory_size = old_size;
    s->nb_bitmaps = old_nb;
    s->autoclear_features = old_autoclear;
    return ret;
}

/* ======================================================================
 * Loading
 * ====================================================================== */

static int load_bitmap_data(BlockDriverState *bs, const uint64_t *bitmap_table,
                            uint32_t bitmap_table_size, BdrvDirtyBitmap *bitmap)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t bm_size = (uint64_t)bdrv_dirty_bitmap_size(bitmap);
    const uint64_t tab_size =
        size_to_clusters(s, bdrv_dirty_bitmap_serialization_size(bitmap, 0, bm_size));

    // The table must have exactly the number of clusters the bitmap serializes to at the current
    // disk size. check_dir_entry accepts a table that is larger than needed; this does not.
    if (tab_size != bitmap_table_size || tab_size > BME_MAX_TABLE_SIZE) {
        return -EINVAL;
    }
    uint8_t *buf = (uint8_t *)g_malloc(s->cluster_size);
    const uint64_t limit = bytes_covered_by_bitmap_cluster(s, bitmap);
    uint64_t offset = 0;
    int ret = 0;

    for (uint64_t i = 0; i < tab_size; i++, offset += limit) {
        // The last range may be shorter. A 100 GiB disk with 32 GiB per cluster has four entries,
        // and the fourth covers 100 - 96 = 4 GiB.
        const uint64_t count = MIN(bm_size - offset, limit);
        const uint64_t entry = bitmap_table[i];
        const uint64_t data_offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;

        if (data_offset == 0) {
            if (entry & BME_TABLE_ENTRY_FLAG_ALL_ONES) {
                // The final false, here and in the read path below, postpones the finishing work
                // to the single deserialize_finish call after the loop.
                bdrv_dirty_bitmap_deserialize_ones(bitmap, offset, count, false);
            }
            /* else: the range stays clear */
            continue;
        }
        ret = bdrv_pread(bs->file, (int64_t)data_offset, buf, s->cluster_size);
        if (ret < 0) {
            break;
        }
        ret = 0;
        bdrv_dirty_bitmap_deserialize_part(bitmap, buf, offset, count, false);
    }
    g_free(buf);
    // A bitmap that was only partly read is not finished; load_bitmap releases it on error.
    if (ret == 0) {
        bdrv_dirty_bitmap_deserialize_finish(bitmap);
    }
    return ret;
}

static BdrvDirtyBitmap *load_bitmap(BlockDriverState *bs, Qcow2Bitmap *bm, Error **errp)
{
    uint64_t *table = nullptr;

    // The table is read before the bitmap is created, so a bad table leaves nothing on the node to
    // undo.
    int ret = bitmap_table_load(bs, &bm->table, &table);
    if (ret < 0) {
        error_setg_errno(errp, -ret,
                         "Could not read bitmap_table table from image for bitmap '%s'",
                         bm->name);
        return nullptr;
    }
    // The bitmap starts out clear, which is why load_bitmap_data can skip zero entries. The shift
    // cannot overflow because granularity_bits was limited to 31 when the directory was read.
    BdrvDirtyBitmap *bitmap =
        bdrv_create_dirty_bitmap(bs, 1u << bm->granularity_bits, bm->name, errp);
    if (!bitmap) {
        g_free(table);
        return nullptr;
    }
    ret = load_bitmap_data(bs, table, bm->table.size, bitmap);
    g_free(table);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read bitmap '%s' from image", bm->name);
        bdrv_release_dirty_bitmap(bs, bitmap);
        return nullptr;
    }
    return bitmap;
}

/* Refuses a directory whose bitmaps lie on other metadata or on each
 * other: the store and the removal free what a bitmap names, and must
 * never free what something else still uses. Every table is read (those
 * of bitmaps in use too, which a removal frees). */
static int bitmap_list_check_placement(BlockDriverState *bs, Qcow2Bitmap *list, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    struct Range {
        uint64_t start, end;
        const char *name; /* null: the directory */
    };
    std::vector<Range> ranges;
    int ret;

    ret = qcow2_check_metadata_overlap(bs, 0, (int64_t)s->bitmap_directory_offset,
                                       (int64_t)s->bitmap_directory_size);
    // A positive result is a bit mask of the metadata areas that were hit; its lowest set bit
    // selects the name for the message.
    if (ret > 0) {
        error_setg(errp, "Bitmap directory overlaps with %s", metadata_ol_names[ctz32(ret)]);
        return -EINVAL;
    }
    // The directory takes part in the comparison as well, so a table or data cluster lying on it
    // is found by the same pass.
    ranges.push_back({s->bitmap_directory_offset,
                      s->bitmap_directory_offset + s->bitmap_directory_size, nullptr});

    for (Qcow2Bitmap *bm = list; bm; bm = bm->next) {
        uint64_t *table = nullptr;
        const uint64_t bytes = (uint64_t)bm->table.size * sizeof(uint64_t);
        ret = bitmap_table_load(bs, &bm->table, &table);
        if (ret < 0) {
            error_setg_errno(errp, -ret,
                             "Could not read bitmap_table table from image for bitmap '%s'",
                             bm->name);
            return ret;
        }
        ret = qcow2_check_metadata_overlap(bs, 0, (int64_t)bm->table.offset, (int64_t)bytes);
        if (ret > 0) {
            g_free(table);
            error_setg(errp, "Bitmap '%s' has its table on the %s", bm->name,
                       metadata_ol_names[ctz32(ret)]);
            return -EINVAL;
        }
        ranges.push_back({bm->table.offset, bm->table.offset + bytes, bm->name});
        for (uint32_t i = 0; i < bm->table.size; i++) {
            const uint64_t offset = table[i] & BME_TABLE_ENTRY_OFFSET_MASK;
            if (offset) {
                ranges.push_back({offset, offset + s->cluster_size, bm->name});
            }
        }
        g_free(table);
    }

    // After sorting by start it is enough to compare neighbours: if a range overlaps any later
    // one, the range right after it starts no later than that one and so overlaps it too. Ranges
    // that merely touch, such as 0x50000 to 0x60000 and 0x60000 to 0x70000, pass.
    std::sort(ranges.begin(), ranges.end(),
              [](const Range &a, const Range &b) { return a.start < b.start; });
    for (size_t i = 1; i < ranges.size(); i++) {
        if (ranges[i].start < ranges[i - 1].end) {
            // One of the two may be the directory, which has no name; the message then uses the
            // other. Both cannot be nameless because the directory is entered once.
            const Range &r = ranges[i].name ? ranges[i] : ranges[i - 1];
            error_setg(errp, "Bitmap '%s' overlaps with another bitmap or the bitmap directory",
                       r.name);
            return -EINVAL;
        }
    }
    return 0;
}

// Returns whether the header was rewritten, not whether loading worked: false covers no bitmaps, a
// read-only open and failure alike, and only errp tells a failure apart. Loading is all or
// nothing, so one unreadable bitmap releases those already created.
bool qcow2_load_dirty_bitmaps(BlockDriverState *bs, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    std::vector<BdrvDirtyBitmap *> created;
    bool header_updated = false;

    if (s->nb_bitmaps == 0) {
        return false;
    }
    Qcow2Bitmap *list =
        bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, errp);
    if (!list) {
        return false;
    }
    // Runs before anything is created or marked, and covers entries in use as well, because those
    // can still be removed later and their clusters freed.
    if (bitmap_list_check_placement(bs, list, errp) < 0) {
        bitmap_list_free(list);
        return false;
    }

    for (Qcow2Bitmap *bm = list; bm; bm = bm->next) {
        if (bm->flags & BME_FLAG_IN_USE) {
            continue; /* left by a writer that never stored it: inconsistent */
        }
        BdrvDirtyBitmap *bitmap = load_bitmap(bs, bm, errp);
        if (!bitmap) {
            goto fail;
        }
        created.push_back(bitmap);
        if (!(bm->flags & BME_FLAG_AUTO)) {
            bdrv_disable_dirty_bitmap(bitmap);
        }
        // Persistence is what makes the store pick this bitmap up again later.
        bdrv_dirty_bitmap_set_persistance(bitmap, true);
        // Set in the list only. It reaches the disk if the node is writable; otherwise it is
        // discarded with the list and the stored copy stays valid.
        bm->flags |= BME_FLAG_IN_USE;
    }

    if (!created.empty()) {
        // The mark must be on disk before the guest can write. Without it, a crash would leave the
        // old bits looking current although later writes are missing from them.
        if (node_writable(bs)) {
            int ret = update_ext_header_and_dir_in_place(bs, list);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Can't update bitmap directory");
                goto fail;
            }
            header_updated = true;
        } else {
            for (BdrvDirtyBitmap *bitmap : created) {
                // Nothing was marked on disk, so the bits in memory must keep matching the stored
                // ones. qcow2_reopen_bitmaps_rw_hint lifts this once it has set the mark.
                bdrv_dirty_bitmap_set_readonly(bitmap, true);
            }
        }
    }
    bitmap_list_free(list);
    return header_updated;

fail:
    for (BdrvDirtyBitmap *bitmap : created) {
        bdrv_release_dirty_bitmap(bs, bitmap);
    }
    bitmap_list_free(list);
    return false;
}

/* ======================================================================
 * Reopening
 * ====================================================================== */

int qcow2_reopen_bitmaps_rw_hint(BlockDriverState *bs, bool *header_updated, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    std::vector<BdrvDirtyBitmap *> ro_dirty_bitmaps;
    int ret = 0;

    // Reset first, so the caller has a defined value on the early returns and on errors too.
    if (header_updated) {
        *header_updated = false;
    }
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    if (!node_writable(bs)) {
        error_setg(errp, "Can't write to the image on reopening bitmaps rw");
        return -EINVAL;
    }
    Qcow2Bitmap *list =
        bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, errp);
    if (!list) {
        return -EINVAL;
    }
    for (Qcow2Bitmap *bm = list; bm; bm = bm->next) {
        if (bm->flags & BME_FLAG_IN_USE) {
            continue;
        }
        // An entry without a bitmap on the node is left unmarked: nobody will change it, so its
        // stored bits remain valid.
        BdrvDirtyBitmap *bitmap = bdrv_find_dirty_bitmap(bs, bm->name);
        if (!bitmap) {
            continue;
        }
        // A bitmap that can change must be marked in use on disk, and this entry is not. Memory
        // and image disagree, so the function stops before writing anything.
        if (!bdrv_dirty_bitmap_readonly(bitmap)) {
            error_setg(errp,
                       "Bitmap %s is not readonly but not marked'IN_USE' in the image. "
                       "Something went wrong,all the bitmaps may be corrupted",
                       bm->name);
            ret = -EINVAL;
            goto out;
        }
        bm->flags |= BME_FLAG_IN_USE;
        ro_dirty_bitmaps.push_back(bitmap);
    }
    if (!ro_dirty_bitmaps.empty()) {
        // The marks are written in one directory update, and only after it succeeds does the loop
        // below permit changes. The reverse order would let bits change while the image still
        // calls its copy current.
        ret = update_ext_header_and_dir_in_place(bs, list);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Can't update bitmap directory");
            goto out;
        }
        if (header_updated) {
            *header_updated = true;
        }
        for (BdrvDirtyBitmap *bitmap : ro_dirty_bitmaps) {
            bdrv_dirty_bitmap_set_readonly(bitmap, false);
        }
    }

out:
    bitmap_list_free(list);
    return ret;
}

int qcow2_reopen_bitmaps_rw(BlockDriverState *bs, Error **errp)
{
    return qcow2_reopen_bitmaps_rw_hint(bs, nullptr, errp);
}

int qcow2_reopen_bitmaps_ro(BlockDriverState *bs, Error **errp)
{
    Error *local_err = nullptr;

    // The store returns nothing, so a local error object is the way to learn whether it failed
    // even if the caller passed a null errp.
    qcow2_store_persistent_dirty_bitmaps(bs, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    // Reached only when the stored copies are current. From here on the bitmaps must not change,
    // and a later store skips them for being read-only.
    for (BdrvDirtyBitmap *bm = bdrv_dirty_bitmap_next(bs, nullptr); bm;
         bm = bdrv_dirty_bitmap_next(bs, bm)) {
        if (bdrv_dirty_bitmap_get_persistance(bm)) {
            bdrv_dirty_bitmap_set_readonly(bm, true);
        }
    }
    return 0;
}

/* ======================================================================
 * Storing
 * ====================================================================== */

static int check_constraints_on_bitmap(BlockDriverState *bs, const char *name,
                                       uint32_t granularity, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    // For a power of two the count of trailing zeros is its logarithm: 65536 gives 16.
    const int granularity_bits = ctz32(granularity);
    const int64_t len = bdrv_getlength(bs);

    yvor_assert(granularity > 0);
    yvor_assert((granularity & (granularity - 1)) == 0);

    if (len < 0) {
        error_setg_errno(errp, (int)-len, "Failed to get size of '%s'",
                         bdrv_get_device_or_node_name(bs));
        return (int)len;
    }
    if (granularity_bits > BME_MAX_GRANULARITY_BITS) {
        error_setg(errp, "Granularity exceeds maximum (%llu bytes)",
                   1ULL << BME_MAX_GRANULARITY_BITS);
        return -EINVAL;
    }
    if (granularity_bits < BME_MIN_GRANULARITY_BITS) {
        error_setg(errp, "Granularity is under minimum (%llu bytes)",
                   1ULL << BME_MIN_GRANULARITY_BITS);
        return -EINVAL;
    }
    const unsigned __int128 ulen = (unsigned __int128)len;
    // The products are formed in 128 bits so that the shifts cannot overflow. At 64 KiB
    // granularity the first bound is 2^29 * 2^16 = 2^45 bytes, 32 TiB; a larger disk needs a
    // coarser bitmap.
    if (ulen > ((unsigned __int128)BME_MAX_PHYS_SIZE << granularity_bits) ||
        ulen > ((unsigned __int128)BME_MAX_TABLE_SIZE * s->cluster_size << granularity_bits)) {
        error_setg(errp, "Too much space will be occupied by the bitmap. "
                         "Use larger granularity");
        return -EINVAL;
    }
    if (strlen(name) > BME_MAX_NAME_SIZE) {
        error_setg(errp, "Name length exceeds maximum (%u characters)", BME_MAX_NAME_SIZE);
        return -EINVAL;
    }
    return 0;
}

/* Writes the dirty ranges of bitmap into new data clusters; the table
 * (host order, *table_size entries, caller frees) or null with errp. */
static uint64_t *store_bitmap_data(BlockDriverState *bs, BdrvDirtyBitmap *bitmap,
                                   uint32_t *table_size, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const char *bm_name = bdrv_dirty_bitmap_name(bitmap);
    const uint64_t bm_size = (uint64_t)bdrv_dirty_bitmap_size(bitmap);
    const uint64_t tb_size =
        size_to_clusters(s, bdrv_dirty_bitmap_serialization_size(bitmap, 0, bm_size));

    if (tb_size > BME_MAX_TABLE_SIZE || tb_size * s->cluster_size > BME_MAX_PHYS_SIZE) {
        error_setg(errp, "Bitmap '%s' is too big", bm_name);
        return nullptr;
    }
    // Zeroed entries already mean clear ranges, so only the ranges with dirty bits need a cluster
    // and a write.
    uint64_t *tb = g_try_new0(uint64_t, tb_size ?: 1);
    if (!tb) {
        error_setg(errp, "No memory");
        return nullptr;
    }

    if (bm_size == 0) {
        /* A table has at least one entry: nothing to store it in. */
        error_setg(errp, "Bitmap '%s' covers no data and cannot be stored", bm_name);
        g_free(tb);
        return nullptr;
    }
    BdrvDirtyBitmapIter *dbi = bdrv_dirty_iter_new(bitmap);
    uint8_t *buf = (uint8_t *)g_malloc(s->cluster_size);
    const uint64_t limit = bytes_covered_by_bitmap_cluster(s, bitmap);
    int64_t offset;
    int ret;

    // Each round writes the whole cluster around the next dirty offset. With 32 GiB per cluster,
    // an offset of 40 GiB gives cluster 1, start 32 GiB and end 64 GiB, or the disk end if that
    // comes first.
    while ((offset = bdrv_dirty_iter_next(dbi)) >= 0) {
        const uint64_t cluster = (uint64_t)offset / limit;
        const uint64_t start = cluster * limit;
        const uint64_t end = MIN(bm_size, start + limit);
        const uint64_t write_size = bdrv_dirty_bitmap_serialization_size(bitmap, start,
                                                                         end - start);
        yvor_assert(write_size <= (uint64_t)s->cluster_size);

        const int64_t off = qcow2_alloc_clusters(bs, s->cluster_size);
        if (off < 0) {
            error_setg_errno(errp, (int)-off, "Failed to allocate clusters for bitmap '%s'",
                             bm_name);
            goto fail;
        }
        // Entered before the write, so a failure from here on frees this cluster together with the
        // earlier ones. The offset is cluster aligned, which leaves the flag and reserved bits
        // zero.
        tb[cluster] = (uint64_t)off;

        bdrv_dirty_bitmap_serialize_part(bitmap, buf, start, end - start);
        // The last part may not fill the buffer. The rest is cleared so that bits of the previous
        // round do not reach the disk.
        if (write_size < (uint64_t)s->cluster_size) {
            memset(buf + write_size, 0, s->cluster_size - write_size);
        }
        ret = qcow2_pre_write_overlap_check(bs, 0, off, s->cluster_size);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Qcow2 overlap check failed");
            goto fail;
        }
        ret = bdrv_pwrite(bs->file, off, buf, s->cluster_size);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to write bitmap '%s' to file", bm_name);
            goto fail;
        }
        // Past the last range there is no valid position for the iterator, so the loop ends here.
        if (end >= bm_size) {
            break;
        }
        // Skips the dirty bits just written. Without the jump the next one in the same range would
        // allocate a second cluster for the same entry and lose the first.
        bdrv_set_dirty_iter(dbi, (int64_t)end);
    }

    *table_size = (uint32_t)tb_size;
    g_free(buf);
    bdrv_dirty_iter_free(dbi);
    return tb;

fail:
    clear_bitmap_table(bs, tb, (uint32_t)tb_size);
    g_free(buf);
    bdrv_dirty_iter_free(dbi);
    g_free(tb);
    return nullptr;
}

/* Stores bm's bitmap: data clusters, then its table; bm->table is set. */
static int store_bitmap(BlockDriverState *bs, Qcow2Bitmap *bm, Error **errp)
{
    const char *bm_name = bdrv_dirty_bitmap_name(bm->dirty_bitmap);
    uint32_t tb_size = 0;
    int64_t tb_offset = 0;
    uint64_t *be = nullptr;
    int ret;

    uint64_t *tb = store_bitmap_data(bs, bm->dirty_bitmap, &tb_size, errp);
    // On failure store_bitmap_data has already freed its clusters and set the error, so nothing is
    // left to undo here.
    if (!tb) {
        return -EINVAL;
    }
    yvor_assert(tb_size <= BME_MAX_TABLE_SIZE);
    const size_t tb_bytes = (size_t)tb_size * sizeof(uint64_t);

    tb_offset = qcow2_alloc_clusters(bs, tb_bytes);
    if (tb_offset < 0) {
        error_setg_errno(errp, (int)-tb_offset, "Failed to allocate clusters for bitmap '%s'",
                         bm_name);
        ret = (int)tb_offset;
        tb_offset = 0;
        goto fail;
    }
    ret = qcow2_pre_write_overlap_check(bs, 0, tb_offset, (int64_t)tb_bytes);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Qcow2 overlap check failed");
        goto fail;
    }
    /* A big-endian copy goes out, so that a failure can still free the
     * data clusters from the host-order entries. */
    be = g_new(uint64_t, tb_size);
    for (uint32_t i = 0; i < tb_size; i++) {
        be[i] = cpu_to_be64(tb[i]);
    }
    ret = bdrv_pwrite(bs->file, tb_offset, be, (int)tb_bytes);
    g_free(be);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to write bitmap '%s' to file", bm_name);
        goto fail;
    }
    // The descriptor is filled in only after the table is written. Until then its offset is zero,
    // and the caller's failure path leaves the entry alone.
    g_free(tb);
    bm->table.offset = (uint64_t)tb_offset;
    bm->table.size = tb_size;
    return 0;

fail:
    clear_bitmap_table(bs, tb, tb_size);
    if (tb_offset > 0) {
        qcow2_free_clusters(bs, tb_offset, (int64_t)tb_bytes, QCOW2_DISCARD_OTHER);
    }
    g_free(tb);
    return ret;
}

void qcow2_store_persistent_dirty_bitmaps(BlockDriverState *bs, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    std::vector<Qcow2BitmapTable> drop_tables;
    Qcow2Bitmap *list = nullptr;
    Error *local_err = nullptr;
    uint32_t new_nb = s->nb_bitmaps;
    uint64_t new_dir_size = s->bitmap_directory_size;

    // Leaves the directory and its bitmaps on disk as they are when nothing persistent has
    // changed.
    if (!bdrv_has_changed_persistent_bitmaps(bs)) {
        return;
    }
    if (!node_writable(bs)) {
        error_setg(errp, "No write access");
        return;
    }
    if (s->nb_bitmaps) {
        list = bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, errp);
        if (!list) {
            return;
        }
    }

    /* Collect what is to be stored: the node's order, new ones appended. */
    Qcow2Bitmap **tail = &list;
    // Moves to the end of the loaded list, so new bitmaps are appended and existing entries keep
    // their places.
    while (*tail) {
        tail = &(*tail)->next;
    }
    for (BdrvDirtyBitmap *bitmap = bdrv_dirty_bitmap_next(bs, nullptr); bitmap;
         bitmap = bdrv_dirty_bitmap_next(bs, bitmap)) {
        // A read-only bitmap has not changed since it was loaded or stored, so its entry and table
        // in the image are kept.
        if (!bdrv_dirty_bitmap_get_persistance(bitmap) || bdrv_dirty_bitmap_readonly(bitmap)) {
            continue;
        }
        const char *name = bdrv_dirty_bitmap_name(bitmap);
        const uint32_t granularity = bdrv_dirty_bitmap_granularity(bitmap);

        if (check_constraints_on_bitmap(bs, name, granularity, &local_err) < 0) {
            error_prepend(&local_err, "Bitmap '%s' doesn't satisfy the constraints: ", name);
            error_propagate(errp, local_err);
            goto fail;
        }
        Qcow2Bitmap *bm = find_bitmap_by_name(list, name);
        if (!bm) {
            if (++new_nb > QCOW2_MAX_BITMAPS) {
                error_setg(errp, "Too many persistent bitmaps");
                goto fail;
            }
            // The running size starts from the current directory, so only new names add to it. A
            // replaced entry keeps its name and therefore its size.
            new_dir_size += calc_dir_entry_size(strlen(name), 0);
            if (new_dir_size > QCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
                error_setg(errp, "Bitmap directory is too large");
                goto fail;
            }
            bm = g_new0(Qcow2Bitmap, 1);
            bm->name = g_strdup(name);
            *tail = bm;
            tail = &bm->next;
        } else {
            // The bitmaps this node loaded for writing were marked in use. An entry without the
            // mark holds valid bits that did not come from this writer, and it is not overwritten.
            if (!(bm->flags & BME_FLAG_IN_USE)) {
                error_setg(errp, "Bitmap '%s' already exists in the image", name);
                goto fail;
            }
            // The old table is remembered and not freed yet: the directory on disk names it until
            // the new one takes over. Emptying the entry also keeps the failure path from freeing
            // it.
            drop_tables.push_back(bm->table);
            bm->table = {};
        }
        // This assignment drops the in-use mark, so the new directory declares the bitmap
        // consistent. Entries that are not being stored keep their flags, a leftover in-use mark
        // included.
        bm->flags = bdrv_dirty_bitmap_enabled(bitmap) ? BME_FLAG_AUTO : 0;
        bm->granularity_bits = (uint8_t)ctz32(granularity);
        bm->dirty_bitmap = bitmap;
    }

    // All bitmaps are written to new clusters before the directory is touched. If one fails, the
    // directory on disk still describes the former state.
    for (Qcow2Bitmap *bm = list; bm; bm = bm->next) {
        if (bm->dirty_bitmap && store_bitmap(bs, bm, errp) < 0) {
            goto fail;
        }
    }

    {
        int ret = update_ext_header_and_dir(bs, list);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to update bitmap extension");
            goto fail;
        }
    }

    /* Only now, with the header on the new directory, may the old tables go. */
    for (Qcow2BitmapTable &tb : drop_tables) {
        free_bitmap_clusters(bs, &tb);
    }
    bitmap_list_free(list);
    return;

fail:
    // Undoes only what this call wrote: entries with a dirty bitmap and a table set by
    // store_bitmap. The old tables in drop_tables are still named by the former directory and
    // stay.
    for (Qcow2Bitmap *bm = list; bm; bm = bm->next) {
        if (bm->dirty_bitmap && bm->table.offset) {
            free_bitmap_clusters(bs, &bm->table);
        }
    }
    bitmap_list_free(list);
}

/* ======================================================================
 * Removing, and whether a new one can be stored
 * ====================================================================== */

void qcow2_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (s->nb_bitmaps == 0) {
        return;
    }
    Qcow2Bitmap *list =
        bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, errp);
    if (!list) {
        return;
    }
    // link addresses the pointer that leads to the current entry, so the first entry is unlinked
    // in the same way as any other.
    Qcow2Bitmap **link = &list;
    while (*link && strcmp((*link)->name, name)) {
        link = &(*link)->next;
    }
    Qcow2Bitmap *bm = *link;
    // An unknown name changes nothing and is not an error. Entries marked in use can be removed
    // here too, which is the way to get rid of an inconsistent one.
    if (bm) {
        *link = bm->next;
        // Detached so that freeing bm below does not run on into the rest of the list, which is
        // still needed for the new directory and freed separately. If bm was the only entry, list
        // is now null and the directory is dropped.
        bm->next = nullptr;
        int ret = update_ext_header_and_dir(bs, list);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to update bitmap extension");
        } else {
            // Its clusters are freed only after the header has moved to a directory without the
            // bitmap. If the update failed, the image still lists it and they must stay.
            free_bitmap_clusters(bs, &bm->table);
        }
        bitmap_list_free(bm);
    }
    bitmap_list_free(list);
}

bool qcow2_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                      uint32_t granularity, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    Error *local_err = nullptr;

    // Version 2 headers have no autoclear feature field, and the validity of the stored bitmaps
    // depends on that bit.
    if (s->qcow_version < 3) {
        error_setg(&local_err, "Cannot store dirty bitmaps in qcow2 v2 files");
        goto fail;
    }
    if (check_constraints_on_bitmap(bs, name, granularity, &local_err) < 0) {
        goto fail;
    }
    // Without a directory there is no name to collide with and no entry to count, and
    // bitmap_list_load would reject the empty size.
    if (s->nb_bitmaps == 0) {
        return true;
    }
    if (s->nb_bitmaps >= QCOW2_MAX_BITMAPS) {
        error_setg(&local_err, "Maximum number of persistent bitmaps is already reached");
        goto fail;
    }
    if (s->bitmap_directory_size + calc_dir_entry_size(strlen(name), 0) >
        QCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        error_setg(&local_err, "Not enough space in the bitmap directory");
        goto fail;
    }
    {
        Qcow2Bitmap *list = bitmap_list_load(bs, s->bitmap_directory_offset,
                                             s->bitmap_directory_size, &local_err);
        if (!list) {
            goto fail;
        }
        // Any stored entry with this name blocks it, one marked in use included, so a new bitmap
        // cannot silently take the place of an inconsistent one.
        const bool found = find_bitmap_by_name(list, name) != nullptr;
        bitmap_list_free(list);
        if (found) {
            error_setg(&local_err, "Bitmap with the same name is already stored");
            goto fail;
        }
    }
    return true;

fail:
    // The failures are collected in local_err so that they all get the same prefix before they go
    // to the caller.
    error_prepend(&local_err, "Can't make bitmap '%s' persistent in '%s': ", name,
                  bdrv_get_device_or_node_name(bs));
    error_propagate(errp, local_err);
    return false;
}

/* ======================================================================
 * Counting for the check
 * ====================================================================== */

int qcow2_check_bitmaps_refcounts(BlockDriverState *bs, BdrvCheckResult *res,
                                  void **refcount_table, int64_t *refcount_table_size)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int ret;

    if (s->nb_bitmaps == 0) {
        return 0;
    }
    // The directory's own clusters are counted before it is parsed, so they are accounted for even
    // if its contents turn out to be broken.
    ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                   (int64_t)s->bitmap_directory_offset,
                                   (int64_t)s->bitmap_directory_size);
    if (ret < 0) {
        return ret;
    }
    Qcow2Bitmap *list =
        bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, nullptr);
    if (!list) {
        // An unreadable directory is a corruption, and counting ends because the tables and data
        // clusters can no longer be found.
        res->corruptions++;
        return -EINVAL;
    }
    for (Qcow2Bitmap *bm = list; bm; bm = bm->next) {
        ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                       (int64_t)bm->table.offset,
                                       (int64_t)bm->table.size * (int64_t)sizeof(uint64_t));
        if (ret < 0) {
            break;
        }
        /* A table outside the file is not read (its size came from the
         * image); the range was counted and reported above. */
        if (qcow2_range_in_file(bs, bm->table.offset,
                                (uint64_t)bm->table.size * sizeof(uint64_t)) <= 0) {
            res->corruptions++;
            continue;
        }
        /* Entries are checked one by one below: read the raw table. */
        uint64_t *table = g_try_new(uint64_t, bm->table.size);
        if (!table) {
            // A table that cannot be examined is counted as a corruption and ends the walk, since
            // its data clusters would stay uncounted.
            res->corruptions++;
            ret = -ENOMEM;
            break;
        }
        ret = bdrv_pread(bs->file, (int64_t)bm->table.offset, table,
                         (int)(bm->table.size * sizeof(uint64_t)));
        if (ret < 0) {
            res->corruptions++;
            g_free(table);
            break;
        }
        for (uint32_t i = 0; i < bm->table.size; i++) {
            const uint64_t entry = be64_to_cpu(table[i]);
            const uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
            // One bad entry is counted and skipped while the others are still processed, unlike in
            // bitmap_table_load, which would give up the whole table and leave its remaining
            // clusters uncounted.
            if (check_table_entry(entry, s->cluster_size) < 0) {
                res->corruptions++;
                continue;
            }
            if (offset == 0) {
                continue;
            }
            ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                           (int64_t)offset, s->cluster_size);
            // This leaves only the inner loop; the test after g_free ends the outer one, so the
            // table is freed on this path as well.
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
