/*
 * The VHDX metadata log: a circular area of 4 KiB sectors at log_offset in
 * which every metadata change is journaled before it reaches its place.
 *
 * A change moves the image through: a new log GUID in both headers; the
 * entry written and flushed; the entry replayed into place and flushed; the
 * log GUID cleared in both headers. At a read-write open a valid sequence
 * of entries under the header's log GUID is replayed; a read-only open
 * that would need a replay is refused.
 *
 * Thread: runs on the node's event-loop thread, under BDRVVHDXState.lock
 * when called from the I/O paths.
 */
#include "yvor/osdep.h"

#include <cinttypes>

#include "vhdx.h"
#include "yvor/error.h"
#include "yvor/oslib.h"

namespace {

struct VHDXLogSequence {
    bool valid;
    uint32_t count;
    VHDXLogEntries log;
    VHDXLogEntryHeader hdr;
};

uint32_t vhdx_log_inc_idx(uint32_t idx, uint64_t length)
{
    idx += VHDX_LOG_SECTOR_SIZE;
    return idx >= length ? 0 : idx;
}

/* Sectors of an entry's descriptor area: the header takes two slots. */
uint64_t vhdx_compute_desc_sectors(uint32_t desc_cnt)
{
    return DIV_ROUND_UP((uint64_t)desc_cnt + 2, (uint64_t)(VHDX_LOG_SECTOR_SIZE / 32));
}

bool vhdx_log_hdr_is_valid(const VHDXLogEntries *log, const VHDXLogEntryHeader *hdr,
                           const BDRVVHDXState *s)
{
    if (hdr->signature != VHDX_LOG_SIGNATURE) {
        return false;
    }
    if (hdr->entry_length > log->length || hdr->entry_length % VHDX_LOG_SECTOR_SIZE) {
        return false;
    }
    if (hdr->sequence_number == 0) {
        return false;
    }
    if (memcmp(&hdr->log_guid, &s->headers[s->curr_header]->log_guid, sizeof(MSGUID)) != 0) {
        return false;
    }
    if ((uint64_t)hdr->descriptor_count * 32 > hdr->entry_length) {
        return false;
    }
    return true;
}

bool vhdx_log_desc_is_valid(const VHDXLogDescriptor *desc, const VHDXLogEntryHeader *hdr)
{
    if (desc->sequence_number != hdr->sequence_number) {
        return false;
    }
    if (desc->file_offset % VHDX_LOG_SECTOR_SIZE) {
        return false;
    }
    if (desc->signature == VHDX_LOG_ZERO_SIGNATURE) {
        return desc->leading_bytes % VHDX_LOG_SECTOR_SIZE == 0;
    }
    return desc->signature == VHDX_LOG_DESC_SIGNATURE;
}

/* Reads the entry header at log->read, without advancing; host order. */
int vhdx_log_peek_hdr(BlockDriverState *bs, const VHDXLogEntries *log, VHDXLogEntryHeader *hdr)
{
    if (log->read % VHDX_LOG_SECTOR_SIZE) {
        return -EFAULT;
    }
    uint64_t read = log->read;
    if (read + sizeof(VHDXLogEntryHeader) > log->length) {
        read = 0;
    }
    if (read == log->write) {
        return -EINVAL;
    }
    int ret = bdrv_pread(bs->file, (int64_t)(log->offset + read), hdr, sizeof(*hdr));
    if (ret < 0) {
        return ret;
    }
    vhdx_log_entry_hdr_le_import(hdr);
    return 0;
}

/* Reads up to num_sectors sectors from log->read on (advancing it) into
 * buffer; *sectors_read gets the count. */
int vhdx_log_read_sectors(BlockDriverState *bs, VHDXLogEntries *log, uint32_t *sectors_read,
                          void *buffer, uint32_t num_sectors)
{
    *sectors_read = 0;
    uint8_t *p = (uint8_t *)buffer;
    while (num_sectors && log->read != log->write) {
        int ret = bdrv_pread(bs->file, (int64_t)(log->offset + log->read), p,
                             VHDX_LOG_SECTOR_SIZE);
        if (ret < 0) {
            return ret;
        }
        p += VHDX_LOG_SECTOR_SIZE;
        log->read = vhdx_log_inc_idx(log->read, log->length);
        (*sectors_read)++;
        num_sectors--;
    }
    return 0;
}

/* Reads and checks an entry's descriptor area into a new buffer (freed
 * with yvor_vfree); with convert_endian in host order. */
int vhdx_log_read_desc(BlockDriverState *bs, BDRVVHDXState *s, VHDXLogEntries *log,
                       uint8_t **buffer, bool convert_endian)
{
    VHDXLogEntryHeader hdr;
    int ret = vhdx_log_peek_hdr(bs, log, &hdr);
    if (ret < 0) {
        return ret;
    }
    if (!vhdx_log_hdr_is_valid(log, &hdr, s)) {
        return -EINVAL;
    }
    const uint64_t desc_sectors = vhdx_compute_desc_sectors(hdr.descriptor_count);
    /* The header check bounds the count by the entry, the entry by the log
     * and the log by the file (vhdx_parse_log). */
    uint8_t *buf = (uint8_t *)yvor_try_blockalign(bs->file->bs, desc_sectors * VHDX_LOG_SECTOR_SIZE);
    if (!buf) {
        return -ENOMEM;
    }
    uint32_t sectors_read;
    ret = vhdx_log_read_sectors(bs, log, &sectors_read, buf, (uint32_t)desc_sectors);
    if (ret < 0) {
        yvor_vfree(buf);
        return ret;
    }
    if (sectors_read != desc_sectors) {
        yvor_vfree(buf);
        return -EINVAL;
    }
    VHDXLogDescriptor *desc = (VHDXLogDescriptor *)(buf + sizeof(VHDXLogEntryHeader));
    for (uint32_t i = 0; i < hdr.descriptor_count; i++) {
        VHDXLogDescriptor d = desc[i];
        vhdx_log_desc_le_import(&d);
        if (!vhdx_log_desc_is_valid(&d, &hdr)) {
            yvor_vfree(buf);
            return -EINVAL;
        }
        if (convert_endian) {
            desc[i] = d;
        }
    }
    if (convert_endian) {
        memcpy(buf, &hdr, sizeof(hdr));
    }
    *buffer = buf;
    return 0;
}

/* Checks the entry at log->read: *valid and *entry set when it is valid
 * (and, with seq non-zero, numbered seq + 1); the reader then follows it. */
int vhdx_validate_log_entry(BlockDriverState *bs, BDRVVHDXState *s, VHDXLogEntries *log,
                            uint64_t seq, bool *valid, VHDXLogEntryHeader *entry)
{
    VHDXLogEntryHeader hdr;
    *valid = false;

    int ret = vhdx_log_peek_hdr(bs, log, &hdr);
    if (ret < 0 || !vhdx_log_hdr_is_valid(log, &hdr, s) ||
        (seq && hdr.sequence_number != seq + 1)) {
        log->read = vhdx_log_inc_idx(log->read, log->length);
        return ret < 0 ? ret : 0;
    }

    const uint64_t desc_sectors = vhdx_compute_desc_sectors(hdr.descriptor_count);
    const uint64_t total_sectors = hdr.entry_length / VHDX_LOG_SECTOR_SIZE;
    if (desc_sectors > total_sectors) {
        /* More descriptors than the entry holds sectors for. */
        log->read = vhdx_log_inc_idx(log->read, log->length);
        return 0;
    }

    uint8_t *desc_buffer = nullptr;
    ret = vhdx_log_read_desc(bs, s, log, &desc_buffer, false);
    if (ret < 0) {
        return ret;
    }
    uint32_t crc = vhdx_checksum_calc(0xffffffff, desc_buffer,
                                      desc_sectors * VHDX_LOG_SECTOR_SIZE, 4);
    yvor_vfree(desc_buffer);

    uint8_t *sector = (uint8_t *)yvor_try_blockalign(bs->file->bs, VHDX_LOG_SECTOR_SIZE);
    if (!sector) {
        return -ENOMEM;
    }
    for (uint64_t i = desc_sectors; i < total_sectors; i++) {
        uint32_t got;
        ret = vhdx_log_read_sectors(bs, log, &got, sector, 1);
        if (ret < 0) {
            yvor_vfree(sector);
            return ret;
        }
        if (got != 1) {
            yvor_vfree(sector);
            return 0;
        }
        crc = vhdx_checksum_calc(~crc, sector, VHDX_LOG_SECTOR_SIZE, -1);
    }
    yvor_vfree(sector);

    if (crc == hdr.checksum) {
        *valid = true;
        *entry = hdr;
    }
    return 0;
}

/* Bytes the reader moved from `from` to `to` (a whole log when equal). */
uint64_t vhdx_log_advanced(const VHDXLogEntries *log, uint32_t from, uint32_t to)
{
    return to > from ? to - from : log->length - from + to;
}

/*
 * Finds the sequence whose first entry has the highest number. Every start
 * position of the log is tried once, in order (`pos` counts without
 * wrapping, so that the scan ends); an entry may itself wrap past the end.
 */
int vhdx_log_search(BlockDriverState *bs, BDRVVHDXState *s, VHDXLogSequence *logs)
{
    VHDXLogSequence candidate = {};
    VHDXLogEntries curr_log = s->log;
    curr_log.write = (uint32_t)curr_log.length; /* the whole log is scanned */
    uint64_t pos = 0;

    while (pos < curr_log.length) {
        curr_log.read = (uint32_t)pos;
        bool valid = false;
        VHDXLogEntryHeader hdr;
        int ret = vhdx_validate_log_entry(bs, s, &curr_log, 0, &valid, &hdr);
        if (ret < 0) {
            return ret;
        }
        if (!valid) {
            pos += VHDX_LOG_SECTOR_SIZE;
            continue;
        }
        VHDXLogSequence current = {};
        current.valid = true;
        current.count = 1;
        current.hdr = hdr;
        current.log = curr_log;
        current.log.read = (uint32_t)pos;
        current.log.write = curr_log.read;
        pos += vhdx_log_advanced(&curr_log, (uint32_t)pos, curr_log.read);
        uint64_t last = hdr.sequence_number;
        while (pos < curr_log.length) {
            const uint32_t before = curr_log.read;
            bool next_valid = false;
            VHDXLogEntryHeader next;
            ret = vhdx_validate_log_entry(bs, s, &curr_log, last, &next_valid, &next);
            if (ret < 0) {
                return ret;
            }
            if (!next_valid) {
                break; /* the scan goes on at the entry that ended the sequence */
            }
            pos += vhdx_log_advanced(&curr_log, before, curr_log.read);
            current.log.write = curr_log.read;
            current.count++;
            last = next.sequence_number;
        }
        if (!candidate.valid || current.hdr.sequence_number > candidate.hdr.sequence_number) {
            candidate = current;
        }
    }

    if (candidate.valid) {
        s->log.sequence = candidate.hdr.sequence_number + 1;
    }
    *logs = candidate;
    return 0;
}

/* Writes one 4 KiB sector of zeros, nb times, from file_offset. */
int vhdx_log_flush_zero(BlockDriverState *bs, uint64_t file_offset, uint64_t count)
{
    uint8_t *zero = (uint8_t *)yvor_try_blockalign(bs->file->bs, VHDX_LOG_SECTOR_SIZE);
    if (!zero) {
        return -ENOMEM;
    }
    memset(zero, 0, VHDX_LOG_SECTOR_SIZE);
    int ret = 0;
    for (uint64_t i = 0; i < count && ret >= 0; i++) {
        ret = bdrv_pwrite_sync(bs->file, (int64_t)(file_offset + i * VHDX_LOG_SECTOR_SIZE), zero,
                               VHDX_LOG_SECTOR_SIZE);
    }
    yvor_vfree(zero);
    return ret < 0 ? ret : 0;
}

/* Replays logs->count entries from logs->log.read, then marks the log
 * empty. */
int vhdx_log_flush(BlockDriverState *bs, BDRVVHDXState *s, VHDXLogSequence *logs)
{
    uint8_t *data = (uint8_t *)yvor_try_blockalign(bs->file->bs, VHDX_LOG_SECTOR_SIZE);
    if (!data) {
        return -ENOMEM;
    }
    int ret = vhdx_user_visible_write(bs, s);
    if (ret < 0) {
        yvor_vfree(data);
        return ret;
    }

    for (uint32_t cnt = 0; cnt < logs->count && ret >= 0; cnt++) {
        VHDXLogEntryHeader hdr;
        ret = vhdx_log_peek_hdr(bs, &logs->log, &hdr);
        if (ret < 0) {
            break;
        }
        const int64_t file_length = bdrv_getlength(bs->file->bs);
        if (file_length < 0) {
            ret = (int)file_length;
            break;
        }
        if (hdr.flushed_file_offset > (uint64_t)file_length) {
            ret = -EINVAL;
            break;
        }
        uint8_t *desc_buf = nullptr;
        ret = vhdx_log_read_desc(bs, s, &logs->log, &desc_buf, true);
        if (ret < 0) {
            break;
        }
        const VHDXLogDescriptor *desc =
            (const VHDXLogDescriptor *)(desc_buf + sizeof(VHDXLogEntryHeader));
        for (uint32_t i = 0; i < hdr.descriptor_count && ret >= 0; i++) {
            const VHDXLogDescriptor &d = desc[i];
            /* The log rewrites metadata inside the file: a target beyond its
             * end would let a hostile entry grow the file without bound. */
            if (d.signature == VHDX_LOG_DESC_SIGNATURE) {
                if (d.file_offset + VHDX_LOG_SECTOR_SIZE > (uint64_t)file_length) {
                    ret = -EINVAL;
                    break;
                }
                uint32_t got;
                ret = vhdx_log_read_sectors(bs, &logs->log, &got, data, 1);
                if (ret < 0) {
                    break;
                }
                if (got != 1) {
                    ret = -EINVAL;
                    break;
                }
                VHDXLogDataSector *sector = (VHDXLogDataSector *)data;
                vhdx_log_data_le_import(sector);
                if (sector->data_signature != VHDX_LOG_DATA_SIGNATURE ||
                    sector->sequence_high != (uint32_t)(d.sequence_number >> 32) ||
                    sector->sequence_low != (uint32_t)d.sequence_number) {
                    ret = -EINVAL;
                    break;
                }
                /* Rebuild the target sector in place: leading 8 bytes, the
                 * 4084 data bytes, trailing 4 bytes. */
                uint64_t lead = GUINT64_TO_LE(d.leading_bytes);
                uint32_t trail = GUINT32_TO_LE(d.trailing_bytes);
                memmove(data + 8, sector->data, sizeof(sector->data));
                memcpy(data, &lead, 8);
                memcpy(data + 4092, &trail, 4);
                ret = bdrv_pwrite_sync(bs->file, (int64_t)d.file_offset, data,
                                       VHDX_LOG_SECTOR_SIZE);
            } else if (d.signature == VHDX_LOG_ZERO_SIGNATURE) {
                const uint64_t zero_length = d.leading_bytes;
                if (d.file_offset > (uint64_t)file_length ||
                    zero_length > (uint64_t)file_length - d.file_offset) {
                    ret = -EINVAL;
                    break;
                }
                ret = vhdx_log_flush_zero(bs, d.file_offset, zero_length / VHDX_LOG_SECTOR_SIZE);
            } else {
                error_report("Invalid VHDX log descriptor entry signature 0x%" PRIx32,
                             d.signature);
                ret = -EINVAL;
            }
        }
        yvor_vfree(desc_buf);
        if (ret < 0) {
            break;
        }
        if ((uint64_t)file_length < hdr.last_file_offset && hdr.last_file_offset % MiB_) {
            const uint64_t new_len = ROUND_UP(hdr.last_file_offset, MiB_);
            /* Growth comes from the entry: never more than to the next
             * 1 MiB boundary of the present file. */
            if (new_len > ROUND_UP((uint64_t)file_length, MiB_)) {
                ret = -EINVAL;
                break;
            }
            ret = bdrv_truncate(bs->file, (int64_t)new_len, PREALLOC_MODE_OFF, nullptr);
        }
    }
    yvor_vfree(data);
    if (ret < 0) {
        return ret;
    }

    ret = bdrv_flush(bs);
    if (ret < 0) {
        return ret;
    }
    s->log.read = s->log.write = 0;
    MSGUID zero = {};
    (void)vhdx_update_headers(bs, s, false, &zero);
    return 0;
}

/* Writes one entry journaling length bytes of data for file offset. */
int vhdx_log_write(BlockDriverState *bs, BDRVVHDXState *s, const void *data, uint32_t length,
                   uint64_t offset)
{
    VHDXHeader *header = s->headers[s->curr_header];
    if (length > header->log_length) {
        return -EINVAL;
    }
    /* A non-zero log GUID here is one under which the open found no valid
     * entry (it replays or refuses any other): it is stale, not pending,
     * and is replaced, so that an image left between the header update
     * and the entry write stays writable. */

    MSGUID new_guid;
    vhdx_guid_generate(&new_guid);
    (void)vhdx_update_headers(bs, s, false, &new_guid);
    header = s->headers[s->curr_header];
    if (s->log.sequence == 0) {
        s->log.sequence = 1;
    }

    const uint32_t leading_length =
        offset % VHDX_LOG_SECTOR_SIZE
            ? MIN(VHDX_LOG_SECTOR_SIZE - (uint32_t)(offset % VHDX_LOG_SECTOR_SIZE), length)
            : 0;
    const uint32_t middle = length - leading_length;
    const uint32_t sectors_whole = middle / VHDX_LOG_SECTOR_SIZE;
    const uint32_t trailing_length = middle % VHDX_LOG_SECTOR_SIZE;
    const uint32_t sectors = sectors_whole + (leading_length ? 1 : 0) + (trailing_length ? 1 : 0);
    const uint64_t desc_sectors = vhdx_compute_desc_sectors(sectors);

    const int64_t file_length = bdrv_getlength(bs->file->bs);
    if (file_length < 0) {
        return (int)file_length;
    }

    const size_t total = (size_t)(desc_sectors + sectors) * VHDX_LOG_SECTOR_SIZE;
    uint8_t *buffer = (uint8_t *)yvor_try_blockalign(bs->file->bs, total);
    if (!buffer) {
        return -ENOMEM;
    }
    memset(buffer, 0, total);
    uint8_t *merged = (uint8_t *)yvor_try_blockalign(bs->file->bs, VHDX_LOG_SECTOR_SIZE);
    if (!merged) {
        yvor_vfree(buffer);
        return -ENOMEM;
    }

    VHDXLogEntryHeader hdr = {};
    hdr.signature = VHDX_LOG_SIGNATURE;
    hdr.tail = s->log.tail;
    hdr.sequence_number = s->log.sequence;
    hdr.descriptor_count = sectors;
    hdr.reserved = 0;
    hdr.flushed_file_offset = (uint64_t)file_length;
    hdr.last_file_offset = (uint64_t)file_length;
    hdr.log_guid = header->log_guid;
    hdr.entry_length = (uint32_t)total;

    VHDXLogDescriptor *desc = (VHDXLogDescriptor *)(buffer + sizeof(VHDXLogEntryHeader));
    uint8_t *sector_area = buffer + desc_sectors * VHDX_LOG_SECTOR_SIZE;
    const uint8_t *src = (const uint8_t *)data;
    uint64_t file_offset = offset - offset % VHDX_LOG_SECTOR_SIZE;
    uint32_t left = length;
    int ret = 0;

    for (uint32_t i = 0; i < sectors; i++) {
        uint32_t in_sector = 0, take;
        if (i == 0 && leading_length) {
            in_sector = (uint32_t)(offset % VHDX_LOG_SECTOR_SIZE);
            take = leading_length;
        } else if (left < VHDX_LOG_SECTOR_SIZE) {
            take = left;
        } else {
            take = VHDX_LOG_SECTOR_SIZE;
        }
        if (take < VHDX_LOG_SECTOR_SIZE) {
            ret = bdrv_pread(bs->file, (int64_t)file_offset, merged, VHDX_LOG_SECTOR_SIZE);
            if (ret < 0) {
                break;
            }
        }
        memcpy(merged + in_sector, src, take);
        src += take;
        left -= take;

        VHDXLogDescriptor d = {};
        d.signature = VHDX_LOG_DESC_SIGNATURE;
        d.sequence_number = s->log.sequence;
        d.file_offset = file_offset;
        memcpy(&d.leading_bytes, merged, 8);
        memcpy(&d.trailing_bytes, merged + 4092, 4);
        d.leading_bytes = GUINT64_FROM_LE(d.leading_bytes);
        d.trailing_bytes = GUINT32_FROM_LE(d.trailing_bytes);
        vhdx_log_desc_le_export(&d);
        desc[i] = d;

        VHDXLogDataSector *ds = (VHDXLogDataSector *)(sector_area + i * VHDX_LOG_SECTOR_SIZE);
        ds->data_signature = VHDX_LOG_DATA_SIGNATURE;
        ds->sequence_high = (uint32_t)(s->log.sequence >> 32);
        ds->sequence_low = (uint32_t)s->log.sequence;
        memcpy(ds->data, merged + 8, sizeof(ds->data));
        vhdx_log_data_le_export(ds);
        file_offset += VHDX_LOG_SECTOR_SIZE;
    }
    yvor_vfree(merged);
    if (ret < 0) {
        yvor_vfree(buffer);
        return ret;
    }

    vhdx_log_entry_hdr_le_export(&hdr);
    memcpy(buffer, &hdr, sizeof(hdr));
    vhdx_update_checksum(buffer, total, 4);

    ret = vhdx_user_visible_write(bs, s);
    for (size_t i = 0; ret >= 0 && i < total / VHDX_LOG_SECTOR_SIZE; i++) {
        ret = bdrv_pwrite(bs->file, (int64_t)(s->log.offset + s->log.write),
                          buffer + i * VHDX_LOG_SECTOR_SIZE, VHDX_LOG_SECTOR_SIZE);
        if (ret < 0) {
            break;
        }
        s->log.write = vhdx_log_inc_idx(s->log.write, s->log.length);
        if (s->log.write == s->log.read && i + 1 < total / VHDX_LOG_SECTOR_SIZE) {
            ret = -EINVAL;
        }
    }
    yvor_vfree(buffer);
    if (ret < 0) {
        return ret;
    }
    s->log.sequence++;
    s->log.tail = s->log.write;
    return 0;
}

} // namespace

