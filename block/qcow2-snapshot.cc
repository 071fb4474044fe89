/*
 * qcow2 internal snapshots: the snapshot table on disk and in memory.
 *
 * The table starts at snapshots_offset and holds nb_snapshots entries, each
 * at the next multiple of 8 bytes: a 40-byte fixed part (QCowSnapshotHeader),
 * extra data (QCowSnapshotExtraData when 16 bytes; a reader takes what is
 * there and skips the rest), the ID and the name (not terminated). The whole
 * table may not extend more than QCOW_MAX_SNAPSHOT_TABLE_BYTES past its
 * start, which bounds what a hostile image can make us allocate.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <climits>
#include <unordered_map>
#include <vector>

#include "qcow2.h"

#include "block/snapshot.h"
#include "yvor/bitops.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/oslib.h"

// The reader and the writer both refuse a table that passes this limit, with -EFBIG. Staying under
// it also keeps the table's size within an int, which snapshots_size and the single write request
// depend on.
#define QCOW_MAX_SNAPSHOT_TABLE_BYTES 0x4000000ull /* 64 MiB */

// Fixed part of an entry as it lies on disk, big-endian. The code never casts a buffer to this
// type: reader and writer address the fields by the byte offsets noted here, and the type supplies
// the size and documents the layout.
typedef struct QCowSnapshotHeader {
    uint64_t l1_table_offset; /*  0 */
    uint32_t l1_size;         /*  8 */
    uint16_t id_str_size;     /* 12 */
    uint16_t name_size;       /* 14 */
    uint32_t date_sec;        /* 16 */
    uint32_t date_nsec;       /* 20 */
    uint64_t vm_clock_nsec;   /* 24 */
    uint32_t vm_state_size;   /* 32 */
    uint32_t extra_data_size; /* 36 */
} QCowSnapshotHeader;
// These checks pin the layout that the literal offsets in qcow2_read_snapshots() and
// qcow2_write_snapshots() assume. A field added or moved here has to be changed in both of them
// too.
static_assert(sizeof(QCowSnapshotHeader) == 40);
static_assert(offsetof(QCowSnapshotHeader, vm_clock_nsec) == 24);
static_assert(offsetof(QCowSnapshotHeader, extra_data_size) == 36);

// Extra data in the length the writer produces. Entries read from an image may carry less or more,
// so each field counts only when extra_data_size reaches its end: 8 for the first, 16 for the
// second.
typedef struct QCowSnapshotExtraData {
    uint64_t vm_state_size_large; /* 0 */
    uint64_t disk_size;           /* 8 */
} QCowSnapshotExtraData;
static_assert(sizeof(QCowSnapshotExtraData) == 16);

// Also serves as the cleanup of a half-finished read: the array starts zeroed, so entries not
// reached yet hold null strings, which g_free() accepts. Pointer and count are reset together, so
// a second call does nothing.
void qcow2_free_snapshots(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (s->snapshots) {
        for (unsigned i = 0; i < s->nb_snapshots; i++) {
            g_free(s->snapshots[i].name);
            g_free(s->snapshots[i].id_str);
        }
    }
    // The strings have to go first, because the array holds the only pointers to them.
    g_free(s->snapshots);
    s->snapshots = nullptr;
    s->nb_snapshots = 0;
}

/* Reads the table through a window of large file reads: the entries are
 * small, and one file request per field made a table of 65535 entries take
 * seconds to open. A window never extends past the end of the file further
 * than the bytes asked for. */
typedef struct SnapshotTableReader {
    BlockDriverState *bs;
    // Negative when the length could not be determined. The checks against the end of the file are
    // then skipped, and reads fetch just the bytes asked for.
    int64_t file_len;
    // The window covers file bytes [start, start + len). A len of 0 means that nothing is
    // buffered, which is also the initial state.
    uint64_t start; /* file offset of buf[0] */
    size_t len;     /* valid bytes in buf */
    uint8_t *buf;   /* SNAPSHOT_READ_WINDOW bytes */
} SnapshotTableReader;

// Upper bound of one file request and the size of buf. A read longer than this is served in
// several rounds of the loop below.
#define SNAPSHOT_READ_WINDOW 65536

/* Copies n bytes at file offset `offset` to dst: 0 or a negative error. */
static int snapshot_table_read(SnapshotTableReader *r, uint64_t offset, void *dst, size_t n)
{
    uint8_t *out = (uint8_t *)dst;
    while (n > 0) {
        // The order of the two tests matters: the subtraction is unsigned and would wrap for an
        // offset before the window.
        if (offset >= r->start && offset - r->start < r->len) {
            // Takes what the window still holds and leaves the rest to the next round. With start
            // 0, len 65536 and a 40-byte read at 65520, 16 bytes are copied here and 24 come from
            // the next window.
            const size_t avail = MIN(n, (size_t)(r->len - (offset - r->start)));
            memcpy(out, r->buf + (offset - r->start), avail);
            out += avail;
            offset += avail;
            n -= avail;
            continue;
        }
        if (r->file_len >= 0 && offset >= (uint64_t)r->file_len) {
            /* Past the end the file reads as zeroes: no request for each
             * field of a table that claims more entries than the file has. */
            memset(out, 0, n);
            return 0;
        }
        // Reads ahead to a full window, but not past the end of the file unless the request itself
        // does. In a file of 100000 bytes, 40 bytes wanted at 90000 fetch the remaining 10000; 40
        // wanted at 99990 fetch exactly 40.
        const size_t wanted = MIN(n, (size_t)SNAPSHOT_READ_WINDOW);
        size_t chunk = wanted;
        if (r->file_len >= 0 && offset < (uint64_t)r->file_len) {
            chunk = MAX(wanted, (size_t)MIN((uint64_t)SNAPSHOT_READ_WINDOW,
                                            (uint64_t)r->file_len - offset));
        }
        const int ret = bdrv_pread(r->bs->file, (int64_t)offset, r->buf, (int)chunk);
        if (ret < 0) {
            // The failed request may have overwritten part of buf, so the old window must not be
            // used again.
            r->len = 0;
            return ret;
        }
        r->start = offset;
        r->len = chunk;
    }
    return 0;
}

