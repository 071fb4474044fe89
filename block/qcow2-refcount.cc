/*
 * qcow2 reference counts and host cluster allocation.
 *
 * Every host cluster has a count: 0 free, 1 used once (writable in place),
 * more than 1 shared (copy on write). Counts live in refcount blocks of one
 * cluster, found through the refcount table; entries are 2^refcount_order
 * bits wide (1 to 64). All metadata goes through the caches of
 * qcow2-cache.cc; only the hook-up of a new block, a new table and the
 * header switch are written directly, synchronously.
 *
 * NOTES ON CRASH SAFETY. The image on disk must stay valid (at worst leak
 * clusters) whatever prefix of our writes reached it. The rules, named
 * where the code keeps them:
 *
 * (R1) A cluster's count is raised on disk before any table that points to
 *      it does: after an increase the L2 cache depends on the refcount-block
 *      cache, so every refcount block is flushed before an L2 table is
 *      written. A crash in between leaks the cluster; it never shares it.
 * (R2) A reference leaves the tables on disk before the count drops: after
 *      a decrease the refcount-block cache depends on the L2 cache. A
 *      cluster whose count reaches 0 is dropped from both caches without
 *      being written, and its discard is sent only after that (or queued
 *      and sent before the space can be reused).
 * (R3) A structure is switched by writing the new one completely and
 *      flushing it, then rewriting only the header field that points to it
 *      (synchronously), and freeing the old one last. Until the header
 *      write the old structure is the valid one.
 * (R4) Every write to the image file that could land on metadata (guest
 *      data, copy-on-write, table growth, cache write-backs) first passes
 *      the overlap checks of qcow2-overlap.cc; a hit refuses the write and
 *      marks the image corrupt instead of damaging it.
 * (R5) With lazy refcounts, the dirty bit is written and flushed before
 *      the first count update is deferred, and cleared only after both
 *      caches have been written and flushed; a failure keeps it set.
 * (R6) A fatal corruption report first writes the corrupt bit, then writes
 *      back what the caches hold (metadata of writes already acknowledged,
 *      each table still passing R4), and only then makes the node unusable.
 * (R7) A new refcount block is on disk before the table entry that hooks it
 *      in, and the table entry before any count that the block holds is
 *      relied on; because the block may land inside a run just found for
 *      data, its creation answers -EAGAIN and the allocation starts again.
 *
 * Concurrency: everything runs under the image lock s->lock; cache
 * operations may yield while their I/O runs.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "qcow2.h"

/* ======================================================================
 * Entry accessors, one pair per width. Sub-byte widths pack from the least
 * significant bit; 16, 32 and 64 bits are big-endian words.
 * ====================================================================== */

static uint64_t get_refcount_ro0(const void *refcount_array, uint64_t index)
{
    return (((const uint8_t *)refcount_array)[index / 8] >> (index % 8)) & 0x1;
}

static void set_refcount_ro0(void *refcount_array, uint64_t index, uint64_t value)
{
    yvor_assert(!(value >> 1));
    uint8_t *p = &((uint8_t *)refcount_array)[index / 8];
    *p = (uint8_t)((*p & ~(0x1 << (index % 8))) | (value << (index % 8)));
}

static uint64_t get_refcount_ro1(const void *refcount_array, uint64_t index)
{
    return (((const uint8_t *)refcount_array)[index / 4] >> (2 * (index % 4))) & 0x3;
}

static void set_refcount_ro1(void *refcount_array, uint64_t index, uint64_t value)
{
    yvor_assert(!(value >> 2));
    uint8_t *p = &((uint8_t *)refcount_array)[index / 4];
    *p = (uint8_t)((*p & ~(0x3 << (2 * (index % 4)))) | (value << (2 * (index % 4))));
}

static uint64_t get_refcount_ro2(const void *refcount_array, uint64_t index)
{
    return (((const uint8_t *)refcount_array)[index / 2] >> (4 * (index % 2))) & 0xf;
}

static void set_refcount_ro2(void *refcount_array, uint64_t index, uint64_t value)
{
    yvor_assert(!(value >> 4));
    uint8_t *p = &((uint8_t *)refcount_array)[index / 2];
    *p = (uint8_t)((*p & ~(0xf << (4 * (index % 2)))) | (value << (4 * (index % 2))));
}

static uint64_t get_refcount_ro3(const void *refcount_array, uint64_t index)
{
    return ((const uint8_t *)refcount_array)[index];
}

static void set_refcount_ro3(void *refcount_array, uint64_t index, uint64_t value)
{
    yvor_assert(!(value >> 8));
    ((uint8_t *)refcount_array)[index] = (uint8_t)value;
}

static uint64_t get_refcount_ro4(const void *refcount_array, uint64_t index)
{
    return ldbe16((const uint8_t *)refcount_array + 2 * index);
}

