/*
 * qcow2 metadata cache: a write-back cache of fixed-size tables (L2 slices,
 * refcount blocks) read from the image file.
 *
 * Callers borrow a table by host offset (qcow2_cache_get), change it in
 * place, mark it dirty and give it back (qcow2_cache_put). Dirty tables are
 * written when evicted or when the cache is written or flushed. Ordering
 * between the two caches of an image is expressed by a dependency: while
 * cache A depends on cache B, B is flushed (written and the file flushed)
 * before any table of A is written (rules R1 and R2 in qcow2-refcount.cc).
 *
 * Invariants: a slot with ref > 0 is never evicted or cleared; a dirty slot
 * has a non-zero offset; a table address handed out is always
 * table_array + i * table_size.
 *
 * Concurrency: no locking inside; every caller holds the image lock, and a
 * borrower keeps its table only while it holds the lock.
 */
#include "yvor/osdep.h"

#include <cinttypes>

#include "qcow2.h"
#include "yvor/oslib.h"

typedef struct Qcow2CachedTable {
    int64_t offset;       /* host offset of the cached table; 0 = slot free */
    uint64_t lru_counter; /* cache lru_counter at the last release; 0 = never */
    int ref;              /* borrowers */
    bool dirty;           /* differs from the file */
} Qcow2CachedTable;

struct Qcow2Cache {
    Qcow2CachedTable *entries;
    Qcow2Cache *depends;   /* flushed before any table of this cache is written */
    int size;
    int table_size;
    bool depends_on_flush; /* the file is flushed before any table is written */
    void *table_array;     /* size * table_size bytes, aligned for the file */
    uint64_t lru_counter;
    uint64_t cache_clean_lru_counter;
};

static inline void *table_addr(Qcow2Cache *c, int i)
{
    return (uint8_t *)c->table_array + (size_t)i * c->table_size;
}

/* The slot of a handed-out table address; anything else is a bug. */
static inline int table_index(Qcow2Cache *c, const void *table)
{
    ptrdiff_t off = (const uint8_t *)table - (const uint8_t *)c->table_array;
    yvor_assert(off >= 0 && off % c->table_size == 0);
    int i = (int)(off / c->table_size);
    yvor_assert(i < c->size);
    return i;
}

static const char *cache_name(BDRVQcow2State *s, Qcow2Cache *c)
{
    if (c == s->refcount_block_cache) {
        return "refcount block";
    } else if (c == s->l2_table_cache) {
        return "L2 table";
    }
    return "unknown";
}

int qcow2_cache_size(const Qcow2Cache *c)
{
    return c->size;
}

unsigned qcow2_cache_table_size(const Qcow2Cache *c)
{
    return (unsigned)c->table_size;
}

Qcow2Cache *qcow2_cache_create(BlockDriverState *bs, int num_tables, unsigned table_size)
{
    BDRVQcow2State *s = qcow2_state(bs);

    yvor_assert(num_tables > 0);
    yvor_assert(table_size >= 512 && (table_size & (table_size - 1)) == 0);
    yvor_assert(table_size <= (unsigned)s->cluster_size);

    Qcow2Cache *c = g_new0(Qcow2Cache, 1);
    c->size = num_tables;
    c->table_size = (int)table_size;
    c->entries = g_try_new0(Qcow2CachedTable, num_tables);
    c->table_array = yvor_try_blockalign(bs->file->bs, (size_t)num_tables * table_size);
    if (!c->entries || !c->table_array) {
        yvor_vfree(c->table_array);
        g_free(c->entries);
        g_free(c);
        return nullptr;
    }
    return c;
}

int qcow2_cache_destroy(Qcow2Cache *c)
{
    for (int i = 0; i < c->size; i++) {
        yvor_assert(c->entries[i].ref == 0);
    }
    yvor_vfree(c->table_array);
    g_free(c->entries);
    g_free(c);
    return 0;
}

static int qcow2_cache_flush_dependency(BlockDriverState *bs, Qcow2Cache *c)
{
    int ret = qcow2_cache_flush(bs, c->depends);
    if (ret < 0) {
        return ret;
    }
    c->depends = nullptr;
    c->depends_on_flush = false;
    return 0;
}

