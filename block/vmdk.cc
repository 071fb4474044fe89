/*
 * The "vmdk" format driver: images made of one or more extents.
 *
 * An image is either one sparse file (a "KDMV" header, which may carry the
 * descriptor text at sector 1, or the older "COWD" header) or a descriptor
 * text file whose extent lines name flat and sparse extent files, laid end
 * to end in guest sector order. A sparse extent maps its grains through a
 * grain directory (L1) of grain-table sectors and grain tables (L2) of
 * grain sectors; 0 is "not allocated", 1 a zeroed grain where the header
 * allows it. Stream-optimised extents hold deflate-compressed grains, each
 * behind a 12-byte marker.
 *
 * Order of an allocating write (a process killed at any point leaves every
 * table pointing only at written data):
 *   (1) the new grain is filled around the guest bytes (from the backing
 *       file or with zeros) and the guest bytes are written;
 *   (2) only then its grain-table entry is written, in the primary table
 *       and then in the redundant one.
 *
 * Hostile input: extent files must lie inside the descriptor's folder; the
 * grain directories and tables must lie inside their files; every size and
 * offset read from a header is checked before it sizes an allocation.
 *
 * Thread: every entry point runs on the node's event-loop thread; the I/O
 * paths are coroutines and hold `lock` for their whole run.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <climits>
#include <zlib.h>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "yapi/yapi-types-block-core.h"
#include "yvor/coroutine.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"
#include "yvor/stubs/migration.h"

namespace {

// Table entries, header offsets and capacities count in these units, while bdrv_pread and
// bdrv_pwrite take bytes. A sector number read from a file is therefore bounded before it is
// multiplied by this, or the product could wrap.
constexpr uint32_t SECTOR_SIZE = 512;
// Equal to the 20 sectors that vmdk_create_extent reserves from sector 1. The redundant grain
// directory starts at sector 21, so a longer text in a sparse file would run into it.
constexpr int DESC_SIZE = 20 * 512;          /* descriptor area of the CID operations */
// One less than 1 MiB, so that the text and the terminator added by vmdk_read_desc together take
// at most 1048576 bytes.
constexpr int64_t DESC_READ_MAX = 1048575;   /* longest descriptor or header buffer */
constexpr int L2_CACHE_SIZE = 16;
// Counted from file offset 4. The last field decoded, the compression algorithm, occupies bytes 73
// and 74 of this range, so a shorter read cannot be parsed.
constexpr int KDMV_HEADER_SIZE = 75;         /* after the magic */
constexpr int COWD_HEADER_SIZE = 40;
constexpr uint64_t GD_AT_END = ~(uint64_t)0; /* grain directory in the footer */
// 0x200000 sectors of 512 bytes make grains of at most 1 GiB. The limit also keeps the grain size
// in bytes within an int, as vmdk_get_info needs.
constexpr uint32_t MAX_GRAIN_SECTORS = 0x200000;
constexpr uint32_t MAX_L1_SIZE = 1u << 29;
// Extent size for the twoGbMaxExtent subformats at creation: a 5 GiB disk becomes extents of 2, 2
// and 1 GiB. Opening an image does not apply this limit.
constexpr int64_t SPLIT_EXTENT_BYTES = 2147483648LL;

// Header flag bits. This one is set in created headers but not examined when an image is opened.
constexpr uint32_t FLAG_NL_DETECT = 0x1;
constexpr uint32_t FLAG_RGD = 0x2;
// Gives the grain-table value 1 its special meaning. Without this flag an entry of 1 is taken as
// an ordinary sector number.
constexpr uint32_t FLAG_ZERO_GRAIN = 0x4;
// Written for stream-optimised images, but the open path decides whether an extent is compressed
// from compress_algorithm, not from this bit.
constexpr uint32_t FLAG_COMPRESS = 0x10000;
// Compressed grains start with a marker holding their compressed length. Without the flag a read
// assumes a full grain's worth of input, and compressed writes are refused because there is
// nowhere to store the length.
constexpr uint32_t FLAG_MARKER = 0x20000;

/* Grain lookup results. */
constexpr int VMDK_OK = 0;
// These codes are private to the lookup and table helpers. They overlap the range of negative
// error numbers, so the I/O paths translate them to values such as -EIO before returning.
constexpr int VMDK_ERROR = -1;
// Kept apart from VMDK_ZEROED because the two read differently when there is a backing file: an
// unallocated grain shows the backing data, a zeroed grain hides it.
constexpr int VMDK_UNALLOC = -2;
constexpr int VMDK_ZEROED = -3;
/* A grain table that could not be read (or lies outside its file). */
constexpr int VMDK_TABLE_ERROR = -4;

// Assembles the value byte by byte, so it works on unaligned header fields and on hosts of either
// byte order. The casts come before the shifts because p[3] << 24 in a plain int could overflow
// into the sign bit.
inline uint32_t rd32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t rd64(const uint8_t *p)
{
    // The low half comes first. The high half is widened before the shift, since shifting a 32-bit
    // value by 32 is undefined.
    return (uint64_t)rd32(p) | (uint64_t)rd32(p + 4) << 32;
}
inline void wr16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void wr32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}
// Split into two little-endian halves, the counterpart of rd64. Header fields such as the one at
// offset 12 are not 8-byte aligned, so a direct 64-bit store would not be portable.
inline void wr64(uint8_t *p, uint64_t v)
{
    wr32(p, (uint32_t)v);
    wr32(p + 4, (uint32_t)(v >> 32));
}

/* The "KDMV" header in host order (fields at their offsets from 0). */
struct Vmdk4Header {
    // The offsets noted beside the fields count from the start of the file, while
    // parse_vmdk4_header gets a buffer that starts after the magic. Each index there is 4 lower:
    // gd_offset is at 56 in the file and at 52 in the buffer.
    uint32_t version;           /* 4 */
    uint32_t flags;             /* 8 */
    uint64_t capacity;          /* 12 */
    // Sectors per grain. It is 64 bits wide on disk and stays unchecked until vmdk_add_extent
    // compares it with MAX_GRAIN_SECTORS.
    uint64_t granularity;       /* 20 */
    uint64_t desc_offset;       /* 28 */
    uint64_t desc_size;         /* 36 */
    uint32_t num_gtes_per_gt;   /* 44 */
    uint64_t rgd_offset;        /* 48 */
    // Sector of the primary grain directory, or GD_AT_END when the real value must be taken from
    // the footer at the end of the file.
    uint64_t gd_offset;         /* 56 */
    uint64_t grain_offset;      /* 64 */
    uint16_t compress_algorithm; /* 77 */
};

/* Decodes the 75 bytes that follow the magic. */
Vmdk4Header parse_vmdk4_header(const uint8_t *b)
{
    Vmdk4Header h;
    h.version = rd32(b + 0);
    h.flags = rd32(b + 4);
    h.capacity = rd64(b + 8);
    h.granularity = rd64(b + 16);
    h.desc_offset = rd64(b + 24);
    h.desc_size = rd64(b + 32);
    h.num_gtes_per_gt = rd32(b + 40);
    h.rgd_offset = rd64(b + 44);
    h.gd_offset = rd64(b + 52);
    h.grain_offset = rd64(b + 60);
    // Built from single bytes because the field starts at an odd offset, 77 in the file. The value
    // 1 selects deflate-compressed grains.
    h.compress_algorithm = (uint16_t)(b[73] | b[74] << 8);
    return h;
}

// One stretch of guest sectors and the file behind it. The extent owns its tables, cache and type
// string. It also holds the file child, except where that is the node's own bs->file, which
// vmdk_free_extents must not release. The structs live in a growable array, so a pointer to one
// goes stale when another extent is added.
struct VmdkExtent {
    BdrvChild *file; /* the node's own file child for a single sparse file */
    // Flat extents have no tables: a guest offset maps straight to flat_start_offset plus the
    // offset inside the extent. The L1 and L2 fields then stay zero or null.
    bool flat;
    bool compressed;
    bool has_marker;
    bool has_zero_grain;
    int version;
    int64_t sectors;
    // First guest sector after this extent, counted from the start of the disk. The extent's own
    // start is end_sector - sectors: with two extents of 1000 and 500 sectors, the second has
    // end_sector 1500 and starts at 1000.
    int64_t end_sector;
    int64_t flat_start_offset;
    int64_t l1_table_offset;
    // Byte offset of the redundant grain directory; 0 means there is none, and then
    // l1_backup_table stays null and table updates go to the primary copy alone.
    int64_t l1_backup_table_offset;
    uint32_t *l1_table;        /* host order */
    uint32_t *l1_backup_table; /* host order */
    uint32_t l1_size;
    // Guest sectors covered by one L1 entry, that is l2_size * cluster_sectors. With 512 entries
    // and 128-sector grains this is 65536 sectors, or 32 MiB.
    uint32_t l1_entry_sectors;
    uint32_t l2_size;
    uint32_t *l2_cache; /* L2_CACHE_SIZE tables, entries little-endian */
    // Sector of the grain table held in each cache slot. 0 marks an empty slot, which is
    // unambiguous because a directory entry of 0 is handled before the cache is searched.
    uint32_t l2_cache_offsets[L2_CACHE_SIZE];
    // Use counts that pick the slot to evict. They are halved together when one reaches the 32-bit
    // maximum, which keeps their rough order.
    uint32_t l2_cache_counts[L2_CACHE_SIZE];
    // Grain size in sectors. A flat extent stores its full length here, so that it behaves as one
    // big grain and the same offset arithmetic serves both kinds.
    int64_t cluster_sectors;
    // File sector where the next new grain goes. It starts at the file's end rounded up to a grain
    // and moves on with each allocation. Compressed writes pull it back to just behind the
    // compressed bytes.
    int64_t next_cluster_sector;
    char *type;
    /* Stream-optimised extents: the grain directory sector that the footer
     * named (0: the header's own), and whether grains were added in this
     * open (the stream's tail is then rewritten at close). */
    uint64_t footer_gd_offset;
    bool stream_dirty;
};

// Per-node state. The extents are stored in guest order without gaps, and find_extent depends on
// that order. The tables, cache slots and allocation positions reachable from here change during
// I/O and are protected by lock.
struct BDRVVmdkState {
    CoMutex lock;
    uint64_t desc_offset;
    /* Bytes of the descriptor area at desc_offset that the CID operations
     * read and rewrite: 10240 for a descriptor file, the header's
     * descriptor area (at most 10240) for a single sparse file. */
    int desc_len;
    // Set once the first real write of this open has given the descriptor a new CID; later writes
    // then leave the descriptor alone.
    bool cid_updated;
    // Remembers a successful comparison of parent_cid with the backing image, so that the
    // descriptor of the backing node is not read again for every unallocated piece.
    bool cid_checked;
    uint32_t cid;
    // The CID that the backing image must still have. A different value there means that the
    // backing data changed after this image was based on it.
    uint32_t parent_cid;
    int num_extents;
    VmdkExtent *extents;
    Error *migration_blocker;
    char *create_type;
};

// Carries the position of a grain-table entry from get_cluster_offset to vmdk_L2update, so that
// the entry can be written after the guest data. l2_offset is in sectors. l2_cache_entry points
// into the L2 cache and may refer to another table after a further lookup, so use it before the
// next one.
struct VmdkMetaData {
    unsigned int l1_index;
    unsigned int l2_index;
    unsigned int l2_offset;
    bool valid;
    uint32_t *l2_cache_entry;
};

// Declared ahead of its definition because vmdk_is_cid_valid compares a backing node's driver with
// it.
extern const BlockDriver bdrv_vmdk;

/* ---- probe ---- */

int vmdk_probe(const uint8_t *buf, int buf_size, const char *)
{
    // Returns 100 for a recognised image and 0 otherwise. The binary formats need just their four
    // magic bytes; anything else must look like descriptor text whose first line that is neither a
    // comment nor blank is a supported version line.
    if (buf_size < 4) {
        return 0;
    }
    if (!memcmp(buf, "COWD", 4) || !memcmp(buf, "KDMV", 4)) {
        return 100;
    }
    const char *p = (const char *)buf;
    const char *end = p + buf_size;
    while (p < end) {
        // Comment lines are skipped up to their newline. A buffer that ends inside a comment
        // yields 0, because no version line has been seen by then.
        if (*p == '#') {
            while (p < end && *p != '\n') {
                p++;
            }
            if (p == end) {
                return 0;
            }
            p++;
            continue;
        }
        // A line of spaces may end in a newline with or without a carriage return. A space
        // followed by other text is not a blank line and rejects the buffer.
        if (*p == ' ') {
            while (p < end && *p == ' ') {
                p++;
            }
            if (p < end && *p == '\r') {
                p++;
            }
            if (p == end || *p != '\n') {
                return 0;
            }
            p++;
            continue;
        }
        // Ten bytes is the length of "version=1" with its newline. Checking this first keeps the
        // comparisons inside buf, which is not a terminated string.
        if (end - p < 10) {
            return 0;
        }
        if (!memcmp(p, "version=1\n", 10) || !memcmp(p, "version=2\n", 10)) {
            return 100;
        }
        // The carriage-return form is one byte longer, so with exactly ten bytes left it cannot
        // match and comparing eleven would read past the buffer.
        if (end - p == 10) {
            return 0;
        }
        if (!memcmp(p, "version=1\r\n", 11) || !memcmp(p, "version=2\r\n", 11)) {
            return 100;
        }
        return 0;
    }
    return 0;
}

/* ---- descriptor text ---- */

/* The text from `offset` of the file (at most 1 MiB), or null with errp. */
char *vmdk_read_desc(BdrvChild *file, uint64_t offset, Error **errp)
{
    const int64_t len = bdrv_getlength(file->bs);
    if (len < 0) {
        error_setg_errno(errp, (int)-len, "Could not access file");
        return nullptr;
    }
    // Callers compare the first four bytes of the result with the magic numbers, so a read from
    // offset 0 has to supply at least that many.
    if (len < 4) {
        error_setg(errp, "File is too small, not a valid image");
        return nullptr;
    }
    /* Only bytes inside the file are read: an offset from a header may
     * point anywhere. */
    if (offset >= (uint64_t)len) {
        error_setg_errno(errp, EINVAL, "Could not read from file");
        return nullptr;
    }
    // The sum cannot overflow because offset is already known to be below len. One extra byte is
    // allocated for the terminator that the string searches rely on.
    const int64_t size = MIN(len - (int64_t)offset, DESC_READ_MAX);
    char *buf = (char *)g_malloc((size_t)size + 1);
    const int ret = bdrv_pread(file, (int64_t)offset, buf, (int)size);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read from file");
        g_free(buf);
        return nullptr;
    }
    // Ends the text at the number of bytes actually read. The caller owns the buffer and frees it
    // with g_free.
    buf[ret] = '\0';
    return buf;
}

