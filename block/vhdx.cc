/*
 * The "vhdx" format driver: VHDX images, dynamic and fixed (differencing
 * images are refused).
 *
 * Layout: "vhdxfile" and a creator string at 0; two 4 KiB headers at 64 KiB
 * and 128 KiB (the one with the higher sequence number is current); the
 * region table at 192 KiB naming the BAT and the metadata region; the log,
 * the BAT, the metadata and the data blocks from 1 MiB on, in 1 MiB units.
 * The BAT interleaves one sector-bitmap entry after every chunk_ratio
 * data-block entries.
 *
 * Crash safety of an allocating write: the file is grown by one block (or,
 * for a zero block whose entry names space in the file, that space is
 * taken), the data are written into it, and only then is the BAT entry
 * journaled through the log (flush, entry, flush, replay, flush). Killed
 * before the journal entry is whole, the image keeps an unused block (or
 * the zero block keeps its space and still reads as zeros); killed after,
 * the next read-write open replays the entry.
 *
 * Thread: every entry point runs on the node's event-loop thread; reads
 * and writes are coroutines and hold BDRVVHDXState.lock except around
 * their data transfers.
 */
#include "yvor/osdep.h"

#include <algorithm>
#include <cinttypes>

#include "block/block-backend.h"
#include "vhdx.h"
#include "block/yobject-util.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/ymp/ydict.h"
#include "yvor/crc32c.h"
#include "yvor/cutils.h"
#include "yvor/iov.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"
#include "yvor/stubs/migration.h"
#include "yvor/uuid.h"

// Like the other ids below, this one is held in host byte order with its last eight bytes as a
// plain array. An id read from the disk must go through guid_le before guid_eq can match it, and
// creation swaps its copies just before writing them.
const MSGUID bat_guid = {0x2dc27766, 0xf623, 0x4200,
                         {0x9d, 0x64, 0x11, 0x5e, 0x9b, 0xfd, 0x4a, 0x08}};
const MSGUID metadata_guid = {0x8b7ca206, 0x4790, 0x4b9a,
                              {0xb8, 0xfe, 0x57, 0x5f, 0x05, 0x0f, 0x88, 0x6e}};
// This id and the next five name metadata items, not regions. vhdx_parse_metadata maps each of
// them to a slot and a presence bit.
const MSGUID file_param_guid = {0xcaa16737, 0xfa36, 0x4d43,
                                {0xb3, 0xb6, 0x33, 0xf0, 0xaa, 0x44, 0xe7, 0x6b}};
const MSGUID virtual_size_guid = {0x2fa54224, 0xcd1b, 0x4876,
                                  {0xb2, 0x11, 0x5d, 0xbe, 0xd8, 0x3b, 0xf4, 0xb8}};
const MSGUID page83_guid = {0xbeca12ab, 0xb2e6, 0x4523,
                            {0x93, 0xef, 0xc3, 0x09, 0xe0, 0x00, 0xc7, 0x46}};
const MSGUID logical_sector_guid = {0x8141bf1d, 0xa96f, 0x4709,
                                    {0xba, 0x47, 0xf2, 0x33, 0xa8, 0xfa, 0xab, 0x5f}};
const MSGUID phys_sector_guid = {0xcda348c7, 0x445d, 0x4471,
                                 {0x9c, 0xc9, 0xe9, 0x88, 0x52, 0x51, 0xc5, 0x56}};
const MSGUID parent_locator_guid = {0xa8d35f2d, 0xb30b, 0x454d,
                                    {0xab, 0xf7, 0xd3, 0xd8, 0x48, 0x34, 0xab, 0x0c}};

/* ---- GUIDs, checksums, byte order ---- */

void vhdx_guid_generate(MSGUID *guid)
{
    YvorUUID uuid;
    yvor_uuid_generate(&uuid);
    // The raw copy below is valid only while both types have the same size. The value serves
    // purely as an identifier, so its bytes need no swap.
    static_assert(sizeof(uuid) == sizeof(*guid));
    memcpy(guid, &uuid, sizeof(*guid));
}

// Works on the raw bytes, so the answer is the same in host and in disk byte order.
bool vhdx_guid_is_zero(const MSGUID *guid)
{
    static const MSGUID zero = {};
    return memcmp(guid, &zero, sizeof(zero)) == 0;
}

