/*
 * The "vpc" format driver: VHD images, fixed and dynamic.
 *
 * Fixed: the guest data as it is, then a 512-byte footer. Dynamic: a copy
 * of the footer at 0, the 1024-byte dynamic-disk header at the footer's
 * data_offset, the block allocation table (BAT) of big-endian sector
 * numbers, then blocks each made of a sector bitmap and block_size data
 * bytes, and the footer again at the end of the file. Every multi-byte
 * field is big-endian. Differencing images are not supported.
 *
 * Crash-safety rules of a block allocation (a process killed at any point
 * leaves every acknowledged and flushed write readable):
 *   (1) the new block's bitmap is written and flushed first, at the old end
 *       of the file;
 *   (2) the footer is written and flushed at the new end of the file before
 *       the BAT entry, so that the file always ends with a footer past every
 *       block that the BAT points at;
 *   (3) the BAT entry is written and flushed before the guest data, so that
 *       flushed data never sits in a block the table does not know;
 *   (4) after a failed step the in-memory entry is unallocated again, and
 *       the end of the file goes back, so that no two guest blocks ever
 *       share one place in the file.
 *
 * Thread: every entry point runs on the node's event-loop thread; the I/O
 * paths are coroutines. `lock` serialises every request of a dynamic image,
 * I/O included; fixed images take no lock.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <climits>
#include <ctime>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/yobject-util.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/ymp/ydict.h"
#include "yvor/coroutine.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"
#include "yvor/stubs/migration.h"
#include "yvor/uuid.h"

namespace {

constexpr uint32_t SECTOR_SIZE = 512;
// No block can start at this sector number, so alloc_block also uses it as the exclusive limit of
// the places it may hand out.
constexpr uint32_t BAT_UNALLOCATED = 0xFFFFFFFFu;
/* The largest CHS geometry, 65535 x 16 x 255 sectors. */
constexpr int64_t VHD_MAX_GEOMETRY = 65535LL * 16 * 255;
/* The largest image, 2040 GiB. */
constexpr int64_t VHD_MAX_SECTORS = 0xFF000000LL;
// Given to new images only; vpc_open takes the block size from the image's own header. One block
// of this size covers 4096 guest sectors.
constexpr uint32_t VHD_DEFAULT_BLOCK_SIZE = 0x200000;
/* Seconds from the Unix epoch to 2000-01-01 00:00:00 UTC. */
constexpr time_t VHD_TIMESTAMP_BASE = 946684800;

// calculate_rounded_image_size and vpc_open both compare a geometry's product with this value for
// equality, so it must be the exact product and not a rounded figure.
static_assert(VHD_MAX_GEOMETRY == 267382800);

// vpc_co_create stores the value in the footer's type field. vpc_open does not read it back: it
// tells the two layouts apart by the place where it finds the footer.
enum vhd_type : uint32_t {
    VHD_FIXED = 2,
    VHD_DYNAMIC = 3,
    VHD_DIFFERENCING = 4,
};

/* The footer, 512 bytes; integers big-endian. */
struct VHDFooter {
    // The text fills all eight bytes and leaves no terminator, so each comparison passes the
    // length 8.
    char creator[8]; /* "conectix" */
    uint32_t features;
    uint32_t version;
    // Byte offset of the dynamic-disk header. New dynamic images have 512 here, new fixed images
    // all ones.
    uint64_t data_offset;
    // Seconds since VHD_TIMESTAMP_BASE, not since the Unix epoch.
    uint32_t timestamp;
    // This does more than name the creator: vpc_open decides by it whether current_size or the CHS
    // geometry gives the disk size.
    char creator_app[4];
    uint16_t major;
    uint16_t minor;
    char creator_os[4];
    uint64_t orig_size;
    // In bytes, while cyls, heads and secs_per_cyl multiply to a count of sectors.
    uint64_t current_size;
    uint16_t cyls;
    uint8_t heads;
    uint8_t secs_per_cyl;
    uint32_t type;
    // vpc_checksum over the whole 512 bytes, taken while this field is zero.
    uint32_t checksum;
    uint8_t uuid[16];
    uint8_t in_saved_state;
    uint8_t reserved[427];
};

/* Natural alignment gives the disk layout; no packing needed. */
static_assert(sizeof(VHDFooter) == 512);
// The struct is laid straight over raw sector buffers in vpc_open and vpc_co_create, so a field
// that moved would be read from, and written to, the wrong bytes of the image.
static_assert(offsetof(VHDFooter, data_offset) == 16);
static_assert(offsetof(VHDFooter, creator_app) == 28);
static_assert(offsetof(VHDFooter, orig_size) == 40);
static_assert(offsetof(VHDFooter, cyls) == 56);
static_assert(offsetof(VHDFooter, secs_per_cyl) == 59);
static_assert(offsetof(VHDFooter, checksum) == 64);
static_assert(offsetof(VHDFooter, in_saved_state) == 84);

/* The dynamic-disk header, 1024 bytes; integers big-endian. */
struct VHDDynDiskHeader {
    char magic[8]; /* "cxsparse" */
    uint64_t data_offset;
    // Byte offset of the BAT; new images have it at 1536, right behind this header.
    uint64_t table_offset;
    uint32_t version;
    // Number of 4-byte entries in the BAT. It may exceed what the disk size needs, but vpc_open
    // refuses a table that covers less.
    uint32_t max_table_entries;
    uint32_t block_size;
    // Built like the footer's checksum: the sum runs over all 1024 bytes with this field still
    // zero.
    uint32_t checksum;
    uint8_t parent_uuid[16];
    uint32_t parent_timestamp;
    uint32_t reserved;
    uint8_t parent_name[512];
    uint8_t parent_locator[8][24];
    uint8_t reserved2[256];
};

static_assert(sizeof(VHDDynDiskHeader) == 1024);
static_assert(offsetof(VHDDynDiskHeader, table_offset) == 16);
static_assert(offsetof(VHDDynDiskHeader, max_table_entries) == 28);
static_assert(offsetof(VHDDynDiskHeader, checksum) == 36);
static_assert(offsetof(VHDDynDiskHeader, parent_name) == 64);
static_assert(offsetof(VHDDynDiskHeader, parent_locator) == 576);
static_assert(offsetof(VHDDynDiskHeader, reserved2) == 768);