// Walks the entries in order, since each one's position follows from the lengths in the one
// before. On success the strings and the array belong to the state until qcow2_free_snapshots();
// on a failure inside the loop everything read so far is dropped and the image state lists no
// snapshots.
int qcow2_read_snapshots(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t offset;
    int ret;

    if (!s->nb_snapshots) {
        s->snapshots = nullptr;
        s->snapshots_size = 0;
        return 0;
    }

    // One reader serves the whole table, so consecutive small fields mostly come out of the same
    // window. Its buffer is released on both the success and the fail path.
    SnapshotTableReader r = {bs, bdrv_getlength(bs->file->bs), 0, 0,
                             (uint8_t *)g_try_malloc(SNAPSHOT_READ_WINDOW)};
    if (!r.buf) {
        return -ENOMEM;
    }

    /* nb_snapshots was bounded at open (the table check), so this array is
     * bounded too; the texts are bounded by the table limit below. */
    offset = s->snapshots_offset;
    // Zeroed because the fail path frees id_str and name of every entry, including those the loop
    // has not filled.
    s->snapshots = g_new0(QCowSnapshot, s->nb_snapshots);

    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        QCowSnapshot *sn = &s->snapshots[i];
        uint8_t hbuf[sizeof(QCowSnapshotHeader)];
        // Zeroed so that a short extra part leaves defined bytes behind.
        uint8_t ebuf[sizeof(QCowSnapshotExtraData)] = {};

        // Entries are padded at their front, not their end: one that ends at byte 58 of the table
        // is followed by one at 64, while the last entry leaves no padding after it.
        offset = ROUND_UP(offset, 8);
        ret = snapshot_table_read(&r, offset, hbuf, sizeof(hbuf));
        if (ret < 0) {
            goto fail;
        }
        offset += sizeof(hbuf);

        sn->l1_table_offset = ldbe64(hbuf + 0);
        sn->l1_size = ldbe32(hbuf + 8);
        const uint32_t id_str_size = ldbe16(hbuf + 12);
        const uint32_t name_size = ldbe16(hbuf + 14);
        sn->date_sec = ldbe32(hbuf + 16);
        sn->date_nsec = ldbe32(hbuf + 20);
        sn->vm_clock_nsec = ldbe64(hbuf + 24);
        // Provisional: the 32-bit value stands only for entries whose extra data lacks the 64-bit
        // size.
        sn->vm_state_size = ldbe32(hbuf + 32);
        const uint32_t extra_data_size = ldbe32(hbuf + 36);

        /* Check the bound before reading what the entry claims. */
        if ((uint64_t)extra_data_size + id_str_size + name_size >
            QCOW_MAX_SNAPSHOT_TABLE_BYTES - (offset - s->snapshots_offset)) {
            ret = -EFBIG;
            goto fail;
        }
        /* The texts are allocated from what the entry claims: an entry that
         * runs past the end of the file is refused instead. */
        if (r.file_len >= 0 &&
            offset + extra_data_size + id_str_size + name_size > (uint64_t)r.file_len) {
            ret = -EINVAL;
            goto fail;
        }

        // Only the first 16 bytes are understood. With 24 bytes of extra data, 16 are read here
        // and the offset still advances by 24, so the ID is found behind the unknown part.
        const uint32_t extra_read = MIN(extra_data_size, (uint32_t)sizeof(ebuf));
        if (extra_read) {
            ret = snapshot_table_read(&r, offset, ebuf, extra_read);
            if (ret < 0) {
                goto fail;
            }
        }
        offset += extra_data_size;
        // An entry with 8 bytes of extra data has the large state size but no disk size, so it
        // takes the first branch and then the fallback, which assumes the current size of the
        // disk.
        if (extra_data_size >= 8) {
            sn->vm_state_size = ldbe64(ebuf + 0);
        }
        if (extra_data_size >= 16) {
            sn->disk_size = ldbe64(ebuf + 8);
        } else {
            sn->disk_size = (uint64_t)bs->total_sectors * 512;
        }

        // Neither text is terminated on disk, so one byte more is allocated for the terminator. A
        // length of 0 gives an empty string, not a null pointer, and the lookups can call strcmp()
        // without a check.
        sn->id_str = (char *)g_malloc(id_str_size + 1);
        ret = snapshot_table_read(&r, offset, sn->id_str, id_str_size);
        if (ret < 0) {
            goto fail;
        }
        offset += id_str_size;
        sn->id_str[id_str_size] = '\0';

        sn->name = (char *)g_malloc(name_size + 1);
        ret = snapshot_table_read(&r, offset, sn->name, name_size);
        if (ret < 0) {
            goto fail;
        }
        offset += name_size;
        sn->name[name_size] = '\0';

        // Measured again with the texts included, so the limit holds for the whole table after
        // each entry and not just for the sizes a single entry claims.
        if (offset - s->snapshots_offset > QCOW_MAX_SNAPSHOT_TABLE_BYTES) {
            ret = -EFBIG;
            goto fail;
        }
    }

    yvor_assert(offset - s->snapshots_offset <= INT_MAX);
    // The exact length without trailing padding. qcow2_write_snapshots() frees this many bytes at
    // snapshots_offset once a new table has replaced this one.
    s->snapshots_size = (int)(offset - s->snapshots_offset);
    g_free(r.buf);
    return 0;

fail:
    g_free(r.buf);
    qcow2_free_snapshots(bs);
    return ret;
}

/* ======================================================================
 * Lookup
 * ====================================================================== */

int find_snapshot_by_id_and_name(BlockDriverState *bs, const char *id, const char *name)
{
    BDRVQcow2State *s = qcow2_state(bs);

    // Without this test an entry would match with neither criterion given, and the first snapshot
    // would be returned for no request at all.
    if (!id && !name) {
        return -1;
    }
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        const QCowSnapshot *sn = &s->snapshots[i];
        // A null argument matches everything, so passing both demands that both agree. The first
        // match wins when several snapshots carry the same name.
        if ((!id || !strcmp(sn->id_str, id)) && (!name || !strcmp(sn->name, name))) {
            return (int)i;
        }
    }
    return -1;
}

// IDs take precedence over names. If one snapshot has the ID "2" and another is named "2", the
// argument "2" selects the first, wherever the two stand in the table.
int find_snapshot_by_id_or_name(BlockDriverState *bs, const char *id_or_name)
{
    const int ret = find_snapshot_by_id_and_name(bs, id_or_name, nullptr);
    return ret >= 0 ? ret : find_snapshot_by_id_and_name(bs, nullptr, id_or_name);
}