// Both sides must be in the same byte order. The byte compare works because the 4+2+2+8 byte
// fields leave no padding that could differ.
static bool guid_eq(const MSGUID &a, const MSGUID &b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Must be the last change to buf: the sum covers all size bytes, so every other field has to be
// final and little-endian by then. The checksum field counts as zero while summing; the value is
// stored little-endian but returned in host order.
uint32_t vhdx_update_checksum(uint8_t *buf, size_t size, int crc_offset)
{
    yvor_assert(buf && size > (size_t)crc_offset + 4);
    memset(buf + crc_offset, 0, 4);
    const uint32_t crc = crc32c(0xffffffff, buf, (unsigned)size);
    const uint32_t le = GUINT32_TO_LE(crc);
    memcpy(buf + crc_offset, &le, 4);
    return crc;
}

// Gives the sum that vhdx_update_checksum would store, without touching buf: the four bytes at
// crc_offset are replaced by zeros in the calculation. For a 4096-byte header with the field at 4,
// it runs over 4 bytes, 4 zeros and the remaining 4088 bytes. An offset of 0 or less means that
// there is no field to skip.
uint32_t vhdx_checksum_calc(uint32_t crc, const uint8_t *buf, size_t size, int crc_offset)
{
    if (crc_offset > 0 && size > (size_t)crc_offset + 4) {
        static const uint8_t zero[4] = {};
        // crc32c inverts its result on return, so each intermediate value is inverted back before
        // it seeds the next piece. Without this the three pieces would not chain into one sum.
        crc = ~crc32c(crc, buf, (unsigned)crc_offset);
        crc = ~crc32c(crc, zero, 4);
        return crc32c(crc, buf + crc_offset + 4, (unsigned)(size - crc_offset - 4));
    }
    return crc32c(crc, buf, (unsigned)size);
}

// Takes the bytes exactly as read from the disk: a buffer that was already byte-swapped would not
// match. One too short to hold the field is invalid rather than read past its end.
bool vhdx_checksum_is_valid(const uint8_t *buf, size_t size, int crc_offset)
{
    if (size < (size_t)crc_offset + 4) {
        return false;
    }
    uint32_t stored;
    memcpy(&stored, buf + crc_offset, 4);
    return vhdx_checksum_calc(0xffffffff, buf, size, crc_offset) == GUINT32_FROM_LE(stored);
}

// Just the three integer fields have a byte order; the trailing eight bytes are an array and stay
// as they are.
static void guid_le(MSGUID *g)
{
    g->data1 = GUINT32_FROM_LE(g->data1);
    g->data2 = GUINT16_FROM_LE(g->data2);
    g->data3 = GUINT16_FROM_LE(g->data3);
}

/* Both directions are the same swap; on a little-endian host none. */
void vhdx_header_le_import(VHDXHeader *h)
{
    yvor_assert(h);
    h->signature = GUINT32_FROM_LE(h->signature);
    h->checksum = GUINT32_FROM_LE(h->checksum);
    h->sequence_number = GUINT64_FROM_LE(h->sequence_number);
    guid_le(&h->file_write_guid);
    guid_le(&h->data_write_guid);
    guid_le(&h->log_guid);
    h->log_version = GUINT16_FROM_LE(h->log_version);
    h->version = GUINT16_FROM_LE(h->version);
    h->log_length = GUINT32_FROM_LE(h->log_length);
    h->log_offset = GUINT64_FROM_LE(h->log_offset);
}

// Swaps a copy, so the caller's header stays in host order and vhdx_update_header can keep it as
// the in-memory state. The other export functions swap in place and leave their argument in disk
// order.
void vhdx_header_le_export(const VHDXHeader *orig, VHDXHeader *out)
{
    yvor_assert(orig && out);
    *out = *orig;
    vhdx_header_le_import(out);
}

void vhdx_region_header_le_import(VHDXRegionTableHeader *h)
{
    yvor_assert(h);
    h->signature = GUINT32_FROM_LE(h->signature);
    h->checksum = GUINT32_FROM_LE(h->checksum);
    h->entry_count = GUINT32_FROM_LE(h->entry_count);
}

void vhdx_region_header_le_export(VHDXRegionTableHeader *h)
{
    vhdx_region_header_le_import(h);
}

void vhdx_region_entry_le_import(VHDXRegionTableEntry *e)
{
    yvor_assert(e);
    guid_le(&e->guid);
    e->file_offset = GUINT64_FROM_LE(e->file_offset);
    e->length = GUINT32_FROM_LE(e->length);
    e->data_bits = GUINT32_FROM_LE(e->data_bits);
}

void vhdx_region_entry_le_export(VHDXRegionTableEntry *e)
{
    vhdx_region_entry_le_import(e);
}

// Swaps no more than the signature and the entry count, the two fields that the parser looks at.
void vhdx_metadata_header_le_import(VHDXMetadataTableHeader *h)
{
    yvor_assert(h);
    h->signature = GUINT64_FROM_LE(h->signature);
    h->entry_count = GUINT16_FROM_LE(h->entry_count);
}

void vhdx_metadata_header_le_export(VHDXMetadataTableHeader *h)
{
    vhdx_metadata_header_le_import(h);
}

void vhdx_metadata_entry_le_import(VHDXMetadataTableEntry *e)
{
    yvor_assert(e);
    guid_le(&e->item_id);
    e->offset = GUINT32_FROM_LE(e->offset);
    e->length = GUINT32_FROM_LE(e->length);
    e->data_bits = GUINT32_FROM_LE(e->data_bits);
}

void vhdx_metadata_entry_le_export(VHDXMetadataTableEntry *e)
{
    vhdx_metadata_entry_le_import(e);
}

void vhdx_log_entry_hdr_le_import(VHDXLogEntryHeader *h)
{
    yvor_assert(h);
    h->signature = GUINT32_FROM_LE(h->signature);
    h->checksum = GUINT32_FROM_LE(h->checksum);
    h->entry_length = GUINT32_FROM_LE(h->entry_length);
    h->tail = GUINT32_FROM_LE(h->tail);
    h->sequence_number = GUINT64_FROM_LE(h->sequence_number);
    h->descriptor_count = GUINT32_FROM_LE(h->descriptor_count);
    guid_le(&h->log_guid);
    h->flushed_file_offset = GUINT64_FROM_LE(h->flushed_file_offset);
    h->last_file_offset = GUINT64_FROM_LE(h->last_file_offset);
}

void vhdx_log_entry_hdr_le_export(VHDXLogEntryHeader *h)
{
    vhdx_log_entry_hdr_le_import(h);
}

void vhdx_log_desc_le_import(VHDXLogDescriptor *d)
{
    yvor_assert(d);
    d->signature = GUINT32_FROM_LE(d->signature);
    d->trailing_bytes = GUINT32_FROM_LE(d->trailing_bytes);
    d->leading_bytes = GUINT64_FROM_LE(d->leading_bytes);
    d->file_offset = GUINT64_FROM_LE(d->file_offset);
    d->sequence_number = GUINT64_FROM_LE(d->sequence_number);
}

void vhdx_log_desc_le_export(VHDXLogDescriptor *d)
{
    vhdx_log_desc_le_import(d);
}

// The sequence number is held as two 32-bit halves, and each is swapped by itself.
void vhdx_log_data_le_import(VHDXLogDataSector *d)
{
    yvor_assert(d);
    d->data_signature = GUINT32_FROM_LE(d->data_signature);
    d->sequence_high = GUINT32_FROM_LE(d->sequence_high);
    d->sequence_low = GUINT32_FROM_LE(d->sequence_low);
}

void vhdx_log_data_le_export(VHDXLogDataSector *d)
{
    vhdx_log_data_le_import(d);
}

/* ---- headers ---- */

/* Builds the 4 KiB block of hdr (host order) into buf: with `old` the
 * block's present bytes, else zeros. */
static void vhdx_build_header_block(uint8_t *buf, const VHDXHeader *hdr)
{
    // The swap happens in a local copy, so hdr stays in host order. Whatever checksum hdr carries
    // is overwritten by the last step, which sums the whole VHDX_HEADER_SIZE block, including the
    // bytes of buf behind the struct.
    VHDXHeader disk;
    vhdx_header_le_export(hdr, &disk);
    memcpy(buf, &disk, sizeof(disk));
    vhdx_update_checksum(buf, VHDX_HEADER_SIZE, offsetof(VHDXHeader, checksum));
}

// Writes just the struct, although the checksum covers the whole header block. With read set, the
// bytes behind the struct come from the file, so the sum matches what stays there. With read clear
// they count as zeros, so the file must hold zeros there for the header to be valid.
int vhdx_write_header(BdrvChild *file, const VHDXHeader *hdr, uint64_t offset, bool read)
{
    uint8_t *buf = (uint8_t *)yvor_blockalign(file->bs, VHDX_HEADER_SIZE);
    int ret = 0;
    if (read) {
        ret = bdrv_pread(file, (int64_t)offset, buf, VHDX_HEADER_SIZE);
    } else {
        memset(buf, 0, VHDX_HEADER_SIZE);
    }
    if (ret >= 0) {
        vhdx_build_header_block(buf, hdr);
        ret = bdrv_pwrite_sync(file, (int64_t)offset, buf, sizeof(VHDXHeader));
    }
    yvor_vfree(buf);
    // Folds a positive byte count from the write into plain 0.
    return ret < 0 ? ret : 0;
}

// Writes the new header into the slot that is not current, so the current one stays intact on
// disk. If the write is torn, the new slot fails its checksum and vhdx_parse_header falls back to
// the old one. A null log_guid keeps the present log GUID.
static int vhdx_update_header(BlockDriverState *bs, BDRVVHDXState *s,
                              bool generate_data_write_guid, const MSGUID *log_guid)
{
    const int hdr_idx = s->curr_header == 0 ? 1 : 0;
    const uint64_t offset = hdr_idx == 0 ? VHDX_HEADER1_OFFSET : VHDX_HEADER2_OFFSET;
    // Works on a copy: neither the header array nor curr_header changes until the write has
    // succeeded, so a failure leaves memory matching the last good header.
    VHDXHeader h = *s->headers[s->curr_header];
    h.sequence_number++;
    // One GUID is drawn per open, so every header written during a session carries the same
    // file_write_guid.
    h.file_write_guid = s->session_guid;
    if (generate_data_write_guid) {
        vhdx_guid_generate(&h.data_write_guid);
    }
    if (log_guid) {
        h.log_guid = *log_guid;
    }
    int ret = vhdx_write_header(bs->file, &h, offset, true);
    if (ret < 0) {
        return ret;
    }
    *s->headers[hdr_idx] = h;
    // From here on the next update goes to the other slot.
    s->curr_header = hdr_idx;
    return 0;
}

// Two rounds bring both slots up to date. With slot 0 current at sequence 7, the first round
// writes slot 1 with 8 and the second writes slot 0 with 9, so curr_header ends where it began. If
// the second round fails, the header from the first is already current. Each round draws its own
// data_write_guid when asked to.
int vhdx_update_headers(BlockDriverState *bs, BDRVVHDXState *s, bool generate_data_write_guid,
                        const MSGUID *log_guid)
{
    int ret = vhdx_update_header(bs, s, generate_data_write_guid, log_guid);
    if (ret < 0) {
        return ret;
    }
    return vhdx_update_header(bs, s, generate_data_write_guid, log_guid);
}

// Called by vhdx_co_writev under the lock, ahead of any data. The first write of a session gives
// the image a new data_write_guid, which tells that its contents changed; later writes return at
// once and pay for no header update.
int vhdx_user_visible_write(BlockDriverState *bs, BDRVVHDXState *s)
{
    if (!s->first_visible_write) {
        return 0;
    }
    s->first_visible_write = false;
    return vhdx_update_headers(bs, s, true, nullptr);
}

namespace {

/* ---- the regions list ---- */

int vhdx_region_check(const BDRVVHDXState *s, uint64_t start, uint64_t length)
{
    // Ranges are half-open, so neighbours may touch: a log at [1 MiB, 2 MiB) and a BAT starting at
    // 2 MiB do not conflict. An empty range conflicts only when it lies strictly inside a region.
    const uint64_t end = start + length;
    if (end < start) {
        return -EINVAL; /* wraps: cannot lie in any file */
    }
    for (const VHDXRegionEntry *r = s->regions; r; r = r->next) {
        if (r->end > start && r->start < end) {
            return -EINVAL;
        }
    }
    return 0;
}

// Does no checking of its own; callers that need disjoint regions run vhdx_region_check first. The
// log is registered straight from the header, so its end can wrap below its start, and
// vhdx_open_inner allows for that when it computes alloc_floor.
void vhdx_region_register(BDRVVHDXState *s, uint64_t start, uint64_t length)
{
    VHDXRegionEntry *r = g_new0(VHDXRegionEntry, 1);
    r->start = start;
    r->end = start + length;
    r->next = s->regions;
    s->regions = r;
}

// Leaves the list empty, so calling it again does nothing. The next pointer is read before its
// node is freed.
void vhdx_region_unregister_all(BDRVVHDXState *s)
{
    while (s->regions) {
        VHDXRegionEntry *next = s->regions->next;
        g_free(s->regions);
        s->regions = next;
    }
}

/* ---- geometry ---- */

void vhdx_set_shift_bits(BDRVVHDXState *s)
{
    // Counting trailing zeros gives the base-2 logarithm only for a power of two, and is undefined
    // for zero, so all four values must have been checked before. With 512-byte sectors and 8 MiB
    // blocks the shifts are 9 for the sector, 14 for 16384 sectors per block, 9 for a chunk ratio
    // of 512 and 23 for the block.
    s->logical_sector_size_bits = (uint32_t)__builtin_ctz(s->logical_sector_size);
    s->sectors_per_block_bits = (uint32_t)__builtin_ctz(s->sectors_per_block);
    s->chunk_ratio_bits = (uint32_t)__builtin_ctzll(s->chunk_ratio);
    s->block_size_bits = (uint32_t)__builtin_ctz(s->block_size);
}

/* The BAT's entry count, in 64 bits (a hostile size can exceed 32). */
uint64_t vhdx_calc_bat_entries(const BDRVVHDXState *s)
{
    // A 10 GiB disk with 16 MiB blocks and 512-byte sectors has 640 data blocks and a chunk ratio
    // of 256. Bitmap entries follow data blocks 255 and 511, so the result is 640 + 2 = 642.
    const uint64_t data_blocks = DIV_ROUND_UP(s->virtual_disk_size, (uint64_t)s->block_size);
    const uint64_t bitmap_blocks = DIV_ROUND_UP(data_blocks, s->chunk_ratio);
    // With a parent, every started chunk takes its full set of entries, including its bitmap
    // entry: the same 640 blocks would need 3 * 257 = 771.
    if (s->params.data_bits & VHDX_PARAMS_HAS_PARENT) {
        return bitmap_blocks * (s->chunk_ratio + 1);
    }
    // An empty disk has no entries; without this exit data_blocks - 1 would wrap below.
    if (data_blocks == 0) {
        return 0;
    }
    // Subtracting one first keeps a bitmap entry from being counted behind the last data block:
    // 256 blocks at ratio 256 need 256 entries, while 257 blocks need 258.
    return data_blocks + ((data_blocks - 1) >> s->chunk_ratio_bits);
}

/* Translates a byte position of the guest disk and a byte count (both in
 * 512-byte units, see vhdx_open) into its piece of one block. */
void vhdx_block_translate(const BDRVVHDXState *s, uint64_t pos, uint64_t bytes,
                          VHDXSectorInfo *sinfo)
{
    // Adding the number of full chunks before the block steps over their bitmap entries. With 16
    // MiB blocks and a ratio of 256, position 4 GiB + 1 MiB is block 256 and lands on entry 257,
    // since 256 is a bitmap entry; its block_offset is 1 MiB and bytes_left is 15 MiB.
    const uint64_t block = pos >> s->block_size_bits;
    sinfo->bat_idx = (uint32_t)(block + (block >> s->chunk_ratio_bits));
    sinfo->block_offset = pos & (s->block_size - 1);
    sinfo->bytes_left = (uint32_t)(s->block_size - sinfo->block_offset);
    // The piece stops at the block's end, so callers loop until their request is used up.
    sinfo->bytes_avail = (uint32_t)MIN(bytes, (uint64_t)sinfo->bytes_left);
    // Counts 512-byte units even when the image has 4096-byte logical sectors, because the block
    // layer's requests use that unit.
    sinfo->sectors_avail = sinfo->bytes_avail / BDRV_SECTOR_SIZE;
    const uint64_t base = GUINT64_FROM_LE(s->bat[sinfo->bat_idx]) & VHDX_BAT_FILE_OFF_MASK;
    // Zero means that the entry names no space. Adding block_offset to a missing base would make
    // it look like a real position near the start of the file.
    sinfo->file_offset = base ? base + sinfo->block_offset : 0;
}

/* Sets BAT entry sinfo->bat_idx to `state` at file_offset; gives its
 * little-endian value and file position for the log. */
void vhdx_update_bat_table_entry(BDRVVHDXState *s, const VHDXSectorInfo *sinfo,
                                 uint64_t *bat_entry_le, uint64_t *bat_offset, int state)
{
    // file_offset must be the start of the block, not a place inside it. The mask clears the low
    // bits, which carry the state.
    uint64_t off = sinfo->file_offset & VHDX_BAT_FILE_OFF_MASK;
    // These states are stored without an offset. Creation of a fixed image puts the offset back
    // afterwards for its zero blocks.
    if (state == VHDX_BAT_NOT_PRESENT || state == VHDX_BAT_UNDEFINED || state == VHDX_BAT_ZERO ||
        state == VHDX_BAT_UNMAPPED) {
        off = 0;
    }
    // The table is kept in disk byte order, so entries can be journaled or written out as they
    // are. Memory changes here at once, before anything is on disk, which is why vhdx_co_writev
    // keeps the old entry to restore on failure.
    s->bat[sinfo->bat_idx] = GUINT64_TO_LE(off | (uint64_t)state);
    *bat_entry_le = s->bat[sinfo->bat_idx];
    *bat_offset = s->bat_offset + (uint64_t)sinfo->bat_idx * sizeof(uint64_t);
}

/* ---- open ---- */

int vhdx_parse_header(BlockDriverState *bs, BDRVVHDXState *s, Error **errp)
{
    // Picks the current header, keeps both and registers the log as the first region. A failed
    // read of either header refuses the image, even if the other one was good.
    uint8_t *buf = (uint8_t *)yvor_blockalign(bs->file->bs, VHDX_HEADER_SIZE);
    VHDXHeader h[2];
    bool valid[2] = {false, false};
    int ret = 0;

    for (int i = 0; i < 2; i++) {
        ret = bdrv_pread(bs->file, (int64_t)(i == 0 ? VHDX_HEADER1_OFFSET : VHDX_HEADER2_OFFSET),
                         buf, VHDX_HEADER_SIZE);
        if (ret < 0) {
            break;
        }
        memcpy(&h[i], buf, sizeof(VHDXHeader));
        vhdx_header_le_import(&h[i]);
        // The checksum is taken over the raw buffer, since the copy in h has already been swapped.
        // Offset 4 is the checksum field, right behind the 4-byte signature.
        valid[i] = vhdx_checksum_is_valid(buf, VHDX_HEADER_SIZE, 4) &&
                   h[i].signature == VHDX_HEADER_SIGNATURE && h[i].version == 1;
    }
    yvor_vfree(buf);

    int curr = -1;
    if (ret >= 0) {
        if (valid[0] && !valid[1]) {
            curr = 0;
        } else if (!valid[0] && valid[1]) {
            curr = 1;
        } else if (valid[0] && valid[1]) {
            if (h[0].sequence_number > h[1].sequence_number) {
                curr = 0;
            } else if (h[1].sequence_number > h[0].sequence_number) {
                // Equal sequence numbers are accepted only when the two headers are identical, in
                // which case either will do. If they differ there is no telling which is newer, so
                // curr stays -1 and the image is refused.
                curr = 1;
            } else if (memcmp(&h[0], &h[1], sizeof(VHDXHeader)) == 0) {
                curr = 0;
            }
        }
    }
    if (curr < 0) {
        if (ret < 0) {
            // A read error shows up in the message, but the return value is -EINVAL in both cases.
            error_setg_errno(errp, -ret, "No valid VHDX header found");
        } else {
            error_setg(errp, "No valid VHDX header found");
        }
        return -EINVAL;
    }
    *s->headers[0] = h[0];
    *s->headers[1] = h[1];
    s->curr_header = curr;
    // Must come before the region tables are parsed, so that a region overlapping the log is found
    // there.
    vhdx_region_register(s, h[curr].log_offset, h[curr].log_length);
    return 0;
}

// Finds the BAT and the metadata region and registers every listed region, known or not, so that
// data blocks can be checked against all of them. The log must already be registered and replayed,
// since a replay may change what is read here.
int vhdx_open_region_tables(BlockDriverState *bs, BDRVVHDXState *s)
{
    uint8_t *buf = (uint8_t *)yvor_blockalign(bs->file->bs, VHDX_REGION_TABLE_SIZE);
    // Every exit goes through this helper, which frees the buffer and passes the result on.
    auto done = [&](int r) {
        yvor_vfree(buf);
        return r;
    };
    int ret = bdrv_pread(bs->file, (int64_t)VHDX_REGION_TABLE_OFFSET, buf,
                         VHDX_REGION_TABLE_SIZE);
    if (ret < 0) {
        return done(ret);
    }
    memcpy(&s->rt, buf, sizeof(s->rt));
    vhdx_region_header_le_import(&s->rt);
    // The checksum needs the raw buffer, not the swapped header. The entry count is bounded here
    // because the loop below uses it to index into the buffer.
    if (!vhdx_checksum_is_valid(buf, VHDX_REGION_TABLE_SIZE, 4) ||
        s->rt.signature != VHDX_REGION_SIGNATURE || s->rt.entry_count < 1 ||
        s->rt.entry_count > VHDX_MAX_ENTRIES) {
        return done(-EINVAL);
    }
    bool bat_seen = false, metadata_seen = false;
    for (uint32_t i = 0; i < s->rt.entry_count; i++) {
        VHDXRegionTableEntry e;
        memcpy(&e, buf + sizeof(VHDXRegionTableHeader) + i * sizeof(e), sizeof(e));
        vhdx_region_entry_le_import(&e);
        // An entry that overlaps the log or an earlier entry, or whose end wraps, makes the image
        // invalid. The check comes before the registration, otherwise the region would collide
        // with itself.
        if (vhdx_region_check(s, e.file_offset, e.length) < 0) {
            return done(-EINVAL);
        }
        vhdx_region_register(s, e.file_offset, e.length);
        if (guid_eq(e.guid, bat_guid)) {
            if (bat_seen) {
                return done(-EINVAL);
            }
            bat_seen = true;
            s->bat_rt = e;
        } else if (guid_eq(e.guid, metadata_guid)) {
            if (metadata_seen) {
                return done(-EINVAL);
            }
            metadata_seen = true;
            s->metadata_rt = e;
        } else if (e.data_bits & VHDX_REGION_ENTRY_REQUIRED) {
            // An unknown region may be ignored unless it is flagged as required; then the image
            // relies on something this driver cannot interpret.
            return done(-ENOTSUP);
        }
    }
    return done(bat_seen && metadata_seen ? 0 : -EINVAL);
}

// Item offsets count from the start of the metadata region, not of the file. The value comes back
// in disk byte order, and the caller swaps it.
int read_item(BlockDriverState *bs, BDRVVHDXState *s, const VHDXMetadataTableEntry &e, void *out,
              uint32_t len)
{
    return bdrv_pread(bs->file, (int64_t)(s->metadata_rt.file_offset + e.offset), out, (int)len);
}

// Zero needs its own test, as v & (v - 1) is 0 for it too.
bool is_pow2(uint64_t v)
{
    return v && !(v & (v - 1));
}

// Reads the metadata table, then the items it points to, and derives the geometry from them.
// vhdx_open_region_tables must have filled metadata_rt first.
int vhdx_parse_metadata(BlockDriverState *bs, BDRVVHDXState *s)
{
    uint8_t *buf = (uint8_t *)yvor_blockalign(bs->file->bs, VHDX_METADATA_TABLE_MAX_SIZE);
    auto done = [&](int r) {
        yvor_vfree(buf);
        return r;
    };
    int ret = bdrv_pread(bs->file, (int64_t)s->metadata_rt.file_offset, buf,
                         VHDX_METADATA_TABLE_MAX_SIZE);
    if (ret < 0) {
        return done(ret);
    }
    memcpy(&s->metadata_hdr, buf, sizeof(s->metadata_hdr));
    vhdx_metadata_header_le_import(&s->metadata_hdr);
    // Bounding the entry count keeps the loop below within the table buffer.
    if (s->metadata_hdr.signature != VHDX_METADATA_SIGNATURE ||
        s->metadata_hdr.entry_count > VHDX_MAX_ENTRIES) {
        return done(-EINVAL);
    }

    VHDXMetadataEntries *me = &s->metadata_entries;
    me->present = 0;
    // Ties an item id to the slot that keeps its entry and to its presence bit, so one loop
    // handles every known item.
    struct Known {
        const MSGUID *guid;
        VHDXMetadataTableEntry *slot;
        uint16_t bit;
    } known[] = {
        {&file_param_guid, &me->file_parameters_entry, META_FILE_PARAMETER_PRESENT},
        {&virtual_size_guid, &me->virtual_disk_size_entry, META_VIRTUAL_DISK_SIZE_PRESENT},
        {&page83_guid, &me->page83_data_entry, META_PAGE_83_PRESENT},
        {&logical_sector_guid, &me->logical_sector_size_entry, META_LOGICAL_SECTOR_SIZE_PRESENT},
        {&phys_sector_guid, &me->phys_sector_size_entry, META_PHYS_SECTOR_SIZE_PRESENT},
        {&parent_locator_guid, &me->parent_locator_entry, META_PARENT_LOCATOR_PRESENT},
    };
    for (uint32_t i = 0; i < s->metadata_hdr.entry_count; i++) {
        VHDXMetadataTableEntry e;
        memcpy(&e, buf + sizeof(VHDXMetadataTableHeader) + i * sizeof(e), sizeof(e));
        vhdx_metadata_entry_le_import(&e);
        bool matched = false;
        for (Known &k : known) {
            if (guid_eq(e.item_id, *k.guid)) {
                // A second entry for the same item is refused, as it would silently replace the
                // first.
                if (me->present & k.bit) {
                    return done(-EINVAL);
                }
                me->present |= k.bit;
                *k.slot = e;
                matched = true;
                break;
            }
        }
        // Unknown items are skipped unless their entry says that a reader must understand them.
        if (!matched && (e.data_bits & VHDX_META_FLAGS_IS_REQUIRED)) {
            return done(-ENOTSUP);
        }
    }
    // The table is no longer needed, and the returns from here on are plain ones: going through
    // done() again would free the buffer twice.
    yvor_vfree(buf);
    // An equality test, not a mask test: a missing item is refused, and so is an additional known
    // one such as a parent locator.
    if (me->present != META_ALL_PRESENT) {
        return -ENOTSUP;
    }

    // The file parameters item is two 32-bit words, the block size and then the flag bits.
    uint32_t params[2];
    ret = read_item(bs, s, me->file_parameters_entry, params, sizeof(params));
    if (ret < 0) {
        return ret;
    }
    s->params.block_size = GUINT32_FROM_LE(params[0]);
    s->params.data_bits = GUINT32_FROM_LE(params[1]);
    if (s->params.data_bits & VHDX_PARAMS_HAS_PARENT) {
        return -EINVAL; /* no parent locator is present */
    }
    uint64_t size;
    uint32_t logical, physical;
    if ((ret = read_item(bs, s, me->virtual_disk_size_entry, &size, 8)) < 0 ||
        (ret = read_item(bs, s, me->logical_sector_size_entry, &logical, 4)) < 0 ||
        (ret = read_item(bs, s, me->phys_sector_size_entry, &physical, 4)) < 0) {
        return ret;
    }
    s->virtual_disk_size = GUINT64_FROM_LE(size);
    s->logical_sector_size = GUINT32_FROM_LE(logical);
    s->physical_sector_size = GUINT32_FROM_LE(physical);
    s->block_size = s->params.block_size;
    // This range check also rules out a block size of zero before the division that gives
    // chunk_ratio.
    if (s->block_size < VHDX_BLOCK_SIZE_MIN || s->block_size > VHDX_BLOCK_SIZE_MAX) {
        return -EINVAL;
    }
    if (s->logical_sector_size != 512 && s->logical_sector_size != 4096) {
        return -EINVAL;
    }
    s->sectors_per_block = s->block_size / s->logical_sector_size;
    // A chunk covers 2^23 logical sectors. With 512-byte sectors that is 4 GiB, so 32 MiB blocks
    // give a ratio of 128; with 4096-byte sectors it is 32 GiB, and 1 MiB blocks give 32768.
    s->chunk_ratio = (1ull << 23) * s->logical_sector_size / s->block_size;
    // Address translation uses shifts and masks, which are right only for powers of two. A 3 MiB
    // block size is within the range above but is refused here.
    if (!is_pow2(s->sectors_per_block) || !is_pow2(s->chunk_ratio) ||
        !is_pow2(s->logical_sector_size) || !is_pow2(s->block_size)) {
        return -EINVAL;
    }
    vhdx_set_shift_bits(s);
    return 0;
}

// Also runs after a failed vhdx_open_inner, so it has to cope with a state that is only partly
// built. Pointers are cleared once freed, which keeps a repeated call from freeing them again.
void vhdx_close(BlockDriverState *bs)
{
    BDRVVHDXState *s = (BDRVVHDXState *)bs->opaque;
    yvor_vfree(s->headers[0]);
    s->headers[0] = nullptr;
    yvor_vfree(s->headers[1]);
    s->headers[1] = nullptr;
    yvor_vfree(s->bat);
    s->bat = nullptr;
    yvor_vfree(s->log.hdr);
    s->log.hdr = nullptr;
    // Set only while the blocker is registered: a failed registration in vhdx_open_inner clears
    // the pointer. The blocker is taken off the list before the error object it refers to is
    // freed.
    if (s->migration_blocker) {
        migrate_del_blocker(s->migration_blocker);
        error_free(s->migration_blocker);
        s->migration_blocker = nullptr;
    }
    vhdx_region_unregister_all(s);
}

/* A zero-state block whose entry names space gets its first write there,
 * so that a fixed image never grows. Only a whole block of space inside
 * the file, apart from the log, BAT and metadata and apart from every
 * other block's space, is used (offsets count in MiB, so none lies in the
 * header area): any other such entry forgets its offset in memory (it
 * reads as zeros all the same), and its first write appends a block. */
int vhdx_check_zero_block_space(BDRVVHDXState *s, uint64_t file_length)
{
    // One block's space in the file: its start, the BAT entry naming it, and whether it overlaps
    // another block's space.
    struct Space {
        uint64_t start;
        uint32_t index;
        bool shared;
    };
    const uint64_t ratio = s->chunk_ratio;
    // Changes the in-memory entry only; the one on disk keeps its offset until the block's first
    // write is journaled. vhdx_co_writev then sees no space and allocates a block.
    auto forget = [&](uint64_t i) { s->bat[i] = GUINT64_TO_LE((uint64_t)VHDX_BAT_ZERO); };
    uint64_t count = 0;
    bool any_zero = false;
    for (uint64_t i = 0; i < s->bat_entries; i++) {
        const uint64_t e = GUINT64_FROM_LE(s->bat[i]);
        const uint64_t off = e & VHDX_BAT_FILE_OFF_MASK;
        const uint64_t state = e & VHDX_BAT_STATE_BIT_MASK;
        if (!off) {
            continue;
        }
        // Skips sector-bitmap entries: with a ratio of 256 these are entries 256, 513 and so on.
        if (state == VHDX_BAT_ZERO && i % (ratio + 1) != ratio) {
            // The offset is compared with the file length first, so the subtraction after it
            // cannot wrap.
            if (off > file_length || s->block_size > file_length - off ||
                vhdx_region_check(s, off, s->block_size) < 0) {
                forget(i);
                continue;
            }
            any_zero = true;
            count++;
        } else if (state == VHDX_BAT_FULLY_PRESENT) {
            count++;
        }
    }
    // Without a zero block that names usable space there is nothing to compare, so the allocation
    // and the sort are skipped.
    if (!any_zero) {
        return 0;
    }

    /* Every space counts as a whole block: sorted by start, a space then
     * overlaps another only if it overlaps a neighbour. */
    Space *sp = g_try_new(Space, count);
    // The count comes from the image and can be large, so a failed allocation becomes an error
    // instead of ending the process.
    if (!sp) {
        return -ENOMEM;
    }
    uint64_t n = 0;
    for (uint64_t i = 0; i < s->bat_entries && n < count; i++) {
        const uint64_t e = GUINT64_FROM_LE(s->bat[i]);
        const uint64_t state = e & VHDX_BAT_STATE_BIT_MASK;
        // Must select the same entries as the counting pass, because sp has room for just count of
        // them. Entries forgotten there have no offset any more and drop out here.
        if ((e & VHDX_BAT_FILE_OFF_MASK) &&
            (state == VHDX_BAT_FULLY_PRESENT ||
             (state == VHDX_BAT_ZERO && i % (ratio + 1) != ratio))) {
            sp[n++] = {e & VHDX_BAT_FILE_OFF_MASK, (uint32_t)i, false};
        }
    }
    std::sort(sp, sp + n, [](const Space &a, const Space &b) { return a.start < b.start; });
    for (uint64_t k = 1; k < n; k++) {
        // With 16 MiB blocks, starts at 32 and 40 MiB are 8 MiB apart and both are marked, while
        // 32 and 48 MiB merely touch. Marking both sides matters, as either could be the zero
        // block.
        if (sp[k].start - sp[k - 1].start < s->block_size) {
            sp[k].shared = sp[k - 1].shared = true;
        }
    }
    for (uint64_t k = 0; k < n; k++) {
        const uint64_t e = GUINT64_FROM_LE(s->bat[sp[k].index]);
        // A fully present block keeps its offset even when its space is shared, since its data are
        // there. Two zero blocks sharing space both forget it.
        if (sp[k].shared && (e & VHDX_BAT_STATE_BIT_MASK) == VHDX_BAT_ZERO) {
            forget(sp[k].index);
        }
    }
    g_free(sp);
    return 0;
}

// The order matters: the header locates the log, and the log is replayed before the region table,
// the metadata and the BAT are read, because a replay may rewrite them. On failure it simply
// returns and leaves the cleanup to vhdx_open.
int vhdx_open_inner(BlockDriverState *bs, YDict *options, Error **errp)
{
    BDRVVHDXState *s = (BDRVVHDXState *)bs->opaque;

    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    s->bat = nullptr;
    // Arms the one-time header update that the session's first write performs.
    s->first_visible_write = true;
    yvor_co_mutex_init(&s->lock);
    s->regions = nullptr;
    s->alloc_floor = 0;
    s->headers[0] = (VHDXHeader *)yvor_blockalign(bs->file->bs, sizeof(VHDXHeader));
    s->headers[1] = (VHDXHeader *)yvor_blockalign(bs->file->bs, sizeof(VHDXHeader));

    char sig[8];
    int ret = bdrv_pread(bs->file, 0, sig, 8);
    if (ret < 0) {
        return ret;
    }
    if (memcmp(sig, "vhdxfile", 8) != 0) {
        return -EINVAL;
    }
    // Drawn before any header can be updated, because vhdx_update_header stores it as
    // file_write_guid.
    vhdx_guid_generate(&s->session_guid);

    ret = vhdx_parse_header(bs, s, errp);
    if (ret < 0) {
        return ret;
    }
    bool flushed = false;
    ret = vhdx_parse_log(bs, s, &flushed, errp);
    if (ret < 0) {
        return ret;
    }
    // Remembered for vhdx_co_check, which reports the replay as a repaired corruption.
    s->log_replayed_on_open = flushed;

    ret = vhdx_open_region_tables(bs, s);
    if (ret < 0) {
        return ret;
    }
    ret = vhdx_parse_metadata(bs, s);
    if (ret < 0) {
        return ret;
    }

    /* The size bounds the BAT's entry count; creation never makes more
     * than 64 TiB and a larger one would wrap the 32-bit count. */
    if (s->virtual_disk_size > VHDX_MAX_IMAGE_SIZE) {
        return -EINVAL;
    }
    /* Sectors of 4096 bytes: the guest disk is still addressed in bytes,
     * so the node has the full virtual size (in 512-byte sectors). */
    bs->total_sectors = (int64_t)(s->virtual_disk_size / BDRV_SECTOR_SIZE);
    const uint64_t entries = vhdx_calc_bat_entries(s);
    // Keeps the table's size in bytes within 32 bits. A 64 TiB disk with 1 MiB blocks has 67108864
    // data blocks and 16383 bitmap entries, about 512 MiB of table, which is well inside the
    // limit.
    if (entries > UINT32_MAX / sizeof(uint64_t)) {
        return -EINVAL;
    }
    s->bat_entries = (uint32_t)entries;
    s->bat_offset = s->bat_rt.file_offset;
    // The region may be larger than the table, but never smaller: every index below bat_entries
    // must fall inside what is read below.
    if ((uint64_t)s->bat_entries * sizeof(uint64_t) > s->bat_rt.length) {
        return -EINVAL;
    }
    /* The BAT region sizes an allocation: it must lie inside the file. */
    const int64_t file_length = bdrv_getlength(bs->file->bs);
    if (file_length < 0) {
        return (int)file_length;
    }
    // The sum cannot wrap, as vhdx_region_check already refused any region whose end does.
    if (s->bat_offset + s->bat_rt.length > (uint64_t)file_length) {
        return -EINVAL;
    }

    // Holds the whole region, not just the entries in use. The lower bound of 8 bytes keeps the
    // request from being empty when the region has no length.
    s->bat = (uint64_t *)yvor_try_blockalign(bs->file->bs, MAX(s->bat_rt.length, 8u));
    if (!s->bat) {
        return -ENOMEM;
    }
    /* In pieces: a region's 32-bit length can exceed one request. */
    for (uint64_t done = 0; done < s->bat_rt.length;) {
        const uint64_t n = MIN((uint64_t)s->bat_rt.length - done, (uint64_t)(256 * MiB_));
        ret = bdrv_pread(bs->file, (int64_t)(s->bat_offset + done), (uint8_t *)s->bat + done,
                         (int)n);
        if (ret < 0) {
            return ret;
        }
        done += n;
    }

    for (uint64_t i = 0; i < s->bat_entries; i++) {
        if (i % (s->chunk_ratio + 1) == s->chunk_ratio) {
            continue; /* a sector-bitmap entry */
        }
        const uint64_t e = GUINT64_FROM_LE(s->bat[i]);
        // Only a fully present block is read and written in place, so only its offset must be
        // right at this point. Space named by zero blocks is checked further down and dropped if
        // unusable, not treated as an error.
        if ((e & VHDX_BAT_STATE_BIT_MASK) != VHDX_BAT_FULLY_PRESENT) {
            continue;
        }
        if (vhdx_region_check(s, e & VHDX_BAT_FILE_OFF_MASK, s->block_size) < 0) {
            return -EINVAL;
        }
        /* A block is written in place at its offset: one that starts past
         * the file's end is corrupt, not a reason to grow the file there. */
        if ((e & VHDX_BAT_FILE_OFF_MASK) >= (uint64_t)file_length) {
            return -EINVAL;
        }
        // Raises the floor to the end of the highest present block. A block may start inside the
        // file and end past it: in a 100 MiB file, a 16 MiB block at 96 MiB ends at 112 MiB, and a
        // block appended at 100 MiB would overlap it.
        s->alloc_floor = MAX(s->alloc_floor, (e & VHDX_BAT_FILE_OFF_MASK) + s->block_size);
    }
    for (const VHDXRegionEntry *r = s->regions; r; r = r->next) {
        // A region whose end wrapped counts as reaching the top of the address range;
        // vhdx_allocate_block then fails with -EFBIG instead of handing out space inside it.
        s->alloc_floor = MAX(s->alloc_floor, r->end < r->start ? UINT64_MAX : r->end);
    }
    // Needs the complete regions list, as it checks each zero block's space against it.
    ret = vhdx_check_zero_block_space(s, (uint64_t)file_length);
    if (ret < 0) {
        return ret;
    }

    // The error object must live as long as the blocker is registered, so the state owns it until
    // vhdx_close.
    error_setg(&s->migration_blocker,
               "The vhdx format used by node '%s' does not support live migration",
               bdrv_get_device_or_node_name(bs));
    Error *local_err = nullptr;
    ret = migrate_add_blocker(s->migration_blocker, &local_err);
    if (ret < 0) {
        error_propagate(errp, local_err);
        error_free(s->migration_blocker);
        // Cleared so that vhdx_close does not try to remove a blocker that was never added.
        s->migration_blocker = nullptr;
        return ret;
    }
    return 0;
}

// Any failure, however late, goes through vhdx_close, so vhdx_open_inner can return from anywhere
// without freeing what it built.
int vhdx_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    const int ret = vhdx_open_inner(bs, options, errp);
    if (ret < 0) {
        vhdx_close(bs);
    }
    return ret;
}

// The answer is all or nothing: a full score for the 8-byte signature, else 0. The length is
// tested first, so a short buffer is never read past its end.
int vhdx_probe(const uint8_t *buf, int buf_size, const char *)
{
    return buf_size >= 8 && memcmp(buf, "vhdxfile", 8) == 0 ? 100 : 0;
}

// Accepts every reopen and leaves the driver's state as it is.
int vhdx_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

int vhdx_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BDRVVHDXState *s = (BDRVVHDXState *)bs->opaque;
    bdi->cluster_size = (int)s->block_size;
    // Without a parent, blocks that have no data read as zeros, just as vhdx_co_readv fills them
    // in.
    bdi->unallocated_blocks_are_zero = !(s->params.data_bits & VHDX_PARAMS_HAS_PARENT);
    return 0;
}