// Per-image state in bs->opaque, filled by vpc_open. For a fixed image the table and block fields
// are not set, so code that uses them must first have checked `fixed`.
struct BDRVVPCState {
    // alloc_block puts an entry into pagetable before the block is complete on disk; holding the
    // lock across its I/O keeps other requests from seeing that half-finished state.
    CoMutex lock;
    uint8_t footer_buf[SECTOR_SIZE]; /* the footer as read, big-endian */
    uint64_t free_data_block_offset; /* where the next block and the footer go */
    int max_table_entries;
    // Owned by this state: allocated in vpc_open, freed there on failure and otherwise in
    // vpc_close. Entries are file sector numbers of the block's bitmap, not of its data.
    uint32_t *pagetable; /* the BAT in host order */
    uint64_t bat_offset;
    // File offset of the bitmap that vpc_co_pwritev last filled, so that a run of writes to one
    // block does not rewrite and flush its bitmap each time.
    uint64_t last_bitmap_offset;
    uint32_t block_size;
    // Bytes between the place an entry names and the block's first data byte; a multiple of 512,
    // and 0 for blocks smaller than 4096 bytes.
    uint32_t bitmap_size;
    // Set from the force_size_calc option; at most one of the two is true. With neither,
    // creator_app and the geometry decide.
    bool force_use_chs;
    bool force_use_sz;
    // Owned here. It is registered at the end of vpc_open, and vpc_close must unregister it before
    // freeing it.
    Error *migration_blocker;
    /* Where the footer was found: only at the end of the file. */
    bool fixed;
};

// Read by vpc_open, which compares the text itself and rejects a value other than the two listed.
YvorOptsList vpc_runtime_opts = {
    .name = "vpc-runtime-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "force_size_calc", .type = YVOR_OPT_STRING,
         .help = "Force disk size calculation to use either CHS geometry, or use the disk "
                 "current_size specified in the VHD footer. {chs, current_size}"},
        {},
    },
};

// The text form of the creation options. vpc_co_create_opts turns them into a typed record and
// adjusts the size on the way, which a caller of vpc_co_create with a ready record does not get.
YvorOptsList vpc_create_opts = {
    .name = "vpc-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
        {.name = "subformat", .type = YVOR_OPT_STRING,
         .help = "Type of virtual hard disk format. Supported formats are {dynamic (default) | "
                 "fixed} "},
        {.name = "force_size", .type = YVOR_OPT_BOOL,
         .help = "Force disk size calculation to use the actual size specified, rather than "
                 "using the nearest CHS-based calculation"},
        {},
    },
};

/* One's complement of the byte sum. */
uint32_t vpc_checksum(const uint8_t *buf, size_t size)
{
    // Bytes 1, 2 and 3 add up to 6 and give 0xFFFFFFF9. The caller must zero the checksum field
    // inside the buffer first, or the stored value would count itself.
    uint32_t res = 0;
    for (size_t i = 0; i < size; i++) {
        res += buf[i];
    }
    return ~res;
}

// Looks for the footer copy that a dynamic image has at its start. A fixed image has its footer
// only at the end, so its first bytes do not identify it and the format has to be named by the
// user.
int vpc_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size >= 8 && !strncmp((const char *)buf, "conectix", 8)) {
        return 100;
    }
    return 0;
}

/* The CHS geometry for a sector count; the rule of the format's own
 * documentation. */
void calculate_geometry(int64_t total_sectors, uint16_t *cyls, uint8_t *heads,
                        uint8_t *secs_per_cyl)
{
    uint32_t cyls_times_heads;
    uint32_t h;

    // The cap keeps the result within 65535 cylinders, so the narrowing to 16 bits at the end
    // loses nothing.
    total_sectors = MIN(total_sectors, VHD_MAX_GEOMETRY);
    // From 65535 x 16 x 63 sectors upwards, 63 sectors per track would need more than 65534
    // cylinders, so the track goes straight to 255 sectors.
    if (total_sectors >= 65535LL * 16 * 63) {
        *secs_per_cyl = 255;
        h = 16;
        cyls_times_heads = (uint32_t)(total_sectors / *secs_per_cyl);
    } else {
        *secs_per_cyl = 17;
        // Example: 20480 sectors / 17 = 1204, which asks for 2 heads, raised to 4, and gives 301
        // cylinders. 301 x 4 x 17 is only 20468: the divisions round down, so the geometry may
        // hold fewer sectors than asked for.
        cyls_times_heads = (uint32_t)(total_sectors / *secs_per_cyl);
        h = DIV_ROUND_UP(cyls_times_heads, 1024u);
        if (h < 4) {
            h = 4;
        }
        // Longer tracks are tried when 1024 cylinders or more, or more than 16 heads, would be
        // needed. The 17- and 31-sector results thus stay at 1023 cylinders or below; the
        // 63-sector one may go above.
        if (cyls_times_heads >= h * 1024 || h > 16) {
            *secs_per_cyl = 31;
            h = 16;
            cyls_times_heads = (uint32_t)(total_sectors / *secs_per_cyl);
        }
        if (cyls_times_heads >= h * 1024) {
            *secs_per_cyl = 63;
            h = 16;
            cyls_times_heads = (uint32_t)(total_sectors / *secs_per_cyl);
        }
    }
    *heads = (uint8_t)h;
    *cyls = (uint16_t)(cyls_times_heads / h);
}

/* The sector count and geometry an image of the record's size gets: the
 * first CHS geometry at least as large as the size, or the size itself
 * with the largest geometry. */