/* ======================================================================
 * Counting a snapshot's tree
 * ====================================================================== */

/* Changes the count of every cluster that host bytes [offset, offset +
 * bytes) touch by one. */
static int update_range_refcount(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                 int addend)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t first = offset >> s->cluster_bits;
    // Inclusive index of the last cluster touched, so bytes must be at least 1; the caller passes
    // 512 or more. With 64 KiB clusters, 1024 bytes at 0x5fe00 end at 0x601ff and touch clusters 5
    // and 6.
    const uint64_t last = (offset + bytes - 1) >> s->cluster_bits;

    for (uint64_t c = first; c <= last; c++) {
        int ret = qcow2_update_cluster_refcount(bs, (int64_t)c, 1, addend < 0,
                                                QCOW2_DISCARD_SNAPSHOT);
        // Clusters counted before the failure keep their new count; nothing is rolled back here.
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Adds addend to the count of every data cluster and L2 table the L1 table reaches, and recomputes
// the COPIED flags from the resulting counts. With addend 0 the counts stay and only the flags are
// brought up to date. The L1 table's own clusters are not counted here: callers allocate and free
// those. An error stops the walk where it is, with the earlier changes kept.
int qcow2_update_snapshot_refcount(BlockDriverState *bs, int64_t l1_table_offset, int l1_size,
                                   int addend)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t *l1_table = nullptr;
    uint64_t *l2_slice = nullptr;
    bool l1_allocated = false, l1_modified = false;
    int ret = 0;

    yvor_assert(addend >= -1 && addend <= 1);
    // Holds back the discards of clusters freed during the walk. They are processed together at
    // the end, where the outcome of the walk is known.
    s->cache_discards = true;

    /* A snapshot's table is never the active one (an empty one may claim
     * its offset): only a walk of the active table uses it in place. */
    if (l1_table_offset != (int64_t)s->l1_table_offset || l1_size != s->l1_size) {
        const size_t l1_bytes = (size_t)l1_size * sizeof(uint64_t);
        // The padding to 512 bytes also gives an empty table a valid, non-null buffer.
        l1_table = (uint64_t *)g_try_malloc0(ROUND_UP(l1_bytes, 512) ?: 512);
        if (!l1_table) {
            ret = -ENOMEM;
            goto out;
        }
        l1_allocated = true;
        if (l1_bytes) {
            ret = bdrv_pread(bs->file, l1_table_offset, l1_table, (int)l1_bytes);
            if (ret < 0) {
                goto out;
            }
            ret = 0;
        }
        for (int i = 0; i < l1_size; i++) {
            l1_table[i] = be64_to_cpu(l1_table[i]);
        }
    } else {
        // Used in place and already in host order, so flag changes made below take effect in the
        // active table in memory at once.
        l1_table = s->l1_table;
    }

    for (int i = 0; i < l1_size; i++) {
        const uint64_t old_l1_entry = l1_table[i];
        uint64_t l2_offset = old_l1_entry & L1E_OFFSET_MASK;
        if (!l2_offset) {
            continue;
        }
        if (offset_into_cluster(s, (int64_t)l2_offset)) {
            qcow2_signal_corruption(bs, true, -1, -1,
                                    "L2 table offset %#" PRIx64 " unaligned (L1 index: %#x)",
                                    l2_offset, i);
            ret = -EIO;
            goto out;
        }

        // An L2 table is cached in slices, each with its own cache entry. The walk holds one slice
        // at a time, and the 8 in the offset below is the size of an L2 entry in bytes.
        const int n_slices = s->l2_size / s->l2_slice_size;
        for (int slice = 0; slice < n_slices; slice++) {
            ret = qcow2_cache_get(bs, s->l2_table_cache,
                                  l2_offset + (uint64_t)slice * s->l2_slice_size * 8,
                                  (void **)&l2_slice);
            if (ret < 0) {
                goto out;
            }
            for (int j = 0; j < s->l2_slice_size; j++) {
                const uint64_t old_entry = be64_to_cpu(l2_slice[j]);
                // The flag is taken off first and put back only if the count turns out to be 1. On
                // a snapshot creation a flagged cluster goes from 1 to 2 and loses the flag; on a
                // deletion the later pass with addend 0 finds 1 again and restores it.
                uint64_t entry = old_entry & ~QCOW2_ENTRY_COPIED;
                uint64_t refcount = 0;

                switch (qcow2_get_cluster_type(entry)) {
                case QCOW2_CLUSTER_COMPRESSED:
                    // A compressed cluster occupies whole 512-byte sectors, and the entry stores
                    // their number minus one. A field value of 2 therefore means 3 sectors, or
                    // 1536 bytes, which may straddle two host clusters.
                    if (addend != 0) {
                        const uint64_t nb_csectors =
                            ((entry >> s->csize_shift) & (uint64_t)s->csize_mask) + 1;
                        ret = update_range_refcount(bs,
                                                    (entry & s->cluster_offset_mask) & ~511ull,
                                                    nb_csectors * 512, addend);
                        if (ret < 0) {
                            goto out;
                        }
                    }
                    refcount = 2; /* never flagged */
                    break;
                case QCOW2_CLUSTER_NORMAL:
                case QCOW2_CLUSTER_ZERO_ALLOC: {
                    const uint64_t host = entry & L2E_OFFSET_MASK;
                    if (offset_into_cluster(s, (int64_t)host)) {
                        qcow2_signal_corruption(
                            bs, true, -1, -1,
                            "Cluster allocation offset %#" PRIx64
                            " unaligned (L2 offset: %#" PRIx64 ", L2 index: %#x)",
                            host, l2_offset, slice * s->l2_slice_size + j);
                        ret = -EIO;
                        goto out;
                    }
                    const int64_t cluster_index = (int64_t)(host >> s->cluster_bits);
                    yvor_assert(cluster_index); /* aligned and non-zero */
                    if (addend != 0) {
                        ret = qcow2_update_cluster_refcount(bs, cluster_index, 1, addend < 0,
                                                            QCOW2_DISCARD_SNAPSHOT);
                        if (ret < 0) {
                            goto out;
                        }
                    }
                    // Read after the update, so that the flag reflects the new count. For the
                    // other types refcount keeps its preset value and the flag stays off.
                    ret = qcow2_get_refcount(bs, cluster_index, &refcount);
                    if (ret < 0) {
                        goto out;
                    }
                    break;
                }
                case QCOW2_CLUSTER_ZERO_PLAIN:
                case QCOW2_CLUSTER_UNALLOCATED:
                    break;
                }

                if (refcount == 1) {
                    entry |= QCOW2_ENTRY_COPIED;
                }
                if (entry != old_entry) {
                    // While counts are being raised, the L2 cache is made to depend on the
                    // refcount cache, so that the raised counts are written out before the entries
                    // that go with them.
                    if (addend > 0) {
                        qcow2_cache_set_dependency(bs, s->l2_table_cache,
                                                   s->refcount_block_cache);
                    }
                    l2_slice[j] = cpu_to_be64(entry);
                    qcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
                }
            }
            qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
        }

        if (addend != 0) {
            // The L2 table's cluster is itself referenced by the L1 entry and shared between
            // snapshots, so it is counted like data. This comes after its entries were walked: on
            // the way down the count may reach 0 and the table be freed.
            ret = qcow2_update_cluster_refcount(bs, (int64_t)(l2_offset >> s->cluster_bits), 1,
                                                addend < 0, QCOW2_DISCARD_SNAPSHOT);
            if (ret < 0) {
                goto out;
            }
        }
        uint64_t refcount;
        ret = qcow2_get_refcount(bs, (int64_t)(l2_offset >> s->cluster_bits), &refcount);
        if (ret < 0) {
            goto out;
        }
        // Same rule as for the data clusters: the flag in an L1 entry says that this L2 table has
        // a single reference. At this point l2_offset holds only the masked offset, so a shared
        // table's entry ends up without it.
        if (refcount == 1) {
            l2_offset |= QCOW2_ENTRY_COPIED;
        }
        if (l2_offset != old_l1_entry) {
            l1_table[i] = l2_offset;
            l1_modified = true;
        }
    }

    // Brings the changed counts and L2 tables to disk before the L1 table that goes with them is
    // written below.
    ret = bdrv_flush(bs);

out:
    // A jump out of the slice loop can leave a slice held; it must be given back, or its cache
    // entry stays pinned.
    if (l2_slice) {
        qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    }
    s->cache_discards = false;
    qcow2_process_discards(bs, ret);

    /* The table of a snapshot being deleted is not rewritten. */
    if (ret == 0 && addend >= 0 && l1_modified) {
        const size_t l1_bytes = (size_t)l1_size * sizeof(uint64_t);
        // Converted in a separate buffer, because l1_table may be the live active table and has to
        // stay in host order.
        uint64_t *be = (uint64_t *)g_try_malloc(l1_bytes);
        if (!be) {
            ret = -ENOMEM;
        } else {
            for (int i = 0; i < l1_size; i++) {
                be[i] = cpu_to_be64(l1_table[i]);
            }
            ret = bdrv_pwrite_sync(bs->file, l1_table_offset, be, (int)l1_bytes);
            ret = ret < 0 ? ret : 0;
            g_free(be);
        }
    }
    if (l1_allocated) {
        g_free(l1_table);
    }
    return ret;
}