// Does no walk of its own over the image, whose tables were checked by the open. What it adds to
// the result is a log replay done at that time.
int coroutine_fn vhdx_co_check(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode)
{
    BDRVVHDXState *s = (BDRVVHDXState *)bs->opaque;
    if (s->log_replayed_on_open) {
        result->corruptions_fixed++;
    }
    return 0;
}

/* ---- I/O ---- */

/* Whether translate gave a BAT index inside the table (a hostile geometry
 * could point past it; the open bounds it, this keeps the invariant). */
bool bat_index_ok(const BDRVVHDXState *s, const VHDXSectorInfo &sinfo)
{
    return sinfo.bat_idx < s->bat_entries;
}

// Serves the request one block piece at a time and looks up the BAT entry afresh for each. With 16
// MiB blocks, 1 MiB read at 15.5 MiB becomes 0.5 MiB from block 0 and 0.5 MiB from block 1.
int coroutine_fn vhdx_co_readv(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                               YVORIOVector *yiov)
{
    BDRVVHDXState *s = (BDRVVHDXState *)bs->opaque;
    uint64_t pos = (uint64_t)sector_num * BDRV_SECTOR_SIZE;
    uint64_t left = (uint64_t)nb_sectors * BDRV_SECTOR_SIZE;
    uint64_t done = 0;
    int ret = 0;
    YVORIOVector hd;
    // A slice of yiov never has more elements than yiov itself, so this capacity is enough for
    // each piece.
    yvor_iovec_init(&hd, yiov->niov);

    yvor_co_mutex_lock(&s->lock);
    while (left > 0) {
        if (s->params.data_bits & VHDX_PARAMS_HAS_PARENT) {
            ret = -ENOTSUP;
            break;
        }
        VHDXSectorInfo sinfo;
        vhdx_block_translate(s, pos, left, &sinfo);
        if (!bat_index_ok(s, sinfo)) {
            ret = -EIO;
            break;
        }
        const int state = (int)(GUINT64_FROM_LE(s->bat[sinfo.bat_idx]) & VHDX_BAT_STATE_BIT_MASK);
        switch (state) {
        case VHDX_BAT_NOT_PRESENT:
        case VHDX_BAT_UNDEFINED:
        case VHDX_BAT_ZERO:
        case VHDX_BAT_UNMAPPED:
        case VHDX_BAT_UNMAPPED_OLD:
            // Answered without touching the file. That includes a zero block whose entry names
            // space: the space may hold stale data and is not read.
            yvor_iovec_memset(yiov, (size_t)done, 0, sinfo.bytes_avail);
            break;
        case VHDX_BAT_FULLY_PRESENT:
            yvor_iovec_reset(&hd);
            yvor_iovec_concat(&hd, yiov, (size_t)done, sinfo.bytes_avail);
            // The lock is dropped for the transfer so that other requests can proceed. sinfo is a
            // local copy, and nothing in this driver's I/O path moves a block once it is fully
            // present, so the offset stays right.
            yvor_co_mutex_unlock(&s->lock);
            ret = bdrv_co_readv(bs->file, (int64_t)(sinfo.file_offset >> BDRV_SECTOR_BITS),
                                (int)sinfo.sectors_avail, &hd);
            yvor_co_mutex_lock(&s->lock);
            break;
        // Any other state, such as a partially present block, needs data from elsewhere and cannot
        // be served.
        default:
            ret = -EIO;
            break;
        }
        if (ret < 0) {
            break;
        }
        pos += sinfo.bytes_avail;
        done += sinfo.bytes_avail;
        left -= sinfo.bytes_avail;
    }
    yvor_co_mutex_unlock(&s->lock);
    yvor_iovec_destroy(&hd);
    return ret < 0 ? ret : 0;
}