static void set_refcount_ro4(void *refcount_array, uint64_t index, uint64_t value)
{
    yvor_assert(!(value >> 16));
    stbe16((uint8_t *)refcount_array + 2 * index, (uint16_t)value);
}

static uint64_t get_refcount_ro5(const void *refcount_array, uint64_t index)
{
    return ldbe32((const uint8_t *)refcount_array + 4 * index);
}

static void set_refcount_ro5(void *refcount_array, uint64_t index, uint64_t value)
{
    yvor_assert(!(value >> 32));
    stbe32((uint8_t *)refcount_array + 4 * index, (uint32_t)value);
}

static uint64_t get_refcount_ro6(const void *refcount_array, uint64_t index)
{
    return ldbe64((const uint8_t *)refcount_array + 8 * index);
}

static void set_refcount_ro6(void *refcount_array, uint64_t index, uint64_t value)
{
    stbe64((uint8_t *)refcount_array + 8 * index, value);
}

Qcow2GetRefcountFunc *const get_refcount_funcs[7] = {
    &get_refcount_ro0, &get_refcount_ro1, &get_refcount_ro2, &get_refcount_ro3,
    &get_refcount_ro4, &get_refcount_ro5, &get_refcount_ro6,
};

Qcow2SetRefcountFunc *const set_refcount_funcs[7] = {
    &set_refcount_ro0, &set_refcount_ro1, &set_refcount_ro2, &set_refcount_ro3,
    &set_refcount_ro4, &set_refcount_ro5, &set_refcount_ro6,
};

static int update_refcount(BlockDriverState *bs, int64_t offset, int64_t length,
                           uint64_t addend, bool decrease, enum qcow2_discard_type type);

/* ======================================================================
 * The refcount table
 * ====================================================================== */

static void update_max_refcount_table_index(BDRVQcow2State *s)
{
    uint32_t i = s->refcount_table_size ? s->refcount_table_size - 1 : 0;
    while (i > 0 && (s->refcount_table[i] & REFT_OFFSET_MASK) == 0) {
        i--;
    }
    s->max_refcount_table_index = i;
}

int qcow2_refcount_init(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);

    yvor_assert(s->refcount_order >= 0 && s->refcount_order <= 6);
    s->get_refcount = get_refcount_funcs[s->refcount_order];
    s->set_refcount = set_refcount_funcs[s->refcount_order];

    yvor_assert(s->refcount_table_size <= INT_MAX / sizeof(uint64_t));
    const size_t size2 = (size_t)s->refcount_table_size * sizeof(uint64_t);
    if (s->refcount_table_size == 0) {
        s->refcount_table = nullptr;
        s->max_refcount_table_index = 0;
        return 0;
    }
    s->refcount_table = (uint64_t *)g_try_malloc(size2);
    if (!s->refcount_table) {
        return -ENOMEM;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_REFTABLE_LOAD);
    int ret = bdrv_pread(bs->file, (int64_t)s->refcount_table_offset, s->refcount_table,
                         (int)size2);
    if (ret < 0) {
        return ret;
    }
    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        s->refcount_table[i] = be64_to_cpu(s->refcount_table[i]);
    }
    update_max_refcount_table_index(s);
    return 0;
}

int qcow2_validate_refcount_table(BlockDriverState *bs, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        const uint64_t rb = s->refcount_table[i] & REFT_OFFSET_MASK;
        /* Unaligned blocks and blocks past the end of the file are reported
         * as corruption when used (and repaired by the check). */
        if (rb > (uint64_t)INT64_MAX - (uint64_t)s->cluster_size) {
            error_setg(errp, "Invalid refcount table entry %" PRIu32 ": refcount block offset %#"
                             PRIx64 " is out of range",
                       i, rb);
            return -EINVAL;
        }
    }
    return 0;
}

void qcow2_refcount_close(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    g_free(s->refcount_table);
    s->refcount_table = nullptr;
}

static int load_refcount_block(BlockDriverState *bs, int64_t refcount_block_offset,
                               void **refcount_block)
{
    BDRVQcow2State *s = qcow2_state(bs);
    bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_LOAD);
    return qcow2_cache_get(bs, s->refcount_block_cache, (uint64_t)refcount_block_offset,
                           refcount_block);
}