/* ======================================================================
 * Writing the table
 * ====================================================================== */

int qcow2_write_snapshots(BlockDriverState *bs)
{
    // The new table is written to fresh clusters and takes effect only with the header update. Up
    // to that point the old table stays intact and referenced, so a crash or an error before it
    // leaves the previous list valid.
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t size = 0;
    int64_t new_offset = -1;
    uint8_t *buf = nullptr;
    uint8_t header[12];
    int ret;

    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        // Must mirror the layout loop below step for step. Two entries with the ID "1" or "2" and
        // a one-letter name take 58 bytes each: the first ends at 58, the second runs from 64 to
        // 122, and size is 122.
        size = ROUND_UP(size, 8);
        size += sizeof(QCowSnapshotHeader) + sizeof(QCowSnapshotExtraData) +
                strlen(s->snapshots[i].id_str) + strlen(s->snapshots[i].name);
        if (size > QCOW_MAX_SNAPSHOT_TABLE_BYTES) {
            return -EFBIG;
        }
    }

    /* The whole table is built in memory and written at once; the gaps
     * between entries are zeroes rather than what the clusters held. */
    buf = (uint8_t *)g_try_malloc0(size ?: 1);
    if (!buf) {
        return -ENOMEM;
    }
    uint64_t pos = 0;
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        const QCowSnapshot *sn = &s->snapshots[i];
        const size_t id_len = strlen(sn->id_str), name_len = strlen(sn->name);
        // The lengths go into 16-bit fields; a longer string would be cut in the field but copied
        // whole, and the entries after it could not be found.
        yvor_assert(id_len <= UINT16_MAX && name_len <= UINT16_MAX);
        // Rounded relative to the table, whereas the reader rounds the file offset. Both agree
        // because the table starts on a cluster boundary, which is a multiple of 8.
        pos = ROUND_UP(pos, 8);
        uint8_t *e = buf + pos;
        stbe64(e + 0, sn->l1_table_offset);
        stbe32(e + 8, sn->l1_size);
        stbe16(e + 12, (uint16_t)id_len);
        stbe16(e + 14, (uint16_t)name_len);
        stbe32(e + 16, sn->date_sec);
        stbe32(e + 20, sn->date_nsec);
        stbe64(e + 24, sn->vm_clock_nsec);
        // A state of 4 GiB or more does not fit the old 32-bit field and is stored as 0 there. The
        // full value goes into the extra data at byte 40, which the reader prefers.
        stbe32(e + 32, sn->vm_state_size <= UINT32_MAX ? (uint32_t)sn->vm_state_size : 0);
        stbe32(e + 36, sizeof(QCowSnapshotExtraData));
        stbe64(e + 40, sn->vm_state_size);
        stbe64(e + 48, sn->disk_size);
        memcpy(e + 56, sn->id_str, id_len);
        memcpy(e + 56 + id_len, sn->name, name_len);
        pos += 56 + id_len + name_len;
    }
    yvor_assert(pos == size);

    new_offset = qcow2_alloc_clusters(bs, size);
    if (new_offset < 0) {
        ret = (int)new_offset;
        // Marks that nothing was allocated, so the fail path does not free clusters.
        new_offset = -1;
        goto fail;
    }
    /* The new clusters' counts reach the disk before anything points at them. */
    ret = bdrv_flush(bs);
    if (ret < 0) {
        goto fail;
    }
    // Catches a new table that would land on other metadata, as damaged refcounts could cause,
    // before anything is written.
    ret = qcow2_pre_write_overlap_check(bs, 0, new_offset, (int64_t)size);
    if (ret < 0) {
        goto fail;
    }
    if (size) {
        ret = bdrv_pwrite(bs->file, new_offset, buf, (int)size);
        if (ret < 0) {
            goto fail;
        }
    }
    // The table's contents must be on disk before the header points at it; otherwise a crash could
    // leave the header naming clusters with stale bytes.
    ret = bdrv_flush(bs);
    if (ret < 0) {
        goto fail;
    }

    // Count and table offset lie next to each other in the header, 4 and 8 bytes, and go out in
    // one request. Written apart, an interruption could pair the new count with the old table.
    stbe32(header + 0, s->nb_snapshots);
    stbe64(header + 4, (uint64_t)new_offset);
    ret = bdrv_pwrite_sync(bs->file, offsetof(QCowHeader, nb_snapshots), header, sizeof(header));
    if (ret < 0) {
        goto fail;
    }

    // Safe to reuse only now that the header on disk no longer names the old table. The old offset
    // and size are still in the state, so this has to come before they are replaced.
    qcow2_free_clusters(bs, (int64_t)s->snapshots_offset, s->snapshots_size,
                        QCOW2_DISCARD_SNAPSHOT);
    s->snapshots_offset = (uint64_t)new_offset;
    s->snapshots_size = (int)size;
    g_free(buf);
    return 0;