/* Appends one block at the file's end rounded up to 1 MiB, or past any
 * space the image names beyond that end; its offset. */
int vhdx_allocate_block(BlockDriverState *bs, BDRVVHDXState *s, uint64_t *new_offset)
{
    const int64_t len = bdrv_getlength(bs->file->bs);
    if (len < 0) {
        return (int)len;
    }
    const uint64_t at = MAX((uint64_t)len, s->alloc_floor);
    // Leaves room for rounding up by at most 1 MiB and for the block itself, so the new length
    // still fits a signed 64-bit offset. A floor of UINT64_MAX ends here.
    if (at > (uint64_t)INT64_MAX - s->block_size - MiB_) {
        return -EFBIG;
    }
    *new_offset = ROUND_UP(at, MiB_);
    // The caller holds the lock, so two writes cannot be given the same offset. The file's new
    // length covers the block, which is why alloc_floor need not move.
    return bdrv_truncate(bs->file, (int64_t)(*new_offset + s->block_size), PREALLOC_MODE_OFF,
                         nullptr);
}

// Each round handles the part of the request in one block: choose the place, write the data, then
// journal the BAT entry if it changed. Rounds are complete in themselves, so when a later one
// fails, the blocks written before it stay valid although the request returns an error.
int coroutine_fn vhdx_co_writev(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                YVORIOVector *yiov)
{
    BDRVVHDXState *s = (BDRVVHDXState *)bs->opaque;
    uint64_t pos = (uint64_t)sector_num * BDRV_SECTOR_SIZE;
    uint64_t left = (uint64_t)nb_sectors * BDRV_SECTOR_SIZE;
    uint64_t done = 0;
    uint8_t *zero_buf = nullptr; /* block_size bytes of zeros, when needed */
    YVORIOVector hd;
    // Two additional elements for the zeros that may go before and after the guest's data.
    yvor_iovec_init(&hd, yiov->niov + 2);

    yvor_co_mutex_lock(&s->lock);
    // Comes before any data; if the headers cannot be updated, the loop is skipped and nothing is
    // written.
    int ret = vhdx_user_visible_write(bs, s);
    while (ret >= 0 && left > 0) {
        if (s->params.data_bits & VHDX_PARAMS_HAS_PARENT) {
            ret = -ENOTSUP;
            break;
        }
        VHDXSectorInfo sinfo;
        vhdx_block_translate(s, pos, left, &sinfo);
        if (!bat_index_ok(s, sinfo)) {
            ret = -EIO;
            break;
        }
        // Kept in disk byte order, so it can be put back unchanged if the write or the journal
        // entry fails.
        const uint64_t old_entry = s->bat[sinfo.bat_idx];
        const int state = (int)(GUINT64_FROM_LE(old_entry) & VHDX_BAT_STATE_BIT_MASK);
        bool bat_changed = false;
        uint64_t bat_entry_le = 0, bat_entry_offset = 0;
        uint64_t write_at = sinfo.file_offset;
        bool whole_block = false;

        yvor_iovec_reset(&hd);
        switch (state) {
        case VHDX_BAT_FULLY_PRESENT:
            yvor_iovec_concat(&hd, yiov, (size_t)done, sinfo.bytes_avail);
            break;
        case VHDX_BAT_ZERO:
        case VHDX_BAT_NOT_PRESENT:
        case VHDX_BAT_UNDEFINED:
        case VHDX_BAT_UNMAPPED:
        case VHDX_BAT_UNMAPPED_OLD: {
            /* Space that a zero block's entry names may hold anything: a
             * tool that zeroes a block may leave its old data there. */
            const uint64_t space =
                state == VHDX_BAT_ZERO ? GUINT64_FROM_LE(old_entry) & VHDX_BAT_FILE_OFF_MASK : 0;
            if (state == VHDX_BAT_ZERO && (space || bdrv_has_zero_init(bs->file->bs) == 0)) {
                /* The block would not read as zeros: write all of it. */
                if (!zero_buf) {
                    // Allocated at the first need and reused by later rounds, since nothing writes
                    // into it.
                    zero_buf = (uint8_t *)yvor_try_blockalign0(bs->file->bs, s->block_size);
                    if (!zero_buf) {
                        ret = -ENOMEM;
                        break;
                    }
                }
                whole_block = true;
                // The request becomes zeros, guest data, zeros, together exactly one block. For 64
                // KiB at offset 1 MiB of a 16 MiB block that is 1 MiB of zeros, the 64 KiB, and 15
                // MiB less 64 KiB of zeros; an empty side is left out.
                if (sinfo.block_offset) {
                    yvor_iovec_add(&hd, zero_buf, (size_t)sinfo.block_offset);
                }
                yvor_iovec_concat(&hd, yiov, (size_t)done, sinfo.bytes_avail);
                const uint64_t after = s->block_size - sinfo.block_offset - sinfo.bytes_avail;
                if (after) {
                    yvor_iovec_add(&hd, zero_buf, (size_t)after);
                }
            } else {
                // A zero block gets here only if newly grown file space reads as zeros, so the
                // rest of the block needs no writing.
                yvor_iovec_concat(&hd, yiov, (size_t)done, sinfo.bytes_avail);
            }
            uint64_t new_offset = space;
            // A zero block with usable space is filled where it is, and the file does not grow.
            if (!space) {
                ret = vhdx_allocate_block(bs, s, &new_offset);
                if (ret < 0) {
                    break;
                }
            }
            // The BAT entry needs the start of the block, so it is set in a copy; sinfo keeps the
            // piece's own values for the steps below.
            VHDXSectorInfo at = sinfo;
            at.file_offset = new_offset;
            vhdx_update_bat_table_entry(s, &at, &bat_entry_le, &bat_entry_offset,
                                        VHDX_BAT_FULLY_PRESENT);
            bat_changed = true;
            // A padded write begins with the zeros at the block's start, a plain one at the
            // guest's position in it.
            write_at = whole_block ? new_offset : new_offset + sinfo.block_offset;
            break;
        }
        default:
            ret = -EIO;
            break;
        }
        // The breaks above leave just the switch; this one leaves the loop, before anything is
        // written.
        if (ret < 0) {
            break;
        }

        // Catches a BAT entry that points below 1 MiB, including a present block without any
        // offset, before it can overwrite the headers or the region table.
        if (write_at < MiB_) {
            ret = -EFAULT; /* inside the header area */
        } else if (bat_changed) {
            /* A block's first write keeps the lock until its entry is
             * journaled: no other request reads the block or writes into
             * it before its data and the zeros around them are down, and
             * a failed write is taken back before anyone used the block. */
            ret = bdrv_co_writev(bs->file, (int64_t)(write_at >> BDRV_SECTOR_BITS),
                                 (int)(hd.size >> BDRV_SECTOR_BITS), &hd);
        } else {
            // The block is already known to the file and its place does not change, so the data
            // can move without the lock.
            yvor_co_mutex_unlock(&s->lock);
            ret = bdrv_co_writev(bs->file, (int64_t)(write_at >> BDRV_SECTOR_BITS),
                                 (int)(hd.size >> BDRV_SECTOR_BITS), &hd);
            yvor_co_mutex_lock(&s->lock);
        }
        if (ret < 0) {
            if (bat_changed) {
                s->bat[sinfo.bat_idx] = old_entry;
            }
            break;
        }
        if (bat_changed) {
            // Runs only after the data are written, so a replayed entry never leads to a block
            // that lacks them. The lock is still held from the lookup of the old entry.
            ret = vhdx_log_write_and_flush(bs, s, &bat_entry_le, sizeof(bat_entry_le),
                                           bat_entry_offset);
            if (ret < 0) {
                /* The change may never reach the file (a later journal
                 * entry supersedes this one): later writes must not go in
                 * place into a block the file does not know. The next
                 * write there allocates anew. */
                s->bat[sinfo.bat_idx] = old_entry;
                break;
            }
        }
        // Progress is counted once the piece is written and, where needed, journaled.
        pos += sinfo.bytes_avail;
        done += sinfo.bytes_avail;
        left -= sinfo.bytes_avail;
    }
    yvor_co_mutex_unlock(&s->lock);
    yvor_iovec_destroy(&hd);
    yvor_vfree(zero_buf);
    return ret < 0 ? ret : 0;
}