int calculate_rounded_image_size(BlockdevCreateOptionsVpc *vpc_opts, uint16_t *out_cyls,
                                 uint8_t *out_heads, uint8_t *out_secs_per_cyl,
                                 int64_t *out_total_sectors, Error **errp)
{
    int64_t total_size = (int64_t)vpc_opts->size;
    uint16_t cyls = 0;
    uint8_t heads = 0;
    uint8_t secs_per_cyl = 0;

    // The largest geometry acts as a marker: the test below, and vpc_open later, see its product
    // and take the byte size instead of the CHS size.
    if (vpc_opts->has_force_size && vpc_opts->force_size) {
        cyls = 65535;
        heads = 16;
        secs_per_cyl = 255;
    } else {
        // Without the cap the loop could never end for a larger disk, because no geometry holds
        // more than VHD_MAX_GEOMETRY sectors.
        const int64_t total_sectors = MIN(VHD_MAX_GEOMETRY, total_size / SECTOR_SIZE);
        // calculate_geometry rounds down, so the input grows by one sector until the result is
        // large enough. For 20480 sectors, i runs up to 56, where 20536 gives 302 x 4 x 17 =
        // 20536. A size of zero skips the loop and leaves the geometry at 0 x 0 x 0.
        for (int64_t i = 0; total_sectors > (int64_t)cyls * heads * secs_per_cyl; i++) {
            calculate_geometry(total_sectors + i, &cyls, &heads, &secs_per_cyl);
        }
    }

    int64_t total_sectors;
    // Reached through force_size as well as by sizes that need the largest geometry. The other
    // branch stays below VHD_MAX_GEOMETRY, so the 2040 GiB limit has to be tested only here.
    if ((int64_t)cyls * heads * secs_per_cyl == VHD_MAX_GEOMETRY) {
        total_sectors = total_size / SECTOR_SIZE;
        if (total_sectors > VHD_MAX_SECTORS) {
            error_setg(errp, "Disk size is too large, max size is 2040 GiB");
            return -EFBIG;
        }
    } else {
        total_sectors = (int64_t)cyls * heads * secs_per_cyl;
    }
    *out_cyls = cyls;
    *out_heads = heads;
    *out_secs_per_cyl = secs_per_cyl;
    *out_total_sectors = total_sectors;
    return 0;
}

