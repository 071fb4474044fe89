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

#include <climits>

#include "qcow2.h"

#define QCOW_MAX_SNAPSHOT_TABLE_BYTES 0x4000000ull /* 64 MiB */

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
static_assert(sizeof(QCowSnapshotHeader) == 40);
static_assert(offsetof(QCowSnapshotHeader, vm_clock_nsec) == 24);
static_assert(offsetof(QCowSnapshotHeader, extra_data_size) == 36);

typedef struct QCowSnapshotExtraData {
    uint64_t vm_state_size_large; /* 0 */
    uint64_t disk_size;           /* 8 */
} QCowSnapshotExtraData;
static_assert(sizeof(QCowSnapshotExtraData) == 16);

void qcow2_free_snapshots(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (s->snapshots) {
        for (unsigned i = 0; i < s->nb_snapshots; i++) {
            g_free(s->snapshots[i].name);
            g_free(s->snapshots[i].id_str);
        }
    }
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
    int64_t file_len;
    uint64_t start; /* file offset of buf[0] */
    size_t len;     /* valid bytes in buf */
    uint8_t *buf;   /* SNAPSHOT_READ_WINDOW bytes */
} SnapshotTableReader;

#define SNAPSHOT_READ_WINDOW 65536

/* Copies n bytes at file offset `offset` to dst: 0 or a negative error. */
static int snapshot_table_read(SnapshotTableReader *r, uint64_t offset, void *dst, size_t n)
{
    uint8_t *out = (uint8_t *)dst;
    while (n > 0) {
        if (offset >= r->start && offset - r->start < r->len) {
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
        const size_t wanted = MIN(n, (size_t)SNAPSHOT_READ_WINDOW);
        size_t chunk = wanted;
        if (r->file_len >= 0 && offset < (uint64_t)r->file_len) {
            chunk = MAX(wanted, (size_t)MIN((uint64_t)SNAPSHOT_READ_WINDOW,
                                            (uint64_t)r->file_len - offset));
        }
        const int ret = bdrv_pread(r->bs->file, (int64_t)offset, r->buf, (int)chunk);
        if (ret < 0) {
            r->len = 0;
            return ret;
        }
        r->start = offset;
        r->len = chunk;
    }
    return 0;
}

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

    SnapshotTableReader r = {bs, bdrv_getlength(bs->file->bs), 0, 0,
                             (uint8_t *)g_try_malloc(SNAPSHOT_READ_WINDOW)};
    if (!r.buf) {
        return -ENOMEM;
    }

    /* nb_snapshots was bounded at open (the table check), so this array is
     * bounded too; the texts are bounded by the table limit below. */
    offset = s->snapshots_offset;
    s->snapshots = g_new0(QCowSnapshot, s->nb_snapshots);

    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        QCowSnapshot *sn = &s->snapshots[i];
        uint8_t hbuf[sizeof(QCowSnapshotHeader)];
        uint8_t ebuf[sizeof(QCowSnapshotExtraData)] = {};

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
        sn->vm_state_size = ldbe32(hbuf + 32);
        const uint32_t extra_data_size = ldbe32(hbuf + 36);

        /* Check the bound before reading what the entry claims. */
        if ((uint64_t)extra_data_size + id_str_size + name_size >
            QCOW_MAX_SNAPSHOT_TABLE_BYTES - (offset - s->snapshots_offset)) {
            ret = -EFBIG;
            goto fail;
        }

        const uint32_t extra_read = MIN(extra_data_size, (uint32_t)sizeof(ebuf));
        if (extra_read) {
            ret = snapshot_table_read(&r, offset, ebuf, extra_read);
            if (ret < 0) {
                goto fail;
            }
        }
        offset += extra_data_size;
        if (extra_data_size >= 8) {
            sn->vm_state_size = ldbe64(ebuf + 0);
        }
        if (extra_data_size >= 16) {
            sn->disk_size = ldbe64(ebuf + 8);
        } else {
            sn->disk_size = (uint64_t)bs->total_sectors * 512;
        }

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

        if (offset - s->snapshots_offset > QCOW_MAX_SNAPSHOT_TABLE_BYTES) {
            ret = -EFBIG;
            goto fail;
        }
    }

    yvor_assert(offset - s->snapshots_offset <= INT_MAX);
    s->snapshots_size = (int)(offset - s->snapshots_offset);
    g_free(r.buf);
    return 0;

fail:
    g_free(r.buf);
    qcow2_free_snapshots(bs);
    return ret;
}