/* Reads the descriptor area of bs into a zeroed buffer of desc_len + 1
 * bytes, text ended at its last byte; a negative error number. */
int vmdk_read_desc_area(BlockDriverState *bs, char **out)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    // A desc_len of 0 stands for an image without a descriptor area. vmdk_parent_open takes the
    // resulting -EINVAL to mean that there is no parent name.
    if (s->desc_len <= 0) {
        return -EINVAL;
    }
    char *desc = (char *)g_malloc0((size_t)s->desc_len + 1);
    // A descriptor file is often shorter than the 10240 bytes asked for. The buffer was zeroed
    // beforehand, so a short read still leaves a terminated text with zero padding.
    const int ret = bdrv_pread(bs->file, (int64_t)s->desc_offset, desc, s->desc_len);
    if (ret < 0) {
        g_free(desc);
        return ret;
    }
    desc[s->desc_len - 1] = '\0';
    *out = desc;
    return 0;
}

/* The first "CID" that starts a line (so never the one inside
 * "parentCID", whichever line comes first), or null. */
char *find_own_cid(char *desc)
{
    // In a text where "parentCID=ffffffff" comes before "CID=1234abcd", the first hit is preceded
    // by 't' and skipped; the second follows a newline and is returned. The search restarts one
    // character on, so it ends at the terminator.
    for (char *p = strstr(desc, "CID"); p; p = strstr(p + 1, "CID")) {
        if (p == desc || p[-1] == '\n') {
            return p;
        }
    }
    return nullptr;
}

/* p advanced by n characters of its text, or null when the text ends
 * first: a value that would start after the end of the text is no value,
 * never the bytes that follow the text in memory. */
const char *desc_skip(const char *p, size_t n)
{
    // The check happens before each step, so p may land on the terminator but not beyond it.
    // Skipping 4 characters in "CID=" gives an empty string, while in "CID" it gives null.
    for (; n; n--, p++) {
        if (!*p) {
            return nullptr;
        }
    }
    return p;
}

/* The node's "CID" (or "parentCID") from its descriptor area. */
int vmdk_read_cid(BlockDriverState *bs, bool parent, uint32_t *out)
{
    char *desc = nullptr;
    const int ret = vmdk_read_desc_area(bs, &desc);
    if (ret < 0) {
        return ret;
    }
    const char *name = parent ? "parentCID" : "CID";
    // The parent's name contains no ambiguity and a plain search finds it, but a plain search for
    // "CID" could hit the end of "parentCID", hence the separate helper.
    const char *p = parent ? strstr(desc, name) : find_own_cid(desc);
    // Steps over the name and one more character, the equals sign. For "CID=1a2b" the value starts
    // at "1a2b" and is parsed as hexadecimal.
    const char *value = p ? desc_skip(p + strlen(name), 1) : nullptr;
    unsigned int cid;
    if (!value || sscanf(value, "%x", &cid) != 1) {
        g_free(desc);
        return -EINVAL;
    }
    *out = cid;
    g_free(desc);
    return 0;
}

/*
 * Gives the descriptor a new CID. The new text must fit the descriptor
 * area; a text that fills it to the end is refused rather than cut.
 */
int vmdk_write_cid(BlockDriverState *bs, uint32_t cid)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    char *desc = nullptr;
    int ret = vmdk_read_desc_area(bs, &desc);
    if (ret < 0) {
        return ret;
    }
    const size_t area = (size_t)s->desc_len;
    const size_t text_len = strlen(desc);
    // A descriptor without a parentCID line is refused before anything is changed, so the file
    // keeps its old contents.
    const char *p_name = strstr(desc, "parentCID");
    if (!p_name) {
        g_free(desc);
        return -EINVAL;
    }
    /* A text that reaches the last byte of the area was cut when read:
     * writing it back would lose its end. */
    if (text_len + 1 >= area) {
        g_free(desc);
        return -EINVAL;
    }
    /* Only the CID's number changes: every other line, and whatever
     * follows the number on its own line (a parentCID, a comment), is kept
     * where it stands. The number is what the reader parses: blanks, a
     * sign, a "0x" and hexadecimal digits. */
    char *cid_at = find_own_cid(desc);
    // Four characters are "CID" and the equals sign, so value points at the old number. Everything
    // before it stays untouched in the buffer.
    char *value = cid_at ? (char *)desc_skip(cid_at, 4) : nullptr;
    if (value) {
        // Finds the end of the old number by accepting what sscanf with %x would accept. For
        // "CID=fffffffe" followed by a newline, end stops at that newline and the rest of the text
        // becomes the tail.
        const char *end = value + strspn(value, " \t\n\v\f\r");
        end += *end == '+' || *end == '-';
        if (end[0] == '0' && (end[1] == 'x' || end[1] == 'X')) {
            end += 2;
        }
        end += strspn(end, "0123456789abcdefABCDEF");
        // The tail has to be copied out first: it lies in the same buffer that is cleared below,
        // and the new number may have a different length, which shifts it.
        g_autofree char *tail = g_strdup(end);
        g_autofree char *val = g_strdup_printf("%" PRIx32, cid);
        const size_t head = (size_t)(value - desc);
        // Counts the unchanged head, the new digits, the tail and a terminator. Replacing "1" by
        // "89abcdef" makes the text 7 bytes longer, which matters when the area is nearly full.
        if (head + strlen(val) + strlen(tail) + 1 > area) {
            /* The new text does not fit the area: refused, not cut. */
            g_free(desc);
            return -EINVAL;
        }
        // Clearing to the end of the area removes leftovers when the text gets shorter and
        // provides the terminator after the copied tail.
        memset(value, 0, area - head);
        memcpy(value, val, strlen(val));
        memcpy(value + strlen(val), tail, strlen(tail));
    }
    // The complete area goes back in one synchronous write, zero padding included, so the size
    // must stay desc_len: a larger one would reach into the grain directory of a sparse file.
    ret = bdrv_pwrite_sync(bs->file, (int64_t)s->desc_offset, desc, (int)area);
    g_free(desc);
    return ret < 0 ? ret : 0;
}

/* ---- extents ---- */

void vmdk_free_extents(BlockDriverState *bs)
{
    // Runs both at close and on a failed open, so it must cope with partly built extents; null
    // tables are fine for g_free. It resets the array and count, which makes a second call
    // harmless.
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    for (int i = 0; i < s->num_extents; i++) {
        VmdkExtent *e = &s->extents[i];
        g_free(e->l1_table);
        g_free(e->l1_backup_table);
        g_free(e->l2_cache);
        g_free(e->type);
        // A single sparse file uses bs->file itself as its extent file. That child belongs to the
        // node, so releasing it here would drop a reference that the extent does not own.
        if (e->file && e->file != bs->file) {
            bdrv_unref_child(bs, e->file);
        }
    }
    g_free(s->extents);
    s->extents = nullptr;
    s->num_extents = 0;
}

/* Drops the last extent (its tables included) without releasing its file. */
void vmdk_drop_last_extent(BlockDriverState *bs)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    // Undoes a successful vmdk_add_extent whose tables could not be loaded. The file child is left
    // alone because the caller that opened it also releases it on failure; doing both would unref
    // it twice.
    yvor_assert(s->num_extents > 0);
    VmdkExtent *e = &s->extents[--s->num_extents];
    g_free(e->l1_table);
    g_free(e->l1_backup_table);
    g_free(e->l2_cache);
    g_free(e->type);
    memset(e, 0, sizeof(*e));
    /* The node's size follows the extents that are left. */
    bs->total_sectors = s->num_extents ? s->extents[s->num_extents - 1].end_sector : 0;
}

// Validates the geometry and appends one extent behind the existing ones. On failure nothing has
// been added and file still belongs to the caller. On success *new_extent points into the array
// and is valid until the next call, because growing the array may move it. The tables are not
// loaded here; sparse callers follow up with vmdk_init_tables.
int vmdk_add_extent(BlockDriverState *bs, BdrvChild *file, bool flat, int64_t sectors,
                    int64_t l1_offset, int64_t l1_backup_offset, uint64_t l1_size,
                    uint32_t l2_size, uint64_t cluster_sectors, VmdkExtent **new_extent,
                    Error **errp)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;

    if (cluster_sectors > MAX_GRAIN_SECTORS) {
        error_setg(errp, "Invalid granularity, image may be corrupt");
        return -EFBIG;
    }
    // l1_size arrives as 64 bits and is stored as 32, so the bound must be checked before the cast
    // below.
    if (l1_size > MAX_L1_SIZE) {
        error_setg(errp, "L1 size too big");
        return -EFBIG;
    }
    // Computed in 64 bits so that an excessive product is visible. With 4096 entries and the
    // largest grain of 0x200000 sectors it is 2^33, which is rejected because l1_entry_sectors is
    // a 32-bit field.
    const uint64_t entry_sectors = (uint64_t)l2_size * cluster_sectors;
    /* Grains of no sectors, or tables covering more than 32 bits of
     * sectors, would divide by zero or wrap in every lookup. */
    if (!flat && (cluster_sectors == 0 || entry_sectors == 0 || entry_sectors > UINT32_MAX)) {
        error_setg(errp, "L1 entry size is invalid");
        return -EINVAL;
    }
    const int64_t prev_end = s->num_extents ? s->extents[s->num_extents - 1].end_sector : 0;
    // Keeps the end of the whole disk, in bytes, within int64_t. The subtraction form avoids
    // overflowing in the check itself, since prev_end already passed the same test.
    if (sectors < 0 || sectors > INT64_MAX / SECTOR_SIZE - prev_end) {
        error_setg(errp, "Extent sizes too large");
        return -EFBIG;
    }
    const int64_t length = bdrv_getlength(file->bs);
    if (length < 0) {
        return (int)length;
    }
    const int64_t nb_sectors = DIV_ROUND_UP(length, (int64_t)SECTOR_SIZE);

    // May move the array, so pointers to earlier extents must not be kept across this call.
    s->extents = g_renew(VmdkExtent, s->extents, s->num_extents + 1);
    VmdkExtent *e = &s->extents[s->num_extents];
    s->num_extents++;
    // g_renew does not clear the new element. Zeroing it makes the tables null and the cache slots
    // empty, which the cleanup and lookup code depend on.
    memset(e, 0, sizeof(*e));
    e->file = file;
    e->flat = flat;
    e->sectors = sectors;
    e->l1_table_offset = l1_offset;
    e->l1_backup_table_offset = l1_backup_offset;
    e->l1_size = (uint32_t)l1_size;
    e->l1_entry_sectors = (uint32_t)entry_sectors;
    e->l2_size = l2_size;
    // A flat extent counts as one grain of its full length, so offset_in_cluster yields the offset
    // inside the extent and one I/O piece can span the whole of it.
    e->cluster_sectors = flat ? sectors : (int64_t)cluster_sectors;
    // New grains start at a grain boundary behind the current contents. A file of 10000 bytes
    // occupies 20 sectors, so with 128-sector grains the first new grain goes to sector 128.
    e->next_cluster_sector = flat ? 0 : ROUND_UP(nb_sectors, e->cluster_sectors);
    e->end_sector = prev_end + sectors;
    bs->total_sectors = e->end_sector;
    if (new_extent) {
        *new_extent = e;
    }
    return 0;
}

/* Reads the L1 table(s) of a table of uint32 at `offset`, checked against
 * the file. */
int vmdk_read_l1(VmdkExtent *e, int64_t offset, uint32_t **out, const char *what, Error **errp)
{
    // Reads l1_size entries into a new array at *out, which the extent then owns. On failure *out
    // is not set.
    const int64_t file_len = bdrv_getlength(e->file->bs);
    if (file_len < 0) {
        error_setg_errno(errp, (int)-file_len, "Could not read %s from extent '%s'", what,
                         e->file->bs->filename);
        return (int)file_len;
    }
    const uint64_t bytes = (uint64_t)e->l1_size * sizeof(uint32_t);
    // Compares the offset first and then the table size with what remains after it. Adding offset
    // and bytes instead could wrap for a hostile header.
    if (offset < 0 || (uint64_t)offset > (uint64_t)file_len ||
        bytes > (uint64_t)file_len - (uint64_t)offset) {
        error_setg(errp, "Could not read %s from extent '%s': it lies beyond the end of the file",
                   what, e->file->bs->filename);
        return -EINVAL;
    }
    // An extent can have an empty directory. Asking for one byte then keeps a null result meaning
    // that memory ran out.
    uint32_t *t = (uint32_t *)g_try_malloc(bytes ? bytes : 1);
    if (!t) {
        return -ENOMEM;
    }
    if (bytes) {
        const int ret = bdrv_pread(e->file, offset, t, (int)bytes);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read %s from extent '%s'", what,
                             e->file->bs->filename);
            g_free(t);
            return ret;
        }
    }
    // L1 tables are converted once, in place. Grain tables in the L2 cache stay little-endian
    // instead, so code that touches both must convert only the latter.
    for (uint32_t i = 0; i < e->l1_size; i++) {
        t[i] = GUINT32_FROM_LE(t[i]);
    }
    *out = t;
    return 0;
}

// Loads the directory or directories and reserves the L2 cache, using the offsets and sizes that
// vmdk_add_extent stored. On failure it leaves what it has allocated in the extent; the callers
// free that with vmdk_drop_last_extent.
int vmdk_init_tables(VmdkExtent *e, Error **errp)
{
    int ret = vmdk_read_l1(e, e->l1_table_offset, &e->l1_table, "l1 table", errp);
    if (ret < 0) {
        return ret;
    }
    if (e->l1_backup_table_offset) {
        ret = vmdk_read_l1(e, e->l1_backup_table_offset, &e->l1_backup_table, "l1 backup table",
                           errp);
        if (ret < 0) {
            return ret;
        }
    }
    // One block holds 16 tables back to back, slot i starting at i * l2_size entries. With 512
    // entries that is 32 KiB, with 4096 it is 256 KiB. It is not cleared, since the zero slot
    // offsets already mark the contents as unused.
    e->l2_cache = (uint32_t *)g_try_malloc((size_t)e->l2_size * sizeof(uint32_t) * L2_CACHE_SIZE);
    if (!e->l2_cache) {
        return -ENOMEM;
    }
    return 0;
}

int vmdk_open_desc_file(BlockDriverState *bs, int flags, char *buf, YDict *options, int depth,
                        Error **errp);