// Finds the footer, derives the disk size from it and, for a dynamic image, checks the header and
// loads the BAT into memory. Each number from the image is checked before it sizes an allocation
// or serves as a divisor. Locals used across the gotos are declared at the top, since C++ forbids
// jumping past an initialisation.
int vpc_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVVPCState *s = (BDRVVPCState *)bs->opaque;
    VHDFooter *footer = (VHDFooter *)s->footer_buf;
    VHDDynDiskHeader dyndisk_header;
    YvorOpts *opts = nullptr;
    Error *local_err = nullptr;
    const char *use_chs;
    int64_t file_len;
    int ret;

    static_assert(sizeof(s->footer_buf) == sizeof(VHDFooter));

    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }

    // Absorbing takes the options this driver knows out of `options` into opts. The strings that
    // yvor_opt_get returns belong to opts, so use_chs must not be used after opts is deleted.
    opts = yvor_opts_create(&vpc_runtime_opts, nullptr, 0, &error_abort);
    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        ret = -EINVAL;
        goto fail;
    }
    use_chs = yvor_opt_get(opts, "force_size_calc");
    s->force_use_chs = false;
    s->force_use_sz = false;
    if (use_chs) {
        if (!strcmp(use_chs, "current_size")) {
            s->force_use_sz = true;
        } else if (!strcmp(use_chs, "chs")) {
            s->force_use_chs = true;
        } else {
            error_setg(errp, "Invalid size calculation mode: '%s'", use_chs);
            ret = -EINVAL;
            goto fail;
        }
    }

    // Offset 0 is tried first because a dynamic image has a footer copy there; the last sector is
    // read only when this one lacks the magic.
    ret = bdrv_pread(bs->file, 0, s->footer_buf, SECTOR_SIZE);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Unable to read VHD header");
        goto fail;
    }

    // May be a negative error number. Each layout tests it before using it: the fixed branch right
    // below, the dynamic one before the bounds check of the table.
    file_len = bdrv_getlength(bs->file->bs);
    if (strncmp(footer->creator, "conectix", 8) != 0) {
        if (file_len < 0) {
            error_setg_errno(errp, (int)-file_len, "Invalid file size");
            ret = (int)file_len;
            goto fail;
        }
        // Keeps the offset of the next read from going negative.
        if (file_len < SECTOR_SIZE) {
            error_setg(errp, "File too small for a VHD header");
            ret = -EINVAL;
            goto fail;
        }
        ret = bdrv_pread(bs->file, file_len - SECTOR_SIZE, s->footer_buf, SECTOR_SIZE);
        if (ret < 0) {
            goto fail;
        }
        if (strncmp(footer->creator, "conectix", 8) != 0) {
            error_setg(errp, "invalid VPC image");
            ret = -EINVAL;
            goto fail;
        }
        s->fixed = true;
    } else {
        s->fixed = false;
    }

    {
        const uint32_t checksum = GUINT32_FROM_BE(footer->checksum);
        // The sum has to be taken with the field zeroed. The original value is put back afterwards
        // because rewrite_footer later writes footer_buf into the image as it stands. A mismatch
        // only prints a warning, and the open goes on.
        footer->checksum = 0;
        if (vpc_checksum(s->footer_buf, SECTOR_SIZE) != checksum) {
            fprintf(stderr, "block-vpc: The header checksum of '%s' is incorrect.\n",
                    bs->filename);
        }
        footer->checksum = GUINT32_TO_BE(checksum);
    }

    /* Creators whose images hold the exact size in current_size and a CHS
     * geometry that may be smaller. */
    bs->total_sectors = (int64_t)GUINT16_FROM_BE(footer->cyls) * footer->heads *
                        footer->secs_per_cyl;
    {
        const bool size_creator = !memcmp(footer->creator_app, "win ", 4) ||
                                  !memcmp(footer->creator_app, "yvo2", 4) ||
                                  !memcmp(footer->creator_app, "d2v ", 4) ||
                                  !memcmp(footer->creator_app, "CTXS", 4) ||
                                  !memcmp(footer->creator_app, "tap", 4);
        const bool use_chs_rule = !size_creator || s->force_use_chs;
        // The geometry's product stands unless one of three things holds: a listed creator without
        // "chs" forced, the largest geometry, or "current_size" forced. With 302 x 4 x 17 from a
        // creator not listed, the disk has 20536 sectors whatever current_size says. Forcing "chs"
        // overrides the creator list but not the largest-geometry case, where the product is just
        // a cap.
        if (!use_chs_rule || bs->total_sectors == VHD_MAX_GEOMETRY || s->force_use_sz) {
            bs->total_sectors = (int64_t)(GUINT64_FROM_BE(footer->current_size) / SECTOR_SIZE);
        }
    }
    // Comes before the multiplications by SECTOR_SIZE further down, which cannot overflow 64 bits
    // once the count is bounded.
    if (bs->total_sectors > VHD_MAX_SECTORS) {
        ret = -EFBIG;
        goto fail;
    }

    if (s->fixed) {
        /* The footer's size must leave the footer itself alone: guest
         * writes go straight to the file at the same offset. */
        if (bs->total_sectors * SECTOR_SIZE > file_len - SECTOR_SIZE) {
            error_setg(errp, "block-vpc: the disk size is larger than the image file");
            ret = -EINVAL;
            goto fail;
        }
    } else {
        const uint64_t dyn_offset = GUINT64_FROM_BE(footer->data_offset);
        // Keeps the offset, and the end of the header behind it, within a signed 64-bit file
        // offset, so that the cast in the read cannot turn negative.
        if (dyn_offset > (uint64_t)INT64_MAX - sizeof(dyndisk_header)) {
            error_setg(errp, "Error reading dynamic VHD header");
            ret = -EINVAL;
            goto fail;
        }
        // Only the first 512 of the header's 1024 bytes are read. The fields used below lie in the
        // first 36; whoever needs parent_locator or reserved2 must read more, as those stay
        // uninitialised.
        ret = bdrv_pread(bs->file, (int64_t)dyn_offset, &dyndisk_header, SECTOR_SIZE);
        if (ret < 0) {
            error_setg(errp, "Error reading dynamic VHD header");
            goto fail;
        }
        if (strncmp(dyndisk_header.magic, "cxsparse", 8) != 0) {
            error_setg(errp, "Invalid header magic");
            ret = -EINVAL;
            goto fail;
        }

        s->block_size = GUINT32_FROM_BE(dyndisk_header.block_size);
        // Zero passes the power-of-two test and is caught by the minimum. Later code divides by
        // block_size and adds it to sector-aligned offsets, so both conditions matter well beyond
        // this point.
        if ((s->block_size & (s->block_size - 1)) != 0 || s->block_size < SECTOR_SIZE) {
            error_setg(errp, "Invalid block size %" PRIu32, s->block_size);
            ret = -EINVAL;
            goto fail;
        }
        // One bit per sector, in whole sectors: a block of 2097152 bytes has 4096 sectors, hence
        // 512 bytes of bitmap.
        s->bitmap_size = ROUND_UP(s->block_size / (8 * SECTOR_SIZE), SECTOR_SIZE);

        const uint32_t max_entries = GUINT32_FROM_BE(dyndisk_header.max_table_entries);
        s->max_table_entries = (int)max_entries;
        const uint64_t guest_bytes = (uint64_t)bs->total_sectors * SECTOR_SIZE;
        if (guest_bytes / s->block_size > 0xFFFFFFFFull) {
            error_setg(errp, "Too many blocks");
            ret = -EINVAL;
            goto fail;
        }
        // The product is formed in 64 bits. Six entries of 2 MiB cover 12582912 bytes, enough for
        // a disk of 20536 sectors (10514432 bytes); five would cover 10485760 and be refused.
        if ((uint64_t)max_entries * s->block_size < guest_bytes) {
            error_setg(errp, "Page table too small");
            ret = -EINVAL;
            goto fail;
        }
        // With this limit the table has at most 0x7FFFFFFC bytes, which still fits the int length
        // of the read below, and max_table_entries stays positive as an int.
        if (max_entries > 0x1FFFFFFFu) {
            error_setg(errp, "Max Table Entries too large (%d)", s->max_table_entries);
            ret = -EINVAL;
            goto fail;
        }

        s->bat_offset = GUINT64_FROM_BE(dyndisk_header.table_offset);
        const uint64_t bat_bytes = (uint64_t)max_entries * 4;
        if (file_len < 0) {
            error_setg_errno(errp, (int)-file_len, "Unable to learn image size");
            ret = (int)file_len;
            goto fail;
        }
        /* The table sizes an allocation: it must lie inside the file (every
         * image holds its whole table). */
        if (s->bat_offset > (uint64_t)file_len || bat_bytes > (uint64_t)file_len - s->bat_offset) {
            error_setg(errp, "The block allocation table extends beyond the end of the file");
            ret = -EINVAL;
            goto fail;
        }

        // An image of size zero has an empty table; asking for at least one byte keeps a null
        // result meaning nothing but lack of memory.
        s->pagetable = (uint32_t *)yvor_try_blockalign(bs->file->bs, MAX(bat_bytes, 1));
        if (!s->pagetable) {
            error_setg(errp, "Unable to allocate memory for page table");
            ret = -ENOMEM;
            goto fail;
        }
        if (bat_bytes) {
            ret = bdrv_pread(bs->file, (int64_t)s->bat_offset, s->pagetable, (int)bat_bytes);
            if (ret < 0) {
                error_setg(errp, "Error reading pagetable");
                goto fail;
            }
        }

        // The lowest place a block may take is the first sector boundary after the table. The loop
        // then raises it past the end of the furthest allocated block, while it converts the
        // entries to host order in place.
        s->free_data_block_offset = ROUND_UP(s->bat_offset + bat_bytes, (uint64_t)SECTOR_SIZE);
        for (uint32_t i = 0; i < max_entries; i++) {
            s->pagetable[i] = GUINT32_FROM_BE(s->pagetable[i]);
            if (s->pagetable[i] != BAT_UNALLOCATED) {
                const uint64_t next = (uint64_t)s->pagetable[i] * SECTOR_SIZE + s->bitmap_size +
                                      s->block_size;
                if (next > s->free_data_block_offset) {
                    s->free_data_block_offset = next;
                }
            }
        }
        // An entry that reaches past the end of the file means lost data. The footer's own 512
        // bytes are not counted, so a file that stops right after its last block still opens.
        if (s->free_data_block_offset > (uint64_t)file_len) {
            error_setg(errp, "block-vpc: free_data_block_offset points after the end of file. "
                             "The image has been truncated.");
            ret = -EINVAL;
            goto fail;
        }
        // No bitmap can lie at this offset, so the first write to an existing block is sure to
        // refresh its bitmap.
        s->last_bitmap_offset = (uint64_t)-1;
    }

    // Registered as the last step that can fail, so the fail path has no registration to undo;
    // when the registration itself fails, the error object is freed right here.
    error_setg(&s->migration_blocker,
               "The vpc format used by node '%s' does not support live migration",
               bdrv_get_device_or_node_name(bs));
    ret = migrate_add_blocker(s->migration_blocker, &local_err);
    if (ret < 0) {
        error_propagate(errp, local_err);
        error_free(s->migration_blocker);
        s->migration_blocker = nullptr;
        goto fail;
    }

    yvor_co_mutex_init(&s->lock);
    yvor_opts_del(opts);
    return 0;