int qcow2_get_refcount(BlockDriverState *bs, int64_t cluster_index, uint64_t *refcount)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t refcount_table_index = (uint64_t)cluster_index >> s->refcount_block_bits;

    if (refcount_table_index >= s->refcount_table_size) {
        *refcount = 0;
        return 0;
    }
    const uint64_t refcount_block_offset =
        s->refcount_table[refcount_table_index] & REFT_OFFSET_MASK;
    if (!refcount_block_offset) {
        *refcount = 0;
        return 0;
    }
    if (offset_into_cluster(s, refcount_block_offset)) {
        qcow2_signal_corruption(bs, true, -1, -1,
                                "Refblock offset %#" PRIx64 " unaligned (reftable index: %#" PRIx64
                                ")",
                                refcount_block_offset, refcount_table_index);
        return -EIO;
    }

    void *refcount_block;
    int ret = qcow2_cache_get(bs, s->refcount_block_cache, refcount_block_offset,
                              &refcount_block);
    if (ret < 0) {
        return ret;
    }
    const uint64_t block_index = (uint64_t)cluster_index & (s->refcount_block_size - 1);
    *refcount = s->get_refcount(refcount_block, block_index);
    qcow2_cache_put(s->refcount_block_cache, &refcount_block);
    return 0;
}

/* Whether two host offsets are counted by the same refcount block. */
static bool in_same_refcount_block(BDRVQcow2State *s, uint64_t offset_a, uint64_t offset_b)
{
    const int shift = s->cluster_bits + s->refcount_block_bits;
    return (offset_a >> shift) == (offset_b >> shift);
}

static int64_t alloc_clusters_noref(BlockDriverState *bs, uint64_t size);

/*
 * Loads the refcount block for cluster_index into *refcount_block (0), or
 * creates it: then the result is -EAGAIN (R7), with the new block held in
 * *refcount_block when it could be loaded.
 */
static int alloc_refcount_block(BlockDriverState *bs, int64_t cluster_index,
                                void **refcount_block)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t refcount_table_index = (uint64_t)cluster_index >> s->refcount_block_bits;
    int ret;

    bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC);

    if (refcount_table_index < s->refcount_table_size) {
        const uint64_t refcount_block_offset =
            s->refcount_table[refcount_table_index] & REFT_OFFSET_MASK;
        if (refcount_block_offset) {
            if (offset_into_cluster(s, refcount_block_offset)) {
                qcow2_signal_corruption(bs, true, -1, -1,
                                        "Refblock offset %#" PRIx64
                                        " unaligned (reftable index: %#x)",
                                        refcount_block_offset, (unsigned)refcount_table_index);
                return -EIO;
            }
            return load_refcount_block(bs, (int64_t)refcount_block_offset, refcount_block);
        }
    }

    /* A new block. The table about to change may depend on L2 tables. */
    *refcount_block = nullptr;
    ret = qcow2_cache_flush(bs, s->l2_table_cache);
    if (ret < 0) {
        return ret;
    }

    const int64_t new_block = alloc_clusters_noref(bs, (uint64_t)s->cluster_size);
    if (new_block < 0) {
        return (int)new_block;
    }
    if (new_block == 0) {
        qcow2_signal_corruption(bs, true, -1, -1,
                                "Preventing invalid allocation of refcount block at offset 0");
        return -EIO;
    }

    if (in_same_refcount_block(s, (uint64_t)new_block,
                               (uint64_t)cluster_index << s->cluster_bits)) {
        /* The block describes itself. */
        ret = qcow2_cache_get_empty(bs, s->refcount_block_cache, (uint64_t)new_block,
                                    refcount_block);
        if (ret < 0) {
            goto fail;
        }
        memset(*refcount_block, 0, s->cluster_size);
        const uint64_t block_index =
            ((uint64_t)new_block >> s->cluster_bits) & (s->refcount_block_size - 1);
        s->set_refcount(*refcount_block, block_index, 1);
    } else {
        /* Counted in another block (nests at most twice before a block that
         * describes itself), which is on disk before this one is used. */
        ret = update_refcount(bs, new_block, s->cluster_size, 1, false, QCOW2_DISCARD_NEVER);
        if (ret < 0) {
            goto fail;
        }
        ret = qcow2_cache_flush(bs, s->refcount_block_cache);
        if (ret < 0) {
            goto fail;
        }
        ret = qcow2_cache_get_empty(bs, s->refcount_block_cache, (uint64_t)new_block,
                                    refcount_block);
        if (ret < 0) {
            goto fail;
        }
        memset(*refcount_block, 0, s->cluster_size);
    }

    /* (R7) the block is on disk before the table points to it. */
    bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_WRITE);
    qcow2_cache_entry_mark_dirty(s->refcount_block_cache, *refcount_block);
    ret = qcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }

    if (refcount_table_index < s->refcount_table_size) {
        const uint64_t data64 = cpu_to_be64((uint64_t)new_block);
        bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_HOOKUP);
        ret = bdrv_pwrite_sync(bs->file,
                               (int64_t)(s->refcount_table_offset +
                                         refcount_table_index * sizeof(uint64_t)),
                               &data64, sizeof(data64));
        if (ret < 0) {
            goto fail;
        }
        s->refcount_table[refcount_table_index] = (uint64_t)new_block;
        if (s->max_refcount_table_index < refcount_table_index) {
            s->max_refcount_table_index = (uint32_t)refcount_table_index;
        }
        /* The block may sit where the caller meant to put data. */
        return -EAGAIN;
    }

    /* The table is full: build a new one behind all existing coverage. */
    qcow2_cache_put(s->refcount_block_cache, refcount_block);
    bdrv_debug_event(bs->file->bs, BLKDBG_REFTABLE_GROW);
    {
        const uint64_t blocks_used = DIV_ROUND_UP(
            MAX((uint64_t)cluster_index + 1, ((uint64_t)new_block >> s->cluster_bits) + 1),
            (uint64_t)s->refcount_block_size);
        const uint64_t meta_offset =
            blocks_used * (uint64_t)s->refcount_block_size * (uint64_t)s->cluster_size;
        const int64_t table_offset =
            qcow2_refcount_area(bs, meta_offset, 0, false, (int)refcount_table_index,
                                (uint64_t)new_block);
        if (table_offset < 0) {
            ret = (int)table_offset;
            goto fail;
        }
    }
    ret = load_refcount_block(bs, new_block, refcount_block);
    if (ret < 0) {
        goto fail;
    }
    return -EAGAIN;