/* Writes one slot back, honouring the cache's dependency first. */
static int qcow2_cache_entry_flush(BlockDriverState *bs, Qcow2Cache *c, int i)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int ret = 0;

    if (!c->entries[i].dirty || !c->entries[i].offset) {
        return 0;
    }
    /* (R1, R2) what this table relies on reaches the disk first. */
    if (c->depends) {
        ret = qcow2_cache_flush_dependency(bs, c);
    } else if (c->depends_on_flush) {
        ret = bdrv_flush(bs->file->bs);
        if (ret >= 0) {
            c->depends_on_flush = false;
        }
    }
    if (ret < 0) {
        return ret;
    }

    /* (R4) the write-back is checked against every other kind of metadata. */
    if (c == s->refcount_block_cache) {
        ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_REFCOUNT_BLOCK, c->entries[i].offset,
                                            c->table_size);
    } else if (c == s->l2_table_cache) {
        ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L2, c->entries[i].offset,
                                            c->table_size);
    } else {
        ret = qcow2_pre_write_overlap_check(bs, 0, c->entries[i].offset, c->table_size);
    }
    if (ret < 0) {
        return ret;
    }

    if (c == s->refcount_block_cache) {
        bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_UPDATE_PART);
    } else if (c == s->l2_table_cache) {
        bdrv_debug_event(bs->file->bs, BLKDBG_L2_UPDATE);
    }
    ret = bdrv_pwrite(bs->file, c->entries[i].offset, table_addr(c, i), c->table_size);
    if (ret < 0) {
        return ret;
    }
    c->entries[i].dirty = false;
    return 0;
}

int qcow2_cache_write(BlockDriverState *bs, Qcow2Cache *c)
{
    int result = 0;
    for (int i = 0; i < c->size; i++) {
        int ret = qcow2_cache_entry_flush(bs, c, i);
        if (ret < 0 && result != -ENOSPC) {
            result = ret;
        }
    }
    return result;
}

int qcow2_cache_flush(BlockDriverState *bs, Qcow2Cache *c)
{
    int result = qcow2_cache_write(bs, c);
    if (result == 0) {
        int ret = bdrv_flush(bs->file->bs);
        if (ret < 0) {
            result = ret;
        }
    }
    return result;
}

int qcow2_cache_set_dependency(BlockDriverState *bs, Qcow2Cache *c, Qcow2Cache *dependency)
{
    int ret;

    if (dependency->depends) {
        ret = qcow2_cache_flush_dependency(bs, dependency);
        if (ret < 0) {
            return ret;
        }
    }
    if (c->depends && c->depends != dependency) {
        ret = qcow2_cache_flush_dependency(bs, c);
        if (ret < 0) {
            return ret;
        }
    }
    c->depends = dependency;
    return 0;
}

void qcow2_cache_depends_on_flush(Qcow2Cache *c)
{
    c->depends_on_flush = true;
}

int qcow2_cache_empty(BlockDriverState *bs, Qcow2Cache *c)
{
    int ret = qcow2_cache_flush(bs, c);
    if (ret < 0) {
        return ret;
    }
    for (int i = 0; i < c->size; i++) {
        yvor_assert(c->entries[i].ref == 0);
        c->entries[i].offset = 0;
        c->entries[i].lru_counter = 0;
    }
    c->lru_counter = 0;
    return 0;
}