fail:
    yvor_opts_del(opts);
    // pagetable is set only in the dynamic branch, so for a fixed image, or an earlier failure,
    // this free relies on the driver state starting out zeroed. Clearing the pointer avoids a
    // second free of the same memory.
    yvor_vfree(s->pagetable);
    s->pagetable = nullptr;
    return ret;
}

// The state built by vpc_open does not depend on the open flags, so a reopen has nothing to
// prepare and is accepted as it is.
int vpc_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

void vpc_close(BlockDriverState *bs)
{
    BDRVVPCState *s = (BDRVVPCState *)bs->opaque;
    yvor_vfree(s->pagetable);
    s->pagetable = nullptr;
    if (s->migration_blocker) {
        // Unregister first, free second: the other order would leave a registered blocker that
        // points to freed memory.
        migrate_del_blocker(s->migration_blocker);
        error_free(s->migration_blocker);
        s->migration_blocker = nullptr;
    }
}

int vpc_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BDRVVPCState *s = (BDRVVPCState *)bs->opaque;
    // The allocation unit is a block, a notion that a fixed image does not have, so its
    // cluster_size is left as the caller set it.
    if (!s->fixed) {
        bdi->cluster_size = (int)s->block_size;
    }
    // vpc_co_preadv supports this by filling the ranges of unallocated blocks with zeros.
    bdi->unallocated_blocks_are_zero = true;
    return 0;
}

// A new dynamic image has a table full of unallocated entries and so reads as zeros whatever the
// file below does. In a fixed image the guest data are the file's own bytes, so the question
// passes to that file.
int vpc_has_zero_init(BlockDriverState *bs)
{
    BDRVVPCState *s = (BDRVVPCState *)bs->opaque;
    if (s->fixed) {
        return bdrv_has_zero_init(bs->file->bs);
    }
    return 1;
}

/* The BAT entry of the block holding guest byte offset, or unallocated
 * past the table. */
inline uint32_t vpc_entry(const BDRVVPCState *s, uint64_t offset)
{
    const uint64_t index = offset / s->block_size;
    // Lets callers walk up to the end of a request without a bounds check of their own. Reads past
    // the table give zeros; writes there go on to alloc_block, which refuses them.
    if (index >= (uint64_t)s->max_table_entries) {
        return BAT_UNALLOCATED;
    }
    return s->pagetable[index];
}

/* The file offset of guest byte offset inside allocated block `entry`. */
inline uint64_t vpc_data_offset(const BDRVVPCState *s, uint32_t entry, uint64_t offset)
{
    // The entry names the sector of the bitmap, so the bitmap has to be skipped. With 2 MiB
    // blocks, entry 4 and guest offset 1000 give 2048 + 512 + 1000 = 3560.
    return (uint64_t)entry * SECTOR_SIZE + s->bitmap_size + offset % s->block_size;
}

/* Writes `bitmap_size` bytes of 0xFF at offset and flushes. */
int coroutine_fn vpc_write_bitmap(BlockDriverState *bs, uint64_t offset)
{
    BDRVVPCState *s = (BDRVVPCState *)bs->opaque;
    // Blocks under 4096 bytes get a bitmap_size of 0 in vpc_open, which leaves nothing to write.
    if (s->bitmap_size == 0) {
        return 0;
    }
    // A failed allocation becomes an error of this one request instead of ending the process.
    uint8_t *bitmap = (uint8_t *)g_try_malloc(s->bitmap_size);
    if (!bitmap) {
        return -ENOMEM;
    }
    memset(bitmap, 0xff, s->bitmap_size);
    const int ret = bdrv_pwrite_sync(bs->file, (int64_t)offset, bitmap, (int)s->bitmap_size);
    g_free(bitmap);
    return ret;
}

// Writes the footer, byte for byte as footer_buf holds it, at free_data_block_offset. alloc_block
// must have moved that offset past the new block first, or the footer would land on the block's
// bitmap.
int coroutine_fn rewrite_footer(BlockDriverState *bs)
{
    BDRVVPCState *s = (BDRVVPCState *)bs->opaque;
    const int ret = bdrv_pwrite_sync(bs->file, (int64_t)s->free_data_block_offset,
                                     s->footer_buf, SECTOR_SIZE);
    return ret < 0 ? ret : 0;
}

/* Gives the block holding guest byte offset a place at the end of the
 * file; returns its entry or a negative error number. Caller holds lock. */
int64_t coroutine_fn alloc_block(BlockDriverState *bs, int64_t offset)
{
    BDRVVPCState *s = (BDRVVPCState *)bs->opaque;
    if (offset < 0 || offset > bs->total_sectors * (int64_t)SECTOR_SIZE) {
        return -EINVAL;
    }
    const uint64_t index = (uint64_t)offset / s->block_size;
    if (index >= (uint64_t)s->max_table_entries) {
        return -EINVAL;
    }
    // The caller looked the entry up under the same lock, with no wait in between. Giving an
    // allocated block a second place would lose the data in the first one.
    yvor_assert(s->pagetable[index] == BAT_UNALLOCATED);
    // The new block takes over the spot where the footer stands; rewrite_footer puts the footer
    // down again behind the block.
    const uint64_t bitmap_offset = s->free_data_block_offset;
    if (bitmap_offset % SECTOR_SIZE != 0 || bitmap_offset / SECTOR_SIZE >= BAT_UNALLOCATED) {
        /* A place that a table entry cannot name. */
        return -EIO;
    }
    const uint32_t entry = (uint32_t)(bitmap_offset / SECTOR_SIZE);

    // Set ahead of the disk writes. Nobody else sees it early, because the lock is held until the
    // caller's request ends, and each failure path below takes it back.
    s->pagetable[index] = entry;
    int ret = vpc_write_bitmap(bs, bitmap_offset);
    if (ret < 0) {
        /* Nothing points at the block yet: forget it. */
        s->pagetable[index] = BAT_UNALLOCATED;
        return ret;
    }
    // In a new image of 20536 sectors the table has six entries at 1536, so the first block gets
    // its bitmap at 2048 (entry 4) and its data at 2560, and the footer moves to 2048 + 512 +
    // 2097152 = 2099712.
    s->free_data_block_offset += s->block_size + s->bitmap_size;
    ret = rewrite_footer(bs);
    if (ret >= 0) {
        const uint32_t be_entry = GUINT32_TO_BE(entry);
        // Updates just the one 4-byte entry in place, in big-endian form, while pagetable keeps
        // host order. With the table at 1536, index 3 is written at 1548.
        ret = bdrv_pwrite_sync(bs->file, (int64_t)(s->bat_offset + 4 * index), &be_entry, 4);
    }
    if (ret < 0) {
        /* The place goes back to the free end; the entry must not keep it,
         * or the next block would share it. */
        s->free_data_block_offset -= s->block_size + s->bitmap_size;
        s->pagetable[index] = BAT_UNALLOCATED;
        return ret;
    }
    return entry;
}