/* ---- creation ---- */

YvorOptsList vhdx_create_opts = {
    .name = "vhdx-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size; max of 64TB."},
        {.name = "log_size", .type = YVOR_OPT_SIZE, .help = "Log size; min 1MB.",
         .def_value_str = "1048576"},
        {.name = "block_size", .type = YVOR_OPT_SIZE,
         .help = "Block Size; min 1MB, max 256MB. 0 means auto-calculate based on image size.",
         .def_value_str = "0"},
        {.name = "subformat", .type = YVOR_OPT_STRING,
         .help = "VHDX format type, can be either 'dynamic' or 'fixed'. Default is 'dynamic'."},
        {.name = "block_state_zero", .type = YVOR_OPT_BOOL,
         .help = "Force use of payload blocks of type 'ZERO'. Non-standard, but default.  Do not "
                 "set to 'off' when using 'yvor-img convert' with subformat=dynamic."},
        {},
    },
};

/* The geometry of a new image with 512-byte logical sectors. */
void vhdx_create_geometry(BDRVVHDXState *s, uint64_t size, uint32_t block_size)
{
    // Clearing the state also leaves the parent flag unset, so vhdx_calc_bat_entries counts for an
    // image without a parent. The figures must agree with what vhdx_parse_metadata later derives
    // from the stored items, or the BAT would be laid out differently on open.
    memset(s, 0, sizeof(*s));
    s->virtual_disk_size = size;
    s->block_size = block_size;
    s->logical_sector_size = 512;
    s->sectors_per_block = block_size / 512;
    s->chunk_ratio = (1ull << 23) * 512 / block_size;
    vhdx_set_shift_bits(s);
}