// Opens a "COWD" extent. Its header has no redundant directory, compression or zero-grain flag, so
// those fields keep the zeros that vmdk_add_extent gave them.
int vmdk_open_vmfs_sparse(BlockDriverState *bs, BdrvChild *file, const uint8_t *buf,
                          Error **errp)
{
    (void)buf;
    uint8_t h[COWD_HEADER_SIZE];
    int ret = bdrv_pread(file, 4, h, sizeof(h));
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read header from file '%s'", file->bs->filename);
        return ret;
    }
    if (ret < (int)sizeof(h)) {
        error_setg(errp, "Could not read header from file '%s'", file->bs->filename);
        return -EINVAL;
    }
    // The buffer starts after the magic, so index 8 is file offset 12. All four values are 32 bits
    // wide and are widened before being turned into byte offsets.
    const uint32_t disk_sectors = rd32(h + 8);
    const uint32_t granularity = rd32(h + 12);
    const uint32_t l1dir_offset = rd32(h + 16);
    const uint32_t l1dir_size = rd32(h + 20);
    VmdkExtent *e = nullptr;
    // The directory offset is in sectors and is shifted by 9 to give bytes. The grain-table size
    // is fixed at 4096 entries for this header type; with a granularity of 1 sector, one directory
    // entry covers 2 MiB.
    ret = vmdk_add_extent(bs, file, false, disk_sectors, (int64_t)l1dir_offset << 9, 0,
                          l1dir_size, 4096, granularity, &e, errp);
    if (ret < 0) {
        return ret;
    }
    ret = vmdk_init_tables(e, errp);
    if (ret < 0) {
        vmdk_drop_last_extent(bs);
    }
    return ret;
}

// Opens a "KDMV" file, which is either a holder of descriptor text that names other files or a
// sparse extent in its own right. For the second kind the header, or the footer that replaces it,
// is checked before vmdk_add_extent and vmdk_init_tables build the extent. A failure leaves no
// extent of this file behind.
int vmdk_open_vmdk4(BlockDriverState *bs, BdrvChild *file, int flags, YDict *options,
                    int depth, Error **errp)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    uint8_t raw[KDMV_HEADER_SIZE];
    int ret = bdrv_pread(file, 4, raw, sizeof(raw));
    if (ret < 0 || ret < (int)sizeof(raw)) {
        error_setg_errno(errp, ret < 0 ? -ret : EIO, "Could not read header from file '%s'",
                         file->bs->filename);
        return -EINVAL;
    }
    Vmdk4Header h = parse_vmdk4_header(raw);

    if (h.capacity == 0 && h.desc_offset) {
        /* A descriptor holder: its extents name other files. They must
         * not be descriptor holders themselves, or a set of files naming
         * each other would recurse without end. */
        if (depth > 0) {
            error_setg(errp, "Extent '%s' holds a descriptor of its own", file->bs->filename);
            return -EINVAL;
        }
        // Bounds the sector number so that the multiplication below stays within a signed 64-bit
        // byte offset. Whether it lies inside the file is checked by vmdk_read_desc.
        if (h.desc_offset > (uint64_t)INT64_MAX / SECTOR_SIZE) {
            error_setg(errp, "Could not read from file");
            return -EINVAL;
        }
        char *desc = vmdk_read_desc(file, h.desc_offset * SECTOR_SIZE, errp);
        if (!desc) {
            return -EINVAL;
        }
        // Must run before desc_len is set below, because it assigns the size used for plain
        // descriptor files.
        ret = vmdk_open_desc_file(bs, flags, desc, options, depth + 1, errp);
        g_free(desc);
        /* The CIDs live in the holder's own descriptor area. */
        s->desc_len = h.desc_offset == 1 ? (int)MIN(h.desc_size, (uint64_t)20) * SECTOR_SIZE : 0;
        return ret;
    }

    // A create type taken from descriptor text is kept. The default applies when no descriptor has
    // supplied one, as for a single sparse file.
    if (!s->create_type) {
        s->create_type = g_strdup("monolithicSparse");
    }

    const int64_t file_len = bdrv_getlength(file->bs);
    if (file_len < 0) {
        error_setg_errno(errp, (int)-file_len, "Could not access file");
        return (int)file_len;
    }

    uint64_t footer_gd = 0;
    if (h.gd_offset == GD_AT_END) {
        uint8_t footer[1536];
        // The footer, with its marker before it and the end marker behind it, fills the last three
        // whole sectors. For a file of 10000 bytes the whole sectors end at 9728, so the read
        // starts at 8192. A file shorter than three sectors gives a negative position and is
        // refused.
        const int64_t at = file_len / SECTOR_SIZE * SECTOR_SIZE - (int64_t)sizeof(footer);
        ret = at < 0 ? -EINVAL : bdrv_pread(file, at, footer, sizeof(footer));
        if (ret < 0 || ret < (int)sizeof(footer)) {
            error_setg_errno(errp, ret < 0 ? -ret : EIO, "Failed to read footer");
            return ret < 0 ? ret : -EIO;
        }
        // The first sector must be a marker of size 0 and type 3, the second must start with the
        // magic, and the third must be a marker whose value, size and type are 0.
        // vmdk_stream_finish writes the same three sectors.
        if (rd32(footer + 8) != 0 || rd32(footer + 12) != 3 || memcmp(footer + 512, "KDMV", 4) ||
            rd64(footer + 1024) != 0 || rd32(footer + 1032) != 0 || rd32(footer + 1036) != 0) {
            error_setg(errp, "Invalid footer");
            return -EINVAL;
        }
        // Offset 516 is the second sector plus the magic. From here on every header field comes
        // from the footer, and the checks below therefore apply to its values, including a
        // directory offset that is again all ones.
        h = parse_vmdk4_header(footer + 516);
        footer_gd = h.gd_offset;
    }

    if (h.version > 3) {
        error_setg(errp, "Unsupported VMDK version %" PRIu32, h.version);
        return -ENOTSUP;
    }
    // Compressed images are the exception because they are created here with version 3 and filled
    // by writing to them afterwards.
    if (h.version == 3 && (flags & BDRV_O_READ_WRITE) && h.compress_algorithm != 1) {
        error_setg(errp, "VMDK version 3 must be read only");
        return -EINVAL;
    }
    if (h.num_gtes_per_gt > 512) {
        error_setg(errp, "L2 table size too big");
        return -EINVAL;
    }
    // The product is cut to 32 bits here. An oversized granularity that gives a plausible low half
    // is still refused, because vmdk_add_extent gets the full 64-bit granularity and rejects it
    // before the size computed here is used.
    const uint32_t l1_entry_sectors = (uint32_t)(h.num_gtes_per_gt * h.granularity);
    if (l1_entry_sectors == 0) {
        error_setg(errp, "L1 entry size is invalid");
        return -EINVAL;
    }
    // Rounds up without adding to capacity first, which could wrap for a huge value. With 65536
    // sectors per entry, a capacity of 65537 sectors gives 1 + 1 = 2 entries.
    const uint64_t l1_size = h.capacity / l1_entry_sectors + (h.capacity % l1_entry_sectors != 0);
    int64_t backup = 0;
    if (h.flags & FLAG_RGD) {
        // The comparison is made in sectors, before multiplying, so that a large offset cannot
        // wrap to a small byte position. The same applies to the grain and directory offsets
        // below.
        if (h.rgd_offset > (uint64_t)file_len / SECTOR_SIZE) {
            error_setg(errp, "Redundant grain directory lies beyond the end of the file");
            return -EINVAL;
        }
        backup = (int64_t)(h.rgd_offset * SECTOR_SIZE);
    }
    if (h.grain_offset > (uint64_t)file_len / SECTOR_SIZE) {
        error_setg(errp, "File truncated, expecting at least %" PRIu64 " bytes",
                   h.grain_offset * SECTOR_SIZE);
        return -EINVAL;
    }
    if (h.gd_offset > (uint64_t)file_len / SECTOR_SIZE) {
        error_setg(errp, "Grain directory lies beyond the end of the file");
        return -EINVAL;
    }
    if (h.capacity > (uint64_t)INT64_MAX / SECTOR_SIZE) {
        error_setg(errp, "Extent sizes too large");
        return -EFBIG;
    }

    VmdkExtent *e = nullptr;
    ret = vmdk_add_extent(bs, file, false, (int64_t)h.capacity, (int64_t)(h.gd_offset * SECTOR_SIZE),
                          backup, l1_size, h.num_gtes_per_gt, h.granularity, &e, errp);
    if (ret < 0) {
        return ret;
    }
    e->compressed = h.compress_algorithm == 1;
    if (e->compressed) {
        // Replaces the default or descriptor-supplied name, so the reported type follows the
        // actual compression setting of the extent.
        g_free(s->create_type);
        s->create_type = g_strdup("streamOptimized");
    }
    e->has_marker = (h.flags & FLAG_MARKER) != 0;
    e->version = (int)h.version;
    // Remembered so that vmdk_stream_begin can point the header at this directory before the first
    // new grain is added. It stays 0 when the header named its directory directly.
    e->footer_gd_offset = footer_gd;
    e->has_zero_grain = (h.flags & FLAG_ZERO_GRAIN) != 0;

    ret = vmdk_init_tables(e, errp);
    if (ret < 0) {
        /* Unlike a bare array shrink, the tables go with the extent. */
        vmdk_drop_last_extent(bs);
    }
    if (ret >= 0 && depth == 0) {
        /* The CID operations work inside the header's descriptor area, so
         * that a short area never lets them overwrite the grain tables. */
        s->desc_len = h.desc_offset == 1 ? (int)MIN(h.desc_size, (uint64_t)20) * SECTOR_SIZE : 0;
    }
    return ret;
}

// Chooses the opener by the magic. buf must hold at least four bytes, which vmdk_read_desc ensures
// for a read from the file's start.
int vmdk_open_sparse(BlockDriverState *bs, BdrvChild *file, int flags, const char *buf,
                     YDict *options, int depth, Error **errp)
{
    if (!memcmp(buf, "COWD", 4)) {
        return vmdk_open_vmfs_sparse(bs, file, (const uint8_t *)buf, errp);
    }
    if (!memcmp(buf, "KDMV", 4)) {
        return vmdk_open_vmdk4(bs, file, flags, options, depth, errp);
    }
    error_setg(errp, "Image not in VMDK format");
    return -EINVAL;
}

/* Whether a relative extent name stays inside the descriptor's folder. */
bool extent_name_is_confined(const char *name)
{
    // Rejects empty names, absolute paths and protocol prefixes first. A leading backslash is
    // refused on every host, not just on those where it separates folders.
    if (!name[0] || path_is_absolute(name) || path_has_protocol(name) || name[0] == '/' ||
        name[0] == '\\') {
        return false;
    }
    // Counts how many folders deep the path is at each component. "a/../b" goes 1, 0, 1 and is
    // accepted; "a/../../b" goes 1, 0, -1 and is refused at the second "..", even though more
    // components follow.
    int depth = 0;
    const char *p = name;
    while (*p) {
        const char *end = p;
        while (*end && *end != '/' && *end != '\\') {
            end++;
        }
        const size_t n = (size_t)(end - p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (--depth < 0) {
                return false;
            }
        } else if (n > 0 && !(n == 1 && p[0] == '.')) {
            depth++;
        }
        p = *end ? end + 1 : end;
    }
    return true;
}

// Walks the descriptor line by line and opens one file child per usable extent line, appending
// extents in text order, which is also their guest order. On an error it releases the child of the
// current line; extents from earlier lines stay in the state for vmdk_open's failure path to free.
int vmdk_parse_extents(const char *desc, BlockDriverState *bs, int flags, YDict *options,
                       int depth, Error **errp)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    const char *p = desc;

    while (*p) {
        const char *eol = strchr(p, '\n');
        const size_t line_len = eol ? (size_t)(eol - p) : strlen(p);
        /* Bounded to its line, so that fields never run across lines. */
        g_autofree char *line = g_strndup(p, line_len);
        p = eol ? eol + 1 : p + line_len;

        char access[11] = "", type[11] = "", fname[512] = "";
        long long sectors = 0, flat_offset = 0;
        // The widths leave room for the terminators in the arrays above. A line such as RW 4194304
        // SPARSE "disk-s001.vmdk" yields 4 matches, and RW 2048 FLAT "disk-flat.vmdk" 0 yields 5.
        // A quoted name may contain spaces.
        const int matches = sscanf(line, "%10s %lld %10s \"%511[^\n\r\"]\" %lld", access,
                                   &sectors, type, fname, &flat_offset);
        // Other descriptor lines, such as the CID or the disk database, fail this test as well, so
        // no separate search for the extent section is needed.
        if (matches < 4 || strcmp(access, "RW")) {
            continue;
        }
        bool ok;
        // A FLAT line must give its start offset, whereas the other types must end after the name.
        // A wrong field count is an error instead of a skipped line, because skipping would shift
        // all later extents to lower guest sectors.
        if (!strcmp(type, "FLAT")) {
            ok = matches == 5 && flat_offset >= 0;
        } else if (!strcmp(type, "VMFS")) {
            ok = matches == 4;
            flat_offset = 0;
        } else {
            ok = matches == 4;
        }
        if (!ok) {
            error_setg(errp, "Invalid extent line: %.*s", (int)line_len, line);
            return -EINVAL;
        }
        if (sectors <= 0 || (strcmp(type, "FLAT") && strcmp(type, "SPARSE") &&
                             strcmp(type, "VMFS") && strcmp(type, "VMFSSPARSE"))) {
            continue;
        }

        // The folder that extent names are combined with. A node without a plain file name
        // provides no such folder.
        const char *base = bs->file->bs->exact_filename;
        if (!base[0]) {
            error_setg(errp, "Cannot use relative extent paths with VMDK descriptor file '%s'",
                       bs->file->bs->filename);
            return -EINVAL;
        }
        /* Extent names are always taken relative to the descriptor and may
         * not leave its folder: a descriptor from elsewhere must not reach
         * other host files or protocols. */
        if (!extent_name_is_confined(fname)) {
            error_setg(errp, "Extent file name '%s' leaves the folder of descriptor file '%s'",
                       fname, bs->file->bs->filename);
            return -EINVAL;
        }
        char extent_path[PATH_MAX];
        // The two extra bytes are for a separator and the terminator. Checking here avoids opening
        // a silently shortened path.
        if (strlen(base) + strlen(fname) + 2 > sizeof(extent_path)) {
            error_setg(errp, "Extent file name '%s' is too long", fname);
            return -EINVAL;
        }
        path_combine(extent_path, sizeof(extent_path), base, fname);

        char opt_prefix[32];
        // The index is the one the new extent will get in the array, so the options for the third
        // extent are looked up under "extents.2".
        const int n = snprintf(opt_prefix, sizeof(opt_prefix), "extents.%d", s->num_extents);
        yvor_assert(n < (int)sizeof(opt_prefix));
        BdrvChild *extent_file =
            bdrv_open_child(extent_path, options, opt_prefix, bs, &child_file, false, errp);
        if (!extent_file) {
            return -EINVAL;
        }

        int ret;
        VmdkExtent *e = nullptr;
        if (!strcmp(type, "FLAT") || !strcmp(type, "VMFS")) {
            // The offset is in sectors too. Its sum with the length must stay below the largest
            // signed byte position, so that neither the start offset nor an offset inside the
            // extent overflows later.
            if (flat_offset > INT64_MAX / SECTOR_SIZE - sectors) {
                bdrv_unref_child(bs, extent_file);
                error_setg(errp, "Invalid extent line: %.*s", (int)line_len, line);
                return -EINVAL;
            }
            // A flat extent has no directory, tables or grain size, so those arguments are 0;
            // vmdk_add_extent skips the table-coverage check for flat extents.
            ret = vmdk_add_extent(bs, extent_file, true, sectors, 0, 0, 0, 0, 0, &e, errp);
            if (ret < 0) {
                bdrv_unref_child(bs, extent_file);
                return ret;
            }
            e->flat_start_offset = flat_offset * SECTOR_SIZE;
        } else {
            char *buf = vmdk_read_desc(extent_file, 0, errp);
            if (!buf) {
                ret = -EINVAL;
            } else {
                ret = vmdk_open_sparse(bs, extent_file, flags, buf, options, depth, errp);
            }
            g_free(buf);
            // The child was opened by this function and is not in the extent array after a
            // failure, so it has to be released here.
            if (ret < 0) {
                bdrv_unref_child(bs, extent_file);
                return ret;
            }
            e = &s->extents[s->num_extents - 1];
        }
        e->type = g_strdup(type);
    }
    return 0;
}