fail:
    if (new_offset >= 0) {
        qcow2_free_clusters(bs, new_offset, (int64_t)size, QCOW2_DISCARD_ALWAYS);
    }
    g_free(buf);
    return ret;
}

/* ======================================================================
 * Operations
 * ====================================================================== */

/*
 * Whether every cluster of the tree under l1_table (host order) can take
 * one more reference from it: 0, or -EINVAL when a count would pass the
 * refcount width's maximum. Run before a snapshot creation or revert
 * changes anything, so that the refusal leaves the image as it was (the
 * reference walk itself stops half way). Host clusters that several
 * compressed clusters share gain a reference from each of them.
 */
static int tree_refcounts_fit(BlockDriverState *bs, const uint64_t *l1_table, int l1_size)
{
    BDRVQcow2State *s = qcow2_state(bs);
    // Compressed clusters are tallied first and checked in one go at the end. With a maximum of 3
    // and a host cluster counted 2 for two compressed clusters, each new reference alone would
    // fit, but together they need 4.
    std::unordered_map<uint64_t, uint64_t> shared; /* cluster index -> references added */
    int ret;

    auto fits = [&](uint64_t cluster, uint64_t added) {
        uint64_t refcount = 0;
        const int r = qcow2_get_refcount(bs, (int64_t)cluster, &refcount);
        if (r < 0) {
            return r;
        }
        // Phrased as a subtraction so that no sum can wrap, and the first test keeps the
        // subtraction itself from wrapping. With a maximum of 65535, a cluster at 65534 accepts
        // one more reference and one at 65535 gives -EINVAL.
        return added <= s->refcount_max && refcount <= s->refcount_max - added ? 0 : -EINVAL;
    };

    for (int i = 0; i < l1_size; i++) {
        const uint64_t l2_offset = l1_table[i] & L1E_OFFSET_MASK;
        if (!l2_offset || offset_into_cluster(s, (int64_t)l2_offset)) {
            continue; /* a corrupt entry is the walk's to report */
        }
        // The L2 table's own cluster gains a reference too, as in
        // qcow2_update_snapshot_refcount().
        ret = fits(l2_offset >> s->cluster_bits, 1);
        if (ret < 0) {
            return ret;
        }
        const int n_slices = s->l2_size / s->l2_slice_size;
        for (int slice = 0; slice < n_slices; slice++) {
            uint64_t *l2_slice = nullptr;
            ret = qcow2_cache_get(bs, s->l2_table_cache,
                                  l2_offset + (uint64_t)slice * s->l2_slice_size * 8,
                                  (void **)&l2_slice);
            if (ret < 0) {
                return ret;
            }
            // A failed check ends the loop instead of returning, because the slice has to go back
            // to the cache first.
            for (int j = 0; j < s->l2_slice_size && ret >= 0; j++) {
                const uint64_t entry = be64_to_cpu(l2_slice[j]);
                switch (qcow2_get_cluster_type(entry)) {
                case QCOW2_CLUSTER_COMPRESSED: {
                    // Same sector and cluster arithmetic as the walk uses; the two must stay in
                    // step, or the check would approve a tree the walk cannot count.
                    const uint64_t start = (entry & s->cluster_offset_mask) & ~511ull;
                    const uint64_t bytes =
                        (((entry >> s->csize_shift) & (uint64_t)s->csize_mask) + 1) * 512;
                    for (uint64_t c = start >> s->cluster_bits;
                         c <= (start + bytes - 1) >> s->cluster_bits; c++) {
                        shared[c]++;
                    }
                    break;
                }
                case QCOW2_CLUSTER_NORMAL:
                case QCOW2_CLUSTER_ZERO_ALLOC: {
                    const uint64_t host = entry & L2E_OFFSET_MASK;
                    // Misaligned offsets are passed over here as well; the walk reports them as
                    // corruption.
                    if (host && !offset_into_cluster(s, (int64_t)host)) {
                        ret = fits(host >> s->cluster_bits, 1);
                    }
                    break;
                }
                case QCOW2_CLUSTER_ZERO_PLAIN:
                case QCOW2_CLUSTER_UNALLOCATED:
                    break;
                }
            }
            qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
            if (ret < 0) {
                return ret;
            }
        }
    }
    for (const auto &[cluster, added] : shared) {
        ret = fits(cluster, added);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// The order is what keeps the image consistent: the L1 copy is written, the active tree's counts
// are raised, and only then does the snapshot table name the copy. Stopping in between leaves
// counts that are too high, not too low. The generated ID is returned in sn_info->id_str.
int qcow2_snapshot_create(BlockDriverState *bs, YVORSnapshotInfo *sn_info)
{
    BDRVQcow2State *s = qcow2_state(bs);
    QCowSnapshot sn = {};
    uint64_t *l1_table = nullptr;
    int64_t l1_offset = 0;
    size_t l1_bytes = 0;
    int ret;

    if (s->nb_snapshots >= QCOW_MAX_SNAPSHOTS) {
        return -EFBIG;
    }

    /* Always a new id: one more than the largest numeric id. */
    unsigned long id_max = 0;
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        id_max = MAX(id_max, strtoul(s->snapshots[i].id_str, nullptr, 10));
    }
    // IDs are never reused while a higher one exists: with "1" and "7" present the new ID is "8".
    // An ID that is not a number counts as 0.
    snprintf(sn_info->id_str, sizeof(sn_info->id_str), "%lu", id_max + 1);
    // Needed because the increment can wrap: an ID with too many digits makes strtoul() return
    // ULONG_MAX, and the next ID becomes "0", which may exist.
    if (find_snapshot_by_id_and_name(bs, sn_info->id_str, nullptr) >= 0) {
        return -EEXIST;
    }

    sn.id_str = g_strdup(sn_info->id_str);
    sn.name = g_strdup(sn_info->name);
    sn.disk_size = (uint64_t)bs->total_sectors * 512;
    sn.vm_state_size = sn_info->vm_state_size;
    sn.date_sec = sn_info->date_sec;
    sn.date_nsec = sn_info->date_nsec;
    sn.vm_clock_nsec = sn_info->vm_clock_nsec;

    /* Refused before anything changes: no count may overflow. */
    ret = tree_refcounts_fit(bs, s->l1_table, s->l1_size);
    if (ret < 0) {
        goto fail;
    }

    /* A copy of the active L1 table. */
    l1_bytes = (size_t)s->l1_size * sizeof(uint64_t);
    l1_offset = qcow2_alloc_clusters(bs, l1_bytes);
    if (l1_offset < 0) {
        ret = (int)l1_offset;
        goto fail;
    }
    sn.l1_table_offset = (uint64_t)l1_offset;
    sn.l1_size = (uint32_t)s->l1_size;

    // An L1 table without entries still gets a buffer, so that null means only a failed
    // allocation.
    l1_table = (uint64_t *)g_try_malloc(l1_bytes ?: 1);
    if (!l1_table) {
        ret = -ENOMEM;
        goto fail;
    }
    for (int i = 0; i < s->l1_size; i++) {
        // Entries are copied with their COPIED flags as they stand before the counts rise. In the
        // snapshot these may be out of date, which is why qcow2_snapshot_goto() strips them when
        // it loads the table.
        l1_table[i] = cpu_to_be64(s->l1_table[i]);
    }
    ret = qcow2_pre_write_overlap_check(bs, 0, l1_offset, (int64_t)l1_bytes);
    if (ret < 0) {
        goto fail;
    }
    if (l1_bytes) {
        ret = bdrv_pwrite(bs->file, l1_offset, l1_table, (int)l1_bytes);
        if (ret < 0) {
            goto fail;
        }
    }
    g_free(l1_table);
    // Reset because the fail path frees it again for errors that come later.
    l1_table = nullptr;

    /* Every cluster of the active tree gains the snapshot's reference. */
    ret = qcow2_update_snapshot_refcount(bs, (int64_t)s->l1_table_offset, s->l1_size, 1);
    if (ret < 0) {
        goto fail;
    }

    {
        QCowSnapshot *old = s->snapshots;
        // The entries are copied shallowly, so both arrays share the strings. On success only the
        // old array is freed; on failure only the new one is, the old list is put back, and the
        // new snapshot's strings are freed at the end.
        QCowSnapshot *list = g_new(QCowSnapshot, s->nb_snapshots + 1);
        if (s->nb_snapshots) {
            memcpy(list, old, s->nb_snapshots * sizeof(QCowSnapshot));
        }
        list[s->nb_snapshots] = sn;
        s->snapshots = list;
        s->nb_snapshots++;
        ret = qcow2_write_snapshots(bs);
        if (ret < 0) {
            g_free(s->snapshots);
            s->snapshots = old;
            s->nb_snapshots--;
            goto fail;
        }
        g_free(old);
    }

    /* The saved machine state now belongs to the snapshot alone. */
    if (sn_info->vm_state_size) {
        const int ret2 = qcow2_cluster_discard(
            bs, (uint64_t)qcow2_vm_state_offset(s),
            ROUND_UP(sn_info->vm_state_size, (uint64_t)s->cluster_size), QCOW2_DISCARD_NEVER,
            false);
        (void)ret2; /* the snapshot exists; only space stays in use */
    }
    return 0;

fail:
    /* No snapshot names the copy of the L1 table: it goes back. */
    if (l1_offset > 0 && l1_bytes) {
        qcow2_free_clusters(bs, l1_offset, (int64_t)l1_bytes, QCOW2_DISCARD_ALWAYS);
    }
    g_free(sn.id_str);
    g_free(sn.name);
    g_free(l1_table);
    return ret;
}

/* The snapshot's L1 table passes the checks an open gives the active one. */
static int validate_snapshot_l1(BlockDriverState *bs, int idx, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const QCowSnapshot *sn = &s->snapshots[idx];
    // Comes first, because the later steps compute sizes and range ends from l1_size and rely on
    // it being bounded.
    int ret = qcow2_validate_table(bs, sn->l1_table_offset, sn->l1_size, sizeof(uint64_t),
                                   QCOW_MAX_L1_SIZE, "Snapshot L1 table", errp);
    if (ret < 0) {
        return ret;
    }
    /* Its size sizes a buffer: the file must hold the table. */
    const uint64_t bytes = (uint64_t)sn->l1_size * sizeof(uint64_t);
    ret = qcow2_range_in_file(bs, sn->l1_table_offset, bytes);
    // Zero means that the range is not inside the file, a negative value that this could not be
    // determined. Both refuse the table, but the caller gets the original error in the second
    // case.
    if (ret <= 0) {
        error_setg(errp, "Snapshot L1 table lies outside the image file");
        return ret < 0 ? ret : -EINVAL;
    }
    /* Its clusters are freed with the snapshot: they must be its own. */
    ret = qcow2_check_metadata_overlap(
        bs, ~(QCOW2_OL_MAIN_HEADER | QCOW2_OL_ACTIVE_L1 | QCOW2_OL_REFCOUNT_TABLE |
              QCOW2_OL_SNAPSHOT_TABLE | QCOW2_OL_REFCOUNT_BLOCK),
        (int64_t)sn->l1_table_offset, (int64_t)bytes);
    const char *other = ret > 0 ? metadata_ol_names[ctz32(ret)] : nullptr;
    /* Whatever the overlap checks are set to: the active table is never
     * walked as a snapshot's. */
    if (!other && bytes && s->l1_size &&
        start_of_cluster(s, (int64_t)s->l1_table_offset) <
            ROUND_UP((int64_t)(sn->l1_table_offset + bytes), s->cluster_size) &&
        start_of_cluster(s, (int64_t)sn->l1_table_offset) <
            ROUND_UP((int64_t)(s->l1_table_offset + (uint64_t)s->l1_size * 8), s->cluster_size)) {
        other = metadata_ol_names[QCOW2_OL_ACTIVE_L1_BITNR];
    }
    // Compares whole clusters as half-open ranges, since tables are freed by the cluster. With 64
    // KiB clusters, 9000 entries at 0x30000 take 72000 bytes and occupy everything up to 0x50000,
    // so another table at 0x40000 overlaps while one at 0x50000 does not. Empty tables occupy
    // nothing and are skipped.
    for (unsigned i = 0; !other && bytes && i < s->nb_snapshots; i++) {
        const QCowSnapshot *o = &s->snapshots[i];
        const uint64_t obytes = (uint64_t)o->l1_size * sizeof(uint64_t);
        if ((int)i != idx && obytes &&
            start_of_cluster(s, (int64_t)o->l1_table_offset) <
                ROUND_UP((int64_t)(sn->l1_table_offset + bytes), s->cluster_size) &&
            start_of_cluster(s, (int64_t)sn->l1_table_offset) <
                ROUND_UP((int64_t)(o->l1_table_offset + obytes), s->cluster_size)) {
            other = "L1 table of another snapshot";
        }
    }
    if (other) {
        error_setg(errp, "Snapshot L1 table overlaps with the %s", other);
        return -EINVAL;
    }
    return 0;
}

// Makes the snapshot's tree the active one while the snapshot stays. Everything that can be
// refused is checked first; then the new tree's counts rise, the active L1 table on disk is
// overwritten, and only then do the old tree's counts fall, so no table on disk refers to a
// cluster that has lost its count.
int qcow2_snapshot_goto(BlockDriverState *bs, const char *snapshot_id)
{
    BDRVQcow2State *s = qcow2_state(bs);
    Error *local_err = nullptr;
    uint64_t *l1_table = nullptr;
    int ret;

    const int idx = find_snapshot_by_id_or_name(bs, snapshot_id);
    if (idx < 0) {
        return -ENOENT;
    }
    // A shallow copy: its strings still belong to the list and must not be freed here.
    const QCowSnapshot sn = s->snapshots[idx];

    ret = validate_snapshot_l1(bs, idx, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        return ret;
    }
    if (sn.disk_size != (uint64_t)bs->total_sectors * 512) {
        error_report("qcow2: Loading snapshots with different disk size is not implemented");
        return -ENOTSUP;
    }
    {
        /* Refused before anything changes: no count may overflow. */
        std::vector<uint64_t> sn_l1(sn.l1_size);
        if (sn.l1_size) {
            ret = bdrv_pread(bs->file, (int64_t)sn.l1_table_offset, sn_l1.data(),
                             (int)(sn.l1_size * sizeof(uint64_t)));
            if (ret < 0) {
                return ret;
            }
        }
        for (uint64_t &e : sn_l1) {
            e = be64_to_cpu(e);
        }
        ret = tree_refcounts_fit(bs, sn_l1.data(), (int)sn.l1_size);
        if (ret < 0) {
            return ret;
        }
    }

    // The active table must have room for every entry of the snapshot's. It may stay larger, but
    // never smaller, which the reads and copies below depend on.
    ret = qcow2_grow_l1_table(bs, sn.l1_size, true);
    if (ret < 0) {
        return ret;
    }

    // Taken after the growth, as l1_size may have changed.
    const size_t cur_l1_bytes = (size_t)s->l1_size * sizeof(uint64_t);
    const size_t sn_l1_bytes = (size_t)sn.l1_size * sizeof(uint64_t);
    // Zeroed to the size of the active table, so entries beyond the snapshot's end become
    // unallocated. For a snapshot with 4 entries and an active table of 10, entries 4 to 9 are 0.
    l1_table = (uint64_t *)g_try_malloc0(cur_l1_bytes ?: 1);
    if (!l1_table) {
        return -ENOMEM;
    }
    if (sn_l1_bytes) {
        ret = bdrv_pread(bs->file, (int64_t)sn.l1_table_offset, l1_table, (int)sn_l1_bytes);
        if (ret < 0) {
            goto out;
        }
    }
    /* The flags are recomputed below; until then (and after a crash in
     * between) no L2 table of the snapshot may be taken as this image's
     * own, so the copy goes in without them. */
    for (size_t i = 0; i < sn_l1_bytes / sizeof(uint64_t); i++) {
        // The buffer is still big-endian here, so the mask is converted rather than each entry.
        l1_table[i] &= ~cpu_to_be64(QCOW2_ENTRY_COPIED);
    }

    /* The snapshot's tree gains the active image's reference first ... */
    ret = qcow2_update_snapshot_refcount(bs, (int64_t)sn.l1_table_offset, (int)sn.l1_size, 1);
    if (ret < 0) {
        goto out;
    }
    // The write is meant to hit the active L1 table, so that area is exempt; an overlap with other
    // metadata still stops it.
    ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L1, (int64_t)s->l1_table_offset,
                                        (int64_t)cur_l1_bytes);
    if (ret < 0) {
        goto out;
    }
    if (cur_l1_bytes) {
        ret = bdrv_pwrite_sync(bs->file, (int64_t)s->l1_table_offset, l1_table,
                               (int)cur_l1_bytes);
        if (ret < 0) {
            goto out;
        }
    }

    /* ... then the old tree loses it (the table in memory still is the old
     * one; a crash in between leaves leaks only). */
    ret = qcow2_update_snapshot_refcount(bs, (int64_t)s->l1_table_offset, s->l1_size, -1);
    // Runs even when the walk failed: the disk already holds the new table, and keeping the old
    // one in memory would send later accesses through clusters whose counts were dropped.
    for (int i = 0; i < s->l1_size; i++) {
        s->l1_table[i] = be64_to_cpu(l1_table[i]);
    }
    if (ret < 0) {
        goto out;
    }
    // The final pass changes no count. It sets the COPIED flag where a single reference is left
    // and writes the L1 table back if its entries changed.
    ret = qcow2_update_snapshot_refcount(bs, (int64_t)s->l1_table_offset, s->l1_size, 0);

out:
    g_free(l1_table);
    return ret < 0 ? ret : 0;
}