int vhdx_create_write_header(BlockBackend *blk, const VHDXHeader *hdr, uint64_t offset)
{
    uint8_t buf[VHDX_HEADER_SIZE] = {};
    vhdx_build_header_block(buf, hdr);
    /* The whole 4 KiB block: the checksum then holds whatever the file
     * held there before. */
    return blk_pwrite(blk, (int64_t)offset, buf, VHDX_HEADER_SIZE, (BdrvRequestFlags)0);
}

// Lays the file out from front to back. With the default 1 MiB log and a small BAT, the log is at
// 1 MiB, the BAT at 2 MiB, the metadata at 3 MiB and the first data block at 8 MiB. Progress is
// not undone on failure; errp says which step failed.
int vhdx_co_create_inner(BlockBackend *blk, BlockDriverState *bs_file, uint64_t image_size,
                         uint64_t log_size, uint32_t block_size, bool fixed,
                         bool use_zero_blocks, Error **errp)
{
    /* File identifier. */
    int ret = blk_pwrite(blk, 0, "vhdxfile", 8, (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to write file signature");
        return ret;
    }
    {
        glong n = 0;
        // The creator string is UTF-16, swapped to little-endian and stored right behind the
        // 8-byte signature. n leaves out the terminator, so none is written.
        gunichar2 *creator = g_utf8_to_utf16("YVOR v2.12.0", -1, nullptr, &n, nullptr);
        for (glong i = 0; i < n; i++) {
            creator[i] = GUINT16_TO_LE(creator[i]);
        }
        ret = blk_pwrite(blk, 8, creator, (int)(n * 2), (BdrvRequestFlags)0);
        g_free(creator);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to write creator field");
            return ret;
        }
    }

    VHDXHeader hdr = {};
    hdr.signature = VHDX_HEADER_SIGNATURE;
    // A random 32-bit start in a 64-bit field, so the increment for the second header cannot
    // overflow. That header has the higher number and is therefore the current one.
    hdr.sequence_number = g_random_int();
    hdr.log_version = 0;
    hdr.version = 1;
    hdr.log_length = (uint32_t)log_size;
    hdr.log_offset = MiB_;
    vhdx_guid_generate(&hdr.file_write_guid);
    vhdx_guid_generate(&hdr.data_write_guid);
    ret = vhdx_create_write_header(blk, &hdr, VHDX_HEADER1_OFFSET);
    if (ret >= 0) {
        hdr.sequence_number++;
        ret = vhdx_create_write_header(blk, &hdr, VHDX_HEADER2_OFFSET);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to write image headers");
        return ret;
    }

    /* Region table. */
    BDRVVHDXState *s = g_new0(BDRVVHDXState, 1);
    vhdx_create_geometry(s, image_size, block_size);
    const uint64_t bat_entries = vhdx_calc_bat_entries(s);
    const uint64_t bat_offset = ROUND_UP(MiB_ + log_size, MiB_);
    // For a 10 GiB image with 16 MiB blocks, 642 entries take 5136 bytes, which rounds up to one 1
    // MiB unit.
    const uint64_t bat_length = ROUND_UP(bat_entries * sizeof(uint64_t), MiB_);
    const uint64_t metadata_offset = ROUND_UP(bat_offset + bat_length, MiB_);
    uint8_t *rt = (uint8_t *)g_malloc0(VHDX_REGION_TABLE_SIZE);
    {
        VHDXRegionTableHeader h = {VHDX_REGION_SIGNATURE, 0, 2, 0};
        vhdx_region_header_le_export(&h);
        memcpy(rt, &h, sizeof(h));
        VHDXRegionTableEntry e[2] = {
            {bat_guid, bat_offset, (uint32_t)bat_length, 0},
            {metadata_guid, metadata_offset, (uint32_t)MiB_, 0},
        };
        for (VHDXRegionTableEntry &x : e) {
            vhdx_region_entry_le_export(&x);
        }
        memcpy(rt + sizeof(h), e, sizeof(e));
        // Summed last, over the complete table. The same buffer is then written to both table
        // positions.
        vhdx_update_checksum(rt, VHDX_REGION_TABLE_SIZE, 4);
    }

    /* BAT and the file's length. */
    const uint64_t data_offset = bat_offset + bat_length + 5 * MiB_;
    // Declared before the first goto, as C++ forbids jumping over an initialisation. It stays null
    // when no BAT is built, and freeing it is then harmless.
    uint64_t *bat = nullptr;
    /* Deliberately whole blocks, not just the size: every block of a fixed
     * image has its full space in the file, as other readers demand. */
    ret = blk_truncate(blk, (int64_t)(data_offset + (fixed ? ROUND_UP(image_size, block_size) : 0)),
                       PREALLOC_MODE_OFF, errp);
    if (ret < 0) {
        goto out;
    }
    // When the entries would all be "not present" and the grown file already reads as zeros, the
    // BAT on disk is right without a write.
    if (fixed || use_zero_blocks || bdrv_has_zero_init(bs_file) == 0) {
        bat = (uint64_t *)g_try_malloc0((size_t)bat_length);
        if (!bat) {
            error_setg(errp, "Failed to allocate memory for the BAT");
            ret = -ENOMEM;
            goto out;
        }
        // Lent to the scratch state for the helpers; it is freed once, through bat.
        s->bat = bat;
        s->bat_offset = bat_offset;
        s->bat_entries = (uint32_t)bat_entries;
        // Zero blocks take precedence, for fixed images too. Without them a fixed image marks its
        // blocks present and a dynamic one leaves them unallocated.
        const int state = use_zero_blocks ? VHDX_BAT_ZERO
                                          : fixed ? VHDX_BAT_FULLY_PRESENT : VHDX_BAT_NOT_PRESENT;
        uint64_t file_offset = data_offset;
        // Runs once per started block, so a partial last block gets an entry too. Bitmap entries
        // are never visited and keep the zeros of the allocation.
        for (uint64_t pos = 0; pos < image_size; pos += block_size) {
            VHDXSectorInfo sinfo;
            vhdx_block_translate(s, pos, block_size, &sinfo);
            // The translation serves only to find bat_idx; the offset it read from the still empty
            // table is replaced by the block's place in the file.
            sinfo.file_offset = ROUND_UP(file_offset, MiB_);
            uint64_t le, off;
            vhdx_update_bat_table_entry(s, &sinfo, &le, &off, state);
            if (fixed && state == VHDX_BAT_ZERO) {
                /* Deliberately kept: a zero block of a fixed image names its
                 * preallocated space, so that its first write goes there
                 * and the file never grows. */
                s->bat[sinfo.bat_idx] |= GUINT64_TO_LE(sinfo.file_offset);
            }
            // With 16 MiB blocks and data from 8 MiB on, the blocks lie at 8, 24 and 40 MiB. For a
            // dynamic image the number has no effect, since its states are stored without an
            // offset.
            file_offset += block_size;
        }
        ret = blk_pwrite(blk, (int64_t)bat_offset, bat, (int)bat_length, (BdrvRequestFlags)0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to write the BAT");
            goto out;
        }
    }

    ret = blk_pwrite(blk, (int64_t)VHDX_REGION_TABLE_OFFSET, rt, VHDX_REGION_TABLE_SIZE,
                     (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to write first region table");
        goto out;
    }
    ret = blk_pwrite(blk, (int64_t)VHDX_REGION_TABLE2_OFFSET, rt, VHDX_REGION_TABLE_SIZE,
                     (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to write second region table");
        goto out;
    }

    /* Metadata: the table, then the 40 bytes of its five items. */
    {
        uint8_t *table = (uint8_t *)g_malloc0(VHDX_METADATA_TABLE_MAX_SIZE);
        VHDXMetadataTableHeader mh = {};
        mh.signature = VHDX_METADATA_SIGNATURE;
        mh.entry_count = 5;
        vhdx_metadata_header_le_export(&mh);
        memcpy(table, &mh, sizeof(mh));
        const uint32_t both = VHDX_META_FLAGS_IS_VIRTUAL_DISK | VHDX_META_FLAGS_IS_REQUIRED;
        // The items lie 64 KiB into the metadata region. These offsets and lengths must match the
        // places where the values are copied into items below: 0, 8, 16, 32 and 36.
        VHDXMetadataTableEntry me[5] = {
            {file_param_guid, 64 * 1024, 8, VHDX_META_FLAGS_IS_REQUIRED, 0},
            {virtual_size_guid, 64 * 1024 + 8, 8, both, 0},
            {page83_guid, 64 * 1024 + 16, 16, both, 0},
            {logical_sector_guid, 64 * 1024 + 32, 4, both, 0},
            {phys_sector_guid, 64 * 1024 + 36, 4, both, 0},
        };
        for (VHDXMetadataTableEntry &x : me) {
            vhdx_metadata_entry_le_export(&x);
        }
        memcpy(table + sizeof(mh), me, sizeof(me));

        uint8_t items[40] = {};
        const uint32_t bs_le = GUINT32_TO_LE(block_size);
        // For a fixed image this flag says that its blocks are to stay allocated.
        const uint32_t bits_le = GUINT32_TO_LE(fixed ? VHDX_PARAMS_LEAVE_BLOCKS_ALLOCED : 0);
        const uint64_t size_le = GUINT64_TO_LE(image_size);
        MSGUID page83;
        vhdx_guid_generate(&page83);
        // Used for both the logical and the physical sector size; it must be the size that
        // vhdx_create_geometry assumed when the BAT was sized.
        const uint32_t sector_le = GUINT32_TO_LE(512u);
        memcpy(items, &bs_le, 4);
        memcpy(items + 4, &bits_le, 4);
        memcpy(items + 8, &size_le, 8);
        memcpy(items + 16, &page83, 16);
        memcpy(items + 32, &sector_le, 4);
        memcpy(items + 36, &sector_le, 4);

        ret = blk_pwrite(blk, (int64_t)metadata_offset, table, VHDX_METADATA_TABLE_MAX_SIZE,
                         (BdrvRequestFlags)0);
        if (ret >= 0) {
            ret = blk_pwrite(blk, (int64_t)(metadata_offset + 64 * 1024), items, sizeof(items),
                             (BdrvRequestFlags)0);
        }
        g_free(table);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to initialize metadata");
            goto out;
        }
    }
    // The last write may have returned a positive count; success is reported as 0.
    ret = 0;

out:
    g_free(bat);
    g_free(rt);
    g_free(s);
    return ret;
}

// Checks the options and settles the defaults before the file is touched. The limits are strict
// here: a value that is not a whole number of MiB is refused, whereas vhdx_co_create_opts rounds
// it first.
int coroutine_fn vhdx_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    yvor_assert(opts->driver == BLOCKDEV_DRIVER_VHDX);
    BlockdevCreateOptionsVhdx *vo = &opts->u.vhdx;

    const uint64_t image_size = vo->size;
    if (image_size > VHDX_MAX_IMAGE_SIZE) {
        error_setg(errp, "Image size too large; max of 64TB");
        return -EINVAL;
    }
    uint64_t log_size = MiB_;
    if (vo->has_log_size) {
        log_size = vo->log_size;
        // The header stores the log length in 32 bits, and 4 GiB would no longer fit.
        if (log_size >= 4ull * 1024 * MiB_) {
            error_setg(errp, "Log size must be smaller than 4 GB");
            return -EINVAL;
        }
        if (log_size < MiB_ || log_size % MiB_) {
            error_setg(errp, "Log size must be a multiple of 1 MB");
            return -EINVAL;
        }
    }
    // Zero blocks are used unless they are explicitly switched off.
    const bool use_zero_blocks = !vo->has_block_state_zero || vo->block_state_zero;
    const bool fixed = vo->has_subformat && vo->subformat == BLOCKDEV_VHDX_SUBFORMAT_FIXED;

    uint64_t block_size;
    if (vo->has_block_size) {
        block_size = vo->block_size;
        // An explicit 0 is refused here; vhdx_co_create_opts turns it into "not given" beforehand.
        if (block_size < MiB_ || block_size % MiB_) {
            error_setg(errp, "Block size must be a multiple of 1 MB");
            return -EINVAL;
        }
        // The multiple-of-1-MiB test lets 3 MiB through, but the BAT arithmetic needs a power of
        // two.
        if (!is_pow2(block_size)) {
            error_setg(errp, "Block size must be a power of two");
            return -EINVAL;
        }
        if (block_size > VHDX_BLOCK_SIZE_MAX) {
            error_setg(errp, "Block size must not exceed %d", (int)VHDX_BLOCK_SIZE_MAX);
            return -EINVAL;
        }
    } else if (image_size <= 1024 * MiB_) {
        // Larger disks get larger blocks, which keeps the BAT short. The bounds are inclusive:
        // exactly 1 GiB takes 8 MiB, 10 GiB takes 16 MiB, 32 TiB takes 32 MiB, and anything above
        // takes 64 MiB.
        block_size = 8 * MiB_;
    } else if (image_size <= 100 * 1024 * MiB_) {
        block_size = 16 * MiB_;
    } else if (image_size <= 32ull * 1024 * 1024 * MiB_) {
        block_size = 32 * MiB_;
    } else {
        block_size = 64 * MiB_;
    }

    BlockDriverState *bs_file = bdrv_open_blockdev_ref(vo->file, errp);
    if (!bs_file) {
        return -EIO;
    }
    BlockBackend *blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    int ret = blk_insert_bs(blk, bs_file, errp);
    if (ret >= 0) {
        // The signature and the headers are written before the file is given its length, so the
        // first writes into an empty file lie past its end.
        blk_set_allow_write_beyond_eof(blk, true);
        ret = vhdx_co_create_inner(blk, bs_file, image_size, log_size, (uint32_t)block_size,
                                   fixed, use_zero_blocks, errp);
    }
    // Both references are dropped on every path, whether or not the backend accepted the node.
    blk_unref(blk);
    bdrv_unref(bs_file);
    return ret;
}