int vhdx_parse_log(BlockDriverState *bs, BDRVVHDXState *s, bool *flushed, Error **errp)
{
    VHDXHeader *hdr = s->headers[s->curr_header];
    *flushed = false;

    if (!s->log.hdr) {
        s->log.hdr = (VHDXLogEntryHeader *)yvor_blockalign(bs->file->bs, sizeof(VHDXLogEntryHeader));
    }
    s->log.offset = hdr->log_offset;
    s->log.length = hdr->log_length;

    if (s->log.offset < VHDX_LOG_MIN_SIZE || s->log.offset % VHDX_LOG_MIN_SIZE) {
        return -EINVAL;
    }
    if (hdr->log_version != 0) {
        return -EINVAL;
    }
    if (vhdx_guid_is_zero(&hdr->log_guid) || s->log.length == 0) {
        return 0;
    }
    if (s->log.length % VHDX_LOG_MIN_SIZE) {
        return -EINVAL;
    }
    /* The scan reads and allocates by the log's length: it must lie inside
     * the file. */
    const int64_t file_length = bdrv_getlength(bs->file->bs);
    if (file_length < 0) {
        return (int)file_length;
    }
    if (s->log.offset + s->log.length > (uint64_t)file_length) {
        return -EINVAL;
    }

    VHDXLogSequence logs = {};
    int ret = vhdx_log_search(bs, s, &logs);
    if (ret < 0) {
        return ret;
    }
    if (logs.valid) {
        if (bdrv_is_read_only(bs)) {
            error_setg(errp,
                       "VHDX image file '%s' opened read-only, but contains a log that needs "
                       "to be replayed",
                       bs->filename);
            error_append_hint(errp, "To replay the log, run:\nyvor-img check -r all '%s'\n",
                              bs->filename);
            return -EPERM;
        }
        ret = vhdx_log_flush(bs, s, &logs);
        if (ret < 0) {
            return ret;
        }
        *flushed = true;
    }
    return 0;
}

int vhdx_log_write_and_flush(BlockDriverState *bs, BDRVVHDXState *s, const void *data,
                             uint32_t length, uint64_t offset)
{
    int ret = bdrv_flush(bs);
    if (ret < 0) {
        return ret;
    }
    const uint32_t start = s->log.write;
    ret = vhdx_log_write(bs, s, data, length, offset);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_flush(bs);
    if (ret < 0) {
        return ret;
    }
    VHDXLogSequence logs = {};
    logs.valid = true;
    logs.count = 1;
    logs.log = s->log;
    logs.log.read = start; /* the entry just written */
    ret = vhdx_log_flush(bs, s, &logs);
    if (ret < 0) {
        return ret;
    }
    s->log = logs.log;
    s->log.read = s->log.write = 0;
    return 0;
}