// Checks the declared create type, sets up the descriptor area for the CID operations and then
// hands the same text to vmdk_parse_extents. buf stays owned by the caller.
int vmdk_open_desc_file(BlockDriverState *bs, int flags, char *buf, YDict *options, int depth,
                        Error **errp)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    const char *p = strstr(buf, "createType");
    // The two skipped characters are the equals sign and the opening quote. In createType="vmfs"
    // start then points at the v, and the next quote ends the value.
    const char *start = p ? desc_skip(p + strlen("createType"), 2) : nullptr;
    const char *close = start ? strchr(start, '"') : nullptr;
    if (!close || close - start >= 128) {
        error_setg(errp, "invalid VMDK image descriptor");
        return -EINVAL;
    }
    g_autofree char *ct = g_strndup(start, (size_t)(close - start));
    // These types keep their data in separate extent files. Types whose descriptor is embedded in
    // the sparse file itself are opened through the header and do not get here.
    if (strcmp(ct, "monolithicFlat") && strcmp(ct, "vmfs") && strcmp(ct, "vmfsSparse") &&
        strcmp(ct, "twoGbMaxExtentSparse") && strcmp(ct, "twoGbMaxExtentFlat")) {
        error_setg(errp, "Unsupported image type '%s'", ct);
        return -ENOTSUP;
    }
    g_free(s->create_type);
    s->create_type = g_strdup(ct);
    // Correct for a plain text file. When the text came from a sparse header, vmdk_open moves the
    // offset to 0x200 after this returns.
    s->desc_offset = 0;
    s->desc_len = DESC_SIZE;
    return vmdk_parse_extents(buf, bs, flags, options, depth, errp);
}

// Looks for a parent file name in the descriptor and copies it to bs->backing_file. A descriptor
// without the entry is fine and leaves the field as it was; an entry with no closing quote or with
// too long a name fails the open.
int vmdk_parent_open(BlockDriverState *bs)
{
    char *desc = nullptr;
    int ret = vmdk_read_desc_area(bs, &desc);
    if (ret < 0) {
        return ret == -EINVAL ? 0 : ret; /* no descriptor area: no parent */
    }
    const char *p = strstr(desc, "parentFileNameHint");
    if (p) {
        // As with createType, the equals sign and the opening quote are skipped. If the text ends
        // there, p becomes null and is treated as a damaged entry.
        p = desc_skip(p + strlen("parentFileNameHint"), 2);
        const char *end = p ? strchr(p, '"') : nullptr;
        if (!end || end - p > 259 || (size_t)(end - p) >= sizeof(bs->backing_file)) {
            g_free(desc);
            return -EINVAL;
        }
        // The size given includes the terminator, so exactly end - p characters are copied and the
        // closing quote is left out.
        pstrcpy(bs->backing_file, (int)(end - p) + 1, p);
    }
    g_free(desc);
    return 0;
}

// Detects the kind of file from its first bytes, builds the extents, and then reads the parent
// name and both CIDs through the descriptor area that was just set up. That order matters: the
// area's offset and length are known only after the extents have been opened. The migration
// blocker is added last.
int vmdk_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;

    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    char *buf = vmdk_read_desc(bs->file, 0, errp);
    if (!buf) {
        return -EINVAL;
    }

    int ret;
    if (!memcmp(buf, "COWD", 4) || !memcmp(buf, "KDMV", 4)) {
        ret = vmdk_open_sparse(bs, bs->file, flags, buf, options, 0, errp);
        // Set after the extents are opened because opening a descriptor holder assigns 0. For a
        // file with a binary header the text starts at sector 1.
        s->desc_offset = 0x200;
        if (!memcmp(buf, "COWD", 4)) {
            s->desc_len = 0; /* no descriptor area in the header */
        }
    } else {
        ret = vmdk_open_desc_file(bs, flags, buf, options, 0, errp);
    }
    if (ret < 0) {
        goto fail;
    }
    /* A descriptor whose extent lines were all skipped (unknown types,
     * sizes of 0, access other than RW) leaves nothing to map the disk
     * onto: refused here rather than left to every later operation. */
    if (s->num_extents == 0) {
        error_setg(errp, "VMDK descriptor of '%s' has no usable extent", bs->file->bs->filename);
        ret = -EINVAL;
        goto fail;
    }

    ret = vmdk_parent_open(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read the parent file name of the VMDK image");
        goto fail;
    }
    ret = vmdk_read_cid(bs, false, &s->cid);
    if (ret >= 0) {
        ret = vmdk_read_cid(bs, true, &s->parent_cid);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read the CID of the VMDK image");
        goto fail;
    }

    // Initialised before the node can receive requests; opening itself does not take the lock.
    yvor_co_mutex_init(&s->lock);
    error_setg(&s->migration_blocker,
               "The vmdk format used by node '%s' does not support live migration",
               bdrv_get_device_or_node_name(bs));
    {
        Error *local_err = nullptr;
        // The blocker stays registered until vmdk_close removes it. If registering fails, the
        // error object is freed here, since the failure path below does not touch it.
        ret = migrate_add_blocker(s->migration_blocker, &local_err);
        if (ret < 0) {
            error_propagate(errp, local_err);
            error_free(s->migration_blocker);
            s->migration_blocker = nullptr;
            goto fail;
        }
    }
    s->cid_updated = false;
    s->cid_checked = false;
    g_free(buf);
    return 0;

// Reached with extents in any stage of construction. Clearing create_type and the extent array
// leaves no dangling pointers in the state.
fail:
    g_free(buf);
    g_free(s->create_type);
    s->create_type = nullptr;
    vmdk_free_extents(bs);
    return ret;
}

// Accepts a reopen without preparing anything, as the driver stages no changes of its own. It just
// insists on having a node.
int vmdk_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **)
{
    yvor_assert(state != nullptr);
    yvor_assert(state->bs != nullptr);
    return 0;
}

int vmdk_stream_finish(VmdkExtent *e);

// Finishes modified stream-optimised extents while their directories and file children still
// exist, and only then frees them. The function returns no status, so a failed tail is reported as
// a message and closing goes on.
void vmdk_close(BlockDriverState *bs)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    for (int i = 0; i < s->num_extents; i++) {
        VmdkExtent *e = &s->extents[i];
        if (e->compressed && e->stream_dirty) {
            const int ret = vmdk_stream_finish(e);
            if (ret < 0) {
                error_report("Could not write the end of stream-optimized extent '%s': %s",
                             e->file->bs->filename, strerror(-ret));
            }
        }
    }
    vmdk_free_extents(bs);
    g_free(s->create_type);
    s->create_type = nullptr;
    if (s->migration_blocker) {
        migrate_del_blocker(s->migration_blocker);
        error_free(s->migration_blocker);
        s->migration_blocker = nullptr;
    }
}

/* ---- grain lookup ---- */

VmdkExtent *find_extent(BDRVVmdkState *s, int64_t sector_num, VmdkExtent *start_hint)
{
    // Scans forward from the hint, so a hint must not lie behind the wanted sector. The I/O loops
    // meet this by passing the extent of the previous, lower position; a null hint starts at the
    // first extent. Null is returned past the end of the disk.
    VmdkExtent *e = start_hint ? start_hint : s->extents;
    VmdkExtent *end = s->extents + s->num_extents;
    for (; e < end; e++) {
        if (sector_num < e->end_sector) {
            return e;
        }
    }
    return nullptr;
}

inline uint64_t extent_offset(const VmdkExtent *e, int64_t offset)
{
    // Subtracts the extent's first guest byte. For an extent of 500 sectors ending at sector 1500,
    // guest byte 512000 is offset 0. The caller must pass an offset inside the extent, or the
    // unsigned result wraps.
    return (uint64_t)offset - (uint64_t)(e->end_sector - e->sectors) * SECTOR_SIZE;
}

inline uint64_t offset_in_cluster(const VmdkExtent *e, int64_t offset)
{
    // The remainder is taken from the extent's start, not the disk's, because an extent need not
    // begin at a multiple of the grain size in guest sectors.
    return extent_offset(e, offset) % ((uint64_t)e->cluster_sectors * SECTOR_SIZE);
}

// Compares the CID recorded for the parent with the one the backing image has now. Success is
// remembered; a mismatch or a failed read is not, so the next access tests again.
bool vmdk_is_cid_valid(BlockDriverState *bs)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    if (s->cid_checked) {
        return true;
    }
    if (bs->backing) {
        BlockDriverState *p = bs->backing->bs;
        /* A backing node of another format has no CID to compare. */
        if (p->drv == &bdrv_vmdk) {
            uint32_t cur;
            if (vmdk_read_cid(p, false, &cur) < 0 || cur != s->parent_cid) {
                return false;
            }
        }
    }
    s->cid_checked = true;
    return true;
}

/* Copies guest bytes [from, to) of the grain at guest offset `offset`
 * from the backing file (or zeros) to the new grain, in bounded chunks. */
int fill_range(BlockDriverState *bs, VmdkExtent *e, uint8_t *buf, size_t buf_len,
               uint64_t cluster_offset, uint64_t offset, uint64_t from, uint64_t to)
{
    // An empty range, with from equal to to, does nothing, which is the normal case when the guest
    // write reaches a grain edge. With a 1 MiB buffer, a range of 2.5 MiB takes three rounds.
    for (uint64_t pos = from; pos < to;) {
        const int n = (int)MIN((uint64_t)buf_len, to - pos);
        if (bs->backing) {
            if (bdrv_pread(bs->backing, (int64_t)(offset + pos), buf, n) < 0) {
                return VMDK_ERROR;
            }
        } else {
            memset(buf, 0, (size_t)n);
        }
        if (bdrv_pwrite(e->file, (int64_t)(cluster_offset + pos), buf, n) < 0) {
            return VMDK_ERROR;
        }
        pos += (uint64_t)n;
    }
    return VMDK_OK;
}

/* Fills the new grain at cluster_offset around [skip_start, skip_end).
 * The buffer is at most 1 MiB whatever the grain size, so that a header
 * cannot make one allocation huge. */
int get_whole_cluster(BlockDriverState *bs, VmdkExtent *e, uint64_t cluster_offset,
                      uint64_t offset, uint64_t skip_start, uint64_t skip_end)
{
    // Skipped bytes are left unwritten because the caller writes the guest data there next.
    // Passing 0 for both limits fills the entire grain.
    const uint64_t cluster_bytes = (uint64_t)e->cluster_sectors * SECTOR_SIZE;
    yvor_assert(skip_end <= cluster_bytes);
    // Data from a changed backing image must not be copied into a new grain, where the mismatch
    // could no longer be noticed.
    if (bs->backing && !vmdk_is_cid_valid(bs)) {
        return VMDK_ERROR;
    }
    const size_t buf_len = (size_t)MIN(cluster_bytes, (uint64_t)1 << 20);
    uint8_t *buf = (uint8_t *)yvor_try_blockalign(bs, buf_len);
    if (!buf) {
        return VMDK_ERROR;
    }
    // Two passes, before and after the guest bytes. A 4 KiB write at offset 8 KiB of a 64 KiB
    // grain fills 0 to 8 KiB and then 12 to 64 KiB.
    int ret = fill_range(bs, e, buf, buf_len, cluster_offset, offset, 0, skip_start);
    if (ret == VMDK_OK) {
        ret = fill_range(bs, e, buf, buf_len, cluster_offset, offset, skip_end, cluster_bytes);
    }
    yvor_vfree(buf);
    return ret;
}

// Stores a grain's sector, or 1 for a zeroed grain, in its table entry. Call it after the grain's
// data has been written, so that the entry does not expose sectors with old contents. m must come
// from the lookup of the same grain. The synchronous writes go to the primary and then the
// redundant table.
int vmdk_L2update(VmdkExtent *e, VmdkMetaData *m, uint32_t value)
{
    const uint32_t le = GUINT32_TO_LE(value);
    if (bdrv_pwrite_sync(e->file, (int64_t)m->l2_offset * SECTOR_SIZE + m->l2_index * 4, &le,
                         sizeof(le)) < 0) {
        return VMDK_ERROR;
    }
    if (e->l1_backup_table_offset && e->l1_backup_table) {
        m->l2_offset = e->l1_backup_table[m->l1_index];
        if (bdrv_pwrite_sync(e->file, (int64_t)m->l2_offset * SECTOR_SIZE + m->l2_index * 4, &le,
                             sizeof(le)) < 0) {
            return VMDK_ERROR;
        }
    }
    // The cached copy follows the disk copies, so a failed write leaves the cache with the old
    // entry. The value is stored in little-endian form like the rest of the cached table.
    if (m->l2_cache_entry) {
        *m->l2_cache_entry = le;
    }
    return VMDK_OK;
}