int coroutine_fn vpc_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                               YVORIOVector *yiov, int)
{
    BDRVVPCState *s = (BDRVVPCState *)bs->opaque;
    // Guest offsets equal file offsets here, because the footer lies behind the data. No table is
    // involved, so the request goes down whole and without the lock.
    if (s->fixed) {
        return bdrv_co_preadv(bs->file, (int64_t)offset, (unsigned)bytes, yiov,
                              (BdrvRequestFlags)0);
    }

    int ret = 0;
    uint64_t done = 0;
    // Held for the whole request, so an entry looked up here belongs to a block whose allocation
    // has finished.
    yvor_co_mutex_lock(&s->lock);
    while (done < bytes) {
        const uint64_t pos = offset + done;
        const uint32_t entry = vpc_entry(s, pos);
        // Ends at the block boundary, because neighbouring guest blocks may lie far apart in the
        // file. The sector bitmap is not consulted: an allocated block is read as it is in the
        // file.
        uint64_t run = MIN(bytes - done, s->block_size - pos % s->block_size);
        if (entry == BAT_UNALLOCATED) {
            /* Every following unallocated block joins one zero fill. */
            while (done + run < bytes && vpc_entry(s, pos + run) == BAT_UNALLOCATED) {
                run += MIN(bytes - done - run, (uint64_t)s->block_size);
            }
            yvor_iovec_memset(yiov, (size_t)done, 0, (size_t)run);
        } else {
            YvorSubVector piece(yiov, (size_t)done, (size_t)run);
            ret = bdrv_co_preadv(bs->file, (int64_t)vpc_data_offset(s, entry, pos),
                                 (unsigned)run, piece.get(), (BdrvRequestFlags)0);
            // Pieces already read stay in the caller's vector, but the request as a whole reports
            // the error.
            if (ret < 0) {
                break;
            }
        }
        done += run;
    }
    yvor_co_mutex_unlock(&s->lock);
    return ret < 0 ? ret : 0;
}

int coroutine_fn vpc_co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                YVORIOVector *yiov, int)
{
    BDRVVPCState *s = (BDRVVPCState *)bs->opaque;
    if (s->fixed) {
        return bdrv_co_pwritev(bs->file, (int64_t)offset, (unsigned)bytes, yiov,
                               (BdrvRequestFlags)0);
    }

    int ret = 0;
    uint64_t done = 0;
    yvor_co_mutex_lock(&s->lock);
    while (done < bytes) {
        const uint64_t pos = offset + done;
        // With 2 MiB blocks, a write of 1000 bytes at 2097000 becomes 152 bytes in block 0 and 848
        // bytes in block 1, each with its own table lookup and, if needed, its own allocation.
        const uint64_t run = MIN(bytes - done, s->block_size - pos % s->block_size);
        int64_t entry = vpc_entry(s, pos);
        if (entry == BAT_UNALLOCATED) {
            // Returns only once the bitmap, footer and table entry are on disk, so the guest data
            // below goes into a block the table already knows.
            entry = alloc_block(bs, (int64_t)pos);
            if (entry < 0) {
                ret = (int)entry;
                break;
            }
        } else {
            // The image may come from a program that leaves bits clear for unused sectors, and a
            // reader that honours the bitmap would ignore new data there. All bits are therefore
            // set before the first data write to a block, and again whenever writing moves to
            // another block.
            const uint64_t bitmap_offset = (uint64_t)entry * SECTOR_SIZE;
            if (bitmap_offset != s->last_bitmap_offset) {
                s->last_bitmap_offset = bitmap_offset;
                ret = vpc_write_bitmap(bs, bitmap_offset);
                if (ret < 0) {
                    break;
                }
            }
        }
        YvorSubVector piece(yiov, (size_t)done, (size_t)run);
        ret = bdrv_co_pwritev(bs->file, (int64_t)vpc_data_offset(s, (uint32_t)entry, pos),
                              (unsigned)run, piece.get(), (BdrvRequestFlags)0);
        // Earlier pieces remain written and their blocks allocated; the caller gets the error for
        // the whole request.
        if (ret < 0) {
            break;
        }
        done += run;
    }
    yvor_co_mutex_unlock(&s->lock);
    return ret < 0 ? ret : 0;
}

int coroutine_fn vpc_co_block_status(BlockDriverState *bs, bool, int64_t offset, int64_t bytes,
                                     int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    BDRVVPCState *s = (BDRVVPCState *)bs->opaque;
    if (s->fixed) {
        *pnum = bytes;
        *map = offset;
        *file = bs->file->bs;
        return BDRV_BLOCK_PASSTHROUGH | BDRV_BLOCK_OFFSET_VALID;
    }

    yvor_co_mutex_lock(&s->lock);
    const uint64_t pos = (uint64_t)offset;
    const uint32_t entry = vpc_entry(s, pos);
    // An allocated answer covers at most one block, since a single file offset in *map cannot
    // describe blocks that are not adjacent in the file.
    uint64_t run = MIN((uint64_t)bytes, s->block_size - pos % s->block_size);
    int ret = 0;
    if (entry != BAT_UNALLOCATED) {
        *map = (int64_t)vpc_data_offset(s, entry, pos);
        *file = bs->file->bs;
        ret = BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID;
    } else {
        // Unallocated blocks need no file offset, so neighbours can be joined and reported in one
        // answer. The status stays 0, and *map and *file are left untouched.
        while (run < (uint64_t)bytes && vpc_entry(s, pos + run) == BAT_UNALLOCATED) {
            run += MIN((uint64_t)bytes - run, (uint64_t)s->block_size);
        }
    }
    *pnum = (int64_t)run;
    yvor_co_mutex_unlock(&s->lock);
    return ret;
}