fail:
    if (*refcount_block) {
        qcow2_cache_put(s->refcount_block_cache, refcount_block);
    }
    return ret;
}

/* ---- refcount metadata sizing ---- */

int64_t qcow2_refcount_metadata_size(int64_t clusters, size_t cluster_size, int refcount_order,
                                     bool generous_increase, uint64_t *refblock_count)
{
    const int64_t refcounts_per_block = (int64_t)(cluster_size * 8) >> refcount_order;
    const int64_t entries_per_cluster = (int64_t)(cluster_size / sizeof(uint64_t));
    int64_t blocks = 0, table = 0, total = clusters, last;

    for (;;) {
        last = total;
        blocks = DIV_ROUND_UP(clusters + table + blocks, refcounts_per_block);
        table = DIV_ROUND_UP(blocks, entries_per_cluster);
        total = clusters + blocks + table;
        if (total != last) {
            continue;
        }
        if (!generous_increase) {
            break;
        }
        /* Once: room for the table to grow by half. */
        clusters += DIV_ROUND_UP(table, 2);
        generous_increase = false;
    }
    if (refblock_count) {
        *refblock_count = (uint64_t)blocks;
    }
    return (blocks + table) * (int64_t)cluster_size;
}

/* ---- building a self-describing area ---- */

int64_t qcow2_refcount_area(BlockDriverState *bs, uint64_t start_offset,
                            uint64_t additional_clusters, bool exact_size,
                            int new_refblock_index, uint64_t new_refblock_offset)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t cluster_size = (uint64_t)s->cluster_size;
    uint64_t total_refblock_count;
    uint64_t *new_table = nullptr;
    int ret;

    yvor_assert(!(start_offset % s->cluster_size));

    qcow2_refcount_metadata_size((int64_t)(start_offset / cluster_size + additional_clusters),
                                 cluster_size, s->refcount_order, !exact_size,
                                 &total_refblock_count);
    /* A table larger than an open accepts would leave an image that can no
     * longer be opened: refuse it here. */
    if (total_refblock_count > QCOW_MAX_REFTABLE_ENTRIES) {
        return -EFBIG;
    }

    const uint64_t area_reftable_index =
        (start_offset / cluster_size) / (uint64_t)s->refcount_block_size;

    uint64_t table_size = exact_size ? total_refblock_count
                                     : total_refblock_count + DIV_ROUND_UP(total_refblock_count, 2);
    table_size = ROUND_UP(table_size, cluster_size / sizeof(uint64_t));
    const uint64_t table_clusters = (table_size * sizeof(uint64_t)) / cluster_size;
    if (table_size > QCOW_MAX_REFTABLE_ENTRIES) {
        return -EFBIG;
    }

    yvor_assert(table_size > 0);
    new_table = g_try_new0(uint64_t, table_size);
    if (!new_table) {
        return -ENOMEM;
    }
    if (s->refcount_table_size) {
        const uint64_t n = MIN(MIN((uint64_t)s->max_refcount_table_index + 1, table_size),
                               (uint64_t)s->refcount_table_size);
        memcpy(new_table, s->refcount_table, n * sizeof(uint64_t));
    }
    if (new_refblock_offset) {
        yvor_assert((uint64_t)new_refblock_index < total_refblock_count);
        new_table[new_refblock_index] = new_refblock_offset;
    }

    /* The missing blocks first, then the table. */
    uint64_t additional_refblock_count = 0;
    for (uint64_t i = area_reftable_index; i < total_refblock_count; i++) {
        if (!new_table[i]) {
            additional_refblock_count++;
        }
    }
    const uint64_t table_offset = start_offset + additional_refblock_count * cluster_size;
    const uint64_t end_offset = table_offset + table_clusters * cluster_size;

    uint64_t block_offset = start_offset;
    for (uint64_t i = area_reftable_index; i < total_refblock_count; i++) {
        void *refblock_data;
        if (new_table[i]) {
            ret = load_refcount_block(bs, (int64_t)new_table[i], &refblock_data);
            if (ret < 0) {
                goto fail;
            }
        } else {
            ret = qcow2_cache_get_empty(bs, s->refcount_block_cache, block_offset,
                                        &refblock_data);
            if (ret < 0) {
                goto fail;
            }
            memset(refblock_data, 0, cluster_size);
            qcow2_cache_entry_mark_dirty(s->refcount_block_cache, refblock_data);
            new_table[i] = block_offset;
            block_offset += cluster_size;
        }

        const uint64_t first_offset_covered = i * (uint64_t)s->refcount_block_size * cluster_size;
        if (first_offset_covered < end_offset) {
            uint64_t j;
            if (first_offset_covered < start_offset) {
                yvor_assert(i == area_reftable_index);
                j = (start_offset - first_offset_covered) / cluster_size;
                yvor_assert(j < (uint64_t)s->refcount_block_size);
            } else {
                j = 0;
            }
            const uint64_t end_index =
                MIN((end_offset - first_offset_covered) / cluster_size,
                    (uint64_t)s->refcount_block_size);
            for (; j < end_index; j++) {
                /* The area lies past everything in use; a count there comes
                 * from a corrupt block on disk. */
                if (s->get_refcount(refblock_data, j) != 0) {
                    qcow2_cache_put(s->refcount_block_cache, &refblock_data);
                    qcow2_signal_corruption(bs, true, -1, -1,
                                            "Cluster %#" PRIx64 " past the end of the image "
                                            "has a non-zero refcount",
                                            first_offset_covered + j * cluster_size);
                    ret = -EIO;
                    goto fail;
                }
                s->set_refcount(refblock_data, j, 1);
            }
            qcow2_cache_entry_mark_dirty(s->refcount_block_cache, refblock_data);
        }
        qcow2_cache_put(s->refcount_block_cache, &refblock_data);
    }
    yvor_assert(block_offset == table_offset);

    /* (R3) blocks, then the table, both flushed, then the header switch. */
    bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_WRITE_BLOCKS);
    ret = qcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }

    for (uint64_t i = 0; i < total_refblock_count; i++) {
        new_table[i] = cpu_to_be64(new_table[i]);
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_WRITE_TABLE);
    ret = bdrv_pwrite_sync(bs->file, (int64_t)table_offset, new_table,
                           (int)(table_size * sizeof(uint64_t)));
    for (uint64_t i = 0; i < total_refblock_count; i++) {
        new_table[i] = be64_to_cpu(new_table[i]);
    }
    if (ret < 0) {
        goto fail;
    }

    {
        uint8_t data[12];
        stbe64(data, table_offset);
        stbe32(data + 8, (uint32_t)table_clusters);
        bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_SWITCH_TABLE);
        ret = bdrv_pwrite_sync(bs->file, offsetof(QCowHeader, refcount_table_offset), data,
                               sizeof(data));
        if (ret < 0) {
            goto fail;
        }
    }

    {
        const uint64_t old_table_offset = s->refcount_table_offset;
        const uint64_t old_table_size = s->refcount_table_size;

        g_free(s->refcount_table);
        s->refcount_table = new_table;
        s->refcount_table_size = (uint32_t)table_size;
        s->refcount_table_offset = table_offset;
        update_max_refcount_table_index(s);

        /* (R3) the old table goes last. */
        qcow2_free_clusters(bs, (int64_t)old_table_offset,
                            (int64_t)(old_table_size * sizeof(uint64_t)), QCOW2_DISCARD_OTHER);
    }
    return (int64_t)end_offset;