// Maps a guest offset to the file offset of its grain's start; the caller adds the position inside
// the grain. With allocate it also reserves and fills a missing grain around [skip_start,
// skip_end), but leaves the table entry alone: m->valid then tells the caller to call
// vmdk_L2update once the guest data is written. The cache and next_cluster_sector change here, so
// I/O callers hold the lock.
int get_cluster_offset(BlockDriverState *bs, VmdkExtent *e, VmdkMetaData *m, uint64_t offset,
                       bool allocate, uint64_t *cluster_offset, uint64_t skip_start,
                       uint64_t skip_end)
{
    if (m) {
        m->valid = false;
    }
    if (e->flat) {
        *cluster_offset = (uint64_t)e->flat_start_offset;
        return VMDK_OK;
    }
    const uint64_t ext_sector = extent_offset(e, (int64_t)offset) / SECTOR_SIZE;
    const uint64_t l1_index = ext_sector / e->l1_entry_sectors;
    // Must precede the access to l1_table, as the directory holds l1_size entries and the index
    // comes from the request.
    if (l1_index >= e->l1_size) {
        return VMDK_ERROR;
    }
    // A directory entry of 0 means that no grain table exists for this stretch. This is reported
    // as unallocated even with allocate set, since new grain tables are not created here.
    const uint32_t l2_offset = e->l1_table[l1_index];
    if (!l2_offset) {
        return VMDK_UNALLOC;
    }

    uint32_t *l2_table = nullptr;
    for (int i = 0; i < L2_CACHE_SIZE; i++) {
        if (e->l2_cache_offsets[i] == l2_offset) {
            // Only a hit raises the count. When one reaches the 32-bit limit all 16 are halved, so
            // a table that was busy long ago can still be evicted in time.
            if (++e->l2_cache_counts[i] == UINT32_MAX) {
                for (int j = 0; j < L2_CACHE_SIZE; j++) {
                    e->l2_cache_counts[j] >>= 1;
                }
            }
            l2_table = e->l2_cache + (size_t)i * e->l2_size;
            break;
        }
    }
    if (!l2_table) {
        int min_index = 0;
        uint32_t min_count = UINT32_MAX;
        for (int i = 0; i < L2_CACHE_SIZE; i++) {
            // Picks the least used slot. Empty slots have a count of 0 and so are filled first; on
            // a tie the lowest index wins.
            if (e->l2_cache_counts[i] < min_count) {
                min_count = e->l2_cache_counts[i];
                min_index = i;
            }
        }
        l2_table = e->l2_cache + (size_t)min_index * e->l2_size;
        const int bytes = (int)(e->l2_size * sizeof(uint32_t));
        const int64_t file_len = bdrv_getlength(e->file->bs);
        /* A grain table outside its file is a corrupt image, not zeros. */
        if (file_len < 0 || (int64_t)l2_offset * SECTOR_SIZE + bytes > file_len ||
            bdrv_pread(e->file, (int64_t)l2_offset * SECTOR_SIZE, l2_table, bytes) != bytes) {
            // The failed read may have overwritten part of this slot, so it is marked empty.
            // Otherwise a later lookup of the table it held before would hit damaged contents.
            e->l2_cache_offsets[min_index] = 0;
            e->l2_cache_counts[min_index] = 0;
            return VMDK_TABLE_ERROR;
        }
        e->l2_cache_offsets[min_index] = l2_offset;
        e->l2_cache_counts[min_index] = 1;
    }
    // With 128-sector grains and 512 entries, extent sector 70000 has directory index 70000 /
    // 65536 = 1. It lies in grain 70000 / 128 = 546, which is entry 546 % 512 = 34 of that table.
    const uint32_t l2_index = (uint32_t)((ext_sector / (uint64_t)e->cluster_sectors) % e->l2_size);
    uint32_t entry = GUINT32_FROM_LE(l2_table[l2_index]);
    const bool zeroed = entry == 1 && e->has_zero_grain;
    // Filled in before the allocation decision, so the caller knows the entry's position even for
    // an unallocated grain. vmdk_pwritev uses this to mark such a grain as zeroed.
    if (m) {
        m->l1_index = (unsigned)l1_index;
        m->l2_index = l2_index;
        m->l2_offset = l2_offset;
        m->l2_cache_entry = &l2_table[l2_index];
    }
    if (entry && !zeroed) {
        *cluster_offset = (uint64_t)entry * SECTOR_SIZE;
        return VMDK_OK;
    }
    // Plain lookups end here. The distinction matters to reads, which go to the backing file for
    // unallocated grains but not for zeroed ones.
    if (!allocate) {
        return zeroed ? VMDK_ZEROED : VMDK_UNALLOC;
    }
    // Table entries are 32-bit sector numbers, so a grain starting at or above sector 2^32, that
    // is 2 TiB into the file, could not be recorded.
    if (e->next_cluster_sector >= (int64_t)1 << 32) {
        return VMDK_ERROR;
    }
    entry = (uint32_t)e->next_cluster_sector;
    // The position moves on before the grain is filled. If filling fails, these sectors are not
    // handed out again and no table refers to them.
    e->next_cluster_sector += e->cluster_sectors;
    // The fill works on the guest offset of the grain's start, so the offset inside the grain is
    // subtracted first.
    if (get_whole_cluster(bs, e, (uint64_t)entry * SECTOR_SIZE, offset - offset_in_cluster(e, (int64_t)offset), skip_start, skip_end) != VMDK_OK) {
        return VMDK_ERROR;
    }
    if (m) {
        m->valid = true;
    }
    *cluster_offset = (uint64_t)entry * SECTOR_SIZE;
    return VMDK_OK;
}

/* ---- the tail of a stream-optimised extent ---- */

/*
 * A stream-optimised extent is read front to back by other readers:
 * grains behind their markers, then the grain tables and the directory
 * behind theirs, the footer and the end-of-stream marker, with the
 * header's directory offset all ones. Grains added during an open are
 * appended where the tail was; the tail is rewritten at close.
 *
 * Before the first grain of an open that found a footer, the header is
 * pointed at that footer's directory, so that an image whose tail is not
 * yet rewritten (a killed writer) still opens.
 */
int vmdk_stream_begin(VmdkExtent *e)
{
    // The header needs redirecting once per open; later grains find the flag set and return at
    // once.
    if (e->stream_dirty) {
        return 0;
    }
    if (e->footer_gd_offset) {
        uint8_t raw[8];
        wr64(raw, e->footer_gd_offset);
        // 4 + 52 is file offset 56, the header's directory field. The write is synchronous because
        // it has to be in place before the new grain overwrites or extends anything behind the
        // tail.
        const int ret = bdrv_pwrite_sync(e->file, 4 + 52, raw, sizeof(raw));
        if (ret < 0) {
            return ret;
        }
    }
    e->stream_dirty = true;
    return 0;
}

// Builds a one-sector marker with the value in bytes 0 to 7 and the type in bytes 12 to 15. Bytes
// 8 to 11, the size field, stay zero; the footer check in vmdk_open_vmdk4 requires this.
void put_marker(uint8_t *sector, uint64_t value, uint32_t type)
{
    memset(sector, 0, SECTOR_SIZE);
    wr64(sector, value);
    wr32(sector + 12, type);
}

/* Writes the tail at next_cluster_sector and then points the header at
 * the footer; 0 or a negative error number. Each table is copied through
 * a buffer of its own size. */
int vmdk_stream_finish(VmdkExtent *e)
{
    const uint32_t gt_sectors = DIV_ROUND_UP(e->l2_size * 4, SECTOR_SIZE);
    const uint32_t gd_sectors = DIV_ROUND_UP(e->l1_size * 4, SECTOR_SIZE);
    uint32_t tables = 0;
    // Tables are counted first because the directory comes behind them all, and its position and
    // the total length have to be known before writing starts.
    for (uint32_t i = 0; i < e->l1_size; i++) {
        tables += e->l1_table[i] != 0;
    }
    const uint64_t start = (uint64_t)e->next_cluster_sector;
    // Each table takes a marker sector and its own sectors; the directory then takes a marker, its
    // sectors, and three more for the footer marker, footer and end marker. From start 1000 with 2
    // tables of 4 sectors and a 1-sector directory, gd_marker is 1010 and end is 1015.
    const uint64_t gd_marker = start + (uint64_t)tables * (1 + gt_sectors);
    const uint64_t end = gd_marker + 1 + gd_sectors + 3;
    // Directory entries are 32-bit sector numbers, so the complete tail must fit below sector
    // 2^32. This is checked before anything is written.
    if (end >= (uint64_t)1 << 32) {
        return -EFBIG;
    }
    uint8_t header[SECTOR_SIZE];
    int ret = bdrv_pread(e->file, 0, header, sizeof(header));
    if (ret < 0) {
        return ret;
    }
    const size_t gt_buf_len = (size_t)(1 + gt_sectors) * SECTOR_SIZE;
    const size_t meta_len = (size_t)(1 + gd_sectors + 3) * SECTOR_SIZE;
    uint8_t *gt_buf = (uint8_t *)g_try_malloc0(gt_buf_len);
    uint8_t *meta = (uint8_t *)g_try_malloc0(meta_len);
    if (!gt_buf || !meta) {
        g_free(gt_buf);
        g_free(meta);
        return -ENOMEM;
    }
    // meta starts with the directory's marker sector, so the directory itself begins one sector
    // in. The zeroed buffer leaves 0 for entries without a table.
    uint8_t *gd = meta + SECTOR_SIZE;
    uint64_t at = start;
    for (uint32_t i = 0; i < e->l1_size && ret >= 0; i++) {
        if (!e->l1_table[i]) {
            continue;
        }
        put_marker(gt_buf, gt_sectors, 1);
        // Tables are copied from their place in the file, not from the cache. This is sound
        // because vmdk_L2update writes each entry through to the file.
        ret = bdrv_pread(e->file, (int64_t)e->l1_table[i] * SECTOR_SIZE, gt_buf + SECTOR_SIZE,
                         (int)(e->l2_size * 4));
        if (ret >= 0) {
            ret = bdrv_pwrite(e->file, (int64_t)(at * SECTOR_SIZE), gt_buf, (int)gt_buf_len);
        }
        // The entry names the table itself, one sector behind its marker. With the first table's
        // marker at sector 1000 the entry is 1001, and the next marker goes to 1005 for a 4-sector
        // table.
        wr32(gd + 4 * i, (uint32_t)(at + 1));
        at += 1 + gt_sectors;
    }
    if (ret >= 0) {
        put_marker(meta, gd_sectors, 2);
        uint8_t *p = gd + (size_t)gd_sectors * SECTOR_SIZE;
        put_marker(p, 1, 3);
        p += SECTOR_SIZE;
        /* The footer: the header with the tail's directory and without a
         * redundant one. */
        memcpy(p, header, SECTOR_SIZE);
        wr32(p + 8, rd32(header + 8) & ~FLAG_RGD);
        wr64(p + 48, 0);
        // The footer names the directory proper, one sector after its marker. On the next open
        // this value replaces the all-ones offset in the header.
        wr64(p + 56, gd_marker + 1);
        put_marker(p + SECTOR_SIZE, 0, 0);
        ret = bdrv_pwrite(e->file, (int64_t)(gd_marker * SECTOR_SIZE), meta, (int)meta_len);
    }
    if (ret >= 0) {
        // The opener looks for the footer in the file's last three sectors, so nothing may remain
        // behind the end marker.
        ret = bdrv_truncate(e->file, (int64_t)(end * SECTOR_SIZE), PREALLOC_MODE_OFF, nullptr);
    }
    if (ret >= 0) {
        // Forces the tail to stable storage before the header starts to rely on it. Until then the
        // header still names a directory that is complete.
        ret = bdrv_flush(e->file->bs);
    }
    if (ret >= 0) {
        /* Only a complete tail is named by the header. */
        wr32(header + 8, rd32(header + 8) & ~FLAG_RGD);
        wr64(header + 56, GD_AT_END);
        ret = bdrv_pwrite_sync(e->file, 0, header, sizeof(header));
        e->footer_gd_offset = gd_marker + 1;
        e->stream_dirty = false;
    }
    g_free(gt_buf);
    g_free(meta);
    return ret < 0 ? ret : 0;
}

/* ---- reads ---- */

/*
 * Inflates the compressed grain in `data` and copies its bytes
 * [skip, skip + bytes) out. The grain is inflated through a bounded
 * window rather than into a grain-sized buffer; more output than a grain
 * is an error, as is a stream that ends before the piece.
 */
int inflate_piece(const uint8_t *data, uint64_t data_len, uint64_t cluster_bytes, uint64_t skip,
                  uint64_t bytes, YVORIOVector *yiov, size_t yiov_offset)
{
    // Returns 0 once the requested piece has been copied, or -EINVAL. Inflation stops as soon as
    // the piece is complete, so the rest of the stream is not examined. On an error part of yiov
    // may already have been written.
    z_stream z = {};
    if (inflateInit(&z) != Z_OK) {
        return -EINVAL;
    }
    constexpr size_t WINDOW = 64 * 1024;
    uint8_t *win = (uint8_t *)g_malloc(WINDOW);
    uint64_t produced = 0;
    const uint64_t want_end = skip + bytes;
    int ret = -EINVAL;
    z.next_in = (Bytef *)data;
    z.avail_in = (uInt)data_len;
    for (;;) {
        z.next_out = win;
        z.avail_out = (uInt)WINDOW;
        const int zr = inflate(&z, Z_NO_FLUSH);
        if (zr != Z_OK && zr != Z_STREAM_END) {
            break;
        }
        const uint64_t got = WINDOW - z.avail_out;
        // The overlap of this window's output with the wanted piece. For skip 70000 and bytes
        // 1000, the first window covers 0 to 65536 and gives no overlap; in the second, lo is
        // 70000 and hi 71000, copied from offset 4464 of the window.
        const uint64_t lo = MAX(produced, skip), hi = MIN(produced + got, want_end);
        if (lo < hi) {
            yvor_iovec_from_buf(yiov, yiov_offset + (size_t)(lo - skip), win + (lo - produced),
                                (size_t)(hi - lo));
        }
        produced += got;
        if (produced > cluster_bytes) {
            break; /* more than a grain */
        }
        if (produced >= want_end) {
            ret = 0;
            break;
        }
        // A call that yields no output while reporting success would repeat without end, so it is
        // treated like the end of the stream.
        if (zr == Z_STREAM_END || got == 0) {
            break; /* the stream ended before the piece */
        }
    }
    inflateEnd(&z);
    g_free(win);
    return ret;
}