int qcow2_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                          Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int ret;

    // With both an ID and a name given, the snapshot must match both; unlike a revert, a deletion
    // does not try one string as either.
    const int idx = find_snapshot_by_id_and_name(bs, snapshot_id, name);
    if (idx < 0) {
        error_setg(errp, "Can't find the snapshot");
        return -ENOENT;
    }
    // Keeps the table's location and the string pointers, because the memmove() below overwrites
    // this slot in the list.
    const QCowSnapshot sn = s->snapshots[idx];

    // Done while the snapshot is still listed, so that a table overlapping something else is
    // refused before any of its clusters are released.
    ret = validate_snapshot_l1(bs, idx, errp);
    if (ret < 0) {
        return ret;
    }

    /* The table without it goes first: from then on only leaks remain. */
    memmove(s->snapshots + idx, s->snapshots + idx + 1,
            (s->nb_snapshots - idx - 1) * sizeof(QCowSnapshot));
    s->nb_snapshots--;
    ret = qcow2_write_snapshots(bs);
    // The list no longer refers to these strings, so this copy is their last owner.
    g_free(sn.id_str);
    g_free(sn.name);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to remove snapshot from snapshot list");
        return ret;
    }

    // The L1 table is read from disk here, so its clusters can be freed only afterwards.
    ret = qcow2_update_snapshot_refcount(bs, (int64_t)sn.l1_table_offset, (int)sn.l1_size, -1);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to free the cluster and L1 table");
        return ret;
    }
    qcow2_free_clusters(bs, (int64_t)sn.l1_table_offset,
                        (int64_t)sn.l1_size * (int64_t)sizeof(uint64_t), QCOW2_DISCARD_SNAPSHOT);

    // Clusters the snapshot shared with the active image may now have a count of 1. This pass sets
    // their COPIED flags again; without it they would still look shared, and writes to them would
    // be copied needlessly.
    ret = qcow2_update_snapshot_refcount(bs, (int64_t)s->l1_table_offset, s->l1_size, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to update snapshot status in disk");
        return ret;
    }
    return 0;
}