fail:
    g_free(new_table);
    return ret;
}

/* ======================================================================
 * The discard queue
 * ====================================================================== */

void qcow2_process_discards(BlockDriverState *bs, int ret)
{
    BDRVQcow2State *s = qcow2_state(bs);

    while (Qcow2DiscardRegion *d = s->discards.pop_head()) {
        if (ret >= 0) {
            /* The result is ignored: a discard is a hint. */
            bdrv_pdiscard(bs->file->bs, (int64_t)d->offset, (int)d->bytes);
        }
        g_free(d);
    }
}

static void update_refcount_discard(BlockDriverState *bs, uint64_t offset, uint64_t length)
{
    BDRVQcow2State *s = qcow2_state(bs);
    Qcow2DiscardRegion *d = nullptr;

    for (Qcow2DiscardRegion *p = s->discards.first; p; p = decltype(s->discards)::next(p)) {
        const uint64_t new_start = MIN(offset, p->offset);
        const uint64_t new_end = MAX(offset + length, p->offset + p->bytes);
        if (new_end - new_start <= length + p->bytes) {
            /* There can't be any overlap, areas ending up here have no
             * references any more and therefore shouldn't get freed another
             * time. */
            yvor_assert(p->bytes + length == new_end - new_start);
            p->offset = new_start;
            p->bytes = new_end - new_start;
            d = p;
            break;
        }
    }
    if (!d) {
        d = g_new0(Qcow2DiscardRegion, 1);
        d->bs = bs;
        d->offset = offset;
        d->bytes = length;
        s->discards.insert_tail(d);
        return;
    }

    /* Merge any region that now touches d. */
    Qcow2DiscardRegion *p = s->discards.first;
    while (p) {
        Qcow2DiscardRegion *next = decltype(s->discards)::next(p);
        if (p != d && p->offset <= d->offset + d->bytes && d->offset <= p->offset + p->bytes) {
            yvor_assert(p->offset == d->offset + d->bytes || d->offset == p->offset + p->bytes);
            s->discards.remove(p);
            d->offset = MIN(d->offset, p->offset);
            d->bytes += p->bytes;
            g_free(p);
        }
        p = next;
    }
}