static int qcow2_cache_do_get(BlockDriverState *bs, Qcow2Cache *c, uint64_t offset,
                              void **table, bool read_from_disk)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int ret;

    /* Table offsets come from the file: one that cannot be right is
     * corruption, reported like any other (never an assertion). Offset 0
     * is the header. */
    if (offset == 0) {
        qcow2_signal_corruption(bs, true, -1, -1,
                                "Cannot get entry from %s cache: Offset 0 is the image header",
                                cache_name(s, c));
        return -EIO;
    }
    if (offset & (uint64_t)(c->table_size - 1)) {
        qcow2_signal_corruption(bs, true, -1, -1,
                                "Cannot get entry from %s cache: Offset %#" PRIx64
                                " is unaligned",
                                cache_name(s, c), offset);
        return -EIO;
    }

    /* Circular scan from a hashed start slot; remember the unborrowed slot
     * released longest ago (first met on ties). */
    const int start = (int)(((offset / (uint64_t)c->table_size) * 4) % (uint64_t)c->size);
    int i = start;
    int victim = -1;
    uint64_t min_lru = UINT64_MAX;
    do {
        const Qcow2CachedTable *t = &c->entries[i];
        if (t->offset == (int64_t)offset) {
            goto found;
        }
        if (t->ref == 0 && t->lru_counter < min_lru) {
            min_lru = t->lru_counter;
            victim = i;
        }
        if (++i == c->size) {
            i = 0;
        }
    } while (i != start);

    if (victim < 0) {
        /* The driver never borrows more tables at once than the minimum
         * cache sizes allow. */
        yvor_assert_not_reached();
    }
    i = victim;
    ret = qcow2_cache_entry_flush(bs, c, i);
    if (ret < 0) {
        return ret;
    }
    c->entries[i].offset = 0;
    if (read_from_disk) {
        /* A table that would be read from past the end of the file was never
         * written: the entry pointing at it is corrupt. Writing it back
         * would grow the file to wherever the entry points. */
        ret = qcow2_range_in_file(bs, offset, (uint64_t)c->table_size);
        if (ret < 0) {
            return ret;
        }
        if (ret == 0) {
            qcow2_signal_corruption(bs, true, (int64_t)MIN(offset, (uint64_t)INT64_MAX),
                                    c->table_size,
                                    "Cannot get entry from %s cache: Offset %#" PRIx64
                                    " is past the end of the image file",
                                    cache_name(s, c), offset);
            return -EIO;
        }
        if (c == s->l2_table_cache) {
            bdrv_debug_event(bs->file->bs, BLKDBG_L2_LOAD);
        }
        ret = bdrv_pread(bs->file, (int64_t)offset, table_addr(c, i), c->table_size);
        if (ret < 0) {
            return ret;
        }
    }
    c->entries[i].offset = (int64_t)offset;

found:
    c->entries[i].ref++;
    *table = table_addr(c, i);
    return 0;
}

int qcow2_cache_get(BlockDriverState *bs, Qcow2Cache *c, uint64_t offset, void **table)
{
    return qcow2_cache_do_get(bs, c, offset, table, true);
}

int qcow2_cache_get_empty(BlockDriverState *bs, Qcow2Cache *c, uint64_t offset, void **table)
{
    return qcow2_cache_do_get(bs, c, offset, table, false);
}

void qcow2_cache_put(Qcow2Cache *c, void **table)
{
    int i = table_index(c, *table);
    c->entries[i].ref--;
    *table = nullptr;
    if (c->entries[i].ref == 0) {
        c->entries[i].lru_counter = ++c->lru_counter;
    }
    yvor_assert(c->entries[i].ref >= 0);
}

void qcow2_cache_entry_mark_dirty(Qcow2Cache *c, void *table)
{
    int i = table_index(c, table);
    yvor_assert(c->entries[i].offset != 0);
    c->entries[i].dirty = true;
}

void *qcow2_cache_is_table_offset(Qcow2Cache *c, uint64_t offset)
{
    for (int i = 0; i < c->size; i++) {
        if (c->entries[i].offset == (int64_t)offset) {
            return table_addr(c, i);
        }
    }
    return nullptr;
}

void qcow2_cache_discard(Qcow2Cache *c, void *table)
{
    int i = table_index(c, table);
    yvor_assert(c->entries[i].ref == 0);
    c->entries[i].offset = 0;
    c->entries[i].lru_counter = 0;
    c->entries[i].dirty = false;
}

void qcow2_cache_clean_unused(Qcow2Cache *c)
{
    for (int i = 0; i < c->size; i++) {
        Qcow2CachedTable *t = &c->entries[i];
        if (t->ref == 0 && !t->dirty && t->offset && t->lru_counter <= c->cache_clean_lru_counter) {
            t->offset = 0;
            t->lru_counter = 0;
        }
    }
    c->cache_clean_lru_counter = c->lru_counter;
}