// The path for plain option strings: it converts them into the structured form, rounds the sizes
// and hands over to vhdx_co_create, which does the real checks.
int coroutine_fn vhdx_co_create_opts(const char *filename, YvorOpts *opts, Error **errp)
{
    // The options spell these names with underscores, the structured form with hyphens.
    static const YDictRenames opt_renames[] = {
        {"log_size", "log-size"},
        {"block_size", "block-size"},
        {"block_state_zero", "block-state-zero"},
        {nullptr, nullptr},
    };
    // Null from the start, because the fail label releases both this and bs whatever point was
    // reached.
    BlockdevCreateOptions *create_options = nullptr;
    YDict *ydict = nullptr;
    BlockDriverState *bs = nullptr;
    int ret;

    ydict = yvor_opts_to_ydict_filtered(opts, nullptr, &vhdx_create_opts, true);
    ret = bdrv_create_record_from_opts(filename, opts, ydict, opt_renames, "vhdx", &create_options,
                                       &bs, errp);
    if (ret < 0) {
        goto fail;
    }

    yvor_assert(create_options->driver == BLOCKDEV_DRIVER_VHDX);
    {
        BlockdevCreateOptionsVhdx *vo = &create_options->u.vhdx;
        // A size of 1000 bytes becomes 1024, as the guest disk is addressed in 512-byte sectors.
        vo->size = ROUND_UP(vo->size, (uint64_t)BDRV_SECTOR_SIZE);
        if (vo->has_log_size) {
            // A log of 1.5 MiB becomes 2 MiB and so passes the multiple-of-1-MiB check that
            // follows in vhdx_co_create.
            vo->log_size = ROUND_UP(vo->log_size, MiB_);
        }
        if (vo->has_block_size) {
            // Rounding comes first, so only a true 0 selects the automatic size; 1 byte already
            // becomes 1 MiB. A result such as 3 MiB is left alone and refused later for not being
            // a power of two.
            vo->block_size = ROUND_UP(vo->block_size, MiB_);
            if (vo->block_size == 0) {
                vo->has_block_size = false; /* automatic */
            } else if (vo->block_size > VHDX_BLOCK_SIZE_MAX) {
                // Too large a block size is lowered to the maximum here instead of failing.
                vo->block_size = VHDX_BLOCK_SIZE_MAX;
            }
        }
    }
    ret = vhdx_co_create(create_options, errp);

fail:
    yapi_free_BlockdevCreateOptions(create_options);
    bdrv_unref(bs);
    return ret;
}

// The driver's callbacks, through which the block layer reaches the functions above. instance_size
// is the size of the per-node state that they take from bs->opaque.
const BlockDriver bdrv_vhdx = {
    .format_name = "vhdx",
    .instance_size = sizeof(BDRVVHDXState),
    .bdrv_probe = vhdx_probe,
    .bdrv_reopen_prepare = vhdx_reopen_prepare,
    .bdrv_open = vhdx_open,
    .bdrv_close = vhdx_close,
    .bdrv_co_create = vhdx_co_create,
    .bdrv_co_create_opts = vhdx_co_create_opts,
    .bdrv_co_readv = vhdx_co_readv,
    .bdrv_co_writev = vhdx_co_writev,
    .bdrv_get_info = vhdx_get_info,
    .create_opts = &vhdx_create_opts,
    .bdrv_co_check = vhdx_co_check,
    .bdrv_has_zero_init = bdrv_has_zero_init_1,
    .bdrv_child_perm = bdrv_format_default_perms,
    .list = {},
};

} // namespace

// Makes the format known to the block layer; the table it registers is constant and lives as long
// as the program.
void bdrv_vhdx_init(void)
{
    bdrv_register(&bdrv_vhdx);
}