// Reads a compressed grain from cluster_offset, the position of its marker if it has one, and
// inflates the wanted part into yiov. Grains are not cached, so each piece reads and inflates its
// grain again from the start.
int vmdk_read_compressed(VmdkExtent *e, int64_t cluster_offset, uint64_t offset_in_grain,
                         uint64_t bytes, YVORIOVector *yiov, size_t yiov_offset)
{
    const uint64_t cluster_bytes = (uint64_t)e->cluster_sectors * SECTOR_SIZE;
    const int64_t file_len = bdrv_getlength(e->file->bs);
    if (file_len < 0) {
        return (int)file_len;
    }
    if (cluster_offset >= file_len) {
        return -EINVAL;
    }
    /* Two grains, or what the file holds from there. */
    const uint64_t buf_bytes = MIN(cluster_bytes * 2, (uint64_t)(file_len - cluster_offset));
    if (buf_bytes > INT_MAX) {
        return -EINVAL;
    }
    uint8_t *cluster_buf = (uint8_t *)g_try_malloc(buf_bytes);
    if (!cluster_buf) {
        return -ENOMEM;
    }
    int ret = bdrv_pread(e->file, cluster_offset, cluster_buf, (int)buf_bytes);
    if (ret >= 0) {
        const uint64_t got = (uint64_t)ret;
        const uint8_t *data = cluster_buf;
        uint64_t data_len = cluster_bytes;
        uint64_t avail = got;
        if (e->has_marker) {
            // The marker holds the guest sector in bytes 0 to 7 and the compressed length in bytes
            // 8 to 11. A read of fewer than 12 bytes cannot contain it and leads to -EINVAL below.
            data_len = got < 12 ? 0 : rd32(cluster_buf + 8);
            data = cluster_buf + 12;
            avail = got < 12 ? 0 : got - 12;
        }
        // The length comes from the file, so it has to fit the bytes actually read before zlib is
        // given it.
        if (data_len == 0 || data_len > avail) {
            ret = -EINVAL;
        } else {
            ret = inflate_piece(data, data_len, cluster_bytes, offset_in_grain, bytes, yiov,
                                yiov_offset);
        }
    }
    g_free(cluster_buf);
    return ret < 0 ? ret : 0;
}

// Splits the request at grain and extent boundaries and serves each piece from the backing file,
// as zeros, from the extent file, or by inflating. The lock is held over the whole loop because
// the lookups modify the L2 cache.
int coroutine_fn vmdk_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                YVORIOVector *yiov, int)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    VmdkExtent *e = nullptr;
    uint64_t done = 0;
    int ret = 0;

    yvor_co_mutex_lock(&s->lock);
    while (done < bytes) {
        const uint64_t pos = offset + done;
        e = find_extent(s, (int64_t)(pos / SECTOR_SIZE), e);
        if (!e) {
            ret = -EIO;
            break;
        }
        uint64_t cluster_offset = 0;
        // A lookup without allocation and without metadata, so the two skip values are unused. For
        // a flat extent it returns the start offset, and in_grain supplies the rest.
        const int r = get_cluster_offset(bs, e, nullptr, pos, false, &cluster_offset, 0, 0);
        const uint64_t in_grain = offset_in_cluster(e, (int64_t)pos);
        uint64_t n =
            MIN(bytes - done, (uint64_t)e->cluster_sectors * SECTOR_SIZE - in_grain);

        if (r == VMDK_TABLE_ERROR) {
            /* An unreadable grain table fails the read instead of passing
             * for unallocated data. */
            ret = -EIO;
            break;
        }
        if (r != VMDK_OK) {
            // A zeroed grain must not fall through to the backing file, since it records that the
            // guest wrote zeros over what lies there.
            if (bs->backing && r != VMDK_ZEROED) {
                if (!vmdk_is_cid_valid(bs)) {
                    ret = -EINVAL;
                    break;
                }
                YvorSubVector piece(yiov, (size_t)done, (size_t)n);
                ret = bdrv_co_preadv(bs->backing, (int64_t)pos, (unsigned)n, piece.get(),
                                     (BdrvRequestFlags)0);
                if (ret < 0) {
                    break;
                }
            } else {
                yvor_iovec_memset(yiov, (size_t)done, 0, (size_t)n);
            }
        } else if (!e->compressed) {
            /* Grains that follow each other in the file are read at once. */
            uint64_t run = n;
            const uint64_t grain = (uint64_t)e->cluster_sectors * SECTOR_SIZE;
            const uint64_t extent_end = (uint64_t)e->end_sector * SECTOR_SIZE;
            // Flat extents need no merging because their single grain already spans the extent.
            // Growth stops once the run has reached 16 MiB.
            while (!e->flat && done + run < bytes && pos + run < extent_end && run < (1u << 24)) {
                uint64_t next = 0;
                // With 64 KiB grains and a read starting 4096 bytes into a grain at file offset 1
                // MiB, the first run is 61440 bytes. It is extended if the next grain starts at 1
                // MiB + 4096 + 61440, which is 1 MiB + 64 KiB.
                if (get_cluster_offset(bs, e, nullptr, pos + run, false, &next, 0, 0) != VMDK_OK ||
                    next != cluster_offset + in_grain + run) {
                    break;
                }
                run += MIN(bytes - done - run, grain);
            }
            n = run;
            YvorSubVector piece(yiov, (size_t)done, (size_t)n);
            ret = bdrv_co_preadv(e->file, (int64_t)(cluster_offset + in_grain), (unsigned)n,
                                 piece.get(), (BdrvRequestFlags)0);
            if (ret < 0) {
                break;
            }
        } else {
            ret = vmdk_read_compressed(e, (int64_t)cluster_offset, in_grain, n, yiov,
                                       (size_t)done);
            if (ret < 0) {
                break;
            }
        }
        done += n;
    }
    yvor_co_mutex_unlock(&s->lock);
    return ret < 0 ? ret : 0;
}

/* ---- writes ---- */

int vmdk_write_extent(VmdkExtent *e, int64_t cluster_offset, uint64_t in_grain,
                      YVORIOVector *yiov, size_t yiov_offset, uint64_t n, uint64_t guest_offset)
{
    // Writes n guest bytes of one grain and moves next_cluster_sector along. For a compressed
    // extent the caller must pass a whole grain from its start, or the short one at the extent's
    // end. The table entry is left to the caller, which writes it after this succeeds.
    const int64_t write_offset = cluster_offset + (int64_t)in_grain;
    int64_t write_end;
    int ret;
    if (e->compressed) {
        // The compressed length is stored in the marker. Without one a reader would have to assume
        // a full grain of input.
        if (!e->has_marker) {
            return -EINVAL;
        }
        const uint64_t cluster_bytes = (uint64_t)e->cluster_sectors * SECTOR_SIZE;
        /* The short last grain of an extent is compressed as a whole grain
         * with zeros after the guest bytes: readers expect every compressed
         * grain to expand to the grain size. The zeros are fed in bounded
         * chunks, so that no buffer is grain-sized. */
        uint8_t *src = (uint8_t *)g_try_malloc(n ? n : 1);
        // compressBound covers just the guest bytes, so the other terms add room for the
        // compressed padding zeros and the stream's own overhead. The 12 bytes for the marker come
        // on top at allocation.
        const uint64_t dst_len = compressBound((uLong)n) + cluster_bytes / 256 + 4096;
        uint8_t *dst = dst_len <= INT_MAX ? (uint8_t *)g_try_malloc(dst_len + 12) : nullptr;
        if (!src || !dst) {
            g_free(src);
            g_free(dst);
            return -ENOMEM;
        }
        yvor_iovec_to_buf(yiov, yiov_offset, src, (size_t)n);
        static const uint8_t zeros[64 * 1024] = {};
        z_stream z = {};
        bool ok = deflateInit(&z, Z_DEFAULT_COMPRESSION) == Z_OK;
        z.next_out = dst + 12;
        z.avail_out = (uInt)dst_len;
        z.next_in = src;
        z.avail_in = (uInt)n;
        // A last grain with 4096 guest bytes in a 64 KiB grain needs 61440 zeros. A full grain
        // gives 0.
        uint64_t pad = cluster_bytes - MIN(n, cluster_bytes);
        while (ok) {
            if (z.avail_in == 0 && pad > 0) {
                z.next_in = (Bytef *)zeros;
                z.avail_in = (uInt)MIN(pad, (uint64_t)sizeof(zeros));
                pad -= z.avail_in;
            }
            // Z_FINISH is used from the point where the last input has been handed over. In the
            // 4096-byte case the first call takes the guest bytes with Z_NO_FLUSH and the second
            // takes the 61440 zeros with Z_FINISH.
            const int zr = deflate(&z, pad == 0 && z.avail_in <= sizeof(zeros) ? Z_FINISH : Z_NO_FLUSH);
            if (zr == Z_STREAM_END) {
                break;
            }
            // Z_BUF_ERROR just means that a call made no progress, and the loop may supply more
            // input. A full output buffer is final, as it is not enlarged.
            if ((zr != Z_OK && zr != Z_BUF_ERROR) || z.avail_out == 0) {
                ok = false;
            }
        }
        const uLongf clen = (uLongf)z.total_out;
        deflateEnd(&z);
        if (!ok || clen == 0) {
            g_free(src);
            g_free(dst);
            return -EINVAL;
        }
        // The marker goes in front of the stream: the guest sector number counted from the start
        // of the disk, then the compressed length that vmdk_read_compressed reads back.
        wr64(dst, guest_offset / SECTOR_SIZE);
        wr32(dst + 8, (uint32_t)clen);
        const int len = (int)(clen + 12);
        ret = bdrv_pwrite(e->file, write_offset, dst, len);
        write_end = write_offset + len;
        // The allocation had reserved a full grain; this gives back the unused part so that
        // compressed grains follow closely. A grain at sector 1000 with 3000 compressed bytes and
        // its marker takes 3012 bytes, or 6 sectors, so the next one starts at 1006.
        e->next_cluster_sector = DIV_ROUND_UP(write_end, (int64_t)SECTOR_SIZE);
        g_free(src);
        g_free(dst);
    } else {
        YvorSubVector piece(yiov, yiov_offset, (size_t)n);
        ret = bdrv_co_pwritev(e->file, write_offset, (unsigned)n, piece.get(),
                              (BdrvRequestFlags)0);
        write_end = write_offset + (int64_t)n;
        // Rewriting an older grain ends below the current position, so the maximum keeps the next
        // allocation from landing on grains already in use.
        e->next_cluster_sector =
            MAX(e->next_cluster_sector, DIV_ROUND_UP(write_end, (int64_t)SECTOR_SIZE));
    }
    return ret < 0 ? ret : 0;
}

// The common write path for data and zero requests; the caller holds the lock. With zeroed set no
// data is touched and yiov may be null: grains are marked in their tables, or merely checked when
// zero_dry_run is set. For data, the grain is written before its table entry.
int vmdk_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes, YVORIOVector *yiov,
                 bool zeroed, bool zero_dry_run)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    VmdkExtent *e = nullptr;
    VmdkMetaData m = {};
    uint64_t done = 0;
    int ret;

    // An offset exactly at the end of the disk still passes. If there are bytes to write,
    // find_extent then returns null and the request fails with -EIO.
    if (DIV_ROUND_UP(offset, (uint64_t)SECTOR_SIZE) > (uint64_t)bs->total_sectors) {
        error_report("Wrong offset: offset=0x%" PRIx64 " total_sectors=0x%" PRIx64, offset,
                     (uint64_t)bs->total_sectors);
        return -EIO;
    }

    while (done < bytes) {
        const uint64_t pos = offset + done;
        e = find_extent(s, (int64_t)(pos / SECTOR_SIZE), e);
        if (!e) {
            return -EIO;
        }
        const uint64_t cluster_bytes = (uint64_t)e->cluster_sectors * SECTOR_SIZE;
        const uint64_t in_grain = offset_in_cluster(e, (int64_t)pos);
        uint64_t n = MIN(bytes - done, cluster_bytes - in_grain);
        uint64_t cluster_offset = 0;
        // Reset for each piece, so that a flat extent or a failed lookup does not inherit the
        // table position of the previous grain.
        m = {};

        if (e->flat) {
            if (e->compressed) {
                error_report("Could not write to allocated cluster for streamOptimized");
                return -EIO;
            }
            cluster_offset = (uint64_t)e->flat_start_offset;
            ret = VMDK_OK;
        } else {
            if (e->compressed && !zeroed) {
                /* A compressed grain is read back whole from its start: a
                 * piece that begins inside the grain, or stops short of its
                 * end before the extent ends, could never be read again. */
                const uint64_t extent_end = (uint64_t)e->sectors * SECTOR_SIZE;
                const uint64_t ext_off = extent_offset(e, (int64_t)pos);
                if (in_grain != 0 || (n < cluster_bytes && ext_off + n < extent_end)) {
                    error_report("Compressed writes must cover whole grains");
                    return -EINVAL;
                }
            }
            // Ordinary writes allocate at once, with the guest bytes left out of the filling.
            // Compressed writes first only look, because the header must be prepared before a
            // grain is added, and zero requests do not allocate at all.
            ret = get_cluster_offset(bs, e, &m, pos, !(e->compressed || zeroed), &cluster_offset,
                                     in_grain, in_grain + n);
            if (e->compressed && !zeroed) {
                // A compressed grain cannot be rewritten in place, since the new data may need
                // more room than the old. Each grain of such an extent can thus be written once.
                if (ret == VMDK_OK) {
                    error_report("Could not write to allocated cluster for streamOptimized");
                    return -EIO;
                }
                if (ret == VMDK_UNALLOC || ret == VMDK_ZEROED) {
                    ret = vmdk_stream_begin(e);
                    if (ret < 0) {
                        return ret;
                    }
                    // The second lookup reserves space and fills the whole grain range, as both
                    // skip limits are 0. The marker and compressed data then overwrite its
                    // beginning.
                    ret = get_cluster_offset(bs, e, &m, pos, true, &cluster_offset, 0, 0);
                }
            }
            // Anything but a found or newly allocated grain ends a data write here, including the
            // case where the directory has no table for it. A zero request continues with
            // unallocated and zeroed grains.
            if (ret == VMDK_ERROR || ret == VMDK_TABLE_ERROR ||
                (ret != VMDK_OK && !zeroed)) {
                return -EINVAL;
            }
        }

        if (zeroed) {
            // Only complete grains can be marked, since one table entry stands for the entire
            // grain. Flat extents end here as well, because has_zero_grain is false for them.
            if (!e->has_zero_grain || in_grain != 0 || bytes - done < cluster_bytes) {
                return -ENOTSUP;
            }
            /* No grain table to mark (its directory entry is 0). */
            if (!m.l2_cache_entry) {
                return -ENOTSUP;
            }
            n = cluster_bytes;
            if (!zero_dry_run) {
                // The value 1 replaces whatever the entry held, so a grain that had data is
                // detached and reads as zeros from then on.
                if (vmdk_L2update(e, &m, 1) != VMDK_OK) {
                    return -EIO;
                }
            }
        } else {
            ret = vmdk_write_extent(e, (int64_t)cluster_offset, in_grain, yiov, (size_t)done, n,
                                    pos);
            if (ret < 0) {
                return ret;
            }
            // Set only for a grain allocated by this lookup. Overwriting an existing grain leaves
            // its table entry as it is and saves the synchronous writes.
            if (m.valid) {
                if (vmdk_L2update(e, &m, (uint32_t)(cluster_offset / SECTOR_SIZE)) != VMDK_OK) {
                    return -EIO;
                }
            }
        }
        done += n;
    }

    // Images based on this one recognise a change by the CID, so the first real modification of an
    // open replaces it. A dry run changes nothing and does not count.
    if (!s->cid_updated && !(zeroed && zero_dry_run)) {
        ret = vmdk_write_cid(bs, g_random_int());
        if (ret < 0) {
            return ret;
        }
        s->cid_updated = true;
    }
    return 0;
}