/* Writes the footer at 0, the empty BAT, the dynamic-disk header and the
 * footer at the end. */
int create_dynamic_disk(BlockBackend *blk, uint8_t *buf, int64_t total_sectors)
{
    VHDDynDiskHeader dyndisk_header = {};
    const int block_size = (int)VHD_DEFAULT_BLOCK_SIZE;
    /* One entry per block, as other readers demand; images written with
     * one entry more still open, since a longer table only covers more. */
    const uint64_t num_bat_entries = DIV_ROUND_UP((uint64_t)total_sectors,
                                                  (uint64_t)(block_size / 512));
    int64_t offset = 0;
    int ret;

    // buf holds the finished footer from vpc_co_create. This copy at the start is what vpc_probe
    // and the first read in vpc_open find.
    ret = blk_pwrite(blk, offset, buf, SECTOR_SIZE, (BdrvRequestFlags)0);
    if (ret < 0) {
        return ret;
    }
    // 512 bytes of footer and 1024 of header put the table at 1536. Six entries take 24 bytes,
    // rounded up to 512, so the end footer goes to 2048, the same place vpc_open computes for the
    // first free block.
    offset = 1536 + (int64_t)ROUND_UP(num_bat_entries * 4, (uint64_t)SECTOR_SIZE);
    ret = blk_pwrite(blk, offset, buf, SECTOR_SIZE, (BdrvRequestFlags)0);
    if (ret < 0) {
        return ret;
    }

    /* The table: every entry unallocated, in whole sectors. */
    {
        const uint64_t table_bytes = ROUND_UP(num_bat_entries * 4, (uint64_t)SECTOR_SIZE);
        // The buffer is limited to 1 MiB and written repeatedly. The largest disk needs 1044480
        // entries, 4177920 bytes, hence four writes. For an empty disk the table has no bytes and
        // the loop does not run.
        const size_t chunk = (size_t)MIN(table_bytes, (uint64_t)(1 << 20));
        uint8_t *ff = (uint8_t *)g_try_malloc(MAX(chunk, (size_t)1));
        if (!ff) {
            return -ENOMEM;
        }
        memset(ff, 0xff, chunk);
        for (uint64_t done = 0; done < table_bytes;) {
            const int n = (int)MIN((uint64_t)chunk, table_bytes - done);
            ret = blk_pwrite(blk, 1536 + (int64_t)done, ff, n, (BdrvRequestFlags)0);
            if (ret < 0) {
                g_free(ff);
                return ret;
            }
            done += (uint64_t)n;
        }
        g_free(ff);
    }

    memcpy(dyndisk_header.magic, "cxsparse", 8);
    // All ones, since nothing follows this header in a chain of structures.
    dyndisk_header.data_offset = GUINT64_TO_BE(0xFFFFFFFFFFFFFFFFull);
    dyndisk_header.table_offset = GUINT64_TO_BE(1536ull);
    dyndisk_header.version = GUINT32_TO_BE(0x00010000u);
    dyndisk_header.block_size = GUINT32_TO_BE((uint32_t)block_size);
    dyndisk_header.max_table_entries = GUINT32_TO_BE((uint32_t)num_bat_entries);
    // Computed last, while the checksum field is still zero from the initialiser; a field changed
    // after this line would make the stored sum wrong.
    dyndisk_header.checksum =
        GUINT32_TO_BE(vpc_checksum((const uint8_t *)&dyndisk_header, sizeof(dyndisk_header)));
    // Must agree with the data_offset of 512 that vpc_co_create puts into the footer, or vpc_open
    // would look for the header elsewhere.
    ret = blk_pwrite(blk, 512, &dyndisk_header, sizeof(dyndisk_header), (BdrvRequestFlags)0);
    return ret < 0 ? ret : 0;
}