/* ======================================================================
 * Count updates
 * ====================================================================== */

static int update_refcount(BlockDriverState *bs, int64_t offset, int64_t length,
                           uint64_t addend, bool decrease, enum qcow2_discard_type type)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int64_t start, last, cluster_offset;
    void *refcount_block = nullptr;
    int64_t old_table_index = -1;
    int ret;

    if (length < 0) {
        return -EINVAL;
    } else if (length == 0) {
        return 0;
    }

    if (decrease) {
        /* (R2) L2 tables that dropped their references reach the disk before
         * the lowered counts. */
        ret = qcow2_cache_set_dependency(bs, s->refcount_block_cache, s->l2_table_cache);
        if (ret < 0) {
            return ret;
        }
    }

    start = start_of_cluster(s, offset);
    last = start_of_cluster(s, offset + length - 1);
    for (cluster_offset = start; cluster_offset <= last; cluster_offset += s->cluster_size) {
        const int64_t cluster_index = cluster_offset >> s->cluster_bits;
        const int64_t table_index = cluster_index >> s->refcount_block_bits;

        if (!refcount_block || table_index != old_table_index) {
            if (refcount_block) {
                qcow2_cache_put(s->refcount_block_cache, &refcount_block);
            }
            /* A count without a block is 0 and cannot drop: the offset came
             * from a corrupt entry (possibly far past the file), and making
             * a block for it would only grow the file. */
            if (decrease && ((uint64_t)table_index >= s->refcount_table_size ||
                             !(s->refcount_table[table_index] & REFT_OFFSET_MASK))) {
                ret = -EINVAL;
                goto fail;
            }
            ret = alloc_refcount_block(bs, cluster_index, &refcount_block);
            /* Allocating a block may have used clusters of the run the
             * caller found: its search restarts from there. */
            if (ret == -EAGAIN && s->free_cluster_index > (uint64_t)(start >> s->cluster_bits)) {
                s->free_cluster_index = (uint64_t)(start >> s->cluster_bits);
            }
            if (ret < 0) {
                goto fail;
            }
        }
        old_table_index = table_index;

        qcow2_cache_entry_mark_dirty(s->refcount_block_cache, refcount_block);

        {
            const uint64_t block_index = (uint64_t)cluster_index & (s->refcount_block_size - 1);
            uint64_t refcount = s->get_refcount(refcount_block, block_index);
            if (decrease ? (refcount - addend > refcount)
                         : (refcount + addend < refcount || refcount + addend > s->refcount_max)) {
                ret = -EINVAL;
                goto fail;
            }
            refcount = decrease ? refcount - addend : refcount + addend;
            if (refcount == 0 && (uint64_t)cluster_index < s->free_cluster_index) {
                s->free_cluster_index = (uint64_t)cluster_index;
            }
            s->set_refcount(refcount_block, block_index, refcount);

            if (refcount == 0) {
                s->freed_before_l2_flush = true;
                /* A freed cluster may be handed out whole by the next
                 * allocation: compressed data must not go on filling it. */
                if (s->free_byte_offset &&
                    (int64_t)(s->free_byte_offset >> s->cluster_bits) == cluster_index) {
                    s->free_byte_offset = 0;
                }
                /* (R2) a freed table is forgotten, never written back. */
                void *table = qcow2_cache_is_table_offset(s->refcount_block_cache,
                                                          (uint64_t)cluster_offset);
                if (table) {
                    qcow2_cache_put(s->refcount_block_cache, &refcount_block);
                    old_table_index = -1;
                    qcow2_cache_discard(s->refcount_block_cache, table);
                }
                table = qcow2_cache_is_table_offset(s->l2_table_cache, (uint64_t)cluster_offset);
                if (table) {
                    qcow2_cache_discard(s->l2_table_cache, table);
                }
                if (s->discard_passthrough[type]) {
                    update_refcount_discard(bs, (uint64_t)cluster_offset,
                                            (uint64_t)s->cluster_size);
                }
            }
        }
    }
    ret = 0;