int coroutine_fn vmdk_co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                 YVORIOVector *yiov, int)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    yvor_co_mutex_lock(&s->lock);
    const int ret = vmdk_pwritev(bs, offset, bytes, yiov, false, false);
    yvor_co_mutex_unlock(&s->lock);
    return ret;
}

int coroutine_fn vmdk_co_pwritev_compressed(BlockDriverState *bs, uint64_t offset,
                                            uint64_t bytes, YVORIOVector *yiov)
{
    // No special handling is needed: whether data is compressed depends on the extent, and the
    // whole-grain rule is enforced in vmdk_pwritev.
    return vmdk_co_pwritev(bs, offset, bytes, yiov, 0);
}

int coroutine_fn vmdk_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int bytes,
                                       BdrvRequestFlags)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    yvor_co_mutex_lock(&s->lock);
    // The first pass checks the complete request without changing anything, so one that covers an
    // unsuitable grain is refused before any grain has been marked. The lock is held across both
    // passes, which keeps the result of the check valid for the second.
    int ret = vmdk_pwritev(bs, (uint64_t)offset, (uint64_t)bytes, nullptr, true, true);
    if (!ret) {
        ret = vmdk_pwritev(bs, (uint64_t)offset, (uint64_t)bytes, nullptr, true, false);
    }
    yvor_co_mutex_unlock(&s->lock);
    return ret;
}

/* ---- block status, check, flush, information ---- */

int coroutine_fn vmdk_co_block_status(BlockDriverState *bs, bool, int64_t offset, int64_t bytes,
                                      int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    VmdkExtent *e = find_extent(s, offset / SECTOR_SIZE, nullptr);
    if (!e) {
        return -EIO;
    }
    uint64_t cluster_offset = 0;
    yvor_co_mutex_lock(&s->lock);
    // Locked even though this is a query, because a lookup can load a table into the cache and
    // evict another.
    const int r = get_cluster_offset(bs, e, nullptr, (uint64_t)offset, false, &cluster_offset, 0, 0);
    yvor_co_mutex_unlock(&s->lock);

    const uint64_t in_grain = offset_in_cluster(e, offset);
    int ret;
    switch (r) {
    case VMDK_ERROR:
    case VMDK_TABLE_ERROR:
        return -EIO;
    case VMDK_UNALLOC:
        // No flags are set for an unallocated grain, which leaves it to the backing chain. A
        // zeroed grain instead states that it reads as zeros.
        ret = 0;
        break;
    case VMDK_ZEROED:
        ret = BDRV_BLOCK_READS_ZERO;
        break;
    default:
        ret = BDRV_BLOCK_HAS_DATA;
        *file = e->file->bs;
        // A compressed grain has data but no valid mapping, since the bytes at that file position
        // are not the guest's bytes.
        if (!e->compressed) {
            ret |= BDRV_BLOCK_OFFSET_VALID;
            *map = (int64_t)(cluster_offset + in_grain);
        }
        break;
    }
    *pnum = (int64_t)MIN((uint64_t)e->cluster_sectors * SECTOR_SIZE - in_grain, (uint64_t)bytes);
    return ret;
}

int coroutine_fn vmdk_co_check(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    // The check reports problems and repairs none, so a repair request is refused before any work
    // is done.
    if (fix) {
        return -ENOTSUP;
    }
    int64_t total = bdrv_getlength(bs);
    if (total < 0) {
        total = 0;
    }
    const int64_t total_sectors = total / SECTOR_SIZE;
    VmdkExtent *e = nullptr;
    // Visits the disk grain by grain and stops at the first problem. A flat extent counts as one
    // grain and is passed in a single step.
    for (int64_t sector_num = 0; sector_num < total_sectors;) {
        e = find_extent(s, sector_num, e);
        if (!e) {
            fprintf(stderr, "ERROR: could not find extent for sector %" PRId64 "\n", sector_num);
            result->corruptions++;
            return -EINVAL;
        }
        uint64_t cluster_offset = 0;
        const int r = get_cluster_offset(bs, e, nullptr, (uint64_t)sector_num * SECTOR_SIZE, false,
                                         &cluster_offset, 0, 0);
        if (r == VMDK_ERROR || r == VMDK_TABLE_ERROR) {
            fprintf(stderr, "ERROR: could not get cluster_offset for sector %" PRId64 "\n",
                    sector_num);
            result->corruptions++;
            return -1;
        }
        if (r == VMDK_OK) {
            const int64_t len = bdrv_getlength(e->file->bs);
            if (len < 0) {
                fprintf(stderr, "ERROR: could not get extent file length for sector %" PRId64 "\n",
                        sector_num);
                result->corruptions++;
                return (int)len;
            }
            // Tests the grain's start only. An entry that points at or past the end of the extent
            // file cannot hold the grain's data.
            if (cluster_offset >= (uint64_t)len) {
                fprintf(stderr, "ERROR: cluster offset for sector %" PRId64 " points after EOF\n",
                        sector_num);
                result->corruptions++;
                return -EINVAL;
            }
        }
        sector_num += e->cluster_sectors;
    }
    return 0;
}

// Flushes every extent file even when one fails, so that an error in one does not keep the data of
// the others from reaching the disk. With several failures the last one is returned.
int coroutine_fn vmdk_co_flush(BlockDriverState *bs)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    int ret = 0;
    for (int i = 0; i < s->num_extents; i++) {
        const int r = bdrv_co_flush(s->extents[i].file->bs);
        if (r < 0) {
            ret = r;
        }
    }
    return ret;
}

void vmdk_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    for (int i = 0; i < s->num_extents; i++) {
        // Zero requests work on whole grains, so the alignment is raised to the largest grain
        // among the sparse extents, for example 65536 bytes for 128-sector grains. Flat extents
        // are left out because their "grain" is the extent itself.
        if (!s->extents[i].flat) {
            bs->bl.pwrite_zeroes_alignment =
                MAX(bs->bl.pwrite_zeroes_alignment,
                    (uint32_t)(s->extents[i].cluster_sectors * SECTOR_SIZE));
        }
    }
}

int vmdk_has_zero_init(BlockDriverState *bs)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    for (int i = 0; i < s->num_extents; i++) {
        // Sparse extents start with empty tables, so new ones read as zeros. A flat extent is as
        // good as its file, and a single one without that property decides for the whole image.
        if (s->extents[i].flat && !bdrv_has_zero_init(s->extents[i].file->bs)) {
            return 0;
        }
    }
    return 1;
}

int64_t vmdk_get_allocated_file_size(BlockDriverState *bs)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    int64_t ret = bdrv_get_allocated_file_size(bs->file->bs);
    if (ret < 0) {
        return ret;
    }
    for (int i = 0; i < s->num_extents; i++) {
        // For a single sparse file the extent shares bs->file, which has been counted already. For
        // a descriptor with separate extents, the total covers the descriptor and its extent
        // files.
        if (s->extents[i].file == bs->file) {
            continue;
        }
        const int64_t r = bdrv_get_allocated_file_size(s->extents[i].file->bs);
        if (r < 0) {
            return r;
        }
        ret += r;
    }
    return ret;
}

int vmdk_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    // A successful open has at least one extent, so the first can serve as the reference for the
    // rest.
    yvor_assert(s->num_extents);
    const VmdkExtent *first = &s->extents[0];
    for (int i = 1; i < s->num_extents; i++) {
        const VmdkExtent *e = &s->extents[i];
        // The result has room for one grain size and one compression setting, so an image that
        // mixes them has no valid answer. Flat extents are not compared by size, because their
        // cluster_sectors is just their length.
        if (e->flat != first->flat || e->compressed != first->compressed ||
            (!first->flat && e->cluster_sectors != first->cluster_sectors)) {
            return -ENOTSUP;
        }
    }
    bdi->needs_compressed_writes = first->compressed;
    if (!first->flat) {
        bdi->cluster_size = (int)(first->cluster_sectors * SECTOR_SIZE);
    }
    return 0;
}

ImageInfoSpecific *vmdk_get_specific_info(BlockDriverState *bs)
{
    BDRVVmdkState *s = (BDRVVmdkState *)bs->opaque;
    ImageInfoSpecific *spec = g_new0(ImageInfoSpecific, 1);
    ImageInfoSpecificVmdk *v = g_new0(ImageInfoSpecificVmdk, 1);
    spec->type = IMAGE_INFO_SPECIFIC_KIND_VMDK;
    spec->u.vmdk.data = v;
    v->create_type = g_strdup(s->create_type ? s->create_type : "");
    v->cid = s->cid;
    v->parent_cid = s->parent_cid;
    // next points at the link to fill, so cells are appended at the end and the list keeps the
    // guest order of the extents. The strings are copies, so the returned structure does not
    // depend on the driver's state.
    ImageInfoList **next = &v->extents;
    for (int i = 0; i < s->num_extents; i++) {
        const VmdkExtent *e = &s->extents[i];
        ImageInfo *info = g_new0(ImageInfo, 1);
        info->filename = g_strdup(e->file->bs->filename);
        info->format = g_strdup(e->type ? e->type : "");
        info->virtual_size = e->sectors * SECTOR_SIZE;
        info->compressed = e->compressed;
        info->has_compressed = e->compressed;
        info->cluster_size = e->cluster_sectors * SECTOR_SIZE;
        // The cluster size of a flat extent is its whole length and not a real grain, so it is
        // flagged as not present.
        info->has_cluster_size = !e->flat;
        ImageInfoList *cell = g_new0(ImageInfoList, 1);
        cell->value = info;
        *next = cell;
        next = &cell->next;
    }
    return spec;
}

/* ---- creation ---- */

YvorOptsList vmdk_create_opts = {
    .name = "vmdk-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
        {.name = "adapter_type", .type = YVOR_OPT_STRING,
         .help = "Virtual adapter type, can be one of ide (default), lsilogic, buslogic or "
                 "legacyESX"},
        {.name = "backing_file", .type = YVOR_OPT_STRING, .help = "File name of a base image"},
        {.name = "compat6", .type = YVOR_OPT_BOOL, .help = "VMDK version 6 image",
         .def_value_str = "off"},
        {.name = "hwversion", .type = YVOR_OPT_STRING, .help = "VMDK hardware version",
         .def_value_str = "undefined"},
        {.name = "subformat", .type = YVOR_OPT_STRING,
         .help = "VMDK flat extent format, can be one of {monolithicSparse (default) | "
                 "monolithicFlat | twoGbMaxExtentSparse | twoGbMaxExtentFlat | "
                 "streamOptimized} "},
        {.name = "zeroed_grain", .type = YVOR_OPT_BOOL,
         .help = "Enable efficient zero writes using the zeroed-grain GTE feature"},
        {},
    },
};

/* Opens a new file as a backend for writing beyond its end. */
BlockBackend *create_backend(const char *filename, YvorOpts *opts, int *ret, Error **errp)
{
    *ret = bdrv_create_file(filename, opts, errp);
    // *ret explains a null result: either the creation error or -EIO when the new file could not
    // be opened. The caller releases a returned backend with blk_unref.
    if (*ret < 0) {
        return nullptr;
    }
    BlockBackend *blk = blk_new_open(filename, nullptr, nullptr,
                                     BDRV_O_READ_WRITE | BDRV_O_PERM_RESIZE | BDRV_O_PROTOCOL,
                                     errp);
    if (!blk) {
        *ret = -EIO;
        return nullptr;
    }
    // New files start out empty and are then written at chosen offsets, which would otherwise be
    // refused as lying past the end.
    blk_set_allow_write_beyond_eof(blk, true);
    return blk;
}