// Returns the number of entries and hands the caller a newly allocated array, or null with 0 when
// there are none. The entries are copies and stay usable after the snapshot list changes.
int qcow2_snapshot_list(BlockDriverState *bs, YVORSnapshotInfo **psn_tab)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (!s->nb_snapshots) {
        *psn_tab = nullptr;
        return 0;
    }
    YVORSnapshotInfo *tab = g_new0(YVORSnapshotInfo, s->nb_snapshots);
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        const QCowSnapshot *sn = &s->snapshots[i];
        // Copied into fixed-size fields: a longer ID or name is cut and still terminated.
        pstrcpy(tab[i].id_str, sizeof(tab[i].id_str), sn->id_str);
        pstrcpy(tab[i].name, sizeof(tab[i].name), sn->name);
        tab[i].vm_state_size = sn->vm_state_size;
        tab[i].date_sec = sn->date_sec;
        tab[i].date_nsec = sn->date_nsec;
        tab[i].vm_clock_nsec = sn->vm_clock_nsec;
    }
    *psn_tab = tab;
    return (int)s->nb_snapshots;
}

// Shows a snapshot's contents by exchanging the active L1 table in memory. No count or flag is
// touched, and the table is replaced only after the new one has been read completely, so an error
// leaves the node as it was.
int qcow2_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                            Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int ret;

    // From here on the active L1 table would be the snapshot's own, so a write through this node
    // would alter the snapshot.
    yvor_assert(bs->read_only);

    const int idx = find_snapshot_by_id_and_name(bs, snapshot_id, name);
    if (idx < 0) {
        error_setg(errp, "Can't find snapshot");
        return -ENOENT;
    }
    const QCowSnapshot *sn = &s->snapshots[idx];

    ret = validate_snapshot_l1(bs, idx, errp);
    if (ret < 0) {
        return ret;
    }
    const size_t l1_bytes = (size_t)sn->l1_size * sizeof(uint64_t);
    // Allocated with the block-layer allocator because it becomes s->l1_table, which is released
    // with yvor_vfree() below. An empty table still gets 512 bytes.
    uint64_t *l1_table =
        (uint64_t *)yvor_try_blockalign(bs->file->bs, ROUND_UP(l1_bytes, 512) ?: 512);
    if (!l1_table) {
        return -ENOMEM;
    }
    if (l1_bytes) {
        ret = bdrv_pread(bs->file, (int64_t)sn->l1_table_offset, l1_table, (int)l1_bytes);
        if (ret < 0) {
            error_setg(errp, "Failed to read l1 table for snapshot");
            yvor_vfree(l1_table);
            return ret;
        }
    }
    for (uint32_t i = 0; i < sn->l1_size; i++) {
        l1_table[i] = be64_to_cpu(l1_table[i]);
    }

    /* In memory only: nothing is written. */
    yvor_vfree(s->l1_table);
    // Pointer, size and offset describe one table and change together:
    // qcow2_update_snapshot_refcount() recognises the active table by its offset and size and then
    // uses this pointer.
    s->l1_table = l1_table;
    s->l1_size = (int)sn->l1_size;
    s->l1_table_offset = sn->l1_table_offset;
    return 0;
}