fail:
    if (!s->cache_discards) {
        qcow2_process_discards(bs, ret);
    }
    if (refcount_block) {
        qcow2_cache_put(s->refcount_block_cache, &refcount_block);
    }
    if (ret < 0) {
        /* Undo what was changed (best effort; the first failure counts). */
        int dummy = update_refcount(bs, offset, cluster_offset - offset, addend, !decrease,
                                    QCOW2_DISCARD_NEVER);
        (void)dummy;
    }
    return ret;
}

int qcow2_update_cluster_refcount(BlockDriverState *bs, int64_t cluster_index,
                                  uint64_t addend, bool decrease,
                                  enum qcow2_discard_type type)
{
    BDRVQcow2State *s = qcow2_state(bs);
    return update_refcount(bs, cluster_index << s->cluster_bits, 1, addend, decrease, type);
}

/* ======================================================================
 * Allocation
 * ====================================================================== */

/*
 * (R2) Before a freed cluster is handed out again, the tables that dropped
 * their references to it are on disk: else a crash could keep the old
 * reference next to the new contents (another offset's data, or a table,
 * read by the guest). Tables other than L2 are written directly, and the
 * flush covers them too.
 */
static int flush_freed_references(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    if (!s->freed_before_l2_flush) {
        return 0;
    }
    int ret = qcow2_cache_flush(bs, s->l2_table_cache);
    if (ret < 0) {
        return ret;
    }
    s->freed_before_l2_flush = false;
    return 0;
}

/* Finds `size` bytes of contiguous free clusters without claiming them. */
static int64_t alloc_clusters_noref(BlockDriverState *bs, uint64_t size)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t refcount;
    int ret;

    ret = flush_freed_references(bs);
    if (ret < 0) {
        return ret;
    }
    if (s->cache_discards) {
        /* (R2) queued ranges reach the file before their clusters can be
         * reused, and after the references to them are gone. */
        qcow2_process_discards(bs, 0);
    }

    const uint64_t nb_clusters = size_to_clusters(s, size);
retry:
    for (uint64_t i = 0; i < nb_clusters; i++) {
        const uint64_t next_cluster_index = s->free_cluster_index++;
        ret = qcow2_get_refcount(bs, (int64_t)next_cluster_index, &refcount);
        if (ret < 0) {
            return ret;
        } else if (refcount != 0) {
            goto retry;
        }
    }

    /* Offsets must stay representable as signed 64-bit numbers. */
    if (s->free_cluster_index > 0 &&
        s->free_cluster_index - 1 > ((uint64_t)INT64_MAX >> s->cluster_bits)) {
        return -EFBIG;
    }
    return (int64_t)((s->free_cluster_index - nb_clusters) << s->cluster_bits);
}

int64_t qcow2_alloc_clusters(BlockDriverState *bs, uint64_t size)
{
    int64_t offset;
    int ret;

    bdrv_debug_event(bs->file->bs, BLKDBG_CLUSTER_ALLOC);
    do {
        offset = alloc_clusters_noref(bs, size);
        if (offset < 0) {
            return offset;
        }
        ret = update_refcount(bs, offset, (int64_t)size, 1, false, QCOW2_DISCARD_NEVER);
    } while (ret == -EAGAIN);

    if (ret < 0) {
        return ret;
    }
    return offset;
}

int64_t qcow2_alloc_clusters_at(BlockDriverState *bs, uint64_t offset, int64_t nb_clusters)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t refcount;
    int64_t i;
    int ret;

    yvor_assert(nb_clusters >= 0);
    if (nb_clusters == 0) {
        return 0;
    }
    ret = flush_freed_references(bs);
    if (ret < 0) {
        return ret;
    }
    do {
        uint64_t cluster_index = offset >> s->cluster_bits;
        for (i = 0; i < nb_clusters; i++) {
            ret = qcow2_get_refcount(bs, (int64_t)cluster_index++, &refcount);
            if (ret < 0) {
                return ret;
            } else if (refcount != 0) {
                break;
            }
        }
        ret = update_refcount(bs, (int64_t)offset, i << s->cluster_bits, 1, false,
                              QCOW2_DISCARD_NEVER);
    } while (ret == -EAGAIN);

    if (ret < 0) {
        return ret;
    }
    return i;
}