int vmdk_create_extent(const char *filename, int64_t filesize, bool flat, bool compress,
                       bool zeroed_grain, YvorOpts *opts, Error **errp)
{
    int ret;
    BlockBackend *blk = create_backend(filename, opts, &ret, errp);
    if (!blk) {
        return ret;
    }
    // A flat extent consists of guest data alone, so setting the file's length is all there is to
    // do.
    if (flat) {
        ret = blk_truncate(blk, filesize, PREALLOC_MODE_OFF, errp);
        blk_unref(blk);
        return ret;
    }

    const uint64_t capacity = (uint64_t)filesize / SECTOR_SIZE;
    const uint64_t granularity = 128;
    const uint32_t gt_size = 4; /* sectors per grain table of 512 entries */
    // For a 1 GiB extent: 2097152 sectors make 16384 grains and 32 grain tables. Their directory
    // needs 128 bytes, so one sector.
    const uint32_t grains = (uint32_t)DIV_ROUND_UP(capacity, granularity);
    const uint32_t gt_count = DIV_ROUND_UP(grains, 512u);
    const uint32_t gd_sectors = DIV_ROUND_UP(gt_count * 4, SECTOR_SIZE);
    // Sector 0 holds the header and sectors 1 to 20 the descriptor, so 21 is the first free one.
    // Each directory is followed by its own set of tables. For 1 GiB, gd_offset is 21 + 1 + 128 =
    // 150, and the grains start at 150 + 1 + 128 = 279 rounded up to 384.
    const uint64_t rgd_offset = 21;
    const uint64_t gd_offset = rgd_offset + gd_sectors + (uint64_t)gt_size * gt_count;
    const uint64_t grain_offset =
        ROUND_UP(gd_offset + gd_sectors + (uint64_t)gt_size * gt_count, granularity);

    uint8_t header[4 + KDMV_HEADER_SIZE] = {};
    memcpy(header, "KDMV", 4);
    uint8_t *h = header + 4;
    // Version 3 for compressed images, 2 when the zero-grain feature is on, otherwise 1. The open
    // path accepts version 3 for writing only together with compression, which matches this
    // choice.
    wr32(h + 0, compress ? 3 : zeroed_grain ? 2 : 1);
    wr32(h + 4, FLAG_NL_DETECT | FLAG_RGD | (compress ? FLAG_COMPRESS | FLAG_MARKER : 0) |
                    (zeroed_grain ? FLAG_ZERO_GRAIN : 0));
    wr64(h + 8, capacity);
    wr64(h + 16, granularity);
    // The descriptor's start sector and length in sectors. The open path derives desc_len from
    // them, and gets 10240 bytes for these values.
    wr64(h + 24, 1);
    wr64(h + 32, 20);
    wr32(h + 40, 512);
    wr64(h + 44, rgd_offset);
    // Compressed images too are created with a directory that the header names directly. The
    // footer form appears when the first open that adds grains is closed.
    wr64(h + 52, gd_offset);
    wr64(h + 60, grain_offset);
    // A fixed run of newline characters, by which damage from a text-mode transfer can be noticed.
    // Opening an image does not look at them.
    h[68] = 0;
    h[69] = 0x0A;
    h[70] = 0x20;
    h[71] = 0x0D;
    h[72] = 0x0A;
    wr16(h + 73, compress ? 1 : 0);

    uint8_t *gd = nullptr;
    ret = blk_pwrite(blk, 0, header, sizeof(header), (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg(errp, "An IO error has occurred");
        goto exit;
    }
    // Extends the file over the directories and tables. The grain tables are not written
    // separately: the extended range reads as zeros, which marks all grains as unallocated.
    ret = blk_truncate(blk, (int64_t)(grain_offset * SECTOR_SIZE), PREALLOC_MODE_OFF, errp);
    if (ret < 0) {
        goto exit;
    }
    gd = (uint8_t *)g_malloc0((size_t)gd_sectors * SECTOR_SIZE);
    // Writes the redundant directory and then the primary one. Each points at the tables behind
    // itself, 4 sectors apart: in the 1 GiB example the first starts 22, 26, 30 and the second
    // 151, 155, 159.
    for (int pass = 0; pass < 2; pass++) {
        const uint64_t at = pass == 0 ? rgd_offset : gd_offset;
        for (uint32_t i = 0; i < gt_count; i++) {
            wr32(gd + 4 * i, (uint32_t)(at + gd_sectors + (uint64_t)gt_size * i));
        }
        ret = blk_pwrite(blk, (int64_t)(at * SECTOR_SIZE), gd, (int)(gd_sectors * SECTOR_SIZE),
                         (BdrvRequestFlags)0);
        if (ret < 0) {
            error_setg(errp, "An IO error has occurred");
            goto exit;
        }
    }
    ret = 0;
// Shared by success and failure. gd is null until it is allocated, so the early jumps can free it
// without a test.
exit:
    g_free(gd);
    blk_unref(blk);
    return ret;
}

/* Splits an image name into folder, prefix and extension. */
int filename_decompose(const char *filename, char *path, char *prefix, char *postfix, size_t buf_len,
                       Error **errp)
{
    // "/img/disk.vmdk" becomes "/img/", "disk" and ".vmdk": the folder keeps its separator and the
    // extension its dot, so joining the parts again gives the original name. All three buffers
    // must have buf_len bytes.
    if (!filename || !filename[0]) {
        error_setg(errp, "No filename provided");
        return -EINVAL;
    }
    const char *p = strrchr(filename, '/');
    // The separators are tried in turn, not together: a backslash counts only when there is no
    // slash, and a colon only when there is neither.
    if (!p) {
        p = strrchr(filename, '\\');
    }
    if (!p) {
        p = strrchr(filename, ':');
    }
    if (p) {
        p++;
        if ((size_t)(p - filename) >= buf_len) {
            error_setg(errp, "Image folder name too long");
            return -EINVAL;
        }
        pstrcpy(path, (int)(p - filename) + 1, filename);
    } else {
        p = filename;
        path[0] = '\0';
    }
    // Searched from the start of the base name, so that a dot in a folder name is not taken for
    // the start of the extension.
    const char *q = strrchr(p, '.');
    if (!q) {
        pstrcpy(prefix, (int)buf_len, p);
        postfix[0] = '\0';
    } else {
        if ((size_t)(q - p) >= buf_len) {
            error_setg(errp, "Image file name too long");
            return -EINVAL;
        }
        pstrcpy(prefix, (int)(q - p) + 1, p);
        pstrcpy(postfix, (int)buf_len, q);
    }
    return 0;
}

// Validates the options, creates the extent files, and finally writes the descriptor that lists
// them: into a file of its own for flat and split images, otherwise into the reserved area of the
// single sparse file. The _del getters remove this driver's options before opts is passed on to
// create the underlying files.
int coroutine_fn vmdk_co_create_opts(const char *filename, YvorOpts *opts, Error **errp)
{
    char path[PATH_MAX], prefix[PATH_MAX], postfix[PATH_MAX];
    int ret = filename_decompose(filename, path, prefix, postfix, PATH_MAX, errp);
    if (ret < 0) {
        return ret;
    }

    const int64_t total_size =
        (int64_t)ROUND_UP(yvor_opt_get_size_del(opts, "size", 0), (uint64_t)SECTOR_SIZE);
    /* An image needs at least one extent of at least one sector; one of size
     * 0 could not be opened again, so it is not made. */
    if (total_size == 0) {
        error_setg(errp, "Image size must be at least one sector");
        return -EINVAL;
    }
    g_autofree char *adapter_type = yvor_opt_get_del(opts, "adapter_type");
    g_autofree char *backing_file = yvor_opt_get_del(opts, "backing_file");
    g_autofree char *hw_version = yvor_opt_get_del(opts, "hwversion");
    const bool compat6 = yvor_opt_get_bool_del(opts, "compat6", false);
    // compat6 is a shorthand for hardware version 6, so it conflicts with an explicitly given
    // version. The default value "undefined" counts as not given.
    if (compat6) {
        if (hw_version && strcmp(hw_version, "undefined")) {
            error_setg(errp, "compat6 cannot be enabled with hwversion set");
            return -EINVAL;
        }
        g_free(hw_version);
        hw_version = g_strdup("6");
    }
    if (!hw_version || !strcmp(hw_version, "undefined")) {
        g_free(hw_version);
        hw_version = g_strdup("4");
    }
    g_autofree char *fmt = yvor_opt_get_del(opts, "subformat");
    const bool zeroed_grain = yvor_opt_get_bool_del(opts, "zeroed_grain", false);

    if (!adapter_type) {
        adapter_type = g_strdup("ide");
    } else if (strcmp(adapter_type, "ide") && strcmp(adapter_type, "buslogic") &&
               strcmp(adapter_type, "lsilogic") && strcmp(adapter_type, "legacyESX")) {
        error_setg(errp, "Unknown adapter type: '%s'", adapter_type);
        return -EINVAL;
    }
    // Used just for the geometry entries in the descriptor.
    const unsigned heads = !strcmp(adapter_type, "ide") ? 16 : 255;

    if (!fmt) {
        fmt = g_strdup("monolithicSparse");
    } else if (strcmp(fmt, "monolithicSparse") && strcmp(fmt, "monolithicFlat") &&
               strcmp(fmt, "twoGbMaxExtentSparse") && strcmp(fmt, "twoGbMaxExtentFlat") &&
               strcmp(fmt, "streamOptimized")) {
        error_setg(errp, "Unknown subformat: '%s'", fmt);
        return -EINVAL;
    }
    const bool split = !strcmp(fmt, "twoGbMaxExtentFlat") || !strcmp(fmt, "twoGbMaxExtentSparse");
    const bool flat = !strcmp(fmt, "monolithicFlat") || !strcmp(fmt, "twoGbMaxExtentFlat");
    const bool compress = !strcmp(fmt, "streamOptimized");
    // A flat extent has no tables and cannot mark a sector as unallocated, so there would be no
    // way to tell when to read the backing file. The zero-grain option fails for the same lack of
    // tables.
    if (flat && backing_file) {
        error_setg(errp, "Flat image can't have backing file");
        return -ENOTSUP;
    }
    if (flat && zeroed_grain) {
        error_setg(errp, "Flat image can't enable zeroed grain");
        return -ENOTSUP;
    }

    // The value written when there is no parent. With a backing file it is replaced by that
    // image's current CID.
    uint32_t parent_cid = 0xffffffff;
    g_autofree char *parent_desc_line = g_strdup("");
    if (backing_file) {
        char full_backing[PATH_MAX];
        Error *local_err = nullptr;
        // A relative backing name is resolved against the new image's name for opening it here,
        // but the descriptor records the name as the user gave it.
        bdrv_get_full_backing_filename_from_filename(filename, backing_file, full_backing,
                                                     sizeof(full_backing), &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return -ENOENT;
        }
        BlockBackend *backing = blk_new_open(full_backing, nullptr, nullptr, BDRV_O_SKIP_BACKING,
                                             errp);
        if (!backing) {
            return -EIO;
        }
        if (strcmp(bdrv_get_format_name(blk_bs(backing)), "vmdk")) {
            /* The caller expects a reason with every failure. */
            error_setg(errp, "Backing file '%s' is not a VMDK image", backing_file);
            blk_unref(backing);
            return -EINVAL;
        }
        // Ties the new image to the present contents of its parent. Reads through to the backing
        // file later compare this value with the parent's CID.
        ret = vmdk_read_cid(blk_bs(backing), false, &parent_cid);
        blk_unref(backing);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read the CID of backing file '%s'",
                             backing_file);
            return ret;
        }
        g_free(parent_desc_line);
        parent_desc_line = g_strdup_printf("parentFileNameHint=\"%s\"", backing_file);
    }

    GString *ext_desc_lines = g_string_new(nullptr);
    int64_t remaining = total_size;
    int idx = 0;
    do {
        // Without splitting, one round covers the full size and the loop ends. With it, 5 GiB
        // takes three rounds, and the last extent gets the remaining 1 GiB.
        const int64_t extent_size = split ? MIN(remaining, SPLIT_EXTENT_BYTES) : remaining;
        g_autofree char *desc_filename = nullptr;
        if (split) {
            // "disk.vmdk" gives "disk-s001.vmdk", "disk-s002.vmdk" and so on, or "disk-f001.vmdk"
            // for flat extents. A single flat extent becomes "disk-flat.vmdk", which leaves the
            // plain name for the descriptor.
            desc_filename = g_strdup_printf("%s-%c%03d%s", prefix, flat ? 'f' : 's', ++idx,
                                            postfix);
        } else if (flat) {
            desc_filename = g_strdup_printf("%s-flat%s", prefix, postfix);
        } else {
            desc_filename = g_strdup_printf("%s%s", prefix, postfix);
        }
        // The file is created with its folder, but the descriptor lists the bare name, because
        // extent names are resolved against the descriptor's folder when the image is opened.
        g_autofree char *ext_filename = g_strdup_printf("%s%s", path, desc_filename);
        if (vmdk_create_extent(ext_filename, extent_size, flat, compress, zeroed_grain, opts,
                               errp)) {
            g_string_free(ext_desc_lines, true);
            return -EINVAL;
        }
        if (flat) {
            // The trailing 0 is the start offset, which the parser demands for FLAT lines. SPARSE
            // lines must not have one.
            g_string_append_printf(ext_desc_lines, "RW %" PRId64 " FLAT \"%s\" 0\n",
                                   extent_size / SECTOR_SIZE, desc_filename);
        } else {
            g_string_append_printf(ext_desc_lines, "RW %" PRId64 " SPARSE \"%s\"\n",
                                   extent_size / SECTOR_SIZE, desc_filename);
        }
        remaining -= extent_size;
    } while (remaining > 0);

    // Cylinders are the size divided by 63 sectors, the heads and 512 bytes, rounded down: 1 GiB
    // with 16 heads gives 1073741824 / 516096 = 2080. Without a backing file the parent line is
    // simply empty.
    g_autofree char *desc = g_strdup_printf(
        "# Disk DescriptorFile\n"
        "version=1\n"
        "CID=%" PRIx32 "\n"
        "parentCID=%" PRIx32 "\n"
        "createType=\"%s\"\n"
        "%s\n"
        "# Extent description\n"
        "%s\n"
        "# The Disk Data Base\n"
        "#DDB\n"
        "\n"
        "ddb.virtualHWVersion = \"%s\"\n"
        "ddb.geometry.cylinders = \"%" PRId64 "\"\n"
        "ddb.geometry.heads = \"%u\"\n"
        "ddb.geometry.sectors = \"63\"\n"
        "ddb.adapterType = \"%s\"\n",
        g_random_int(), parent_cid, fmt, parent_desc_line, ext_desc_lines->str, hw_version,
        total_size / (int64_t)(63 * heads * SECTOR_SIZE), heads, adapter_type);
    g_string_free(ext_desc_lines, true);
    const int desc_len = (int)strlen(desc);

    BlockBackend *blk;
    const bool desc_file = split || flat;
    if (desc_file) {
        blk = create_backend(filename, opts, &ret, errp);
        if (!blk) {
            return ret;
        }
    } else {
        /* The text goes into the descriptor area of the first extent;
         * more would overwrite its grain directory. */
        if (desc_len >= DESC_SIZE) {
            error_setg(errp, "Descriptor too long for the VMDK descriptor area");
            return -EINVAL;
        }
        // Opens the existing file without creating it. For these subformats the extent just
        // written has the image's own name, and creating it again would discard its header and
        // directories.
        blk = blk_new_open(filename, nullptr, nullptr,
                           BDRV_O_READ_WRITE | BDRV_O_PERM_RESIZE | BDRV_O_PROTOCOL, errp);
        if (!blk) {
            return -EIO;
        }
        blk_set_allow_write_beyond_eof(blk, true);
    }
    // A separate descriptor starts at byte 0. An embedded one starts at sector 1, behind the
    // header, which is also where the header says it is.
    ret = blk_pwrite(blk, desc_file ? 0 : 512, desc, desc_len, (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not write description");
    } else {
        ret = 0;
        if (desc_file) {
            // Makes the text file end with its last character. The embedded text needs no such
            // step, and cutting there would remove the grain tables.
            ret = blk_truncate(blk, desc_len, PREALLOC_MODE_OFF, errp);
        }
    }
    blk_unref(blk);
    return ret < 0 ? ret : 0;
}

const BlockDriver bdrv_vmdk = {
    .format_name = "vmdk",
    .instance_size = sizeof(BDRVVmdkState),
    .bdrv_probe = vmdk_probe,
    .supports_backing = true,
    .bdrv_reopen_prepare = vmdk_reopen_prepare,
    .bdrv_open = vmdk_open,
    .bdrv_close = vmdk_close,
    .bdrv_co_create_opts = vmdk_co_create_opts,
    .bdrv_co_preadv = vmdk_co_preadv,
    .bdrv_co_pwritev = vmdk_co_pwritev,
    .bdrv_co_pwrite_zeroes = vmdk_co_pwrite_zeroes,
    .bdrv_co_block_status = vmdk_co_block_status,
    .bdrv_co_flush_to_disk = vmdk_co_flush,
    .bdrv_get_allocated_file_size = vmdk_get_allocated_file_size,
    .bdrv_co_pwritev_compressed = vmdk_co_pwritev_compressed,
    .bdrv_get_info = vmdk_get_info,
    .bdrv_get_specific_info = vmdk_get_specific_info,
    .create_opts = &vmdk_create_opts,
    .bdrv_co_check = vmdk_co_check,
    .bdrv_refresh_limits = vmdk_refresh_limits,
    .bdrv_has_zero_init = vmdk_has_zero_init,
    .bdrv_child_perm = bdrv_format_default_perms,
    .list = {},
};

} // namespace

// The driver's only entry point outside the unnamed namespace. Everything else is reached through
// the callbacks in bdrv_vmdk.
void bdrv_vmdk_init(void)
{
    bdrv_register(&bdrv_vmdk);
}