int create_fixed_disk(BlockBackend *blk, uint8_t *buf, int64_t total_size, Error **errp)
{
    /* The footer follows the data. */
    int ret = blk_truncate(blk, total_size + SECTOR_SIZE, PREALLOC_MODE_OFF, errp);
    if (ret < 0) {
        return ret;
    }
    // blk_truncate has filled errp on its own failure, while blk_pwrite only returns a number, so
    // the message is made here.
    ret = blk_pwrite(blk, total_size, buf, SECTOR_SIZE, (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Unable to write VHD header");
        return ret;
    }
    return 0;
}

int coroutine_fn vpc_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    yvor_assert(opts->driver == BLOCKDEV_DRIVER_VPC);
    BlockdevCreateOptionsVpc *vpc_opts = &opts->u.vpc;

    uint8_t buf[1024] = {};
    VHDFooter *footer = (VHDFooter *)buf;
    uint16_t cyls = 0;
    uint8_t heads = 0;
    uint8_t secs_per_cyl = 0;
    int64_t total_sectors;
    const int64_t total_size = (int64_t)vpc_opts->size;
    const bool force_size = vpc_opts->has_force_size && vpc_opts->force_size;
    const BlockdevVpcSubformat subformat =
        vpc_opts->has_subformat ? vpc_opts->subformat : BLOCKDEV_VPC_SUBFORMAT_DYNAMIC;
    const vhd_type disk_type =
        subformat == BLOCKDEV_VPC_SUBFORMAT_FIXED ? VHD_FIXED : VHD_DYNAMIC;
    int ret;

    // The references to bs and blk are dropped at `out`, which the successful path runs through as
    // well.
    BlockDriverState *bs = bdrv_open_blockdev_ref(vpc_opts->file, errp);
    if (!bs) {
        return -EIO;
    }
    // Resize permission is needed besides write permission, because creating the image makes the
    // file longer.
    BlockBackend *blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    ret = blk_insert_bs(blk, bs, errp);
    if (ret < 0) {
        goto out;
    }
    // create_dynamic_disk writes at offsets beyond the end of a possibly empty file without
    // truncating it first; such writes would otherwise be refused.
    blk_set_allow_write_beyond_eof(blk, true);

    ret = calculate_rounded_image_size(vpc_opts, &cyls, &heads, &secs_per_cyl, &total_sectors,
                                       errp);
    if (ret < 0) {
        goto out;
    }
    // A typed record has to ask for a size the image can really have, and is refused instead of
    // being rounded. For 10485760 bytes the hint offers 10514432, the size of 302 x 4 x 17
    // sectors.
    if (total_size != total_sectors * (int64_t)SECTOR_SIZE) {
        error_setg(errp, "The requested image size cannot be represented in CHS geometry");
        error_append_hint(errp,
                          "Try size=%llu or force-size=on (the latter makes the image "
                          "incompatible with Virtual PC)",
                          (unsigned long long)(total_sectors * SECTOR_SIZE));
        ret = -EINVAL;
        goto out;
    }

    memcpy(footer->creator, "conectix", 8);
    // "yvo2" is on the list in vpc_open that trusts current_size, while "yvor" is not and makes
    // vpc_open use the geometry. The check above has made sure that both give the same size when
    // the geometry is below the largest one.
    memcpy(footer->creator_app, force_size ? "yvo2" : "yvor", 4);
    memcpy(footer->creator_os, "Wi2k", 4);
    footer->features = GUINT32_TO_BE(0x02u);
    footer->version = GUINT32_TO_BE(0x00010000u);
    footer->data_offset = GUINT64_TO_BE(disk_type == VHD_DYNAMIC ? 512ull
                                                                   : 0xFFFFFFFFFFFFFFFFull);
    footer->timestamp = GUINT32_TO_BE((uint32_t)(time(nullptr) - VHD_TIMESTAMP_BASE));
    footer->major = GUINT16_TO_BE(0x0005u);
    footer->minor = GUINT16_TO_BE(0x0003u);
    footer->orig_size = GUINT64_TO_BE((uint64_t)total_size);
    footer->current_size = GUINT64_TO_BE((uint64_t)total_size);
    footer->cyls = GUINT16_TO_BE(cyls);
    footer->heads = heads;
    footer->secs_per_cyl = secs_per_cyl;
    footer->type = GUINT32_TO_BE((uint32_t)disk_type);
    {
        YvorUUID uuid;
        yvor_uuid_generate(&uuid);
        memcpy(footer->uuid, uuid.data, sizeof(footer->uuid));
    }
    // Must follow the last change to the footer. The field itself is still zero from the
    // initialiser of buf, as the sum requires.
    footer->checksum = GUINT32_TO_BE(vpc_checksum(buf, SECTOR_SIZE));

    if (disk_type == VHD_DYNAMIC) {
        ret = create_dynamic_disk(blk, buf, total_sectors);
        // create_dynamic_disk has no errp parameter, so its failures get their message here;
        // create_fixed_disk sets its own.
        if (ret < 0) {
            error_setg(errp, "Unable to create or write VHD header");
        }
    } else {
        ret = create_fixed_disk(blk, buf, total_size, errp);
    }

out:
    blk_unref(blk);
    bdrv_unref(bs);
    return ret;
}

int coroutine_fn vpc_co_create_opts(const char *filename, YvorOpts *opts, Error **errp)
{
    // The option text spells the name with an underscore, the typed record with a hyphen.
    static const YDictRenames opt_renames[] = {
        {"force_size", "force-size"},
        {nullptr, nullptr},
    };
    BlockdevCreateOptions *create_options = nullptr;
    YDict *ydict = nullptr;
    BlockDriverState *bs = nullptr;
    int ret;

    ydict = yvor_opts_to_ydict_filtered(opts, nullptr, &vpc_create_opts, true);
    ret = bdrv_create_record_from_opts(filename, opts, ydict, opt_renames, "vpc", &create_options,
                                       &bs, errp);
    if (ret < 0) {
        goto fail;
    }

    yvor_assert(create_options->driver == BLOCKDEV_DRIVER_VPC);
    // Sizes in the record must be whole sectors, because the comparison in vpc_co_create would
    // reject a remainder even with force_size on.
    create_options->u.vpc.size = ROUND_UP(create_options->u.vpc.size, (uint64_t)SECTOR_SIZE);
    if (!create_options->u.vpc.has_force_size || !create_options->u.vpc.force_size) {
        /* Option text never fails the CHS test: it takes the CHS size. */
        uint16_t cyls;
        uint8_t heads, secs_per_cyl;
        int64_t total_sectors;
        ret = calculate_rounded_image_size(&create_options->u.vpc, &cyls, &heads,
                                           &secs_per_cyl, &total_sectors, errp);
        if (ret < 0) {
            goto fail;
        }
        // 10 MiB becomes 10514432 bytes here. vpc_co_create repeats the calculation and arrives at
        // the same figure, because a size that came out of the rounding is not rounded up any
        // further.
        create_options->u.vpc.size = (uint64_t)total_sectors * SECTOR_SIZE;
    }
    ret = vpc_co_create(create_options, errp);

fail:
    yapi_free_BlockdevCreateOptions(create_options);
    bdrv_unref(bs);
    return ret;
}

// The functions above are reached through this table. instance_size determines the room behind
// bs->opaque, so it must stay tied to BDRVVPCState. Both creation entries end in vpc_co_create.
// C++ requires the initialisers to follow the order in which BlockDriver declares its members.
const BlockDriver bdrv_vpc = {
    .format_name = "vpc",
    .instance_size = sizeof(BDRVVPCState),
    .bdrv_probe = vpc_probe,
    .bdrv_reopen_prepare = vpc_reopen_prepare,
    .bdrv_open = vpc_open,
    .bdrv_close = vpc_close,
    .bdrv_co_create = vpc_co_create,
    .bdrv_co_create_opts = vpc_co_create_opts,
    .bdrv_co_preadv = vpc_co_preadv,
    .bdrv_co_pwritev = vpc_co_pwritev,
    .bdrv_co_block_status = vpc_co_block_status,
    .bdrv_get_info = vpc_get_info,
    .create_opts = &vpc_create_opts,
    .bdrv_has_zero_init = vpc_has_zero_init,
    .bdrv_child_perm = bdrv_format_default_perms,
    .list = {},
};

} // namespace

// The one name here with external linkage; it hands the table to the block layer, which can then
// find the driver as "vpc".
void bdrv_vpc_init(void)
{
    bdrv_register(&bdrv_vpc);
}