int64_t qcow2_alloc_bytes(BlockDriverState *bs, int size)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int64_t offset;
    int64_t free_in_cluster;
    int ret;

    bdrv_debug_event(bs->file->bs, BLKDBG_CLUSTER_ALLOC_BYTES);
    yvor_assert(size > 0 && size <= s->cluster_size);
    yvor_assert(!s->free_byte_offset || offset_into_cluster(s, s->free_byte_offset));

    offset = (int64_t)s->free_byte_offset;
    if (offset) {
        uint64_t refcount;
        ret = qcow2_get_refcount(bs, offset >> s->cluster_bits, &refcount);
        if (ret < 0) {
            return ret;
        }
        if (refcount == s->refcount_max) {
            /* The cluster cannot take another user. */
            offset = 0;
        }
    }

    free_in_cluster = s->cluster_size - offset_into_cluster(s, offset);
    do {
        if (!offset || free_in_cluster < size) {
            const int64_t new_cluster = alloc_clusters_noref(bs, (uint64_t)s->cluster_size);
            if (new_cluster < 0) {
                return new_cluster;
            }
            if (new_cluster == 0) {
                qcow2_signal_corruption(bs, true, -1, -1,
                                        "Preventing invalid allocation of compressed cluster "
                                        "at offset 0");
                return -EIO;
            }
            if (!offset || ROUND_UP(offset, (int64_t)s->cluster_size) != new_cluster) {
                offset = new_cluster;
                free_in_cluster = s->cluster_size;
            } else {
                /* The data may run on into the next cluster. */
                free_in_cluster += s->cluster_size;
            }
        }
        yvor_assert(offset);
        ret = update_refcount(bs, offset, size, 1, false, QCOW2_DISCARD_NEVER);
        if (ret < 0) {
            offset = 0;
        }
    } while (ret == -EAGAIN);
    if (ret < 0) {
        return ret;
    }

    /* (R1) the new counts reach the disk before the L2 tables using them. */
    ret = qcow2_cache_set_dependency(bs, s->l2_table_cache, s->refcount_block_cache);
    if (ret < 0) {
        return ret;
    }

    s->free_byte_offset = (uint64_t)(offset + size);
    if (!offset_into_cluster(s, s->free_byte_offset)) {
        s->free_byte_offset = 0;
    }
    return offset;
}

void qcow2_free_clusters(BlockDriverState *bs, int64_t offset, int64_t size,
                         enum qcow2_discard_type type)
{
    bdrv_debug_event(bs->file->bs, BLKDBG_CLUSTER_FREE);
    int ret = update_refcount(bs, offset, size, 1, true, type);
    if (ret < 0) {
        fprintf(stderr, "qcow2_free_clusters failed: %s\n", strerror(-ret));
        /* The clusters leak; that is safe. */
    }
}

void qcow2_free_any_clusters(BlockDriverState *bs, uint64_t l2_entry, int nb_clusters,
                             enum qcow2_discard_type type)
{
    BDRVQcow2State *s = qcow2_state(bs);

    switch (qcow2_get_cluster_type(l2_entry)) {
    case QCOW2_CLUSTER_COMPRESSED: {
        const int nb_csectors = (int)((l2_entry >> s->csize_shift) & (uint64_t)s->csize_mask) + 1;
        qcow2_free_clusters(bs, (l2_entry & s->cluster_offset_mask) & ~QCOW2_CSECTOR_MASK,
                            nb_csectors * QCOW2_CSECTOR_SIZE, type);
        break;
    }
    case QCOW2_CLUSTER_NORMAL:
    case QCOW2_CLUSTER_ZERO_ALLOC:
        if (offset_into_cluster(s, l2_entry & L2E_OFFSET_MASK)) {
            qcow2_signal_corruption(bs, false, -1, -1, "Cannot free unaligned cluster %#" PRIx64,
                                    (uint64_t)(l2_entry & L2E_OFFSET_MASK));
        } else {
            qcow2_free_clusters(bs, (int64_t)(l2_entry & L2E_OFFSET_MASK),
                                (int64_t)nb_clusters << s->cluster_bits, type);
        }
        break;
    case QCOW2_CLUSTER_ZERO_PLAIN:
    case QCOW2_CLUSTER_UNALLOCATED:
        break;
    }
}

/* ======================================================================
 * Writing the caches
 * ====================================================================== */

int qcow2_write_caches(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int ret;

    if (s->l2_table_cache) {
        ret = qcow2_cache_write(bs, s->l2_table_cache);
        if (ret < 0) {
            return ret;
        }
    }
    /* (R5) with the dirty bit set the counts may stay behind. */
    if (s->refcount_block_cache && !(s->incompatible_features & QCOW2_INCOMPAT_DIRTY)) {
        ret = qcow2_cache_write(bs, s->refcount_block_cache);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

int qcow2_flush_caches(BlockDriverState *bs)
{
    int ret = qcow2_write_caches(bs);
    if (ret < 0) {
        return ret;
    }
    return bdrv_flush(bs->file->bs);
}
